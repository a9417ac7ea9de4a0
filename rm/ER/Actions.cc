/*
 * Checks an Actions value before it is accepted and later picks the actions that answer an event.
 * ERValidateActions runs validateAction over the actions in order; the helpers throw Rejected with
 * a packed error record at the first fault, and the catch there hands the record to the caller
 * through the error output, while the return value stays 0. ERSelectActions does not repeat those
 * checks: it reads fields by position and relies on their types, so a value has to pass validation
 * first.
 */
#include "Actions.h"

#include "ERrmText.h"
#include "erd_trace.h"

#include <pv/ZEL_ERrm_msgtbl.h>
#include <pv/rmf.h>
#include <string.h>

#include <exception>

namespace {

constexpr int kActionsError = 0x18000;
// Seven bits, one for each tm_wday value: Sunday is 1, Saturday 64, all days together 127.
constexpr pv_uint32_t kMaxWeekDay = 127;
// The limit itself is allowed because an end is exclusive: a window from 0 to 86400 covers the
// whole day, whose last second is 86399.
constexpr pv_uint32_t kMaxSecond = 86400;

// The values index cu_mesgtbl_ERrm_set and count up from 13 to 23, so a name put in the middle
// would move the ones after it to other messages.
enum : int {
    kMsgNoActions = 13,
    kMsgTooManyFields,
    kMsgTooFewFields,
    kMsgWrongType,
    kMsgFieldsValidated,
    kMsgNameNotUnique,
    kMsgWeekDayStartCount,
    kMsgStartEndCount,
    kMsgArrayOutOfRange,
    kMsgOutOfRange,
    kMsgStartAfterEnd,
};

// Thrown inside the validation to stop at the first fault with its record.
struct Rejected {
    cu_error_t *error;
};

// The arguments go on to a variadic call, so their number, order and types must match the inserts
// of the message. Unsigned values are cast to int by the callers.
template <typename... Args>
[[noreturn]] void reject(int msg, Args... args) {
    cu_error_t *e = nullptr;
    cu_pkg_error_1(&e, kActionsError, nullptr, kErCatalog, 1, msg, cu_mesgtbl_ERrm_set[msg],
                   args...);
    throw Rejected{e};
}

// There is no bounds check; element_count must have been compared with kActionFieldCount before.
const pv_structured_data_element_t &field(const pv_structured_data_t *sd, pv_uint32_t n) {
    return sd->elements[n];
}

pv_uint32_t count(const pv_array_t *a) { return a ? a->element_count : 0; }

// Checks one window array's type and range; returns it.
const pv_array_t *windowArray(const pv_structured_data_t *sd, int i, pv_uint32_t n,
                              const char *name, pv_uint32_t max) {
    const pv_structured_data_element_t &f = field(sd, n);
    if (f.data_type != PV_UINT32_ARRAY) reject(kMsgWrongType, i, name);
    const pv_array_t *a = f.value.ptr_array;
    for (pv_uint32_t k = 0; k < count(a); ++k)
        if (a->elements[k].val_uint32 > max)
            reject(kMsgArrayOutOfRange, i, name, static_cast<int>(k),
                   static_cast<int>(a->elements[k].val_uint32));
    return a;
}

void checkFlag(const pv_structured_data_t *sd, int i, pv_uint32_t n, const char *name,
               pv_uint32_t lo, pv_uint32_t hi) {
    const pv_structured_data_element_t &f = field(sd, n);
    if (f.data_type != PV_UINT32) reject(kMsgWrongType, i, name);
    pv_uint32_t v = f.value.val_uint32;
    if (v < lo || v > hi) reject(kMsgOutOfRange, i, name, static_cast<int>(v));
}

void validateAction(const pv_array_t *actions, pv_uint32_t index) {
    int i = static_cast<int>(index);
    const pv_structured_data_t *sd = actions->elements[index].ptr_sd;
    pv_uint32_t fields = sd ? sd->element_count : 0;
    if (fields > kActionFieldCount) reject(kMsgTooManyFields, i);
    if (fields < kActionFieldCount) reject(kMsgTooFewFields, i);
    int checked = 0;

    const pv_structured_data_element_t &name = field(sd, kActionName);
    if (name.data_type != PV_CHAR_PTR) reject(kMsgWrongType, i, "ActionName");
    const char *text = name.value.ptr_char ? name.value.ptr_char : "";
    // Earlier actions have passed their own checks, so their records and name types need no test
    // here. A null name counts as empty, so two null names clash.
    for (pv_uint32_t j = 0; j < index; ++j) {
        const pv_structured_data_element_t &other = field(actions->elements[j].ptr_sd, 0);
        if (strcmp(other.value.ptr_char ? other.value.ptr_char : "", text) == 0)
            reject(kMsgNameNotUnique, text, i);
    }
    ++checked;

    const pv_array_t *week = windowArray(sd, i, kActionWeekDay, "WeekDay", kMaxWeekDay);
    ++checked;
    const pv_array_t *start = windowArray(sd, i, kActionStartTime, "StartTime", kMaxSecond);
    if (count(start) != count(week)) reject(kMsgWeekDayStartCount, i);
    ++checked;

    const pv_structured_data_element_t &endField = field(sd, kActionEndTime);
    if (endField.data_type != PV_UINT32_ARRAY) reject(kMsgWrongType, i, "EndTime");
    const pv_array_t *end = endField.value.ptr_array;
    for (pv_uint32_t k = 0; k < count(end); ++k) {
        pv_uint32_t v = end->elements[k].val_uint32;
        if (v > kMaxSecond)
            reject(kMsgArrayOutOfRange, i, "EndTime", static_cast<int>(k), static_cast<int>(v));
        // The counts are compared only after this loop, so an end may lack its start here. An end
        // equal to its start passes.
        if (k < count(start) && v < start->elements[k].val_uint32)
            reject(kMsgStartAfterEnd, i, static_cast<int>(k), static_cast<int>(k));
    }
    if (count(end) != count(start)) reject(kMsgStartEndCount, i);
    ++checked;

    if (field(sd, kActionCommand).data_type != PV_CHAR_PTR) reject(kMsgWrongType, i, "Command");
    ++checked;
    checkFlag(sd, i, kActionEventType, "EventType", 1, 3);
    ++checked;
    checkFlag(sd, i, kActionCheckReturnCode, "CheckReturnCode", 0, 1);
    ++checked;
    if (field(sd, kActionReturnCode).data_type != PV_INT32) reject(kMsgWrongType, i, "ReturnCode");
    ++checked;
    checkFlag(sd, i, kActionStandardOutFlag, "StandardOutFlag", 0, 1);
    ++checked;

    // At this point fields is 9, the same as the increments above. The test catches a field
    // position added later without its check and increment.
    if (checked != static_cast<int>(fields))
        reject(kMsgFieldsValidated, static_cast<int>(fields), checked);
}

void traceRejected(const char *operation, const cu_error_t *e) {
    if (pTrace)
        pTrace->recordString(kErdErrors, 1, kErdTraceActionError, 2, operation ? operation : "",
                             e && e->cu_msg_default ? e->cu_msg_default : "");
}

}  // namespace

