// Text services for tests: real UTF-8 converters, the built-in texts (no
// catalog can be found), and conversions that fail for chosen inputs.
#ifndef PV_ER_TEST_FIXTURE_H
#define PV_ER_TEST_FIXTURE_H

#include "ERrmText.h"

#include <stdlib.h>

#include <pv/cu.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

// Set before the first catalog is opened, so that the defaults are used.
inline const bool erNoCatalog = [] { return setenv("NLSPATH", "/nonexistent/%N", 1) == 0; }();

// A test puts exact texts into either set; a conversion fails only when its whole input equals an
// entry, so "cond1" does not affect "cond10". Everything else goes through the real converter.
class FailingText : public ERrmText {
  public:
    FailingText() : ERrmText("UTF-8") {}
    std::set<std::string> failToSys, failToUtf8;
    int convUtf8ToSys(const char *in, char **result) override {
        // The failure path clears the result as well as returning nonzero, so a caller finds no
        // text to use or free.
        if (failToSys.count(in)) {
            *result = nullptr;
            return 24;
        }
        return ERrmText::convUtf8ToSys(in, result);
    }
    int convSysToUtf8(const char *in, char **result) override {
        if (failToUtf8.count(in)) {
            *result = nullptr;
            return 24;
        }
        return ERrmText::convSysToUtf8(in, result);
    }
};

namespace ertest {
// Typed values built for a test; freed with the arena.
struct Values {
    // The block holds a 4-byte length, the bytes and one zero byte, so three bytes take 4 + 3 + 1
    // = 8.
    pv_binary_t *bin(std::vector<unsigned char> bytes) {
        auto *b = static_cast<pv_binary_t *>(calloc(1, 4 + bytes.size() + 1));
        b->length = static_cast<pv_uint32_t>(bytes.size());
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!bytes.empty()) memcpy(b->data, bytes.data(), bytes.size());
        keep.push_back(b);
        return b;
    }
    // Elements are copied shallowly: a pointer inside one still refers to the caller's object,
    // which must live as long as the array is used.
    pv_array_t *arr(std::vector<pv_value_t> items) {
        auto *a = static_cast<pv_array_t *>(calloc(1, 8 + 8 * (items.size() + 1)));
        a->element_count = static_cast<pv_uint32_t>(items.size());
        for (size_t i = 0; i < items.size(); ++i) a->elements[i] = items[i];
        keep.push_back(a);
        return a;
    }
    // Sized for an 8-byte head and 16 bytes per element, with one zeroed element to spare; two
    // elements take 8 + 16 * 3 = 56 bytes.
    pv_structured_data_t *sd(std::vector<pv_structured_data_element_t> els) {
        auto *s = static_cast<pv_structured_data_t *>(calloc(1, 8 + 16 * (els.size() + 1)));
        s->element_count = static_cast<pv_uint32_t>(els.size());
        for (size_t i = 0; i < els.size(); ++i) s->elements[i] = els[i];
        keep.push_back(s);
        return s;
    }
    // Frees each block once without following pointers, so a nested array or structure built here
    // is released through its own entry.
    ~Values() {
        for (void *p : keep) free(p);
    }
    std::vector<void *> keep;
};

inline pv_value_t u32(pv_uint32_t v) {
    pv_value_t x{};
    x.val_uint32 = v;
    return x;
}
inline pv_value_t i32(pv_int32_t v) {
    pv_value_t x{};
    x.val_int32 = v;
    return x;
}
// Stores the pointer without copying the text, so the string must outlive the value; the cast only
// fits the field's type.
inline pv_value_t str(const char *s) {
    pv_value_t x{};
    x.ptr_char = const_cast<char *>(s);
    return x;
}
inline pv_structured_data_element_t el(pv_data_type_t t, pv_value_t v) { return {t, 0, v}; }

}  // namespace ertest

#endif
