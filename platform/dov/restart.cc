/*
 * Counts restarts in a sliding window, dropping expired times before each count; callers must pass
 * times that never decrease.
 */
#include "restart.h"

namespace dov {

void RestartBudget::forget(long long now_ms) {
    while (!times_.empty() && now_ms - times_.front() >= window_ms_) times_.pop_front();
}

bool RestartBudget::take(long long now_ms) {
    forget(now_ms);
    // A refused restart is not recorded.
    if (static_cast<int>(times_.size()) >= limit_) return false;
    times_.push_back(now_ms);
    return true;
}

int RestartBudget::used(long long now_ms) {
    forget(now_ms);
    return static_cast<int>(times_.size());
}

}  // namespace dov
