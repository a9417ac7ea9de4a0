// The reliable datagram protocol engine.
#include "engine.h"

#include <arpa/inet.h>
#include <byteswap.h>
#include <netdb.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "relay_debug.h"

// The header is copied to and from the wire with memcpy, so the struct's layout is the wire
// format. Moving or resizing a field would make it unreadable to peers that keep the present
// layout.
static_assert(sizeof(_RelayHdr) == RELAY_HDR_SIZE, "datagram header");
static_assert(offsetof(_RelayHdr, ConnNbr) == 8, "connection number");
static_assert(offsetof(_RelayHdr, SeqNbr2) == 14, "second sequence number");

namespace relay {

namespace {

int64_t monotonic_us() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000 + t.tv_nsec / 1000;
}

// When a signal interrupts it, nanosleep writes the time still left into t, so the loop sleeps
// only the remainder.
void sleep_us(int64_t us) {
    timespec t{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

constexpr int kMaxData = 32767 - RELAY_HDR_SIZE;  // Length is a signed 16-bit field

// Sequence numbers wrap at 65536, so their order is the sign of the 16-bit difference: diff16(2,
// 65534) is 4, which makes 2 the later one, while diff16(5, 6) is -1.
int16_t diff16(uint16_t a, uint16_t b) {
    return static_cast<int16_t>(static_cast<uint16_t>(a - b));
}

}  // namespace

// MsgType is written byte-swapped and the other fields in host order; the marker inside MsgType
// lets the reader tell whose order that was. Leaving the marker aside, a little-endian writer
// stores 0x1234 as the bytes 12 34, which a big-endian reader sees as 0x1234 without swapping.
void encode_header(const _RelayHdr &h, uint8_t *wire) {
    _RelayHdr w = h;
    w.MsgType = bswap_16(static_cast<uint16_t>((h.MsgType & ~RELAY_ORDER_MASK) | RELAY_ORDER_MARK));
    std::memcpy(wire, &w, sizeof w);
}

bool decode_header(const uint8_t *wire, std::size_t received, _RelayHdr &h) {
    if (received < RELAY_HDR_SIZE) return false;
    std::memcpy(&h, wire, sizeof h);
    uint16_t raw = h.MsgType;
    uint16_t mt = bswap_16(raw);
    // If swapping back brings out the marker, the writer shares this host's byte order and the
    // other fields already read correctly.
    if ((mt & RELAY_ORDER_MASK) != RELAY_ORDER_MARK) {
        // A writer of the other byte order: its MsgType reads as written,
        // the other seven fields are exchanged.
        mt = raw;
        h.Length = static_cast<int16_t>(bswap_16(static_cast<uint16_t>(h.Length)));
        h.SourceNode = static_cast<int16_t>(bswap_16(static_cast<uint16_t>(h.SourceNode)));
        h.DestNode = static_cast<int16_t>(bswap_16(static_cast<uint16_t>(h.DestNode)));
        h.ConnNbr = static_cast<int16_t>(bswap_16(static_cast<uint16_t>(h.ConnNbr)));
        h.PresumedNxt = bswap_16(h.PresumedNxt);
        h.SeqNbr1 = bswap_16(h.SeqNbr1);
        h.SeqNbr2 = bswap_16(h.SeqNbr2);
    }
    h.MsgType = static_cast<uint16_t>((mt & ~RELAY_ORDER_MASK) | RELAY_ORDER_MARK);
    // The sender's Length has to equal the number of bytes received, so a datagram cut short or
    // padded is refused before its fields are used.
    return h.Length >= RELAY_HDR_SIZE && static_cast<std::size_t>(h.Length) == received;
}

Engine::Engine(Options o) : opt_(std::move(o)) {
    if (!opt_.topology) opt_.topology = &beat_topology();
    if (!opt_.clock) opt_.clock = monotonic_us;
    if (!opt_.sleep) opt_.sleep = sleep_us;
    reset();
}

Engine::~Engine() {
    for (Msg *m : msgs_) delete m;
}

// Drops all messages without a callback and puts every node back to its starting state. workq_
// holds pointers into nodes_, so it is emptied before nodes_ is reassigned. The descriptors are
// forgotten, not closed, as init hands them to its caller.
void Engine::reset() {
    for (Msg *m : msgs_) delete m;
    msgs_.clear();
    msg_index_.clear();
    workq_.clear();
    kicks_.clear();
    nodes_.assign(num_nodes_, NodeCB{});
    for (int i = 0; i < num_nodes_; ++i) nodes_[i].node = i;
    this_node_ = -1;
    port_ = 0;
    callback_ = nullptr;
    read_sock_ = icmp_sock_ = -1;
    // With zero intervals a timer is due at once and allows no retry, so set has to come after
    // init and before the first send.
    interval_secs_ = intervals_ = total_secs_ = 0;
    send_window_ = 1;
    last_srcrt_len_ = 0;
    last_send_errno_ = 0;
}

// Public calls that deal with timers read the clock once on entry, and schedule and next_time then
// reckon from now_.
void Engine::now() { now_ = opt_.clock(); }

// Node numbers come from callers and from received headers, so both lookups return null outside
// the table instead of indexing past it.
NodeCB *Engine::cb(int n) { return n >= 0 && n < num_nodes_ ? &nodes_[n] : nullptr; }
const NodeCB *Engine::node(int n) const { return n >= 0 && n < num_nodes_ ? &nodes_[n] : nullptr; }

Msg *Engine::alloc_msg() {
    Msg *m = new (std::nothrow) Msg;
    if (!m) {
        RelayErrno = ENOMEM;
        return nullptr;
    }
    try {
        // The record is put on the list first and then indexed by its address. If indexing runs
        // out of memory, the handler takes the record off the list again, so the two never
        // disagree.
        msg_index_.emplace(m, msgs_.insert(msgs_.end(), m));
    } catch (const std::bad_alloc &) {
        if (!msgs_.empty() && msgs_.back() == m) msgs_.pop_back();
        delete m;
        RelayErrno = ENOMEM;
        return nullptr;
    }
    return m;
}

// The index holds the record's place on the list, so removal needs no search.
void Engine::free_msg(Msg *m) {
    auto it = msg_index_.find(m);
    if (it != msg_index_.end()) {
        msgs_.erase(it->second);
        msg_index_.erase(it);
    }
    delete m;
}

// Looks up the address only and never reads through it, so it can be asked about a record that may
// already have been freed.
bool Engine::on_list(const Msg *m) const { return msg_index_.count(m) != 0; }

// A node is on the queue at most once. Rearming moves it to the back, and as each due time is now_
// plus the same interval, the front stays the earliest while the interval is unchanged. next_time
// and retry look only at the front.
void Engine::put_on_workq(NodeCB &n) {
    off_workq(n);
    workq_.push_back(&n);
    n.on_workq = true;
}

void Engine::off_workq(NodeCB &n) {
    if (!n.on_workq) return;
    workq_.remove(&n);
    n.on_workq = false;
}

void Engine::enqueue(NodeCB &n, Msg *m, bool urgent) {
    if (!urgent) {
        n.q.push_back(Item{false, m});
        return;
    }
    // Urgent messages go behind earlier urgent ones and ahead of the first ordinary one: U2 added
    // to U1, A, B gives U1, U2, A, B. The message already in the window is not displaced.
    auto it = std::find_if(n.q.begin(), n.q.end(), [](const Item &i) { return !i.expedited; });
    n.q.insert(it, Item{true, m});
}

// Starts with reset, so a second call discards all earlier messages and settings even if it then
// fails.
int Engine::init(const char *service, Outcome callback, int *udp_socket, int *icmp_socket) {
    reset();
    now();
    int node = -1;
    if (!opt_.topology->my_node(node) || node < 0) {
        RelayErrno = RELAY_E_NOLOCAL;
        relay_trace_fail("RelayInit", "beat_get_my_node_number", RelayErrno);
        return -1;
    }
    this_node_ = node;
    if (!service) {
        RelayErrno = EINVAL;
        return -1;
    }
    char *end = nullptr;
    long number = std::strtol(service, &end, 10);
    // The whole text has to be a number from 1025 to 32767 to be taken as a port. "6000" is used
    // directly, while "80" or "6000x" is looked up as a service name.
    if (*service && end && *end == '\0' && number >= 1025 && number <= 32767) {
        port_ = htons(static_cast<uint16_t>(number));
    } else {
        servent *s = getservbyname(service, "udp");
        if (!s) {
            RelayErrno = RELAY_E_NOSERVICE;
            relay_trace_fail("RelayInit", "getservbyname", RelayErrno);
            return -1;
        }
        // s_port is already in network order, as port_ is kept, so it is not converted.
        port_ = static_cast<uint16_t>(s->s_port);
    }
    if (!callback || !udp_socket) {
        RelayErrno = EINVAL;
        return -1;
    }
    callback_ = std::move(callback);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = port_;
    a.sin_addr.s_addr = opt_.bind_address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        relay_trace_fail("RelayInit", "bind", errno);
        if (fd >= 0) close(fd);
        RelayErrno = RELAY_E_UDPSOCK;
        return -1;
    }
    read_sock_ = fd;
    *udp_socket = fd;
    if (icmp_socket) {
        int ic = OpenICMPSocket(0);
        if (ic < 0) {
            RelayErrno = RELAY_E_ICMPSOCK;
            return -1;
        }
        icmp_sock_ = ic;
        *icmp_socket = ic;
    }
    // reset leaves the pacing fields alone, so they are set here. The factor comes from the
    // environment or is 0, which replaces a value given to set_delay_factor before init.
    pace_bytes_ = 0;
    delayed_kb_ = 0;
    const char *f = std::getenv("RELAY_DELAY_USEC_PER_KB_SEND");
    delay_factor_ = f ? std::atoi(f) : 0;
    relay_dbgf(1, "RelayInit: node %d, port %d\n", this_node_, ntohs(port_));
    return 0;
}

int Engine::set(int interval_secs, int intervals, int total_secs, int send_window) {
    if (interval_secs <= 0 || intervals <= 0 || total_secs < 0 || send_window < 0) {
        RelayErrno = EINVAL;
        relay_trace_fail("RelaySet", "invalid argument", RelayErrno);
        return -1;
    }
    interval_secs_ = interval_secs;
    intervals_ = intervals;
    total_secs_ = total_secs;
    // The window stays at one message whatever was asked: a node's w has room for one, and the
    // sequence arithmetic in success relies on that.
    send_window_ = 1;
    return 0;
}

int *Engine::set_delay_factor(int us_per_kb) {
    delay_factor_ = us_per_kb;
    return &delay_factor_;
}

// Sleeps once for each full KB sent and carries the rest over. Two datagrams of 700 bytes make
// 1400: the second one sleeps for 1 KB and leaves 376. The sleep blocks the caller.
void Engine::pace(int length) {
    if (delay_factor_ <= 0) return;
    pace_bytes_ += length;
    if (pace_bytes_ > 1023) {
        int64_t kb = pace_bytes_ / 1024;
        opt_.sleep(kb * delay_factor_);
        pace_bytes_ -= kb * 1024;
        delayed_kb_ += kb;
    }
}

void Engine::schedule(NodeCB &n) {
    // INT_MAX intervals mean retrying without end, so the count is left where it is and never
    // reaches the limit.
    if (intervals_ != INT_MAX) ++n.w.retries;
    n.w.next = now_ + int64_t{interval_secs_} * 1000000;
    // Zero is what clear_time stores for no timer, so a due time that comes out as 0 is moved to
    // 1.
    if (n.w.next == 0) n.w.next = 1;
    put_on_workq(n);
}

// The low four bits of kind are the packet type, and 16 marks a repeat, which reuses its sequence
// number and keeps the retry count running. Only a failed daemon_send returns -1. An unreachable
// node or a failed sendmsg returns 0 with RelayErrno set.
int Engine::xmit(int kind, NodeCB &n, Msg *m) {
    Depth d(depth_[kDepthXmit]);
    const bool retransmit = kind & 16;
    const int k = kind & 15;
    const bool oob = k == RELAY_DATA && m && (m->type_mask & RELAY_OOB);
    const bool noack = k == RELAY_DATA && m && (m->type_mask & (RELAY_NOACK | RELAY_OOB));
    _RelayHdr h{};
    h.MsgType = static_cast<uint16_t>(k | (k == RELAY_DATA && m ? m->type_mask : 0));
    h.SourceNode = static_cast<int16_t>(this_node_);
    h.DestNode = static_cast<int16_t>(n.node);
    h.Length = static_cast<int16_t>(RELAY_HDR_SIZE + (k == RELAY_DATA && m ? m->data_len : 0));
    switch (k) {
        case RELAY_DATA:
            h.ConnNbr = static_cast<int16_t>(n.conn);
            // A repeat carries snd_una, the number its first sending used, so the receiver can
            // recognize it. New data takes the next number, and out-of-band data takes none,
            // leaving SeqNbr1 at 0.
            if (retransmit)
                h.SeqNbr1 = n.snd_una;
            else if (!oob)
                h.SeqNbr1 = n.snd_nxt++;
            h.PresumedNxt = n.presumed;
            if (!retransmit) {
                ++n.count[0];
                if (!oob) n.w.retries = 0;
            }
            break;
        case RELAY_DATAACK:
            h.ConnNbr = static_cast<int16_t>(n.conn);
            // This increment is what moves rcv_nxt past an accepted message, so recv_data must ask
            // for a fresh acknowledgement just once per message. A repeat sends the current value
            // again.
            h.SeqNbr2 = retransmit ? n.rcv_nxt : ++n.rcv_nxt;
            break;
        case RELAY_SYN:
            if (!retransmit) n.w.retries = 0;
            break;
        case RELAY_SYNACK:
            h.ConnNbr = static_cast<int16_t>(n.conn);
            // Tells the peer both positions: the number this side will send next or repeat, and
            // the one it expects. The peer adopts them in recv_msg.
            h.SeqNbr1 = n.snd_una;
            h.SeqNbr2 = n.rcv_nxt;
            break;
    }
    uint8_t wire[RELAY_HDR_SIZE];
    encode_header(h, wire);
    // One entry for the header and up to five for data, the most make_msg accepts.
    iovec v[6];
    int vc = 1;
    v[0] = {wire, sizeof wire};
    if (k == RELAY_DATA && m)
        for (int i = 1; i < m->veclen; ++i) v[vc++] = m->vec[i];

    std::vector<uint32_t> route;
    int r = opt_.topology->route(n.node, route);
    // Route result 49 means the datagram goes through the daemon and not through this socket.
    if (r == 49) {
        int dest = n.node;
        if (!opt_.topology->daemon_send(v, vc, ntohs(port_), &dest, 1)) {
            RelayErrno = RELAY_E_ROUTEAPI;
            relay_trace_fail("RelayXmit", "beat_daemon_route_mcast", RelayErrno);
            return -1;
        }
    } else if (r != 0 || route.empty() || route.size() > 11) {
        // No route: a no-acknowledgement message is done with; anything
        // else waits for the retransmission time.
        RelayErrno = EHOSTUNREACH;
        // A SYN sent for a waiting message shares that message's fate; a SYN with an empty window
        // has nothing to report or reschedule.
        if (k == RELAY_DATA || (k == RELAY_SYN && n.w.m)) {
            Msg *wm = k == RELAY_DATA ? m : n.w.m;
            if (wm && (wm->type_mask & (RELAY_NOACK | RELAY_OOB))) {
                success_noack(n, wm, wm->type_mask & RELAY_OOB, false);
            } else {
                n.unreachable = 1;
                ++n.count[7];
                schedule(n);
                pr_dbg("...RelayXmit: Node %d is unreachable\n", n.node);
            }
        }
        RelayErrno = EHOSTUNREACH;
        return 0;
    } else {
        const std::size_t nr = route.size();
        n.sin.sin_family = AF_INET;
        n.sin.sin_port = port_;
        // The last hop is the destination itself. It is also what recv_icmp compares to find the
        // node that refused.
        n.sin.sin_addr.s_addr = route.back();
        uint8_t opt[48] = {};
        opt[0] = 1;    // no-operation
        opt[1] = 131;  // loose source route
        opt[2] = static_cast<uint8_t>(nr == 1 ? 3 : 4 * nr + 3);
        opt[3] = 4;
        // The one-byte no-operation in front puts the addresses at offset 4. Three hops give an
        // option length of 15 and 16 bytes in all; 11 hops, the most let through above, fill the
        // 48 exactly.
        std::memcpy(opt + 4, route.data(), 4 * std::min<std::size_t>(nr, 11));
        n.srcrt_len = nr == 1 ? 0 : static_cast<int>(4 * nr + 4);
        std::memcpy(n.srcrt, opt, sizeof opt);
        // The option stays on the shared socket between sends, so a direct send that follows a
        // source-routed one has to clear it. Only when both are direct is the call skipped.
        if (n.srcrt_len != 0 || last_srcrt_len_ != 0) {
            SetSrcRt(read_sock_, n.srcrt_len ? opt : nullptr, n.srcrt_len);
            last_srcrt_len_ = n.srcrt_len;
        }
        msghdr mh{};
        mh.msg_name = &n.sin;
        mh.msg_namelen = sizeof n.sin;
        mh.msg_iov = v;
        mh.msg_iovlen = static_cast<std::size_t>(vc);
        pr_xmit("RelayXmit: MsgType %04x of length %d to node %d, %d.%d.%d:%d\n", h.MsgType,
                h.Length, n.node, h.SeqNbr1, h.SeqNbr2, h.PresumedNxt, ntohs(port_));
        if (sendmsg(read_sock_, &mh, MSG_NOSIGNAL) < 0) {
            RelayErrno = errno;
            // The same error in a row is logged once, so a lasting failure does not flood the
            // output.
            if (errno != last_send_errno_) {
                last_send_errno_ = errno;
                relay_dbgf(0, "RelaySendTo: sendmsg err=%d (%s)\n", errno, std::strerror(errno));
            }
        }
        pace(h.Length);
    }
    // Also reached when sendmsg failed, so acknowledged data and SYNs are tried again when the
    // timer runs out.
    if ((k == RELAY_DATA && !oob) || k == RELAY_SYN) schedule(n);
    // Has to follow schedule, because it cancels the timer just armed for a message that no
    // acknowledgement will answer. It may also free m, so nothing below may use m.
    if (noack) success_noack(n, m, oob, true);
    pr_dbg(".RelayXmit: Now node %d state = %d:%d.%d.%d.%d:%d:%d\n", n.node, n.state, n.snd_nxt,
           n.rcv_nxt, n.snd_una, n.presumed, n.conn, n.w.count);
    return 0;
}

void Engine::clear_time(NodeCB &n) {
    n.w.next = 0;
    off_workq(n);
}

void Engine::empty_window(NodeCB &n) {
    n.w.m = nullptr;
    n.w.count = 0;
    n.w.retries = 0;
    n.w.next = 0;
}

// Completes the window's message; the caller has checked that there is one. If 5 was sent, snd_nxt
// is 6, so snd_una becomes 6 and presumed 5. A presumed number one behind the next tells the
// receiver that nothing was skipped.
void Engine::success(NodeCB &n) {
    clear_time(n);
    Msg *m = n.w.m;
    n.snd_una = n.snd_nxt;
    n.presumed = static_cast<uint16_t>(n.snd_nxt - 1);
    empty_window(n);
    // Handle and count are copied out because the record may be freed before the callback runs.
    // The window is already empty by then, so the callback finds the node in its new state.
    int handle = m->handle;
    int left = --m->use_cnt;
    if (left <= 0) free_msg(m);
    if (callback_) callback_(n.node, handle, 0, 0, left);
}

// Ends a message that gets no acknowledgement, once it has been sent or found no route.
// Out-of-band messages never occupy the window, so for them the window is not emptied.
void Engine::success_noack(NodeCB &n, Msg *m, bool oob, bool reached) {
    clear_time(n);
    if (!oob && n.w.m == m) {
        // Presumed equal to the next number lets the receiver jump forward, since it may have
        // missed this message and does not advance its count for it in any case.
        if (reached) n.snd_una = n.presumed = n.snd_nxt;
        empty_window(n);
        // Only noted for drain_kicks: calling kick from here would nest kick, xmit and this method
        // once for each queued message.
        if (!n.q.empty()) kicks_.push_back(n.node);
    }
    if (!reached) m->failed = true;
    int handle = m->handle;
    int left = --m->use_cnt;
    // A multicast is reported once, with node -1, when its last destination is done. One
    // destination without a route marks the whole message as failed.
    bool multicast = m->api_used == 1;
    // A message that found no route is not reported as sent.
    int rc = m->failed ? -1 : 0, err = m->failed ? EHOSTUNREACH : 0;
    if (left <= 0) free_msg(m);
    if (!callback_) return;
    if (!multicast)
        callback_(n.node, handle, rc, err, left);
    else if (left <= 0)
        callback_(-1, handle, rc, err, 0);
}

void Engine::unreach(NodeCB &n) {
    clear_time(n);
    Msg *m = n.w.m;
    if (callback_) callback_(n.node, m->handle, -1, EHOSTUNREACH, m->use_cnt);
}

// The message stays in the window, where try_again or give_up can find it by its handle. The timer
// is cleared, so the timeout is not reported over and over.
void Engine::timed_out(NodeCB &n) {
    clear_time(n);
    ++n.count[5];
    Msg *m = n.w.m;
    relay_dbgf(1, "RelayTimedOut: node %d handle %d\n", n.node, m->handle);
    if (callback_) callback_(n.node, m->handle, -1, ETIMEDOUT, m->use_cnt);
}

void Engine::port_unreach(NodeCB &n) {
    clear_time(n);
    ++n.count[6];
    Msg *m = n.w.m;
    // The refusal may concern a node with nothing in its window; handle 0 and a count of INT_MAX
    // then stand in for the message.
    if (callback_) callback_(n.node, m ? m->handle : 0, -1, ECONNREFUSED, m ? m->use_cnt : INT_MAX);
}

// Moves a node one step on: an empty window takes the next queued message, and a full one is
// examined for an expired timer. It is called after queuing, after an acknowledgement and from
// retry, so it has to do nothing harmful when there is nothing to do.
int Engine::kick(NodeCB &n) {
    Depth d(depth_[kDepthKick]);
    auto take = [&]() -> Msg * {
        if (n.q.empty()) return nullptr;
        Msg *m = n.q.front().m;
        n.q.pop_front();
        n.w.m = m;
        n.w.count = 1;
        return m;
    };
    if (!n.w.m) {
        switch (n.state) {
            case NotInSync:
                // The message moves to the window but is not sent yet. The SYN goes first, and
                // recv_msg sends the data once the handshake is done.
                if (take()) {
                    n.state = SYNSent;
                    return xmit(RELAY_SYN, n, nullptr);
                }
                if (passed(n)) clear_time(n);
                return 0;
            case SYNSent:
                if (passed(n)) {
                    ++n.count[std::min(n.w.retries, 4)];
                    if (n.w.retries < intervals_) {
                        take();
                        n.w.retries = 0;
                        return xmit(RELAY_SYN | 16, n, nullptr);
                    }
                    ++n.count[5];
                    if (take()) return xmit(RELAY_SYN, n, nullptr);
                    clear_time(n);
                    n.state = NotInSync;
                    return 0;
                }
                n.state = NotInSync;
                return 0;
            case InSync:
                if (passed(n)) clear_time(n);
                if (take()) return xmit(RELAY_DATA, n, n.w.m);
                return 0;
            default:
                ++n.bad[kBadState];
                RelayErrno = RELAY_E_BADSTATE;
                return -1;
        }
    }
    // xmit found no route earlier, and the timer it armed has now run out. Only messages sent with
    // RELAY_UNREACH_AT_ONCE report that straight away.
    if (n.unreachable && passed(n)) {
        n.unreachable = 0;
        if (n.w.m->unreach_at_once) {
            unreach(n);
            return kick(n);
        }
        // Otherwise this is the retransmission time like any other.
    }
    if (passed(n)) {
        // schedule has already counted the sending, so under a finite limit the first expiry goes
        // to count[1]; the fourth and later ones share count[4].
        ++n.count[std::min(n.w.retries, 4)];
        // With 3 intervals, the first send makes retries 1 and two expiries resend, making it 2
        // and 3. The third expiry reports the timeout, so the message goes out three times.
        if (n.w.retries < intervals_) {
            if (n.state == InSync) return xmit(RELAY_DATA | 16, n, n.w.m);
            n.state = SYNSent;
            return xmit(RELAY_SYN | 16, n, nullptr);
        }
        timed_out(n);
    }
    return 0;
}

// Queued messages behind a window that a no-acknowledgement message left
// empty go out now rather than wait for the node's next send.
void Engine::drain_kicks() {
    // A kick can add to kicks_ again when it sends another no-acknowledgement message, so the loop
    // runs until the list is empty, with a bound to stop it.
    for (std::size_t guard = 0; !kicks_.empty() && guard < 100000; ++guard) {
        int node = kicks_.back();
        kicks_.pop_back();
        NodeCB &n = nodes_[node];
        // The node may have been served since it was noted, so both conditions are tested again.
        if (!n.w.m && !n.q.empty()) kick(n);
    }
    kicks_.clear();
}

Msg *Engine::make_msg(const char *function, const iovec *iov, int iovcnt, int handle,
                      unsigned flags, int api_used) {
    if (iovcnt < 0 || iovcnt > 5 || (iovcnt > 0 && !iov) || (flags & ~0xE0000000u)) {
        RelayErrno = EINVAL;
        relay_trace_fail(function, "invalid argument", RelayErrno);
        return nullptr;
    }
    std::size_t total = 0;
    for (int i = 0; i < iovcnt; ++i) {
        if (!iov[i].iov_base || iov[i].iov_len == 0) {
            RelayErrno = EINVAL;
            relay_trace_fail(function, "invalid iov argument", RelayErrno);
            return nullptr;
        }
        total += iov[i].iov_len;
    }
    if (total > kMaxData) {
        RelayErrno = EMSGSIZE;
        relay_trace_fail(function, "message too long", RelayErrno);
        return nullptr;
    }
    Msg *m = alloc_msg();
    if (!m) {
        RelayErrno = RELAY_E_NOMEM;
        return nullptr;
    }
    m->handle = handle;
    m->api_used = api_used;
    m->veclen = iovcnt + 1;
    // Only the pointers and lengths are copied. The caller's data has to stay in place unchanged
    // until the last outcome is reported, since repeats read it again. Entry 0 is left for the
    // header, which xmit builds anew each time.
    for (int i = 0; i < iovcnt; ++i) m->vec[i + 1] = iov[i];
    m->data_len = total;
    unsigned kind = flags & 0xC0000000u;
    // The top two flag bits form one field, so out-of-band, no-acknowledgement and urgent exclude
    // one another. An urgent message gets mask 0 because urgency affects only its place in the
    // queue.
    m->type_mask = kind == RELAY_FLAG_OOB ? RELAY_OOB : kind == RELAY_FLAG_NOACK ? RELAY_NOACK : 0;
    m->unreach_at_once = flags & RELAY_UNREACH_AT_ONCE;
    return m;
}

int Engine::send_msg(int dest, const iovec *iov, int iovcnt, int handle, unsigned flags) {
    now();
    Depth d(depth_[kDepthSend]);
    Msg *m = make_msg("RelaySendMsg", iov, iovcnt, handle, flags, 0);
    if (!m) return -1;
    bool urgent = (flags & 0xC0000000u) == RELAY_FLAG_URGENT;
    if (dest == this_node_) {
        free_msg(m);
        RelayErrno = RELAY_E_SELF;
        relay_trace_fail("RelaySendMsg", "destination is this node", RelayErrno);
        return -1;
    }
    NodeCB *n = cb(dest);
    if (!n) {
        free_msg(m);
        RelayErrno = RELAY_E_NODEST;
        relay_trace_fail("RelaySendMsg", "no such node", RelayErrno);
        return -1;
    }
    m->use_cnt = 1;
    // Out-of-band data needs neither handshake nor window, so it skips the queue and goes out at
    // once.
    if (m->type_mask & RELAY_OOB) {
        int rc = xmit(RELAY_DATA, *n, m);
        // xmit may already have finished and freed the message, so its address is looked up before
        // it is freed here.
        if (rc != 0 && on_list(m)) free_msg(m);
        drain_kicks();
        return rc;
    }
    enqueue(*n, m, urgent);
    int rc = kick(*n);
    drain_kicks();
    return rc;
}

int Engine::mcast_msg(const int *dests, int count, const iovec *iov, int iovcnt, int handle,
                      unsigned flags) {
    now();
    Depth d(depth_[kDepthMcast]);
    if (!dests || count < 1) {
        RelayErrno = EINVAL;
        relay_trace_fail("RelayMcastMsg", "invalid argument", RelayErrno);
        return -1;
    }
    Msg *m = make_msg("RelayMcastMsg", iov, iovcnt, handle, flags, 1);
    if (!m) return -1;
    const std::size_t total = m->data_len;
    bool urgent = (flags & 0xC0000000u) == RELAY_FLAG_URGENT;
    const bool oob = m->type_mask & RELAY_OOB;
    // Queue entries point at the shared record, so they are removed from all nodes before it is
    // freed.
    auto unwind = [&](int error) {
        for (NodeCB &n : nodes_) n.q.remove_if([m](const Item &i) { return i.m == m; });
        free_msg(m);
        RelayErrno = error;
        relay_trace_fail("RelayMcastMsg", "destination", RelayErrno);
        return -1;
    };
    // All destinations are queued and counted before the first kick. A no-acknowledgement message
    // finishes inside kick, and a count still being built could reach 0 and free the record that
    // later queues point at.
    for (int i = 0; i < count; ++i) {
        if (dests[i] == this_node_) return unwind(RELAY_E_SELF);
        NodeCB *n = cb(dests[i]);
        if (!n) return unwind(RELAY_E_NODEST);
        if (!oob) enqueue(*n, m, urgent);
        ++m->use_cnt;
    }
    if (oob) {
        std::vector<int> through;
        std::vector<uint32_t> route;
        for (int i = 0; i < count; ++i)
            if (opt_.topology->route(dests[i], route) == 49) through.push_back(dests[i]);
        if (!through.empty()) {
            _RelayHdr h{};
            h.MsgType = RELAY_DATA | RELAY_OOB;
            h.Length = static_cast<int16_t>(RELAY_HDR_SIZE + total);
            h.SourceNode = static_cast<int16_t>(this_node_);
            // One datagram serves all the nodes the daemon delivers to, so it names no single one;
            // recv_msg accepts this value as its own.
            h.DestNode = RELAY_ANY_NODE;
            uint8_t wire[RELAY_HDR_SIZE];
            encode_header(h, wire);
            iovec v[6];
            v[0] = {wire, sizeof wire};
            for (int i = 1; i < m->veclen; ++i) v[i] = m->vec[i];
            // daemon_send takes a writable list, so it gets a copy, and through stays intact for
            // the outcomes below.
            std::vector<int> sorted = through;
            if (!opt_.topology->daemon_send(v, m->veclen, ntohs(port_), sorted.data(),
                                            static_cast<int>(sorted.size())))
                return unwind(RELAY_E_ROUTEAPI);
            pace(h.Length);
            for (int node : through) {
                ++nodes_[node].count[0];
                nodes_[node].w.retries = 0;
            }
        }
        // Keep the record alive until every destination has its outcome.
        for (int i = 0; i < count; ++i) {
            NodeCB &n = nodes_[dests[i]];
            if (std::find(through.begin(), through.end(), dests[i]) != through.end())
                success_noack(n, m, true, true);
            else
                xmit(RELAY_DATA, n, m);
        }
        drain_kicks();
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        if (kick(nodes_[dests[i]]) != 0) {
            drain_kicks();
            return -1;
        }
    }
    drain_kicks();
    return 0;
}

// Returns 0 when the message is the caller's to use, -2 when it was dropped or was a duplicate,
// and -1 for a gap in the sequence. The output arguments are set only with 0.
int Engine::recv_data(NodeCB &n, const _RelayHdr &h, int *source, int *length, unsigned *flags) {
    const bool noack = h.MsgType & RELAY_NOACK;
    if (h.MsgType & RELAY_OOB) {
        *source = h.SourceNode;
        *length = h.Length - RELAY_HDR_SIZE;
        *flags = RELAY_FLAG_OOB;
        return 0;
    }
    switch (n.state) {
        case NotInSync:
            // Data from a node with no connection here starts a handshake, and the data itself is
            // dropped. An acknowledged message comes again when the sender's timer runs out.
            n.state = SYNSent;
            xmit(RELAY_SYN, n, nullptr);
            return -2;
        case SYNSent:
            ++n.bad[kBadDATA];
            return -2;
        default:
            break;
    }
    if (h.ConnNbr != n.conn) {
        ++n.bad[kBadConn];
        return -2;
    }
    if (h.SeqNbr1 != n.rcv_nxt) {
        int16_t d = diff16(h.SeqNbr1, n.rcv_nxt);
        // An older number means the acknowledgement was probably lost. With rcv_nxt at 6 and data
        // numbered 5, the difference is -1, so 6 is sent again and the sender can move on.
        if (d < 0) {
            if (!noack) xmit(RELAY_DATAACK | 16, n, nullptr);
            return -2;
        }
        // Equal numbers mean the sender gave up on, or expects no answer for, what came before. If
        // 5 was abandoned, 6 arrives with presumed 6, and rcv_nxt jumps from 5 to 6.
        if (h.SeqNbr1 == h.PresumedNxt) {
            n.rcv_nxt = h.PresumedNxt;
        } else {
            ++n.bad[kBadSeq];
            RelayErrno = RELAY_E_BADSEQ;
            return -1;
        }
    }
    if (!noack) xmit(RELAY_DATAACK, n, nullptr);
    *source = h.SourceNode;
    *length = h.Length - RELAY_HDR_SIZE;
    *flags = noack ? RELAY_FLAG_NOACK : 0;
    return 0;
}

// Handles one datagram of whatever kind; only data returns 0, while -2 means there is nothing for
// the caller. The data lands in the caller's buffers before the header is checked, so their
// contents count only with a return of 0.
int Engine::recv_msg(int *source, const iovec *iov, int iovcnt, int *length, unsigned *flags) {
    now();
    if (!source || !length || !flags || iovcnt < 0 || iovcnt > 6 || (iovcnt > 0 && !iov)) {
        RelayErrno = EINVAL;
        return -1;
    }
    std::size_t capacity = 0;
    for (int i = 0; i < iovcnt; ++i) {
        if (!iov[i].iov_base || iov[i].iov_len == 0) {
            RelayErrno = EINVAL;
            return -1;
        }
        capacity += iov[i].iov_len;
    }
    uint8_t wire[RELAY_HDR_SIZE];
    iovec v[7];
    v[0] = {wire, sizeof wire};
    for (int i = 0; i < iovcnt; ++i) v[i + 1] = iov[i];
    sockaddr_in from{};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = v;
    mh.msg_iovlen = static_cast<std::size_t>(iovcnt + 1);
    // MSG_TRUNC: the datagram's own length, even when it did not fit.
    ssize_t got = recvmsg(read_sock_, &mh, MSG_TRUNC);
    if (got < 0) {
        RelayErrno = errno;
        // A refusal of an earlier send can surface here as a socket error. It is no failure of
        // receiving, so it counts as nothing received.
        return errno == ECONNREFUSED ? -2 : -1;
    }
    _RelayHdr h;
    if (!decode_header(wire, static_cast<std::size_t>(got), h)) {
        RelayErrno = RELAY_E_BADMSG;
        relay_trace_fail("RelayRecvMsg", "bad length", RelayErrno);
        return -1;
    }
    pr_xmit("RelayRecvMsg: MsgType %04x of %d bytes from node %d, %d.%d.%d:%d\n", h.MsgType,
            static_cast<int>(got), h.SourceNode, h.SeqNbr1, h.SeqNbr2, h.PresumedNxt,
            ntohs(from.sin_port));
    NodeCB *n = cb(h.SourceNode);
    if (!n) {
        RelayErrno = RELAY_E_BADMSG;
        relay_trace_fail("RelayRecvMsg", "unknown source node", RelayErrno);
        return -1;
    }
    if (h.DestNode != this_node_ && h.DestNode != RELAY_ANY_NODE) {
        relay_dbgf(1, "RelayRecvMsg: ThisNode = %d, rec'd message for node = %d\n", this_node_,
                   h.DestNode);
        RelayErrno = RELAY_E_BADMSG;
        return -1;
    }
    // A peer speaks only for its own node, and only through its relay's
    // socket: every node binds the same port, which no other process of
    // the node can take while the node's daemon holds it. A port below 1024
    // is root's too (the topology daemon delivering what it routes). From
    // any other port the datagram is some unprivileged process of that
    // node's, which could otherwise deliver out-of-band data, or a SYN,
    // as the node.
    const uint16_t from_port = ntohs(from.sin_port);
    if (from.sin_family != AF_INET || (from.sin_port != port_ && from_port >= 1024)) {
        relay_dbgf(1, "RelayRecvMsg: datagram for node %d from %s port %d dropped\n", h.SourceNode,
                   inet_ntoa(from.sin_addr), from_port);
        return -2;
    }
    if (!opt_.topology->speaks_for(h.SourceNode, from.sin_addr.s_addr)) {
        relay_dbgf(1, "RelayRecvMsg: datagram for node %d from %s dropped\n", h.SourceNode,
                   inet_ntoa(from.sin_addr));
        return -2;
    }
    int kind = h.MsgType & RELAY_KIND_MASK;
    // Refused before recv_data can acknowledge it, so the sender repeats an acknowledged message
    // and a call with a larger buffer can still get it.
    if (kind == RELAY_DATA && static_cast<std::size_t>(got) > RELAY_HDR_SIZE + capacity) {
        RelayErrno = EMSGSIZE;  // the caller's buffer is too short for this message
        return -1;
    }
    int rc = -2;
    switch (kind) {
        case RELAY_DATA:
            rc = recv_data(*n, h, source, length, flags);
            break;
        case RELAY_DATAACK:
            if (!n->w.m) break;
            if (n->state != InSync) {
                ++n->bad[kBadDATAACK];
                break;
            }
            // The acknowledgement has to lie beyond snd_una. With 5 outstanding, 6 gives 1 and
            // completes it, while a repeated 5 gives 0 and is ignored.
            if (diff16(h.SeqNbr2, n->snd_una) < 1) break;
            success(*n);
            if (kick(*n) != 0) rc = -1;
            break;
        case RELAY_SYN:
            // When two SYNs cross, the one from the lower node number wins. Between nodes 3 and 7,
            // node 7 answers with a SYNACK, while node 3 ignores the SYN from 7 and waits for that
            // answer. Without such a rule both could answer, or neither.
            if (n->state == NotInSync || n->state == InSync ||
                (n->state == SYNSent && h.SourceNode < this_node_)) {
                bool crossed = n->state == SYNSent;
                n->presumed = static_cast<uint16_t>(n->snd_nxt - 1);
                xmit(RELAY_SYNACK, *n, nullptr);
                n->state = InSync;
                if (crossed) {
                    // This side's own SYN will get no answer, so the message that waited on it is
                    // sent now; with none waiting, only the timer is cleared.
                    if (n->w.m)
                        xmit(RELAY_DATA, *n, n->w.m);
                    else
                        clear_time(*n);
                }
            } else if (n->state == SYNSent) {
                if (!n->w.m) xmit(RELAY_SYN, *n, nullptr);
            } else {
                ++n->bad[kBadState];
            }
            break;
        case RELAY_SYNACK:
            if (n->state != SYNSent) {
                ++n->bad[kBadSYNACK];
                break;
            }
            n->state = InSync;
            // The side that answered the SYN sets the numbers for both. If it reports 9 and 4,
            // this node expects 9 next and sends its own next message as 4.
            n->rcv_nxt = h.SeqNbr1;
            n->snd_nxt = n->snd_una = h.SeqNbr2;
            n->presumed = static_cast<uint16_t>(n->snd_nxt - 1);
            if (n->w.m)
                xmit(RELAY_DATA, *n, n->w.m);
            else
                clear_time(*n);  // the handshake that DATA asked for is done
            if (!n->w.m && !n->q.empty()) kicks_.push_back(n->node);
            break;
        default:
            RelayErrno = RELAY_E_BADMSG;
            rc = -1;
            break;
    }
    drain_kicks();
    return rc;
}

// Reads one ICMP message and acts only on a port-unreachable for a UDP datagram sent to this
// engine's port. Other well-formed messages return 0 and are ignored.
int Engine::recv_icmp() {
    now();
    uint8_t b[4096];
    ssize_t got = recv(icmp_sock_, b, sizeof b, 0);
    if (got < 0) {
        RelayErrno = errno;
        return -1;
    }
    std::size_t n = static_cast<std::size_t>(got);
    if (n < 1) {
        RelayErrno = RELAY_E_SHORTICMP;
        return -1;
    }
    std::size_t ihl = (b[0] & 0x0F) * 4u;
    if (n < ihl + 8) {
        RelayErrno = RELAY_E_SHORTICMP;
        return -1;
    }
    if (b[ihl] != 3 || b[ihl + 1] != 3) return 0;
    // The refused datagram's own headers follow the 8-byte ICMP header. With plain 20-byte IP
    // headers, the quoted one starts at 28, its protocol is at 37, its destination address at 44
    // and the UDP destination port at 50.
    std::size_t q = ihl + 8;
    if (n < q + 20) return 0;
    std::size_t qihl = (b[q] & 0x0F) * 4u;
    if (qihl < 20 || n < q + qihl + 4 || b[q + 9] != 17) return 0;
    uint16_t dport;
    std::memcpy(&dport, b + q + qihl + 2, 2);
    // Both are in network order, so they compare directly.
    if (dport != port_) return 0;
    uint32_t addr;
    std::memcpy(&addr, b + q + 16, 4);
    pr_icmp("RelayRecvICMP: port unreachable from %s\n", inet_ntoa(in_addr{addr}));
    for (NodeCB &node : nodes_)
        if (node.sin.sin_family == AF_INET && node.sin.sin_addr.s_addr == addr) {
            port_unreach(node);
            break;
        }
    drain_kicks();
    return 0;
}

// Tells the caller how long it may wait before calling retry: -1 in both fields means no timer is
// set, and 0 means one is due now.
timeval Engine::next_time() {
    now();
    if (workq_.empty()) return timeval{-1, -1};
    int64_t left = workq_.front()->w.next - now_;
    if (left <= 0) return timeval{0, 0};
    timeval t{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
    pr_time("RelayNextTime: %ld.%06ld\n", static_cast<long>(t.tv_sec),
            static_cast<long>(t.tv_usec));
    return t;
}

// Kicks nodes from the front of the queue until one is not yet due. A node that sends again goes
// to the back with a later time, so the loop moves on to the next.
int Engine::retry() {
    now();
    int rc = 0;
    while (!workq_.empty()) {
        NodeCB *n = workq_.front();
        if (!passed(*n)) break;
        if (kick(*n) != 0) rc = -1;
        // A step that left the node due at the head would never end the loop.
        if (!workq_.empty() && workq_.front() == n && passed(*n)) clear_time(*n);
        if (rc != 0) break;
    }
    drain_kicks();
    return rc;
}

// Has to run before the next kick. An unfinished handshake is forgotten so that kick starts a new
// one, and an open connection marks the number as skipped in the way recv_data accepts.
void Engine::after_abandon(NodeCB &n) {
    if (n.state == SYNSent)
        n.state = NotInSync;
    else if (n.state == InSync)
        n.snd_una = n.presumed = n.snd_nxt;  // the receiver skips the abandoned number
}

// Finds only the message in the window. A handle that is still queued gives RELAY_E_NOHANDLE, or
// RELAY_E_WINEMPTY if the window is empty.
NodeCB *Engine::window_of(int node, int handle) {
    NodeCB *n = cb(node);
    if (!n) {
        RelayErrno = RELAY_E_NODEST;
        return nullptr;
    }
    if (!n->w.m) {
        RelayErrno = RELAY_E_WINEMPTY;
        return nullptr;
    }
    if (n->w.m->handle != handle) {
        RelayErrno = RELAY_E_NOHANDLE;
        return nullptr;
    }
    return n;
}

int Engine::try_again(int node, int handle) {
    now();
    Depth d(depth_[kDepthTryAgain]);
    NodeCB *n = window_of(node, handle);
    if (!n) return -1;
    // Restarting the count gives the message its full number of intervals again. It goes out as a
    // repeat, so a receiver that already has it sees the same number and only acknowledges.
    n->w.retries = 0;
    n->unreachable = 0;
    int rc;
    if (n->state == InSync) {
        rc = xmit(RELAY_DATA | 16, *n, n->w.m);
    } else {
        n->state = SYNSent;
        rc = xmit(RELAY_SYN | 16, *n, nullptr);
    }
    drain_kicks();
    if (rc != 0) {
        RelayErrno = RELAY_E_INTERNAL;
        return -1;
    }
    return 0;
}

// Abandons the window's message and lets the next queued one go. The abandoned message gets no
// callback, as the caller is the one ending it; with purge, queued messages whose last use ends
// here are reported with RELAY_E_GIVEUP.
int Engine::give_up(int node, int handle, int purge) {
    now();
    Depth d(depth_[kDepthGiveUp]);
    NodeCB *n = window_of(node, handle);
    if (!n) return -1;
    Msg *m = n->w.m;
    empty_window(*n);
    n->unreachable = 0;
    off_workq(*n);
    if (--m->use_cnt <= 0) free_msg(m);
    if (purge) {
        while (!n->q.empty()) {
            Msg *qm = n->q.front().m;
            n->q.pop_front();
            // A multicast still held for other nodes only loses this destination; it is freed and
            // reported here only when this was the last use.
            if (--qm->use_cnt <= 0) {
                ++n->count[5];
                int h = qm->handle;
                free_msg(qm);
                if (callback_) callback_(n->node, h, -1, RELAY_E_GIVEUP, 0);
            }
        }
    }
    after_abandon(*n);
    int rc = kick(*n);
    drain_kicks();
    return rc;
}

int Engine::purge(int handle) {
    now();
    bool found = false;
    // Queues are cleared before windows, because the kick below takes the next queued message and
    // could otherwise send one that is being purged. One matching entry is removed from each
    // node's queue.
    for (NodeCB &n : nodes_) {
        auto it = std::find_if(n.q.begin(), n.q.end(),
                               [handle](const Item &i) { return i.m->handle == handle; });
        if (it != n.q.end()) {
            // The record is not freed yet even at 0, since the window pass and the search below
            // may still meet it.
            --it->m->use_cnt;
            n.q.erase(it);
            found = true;
        }
    }
    for (NodeCB &n : nodes_) {
        if (!n.w.m || n.w.m->handle != handle) continue;
        found = true;
        Msg *m = n.w.m;
        --m->use_cnt;
        empty_window(n);
        n.unreachable = 0;
        off_workq(n);
        after_abandon(n);
        kick(n);
    }
    auto it = std::find_if(msgs_.begin(), msgs_.end(),
                           [handle](const Msg *m) { return m->handle == handle; });
    if (it != msgs_.end()) {
        Msg *m = *it;
        // Only a record no window or queue still holds may go.
        bool held = false;
        for (const NodeCB &n : nodes_) {
            if (n.w.m == m) held = true;
            for (const Item &i : n.q)
                if (i.m == m) held = true;
        }
        if (!held) free_msg(m);
        found = true;
    }
    drain_kicks();
    if (!found) {
        RelayErrno = RELAY_E_NOMSG;
        return -1;
    }
    return 0;
}

int Engine::waiting() const {
    int w = 0;
    for (const NodeCB &n : nodes_) w += n.w.count + static_cast<int>(n.q.size());
    return w;
}

// Counts destinations and not records: a multicast still waiting on three nodes adds 3.
int Engine::messages() const {
    int c = 0;
    for (const Msg *m : msgs_) c += m->use_cnt;
    return c;
}

int Engine::dump_state(int node, FILE *out) const {
    const NodeCB *n = this->node(node);
    if (!n) {
        RelayErrno = EINVAL;
        return -1;
    }
    std::fprintf(out, "State variables for Node %d\n", node);
    std::fprintf(out, "... State       = %d\t\t... Messages sent   = %d\n", n->state, n->count[0]);
    std::fprintf(out, "... ConnNbr     = %d\t\t... Timeout 1       = %d\n", n->conn, n->count[1]);
    std::fprintf(out, "... SndNxt      = %d\t\t... Timeout 2       = %d\n", n->snd_nxt,
                 n->count[2]);
    std::fprintf(out, "... RcvNxt      = %d\t\t... Timeout 3       = %d\n", n->rcv_nxt,
                 n->count[3]);
    std::fprintf(out, "... SndUna      = %d\t\t... Timeout 4       = %d\n", n->snd_una,
                 n->count[4]);
    std::fprintf(out, "... PresumedNxt = %d\t\t... Retry Limit     = %d\n", n->presumed,
                 n->count[5]);
    std::fprintf(out, "... Unreachable = %d\t\t... Unreachable     = %d\n", n->unreachable,
                 n->count[7]);
    std::fprintf(out, "... Sinaddr     = %08x\t... Refused         = %d\n",
                 ntohl(n->sin.sin_addr.s_addr), n->count[6]);
    std::fprintf(out, "... IPSrcRtLen  = %d\n", n->srcrt_len);
    if (n->srcrt_len > 4) {
        std::fprintf(out, "... IPSrcRt     = ");
        for (int i = 4; i + 4 <= n->srcrt_len; i += 4) {
            uint32_t a;
            std::memcpy(&a, n->srcrt + i, 4);
            std::fprintf(out, "%08x ", ntohl(a));
        }
        std::fprintf(out, "\n");
    }
    std::fprintf(out, "+++ Error counts = %d %d %d %d %d %d %d\n", n->bad[0], n->bad[1], n->bad[2],
                 n->bad[3], n->bad[4], n->bad[5], n->bad[6]);
    std::fprintf(out, "+++ Depth counts = %d %d %d %d %d %d\n", depth_[0], depth_[1], depth_[2],
                 depth_[3], depth_[4], depth_[5]);
    if (delay_factor_ > 0)
        std::fprintf(out, "+++ Total delayed KB bytes=%lld, delay/KB=%d uSec.\n",
                     static_cast<long long>(delayed_kb_), delay_factor_);
    for (const Item &i : n->q) std::fprintf(out, "ApplHandle %d on PreTxQ\n", i.m->handle);
    return 0;
}

// Created on first use and never deleted, so it can still be used by code that runs while the
// process exits.
Engine &global() {
    static Engine *e = new Engine;
    return *e;
}

}  // namespace relay
