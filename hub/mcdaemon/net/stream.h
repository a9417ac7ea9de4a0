// Stream sockets of hubd: whole length-prefixed messages read from a
// non-blocking socket in as many calls as it takes, queues of message buffer
// blocks written with writev (at most 16 pieces a call) and parked where the
// socket would block, and local (Unix domain) listeners registered with the
// loop.
//
// Threads: the main thread only. Every socket is non-blocking; nothing
// here waits.
#ifndef HUBD_NET_STREAM_H
#define HUBD_NET_STREAM_H

#include <sys/types.h>

#include "loop/loop.h"

// Which kind of connection a stream is: it names the connection in trace
// records, and decides what an unexpected write failure ends.
enum stream_kind : int {
    STREAM_CLIENT = 1,  // a client session: its faults end only the connection
    STREAM_RM = 2,      // a resource manager
};

// Length words are capped before anything is allocated. A client that has
// not started its session yet sends only start-session and authenticate
// commands, which fit in 64 KiB; afterwards a command group may carry
// resource definitions with large binary values, up to 64 MiB.
constexpr pv_uint32_t kStreamMsgMaxBeforeSession = 64 * 1024;
constexpr pv_uint32_t kStreamMsgMax = 64 * 1024 * 1024;

// The 8-byte prefix that begins every message; its first word is the whole
// message's length.
constexpr pv_uint32_t kStreamPrefix = 8;

// Bits of the value that message 2610-204 logs when the reader refuses a
// client message (the session layer's header checks use 1 to 8).
enum : int {
    STREAM_BAD_SHORT = 0x10,    // length word below the client header
    STREAM_BAD_LONG = 0x20,     // length word above the cap
    STREAM_BAD_CONVERT = 0x40,  // byte order unknown, or conversion failed
};

// Reads towards one whole message into *buffer (allocated on the first call,
// 512 bytes, grown to the message length rounded up to 4; the caller owns it
// and resets *received to 0 before the next message). Never asks past the
// current message. With convert given, the message is in the client
// protocol: its byte order is decided when the 8th byte arrives, the length
// word swapped at once and the header and commands converted once the
// message is whole; a length below the client header, a length above
// max_length or a conversion failure is logged (2610-204) and refused.
// Without convert only length words below 8 or above max_length are refused.
// msg_kind is the xcb kind under which the message trace records it.
// 1 a whole message is in the buffer; 0 nothing more can be read now; -1
// the connection is closed or the message is bad.
int read_stream_soc(int fd, void **buffer, pv_uint32_t *size, pv_uint32_t *received, int *convert,
                    stream_kind kind, pv_uint8_t msg_kind, pv_uint32_t max_length);

// Writes the queue at *head: each fully written xcb leaves the queue and is
// freed, or, with XCB_KEEP, returns to its owner ready to be written again.
// A short write is remembered in the xcb's written count and resumed at that
// byte. 0 the queue is empty; 1 output is parked (the caller watches the
// descriptor for writing); -1 the connection is gone. An errno outside the
// loss list ends the daemon, except on a client connection, where it is
// logged and ends only that connection (-1).
// When done is given, what the call wrote and what the xcbs it freed took
// (xcb_footprint), for callers that keep running sums of their queues.
struct stream_written {
    pv_uint64_t bytes;
    pv_uint64_t freed;
};
int write_stream_soc(int fd, xcb **head, stream_kind kind, stream_written *done = nullptr);
// The memory an xcb holds: its block, its entry array and every entry's
// buffer capacity (not the lengths in use).
pv_uint64_t xcb_footprint(const xcb *x);

// A listening Unix socket at path (a stale path left by an earlier daemon
// is removed once), mode applied to it, non-blocking, backlog 128, and
// registered with the loop for reading. Failures end the daemon. Returns
// the socket.
int make_Unix_server(const char *path, soc_callback callback, mode_t mode);

// The system calls behind the stream routines; tests replace them to cut
// writes short or fail them on cue (null restores the system's).
struct stream_syscalls {
    ssize_t (*read)(int fd, void *buffer, size_t count);
    ssize_t (*writev)(int fd, const struct iovec *iov, int count);
};
void stream_set_syscalls(const stream_syscalls *calls);

#endif
