// A manager written in C against <pv/rm.h> alone (c_manager.c), in
// FixtureRM's place, served by the real hubd and driven through libpv_mc:
// what its define, undefine and match set methods receive in the
// arguments the header declares.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "pv/testing/hub_client.h"

namespace pv::testing {
namespace {

constexpr char kClass[] = "PV.Fixture";
constexpr char kEvents[] = "/var/pv/fixture/FixtureRM.events";

// Events are freed unread: the test judges the registration by what the manager logs, not by what
// is delivered here.
void ignore_event(mc_sess_hndl_t, mc_event_t *e, void *) { mc_free_response_1(e); }

// Gives each test its own node and client session. The manager's binary has to be in place before
// the controller and hubd start, and the session opens last because it needs a running hubd.
class CManagerThroughHubd : public ::testing::Test {
  protected:
    static NodeConfig config() {
        NodeConfig c;
        c.fixture_properties = MC_RSRC_CLASS_HAS_RSRC_INSTS | MC_RSRC_CLASS_HAS_CTRL_INTERFACE |
                               MC_RSRC_CLASS_CAN_DEFINE_UNDEFINE | MC_RSRC_CLASS_MTYPE_SUBDIVIDED;
        return c;
    }
    void SetUp() override {
        ASSERT_NO_THROW(node_.prepare());
        const char *to = "/usr/sbin/pavo/bin/FixtureRM";
        // Without overwrite_existing, a FixtureRM already at that path would make the copy throw
        // and end the set-up.
        std::filesystem::copy_file(PV_TEST_C_MANAGER, to,
                                   std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(chmod(to, 0755), 0);
        ASSERT_NO_THROW(node_.start_master());
        ASSERT_EQ(node_.start_hubd(), "");
        ASSERT_EQ(hub_.start_session(), "");
    }
    // Runs even when an assertion in SetUp fails, so a node that never came up still gets its logs
    // printed. Ending the session first lets its own failure trigger that output too.
    void TearDown() override {
        EXPECT_EQ(hub_.end_session(), "");
        if (HasFailure())
            std::fprintf(stderr, "%s\nmanager: %s\n", node_.logs().c_str(),
                         read_text(kEvents).c_str());
    }

    // Declared before hub_, which is built from it and so must be destroyed first.
    Node node_{config()};
    HubClient hub_{node_};
};

TEST_F(CManagerThroughHubd, DefineUndefineAndMatchSetsGetTheirArgumentsInTheHeadersOrder) {
    pv_resource_handle_t h{};
    ASSERT_EQ(hub_.define(kClass, {text_attribute("Name", "c1"), int32_attribute("Number", 7)}, &h),
              "");
    EXPECT_TRUE(fixture_logged("define c1 7 options none")) << "the values reach the manager";
    std::vector<pv_resource_handle_t> handles;
    ASSERT_EQ(hub_.enumerate(kClass, &handles), "");
    ASSERT_EQ(handles.size(), 1u);

    // A registration by selection starts a match set with that selection.
    mc_reg_rsp_t *rsp = nullptr;
    mc_sess_hndl_t s = hub_.session();
    // Two results are checked: the call's own return value here, then the error number inside the
    // response.
    ASSERT_EQ(hub_.within(
                  [&] {
                      // c1 has Number 7, so "Number > 1" selects it; "Status != 0" is the event
                      // expression and does not appear in the logged match set line.
                      return mc_reg_event_select_bp_1(s, &rsp, 0, kClass, "Number > 1", nullptr, 0,
                                                      "Status != 0", nullptr, ignore_event,
                                                      nullptr);
                  },
                  "the registration by selection"),
              0)
        << hub_.last_error();
    ASSERT_NE(rsp, nullptr);
    EXPECT_EQ(rsp->mc_error.mc_errnum, 0) << errnum_text(rsp->mc_error);
    // The id is copied out because the response is freed next and the unregistration still needs
    // it.
    mc_registration_id_t id = rsp->mc_registration_id;
    mc_free_response_1(rsp);
    EXPECT_TRUE(fixture_logged("matchset 0 3 Number > 1"))
        << "the selection, the 64-bit index and the options";
    mc_unreg_rsp_t *u = nullptr;
    ASSERT_EQ(hub_.within([&] { return mc_unreg_event_bp_1(s, &u, id); }, "the unregistration"), 0)
        << hub_.last_error();
    EXPECT_EQ(u->mc_error.mc_errnum, 0) << errnum_text(u->mc_error);
    mc_free_response_1(u);
    // The 0 is the index logged by "matchset 0 3" above, so the stop names the same match set.
    EXPECT_TRUE(fixture_logged("stopmatchset 0"));

    ASSERT_EQ(hub_.undefine(h), "") << "the handles reach the manager";
    EXPECT_TRUE(fixture_logged("undefine c1"));
    // The vector still holds c1's handle from the first enumeration, so an empty result shows it
    // was replaced, not appended to.
    ASSERT_EQ(hub_.enumerate(kClass, &handles), "");
    EXPECT_TRUE(handles.empty());
}

}  // namespace
}  // namespace pv::testing
