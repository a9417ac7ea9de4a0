// The operation scheduler: named operations run one after another on a
// thread of the scheduler's own, once at a given wall-clock time or every so
// many milliseconds.
//
// Times: every due time is kept on the monotonic clock. A one-shot's
// wall-clock time becomes a monotonic deadline when it is added; a periodic
// operation is first due one period after it was added and then one period
// after its previous due time (an operation that fell behind runs again on
// the following passes until it has caught up). A pass runs every operation
// due within 20 microseconds, newest first. A step of the wall clock neither
// stalls operations nor makes periodic ones catch up.
//
// Handles are unique for the scheduler's life: removing an operation that is
// gone (a one-shot that ran) changes nothing. Removing a running operation
// lets its call finish; it never runs again.
//
// Locks: itsMutex guards the list and every entry's flags and times. No
// operation runs while it is held, so an operation may add and remove
// operations. It is never held while the caller's code runs.
//
// Destruction sets a stop flag, wakes the thread and, once a running
// operation has returned, joins it; it never cancels the thread (an
// operation cut off could leave its own mutexes held). From the scheduler's
// own thread it does not join.
#ifndef PV_RMF_SCHEDULE_H
#define PV_RMF_SCHEDULE_H

#include <pthread.h>
#include <pv/dev.h>
#include <time.h>

#include <cstdint>

// The object form of a scheduled operation.
class PV_EXPORT RMCallbackV1 {
  public:
    virtual ~RMCallbackV1();
    virtual void callback(void *token) = 0;
};

// The scheduler's view of time, replaceable so that tests drive it.
class PV_EXPORT RMScheduleClockV1 {
  public:
    virtual ~RMScheduleClockV1();
    virtual struct timespec monotonicNow() = 0;
    virtual struct timespec wallNow() = 0;
    // Waits on cond, with mutex held by the caller, until woken or the
    // monotonic deadline: 0, ETIMEDOUT, EINTR, or another error number.
    virtual int waitUntil(pthread_cond_t *cond, pthread_mutex_t *mutex,
                          const struct timespec &deadline) = 0;
};

struct RMScheduleEntry;

class PV_EXPORT RMScheduleV1 : public CRunnableV1 {
  public:
    // Operations run managers' own code (scans that evaluate expressions,
    // registry writes): the 96 KiB of a default thread overflow under the
    // address checker.
    static constexpr unsigned int kStackSize = 512 * 1024;

    // Starts the scheduler thread on the system clocks.
    RMScheduleV1();
    // The same on the given clock, which outlives the scheduler.
    explicit RMScheduleV1(RMScheduleClockV1 *clock);
    ~RMScheduleV1() override;

    // Once at the wall-clock time.
    void *addOperation(const char *name, void (*function)(void *), void *token,
                       const struct timespec *time);
    // Every period milliseconds (pass an unsigned value).
    void *addOperation(const char *name, void (*function)(void *), void *token,
                       unsigned int period);
    void *addOperation(const char *name, RMCallbackV1 *object, void *token,
                       const struct timespec *time);
    void *addOperation(const char *name, RMCallbackV1 *object, void *token, unsigned int period);
    void removeOperation(void *handle);

    void mutexLock();
    void mutexUnlock();

  protected:
    void *run(void *argument) override;

  private:
    void *add(const char *name, void (*function)(void *), RMCallbackV1 *object, void *token,
              const struct timespec *time, unsigned int period);
    void freeEntries();

    RMScheduleEntry *pItsList;  // newest first
    pthread_cond_t itsCond;     // signalled on every addition and on stop
    pthread_mutex_t itsMutex;
    [[maybe_unused]] std::uint32_t itsPredicate;  // 0, unused
    pthread_t itsThread;                          // 0 until the thread was started
    RMScheduleClockV1 *itsClock;
    std::uint64_t itsLastHandle;  // handles count up from 1
    bool itsStop;                 // set by the destructor
};

#endif
