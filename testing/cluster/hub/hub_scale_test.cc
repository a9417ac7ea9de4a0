// hubd in cluster mode on more nodes than three (the count `cluster run -n`
// gives): hubd and FixtureRM on every node, a client on node 1 in a
// cluster-wide session. Registrations unregistered as soon as they are
// answered leave no manager watching anything; a registration made after
// them hears from every node; and one registration stays whole through a
// cut node that heals, a node restarted whole, a killed corosync on another
// node and on node 1, and a delayed link, with node 1's hubd the same
// process throughout; a monitor's 20,000 registrations are all answered
// without a limit error and hear another node's change. The cluster
// starts once; the cases run in order. Runs inside `cluster run`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pv/testing/cluster.h>
#include <pv/testing/hub_cluster.h>
#include <pv/testing/run.h>

using namespace pv::testing::cluster;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// PV.Fixture with resources, a control interface, defines and undefines,
// subdivided: every node's manager serves its own node's resources.
constexpr unsigned kProperties = 0x2 | 0x4 | 0x8 | 0x2000;

// A sanitizer build runs the daemons several times slower: every wait for
// the cluster to settle after a fault is scaled by that.
#ifndef PV_TEST_TIME_SCALE
#define PV_TEST_TIME_SCALE 1
#endif
std::chrono::milliseconds scaled(std::chrono::milliseconds base) {
    return base * PV_TEST_TIME_SCALE;
}

// The long status line of the peer count (message 13 of the catalog).
std::string peer_count_line(int peers) {
    return "Peer count:                         " + std::to_string(peers) + "\n";
}

class HubAtScale : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        nodes_ = node_count();
        for (int n = 1; n <= nodes_; ++n)
            ASSERT_NO_FATAL_FAILURE(write_node_file(n, "/var/pv/cfg/pvhub.acls",
                                                    "OTHER\n root@LOCALHOST * rw\n * * rw\n"));
        options_.fixture_properties = kProperties;
        ASSERT_NO_FATAL_FAILURE(start_hub_cluster(options_));
        for (int n = 1; n <= nodes_; ++n)
            ASSERT_EQ(wait_hubd_status(n, peer_count_line(nodes_ - 1), scaled(60s)), "")
                << hubd_logs(n);
        client_ = new HubSession(1);
        ready_ = client_->started();
        pid_ = hubd_pid(1);
    }
    static void TearDownTestSuite() {
        delete client_;
        client_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(ready_) << "the cluster did not start"; }
    void TearDown() override {
        if (HasFailure()) {
            std::fprintf(stderr, "client on node 1:\n%s\n", client_->seen().c_str());
            for (int n = 1; n <= nodes_; ++n)
                std::fprintf(stderr, "node %d:\n%s\n", n, hubd_logs(n).c_str());
        }
        EXPECT_EQ(hubd_pid(1), pid_) << "node 1's hubd is the same process";
    }
    static std::string ask(const std::string &request) { return client_->ask(request); }

    // Every node's manager watches nothing, within limit (a registration
    // that a peer kept for no one never lets it get there).
    static void expect_nothing_monitored(std::chrono::milliseconds limit) {
        for (int n = 1; n <= nodes_; ++n) {
            auto end = std::chrono::steady_clock::now() + limit;
            std::string got;
            while ((got = fixture_request(n, "monitored")) != "ok 0" &&
                   std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(200ms);
            EXPECT_EQ(got, "ok 0") << "node " << n << "'s manager still watches";
        }
    }
    // A change of resource 2 on node reaches the client's registration as
    // an event within limit. The value changes anew (re-armed first) until
    // one comes, since after a fault the registration reaches the node's
    // manager a while after the node is back.
    static std::string event_from(int node, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        const std::string tag = "event " + std::to_string(node) + ":2 ";
        while (std::chrono::steady_clock::now() < end) {
            const std::string v = std::to_string(++value_);
            fixture_request(node, "dyn 2 Status 0");
            fixture_request(node, "dyn 2 Status " + v);
            auto round = std::chrono::steady_clock::now() + scaled(5s);
            for (;;) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    round - std::chrono::steady_clock::now());
                if (left <= 0ms) break;
                std::string e = client_->expect(tag, left);
                if (e.empty()) break;
                if (e.find(" Status=" + v + " ") != std::string::npos) return "";
            }
        }
        return "no event from node " + std::to_string(node) + " within " +
               std::to_string(limit.count()) + " ms";
    }
    // How often node's hubd lost its connection to group services so far.
    static size_t losses_of_group_services(int node) {
        const std::string trace = hubd_trace(node);
        size_t count = 0;
        for (size_t at = 0; (at = trace.find("gsi: Lost GS", at)) != std::string::npos; ++at)
            ++count;
        return count;
    }
    // How often node's group services daemon found that its own view lost
    // to another's in a membership round (corosync cut the node off, if
    // only on its own side), from its log, which the harness keeps.
    static size_t own_view_losses(int node) {
        std::ifstream log(std::string(std::getenv("CLUSTER_DIR")) + "/node" + std::to_string(node) +
                          "/gsd.log");
        size_t count = 0;
        for (std::string l; std::getline(log, l);)
            if (l.find("this daemon's state loses") != std::string::npos) ++count;
        return count;
    }
    // The nodes named by the "node has left the cluster" events (2610-419)
    // of the client's lines from line `from` on.
    static std::set<std::string> nodes_said_to_leave(size_t from) {
        std::set<std::string> nodes;
        std::istringstream lines(client_->seen());
        size_t i = 0;
        for (std::string l; std::getline(lines, l); ++i)
            if (i >= from && l.rfind("event ", 0) == 0 &&
                l.find(" errnum=0x40011") != std::string::npos)
                nodes.insert(l.substr(6, l.find(':') - 6));
        return nodes;
    }
    static size_t client_lines() {
        const std::string all = client_->seen();
        return static_cast<size_t>(std::count(all.begin(), all.end(), '\n'));
    }
    // The peer group is whole again: every node counts the others.
    static void wait_whole(std::chrono::milliseconds limit) {
        for (int n = 1; n <= nodes_; ++n)
            ASSERT_EQ(wait_hubd_status(n, peer_count_line(nodes_ - 1), limit), "") << hubd_logs(n);
    }

    static int nodes_;
    static HubdOptions options_;
    static HubSession *client_;
    static bool ready_;
    static std::string pid_;
    static int value_;
    static std::string reg_;  // the registration the faults must not lose
};

