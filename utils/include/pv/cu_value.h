/* The value data model: data type codes, the 8-byte value cell and the
 * structures that indirect values point to (client layout). */
#ifndef PV_CU_VALUE_H
#define PV_CU_VALUE_H

#include <stddef.h>
#include <stdint.h>

#include <pv/cu_base.h>

PV_EXTERN_C_BEGIN

typedef char pv_char_t;
typedef int8_t pv_int8_t;
typedef uint8_t pv_uint8_t;
typedef int16_t pv_int16_t;
typedef uint16_t pv_uint16_t;
typedef int32_t pv_int32_t;
typedef uint32_t pv_uint32_t;
typedef int64_t pv_int64_t;
typedef uint64_t pv_uint64_t;
typedef float pv_float32_t;
typedef double pv_float64_t;

typedef pv_uint16_t pv_resource_class_id_t;

/* Every value carries one of these codes; codes above 22 are invalid. */
typedef enum pv_data_type {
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
    PV_UINT32_ARRAY = 14,
    PV_INT64_ARRAY = 15,
    PV_UINT64_ARRAY = 16,
    PV_FLOAT32_ARRAY = 17,
    PV_FLOAT64_ARRAY = 18,
    PV_CHAR_PTR_ARRAY = 19,
    PV_BINARY_PTR_ARRAY = 20,
    PV_RSRC_HANDLE_PTR_ARRAY = 21,
    PV_SD_PTR_ARRAY = 22
} pv_data_type_t;

#define PV_DATA_TYPE_MAX PV_SD_PTR_ARRAY
#define PV_DATA_TYPE_COUNT 23

/* Class bits of cu_dtc_table_1. */
#define CU_DTC_NUMERIC 0x20 /* numeric scalar */
#define CU_DTC_ARRAY 0x10   /* array; element type in cu_dtc_base_types_1 */
#define CU_DTC_FLAT 0x08    /* indirect data holding no further pointers */
#define CU_DTC_POINTER 0x04 /* the value cell holds a pointer */

struct pv_binary;
struct pv_resource_handle;
struct pv_structured_data;
struct pv_sbs;
struct pv_array;

typedef pv_char_t *pv_char_ptr_t;
typedef struct pv_binary *pv_binary_ptr_t;
typedef struct pv_resource_handle *pv_resource_handle_ptr_t;
typedef struct pv_structured_data *pv_sd_ptr_t;
typedef struct pv_sbs *pv_sbs_ptr_t;
typedef struct pv_array *pv_array_ptr_t;

/* One value of any type; the data type travelling beside it says which
 * member is meaningful. On this platform a pointer fills the whole cell. */
typedef union pv_value {
    pv_int32_t val_int32;
    pv_uint32_t val_uint32;
    pv_int64_t val_int64;
    pv_uint64_t val_uint64;
    pv_float32_t val_float32;
    pv_float64_t val_float64;
    pv_char_ptr_t ptr_char;
    pv_binary_ptr_t ptr_binary;
    pv_resource_handle_ptr_t ptr_rsrc_handle;
    pv_sd_ptr_t ptr_sd;
    pv_sbs_ptr_t ptr_sbs;
    pv_array_ptr_t ptr_array;
} pv_value_t;

/* A counted byte string, allocated as 4 + length bytes. */
typedef struct pv_binary {
    pv_uint32_t length;
    pv_uint8_t data[1];
} pv_binary_t;

typedef struct pv_resource_id {
    pv_uint32_t id1;
    pv_uint32_t id2;
    pv_uint32_t id3;
    pv_uint32_t id4;
} pv_resource_id_t;

/* header: bits 0-12 class id, bit 14 location significant, bits 16-31 the
 * location (a node number). */
typedef struct pv_resource_handle {
    pv_uint32_t header;
    pv_resource_id_t id;
} pv_resource_handle_t;

