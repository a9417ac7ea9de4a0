// The test manager's class end to end: libpv_mc against hubd and FixtureRM
// on the real libpv_rm. Persistent values of every type the class has,
// queries by handle and by selection, class and definition queries, sets,
// resource and class actions, define and undefine, dynamic values changed
// on cue through the manager's control socket; and a manager written in C
// against the public header alone in FixtureRM's place.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pv/testing/hub_client.h"

namespace pv::testing {
namespace {

constexpr char kClass[] = "PV.Fixture";

// The first three id words are fixed and just the last one varies, so within this class the serial
// alone tells one resource from another; serials() and on_event therefore keep only id4. Nothing
// here checks that the resource exists: the tests also build handles such as serial 99 to get a
// well-formed handle that names nothing.
pv_resource_handle_t fixture_handle(pv_uint32_t serial) {
    pv_resource_handle_t h{};
    h.header = 1u | (1u << 16);
    h.id = {0x10, 0x20, 0x30, serial};
    return h;
}

// Sorting makes comparisons independent of the order in which the daemon answers. Duplicates are
// kept, so a resource answered twice gives {1, 1, 2} and fails against {1, 2} instead of passing
// unnoticed.
std::vector<pv_uint32_t> serials(const std::vector<pv_resource_handle_t> &handles) {
    std::vector<pv_uint32_t> out;
    for (const pv_resource_handle_t &h : handles) out.push_back(h.id.id4);
    std::sort(out.begin(), out.end());
    return out;
}

// The names as a C array; the texts must outlive it.
std::vector<const pv_char_t *> c_names(std::initializer_list<const char *> names) {
    // This copies the pointers and not the characters. The list's own array ends with the calling
    // expression, which does no harm, because the callers pass string literals and those last for
    // the whole program. The vector itself must live until a command that was given its data() has
    // returned.
    return std::vector<const pv_char_t *>(names);
}

// The events of a session, delivered by the test's own dispatch.
struct Events {
    // Guards seen, which on_event fills while a session is dispatched. Release it before calling
    // mc_dispatch_1 or await_event: both lead to code that locks it again, and a std::mutex cannot
    // be taken twice by one thread.
    std::mutex m;
    std::vector<std::pair<pv_uint32_t, Attributes>> seen;  // serial, attributes
};

// Turns the response into plain values before giving it back, so that what is stored holds no
// pointer into the library's memory. Numbers are taken from PV_INT32 and PV_INT64 attributes
// alone; one of another type is stored with its type and a number nobody set here. An attribute
// without a name is kept under "?", so it still shows up in the text await_event gives on failure.
void on_event(mc_sess_hndl_t, mc_event_t *e, void *token) {
    auto *ev = static_cast<Events *>(token);
    Attributes a;
    for (pv_uint32_t i = 0; i < e->mc_attr_count; ++i) {
        Attribute x;
        x.type = e->mc_attrs[i].mc_at_dtype;
        if (x.type == PV_INT32) x.number = e->mc_attrs[i].mc_at_value.val_int32;
        if (x.type == PV_INT64)
            x.number = static_cast<double>(e->mc_attrs[i].mc_at_value.val_int64);
        a[e->mc_attrs[i].mc_at_name != nullptr ? e->mc_attrs[i].mc_at_name : "?"] = x;
    }
    // The lock is taken once the attributes are built, so readers of seen wait just for the
    // append.
    std::lock_guard<std::mutex> l(ev->m);
    ev->seen.emplace_back(e->mc_rsrc_hndl.id.id4, std::move(a));
    // Freed last, since the handle's serial is still read from the response in the line before.
    mc_free_response_1(e);
}

// Whether the manager's event file holds line (a whole line), within
// timeout_ms.
bool manager_logged(const std::string &line, int timeout_ms) {
    // The steady clock keeps the limit true when the system's time is set during a test.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::string text = read_text("/var/pv/fixture/FixtureRM.events");
        // Wrapping both sides in newlines makes this a match of a whole line. Without them,
        // "define 3" would be found inside "undefine 3". The newline put before the text lets the
        // file's first line match too, and a last line still lacking its newline does not count
        // yet. The search covers the whole file, so an equal line written before the awaited step
        // is accepted as well.
        if (("\n" + text).find("\n" + line + "\n") != std::string::npos) return true;
        // The time is checked after the file was read, so a timeout of 0 still reads it once.
        // FixtureReadOnly uses that to ask what has been logged so far.
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Each test gets its own node, daemon and session. SetUp goes from the node's files through
// install() to the master, hubd and the session, and a step that fails ends it there. Members are
// built in the order they are declared: hub_ takes node_ and must follow it. events_ is handed to
// the library as a callback token, so it has to outlive the registrations; TearDown ends the
// session before any member is destroyed.
class FixtureThroughHubd : public ::testing::Test {
  protected:
    static NodeConfig config() {
        NodeConfig c;
        // A plain assignment: the class gets exactly these properties, and whatever NodeConfig
        // sets by default is dropped.
        c.fixture_properties = MC_RSRC_CLASS_HAS_RSRC_INSTS | MC_RSRC_CLASS_HAS_CTRL_INTERFACE |
                               MC_RSRC_CLASS_CAN_DEFINE_UNDEFINE | MC_RSRC_CLASS_MTYPE_SUBDIVIDED;
        return c;
    }
    void SetUp() override {
        ASSERT_NO_THROW(node_.prepare());
        // An ASSERT inside install() returns from install() alone. This macro carries its failure
        // on, so that no daemon is started on a node that was set up halfway.
        ASSERT_NO_FATAL_FAILURE(install());
        ASSERT_NO_THROW(node_.start_master());
        ASSERT_EQ(node_.start_hubd(), "");
        ASSERT_EQ(hub_.start_session(), "");
    }
    // Between the node's set-up and hubd's start.
    virtual void install() {}
    void TearDown() override {
        EXPECT_EQ(hub_.end_session(), "");
        // Checked after the session's end, so that a failure to end it prints the logs too.
        if (HasFailure()) std::fprintf(stderr, "%s\n", node_.logs().c_str());
    }
    // Registers an event on one resource; whether hubd took it.
    bool register_on(pv_uint32_t serial, const char *expr, const char *rearm) {
        // A failure is reported with EXPECT and returned as a bool, because the ASSERT macros can
        // only be used in functions returning void; callers wrap the call in ASSERT_TRUE. Two
        // results are checked: rc says whether the command was carried through, and the answer's
        // own mc_error says whether the registration was accepted.
        mc_reg_rsp_t *rsp = nullptr;
        mc_sess_hndl_t s = hub_.session();
        pv_resource_handle_t h = fixture_handle(serial);
        int rc = hub_.within(
            [&] {
                return mc_reg_event_handle_bp_1(s, &rsp, 0, h, nullptr, 0, expr, rearm, on_event,
                                                &events_);
            },
            std::string("the registration of ") + expr);
        EXPECT_EQ(rc, 0) << hub_.last_error();
        EXPECT_NE(rsp, nullptr) << "no registration answer";
        if (rc != 0 || rsp == nullptr) return false;
        EXPECT_EQ(rsp->mc_error.mc_errnum, 0) << errnum_text(rsp->mc_error);
        // Read before the answer is freed, as the return value needs it afterwards.
        bool taken = rsp->mc_error.mc_errnum == 0;
        mc_free_response_1(rsp);
        return taken;
    }
    // Dispatches the session until an event for serial whose attribute
    // name holds number comes, at most timeout_ms; "" when it did.
    std::string await_event(pv_uint32_t serial, const std::string &name, double number,
                            int timeout_ms) {
        // Events reach events_ only while the session is dispatched, and here that happens on the
        // calling thread. A test that waits for an event must therefore come through here or
        // dispatch by itself; sleeping would leave seen as it was.
        pv_int32_t fd = -1;
        if (mc_get_descriptor_1(hub_.session(), &fd) != 0) return "the session's descriptor";
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        bool found = false;
        while (!found && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            // The dispatch call may wait, so it is made only once the descriptor is readable. The
            // 20 ms limit on poll brings the loop back to its time check when nothing arrives.
            if (poll(&p, 1, 20) == 1) mc_dispatch_1(hub_.session(), MC_DISPATCH_OPTS_WAIT);
            // Held to the end of this pass and released before the next dispatch, whose callback
            // takes the same lock.
            std::lock_guard<std::mutex> l(events_.m);
            // The whole list is searched on each pass, so an event delivered during an earlier
            // wait satisfies this one at once. Tests ask for a number not used before, or clear
            // the list first. Comparing doubles with == is exact for the small whole numbers used
            // here.
            for (const auto &[s, a] : events_.seen)
                found = found || (s == serial && a.count(name) && a.at(name).number == number);
        }
        // Given back on both outcomes, which is why the result is looked at only after this line.
        mc_free_descriptor_1(hub_.session(), fd);
        if (found) return "";
        std::string seen;
        std::lock_guard<std::mutex> l(events_.m);
        for (const auto &[s, a] : events_.seen)
            for (const auto &[n, v] : a)
                seen += " " + std::to_string(s) + ":" + n + "=" + std::to_string(v.number);
        return "no event of resource " + std::to_string(serial) + " with " + name + " " +
               std::to_string(number) + " within " + std::to_string(timeout_ms) +
               " ms; seen:" + seen;
    }

    Node node_{config()};
    HubClient hub_{node_};
    Events events_;
};

TEST_F(FixtureThroughHubd, QueriesByHandleAndBySelectionGiveEveryTypedValue) {
    struct Case {
        const char *selection;
        std::vector<pv_uint32_t> want;
    } cases[] = {
        {nullptr, {1, 2}},
        {"Number > 1", {2}},
        {"Name == \"r1\"", {1}},
        {"Size > 4294967297", {2}},
        {"Ratio < 0.6", {1}},
        {"Serial >= 1 && Number < 3", {1, 2}},
        {"Number > 5", {}},
        // The manager looks only at the serials a selection on Serial allows.
        {"Serial > 1 && Serial <= 2", {2}},
        {"Serial == 1 || Serial == 2", {1, 2}},
        {"Serial < 1", {}},
        {"Serial >= 2 || Number == 1", {1, 2}},
    };
    // EXPECT on the serials lets the remaining selections run after a mismatch, while an enumerate
    // that fails outright ends the test. The Size case compares beyond 32 bits: 4294967297 is 2^32
    // + 1, and resource 2 holds 4294967298, so it alone is greater.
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
        // Checked before a[w.name] is used, because operator[] would add an empty entry for a
        // missing attribute and the failure would then look like a wrong type.
        ASSERT_TRUE(a.count(w.name)) << w.name;
        EXPECT_EQ(a[w.name].type, w.type) << w.name;
        EXPECT_EQ(a[w.name].text, w.text) << w.name;
    }

    // A persistent query by selection: one answer per chosen resource.
    mc_query_rsp_t *rsp = nullptr;
    pv_uint32_t n = 0;
    mc_sess_hndl_t s = hub_.session();
    // Must stay alive until within() has returned, because the command is given a bare pointer to
    // its elements.
    std::vector<const pv_char_t *> names = c_names({"Name"});
    ASSERT_EQ(hub_.within(
                  [&] {
                      return mc_query_p_select_bp_1(s, &rsp, &n, kClass, "Number == 2",
                                                    names.data(), 1);
                  },
                  "the query by selection"),
              0)
        << hub_.last_error();
    // An ASSERT, since rsp[0] is read next and a selection that chose nothing would leave no
    // element to read.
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
    // The order matters: the answers are compared by position with kinds and types below, and d[3]
    // is taken to be Value.
    std::vector<const pv_char_t *> names = c_names({"Status", "Amount", "Pulse", "Value"});
    ASSERT_EQ(
        hub_.within(
            [&] { return mc_qdef_d_attribute_bp_1(s, &d, &n, 0, kClass, 0, names.data(), 4); },
            "the dynamic attribute definitions"),
        0)
        << hub_.last_error();
    // The loop runs to n while kinds and types hold four entries each, so a larger count must stop
    // the test here.
    ASSERT_EQ(n, 4u);
    const hub_variable_type_t kinds[] = {HUB_STATE, HUB_QUANTITY, HUB_QUANTUM, HUB_COUNTER};
    // The third entry is PV_NONE because Pulse is a Quantum, which carries no value.
    const pv_data_type_t types[] = {PV_INT32, PV_INT64, PV_NONE, PV_INT32};
    for (pv_uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(d[i].mc_error.mc_errnum, 0) << i;
        EXPECT_EQ(d[i].mc_variable_type, kinds[i]) << names[i];
        EXPECT_EQ(d[i].mc_data_type, types[i]) << names[i];
    }
    EXPECT_STREQ(d[3].mc_expression, "Value > 10");
    mc_free_response_1(d);

    mc_qdef_actions_rsp_t *act = nullptr;
    // No names are passed, and the answer is expected to hold the one class action counted in the
    // class definition above. Census is an action of the class; Reset, used in the next test, is
    // invoked on a resource.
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
    // pv_array_t already includes its first element, so three texts need room for two more. The
    // elements point at the literals in tags, and freeing the array later leaves those alone.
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
    // 2^40 - 1, too large for 32 bits. The query below must give it back as 1099511627775; a value
    // cut to 32 bits would read 4294967295.
    size_attr.mc_at_value.val_uint64 = 0xFFFFFFFFFFull;
    ASSERT_EQ(hub_.set(fixture_handle(1), {text_attribute("Name", "renamed"),
                                           int32_attribute("Number", -7), tags_attr, size_attr}),
              "");
    // The set has returned by now, so the array is no longer needed. tags_attr still points at it
    // and must not be used again.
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
    // a stand-alone daemon's sessions are local, so the set reaches this
    // node's manager.
    EXPECT_EQ(hub_.class_set(kClass, {int32_attribute("Level", 5)}), "");
    ASSERT_EQ(hub_.class_query_p(kClass, {"Level"}, &a), "");
    EXPECT_EQ(a["Level"].number, 5);
    mc_sess_hndl_t s = hub_.session();

    // Reset answers the resource's name and the count it was given.
    auto *in = static_cast<pv_structured_data_t *>(
        std::calloc(1, sizeof(pv_structured_data_t) + sizeof(pv_structured_data_element_t)));
    // As with the array above, the structure includes one element and the allocation adds the
    // second. The count has to be set by hand, since calloc leaves it 0.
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
    // "renamed" comes from the set at the start of this test, so Reset answers with the resource's
    // current value and this check depends on that set having worked.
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
    // Nothing was defined or undefined in this test, so the class still has the two resources it
    // started with.
    EXPECT_EQ(car[0].mc_data[0]->elements[0].value.val_uint32, 2u);
    mc_free_response_1(car);
}

TEST_F(FixtureThroughHubd, DefineAndUndefineChangeTheResources) {
    pv_resource_handle_t h{};
    ASSERT_EQ(hub_.define(kClass, {text_attribute("Name", "d1"), int32_attribute("Number", 9)}, &h),
              "");
    // The node starts with serials 1 and 2, so the first define gets 3.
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

    // h keeps its value after this and from here on names a resource that is gone. The second
    // undefine and the query below use it for just that.
    ASSERT_EQ(hub_.undefine(h), "");
    ASSERT_EQ(hub_.enumerate(kClass, &handles), "");
    EXPECT_EQ(serials(handles), (std::vector<pv_uint32_t>{1, 2}));
    EXPECT_NE(hub_.undefine(h), "") << "a second undefine";
    EXPECT_NE(hub_.query_p(h, {"Name"}, &a), "") << "a query of the undefined resource";
    // Name is required for a define.
    EXPECT_NE(hub_.define(kClass, {int32_attribute("Number", 1)}), "");
    // Shows that the define without a Name was refused as a whole and left no half-made resource
    // behind.
    ASSERT_EQ(hub_.enumerate(kClass, &handles), "");
    EXPECT_EQ(handles.size(), 2u);
}

TEST_F(FixtureThroughHubd, TheCountFileSetsTheResourcesAtTheManagersStart) {
    {
        // hubd is already running, but the manager starts with the first command. The file must
        // therefore be written before the first call on hub_: written after it, the manager would
        // have started without it. The braces close the stream, so the text is on disk by then.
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
    // The reply tells which way the value went: "ok stored" when the attribute is not monitored,
    // and "ok notified " when it is, as the event tests below rely on.
    EXPECT_EQ(fixture_ctl("dyn 1 Status 3"), "ok stored");
    EXPECT_EQ(fixture_ctl("dyn 1 Amount 250"), "ok stored");
    // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
    // rest of the message open. Serial 9 does not exist, and the next line names an attribute the
    // class does not have.
    EXPECT_EQ(fixture_ctl("dyn 9 Amount 1").rfind("error ", 0), 0u);
    EXPECT_EQ(fixture_ctl("dyn 1 Nothing 1").rfind("error ", 0), 0u);
    EXPECT_EQ(fixture_ctl("monitored"), "ok 0");
    Attributes a;
    ASSERT_EQ(hub_.query_d(fixture_handle(1), {"Status", "Amount"}, &a), "");
    EXPECT_EQ(a["Status"].number, 3);
    EXPECT_EQ(a["Amount"].number, 250);

    // Persistent values and resources changed by the manager on its own.
    EXPECT_EQ(fixture_ctl("count"), "ok 2");
    // Changed inside the manager, without a set through hubd. The query after it shows that hubd
    // answers with the manager's present value and not with one it saw earlier.
    EXPECT_EQ(fixture_ctl("pers 2 Number 50").rfind("ok", 0), 0u);
    ASSERT_EQ(hub_.query_p(fixture_handle(2), {"Number"}, &a), "");
    EXPECT_EQ(a["Number"].number, 50);
    EXPECT_EQ(fixture_ctl("undefine 2").rfind("ok", 0), 0u);
    ASSERT_EQ(hub_.enumerate(kClass, &handles), "");
    EXPECT_EQ(serials(handles), std::vector<pv_uint32_t>{1});
    EXPECT_EQ(fixture_ctl("count"), "ok 1");
    EXPECT_EQ(fixture_ctl("bogus").rfind("error ", 0), 0u);
}

TEST_F(FixtureThroughHubd, EventsFollowNotifiedStatesAndSampledCells) {
    std::vector<pv_resource_handle_t> handles;
    ASSERT_EQ(hub_.enumerate(kClass, &handles), "");
    // A State from the manager's notification, a Quantity and a Counter
    // from their cells, which hubd samples every second.
    ASSERT_TRUE(register_on(2, "Status != 0", "Status == 0"));
    ASSERT_TRUE(register_on(1, "Amount > 300", "Amount <= 300"));
    ASSERT_TRUE(register_on(2, "Value > 10", "Value < 5"));
    EXPECT_EQ(fixture_ctl("dyn 2 Status 4").rfind("ok notified ", 0), 0u);
    EXPECT_EQ(await_event(2, "Status", 4, 20000), "");
    EXPECT_EQ(fixture_ctl("dyn 1 Amount 400").rfind("ok notified ", 0), 0u);
    EXPECT_EQ(await_event(1, "Amount", 400, 20000), "");
    EXPECT_EQ(fixture_ctl("dyn 2 Value 100000").rfind("ok notified ", 0), 0u);
    // Holds the failure text and doubles as the loop's flag: it is emptied once a fitting event is
    // seen. The event carries a rate worked out from samples and not the 100000 written, so no
    // exact number can be awaited; any value above the expression's 10 will do. The call to
    // await_event with -1 just dispatches for up to 100 ms, and its result is dropped.
    std::string counter = "no Counter event";
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!counter.empty() && std::chrono::steady_clock::now() < end) {
        (void)await_event(2, "Value", -1, 100);
        // Taken after await_event has returned, since that function locks the same mutex.
        std::lock_guard<std::mutex> l(events_.m);
        for (const auto &[serial, attrs] : events_.seen)
            if (serial == 2 && attrs.count("Value") && attrs.at("Value").number > 10) counter = "";
    }
    EXPECT_EQ(counter, "") << "the Counter's rate after a step of 100000";
}

TEST_F(FixtureThroughHubd, ASelectionRegistrationFollowsTheMatchSet) {
    std::vector<pv_resource_handle_t> handles;
    ASSERT_EQ(hub_.enumerate(kClass, &handles), "");
    mc_reg_rsp_t *rsp = nullptr;
    mc_sess_hndl_t s = hub_.session();
    ASSERT_EQ(hub_.within(
                  [&] {
                      return mc_reg_event_select_bp_1(s, &rsp, 0, kClass, "Number > 1", nullptr, 0,
                                                      "Status != 0", "Status == 0", on_event,
                                                      &events_);
                  },
                  "the registration by selection"),
              0)
        << hub_.last_error();
    ASSERT_NE(rsp, nullptr);
    ASSERT_EQ(rsp->mc_error.mc_errnum, 0) << errnum_text(rsp->mc_error);
    // Copied out before the answer is freed; the unregistration at the end needs it.
    mc_registration_id_t id = rsp->mc_registration_id;
    mc_free_response_1(rsp);
    // The registration's answer alone does not show that monitoring has begun. Without this wait
    // the next command could find Status unmonitored and reply "ok stored", and no event would
    // follow. Resource 2 is the one watched because its Number is 2, while resource 1 has 1 and
    // fails "Number > 1".
    ASSERT_TRUE(manager_logged("rmonitor 2 0", 20000));
    EXPECT_EQ(fixture_ctl("dyn 2 Status 1").rfind("ok notified ", 0), 0u);
    EXPECT_EQ(await_event(2, "Status", 1, 20000), "");
    EXPECT_EQ(fixture_ctl("dyn 1 Status 9"), "ok stored") << "resource 1 is not chosen";

    // A new resource that matches joins the registration; one whose value
    // no longer matches leaves it.
    pv_resource_handle_t h{};
    ASSERT_EQ(hub_.define(kClass, {text_attribute("Name", "n3"), int32_attribute("Number", 7)}, &h),
              "");
    // Number 7 satisfies the selection, so the new resource is watched with no further request
    // from the client. Setting it to 0 below makes it fail the selection again, and the monitoring
    // of serial 3 stops while that of serial 2 goes on.
    ASSERT_TRUE(manager_logged("rmonitor 3 0", 20000)) << "hubd did not watch the new resource";
    EXPECT_EQ(fixture_ctl("dyn 3 Status 5").rfind("ok notified ", 0), 0u);
    EXPECT_EQ(await_event(3, "Status", 5, 20000), "");
    EXPECT_EQ(fixture_ctl("pers 3 Number 0").rfind("ok", 0), 0u);
    EXPECT_TRUE(manager_logged("runmonitor 3 0", 20000)) << "hubd still watches resource 3";

    mc_unreg_rsp_t *u = nullptr;
    ASSERT_EQ(hub_.within([&] { return mc_unreg_event_bp_1(s, &u, id); }, "the unregistration"), 0)
        << hub_.last_error();
    EXPECT_EQ(u->mc_error.mc_errnum, 0) << errnum_text(u->mc_error);
    mc_free_response_1(u);
    // The unregistration's answer does not prove that the manager was already told to stop.
    // Waiting for its line first keeps the count asked for next from being read too early.
    EXPECT_TRUE(manager_logged("runmonitor 2 0", 20000))
        << "the unregistration stops the monitoring";
    EXPECT_EQ(fixture_ctl("monitored"), "ok 0");
    std::lock_guard<std::mutex> l(events_.m);
    for (const auto &[serial, attrs] : events_.seen) EXPECT_NE(serial, 1u);
}

// The error number of a failure text of HubClient ("... was answered N
// text"); -1 when it holds none.
long errnum_of(const std::string &failure) {
    // The number after the key is read as decimal up to the first character that is no digit: "...
    // was answered 196610 text" gives 196610, which is 0x30002. An empty text, meaning success,
    // has no key and gives -1, so a call that wrongly succeeds cannot match an expected error.
    const std::string key = " was answered ";
    size_t at = failure.find(key);
    return at == std::string::npos ? -1
                                   : std::strtol(failure.c_str() + at + key.size(), nullptr, 10);
}

TEST_F(FixtureThroughHubd, ErrorPathsAreAnsweredWithTheirErrors) {
    std::vector<pv_resource_handle_t> handles;
    ASSERT_EQ(hub_.enumerate(kClass, &handles), "");
    Attributes a;
    // Serial 99 belongs to no resource here, so the handle is well formed and the error must come
    // from looking it up.
    const pv_resource_handle_t unknown = fixture_handle(99);
    struct Case {
        const char *what;
        std::function<std::string()> call;
        long errnum;
    } cases[] = {
        {"an unknown class", [&] { return hub_.enumerate("PV.Nothing", &handles); },
         0x30002 /* 2610-301 */},
        {"a selection on an attribute that is not selectable",
         [&] { return hub_.enumerate(kClass, &handles, "Tags == {\"t1\"}"); },
         0x60002 /* 2641-005 */},
        {"a selection naming no attribute",
         [&] { return hub_.enumerate(kClass, &handles, "Nope > 1"); }, 0x60002 /* 2641-005 */},
        {"a selection that does not compile",
         [&] { return hub_.enumerate(kClass, &handles, "Number >"); }, 0x60004 /* 2641-013 */},
        {"a query of an unknown attribute",
         [&] { return hub_.query_p(fixture_handle(1), {"Nope"}, &a); }, 0x30025 /* 2610-343 */},
        {"a query of an unknown handle", [&] { return hub_.query_p(unknown, {"Name"}, &a); },
         0x40001 /* 2610-400 */},
        {"a dynamic query of an unknown handle",
         [&] { return hub_.query_d(unknown, {"Status"}, &a); }, 0x40001 /* 2610-400 */},
        {"a set of an unknown handle",
         [&] { return hub_.set(unknown, {int32_attribute("Number", 1)}); }, 0x40001 /* 2610-400 */},
        {"a set of another type",
         [&] { return hub_.set(fixture_handle(1), {text_attribute("Number", "1")}); },
         0x3002E /* 2610-352 */},
        {"an undefine of an unknown handle", [&] { return hub_.undefine(unknown); },
         0x1000A /* 2610-810 */},
        {"a define giving Serial",
         [&] {
             return hub_.define(kClass,
                                {text_attribute("Name", "x"), uint32_attribute("Serial", 5)});
         },
         0x10005 /* 2610-805 */},
    };
    for (const Case &c : cases) {
        // Each case must fail, and with its own number. Both checks are EXPECTs, so one wrong
        // answer does not hide the cases after it.
        std::string failure = c.call();
        EXPECT_NE(failure, "") << c.what;
        EXPECT_EQ(errnum_of(failure), c.errnum) << c.what << ": " << failure;
    }
    // None of them changed the resources.
    ASSERT_EQ(hub_.enumerate(kClass, &handles), "");
    EXPECT_EQ(serials(handles), (std::vector<pv_uint32_t>{1, 2}));
}

// An access control file that lets root only read the class: queries are
// answered, the commands that change it are refused before they reach the
// manager.
class FixtureReadOnly : public FixtureThroughHubd {
  protected:
    // Done in install() because the file has to be in place when hubd starts. The class name
    // begins the entry, and the indented line below it gives the user, the resources it covers and
    // the one permission, read.
    void install() override {
        std::ofstream f("/var/pv/cfg/pvhub.acls");
        f << "PV.Fixture\n\troot@LOCALHOST\t* r\n";
        ASSERT_TRUE(f.good());
    }
};

TEST_F(FixtureReadOnly, ChangesAreRefusedAndQueriesAnswered) {
    constexpr long kNoAccess = 0x40010;  // 2610-418
    std::vector<pv_resource_handle_t> handles;
    ASSERT_EQ(hub_.enumerate(kClass, &handles), "");
    EXPECT_EQ(serials(handles), (std::vector<pv_uint32_t>{1, 2}));
    Attributes a;
    ASSERT_EQ(hub_.query_p(fixture_handle(1), {"Name"}, &a), "");
    EXPECT_EQ(a["Name"].text, "r1");
    EXPECT_EQ(errnum_of(hub_.set(fixture_handle(1), {int32_attribute("Number", 8)})), kNoAccess);
    EXPECT_EQ(errnum_of(hub_.define(kClass, {text_attribute("Name", "x")})), kNoAccess);
    EXPECT_EQ(errnum_of(hub_.undefine(fixture_handle(2))), kNoAccess);
    // Asks the manager again instead of trusting the refusals: Number must still be the 1 it
    // started with and not the 8 from the set.
    ASSERT_EQ(hub_.query_p(fixture_handle(1), {"Number"}, &a), "");
    EXPECT_EQ(a["Number"].number, 1) << "the refused set changed the value";
    ASSERT_EQ(hub_.enumerate(kClass, &handles), "");
    EXPECT_EQ(serials(handles), (std::vector<pv_uint32_t>{1, 2}));
    // No waiting is needed for a line that must be absent, so the timeout is 0. Serial 3 is what a
    // define that got through would have been given.
    EXPECT_FALSE(manager_logged("define 3", 0));
}

// A manager killed while it holds a group's commands: hubd answers each
// with "no response, the manager has terminated" (0x4000C) and, since it
// never starts a manager twice, the next command with "not available"
// (0x4000A).
TEST_F(FixtureThroughHubd, AManagerKilledDuringAGroupLeavesEveryCommandAnswered) {
    // Resource 1 bound first: its query then goes to the manager at once.
    std::vector<pv_resource_handle_t> handles;
    Attributes a;
    ASSERT_EQ(hub_.query_p(fixture_handle(1), {"Name"}, &a), "");
    { std::ofstream("/var/pv/fixture/hold") << "\n"; }
    mc_cmdgrp_hndl_t g = MC_NO_HANDLE;
    ASSERT_EQ(mc_start_cmd_grp_1(hub_.session(), MC_CMD_GRP_OPTS_NONE, &g), 0);
    mc_enumerate_rsp_t *e = nullptr;
    mc_query_rsp_t *q = nullptr;
    pv_uint32_t ne = 0;
    std::vector<const pv_char_t *> names = c_names({"Name"});
    ASSERT_EQ(mc_enumerate_resources_ap_1(g, &e, &ne, kClass, nullptr), 0);
    ASSERT_EQ(mc_query_p_handle_ap_1(g, &q, fixture_handle(1), names.data(), 1), 0);
    // Written by the sender thread and read here only after join(), which orders the two accesses.
    // The initial -1 cannot be taken for success.
    int rc = -1;
    // The wait for the group blocks until the commands are answered, and the manager is holding
    // them. It runs on its own thread so that this one is free to kill the manager meanwhile.
    std::thread sender(
        [&] { rc = hub_.within([g] { return mc_send_cmd_grp_wait_1(g); }, "the held group"); });
    bool held = manager_logged("hold", 30000);
    int pid = program_pid("FixtureRM");
    // The check matters: kill() with 0 or -1 does not mean "no process" but signals the caller's
    // process group or every process it may signal.
    if (pid > 0) kill(pid, SIGKILL);
    // Joined before any ASSERT. An early return with the thread still joinable would end the whole
    // program in std::thread's destructor, and the thread also uses this function's locals.
    sender.join();
    std::remove("/var/pv/fixture/hold");
    ASSERT_TRUE(held) << "the manager never held a command";
    // The group as a whole succeeds although both commands failed: it was sent and fully answered.
    // The errors stand in the single responses, which are checked next.
    ASSERT_EQ(rc, 0) << hub_.last_error();
    ASSERT_EQ(ne, 1u);
    EXPECT_EQ(e[0].mc_error.mc_errnum, 0x4000C) << errnum_text(e[0].mc_error);
    EXPECT_EQ(e[0].mc_rsrc_handle_count, 0u);
    mc_free_response_1(e);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->mc_error.mc_errnum, 0x4000C) << errnum_text(q->mc_error);
    mc_free_response_1(q);

