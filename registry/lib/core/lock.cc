// SRLock and SRRWLock.
#include <pv/SRLock.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "io.h"

namespace {

void realSleep(unsigned usec) { usleep(usec); }

constexpr unsigned long long kMaxTry = 5;  // seconds
constexpr unsigned kTryPeriod = 10000;     // microseconds between tries
constexpr unsigned kPendingPoll = 500;     // microseconds between looks at a pending file lock

}  // namespace

void (*SRLock::Sleep)(unsigned) = realSleep;

SRLock::SRLock() {
    std::memset(&mutex, 0, sizeof mutex);
    pthread_mutex_init(&mutex, nullptr);
}

SRLock::~SRLock() { pthread_mutex_destroy(&mutex); }

// Every mutex held counts its thread busy for the fork gate.
int SRLock::lock() {
    SRForkGate::enter();
    if (pthread_mutex_lock(&mutex) == 0) return 0;
    SRForkGate::leave();
    return 1090;
}

int SRLock::trylock(unsigned long long timeout) {
    SRForkGate::enter();
    int rc = pthread_mutex_trylock(&mutex);
    if (rc == 0) return 0;
    if (rc == EBUSY) {
        unsigned long long remaining = (timeout < kMaxTry ? timeout : kMaxTry) * 1000000ULL;
        while (remaining != 0) {
            Sleep(kTryPeriod);
            remaining -= remaining < kTryPeriod ? remaining : kTryPeriod;
            rc = pthread_mutex_trylock(&mutex);
            if (rc != EBUSY) break;
        }
        if (rc == 0) return 0;
    }
    SRForkGate::leave();
    return rc == EBUSY ? int{SR_COULD_NOT_LOCK} : 1090;
}

int SRLock::unlock() {
    int rc = pthread_mutex_unlock(&mutex);
    SRForkGate::leave();
    return rc == 0 ? 0 : 1091;
}

void SRLock::UnlockMutexOfCancelledThread(void *m) {
    pthread_mutex_unlock(static_cast<pthread_mutex_t *>(m));
}

SRRWLock::SRRWLock(char *path) : lockFilePath(path) {
    std::memset(&readersCondition, 0, sizeof readersCondition);
    std::memset(&writersCondition, 0, sizeof writersCondition);
    pthread_cond_init(&readersCondition, nullptr);
    pthread_cond_init(&writersCondition, nullptr);
    if (!lockFilePath) return;
    // Owner-only: a lock file that anyone may open lets anyone hold the
    // table's lock for ever.
    int fd = sr_io::open(lockFilePath, O_CREAT | O_EXCL | O_RDONLY, 0600);
    if (fd >= 0) {
        close(fd);
    } else if (errno == ENOSPC) {
        pthread_cond_destroy(&readersCondition);
        pthread_cond_destroy(&writersCondition);
        std::free(lockFilePath);
        throw SRException(SR_DEVICE_FULL);
    }
}

SRRWLock::~SRRWLock() {
    pthread_cond_destroy(&readersCondition);
    pthread_cond_destroy(&writersCondition);
    if (lockFilePath) {
        std::free(lockFilePath);
        if (lockFileDescriptor >= 0) close(lockFileDescriptor);
    }
}

// Without the file lock the lock would exclude only this process's threads,
// so a lock file that cannot be opened or locked fails the lock.
int SRRWLock::lockFile(int openFlags, int op) {
    lockFileDescriptor = sr_io::open(lockFilePath, openFlags);
    if (lockFileDescriptor < 0) return sr_io::openCode(errno);
    if (sr_io::flock(lockFileDescriptor, op, lockFilePath) != 0) {
        close(lockFileDescriptor);
        lockFileDescriptor = -1;
        return SR_COULD_NOT_LOCK;
    }
    return 0;
}

int SRRWLock::takeMutex(unsigned int blocking, unsigned long long timeout) {
    return blocking == 1 ? lock() : trylock(timeout);
}

int32_t SRRWLock::lockState() {
    lock();
    forgetForeignPending();
    int32_t s = state;
    unlock();
    return s;
}

void SRRWLock::counts(int32_t &s, int32_t &readers, int32_t &writers) {
    lock();
    forgetForeignPending();
    s = state;
    readers = waitingReaders;
    writers = waitingWriters;
    unlock();
}

void SRRWLock::DecrementReadersIfThreadCancelled(void *p) {
    SRRWLock *l = static_cast<SRRWLock *>(p);
    if (l->waitingReaders != 0) --l->waitingReaders;
    UnlockMutexOfCancelledThread(&l->mutex);
    SRForkGate::leave();
}

void SRRWLock::DecrementWritersIfThreadCancelled(void *p) {
    SRRWLock *l = static_cast<SRRWLock *>(p);
    if (l->waitingWriters != 0) --l->waitingWriters;
    UnlockMutexOfCancelledThread(&l->mutex);
    SRForkGate::leave();
}

