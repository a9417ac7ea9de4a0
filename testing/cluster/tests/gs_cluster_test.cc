// The group services client and the daemon base's group manager on three
// namespaced nodes: one member per node, each a process on CGroupManagerV1
// talking to its own node's daemon. Runs inside `cluster run`.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <pv/testing/cluster.h>
#include <pv/testing/lines.h>

using pv::testing::LineProcess;
using namespace pv::testing::cluster;
using namespace std::chrono_literals;

namespace {

const std::string harness = CLUSTER_SCRIPT;

// Reads approved protocols until one matches (bounded).
std::string until(LineProcess &c, const std::string &name, const std::string &value) {
    return until_approved(c, name, value, 30s);
}

TEST(ThreeNodes, AGroupWithOneMemberPerNodeOnTheGroupManager) {
    ASSERT_NO_FATAL_FAILURE(whole_cluster());
    std::vector<std::unique_ptr<LineProcess>> m;
    for (int n = 1; n <= 3; ++n) {
        m.push_back(std::make_unique<LineProcess>(
            std::vector<std::string>{harness, "exec", std::to_string(n), GSMEMBER}));
        ASSERT_TRUE(m.back()->expect("node " + std::to_string(n), 30s))
            << "the member on node " << n << " did not register";
    }
    // Every member finds every node's address in the daemon's adapter table.
    for (int n = 1; n <= 3; ++n)
        for (int k = 1; k <= 3; ++k) {
            m[n - 1]->send("adapter 10.77.0." + std::to_string(k));
            auto l = m[n - 1]->expect("adapter", 20s);
            ASSERT_TRUE(l) << "no answer from the member on node " << n;
            EXPECT_EQ(*l, "adapter rc=0 node=" + std::to_string(k) + " if=eth0") << "node " << n;
        }
    // Joined in turn, so that the membership's order is known.
    std::string want;
    for (int n = 1; n <= 3; ++n) {
        want += (n > 1 ? "," : "") + std::to_string(n) + ".1";
        m[n - 1]->send("join pergroup 1");
        until(*m[n - 1], "providers", want);
    }
    for (int n = 1; n <= 2; ++n) until(*m[n - 1], "providers", want);
    // A state change from node 2 reaches every member.
    m[1]->send("state fromtwo");
    for (auto &x : m) until(*x, "state", "fromtwo");
    // Node 3's member goes: the others see its failure leave.
    m[2].reset();
    for (int n = 1; n <= 2; ++n) until(*m[n - 1], "providers", "1.1,2.1");
    for (int n = 1; n <= 2; ++n) m[n - 1]->send("quit");
}

}  // namespace
