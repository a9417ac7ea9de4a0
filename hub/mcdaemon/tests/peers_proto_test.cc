// The peer protocol in process: a scripted library in the place of
// librelay (what is sent, outcomes and datagrams on cue), a membership in
// hand, the fixture class table and client sessions over socketpairs.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <pv/hubcp_format.h>
#include <pv/testing/hubclient.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "class_fixture.h"
#include "clients/clients.h"
#include "commands/commands.h"
#include "net/nlm.h"
#include "peers/proto.h"
#include "road/road.h"
#include "support.h"

namespace {

using hubclient::Bytes;

// ---- The scripted library ----
struct Sent {
    int node;
    int handle;
    std::vector<Bytes> pieces;
    Bytes all() const {
        Bytes b;
        for (const Bytes &p : pieces) b.insert(b.end(), p.begin(), p.end());
        return b;
    }
};
struct Outcome {
    int node, handle, rc, err, use;
};
struct Datagram {
    int rc;
    int err;
    int node;
    Bytes bytes;
};
struct FakeRelay {
    static inline std::vector<Sent> sent;
    static inline std::vector<Outcome> tried, given_up;
    static inline std::deque<Datagram> inbox;
    static inline timeval next{-1, 0};
    static inline int retries, last_error;
    static inline std::set<int> members;
    static inline bool refuse;  // RelaySendMsg fails (no route yet)
    static inline size_t kept;  // bytes of each datagram kept (0: all)

    static void reset() {
        sent.clear();
        tried.clear();
        given_up.clear();
        inbox.clear();
        next = {-1, 0};
        retries = last_error = 0;
        members.clear();
        refuse = false;
        kept = 0;
    }
    static int init(const char *, RelayCallback, int *udp, int *) {
        *udp = -1;
        return 0;
    }
    static int set(int, int, int, int) { return 0; }
    static int send(int node, const iovec *iov, int n, int handle, unsigned) {
        if (refuse) {
            last_error = RELAY_E_NOROUTE;
            return -1;
        }
        Sent s{node, handle, {}};
        size_t room = kept != 0 ? kept : SIZE_MAX;
        for (int i = 0; i < n && room > 0; ++i) {
            auto *p = static_cast<const unsigned char *>(iov[i].iov_base);
            size_t k = std::min(room, iov[i].iov_len);
            s.pieces.emplace_back(p, p + k);
            room -= k;
        }
        sent.push_back(s);
        return 0;
    }
    static int recv(int *node, void *buffer, int *length, unsigned *) {
        Datagram d = inbox.front();
        inbox.pop_front();
        last_error = d.err;
        if (d.rc != 0) return d.rc;
        *node = d.node;
        std::memcpy(buffer, d.bytes.data(), d.bytes.size());
        *length = static_cast<int>(d.bytes.size());
        return 0;
    }
    static timeval next_time() { return next; }
    static int retry() {
        ++retries;
        return 0;
    }
    static int try_again(int node, int handle, int rc, int err, int use) {
        tried.push_back({node, handle, rc, err, use});
        return 0;
    }
    static int give_up(int node, int handle, int rc, int err, int use, int) {
        given_up.push_back({node, handle, rc, err, use});
        return 0;
    }
    static int error() { return last_error; }
    static int member(int node) { return members.count(node) != 0; }
};
const peer_relay_ops kFake = {FakeRelay::init,      FakeRelay::set,       FakeRelay::send,
                              FakeRelay::recv,      FakeRelay::next_time, FakeRelay::retry,
                              FakeRelay::try_again, FakeRelay::give_up,   FakeRelay::error};

double fake_now = 1000.0;
double clock_now() { return fake_now; }

// Complete messages as the receiving side is handed them: per packet its
// header and bytes.
std::vector<std::vector<Bytes>> received;
void take_message(lccb *peer) {
    auto *m = static_cast<xcb *>(peer->msg_buf);
    std::vector<Bytes> packets;
    for (int i = 0; i < m->used; ++i) {
        auto *p = static_cast<const unsigned char *>(m->entry[i].data);
        packets.emplace_back(p, p + m->entry[i].length);
    }
    received.push_back(packets);
    pci_free_message(peer);
}
const peer_receivers kTake = {take_message, take_message, take_message};

peer_pkt_hdr header_of(const Bytes &b) {
    peer_pkt_hdr h{};
    std::memcpy(&h, b.data(), sizeof h);
    return h;
}
Bytes packet(pv_uint8_t kind, pv_uint32_t seq, pv_uint16_t number, pv_uint16_t count,
             pv_uint32_t data_len, pv_uint32_t incarnation = 7) {
    peer_pkt_hdr h{};
    h.mark0 = 1;
    h.mark1 = 2;
    h.addressing = 1;
    h.kind = kind;
    h.sequence = seq;
    h.incarnation[0] = incarnation;
    h.index = 3;
    h.packet_number = number;
    h.packet_count = count;
    h.data_length = data_len;
    Bytes b(sizeof h + data_len, static_cast<unsigned char>(number));
    std::memcpy(b.data(), &h, sizeof h);
    return b;
}

// The data of a response message of n bytes: one record whose body ends
// in its trailer.
Bytes response_data(pv_uint32_t n) {
    Bytes d(n, 0);
    pv_uint32_t body = n - 8, trailer = body - 16;
    std::memcpy(d.data(), &body, 4);
    std::memcpy(d.data() + 8, &body, 4);
    std::memcpy(d.data() + 8 + 52, &trailer, 4);
    return d;
}

class PeerProto : public ::testing::Test {
  protected:
    void SetUp() override {
        sched_set_timer(&hubd_test::kVirtual);
        hubd_test::VirtualTimer::now = 0;
        hubd_flags = HUBD_CLUSTER_MODE;
        init_call_tables();
        clients_start();
        commands_start();
        FakeRelay::reset();
        received.clear();
        pci_set_relay(&kFake);
        pci_set_clock(clock_now);
        pci_set_membership(FakeRelay::member);
        pci_set_receivers(&kTake);
        saved_node_ = node_number;
        node_number = 1;
        for (auto &e : node_index_map) e = -1;
        next_node_index = 0;
        for (int n : {1, 2, 3, 4}) ASSERT_GE(assign_node_index(n), 0);
        for (int n : {1, 2, 3}) add_node_to_class_nlm(1, n);
        fake_now = 1000.0;
        pci_init_relay();
        peers_proto_start();
    }
    void TearDown() override {
        for (auto [c, lcid] : sessions_)
            if (lccb_for_lcid(lcid) == c) close_client_conn(c);
        for (int fd : fds_) close(fd);
        pci_reset_for_tests();
        free_class_nlms();
        while (work_queue != nullptr) {
            wwq_elem *e = work_queue;
            work_queue = e->next;
            free_wwq(e);
        }
        pci_set_relay(nullptr);
        pci_set_clock(nullptr);
        pci_set_membership(nullptr);
        pci_set_receivers(nullptr);
        road_set_peer_step(nullptr);
        cci_set_peer_writer(nullptr);
        sched_set_timer(nullptr);
        ctrl_loop_hooks = {};
        hubd_flags = 0;
        node_number = saved_node_;
    }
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
        sessions_.emplace_back(c, c->lcid);
        return c;
    }
    // A client command group ctb (kind 4) of n commands whose command
    // packet has packet_len bytes, with an identity of identity_len bytes
    // (0: none): its message has 32 + locale + identity + codes + packet.
    ctb *group(int n, pv_uint32_t packet_len, pv_uint32_t identity_len, lccb *s = nullptr) {
        Bytes loc = hubclient::locale_block("C");
        Bytes id(identity_len, 0x5A);
        if (identity_len >= 8) {
            std::memcpy(id.data(), &identity_len, 4);
            pv_uint32_t one = 1;
            std::memcpy(id.data() + 4, &one, 4);
        }
        ctb *c = alloc_ctb(n, loc.data(), static_cast<pv_uint32_t>(loc.size()),
                           identity_len ? id.data() : nullptr, 0);
        c->kind = CTB_KIND_RM_CMDGRP;
        c->target_class = 1;
        c->flags |= CTB_CLIENT | CTB_CLASS_CMD | 0x2000;
        for (int i = 0; i < n; ++i) {
            c->cmd[i].code = 9;  // enumerate
            c->cmd[i].token = 100 + static_cast<pv_uint32_t>(i);
        }
        c->cmd_buf = alloc_xcb(nullptr, 2, static_cast<int>(packet_len), 0);
        c->cmd_buf->used = 1;
        c->cmd_buf->entry[0].length = packet_len;
        auto *p = static_cast<unsigned char *>(c->cmd_buf->entry[0].data);
        for (pv_uint32_t i = 0; i < packet_len; ++i) p[i] = static_cast<unsigned char>(i * 7);
        std::memcpy(p, &packet_len, 4);
        if (s != nullptr) {
            c->session = s;
            c->locale = nullptr;
        }
        return c;
    }
    static pv_uint32_t locale_len() {
        return static_cast<pv_uint32_t>(hubclient::locale_block("C").size());
    }
    // The identity and packet sizes that give a message of total bytes.
    static void sizes_for(pv_uint32_t total, pv_uint32_t codes, pv_uint32_t *identity,
                          pv_uint32_t *packet) {
        pv_uint32_t rest = total - 32 - locale_len() - codes;
        *identity = 8 + (rest - 8) % 8;
        *packet = rest - *identity;
    }
    void route_to_peers(ctb *c) {
        gq_elem *e = static_cast<gq_elem *>(alloc_element(POOL_GENERIC_Q));
        e->next = nullptr;
        e->cmd = c;
        ++c->use_count;
        cmd_send_cmds(e);
    }
    // The responses queued for a session's client: error id, the detail's
    // message and arguments, and the last-response mark.
    struct Answer {
        pv_uint32_t error_id;
        std::string text;
        std::vector<std::string> args;
        bool last;
    };
    std::vector<Answer> answers(lccb *c) {
        std::vector<Answer> out;
        mcp_complete_response_queue();
        for (xcb *x = c->wq_head; x != nullptr; x = x->next) {
            // A client's responses lie packed in the buffers after the
            // header, which gives each one's offset in the message.
            auto *h = static_cast<const hubcp_msg_hdr_t *>(x->entry[0].data);
            Bytes all;
            for (int i = 1; i < x->used; ++i) {
                auto *d = static_cast<const unsigned char *>(x->entry[i].data);
                all.insert(all.end(), d, d + x->entry[i].length);
            }
            const pv_uint32_t header = h->hubcp_hdr_length, n = h->hubcp_item_count;
            EXPECT_EQ(header + all.size(), h->hubcp_length);
            for (pv_uint32_t i = 0; i < n; ++i) {
                pv_uint32_t from, to = h->hubcp_length;
                std::memcpy(&from, reinterpret_cast<const unsigned char *>(h + 1) + 4 * i, 4);
                if (i + 1 < n)
                    std::memcpy(&to, reinterpret_cast<const unsigned char *>(h + 1) + 4 * (i + 1),
                                4);
                if (from < header || to < from || to > h->hubcp_length) {
                    ADD_FAILURE() << "response " << i << " at " << from << " to " << to;
                    break;
                }
                const unsigned char *r = all.data() + (from - header);
                pv_uint32_t w[16];
                std::memcpy(w, r, sizeof w);
                // The error part is the common header's: read it with the
                // session answer's reader, its security buffer marked absent.
                Bytes b(r, r + (to - from));
                hubcp_session_rsp_t shape{};
                if (b.size() >= sizeof shape) {
                    pv_uint32_t none = HUBCP_NO_OFFSET;
                    std::memcpy(b.data() + offsetof(hubcp_session_rsp_t, hubcp_sec_offset), &none,
                                4);
                }
                hubclient::SessionAnswer d;
                EXPECT_EQ(hubclient::session_answer(b, &d), "");
                out.push_back({w[8], d.message, d.args, (w[3] & HUBCP_RSP_FLAG_LAST) != 0});
            }
        }
        return out;
    }

