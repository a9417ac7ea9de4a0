// The pace of a lost session's rebuild, and a request's bounded wait for the
// manager's own session, on a clock that the test moves.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "ERLocalSession.h"

namespace {

using Clock = ERLocalSession::Clock;
using std::chrono::milliseconds;

TEST(RetryBackoff, StartsSoonDoublesAndStaysAtTenSecondsUntilReset) {
    ERRetryBackoff backoff;
    std::vector<unsigned> waits;
    for (int i = 0; i < 9; ++i) waits.push_back(backoff.next());
    EXPECT_EQ(waits, (std::vector<unsigned>{200, 400, 800, 1600, 3200, 6400, 10000, 10000, 10000}));
    backoff.reset();
    EXPECT_EQ(backoff.next(), 200u);
}

TEST(RetryBackoff, OnlyResultsOfAGoneSessionCountAsLost) {
    struct Case {
        int rc;
        bool lost;
    } cases[] = {{0, false}, {1, false}, {2, true},   {3, true},  {4, true},
                 {5, true},  {6, false}, {15, false}, {18, false}};
    for (const Case &c : cases) EXPECT_EQ(ERSessionLost(c.rc), c.lost) << c.rc;
}

// Time that passes only when waited: each wait runs the test's step (with
// the session's lock released, as a real wait would) and then jumps to the
// deadline unless the step notified.
class SteppedTime : public ERLocalSession::Time {
  public:
    Clock::time_point now() override { return itsNow; }
    void waitUntil(std::condition_variable &, std::unique_lock<std::mutex> &lock,
                   Clock::time_point deadline) override {
        ++waits;
        lock.unlock();
        bool woken = step ? step() : false;
        lock.lock();
        if (!woken) itsNow = deadline;
    }
    void advance(milliseconds by) { itsNow += by; }
    milliseconds elapsed() const {
        return std::chrono::duration_cast<milliseconds>(itsNow - itsStart);
    }
    // Returns true when it woke the waiter.
    std::function<bool()> step;
    int waits = 0;

  private:
    Clock::time_point itsStart = Clock::time_point{} + std::chrono::hours(1);
    Clock::time_point itsNow = itsStart;
};

class LocalSession : public ::testing::Test {
  protected:
    void SetUp() override { local.setTime(&time); }
    SteppedTime time;
    ERLocalSession local;
};

TEST_F(LocalSession, AStandingSessionIsTakenWithoutWaiting) {
    local.set(7);
    EXPECT_EQ(local.standing(), 7u);
    EXPECT_EQ(local.await(local.requestDeadline()), 7u);
    EXPECT_EQ(time.waits, 0);
}

TEST_F(LocalSession, ALostSessionIsAwaitedFiveSecondsAndThenNoneIsGiven) {
    local.set(7);
    local.lost(7);
    EXPECT_EQ(local.standing(), 0u);
    EXPECT_EQ(local.handle(), 7u) << "the old handle is still known";
    Clock::time_point deadline = local.requestDeadline();
    EXPECT_EQ(local.await(deadline), 0u);
    EXPECT_EQ(time.elapsed(), milliseconds(5000));
    EXPECT_TRUE(local.expired(deadline));
}

TEST_F(LocalSession, NoSessionYetIsAwaitedAsALostOne) {
    EXPECT_EQ(local.await(local.requestDeadline()), 0u);
    EXPECT_EQ(time.elapsed(), milliseconds(5000));
}

TEST_F(LocalSession, ARebuildDuringTheWaitEndsItWithTheNewSession) {
    local.set(7);
    local.lost(7);
    Clock::time_point deadline = local.requestDeadline();
    time.step = [&] {
        time.advance(milliseconds(300));
        local.set(9);
        return true;
    };
    EXPECT_EQ(local.await(deadline), 9u);
    EXPECT_EQ(time.elapsed(), milliseconds(300));
    EXPECT_FALSE(local.expired(deadline));
}

TEST_F(LocalSession, AFailedRebuildKeepsTheWaitGoing) {
    local.set(7);
    local.lost(7);
    int steps = 0;
    time.step = [&] {
        time.advance(milliseconds(1000));
        // A wake without a session (the rebuild failed) waits on.
        return ++steps < 3;
    };
    EXPECT_EQ(local.await(local.requestDeadline()), 0u);
    EXPECT_EQ(time.waits, 3);
    EXPECT_EQ(time.elapsed(), milliseconds(5000));
}

TEST_F(LocalSession, TheLossOfAnOlderSessionLeavesANewerOneStanding) {
    local.set(7);
    local.set(9);
    local.lost(7);
    EXPECT_EQ(local.standing(), 9u);
    local.lost(9);
    EXPECT_EQ(local.standing(), 0u);
}

}  // namespace