int HubAtScale::nodes_ = 0;
HubdOptions HubAtScale::options_;
HubSession *HubAtScale::client_ = nullptr;
bool HubAtScale::ready_ = false;
std::string HubAtScale::pid_;
int HubAtScale::value_ = 10;
std::string HubAtScale::reg_;

TEST_F(HubAtScale, QuickUnregistrationsLeaveNoManagerWatchingAndALaterRegistrationHearsAll) {
    for (int i = 0; i < 10; ++i) {
        std::string reg = ask("reg|Serial == 2|Status != 0|Status == 0");
        ASSERT_THAT(reg, StartsWith("ok ")) << "pair " << i;
        ASSERT_EQ(ask("unreg|" + reg.substr(3)), "ok") << "pair " << i;
    }
    expect_nothing_monitored(scaled(30s));
    std::string reg = ask("reg|Serial == 2|Status != 0|Status == 0");
    ASSERT_THAT(reg, StartsWith("ok "));
    reg_ = reg.substr(3);
    for (int n = 1; n <= nodes_; ++n) EXPECT_EQ(event_from(n, scaled(30s)), "");
}

// Each fault on a node other than node 1, and the loss of node 1's own
// group services: once the group is whole again, a change on the node
// reaches the registration made before.
TEST_F(HubAtScale, ARegistrationHearsFromANodeAgainAfterEachFault) {
    ASSERT_FALSE(reg_.empty()) << "the registration of the case before";
    const int far = nodes_, mid = nodes_ / 2 + 1;
    struct Fault {
        const char *what;
        int node;
    };
    std::vector<std::string> pids;
    for (int n = 1; n <= nodes_; ++n) pids.push_back(hubd_pid(n));
    for (Fault f : {Fault{"cut", far}, Fault{"restart", mid}, Fault{"kill-corosync", far},
                    Fault{"kill-corosync", 1}}) {
        SCOPED_TRACE(std::string(f.what) + " node " + std::to_string(f.node));
        const std::string node = std::to_string(f.node);
        const std::string what = f.what;
        const size_t lost = losses_of_group_services(1), own = own_view_losses(1);
        const size_t from = client_lines();
        if (what == "cut") {
            ASSERT_NO_FATAL_FAILURE(fault({"cut", node}));
            ASSERT_EQ(wait_hubd_status(1, peer_count_line(nodes_ - 2), scaled(60s)), "");
            ASSERT_NO_FATAL_FAILURE(fault({"heal", node}));
        } else if (what == "restart") {
            ASSERT_NO_FATAL_FAILURE(fault({"restart", node}));
            ASSERT_NO_FATAL_FAILURE(write_node_file(f.node, "/var/pv/cfg/pvhub.acls",
                                                    "OTHER\n root@LOCALHOST * rw\n * * rw\n"));
            ASSERT_NO_FATAL_FAILURE(fault({"wait-members", node, std::to_string(nodes_)}));
            ASSERT_NO_FATAL_FAILURE(start_hubd(f.node, options_)) << "node 1's peer-group trace:\n"
                                                                  << hubd_peer_group_trace(1);
        } else {
            ASSERT_NO_FATAL_FAILURE(fault({"kill-corosync", node}));
            const int left = f.node != 1 ? nodes_ - 2 : 0;
            ASSERT_EQ(wait_hubd_status(1, peer_count_line(left), scaled(60s)), "");
            ASSERT_NO_FATAL_FAILURE(fault({"start-corosync", node}));
        }
        ASSERT_NO_FATAL_FAILURE(wait_whole(scaled(120s)));
        // Another node's fault leaves node 1's membership as the others
        // see it: its group services never drop it, unless node 1's own
        // view lost a round (corosync cut node 1 off for a moment, which
        // its group services daemon heals by dropping its clients).
        const bool own_view_lost = own_view_losses(1) != own;
        if (f.node != 1 && losses_of_group_services(1) != lost) {
            EXPECT_TRUE(own_view_lost) << "node 1 lost its group services through node " << f.node
                                       << "'s fault while its own view never lost a round:\n"
                                       << hubd_trace(1);
        }
        if (f.node == 1) {
            // Node 1's registration went to every peer again.
            for (int n = 2; n <= nodes_; ++n) EXPECT_EQ(event_from(n, scaled(30s)), "");
        } else {
            EXPECT_EQ(event_from(f.node, scaled(30s)), "");
            // Its client heard of that node's leaving only.
            if (!own_view_lost) {
                EXPECT_EQ(nodes_said_to_leave(from), std::set<std::string>{node})
                    << "the nodes that node 1's client was told had left";
            }
        }
        // No daemon ended but the restarted node's.
        if (what == "restart") pids[f.node - 1] = hubd_pid(f.node);
        for (int n = 1; n <= nodes_; ++n)
            EXPECT_EQ(hubd_pid(n), pids[n - 1]) << "node " << n << "'s hubd ended:\n"
                                                << hubd_logs(n);
    }
}

