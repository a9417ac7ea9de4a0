// ZEL.AuditRMd's daemon object, its eager classes and its frame values.
#include "audit_rm.h"

#include "audit_template_class.h"

#include <filesystem>
#include <new>
#include <system_error>

namespace {

RMDaemonV1 *newAuditDaemon(const RMDFrameV1 &f) {
    return new (std::nothrow)
        AuditRMDaemon(f.name, f.traceSize, f.workspace, f.defaultTraceLevels, f.longTraceLevels);
}
RMRmcpV1 *newAuditRmcp(const RMDFrameV1 &f) { return new (std::nothrow) AuditRMRmcp(f.name, 1); }

}  // namespace

AuditRMDaemon::AuditRMDaemon(const char *name, unsigned int traceSize, unsigned int workspace,
                             const char *defaultTraceLevels, const char *longTraceLevels)
    : RMDaemonV1(name, traceSize, workspace, defaultTraceLevels, longTraceLevels) {}

void AuditRMEagerClasses(RMRmcpV1 *rmcp) {
    // The templates need their subsystems, and the log's start needs both.
    auto *log = new (std::nothrow) AuditLogRccp("ZEL.AuditLog", RM_OBJECT_BASIC, rmcp);
    if (log == nullptr) throw RMOperErrorV1("main", __LINE__, __FILE__, "new AuditLogRccp", 0);
    auto *templates =
        new (std::nothrow) AuditLogTemplateRccp("ZEL.AuditLogTemplate", RM_OBJECT_BASIC, rmcp);
    if (templates == nullptr)
        throw RMOperErrorV1("main", __LINE__, __FILE__, "new AuditLogTemplateRccp", 0);
    // The log's path names the cluster directory "XK" whatever the node's
    // cluster, so on a node of another cluster nothing has made it yet; a
    // failure here shows when the log is opened.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(AuditLog::kLogPath).parent_path(),
                                        ignored);
    log->prepareFile();
}

const RMDFrameV1 auditFrame = {
    "_ARD",
    "ZEL.AuditRM",
    0x40000,
    0xa00000,
    "*:Errors=255,_RMF:Info=2,_ARD:Info=1,_SDK:Info=2",
    "*:*=255",
    "AuditRMDaemon",
    "AuditRMRmcp",
    false,
    false,
    4,
    newAuditDaemon,
    newAuditRmcp,
    AuditRMEagerClasses,
};
