/*
 * Tests the library's in-memory objects: the manager, its classes and their resources. Each case
 * loads a small database image, builds a manager from it and creates class 2, while class 5 is
 * left without an object. The tests then cover creation, token lookup, request targets, session
 * binding and the copying of method tables. The image has to outlive the manager, so TearDown
 * destroys the manager first.
 */
#include <gtest/gtest.h>

#include "api.h"
#include "cdb_image.h"
#include "objects.h"
#include "packet.h"
#include "rm_fixture.h"

namespace {

// This and the next three do nothing; the tests need their addresses, to fill table entries and to
// compare them after copying.
void method_bind_rccp(rm_object_handle_t, rm_bind_RCCP_response *, rm_bind_RCCP_data *,
                      pv_uint32_t) {}
void method_unbind_rccp(rm_object_handle_t, rm_unbind_RCCP_response *, rm_object_handle_t *,
                        pv_uint32_t) {}
void method_start_ms(rm_object_handle_t, rm_enum_resources_response *, const char *, pv_uint64_t,
                     pv_uint32_t) {}
void method_get(rm_object_handle_t, rm_attribute_value_response *, pv_uint32_t *, pv_uint32_t) {}

class ObjectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rmi_run_once();
        rmtest::Buffer db =
            rmtest::database({{"ZEL.TestRM", 0}}, {{"ZEL.A", 2, 0}, {"ZEL.B", 5, 0}});
        ASSERT_EQ(rmi_load_cdb_bytes(db.data(), db.size(), &image, "ZEL.TestRM", 1, &ctx), 0);
        // Passes the fixture as the caller's token, which a later check expects to find in the
        // manager's head.
        ASSERT_EQ(rmi_create_rmcp(&rmcp, this, nullptr, image, 1, &ctx), 0);
        ASSERT_EQ(rmi_create_rccp(&a, rmcp, image, 2, &ctx), 0);
    }
    void TearDown() override {
        rmi_destroy_rmcp(rmcp);
        rmi_free_cdb(&image);
    }
    rmi_error_ctx_t ctx = rmtest::quiet();
    rmi_cdb_image_t *image = nullptr;
    rmi_rmcp_t *rmcp = nullptr;
    rmi_rccp_t *a = nullptr;
};

TEST_F(ObjectTest, ObjectsCarryTheirTagsRowsAndAttributes) {
    EXPECT_EQ(rmcp->head.tag, RMI_TAG_RMCP);
    EXPECT_EQ(rmcp->head.caller_token, this);
    // The manager starts out bound for all eight session bits, without any bind call.
    EXPECT_EQ(rmcp->head.bound_mask, 0xFF);
    // Slots are indexed by class id, so the highest id, 5, needs 6 of them.
    EXPECT_EQ(rmcp->class_slots, 6u);
    EXPECT_EQ(a->head.tag, RMI_TAG_RCCP);
    EXPECT_EQ(a->head.caller_token, nullptr);
    EXPECT_EQ(a->perm[25], 1);
    EXPECT_EQ(a->rsrc_perm[30], 1);
    // The class's own attributes: persistent "Level" (int32), dynamic "Load".
    ASSERT_EQ(a->head.pers_count, 1);
    EXPECT_EQ(a->head.pers[0].data_type, PV_INT32);
    ASSERT_EQ(a->head.dyn_count, 1);
    EXPECT_EQ(a->head.dyn[0].cell_index, -1);
    // Creating a class twice is not an error; the second call gives back the object already in the
    // slot.
    rmi_rccp_t *again;
    ASSERT_EQ(rmi_create_rccp(&again, rmcp, image, 2, &ctx), 0);
    EXPECT_EQ(again, a) << "the slot's object";
    rmi_rccp_t *none;
    // Id 3 has a slot but no class in the database, and 6 is the first id past the slots; both
    // give the same error.
    EXPECT_EQ(rmi_create_rccp(&none, rmcp, image, 3, &ctx), 0x10007);
    EXPECT_EQ(rmi_create_rccp(&none, rmcp, image, 6, &ctx), 0x10007);
    rmi_rcp_t *r;
    ASSERT_EQ(rmi_create_rcp(&r, false, a, &ctx), 0);
    EXPECT_EQ(r->head.tag, RMI_TAG_RCP);
    // Compares addresses: the resource points at its class's permission table and has no copy, so
    // a change to the class's table applies to it as well.
    EXPECT_EQ(r->head.permissions, a->rsrc_perm);
    EXPECT_EQ(r->head.pers_count, 3) << "Name, Info, Tags";
    EXPECT_EQ(r->head.pers[0].data_type, PV_CHAR_PTR);
    EXPECT_EQ(r->head.dyn[0].var_type, HUB_COUNTER);
}

