/* Protocol values: the wire layout of typed values, and their conversion
 * from and to client values.
 *
 * A protocol value is one 8-byte slot. What a client pointer would reference
 * is written as indirect data into a data area, and the slot holds an anchor
 * {offset, length} instead. Every piece of indirect data starts on an 8-byte
 * boundary and is zero-padded to a multiple of 8; top-level anchors count from
 * the base of the data area the caller names, the anchors of elements from the
 * start of their structured data or array. An anchor offset of all ones is an
 * absent value. Integers travel in the sender's byte order.
 *
 * These calls return the small codes listed with them and set no error
 * record. */
#ifndef PV_PMSG_VALUE_H
#define PV_PMSG_VALUE_H

#include <stddef.h>
#include <stdint.h>

#include <pv/cu_base.h>
#include <pv/cu_iconv.h>
#include <pv/cu_value.h>

PV_EXTERN_C_BEGIN

typedef pv_uint32_t pv_pmsg_len_t;  /* a length */
typedef pv_uint32_t pv_pmsg_off_t;  /* an offset */
typedef pv_uint32_t pv_pmsg_cnt_t;  /* an element count */
typedef pv_uint32_t pv_pmsg_enum_t; /* an enumeration value (a data type) */

/* The offset of an absent value's anchor. */
#define PV_PMSG_ABSENT_OFFSET ((pv_pmsg_off_t)0xFFFFFFFFu)

typedef struct pv_pmsg_value_anchor {
    pv_pmsg_off_t offset; /* where the indirect data lies */
    pv_pmsg_len_t length; /* its padded length plus that of nested data */
} pv_pmsg_value_anchor_t;

/* One value slot; 32-bit numbers in the first 4 bytes. */
typedef union pv_pmsg_value {
    pv_int32_t val_int32;
    pv_uint32_t val_uint32;
    pv_int64_t val_int64;
    pv_uint64_t val_uint64;
    pv_float32_t val_float32;
    pv_float64_t val_float64;
    pv_pmsg_value_anchor_t val_anchor;
} pv_pmsg_value_t;

typedef struct pv_pmsg_binary {
    pv_pmsg_len_t length;
    pv_uint8_t data[1];
    pv_uint8_t tilepad[3];
} pv_pmsg_binary_t;

typedef struct pv_pmsg_sbs_field {
    pv_int16_t field_length;
    pv_int8_t field_dtype;
    pv_int8_t field_sn;
    pv_char_t field_data[1];
} pv_pmsg_sbs_field_t;

/* A structured byte string: its field bytes travel as they are. */
typedef struct pv_pmsg_sbs {
    pv_int32_t length;
    pv_pmsg_sbs_field_t field1;
} pv_pmsg_sbs_t;

typedef struct pv_pmsg_sd_elem {
    pv_pmsg_enum_t data_type;
    pv_uint32_t spare;
    pv_pmsg_value_t value;
} pv_pmsg_sd_elem_t;

typedef struct pv_pmsg_sd {
    pv_pmsg_cnt_t element_count;
    pv_uint32_t spare;
    pv_pmsg_sd_elem_t elements[1];
} pv_pmsg_sd_t;

/* The element type follows from the array's data type. */
typedef struct pv_pmsg_array {
    pv_pmsg_cnt_t element_count;
    pv_uint32_t spare;
    pv_pmsg_value_t elements[1];
} pv_pmsg_array_t;

PV_STATIC_ASSERT(sizeof(pv_pmsg_value_anchor_t) == 8, "anchor is 8 bytes");
PV_STATIC_ASSERT(sizeof(pv_pmsg_value_t) == 8, "value slot is 8 bytes");
PV_STATIC_ASSERT(offsetof(pv_pmsg_binary_t, data) == 4, "binary data follows its length");
PV_STATIC_ASSERT(offsetof(pv_pmsg_sbs_t, field1) == 4, "sbs fields follow the length");
PV_STATIC_ASSERT(offsetof(pv_pmsg_sbs_field_t, field_data) == 4, "sbs field header is 4 bytes");
PV_STATIC_ASSERT(sizeof(pv_pmsg_sd_elem_t) == 16, "SD element is 16 bytes");
PV_STATIC_ASSERT(offsetof(pv_pmsg_sd_elem_t, value) == 8, "SD element value at 8");
PV_STATIC_ASSERT(offsetof(pv_pmsg_sd_t, elements) == 8, "SD head is 8 bytes");
PV_STATIC_ASSERT(offsetof(pv_pmsg_array_t, elements) == 8, "array head is 8 bytes");

