/* Access control lists: a portable byte layout for applications.
 *
 * An access control entry (ACLE) names a mechanism, an entry type, a
 * permission word and, for types 3 and 4, an identity. A list groups its
 * entries into sub-lists by (type, mechanism); within a sub-list the entries
 * are sorted by identity (strcmp order) and no identity appears twice. Every
 * integer of an entry or a list is big-endian, whatever the host:
 *
 *   entry (one allocation): u32 length (identity length + 17) | u32 mech |
 *         u32 perm | u16 type | identity and its NUL, zero-padded
 *   list:     u32 magic 0xb0bc0de1 | u32 first sub-list (0 none, else 16) |
 *             u32 version 1 | u32 entries in all sub-lists | sub-lists
 *   sub-list: u32 magic 0xb0bc0de2 | u16 type | u16 0 | u32 mech |
 *             u32 distance to the next sub-list (0: the last) | u32 entries |
 *             the entries back to back
 *
 * A list lives in a sec_buffer_desc (length and bytes) and is freed with
 * sec_release_acl; an entry is freed with sec_release_acle. Two permission
 * checks against a context exist and never grant a permission. None of
 * these calls starts the library; each returns a major status (4 bad
 * arguments, 6 no memory or a damaged list, 18 no such entry, 23 a list
 * that holds an identity twice) and, on failure, sets the thread's error
 * record.
 *
 * This header compiles as C11 and as C++. */
#ifndef PV_SEC_ACL_H
#define PV_SEC_ACL_H

#include <stddef.h>

#include <pv/sec.h>

PV_EXTERN_C_BEGIN

typedef enum sec_acl_type_e {
    SEC_C_ACLTYPE_OBJECT = 0,
    SEC_C_ACLTYPE_DEFAULT_OBJECT = 1,
    SEC_C_ACLTYPE_DEFAULT_CONTAINER = 2,
    SEC_C_ACLTYPE_UNSPECIFIED3 = 3,
    SEC_C_ACLTYPE_UNSPECIFIED4 = 4
} sec_acl_type_t;

/* An entry as it lies in memory; its fields are big-endian. */
typedef struct sec_acle_s {
    pv_uint32_t length; /* bytes of the whole entry */
    pv_uint32_t mech;
    pv_uint32_t perm;
    pv_uint16_t type;
    char id[2]; /* the identity and its NUL (types 3 and 4), then zeros */
} sec_acle_desc, *sec_acle_t;

PV_STATIC_ASSERT(offsetof(sec_acle_desc, id) == 14, "an entry's identity is at offset 14");
PV_STATIC_ASSERT(sizeof(sec_acle_desc) == 16, "an entry is the identity's length + 17 bytes");

/* A list is a buffer: length and bytes. */
typedef sec_buffer_desc sec_acl_desc;
typedef sec_buffer_t sec_acl_t;

/* The headers of a list and of a sub-list; big-endian. */
typedef struct sec_acl_head_s {
    pv_uint32_t sah_magic;    /* 0xb0bc0de1 */
    pv_uint32_t sah_startoff; /* 0: no sub-list; else 16 */
    pv_uint32_t sah_version;  /* 1 */
    pv_uint32_t sah_count;    /* entries in all sub-lists */
} sec_acl_head_desc;

typedef struct sec_subacl_head_s {
    pv_uint32_t ssh_magic; /* 0xb0bc0de2 */
    pv_uint16_t ssh_type;
    pv_uint16_t ssh_pad; /* 0 */
    pv_uint32_t ssh_mech;
    pv_uint32_t ssh_nextoff; /* from this header to the next; 0 for the last */
    pv_uint32_t ssh_count;
} sec_subacl_head_desc;

PV_STATIC_ASSERT(sizeof(sec_acl_head_desc) == 16, "a list header is 16 bytes");
PV_STATIC_ASSERT(sizeof(sec_subacl_head_desc) == 20, "a sub-list header is 20 bytes");

/* Entries back to back. */
typedef struct sec_acle_list_s {
    pv_uint32_t count;
    pv_uint32_t length; /* bytes of the elements */
    sec_acle_t elements;
} sec_acle_list_desc, *sec_acle_list_t;

/* Permission descriptions, for applications; the library fills none. */
typedef struct sec_perm_s {
    pv_uint32_t code;
    char printchar;
    char printstring[14];
    char printhelp[64];
} sec_perm_desc, *sec_perm_t;

typedef struct sec_perm_set_s {
    pv_uint32_t count;
    sec_perm_t elements;
} sec_perm_set_desc, *sec_perm_set_t;

/* The identity is copied for types 3 and 4, which need one. */
PV_EXPORT int sec_create_acle(pv_uint32_t mech, pv_uint32_t perm, pv_uint32_t type, const char *id,
                              sec_acle_t *entry);
/* The identity as a new NUL-terminated string; the length counts the NUL. */
PV_EXPORT int sec_display_acle_id(sec_acle_t entry, sec_buffer_t id);
PV_EXPORT int sec_release_acle(sec_acle_t *entry);
/* Copies stored list bytes, unchecked: every change checks the list. */
PV_EXPORT int sec_create_acl_from_data(pv_int32_t length, const void *data, sec_acl_t acl);
/* Adds the entry to its sub-list, replacing one with the same identity.
 * With release true the entry is freed once the change is made. A change
 * that fails leaves the list as it was. */
PV_EXPORT int sec_add_acle_to_acl(sec_acle_t entry, sec_boolean_t release, sec_acl_t acl);
/* Removes the entry with the same type, mechanism and identity; a sub-list
 * left without entries stays in the list. */
PV_EXPORT int sec_del_acle_from_acl(sec_acle_t entry, sec_boolean_t release, sec_acl_t acl);
PV_EXPORT int sec_release_acl(sec_acl_t acl);
PV_EXPORT int sec_release_acle_list(sec_acle_list_t *list);

/* These grant nothing: on a valid context and list the result is false and
 * mod 0. */
PV_EXPORT int sec_sec_verify_perm_from_ctx(sec_status_t st, sec_token_t ctx_token, pv_uint32_t perm,
                                           sec_acl_t acl, sec_boolean_t *result, pv_uint32_t *mod);
PV_EXPORT int sec_sec_verify_perm_from_cab(sec_status_t st, sec_token_t ctx_token, sec_buffer_t cab,
                                           pv_uint32_t perm, sec_acl_t acl, sec_boolean_t *result,
                                           pv_uint32_t *mod);

PV_EXTERN_C_END

#endif
