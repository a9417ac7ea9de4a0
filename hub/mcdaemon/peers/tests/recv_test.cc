// Receiving from peers in process: datagrams of member nodes go in through
// pci_receive_datagram, a library in the place of librelay keeps what the
// daemon sends, and the fixture class table stands in for the database.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <pv/hubcp_format.h>
#include <pv/testing/hubclient.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "class_fixture.h"
#include "clients/acl.h"
#include "clients/clients.h"
#include "clients/secthread.h"
#include "commands/commands.h"
#include "events/events.h"
#include "recording_relay.h"
#include "net/nlm.h"
#include "peers/recv.h"
#include "road/road.h"
#include "support.h"

namespace {

using hubclient::Bytes;

// ---- The library: what is sent, and who is a member ----
using Wire = hubd_test::RecordingRelay;
// SetUp hands this table to pci_set_relay, so what the daemon sends collects in Wire::out. Nothing
// counts as delivered until deliver_all calls relay_callback for it.
const peer_relay_ops &kWire = hubd_test::kRecordingRelay;

// ---- What a match-set answer asks of the events room ----
struct EventCall {
    char what;  // 'a' add or refresh, 'r' remove, 'e' error event
    ctb *x;
    // The number of handles in the call, 0 for an error event. The handles themselves are not
    // kept, so a test can check how many arrived but not which.
    pv_uint32_t n;
    // Filled for 'a' only; a removal or an error leaves both at 0.
    int change, mode;
    // The node for 'a', the error number for 'e', and 0 for 'r'.
    pv_uint32_t node_or_error;
    int msg;
    std::string text;
    int clock_reads;  // the events' clock read so far
};
// Appended to by kRecorder. SetUp empties it, and a test that runs several phases clears it
// between them so that the indexes start at 0 again.
std::vector<EventCall> event_calls;
int clock_reads = 0;
// Gives the number of reads so far as the seconds, so no two reads return the same time and a test
// can tell one stamp taken per event from one stamp shared by several.
void counting_clock(timeval *tv) {
    ++clock_reads;
    *tv = {clock_reads, 0};
}
// The slots are add, remove and error, in that order. Each copies its scalar arguments at once,
// together with the clock count at that moment; the text becomes a string because the packet it
// points into need not outlive the call.
const rcv_event_calls kRecorder = {
    [](ctb *x, const pv_resource_handle_t *, pv_uint32_t n, int change, int mode,
       pv_uint32_t node) {
        event_calls.push_back({'a', x, n, change, mode, node, 0, "", clock_reads});
    },
    [](ctb *x, const pv_resource_handle_t *, pv_uint32_t n) {
        event_calls.push_back({'r', x, n, 0, 0, 0, 0, "", clock_reads});
    },
    [](ctb *x, const pv_resource_handle_t *, pv_uint32_t error, int msg, const void *,
       const char *text) {
        // A null text is kept as "(none)", which tells it apart from an empty string and keeps
        // std::string from being built from a null pointer.
        event_calls.push_back(
            {'e', x, 0, 0, 0, error, msg, text != nullptr ? text : "(none)", clock_reads});
    }};

// Copies in host byte order through memcpy, since an offset into a byte vector need not be aligned
// for a word. There is no bounds check: the caller sizes the buffer first.
void put32(Bytes &b, size_t at, pv_uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
pv_uint32_t get32(const Bytes &b, size_t at) {
    pv_uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
void append(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }

// One packet: its data, and entries (count of them) at the next 8-byte
// boundary after the data, or at entry_offset when given.
Bytes datagram(pv_uint8_t kind, pv_uint32_t seq, pv_uint32_t index, pv_uint16_t number,
               pv_uint16_t count, const Bytes &data, const Bytes &entries = {},
               pv_uint16_t entry_count = 0, pv_uint16_t entry_offset = 0) {
    peer_pkt_hdr h{};
    h.mark0 = 1;
    h.mark1 = 2;
    h.addressing = 1;
    h.kind = kind;
    h.sequence = seq;
    h.incarnation[0] = 9;
    h.index = index;
    h.packet_number = number;
    h.packet_count = count;
    // Covers the data alone. The padding before the entries, the entries themselves and whatever a
    // test appends afterwards are not counted.
    h.data_length = static_cast<pv_uint32_t>(data.size());
    Bytes b(sizeof h);
    append(b, data);
    if (entry_count != 0) {
        // Rounds up to a multiple of 8, counted from the start of the datagram: a 32-byte header
        // with 12 bytes of data ends at 44, and (44 + 7) & ~7 puts the entries at 48.
        if (entry_offset == 0) entry_offset = static_cast<pv_uint16_t>((b.size() + 7) & ~size_t{7});
        // Fills the gap with zeros. A given offset must not lie below the end of the data, or this
        // resize would cut the data short.
        b.resize(entry_offset, 0);
        h.entry_offset = entry_offset;
        h.entry_count = entry_count;
        append(b, entries);
    }
    // The header goes in last, over the space kept for it, because the entry offset and count are
    // known only once the data is laid out.
    std::memcpy(b.data(), &h, sizeof h);
    return b;
}

// Builds a handle that belongs to a node: the node number sits in the upper 16 bits of the header
// and the class in the low bits beside 0x4000. handle_on(2, 1) gives 0x20000 | 0x4000 | 1 =
// 0x24001, with 1 as its id.
pv_resource_handle_t handle_on(int node, pv_uint32_t id, pv_uint16_t class_id = 1) {
    pv_resource_handle_t h{};
    h.header = static_cast<pv_uint32_t>(node) << 16 | 0x4000 | class_id;
    h.id.id1 = id;
    return h;
}
// Each pair is a handle and the index of the first command it takes part in. In a group of two
// commands, 0 means both commands and 1 means the second only.
Bytes handle_entries(const std::vector<std::pair<pv_resource_handle_t, pv_uint16_t>> &list) {
    Bytes b;
    for (const auto &[h, cmd] : list) {
        peer_handle_entry e{h, cmd, 0};
        auto *p = reinterpret_cast<const unsigned char *>(&e);
        b.insert(b.end(), p, p + sizeof e);
    }
    return b;
}

// Copies the record by the size it states, then frees it, so the caller holds plain bytes and owns
// nothing else.
Bytes identity_bytes(const char *text) {
    identity_rec *r = make_identity_rec(text);
    auto *p = reinterpret_cast<const unsigned char *>(r);
    Bytes b(p, p + r->size);
    std::free(r);
    return b;
}

// A command message: header, locale, identity, codes, packet.
struct Command {
    pv_uint8_t kind = CTB_KIND_RM_CMDGRP;
    pv_uint16_t class_id = 1;
    // False leaves PEER_CMD_CLASS out of the header flags; the targets are then the handles that
    // travel as entries of the packet.
    bool class_cmd = true;
    std::vector<pv_uint16_t> codes = {9};
    Bytes identity;
    Bytes packet;  // empty: a 64-byte manager command group packet
    Bytes bytes() const {
        Bytes locale = hubclient::locale_block("C");
        Bytes pkt = packet;
        if (pkt.empty()) {
            pkt.assign(64, 0);
            // The first word holds the packet's length, 64, together with the bit 0x2000000. The
            // registration packet built further down carries the length without that bit.
            put32(pkt, 0, 64 | 0x2000000);
        }
        // Codes take two bytes each and the part is padded to a multiple of 8: one code gives (2 +
        // 7) & ~7 = 8 bytes, five codes give 16. The padding is counted in codes_length, so the
        // packet after it starts where the header's lengths say.
        Bytes codes_part((2 * codes.size() + 7) & ~size_t{7}, 0);
        std::memcpy(codes_part.data(), codes.data(), 2 * codes.size());
        peer_cmd_hdr h{};
        h.class_id = class_id;
        h.flags = class_cmd ? PEER_CMD_CLASS : 0;
        h.ctb_kind = kind;
        h.header_length = 32;
        h.command_count = static_cast<pv_uint32_t>(codes.size());
        h.four = 4;
        h.locale_length = static_cast<pv_uint32_t>(locale.size());
        h.identity_length = static_cast<pv_uint32_t>(identity.size());
        h.codes_length = static_cast<pv_uint32_t>(codes_part.size());
        h.packet_length = static_cast<pv_uint32_t>(pkt.size());
        Bytes b(sizeof h);
        std::memcpy(b.data(), &h, sizeof h);
        // The parts must follow in the order of the header's length fields, since the receiver
        // finds each one by adding up the lengths before it. as_const gives the locals the same
        // pointer type as the identity, which is const inside this const method; a braced list
        // needs one type.
        for (const Bytes *part :
             {&std::as_const(locale), &identity, &std::as_const(codes_part), &std::as_const(pkt)})
            append(b, *part);
        return b;
    }
};

// A response body of 88 bytes with its trailer: the common header's words
// 1 to 3 and the error id, then {index, sequence, target, flags}.
Bytes response(pv_uint32_t word, pv_uint32_t cmd_index, pv_uint32_t marks, pv_uint32_t error,
               pv_uint32_t index, pv_uint32_t seq, pv_uint32_t target, bool last) {
    Bytes r(88, 0);
    put32(r, 0, 88);
    put32(r, 4, word);
    put32(r, 8, cmd_index);
    put32(r, 12, marks);
    put32(r, 32, error);
    // The offset of the trailer: 88 bytes less the 16 of the trailer. This is word 13, which reads
    // 0xFFFFFFFF in a response without a trailer.
    put32(r, 52, 72);
    put32(r, 72, index);
    put32(r, 76, seq);
    put32(r, 80, target);
    // Says that the responder is done with this command for this target. It is separate from
    // HUBCP_RSP_FLAG_LAST in marks, which concerns the command as the client sees it.
    put32(r, 84, last ? 1 : 0);
    return r;
}
// Puts an 8-byte prefix before each body, with the body's length in its first word. The length
// leaves out the prefix, so an 88-byte response takes 96 bytes; responses_sent walks the same
// layout in the other direction.
Bytes records(const std::vector<Bytes> &bodies) {
    Bytes d;
    for (const Bytes &r : bodies) {
        Bytes pre(8, 0);
        put32(pre, 0, static_cast<pv_uint32_t>(r.size()));
        append(d, pre);
        append(d, r);
    }
    return d;
}

// The words of each response queued for a client session.
using Words = std::array<pv_uint32_t, 22>;
// Completes the response queue first, so answers still being gathered become messages on the
// session's write queue. It then takes that queue apart by hand in place of a socket write, so a
// second call returns only what has been queued since.
std::vector<Words> client_answers(lccb *c) {
    mcp_complete_response_queue();
    std::vector<Words> out;
    while (xcb *x = c->wq_head) {
        c->wq_head = x->next;
        // A message may be spread over several buffers of one xcb. They are joined first because
        // the item offsets count from the start of the whole message.
        Bytes all;
        for (int i = 0; i < x->used; ++i) {
            auto *d = static_cast<const unsigned char *>(x->entry[i].data);
            all.insert(all.end(), d, d + x->entry[i].length);
        }
        hubcp_msg_hdr_t h;
        std::memcpy(&h, all.data(), sizeof h);
        for (pv_uint32_t i = 0; i < h.hubcp_item_count; ++i) {
            // The header is followed by a table of 4-byte offsets, one for each item.
            pv_uint32_t at = get32(all, sizeof h + 4 * i);
            Words w{};
            // Copies at most 88 bytes and no more than the message still has; words past its end
            // stay 0. A short item followed by another one also picks up bytes of its neighbour,
            // so tests look only at words within the item.
            std::memcpy(w.data(), all.data() + at, std::min(sizeof w, all.size() - at));
            out.push_back(w);
        }
        free_xcb(x);
    }
    // The loop moved only the head, so the tail would still point at an xcb that has been freed.
    c->wq_tail = nullptr;
    return out;
}

// Counts the occupied slots of the table itself, highest index included, and gives 0 while there
// is no table. The daemon's own count is called as ::ctbs_in_use where a test needs that one.
int ctbs_in_use() {
    int n = 0;
    const idx_table *t = idxctrl_cmd_trkng_blk;
    for (pv_uint32_t k = 0; t != nullptr && k <= t->highest; ++k) n += t->slot[k] != nullptr;
    return n;
}

// Runs the daemon's receiving side as node 1 with members 2, 3 and 4, without its main loop. A
// test plays the loop's part: feed puts a datagram in, route_all routes the commands it became,
// flush_peers turns their answers into packets, and responses_sent reads those back. For the other
// direction client_group sends a command out and client_answers reads what its session gets.
// TearDown checks that no command is left behind, so each test must see its groups answered or
// freed.
class PeerRecv : public ::testing::Test {
  protected:
    void SetUp() override {
        // The virtual timer is in place before the rooms start and is taken away only after they
        // have been reset in TearDown.
        sched_set_timer(&hubd_test::kVirtual);
        hubd_flags = HUBD_CLUSTER_MODE;
        init_call_tables();
        clients_start();
        commands_start();
        road_reset_for_tests();
        road_start();
        Wire::out.clear();
        Wire::members = {2, 3, 4};
        event_calls.clear();
        // The relay, the membership test and the receivers are all set before pci_init_relay
        // below, so the peer code starts on the substitutes.
        pci_set_relay(&kWire);
        pci_set_membership(Wire::member);
        pci_set_receivers(&kPeerReceivers);
        rcv_set_event_calls(&kRecorder);
        saved_node_ = node_number;
        node_number = 1;
        // Clears the node map so that the four nodes get their indexes from 0 in every test,
        // whatever an earlier test assigned.
        for (auto &e : node_index_map) e = -1;
        next_node_index = 0;
        for (int n : {1, 2, 3, 4}) ASSERT_GE(assign_node_index(n), 0);
        // Puts all four nodes on the list of class 1. A class command sent from here therefore
        // goes to the three peers, which is where the outstanding count of 3 for each command
        // comes from.
        for (int n : {1, 2, 3, 4}) add_node_to_class_nlm(1, n);
        classes_.node_.head.class_id = 1;
        // A second class, which lets a test send a handle whose class differs from the one its
        // command names.
        classes_.plain_.head.class_id = 2;
        // No manager of the class here, and no bind to wait for: a
        // command that passes the access check is answered "not available".
        classes_.node_.class_flags |= CLASS_STALE;
        pci_init_relay();
        peers_proto_start();
        // Reads the access list from memory as if it were a file. The cast is needed because
        // fmemopen takes a non-const buffer; opened with "r", the stream does not write to it.
        std::FILE *f = fmemopen(const_cast<char *>(kAcls), std::strlen(kAcls), "r");
        ASSERT_EQ(acl_refresh_from(f), 0);
        std::fclose(f);
    }
    void TearDown() override {
        // Reports the packets still recorded as delivered before anything is taken down; the table
        // check below expects the send blocks to be gone too.
        deliver_all();
        // A session may have ended during the test and its lccb been freed, so the id is looked up
        // first and the connection is closed only if the id still leads to the same lccb.
        for (auto [c, lcid] : sessions_)
            if (lccb_for_lcid(lcid) == c) close_client_conn(c);
        for (int fd : fds_) close(fd);
        pci_reset_for_tests();
        EXPECT_EQ(road_tables_empty(), 1);  // every ctb and send block answered and freed
        acl_replace_acls(nullptr, nullptr);
        free_class_nlms();
        // Work queued during the test is freed without being run. The head moves on before the
        // element goes, since its link is unreadable afterwards.
        while (work_queue != nullptr) {
            wwq_elem *e = work_queue;
            work_queue = e->next;
            free_wwq(e);
        }
        // These pointers and hooks are global to the process. Each goes back to null or empty so
        // that the next test does not call into this one's substitutes.
        rcv_set_event_calls(nullptr);
        pci_set_relay(nullptr);
        pci_set_membership(nullptr);
        pci_set_receivers(nullptr);
        road_set_peer_step(nullptr);
        cci_set_peer_writer(nullptr);
        cmd_set_route_filter(nullptr);
        rm_hooks = {};
        cdb_load_hooks = {};
        road_reset_for_tests();
        sched_set_timer(nullptr);
        ctrl_loop_hooks = {};
        hubd_flags = 0;
        node_number = saved_node_;
    }
    static constexpr const char *kAcls =
        "ZEL.Node\n joe@nodeB * rw\n root@LOCALHOST * rw\n LOCALHOST * r\n";

    // Opens a local client session over a socket pair without the connection handshake. The
    // daemon's side gets one end; the test keeps the other in fds_ and closes it in TearDown.
    // Locale and flags are set by hand to what a reconciled and authenticated session has.
    lccb *session() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        lccb *c = common_accept(sv[0], 'U');
        fds_.push_back(sv[1]);
        Bytes loc = hubclient::locale_block("C");
        c->locale_info = static_cast<pv_pmsg_locale_info_t *>(hubd_malloc(loc.size()));
        std::memcpy(c->locale_info, loc.data(), loc.size());
        c->locale_info_len = static_cast<pv_uint32_t>(loc.size());
        c->flags |= LCCB_RECONCILED | LCCB_AUTHENTICATED;
        // The id is stored beside the pointer because it must still be known when the lccb itself
        // may be gone.
        sessions_.emplace_back(c, c->lcid);
        return c;
    }
    // The library reports every packet handed to it delivered.
    void deliver_all() {
        std::vector<Wire::Sent> sent;
        // Takes the list over before any callback runs. A callback that sends again would append
        // to Wire::out, and growing the vector in the middle of the loop would invalidate the
        // iteration.
        sent.swap(Wire::out);
        for (const Wire::Sent &s : sent) relay_callback(s.node, s.handle, 0, 0, 0);
    }
    static void route_all() {
        while (routing_queue.head != nullptr) {
            // Empties the queue before routing its list, so commands queued while routing start a
            // new list and the outer loop picks them up on its next turn.
            gq_elem *list = routing_queue.head;
            routing_queue.head = routing_queue.tail = nullptr;
            rtg_route_cmds(list);
        }
    }
    // What the loop does after routing: the peer sessions' responses go
    // out as peer packets.
    static void flush_peers() {
        mcp_complete_response_queue();
        loop_link *l = response_queue.head;
        // Detaches the whole queue first, so the walk covers just the links that were waiting when
        // it began.
        response_queue = {nullptr, nullptr};
        while (l != nullptr) {
            // Read before the send, since afterwards the link may be unlinked or queued elsewhere.
            loop_link *next = l->next;
            cci_send_queued(l);
            l = next;
        }
        // The sends above only hand the responses to the peer layer; this call passes them on to
        // the relay, where responses_sent can find them.
        pci_send_to_node();
    }
    // The response records of the messages sent to node since from.
    std::vector<Bytes> responses_sent(int node, size_t from = 0) {
        std::vector<Bytes> out;
        Bytes data;
        for (size_t i = from; i < Wire::out.size(); ++i) {
            const Wire::Sent &s = Wire::out[i];
            peer_pkt_hdr h;
            std::memcpy(&h, s.bytes.data(), sizeof h);
            if (s.node != node || h.kind != PEER_KIND_RESPONSE) continue;
            // Joins the data of the packets before splitting it into records, because a record may
            // run across the end of a packet. The 32 skipped bytes are the packet header.
            data.insert(data.end(), s.bytes.begin() + 32, s.bytes.begin() + 32 + h.data_length);
        }
        for (size_t at = 0; at + 8 <= data.size();) {
            pv_uint32_t n = get32(data, at);
            out.emplace_back(data.begin() + static_cast<long>(at + 8),
                             data.begin() + static_cast<long>(at + 8 + n));
            // Steps over the prefix and the body: after an 88-byte response the next record starts
            // 96 bytes further on.
            at += 8 + n;
        }
        return out;
    }
    // A client's group (kind 4) of n commands to the class, with its
    // handles (none: a class command), routed to the peers.
    ctb *client_group(lccb *s, int n, pv_uint32_t flags = CTB_CLIENT | CTB_CLASS_CMD,
                      const std::vector<pv_resource_handle_t> &handles = {}) {
        Bytes loc = hubclient::locale_block("C");
        Bytes id = identity_bytes("root@LOCALHOST");
        // The counterpart of a command from a peer: here this node is the requester. The ctb is
        // built by hand and sent through cmd_send_cmds, and afterwards it waits with one send
        // block for each node asked. The pointer returned is good only until the last answer is
        // counted, which frees the group.
        ctb *c = alloc_ctb(n, loc.data(), static_cast<pv_uint32_t>(loc.size()), id.data(), 0);
        c->kind = CTB_KIND_RM_CMDGRP;
        c->target_class = 1;
        c->flags |= flags | 0x2000;
        c->session = s;
        for (int i = 0; i < n; ++i) {
            c->cmd[i].code = 9;
            // Tokens run from 100, well apart from the command indexes 0 and 1 that travel between
            // nodes. An answer that reached the client with an index in place of its token would
            // show at once.
            c->cmd[i].token = 100 + static_cast<pv_uint32_t>(i);
        }
        c->cmd_buf = alloc_xcb(nullptr, 2, 64, 0);
        c->cmd_buf->used = 1;
        c->cmd_buf->entry[0].length = 64;
        pv_uint32_t w0 = 64;
        std::memcpy(c->cmd_buf->entry[0].data, &w0, 4);
        if (!handles.empty())
            cmdu_assign_rsrc_hndls(c, handles.data(), static_cast<pv_uint32_t>(handles.size()));
        auto *e = static_cast<gq_elem *>(alloc_element(POOL_GENERIC_Q));
        e->next = nullptr;
        e->cmd = c;
        // The queue element refers to the ctb as well, so it gets a use of its own; otherwise the
        // ctb could be freed while still queued.
        ++c->use_count;
        cmd_send_cmds(e);
        // Pushes the packets out now, so that block_to finds them in Wire::out when this returns.
        pci_send_to_node();
        return c;
    }
    // The send block (index, sequence) that went to node.
    std::pair<pv_uint32_t, pv_uint32_t> block_to(int node) {
        // Returns the first packet recorded for the node. With several groups under way that is
        // the oldest one's, so tests of that kind read index and sequence from the ctb's own
        // blocks instead.
        for (const Wire::Sent &s : Wire::out)
            if (s.node == node) {
                peer_pkt_hdr h;
                std::memcpy(&h, s.bytes.data(), sizeof h);
                return {h.index, h.sequence};
            }
        ADD_FAILURE() << "nothing sent to node " << node;
        return {0, 0};
    }
    void feed(int node, const Bytes &b) {
        // The buffer has the full size the receiver works with, whatever the datagram's length,
        // and is handed over with the call: it is not freed here. The datagram must fit into
        // kPeerRecvBuffer.
        void *buffer = hubd_malloc(kPeerRecvBuffer);
        std::memcpy(buffer, b.data(), b.size());
        pci_receive_datagram(node, buffer, static_cast<pv_uint32_t>(b.size()));
    }
    void feed_message(int node, pv_uint8_t kind, pv_uint32_t seq, const Bytes &data,
                      const Bytes &entries = {}, pv_uint16_t entry_count = 0) {
        // The whole message is packet 1 of 1, sent under the fixed index 7, which answers to a
        // command must repeat in their trailer.
        feed(node, datagram(kind, seq, 7, 1, 1, data, entries, entry_count));
    }

    hubd_test::ClassFixture classes_;
    // Each session with the id it had when it was opened; TearDown closes by this list.
    std::vector<std::pair<lccb *, pv_uint16_t>> sessions_;
    std::vector<int> fds_;
    // The process's node number before the test, put back at the end of TearDown.
    pv_uint16_t saved_node_ = 0;
};

// ---- Commands from peers ----

TEST_F(PeerRecv, ACommandMessageIsAnsweredThroughThePeerWithTheRequesterReference) {
    // The peer's identity decides here; LOCALHOST of another node is not
    // this node's.
    struct Case {
        const char *identity;  // null: none (UNAUTHENT)
        pv_uint32_t error;
    } cases[] = {
        {"joe@nodeB", kErrRmNotAvailable},
        {"root@LOCALHOST", kErrNoAccess},
        {"ann@LOCALHOST", kErrNoAccess},
        {nullptr, kErrNoAccess},
    };
    pv_uint32_t seq = 40;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.identity != nullptr ? k.identity : "(none)");
        Command cmd;
        if (k.identity != nullptr) cmd.identity = identity_bytes(k.identity);
        // Wire::out keeps the answers of the earlier cases, so the reading below starts from here.
        size_t from = Wire::out.size();
        feed(2, datagram(PEER_KIND_COMMAND, ++seq, 7, 1, 1, cmd.bytes()));
        // The ctb the message became, on the routing queue.
        ASSERT_NE(routing_queue.head, nullptr);
        // Valid only until route_all: answering the command frees the ctb, which is why all its
        // fields are checked before that.
        ctb *c = routing_queue.head->cmd;
        EXPECT_EQ(c->session, pci_find_peer(2));
        EXPECT_EQ(c->flags & (CTB_FROM_PEER | CTB_LOCAL_ONLY | CTB_CLASS_CMD | CTB_MTYPE_MASK),
                  CTB_FROM_PEER | CTB_LOCAL_ONLY | CTB_CLASS_CMD | 0x2000);
        // The sender's index and sequence are kept with the command. They come back in the trailer
        // of the answer, and that is how the requesting node finds its waiting block.
        EXPECT_EQ(c->peer_id[0], 7u);
        EXPECT_EQ(c->peer_id[1], seq);
        EXPECT_EQ(c->cmd[0].token, 0u);
        // The sending node counts the other nodes itself, so for a class command just this node's
        // one answer is due here.
        EXPECT_EQ(c->cmd[0].expected, 1u);
        EXPECT_EQ(c->outstanding, 1u);
        if (k.identity != nullptr) {
            EXPECT_STREQ(static_cast<const identity_rec *>(c->identity)->text, k.identity);
        }
        route_all();
        flush_peers();
        std::vector<Bytes> rs = responses_sent(2, from);
        ASSERT_EQ(rs.size(), 1u);
        const Bytes &r = rs[0];
        EXPECT_EQ(get32(r, 8), 0u);  // the command's index
        EXPECT_EQ(get32(r, 12) & HUBCP_RSP_FLAG_LAST, HUBCP_RSP_FLAG_LAST);
        EXPECT_EQ(get32(r, 32), k.error);
        pv_uint32_t t = get32(r, 52);
        // The trailer is the last 16 bytes of the response, holding index, sequence, target and
        // flags.
        ASSERT_EQ(t, r.size() - 16);
        EXPECT_EQ(get32(r, t), 7u);
        EXPECT_EQ(get32(r, t + 4), seq);
        EXPECT_EQ(get32(r, t + 12) & 1, 1u);  // the last for its target
        EXPECT_EQ(ctbs_in_use(), 0);
    }
}

