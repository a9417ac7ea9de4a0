// The audit log class in this process: the manager over the real library
// and the fake hub, the class's tables in the node's registry, the log at
// its fixed path, and every answer taken down by recording responses. Time
// comes from a clock the test sets.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pv/testing/fakehub_rm.h>
#include <pv/testing/join.h>
#include <pv/testing/rm_records.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audit_class.h"
#include "audit_fixture.h"
#include "audit_template_class.h"
#include "rm_fixture.h"

namespace {

constexpr std::uint16_t kClassId = 9;
constexpr const char *kClass = "ZEL.AuditLog";
// An hour in microseconds, 3600 s times 1,000,000, so times here are microsecond counts and a
// retention of n hours compares as n * kHour.
constexpr int64_t kHour = 3600000000LL;
// A thousand hours after zero, so that even the oldest relative time used here, 100 hours back, is
// still positive.
constexpr int64_t kNow = 1000 * kHour;

using pv::testing::DefineRec;
using pv::testing::errorText;
using pv::testing::IdRec;
using pv::testing::Log;
using pv::testing::rendered;
using pv::testing::SimpleRec;
using pv::testing::UndefineRec;

// Attribute values of a define or set request.
struct Attrs {
    std::vector<rm_attribute_value> v;
    std::vector<std::string> keep;
    // The text is not copied. It must stay alive until the request built from this list has been
    // made.
    Attrs &s(pv_uint32_t id, const char *text) {
        rm_attribute_value a{};
        a.rm_attribute_id = id;
        a.rm_data_type = PV_CHAR_PTR;
        a.rm_value.ptr_char = const_cast<char *>(text);
        v.push_back(a);
        return *this;
    }
    // The number goes into val_uint32 whatever type is named, which lets a test send a well-formed
    // number under a wrong type tag, such as PV_INT32 for MaxSize.
    Attrs &u(pv_uint32_t id, pv_uint32_t n, pv_data_type_t type = PV_UINT32) {
        rm_attribute_value a{};
        a.rm_attribute_id = id;
        a.rm_data_type = type;
        a.rm_value.val_uint32 = n;
        v.push_back(a);
        return *this;
    }
    // The array still belongs to the caller, usually a FieldDefs object that has to outlive the
    // request.
    Attrs &a(pv_uint32_t id, pv_array_t *array) {
        rm_attribute_value a{};
        a.rm_attribute_id = id;
        a.rm_data_type = PV_SD_PTR_ARRAY;
        a.rm_value.ptr_array = array;
        v.push_back(a);
        return *this;
    }
};

// A subsystem definition with the four required attributes.
Attrs subsystem(const char *name) {
    // Each call builds a fresh list, so a test may chain further attributes onto the result
    // without touching other definitions.
    return Attrs().s(kSsName, name).s(kSsCatalog, "audit.cat").u(kSsSet, 1).u(kSsDescId, 2);
}

// Base fixture for subsystem and template definitions. The helpers call the class objects directly
// and return the recorded answers as text, so a test compares a whole exchange with one expected
// string or Log.
class AuditClass : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "runs in the sandbox";
        ASSERT_TRUE(rmtest::write_node_files(rmtest::database(
            {{"ZEL.AuditRM", 9}}, {{kClass, kClassId, 9}, {"ZEL.AuditLogTemplate", 10, 9}})));
        ASSERT_NO_FATAL_FAILURE(pv::testing::prepareNode(hub));
        // create_directories returns false when the directory is already there, so the second
        // check accepts one left by an earlier test.
        ASSERT_TRUE(std::filesystem::create_directories("/var/pv/XK/run/mc/ZEL.AuditRM") ||
                    std::filesystem::is_directory("/var/pv/XK/run/mc/ZEL.AuditRM"));
        ASSERT_NO_FATAL_FAILURE(pv::testing::startManager(
            hub, rmcp, "ZEL.AuditRM", [] { return new AuditRMRmcp("ZEL.AuditRM", 1); }));
        // The registry tables and the log file outlive the class objects, which is what reopen()
        // relies on. They are cleared here, before open() reads them, or a test would start with
        // the subsystems of the one before and its ids would not begin at 0.
        rmcp->getTree()->deleteServerTable("/ZEL/AuditLog/Class");
        rmcp->getTree()->deleteServerTable("/ZEL/AuditLog/Resources");
        rmcp->getTree()->deleteServerTable("/ZEL/AuditLogTemplate/Class");
        rmcp->getTree()->deleteServerTable("/ZEL/AuditLogTemplate/Resources");
        ::unlink(AuditLog::kLogPath);
        open();
    }
    void TearDown() override {
        // If SetUp stopped before the manager was started, the pointer is still null and the
        // delete does nothing.
        delete rmcp;  // and with it the class
        // The locale belongs to the whole process, so it is put back for the tests that follow.
        setlocale(LC_ALL, "C");
    }

    // Builds subsystems first, then templates, then opens the log. prepareFile() must come last:
    // it drops records whose template is not known, so with the template class missing it would
    // drop records that should be kept.
    void open() {
        // FAIL returns from open() alone. SetUp calls it as its last step, and a derived fixture
        // has to ask HasFatalFailure() before going on.
        try {
            // The lambda reads the member at each call, so a test moves the class's time simply by
            // assigning to now.
            rccp = new AuditLogRccp(kClass, RM_OBJECT_BASIC, rmcp, [this] { return now; });
            tccp = new AuditLogTemplateRccp("ZEL.AuditLogTemplate", RM_OBJECT_BASIC, rmcp);
            rccp->prepareFile();
        } catch (const CErrorExceptionV1 &e) {
            FAIL() << "the class did not start: " << rendered(e.getError());
        }
    }
    // The class again, as after a restart of the daemon.
    void reopen() {
        delete tccp;
        delete rccp;
        // Cleared so that a failed open() does not leave the fixture with pointers to the objects
        // just deleted.
        rccp = nullptr;
        tccp = nullptr;
        open();
    }

    // Returns "ok" or the error as one line: the code in hex, the message number and the text. The
    // handle is passed on only when the caller asks for it.
    std::string define(Attrs a, pv_resource_handle_t *handle = nullptr) {
        DefineRec r;
        rccp->defineResource(&r, nullptr, a.v.data(), static_cast<pv_uint32_t>(a.v.size()));
        if (handle != nullptr) *handle = r.handle;
        return r.text;
    }
    // The log has one entry for each handle in the order given, then "complete"; undefining one
    // existing subsystem gives {"ok", "complete"}.
    Log undefine(std::vector<pv_resource_handle_t> handles) {
        UndefineRec r;
        rccp->undefineResources(&r, nullptr, handles.data(),
                                static_cast<pv_uint32_t>(handles.size()));
        return r.log;
    }
    // An attribute that was set leaves no entry; only refusals do, as "id N ...". A log of just
    // "complete" therefore means that everything was accepted.
    Log set(AuditLogRcp *ss, Attrs a) {
        IdRec r;
        ss->setAttributeValues(&r, a.v.data(), static_cast<pv_uint32_t>(a.v.size()));
        return r.log;
    }
    // Null when no subsystem has that name. The object belongs to the class and is gone after
    // reopen() or an undefine.
    AuditLogRcp *named(const char *name) { return rccp->findSubsystem(name); }

    // A record of the subsystem with no template fields, as an addition
    // links it.
    void addRecord(uint32_t ss, int64_t time, uint32_t tp = 1) {
        AuditLog &log = rccp->getLog();
        // The next number is taken here but stored in the header only after the record is linked.
        Rec r{ss, tp, time, log.getMapHdr()->lastSeq + 1, 0, {}};
        // The body is built twice. Its offset in the file is known only after the allocation, and
        // the allocation needs the length, so this first pass with offset 0 serves only to measure
        // it.
        uint32_t length = static_cast<uint32_t>(makeBody(r, {}, 0).size());
        void *data = log.getMemMap()->alloc(length + sizeof(RecHdr), 1);
        ASSERT_NE(data, nullptr);
        // From here on the record is named by its offset in the file, as the log's own links do,
        // and not by its address.
        uint32_t rec = log.recordOffset(data);
        std::string body = makeBody(r, {}, rec + sizeof(RecHdr));
        memcpy(log.record(rec) + sizeof(RecHdr), body.data(), body.size());
        // The header is sealed before the record is linked, so that the list never reaches a
        // record with an unfinished header.
        log.sealRecord(rec, length);
        log.linkRecord(rec);
        log.getMapHdr()->lastSeq = r.seq;
        // The subsystem is charged with the size of the allocated block, not the shorter length of
        // the body. Without this call its record count and size would not include the record.
        rccp->recordCounted(ss, time, log.getMemMap()->getBlkSize(data));
        log.incNumRecords();
    }
    // The times of the records along the list.
    std::vector<int64_t> times() {
        std::vector<int64_t> out;
        for (auto &p : walk(rccp->getLog())) out.push_back(p.second);
        return out;
    }

    // As a member, the hub is destroyed only after TearDown has deleted the manager that uses it.
    fakehub::FakeHubRM hub;
    AuditRMRmcp *rmcp = nullptr;
    AuditLogRccp *rccp = nullptr;
    AuditLogTemplateRccp *tccp = nullptr;
    // The class's present time, read through the lambda given to it in open(). It stands still
    // unless a test moves it, so ages come out exact to the microsecond.
    int64_t now = kNow;

    // The same as define(), but sent to the template class.
    std::string defineTemplate(Attrs a, pv_resource_handle_t *handle = nullptr) {
        DefineRec r;
        tccp->defineResource(&r, nullptr, a.v.data(), static_cast<pv_uint32_t>(a.v.size()));
        if (handle != nullptr) *handle = r.handle;
        return r.text;
    }
    Log undefineTemplates(std::vector<pv_resource_handle_t> handles) {
        UndefineRec r;
        tccp->undefineResources(&r, nullptr, handles.data(),
                                static_cast<pv_uint32_t>(handles.size()));
        return r.log;
    }
};

