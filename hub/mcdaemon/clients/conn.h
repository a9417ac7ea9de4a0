// Client connections of hubd: the local listener ".../soc/mc/clsrv" and the
// TCP port of service "hub", one logical connection control block (lccb)
// per accepted connection, the read callback that hands each whole client
// message to the session layer, the write callback that drains queued
// answers, the two session answers (start session and authenticate) and the
// close of a connection.
//
// Threads: the main thread only. The security thread never sees an lccb:
// it names a connection by LCID and sequence number (secthread.h).
#ifndef HUBD_CLIENTS_CONN_H
#define HUBD_CLIENTS_CONN_H

#include <pv/pmsg.h>

#include "net/stream.h"

enum : pv_uint32_t {
    LCCB_TCP = 0x01,            // came in on the TCP socket
    LCCB_ON_RSP_QUEUE = 0x02,   // on response_queue in this pass
    LCCB_DELAYED = 0x04,        // on the delayed-response queue (a write stopped short)
    LCCB_CLOSED = 0x08,         // closed while on the response queue: freed when dequeued
    LCCB_RECONCILED = 0x10,     // start session answered without error
    LCCB_AUTHENTICATED = 0x20,  // authenticate answered without error
    LCCB_ENDING = 0x40,         // close once the pending answer is written
    LCCB_LOCAL_SCOPE = 0x80,    // stand-alone daemon, or the client asked for local scope
    LCCB_READ_HELD = 0x100,     // its answers fill the output bound: its commands are not read
    LCCB_UNAUTHENT = 0x200,     // a TCP session whose identity is UNAUTHENT: no one vouched for it
};

struct lccb {
    loop_link rsp_link;       // response_queue link (LCCB_ON_RSP_QUEUE); first, as the loop needs
    lccb *dnext, *dprev;      // delayed-response queue (LCCB_DELAYED)
    char tag[4];              // "BCCL"; cleared just before the block is freed
    pv_uint32_t flags;        // LCCB_
    pv_int32_t socket;        // the connection's descriptor
    pv_uint32_t client_addr;  // IPv4 address of a TCP client (network order); 0 for local ones
    pv_uint32_t peer_uid;     // a local client's uid at accept (SO_PEERCRED), else kUidUnknown
    pv_uint64_t source;       // the source a TCP connection counts under (cci_source_key); 0 local
    pv_uint16_t node_number;  // 0 on a client connection
    pv_uint16_t lcid;         // index in idxctrl_log_conn_cb
    pv_uint32_t sequence;     // unique_sequence_number() at accept
    ctb_list reg_groups;      // command groups with event registrations
    ctb_list other_groups;    // the session's other command groups
    // Read state of the stream reader.
    void *msg_buf;
    pv_uint32_t msg_size, msg_received;
    int convert;
    // Answers waiting to be written, and the one being built in this pass.
    xcb *wq_head, *wq_tail;
    xcb *rsp_build;
    // From the start-session command.
    pv_int64_t start_sec;
    pv_uint32_t start_usec;
    pv_uint32_t client_pid;
    void *sec_context;  // server context kept between two exchanges; null when none
    void *identity;     // identity record once authenticated (secthread.h)
    char *prog_name;    // copy
    pv_pmsg_locale_info_t *locale_info;  // copy
    pv_uint32_t locale_info_len;
    const char *msg_locale;  // messages locale, inside the copy; null when none
    pv_uint32_t grp_mask, grp_shift, mem_mask, mem_shift;
    void *reg_table;  // the event registration room's group slots
    pv_uint32_t reg_slots;
    // The method list that the security thread reconciled for the session
    // (a copy; null when the client offered none): its context may use
    // only those mechanisms.
    void *sec_methods;
    pv_uint32_t sec_methods_len;
    // An authenticate request is with the security thread; a second one
    // before its answer closes the connection.
    bool auth_in_flight;
    // Bytes written to the client so far, and at the start of the current
    // period of a hold of its reading (LCCB_READ_HELD) and of the idle
    // grace; which hold a deadline is for.
    pv_uint64_t sent_bytes, sent_at_hold, sent_at_idle;
    pv_uint32_t hold_gen;
    // Memory the blocks on the write queue take (xcb_footprint), and the
    // identity under which it is counted (session_identity when the first
    // of them was queued).
    pv_uint64_t wq_mem;
    pv_uint64_t queued_as;
    // Whole messages read so far, and when the last one came (cci_set_clock).
    pv_uint32_t messages_read;
    double last_message_at;
};

