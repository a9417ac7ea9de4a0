// The environment list of an event's response commands: every entry for
// each kind of value, the handle, binary and structured forms, the
// severity and type words, and the blank left by a failed conversion.
#include "Event.h"
#include "er_fixture.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace {
using namespace ertest;

// The two 16-bit halves of the first word differ in each handle, so a test can tell whether they
// were exchanged in the printed form.
const pv_resource_handle_t kCond = {0x00050003, {0x11111111, 0x22222222, 0x33333333, 0x44444444}};
const pv_resource_handle_t kResp = {0x0001abcd, {1, 2, 3, 4}};
const pv_resource_handle_t kRsrc = {0x12345678, {0xa, 0xb, 0xc, 0xd}};

// The arguments of one event; each test changes what it looks at.
struct EventArgs {
    unsigned severity = 1;
    const char *resourceName = "fs1";
    mc_event_flags_t flags = 0;
    // The microseconds are expected without zero padding: 250 appears as "1700000000,250".
    timeval when = {1700000000, 250};
    pv_data_type_t type = PV_INT32;
    pv_value_t value{};
};

// Passes addresses inside the arguments and the text service by pointer, so the callers declare
// both before the event and they outlive it.
std::unique_ptr<Event> make(const EventArgs &a, ERrmText &text) {
    return std::make_unique<Event>(&kCond, "cond1", "node1", a.severity, &kRsrc, a.resourceName,
                                   "File System", "ZEL.FileSystem", &a.when, a.flags,
                                   "PercentUsed > 90", "Percent used", "PercentUsed", a.type,
                                   &a.value, &kResp, &text);
}

std::vector<std::string> entries(const Event &e) {
    std::vector<std::string> out;
    // The count includes the closing null once setEnvListEnd has run, so the null check keeps a
    // null pointer from reaching std::string.
    for (int i = 0; i < e.getEnvCount() && e.getEnvList()[i]; ++i) out.push_back(e.getEnvList()[i]);
    return out;
}

// The entries after the sixteen fixed ones.
std::vector<std::string> valueEntries(const Event &e) {
    // Needs at least sixteen entries. Call it before setEventResponseName, or the response name is
    // returned among the value entries.
    auto all = entries(e);
    return std::vector<std::string>(all.begin() + 16, all.end());
}

TEST(Event, FixedEntriesInOrderThenNameAndEnd) {
    // Without the NLSPATH override an installed catalog could supply other words than the English
    // ones expected below.
    ASSERT_TRUE(erNoCatalog);
    FailingText text;
    EventArgs a;
    a.value.val_int32 = -5;
    auto e = make(a, text);
    // The three handle entries show the first word with its 16-bit halves exchanged, for example
    // 0x00050003 as 0x00030005; the four id words stay as they are.
    std::vector<std::string> want = {
        "ERRM_COND_HANDLE=0x00030005 0x11111111 0x22222222 0x33333333 0x44444444",
        "ERRM_COND_NAME=cond1",
        "ERRM_NODE_NAME=node1",
        "ERRM_COND_SEVERITY=Warning",
        "ERRM_COND_SEVERITYID=1",
        "ERRM_ER_HANDLE=0xabcd0001 0x00000001 0x00000002 0x00000003 0x00000004",
        "ERRM_RSRC_HANDLE=0x56781234 0x0000000a 0x0000000b 0x0000000c 0x0000000d",
        "ERRM_RSRC_NAME=fs1",
        "ERRM_RSRC_CLASS_NAME=File System",
        "ERRM_RSRC_CLASS_PNAME=ZEL.FileSystem",
        "ERRM_TIME=1700000000,250",
        "ERRM_TYPE=Event",
        "ERRM_TYPEID=0",
        "ERRM_EXPR=PercentUsed > 90",
        "ERRM_ATTR_NAME=Percent used",
        "ERRM_ATTR_PNAME=PercentUsed",
        "ERRM_DATA_TYPE=PV_INT32",
        "ERRM_VALUE=-5",
    };
    EXPECT_EQ(entries(*e), want);
    EXPECT_STREQ(e->getEventType(), "Event");
    EXPECT_STREQ(e->getConditionName(), "cond1");
    EXPECT_STREQ(e->getNodeName(), "node1");
    EXPECT_EQ(e->getEventTimestamp()->tv_sec, 1700000000);
    // Compared by content, since the test does not depend on whether the event returns the same
    // address it was given.
    EXPECT_EQ(memcmp(e->getConditionRH(), &kCond, sizeof kCond), 0);
    EXPECT_EQ(memcmp(e->getEventResponseRH(), &kResp, sizeof kResp), 0);

    // Each call appends another ERRM_ER_NAME entry, while the getter returns the latest name.
    e->setEventResponseName("first", &text);
    e->setEventResponseName("resp1", &text);
    EXPECT_STREQ(e->getEventResponseName(), "resp1");
    e->setEnvListEnd();
    // 18 entries from construction, two response names and the closing null make 21; the second
    // name is therefore at index 19 and the null at 20.
    ASSERT_EQ(e->getEnvCount(), 21);
    EXPECT_STREQ(e->getEnvList()[19], "ERRM_ER_NAME=resp1");
    EXPECT_EQ(e->getEnvList()[20], nullptr);
}