    hubd_test::Recorder recorder_;
    hubd_test::ClassFixture classes_;
    std::vector<std::pair<lccb *, pv_uint16_t>> sessions_;
    std::vector<int> fds_;
    pv_int32_t saved_node_ = 0;
};

// ---- Slicing ----

TEST_F(PeerProto, CommandMessagesAreSlicedAt4040Bytes) {
    FakeRelay::members = {2};
    struct Case {
        pv_uint32_t total;
        std::vector<pv_uint32_t> slices;
    } cases[] = {{4040, {4040}}, {4041, {4040, 1}}, {8081, {4040, 4040, 1}}, {512, {512}}};
    for (const Case &k : cases) {
        FakeRelay::sent.clear();
        pv_uint32_t identity = 0, pkt = 0;
        sizes_for(k.total, 8, &identity, &pkt);
        ctb *c = group(1, pkt, identity);
        c->flags |= CTB_ONE_NODE;
        c->nodes.node = 2;
        route_to_peers(c);
        EXPECT_EQ(c->outstanding, 1u);
        EXPECT_EQ(c->cmd[0].expected, 1u);
        pci_send_to_node();
        ASSERT_EQ(FakeRelay::sent.size(), k.slices.size()) << k.total;
        Bytes message;
        for (size_t i = 0; i < k.slices.size(); ++i) {
            const Sent &s = FakeRelay::sent[i];
            ASSERT_EQ(s.pieces.size(), 2u);
            peer_pkt_hdr h = header_of(s.pieces[0]);
            EXPECT_EQ(s.node, 2);
            EXPECT_EQ(h.mark0 * 0x10000 + h.mark1 * 0x100 + h.addressing, 0x010201);
            EXPECT_EQ(h.kind, PEER_KIND_COMMAND);
            EXPECT_EQ(h.sequence, c->smbs->sequence);
            EXPECT_EQ(h.index, c->smbs->index);
            EXPECT_EQ(std::memcmp(h.incarnation, &daemon_incarnation, 8), 0);
            EXPECT_EQ(h.packet_number, i + 1);
            EXPECT_EQ(h.packet_count, k.slices.size());
            EXPECT_EQ(h.data_length, k.slices[i]);
            EXPECT_EQ(h.entry_count, 0);
            EXPECT_EQ(s.pieces[1].size(), k.slices[i]);
            message.insert(message.end(), s.pieces[1].begin(), s.pieces[1].end());
        }
        ASSERT_EQ(message.size(), k.total);
        peer_cmd_hdr m{};
        std::memcpy(&m, message.data(), sizeof m);
        EXPECT_EQ(m.class_id, 1);
        EXPECT_EQ(m.flags, PEER_CMD_CLASS);
        EXPECT_EQ(m.ctb_kind, CTB_KIND_RM_CMDGRP);
        EXPECT_EQ(m.header_length, 32);
        EXPECT_EQ(m.command_count, 1u);
        EXPECT_EQ(m.four, 4u);
        EXPECT_EQ(m.locale_length, locale_len());
        EXPECT_EQ(m.identity_length, identity);
        EXPECT_EQ(m.codes_length, 8u);
        EXPECT_EQ(m.packet_length, pkt);
        pv_uint32_t at = 32 + locale_len() + identity;
        EXPECT_EQ(hubd_test::word(std::string(message.begin(), message.end()), at - identity),
                  identity);
        pv_uint16_t code = 0;
        std::memcpy(&code, message.data() + at, 2);
        EXPECT_EQ(code, 9);
        pv_uint32_t w0 = hubd_test::word(std::string(message.begin(), message.end()), at + 8);
        EXPECT_EQ(w0, pkt | 0x2000000u);
        // Every packet delivered: the message is finished, the client's
        // group waits for the peer's answer.
        for (const Sent &s : FakeRelay::sent) relay_callback(2, s.handle, 0, 0, 0);
        EXPECT_EQ(c->smbs->answered, k.slices.size());
        EXPECT_EQ(pci_open_messages(2), 0);
        c->outstanding = 0;
        c->cmd[0].expected = 0;
        free_ctb_check(c);
    }
    EXPECT_TRUE(road_tables_empty());
}

TEST_F(PeerProto, HandleEntriesFollowTheDataThenFillPacketsOf168) {
    FakeRelay::members = {2, 3};
    pv_uint32_t identity = 0, pkt = 0;
    sizes_for(4000, 8, &identity, &pkt);
    ctb *c = group(1, pkt, identity);
    c->flags &= ~CTB_CLASS_CMD;
    // 200 handles on node 2 and 2 on node 3, interleaved.
    std::vector<rsrc_hndl_cb> blocks(202);
    rhcl *r = alloc_rhcl(202);
    for (pv_uint32_t i = 0; i < 202; ++i) {
        int node = (i == 5 || i == 150) ? 3 : 2;
        blocks[i].handle.header = 1 | (static_cast<pv_uint32_t>(node) << 16);
        blocks[i].handle.id = {i, 0, 0, 0};
        blocks[i].ref_count = 1;
        r->entry[i].rhcb = &blocks[i];
        rhcl_set_entry(r->entry[i], 0, 0);
    }
    r->count = 202;
    c->peer_targets = r;
    c->outstanding = 202;  // as assigning the handles counted them
    c->cmd[0].expected = 202;
    route_to_peers(c);
    EXPECT_EQ(c->peer_targets, nullptr);
    EXPECT_EQ(c->outstanding, 202u);
    pci_send_to_node();
    std::vector<const Sent *> to2, to3;
    for (const Sent &s : FakeRelay::sent) (s.node == 2 ? to2 : to3).push_back(&s);
    ASSERT_EQ(to2.size(), 3u);
    struct Want {
        pv_uint32_t data;
        pv_uint16_t offset, entries;
    } want[] = {{4000, 4032, 1}, {0, 32, 168}, {0, 32, 31}};
    std::vector<pv_uint32_t> ids;
    for (size_t i = 0; i < 3; ++i) {
        Bytes b = to2[i]->all();
        peer_pkt_hdr h = header_of(b);
        EXPECT_EQ(h.packet_number, i + 1);
        EXPECT_EQ(h.packet_count, 3);
        EXPECT_EQ(h.data_length, want[i].data);
        EXPECT_EQ(h.entry_offset, want[i].offset);
        EXPECT_EQ(h.entry_count, want[i].entries);
        ASSERT_EQ(b.size(), h.entry_offset + 24u * h.entry_count);
        EXPECT_LE(b.size(), kPeerMaxPacket);
        for (int k = 0; k < h.entry_count; ++k) {
            peer_handle_entry e{};
            std::memcpy(&e, b.data() + h.entry_offset + 24 * k, 24);
            EXPECT_EQ(e.handle.header >> 16, 2u);
            ids.push_back(e.handle.id.id1);
        }
    }
    ASSERT_EQ(ids.size(), 200u);
    EXPECT_EQ(ids[5], 6u);  // node 3's handles are in its own message
    // Node 3's two: one after the data, one in a packet of its own.
    ASSERT_EQ(to3.size(), 2u);
    EXPECT_EQ(header_of(to3[0]->all()).entry_count, 1);
    EXPECT_EQ(header_of(to3[0]->all()).entry_offset, 4032);
    EXPECT_EQ(header_of(to3[1]->all()).entry_count, 1);
    EXPECT_EQ(header_of(to3[1]->all()).entry_offset, 32);
    // The send blocks keep the handle lists that answers are matched on.
    for (smb *s = c->smbs; s != nullptr; s = s->next)
        EXPECT_EQ(static_cast<rhcl *>(s->handles)->count, s->node == 2 ? 200u : 2u);
    for (const Sent &s : FakeRelay::sent) relay_callback(s.node, s.handle, 0, 0, 0);
    c->outstanding = 0;
    free_ctb_check(c);
    for (const rsrc_hndl_cb &h : blocks) EXPECT_EQ(h.ref_count, 0u);
    EXPECT_TRUE(road_tables_empty());
}

