// The reliable datagram engine on loopback: engines for nodes 1 and 2 on
// 127.0.0.1 and 127.0.0.2, a scripted peer for node 3 on 127.0.0.3 that
// reads and writes exact bytes, a fake topology and one virtual clock.
#include <arpa/inet.h>
#include <byteswap.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <pv/beat.h>
#include <pv/relay.h>

#include "engine.h"
#include "fake_beatd.h"
#include "relay_debug.h"

namespace {

// The engines receive this number as a service string and Peer binds to it by default, so a
// default Peer sends from the port the engine accepts as a relay's.
constexpr int kPort = 2000;
uint32_t lo(int n) { return htonl(0x7f000000u | static_cast<uint32_t>(n)); }
// The virtual clock and the sleeper count microseconds, so secs(0.5) is 500000. Whole numbers let
// the tests compare times exactly.
int64_t secs(double s) { return static_cast<int64_t>(s * 1e6); }

// Answers the engine's topology questions from containers that a test fills in before it sends,
// and records what would have gone to the daemon instead of sending it.
struct FakeTopology : relay::Topology {
    int me;
    std::set<int> no_route, through_daemon;
    std::map<int, std::vector<uint32_t>> routes;
    struct Routed {
        std::vector<int> nodes;
        int port;
        std::string bytes;
    };
    std::vector<Routed> routed;

    explicit FakeTopology(int node) : me(node) {}
    bool my_node(int &n) override {
        n = me;
        return true;
    }
    // The result steers the engine: 49 makes it use daemon_send, 6 means no route, and 0 means the
    // addresses in a are usable. The daemon set is looked at first, so a node in both sets goes
    // through the daemon. Nodes above 16 have no route, even with an entry in routes; a lower node
    // without an entry gets its own loopback address.
    int route(int node, std::vector<uint32_t> &a) override {
        if (through_daemon.count(node)) return 49;
        if (no_route.count(node) || node > 16) return 6;
        auto it = routes.find(node);
        a = it != routes.end() ? it->second : std::vector<uint32_t>{lo(node)};
        return 0;
    }
    // Compares the address alone. The test of the sender's port below therefore exercises a check
    // made by the engine itself, not by this class.
    bool speaks_for(int node, uint32_t address) override { return address == lo(node); }
    bool daemon_send(const iovec *iov, int iovcnt, int port, int *nodes, int count) override {
        // The pieces are joined into a string of their own because the iovecs merely point at the
        // sender's memory, while a test reads the record after send_msg has returned.
        Routed r{std::vector<int>(nodes, nodes + count), port, {}};
        for (int i = 0; i < iovcnt; ++i)
            r.bytes.append(static_cast<const char *>(iov[i].iov_base), iov[i].iov_len);
        routed.push_back(r);
        return true;
    }
};

// One call of the engine's callback, with its arguments in order. In these tests use is 1 when the
// failed message still occupies the node's window, waiting for try_again, give_up or purge, and 0
// when the engine has finished with it.
struct Outcome {
    int node, handle, rc, err, use;
    bool operator==(const Outcome &o) const {
        return node == o.node && handle == o.handle && rc == o.rc && err == o.err && use == o.use;
    }
};
// googletest picks this operator up to print an Outcome when a comparison fails.
std::ostream &operator<<(std::ostream &os, const Outcome &o) {
    return os << "{node " << o.node << " handle " << o.handle << " rc " << o.rc << " errno "
              << o.err << " use " << o.use << "}";
}

struct Received {
    int node;
    std::string data;
    unsigned flags;
};

// One node's engine with its own topology and a record of what it saw.
struct Node {
    // The engine keeps a pointer to topo and a sleeper that writes to sleeps. Members are
    // destroyed in reverse order, so both must stay declared before engine to outlive it.
    FakeTopology topo;
    std::vector<int64_t> sleeps;
    std::unique_ptr<relay::Engine> engine;
    std::vector<Outcome> outcomes;
    std::vector<Received> received;
    int sock = -1, icmp = -1;

    // The clock is shared through a pointer: a test that advances its clock_ moves the time of all
    // its nodes together. The lambdas capture this, so a Node has to stay where it was built.
    Node(int n, int64_t *clock, bool with_icmp = false) : topo(n) {
        relay::Options o;
        o.topology = &topo;
        o.clock = [clock] { return *clock; };
        // Requested sleeps are recorded rather than slept, which keeps the tests quick and lets
        // the pacing test check the exact amounts.
        o.sleep = [this](int64_t us) { sleeps.push_back(us); };
        o.bind_address = lo(n);
        engine = std::make_unique<relay::Engine>(o);
        int rc = engine->init(
            std::to_string(kPort).c_str(),
            [this](int node, int h, int rc, int e, int u) {
                outcomes.push_back({node, h, rc, e, u});
            },
            &sock, with_icmp ? &icmp : nullptr);
        // EXPECT is used because googletest's ASSERT macros return from the function, which a
        // constructor does not allow.
        EXPECT_EQ(rc, 0) << RelayErrno;
    }
    ~Node() {
        if (sock >= 0) close(sock);
        if (icmp >= 0) close(icmp);
    }
    // Reads everything waiting on the socket.
    int pump() {
        int n = 0;
        pollfd p{sock, POLLIN, 0};
        // A zero timeout makes the loop end as soon as the socket is empty, so pump does not wait
        // for traffic still to come.
        while (poll(&p, 1, 0) == 1) {
            char buf[4096];
            // len holds the buffer's capacity on the way in and the number of data bytes on the
            // way out, hence a new value for every datagram.
            int src = -1, len = sizeof buf;
            unsigned flags = 0;
            iovec v{buf, sizeof buf};
            int rc = engine->recv_msg(&src, &v, 1, &len, &flags);
            // A return of 0 is the case that delivers data. Handshake messages, acknowledgements
            // and refused datagrams are not recorded but still count in n, which is how exchange
            // knows that the engines are still talking.
            if (rc == 0)
                received.push_back({src, std::string(buf, static_cast<std::size_t>(len)), flags});
            ++n;
        }
        return n;
    }
};

// The scripted node 3: a plain UDP socket on 127.0.0.3.
struct Peer {
    int fd;
    // port: the one it sends from (0: any the kernel gives, as an
    // unprivileged process of the node gets).
    explicit Peer(int port = kPort) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = lo(3);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << std::strerror(errno);
    }
    ~Peer() { close(fd); }
    // Returns the next waiting datagram as a decoded header and the data behind its 16 bytes. The
    // result is empty both when nothing waits and when the header cannot be decoded.
    std::optional<std::pair<_RelayHdr, std::string>> read() {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) != 1) return std::nullopt;
        uint8_t b[4096];
        ssize_t n = recv(fd, b, sizeof b, 0);
        _RelayHdr h;
        if (!relay::decode_header(b, static_cast<std::size_t>(n), h)) return std::nullopt;
        return std::make_pair(
            h, std::string(reinterpret_cast<char *>(b) + 16, static_cast<std::size_t>(n) - 16));
    }
    // Counting consumes the datagrams, so a test that also wants their contents has to call read
    // first.
    int count() {
        int n = 0;
        while (read()) ++n;
        return n;
    }
    void send_raw(const std::string &bytes, int to = 1) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kPort);
        a.sin_addr.s_addr = lo(to);
        ASSERT_EQ(
            sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a),
            static_cast<ssize_t>(bytes.size()));
    }
    void send(_RelayHdr h, const std::string &data = "", int to = 1) {
        // A Length of 0 is filled in from the data, so "peer" gives 16 + 4 = 20. Any other value
        // goes out unchanged, which lets a test send a length that contradicts the datagram.
        if (h.Length == 0) h.Length = static_cast<int16_t>(16 + data.size());
        uint8_t w[16];
        relay::encode_header(h, w);
        send_raw(std::string(reinterpret_cast<char *>(w), 16) + data, to);
    }
};