extern idx_table *idxctrl_log_conn_cb;
extern pv_int32_t daemon_server_socket;  // the TCP listener, -1 when closed
extern pv_int32_t daemon_unix_socket;    // the local listener, -1 before it is made
extern pv_int32_t remote_client_count;
extern pv_uint16_t daemon_port_number;  // network order; given by start-up

// What a command refused at one of the daemon's bounds gets (a table,
// buffer or queue full because of outside input): this error with
// 2610-218, whose data are the bound, what was asked and the table's name.
constexpr pv_uint32_t kErrDaemonLimit = 0x40013;
constexpr int kMsgInternalError = 137;  // 2610-218

// Descriptors above this one are refused at accept: the loop's tables hold
// 256 and the daemon keeps room for its own.
constexpr int kMaxClientFd = 231;
constexpr int kClientSocketBuffer = 32768;
// Seconds a connection may stay without completing authentication; then it
// is closed, so that idle peers cannot hold descriptors for ever.
constexpr double kUnauthIdleSeconds = 60.0;
// TCP connections of one source (cci_source_key: a remote address, or the
// user that owns a connection from the node) that have not authenticated
// (or did so as UNAUTHENT) at once; past it a new one is refused. Root's
// connections from the node are outside the bound.
constexpr int kUnauthPerAddress = 8;
// TCP sessions authenticated as one identity (other than UNAUTHENT) at
// once, as many as one uid's local sessions; past it an authenticate that
// would make one more is answered with the limit error and the session
// ends.
constexpr int kTcpPerIdentity = 32;
// TCP sessions authenticated as the identity text at the moment.
int cci_tcp_sessions_of(const char *identity);
// Descriptors above this one are kept for local sessions: a TCP
// connection never takes them (when none is free below, an unauthenticated
// TCP connection of the source that holds the most makes room, else the
// new one is refused).
constexpr int kLocalReserve = 32;
constexpr int kMaxTcpFd = kMaxClientFd - kLocalReserve;
// Local sessions of one uid other than root at once; past it a new one is
// refused (logged and traced). Root's sessions (the managers', the
// administrators') are outside the bound, and the top kRootReserve
// descriptors are theirs alone: no other user's local session takes them.
constexpr int kLocalPerUid = 32;
constexpr int kRootReserve = 16;
constexpr int kMaxLocalUserFd = kMaxClientFd - kRootReserve;
// Local sessions of uid at the moment.
int cci_local_sessions_of(pv_uint32_t uid);
// Whether a session may send messages of the full size: authenticated,
// and not an UNAUTHENT session over TCP, which keeps the first cap.
bool cci_trusted(const lccb *c);
// Memory the answers queued for one connection may take (their blocks and
// buffers, not only their bytes) before its commands are no longer read;
// they are read again once it is down to half.
constexpr pv_uint32_t kConnQueueMax = 4 * 1024 * 1024;
// A held connection is checked once a period: one that still holds at
// least kConnDrainMin of answers and wrote less than that in the period
// is closed (a client that reads a few bytes a minute holds its memory
// for ever otherwise).
constexpr double kConnQueueFullSeconds = 60.0;
constexpr pv_uint64_t kConnDrainMin = 64 * 1024;
// Memory the queued answers of one connection take (those in build too).
pv_uint64_t cci_queued_bytes(const lccb *c);
// What all client connections together may have queued: past it, a
// connection that has answers queued is read no more until the total is
// below again (it is held as at its own bound).
constexpr pv_uint64_t kClientQueueTotalMax = 256ull * 1024 * 1024;
pv_uint64_t cci_queued_total();
// What the connections of one identity (session_identity) together may
// have queued: a quarter of the total, so that one user's sessions that do
// not read leave the rest to everyone else. Past it, each of them with
// answers queued is held as at its own bound.
constexpr pv_uint64_t kIdentityQueueMax = kClientQueueTotalMax / 4;
pv_uint64_t cci_queued_of(pv_uint64_t identity);

void cci_make_Unix_server();
void cci_make_Internet_server(int retry);
void cci_rm_Internet_server();
void cci_accept_Unix_conn(pv_uint32_t fd);
void cci_accept_Internet_conn(pv_uint32_t fd);
lccb *common_accept(int fd, char type);
void cci_read_client_soc(pv_uint32_t lcid);
void cci_send_rsp(pv_uint32_t lcid);
void close_client_conn(lccb *c);
// The block of an LCID, or null.
lccb *lccb_for_lcid(pv_uint32_t lcid);

