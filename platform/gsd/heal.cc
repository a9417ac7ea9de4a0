/*
 * Decides whose state survives when daemons report different views: the view shared by the most
 * synced reporters wins, and all other reporters, unsynced ones included, are losers.
 */
#include "heal.h"

namespace pv::gsd {

HealDecision decide_heal(const std::map<uint16_t, SyncReport> &reports) {
    // view -> its reporters, in node order (the map is ordered)
    std::map<std::vector<uint16_t>, std::vector<uint16_t>> by_view;
    for (const auto &[n, r] : reports)
        if (r.synced) by_view[r.view].push_back(n);
    HealDecision d;
    if (by_view.empty()) return d;
    const std::vector<uint16_t> *best = nullptr;
    const std::vector<uint16_t> *best_nodes = nullptr;
    // Equal counts go to the side with the lowest node: {1,4} beats {2,3}. Each list is ascending,
    // so front() is its lowest.
    for (const auto &[view, nodes] : by_view)
        if (!best || nodes.size() > best_nodes->size() ||
            (nodes.size() == best_nodes->size() && nodes.front() < best_nodes->front())) {
            best = &view;
            best_nodes = &nodes;
        }
    d.any_state = true;
    d.view = *best;
    d.winners = *best_nodes;
    d.leader = best_nodes->front();
    for (const auto &[n, r] : reports)
        if (!r.synced || r.view != *best) d.losers.push_back(n);
    return d;
}

}  // namespace pv::gsd
