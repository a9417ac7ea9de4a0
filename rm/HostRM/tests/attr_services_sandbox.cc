// The attribute services on a small test class in this process: the
// manager over the real library and the fake hub, the class's tables in the
// node's registry, and every answer taken down by recording responses.
// The monitor runs on a clock that moves only when a test says so.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pv/testing/fakehub_rm.h>

#include <cinttypes>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <pv/ZEL_HostRM_msgtbl.h>

#include <pv/testing/rm_records.h>
#include "attr_services.h"
#include "fake_clock.h"
#include "host_rm.h"
#include "rm_fixture.h"

namespace {

// SetUp writes this id and name into the node's class database, and TestClass registers under the
// same name.
constexpr std::uint16_t kClassId = 30;
constexpr const char *kClass = "ZEL.AttrTest";

using pv::testing::errorText;
using pv::testing::IdRec;
using pv::testing::Log;
using pv::testing::rendered;
// What the class's own steps were asked to do, and the notifications it
// sent, from any thread.
using Steps = pv::testing::Lines;

// Gives five groups of eight hex digits. With the prefix and four dots that is 46 characters,
// which fits the buffer with its end mark.
std::string handleText(const pv_resource_handle_t *h) {
    char text[64];
    std::snprintf(text, sizeof text, "h:%08x.%08x.%08x.%08x.%08x", h->header, h->id.id1, h->id.id2,
                  h->id.id3, h->id.id4);
    return text;
}

// Writes the id, an equals sign and the value, such as 1="first" or 0=none. The expected logs
// compare this text exactly, so a change here changes them all.
std::string valueText(const rm_attribute_value &v) {
    char text[64];
    std::string s = std::to_string(v.rm_attribute_id) + "=";
    switch (v.rm_data_type) {
        case PV_NONE:
            return s + "none";
        case PV_UINT32:
            return s + std::to_string(v.rm_value.val_uint32);
        case PV_INT64:
            return s + std::to_string(v.rm_value.val_int64);
        case PV_FLOAT64:
            // Two fixed decimals keep the text stable: 0.5 is written as 0.50.
            std::snprintf(text, sizeof text, "%.2f", v.rm_value.val_float64);
            return s + text;
        case PV_CHAR_PTR:
            return s + "\"" + v.rm_value.ptr_char + "\"";
        case PV_RSRC_HANDLE_PTR:
            return s + handleText(v.rm_value.ptr_rsrc_handle);
        default:
            return s + "type " + std::to_string(v.rm_data_type);
    }
}

// One line for a whole batch: the word, then each value after a space, as in values 0=none 2=42.
// Values that arrive in separate responses therefore show as separate lines.
std::string valuesText(const char *what, rm_attribute_value *values, pv_uint32_t count) {
    std::string s = what;
    for (pv_uint32_t i = 0; i < count; ++i) s += " " + valueText(values[i]);
    return s;
}

// How this test writes the answers: values and handles as above, an
// enumeration's end as "complete ok" or "complete with error".
struct Said : pv::testing::Style<Said> {
    static std::string value(const rm_attribute_value &v) { return valueText(v); }
    static void handle(Log &log, const pv_resource_handle_t *h) { log.push_back(handleText(h)); }
    static std::string enumError(cu_error_t *e) {
        return std::string("complete ") + (e != nullptr ? "with error" : "ok");
    }
    static std::string handleAnswer(const pv_resource_handle_t *h, cu_error_t *e) {
        return handleText(h) + " " + errorText(e);
    }
    static std::string simple(cu_error_t *e) { return "simple " + errorText(e); }
};
using ValueRec = pv::testing::ValueRecorder<Said>;
using EnumRec = pv::testing::HandlesRecorder<Said>;
using ValidateRec = pv::testing::HandleAnswersRecorder<Said>;
using SimpleRec = pv::testing::SimpleRecorder<Said>;

// ---- the test class ----------------------------------------------------

pv_uint32_t kDefaultVariety = 1;
char kFirstLabel[] = "first";

// An attribute's id is its position in the table: Variety is 0 and Label is 1. Variety is
// read-only so that refused writes can be tested, and Label starts as "first".
const RMPersAttrDef kPersClass[] = {
    {"Variety", PV_UINT32, nullptr, &kDefaultVariety, 1, RMF_PAP_READ_ONLY},
    {"Label", PV_CHAR_PTR, nullptr, kFirstLabel, 1, 0},
};
// These ids count separately from the persistent ones, so id 1 is Label there and ConfigChanged
// here. Polled is the only quantity and so the only one that the monitor asks for again.
const RMDynAttrDef kDynClass[] = {
    {"ResourceDefined", PV_NONE, nullptr, HUB_QUANTUM, 0},
    {"ConfigChanged", PV_NONE, nullptr, HUB_QUANTUM, 0},
    {"Polled", PV_INT64, nullptr, HUB_QUANTITY, 0},
};
// The tests name attributes by position: Name 0, ResourceHandle 1, Variety 2, Size 3. The first id
// out of range is 4.
const RMPersAttrDefs kPersRes[] = {
    {"Name", PV_CHAR_PTR, nullptr, nullptr, 0, RMF_PAP_PUBLIC | RMF_PAP_SELECT, {6}},
    {"ResourceHandle",
     PV_RSRC_HANDLE_PTR,
     nullptr,
     nullptr,
     0,
     RMF_PAP_SELECT | RMF_PAP_INV_FOR_DEFINE | RMF_PAP_READ_ONLY,
     {6}},
    {"Variety", PV_UINT32, nullptr, nullptr, 0, RMF_PAP_READ_ONLY, {6}},
    {"Size", PV_INT64, nullptr, nullptr, 0, 0, {6}},
};
// The test resource has variety 2. Attributes marked {6} can be monitored on it, while OldOnly,
// marked {2}, is refused with the wrong-variety error. NotComputed is accepted, but
// computeDynValues never gives it a value.
const RMDynAttrDefs kDynRes[] = {
    {"ConfigChanged", PV_UINT32, nullptr, HUB_STATE, 0, {6}},
    {"Load", PV_FLOAT64, nullptr, HUB_QUANTITY, RMF_DAP_PUBLIC, {6}},
    {"OldOnly", PV_INT64, nullptr, HUB_QUANTITY, RMF_DAP_PUBLIC, {2}},
    {"Pages", PV_INT64, nullptr, HUB_COUNTER, RMF_DAP_PUBLIC, {6}},
    {"NotComputed", PV_INT64, nullptr, HUB_QUANTITY, RMF_DAP_PUBLIC, {6}},
};

const RMAttrMessagesV1 kMessages = {"ZEL.HostRM.cat", 1, 1, 3, 5, 6, 7, cu_mesgtbl_HostRM_set};

// The numbers 2, 3, 4 and 5 are the lengths of the tables named just before them and must grow
// with those tables. New attributes belong at the end, because the tests use positions as ids.
const RMAttrClassV1 kAttrs = {
    kPersClass,
    2,
    kDynClass,
    3,
    kPersRes,
    4,
    kDynRes,
    5,
    "/ZEL/AttrTest/Class",
    "Variety",
    "/ZEL/AttrTest/Resources",
    "ResourceHandle",
    false,
    &kMessages,
    1,
    0,
};

// A resource whose overrides write what they were asked into two logs owned by the fixture: steps
// for the work requested and notes for the notifications sent. The tests learn from these logs
// which calls the base class made and in what order.
class TestRcp : public RMAttrRcpV1 {
  public:
    TestRcp(const pv_resource_handle_t *h, RMAttrRccpV1 *c, Steps *steps, Steps *notes)
        : RMAttrRcpV1(h, c, 2), itsSteps(steps), itsNotes(notes) {}
    // Done here and not left to the base destructor: a monitor pass calls the virtual
    // computeDynValues, which uses members of this class, so the resource must be out of the
    // monitor before they go.
    ~TestRcp() override { leaveMonitor(); }
    // Makes computeDynValues throw after it has logged the call, so the attempt still shows among
    // the steps.
    bool failCompute = false;

