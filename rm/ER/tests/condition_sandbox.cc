// The condition class over the real library and the fake hub, called
// directly with recording response objects; hubd's judgement of the
// registration arguments and the registration code are scripted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pv/testing/fakehub_rm.h>
#include <pv/testing/rm_records.h>

#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Association.h"
#include "CondMonitor.h"
#include "Condition.h"
#include "ERrmRmcp.h"
#include "er_answers.h"
#include "er_fixture.h"
#include "rm_fixture.h"

namespace {

using namespace ertest;

constexpr uint16_t kConditionId = 12, kHostId = 1;

// hubd's answers to MC_REG_OPTS_NO_REG: an expression with "bad" is
// refused, the class "Zero" answered 0, everything else is valid.
struct RegCheck {
    std::vector<std::string> seen;  // "class|select|expr|rearm"
    // The options of the latest call, by which a test sees that hubd was asked to judge and not to
    // register.
    mc_reg_opts_t options = 0;
    mc_sess_hndl_t session = 5;  // the manager's own session
    // A session already gone: the library refuses its handle, as after
    // hubd restarted.
    mc_sess_hndl_t gone = 0;
};
// The client calls are plain functions without a context argument, so they reach the running
// test's data through this pointer. SetUp sets it before the class exists.
RegCheck *regCheck;
// Keeps an absent argument apart from an empty one in the recorded text.
std::string orNull(const char *s) { return s ? s : "(null)"; }
int regEventSelect(mc_sess_hndl_t session, mc_reg_rsp_t **out, mc_reg_opts_t options,
                   const pv_char_t *cls, const pv_char_t *select, const pv_char_t *const *,
                   pv_uint32_t, const pv_char_t *expr, const pv_char_t *rearm, mc_event_cb_t *,
                   void *) {
    // Comes before the check on the session, because a handle that has gone is expected here. It
    // is noted as "gone", so it still counts as one request, and nothing is written to the
    // response.
    if (regCheck->gone != 0 && session == regCheck->gone) {
        regCheck->seen.push_back("gone");
        cu_set_error_1(5, nullptr, "pv_mc.cat", 1, 5,
                       "2610-605 The specified session handle is not valid.\n");
        return 5;
    }
    // Requests have to arrive on the manager's own session; after a rebuild the test changes the
    // expected handle to match.
    EXPECT_EQ(session, regCheck->session);
    regCheck->options = options;
    regCheck->seen.push_back(orNull(cls) + "|" + orNull(select) + "|" + orNull(expr) + "|" +
                             orNull(rearm));
    auto *rsp = new mc_reg_rsp_t();
    // The event and rearm expressions are searched, not the selection string. The verdict travels
    // in mc_errnum, and the call itself returns 0 even for a refusal.
    if ((expr && strstr(expr, "bad")) || (rearm && strstr(rearm, "bad"))) {
        rsp->mc_error.mc_errnum = 0x30003;
        // Copied with strdup because freeReg releases the message with free and the response
        // itself with delete.
        rsp->mc_error.mc_error_msg = strdup("2610-417 The expression is not valid.\n");
    } else if (cls && strcmp(cls, "Zero") == 0) {
        rsp->mc_error.mc_errnum = 0;
    } else {
        // The number the class takes as a valid expression. A plain 0 is refused, as the define of
        // class "Zero" shows.
        rsp->mc_error.mc_errnum = 0x30026;
    }
    *out = rsp;
    return 0;
}
int freeReg(void *response) {
    auto *rsp = static_cast<mc_reg_rsp_t *>(response);
    // The message is null except for a refused expression, and free accepts null.
    free(rsp->mc_error.mc_error_msg);
    delete rsp;
    return 0;
}
// Node sessions start, each with a handle of its own.
int startSession(pv_contact_t *, pv_uint32_t, mc_session_opts_t, mc_sess_hndl_t *session) {
    // The first handle is 101. None repeats within the process, and none can be mistaken for the
    // own session's 5 or 6.
    static mc_sess_hndl_t next = 100;
    *session = ++next;
    return 0;
}
int noEnd(mc_sess_hndl_t) { return 0; }
const ERClientCalls kCalls = {startSession,   noEnd,   nullptr, nullptr, nullptr, freeReg,
                              regEventSelect, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr,        nullptr, nullptr, nullptr, nullptr};

// The registration code as the class sees it: every call recorded.
struct FakeRegistration : ERCondRegistration {
    // One line for each call, such as "reg 5" or "unreg_I 2", in the order the class made them.
    std::vector<std::string> calls;
    int regHUB(ConditionRcp *, int option) override {
        calls.push_back("reg " + std::to_string(option));
        return 0;
    }
    int unregHUB(ConditionRcp *, int option) override {
        calls.push_back("unreg " + std::to_string(option));
        return 0;
    }
    int regHUB_I(ConditionRcp *, EventToken *t) override {
        // Marks the token as registered, as the class expects after a success, and then notes the
        // node's index.
        t->isRegistered = 1;
        calls.push_back("reg_I " + std::to_string(t->nodeId));
        return 0;
    }
    int unregHUB_I(ConditionRcp *, EventToken *t) override {
        calls.push_back("unreg_I " + std::to_string(t->nodeId));
        return 0;
    }
    int addNodeSession(const char *node) override {
        mc_sess_hndl_t *s = nullptr;
        // A node that already has a session keeps its index, so a second condition naming it
        // starts no new session.
        int index = sessions->findIdByName(node);
        if (index < 0) {
            // A remote node's session starts on its own dispatch thread.
            index = sessions->establishSession(node, s);
            sessions->startHUBsession(node, s);
        }
        return index;
    }
    int queryManagedNodeInstalled() override { return managed; }
    // Set by SetUp from the class under test; it is borrowed, not owned.
    CondSessions *sessions = nullptr;
    int managed = 0;
};

// Dynamic values answered, ConditionOccur's elements as "a|b|...".
std::string sdText(const pv_structured_data_t *sd) {
    // Elements are joined by "|", and a null structure gives an empty text.
    std::string out;
    for (pv_uint32_t i = 0; sd && i < sd->element_count; ++i) {
        const pv_structured_data_element_t &e = sd->elements[i];
        if (i) out += "|";
        if (e.data_type == PV_INT64)
            out += std::to_string(e.value.val_int64);
        else
            out += valueText(e.data_type, e.value);
    }
    return out;
}
class DynAnswer : public ValueAnswer {
  public:
    // Structured values are copied to occur as text; the whole answer then goes to the base, so
    // answers still holds every attribute.
    int attributeValueResponse(rm_attribute_value *v, unsigned int n) override {
        for (unsigned i = 0; i < n; ++i)
            if (v[i].rm_data_type == PV_SD_PTR) occur.push_back(sdText(v[i].rm_value.ptr_sd));
        return ValueAnswer::attributeValueResponse(v, n);
    }
    std::vector<std::string> occur;
};

// A condition whose notifications of dynamic attributes are recorded.
class WatchedRcp : public ConditionRcp {
  public:
    using ConditionRcp::ConditionRcp;
    // A null response means a notification to whoever monitors the attribute. It is redirected to
    // notified, while a report with a response of its own passes through untouched.
    void reportDynAttributeValues(pv_uint32_t *ids, pv_uint32_t count,
                                  RMAttributeValueResponseV1 *response) override {
        ConditionRcp::reportDynAttributeValues(ids, count, response ? response : &notified);
    }
    DynAnswer notified;
};

// The class under test with its audit records cut down to their template ids.
class TestCond : public Noting<ConditionRccp> {
  public:
    explicit TestCond(RMRmcpV1 *rmcp, const ERClientCalls *calls = &kCalls)
        : Noting("ZEL.Condition", RM_OBJECT_BASIC, rmcp, calls) {}
    // The template of every record written, in order.
    int makeAuditRecord(pv_structured_data_t *record) override {
        // Records are also written by the registration and session threads, so the list needs its
        // own lock.
        std::lock_guard<std::mutex> guard(auditMutex);
        // The template id is element 2, so a record must have at least three elements before it is
        // read.
        if (record && record->element_count > 2)
            templates.push_back(record->elements[2].value.val_uint32);
        return 0;
    }
    // Hands over what has gathered and leaves the list empty, so each check sees just the records
    // since the last one.
    std::vector<pv_uint32_t> takeTemplates() {
        std::lock_guard<std::mutex> guard(auditMutex);
        std::vector<pv_uint32_t> out;
        out.swap(templates);
        return out;
    }
    std::mutex auditMutex;
    std::vector<pv_uint32_t> templates;
};

// The value is copied as it is, so a string, array or handle it points to must live until the
// request is over.
rm_attribute_value attr(pv_uint32_t id, pv_data_type_t t, pv_value_t value) {
    rm_attribute_value a{};
    a.rm_attribute_id = id;
    a.rm_data_type = t;
    a.rm_value = value;
    return a;
}

class ConditionClass : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(erNoCatalog);
        ASSERT_EQ(geteuid(), 0u) << "runs in the sandbox";
        ASSERT_TRUE(rmtest::write_node_files(
            rmtest::database({{"ZEL.ERRM", 5}}, {{"ZEL.Host", kHostId, 2},
                                                 {"ZEL.Condition", kConditionId, 5},
                                                 {"ZEL.EventResponse", 11, 5},
                                                 {"ZEL.Association", 13, 5}})));
        ASSERT_NO_FATAL_FAILURE(pv::testing::prepareNode(hub));
        setenv("LC_ALL", "C.UTF-8", 1);
        ASSERT_NO_FATAL_FAILURE(pv::testing::startManager(
            hub, rmcp, "ZEL.ERRM", [] { return new ERrmRmcp("ZEL.ERRM", 1); }));
        regCheck = &check;
        // This flag is global to the process, so it is reset both here and in TearDown; a test
        // that sets it cannot affect the next.
        gblManagedNodeInstalled = 0;
        // The manager takes the class over: TearDown deletes the manager alone.
        rccp = new TestCond(rmcp, calls());
        // The same handle as RegCheck::session, which regEventSelect compares with.
        rccp->setHUBsesshndl(5);
        registration.sessions = rccp->getItsSessions();
        rccp->setRegistration(&registration);
        // Comes last, so a derived fixture finds the class complete and may replace the recording
        // registration with a real one.
        monitoringSetUp();
    }
    // Chooses the client calls the class is built with; a derived fixture overrides it to script
    // sessions and registrations.
    virtual const ERClientCalls *calls() { return &kCalls; }
    virtual void monitoringSetUp() {}
    void TearDown() override {
        // The manager goes first, while the registration, the hub and the scripted answers, all
        // members of the fixture, still exist.
        delete rmcp;
        gblManagedNodeInstalled = 0;
        unsetenv("LC_ALL");
        setlocale(LC_ALL, "C");
    }

    // The outcome of one define, copied out because the answer object ends with the call.
    struct Defined {
        bool gotHandle;
        pv_resource_handle_t handle;
        ErrorSeen error;
    };
    // The attributes are sent in the order given, which matters because the class checks them in
    // that order. Exactly one answer is expected, for a refusal as well.
    Defined defineWith(std::vector<rm_attribute_value> attrs) {
        DefineAnswer answer;
        rccp->defineResource(&answer, nullptr, attrs.data(),
                             static_cast<pv_uint32_t>(attrs.size()));
        EXPECT_EQ(answer.calls, 1);
        return {answer.gotHandle, answer.handle, answer.error};
    }
    // Name, class and event expression, to which the tests append what they are about.
    std::vector<rm_attribute_value> basic(const char *name,
                                          const char *expr = "PercentTotUsed > 90") {
        return {attr(kCondName, PV_CHAR_PTR, str(name)),
                attr(kCondResourceClass, PV_CHAR_PTR, str("ZEL.Host")),
                attr(kCondEventExpression, PV_CHAR_PTR, str(expr))};
    }
    pv_resource_handle_t define(const char *name) {
        Defined a = defineWith(basic(name));
        EXPECT_EQ(a.error.id, 0) << a.error.text;
        return a.handle;
    }
    std::vector<pv_resource_handle_t> enumerate() {
        EnumAnswer answer;
        rccp->enumerateResources(&answer);
        EXPECT_EQ(answer.completed, 1);
        return answer.handles;
    }
    // Looks the object up without reserving it, so the pointer must not be used after the
    // condition has been undefined.
    ConditionRcp *resource(const pv_resource_handle_t &h) {
        return dynamic_cast<ConditionRcp *>(rccp->findRcpByHandle(&h));
    }
    // "id=value" of each answered attribute, errors as "id!message".
    std::string get(const pv_resource_handle_t &h, std::vector<pv_uint32_t> ids) {
        // Answers are listed in the order the class gave them, which need not be the order asked.
        // Of an error only the first eight characters, the message number, are kept.
        ValueAnswer answer;
        resource(h)->getAttributeValues(&answer, ids.data(), static_cast<pv_uint32_t>(ids.size()));
        std::string out;
        for (const AttrAnswer &a : answer.answers)
            out += (out.empty() ? "" : " ") + std::to_string(a.id) +
                   (a.error.id ? "!" + a.error.text.substr(0, 8) : "=" + a.value);
        return out;
    }

    fakehub::FakeHubRM hub;
    ERrmRmcp *rmcp = nullptr;
    TestCond *rccp = nullptr;
    RegCheck check;
    FakeRegistration registration;
    // Holds the arrays and structures that attribute values point to, for as long as the test
    // runs.
    Values v;
};

