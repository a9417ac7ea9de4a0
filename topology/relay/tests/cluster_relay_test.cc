// The topology client and reliable datagrams on three namespaced nodes with
// corosync and the topology daemon stand-in. Runs inside `cluster run`; each
// case leaves the cluster whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <pv/testing/cluster.h>
#include <pv/testing/lines.h>

using pv::testing::LineProcess;
using namespace pv::testing::cluster;
using namespace std::chrono_literals;

namespace {

// Drives relay peers on the cluster's nodes through text commands and checks the lines they print.
// Each test first asks for a whole cluster, starts peers only on the nodes it needs and then
// matches received messages and outcomes by node, handle and flags. A node left without a peer is
// how the tests get a silent destination. Checks that a datagram was dropped rely on order: the
// unwanted one is sent first, and a later genuine one must be the first to arrive.
const std::string harness = CLUSTER_SCRIPT;

// Returns only after the ready line, or after 20 seconds without one, so that commands and
// datagrams find the peer running. It uses EXPECT because the fatal ASSERT forms cannot be used in
// a function that returns a value; after a failed start the test still goes on with the process.
std::unique_ptr<LineProcess> peer(int node) {
    auto p = std::make_unique<LineProcess>(
        std::vector<std::string>{harness, "exec", std::to_string(node), RELAYPEER});
    EXPECT_TRUE(p->expect("ready node=" + std::to_string(node), 20s))
        << "relaypeer did not start on node " << node;
    return p;
}

// Waits until every node's topology daemon gives a valid route to `to`.
void routes_to(LineProcess &p, int to) {
    // Polls p alone, so only the view from its node is checked. A missing answer counts as not yet
    // valid. The deadline is tested between questions, so the last one may run up to 5 seconds
    // past it. Running out of time records a failure but does not stop the calling test.
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
        p.send("route " + std::to_string(to));
        auto l = p.expect("route node=" + std::to_string(to), 5s);
        if (l && l->find("count=1") != std::string::npos) return;
        std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "no valid route to node " << to;
}

TEST(Topology, ConfigurationAndRoutesComeThroughTheSharedMemory) {
    whole_cluster();
    for (int n = 1; n <= 3; ++n) {
        auto p = peer(n);
        p->send("config");
        auto c = p->expect("config", 10s);
        ASSERT_TRUE(c);
        EXPECT_EQ(*c, "config local=" + std::to_string(n) + " nodes=3 adapters=3");
        // Includes the node's route to itself. Node n has the address 10.77.0.n, so for 2 the line
        // must end in count=1 addr=10.77.0.2.
        for (int to = 1; to <= 3; ++to) {
            p->send("route " + std::to_string(to));
            auto r = p->expect("route node=" + std::to_string(to), 10s);
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, "route node=" + std::to_string(to) + " count=1 addr=10.77.0." +
                              std::to_string(to));
        }
        p->send("route 7");
        EXPECT_TRUE(p->expect("route node=7 error=4", 10s)) << "a node beyond the map";
    }
}