// ---- Destinations and counts ----

TEST_F(PeerProto, DestinationsAndResponseCounts) {
    FakeRelay::members = {2, 3, 4};
    struct Case {
        const char *what;
        std::vector<std::pair<pv_uint16_t, pv_uint16_t>> ranges;  // empty: the class map
        std::set<int> nodes;
    } cases[] = {
        {"class map: every other node", {}, {2, 3}},
        {"a range with this node", {{1, 3}}, {2, 3}},
        {"two ranges", {{4, 4}, {2, 2}}, {2, 4}},
    };
    for (const Case &k : cases) {
        FakeRelay::sent.clear();
        ctb *c = group(2, 64, 0);
        if (!k.ranges.empty()) {
            auto *l = static_cast<node_list *>(hubd_malloc(4 + 4 * k.ranges.size()));
            l->count = static_cast<pv_uint32_t>(k.ranges.size());
            for (size_t i = 0; i < k.ranges.size(); ++i)
                l->range[i] = {k.ranges[i].first, k.ranges[i].second};
            c->nodes.list = l;
        }
        route_to_peers(c);
        auto n = static_cast<pv_uint32_t>(k.nodes.size());
        EXPECT_EQ(c->outstanding, 2 * n) << k.what;
        EXPECT_EQ(c->cmd[0].expected, n) << k.what;
        EXPECT_EQ(c->cmd[1].expected, n) << k.what;
        pci_send_to_node();
        std::set<int> got;
        for (const Sent &s : FakeRelay::sent) got.insert(s.node);
        EXPECT_EQ(got, k.nodes) << k.what;
        // One message, formatted once: every node's packet has the same data.
        for (const Sent &s : FakeRelay::sent) EXPECT_EQ(s.pieces[1], FakeRelay::sent[0].pieces[1]);
        for (const Sent &s : FakeRelay::sent) relay_callback(s.node, s.handle, 0, 0, 0);
        c->outstanding = 0;
        free_ctb_check(c);
    }
    // A registration to its class's nodes leaves out where it is already
    // registered, and counts one response per send block.
    ctb *reg = group(1, 64, 0);
    reg->kind = CTB_KIND_REGISTER;
    reg->flags |= CTB_ONE_NODE2;
    reg->nodes2.node = 3;
    FakeRelay::sent.clear();
    route_to_peers(reg);
    EXPECT_EQ(reg->outstanding, 1u);
    pci_send_to_node();
    ASSERT_EQ(FakeRelay::sent.size(), 1u);
    EXPECT_EQ(FakeRelay::sent[0].node, 2);
    EXPECT_TRUE(check_node_in_nlm(static_cast<node_list_map *>(reg->nodes2.list), 2));
    EXPECT_TRUE(check_node_in_nlm(static_cast<node_list_map *>(reg->nodes2.list), 3));
    relay_callback(2, FakeRelay::sent[0].handle, 0, 0, 0);
    reg->outstanding = 0;
    free_ctb_check(reg);
    EXPECT_TRUE(road_tables_empty());
}

TEST_F(PeerProto, ANodeOutsideTheClusterGetsNoPacketAndAn406PerCommand) {
    FakeRelay::members = {2};
    lccb *s = session();
    // Node 2 is a member whose packets the library refuses: answered the
    // same way, with nothing left open.
    for (int node : {3, 4000, 2}) {
        FakeRelay::sent.clear();
        FakeRelay::refuse = node == 2;
        ctb *c = group(2, 64, 0, s);
        c->flags |= CTB_ONE_NODE;
        c->nodes.node = node;
        route_to_peers(c);
        pci_send_to_node();
        EXPECT_TRUE(FakeRelay::sent.empty()) << node;
        std::vector<Answer> a = answers(s);
        ASSERT_EQ(a.size(), 2u) << node;
        for (const Answer &x : a) {
            EXPECT_EQ(x.error_id, 0x40007u);
            EXPECT_EQ(x.text.rfind("2610-406 Cannot execute the command on node %1$d.", 0), 0u)
                << x.text;
            EXPECT_EQ(x.args, std::vector<std::string>{std::to_string(node)});
            EXPECT_TRUE(x.last);
        }
        while (xcb *x = s->wq_head) {
            s->wq_head = x->next;
            free_xcb(x);
        }
        s->wq_tail = nullptr;
        EXPECT_EQ(pci_open_messages(node), 0);
    }
    EXPECT_TRUE(road_tables_empty());
}

// Members that never acknowledge keep every send block open; once the
// table is full, the next command is refused with the limit error instead
// of ending the daemon, and nothing of it goes out.
TEST_F(PeerProto, AFullSendTableRefusesTheCommand) {
    FakeRelay::members = {2, 3, 4};
    auto to_members = [&](lccb *s) {
        ctb *c = group(1, 64, 0, s);
        auto *l = static_cast<node_list *>(hubd_malloc(sizeof(node_list) + 4));
        l->count = 1;
        l->range[0].low = 2;
        l->range[0].high = 4;
        c->nodes.list = l;
        route_to_peers(c);
        pci_send_to_node();
    };
    for (int i = 0; i < 65535 / 3; ++i) to_members(nullptr);
    EXPECT_EQ(pci_open_messages(2) + pci_open_messages(3) + pci_open_messages(4), 65535);
    size_t sent = FakeRelay::sent.size();
    lccb *s = session();
    to_members(s);
    EXPECT_EQ(FakeRelay::sent.size(), sent);
    std::vector<Answer> a = answers(s);
    ASSERT_EQ(a.size(), 3u);
    for (const Answer &x : a) {
        EXPECT_EQ(x.error_id, 0x40013u);
        EXPECT_EQ(x.text.rfind("2610-218 Internal error.", 0), 0u) << x.text;
        EXPECT_EQ(x.args.back(), "send table");
    }
    EXPECT_TRUE(a.back().last);
}

// A registration, match-set start or stop, or unregistration for a peer
// made while every send slot is taken waits for a slot, in its node's
// order: dropped, the peer would not do what the client asked and the
// client would not hear of it. Once one waits for a node, the next for
// that node waits behind it even where a slot is free; a node that leaves
// meanwhile answers what waits for it as a node outside the cluster.
TEST_F(PeerProto, CommandsThatChangeWhatAPeerMonitorsWaitForASendSlotInTheirNodesOrder) {
    FakeRelay::members = {2, 3};
    std::vector<smb *> taken;
    while (smb *s = alloc_smb()) taken.push_back(s);
    ASSERT_EQ(taken.size(), 65535u);
    auto free_slots = [&](int n) {
        for (int k = 0; k < n; ++k) {
            free_smb(taken.back());
            taken.pop_back();
        }
    };
    auto command = [&](int kind, int node) {
        ctb *c = group(1, 64, 0);
        c->kind = static_cast<pv_uint8_t>(kind);
        // An unregistration goes where its registration went.
        c->flags |= kind == CTB_KIND_UNREG ? CTB_ONE_NODE2 : CTB_ONE_NODE;
        (kind == CTB_KIND_UNREG ? c->nodes2 : c->nodes).node = static_cast<pv_uint16_t>(node);
        route_to_peers(c);
        return c;
    };
    auto kind_sent = [&](size_t k) {
        peer_cmd_hdr h{};
        std::memcpy(&h, FakeRelay::sent[k].pieces[1].data(), sizeof h);
        return std::make_pair(FakeRelay::sent[k].node, static_cast<int>(h.ctb_kind));
    };
    ctb *reg2 = command(CTB_KIND_REGISTER, 2);
    ctb *reg3 = command(CTB_KIND_REGISTER, 3);
    pci_send_to_node();
    EXPECT_TRUE(FakeRelay::sent.empty());
    free_slots(1);
    ctb *stop2 = command(CTB_KIND_SAMI_STOP, 2);  // behind the registration
    pci_send_to_node();
    ASSERT_EQ(FakeRelay::sent.size(), 1u);
    EXPECT_EQ(kind_sent(0), std::make_pair(2, static_cast<int>(CTB_KIND_REGISTER)));
    pci_send_to_node();
    EXPECT_EQ(FakeRelay::sent.size(), 1u) << "no slot, nothing lost";
    free_slots(2);
    pci_send_to_node();
    ASSERT_EQ(FakeRelay::sent.size(), 3u);
    std::set<std::pair<int, int>> next = {kind_sent(1), kind_sent(2)};
    EXPECT_EQ(next, (std::set<std::pair<int, int>>{{2, CTB_KIND_SAMI_STOP},
                                                   {3, CTB_KIND_REGISTER}}));
    EXPECT_EQ(stop2->outstanding, 1u);
    for (size_t k = 1; k < 3; ++k)
        if (FakeRelay::sent[k].node == 2) relay_callback(2, FakeRelay::sent[k].handle, 0, 0, 0);
    // Node 3 leaves while its match-set start and unregistration wait:
    // answered, freed, never sent.
    command(CTB_KIND_SAMI_START, 3);
    command(CTB_KIND_UNREG, 3);
    FakeRelay::members = {2};
    pci_peer_left(3);
    free_slots(2);
    pci_send_to_node();
    EXPECT_EQ(FakeRelay::sent.size(), 3u);
    for (size_t k = 0; k < 3; ++k)
        if (FakeRelay::sent[k].node == 3) relay_callback(3, FakeRelay::sent[k].handle, 0, 0, 0);
    relay_callback(2, FakeRelay::sent[0].handle, 0, 0, 0);
    reg2->outstanding = 0;
    free_ctb_check(reg2);
    (void)reg3;  // answered by the recovery of node 3
    for (smb *s : taken) free_smb(s);
    EXPECT_TRUE(road_tables_empty());
}

