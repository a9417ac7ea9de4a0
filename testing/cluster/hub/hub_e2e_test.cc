// hubd in cluster mode end to end: three namespaced nodes with corosync,
// hubd and the test manager FixtureRM on every node, and a client on node 1.
// Its commands reach the managers of the other nodes and their answers
// come back as one stream: enumerates and queries across the cluster,
// commands by handle for a resource of another node, a registration by
// selection that gets events from a remote manager until it is
// unregistered, a class whose resources live on one remote node only, a
// remote manager killed while a group waits on it, and unrecognised
// datagrams reported once. The cluster starts once for all cases (the
// start is slow); the cases run in order and the later ones undefine
// resources and kill a manager. Runs inside `cluster run`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pv/testing/cluster.h>
#include <pv/testing/hub_cluster.h>

using namespace pv::testing::cluster;
using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// PV.Fixture with resources, a control interface, defines and undefines,
// subdivided: every node's manager serves its own node's resources.
constexpr unsigned kProperties = 0x2 | 0x4 | 0x8 | 0x2000;

std::vector<std::string> lines_with(const std::vector<std::string> &lines,
                                    const std::string &needle) {
    std::vector<std::string> out;
    for (const std::string &l : lines)
        if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
}

std::vector<std::string> lines_with(const std::string &text, const std::string &needle) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines_with(lines, needle);
}

class HubAcrossNodes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // A peer's command is checked by the serving node's access list
        // with the client's identity, which never matches LOCALHOST
        // entries there.
        for (int n = 1; n <= 3; ++n)
            ASSERT_NO_FATAL_FAILURE(write_node_file(n, "/var/pv/cfg/pvhub.acls",
                                                    "OTHER\n root@LOCALHOST * rw\n * * rw\n"));
        HubdOptions options;
        options.fixture_properties = kProperties;
        ASSERT_NO_FATAL_FAILURE(start_hub_cluster(options));
        for (int n = 1; n <= 3; ++n) {
            std::string err = wait_hubd_status(n, "Peer count:                         2\n", 60s);
            ASSERT_EQ(err, "") << hubd_logs(n);
        }
        client_ = new HubSession(1);
        ready_ = client_->started();
    }
    static void TearDownTestSuite() {
        delete client_;
        client_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(ready_) << "the cluster did not start"; }
    void TearDown() override {
        if (!HasFailure()) return;
        std::fprintf(stderr, "client on node 1:\n%s\n", client_->seen().c_str());
        for (int n = 1; n <= 3; ++n)
            std::fprintf(stderr, "node %d:\n%s\n", n, hubd_logs(n).c_str());
    }
    static std::string ask(const std::string &request) { return client_->ask(request); }

    // Sends group number group (an enumerate and a query of 2:1) while the
    // manager of node holds what it is asked, kills program on that node,
    // and waits until the group is answered; its answer lines.
    static void kill_during_group(int group, int node, const char *program,
                                  std::vector<std::string> *answers) {
        const std::string hold = "/var/pv/fixture/hold", tag = "group " + std::to_string(group);
        ASSERT_NO_FATAL_FAILURE(write_node_file(node, hold, "\n"));
        ASSERT_EQ(ask("group|2:1"), "sent " + std::to_string(group));
        std::string held = manager_logged(node, "hold", 30000);
        auto killed = node_tool(node, {"kill", program});
        ASSERT_NO_FATAL_FAILURE(remove_node_file(node, hold));
        ASSERT_EQ(held, "");
        ASSERT_EQ(killed.status, 0) << killed.err;
        ASSERT_EQ(client_->expect(tag + " done", 120s), tag + " done 0");
        *answers = lines_with(client_->seen(), tag + " answer ");
    }

    static HubSession *client_;
    static bool ready_;
};

HubSession *HubAcrossNodes::client_ = nullptr;
bool HubAcrossNodes::ready_ = false;

TEST_F(HubAcrossNodes, EnumeratesAndQueriesAnswerWithTheResourcesOfEveryNode) {
    EXPECT_EQ(ask("enumerate"), "ok 1:1 1:2 2:1 2:2 3:1 3:2");
    EXPECT_EQ(ask("enumerate|Number > 1"), "ok 1:2 2:2 3:2");
    EXPECT_EQ(ask("qsel|Serial == 1|Name"), "ok 1:1=r1 2:1=r1 3:1=r1");
    EXPECT_EQ(ask("query|3:2|Name|Number"), "ok Name=r2 Number=2");
    // A class action runs on every node's manager.
    EXPECT_EQ(ask("census"), "ok 2 2 2");
}

