// ZEL.Host end to end on a stand-alone node (the shared fixture of the
// managers' end-to-end tests): hubd under the controller stand-in starts
// ZEL.HostRMd on the first command for the class; a client on libpv_mc
// enumerates and queries it across restarts of both daemons.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <pv/testing/hub_client.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pv::testing::Attributes;
using pv::testing::program_pid;

const char kClass[] = "ZEL.Host";

class HostNode : public pv::testing::HubdManagerTest {
  protected:
    HostNode() : HubdManagerTest(classes({"ZEL.Host"})) {}
    // The node's resource id generator keeps its lock there.
    void install() override { fs::create_directories("/var/pv/lck"); }

    // Stops hubd and the manager and starts hubd again with a new session.
    void restart_both() {
        ASSERT_EQ(hub_.end_session(), "");
        int pid = program_pid("ZEL.HostRMd");
        ASSERT_GT(pid, 0) << "the manager runs";
        node_.ctl({"stop", "pvhub"});
        ASSERT_EQ(node_.wait_status("pvhub", "inoperative"), "");
        kill(pid, SIGTERM);
        ASSERT_EQ(pv::testing::wait_program("ZEL.HostRMd", false, 20000), "");
        ASSERT_EQ(node_.start_hubd(), "");
        ASSERT_EQ(hub_.start_session(), "");
    }
    // The persistent attributes the test compares.
    Attributes query(const pv_resource_handle_t &h) {
        Attributes a;
        EXPECT_EQ(
            hub_.query_p(h, {"Name", "Variety", "NodeList", "NumProcessors", "RealMemSize"}, &a),
            "");
        return a;
    }
};

TEST_F(HostNode, HubdStartsTheManagerOnFirstUseAndTheHandleSurvivesRestarts) {
    EXPECT_EQ(program_pid("ZEL.HostRMd"), 0) << "not started before the first use";
    std::vector<pv_resource_handle_t> first;
    ASSERT_EQ(hub_.enumerate(kClass, &first), "");
    ASSERT_EQ(first.size(), 1u) << "one resource: the host";
    EXPECT_GT(program_pid("ZEL.HostRMd"), 0) << "hubd started ZEL.HostRMd";

    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    Attributes attrs = query(first[0]);
    ASSERT_EQ(attrs.size(), 5u);
    EXPECT_EQ(attrs["Name"].text, host);
    EXPECT_EQ(attrs["Variety"].text, "2");
    EXPECT_EQ(attrs["NodeList"].text, "{1}");
    EXPECT_EQ(attrs["NumProcessors"].text, std::to_string(sysconf(_SC_NPROCESSORS_CONF)));
    EXPECT_EQ(attrs["RealMemSize"].type, PV_INT64);
    EXPECT_GT(attrs["RealMemSize"].number, 0);

    // A selection goes to the manager's table; the class's own attribute.
    std::string mine = std::string("Name == \"") + host + "\"";
    std::vector<pv_resource_handle_t> picked;
    ASSERT_EQ(hub_.enumerate(kClass, &picked, mine.c_str()), "");
    EXPECT_EQ(picked.size(), 1u) << mine;
    ASSERT_EQ(hub_.enumerate(kClass, &picked, "Name == \"no such host\""), "");
    EXPECT_EQ(picked.size(), 0u);
    Attributes cls;
    ASSERT_EQ(hub_.class_query_p(kClass, {"Variety"}, &cls), "");
    EXPECT_EQ(cls["Variety"].text, "1") << "the class table's default";

    // A dynamic query: hubd starts monitoring and answers what the manager
    // computed (the shares of the first computation add up to 100).
    Attributes dyn;
    ASSERT_EQ(hub_.query_d(first[0],
                           {"PctTotalTimeIdle", "PctTotalTimeUser", "PctTotalTimeKernel",
                            "PctTotalTimeWait", "UpTime"},
                           &dyn),
              "");
    ASSERT_EQ(dyn.size(), 5u);
    EXPECT_EQ(dyn["UpTime"].type, PV_INT64);
    EXPECT_GT(dyn["UpTime"].number, 0) << "seconds since boot";
    double shares = 0;
    for (const char *n :
         {"PctTotalTimeIdle", "PctTotalTimeUser", "PctTotalTimeKernel", "PctTotalTimeWait"}) {
        EXPECT_EQ(dyn[n].type, PV_FLOAT64) << n;
        shares += dyn[n].number;
    }
    EXPECT_NEAR(shares, 100.0, 0.01) << "one computation for the four shares";

    ASSERT_NO_FATAL_FAILURE(restart_both());
    std::vector<pv_resource_handle_t> again;
    ASSERT_EQ(hub_.enumerate(kClass, &again), "");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(cu_rsrcs_are_same_1(&again[0], &first[0])) << "the stored row and handle stay";
    Attributes after = query(again[0]);
    for (const char *n : {"Name", "Variety", "NodeList", "NumProcessors", "RealMemSize"})
        EXPECT_EQ(after[n].text, attrs[n].text) << n;
}

}  // namespace