// An answer owed to a peer while every send slot is taken waits, in its
// order, and goes once a slot frees: dropped, the peer's command would
// never complete while the peer stays in the group. A response message
// and a match-set answer behind it each wait for a slot of their own.
TEST_F(PeerProto, AnswersToAPeerWaitForASendSlot) {
    FakeRelay::members = {2};
    lccb *peer = pci_peer_block(2);
    ASSERT_NE(peer, nullptr);
    std::vector<smb *> taken;
    while (smb *s = alloc_smb()) taken.push_back(s);
    ASSERT_EQ(taken.size(), 65535u);
    auto *r = static_cast<unsigned char *>(mcp_get_next_rsp_buf(peer, 64, 1));
    std::memset(r, 0x11, 64);
    cci_send_queued(&peer->rsp_link);
    response_queue = {nullptr, nullptr};
    const pv_resource_handle_t h = {1 | (2u << 16), {5, 0, 0, 0}};
    pci_send_sami_rsp(peer, SAMI_OK, 9, 77, SAMI_ADDED, &h, 1, nullptr);
    pci_send_to_node();
    EXPECT_TRUE(FakeRelay::sent.empty());
    // Passes with the table still full send nothing and lose nothing.
    pci_send_to_node();
    EXPECT_TRUE(FakeRelay::sent.empty());
    // One slot: the response message, first.
    free_smb(taken.back());
    taken.pop_back();
    pci_send_to_node();
    ASSERT_EQ(FakeRelay::sent.size(), 1u);
    Bytes b = FakeRelay::sent[0].all();
    EXPECT_EQ(header_of(b).kind, PEER_KIND_RESPONSE);
    ASSERT_EQ(b.size(), 32u + 8 + 64);
    EXPECT_EQ(b[40], 0x11);
    // A later response waits behind the match-set answer.
    r = static_cast<unsigned char *>(mcp_get_next_rsp_buf(peer, 64, 1));
    std::memset(r, 0x22, 64);
    cci_send_queued(&peer->rsp_link);
    response_queue = {nullptr, nullptr};
    pci_send_to_node();
    EXPECT_EQ(FakeRelay::sent.size(), 1u);
    for (int k = 0; k < 2; ++k) {
        free_smb(taken.back());
        taken.pop_back();
    }
    pci_send_to_node();
    ASSERT_EQ(FakeRelay::sent.size(), 3u);
    b = FakeRelay::sent[1].all();
    EXPECT_EQ(header_of(b).kind, PEER_KIND_SAMI);
    EXPECT_EQ(header_of(b).entry_count, 1u);
    b = FakeRelay::sent[2].all();
    EXPECT_EQ(header_of(b).kind, PEER_KIND_RESPONSE);
    EXPECT_EQ(b[40], 0x22);
    for (const Sent &d : FakeRelay::sent) relay_callback(2, d.handle, 0, 0, 0);
    // What waits when the peer leaves goes with it.
    r = static_cast<unsigned char *>(mcp_get_next_rsp_buf(peer, 64, 1));
    taken.push_back(alloc_smb());
    taken.push_back(alloc_smb());
    taken.push_back(alloc_smb());
    cci_send_queued(&peer->rsp_link);
    response_queue = {nullptr, nullptr};
    pci_send_to_node();
    EXPECT_EQ(FakeRelay::sent.size(), 3u);
    pci_close_peer_conn(2);
    for (smb *s : taken) free_smb(s);
    pci_send_to_node();
    EXPECT_EQ(FakeRelay::sent.size(), 3u);
}

// A peer's command message is bounded as a client's group is: in its
// commands, its handle entries and the answers they make together.
TEST_F(PeerProto, APeersGroupPastTheBoundsIsDropped) {
    auto view_of = [&](int commands, pv_uint32_t entries) {
        ctb *c = group(commands, 64, 0);
        peer_message *m = cmd_fmt_sm_command(c);
        pv_uint32_t len = 0;
        const unsigned char *bytes = pci_message_bytes(m, &len);
        peer_msg_view v;
        v.kind = PEER_KIND_COMMAND;
        v.data.assign(bytes, bytes + len);
        pci_release_message(m);
        free_ctb_check(c);
        static std::vector<peer_handle_entry> list;
        list.assign(entries, peer_handle_entry{{1 | (1u << 16), {1, 2, 3, 4}}, 0, 0});
        v.packets.push_back(
            {v.data.data(), 0,
             entries != 0 ? reinterpret_cast<const unsigned char *>(list.data()) : nullptr,
             entries});
        return v;
    };
    struct Case {
        int commands;
        pv_uint32_t entries;
        int rc;
    } cases[] = {
        {8192, 0, 0},   {8193, 0, PEER_BAD_LENGTH},  {1, 262144, 0}, {1, 262145, PEER_BAD_ENTRY},
        {4, 262144, 0}, {5, 262144, PEER_BAD_ENTRY},
    };
    for (const Case &k : cases)
        EXPECT_EQ(pci_check_command(view_of(k.commands, k.entries)), k.rc)
            << k.commands << " commands, " << k.entries << " entries";
}

// A group whose handles on one node are past what a peer takes is not sent
// there: its handles are answered with the limit error at once.
TEST_F(PeerProto, AGroupPastThePeerBoundsIsAnsweredNotSent) {
    FakeRelay::members = {2};
    lccb *s = session();
    ctb *c = group(1, 64, 0, s);
    c->flags &= ~CTB_CLASS_CMD;
    c->cmd[0].code = 12;  // a query by handle
    const pv_uint32_t n = 262145;
    rhcl *t = alloc_rhcl(n);
    std::vector<rsrc_hndl_cb> blocks(n);
    for (pv_uint32_t k = 0; k < n; ++k) {
        blocks[k].handle.header = 1 | (2u << 16);
        blocks[k].ref_count = 1;
        t->entry[k] = {&blocks[k], nullptr};
        rhcl_set_entry(t->entry[k], 0, 0);
    }
    t->count = n;
    rhcl_set_next(t, 0);
    c->peer_targets = t;
    for (int i = 0; i < c->commands; ++i) c->cmd[i].expected = n;
    c->outstanding = n;
    route_to_peers(c);
    pci_send_to_node();
    EXPECT_TRUE(FakeRelay::sent.empty());
    std::vector<Answer> a = answers(s);
    ASSERT_EQ(a.size(), n);
    EXPECT_EQ(a.front().error_id, 0x40013u);
    EXPECT_EQ(a.front().args.back(), "peer group");
    EXPECT_TRUE(a.back().last);
}

TEST_F(PeerProto, RoutingSendsToPeersOnlyInClusterMode) {
    FakeRelay::members = {2};
    lccb *s = session();
    for (bool cluster : {true, false}) {
        FakeRelay::sent.clear();
        hubd_flags = cluster ? pv_uint32_t{HUBD_CLUSTER_MODE} : 0u;
        ctb *c = group(1, 64, 0, s);
        c->flags |= CTB_ONE_NODE;
        c->nodes.node = 2;
        gq_elem *e = static_cast<gq_elem *>(alloc_element(POOL_GENERIC_Q));
        e->next = nullptr;
        e->cmd = c;
        ++c->use_count;
        rtg_route_cmds(e);
        pci_send_to_node();
        std::vector<Answer> a = answers(s);
        if (cluster) {
            EXPECT_EQ(FakeRelay::sent.size(), 1u);
            EXPECT_TRUE(a.empty());
            relay_callback(2, FakeRelay::sent[0].handle, 0, 0, 0);
            c->outstanding = 0;
            free_ctb_check(c);
        } else {
            // A stand-alone node answers it itself, as before.
            EXPECT_TRUE(FakeRelay::sent.empty());
            ASSERT_EQ(a.size(), 1u);
            EXPECT_EQ(a[0].error_id, 0x40007u);
        }
        while (xcb *x = s->wq_head) {
            s->wq_head = x->next;
            free_xcb(x);
        }
        s->wq_tail = nullptr;
    }
    EXPECT_TRUE(road_tables_empty());
}

