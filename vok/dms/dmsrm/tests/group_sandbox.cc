// ZEL.NodeGroup and ZEL.PreManagedNode in this process beside
// ZEL.ManagedNode: answers recorded as lines ("none 0x<id> <message
// number>", message number = last three digits of 0000-nnn + 1), member
// lists read back from the table, the access control file byte for byte.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "class_support.h"
#include "node_group.h"
#include "pre_managed_node.h"

namespace {

using namespace dmstest;
using rec::Lines;

using Strings = std::vector<std::string>;

class GroupClasses : public ClassFixture {
  protected:
    void SetUp() override {
        ClassFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(makeClass());
        cu_error_t *error = nullptr;
        groups = static_cast<NodeGroupRccp *>(rmcp->createRCCP("ZEL.NodeGroup", &error));
        ASSERT_NE(groups, nullptr) << rec::errText(error);
        pre = static_cast<PreManagedNodeRccp *>(rmcp->createRCCP("ZEL.PreManagedNode", &error));
        ASSERT_NE(pre, nullptr) << rec::errText(error);
    }
    // A string array that lives as long as the test.
    const pv_array_t *array(const Strings &list) {
        std::vector<const char *> p;
        for (const std::string &s : list) p.push_back(s.c_str());
        pv_array_t *a = p.empty() ? static_cast<pv_array_t *>(std::calloc(1, sizeof(pv_array_t)))
                                  : RMMakeArrayV1(PV_CHAR_PTR_ARRAY, p.size(), p.data());
        arrays_.emplace_back(a, std::free);
        return a;
    }
    rm_attribute_value members(const Strings &list) {
        rm_attribute_value v{NG_MemberList, PV_CHAR_PTR_ARRAY, {}};
        v.rm_value.ptr_array = const_cast<pv_array_t *>(array(list));
        return v;
    }
    // The answer of a group definition, "defined" or "none 0x.. n".
    std::string defineGroup(std::vector<rm_attribute_value> values,
                            pv_resource_handle_t *handle = nullptr, std::string *text = nullptr) {
        rec::Define r;
        groups->defineResource(&r, nullptr, values.data(), static_cast<pv_uint32_t>(values.size()));
        if (handle != nullptr) *handle = r.handle;
        if (text != nullptr) *text = r.texts.empty() ? "" : r.texts[0];
        return r.lines.empty() ? "" : r.lines[0];
    }
    pv_resource_handle_t group(const char *name, std::vector<rm_attribute_value> more = {}) {
        pv_resource_handle_t h{};
        more.insert(more.begin(), str(NG_Name, name));
        EXPECT_EQ(defineGroup(more, &h), "defined") << name;
        return h;
    }
    NodeGroupRcp *ng(const pv_resource_handle_t &h) {
        return static_cast<NodeGroupRcp *>(groups->findRcpByHandle(&h));
    }
    // One stored or computed attribute of a group, as the recording writes it.
    std::string read(const pv_resource_handle_t &h, pv_uint32_t id) {
        rec::Values r;
        ng(h)->getAttributeValues(&r, &id, 1);
        return r.lines.empty() ? "" : r.lines[0];
    }
    Lines set(const pv_resource_handle_t &h, std::vector<rm_attribute_value> values) {
        rec::Ids r;
        ng(h)->setAttributeValues(&r, values.data(), static_cast<pv_uint32_t>(values.size()));
        return r.lines;
    }
    Lines act(const pv_resource_handle_t &h, pv_uint32_t id, pv_structured_data_t *input) {
        rec::Action r;
        ng(h)->invokeAction(&r, id, input);
        return r.lines;
    }
    Lines undefine(std::vector<pv_resource_handle_t> handles) {
        rec::Undefine r;
        groups->undefineResources(&r, nullptr, handles.data(),
                                  static_cast<pv_uint32_t>(handles.size()));
        return r.lines;
    }
    // An action input of one string array.
    pv_structured_data_t input(const Strings &list) {
        pv_structured_data_t sd{};
        sd.element_count = 1;
        sd.elements[0].data_type = PV_CHAR_PTR_ARRAY;
        sd.elements[0].value.ptr_array = const_cast<pv_array_t *>(array(list));
        return sd;
    }
    void nodes(const Strings &hosts) {
        for (const std::string &h : hosts) define({str(MN_Hostname, h.c_str())});
    }