// 129 resources are one more than 128, and the table then has 256 slots. Tokens are slot numbers,
// so destroying token 3 opens a gap that the next resource fills.
TEST_F(ObjectTest, ResourceTableGrowsAndReusesTokens) {
    std::vector<rmi_rcp_t *> r(129);
    for (size_t i = 0; i < r.size(); ++i) ASSERT_EQ(rmi_create_rcp(&r[i], false, a, &ctx), 0);
    EXPECT_EQ(r[127]->token, 127u);
    EXPECT_EQ(r[128]->token, 128u);
    EXPECT_EQ(a->rsrc_slots, 256u);
    EXPECT_EQ(a->rsrc_count, 129u);
    rmi_destroy_rcp(r[3], false);
    rmi_rcp_t *next;
    ASSERT_EQ(rmi_create_rcp(&next, false, a, &ctx), 0);
    EXPECT_EQ(next->token, 3u);
    EXPECT_EQ(rmi_find_rcp_by_token(false, a, 3), next);
    // 200 lies inside the table but its slot is empty, while 256 is the first number beyond it;
    // both must give null.
    EXPECT_EQ(rmi_find_rcp_by_token(false, a, 200), nullptr);
    EXPECT_EQ(rmi_find_rcp_by_token(false, a, 256), nullptr);
}

TEST_F(ObjectTest, TargetsFindTheirObjects) {
    rmi_rcp_t *r;
    ASSERT_EQ(rmi_create_rcp(&r, false, a, &ctx), 0);
    // A null result has two meanings, which the flag tells apart: kind 0 names no object and is
    // fine, whereas a missing class or resource sets unknown to 1. The resource made above has
    // token 0, so token 1 does not exist.
    const struct {
        rmi_target_t target;
        rmi_object_t *expect;
        int unknown;
    } cases[] = {
        {{0, 0, 0, 0, 0}, nullptr, 0},         {{1, 0, 0, 0, 0}, &rmcp->head, 0},
        {{2, 0, 2, 0, 0}, &a->head, 0},        {{2, 0, 3, 0, 0}, nullptr, 1},
        {{2, 0, 6, 0, 0}, nullptr, 1},  // the number of class slots
        {{3, 0, 2, 0, r->token}, &r->head, 0}, {{3, 0, 2, 0, 1}, nullptr, 1},
        {{3, 0, 9, 0, 0}, nullptr, 1},         {{4, 0, 2, 0, 0}, nullptr, 1},
    };
    for (const auto &c : cases) {
        // Starts at -1 so that a lookup which leaves the flag unset fails the comparison.
        int unknown = -1;
        EXPECT_EQ(rmi_find_obj_from_target(rmcp, &c.target, &unknown), c.expect) << c.target.kind;
        EXPECT_EQ(unknown, c.unknown) << c.target.kind << "/" << c.target.class_id;
    }
    rmi_target_t t;
    rmi_copy_object_to_target(r, &t);
    EXPECT_EQ(t.kind, RMI_TARGET_RCP);
    EXPECT_EQ(t.class_id, 2);
    EXPECT_EQ(t.rsrc_token, r->token);
    // A null object is allowed and becomes the target of kind none.
    rmi_copy_object_to_target(nullptr, &t);
    EXPECT_EQ(t.kind, RMI_TARGET_NONE);
}

