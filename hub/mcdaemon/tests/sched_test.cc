// The timer scheduler on a virtual clock, and the wait queues.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "loop/loop.h"
#include "loop/sched.h"
#include "support.h"

namespace {

using hubd_test::kVirtual;
using hubd_test::VirtualTimer;

// These tests run the timer scheduler against a virtual clock that moves only when a test moves
// it, so due times can be compared as plain numbers. Callbacks append what ran and when to a
// shared list, and each test checks that list together with the loop flags and the armed deadline.
// The fixture installs the clock and resets the list, the flags and the time before each test. The
// later tests leave the clock aside and cover the element pool, the queue of waiters by key and
// the waiters of an instance, which move to an awake queue first and run when that queue is
// processed.
struct Ran {
    std::string name;
    double at;
};
std::vector<Ran> ran;
const char *names[] = {"first", "second", "third", "again"};

// which is an index into names, so only 0 to 3 may be scheduled with this callback.
void note(sched_arg which, sched_arg) { ran.push_back({names[which], VirtualTimer::now}); }

class Sched : public testing::Test {
  protected:
    void SetUp() override {
        sched_set_timer(&kVirtual);
        VirtualTimer::now = 0;
        // A deadline of -1 stands for no timer armed.
        VirtualTimer::deadline = -1;
        VirtualTimer::arms = 0;
        ran.clear();
        hubd_flags = 0;
        caught_alrm = 0;
    }
    // Takes the virtual clock out again, so the scheduler does not keep it beyond the test.
    void TearDown() override { sched_set_timer(nullptr); }
    hubd_test::Recorder recorder_;
};

TEST(SchedRound, DelaysRiseToHalfSeconds) {
    struct Case {
        double in, out;
    } cases[] = {{0.2, 0.5}, {0.5, 0.5},     {0.51, 1.0}, {1.7, 2.0},   {3.0, 3.0},
                 {0.0, 0.0}, {120.0, 120.0}, {2.25, 2.5}, {9.999, 10.0}};
    // Delays go up to the next multiple of 0.5: 0.51 becomes 1.0, while 3.0 and 0.0 stay. Halves
    // are exact in binary, so the results can be compared with EXPECT_EQ.
    for (const auto &c : cases) EXPECT_EQ(sched_round(c.in), c.out) << c.in;
}

TEST_F(Sched, ActionsRunWhenTheirRoundedDelayIsOver) {
    sched_action(note, 0, 0.2);
    EXPECT_EQ(VirtualTimer::deadline, 0.5);
    VirtualTimer::advance(0.4);
    EXPECT_TRUE(ran.empty());
    VirtualTimer::advance(0.1);
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0].at, 0.5);
    // Scheduled at 0.5 on the clock: 1.7 rounds to 2.0 and runs at 2.5, and 3.0 runs at 3.5.
    sched_action(note, 1, 1.7);
    sched_action(note, 2, 3.0);
    VirtualTimer::advance(2.0);
    VirtualTimer::advance(1.0);
    ASSERT_EQ(ran.size(), 3u);
    EXPECT_EQ(ran[1].at, 2.5);
    EXPECT_EQ(ran[2].at, 3.5);
    EXPECT_EQ(work_queue, nullptr);
    EXPECT_EQ(VirtualTimer::deadline, -1);
}

TEST_F(Sched, EqualDelaysRunFirstThirdSecond) {
    sched_action(note, 0, 5);
    sched_action(note, 1, 5);
    sched_action(note, 2, 5);
    VirtualTimer::advance(5);
    ASSERT_EQ(ran.size(), 3u);
    // The third action passes the second but not the first, so callers cannot count on equal
    // delays running in the order they were scheduled.
    EXPECT_EQ(ran[0].name, "first");
    EXPECT_EQ(ran[1].name, "third");
    EXPECT_EQ(ran[2].name, "second");
    for (const auto &r : ran) EXPECT_EQ(r.at, 5.0);
}