// Length stays 0 for Peer::send to fill in. In the exchanges below seq1 is the sender's own
// number, seq2 the number it expects next, and presumed the number the receiver is presumed to
// have reached.
_RelayHdr hdr(uint16_t type, int src, int dst, uint16_t seq1 = 0, uint16_t seq2 = 0,
              uint16_t presumed = 0) {
    _RelayHdr h{};
    h.MsgType = type;
    h.SourceNode = static_cast<int16_t>(src);
    h.DestNode = static_cast<int16_t>(dst);
    h.SeqNbr1 = seq1;
    h.SeqNbr2 = seq2;
    h.PresumedNxt = presumed;
    return h;
}

class Relay : public ::testing::Test {
  protected:
    // googletest builds a new fixture for each test, so the clock starts at 1000 seconds again
    // whatever an earlier test added to it.
    int64_t clock_ = secs(1000);
    // Pumps the nodes in turn until a full pass reads nothing. For a first message from a to b:
    // pass 1 has b read the SYN, pass 2 has a read the SYNACK and b the DATA, pass 3 has a read
    // the acknowledgement, and pass 4 is empty. The limit of 20 ends the loop even if two engines
    // keep answering each other.
    void exchange(std::initializer_list<Node *> nodes) {
        for (int pass = 0; pass < 20; ++pass) {
            int n = 0;
            for (Node *x : nodes) n += x->pump();
            if (n == 0) return;
        }
    }
    // The terminating zero is not part of the message. The cast is needed because iov_base is not
    // const, so these iovecs are for sending and not for receiving into.
    iovec text(const char *s) { return iovec{const_cast<char *>(s), std::strlen(s)}; }
};

TEST_F(Relay, AFirstMessageSynchronisesThenIsDeliveredOnceAndAcknowledged) {
    Node a(1, &clock_), b(2, &clock_);
    iovec v[2] = {text("hello "), text("world")};
    ASSERT_EQ(a.engine->send_msg(2, v, 2, 7, 0), 0) << RelayErrno;
    // The data has not left yet: sending to an unknown peer starts with a SYN, and the message
    // waits until the SYNACK arrives.
    EXPECT_EQ(a.engine->node(2)->state, relay::SYNSent);
    exchange({&a, &b});
    ASSERT_EQ(b.received.size(), 1u);
    EXPECT_EQ(b.received[0].node, 1);
    EXPECT_EQ(b.received[0].data, "hello world");
    EXPECT_EQ(b.received[0].flags, 0u);
    ASSERT_EQ(a.outcomes.size(), 1u);
    EXPECT_EQ(a.outcomes[0], (Outcome{2, 7, 0, 0, 0}));
    EXPECT_EQ(a.engine->node(2)->state, relay::InSync);
    EXPECT_EQ(b.engine->node(1)->state, relay::InSync);
    // Once acknowledged, both the message record and its place in the window must be gone; a count
    // left above zero here would mean a leak.
    EXPECT_EQ(a.engine->messages(), 0);
    EXPECT_EQ(a.engine->waiting(), 0);
    timeval t = a.engine->next_time();
    EXPECT_EQ(t.tv_sec, -1);
    EXPECT_EQ(t.tv_usec, -1);
    // A second message goes straight out as DATA, and both directions work.
    ASSERT_EQ(a.engine->send_msg(2, v, 1, 8, 0), 0);
    ASSERT_EQ(b.engine->send_msg(1, v + 1, 1, 9, 0), 0);
    exchange({&a, &b});
    ASSERT_EQ(b.received.size(), 2u);
    EXPECT_EQ(b.received[1].data, "hello ");
    ASSERT_EQ(a.received.size(), 1u);
    EXPECT_EQ(a.received[0].data, "world");
    EXPECT_EQ(a.outcomes.back(), (Outcome{2, 8, 0, 0, 0}));
    EXPECT_EQ(b.outcomes.back(), (Outcome{1, 9, 0, 0, 0}));
}

TEST_F(Relay, TwoNodesSynchronisingAtOnceBothEndInSyncAndDeliver) {
    Node a(1, &clock_), b(2, &clock_);
    iovec x = text("from 1"), y = text("from 2");
    // Both sends happen before either socket is read, so the two SYNs cross and each engine
    // receives one while it is itself in SYNSent.
    ASSERT_EQ(a.engine->send_msg(2, &x, 1, 1, 0), 0);
    ASSERT_EQ(b.engine->send_msg(1, &y, 1, 2, 0), 0);
    exchange({&a, &b});
    EXPECT_EQ(a.engine->node(2)->state, relay::InSync);
    EXPECT_EQ(b.engine->node(1)->state, relay::InSync);
    ASSERT_EQ(a.received.size(), 1u);
    ASSERT_EQ(b.received.size(), 1u);
    EXPECT_EQ(a.received[0].data, "from 2");
    EXPECT_EQ(b.received[0].data, "from 1");
    EXPECT_EQ(a.outcomes, (std::vector<Outcome>{{2, 1, 0, 0, 0}}));
    EXPECT_EQ(b.outcomes, (std::vector<Outcome>{{1, 2, 0, 0, 0}}));
}