    // hubd never starts a manager connected once; the controller starts
    // the crashed one again, it identifies itself and hubd connects it, so
    // the class is answered again.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string last;
    handles.clear();
    while (std::chrono::steady_clock::now() < deadline) {
        int again = program_pid("FixtureRM");
        // The old process may still be listed for a moment, so only a different pid counts as the
        // restarted manager. Even then the enumerate can fail until hubd has connected it, which
        // is why its text is kept in last and the loop tries again.
        if (again > 0 && again != pid) {
            last = hub_.enumerate(kClass, &handles);
            if (last.empty() && handles.size() == 2) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(serials(handles), (std::vector<pv_uint32_t>{1, 2}))
        << "the restarted manager was not answering within 30 s; last: " << last << "\n"
        << Node::subsystem_log("FixtureRM");
}

// The events do not matter to the test that registers this, but the response still has to be freed
// by the callback, as on_event does.
void ignore_event(mc_sess_hndl_t, mc_event_t *e, void *) { mc_free_response_1(e); }

// A manager written in C against <pv/rm.h> alone (c_manager.c) in
// FixtureRM's place: what its define, undefine and match set methods
// receive, in the arguments the header declares.
class CManagerThroughHubd : public FixtureThroughHubd {
  protected:
    void install() override {
        const char *to = "/usr/sbin/pavo/bin/FixtureRM";
        // Runs before the master is started, so the program that gets launched under this name is
        // the C manager. Without overwrite_existing, copy_file would fail on a FixtureRM that is
        // already there.
        std::filesystem::copy_file(PV_TEST_C_MANAGER, to,
                                   std::filesystem::copy_options::overwrite_existing);
        // Sets the execute bits whatever mode the file had before, since the manager is to be
        // started from this path.
        ASSERT_EQ(chmod(to, 0755), 0);
    }
};

TEST_F(CManagerThroughHubd, DefineUndefineAndMatchSetsGetTheirArgumentsInTheHeadersOrder) {
    pv_resource_handle_t h{};
    ASSERT_EQ(hub_.define(kClass, {text_attribute("Name", "c1"), int32_attribute("Number", 7)}, &h),
              "");
    EXPECT_TRUE(manager_logged("define c1 7 options none", 20000))
        << "the values reach the manager";
    std::vector<pv_resource_handle_t> handles;
    ASSERT_EQ(hub_.enumerate(kClass, &handles), "");
    // Just the resource defined above: unlike FixtureRM, this manager does not begin with
    // resources 1 and 2.
    ASSERT_EQ(handles.size(), 1u);

    // A registration by selection starts a match set with that selection.
    mc_reg_rsp_t *rsp = nullptr;
    mc_sess_hndl_t s = hub_.session();
    ASSERT_EQ(hub_.within(
                  [&] {
                      return mc_reg_event_select_bp_1(s, &rsp, 0, kClass, "Number > 1", nullptr, 0,
                                                      "Status != 0", nullptr, ignore_event,
                                                      nullptr);
                  },
                  "the registration by selection"),
              0)
        << hub_.last_error();
    ASSERT_NE(rsp, nullptr);
    EXPECT_EQ(rsp->mc_error.mc_errnum, 0) << errnum_text(rsp->mc_error);
    mc_registration_id_t id = rsp->mc_registration_id;
    mc_free_response_1(rsp);
    EXPECT_TRUE(manager_logged("matchset 0 3 Number > 1", 20000))
        << "the selection, the 64-bit index and the options";
    mc_unreg_rsp_t *u = nullptr;
    ASSERT_EQ(hub_.within([&] { return mc_unreg_event_bp_1(s, &u, id); }, "the unregistration"), 0)
        << hub_.last_error();
    EXPECT_EQ(u->mc_error.mc_errnum, 0) << errnum_text(u->mc_error);
    mc_free_response_1(u);
    EXPECT_TRUE(manager_logged("stopmatchset 0", 20000));

    // Uses the handle the define gave back, so the manager must recognise its own handle again;
    // the line it logs next names the resource c1.
    ASSERT_EQ(hub_.undefine(h), "") << "the handles reach the manager";
    EXPECT_TRUE(manager_logged("undefine c1", 20000));
    ASSERT_EQ(hub_.enumerate(kClass, &handles), "");
    EXPECT_TRUE(handles.empty());
}

// A manager killed and started again by the controller (hubd never
// restarts one): registrations on a notified State and on a sampled Counter
// hear that their resources are stale, their monitoring is asked again once
// the manager is back, and new values give events again.
TEST_F(FixtureThroughHubd, RegistrationsSeeEventsAgainAfterTheManagerRestarts) {
    ASSERT_TRUE(register_on(2, "Status != 0", "Status == 0"));
    ASSERT_TRUE(register_on(1, "Value > 10", "Value < 5"));
    EXPECT_EQ(fixture_ctl("dyn 2 Status 4").rfind("ok notified ", 0), 0u);
    // Shows that events flow before the kill. A failure later in the test can then be put down to
    // the restart and not to a registration that never worked.
    ASSERT_EQ(await_event(2, "Status", 4, 20000), "");
    int pid = program_pid("FixtureRM");
    // Must hold before the kill below, because a pid of 0 or -1 would signal whole groups of
    // processes.
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    {
        std::lock_guard<std::mutex> l(events_.m);
        // await_event and the loop at the end search everything in seen, so events from before the
        // kill have to go, or an old one could pass for a new one.
        events_.seen.clear();
    }
    int back = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // back starts at 0 so that the loop is entered, and it ends on a pid that is both valid and
    // different from the killed one.
    while ((back <= 0 || back == pid) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        back = program_pid("FixtureRM");
    }
    ASSERT_TRUE(back > 0 && back != pid) << "the controller did not start the manager again:\n"
                                         << Node::subsystem_log("FixtureRM");
    // Both attributes are monitored again without anything asked of hubd.
    std::string monitored;
    end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Two attributes were registered, Status on resource 2 and Value on resource 1, so "ok 2"
    // means both are monitored again. Any other reply, such as one given while the manager is
    // still starting, leads to another try.
    while (monitored != "ok 2" && std::chrono::steady_clock::now() < end) {
        monitored = fixture_ctl("monitored");
        if (monitored != "ok 2") std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(monitored, "ok 2") << "the restarted manager's monitoring\n"
                                 << read_text("/var/pv/fixture/FixtureRM.events");
    // 7 and not the 4 used before the kill, so the awaited event can only come from the restarted
    // manager.
    EXPECT_EQ(fixture_ctl("dyn 2 Status 7").rfind("ok notified ", 0), 0u);
    EXPECT_EQ(await_event(2, "Status", 7, 20000), "");
    EXPECT_EQ(fixture_ctl("dyn 1 Value 100000").rfind("ok notified ", 0), 0u);
    std::string counter = "no Counter event after the restart";
    // The same wait as in the sampled cells test above: the event carries a rate, so any Value
    // above 10 on resource 1 is accepted.
    end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!counter.empty() && std::chrono::steady_clock::now() < end) {
        (void)await_event(1, "Value", -1, 100);
        std::lock_guard<std::mutex> l(events_.m);
        for (const auto &[serial, attrs] : events_.seen)
            if (serial == 1 && attrs.count("Value") && attrs.at("Value").number > 10) counter = "";
    }
    EXPECT_EQ(counter, "");
}

}  // namespace
}  // namespace pv::testing