TEST_F(PeerProto, AnUnreachableNodeAnswersEachHandleFromItsCommandOn) {
    FakeRelay::members = {2};
    lccb *s = session();
    ctb *c = group(2, 64, 0, s);
    c->flags &= ~CTB_CLASS_CMD;
    c->cmd[0].code = c->cmd[1].code = 12;  // queries by handle, an ordered pair
    // Handle A still owes both commands, B only the second.
    rsrc_hndl_cb blocks[2] = {};
    rhcl *r = alloc_rhcl(2);
    for (pv_uint16_t i = 0; i < 2; ++i) {
        blocks[i].handle = {1 | (3u << 16), {10u + i, 0, 0, 0}};
        blocks[i].ref_count = 1;
        r->entry[i].rhcb = &blocks[i];
        rhcl_set_entry(r->entry[i], i, 0);
    }
    r->count = 2;
    c->peer_targets = r;
    c->outstanding = 3;
    c->cmd[0].expected = 1;
    c->cmd[1].expected = 2;
    route_to_peers(c);
    pci_send_to_node();
    EXPECT_TRUE(FakeRelay::sent.empty());
    std::vector<Answer> a = answers(s);
    ASSERT_EQ(a.size(), 3u);
    for (const Answer &x : a) {
        EXPECT_EQ(x.error_id, 0x40007u);
        EXPECT_EQ(x.args, std::vector<std::string>{"3"});
    }
    // A's first command is its last; the second command's last is B's.
    EXPECT_TRUE(a[0].last);
    EXPECT_FALSE(a[1].last);
    EXPECT_TRUE(a[2].last);
    EXPECT_TRUE(road_tables_empty());  // every answer given: the ctb is gone
    for (const rsrc_hndl_cb &b : blocks) EXPECT_EQ(b.ref_count, 0u);
    // Kinds that expect no answer end with their delivery; a registration
    // counts one response per node and loses it when the node is out.
    struct Case {
        pv_uint8_t kind;
        int node;
        bool delivered;
    } cases[] = {{CTB_KIND_SAMI_START, 2, true},
                 {CTB_KIND_SAMI_STOP, 2, true},
                 {CTB_KIND_UNREG, 2, true},
                 {CTB_KIND_REGISTER, 3, false}};
    for (const Case &k : cases) {
        FakeRelay::sent.clear();
        ctb *x = group(1, 64, 0);
        x->kind = k.kind;
        x->flags |= k.kind == CTB_KIND_UNREG ? CTB_ONE_NODE2 : CTB_ONE_NODE;
        (k.kind == CTB_KIND_UNREG ? x->nodes2.node : x->nodes.node) = k.node;
        route_to_peers(x);
        EXPECT_EQ(x->outstanding, 1u) << int{k.kind};
        pci_send_to_node();
        EXPECT_EQ(FakeRelay::sent.size(), k.delivered ? 1u : 0u) << int{k.kind};
        if (k.delivered) relay_callback(2, FakeRelay::sent[0].handle, 0, 0, 0);
        EXPECT_TRUE(road_tables_empty()) << int{k.kind};
    }
}

// A command that waits for no answer (a partial unregistration) is done
// once its send blocks are made; the block for a node outside the cluster,
// which has no packet, must outlive it until the blocks are passed on.
TEST_F(PeerProto, ACommandFreedBeforeItsBlocksArePassedOnLeavesThemToTheSending) {
    FakeRelay::members = {2};
    ctb *c = group(1, 16, 0);
    c->kind = CTB_KIND_PUNREG;
    c->flags &= ~CTB_CLASS_CMD;
    rsrc_hndl_cb blocks[2] = {};
    rhcl *r = alloc_rhcl(2);
    for (pv_uint16_t i = 0; i < 2; ++i) {
        blocks[i].handle = {1 | ((2u + i) << 16), {10u + i, 0, 0, 0}};
        blocks[i].ref_count = 1;
        r->entry[i].rhcb = &blocks[i];
        rhcl_set_entry(r->entry[i], 0, 0);
    }
    r->count = 2;
    c->peer_targets = r;
    route_to_peers(c);  // nothing waits for an answer: the ctb is gone
    pci_send_to_node();
    ASSERT_EQ(FakeRelay::sent.size(), 1u) << "node 2 only";
    EXPECT_EQ(FakeRelay::sent[0].node, 2);
    relay_callback(2, FakeRelay::sent[0].handle, 0, 0, 0);
    EXPECT_EQ(pci_open_messages(2), 0);
    EXPECT_TRUE(road_tables_empty());
    for (const rsrc_hndl_cb &b : blocks) EXPECT_EQ(b.ref_count, 0u);
}

// A partial unregistration made with the send table full waits for a
// slot although its ctb is gone at once: dropped, the peer would go on
// watching the resources that left the registration.
TEST_F(PeerProto, APartialUnregistrationMadeWithTheSendTableFullGoesOnceASlotFrees) {
    FakeRelay::members = {2};
    std::vector<smb *> taken;
    while (smb *s = alloc_smb()) taken.push_back(s);
    ASSERT_EQ(taken.size(), 65535u);
    ctb *c = group(1, 16, 0);
    c->kind = CTB_KIND_PUNREG;
    c->flags &= ~CTB_CLASS_CMD;
    rsrc_hndl_cb block{};
    block.handle = {1 | (2u << 16), {10u, 0, 0, 0}};
    block.ref_count = 1;
    rhcl *r = alloc_rhcl(1);
    r->entry[0].rhcb = &block;
    rhcl_set_entry(r->entry[0], 0, 0);
    r->count = 1;
    c->peer_targets = r;
    route_to_peers(c);
    pci_send_to_node();
    EXPECT_TRUE(FakeRelay::sent.empty()) << "no slot yet";
    EXPECT_EQ(block.ref_count, 1u) << "the waiting block holds the handle";
    free_smb(taken.back());
    taken.pop_back();
    pci_send_to_node();
    ASSERT_EQ(FakeRelay::sent.size(), 1u) << "sent once a slot freed";
    peer_cmd_hdr h{};
    std::memcpy(&h, FakeRelay::sent[0].pieces[1].data(), sizeof h);
    EXPECT_EQ(h.ctb_kind, CTB_KIND_PUNREG);
    EXPECT_EQ(FakeRelay::sent[0].node, 2);
    relay_callback(2, FakeRelay::sent[0].handle, 0, 0, 0);
    for (smb *s : taken) free_smb(s);
    EXPECT_EQ(block.ref_count, 0u);
    EXPECT_TRUE(road_tables_empty());
}

// ---- Outcomes ----

TEST_F(PeerProto, ALostPacketIsRetriedAndANodeThatLeftIsRecoveredAfterItsOutcomes) {
    FakeRelay::members = {2, 3};
    lccb *s = session();
    pv_uint32_t identity = 0, pkt = 0;
    sizes_for(6000, 8, &identity, &pkt);
    ctb *c = group(1, pkt, identity, s);
    route_to_peers(c);  // to nodes 2 and 3
    pci_send_to_node();
    ASSERT_EQ(FakeRelay::sent.size(), 4u);
    int retries = counter(DC_RETRY_REQ_MSG);
    // Node 2's first packet times out while node 2 is a member: tried again.
    const Sent &p1 = FakeRelay::sent[0];
    ASSERT_EQ(p1.node, 2);
    relay_callback(2, p1.handle, -1, 110, 1);
    ASSERT_EQ(FakeRelay::tried.size(), 1u);
    EXPECT_EQ(FakeRelay::tried[0].handle, p1.handle);
    EXPECT_EQ(FakeRelay::tried[0].err, 110);
    EXPECT_EQ(counter(DC_RETRY_REQ_MSG), retries + 1);
    relay_callback(2, p1.handle, 0, 0, 0);
    relay_callback(2, FakeRelay::sent[1].handle, 0, 0, 0);
    EXPECT_EQ(pci_open_messages(2), 0);
    EXPECT_EQ(c->outstanding, 2u);
    // Node 3 leaves with its message open: recovery waits for its outcome.
    FakeRelay::members.erase(3);
    pci_peer_left(3);
    EXPECT_TRUE(pci_recovery_pending(3));
    EXPECT_TRUE(answers(s).empty());
    relay_callback(3, FakeRelay::sent[2].handle, -1, 110, 1);
    ASSERT_EQ(FakeRelay::given_up.size(), 1u);
    relay_callback(3, FakeRelay::sent[3].handle, -1, RELAY_E_GIVEUP, 0);
    EXPECT_FALSE(pci_recovery_pending(3));
    std::vector<Answer> a = answers(s);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].error_id, 0x40007u);
    EXPECT_EQ(a[0].text.rfind("2610-406", 0), 0u);
    EXPECT_EQ(a[0].args, std::vector<std::string>{"3"});
    EXPECT_FALSE(a[0].last);  // node 2 still owes its answer
    EXPECT_EQ(c->outstanding, 1u);
    EXPECT_EQ(c->cmd[0].expected, 1u);
    c->outstanding = 0;
    free_ctb_check(c);
    EXPECT_TRUE(road_tables_empty());
}

// The recovery that answers the last tracked command frees it, and with it
// the table of tracked commands, while it still walks that table.
TEST_F(PeerProto, ARecoveryThatFreesTheLastTrackedCommandEndsCleanly) {
    FakeRelay::members = {3};
    lccb *s = session();
    ctb *c = group(1, 64, 0, s);
    auto *l = static_cast<node_list *>(hubd_malloc(4 + 4));
    l->count = 1;
    l->range[0] = {3, 3};
    c->nodes.list = l;
    route_to_peers(c);
    pci_send_to_node();
    ASSERT_EQ(FakeRelay::sent.size(), 1u);
    relay_callback(3, FakeRelay::sent[0].handle, 0, 0, 0);
    FakeRelay::members.erase(3);
    pci_peer_left(3);
    std::vector<Answer> a = answers(s);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].error_id, 0x40007u);
    EXPECT_TRUE(a[0].last);
    EXPECT_TRUE(road_tables_empty());
}

TEST_F(PeerProto, TheRetryTimerRunsOnlyWhileSomethingIsPending) {
    FakeRelay::members = {2};
    FakeRelay::next = {-1, 0};
    sched_redrive();
    EXPECT_FALSE(hubd_flags & HUBD_PEER_REDRIVE);
    EXPECT_EQ(work_queue, nullptr);
    FakeRelay::next = {0, 0};  // due now: a tenth of a second, rounded up
    ctb *c = group(1, 64, 0);
    c->flags |= CTB_ONE_NODE;
    c->nodes.node = 2;
    route_to_peers(c);
    pci_send_to_node();
    EXPECT_TRUE(hubd_flags & HUBD_PEER_REDRIVE);
    ASSERT_NE(work_queue, nullptr);
    EXPECT_EQ(work_queue->next, nullptr);
    relay_callback(2, FakeRelay::sent[0].handle, -1, 110, 1);  // no second timer
    EXPECT_EQ(work_queue->next, nullptr);
    FakeRelay::next = {2, 0};
    hubd_test::VirtualTimer::advance(0.5);
    EXPECT_EQ(FakeRelay::retries, 1);
    EXPECT_TRUE(hubd_flags & HUBD_PEER_REDRIVE);  // still pending: again in 2 s
    FakeRelay::next = {-1, 0};
    hubd_test::VirtualTimer::advance(2.0);
    EXPECT_EQ(FakeRelay::retries, 2);
    EXPECT_FALSE(hubd_flags & HUBD_PEER_REDRIVE);
    relay_callback(2, FakeRelay::sent[0].handle, 0, 0, 0);
    c->outstanding = 0;
    free_ctb_check(c);
}