/* The client and protocol layouts of a value slot, a binary, a structured
 * byte string, structured data and an array coincide; each flag is 1. */
extern PV_EXPORT const int pv_pmsg_value_compat;
extern PV_EXPORT const int pv_pmsg_binary_compat;
extern PV_EXPORT const int pv_pmsg_sbs_compat;
extern PV_EXPORT const int pv_pmsg_sd_compat;
extern PV_EXPORT const int pv_pmsg_array_compat;

/* Protocol values from client values.
 *
 * The value-array calls read count records starting at base, stride bytes
 * apart, each with its pv_value_t at value_offset and, when data_type is 0,
 * its pv_data_type_t at type_offset. A non-zero in_sd says the values are the
 * elements of structured data: PV_NONE, PV_SD_PTR, PV_SBS_PTR and
 * PV_SD_PTR_ARRAY are then refused (4), and so is a bad data type.
 *
 * Codes: 0 success; 1 a data type that is not valid; 2 a null pointer value;
 * 3 a structured byte string with a negative length; 4 a data type not
 * allowed inside structured data; 5 the data area is too small (a sized total
 * beyond 32 bits too); 8 a string that ends inside a character; 9 the data
 * offset lies beyond the data area, or a string could not be converted. */

/* Adds up the reserved sizes of the values' indirect data (the slots are not
 * counted), a string taking its length times multiplier plus 1 (a multiplier
 * of 0 counts as 1). The total and the number of values sized are stored also
 * on failure. */
PV_EXPORT int pv_pmsg_size_conv_protocol_values_1(pv_uint16_t multiplier, int in_sd,
                                                  pv_data_type_t data_type, pv_uint32_t count,
                                                  const void *base, size_t stride,
                                                  size_t value_offset, size_t type_offset,
                                                  pv_pmsg_len_t *total, pv_uint32_t *done);
PV_EXPORT int pv_pmsg_size_conv_protocol_value_1(pv_uint16_t multiplier, int in_sd,
                                                 pv_data_type_t data_type, const pv_value_t *value,
                                                 pv_pmsg_len_t *size);
/* A null structured data pointer has size 0. */
PV_EXPORT int pv_pmsg_size_conv_protocol_sd_1(pv_uint16_t multiplier,
                                              const pv_structured_data_t *sd, pv_pmsg_len_t *size);

/* Writes the slots (output record by output record) and the indirect data,
 * from *data_offset on, into the data area [data_base, data_base + data_size),
 * converting strings to UTF-8 with converter (null: copied as they are). On
 * return *data_offset lies behind the last complete value's indirect data and
 * *done counts the complete values; a data offset beyond the area gives 9 and
 * leaves both untouched. The failing value's slot and data are undefined. */
PV_EXPORT int pv_pmsg_build_conv_protocol_values_1(
    cu_iconv_t *converter, int in_sd, pv_data_type_t data_type, pv_uint32_t count, const void *base,
    size_t stride, size_t value_offset, size_t type_offset, void *out_base, size_t out_stride,
    size_t out_value_offset, void *data_base, pv_pmsg_len_t data_size, pv_pmsg_off_t *data_offset,
    pv_uint32_t *done);
PV_EXPORT int pv_pmsg_build_conv_protocol_value_1(cu_iconv_t *converter, int in_sd,
                                                  pv_data_type_t data_type, const pv_value_t *value,
                                                  pv_pmsg_value_t *out, void *data_base,
                                                  pv_pmsg_len_t data_size,
                                                  pv_pmsg_off_t *data_offset);
/* A null structured data pointer writes the absent anchor {all ones, 0}. */
PV_EXPORT int pv_pmsg_build_conv_protocol_sd_1(cu_iconv_t *converter,
                                               const pv_structured_data_t *sd, pv_pmsg_value_t *out,
                                               void *data_base, pv_pmsg_len_t data_size,
                                               pv_pmsg_off_t *data_offset);