TEST_F(HubAcrossNodes, CommandsByHandleReachTheManagerOfTheResourcesNode) {
    ASSERT_EQ(ask("set|3:1|Number|77"), "ok");
    EXPECT_EQ(ask("query|3:1|Number"), "ok Number=77");
    EXPECT_EQ(ask("query|1:1|Number"), "ok Number=1") << "the set changed node 1's resource";
    EXPECT_EQ(ask("enumerate|Number == 77"), "ok 3:1");

    EXPECT_EQ(ask("reset|2:2|7"), "ok Name=r2 Count=7");
    EXPECT_EQ(manager_logged(2, "action Reset 2", 0), "");
    for (int n : {1, 3})
        EXPECT_NE(manager_logged(n, "action Reset 2", 0), "") << "the action ran on node " << n;
}

TEST_F(HubAcrossNodes, ASelectionRegistrationGetsEventsFromARemoteManagerUntilUnregistered) {
    std::string reg = ask("reg|Serial == 2|Status != 0|Status == 0");
    ASSERT_THAT(reg, StartsWith("ok "));
    std::string id = reg.substr(3);
    // Every node's manager watches its own chosen resource.
    for (int n = 1; n <= 3; ++n) ASSERT_EQ(manager_logged(n, "rmonitor 2 0", 30000), "");
    EXPECT_THAT(fixture_request(3, "dyn 2 Status 6"), StartsWith("ok notified "));
    std::string event = client_->expect("event 3:2 ", 30s);
    EXPECT_THAT(event, HasSubstr(" Status=6 "));
    EXPECT_THAT(event, HasSubstr(" errnum=0x0"));
    EXPECT_EQ(fixture_request(2, "dyn 1 Status 4"), "ok stored") << "resource 1 is not chosen";

    ASSERT_EQ(ask("unreg|" + id), "ok");
    for (int n = 1; n <= 3; ++n) {
        EXPECT_EQ(manager_logged(n, "runmonitor 2 0", 30000), "");
        EXPECT_EQ(fixture_request(n, "monitored"), "ok 0") << "node " << n;
    }
    // Nobody watches it any more: no event can follow.
    EXPECT_EQ(fixture_request(3, "dyn 2 Status 8"), "ok stored");
    EXPECT_THAT(ask("events"), Not(HasSubstr("Status=8")));
}