    NodeGroupRccp *groups = nullptr;
    PreManagedNodeRccp *pre = nullptr;
    std::vector<std::unique_ptr<pv_array_t, void (*)(void *)>> arrays_;
};

TEST_F(GroupClasses, DefinitionsAreCheckedAndNestedMembersExpandEachOnce) {
    nodes({"a", "b"});
    group("plain");  // ValidateNodes 0
    group("checked", {u32(NG_ValidateNodes, 1), members({"a"})});
    rm_attribute_value exp{NG_ExpMemberList, PV_CHAR_PTR_ARRAY, {}};
    struct Case {
        const char *what;
        std::vector<rm_attribute_value> values;
        std::string line;
        std::string text;  // empty: not compared
    };
    for (const Case &c : std::vector<Case>{
             {"no Name", {members({"a"})}, "none 0x18006 14", ""},
             {"a Name in use",
              {str(NG_Name, "plain")},
              "none 0x4 26",
              "0000-025 A NodeGroup with name plain already exists.\n"},
             {"ValidateNodes 2", {str(NG_Name, "x"), u32(NG_ValidateNodes, 2)}, "none 0x9 39", ""},
             {"both ways of membership",
              {str(NG_Name, "x"), members({"a"}), str(NG_SelectStr, "Hostname==\"a\"")},
              "none 0x18000 23",
              ""},
             {"a member twice", {str(NG_Name, "x"), members({"a", "a"})}, "none 0x5 29", ""},
             {"the computed list", {str(NG_Name, "x"), exp}, "none 0x18000 3", ""},
             {"a selection over no attribute of the nodes",
              {str(NG_Name, "x"), str(NG_SelectStr, "Nope == 1")},
              "none 0x6 33",
              ""},
             {"a nested group that does not exist",
              {str(NG_Name, "x"), members({"+y"})},
              "none 0x5 22",
              "0000-021 The member name y specified as part of the MemberList is not a NodeGroup "
              "resource.\n"},
             {"an unknown node while validating",
              {str(NG_Name, "x"), u32(NG_ValidateNodes, 1), members({"a", "zz"})},
              "none 0x5 22",
              "0000-021 The member name zz specified as part of the MemberList is not a "
              "ManagedNode resource.\n"},
             {"a nested group that does not validate",
              {str(NG_Name, "x"), u32(NG_ValidateNodes, 1), members({"+plain"})},
              "none 0x5 36",
              ""},
         }) {
        SCOPED_TRACE(c.what);
        std::string text;
        EXPECT_EQ(defineGroup(c.values, nullptr, &text), c.line);
        if (!c.text.empty()) {
            EXPECT_EQ(text, c.text);
        }
    }
    EXPECT_EQ(groups->ngExist("x", nullptr), 0) << "a failed definition leaves nothing";
    // Selections accepted without a trial, and a nested validating group.
    group("all", {str(NG_SelectStr, "*")});
    group("none", {str(NG_SelectStr, "")});
    group("deep", {u32(NG_ValidateNodes, 1), members({"+checked", "b"})});

    // top: a, +g1; g1: +g2, a; g2: b, c -> a, b, c.
    group("g2", {members({"b", "c"})});
    group("g1", {members({"+g2", "a"})});
    pv_resource_handle_t top = group("top", {members({"a", "+g1"})});
    EXPECT_EQ(read(top, NG_ExpMemberList), "v6=[a,b,c]");
    EXPECT_EQ(read(top, NG_MemberList), "v4=[a,+g1]");
    pv_resource_handle_t all{};
    ASSERT_EQ(defineGroup({str(NG_Name, "all2"), str(NG_SelectStr, "*")}, &all), "defined");
    EXPECT_EQ(read(all, NG_ExpMemberList), "v6=(null)") << "a selection is not expanded";
    EXPECT_EQ(read(all, 7), "e7 0x18000 1");
}

TEST_F(GroupClasses, NestingNeverMakesACycleAndAListedGroupStays) {
    pv_resource_handle_t b = group("B", {members({"x"})});
    pv_resource_handle_t a = group("A", {members({"+B"})});
    std::string text;
    EXPECT_EQ(set(b, {members({"+A"})}), (Lines{"e4 0x5 35", "done"}));
    EXPECT_EQ(set(b, {members({"+B"})}), (Lines{"e4 0x5 35", "done"}));
    EXPECT_EQ(read(b, NG_MemberList), "v4=[x]");
    // Renaming: to its own name, and a group that another lists.
    EXPECT_EQ(set(a, {str(NG_Name, "A")}), (Lines{"e2 0x4 26", "done"}));
    EXPECT_EQ(set(b, {str(NG_Name, "C")}), (Lines{"e2 0x7 34", "done"}));
    EXPECT_EQ(set(a, {str(NG_Name, "A2")}), (Lines{"done"}));

    EXPECT_EQ(undefine({b}), (Lines{"h 0x7 34", "done"}));
    // B, A: B is still listed when it is looked at; A, B: A has gone first.
    EXPECT_EQ(undefine({b, a}), (Lines{"h 0x7 34", "h", "done"}));
    a = group("A", {members({"+B"})});
    EXPECT_EQ(undefine({a, b}), (Lines{"h", "h", "done"}));
    EXPECT_EQ(groups->ngExist("B", nullptr), 0);
}

TEST_F(GroupClasses, ARefusedChangeWritesNothingAndAnswersEveryEntry) {
    nodes({"a"});
    pv_resource_handle_t g = group("g", {members({"a"})});
    EXPECT_EQ(set(g, {str(NG_Name, "renamed"), str(NG_SelectStr, "Hostname==\"a\"")}),
              (Lines{"e2 0x18000 25", "e5 0x18000 25", "done"}));
    EXPECT_EQ(read(g, NG_Name), "v2=g");
    EXPECT_EQ(set(g, {u32(NG_ValidateNodes, 1), str(NG_SelectStr, "Nope == 1")}),
              (Lines{"e3 0x10005 6", "e5 0x6 33", "done"}));
    // Switching from members to a selection in one request.
    EXPECT_EQ(set(g, {members({}), str(NG_SelectStr, "Hostname==\"a\"")}), (Lines{"done"}));
    EXPECT_EQ(read(g, NG_SelectStr), "v5=Hostname==\"a\"");
    EXPECT_EQ(set(g, {members({"a"})}), (Lines{"e4 0x18000 24", "done"}));
}

TEST_F(GroupClasses, MembershipActions) {
    nodes({"a", "b"});
    group("inner", {members({"b"})});
    pv_resource_handle_t g = group("g", {members({"a", "+inner"})});
    pv_resource_handle_t sel = group("sel", {str(NG_SelectStr, "*")});
    pv_resource_handle_t nomatch = group("nomatch", {str(NG_SelectStr, "Hostname==\"q\"")});
    pv_resource_handle_t empty = group("empty");
    pv_resource_handle_t strict = group("strict", {u32(NG_ValidateNodes, 1)});
    EXPECT_EQ(act(g, NG_GetMembers, nullptr), (Lines{"a0 [a,b]", "done"}));
    EXPECT_EQ(act(sel, NG_GetMembers, nullptr), (Lines{"a0 [a,b]", "done"}));
    EXPECT_EQ(act(nomatch, NG_GetMembers, nullptr), (Lines{"a0", "done"}));
    EXPECT_EQ(act(empty, NG_GetMembers, nullptr), (Lines{"a0", "done"}));

    // Inputs whose element array is longer than the record's own one are
    // built by the framework.
    std::unique_ptr<pv_structured_data_t, void (*)(void *)> two(
        RMMakeSdImmV1(2, PV_CHAR_PTR_ARRAY, array({"c"}), PV_CHAR_PTR_ARRAY, array({"d"})),
        std::free);
    pv_structured_data_t text{};
    text.element_count = 1;
    text.elements[0].data_type = PV_CHAR_PTR;
    text.elements[0].value.ptr_char = const_cast<char *>("c");
    pv_structured_data_t twice = input({"c", "c"}), listed = input({"c", "a"}), c = input({"c"}),
                         unknown = input({"a", "zz"}), nothing = input({}), a = input({"a"}),
                         notHeld = input({"zz", "inner"});
    struct Case {
        const char *what;
        pv_resource_handle_t target;
        pv_uint32_t action;
        pv_structured_data_t *in;
        Lines lines;
    };
    for (const Case &k : std::vector<Case>{
             {"two fields", empty, NG_AddMembers, two.get(), {"e1 0x18000 27", "done"}},
             {"no input", empty, NG_AddMembers, nullptr, {"e1 0x18000 27", "done"}},
             {"a string", empty, NG_AddMembers, &text, {"e1 0x18000 28", "done"}},
             {"a name twice", empty, NG_AddMembers, &twice, {"e1 0x4 29", "done"}},
             {"a listed name", g, NG_AddMembers, &listed, {"e1 0x4 30", "done"}},
             {"on a selection", sel, NG_AddMembers, &c, {"e1 0x18000 24", "done"}},
             {"an unknown node, validating",
              strict,
              NG_AddMembers,
              &unknown,
              {"e1 0x5 22", "done"}},
             {"nothing to add", g, NG_AddMembers, &nothing, {"done"}},
             {"remove a string", g, NG_RemMembers, &text, {"e2 0x18000 40", "done"}},
             {"remove two fields", g, NG_RemMembers, two.get(), {"e2 0x18000 40", "done"}},
             {"remove on a selection", sel, NG_RemMembers, &a, {"e2 0x18000 24", "done"}},
             {"remove names not held", g, NG_RemMembers, &notHeld, {"done"}},
             {"an unknown action", g, 3, nullptr, {"e3 0x1000e 17", "done"}},
         }) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(act(k.target, k.action, k.in), k.lines);
    }
    EXPECT_EQ(read(g, NG_MemberList), "v4=[a,+inner]");
    EXPECT_EQ(read(strict, NG_MemberList), "v4=[]");

