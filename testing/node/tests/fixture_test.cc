// The test manager's class end to end: libpv_mc against hubd and FixtureRM
// on the real libpv_rm. Persistent values of every type the class has,
// queries by handle and by selection, class and definition queries, sets,
// resource and class actions, define and undefine, dynamic values changed
// on cue through the manager's control socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "pv/testing/hub_client.h"

namespace pv::testing {
namespace {

constexpr char kClass[] = "PV.Fixture";

pv_resource_handle_t fixture_handle(pv_uint32_t serial) {
    pv_resource_handle_t h{};
    h.header = 1u | (1u << 16);
    h.id = {0x10, 0x20, 0x30, serial};
    return h;
}

std::vector<pv_uint32_t> serials(const std::vector<pv_resource_handle_t> &handles) {
    std::vector<pv_uint32_t> out;
    for (const pv_resource_handle_t &h : handles) out.push_back(h.id.id4);
    std::sort(out.begin(), out.end());
    return out;
}

// The names as a C array; the texts must outlive it.
std::vector<const pv_char_t *> c_names(std::initializer_list<const char *> names) {
    return std::vector<const pv_char_t *>(names);
}

class FixtureThroughHubd : public ::testing::Test {
  protected:
    static NodeConfig config() {
        NodeConfig c;
        c.fixture_properties = MC_RSRC_CLASS_HAS_RSRC_INSTS | MC_RSRC_CLASS_HAS_CTRL_INTERFACE |
                               MC_RSRC_CLASS_CAN_DEFINE_UNDEFINE | MC_RSRC_CLASS_MTYPE_SUBDIVIDED;
        return c;
    }
    void SetUp() override {
        ASSERT_NO_THROW(node_.prepare());
        ASSERT_NO_THROW(node_.start_master());
        ASSERT_EQ(node_.start_hubd(), "");
        ASSERT_EQ(hub_.start_session(), "");
    }
    void TearDown() override {
        EXPECT_EQ(hub_.end_session(), "");
        if (HasFailure()) std::fprintf(stderr, "%s\n", node_.logs().c_str());
    }
    Node node_{config()};
    HubClient hub_{node_};
};

TEST_F(FixtureThroughHubd, QueriesByHandleAndBySelectionGiveEveryTypedValue) {
    struct Case {
        const char *selection;
        std::vector<pv_uint32_t> want;
    } cases[] = {
        {nullptr, {1, 2}},          {"Number > 1", {2}},  {"Name == \"r1\"", {1}},
        {"Size > 4294967297", {2}}, {"Ratio < 0.6", {1}}, {"Serial >= 1 && Number < 3", {1, 2}},
        {"Number > 5", {}},
    };
    for (const Case &c : cases) {
        std::vector<pv_resource_handle_t> handles;
        ASSERT_EQ(hub_.enumerate(kClass, &handles, c.selection), "");
        EXPECT_EQ(serials(handles), c.want) << (c.selection ? c.selection : "(all)");
    }

    Attributes a;
    ASSERT_EQ(
        hub_.query_p(fixture_handle(2),
                     {"Name", "Info", "Tags", "Number", "Size", "Ratio", "Blob", "Serial"}, &a),
        "");
    struct Want {
        const char *name;
        pv_data_type_t type;
        const char *text;
    } wants[] = {
        {"Name", PV_CHAR_PTR, "r2"},
        {"Info", PV_SD_PTR, "{x, 5}"},
        {"Tags", PV_CHAR_PTR_ARRAY, "{t1, t2}"},
        {"Number", PV_INT32, "2"},
        {"Size", PV_UINT64, "4294967298"},
        {"Ratio", PV_FLOAT64, "1.00"},
        {"Blob", PV_BINARY_PTR, "0xb002"},
        {"Serial", PV_UINT32, "2"},
    };
    for (const Want &w : wants) {
        ASSERT_TRUE(a.count(w.name)) << w.name;
        EXPECT_EQ(a[w.name].type, w.type) << w.name;
        EXPECT_EQ(a[w.name].text, w.text) << w.name;
    }

    // A persistent query by selection: one answer per chosen resource.
    mc_query_rsp_t *rsp = nullptr;
    pv_uint32_t n = 0;
    mc_sess_hndl_t s = hub_.session();
    std::vector<const pv_char_t *> names = c_names({"Name"});
    ASSERT_EQ(hub_.within(
                  [&] {
                      return mc_query_p_select_bp_1(s, &rsp, &n, kClass, "Number == 2",
                                                    names.data(), 1);
                  },
                  "the query by selection"),
              0)
        << hub_.last_error();
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(rsp[0].mc_error.mc_errnum, 0) << errnum_text(rsp[0].mc_error);
    EXPECT_EQ(rsp[0].mc_rsrc_hndl.id.id4, 2u);
    ASSERT_EQ(rsp[0].mc_attr_count, 1u);
    EXPECT_STREQ(rsp[0].mc_attrs[0].mc_at_value.ptr_char, "r2");
    mc_free_response_1(rsp);

    ASSERT_EQ(hub_.class_query_p(kClass, {"Level", "Note"}, &a), "");
    EXPECT_EQ(a["Level"].number, 42);
    EXPECT_EQ(a["Note"].text, "");
}

TEST_F(FixtureThroughHubd, DefinitionQueriesDescribeTheClass) {
    mc_sess_hndl_t s = hub_.session();
    mc_qdef_rsrc_class_rsp_t *c = nullptr;
    pv_uint32_t n = 0;
    ASSERT_EQ(hub_.within([&] { return mc_qdef_resource_class_bp_1(s, &c, &n, 0, kClass); },
                          "the class definition"),
              0)
        << hub_.last_error();
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(c[0].mc_error.mc_errnum, 0) << errnum_text(c[0].mc_error);
    EXPECT_STREQ(c[0].mc_class_name, kClass);
    EXPECT_EQ(c[0].mc_class_pattr_count, 2u);
    EXPECT_EQ(c[0].mc_class_dattr_count, 1u);
    EXPECT_EQ(c[0].mc_pattr_count, 8u);
    EXPECT_EQ(c[0].mc_dattr_count, 4u);
    EXPECT_EQ(c[0].mc_action_count, 1u);
    EXPECT_EQ(c[0].mc_class_action_count, 1u);
    mc_free_response_1(c);

    mc_qdef_dattr_rsp_t *d = nullptr;
    std::vector<const pv_char_t *> names = c_names({"Status", "Amount", "Pulse", "Value"});
    ASSERT_EQ(
        hub_.within(
            [&] { return mc_qdef_d_attribute_bp_1(s, &d, &n, 0, kClass, 0, names.data(), 4); },
            "the dynamic attribute definitions"),
        0)
        << hub_.last_error();
    ASSERT_EQ(n, 4u);
    const hub_variable_type_t kinds[] = {HUB_STATE, HUB_QUANTITY, HUB_QUANTUM, HUB_COUNTER};
    const pv_data_type_t types[] = {PV_INT32, PV_INT64, PV_NONE, PV_INT32};
    for (pv_uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(d[i].mc_error.mc_errnum, 0) << i;
        EXPECT_EQ(d[i].mc_variable_type, kinds[i]) << names[i];
        EXPECT_EQ(d[i].mc_data_type, types[i]) << names[i];
    }
    EXPECT_STREQ(d[3].mc_expression, "Value > 10");
    mc_free_response_1(d);

    mc_qdef_actions_rsp_t *act = nullptr;
    ASSERT_EQ(
        hub_.within([&] { return mc_qdef_actions_bp_1(s, &act, &n, 0, kClass, 1, nullptr, 0); },
                    "the class action definitions"),
        0)
        << hub_.last_error();
    ASSERT_EQ(n, 1u);
    ASSERT_EQ(act[0].mc_action_count, 1u);
    EXPECT_STREQ(act[0].mc_actions[0].mc_action_name, "Census");
    mc_free_response_1(act);
}

TEST_F(FixtureThroughHubd, SetsAndActionsChangeWhatQueriesAnswer) {
    const char *tags[] = {"a", "b", "c"};
    pv_array_t *tag_array =
        static_cast<pv_array_t *>(std::calloc(1, sizeof(pv_array_t) + 2 * sizeof(pv_value_t)));
    tag_array->element_count = 3;
    for (int i = 0; i < 3; ++i) tag_array->elements[i].ptr_char = const_cast<char *>(tags[i]);
    mc_attribute_t tags_attr{};
    tags_attr.mc_at_name = const_cast<char *>("Tags");
    tags_attr.mc_at_dtype = PV_CHAR_PTR_ARRAY;
    tags_attr.mc_at_value.ptr_array = tag_array;
    mc_attribute_t size_attr{};
    size_attr.mc_at_name = const_cast<char *>("Size");
    size_attr.mc_at_dtype = PV_UINT64;
    size_attr.mc_at_value.val_uint64 = 0xFFFFFFFFFFull;
    ASSERT_EQ(hub_.set(fixture_handle(1), {text_attribute("Name", "renamed"),
                                           int32_attribute("Number", -7), tags_attr, size_attr}),
              "");
    std::free(tag_array);
    Attributes a;
    ASSERT_EQ(hub_.query_p(fixture_handle(1), {"Name", "Number", "Tags", "Size"}, &a), "");
    EXPECT_EQ(a["Name"].text, "renamed");
    EXPECT_EQ(a["Number"].number, -7);
    EXPECT_EQ(a["Tags"].text, "{a, b, c}");
    EXPECT_EQ(a["Size"].text, "1099511627775");
    // The other resource is untouched, and the new values select.
    std::vector<pv_resource_handle_t> handles;
    ASSERT_EQ(hub_.enumerate(kClass, &handles, "Number < 0"), "");
    EXPECT_EQ(serials(handles), std::vector<pv_uint32_t>{1});
    ASSERT_EQ(hub_.query_p(fixture_handle(2), {"Name"}, &a), "");
    EXPECT_EQ(a["Name"].text, "r2");
    // Serial is read-only: refused, whoever refuses it.
    EXPECT_NE(hub_.set(fixture_handle(1), {uint32_attribute("Serial", 9)}), "");

    // The class's own attributes live on every node of a subdivided class:
    // hubd refuses their set (2610-359) and the value stays.
    mc_class_set_rsp_t *cs = nullptr;
    mc_attribute_t level = int32_attribute("Level", 5);
    mc_sess_hndl_t s = hub_.session();
    ASSERT_EQ(
        hub_.within([&] { return mc_class_set_bp_1(s, &cs, kClass, &level, 1); }, "the class set"),
        0)
        << hub_.last_error();
    EXPECT_EQ(cs->mc_error.mc_errnum, 0x30035) << errnum_text(cs->mc_error);
    mc_free_response_1(cs);
    ASSERT_EQ(hub_.class_query_p(kClass, {"Level"}, &a), "");
    EXPECT_EQ(a["Level"].number, 42);

    // Reset answers the resource's name and the count it was given.
    auto *in = static_cast<pv_structured_data_t *>(
        std::calloc(1, sizeof(pv_structured_data_t) + sizeof(pv_structured_data_element_t)));
    in->element_count = 2;
    in->elements[0].data_type = PV_CHAR_PTR;
    in->elements[0].value.ptr_char = const_cast<char *>("yes");
    in->elements[1].data_type = PV_INT32;
    in->elements[1].value.val_int32 = 7;
    mc_action_rsp_t *ar = nullptr;
    pv_uint32_t n = 0;
    pv_resource_handle_t h1 = fixture_handle(1);
    ASSERT_EQ(hub_.within([&] { return mc_invoke_action_bp_1(s, &ar, &n, h1, "Reset", in); },
                          "the action Reset"),
              0)
        << hub_.last_error();
    std::free(in);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(ar[0].mc_error.mc_errnum, 0) << errnum_text(ar[0].mc_error);
    ASSERT_EQ(ar[0].mc_count, 1u);
    const pv_structured_data_t *out = ar[0].mc_data[0];
    ASSERT_EQ(out->element_count, 2u);
    EXPECT_STREQ(out->elements[0].value.ptr_char, "renamed");
    EXPECT_EQ(out->elements[1].value.val_int32, 7);
    mc_free_response_1(ar);

    mc_class_action_rsp_t *car = nullptr;
    ASSERT_EQ(
        hub_.within(
            [&] { return mc_invoke_class_action_bp_1(s, &car, &n, kClass, "Census", nullptr); },
            "the class action Census"),
        0)
        << hub_.last_error();
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(car[0].mc_error.mc_errnum, 0) << errnum_text(car[0].mc_error);
    ASSERT_EQ(car[0].mc_count, 1u);
    EXPECT_EQ(car[0].mc_data[0]->elements[0].value.val_uint32, 2u);
    mc_free_response_1(car);
}

TEST_F(FixtureThroughHubd, DefineAndUndefineChangeTheResources) {
    pv_resource_handle_t h{};
    ASSERT_EQ(hub_.define(kClass, {text_attribute("Name", "d1"), int32_attribute("Number", 9)}, &h),
              "");
    EXPECT_EQ(h.id.id4, 3u);
    std::vector<pv_resource_handle_t> handles;
    ASSERT_EQ(hub_.enumerate(kClass, &handles), "");
    EXPECT_EQ(serials(handles), (std::vector<pv_uint32_t>{1, 2, 3}));
    ASSERT_EQ(hub_.enumerate(kClass, &handles, "Name == \"d1\""), "");
    EXPECT_EQ(serials(handles), std::vector<pv_uint32_t>{3});
    Attributes a;
    ASSERT_EQ(hub_.query_p(h, {"Name", "Number", "Serial", "Tags"}, &a), "");
    EXPECT_EQ(a["Name"].text, "d1");
    EXPECT_EQ(a["Number"].number, 9);
    EXPECT_EQ(a["Serial"].number, 3);
    EXPECT_EQ(a["Tags"].text, "{t1, t2}") << "the class's default";

    ASSERT_EQ(hub_.undefine(h), "");
    ASSERT_EQ(hub_.enumerate(kClass, &handles), "");
    EXPECT_EQ(serials(handles), (std::vector<pv_uint32_t>{1, 2}));
    EXPECT_NE(hub_.undefine(h), "") << "a second undefine";
    EXPECT_NE(hub_.query_p(h, {"Name"}, &a), "") << "a query of the undefined resource";
    // Name is required for a define.
    EXPECT_NE(hub_.define(kClass, {int32_attribute("Number", 1)}), "");
    ASSERT_EQ(hub_.enumerate(kClass, &handles), "");
    EXPECT_EQ(handles.size(), 2u);
}

TEST_F(FixtureThroughHubd, TheCountFileSetsTheResourcesAtTheManagersStart) {
    {
        std::ofstream f("/var/pv/fixture/resources");
        f << "5\n";
    }
    std::vector<pv_resource_handle_t> handles;
    ASSERT_EQ(hub_.enumerate(kClass, &handles), "");
    EXPECT_EQ(serials(handles), (std::vector<pv_uint32_t>{1, 2, 3, 4, 5}));
    ASSERT_EQ(hub_.enumerate(kClass, &handles, "Serial > 3"), "");
    EXPECT_EQ(serials(handles), (std::vector<pv_uint32_t>{4, 5}));
    pv_resource_handle_t h{};
    ASSERT_EQ(hub_.define(kClass, {text_attribute("Name", "next")}, &h), "");
    EXPECT_EQ(h.id.id4, 6u) << "serials go on after the last one made at start";
}

TEST_F(FixtureThroughHubd, ValuesChangedOnCueReachDynamicQueries) {
    // The first command starts the manager; not monitored yet, it keeps
    // the values for the next start.
    std::vector<pv_resource_handle_t> handles;
    ASSERT_EQ(hub_.enumerate(kClass, &handles), "");
    EXPECT_EQ(fixture_ctl("dyn 1 Status 3"), "ok stored");
    EXPECT_EQ(fixture_ctl("dyn 1 Amount 250"), "ok stored");
    EXPECT_EQ(fixture_ctl("dyn 9 Amount 1").rfind("error ", 0), 0u);
    EXPECT_EQ(fixture_ctl("dyn 1 Nothing 1").rfind("error ", 0), 0u);
    Attributes a;
    ASSERT_EQ(hub_.query_d(fixture_handle(1), {"Status", "Amount"}, &a), "");
    EXPECT_EQ(a["Status"].number, 3);
    EXPECT_EQ(a["Amount"].number, 250);

    // Persistent values and resources changed by the manager on its own.
    EXPECT_EQ(fixture_ctl("count"), "ok 2");
    EXPECT_EQ(fixture_ctl("pers 2 Number 50").rfind("ok", 0), 0u);
    ASSERT_EQ(hub_.query_p(fixture_handle(2), {"Number"}, &a), "");
    EXPECT_EQ(a["Number"].number, 50);
    EXPECT_EQ(fixture_ctl("undefine 2").rfind("ok", 0), 0u);
    ASSERT_EQ(hub_.enumerate(kClass, &handles), "");
    EXPECT_EQ(serials(handles), std::vector<pv_uint32_t>{1});
    EXPECT_EQ(fixture_ctl("count"), "ok 1");
    EXPECT_EQ(fixture_ctl("bogus").rfind("error ", 0), 0u);
}

}  // namespace
}  // namespace pv::testing