// A peer holds up to its cap of the tracking table, as much as one
// identity holds at its own node (a cluster-wide monitor's 20,000
// registrations stand at every peer): its commands past it are answered
// with the limit error at once, each command for each of its targets (the
// requesting node would otherwise wait for them until this node leaves),
// a registration acknowledged, and the peer is served again once its
// commands end.
TEST_F(PeerRecv, APeerHoldsUpToItsCapOfTheTrackingTable) {
    static_assert(kPeerCtbsMax > 20000);
    Command cmd;
    cmd.identity = identity_bytes("joe@nodeB");
    const Bytes data = cmd.bytes();
    pv_uint32_t seq = 100;
    // None of these commands is routed, so each keeps its ctb and the peer's count rises by one
    // per message until it stands at the cap.
    for (pv_uint32_t i = 0; i < kPeerCtbsMax; ++i)
        feed(2, datagram(PEER_KIND_COMMAND, ++seq, 7, 1, 1, data));
    lccb *peer = pci_find_peer(2);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->other_groups.count, kPeerCtbsMax);
    const pv_uint32_t in_use = ctbs_in_use();
    const size_t from = Wire::out.size();
    struct Past {
        Command cmd;
        Bytes entries;
        pv_uint16_t entry_count;
        // (command, target) of each answer, and word 1's registration bit
        std::vector<std::pair<pv_uint32_t, pv_uint32_t>> answers;
        bool registration;
    };
    Command handles = cmd;
    handles.class_cmd = false;
    // The second handle starts at command 1, so three answers are due: command 0 for target 0,
    // then command 1 for targets 0 and 1.
    handles.codes = {38, 39};  // online, offline: the first handle for both
    Command reg = cmd;
    reg.kind = CTB_KIND_REGISTER;
    reg.codes = {4};
    reg.packet.assign(64, 0);
    put32(reg.packet, 0, 64);
    std::vector<Past> past = {
        {cmd, {}, 0, {{0, 0}}, false},
        {handles,
         handle_entries({{handle_on(1, 10), 0}, {handle_on(1, 11), 1}}),
         2,
         {{0, 0}, {1, 0}, {1, 1}},
         false},
        {reg, {}, 0, {{0, 0}}, true},
    };
    std::vector<pv_uint32_t> seqs;
    for (const Past &p : past) {
        seqs.push_back(++seq);
        feed(2, datagram(PEER_KIND_COMMAND, seq, 7, 1, 1, p.cmd.bytes(), p.entries, p.entry_count));
    }
    // A refused command must leave both counts where they were. Its answers are built straight
    // from the message, without a ctb to hang them on.
    EXPECT_EQ(peer->other_groups.count, kPeerCtbsMax) << "a command past the cap was taken";
    EXPECT_EQ(ctbs_in_use(), in_use) << "a refusal took a ctb";
    flush_peers();
    std::vector<Bytes> rs = responses_sent(2, from);
    size_t at = 0;
    for (size_t k = 0; k < past.size(); ++k) {
        SCOPED_TRACE(k);
        for (auto [command, target] : past[k].answers) {
            ASSERT_LT(at, rs.size()) << "an answer is missing";
            const Bytes &r = rs[at++];
            EXPECT_EQ((get32(r, 4) & 0x40000000) != 0, past[k].registration);
            EXPECT_EQ(get32(r, 32), kErrDaemonLimit);
            // The text names the limit that was hit. Here it is the peer's own cap; the next test
            // looks for "ctb table", the limit of the shared part.
            EXPECT_NE(std::string(r.begin(), r.end()).find("peer ctbs"), std::string::npos);
            pv_uint32_t t = get32(r, 52);
            ASSERT_EQ(t, r.size() - 16);
            EXPECT_EQ(get32(r, t), 7u);
            EXPECT_EQ(get32(r, t + 4), seqs[k]);
            EXPECT_EQ(get32(r, t + 12) & 1, 1u);
            // For a registration only the acknowledgement bit, the error and the reference are
            // checked. The other two are compared by command and target, in the order of the list
            // above.
            if (!past[k].registration) {
                EXPECT_EQ(get32(r, 8), command);
                EXPECT_EQ(get32(r, t + 8), target);
                EXPECT_EQ(get32(r, 12) & HUBCP_RSP_FLAG_LAST, HUBCP_RSP_FLAG_LAST);
            }
        }
    }
    // No answer may be left over either: the three messages give 1 + 3 + 1 = 5.
    EXPECT_EQ(at, rs.size());
    // Routing answers and frees the commands held since the start, which brings the count to 0 and
    // makes room again.
    route_all();
    flush_peers();
    EXPECT_EQ(peer->other_groups.count, 0u);
    feed(2, datagram(PEER_KIND_COMMAND, ++seq, 7, 1, 1, data));
    EXPECT_EQ(peer->other_groups.count, 1u);
    route_all();
    flush_peers();
}

