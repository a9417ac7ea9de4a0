// hubd's trace, the client library's and the test manager's read as text:
// with every component at its highest level, a short run of sessions,
// enumerations and queries leaves no record that tracefmt prints as a
// bare id.
#include <gtest/gtest.h>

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

}  // namespace
