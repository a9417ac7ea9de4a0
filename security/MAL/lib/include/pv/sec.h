/* Security services: the one header a caller of libpv_sec includes.
 *
 * A program starts its security services (sec_start) and gets a service
 * token. A client prepares its connection (sec_setup_socket), offers its
 * mechanisms (sec_get_auth_methods) and establishes a context with the
 * server's choice (sec_start_sec_context, then sec_complete_sec_context for
 * every answer). A server logs its service in (sec_login_as_service), narrows
 * a client's offer to what it has configured (sec_reconcile_auth_methods),
 * accepts the client's context buffers (sec_receive_sec_context) and asks who
 * the client is (sec_get_client_identity). The mechanisms themselves live in
 * loadable modules named by pvsec.cfg (<pv/sec_mpm.h>).
 *
 * Every function returns a major status (0 success) and, on failure, leaves
 * the detail in the calling thread's error record (catalog "pvsec.cat",
 * set 1), whose error id is that status. A function that takes a status
 * block clears it on entry; it is filled when a mechanism module failed
 * (status 3: the module's major and minor status, the mechanism code and the
 * routine's name). Everything the library hands out in a sec_buffer_desc is
 * freed with sec_release_buffer.
 *
 * Security buffers (what the two sides exchange, big-endian):
 *   0x81 mechanism list:  type | version 1 | u32 code ...
 *   0x82 context buffer:  type | version 2 | u32 code | u8 sequence | u8 flags | token
 *                         (version 1: type | version | u32 code | token)
 *   0x83 client identity: type | version 2 | u32 code | identity data
 *   0x86 sealed data:     type | version | u32 code | data
 *
 * The Sorbane cryptography (<pv/sorbane.h>) is part of this library.
 *
 * Any thread may call any function. One service token may serve many
 * threads at once; one context token is driven by one thread at a time.
 *
 * This header compiles as C11 and as C++. */
#ifndef PV_SEC_H
#define PV_SEC_H

#include <time.h>

#include <pv/cu.h>

PV_EXTERN_C_BEGIN

/* Major statuses named by the interface; the full list is in the catalog:
 * 0 success, 1 more data needed, 3 module failure, 7 bad buffer, 8 unknown
 * mechanism, 9 bad buffer version, 10 socket failure, 11 interface request
 * failed, 12 not authenticated, 16 no host name, 21 configuration file,
 * 22 module missing or misbehaving, 23 internal error. */
#define SEC_S_UNAUTHENTICATED 2 /* the context continues unauthenticated */
#define SEC_S_ARGS_ERR 4        /* bad arguments */
#define SEC_S_TOKEN_ERR 5       /* bad service or context token */
#define SEC_S_MEMORY_ERR 6      /* no memory, or a buffer too short */

/* sec_start_sec_context: a peer-to-peer context, without a mechanism. */
#define SEC_F_P2P_CONTEXT 0x40

/* The null service or context token. */
#define SEC_C_NO_TOKEN ((sec_token_t)0)

typedef pv_uint32_t sec_boolean_t;
typedef char sec_string_t[1024];

/* The status block every call with one clears on entry. */
typedef struct sec_status_s {
    pv_uint32_t maj_stat;  /* the module's major status */
    pv_uint32_t min_stat;  /* the module's minor status */
    pv_uint32_t mech_code; /* the mechanism that failed */
    char desc[64];         /* the name of the module routine that failed */
} sec_status_desc, *sec_status_t;

PV_STATIC_ASSERT(sizeof(sec_status_desc) == 76, "status block is 76 bytes");

/* A length and the bytes; the library's buffers come from malloc. */
typedef struct sec_buffer_s {
    pv_int32_t length;
    void *value;
} sec_buffer_desc, *sec_buffer_t;

/* An opaque service token or context token. */
typedef void *sec_token_t;

/* Service and client contexts. */
PV_EXPORT int sec_start(sec_status_t st, pv_uint32_t flags, sec_token_t *svc_token);
PV_EXPORT int sec_end(sec_status_t st, pv_uint32_t flags, sec_token_t svc_token);
PV_EXPORT int sec_setup_socket(sec_token_t svc_token, pv_int32_t sock, pv_uint32_t flags,
                               const char *prefix, sec_token_t *ctx_token);
