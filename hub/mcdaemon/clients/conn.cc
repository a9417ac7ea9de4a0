// Client connections: listeners, accept, read, write, close, and the
// session answers with the few response buffers they need.
#include "clients/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pv/hubcp_format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <vector>

#include "clients/ced.h"
#include "clients/identity.h"
#include "clients/secthread.h"
#include "loop/sched.h"

idx_table *idxctrl_log_conn_cb;
pv_int32_t daemon_server_socket = -1;
pv_int32_t daemon_unix_socket = -1;
pv_int32_t remote_client_count;
pv_uint16_t daemon_port_number;

namespace {

constexpr char kTag[4] = {'B', 'C', 'C', 'L'};
constexpr int kBacklog = 128;
constexpr int kMsgAcceptFailed = 35;  // 2610-202
constexpr int kMsgTooManyFds = 36;    // 2610-203
constexpr int kMsgBadClientMsg = 37;  // 2610-204
constexpr int kBindRetries = 3;
constexpr double kBindRetrySeconds = 10.0;

// The delayed-response queue: circular, with this sentinel.
lccb delayed{};
bool delayed_ready = false;
lccb *delayed_head() {
    if (!delayed_ready) {
        delayed.dnext = delayed.dprev = &delayed;
        delayed_ready = true;
    }
    return &delayed;
}

int bind_attempts;
// Running sums of the memory that queued answers take: of every client
// connection (not peers), and per identity. Each connection's own sum is
// its wq_mem.
pv_uint64_t queued_total;
std::unordered_map<pv_uint64_t, pv_uint64_t> queued_by_identity;

pv_uint64_t identity_queued(pv_uint64_t id) {
    auto it = queued_by_identity.find(id);
    return it == queued_by_identity.end() ? 0 : it->second;
}

void uncount(lccb *c, pv_uint64_t n) {
    auto it = queued_by_identity.find(c->queued_as);
    hubd_assert(
        it != queued_by_identity.end() && it->second >= n && c->wq_mem >= n && queued_total >= n,
        c->lcid, n, "queued answer sums");
    c->wq_mem -= n;
    queued_total -= n;
    if ((it->second -= n) == 0) queued_by_identity.erase(it);
}

// A block that joins the write queue. A session's identity changes when
// it authenticates: what it had queued moves with it.
void count_queued(lccb *c, pv_uint64_t n) {
    pv_uint64_t id = session_identity(c);
    if (c->wq_mem > 0 && id != c->queued_as) {
        pv_uint64_t moving = c->wq_mem;
        uncount(c, moving);
        c->wq_mem = moving;
        queued_total += moving;
        queued_by_identity[id] += moving;
    }
    c->queued_as = id;
    c->wq_mem += n;
    queued_total += n;
    queued_by_identity[id] += n;
}

// Whether a connection's answers fill one of the bounds: its own, or,
// when it has any queued, the total or its identity's share.
bool queue_full(const lccb *c) {
    if (c->wq_mem >= kConnQueueMax) return true;
    if (c->wq_mem == 0) return false;
    return queued_total >= kClientQueueTotalMax ||
           identity_queued(c->queued_as) >= kIdentityQueueMax;
}

// Whether a held connection may be read again: its own queue is down to
// half and neither the total nor its identity's share is reached.
bool may_read_again(const lccb *c) {
    return c->wq_mem <= kConnQueueMax / 2 && queued_total < kClientQueueTotalMax &&
           (c->wq_mem == 0 || identity_queued(c->queued_as) < kIdentityQueueMax);
}
command_group_fn command_group_handler;
void (*close_handler)(lccb *);

bool cci_traced() { return trc_on(TRC_CCI); }

void delayed_append(lccb *c) {
    lccb *h = delayed_head();
    c->dprev = h->dprev;
    c->dnext = h;
    h->dprev->dnext = c;
    h->dprev = c;
    c->flags |= LCCB_DELAYED;
}

void delayed_unlink(lccb *c) {
    c->dprev->dnext = c->dnext;
    c->dnext->dprev = c->dprev;
    c->dnext = c->dprev = nullptr;
    c->flags &= ~LCCB_DELAYED;
}

void free_lccb(lccb *c) {
    std::memset(c->tag, 0, sizeof c->tag);
    std::free(c);
    count_up(DC_LCCB_FREED);
}

void drop_write_select(int fd) {
    if (fd >= 0 && fd < kMaxFd && FD_ISSET(fd, &write_select_mask)) free_write_select(fd);
}

void bind_retry(sched_arg, sched_arg) { cci_make_Internet_server(1); }

void internet_failed(const char *call, int error) {
    log_syscall_err(HUBD_WHERE, call, error);
    if (daemon_server_socket >= 0) close(daemon_server_socket);
    daemon_server_socket = -1;
    hubd_flags &= ~HUBD_TCP_WANTED;
}

double monotonic_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
double (*clock_now)() = monotonic_seconds;

bool holds_registrations(const lccb *c);

// A connection that has not authenticated within its grace time, or an
// UNAUTHENT TCP session that has nothing in force and has sent nothing for
// as long. The next check of a session that spoke meanwhile comes a grace
// after its last message, so that it is closed at the grace rather than up
// to a period later. A session with registrations in force, or whose
// answers were written to it since the last check, is a monitor at work:
// it is checked again a grace later. The answers to its own session
// commands are not such answers (cci_idle_from_now): they would give an
// idle session a second grace whenever its first check comes late.
void idle_check(sched_arg lcid, sched_arg sequence) {
    lccb *c = lccb_for_lcid(static_cast<pv_uint32_t>(lcid));
    if (c == nullptr || c->sequence != static_cast<pv_uint32_t>(sequence)) return;
    if (c->flags & LCCB_UNAUTHENT) {
        double rest = c->last_message_at + kUnauthIdleSeconds - clock_now();
        bool writing = c->sent_bytes > c->sent_at_idle;
        c->sent_at_idle = std::max(c->sent_at_idle, c->sent_bytes);
        if (rest <= 0 && (holds_registrations(c) || writing)) rest = kUnauthIdleSeconds;
        if (rest > 0) {
            sched_action2(idle_check, lcid, sequence, rest);
            return;
        }
    } else if (c->flags & LCCB_AUTHENTICATED) {
        return;
    }
    if (cci_traced())
        tr_record_printf_1(HUBD_TRC, "cci: lcid=%d not authenticated in %d s, closed\n",
                           static_cast<int>(c->lcid), static_cast<int>(kUnauthIdleSeconds));
    close_client_conn(c);
}

void resume_reading(lccb *c);

// A connection whose answers stayed at the bound for the whole deadline
// without a byte written: the client does not read, and is let go.
void queue_deadline(sched_arg lcid_gen, sched_arg sequence) {
    lccb *c = lccb_for_lcid(static_cast<pv_uint32_t>(lcid_gen & 0xFFFF));
    if (c == nullptr || c->sequence != static_cast<pv_uint32_t>(sequence)) return;
    if (!(c->flags & LCCB_READ_HELD) || c->hold_gen != static_cast<pv_uint32_t>(lcid_gen >> 16))
        return;
    if (may_read_again(c)) {
        resume_reading(c);
        return;
    }
    if (c->sent_bytes - c->sent_at_hold >= kConnDrainMin || c->wq_mem < kConnDrainMin) {
        // It reads, or has next to nothing left to read: another period.
        c->sent_at_hold = c->sent_bytes;
        sched_action2(queue_deadline, lcid_gen, sequence, kConnQueueFullSeconds);
        return;
    }
    pv_uint64_t queued = cci_queued_bytes(c);
    if (cci_traced())
        tr_record_printf_1(HUBD_TRC, "cci: lcid=%d reads no answers (%llu bytes queued), closed\n",
                           static_cast<int>(c->lcid), static_cast<unsigned long long>(queued));
    log_err(2, HUBD_WHERE, kMsgInternalError, static_cast<int>(c->lcid),
            static_cast<int>(kConnQueueFullSeconds),
            "client reads no answers: output queue full, connection closed");
    close_client_conn(c);
}

// Stops reading a connection whose answers fill the bound.
void hold_reading(lccb *c) {
    c->flags |= LCCB_READ_HELD;
    ++c->hold_gen;
    c->sent_at_hold = c->sent_bytes;
    if (c->socket >= 0 && c->socket < kMaxFd && FD_ISSET(c->socket, &read_select_mask))
        free_read_select(c->socket);
    if (cci_traced())
        tr_record_printf_1(HUBD_TRC, "cci: lcid=%d output queue full, reading held\n",
                           static_cast<int>(c->lcid));
    sched_action2(queue_deadline,
                  static_cast<sched_arg>(c->lcid) | (static_cast<sched_arg>(c->hold_gen) << 16),
                  c->sequence, kConnQueueFullSeconds);
}

void resume_reading(lccb *c) {
    c->flags &= ~LCCB_READ_HELD;
    set_read_select(c->socket, cci_read_client_soc, c->lcid);
    if (cci_traced())
        tr_record_printf_1(HUBD_TRC, "cci: lcid=%d output queue drained, reading again\n",
                           static_cast<int>(c->lcid));
}

}  // namespace

