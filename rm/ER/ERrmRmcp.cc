/*
 * Builds the daemon, its manager control point and its class control points in a fixed order, and
 * takes the classes and their tree down in another. ERStartDaemon makes the trace component, the
 * two objects and one control point per row of resourceClasses, then links the classes before the
 * callback thread starts. On the way down, commands and monitoring stop while the classes still
 * exist, and only then do the library and the tree go. Start-up failures leave as exceptions,
 * which ERReportStartFailure turns into text.
 */
#include "ERrmRmcp.h"

#include "Association.h"
#include "Condition.h"
#include "EventResponse.h"
#include "erd_trace.h"

#include <cxxabi.h>
#include <langinfo.h>
#include <pv/ZEL_ERrm_msgtbl.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <new>

const char kErLocalTree[] = "/var/pv/XK/registry/local_tree";

namespace {

enum : int { kMsgNotRecognized = 8, kMsgCannotInit = 9 };

// The locale comes from the environment before the converters open.
const char *localeCodeset() {
    // Without this call the process would stay in the "C" locale, and nl_langinfo would name that
    // locale's code set instead of the environment's.
    std::setlocale(LC_ALL, "");
    return nl_langinfo(CODESET);
}

void package(cu_error_t **error, int id, int number, const char *className) {
    // A caller may pass no error slot; the failure then shows only in the null return of
    // ERCreateRccp.
    if (error == nullptr) return;
    cu_pkg_error_1(error, id, nullptr, kErCatalog, 1, number, cu_mesgtbl_ERrm_set[number],
                   className);
}

}  // namespace

const ERClassEntry resourceClasses[] = {
    {"ZEL.EventResponse", initEventResponse},
    {"ZEL.Condition", initCondition},
    {"ZEL.Association", initAssociation},
};
const int numberOfClasses = sizeof resourceClasses / sizeof resourceClasses[0];

ERrmDaemon::ERrmDaemon(const char *name, unsigned int traceSize, unsigned int workspace,
                       const char *defaultTraceSpec, const char *longTraceSpec)
    : RMDaemonV1(name, traceSize, workspace, defaultTraceSpec, longTraceSpec) {
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceDaemonEnter);
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceDaemonExit);
}

// Bases are built in the order the class declares them, so the converters of ERrmText are opened
// after RMRmcpV1 is constructed and before the tree is.
ERrmRmcp::ERrmRmcp(const char *name, int version)
    : RMRmcpV1(name, version), ERrmText(localeCodeset()) {
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceRmcpEnter);
    try {
        pItsTree = new RMTreeV1(kErLocalTree);
    } catch (...) {
        // The base's destructor does not end the library by itself.
        RMRmcpV1::cleanup();
        // The constructor did not complete, so ~ERrmRmcp will not run for this object; only the
        // destructors of its bases will.
        throw;
    }
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceRmcpExit);
}

ERrmRmcp::~ERrmRmcp() {
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceRmcpDeleteEnter);
    cleanup();
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceRmcpDeleteExit);
}

void ERrmRmcp::cleanup() {
    // Commands audit through the condition class: they end before any
    // class goes.
    if (auto *responses = dynamic_cast<EventResponseRccp *>(findRccpByName("ZEL.EventResponse")))
        responses->StopCommands();
    // Events reach the association class from the condition sessions: they
    // end before the classes go.
    if (auto *conditions = dynamic_cast<ConditionRccp *>(findRccpByName("ZEL.Condition")))
        conditions->StopMonitoring();
    RMRmcpV1::cleanup();
    delete pItsTree;
    // With the pointer null, a second cleanup, such as the destructor's after an explicit call,
    // does not delete the tree twice.
    pItsTree = nullptr;
}

RMRccpV1 *ERrmRmcp::createRCCP(const char *className, cu_error_t **error) {
    return ERCreateRccp(resourceClasses, numberOfClasses, className, this, error);
}

void ERrmRmcp::asyncError(rm_async_error_level level, int code, cu_error_t *) {
    if (pTrace) pTrace->recordInt32(kErdErrors, 1, kErdTraceAsyncError, code);
    if (level == RM_ASYNC_ERROR_SEVERE) _exit(kErExitSevereAsyncError);
}