  protected:
    void computeDynValues(const pv_uint32_t *ids, pv_uint32_t count,
                          std::vector<rm_attribute_value> &values) override {
        std::string s = "compute";
        for (pv_uint32_t i = 0; i < count; ++i) s += " " + std::to_string(ids[i]);
        itsSteps->add(s);
        if (failCompute) throw RMOperErrorV1("TestRcp", __LINE__, __FILE__, "sample", 5);
        for (pv_uint32_t i = 0; i < count; ++i) {
            rm_attribute_value v{};
            v.rm_attribute_id = ids[i];
            // The id indexes kDynRes directly, so callers must have sorted out invalid ids before.
            v.rm_data_type = kDynRes[ids[i]].dataType;
            switch (ids[i]) {
                case 0:
                    v.rm_value.val_uint32 = 7;
                    break;
                case 1:
                    v.rm_value.val_float64 = 0.5;
                    break;
                case 3:
                    // Counts the computations of Pages: the first report gives 3=1 and each later
                    // one is one higher.
                    v.rm_value.val_int64 = ++itsPages;
                    break;
                default:
                    // Leaves the switch and goes on with the next id, so no value is added. The
                    // answer then simply lacks that attribute, without an error.
                    continue;  // not computed
            }
            values.push_back(v);
        }
    }
    // The flag tells whether the attribute was monitored already; a repeated start is logged as
    // start 1 5 again.
    void startAttribute(pv_uint32_t id, int interval, bool was) override {
        itsSteps->add("start " + std::to_string(id) + " " + std::to_string(interval) +
                      (was ? " again" : ""));
    }
    void stopAttribute(pv_uint32_t id) override { itsSteps->add("stop " + std::to_string(id)); }
    int sendPersChanges(rm_attribute_value *values, pv_uint32_t count) override {
        itsNotes->add(valuesText("pers", values, count));
        return 0;
    }
    int sendDynValues(rm_attribute_value *values, pv_uint32_t count) override {
        itsNotes->add(valuesText("dyn", values, count));
        return 0;
    }

