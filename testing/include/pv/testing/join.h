// A test's thread that is joined on every way out of its scope. A failed
// ASSERT returns from the test early; a std::thread still joinable then ends
// the whole process ("terminate called without an active exception") and
// the failure's message with it.
#ifndef PV_TESTING_JOIN_H
#define PV_TESTING_JOIN_H

#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace pv::testing {

class ScopedThread {
  public:
    // release runs before the join on an early way out only: it lets a
    // thread that waits on the test end (a gate opened, a stop asked).
    template <class F>
    explicit ScopedThread(F &&body, std::function<void()> release = {})
        : release_(std::move(release)), thread_(std::forward<F>(body)) {}
    ScopedThread(const ScopedThread &) = delete;
    ScopedThread &operator=(const ScopedThread &) = delete;
    ~ScopedThread() {
        if (!thread_.joinable()) return;
        if (release_) release_();
        thread_.join();
    }
    void join() { thread_.join(); }
    bool joinable() const { return thread_.joinable(); }

  private:
    std::function<void()> release_;
    std::thread thread_;
};

// The same for a test's vector of threads: on an early way out, release
// runs and every thread still joinable is joined.
class JoinAll {
  public:
    explicit JoinAll(std::vector<std::thread> &threads, std::function<void()> release = {})
        : threads_(threads), release_(std::move(release)) {}
    JoinAll(const JoinAll &) = delete;
    JoinAll &operator=(const JoinAll &) = delete;
    ~JoinAll() {
        bool left = false;
        for (const std::thread &t : threads_) left = left || t.joinable();
        if (!left) return;
        if (release_) release_();
        for (std::thread &t : threads_)
            if (t.joinable()) t.join();
    }

  private:
    std::vector<std::thread> &threads_;
    std::function<void()> release_;
};

}  // namespace pv::testing

#endif