pv_uint64_t cci_queued_total() { return queued_total; }

pv_uint64_t cci_queued_bytes(const lccb *c) {
    return c->wq_mem + (c->rsp_build != nullptr ? xcb_footprint(c->rsp_build) : 0);
}

pv_uint64_t cci_queued_of(pv_uint64_t identity) { return identity_queued(identity); }

lccb *lccb_for_lcid(pv_uint32_t lcid) {
    if (lcid > 0xFFFF) return nullptr;
    return static_cast<lccb *>(ptr_for_index(idxctrl_log_conn_cb, static_cast<pv_uint16_t>(lcid)));
}

void cci_set_command_group_handler(command_group_fn fn) { command_group_handler = fn; }
void cci_set_close_handler(void (*fn)(lccb *)) { close_handler = fn; }
void cci_set_clock(double (*now)()) { clock_now = now != nullptr ? now : monotonic_seconds; }

void cci_idle_from_now(lccb *c) {
    pv_uint64_t queued = 0;
    for (const xcb *x = c->wq_head; x != nullptr; x = x->next)
        queued += x->total_length - x->written;
    if (c->rsp_build != nullptr) queued += c->rsp_build->total_length;
    c->sent_at_idle = c->sent_bytes + queued;
}

// Hands a message of an authenticated session on; without the command
// room the message cannot be served, and the client learns it from the
// closed connection rather than by waiting for an answer that never comes.
void cci_command_group(lccb *c, void *message) {
    if (command_group_handler != nullptr) {
        command_group_handler(c, message);
        return;
    }
    std::free(message);
    log_err(2, HUBD_WHERE, kMsgBadClientMsg, kNoCommandProcessing);
    close_client_conn(c);
}

