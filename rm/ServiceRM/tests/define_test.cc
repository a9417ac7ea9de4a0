// Define: the checks of the input and the identification of an incoming
// event with a stored resource.
#include <cstring>

#include "se_support.h"

namespace setest {
namespace {

using DefineTest = SeTest;

TEST_F(DefineTest, RefusesFaultyInputWithTheFirstFault) {
    NodeSpec n;
    SValue shortNode = nodeElement(n);
    shortNode.items.pop_back();  // 26 fields
    SValue wrongField = nodeElement(n);
    wrongField.items[N_CecMT] = SValue::text("9117-570");  // not a string array
    struct Case {
        const char *name;
        std::function<void(Input &)> fill;
        int id;
        int msg;
        std::string text;
    };
    const Case cases[] = {
        {"no Nodes", [](Input &in) { in.add(SE_CallHomeCandidate, SValue::text("Yes")); },
         SE_ERR_REQUIRED, 5, "Nodes"},
        {"no CallHomeCandidate", [&](Input &in) { in.add(SE_Nodes, nodesOf({n})); },
         SE_ERR_REQUIRED, 5, "CallHomeCandidate"},
        {"neither: the lowest id", [](Input &in) { in.add(SE_Status, SValue::text("Open")); },
         SE_ERR_REQUIRED, 5, "CallHomeCandidate"},
        {"ResourceHandle given",
         [&](Input &in) {
             in.add(SE_ResourceHandle, SValue::handle(pv_resource_handle_t{}));
             in.add(SE_Nodes, nodesOf({n}));
         },
         SE_ERR_INVALID_ATTR, 1, "ResourceHandle"},
        {"an attribute twice",
         [](Input &in) {
             in.add(SE_Status, SValue::text("Open")).add(SE_Status, SValue::text("Open"));
         },
         SE_ERR_DUPLICATE, 2, "Status"},
        {"wrong data type", [](Input &in) { in.add(SE_Status, SValue::uint32(1)); }, SE_ERR_TYPE, 0,
         ""},
        {"id out of range", [](Input &in) { in.add(17, SValue::uint32(1)); }, SE_ERR_INVALID_ATTR,
         0, ""},
        {"26-field Nodes element",
         [&](Input &in) {
             in.add(SE_CallHomeCandidate, SValue::text("Yes"));
             in.add(SE_Nodes, SValue::array(PV_SD_PTR_ARRAY, {shortNode}));
         },
         SE_ERR_TYPE, 0, ""},
        {"Nodes field of the wrong type",
         [&](Input &in) {
             in.add(SE_CallHomeCandidate, SValue::text("Yes"));
             in.add(SE_Nodes, SValue::array(PV_SD_PTR_ARRAY, {wrongField}));
         },
         SE_ERR_TYPE, 0, ""},
        {"short FRUList element",
         [&](Input &in) {
             in.add(SE_CallHomeCandidate, SValue::text("Yes")).add(SE_Nodes, nodesOf({n}));
             in.add(SE_FRUList, fruList({SValue::sd({SValue::text("loc")})}));
         },
         SE_ERR_TYPE, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Input in;
        c.fill(in);
        Err e;
        pv_resource_handle_t h = define(in, &e);
        EXPECT_EQ(e.id, c.id);
        if (c.msg != 0) {
            EXPECT_EQ(e.msg, c.msg);
        }
        pv_resource_handle_t zero{};
        EXPECT_EQ(std::memcmp(&h, &zero, sizeof h), 0);
        if (!c.text.empty()) {
            EXPECT_NE(e.rendered.find(c.text), std::string::npos) << e.rendered;
        }
    }
    EXPECT_TRUE(handles().empty());
}

TEST_F(DefineTest, TheSameEventTwiceIsOneResource) {
    NodeSpec n;
    SValue frus = fruList({fru("P1-C1", "PN1")});
    Input first = event(n, "Open", &frus);
    Err e;
    pv_resource_handle_t a = define(first, &e);
    ASSERT_EQ(e.id, 0);
    Input again = event(n, "Open", &frus);
    pv_resource_handle_t b = define(again, &e);
    ASSERT_EQ(e.id, 0);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    EXPECT_EQ(handles().size(), 1u);
    // Survives a restart of the manager with its resource control point.
    restart();
    ASSERT_EQ(handles().size(), 1u);
    EXPECT_NE(se->findSeRcp(a), nullptr);
    Input third = event(n, "Open", &frus);
    pv_resource_handle_t c = define(third, &e);
    EXPECT_EQ(std::memcmp(&a, &c, sizeof a), 0);
}

TEST_F(DefineTest, MatchesAndMismatches) {
    NodeSpec n;
    n.handle.header = 19;
    n.handle.id = {1, 2, 3, 4};  // the reporter's own handle of the event
    Input first = event(n);
    pv_resource_handle_t a = define(first);

    // Another error class is another event.
    NodeSpec other = n;
    other.errorClass = "OS";
    Input second = event(other);
    pv_resource_handle_t b = define(second);
    EXPECT_NE(std::memcmp(&a, &b, sizeof a), 0);
    EXPECT_EQ(handles().size(), 2u);

    // The handle in Nodes[0] finds the resource whatever the status.
    NodeSpec byHandle = n;
    Input third = event(byHandle, "Pending");
    pv_resource_handle_t c = define(third);
    EXPECT_EQ(std::memcmp(&a, &c, sizeof a), 0);

    // The same handle with another error code does not match: a new one.
    byHandle.errorCode = "B7654321";
    Input fourth = event(byHandle, "Pending");
    pv_resource_handle_t d = define(fourth);
    EXPECT_NE(std::memcmp(&a, &d, sizeof a), 0);
    EXPECT_EQ(handles().size(), 3u);
}

TEST_F(DefineTest, WithoutFRUListMatchesOnlyFRULessResources) {
    NodeSpec n;
    SValue frus = fruList({fru("P1-C1", "PN1")});
    Input withFrus = event(n, nullptr, &frus);
    pv_resource_handle_t a = define(withFrus);
    Input without = event(n);
    pv_resource_handle_t b = define(without);
    EXPECT_NE(std::memcmp(&a, &b, sizeof a), 0);
    Input againWithout = event(n);
    pv_resource_handle_t c = define(againWithout);
    EXPECT_EQ(std::memcmp(&b, &c, sizeof b), 0);
    // Another part number in the same place is another problem.
    SValue otherPart = fruList({fru("P1-C1", "PN2")});
    Input differentFru = event(n, nullptr, &otherPart);
    pv_resource_handle_t d = define(differentFru);
    EXPECT_NE(std::memcmp(&a, &d, sizeof a), 0);
    EXPECT_EQ(handles().size(), 3u);
}

TEST_F(DefineTest, MakerPrefixesAreStoredWithout) {
    struct Case {
        std::string mt, ms, storedMt, storedMs;
    };
    const Case cases[] = {
        {"ZEL,9117-570", "ZEL,0210ABCDE", "9117-570", "10ABCDE"},
        {"9117-570", "10ABCDE", "9117-570", "10ABCDE"},
        {"ZEL,", "ZEL,01", "", ""},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mt);
        NodeSpec n;
        n.mt = c.mt;
        n.ms = c.ms;
        n.errorCode = "E" + std::to_string(i++);
        Input in = event(n);
        pv_resource_handle_t h = define(in);
        SValue nodes = field(h, SE_Nodes);
        ASSERT_EQ(nodes.items.size(), 1u);
        EXPECT_EQ(firstOf(nodes.items[0].items[N_CecMT]), c.storedMt);
        EXPECT_EQ(firstOf(nodes.items[0].items[N_CecMS]), c.storedMs);
        // Device type and serial default to the machine's.
        EXPECT_EQ(nodes.items[0].items[N_DevMT].str, c.storedMt);
        EXPECT_EQ(nodes.items[0].items[N_DevMS].str, c.storedMs);
        // A second report with the prefix finds the stored one.
        Input again = event(n);
        pv_resource_handle_t h2 = define(again);
        EXPECT_EQ(std::memcmp(&h, &h2, sizeof h), 0);
    }
}

TEST_F(DefineTest, NewResourceColumnsAndNodeTable) {
    NodeSpec n;
    Input in = event(n);
    in.add(SE_TYKName, SValue::text("someone else"));
    pv_resource_handle_t h = define(in);
    EXPECT_EQ(field(h, SE_Status).str, "Open");
    EXPECT_EQ(field(h, SE_CalledHome).u32(), 0u);
    EXPECT_EQ(field(h, SE_Variety).u32(), 1u);
    // Replaced by this console's name, unknown so far.
    EXPECT_EQ(field(h, SE_TYKName).str, "");
    SValue nodeList = field(h, SE_NodeList);
    ASSERT_EQ(nodeList.items.size(), 1u);
    EXPECT_EQ(nodeList.items[0].u32(), 7u);
    // The first creation makes the console's element with 0; the source
    // takes the given counter plus 1.
    EXPECT_EQ(field(h, SE_ChangeCounter).u32(), 0u);
    std::vector<SValue> table = nodeTable();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].items[0].str, "TYK_CC");
    EXPECT_EQ(table[0].items[5].u32(), 0u);
    EXPECT_EQ(table[1].items[0].str, "CECCSP");
    EXPECT_EQ(table[1].items[1].str, "9117-570");
    EXPECT_EQ(table[1].items[5].u32(), 1u);
    // Each further creation raises the console's counter by one.
    NodeSpec m = n;
    m.errorCode = "other";
    Input second = event(m);
    pv_resource_handle_t h2 = define(second);
    EXPECT_EQ(field(h2, SE_ChangeCounter).u32(), 1u);
    EXPECT_EQ(nodeTable()[0].items[5].u32(), 1u);
}

