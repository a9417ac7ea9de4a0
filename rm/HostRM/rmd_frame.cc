// The daemons' shared start-up, class table lookup and error answers.
#include "rmd_frame.h"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

// RMDRunDaemonV1 sets it and clears it again at the end. The functions here that can run outside
// that span test it before each use.
CTraceComponentV1 *pTrace = nullptr;

namespace {

char kErrors[] = "Errors";
char kInfo[] = "Info";

// Trace record ids of the frame.
enum : unsigned int {
    kTraceStarted = 1,
    kTraceExitCode = 2,
    kTraceCreateEnter = 3,
    kTraceCreateExit = 4,
    kTraceCreateFailed = 5,
    kTraceAsyncError = 6,
    kTraceAsyncRecord = 7,
};

// A null error pointer means that the caller wants no error record. The number also indexes
// catalog.defaults, so it must lie within that table.
void package(cu_error_t **error, int id, const RMDCatalogV1 &catalog, int number,
             const char *className) {
    if (error == nullptr) return;
    cu_pkg_error_1(error, id, nullptr, catalog.catalog, catalog.set, number,
                   catalog.defaults[number], className);
}

[[noreturn]] void failStart(const char *name, const std::exception *exception) {
    RMDReportStartFailureV1(stderr, name, exception);
    // _exit does not flush stdio streams, so the report is pushed out by hand.
    std::fflush(stderr);
    // Library threads may be running already: no exit handlers.
    _exit(1);
}

}  // namespace

tr_category_description_t traceCategories[] = {
    {RMD_TRACE_ERRORS, kErrors, 1, 0},
    {RMD_TRACE_INFO, kInfo, 1, 0},
};
// Must equal the number of entries in traceCategories, since newComponent gets the array without
// any other length.
const int numberOfCategories = 2;

const char RMD_LOCAL_TREE[] = "/var/pv/XK/registry/local_tree";

void RMDHostSignalsV1(sigset_t *set) {
    sigemptyset(set);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGCONT})
        sigaddset(set, sig);
    // Both ends belong to the set. SIGTERM (15) and fault signals such as SIGSEGV (11) are not in
    // it.
    for (int sig = 20; sig <= 30; ++sig) sigaddset(set, sig);
}

int RMDBlockSignalsV1() {
    sigset_t set;
    RMDHostSignalsV1(&set);
    // SIG_SETMASK also unblocks whatever was blocked before and is not in the set. Only the
    // calling thread changes; threads it creates later inherit the mask.
    return pthread_sigmask(SIG_SETMASK, &set, nullptr);
}

void RMDReportStartFailureV1(FILE *out, const char *name, const std::exception *exception) {
    std::fprintf(out, "Cannot start resource manager %s due to exception %s, see trace file", name,
                 exception != nullptr ? exception->what() : "unknown");
    // The two casts are independent tests, so an exception that is both types gets both texts. A
    // null exception passes neither, because dynamic_cast of null gives null.
    if (auto *plain = dynamic_cast<const CExceptionV1 *>(exception))
        std::fprintf(out, "error code = %d\n", plain->getErrorCode());
    if (auto *withError = dynamic_cast<const CErrorExceptionV1 *>(exception)) {
        cu_error_t *error = withError->getError();
        char *text = nullptr;
        // The text stays null without an error or with error id 0, and the message is then printed
        // empty.
        if (error != nullptr && error->cu_error_id != 0) cu_get_errmsg_1(error, &text);
        std::fprintf(out, "  Message=%s\n", text != nullptr ? text : "");
        cu_rel_errmsg_1(text);
        if (error != nullptr) cu_rel_error_1(error);
    }
}