// ---- Listeners ----

void cci_make_Unix_server() {
    std::string path = std::string("/var/pv/") + cluster_id + "/soc/mc/clsrv";
    daemon_unix_socket = make_Unix_server(path.c_str(), cci_accept_Unix_conn, 0666);
    if (cci_traced())
        tr_record_printf_1(HUBD_TRC, "cci: Established client server socket in Unix domain (%s)\n",
                           path.c_str());
}

void cci_make_Internet_server(int retry) {
    if (retry != 0) {
        if (daemon_server_socket < 0) return;
    } else {
        if (daemon_server_socket >= 0) return;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return internet_failed("socket", errno);
        daemon_server_socket = fd;
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
            return internet_failed("setsockopt", errno);
        bind_attempts = kBindRetries;
    }
    int fd = daemon_server_socket;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = daemon_port_number;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        int error = errno;
        if (error == EADDRINUSE && bind_attempts-- > 0) {
            if (cci_traced())
                tr_record_printf_1(HUBD_TRC, "retry bind to Internet socket in 10 seconds\n");
            sched_action(bind_retry, 0, kBindRetrySeconds);
            return;
        }
        return internet_failed("bind", error);
    }
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
        return internet_failed("fcntl", errno);
    if (listen(fd, kBacklog) != 0) return internet_failed("listen", errno);
    if (fd >= kMaxFd) {
        close(fd);
        daemon_server_socket = -1;
        hubd_flags &= ~HUBD_TCP_WANTED;
        log_err(2, HUBD_WHERE, kMsgTooManyFds, "C");
        return;
    }
    set_read_select(fd, cci_accept_Internet_conn, static_cast<pv_uint32_t>(fd));
    if (cci_traced())
        tr_record_printf_1(HUBD_TRC,
                           "cci: Established client server socket in Internet domain (0x%08x,%d)\n",
                           0u, static_cast<int>(ntohs(daemon_port_number)));
}

void cci_rm_Internet_server() {
    int fd = daemon_server_socket;
    if (fd >= 0) {
        if (fd < kMaxFd && FD_ISSET(fd, &read_select_mask)) free_read_select(fd);
        close(fd);
        daemon_server_socket = -1;
    }
    hubd_flags &= ~HUBD_TCP_WANTED;
}

// ---- Accept ----

namespace {

// The accepted descriptor, or -1 (traced, or logged unless EAGAIN).
int accept_fd(int listener, sockaddr_in *peer) {
    socklen_t length = sizeof *peer;
    int fd = accept(listener, reinterpret_cast<sockaddr *>(peer), &length);
    if (fd < 0) {
        int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            if (cci_traced()) tr_record_printf_1(HUBD_TRC, "cci: accept: EAGAIN\n");
        } else {
            log_err(2, HUBD_WHERE, kMsgAcceptFailed, "accept", error, std::strerror(error));
        }
    }
    return fd;
}

// A local connection past one of the bounds for users other than root:
// logged with the bound, what the user holds and which bound, traced, and
// closed before it is a session.
void refuse_local(int fd, pv_uint32_t uid, int held, int limit, const char *bound) {
    count_up(DC_CCI_CONN_REJECTS);
    if (cci_traced())
        tr_record_printf_1(HUBD_TRC, "cci: local connection of uid %u refused: %s (%d of %d)\n",
                           static_cast<unsigned>(uid), bound, held, limit);
    log_err(2, HUBD_WHERE, kMsgInternalError, limit, held, bound);
    close(fd);
}

}  // namespace

void cci_accept_Unix_conn(pv_uint32_t listener) {
    sockaddr_in unused{};
    int fd = accept_fd(static_cast<int>(listener), &unused);
    if (fd < 0) return;
    ucred peer{};
    socklen_t length = sizeof peer;
    pv_uint32_t uid = kUidUnknown;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0)
        uid = static_cast<pv_uint32_t>(peer.uid);
    else
        log_syscall_err(HUBD_WHERE, "getsockopt", errno);
    if (uid != 0) {
        // Root's sessions are never counted here: the managers and the
        // administrators must get in whatever the other users hold.
        int held = cci_local_sessions_of(uid);
        if (held >= kLocalPerUid)
            return refuse_local(fd, uid, held, kLocalPerUid, "local sessions of one user");
        if (fd > kMaxLocalUserFd)
            return refuse_local(fd, uid, fd, kMaxLocalUserFd, "descriptors kept for root");
    }
    lccb *c = common_accept(fd, 'U');
    if (c != nullptr) c->peer_uid = uid;
}

int cci_local_sessions_of(pv_uint32_t uid) {
    int n = 0;
    if (idxctrl_log_conn_cb == nullptr) return 0;
    for (pv_uint32_t i = 0; i <= idxctrl_log_conn_cb->highest; ++i) {
        auto *c = static_cast<lccb *>(idxctrl_log_conn_cb->slot[i]);
        if (c != nullptr && c->socket >= 0 && !(c->flags & LCCB_TCP) && c->peer_uid == uid) ++n;
    }
    return n;
}

