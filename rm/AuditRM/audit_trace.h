// The audit manager's trace component "_ARD": categories "Errors" (0) and
// "Info" (1). The daemon makes it at start; until then pTrace is null and
// nothing is traced.
#ifndef PV_AUDIT_TRACE_H
#define PV_AUDIT_TRACE_H

#include <pv/dev.h>

enum : unsigned int { kArdErrors = 0, kArdInfo = 1 };

extern CTraceComponentV1 *pTrace;

#endif
