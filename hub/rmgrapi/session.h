// The one session slot for the connection of hubd, its reader and writer
// threads and its transmit queue.
//
// Lock order: the session mutex before the scheduler mutex; the API mutex is
// never taken under the session mutex. The session mutex guards the socket,
// the state bits, the threads' states, the client identifier and the
// transmit queue.
//
// The session threads are never cancelled with pthread_cancel: they run C++
// code, and forced unwinding through it is not something we rely on. A
// "cancel" marks the thread's state 2, wakes the writer's wait and shuts the
// socket down, so that a read returns end of file and a write fails; each
// thread then leaves through its one exit and runs its clean-up there.
#ifndef PV_RMGRAPI_SESSION_H
#define PV_RMGRAPI_SESSION_H

#include <pthread.h>
#include <sys/uio.h>

#include <cstdint>

#include "errors.h"
#include "packet.h"
#include "pool.h"
#include "work.h"

// Session flags.
enum : uint32_t { RMI_SESS_DISCARD = 0x8 };
// State bits: free slot, open socket, final packet queued (the writer ends
// once the queue is written).
enum : uint16_t { RMI_SESS_IDLE = 0x1, RMI_SESS_OPEN = 0x2, RMI_SESS_FINAL = 0x4 };
// Thread states.
enum : uint8_t { RMI_THREAD_NONE = 0, RMI_THREAD_RUNNING = 1, RMI_THREAD_CANCELLED = 2 };

// One queued packet; the block owns its three buffers (the packet's fixed
// part, error area and value area, in the order they go on the wire).
struct rmi_xmit_block_t {
    uint8_t *header;
    uint32_t header_len;
    uint8_t *item;  // null none
    uint32_t item_len;
    uint8_t *data;  // null none
    uint32_t data_len;
    rmi_xmit_block_t *older, *newer;
};

// Added at the newer end, taken from the older end.
struct rmi_xmit_queue_t {
    rmi_xmit_block_t *newest;
    rmi_xmit_block_t *oldest;
    rmi_xmit_block_t *cursor;
    uint32_t count;
};

// The queue's two ends (no lock of their own: the owner's).
inline void rmi_xmit_add(rmi_xmit_queue_t *q, rmi_xmit_block_t *b) {
    b->newer = nullptr;
    b->older = q->newest;
    if (q->newest)
        q->newest->newer = b;
    else
        q->oldest = b;
    q->newest = b;
    ++q->count;
}
inline rmi_xmit_block_t *rmi_xmit_take(rmi_xmit_queue_t *q) {
    rmi_xmit_block_t *b = q->oldest;
    if (!b) return nullptr;
    if (q->cursor == b) q->cursor = nullptr;
    q->oldest = b->newer;
    if (q->oldest)
        q->oldest->older = nullptr;
    else
        q->newest = nullptr;
    --q->count;
    b->older = b->newer = nullptr;
    return b;
}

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
    pthread_t writer;
    uint8_t writer_state;
    pthread_cond_t writer_cond;  // a packet was queued, or the writer is to end
    mp_pool_t xmit_pool;         // rmi_xmit_block_t, 64 a chunk
    rmi_xmit_queue_t xmit;
};

extern rmi_session_t rmi_session;

// The shortest message the reader accepts; one longer than
// RMI_MSG_MAX_LENGTH (<pv/rm_format.h>, which hubd keeps to) ends the
// session.
enum : uint32_t { RMI_MSG_MIN_LENGTH = 20 };

// Prepares the slot (once).
void rmi_init_session_slot();
// What rmi_open_session did with a connection.
enum : int { RMI_SESSION_TAKEN = 0, RMI_SESSION_BUSY = -1 };

// Takes the accepted connection into the free slot and starts its writer and
// reader threads (detached, 64 KiB stack each). RMI_SESSION_BUSY, with the
// descriptor left to the caller, when the slot is not free. When a thread
// cannot be started the one already running is stopped, the descriptor is
// closed and the slot stays free: it never stays busy without a thread
// that would end it.
int rmi_open_session(int fd, rmi_error_ctx_t *ctx);
// A session thread on its way out (session mutex held when locked): the last
// one closes the socket and tells the scheduler; the slot becomes free again
// when the scheduler resets it.
void rmi_session_cleanup(bool locked, rmi_session_t *s);
// Stops the other running session threads (see above).
void rmi_cancel_session_threads(bool locked, rmi_session_t *s);
// Makes the slot free again after its shutdown (scheduler): closes a socket
// still open and frees the transmit queue.
void rmi_reset_session(rmi_session_t *s);
uint16_t rmi_get_session_client_id(bool locked, rmi_session_t *s);

// Queues the packet's buffers for the writer (taken: the session owns them
// now). A session without an open socket, or whose final packet is queued,
// drops the packet: 0 and not taken, the caller frees it.
int rmi_queue_pkt_to_session_for_write(void *session, rmi_pkt_t *pkt, int *taken,
                                       rmi_error_ctx_t *ctx);
// The same with the final flag: the writer ends once it has written this.
int rmi_queue_final_pkt_to_session_for_write(void *session, rmi_pkt_t *pkt, int *taken,
                                             rmi_error_ctx_t *ctx);
// Frees every block of the queue (session mutex held when locked); the first
// pool error, converted.
int rmi_free_session_xmit_queue(bool locked, rmi_session_t *s, rmi_xmit_queue_t *q,
                                rmi_error_ctx_t *ctx);

// The writer thread and its steps.
void *rmi_session_writer(void *session);
// 0 when all was written, -1 when the connection is gone, or an error.
int rmi_write_xmit_queue(rmi_session_t *s, rmi_xmit_queue_t *taken, rmi_error_ctx_t *ctx);
// Writes the whole message of bytes bytes described by the vector, resuming
// after short writes; 0, -1 when the connection is gone, or 2610-917.
int rmi_writev(int fd, size_t bytes, iovec *vec, int count, rmi_error_ctx_t *ctx);
// The batching limits: descriptors per message (the header's included) and
// packets per message.
enum : int { RMI_WRITE_VECTORS = 16, RMI_WRITE_MAX_PACKETS = 14 };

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
