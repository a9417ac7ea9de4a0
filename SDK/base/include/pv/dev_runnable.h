// Runnable threads and the signal handler thread.
//
// A CRunnableV1 owns at most one POSIX thread at a time and runs its run
// operation on it. Each thread gets the object's stack size (24 pages unless
// given), optionally a stack that the object allocates with a no-access red
// zone below it, an alternate signal stack of 8 pages, and either an empty
// signal mask or one that blocks the asynchronous signals (SIGHUP, SIGINT,
// SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGCHLD, SIGCONT, 20 to 30).
//
// Life of a thread: start sets the running flag (a failed start clears it
// again) and creates the thread; the flag is cleared when run returns or
// leaves by an exception, or by stop after a successful cancellation.
// Cancellation is deferred: the thread ends at its next cancellation point,
// by glibc's forced unwinding, so code on a cancellable path never swallows
// an exception with catch (...) and is never noexcept.
//
// Every thread is joined once: by join, syncStop, the next start (which
// must not reuse stacks that a former thread may still run on) or the
// destructor, whichever comes first; the others wait for that join to end,
// so that after any of them returns the thread is gone. A join with nothing
// left to join throws "pthread_join" with ESRCH. A derived class calls syncStop in its own
// destructor, so that the base destructor never cancels a run that still
// uses the derived object's members.
//
// Locks: itsDataLock guards the list of runnables, itsRunningLock the
// running and join state of every runnable; neither is taken while the other
// is held, and neither is held while a thread blocks in a join.
#ifndef PV_DEV_RUNNABLE_H
#define PV_DEV_RUNNABLE_H

#include <pthread.h>
#include <pv/cu_base.h>
#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

class CTraceComponentV1;

class PV_EXPORT CRunnableV1 {
  public:
    // stackSize 0 means 24 pages; a redZoneSize up to 1024 counts pages, a
    // larger one bytes. Throws what initStaticVars throws.
    CRunnableV1(std::size_t stackSize, int customStack, std::size_t redZoneSize,
                int blockAsyncSigs);
    virtual ~CRunnableV1();
    CRunnableV1(const CRunnableV1 &) = delete;
    CRunnableV1 &operator=(const CRunnableV1 &) = delete;

    // Starts a thread that runs run(runData); returns its id.
    pthread_t start(void *runData);
    // Cancels the thread; nothing when none runs; refused from the thread.
    void stop();
    // Waits for the thread's end and stores its result (PTHREAD_CANCELED
    // after a cancellation) when result is not null.
    void join(void **result);
    // From another thread: stop and join, swallowing their failures.
    void syncStop();

    bool getRunning() const { return itsIsRunning.load(std::memory_order_acquire) != 0; }
    // Under itsRunningLock: sets the flag and returns false, or true when it
    // was set already.
    bool setRunning();
    // Under itsRunningLock: clears the flag and returns false, or true when it
    // was not set.
    bool resetRunning();
    // The thread's id while it runs, else 0.
    pthread_t getThreadId() const;
    CRunnableV1 *getNext() const { return itsNext; }

    void reportStackUsage() {}
    static void reportAllThreads();
    // A handler for synchronous signals that a program may install (with
    // SA_SIGINFO): routes the signal to handleSyncSignals of the runnable
    // whose thread raised it.
    static void stubSignalHandler(int signalNumber, siginfo_t *info, void *context);
    // Once per process (the first constructor calls it).
    static void initStaticVars();

    std::size_t getStackSize() const { return itsStackSize; }
    std::size_t getRedZoneSize() const { return itsRedZoneSize; }

  protected:
    virtual void *run(void *runData) = 0;
    // Called when an exception leaves run, before it goes on.
    virtual void *handleException();
    virtual void handleSyncSignals(int signalNumber);

    static CTraceComponentV1 *itsTraceComponent;

  private:
    void *threadMain();
    static void *stubCRunnable(void *self);
    // The thread's own end: clears the running flag unless a stop (and maybe
    // a new start) already took it over.
    void endOfThread();
    // Waits until no other caller is joining a thread of this object; then
    // takes over the join of a thread that nobody has joined yet, or returns
    // false when there is none. Whoever gets true calls joinThread.
    bool claimJoin(pthread_t *thread);
    int joinThread(pthread_t thread, void **result);

    CRunnableV1 *itsNext;
    CRunnableV1 *itsPrev;
    std::atomic<pthread_t> itsThreadId;
    std::atomic<std::uint8_t> itsIsRunning;
    std::size_t itsStackSize;
    std::size_t itsRedZoneSize;
    std::uint8_t itsHasCustomStack;
    int itsBlockAsyncSigs;
    char *itsStackBase;
    char *itsStackTop;
    char *itsRedZonePtr;
    void *itsWorkSpace;
    std::size_t itsWorkSpaceSize;
    char *itsSignalHandlerStackAddress;
    char *itsSignalHandlerStackBase;
    void *itsRunData;
    // Written under itsRunningLock: the thread in itsThreadId is this run's
    // and has not ended.
    std::atomic<bool> itsThreadLive;
    // Under itsRunningLock: whether a created thread awaits its join, or is
    // being joined right now (itsJoinedCond signals the end of a join).
    enum JoinState : std::uint8_t { kNothingToJoin, kJoinPending, kJoining };
    JoinState itsJoinState;

    static CRunnableV1 *itsList;
    static pthread_mutex_t itsDataLock;
    static pthread_mutex_t itsRunningLock;
    static pthread_cond_t itsJoinedCond;
    static std::size_t itsPageSize;
    static bool itsStaticsInited;
};

// A runnable whose thread waits with sigwait for SIGHUP, SIGINT, SIGQUIT,
// SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGCONT and 20 to 30 (not SIGTERM) and
// hands each to handleSignal; it ends only by cancellation. It takes only
// signals that are blocked in it, so it is made with the block flag set, and
// a process-directed signal reaches it only when every other thread blocks
// that signal too.
class PV_EXPORT CSignalHandlerV1 : public CRunnableV1 {
  public:
    CSignalHandlerV1(std::size_t stackSize, int customStack, std::size_t redZoneSize,
                     int blockAsyncSigs);
    ~CSignalHandlerV1() override;

  protected:
    void *run(void *runData) override;
    virtual void handleSignal(int signalNumber);
};

#endif