pv_value_t names(Values &v, std::vector<const char *> list) {
    std::vector<pv_value_t> items;
    for (const char *n : list) items.push_back(str(n));
    pv_value_t out{};
    out.ptr_array = v.arr(items);
    return out;
}

// Each case adds its attributes to a valid request, so the refusal must come from the name or from
// what was added. The row count at the end shows that no attempt left anything behind.
TEST_F(ConditionClass, DefineChecksInRequestOrderAndStoresNothingOnRefusal) {
    pv_value_t handle{};
    struct Case {
        const char *what;
        // Appended after the three basic attributes.
        std::vector<rm_attribute_value> extra;
        const char *name;
        int id;
        const char *text;  // start of the message
        int managed;
    } cases[] = {
        {"empty name", {}, "", 0x113, "2636-067", 0},
        {"blank name", {}, " \t ", 0x113, "2636-067", 0},
        {"quote in name", {}, "a\"b", 0x113, "2636-069 a\"b is invalid.", 0},
        {"taken name", {}, "taken", 0x110, "2636-050 The condition name \"taken\"", 0},
        {"severity 3", {attr(kCondSeverity, PV_UINT32, u32(3))}, "n", 0x18002, "2636-057", 0},
        {"immediate 2",
         {attr(kCondImmediateEvaluate, PV_UINT32, u32(2))},
         "n",
         0x18002,
         "2636-056",
         0},
        {"variety",
         {attr(kCondVariety, PV_UINT32, u32(0))},
         "n",
         0x18000,
         "2636-002 The attribute \"Variety\"",
         0},
        {"handle",
         {attr(kCondResourceHandle, PV_RSRC_HANDLE_PTR, handle)},
         "n",
         0x18000,
         "2636-002 The attribute \"ResourceHandle\"",
         0},
        {"repeated",
         {attr(kCondSeverity, PV_UINT32, u32(1)), attr(kCondSeverity, PV_UINT32, u32(1))},
         "n",
         0x18004,
         "2636-006 Attribute Severity",
         0},
        {"wrong type",
         {attr(kCondSeverity, PV_INT32, i32(1))},
         "n",
         0x18005,
         "2636-007 Value specified for attribute Severity",
         0},
        {"bad id", {attr(13, PV_UINT32, u32(1))}, "n", 0x18000, "2636-000", 0},
        {"other node",
         {attr(kCondNodeNames, PV_CHAR_PTR_ARRAY, names(v, {"n1"}))},
         "n",
         0x18000,
         "2636-069 NodeNames is invalid.",
         0},
        {"two nodes",
         {attr(kCondNodeNames, PV_CHAR_PTR_ARRAY, names(v, {"localnode", "n1"}))},
         "n",
         0x18000,
         "2636-069 NodeNames",
         0},
        {"no nodes",
         {attr(kCondNodeNames, PV_CHAR_PTR_ARRAY, names(v, {}))},
         "n",
         0x18000,
         "2636-069 NodeNames",
         0},
        {"bad expression",
         {attr(kCondRearmExpression, PV_CHAR_PTR, str("bad < 1"))},
         "n",
         307,
         "2636-063 HUB Error: 2610-417 The expression is not valid .\n",
         0},
    };
    // Gives the "taken name" case something to clash with, and is the one row counted at the end.
    define("taken");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<rm_attribute_value> attrs = basic(c.name);
        attrs.insert(attrs.end(), c.extra.begin(), c.extra.end());
        Defined a = defineWith(attrs);
        EXPECT_FALSE(a.gotHandle);
        EXPECT_EQ(a.error.id, c.id);
        // Compares the start alone, as the rest of some messages is not listed in the case.
        EXPECT_EQ(a.error.text.substr(0, strlen(c.text)), c.text);
    }
    // Class "Zero" alone, which hubd answers with 0: refused.
    std::vector<rm_attribute_value> zero = {attr(kCondName, PV_CHAR_PTR, str("z")),
                                            attr(kCondResourceClass, PV_CHAR_PTR, str("Zero")),
                                            attr(kCondEventExpression, PV_CHAR_PTR, str("x>1"))};
    EXPECT_EQ(defineWith(zero).error.id, 307);
    // Missing required attributes, first in id order.
    Defined missing = defineWith({attr(kCondEventExpression, PV_CHAR_PTR, str("x>1"))});
    // Both the name and the class are missing here; the name has the lower id and is the one
    // reported.
    EXPECT_EQ(missing.error.text.substr(0, 31), "2636-013 Attribute \"Name\" must ");
    EXPECT_EQ(enumerate().size(), 1u) << "no refused define stored a row";
}

// Sends the name in fourth place, so the stored row cannot depend on its coming first.
TEST_F(ConditionClass, DefineStoresTheRowInRequestOrderWithDerivedAttribute) {
    std::vector<rm_attribute_value> attrs = {
        attr(kCondSeverity, PV_UINT32, u32(2)),
        attr(kCondEventExpression, PV_CHAR_PTR, str("PercentTotUsed@P > 90 && Other < 2")),
        attr(kCondSelectionString, PV_CHAR_PTR, str("")),
        attr(kCondName, PV_CHAR_PTR, str("c1")),
        attr(kCondResourceClass, PV_CHAR_PTR, str("ZEL.FileSystem")),
        attr(kCondImmediateEvaluate, PV_UINT32, u32(1)),
        attr(kCondNodeNames, PV_CHAR_PTR_ARRAY, names(v, {"localnode"})),
    };
    Defined a = defineWith(attrs);
    ASSERT_EQ(a.error.id, 0) << a.error.text;
    // The define asks for a judgement of the expression and sets up no registration.
    EXPECT_EQ(check.options, MC_REG_OPTS_NO_REG);
    EXPECT_EQ(check.seen.back(), "ZEL.FileSystem|(null)|PercentTotUsed@P > 90 && Other < 2|(null)")
        << "an empty selection counts as none";
    // The dynamic attribute was not given: it is taken from the expression as the name before "@",
    // so "PercentTotUsed@P > 90 && Other < 2" gives PercentTotUsed. The rearm expression was left
    // out and reads as empty.
    EXPECT_EQ(get(a.handle, {kCondName, kCondVariety, kCondDynamicAttribute, kCondSeverity,
                             kCondImmediateEvaluate, kCondRearmExpression}),
              "1=c1 2=1 4=PercentTotUsed 11=2 10=1 7=");
    // Looks at the id alone, because the value is a handle that differs from run to run.
    EXPECT_EQ(get(a.handle, {0})[0], '0');

    // A given DynamicAttribute is stored as given; defaults fill the rest.
    std::vector<rm_attribute_value> given = basic("c2");
    given.push_back(attr(kCondDynamicAttribute, PV_CHAR_PTR, str("Anything")));
    Defined b = defineWith(given);
    ASSERT_EQ(b.error.id, 0) << b.error.text;
    // "Anything" stays although the expression names PercentTotUsed; a name is derived only when
    // none is given.
    EXPECT_EQ(get(b.handle, {kCondDynamicAttribute, kCondSeverity, kCondImmediateEvaluate}),
              "4=Anything 11=0 10=0");

    // With managed nodes, any node list is accepted.
    gblManagedNodeInstalled = 1;
    std::vector<rm_attribute_value> managed = basic("c3");
    // The same kind of list was refused in the test above, where no managed nodes were installed.
    managed.push_back(attr(kCondNodeNames, PV_CHAR_PTR_ARRAY, names(v, {"n1", "n2"})));
    EXPECT_EQ(defineWith(managed).error.id, 0);
    EXPECT_EQ(enumerate().size(), 3u);
}

TEST_F(ConditionClass, UndefineMixedListAndReportsResourceUndefinedOnce) {
    ValueAnswer watched;
    rm_monitoring_data watch[] = {{kCondResourceDefined, 0}, {kCondResourceUndefined, 0}};
    // Monitoring starts before the defines, because a change is reported only to those already
    // watching.
    rccp->startMonitoringClassAttrs(&watched, watch, 2);
    pv_resource_handle_t a = define("a"), b = define("b");
    EXPECT_EQ(rccp->notified,
              (std::vector<pv_uint32_t>{kCondResourceDefined, kCondResourceDefined}));
    rccp->notified.clear();
    // Puts the condition in use, so its undefine has to unregister it; b keeps a count of 0 and
    // causes no such call.
    resource(a)->incRegCnt();
    pv_resource_handle_t missing = a;
    // Flipping the low 16 bits gives a handle no stored condition has.
    missing.id.id4 ^= 0xffff;
    pv_resource_handle_t list[] = {missing, a, b};
    UndefineAnswer answer;
    rccp->undefineResources(&answer, nullptr, list, 3);
    ASSERT_EQ(answer.answers.size(), 3u);
    EXPECT_EQ(answer.answers[0].error.text.substr(0, 8), "2636-003");
    EXPECT_EQ(answer.answers[1].error.id, 0);
    EXPECT_EQ(answer.answers[2].error.id, 0);
    EXPECT_EQ(answer.completed, 1);
    // Two conditions went, but the class attribute is reported once for the whole request.
    EXPECT_EQ(rccp->notified, std::vector<pv_uint32_t>{kCondResourceUndefined});
    EXPECT_EQ(registration.calls, std::vector<std::string>{"unreg 3"}) << "only the one in use";
    EXPECT_TRUE(enumerate().empty());
    // After the undefine the handle is refused as unknown, although its value is well formed.
    EXPECT_EQ(rccp->validateCondRH(&a), 0x10008);
}

