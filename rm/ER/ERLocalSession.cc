/*
 * A mutex guards a handle and a flag for whether it stands, so a lost session keeps its handle
 * while callers needing a live one get 0.
 */
#include "ERLocalSession.h"

namespace {

// The client library's results for a session that is gone.
enum : int { kNoSession = 2, kInterrupted = 3, kEnded = 4, kBadHandle = 5 };

}  // namespace

unsigned ERRetryBackoff::next() {
    unsigned wait = itsNextMs;
    // Comparing with half the cap stops the doubling from passing it: 200, 400 and so on to 6400,
    // then 10000 because 6400 is over 5000.
    itsNextMs = itsNextMs >= kMaxMs / 2 ? kMaxMs : itsNextMs * 2;
    return wait;
}

bool ERSessionLost(int rc) {
    return rc == kNoSession || rc == kInterrupted || rc == kEnded || rc == kBadHandle;
}

ERLocalSession::ERLocalSession() : pItsTime(&itsRealTime) {}

void ERLocalSession::set(mc_sess_hndl_t session) {
    {
        std::lock_guard<std::mutex> hold(itsMutex);
        itsSession = session;
        itsStands = session != 0;
    }
    // Notified after the lock is released, so a woken waiter need not block on it.
    itsCond.notify_all();
}

void ERLocalSession::lost(mc_sess_hndl_t session) {
    std::lock_guard<std::mutex> hold(itsMutex);
    if (session == itsSession) itsStands = false;
}

mc_sess_hndl_t ERLocalSession::handle() const {
    std::lock_guard<std::mutex> hold(itsMutex);
    return itsSession;
}

mc_sess_hndl_t ERLocalSession::standing() const {
    std::lock_guard<std::mutex> hold(itsMutex);
    return itsStands ? itsSession : 0;
}

mc_sess_hndl_t ERLocalSession::await(Clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(itsMutex);
    while (!itsStands && pItsTime->now() < deadline) pItsTime->waitUntil(itsCond, hold, deadline);
    return itsStands ? itsSession : 0;
}
