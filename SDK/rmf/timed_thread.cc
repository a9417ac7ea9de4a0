/*
 * Supplies the clocks and the start and stop steps for threads that sleep until a due time.
 * initTimedWait makes the mutex and condition before startTimedThread runs the thread;
 * stopTimedThread ends it but leaves both objects for the caller to destroy. Deadlines are
 * measured on the monotonic clock, so setting the wall clock does not shift them.
 */
#include "timed_thread.h"

#include <pv/rmf_exception.h>

namespace pv::rmf {

namespace {

constexpr long kNanos = 1000000000L;

class SystemClock : public RMScheduleClockV1 {
  public:
    struct timespec monotonicNow() override {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return now;
    }
    struct timespec wallNow() override {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        return now;
    }
    // The condition was made on the monotonic clock.
    int waitUntil(pthread_cond_t *cond, pthread_mutex_t *mutex,
                  const struct timespec &deadline) override {
        return pthread_cond_timedwait(cond, mutex, &deadline);
    }
};

SystemClock theSystemClock;

}  // namespace

RMScheduleClockV1 *systemClock() { return &theSystemClock; }

void initTimedWait(const char *routine, pthread_mutex_t *mutex, pthread_cond_t *cond) {
    int rc = pthread_mutex_init(mutex, nullptr);
    if (rc != 0) throw RMOperErrorV1(routine, __LINE__, __FILE__, "pthread_mutex_init", rc);
    pthread_condattr_t attributes;
    rc = pthread_condattr_init(&attributes);
    if (rc == 0) {
        rc = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        if (rc == 0) rc = pthread_cond_init(cond, &attributes);
        pthread_condattr_destroy(&attributes);
    }
    if (rc != 0) {
        pthread_mutex_destroy(mutex);
        throw RMOperErrorV1(routine, __LINE__, __FILE__, "pthread_cond_init", rc);
    }
}

pthread_t startTimedThread(CRunnableV1 *runnable, const char *routine, pthread_mutex_t *mutex,
                           pthread_cond_t *cond) {
    try {
        return runnable->start(nullptr);
    } catch (const std::exception &e) {
        pthread_cond_destroy(cond);
        pthread_mutex_destroy(mutex);
        RMMapException(routine, __LINE__, __FILE__, "CRunnable::start", e);
    }
}

void stopTimedThread(CRunnableV1 *runnable, pthread_t thread, pthread_mutex_t *mutex,
                     pthread_cond_t *cond, bool *stop) {
    // Setting the flag under the mutex means a thread that tests it and then waits under the same
    // mutex cannot miss the wake-up.
    pthread_mutex_lock(mutex);
    *stop = true;
    pthread_cond_broadcast(cond);
    pthread_mutex_unlock(mutex);
    // Zero stands for no thread to join, and a thread cannot join itself.
    if (thread == 0 || pthread_equal(pthread_self(), thread)) return;
    try {
        runnable->join(nullptr);
    } catch (const CExceptionV1 &) {
        // Joined already.
    }
}

int compareTimes(const struct timespec &a, const struct timespec &b) {
    if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
    if (a.tv_nsec != b.tv_nsec) return a.tv_nsec < b.tv_nsec ? -1 : 1;
    return 0;
}

bool isDueWithin(const struct timespec &due, const struct timespec &now, long toleranceNs) {
    struct timespec limit = now;
    limit.tv_nsec += toleranceNs;
    // One carry is enough because the tolerance is under a second: 5 s 900000000 ns plus 200000000
    // ns becomes 6 s 100000000 ns.
    if (limit.tv_nsec >= kNanos) {
        limit.tv_nsec -= kNanos;
        limit.tv_sec += 1;
    }
    return compareTimes(due, limit) <= 0;
}

}  // namespace pv::rmf
