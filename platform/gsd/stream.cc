#include "stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace pv::gsd {

std::string event(Kind k, Conn c, const std::string &payload) {
    std::string m(kEventHead, '\0');
    m[0] = static_cast<char>(k);
    std::memcpy(&m[1], &c.node, 2);
    std::memcpy(&m[3], &c.pid, 4);
    std::memcpy(&m[7], &c.id, 4);
    return m + payload;
}

namespace {

// A daemon in a round's report: its node (2 bytes) and pid (4).
constexpr std::size_t kPeerBytes = 6;

Conn conn_of(const std::string &msg) {
    Conn c;
    std::memcpy(&c.node, &msg[1], 2);
    std::memcpy(&c.pid, &msg[3], 4);
    std::memcpy(&c.id, &msg[7], 4);
    return c;
}

std::string list(const std::vector<Peer> &v) {
    std::string s;
    for (const Peer &p : v) s += " " + std::to_string(p.node);
    return s;
}

}  // namespace

void Stream::deliver(uint16_t from, const std::string &msg) {
    if (msg.size() < kEventHead) return;
    Kind k = static_cast<Kind>(msg[0]);
    if (k == kSync) {
        const std::size_t at = kEventHead;
        if (msg.size() < at + 3) return;
        SyncReport s;
        s.synced = msg[at] != 0;
        uint16_t n;
        std::memcpy(&n, &msg[at + 1], 2);
        const std::size_t after_view = at + 3 + 2 * std::size_t{n};
        if (msg.size() < after_view + 2) return;
        s.view.resize(n);
        if (n) std::memcpy(s.view.data(), &msg[at + 3], 2 * std::size_t{n});
        uint16_t nm;
        std::memcpy(&nm, &msg[after_view], 2);
        if (msg.size() != after_view + 2 + kPeerBytes * std::size_t{nm}) return;
        std::set<Peer> for_daemons;
        for (std::size_t i = 0; i < nm; ++i) {
            Peer d;
            std::memcpy(&d.node, &msg[after_view + 2 + kPeerBytes * i], 2);
            std::memcpy(&d.pid, &msg[after_view + 4 + kPeerBytes * i], 4);
            for_daemons.insert(d);
        }
        // A report made for daemons that are no longer the group's was sent
        // before a change that corosync delivered first: that change's round
        // has reports of its own coming. Counted, it would end the round
        // early (a restarted node's old daemon standing for the new one),
        // and the fresh reports after it would start round after round.
        if (for_daemons != daemons_) return;
        // corosync may show a change to some members only (a node that was
        // cut off alone for a moment sees all others leave and come back,
        // they see nothing): a round that one member starts is everyone's.
        if (!in_round_ && from != self_.node && members_.count(from)) {
            h_.log("gsd: node " + std::to_string(from) +
                   " starts a round this daemon saw no change for");
            start_round();
        }
        if (!in_round_ || !expect_.count(from)) return;
        got_[from] = std::move(s);
        if (got_.size() == expect_.size()) sync_done();
        return;
    }
    if (k == kSnap) {
        if (!await_snap_) {
            // A winner: the losers' connections go where the snapshot lies.
            if (in_round_)
                held_.push_back(msg);
            else if (synced_)
                apply(msg);
            return;
        }
        if (!m_.load(msg.substr(kEventHead))) {
            h_.log("gsd: bad state snapshot from node " + std::to_string(from));
            std::exit(1);
        }
        await_snap_ = false;
        synced_ = true;
        auto held = std::move(held_);
        held_.clear();
        for (const std::string &m : held) apply(m);
        for (uint16_t n : heal_down_) m_.node_down(n);
        heal_down_.clear();
        h_.flush();
        return;
    }
    if (in_round_ || await_snap_) {
        held_.push_back(msg);
        return;
    }
    if (synced_) apply(msg);
}

void Stream::apply(const std::string &msg) {
    Kind k = static_cast<Kind>(msg[0]);
    Conn c = conn_of(msg);
    std::string p = msg.substr(kEventHead);
    switch (k) {
        case kRequest: {
            if (p.size() < 2) break;
            uint16_t type;
            std::memcpy(&type, p.data(), 2);
            auto r =
                decode_request(type, reinterpret_cast<const uint8_t *>(p.data()) + 2, p.size() - 2);
            if (r) m_.request(c, *r);
            break;
        }
        case kGone:
            m_.client_gone(c);
            break;
        case kTimeout: {
            if (p.size() < 6) break;
            uint32_t seq;
            uint16_t phase;
            std::memcpy(&seq, p.data(), 4);
            std::memcpy(&phase, p.data() + 4, 2);
            m_.timeout(p.substr(6), seq, phase);
            break;
        }
        case kResponsive:
            if (!p.empty()) m_.responsiveness(c, p[0] != 0);
            break;
        case kDown:
            if (c.pid != 0)
                m_.daemon_down(c.node, c.pid);
            else
                m_.node_down(c.node);
            break;
        case kSnap:
            if (c.node != heal_leader_) break;
            for (uint16_t n : heal_down_) m_.node_down(n);
            heal_down_.clear();
            break;
        default:
            break;
    }
    h_.flush();
}

