// The operation scheduler.
#include <pv/rmf_exception.h>
#include <pv/rmf_schedule.h>
#include <pv/rmf_trace.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "timed_thread.h"

// Runs callbacks at set times on one thread of its own. The addOperation forms check their
// arguments and hand over to add, which links a new entry at the head of a list and signals the
// condition variable; run, on the scheduler thread, calls what is due, frees what is finished and
// sleeps until the nearest due time. The list, the entry flags and the last handle are shared
// under itsMutex, which run gives up while a callback executes. During that call removeOperation
// only marks the entry, so run can still use it and follow its link afterwards.
struct RMScheduleEntry {
    RMScheduleEntry *pNext;
    char *pName;  // stored behind the entry
    // Either pFunc or pCallback is set and the other is null; run picks the one to call by testing
    // pFunc.
    void (*pFunc)(void *);
    RMCallbackV1 *pCallback;
    void *pToken;
    std::uint16_t scheduleType;
    std::uint16_t flags;
    std::uint32_t schedulePeriod;  // milliseconds
    struct timespec scheduleTime;  // next due time, monotonic
    std::uint64_t handle;
};

RMCallbackV1::~RMCallbackV1() = default;
RMScheduleClockV1::~RMScheduleClockV1() = default;

namespace {

const char kAddRoutine[] = "RMSchedule::addOperation";
const char kConstructor[] = "RMSchedule::RMSchedule";

enum : std::uint16_t { kOneShot = 1, kPeriodic = 2 };
// kRunning is set while the callback executes without the mutex; kFinished leaves the entry to the
// sweep in run, which unlinks and frees it.
enum : std::uint16_t { kRunning = 0x1, kFinished = 0x2 };

enum : unsigned int {
    kTraceAdd = 22,
    kTraceAdded = 23,
    kTraceRemove = 24,
    kTraceRemoved = 25,
    kTraceRun = 26,
    kTraceRan = 27,
    kTraceException = 28,
};

constexpr long kNanos = 1000000000L;
constexpr long kTolerance = 20000;       // ns: due this close ahead runs now
constexpr time_t kLongestWait = 604800;  // one week

void addMilliseconds(struct timespec *t, unsigned int period) {
    t->tv_sec += period / 1000;
    t->tv_nsec += static_cast<long>(period % 1000) * 1000000L;
    // One carry is enough: both parts are below a second. 3 s 700000000 ns plus 1500 ms gives 4 s
    // 1200000000 ns, then 5 s 200000000 ns.
    if (t->tv_nsec >= kNanos) {
        t->tv_nsec -= kNanos;
        t->tv_sec += 1;
    }
}

// The monotonic deadline of a wall-clock time, clamped to what a timespec
// holds.
struct timespec toMonotonic(const struct timespec &wall, RMScheduleClockV1 *clock) {
    // The distance from wall now to the wanted wall time is added to monotonic now. With wall
    // 100.0 s, wall now 95.5 s and monotonic now 7.2 s the result is 11.7 s. A later change of the
    // wall clock does not move it.
    struct timespec wallNow = clock->wallNow(), monoNow = clock->monotonicNow();
    // The sum is taken in 128 bits because seconds times 1000000000 can overflow 64 bits for a
    // far-off time.
    __int128 ns = static_cast<__int128>(monoNow.tv_sec) * kNanos + monoNow.tv_nsec +
                  (static_cast<__int128>(wall.tv_sec) - wallNow.tv_sec) * kNanos +
                  (wall.tv_nsec - wallNow.tv_nsec);
    if (ns < 0) ns = 0;
    const __int128 most = static_cast<__int128>(LLONG_MAX) * kNanos;
    if (ns > most) ns = most;
    struct timespec out;
    out.tv_sec = static_cast<time_t>(ns / kNanos);
    out.tv_nsec = static_cast<long>(ns % kNanos);
    return out;
}

bool infoOn() { return pRmfTrace != nullptr && pRmfTrace->getDetailLevel(RM_TRACE_INFO) >= 1; }

void traceName(unsigned int id, const char *name) {
    if (infoOn()) pRmfTrace->recordString(RM_TRACE_INFO, 1, id, name);
}

void traceAdd(const char *name, const void *target, void *token) {
    // A null name is replaced by an empty string because the callers trace before they check their
    // arguments, so a rejected request is recorded too.
    if (infoOn())
        pRmfTrace->recordFmtString(RM_TRACE_INFO, 1, kTraceAdd, "%s %p %p", name ? name : "",
                                   target, token);
}

std::uint64_t handleOf(void *handle) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
}

}  // namespace