TEST_F(Relay, ASilentPeerGetsTransmissionsAtZeroTwoAndFourAndATimeOutAtSix) {
    Node a(1, &clock_);
    Peer p;
    // Three transmissions two seconds apart: the third goes out at 4 s and has until 6 s to be
    // answered. The peer never replies, so what it counts are attempts at the handshake.
    ASSERT_EQ(a.engine->set(2, 3, 0, 1), 0);
    iovec v = text("m1"), w = text("m2");
    const int64_t start = clock_;
    ASSERT_EQ(a.engine->send_msg(3, &v, 1, 11, 0), 0);
    ASSERT_EQ(a.engine->send_msg(3, &w, 1, 12, 0), 0);
    std::vector<double> sent_at;
    // Half-second steps show that nothing leaves between the intervals, and running on to 7 s
    // shows that nothing follows the time-out. retry comes before the count so that a datagram is
    // booked at the step that caused it.
    for (int64_t t = start; t <= start + secs(7); t += secs(0.5)) {
        clock_ = t;
        a.engine->retry();
        for (int n = p.count(); n > 0; --n) sent_at.push_back(static_cast<double>(t - start) / 1e6);
        // The next transmission is due at 2 s, so at 1.5 s next_time must give the remaining 0.5 s
        // and not a point in time.
        if (t == start + secs(1.5)) {
            timeval nt = a.engine->next_time();
            EXPECT_EQ(nt.tv_sec, 0);
            EXPECT_EQ(nt.tv_usec, 500000);
        }
    }
    EXPECT_EQ(sent_at, (std::vector<double>{0, 2, 4}));
    ASSERT_EQ(a.outcomes.size(), 1u);
    EXPECT_EQ(a.outcomes[0], (Outcome{3, 11, -1, ETIMEDOUT, 1}));
    // The counters match the outcomes: 5 counts a time-out here, and in later tests 6 counts a
    // refused port and 7 an unreachable node.
    EXPECT_EQ(a.engine->node(3)->count[5], 1);
    EXPECT_EQ(a.engine->waiting(), 2) << "the second message is held behind the window";
    // A message that has timed out stays in the window without a timer; it is now up to the caller
    // to try again or give up.
    EXPECT_EQ(a.engine->next_time().tv_sec, -1);
    // Try again: one more transmission; give up with purge: the queued one
    // is dropped.
    ASSERT_EQ(a.engine->try_again(3, 11), 0);
    EXPECT_EQ(p.count(), 1);
    // The handle has to name the message in the window, which is 11, so 99 is refused.
    EXPECT_EQ(a.engine->try_again(3, 99), -1);
    EXPECT_EQ(RelayErrno, RELAY_E_NOHANDLE);
    // The last argument of 1 also drops what is queued behind the window. Message 12 is reported
    // with RELAY_E_GIVEUP and use 0 although it was never transmitted.
    ASSERT_EQ(a.engine->give_up(3, 11, 1), 0);
    EXPECT_EQ(a.outcomes.back(), (Outcome{3, 12, -1, RELAY_E_GIVEUP, 0}));
    EXPECT_EQ(a.engine->waiting(), 0);
    EXPECT_EQ(a.engine->messages(), 0);
    EXPECT_EQ(a.engine->give_up(3, 11, 0), -1);
    EXPECT_EQ(RelayErrno, RELAY_E_WINEMPTY);
}

TEST_F(Relay, ALostAcknowledgementIsRepeatedAndTheDataNotDeliveredTwice) {
    Node a(1, &clock_);
    Peer p;
    a.engine->set(2, 3, 0, 1);
    iovec v = text("once");
    ASSERT_EQ(a.engine->send_msg(3, &v, 1, 5, 0), 0);
    auto syn = p.read();
    ASSERT_TRUE(syn);
    EXPECT_EQ(syn->first.MsgType & RELAY_KIND_MASK, RELAY_SYN);
    p.send(hdr(RELAY_SYNACK, 3, 1, 40, 70));  // our next is 40, we expect 70
    a.pump();
    auto data = p.read();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->first.MsgType & RELAY_KIND_MASK, RELAY_DATA);
    EXPECT_EQ(data->first.SeqNbr1, 70);
    // 69 is one below the DATA's own number 70: the sender presumes that everything before this
    // message has arrived.
    EXPECT_EQ(data->first.PresumedNxt, 69);
    EXPECT_EQ(data->second, "once");
    // No acknowledgement: the same number again at the next interval.
    clock_ += secs(2);
    a.engine->retry();
    auto again = p.read();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->first.SeqNbr1, 70);
    // An acknowledgement names the next number expected, so 71 acknowledges 70.
    p.send(hdr(RELAY_DATAACK, 3, 1, 0, 71));
    a.pump();
    EXPECT_EQ(a.outcomes, (std::vector<Outcome>{{3, 5, 0, 0, 0}}));

    // The other way: the peer's DATA 40 twice; delivered once, acked twice.
    p.send(hdr(RELAY_DATA, 3, 1, 40, 0, 39), "peer");
    p.send(hdr(RELAY_DATA, 3, 1, 40, 0, 39), "peer");
    a.pump();
    // The SYNACK announced 40, so the first copy is delivered and moves the expected number to 41.
    // The second is then old: it is dropped but still acknowledged, because a sender that lost the
    // first acknowledgement would otherwise repeat it until the time-out.
    ASSERT_EQ(a.received.size(), 1u);
    EXPECT_EQ(a.received[0].data, "peer");
    auto ack1 = p.read(), ack2 = p.read();
    ASSERT_TRUE(ack1 && ack2);
    EXPECT_EQ(ack1->first.SeqNbr2, 41);
    EXPECT_EQ(ack2->first.SeqNbr2, 41);
    // A number ahead that is not the presumed one is refused.
    p.send(hdr(RELAY_DATA, 3, 1, 45, 0, 44), "skip");
    char buf[64];
    int src, len = sizeof buf;
    unsigned flags;
    iovec rv{buf, sizeof buf};
    // recv_msg is called directly because pump does not pass on its return code. The engine
    // expects 41, while 45 with a presumed 44 says that earlier messages should have arrived, so
    // there is a gap.
    EXPECT_EQ(a.engine->recv_msg(&src, &rv, 1, &len, &flags), -1);
    EXPECT_EQ(RelayErrno, RELAY_E_BADSEQ);
    // The presumed number skips ahead.
    p.send(hdr(RELAY_DATA, 3, 1, 45, 0, 45), "ahead");
    len = sizeof buf;
    EXPECT_EQ(a.engine->recv_msg(&src, &rv, 1, &len, &flags), 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(len)), "ahead");
}

