/* Message texts: an error record, or a format with its arguments, rendered
 * into a text in the reader's language.
 *
 * Formats take positional ("%2$s") or sequential conversions, checked
 * against the types of the arguments they use, and "%t", a time stamp in
 * microseconds since the epoch (a LONG_LONG argument) shown as the local date
 * and time. "%%" renders as "%". A text is at most 8191 bytes and its NUL.
 *
 * The rendering calls never fail: when no text can be made they return the
 * fixed text "XXXX-YYY Cannot generate error message because of internal
 * failure.\n". Every text they return, that one included, is given back with
 * cu_rel_errmsg_1. */
#ifndef PV_CU_MSG_H
#define PV_CU_MSG_H

#include <pv/cu_error.h>
#include <pv/cu_value.h>

PV_EXTERN_C_BEGIN

/* The record's message from its catalog in the current locale when the
 * catalog has it and its conversions agree with the default text's, else
 * the default text, with the record's arguments. Also stored through out
 * unless it is null. */
PV_EXPORT pv_char_t *cu_get_errmsg_1(cu_error_t *error, pv_char_t **out);
PV_EXPORT pv_char_t *cu_fmt_errmsg_1(const pv_char_t *format, const cu_error_arg_t *args, int count,
                                     pv_char_t **out);
/* Arguments from typed values: 32-bit integers as INT, 64-bit ones as
 * LONG_LONG, floats as DOUBLE, strings as CHAR_STR, everything else as
 * VOID_PTR (the value cell's pointer). */
PV_EXPORT pv_char_t *cu_fmt_msg_1(const pv_char_t *format,
                                  const pv_structured_data_element_t *values, int count,
                                  pv_char_t **out);
PV_EXPORT void cu_rel_errmsg_1(pv_char_t *text);

PV_EXTERN_C_END

#endif