namespace {

bool unvouched(const lccb *c) {
    return (c->flags & LCCB_TCP) &&
           (!(c->flags & LCCB_AUTHENTICATED) || (c->flags & LCCB_UNAUTHENT));
}

// Event registrations in force: such a session is a monitor the access
// file let in, not a descriptor held idle.
bool holds_registrations(const lccb *c) {
    return c->reg_groups.next != reinterpret_cast<const ctb *>(&c->reg_groups);
}

// The unvouched TCP connections of one source.
int unvouched_of(pv_uint64_t source) {
    int n = 0;
    if (idxctrl_log_conn_cb == nullptr) return 0;
    for (pv_uint32_t i = 0; i <= idxctrl_log_conn_cb->highest; ++i) {
        auto *c = static_cast<lccb *>(idxctrl_log_conn_cb->slot[i]);
        if (c != nullptr && c->socket >= 0 && unvouched(c) && c->source == source) ++n;
    }
    return n;
}

// The connection that makes room for a new one from source: of the
// sources that hold the most unvouched connections that may go (no
// registrations in force), counting the newcomer, the newest of them.
// Null when that is the newcomer itself, or when none may go.
lccb *room_maker(pv_uint64_t source) {
    std::unordered_map<pv_uint64_t, int> held;
    held[source] = 1;  // the newcomer
    std::vector<lccb *> candidates;
    for (pv_uint32_t i = 0; i <= idxctrl_log_conn_cb->highest; ++i) {
        auto *c = static_cast<lccb *>(idxctrl_log_conn_cb->slot[i]);
        if (c == nullptr || c->socket < 0 || !unvouched(c) || holds_registrations(c)) continue;
        ++held[c->source];
        candidates.push_back(c);
    }
    int most = 0;
    for (const auto &[from, n] : held) most = std::max(most, n);
    if (held[source] == most) return nullptr;
    lccb *newest = nullptr;
    for (lccb *c : candidates)
        if (held[c->source] == most && (newest == nullptr || c->sequence > newest->sequence))
            newest = c;
    return newest;
}

void refuse_tcp(int fd, const char *why, pv_uint32_t address) {
    count_up(DC_CCI_CONN_REJECTS);
    if (cci_traced())
        tr_record_printf_1(HUBD_TRC, "cci: TCP connection from 0x%08x refused: %s\n",
                           static_cast<unsigned>(ntohl(address)), why);
    close(fd);
}

}  // namespace

bool cci_trusted(const lccb *c) {
    constexpr pv_uint32_t kSession = LCCB_RECONCILED | LCCB_AUTHENTICATED;
    return (c->flags & kSession) == kSession && !(c->flags & LCCB_UNAUTHENT);
}

int cci_tcp_sessions_of(const char *identity) {
    int n = 0;
    if (idxctrl_log_conn_cb == nullptr) return 0;
    for (pv_uint32_t i = 0; i <= idxctrl_log_conn_cb->highest; ++i) {
        auto *c = static_cast<lccb *>(idxctrl_log_conn_cb->slot[i]);
        if (c == nullptr || c->socket < 0 || !(c->flags & LCCB_TCP) || unvouched(c)) continue;
        const auto *id = static_cast<const identity_rec *>(c->identity);
        if (id != nullptr && std::strcmp(id->text, identity) == 0) ++n;
    }
    return n;
}

void cci_accept_Internet_conn(pv_uint32_t listener) {
    sockaddr_in peer{};
    int fd = accept_fd(static_cast<int>(listener), &peer);
    if (fd < 0) return;
    const pv_uint32_t address = peer.sin_addr.s_addr;
    // A connection from the node counts under the user owning its other
    // end, which the kernel knows by the two ends' addresses.
    sockaddr_in own{};
    socklen_t own_length = sizeof own;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&own), &own_length) != 0) own = sockaddr_in{};
    const pv_uint64_t source = cci_source_key(peer, own);
    const bool root = source == (kIdentityLocal | 0);
    if (!root && unvouched_of(source) >= kUnauthPerAddress)
        return refuse_tcp(fd, "too many unauthenticated connections from the source", address);
    if (fd > kMaxTcpFd) {
        // The descriptors above are the local sessions': a connection that
        // no one vouched for, of the source that holds the most of them,
        // makes room. The newest of them goes, so that churn never evicts
        // a client that is slow to authenticate.
        lccb *victim = room_maker(source);
        if (victim == nullptr) return refuse_tcp(fd, "no descriptor left for TCP", address);
        if (cci_traced())
            tr_record_printf_1(
                HUBD_TRC, "cci: lcid=%d unauthenticated of the busiest source, closed for room\n",
                static_cast<int>(victim->lcid));
        close_client_conn(victim);
        int low = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (low < 0 || low > kMaxTcpFd) {
            if (low >= 0) close(low);
            return refuse_tcp(fd, "no descriptor left for TCP", address);
        }
        close(fd);
        fd = low;
    }
    lccb *c = common_accept(fd, 'I');
    if (c == nullptr) return;
    c->flags |= LCCB_TCP;
    c->client_addr = address;
    c->source = source;
    ++remote_client_count;
}