TEST_F(Sched, WhatIsLeftOfTheTimerIsRoundedToHalfSeconds) {
    struct Case {
        double elapsed;   // since the first action (10 s) was scheduled
        double first_at;  // 6.8 s left count as 7, 6.4 s as 6.5, 6.1 s as 6
    } cases[] = {{3.2, 10.2}, {3.6, 10.1}, {3.9, 9.9}};
    for (const auto &c : cases) {
        // Each row needs the clock back at 0 and an empty list, which the fixture does only once
        // per test.
        SetUp();
        sched_action(note, 0, 10);
        VirtualTimer::advance(c.elapsed);
        // One second is shorter than what is left of the first action, so this one goes to the
        // front and the running timer has to be read. After 3.2 s, 6.8 s are left and count as 7,
        // giving 3.2 + 7 = 10.2. This goes to the nearest half, whereas new delays go up.
        sched_action(note, 1, 1);
        VirtualTimer::advance(1);
        // Eight seconds in small steps carry the clock past the latest expected time, 10.2.
        for (int i = 0; i < 80; ++i) VirtualTimer::advance(0.1);
        ASSERT_EQ(ran.size(), 2u) << c.elapsed;
        EXPECT_EQ(ran[0].name, "second");
        EXPECT_NEAR(ran[0].at, c.elapsed + 1, 1e-9) << c.elapsed;
        EXPECT_NEAR(ran[1].at, c.first_at, 1e-6) << c.elapsed;
    }
}

int self_runs;
void again(sched_arg, sched_arg) {
    ran.push_back({"again", VirtualTimer::now});
    // Schedules itself again after the first and second run and stops at the third, so the queue
    // runs dry.
    if (++self_runs < 3) sched_action(again, 0, 2);
}

TEST_F(Sched, ACallbackThatSchedulesItselfIsInsertedAfterTheWalk) {
    self_runs = 0;
    sched_action(again, 0, 2);
    sched_action(note, 0, 3);
    // Ten seconds cover everything: the callback at 2, 4 and 6, each 2 s after the last, and the
    // other action at 3 in between.
    for (int i = 0; i < 20; ++i) VirtualTimer::advance(0.5);
    ASSERT_EQ(ran.size(), 4u);
    EXPECT_EQ(ran[0].at, 2.0);
    EXPECT_EQ(ran[1].name, "first");
    EXPECT_EQ(ran[1].at, 3.0);
    EXPECT_EQ(ran[2].at, 4.0);
    EXPECT_EQ(ran[3].at, 6.0);
}

TEST_F(Sched, ADelayOfZeroSkipsTheNextWait) {
    sched_action(note, 0, 0);
    // No timer is armed for a zero delay. The action is marked as due by setting caught_alrm, as
    // if the alarm had come, and the flag keeps the loop from blocking.
    EXPECT_TRUE(hubd_flags & HUBD_SKIP_WAIT);
    EXPECT_EQ(caught_alrm, 1);
    EXPECT_EQ(VirtualTimer::deadline, -1);
    // The loop runs it in its next iteration without blocking in select.
    init_call_tables();
    ctrl_loop_once();
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0].at, 0.0);
    EXPECT_FALSE(hubd_flags & HUBD_SKIP_WAIT);
}

void schedule_zero(sched_arg, sched_arg) {
    ran.push_back({"outer", VirtualTimer::now});
    sched_action(note, 1, 0);
}

TEST_F(Sched, ADelayOfZeroFromACallbackRunsInTheNextIteration) {
    sched_action(schedule_zero, 0, 1);
    sched_action(note, 2, 4);
    // The clock is moved by hand and the alarm marked as caught, so that exactly one pass over the
    // work queue can be observed.
    VirtualTimer::now += 1;
    caught_alrm = 1;
    // Cleared so that the check after the pass shows the callback's own zero delay setting it.
    hubd_flags &= ~HUBD_SKIP_WAIT;
    sched_process_work_queue();
    ASSERT_EQ(ran.size(), 1u);
    // Not left waiting for the timer: the next iteration runs it at once.
    EXPECT_TRUE(hubd_flags & HUBD_SKIP_WAIT);
    EXPECT_EQ(caught_alrm, 1);
    VirtualTimer::run_due();
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[1].name, "second");
    // The action of 4 s was scheduled at 0 and keeps its time: at 1, three seconds are left.
    EXPECT_EQ(VirtualTimer::deadline, 4.0);
}

TEST_F(Sched, ElementsComeFromChunksOfSixteen) {
    // Earlier tests may have left free elements, so only differences from here count.
    int s0 = counter(DC_SCHED_Q_ELEMENTS), f0 = counter(DC_FREE_Q_ELEMENTS);
    std::vector<wwq_elem *> taken;
    for (int i = 0; i < 17; ++i) taken.push_back(alloc_wwq());
    // With 1 to 15 elements free beforehand one chunk is enough and the free count changes by 16 -
    // 17 = -1; with none free two chunks are made and it changes by 32 - 17 = 15.
    int made = counter(DC_SCHED_Q_ELEMENTS) - s0;
    EXPECT_EQ(made % 16, 0);
    EXPECT_GE(made, 16);  // 17 cannot all come from what one chunk left free
    EXPECT_EQ(counter(DC_FREE_Q_ELEMENTS) - f0, made - 17);
    for (auto *e : taken) free_wwq(e);
    // Returned elements go to the free count and stay part of the total, ready for the next use.
    EXPECT_EQ(counter(DC_FREE_Q_ELEMENTS) - f0, made);
    // A timed action takes one and gives it back once it has run.
    sched_action(note, 0, 1);
    EXPECT_EQ(counter(DC_FREE_Q_ELEMENTS) - f0, made - 1);
    VirtualTimer::advance(1);
    EXPECT_EQ(ran.size(), 1u);
    EXPECT_EQ(counter(DC_FREE_Q_ELEMENTS) - f0, made);
}

