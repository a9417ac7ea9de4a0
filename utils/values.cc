// Read-only tables and shared values of the value data model.
#include <pv/cu.h>

// Class bits by data type: 0x20 numeric, 0x10 array, 0x08 flat indirect
// data, 0x04 pointer; 0x02 and 0x01 as the system has always had them.
const pv_uint16_t cu_dtc_table_1[PV_DATA_TYPE_COUNT] = {
    0x0000, 0x0002,                                  // unknown, none
    0x0023, 0x0023, 0x0023, 0x0023, 0x0023, 0x0023,  // numeric scalars
    0x000F, 0x000F, 0x000F,                          // string, binary, handle
    0x0007,                                          // structured data
    0x000C,                                          // structured byte string
    0x001F, 0x001F, 0x001F, 0x001F, 0x001F, 0x001F,  // numeric arrays
    0x0017, 0x0017, 0x0017, 0x0017,                  // arrays of pointers
};

const pv_data_type_t cu_dtc_base_types_1[PV_DATA_TYPE_COUNT] = {
    PV_UNKNOWN, PV_UNKNOWN,  PV_UNKNOWN,    PV_UNKNOWN,         PV_UNKNOWN, PV_UNKNOWN,
    PV_UNKNOWN, PV_UNKNOWN,  PV_UNKNOWN,    PV_UNKNOWN,         PV_UNKNOWN, PV_UNKNOWN,
    PV_UNKNOWN, PV_INT32,    PV_UINT32,     PV_INT64,           PV_UINT64,  PV_FLOAT32,
    PV_FLOAT64, PV_CHAR_PTR, PV_BINARY_PTR, PV_RSRC_HANDLE_PTR, PV_SD_PTR,
};

namespace {

// The shared empty values live in read-only data: a caller that writes
// through one faults at once instead of corrupting every other user.
const pv_char_t empty_char[1] = {0};
const pv_binary_t empty_binary = {0, {0}};
const pv_sbs_t empty_sbs = {0, {0, 0, 0, {0}}};
const pv_structured_data_t empty_sd = {0, 0, {{PV_UNKNOWN, 0, {0}}}};
const pv_array_t empty_array = {0, 0, {{0}}};
const pv_resource_handle_t invalid_handle = {0x00001FFF, {0, 0, 0, 0}};

}  // namespace

pv_char_t *const cu_ptr_empty_char_1 = const_cast<pv_char_t *>(empty_char);
pv_binary_t *const cu_ptr_empty_binary_1 = const_cast<pv_binary_t *>(&empty_binary);
pv_sbs_t *const cu_ptr_empty_sbs_1 = const_cast<pv_sbs_t *>(&empty_sbs);
pv_structured_data_t *const cu_ptr_empty_sd_1 = const_cast<pv_structured_data_t *>(&empty_sd);
pv_array_t *const cu_ptr_empty_array_1 = const_cast<pv_array_t *>(&empty_array);
pv_resource_handle_t *const cu_ptr_invld_rsrc_hndl_1 =
    const_cast<pv_resource_handle_t *>(&invalid_handle);

const pv_int64_t cu_int64_max = INT64_MAX;
const pv_int64_t cu_int64_min = INT64_MIN;
const pv_uint64_t cu_uint64_max = UINT64_MAX;