// A peer's cap is no reservation: it draws on the part of the table that
// root's local sessions and the daemon's own commands leave, and with
// that part taken its command is answered at once while root's sessions
// still find room.
TEST_F(PeerRecv, APeerDrawsOnTheSharedPartOfTheTable) {
    // These ctbs belong to no session. The peer's own count stays at 0, so only the shared limit
    // can be the reason for the refusal.
    std::vector<ctb *> fill;
    while (::ctbs_in_use() < kCtbSharedMax) fill.push_back(alloc_ctb(1, nullptr, 0, nullptr, 0));
    Command cmd;
    cmd.identity = identity_bytes("joe@nodeB");
    const size_t from = Wire::out.size();
    feed(2, datagram(PEER_KIND_COMMAND, 101, 7, 1, 1, cmd.bytes()));
    lccb *peer = pci_find_peer(2);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->other_groups.count, 0u);
    EXPECT_EQ(::ctbs_in_use(), kCtbSharedMax);
    flush_peers();
    std::vector<Bytes> rs = responses_sent(2, from);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(get32(rs[0], 32), kErrDaemonLimit);
    EXPECT_NE(std::string(rs[0].begin(), rs[0].end()).find("ctb table"), std::string::npos);
    // A bare lccb on the stack, never connected; it only carries the fields that mark a local
    // session of root into mcp_ctb_room.
    lccb root{};
    root.socket = 5;  // a local session of uid 0
    root.peer_uid = 0;
    // A null table means there is room. The same moment gives root room and the peer none.
    EXPECT_EQ(mcp_ctb_room(&root).table, nullptr);
    EXPECT_STREQ(mcp_ctb_room(peer).table, "ctb table");
    for (ctb *c : fill) free_ctb_check(c);
}

