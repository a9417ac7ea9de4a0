// Hand-made typed values for the framework's value tests and fuzz target,
// and a deep comparison of two values.
#ifndef PV_SDK_RMF_TESTS_VALUE_SUPPORT_H
#define PV_SDK_RMF_TESTS_VALUE_SUPPORT_H

#include <pv/cu.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace rmftest {

// Owns the blocks of the values it makes (8-byte aligned, zero filled).
class ValuePool {
  public:
    // The size is rounded up to whole 8-byte words plus one spare, so 4 bytes take 2 words and a
    // size of 0 still gives a real address. The storage of a block stays put when later ones are
    // added, so earlier pointers remain good while the pool lives.
    void *block(std::size_t size) {
        blocks_.emplace_back((size + 7) / 8 + 1, 0);
        return blocks_.back().data();
    }
    pv_value_t str(const std::string &s) {
        auto *p = static_cast<char *>(block(s.size() + 1));
        std::memcpy(p, s.c_str(), s.size() + 1);
        return ptr(p);
    }
    // The length goes in 4 bytes ahead of the data, with no terminator: "abcde" fills 9 bytes.
    pv_value_t bin(const std::string &bytes) {
        auto *p = static_cast<pv_binary_t *>(block(4 + bytes.size()));
        p->length = static_cast<pv_uint32_t>(bytes.size());
        std::memcpy(p->data, bytes.data(), bytes.size());
        return ptr(p);
    }
    pv_value_t handle(pv_uint32_t seed) {
        auto *p = static_cast<pv_resource_handle_t *>(block(sizeof(pv_resource_handle_t)));
        *p = {seed, {seed + 1, seed + 2, seed + 3, seed + 4}};
        return ptr(p);
    }
    pv_value_t sd(const std::vector<std::pair<pv_data_type_t, pv_value_t>> &elements) {
        // An 8-byte head and 16 bytes per element; whatever follows the count in the head stays
        // zero from block(). Element values are stored as given, so nested values must live at
        // least as long as this one.
        auto *p = static_cast<pv_structured_data_t *>(block(8 + 16 * elements.size()));
        p->element_count = static_cast<pv_uint32_t>(elements.size());
        for (std::size_t i = 0; i < elements.size(); ++i) {
            p->elements[i].data_type = elements[i].first;
            p->elements[i].value = elements[i].second;
        }
        return ptr(p);
    }
    pv_value_t array(const std::vector<pv_value_t> &elements) {
        auto *p = static_cast<pv_array_t *>(block(8 + 8 * elements.size()));
        p->element_count = static_cast<pv_uint32_t>(elements.size());
        for (std::size_t i = 0; i < elements.size(); ++i) p->elements[i] = elements[i];
        return ptr(p);
    }
    static pv_value_t ptr(const void *p) {
        pv_value_t v;
        std::memset(&v, 0, sizeof v);
        v.ptr_char = static_cast<char *>(const_cast<void *>(p));
        return v;
    }
    static pv_value_t i32(pv_int32_t n) {
        pv_value_t v;
        // All 8 bytes are cleared before the 4-byte write, since same_value compares the whole
        // union for a scalar; leftover bytes would make equal numbers differ.
        std::memset(&v, 0, sizeof v);
        v.val_int32 = n;
        return v;
    }
    static pv_value_t none() { return ptr(nullptr); }

  private:
    std::deque<std::vector<std::uint64_t>> blocks_;
};

// Deep equality: scalars by their 8 bytes, pointers by what they point to.
// Types that a copy does not write compare equal.
inline bool same_value(pv_data_type_t type, const pv_value_t &a, const pv_value_t &b);

inline bool same_data(pv_data_type_t type, const void *a, const void *b) {
    // Two nulls match; a null and a non-null do not, and nothing is dereferenced.
    if (a == nullptr || b == nullptr) return a == b;
    switch (type) {
        case PV_CHAR_PTR:
            return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
        case PV_BINARY_PTR: {
            auto *x = static_cast<const pv_binary_t *>(a), *y = static_cast<const pv_binary_t *>(b);
            // The lengths must agree before the bytes are compared, so memcmp stays inside both
            // blocks.
            return x->length == y->length && std::memcmp(x->data, y->data, x->length) == 0;
        }
        case PV_RSRC_HANDLE_PTR:
            return std::memcmp(a, b, sizeof(pv_resource_handle_t)) == 0;
        case PV_SD_PTR: {
            auto *x = static_cast<const pv_structured_data_t *>(a);
            auto *y = static_cast<const pv_structured_data_t *>(b);
            if (x->element_count != y->element_count) return false;
            for (pv_uint32_t i = 0; i < x->element_count; ++i)
                if (x->elements[i].data_type != y->elements[i].data_type ||
                    !same_value(x->elements[i].data_type, x->elements[i].value,
                                y->elements[i].value))
                    return false;
            return true;
        }
        default:
            break;
    }
    auto *x = static_cast<const pv_array_t *>(a), *y = static_cast<const pv_array_t *>(b);
    if (x->element_count != y->element_count) return false;
    // The table maps an array type to the type of its elements, so an array of strings or
    // structured data goes back through same_value for each slot.
    pv_data_type_t element = cu_dtc_base_types_1[type];
    for (pv_uint32_t i = 0; i < x->element_count; ++i)
        if (!same_value(element, x->elements[i], y->elements[i])) return false;
    return true;
}

// The type test comes first, so a string or binary is not read as an array. It has no upper bound;
// same_value has already limited the type to the known arrays.
inline bool is_empty_array(pv_data_type_t type, const void *p) {
    return type >= PV_INT32_ARRAY && p != nullptr &&
           static_cast<const pv_array_t *>(p)->element_count == 0;
}

inline bool same_value(pv_data_type_t type, const pv_value_t &a, const pv_value_t &b) {
    // Comparing bits means that 0.0 and -0.0 differ, while a NaN equals a copy of itself.
    if (type >= PV_INT32 && type <= PV_FLOAT64) return std::memcmp(&a, &b, sizeof a) == 0;
    if (type == PV_CHAR_PTR || type == PV_BINARY_PTR || type == PV_RSRC_HANDLE_PTR ||
        type == PV_SD_PTR || (type >= PV_INT32_ARRAY && type <= PV_SD_PTR_ARRAY)) {
        const void *x = a.ptr_char, *y = b.ptr_char;
        // An empty array copies as a null pointer.
        if (is_empty_array(type, x)) x = nullptr;
        if (is_empty_array(type, y)) y = nullptr;
        return same_data(type, x, y);
    }
    return true;
}

}  // namespace rmftest

#endif
