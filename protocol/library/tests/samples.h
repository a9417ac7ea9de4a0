// Client values of every data type for the tests, owning their storage, and
// deep comparison of two client values.
#ifndef PV_PMSG_TESTS_SAMPLES_H
#define PV_PMSG_TESTS_SAMPLES_H

#include <pv/pmsg.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace pmsg_test {

struct Value {
    pv_data_type_t type;
    pv_value_t value;
};

class Store {
  public:
    void *raw(std::size_t n) {
        blocks_.emplace_back(new std::uint8_t[n]());
        return blocks_.back().get();
    }
    Value str(const std::string &s) {
        auto *p = static_cast<char *>(raw(s.size() + 1));
        std::memcpy(p, s.c_str(), s.size() + 1);
        Value v{PV_CHAR_PTR, {}};
        v.value.ptr_char = p;
        return v;
    }
    Value bin(const std::vector<std::uint8_t> &b) {
        auto *p = static_cast<pv_binary_t *>(raw(4 + b.size() + 4));
        p->length = static_cast<pv_uint32_t>(b.size());
        if (!b.empty()) std::memcpy(p->data, b.data(), b.size());
        Value v{PV_BINARY_PTR, {}};
        v.value.ptr_binary = p;
        return v;
    }
    Value handle(pv_uint32_t header, pv_uint32_t id) {
        auto *p = static_cast<pv_resource_handle_t *>(raw(sizeof(pv_resource_handle_t)));
        *p = {header, {id, id + 1, id + 2, id + 3}};
        Value v{PV_RSRC_HANDLE_PTR, {}};
        v.value.ptr_rsrc_handle = p;
        return v;
    }
    // Field bytes as they are: nothing looks inside them.
    Value sbs(const std::vector<std::uint8_t> &fields) {
        auto *p = static_cast<pv_sbs_t *>(raw(4 + fields.size() + 8));
        p->length = static_cast<pv_int32_t>(fields.size());
        if (!fields.empty()) std::memcpy(&p->field1, fields.data(), fields.size());
        Value v{PV_SBS_PTR, {}};
        v.value.ptr_sbs = p;
        return v;
    }
    Value sd(const std::vector<Value> &elems) {
        auto *p = static_cast<pv_structured_data_t *>(raw(8 + 16 * elems.size() + 16));
        p->element_count = static_cast<pv_uint32_t>(elems.size());
        auto *e = reinterpret_cast<pv_structured_data_element_t *>(
            reinterpret_cast<std::uint8_t *>(p) + 8);
        for (std::size_t i = 0; i < elems.size(); ++i) {
            e[i].data_type = elems[i].type;
            e[i].pad = 0;
            e[i].value = elems[i].value;
        }
        Value v{PV_SD_PTR, {}};
        v.value.ptr_sd = p;
        return v;
    }
    Value array(pv_data_type_t type, const std::vector<pv_value_t> &elems) {
        auto *p = static_cast<pv_array_t *>(raw(8 + 8 * elems.size() + 8));
        p->element_count = static_cast<pv_uint32_t>(elems.size());
        auto *e = reinterpret_cast<pv_value_t *>(reinterpret_cast<std::uint8_t *>(p) + 8);
        for (std::size_t i = 0; i < elems.size(); ++i) e[i] = elems[i];
        Value v{type, {}};
        v.value.ptr_array = p;
        return v;
    }

  private:
    std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
};