TEST_F(AuditClass, SubsystemIdsAreTheLowestFreeAndSurviveARestart) {
    pv_resource_handle_t a, b, c;
    ASSERT_EQ(define(subsystem("First"), &a), "ok");
    ASSERT_EQ(define(subsystem("Second"), &b), "ok");
    EXPECT_EQ(named("First")->getId(), 0u);
    EXPECT_EQ(named("Second")->getId(), 1u);
    EXPECT_EQ(undefine({a}), (Log{"ok", "complete"}));
    EXPECT_EQ(named("First"), nullptr);
    // First had id 0 and Second has 1. With First gone, 0 is the lowest free id, so Third gets 0
    // and not 2.
    ASSERT_EQ(define(subsystem("Third").u(kSsRetention, 5).u(kSsMaxSize, 0), &c), "ok");
    EXPECT_EQ(named("Third")->getId(), 0u);

    reopen();
    ASSERT_NE(named("Second"), nullptr);
    ASSERT_NE(named("Third"), nullptr);
    EXPECT_EQ(named("First"), nullptr);
    EXPECT_EQ(named("Second")->getId(), 1u);
    EXPECT_EQ(named("Third")->getId(), 0u);
    // Retention is given in hours and held in microseconds: 5 becomes 18,000,000,000.
    EXPECT_EQ(named("Third")->getRetentionPeriod(), 5 * kHour);
    EXPECT_EQ(named("Third")->getMaxSize(), 0x7fffffffu);  // 0: no limit
    EXPECT_EQ(named("Second")->getMaxSize(), 1048576u);    // not given: 1 megabyte
    EXPECT_EQ(named("Second")->getRetentionPeriod(), 0);
    // The index by id has to be rebuilt to match the stored ids, not the order in which the
    // subsystems were loaded.
    EXPECT_EQ(rccp->getSSIndexEntry(1), named("Second"));
}

TEST_F(AuditClass, RefusedDefinitionsLeaveNothingBehind) {
    ASSERT_EQ(define(subsystem("Taken")), "ok");
    // Each case breaks one rule of a definition. "Dup" does it by chaining, since subsystem() has
    // already given MessageSet the value 1 and the second one makes it a duplicate.
    struct Case {
        Attrs attrs;
        std::string text;
    } cases[] = {
        {subsystem("Taken"), "0xc 2639-029 Subsystem name \"Taken\" is already defined."},
        {Attrs().s(kSsName, "NoSet").s(kSsCatalog, "a.cat").u(kSsDescId, 1),
         "0x18006 2639-013 Attribute \"MessageSet\" must be specified when a new resource is "
         "defined."},
        {subsystem("WithId").u(kSsId, 4),
         "0x18000 2639-002 Attribute \"SubsystemId\" cannot be specified when defining a new "
         "resource."},
        {Attrs().s(kSsName, "Cat").s(kSsCatalog, "").u(kSsSet, 1).u(kSsDescId, 1),
         "0x9 2639-025 The specified catalog name is either empty or contains characters that "
         "are not valid."},
        {Attrs().s(kSsName, "Cat").s(kSsCatalog, "../x.cat").u(kSsSet, 1).u(kSsDescId, 1),
         "0x9 2639-025 The specified catalog name is either empty or contains characters that "
         "are not valid."},
        {subsystem("9lives"),
         "0x9 2639-024 The specified subsystem name is either empty or contains characters "
         "that are not valid."},
        {subsystem("Dup").u(kSsSet, 2),
         "0x18000 2639-006 Attribute \"MessageSet\" appears in request more than once."},
        {subsystem("Typed").u(kSsMaxSize, 1, PV_INT32),
         "0x18005 2639-007 The value specified for attribute \"MaxSize\" has the wrong data "
         "type."},
        {subsystem("Far").u(10, 1), "0x18000 2639-000 Attribute identifier is not valid."},
    };
    for (auto &c : cases) {
        EXPECT_EQ(define(c.attrs), c.text);
    }
    // Only the first subsystem exists, at id 0; the next takes id 1.
    EXPECT_EQ(rccp->getSSIndexEntry(1), nullptr);
    ASSERT_EQ(define(subsystem("Next")), "ok");
    EXPECT_EQ(named("Next")->getId(), 1u);
}

TEST_F(AuditClass, UndefineAnswersEachHandle) {
    pv_resource_handle_t a, b;
    ASSERT_EQ(define(subsystem("One"), &a), "ok");
    // Copied from a real handle and changed in one part, so it has the right form but names no
    // resource.
    pv_resource_handle_t unknown = a;
    unknown.id.id4 ^= 0x5a5a;
    ASSERT_EQ(define(subsystem("Two"), &b), "ok");
    EXPECT_EQ(
        undefine({unknown, b}),
        (Log{"0x10008 2639-003 The Resource Handle specified does not exist.", "ok", "complete"}));
    EXPECT_EQ(named("Two"), nullptr);
    EXPECT_NE(named("One"), nullptr);
    // Opened again to show that the removal reached the registry table and not just the objects in
    // memory.
    reopen();
    EXPECT_EQ(named("Two"), nullptr);
    EXPECT_NE(named("One"), nullptr);
}

TEST_F(AuditClass, RetentionThroughTheAttributeServices) {
    pv_resource_handle_t a, b;
    ASSERT_EQ(define(subsystem("Aged"), &a), "ok");
    ASSERT_EQ(define(subsystem("Other"), &b), "ok");
    AuditLogRcp *ss = named("Aged");
    rccp->wrlock_log();
    // Subsystem 0 is "Aged" and 1 is "Other". The record of "Other" is older than the rest, but
    // its subsystem has no retention, so it must survive every pruning below.
    for (int64_t age : {72, 30, 24, 10}) addRecord(0, kNow - age * kHour);
    addRecord(1, kNow - 100 * kHour);
    rccp->unlock_log();
    // A threshold of 0 means that nothing is old enough to go, which is the state while the
    // retention is 0.
    EXPECT_EQ(ss->getThresholdTime(), 0);

    // 0 -> 24: the records 24 hours old or older go at once.
    EXPECT_EQ(set(ss, Attrs().u(kSsRetention, 24)), (Log{"complete"}));
    // The bound is inclusive: of the ages 72, 30, 24 and 10, the one of exactly 24 hours goes too
    // and only 10 is left.
    EXPECT_EQ(times(), (std::vector<int64_t>{kNow - 100 * kHour, kNow - 10 * kHour}));
    EXPECT_EQ(ss->getNumRecords(), 1u);
    EXPECT_EQ(ss->getThresholdTime(), kNow - 24 * kHour);

    // 24 -> 48: longer, nothing goes even as time passes.
    rccp->wrlock_log();
    // Forty hours old is past the present limit of 24. It gets in because addRecord() does not
    // prune, and it is safely inside the limit of 48 set next.
    addRecord(0, kNow - 40 * kHour);
    rccp->unlock_log();
    EXPECT_EQ(set(ss, Attrs().u(kSsRetention, 48)), (Log{"complete"}));
    EXPECT_EQ(ss->getNumRecords(), 2u);

    // Pruning removes what has aged past 48 hours, and only that.
    now = kNow + 8 * kHour;
    rccp->pruneByTime(AuditLogRccp::kAllSubsystems);
    EXPECT_EQ(times(), (std::vector<int64_t>{kNow - 100 * kHour, kNow - 10 * kHour}));

    // 0 keeps everything.
    EXPECT_EQ(set(ss, Attrs().u(kSsRetention, 0)), (Log{"complete"}));
    // A thousand more hours would age out any record under a limit. With the retention at 0 the
    // threshold stays 0 and the record remains.
    now = kNow + 1000 * kHour;
    rccp->pruneByTime(0);
    EXPECT_EQ(ss->getThresholdTime(), 0);
    EXPECT_EQ(ss->getNumRecords(), 1u);

    reopen();
    EXPECT_EQ(named("Aged")->getRetentionPeriod(), 0);
    // addRecord() used template 1, which this test never defined, so the check at opening drops
    // the record even though the stored retention is 0.
    EXPECT_EQ(named("Aged")->getNumRecords(), 0u) << "records of unknown templates are dropped";
}