PV_EXPORT int sec_get_auth_methods(sec_buffer_t mech_list, pv_int32_t *count);
PV_EXPORT int sec_start_sec_context(sec_status_t st, sec_token_t svc_token,
                                    sec_buffer_t server_list, const char *target_service,
                                    const char *target_host, pv_uint32_t flags,
                                    sec_token_t *ctx_token, sec_buffer_t out);
/* out is written only when the call produces a buffer: release what it held
 * before. */
PV_EXPORT int sec_complete_sec_context(sec_status_t st, sec_buffer_t server_buffer,
                                       sec_token_t *ctx_token, sec_buffer_t out);
PV_EXPORT int sec_end_context(sec_status_t st, sec_token_t ctx_token, sec_buffer_t buffer);
PV_EXPORT int sec_release_buffer(sec_buffer_t buffer);

/* Server contexts and client identities. */
PV_EXPORT int sec_reconcile_auth_methods(sec_buffer_t client_list, sec_buffer_t shared_list);
PV_EXPORT int sec_login_as_service(sec_status_t st, const char *service_name,
                                   sec_token_t svc_token);
PV_EXPORT int sec_login_as_user(sec_status_t st, sec_token_t svc_token, sec_buffer_t identity,
                                void *authenticator, pv_uint32_t flags);
PV_EXPORT int sec_renew_identity(sec_status_t st, time_t lifetime, sec_token_t svc_token);
/* Binds what sec_reconcile_auth_methods answered a client (shared_list) to
 * the context that sec_setup_socket made for its connection: the client's
 * first context buffer may then name only one of those codes. A server that
 * reconciled the client's offer calls it before the first
 * sec_receive_sec_context; without it any configured code is taken. */
PV_EXPORT int sec_set_reconciled_methods(sec_token_t ctx_token, sec_buffer_t shared_list);
PV_EXPORT int sec_receive_sec_context(sec_status_t st, sec_token_t svc_token,
                                      sec_buffer_t client_buffer, sec_token_t *ctx_token,
                                      sec_buffer_t reply);
PV_EXPORT int sec_get_client_identity(sec_status_t st, sec_token_t ctx_token, char **network_name,
                                      char **mapped_name, sec_buffer_t identity);
PV_EXPORT int sec_release_name(char *name);

/* Delegation and identity switching: accepted and ignored. */
PV_EXPORT int sec_get_my_identity(sec_status_t st, sec_token_t token, char **name,
                                  sec_buffer_t identity);
PV_EXPORT int sec_get_delegate_context(sec_status_t st, sec_token_t token, sec_token_t *delegated);
PV_EXPORT int sec_did_client_delegate(sec_token_t token, sec_boolean_t *delegated);
PV_EXPORT int sec_become_delegate(sec_status_t st, sec_token_t delegated, sec_token_t token);
PV_EXPORT int sec_remove_delegate(sec_status_t st, sec_token_t token, sec_token_t delegated);
PV_EXPORT int sec_assume_client_identity(sec_status_t st, sec_token_t token);
PV_EXPORT int sec_resume_server_identity(sec_status_t st, sec_token_t token);

/* Using an established context. */
PV_EXPORT int sec_get_ctx_lifetime(sec_status_t st, sec_token_t ctx_token, pv_int32_t *lifetime);
PV_EXPORT int sec_prepare_data(sec_status_t st, sec_token_t ctx_token, pv_uint32_t flags,
                               sec_buffer_t input, sec_buffer_t sealed);
PV_EXPORT int sec_process_data(sec_status_t st, sec_token_t ctx_token, sec_buffer_t sealed,
                               sec_buffer_t output);
PV_EXPORT int sec_get_error_msg(sec_status_t st, sec_status_desc status, sec_buffer_t message);
PV_EXPORT int sec_free_error_msg(sec_buffer_t message);

PV_EXTERN_C_END

#include <pv/sec_acl.h>
#include <pv/sec_mac.h>
#include <pv/sec_mpm.h>
#include <pv/sorbane.h>

#endif
