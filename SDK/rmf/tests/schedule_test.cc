/*
 * Drives RMScheduleV1 with a fake clock whose monotonic and wall time move only when a test says
 * so, and checks which operations ran, in what order, and until when the scheduler sleeps.
 * Operations append their names to a shared log from the scheduler's thread, and the tests read it
 * after the clock calls return. Trace records show adding, removing, running and failing. The last
 * two tests go without the fixture: one holds an operation open during destruction, the other runs
 * on the system clocks.
 */
#include <pv/rmf.h>
#include <pv/tr_file.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_clock.h"
#include "rmf_fixture.h"

// Found by the assertions through the argument type.
inline bool operator==(const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
inline std::ostream &operator<<(std::ostream &os, const timespec &t) {
    return os << t.tv_sec << "." << t.tv_nsec;
}

namespace rmftest {
namespace {

using namespace std::chrono_literals;

// An operation that counts its calls and notes the order of names.
struct Log {
    // Guards order, which the scheduler's thread extends while the test's thread reads it; get
    // therefore returns a copy made under the lock.
    std::mutex m;
    std::vector<std::string> order;
    void add(const std::string &name) {
        std::lock_guard<std::mutex> l(m);
        order.push_back(name);
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> l(m);
        return order;
    }
};

// The token of a logged operation. The scheduler is given only its address, so it must outlive
// every run of that operation.
struct Named {
    Log *log;
    std::string name;
};
void logged(void *token) {
    auto *n = static_cast<Named *>(token);
    n->log->add(n->name);
}

// Starts a scheduler at monotonic 100 s and wall time 1800000000 s. The clock is declared before
// the scheduler, which holds a pointer to it, and TearDown ends the scheduler before the trace
// file goes, so that its thread no longer writes there.
class ScheduleTest : public TraceTest {
  protected:
    void SetUp() override {
        TraceTest::SetUp();
        sched_ = std::make_unique<RMScheduleV1>(&clock_);
        // The first wait shows that the scheduler's thread is up and idle. Later checks count on
        // this starting point, such as the single wait expected after refused additions.
        ASSERT_TRUE(clock_.awaitWaits(1)) << "the scheduler never went idle";
    }
    void TearDown() override {
        sched_.reset();
        TraceTest::TearDown();
    }
    // Adds a one-shot due at an offset from the current wall time; zero or a negative offset makes
    // it due at once. Adding inside settle lets callers look at the log or the deadline directly
    // afterwards.
    void *at(Named *n, long fromNowNs) {
        timespec when = plus(clock_.wallNow(), fromNowNs);
        void *h = nullptr;
        clock_.settle([&] { h = sched_->addOperation(n->name.c_str(), logged, n, &when); });
        return h;
    }
    // Adds a periodic operation. The period is in milliseconds, while the offsets of at and
    // advance are in nanoseconds.
    void *every(Named *n, unsigned int ms) {
        void *h = nullptr;
        clock_.settle([&] { h = sched_->addOperation(n->name.c_str(), logged, n, ms); });
        return h;
    }

    FakeClock clock_{ts(100, 0), ts(1800000000, 0)};
    std::unique_ptr<RMScheduleV1> sched_;
    Log log_;
};

TEST_F(ScheduleTest, WithNothingToDoItSleepsForAWeek) {
    // A week is 7 * 24 * 3600 = 604800 s, counted from the monotonic start at 100 s.
    EXPECT_EQ(clock_.deadline(), ts(100 + 604800, 0));
}

void noteStackSize(void *token) {
    pthread_attr_t attributes;
    size_t size = 0;
    // Asks for the stack of the calling thread, which is the one that runs operations. If the
    // query fails, size stays 0 and the test fails on it.
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    *static_cast<size_t *>(token) = size;
}

TEST_F(ScheduleTest, OperationsRunOnAStackOfTheSchedulersOwnSize) {
    size_t size = 0;
    timespec when = clock_.wallNow();
    clock_.settle([&] { sched_->addOperation("stack", noteStackSize, &size, &when); });
    // At least, not exactly: the system may report more than was asked for.
    EXPECT_GE(size, size_t{RMScheduleV1::kStackSize});
}

TEST_F(ScheduleTest, RunsWhatIsDueWithin20Microseconds) {
    Named past{&log_, "past"}, soon{&log_, "soon"}, later{&log_, "later"};
    // Five seconds overdue, and still run rather than dropped.
    at(&past, -5000000000L);
    EXPECT_EQ(log_.get(), std::vector<std::string>{"past"});
    // 15000 ns is 15 microseconds ahead, inside the 20 that count as due, so it runs without the
    // clock moving. The next one, 25 microseconds ahead, has to wait.
    at(&soon, 15000);
    EXPECT_EQ(log_.get(), (std::vector<std::string>{"past", "soon"}));
    at(&later, 25000);
    EXPECT_EQ(log_.get().size(), 2u);
    // The operation was given in wall time, but the sleep ends in monotonic time: 100 s plus 25000
    // ns.
    EXPECT_EQ(clock_.deadline(), ts(100, 25000));
    clock_.advance(25000);
    EXPECT_EQ(log_.get(), (std::vector<std::string>{"past", "soon", "later"}));
    // One-shots are gone: the scheduler sleeps for a week again.
    EXPECT_EQ(clock_.deadline(), ts(100 + 604800, 25000));
}

TEST_F(ScheduleTest, PeriodsCountFromTheAddingAndCarryIntoTheNextSecond) {
    struct Case {
        timespec added;
        unsigned int period;
        timespec due;
    };
    // The sums cross a second in different ways: 999500000 ns + 1 ms gives 1000500000 ns, so 101 s
    // and 500000 ns; 101.5 s + 500 ms lands exactly on 102 s with no nanoseconds left; 2500 ms
    // holds whole seconds of its own.
    const Case cases[] = {
        {ts(100, 999500000), 1, ts(101, 500000)},
        {ts(101, 500000000), 500, ts(102, 0)},
        {ts(102, 0), 2500, ts(104, 500000000)},
    };
    Named n{&log_, "tick"};
    for (const auto &c : cases) {
        // Moves the clock by the difference to the wanted time. From 100.9995 s to 101.5 s this is
        // 1000000000 - 499500000 = 500500000 ns, so a negative nanosecond part is fine.
        clock_.advance((c.added.tv_sec - clock_.monotonicNow().tv_sec) * 1000000000L +
                       (c.added.tv_nsec - clock_.monotonicNow().tv_nsec));
        ASSERT_EQ(clock_.monotonicNow(), c.added);
        void *h = every(&n, c.period);
        EXPECT_EQ(clock_.deadline(), c.due);
        // Removing wakes nobody.
        sched_->removeOperation(h);
    }
    EXPECT_TRUE(log_.get().empty());
}

TEST_F(ScheduleTest, PeriodicDueTimesAdvanceFromThePreviousDueTime) {
    Named n{&log_, "tick"};
    every(&n, 10);
    clock_.advance(10000000);
    EXPECT_EQ(log_.get().size(), 1u);
    EXPECT_EQ(clock_.deadline(), ts(100, 20000000));
    // Fallen behind by three periods: one run per pass until caught up.
    clock_.advance(35000000);
    // The clock stands at 45 ms, so the runs due at 20, 30 and 40 ms are made up for, and with the
    // one at 10 ms that is four. The next is due at 50 ms, not 10 ms after the last run.
    EXPECT_EQ(log_.get().size(), 4u);
    EXPECT_EQ(clock_.deadline(), ts(100, 50000000));
}

TEST_F(ScheduleTest, NewestRunsFirstInAPass) {
    Named a{&log_, "a"}, b{&log_, "b"}, c{&log_, "c"};
    at(&a, 1000000);
    at(&b, 1000000);
    at(&c, 1000000);
    clock_.advance(1000000);
    EXPECT_EQ(log_.get(), (std::vector<std::string>{"c", "b", "a"}));
}

// Removes its own operation from inside the callback, on the scheduler's thread. The handle must
// be stored before the first run; with a 1 ms period nothing runs until the test advances the
// clock.
struct SelfRemoving : RMCallbackV1 {
    RMScheduleV1 *sched = nullptr;
    void *handle = nullptr;
    std::atomic<int> calls{0};
    void callback(void *) override {
        ++calls;
        sched->removeOperation(handle);
    }
};

TEST_F(ScheduleTest, AnOperationMayRemoveItselfAndNeverRunsAgain) {
    SelfRemoving op;
    op.sched = sched_.get();
    clock_.settle([&] { op.handle = sched_->addOperation("self", &op, nullptr, 1u); });
    clock_.advance(1000000);
    EXPECT_EQ(op.calls.load(), 1);
    clock_.advance(1000000);
    EXPECT_EQ(op.calls.load(), 1);
    // The week now counts from 100.002 s, the time after both advances.
    EXPECT_EQ(clock_.deadline(), ts(100 + 604800, 2000000));
    EXPECT_EQ(with_id(records(), 24).size(), 1u);
}

TEST_F(ScheduleTest, HandlesOfGoneOperationsRemoveNothing) {
    Named once{&log_, "once"}, tick{&log_, "tick"};
    void *gone = at(&once, 0);
    ASSERT_EQ(log_.get().size(), 1u);
    void *alive = every(&tick, 1);
    // If the new operation got the old handle again, removing the gone one would take the live
    // tick with it.
    EXPECT_NE(alive, gone);
    sched_->removeOperation(gone);
    clock_.advance(1000000);
    EXPECT_EQ(log_.get(), (std::vector<std::string>{"once", "tick"}));
}

void throwing(void *token) {
    // Counts before throwing, so failed runs are counted too.
    ++*static_cast<std::atomic<int> *>(token);
    throw std::runtime_error("callback failed");
}

TEST_F(ScheduleTest, AnExceptionOfAnOperationIsTracedAndTheSchedulerGoesOn) {
    std::atomic<int> calls{0};
    clock_.settle([&] { sched_->addOperation("thrower", throwing, &calls, 1u); });
    clock_.advance(1000000);
    clock_.advance(1000000);
    EXPECT_EQ(calls.load(), 2);
    auto failures = with_id(records(), 28);
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].strings, (std::vector<std::string>{"thrower", "callback failed"}));
    // Each run is bracketed by its records.
    EXPECT_EQ(with_id(records(), 26).size(), 2u);
    // The closing records are as many as the opening ones although both runs threw.
    EXPECT_EQ(with_id(records(), 27).size(), 2u);
}

TEST_F(ScheduleTest, AStepOfTheWallClockChangesNothing) {
    Named tick{&log_, "tick"}, once{&log_, "once"};
    every(&tick, 1);
    // Due at wall time plus 10 ms, which the steps below must not shift: the time left is fixed on
    // the monotonic clock.
    at(&once, 10000000);
    clock_.stepWall(3600L * 1000000000L);   // forward an hour
    clock_.stepWall(-7200L * 1000000000L);  // and back two
    clock_.advance(1000000);
    EXPECT_EQ(log_.get(), std::vector<std::string>{"tick"});
    // Nine periods later: the tick catches up once per pass, the one-shot
    // runs at its time.
    clock_.advance(9000000);
    auto order = log_.get();
    // One tick at 1 ms and nine more for 2 to 10 ms make ten.
    EXPECT_EQ(std::count(order.begin(), order.end(), "tick"), 10);
    EXPECT_EQ(std::count(order.begin(), order.end(), "once"), 1);
}

TEST_F(ScheduleTest, AddAndRemoveAreTraced) {
    Named n{&log_, "traced"};
    void *h = every(&n, 5);
    sched_->removeOperation(h);
    auto all = records();
    std::vector<std::uint32_t> ids;
    for (const auto &r : all) ids.push_back(r.id);
    // Adding leaves 22 and 23, removing 24 and 25. The name is in 24 and the new handle in 23.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{22, 23, 24, 25}));
    EXPECT_EQ(with_id(all, 24)[0].strings, std::vector<std::string>{"traced"});
    ASSERT_EQ(with_id(all, 23)[0].values.size(), 1u);
    EXPECT_EQ(with_id(all, 23)[0].values[0], reinterpret_cast<std::uintptr_t>(h));
}

TEST_F(ScheduleTest, RefusesWhatItCannotRun) {
    struct Case {
        const char *what;
        std::function<void()> add;
        int code;
    };
    RMScheduleV1 &s = *sched_;
    SelfRemoving object;
    timespec now = clock_.wallNow();
    // Several cases pass more than one bad argument, so the code shows which check comes first.
    // Periodic additions look at the period, then the name, then the function; one-shots look at
    // the function before the name. The codes are 0x18008 for the period, 0x18007 for the function
    // or object and 0x18009 for the name.
    const Case cases[] = {
        {"period 0 before the name", [&] { s.addOperation(nullptr, logged, nullptr, 0u); },
         0x18008},
        {"one-shot: function before name",
         [&] { s.addOperation(nullptr, static_cast<void (*)(void *)>(nullptr), nullptr, &now); },
         0x18007},
        {"one-shot without name", [&] { s.addOperation(nullptr, logged, nullptr, &now); }, 0x18009},
        {"periodic: name before function",
         [&] { s.addOperation(nullptr, static_cast<void (*)(void *)>(nullptr), nullptr, 1u); },
         0x18009},
        {"periodic without function",
         [&] { s.addOperation("x", static_cast<void (*)(void *)>(nullptr), nullptr, 1u); },
         0x18007},
        {"object without name", [&] { s.addOperation(nullptr, &object, nullptr, &now); }, 0x18009},
        {"no object",
         [&] { s.addOperation("x", static_cast<RMCallbackV1 *>(nullptr), nullptr, 1u); }, 0x18007},
    };
    for (const auto &c : cases) {
        try {
            c.add();
            ADD_FAILURE() << c.what;
        } catch (const CErrorExceptionV1 &e) {
            EXPECT_EQ(e.getErrorCode(), c.code) << c.what;
        }
    }
    EXPECT_EQ(clock_.waits(), 1);  // nothing was added
}

// Destruction waits for the running operation instead of cutting it off.
struct Blocking : RMCallbackV1 {
    std::mutex m;
    std::condition_variable cv;
    bool started = false, release = false, finished = false;
    void callback(void *) override {
        std::unique_lock<std::mutex> l(m);
        started = true;
        cv.notify_all();
        // Waiting lets go of the mutex, so the test can set release. The bound ends the wait if
        // release never comes, and finished then stays false.
        cv.wait_for(l, kBound, [&] { return release; });
        finished = release;
    }
};

TEST(ScheduleStopTest, DestructionWaitsForTheRunningOperation) {
    FakeClock clock(ts(100, 0), ts(1800000000, 0));
    auto *sched = new RMScheduleV1(&clock);
    Blocking op;
    timespec now = clock.wallNow();
    sched->addOperation("blocking", &op, nullptr, &now);
    {
        std::unique_lock<std::mutex> l(op.m);
        // Destruction must start while the operation is running, so the test first waits for it to
        // report its start.
        ASSERT_TRUE(op.cv.wait_for(l, kBound, [&] { return op.started; }));
    }
    std::atomic<bool> destroying{false}, destroyed{false};
    std::thread destroyer([&] {
        destroying = true;
        delete sched;
        destroyed = true;
    });
    while (!destroying) std::this_thread::yield();
    // The operation is still held by release, so a finished destruction here would mean that it
    // did not wait.
    EXPECT_FALSE(destroyed.load());
    {
        std::lock_guard<std::mutex> l(op.m);
        op.release = true;
    }
    op.cv.notify_all();
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
    std::lock_guard<std::mutex> l(op.m);
    EXPECT_TRUE(op.finished);
}

TEST(ScheduleSystemClockTest, RunsOnTheSystemClocks) {
    RMScheduleV1 sched;
    std::mutex m;
    std::condition_variable cv;
    int ticks = 0;
    struct Token {
        std::mutex *m;
        std::condition_variable *cv;
        int *ticks;
    } token{&m, &cv, &ticks};
    auto tick = [](void *t) {
        auto *k = static_cast<Token *>(t);
        std::lock_guard<std::mutex> l(*k->m);
        ++*k->ticks;
        k->cv->notify_all();
    };
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // The unary plus turns the captureless lambda into a plain function pointer, the callback form
    // that addOperation takes.
    sched.addOperation("now", +tick, &token, &now);
    sched.addOperation("every 2 ms", +tick, &token, 2u);
    std::unique_lock<std::mutex> l(m);
    // The one-shot gives a single tick, so four need at least three runs of the periodic one.
    // Waiting releases m, which each tick has to lock.
    EXPECT_TRUE(cv.wait_for(l, kBound, [&] { return ticks >= 4; }));
}

}  // namespace
}  // namespace rmftest