// Each case starts from a fresh condition "c" in use and looks at three results: the answers, the
// registration calls and the stored row.
TEST_F(ConditionClass, SetDecidesWhatTheRegistrationsNeed) {
    struct Case {
        const char *what;
        int managed;
        std::vector<rm_attribute_value> attrs;
        // Attributes that were accepted are not answered, so an empty list means success. One
        // refused attribute stores nothing: in "rejected expression" the severity stays 0 as well.
        std::vector<std::string> answers;  // per answered id: "id" ok is not answered; "id!msg"
        // A new expression removes the old registration before making the new one, while a
        // severity leaves the registration alone.
        std::vector<std::string> calls;
        // With the expression "Load@n < 3" the derived attribute changes to Load as well; a
        // refused request leaves all four values as they were.
        const char *after;  // get of Name, DynamicAttribute, Severity, EventExpression
    } cases[] = {
        {"bad and good",
         0,
         {attr(kCondSeverity, PV_UINT32, u32(5)),
          attr(kCondEventDescription, PV_CHAR_PTR, str("d"))},
         {"11!2636-057"},
         {},
         "1=c 4=PercentTotUsed 11=0 5=PercentTotUsed > 90"},
        {"severity alone",
         0,
         {attr(kCondSeverity, PV_UINT32, u32(1))},
         {},
         {},
         "1=c 4=PercentTotUsed 11=1 5=PercentTotUsed > 90"},
        {"expression",
         0,
         {attr(kCondEventExpression, PV_CHAR_PTR, str("Load@n < 3"))},
         {},
         {"unreg 1", "reg 5"},
         "1=c 4=Load 11=0 5=Load@n < 3"},
        {"rejected expression",
         0,
         {attr(kCondEventExpression, PV_CHAR_PTR, str("bad")),
          attr(kCondSelectionString, PV_CHAR_PTR, str("Name=='x'")),
          attr(kCondSeverity, PV_UINT32, u32(1))},
         {"5!2636-063", "9!2636-063"},
         {},
         "1=c 4=PercentTotUsed 11=0 5=PercentTotUsed > 90"},
        {"read-only",
         0,
         {attr(kCondVariety, PV_UINT32, u32(1))},
         {"2!2636-005"},
         {},
         "1=c 4=PercentTotUsed 11=0 5=PercentTotUsed > 90"},
        {"own name",
         0,
         {attr(kCondName, PV_CHAR_PTR, str("c"))},
         {"1!2636-050"},
         {},
         "1=c 4=PercentTotUsed 11=0 5=PercentTotUsed > 90"},
        {"nodes unmanaged",
         0,
         {attr(kCondNodeNames, PV_CHAR_PTR_ARRAY, names(v, {"localnode"}))},
         {"12!2636-069"},
         {},
         "1=c 4=PercentTotUsed 11=0 5=PercentTotUsed > 90"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pv_resource_handle_t h = define("c");
        ConditionRcp *r = resource(h);
        // An unused condition has no registration to renew, so a count of one is needed to see the
        // calls.
        r->incRegCnt();
        registration.calls.clear();
        gblManagedNodeInstalled = c.managed;
        IdAnswer answer;
        // The request takes a pointer to changeable values, and the cases are const, so a copy is
        // passed.
        std::vector<rm_attribute_value> attrs = c.attrs;
        r->setAttributeValues(&answer, attrs.data(), static_cast<pv_uint32_t>(attrs.size()));
        EXPECT_EQ(answer.completed, 1);
        std::vector<std::string> got;
        for (const AttrAnswer &a : answer.answers)
            got.push_back(std::to_string(a.id) +
                          (a.error.id ? "!" + a.error.text.substr(0, 8) : ""));
        EXPECT_EQ(got, c.answers);
        EXPECT_EQ(registration.calls, c.calls);
        EXPECT_EQ(get(h, {kCondName, kCondDynamicAttribute, kCondSeverity, kCondEventExpression}),
                  c.after);
        pv_resource_handle_t list[] = {h};
        UndefineAnswer gone;
        // Removing it frees the name "c" for the next case. The unregistration this causes is
        // cleared there before the set.
        rccp->undefineResources(&gone, nullptr, list, 1);
    }
}

// Time that passes only when waited: a wait runs the case's rebuild, if
// any (without the session's lock, as a real wait releases it), and jumps
// to its deadline otherwise.
class StepTime : public ERLocalSession::Time {
  public:
    ERLocalSession::Clock::time_point now() override { return itsNow; }
    void waitUntil(std::condition_variable &, std::unique_lock<std::mutex> &lock,
                   ERLocalSession::Clock::time_point deadline) override {
        // The rebuild stores the new session in the same object, so it must not run while this
        // thread holds the lock.
        lock.unlock();
        bool woken = false;
        if (rebuild) {
            // Time moves by less than the limit, so a wait ended by the rebuild can be told from
            // one that ran out.
            itsNow += std::chrono::milliseconds(300);
            rebuild();
            // Works once: a further wait would run to its deadline.
            rebuild = nullptr;
            woken = true;
        }
        // The caller expects to hold the lock again when the wait returns, as with a condition
        // variable.
        lock.lock();
        if (!woken) itsNow = deadline;
    }
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(itsNow - itsStart);
    }
    std::function<void()> rebuild;

  private:
    // Declared before itsNow, which is initialised from it; members are initialised in the order
    // of their declaration.
    ERLocalSession::Clock::time_point itsStart = ERLocalSession::Clock::now();
    ERLocalSession::Clock::time_point itsNow = itsStart;
};

// After hubd restarted, the manager's own session is lost until its rebuild:
// a request that needs hubd's judgement waits up to 5 s for it, then says
// that hubd could not be reached; the library's message about the
// manager's own handle never reaches the user.
TEST_F(ConditionClass, ARequestAwaitsALostOwnSessionAndNeverBlamesTheUser) {
    enum Kind { Define, Set, Refresh };
    struct Case {
        const char *what;
        Kind kind;
        bool seenLost;  // the dispatch thread saw the loss before the request
        bool rebuilt;   // the rebuild comes 300 ms into the wait
        // An unseen loss costs one more request: the first goes out on the old handle and is
        // refused, and the second follows on the new session if there is one. A refresh asks for
        // no judgement.
        int calls;      // hubd judgements asked for on any session
    } cases[] = {
        {"define, lost and rebuilt meanwhile", Define, true, true, 1},
        {"define, lost and not rebuilt", Define, true, false, 0},
        {"define, gone unseen and rebuilt meanwhile", Define, false, true, 2},
        {"define, gone unseen and not rebuilt", Define, false, false, 1},
        {"set, lost and rebuilt meanwhile", Set, true, true, 1},
        {"set, lost and not rebuilt", Set, true, false, 0},
        {"refresh, lost and rebuilt meanwhile", Refresh, true, true, 0},
        {"refresh, lost and not rebuilt", Refresh, true, false, 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The define below is preparation only, so it runs with ordinary time and a live session
        // 5, whatever the last case left.
        rccp->getLocalSession().setTime(nullptr);
        rccp->setHUBsesshndl(5);
        check.session = 5;
        check.gone = 0;
        // The name carries a number, so no case clashes with an earlier one.
        pv_resource_handle_t h = define(("set" + std::to_string(n++)).c_str());
        StepTime time;
        rccp->getLocalSession().setTime(&time);
        if (c.seenLost)
            rccp->HUBsessLost(5);
        else
            check.gone = 5;
        if (c.rebuilt)
            time.rebuild = [&] {
                // The expected handle changes first, so a request that follows the new session at
                // once is not taken for one on a wrong session.
                check.session = 6;
                rccp->setHUBsesshndl(6);
            };
        // Drops the judgement the preparing define asked for.
        check.seen.clear();
        ErrorSeen error;
        if (c.kind == Define) {
            std::string name = "new" + std::to_string(n);
            Defined d = defineWith(basic(name.c_str()));
            error = d.error;
            // The define succeeds exactly when the session came back within the wait.
            EXPECT_EQ(d.gotHandle, c.rebuilt);
        } else if (c.kind == Set) {
            IdAnswer answer;
            rm_attribute_value a[] = {attr(kCondEventExpression, PV_CHAR_PTR, str("Load > 3"))};
            resource(h)->setAttributeValues(&answer, a, 1);
            if (!answer.answers.empty()) error = answer.answers[0].error;
            // A successful set gives no answer, and a failed one answers the single attribute
            // sent.
            EXPECT_EQ(answer.answers.size(), c.rebuilt ? 0u : 1u);
        } else {
            SimpleAnswer answer;
            rccp->refreshConfig(&answer);
            EXPECT_EQ(answer.calls, 1);
            error = answer.error;
        }
        // A rebuild ends the wait after its 300 ms; without one the full 5 s pass.
        EXPECT_EQ(time.elapsed(), std::chrono::milliseconds(c.rebuilt ? 300 : 5000));
        EXPECT_EQ(check.seen.size(), static_cast<size_t>(c.calls));
        if (c.rebuilt) {
            EXPECT_EQ(error.id, 0) << error.text;
        } else {
            EXPECT_EQ(error.id, 307);
            EXPECT_EQ(error.number, 37);
            EXPECT_EQ(error.text.rfind("2636-063 HUB Error: hubd could not be reached", 0), 0u)
                << error.text;
            // The library's number for a refused session handle must not show, since the user did
            // nothing to cause it.
            EXPECT_EQ(error.text.find("2610-605"), std::string::npos) << error.text;
        }
        pv_resource_handle_t list[] = {h};
        UndefineAnswer gone;
        rccp->undefineResources(&gone, nullptr, list, 1);
    }
    // The StepTime objects end with the loop, so teardown gets the ordinary time back.
    rccp->getLocalSession().setTime(nullptr);
}

TEST_F(ConditionClass, NodeNamesChangeRegistersNodeByNode) {
    gblManagedNodeInstalled = 1;
    pv_resource_handle_t h = define("c");
    ConditionRcp *r = resource(h);
    // In use, so a change of nodes has to change registrations at once.
    r->incRegCnt();
    CondSessions *s = rccp->getItsSessions();
    auto set = [&](std::vector<const char *> nodes) {
        // Emptied before every change, so the calls compared below belong to one set.
        registration.calls.clear();
        IdAnswer answer;
        rm_attribute_value a[] = {attr(kCondNodeNames, PV_CHAR_PTR_ARRAY, names(v, nodes))};
        r->setAttributeValues(&answer, a, 1);
        EXPECT_TRUE(answer.answers.empty());
    };
    set({"A", "B", "", "A"});
    // Registrations are named by the node's session index, which is looked up and not assumed.
    int a = s->findIdByName("A"), b = s->findIdByName("B");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Four names lead to two registrations: the empty one is skipped and the second "A" adds
    // nothing.
    EXPECT_EQ(registration.calls, (std::vector<std::string>{"reg_I " + std::to_string(a),
                                                            "reg_I " + std::to_string(b)}));
    set({"B", "C"});
    int c = s->findIdByName("C");
    // From A and B to B and C: A goes before C comes, and B appears in neither call.
    EXPECT_EQ(registration.calls, (std::vector<std::string>{"unreg_I " + std::to_string(a),
                                                            "reg_I " + std::to_string(c)}))
        << "B left alone";
    // The reference count follows the conditions using a node's session, so A's drops to 0 while
    // B's stays 1.
    EXPECT_EQ(s->getRefCnt(a), 0);
    EXPECT_EQ(s->getRefCnt(b), 1);
    EXPECT_EQ(r->getRegList()->getTokenByNodeId(a), nullptr);

    // "*" stands for every managed node.
    rccp->getItsNodeList()->addNodeName("B");
    rccp->getItsNodeList()->addNodeName("D");
    set({"*"});
    int d = s->findIdByName("D");
    // The list holds B and D and the condition has B and C, so "*" removes C and adds D.
    EXPECT_EQ(registration.calls, (std::vector<std::string>{"unreg_I " + std::to_string(c),
                                                            "reg_I " + std::to_string(d)}));
}

TEST_F(ConditionClass, ConditionOccurReportedOnceThenInitial) {
    pv_resource_handle_t h = define("c");
    pv_resource_handle_t other = h;
    // A handle unlike the stored one, under which the test makes an object of its own class.
    other.id.id4 ^= 0x5a5a;
    // Made here because the class would create a plain ConditionRcp, whose notifications could not
    // be seen.
    auto *r = new WatchedRcp(&other, rccp);
    DynAnswer started;
    rm_monitoring_data watch[] = {{kCondConditionOccur, 0}, {kCondMonitorStatus, 0}};
    r->startMonitoringResourceAttrs(&started, watch, 2);
    ASSERT_EQ(started.answers.size(), 2u);
    // Answers follow the order of the watch list, so the second is MonitorStatus.
    EXPECT_EQ(started.answers[1].value, "0") << "not in use";

    pv_resource_handle_t watched{0x0001, {9, 8, 7, 6}};
    mc_attribute_t value[1] = {};
    value[0].mc_at_dtype = PV_UINT32;
    value[0].mc_at_value.val_uint32 = 95;
    condOccur event{4, 0, nullptr, MC_EVENT_RE_ARM, 1700000000, 5, &watched, "/var", "n1", value};
    r->updateCondOccur(event);
    // What is reported while nothing has occurred: zeros for the numbers and "Default" for texts
    // and values.
    const std::string initial = "0|0|Default|0|0|0|0|0|Default|Default|Default|Default";
    ASSERT_EQ(started.occur.size(), 1u);
    EXPECT_EQ(started.occur[0], initial);
    pv_uint32_t ids[] = {kCondConditionOccur};
    // Without a response this counts as a notification. The occurrence was reported when it came
    // in, so the initial record is what is left.
    r->reportDynAttributeValues(ids, 1, nullptr);
    // An occurrence that is an error keeps its number, text and node. The time 9, 9 and the name
    // "x" given here do not appear in the expected record.
    condOccur error{1, 12, "2610-412 lost", 0, 9, 9, &watched, "x", "n2", nullptr};
    r->updateCondOccur(error);
    std::vector<std::string> want = {"1|0|Default|1|1700000000|5|9|3|Default|95|/var|n1", initial,
                                     "1|12|2610-412 lost|0|0|0|0|0|Default|Default|Default|n2"};
    EXPECT_EQ(r->notified.occur, want) << "each occurrence once, then the initial record";

    // The monitoring of MonitorStatus: 0 unused, 1 all registered, 2 not.
    r->incRegCnt();
    pv_uint32_t status[] = {kCondMonitorStatus};
    r->reportDynAttributeValues(status, 1, nullptr);
    EXPECT_EQ(r->notified.answers.back().value, "1");
    // The new token is not registered, which is enough to turn the status to 2.
    EventToken *t = r->getRegList()->createToken(0);
    ASSERT_NE(t, nullptr);
    r->updateMonitorStatus();
    EXPECT_EQ(r->notified.answers.back().value, "2");
    EXPECT_EQ(r->getMonitorStatus(), 2u);
    r->deleteRcp();
}

}  // namespace