TEST_F(AuditClass, PruneByTimeKeepsYoungerRecords) {
    ASSERT_EQ(define(subsystem("Hourly").u(kSsRetention, 1)), "ok");
    rccp->wrlock_log();
    // Three records around the one-hour limit: a microsecond older, exactly on it, and a
    // microsecond younger. The first two go and the third stays.
    addRecord(0, kNow - kHour - 1);
    addRecord(0, kNow - kHour);
    addRecord(0, kNow - kHour + 1);
    rccp->unlock_log();
    rccp->pruneByTime(0);
    EXPECT_EQ(times(), (std::vector<int64_t>{kNow - kHour + 1}));
    // A second pass finds nothing old enough.
    rccp->pruneByTime(AuditLogRccp::kAllSubsystems);
    EXPECT_EQ(times(), (std::vector<int64_t>{kNow - kHour + 1}));
    SimpleRec r;
    // The last record is now one microsecond short of two hours old. A configuration refresh
    // prunes as well, so it goes without a direct call of pruneByTime().
    now = kNow + kHour;
    rccp->refreshConfig(&r);
    EXPECT_EQ(r.text, "ok");
    EXPECT_TRUE(times().empty());
    // The size has to return to exactly 0, which shows that each removal gave back what the
    // addition had charged.
    EXPECT_EQ(named("Hourly")->getSize(), 0u);
}

TEST_F(AuditClass, MaxSizeLoweredBelowTheSizeRemovesTheOldest) {
    ASSERT_EQ(define(subsystem("Sized")), "ok");
    AuditLogRcp *ss = named("Sized");
    rccp->wrlock_log();
    // Times of 1 to 3 microseconds are very old against the clock, but no retention is set, so
    // only the size limit could remove these records.
    for (int i = 1; i <= 3; ++i) addRecord(0, i);
    rccp->unlock_log();
    uint32_t size = ss->getSize();
    ASSERT_GT(size, 0u);
    // 2047 megabytes is above the size: nothing goes.
    EXPECT_EQ(set(ss, Attrs().u(kSsMaxSize, 2047)), (Log{"complete"}));
    // 2047 megabytes are 2,146,435,072 bytes, still below the 0x7fffffff that stands for no limit;
    // 2048 would already be above it.
    EXPECT_EQ(ss->getMaxSize(), 2047u * 1048576u);
    EXPECT_EQ(ss->getNumRecords(), 3u);
    // Zero turns the limit off and does not mean that there is room for nothing, so all three
    // records stay.
    EXPECT_EQ(set(ss, Attrs().u(kSsMaxSize, 0)), (Log{"complete"}));
    EXPECT_EQ(ss->getMaxSize(), 0x7fffffffu);
    EXPECT_EQ(ss->getNumRecords(), 3u);
}

TEST_F(AuditClass, SetRefusals) {
    ASSERT_EQ(define(subsystem("Fixed")), "ok");
    AuditLogRcp *ss = named("Fixed");
    EXPECT_EQ(set(ss, Attrs().s(kSsName, "Other")),
              (Log{"id 0 0x10005 2639-005 Attribute \"Name\" is read-only and cannot be set.",
                   "complete"}));
    EXPECT_EQ(set(ss, Attrs().u(kSsMaxSize, 3, PV_INT32)),
              (Log{"id 8 0x18005 2639-007 The value specified for attribute \"MaxSize\" has the "
                   "wrong data type.",
                   "complete"}));
    // Values are applied in turn: the first MaxSize takes effect and only its repetition is
    // refused, so the limit ends at 3 megabytes and not at 4 or the old value.
    EXPECT_EQ(set(ss, Attrs().u(kSsMaxSize, 3).u(kSsMaxSize, 4)),
              (Log{"id 8 0x18004 2639-006 Attribute \"MaxSize\" appears in request more than "
                   "once.",
                   "complete"}));
    EXPECT_EQ(ss->getMaxSize(), 3u * 1048576u);
    EXPECT_STREQ(ss->getName(), "Fixed");
}

// A template definition: subsystem, id, format and fields.
Attrs tpl(const char *ss, pv_uint32_t id, const char *format, pv_array_t *fields) {
    return Attrs()
        .u(kTpId, id)
        .s(kTpSubsystem, ss)
        .a(kTpFields, fields)
        .u(kTpFormatId, 3)
        .s(kTpFormatText, format);
}

TEST_F(AuditClass, TemplateDefinitions) {
    ASSERT_EQ(define(subsystem("Disk")), "ok");
    // These own the arrays that the cases below point to, so they are declared first and live
    // until the end of the test.
    FieldDefs none({});
    FieldDefs host({FieldDef("Host", PV_CHAR_PTR, 0)});
    FieldDefs hostNumber({FieldDef("Host", PV_UINT32, 0)});
    FieldDefs six({FieldDef("Host", PV_CHAR_PTR, 0, 6)});
    FieldDefs sdType({FieldDef("Blob", 11, 0)});
    // The format cases cover a specifier without a number mixed with a numbered one, a lone
    // percent sign at the end, and a number above the count of fields: "%3$s" with the single
    // field Host.
    struct Case {
        Attrs attrs;
        std::string text;
    } cases[] = {
        {tpl("Disk", 65536, "x", none.array()),
         "0xb 2639-027 The specified template id is larger than the maximum of 65535."},
        {tpl("Disk", 2, "   ", none.array()),
         "0x11 2639-040 The format string for the template is missing."},
        {tpl("Disk", 2, "%s and %2$s", host.array()),
         "0x11 2639-041 The format string for the template contains substitution specifiers "
         "which are not valid."},
        {tpl("Disk", 2, "100%", none.array()),
         "0x11 2639-041 The format string for the template contains substitution specifiers "
         "which are not valid."},
        {tpl("Disk", 2, "%3$s", host.array()),
         "0x11 2639-041 The format string for the template contains substitution specifiers "
         "which are not valid."},
        {tpl("Disk", 2, "x", none.array()).u(kTpInsertCount, 0),
         "0x18000 2639-002 Attribute \"InsertCount\" cannot be specified when defining a new "
         "resource."},
        {Attrs()
             .u(kTpId, 2)
             .s(kTpSubsystem, "Disk")
             .a(kTpFields, none.array())
             .s(kTpFormatText, "x"),
         "0x18006 2639-013 Attribute \"FormatMessageId\" must be specified when a new resource "
         "is defined."},
        {tpl("Nowhere", 2, "x", none.array()),
         "0x8 2639-019 Unknown subsystem name \"Nowhere\" specified in template definition."},
        {tpl("Disk", 2, "x", six.array()),
         "0x1 2639-017 The number of elements in template field definition is not correct."},
        {tpl("Disk", 2, "x", sdType.array()),
         "0x5 2639-021 The data type of field \"Blob\" is not valid."},
    };
    // No template exists yet, so nothing but its own mistake can cause the refusal of a case. All
    // of them must leave id 2 undefined.
    for (auto &c : cases) EXPECT_EQ(defineTemplate(c.attrs), c.text);

    pv_resource_handle_t first;
    // 65535 is the largest id accepted, next to the 65536 refused above. The two leading blanks
    // are removed before the text is stored, and "%1$s" counts as one insert.
    ASSERT_EQ(defineTemplate(tpl("Disk", 65535, "  Disk %1$s full", host.array()), &first), "ok");
    AuditLogRcp *ss = named("Disk");
    auto *t = ss->getTPIndexEntry(65535);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->getDefMsgText(), "Disk %1$s full");
    EXPECT_EQ(t->getInsertCount(), 1u);
    EXPECT_EQ(defineTemplate(tpl("Disk", 65535, "x", none.array())),
              "0xb 2639-028 The specified template id is already defined.");
    // "%%" stands for a percent sign and not for an insert, so the count is 0 although the
    // template has a field.
    ASSERT_EQ(defineTemplate(tpl("Disk", 7, "100%%", host.array())), "ok");
    EXPECT_EQ(ss->getTPIndexEntry(7)->getInsertCount(), 0u);
    // Fields are shared by name within a subsystem: both templates define Host in the same way, so
    // they get the same field id.
    EXPECT_EQ(ss->getTPIndexEntry(7)->getView().getFieldId(0), t->getView().getFieldId(0));
    // Taken before the conflicting definition, to show afterwards that the refusal added no field.
    // Host is a text in the other templates and a number in this one.
    uint32_t fields = ss->getRegistry().getNumFields();
    EXPECT_EQ(defineTemplate(tpl("Disk", 8, "x", hostNumber.array())),
              "0x7 2639-023 Field name \"Host\" has characteristics which are not consistent "
              "with uses in other templates.");
    EXPECT_EQ(ss->getRegistry().getNumFields(), fields);
    EXPECT_EQ(ss->getTPIndexEntry(8), nullptr);
    // Only ids 65535 and 7 were accepted.
    EXPECT_EQ(ss->getNumTemplates(), 2u);

    // Templates are fixed.
    IdRec r;
    // The type is right and the value is zero, so the refusal can come only from the attribute
    // being read-only.
    rm_attribute_value v{};
    v.rm_attribute_id = kTpFormatId;
    v.rm_data_type = PV_UINT32;
    t->setAttributeValues(&r, &v, 1);
    EXPECT_EQ(r.log, (Log{"id 5 0x10005 2639-005 Attribute \"FormatMessageId\" is read-only and "
                          "cannot be set.",
                          "complete"}));
}