TEST_F(Relay, AfterGivingUpTheNextDataPresumesItsOwnNumber) {
    Node a(1, &clock_);
    Peer p;
    // A single transmission, so one interval of two seconds is enough to reach the time-out.
    a.engine->set(2, 1, 0, 1);
    iovec v = text("lost"), w = text("next");
    ASSERT_EQ(a.engine->send_msg(3, &v, 1, 1, 0), 0);
    // Takes the SYN off the socket so that the next read finds the DATA.
    p.read();
    p.send(hdr(RELAY_SYNACK, 3, 1, 0, 10));
    a.pump();
    auto lost = p.read();
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->first.SeqNbr1, 10);
    clock_ += secs(2);
    a.engine->retry();
    ASSERT_EQ(a.outcomes.size(), 1u);
    EXPECT_EQ(a.outcomes[0].err, ETIMEDOUT);
    ASSERT_EQ(a.engine->give_up(3, 1, 0), 0);
    ASSERT_EQ(a.engine->send_msg(3, &w, 1, 2, 0), 0);
    auto next = p.read();
    ASSERT_TRUE(next);
    // Number 10 was used up by the abandoned message and is not given out again. Presuming 11, the
    // message's own number, tells the receiver not to wait for 10.
    EXPECT_EQ(next->first.SeqNbr1, 11);
    EXPECT_EQ(next->first.PresumedNxt, 11);
    // A receiver that never saw 10 takes it.
    Node b(2, &clock_);
    // This SYN carries number 0, so the DATA numbered 11 is far ahead of what b expects and is
    // accepted because it presumes its own number.
    p.send(hdr(RELAY_SYN, 3, 2), "", 2);
    b.pump();
    EXPECT_EQ(b.engine->node(3)->state, relay::InSync);
    p.read();  // the SYNACK
    p.send(hdr(RELAY_DATA, 3, 2, 11, 0, 11), "next", 2);
    b.pump();
    ASSERT_EQ(b.received.size(), 1u);
    EXPECT_EQ(b.received[0].data, "next");
}

TEST_F(Relay, OutcomesOfUnreachableNodesOutOfBandAndNoAcknowledgementMessages) {
    Node a(1, &clock_), b(2, &clock_);
    a.topo.no_route = {4, 5};
    a.engine->set(2, 3, 0, 1);
    iovec v = text("x");
    // Unreachable at once: the outcome at the first retransmission time.
    ASSERT_EQ(a.engine->send_msg(4, &v, 1, 40, RELAY_UNREACH_AT_ONCE), 0);
    // The flag does not make send_msg call back at once; the outcome comes from the first retry
    // that is due, not after all three intervals.
    EXPECT_TRUE(a.outcomes.empty());
    clock_ += secs(2);
    a.engine->retry();
    EXPECT_EQ(a.outcomes, (std::vector<Outcome>{{4, 40, -1, EHOSTUNREACH, 1}}));
    EXPECT_EQ(a.engine->node(4)->count[7], 1);
    // Without the flag an unreachable node is retried to the time-out.
    a.outcomes.clear();
    ASSERT_EQ(a.engine->send_msg(5, &v, 1, 50, 0), 0);
    // Four steps of two seconds reach 8 s: the time-out falls at 6 s, and the last step shows that
    // it is reported once. Node 4's failed message must stay silent meanwhile.
    for (int i = 0; i < 4; ++i) {
        clock_ += secs(2);
        a.engine->retry();
    }
    EXPECT_EQ(a.outcomes, (std::vector<Outcome>{{5, 50, -1, ETIMEDOUT, 1}}));

    // Out of band: at once, without handshake or acknowledgement.
    a.outcomes.clear();
    iovec o = text("urgent news");
    ASSERT_EQ(a.engine->send_msg(2, &o, 1, 60, RELAY_FLAG_OOB), 0);
    // The outcome arrives during send_msg itself, since there is no acknowledgement to wait for.
    EXPECT_EQ(a.outcomes, (std::vector<Outcome>{{2, 60, 0, 0, 0}}));
    EXPECT_EQ(a.engine->node(2)->state, relay::NotInSync);
    b.pump();
    ASSERT_EQ(b.received.size(), 1u);
    EXPECT_EQ(b.received[0].flags, RELAY_FLAG_OOB);
    EXPECT_EQ(b.received[0].data, "urgent news");

    // No acknowledgement: in order through the window, never acknowledged;
    // two in a row both arrive.
    a.outcomes.clear();
    iovec n1 = text("n1"), n2 = text("n2");
    ASSERT_EQ(a.engine->send_msg(2, &n1, 1, 70, RELAY_FLAG_NOACK), 0);
    ASSERT_EQ(a.engine->send_msg(2, &n2, 1, 71, RELAY_FLAG_NOACK), 0);
    exchange({&a, &b});
    // The count includes the out-of-band message at index 0. The first of the new pair started the
    // handshake, and both were held until it was done.
    ASSERT_EQ(b.received.size(), 3u);
    EXPECT_EQ(b.received[1].data, "n1");
    EXPECT_EQ(b.received[1].flags, RELAY_FLAG_NOACK);
    EXPECT_EQ(b.received[2].data, "n2");
    EXPECT_EQ(a.outcomes, (std::vector<Outcome>{{2, 70, 0, 0, 0}, {2, 71, 0, 0, 0}}));
    EXPECT_EQ(a.engine->waiting(), 2) << "only the failed windows of nodes 4 and 5 still wait";
    // A no-acknowledgement message without a route is not reported as sent.
    a.outcomes.clear();
    ASSERT_EQ(a.engine->send_msg(5, &n1, 1, 80, RELAY_FLAG_OOB), 0);
    // Node 5's window is still taken by the failed message 50, but out-of-band messages do not
    // pass through it. Here use is 0, as the engine keeps nothing to try again.
    EXPECT_EQ(a.outcomes, (std::vector<Outcome>{{5, 80, -1, EHOSTUNREACH, 0}}));
}

