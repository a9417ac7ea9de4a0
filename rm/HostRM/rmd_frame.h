// The frame that the host, file system, sensor and audit resource manager
// daemons share: the daemon's trace component, its start-up and controller
// loop (RMDRunDaemonV1), the class table through which createRCCP makes class
// control points, the answer to asynchronous errors and the host daemon's
// signal mask.
//
// A daemon describes itself in one RMDFrameV1 and hands it to
// RMDRunDaemonV1 from main; its manager control point calls RMDCreateRccpV1
// from createRCCP and RMDAsyncErrorV1 from asyncError.
#ifndef PV_RMD_FRAME_H
#define PV_RMD_FRAME_H

#include <pv/rmf.h>
#include <signal.h>

#include <cstdio>
#include <exception>

// The daemon's trace component, "Errors" (0) and "Info" (1); null until
// RMDRunDaemonV1 made it.
enum { RMD_TRACE_ERRORS = 0, RMD_TRACE_INFO = 1 };
extern CTraceComponentV1 *pTrace;
extern tr_category_description_t traceCategories[];
extern const int numberOfCategories;

// The registry tree every one of these managers opens.
extern const char RMD_LOCAL_TREE[];  // "/var/pv/XK/registry/local_tree"

// One entry of a daemon's class table: a class name and the function that
// makes its class control point.
typedef RMRccpV1 *(*RMDClassInitV1)(const char *className, rm_object_type type, RMRmcpV1 *rmcp);
struct RMDClassEntryV1 {
    const char *className;
    RMDClassInitV1 init;
};

// Where a daemon's createRCCP messages come from: its catalog (set 1), the
// numbers of its "not recognized" and "cannot be initialized" messages and
// its built-in default texts, indexed by message number.
struct RMDCatalogV1 {
    const char *catalog;
    int set;
    int notRecognized;
    int cannotInit;
    const char *const *defaults;
};

// What differs between the four daemons; fixed in each program.
struct RMDFrameV1 {
    const char *traceId;  // four characters, such as "_HOD"
    const char *name;     // resource manager and subsystem name
    unsigned int traceSize;
    unsigned int workspace;
    const char *defaultTraceLevels;
    const char *longTraceLevels;
    const char *daemonClass;  // for "new <class>" when no object results
    const char *rmcpClass;
    bool blockSignals;     // the host daemon's mask (RMDBlockSignalsV1)
    bool callbackThreads;  // startCallbackThread without a runnable, else start
    int dispatchThreads;
    // Each makes its object, or returns null when none could be allocated.
    RMDaemonV1 *(*newDaemon)(const RMDFrameV1 &frame);
    RMRmcpV1 *(*newRmcp)(const RMDFrameV1 &frame);
    // Class control points made before any dispatch thread runs, or null.
    void (*eagerClasses)(RMRmcpV1 *rmcp);
};

// main's whole work: start-up, the controller loop on the calling thread and
// the tear-down; returns the controller loop's exit code. A start-up failure
// is reported on standard error (RMDReportStartFailureV1) and ends the
// process with status 1.
int RMDRunDaemonV1(const RMDFrameV1 &frame);

// The class control point of className from the table (exact byte
// comparison, first match): null with *error packaged under 0x10007 (not in
// the table) or 0x18001 (its init function threw or made nothing).
RMRccpV1 *RMDCreateRccpV1(const RMDClassEntryV1 *table, int count, const RMDCatalogV1 &catalog,
                          const char *className, RMRmcpV1 *rmcp, cu_error_t **error);

// Traces the code on "Errors"; a severe error ends the process at once with
// status 1, without tear-down.
void RMDAsyncErrorV1(rm_async_error_level level, int code, cu_error_t *error);

// Exactly the signals the host daemon's threads keep blocked: 1, 2, 3, 10,
// 12, 14, 17, 18 and 20 to 30.
void RMDHostSignalsV1(sigset_t *set);
// Replaces the calling thread's mask with that set; 0 or an error number.
int RMDBlockSignalsV1();

// The start-up failure texts for an exception, without the exit: the first
// line for every exception, "error code" for a CExceptionV1 and "Message"
// for a CErrorExceptionV1. A null exception stands for one that does not
// derive from the standard exception class.
void RMDReportStartFailureV1(FILE *out, const char *name, const std::exception *exception);

#endif