TEST_F(AuditClass, TemplatesAndTheirRecordsSurviveARestart) {
    pv_resource_handle_t disk, started, full;
    ASSERT_EQ(define(subsystem("Disk"), &disk), "ok");
    FieldDefs none({});
    FieldDefs host({FieldDef("Host", PV_CHAR_PTR, 0)});
    ASSERT_EQ(defineTemplate(tpl("Disk", 1, "Started", none.array()), &started), "ok");
    ASSERT_EQ(defineTemplate(tpl("Disk", 2, "  Disk %1$s full", host.array()), &full), "ok");
    rccp->wrlock_log();
    // These are records of template 1, which has no fields and so matches the empty field list
    // that addRecord() writes.
    for (int64_t t : {10, 20, 30}) addRecord(0, t);
    rccp->unlock_log();

    reopen();
    AuditLogRcp *ss = named("Disk");
    ASSERT_NE(ss, nullptr);
    // Unlike in the retention test, template 1 is defined here, so opening the log again keeps its
    // records.
    EXPECT_EQ(ss->getNumRecords(), 3u) << "the log was kept whole";
    EXPECT_EQ(times(), (std::vector<int64_t>{10, 20, 30}));
    ASSERT_NE(ss->getTPIndexEntry(2), nullptr);
    EXPECT_EQ(ss->getTPIndexEntry(2)->getInsertCount(), 1u);
    EXPECT_STREQ(ss->getTPIndexEntry(2)->getDefMsgText(), "Disk %1$s full");
    std::vector<pv_data_type_t> types;
    // Asks by ids: subsystem 0, template 2. Its single field Host gives a single type.
    EXPECT_TRUE(rccp->templateTypes(0, 2, types));
    EXPECT_EQ(types, (std::vector<pv_data_type_t>{PV_CHAR_PTR}));

    // A subsystem with templates stays; undefining a template removes its
    // records, and an unknown handle does not stop the others.
    EXPECT_EQ(undefine({disk}),
              (Log{"0xa 2639-026 The subsystem \"Disk\" cannot be deleted until all of its "
                   "templates are deleted.",
                   "complete"}));
    // A changed copy of a real handle, put first in the list so that the two valid ones have to be
    // handled after an error.
    pv_resource_handle_t unknown = started;
    unknown.id.id4 ^= 0x5a5a;
    EXPECT_EQ(undefineTemplates({unknown, started, full}),
              (Log{"0x10008 2639-003 The Resource Handle specified does not exist.", "ok", "ok",
                   "complete"}));
    EXPECT_TRUE(times().empty());
    EXPECT_EQ(ss->getNumRecords(), 0u);
    // Once the last template that uses Host is gone, the field goes too, and the registry is back
    // to the fields that every record has.
    EXPECT_EQ(ss->getRegistry().getNumFields(), AuditFieldRegistry::kCommonFields);
    // The request refused above now succeeds, since no template is left to hold the subsystem.
    EXPECT_EQ(undefine({disk}), (Log{"ok", "complete"}));
    reopen();
    EXPECT_EQ(named("Disk"), nullptr);
}

// ---- records ---------------------------------------------------------------

// Renders one value of an answered record.
std::string render(const pv_structured_data_element_t &e) {
    char buf[64];
    switch (e.data_type) {
        case PV_INT32:
        case PV_UINT32:
            std::snprintf(buf, sizeof buf, "%u", e.value.val_uint32);
            return buf;
        case PV_INT64:
        case PV_UINT64:
            std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(e.value.val_int64));
            return buf;
        case PV_CHAR_PTR:
            return e.value.ptr_char != nullptr ? e.value.ptr_char : "(null)";
        case PV_BINARY_PTR:
            return "bin" + std::to_string(e.value.ptr_binary ? e.value.ptr_binary->length : 0);
        case PV_INT64_ARRAY:
        case PV_CHAR_PTR_ARRAY:
        case PV_BINARY_PTR_ARRAY:
        case PV_RSRC_HANDLE_PTR_ARRAY: {
            const pv_array_t *a = e.value.ptr_array;
            std::string s = "[";
            // A null array gives "[]", the same as an empty one.
            for (uint32_t i = 0; a != nullptr && i < a->element_count; ++i) {
                if (i) s += ",";
                if (e.data_type == PV_INT64_ARRAY)
                    s += std::to_string(a->elements[i].val_int64);
                else if (e.data_type == PV_CHAR_PTR_ARRAY)
                    s += a->elements[i].ptr_char;
                else
                    s += "x";
            }
            return s + "]";
        }
        default:
            return "?";
    }
}

// Takes down every answer of an action: each record as its values joined
// by '|', errors, batches sent and the completion.
class ActionRec : public pv::testing::ResponseBase<pv::testing::Plain, RMActionResponseV1> {
  public:
    int actionResponse(int, pv_structured_data_t *sd) override {
        std::string s;
        for (uint32_t i = 0; i < sd->element_count; ++i)
            s += (i ? "|" : "") + render(sd->elements[i]);
        // The line is built before the lock is taken, which then covers only the shared log.
        std::lock_guard<std::mutex> l(m);
        log.push_back(s);
        return 0;
    }
    int actionErrorResponse(int id, cu_error_t *error) override {
        std::lock_guard<std::mutex> l(m);
        log.push_back("error " + std::to_string(id) + " " + errorText(error));
        return 0;
    }
    // Counts the calls only. The records are taken down as they arrive, so batching does not
    // change the log.
    int sendResponse() override {
        ++sends;
        return 0;
    }
    // Kept apart from the log, so expected logs of actions need no closing entry; act() and
    // classAct() check the flag.
    int responseComplete() override {
        complete = true;
        return 0;
    }
    std::mutex m;
    Log log;
    int sends = 0;
    bool complete = false;
};

// Structured data built element by element.
struct Input {
    std::vector<char> store;
    std::vector<pv_structured_data_element_t> e;
    Input &v(pv_data_type_t type, pv_value_t value) {
        pv_structured_data_element_t x{};
        x.data_type = type;
        x.value = value;
        e.push_back(x);
        return *this;
    }
    Input &i64(int64_t n) {
        pv_value_t x{};
        x.val_int64 = n;
        return v(PV_INT64, x);
    }
    Input &n(uint32_t n, pv_data_type_t type = PV_UINT32) { return v(type, u32(n)); }
    Input &s(const char *text) { return v(PV_CHAR_PTR, str(text)); }
    // The result points into store. It is valid until sd() is called again or this object is gone,
    // so an Input has to live through the action that reads it.
    pv_structured_data_t *sd() {
        // Eight bytes for the count and its padding, then 16 for each element and one to spare:
        // three elements take 8 + 16 * 4 = 72 bytes. With no elements there is still room for one,
        // and the count is 0.
        store.assign(8 + 16 * (e.size() + 1), 0);
        auto *p = reinterpret_cast<pv_structured_data_t *>(store.data());
        p->element_count = static_cast<pv_uint32_t>(e.size());
        for (size_t k = 0; k < e.size(); ++k) p->elements[k] = e[k];
        return p;
    }
};

// The common part of an AddRecord input.
Input head(int64_t time, uint32_t templateId, uint32_t category = 0) {
    return Input().i64(time).n(category).n(templateId).n(0);
}

