/*
 * Checks the scoped guards around a resource, the counted references to it and the cache that
 * finds resources by name. A write operation locks and checkpoints when it is built; at the end of
 * its scope it synchronizes or recovers, then unlocks. Failure codes from these calls become
 * exceptions, unless another exception is already leaving the scope. The guard tests use a
 * resource that logs its calls and compare the log as text, so a missing, extra or misplaced call
 * shows up.
 */
#include <gtest/gtest.h>
#include <pv/SR.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sr_test.h"

namespace {

using sr_test::thrown;

// A resource that records the calls the guards make and fails on cue.
class Recorder : public SRResource {
  public:
    // The optional counter belongs to the test and must outlive the object, whose destructor adds
    // one to it.
    explicit Recorder(const char *name = "r", int *destroyed = nullptr)
        : SRResource(name), destroyed(destroyed) {}
    ~Recorder() override {
        if (destroyed) ++*destroyed;
    }
    int lockRead() override { return step("lockRead", failLockRead); }
    int lockWrite(unsigned char) override { return step("lockWrite", failLockWrite); }
    int unlockRead() override { return step("unlockRead", failUnlockRead); }
    int unlockWrite() override { return step("unlockWrite", 0); }
    int checkpoint() override { return step("checkpoint", failCheckpoint); }
    int synchronize() override { return step("synchronize", failSynchronize); }
    int recover() override { return step("recover", 0); }

    std::string calls;
    int failLockRead = 0, failLockWrite = 0, failUnlockRead = 0, failCheckpoint = 0,
        failSynchronize = 0;
    int *destroyed;

