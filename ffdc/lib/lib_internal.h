// What the parts of libpv_ffdc share: the current error with a message of
// set 1, the system-log layer, and the environment helpers.
#ifndef PV_FFDC_LIB_INTERNAL_H
#define PV_FFDC_LIB_INTERNAL_H

#include <pv/ffdc.h>

namespace pv::ffdc {

// Error ids of the library that have no name in its header.
enum : int {
    kStackDirAccess = 19,  // the stacks directory cannot be accessed
    kStackFileAccess = 20,
    kStackFileExists = 21,
    kLockFailed = 22,
    kStackCorrupt = 24,
    kStackNameIsDir = 25,
    kBothDetails = 26,
    kNoFidPointer = 27,
    kNoResource = 28,
    kIncompleteSource = 29,
    kNoDefaultMsg = 30,
    kIncompleteCatalog = 31,
    kCopyFailed = 32,
    kUnknownEvent = 33,
    kNoSyslogMsg = 34,
    kNoDetails = 35,
    kInvalidDetailSize = 36,
    kNoIdentifier = 37,
    kNoSpace = 40,
    kStackWrite = 41,
    kStacksDisabled = 42,
    kTruncated = 44,
    kUnexpected = 99,
};

// Sets the current error to id with message msg of set 1 and its arguments
// (those of the message's default text) and returns id.
int set_error(int id, int msg, ...);

// The system log. Tests put their own writer in its place.
struct SyslogWriter {
    void (*open)(const char *ident, int option, int facility);
    void (*write)(int priority, const char *line);  // line is logged literally
    void (*close)();
};
void set_syslog_writer(const SyslogWriter *writer);  // null: the system's

}  // namespace pv::ffdc

#endif
