// Three namespaced nodes with real corosync, driven through their group
// services daemons by scripted clients. Runs inside `cluster run`; the
// cases share the cluster and each leaves it whole (every node a member).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <pv/testing/cluster.h>
#include <pv/testing/lines.h>
#include <pv/testing/run.h>

using pv::testing::LineProcess;
using namespace pv::testing::cluster;
using namespace std::chrono_literals;

namespace {

const std::string harness = CLUSTER_SCRIPT;

std::unique_ptr<LineProcess> client(int node, const std::string &ping = "0") {
    auto c = std::make_unique<LineProcess>(std::vector<std::string>{
        harness, "exec", std::to_string(node), "env", "GSCLIENT_PING=" + ping, GSCLIENT});
    EXPECT_TRUE(c->expect("node " + std::to_string(node), 20s))
        << "registration with the daemon on node " << node;
    return c;
}

std::unique_ptr<LineProcess> topology(int node) {
    auto c = std::make_unique<LineProcess>(
        std::vector<std::string>{harness, "exec", std::to_string(node), BEATCLIENT});
    EXPECT_TRUE(c->expect("connected", 20s))
        << "connection to the topology daemon on node " << node;
    return c;
}

// The text of a notification line without the receiver's own token.
std::string content(const std::string &line) {
    return std::regex_replace(line, std::regex(" tok=-?[0-9]+"), "");
}

// Reads approved notifications until one shows `providers`.
std::string until_providers(LineProcess &c, const std::string &providers,
                            std::chrono::seconds limit) {
    return until_approved(c, "providers", providers, limit);
}

// Joins one after the other, so that the membership's order is known.
void join_in_turn(const std::vector<LineProcess *> &cs, const std::string &group) {
    for (LineProcess *c : cs) {
        c->send("join 0 " + group + " 1 1 0 1");
        ASSERT_TRUE(c->expect("approved tok=0 proto=1", 20s)) << "join of " << group;
    }
}

TEST(ThreeNodes, AGroupJoinedFromEveryNodeShowsOneMembershipAndStateInOneOrder) {
    whole_cluster();
    std::vector<std::unique_ptr<LineProcess>> c;
    for (int n = 1; n <= 3; ++n) c.push_back(client(n));
    for (auto &x : c) x->send("join 0 order 1 1 0 1");
    // Every client sees the three-member view, in one order.
    std::string view;
    for (int i = 0; i < 3; ++i) {
        std::string got;
        while (std::count(got.begin(), got.end(), ',') != 2) {
            auto l = c[i]->expect("approved", 20s);
            ASSERT_TRUE(l) << "client on node " << i + 1 << " never saw all three join";
            got = field(*l, "providers");
        }
        if (i == 0) view = got;
        EXPECT_EQ(got, view) << "node " << i + 1;
    }
    std::map<std::string, std::string> by_seq;
    // Every client proposes a state; collisions are refused, the rest
    // applied in the same order everywhere.
    for (int i = 0; i < 3; ++i) c[i]->send("state 0 1 s" + std::to_string(i + 1));
    for (auto &x : c) x->expect("proto=5", 20s);
    for (int i = 0; i < 3; ++i) {
        c[i]->send("quit");
        while (c[i]->expect("", 500ms)) {
        }
        for (const std::string &l : c[i]->seen()) {
            if (l.rfind("approved", 0) != 0) continue;
            std::string seq = field(l, "seq");
            auto [it, fresh] = by_seq.emplace(seq, content(l));
            // A provider's own join notice differs only in what it sees of
            // protocols before it joined; those it never sees.
            if (!fresh) {
                EXPECT_EQ(it->second, content(l)) << "seq " << seq << " on node " << i + 1;
            }
        }
    }
    EXPECT_GE(by_seq.size(), 4u);  // three joins and at least one state change
}

TEST(ThreeNodes, ASilentVoterGetsTheDefaultVoteAtTheTimeLimit) {
    whole_cluster();
    auto c1 = client(1), c2 = client(2), c3 = client(3);
    c1->send("autovote 0 1");
    c1->send("join 0 votes 1 2 2 1");
    ASSERT_TRUE(c1->expect("approved", 20s));
    c2->send("join 0 votes 1 2 2 1");
    auto l = c2->expect("nphase", 20s);
    ASSERT_TRUE(l);
    c2->send("vote 0 1 0");
    ASSERT_TRUE(c2->expect("approved", 20s));
    // c2 stays silent on c3's join: after 2 s its vote is the default.
    c3->send("autovote 0 1");
    c3->send("join 0 votes 1 2 2 1");
    auto a = c3->expect("approved", 20s);
    ASSERT_TRUE(a) << "the join never completed";
    EXPECT_EQ(field(*a, "summary"), "20") << *a;  // time limit exceeded, default approve
    EXPECT_EQ(field(*a, "providers"), "1.1,2.1,3.1");
}

TEST(ThreeNodes, AKilledMembersProcessLeavesByFailureOnTheOthers) {
    whole_cluster();
    auto c1 = client(1), c2 = client(2), c3 = client(3);
    join_in_turn({c1.get(), c2.get(), c3.get()}, "fail");
    until_providers(*c1, "1.1,2.1,3.1", 20s);
    c2->send("die");
    for (auto *c : {c1.get(), c3.get()}) {
        auto l = c->expect("proto=2", 20s);
        ASSERT_TRUE(l) << "no failure leave";
        EXPECT_EQ(field(*l, "changing"), "2.1");
        EXPECT_EQ(field(*l, "leave"), "2");  // provider failure
        EXPECT_EQ(field(*l, "providers"), "1.1,3.1");
    }
}

TEST(ThreeNodes, ACutOffNodeLeavesByHostFailureAndRejoinsAfterTheCutHeals) {
    whole_cluster();
    auto c1 = client(1), c2 = client(2), c3 = client(3);
    join_in_turn({c1.get(), c2.get(), c3.get()}, "cut");
    for (auto *c : {c1.get(), c2.get()}) until_providers(*c, "1.1,2.1,3.1", 20s);
    auto watch = topology(1);
    watch->send("subscribe watch 3");  // deaths and joins of every node
    watch->send("config");
    ASSERT_TRUE(watch->expect("config", 20s));
    fault({"cut", "3"});
    auto death = watch->expect("node-death", 30s);
    ASSERT_TRUE(death) << "no node-down event from topology services";
    EXPECT_EQ(field(*death, "name"), "watch");
    EXPECT_EQ(field(*death, "members"), "1,2");
    watch->send("shmroute 3");
    auto r = watch->expect("shm node=3", 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(field(*r, "valid"), "0") << "a route to the cut-off node stayed valid";
    for (auto *c : {c1.get(), c2.get()}) {
        auto l = c->expect("proto=2", 30s);
        ASSERT_TRUE(l) << "no failure leave for the cut-off node";
        EXPECT_EQ(field(*l, "changing"), "3.1");
        EXPECT_EQ(field(*l, "leave"), "4");  // host failure
    }
    fault({"heal", "3"});
    whole_cluster();
    auto join = watch->expect("node-join", 30s);
    ASSERT_TRUE(join) << "no node-join event after the cut healed";
    EXPECT_EQ(field(*join, "members"), "1,2,3");
    // The smaller side's daemon gives up its state and its clients.
    ASSERT_TRUE(c3->expect("closed", 30s)) << "node 3's daemon kept its partition's state";
    auto again = client(3);
    again->send("join 0 cut 1 1 0 1");
    EXPECT_FALSE(until_providers(*again, "1.1,2.1,3.1", 20s).empty());
    EXPECT_FALSE(until_providers(*c1, "1.1,2.1,3.1", 20s).empty());
}

TEST(ThreeNodes, KilledCorosyncEndsItsNodesMembershipsAndARestartedOneRejoins) {
    whole_cluster();
    auto c1 = client(1), c2 = client(2);
    join_in_turn({c1.get(), c2.get()}, "engine");
    until_providers(*c1, "1.1,2.1", 20s);
    fault({"kill-corosync", "2"});
    auto l = c1->expect("proto=2", 30s);
    ASSERT_TRUE(l) << "no failure leave after node 2's corosync died";
    EXPECT_EQ(field(*l, "changing"), "2.1");
    EXPECT_TRUE(c2->expect("closed", 20s)) << "the daemon outlived its corosync";
    fault({"start-corosync", "2"});
    whole_cluster();
    auto again = client(2);
    again->send("join 0 engine 1 1 0 1");
    EXPECT_FALSE(until_providers(*again, "1.1,2.1", 20s).empty());
}

TEST(ThreeNodes, ADatagramThroughRequest151ReachesEveryNode) {
    whole_cluster();
    std::vector<std::unique_ptr<LineProcess>> listeners;
    for (int n = 1; n <= 3; ++n) {
        listeners.push_back(topology(n));
        listeners.back()->send("listen 5099");
        ASSERT_TRUE(listeners.back()->expect("listening", 10s));
    }
    auto sender = topology(2);
    sender->send("config");
    auto cfg = sender->expect("config", 20s);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(*cfg, "config local=2 max=4 adapters=3 networks=1");
    sender->send("shmroute 3");
    auto r = sender->expect("shm node=3", 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "shm node=3 valid=1 count=1 addr=10.77.0.3");
    sender->send("route 1");
    EXPECT_TRUE(sender->expect("route count=1 addr=10.77.0.1", 10s));
    sender->send("route151 5099 3,1,2 hello");
    for (int n = 1; n <= 3; ++n)
        EXPECT_TRUE(listeners[n - 1]->expect("udp hello", 10s)) << "no datagram on node " << n;
    // A packet length beyond any request ends that client, not the daemon.
    sender->send("badlength");
    EXPECT_TRUE(sender->expect("closed", 10s)) << "the daemon kept a client with a bad packet";
    auto next = topology(2);
    next->send("route151 5099 1 again");
    EXPECT_TRUE(listeners[0]->expect("udp again", 10s)) << "the daemon stopped serving";
}

// The round trips (ms) that ping printed.
std::vector<double> round_trips(const std::string &out) {
    std::vector<double> t;
    static const std::regex time(" time=([0-9.]+) ms");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), time); it != std::sregex_iterator();
         ++it)
        t.push_back(std::stod((*it)[1]));
    return t;
}