// ---- Receiving ----

TEST_F(PeerProto, PacketsAreReassembledInOrderOnly) {
    FakeRelay::members = {2};
    struct In {
        pv_uint32_t seq;
        pv_uint16_t number, count;
        pv_uint32_t incarnation;
    };
    struct Case {
        const char *what;
        std::vector<In> packets;
        std::vector<std::vector<pv_uint16_t>> messages;  // packet numbers
    } cases[] = {
        {"one packet", {{5, 1, 1, 7}}, {{1}}},
        {"three in order", {{5, 1, 3, 7}, {5, 2, 3, 7}, {5, 3, 3, 7}}, {{1, 2, 3}}},
        {"a gap ends the message", {{5, 1, 3, 7}, {5, 3, 3, 7}, {5, 2, 3, 7}}, {}},
        {"a new first packet replaces the half message",
         {{5, 1, 2, 7}, {6, 1, 2, 7}, {6, 2, 2, 7}},
         {{1, 2}}},
        {"another incarnation does not continue it", {{5, 1, 2, 7}, {5, 2, 2, 8}}, {}},
        {"another count does not continue it", {{5, 1, 2, 7}, {5, 2, 3, 7}}, {}},
        {"a second packet alone", {{5, 2, 2, 7}}, {}},
    };
    for (const Case &k : cases) {
        received.clear();
        for (const In &p : k.packets) {
            Bytes b = packet(PEER_KIND_RESPONSE, p.seq, p.number, p.count, 80, p.incarnation);
            Bytes d = response_data(80u * p.count);
            std::copy_n(d.begin() + 80 * (p.number - 1), 80, b.begin() + 32);
            void *buf = hubd_malloc(kPeerRecvBuffer);
            std::memcpy(buf, b.data(), b.size());
            pci_receive_datagram(2, buf, static_cast<pv_uint32_t>(b.size()));
        }
        ASSERT_EQ(received.size(), k.messages.size()) << k.what;
        for (size_t m = 0; m < received.size(); ++m) {
            ASSERT_EQ(received[m].size(), k.messages[m].size()) << k.what;
            for (size_t i = 0; i < received[m].size(); ++i) {
                EXPECT_EQ(header_of(received[m][i]).packet_number, k.messages[m][i]) << k.what;
                EXPECT_EQ(received[m][i].size(), 112u) << k.what;
            }
        }
        pci_close_peer_conn(2);  // nothing half-done carries into the next case
    }
}

// A datagram of a node outside the node map first has membership read what
// group services sent already: a node whose join was approved there is
// served; one that is not a member after that is still dropped.
TEST_F(PeerProto, ADatagramOfANodeNotYetInTheMapWaitsForTheNewsOfItsJoin) {
    static int catch_ups, joining;
    catch_ups = 0;
    pci_set_catch_up([] {
        ++catch_ups;
        if (joining > 0) FakeRelay::members.insert(joining);
    });
    struct Case {
        int node, joining;
        bool taken;
    } cases[] = {{3, 0, false}, {2, 2, true}, {2, 0, true}};
    for (const Case &k : cases) {
        received.clear();
        joining = k.joining;
        Bytes b = packet(PEER_KIND_RESPONSE, 5, 1, 1, 80);
        Bytes d = response_data(80);
        std::copy(d.begin(), d.end(), b.begin() + 32);
        void *buf = hubd_malloc(kPeerRecvBuffer);
        std::memcpy(buf, b.data(), b.size());
        pci_receive_datagram(k.node, buf, static_cast<pv_uint32_t>(b.size()));
        EXPECT_EQ(received.size(), k.taken ? 1u : 0u) << k.node;
    }
    EXPECT_EQ(catch_ups, 2) << "not again for a member";
    pci_set_catch_up(nullptr);
    pci_close_peer_conn(2);
}