TEST(Relay, MessagesBetweenTwoAndThreeNodesWithEveryKindOfSend) {
    whole_cluster();
    auto a = peer(1), b = peer(2), c = peer(3);
    // The arguments are destination, handle, flags and text; the handle comes back in the outcome
    // and ties it to this send.
    a->send("send 2 10 0 plain");
    auto r = b->expect("recv", 20s);
    ASSERT_TRUE(r) << "node 2 received nothing";
    EXPECT_EQ(*r, "recv node=1 flags=00000000 text=plain");
    EXPECT_TRUE(a->expect("outcome node=2 handle=10 rc=0 errno=0 use=0", 20s));
    // Both directions, and one message to two nodes.
    b->send("send 1 20 0 back");
    EXPECT_TRUE(a->expect("recv node=2 flags=00000000 text=back", 20s));
    a->send("mcast 2,3 30 0 both");
    EXPECT_TRUE(b->expect("recv node=1 flags=00000000 text=both", 20s));
    EXPECT_TRUE(c->expect("recv node=1 flags=00000000 text=both", 20s));
    // The two destinations may acknowledge in either order, so the lines are matched without a
    // node number and judged together.
    auto o1 = a->expect("outcome node=", 20s), o2 = a->expect("outcome node=", 20s);
    ASSERT_TRUE(o1 && o2);
    EXPECT_EQ(field(*o1, "handle") + field(*o2, "handle"), "3030");
    // The use count falls with each outcome: 1 while the other node is outstanding, then 0, which
    // joined reads "10".
    EXPECT_EQ(field(*o1, "use") + field(*o2, "use"), "10") << *o1 << " / " << *o2;
    // Out of band and without acknowledgement.
    a->send("send 3 40 0xC0000000 oob");
    // 0xC0000000 is RELAY_FLAG_OOB, which contains the no-acknowledgement and urgent bits; the
    // receiver reports the same bits.
    EXPECT_TRUE(c->expect("recv node=1 flags=c0000000 text=oob", 20s));
    EXPECT_TRUE(a->expect("outcome node=3 handle=40 rc=0 errno=0 use=0", 20s));
    a->send("mcast 2,3 50 0x80000000 noack");
    EXPECT_TRUE(b->expect("recv node=1 flags=80000000 text=noack", 20s));
    EXPECT_TRUE(c->expect("recv node=1 flags=80000000 text=noack", 20s));
    // With no acknowledgements to wait for, the multicast ends in a single outcome for node -1
    // instead of one per destination.
    EXPECT_TRUE(a->expect("outcome node=-1 handle=50 rc=0 errno=0 use=0", 20s));
    // A node in no route: unreachable at once, at the first retransmission time.
    a->send("send 9 60 0x20000000 nowhere");
    EXPECT_TRUE(a->expect("outcome node=9 handle=60 rc=-1 errno=113", 20s));
}

TEST(Relay, ANodeWithoutAPeerTimesOutAndAForgedSourceIsDropped) {
    whole_cluster();
    auto a = peer(1), c = peer(3);
    // Nobody listens on node 2: three transmissions, then the time-out.
    a->send("send 2 70 0 silent");
    // use=1 shows that the message is still held after the time-out. It stays so until the caller
    // retries it or gives it up, as the next step does.
    EXPECT_TRUE(a->expect("outcome node=2 handle=70 rc=-1 errno=110 use=1", 30s));
    a->send("giveup 2 70 0");
    EXPECT_TRUE(a->expect("giveup rc=0", 10s));
    // Node 3 claims to be node 2: dropped; as itself it is heard.
    c->send("forge 2 1 forged");
    // Waiting for this line puts the forged datagram on its way before the genuine one. The first
    // message node 1 reports must then be the genuine one.
    ASSERT_TRUE(c->expect("forge sent=", 10s));
    c->send("forge 3 1 genuine");
    auto r = a->expect("recv", 20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "recv node=3 flags=c0000000 text=genuine") << "the forged datagram got through";
}

// An unprivileged process on node 1 sends, from node 1's address, more
// out-of-band datagrams claiming node 1 than a joining peer daemon holds
// for a node (1,024): node 2 takes none of them as node 1's, and node 1's
// own relay is still heard.
TEST(Relay, AnUnprivilegedProcessOfAMemberDoesNotSpeakForIt) {
    whole_cluster();
    auto a = peer(1), b = peer(2);
    // Runs as a separate process on node 1 beside the real peer, so both send from the same
    // address. The count of 1100 is above the 1,024 that could be held.
    LineProcess flood(
        {harness, "exec", "1", RELAYPEER, "flood", "10.77.0.2", "1", "2", "1100", "forged"});
    auto sent = flood.expect("flood", 20s);
    ASSERT_TRUE(sent) << "the flood did not report";
    // Without these two checks the test could pass for the wrong reason: a flood that kept its
    // privileges, or one that sent nothing.
    ASSERT_EQ(field(*sent, "uid"), "65534") << *sent;
    ASSERT_NE(field(*sent, "sent"), "0") << *sent;
    a->send("send 2 95 0xC0000000 genuine");
    auto r = b->expect("recv", 20s);
    ASSERT_TRUE(r) << "node 2 received nothing";
    EXPECT_EQ(*r, "recv node=1 flags=c0000000 text=genuine")
        << "a datagram of the unprivileged process was taken as node 1's";
    // The match above covers only the first message received; this looks through the lines read so
    // far for a forged one.
    EXPECT_EQ(std::count_if(
                  b->seen().begin(), b->seen().end(),
                  [](const std::string &l) { return l.find("text=forged") != std::string::npos; }),
              0);
}