TEST_F(ObjectTest, BindingCountsSessionsOfClientOne) {
    int changed = -1;
    // Sets the pending bit by hand, as if a bind were under way; completing the bind has to clear
    // it.
    a->head.bind_pending = 0x1;
    rmi_bind_object_to_session(&a->head, nullptr, 0x1, 1, &changed);
    EXPECT_EQ(changed, 1) << "connected";
    EXPECT_EQ(a->head.bound_mask, 0x1);
    EXPECT_EQ(a->head.bind_pending, 0);
    rmi_bind_object_to_session(&a->head, nullptr, 0x1, 1, &changed);
    EXPECT_EQ(changed, 0) << "a second bind schedules nothing more";
    // The count rises with each bind, even when the session's bit is already set, so it is 2 while
    // the mask is still 0x1.
    EXPECT_EQ(a->client_count, 2u);
    rmi_unbind_object_from_session(&a->head, nullptr, 0x1);
    EXPECT_EQ(a->head.bound_mask, 0);
    EXPECT_EQ(a->client_count, 2u) << "only the end of the session changes the count";
    // Each call takes one session away: 2 to 1 reports no change, and 1 to 0 reports the
    // disconnection.
    rmi_update_rccp_conn_status(a, 1, 0, &changed);
    EXPECT_EQ(changed, 0);
    rmi_update_rccp_conn_status(a, 1, 0, &changed);
    EXPECT_EQ(changed, 1) << "disconnected";
    rmi_update_rccp_conn_status(a, 0, 1, &changed);
    EXPECT_EQ(changed, 0) << "sessions of other clients do not count";
}

TEST_F(ObjectTest, UnpairedMethodsAreRefused) {
    rm_RMCP_methods m{};
    m.BindRCCP = method_bind_rccp;
    rmi_rmcp_t *o = nullptr;
    // BindRCCP has no UnbindRCCP beside it, so creation fails and the result pointer keeps its
    // null.
    EXPECT_EQ(rmi_create_rmcp(&o, nullptr, &m, image, 1, &ctx), RM_EUNPAIRED_METHODS);
    EXPECT_EQ(o, nullptr);
    m.UnbindRCCP = method_unbind_rccp;
    m.BindRCCPFlags = rm_no_interleave;
    m.AsyncErrorFlags = rm_no_interleave;
    ASSERT_EQ(rmi_create_rmcp(&o, nullptr, &m, image, 1, &ctx), 0);
    // An entry is 1 by default and 3 once it is serial. Entry 9 becomes 3 although no flags word
    // was set for it here.
    EXPECT_EQ(o->perm[8], 3);
    EXPECT_EQ(o->perm[9], 3) << "serial by the table";
    EXPECT_EQ(o->perm[1], 3) << "from AsyncErrorFlags";
    // This second manager shares the fixture's image, so it is destroyed on its own and the image
    // is left for TearDown.
    rmi_destroy_rmcp(o);

    rm_RCCP_methods c{};
    c.StartMonitoringMatchSet = method_start_ms;
    // Either table may be null, which lets each be tested alone; here the start method lacks its
    // stop partner.
    EXPECT_EQ(rmi_copy_methods_to_rccp(a, &c, nullptr, &ctx), RM_EUNPAIRED_METHODS);
    rm_RCP_methods r{};
    r.EnablePersResourceAttrsNotification = method_get;
    EXPECT_EQ(rmi_copy_methods_to_rccp(a, nullptr, &r, &ctx), RM_EUNPAIRED_METHODS);
    // Clears the unpaired method from the previous check, which would make the next copy fail too.
    r = {};
    r.GetAttributeValues = method_get;
    r.GetAttributeValuesFlags = rm_no_interleave;
    r.InjectErrorFlags = rm_no_interleave;  // not an honoured flags word
    c = {};
    c.JoinPhase0Flags = rm_no_interleave;
    ASSERT_EQ(rmi_copy_methods_to_rccp(a, &c, &r, &ctx), 0);
    EXPECT_EQ(a->rcp_methods.GetAttributeValues, method_get);
    EXPECT_EQ(a->rsrc_perm[25], 3);
    // Entry 25 follows GetAttributeValuesFlags and becomes 3. Entry 35 stays 1, as
    // InjectErrorFlags has no effect.
    EXPECT_EQ(a->rsrc_perm[35], 1);
    // JoinPhase0Flags is honoured even though no method in that table is set, and entry 11 keeps
    // its default.
    EXPECT_EQ(a->perm[10], 3);
    EXPECT_EQ(a->perm[11], 1);
}

}  // namespace
