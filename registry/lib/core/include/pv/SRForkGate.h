// Keeps fork away from the registry core's locks. A thread is busy from
// the moment it starts to take a core lock (a mutex, a readers/writer lock,
// a counted reference's count) until it holds none; a fork waits until no
// thread but the forking one is busy, and no idle thread becomes busy until
// the fork is done. So a child never inherits a core lock, or the state it
// guards, held mid-update by a thread the child does not have.
//
// Lock order of a fork: the procedural interface's locks (its prepare
// handler runs first), then the gate's mutex, held across fork.
#ifndef PV_SRFORKGATE_H
#define PV_SRFORKGATE_H

#include <pv/SRString.h>

class SR_API SRForkGate {
  public:
    // A thread about to take a core lock; the outermost call waits while a
    // fork is pending.
    static void enter();
    // The matching end, on the same thread.
    static void leave();
    // Forks waiting for busy threads to leave, for tests.
    static int forksWaiting();
};

// enter and leave for one scope.
class SR_API SRForkGateScope {
  public:
    SRForkGateScope() { SRForkGate::enter(); }
    SRForkGateScope(const SRForkGateScope &) = delete;
    SRForkGateScope &operator=(const SRForkGateScope &) = delete;
    ~SRForkGateScope() { SRForkGate::leave(); }
};

#endif