// A file lock awaited by a thread of the process that forked us: that
// thread is not here, so the lock it was taking is free in this process.
// The descriptor it opened is the parent's: ours goes.
void SRRWLock::forgetForeignPending() {
    if (!filePending || pendingPid == getpid()) return;
    filePending = 0;
    state = 0;
    if (lockFileDescriptor >= 0) close(lockFileDescriptor);
    lockFileDescriptor = -1;
}

// Another thread waits for another process's file lock: wait for it with
// nothing held, so that a fork is not held back by that process.
void SRRWLock::awaitPending() {
    unlock();
    usleep(kPendingPoll);
    lock();
}

// Takes the file lock for a lock state already set (1 reader, or -1):
// the wait for another process runs without the mutex, and without
// counting this thread busy for the fork gate. Threads of this process
// that want the lock meanwhile wait for the pending one to finish. Mutex
// held on entry and on return.
int SRRWLock::takeFileLock(int openFlags, int op) {
    filePending = 1;
    pendingPid = getpid();
    pthread_cond_broadcast(&readersCondition);
    pthread_cond_broadcast(&writersCondition);
    unlock();
    int rc = lockFile(openFlags, op);
    lock();
    filePending = 0;
    return rc;
}

void SRRWLock::releaseFile() {
    if (lockFileDescriptor < 0) return;
    // Explicitly: a child forked meanwhile shares the open file and would
    // keep the lock alive through its copy of the descriptor.
    ::flock(lockFileDescriptor, LOCK_UN);
    close(lockFileDescriptor);
    lockFileDescriptor = -1;
}

int SRRWLock::lockRead(unsigned int blocking, unsigned long long timeout) {
    if (takeMutex(blocking, timeout) != 0) return 1064;
    int failed = 0;
    for (;;) {
        forgetForeignPending();
        if (filePending) {
            awaitPending();
            continue;
        }
        if (state >= 0 || failed) break;
        ++waitingReaders;
        pthread_cleanup_push(DecrementReadersIfThreadCancelled, this);
        if (pthread_cond_wait(&readersCondition, &mutex) != 0) failed = 1;
        pthread_cleanup_pop(0);
        --waitingReaders;
    }
    if (failed) {
        unlock();
        return 1065;
    }
    state += 1;
    if (lockFilePath && state == 1) {
        if (int rc = takeFileLock(O_RDONLY, LOCK_SH)) {
            state -= 1;
            if (state == 0) pthread_cond_signal(&writersCondition);
            pthread_cond_broadcast(&readersCondition);
            unlock();
            return rc;
        }
    }
    // The read lock held keeps the thread busy until unlockRead.
    SRForkGate::enter();
    return unlock() == 0 ? 0 : 1066;
}

int SRRWLock::unlockRead() {
    if (lock() != 0) return 1067;
    state -= 1;
    if (state == 0 && pthread_cond_signal(&writersCondition) != 0) {
        state += 1;
        unlock();
        return 1068;
    }
    if (lockFilePath && state == 0) releaseFile();
    int rc = unlock() == 0 ? 0 : 1069;
    SRForkGate::leave();
    return rc;
}

int SRRWLock::lockWrite(unsigned int blocking, unsigned long long timeout) {
    if (takeMutex(blocking, timeout) != 0) return 1070;
    int failed = 0;
    for (;;) {
        forgetForeignPending();
        if (filePending) {
            awaitPending();
            continue;
        }
        if (state == 0 || failed) break;
        ++waitingWriters;
        pthread_cleanup_push(DecrementWritersIfThreadCancelled, this);
        if (pthread_cond_wait(&writersCondition, &mutex) != 0) failed = 1;
        pthread_cleanup_pop(0);
        --waitingWriters;
    }
    if (failed) {
        unlock();
        return 1071;
    }
    state = -1;
    if (lockFilePath) {
        if (int rc = takeFileLock(O_WRONLY, LOCK_EX)) {
            // The lock stays free, and the next waiting writer gets the turn
            // that the last unlock gave to this one alone.
            state = 0;
            pthread_cond_signal(&writersCondition);
            pthread_cond_broadcast(&readersCondition);
            unlock();
            return rc;
        }
    }
    SRForkGate::enter();
    return unlock() == 0 ? 0 : 1072;
}

int SRRWLock::unlockWrite() {
    if (lock() != 0) return 1073;
    int32_t was = state;
    state = 0;
    if (waitingReaders != 0) {
        if (pthread_cond_broadcast(&readersCondition) != 0) {
            state = was;
            unlock();
            return 1074;
        }
    } else if (pthread_cond_signal(&writersCondition) != 0) {
        state = was;
        unlock();
        return 1075;
    }
    if (lockFilePath) releaseFile();
    int rc = unlock() == 0 ? 0 : 1076;
    SRForkGate::leave();
    return rc;
}