    pv_structured_data_t add = input({"c", "+inner2"});
    group("inner2", {members({"d"})});
    EXPECT_EQ(act(g, NG_AddMembers, &add), (Lines{"done"}));
    EXPECT_EQ(read(g, NG_ExpMemberList), "v6=[a,c,b,d]");
    pv_structured_data_t rem = input({"+inner", "a"});
    EXPECT_EQ(act(g, NG_RemMembers, &rem), (Lines{"done"}));
    EXPECT_EQ(read(g, NG_MemberList), "v4=[c,+inner2]");
}

TEST_F(GroupClasses, ValidatingGroupsFollowRemovedAndRenamedNodes) {
    pv_resource_handle_t a{}, b{};
    ASSERT_TRUE(define({str(MN_Hostname, "a")}, &a));
    ASSERT_TRUE(define({str(MN_Hostname, "b")}, &b));
    pv_resource_handle_t v = group("v", {u32(NG_ValidateNodes, 1), members({"a", "b"})});
    pv_resource_handle_t w = group("w", {members({"a", "b"})});
    rec::Ids r;
    rm_attribute_value rename[] = {str(MN_Hostname, "a2")};
    node(a)->setAttributeValues(&r, rename, 1);
    EXPECT_EQ(r.lines, (Lines{"done"}));
    rec::Undefine u;
    rccp->undefineResources(&u, nullptr, &b, 1);
    EXPECT_EQ(read(v, NG_MemberList), "v4=[a2]");
    EXPECT_EQ(read(w, NG_MemberList), "v4=[a,b]");
}