// A node restarted whole, again and again (HUB_SCALE_RESTARTS times; on
// demand, outside CI, which restarts a node once in the case above), under
// a registration of node 1: each time it is back in the peer group within
// a minute, the registration hears from every node, no other node's hubd
// ended, and node 1's client is told of this node's leaving only (2610-419).
TEST_F(HubAtScale, ANodeRestartedWholeAgainAndAgainRejoinsEachTime) {
    const char *count = std::getenv("HUB_SCALE_RESTARTS");
    const int restarts = count != nullptr ? std::atoi(count) : 0;
    if (restarts <= 0) GTEST_SKIP() << "set HUB_SCALE_RESTARTS=N to restart a node N times";
    const int mid = nodes_ / 2 + 1;
    const std::string node = std::to_string(mid);
    std::string reg = ask("reg|Serial == 2|Status != 0|Status == 0");
    ASSERT_THAT(reg, StartsWith("ok "));
    std::vector<std::string> pids;
    for (int n = 1; n <= nodes_; ++n) pids.push_back(hubd_pid(n));
    for (int i = 1; i <= restarts; ++i) {
        SCOPED_TRACE("restart " + std::to_string(i) + " of node " + node);
        const size_t from = client_lines();
        ASSERT_NO_FATAL_FAILURE(fault({"restart", node}));
        ASSERT_NO_FATAL_FAILURE(write_node_file(mid, "/var/pv/cfg/pvhub.acls",
                                                "OTHER\n root@LOCALHOST * rw\n * * rw\n"));
        ASSERT_NO_FATAL_FAILURE(fault({"wait-members", node, std::to_string(nodes_)}));
        ASSERT_NO_FATAL_FAILURE(start_hubd(mid, options_));
        ASSERT_NO_FATAL_FAILURE(wait_whole(scaled(60s)));
        for (int n = 1; n <= nodes_; ++n) ASSERT_EQ(event_from(n, scaled(30s)), "");
        pids[mid - 1] = hubd_pid(mid);
        for (int n = 1; n <= nodes_; ++n)
            ASSERT_EQ(hubd_pid(n), pids[n - 1]) << "node " << n << "'s hubd ended:\n"
                                                << hubd_logs(n);
        EXPECT_EQ(nodes_said_to_leave(from), std::set<std::string>{node})
            << "the nodes that node 1's client was told had left";
    }
    ASSERT_EQ(ask("unreg|" + reg.substr(3)), "ok");
}