// A daemon that joins (or a partition that heals) must take one state: every
// member multicasts whether it holds state and the view it held it in; the
// largest group reporting one view wins (decide_heal), its lowest node
// multicasts its snapshot, and everyone else drops its own state (and its
// clients, whose memberships the winners never saw) and takes the snapshot.
// Messages after the round are held until then.
void Stream::confchg(const std::vector<Peer> &members, const std::vector<Peer> &left,
                     const std::vector<Peer> &joined) {
    h_.log("gsd: members" + list(members) + "; left" + list(left) + "; joined" + list(joined));
    // During a round, or while awaiting the snapshot, the departure takes
    // its place among the held messages: the snapshot we are to load, taken
    // before, still holds the daemon's connections. Only that daemon's
    // connections go: a restarted node's new daemon may have joined first.
    for (const Peer &n : left) {
        if (n == self_) continue;
        // A node that has no daemon left in the group goes whole (pid 0), so
        // its connections go even where the bus's pids are not the ones its
        // daemon put in its messages.
        bool stays = std::any_of(members.begin(), members.end(),
                                 [&](const Peer &p) { return p.node == n.node; });
        std::string down = event(kDown, Conn{n.node, 0, stays ? n.pid : 0}, {});
        if (in_round_ || await_snap_)
            held_.push_back(down);
        else if (synced_)
            apply(down);
    }
    members_.clear();
    for (const Peer &p : members) members_.insert(p.node);
    daemons_ = std::set<Peer>(members.begin(), members.end());
    for (const Peer &n : left)
        if (!members_.count(n.node)) std::erase(view_, n.node);
    if (joined.empty() && !in_round_ && !await_snap_) {
        view_ = std::vector<uint16_t>(members_.begin(), members_.end());
        return;
    }
    start_round();
}

// Our report: whether we hold state, and the whole member set of the view we
// held it in (the state of two views can differ even where their lowest node
// is the same).
void Stream::start_round() {
    in_round_ = true;
    expect_ = members_;
    got_.clear();
    std::vector<uint16_t> view = view_.empty() ? std::vector<uint16_t>{self_.node} : view_;
    pending_view_ = std::vector<uint16_t>(members_.begin(), members_.end());
    uint16_t n = static_cast<uint16_t>(view.size());
    uint16_t nm = static_cast<uint16_t>(daemons_.size());
    std::string p(3 + 2 * std::size_t{n} + 2 + kPeerBytes * std::size_t{nm}, '\0');
    p[0] = synced_ && !await_snap_ ? 1 : 0;
    std::memcpy(&p[1], &n, 2);
    if (n) std::memcpy(&p[3], view.data(), 2 * std::size_t{n});
    // The daemons this report is made for (see deliver).
    std::size_t at = 3 + 2 * std::size_t{n};
    std::memcpy(&p[at], &nm, 2);
    at += 2;
    for (const Peer &d : daemons_) {
        std::memcpy(&p[at], &d.node, 2);
        std::memcpy(&p[at + 2], &d.pid, 4);
        at += kPeerBytes;
    }
    h_.send(event(kSync, Conn{self_.node, 0, self_.pid}, p));
}

void Stream::sync_done() {
    in_round_ = false;
    view_ = pending_view_;
    HealDecision d = decide_heal(got_);
    auto held = std::move(held_);
    held_.clear();
    heal_down_.clear();
    if (!d.any_state) {
        // Nobody holds state: all start empty alike.
        m_.clear();
        synced_ = true;
        for (const std::string &m : held) apply(m);
        return;
    }
    heal_leader_ = d.leader;
    heal_down_ = d.losers;
    bool mine = std::find(d.winners.begin(), d.winners.end(), self_.node) != d.winners.end();
    h_.log("gsd: " + std::to_string(d.winners.size()) + " of " + std::to_string(got_.size()) +
           " members keep their state (leader " + std::to_string(d.leader) + ")" +
           (mine ? "" : "; this daemon's state loses"));
    if (mine) {
        for (const std::string &m : held) apply(m);
        if (d.leader == self_.node)
            h_.send(event(kSnap, Conn{self_.node, 0, self_.pid}, m_.snapshot()));
        return;
    }
    // Our state loses: our clients' memberships end (announced through the
    // stream so that the winners drop them as well) and we take the snapshot.
    h_.drop_clients();
    m_.clear();
    synced_ = false;
    await_snap_ = true;
}

}  // namespace pv::gsd