RMScheduleV1::RMScheduleV1() : RMScheduleV1(pv::rmf::systemClock()) {}

RMScheduleV1::RMScheduleV1(RMScheduleClockV1 *clock)
    : CRunnableV1(RMScheduleV1::kStackSize, 0, 1, 1),
      pItsList(nullptr),
      itsPredicate(0),
      itsThread(0),
      itsClock(clock),
      itsLastHandle(0),
      itsStop(false) {
    // The mutex, the condition variable and the members above must be ready before the thread
    // starts, since run uses them from its first steps.
    pv::rmf::initTimedWait(kConstructor, &itsMutex, &itsCond);
    itsThread = pv::rmf::startTimedThread(this, kConstructor, &itsMutex, &itsCond);
}

RMScheduleV1::~RMScheduleV1() {
    // The thread is stopped first because run walks the list and uses the mutex and the condition
    // variable, which are released below.
    pv::rmf::stopTimedThread(this, itsThread, &itsMutex, &itsCond, &itsStop);
    freeEntries();
    pthread_cond_destroy(&itsCond);
    pthread_mutex_destroy(&itsMutex);
}

// Takes no lock, so it may run only once the scheduler thread no longer uses the list.
void RMScheduleV1::freeEntries() {
    while (pItsList != nullptr) {
        RMScheduleEntry *next = pItsList->pNext;
        std::free(pItsList);
        pItsList = next;
    }
}

void RMScheduleV1::mutexLock() {
    int rc = pthread_mutex_lock(&itsMutex);
    if (rc != 0)
        throw RMOperErrorV1("RMSchedule::mutexLock", __LINE__, __FILE__, "pthread_mutex_lock", rc);
}

void RMScheduleV1::mutexUnlock() {
    int rc = pthread_mutex_unlock(&itsMutex);
    // A failed unlock is reported and not thrown, so callers can unlock on their way to throwing
    // another error.
    if (rc != 0)
        RMTraceError("RMSchedule::mutexUnlock", __LINE__, __FILE__, 0xFFFFFFFF, RM_ERROR_OPERATION,
                     nullptr, "pv_rmf.cat", 1, 9,
                     "2645-008 A non-fatal error was encountered in %1$s with error code %2$d.\n",
                     "pthread_mutex_unlock", rc);
}

void *RMScheduleV1::addOperation(const char *name, void (*function)(void *), void *token,
                                 const struct timespec *time) {
    traceAdd(name, reinterpret_cast<const void *>(function), token);
    if (function == nullptr) throw RMNoFunctionV1(kAddRoutine, __LINE__, __FILE__);
    // Period 0 makes this a one-shot. A null name is not checked here but in add.
    return add(name, function, nullptr, token, time, 0);
}

void *RMScheduleV1::addOperation(const char *name, void (*function)(void *), void *token,
                                 unsigned int period) {
    traceAdd(name, reinterpret_cast<const void *>(function), token);
    if (period == 0) throw RMInvalidPeriodV1(kAddRoutine, 0, __LINE__, __FILE__);
    if (name == nullptr) throw RMNoOperationNameV1(kAddRoutine, __LINE__, __FILE__);
    if (function == nullptr) throw RMNoFunctionV1(kAddRoutine, __LINE__, __FILE__);
    return add(name, function, nullptr, token, nullptr, period);
}

