// The attribute monitor and its update threads.
#include <pv/rmf_control.h>
#include <pv/rmf_exception.h>
#include <pv/rmf_monitor.h>
#include <pv/rmf_trace.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "timed_thread.h"

// One group of attributes that are reported together. An entry of type kRcp holds one reservation
// on its object, which releaseEntry gives back.
struct RMMonitorEntry {
    RMMonitorEntry *pNext;
    std::uint32_t objectType;  // RMMonitorV1::kRcp or kRccp
    union {
        RMRcpV1 *pRcp;
        RMRccpV1 *pRccp;
        void *pAny;
    } object;
    std::int32_t reportingInterval;  // seconds
    struct timespec reportTime;      // next due time, monotonic
    RMUpdThread *pRunnable;          // or null
    // Zero reports on the monitor thread with the lock held; any other value hands a copy to
    // pRunnable.
    std::uint32_t asyncExecution;
    std::uint32_t numberOfAttributes;
    std::uint32_t numberOfEntries;  // room in attributeIds
    std::int32_t attributeIds[1];   // numberOfEntries of them, in the same allocation
};

// What one report needs, copied out of an entry under the lock.
struct RMMonitorReport {
    std::uint32_t objectType;
    void *object;
    std::uint32_t count;
    pv_uint32_t ids[1];  // count of them
};

namespace {

const char kLocation[] = "addAttribute";
const char kConstructor[] = "RMMonitor::RMMonitor";

enum : unsigned int {
    kTraceAddRcp = 29,
    kTraceAddRccp = 30,
    kTraceRemoveRcp = 31,
    kTraceRemoveRccp = 32,
    kNoTraceId = 0xFFFFFFFF,
};

constexpr long kTolerance = 200000;      // ns: due this close ahead reports now
constexpr time_t kLongestWait = 604800;  // one week
constexpr std::uint32_t kFirstRoom = 8;

bool earlier(const struct timespec &a, const struct timespec &b) {
    return pv::rmf::compareTimes(a, b) < 0;
}

struct timespec plusSeconds(struct timespec t, std::int32_t seconds) {
    t.tv_sec += seconds;
    return t;
}

std::size_t entrySize(std::uint32_t room) {
    return offsetof(RMMonitorEntry, attributeIds) + sizeof(std::int32_t) * room;
}

bool infoOn() { return pRmfTrace != nullptr && pRmfTrace->getDetailLevel(RM_TRACE_INFO) >= 1; }

// The report that the run loop and the update thread both make: a
// deleted resource is left out.
void report(std::uint32_t objectType, void *object, pv_uint32_t *ids, std::uint32_t count) {
    if (objectType == RMMonitorV1::kRccp) {
        static_cast<RMRccpV1 *>(object)->reportDynAttributeValues(ids, count, nullptr);
        return;
    }
    auto *rcp = static_cast<RMRcpV1 *>(object);
    if (!rcp->isDeleted()) rcp->reportDynAttributeValues(ids, count, nullptr);
}

void traceException(const std::exception &e) {
    cu_error_t *error = RMMapExceptionToErrorV1(e);
    if (pRmfTrace != nullptr)
        pRmfTrace->recordError(RM_TRACE_ERRORS, 1, kNoTraceId, "RMMonitor::run()", __LINE__,
                               __FILE__, &error);
    if (error != nullptr) cu_rel_error_1(error);
}

RMMonitorReport *copyReport(const RMMonitorEntry *entry) {
    std::uint32_t count = entry->numberOfAttributes;
    auto *copy = static_cast<RMMonitorReport *>(
        std::malloc(offsetof(RMMonitorReport, ids) + sizeof(pv_uint32_t) * (count ? count : 1)));
    if (copy == nullptr) throw RMOperErrorV1(kLocation, __LINE__, __FILE__, "malloc", 0);
    copy->objectType = entry->objectType;
    copy->object = entry->object.pAny;
    copy->count = count;
    for (std::uint32_t i = 0; i < count; ++i)
        copy->ids[i] = static_cast<pv_uint32_t>(entry->attributeIds[i]);
    return copy;
}

}  // namespace

// ---- update thread ----

RMUpdThread::RMUpdThread() : CRunnableV1(0, 0, 1, 0), pItsReport(nullptr) {}

RMUpdThread::~RMUpdThread() {
    finish();
    std::free(pItsReport);
}

