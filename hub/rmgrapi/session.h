// The one session slot for the connection of hubd, its reader thread and
// its transmit path.
//
// Lock order: the session mutex before the scheduler mutex. The session
// mutex guards the socket, the client identifier and the transmit path.
#ifndef PV_RMGRAPI_SESSION_H
#define PV_RMGRAPI_SESSION_H

#include <pthread.h>

#include <cstdint>

#include "errors.h"
#include "packet.h"
#include "work.h"

// Session flags.
enum : uint32_t { RMI_SESS_DISCARD = 0x8 };
// State bits.
enum : uint16_t { RMI_SESS_IDLE = 0x1, RMI_SESS_OPEN = 0x2, RMI_SESS_CLOSING = 0x4 };
// Thread states.
enum : uint8_t { RMI_THREAD_NONE = 0, RMI_THREAD_RUNNING = 1, RMI_THREAD_CANCELLED = 2 };

struct rmi_session_t {
    uint16_t mask;  // 1 << slot
    uint16_t slot;
    uint32_t phase;        // shutdown phase 0..9 (scheduler only)
    uint32_t outstanding;  // items scheduled and not completed (scheduler only)
    uint32_t flags;        // RMI_SESS_... (scheduler only)
    pthread_mutex_t mutex;
    uint16_t state;
    uint16_t threads;    // live session threads
    uint16_t client_id;  // 0 until 0x1001 sets it to 1
    int fd;              // -1 none
    pthread_t reader;
    uint8_t reader_state;
};

extern rmi_session_t rmi_session;

// The largest message the reader accepts: a message holds at most a few
// packets of at most 0xFFFFFF bytes; anything longer ends the session.
enum : uint32_t { RMI_MSG_MIN_LENGTH = 20, RMI_MSG_MAX_LENGTH = 0x4000000 };

// Prepares the slot (once).
void rmi_init_session_slot();
// Takes the accepted connection into the idle slot and starts its reader
// thread (detached, 64 KiB stack). 0x1000007 when the slot is busy.
int rmi_open_session(int fd, rmi_error_ctx_t *ctx);
// Ends the session (session mutex held): closes the socket and tells the
// scheduler once; the slot becomes idle again when the scheduler resets it.
void rmi_session_cleanup(rmi_session_t *s);
// Cancels the session's reader thread (session mutex held).
void rmi_cancel_session_threads(rmi_session_t *s);
// Makes the slot idle again after its shutdown (scheduler).
void rmi_reset_session(rmi_session_t *s);

// The transmit step of rmi_xmit_pkt: frames the packet as one message and
// writes it whole to hubd, under the session mutex, with MSG_NOSIGNAL. A
// session without a socket drops the packet without an error.
int rmi_queue_pkt_to_session_for_write(void *session, rmi_pkt_t *pkt, int *taken,
                                       rmi_error_ctx_t *ctx);

// The reader thread, and one message through resolution into work items.
void *rmi_session_reader(void *session);
// Whether every packet entry, packet length and command group structure
// lies inside the message; the reader ends the session when not.
int rmi_check_client_msg(const rmi_msg_buf_t *m, rmi_error_ctx_t *ctx);
int rmi_process_client_msg_stream(rmi_session_t *s, rmi_msg_buf_t *m, rmi_error_ctx_t *ctx);
int rmi_process_inline_notification(rmi_session_t *s, uint32_t work_type, uint8_t *pkt,
                                    rmi_error_ctx_t *ctx);
// Notification 0x2002 with the attached segment id (-1 none).
int rmi_send_shmseg_id_notification(rmi_session_t *s, rmi_error_ctx_t *ctx);

// The segment the library has attached (-1 none), and the attach step of
// 0x1002; the shared memory keeper sets these.
struct rmi_shmseg_hooks_t {
    int (*query)();
    int (*attach)(int id, rmi_error_ctx_t *ctx);
    void (*detach)();
};
extern rmi_shmseg_hooks_t rmi_shmseg_hooks;

#endif
