// How a value reaches pointed-to data in the two layouts: the client layout
// holds pointers, the protocol layout 32-bit offsets (from the caller's base
// for top-level values, from their container for array and structured-data
// items).
#ifndef PV_UTILS_EXPR_ITEMS_H
#define PV_UTILS_EXPR_ITEMS_H

#include <pv/cu_rsrc.h>

#include <cstring>

#include "expr_internal.h"
#include "expr_value.h"

namespace pv::cu::expr {

constexpr uint32_t ABSENT = 0xFFFFFFFFu;  // protocol anchor offset of no value

// The shared empty value of a pointer type, for null pointers and absent
// protocol values: evaluation then sees an empty string, binary, array...
inline const void *empty_value(uint32_t type) {
    switch (type) {
        case PV_CHAR_PTR:
            return cu_ptr_empty_char_1;
        case PV_BINARY_PTR:
            return cu_ptr_empty_binary_1;
        case PV_RSRC_HANDLE_PTR:
            return cu_ptr_invld_rsrc_hndl_1;
        case PV_SD_PTR:
            return cu_ptr_empty_sd_1;
        case PV_SBS_PTR:
            return cu_ptr_empty_sbs_1;
        default:
            return cu_ptr_empty_array_1;
    }
}

// The data an item cell of a container refers to, or null when the cell
// holds no value. Offset 0 would point at the container's own count word,
// so it means no value as all ones does.
template <bool Client>
inline const void *item_or_null(const void *cell, const void *container) {
    if constexpr (Client) {
        return reinterpret_cast<const void *>(read_raw<uintptr_t>(cell));
    } else {
        uint32_t off = read_raw<uint32_t>(cell);
        if (off == 0 || off == ABSENT) return nullptr;
        return static_cast<const char *>(container) + off;
    }
}

// The same, with the empty value of the type in place of no value.
template <bool Client>
inline const void *item(const void *cell, const void *container, uint32_t type) {
    const void *p = item_or_null<Client>(cell, container);
    return p != nullptr ? p : empty_value(type);
}

inline const pv_array_t *array_of(const node_t *n) {
    return static_cast<const pv_array_t *>(n->p_value);
}

// Element i of an array of type et, where its value lies.
template <bool Client>
inline const void *element(const pv_array_t *a, uint32_t i, uint32_t et) {
    return is_pointer(et) ? item<Client>(&a->elements[i], a, et) : &a->elements[i];
}

// Equality of two strings, binaries or resource handles of type e.
inline bool items_equal(uint32_t e, const void *a, const void *b) {
    switch (e) {
        case PV_CHAR_PTR:
            return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
        case PV_BINARY_PTR: {
            auto *x = static_cast<const pv_binary_t *>(a);
            auto *y = static_cast<const pv_binary_t *>(b);
            return x->length == y->length &&
                   (x->length == 0 || std::memcmp(x->data, y->data, x->length) == 0);
        }
        case PV_RSRC_HANDLE_PTR:
            return cu_rsrcs_are_same_1(static_cast<const pv_resource_handle_t *>(a),
                                       static_cast<const pv_resource_handle_t *>(b)) == 1;
        default:
            return false;
    }
}

// Strings, binaries and resource handles: the element types of lists that
// are not range sets.
inline bool is_item_type(uint32_t t) {
    return t == PV_CHAR_PTR || t == PV_BINARY_PTR || t == PV_RSRC_HANDLE_PTR;
}

// Bytes an item takes in a list's data area: strings with their NUL and
// binaries with their count word, rounded up to 4; handles 20.
inline uint64_t item_size(uint32_t e, const void *p) {
    switch (e) {
        case PV_CHAR_PTR:
            return (std::strlen(static_cast<const char *>(p)) + 1 + 3) & ~uint64_t{3};
        case PV_BINARY_PTR:
            return (4 + uint64_t{static_cast<const pv_binary_t *>(p)->length} + 3) & ~uint64_t{3};
        case PV_RSRC_HANDLE_PTR:
            return sizeof(pv_resource_handle_t);
        default:
            return 0;
    }
}

// Bytes of an item without the padding.
inline uint64_t item_bytes(uint32_t e, const void *p) {
    switch (e) {
        case PV_CHAR_PTR:
            return std::strlen(static_cast<const char *>(p)) + 1;
        case PV_BINARY_PTR:
            return 4 + uint64_t{static_cast<const pv_binary_t *>(p)->length};
        case PV_RSRC_HANDLE_PTR:
            return sizeof(pv_resource_handle_t);
        default:
            return 0;
    }
}

}  // namespace pv::cu::expr

#endif