// A partition callback removes managed nodes while the dispatch thread adds
// them to a validating group: whatever the order, no removed node stays in
// the list and no added entry is lost.
TEST_F(GroupClasses, AddingMembersWhileNodesGoLosesNothing) {
    constexpr int kNodes = 12;
    std::vector<pv_resource_handle_t> handles(kNodes);
    Strings names;
    for (int i = 0; i < kNodes; ++i) {
        names.push_back("m" + std::to_string(i));
        ASSERT_TRUE(define({str(MN_Hostname, names.back().c_str())}, &handles[i]));
    }
    pv_resource_handle_t v = group("v", {u32(NG_ValidateNodes, 1)});
    std::vector<bool> added(kNodes);
    std::thread remover([&] {
        for (int i = 1; i < kNodes; i += 2) rccp->undefineResource(&handles[i]);
    });
    for (int i = 0; i < kNodes; ++i) {
        pv_structured_data_t in = input({names[i]});
        added[i] = act(v, NG_AddMembers, &in) == Lines{"done"};
    }
    remover.join();
    Strings expected;
    for (int i = 0; i < kNodes; ++i)
        if (added[i] && i % 2 == 0) expected.push_back(names[i]);
    std::string list = "v4=[";
    for (size_t i = 0; i < expected.size(); ++i) list += (i != 0 ? "," : "") + expected[i];
    EXPECT_EQ(read(v, NG_MemberList), list + "]");
    for (int i = 0; i < kNodes; i += 2) EXPECT_TRUE(added[i]) << names[i];
}