int RMDRunDaemonV1(const RMDFrameV1 &frame) {
    RMDaemonV1 *daemon = nullptr;
    RMRmcpV1 *rmcp = nullptr;
    // The trace component comes first so that the later steps can trace. A factory that returns
    // null is turned into an exception, so every start-up failure leaves through the handlers
    // below.
    try {
        pTrace = CTraceManagerV1::newComponent(frame.traceId, traceCategories, numberOfCategories);
        if (pTrace == nullptr) throw RMNoTraceV1();
        daemon = frame.newDaemon(frame);
        if (daemon == nullptr)
            throw RMOperErrorV1("main", __LINE__, __FILE__,
                                (std::string("new ") + frame.daemonClass).c_str(), 0);
        // Before any thread of the daemon exists, so that all inherit it.
        if (frame.blockSignals) {
            int rc = RMDBlockSignalsV1();
            if (rc != 0) throw RMOperErrorV1("main", __LINE__, __FILE__, "pthread_sigmask", rc);
        }
        rmcp = frame.newRmcp(frame);
        if (rmcp == nullptr)
            throw RMOperErrorV1("main", __LINE__, __FILE__,
                                (std::string("new ") + frame.rmcpClass).c_str(), 0);
        if (frame.eagerClasses != nullptr) frame.eagerClasses(rmcp);
        std::vector<pthread_t> threads(static_cast<size_t>(frame.dispatchThreads));
        for (pthread_t &id : threads) {
            if (frame.callbackThreads)
                rmcp->startCallbackThread(&id, nullptr);
            else
                rmcp->start(&id);
        }
    } catch (const std::exception &e) {
        failStart(frame.name, &e);
    } catch (abi::__forced_unwind &) {
        // glibc unwinds a cancelled or exiting thread with this exception and aborts the process
        // if it is swallowed, so it must be passed on ahead of the catch-all.
        throw;
    } catch (...) {
        // Something was thrown that does not derive from std::exception; the report calls it
        // unknown.
        failStart(frame.name, nullptr);
    }

    pTrace->recordString(RMD_TRACE_INFO, 1, kTraceStarted, frame.name);
    // Blocks the calling thread until the controller loop ends.
    int rc = daemon->handleDOV();
    // Torn down in the reverse order of creation. The trace component goes last, because the exit
    // code is still recorded on it.
    delete rmcp;
    delete daemon;
    pTrace->recordInt32(RMD_TRACE_INFO, 1, kTraceExitCode, rc);
    CTraceManagerV1::deleteComponent(pTrace);
    pTrace = nullptr;
    return rc;
}

RMRccpV1 *RMDCreateRccpV1(const RMDClassEntryV1 *table, int count, const RMDCatalogV1 &catalog,
                          const char *className, RMRmcpV1 *rmcp, cu_error_t **error) {
    // strcmp and the trace calls need a real string, so a null name is replaced before either sees
    // it.
    const char *name = className != nullptr ? className : "";
    if (pTrace != nullptr) pTrace->recordString(RMD_TRACE_INFO, 1, kTraceCreateEnter, name);
    // A match returns from inside the loop even when its init function failed, so the code after
    // the loop deals with unknown names only. Entries with a null name are skipped.
    for (int i = 0; i < count; ++i) {
        if (table[i].className == nullptr || std::strcmp(table[i].className, name) != 0) continue;
        RMRccpV1 *rccp = nullptr;
        // An exception from the init function does not reach the caller: it ends as a null result
        // with the packaged error. Only the unwinding of a cancelled thread passes through.
        try {
            rccp = table[i].init(name, RM_OBJECT_BASIC, rmcp);
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            rccp = nullptr;
        }
        // An init function that makes nothing failed as surely as one that
        // threw: the hub gets the reason, not a bare "no control point".
        if (rccp == nullptr) {
            if (pTrace != nullptr)
                pTrace->recordString(RMD_TRACE_ERRORS, 1, kTraceCreateFailed, name);
            package(error, RM_ERROR_OPERATION, catalog, catalog.cannotInit, name);
        }
        if (pTrace != nullptr) pTrace->recordString(RMD_TRACE_INFO, 1, kTraceCreateExit, name);
        return rccp;
    }
    package(error, RM_COMMON_ERROR(7), catalog, catalog.notRecognized, name);
    if (pTrace != nullptr) pTrace->recordString(RMD_TRACE_INFO, 1, kTraceCreateExit, name);
    return nullptr;
}

void RMDAsyncErrorV1(rm_async_error_level level, int code, cu_error_t *error) {
    if (pTrace != nullptr) {
        pTrace->recordMultInt32(RMD_TRACE_ERRORS, 1, kTraceAsyncError, 2, static_cast<int>(level),
                                code);
        if (error != nullptr)
            pTrace->recordError(RMD_TRACE_ERRORS, 1, kTraceAsyncRecord, "asyncError", __LINE__,
                                __FILE__, &error);
    }
    // Stands outside the trace test, so a severe error ends the process even when there is no
    // trace component.
    if (level == RM_ASYNC_ERROR_SEVERE) _exit(1);
}
