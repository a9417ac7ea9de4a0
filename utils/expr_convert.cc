// Lists of quoted texts compared with binaries or resource handles: the
// constant list of strings becomes a list of binaries or of handles.
#include <cstring>

#include "expr_items.h"

namespace pv::cu::expr {

namespace {

// Rounds up to a multiple of 4: 0 stays 0, 5 becomes 8, 8 stays 8.
inline uint32_t round4(uint64_t n) { return static_cast<uint32_t>((n + 3) & ~uint64_t{3}); }

// Builds the binaries in a fresh constant node, then copies them over the text list if its node is
// large enough; otherwise *node is redirected to the fresh one. A text that fails to convert drops
// the fresh node and leaves the list as it was.
template <bool Client>
int sa2ba(comp_ctx_t *ctx, node_t **node) {
    // An offset survives the allocation below, which a pointer into the block may not.
    const uint32_t given = offset_of(ctx->block, *node);
    auto *texts = static_cast<const pv_array_t *>((*node)->p_value);
    const uint32_t count = texts->element_count;
    // Room for each binary: its count word and at most half the text's
    // characters, two hex digits a byte.
    uint64_t size = offsetof(const_node_t, value) + 8 + 8 * uint64_t{count};
    for (uint32_t i = 0; i < count; ++i) {
        const void *t = item_or_null<Client>(&texts->elements[i], texts);
        if (t != nullptr) size += 4 + round4(std::strlen(static_cast<const char *>(t)) / 2);
    }
    // Tested while still 64 bits wide, before the casts below can cut the total.
    if (size > MAX_BLOCK) return error(CU_EXPR_ENOMEM, MSG_NOMEM, static_cast<int>(size));
    uint32_t off = 0;
    int rc = alloc_comp_spc(ctx, static_cast<uint32_t>(size), CU_NODE_CONSTANT, 0, &off);
    if (rc != 0) return rc;
    // The block may have moved.
    node_t *old = node_at(ctx->block, given);
    texts = static_cast<const pv_array_t *>(old->p_value);
    const_node_t *fresh = as_const(node_at(ctx->block, off));
    auto *bins = reinterpret_cast<pv_array_t *>(fresh->value);
    bins->element_count = count;
    // Binaries are packed behind the last cell: with two items the first starts at byte 24, after
    // 8 bytes of header and 16 of cells.
    char *pos = reinterpret_cast<char *>(&bins->elements[count]);
    for (uint32_t i = 0; i < count; ++i) {
        const void *t = item_or_null<Client>(&texts->elements[i], texts);
        pv_value_t cell{};
        if (t != nullptr) {
            auto *text = static_cast<const char *>(t);
            auto *bin = reinterpret_cast<pv_binary_t *>(pos);
            rc = convert_binary(text, static_cast<uint32_t>(std::strlen(text)), bin);
            if (rc != 0) {
                pop_comp_elm(ctx);
                return rc;
            }
            if constexpr (Client) {
                cell.ptr_binary = bin;
            } else {
                // Counted from the array's start, so the offset stays right when the value is
                // copied into another node.
                const auto at = static_cast<uint32_t>(pos - reinterpret_cast<char *>(bins));
                std::memcpy(&cell, &at, 4);
            }
            // Advances by the length really converted: a 5-byte binary at 24 takes 4 + 8 bytes, so
            // the next starts at 36.
            pos += 4 + round4(bin->length);
        }
        bins->elements[i] = cell;
    }
    const uint32_t value_size =
        fresh->n.size - static_cast<uint32_t>(offsetof(const_node_t, value));
    if (old->size < size) {
        // Too large for the list it replaces: that one stays behind, dead.
        old->kind = CU_NODE_DEAD;
        old->data_type = 0;
        fresh->n.data_type = PV_BINARY_PTR_ARRAY;
        fresh->n.p_value = fresh->value;
        *node = &fresh->n;
        return 0;
    }
    auto *into = as_const(old);
    std::memcpy(into->value, fresh->value, value_size);
    // p_value is not set here, so it must already point at this node's own value.
    old->data_type = PV_BINARY_PTR_ARRAY;
    if constexpr (Client) {
        auto *a = reinterpret_cast<pv_array_t *>(into->value);
        const ptrdiff_t delta =
            reinterpret_cast<char *>(into->value) - reinterpret_cast<char *>(fresh->value);
        // The copied pointers still aim into the fresh node, which is dropped next, so each shifts
        // by the distance between the two values; null stays null.
        for (uint32_t i = 0; i < count; ++i) {
            pv_binary_t *&p = a->elements[i].ptr_binary;
            if (p != nullptr)
                p = reinterpret_cast<pv_binary_t *>(reinterpret_cast<char *>(p) + delta);
        }
    }
    // Must follow the copy, which reads from the fresh node.
    pop_comp_elm(ctx);
    *node = old;
    return 0;
}

// Works in place: each handle overwrites its own text, so the cells keep their pointers or offsets
// and no node is allocated.
template <bool Client>
int sa2ra(comp_ctx_t *, node_t **node) {
    node_t *n = *node;
    n->data_type = PV_RSRC_HANDLE_PTR_ARRAY;
    auto *a = static_cast<pv_array_t *>(n->p_value);
    for (uint32_t i = 0; i < a->element_count; ++i) {
        auto *text =
            const_cast<char *>(static_cast<const char *>(item_or_null<Client>(&a->elements[i], a)));
        if (text == nullptr) continue;
        pv_resource_handle_t h{};
        int rc = convert_rh(text, static_cast<uint32_t>(std::strlen(text)), &h);
        if (rc != 0) return rc;
        // The text of a handle is longer than the handle: it fits over it.
        std::memcpy(text, &h, sizeof h);
    }
    return 0;
}

}  // namespace

// Plain functions for the layout tables: false serves pmsg_funcs, true pv_funcs.
int convert_pmsg_sa2ba(comp_ctx_t *ctx, node_t **node) { return sa2ba<false>(ctx, node); }
int convert_pv_sa2ba(comp_ctx_t *ctx, node_t **node) { return sa2ba<true>(ctx, node); }
int convert_pmsg_sa2ra(comp_ctx_t *ctx, node_t **node) { return sa2ra<false>(ctx, node); }
int convert_pv_sa2ra(comp_ctx_t *ctx, node_t **node) { return sa2ra<true>(ctx, node); }

}  // namespace pv::cu::expr