lccb *common_accept(int fd, char type) {
    if (fd > kMaxClientFd) {
        count_up(DC_CCI_CONN_REJECTS);
        log_err(2, HUBD_WHERE, kMsgTooManyFds, "C");
        close(fd);
        return nullptr;
    }
    int size = kClientSocketBuffer;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0)
        log_syscall_err(HUBD_WHERE, "setsockopt", errno);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
        log_syscall_err(HUBD_WHERE, "setsockopt", errno);
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
        log_syscall_err(HUBD_WHERE, "fcntl", errno);

    auto *c = static_cast<lccb *>(hubd_malloc_clear(sizeof(lccb)));
    int index = save_ptr_get_index(&idxctrl_log_conn_cb, c);
    if (index == kIdxFull) {
        std::free(c);
        count_up(DC_CCI_CONN_REJECTS);
        log_err(2, HUBD_WHERE, kMsgTooManyFds, "C");
        close(fd);
        return nullptr;
    }
    count_up(DC_LCCB_CREATED);
    std::memcpy(c->tag, kTag, sizeof kTag);
    c->lcid = static_cast<pv_uint16_t>(index);
    c->socket = fd;
    c->peer_uid = kUidUnknown;
    c->sequence = unique_sequence_number();
    c->reg_groups.next = c->reg_groups.prev = reinterpret_cast<ctb *>(&c->reg_groups);
    c->other_groups.next = c->other_groups.prev = reinterpret_cast<ctb *>(&c->other_groups);
    set_read_select(fd, cci_read_client_soc, c->lcid);
    c->last_message_at = clock_now();
    sched_action2(idle_check, c->lcid, c->sequence, kUnauthIdleSeconds);
    if (cci_traced())
        tr_record_printf_1(HUBD_TRC, "cci: accepted %c connection fd=%d lcid=%d seq=%u\n", type, fd,
                           static_cast<int>(c->lcid), c->sequence);
    return c;
}

// ---- Read ----

void cci_read_client_soc(pv_uint32_t lcid) {
    lccb *c = lccb_for_lcid(lcid);
    if (c == nullptr) return;
    if (queue_full(c)) {
        hold_reading(c);
        return;
    }
    pv_uint32_t cap = cci_trusted(c) ? kStreamMsgMax : kStreamMsgMaxBeforeSession;
    int rc = read_stream_soc(c->socket, &c->msg_buf, &c->msg_size, &c->msg_received, &c->convert,
                             STREAM_CLIENT, XCB_CLNTCMD, cap);
    if (rc < 0) {
        if (cci_traced())
            tr_record_printf_1(HUBD_TRC, "cci: lcid=%d read ended the connection\n",
                               static_cast<int>(c->lcid));
        close_client_conn(c);
        return;
    }
    if (rc == 1) {
        ++c->messages_read;
        c->last_message_at = clock_now();
        parse_cmd_msg(c);
    }
}

// ---- Write ----

namespace {

void send_rsp(lccb *c) {
    int fd = c->socket;
    drop_write_select(fd);
    if (c->flags & LCCB_CLOSED) {
        free_lccb(c);
        return;
    }
    if (c->rsp_build != nullptr) mcp_complete_response(c);
    stream_written done{};
    int rc = write_stream_soc(fd, &c->wq_head, STREAM_CLIENT, &done);
    if (c->wq_head == nullptr) c->wq_tail = nullptr;
    c->sent_bytes += done.bytes;
    if (done.freed > 0) uncount(c, done.freed);
    if (rc < 0) {
        close_client_conn(c);
        return;
    }
    if ((c->flags & LCCB_READ_HELD) && may_read_again(c)) resume_reading(c);
    if (rc == 0) {
        if (c->flags & LCCB_DELAYED) delayed_unlink(c);
        if (c->flags & LCCB_ENDING) close_client_conn(c);
        return;
    }
    if ((c->flags & LCCB_DELAYED) == 0) delayed_append(c);
    set_write_select(fd, cci_send_rsp, c->lcid);
}

}  // namespace

void cci_send_rsp(pv_uint32_t lcid) {
    lccb *c = lccb_for_lcid(lcid);
    if (c != nullptr) send_rsp(c);
}

// The loop's step for one block of the response queue.
namespace {
void (*peer_writer)(lccb *c) = nullptr;
}  // namespace

void cci_set_peer_writer(void (*fn)(lccb *c)) { peer_writer = fn; }

void cci_send_queued(loop_link *link) {
    auto *c = reinterpret_cast<lccb *>(link);
    if (c->socket < 0 && peer_writer != nullptr) {
        peer_writer(c);  // it takes the flags and the queued answers
        return;
    }
    c->flags &= ~LCCB_ON_RSP_QUEUE;
    send_rsp(c);
}

// ---- Close ----