// Code 1 (start session) or 2 (authenticate): one 64-byte response plus
// data rounded up to 8, completed at once. detail: an error detail block
// (ced.h) or null.
void cci_queue_session_response(lccb *c, pv_uint32_t code, pv_uint32_t token, const void *data,
                                pv_uint32_t length, pv_uint32_t error_id, const void *detail);

// ---- Response buffers of a client session ----
// The next slot of the session's response in build, with a buffer of size
// bytes (an xcb of count + 1 slots when none is in build, which puts the
// session on the response queue unless it is on a queue already).
void *mcp_get_next_rsp_buf(lccb *c, pv_uint32_t size, pv_uint32_t count);
// The next up to n responses of size bytes each, one after the other:
// where the first starts, with how many of them fit there in *fit (1 or
// more; a peer session's take one each). The caller fills every one.
void *mcp_get_next_rsp_bufs(lccb *c, pv_uint32_t size, pv_uint32_t n, pv_uint32_t *fit);
// Writes the message header into slot 0 (a client session; a peer
// session's responses get none) and moves the response in build to the
// write queue.
void mcp_complete_response(lccb *c);
// Who a response goes to: the session, and for a peer session (descriptor
// -1) the two words by which the peer names its command group.
struct ced;
struct rsp_context {
    lccb *session;
    pv_uint32_t peer[2];
};
constexpr pv_uint32_t kPeerTrailerSize = 16;
// One response made by the daemon, in the next slot of the session's
// response in build (count: responses announced when a new message starts):
// the 56-byte common header with word and token, fixed - 56 zero bytes,
// the error detail's body, the failure identifier, and for a peer session
// the 16-byte trailer (its flag and word given here). fixed is a multiple
// of 8. Word 3 (final) is left 0 for the caller.
void *mcprsp_d_common(const rsp_context &ctx, pv_uint32_t word, pv_uint32_t token,
                      pv_uint32_t count, pv_uint32_t fixed, pv_uint32_t error_id,
                      const char *ffdc_id, const ced *detail, int peer_flag, pv_uint32_t peer_word);
// Completes the response in build of every session on the response queue
// and on the delayed-response queue.
void mcp_complete_response_queue();

// The long status lines of the remote (TCP) or the local connections, in
// LCID order, each handed to print.
void cci_status_connections(bool remote, void (*print)(const char *line));
bool cci_remote_clients();

// What the rooms above must let go of when a connection closes (the
// session's event registrations and command groups); null: nothing.
void cci_set_close_handler(void (*fn)(lccb *c));
// The seconds clock of the idle grace (null: CLOCK_MONOTONIC): an
// UNAUTHENT session is closed a grace after its last message.
void cci_set_clock(double (*now)());
// A session granted as UNAUTHENT: what it has been sent so far, and the
// answers queued for it now (those of its own session commands), do not
// count as answers written to it at its idle checks.
void cci_idle_from_now(lccb *c);

// What a whole message goes to once the session is reconciled and
// authenticated: the command group processing, set by the commands room.
// It takes the message buffer. Until it is set, such a message is answered
// by closing the connection (logged with 2610-204 and the value 0x80).
using command_group_fn = void (*)(lccb *c, void *message);
void cci_set_command_group_handler(command_group_fn fn);
// Values that 2610-204 logs beside the header defects (1 version, 2 magic,
// 4 kind, 8 no commands) and the stream reader's (0x10, 0x20, 0x40).
constexpr int kNoCommandProcessing = 0x80;  // a command group that no room takes
constexpr int kBadLayout = 0x100;           // an offset, length, string, locale or shift
constexpr int kAuthInFlight = 0x200;        // a second authenticate before the first's answer

// A whole message of a reconciled and authenticated session, whose first
// command is no session command (it takes the message).
void cci_command_group(lccb *c, void *message);
// The loop's step for one block of the response queue.
void cci_send_queued(loop_link *link);
// A peer session (descriptor -1) on the response queue goes to this writer,
// which sends its answers as peer packets.
void cci_set_peer_writer(void (*fn)(lccb *c));

// The session layer (session.cc).
// 0 when every offset and length of a whole client message (in host byte
// order) that the session layer or a command room reads lies inside it;
// else the value 2610-204 logs for it.
int cci_check_message(const void *message, pv_uint32_t length);
void parse_cmd_msg(lccb *c);

#endif