pv::testing::RunResult ping(int from, int to) {
    // -w bounds the whole run, -W each wait for a reply.
    return pv::testing::run({harness, "exec", std::to_string(from), "ping", "-n", "-c", "4", "-i",
                             "0.2", "-W", "10", "-w", "30", "10.77.0." + std::to_string(to)});
}

TEST(ThreeNodes, ADelayedLinkSlowsEveryRoundTripAndKeepsTheClusterWhole) {
    whole_cluster();
    auto c1 = client(1), c2 = client(2), c3 = client(3);
    join_in_turn({c1.get(), c2.get(), c3.get()}, "slow");
    for (auto *c : {c1.get(), c2.get()}) until_providers(*c, "1.1,2.1,3.1", 20s);
    const int delay_ms = 200;
    fault({"delay", "3", std::to_string(delay_ms)});
    auto r = ping(1, 3);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto t = round_trips(r.out);
    ASSERT_FALSE(t.empty()) << r.out;
    // Both directions are delayed, so a round trip takes about twice the
    // delay; wirefilter's clock may let a frame go up to a millisecond
    // early, so the bound is 1.5 times (one delayed direction gives 1).
    for (double ms : t) EXPECT_GE(ms, 1.5 * delay_ms) << r.out;
    // The other nodes' own link is not delayed: their round trip is not
    // bounded here (a busy machine slows it), only its success.
    EXPECT_EQ(ping(1, 2).status, 0);
    // The group still works through the delayed link, and nobody left.
    c3->send("state 0 1 slowed");
    for (auto *c : {c1.get(), c2.get(), c3.get()}) {
        auto l = c->expect("state=slowed", 20s);
        ASSERT_TRUE(l) << "no state change across the delayed link";
        EXPECT_EQ(field(*l, "providers"), "1.1,2.1,3.1") << *l;
    }
    for (int n = 1; n <= 3; ++n) {
        auto m = pv::testing::run({harness, "count-members", std::to_string(n)});
        EXPECT_EQ(m.out, "3\n") << "corosync members on node " << n;
    }
    for (auto *c : {c1.get(), c2.get(), c3.get()}) {
        for (const std::string &l : c->seen())
            EXPECT_EQ(l.find("proto=2"), std::string::npos) << "a member left: " << l;
    }
    fault({"undelay", "3"});
    // Nothing of the delay is left: no vde process, no tap, the node's
    // link back on the cluster's bridge.
    for (const char *p : {"wirefilter", "vde_switch"})
        EXPECT_EQ(pv::testing::run({"/usr/bin/env", "pgrep", "-x", p}).status, 1)
            << p << " outlived the delay";
    EXPECT_NE(pv::testing::run({"/usr/bin/env", "ip", "link", "show", "dbr3"}).status, 0);
    EXPECT_NE(pv::testing::run({"/usr/bin/env", "ip", "link", "show", "dB3"}).status, 0);
    EXPECT_NE(pv::testing::run({"/usr/bin/env", "ip", "-o", "link", "show", "vp3"})
                  .out.find(" master br0 "),
              std::string::npos);
    EXPECT_EQ(ping(1, 3).status, 0);
    whole_cluster();
}