// Adds two subsystems and their templates. Template ids count per subsystem, so id 1 exists in
// both with different fields. The helpers turn each action into one call that returns its log.
class AuditRecords : public AuditClass {
  protected:
    void SetUp() override {
        AuditClass::SetUp();
        // An ASSERT that fails in the base SetUp returns from that function only. Without this
        // check the definitions would run on a class that may not exist.
        if (HasFatalFailure()) return;
        // On cleared tables Disk gets id 0 and Net id 1.
        ASSERT_EQ(define(subsystem("Disk")), "ok");
        ASSERT_EQ(define(subsystem("Net")), "ok");
        ASSERT_EQ(defineTemplate(tpl("Disk", 1, "Started", none.array())), "ok");
        ASSERT_EQ(defineTemplate(tpl("Disk", 2, "Disk %1$s at %2$u", three.array())), "ok");
        ASSERT_EQ(defineTemplate(tpl("Net", 1, "Link %1$s", host.array())), "ok");
        ASSERT_EQ(defineTemplate(tpl("Disk", 3, "List", mixed.array())), "ok");
        // Good until reopen(), after which a test has to look them up again.
        disk = named("Disk");
        net = named("Net");
    }
    // The recorder lives on this stack frame, so the action must have given its whole answer when
    // invokeAction returns; the check on complete confirms that it did.
    Log act(AuditLogRcp *ss, pv_uint32_t id, pv_structured_data_t *in) {
        ActionRec r;
        ss->invokeAction(&r, id, in);
        EXPECT_TRUE(r.complete);
        return r.log;
    }
    Log classAct(pv_uint32_t id, pv_structured_data_t *in) {
        ActionRec r;
        rccp->invokeClassAction(&r, id, in);
        EXPECT_TRUE(r.complete);
        return r.log;
    }
    // Action 2 adds a record. Success is an empty log, as the answer then holds nothing but the
    // completion.
    Log add(AuditLogRcp *ss, Input in) { return act(ss, 2, in.sd()); }
    // Action 0 retrieves. Without a subsystem it goes to the class and covers them all. Detail 0
    // gives only the fields that the message text uses, detail 1 gives every field.
    Log get(AuditLogRcp *ss, const char *select, uint32_t detail = 1) {
        Input in = Input().s(select).n(detail);
        return ss != nullptr ? act(ss, 0, in.sd()) : classAct(0, in.sd());
    }
    // Action 1 deletes what the selection matches and answers with the number of records removed,
    // as one line.
    Log del(AuditLogRcp *ss, const char *select) {
        Input in = Input().s(select);
        return ss != nullptr ? act(ss, 1, in.sd()) : classAct(1, in.sd());
    }
    // A "Disk" template-2 record: the host, a number and a text.
    Input diskRecord(int64_t time, const char *hostName, uint32_t number) {
        return head(time, 2).s(hostName).n(number).s("more");
    }

    FieldDefs none{{}};
    FieldDefs host{{FieldDef("Host", PV_CHAR_PTR, 0)}};
    FieldDefs three{{FieldDef("Host", PV_CHAR_PTR, 0), FieldDef("Count", PV_UINT32, 0),
                     FieldDef("Note", PV_CHAR_PTR, 0)}};
    // Has Count in common with the template above. That is accepted because the name and type
    // agree.
    FieldDefs mixed{{FieldDef("Names", PV_CHAR_PTR_ARRAY, 0), FieldDef("Count", PV_UINT32, 0),
                     FieldDef("Blobs", PV_BINARY_PTR_ARRAY, 0),
                     FieldDef("Handles", PV_RSRC_HANDLE_PTR_ARRAY, 0),
                     FieldDef("Values", PV_INT64_ARRAY, 0)}};
    AuditLogRcp *disk = nullptr;
    AuditLogRcp *net = nullptr;
};

TEST_F(AuditRecords, AddRecordChecksInOrder) {
    // One good record comes first, so that the checks at the end can tell "unchanged" from
    // "empty".
    ASSERT_EQ(add(disk, diskRecord(5, "a", 1)), Log{});
    pv_value_t wrongCategory{};
    // Two megabytes, above the default limit of one for Disk, so the record could not fit even if
    // every other one were removed.
    std::string big(2 * 1024 * 1024, 'x');
    // Each input gets one step further than the one before: count, common types, template, number
    // of fields, their types, size. "Field 6" in the expected text is the index in the whole
    // input, four common elements plus the third field.
    struct Case {
        const char *what;
        Input in;
        const char *error;
    } cases[] = {
        {"three elements", Input().i64(1).n(0).n(2),
         "0xd 2639-030 Incorrect number of fields in record for subsystem \"Disk\"."},
        {"Category as INT32", Input().i64(1).v(PV_INT32, wrongCategory).n(2).n(0),
         "0xd 2639-031 The data type of a common field within an audit log record for subsystem "
         "\"Disk\" is not correct."},
        {"template beyond the index", head(1, 99),
         "0xd 2639-032 Template id 99 of subsystem \"Disk\" is not defined."},
        {"fields missing", head(1, 2).s("a"),
         "0xd 2639-030 Incorrect number of fields in record for subsystem \"Disk\"."},
        {"third field", head(1, 2).s("a").n(1).n(3),
         "0xd 2639-033 Wrong data type in record field 6 of template id 2 for subsystem "
         "\"Disk\"."},
        {"larger than MaxSize", head(1, 2).s(big.c_str()).n(1).s("x"),
         "0xe 2639-034 There is no room in the Audit Log file to contain the new record."},
    };
    for (auto &c : cases)
        EXPECT_EQ(add(disk, c.in), (Log{std::string("error 2 ") + c.error})) << c.what;
    // An action called with no input at all is answered as a wrong number of fields.
    ActionRec r;
    disk->invokeAction(&r, 2, nullptr);
    EXPECT_EQ(r.log, (Log{"error 2 0xd 2639-030 Incorrect number of fields in record for "
                          "subsystem \"Disk\"."}));
    // Nothing was written or removed by the refusals.
    EXPECT_EQ(rccp->getLog().getMapHdr()->lastSeq, 1u);
    EXPECT_EQ(disk->getNumRecords(), 1u);
    EXPECT_EQ(act(disk, 7, nullptr),
              (Log{"error 7 0x1000e 2639-016 Action identifier 7 is not valid for class "
                   "\"ZEL.AuditLog\"."}));
    EXPECT_EQ(classAct(7, nullptr),
              (Log{"error 7 0x1000e 2639-016 Action identifier 7 is not valid for class "
                   "\"ZEL.AuditLog\"."}));
}

TEST_F(AuditRecords, RecordsComeBackInTimeOrderWithTheirValues) {
    ASSERT_EQ(add(disk, diskRecord(20, "a", 1)), Log{});
    ASSERT_EQ(add(disk, diskRecord(10, "b", 2)), Log{});
    ASSERT_EQ(add(net, head(20, 1, 3).s("eth0")), Log{});
    ASSERT_EQ(add(disk, head(20, 1)), Log{});
    // Equal times keep the order of adding; numbers run across subsystems.
    EXPECT_EQ(get(nullptr, "  ", 0),
              (Log{"10|Disk|2|0|2|Disk %1$s at %2$u|b|2", "20|Disk|1|0|2|Disk %1$s at %2$u|a|1",
                   "20|Net|3|3|1|Link %1$s|eth0", "20|Disk|4|0|1|Started"}));
    // Detail 1 adds the Note field, "more", which the format does not use.
    EXPECT_EQ(get(disk, "", 1),
              (Log{"10|Disk|2|0|2|Disk %1$s at %2$u|b|2|more",
                   "20|Disk|1|0|2|Disk %1$s at %2$u|a|1|more", "20|Disk|4|0|1|Started"}));
    EXPECT_EQ(rccp->getLog().checkLogOk(), 1);

    // Arrays, and null arrays stored as empty ones.
    pv_value_t names{}, values{}, none{};
    // Raw storage for two arrays of two elements, built by hand because each starts with its count
    // and has its elements right behind it.
    std::vector<char> store(8 + 16 * 2, 0), numbers(8 + 8 * 2, 0);
    auto *a = reinterpret_cast<pv_array_t *>(store.data());
    a->element_count = 2;
    a->elements[0].ptr_char = const_cast<char *>("ab");
    // A null text inside an array comes back as an empty one, hence "[ab,]" below.
    a->elements[1].ptr_char = nullptr;
    names.ptr_array = a;
    auto *b = reinterpret_cast<pv_array_t *>(numbers.data());
    b->element_count = 2;
    b->elements[0].val_int64 = -7;
    // 1 << 40 is 1,099,511,627,776. Together with the negative number before it, this shows that
    // values keep all 64 bits and their sign.
    b->elements[1].val_int64 = 1LL << 40;
    values.ptr_array = b;
    ASSERT_EQ(add(disk, head(30, 3)
                            .v(PV_CHAR_PTR_ARRAY, names)
                            .n(9)
                            .v(PV_BINARY_PTR_ARRAY, none)
                            .v(PV_RSRC_HANDLE_PTR_ARRAY, none)
                            .v(PV_INT64_ARRAY, values)),
              Log{});
    EXPECT_EQ(get(disk, "TemplateId == 3"),
              (Log{"30|Disk|5|0|3|List|[ab,]|9|[]|[]|[-7,1099511627776]"}));
    // Detail 2 is one above the largest value allowed. The request is refused as a whole and no
    // record is sent.
    EXPECT_EQ(get(disk, "", 2),
              (Log{"error 0 0xf 2639-037 The value of the detail parameter in a request to "
                   "retrieve records from the audit log is not 0 or 1."}));
}