TEST_F(HubAtScale, ARegistrationHearsFromANodeBehindADelayedLink) {
    ASSERT_FALSE(reg_.empty()) << "the registration of the first case";
    const std::string node = std::to_string(nodes_ / 2 + 1);
    auto r = pv::testing::run({CLUSTER_SCRIPT, "delay", node, "200"});
    if (r.status != 0 && r.err.find("vde hub") != std::string::npos) {
        // The harness's delay needs vde's tap plug; the run says why not.
        pv::testing::run({CLUSTER_SCRIPT, "undelay", node});
        GTEST_SKIP() << "cluster delay is not available here: " << r.err;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(event_from(nodes_ / 2 + 1, scaled(30s)), "") << "through the delayed link";
    ASSERT_NO_FATAL_FAILURE(fault({"undelay", node}));
    for (int n = 1; n <= nodes_; ++n)
        EXPECT_THAT(hubd_long_status(n), HasSubstr(peer_count_line(nodes_ - 1)))
            << "node " << n << " kept every peer through the delay";
}

TEST_F(HubAtScale, UnregisteredAfterTheFaultsNoManagerWatches) {
    ASSERT_FALSE(reg_.empty()) << "the registration of the first case";
    ASSERT_EQ(ask("unreg|" + reg_), "ok");
    expect_nothing_monitored(scaled(30s));
}

// A monitor that is not root holds 20,000 registrations in a
// cluster-wide session: its identity's share at node 1 and node 1's cap
// at every peer take them all, so none is refused with a limit error
// (2610-218); a change on another node reaches every one of them as an
// event, and once they are unregistered no manager watches anything (a
// registration or unregistration lost on the way to a peer leaves that
// peer's manager watching). Its waits together stay within the suite's
// bound.
TEST_F(HubAtScale, AMonitorWithTwentyThousandRegistrationsIsAnsweredWithoutALimitError) {
    constexpr int kRegistrations = 20000;
    ASSERT_NO_FATAL_FAILURE(wait_whole(scaled(60s)));
    HubSession monitor(1, 65534);
    ASSERT_TRUE(monitor.started());
    const std::string all = "ok " + std::to_string(kRegistrations);
    ASSERT_EQ(monitor.ask("bulkreg|" + std::to_string(kRegistrations) +
                              "|Serial == 2|Status != 0|Status == 0",
                          scaled(60s)),
              all);
    // The registrations reach the peers after node 1 answered them: the
    // value changes anew each round until every one heard the latest.
    const int far = nodes_;
    std::string heard;
    auto end = std::chrono::steady_clock::now() + scaled(60s);
    do {
        const std::string v = std::to_string(++value_);
        fixture_request(far, "dyn 2 Status 0");
        fixture_request(far, "dyn 2 Status " + v);
        const std::string tag = std::to_string(far) + ":2 Status=" + v + " ";
        auto round = std::chrono::steady_clock::now() + scaled(5s);
        do {
            std::this_thread::sleep_for(200ms);
            heard = monitor.ask("bulkheard|" + tag);
        } while (heard != all && std::chrono::steady_clock::now() < round);
    } while (heard != all && std::chrono::steady_clock::now() < end);
    EXPECT_EQ(heard, all) << "registrations that heard node " << far << "'s change";
    ASSERT_EQ(monitor.ask("bulkunreg", scaled(60s)), all);
    // One deadline for all nodes: a peer that kept registrations keeps
    // them for good.
    auto quiet = std::chrono::steady_clock::now() + scaled(30s);
    for (int n = 1; n <= nodes_; ++n) {
        std::string got;
        while ((got = fixture_request(n, "monitored")) != "ok 0" &&
               std::chrono::steady_clock::now() < quiet)
            std::this_thread::sleep_for(200ms);
        if (got != "ok 0") {
            // What the node's hubd registered and unregistered of them.
            const std::string status = hubd_long_status(n);
            const size_t at = status.find("Events regstrd");
            ADD_FAILURE() << "node " << n << "'s manager still watches (" << got << "): "
                          << (at != std::string::npos
                                  ? status.substr(at, status.find('\n', at) - at)
                                  : status);
        }
    }
}

}  // namespace
