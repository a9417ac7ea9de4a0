// The process-wide handle of the event response manager's trace component.
#include "erd_trace.h"

CTraceComponentV1 *pTrace = nullptr;