void close_client_conn(lccb *c) {
    if (close_handler != nullptr) close_handler(c);
    std::free(c->identity);
    std::free(c->prog_name);
    std::free(c->locale_info);
    std::free(c->msg_buf);
    std::free(c->sec_methods);
    c->sec_methods = nullptr;
    c->identity = c->prog_name = nullptr;
    c->locale_info = nullptr;
    c->msg_locale = nullptr;
    c->msg_buf = nullptr;
    // The server context belongs to the security thread: it ends it there.
    if (c->sec_context != nullptr) {
        dsec_end_context(c->sec_context);
        c->sec_context = nullptr;
    }
    if (c->flags & LCCB_DELAYED) delayed_unlink(c);
    if (c->socket >= 0 && c->wq_mem > 0) uncount(c, c->wq_mem);
    while (xcb *x = c->wq_head) {
        c->wq_head = x->next;
        free_xcb(x);
    }
    c->wq_tail = nullptr;
    if (c->rsp_build != nullptr) {
        free_xcb(c->rsp_build);
        c->rsp_build = nullptr;
    }
    if (c->flags & LCCB_TCP) --remote_client_count;
    remove_ptr_for_index(&idxctrl_log_conn_cb, c->lcid);
    int fd = c->socket;
    if (cci_traced())
        tr_record_printf_1(HUBD_TRC, "cci: lcid=%d fd=%d closed\n", static_cast<int>(c->lcid), fd);
    if (c->flags & LCCB_ON_RSP_QUEUE)
        c->flags |= LCCB_CLOSED;  // the loop frees it when it reaches it
    else
        free_lccb(c);
    // c is not touched from here on.
    drop_write_select(fd);
    if (fd >= 0) {
        if (fd < kMaxFd && FD_ISSET(fd, &read_select_mask)) free_read_select(fd);
        close(fd);
    }
}

// ---- Response buffers ----

namespace {

void queue_for_write(lccb *c, xcb *x) {
    if (c->socket >= 0) count_queued(c, xcb_footprint(x));
    queue_append(c->wq_head, c->wq_tail, x);
    c->rsp_build = nullptr;
    // Events fill the queue of a monitor that sends nothing: its hold,
    // and the deadline that closes it if it does not drain, start here.
    if (c->socket >= 0 && c->wq_mem >= kConnQueueMax && !(c->flags & LCCB_READ_HELD))
        hold_reading(c);
}

}  // namespace

namespace {

// A client's responses are packed one after the other into the buffers of
// the message in build: an evaluation pass that gives thousands of events
// allocates a few buffers, not one per event. The first holds what the
// message announces; each later one is twice the one before, up to
// kPackedMax: buffers of that size are recycled when their message has
// been written. Slot 0
// collects the message header's item offsets meanwhile; the header is
// written in front of them when the message is complete.
constexpr pv_uint32_t kPackedMin = 1024, kPackedMax = kXcbRecycledSize;
constexpr pv_uint32_t kHdrFixed = sizeof(hubcp_msg_hdr_t);
// Offsets the header of a new message has room for at once: more than
// that many announced grow it as they come.
constexpr pv_uint32_t kHdrSlotsAnnounced = 4096;
static_assert(kHdrFixed == 28, "the message header before its offsets");

void *packed_slot(xcb *x, pv_uint32_t size, pv_uint32_t room) {
    xcb_entry &e = x->entry[x->used++];
    e.capacity = std::max(size, room);
    e.data = e.capacity == kXcbRecycledSize ? xcb_recycled_buffer() : hubd_malloc(e.capacity);
    e.length = size;
    return e.data;
}

// One more response of size bytes: its offset among the responses.
void note_packed(xcb *x, pv_uint32_t size) {
    xcb_entry &h = x->entry[0];
    if (h.length + 4 > h.capacity) {
        h.capacity = std::max<pv_uint32_t>(2 * h.capacity, HUBCP_HDR_LEN(1));
        h.data = hubd_realloc(h.data, h.capacity);
    }
    std::memcpy(static_cast<unsigned char *>(h.data) + h.length, &x->total_length, 4);
    h.length += 4;
    x->total_length += size;
}

}  // namespace

void *mcp_get_next_rsp_buf(lccb *c, pv_uint32_t size, pv_uint32_t count) {
    xcb *x = c->rsp_build;
    // A message in build whose entry array cannot grow again is complete:
    // the next responses start a message of their own (a peer session
    // takes one entry per response, so one pass may owe more than fit).
    if (x != nullptr && x->used == x->allocated && x->allocated > kXcbEntriesMax - 5) {
        mcp_complete_response(c);
        x = nullptr;
    }
    // A peer session's responses travel one per slot: the peer protocol
    // takes them one by one.
    const bool packed = c->socket >= 0;
    if (x == nullptr) {
        // The count a peer's group announces may pass what one message
        // holds: the message starts at the most and another follows.
        pv_uint32_t announced = std::clamp<pv_uint32_t>(count, 1, kXcbEntriesMax - 1);
        int slots = packed ? 2 : static_cast<int>(announced) + 1;
        x = alloc_xcb(nullptr, slots, 0);
        x->kind = packed ? XCB_CLNTRSP : XCB_PEERRSP;
        x->used = 1;
        c->rsp_build = x;
        if ((c->flags & (LCCB_ON_RSP_QUEUE | LCCB_DELAYED)) == 0) {
            c->flags |= LCCB_ON_RSP_QUEUE;
            loop_enqueue(&response_queue, &c->rsp_link);
        }
        if (!packed) return xcb_add_buffer(x, size);
        // A message is completed once and never reopened: its buffers are
        // sized for the responses it announces, and the room for more
        // (kPackedMin at least) is taken only when more are announced.
        xcb_entry &h = x->entry[0];
        h.capacity = HUBCP_HDR_LEN(
            std::min<pv_uint32_t>(std::max<pv_uint32_t>(count, 1), kHdrSlotsAnnounced));
        h.data = hubd_malloc(h.capacity);
        h.length = kHdrFixed;
        note_packed(x, size);
        pv_uint64_t want = pv_uint64_t{size} * (count < 1 ? 1 : count);
        pv_uint32_t room =
            count <= 1
                ? size
                : static_cast<pv_uint32_t>(std::clamp<pv_uint64_t>(want, kPackedMin, kPackedMax));
        return packed_slot(x, size, room);
    }
    if (packed) {
        note_packed(x, size);
        xcb_entry &last = x->entry[x->used - 1];
        if (last.capacity - last.length >= size) {
            void *at = static_cast<unsigned char *>(last.data) + last.length;
            last.length += size;
            return at;
        }
        pv_uint32_t room = std::min(kPackedMax, 2 * last.capacity);
        if (x->used == x->allocated) x = c->rsp_build = realloc_xcb(x, 1);
        return packed_slot(x, size, room);
    }
    if (x->used == x->allocated) x = c->rsp_build = realloc_xcb(x, 1);
    return xcb_add_buffer(x, size);
}