TEST_F(AuditRecords, SelectionsAfterARestart) {
    ASSERT_EQ(add(disk, head(60, 1)), Log{});
    ASSERT_EQ(add(disk, diskRecord(120, "sda", 1)), Log{});
    reopen();
    // The restart deleted the old object. net is not looked up again, so this test must not use it
    // after this point.
    disk = named("Disk");
    EXPECT_EQ(get(nullptr, "SequenceNumber > 1", 0),
              (Log{"120|Disk|2|0|2|Disk %1$s at %2$u|sda|1"}));
    // The first record belongs to a template without Count, so the comparison does not select it.
    EXPECT_EQ(get(disk, "Count == 1", 0), (Log{"120|Disk|2|0|2|Disk %1$s at %2$u|sda|1"}));
}

// A subsystem's selection compiled as GetRecords compiles it, with the
// fields it names.
struct Compiled {
    AuditLogRcp *ss;
    // One bit for each field id named in the expression. Naming the ids 2 and 9 gives the bytes
    // 0x04 and 0x02.
    std::vector<uint8_t> bits;
    // The highest field id named plus one, so ids 2 and 9 give 10. It stays 0 if no field is
    // named.
    int refCount = 0;
    cu_compiled_expr_t expr = nullptr;
    Compiled(AuditLogRcp *subsystem, const char *text) : ss(subsystem) {
        // The lambda captures nothing, so that it can be passed as a plain function pointer; it
        // gets at this object through the token instead.
        auto resolve = [](void *token, pv_char_t *name, pv_uint32_t, pv_int32_t,
                          cu_validate_data_t *out) -> int {
            auto *c = static_cast<Compiled *>(token);
            pv_data_type_t type = PV_UNKNOWN;
            int id = c->ss->findField(name, &type);
            // An unknown name has to make the compilation fail, as it does for a client's request.
            if (id < 0) return -1;
            out->type = type;
            out->id = static_cast<pv_uint32_t>(id);
            // Grows only when the id lies outside the present bytes and keeps the bits already
            // set: with one byte and id 9, 8 <= 9, so the size becomes 9 / 8 + 1 = 2.
            if (c->bits.size() * 8 <= static_cast<size_t>(id)) c->bits.resize(id / 8 + 1, 0);
            c->bits[id / 8] |= static_cast<uint8_t>(1u << (id % 8));
            c->refCount = std::max(c->refCount, id + 1);
            return 0;
        };
        // EXPECT is used because the fatal ASSERT macros cannot be used in a constructor. The test
        // checks expr for null before it goes on.
        EXPECT_EQ(cu_comp_expr_1(text, 0, resolve, this, &expr), 0) << text;
    }
    ~Compiled() {
        if (expr != nullptr) cu_free_expr_1(expr, 0);
    }
};

TEST_F(AuditRecords, BothEvaluationPathsAgree) {
    ASSERT_EQ(add(disk, diskRecord(1, "a", 1)), Log{});
    ASSERT_EQ(add(disk, head(2, 1, 1)), Log{});
    ASSERT_EQ(add(disk, diskRecord(4, "b", 70)), Log{});
    for (const char *text :
         {"SequenceNumber > 1", "Count < 50 || Host == \"b\"", "Host =? \"%a%\" && Time < 3",
          "Category == 1", "Subsystem == \"Disk\" && Count > 5", "Note == \"more\""}) {
        Compiled c(disk, text);
        ASSERT_NE(c.expr, nullptr);
        std::string fast, mapped;
        AuditLog &log = rccp->getLog();
        // Follows the list by file offsets, where 0 marks the end.
        for (uint32_t off = log.getMapHdr()->first; off != 0;) {
            const char *body = log.record(off) + sizeof(RecHdr);
            // Records of different templates are mixed in the list, so the view that matches is
            // looked up by the template id stored in each body.
            const AuditTemplateView &view =
                disk->getTPIndexEntry(load32(body + kAuditTemplateAt))->getView();
            const char *base = log.getMemMap()->pItsMap;
            // The two calls differ only in the last argument, which chooses the evaluation path.
            // Each adds one digit per record: "Category == 1" gives "010", since only the second
            // record has that category.
            fast += auditEvalRecord(c.expr, c.bits.data(), c.refCount, body, base, view, true)
                        ? '1'
                        : '0';
            mapped += auditEvalRecord(c.expr, c.bits.data(), c.refCount, body, base, view, false)
                          ? '1'
                          : '0';
            off = reinterpret_cast<const RecHdr *>(log.record(off))->next;
        }
        EXPECT_EQ(fast, mapped) << text;
        // Two paths that both rejected everything would also agree, so at least one record has to
        // be selected.
        EXPECT_NE(fast, "000") << text;
    }
}

TEST_F(AuditRecords, FourThreadsDefineAddReadAndPrune) {
    // As the four dispatch threads may run them: definitions of subsystems
    // and templates, additions and retrievals, and pruning, all at once.
    ASSERT_EQ(set(net, Attrs().u(kSsRetention, 1)), (Log{"complete"}));
    std::vector<std::string> names;
    for (int k = 0; k < 12; ++k) names.push_back("Sub" + std::to_string(k));
    // The threads count their failures here and the main thread checks the total after joining
    // them.
    std::atomic<int> failures{0};
    std::thread definer([&] {
        for (const std::string &n : names)
            if (define(subsystem(n.c_str())) != "ok") ++failures;
    });
    std::thread templates([&] {
        // Ids 10 to 29, so twenty templates on top of the three from the fixture.
        for (pv_uint32_t id = 10; id < 30; ++id)
            if (defineTemplate(tpl("Disk", id, "T %1$s", host.array())) != "ok") ++failures;
    });
    std::thread adder([&] {
        for (int k = 0; k < 60; ++k) {
            // The ages go round through 0, 1 and 2 hours, so 60 additions give 20 of each.
            Input in = head(kNow - kHour * (k % 3), 1).s("eth");
            ActionRec r;
            net->invokeAction(&r, 2, in.sd());
            if (!r.log.empty()) ++failures;
            ActionRec g;
            Input q = Input().s("Time > 0").n(0);
            // The answer is not compared: this retrieval is here to read the log of a subsystem
            // whose templates are being defined at that moment.
            disk->invokeAction(&g, 0, q.sd());
        }
    });
    std::thread pruner([&] {
        for (int k = 0; k < 60; ++k) {
            // Both calls prune, the second one by way of the refresh.
            rccp->pruneByTime(AuditLogRccp::kAllSubsystems);
            SimpleRec r;
            rccp->refreshConfig(&r);
        }
    });
    definer.join();
    templates.join();
    adder.join();
    pruner.join();
    EXPECT_EQ(failures, 0);
    for (const std::string &n : names) EXPECT_NE(named(n.c_str()), nullptr) << n;
    EXPECT_EQ(disk->getNumTemplates(), 3u + 20u);
    EXPECT_EQ(rccp->getLog().checkLogOk(), 1);
    // An addition takes any time; a last pruning leaves only the younger.
    rccp->pruneByTime(AuditLogRccp::kAllSubsystems);
    // Only the 20 records of age 0 are left. Those of exactly one hour go too, as the bound is
    // inclusive, and Disk has no records that could add to the count.
    EXPECT_EQ(times().size(), 20u) << "one of three additions is younger than an hour";
    for (int64_t t : times()) EXPECT_GT(t, kNow - kHour);
}

