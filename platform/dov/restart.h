// The restart budget of one subsystem: at most `limit` restarts within any
// `window_ms`. Times are the caller's (milliseconds of a monotonic clock), so
// the policy is tested on a virtual clock.
#ifndef DOV_RESTART_H
#define DOV_RESTART_H

#include <deque>

namespace dov {

class RestartBudget {
  public:
    RestartBudget(int limit, long long window_ms) : limit_(limit), window_ms_(window_ms) {}
    // Whether one more restart at now_ms stays within the budget; if so it
    // is counted.
    bool take(long long now_ms);
    // Restarts counted within the window that ends at now_ms.
    int used(long long now_ms);

  private:
    void forget(long long now_ms);
    int limit_;
    long long window_ms_;
    std::deque<long long> times_;  // restarts still inside the window, oldest first
};

}  // namespace dov

#endif