int ERValidateActions(rm_attribute_value value, const char *operation, cu_error_t **error) {
    *error = nullptr;
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceValidateStart);
    const pv_array_t *actions = value.rm_value.ptr_array;
    try {
        if (count(actions) == 0) {
            try {
                reject(kMsgNoActions);
            } catch (Rejected &r) {
                *error = r.error;
                traceRejected(operation, *error);
                return 0;
            }
        }
        // The count test above has also ruled out a null array.
        for (pv_uint32_t n = 0; n < actions->element_count; ++n) validateAction(actions, n);
    } catch (Rejected &r) {
        *error = r.error;
        traceRejected(operation, *error);
    } catch (const std::exception &ex) {
        *error = RMMapExceptionToErrorV1(ex);
        traceRejected(operation, *error);
    }
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceValidateEnd);
    return 0;
}

bool ERSystemLocalTime(time_t when, struct tm *out) { return localtime_r(&when, out) != nullptr; }

std::vector<ERActionRun> ERSelectActions(const pv_array_t *actions, mc_event_flags_t flags,
                                         const timeval &when, const ERLocalTime &localTime) {
    std::vector<ERActionRun> runs;
    pv_uint32_t kind;
    if (flags == 0)
        kind = kActionForEvent;
    else if (flags & MC_EVENT_RE_ARM)
        kind = kActionForRearm;
    else
        return runs;

    struct tm local {};
    // The clock is asked at most once, and only if an action has windows. If that fails, actions
    // with windows are skipped and those without still run.
    bool haveTime = false, triedTime = false;
    for (pv_uint32_t n = 0; n < count(actions); ++n) {
        const pv_structured_data_t *sd = actions->elements[n].ptr_sd;
        // Values come from our own table, validated on the way in; a short
        // one is passed over rather than read past its end.
        if (sd == nullptr || sd->element_count < kActionFieldCount) continue;
        if ((field(sd, kActionEventType).value.val_uint32 & kind) == 0) continue;
        const pv_array_t *week = field(sd, kActionWeekDay).value.ptr_array;
        const pv_array_t *start = field(sd, kActionStartTime).value.ptr_array;
        const pv_array_t *end = field(sd, kActionEndTime).value.ptr_array;
        bool runs_now = count(week) == 0;
        if (!runs_now) {
            if (!triedTime) {
                triedTime = true;
                haveTime = localTime(static_cast<time_t>(when.tv_sec), &local);
            }
            if (!haveTime) continue;
            // Seconds since local midnight: 14:30:05 gives 50400 + 1800 + 5 = 52205.
            pv_uint32_t second =
                static_cast<pv_uint32_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
            pv_uint32_t windows = count(week);
            if (count(start) < windows) windows = count(start);
            if (count(end) < windows) windows = count(end);
            for (pv_uint32_t k = 0; k < windows && !runs_now; ++k) {
                pv_uint32_t days = week->elements[k].val_uint32;
                pv_uint32_t s = start->elements[k].val_uint32, e = end->elements[k].val_uint32;
                bool day = days == 0 || (days & (1u << local.tm_wday)) != 0;
                // The end is exclusive, and 0 with 0 means the whole day. As validation refuses an
                // end before its start, a span over midnight takes two windows: 22:00 to 02:00 is
                // 79200 to 86400 and, for the next week day, 0 to 7200.
                bool time = (s <= second && second < e) || (s == 0 && e == 0);
                runs_now = day && time;
            }
        }
        if (!runs_now) continue;
        int capture = kCaptureStderr;
        // Stderr is captured in any case; a flag of 1 adds stdout and makes the value 3.
        if (field(sd, kActionStandardOutFlag).value.val_uint32 == 1) capture |= kCaptureStdout;
        runs.push_back({n, capture});
    }
    return runs;
}