TEST_F(GroupClasses, APreManagedNodeGrantsAccessAndConvertsToOneManagedNode) {
    standin::write_file(ManagedNodeRccp::kAclFile, "# hub access\n");
    auto definePre = [&](std::vector<rm_attribute_value> values, pv_resource_handle_t *h) {
        rec::Define r;
        pre->defineResource(&r, nullptr, values.data(), static_cast<pv_uint32_t>(values.size()));
        if (h != nullptr) *h = r.handle;
        return r.lines.empty() ? std::string() : r.lines[0];
    };
    pv_resource_handle_t p1{};
    ASSERT_EQ(definePre({str(PMN_Hostname, "p1"), str(13, "Linux")}, &p1), "defined");
    const std::string granted = aclWith({"p1"});
    EXPECT_EQ(standin::read_file(ManagedNodeRccp::kAclFile), granted);
    for (auto &[what, values, line] :
         std::vector<std::tuple<const char *, std::vector<rm_attribute_value>, std::string>>{
             {"a host name in use", {str(PMN_Hostname, "p1")}, "none 0x18000 20"},
             {"Name given", {str(PMN_Hostname, "p2"), str(PMN_Name, "p2")}, "none 0x18000 3"},
             {"no host name", {str(3, "00:11")}, "none 0x18006 14"},
             {"a line break", {str(PMN_Hostname, "p2\nZEL.ManagedNode")}, "none 0x18000 52"},
             {"an empty host name", {str(PMN_Hostname, "")}, "none 0x18000 52"},
         }) {
        SCOPED_TRACE(what);
        EXPECT_EQ(definePre(values, nullptr), line);
    }
    EXPECT_EQ(standin::read_file(ManagedNodeRccp::kAclFile), granted) << "refusals write nothing";

    auto *node1 = static_cast<PreManagedNodeRcp *>(pre->findRcpByHandle(&p1));
    rec::Ids s;
    rm_attribute_value changes[] = {str(PMN_Hostname, "q"), str(PMN_Name, "q"), str(3, "00:11")};
    node1->setAttributeValues(&s, changes, 3);
    EXPECT_EQ(s.lines, (Lines{"e2 0x10005 6", "e8 0x10005 6", "done"}));

    auto convert = [&](pv_structured_data_t *in, pv_resource_handle_t *out) {
        rec::Action r;
        node1->invokeAction(&r, 0, in);
        if (out != nullptr) *out = r.output;
        return r.lines;
    };
    std::unique_ptr<pv_structured_data_t, void (*)(void *)> two(
        RMMakeSdImmV1(2, PV_UINT64, pv_int64_t{1}, PV_UINT64, pv_int64_t{2}), std::free);
    pv_structured_data_t narrow{};
    narrow.element_count = 1;
    narrow.elements[0].data_type = PV_UINT32;
    EXPECT_EQ(convert(two.get(), nullptr), (Lines{"e0 0x18000 53", "done"}));
    EXPECT_EQ(convert(&narrow, nullptr), (Lines{"e0 0x18000 54", "done"}));
    EXPECT_EQ(rows(), 0);

    pv_resource_handle_t first{}, second{};
    EXPECT_EQ(convert(nullptr, &first), (Lines{"a0 handle", "done"}));
    ASSERT_NE(node(first), nullptr);
    char *host = node(first)->getHostName();
    ASSERT_NE(host, nullptr);
    EXPECT_STREQ(host, "p1");
    std::free(host);
    EXPECT_EQ(node(first)->getHostUId(), 0u);
    pv_structured_data_t uid{};
    uid.element_count = 1;
    uid.elements[0].data_type = PV_UINT64;
    uid.elements[0].value.val_uint64 = 7;
    EXPECT_EQ(convert(&uid, &second), (Lines{"a0 handle", "done"}));
    EXPECT_TRUE(cu_rsrcs_are_same_1(&first, &second)) << "the same managed node updated";
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(node(first)->getHostUId(), 7u);
    EXPECT_NE(pre->findRcpByHandle(&p1), nullptr) << "the pre-managed node stays";
    rec::Action other;
    node1->invokeAction(&other, 1, nullptr);
    EXPECT_EQ(other.lines, (Lines{"e1 0x1000e 17", "done"}));
}

}  // namespace
