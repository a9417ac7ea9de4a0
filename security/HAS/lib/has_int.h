/* Internals of the host files library shared by its sources, its tests and
 * its commands.
 *
 * Trusted host list record, all words big-endian in the file:
 *   0 recsize | 4 length | 8 magic | 12 active | 16 idtype | 20 idlen |
 *   24 namelen | 28 name, 0 byte | 29 + namelen key blob
 * recsize is the slot, length the bytes in use (0 = slot given up), active 2
 * live or 1 removed. Key file head (host order): magic, method, key length. */
#ifndef PV_HAS_INT_H
#define PV_HAS_INT_H

#include <stddef.h>
#include <stdint.h>

#include <pv/has.h>

#define SEC_THL_HEAD 28
#define SEC_THL_ACTIVE 2
#define SEC_THL_REMOVED 1
#define SEC_THL_MAX_RECORD (1u << 20) /* no sensible slot is larger */
#define SEC_KF_HEAD 12
#define SEC_NAME_MAX 4094
#define SEC_THL_PERMS 0444
#define SEC_THL_WRITABLE 0644

/* A record in host byte order; nameid follows the seven words in one block. */
typedef struct sec_thl_entry_s {
    pv_uint32_t thl_recsize;
    pv_uint32_t thl_length;
    pv_uint32_t thl_magic;
    pv_uint32_t thl_active;
    pv_uint32_t thl_idtype;
    pv_uint32_t thl_idlen;
    pv_uint32_t thl_namelen;
    unsigned char thl_nameid[];
} sec_thl_entry_t;

PV_STATIC_ASSERT(sizeof(sec_thl_entry_t) == 28, "list record head is 28 bytes");

/* Big-endian words of the token and the list. */
static inline pv_uint32_t sec__get_be(const unsigned char *p) {
    return ((pv_uint32_t)p[0] << 24) | ((pv_uint32_t)p[1] << 16) | ((pv_uint32_t)p[2] << 8) | p[3];
}
static inline void sec__put_be(unsigned char *p, pv_uint32_t v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

PV_EXTERN_C_BEGIN

/* Reads up to len bytes, retrying interrupted and partial reads; *got says
 * how many arrived before the end of the file. 0 or -1 with errno. */
int sec__read_full(int fd, void *buf, size_t len, size_t *got);

int sec__set_error(int code, int index, ...);
int sec__bad_param(const char *routine, int position, unsigned value, int code);
int sec__internal(const char *function, int rc, const char *caller);
int sec__no_memory(const char *routine, size_t bytes);

int sec__test_file(const char *path);
int sec__open_file(const char *path, int write, int *fd);
void sec__close_file(int *fd);
int sec__readlock_file(int fd, const char *routine);
int sec__writelock_file(int fd, const char *routine);
int sec__unlock_file(int fd, const char *routine);
int sec__change_file_perms(const char *path, int mode);
int sec__write_to_file(int fd, const void *buf, size_t len, const char *file);
int sec__record_hostid_token(sec_buffer_t token, const char *file, int fd);
int sec__get_keyfile_name(int selector, char **name);
int sec__get_thl_filename(char **name);
int sec__read_entry_from_thl(int fd, sec_thl_entry_t **entry, pv_uint32_t *slot);
int sec__create_token_from_entry(const sec_thl_entry_t *entry, sec_buffer_t *token);
int sec__setup_utf8_hdls(void);
void sec__close_utf8_hdls(void);
int sec__conv_str_to_utf8(const char *in, char **out);
int sec__conv_utf8_to_str(const char *in, char **out);
void sec__safe_free(void *buf, size_t len);
int sec__make_token(pv_uint32_t method, const void *key, size_t key_len, sec_buffer_t *out,
                    const char *routine);

/* Checks that a key blob is well formed (public 0x12 or private 0x11) for
 * the RSA operations, which trust its lengths; 0 or 4. */
int sec__check_key_blob(const unsigned char *blob, size_t len);
/* Builds the token bytes of a key file image / list image (for readers of
 * whole buffers, such as the fuzz targets). */
int sec__parse_keyfile(const unsigned char *buf, size_t len, sec_buffer_t *token);

int sec__walk_thl_image(const unsigned char *buf, size_t len,
                        int (*fn)(void *arg, const char *name, sec_buffer_t token), void *arg);
int sec__load_thl(unsigned char **buf, size_t *len);

int sec__copy_host_token(sec_buffer_t token, sec_buffer_t *copy);
int sec__create_thlist_entry(const char *name, sec_buffer_t token, sec_thlist_t *out);
int sec__insert_thlist_entry(sec_thlist_t node, sec_thlist_t *list);
int sec__find_entry_in_thlist(sec_thlist_t node, sec_thlist_t list, sec_thlist_t *found);
int sec__conv_thl_to_list(const unsigned char *buf, size_t len, sec_thlist_t *list);
int sec__union_thlists(sec_thlist_t l1, sec_thlist_t l2, sec_thlist_t *out);
int sec__intersect_thlists(sec_thlist_t l1, sec_thlist_t l2, sec_thlist_t *out);
int sec__differ_thlists(sec_thlist_t l1, sec_thlist_t l2, sec_thlist_t *out);
int sec__release_thlist(sec_thlist_t list);

/* Lock waiting is measured on a clock tests may replace. */
typedef long (*sec__seconds_fn)(void);
void sec__set_lock_clock(sec__seconds_fn fn);

PV_EXTERN_C_END

#endif
