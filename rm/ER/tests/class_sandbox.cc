// The manager control point over the real library, served by the scripted
// fake hub, and the event response class on it, called directly with
// response objects that record their answers: createRCCP, define, set,
// undefine, the class and resource attributes, monitoring, the stored rows
// on a new start, and events queued into a recording command queue.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pv/ZEL_ERrm_msgtbl.h>
#include <pv/testing/fakehub_rm.h>
#include <pv/testing/rm_records.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ERrmRmcp.h"
#include "EventResponse.h"
#include "er_answers.h"
#include "er_fixture.h"
#include "rm_fixture.h"

namespace {

using namespace ertest;

// Each test starts from fresh node files and a running manager, with one class object wired to a
// queue that keeps commands instead of running them. Requests go straight to the class methods,
// and the answer object passed in is read as soon as the call returns. Values built for a request
// live in the fixture, so their pointers stay usable for the whole test. The helpers define a
// response, look it up by handle and make events for it, and the tests combine these to compare
// error ids, message texts and answer order.
constexpr uint16_t kEventResponseId = 11, kAssociationId = 13, kHostId = 1;

// A manager whose conversion towards the code set fails for chosen texts.
class TestRmcp : public ERrmRmcp {
  public:
    TestRmcp() : ERrmRmcp("ZEL.ERRM", 1) {}
    std::set<std::string> failToSys;
    // The null check comes first because count() would build a std::string from the pointer. A
    // listed text gives a null result and the non-zero code 24, and other input takes the real
    // conversion.
    int convUtf8ToSys(const char *in, char **result) override {
        if (in && failToSys.count(in)) {
            *result = nullptr;
            return 24;
        }
        return ERrmRmcp::convUtf8ToSys(in, result);
    }
};

// The event response class with its dynamic reports recorded: the ids and
// whether they went to a response or out as notifications.
class TestRccp : public Noting<EventResponseRccp> {
  public:
    explicit TestRccp(RMRmcpV1 *rmcp) : Noting("ZEL.EventResponse", RM_OBJECT_BASIC, rmcp) {}
};

// The association class as the event response class sees it.
class TestAssociation : public RMRccpV1, public ERAssociationLink {
  public:
    explicit TestAssociation(RMRmcpV1 *rmcp) : RMRccpV1("ZEL.Association", RM_OBJECT_BASIC, rmcp) {}
    // The comma operator counts the call and then yields 7, an arbitrary value the undefine test
    // looks for to see that the event response class passes this result on.
    int StartUp() override { return ++startUps, 7; }
    // Keeps just the first id word of the handle, which is enough to tell apart the handles a test
    // defines.
    void deleteRHfromTable(int column, const pv_resource_handle_t *h) override {
        removed.push_back({column, h->id.id1});
    }
    int startUps = 0;
    std::vector<std::pair<int, pv_uint32_t>> removed;
};

class RecordingQueue : public ERCommandQ {
  public:
    // Takes ownership of the command. Clearing the vector destroys the commands, so a reference
    // taken from it ends there.
    int AddRunCommand(RunCommand *c) override {
        commands.emplace_back(c);
        return 0;
    }
    std::vector<std::unique_ptr<RunCommand>> commands;
};

// One action of an Actions value.
struct Action {
    // Not explicit, so a test can write an action as {"a1"} and get a harmless command.
    Action(const char *n, const char *cmd = "/bin/true") : name(n), command(cmd) {}
    std::string name;
    std::string command;
    // Bit 1 of eventType selects events and bit 2 rearm events. The default 3 therefore makes an
    // action apply to both, as the "both" action in the last test shows.
    pv_uint32_t eventType = 3, stdoutFlag = 0, checkRc = 0;
    pv_int32_t rc = 0;
    // Left empty, these set no time limit: the actions without them are queued whatever the time
    // of the event.
    std::vector<pv_uint32_t> week, start, end;
};

// Builds the nested C values that a request points into. They are made through v, so this object
// has to outlive the calls that use them.
class Built {
  public:
    pv_value_t actions(const std::vector<Action> &list) {
        std::vector<pv_value_t> items;
        for (const Action &a : list) {
            pv_value_t x{};
            // The elements are positional and do not follow the member order of Action: the return
            // code check and its value come before the stdout flag. Swapping two elements of the
            // same type would still compile.
            x.ptr_sd = v.sd({el(PV_CHAR_PTR, str(keep(a.name))), el(PV_UINT32_ARRAY, u32s(a.week)),
                             el(PV_UINT32_ARRAY, u32s(a.start)), el(PV_UINT32_ARRAY, u32s(a.end)),
                             el(PV_CHAR_PTR, str(keep(a.command))), el(PV_UINT32, u32(a.eventType)),
                             el(PV_UINT32, u32(a.checkRc)), el(PV_INT32, i32(a.rc)),
                             el(PV_UINT32, u32(a.stdoutFlag))});
            items.push_back(x);
        }
        pv_value_t out{};
        out.ptr_array = v.arr(items);
        return out;
    }
    // Copies the text to the heap because c_str() would dangle once the source string is gone, for
    // example a name passed as a temporary. The copy is recorded in v.keep.
    const char *keep(const std::string &s) {
        char *c = strdup(s.c_str());
        v.keep.push_back(c);
        return c;
    }
    // An empty list still yields an array value, one with no elements, rather than a null pointer.
    pv_value_t u32s(const std::vector<pv_uint32_t> &xs) {
        std::vector<pv_value_t> items;
        for (auto x : xs) items.push_back(u32(x));
        pv_value_t a{};
        a.ptr_array = v.arr(items);
        return a;
    }
    Values v;
};

// Copies the value itself but not what it points to, so strings, arrays and handles must stay
// alive until the request has been answered.
rm_attribute_value attr(pv_uint32_t id, pv_data_type_t t, pv_value_t value) {
    rm_attribute_value a{};
    a.rm_attribute_id = id;
    a.rm_data_type = t;
    a.rm_value = value;
    return a;
}

// Compares the raw bytes, header and id words alike, so handles differing in a single bit count as
// different.
bool sameHandle(const pv_resource_handle_t &a, const pv_resource_handle_t &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

class EventResponseClass : public ::testing::Test {
  protected:
    // The order matters: the node files must exist before the node is prepared, and the manager
    // must run before a class object can be built on it. A failed ASSERT leaves SetUp early and
    // gtest skips the test body but still calls TearDown, where rmcp may be null, which delete
    // accepts.
    void SetUp() override {
        ASSERT_TRUE(erNoCatalog);
        ASSERT_EQ(geteuid(), 0u) << "runs in the sandbox";
        // ZEL.Host is in the database although this manager does not serve it, which gives the
        // createRCCP test a known class name that must still be refused.
        ASSERT_TRUE(rmtest::write_node_files(
            rmtest::database({{"ZEL.ERRM", 5}}, {{"ZEL.Host", kHostId, 2},
                                                 {"ZEL.EventResponse", kEventResponseId, 5},
                                                 {"ZEL.Association", kAssociationId, 5}})));
        // A fatal failure inside a helper only returns from that helper. The wrapper carries it
        // up, so SetUp does not go on with a half-prepared node.
        ASSERT_NO_FATAL_FAILURE(pv::testing::prepareNode(hub));
        setenv("LC_ALL", "C.UTF-8", 1);
        // The factory makes a TestRmcp instead of the plain manager, so that a test can make
        // chosen conversions fail through failToSys.
        ASSERT_NO_FATAL_FAILURE(
            pv::testing::startManager(hub, rmcp, "ZEL.ERRM", [] { return new TestRmcp; }));
        rccp = new TestRccp(rmcp);
        // The queue must be set for events to produce commands; with a null queue QueueEvent runs
        // nothing.
        rccp->setERCommandQ(&queue);
    }
    void TearDown() override {
        delete rmcp;
        // The environment and the C locale belong to the process, not to the fixture, so both are
        // put back for the tests that follow.
        unsetenv("LC_ALL");
        setlocale(LC_ALL, "C");
    }

    // Defines a response; the answer's handle, or a failed expectation.
    pv_resource_handle_t define(const std::string &name, const std::vector<Action> &actions) {
        rm_attribute_value attrs[] = {
            attr(kERName, PV_CHAR_PTR, str(built.keep(name))),
            attr(kERActions, PV_SD_PTR_ARRAY, built.actions(actions)),
        };
        DefineAnswer answer;
        rccp->defineResource(&answer, nullptr, attrs, 2);
        // These are EXPECTs because a fatal ASSERT cannot be used in a function that returns a
        // value. After a failure the caller still gets whatever handle the answer holds.
        EXPECT_EQ(answer.calls, 1);
        EXPECT_TRUE(answer.gotHandle) << answer.error.text;
        EXPECT_EQ(answer.error.id, 0) << answer.error.text;
        return answer.handle;
    }
    // Takes another class object when a test has built a second one over the same tables, and
    // otherwise uses the fixture's.
    std::vector<pv_resource_handle_t> enumerate(EventResponseRccp *c = nullptr) {
        EnumAnswer answer;
        (c ? c : rccp)->enumerateResources(&answer);
        EXPECT_EQ(answer.completed, 1);
        return answer.handles;
    }
    // Gives null for a handle the class does not know, as dynamic_cast passes null through, so
    // callers check before using it.
    EventResponseRcp *resource(const pv_resource_handle_t &h) {
        return dynamic_cast<EventResponseRcp *>(rccp->findRcpByHandle(&h));
    }
    // A missing resource gives "(none)" and a missing answer an empty string, so the comparison in
    // the test fails instead of the process crashing.
    std::string nameOf(const pv_resource_handle_t &h) {
        ValueAnswer answer;
        pv_uint32_t ids[] = {kERName};
        EventResponseRcp *r = resource(h);
        if (r == nullptr) return "(none)";
        r->getAttributeValues(&answer, ids, 1);
        return answer.answers.empty() ? "" : answer.answers[0].value;
    }
    // Makes a new event on the heap for each call, to be handed to QueueEvent. With flags 0 it is
    // an ordinary event, with MC_EVENT_RE_ARM a rearm event. The condition, resource, time and
    // value are locals here, so the Event must not keep their addresses after construction.
    Event *event(const pv_resource_handle_t &response, mc_event_flags_t flags) {
        pv_resource_handle_t cond{0x0000000c, {1, 2, 3, 4}}, res{0x00000001, {5, 6, 7, 8}};
        timeval when{1700000000, 250};
        pv_value_t value{};
        value.val_int32 = 5;
        return new Event(&cond, "cond1", "node1", 1, &res, "res1", "Host", "ZEL.Host", &when, flags,
                         "x > 1", "X", "x", PV_INT32, &value, &response, rmcp);
    }

    // Members are destroyed after TearDown has deleted the manager, so the hub, the queue and the
    // built values still exist while it shuts down.
    fakehub::FakeHubRM hub;
    TestRmcp *rmcp = nullptr;
    TestRccp *rccp = nullptr;
    RecordingQueue queue;
    Built built;
};

TEST_F(EventResponseClass, CreateRccpMakesListedClassesAndPackagesEveryFailure) {
    cu_error_t *error = nullptr;
    RMRccpV1 *made = rmcp->createRCCP("ZEL.EventResponse", &error);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(error, nullptr);
    EXPECT_NE(dynamic_cast<EventResponseRccp *>(made), nullptr);
    EXPECT_EQ(made->getResourceClassId(), kEventResponseId);

    // One constructor throws a std::exception and the other a plain int. Both must end in the same
    // 2636-009 error, so catching std::exception alone would not be enough.
    const ERClassEntry table[] = {
        {"ZEL.EventResponse",
         [](const char *, rm_object_type, ERrmRmcp *) -> RMRccpV1 * {
             throw std::runtime_error("no table");
         }},
        {"ZEL.Association",
         [](const char *, rm_object_type, ERrmRmcp *) -> RMRccpV1 * { throw 3; }},
    };
    // The lower-case name shows that class names are matched with regard to case.
    struct Case {
        const char *name;
        int id, number;
        const char *text;
    } cases[] = {
        {"ZEL.Host", 0x10007, 8,
         "2636-008 Class name ZEL.Host is not recognized by this resource manager.\n"},
        {"zel.eventresponse", 0x10007, 8,
         "2636-008 Class name zel.eventresponse is not recognized by this resource manager.\n"},
        {"ZEL.EventResponse", 0x18001, 9,
         "2636-009 Control point for class ZEL.EventResponse cannot be initialized.\n"},
        {"ZEL.Association", 0x18001, 9,
         "2636-009 Control point for class ZEL.Association cannot be initialized.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each round because the previous error was released at the end of the loop
        // and the pointer would otherwise be stale.
        error = nullptr;
        // Names the daemon does not serve go to its own table, the failing
        // constructors to the test's.
        RMRccpV1 *got = c.id == 0x10007 ? rmcp->createRCCP(c.name, &error)
                                        : ERCreateRccp(table, 2, c.name, rmcp, &error);
        EXPECT_EQ(got, nullptr);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->cu_error_id, c.id);
        EXPECT_STREQ(error->cu_msg_cat, "ZEL.ERrm.cat");
        EXPECT_EQ(error->cu_msg_set, 1);
        EXPECT_EQ(error->cu_msg_num, c.number);
        EXPECT_EQ(seen(error).text, c.text);
        cu_rel_error_1(error);
    }
    // A warning is only traced: the test process goes on.
    rmcp->asyncError(RM_ASYNC_ERROR_WARNING, 5, nullptr);
}

TEST_F(EventResponseClass, DefineGivesAHandleAndReportsAMonitoredResourceDefined) {
    EXPECT_TRUE(enumerate().empty()) << "an empty table makes no resource";
    ValueAnswer started;
    // Id 9 is no dynamic class attribute. Its error arrives ahead of the answers for the two valid
    // ids, though it stands last in the request.
    rm_monitoring_data watch[] = {{kERResourceDefined, 0}, {kERResourceUndefined, 0}, {9, 0}};
    rccp->startMonitoringClassAttrs(&started, watch, 3);
    ASSERT_EQ(started.answers.size(), 3u);
    EXPECT_EQ(started.answers[0].error.number, 1) << "id 9 first, answered at once";
    EXPECT_EQ(started.answers[1].value, "1");
    EXPECT_EQ(started.answers[1].type, PV_NONE);

    pv_resource_handle_t h = define("resp1", {{"a1"}});
    // The low 13 bits of the handle's header carry the class id, here 11.
    EXPECT_EQ(h.header & 0x1fff, kEventResponseId);
    // Both attributes are monitored, but a define reports just the one for defined resources.
    EXPECT_EQ(rccp->notified, std::vector<pv_uint32_t>{kERResourceDefined});
    std::vector<pv_resource_handle_t> all = enumerate();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(sameHandle(all[0], h));
    EXPECT_EQ(rccp->ValidateERRH(&h), 0);
    pv_resource_handle_t other = h;
    // One flipped bit in the last id word is enough to make the handle unknown: ValidateERRH gives
    // 0 for a known handle and 1 for others.
    other.id.id4 ^= 1;
    EXPECT_EQ(rccp->ValidateERRH(&other), 1);
    EXPECT_EQ(nameOf(h), "resp1");
}

TEST_F(EventResponseClass, DefineRejectsTheFirstFaultOfTheRequest) {
    // Provides the name for the "existing name" case, and is the one row that must remain at the
    // end.
    define("taken", {{"a1"}});
    pv_value_t good = built.actions({{"a1"}});
    pv_value_t empty = built.actions({});
    pv_resource_handle_t someHandle{kEventResponseId, {1, 1, 1, 1}};
    pv_value_t handleValue{};
    handleValue.ptr_rsrc_handle = &someHandle;
    auto name = [&](const char *n) { return attr(kERName, PV_CHAR_PTR, str(n)); };
    auto actions = [&](pv_value_t v) { return attr(kERActions, PV_SD_PTR_ARRAY, v); };
    // The order of the checks shows in the cases. "ResourceHandle" also lacks Actions, yet the
    // answer is 2636-002 and not 2636-013, so a faulty attribute is reported before a missing one.
    // "Name twice" uses two different names, so repetition is judged by id and not by value.
    struct Case {
        const char *what;
        std::vector<rm_attribute_value> attrs;
        int id;
        std::string text;
    } cases[] = {
        {"no Actions",
         {name("n1")},
         0x18006,
         "2636-013 Attribute \"Actions\" must be specified when defining a new resource.\n"},
        {"no Name",
         {actions(good)},
         0x18006,
         "2636-013 Attribute \"Name\" must be specified when defining a new resource.\n"},
        {"ResourceHandle",
         {attr(kERResourceHandle, PV_RSRC_HANDLE_PTR, handleValue), name("n1")},
         0x18000,
         "2636-002 The attribute \"ResourceHandle\" cannot be specified as part of the "
         "definition of a new resource but is otherwise valid.\n"},
        {"Variety",
         {name("n1"), attr(kERVariety, PV_UINT32, u32(1)), actions(good)},
         0x18000,
         "2636-002 The attribute \"Variety\" cannot be specified as part of the definition of "
         "a new resource but is otherwise valid.\n"},
        {"Name twice",
         {name("n1"), name("n2"), actions(good)},
         0x18000,
         "2636-006 Attribute Name appears in request more than once.\n"},
        {"Name as a number",
         {attr(kERName, PV_UINT32, u32(1)), actions(good)},
         0x18005,
         "2636-007 Value specified for attribute Name is wrong data type.\n"},
        {"id 4",
         {attr(4, PV_UINT32, u32(1)), name("n1"), actions(good)},
         0x18000,
         "2636-000 Attribute identifier is not valid.\n"},
        {"blank name",
         {name("  \t"), actions(good)},
         0x18000,
         "2636-068 An event response name cannot be a NULL string or contain all spaces.\n"},
        {"empty name",
         {name(""), actions(good)},
         0x18000,
         "2636-068 An event response name cannot be a NULL string or contain all spaces.\n"},
        {"null name",
         {name(nullptr), actions(good)},
         0x18000,
         "2636-068 An event response name cannot be a NULL string or contain all spaces.\n"},
        {"quote", {name("a\"b"), actions(good)}, 0x18000, "2636-069 a\"b is invalid.\n"},
        {"existing name",
         {name("taken"), actions(good)},
         0x18000,
         "2636-017 The event response name \"taken\" already exists.\n"},
        {"no action",
         {name("n1"), actions(empty)},
         0x18000,
         "2636-018 There must be at least one Structured Data within the Actions attribute for "
         "the EventResponse class.\n"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        DefineAnswer answer;
        rccp->defineResource(&answer, nullptr, c.attrs.data(),
                             static_cast<pv_uint32_t>(c.attrs.size()));
        // A rejected define still answers exactly once, with an error and no handle.
        EXPECT_EQ(answer.calls, 1);
        EXPECT_FALSE(answer.gotHandle);
        EXPECT_EQ(answer.error.id, c.id);
        EXPECT_EQ(answer.error.text, c.text);
    }
    EXPECT_EQ(enumerate().size(), 1u) << "no rejected define added a row";
}

TEST_F(EventResponseClass, SetChecksEachAttributeAndWritesTheAcceptedOnes) {
    pv_resource_handle_t h = define("old", {{"a1"}});
    // Gives the set request a name that belongs to another resource.
    define("other", {{"a1"}});
    EventResponseRcp *r = resource(h);
    ASSERT_NE(r, nullptr);
    ValueAnswer watched;
    rm_monitoring_data config[] = {{kERConfigChanged, 0}};
    r->startMonitoringResourceAttrs(&watched, config, 1);
    ASSERT_EQ(watched.answers.size(), 1u);
    EXPECT_EQ(watched.answers[0].value, "0");

    // Nine attributes give eight answers, in request order: the accepted "new" adds none. A
    // rejected entry does not count as an appearance, so "new" passes after two refused names and
    // only "again" is a repeat. Likewise the second Actions is still checked for its content after
    // the first failed on its type.
    rm_attribute_value attrs[] = {
        attr(kERName, PV_CHAR_PTR, str("old")),    // its own name: taken
        attr(kERName, PV_CHAR_PTR, str("other")),  // another's name
        attr(kERName, PV_CHAR_PTR, str("new")),    // accepted
        attr(kERName, PV_CHAR_PTR, str("again")),  // repeated
        attr(kERResourceHandle, PV_RSRC_HANDLE_PTR, pv_value_t{}),
        attr(kERVariety, PV_UINT32, u32(2)),
        attr(kERActions, PV_UINT32, u32(2)),
        attr(kERActions, PV_SD_PTR_ARRAY, built.actions({{"x"}, {"x"}})),
        attr(6, PV_UINT32, u32(2)),
    };
    IdAnswer answer;
    r->setAttributeValues(&answer, attrs, 9);
    EXPECT_EQ(answer.completed, 1);
    std::vector<std::string> texts;
    for (const AttrAnswer &a : answer.answers)
        texts.push_back(std::to_string(a.id) + " " + std::to_string(a.error.id) + " " +
                        a.error.text);
    // Each text is the attribute id, the error id in decimal and the message: 98304 is 0x18000 and
    // 65541 is 0x10005. Structured Data is counted from 0, so number 1 is the second "x".
    EXPECT_EQ(texts,
              (std::vector<std::string>{
                  "1 98304 2636-017 The event response name \"old\" already exists.\n",
                  "1 98304 2636-017 The event response name \"other\" already exists.\n",
                  "1 98308 2636-006 Attribute Name appears in request more than once.\n",
                  "0 65541 2636-005 Attribute ResourceHandle is read-only and cannot be set.\n",
                  "2 65541 2636-005 Attribute Variety is read-only and cannot be set.\n",
                  "3 98309 2636-007 Value specified for attribute Actions is wrong data type.\n",
                  "3 98304 2636-023 The ActionName \"x\" for Structured Data number 1 is "
                  "not unique within this Actions attribute.\n",
                  "6 98304 2636-000 Attribute identifier is not valid.\n",
              }));
    EXPECT_EQ(nameOf(h), "new");
    EXPECT_EQ(r->getConfigChanged(), 0u) << "reported, then cleared";

    // A request with more ids than the resource has attributes answers each.
    ValueAnswer values;
    // Repeated ids are not an error here, unlike in a class attribute request: each gets its
    // value, in request order. Actions still reads "1 sd" because both attempts to set it were
    // refused.
    pv_uint32_t ids[] = {kERName, kERName, kERActions, kERName, kERVariety, kERName, 4};
    r->getAttributeValues(&values, ids, 7);
    ASSERT_EQ(values.answers.size(), 7u);
    EXPECT_EQ(values.answers[0].error.number, 1) << "id 4 answered first, at once";
    std::vector<std::string> got;
    for (size_t i = 1; i < values.answers.size(); ++i) got.push_back(values.answers[i].value);
    EXPECT_EQ(got, (std::vector<std::string>{"new", "new", "1 sd", "new", "1", "new"}));
}

TEST_F(EventResponseClass, UndefineRemovesTheKnownHandlesAndTheirAssociations) {
    auto *assoc = new TestAssociation(rmcp);
    // Links the association class before anything is undefined, so that the removals below reach
    // it.
    EXPECT_EQ(rccp->StartUp(assoc), 7) << "the association class's result";
    EXPECT_EQ(assoc->startUps, 1);
    ValueAnswer started;
    rm_monitoring_data watch[] = {{kERResourceUndefined, 0}};
    rccp->startMonitoringClassAttrs(&started, watch, 1);

    pv_resource_handle_t a = define("a", {{"x"}}), c = define("c", {{"x"}});
    pv_resource_handle_t unknown = a;
    // Differs from a in one id word only, so the class part of the handle is valid and the lookup
    // itself has to fail.
    unknown.id.id2 ^= 0xff;
    pv_resource_handle_t handles[] = {a, unknown, c};
    // Drops what was noted so far, so that the check below sees the undefine request alone.
    rccp->notified.clear();
    UndefineAnswer answer;
    rccp->undefineResources(&answer, nullptr, handles, 3);
    // One answer per handle, in request order. The unknown handle in the middle does not stop the
    // removal of c.
    ASSERT_EQ(answer.answers.size(), 3u);
    EXPECT_EQ(answer.completed, 1);
    EXPECT_EQ(answer.answers[0].error.id, 0);
    EXPECT_EQ(answer.answers[1].error.id, 0x10008);
    EXPECT_EQ(answer.answers[1].error.text,
              "2636-003 The ResourceHandle specified as an attribute does not exist.\n");
    EXPECT_EQ(answer.answers[2].error.id, 0);
    EXPECT_EQ(rccp->notified, std::vector<pv_uint32_t>{kERResourceUndefined})
        << "reported once for the request";
    // The link is told to remove column 2 entries for a and c, and is not called for the unknown
    // handle.
    EXPECT_EQ(assoc->removed,
              (std::vector<std::pair<int, pv_uint32_t>>{{2, a.id.id1}, {2, c.id.id1}}));
    EXPECT_TRUE(enumerate().empty());
    EXPECT_EQ(rccp->ValidateERRH(&a), 1);

    // An undefined handle now validates with the same error id as one that never existed.
    ValidateAnswer valid;
    rccp->validateResourceHandles(&valid, handles, 3);
    ASSERT_EQ(valid.answers.size(), 3u);
    for (const HandleAnswer &v : valid.answers) EXPECT_EQ(v.error.id, 0x10008);
}

TEST_F(EventResponseClass, ResourceNotificationReportsStoredValuesAndItsOwnHandle) {
    pv_resource_handle_t h = define("r1", {{"a1"}, {"a2"}});
    EventResponseRcp *r = resource(h);
    ASSERT_NE(r, nullptr);
    ValueAnswer enabled;
    // Five ids give four answers: the repeated Name is reported once, and the invalid id 4 gets an
    // error.
    pv_uint32_t ids[] = {kERResourceHandle, kERName, kERActions, kERName, 4};
    r->enablePersResourceAttrsNotification(&enabled, ids, 5);
    EXPECT_EQ(enabled.completed, 1);
    ASSERT_EQ(enabled.answers.size(), 4u);
    EXPECT_EQ(enabled.answers[0].error.number, 1) << "id 4, at once";
    EXPECT_EQ(enabled.answers[1].value, std::to_string(h.id.id1));
    EXPECT_EQ(enabled.answers[2].value, "r1");
    EXPECT_EQ(enabled.answers[3].value, "2 sd");
    EXPECT_EQ(enabled.valueCalls, 1) << "the newly enabled ids in one answer";

    ValueAnswer again;
    r->enablePersResourceAttrsNotification(&again, ids, 2);
    EXPECT_TRUE(again.answers.empty()) << "nothing newly enabled";
    IdAnswer stopped;
    // ConfigChanged is accepted although its monitoring was never started. Id 1 is the Name
    // attribute, which cannot be monitored and gets an error.
    pv_uint32_t dyn[] = {kERConfigChanged, 1};
    r->stopMonitoringResourceAttrs(&stopped, dyn, 2);
    ASSERT_EQ(stopped.answers.size(), 2u);
    EXPECT_EQ(stopped.answers[0].error.id, 0);
    EXPECT_EQ(stopped.answers[1].error.number, 1);
}

TEST_F(EventResponseClass, AnEventRacingTheUndefineOfItsResponseIsRunOrDropped) {
    pv_resource_handle_t h = define("racing", {{"a1"}});
    constexpr int kEvents = 200;
    // The lambda captures locals by reference and is the one thread that adds to the unlocked
    // queue, so the queue is read only after the join.
    std::thread events([&] {
        for (int i = 0; i < kEvents; ++i) rccp->QueueEvent(event(h, 0));
    });
    UndefineAnswer gone;
    rccp->undefineResources(&gone, nullptr, &h, 1);
    // Joined before the first ASSERT: returning early with a joinable thread would terminate the
    // process.
    events.join();
    ASSERT_EQ(gone.answers.size(), 1u);
    EXPECT_EQ(gone.answers[0].error.id, 0);
    // How many events get through depends on timing, and anything from 0 to 200 is right. What
    // must hold is that each queued command carries the response's name.
    EXPECT_LE(queue.commands.size(), static_cast<size_t>(kEvents));
    for (const auto &c : queue.commands) EXPECT_EQ(c->getEventResponseName(), "racing");
}

TEST_F(EventResponseClass, ClassAttributesAreReadOnlyAndCheckedInOrder) {
    ValueAnswer values;
    // Class attributes have their own numbering: 0 is Variety and 1 is ResourceType, so 2 is
    // invalid here. The errors for id 2 and for the second 0 come first, then the values of 0 and
    // 1.
    pv_uint32_t ids[] = {0, 2, 1, 0};
    rccp->getClassAttributeValues(&values, ids, 4);
    ASSERT_EQ(values.answers.size(), 4u);
    EXPECT_EQ(values.answers[0].error.text, "2636-000 Attribute identifier is not valid.\n");
    EXPECT_EQ(values.answers[1].error.id, 0x18004);
    EXPECT_EQ(values.answers[1].error.text,
              "2636-006 Attribute Variety appears in request more than once.\n");
    EXPECT_EQ(values.answers[2].id, 0u);
    EXPECT_EQ(values.answers[3].id, 1u);
    EXPECT_EQ(values.answers[3].type, PV_UINT32);

    rm_attribute_value set[] = {attr(1, PV_UINT32, u32(5)), attr(0, PV_CHAR_PTR, str("x")),
                                attr(3, PV_UINT32, u32(1))};
    IdAnswer answer;
    rccp->setClassAttributeValues(&answer, set, 3);
    ASSERT_EQ(answer.answers.size(), 3u);
    EXPECT_EQ(answer.answers[0].error.text,
              "2636-005 Attribute ResourceType is read-only and cannot be set.\n");
    EXPECT_EQ(answer.answers[0].error.id, 0x10005);
    EXPECT_EQ(answer.answers[1].error.id, 0x10005) << "read-only before the type";
    EXPECT_EQ(answer.answers[2].error.number, 1);

    // Enabling reports the values once; disabling answers every id.
    ValueAnswer enabled;
    // Enabling answers twice, with an error for 5 and one value for the repeated 1. Disabling the
    // same list answers three times.
    pv_uint32_t notifyIds[] = {1, 1, 5};
    rccp->enablePersClassAttrsNotification(&enabled, notifyIds, 3);
    ASSERT_EQ(enabled.answers.size(), 2u);
    EXPECT_EQ(enabled.answers[0].error.number, 1);
    EXPECT_EQ(enabled.answers[1].id, 1u);
    EXPECT_TRUE(rccp->isClassAttrNotified(1));
    IdAnswer disabled;
    rccp->disablePersClassAttrsNotification(&disabled, notifyIds, 3);
    EXPECT_EQ(disabled.answers.size(), 3u);
    EXPECT_FALSE(rccp->isClassAttrNotified(1));
}

TEST_F(EventResponseClass, ANewStartRecreatesTheStoredResponses) {
    pv_resource_handle_t a = define("a", {{"x"}}), b = define("b", {{"y"}});
    // A row stored by an earlier version, with variety 0.
    pv_value_t key{}, zero{}, variety{};
    key.ptr_rsrc_handle = &b;
    // Overwrites the Variety field in b's stored row directly, past the class, which refuses to
    // set that attribute.
    rccp->getTable()->setFieldByKey(key, PV_RSRC_HANDLE_PTR, "Variety", &zero, PV_UINT32);
    // A second class object over the same tables, as the next start makes.
    auto *again = new EventResponseRccp("ZEL.EventResponse", RM_OBJECT_BASIC, rmcp);
    std::vector<pv_resource_handle_t> all = enumerate(again);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_NE(again->findRcpByHandle(&a), nullptr);
    EXPECT_NE(again->findRcpByHandle(&b), nullptr);
    // Read back from the table rather than from the resource, to show that the constructor also
    // corrected the stored row.
    again->getTable()->getFieldByKey(key, PV_RSRC_HANDLE_PTR, "Variety", &variety);
    EXPECT_EQ(variety.val_uint32, 1u) << "the stored row takes the class's variety";
    delete again;
}

TEST_F(EventResponseClass, AnEventQueuesOneCommandPerApplicableAction) {
    Action onEvent{"ev", "echo event"}, both{"both", "echo both"}, onRearm{"re", "echo rearm"},
        unconvertible{"bad", "bad command"}, closed{"closed", "echo closed"};
    onEvent.eventType = 1;
    onEvent.stdoutFlag = 1;
    onEvent.checkRc = 1;
    onEvent.rc = -3;
    onRearm.eventType = 2;
    unconvertible.eventType = 1;
    closed.week = {0};
    closed.start = {100};
    closed.end = {100};  // equal non-zero bounds never admit
    // Listed before the define, which must still succeed: a command that cannot be converted costs
    // just that action and not the whole response.
    rmcp->failToSys.insert("bad command");
    pv_resource_handle_t h = define("resp", {onEvent, both, onRearm, unconvertible, closed});

    rccp->QueueEvent(event(h, 0));
    // Of the five actions, "ev" and "both" remain, in the order they were defined. "re" is for
    // rearm events, "bad" fails its conversion and "closed" is outside its time window.
    ASSERT_EQ(queue.commands.size(), 2u);
    const RunCommand &first = *queue.commands[0];
    EXPECT_EQ(first.getSysCommand(), "echo event");
    EXPECT_EQ(first.getCommand(), "echo event");
    // The stdout flag adds 1 to a 2 that is present anyway: "ev" has the flag and gives 3, "both"
    // lacks it and gives 2.
    EXPECT_EQ(first.getCaptureFlags(), 3);
    EXPECT_EQ(first.getCheckReturnCode(), 1u);
    EXPECT_EQ(first.getReturnCode(), -3);
    EXPECT_EQ(first.getEventResponseName(), "resp");
    EXPECT_EQ(first.getConditionName(), "cond1");
    EXPECT_EQ(first.getEventType(), "Event");
    EXPECT_EQ(first.getOutputSize(), 512);
    EXPECT_EQ(first.getTimestamp().tv_sec, 1700000000);
    ASSERT_FALSE(first.getEnvList().empty());
    EXPECT_EQ(first.getEnvList().size(), 19u) << "the entries up to the closing null";
    EXPECT_EQ(first.getEnvList().back(), "ERRM_ER_NAME=resp");
    EXPECT_EQ(queue.commands[1]->getSysCommand(), "echo both");
    EXPECT_EQ(queue.commands[1]->getCaptureFlags(), 2);

    // Ends the life of the command that the reference first points to, so first must not be used
    // below.
    queue.commands.clear();
    rccp->QueueEvent(event(h, MC_EVENT_RE_ARM));
    ASSERT_EQ(queue.commands.size(), 2u);
    EXPECT_EQ(queue.commands[0]->getSysCommand(), "echo both");
    EXPECT_EQ(queue.commands[1]->getSysCommand(), "echo rearm");
    EXPECT_EQ(queue.commands[1]->getEventType(), "Rearm event");

    // Without a queue nothing is run; an undefined response drops the event.
    queue.commands.clear();
    rccp->setERCommandQ(nullptr);
    rccp->QueueEvent(event(h, 0));
    // The queue is set again before the undefine, so that the next event is dropped for its
    // missing response and not for want of a queue.
    rccp->setERCommandQ(&queue);
    UndefineAnswer gone;
    rccp->undefineResources(&gone, nullptr, &h, 1);
    rccp->QueueEvent(event(h, 0));
    EXPECT_TRUE(queue.commands.empty());
}

}  // namespace