TEST_F(PeerRecv, HandlesOfACommandBecomeLocalTargetsThatAnswerPerTarget) {
    // An ordered group of two commands; the first handle is for both, the
    // second only for the second command.
    Command cmd;
    cmd.class_cmd = false;
    cmd.codes = {38, 39};  // online, offline
    cmd.identity = identity_bytes("joe@nodeB");
    feed_message(3, PEER_KIND_COMMAND, 5, cmd.bytes(),
                 handle_entries({{handle_on(1, 10), 0}, {handle_on(1, 11), 1}}), 2);
    ASSERT_NE(routing_queue.head, nullptr);
    ctb *c = routing_queue.head->cmd;
    EXPECT_EQ(c->cmd[0].expected, 1u);
    EXPECT_EQ(c->cmd[1].expected, 2u);
    // Command 0 is due from the first handle alone and command 1 from both, so 1 + 2 = 3 answers
    // are outstanding.
    EXPECT_EQ(c->outstanding, 3u);
    auto *t = static_cast<rhcl *>(c->local_targets);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->count, 2u);
    EXPECT_EQ(t->entry[0].rhcb->handle.id.id1, 10u);
    EXPECT_EQ(rhcl_cmd_index(t->entry[0]), 0);
    EXPECT_EQ(rhcl_cmd_index(t->entry[1]), 1);
    // Both handles lie on node 1, which is this node, so nothing has to be passed on to another
    // peer.
    EXPECT_EQ(c->peer_targets, nullptr);
    route_all();
    flush_peers();
    // The manager is not there: each target answers each of its commands,
    // naming the target by its place in the list the peer sent.
    std::vector<Bytes> rs = responses_sent(3);
    ASSERT_EQ(rs.size(), 3u);
    std::vector<std::pair<pv_uint32_t, pv_uint32_t>> got;  // command, target
    for (const Bytes &r : rs) {
        // The place in the peer's list is what comes back, not the handle: target 0 is the handle
        // with id 10 and target 1 the one with id 11.
        pv_uint32_t at = get32(r, 52);
        EXPECT_EQ(get32(r, 32), kErrRmNotAvailable);
        EXPECT_EQ(get32(r, at + 12) & 1, 1u);
        got.emplace_back(get32(r, 8), get32(r, at + 8));
    }
    EXPECT_EQ(got, (std::vector<std::pair<pv_uint32_t, pv_uint32_t>>{{0, 0}, {1, 0}, {1, 1}}));
    EXPECT_EQ(ctbs_in_use(), 0);
}