  private:
    Steps *itsSteps;
    Steps *itsNotes;
    pv_int64_t itsPages = 0;
};

// Brings its tables and its one resource with it, so a test can use both as soon as the
// constructor returns. Like the resource it logs the steps and notifications asked of it.
class TestClass : public RMAttrRccpV1 {
  public:
    TestClass(HostRMRmcp *rmcp, RMScheduleClockV1 *clock, Steps *steps, Steps *notes)
        : RMAttrRccpV1(kClass, RM_OBJECT_BASIC, rmcp, kAttrs, clock),
          itsSteps(steps),
          itsNotes(notes) {
        // Must come before the first getTable call, which hands out the table opened here.
        openTables(rmcp->getTree());
        RMTableMetadata *m = getTable()->getMetadata(0);
        // Copied out because the metadata is freed on the next line.
        pv_int32_t rows = m->number_of_rows;
        getTable()->freeMetadata(m);
        // A row is added only to an empty table, so a row kept in the registry would be used again
        // with its old values. SetUp deletes the tables for that reason.
        if (rows == 0) {
            pv_resource_handle_t h;
            makeResourceHandles(static_cast<unsigned>(rmcp->getNodeNumber()), 1, 1, &h);
            pv_value_t handle{}, name{}, variety{}, size{};
            handle.ptr_rsrc_handle = &h;
            name.ptr_char = const_cast<char *>("one");
            variety.val_uint32 = 2;
            size.val_int64 = 4096;
            // The leading 4 is the number of name, value and type triples that follow. Nothing
            // checks it at compile time, as the arguments are variadic.
            getTable()->addRowV(4, "ResourceHandle", &handle, PV_RSRC_HANDLE_PTR, "Name", &name,
                                PV_CHAR_PTR, "Variety", &variety, PV_UINT32, "Size", &size,
                                PV_INT64);
        }
        // Reads the handle back from the table so that an existing row works like a new one. The
        // field's memory is freed right after the resource is made, so the resource cannot depend
        // on this pointer.
        pv_value_t h{};
        getTable()->getFieldByIndex(0, "ResourceHandle", &h);
        rcp = new TestRcp(h.ptr_rsrc_handle, this, steps, notes);
        std::free(h.ptr_rsrc_handle);
    }
    ~TestClass() override {
        // The monitor goes first because its passes use the resources. Both are deleted here,
        // while the overrides of this class still exist.
        deleteMonitor();
        deleteRcps();
    }
    TestRcp *rcp;
    bool failRefresh = false;

  protected:
    // Logs before it throws, so the refresh test can count attempts and not just successes.
    void refreshResource(RMAttrRcpV1 *r) override {
        itsSteps->add(std::string("refresh ") + (r == rcp ? "own" : "other"));
        if (failRefresh) throw RMOperErrorV1("TestClass", __LINE__, __FILE__, "refresh", 3);
    }
    bool classDynValue(pv_uint32_t id, rm_attribute_value *value) override {
        itsSteps->add("class value " + std::to_string(id));
        // Only Polled has a value of its own here. For the other ids the base class answers, and
        // the tests see none from it.
        if (id != 2) return RMAttrRccpV1::classDynValue(id, value);
        *value = rm_attribute_value{};
        value->rm_attribute_id = 2;
        value->rm_data_type = PV_INT64;
        value->rm_value.val_int64 = 42;
        return true;
    }
    int sendPersChanges(rm_attribute_value *values, pv_uint32_t count) override {
        itsNotes->add(valuesText("class pers", values, count));
        return 0;
    }
    int sendDynValues(rm_attribute_value *values, pv_uint32_t count) override {
        itsNotes->add(valuesText("class dyn", values, count));
        return 0;
    }

