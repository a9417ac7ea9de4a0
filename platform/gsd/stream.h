// What a daemon does with the cluster's ordered stream: the membership
// rounds that decide which state the members keep (heal.h), the snapshot
// transfer, the messages held meanwhile, and each event applied to the
// protocol machine. Every daemon runs one over its own machine; the daemon
// around it owns the sockets and the bus.
#ifndef PV_GSD_STREAM_H
#define PV_GSD_STREAM_H

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bus.h"
#include "heal.h"
#include "machine.h"

namespace pv::gsd {

enum Kind : uint8_t {
    kRequest = 1,
    kGone = 2,
    kTimeout = 3,
    kResponsive = 4,
    kSync = 5,
    kSnap = 6,
    kDown = 7  // never sent: a daemon that left, held in line with the messages
};

// A stream message: kind (1 byte), the connection's node (2), its daemon's
// pid (4) and number (4), then the kind's payload.
constexpr std::size_t kEventHead = 11;
std::string event(Kind k, Conn c, const std::string &payload);

class Stream {
  public:
    struct Hooks {
        std::function<void(const std::string &)> send;  // multicast into the stream
        // This daemon's state lost a round: close every client, announcing
        // each (kGone) through send.
        std::function<void()> drop_clients;
        std::function<void()> flush;  // the machine may have outputs and timers
        std::function<void(const std::string &)> log;
    };
    Stream(Peer self, Machine &m, Hooks h) : self_(self), m_(m), h_(std::move(h)) {}

    void deliver(uint16_t from, const std::string &msg);
    void confchg(const std::vector<Peer> &members, const std::vector<Peer> &left,
                 const std::vector<Peer> &joined);

    // Part of the cluster's state: clients may connect.
    bool ready() const { return synced_ && !in_round_ && !await_snap_; }
    // Holds a state of its own (time-outs it sees count).
    bool holds_state() const { return synced_ && !await_snap_; }

  private:
    void apply(const std::string &msg);
    void start_round();
    void sync_done();

    Peer self_;
    Machine &m_;
    Hooks h_;
    bool synced_ = false;
    bool in_round_ = false;
    bool await_snap_ = false;
    std::vector<uint16_t> view_;  // members at the last settled view
    std::set<uint16_t> members_;  // corosync's members, as this daemon last heard
    std::set<Peer> daemons_;      // and their daemons, which a round's reports name
    std::set<uint16_t> expect_;
    std::map<uint16_t, SyncReport> got_;
    std::vector<std::string> held_;
    std::vector<uint16_t> pending_view_;
    // The last round's leader, and the nodes whose connections the winning
    // state still holds but whose daemons dropped them: taken out where the
    // leader's snapshot lies in the stream, alike on every daemon.
    uint16_t heal_leader_ = 0;
    std::vector<uint16_t> heal_down_;
};

}  // namespace pv::gsd

#endif