// A node's datagrams that come before this node has the news of its join
// are held, not lost: once it is in the map they are taken first, in their
// order (a message split around the join is whole); a node that never joins
// has its datagrams dropped after the wait, and one node holds at most its
// share.
TEST_F(PeerProto, DatagramsBeforeTheNewsOfAJoinAreHeldAndTakenInOrder) {
    auto datagram = [](pv_uint32_t seq, pv_uint16_t number, pv_uint16_t count) {
        Bytes b = packet(PEER_KIND_RESPONSE, seq, number, count, 80);
        Bytes d = response_data(80u * count);
        std::copy_n(d.begin() + 80 * (number - 1), 80, b.begin() + 32);
        void *buf = hubd_malloc(kPeerRecvBuffer);
        std::memcpy(buf, b.data(), b.size());
        pci_receive_datagram(3, buf, static_cast<pv_uint32_t>(b.size()));
    };
    FakeRelay::members = {2};
    datagram(5, 1, 3);
    datagram(5, 2, 3);
    EXPECT_EQ(pci_early_held(), 2u);
    EXPECT_TRUE(received.empty());
    FakeRelay::members.insert(3);  // the news of node 3's join is read
    datagram(5, 3, 3);
    EXPECT_EQ(pci_early_held(), 0u);
    ASSERT_EQ(received.size(), 1u) << "the message split around the join";
    ASSERT_EQ(received[0].size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(header_of(received[0][i]).packet_number, i + 1);

    // Held ones go by the replay as well, with no further datagram.
    received.clear();
    FakeRelay::members.erase(3);
    datagram(6, 1, 1);
    FakeRelay::members.insert(3);
    pci_replay_early();
    EXPECT_EQ(received.size(), 1u);
    EXPECT_EQ(pci_early_held(), 0u);

    // No join within the wait: dropped.
    received.clear();
    FakeRelay::members.erase(3);
    datagram(7, 1, 1);
    fake_now += kEarlyWait / 2;
    pci_replay_early();
    EXPECT_EQ(pci_early_held(), 1u);
    fake_now += kEarlyWait;
    pci_replay_early();
    EXPECT_EQ(pci_early_held(), 0u);
    FakeRelay::members.insert(3);
    datagram(8, 1, 1);
    EXPECT_EQ(received.size(), 1u) << "only the datagram after the join";

    // One node holds at most its share.
    FakeRelay::members.erase(3);
    for (size_t i = 0; i < kEarlyPerNode + 5; ++i) datagram(100 + static_cast<pv_uint32_t>(i), 1, 1);
    EXPECT_EQ(pci_early_held(), kEarlyPerNode);
    pci_close_peer_conn(3);
}

TEST_F(PeerProto, InconsistentDatagramsAreDroppedAndCounted) {
    FakeRelay::members = {2};
    auto with = [](auto change, pv_uint32_t extra = 0) {
        Bytes b = packet(PEER_KIND_SAMI, 5, 1, 1, 16);
        b.resize(b.size() + extra);
        peer_pkt_hdr h = header_of(b);
        change(h, b);
        std::memcpy(b.data(), &h, sizeof h);
        return b;
    };
    struct Case {
        const char *what;
        Bytes bytes;
        int node;
    } cases[] = {
        {"shorter than a header", Bytes(31, 1), 2},
        {"wrong marks", with([](peer_pkt_hdr &h, Bytes &) { h.mark1 = 3; }), 2},
        {"kind 4", with([](peer_pkt_hdr &h, Bytes &) { h.kind = 4; }), 2},
        {"addressing 3", with([](peer_pkt_hdr &h, Bytes &) { h.addressing = 3; }), 2},
        {"packet 0", with([](peer_pkt_hdr &h, Bytes &) { h.packet_number = 0; }), 2},
        {"packet beyond the count", with([](peer_pkt_hdr &h, Bytes &) { h.packet_number = 2; }), 2},
        {"data beyond the datagram", with([](peer_pkt_hdr &h, Bytes &) { h.data_length = 17; }), 2},
        {"data above 4040", with([](peer_pkt_hdr &h, Bytes &) { h.data_length = 4041; }, 4100), 2},
        {"entries inside the data",
         with(
             [](peer_pkt_hdr &h, Bytes &) {
                 h.entry_offset = 40;
                 h.entry_count = 1;
             },
             40),
         2},
        {"entries beyond the datagram",
         with(
             [](peer_pkt_hdr &h, Bytes &) {
                 h.entry_offset = 48;
                 h.entry_count = 2;
             },
             20),
         2},
        {"entries in a response",
         with(
             [](peer_pkt_hdr &h, Bytes &) {
                 h.kind = PEER_KIND_RESPONSE;
                 h.entry_offset = 48;
                 h.entry_count = 1;
             },
             24),
         2},
        {"a sender outside the node map", packet(PEER_KIND_RESPONSE, 5, 1, 1, 8), 3},
        {"a sender without an index", packet(PEER_KIND_RESPONSE, 5, 1, 1, 8), 77},
    };
    for (const Case &k : cases) {
        received.clear();
        void *buf = hubd_malloc(kPeerRecvBuffer);
        std::memcpy(buf, k.bytes.data(), std::min<size_t>(k.bytes.size(), kPeerRecvBuffer));
        pci_receive_datagram(
            k.node, buf,
            static_cast<pv_uint32_t>(std::min<size_t>(k.bytes.size(), kPeerRecvBuffer)));
        EXPECT_TRUE(received.empty()) << k.what;
        EXPECT_EQ(pci_find_peer(k.node), nullptr) << k.what;
    }
    // The well-formed one of them passes.
    Bytes good = with(
        [](peer_pkt_hdr &h, Bytes &b) {
            h.entry_offset = 48;
            h.entry_count = 1;
            peer_sami_rec r{SAMI_OK, 9, 77, SAMI_ADDED};
            std::memcpy(b.data() + 32, &r, sizeof r);
        },
        20);
    void *buf = hubd_malloc(kPeerRecvBuffer);
    std::memcpy(buf, good.data(), good.size());
    pci_receive_datagram(2, buf, static_cast<pv_uint32_t>(good.size()));
    EXPECT_EQ(received.size(), 1u);
}

// One datagram of a whole message: the data, then (entries != 0) that
// many entries at the next 8-byte boundary, or any other tail.
Bytes datagram(pv_uint8_t kind, const Bytes &data, const Bytes &tail, pv_uint16_t entries) {
    Bytes b = packet(kind, 5, 1, 1, static_cast<pv_uint32_t>(data.size()));
    std::copy(data.begin(), data.end(), b.begin() + 32);
    peer_pkt_hdr h = header_of(b);
    if (entries != 0) {
        b.resize((b.size() + 7) & ~size_t{7});
        h.entry_offset = static_cast<pv_uint16_t>(b.size());
        h.entry_count = entries;
    }
    b.insert(b.end(), tail.begin(), tail.end());
    std::memcpy(b.data(), &h, sizeof h);
    return b;
}

TEST_F(PeerProto, CompleteMessagesAreCheckedBeforeAnyRoomReadsThem) {
    FakeRelay::members = {2};
    ctb *c = group(2, 64, 16);
    peer_message *m = cmd_fmt_sm_command(c);
    pv_uint32_t len = 0;
    const unsigned char *bytes = pci_message_bytes(m, &len);
    const Bytes command(bytes, bytes + len);
    pci_release_message(m);
    free_ctb_check(c);
    const size_t identity_at = 32 + locale_len(), codes_at = identity_at + 16,
                 packet_at = codes_at + 8;
    auto changed = [](Bytes b, size_t at, pv_uint32_t v, int width) {
        std::memcpy(b.data() + at, &v, static_cast<size_t>(width));
        return b;
    };
    auto entry = [](pv_uint16_t command_index) {
        peer_handle_entry e{{1 | (1u << 16), {1, 2, 3, 4}}, command_index, 0};
        Bytes b(24);
        std::memcpy(b.data(), &e, 24);
        return b;
    };
    Bytes longer = command;
    longer.push_back(0);
    const Bytes rsp = response_data(88);
    auto sami = [](pv_uint32_t outcome, pv_uint32_t change) {
        peer_sami_rec r{outcome, 9, 77, change};
        Bytes b(16);
        std::memcpy(b.data(), &r, 16);
        return b;
    };
    const Bytes text = {'g', 'o', 'n', 'e', 0};
    struct Case {
        const char *what;
        pv_uint8_t kind;
        Bytes data, tail;
        pv_uint16_t entries;
        bool passes;
    } cases[] = {
        {"a command group", PEER_KIND_COMMAND, command, {}, 0, true},
        {"with a handle for its second command", PEER_KIND_COMMAND, command, entry(1), 1, true},
        {"a handle for a third command", PEER_KIND_COMMAND, command, entry(2), 1, false},
        {"header length 28", PEER_KIND_COMMAND, changed(command, 6, 28, 2), {}, 0, false},
        {"a ctb kind peers do not send",
         PEER_KIND_COMMAND,
         changed(command, 4, 3, 1),
         {},
         0,
         false},
        {"a class not loaded", PEER_KIND_COMMAND, changed(command, 0, 99, 2), {}, 0, false},
        {"an unknown command code",
         PEER_KIND_COMMAND,
         changed(command, codes_at, 50, 2),
         {},
         0,
         false},
        {"a packet whose length word differs",
         PEER_KIND_COMMAND,
         changed(command, packet_at, 72 | 0x2000000, 4),
         {},
         0,
         false},
        {"an identity whose length word differs",
         PEER_KIND_COMMAND,
         changed(command, identity_at, 24, 4),
         {},
         0,
         false},
        {"a byte beyond its parts", PEER_KIND_COMMAND, longer, {}, 0, false},
        {"no commands", PEER_KIND_COMMAND, changed(command, 8, 0, 4), {}, 0, false},
        {"a response", PEER_KIND_RESPONSE, rsp, {}, 0, true},
        {"a response without its trailer",
         PEER_KIND_RESPONSE,
         changed(rsp, 8 + 52, 0, 4),
         {},
         0,
         false},
        {"a record longer than the message",
         PEER_KIND_RESPONSE,
         changed(rsp, 0, 88, 4),
         {},
         0,
         false},
        {"a record prefix with a second word",
         PEER_KIND_RESPONSE,
         changed(rsp, 4, 1, 4),
         {},
         0,
         false},
        {"a match-set error with its text", PEER_KIND_SAMI, sami(SAMI_ENUM_ERROR, 0), text, 0,
         true},
        {"a match-set error text without its end", PEER_KIND_SAMI, sami(SAMI_ENUM_ERROR, 0),
         Bytes(text.begin(), text.end() - 1), 0, false},
        {"a match-set outcome 4", PEER_KIND_SAMI, sami(4, 0), text, 0, false},
        {"a match-set change 4", PEER_KIND_SAMI, sami(SAMI_OK, 4), {}, 0, false},
        {"a match-set record of 8 bytes", PEER_KIND_SAMI, Bytes(8, 0), {}, 0, false},
    };
    for (const Case &k : cases) {
        received.clear();
        Bytes b = datagram(k.kind, k.data, k.tail, k.entries);
        ASSERT_LE(b.size(), kPeerRecvBuffer) << k.what;
        void *buf = hubd_malloc(kPeerRecvBuffer);
        std::memcpy(buf, b.data(), b.size());
        pci_receive_datagram(2, buf, static_cast<pv_uint32_t>(b.size()));
        EXPECT_EQ(received.size(), k.passes ? 1u : 0u) << k.what;
    }
}

// The default log is standard error: a test reads what reaches it.
class StderrCapture {
  public:
    StderrCapture() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = dup(2);
        dup2(fileno(file_), 2);
    }
    ~StderrCapture() {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        std::fclose(file_);
    }
    std::string text() {
        std::fflush(stderr);
        std::string s;
        std::rewind(file_);
        char b[512];
        while (size_t n = std::fread(b, 1, sizeof b, file_)) s.append(b, n);
        return s;
    }

  private:
    std::FILE *file_;
    int saved_;
};