// A kind that is not served must leave neither a queued command nor a ctb, and must not disturb
// the peer's session: the ordinary command at the end still gets its one answer.
TEST_F(PeerRecv, KindsThisNodeDoesNotServeAreIgnored) {
    for (pv_uint8_t kind : {3, 5, 9}) {
        Command cmd;
        cmd.kind = kind;
        cmd.identity = identity_bytes("joe@nodeB");
        feed_message(2, PEER_KIND_COMMAND, kind, cmd.bytes());
        EXPECT_EQ(routing_queue.head, nullptr) << int{kind};
        EXPECT_EQ(ctbs_in_use(), 0) << int{kind};
    }
    // The peer is still served.
    Command ok;
    ok.identity = identity_bytes("joe@nodeB");
    feed_message(2, PEER_KIND_COMMAND, 20, ok.bytes());
    EXPECT_NE(routing_queue.head, nullptr);
    route_all();
    flush_peers();
    EXPECT_EQ(responses_sent(2).size(), 1u);
}

// ---- Responses from peers ----

TEST_F(PeerRecv, AResponseOfThreeNodesReachesTheClientThriceLastOnlyOnTheLast) {
    lccb *s = session();
    ctb *c = client_group(s, 1);
    // The class has nodes 1 to 4 and this node is node 1, so three peers owe an answer.
    ASSERT_EQ(c->outstanding, 3u);
    auto [i2, q2] = block_to(2);
    auto [i3, q3] = block_to(3);
    auto [i4, q4] = block_to(4);
    // A partial answer of node 2 first (not its last), then each node's last.
    // Every responder marks its answer last: the client sees it only once.
    struct Step {
        int node;
        pv_uint32_t index, seq;
        bool last;
    } steps[] = {{2, i2, q2, false}, {3, i3, q3, true}, {2, i2, q2, true}, {4, i4, q4, true}};
    std::vector<bool> marks;
    for (const Step &k : steps) {
        feed_message(
            k.node, PEER_KIND_RESPONSE, 50,
            records({response(0x9, 0, HUBCP_RSP_FLAG_LAST, 0, k.index, k.seq, 0, k.last)}));
        for (const Words &w : client_answers(s)) {
            EXPECT_EQ(w[2], 100u);          // the client's token
            EXPECT_EQ(w[13], 0xFFFFFFFFu);  // no trailer
            // The client gets the response without the peer trailer: 88 - 16 = 72 bytes, with the
            // trailer offset set to 0xFFFFFFFF.
            EXPECT_EQ(w[0], 72u);
            marks.push_back((w[3] & HUBCP_RSP_FLAG_LAST) != 0);
        }
    }
    // The partial answer leaves 3 outstanding; the answers of nodes 3, 2 and 4 take it to 2, 1 and
    // 0. Only the one that reaches 0 carries the last mark to the client, although every response
    // came in with it set.
    EXPECT_EQ(marks, (std::vector<bool>{false, false, false, true}));
    EXPECT_EQ(ctbs_in_use(), 0);
}

