/* Host files library: the host key files, the trusted host list and the host
 * identifier token through which keys travel.
 *
 * Token: [magic 0xc5ec0001][method][key blob], both words big-endian.
 * Key file: head {magic, method, key length} in host order, then the blob.
 * Trusted host list: records from offset 0, layout in has_format.h.
 *
 * Every operation returns 0 or one of the codes below and leaves the detail
 * in the calling thread's error record (catalog pvhas.cat, set 1). Tokens the
 * library hands out are freed with sec_release_host_token, strings with free. */
#ifndef PV_HAS_H
#define PV_HAS_H

#include <pv/sec.h>

PV_EXTERN_C_BEGIN

#define SEC_HAS_MAGIC 0xc5ec0001u
#define SEC_HAS_RSA512 0x2001
#define SEC_HAS_RSA1024 0x2002
#define SEC_HAS_METHOD_MIN 0x100
#define SEC_HAS_METHOD_MAX 0x2002

#define SEC_HAS_PRIVATE_KEY 1
#define SEC_HAS_PUBLIC_KEY 2

/* Return codes. */
#define SEC_HAS_OK 0
#define SEC_HAS_BAD_PARAM 4
#define SEC_HAS_NO_MEMORY 6
#define SEC_HAS_ACCESS 12
#define SEC_HAS_NOT_FOUND 16
#define SEC_HAS_FILE 21
#define SEC_HAS_INTERNAL 23
#define SEC_HAS_CONVERSION 26
#define SEC_HAS_LOCK 30

/* Sorted in-memory copy of the trusted host list. */
typedef struct sec_thlist_s {
    char *stl_hostname;            /* UTF-8, own copy */
    sec_buffer_t stl_id;           /* token, own copy in its own descriptor */
    struct sec_thlist_s *stl_next; /* null at the end */
    struct sec_thlist_s *stl_prev; /* null at the head */
} sec_thlist_desc, *sec_thlist_t;

#define SEC_THL_UNION 0
#define SEC_THL_INTERSECT 1
#define SEC_THL_DIFFER 2

int sec_create_host_token(const char *host, pv_uint32_t key_len, const void *key,
                          pv_uint32_t method, sec_buffer_t *token);
int sec_release_host_token(sec_buffer_t *token);
int sec_get_host_token(const char *host, sec_buffer_t *token);
int sec_store_host_token(const char *host, sec_buffer_t token);
int sec_delete_host_token(const char *host);
int sec_parse_host_token(sec_buffer_t token, pv_uint32_t *key_len, void **parsed);
int sec_release_parsed_token(void **parsed);
int sec_print_host_token(sec_buffer_t token, char **hex, char **method);
int sec_set_host_token(const char *hex, pv_uint32_t method, sec_buffer_t *token);
int sec_get_localhost_token(int selector, sec_buffer_t *token);
int sec_generate_rsa_localhost_token(pv_uint32_t method, sec_buffer_t *private_token,
                                     sec_buffer_t *public_token);
int sec_print_localhost_token(char **hex, char **method);

/* Names the daemon's files; a null or empty name goes back to the
 * environment override or the default. Names over 4094 bytes are refused. */
int sec_set_host_file_names(const char *private_file, const char *public_file,
                            const char *thl_file);

int sec_get_thl_list(sec_thlist_t *list);
int sec_release_thl_list(sec_thlist_t list);
int sec_merge_thl_lists(sec_thlist_t list1, sec_thlist_t list2, int operation, sec_thlist_t *out);
int sec_is_thl_modified(pv_int64_t *since, int *modified);

PV_EXTERN_C_END

#endif
