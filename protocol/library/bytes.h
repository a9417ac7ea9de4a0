// Access to value slots and message bytes. A message may sit anywhere in
// memory and its offsets come from outside, so every access goes through
// memcpy and never through a typed pointer.
#ifndef PV_PMSG_BYTES_H
#define PV_PMSG_BYTES_H

#include <pv/cu_value.h>

#include <cstdint>
#include <cstring>

namespace pv::pmsg {

constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;

inline std::uint32_t load32(const void *p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store32(void *p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }
inline std::uint64_t load64(const void *p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store64(void *p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }
inline void *load_ptr(const void *p) {
    void *v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store_ptr(void *p, const void *v) { std::memcpy(p, &v, sizeof v); }

inline std::uint64_t round8(std::uint64_t n) { return (n + 7) & ~std::uint64_t{7}; }

inline bool valid_type(std::uint32_t t) { return t >= PV_NONE && t <= PV_DATA_TYPE_MAX; }
// Types whose value cell holds a pointer (8 to 22).
inline bool pointer_type(std::uint32_t t) {
    return t <= PV_DATA_TYPE_MAX && (cu_dtc_table_1[t] & CU_DTC_POINTER) != 0;
}
inline bool array_type(std::uint32_t t) {
    return t <= PV_DATA_TYPE_MAX && (cu_dtc_table_1[t] & CU_DTC_ARRAY) != 0;
}
inline bool number_type(std::uint32_t t) {
    return t <= PV_DATA_TYPE_MAX && (cu_dtc_table_1[t] & CU_DTC_NUMERIC) != 0;
}
// 32-bit numbers fill only the first half of a slot.
inline bool number32_type(std::uint32_t t) {
    return t == PV_INT32 || t == PV_UINT32 || t == PV_FLOAT32;
}
// Not allowed as elements of structured data.
inline bool refused_in_sd(std::uint32_t t) {
    return t == PV_NONE || t == PV_SD_PTR || t == PV_SBS_PTR || t == PV_SD_PTR_ARRAY;
}

}  // namespace pv::pmsg

#endif
