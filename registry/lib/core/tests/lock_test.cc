/*
 * Drives the mutex with its bounded try and the reader-writer lock, between threads, between
 * processes and across fork. Helper threads take a lock and report through atomics; the test polls
 * the lock's counts until the wanted queue has formed, then releases and checks who got in. On the
 * lock file, a child using plain flock or a second descriptor in the same process plays the other
 * process. Sleeps and file errors come from replaceable hooks, which have to be put back before
 * the next test runs.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pv/SR.h>
#include <pv/testing/join.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sr_test.h"

namespace {

// Polls cond until it holds or a bounded deadline passes.
bool eventually(const std::function<bool()> &cond) {
    // A steady clock, so that setting the system time neither shortens nor stretches the ten
    // seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested before the deadline, so one that already holds succeeds at once.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Holds an SRLock's mutex on another thread until told to let go.
class Holder {
  public:
    // Returns only when the thread has the mutex, so whatever the caller tries next is sure to
    // find it taken. The same thread locks and unlocks, as a mutex requires.
    explicit Holder(SRLock &l)
        : lock(l), thread([this] {
              lock.lock();
              held = true;
              while (!release) std::this_thread::yield();
              lock.unlock();
              released = true;
          }) {
        while (!held) std::this_thread::yield();
    }
    // Works after letGo too: setting release again changes nothing, and the thread still has to be
    // joined.
    ~Holder() {
        release = true;
        thread.join();
    }
    // Waits for the unlock itself and not just for the signal; otherwise the caller's next try
    // could still find the mutex taken, and the count of sleeps would vary.
    void letGo() {
        release = true;
        while (!released) std::this_thread::yield();
    }

  private:
    SRLock &lock;
    std::atomic<bool> held{false}, release{false}, released{false};
    // Declared last: members are initialised in this order, and the thread uses the lock and the
    // flags as soon as it starts.
    std::thread thread;
};

// A virtual clock for the bounded try: counts the sleeps, and can release
// the mutex at a given sleep.
struct VirtualClock {
    // Static, because the replacement sleep is a static function without an object to keep them
    // in; the constructor resets the counters for each use.
    static inline int sleeps = 0;
    static inline unsigned long long slept = 0;
    static inline int releaseAt = -1;
    static inline Holder *holder = nullptr;
    static void sleep(unsigned us) {
        ++sleeps;
        slept += us;
        // With releaseAt at -1 this never matches, since sleeps is at least 1 here, so holder may
        // be unset unless a release is planned.
        if (sleeps == releaseAt) holder->letGo();
    }
    VirtualClock() {
        sleeps = 0;
        slept = 0;
        releaseAt = -1;
        SRLock::Sleep = sleep;
    }
    ~VirtualClock() {
        // Puts back real sleeping, without which later tests would poll with no pause.
        SRLock::Sleep = [](unsigned us) { usleep(us); };
    }
};

TEST(SRLockTest, TrylockPollsEveryTenMillisecondsForAtMostFiveSeconds) {
    struct Case {
        // Seconds, at 100 polls each: 2 gives 200 sleeps. 60 is cut to five seconds, so 500 sleeps
        // or 5,000,000 microseconds, and 0 tries without sleeping.
        unsigned long long timeout;
        int sleeps;
    } cases[] = {{0, 0}, {1, 100}, {2, 200}, {5, 500}, {60, 500}};
    for (const auto &c : cases) {
        SRLock l;
        Holder h(l);
        VirtualClock clock;
        EXPECT_EQ(l.trylock(c.timeout), SR_COULD_NOT_LOCK) << c.timeout;
        EXPECT_EQ(VirtualClock::sleeps, c.sleeps) << c.timeout;
        EXPECT_EQ(VirtualClock::slept, c.sleeps * 10000ULL) << c.timeout;
    }
}

TEST(SRLockTest, TrylockTakesTheMutexOnceItIsFree) {
    SRLock l;
    EXPECT_EQ(l.trylock(0), 0);
    EXPECT_EQ(l.unlock(), 0);
    {
        Holder h(l);
        VirtualClock clock;
        VirtualClock::holder = &h;
        // The mutex comes free during the seventh sleep, so the try right after it succeeds and
        // the other 493 sleeps allowed by the timeout are not used.
        VirtualClock::releaseAt = 7;
        EXPECT_EQ(l.trylock(5), 0);
        EXPECT_EQ(VirtualClock::sleeps, 7);
        EXPECT_EQ(l.unlock(), 0);
    }
    EXPECT_EQ(l.lock(), 0);
    EXPECT_EQ(l.unlock(), 0);
}

TEST(SRRWLockTest, NonBlockingLockFailsWithTheStepCodeNotTheTimeout) {
    // Without a path the lock works between threads only and touches no file.
    SRRWLock l(nullptr);
    Holder h(l);  // the internal mutex
    VirtualClock clock;
    // A first argument of 0 means do not wait. Reading and writing each answer with a code of
    // their own when the internal mutex is taken.
    EXPECT_EQ(l.lockRead(0, 0), 1064);
    EXPECT_EQ(l.lockWrite(0, 0), 1070);
}

TEST(SRRWLockTest, ReadersShareAndAWaitingWriterDoesNotStopThem) {
    SRRWLock l(nullptr);
    ASSERT_EQ(l.lockRead(1, 0), 0);
    ASSERT_EQ(l.lockRead(1, 0), 0);
    std::atomic<bool> writing{false};
    // The second function is the way out when an assertion ends the test early: it drops both read
    // locks, so that the writer can get in and its thread can end.
    pv::testing::ScopedThread writer(
        [&] {
            EXPECT_EQ(l.lockWrite(1, 0), 0);
            writing = true;
            EXPECT_EQ(l.unlockWrite(), 0);
        },
        [&] {
            l.unlockRead();
            l.unlockRead();
        });
    int32_t s, r, w;
    // The writer must be queued before the third reader comes; otherwise that reader would prove
    // nothing about a waiting writer.
    ASSERT_TRUE(eventually([&] {
        l.counts(s, r, w);
        return w == 1;
    }));
    EXPECT_EQ(l.lockRead(1, 0), 0);  // enters at once
    // The state is the number of readers inside: the first two and this one. It is 0 when the lock
    // is free and -1 under a writer.
    EXPECT_EQ(l.lockState(), 3);
    EXPECT_EQ(l.unlockRead(), 0);
    EXPECT_EQ(l.unlockRead(), 0);
    // Two of the three read locks are gone, and the last one must still keep the writer out.
    EXPECT_FALSE(writing);
    EXPECT_EQ(l.unlockRead(), 0);
    writer.join();
    EXPECT_TRUE(writing);
    EXPECT_EQ(l.lockState(), 0);
}

TEST(SRRWLockTest, LeavingWriterLetsAllWaitingReadersInBeforeTheNextWriter) {
    SRRWLock l(nullptr);
    ASSERT_EQ(l.lockWrite(1, 0), 0);
    std::atomic<int> readersIn{0};
    std::atomic<bool> release{false}, writerIn{false};
    auto reader = [&] {
        EXPECT_EQ(l.lockRead(1, 0), 0);
        ++readersIn;
        while (!release) std::this_thread::yield();
        EXPECT_EQ(l.unlockRead(), 0);
    };
    bool writing = true;               // this thread's write lock
    std::vector<std::thread> threads;  // two readers, then a writer
    // On an early exit this gives up the write lock if it is still held and lets the readers go,
    // as the threads could not be joined otherwise.
    pv::testing::JoinAll join(threads, [&] {
        if (writing) l.unlockWrite();
        release = true;
    });
    threads.emplace_back(reader);
    threads.emplace_back(reader);
    int32_t s, r, w;
    // Both readers have to be waiting before the writer starts, so that the unlock below finds all
    // three queued.
    ASSERT_TRUE(eventually([&] {
        l.counts(s, r, w);
        return r == 2;
    }));
    threads.emplace_back([&] {
        EXPECT_EQ(l.lockWrite(1, 0), 0);
        writerIn = true;
        EXPECT_EQ(readersIn.load(), 2);
        EXPECT_EQ(l.unlockWrite(), 0);
    });
    ASSERT_TRUE(eventually([&] {
        l.counts(s, r, w);
        return w == 1;
    }));
    // Cleared before the unlock, so that the cleanup cannot unlock a second time if a later
    // assertion fails.
    writing = false;
    EXPECT_EQ(l.unlockWrite(), 0);
    ASSERT_TRUE(eventually([&] { return readersIn == 2; }));
    // The readers stay inside until release is set, so a writer that was in now would be sharing
    // the lock with them.
    EXPECT_FALSE(writerIn);
    release = true;
    for (std::thread &t : threads) t.join();
    EXPECT_TRUE(writerIn);
}

void *cancellableWriter(void *p) {
    // Blocks here while the test holds its read lock, so the cancellation strikes in the middle of
    // the wait.
    static_cast<SRRWLock *>(p)->lockWrite(1, 0);
    return nullptr;
}

TEST(SRRWLockTest, CancelledWaiterLeavesTheLockUsable) {
    SRRWLock l(nullptr);
    ASSERT_EQ(l.lockRead(1, 0), 0);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, cancellableWriter, &l), 0);
    int32_t s, r, w;
    ASSERT_TRUE(eventually([&] {
        l.counts(s, r, w);
        return w == 1;
    }));
    pthread_cancel(t);
    pthread_join(t, nullptr);
    l.counts(s, r, w);
    // The cancelled thread must take itself off the count of waiting writers, while the reader's
    // own hold, s, stays at 1.
    EXPECT_EQ(w, 0);
    EXPECT_EQ(s, 1);
    EXPECT_EQ(l.unlockRead(), 0);
    // Would block for good if the cancelled thread had kept the internal mutex.
    EXPECT_EQ(l.lockWrite(1, 0), 0);
    EXPECT_EQ(l.unlockWrite(), 0);
}

class SRRWLockFileTest : public ::testing::Test {
  protected:
    sr_test::TempDir dir;
    // Initialised from dir, which therefore has to be declared first.
    std::string path = dir.path + "/t.lock";
    // A new heap copy for each lock that is made; the tests hand it over and do not free it.
    char *owned() { return strdup(path.c_str()); }
};

TEST_F(SRRWLockFileTest, LockFileIsCreatedForTheOwnerOnlyAndMayExist) {
    { SRRWLock l(owned()); }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask leaves the permission bits only: read and write for the owner, nothing for group or
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    SRRWLock again(owned());  // exists already: not an error
    EXPECT_EQ(again.lockWrite(1, 0), 0);
    EXPECT_EQ(again.unlockWrite(), 0);
}

// Fails one kind of file call on this thread with an errno, on cue.
struct FailingCall {
    static inline int op = -1, error = 0;
    // The returned value is the errno the call is to fail with; 0 lets the call go ahead.
    static int hook(void *, int o, const char *) { return o == op ? error : 0; }
    FailingCall(int o, int e) {
        op = o;
        error = e;
        SRSetIoHook(hook, nullptr);
    }
    ~FailingCall() { SRSetIoHook(nullptr, nullptr); }
};

int childFlock(const std::string &path, int op);

TEST_F(SRRWLockFileTest, ALockFileThatCannotBeOpenedOrLockedFailsTheLockAndLeavesItFree) {
    struct Case {
        // The code depends on the step and the errno: EACCES on opening is a matter of permission,
        // EMFILE a general open error, and a failed flock means the lock was not obtained.
        int op, error, code;
    } cases[] = {
        {SR_IO_OPEN, EACCES, SR_NO_PERMISSION},
        {SR_IO_OPEN, EMFILE, SR_FILE_OPEN_ERROR},
        {SR_IO_LOCK, ENOLCK, SR_COULD_NOT_LOCK},
    };
    // Made before any failure is set, so that the errors strike in lockRead and lockWrite and not
    // in the constructor.
    SRRWLock l(owned());
    for (const Case &c : cases) {
        {
            FailingCall failing(c.op, c.error);
            int rc = l.lockRead(1, 0);
            EXPECT_EQ(rc, c.code) << c.op << " " << c.error;
            // A failed lock must also undo its entry in the state, or later callers would wait for
            // a holder that does not exist.
            EXPECT_EQ(l.lockState(), 0);
            // Runs only if the lock was granted against expectation, and keeps the lockWrite that
            // follows from waiting for this thread itself.
            if (rc == 0) l.unlockRead();
            rc = l.lockWrite(1, 0);
            EXPECT_EQ(rc, c.code) << c.op << " " << c.error;
            EXPECT_EQ(l.lockState(), 0);
            if (rc == 0) l.unlockWrite();
        }
        // Nothing was left open or locked, and the next lock takes the file.
        EXPECT_EQ(childFlock(path, LOCK_EX), 0);
        ASSERT_EQ(l.lockWrite(1, 0), 0);
        // childFlock answers 0 when the child got the file and 1 when it was refused. A writer
        // shuts out even a shared lock; a reader, below, only an exclusive one.
        EXPECT_EQ(childFlock(path, LOCK_SH), 1);
        EXPECT_EQ(l.unlockWrite(), 0);
        ASSERT_EQ(l.lockRead(1, 0), 0);
        EXPECT_EQ(childFlock(path, LOCK_EX), 1);
        EXPECT_EQ(l.unlockRead(), 0);
    }
    // A lock file that was never made (its directory is missing) alike.
    SRRWLock missing(strdup((dir.path + "/missing/dir/t.lock").c_str()));
    // The constructor accepted the path, and the missing directory shows only when a lock is asked
    // for.
    EXPECT_EQ(missing.lockWrite(1, 0), SR_FILE_OPEN_ERROR);
    EXPECT_EQ(missing.lockState(), 0);
    if (missing.lockState() == -1) missing.unlockWrite();
    EXPECT_EQ(missing.lockRead(1, 0), SR_FILE_OPEN_ERROR);
    EXPECT_EQ(missing.lockState(), 0);
}

TEST_F(SRRWLockFileTest, AWriterWhoseLockFileFailsPassesItsTurnToTheNextWriter) {
    SRRWLock l(owned());
    ASSERT_EQ(l.lockRead(1, 0), 0);
    int32_t s, r, w;
    std::atomic<int> failedCode{-1};
    bool reading = true;               // this thread's read lock
    std::vector<std::thread> threads;  // the failing writer, then the next
    pv::testing::JoinAll join(threads, [&] {
        if (reading) l.unlockRead();
    });
    threads.emplace_back([&] {
        // Set on the writer's own thread and in place before it queues; it takes effect later,
        // once the reader leaves and the writer turns to the file.
        FailingCall f(SR_IO_LOCK, ENOLCK);
        failedCode = l.lockWrite(1, 0);
    });
    // The failing writer has to be first in the queue, so the second one starts only after the
    // first is counted.
    ASSERT_TRUE(eventually([&] {
        l.counts(s, r, w);
        return w == 1;
    }));
    std::atomic<bool> in{false};
    threads.emplace_back([&] {
        EXPECT_EQ(l.lockWrite(1, 0), 0);
        in = true;
        EXPECT_EQ(l.unlockWrite(), 0);
    });
    ASSERT_TRUE(eventually([&] {
        l.counts(s, r, w);
        return w == 2;
    }));
    // The last reader wakes one writer: the first to wait, which fails.
    reading = false;
    EXPECT_EQ(l.unlockRead(), 0);
    threads[0].join();
    EXPECT_EQ(failedCode, SR_COULD_NOT_LOCK);
    if (failedCode == 0) l.unlockWrite();  // it took the lock after all
    // One wake-up goes to one writer. If the failing writer kept it to itself, the second would
    // sleep on beside a free lock.
    EXPECT_TRUE(eventually([&] { return in.load(); })) << "the second writer never got the lock";
    // Taking and dropping a read lock makes this thread the last reader to leave, which wakes a
    // waiting writer once more.
    if (!in) {  // let it go, so the test ends
        l.lockRead(1, 0);
        l.unlockRead();
    }
    threads[1].join();
    EXPECT_EQ(l.lockState(), 0);
}

int failWithNoSpace(void *, int op, const char *) { return op == SR_IO_OPEN ? ENOSPC : 0; }

TEST_F(SRRWLockFileTest, FullDeviceThrows666) {
    SRSetIoHook(failWithNoSpace, nullptr);
    int code = 0;
    try {
        // Here the constructor itself reports the error by throwing, unlike a missing directory,
        // which it lets pass.
        SRRWLock l(owned());
    } catch (const SRException &e) {
        code = e.code;
    }
    SRSetIoHook(nullptr, nullptr);
    // code starts at 0, so a constructor that did not throw fails this check.
    EXPECT_EQ(code, SR_DEVICE_FULL);
}

// flock on the lock file from a child, without the lock classes.
int childFlock(const std::string &path, int op) {
    pid_t pid = fork();
    if (pid == 0) {
        // The child opens the file anew because a flock belongs to the open file: a descriptor
        // inherited from the parent would share the parent's lock and never conflict with it.
        int fd = open(path.c_str(), O_RDONLY);
        // LOCK_NB turns a conflict into an answer instead of a wait, and _exit leaves without
        // running the parent's test code or exit handlers in the child. A file that cannot be
        // opened also counts as 1.
        _exit(fd >= 0 && flock(fd, op | LOCK_NB) == 0 ? 0 : 1);
    }
    int status;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SRRWLockFileTest, ReadersAndWritersExcludeOtherProcessesThroughTheFile) {
    SRRWLock l(owned());
    ASSERT_EQ(l.lockRead(1, 0), 0);
    ASSERT_EQ(l.lockRead(1, 0), 0);
    EXPECT_EQ(childFlock(path, LOCK_EX), 1);
    EXPECT_EQ(childFlock(path, LOCK_SH), 0);
    // The readers of one process share the lock on the file, so the first to leave must not
    // release it for the other.
    EXPECT_EQ(l.unlockRead(), 0);
    EXPECT_EQ(childFlock(path, LOCK_EX), 1);  // one reader is still in
    EXPECT_EQ(l.unlockRead(), 0);
    EXPECT_EQ(childFlock(path, LOCK_EX), 0);
    ASSERT_EQ(l.lockWrite(1, 0), 0);
    EXPECT_EQ(childFlock(path, LOCK_SH), 1);
    EXPECT_EQ(l.unlockWrite(), 0);
    EXPECT_EQ(childFlock(path, LOCK_SH), 0);
}

TEST_F(SRRWLockFileTest, AWriterInAnotherProcessHoldsOffThisProcess) {
    // The child writes a byte once it has the write lock, so the parent does not ask too early.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::string marker = dir.path + "/marker";
    pid_t pid = fork();
    if (pid == 0) {
        SRRWLock other(owned());
        int ok = other.lockWrite(1, 0) == 0;
        (void)!write(ready[1], "x", 1);
        // Gives the parent time to start waiting. The marker is made after this pause and before
        // the unlock, so a read lock granted in the right order finds the marker in place.
        usleep(100000);
        int fd = open(marker.c_str(), O_CREAT | O_WRONLY, 0600);
        close(fd);
        ok = ok && other.unlockWrite() == 0;
        _exit(ok ? 0 : 1);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    SRRWLock l(owned());
    EXPECT_EQ(l.lockRead(1, 0), 0);
    struct stat st;
    EXPECT_EQ(stat(marker.c_str(), &st), 0) << "the read lock was granted before the writer left";
    EXPECT_EQ(l.unlockRead(), 0);
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);
    close(ready[1]);
}

// The exit status of child, or -1 when it has not ended within a bounded
// deadline (it is killed then).
int statusWithin(pid_t child) {
    int status = 0;
    // WNOHANG makes each poll return at once, so a child that hangs costs ten seconds and not the
    // whole test run.
    bool ended = eventually([&] { return waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
        kill(child, SIGKILL);
        // Collects the killed child, so that no zombie is left behind.
        waitpid(child, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child that takes the lock for writing and lets it go: the lock it
// inherited must be free, whoever held it in the parent.
int childWrites(SRRWLock &l) {
    pid_t pid = fork();
    if (pid == 0) {
        // Only the forking thread lives on in the child. A hold inherited from any other thread
        // could never be released there, so the state has to be 0 already.
        bool ok = l.lockState() == 0 && l.lockWrite(1, 0) == 0 && l.unlockWrite() == 0;
        _exit(ok ? 0 : 1);
    }
    return pid;
}

TEST_F(SRRWLockFileTest, AForkWaitsUntilNoOtherThreadHoldsTheLock) {
    SRRWLock l(owned());
    for (bool write : {false, true}) {
        std::atomic<bool> held{false}, release{false};
        pv::testing::ScopedThread holder(
            [&] {
                EXPECT_EQ(write ? l.lockWrite(1, 0) : l.lockRead(1, 0), 0);
                held = true;
                while (!release) std::this_thread::yield();
                EXPECT_EQ(write ? l.unlockWrite() : l.unlockRead(), 0);
            },
            [&] { release = true; });
        ASSERT_TRUE(eventually([&] { return held.load(); }));
        // 0 means that the fork has not returned yet.
        std::atomic<pid_t> child{0};
        std::thread forker([&] { child = childWrites(l); });
        // A fork that did not wait would come back with the lock still held.
        EXPECT_TRUE(eventually([&] { return SRForkGate::forksWaiting() == 1 || child != 0; }));
        EXPECT_EQ(child.load(), 0) << "forked while another thread held the lock, write " << write;
        release = true;
        holder.join();
        forker.join();
        EXPECT_EQ(statusWithin(child), 0) << "write " << write;
        EXPECT_EQ(l.lockState(), 0);
    }
}

// A thread that waits for another process's file lock, and one queued
// behind it, hold nothing that a fork waits for: the fork goes ahead, and
// its child finds the lock free.
TEST_F(SRRWLockFileTest, AForkDoesNotWaitForAnotherProcesssFileLock) {
    SRRWLock l(owned());
    for (bool write : {false, true}) {
        SCOPED_TRACE(write ? "writer waits" : "reader waits");
        int other = open(path.c_str(), O_RDONLY);
        ASSERT_GE(other, 0);
        // Taken through a separate open of the file, so it conflicts with the descriptor of l
        // although both are in this process.
        ASSERT_EQ(flock(other, LOCK_EX), 0);  // as another process holds it
        auto take = [&] {
            EXPECT_EQ(write ? l.lockWrite(1, 0) : l.lockRead(1, 0), 0);
            EXPECT_EQ(write ? l.unlockWrite() : l.unlockRead(), 0);
        };
        pv::testing::ScopedThread waiting(take, [&] { close(other); });
        // The thread must really be blocked on the file before the fork is tried; a fork made
        // earlier would not test this case.
        ASSERT_TRUE(eventually([&] { return sr_test::someoneWaitsFor(path); }));
        std::thread queued(take);
        std::atomic<pid_t> child{0};
        std::thread forker([&] {
            pid_t pid = fork();
            if (pid == 0) {
                // The child inherits this descriptor, and the flock lasts until every copy is
                // closed. If the child kept its copy, its own lockWrite would wait for itself.
                close(other);
                bool ok = l.lockState() == 0 && l.lockWrite(1, 0) == 0 && l.unlockWrite() == 0;
                _exit(ok ? 0 : 1);
            }
            child = pid;
        });
        EXPECT_TRUE(eventually([&] { return child.load() != 0; }))
            << "the fork waited for another process's file lock";
        // Lets the waiting thread have the file, and the queued one after it; it comes after the
        // check, so the fork had to succeed with the file still locked.
        close(other);
        forker.join();
        waiting.join();
        queued.join();
        EXPECT_EQ(statusWithin(child), 0);
        EXPECT_EQ(l.lockState(), 0);
    }
}

TEST_F(SRRWLockFileTest, TheForkingThreadKeepsItsOwnLockInTheChild) {
    SRRWLock l(owned());
    std::atomic<pid_t> child{0};
    // On a thread of its own, so that a fork waiting for itself shows as a
    // failure here instead of a hang.
    std::thread forker([&] {
        ASSERT_EQ(l.lockRead(1, 0), 0);
        pid_t pid = fork();
        if (pid == 0) {
            // The thread that holds the read lock is the one that goes on in the child, so the
            // hold counts there as 1 and can be released by it. Taking the write lock afterwards
            // shows that nothing else was left.
            bool ok = l.lockState() == 1 && l.unlockRead() == 0 && l.lockState() == 0 &&
                      l.lockWrite(1, 0) == 0;
            _exit(ok ? 0 : 1);
        }
        child = pid;
        // The parent still has its own hold: the child's unlock changed only the child's copy of
        // the state.
        EXPECT_EQ(l.unlockRead(), 0);
    });
    bool forked = eventually([&] { return child != 0; });
    if (!forked) {
        // Joining a thread stuck in fork would hang the test, so it is left to itself and the
        // failure is reported.
        forker.detach();
        FAIL() << "the fork waited for the thread that made it";
    }
    forker.join();
    EXPECT_EQ(statusWithin(child), 0);
}

}  // namespace