TEST_F(Relay, AMulticastWithoutAcknowledgementReportsOnceForAllNodes) {
    Node a(1, &clock_), b(2, &clock_);
    Peer p;
    a.topo.through_daemon = {6};
    iovec v = text("all");
    int three[] = {2, 3, 6};
    ASSERT_EQ(a.engine->mcast_msg(three, 3, &v, 1, 90, RELAY_FLAG_OOB), 0);
    // Node -1 stands for the whole list: two direct sends and one through the daemon add up to a
    // single outcome.
    EXPECT_EQ(a.outcomes, (std::vector<Outcome>{{-1, 90, 0, 0, 0}}));
    b.pump();
    ASSERT_EQ(b.received.size(), 1u);
    auto got = p.read();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second, "all");
    // Node 6 goes through the daemon: any node, no sequence numbers.
    ASSERT_EQ(a.topo.routed.size(), 1u);
    EXPECT_EQ(a.topo.routed[0].nodes, (std::vector<int>{6}));
    EXPECT_EQ(a.topo.routed[0].port, kPort);
    _RelayHdr h;
    ASSERT_TRUE(
        relay::decode_header(reinterpret_cast<const uint8_t *>(a.topo.routed[0].bytes.data()),
                             a.topo.routed[0].bytes.size(), h));
    EXPECT_EQ(h.DestNode, RELAY_ANY_NODE);
    EXPECT_EQ(h.MsgType, RELAY_DATA | RELAY_OOB | RELAY_ORDER_MARK);
    // The acceptable node stands first on purpose. If the list were checked while it was being
    // queued, node 2's item would already exist when node 1, the sender itself, is refused.
    int bad[] = {2, 1};
    EXPECT_EQ(a.engine->mcast_msg(bad, 2, &v, 1, 91, 0), -1);
    EXPECT_EQ(RelayErrno, RELAY_E_SELF);
    EXPECT_EQ(a.engine->waiting(), 0) << "a refused multicast left queue items";
    EXPECT_EQ(a.engine->messages(), 0);
}

TEST_F(Relay, APeerCannotSpeakForAnotherNode) {
    Node a(1, &clock_), b(2, &clock_);
    Peer p;
    // Node 3's address claiming to be node 2.
    p.send(hdr(RELAY_DATA | RELAY_OOB, 2, 1), "forged");
    char buf[64];
    int src, len = sizeof buf;
    unsigned flags;
    iovec rv{buf, sizeof buf};
    // The result -2 means the datagram was consumed with nothing to deliver, the same result a
    // valid SYN gives. The state check below is therefore needed to tell whether the SYN was
    // ignored.
    EXPECT_EQ(a.engine->recv_msg(&src, &rv, 1, &len, &flags), -2);
    p.send(hdr(RELAY_SYN, 2, 1));
    EXPECT_EQ(a.engine->recv_msg(&src, &rv, 1, &len, &flags), -2);
    EXPECT_EQ(a.engine->node(2)->state, relay::NotInSync) << "a forged SYN changed node 2's state";
    // The earlier forgeries do not shut out node 3: the same socket is heard as soon as it names
    // its own node.
    p.send(hdr(RELAY_DATA | RELAY_OOB, 3, 1), "mine");
    len = sizeof buf;
    EXPECT_EQ(a.engine->recv_msg(&src, &rv, 1, &len, &flags), 0);
    EXPECT_EQ(src, 3);
}

// Node 3's address is not enough: only its relay's port (and root's ports
// below 1024) speak for it. Another process of node 3 sending from a port
// of its own delivers nothing, however much it sends: neither out-of-band
// data, which has no sequence to check, nor a SYN that would resynchronise
// the pair.
TEST_F(Relay, OnlyTheRelaysPortSpeaksForItsNode) {
    Node a(1, &clock_);
    char buf[64];
    int src, len;
    unsigned flags;
    iovec rv{buf, sizeof buf};
    auto recv = [&] {
        len = sizeof buf;
        return a.engine->recv_msg(&src, &rv, 1, &len, &flags);
    };
    {
        // The inner block closes this socket before the cases below open theirs.
        Peer other(0);
        // Every datagram is read before the next is sent, so the socket buffer cannot fill up and
        // hide one.
        for (int i = 0; i < 1100; ++i) {
            other.send(hdr(RELAY_DATA | RELAY_OOB, 3, 1), "forged " + std::to_string(i));
            ASSERT_EQ(recv(), -2) << "out-of-band datagram " << i << " from another port";
        }
        other.send(hdr(RELAY_SYN, 3, 1));
        EXPECT_EQ(recv(), -2);
        EXPECT_EQ(a.engine->node(3)->state, relay::NotInSync) << "a SYN from another port";
        // A SYNACK would show up here, so this also checks that the engine gives no reply to such
        // a sender.
        EXPECT_EQ(other.count(), 0) << "answered a datagram from another port";
    }
    const struct {
        const char *what;
        int port;
    } heard[] = {{"the relay's port", kPort}, {"a port only root binds", 999}};
    for (const auto &c : heard) {
        // Each Peer closes its socket at the end of the pass. Binding port 999 normally needs root
        // or the matching capability, and without it this case fails in the constructor.
        Peer p(c.port);
        p.send(hdr(RELAY_DATA | RELAY_OOB, 3, 1), "genuine");
        EXPECT_EQ(recv(), 0) << c.what;
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(len)), "genuine") << c.what;
        EXPECT_EQ(src, 3) << c.what;
    }
}

