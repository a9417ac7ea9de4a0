// The event response manager's trace component "_ERD": categories "Errors"
// (0) and "Info" (1), both at level 1 by default. The daemon makes it at
// start; until then pTrace is null and nothing is traced.
#ifndef PV_ER_TRACE_H
#define PV_ER_TRACE_H

#include <pv/dev.h>

enum : unsigned int { kErdErrors = 0, kErdInfo = 1 };

// Record ids of the units in this folder.
enum : unsigned int {
    kErdTraceConvert = 9,         // a code-set conversion, with its return code
    kErdTraceValidateStart = 42,  // ValidateActions entry
    kErdTraceValidateEnd = 43,    // ValidateActions exit
    kErdTraceEventStart = 44,     // Event construction entry
    kErdTraceEventEnd = 45,       // Event construction exit
    kErdTraceActionError = 200,   // a rejected Actions value, with the caller
};

extern CTraceComponentV1 *pTrace;

#endif
