/* The mechanism module contract: what a loadable module (a shared object
 * named by a pvsec.cfg line) exports and what the security library relies on.
 *
 * The library loads a module on the first use of its mechanism, calls
 * mpm_init once, and then looks every other routine up by name on each call.
 * Every routine but mpm_init takes a pointer to the minor status first (the
 * library passes the min_stat field of the caller's status block) and
 * returns the major status: 0 success, 1 continue, 2 unauthenticated, 4 bad
 * arguments, 5 bad token, 6 buffer too short (the needed length is stored) or
 * no memory, 13 credentials failure, others as the module defines. Routines
 * of one module run concurrently on several threads; mpm_start and
 * mpm_login_as_service run while the library holds the service token's lock,
 * so they must not call back into the library with that token.
 *
 * Output buffers that a module fills are given back to it through
 * mpm_release_buffer once the library has copied them; the output of
 * mpm_process_data goes to the application as it is and must come from
 * malloc. */
#ifndef PV_SEC_MPM_H
#define PV_SEC_MPM_H

#include <pv/sec.h>

PV_EXTERN_C_BEGIN

typedef void *mpm_token_t;
typedef char mpm_string_t[1024];

/* Context attribute 1, the socket of a context made by sec_setup_socket.
 * type: the flags given to sec_setup_socket (0x1000000 local stream socket,
 * 0x2000000 INET socket, 0x10000000 no path bound by the library), plus
 * 0x80000000 when the library bound the socket to path. */
typedef struct sec_socket_info_s {
    pv_int32_t fd;
    pv_uint32_t type;
    char *path;
} sec_socket_info_desc, *sec_socket_info_t;

PV_EXPORT void mpm_init(void);
PV_EXPORT pv_uint32_t mpm_start(pv_uint32_t *minor, pv_uint32_t flags, mpm_token_t *svc_token);
PV_EXPORT pv_uint32_t mpm_end(pv_uint32_t *minor, pv_uint32_t flags, mpm_token_t svc_token);
PV_EXPORT pv_uint32_t mpm_set_ctx_attribute(pv_uint32_t *minor, mpm_token_t svc_token,
                                            pv_uint32_t attribute, void *data,
                                            mpm_token_t *ctx_token);
PV_EXPORT pv_uint32_t mpm_service_cleanup(pv_uint32_t *minor, mpm_token_t svc_token,
                                          pv_uint32_t flags);
PV_EXPORT pv_uint32_t mpm_start_sec_context(pv_uint32_t *minor, mpm_token_t svc_token,
                                            char *target_name, pv_uint32_t flags,
                                            mpm_token_t *ctx_token, sec_buffer_t out);
PV_EXPORT pv_uint32_t mpm_get_target_name(pv_uint32_t *minor, mpm_token_t svc_token, char *service,
                                          char *host, pv_int32_t *length, char *buffer);
PV_EXPORT pv_uint32_t mpm_complete_sec_context(pv_uint32_t *minor, sec_buffer_t in,
                                               mpm_token_t ctx_token, sec_buffer_t out);
PV_EXPORT pv_uint32_t mpm_get_ctx_lifetime(pv_uint32_t *minor, mpm_token_t ctx_token,
                                           pv_int32_t *lifetime);
PV_EXPORT pv_uint32_t mpm_prepare_data(pv_uint32_t *minor, mpm_token_t ctx_token, pv_uint32_t flags,
                                       sec_buffer_t in, sec_buffer_t out);
PV_EXPORT pv_uint32_t mpm_process_data(pv_uint32_t *minor, mpm_token_t ctx_token, sec_buffer_t in,
                                       sec_buffer_t out);
PV_EXPORT pv_uint32_t mpm_end_context(pv_uint32_t *minor, mpm_token_t ctx_token);
PV_EXPORT pv_uint32_t mpm_get_error_msg(pv_uint32_t *minor, pv_uint32_t major_status,
                                        pv_uint32_t minor_status, pv_int32_t *length, char *buffer);
PV_EXPORT pv_uint32_t mpm_login_as_service(pv_uint32_t *minor, char *service_name,
                                           mpm_token_t svc_token);
PV_EXPORT pv_uint32_t mpm_login_as_user(pv_uint32_t *minor, sec_buffer_t identity,
                                        void *authenticator, pv_uint32_t flags,
                                        mpm_token_t svc_token);
PV_EXPORT pv_uint32_t mpm_renew_identity(pv_uint32_t *minor, mpm_token_t svc_token,
                                         time_t *lifetime);
PV_EXPORT pv_uint32_t mpm_receive_sec_context(pv_uint32_t *minor, mpm_token_t svc_token,
                                              sec_buffer_t in, mpm_token_t *ctx_token,
                                              sec_buffer_t out, pv_uint32_t *flags);
PV_EXPORT pv_uint32_t mpm_get_client_name(pv_uint32_t *minor, mpm_token_t ctx_token,
                                          pv_int32_t *length, char *buffer);
PV_EXPORT pv_uint32_t mpm_get_mapped_name(pv_uint32_t *minor, mpm_token_t ctx_token,
                                          pv_int32_t *length, char *buffer);
PV_EXPORT pv_uint32_t mpm_get_client_id(pv_uint32_t *minor, mpm_token_t ctx_token,
                                        pv_int32_t *length, void *buffer);
PV_EXPORT pv_uint32_t mpm_release_buffer(pv_uint32_t *minor, sec_buffer_t buffer);

PV_EXTERN_C_END

#endif