TEST_F(AuditRecords, AnswersGoOutInBatchesOfTen) {
    for (int k = 0; k < 23; ++k) ASSERT_EQ(add(net, head(k, 1).s("h")), Log{});
    ActionRec r;
    Input in = Input().s("").n(0);
    net->invokeAction(&r, 0, in.sd());
    EXPECT_EQ(r.log.size(), 23u);
    // Full batches are sent after records 10 and 20. The last three go out with the completion,
    // which the recorder does not count as a send.
    EXPECT_EQ(r.sends, 2);
}

TEST_F(AuditRecords, Selections) {
    ASSERT_EQ(add(disk, diskRecord(1, "a", 1)), Log{});
    ASSERT_EQ(add(disk, head(2, 1, 1)), Log{});
    ASSERT_EQ(add(net, head(3, 1).s("a")), Log{});
    ASSERT_EQ(add(disk, diskRecord(4, "b", 7)), Log{});
    // Cuts the sequence number, the third column, out of each line and joins them with commas:
    // "3|Net|3|0|1|Link %1$s|a" gives "3", the text between the second and the third bar.
    auto seqs = [](const Log &log) {
        std::string out;
        for (const std::string &line : log) {
            size_t a = line.find('|'), b = line.find('|', line.find('|', a + 1) + 1);
            out += (out.empty() ? "" : ",") +
                   line.substr(line.find('|', a + 1) + 1, b - line.find('|', a + 1) - 1);
        }
        return out;
    };
    struct Case {
        AuditLogRcp *ss;
        const char *select;
        const char *seqs;
    } cases[] = {
        {nullptr, "SequenceNumber > 2", "3,4"},
        {nullptr, "Subsystem == \"Net\"", "3"},
        {nullptr, "Category == 1 || Time >= 4", "2,4"},
        {nullptr, "TemplateId == 1 && Subsystem == \"Disk\"", "2"},
        // Only template 2 holds Host and Count; Net's Host is its own.
        {disk, "Host == \"b\"", "4"},
        {disk, "Count < 100", "1,4"},
        {disk, "Subsystem == \"Disk\" && SequenceNumber < 3", "1,2"},
        {net, "Host == \"a\"", "3"},
    };
    for (auto &c : cases) EXPECT_EQ(seqs(get(c.ss, c.select, 0)), c.seqs) << c.select;
    // Names that do not resolve, and text that does not parse.
    for (auto [ss, select] : {std::pair<AuditLogRcp *, const char *>{nullptr, "Host == \"a\""},
                              {disk, "Bogus > 1"},
                              {disk, "Count >"}}) {
        Log log = get(ss, select);
        ASSERT_EQ(log.size(), 1u) << select;
        // rfind with position 0 can match only at the start, so this asks whether the line begins
        // with that text.
        EXPECT_EQ(log[0].rfind("error 0 0x", 0), 0u) << log[0];
        EXPECT_NE(log[0].find("2641-"), std::string::npos) << log[0];
    }
}

TEST_F(AuditRecords, DeleteRecords) {
    // Odd numbers go to Disk and even ones to Net, so time and sequence number are the same: Disk
    // has 1 and 3, Net has 2 and 4.
    for (int k = 1; k <= 4; ++k)
        ASSERT_EQ(add(k % 2 ? disk : net, k % 2 ? head(k, 1) : head(k, 1).s("h")), Log{});
    // A blank selection deletes nothing, although the same text in a retrieval selects every
    // record. An empty parameter thus cannot wipe the log.
    EXPECT_EQ(del(nullptr, "  "), (Log{"0"}));
    EXPECT_EQ(rccp->getLog().getNumRecords(), 4u);
    // Remembered before the deletion, because the list no longer leads to the record afterwards.
    uint32_t oldest = rccp->getLog().getMapHdr()->first;
    EXPECT_EQ(del(nullptr, "SequenceNumber < 3"), (Log{"2"}));
    const auto *gone = reinterpret_cast<const RecHdr *>(rccp->getLog().record(oldest));
    // Removal clears the header in the file, so the old place cannot be taken for a record later.
    EXPECT_EQ(gone->magic, 0u);
    EXPECT_EQ(gone->length, 0u);
    // Record 1 is already gone, so only record 3 of Disk is left to match. Net's record 4 matches
    // by time but belongs to another subsystem.
    EXPECT_EQ(del(disk, "Time > 0"), (Log{"1"}));
    EXPECT_EQ(disk->getNumRecords(), 0u);
    EXPECT_EQ(disk->getSize(), 0u);
    EXPECT_EQ(net->getNumRecords(), 1u);
    EXPECT_EQ(times(), (std::vector<int64_t>{4}));
    EXPECT_EQ(rccp->getLog().checkLogOk(), 1);

    Input none;
    EXPECT_EQ(act(disk, 1, none.sd()),
              (Log{"error 1 0x10 2639-038 The number of parameters passed to the delete records "
                   "request is not valid. It must be one."}));
    EXPECT_EQ(act(disk, 1, Input().n(1).sd()),
              (Log{"error 1 0xf 2639-039 The data type of one or more parameters for the delete "
                   "records request is not valid."}));
    EXPECT_EQ(classAct(0, Input().s("").sd()),
              (Log{"error 0 0xf 2639-035 The number of parameters passed to the retrieve records "
                   "request is not valid."}));
    EXPECT_EQ(classAct(0, Input().n(1).n(1).sd()),
              (Log{"error 0 0xf 2639-036 The data type of one or more parameters on the retrieve "
                   "records request is not valid."}));
}

TEST_F(AuditRecords, RoomIsMadeInOrder) {
    // MaxSize: the subsystem's oldest records go until the new one fits.
    std::string text(300 * 1024, 'y');
    for (int k = 0; k < 3; ++k) ASSERT_EQ(add(net, head(k, 1).s(text.c_str())), Log{});
    EXPECT_EQ(net->getNumRecords(), 3u);
    // As old as Net's first record, but in another subsystem, so Net's size limit must not touch
    // it.
    ASSERT_EQ(add(disk, head(0, 1)), Log{});
    ASSERT_EQ(add(net, head(3, 1).s(text.c_str())), Log{});
    EXPECT_EQ(net->getNumRecords(), 3u);
    EXPECT_LE(net->getSize(), 1024u * 1024u);
    EXPECT_EQ(times(), (std::vector<int64_t>{0, 1, 2, 3})) << "Disk's record stays";
    // The file grew from one page to hold them.
    EXPECT_GT(rccp->getLog().getMemMap()->itsTotalSize, 900u * 1024u);

    // Retention: records aged out go before the new one is added.
    ASSERT_EQ(set(disk, Attrs().u(kSsRetention, 1)), (Log{"complete"}));
    // A record that is already past the limit is still accepted. It is the next addition that
    // prunes it, which leaves one record.
    ASSERT_EQ(add(disk, head(kNow - 2 * kHour, 1)), Log{});
    ASSERT_EQ(add(disk, head(kNow - kHour / 2, 1)), Log{});
    EXPECT_EQ(disk->getNumRecords(), 1u);
    EXPECT_EQ(rccp->getLog().checkLogOk(), 1);
}

// The ranges flushed while a test records them.
std::mutex flushedMutex;
// Off except around the one addition of interest, so that the list holds nothing from the setup.
bool recordFlushes = false;
// Start address and length of each flush, in the order of the calls.
std::vector<std::pair<const char *, size_t>> flushed;

}  // namespace

// Every msync of the process goes through here, so a test sees what an
// action flushed before it answered.
extern "C" __attribute__((visibility("default"))) int msync(void *addr, size_t len, int flags) {
    using Msync = int (*)(void *, size_t, int);
    // RTLD_NEXT finds the next definition after this one, the real msync; a plain lookup by name
    // could return this function and recurse. The static makes it a single lookup.
    static Msync real = reinterpret_cast<Msync>(dlsym(RTLD_NEXT, "msync"));
    {
        // The block ends before the real call, so the lock is not held during a slow write to
        // disk.
        std::lock_guard<std::mutex> lock(flushedMutex);
        if (recordFlushes) flushed.emplace_back(static_cast<const char *>(addr), len);
    }
    return real(addr, len, flags);
}