// Takes ownership of the report before the thread starts: should start throw, the copy is still
// freed by the next startReport or by the destructor.
void RMUpdThread::startReport(RMMonitorReport *report) {
    // The former thread has returned from run: it no longer reads its copy.
    finish();
    std::free(pItsReport);
    pItsReport = report;
    start(report);
}

void RMUpdThread::finish() {
    try {
        join(nullptr);
    } catch (const CExceptionV1 &) {
        // Nothing left to join.
    }
}

void *RMUpdThread::run(void *argument) {
    auto *copy = static_cast<RMMonitorReport *>(argument);
    // An exception must not end the process from a thread of its own.
    try {
        report(copy->objectType, copy->object, copy->ids, copy->count);
    } catch (const std::exception &e) {
        traceException(e);
    }
    return nullptr;
}

// ---- monitor ----

RMMonitorV1::RMMonitorV1() : RMMonitorV1(pv::rmf::systemClock()) {}

RMMonitorV1::RMMonitorV1(RMScheduleClockV1 *clock)
    : CRunnableV1(0, 0, 1, 1),
      pItsAttrList(nullptr),
      itsPredicate(0),
      itsThread(0),
      itsClock(clock),
      itsStop(false) {
    pv::rmf::initTimedWait(kConstructor, &itsMutex, &itsCond);
    // The thread starts last, because run locks the mutex at once and walks the list, and both
    // must be ready by then.
    itsThread = pv::rmf::startTimedThread(this, kConstructor, &itsMutex, &itsCond);
}

// Stops the monitor thread first, since its passes walk the entries that are freed here without
// the lock. The mutex and the condition go last, after the entries.
RMMonitorV1::~RMMonitorV1() {
    pv::rmf::stopTimedThread(this, itsThread, &itsMutex, &itsCond, &itsStop);
    while (pItsAttrList != nullptr) {
        RMMonitorEntry *next = pItsAttrList->pNext;
        releaseEntry(pItsAttrList);
        pItsAttrList = next;
    }
    pthread_cond_destroy(&itsCond);
    pthread_mutex_destroy(&itsMutex);
}

// The update thread goes before the reservation, because its report uses the object that the
// reservation keeps alive. The entry must already be out of reach of the passes.
void RMMonitorV1::releaseEntry(RMMonitorEntry *entry) {
    delete entry->pRunnable;  // waits for a report in progress
    if (entry->objectType == kRcp) entry->object.pRcp->unreserve();
    std::free(entry);
}

void RMMonitorV1::mutexLock() {
    int rc = pthread_mutex_lock(&itsMutex);
    if (rc != 0)
        throw RMOperErrorV1("RMMonitor::mutexLock", __LINE__, __FILE__, "pthread_mutex_lock", rc);
}

// A failed unlock is traced and not thrown, because callers unlock on the way to throwing an
// exception of their own.
void RMMonitorV1::mutexUnlock() {
    int rc = pthread_mutex_unlock(&itsMutex);
    if (rc != 0)
        RMTraceError("RMMonitor::mutexUnlock", __LINE__, __FILE__, kNoTraceId, RM_ERROR_OPERATION,
                     nullptr, "pv_rmf.cat", 1, 9,
                     "2645-008 A non-fatal error was encountered in %1$s with error code %2$d.\n",
                     "pthread_mutex_unlock", rc);
}

void RMMonitorV1::addRcpAttribute(RMRcpV1 *object, int interval, int id,
                                  std::uint32_t asyncExecution) {
    if (infoOn()) pRmfTrace->recordMultInt32(RM_TRACE_INFO, 1, kTraceAddRcp, 2, id, interval);
    addAttribute(object, kRcp, interval, id, asyncExecution);
}

void RMMonitorV1::addRccpAttribute(RMRccpV1 *object, int interval, int id,
                                   std::uint32_t asyncExecution) {
    if (infoOn()) pRmfTrace->recordMultInt32(RM_TRACE_INFO, 1, kTraceAddRccp, 2, id, interval);
    addAttribute(object, kRccp, interval, id, asyncExecution);
}

void RMMonitorV1::removeRcpAttribute(RMRcpV1 *object, int id) {
    if (infoOn()) pRmfTrace->recordInt32(RM_TRACE_INFO, 1, kTraceRemoveRcp, id);
    removeAttribute(object, id);
}

