// The audit log resource manager daemon ZEL.AuditRMd: its daemon object and
// the values its frame is started with (four dispatch threads; both class
// control points made, and the log prepared, before any of them runs).
#ifndef PV_AUDIT_RM_H
#define PV_AUDIT_RM_H

#include "audit_class.h"

class AuditRMDaemon : public RMDaemonV1 {
  public:
    AuditRMDaemon(const char *name, unsigned int traceSize, unsigned int workspace,
                  const char *defaultTraceLevels, const char *longTraceLevels);
};

// Makes the class control points of ZEL.AuditLog and ZEL.AuditLogTemplate
// and prepares the audit log; throws RMOperErrorV1 ("new <class>") when one
// cannot be made, and what the log's start throws.
void AuditRMEagerClasses(RMRmcpV1 *rmcp);

extern const RMDFrameV1 auditFrame;

#endif