  private:
    Steps *itsSteps;
    Steps *itsNotes;
};

// ---- the fixture ---------------------------------------------------------

const std::string kInvalid = "0x18000 2634-000 Attribute identifier is not valid.";

// Each test gets a manager, class and resource of its own. The logs and the clock are members and
// outlive them, because TearDown deletes the manager before the members are destroyed.
class AttrServices : public ::testing::Test {
  protected:
    void SetUp() override {
        // The setup writes node files and the registry, so it stops at once unless it runs as
        // root.
        ASSERT_EQ(geteuid(), 0u) << "runs in the sandbox";
        // The class database has to be there before the manager starts.
        ASSERT_TRUE(rmtest::write_node_files(
            rmtest::database({{"ZEL.HostRM", 3}}, {{kClass, kClassId, 3}})));
        // A fatal assertion inside a helper returns from that helper only; this wrapper makes
        // SetUp stop as well.
        ASSERT_NO_FATAL_FAILURE(pv::testing::prepareNode(hub));
        ASSERT_NO_FATAL_FAILURE(pv::testing::startManager(
            hub, rmcp, "ZEL.HostRM", [] { return new HostRMRmcp("ZEL.HostRM", 1); }));
        // Every test starts from empty tables.
        rmcp->getTree()->deleteServerTable(kAttrs.classTable);
        rmcp->getTree()->deleteServerTable(kAttrs.resourceTable);
        // A failed class start becomes a test failure that shows the error's text. After a fatal
        // failure in SetUp the test body does not run.
        try {
            rccp = new TestClass(rmcp, &clock, &steps, &notes);
        } catch (const CErrorExceptionV1 &e) {
            cu_error_t *error = e.getError();
            FAIL() << "the class did not start: " << rendered(error);
        }
        rcp = rccp->rcp;
        own = handleText(rcp->getResourceHandle());
    }
    void TearDown() override {
        delete rmcp;  // and with it the class
        // Puts the default locale back, so that a locale set during one test does not reach the
        // next.
        setlocale(LC_ALL, "C");
    }

    template <class F>
    Log values(F &&call) {
        // The recorder lives on the stack and its log is read as soon as the call returns. This
        // suits services that have given their whole answer by then.
        ValueRec r;
        call(&r);
        return r.log;
    }
    template <class F>
    Log ids(F &&call) {
        IdRec r;
        call(&r);
        return r.log;
    }
    Log getClass(std::vector<pv_uint32_t> list) {
        return values([&](ValueRec *r) {
            rccp->getClassAttributeValues(r, list.data(), static_cast<pv_uint32_t>(list.size()));
        });
    }
    // Asks the fixture's own resource unless another one is passed, such as the one without a
    // table row.
    Log get(std::vector<pv_uint32_t> list, RMAttrRcpV1 *on = nullptr) {
        return values([&](ValueRec *r) {
            (on ? on : rcp)
                ->getAttributeValues(r, list.data(), static_cast<pv_uint32_t>(list.size()));
        });
    }
    Log start(std::vector<rm_monitoring_data> items) {
        return values([&](ValueRec *r) {
            rcp->startMonitoringResourceAttrs(r, items.data(),
                                              static_cast<pv_uint32_t>(items.size()));
        });
    }
    Log stop(std::vector<pv_uint32_t> list) {
        return ids([&](IdRec *r) {
            rcp->stopMonitoringResourceAttrs(r, list.data(), static_cast<pv_uint32_t>(list.size()));
        });
    }
    // One monitor interval (5 s) on the fake clock. The first settle may be
    // met by the end of a pass that an addition woke; the second one ends
    // only after the pass that the step caused.
    void poll() {
        clock.advance(5000000000L);
        clock.advance(0);
    }