void RMMonitorV1::removeRccpAttribute(RMRccpV1 *object, int id) {
    if (infoOn()) pRmfTrace->recordInt32(RM_TRACE_INFO, 1, kTraceRemoveRccp, id);
    removeAttribute(object, id);
}

// Joins the id to the entry with the same type, object and interval, or makes a new one. Ids 4 and
// 7 of one object at 30 seconds share an entry and go out in one report; id 9 at 60 seconds gets a
// second entry. A repeated id is appended again, not refused.
void RMMonitorV1::addAttribute(void *object, std::uint32_t objectType, int interval, int id,
                               std::uint32_t asyncExecution) {
    // A reservation for a new entry, taken before the monitor's lock; given
    // back when the id joins an entry that holds one already.
    auto *rcp = objectType == kRcp ? static_cast<RMRcpV1 *>(object) : nullptr;
    if (rcp != nullptr) rcp->reserve();
    bool kept = false;
    int rc = pthread_mutex_lock(&itsMutex);
    if (rc != 0) {
        if (rcp != nullptr) rcp->unreserve();
        throw RMOperErrorV1(kLocation, __LINE__, __FILE__, "pthread_mutex_lock", rc);
    }
    RMMonitorEntry **link = &pItsAttrList;
    while (*link != nullptr &&
           !((*link)->objectType == objectType && (*link)->object.pAny == object &&
             (*link)->reportingInterval == interval))
        link = &(*link)->pNext;
    RMMonitorEntry *entry = *link;
    if (entry != nullptr) {
        if (entry->numberOfAttributes == entry->numberOfEntries) {
            std::uint32_t room = entry->numberOfEntries;
            // Beyond UINT32_MAX / 2 the doubled room would wrap round to a small number, so that
            // case is treated like a failed malloc.
            auto *grown = room <= UINT32_MAX / 2
                              ? static_cast<RMMonitorEntry *>(std::malloc(entrySize(room * 2)))
                              : nullptr;
            if (grown == nullptr) {
                mutexUnlock();
                if (rcp != nullptr) rcp->unreserve();
                throw RMOperErrorV1(kLocation, __LINE__, __FILE__, "malloc", 0);
            }
            // The bytes carry over the list link, the due time, the update thread and the
            // reservation. The old block is therefore only freed, not passed to releaseEntry,
            // which would end them.
            std::memcpy(grown, entry, entrySize(room));
            grown->numberOfEntries = room * 2;
            *link = grown;
            std::free(entry);
            entry = grown;
        }
        // The due time and the asyncExecution of the entry stay as they were; the new id goes out
        // with its next report.
        entry->attributeIds[entry->numberOfAttributes++] = id;
    } else {
        entry = static_cast<RMMonitorEntry *>(std::malloc(entrySize(kFirstRoom)));
        if (entry == nullptr) {
            mutexUnlock();
            if (rcp != nullptr) rcp->unreserve();
            throw RMOperErrorV1(kLocation, __LINE__, __FILE__, "malloc", 0);
        }
        entry->objectType = objectType;
        entry->object.pAny = object;
        entry->reportingInterval = interval;
        // The first report is due a whole interval from now, not at once.
        entry->reportTime = plusSeconds(itsClock->monotonicNow(), interval);
        entry->pRunnable = nullptr;
        entry->asyncExecution = asyncExecution;
        entry->numberOfAttributes = 1;
        entry->numberOfEntries = kFirstRoom;
        entry->attributeIds[0] = id;
        entry->pNext = pItsAttrList;
        pItsAttrList = entry;
        kept = true;
    }
    mutexUnlock();
    if (rcp != nullptr && !kept) rcp->unreserve();
    // Wakes the monitor thread so that it takes the new due time into account. With an empty list
    // it waits for a week, and an interval of 30 seconds could go unnoticed for that long.
    rc = pthread_cond_signal(&itsCond);
    if (rc != 0) throw RMOperErrorV1(kLocation, __LINE__, __FILE__, "pthread_cond_signal", rc);
}

