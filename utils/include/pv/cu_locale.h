/* Locale information and message catalogs.
 *
 * A snapshot of the process's locale (the six categories a client reports,
 * the radix character and the code set), a catalog opener for an explicitly
 * named locale, and the process-wide switch that makes the library assume
 * UTF-8 strings. None of these calls sets the thread's current error; the
 * results are return codes. */
#ifndef PV_CU_LOCALE_H
#define PV_CU_LOCALE_H

#include <nl_types.h>

#include <pv/cu_value.h>

PV_EXTERN_C_BEGIN

/* Fills the snapshot: 6 categories (LC_COLLATE, LC_CTYPE, LC_MESSAGES,
 * LC_MONETARY, LC_NUMERIC, LC_TIME, in that order) with their locale names,
 * 1 item (RADIXCHAR) with its text, and the code set name ("UTF-8" once
 * UTF-8 strings are assumed). Everything is allocated; give it back with
 * cu_rel_locale_info_1. Returns 0; 21 no memory; 22 the locale changed
 * during every attempt; 23 a locale query gave nothing. */
PV_EXPORT int cu_get_locale_info_1(int *category_count, int **categories,
                                   pv_char_t ***category_names, int *item_count, int **items,
                                   pv_char_t ***item_values, pv_char_t **codeset);
/* Frees a snapshot; every argument may be null. */
PV_EXPORT void cu_rel_locale_info_1(int *categories, pv_char_t **category_names, int *items,
                                    pv_char_t **item_values, pv_char_t *codeset);

/* Opens catalog for locale along the message search path (NLSPATH, else
 * the default paths); flags bit 0 also tries the C locale's paths. Returns
 * the catalog, or (nl_catd)-1. */
PV_EXPORT nl_catd cu_catopen_1(const pv_char_t *locale, const pv_char_t *catalog, int flags);

/* The locale to use for UTF-8 messages: always a new "C". 0, or 21 when
 * there is no memory. */
PV_EXPORT int cu_get_utf8_locale_1(const pv_char_t *locale, pv_char_t **out);
PV_EXPORT void cu_rel_utf8_locale_1(pv_char_t *name);

/* From this call on, for the rest of the process, strings are taken to be
 * UTF-8. */
PV_EXPORT void cu_assume_utf8_1(void);
PV_EXPORT int cu_utf8_is_assumed_1(void);

/* Called by components before they set their locale. */
PV_EXPORT void cu_prepare_locale_1(void);

PV_EXTERN_C_END

#endif