typedef enum pv_sbs_field_data_type {
    PV_SF_INT32 = 0,
    PV_SF_FLOAT32 = 1,
    PV_SF_STRING = 2,
    PV_SF_BINARY = 3
} pv_sbs_field_data_type_t;

typedef struct pv_sbs_field {
    pv_int16_t field_length;
    pv_int8_t field_dtype;
    pv_int8_t field_sn;
    pv_char_t field_data[1];
} pv_sbs_field_t;

/* A structured byte string: carried and copied as one block of length + 4
 * bytes; a negative length is invalid. */
typedef struct pv_sbs {
    pv_int32_t length;
    pv_sbs_field_t field1;
} pv_sbs_t;

typedef struct pv_structured_data_element {
    pv_data_type_t data_type;
    pv_uint32_t pad;
    pv_value_t value;
} pv_structured_data_element_t;

/* Allocated as 8 + 16 * element_count bytes. */
typedef struct pv_structured_data {
    pv_uint32_t element_count;
    pv_uint32_t pad;
    pv_structured_data_element_t elements[1];
} pv_structured_data_t;

/* Allocated as 8 + 8 * element_count bytes; the element type is the entry of
 * cu_dtc_base_types_1 for the array's data type. */
typedef struct pv_array {
    pv_uint32_t element_count;
    pv_uint32_t pad;
    pv_value_t elements[1];
} pv_array_t;

PV_STATIC_ASSERT(sizeof(pv_data_type_t) == 4, "data type is a 32-bit code");
PV_STATIC_ASSERT(sizeof(pv_value_t) == 8, "value cell is 8 bytes");
PV_STATIC_ASSERT(offsetof(pv_binary_t, data) == 4, "binary data follows its length");
PV_STATIC_ASSERT(sizeof(pv_resource_id_t) == 16, "resource id is 16 bytes");
PV_STATIC_ASSERT(sizeof(pv_resource_handle_t) == 20, "resource handle is 20 bytes");
PV_STATIC_ASSERT(offsetof(pv_sbs_field_t, field_data) == 4, "sbs field header is 4 bytes");
PV_STATIC_ASSERT(offsetof(pv_sbs_t, field1) == 4, "sbs fields follow the length");
PV_STATIC_ASSERT(sizeof(pv_structured_data_element_t) == 16, "SD element is 16 bytes");
PV_STATIC_ASSERT(offsetof(pv_structured_data_element_t, value) == 8, "SD value at 8");
PV_STATIC_ASSERT(offsetof(pv_structured_data_t, elements) == 8, "SD head is 8 bytes");
PV_STATIC_ASSERT(offsetof(pv_array_t, elements) == 8, "array head is 8 bytes");

/* Class bits and element types, indexed by data type. */
extern PV_EXPORT const pv_uint16_t cu_dtc_table_1[PV_DATA_TYPE_COUNT];
extern PV_EXPORT const pv_data_type_t cu_dtc_base_types_1[PV_DATA_TYPE_COUNT];

/* Shared read-only empty values, substituted for null pointers; never freed
 * and never written. */
extern PV_EXPORT pv_char_t *const cu_ptr_empty_char_1;
extern PV_EXPORT pv_binary_t *const cu_ptr_empty_binary_1;
extern PV_EXPORT pv_sbs_t *const cu_ptr_empty_sbs_1;
extern PV_EXPORT pv_structured_data_t *const cu_ptr_empty_sd_1;
extern PV_EXPORT pv_array_t *const cu_ptr_empty_array_1;
/* Header 0x00001FFF (class id 0x1FFF, location 0), id zero. */
extern PV_EXPORT pv_resource_handle_t *const cu_ptr_invld_rsrc_hndl_1;

extern PV_EXPORT const pv_int64_t cu_int64_max;
extern PV_EXPORT const pv_int64_t cu_int64_min;
extern PV_EXPORT const pv_uint64_t cu_uint64_max;

PV_EXTERN_C_END

#endif