namespace {

// Records pruned to make room lie beyond the new record in the file: the
// addition is answered only once their removal is on disk too, or a power
// loss could bring them back.
TEST_F(AuditRecords, PrunedRecordsAreFlushedBeforeTheAnswer) {
    ASSERT_EQ(set(net, Attrs().u(kSsRetention, 1)), (Log{"complete"}));
    std::string big(3000, 'b'), mid(1500, 'm');
    // Added first and so placed lower in the file, but with the later time. This is how file order
    // and list order come to differ.
    ASSERT_EQ(add(disk, diskRecord(kNow, big.c_str(), 1)), Log{});
    // Already past Net's limit of one hour, it stays until the next addition to Net prunes it.
    ASSERT_EQ(add(net, head(kNow - 2 * kHour, 1).s("aged")), Log{});
    AuditLog &log = rccp->getLog();
    // The list runs in time order: the aged record first, the big one after
    // it in time but before it in the file.
    const uint32_t aged = log.getMapHdr()->first;
    const uint32_t bigOne = reinterpret_cast<const RecHdr *>(log.record(aged))->next;
    ASSERT_NE(bigOne, 0u);
    ASSERT_LT(bigOne, aged) << "the big record lies before the aged one in the file";
    // A hole before the aged record, where the new one goes.
    log.wrlock_log();
    // Frees room for some 3000 bytes of text ahead of the aged record. The new text has 1500, so
    // it fits there.
    log.removeRecord(bigOne);
    log.unlock_log();
    {
        std::lock_guard<std::mutex> lock(flushedMutex);
        // Cleared and switched on in one locked step, right before the addition.
        flushed.clear();
        recordFlushes = true;
    }
    ASSERT_EQ(add(net, head(kNow, 1).s(mid.c_str())), Log{});
    std::vector<std::pair<const char *, size_t>> ranges;
    {
        std::lock_guard<std::mutex> lock(flushedMutex);
        recordFlushes = false;
        // Recording stops and the list is taken over under the same lock, so the check below works
        // on a copy that no later flush can change.
        ranges.swap(flushed);
    }
    ASSERT_EQ(net->getNumRecords(), 1u) << "the aged record was pruned";
    ASSERT_LT(log.getMapHdr()->first, aged) << "the new record took the hole before it";
    // The flushes were noted as addresses, so the offset of the aged record is turned into one for
    // the comparison.
    const char *at = log.getMemMap()->pItsMap + aged;
    bool covered = false;
    // A range takes in its start but not its end. A single flush over the header's first byte is
    // enough.
    for (const auto &[from, len] : ranges) covered = covered || (at >= from && at < from + len);
    EXPECT_TRUE(covered) << "the pruned record's header was not flushed before the answer";
}

TEST_F(AuditRecords, GetRecordsWhileAnotherThreadGrowsTheFile) {
    // 150 records of 6000 bytes are about 900,000, below the default limit of 1,048,576, so the
    // file has to grow many times but no record is pruned.
    std::string text(6000, 'z');
    std::atomic<bool> done{false};
    // The ASSERT in the loop below can leave the test while the writer is still running; a plain
    // std::thread destroyed unjoined would end the process.
    pv::testing::ScopedThread writer([&] {
        for (int k = 0; k < 150; ++k) {
            Input in = head(k, 1).s(text.c_str());
            ActionRec r;
            net->invokeAction(&r, 2, in.sd());
            if (!r.log.empty()) ADD_FAILURE() << r.log[0];
        }
        done = true;
    });
    uint32_t rounds = 0;
    // At least two rounds are made even if the writer finishes first. The early ones may find any
    // number of records, so only the contents are checked.
    while (!done || rounds < 2) {
        ActionRec r;
        Input in = Input().s("").n(1);
        net->invokeAction(&r, 0, in.sd());
        for (const std::string &line : r.log)
            ASSERT_EQ(line.substr(line.rfind('|') + 1), text) << "round " << rounds;
        ++rounds;
    }
    // The count and the file size are final only after the join.
    writer.join();
    EXPECT_GT(rccp->getLog().getMemMap()->itsTotalSize, 150u * 6000u);
    EXPECT_EQ(get(net, "", 0).size(), 150u);
}

// Takes down the values of a query, "id text" for texts, for a client in
// the "C" locale.
struct Said : pv::testing::Style<Said> {
    static void values(Log &log, const rm_attribute_value *v, unsigned int n) {
        for (unsigned int i = 0; i < n; ++i)
            log.push_back(std::to_string(v[i].rm_attribute_id) + " " +
                          (v[i].rm_data_type == PV_CHAR_PTR && v[i].rm_value.ptr_char
                               ? v[i].rm_value.ptr_char
                               : std::to_string(v[i].rm_value.val_uint32)));
    }
    static std::string valueError(int id, cu_error_t *e) {
        return std::to_string(id) + " " + errorText(e);
    }
    // The class asks the response for the client's locale before it looks up texts. "C" leads it
    // to the catalog directory that the test fills.
    static int clientLocale(const char **locale) {
        *locale = "C";
        return 0;
    }
};
using ValueRec = pv::testing::ValueRecorder<Said>;

TEST_F(AuditClass, TextsInTheClientsLanguage) {
    // The test program's catalog search path (set before any catalog is
    // opened) is DIR/%L/%N; the client's messages locale maps to "C".
    const char *path = getenv("NLSPATH");
    ASSERT_NE(path, nullptr);
    // Cuts the path before "/%L", so "/tmp/x/%L/%N" gives "/tmp/x".
    const std::string top = std::string(path).substr(0, std::string(path).find("/%L"));
    const std::string dir = top + "/C";
    std::filesystem::create_directories(dir);
    // A catalog source with one message, number 2 in set 1. The stream is a temporary, closed at
    // the end of this statement and so written out before the next command reads it.
    std::ofstream(dir + "/disk.msg") << "$quote \"\n$set 1\n2 \"Disk events\"\n";
    std::string cmd = std::string(PV_GENCAT) + " -o " + dir + "/disk.cat " + dir + "/disk.msg";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    ASSERT_EQ(
        define(Attrs().s(kSsName, "Disk").s(kSsCatalog, "disk.cat").u(kSsSet, 1).u(kSsDescId, 2)),
        "ok");
    // The same catalog and set, but a message number 9 that it does not hold.
    ASSERT_EQ(
        define(Attrs().s(kSsName, "Net").s(kSsCatalog, "disk.cat").u(kSsSet, 1).u(kSsDescId, 9)),
        "ok");
    pv_uint32_t ids[] = {kSsName, kSsDescText};
    ValueRec a, b;
    named("Disk")->getAttributeValues(&a, ids, 2);
    // Net has no stored description, so in its case the fallback gives an empty text after the id.
    EXPECT_EQ(a.log, (Log{"0 Disk", "6 Disk events", "complete"}));
    named("Net")->getAttributeValues(&b, ids, 2);
    EXPECT_EQ(b.log, (Log{"0 Net", "6 ", "complete"})) << "no such message: the stored text";

    // A template's field definitions: display name 2 is in the catalog,
    // the description's number 9 is not.
    FieldDef field("Host", PV_CHAR_PTR, 0);
    // Elements 2 and 4 are the message numbers of the display name and the description; elements 3
    // and 5 are their texts. They are set before the field goes into the array.
    field.sd->elements[2].value.val_uint32 = 2;
    field.sd->elements[4].value.val_uint32 = 9;
    FieldDefs defs({field});
    ASSERT_EQ(defineTemplate(tpl("Disk", 1, "x %1$s", defs.array())), "ok");
    // The base recorder knows only texts and numbers, so this one opens the array of field
    // definitions and writes down the name, display name and description of each.
    struct FieldsRec : ValueRec {
        int attributeValueResponse(rm_attribute_value *v, unsigned int n) override {
            for (unsigned int i = 0; i < n; ++i) {
                if (v[i].rm_data_type != PV_SD_PTR_ARRAY) continue;
                const pv_array_t *a = v[i].rm_value.ptr_array;
                for (uint32_t k = 0; k < a->element_count; ++k) {
                    const pv_structured_data_t *d = a->elements[k].ptr_sd;
                    log.push_back(std::string(d->elements[0].value.ptr_char) + "|" +
                                  d->elements[3].value.ptr_char + "|" +
                                  d->elements[5].value.ptr_char);
                }
            }
            return 0;
        }
    } f;
    pv_uint32_t fieldIds[] = {kTpFields};
    named("Disk")->getTPIndexEntry(1)->getAttributeValues(&f, fieldIds, 1);
    // The display name comes from message 2 of the catalog. For number 9 there is no message, and
    // the description stays the stored "Said".
    EXPECT_EQ(f.log, (Log{"Host|Disk events|Said", "complete"}));
    std::filesystem::remove_all(top);
}

// Needs no fixture, since the function is called without a manager. A name has to begin with a
// letter, with letters, digits and underscores after it; null and empty names are refused, not
// treated as errors of the caller.
TEST(AuditRMRmcp, ValidateName) {
    struct Case {
        const char *name;
        int ok;
    } cases[] = {{nullptr, 0}, {"", 0}, {"a", 1}, {"Ab_9", 1}, {"_a", 0}, {"9a", 0}, {"a-b", 0}};
    for (auto &c : cases)
        EXPECT_EQ(AuditRMRmcp::validateName(c.name), c.ok) << (c.name ? c.name : "null");
}

}  // namespace
