// Validation of the Actions attribute (first fault wins, with its message)
// and the choice of actions for an event by kind, week day and window,
// under a clock zone the test sets.
#include "Actions.h"
#include "er_fixture.h"

#include <gtest/gtest.h>
#include <pv/cu.h>
#include <pv/testing/cu_error.h>

#include <functional>
#include <string>
#include <vector>

namespace {
using namespace ertest;

// One action as plain values; build() makes its structured data.
struct Action {
    // The defaults make a valid action that runs for events and rearm events alike. A test changes
    // just the members it is about, so a fault or refusal can be traced to that change.
    std::string name = "a";
    // Parallel arrays: element i of the three together is one window, as in week {1, 2}, start {0,
    // 7200}, end {0, 10800}, where the second window is days 2 from second 7200 to 10800. Left
    // empty, they put no limit on the time.
    std::vector<pv_uint32_t> week, start, end;
    pv_uint32_t eventType = 3, checkRc = 0, stdoutFlag = 0;
    pv_int32_t rc = 0;
};

// Wraps plain numbers as an array value. The array is made through v, so v has to stay in scope
// for as long as the value is used.
pv_value_t u32s(Values &v, const std::vector<pv_uint32_t> &xs) {
    std::vector<pv_value_t> items;
    for (auto x : xs) items.push_back(u32(x));
    pv_value_t a{};
    a.ptr_array = v.arr(items);
    return a;
}

// Lays the action out as nine elements in the order name, week days, start, end, command, event
// type, check flag, return code, stdout flag. The mutated cases below change elements by position,
// f[0] to f[8], so a new order here would make them hit the wrong field.
std::vector<pv_structured_data_element_t> fields(Values &v, const Action &a) {
    // The name is copied because the Action is often a local of a lambda that has returned before
    // the value is validated; a pointer from c_str() would dangle by then.
    char *name = strdup(a.name.c_str());
    v.keep.push_back(name);
    return {el(PV_CHAR_PTR, str(name)),
            el(PV_UINT32_ARRAY, u32s(v, a.week)),
            el(PV_UINT32_ARRAY, u32s(v, a.start)),
            el(PV_UINT32_ARRAY, u32s(v, a.end)),
            el(PV_CHAR_PTR, str("/bin/true")),
            el(PV_UINT32, u32(a.eventType)),
            el(PV_UINT32, u32(a.checkRc)),
            el(PV_INT32, i32(a.rc)),
            el(PV_UINT32, u32(a.stdoutFlag))};
}

// Turns one field list per action into the array of structured data that validation and selection
// take. The position in sds is the number that fault messages report and the index that a selected
// run carries.
pv_array_t *actions(Values &v, const std::vector<std::vector<pv_structured_data_element_t>> &sds) {
    std::vector<pv_value_t> items;
    for (const auto &f : sds) {
        // Value-initialised first, so the parts of the union that the pointer does not cover are
        // not left indeterminate.
        pv_value_t x{};
        x.ptr_sd = v.sd(f);
        items.push_back(x);
    }
    return v.arr(items);
}

// The rendered message of the validation, or "" when it passes.
std::string validate(pv_array_t *value) {
    // Built by hand to look like the attribute of a define request; the array may be null, which
    // one test uses on purpose.
    rm_attribute_value attr{};
    attr.rm_attribute_id = 2;
    attr.rm_data_type = PV_SD_PTR_ARRAY;
    attr.rm_value.ptr_array = value;
    // The bogus non-null pointer makes a pass prove something: the validation has to store null
    // itself, as an e left untouched would be read as an error below.
    cu_error_t *e = reinterpret_cast<cu_error_t *>(1);
    // The call returns 0 for a rejected value too. The verdict is in e alone, so the return code
    // must not be taken for it.
    EXPECT_EQ(ERValidateActions(attr, "defineResource", &e), 0);
    if (e == nullptr) return "";
    EXPECT_EQ(e->cu_error_id, 0x18000);
    EXPECT_STREQ(e->cu_msg_cat, "ZEL.ERrm.cat");
    EXPECT_EQ(e->cu_msg_set, 1);
    // The text is copied out before the release, since e must not be read after cu_rel_error_1.
    std::string out = pv::testing::message_text(e);
    cu_rel_error_1(e);
    return out;
}

using Fields = std::vector<pv_structured_data_element_t>;

// Each case starts from a valid action and brings in one fault, or two where the order of the
// checks is the point. The whole message is compared, so the element number, the field name and
// the closing newline count as well.
TEST(ValidateActions, FirstFaultGivesItsMessage) {
    ASSERT_TRUE(erNoCatalog);
    struct Case {
        const char *name;
        std::function<std::vector<Fields>(Values &)> build;
        std::string want;  // message text up to the end, "" for valid
    };
    // Builds a single action from the defaults with one change, for faults that plain values can
    // express. The change is captured by value because the returned builder runs later, in the
    // loop at the end.
    auto one = [](std::function<void(Action &)> change) {
        return [change](Values &v) {
            Action a;
            change(a);
            return std::vector<Fields>{fields(v, a)};
        };
    };
    // Works on the finished element list instead, for faults that an Action cannot hold: a wrong
    // number of fields or a wrong data type.
    auto mutated = [](std::function<void(Values &, Fields &)> change) {
        return [change](Values &v) {
            Fields f = fields(v, Action{});
            change(v, f);
            return std::vector<Fields>{f};
        };
    };
    // Shared opening of the messages for single-action cases; the number counts from 0.
    const std::string sd0 = "Structured Data number 0";
    std::vector<Case> cases = {
        {"no windows", one([](Action &) {}), ""},
        {"windows at the limits", one([](Action &a) {
             // The limits themselves are valid: 127 for the days and 86400 for both times. The
             // second window starts and ends at 86400, so a start equal to its end passes; a start
             // has to be greater to be refused.
             a.week = {0, 127};
             a.start = {0, 86400};
             a.end = {86400, 86400};
             a.eventType = 1;
             a.checkRc = 1;
             a.stdoutFlag = 1;
         }),
         ""},
        {"too many fields", mutated([](Values &, Fields &f) { f.push_back(el(PV_INT32, i32(0))); }),
         "2636-019 " + sd0 +
             " within the Actions attribute for the EventResponse class has too many fields.\n"},
        {"too few fields", mutated([](Values &, Fields &f) { f.pop_back(); }),
         "2636-020 " + sd0 +
             " within the Actions attribute for the EventResponse class does not have enough "
             "fields.\n"},
        {"name type", mutated([](Values &, Fields &f) { f[0] = el(PV_INT32, i32(1)); }),
         "2636-021 " + sd0 +
             " within the Actions attribute has the wrong data type for field ActionName.\n"},
        {"week type", mutated([](Values &, Fields &f) { f[1].data_type = PV_INT32_ARRAY; }),
         "2636-021 " + sd0 +
             " within the Actions attribute has the wrong data type for field WeekDay.\n"},
        {"week range", one([](Action &a) {
             // Element 0 holds 1 and passes, element 1 holds 128 and is one above the limit, so
             // the message has to name element 1 and not just the array.
             a.week = {1, 128};
             a.start = {0, 0};
             a.end = {0, 0};
         }),
         "2636-026 " + sd0 +
             " for array field \"WeekDay\" within the Actions attribute, element number 1 has an "
             "out-of-range value of 128.\n"},
        {"start type", mutated([](Values &, Fields &f) { f[2] = el(PV_UINT32, u32(0)); }),
         "2636-021 " + sd0 +
             " within the Actions attribute has the wrong data type for field StartTime.\n"},
        {"start range before counts", one([](Action &a) {
             // Two faults at once: 86401 is out of range, and two starts stand against one week
             // day. The range message is expected, so the elements are checked before the counts
             // are compared.
             a.week = {0};
             a.start = {86401, 0};
         }),
         "2636-026 " + sd0 +
             " for array field \"StartTime\" within the Actions attribute, element number 0 has an "
             "out-of-range value of 86401.\n"},
        {"week and start counts", one([](Action &a) {
             // Both starts are in range, so the count of one against two is what remains. The
             // empty end array does not match the starts either, but week days against starts is
             // reported first.
             a.week = {0};
             a.start = {0, 0};
         }),
         "2636-024 " + sd0 +
             " does not have the same number of elements within the WeekDay and StartTime "
             "arrays.\n"},
        {"end type", mutated([](Values &, Fields &f) { f[3].data_type = PV_UINT64_ARRAY; }),
         "2636-021 " + sd0 +
             " within the Actions attribute has the wrong data type for field EndTime.\n"},
        {"end range", one([](Action &a) {
             // The three counts agree and the start is fine, so 90000, above 86400, is the sole
             // fault.
             a.week = {0};
             a.start = {0};
             a.end = {90000};
         }),
         "2636-026 " + sd0 +
             " for array field \"EndTime\" within the Actions attribute, element number 0 has an "
             "out-of-range value of 90000.\n"},
        {"end before start", one([](Action &a) {
             // Window 0 runs from 10 to 20 and passes; window 1 has 500 against 400. This shows
             // that starts and ends are compared pair by pair, with the index of the failing pair
             // in the message.
             a.week = {0, 0};
             a.start = {10, 500};
             a.end = {20, 400};
         }),
         "2636-028 " + sd0 +
             " for array field StartTime element number 1 is greater than the array field EndTime "
             "element number 1.\n"},
        {"end longer than start", one([](Action &a) {
             // The second end, 5, is in range but has no start to be compared with. The expected
             // result is the count message, not a start-after-end message.
             a.week = {0};
             a.start = {10};
             a.end = {20, 5};
         }),
         "2636-025 " + sd0 +
             " does not have the same number of elements within the StartTime and EndTime "
             "arrays.\n"},
        {"end element fault before its count", one([](Action &a) {
             // The same shape as the case before, but the surplus end is 86401. Its range fault
             // comes ahead of the count fault, so elements beyond the last start are range-checked
             // too.
             a.week = {0};
             a.start = {10};
             a.end = {20, 86401};
         }),
         "2636-026 " + sd0 +
             " for array field \"EndTime\" within the Actions attribute, element number 1 has an "
             "out-of-range value of 86401.\n"},
        {"command type", mutated([](Values &, Fields &f) { f[4].data_type = PV_BINARY_PTR; }),
         "2636-021 " + sd0 +
             " within the Actions attribute has the wrong data type for field Command.\n"},
        {"event type type", mutated([](Values &, Fields &f) { f[5].data_type = PV_INT32; }),
         "2636-021 " + sd0 +
             " within the Actions attribute has the wrong data type for field EventType.\n"},
        {"event type 0", one([](Action &a) { a.eventType = 0; }),
         "2636-027 " + sd0 +
             " for field \"EventType\" within the Actions attribute has an out-of-range value of "
             "0.\n"},
        {"event type 4", one([](Action &a) { a.eventType = 4; }),
         "2636-027 " + sd0 +
             " for field \"EventType\" within the Actions attribute has an out-of-range value of "
             "4.\n"},
        {"check type", mutated([](Values &, Fields &f) { f[6].data_type = PV_INT32; }),
         "2636-021 " + sd0 +
             " within the Actions attribute has the wrong data type for field CheckReturnCode.\n"},
        {"check range", one([](Action &a) { a.checkRc = 2; }),
         "2636-027 " + sd0 +
             " for field \"CheckReturnCode\" within the Actions attribute has an out-of-range "
             "value of 2.\n"},
        {"return code type", mutated([](Values &, Fields &f) { f[7].data_type = PV_UINT32; }),
         "2636-021 " + sd0 +
             " within the Actions attribute has the wrong data type for field ReturnCode.\n"},
        {"stdout type", mutated([](Values &, Fields &f) { f[8].data_type = PV_INT32; }),
         "2636-021 " + sd0 +
             " within the Actions attribute has the wrong data type for field StandardOutFlag.\n"},
        {"stdout range", one([](Action &a) { a.stdoutFlag = 7; }),
         "2636-027 " + sd0 +
             " for field \"StandardOutFlag\" within the Actions attribute has an out-of-range "
             "value of 7.\n"},
        {"name repeated, later one named",
         [](Values &v) {
             // Names a, b, a: the repeat is found at number 2, the later of the pair, and not at
             // number 0.
             Action a, b, c;
             b.name = "b";
             c.name = "a";
             c.eventType = 9;  // never reached: validation ends at the name
             return std::vector<Fields>{fields(v, a), fields(v, b), fields(v, c)};
         },
         "2636-023 The ActionName \"a\" for Structured Data number 2 is not unique within this "
         "Actions attribute.\n"},
        {"fault in a later action",
         [](Values &v) {
             // Action 0 is valid, so validation has to go on to action 1 and count it as number 1
             // in the message.
             Action a, b;
             b.name = "b";
             b.checkRc = 5;
             return std::vector<Fields>{fields(v, a), fields(v, b)};
         },
         "2636-027 Structured Data number 1 for field \"CheckReturnCode\" within the Actions "
         "attribute has an out-of-range value of 5.\n"},
    };
    // Every case gets a Values of its own, made before the value is built and dropped after it is
    // checked, so nothing carries over to the next case.
    for (const Case &c : cases) {
        Values v;
        EXPECT_EQ(validate(actions(v, c.build(v))), c.want) << c.name;
    }
}

// An empty array and a null array pointer are treated alike, as a value without actions. A null
// element inside an array is different: it counts as action 0 and fails on its fields.
TEST(ValidateActions, EmptyAndMissingStructuredData) {
    Values v;
    const std::string none =
        "2636-018 There must be at least one Structured Data within the "
        "Actions attribute for the EventResponse class.\n";
    EXPECT_EQ(validate(v.arr({})), none);
    EXPECT_EQ(validate(nullptr), none);
    // A null element is an action without fields, not a crash.
    EXPECT_EQ(validate(v.arr({pv_value_t{}})),
              "2636-020 Structured Data number 0 within the Actions attribute for the "
              "EventResponse class does not have enough fields.\n");
}

// A clock zone of its own: local time is UTC shifted by offset seconds.
ERLocalTime zone(long offset) {
    // Offset is captured by value because the callable outlives this call. gmtime_r fills the
    // caller's tm and ignores the TZ setting, so the results do not depend on the machine's zone.
    // The result is false when the time cannot be converted.
    return [offset](time_t t, struct tm *out) {
        time_t shifted = t + offset;
        return gmtime_r(&shifted, out) != nullptr;
    };
}

// 2024-01-07 was a Sunday (week day 0).
constexpr time_t kSundayMidnightUtc = 1704585600;

// Runs the selection on the given actions at second when and reduces the outcome to the chosen
// positions, in the order they were returned, so tests can compare plain vectors.
std::vector<pv_uint32_t> chosen(const std::vector<Action> &list, mc_event_flags_t flags,
                                time_t when, long offset = 0) {
    Values v;
    std::vector<Fields> sds;
    for (const auto &a : list) sds.push_back(fields(v, a));
    timeval tv = {when, 0};
    std::vector<pv_uint32_t> out;
    for (const auto &r : ERSelectActions(actions(v, sds), flags, tv, zone(offset)))
        out.push_back(r.index);
    return out;
}

// Each case has one action, so a non-empty result means that its window admitted the moment.
TEST(SelectActions, WindowsAdmitByDayAndSecond) {
    // An action with exactly one window; its kind stays at the default 3, so the time alone
    // decides.
    auto window = [](pv_uint32_t days, pv_uint32_t s, pv_uint32_t e) {
        Action a;
        a.week = {days};
        a.start = {s};
        a.end = {e};
        return a;
    };
    // Monday is one day of 86400 seconds after the Sunday, with no clock change in a fixed-offset
    // zone.
    const time_t sun = kSundayMidnightUtc, mon = sun + 86400;
    // Windows hold their start but not their end: 3600 lies in 3600-7200, 7200 does not. So
    // 500-500 holds no second, while 0-0 is taken as the whole day. Days are a bit mask with
    // Sunday 1 and Monday 2. In the last case, ten seconds past Monday midnight minus 3600 is
    // Sunday 23:00:10 local time, so the Monday bit refuses it: day and second both come from the
    // shifted time.
    struct Case {
        const char *name;
        Action action;
        time_t when;
        long offset;
        bool runs;
    } cases[] = {
        {"no windows", Action{}, sun + 12345, 0, true},
        {"01:00 in 3600-7200", window(0, 3600, 7200), sun + 3600, 0, true},
        {"02:00 not in 3600-7200", window(0, 3600, 7200), sun + 7200, 0, false},
        {"00:59:59 not in 3600-7200", window(0, 3600, 7200), sun + 3599, 0, false},
        {"zone shifts 00:00 UTC to 01:00", window(0, 3600, 7200), sun, 3600, true},
        {"0-0 is the whole day", window(0, 0, 0), sun + 86399, 0, true},
        {"0-86400 is the whole day", window(0, 0, 86400), sun + 86399, 0, true},
        {"equal non-zero never admits", window(0, 500, 500), sun + 500, 0, false},
        {"week day 127 admits Monday", window(127, 0, 0), mon + 10, 0, true},
        {"Sunday bit admits Sunday", window(1, 0, 0), sun + 10, 0, true},
        {"Sunday bit refuses Monday", window(1, 0, 0), mon + 10, 0, false},
        {"Monday bit and zone back to Sunday", window(2, 0, 0), mon + 10, -3600, false},
    };
    for (const Case &c : cases) {
        auto got = chosen({c.action}, 0, c.when, c.offset);
        EXPECT_EQ(!got.empty(), c.runs) << c.name;
    }

    // The second window admits when the first does not.
    Action two;
    // Window 0 is all Sunday, window 1 is Monday 02:00 to 03:00. Monday plus 9000 seconds is 02:30
    // and is admitted, plus 100 is not. The expected 0 is the action's index, not the window's.
    two.week = {1, 2};
    two.start = {0, 7200};
    two.end = {0, 10800};
    EXPECT_EQ(chosen({two}, 0, mon + 9000), std::vector<pv_uint32_t>{0});
    EXPECT_TRUE(chosen({two}, 0, mon + 100).empty());
}

// Kind 1 is for events, 2 for rearm events and 3 for both. The three actions keep the same name,
// which selection does not mind although validation would reject it.
TEST(SelectActions, KindsOrderAndCapture) {
    Action events, rearms, both;
    events.eventType = 1;
    rearms.eventType = 2;
    both.eventType = 3;
    both.stdoutFlag = 1;
    std::vector<Action> list = {events, rearms, both};
    const time_t t = kSundayMidnightUtc;
    EXPECT_EQ(chosen(list, 0, t), (std::vector<pv_uint32_t>{0, 2}));
    EXPECT_EQ(chosen(list, MC_EVENT_RE_ARM, t), (std::vector<pv_uint32_t>{1, 2}));
    // The extra bit 0x4 changes nothing when the rearm bit is set, but without it, as in the last
    // check, no action is chosen, not even the one for both kinds.
    EXPECT_EQ(chosen(list, MC_EVENT_RE_ARM | 0x4, t), (std::vector<pv_uint32_t>{1, 2}));
    EXPECT_TRUE(chosen(list, 0x4, t).empty());

    Values v;
    // Both are event actions without windows, so both are chosen and differ in stdoutFlag alone.
    // Stderr is captured either way; the flag just adds stdout.
    Action out = events, quiet = events;
    out.stdoutFlag = 1;
    quiet.name = "q";
    timeval tv = {t, 0};
    auto runs = ERSelectActions(actions(v, {fields(v, out), fields(v, quiet)}), 0, tv, zone(0));
    // Has to stop the test on a mismatch, since the elements are indexed next.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].captureFlags, kCaptureStderr | kCaptureStdout);
    EXPECT_EQ(runs[1].captureFlags, kCaptureStderr);
}

// The window 0-0 would admit the whole day, so the windowed action is left out purely because the
// local time is unknown. An action without windows needs no clock and still runs.
TEST(SelectActions, NoLocalTimeRunsOnlyActionsWithoutWindows) {
    Values v;
    Action open, windowed;
    windowed.name = "w";
    windowed.week = {0};
    windowed.start = {0};
    windowed.end = {0};
    timeval tv = {kSundayMidnightUtc, 0};
    auto runs = ERSelectActions(actions(v, {fields(v, open), fields(v, windowed)}), 0, tv,
                                [](time_t, struct tm *) { return false; });
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].index, 0u);
}

}  // namespace