void *mcp_get_next_rsp_bufs(lccb *c, pv_uint32_t size, pv_uint32_t n, pv_uint32_t *fit) {
    auto *first = static_cast<unsigned char *>(mcp_get_next_rsp_buf(c, size, n));
    *fit = 1;
    if (c->socket < 0) return first;
    // The buffer the first went into takes as many more as it has room for.
    xcb *x = c->rsp_build;
    xcb_entry &last = x->entry[x->used - 1];
    pv_uint32_t more = std::min<pv_uint32_t>(n - 1, (last.capacity - last.length) / size);
    for (pv_uint32_t i = 0; i < more; ++i) note_packed(x, size);
    last.length += more * size;
    *fit += more;
    return first;
}

void mcp_complete_response(lccb *c) {
    xcb *x = c->rsp_build;
    hubd_assert(x != nullptr, c->lcid, 0, "no response in build");
    if (c->socket < 0) {
        // A peer session's responses travel inside the peer protocol,
        // which adds its own header: slot 0 stays empty.
        pv_uint32_t total = 0;
        for (pv_uint32_t i = 1; i < x->used; ++i) total += x->entry[i].length;
        x->total_length = total;
        queue_for_write(c, x);
        return;
    }
    xcb_entry &e = x->entry[0];
    pv_uint32_t n = (e.length - kHdrFixed) / 4;
    pv_uint32_t header = HUBCP_HDR_LEN(n);
    if (e.capacity < header) {
        e.data = hubd_realloc(e.data, header);
        e.capacity = header;
    }
    auto *h = static_cast<hubcp_msg_hdr_t *>(e.data);
    std::memset(h, 0, kHdrFixed);
    std::memset(static_cast<unsigned char *>(e.data) + e.length, 0, header - e.length);
    // The offsets collected count from the first response.
    auto *offsets = reinterpret_cast<unsigned char *>(h + 1);
    for (pv_uint32_t i = 0; i < n; ++i) {
        pv_uint32_t at;
        std::memcpy(&at, offsets + 4 * i, 4);
        at += header;
        std::memcpy(offsets + 4 * i, &at, 4);
    }
    pv_uint32_t total = header + x->total_length;
    h->hubcp_length = total;
    h->hubcp_version = HUBCP_VERSION;
    h->hubcp_byte_order = HUBCP_BYTE_ORDER_LITTLE;
    h->hubcp_proto_type = HUBCP_PROTO_TYPE;
    h->hubcp_magic = HUBCP_MAGIC;
    h->hubcp_kind = HUBCP_KIND_RESPONSES;
    h->hubcp_sequence = unique_sequence_number();
    h->hubcp_hdr_length = header;
    h->hubcp_item_count = n;
    e.length = header;
    x->total_length = total;
    queue_for_write(c, x);
}

void mcp_complete_response_queue() {
    for (loop_link *l = response_queue.head; l != nullptr; l = l->next) {
        auto *c = reinterpret_cast<lccb *>(l);
        if ((c->flags & LCCB_CLOSED) == 0 && c->rsp_build != nullptr) mcp_complete_response(c);
    }
    lccb *h = delayed_head();
    for (lccb *c = h->dnext; c != h; c = c->dnext)
        if (c->rsp_build != nullptr) mcp_complete_response(c);
}