void *RMScheduleV1::addOperation(const char *name, RMCallbackV1 *object, void *token,
                                 const struct timespec *time) {
    traceAdd(name, object, token);
    if (object == nullptr) throw RMNoFunctionV1(kAddRoutine, __LINE__, __FILE__);
    // Only the pointer is stored: the caller keeps ownership, and the object must live until its
    // last callback has returned.
    return add(name, nullptr, object, token, time, 0);
}

void *RMScheduleV1::addOperation(const char *name, RMCallbackV1 *object, void *token,
                                 unsigned int period) {
    traceAdd(name, object, token);
    if (period == 0) throw RMInvalidPeriodV1(kAddRoutine, 0, __LINE__, __FILE__);
    if (name == nullptr) throw RMNoOperationNameV1(kAddRoutine, __LINE__, __FILE__);
    if (object == nullptr) throw RMNoFunctionV1(kAddRoutine, __LINE__, __FILE__);
    return add(name, nullptr, object, token, nullptr, period);
}

// The shared tail of the four forms: time is the one-shot's wall-clock time,
// or null for a periodic operation.
void *RMScheduleV1::add(const char *name, void (*function)(void *), RMCallbackV1 *object,
                        void *token, const struct timespec *time, unsigned int period) {
    if (name == nullptr) throw RMNoOperationNameV1(kAddRoutine, __LINE__, __FILE__);
    // A one-shot without a time is due at once.
    struct timespec due = time ? toMonotonic(*time, itsClock) : itsClock->monotonicNow();
    std::size_t nameSize = std::strlen(name) + 1;
    // Entry and name share one block, so a single free releases both and the name stays valid as
    // long as the entry.
    auto *entry = static_cast<RMScheduleEntry *>(std::malloc(sizeof(RMScheduleEntry) + nameSize));
    if (entry == nullptr) throw RMOperErrorV1(kAddRoutine, __LINE__, __FILE__, "malloc", 0);
    entry->pName = reinterpret_cast<char *>(entry + 1);
    std::memcpy(entry->pName, name, nameSize);
    entry->pFunc = function;
    entry->pCallback = object;
    entry->pToken = token;
    entry->scheduleType = time || period == 0 ? kOneShot : kPeriodic;
    entry->flags = 0;
    entry->schedulePeriod = period;

    // The entry is built before the lock is taken, which keeps allocation and copying out of the
    // locked section; until it is linked, a failure only has to free it.
    int rc = pthread_mutex_lock(&itsMutex);
    if (rc != 0) {
        std::free(entry);
        throw RMOperErrorV1(kAddRoutine, __LINE__, __FILE__, "pthread_mutex_lock", rc);
    }
    // The first period counts from the moment the lock is held, so time spent waiting for the
    // mutex does not shorten it.
    if (entry->scheduleType == kPeriodic) {
        due = itsClock->monotonicNow();
        addMilliseconds(&due, period);
    }
    entry->scheduleTime = due;
    // Handles count up from 1 and are not addresses, so a stale handle does not match a newer
    // entry that reuses the same memory.
    entry->handle = ++itsLastHandle;
    entry->pNext = pItsList;
    pItsList = entry;
    rc = pthread_cond_signal(&itsCond);
    // Taken while the mutex is held: after the unlock a one-shot may already have run and been
    // freed, so the entry must not be read again.
    void *handle = reinterpret_cast<void *>(static_cast<std::uintptr_t>(entry->handle));
    if (rc != 0) {
        // The lock has been held since linking, so the entry is still the head and can be undone
        // by restoring the old one.
        pItsList = entry->pNext;
        std::free(entry);
        mutexUnlock();
        throw RMOperErrorV1(kAddRoutine, __LINE__, __FILE__, "pthread_cond_signal", rc);
    }
    if (infoOn()) pRmfTrace->recordUint64(RM_TRACE_INFO, 1, kTraceAdded, handleOf(handle));
    mutexUnlock();
    return handle;
}