  private:
    // Logs the name before returning the chosen code, so a call that fails is in the log too: a
    // failed checkpoint leaves "lockWrite checkpoint".
    int step(const char *what, int rc) {
        calls += calls.empty() ? what : std::string(" ") + what;
        return rc;
    }
};

TEST(SRGuardTest, WriteOperationRCKeepsOrDropsByTheCode) {
    for (int code : {0, static_cast<int>(SR_KEY_EXPECTED)}) {
        Recorder r;
        {
            int rc = 0;
            // The guard has to look at rc when it is destroyed, since the code is assigned after
            // it was built. That is why rc is declared first: it is then still alive when the
            // guard goes.
            SRResource::WriteOperationRC g(&r, rc);
            rc = code;
        }
        EXPECT_EQ(r.calls, code == 0 ? "lockWrite checkpoint synchronize unlockWrite"
                                     : "lockWrite checkpoint recover unlockWrite");
    }
}

TEST(SRGuardTest, CancelledWriteOperationRecoversWhileAnExceptionLeaves) {
    Recorder r;
    r.failSynchronize = 603;  // must not matter: recover runs instead
    EXPECT_EQ(thrown([&] {
                  SRResource::WriteOperation g(&r);
                  try {
                      throw SRException(SR_NO_COLUMN);
                  } catch (SRException &) {
                      // The guard lives outside the inner try, so cancel can still reach it. The
                      // rethrown exception then destroys it, and the original code must arrive
                      // outside.
                      g.cancel();
                      throw;
                  }
              }),
              SR_NO_COLUMN);
    EXPECT_EQ(r.calls, "lockWrite checkpoint recover unlockWrite");
}

TEST(SRGuardTest, FailuresBecomeExceptionsAndNeverLeaveTheLockHeld) {
    Recorder r1;
    r1.failLockWrite = 1070;
    EXPECT_EQ(thrown([&] { SRResource::WriteOperation g(&r1); }), 1070);
    // A constructor that throws gets no destructor call, so after a refused lock nothing else may
    // run.
    EXPECT_EQ(r1.calls, "lockWrite");  // nothing to unlock

    Recorder r2;
    r2.failCheckpoint = 603;
    EXPECT_EQ(thrown([&] { SRResource::WriteOperation g(&r2); }), 603);
    // The lock was granted before the checkpoint failed. As no destructor follows, the constructor
    // itself has to release it.
    EXPECT_EQ(r2.calls, "lockWrite checkpoint unlockWrite");

    Recorder r3;
    r3.failSynchronize = 604;
    // This code is thrown from the guard's destructor, which C++ permits only if it is declared
    // noexcept(false); otherwise the program would terminate. The unlock still comes before the
    // exception leaves.
    EXPECT_EQ(thrown([&] { SRResource::WriteOperation g(&r3); }), 604);
    EXPECT_EQ(r3.calls, "lockWrite checkpoint synchronize unlockWrite");

    Recorder r4;
    r4.failLockRead = 1064;
    EXPECT_EQ(thrown([&] { SRResource::ReadOperation g(&r4); }), 1064);
    EXPECT_EQ(r4.calls, "lockRead");

    Recorder r5;
    r5.failUnlockRead = 1067;
    EXPECT_EQ(thrown([&] { SRResource::ReadOperation g(&r5); }), 1067);
}

// A second exception leaving a destructor during unwinding would end the program, so the guard
// must drop its own 604 or 1067 and let the first exception through.
TEST(SRGuardTest, DestructorFailureDuringUnwindingKeepsTheFirstException) {
    Recorder r;
    r.failSynchronize = 604;
    EXPECT_EQ(thrown([&] {
                  SRResource::WriteOperation g(&r);
                  throw SRException(SR_NO_DATA);
              }),
              SR_NO_DATA);
    EXPECT_EQ(r.calls, "lockWrite checkpoint synchronize unlockWrite");

    Recorder q;
    q.failUnlockRead = 1067;
    EXPECT_EQ(thrown([&] {
                  SRResource::ReadOperation g(&q);
                  throw SRException(SR_NO_TABLE);
              }),
              SR_NO_TABLE);
}

TEST(SRGuardTest, WriteLockThrowsAFailedLockAndReleasesOnlyAGrantedOne) {
    Recorder r;
    { SRResource::WriteLock g(&r); }
    // This guard only locks and unlocks; unlike a write operation it makes no checkpoint and does
    // not synchronize.
    EXPECT_EQ(r.calls, "lockWrite unlockWrite");
    Recorder f;
    f.failLockWrite = 1070;
    EXPECT_EQ(thrown([&] { SRResource::WriteLock g(&f); }), 1070);
    EXPECT_EQ(f.calls, "lockWrite");
}

// A resource on a real readers/writer lock whose write lock can be refused
// before it waits, as a deleted tree refuses it.
class Gate : public SRResource {
  public:
    Gate() : SRResource("g") {}
    int lockRead() override { return lock.lockRead(1, 0); }
    // A nonzero refuse is returned before the real lock is touched, so the caller holds nothing
    // and must not unlock.
    int lockWrite(unsigned char) override { return refuse ? refuse : lock.lockWrite(1, 0); }
    int unlockRead() override { return lock.unlockRead(); }
    int unlockWrite() override { return lock.unlockWrite(); }
    int checkpoint() override { return 0; }
    int synchronize() override { return 0; }
    int recover() override { return 0; }