namespace {

TEST_F(ConditionClass, OccurrenceUpdatesRaceReportsWithoutTornRecords) {
    pv_resource_handle_t h = define("c");
    pv_resource_handle_t other = h;
    other.id.id4 ^= 0x5a5a;
    auto *r = new WatchedRcp(&other, rccp);
    DynAnswer started;
    rm_monitoring_data watch[] = {{kCondConditionOccur, 0}};
    r->startMonitoringResourceAttrs(&started, watch, 1);
    pv_resource_handle_t watched{0x0001, {1, 2, 3, 4}};
    constexpr int kRounds = 200;
    // The session thread updates while a framework thread reports; each
    // report is either a whole occurrence or the initial record.
    std::thread session([&] {
        for (int i = 0; i < kRounds; ++i) {
            // The loop's number goes in as the error number, so successive records differ, while
            // "lost" and "node" mark both ends of a whole one.
            condOccur u{1, i, "lost", 0, 0, 0, &watched, "r", "node", nullptr};
            r->updateCondOccur(u);
        }
    });
    DynAnswer reports;
    pv_uint32_t ids[] = {kCondConditionOccur};
    // These reports pass their own response, so they go to reports and leave the count of
    // notifications alone.
    for (int i = 0; i < kRounds; ++i) r->reportDynAttributeValues(ids, 1, &reports);
    // Both lists are read after the join, when no thread adds to them any more.
    session.join();
    // Accepts two forms: the initial record, or one that starts with "1|", holds "lost" and ends
    // in "|node". A mixture of both would fit neither.
    for (const std::string &text : reports.occur)
        EXPECT_TRUE(text.rfind("0|0|Default|", 0) == 0 ||
                    (text.rfind("1|", 0) == 0 && text.find("|lost|") != std::string::npos &&
                     text.size() > 4 && text.substr(text.size() - 5) == "|node"))
            << text;
    // Notifications come from the updates alone, one each, so none may be lost or doubled by the
    // reports running beside them.
    EXPECT_EQ(r->notified.occur.size(), static_cast<size_t>(kRounds)) << "every update reported";
    r->deleteRcp();
}

}  // namespace

