// The list operator ',' and the range operator '..': their values, built at
// evaluation into the work buffer or folded by the compiler into constants
// when both operands are constants.
#include <cstring>
#include <initializer_list>

#include "expr_items.h"
#include "expr_value.h"
#include "range_set.h"
#include "value_list.h"

namespace pv::cu::expr {

namespace {

// A list larger than this is refused as an allocation failure: its size
// must fit the 32-bit size the builders report.
constexpr uint64_t MAX_LIST = UINT32_MAX;

// Bytes a scalar's item adds to a list, 0 for a type that is no item type. A size past 32 bits
// saturates at UINT32_MAX instead of wrapping; list_op adds at least 8 to it, so the sum passes
// MAX_LIST and the list is refused.
uint32_t value_size(const void *value, uint16_t type) {
    if (!is_item_type(type)) return 0;
    uint64_t s = item_size(type, value);
    return s > MAX_LIST ? static_cast<uint32_t>(MAX_LIST) : static_cast<uint32_t>(s);
}

// Counts the elements and sums the bytes of the items they lead to, beyond the 8-byte slots
// themselves. Client selects how item_or_null gets from an element to its item. The sum runs in 64
// bits and saturates as in value_size, so a huge array cannot pass for a small one.
template <bool Client>
int size_array(const void *array, uint16_t type, uint32_t *count, uint32_t *size) {
    auto *a = static_cast<const pv_array_t *>(array);
    const uint32_t e = element_type(type);
    *count = a->element_count;
    uint64_t d = 0;
    // Handles have one fixed size, so the count alone gives the total and no element is followed;
    // null ones are counted too.
    if (e == PV_RSRC_HANDLE_PTR) {
        d = uint64_t{a->element_count} * sizeof(pv_resource_handle_t);
    } else if (is_item_type(e)) {
        for (uint32_t i = 0; i < a->element_count; ++i) {
            // A null element adds no data, but it stays in *count and so still gets a slot.
            const void *p = item_or_null<Client>(&a->elements[i], a);
            if (p != nullptr) d += item_size(e, p);
        }
    }
    *size = d > MAX_LIST ? static_cast<uint32_t>(MAX_LIST) : static_cast<uint32_t>(d);
    return 0;
}

// The list of two operands into the work buffer.
template <bool Client>
int list_op(cu_expr_work_t *work, uint32_t options, const node_t *l, const node_t *r, uint16_t type,
            uint16_t flags, uint32_t *size) {
    (void)options;
    (void)flags;
    // Sizing and building must use the same layout, since the size found here decides how much the
    // builders below may write.
    const layout_funcs_t &f = Client ? pv_funcs : pmsg_funcs;
    const uint32_t e = element_type(type);
    const int ls = shape_of(l);
    const int rs = shape_of(r);
    uint32_t lc = 1, rc = 1, ld = 0, rd = 0;
    if (ls == SHAPE_SCALAR) {
        f.size_value(l->p_value, l->data_type, &ld);
    } else {
        f.size_array(l->p_value, l->data_type, &lc, &ld);
    }
    if (rs == SHAPE_SCALAR) {
        f.size_value(r->p_value, r->data_type, &rd);
    } else {
        f.size_array(r->p_value, r->data_type, &rc, &rd);
    }
    uint64_t n = uint64_t{lc} + rc;
    // For items one slot per element is enough. For numbers the slots depend on each operand's own
    // type, on whether it is a range and on the result type, so the plain count is replaced.
    if (is_numeric(e)) {
        n = numeric_capacity(element_type(l->data_type), lc, ls == SHAPE_RANGE, e) +
            numeric_capacity(element_type(r->data_type), rc, rs == SHAPE_RANGE, e);
        n = float_capacity(e, n);
    }
    // Header of 8 bytes, then n slots of 8, then the item data. Two strings with ld 6 and rd 4
    // give n = 2 and 8 * 2 + 8 + 6 + 4 = 34 bytes, with the data starting at offset 24.
    const uint64_t needed = 8 * n + 8 + uint64_t{ld} + rd;
    if (needed > MAX_LIST) {
        return work->caller == 0 ? error(CU_EXPR_ENOMEM, MSG_NOMEM, INT32_MAX) : CU_EXPR_ENOMEM;
    }
    // The buffer is kept between calls and only grows, to 256 bytes at least. Its old content is
    // given up, not copied, so neither operand may point into it.
    if (work->capacity < needed) {
        if (work->buffer != nullptr) work->mem->p_free(work->buffer);
        const size_t want = needed < 256 ? 256 : static_cast<size_t>(needed);
        work->buffer = work->mem->p_malloc(want);
        // Cleared before the result is checked: after a failed allocation the work area holds a
        // null buffer of capacity 0, and the next call allocates afresh.
        work->capacity = 0;
        if (work->buffer == nullptr) {
            if (work->caller == 0) {
                return error(CU_EXPR_ENOMEM, MSG_NOMEM, static_cast<int>(needed));
            }
            return CU_EXPR_ENOMEM;
        }
        work->capacity = static_cast<uint32_t>(want);
    }
    auto *out = static_cast<pv_array_t *>(work->buffer);
    out->element_count = 0;
    out->pad = 0;
    // Item data starts after all n reserved slots, not after the slots in use, so the builders can
    // fill both areas without one running into the other.
    void *data = reinterpret_cast<char *>(out) + 8 + 8 * n;
    auto *la = array_of(l);
    auto *ra = array_of(r);
    const uint32_t lt = element_type(l->data_type);
    const uint32_t rt = element_type(r->data_type);
    // Item lists have a builder for each order of scalar and array, and take one element type e,
    // because nothing is converted. Numeric lists pass both source types along with e.
    if (!is_numeric(e)) {
        auto ss = Client ? union_pv_ss_nn : union_pmsg_ss_nn;
        auto sa = Client ? union_pv_sa_nn : union_pmsg_sa_nn;
        auto as = Client ? union_pv_as_nn : union_pmsg_as_nn;
        auto aa = Client ? union_pv_aa_nn : union_pmsg_aa_nn;
        if (ls == SHAPE_SCALAR && rs == SHAPE_SCALAR) {
            ss(l->p_value, r->p_value, out, e, data);
        } else if (ls == SHAPE_SCALAR) {
            sa(l->p_value, ra, out, e, data);
        } else if (rs == SHAPE_SCALAR) {
            as(la, r->p_value, out, e, data);
        } else {
            aa(la, ra, out, e, data);
        }
    } else {
        // Encodes the pair of shapes as one number, which needs the three shapes to be distinct
        // values from 0 to 2. The default is range with range, the one pair not listed.
        switch (ls * 3 + rs) {
            case SHAPE_SCALAR * 3 + SHAPE_SCALAR:
                union_pmsg_ss(l->p_value, lt, r->p_value, rt, out, e);
                break;
            case SHAPE_SCALAR * 3 + SHAPE_ARRAY:
                union_pmsg_sa(l->p_value, lt, ra, rt, out, e);
                break;
            case SHAPE_ARRAY * 3 + SHAPE_SCALAR:
                // There is no numeric builder with the array first, so the operands change places.
                // Each type must move with its value; the same holds for the other swapped cases.
                union_pmsg_sa(r->p_value, rt, la, lt, out, e);
                break;
            case SHAPE_SCALAR * 3 + SHAPE_RANGE:
                union_pmsg_sr(l->p_value, lt, ra, rt, out, e);
                break;
            case SHAPE_RANGE * 3 + SHAPE_SCALAR:
                union_pmsg_sr(r->p_value, rt, la, lt, out, e);
                break;
            case SHAPE_ARRAY * 3 + SHAPE_ARRAY:
                union_pmsg_aa(la, lt, ra, rt, out, e);
                break;
            case SHAPE_ARRAY * 3 + SHAPE_RANGE:
                union_pmsg_ar(la, lt, ra, rt, out, e);
                break;
            case SHAPE_RANGE * 3 + SHAPE_ARRAY:
                union_pmsg_ar(ra, rt, la, lt, out, e);
                break;
            default:
                union_pmsg_rr(la, lt, ra, rt, out, e);
                break;
        }
    }
    *size = static_cast<uint32_t>(needed);
    // The size reported is the room reserved above, not a tally of what the builders wrote, so
    // copying that many bytes takes slots and data at unchanged offsets.
    return 0;
}

// Returns null for any other kind of node, which is how the compile functions learn that they
// cannot fold.
const_node_t *constant(comp_ctx_t *ctx, uint32_t off) {
    node_t *n = node_at(ctx->block, off);
    return n->kind == CU_NODE_CONSTANT ? as_const(n) : nullptr;
}

// Takes the two operand constants of a fold out of the block: the last
// nodes give their room back, any other becomes a dead node.
void drop_operands(comp_ctx_t *ctx, uint32_t a, uint32_t b) {
    // Both are marked dead first, so an operand that cannot be popped below is already out of use.
    for (uint32_t off : {a, b}) {
        node_t *n = node_at(ctx->block, off);
        n->kind = CU_NODE_DEAD;
        n->data_type = 0;
    }
    // Only the end of the block can shrink. With a and b as the last two nodes both go; if another
    // node follows them, the loop stops at once and both stay as dead nodes.
    for (;;) {
        char *last = ctx->block->last;
        if (last == nullptr) break;
        uint32_t off = offset_of(ctx->block, last);
        if (off != a && off != b) break;
        pop_comp_elm(ctx);
    }
}

// The larger integer type of the two, as the element type of a range.
uint32_t range_element(uint32_t lt, uint32_t rt) {
    // The table starts at PV_INT32 and nothing is checked here, so both operands must be known to
    // be numeric before this is called.
    return arith_casts[element_type(lt) - PV_INT32][element_type(rt) - PV_INT32];
}

// The type and flags of a list of the two operands.
void list_type_of(uint32_t left_type, uint32_t right_type, uint32_t *type, uint16_t *flags) {
    const uint32_t le = element_type(left_type);
    const uint32_t re = element_type(right_type);
    // Two numeric types meet in their common type; otherwise the left operand's type stands, and
    // the right one is not compared with it here.
    uint32_t e = le;
    if (is_numeric(le) && is_numeric(re)) e = arith_casts[le - PV_INT32][re - PV_INT32];
    *type = valid_type(e) ? array_types[e] : 0;
    *flags = is_numeric(re) ? CU_NODE_RANGE : 0;
}

}  // namespace

// A scalar is reached directly in both layouts, so this and sizePvValue compute the same; only the
// array versions differ.
int sizePmsgValue(const void *value, uint16_t type, uint32_t *size) {
    *size = value_size(value, type);
    return 0;
}
int sizePvValue(const void *value, uint16_t type, uint32_t *size) {
    *size = value_size(value, type);
    return 0;
}
int sizePmsgArray(const void *array, uint16_t type, uint32_t *count, uint32_t *size) {
    return size_array<false>(array, type, count, size);
}
int sizePvArray(const void *array, uint16_t type, uint32_t *count, uint32_t *size) {
    return size_array<true>(array, type, count, size);
}

int list_pmsg_op(cu_expr_work_t *work, uint32_t options, const node_t *l, const node_t *r,
                 uint16_t type, uint16_t flags, uint32_t *size) {
    return list_op<false>(work, options, l, r, type, flags, size);
}
int list_pv_op(cu_expr_work_t *work, uint32_t options, const node_t *l, const node_t *r,
               uint16_t type, uint16_t flags, uint32_t *size) {
    return list_op<true>(work, options, l, r, type, flags, size);
}

extern "C" {

// Writes a range as a two-element array: the count at offset 0, the low end at 8, the high end at
// 16. The result needs 24 bytes and is filled in even when the call then fails.
int range_op(cu_expr_work_t *work, const void *low, uint16_t low_type, const void *high,
             uint16_t high_type, void *result, uint16_t result_type) {
    const uint32_t e = element_type(result_type);
    char *out = static_cast<char *>(result);
    // A 4-byte end fills only half its slot; clearing both slots first leaves the other half zero.
    std::memset(out + 8, 0, 16);
    do_arith_cast(low_type, low, e, out + 8);
    do_arith_cast(high_type, high, e, out + 16);
    write_raw<uint32_t>(out, 2);
    bool reversed = false;
    with_type(e, [&](auto zero) {
        using T = decltype(zero);
        // Compared after conversion, in the type the range is stored in. Equal ends pass, so 3..3
        // is a range of one value while 5..3 is refused.
        reversed = read_raw<T>(out + 16) < read_raw<T>(out + 8);
    });
    if (!reversed) return 0;
    if (work != nullptr && work->caller == 0) return error(CU_EXPR_ERANGE, MSG_BAD_RANGE);
    return CU_EXPR_ERANGE;
}

// Sets *type and *flags whether or not it folds. A return of 0 with *node still 0 means the
// operands are untouched and the list has to be built at evaluation.
int compile_list_op(comp_ctx_t *ctx, uint32_t left, uint32_t right, uint32_t *type, uint16_t *flags,
                    uint32_t *node) {
    node_t *l = node_at(ctx->block, left);
    node_t *r = node_at(ctx->block, right);
    list_type_of(l->data_type, r->data_type, type, flags);
    *node = 0;
    if (constant(ctx, left) == nullptr || constant(ctx, right) == nullptr) return 0;
    uint32_t size = 0;
    const layout_funcs_t *f = ctx->funcs;
    // Built in the work buffer while the operands still exist, since the builders read their
    // values through l and r.
    int rc =
        f->list_op(&ctx->work, ctx->options, l, r, static_cast<uint16_t>(*type), *flags, &size);
    if (rc != 0) return rc;
    // The new node can take the room the operands give back, so l and r must not be used from here
    // on.
    drop_operands(ctx, left, right);
    uint32_t off = 0;
    rc = alloc_comp_spc(ctx, static_cast<uint32_t>(offsetof(const_node_t, value)) + size,
                        CU_NODE_CONSTANT, *flags, &off);
    if (rc != 0) return rc;
    const_node_t *c = as_const(node_at(ctx->block, off));
    c->n.data_type = static_cast<uint16_t>(*type);
    c->n.p_value = c->value;
    // Slots and data move as one image, which keeps every offset within the list.
    std::memcpy(c->value, ctx->work.buffer, size);
    const uint32_t e = element_type(*type);
    if ((ctx->options & CU_EXPR_OPT_CLIENT_LAYOUT) && is_pointer(e)) {
        // The items moved with the list: so do the pointers to them.
        auto *a = reinterpret_cast<pv_array_t *>(c->value);
        const char *from = static_cast<const char *>(ctx->work.buffer);
        char *to = reinterpret_cast<char *>(c->value);
        for (uint32_t i = 0; i < a->element_count; ++i) {
            // A client element is an address inside the work buffer. One at offset 24 there must
            // point to offset 24 of c->value, or it would follow the buffer when that is reused or
            // freed. Null elements stay null.
            char *&p = reinterpret_cast<char *&>(a->elements[i].ptr_char);
            if (p != nullptr) p = to + (p - from);
        }
    }
    *node = off;
    return 0;
}

// Folds like compile_list_op, but writes the range straight into the new node, as its size is
// fixed.
int compile_range_op(comp_ctx_t *ctx, uint32_t left, uint32_t right, uint32_t *type,
                     uint32_t *node) {
    node_t *l = node_at(ctx->block, left);
    node_t *r = node_at(ctx->block, right);
    const uint32_t lt = l->data_type;
    const uint32_t rt = r->data_type;
    const uint32_t e = range_element(lt, rt);
    *type = array_types[e];
    *node = 0;
    if (constant(ctx, left) == nullptr || constant(ctx, right) == nullptr) return 0;
    pv_value_t low{};
    pv_value_t high{};
    // The ends are copied out before their nodes are dropped. Only the width of the type is read,
    // and the rest of the zeroed value stays zero.
    std::memcpy(&low, l->p_value, is_32bit(lt) ? 4 : 8);
    std::memcpy(&high, r->p_value, is_32bit(rt) ? 4 : 8);
    drop_operands(ctx, left, right);
    uint32_t off = 0;
    // 24 bytes are the 8-byte header and two 8-byte ends, just what range_op writes.
    int rc = alloc_comp_spc(ctx, static_cast<uint32_t>(offsetof(const_node_t, value)) + 24,
                            CU_NODE_CONSTANT, CU_NODE_RANGE, &off);
    if (rc != 0) return rc;
    const_node_t *c = as_const(node_at(ctx->block, off));
    c->n.data_type = static_cast<uint16_t>(*type);
    c->n.p_value = c->value;
    rc = range_op(&ctx->work, &low, static_cast<uint16_t>(lt), &high, static_cast<uint16_t>(rt),
                  c->value, static_cast<uint16_t>(*type));
    // For reversed ends *node stays 0, but the operands are already gone, so the caller cannot
    // fall back to evaluating the range later.
    if (rc != 0) return rc;
    *node = off;
    return 0;
}

}  // extern "C"

}  // namespace pv::cu::expr