void *mcprsp_d_common(const rsp_context &ctx, pv_uint32_t word, pv_uint32_t token,
                      pv_uint32_t count, pv_uint32_t fixed, pv_uint32_t error_id,
                      const char *ffdc_id, const ced *detail, int peer_flag,
                      pv_uint32_t peer_word) {
    lccb *c = ctx.session;
    hubd_assert(fixed % 8 == 0 && fixed >= sizeof(hubcp_rsp_hdr_t), fixed, word,
                "response fixed size");
    pv_uint32_t detail_room = detail != nullptr ? (detail->body_length + 7u) & ~7u : 0u;
    pv_uint32_t ffdc_len = ffdc_id != nullptr ? static_cast<pv_uint32_t>(std::strlen(ffdc_id)) : 0;
    pv_uint32_t ffdc_room = ffdc_id != nullptr ? (ffdc_len + 8u) & ~7u : 0u;
    bool peer = c->socket < 0;
    pv_uint32_t size = fixed + detail_room + ffdc_room + (peer ? kPeerTrailerSize : 0u);
    auto *bytes = static_cast<unsigned char *>(mcp_get_next_rsp_buf(c, size, count));
    std::memset(bytes, 0, size);
    auto *r = reinterpret_cast<hubcp_rsp_hdr_t *>(bytes);
    r->hubcp_rsp_length = size;
    r->hubcp_rsp_word = word;
    r->hubcp_cmd_id = token;
    r->hubcp_reg_id = HUBCP_NO_ID;
    r->hubcp_data_offset = HUBCP_NO_OFFSET;
    hubcp_error_t &e = r->hubcp_error;
    e.hubcp_errnum = error_id;
    e.hubcp_ffdc_offset = HUBCP_NO_OFFSET;
    e.hubcp_msg_offset = HUBCP_NO_OFFSET;
    e.hubcp_args_offset = HUBCP_NO_OFFSET;
    r->hubcp_reserved2 = HUBCP_NO_OFFSET;
    if (detail != nullptr) {
        unsigned char *body = bytes + fixed;
        std::memcpy(body, detail->body, detail->body_length);
        e.hubcp_msg_offset = fixed + detail->msg_offset;
        e.hubcp_arg_count = detail->arg_count;
        if (detail->arg_count > 0) e.hubcp_args_offset = fixed;
        // String arguments count from the response's start.
        for (pv_uint32_t i = 0; i < detail->arg_count; ++i) {
            hubcp_error_arg_t a;
            std::memcpy(&a, body + 16 * i, sizeof a);
            if (a.hubcp_arg_type == CU_ERROR_ARG_CHAR_STR) {
                a.hubcp_arg_value.hubcp_arg_offset += fixed;
                std::memcpy(body + 16 * i, &a, sizeof a);
            }
        }
    }
    if (ffdc_id != nullptr) {
        e.hubcp_ffdc_offset = fixed + detail_room;
        std::memcpy(bytes + fixed + detail_room, ffdc_id, ffdc_len + 1);
    }
    if (peer) {
        pv_uint32_t at = size - kPeerTrailerSize;
        r->hubcp_reserved2 = at;
        pv_uint32_t trailer[3] = {ctx.peer[0], ctx.peer[1], peer_word};
        std::memcpy(bytes + at, trailer, sizeof trailer);
        pv_uint16_t flag = peer_flag != 0 ? 1 : 0;
        std::memcpy(bytes + at + 12, &flag, sizeof flag);
    }
    return bytes;
}

void cci_queue_session_response(lccb *c, pv_uint32_t code, pv_uint32_t token, const void *data,
                                pv_uint32_t length, pv_uint32_t error_id, const void *detail) {
    hubd_assert(code == HUBCP_CMD_START_SESSION || code == HUBCP_CMD_AUTHENTICATE, code, c->lcid,
                "session answer code");
    if (data == nullptr) length = 0;
    pv_uint32_t fixed =
        static_cast<pv_uint32_t>(sizeof(hubcp_session_rsp_t)) + ((length + 7u) & ~7u);
    auto *bytes = static_cast<unsigned char *>(
        mcprsp_d_common({c, {0, 0}}, code, token, 1, fixed, error_id, nullptr,
                        static_cast<const ced *>(detail), 0, 0));
    auto *r = reinterpret_cast<hubcp_session_rsp_t *>(bytes);
    r->hubcp_hdr.hubcp_rsp_flags = HUBCP_RSP_FLAG_LAST;
    if (length > 0) {
        r->hubcp_sec_offset = sizeof(hubcp_session_rsp_t);
        r->hubcp_sec_length = length;
        std::memcpy(bytes + sizeof(hubcp_session_rsp_t), data, length);
    } else {
        r->hubcp_sec_offset = HUBCP_NO_OFFSET;
        r->hubcp_sec_length = 0;
    }
    mcp_complete_response(c);
}

// ---- Long status ----

void cci_status_connections(bool remote, void (*print)(const char *line)) {
    if (idxctrl_log_conn_cb == nullptr) return;
    for (pv_uint32_t i = 0; i <= idxctrl_log_conn_cb->highest; ++i) {
        auto *c = static_cast<lccb *>(idxctrl_log_conn_cb->slot[i]);
        if (c == nullptr || c->socket < 0) continue;
        if (((c->flags & LCCB_TCP) != 0) != remote) continue;
        char when[128] = "";
        time_t t = static_cast<time_t>(c->start_sec);
        tm local{};
        if (localtime_r(&t, &local) != nullptr) strftime(when, sizeof when, "%A %D %T", &local);
        char line[256];
        std::snprintf(line, sizeof line, "  %6d         %3d        %7d    %s\n",
                      static_cast<int>(c->lcid), c->socket, static_cast<int>(c->client_pid), when);
        print(line);
    }
}

bool cci_remote_clients() { return remote_client_count > 0; }