namespace {

TEST_F(ConditionClass, ConfigChangedReportedOnceAfterASetWhileMonitored) {
    pv_resource_handle_t h = define("c");
    pv_resource_handle_t other = h;
    other.id.id4 ^= 0x5a5a;
    // A stored row of the condition's own, as a start finds it.
    pv_value_t handle{}, name{};
    handle.ptr_rsrc_handle = &other;
    name.ptr_char = const_cast<char *>("watched");
    pv_char_t *cols[] = {const_cast<pv_char_t *>("ResourceHandle"),
                         const_cast<pv_char_t *>("Name")};
    pv_value_t *slots[] = {&handle, &name};
    pv_data_type_t types[] = {PV_RSRC_HANDLE_PTR, PV_CHAR_PTR};
    // Column names, value pointers and types are parallel arrays. Without a row under this handle
    // the sets below would have nothing to change.
    rccp->getTable()->addRow(cols, slots, types, 2);
    auto *r = new WatchedRcp(&other, rccp);
    // A set that succeeds answers nothing, which the helper checks each time.
    auto setSeverity = [&](pv_uint32_t s) {
        IdAnswer answer;
        rm_attribute_value a[] = {attr(kCondSeverity, PV_UINT32, u32(s))};
        r->setAttributeValues(&answer, a, 1);
        EXPECT_TRUE(answer.answers.empty());
    };
    setSeverity(1);
    // The change was made before anyone watched, so the first answer after monitoring starts is 0
    // as well.
    EXPECT_EQ(r->getConfigChanged(), 0u) << "not monitored: nothing kept";
    DynAnswer started;
    rm_monitoring_data watch[] = {{kCondConfigChanged, 0}};
    r->startMonitoringResourceAttrs(&started, watch, 1);
    ASSERT_EQ(started.answers.size(), 1u);
    EXPECT_EQ(started.answers[0].value, "0");
    setSeverity(2);
    ASSERT_EQ(r->notified.answers.size(), 1u);
    // The set itself notified the change, with no report asked for.
    EXPECT_EQ(r->notified.answers[0].value, "1");
    DynAnswer again;
    pv_uint32_t ids[] = {kCondConfigChanged};
    r->reportDynAttributeValues(ids, 1, &again);
    ASSERT_EQ(again.answers.size(), 1u);
    // Reading the value as 1 in the notification already reset it, so the next report says 0.
    EXPECT_EQ(again.answers[0].value, "0") << "cleared once reported";
    r->deleteRcp();
}

// ---- the monitoring half against a scripted client library ----

// Sessions, registrations and definitions as the client library answers
// them; dispatch waits until its session is ended or lost on cue.
struct Script {
    // The dispatch threads, the registration thread and the test meet in this object; dispatch and
    // the held retry sleep on cv under this lock.
    std::mutex m;
    std::condition_variable cv;
    std::map<mc_sess_hndl_t, int> state;  // 0 live, 1 lost on cue, 2 ended
    // The first session started is 50, the next 51 and so on, and the expected logs rely on these
    // numbers.
    mc_sess_hndl_t next = 50;
    // How many of the coming session starts fail, counted down by sStart.
    int failStarts = 0;
    bool managed = false;
    std::vector<std::string> managedNames;
    // Makes each unregistration answer with an error, though the call itself still succeeds.
    bool failUnreg = false;
    std::vector<std::string> log;
    struct Reg {
        mc_event_cb_t *cb;
        void *token;
    };
    // Callbacks stay here after an unregistration, so a test can deliver an event that comes too
    // late.
    std::vector<Reg> regs;
    struct ClassReg {
        mc_class_event_cb_t *cb;
        void *token;
    };
    std::vector<ClassReg> classRegs;
    std::map<std::string, mc_registration_id_t> ids;  // by session and expression
    // Ids count up from 1 over all sessions, so "unreg 50 2" in a log means the second
    // registration made.
    mc_registration_id_t nextReg = 1;
    std::vector<unsigned> slept;  // the retry waits, in milliseconds
    bool holdRetry = false;       // the retry's wait lasts until released
    // Strings and arrays that a response points to. sFree releases the response block alone, so
    // the script keeps the rest until it ends.
    std::vector<char *> keep;
    ~Script() {
        for (char *p : keep) free(p);
    }
    // Does not lock, since its callers already hold m.
    char *dup(const std::string &s) {
        keep.push_back(strdup(s.c_str()));
        return keep.back();
    }
    // Takes the lock, so code already holding m must add to log directly, as sReg does; the mutex
    // is not recursive.
    void note(const std::string &line) {
        std::lock_guard<std::mutex> g(m);
        log.push_back(line);
    }
    // Empties the log as it reads it, so each comparison covers just the calls since the last one.
    std::vector<std::string> takeLog() {
        std::lock_guard<std::mutex> g(m);
        std::vector<std::string> out;
        out.swap(log);
        return out;
    }
    // Wakes the dispatch of this session, which then returns 1 as for a broken connection.
    void lose(mc_sess_hndl_t s) {
        std::lock_guard<std::mutex> g(m);
        state[s] = 1;
        cv.notify_all();
    }
};
Script *script;

int sStart(pv_contact_t *, pv_uint32_t, mc_session_opts_t, mc_sess_hndl_t *session) {
    std::lock_guard<std::mutex> g(script->m);
    if (script->failStarts > 0) {
        // A failed start uses up no handle, so the session after 50 is 51 however many attempts
        // failed in between.
        --script->failStarts;
        return 1;
    }
    *session = script->next++;
    // The entry must exist before dispatch is called, as an unknown session counts there as an
    // error.
    script->state[*session] = 0;
    return 0;
}
int sEnd(mc_sess_hndl_t s) {
    std::lock_guard<std::mutex> g(script->m);
    script->state[s] = 2;
    // Wakes the dispatch thread of this session, which could not end before its 30 s otherwise.
    script->cv.notify_all();
    return 0;
}
int sDispatch(mc_sess_hndl_t s, mc_dispatch_opts_t) {
    std::unique_lock<std::mutex> g(script->m);
    if (script->state.count(s) == 0) return 1;
    // Bounded: a test that failed half-way still ends.
    script->cv.wait_for(g, std::chrono::seconds(30), [s] { return script->state[s] != 0; });
    // 1 means the session was lost on cue; an ended session, or one whose wait ran out, gives 4.
    return script->state[s] == 1 ? 1 : 4;
}
// One function releases every kind of response, because the scripted calls all allocate theirs
// with calloc.
int sFree(void *p) {
    free(p);
    return 0;
}
// This call and the two after it fail, so nothing is sent to an audit log or defined through the
// library. The tests read the records from TestCond instead.
int sNoAudit(mc_sess_hndl_t, mc_enumerate_rsp_t **, pv_uint32_t *, const pv_char_t *,
             const pv_char_t *) {
    return 1;
}
int sNoDefine(mc_sess_hndl_t, mc_define_rsrc_rsp_t **, const pv_char_t *, const mc_attribute_t *,
              pv_uint32_t, const pv_structured_data_t *) {
    return 1;
}
int sNoAction(mc_sess_hndl_t, mc_action_cb_t *, void *, pv_resource_handle_t, const pv_char_t *,
              const pv_structured_data_t *) {
    return 1;
}
int sReg(mc_sess_hndl_t s, mc_reg_rsp_t **out, mc_reg_opts_t options, const pv_char_t *,
         const pv_char_t *, const pv_char_t *const *, pv_uint32_t, const pv_char_t *expr,
         const pv_char_t *rearm, mc_event_cb_t *cb, void *token) {
    auto *rsp = static_cast<mc_reg_rsp_t *>(calloc(1, sizeof(mc_reg_rsp_t)));
    *out = rsp;
    // A judgement is answered at once and not logged, so the log shows real registrations alone.
    // Every expression is valid here.
    if (options & MC_REG_OPTS_NO_REG) {
        rsp->mc_error.mc_errnum = 0x30026;
        return 0;
    }
    std::lock_guard<std::mutex> g(script->m);
    // The text needs an event expression that is not null; a rearm expression is just marked as
    // present.
    script->log.push_back("reg " + std::to_string(s) + " " + expr + (rearm ? " rearm" : ""));
    script->regs.push_back({cb, token});
    rsp->mc_registration_id = script->nextReg++;
    // A condition registered again on the same session replaces the entry, so the map gives the
    // latest id.
    script->ids[std::to_string(s) + " " + expr] = rsp->mc_registration_id;
    return 0;
}
int sUnreg(mc_sess_hndl_t s, mc_unreg_rsp_t **out, mc_registration_id_t id) {
    auto *rsp = static_cast<mc_unreg_rsp_t *>(calloc(1, sizeof(mc_unreg_rsp_t)));
    *out = rsp;
    script->note("unreg " + std::to_string(s) + " " + std::to_string(id));
    // The failure is put into the response while the call returns 0, so the monitor has to look at
    // both.
    if (script->failUnreg) rsp->mc_error.mc_errnum = 0x30010;
    return 0;
}
int sClassReg(mc_sess_hndl_t, mc_reg_rsp_t **out, mc_reg_opts_t, const pv_char_t *cls,
              const pv_char_t *const *, pv_uint32_t, const pv_char_t *expr, const pv_char_t *,
              mc_class_event_cb_t *cb, void *token) {
    *out = static_cast<mc_reg_rsp_t *>(calloc(1, sizeof(mc_reg_rsp_t)));
    std::lock_guard<std::mutex> g(script->m);
    script->log.push_back(std::string("class ") + cls + " " + expr);
    // The monitor registers for ResourceDefined first and ResourceUndefined second, so these are
    // entries 0 and 1 for the tests.
    script->classRegs.push_back({cb, token});
    return 0;
}
int sQdefClass(mc_sess_hndl_t, mc_qdef_rsrc_class_rsp_t **out, pv_uint32_t *n, mc_qdef_opts_t,
               const pv_char_t *cls) {
    auto *rsp =
        static_cast<mc_qdef_rsrc_class_rsp_t *>(calloc(1, sizeof(mc_qdef_rsrc_class_rsp_t)));
    *out = rsp;
    *n = 1;
    if (strcmp(cls, "ZEL.ManagedNode") == 0) {
        // An error in the answer for the managed node class is how the monitor learns that none
        // are installed.
        if (!script->managed) rsp->mc_error.mc_errnum = 0x30001;
    } else {
        std::lock_guard<std::mutex> g(script->m);
        // The display name is the class's name with " shown", so a passed event tells where its
        // text came from.
        rsp->mc_display_name = script->dup(std::string(cls) + " shown");
    }
    return 0;
}
int sQdefDattr(mc_sess_hndl_t, mc_qdef_dattr_rsp_t **out, pv_uint32_t *n, mc_qdef_opts_t,
               const pv_char_t *, pv_uint32_t, const pv_char_t *const *names, pv_uint32_t) {
    auto *rsp = static_cast<mc_qdef_dattr_rsp_t *>(calloc(1, sizeof(mc_qdef_dattr_rsp_t)));
    *out = rsp;
    *n = 1;
    std::lock_guard<std::mutex> g(script->m);
    rsp->mc_display_name = script->dup(std::string(names[0]) + " shown");
    return 0;
}
int sQuery(mc_sess_hndl_t, mc_query_rsp_t **out, pv_uint32_t *n, const pv_char_t *,
           const pv_char_t *, const pv_char_t *const *, pv_uint32_t) {
    std::lock_guard<std::mutex> g(script->m);
    size_t count = script->managedNames.size();
    // One element more than needed, so calloc is not asked for a size of 0 when no nodes are
    // listed.
    auto *rsp = static_cast<mc_query_rsp_t *>(calloc(count + 1, sizeof(mc_query_rsp_t)));
    auto *attrs = static_cast<mc_attribute_t *>(calloc(count + 1, sizeof(mc_attribute_t)));
    // The attributes form a separate block that sFree does not see, so the script takes it over.
    script->keep.push_back(reinterpret_cast<char *>(attrs));
    for (size_t i = 0; i < count; ++i) {
        attrs[i].mc_at_dtype = PV_CHAR_PTR;
        attrs[i].mc_at_value.ptr_char = script->dup(script->managedNames[i]);
        rsp[i].mc_attrs = &attrs[i];
        rsp[i].mc_attr_count = 1;
    }
    *out = rsp;
    *n = static_cast<pv_uint32_t>(count);
    return 0;
}
void sSleep(unsigned milliseconds) {
    std::unique_lock<std::mutex> g(script->m);
    // Notes the wait asked for and returns at once unless the test holds the retry, so the growing
    // waits cost no real time.
    script->slept.push_back(milliseconds);
    script->cv.wait_for(g, std::chrono::seconds(10), [] { return !script->holdRetry; });
}
// Command groups: one open group at a time, its unregistration's response
// slot and the completion kept until the test ends the group.
struct Group {
    // Where the caller wants the answer. The address is kept and written to later, so it has to
    // stay valid until the completion has been called.
    mc_unreg_rsp_t **response = nullptr;
    mc_complete_cb_t *done = nullptr;
    void *token = nullptr;
    bool failUnreg = false;
} group;
int sStartGrp(mc_sess_hndl_t s, mc_cmd_grp_opts_t options, mc_cmdgrp_hndl_t *g) {
    script->note("group " + std::to_string(s) + " " + std::to_string(options));
    *g = 77;
    return 0;
}
int sUnregAp(mc_cmdgrp_hndl_t g, mc_unreg_rsp_t **out, mc_registration_id_t id) {
    // Noted before it may fail, so the log shows the attempt in both cases.
    script->note("group unreg " + std::to_string(g) + " " + std::to_string(id));
    if (group.failUnreg) return 5;
    // The response is left unfilled on purpose: the test fills it when it ends the group.
    group.response = out;
    return 0;
}
int sSendGrp(mc_cmdgrp_hndl_t g, mc_complete_cb_t *cb, void *token) {
    script->note("group send " + std::to_string(g));
    // The completion is stored, not called, so the group stays open after the send returns.
    group.done = cb;
    group.token = token;
    return 0;
}
int sCancelGrp(mc_cmdgrp_hndl_t g) {
    script->note("group cancel " + std::to_string(g));
    return 0;
}
const ERClientCalls kMonCalls = {sStart,    sEnd,      sNoAudit,  sNoDefine,  sNoAction,  sFree,
                                 sReg,      sUnreg,    sClassReg, sQdefClass, sQdefDattr, sQuery,
                                 sDispatch, sStartGrp, sUnregAp,  sSendGrp,   sCancelGrp};

// The associations as the conditions see them.
struct FakeSink : ERCondEventSink {
    std::vector<std::string> events;  // "condition node rearm expression class-shown attr-shown"
    void propagateEvent(const condEventData &e) override {
        // The texts are joined into a string of the test's own, since the data is the caller's. A
        // missing display name is shown as "-".
        events.push_back(std::string(e.condName) + " " + e.nodeName + " " +
                         std::to_string(e.rearmFlag) + " " + e.expression + " " +
                         (e.classDisplayName ? e.classDisplayName : "-") + " " +
                         (e.dattrDisplayName ? e.dattrDisplayName : "-"));
    }
    int registerActiveRes() override { return 0; }
};

// Puts the real CondMonitor in place of the recording registration and scripts the client library
// below it.
class ConditionMonitoring : public ConditionClass {
  protected:
    const ERClientCalls *calls() override { return &kMonCalls; }
    void monitoringSetUp() override {
        // Set before the monitor is made, because every scripted call goes through this pointer.
        script = &theScript;
        monitor = new CondMonitor(rccp, &kMonCalls);
        monitor->setSink(&sink);
        // Replaces the real waits between rebuild attempts with recorded ones.
        monitor->setSleeper(sSleep);
        // From here on the class calls the monitor and no longer the fake set in SetUp.
        rccp->adoptRegistration(monitor);
    }
    void TearDown() override {
        // The manager goes first: its threads may still be inside scripted calls, which use the
        // pointer until then.
        ConditionClass::TearDown();
        script = nullptr;
    }
    // A defined condition in use by one association.
    pv_resource_handle_t inUse(const char *name, const char *rearm = nullptr) {
        std::vector<rm_attribute_value> attrs = basic(name);
        if (rearm) attrs.push_back(attr(kCondRearmExpression, PV_CHAR_PTR, str(rearm)));
        Defined d = defineWith(attrs);
        EXPECT_EQ(d.error.id, 0) << d.error.text;
        // Makes the condition's first use, which leads to the registration.
        EXPECT_EQ(rccp->regCondRcp(&d.handle), 0);
        // Registrations are done on another thread; the flush waits for them, so a test can read
        // the log straight after.
        EXPECT_TRUE(monitor->flush(10000)) << "the registration thread's jobs";
        return d.handle;
    }
    // Polls (bounded) until the records hold n templates.
    std::vector<pv_uint32_t> awaitTemplates(size_t n) {
        // 1000 rounds of 10 ms give a limit of 10 s. More than n may come back if several records
        // arrive together, and fewer if the time runs out.
        std::vector<pv_uint32_t> got;
        for (int i = 0; i < 1000 && got.size() < n; ++i) {
            std::vector<pv_uint32_t> more = rccp->takeTemplates();
            got.insert(got.end(), more.begin(), more.end());
            if (got.size() < n) usleep(10000);
        }
        return got;
    }
    // MonitorStatus as a report gives it.
    std::string monitorStatus(const pv_resource_handle_t &h) {
        ValueAnswer answer;
        rm_monitoring_data d{kCondMonitorStatus, 0};
        // Starting to monitor answers the present value at once, which makes it a way to read it.
        resource(h)->startMonitoringResourceAttrs(&answer, &d, 1);
        return answer.answers.size() == 1 ? answer.answers[0].value : "none";
    }
    // Calls the registered callback as the library would, on the calling thread and with the
    // values of one host at 95 percent.
    void deliver(const Script::Reg &reg, mc_event_flags_t flags, pv_int32_t errnum) {
        // Allocated with calloc to match sFree, the call that releases library data.
        auto *e = static_cast<mc_event_t *>(calloc(1, sizeof(mc_event_t)));
        // One set for each thread, since events are also delivered from a second thread, and still
        // valid after this function returns.
        thread_local mc_attribute_t attrs[2];
        attrs[0].mc_at_name = const_cast<char *>("PercentTotUsed");
        attrs[0].mc_at_dtype = PV_UINT32;
        attrs[0].mc_at_value.val_uint32 = 95;
        attrs[1].mc_at_name = const_cast<char *>("Name");
        attrs[1].mc_at_dtype = PV_CHAR_PTR;
        attrs[1].mc_at_value.ptr_char = const_cast<char *>("host1");
        e->mc_event_flags = flags;
        e->mc_error.mc_errnum = errnum;
        e->mc_timestamp.mc_sec = 1000;
        e->mc_attrs = attrs;
        e->mc_attr_count = 2;
        reg.cb(5, e, reg.token);
    }
    Script theScript;
    CondMonitor *monitor = nullptr;
    FakeSink sink;
};

TEST_F(ConditionMonitoring, StartUpOpensTheLocalSessionAndFollowsManagedNodes) {
    // Set before StartUp, which asks whether managed nodes exist and reads their names.
    theScript.managed = true;
    theScript.managedNames = {"n1", "n2"};
    EXPECT_EQ(rccp->StartUp(), 0);
    // 50 is the first handle the script gives out.
    EXPECT_EQ(rccp->getHUBsesshndl(), 50u);
    EXPECT_EQ(gblManagedNodeInstalled.load(), 1);
    EXPECT_EQ(theScript.takeLog(),
              (std::vector<std::string>{"class ZEL.ManagedNode ResourceDefined",
                                        "class ZEL.ManagedNode ResourceUndefined"}));
    // A second reading lists no name twice.
    monitor->getAllManagedNodes();
    ManagedNodeList *list = rccp->getItsNodeList();
    int listed = 0;
    // A slot may be empty, so slots with a name are counted, not slots as such.
    for (int i = 0; i < list->numSlots(); ++i) listed += list->getNodeName(i) != nullptr;
    EXPECT_EQ(listed, 2);
    EXPECT_TRUE(list->isNodeNameExisted("n1") && list->isNodeNameExisted("n2"));
}

TEST_F(ConditionMonitoring, WithoutManagedNodesOnlyTheLocalNodeIsWatched) {
    EXPECT_EQ(rccp->StartUp(), 0);
    EXPECT_EQ(gblManagedNodeInstalled.load(), 0);
    EXPECT_TRUE(theScript.takeLog().empty()) << "no class registration of managed nodes";
    // Both names are returned as memory the caller has to free.
    char *shown = getClassDisplayName(&kMonCalls, 50, "ZEL.Host");
    char *attr = getDattrDisplayName(&kMonCalls, 50, "ZEL.Host", "PercentTotUsed");
    EXPECT_STREQ(shown, "ZEL.Host shown");
    EXPECT_STREQ(attr, "PercentTotUsed shown");
    free(shown);
    free(attr);
}

TEST_F(ConditionMonitoring, RegistrationCountsFollowTheUsers) {
    ASSERT_EQ(rccp->StartUp(), 0);
    Defined d = defineWith(basic("c"));
    ASSERT_EQ(d.error.id, 0) << d.error.text;
    rm_attribute_value nodes{kCondNodeNames, PV_UNKNOWN, {}};
    cu_error_t *e = nullptr;
    // Reads the row directly, to show that a default node list was stored although the define gave
    // none.
    ASSERT_EQ(resource(d.handle)->getPersResourceAttrsFromTable(&nodes, 1, &e), 0);
    ASSERT_TRUE(nodes.rm_value.ptr_array && nodes.rm_value.ptr_array->element_count == 1);
    EXPECT_STREQ(nodes.rm_value.ptr_array->elements[0].ptr_char, "localnode") << "the default";
    // A single free releases the array together with its texts.
    free(nodes.rm_value.ptr_array);
    struct Step {
        const char *what;
        // True adds a user through regCondRcp, false takes one away.
        bool reg;
        int rc;
        // The count runs 1, 2, 1, 0 and hubd is called just on the way from 0 to 1 and from 1 to
        // 0. One leave too many answers 309 and calls nothing.
        std::vector<std::string> log;
        std::vector<pv_uint32_t> templates;
    } steps[] = {
        {"first user registers", true, 0, {"reg 50 PercentTotUsed > 90"}, {1}},
        {"second user only counts", true, 0, {}, {}},
        {"one user leaves", false, 0, {}, {}},
        {"the last user unregisters", false, 0, {"unreg 50 1"}, {3}},
        {"nothing left", false, 309, {}, {}},
        {"a new first user", true, 0, {"reg 50 PercentTotUsed > 90"}, {1}},
    };
    for (const Step &s : steps) {
        int rc = s.reg ? rccp->regCondRcp(&d.handle) : rccp->unregCondRcp(&d.handle);
        EXPECT_EQ(rc, s.rc) << s.what;
        // The calls and records are made by the registration thread, so they are complete only
        // after the flush.
        EXPECT_TRUE(monitor->flush(10000)) << s.what;
        EXPECT_EQ(theScript.takeLog(), s.log) << s.what;
        EXPECT_EQ(rccp->takeTemplates(), s.templates) << s.what;
    }
    pv_resource_handle_t none{};
    // A handle of zeros names no condition and is refused as unknown.
    EXPECT_EQ(rccp->regCondRcp(&none), 0x10008);
}

TEST_F(ConditionMonitoring, EventsByKindGoToAuditAndAssociations) {
    ASSERT_EQ(rccp->StartUp(), 0);
    inUse("c", "PercentTotUsed < 80");
    // Event and rearm expression share one registration, so a single callback receives both kinds.
    ASSERT_EQ(theScript.regs.size(), 1u);
    // Drops the record of the registration itself.
    rccp->takeTemplates();
    struct Case {
        const char *what;
        mc_event_flags_t flags;
        pv_int32_t errnum;
        // A refresh that finds the expression true gives two records, 22 for the refresh and 5 for
        // the event, and is passed on. Errors and a false refresh are recorded but not passed.
        std::vector<pv_uint32_t> templates;
        // A rearm event carries the rearm expression, here "PercentTotUsed < 80", in place of the
        // event expression.
        std::vector<std::string> passed;
    } cases[] = {
        {"event",
         0,
         0,
         {5},
         {"c localnode 0 PercentTotUsed > 90 ZEL.Host shown PercentTotUsed shown"}},
        {"rearm",
         MC_EVENT_RE_ARM,
         0,
         {5},
         {"c localnode 1 PercentTotUsed < 80 ZEL.Host shown PercentTotUsed shown"}},
        {"refresh false", MC_EVENT_REFRESH | MC_EVENT_EXPR_FALSE, 0, {22}, {}},
        {"refresh true",
         MC_EVENT_REFRESH,
         0,
         {22, 5},
         {"c localnode 0 PercentTotUsed > 90 ZEL.Host shown PercentTotUsed shown"}},
        {"unassign", MC_EVENT_UNASSIGN, 0, {23}, {}},
        {"resource gone", 0, 0x40002, {23}, {}},
        {"attribute failed", 0, 0x40003, {24}, {}},
        {"other error", 0, 0x40005, {6}, {}},
    };
    for (const Case &c : cases) {
        sink.events.clear();
        deliver(theScript.regs[0], c.flags, c.errnum);
        EXPECT_EQ(rccp->takeTemplates(), c.templates) << c.what;
        EXPECT_EQ(sink.events, c.passed) << c.what;
    }
}

TEST_F(ConditionMonitoring, ALostSessionIsRebuiltAfterTheRetryAndRegisteredAgain) {
    ASSERT_EQ(rccp->StartUp(), 0);
    pv_resource_handle_t h = inUse("c");
    rccp->takeTemplates();
    theScript.takeLog();
    EXPECT_EQ(monitorStatus(h), "1");
    {
        // Both settings must be in place before the loss, as the rebuild starts at once. One
        // failure and a held retry keep the session lost while the status is checked.
        std::lock_guard<std::mutex> g(theScript.m);
        theScript.failStarts = 1;
        theScript.holdRetry = true;
    }
    theScript.lose(50);
    // Lost: template 30 and MonitorStatus 2 while the first rebuild has
    // failed; the next, after the first wait, gives session 51, where the
    // condition is registered again.
    EXPECT_EQ(awaitTemplates(1), (std::vector<pv_uint32_t>{30}));
    // The retry is still held, so this reading cannot race with the rebuild.
    EXPECT_EQ(monitorStatus(h), "2");
    {
        std::lock_guard<std::mutex> g(theScript.m);
        theScript.holdRetry = false;
        // Wakes the held wait, which would otherwise last up to 10 s.
        theScript.cv.notify_all();
    }
    // Template 20 marks the session as rebuilt.
    EXPECT_EQ(awaitTemplates(1), (std::vector<pv_uint32_t>{20}));
    EXPECT_EQ(monitorStatus(h), "1");
    // The condition was registered again without any request from a user, and on the new session.
    EXPECT_EQ(theScript.takeLog(), (std::vector<std::string>{"reg 51 PercentTotUsed > 90"}));
    std::lock_guard<std::mutex> g(theScript.m);
    EXPECT_EQ(theScript.slept, (std::vector<unsigned>{200}));
}

// hubd stays away a while: the rebuild is tried at once, then after 0.2 s,
// each wait doubling up to 10 s; once it succeeds, the next loss starts
// from 0.2 s again.
TEST_F(ConditionMonitoring, ALostSessionIsRetriedSoonThenLessOften) {
    ASSERT_EQ(rccp->StartUp(), 0);
    pv_resource_handle_t h = inUse("c");
    rccp->takeTemplates();
    {
        std::lock_guard<std::mutex> g(theScript.m);
        // Nine attempts fail, the first of them without a wait, so nine waits come before the
        // tenth succeeds.
        theScript.failStarts = 9;
    }
    theScript.lose(50);
    EXPECT_EQ(awaitTemplates(2), (std::vector<pv_uint32_t>{30, 20}));
    EXPECT_EQ(monitorStatus(h), "1");
    // The failed starts used no handles, so the new session follows 50 directly.
    EXPECT_EQ(rccp->getHUBsesshndl(), 51u);
    {
        std::lock_guard<std::mutex> g(theScript.m);
        // Doubling from 200 reaches 6400, and the next would be 12800, which the limit cuts to
        // 10000.
        EXPECT_EQ(theScript.slept,
                  (std::vector<unsigned>{200, 400, 800, 1600, 3200, 6400, 10000, 10000, 10000}));
        theScript.slept.clear();
        theScript.failStarts = 1;
    }
    // Called after the block above has released the lock, since lose takes the same one.
    theScript.lose(51);
    EXPECT_EQ(awaitTemplates(2), (std::vector<pv_uint32_t>{30, 20}));
    EXPECT_EQ(rccp->getHUBsesshndl(), 52u);
    std::lock_guard<std::mutex> g(theScript.m);
    // A single wait of 200 shows that the rebuild in between reset the doubling.
    EXPECT_EQ(theScript.slept, (std::vector<unsigned>{200}));
}

TEST_F(ConditionMonitoring, AFailedUnregistrationDropsLateEvents) {
    ASSERT_EQ(rccp->StartUp(), 0);
    pv_resource_handle_t h = inUse("c");
    // Copied while registered, so the callback and token can still be used after the
    // unregistration.
    Script::Reg reg = theScript.regs[0];
    theScript.failUnreg = true;
    EXPECT_EQ(rccp->unregCondRcp(&h), 0);
    EXPECT_TRUE(monitor->flush(10000));
    // Template 1 is the registration and 4 the unregistration that failed; one that succeeds
    // writes 3.
    EXPECT_EQ(rccp->takeTemplates(), (std::vector<pv_uint32_t>{1, 4}));
    deliver(reg, 0, 0);
    EXPECT_TRUE(rccp->takeTemplates().empty()) << "the late event is dropped";
    EXPECT_TRUE(sink.events.empty());
    // A token freed with its condition: its events find nothing either.
    theScript.failUnreg = false;
    pv_resource_handle_t g = inUse("gone");
    // The latest registration is the one of "gone".
    Script::Reg freed = theScript.regs.back();
    UndefineAnswer answer;
    rccp->undefineResources(&answer, nullptr, &g, 1);
    // The undefine's record (template 3) is written by the registration
    // thread.
    EXPECT_TRUE(monitor->flush(10000));
    rccp->takeTemplates();
    // The token is handed back as a mere value: the callback must find that it is no longer known
    // before using what it points to.
    deliver(freed, 0, 0);
    EXPECT_TRUE(rccp->takeTemplates().empty());
    EXPECT_TRUE(sink.events.empty());
}

// The unregistration sent as a command group: started, filled and sent in
// order; its end (answered with an error) frees what the group kept. A
// group whose unregistration cannot be added is cancelled, not sent.
TEST_F(ConditionMonitoring, AnUnregistrationSentAsAGroupEndsThroughItsCallback) {
    // The group is global, so what an earlier test left is cleared.
    group = Group{};
    mc_sess_hndl_t sess = 9;
    EXPECT_EQ(monitor->unregHUB_IA(nullptr, &sess, 12, nullptr), 0);
    // 77 is the group's handle from sStartGrp and 12 the registration to remove.
    EXPECT_EQ(theScript.takeLog(),
              (std::vector<std::string>{"group 9 0", "group unreg 77 12", "group send 77"}));
    ASSERT_NE(group.done, nullptr);
    // The answer's slot is still held after unregHUB_IA has returned, so it cannot be a local
    // variable of that call.
    ASSERT_NE(group.response, nullptr);
    *group.response = static_cast<mc_unreg_rsp_t *>(calloc(1, sizeof(mc_unreg_rsp_t)));
    (*group.response)->mc_error.mc_errnum = 0x30010;
    // Plays the library at the end of the group. The answer is filled in first, because the
    // completion reads and releases it.
    group.done(sess, 0, group.token);

    group = Group{};
    group.failUnreg = true;
    // Returns the code sUnregAp gave, so the caller learns why nothing was sent.
    EXPECT_EQ(monitor->unregHUB_IA(nullptr, &sess, 13, nullptr), 5);
    EXPECT_EQ(theScript.takeLog(),
              (std::vector<std::string>{"group 9 0", "group unreg 77 13", "group cancel 77"}));
    // No completion was handed over, so no callback will come for the cancelled group.
    EXPECT_EQ(group.done, nullptr);
}

// The session threads and the unregister thread run in the manager's
// thread slots, as every callback thread of the manager does: after the
// start, the slots that are left are those less the test's own dispatch
// thread and these two.
TEST_F(ConditionMonitoring, SessionThreadsRunInTheManagersSlots) {
    EXPECT_EQ(rccp->StartUp(), 0);
    int left = 0;
    for (;;) {
        // Never started: the slot stays taken, and the manager deletes it.
        auto *idle = new RMRunnableV1(0, 0, 1, 1);
        try {
            // Each success takes one slot, so the number of successes is the number of free slots.
            rmcp->startCallbackThread(nullptr, idle);
        } catch (const RMTooManyThreadsV1 &) {
            // The refused runnable was not taken over, so it is deleted here.
            delete idle;
            break;
        }
        ++left;
    }
    EXPECT_EQ(left, RMRmcpV1::kMaxThreads - 3);
}

TEST_F(ConditionMonitoring, ManagedNodesDefinedAndRemovedFollowTheStarConditions) {
    theScript.managed = true;
    theScript.managedNames = {"n1"};
    ASSERT_EQ(rccp->StartUp(), 0);
    ASSERT_EQ(theScript.classRegs.size(), 2u);
    theScript.takeLog();
    // The two expressions differ, so the log tells which condition a registration belongs to.
    std::vector<rm_attribute_value> all = basic("all", "PercentTotUsed > 1"),
                                    named = basic("named", "PercentTotUsed > 2");
    all.push_back(attr(kCondNodeNames, PV_CHAR_PTR_ARRAY, names(v, {"*"})));
    named.push_back(attr(kCondNodeNames, PV_CHAR_PTR_ARRAY, names(v, {"n1"})));
    Defined a = defineWith(all), n = defineWith(named);
    ASSERT_EQ(a.error.id, 0) << a.error.text;
    ASSERT_EQ(n.error.id, 0) << n.error.text;
    ASSERT_EQ(rccp->regCondRcp(&a.handle), 0);
    ASSERT_EQ(rccp->regCondRcp(&n.handle), 0);
    ASSERT_TRUE(monitor->flush(10000));
    // The remote node's session starts on its dispatch thread, which
    // registers what the node needs: the log is awaited as a set.
    auto await = [&](std::set<std::string> want, const char *what) {
        // Lines are gathered over several readings, as they may arrive in any order and in parts.
        // An unexpected line keeps the sets unequal and fails the check when the 10 s are over.
        std::set<std::string> got;
        for (int i = 0; i < 1000 && got != want; ++i) {
            for (const std::string &line : theScript.takeLog()) got.insert(line);
            if (got != want) usleep(10000);
        }
        EXPECT_EQ(got, want) << what;
    };
    // Session 50 is the local one, so n1's is 51.
    await({"reg 51 PercentTotUsed > 1", "reg 51 PercentTotUsed > 2"}, "both on n1");

    theScript.managedNames = {"n1", "n2"};
    auto classEvent = [&](int which) {
        // The event is empty, so the monitor has to read the list of nodes again to learn what
        // changed.
        auto *e = static_cast<mc_class_event_t *>(calloc(1, sizeof(mc_class_event_t)));
        theScript.classRegs[which].cb(50, e, theScript.classRegs[which].token);
    };
    // Entry 0 is the registration for nodes that were defined.
    classEvent(0);
    // The condition that names n1 has no business on n2, so one line is expected.
    await({"reg 52 PercentTotUsed > 1"}, "the star condition on the new node n2");

    // n1 goes: the star condition leaves it; the one that names it stays.
    theScript.managedNames = {"n2"};
    // Entry 1 is the registration for nodes that were removed.
    classEvent(1);
    mc_registration_id_t id;
    {
        std::lock_guard<std::mutex> g(theScript.m);
        // The order in which both conditions registered on n1 is not fixed, so the id is looked
        // up.
        id = theScript.ids["51 PercentTotUsed > 1"];
    }
    await({"unreg 51 " + std::to_string(id)}, "the star condition off n1");
    // The node list is shared with the monitor's threads, so it is read under the class's lock.
    rccp->lock();
    EXPECT_FALSE(rccp->getItsNodeList()->isNodeNameExisted("n1"));
    EXPECT_TRUE(rccp->getItsNodeList()->isNodeNameExisted("n2"));
    rccp->unlock();
}

// ---- the association class over the condition and event response classes ----

class RecordingQueue : public ERCommandQ {
  public:
    // Takes the command over and runs nothing, so the tests see what would have been started.
    int AddRunCommand(RunCommand *c) override {
        std::lock_guard<std::mutex> g(m);
        commands.emplace_back(c);
        return 0;
    }
    // Returns the command lines in the order they were added and deletes the commands, so the next
    // call starts empty.
    std::vector<std::string> commandLines() {
        std::lock_guard<std::mutex> g(m);
        std::vector<std::string> out;
        for (auto &c : commands) out.push_back(c->getCommand());
        commands.clear();
        return out;
    }
    std::mutex m;
    std::vector<std::unique_ptr<RunCommand>> commands;
};

class ActionAnswer : public Answering<RMActionResponseV1> {
  public:
    int actionResponse(int, pv_structured_data_t *d) override {
        // An entry has two elements, a number and a handle; it is noted as the number and the
        // first part of the handle's id.
        if (d && d->element_count == 2)
            entries.push_back(std::to_string(d->elements[0].value.val_int32) + " " +
                              std::to_string(d->elements[1].value.ptr_rsrc_handle->id.id1));
        return 0;
    }
    int actionErrorResponse(int, cu_error_t *e) override {
        error = seen(e);
        return 0;
    }
    int sendResponse() override { return 0; }
    // Counts the completion and returns 0, as the comma yields its right side.
    int responseComplete() override { return ++completed, 0; }
    std::vector<std::string> entries;
    ErrorSeen error;
    int completed = 0;
};

class AssociationClass : public ConditionMonitoring {
  protected:
    void monitoringSetUp() override {
        // The base makes the monitor, which this fixture then connects to the real association
        // class in place of FakeSink.
        ConditionMonitoring::monitoringSetUp();
        responses = static_cast<EventResponseRccp *>(
            initEventResponse("ZEL.EventResponse", RM_OBJECT_BASIC, rmcp));
        // Set before any event can arrive, so that no command is really run.
        responses->setERCommandQ(&queue);
        assoc = static_cast<AssociationRccp *>(
            initAssociation("ZEL.Association", RM_OBJECT_BASIC, rmcp));
        // Events now go from the monitor to the associations, from there to the responses, and end
        // as commands in the queue.
        monitor->setSink(assoc);
        ASSERT_EQ(assoc->StartUp(), 0);
    }
    void TearDown() override {
        // The classes go with the manager, before the queue they use.
        ConditionMonitoring::TearDown();
    }
    pv_resource_handle_t response(const char *name) {
        // One action whose command line is the response's own name, so a command line in the queue
        // tells which response ran.
        pv_value_t action{};
        action.ptr_sd = v.sd({el(PV_CHAR_PTR, str("a")), el(PV_UINT32_ARRAY, empty()),
                              el(PV_UINT32_ARRAY, empty()), el(PV_UINT32_ARRAY, empty()),
                              el(PV_CHAR_PTR, str(name)), el(PV_UINT32, u32(3)),
                              el(PV_UINT32, u32(0)), el(PV_INT32, i32(0)), el(PV_UINT32, u32(0))});
        pv_value_t actions{};
        actions.ptr_array = v.arr({action});
        std::vector<rm_attribute_value> attrs = {attr(kERName, PV_CHAR_PTR, str(name)),
                                                 attr(kERActions, PV_SD_PTR_ARRAY, actions)};
        DefineAnswer answer;
        responses->defineResource(&answer, nullptr, attrs.data(), 2);
        EXPECT_EQ(answer.error.id, 0) << answer.error.text;
        return answer.handle;
    }
    pv_value_t empty() {
        pv_value_t a{};
        a.ptr_array = v.arr({});
        return a;
    }
    pv_resource_handle_t condition(const char *name, const char *expr) {
        Defined d = defineWith(basic(name, expr));
        EXPECT_EQ(d.error.id, 0) << d.error.text;
        return d.handle;
    }
    // The value holds the address of h, so the handle is taken by reference and must outlive the
    // request.
    static pv_value_t rh(pv_resource_handle_t &h) {
        pv_value_t x{};
        x.ptr_rsrc_handle = &h;
        return x;
    }
    // The definition's error text ("" when defined); the handle through h.
    std::string associate(std::vector<rm_attribute_value> attrs,
                          pv_resource_handle_t *h = nullptr) {
        DefineAnswer answer;
        assoc->defineResource(&answer, nullptr, attrs.data(),
                              static_cast<pv_uint32_t>(attrs.size()));
        // An active association registers its condition on the registration thread; after the
        // flush the log is complete.
        EXPECT_TRUE(monitor->flush(10000));
        if (h) *h = answer.handle;
        return answer.error.text;
    }
    // Both handles are parameters by value, and they live until the define is over, which is as
    // long as rh needs them.
    pv_resource_handle_t link(pv_resource_handle_t c, pv_resource_handle_t r, pv_uint32_t flag) {
        pv_resource_handle_t h{};
        EXPECT_EQ(associate({attr(kAssocConditionHandle, PV_RSRC_HANDLE_PTR, rh(c)),
                             attr(kAssocEventResponseHandle, PV_RSRC_HANDLE_PTR, rh(r)),
                             attr(kAssocActiveFlag, PV_UINT32, u32(flag))},
                            &h),
                  "");
        return h;
    }
    // Returns the error texts joined together, so "" means that every attribute was accepted.
    std::string set(pv_resource_handle_t h, std::vector<rm_attribute_value> values) {
        IdAnswer answer;
        auto *rcp = static_cast<AssociationRcp *>(assoc->findRcpByHandle(&h));
        rcp->setAttributeValues(&answer, values.data(), static_cast<pv_uint32_t>(values.size()));
        EXPECT_TRUE(monitor->flush(10000));
        std::string out;
        for (const AttrAnswer &a : answer.answers) out += a.error.text;
        return out;
    }
    void undefineAssoc(pv_resource_handle_t h) {
        UndefineAnswer answer;
        assoc->undefineResources(&answer, nullptr, &h, 1);
        EXPECT_TRUE(monitor->flush(10000));
    }
    std::vector<pv_resource_handle_t> associations() {
        EnumAnswer answer;
        assoc->enumerateResources(&answer);
        return answer.handles;
    }
    RecordingQueue queue;
    EventResponseRccp *responses = nullptr;
    AssociationRccp *assoc = nullptr;
};

TEST_F(AssociationClass, DefineRefusesWhatTheClassForbids) {
    pv_resource_handle_t c = condition("c", "PercentTotUsed > 90"), r = response("r");
    pv_resource_handle_t nowhere{};
    // An id that belongs to no condition and no response.
    nowhere.id.id1 = 77;
    // Takes the handle by reference: the attribute stores its address, and a copy would be gone
    // when the lambda returns.
    auto cond = [&](pv_resource_handle_t &h) {
        return attr(kAssocConditionHandle, PV_RSRC_HANDLE_PTR, rh(h));
    };
    auto resp = [&](pv_resource_handle_t &h) {
        return attr(kAssocEventResponseHandle, PV_RSRC_HANDLE_PTR, rh(h));
    };
    struct Case {
        // The order counts for the last two cases: the pair has to be defined before it can be
        // refused as a repetition.
        const char *what;
        std::vector<rm_attribute_value> attrs;
        const char *text;  // start of the message, "" for a definition
    } cases[] = {
        {"no response", {cond(c)}, "2636-013 Attribute \"EventResponseHandle\""},
        {"variety given", {attr(kAssocVariety, PV_UINT32, u32(1)), cond(c), resp(r)}, "2636-002"},
        {"flag 2", {cond(c), resp(r), attr(kAssocActiveFlag, PV_UINT32, u32(2))}, "2636-058"},
        {"unknown condition", {cond(nowhere), resp(r)}, "2636-051"},
        {"unknown response", {cond(c), resp(nowhere)}, "2636-052"},
        {"repeated", {cond(c), cond(c), resp(r)}, "2636-006"},
        {"defined", {cond(c), resp(r)}, ""},
        {"the same pair again", {cond(c), resp(r)}, "2636-059"},
    };
    // For the case with an empty text this compares an empty prefix; the count below shows that
    // the definition went through.
    for (Case &k : cases) EXPECT_EQ(associate(k.attrs).substr(0, strlen(k.text)), k.text) << k.what;
    EXPECT_EQ(associations().size(), 1u);
    EXPECT_TRUE(theScript.takeLog().empty()) << "an inactive association registers nothing";
}

TEST_F(AssociationClass, RegistrationsFollowTheActiveAssociations) {
    pv_resource_handle_t c1 = condition("c1", "PercentTotUsed > 1"),
                         c2 = condition("c2", "PercentTotUsed > 2");
    pv_resource_handle_t r1 = response("r1"), r2 = response("r2");
    theScript.takeLog();
    // Gets registration id 1, the one the later move removes.
    pv_resource_handle_t a1 = link(c1, r1, 1);
    EXPECT_EQ(theScript.takeLog(), (std::vector<std::string>{"reg 50 PercentTotUsed > 1"}));
    pv_resource_handle_t a2 = link(c1, r2, 1);
    EXPECT_TRUE(theScript.takeLog().empty()) << "a second active association only counts";
    // The steps build on one another, each starting from the associations as the last one left
    // them.
    struct Step {
        const char *what;
        pv_resource_handle_t *assoc;
        std::vector<rm_attribute_value> values;
        // In the move the new condition is registered before the old one is released. The last
        // step sets the flag and the condition together and adds a single user to c2, which
        // already has a registration.
        std::vector<std::string> log;
    } steps[] = {
        {"one of two leaves", &a1, {attr(kAssocActiveFlag, PV_UINT32, u32(0))}, {}},
        {"the registration moves",
         &a2,
         {attr(kAssocConditionHandle, PV_RSRC_HANDLE_PTR, rh(c2))},
         {"reg 50 PercentTotUsed > 2", "unreg 50 1"}},
        {"active with a new condition counts once",
         &a1,
         {attr(kAssocActiveFlag, PV_UINT32, u32(1)),
          attr(kAssocConditionHandle, PV_RSRC_HANDLE_PTR, rh(c2))},
         {}},
    };
    for (Step &s : steps) {
        EXPECT_EQ(set(*s.assoc, s.values), "") << s.what;
        EXPECT_EQ(theScript.takeLog(), s.log) << s.what;
    }
    // a2 already joins c2 with r2, so naming c2 again asks for a pair that exists and is refused.
    EXPECT_EQ(set(a2, {attr(kAssocConditionHandle, PV_RSRC_HANDLE_PTR, rh(c2))}).substr(0, 8),
              "2636-059")
        << "a pair another association has";
    undefineAssoc(a2);
    EXPECT_TRUE(theScript.takeLog().empty()) << "one user of c2 is left";
    undefineAssoc(a1);
    // c2 got the second id when it was registered, and its last user has now gone.
    EXPECT_EQ(theScript.takeLog(), (std::vector<std::string>{"unreg 50 2"}));
}

TEST_F(AssociationClass, AnEventGoesToTheResponsesOfTheActiveAssociationsInRowOrder) {
    pv_resource_handle_t c = condition("c", "PercentTotUsed > 90");
    link(c, response("first"), 1);
    link(c, response("idle"), 0);
    link(c, response("second"), 1);
    // Two active associations share the condition, so hubd knows it once.
    ASSERT_EQ(theScript.regs.size(), 1u);
    deliver(theScript.regs[0], 0, 0);
    // One event runs the two active responses in the order they were linked and leaves out "idle".
    EXPECT_EQ(queue.commandLines(), (std::vector<std::string>{"first", "second"}));
    deliver(theScript.regs[0], MC_EVENT_REFRESH | MC_EVENT_EXPR_FALSE, 0);
    EXPECT_TRUE(queue.commandLines().empty()) << "a false refresh runs nothing";
}

TEST_F(AssociationClass, UndefiningAResponseRemovesItsAssociations) {
    pv_resource_handle_t c1 = condition("c1", "PercentTotUsed > 1"),
                         c2 = condition("c2", "PercentTotUsed > 2"),
                         c3 = condition("c3", "PercentTotUsed > 3");
    pv_resource_handle_t r = response("r"), kept = response("kept");
    link(c1, r, 1);
    // Inactive, so c2 is never registered and its removal causes no call.
    link(c2, r, 0);
    link(c3, r, 1);
    // A second user of c1, through another response.
    pv_resource_handle_t other = link(c1, kept, 1);
    theScript.takeLog();
    UndefineAnswer answer;
    responses->undefineResources(&answer, nullptr, &r, 1);
    EXPECT_TRUE(monitor->flush(10000));
    std::vector<pv_resource_handle_t> left = associations();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(cu_rsrcs_are_same_1(&left[0], &other));
    // c1 keeps the other association's use; c3 had only this one.
    EXPECT_EQ(theScript.takeLog(), (std::vector<std::string>{"unreg 50 2"}));
}

TEST_F(AssociationClass, TheClassActionSetsFlagsAndAnswersStrangers) {
    pv_resource_handle_t c = condition("c", "PercentTotUsed > 90"), r = response("r");
    pv_resource_handle_t a = link(c, r, 0), stranger{};
    stranger.id.id1 = 4242;
    theScript.takeLog();
    // The action takes two parallel arrays, handles and flags. The handles are a parameter by
    // value, so the addresses collected here stay valid during the call.
    auto run = [&](std::vector<pv_resource_handle_t> hs, std::vector<pv_int32_t> flags) {
        std::vector<pv_value_t> hv, fv;
        for (auto &h : hs) {
            pv_value_t x{};
            x.ptr_rsrc_handle = &h;
            hv.push_back(x);
        }
        for (auto f : flags) fv.push_back(i32(f));
        pv_value_t harr{}, farr{};
        harr.ptr_array = v.arr(hv);
        farr.ptr_array = v.arr(fv);
        ActionAnswer answer;
        assoc->invokeClassAction(
            &answer, 0, v.sd({el(PV_RSRC_HANDLE_PTR_ARRAY, harr), el(PV_INT32_ARRAY, farr)}));
        EXPECT_EQ(answer.completed, 1);
        EXPECT_TRUE(monitor->flush(10000));
        return std::make_pair(answer.entries, answer.error.text);
    };
    auto [entries, error] = run({a, stranger}, {1, 0});
    // The known association is changed all the same; the unknown handle comes back as an entry and
    // not as an error of the action.
    EXPECT_EQ(entries, (std::vector<std::string>{"1 4242"}));
    EXPECT_EQ(error, "");
    EXPECT_EQ(theScript.takeLog(), (std::vector<std::string>{"reg 50 PercentTotUsed > 90"}));
    EXPECT_EQ(run({a}, {1}).first, std::vector<std::string>{}) << "the same flag changes nothing";
    EXPECT_TRUE(theScript.takeLog().empty());
    // Two handles and one flag: arrays of different lengths are refused.
    EXPECT_EQ(run({a, a}, {0}).second.substr(0, 8), "2636-065");
    // A flag other than 1 is stored as given and makes the association
    // inactive: its events would not reach the response.
    run({a}, {2});
    EXPECT_EQ(theScript.takeLog(), (std::vector<std::string>{"unreg 50 1"}));
    deliver(theScript.regs[0], 0, 0);
    // The callback is still in the script's list, but the event finds no active association.
    EXPECT_TRUE(queue.commandLines().empty());
    ActionAnswer bad;
    // An action id the class does not have, refused before its missing data matters.
    assoc->invokeClassAction(&bad, 3, nullptr);
    EXPECT_EQ(bad.error.text.substr(0, 8), "2636-064");
}

TEST_F(AssociationClass, AttributeRequestsAnswerEachIdAsTheClassDefinesIt) {
    pv_resource_handle_t c = condition("c", "PercentTotUsed > 90"), r = response("r");
    pv_resource_handle_t a = link(c, r, 0);
    auto text = [](const ValueAnswer &answer) {
        std::string out;
        for (const AttrAnswer &x : answer.answers)
            out += (out.empty() ? "" : " ") + std::to_string(x.id) +
                   (x.error.id ? "!" + x.error.text.substr(0, 8) : "=" + x.value);
        return out;
    };
    ValueAnswer classValues;
    // Id 0 is asked for twice and 7 does not exist. The errors are answered first, then 0 once
    // with its value.
    pv_uint32_t ids[] = {0, 0, 7};
    assoc->getClassAttributeValues(&classValues, ids, 3);
    EXPECT_EQ(text(classValues), "0!2636-006 7!2636-000 0=0");
    ValueAnswer started;
    rm_monitoring_data configChanged{2, 0};
    assoc->startMonitoringClassAttrs(&started, &configChanged, 1);
    ASSERT_EQ(started.answers.size(), 1u);
    EXPECT_EQ(started.answers[0].id, 2u);
    // The attribute is accepted for monitoring but has no value to give yet, so the answer carries
    // no data.
    EXPECT_EQ(started.answers[0].type, PV_NONE);

    struct Case {
        const char *what;
        std::vector<rm_attribute_value> values;
        const char *error;  // start of the answers' texts
    } cases[] = {
        {"the handle", {attr(kAssocResourceHandle, PV_RSRC_HANDLE_PTR, rh(a))}, "2636-005"},
        {"Name twice",
         {attr(kAssocName, PV_CHAR_PTR, str("x")), attr(kAssocName, PV_CHAR_PTR, str("y"))},
         "2636-006"},
        {"flag 2", {attr(kAssocActiveFlag, PV_UINT32, u32(2))}, "2636-058"},
        {"wrong type", {attr(kAssocName, PV_UINT32, u32(1))}, "2636-007"},
        {"a name", {attr(kAssocName, PV_CHAR_PTR, str("named"))}, ""},
    };
    // The cases run on one association, so what a refused set had stored would show in the values
    // read below.
    for (Case &k : cases) EXPECT_EQ(set(a, k.values).substr(0, strlen(k.error)), k.error) << k.what;
    // The reservation keeps the object alive past the undefine, so it can still be asked
    // afterwards.
    auto *rcp = static_cast<AssociationRcp *>(assoc->findAndReserveRcp(&a));
    ASSERT_NE(rcp, nullptr);
    ValueAnswer values;
    pv_uint32_t asked[] = {kAssocName, kAssocActiveFlag, 9};
    rcp->getAttributeValues(&values, asked, 3);
    // The name comes from the last case, and the flag is still 0 because the set to 2 was refused.
    EXPECT_EQ(text(values), "9!2636-000 1=named 3=0") << "only the last set wrote";
    // Going: every id is answered as not existing.
    undefineAssoc(a);
    ValueAnswer gone;
    rcp->getAttributeValues(&gone, asked, 2);
    EXPECT_EQ(text(gone), "1!2636-003 3!2636-003");
    // Ends the use of the object; rcp must not be touched after this.
    rcp->unreserve();
}

TEST_F(AssociationClass, EventsRaceUndefinesOfConditionsResponsesAndAssociations) {
    std::vector<pv_resource_handle_t> conds, resps;
    for (int i = 0; i < 3; ++i) {
        std::string n = "c" + std::to_string(i);
        conds.push_back(condition(n.c_str(), "PercentTotUsed > 90"));
    }
    for (int i = 0; i < 3; ++i) resps.push_back(response(("r" + std::to_string(i)).c_str()));
    std::vector<pv_resource_handle_t> links;
    // Three separate chains, so the three kinds of undefine below each cut a different one.
    for (int i = 0; i < 3; ++i) links.push_back(link(conds[i], resps[i], 1));
    // The event thread works on a copy, so it does not depend on the script's list while that may
    // change.
    std::vector<Script::Reg> regs = theScript.regs;
    ASSERT_EQ(regs.size(), 3u);
    std::atomic<bool> stop{false};
    std::thread events([&] {
        // Events keep coming without a pause until the undefines are done, so they meet every
        // stage of them.
        while (!stop)
            for (const Script::Reg &reg : regs) deliver(reg, 0, 0);
    });
    undefineAssoc(links[0]);
    UndefineAnswer a1, a2;
    // Removing the response takes its association with it, and removing the condition on the next
    // line does the same for the third.
    responses->undefineResources(&a1, nullptr, &resps[1], 1);
    rccp->undefineResources(&a2, nullptr, &conds[2], 1);
    // Waits for the unregistrations while events still arrive, so the removal itself is part of
    // the race.
    EXPECT_TRUE(monitor->flush(10000));
    stop = true;
    events.join();
    EXPECT_TRUE(associations().empty());
    // Drops the commands that were queued before the chains were cut.
    queue.commandLines();
    // Nothing left to deliver to.
    for (const Script::Reg &reg : regs) deliver(reg, 0, 0);
    // The old callbacks are called once more, now without a race, and must lead to no command.
    EXPECT_TRUE(queue.commandLines().empty());
}

}  // namespace
