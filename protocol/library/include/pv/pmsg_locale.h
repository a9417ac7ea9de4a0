/* The protocol locale information: the names of the six locale categories
 * and the radix character packed into one block, sent by a client when it
 * starts a session and kept by the daemon for itself. */
#ifndef PV_PMSG_LOCALE_H
#define PV_PMSG_LOCALE_H

#include <stddef.h>

#include <pv/cu_base.h>
#include <pv/pmsg_value.h>

PV_EXTERN_C_BEGIN

/* The head of the block (in the sender's byte order); the NUL-ended strings
 * follow it back to back, and the block is rounded up to a multiple of 8.
 * Offsets count from the block's start; a category or item that was not given
 * has the offset all ones. */
typedef struct pv_pmsg_locale_info {
    pv_pmsg_len_t locale_info_length; /* the block's length in bytes */
    pv_uint8_t locale_info_version;   /* 0 */
    pv_uint8_t spare[3];
    pv_pmsg_off_t lc_collate;
    pv_pmsg_off_t lc_ctype;
    pv_pmsg_off_t lc_messages;
    pv_pmsg_off_t lc_monetary;
    pv_pmsg_off_t lc_numeric;
    pv_pmsg_off_t lc_time;
    pv_pmsg_off_t nl_radixchar;
} pv_pmsg_locale_info_t;

PV_STATIC_ASSERT(sizeof(pv_pmsg_locale_info_t) == 36, "locale information head is 36 bytes");
PV_STATIC_ASSERT(offsetof(pv_pmsg_locale_info_t, lc_collate) == 8, "offsets start at 8");

/* Codes: 0 success; 10 a category constant that is not one of the six; 11 a
 * category name null or empty; 12 a language item other than RADIXCHAR; 13 an
 * item value null or empty; 14 the block is too small.
 *
 * The arguments are those of the locale snapshot of libpv_cu: category count,
 * category constants (LC_...), their locale names, item count, item constants
 * (RADIXCHAR), their values. */

/* 36 plus each name's and value's length plus one, rounded up to 8. A null
 * or empty name at index i stores i in *category_count and 0 in *item_count
 * (11); a null or empty value at index j stores j in *item_count (13). */
PV_EXPORT int pv_pmsg_size_protocol_locale_info_1(int *category_count, const int *categories,
                                                  char *const *category_names, int *item_count,
                                                  const int *items, char *const *item_values,
                                                  pv_pmsg_len_t *size);
/* Both counts are 0 at entry and on return hold the number of entries written
 * (on failure the index of the failing entry in its list). */
PV_EXPORT int pv_pmsg_build_protocol_locale_info_1(int *category_count, const int *categories,
                                                   char *const *category_names, int *item_count,
                                                   const int *items, char *const *item_values,
                                                   pv_pmsg_locale_info_t *block,
                                                   pv_pmsg_len_t block_size);
/* The lookups read a block that a client wrote: available is the number of
 * bytes the caller holds from the block's start (the bytes left in the
 * message), and a string must end, with its NUL, within both that and the
 * block's own length. */

/* The category's string in the block; 10 for a constant that is not one of
 * the six or a category the block does not hold. */
PV_EXPORT int pv_pmsg_get_locale_1(const pv_pmsg_locale_info_t *block, pv_pmsg_len_t available,
                                   int category, const char **name);
/* The item's string in the block; 12 for an item other than RADIXCHAR or one
 * the block does not hold. */
PV_EXPORT int pv_pmsg_get_langinfo_1(const pv_pmsg_locale_info_t *block, pv_pmsg_len_t available,
                                     int item, const char **value);

PV_EXTERN_C_END

#endif
