// The framework's trace component and the way it makes its mutexes.
//
// Every framework class records through pRmfTrace, the component "_RMF" with
// the categories "Errors" (0) and "Info" (1). "Info" at level 1 gives a bare
// entry and exit record per operation; at level 2 or more the entry record
// carries the arguments and the exit record the result. A failed library
// call is recorded on "Errors" with the name of the failed operation.
//
// RMTraceInit and RMTraceTerm pair up: the component stays registered until
// the last RMTraceTerm, which clears pRmfTrace, so that nothing records
// through a component that the trace manager has already deleted. Code that
// records checks pRmfTrace for null first.
#ifndef PV_RMF_TRACE_H
#define PV_RMF_TRACE_H

#include <pthread.h>
#include <pv/dev.h>

enum RMTraceCategory { RM_TRACE_ERRORS = 0, RM_TRACE_INFO = 1 };

PV_EXPORT extern CTraceComponentV1 *pRmfTrace;

// Registers "_RMF" (counted) and stores it in pRmfTrace; throws RMNoTraceV1
// when the trace manager gives no component.
PV_EXPORT void RMTraceInit();
// Drops one registration.
PV_EXPORT void RMTraceTerm();
// Initialises the mutex as recursive; throws RMOperErrorV1 naming
// "pthread_mutexattr_init" or "pthread_mutex_init" and the call's result.
PV_EXPORT void RMInitMutex(pthread_mutex_t *mutex);

#endif
