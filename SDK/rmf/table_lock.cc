// The per-table lock: a writer-preferring system reader/writer lock for the
// waiting and a list of holders under the table's mutex for the recursion.
// The mode is always read under the mutex, and the mutex is never held
// while a thread waits for the system lock.
#include <cstdlib>
#include <cstring>

#include "table_internal.h"

using namespace pv::rmf;

namespace {

// Grants and gives back a table's recursive shared or exclusive lock. lock() first looks for the
// calling thread among the recorded holders and, if it is there, only raises its count; otherwise
// it waits for the system lock and then records a new holder. unlock() reverses this and frees the
// system lock only with the thread's last count. Mode, list and counts change only under the
// mutex.
const char kLock[] = "RMBaseTableV1::lock";
const char kUnlock[] = "RMBaseTableV1::unlock";

constexpr unsigned int kMsgInvalidMode = 29;  // 2645-028
constexpr unsigned int kMsgNotAHolder = 31;   // 2645-030
constexpr pv_int32_t kFirstHolders = 10;

// The caller must hold the table's mutex, and the pointer is good only until the list is compacted
// or replaced.
RMLockHolder *findHolder(RMLockHolder *holders, pv_int32_t count, pthread_t self) {
    for (pv_int32_t i = 0; i < count; ++i)
        if (pthread_equal(holders[i].thread_id, self)) return &holders[i];
    return nullptr;
}

}  // namespace

void RMBaseTableV1::mutexLock() {
    int rc = pthread_mutex_lock(&itsMutex);
    if (rc != 0)
        throw RMOperErrorV1("RMBaseTableV1::mutexLock", __LINE__, __FILE__, "pthread_mutex_lock",
                            rc);
}

void RMBaseTableV1::mutexUnlock() {
    int rc = pthread_mutex_unlock(&itsMutex);
    // Recorded rather than thrown, because the scope guards that call this would drop an exception
    // unseen.
    if (rc != 0)
        traceNonFatal("RMBaseTableV1::mutexUnlock", __LINE__, __FILE__, "pthread_mutex_unlock", rc);
}

void RMBaseTableV1::lock(RMLockMode_t mode) {
    traceEnter(483, 484, [&](TraceData &d) { d.ptr(this).u32(mode); });
    ExitTrace exit(485);
    if (mode != RM_LOCK_SHARED && mode != RM_LOCK_EXCLUSIVE)
        throw RMInternalErrorV1(kLock, __LINE__, __FILE__, kMsgInvalidMode);
    pthread_t self = pthread_self();
    {
        mutexLock();
        Finally release([&] { mutexUnlock(); });
        if (itsLockMode != RM_LOCK_NONE) {
            if (RMLockHolder *own = findHolder(pItsLockHolders, itsHoldersCount, self)) {
                // An exclusive holder passes whatever it asks; a shared one
                // may only ask again for shared.
                if (itsLockMode == RM_LOCK_SHARED && mode == RM_LOCK_EXCLUSIVE)
                    throw RMTablesLockedSharedV1(kLock, __LINE__, __FILE__);
                ++own->count;
                return;
            }
        }
    }
    // Only a thread without an entry gets here. A reader asking again was counted above, so it
    // cannot block behind a writer that is waiting for that same reader.
    int rc =
        mode == RM_LOCK_SHARED ? pthread_rwlock_rdlock(&itsLock) : pthread_rwlock_wrlock(&itsLock);
    if (rc != 0)
        throw RMOperErrorV1(
            kLock, __LINE__, __FILE__,
            mode == RM_LOCK_SHARED ? "pthread_rwlock_rdlock" : "pthread_rwlock_wrlock", rc);
    try {
        mutexLock();
    } catch (...) {
        // No holder is recorded yet, so unlock() would refuse this thread; the system lock goes
        // back directly.
        pthread_rwlock_unlock(&itsLock);
        throw;
    }
    Finally release([&] { mutexUnlock(); });
    if (itsHoldersCount == itsMaxLockHolders) {
        // Room grows 0, 10, 20, 40. The old list is freed only after the copy, so a failed malloc
        // leaves it intact.
        pv_int32_t grown = itsMaxLockHolders == 0 ? kFirstHolders : itsMaxLockHolders * 2;
        auto *holders = static_cast<RMLockHolder *>(
            std::malloc(sizeof(RMLockHolder) * static_cast<size_t>(grown)));
        if (holders == nullptr) {
            pthread_rwlock_unlock(&itsLock);
            throw RMOperErrorV1(kLock, __LINE__, __FILE__, "malloc", 0);
        }
        if (itsHoldersCount > 0)
            std::memcpy(holders, pItsLockHolders,
                        sizeof(RMLockHolder) * static_cast<size_t>(itsHoldersCount));
        std::free(pItsLockHolders);
        pItsLockHolders = holders;
        itsMaxLockHolders = grown;
    }
    pItsLockHolders[itsHoldersCount++] = RMLockHolder{self, 1};
    itsLockMode = mode;
}

void RMBaseTableV1::unlock() {
    traceEnter(486, 487, [&](TraceData &d) { d.ptr(this); });
    ExitTrace exit(488);
    mutexLock();
    Finally release([&] { mutexUnlock(); });
    RMLockHolder *own = findHolder(pItsLockHolders, itsHoldersCount, pthread_self());
    if (own == nullptr) throw RMInternalErrorV1(kUnlock, __LINE__, __FILE__, kMsgNotAHolder);
    // An inner unlock ends here with the system lock still held. On the last one the final entry
    // fills the gap: A, B, C becomes C, B when A leaves.
    if (--own->count > 0) return;
    *own = pItsLockHolders[--itsHoldersCount];
    if (itsHoldersCount == 0) itsLockMode = RM_LOCK_NONE;
    // The mutex is still held, so the next owner of the system lock can record itself only after
    // this entry is gone.
    int rc = pthread_rwlock_unlock(&itsLock);
    if (rc != 0) throw RMOperErrorV1(kUnlock, __LINE__, __FILE__, "pthread_rwlock_unlock", rc);
}
