// Which state a cluster keeps after a membership change brings in daemons:
// each member reports whether it holds state and the view it held it in;
// the decision is the same on every daemon, as they all see the same
// reports.
#ifndef PV_GSD_HEAL_H
#define PV_GSD_HEAL_H

#include <cstdint>
#include <map>
#include <vector>

namespace pv::gsd {

struct SyncReport {
    bool synced = false;
    std::vector<uint16_t> view;  // sorted members of the view the state was held in
};

struct HealDecision {
    bool any_state = false;         // false: nobody holds state, all start empty
    std::vector<uint16_t> view;     // the winning view
    uint16_t leader = 0;            // sends the snapshot
    std::vector<uint16_t> winners;  // keep their state
    std::vector<uint16_t> losers;   // held state of another view: close clients, take the snapshot
};

// The largest group of members that held state in the same view wins (ties:
// the group with the lowest member); its lowest member leads. Members of one
// view are only those that report the very same member set: corosync may
// show a node a cut that the others never saw, and its state then differs
// from theirs even where the lowest node of both views is the same.
HealDecision decide_heal(const std::map<uint16_t, SyncReport> &reports);

}  // namespace pv::gsd

#endif
