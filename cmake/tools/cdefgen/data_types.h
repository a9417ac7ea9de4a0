// The data type codes of the value model (pv_data_type_t) as the fragment
// writer needs them: names, element types of arrays, pointer types.
#ifndef PV_CDEFGEN_DATA_TYPES_H
#define PV_CDEFGEN_DATA_TYPES_H

#include <cstdint>
#include <string>

namespace pv::cdefgen {

enum : uint32_t {
    PV_UNKNOWN = 0,
    PV_NONE = 1,
    PV_INT32 = 2,
    PV_UINT32 = 3,
    PV_INT64 = 4,
    PV_UINT64 = 5,
    PV_FLOAT32 = 6,
    PV_FLOAT64 = 7,
    PV_CHAR_PTR = 8,
    PV_BINARY_PTR = 9,
    PV_RSRC_HANDLE_PTR = 10,
    PV_SD_PTR = 11,
    PV_SBS_PTR = 12,
    PV_INT32_ARRAY = 13,
    PV_SD_PTR_ARRAY = 22,
};

// The value cell holds a data area offset (types 8 to 22).
inline bool is_pointer(uint32_t t) { return t >= PV_CHAR_PTR && t <= PV_SD_PTR_ARRAY; }
inline bool is_array(uint32_t t) { return t >= PV_INT32_ARRAY && t <= PV_SD_PTR_ARRAY; }
// The element type of an array type (int32 array -> int32, ...), else the
// type itself.
inline uint32_t base_type(uint32_t t) { return is_array(t) ? t - 11 : t; }

// "PV_UINT32" -> 3; false for an unknown name.
bool data_type_by_name(const std::string &name, uint32_t *type);
const char *data_type_name(uint32_t type);

}  // namespace pv::cdefgen

#endif
