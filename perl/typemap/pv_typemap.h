/* One mapping between the system's typed values and Perl values, compiled
 * into every Perl extension.
 *
 * Everything runs on the calling interpreter's thread, allocates with
 * Perl's allocator and reports only through warnings: no conversion dies.
 * Failure shows as a status of 1, a null result, an all-zero value or an
 * undefined Perl value.
 *
 * Blocks made into native form are zero-filled before they are filled, so
 * a value whose conversion failed half-way is still released safely with
 * release_value_memory of its data type. */
#ifndef PV_PERL_TYPEMAP_H
#define PV_PERL_TYPEMAP_H

#include <EXTERN.h>
#include <perl.h>
#include <pv/cu_value.h>
#include <string.h>

/* A value with its type; the cell is a block of its own. */
typedef struct value {
    pv_data_type_t data_type;
    pv_value_t *value;
} value_t;
typedef value_t *value_tPtr;

/* One block: value points at the block's own cell. */
typedef struct data_element {
    pv_data_type_t data_type;
    pv_value_t *value;
    pv_value_t cell;
} data_element_t;
typedef data_element_t *data_element_tPtr;

/* One block: the header, then count handles; handles points behind it. */
typedef struct resource_handle_array {
    pv_uint32_t count;
    pv_resource_handle_t *handles;
} resource_handle_array_t;
typedef resource_handle_array_t *resource_handle_array_tPtr;

typedef struct resource_id_ext {
    pv_uint32_t id1, id2, id3, id4;
} resource_id_ext_t;

/* One block: the header, then count pointers, each to a structured data
 * value of its own. */
typedef struct structured_data_array {
    pv_uint32_t count;
    pv_structured_data_t **sds;
} structured_data_array_t;
typedef structured_data_array_t *structured_data_array_tPtr;

typedef pv_resource_handle_t resource_handle_t;
typedef pv_resource_handle_t *resource_handle_tPtr;
typedef pv_char_t **char_ptr_tPtr;
typedef pv_structured_data_t *structured_data_tPtr;

/* Shapes of Perl values: the referent when sv is a reference to one, and
 * array and hash entries, NULL when absent. */
static inline AV *av_of(SV *sv) {
    return sv && SvROK(sv) && SvTYPE(SvRV(sv)) == SVt_PVAV ? (AV *)SvRV(sv) : NULL;
}
static inline HV *hv_of(SV *sv) {
    return sv && SvROK(sv) && SvTYPE(SvRV(sv)) == SVt_PVHV ? (HV *)SvRV(sv) : NULL;
}
static inline SV *av_element(pTHX_ AV *av, SSize_t i) {
    SV **e = av_fetch(av, i, 0);
    return e ? *e : NULL;
}
static inline SV *hv_field(pTHX_ HV *hv, const char *key) {
    SV **e = hv_fetch(hv, key, (I32)strlen(key), 0);
    return e ? *e : NULL;
}

/* Whether a value of this type points at blocks of its own. */
static inline int pv_is_pointer_type(pv_data_type_t t) {
    return (t >= PV_CHAR_PTR && t <= PV_SD_PTR) || (t >= PV_INT32_ARRAY && t <= PV_SD_PTR_ARRAY);
}

/* Value conversion: 0 success, 1 failure. */
int unpack_value_t(pTHX_ pv_data_type_t type, SV *sv, pv_value_t *out);
int unpack_simple_value(pTHX_ pv_data_type_t type, SV *sv, pv_value_t *out);
int unpack_array_value(pTHX_ pv_data_type_t element_type, SV *sv, pv_value_t *out);
int unpack_sd(pTHX_ SV *sv, pv_structured_data_t *sd);
void unpack_resource_handle(pTHX_ AV *av, pv_resource_handle_t *out);
/* New scalars. */
SV *pack_value_t(pTHX_ pv_data_type_t type, const pv_value_t *value);
SV *pack_simple_value(pTHX_ pv_data_type_t type, const pv_value_t *value);
AV *pack_array_value(pTHX_ pv_data_type_t element_type, const pv_value_t *value);
void pack_sd(pTHX_ SV *target, const pv_structured_data_t *sd);
void pack_resource_handle(pTHX_ SV *target, const pv_resource_handle_t *handle);