// Node 1 loses its group services (its corosync killed) and joins again:
// its hubd serves on as the same process, and its registration, made
// before, hears from the peers' managers again once both are back.
TEST_F(HubAcrossNodes, ARegistrationHearsFromThePeersAgainAfterNode1LostGroupServices) {
    std::string reg = ask("reg|Serial == 2|Status == 50|Status != 50");
    ASSERT_THAT(reg, StartsWith("ok "));
    for (int n = 1; n <= 3; ++n) ASSERT_EQ(manager_logged(n, "rmonitor 2 0", 30000), "");
    const std::string before = hubd_pid(1);
    ASSERT_NO_FATAL_FAILURE(fault({"kill-corosync", "1"}));
    ASSERT_EQ(wait_hubd_status(1, "Peer count:                         0\n", 60s), "");
    ASSERT_NO_FATAL_FAILURE(fault({"start-corosync", "1"}));
    for (int n = 1; n <= 3; ++n)
        ASSERT_EQ(wait_hubd_status(n, "Peer count:                         2\n", 120s), "")
            << "node " << n;
    for (int n : {2, 3}) {
        // The registration reaches the peer's manager a while after the
        // group is whole: the value changes anew (re-armed first) until the
        // event comes, within a bound. The node's leaving came first
        // (2610-419, no value).
        const std::string tag = "event " + std::to_string(n) + ":2 ";
        bool heard = false;
        std::string manager;  // what the manager did with the last change
        for (auto end = std::chrono::steady_clock::now() + 60s;
             !heard && std::chrono::steady_clock::now() < end;) {
            fixture_request(n, "dyn 2 Status 0");
            manager = fixture_request(n, "dyn 2 Status 50");
            for (std::string e; !heard && !(e = client_->expect(tag, 5s)).empty();)
                heard = e.find(" Status=50 ") != std::string::npos;
        }
        EXPECT_TRUE(heard) << "no event from node " << n << "; its manager: " << manager
                           << ", monitored: " << fixture_request(n, "monitored");
    }
    EXPECT_EQ(hubd_pid(1), before) << "node 1's hubd is the same process";
    ASSERT_EQ(ask("unreg|" + reg.substr(3)), "ok");
    for (int n = 1; n <= 3; ++n) {
        std::string got;
        for (auto end = std::chrono::steady_clock::now() + 30s;
             (got = fixture_request(n, "monitored")) != "ok 0" &&
             std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(200ms);
        EXPECT_EQ(got, "ok 0") << "node " << n;
    }
}

TEST_F(HubAcrossNodes, AClassWithResourcesOnOneRemoteNodeOnlyAnswersWithThoseAlone) {
    for (int n : {1, 3})
        for (const char *r : {"undefine 1", "undefine 2"})
            ASSERT_THAT(fixture_request(n, r), StartsWith("ok")) << "node " << n << ": " << r;
    EXPECT_EQ(ask("enumerate"), "ok 2:1 2:2");
    EXPECT_EQ(ask("qsel|Serial > 0|Name"), "ok 2:1=r1 2:2=r2");
    EXPECT_EQ(ask("census"), "ok 0 0 2");
}

TEST_F(HubAcrossNodes, UnrecognisedDatagramsAreReportedOncePerSixHundred) {
    auto sent = node_tool(1, {"junk", "10.77.0.3", "600"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    ASSERT_EQ(wait_hubd_log(3, "2610-217", 30s), "");
    std::vector<std::string> reports = lines_with(hubd_default_log(3), "2610-217");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports[0], HasSubstr("Received 600 unrecognized messages"));
    EXPECT_THAT(reports[0], HasSubstr("Service is hub."));
    for (int n = 1; n <= 3; ++n)
        EXPECT_THAT(hubd_default_log(n), Not(HasSubstr("Internal error"))) << "node " << n;
}

TEST_F(HubAcrossNodes, AManagerKilledWhileAGroupWaitsOnItsNodeLeavesEveryCommandAnswered) {
    // Bound first, so that the group's query goes to the manager at once.
    ASSERT_EQ(ask("query|2:1|Name"), "ok Name=r1");
    std::vector<std::string> answers;
    ASSERT_NO_FATAL_FAILURE(kill_during_group(1, 2, "FixtureRM", &answers));
    EXPECT_EQ(lines_with(answers, " answer enumerate ").size(), 3u) << "one answer per node";
    int failed = 0;
    for (const std::string &a : answers) {
        if (a.find(" 0x0 ") != std::string::npos) continue;
        ++failed;
        // 2610-410 (the manager ended with the command begun) or 2610-411
        // (no answer from it), each naming the manager and its node.
        EXPECT_THAT(a, AnyOf(HasSubstr(" 0x4000B 2610-410 Cannot complete the command on node 2. "
                                       "The resource manager FixtureRM has terminated."),
                             HasSubstr(" 0x4000C 2610-411 No response from the resource manager "
                                       "FixtureRM on node 2.")));
    }
    EXPECT_EQ(failed, 2) << "node 2's enumerate and the query";
    EXPECT_THAT(lines_with(answers, " answer query "),
                ::testing::ElementsAre(Not(HasSubstr(" 0x0 "))));
}

TEST_F(HubAcrossNodes, ADaemonKilledWhileAGroupWaitsOnItsNodeLeavesEveryCommandAnswered) {
    // Node 3 leaves the peer group: what it owed is answered for it.
    std::vector<std::string> answers;
    ASSERT_NO_FATAL_FAILURE(kill_during_group(2, 3, "hubd", &answers));
    EXPECT_EQ(lines_with(answers, " answer enumerate ").size(), 3u) << "one answer per node";
    EXPECT_EQ(lines_with(answers,
                         " answer enumerate 0x40007 2610-406 Cannot execute the command "
                         "on node 3. The node is not currently in the cluster.")
                  .size(),
              1u);
    // Node 2's manager is gone for good, and the query was for node 2.
    const std::string gone =
        " 0x4000A 2610-409 Cannot execute the command on node 2. The resource manager FixtureRM "
        "is not available.";
    EXPECT_EQ(lines_with(answers, " answer enumerate" + gone).size(), 1u);
    EXPECT_EQ(lines_with(answers, " answer query" + gone).size(), 1u);
    EXPECT_EQ(wait_hubd_status(1, "Peer count:                         1\n", 30s), "");
    for (int n = 1; n <= 2; ++n)
        EXPECT_THAT(hubd_default_log(n), Not(HasSubstr("Internal error"))) << "node " << n;
}

}  // namespace