// Severities above 2 have no word: 7 is shown as the number, while its id is held at 3. Flags 0x3
// still count as a rearm event, but 0x2a gives its hexadecimal digits, type id 2 and a blank type
// word.
TEST(Event, SeverityAndTypeWords) {
    FailingText text;
    struct Case {
        unsigned severity;
        mc_event_flags_t flags;
        const char *sev, *sevId, *type, *typeId, *typeWord;
    } cases[] = {
        {0, 0, "ERRM_COND_SEVERITY=Informational", "ERRM_COND_SEVERITYID=0", "ERRM_TYPE=Event",
         "ERRM_TYPEID=0", "Event"},
        {2, MC_EVENT_RE_ARM, "ERRM_COND_SEVERITY=Critical", "ERRM_COND_SEVERITYID=2",
         "ERRM_TYPE=Rearm event", "ERRM_TYPEID=1", "Rearm event"},
        {7, 0x3, "ERRM_COND_SEVERITY=7", "ERRM_COND_SEVERITYID=3", "ERRM_TYPE=Rearm event",
         "ERRM_TYPEID=1", "Rearm event"},
        {3, 0x2a, "ERRM_COND_SEVERITY=3", "ERRM_COND_SEVERITYID=3", "ERRM_TYPE=2a", "ERRM_TYPEID=2",
         " "},
    };
    for (const Case &c : cases) {
        EventArgs a;
        a.severity = c.severity;
        a.flags = c.flags;
        auto e = make(a, text);
        auto got = entries(*e);
        EXPECT_EQ(got[3], c.sev) << c.severity;
        EXPECT_EQ(got[4], c.sevId) << c.severity;
        EXPECT_EQ(got[11], c.type) << c.flags;
        EXPECT_EQ(got[12], c.typeId) << c.flags;
        EXPECT_STREQ(e->getEventType(), c.typeWord) << c.flags;
        // The flags come back unreduced, even where several values share one type id.
        EXPECT_EQ(*e->getEventFlags(), c.flags);
    }
}

// Only the resource name has its quotes replaced; a string value must reach the command's
// environment unchanged.
TEST(Event, QuotesInResourceNameBecomeBlanksButNotInValues) {
    FailingText text;
    EventArgs a;
    a.resourceName = "a\"b";
    a.type = PV_CHAR_PTR;
    char quoted[] = "a\"b";
    a.value.ptr_char = quoted;
    auto e = make(a, text);
    auto got = entries(*e);
    EXPECT_EQ(got[7], "ERRM_RSRC_NAME=a b");
    EXPECT_EQ(got[17], "ERRM_VALUE=a\"b");
}

