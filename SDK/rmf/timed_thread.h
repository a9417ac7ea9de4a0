// Inside the framework: what the scheduler and the attribute monitor share,
// the two threads that sleep until a due time.
#ifndef PV_SDK_RMF_TIMED_THREAD_H
#define PV_SDK_RMF_TIMED_THREAD_H

#include <pthread.h>
#include <pv/rmf_schedule.h>
#include <time.h>

namespace pv::rmf {

// The system's clocks; waitUntil expects a condition made by initTimedWait.
RMScheduleClockV1 *systemClock();
// A default mutex and a condition on the monotonic clock; throws
// RMOperErrorV1 for routine naming "pthread_mutex_init" or
// "pthread_cond_init", leaving neither made.
void initTimedWait(const char *routine, pthread_mutex_t *mutex, pthread_cond_t *cond);
// Starts the thread with a null argument; on failure destroys the two and
// throws RMOperErrorV1 for routine naming "CRunnable::start".
pthread_t startTimedThread(CRunnableV1 *runnable, const char *routine, pthread_mutex_t *mutex,
                           pthread_cond_t *cond);
// Sets *stop under the mutex, wakes the thread and, unless called from it,
// joins it: it ends at its next look at the flag, after the work it may be
// doing; no cancellation, which could leave that work's locks held.
void stopTimedThread(CRunnableV1 *runnable, pthread_t thread, pthread_mutex_t *mutex,
                     pthread_cond_t *cond, bool *stop);
// -1, 0 or 1.
int compareTimes(const struct timespec &a, const struct timespec &b);
// Due when not more than toleranceNs (under a second) after now.
bool isDueWithin(const struct timespec &due, const struct timespec &now, long toleranceNs);

}  // namespace pv::rmf

#endif