// An answer is matched by index, sequence and sending node together. Each case has one of the
// three wrong, and must neither reach the client nor change the count.
TEST_F(PeerRecv, AnswersThatNameNoWaitingBlockAreDropped) {
    lccb *s = session();
    ctb *c = client_group(s, 1);
    auto [i2, q2] = block_to(2);
    struct Case {
        const char *what;
        int node;
        pv_uint32_t index, seq;
    } cases[] = {
        {"stale sequence", 2, i2, q2 + 1},
        {"another node's block", 3, i2, q2},
        {"no block", 2, 4000, q2},
    };
    for (const Case &k : cases) {
        feed_message(k.node, PEER_KIND_RESPONSE, 60,
                     records({response(0x9, 0, 0, 0, k.index, k.seq, 0, true)}));
        EXPECT_TRUE(client_answers(s).empty()) << k.what;
        EXPECT_EQ(c->outstanding, 3u) << k.what;
    }
    // The right answer still counts.
    feed_message(2, PEER_KIND_RESPONSE, 61, records({response(0x9, 0, 0, 0, i2, q2, 0, true)}));
    EXPECT_EQ(client_answers(s).size(), 1u);
    EXPECT_EQ(c->outstanding, 2u);
    // Nodes 3 and 4 answer as well, so that the group ends and its ctb is freed before TearDown
    // looks at the tables.
    for (int node : {3, 4}) {
        auto [i, q] = block_to(node);
        feed_message(node, PEER_KIND_RESPONSE, 62,
                     records({response(0x9, 0, 0, 0, i, q, 0, true)}));
    }
    EXPECT_EQ(client_answers(s).size(), 2u);
}

// With handles, the one block to node 2 keeps a list with an entry for each target. An entry
// stands at the command whose answer is due next and moves on with each last answer, so answers
// are tracked for each target and each command separately.
TEST_F(PeerRecv, AnswersPerHandleAdvanceTheirEntryAndCountEachCommand) {
    lccb *s = session();
    // Two commands on two handles of node 2: four final answers in all.
    ctb *c = client_group(s, 2, CTB_CLIENT, {handle_on(2, 1), handle_on(2, 2)});
    ASSERT_EQ(c->outstanding, 4u);
    auto [i, q] = block_to(2);
    ASSERT_NE(c->smbs, nullptr);
    auto *hl = static_cast<rhcl *>(c->smbs->handles);
    ASSERT_NE(hl, nullptr);
    ASSERT_EQ(hl->count, 2u);
    // Target 1 partly answered for command 0: its entry is marked, nothing counted.
    feed_message(2, PEER_KIND_RESPONSE, 70, records({response(0x9, 0, 0, 0, i, q, 1, false)}));
    // Bit 0x2 of the entry records that a partial answer was seen; the count stays at 4 because
    // only a last answer lowers it.
    EXPECT_EQ(rhcl_entry_flags(hl->entry[1]) & 0x2, 0x2);
    EXPECT_EQ(c->outstanding, 4u);
    // Target 1 finishes command 0 before target 0 does: targets may answer in any order among
    // themselves, while each one goes through the commands in sequence.
    struct Step {
        pv_uint32_t cmd, target;
    } steps[] = {{0, 1}, {0, 0}, {1, 0}, {1, 1}};
    std::vector<std::pair<pv_uint32_t, bool>> got;  // token, last mark
    for (const Step &k : steps)
        feed_message(2, PEER_KIND_RESPONSE, 71,
                     records({response(0x9, k.cmd, 0, 0, i, q, k.target, true)}));
    for (const Words &w : client_answers(s)) got.emplace_back(w[2], (w[3] & 1) != 0);
    // Token 100 comes three times, once for the partial answer and twice for the last ones, with
    // the mark on the final one. Token 101 comes twice, marked on the second.
    EXPECT_EQ(got, (std::vector<std::pair<pv_uint32_t, bool>>{
                       {100, false}, {100, false}, {100, true}, {101, false}, {101, true}}));
    EXPECT_EQ(ctbs_in_use(), 0);
}

TEST_F(PeerRecv, ANodeThatLeavesAfterSomeLastAnswersFailsOnlyTheCommandsStillOpen) {
    lccb *s = session();
    ctb *c = client_group(s, 2);
    // Two commands for three nodes make 6 answers.
    ASSERT_EQ(c->outstanding, 6u);
    auto [i2, q2] = block_to(2);
    smb *b2 = nullptr;
    for (smb *b = c->smbs; b != nullptr; b = b->next)
        if (b->node == 2) b2 = b;
    ASSERT_NE(b2, nullptr);
    // Node 2 gives command 0 its last answer, then leaves: command 1
    // alone gets the node's error.
    feed_message(2, PEER_KIND_RESPONSE, 63, records({response(0x9, 0, 0, 0, i2, q2, 0, true)}));
    EXPECT_EQ(c->outstanding, 5u);
    // Called directly on the block in place of a change of membership. Command 0 already has node
    // 2's answer, so only command 1 is failed and the count drops by one, not two.
    pci_no_node_error(b2);
    EXPECT_EQ(c->outstanding, 4u);
    // Both commands now wait for nodes 3 and 4 only: one lost node 2 through its answer, the other
    // through the error.
    EXPECT_EQ(c->cmd[0].expected, 2u);
    EXPECT_EQ(c->cmd[1].expected, 2u);
    std::vector<pv_uint32_t> tokens;
    for (const Words &w : client_answers(s)) tokens.push_back(w[2]);
    EXPECT_EQ(tokens, (std::vector<pv_uint32_t>{100, 101}));
    // The others answer both: each command's last answer is marked and
    // the group is freed.
    std::vector<std::pair<pv_uint32_t, bool>> got;
    for (int node : {3, 4}) {
        auto [i, q] = block_to(node);
        for (pv_uint32_t cmd : {0u, 1u})
            feed_message(node, PEER_KIND_RESPONSE, 64,
                         records({response(0x9, cmd, 0, 0, i, q, 0, true)}));
    }
    for (const Words &w : client_answers(s)) got.emplace_back(w[2], (w[3] & 1) != 0);
    // Node 3 answers both commands while node 4 is still due, so neither is marked. Node 4's
    // answers are the last of each.
    EXPECT_EQ(got, (std::vector<std::pair<pv_uint32_t, bool>>{
                       {100, false}, {101, false}, {100, true}, {101, true}}));
    EXPECT_EQ(ctbs_in_use(), 0);
}

