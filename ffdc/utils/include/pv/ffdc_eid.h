/* Failure identifiers: 42 printable characters that tell, without a lookup
 * service, on which node, when and in which store a record was made.
 *
 *   chars 0      header: one base-64 digit, version code OR location
 *   chars 1-6    selector: stack file i-node, template id, or syslog
 *                facility and priority
 *   chars 7-16   time: seconds (6 digits), microseconds (4 digits)
 *   chars 17-40  node address (24 digits); char 41 its type, "." IPv4, "/" IPv6
 *
 * Base-64 digits are "./0-9A-Za-z" ("." = 0); numbers are written least
 * significant digit first, at most 6 digits (36 bits), and a field is filled
 * to its width with "." at the high end. Characters 17-41 are the value of
 * FFDCADDR. */
#ifndef PV_FFDC_EID_H
#define PV_FFDC_EID_H

#include <pv/cu_value.h>

PV_EXTERN_C_BEGIN

typedef char fc_eid_t[43];
PV_STATIC_ASSERT(sizeof(fc_eid_t) == 43, "a failure identifier is 42 characters and a NUL");

#define FC_EID_LEN 42
#define FC_ADDR_LEN 24         /* encoded address, without its type character */
#define FC_STACK_NAME_SLOT 256 /* one stack file name of a decode: 255 characters, NUL */
#define FC_ADAPTER_SLOT 46     /* one adapter address text */
#define FC_LOCAL_ADAPTERS 20   /* addresses compared by the local test */

/* Result codes of the identifier routines (besides FFDC_SUCCESS, FFDC_FAILURE
 * and FFDC_FILE_MISSING of <pv/ffdc_util.h>). */
#define FFDC_INV_PARAM2 (-3)
#define FFDC_INV_PARAM3 (-4)
#define FFDC_INV_PARAM4 (-5)
#define FFDC_INV_PARAM5 (-6)
#define FFDC_INV_PARAM6 (-7)
#define FFDC_INV_PARAM7 (-8)
#define FFDC_INV_PARAM8 (-9)
#define FFDC_INV_PARAM9 (-10)
#define FFDC_INV_PARAMCOMBO (-11)
#define FFDC_INV_FID (-36)
#define FFDC_UNSUPPORTED (-99)

/* Locations (low three bits of the header value). */
#define FC_LOC_TEMPLATE 0 /* Error Log template */
#define FC_LOC_STACK 1    /* error stack */
#define FC_LOC_SYSLOG 2   /* system log */

/* Writes the digits of the low 36 bits of value and a NUL into buf (room
 * bytes); 0 gives the empty text. 0, or -1 with errno EINVAL (buf empty)
 * when the digits do not fit. */
PV_EXPORT int fc_l64a_r(pv_int64_t value, char *buf, int room);
/* Reads up to 6 digits, the first the least significant; reading stops at
 * the first character outside the alphabet. The empty text is 0. */
PV_EXPORT pv_int64_t fc_a64l(const char *text);

/* Version 1: the stack kind when stack_file is given, else the template kind
 * (template 0 included); both together -11. ffdcid receives 43 bytes;
 * *timestamp (may be null) the seconds. */
PV_EXPORT int fc_generate_eid(int debug_active, const char *debug_file, const char *stack_file,
                              pv_uint32_t err_templ_label, pv_uint32_t *timestamp, char *ffdcid);
/* Version 2: stack file, nonzero template, or syslog facility code 0..184
 * (negative: none) with priority 0..7; a stack file together with a template
 * or a facility -11; no kind at all -11; priority out of range -5. */
PV_EXPORT int fc_generate_eid_2(int debug_active, const char *debug_file, const char *stack_file,
                                pv_uint32_t err_templ_label, int bsd_facility, int bsd_priority,
                                pv_uint32_t *timestamp, char *ffdcid);

/* Decodes a version-1 identifier (version 2: -99). stack_file receives one
 * name (FC_STACK_NAME_SLOT bytes), timestamp two words (seconds,
 * microseconds), ip_addr 16 bytes (4 used for IPv4). */
PV_EXPORT int fc_decode_eid(int debug_active, const char *debug_file, const char *ffdcid,
                            int *local_fid, int *version_id, int *location_mask, char *stack_file,
                            pv_uint32_t *err_templ_label, pv_uint32_t *timestamp,
                            unsigned char *ip_addr, int *ipv6_flag);
/* Decodes identifiers of versions 1 and 2. For a local stack identifier
 * stack_file_list receives the names in the stacks directory whose i-node
 * (low 36 bits) is the selector, up to stack_file_limit slots of
 * FC_STACK_NAME_SLOT bytes; none gives -24 with the other outputs filled.
 * bsd_facility (a facility code) and bsd_priority are -1 unless the
 * identifier is of the syslog kind; err_templ_label is 0 unless it is of the
 * template kind. */
PV_EXPORT int fc_decode_eid_2(int debug_active, const char *debug_file, const char *ffdcid,
                              int *local_fid, int *version_id, int *location_mask,
                              char *stack_file_list, int stack_file_limit,
                              pv_uint32_t *err_templ_label, pv_uint32_t *timestamp,
                              unsigned char *ip_addr, int *ipv6_flag, int *bsd_facility,
                              int *bsd_priority);

/* Copies characters 1-6 of fid and a NUL into selector (7 bytes). */
PV_EXPORT void fc_selector_substr(const char *fid, char *selector);

/* The node address: the first address of an adapter named "eth..." or
 * "en...", else "tr...". addr receives 24 characters and a NUL, *type "." or
 * "/". 0 or -1. */
PV_EXPORT int fc_get_ipaddr(int debug_active, const char *debug_file, char *addr, char *type);
/* The inverse: 24 characters and the type into 4 (IPv4) or 16 bytes. 0, or
 * -5 for an unknown type. */
PV_EXPORT int fc_conv_ipaddr(int debug_active, const char *debug_file, const char *addr, char type,
                             unsigned char *out);
/* Lists the addresses of the adapters of one type ("en": names "eth..." then
 * "en..."; any other type: names beginning with it) into at most slot_limit
 * slots, stopping after the first with first_only. 0 and *count, or -1 when
 * none was found. */
PV_EXPORT int fc_find_adapt_base_addr(int debug_active, const char *debug_file, const char *type,
                                      int first_only, char (*slots)[FC_ADAPTER_SLOT],
                                      int slot_limit, int *count);
/* 1 when addr equals one of the addresses of list (which ends at an empty
 * slot or after slot_limit slots), else 0. */
PV_EXPORT int fc_test_ipaddr(const char *addr, char (*list)[FC_ADAPTER_SLOT], int slot_limit);

PV_EXTERN_C_END

#endif