inline Value i32(pv_int32_t x) {
    Value v{PV_INT32, {}};
    v.value.val_int64 = 0;
    v.value.val_int32 = x;
    return v;
}
inline Value u32(pv_uint32_t x) {
    Value v{PV_UINT32, {}};
    v.value.val_uint64 = 0;
    v.value.val_uint32 = x;
    return v;
}
inline Value i64(pv_int64_t x) {
    Value v{PV_INT64, {}};
    v.value.val_int64 = x;
    return v;
}
inline Value u64(pv_uint64_t x) {
    Value v{PV_UINT64, {}};
    v.value.val_uint64 = x;
    return v;
}
inline Value f32(pv_float32_t x) {
    Value v{PV_FLOAT32, {}};
    v.value.val_uint64 = 0;
    v.value.val_float32 = x;
    return v;
}
inline Value f64(pv_float64_t x) {
    Value v{PV_FLOAT64, {}};
    v.value.val_float64 = x;
    return v;
}
inline Value none() {
    Value v{PV_NONE, {}};
    v.value.val_uint64 = 0;
    return v;
}
inline Value null_of(pv_data_type_t t) {
    Value v{t, {}};
    v.value.ptr_char = nullptr;
    return v;
}

// Types whose value holds a pointer.
inline bool holds_pointer(pv_data_type_t t) { return t >= PV_CHAR_PTR && t <= PV_SD_PTR_ARRAY; }

inline pv_value_t element(const std::uint8_t *p, std::size_t i, std::size_t stride,
                          std::size_t off) {
    pv_value_t v;
    std::memcpy(&v, p + 8 + i * stride + off, sizeof v);
    return v;
}

// Deep equality of two client values of type t.
inline bool same(pv_data_type_t t, const pv_value_t &a, const pv_value_t &b) {
    switch (t) {
        case PV_NONE:
            return true;
        case PV_INT32:
        case PV_UINT32:
        case PV_FLOAT32:
            return a.val_uint32 == b.val_uint32;
        case PV_INT64:
        case PV_UINT64:
        case PV_FLOAT64:
            return a.val_uint64 == b.val_uint64;
        case PV_CHAR_PTR:
            return std::strcmp(a.ptr_char, b.ptr_char) == 0;
        case PV_BINARY_PTR:
            return a.ptr_binary->length == b.ptr_binary->length &&
                   std::memcmp(a.ptr_binary->data, b.ptr_binary->data, a.ptr_binary->length) == 0;
        case PV_RSRC_HANDLE_PTR:
            return std::memcmp(a.ptr_rsrc_handle, b.ptr_rsrc_handle,
                               sizeof(pv_resource_handle_t)) == 0;
        case PV_SBS_PTR:
            return a.ptr_sbs->length == b.ptr_sbs->length &&
                   std::memcmp(a.ptr_sbs, b.ptr_sbs, 4 + a.ptr_sbs->length) == 0;
        case PV_SD_PTR: {
            if (a.ptr_sd->element_count != b.ptr_sd->element_count) return false;
            auto *pa = reinterpret_cast<const std::uint8_t *>(a.ptr_sd);
            auto *pb = reinterpret_cast<const std::uint8_t *>(b.ptr_sd);
            for (std::size_t i = 0; i < a.ptr_sd->element_count; ++i) {
                pv_uint32_t ta, tb;
                std::memcpy(&ta, pa + 8 + 16 * i, 4);
                std::memcpy(&tb, pb + 8 + 16 * i, 4);
                if (ta != tb || !same(static_cast<pv_data_type_t>(ta), element(pa, i, 16, 8),
                                      element(pb, i, 16, 8)))
                    return false;
            }
            return true;
        }
        default: {
            if (a.ptr_array->element_count != b.ptr_array->element_count) return false;
            auto *pa = reinterpret_cast<const std::uint8_t *>(a.ptr_array);
            auto *pb = reinterpret_cast<const std::uint8_t *>(b.ptr_array);
            for (std::size_t i = 0; i < a.ptr_array->element_count; ++i)
                if (!same(cu_dtc_base_types_1[t], element(pa, i, 8, 0), element(pb, i, 8, 0)))
                    return false;
            return true;
        }
    }
}

// Hex text ("0a 0b0c ...", spaces and line breaks ignored) as bytes.
inline std::vector<std::uint8_t> hex(const std::string &s) {
    std::vector<std::uint8_t> out;
    int hi = -1;
    for (char c : s) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

}  // namespace pmsg_test

#endif
