// The manager's own session with the local hubd as its requests see it,
// and the pace at which a lost session is rebuilt.
//
// hubd restarts in moments, but its new socket listens only a little after
// the old session is seen lost, so the first rebuild usually fails. The
// rebuild is tried again soon and then less and less often
// (ERRetryBackoff), so that a quick restart heals within a fraction of a
// second while a hubd that stays away is not hammered.
//
// A request that needs the session (hubd judging a definition) finds it
// lost between the notice and the rebuild; it waits a bounded time for the
// rebuild (ERLocalSession::await) rather than fail at once, and when none
// comes it says that hubd could not be reached: the library's message
// about the manager's own handle would read as a fault of the user's
// request.
#ifndef PV_ER_LOCAL_SESSION_H
#define PV_ER_LOCAL_SESSION_H

#include <pv/mc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

// The waits between two tries to rebuild a lost session: 200 ms, then
// doubled each time up to 10 s.
class ERRetryBackoff {
  public:
    static constexpr unsigned kFirstMs = 200;
    static constexpr unsigned kMaxMs = 10000;
    // The wait before the next try, in milliseconds.
    unsigned next();
    // A rebuild succeeded: the next loss starts again from the first wait.
    void reset() { itsNextMs = kFirstMs; }

  private:
    unsigned itsNextMs = kFirstMs;
};

// True for the client library's results that mean the session itself is
// gone (none could be had, interrupted, ended, or a handle no longer
// valid), as against a refusal of the request.
bool ERSessionLost(int rc);

class ERLocalSession {
  public:
    using Clock = std::chrono::steady_clock;
    // How long a request waits for a lost session to be rebuilt.
    static constexpr std::chrono::milliseconds kRequestWait{5000};

    // The clock and the wait on the condition, which tests replace so that
    // a wait takes no real time.
    class Time {
      public:
        virtual ~Time() = default;
        virtual Clock::time_point now() { return Clock::now(); }
        // Waits for a notification or the deadline (spurious returns are
        // fine); lock is held on entry and on return.
        virtual void waitUntil(std::condition_variable &cond, std::unique_lock<std::mutex> &lock,
                               Clock::time_point deadline) {
            cond.wait_until(lock, deadline);
        }
    };

    ERLocalSession();
    ERLocalSession(const ERLocalSession &) = delete;
    ERLocalSession &operator=(const ERLocalSession &) = delete;

    // A session stands (0: none does); waiting requests take it.
    void set(mc_sess_hndl_t session);
    // The session was lost; a newer one that already stands is kept.
    void lost(mc_sess_hndl_t session);
    // The handle, standing or lost (0 when there never was one).
    mc_sess_hndl_t handle() const;
    // The handle while the session stands, else 0.
    mc_sess_hndl_t standing() const;
    // The standing session, waiting for one until deadline when there is
    // none; 0 when the deadline passed without one.
    mc_sess_hndl_t await(Clock::time_point deadline);
    // The deadline of a request that begins now.
    Clock::time_point requestDeadline() { return pItsTime->now() + kRequestWait; }
    bool expired(Clock::time_point deadline) { return pItsTime->now() >= deadline; }
    // Not owned; null restores the real clock.
    void setTime(Time *time) { pItsTime = time ? time : &itsRealTime; }

  private:
    mutable std::mutex itsMutex;
    std::condition_variable itsCond;
    mc_sess_hndl_t itsSession = 0;
    bool itsStands = false;
    Time itsRealTime;
    Time *pItsTime;
};

#endif