/* Bytes of the blocks that unpack_value_t makes for a value: 8 (the cell)
 * for the numbers, otherwise every block the value owns, deep. */
size_t calc_memory_reqs(pTHX_ pv_data_type_t type, SV *sv);
size_t calc_simple_memory(pTHX_ pv_data_type_t type, SV *sv);
size_t calc_array_memory(pTHX_ pv_data_type_t element_type, SV *sv);
/* The structured data block alone: its head and one element per entry. */
size_t calc_sd_memory(pTHX_ SV *sv);

/* Frees what unpack_value_t made for the cell, not the cell. */
void release_value_memory(pv_data_type_t type, pv_value_t *value);
void release_sd_memory(pv_structured_data_t *sd);
void release_basic_memory(pv_data_type_t type, pv_value_t *value);

void display_pv_value_t(pv_data_type_t type, pv_value_t value);

/* Strict 64-bit integers: an integer scalar that fits, an integral number
 * in range or a whole decimal text in range; 0 success, 1 failure after
 * the warning. */
int unpack_int64(pTHX_ SV *sv, pv_int64_t *out);
int unpack_uint64(pTHX_ SV *sv, pv_uint64_t *out);

/* Per-type conversions of sub arguments and results. */
value_t *XS_unpack_value_tPtr(pTHX_ SV *sv);
void XS_pack_value_tPtr(pTHX_ SV *target, const value_t *v);
void XS_release_value_tPtr(value_t *v);

/* *status (when given) is 1 when the element's value did not convert. */
data_element_t *unpack_data_element(pTHX_ SV *sv, int *status);
data_element_t *XS_unpack_data_element_tPtr(pTHX_ SV *sv);
void XS_pack_data_element_tPtr(pTHX_ SV *target, const data_element_t *de);
void XS_release_data_element_tPtr(data_element_t *de);

resource_handle_array_t *XS_unpack_resource_handle_array_tPtr(pTHX_ SV *sv);
void XS_pack_resource_handle_array_tPtr(pTHX_ SV *target, const resource_handle_array_t *a);
void XS_release_resource_handle_array_tPtr(resource_handle_array_t *a);

pv_resource_handle_t XS_unpack_resource_handle_t(pTHX_ SV *sv);
void XS_pack_resource_handle_t(pTHX_ SV *target, pv_resource_handle_t handle);
void XS_release_resource_handle_t(pv_resource_handle_t handle);
pv_resource_handle_t *XS_unpack_resource_handle_tPtr(pTHX_ SV *sv);
void XS_pack_resource_handle_tPtr(pTHX_ SV *target, const pv_resource_handle_t *handle);
void XS_release_resource_handle_tPtr(pv_resource_handle_t *handle);

resource_id_ext_t XS_unpack_resource_id_ext_t(pTHX_ SV *sv);
void XS_pack_resource_id_ext_t(pTHX_ SV *target, resource_id_ext_t id);
void XS_release_resource_id_ext_t(resource_id_ext_t id);

/* A list of count + 1 entries, the last null; *count (when given) gets the
 * number of Perl elements and *bad the number of entries left null. */
pv_char_t **unpack_string_list(pTHX_ SV *sv, pv_uint32_t *count, pv_uint32_t *bad);
pv_char_t **XS_unpack_char_ptr_tPtr(pTHX_ SV *sv);
void XS_pack_char_ptr_tPtr(pTHX_ SV *target, pv_char_t *const *list);
/* Frees the strings up to the first null entry, then the list. */
void XS_release_char_ptr_tPtr(pv_char_t **list);
/* Frees all count entries (holes included), then the list. */
void release_string_list(pv_char_t **list, pv_uint32_t count);

structured_data_array_t *XS_unpack_structured_data_array_tPtr(pTHX_ SV *sv);
void XS_pack_structured_data_array_tPtr(pTHX_ SV *target, const structured_data_array_t *a);
void XS_release_structured_data_array_tPtr(structured_data_array_t *a);

pv_structured_data_t *XS_unpack_structured_data_tPtr(pTHX_ SV *sv);
void XS_pack_structured_data_tPtr(pTHX_ SV *target, const pv_structured_data_t *sd);
void XS_release_structured_data_tPtr(pv_structured_data_t *sd);

#endif
