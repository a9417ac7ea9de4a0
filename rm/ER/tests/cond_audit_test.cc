// The condition code's audit records: layout per template, event records
// with and without a node, the event type texts, and the condition's name
// read from its row when not given.
#include "CondAudit.h"
#include "er_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One element of a captured record, as text: "u:3", "l:17", "s:text".
std::string elementText(const pv_structured_data_element_t &e) {
    // The prefix carries the type, so one string comparison checks type and value together. A type
    // not handled here gives a text that no expected record contains.
    switch (e.data_type) {
        case PV_UINT32:
            return "u:" + std::to_string(e.value.val_uint32);
        case PV_INT64:
            return "l:" + std::to_string(e.value.val_int64);
        case PV_CHAR_PTR:
            return std::string("s:") + (e.value.ptr_char ? e.value.ptr_char : "(null)");
        default:
            return "type " + std::to_string(e.data_type);
    }
}

// Given to the writer as its clock. 1700000000 s and 42 us become 1700000000000042, the value in
// kNow that every record starts with.
void fixedClock(timeval *now) {
    now->tv_sec = 1700000000;
    now->tv_usec = 42;
}
const std::string kNow = "l:1700000000000042";

// Replaces just the last step: the base class packs the record as usual, and this keeps it instead
// of sending it. That is why the log passed to the base may be null.
class CapturingWriter : public ConditionAuditWriter {
  public:
    explicit CapturingWriter(ERrmText *text) : ConditionAuditWriter(nullptr, text, fixedClock) {}
    int makeAuditRecord(pv_structured_data_t *record) override {
        std::vector<std::string> r;
        for (pv_uint32_t i = 0; i < record->element_count; ++i)
            r.push_back(elementText(record->elements[i]));
        records.push_back(r);
        return 0;
    }
    std::vector<std::vector<std::string>> records;
};

// Plays the condition's row. A test sets rc to make the read fail and uses calls to see whether
// the row was read at all.
struct NameFromRow : ERConditionName {
    int rc = 0;
    int calls = 0;
    // On success the name is a malloc'ed copy for the caller. On failure it is null, and both an
    // error and the code come back.
    int getConditionName(char **name, cu_error_t **error) override {
        ++calls;
        if (rc == 0) {
            *name = strdup("RowName");
            return 0;
        }
        *name = nullptr;
        cu_pkg_error_1(error, 290, nullptr, "x.cat", 1, 1, "table failed");
        return rc;
    }
};

using Record = std::vector<std::string>;

TEST(ConditionAudit, MonitoringRecordsByTemplate) {
    FailingText text;
    CapturingWriter w(&text);
    struct Case {
        pv_uint32_t templateId;
        // The second entry repeats the template id; the texts after the third are those the
        // template takes, in its own order. Templates 23 and 34 put the resource before the
        // condition.
        Record fields;  // after Time
    } cases[] = {
        {1, {"u:0", "u:1", "u:1", "s:C"}},
        {2, {"u:1", "u:2", "u:1", "s:C", "s:E"}},
        {6, {"u:1", "u:6", "u:1", "s:C", "s:E"}},
        {21, {"u:1", "u:21", "u:1", "s:C"}},
        {22, {"u:0", "u:22", "u:1", "s:C"}},
        {23, {"u:0", "u:23", "u:1", "s:R", "s:C"}},
        {24, {"u:1", "u:24", "u:1", "s:C"}},
        {25, {"u:0", "u:25", "u:1", "s:C", "s:N"}},
        {28, {"u:1", "u:28", "u:1", "s:C", "s:N", "s:E"}},
        {30, {"u:1", "u:30", "u:1", "s:C", "s:N"}},
        {34, {"u:0", "u:34", "u:1", "s:R", "s:C", "s:N"}},
        {35, {"u:1", "u:35", "u:1", "s:C", "s:N"}},
    };
    for (const Case &c : cases) {
        w.records.clear();
        // All four texts are passed each time, so the record shows which of them the template
        // picks.
        EXPECT_EQ(w.packLog(nullptr, c.templateId, "C", "R", "E", "N"), 0);
        ASSERT_EQ(w.records.size(), 1u) << c.templateId;
        Record want = {kNow};
        want.insert(want.end(), c.fields.begin(), c.fields.end());
        EXPECT_EQ(w.records[0], want) << c.templateId;
    }
    // Event templates and unknown ids are not monitoring records.
    w.records.clear();
    for (pv_uint32_t id : {0u, 5u, 7u, 31u, 36u})
        EXPECT_EQ(w.packLog(nullptr, id, "C", "R", "E", "N"), 0);
    // Each of these calls returned 0, so the empty list is the one sign that they were passed
    // over.
    EXPECT_TRUE(w.records.empty());
}

