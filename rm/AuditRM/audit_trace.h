// The audit manager's trace component "_ARD": categories "Errors" (0) and
// "Info" (1). The daemon frame makes it at start (pTrace); until then it is
// null and nothing is traced.
#ifndef PV_AUDIT_TRACE_H
#define PV_AUDIT_TRACE_H

#include "rmd_frame.h"

enum : unsigned int { kArdErrors = RMD_TRACE_ERRORS, kArdInfo = RMD_TRACE_INFO };

#endif
