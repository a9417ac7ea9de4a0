// The connection of a session to hubd (local socket or TCP), its locale and
// converters, and the client side of the security handshake through
// libpv_sec. Everything here runs in the starting thread with the session
// mutex held, except the close and shutdown, which the threads use too.
#ifndef PV_MC_COMMPATH_H
#define PV_MC_COMMPATH_H

#include <pv/sec.h>
#include <sys/socket.h>

#include "objects.h"

// Security record flags, in the order a start acquires them.
#define IMC_SEC_STARTED 0x02u
#define IMC_SEC_SOCKET 0x04u
#define IMC_SEC_MECHS 0x08u
#define IMC_SEC_MECHS_COPY 0x10u
#define IMC_SEC_CONTEXT 0x20u
#define IMC_SEC_DAEMON_BUF 0x40u
#define IMC_SEC_CLIENT_DONE 0x80u

struct imc_sec_t {
    uint32_t sec_flags;
    sec_token_t sec_svc_token;
    sec_token_t sec_ctx_token;
    sec_buffer_desc sec_mechs;
    sec_buffer_desc sec_client_buf;
    sec_buffer_desc sec_daemon_buf;
};

// The socket calls the connect uses; tests may replace them.
extern int (*imc_sys_connect)(int fd, const struct sockaddr *addr, socklen_t len);

int imc_open_commpath(imc_session *s, const pv_contact_t *contacts, uint32_t count);
void imc_close_commpath(imc_session *s);
void imc_close_commpath_fd(int fd);
void imc_shutdown_commpath(imc_session *s);
int imc_set_session_i18n_info(imc_session *s);
int imc_set_session_time(imc_session *s);
void imc_get_progname(char *buf, size_t size);

int imc_sec_start_session(imc_session *s);
int imc_sec_get_auth_methods(imc_session *s, void **list, uint32_t *length, int32_t *count);
int imc_sec_reconcile_auth_methods(imc_session *s, const void *data, uint32_t length);
int imc_sec_get_client_creds(imc_session *s, void **buf, uint32_t *length);
int imc_sec_authenticate_server(imc_session *s, const void *data, uint32_t length, bool *done);
// Ends the security context (session locked); it is one user of the
// connection and closes the socket when it is the last.
void imc_sec_cleanup_session(imc_session *s);
int imc_sec_set_error(const char *routine, int status, bool step);

#endif
