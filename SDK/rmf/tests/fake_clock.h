// A clock for the framework's timed threads that moves only when the test
// says so. The thread's waits return when it is woken (an addition, a step
// of time, the stop); each wait is counted so that the test knows when a
// pass is over.
#ifndef PV_SDK_RMF_TESTS_FAKE_CLOCK_H
#define PV_SDK_RMF_TESTS_FAKE_CLOCK_H

#include <gtest/gtest.h>
#include <pv/rmf_schedule.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace rmftest {

inline constexpr auto kBound = std::chrono::seconds(10);  // every real wait ends by then

inline timespec ts(time_t sec, long nsec) {
    timespec t;
    t.tv_sec = sec;
    t.tv_nsec = nsec;
    return t;
}
inline timespec plus(timespec t, long ns) {
    long long total = static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec + ns;
    return ts(static_cast<time_t>(total / 1000000000LL), static_cast<long>(total % 1000000000LL));
}

class FakeClock : public RMScheduleClockV1 {
  public:
    FakeClock(timespec mono, timespec wall) : mono_(mono), wall_(wall) {}
    timespec monotonicNow() override {
        std::lock_guard<std::mutex> l(m_);
        return mono_;
    }
    timespec wallNow() override {
        std::lock_guard<std::mutex> l(m_);
        return wall_;
    }
    int waitUntil(pthread_cond_t *cond, pthread_mutex_t *mutex, const timespec &deadline) override {
        {
            std::lock_guard<std::mutex> l(m_);
            cond_ = cond;
            mutex_ = mutex;
            deadline_ = deadline;
            ++waits_;
        }
        idle_.notify_all();
        return pthread_cond_wait(cond, mutex);
    }

    int waits() {
        std::lock_guard<std::mutex> l(m_);
        return waits_;
    }
    timespec deadline() {
        std::lock_guard<std::mutex> l(m_);
        return deadline_;
    }
    // Until the scheduler has waited n times in all.
    bool awaitWaits(int n) {
        std::unique_lock<std::mutex> l(m_);
        return idle_.wait_for(l, kBound, [&] { return waits_ >= n; });
    }
    // Runs an action and waits for the pass it causes to end.
    template <typename F>
    void settle(F action) {
        int before = waits();
        action();
        ASSERT_TRUE(awaitWaits(before + 1)) << "the thread did not go idle again";
    }
    // Both clocks move on; under the scheduler's mutex, so that a waiting
    // scheduler cannot miss it.
    void advance(long ns) {
        settle([&] { step(ns, ns); });
    }
    void stepWall(long ns) {
        settle([&] { step(0, ns); });
    }

  private:
    void step(long monoNs, long wallNs) {
        pthread_mutex_t *mutex;
        pthread_cond_t *cond;
        {
            std::lock_guard<std::mutex> l(m_);
            mutex = mutex_;
            cond = cond_;
        }
        if (mutex) pthread_mutex_lock(mutex);
        {
            std::lock_guard<std::mutex> l(m_);
            mono_ = plus(mono_, monoNs);
            wall_ = plus(wall_, wallNs);
        }
        if (cond) pthread_cond_broadcast(cond);
        if (mutex) pthread_mutex_unlock(mutex);
    }

    std::mutex m_;
    std::condition_variable idle_;
    timespec mono_, wall_, deadline_{};
    pthread_cond_t *cond_ = nullptr;
    pthread_mutex_t *mutex_ = nullptr;
    int waits_ = 0;
};

}  // namespace rmftest

#endif
