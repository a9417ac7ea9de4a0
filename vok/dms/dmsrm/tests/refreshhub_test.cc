// refreshhub against hubd running under the controller stand-in.
#include <gtest/gtest.h>
#include <pv/dmsrm_refresh.h>
#include <pv/testing/node.h>
#include <pv/vok_aclfile.h>

#include <filesystem>

namespace {

using pv::testing::Node;

TEST(RefreshHubTest, HubdAnswersTheRefreshWithCodeZero) {
    Node node;
    node.prepare();
    node.start_master();
    // Not running: the controller answers with code -1.
    EXPECT_EQ(refreshhub(), -1);
    ASSERT_EQ(node.start_hubd(), "");
    StanzaEntry e;
    e.init("root@n1", BOTH, READ_WRITE, "node n1");
    ASSERT_EQ(ACLFile().AddOrUpdateEntries("PV.Fixture", &e, 1), 0);
    ASSERT_TRUE(std::filesystem::exists("/var/pv/cfg/pvhub.acls"));
    EXPECT_EQ(refreshhub(), 0);
    // The reply came from hubd itself: it still answers, and once stopped
    // nobody answers with code 0.
    EXPECT_EQ(refreshhub(), 0);
    auto r = node.ctl({"stop", "pvhub"});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(node.wait_status("pvhub", "inoperative", 20000), "");
    EXPECT_EQ(refreshhub(), -1);
}

}  // namespace