    fakehub::FakeHubRM hub;
    rmftest::FakeClock clock{rmftest::ts(1000, 0), rmftest::ts(1700000000, 0)};
    Steps steps, notes;
    HostRMRmcp *rmcp = nullptr;
    TestClass *rccp = nullptr;
    TestRcp *rcp = nullptr;
    std::string own;
};

// The value points at the caller's text and copies nothing, so the text must outlive it. The tests
// pass string literals.
rm_attribute_value value(pv_uint32_t id, const char *s) {
    rm_attribute_value v{};
    v.rm_attribute_id = id;
    v.rm_data_type = PV_CHAR_PTR;
    v.rm_value.ptr_char = const_cast<char *>(s);
    return v;
}
// Stores the number as a 64-bit integer whatever type is claimed. The tests claim another type
// only for values that the service must refuse, so no such number is ever stored.
rm_attribute_value value(pv_uint32_t id, pv_data_type_t type, pv_int64_t n) {
    rm_attribute_value v{};
    v.rm_attribute_id = id;
    v.rm_data_type = type;
    v.rm_value.val_int64 = n;
    return v;
}

TEST_F(AttrServices, ClassReadsAnswerErrorsFirstThenEachValue) {
    struct Case {
        std::vector<pv_uint32_t> ids;
        Log expected;
    };
    for (const Case &c : {
             // The second mention of id 0 is an error here, yet the first is still answered.
             // Resource reads differ: they answer every mention.
             Case{{0, 0},
                  {"error 0 0x18004 2634-006 Attribute \"Variety\" appears in request more than "
                   "once.",
                   "values 0=1", "complete"}},
             Case{{2, 0xFFFFFFFFu, 1, 0},
                  {"error 2 " + kInvalid, "error -1 " + kInvalid, "values 1=\"first\"",
                   "values 0=1", "complete"}},
             Case{{}, {"complete"}},
         }) {
        // In the second case ids 2 and 0xFFFFFFFF lie beyond the two attributes, and the recorder
        // shows the latter as -1. Errors and values each keep the order of the request. An empty
        // request still completes.
        EXPECT_EQ(getClass(c.ids), c.expected);
    }
}

// A value that is accepted gets no line of its own; only refusals are answered, and then the
// completion.
TEST_F(AttrServices, ClassWritesCheckEachValueAndStillComplete) {
    struct Case {
        std::vector<rm_attribute_value> values;
        Log expected;
        std::string label;  // afterwards
    };
    const std::string dupLabel =
        "0x18004 2634-006 Attribute \"Label\" appears in request more than once.";
    // The cases share one class, so Label carries over from case to case. In the third, "second"
    // is written, and both later values for Label are refused as duplicates.
    for (const Case &c : {
             Case{{value(0, PV_UINT32, 3)},
                  {"id 0 0x10005 2634-005 Attribute \"Variety\" is read-only and cannot be set.",
                   "complete"},
                  "\"first\""},
             Case{{value(1, PV_INT32, 5), value(4, "x")},
                  {"id 1 0x18005 2634-007 The value specified for attribute \"Label\" has the "
                   "wrong data type.",
                   "id 4 " + kInvalid, "complete"},
                  "\"first\""},
             // The duplicate is refused as such, although its type is wrong too.
             Case{{value(1, "second"), value(1, PV_INT32, 5), value(1, "third")},
                  {"id 1 " + dupLabel, "id 1 " + dupLabel, "complete"},
                  "\"second\""},
         }) {
        IdRec r;
        std::vector<rm_attribute_value> v = c.values;
        rccp->setClassAttributeValues(&r, v.data(), static_cast<pv_uint32_t>(v.size()));
        EXPECT_EQ(r.log, c.expected);
        // Reading back shows that the refused values left no trace: Variety stays 1 throughout.
        EXPECT_EQ(getClass({1, 0}), (Log{"values 1=" + c.label, "values 0=1", "complete"}));
    }
    EXPECT_TRUE(steps.take().empty()) << "ConfigChanged is not monitored: no report";

    // With ConfigChanged monitored a write that wrote something reports it.
    rm_monitoring_data cc{1, 5};
    values([&](ValueRec *r) { rccp->startMonitoringClassAttrs(r, &cc, 1); });
    // Empties the log of the first report that the start itself made, so that what follows comes
    // from the writes alone.
    steps.take();
    rm_attribute_value refused = value(0, PV_UINT32, 3);
    ids([&](IdRec *r) { rccp->setClassAttributeValues(r, &refused, 1); });
    EXPECT_TRUE(steps.take().empty()) << "nothing was written";
    rm_attribute_value accepted = value(1, "fourth");
    ids([&](IdRec *r) { rccp->setClassAttributeValues(r, &accepted, 1); });
    EXPECT_EQ(steps.take(), (Log{"class value 1"}));
    EXPECT_EQ(notes.take(), (Log{"class dyn 1=none"})) << "notification of Label is off";

    pv_uint32_t label = 1;
    values([&](ValueRec *r) { rccp->enablePersClassAttrsNotification(r, &label, 1); });
    // Mixes a good write with a refused one. Both notifications then come from the good write: the
    // value itself first, then ConfigChanged.
    std::vector<rm_attribute_value> both = {value(1, "fifth"), value(0, PV_UINT32, 2)};
    ids([&](IdRec *r) { rccp->setClassAttributeValues(r, both.data(), 2); });
    EXPECT_EQ(notes.take(), (Log{"class pers 1=\"fifth\"", "class dyn 1=none"}))
        << "the accepted value is notified, the refused one not";
}

TEST_F(AttrServices, ClassNotificationAnswersNewlyEnabledOnly) {
    auto enable = [&](std::vector<pv_uint32_t> list) {
        return values([&](ValueRec *r) {
            rccp->enablePersClassAttrsNotification(r, list.data(),
                                                   static_cast<pv_uint32_t>(list.size()));
        });
    };
    auto disable = [&](std::vector<pv_uint32_t> list) {
        return ids([&](IdRec *r) {
            rccp->disablePersClassAttrsNotification(r, list.data(),
                                                    static_cast<pv_uint32_t>(list.size()));
        });
    };
    // The repeated id 1 is passed over silently, unlike in a read, because it is already enabled
    // when its turn comes.
    EXPECT_EQ(enable({1, 7, 1}), (Log{"error 7 " + kInvalid, "values 1=\"first\"", "complete"}));
    EXPECT_TRUE(rccp->isClassAttrNotified(1));
    EXPECT_EQ(enable({1}), (Log{"complete"})) << "enabled twice: no second value";
    // Disabling id 0, which was never enabled, is no error. Only an id outside the table is.
    EXPECT_EQ(disable({0, 1, 9}), (Log{"id 0 ok", "id 1 ok", "id 9 " + kInvalid, "complete"}));
    EXPECT_FALSE(rccp->isClassAttrNotified(1));
    // After the disable, id 1 counts as new again. Values enabled by one request arrive together
    // in one response, in the order asked.
    EXPECT_EQ(enable({1, 0}), (Log{"values 1=\"first\" 0=1", "complete"}));
}

TEST_F(AttrServices, ClassMonitoringReportsAtOnceAndPollsOnlyQuantities) {
    // Id 8 is beyond the three dynamic attributes; the two valid ones are still started and
    // answered in one response.
    std::vector<rm_monitoring_data> items = {{0, 5}, {2, 5}, {8, 5}};
    EXPECT_EQ(values([&](ValueRec *r) { rccp->startMonitoringClassAttrs(r, items.data(), 3); }),
              (Log{"error 8 " + kInvalid, "values 0=none 2=42", "complete"}));
    EXPECT_EQ(steps.take(), (Log{"class value 0", "class value 2"}));
    // Of the two monitored attributes the pass asks for Polled alone, since ResourceDefined is a
    // quantum and not a quantity.
    poll();
    EXPECT_EQ(steps.take(), (Log{"class value 2"})) << "the monitor polls the quantity";

    std::vector<pv_uint32_t> list = {2, 1, 9, 0};
    // Id 1 was never monitored, and stopping it still answers ok.
    EXPECT_EQ(ids([&](IdRec *r) { rccp->stopMonitoringClassAttrs(r, list.data(), 4); }),
              (Log{"id 2 ok", "id 1 ok", "id 9 " + kInvalid, "id 0 ok", "complete"}));
    EXPECT_FALSE(rccp->isClassAttrMonitored(0));
    poll();
    EXPECT_TRUE(steps.take().empty()) << "removed from the monitor";
}

TEST_F(AttrServices, EnumerationAndValidation) {
    EnumRec all;
    rccp->enumerateResources(&all);
    EXPECT_EQ(all.log, (Log{own, "complete"}));

    struct Case {
        const char *select;
        Log expected;
    };
    for (const Case &c : {
             // The selection is checked against the stored row, whose Variety is 2. A selection
             // that matches nothing completes without an error, while one that cannot be parsed
             // completes with one.
             Case{"Variety == 2", {own, "complete"}},
             Case{"Name == \"none\"", {"complete"}},
             Case{"Name ===", {"complete with error"}},
         }) {
        SCOPED_TRACE(c.select);
        EnumRec r;
        rccp->enumerateSelectResources(&r, c.select);
        EXPECT_EQ(r.log, c.expected);
    }

    pv_resource_handle_t handles[2] = {*rcp->getResourceHandle(), *rcp->getResourceHandle()};
    // Flipping one bit gives a well-formed handle that no row has.
    handles[1].id.id4 ^= 1;
    ValidateRec v;
    rccp->validateResourceHandles(&v, handles, 2);
    EXPECT_EQ(v.log, (Log{own + " ok",
                          handleText(&handles[1]) +
                              " 0x10008 2634-003 The Resource Handle specified does not exist.",
                          "complete"}));

    SimpleRec s;
    rccp->coordinatorElected(&s);
    EXPECT_EQ(s.log, (Log{"simple ok"}));
}

TEST_F(AttrServices, RefreshRunsForEveryResourceAndReportsTheFirstFailure) {
    SimpleRec ok;
    rccp->refreshConfig(&ok);
    EXPECT_EQ(ok.log, (Log{"simple ok"}));
    EXPECT_EQ(steps.take(), (Log{"refresh own"}));

    pv_resource_handle_t other = *rcp->getResourceHandle();
    other.id.id4 ^= 1;
    // The constructor enters the resource in the class, whose deleteRcps frees it, so the test
    // must not delete it.
    new TestRcp(&other, rccp, &steps, &notes);  // the class deletes it
    rccp->failRefresh = true;
    SimpleRec failed;
    rccp->refreshConfig(&failed);
    ASSERT_EQ(failed.log.size(), 1u);
    // Only the failure as such is checked here, not its text.
    EXPECT_NE(failed.log[0], "simple ok");
    EXPECT_EQ(steps.take().size(), 2u) << "both refreshed despite the first failure";
}

TEST_F(AttrServices, ResourceReadsAnswerEveryAskAndFailuresStillComplete) {
    // Both mentions of id 0 get a value, each in a response of its own. The invalid id 9 is
    // reported first although it stands third in the request.
    EXPECT_EQ(get({0, 0, 9, 1}), (Log{"error 9 " + kInvalid, "values 0=\"one\"", "values 0=\"one\"",
                                      "values 1=" + own, "complete"}));
    EXPECT_EQ(get({3, 2}), (Log{"values 3=4096", "values 2=2", "complete"}));

    // A resource without a row: the read throws, every id is still answered.
    pv_resource_handle_t lost = *rcp->getResourceHandle();
    lost.id.id4 ^= 1;
    auto *orphan = new TestRcp(&lost, rccp, &steps, &notes);
    Log log = get({0, 7, 3}, orphan);
    // One line for each of the three ids plus the completion. The invalid id comes first; the two
    // valid ones then each carry the error of the failed read.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0], "error 7 " + kInvalid);
    // rfind with position 0 tests for a prefix. Only the id and the start of an error code are
    // fixed; the rest of the text is left open.
    EXPECT_EQ(log[1].rfind("error 0 0x", 0), 0u) << log[1];
    EXPECT_EQ(log[2].rfind("error 3 0x", 0), 0u) << log[2];
    EXPECT_EQ(log[3], "complete");

    rm_attribute_value name = value(0, "two");
    IdRec r;
    // Writing to the missing row must also end in an error for the value and a completion, not in
    // an exception that reaches the test.
    orphan->setAttributeValues(&r, &name, 1);
    ASSERT_EQ(r.log.size(), 2u);
    EXPECT_EQ(r.log[0].rfind("id 0 0x", 0), 0u) << "the failed write answers the value";
    EXPECT_EQ(r.log[1], "complete");
}

TEST_F(AttrServices, ResourceWritesAndTheirConfigChangedReport) {
    struct Case {
        std::vector<rm_attribute_value> values;
        Log expected;
    };
    // In the first case Name follows two refused values and is still written. In the second, Size
    // keeps 8192, the first of its two values, and id 6 is beyond the four attributes. The read
    // after the loop confirms both writes.
    for (const Case &c : {
             Case{{value(1, PV_RSRC_HANDLE_PTR, 0), value(3, PV_INT32, 1), value(0, "two")},
                  {"id 1 0x10005 2634-005 Attribute \"ResourceHandle\" is read-only and cannot be "
                   "set.",
                   "id 3 0x18005 2634-007 The value specified for attribute \"Size\" has the wrong "
                   "data type.",
                   "complete"}},
             Case{{value(3, PV_INT64, 8192), value(3, PV_INT64, 1), value(6, PV_INT64, 1)},
                  {"id 3 0x18004 2634-006 Attribute \"Size\" appears in request more than once.",
                   "id 6 " + kInvalid, "complete"}},
         }) {
        IdRec r;
        std::vector<rm_attribute_value> v = c.values;
        rcp->setAttributeValues(&r, v.data(), static_cast<pv_uint32_t>(v.size()));
        EXPECT_EQ(r.log, c.expected);
    }
    EXPECT_EQ(get({0, 3}), (Log{"values 0=\"two\"", "values 3=8192", "complete"}));
    EXPECT_TRUE(steps.take().empty()) << "ConfigChanged is not monitored";

    EXPECT_TRUE(notes.take().empty());

    // Dynamic id 0 is ConfigChanged, while nameId 0 below is the persistent Name: the same number
    // in two tables.
    start({{0, 5}});
    pv_uint32_t nameId = 0;
    values([&](ValueRec *r) { rcp->enablePersResourceAttrsNotification(r, &nameId, 1); });
    steps.take();
    std::vector<rm_attribute_value> two = {value(3, PV_INT64, 1), value(0, "three")};
    // Both values are written, but only Name has notification on. The write also makes
    // ConfigChanged be computed once, and that gives the 7 in the log.
    ids([&](IdRec *r) { rcp->setAttributeValues(r, two.data(), 2); });
    EXPECT_EQ(steps.take(), (Log{"compute 0"}));
    EXPECT_EQ(notes.take(), (Log{"pers 0=\"three\"", "dyn 0=7"}))
        << "Size is written but not notified";
}

TEST_F(AttrServices, ResourceNotificationReportsOwnHandleAndNewlyEnabledOnly) {
    auto enable = [&](std::vector<pv_uint32_t> list) {
        return values([&](ValueRec *r) {
            rcp->enablePersResourceAttrsNotification(r, list.data(),
                                                     static_cast<pv_uint32_t>(list.size()));
        });
    };
    // Id 4 is one past the last persistent attribute. The rest arrive in one response in the order
    // asked, the handle in the text form that the fixture keeps in own.
    EXPECT_EQ(enable({1, 0, 3, 4}),
              (Log{"error 4 " + kInvalid, "values 1=" + own + " 0=\"one\" 3=4096", "complete"}));
    EXPECT_EQ(enable({0}), (Log{"complete"}));
    std::vector<pv_uint32_t> list = {2, 0};
    EXPECT_EQ(ids([&](IdRec *r) { rcp->disablePersResourceAttrsNotification(r, list.data(), 2); }),
              (Log{"id 2 ok", "id 0 ok", "complete"}))
        << "never enabled: answered with no error";
    EXPECT_FALSE(rcp->isNotified(0));
    // Disabling ids 2 and 0 leaves the notification of id 1 on.
    EXPECT_TRUE(rcp->isNotified(1));
}

TEST_F(AttrServices, ResourceMonitoringFollowsVarietyStepsAndMonitor) {
    // The same text as kInvalid under another code: the attribute exists, but not for this
    // resource's variety.
    const std::string wrongVariety = "0x10015 2634-000 Attribute identifier is not valid.";
    // Refused before startAttribute is called, so neither a step nor a monitoring mark is left
    // behind.
    EXPECT_EQ(start({{2, 5}}), (Log{"error 2 " + wrongVariety, "complete"}));
    EXPECT_FALSE(rcp->isMonitored(2));
    EXPECT_TRUE(steps.take().empty());

    // Id 99 is invalid. Id 4 is valid and gets started, but has no value, so it is absent from the
    // answer without an error.
    EXPECT_EQ(start({{0, 5}, {1, 5}, {99, 5}, {3, 5}, {4, 5}}),
              (Log{"error 99 " + kInvalid, "values 0=7 1=0.50 3=1", "complete"}));
    // All four attributes are started before one computation covers them together.
    EXPECT_EQ(steps.take(),
              (Log{"start 0 5", "start 1 5", "start 3 5", "start 4 5", "compute 0 1 3 4"}));
    // ConfigChanged, id 0, stays monitored but is a state, so the pass leaves it out.
    poll();
    EXPECT_EQ(steps.take(), (Log{"compute 1 3 4"})) << "counters and quantities only";

    // A second start reports again but registers nothing more: one stop ends
    // the polling.
    EXPECT_EQ(start({{1, 5}}), (Log{"values 1=0.50", "complete"}));
    EXPECT_EQ(steps.take(), (Log{"start 1 5 again", "compute 1"}));
    // Only ids 1 and 4 cause a stop step. Id 2 exists but has the wrong variety, and id 77 does
    // not exist, so the two get different codes.
    EXPECT_EQ(stop({1, 2, 77, 4}),
              (Log{"id 1 ok", "id 2 " + wrongVariety, "id 77 " + kInvalid, "id 4 ok", "complete"}));
    EXPECT_EQ(steps.take(), (Log{"stop 1", "stop 4"}));
    // Pages is the last polled attribute; ids 1 and 4 have left the monitor although id 1 was
    // started twice.
    poll();
    EXPECT_EQ(steps.take(), (Log{"compute 3"}));
    EXPECT_EQ(stop({1}), (Log{"id 1 ok", "complete"})) << "not monitored: left alone";
    EXPECT_TRUE(steps.take().empty());

    // A first report that fails leaves the attribute unmonitored.
    rcp->failCompute = true;
    // The start step has already run when the first computation throws. The service answers with
    // the error and takes the start back, which shows below as stop 1.
    Log failed = start({{1, 5}});
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].rfind("error 1 0x", 0), 0u) << failed[0];
    EXPECT_EQ(failed[1], "complete");
    EXPECT_FALSE(rcp->isMonitored(1));
    EXPECT_EQ(steps.take(), (Log{"start 1 5", "compute 1", "stop 1"}));
    // Computing works again, so a pass that still held id 1 would show it in the log.
    rcp->failCompute = false;
    poll();
    EXPECT_EQ(steps.take(), (Log{"compute 3"})) << "the failed start was not registered";
}

}  // namespace