// Takes out one occurrence of the id, from the first entry of the object that has it, whatever the
// interval; an id that is not found is no error. The thread is not woken: it wakes at the old time
// and works out a new deadline.
void RMMonitorV1::removeAttribute(void *object, int id) {
    int rc = pthread_mutex_lock(&itsMutex);
    if (rc != 0) throw RMOperErrorV1(kLocation, __LINE__, __FILE__, "pthread_mutex_lock", rc);
    RMMonitorEntry *emptied = nullptr;
    for (RMMonitorEntry **link = &pItsAttrList; *link != nullptr; link = &(*link)->pNext) {
        RMMonitorEntry *entry = *link;
        if (entry->object.pAny != object) continue;
        std::uint32_t i = 0;
        while (i < entry->numberOfAttributes && entry->attributeIds[i] != id) ++i;
        if (i == entry->numberOfAttributes) continue;
        // Closes the gap and keeps the order: with ids 4, 7 and 9, removing 7 gives i = 1 and
        // moves 3 - 1 - 1 = 1 id.
        std::memmove(&entry->attributeIds[i], &entry->attributeIds[i + 1],
                     sizeof(std::int32_t) * (entry->numberOfAttributes - i - 1));
        // An entry without attributes does not stay in the list. It is unlinked here, under the
        // lock, so that no pass can find it when it is released below.
        if (--entry->numberOfAttributes == 0) {
            *link = entry->pNext;
            emptied = entry;
        }
        break;
    }
    mutexUnlock();
    // Its update thread may be reporting: waited for without the lock.
    if (emptied != nullptr) releaseEntry(emptied);
}

void *RMMonitorV1::run(void *) {
    mutexLock();
    try {
        pass();
    } catch (...) {
        // An exception of another family leaves the thread; the lock must
        // not stay held for the destructor.
        mutexUnlock();
        throw;
    }
    mutexUnlock();
    return nullptr;
}

// The passes of the monitor thread, with the lock held, until the stop.
void RMMonitorV1::pass() {
    while (!itsStop) {
        struct timespec now = itsClock->monotonicNow();
        struct timespec deadline = now;
        deadline.tv_sec += kLongestWait;
        for (RMMonitorEntry *entry = pItsAttrList; entry != nullptr && !itsStop;
             entry = entry->pNext) {
            // With 200000 ns of tolerance, an entry due 0.1 ms from now is reported in this pass,
            // while one due 0.3 ms from now is left for a later one.
            if (pv::rmf::isDueWithin(entry->reportTime, now, kTolerance)) {
                try {
                    if (entry->asyncExecution == 0) {
                        pv_uint32_t *ids = reinterpret_cast<pv_uint32_t *>(entry->attributeIds);
                        report(entry->objectType, entry->object.pAny, ids,
                               entry->numberOfAttributes);
                    } else if (entry->pRunnable == nullptr || !entry->pRunnable->getRunning()) {
                        // The update thread works on after the lock is released, when a growing
                        // entry may be freed, so it gets a copy.
                        RMMonitorReport *copy = copyReport(entry);
                        if (entry->pRunnable == nullptr) {
                            entry->pRunnable = new (std::nothrow) RMUpdThread();
                            if (entry->pRunnable == nullptr) {
                                std::free(copy);
                                throw RMOperErrorV1(kLocation, __LINE__, __FILE__, "new", 0);
                            }
                        }
                        entry->pRunnable->startReport(copy);
                    }
                    // else the previous report still runs: this one is skipped.
                } catch (const std::exception &e) {
                    traceException(e);
                }
                // Counted from the end of the report, and also after a failed or skipped one, so
                // missed times are not made up. With an interval of 30, a report due at 100 that
                // takes 5 seconds is next due at 135.
                entry->reportTime = plusSeconds(itsClock->monotonicNow(), entry->reportingInterval);
            } else if (entry->pRunnable != nullptr && !entry->pRunnable->getRunning()) {
                // A finished thread of an entry that is not due is given up together with its
                // copy; the next report makes another.
                delete entry->pRunnable;
                entry->pRunnable = nullptr;
            }
            if (earlier(entry->reportTime, deadline)) deadline = entry->reportTime;
        }
        // A stop seen during the pass must not be followed by a wait, since its wake-up may
        // already have gone by.
        if (itsStop) break;
        int rc = itsClock->waitUntil(&itsCond, &itsMutex, deadline);
        // A timeout, an interruption and a plain wake-up all lead to another pass, which reads the
        // clock and the list afresh.
        if (rc != 0 && rc != ETIMEDOUT && rc != EINTR)
            throw RMOperErrorV1(kLocation, __LINE__, __FILE__, "pthread_cond_timedwait", rc);
    }
}
