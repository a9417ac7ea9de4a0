// The daemon object, the manager control point, the class table, the error
// packaging and the debug output of ZEL.ServiceRMd.
#include "service_rm.h"

#include <pv/ZEL_ServiceRM_msgtbl.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char **environ;

CTraceComponentV1 *pSedTrace = nullptr;
std::atomic<int> VntDEBUG{0};

namespace {

char kErrors[] = "Errors";
char kInfo[] = "Info";
const char kCatalog[] = "ZEL.ServiceRM.cat";
constexpr pv_uint32_t kStringId = 0xffffffffu;
constexpr size_t kMaxLine = 254;

// Trace points of the daemon's life.
enum : unsigned int {
    kTraceDaemonEnter = 2,
    kTraceDaemonExit = 3,
    kTraceRmcpEnter = 4,
    kTraceRmcpExit = 5,
    kTraceRmcpDelete = 6,
    kTraceRmcpDeleted = 7,
    kTraceCreateEnter = 8,
    kTraceCreateExit = 9,
    kTraceAsyncError = 10,
    kTracePackaged = 40,
};

const char kLocalTree[] = "/var/pv/XK/registry/local_tree";

cu_error_t *vpackage(int errorId, const char *ffdcId, int set, const char *catalog, int number,
                     const char *text, const char *routine, va_list args) {
    cu_error_t *error = nullptr;
    cu_vpkg_error_1(&error, errorId, ffdcId, catalog, set, number, text, args);
    if (pSedTrace != nullptr)
        pSedTrace->recordError(SED_ERRORS, 1, kTracePackaged, routine, __LINE__, __FILE__, &error);
    return error;
}

void writeLine(const std::string &text) { tr_record_strings_1("_SED", kStringId, 1, text.c_str()); }

}  // namespace

bool isDebugArgument(const char *argument) {
    return argument != nullptr && std::strncmp(argument, "Debug", 5) == 0;
}

tr_category_description_t traceCategories[] = {
    {SED_ERRORS, kErrors, 1, 0},
    {SED_INFO, kInfo, 1, 0},
};
const int numberOfCategories = 2;

const char *serviceRmText(int n) {
    if (n < 1 || n >= cu_mesgtbl_ServiceRM_set_count) return cu_badid_ServiceRM_set;
    return cu_mesgtbl_ServiceRM_set[n];
}

cu_error_t *pkg_error(int errorId, int msgNum, const char *routine, const char *ffdcId, ...) {
    va_list args;
    va_start(args, ffdcId);
    cu_error_t *e =
        vpackage(errorId, ffdcId, 1, kCatalog, msgNum, serviceRmText(msgNum), routine, args);
    va_end(args);
    return e;
}

cu_error_t *pkg_common_error(int errorId, const char *routine, const char *ffdcId, ...) {
    const rm_common_error *common = rm_get_common_error(errorId);
    va_list args;
    va_start(args, ffdcId);
    cu_error_t *e = vpackage(common->rm_error_id, ffdcId, common->rm_msg_set, common->rm_msg_cat,
                             common->rm_msg_num, common->rm_msg_default, routine, args);
    va_end(args);
    return e;
}

std::string __VText(const char *prefix, const char *format, va_list args) {
    char message[kMaxLine + 1];
    std::vsnprintf(message, sizeof message, format, args);
    std::string text = std::string(prefix) + message;
    if (text.size() > kMaxLine) text.resize(kMaxLine);
    return text;
}

#define SED_PRINT(prefix)                                 \
    do {                                                  \
        va_list args;                                     \
        va_start(args, format);                           \
        std::string text = __VText(prefix, format, args); \
        va_end(args);                                     \
        writeLine(text);                                  \
    } while (0)

void __VTrace(const char *format, ...) { SED_PRINT("TRC_: "); }
void __VWarning(const char *format, ...) { SED_PRINT("WARNING: "); }
void __VDebug(const char *format, ...) {
    if (VntDEBUG.load(std::memory_order_relaxed) == 0) return;
    SED_PRINT("_DBG:\t");
}
void __VError(const char *format, ...) {
    SED_PRINT("ERROR: ");
    cu_error_t *error = nullptr;
    cu_get_error_1(&error);
    char *text = nullptr;
    if (error != nullptr) cu_get_errmsg_1(error, &text);
    __VTrace("\tErrMessage=%s\n", text != nullptr ? text : "");
    cu_rel_errmsg_1(text);
    if (error != nullptr) cu_rel_error_1(error);
}

void __TRACE_ID(int category, unsigned int level, unsigned int traceId) {
    if (pSedTrace != nullptr)
        pSedTrace->recordId(static_cast<unsigned int>(category), level, traceId);
}

