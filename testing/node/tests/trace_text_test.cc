// Traces read as text: with every component at its highest level, and at
// the exact levels 1, 4 and 8 at which some records are written only, a
// short run of sessions, enumerations and queries leaves no record that
// tracefmt prints as a bare id, in hubd's trace, the client library's, and
// each product manager's.
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "pv/testing/hub_client.h"
#include "pv/testing/trace_check.h"

namespace {

using pv::testing::HubdManagerTest;

const auto kLevels = ::testing::Values(255, 8, 4, 1);

class TracedNode : public HubdManagerTest, public ::testing::WithParamInterface<int> {
  protected:
    TracedNode() : HubdManagerTest(config()) {}
    static pv::testing::NodeConfig config() {
        pv::testing::NodeConfig c;
        c.fixture_properties |= MC_RSRC_CLASS_HAS_RSRC_INSTS;
        return c;
    }
    void install() override { pv::testing::trace_everything(node_, GetParam()); }
    void TearDown() override {
        HubdManagerTest::TearDown();
        pv::testing::trace_nothing();
    }
};

TEST_P(TracedNode, EveryRecordHasATemplate) {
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

INSTANTIATE_TEST_SUITE_P(Levels, TracedNode, kLevels,
                         [](const ::testing::TestParamInfo<int> &info) {
                             return "Level" + std::to_string(info.param);
                         });

// A manager: its trace component, the classes of its node, the folders it
// needs, and the classes the run enumerates (empty: all of them).
struct Manager {
    const char *component;
    std::vector<std::string> classes;
    std::vector<std::string> folders = {};
    std::vector<std::string> enumerated = {};
};

class TracedManager : public HubdManagerTest,
                      public ::testing::WithParamInterface<std::tuple<Manager, int>> {
  protected:
    TracedManager() : HubdManagerTest(classes(manager().classes)) {}
    static const Manager &manager() { return std::get<0>(GetParam()); }
    void install() override {
        for (const std::string &f : manager().folders) std::filesystem::create_directories(f);
        pv::testing::trace_everything(node_, std::get<1>(GetParam()));
    }
    void TearDown() override {
        HubdManagerTest::TearDown();
        pv::testing::trace_nothing();
    }
};

TEST_P(TracedManager, EveryRecordHasATemplate) {
    // The first command of a class starts its manager; each class is
    // enumerated and its first resource, if any, queried.
    const Manager &m = manager();
    for (const std::string &cls : m.enumerated.empty() ? m.classes : m.enumerated) {
        std::vector<pv_resource_handle_t> handles;
        ASSERT_EQ(hub_.enumerate(cls, &handles), "");
        pv::testing::Attributes values;
        if (!handles.empty()) {
            EXPECT_EQ(hub_.query_p(handles[0], {"Name"}, &values), "");
        }
    }
    pv::testing::TraceReport report = pv::testing::read_traces(node_);
    for (const char *c : {"_MCD", "_SDK", "_RMF", "_RMA", m.component}) {
        EXPECT_TRUE(report.components.count(c)) << c << "\n" << report.text();
    }
    EXPECT_TRUE(report.bare.empty()) << report.text();
    EXPECT_TRUE(report.messages.empty()) << report.text();
}

// The records that only requests write: a condition's define, a class
// action and its answer carry the framework's structured-data records, and
// a registration on the condition
// makes hubd start, and its removal stop, the monitoring of the
// condition's dynamic attributes, each an entry and an exit record of the
// manager. All of them print as text.
class TracedRequests : public HubdManagerTest, public ::testing::WithParamInterface<int> {
  protected:
    TracedRequests()
        : HubdManagerTest(classes({"ZEL.Condition", "ZEL.EventResponse", "ZEL.Association",
                                   "ZEL.Host", "ZEL.ServiceEvent", "ZEL.Vnt"})) {}
    void install() override {
        std::filesystem::create_directories("/var/pv/lck");  // the id generator's lock folder
        pv::testing::trace_everything(node_, GetParam());
    }
    void TearDown() override {
        HubdManagerTest::TearDown();
        pv::testing::trace_nothing();
    }
    static void on_event(mc_sess_hndl_t, mc_event_t *e, void *) { mc_free_response_1(e); }
};

TEST_P(TracedRequests, MonitoringAndDefinesPrintAsText) {
    pv_resource_handle_t cond{};
    ASSERT_EQ(hub_.define("ZEL.Condition",
                          {pv::testing::text_attribute("Name", "traced"),
                           pv::testing::text_attribute("ResourceClass", "ZEL.Host"),
                           pv::testing::text_attribute("EventExpression", "ProcRunQueue > 1000")},
                          &cond),
              "");
    mc_sess_hndl_t s = hub_.session();
    mc_reg_rsp_t *reg = nullptr;
    int rc = 0;
    rc = hub_.within(
        [&] {
            return mc_reg_event_handle_bp_1(s, &reg, 0, cond, nullptr, 0, "MonitorStatus > 100",
                                            nullptr, on_event, nullptr);
        },
        "the registration on the condition");
    ASSERT_EQ(rc, 0) << hub_.last_error();
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->mc_error.mc_errnum, 0);
    mc_registration_id_t id = reg->mc_registration_id;
    mc_free_response_1(reg);
    mc_unreg_rsp_t *unreg = nullptr;
    rc = hub_.within([&] { return mc_unreg_event_bp_1(s, &unreg, id); },
                     "the registration's removal");
    ASSERT_EQ(rc, 0) << hub_.last_error();
    if (unreg != nullptr) mc_free_response_1(unreg);
    // A class action of another framework manager and its answer.
    alignas(8) unsigned char data[8 + 4 * 16] = {};
    auto *sd = reinterpret_cast<pv_structured_data_t *>(data);
    sd->element_count = 4;
    for (pv_uint32_t i = 0; i < 4; ++i) {
        sd->elements[i].data_type = PV_CHAR_PTR;
        sd->elements[i].value.ptr_char = const_cast<char *>("x");
    }
    mc_class_action_rsp_t *car = nullptr;
    pv_uint32_t n = 0;
    rc = hub_.within(
        [&] {
            return mc_invoke_class_action_bp_1(s, &car, &n, "ZEL.ServiceEvent",
                                               "getHighestChangeCounter", sd);
        },
        "the class action getHighestChangeCounter");
    ASSERT_EQ(rc, 0) << hub_.last_error();
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(car[0].mc_error.mc_errnum, 0)
        << (car[0].mc_error.mc_error_msg ? car[0].mc_error.mc_error_msg : "");
    mc_free_response_1(car);
    ASSERT_EQ(hub_.undefine(cond), "");
    ASSERT_EQ(hub_.end_session(), "");
    ASSERT_EQ(hub_.start_session(), "");

    pv::testing::TraceReport report = pv::testing::read_traces(node_);
    EXPECT_TRUE(report.bare.empty()) << report.text();
    EXPECT_TRUE(report.messages.empty()) << report.text();
    // At the levels that write them, the records named in the templates.
    std::string all;
    for (const std::string &line : report.lines) all += line + "\n";
    for (const char *want : {"start monitoring resource attrs", "stop monitoring resource attrs"}) {
        EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << report.text();
    }
    if (GetParam() >= 2) {
        for (const char *want : {"stubDefineResource (traceSd)", "stubInvokeClassAction (traceSd)",
                                 "actionResponse (traceSd)"}) {
            EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << report.text();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, TracedRequests, ::testing::Values(255, 1),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return "Level" + std::to_string(info.param);
                         });

INSTANTIATE_TEST_SUITE_P(
    Managers, TracedManager,
    ::testing::Combine(
        ::testing::Values(
            Manager{"_ERD", {"ZEL.EventResponse", "ZEL.Condition", "ZEL.Association"}},
            Manager{"_HOD", {"ZEL.Host", "ZEL.Program"}}, Manager{"_FSD", {"ZEL.FileSystem"}},
            Manager{"_SSD", {"ZEL.Sensor"}},
            Manager{"_ARD", {"ZEL.AuditLog", "ZEL.AuditLogTemplate"}},
            // The id generator's lock folder; ZEL.Vnt has no resources.
            Manager{"_SED", {"ZEL.ServiceEvent", "ZEL.Vnt"}, {"/var/pv/lck"}, {"ZEL.ServiceEvent"}},
            Manager{"_DMD",
                    {"ZEL.ManagedNode", "ZEL.NodeGroup", "ZEL.PreManagedNode",
                     "ZEL.NodeAuthenticate"}}),
        kLevels),
    [](const ::testing::TestParamInfo<std::tuple<Manager, int>> &info) {
        return std::string(std::get<0>(info.param).component).substr(1) + "Level" +
               std::to_string(std::get<1>(info.param));
    });

}  // namespace
