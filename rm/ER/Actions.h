// The Actions attribute of an event response: an array of structured data,
// one per action, of nine fields by position (ActionName, WeekDay,
// StartTime, EndTime, Command, EventType, CheckReturnCode, ReturnCode,
// StandardOutFlag). Here are its validation, for define and change, and the
// choice of the actions that answer one event.
#ifndef PV_ER_ACTIONS_H
#define PV_ER_ACTIONS_H

#include <pv/cu.h>
#include <pv/mc.h>
#include <pv/rm.h>
#include <sys/time.h>
#include <time.h>

#include <functional>
#include <vector>

// Field positions of one action.
enum ERActionField : pv_uint32_t {
    kActionName = 0,
    kActionWeekDay,
    kActionStartTime,
    kActionEndTime,
    kActionCommand,
    kActionEventType,
    kActionCheckReturnCode,
    kActionReturnCode,
    kActionStandardOutFlag,
    kActionFieldCount
};

// EventType flags.
enum : pv_uint32_t { kActionForEvent = 1, kActionForRearm = 2 };

// Output capture flags of a response command.
enum : int { kCaptureStdout = 1, kCaptureStderr = 2 };

// Checks value (already known to be PV_SD_PTR_ARRAY) as an Actions value.
// Returns 0; *error is null for a valid value, else one record under error
// id 0x18000 for the first fault found (the caller releases it). operation
// names the caller ("defineResource", "setAttributeValues") in the trace.
int ERValidateActions(rm_attribute_value value, const char *operation, cu_error_t **error);

// Local time of a time stamp; false when it cannot be had. Tests give their
// own clock zone.
using ERLocalTime = std::function<bool(time_t, struct tm *)>;
bool ERSystemLocalTime(time_t when, struct tm *out);

// One action chosen for an event: its position and the capture flags of its
// command.
struct ERActionRun {
    pv_uint32_t index;
    int captureFlags;
};

// The actions of a validated Actions value that answer an event with these
// flags at this time, in order: the kind must match EventType and, when the
// action has windows, one window must admit the local week day and second
// of the day. Flags that are neither 0 nor a rearm choose nothing.
std::vector<ERActionRun> ERSelectActions(const pv_array_t *actions, mc_event_flags_t flags,
                                         const timeval &when,
                                         const ERLocalTime &localTime = ERSystemLocalTime);

#endif
