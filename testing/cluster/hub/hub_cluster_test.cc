// hubd in cluster mode on three namespaced nodes with corosync, the group
// services stand-in and the test manager on every node: the daemons form
// one peer group on one class database version; a daemon with another
// database goes on alone, and joins once it has the group's. Runs inside
// `cluster run`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include <pv/testing/cluster.h>
#include <pv/testing/hub_cluster.h>

using namespace pv::testing::cluster;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string kJoined = "Daemon has joined peer group:       Yes";

std::string peers(int count) {
    return "Peer count:                         " + std::to_string(count) + "\n";
}

std::string cdb_version(const std::string &status) {
    std::smatch m;
    if (std::regex_search(status, m, std::regex("CDB Version += ([0-9,-]+)"))) return m[1];
    return "";
}

TEST(HubCluster, DaemonsAgreeOnOneDatabaseAndOneWithAnotherGoesOnAlone) {
    ASSERT_NO_FATAL_FAILURE(whole_cluster());
    ASSERT_NO_FATAL_FAILURE(start_hubd(1));
    ASSERT_NO_FATAL_FAILURE(start_hubd(2));
    // Node 3's fixture class has other properties: another version.
    HubdOptions other;
    other.fixture_properties = 0x7 | 0x2000;
    ASSERT_NO_FATAL_FAILURE(start_hubd(3, other));

    // Node 3 was approved, saw the group's version differ, and left: on
    // alone with its own database, interfaces open.
    std::string alone = hubd_long_status(3);
    EXPECT_THAT(alone, HasSubstr("Daemon communications enabled:      Yes"));
    EXPECT_THAT(alone, Not(HasSubstr("Peer count")));
    EXPECT_THAT(alone, Not(HasSubstr("Daemon has joined peer group")));
    std::string trace3 = hubd_trace(3);
    EXPECT_THAT(trace3, HasSubstr("gsi: Quit GS, sock="));
    EXPECT_THAT(trace3, HasSubstr("differs from"));
    // Its failure leave takes it out of the others' maps again.
    for (int n = 1; n <= 2; ++n) {
        std::string err = wait_hubd_status(n, peers(1), 30s);
        EXPECT_EQ(err, "") << hubd_logs(n);
        std::string st = hubd_long_status(n);
        EXPECT_THAT(st, HasSubstr(kJoined));
        EXPECT_THAT(st, HasSubstr("   3 O A")) << "node 3 left the map of node " << n;
    }

    // With the group's database, node 3 joins: all three agree.
    ASSERT_NO_FATAL_FAILURE(restart_hubd(3));
    std::string version;
    for (int n = 1; n <= 3; ++n) {
        std::string err = wait_hubd_status(n, peers(2), 30s);
        EXPECT_EQ(err, "") << hubd_logs(n);
        std::string st = hubd_long_status(n);
        EXPECT_THAT(st, HasSubstr("Daemon connected to group services: Yes"));
        EXPECT_THAT(st, HasSubstr(kJoined));
        EXPECT_THAT(st, HasSubstr("Daemon communications enabled:      Yes"));
        // Node 1 wrote the group's state.
        EXPECT_THAT(st, HasSubstr("PINST node number      = 0001"));
        if (n == 1) version = cdb_version(st);
        EXPECT_EQ(cdb_version(st), version) << "node " << n;
        // The grid: this node S, the others in the map with nothing open.
        std::string grid;
        for (int k = 1; k <= 3; ++k)
            grid += (k > 1 ? "   " : "") + std::string("   ") + std::to_string(k) +
                    (k == n ? " S S" : " I A");
        EXPECT_THAT(st, HasSubstr(grid)) << "node " << n;
    }
    EXPECT_NE(version, "");

    // Node 2's daemon ends: the others see its failure leave and take it
    // out of their maps; started again, it is a member once more.
    ASSERT_NO_FATAL_FAILURE(stop_hubd(2));
    for (int n : {1, 3}) {
        EXPECT_EQ(wait_hubd_status(n, peers(1), 30s), "") << hubd_logs(n);
        EXPECT_THAT(hubd_long_status(n), HasSubstr("   2 O A")) << "node " << n;
    }
    ASSERT_NO_FATAL_FAILURE(restart_hubd(2));
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(wait_hubd_status(n, peers(2), 30s), "") << hubd_logs(n);
    for (int n : {1, 3}) EXPECT_THAT(hubd_long_status(n), HasSubstr("   2 I A")) << "node " << n;

    // Another group name (-T): node 3 forms a group of its own.
    HubdOptions apart;
    apart.args = "-c -d gsi -T hub_apart";
    ASSERT_NO_FATAL_FAILURE(restart_hubd(3, apart));
    std::string st3 = hubd_long_status(3);
    EXPECT_THAT(st3, HasSubstr(kJoined));
    EXPECT_THAT(st3, HasSubstr(peers(0)));
    EXPECT_THAT(st3, HasSubstr("PINST node number      = 0003"));
    for (int n : {1, 2}) EXPECT_EQ(wait_hubd_status(n, peers(1), 30s), "") << hubd_logs(n);

    for (int n = 1; n <= 3; ++n)
        EXPECT_THAT(hubd_default_log(n), Not(HasSubstr("Internal error"))) << "node " << n;
}

// Runs on the daemons the test above left (nodes 1 and 2 in one group). A
// daemon started while its node's corosync counts only itself forms a group
// of its own; when the node meets the others, its group services drops that
// group and its clients. The daemon serves on and joins the others' group.
TEST(HubCluster, ADaemonStartedBeforeItsNodeMetTheOthersJoinsThemLater) {
    ASSERT_NO_FATAL_FAILURE(whole_cluster());
    ASSERT_NO_FATAL_FAILURE(fault({"cut", "2"}));
    ASSERT_NO_FATAL_FAILURE(fault({"wait-members", "2", "1"}));
    ASSERT_NO_FATAL_FAILURE(fault({"wait-members", "1", "2"}));
    ASSERT_NO_FATAL_FAILURE(restart_hubd(2));
    EXPECT_THAT(hubd_long_status(2), HasSubstr(peers(0)));
    EXPECT_EQ(wait_hubd_status(1, peers(0), 30s), "") << hubd_logs(1);

    ASSERT_NO_FATAL_FAILURE(fault({"heal", "2"}));
    ASSERT_NO_FATAL_FAILURE(whole_cluster());
    for (int n : {1, 2}) EXPECT_EQ(wait_hubd_status(n, peers(1), 60s), "") << hubd_logs(n);
    EXPECT_THAT(hubd_long_status(1), HasSubstr("   2 I A"));
    std::string st2 = hubd_long_status(2);
    EXPECT_THAT(st2, HasSubstr(kJoined));
    EXPECT_THAT(st2, HasSubstr("   1 I A"));
    EXPECT_THAT(st2, HasSubstr("Daemon communications enabled:      Yes"));
    EXPECT_THAT(hubd_trace(2), HasSubstr("gsi: Lost GS"));
}

}  // namespace