TEST_F(Relay, BadDatagramsAreRefusedAndForeignByteOrderIsRestored) {
    Node a(1, &clock_);
    Peer p;
    char buf[64];
    int src, len;
    unsigned flags;
    iovec rv{buf, sizeof buf};
    auto recv = [&] {
        len = sizeof buf;
        return a.engine->recv_msg(&src, &rv, 1, &len, &flags);
    };
    struct Case {
        const char *what;
        _RelayHdr h;
        std::string data;
    };
    // The lengths are set by hand because Peer::send replaces only 0. With "abc" the datagram has
    // 19 bytes but claims 40; the other claims 8, less than its own header.
    _RelayHdr long_len = hdr(RELAY_DATA | RELAY_OOB, 3, 1);
    long_len.Length = 40;
    _RelayHdr short_len = hdr(RELAY_DATA | RELAY_OOB, 3, 1);
    short_len.Length = 8;
    const Case bad[] = {
        {"length beyond the bytes", long_len, "abc"},
        {"length below the header", short_len, ""},
        {"unknown kind", hdr(3, 3, 1), ""},
        {"sender beyond 2048", hdr(RELAY_DATA | RELAY_OOB, 3000, 1), "x"},
        {"for another node", hdr(RELAY_DATA | RELAY_OOB, 3, 2), "x"},
    };
    // These give -1 with an error code, unlike a datagram from the wrong sender, which gives -2.
    for (const Case &c : bad) {
        p.send(c.h, c.data);
        EXPECT_EQ(recv(), -1) << c.what;
        EXPECT_EQ(RelayErrno, RELAY_E_BADMSG) << c.what;
    }
    p.send_raw(std::string(10, '\0'));
    EXPECT_EQ(recv(), -1) << "a datagram shorter than the header";
    p.send(hdr(RELAY_DATA | RELAY_OOB, 3, RELAY_ANY_NODE), "any");
    EXPECT_EQ(recv(), 0) << "any node takes 0x7fff";

    // A writer of the other byte order: MsgType as written (with the mark
    // seen from here), the other fields exchanged.
    uint16_t f[8] = {static_cast<uint16_t>(RELAY_SYN | RELAY_ORDER_MARK),
                     bswap_16(16),
                     bswap_16(3),
                     bswap_16(1),
                     0,
                     0,
                     0,
                     0};
    // Node 3 goes out as 0x0300, which reads as 768 until the bytes are exchanged back. Reaching
    // InSync with node 3 therefore proves the restoring.
    p.send_raw(std::string(reinterpret_cast<char *>(f), 16));
    EXPECT_EQ(recv(), -2);
    EXPECT_EQ(a.engine->node(3)->state, relay::InSync);
    auto synack = p.read();
    ASSERT_TRUE(synack);
    EXPECT_EQ(synack->first.MsgType & RELAY_KIND_MASK, RELAY_SYNACK);
}

TEST_F(Relay, SendingPacesByTheKilobyteWithTheInjectedSleeper) {
    Node a(1, &clock_);
    Peer p;
    a.engine->set_delay_factor(100);
    // 584 data bytes and the 16-byte header make 600.
    std::string data(584, 'p');  // 600-byte datagrams
    iovec v{data.data(), data.size()};
    std::vector<std::vector<int64_t>> after;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(a.engine->send_msg(3, &v, 1, i, RELAY_FLAG_OOB), 0);
        // Copies the whole record after each send, so the comparison shows which send slept. The
        // totals are 600, 1200, 1800 and 2400 bytes: the second send passes the first kilobyte and
        // the fourth the second, with a sleep of 100 each time.
        after.push_back(a.sleeps);
    }
    EXPECT_EQ(after, (std::vector<std::vector<int64_t>>{{}, {100}, {100}, {100, 100}}));
    EXPECT_EQ(a.engine->delayed_kb(), 2);
}

TEST_F(Relay, ArgumentChecksAndErrorTexts) {
    Node a(1, &clock_);
    iovec v[6];
    char byte = 'b';
    // All six elements are valid, so the case with six is refused for its count and not for what
    // it points to.
    for (iovec &x : v) x = {&byte, 1};
    struct Case {
        const char *what;
        int node, iovcnt;
        unsigned flags;
        int error;
    };
    const Case cases[] = {
        {"own node", 1, 1, 0, RELAY_E_SELF},
        {"six elements", 2, 6, 0, EINVAL},
        {"flag bit 0", 2, 1, 1, EINVAL},
        {"no such node", 3000, 1, 0, RELAY_E_NODEST},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(a.engine->send_msg(c.node, v, c.iovcnt, 1, c.flags), -1) << c.what;
        EXPECT_EQ(RelayErrno, c.error) << c.what;
    }
    iovec zero{&byte, 0};
    EXPECT_EQ(a.engine->send_msg(2, &zero, 1, 1, 0), -1);
    EXPECT_EQ(RelayErrno, EINVAL);
    // 32752 + 16 = 32768, one more than the signed 16-bit Length can hold.
    std::string big(32752, 'x');
    iovec too_long{big.data(), big.size()};
    EXPECT_EQ(a.engine->send_msg(2, &too_long, 1, 1, 0), -1) << "Length would overflow 16 bits";
    EXPECT_EQ(RelayErrno, EMSGSIZE);
    EXPECT_EQ(a.engine->messages(), 0) << "refused sends left records";
    EXPECT_EQ(a.engine->set(0, 3, 0, 1), -1);
    EXPECT_EQ(a.engine->set(2, 3, -1, 1), -1);
    EXPECT_EQ(a.engine->purge(1234), -1);
    EXPECT_EQ(RelayErrno, RELAY_E_NOMSG);
    // 1050 lies among the relay's own codes but has no text, whereas a small number such as 2 is
    // passed on to the system's texts. The strings are compared letter for letter, so rewording
    // one breaks the test.
    EXPECT_STREQ(RelayStrerror(1050), "Unknown RELAY error");
    EXPECT_STREQ(RelayStrerror(2), std::strerror(ENOENT));
    EXPECT_STREQ(RelayStrerror(1099), "Internal RELAY error");
    EXPECT_STREQ(RelayStrerror(1028), "RelayGiveUp() removes RelayPreTxQ msgs");
    EXPECT_STREQ(RelayStrerror(1018), "Bad RELAY message seqence number receipt");
}

TEST_F(Relay, PurgeTakesAMessageFromEveryQueueAndWindow) {
    Node a(1, &clock_);
    Peer p;
    a.engine->set(2, 3, 0, 1);
    iovec v = text("m");
    int nodes[] = {3, 4};
    ASSERT_EQ(a.engine->mcast_msg(nodes, 2, &v, 1, 5, 0), 0);
    iovec w = text("w");
    ASSERT_EQ(a.engine->send_msg(3, &w, 1, 6, RELAY_FLAG_URGENT), 0);
    // The multicast takes the windows of nodes 3 and 4, and message 6 queues behind it at node 3:
    // three items. An acknowledged multicast also has a record per node, so purging handle 5
    // removes two of the three records.
    EXPECT_EQ(a.engine->waiting(), 3);
    EXPECT_EQ(a.engine->messages(), 3);
    ASSERT_EQ(a.engine->purge(5), 0);
    EXPECT_EQ(a.engine->messages(), 1);
    EXPECT_EQ(a.engine->node(3)->w.m->handle, 6) << "the next message took the window";
}