TEST(ConditionAudit, ConditionNameReadFromTheRowOrEmpty) {
    FailingText text;
    CapturingWriter w(&text);
    NameFromRow row;
    w.packLog(&row, 1, "Given", nullptr, nullptr, nullptr);
    w.packLog(&row, 2, nullptr, nullptr, nullptr, nullptr);
    // From here on the row's read fails, and the record is still written, with an empty name.
    row.rc = 290;
    w.packLog(&row, 3, nullptr, nullptr, nullptr, nullptr);
    w.packLog(nullptr, 25, nullptr, nullptr, nullptr, nullptr);
    // The second and third calls read the row; the first was given a name, and the fourth has no
    // row.
    EXPECT_EQ(row.calls, 2) << "a given name is not read";
    ASSERT_EQ(w.records.size(), 4u);
    EXPECT_EQ(w.records[0][4], "s:Given");
    EXPECT_EQ(w.records[1], (Record{kNow, "u:1", "u:2", "u:1", "s:RowName", "s:"}));
    EXPECT_EQ(w.records[2][4], "s:") << "unreadable name";
    EXPECT_EQ(w.records[3], (Record{kNow, "u:0", "u:25", "u:1", "s:", "s:"})) << "no condition";
}

TEST(ConditionAudit, EventRecordsWithAndWithoutNode) {
    // In a record this is 1600000000 * 1000000 + 250, which differs from the clock's value, so the
    // two times cannot be mixed up unnoticed.
    timeval at{1600000000, 250};
    const std::string atText = "l:1600000000000250";
    struct Case {
        const char *what;
        mc_event_flags_t flags;
        const char *node;
        // Makes the full event texts fail to convert; a rearm event then falls back to the shorter
        // "Rearm".
        bool failConversion;
        Record want;
    } cases[] = {
        {"event",
         0,
         nullptr,
         false,
         {kNow, "u:0", "u:5", "u:3", "s:Event", "s:Cond", atText, "s:Res"}},
        {"rearm on a node",
         MC_EVENT_RE_ARM,
         "n1",
         false,
         {kNow, "u:0", "u:31", "u:3", "s:Rearm event", "s:Cond", atText, "s:Res", "s:n1"}},
        {"rearm text not converted",
         MC_EVENT_RE_ARM,
         nullptr,
         true,
         {kNow, "u:0", "u:5", "u:3", "s:Rearm", "s:Cond", atText, "s:Res"}},
        {"other flags are events",
         0x6,
         "n2",
         false,
         {kNow, "u:0", "u:31", "u:3", "s:Event", "s:Cond", atText, "s:Res", "s:n2"}},
    };
    for (const Case &c : cases) {
        FailingText text;
        if (c.failConversion) text.failToUtf8 = {"Rearm event", "Event"};
        CapturingWriter w(&text);
        // The node decides the layout: null gives template 5, a name gives template 31 with the
        // node as its last field.
        EXPECT_EQ(w.packEventLog(at, c.flags, "Cond", "Res", c.node), 0);
        ASSERT_EQ(w.records.size(), 1u) << c.what;
        EXPECT_EQ(w.records[0], c.want) << c.what;
    }
}

// The record reaches the audit log client's AddRecord as it was packed.
std::vector<Record> sentRecords;
pv_resource_handle_t kLog = {0x09, {1, 2, 3, 4}};
// Answers with one resource, kLog, whatever is asked for. The arrays come from new[], so
// freeResponse has to release them with delete[].
int enumerate(mc_sess_hndl_t, mc_enumerate_rsp_t **out, pv_uint32_t *count, const pv_char_t *,
              const pv_char_t *) {
    auto *rsp = new mc_enumerate_rsp_t[1]();
    rsp->mc_rsrc_handle_count = 1;
    rsp->mc_rsrc_handles = new pv_resource_handle_t[1]{kLog};
    *out = rsp;
    *count = 1;
    return 0;
}
// Checks that the record goes to the handle enumerate gave, then copies it as text, since the data
// belongs to the caller.
int invoke(mc_sess_hndl_t, mc_action_cb_t *, void *, pv_resource_handle_t handle,
           const pv_char_t *action, const pv_structured_data_t *data) {
    EXPECT_STREQ(action, "AddRecord");
    EXPECT_EQ(std::memcmp(&handle, &kLog, sizeof kLog), 0);
    Record r;
    for (pv_uint32_t i = 0; i < data->element_count; ++i)
        r.push_back(elementText(data->elements[i]));
    sentRecords.push_back(r);
    return 0;
}
int freeResponse(void *response) {
    // The handle array is released before the response that points to it.
    auto *rsp = static_cast<mc_enumerate_rsp_t *>(response);
    delete[] rsp->mc_rsrc_handles;
    delete[] rsp;
    return 0;
}
// Filled by position: enumeration, action and release are the third, fifth and sixth calls. The
// others are null because sending a record needs no more than these.
const ERClientCalls kCalls = {nullptr, nullptr, enumerate, nullptr, invoke,  freeResponse,
                              nullptr, nullptr, nullptr,   nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr,   nullptr, nullptr};

TEST(ConditionAudit, RecordsGoToTheAuditLog) {
    FailingText text;
    ERAuditLog log(&kCalls);
    ConditionAuditWriter w(&log, &text, fixedClock);
    // The list is global and outlives a test, so it is emptied before use.
    sentRecords.clear();
    w.packLog(nullptr, 27, "C", nullptr, nullptr, "N");
    ASSERT_EQ(sentRecords.size(), 1u);
    EXPECT_EQ(sentRecords[0], (Record{kNow, "u:0", "u:27", "u:1", "s:C", "s:N"}));
}

}  // namespace