void PrintRHandle(const pv_resource_handle_t *handle) {
    if (handle == nullptr) return;
    __VDebug("\tRsrcHandle=<%x%x%x%x>", handle->id.id1, handle->id.id2, handle->id.id3,
             handle->id.id4);
}

void __PrintMcAttributeT(const mc_attribute_t *attributes, int count) {
    for (int i = 0; i < count; ++i) {
        const mc_attribute_t &a = attributes[i];
        __VDebug("i=%d, id=%d, name=<%s> value=<0x%x>", i, static_cast<int>(a.mc_at_id),
                 a.mc_at_name != nullptr ? a.mc_at_name : "",
                 static_cast<unsigned int>(a.mc_at_value.val_uint32));
        if (a.mc_at_dtype == PV_CHAR_PTR && a.mc_at_value.ptr_char != nullptr)
            __VDebug("\tvalue=<%s>", a.mc_at_value.ptr_char);
    }
}

ServiceRMDaemon::ServiceRMDaemon(const char *name, unsigned int traceSize, unsigned int workspace,
                                 const char *defaultTraceLevels, const char *longTraceLevels)
    : RMDaemonV1(name, traceSize, workspace, defaultTraceLevels, longTraceLevels) {
    __TRACE_ID(SED_INFO, 1, kTraceDaemonEnter);
    __TRACE_ID(SED_INFO, 1, kTraceDaemonExit);
}

ServiceRMRmcp::ServiceRMRmcp(const char *name, int version)
    : RMRmcpV1(name, version), pItsTree(nullptr) {
    __TRACE_ID(SED_INFO, 1, kTraceRmcpEnter);
    try {
        pItsTree = new RMTreeV1(kLocalTree);
    } catch (...) {
        RMRmcpV1::cleanup();
        throw;
    }
    __TRACE_ID(SED_INFO, 1, kTraceRmcpExit);
}

ServiceRMRmcp::~ServiceRMRmcp() {
    __TRACE_ID(SED_INFO, 1, kTraceRmcpDelete);
    cleanup();
    __TRACE_ID(SED_INFO, 1, kTraceRmcpDeleted);
}

void ServiceRMRmcp::cleanup() {
    // The session threads, the propagation thread and the delayed calls home
    // use the classes and their resources: they end before any goes.
    if (auto *vnt = static_cast<VntRccp *>(findRccpByName("ZEL.Vnt"))) {
        vnt->stopSessions();
        vnt->closePropTables();
    }
    stopCallHomes();
    RMRmcpV1::cleanup();
    delete pItsTree;
    pItsTree = nullptr;
}

const ServiceClassEntry resourceClasses[] = {
    {"ZEL.ServiceEvent", initServiceEvent},
    {"ZEL.Vnt", initVnt},
};
const int numberOfClasses = 2;

RMRccpV1 *ServiceRMRmcp::createRCCP(const char *className, cu_error_t **error) {
    __TRACE_ID(SED_INFO, 1, kTraceCreateEnter);
    const char *name = className != nullptr ? className : "";
    for (int i = 0; i < numberOfClasses; ++i) {
        if (std::strcmp(resourceClasses[i].className, name) != 0) continue;
        RMRccpV1 *rccp = resourceClasses[i].init(name, RM_OBJECT_BASIC, this);
        __TRACE_ID(SED_INFO, 1, kTraceCreateExit);
        return rccp;
    }
    cu_error_t *e = pkg_error(SE_ERR_CLASS, 3, "createRCCP", nullptr, name);
    if (error != nullptr)
        *error = e;
    else
        cu_rel_error_1(e);
    __TRACE_ID(SED_INFO, 1, kTraceCreateExit);
    return nullptr;
}

void ServiceRMRmcp::asyncError(rm_async_error_level level, int code, cu_error_t *) {
    if (pSedTrace != nullptr) pSedTrace->recordInt32(SED_ERRORS, 1, kTraceAsyncError, code);
    if (level == RM_ASYNC_ERROR_SEVERE) _exit(1);
}

RMRccpV1 *initServiceEvent(const char *className, rm_object_type type, RMRmcpV1 *rmcp) {
    return new ServiceEventRccp(className, type, rmcp);
}

RMRccpV1 *initVnt(const char *className, rm_object_type type, RMRmcpV1 *rmcp) {
    return new VntRccp(className, type, rmcp);
}

namespace {
std::recursive_mutex theGlobalMutex;
}
std::recursive_mutex *const seGlobalMutex = &theGlobalMutex;

std::recursive_mutex &initGlobalMutex() { return theGlobalMutex; }

SeGuard::SeGuard() { theGlobalMutex.lock(); }
SeGuard::~SeGuard() { theGlobalMutex.unlock(); }

int spawnInBackground(const char *path, const char *const *argv) {
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path, nullptr, nullptr, const_cast<char **>(argv), environ);
    if (rc != 0) return rc;
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return 0;
}
