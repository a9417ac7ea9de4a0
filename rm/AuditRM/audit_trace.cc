// The process-wide handle of the audit manager's trace component.
#include "audit_trace.h"

CTraceComponentV1 *pTrace = nullptr;