/* Client values from protocol values.
 *
 * The ordinary form works in the message: client pointers point into the data
 * area, element slots of structured data and arrays are overwritten by
 * pointers, and only strings that grow in conversion to the client code set
 * are allocated. The message must outlive the values; the free calls release
 * exactly what was allocated. The packed form copies one value and all it
 * references into one block that the caller frees with free().
 *
 * Anchors must lie within their data area (the top-level one, or the
 * structured data or array holding them). The pieces of indirect data that one
 * call reaches must not overlap and follow one another in the order of their
 * slots (as the build above writes them): otherwise a later conversion in
 * place could overwrite a pointer already handed out. Violations give 5.
 *
 * Codes: 0 success; 1 a data type that is not valid; 2 an absent value
 * (anchor offset all ones or length 0); 4 a data type not allowed inside
 * structured data; 5 an anchor beyond its area, too short for what it holds
 * (a string without its NUL too) or out of order; 6 no memory; 8 a string that
 * ends inside a character; 9 a string that could not be converted, or (packed
 * form) a block still too small with the maximum multiplier.
 *
 * A failed build leaves nothing allocated for the failing value: the caller
 * frees only the values that were reported done. */

/* In place when output and input base, stride and value offset are equal
 * (non-pointer slots are then left as they are). The data type of each value
 * is read in the output record at type_offset. */
PV_EXPORT int pv_pmsg_build_conv_client_values_1(cu_iconv_t *converter, int in_sd,
                                                 pv_data_type_t data_type, pv_uint32_t count,
                                                 void *out_base, size_t out_stride,
                                                 size_t out_value_offset, const void *in_base,
                                                 size_t in_stride, size_t in_value_offset,
                                                 size_t type_offset, void *data_base,
                                                 pv_pmsg_len_t data_size, pv_uint32_t *done);
PV_EXPORT int pv_pmsg_build_conv_client_value_1(cu_iconv_t *converter, int in_sd,
                                                pv_data_type_t data_type, pv_value_t *out,
                                                const pv_pmsg_value_t *in, void *data_base,
                                                pv_pmsg_len_t data_size);
/* An absent anchor gives a null pointer and 0. */
PV_EXPORT int pv_pmsg_build_conv_client_sd_1(cu_iconv_t *converter, pv_structured_data_t **sd,
                                             const pv_pmsg_value_t *in, void *data_base,
                                             pv_pmsg_len_t data_size);
/* 1 when values can be built without any allocation: the layouts coincide and
 * there is no converter. */
PV_EXPORT int pv_pmsg_client_values_built_conv_without_alloc_1(cu_iconv_t *converter);

/* Frees every string, binary, structured data or array whose pointer lies
 * outside [data_base, data_base + data_size), walking structured data and
 * arrays first, and sets the freed pointers to null. Resource handles and
 * structured byte strings are never freed. */
PV_EXPORT int pv_pmsg_free_client_values_1(int in_sd, pv_data_type_t data_type, pv_uint32_t count,
                                           void *base, size_t stride, size_t value_offset,
                                           size_t type_offset, const void *data_base,
                                           pv_pmsg_len_t data_size, pv_uint32_t *done);
PV_EXPORT int pv_pmsg_free_client_value_1(int in_sd, pv_data_type_t data_type, pv_value_t *value,
                                          const void *data_base, pv_pmsg_len_t data_size);
/* A null pointer gives 0; on success *sd is set to null. */
PV_EXPORT int pv_pmsg_free_client_sd_1(pv_structured_data_t **sd, const void *data_base,
                                       pv_pmsg_len_t data_size);

/* The packed form of one value; non-pointer types copy the 8 bytes. */
PV_EXPORT int pv_pmsg_build_conv_packed_client_value_1(cu_iconv_t *converter, int in_sd,
                                                       pv_data_type_t data_type, pv_value_t *out,
                                                       const pv_pmsg_value_t *in,
                                                       const void *data_base,
                                                       pv_pmsg_len_t data_size);
/* An absent anchor gives a null pointer and 0. */
PV_EXPORT int pv_pmsg_build_conv_packed_client_sd_1(cu_iconv_t *converter,
                                                    pv_structured_data_t **sd,
                                                    const pv_pmsg_value_t *in,
                                                    const void *data_base, pv_pmsg_len_t data_size);

PV_EXTERN_C_END

#endif