TEST(ThreeNodes, ARestartedNodeTakesTheClustersGroups) {
    whole_cluster();
    auto c1 = client(1);
    c1->send("join 0 restart 1 1 0 1");
    ASSERT_TRUE(c1->expect("approved", 20s));
    c1->send("state 0 1 kept");
    ASSERT_TRUE(c1->expect("state=kept", 20s));
    fault({"restart", "3"});
    whole_cluster();
    auto c3 = client(3);
    c3->send("join 0 restart 1 1 0 1");
    auto l = c3->expect("approved", 20s);
    ASSERT_TRUE(l);
    EXPECT_EQ(field(*l, "providers"), "1.1,3.1");
    EXPECT_EQ(field(*l, "state"), "kept");
}

// The text of a file inside node ("" when it has none).
std::string node_file(int node, const std::string &path) {
    return pv::testing::run({harness, "exec", std::to_string(node), "cat", path}).out;
}

// Each node's listener on its own /dev/log writes the node's system log,
// where the daemons' error-log entries go: a line logged on a node is in
// its log and in no other node's.
TEST(ThreeNodes, EveryNodeHasASystemLogOfItsOwn) {
    for (int n = 1; n <= 3; ++n) {
        auto r = pv::testing::run({harness, "exec", std::to_string(n), "logger", "-u", "/dev/log",
                                   "-t", "probe", "logged on node " + std::to_string(n)});
        ASSERT_EQ(r.status, 0) << "logger on node " << n << ": " << r.err;
    }
    for (int n = 1; n <= 3; ++n) {
        const std::string own = "probe: logged on node " + std::to_string(n);
        std::string log;
        for (auto end = std::chrono::steady_clock::now() + 20s;
             (log = node_file(n, "/var/pv/pvtestid/log/syslog")).find(own) == std::string::npos &&
             std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(100ms);
        EXPECT_NE(log.find(own), std::string::npos) << "node " << n << "'s system log:\n" << log;
        for (int other = 1; other <= 3; ++other) {
            if (other == n) continue;
            EXPECT_EQ(log.find("logged on node " + std::to_string(other)), std::string::npos)
                << "node " << n << "'s system log has node " << other << "'s line";
        }
    }
}

// A failed run keeps every node's logs, the system log and those of a
// node's earlier life among them, in a folder of CLUSTER_KEEP_LOGS that it
// names; a run that passes keeps nothing. (A run of one node of its own,
// inside this one.)
TEST(ThreeNodes, AFailedRunKeepsEachNodesLogsWithThoseOfItsEarlierLives) {
    const char *gsd = std::getenv("CLUSTER_GSD");
    const char *syslogd = std::getenv("CLUSTER_SYSLOGD");
    ASSERT_TRUE(gsd != nullptr && syslogd != nullptr) << "runs inside cluster run";
    char dir[] = "/tmp/pv-kept.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string script =
        "\"$0\" exec 1 logger -u /dev/log -t probe first life && \"$0\" restart 1 && "
        "\"$0\" exec 1 logger -u /dev/log -t probe second life && exit \"$1\"";
    auto nested = [&](const char *status) {
        return pv::testing::run({harness, "run", "-n", "1", "-g", gsd, "-l", syslogd, "--", "sh",
                                 "-c", script, harness, status},
                                {{"CLUSTER_KEEP_LOGS", dir}});
    };
    auto passed = nested("0");
    EXPECT_EQ(passed.status, 0) << passed.err;
    EXPECT_EQ(pv::testing::run({"/bin/sh", "-c", "ls -A \"$0\"", dir}).out, "")
        << "a run that passed kept logs";
    auto failed = nested("3");
    EXPECT_EQ(failed.status, 3) << failed.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(failed.err, m, std::regex("logs are kept in ([^\n]+)")))
        << failed.err;
    const std::string kept = m[1];
    EXPECT_EQ(kept.rfind(std::string(dir) + "/", 0), 0u) << kept;
    auto read = [](const std::string &path) { return pv::testing::run({"/bin/cat", path}).out; };
    const std::string syslog = "/files/var/pv/pvtestid/log/syslog";
    EXPECT_NE(read(kept + "/node1.life1" + syslog).find("probe: first life"), std::string::npos);
    EXPECT_NE(read(kept + "/node1" + syslog).find("probe: second life"), std::string::npos);
    for (const char *life : {"/node1.life1", "/node1"})
        EXPECT_NE(read(kept + life + "/corosync.log").find("A new membership"), std::string::npos)
            << life;
    pv::testing::run({"/bin/rm", "-rf", dir});
}

// A corosync that answers no client (stopped here; one whose sync never
// ends does the same) holds each call of its tools: the harness bounds
// every call, so a wait for the membership still ends within its bound and
// says which corosync did not answer and how far its sync came.
TEST(ThreeNodes, AWaitOnACorosyncThatDoesNotAnswerEndsAndSaysWhy) {
    whole_cluster();
    // Its pid in the node's namespace, as the harness wrote it.
    std::string pid = pv::testing::run({"/bin/cat", std::string(std::getenv("CLUSTER_DIR")) +
                                                        "/node2/corosync.pid"})
                          .out;
    pid = pid.substr(0, pid.find('\n'));
    ASSERT_FALSE(pid.empty());
    auto signal = [&](const char *sig) {
        return pv::testing::run({harness, "exec", "2", "kill", sig, pid});
    };
    ASSERT_EQ(signal("-STOP").status, 0);
    // A hang is ended by the outer bound (status 124).
    auto r = pv::testing::run({"/usr/bin/timeout", "120", harness, "wait-members", "2", "3", "5"});
    ASSERT_EQ(signal("-CONT").status, 0);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("corosync on node 2 did not answer corosync-cmapctl"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("sync"), std::string::npos) << r.err;
    whole_cluster();
}

}  // namespace
