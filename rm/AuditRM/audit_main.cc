// ZEL.AuditRMd: the audit log resource manager daemon.
#include "audit_rm.h"

int main() { return RMDRunDaemonV1(auditFrame); }