TEST(Relay, AMessageToAPeerThatStartsLateIsRetriedAndDelivered) {
    whole_cluster();
    auto a = peer(1);
    a->send("send 2 90 0 late");
    // rc=0 means only that the send was accepted. Delivery is reported later by the outcome, so
    // this succeeds with nobody listening.
    ASSERT_TRUE(a->expect("send rc=0", 10s));
    // Nobody on node 2 took the first handshake; a retransmission finds it.
    auto b = peer(2);
    EXPECT_TRUE(b->expect("recv node=1 flags=00000000 text=late", 20s));
    EXPECT_TRUE(a->expect("outcome node=2 handle=90 rc=0 errno=0 use=0", 20s));
    // Proves that the message went through on a retransmission. Had node 2 caught the first
    // handshake, the delivery checks above would pass all the same.
    a->send("dump 2");
    EXPECT_TRUE(a->expect("Timeout 1       = 1", 10s)) << "no retransmission was counted";
}

TEST(Relay, ACutLinkFailsTheMessageAndItGoesThroughAfterTheHeal) {
    whole_cluster();
    auto a = peer(1), c = peer(3);
    // Subscribed before the cut, so that the node-death event cannot be missed.
    a->send("subscribe watch");
    ASSERT_TRUE(a->expect("subscribe rc=0", 10s));
    // A delivered message first, so that the cut hits a connection already in use and not a first
    // handshake.
    a->send("send 3 80 0 before");
    ASSERT_TRUE(c->expect("recv node=1 flags=00000000 text=before", 20s));
    ASSERT_TRUE(a->expect("outcome node=3 handle=80 rc=0", 20s));
    fault({"cut", "3"});
    auto death = a->expect("event events=1", 30s);
    ASSERT_TRUE(death) << "no node-death event for the cut node";
    EXPECT_EQ(field(*death, "name"), "watch");
    EXPECT_EQ(field(*death, "members"), "1,2");
    a->send("route 3");
    // Error 6, unlike the 4 for a node beyond the map: node 3 is still known but has no valid
    // route.
    EXPECT_TRUE(a->expect("route node=3 error=6", 10s)) << "the route to the cut node stayed valid";
    a->send("send 3 81 0 during");
    auto failed = a->expect("outcome node=3 handle=81 rc=-1", 30s);
    ASSERT_TRUE(failed) << "no failure outcome while cut";
    // Sent without RELAY_UNREACH_AT_ONCE, the message runs to the time-out, 110, and does not end
    // as unreachable, 113.
    EXPECT_EQ(field(*failed, "errno"), "110");
    fault({"heal", "3"});
    whole_cluster();
    auto join = a->expect("event events=2", 30s);
    ASSERT_TRUE(join) << "no node-join event after the heal";
    EXPECT_EQ(field(*join, "members"), "1,2,3");
    // The retry waits for a valid route; started earlier, it could time out again before the route
    // is back.
    routes_to(*a, 3);
    // Names only node and handle: the text comes from the message still held since the failure.
    a->send("tryagain 3 81");
    ASSERT_TRUE(a->expect("tryagain rc=0", 10s));
    EXPECT_TRUE(c->expect("recv node=1 flags=00000000 text=during", 20s))
        << "nothing after the heal";
    EXPECT_TRUE(a->expect("outcome node=3 handle=81 rc=0 errno=0 use=0", 20s));
    // The message was transmitted during the cut and again after it, yet node 3 must hand it over
    // exactly once.
    EXPECT_EQ(std::count_if(
                  c->seen().begin(), c->seen().end(),
                  [](const std::string &l) { return l.find("text=during") != std::string::npos; }),
              1)
        << "the message was delivered more than once";
}

}  // namespace
