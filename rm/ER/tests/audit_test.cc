// The audit log client against a scripted session: the subsystem and its
// templates defined only when missing (and tried again after a refusal),
// the definitions as the audit manager receives them, records dropped while
// the subsystem's handle is unknown, and every answer freed.
#include <gtest/gtest.h>
#include <pv/ZEL_ERrm_msgtbl.h>
#include <pv/dev.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ERAuditLog.h"
#include "erd_trace.h"

namespace {

// The process id keeps test runs at the same time from sharing a file.
const std::string kTraceFile = "/tmp/er_audit_test." + std::to_string(getpid()) + ".trc";
// Set during static initialisation, so the variable is in place before main and before the trace
// component is made. It has to stay below kTraceFile, as objects of one unit are initialised in
// order.
const bool kTraceSet = [] { return setenv("PV_TR_FILENAME", kTraceFile.c_str(), 1) == 0; }();

// What the fake audit manager holds and what it was sent.
struct Template {
    // One template definition as it was sent, copied into strings so that it can be checked after
    // the client's own data is gone.
    pv_uint32_t id = 0;
    std::string subsystem, format;
    pv_uint32_t formatId = 0;
    std::vector<std::vector<std::string>> fields;  // name, type, display, description
};

// The state behind the fake calls. The three failure counters are used up one per call, so a value
// of 1 fails the next matching call and lets the one after it succeed.
struct FakeAudit {
    bool hasSubsystem = false;
    std::set<pv_uint32_t> templates;
    int defineCallFailures = 0;  // the library call itself fails
    int defineRefusals = 0;      // the manager answers an error
    int actionErrors = 0;        // AddRecord answers an error
    int enumerates = 0, subsystemDefines = 0, actions = 0;
    std::vector<std::string> selects;
    std::vector<std::vector<std::string>> subsystemAttrs;
    std::vector<Template> sentTemplates;
    std::vector<pv_structured_data_t *> actionRecords;
    std::string actionName;
    pv_resource_handle_t actionHandle = {};
    // Maps an answer to the function that releases it. An entry goes in when the answer is handed
    // out and comes out when it is freed, so what is left at the end was leaked.
    std::map<void *, std::function<void()>> live;  // answers not freed yet
};
// The call table holds plain function pointers, which carry no state, so the fakes reach theirs
// through this. A test that points it at a local FakeAudit has to set it back before that object
// goes out of scope.
FakeAudit *fake = nullptr;

const pv_resource_handle_t kLogHandle = {0x09, {1, 2, 3, 4}};

// Makes a library call fail as a whole, with an error set and no answer. With the argument put in,
// the text reads "2610-602 No session: scripted.", which a test looks for in the trace.
int failCall() {
    return cu_set_error_1(0x40001, nullptr, "pv_mc.cat", 1, 2, "2610-602 No session: %1$s.",
                          "scripted");
}

// The text is duplicated with strdup because the answer's release function frees it. Number 0
// leaves it null, which free accepts.
void errnumOf(mc_errnum_t &e, int number, const char *text) {
    e.mc_errnum = number;
    e.mc_error_msg = number ? strdup(text) : nullptr;
}

// Answers with a single response that lists the handles of the class asked for. The select string
// is recorded for the tests but not evaluated, so what is returned depends on the fake's state
// alone.
int enumerate(mc_sess_hndl_t session, mc_enumerate_rsp_t **out, pv_uint32_t *count,
              const pv_char_t *className, const pv_char_t *select) {
    EXPECT_EQ(session, 77u);
    ++fake->enumerates;
    fake->selects.push_back(std::string(className) + "|" + select);
    std::vector<pv_resource_handle_t> handles;
    if (std::string(className) == "ZEL.AuditLog" && fake->hasSubsystem)
        handles.push_back(kLogHandle);
    if (std::string(className) == "ZEL.AuditLogTemplate")
        for (pv_uint32_t id : fake->templates) handles.push_back({0x0a, {id, 0, 0, 0}});
    auto *rsp = new mc_enumerate_rsp_t[1]();
    rsp->mc_rsrc_handle_count = static_cast<pv_uint32_t>(handles.size());
    // Without a match the pointer is null and the count 0, and the copy below has nothing to
    // write.
    rsp->mc_rsrc_handles = handles.empty() ? nullptr : new pv_resource_handle_t[handles.size()];
    std::copy(handles.begin(), handles.end(), rsp->mc_rsrc_handles);
    fake->live[rsp] = [rsp] {
        delete[] rsp->mc_rsrc_handles;
        delete[] rsp;
    };
    *out = rsp;
    *count = 1;
    return 0;
}

// Renders a value for comparison. A type the tests do not expect comes out as "type N", so it
// shows up as a mismatch instead of being read through the wrong union member.
std::string valueText(pv_data_type_t type, const pv_value_t &v) {
    if (type == PV_CHAR_PTR) return v.ptr_char ? v.ptr_char : "(null)";
    if (type == PV_UINT32) return std::to_string(v.val_uint32);
    return "type " + std::to_string(type);
}

// Plays three outcomes: the call fails and gives no answer, the call succeeds with an error inside
// the answer, or the definition is taken. The client has to look at both the return code and the
// answer to tell them apart.
int define(mc_sess_hndl_t, mc_define_rsrc_rsp_t **out, const pv_char_t *className,
           const mc_attribute_t *attrs, pv_uint32_t count, const pv_structured_data_t *options) {
    EXPECT_EQ(options, nullptr);
    // Checked before an answer is made, so a failed call leaves nothing for the client to free and
    // is not counted as a define.
    if (fake->defineCallFailures > 0) {
        --fake->defineCallFailures;
        return failCall();
    }
    auto *rsp = new mc_define_rsrc_rsp_t();
    // Registered before the error is filled in. The release function reads the message pointer
    // when it runs, so a text set later is freed too.
    fake->live[rsp] = [rsp] {
        free(rsp->mc_error.mc_error_msg);
        delete rsp;
    };
    *out = rsp;
    if (std::string(className) == "ZEL.AuditLog") {
        ++fake->subsystemDefines;
        std::vector<std::string> seen;
        for (pv_uint32_t i = 0; i < count; ++i)
            seen.push_back(std::string(attrs[i].mc_at_name) + "/" +
                           std::to_string(attrs[i].mc_at_id) + "=" +
                           valueText(attrs[i].mc_at_dtype, attrs[i].mc_at_value));
        fake->subsystemAttrs.push_back(seen);
        // A refusal still returns 0 and hands out an answer; the subsystem stays undefined, so a
        // later try can succeed.
        if (fake->defineRefusals > 0) {
            --fake->defineRefusals;
            errnumOf(rsp->mc_error, 0x10005,
                     "2639-029 Subsystem name \"ERRM\" is already defined.");
        } else {
            fake->hasSubsystem = true;
        }
        return 0;
    }
    EXPECT_EQ(std::string(className), "ZEL.AuditLogTemplate");
    EXPECT_EQ(count, 5u);
    Template t;
    // Attributes are read by position: id, subsystem, fields, format id, format text.
    t.id = attrs[0].mc_at_value.val_uint32;
    t.subsystem = attrs[1].mc_at_value.ptr_char;
    EXPECT_EQ(attrs[2].mc_at_dtype, PV_SD_PTR_ARRAY);
    const pv_array_t *fields = attrs[2].mc_at_value.ptr_array;
    for (pv_uint32_t i = 0; i < fields->element_count; ++i) {
        const pv_structured_data_t *sd = fields->elements[i].ptr_sd;
        EXPECT_EQ(sd->element_count, 7u);
        const pv_data_type_t types[] = {PV_CHAR_PTR, PV_UINT32,   PV_UINT32, PV_CHAR_PTR,
                                        PV_UINT32,   PV_CHAR_PTR, PV_UINT32};
        for (int k = 0; k < 7; ++k) EXPECT_EQ(sd->elements[k].data_type, types[k]);
        EXPECT_EQ(sd->elements[6].value.val_uint32, 0u) << "properties";
        // Number and text are joined for the display name and the description, giving strings such
        // as "51 Event Time", so one comparison covers both.
        t.fields.push_back({sd->elements[0].value.ptr_char,
                            std::to_string(sd->elements[1].value.val_uint32),
                            std::to_string(sd->elements[2].value.val_uint32) + " " +
                                sd->elements[3].value.ptr_char,
                            std::to_string(sd->elements[4].value.val_uint32) + " " +
                                sd->elements[5].value.ptr_char});
    }
    t.formatId = attrs[3].mc_at_value.val_uint32;
    t.format = attrs[4].mc_at_value.ptr_char;
    EXPECT_EQ(std::string(attrs[4].mc_at_name), "FormatMessageText");
    EXPECT_EQ(attrs[4].mc_at_id, 6);
    // Recorded before the duplicate check, so refused templates are listed as well. That is how a
    // test can see 35 sent while 34 were refused.
    fake->sentTemplates.push_back(t);
    if (fake->templates.count(t.id))
        errnumOf(rsp->mc_error, 0x10005, "2639-028 The specified template id is already defined.");
    else
        fake->templates.insert(t.id);
    return 0;
}

// Runs the callback before returning, so the outcome is settled by the time the client's call
// ends. The record's address is kept, not its content, to let a test check that the caller's own
// record was passed on.
int invoke(mc_sess_hndl_t, mc_action_cb_t *callback, void *token, pv_resource_handle_t handle,
           const pv_char_t *action, const pv_structured_data_t *data) {
    ++fake->actions;
    fake->actionHandle = handle;
    fake->actionName = action;
    fake->actionRecords.push_back(const_cast<pv_structured_data_t *>(data));
    auto *rsp = new mc_action_rsp_t();
    fake->live[rsp] = [rsp] {
        free(rsp->mc_error.mc_error_msg);
        delete rsp;
    };
    if (fake->actionErrors > 0) {
        --fake->actionErrors;
        errnumOf(rsp->mc_error, 0x10005,
                 "2639-034 There is no room in the Audit Log file to contain the new record.");
    }
    callback(77, rsp, token);
    return 0;
}

// An address that is not in the map, whether foreign or already freed, fails the test and is not
// touched. For a known one the entry is erased after its release function has run, as that
// function lives in the entry.
int freeResponse(void *response) {
    auto it = fake->live.find(response);
    EXPECT_NE(it, fake->live.end()) << "freed an answer that was not handed out";
    if (it == fake->live.end()) return 1;
    it->second();
    fake->live.erase(it);
    return 0;
}

// Starting or ending a session fails here; the tests hand the client session 77 through setSession
// instead.
int noSession(pv_contact_t *, pv_uint32_t, mc_session_opts_t, mc_sess_hndl_t *) { return 1; }
int noEnd(mc_sess_hndl_t) { return 1; }

// Filled by position, so the order has to match the members of ERClientCalls. The null entries are
// calls these tests do not expect; using one would crash the test.
const ERClientCalls kFakeCalls = {noSession, noEnd,   enumerate, define,  invoke,  freeResponse,
                                  nullptr,   nullptr, nullptr,   nullptr, nullptr, nullptr,
                                  nullptr,   nullptr, nullptr,   nullptr, nullptr};

// Reads the file afresh on each call, so it includes what was traced since the last one. Opened as
// binary, since trace records are not plain lines of text.
std::string traceBytes() {
    std::ifstream in(kTraceFile, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class AuditClient : public ::testing::Test {
  protected:
    // The trace component is made once per process and kept in pTrace for later tests, so the
    // arrays that describe it are static.
    void SetUp() override {
        static char errors[] = "Errors", info[] = "Info";
        static tr_category_description_t cats[] = {{kErdErrors, errors, 1, 0},
                                                   {kErdInfo, info, 1, 0}};
        if (pTrace == nullptr) pTrace = CTraceManagerV1::newComponent("_ERD", cats, 2);
        ASSERT_EQ(tr_set_trace_levels_1("_ERD:Errors=1"), 0);
        fake = &state;
        log.setSession(77);
    }
    void TearDown() override {
        // Looks at the fixture's own state; a test that uses a second FakeAudit has to check that
        // one itself.
        EXPECT_TRUE(state.live.empty()) << state.live.size() << " answers never freed";
        fake = nullptr;
    }
    static void TearDownTestSuite() { unlink(kTraceFile.c_str()); }
    FakeAudit state;
    // Constructed before SetUp sets fake and destroyed after TearDown clears it, so its
    // constructor and destructor must not call through the table.
    ERAuditLog log{&kFakeCalls};
};

TEST_F(AuditClient, SubsystemDefinedOnlyWhenMissingAndRetriedAfterAFailure) {
    state.hasSubsystem = true;
    EXPECT_EQ(log.defineAuditSS(), 0);
    EXPECT_EQ(state.subsystemDefines, 0) << "ERRM exists: nothing defined";
    EXPECT_EQ(state.selects[0], "ZEL.AuditLog|Name == \"ERRM\"");

    FakeAudit fresh;
    fake = &fresh;
    ERAuditLog other(&kFakeCalls);
    other.setSession(77);
    // Both faults are armed, and the call failure is consumed first: try one fails in the library,
    // try two is refused by the manager, try three succeeds.
    fresh.defineRefusals = 1;
    fresh.defineCallFailures = 1;
    EXPECT_EQ(other.defineAuditSS(), 1) << "the library call failed";
    EXPECT_NE(traceBytes().find("2610-602 No session: scripted."), std::string::npos);
    EXPECT_EQ(other.defineAuditSS(), 1) << "the manager refused";
    EXPECT_NE(traceBytes().find("2639-029 Subsystem name \"ERRM\" is already defined."),
              std::string::npos);
    EXPECT_FALSE(other.subsystemDefined());
    EXPECT_EQ(other.defineAuditSS(), 0) << "tried again";
    // Two and not three, because the failed library call returned before anything was recorded.
    // Entry 1 is the accepted definition.
    ASSERT_EQ(fresh.subsystemAttrs.size(), 2u);
    EXPECT_EQ(fresh.subsystemAttrs[1],
              (std::vector<std::string>{"Name/0=ERRM", "MessageCatalog/3=ZEL.ERrm.cat",
                                        "MessageSet/4=1", "DescriptionId/5=38"}));
    // Taken after the success, to show that the next call neither defines nor looks up the
    // subsystem.
    int enumerates = fresh.enumerates;
    EXPECT_EQ(other.defineAuditSS(), 0);
    EXPECT_EQ(fresh.enumerates, enumerates) << "known to exist: nothing asked";
    EXPECT_TRUE(fresh.live.empty());
    fake = &state;
}

TEST_F(AuditClient, TemplatesAllSentWhenOneIsMissingAndRefusalsCountAsFailures) {
    for (pv_uint32_t id = 1; id <= 35; ++id) state.templates.insert(id);
    EXPECT_EQ(log.defineAuditTP(), 0);
    EXPECT_TRUE(state.sentTemplates.empty()) << "35 present: nothing sent";
    EXPECT_EQ(state.selects[0], "ZEL.AuditLogTemplate|Subsystem == \"ERRM\" && TemplateId <= 35");

    FakeAudit fresh;
    fake = &fresh;
    // Everything but 17 is present. The client sends the full set of 35, so 17 is taken and the
    // other 34 are refused as duplicates. That counts as a failure, yet the manager now holds all
    // 35, and the second call finds them and returns 0.
    for (pv_uint32_t id = 1; id <= 35; ++id)
        if (id != 17) fresh.templates.insert(id);
    ERAuditLog other(&kFakeCalls);
    other.setSession(77);
    EXPECT_EQ(other.defineAuditTP(), 1) << "34 refused";
    ASSERT_EQ(fresh.sentTemplates.size(), 35u);
    EXPECT_NE(traceBytes().find("2639-028 The specified template id is already defined."),
              std::string::npos);
    EXPECT_EQ(other.defineAuditTP(), 0) << "all 35 present now";
    EXPECT_TRUE(other.templatesDefined());

    // The definitions as the manager received them.
    for (size_t i = 0; i < 35; ++i) {
        // Templates go out in ascending id order, so index i holds id i + 1; the checks below use
        // this, with index 34 for template 35 and index 9 for template 10.
        const Template &t = fresh.sentTemplates[i];
        SCOPED_TRACE(t.id);
        EXPECT_EQ(t.id, i + 1);
        EXPECT_EQ(t.subsystem, "ERRM");
        // The format id has to be the index of the same text in the message table; a shifted table
        // or a mistyped id shows up here.
        EXPECT_EQ(t.format, cu_mesgtbl_ERrm_set[t.formatId]);
        EXPECT_EQ(t.format.back(), '\n');
    }
    auto names = [](const Template &t) {
        std::vector<std::string> n;
        for (const auto &f : t.fields) n.push_back(f[0]);
        return n;
    };
    EXPECT_EQ(names(fresh.sentTemplates[34]), (std::vector<std::string>{"ConditionName", "Node"}));
    EXPECT_EQ(fresh.sentTemplates[34].formatId, 106u);
    EXPECT_EQ(names(fresh.sentTemplates[9]),
              (std::vector<std::string>{"EventType", "ConditionName", "EventTime", "Command",
                                        "EventResponseName", "RetCode", "ExpCode"}));
    EXPECT_EQ(fresh.sentTemplates[9].formatId, 48u);
    EXPECT_EQ(names(fresh.sentTemplates[18]).size(), 9u);
    EXPECT_EQ(fresh.sentTemplates[12].formatId, 46u);
    EXPECT_EQ(fresh.sentTemplates[22].formatId, 83u);
    EXPECT_EQ(fresh.sentTemplates[4].format, "%1$s : %2$s occurred at %3$t on %4$s.\n");
    // A field keeps its characteristics wherever it is used.
    std::map<std::string, std::vector<std::string>> seen;
    for (const Template &t : fresh.sentTemplates)
        for (const auto &f : t.fields) {
            // emplace keeps the entry that is already there, so the first use of a field name sets
            // the reference and later uses are compared with it in type, display name and
            // description.
            auto [it, fresh_] = seen.emplace(f[0], f);
            EXPECT_EQ(it->second, f) << f[0];
        }
    // Counted before the lookups below, since operator[] on a map would add a missing name and
    // change the size.
    EXPECT_EQ(seen.size(), 12u);
    EXPECT_EQ(seen["EventTime"],
              (std::vector<std::string>{"EventTime", std::to_string(PV_INT64), "51 Event Time",
                                        "52 Time of event that occurred.\n"}));
    EXPECT_EQ(seen["ExpCode"][1], std::to_string(PV_INT32));
    EXPECT_EQ(seen["Node"][2], "107 Node");
    EXPECT_EQ(seen["Command"][2], "61 Command ");
    fake = &state;
}

TEST_F(AuditClient, RecordsDroppedUntilTheSubsystemIsFoundThenSentAndAnswersFreed) {
    pv_structured_data_t record = {};
    // The result is 0 although the record is dropped: the caller does not learn of it, and the
    // trace is where the loss shows.
    EXPECT_EQ(log.addAuditRecord(&record), 0);
    EXPECT_EQ(state.actions, 0) << "dropped";
    EXPECT_NE(traceBytes().find("Cannot get ERRM resource handle"), std::string::npos);
    EXPECT_EQ(log.addAuditRecord(&record), 0);
    EXPECT_EQ(state.enumerates, 2) << "each record looks the handle up again";

    state.hasSubsystem = true;
    // The first of the two records is answered with an error and the second is accepted. Both
    // calls return 0, and the error text goes to the trace.
    state.actionErrors = 1;
    EXPECT_EQ(log.addAuditRecord(&record), 0);
    EXPECT_EQ(log.addAuditRecord(&record), 0);
    // Two failed lookups plus the one that found the handle; the fourth record reuses it, even
    // though the third was answered with an error.
    EXPECT_EQ(state.enumerates, 3) << "the handle is kept once found";
    ASSERT_EQ(state.actions, 2);
    EXPECT_EQ(state.actionName, "AddRecord");
    EXPECT_EQ(std::memcmp(&state.actionHandle, &kLogHandle, sizeof kLogHandle), 0);
    // Compares addresses, so a client that sent a copy of the record would fail here.
    EXPECT_EQ(state.actionRecords[0], &record) << "the caller's record, not a copy";
    EXPECT_NE(traceBytes().find("2639-034 There is no room in the Audit Log file"),
              std::string::npos);
}

}  // namespace
