// Traces read as text: with every component at its highest level, a short
// run of sessions, enumerations and queries leaves no record that tracefmt
// prints as a bare id, in hubd's trace, the client library's, and each
// product manager's.
#include <gtest/gtest.h>

#include <filesystem>

#include "pv/testing/hub_client.h"
#include "pv/testing/trace_check.h"

namespace {

using pv::testing::HubdManagerTest;

class TracedNode : public HubdManagerTest {
  protected:
    TracedNode() : HubdManagerTest(config()) {}
    static pv::testing::NodeConfig config() {
        pv::testing::NodeConfig c;
        c.fixture_properties |= MC_RSRC_CLASS_HAS_RSRC_INSTS;
        return c;
    }
    void install() override { pv::testing::trace_everything(node_); }
    void TearDown() override {
        HubdManagerTest::TearDown();
        pv::testing::trace_nothing();
    }
};

TEST_F(TracedNode, EveryRecordHasATemplate) {
    std::vector<pv_resource_handle_t> handles;
    ASSERT_EQ(hub_.enumerate("PV.Fixture", &handles), "");
    ASSERT_FALSE(handles.empty());
    pv::testing::Attributes values;
    ASSERT_EQ(hub_.query_p(handles[0], {"Name"}, &values), "");
    ASSERT_EQ(hub_.end_session(), "");
    ASSERT_EQ(hub_.start_session(), "");

    pv::testing::TraceReport report = pv::testing::read_traces(node_);
    EXPECT_TRUE(report.components.count("_MCD")) << report.text();
    EXPECT_TRUE(report.components.count("_MCA")) << report.text();
    EXPECT_TRUE(report.bare.empty()) << report.text();
    EXPECT_TRUE(report.messages.empty()) << report.text();
}

// A manager: its trace component, the classes of its node, the folders it
// needs, and the classes the run enumerates (empty: all of them).
struct Manager {
    const char *component;
    std::vector<std::string> classes;
    std::vector<std::string> folders = {};
    std::vector<std::string> enumerated = {};
};

class TracedManager : public HubdManagerTest, public ::testing::WithParamInterface<Manager> {
  protected:
    TracedManager() : HubdManagerTest(classes(GetParam().classes)) {}
    void install() override {
        for (const std::string &f : GetParam().folders) std::filesystem::create_directories(f);
        pv::testing::trace_everything(node_);
    }
    void TearDown() override {
        HubdManagerTest::TearDown();
        pv::testing::trace_nothing();
    }
};

TEST_P(TracedManager, EveryRecordHasATemplate) {
    // The first command of a class starts its manager; each class is
    // enumerated and its first resource, if any, queried.
    const Manager &m = GetParam();
    for (const std::string &cls : m.enumerated.empty() ? m.classes : m.enumerated) {
        std::vector<pv_resource_handle_t> handles;
        ASSERT_EQ(hub_.enumerate(cls, &handles), "");
        pv::testing::Attributes values;
        if (!handles.empty()) {
            EXPECT_EQ(hub_.query_p(handles[0], {"Name"}, &values), "");
        }
    }
    pv::testing::TraceReport report = pv::testing::read_traces(node_);
    for (const char *c : {"_MCD", "_SDK", "_RMF", "_RMA", GetParam().component}) {
        EXPECT_TRUE(report.components.count(c)) << c << "\n" << report.text();
    }
    EXPECT_TRUE(report.bare.empty()) << report.text();
    EXPECT_TRUE(report.messages.empty()) << report.text();
}

INSTANTIATE_TEST_SUITE_P(
    Managers, TracedManager,
    ::testing::Values(
        Manager{"_ERD", {"ZEL.EventResponse", "ZEL.Condition", "ZEL.Association"}},
        Manager{"_HOD", {"ZEL.Host", "ZEL.Program"}}, Manager{"_FSD", {"ZEL.FileSystem"}},
        Manager{"_SSD", {"ZEL.Sensor"}}, Manager{"_ARD", {"ZEL.AuditLog", "ZEL.AuditLogTemplate"}},
        // The id generator's lock folder; ZEL.Vnt has no resources.
        Manager{"_SED", {"ZEL.ServiceEvent", "ZEL.Vnt"}, {"/var/pv/lck"}, {"ZEL.ServiceEvent"}},
        Manager{
            "_DMD",
            {"ZEL.ManagedNode", "ZEL.NodeGroup", "ZEL.PreManagedNode", "ZEL.NodeAuthenticate"}}),
    [](const ::testing::TestParamInfo<Manager> &info) {
        return std::string(info.param.component).substr(1);
    });

}  // namespace