// A last answer that arrives twice must be counted once. Counted twice, it would stand in for
// another node or handle that has not answered, and the group would end too early.
TEST_F(PeerRecv, ARepeatedLastAnswerIsDroppedBeforeItIsCounted) {
    struct Case {
        const char *what;
        int commands;
        std::vector<pv_resource_handle_t> handles;
        // Class command: 3 - 1 = 2. Group of two: 2 x 3 - 1 = 5. One command on two handles: 2 - 1
        // = 1.
        pv_uint32_t outstanding;  // once each node's first answer counted
    } cases[] = {
        {"a class command", 1, {}, 2},
        {"a class group, its first command", 2, {}, 5},
        {"a handle whose entry moved on", 1, {handle_on(2, 1), handle_on(2, 2)}, 1},
    };
    for (const Case &k : cases) {
        lccb *s = session();
        ctb *c = client_group(
            s, k.commands, k.handles.empty() ? CTB_CLIENT | CTB_CLASS_CMD : CTB_CLIENT, k.handles);
        pv_uint32_t i = 0, q = 0;
        // Read from the ctb's own block, since Wire::out still holds the packets of the cases
        // before and block_to would return the first of them.
        for (smb *b = c->smbs; b != nullptr; b = b->next)
            if (b->node == 2) i = b->index, q = b->sequence;
        for (int n = 0; n < 2; ++n)
            feed_message(2, PEER_KIND_RESPONSE, 65,
                         records({response(0x9, 0, 0, 0, i, q, 0, true)}));
        EXPECT_EQ(c->outstanding, k.outstanding) << k.what;
        std::vector<Words> got = client_answers(s);
        ASSERT_EQ(got.size(), 1u) << k.what;
        // The client gets the first copy only, without the last mark, because other answers are
        // still due.
        EXPECT_EQ(got[0][3] & HUBCP_RSP_FLAG_LAST, 0u) << k.what;
        EXPECT_EQ(ctbs_in_use(), 1) << k.what;
        // What is still due is answered and frees the group.
        std::vector<smb *> blocks;
        // The pointers are collected first: an error on a block may finish the group and free the
        // ctb, and c->smbs could then no longer be followed.
        for (smb *b = c->smbs; b != nullptr; b = b->next) blocks.push_back(b);
        if (k.handles.empty())
            for (smb *b : blocks) pci_no_node_error(b);
        else  // the other handle's answer (its class's error routine takes no handle)
            feed_message(2, PEER_KIND_RESPONSE, 66,
                         records({response(0x9, 0, 0, 0, i, q, 1, true)}));
        client_answers(s);
        EXPECT_EQ(ctbs_in_use(), 0) << k.what;
    }
}

// An event is not an answer to a waiting block. It names the registration by the ctb's index in
// word 4 and its sequence in the trailer; on the way to the client word 4 is replaced by the id
// from the registration's packet.
TEST_F(PeerRecv, AnEventIsForwardedToItsRegistrationsClientUnderItsId) {
    lccb *s = session();
    Bytes loc = hubclient::locale_block("C");
    ctb *x = alloc_ctb(1, loc.data(), static_cast<pv_uint32_t>(loc.size()), nullptr, 0);
    x->kind = CTB_KIND_REGISTER;
    x->session = s;
    x->cmd_buf = alloc_xcb(nullptr, 1, 64, 0);
    x->cmd_buf->used = 1;
    std::memset(x->cmd_buf->entry[0].data, 0, 64);
    pv_uint32_t reg_id = 0x10002;
    // Byte 12 of the registration's packet is where the id is taken from; the client's copy of the
    // event must show it in word 4.
    std::memcpy(static_cast<unsigned char *>(x->cmd_buf->entry[0].data) + 12, &reg_id, 4);
    auto event = [&](pv_uint32_t seq) {
        Bytes r = response(0x20000006, 0, 0, 0, 0, seq, 0, false);
        // Overwrites word 4 of the common header with the ctb's index; the trailer's own index
        // field stays 0.
        put32(r, 16, x->index);
        return records({r});
    };
    // The index is right but the sequence is one too high, as for an event meant for another use
    // of the same table slot; nothing may reach the client.
    feed_message(2, PEER_KIND_RESPONSE, 80, event(x->sequence + 1));  // not this registration's
    EXPECT_TRUE(client_answers(s).empty());
    feed_message(2, PEER_KIND_RESPONSE, 81, event(x->sequence));
    std::vector<Words> got = client_answers(s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][1], 0x20000006u);
    EXPECT_EQ(got[0][4], reg_id);
    EXPECT_EQ(got[0][0], 72u);
    EXPECT_EQ(got[0][13], 0xFFFFFFFFu);
    x->session = nullptr;
    EXPECT_EQ(free_ctb_check(x), 1);
}

// ---- Match-set answers ----

TEST_F(PeerRecv, AMatchSetAnswerUpdatesItsRegistrationPacketByPacket) {
    Bytes loc = hubclient::locale_block("C");
    ctb *x = alloc_ctb(1, loc.data(), static_cast<pv_uint32_t>(loc.size()), nullptr, 0);
    x->kind = CTB_KIND_REGISTER;
    x->target_class = 1;
    x->flags |= CTB_EVENT_REG;
    auto handles = [](pv_uint32_t n) {
        Bytes b;
        for (pv_uint32_t k = 0; k < n; ++k) {
            pv_resource_handle_t h = handle_on(2, k);
            auto *p = reinterpret_cast<const unsigned char *>(&h);
            b.insert(b.end(), p, p + sizeof h);
        }
        return b;
    };
    // The 16 bytes at the start of a match-set answer: outcome, the registration's index and
    // sequence, and the kind of change. Only the first packet of a message carries them.
    auto record = [&](pv_uint32_t outcome, pv_uint32_t seq, pv_uint32_t change) {
        Bytes r(16, 0);
        put32(r, 0, outcome);
        put32(r, 4, x->index);
        put32(r, 8, seq);
        put32(r, 12, change);
        return r;
    };
    // 201 + 201 + 5 handles of a complete match set in three packets.
    pv_uint32_t counts[] = {201, 201, 5};
    // The entries follow the header and the data: at 32 + 16 = 48 in the first packet, which
    // carries the record, and at 32 in the others, which have no data.
    for (pv_uint16_t p = 1; p <= 3; ++p)
        feed(2, datagram(PEER_KIND_SAMI, 90, 7, p, 3, p == 1 ? record(0, x->sequence, 2) : Bytes{},
                         handles(counts[p - 1]), static_cast<pv_uint16_t>(counts[p - 1]),
                         p == 1 ? 48 : 32));
    ASSERT_EQ(event_calls.size(), 3u);
    // Bit 1 marks the first packet and bit 2 the last: 1, 0, 2 for three packets, and 3 for a
    // message of one packet.
    int modes[] = {1, 0, 2};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(event_calls[k].what, 'a');
        EXPECT_EQ(event_calls[k].x, x);
        EXPECT_EQ(event_calls[k].n, counts[k]);
        // Packets 2 and 3 carry no record, so their change and registration come from what the
        // first packet established.
        EXPECT_EQ(event_calls[k].change, 2);
        EXPECT_EQ(event_calls[k].mode, modes[k]);
        EXPECT_EQ(event_calls[k].node_or_error, 2u);
    }
    // One packet is first and last; removals go to the remove step.
    event_calls.clear();
    feed(2, datagram(PEER_KIND_SAMI, 91, 7, 1, 1, record(0, x->sequence, 1), handles(3), 3, 48));
    feed(2, datagram(PEER_KIND_SAMI, 92, 7, 1, 1, record(0, x->sequence, 3), handles(2), 2, 48));
    ASSERT_EQ(event_calls.size(), 2u);
    EXPECT_EQ(event_calls[0].mode, 3);
    EXPECT_EQ(event_calls[0].change, 1);
    EXPECT_EQ(event_calls[1].what, 'r');
    EXPECT_EQ(event_calls[1].n, 2u);
    // Errors become error events with their messages' numbers and the
    // peer's text, each stamped with a time taken for it; a stale
    // registration sequence is dropped.
    event_calls.clear();
    clock_reads = 0;
    evgen_set_clock(counting_clock);
    struct Err {
        pv_uint32_t outcome;
        const char *text;
        pv_uint32_t error;
        int msg;
        const char *seen;
    } errs[] = {{1, "rm ended", 0x4000D, 129, "rm ended"},
                {2, "", 0x4000E, 130, "(none)"},
                {3, "denied", 0x40010, 135, "denied"}};
    for (const Err &e : errs) {
        // The text travels with its terminating zero, so an empty text is still one byte long. It
        // reaches the events room as null, which the recorder shows as "(none)".
        Bytes text(e.text, e.text + std::strlen(e.text) + 1);
        Bytes d = record(e.outcome, x->sequence, 0);
        Bytes b = datagram(PEER_KIND_SAMI, 93, 7, 1, 1, d);
        // The text goes in after the header was written, so data_length stays at the record's 16
        // bytes and the text lies behind the counted data.
        append(b, text);
        feed(2, b);
    }
    feed(2,
         datagram(PEER_KIND_SAMI, 94, 7, 1, 1, record(0, x->sequence + 1, 1), handles(1), 1, 48));
    ASSERT_EQ(event_calls.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(event_calls[k].what, 'e');
        EXPECT_EQ(event_calls[k].node_or_error, errs[k].error);
        EXPECT_EQ(event_calls[k].msg, errs[k].msg);
        EXPECT_EQ(event_calls[k].text, errs[k].seen);
        // The clock was read exactly once more by each error event: 1, 2, 3. A time shared between
        // the messages would leave the number standing still.
        EXPECT_EQ(event_calls[k].clock_reads, k + 1);
    }
    evgen_set_clock(nullptr);
    x->flags &= ~CTB_EVENT_REG;
    EXPECT_EQ(free_ctb_check(x), 1);
}