RMRccpV1 *ERCreateRccp(const ERClassEntry *table, int count, const char *className, ERrmRmcp *rmcp,
                       cu_error_t **error) {
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceCreateEnter);
    // A null name is replaced because strcmp needs a real string.
    const char *name = className ? className : "";
    RMRccpV1 *made = nullptr;
    int i = 0;
    while (i < count && std::strcmp(table[i].className, name) != 0) ++i;
    if (i == count) {
        package(error, RM_COMMON_ERROR(7), kMsgNotRecognized, name);
    } else {
        try {
            made = table[i].creator(name, RM_OBJECT_BASIC, rmcp);
        } catch (abi::__forced_unwind &) {
            // glibc unwinds a cancelled thread with this exception. It must go on: if the
            // catch-all below swallowed it, the process would be aborted.
            throw;
        } catch (...) {
            made = nullptr;
        }
        // Covers a creator that returned null as well as one that threw.
        if (made == nullptr) package(error, RM_ERROR_OPERATION, kMsgCannotInit, name);
    }
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceCreateExit);
    return made;
}

void ERReportStartFailure(FILE *out, const std::exception *exception) {
    std::fprintf(out, "Cannot start resource manager %s due to exception %s, see trace file",
                 "ZEL.ERRM", exception != nullptr ? exception->what() : "unknown");
    // dynamic_cast of a null pointer gives null, so a null exception passes through both tests
    // without being followed.
    if (auto *plain = dynamic_cast<const CExceptionV1 *>(exception))
        std::fprintf(out, "error code = %d\n", plain->getErrorCode());
    if (auto *withError = dynamic_cast<const CErrorExceptionV1 *>(exception)) {
        cu_error_t *error = withError->getError();
        if (error != nullptr) {
            // Starts as null so that a look-up that sets nothing prints an empty message instead
            // of reading an indeterminate pointer.
            char *text = nullptr;
            cu_get_errmsg_1(error, &text);
            std::fprintf(out, "  Message=%s\n", text != nullptr ? text : "");
            cu_rel_errmsg_1(text);
            cu_rel_error_1(error);
        }
    }
}

void ERStartDaemon(ERrmDaemon **daemonOut, ERrmRmcp **rmcpOut) {
    static char errors[] = "Errors", info[] = "Info";
    static tr_category_description_t traceCategories[] = {
        {kErdErrors, errors, 1, 0},
        {kErdInfo, info, 1, 0},
    };
    // Made before the daemon and the manager because their constructors already record through
    // pTrace.
    pTrace = CTraceManagerV1::newComponent("_ERD", traceCategories, 2);
    if (pTrace == nullptr) throw RMNoTraceV1();
    // The nothrow form gives null when memory runs out, which becomes the library's own exception;
    // whatever the constructor throws still passes through.
    auto *daemon = new (std::nothrow) ERrmDaemon("ZEL.ERRM", 0x40000, 0x500000,
                                                 "*:Errors=255,_RMF:Info=2,_ERD:Info=1", "*:*=255");
    if (daemon == nullptr) throw RMOperErrorV1("main", __LINE__, __FILE__, "new ERrmDaemon", 0);
    *daemonOut = daemon;
    auto *rmcp = new (std::nothrow) ERrmRmcp("ZEL.ERRM", 1);
    if (rmcp == nullptr) throw RMOperErrorV1("main", __LINE__, __FILE__, "new ERrmRmcp", 0);
    *rmcpOut = rmcp;
    for (int i = 0; i < numberOfClasses; ++i) {
        cu_error_t *error = nullptr;
        RMRccpV1 *made = rmcp->createRCCP(resourceClasses[i].className, &error);
        // The exception below carries only the class name, so the packaged detail ends here.
        if (error) cu_rel_error_1(error);
        if (made == nullptr) {
            std::string what = std::string("new ") + resourceClasses[i].className;
            throw RMOperErrorV1("main", __LINE__, __FILE__, what.c_str(), 0);
        }
    }
    auto *responses = dynamic_cast<EventResponseRccp *>(rmcp->findRccpByName("ZEL.EventResponse"));
    if (responses == nullptr)
        throw RMOperErrorV1("main", __LINE__, __FILE__, "new ZEL.EventResponse", 0);
    auto *associations = dynamic_cast<ERAssociationLink *>(rmcp->findRccpByName("ZEL.Association"));
    // The association class starts the conditions' monitoring.
    responses->StartUp(associations);
    pthread_t thread;
    // The last step: every class of the table exists and StartUp has returned before this thread
    // is started.
    rmcp->startCallbackThread(&thread, nullptr);
}