TEST_F(Relay, APortWithoutListenerIsReportedAsRefused) {
    Node a(1, &clock_, true);
    a.engine->set(2, 3, 0, 1);
    iovec v = text("anyone?");
    ASSERT_EQ(a.engine->send_msg(7, &v, 1, 77, 0), 0);  // 127.0.0.7: nobody on the port
    pollfd pf{a.icmp, POLLIN, 0};
    // This waits in real time, because the report comes from the kernel and not from the virtual
    // clock.
    ASSERT_EQ(poll(&pf, 1, 5000), 1) << "no ICMP report within 5 s";
    while (poll(&pf, 1, 100) == 1) a.engine->recv_icmp();
    ASSERT_FALSE(a.outcomes.empty());
    // The clock has not moved since the send, so the failure comes from the ICMP report and not
    // from a time-out.
    EXPECT_EQ(a.outcomes[0], (Outcome{7, 77, -1, ECONNREFUSED, 1}));
    EXPECT_EQ(a.engine->node(7)->count[6], 1);
}

TEST_F(Relay, TheStateDumpNamesEveryCounter) {
    Node a(1, &clock_);
    iovec v = text("m");
    // Message 3 takes the window and is therefore missing from the queue listing. Message 4 queues
    // first, then 5 and 6 go ahead of it as urgent, giving 5, 6, 4.
    a.engine->send_msg(2, &v, 1, 3, 0);
    a.engine->send_msg(2, &v, 1, 4, 0);
    a.engine->send_msg(2, &v, 1, 5, RELAY_FLAG_URGENT);
    a.engine->send_msg(2, &v, 1, 6, RELAY_FLAG_URGENT);
    char *buf = nullptr;
    std::size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    ASSERT_EQ(a.engine->dump_state(2, f), 0);
    // With open_memstream, buf and size are settled once the stream is flushed or closed, so
    // closing has to come before the string is built. The buffer is then the caller's to free.
    std::fclose(f);
    std::string out(buf, size);
    std::free(buf);
    EXPECT_NE(out.find("State variables for Node 2\n"), std::string::npos);
    EXPECT_NE(out.find("... State       = 1\t\t... Messages sent   = 0\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("... Sinaddr     = 7f000002\t... Refused         = 0\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("+++ Error counts = 0 0 0 0 0 0 0\n"), std::string::npos);
    EXPECT_NE(out.find("ApplHandle 5 on PreTxQ\nApplHandle 6 on PreTxQ\nApplHandle 4 on PreTxQ\n"),
              std::string::npos)
        << "urgent messages stand ahead of the others, in their own order: " << out;
    EXPECT_EQ(a.engine->dump_state(3000, stdout), -1);
}

TEST_F(Relay, TheDebugLevelDecidesWhichLinesAppear) {
    struct Case {
        const char *level;  // null: unset
        bool datagrams;     // every datagram traced
    };
    for (Case c : {Case{nullptr, false}, Case{"5", true}}) {
        if (c.level)
            setenv("RELAY_DBGLVL", c.level, 1);
        else
            unsetenv("RELAY_DBGLVL");
        // The environment is changed first and the level reset afterwards, so that the engine
        // built below works with the new value.
        relay::reset_debug_level();
        ::testing::internal::CaptureStderr();
        {
            Node a(1, &clock_);
            Peer p;
            iovec v = text("traced");
            a.engine->send_msg(3, &v, 1, 1, RELAY_FLAG_OOB);
            // Node 1 sends to itself, which is refused; the call is there for the trace line it
            // produces.
            a.engine->send_msg(1, &v, 1, 1, 0);  // a failure: level 1
            relay_dbgf(0, "level zero\n");
        }
        std::string err = ::testing::internal::GetCapturedStderr();
        const char *what = c.level ? c.level : "unset";
        EXPECT_NE(err.find("RELAY: level zero\n"), std::string::npos) << what << ": " << err;
        // Comparing the search result with the expected flag checks presence at level 5 and
        // absence when unset in one line. Length 22 is the 16-byte header plus the six letters of
        // "traced".
        EXPECT_EQ(err.find("RelayXmit: MsgType 8001 of length 22 to node 3") != std::string::npos,
                  c.datagrams)
            << what << ": " << err;
        EXPECT_EQ(err.find("RELAY enables debugging with level=5.") != std::string::npos,
                  c.datagrams)
            << what;
        EXPECT_EQ(err.find("RelaySendMsg : destination is this node (1009)") != std::string::npos,
                  c.datagrams)
            << what;
    }
    // Leaves later tests in the same process with the default level.
    unsetenv("RELAY_DBGLVL");
    relay::reset_debug_level();
}

TEST(RelaySockets, HelpersOpenSocketsAndTranslateNames) {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/relay_unix.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string path = std::string(tmpl) + "/s";
    sockaddr_un un;
    int len = 0;
    ASSERT_EQ(CreateSockaddr_un(path.c_str(), &un, &len), 0);
    // The 2 is the size of the family field; the path's terminating zero is not counted.
    EXPECT_EQ(len, static_cast<int>(path.size() + 2));
    EXPECT_STREQ(un.sun_path, path.c_str());
    int u1 = OpenUnixSocket(path.c_str());
    ASSERT_GE(u1, 0) << RelayErrno;
    int u2 = OpenUnixSocket(path.c_str());  // the old file is removed first
    ASSERT_GE(u2, 0) << RelayErrno;
    EXPECT_EQ(NbioSocket(u2), 0);
    EXPECT_TRUE(fcntl(u2, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(BioSocket(u2), 0);
    EXPECT_FALSE(fcntl(u2, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(CloseSocket(u1), 0);
    EXPECT_EQ(CloseSocket(u2), 0);
    EXPECT_EQ(CloseSocket(u2), -1);
    EXPECT_EQ(RelayErrno, EBADF);
    // 200 characters do not fit in sun_path.
    EXPECT_EQ(OpenUnixSocket(std::string(200, 'p').c_str()), -1);
    unlink(path.c_str());
    rmdir(tmpl);

    int port = 0, proto = 0;
    ASSERT_EQ(ServiceToPort("hub", "udp", &port), 0);
    // The port comes back in network byte order, ready for sin_port; OpenUdpSocket below takes it
    // in the same order.
    EXPECT_EQ(port, htons(12347));
    EXPECT_EQ(ServiceToPort("no-such-service", "udp", &port), -1);
    ASSERT_EQ(ProtoToNbr("icmp", &proto), 0);
    EXPECT_EQ(proto, 1);
    in_addr a{};
    ASSERT_EQ(IpaddrToInaddr("10.1.2.3", &a), 0);
    // Sixteen bytes hold the longest dotted address, 15 characters, and its terminating zero.
    char text[16];
    ASSERT_EQ(InaddrToIpaddr(a, text), 0);
    EXPECT_STREQ(text, "10.1.2.3");
    EXPECT_EQ(IpaddrToInaddr("not an address", &a), -1);
    ASSERT_EQ(HostToInaddr("localhost", &a), 0);
    EXPECT_EQ(a.s_addr, lo(1));
    int udp = OpenUdpSocket(htons(2999));
    ASSERT_GE(udp, 0);
    sockaddr_in b{};
    socklen_t bl = sizeof b;
    getsockname(udp, reinterpret_cast<sockaddr *>(&b), &bl);
    EXPECT_EQ(ntohs(b.sin_port), 2999);
    // udp must still be open here, since it is what occupies the port.
    EXPECT_EQ(OpenUdpSocket(htons(2999)), -1) << "the port is taken";
    EXPECT_EQ(RelayErrno, EADDRINUSE);
    close(udp);
}

// The C interface's engine over libbeat_client and a scripted daemon.
class RelayInitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/relay.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Has to be set before a test first calls the relay, so that the client looks for the
        // daemon in this test's own directory.
        setenv("BEAT_SERVER_SOCKET", (dir_ / "sock").c_str(), 1);
    }
    void TearDown() override {
        // Ends the client's session before its socket directory is removed, so the next test
        // starts with a new connection.
        beat_terminate();
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
};

// A callback that does nothing, for tests that look at initialisation alone; a null one is refused
// with EINVAL.
void ignore(int, int, int, int, int) {}

// Asks the kernel which port the socket really has, and returns it in host byte order.
int bound_port(int fd) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    return ntohs(a.sin_port);
}

TEST_F(RelayInitTest, InitTakesTheNodeFromTopologyAndThePortFromTheService) {
    int udp = -1;
    EXPECT_EQ(RelayInit("2000", ignore, &udp, nullptr), -1) << "no topology daemon";
    EXPECT_EQ(RelayErrno, RELAY_E_NOLOCAL);
    // The first RelayInit ran with no daemon listening. From here on one answers and names node 1
    // as the local node.
    beattest::FakeBeatd d((dir_ / "sock").string(), beattest::loopback_config(1, {1, 2}), 3);
    ASSERT_EQ(RelayInit("2000", ignore, &udp, nullptr), 0) << RelayErrno;
    EXPECT_EQ(bound_port(udp), 2000);
    // The socket belongs to the caller, who closes it before initialising again.
    close(udp);
    ASSERT_EQ(RelayInit("hub", ignore, &udp, nullptr), 0) << RelayErrno;
    EXPECT_EQ(bound_port(udp), 12347);  // the sandbox's services file
    close(udp);
    EXPECT_EQ(RelayInit("no-such-service", ignore, &udp, nullptr), -1);
    EXPECT_EQ(RelayErrno, RELAY_E_NOSERVICE);
    EXPECT_EQ(RelayInit("2000", nullptr, &udp, nullptr), -1);
    EXPECT_EQ(RelayErrno, EINVAL);
    timeval t = RelayNextTime();
    EXPECT_EQ(t.tv_sec, -1);
    // Node 1 is recognised as this node, so the number learned from the daemon is still in force
    // after the two failed calls. The address of udp merely supplies four readable bytes.
    EXPECT_EQ(RelaySendTo(1, &udp, 4, 1, 0), -1);
    EXPECT_EQ(RelayErrno, RELAY_E_SELF);
}

TEST_F(RelayInitTest, TopologyRoutesAndAddressesDecideWhereDatagramsGoAndWhoMaySend) {
    beattest::FakeBeatd d((dir_ / "sock").string(), beattest::loopback_config(1, {1, 2, 3}), 4);
    d.set_route(2, {lo(2)});
    d.set_route(3, {lo(3)}, true);
    relay::Options o;
    int64_t clock = secs(1);
    // No topology is set in the options, so this engine gets its routes and addresses from the
    // scripted daemon rather than from FakeTopology.
    o.clock = [&clock] { return clock; };
    o.bind_address = lo(1);
    relay::Engine e(o);
    int udp = -1;
    std::vector<Outcome> outcomes;
    ASSERT_EQ(e.init(
                  "2000",
                  [&](int n, int h, int rc, int er, int u) {
                      outcomes.push_back({n, h, rc, er, u});
                  },
                  &udp, nullptr),
              0)
        << RelayErrno;
    Peer p;  // 127.0.0.3, node 3's address
    int peer2 = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a2{};
    a2.sin_family = AF_INET;
    a2.sin_port = htons(kPort);
    a2.sin_addr.s_addr = lo(2);
    ASSERT_EQ(bind(peer2, reinterpret_cast<sockaddr *>(&a2), sizeof a2), 0);
    char c = 'c';
    iovec v{&c, 1};
    ASSERT_EQ(e.send_msg(2, &v, 1, 1, RELAY_FLAG_OOB), 0);
    char buf[64];
    // One data byte and the 16-byte header make 17. MSG_DONTWAIT turns a missing datagram into a
    // failure instead of a hang.
    EXPECT_EQ(recv(peer2, buf, sizeof buf, MSG_DONTWAIT), 17) << "no datagram on node 2's route";
    // Node 3 goes through the daemon.
    ASSERT_EQ(e.send_msg(3, &v, 1, 2, RELAY_FLAG_OOB), 0);
    // Waits up to two seconds of real time for the request to reach the daemon.
    auto r = d.next(BEAT_DAEMON_ROUTING_REQUEST, std::chrono::seconds(2));
    ASSERT_TRUE(r) << "nothing routed through the daemon";
    EXPECT_EQ(outcomes.size(), 2u);
    // Node 3's own address speaks for node 3, not for node 2.
    p.send(hdr(RELAY_DATA | RELAY_OOB, 3, 1), "three");
    p.send(hdr(RELAY_DATA | RELAY_OOB, 2, 1), "forged");
    int src, len = sizeof buf;
    unsigned flags;
    iovec rv{buf, sizeof buf};
    // Both datagrams are already waiting and are read in the order sent: first the one naming node
    // 3, then the one naming node 2, which gives -2 and delivers nothing.
    EXPECT_EQ(e.recv_msg(&src, &rv, 1, &len, &flags), 0);
    EXPECT_EQ(src, 3);
    len = sizeof buf;
    EXPECT_EQ(e.recv_msg(&src, &rv, 1, &len, &flags), -2);
    close(peer2);
    close(udp);
}

}  // namespace