    SRRWLock lock{nullptr};
    int refuse = 0;
};

TEST(SRGuardTest, AWriteLockRefusedWhileAReaderIsInKeepsTheNextWriterOut) {
    Gate g;
    ASSERT_EQ(g.lockRead(), 0);
    g.refuse = 36;
    EXPECT_EQ(thrown([&] { SRResource::WriteLock w(&g); }), 36);
    g.refuse = 0;
    // One reader is still counted. Had the refused guard unlocked anyway, the state would be 0 and
    // the writer below would get in at once.
    ASSERT_EQ(g.lock.lockState(), 1) << "the reader's lock was released by the failed writer";
    std::atomic<bool> writing{false}, readerLeft{false};
    // The writer blocks in its guard until the reader leaves, then records that it got in and
    // checks that the reader had really left. Both flags are atomic because two threads use them.
    std::thread writer([&] {
        SRResource::WriteLock w(&g);
        writing = true;
        EXPECT_TRUE(readerLeft) << "a writer got in while the reader read";
    });
    int32_t s, r, w;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits until one writer is counted as waiting. It also stops if the writer got in or ten
    // seconds have passed, so a broken lock fails the checks below instead of hanging here.
    do {
        g.lock.counts(s, r, w);
        std::this_thread::yield();
    } while (w != 1 && !writing && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(w, 1) << "the writer did not wait for the reader";
    EXPECT_FALSE(writing);
    // Must be set before the unlock, since the writer may run and read it the moment the lock is
    // free.
    readerLeft = true;
    EXPECT_EQ(g.unlockRead(), 0);
    writer.join();
    EXPECT_TRUE(writing);
    EXPECT_EQ(g.lock.lockState(), 0);
}

TEST(SRReferenceTest, LastReferenceDeletesOnceAcrossThreads) {
    int destroyed = 0;
    {
        SRReference<Recorder> ref(new Recorder("x", &destroyed));
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                // Makes and drops a reference 2000 times in each of four threads. If one of the
                // 8000 increments or decrements were lost, the count would not return to 1 or the
                // object would be deleted early.
                for (int i = 0; i < 2000; ++i) SRReference<Recorder> copy(ref);
            });
        for (auto &t : threads) t.join();
        EXPECT_EQ(ref.references(), 1);
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(SRResourceCacheTest, FindInsertRemove) {
    using Cache = SRResourceCache<Recorder>;
    int destroyed = 0;
    Cache cache;
    // The same letters in another order share a bucket, so the lookups of ab and ba below work
    // only if find compares whole names.
    EXPECT_EQ(Cache::bucketOf(SRString("ab")), Cache::bucketOf(SRString("ba")));
    {
        SRReference<Recorder> ab = cache.insert(new Recorder("ab", &destroyed));
        // One reference is held by the cache and one by ab.
        EXPECT_EQ(ab.references(), 2);
        cache.insert(new Recorder("ba", &destroyed));
    }
    EXPECT_STREQ(static_cast<char *>(cache.find("ab")->name()), "ab");
    EXPECT_STREQ(static_cast<char *>(cache.find("ba")->name()), "ba");
    // The exception for an unknown name carries code 0, so the next line checks its type as well.
    EXPECT_EQ(thrown([&] { cache.find("zz"); }), 0);
    EXPECT_THROW(cache.find("zz"), Cache::ResourceNotFound);

    // A deleted object is not found, but its name stays taken.
    {
        SRReference<Recorder> held = cache.find("ab");
        held->markDeleted();
        EXPECT_THROW(cache.find("ab"), Cache::ResourceNotFound);
        int *d = &destroyed;
        Recorder *dup = new Recorder("ab", d);
        // A refused insert does not take over the object, so the test deletes it itself and the
        // counter goes to 1.
        EXPECT_EQ(thrown([&] { cache.insert(dup); }), -1);
        delete dup;
        EXPECT_EQ(destroyed, 1);
        // Drops the cache's reference only. The object goes when held leaves the block, which
        // brings the counter to 2.
        cache.remove("ab");
        EXPECT_EQ(destroyed, 1);  // still held here
    }
    EXPECT_EQ(destroyed, 2);
    // Removing an unknown name does nothing, and ba is still found afterwards.
    cache.remove("nothing");
    EXPECT_STREQ(static_cast<char *>(cache.find("ba")->name()), "ba");
}

TEST(SRResourceCacheTest, DestructorReleasesEveryEntry) {
    int destroyed = 0;
    {
        // The references returned by insert are dropped at once, so the cache holds the last one
        // to each entry and its destructor must take the counter from 0 to 5.
        SRResourceCache<Recorder> cache;
        for (const char *n : {"a", "b", "c", "abc", "cab"})
            cache.insert(new Recorder(n, &destroyed));
    }
    EXPECT_EQ(destroyed, 5);
}

}  // namespace
