// The manager's listening socket "/var/pv/<cluster id>/soc/mc/RM<name>.<slot>"
// and the server thread that invites hubd and accepts its connection into
// the one session slot.
//
// Lock order: the API mutex guards the listening descriptor and the server
// fields; it is never held while the session mutex is taken.
#ifndef PV_RMGRAPI_SERVER_H
#define PV_RMGRAPI_SERVER_H

#include "errors.h"

// Creates the socket and starts the server thread (joinable, 64 KiB stack);
// called by the scheduler thread when it starts.
int rmi_start_server(rmi_error_ctx_t *ctx);
// Stops the server thread and closes the listening socket; called by the
// scheduler when it quiesces.
void rmi_cancel_and_join_server();
// Binds (a stale file is unlinked first), sets mode 0660 and listens with a
// backlog of 4; the descriptor goes into rmi_API.
int rmi_create_server_socket(rmi_error_ctx_t *ctx);
// One accept: a connection from a process that does not run as root, or one
// that finds the slot busy, is closed at once. An error ends the server.
int rmi_accept_client_connection(rmi_error_ctx_t *ctx);
// Announces the manager on "dcm.<name>" and on "rmsrv".
void rmi_invite_clients();
int rmi_set_fd_cloexec(int fd, rmi_error_ctx_t *ctx);
void rmi_close_unix_domain_socket(int fd);

// Installs the transport into the library's seams: the server thread's
// start and stop, the segment keeper and its cells. Called by rm_init.
void rmi_install_transport();

#endif