// ---- Inconsistent messages ----

TEST_F(PeerRecv, InconsistentMessagesAreDroppedAndThePeerIsStillServed) {
    lccb *s = session();
    // A registration and an internal command (not a handle fetch) wait
    // for node 2; a command with one handle on node 2.
    ctb *reg = client_group(s, 1);
    reg->kind = CTB_KIND_REGISTER;  // its block was counted as a command's
    ctb *internal = client_group(nullptr, 1, CTB_INTERNAL | CTB_CLASS_CMD);
    ctb *by_handle = client_group(s, 1, CTB_CLIENT, {handle_on(2, 1)});
    // Finds the group's own block to node 2. Three groups have sent to that node, and block_to
    // would give the first one's for all of them.
    auto block = [&](ctb *c) {
        for (smb *b = c->smbs; b != nullptr; b = b->next)
            if (b->node == 2) return std::make_pair(pv_uint32_t{b->index}, b->sequence);
        ADD_FAILURE() << "no block to node 2";
        return std::make_pair(pv_uint32_t{0}, pv_uint32_t{0});
    };
    auto [ri, rq] = block(reg);
    auto [ii, iq] = block(internal);
    auto [hi, hq] = block(by_handle);
    Bytes no_trailer = response(0x9, 0, 0, 0, hi, hq, 0, true);
    // Sets the trailer offset to the value for no trailer. The 16 bytes are still there, but the
    // response no longer says so and cannot be matched to a block.
    put32(no_trailer, 52, 0xFFFFFFFFu);
    Command bad_identity;
    bad_identity.identity = identity_bytes("joe@nodeB");
    put32(bad_identity.identity, 4, 2);  // kind 2
    Command other_class;
    other_class.class_cmd = false;
    other_class.codes = {38};
    Command short_data;
    Bytes cut = short_data.bytes();
    // The header's lengths still describe the full packet, so the parts add up to 8 bytes more
    // than the message has.
    cut.resize(cut.size() - 8);  // the packet runs out
    Bytes sami_short(12, 0);
    // A dynamic query of attribute 20 (Load) by handle, sent without its handle.
    Command query;
    query.kind = CTB_KIND_QUERY_D;
    query.class_cmd = false;
    query.codes = {13};
    query.identity = identity_bytes("joe@nodeB");
    query.packet.assign(32, 0);
    // The first word is the packet's length, 32. The attribute's number stands at byte 24, and the
    // word at byte 28 has the bit of the same number set.
    for (auto [at, v] :
         {std::pair<size_t, pv_uint32_t>{0, 32}, {16, 28}, {20, 1}, {24, 20}, {28, 1u << 20}})
        put32(query.packet, at, v);
    struct Case {
        const char *what;
        Bytes bytes;
    } cases[] = {
        {"data that runs out", datagram(PEER_KIND_COMMAND, 1, 7, 1, 1, cut)},
        {"a bad identity", datagram(PEER_KIND_COMMAND, 2, 7, 1, 1, bad_identity.bytes())},
        {"a handle of another class", datagram(PEER_KIND_COMMAND, 3, 7, 1, 1, other_class.bytes(),
                                               handle_entries({{handle_on(1, 5, 2), 0}}), 1)},
        {"a response without trailer",
         datagram(PEER_KIND_RESPONSE, 4, 7, 1, 1, records({no_trailer}))},
        {"a registration answer without the registration bit",
         datagram(PEER_KIND_RESPONSE, 5, 7, 1, 1,
                  records({response(0x9, 0, 0, 0, ri, rq, 0, true)}))},
        {"a target beyond the handle list",
         datagram(PEER_KIND_RESPONSE, 6, 7, 1, 1,
                  records({response(0x9, 0, 0, 0, hi, hq, 1, true)}))},
        {"an answer to an internal command",
         datagram(PEER_KIND_RESPONSE, 7, 7, 1, 1,
                  records({response(0x9, 0, 0, 0, ii, iq, 0, true)}))},
        {"a command index beyond the group",
         datagram(PEER_KIND_RESPONSE, 8, 7, 1, 1,
                  records({response(0x9, 3, 0, 0, hi, hq, 0, true)}))},
        {"a match-set answer of 12 bytes", datagram(PEER_KIND_SAMI, 9, 7, 1, 1, sami_short)},
        {"a query by handle without handles",
         datagram(PEER_KIND_COMMAND, 13, 7, 1, 1, query.bytes())},
    };
    // The three groups above hold their ctbs throughout, so each case is compared with this count
    // and not with 0.
    int ctbs = ctbs_in_use();
    for (const Case &k : cases) {
        feed(2, k.bytes);
        // A dropped message must show nowhere: nothing queued, no ctb taken, nothing sent to the
        // client, no event, and all three groups still waiting for as many answers as before.
        EXPECT_EQ(routing_queue.head, nullptr) << k.what;
        EXPECT_EQ(ctbs_in_use(), ctbs) << k.what;
        EXPECT_TRUE(client_answers(s).empty()) << k.what;
        EXPECT_EQ(reg->outstanding, 3u) << k.what;
        EXPECT_EQ(internal->outstanding, 3u) << k.what;
        EXPECT_EQ(by_handle->outstanding, 1u) << k.what;
        EXPECT_TRUE(event_calls.empty()) << k.what;
    }
    // A registration's answer counts once: a second one is out of turn.
    Bytes ack = records({response(0x40000000 | 0x9, 0, 0, 0, ri, rq, 0, true)});
    feed_message(2, PEER_KIND_RESPONSE, 10, ack);
    EXPECT_EQ(reg->outstanding, 2u);
    feed_message(2, PEER_KIND_RESPONSE, 11, ack);
    EXPECT_EQ(reg->outstanding, 2u);
    // The peer is still served, and what waits is answered in the end.
    feed_message(2, PEER_KIND_RESPONSE, 12, records({response(0x9, 0, 0, 0, hi, hq, 0, true)}));
    EXPECT_EQ(client_answers(s).size(), 1u);
    for (ctb *c : {reg, internal}) {
        // Nodes 3 and 4 never answer these two groups, so they are ended by hand: blocks marked
        // answered, nothing outstanding and no session, after which free_ctb_check lets the ctb
        // go.
        for (smb *b = c->smbs; b != nullptr; b = b->next) b->flags |= SMB_ANSWERED;
        c->outstanding = 0;
        c->session = nullptr;
        EXPECT_EQ(free_ctb_check(c), 1);
    }
}

}  // namespace
