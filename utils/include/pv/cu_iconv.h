/* Code-set conversion between a program's own ("client") code set and UTF-8.
 *
 * A converter works in one direction and always goes through UCS-2. Nothing
 * is lost silently: client bytes that cannot be converted travel through
 * UTF-8 as byte escapes (U+FFFF, a header unit, one unit per byte) and come
 * back unchanged to the same code set; characters the client code set lacks
 * are written as extended escapes "<U+XXXX>", which turn back into the
 * character on the way to UTF-8.
 *
 * The operations return 0 or one of the codes below and set no error
 * record. A converter opened without CU_ICONV_UNSERIALIZED may be shared by
 * threads: it serialises its reference count and its conversions on its own
 * mutex. */
#ifndef PV_CU_ICONV_H
#define PV_CU_ICONV_H

#include <pthread.h>
#include <stddef.h>

#include <pv/cu_value.h>

PV_EXTERN_C_BEGIN

/* Open flags. */
#define CU_ICONV_TO_CLIENT 0x1      /* UTF-8 to the client code set; else the reverse */
#define CU_ICONV_UNSERIALIZED 0x2   /* no mutex: one thread at a time */
#define CU_ICONV_NO_EXT_ESCAPES 0x4 /* extended escapes neither written nor read */

/* Code-set flags. */
#define CU_CODESET_UTF8 0x1             /* the client code set is UTF-8 */
#define CU_CODESET_ASCII_COMPATIBLE 0x2 /* bytes below 0x80 are those of UTF-8 */

/* Return codes:
 *  15 no memory
 *  16 a system resource is not available
 *  17 invalid arguments, or an internal failure of the conversion
 *  18 the system library cannot convert between the code set and UTF-8
 *  19 the string ends inside a character or escape
 *  20 the output does not fit
 *  24 the input holds something that cannot be converted (with
 *     CU_ICONV_NO_EXT_ESCAPES) */

struct cu_iconv_state;

/* Callers read the fields (the multipliers size their buffers) and never
 * change them. */
typedef struct cu_iconv {
    pthread_mutex_t *cui_serial_p; /* null when opened CU_ICONV_UNSERIALIZED */
    pv_uint32_t cui_refcnt;
    pv_uint16_t cui_iconv_flags;
    pv_uint16_t cui_codeset_flags;      /* 0 for a code set the table lacks */
    pv_uint16_t cui_nominal_multiplier; /* output bytes per input byte that normally suffice */
    pv_uint16_t cui_maximum_multiplier; /* output bytes per input byte that always suffice */
    struct cu_iconv_state *cui_conv_state_p;
} cu_iconv_t;

/* Opens a converter for codeset with reference count 1. Returns 0, 15, 16,
 * 17 or 18; on failure *out is untouched. */
PV_EXPORT int cu_iconv_open_1(const pv_char_t *codeset, pv_uint32_t flags, cu_iconv_t **out);
/* Takes one more reference and stores the converter through out. */
PV_EXPORT void cu_iconv_dup_1(cu_iconv_t *cd, cu_iconv_t **out);
/* Drops one reference; the last one frees the converter. */
PV_EXPORT void cu_iconv_close_1(cu_iconv_t *cd);

/* Converts one NUL-ended string. *input_len counts the NUL (0: the string's
 * length plus one). *output is a buffer of *output_len bytes, or null to have
 * the result allocated (the caller frees it with free). A non-zero in_place
 * allows the result to be the input itself, which must then be writable.
 * On success *input_len is the length used, *output the result and
 * *output_len its length, NUL included. Returns 0, 15, 17, 19, 20 or 24. */
PV_EXPORT int cu_iconv_str_1(cu_iconv_t *cd, int in_place, const pv_char_t *input,
                             size_t *input_len, pv_char_t **output, size_t *output_len);
/* Converts a buffer in the manner of iconv: the four values advance by what
 * was consumed and produced, also on failure. Input that ends inside a
 * character or escape is left for the next call, with more input. Returns
 * 0, 17, 20 or 24. */
PV_EXPORT int cu_iconv_buf_1(cu_iconv_t *cd, pv_char_t **input, size_t *input_left,
                             pv_char_t **output, size_t *output_left);

PV_EXTERN_C_END

#endif