int count_of(const std::string &s, const std::string &what) {
    int n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

TEST_F(PeerProto, UnrecognisedMessagesAreReportedOncePer600OrPerWindow) {
    StderrCapture err;
    int bad = counter(DC_RELAY_BADMSG);
    for (int i = 0; i < 600; ++i) FakeRelay::inbox.push_back({-1, RELAY_E_BADMSG, 0, {}});
    FakeRelay::inbox.push_back({-1, EMSGSIZE, 0, {}});  // too long: from outside as well
    FakeRelay::inbox.push_back({-2, 0, 0, {}});         // the protocol's own
    for (int i = 0; i < 602; ++i) {
        fake_now += 0.01;
        pci_receive(0);
    }
    std::string t = err.text();
    EXPECT_EQ(count_of(t, "2610-217"), 1) << t;
    EXPECT_NE(t.find("2610-217 Received 600 unrecognized messages in the last 0.1"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("Service is hub."), std::string::npos) << t;
    EXPECT_EQ(counter(DC_RELAY_BADMSG), bad + 601);
    // A window of 600 seconds reports what it counted, then starts again.
    fake_now += 600;
    FakeRelay::inbox.push_back({-1, RELAY_E_BADMSG, 0, {}});
    pci_receive(0);
    t = err.text();
    EXPECT_EQ(count_of(t, "2610-217"), 2) << t;
    EXPECT_NE(t.find("2610-217 Received 2 unrecognized messages in the last 10.1"),
              std::string::npos)
        << t;
    FakeRelay::inbox.push_back({-1, RELAY_E_BADMSG, 0, {}});
    pci_receive(0);
    EXPECT_EQ(count_of(err.text(), "2610-217"), 2);
}

// Errors of one datagram (a sequence number ahead of the window, a stale or
// forged one, a late ICMP report) drop it; the daemon goes on receiving.
TEST_F(PeerProto, ErrorsOfOneDatagramDropItAndReceivingGoesOn) {
    for (int err : {1018, 1000, 1003, 1004, 1006, 1007, 1009, 1013, 1099, ECONNREFUSED, ENOBUFS})
        FakeRelay::inbox.push_back({-1, err, 0, {}});
    FakeRelay::members = {2};
    Bytes p = packet(PEER_KIND_RESPONSE, 5, 1, 1, 0);
    FakeRelay::inbox.push_back({0, 0, 2, p});
    while (!FakeRelay::inbox.empty()) pci_receive(0);
    SUCCEED() << "still here after every error";
}

// A socket that cannot be read any more is the daemon's own fault.
TEST_F(PeerProto, ABrokenRelaySocketStillEndsTheDaemon) {
    EXPECT_DEATH(
        {
            FakeRelay::inbox.push_back({-1, EBADF, 0, {}});
            pci_receive(0);
        },
        "");
}

// A message is reassembled in one xcb entry per packet: one announced
// longer than an xcb holds is dropped packet by packet, never assembled.
TEST_F(PeerProto, AMessageOfMorePacketsThanOneXcbHoldsIsDropped) {
    FakeRelay::members = {2};
    for (pv_uint16_t count : {pv_uint16_t{kPeerPacketsMax + 1}, pv_uint16_t{0xFFFF}}) {
        received.clear();
        // Past what an xcb's entries can grow to, where the message is cut.
        const pv_uint32_t fed = count < kXcbEntriesMax + 2 ? count : kXcbEntriesMax + 2;
        for (pv_uint32_t k = 1; k <= fed; ++k) {
            Bytes b =
                packet(PEER_KIND_RESPONSE, 900 + count, static_cast<pv_uint16_t>(k), count, 8);
            void *buf = hubd_malloc(kPeerRecvBuffer);
            std::memcpy(buf, b.data(), b.size());
            pci_receive_datagram(2, buf, static_cast<pv_uint32_t>(b.size()));
        }
        EXPECT_TRUE(received.empty()) << count;
    }
}

// ---- Responses and match-set answers to peers ----

TEST_F(PeerProto, ResponsesArePackedAsRecordsWhosePrefixNeverStraddles) {
    FakeRelay::members = {2};
    lccb *peer = pci_peer_block(2);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->socket, -1);
    EXPECT_EQ(pci_peer_block(2), peer);
    EXPECT_EQ(pci_peer_block(99), nullptr);  // a node without an index
    hubd_test::status_text().clear();
    pci_status_peer_conns(hubd_test::status_print);
    char want[64];
    std::snprintf(want, sizeof want, "  %6d            2\n", peer->lcid);
    EXPECT_EQ(hubd_test::status_text(), want);
    // 4000 + 8 leaves 32 bytes: the next record starts there; 4028 + 8
    // leaves 4: the one after starts in a new packet.
    struct Case {
        std::vector<pv_uint32_t> sizes;
        std::vector<pv_uint32_t> data;  // per packet
    } cases[] = {{{4000, 100}, {4040, 76}}, {{4028, 16}, {4036, 24}}, {{8}, {16}}};
    for (const Case &k : cases) {
        FakeRelay::sent.clear();
        std::vector<Bytes> bodies;
        for (size_t i = 0; i < k.sizes.size(); ++i) {
            auto *r = static_cast<unsigned char *>(
                mcp_get_next_rsp_buf(peer, k.sizes[i], static_cast<pv_uint32_t>(k.sizes.size())));
            for (pv_uint32_t b = 0; b < k.sizes[i]; ++b) r[b] = static_cast<unsigned char>(b + i);
            bodies.emplace_back(r, r + k.sizes[i]);
        }
        ASSERT_TRUE(peer->flags & LCCB_ON_RSP_QUEUE);
        cci_send_queued(&peer->rsp_link);  // the loop's step goes to the peer writer
        response_queue = {nullptr, nullptr};
        pci_send_to_node();
        ASSERT_EQ(FakeRelay::sent.size(), k.data.size());
        Bytes data;
        for (size_t i = 0; i < k.data.size(); ++i) {
            Bytes b = FakeRelay::sent[i].all();
            peer_pkt_hdr h = header_of(b);
            EXPECT_EQ(h.kind, PEER_KIND_RESPONSE);
            EXPECT_EQ(h.packet_number, i + 1);
            EXPECT_EQ(h.packet_count, k.data.size());
            EXPECT_EQ(h.data_length, k.data[i]);
            ASSERT_EQ(b.size(), 32 + k.data[i]);
            data.insert(data.end(), b.begin() + 32, b.end());
        }
        size_t at = 0;
        for (const Bytes &body : bodies) {
            peer_rsp_prefix p{};
            std::memcpy(&p, data.data() + at, 8);
            EXPECT_EQ(p.length, body.size());
            EXPECT_EQ(p.zero, 0u);
            EXPECT_EQ(Bytes(data.begin() + static_cast<long>(at) + 8,
                            data.begin() + static_cast<long>(at + 8 + body.size())),
                      body);
            at += 8 + body.size();
        }
        for (const Sent &s : FakeRelay::sent) relay_callback(2, s.handle, 0, 0, 0);
    }
    // Match-set answers: 201 handles a packet, at least one packet, the
    // entries at 48 in the first and 32 in the others even without any; an
    // error has its text at offset 48. What is sent passes the receiver's
    // checks.
    struct Sami {
        pv_uint32_t outcome, handles;
        std::vector<pv_uint16_t> entries;
    } samis[] = {{SAMI_OK, 402, {201, 201}},
                 {SAMI_OK, 403, {201, 201, 1}},
                 {SAMI_OK, 0, {0}},
                 {SAMI_OK, 202, {201, 1}},
                 {SAMI_ENUM_ERROR, 0, {0}}};
    for (const Sami &k : samis) {
        FakeRelay::sent.clear();
        std::vector<pv_resource_handle_t> h(k.handles);
        for (pv_uint32_t i = 0; i < k.handles; ++i) h[i] = {1 | (2u << 16), {i, 0, 0, 0}};
        pci_send_sami_rsp(peer, k.outcome, 9, 77, SAMI_ADDED, h.data(), k.handles, "bad");
        pci_send_to_node();
        ASSERT_EQ(FakeRelay::sent.size(), k.entries.size());
        for (size_t i = 0; i < k.entries.size(); ++i) {
            Bytes b = FakeRelay::sent[i].all();
            peer_pkt_hdr ph = header_of(b);
            EXPECT_EQ(ph.kind, PEER_KIND_SAMI);
            EXPECT_EQ(ph.packet_count, k.entries.size());
            EXPECT_EQ(ph.data_length, i == 0 ? 16u : 0u);
            EXPECT_EQ(ph.entry_count, k.entries[i]);
            EXPECT_EQ(ph.entry_offset, i == 0 ? 48 : 32);
            if (i == 0) {
                peer_sami_rec r{};
                std::memcpy(&r, b.data() + 32, 16);
                EXPECT_EQ(r.outcome, k.outcome);
                EXPECT_EQ(r.reg_index, 9u);
                EXPECT_EQ(r.reg_sequence, 77u);
            }
            if (k.outcome != SAMI_OK) {
                EXPECT_EQ(std::string(reinterpret_cast<char *>(b.data()) + 48), "bad");
            }
        }
        received.clear();
        for (const Sent &s : FakeRelay::sent) {
            Bytes b = s.all();
            void *buf = hubd_malloc(kPeerRecvBuffer);
            std::memcpy(buf, b.data(), b.size());
            pci_receive_datagram(2, buf, static_cast<pv_uint32_t>(b.size()));
        }
        EXPECT_EQ(received.size(), 1u) << k.handles << " handles, outcome " << k.outcome;
        for (const Sent &s : FakeRelay::sent) relay_callback(2, s.handle, 0, 0, 0);
    }
    EXPECT_TRUE(road_tables_empty());
}

// Answers owed to a peer that need more packets than one message may
// have (the receiver drops a message of more than kPeerPacketsMax; the
// packet number counts to 16 bits) go on in a next message, each record
// whole in one of them; one answer that no message can carry is dropped
// and the others go.
TEST_F(PeerProto, AnswersPastOneMessagesPacketsGoOnInTheNext) {
    FakeRelay::members = {2};
    FakeRelay::kept = 32 + 8 + 4;  // the header, the record's prefix and its first word
    lccb *peer = pci_peer_block(2);
    ASSERT_NE(peer, nullptr);
    // A record of kOne bytes fills one packet with its prefix.
    constexpr pv_uint32_t kOne = kPeerMaxData - 8, kTooBig = kPeerPacketsMax * kPeerMaxData;
    constexpr pv_uint32_t kAll = ~0u;
    struct Case {
        const char *what;
        std::vector<pv_uint32_t> sizes;
        std::vector<pv_uint32_t> counts;  // packets of each message sent
        pv_uint32_t dropped;              // the record left out, or kAll
    } cases[] = {
        {"one packet past one message",
         std::vector<pv_uint32_t>(kPeerPacketsMax + 1, kOne),
         {kPeerPacketsMax, 1},
         kAll},
        {"an answer past any message", {kTooBig, kOne}, {1}, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const auto n = static_cast<pv_uint32_t>(k.sizes.size());
        for (pv_uint32_t i = 0; i < n; ++i) {
            auto *r = static_cast<unsigned char *>(mcp_get_next_rsp_buf(peer, k.sizes[i], n));
            std::memcpy(r, &i, 4);
        }
        cci_send_queued(&peer->rsp_link);
        response_queue = {nullptr, nullptr};
        pci_send_to_node();
        std::vector<pv_uint32_t> counts;
        pv_uint32_t record = 0, sequence = 0;
        for (const Sent &d : FakeRelay::sent) {
            Bytes b = d.all();
            ASSERT_EQ(b.size(), FakeRelay::kept);
            peer_pkt_hdr h = header_of(b);
            if (h.packet_number == 1) {
                counts.push_back(h.packet_count);
                EXPECT_NE(h.sequence, sequence) << "a message of its own";
                sequence = h.sequence;
            }
            ASSERT_EQ(h.packet_count, counts.back());
            if (record == k.dropped) ++record;
            peer_rsp_prefix pre{};
            std::memcpy(&pre, b.data() + 32, 8);
            EXPECT_EQ(pre.length, kOne) << "packet " << h.packet_number;
            pv_uint32_t first;
            std::memcpy(&first, b.data() + 40, 4);
            ASSERT_EQ(first, record++) << "the records in order, each whole";
        }
        EXPECT_EQ(counts, k.counts);
        for (const Sent &d : FakeRelay::sent) relay_callback(2, d.handle, 0, 0, 0);
        FakeRelay::sent.clear();
    }
}

}  // namespace