void RMScheduleV1::removeOperation(void *handle) {
    int rc = pthread_mutex_lock(&itsMutex);
    if (rc != 0) throw RMOperErrorV1(kAddRoutine, __LINE__, __FILE__, "pthread_mutex_lock", rc);
    std::uint64_t wanted = handleOf(handle);
    // Walking the links and not the entries lets the head and a middle entry be unlinked the same
    // way. An unknown handle ends the walk with nothing changed.
    for (RMScheduleEntry **link = &pItsList; *link != nullptr; link = &(*link)->pNext) {
        RMScheduleEntry *entry = *link;
        if (entry->handle != wanted) continue;
        traceName(kTraceRemove, entry->pName);
        // The call returns without waiting for a running callback to end, so the caller must not
        // free what the callback uses just yet.
        if (entry->flags & kRunning) {
            // The scheduler thread frees it once the call has returned.
            entry->flags |= kFinished;
        } else {
            *link = entry->pNext;
            std::free(entry);
        }
        break;
    }
    mutexUnlock();
    if (infoOn()) pRmfTrace->recordId(RM_TRACE_INFO, 1, kTraceRemoved);
}

void *RMScheduleV1::run(void *) {
    int rc = pthread_mutex_lock(&itsMutex);
    if (rc != 0) throw RMOperErrorV1(kAddRoutine, __LINE__, __FILE__, "pthread_mutex_lock", rc);
    while (!itsStop) {
        struct timespec now = itsClock->monotonicNow();
        // Entries added during a callback go to the head, behind this walk; the sweep below sees
        // them before the thread waits.
        for (RMScheduleEntry *entry = pItsList; entry != nullptr && !itsStop;
             entry = entry->pNext) {
            if ((entry->flags & kFinished) ||
                !pv::rmf::isDueWithin(entry->scheduleTime, now, kTolerance))
                continue;
            entry->flags |= kRunning;
            // The callback runs without the mutex so that it may itself add operations or remove
            // them, even its own.
            mutexUnlock();
            traceName(kTraceRun, entry->pName);
            try {
                if (entry->pFunc != nullptr)
                    entry->pFunc(entry->pToken);
                else
                    entry->pCallback->callback(entry->pToken);
            } catch (const std::exception &e) {
                if (pRmfTrace != nullptr)
                    pRmfTrace->recordString(RM_TRACE_ERRORS, 1, kTraceException, 2, entry->pName,
                                            e.what());
            }
            traceName(kTraceRan, entry->pName);
            rc = pthread_mutex_lock(&itsMutex);
            if (rc != 0)
                throw RMOperErrorV1(kAddRoutine, __LINE__, __FILE__, "pthread_mutex_lock", rc);
            entry->flags &= static_cast<std::uint16_t>(~kRunning);
            if (entry->scheduleType == kOneShot)
                entry->flags |= kFinished;
            else if (!(entry->flags & kFinished))
                addMilliseconds(&entry->scheduleTime, entry->schedulePeriod);
            // The callback may have taken long, so the entries after it are judged by a fresh
            // time.
            now = itsClock->monotonicNow();
        }
        if (itsStop) break;

        // The wait is capped at a week; waking early is harmless because the loop just looks
        // again.
        struct timespec deadline = now;
        deadline.tv_sec += kLongestWait;
        for (RMScheduleEntry **link = &pItsList; *link != nullptr;) {
            RMScheduleEntry *entry = *link;
            if (entry->flags & kFinished) {
                *link = entry->pNext;
                std::free(entry);
                continue;
            }
            if (pv::rmf::compareTimes(entry->scheduleTime, deadline) < 0)
                deadline = entry->scheduleTime;
            link = &entry->pNext;
        }

        now = itsClock->monotonicNow();
        // A deadline already reached skips the wait and goes straight back to the due check.
        if (pv::rmf::compareTimes(deadline, now) > 0) {
            rc = itsClock->waitUntil(&itsCond, &itsMutex, deadline);
            // A timeout, an interruption and a signal all lead back to the top, where the stop
            // flag and the list are looked at again.
            if (rc != 0 && rc != ETIMEDOUT && rc != EINTR) {
                mutexUnlock();
                throw RMOperErrorV1(kAddRoutine, __LINE__, __FILE__, "pthread_cond_timedwait", rc);
            }
        }
    }
    mutexUnlock();
    return nullptr;
}