// Each case lists just the entries after the fixed ones. PV_NONE, PV_SBS_PTR and a type above the
// range add none, while PV_UNKNOWN adds its type but no value.
TEST(Event, ValueEntriesByDataType) {
    FailingText text;
    Values v;
    pv_resource_handle_t rh = kCond;
    pv_value_t x;
    struct Case {
        const char *name;
        pv_data_type_t type;
        pv_value_t value;
        std::vector<std::string> want;
    };
    // The cases hold raw pointers into v and rh, which are declared earlier and so outlive them.
    std::vector<Case> cases;
    cases.push_back({"unknown", PV_UNKNOWN, {}, {"ERRM_DATA_TYPE=PV_UNKNOWN"}});
    cases.push_back({"none", PV_NONE, {}, {}});
    cases.push_back({"sbs", PV_SBS_PTR, {}, {}});
    cases.push_back({"above range", static_cast<pv_data_type_t>(23), {}, {}});
    cases.push_back({"uint32",
                     PV_UINT32,
                     u32(4294967295u),
                     {"ERRM_DATA_TYPE=PV_UINT32", "ERRM_VALUE=4294967295"}});
    // Resetting x before each case keeps the previous member's bytes out of the next value.
    x = {};
    x.val_int64 = -9000000000LL;
    cases.push_back({"int64", PV_INT64, x, {"ERRM_DATA_TYPE=PV_INT64", "ERRM_VALUE=-9000000000"}});
    x = {};
    x.val_uint64 = 18446744073709551615ULL;
    cases.push_back(
        {"uint64", PV_UINT64, x, {"ERRM_DATA_TYPE=PV_UINT64", "ERRM_VALUE=18446744073709551615"}});
    x = {};
    x.val_float32 = 1.5f;
    cases.push_back(
        {"float32", PV_FLOAT32, x, {"ERRM_DATA_TYPE=PV_FLOAT32", "ERRM_VALUE=1.500000"}});
    x = {};
    x.val_float64 = -0.25;
    cases.push_back(
        {"float64", PV_FLOAT64, x, {"ERRM_DATA_TYPE=PV_FLOAT64", "ERRM_VALUE=-0.250000"}});
    // Far longer than any fixed buffer: 1e300 has 301 digits before the point.
    x = {};
    x.val_float64 = 1e300;
    // The expected text is 11 characters of name, 301 digits, the point and 6 decimals, 319 in
    // all, so 400 bytes hold it.
    char big[400];
    snprintf(big, sizeof big, "ERRM_VALUE=%f", 1e300);
    ASSERT_GT(strlen(big), 300u);
    cases.push_back({"float64 huge", PV_FLOAT64, x, {"ERRM_DATA_TYPE=PV_FLOAT64", big}});
    x = {};
    x.ptr_binary = v.bin({0x0a, 0x0b, 0x0c});
    cases.push_back(
        {"binary 3", PV_BINARY_PTR, x, {"ERRM_DATA_TYPE=PV_BINARY_PTR", "ERRM_VALUE=0x0a0b0c"}});
    x = {};
    // Bytes are grouped in fours, each group with its own 0x and a blank between groups; the fifth
    // byte stands alone as 0x05.
    x.ptr_binary = v.bin({1, 2, 3, 4, 5});
    cases.push_back({"binary 5",
                     PV_BINARY_PTR,
                     x,
                     {"ERRM_DATA_TYPE=PV_BINARY_PTR", "ERRM_VALUE=0x01020304 0x05"}});
    x = {};
    // An exact multiple of four must not leave a trailing blank or an empty group.
    x.ptr_binary = v.bin({1, 2, 3, 4, 5, 6, 7, 8});
    cases.push_back({"binary 8",
                     PV_BINARY_PTR,
                     x,
                     {"ERRM_DATA_TYPE=PV_BINARY_PTR", "ERRM_VALUE=0x01020304 0x05060708"}});
    x = {};
    // No bytes means no ERRM_VALUE entry at all, rather than an empty one.
    x.ptr_binary = v.bin({});
    cases.push_back({"binary empty", PV_BINARY_PTR, x, {"ERRM_DATA_TYPE=PV_BINARY_PTR"}});
    // As a value, the handle keeps its first word in order, 0x00050003, unlike the same handle in
    // ERRM_COND_HANDLE.
    x = {};
    x.ptr_rsrc_handle = &rh;
    cases.push_back({"handle",
                     PV_RSRC_HANDLE_PTR,
                     x,
                     {"ERRM_DATA_TYPE=PV_RSRC_HANDLE_PTR",
                      "ERRM_VALUE=0x00050003 0x11111111 0x22222222 0x33333333 0x44444444"}});
    // An array as the event's own value gives only its type, even with elements; its contents are
    // printed only inside a structure.
    x = {};
    x.ptr_array = v.arr({i32(1), i32(2)});
    cases.push_back({"int32 array", PV_INT32_ARRAY, x, {"ERRM_DATA_TYPE=PV_INT32_ARRAY"}});
    x = {};
    x.ptr_array = v.arr({});
    cases.push_back({"sd array", PV_SD_PTR_ARRAY, x, {"ERRM_DATA_TYPE=PV_SD_PTR_ARRAY"}});

    // Strings inside a structure are put in quotes, but a quote within them is not escaped, so x"y
    // becomes "x"y". Arrays go in braces.
    x = {};
    x.ptr_sd = v.sd({el(PV_INT32, i32(5)), el(PV_CHAR_PTR, str("x\"y")), el(PV_UINT32_ARRAY, [&] {
                         pv_value_t a{};
                         a.ptr_array = v.arr({u32(1), u32(2)});
                         return a;
                     }())});
    cases.push_back({"sd mixed",
                     PV_SD_PTR,
                     x,
                     {"ERRM_DATA_TYPE=PV_SD_PTR", "ERRM_VALUE=[5,\"x\"y\",{1,2}]",
                      "ERRM_SD_DATA_TYPES=PV_INT32,PV_CHAR_PTR,PV_UINT32_ARRAY"}});
    // An empty structure still gives both entries, with [] as its value and nothing after the
    // equals sign of its types.
    x = {};
    x.ptr_sd = v.sd({});
    cases.push_back({"sd empty",
                     PV_SD_PTR,
                     x,
                     {"ERRM_DATA_TYPE=PV_SD_PTR", "ERRM_VALUE=[]", "ERRM_SD_DATA_TYPES="}});

    pv_value_t arr7{}, arrEmpty{}, sdArr{}, nested{}, bin{}, handle{}, strArr{}, binArr{};
    arr7.ptr_array = v.arr({i32(7)});
    arrEmpty.ptr_array = v.arr({});
    sdArr.ptr_array = v.arr({});
    nested.ptr_sd = v.sd({el(PV_INT32, i32(1)), el(PV_CHAR_PTR, str("n"))});
    bin.ptr_binary = v.bin({0xab, 0xcd});
    handle.ptr_rsrc_handle = &rh;
    strArr.ptr_array = v.arr({str("p"), str("q")});
    binArr.ptr_array = v.arr({[&] {
        pv_value_t b{};
        b.ptr_binary = v.bin({0xff});
        return b;
    }()});
    // Eleven elements must give eleven comma-separated places in both lists. PV_NONE and
    // PV_SBS_PTR leave their place empty in both, PV_UNKNOWN only in the values, and the nested
    // structure counts as one type.
    x = {};
    x.ptr_sd =
        v.sd({el(PV_INT32_ARRAY, arr7), el(PV_UINT64_ARRAY, arrEmpty), el(PV_SD_PTR_ARRAY, sdArr),
              el(PV_NONE, {}), el(PV_SD_PTR, nested), el(PV_BINARY_PTR, bin),
              el(PV_RSRC_HANDLE_PTR, handle), el(PV_CHAR_PTR_ARRAY, strArr),
              el(PV_BINARY_PTR_ARRAY, binArr), el(PV_UNKNOWN, {}), el(PV_SBS_PTR, {})});
    cases.push_back(
        {"sd every element form",
         PV_SD_PTR,
         x,
         {"ERRM_DATA_TYPE=PV_SD_PTR",
          "ERRM_VALUE=[{7},{},{},,[1,\"n\"],0xabcd,0x00050003 0x11111111 0x22222222 0x33333333 "
          "0x44444444,{\"p\",\"q\"},{0xff},,]",
          "ERRM_SD_DATA_TYPES=PV_INT32_ARRAY,PV_UINT64_ARRAY,PV_SD_PTR_ARRAY,,PV_SD_PTR,"
          "PV_BINARY_PTR,PV_RSRC_HANDLE_PTR,PV_CHAR_PTR_ARRAY,PV_BINARY_PTR_ARRAY,PV_UNKNOWN,"}});

    for (const Case &c : cases) {
        EventArgs a;
        a.type = c.type;
        a.value = c.value;
        auto e = make(a, text);
        // Checked before the response name is added, because valueEntries returns everything to
        // the end of the list.
        EXPECT_EQ(valueEntries(*e), c.want) << c.name;
        e->setEventResponseName("r", &text);
        e->setEnvListEnd();
        // The 18 are the sixteen fixed entries, the response name and the closing null; a
        // structure with its three entries gives 21.
        EXPECT_EQ(e->getEnvCount(), static_cast<int>(18 + c.want.size())) << c.name;
        EXPECT_EQ(e->getEnvList()[e->getEnvCount() - 1], nullptr) << c.name;
    }
}

