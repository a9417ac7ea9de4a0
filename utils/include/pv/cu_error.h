/* Error records: the current error of each thread, packaged records shared
 * by reference count, and typed message argument vectors.
 *
 * A function that fails sets the current error with cu_set_error_1 (or makes
 * a packaged record current with cu_pset_error_1) and returns what that call
 * returned; a function that succeeds calls cu_set_no_error_1 and returns 0.
 * Every reference handed out by cu_get_error_1, the packaging calls and
 * cu_dup_error_1 is given back with cu_rel_error_1. */
#ifndef PV_CU_ERROR_H
#define PV_CU_ERROR_H

#include <stdarg.h>

#include <pv/cu_value.h>

PV_EXTERN_C_BEGIN

typedef enum cu_error_arg_type {
    CU_ERROR_ARG_INT = 0,
    CU_ERROR_ARG_LONG = 1,
    CU_ERROR_ARG_LONG_LONG = 2,
    CU_ERROR_ARG_DOUBLE = 3,
    CU_ERROR_ARG_RESERVED = 4, /* never valid */
    CU_ERROR_ARG_CHAR_STR = 5,
    CU_ERROR_ARG_VOID_PTR = 6
} cu_error_arg_type_t;

typedef union cu_error_arg_value {
    int cu_arg_int;
    long cu_arg_long;
    pv_int64_t cu_arg_long_long;
    double cu_arg_double;
    pv_char_t *cu_arg_char_str;
    void *cu_arg_void_ptr;
} cu_error_arg_value_t;

/* 12 bytes, packed one after another in a vector: later layouts size argument
 * vectors as count x 12. Argument i is the one a format names as i + 1. */
#pragma pack(push, 4)
typedef struct cu_error_arg {
    cu_error_arg_type_t cu_arg_type;
    cu_error_arg_value_t cu_arg_value;
} cu_error_arg_t;
#pragma pack(pop)

PV_STATIC_ASSERT(sizeof(cu_error_arg_value_t) == 8, "argument value is 8 bytes");
PV_STATIC_ASSERT(sizeof(cu_error_arg_t) == 12, "argument is 12 bytes");
PV_STATIC_ASSERT(offsetof(cu_error_arg_t, cu_arg_value) == 4, "argument value at offset 4");

/* The public record: callers read it and never write it. */
typedef struct cu_error {
    pv_int32_t cu_error_id;    /* 0 no error; -1 the internal-failure record */
    pv_char_t *cu_ffdc_id;     /* failure identifier, or null */
    pv_char_t *cu_msg_cat;     /* catalog file name, or null */
    pv_int32_t cu_msg_set;     /* message set in the catalog */
    pv_int32_t cu_msg_num;     /* message number in the set */
    pv_char_t *cu_msg_default; /* default text, a printf-style format */
    pv_uint32_t cu_arg_cnt;    /* number of arguments */
    cu_error_arg_t *cu_args;   /* argument vector, null when there are none */
} cu_error_t;

PV_EXPORT int cu_set_no_error_1(void);
PV_EXPORT int cu_set_error_1(int error_id, const pv_char_t *ffdc_id, const pv_char_t *msg_cat,
                             int msg_set, int msg_num, const pv_char_t *msg_default, ...);
PV_EXPORT int cu_vset_error_1(int error_id, const pv_char_t *ffdc_id, const pv_char_t *msg_cat,
                              int msg_set, int msg_num, const pv_char_t *msg_default, va_list args);
PV_EXPORT int cu_pset_error_1(cu_error_t *error);
PV_EXPORT void cu_get_error_1(cu_error_t **out);

PV_EXPORT int cu_pkg_no_error_1(cu_error_t **out);
PV_EXPORT int cu_pkg_error_1(cu_error_t **out, int error_id, const pv_char_t *ffdc_id,
                             const pv_char_t *msg_cat, int msg_set, int msg_num,
                             const pv_char_t *msg_default, ...);
PV_EXPORT int cu_vpkg_error_1(cu_error_t **out, int error_id, const pv_char_t *ffdc_id,
                              const pv_char_t *msg_cat, int msg_set, int msg_num,
                              const pv_char_t *msg_default, va_list args);
/* Adopts the caller's strings and vector without copying; the caller keeps
 * them alive as long as the record can be reached and frees them itself
 * afterwards (the record never does). On failure *out is the internal-failure
 * record and the caller's data is not referenced. */
PV_EXPORT int cu_apkg_error_1(cu_error_t **out, int error_id, const pv_char_t *ffdc_id,
                              const pv_char_t *msg_cat, int msg_set, int msg_num,
                              const pv_char_t *msg_default, cu_error_arg_t *args,
                              pv_uint32_t arg_cnt);
PV_EXPORT void cu_dup_error_1(cu_error_t *error, cu_error_t **out);
PV_EXPORT void cu_rel_error_1(cu_error_t *error);

/* Builds the typed argument vector that format needs from args; string
 * arguments are copied, cut to what the format can print. */
PV_EXPORT int cu_set_error_args_1(const pv_char_t *format, va_list args, cu_error_arg_t **vector,
                                  pv_uint32_t *count);
PV_EXPORT void cu_rel_error_args_1(cu_error_arg_t *vector, pv_uint32_t count);

PV_EXTERN_C_END

#endif
