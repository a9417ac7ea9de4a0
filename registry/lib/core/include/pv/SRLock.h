// The registry's locks: a mutex with a bounded try, and a readers/writer
// lock that, given a lock file, also excludes other processes through
// flock (shared for readers, exclusive for a writer).
//
// Lock order inside SRRWLock: the internal mutex, then the file lock. The
// file lock is taken with the mutex let go and the lock's state marked
// pending, so a thread that waits for another process holds nothing a
// fork waits for; the other threads of the process wait for it to finish.
//
// A thread that holds either lock, or waits inside one, is busy for the
// fork gate (<pv/SRForkGate.h>): a fork waits for it, so no child starts
// with a lock or a count that a missing thread left behind.
#ifndef PV_SRLOCK_H
#define PV_SRLOCK_H

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>

#include <pv/SRForkGate.h>
#include <pv/SRResource.h>

class SR_API SRLock {
  public:
    SRLock();
    SRLock(const SRLock &) = delete;
    SRLock &operator=(const SRLock &) = delete;
    virtual ~SRLock();

    int lock();                               // 0 or 1090
    int trylock(unsigned long long timeout);  // 0, 501 after timeout s (at most 5), 1090
    int unlock();                             // 0 or 1091

    static void UnlockMutexOfCancelledThread(void *mutex);

    // How trylock waits between tries (microseconds); tests put a virtual
    // clock here. Not thread-safe to change while locks are in use.
    static void (*Sleep)(unsigned usec);

  protected:
    pthread_mutex_t mutex;
};

class SR_API SRRWLock : public SRLock {
  public:
    // Takes ownership of path (malloc'ed) or null for no lock file.
    // Throws SRException(666) when the lock file cannot be created for a
    // full device.
    explicit SRRWLock(char *lockFilePath);
    ~SRRWLock() override;

    // With a lock file, the first reader and every writer also flock it; a
    // lock file that cannot be opened or locked fails the call with the
    // code of lockFile and leaves the lock as it was.
    int lockRead(unsigned int blocking, unsigned long long timeout);
    int unlockRead();
    int lockWrite(unsigned int blocking, unsigned long long timeout);
    int unlockWrite();

    // The state, for tests and diagnostics: 0 free, n readers, -1 a writer.
    int32_t lockState();
    // The state and the waiting counts together, for tests.
    void counts(int32_t &state, int32_t &readers, int32_t &writers);

    static void DecrementReadersIfThreadCancelled(void *lock);
    static void DecrementWritersIfThreadCancelled(void *lock);

  private:
    int takeMutex(unsigned int blocking, unsigned long long timeout);
    // Opens the lock file into the descriptor and flocks it with op: 0, or
    // the open's code (SR_NO_PERMISSION, SR_FILE_OPEN_ERROR) or
    // SR_COULD_NOT_LOCK, with the descriptor closed. Mutex held.
    int lockFile(int openFlags, int op);
    int takeFileLock(int openFlags, int op);
    void awaitPending();
    void forgetForeignPending();
    // Unlocks and closes the file lock's descriptor. Mutex held.
    void releaseFile();

    pthread_cond_t readersCondition;
    pthread_cond_t writersCondition;
    int32_t state = 0;
    int32_t waitingReaders = 0;
    int32_t waitingWriters = 0;
    char *lockFilePath;
    int lockFileDescriptor = -1;
    // A thread of process pendingPid waits, without the mutex, for the
    // file lock of the state it set; the others wait for it to finish.
    uint8_t filePending = 0;
    pid_t pendingPid = 0;
};

#endif