std::vector<std::string> woken;
void wake(const void *, sched_arg arg, sched_arg value) {
    woken.push_back(std::to_string(arg) + ":" + std::to_string(value));
    // Waits and wakes from inside a running callback. The new waiter joins the awake queue while
    // it is being worked off and still runs in that pass; its argument is 9, so it does not repeat
    // this.
    if (arg == 1) {
        static int key2;
        sched_wait(wake, &key2, 9);
        sched_wakeup(&key2, 9, 99);  // run in the same pass
    }
}

TEST_F(Sched, WakeupMovesMatchingWaitersAndCancelReachesTheAwakeQueue) {
    woken.clear();
    // Only the addresses serve as keys; the values are never read.
    int key, other;
    sched_wait(wake, &key, 1);
    sched_wait(wake, &other, 1);
    sched_wait(wake, &key, 2);
    sched_wait(wake, &key, 3);
    sched_wakeup(&key, 2, 20);
    EXPECT_TRUE(hubd_flags & HUBD_AWAKE);
    sched_wakeup(&key, -1, 30);  // every other waiter of the key
    sched_cancel_wait(&key, 3);  // already woken, not yet run
    sched_process_awake_queue();
    // Argument 2 was woken first, then 1. Argument 3 was cancelled while awake, and 9 was added by
    // the callback of 1. The waiter on other has the same argument 1 but another key, so it stays.
    EXPECT_EQ(woken, (std::vector<std::string>{"2:20", "1:30", "9:99"}));
    EXPECT_FALSE(hubd_flags & HUBD_AWAKE);
    sched_cancel_wait(&other, -1);
    EXPECT_EQ(wait_queue.head, nullptr);
    EXPECT_EQ(wait_queue.tail, nullptr);
}

std::vector<std::string> queries;
TEST_F(Sched, InstanceWaitersWakeWhenTheirValuesAreThere) {
    queries.clear();
    sched_set_query_wait([](void *, void *q, sched_arg status, sched_arg arg) {
        queries.push_back(std::string(static_cast<const char *>(q)) + " " + std::to_string(status) +
                          " " + std::to_string(arg));
    });
    // One bit per value in two words: a needs bit 0 of the first word, which is set, and b also
    // needs bit 2 of the second, which is not.
    static pv_uint32_t available[2] = {0x1, 0x0};
    static const pv_uint32_t needs_a[2] = {0x1, 0x0}, needs_b[2] = {0x1, 0x4};
    int instance;
    sched_inst_waiters w = {};
    w.bits = available;
    // The length is in bytes: two 32-bit words.
    w.bits_len = 8;
    sched_wait_ri(&instance, &w, const_cast<char *>("a"), needs_a, 5);
    sched_wait_ri(&instance, &w, const_cast<char *>("b"), needs_b, 6);
    EXPECT_EQ(w.flags, SCHED_HAS_WAITERS);
    sched_wakeup_ri(&instance, &w, 0);
    EXPECT_TRUE(hubd_flags & HUBD_QRY_AWAKE);
    EXPECT_TRUE(w.flags & SCHED_HAS_WAITERS);  // b still misses a value
    sched_process_qry_awake_queue();
    // The entry is the query, the status given to the wakeup and the waiter's own argument.
    EXPECT_EQ(queries, (std::vector<std::string>{"a 0 5"}));
    sched_wakeup_ri(&instance, &w, 1);  // everyone, values or not
    // The flag goes only when the last waiter has left the list.
    EXPECT_EQ(w.flags, 0);
    EXPECT_EQ(w.head, nullptr);
    sched_process_qry_awake_queue();
    EXPECT_EQ(queries.back(), "b 1 6");
    int stranger;
    sched_wait_ri(&stranger, &w, const_cast<char *>("c"), needs_a, 0);
    // The list holds a waiter of another instance than the one named here, which ends the process
    // with code 1. EXPECT_EXIT runs the call in a child process, so the test program goes on.
    EXPECT_EXIT(sched_wakeup_ri(&instance, &w, 0), testing::ExitedWithCode(1), "");
}

}  // namespace