// The reporter's define through hubd names its own event in its first
// node, by which a console sets the event here; a handle the reporter gave
// stays, and events copied from peers are kept as they came.
TEST_F(DefineTest, AReportersDefineNamesItsOwnHandleInItsNode) {
    auto nodeHandle = [&](const pv_resource_handle_t &h, size_t i) {
        SValue nodes = field(h, SE_Nodes);
        EXPECT_GT(nodes.items.size(), i);
        return nodes.items.size() > i ? nodes.items[i].items[N_ResourceHandle].rh
                                      : pv_resource_handle_t{};
    };
    auto same = [](const pv_resource_handle_t &a, const pv_resource_handle_t &b) {
        return std::memcmp(&a, &b, sizeof a) == 0;
    };
    const pv_resource_handle_t zero{};
    NodeSpec other;
    other.partitionId = "2";
    other.errorCode = "B2";
    // Two nodes: only the first is the reporter's.
    Input in;
    in.add(SE_CallHomeCandidate, SValue::text("No")).add(SE_Nodes, nodesOf({NodeSpec{}, other}));
    DefineResp d;
    se->defineResource(&d, nullptr, in.data(), in.size());
    ASSERT_EQ(d.error.id, 0) << d.error.rendered;
    EXPECT_TRUE(same(nodeHandle(d.handle, 0), d.handle));
    EXPECT_TRUE(same(nodeHandle(d.handle, 1), zero));

    NodeSpec given;
    given.errorCode = "B3";
    given.handle.id.id1 = 77;
    Input in2 = event(given);
    DefineResp d2;
    se->defineResource(&d2, nullptr, in2.data(), in2.size());
    EXPECT_EQ(nodeHandle(d2.handle, 0).id.id1, 77u);

    NodeSpec copy;
    copy.errorCode = "B4";
    Input copied = event(copy);
    pv_resource_handle_t h = define(copied);
    EXPECT_TRUE(same(nodeHandle(h, 0), zero));
}

}  // namespace
}  // namespace setest