// A failed conversion must spoil its own entry alone and keep the others in place, so the indexes
// stay valid.
TEST(Event, FailedConversionLeavesNameWithBlank) {
    struct Case {
        const char *fail;  // the UTF-8 text whose conversion fails
        int index;         // the entry it spoils
        const char *want;
    } cases[] = {
        {"cond1", 1, "ERRM_COND_NAME= "},
        {"node1", 2, "ERRM_NODE_NAME= "},
        {"fs1", 7, "ERRM_RSRC_NAME= "},
        {"File System", 8, "ERRM_RSRC_CLASS_NAME= "},
        {"PercentUsed > 90", 13, "ERRM_EXPR= "},
        {"Percent used", 14, "ERRM_ATTR_NAME= "},
        {"val", 17, "ERRM_VALUE= "},
        {"resp1", 18, "ERRM_ER_NAME= "},
    };
    for (const Case &c : cases) {
        FailingText text;
        text.failToSys.insert(c.fail);
        EventArgs a;
        // A string value gives a type entry at 16 and a convertible value at 17, which puts the
        // response name at 18 and makes 19 entries.
        a.type = PV_CHAR_PTR;
        a.value = str("val");
        auto e = make(a, text);
        e->setEventResponseName("resp1", &text);
        e->setEnvListEnd();
        auto got = entries(*e);
        ASSERT_EQ(got.size(), 19u) << c.fail;
        for (int i = 0; i < 19; ++i) {
            // No good entry here ends in a blank, so a last character of ' ' marks an entry that
            // was spoilt.
            if (i == c.index)
                EXPECT_EQ(got[i], c.want) << c.fail;
            else
                EXPECT_NE(got[i].back(), ' ') << c.fail << " spoilt " << got[i];
        }
        // Holds even when "resp1" is the text that fails: the getter returns the name as given,
        // not the converted one.
        EXPECT_STREQ(e->getEventResponseName(), "resp1");
    }

    // A structured value whose text cannot be converted keeps its types.
    FailingText text;
    Values v;
    // The structure is converted as one finished text, brackets included, so the whole "[5]" has
    // to be named here.
    text.failToSys.insert("[5]");
    EventArgs a;
    a.type = PV_SD_PTR;
    a.value.ptr_sd = v.sd({el(PV_INT32, i32(5))});
    auto e = make(a, text);
    EXPECT_EQ(valueEntries(*e),
              (std::vector<std::string>{"ERRM_DATA_TYPE=PV_SD_PTR",
                                        "ERRM_VALUE= ", "ERRM_SD_DATA_TYPES=PV_INT32"}));

    // The event type word that cannot go back to UTF-8 becomes a blank.
    FailingText word;
    // The type word is converted back for getEventType only, so this failure blanks the getter and
    // leaves the ERRM_TYPE entry intact.
    word.failToUtf8.insert("Rearm event");
    EventArgs r;
    r.flags = MC_EVENT_RE_ARM;
    auto re = make(r, word);
    EXPECT_STREQ(re->getEventType(), " ");
    EXPECT_EQ(entries(*re)[11], "ERRM_TYPE=Rearm event");
}

// With an unknown codeset no converter can be opened, yet the event is still built. The class and
// attribute programmatic names survive because they are put in the list without conversion.
TEST(Event, WithoutConvertersEveryConvertedEntryIsBlank) {
    ERrmText none("NO-SUCH-CODESET-XYZ");
    EventArgs a;
    auto e = make(a, none);
    auto got = entries(*e);
    EXPECT_EQ(got[1], "ERRM_COND_NAME= ");
    EXPECT_EQ(got[9], "ERRM_RSRC_CLASS_PNAME=ZEL.FileSystem");
    EXPECT_EQ(got[15], "ERRM_ATTR_PNAME=PercentUsed");
    EXPECT_STREQ(e->getEventType(), " ");
}

}  // namespace
