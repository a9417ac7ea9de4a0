/*
 * Runs the group protocols as a state machine without I/O: requests, failures and time-outs go in,
 * and frames and timers pile up in out_ and timers_ until the caller takes them. A request becomes
 * a Proto that either starts at once or waits in its group's queue; start sends the first phase,
 * votes and time-outs meet in evaluate, and finish applies the outcome, tells the audience and
 * starts the next in line. A group runs one protocol at a time, and its token's sequence number
 * grows by one at each outcome, which ties votes and timers to the protocol they belong to. Groups
 * are erased only in sweep, once an event is fully worked off, because the steps before it hold
 * references into groups_. snapshot and load carry the whole state to another daemon and must
 * agree byte for byte.
 */
#include "machine.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

namespace pv::gsd {

namespace {

// Appends host-order integers and bytes.
struct Out {
    std::vector<uint8_t> b;
    // The width on the wire is the width of T, so callers name the type wherever the argument is
    // an enum, a size or a conditional. T must be plain data without pointers, as its bytes are
    // copied as they lie in memory.
    template <typename T>
    void put(T v) {
        const auto *p = reinterpret_cast<const uint8_t *>(&v);
        b.insert(b.end(), p, p + sizeof v);
    }
    void raw(const void *p, std::size_t n) {
        const auto *q = static_cast<const uint8_t *>(p);
        b.insert(b.end(), q, q + n);
    }
    void str(const std::string &s) {
        put<uint32_t>(static_cast<uint32_t>(s.size()));
        raw(s.data(), s.size());
    }
    // A field is a u32 id, a u32 content length and the content. The content is built in an Out of
    // its own because its length has to be written ahead of it.
    void field(uint32_t id, const Out &content) {
        put<uint32_t>(id);
        put<uint32_t>(static_cast<uint32_t>(content.b.size()));
        raw(content.b.data(), content.b.size());
    }
};

// Bounded reads of a snapshot.
struct In {
    // Held by reference: the snapshot string must outlive the reader.
    const std::string &s;
    std::size_t pos = 0;
    // Once false it stays false, so a caller may read many values in a row and test it once at the
    // end.
    bool ok = true;
    template <typename T>
    T get() {
        T v{};
        // pos never passes the end, so the subtraction cannot wrap. A read that does not fit
        // yields a zero value and leaves pos where it was.
        if (s.size() - pos < sizeof v) {
            ok = false;
            return v;
        }
        std::memcpy(&v, s.data() + pos, sizeof v);
        pos += sizeof v;
        return v;
    }
    std::string str() {
        uint32_t n = get<uint32_t>();
        // The length is compared with what is left, not added to pos, so a huge length cannot
        // overflow the check.
        if (!ok || s.size() - pos < n) {
            ok = false;
            return {};
        }
        std::string v = s.substr(pos, n);
        pos += n;
        return v;
    }
};

// A u32 count and then the identifiers: two providers make 4 + 8 = 12 bytes of content. An empty
// list is still sent, as a count of 0.
Out providers_field(const std::vector<uint32_t> &ids) {
    Out o;
    o.put<uint32_t>(static_cast<uint32_t>(ids.size()));
    for (uint32_t id : ids) o.put<uint32_t>(id);
    return o;
}

// The string carries its own length inside the field. For the state "abc" the content is 7 bytes
// (length 3, then the letters) and the whole field, with its id and length, is 15. Provider
// messages use the same form.
Out state_field(const std::string &s) {
    Out o;
    o.str(s);
    return o;
}

template <typename C>
void erase_if_(C &v, auto pred) {
    v.erase(std::remove_if(v.begin(), v.end(), pred), v.end());
}

bool contains(const std::vector<uint32_t> &v, uint32_t x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

// Hands over what has piled up and leaves an empty list, so each frame is given out once, in the
// order it was produced. The timers below work the same way.
std::vector<Output> Machine::take_outputs() { return std::exchange(out_, {}); }
std::vector<Timer> Machine::take_timers() { return std::exchange(timers_, {}); }

void Machine::send(Conn to, uint16_t type, const std::vector<uint8_t> &body) {
    Out f;
    f.put<uint16_t>(type);
    f.put<uint16_t>(static_cast<uint16_t>(std::min<std::size_t>(body.size(), YGS_MAX_BODY)));
    // A body over the header's limit cannot be framed; it is cut, which the
    // client then reads as a malformed notification rather than a shifted
    // stream.
    f.raw(body.data(), std::min<std::size_t>(body.size(), YGS_MAX_BODY));
    out_.push_back({to, std::move(f.b)});
}

// The failing request's body goes back behind the four-word head, so the client can tell which of
// its requests was refused. The request has changed no group when this is called.
void Machine::delayed_error(Conn to, const Request &r, uint32_t protocol, uint32_t rc) {
    Out b;
    b.put<uint32_t>(YGS_N_DELAYED_ERROR);
    b.put<int32_t>(r.token);
    b.put<uint32_t>(protocol);
    b.put<uint32_t>(rc);
    b.raw(r.body.data(), r.body.size());
    send(to, YGS_N_DELAYED_ERROR, b.b);
}

// A provider is known by its connection and token together; the token alone is not enough, since
// it is compared only within one connection.
Machine::Member *Machine::find_member(Group &g, Conn c, int32_t token) {
    for (Member &m : g.members)
        if (m.conn == c && m.token == token) return &m;
    return nullptr;
}

// Searches members only. A provider whose join is still under way is not found here, which is why
// vote looks through the joiners itself.
Machine::Group *Machine::group_of(Conn c, int32_t token) {
    for (auto &[name, g] : groups_)
        if (find_member(g, c, token)) return &g;
    return nullptr;
}

// A group whose last provider is gone and that has nothing left to run is
// dissolved; only its subscribers hear of it. Done once per event, after
// everything the event set off, so that no step runs on an erased group.
void Machine::sweep() {
    for (auto it = groups_.begin(); it != groups_.end();) {
        Group &g = it->second;
        // A new group has no members while its first join is being voted on; the running protocol
        // keeps it alive until that join is decided. If the join is rejected, the group goes in
        // the same event.
        if (!g.members.empty() || g.proto || !g.queue.empty()) {
            ++it;
            continue;
        }
        for (const Subscriber &s : g.subscribers) {
            Out b;
            b.put<uint32_t>(YGS_N_SUBSCRIPTION);
            b.put<int32_t>(s.token);
            b.put<uint32_t>(YGS_T_DISSOLVED);
            send(s.conn, YGS_N_SUBSCRIPTION, b.b);
        }
        it = groups_.erase(it);
    }
}

// The sweep waits until dispatch has returned, as the methods below it keep using their Group
// reference after finish may have removed the last member.
void Machine::request(Conn from, const Request &r) {
    dispatch(from, r);
    sweep();
}

void Machine::dispatch(Conn from, const Request &r) {
    switch (r.type) {
        case YGS_JOIN_MSG:
            join(from, r);
            break;
        case YGS_CHANGE_STATE_MSG:
        case YGS_PROVIDER_MSG_MSG:
        case YGS_LEAVE_MSG:
        case YGS_EXPEL_MSG:
        case YGS_CHANGE_ATTRIBUTES_MSG:
        case YGS_GOODBYE_MSG:
            proposal(from, r);
            break;
        case YGS_VOTE_MSG:
            vote(from, r);
            break;
        case YGS_SUBSCRIBE_MSG:
            subscribe(from, r);
            break;
        case YGS_UNSUBSCRIBE_MSG:
            unsubscribe(from, r);
            break;
        default:
            break;
    }
}

void Machine::join(Conn from, const Request &r) {
    // The identifier joins the client's instance number with the node it connects from: instance 3
    // on node 2 gives 0x00020003. The same instance number may therefore be used on different
    // nodes.
    const uint32_t id = YGS_PROVIDER(r.instance, from.node);
    const uint32_t phases = r.gattr.num_phases;
    if (phases != YGS_PHASES_1 && phases != YGS_PHASES_N) {
        delayed_error(from, r, YGS_P_JOIN, YGS_RC_BAD_GROUP_ATTRIBUTES);
        return;
    }
    auto it = groups_.find(r.group);
    // The first joiner's attributes become those of the group. For a group made here the checks
    // below cannot fail, so a join is always queued and no empty group is left behind by an error.
    if (it == groups_.end()) {
        Group g;
        g.name = r.group;
        g.attrs = r.gattr;
        it = groups_.emplace(r.group, std::move(g)).first;
    }
    Group &g = it->second;
    if (g.attrs.num_phases != phases) {
        delayed_error(from, r, YGS_P_JOIN, YGS_RC_BAD_GROUP_ATTRIBUTES);
        return;
    }
    // An identifier counts as taken from the moment its join is queued, not just once it is a
    // member. Otherwise two waiting joins with the same identifier could both be approved.
    auto taken = [&](const Proto &p) {
        return std::any_of(p.joining.begin(), p.joining.end(),
                           [&](const Member &m) { return m.provider == id; });
    };
    bool dup = std::any_of(g.members.begin(), g.members.end(),
                           [&](const Member &m) { return m.provider == id; }) ||
               (g.proto && taken(*g.proto)) || std::any_of(g.queue.begin(), g.queue.end(), taken);
    if (dup) {
        delayed_error(from, r, YGS_P_JOIN, YGS_RC_DUPLICATE_INSTANCE_NUMBER);
        return;
    }
    Proto p;
    p.type = YGS_P_JOIN;
    p.proposer = id;
    p.from = from;
    p.from_token = r.token;
    p.joining.push_back({id, from, r.token, static_cast<uint16_t>(r.gattr.supp_version)});
    // Phases and time limit come from the group, not from the request, so a later joiner cannot
    // change how its own join is run.
    p.num_phases = g.attrs.num_phases;
    p.time_limit = g.attrs.time_limit;
    // Unlike the other proposals, a join does not collide with a running protocol; it waits its
    // turn. start_next runs it at once if the group is idle.
    g.queue.push_back(std::move(p));
    start_next(g);
}

void Machine::proposal(Conn from, const Request &r) {
    const uint32_t ptype = r.type == YGS_CHANGE_STATE_MSG   ? YGS_P_STATE_VALUE_CHANGE
                           : r.type == YGS_PROVIDER_MSG_MSG ? YGS_P_PROVIDER_MESSAGE
                           : r.type == YGS_LEAVE_MSG        ? YGS_P_LEAVE
                           : r.type == YGS_EXPEL_MSG        ? YGS_P_EXPEL
                           : r.type == YGS_GOODBYE_MSG      ? YGS_P_LEAVE
                                                            : YGS_P_GROUP_ATTRIBUTE_CHANGE;
    Group *g = group_of(from, r.token);
    if (g == nullptr) {
        delayed_error(from, r, ptype, YGS_RC_NOT_A_MEMBER);
        return;
    }
    Member *m = find_member(*g, from, r.token);
    // Copied out because the member entry may be erased or moved once a protocol runs.
    const uint32_t me = m->provider;
    if (r.type == YGS_GOODBYE_MSG) {
        // Goodbye needs no protocol of its own: the provider is gone at once
        // for the others, and its client ignores the rest.
        Proto p;
        p.type = YGS_P_LEAVE;
        p.proposer = me;
        // This branch returns before the phase and collision checks, so a goodbye is never refused
        // for bad timing. If a protocol is under way it waits behind it in the queue.
        p.changing = {me};
        // Leave codes come in pairs for each changing provider: the reason and then a code. Keep
        // both vectors in step, as proposal_frame derives the count by halving the length.
        p.leave_codes = {YGS_L_PROVIDER_SAID_GOODBYE, 0};
        p.num_phases = 1;
        // Keeps the departing provider out of the audience, so only the others receive the
        // outcome.
        p.hidden = true;
        g->queue.push_back(std::move(p));
        start_next(*g);
        return;
    }
    if (r.num_phases != YGS_PHASES_1 && r.num_phases != YGS_PHASES_N) {
        delayed_error(from, r, ptype, YGS_RC_BAD_PARAMETER);
        return;
    }
    // One protocol at a time: a proposal that meets another one under way
    // (or one whose client has not yet seen the last outcome) collides.
    if (g->proto || !g->queue.empty() || r.ptoken.sequence_number != g->token.sequence_number) {
        delayed_error(from, r, ptype, YGS_RC_COLLIDE);
        return;
    }
    Proto p;
    p.type = ptype;
    p.proposer = me;
    p.from = from;
    p.from_token = r.token;
    p.num_phases = r.num_phases;
    // A limit of 0 in the request means none was given, and the group's own limit applies.
    p.time_limit = r.time_limit ? r.time_limit : g->attrs.time_limit;
    switch (r.type) {
        case YGS_CHANGE_STATE_MSG:
            p.proposed_state = r.state;
            break;
        case YGS_PROVIDER_MSG_MSG:
            p.message = r.message;
            break;
        case YGS_LEAVE_MSG:
            p.changing = {me};
            p.leave_codes = {YGS_L_VOLUNTARY_LEAVE, r.code};
            break;
        case YGS_EXPEL_MSG:
            for (uint32_t x : r.expel) {
                bool member = std::any_of(g->members.begin(), g->members.end(),
                                          [&](const Member &mm) { return mm.provider == x; });
                // One unknown provider refuses the whole expel. Nothing has to be undone, as p is
                // still local and the group has not been touched.
                if (!member) {
                    delayed_error(from, r, ptype, YGS_RC_UNKNOWN_PROVIDER);
                    return;
                }
                p.changing.push_back(x);
                p.leave_codes.push_back(YGS_L_PROVIDER_EXPELLED);
                p.leave_codes.push_back(0);
            }
            break;
        case YGS_CHANGE_ATTRIBUTES_MSG: {
            ygs_gattr a = r.gattr;
            // The names are taken from the group's present attributes, so an attribute change can
            // alter its settings but not rename it or its source group.
            std::memcpy(a.group_name, g->attrs.group_name, sizeof a.group_name);
            std::memcpy(a.source_group_name, g->attrs.source_group_name,
                        sizeof a.source_group_name);
            p.new_attrs = a;
            break;
        }
    }
    start(*g, std::move(p));
}

void Machine::vote(Conn from, const Request &r) {
    Group *g = group_of(from, r.token);
    Member *m = g ? find_member(*g, from, r.token) : nullptr;
    if (m == nullptr) {
        // A joining provider votes before it is a member.
        for (auto &[name, gg] : groups_) {
            // Only the running join is searched. A join still waiting in the queue has not been
            // proposed to anyone, so a vote from its joiner is not expected.
            if (!gg.proto) continue;
            for (Member &j : gg.proto->joining)
                if (j.conn == from && j.token == r.token) {
                    g = &gg;
                    m = &j;
                }
        }
    }
    const uint32_t vote = r.code;
    // A provider's vote on a protocol that ended before the vote came in
    // (its joiner failed, say) crossed that end: the outcome tells it.
    if (m != nullptr && r.ptoken.sequence_number <= g->token.sequence_number) return;
    // A vote counts only in an n-phase protocol, from a provider that is asked to vote, once in
    // each phase, and with one of the values approve, continue or reject. When no provider
    // matched, g is null as well and the error names protocol 0.
    if (m == nullptr || !g->proto || g->proto->num_phases != YGS_PHASES_N ||
        r.ptoken.sequence_number != g->token.sequence_number + 1 ||
        !contains(voters(*g), m->provider) || g->proto->votes.count(m->provider) ||
        vote < YGS_V_APPROVE || vote > YGS_V_REJECT) {
        delayed_error(from, r, g && g->proto ? g->proto->type : 0, YGS_RC_VOTE_NOT_EXPECTED);
        return;
    }
    Proto &p = *g->proto;
    p.votes[m->provider] = vote;
    // A default vote outlives the phase: send_phase clears votes but not defaults, so it stands in
    // for this provider in later phases too until it is replaced. 0 means none was given.
    if (r.default_vote) p.defaults[m->provider] = r.default_vote;
    // A vote may put forward a new state or message, whatever the protocol type. The latest one
    // replaces those before it and takes effect only if the protocol is approved; a join can thus
    // change the state as well.
    if (r.state) p.proposed_state = r.state;
    if (r.message) p.message = r.message;
    evaluate(*g, false);
}

void Machine::subscribe(Conn from, const Request &r) {
    auto it = groups_.find(r.group);
    if (it == groups_.end()) {
        delayed_error(from, r, YGS_P_SUBSCRIPTION, YGS_RC_UNKNOWN_GROUP);
        return;
    }
    Group &g = it->second;
    // Registered first, then answered with the current values it asked for, so its picture starts
    // complete and later notifications build on it. The delta types have nothing to show yet, and
    // the answer goes out even with type 0.
    g.subscribers.push_back({from, r.token, r.code});
    Out b;
    b.put<uint32_t>(YGS_N_SUBSCRIPTION);
    b.put<int32_t>(r.token);
    uint32_t type = 0;
    Out fields;
    if (r.code & YGS_T_STATE) {
        type |= YGS_T_STATE;
        fields.field(YGS_CURRENT_GROUP_STATE_FIELD, state_field(g.state));
    }
    if (r.code & YGS_T_MEMBERSHIP) {
        type |= YGS_T_MEMBERSHIP;
        std::vector<uint32_t> ids;
        for (const Member &m : g.members) ids.push_back(m.provider);
        fields.field(YGS_CURRENT_PROVIDERS_FIELD, providers_field(ids));
    }
    b.put<uint32_t>(type);
    b.raw(fields.b.data(), fields.b.size());
    send(from, YGS_N_SUBSCRIPTION, b.b);
}

// An unknown token matches nothing and is ignored; no answer is sent either way.
void Machine::unsubscribe(Conn from, const Request &r) {
    for (auto &[name, g] : groups_)
        erase_if_(g.subscribers,
                  [&](const Subscriber &s) { return s.conn == from && s.token == r.token; });
}

// One connection ended, which counts as a provider failure. The two methods below match by node,
// or by node and process, and give host failure as the reason.
void Machine::client_gone(Conn c) {
    fail_where([&](Conn x) { return x == c; }, YGS_L_PROVIDER_FAILURE);
}

void Machine::node_down(uint16_t node) {
    fail_where([&](Conn x) { return x.node == node; }, YGS_L_HOST_FAILURE);
}

void Machine::daemon_down(uint16_t node, uint32_t pid) {
    fail_where([&](Conn x) { return x.node == node && x.pid == pid; }, YGS_L_HOST_FAILURE);
}

// Subscriptions of the matching connections end; their providers (members,
// joining or waiting to join) leave by failure.
void Machine::fail_where(const std::function<bool(Conn)> &gone, uint32_t reason) {
    // Subscriptions go first and in all groups, so that the leaves set off below send nothing to a
    // connection that is gone.
    for (auto &[name, g] : groups_)
        erase_if_(g.subscribers, [&](const Subscriber &s) { return gone(s.conn); });
    for (auto &[name, g] : groups_) {
        // Collected before failure_leave is called, because that method changes the very lists
        // being walked.
        std::vector<uint32_t> failed;
        auto add = [&](const std::vector<Member> &v) {
            for (const Member &m : v)
                if (gone(m.conn)) failed.push_back(m.provider);
        };
        add(g.members);
        if (g.proto) add(g.proto->joining);
        for (const Proto &p : g.queue) add(p.joining);
        if (!failed.empty()) failure_leave(g, failed, reason);
    }
    sweep();
}

// Handles all failed providers of a group in one go: waiting joins are dropped, a running join
// loses its failed joiners, and failed members share a single failure leave.
void Machine::failure_leave(Group &g, const std::vector<uint32_t> &failed, uint32_t reason) {
    // Pending joins of the failed simply vanish.
    for (Proto &q : g.queue)
        erase_if_(q.joining, [&](const Member &m) { return contains(failed, m.provider); });
    // Only joins can become pointless this way. Leaves and other waiting protocols have no joiners
    // and must stay.
    erase_if_(g.queue, [](const Proto &q) { return q.type == YGS_P_JOIN && q.joining.empty(); });
    std::vector<uint32_t> members;
    for (uint32_t f : failed)
        if (std::any_of(g.members.begin(), g.members.end(),
                        [&](const Member &m) { return m.provider == f; }))
            members.push_back(f);
    // A join under way whose joiners all failed ends as rejected: its
    // members hold its proposal and must hear that it ended.
    bool emptied = false;
    if (g.proto) {
        Proto &p = *g.proto;
        erase_if_(p.joining, [&](const Member &m) { return contains(failed, m.provider); });
        // Evaluating such a join would go by the members' votes alone and could approve a join of
        // nobody, so it is ended through finish instead.
        emptied = p.type == YGS_P_JOIN && p.joining.empty();
    }
    if (!members.empty()) {
        // The failed providers drop out at once so that no one waits for
        // their votes; the failure leave itself follows the protocol under
        // way.
        Proto p;
        p.type = YGS_P_FAILURE_LEAVE;
        // Group services itself proposes a failure leave (provider -1), so
        // that a member can tell it from a proposal of another provider.
        p.proposer = 0xFFFFFFFFu;
        p.changing = members;
        for (std::size_t i = 0; i < members.size(); ++i) {
            p.leave_codes.push_back(reason);
            p.leave_codes.push_back(0);
        }
        p.num_phases = g.attrs.num_phases;
        p.time_limit = g.attrs.time_limit;
        p.summary = YGS_S_PROVIDER_FAILED;
        // A join under way is approved before this leave runs, and its
        // approval lists the members without the failed: those joiners never
        // knew them, so the leave is neither told to them nor theirs to vote
        // on (a member must never hear of a provider it was not given).
        if (g.proto && g.proto->type == YGS_P_JOIN)
            for (const Member &m : g.proto->joining) p.unaware.push_back(m.provider);
        erase_if_(g.members, [&](const Member &m) { return contains(members, m.provider); });
        // Put at the front so that the members learn of the failure before any waiting join is
        // proposed to them.
        g.queue.push_front(std::move(p));
        // The failed no longer count as voters, so the votes already in may now be enough. With
        // members 1, 2 and 3 and joiner 4, if all but 3 have voted, the failure of 3 completes the
        // join here.
        if (g.proto && !emptied) evaluate(g, false);
    }
    // Comes after the leave was queued, since finish starts the next protocol itself and will find
    // it there.
    if (emptied) finish(g, false);
    // Needed where the group was idle and neither call above has started the leave. It does
    // nothing while a protocol is running.
    start_next(g);
}

void Machine::start_next(Group &g) {
    // A loop, because a one-phase protocol is over by the time start returns, and the next can
    // follow at once. An n-phase one that still waits for votes ends it.
    while (!g.proto && !g.queue.empty()) {
        Proto p = std::move(g.queue.front());
        g.queue.pop_front();
        start(g, std::move(p));
    }
}

// Those whose votes decide: members that are neither leaving, expelled nor unaware, plus the
// joiners. With members 1, 2 and 3, a leave of 2 is voted on by 1 and 3, and a join of 4 by 1, 2,
// 3 and 4.
std::vector<uint32_t> Machine::voters(const Group &g) const {
    std::vector<uint32_t> v;
    const Proto &p = *g.proto;
    for (const Member &m : g.members)
        if ((!contains(p.changing, m.provider) || p.type == YGS_P_EXPEL) &&
            !contains(p.unaware, m.provider))
            v.push_back(m.provider);
    if (p.type == YGS_P_EXPEL) erase_if_(v, [&](uint32_t x) { return contains(p.changing, x); });
    for (const Member &m : p.joining) v.push_back(m.provider);
    return v;
}

// Those who receive the frames, a wider circle than the voters: providers that leave or are
// expelled are told as well, though they have no vote. Joiners are included, so they also hear of
// a rejection.
std::vector<Machine::Member> Machine::audience(const Group &g) const {
    std::vector<Member> a = g.members;
    for (const Member &m : g.proto->joining) a.push_back(m);
    if (g.proto->hidden)
        erase_if_(a, [&](const Member &m) { return contains(g.proto->changing, m.provider); });
    erase_if_(a, [&](const Member &m) { return contains(g.proto->unaware, m.provider); });
    return a;
}

// The group must have no protocol under way, as g.proto is overwritten. One-phase protocols are
// approved on the spot without asking anyone, so a protocol that stays under way is always
// n-phase.
void Machine::start(Group &g, Proto p) {
    g.proto = std::move(p);
    if (g.proto->num_phases == YGS_PHASES_1) {
        finish(g, true);
        return;
    }
    send_phase(g);
}

void Machine::send_phase(Group &g) {
    Proto &p = *g.proto;
    // Each phase is voted on afresh; votes left from the last one would complete this one at once.
    p.votes.clear();
    for (const Member &m : audience(g)) {
        out_.push_back({m.conn, proposal_frame(g, YGS_N_N_PHASE, m, false)});
    }
    // The timer carries the transient sequence number and the phase, so timeout can tell if it
    // still applies. With a limit of 0 no timer is set, and the phase lasts until every voter has
    // voted or failed.
    if (p.time_limit)
        timers_.push_back({g.name, g.token.sequence_number + 1, p.phase, p.time_limit});
    // A protocol that nobody has to vote on (a failure leave in a group of
    // one) completes at once.
    evaluate(g, false);
}

void Machine::timeout(const std::string &group, uint32_t seq, uint16_t phase) {
    auto it = groups_.find(group);
    if (it == groups_.end() || !it->second.proto) return;
    Group &g = it->second;
    // Timers are never cancelled; stale ones are dropped here. One set for sequence 8 no longer
    // matches once the group itself has reached 8, and one from an earlier phase fails on the
    // phase.
    if (g.token.sequence_number + 1 != seq || g.proto->phase != phase) return;
    evaluate(g, true);
    sweep();
}

// Settles the phase when all voters have voted, or with default votes after a time-out. One reject
// outweighs all else, and a continue opens another phase only if no vote had to be defaulted. With
// no voters at all it counts as approved.
void Machine::evaluate(Group &g, bool timed_out) {
    Proto &p = *g.proto;
    if (p.num_phases != YGS_PHASES_N) return;
    std::vector<uint32_t> v = voters(g);
    bool all = std::all_of(v.begin(), v.end(), [&](uint32_t x) { return p.votes.count(x) != 0; });
    if (!all && !timed_out) return;
    bool reject = false, cont = false, defaulted = false;
    for (uint32_t x : v) {
        uint32_t vote;
        auto it = p.votes.find(x);
        if (it != p.votes.end()) {
            vote = it->second;
        } else {
            auto d = p.defaults.find(x);
            // The provider's own default goes before the group's.
            vote = d != p.defaults.end() ? d->second : g.attrs.default_vote;
            defaulted = true;
        }
        if (vote == YGS_V_REJECT) reject = true;
        if (vote == YGS_V_CONTINUE) cont = true;
    }
    // Any defaulted vote ends the protocol. If one voter approves, one says continue and a third
    // stays silent with a default of approve, the summary gains 16 + 4 = 20 and the protocol is
    // approved, despite the continue.
    if (defaulted) {
        p.summary |=
            YGS_S_TIME_LIMIT_EXCEEDED | (reject ? YGS_S_DEFAULT_REJECT : YGS_S_DEFAULT_APPROVE);
    } else if (!cont || reject) {
        p.summary |= reject ? YGS_S_EXPLICIT_REJECT : YGS_S_EXPLICIT_APPROVE;
    }
    if (reject) {
        finish(g, false);
    } else if (cont && !defaulted) {
        // The same protocol goes on under the same sequence number; only the phase tells its
        // frames and timers apart.
        ++p.phase;
        send_phase(g);
    } else {
        finish(g, true);
    }
}

void Machine::finish(Group &g, bool approved) {
    // Taken before the membership changes, so that providers about to leave still hear the
    // outcome.
    std::vector<Member> told = audience(g);
    Proto p = std::move(*g.proto);
    const bool leave =
        p.type == YGS_P_LEAVE || p.type == YGS_P_FAILURE_LEAVE || p.type == YGS_P_EXPEL;
    // A failure leave cannot be refused: the providers are gone.
    if (p.type == YGS_P_FAILURE_LEAVE) approved = true;
    // Fills in the result for protocols that were never put through evaluate, such as one-phase
    // ones. A one-phase failure leave ends with 32 + 1 = 33.
    if (p.summary == 0 || p.summary == YGS_S_PROVIDER_FAILED)
        p.summary |= approved ? YGS_S_EXPLICIT_APPROVE : YGS_S_EXPLICIT_REJECT;
    uint32_t changes = 0;
    std::vector<uint32_t> joined, left;
    if (approved) {
        if (p.type == YGS_P_JOIN) {
            for (const Member &m : p.joining) {
                g.members.push_back(m);
                joined.push_back(m.provider);
            }
            changes |= YGS_U_UPDATED_MEMBERSHIP;
        }
        if (leave) {
            left = p.changing;
            // For a failure leave this finds nothing, as failure_leave has already taken the
            // members out.
            erase_if_(g.members, [&](const Member &m) { return contains(p.changing, m.provider); });
            changes |= YGS_U_UPDATED_MEMBERSHIP;
        }
        if (p.proposed_state) {
            g.state = *p.proposed_state;
            ++g.token.group_state_level;
            changes |= YGS_U_UPDATED_STATE_VALUE;
        }
        if (p.message) changes |= YGS_U_UPDATED_PROVIDER_MESSAGE;
        if (p.new_attrs) {
            g.attrs = *p.new_attrs;
            changes |= YGS_U_UPDATED_GROUP_ATTRIBUTES;
        }
    }
    // Grows on rejection too, so a late vote or timer of the ended protocol can no longer match.
    // The state level grows only when a new state is adopted.
    ++g.token.sequence_number;
    // Put back because proposal_frame reads the protocol from the group. The frames are built
    // after the changes, so their provider list and state are those that now hold.
    g.proto = std::move(p);
    for (const Member &m : told) {
        out_.push_back(
            {m.conn, proposal_frame(g, approved ? YGS_N_APPROVED : YGS_N_REJECTED, m, true)});
    }
    // Must come before start_next, which starts nothing while a protocol is set.
    g.proto.reset();
    if (approved) notify_subscribers(g, changes, joined, left);
    start_next(g);
}

// Builds a phase or outcome frame for one recipient; only the token differs between recipients.
// The header is written here, with the same cut as in send, as this method is const and returns
// the bytes.
std::vector<uint8_t> Machine::proposal_frame(const Group &g, uint16_t ntype, const Member &to,
                                             bool outcome) const {
    const Proto &p = *g.proto;
    Out b;
    b.put<uint32_t>(ntype);
    b.put<int32_t>(to.token);
    b.put<uint32_t>(p.type);
    b.put<uint32_t>(ntype == YGS_N_N_PHASE ? 0 : p.summary);
    b.put<uint16_t>(p.time_limit);
    b.put<uint16_t>(0);
    Out f;
    Out tok;
    ygs_protocol_token t = g.token;
    // Works on a copy: the group's own number moves on only in finish. For a group at 7 the phases
    // show 8, and the outcome then shows 8 as the group's real token.
    if (!outcome) ++t.sequence_number;  // the transient token of the protocol
    tok.put(t);
    f.field(YGS_PROTOCOL_TOKEN_FIELD, tok);
    Out phase;
    phase.put<uint16_t>(static_cast<uint16_t>(p.num_phases == YGS_PHASES_N ? 2 : 1));
    phase.put<uint16_t>(p.phase);
    f.field(YGS_PHASE_INFO_FIELD, phase);
    Out who;
    who.put<uint32_t>(p.proposer);
    f.field(YGS_PROPOSING_PROVIDER_FIELD, who);
    std::vector<uint32_t> current;
    for (const Member &m : g.members) current.push_back(m.provider);
    f.field(YGS_CURRENT_PROVIDERS_FIELD, providers_field(current));
    std::vector<uint32_t> changing = p.changing;
    for (const Member &m : p.joining) changing.push_back(m.provider);
    uint32_t what = 0;
    if (!changing.empty()) {
        f.field(YGS_CHANGING_PROVIDERS_FIELD, providers_field(changing));
        what |= outcome ? YGS_U_UPDATED_MEMBERSHIP : YGS_U_PROPOSED_MEMBERSHIP;
    }
    if (!p.leave_codes.empty()) {
        Out l;
        // The count is of pairs: expelling two providers gives four codes and a count of 2.
        l.put<uint32_t>(static_cast<uint32_t>(p.leave_codes.size() / 2));
        for (uint32_t c : p.leave_codes) l.put<uint32_t>(c);
        f.field(YGS_LEAVE_INFO_FIELD, l);
    }
    f.field(YGS_CURRENT_GROUP_STATE_FIELD, state_field(g.state));
    if (p.proposed_state) {
        f.field(YGS_PROPOSED_GROUP_STATE_FIELD, state_field(*p.proposed_state));
        what |= outcome ? YGS_U_UPDATED_STATE_VALUE : YGS_U_PROPOSED_STATE_VALUE;
    }
    if (p.message) {
        f.field(YGS_PROVIDER_MESSAGE_FIELD, state_field(*p.message));
        what |= YGS_U_UPDATED_PROVIDER_MESSAGE;
    }
    if (p.new_attrs) {
        Out a;
        a.put(*p.new_attrs);
        f.field(YGS_NEW_ATTRIBUTES_FIELD, a);
        what |= outcome ? YGS_U_UPDATED_GROUP_ATTRIBUTES : YGS_U_PROPOSED_GROUP_ATTRIBUTES;
    }
    Out w;
    w.put<uint32_t>(what);
    // Written after the optional fields because each of them adds its bit to what.
    f.field(YGS_WHAT_CHANGED_FIELD, w);
    uint16_t lowest_client = 8;
    for (const Member &m : g.members)
        lowest_client = std::min<uint16_t>(lowest_client, m.client_version ? m.client_version : 8);
    Out lvl;
    lvl.put<uint16_t>(4);
    lvl.put<uint16_t>(lowest_client);
    f.field(YGS_LOWEST_GROUP_LEVEL_FIELD, lvl);
    b.put<uint32_t>(0x1ffffu);  // present_fields: carried, not read by the client
    b.put<uint32_t>(0);         // use_cached_fields: every field is sent
    b.raw(f.b.data(), f.b.size());
    Out frame;
    frame.put<uint16_t>(ntype);
    frame.put<uint16_t>(static_cast<uint16_t>(std::min<std::size_t>(b.b.size(), YGS_MAX_BODY)));
    frame.raw(b.b.data(), std::min<std::size_t>(b.b.size(), YGS_MAX_BODY));
    return frame.b;
}

void Machine::notify_subscribers(Group &g, uint32_t changes, const std::vector<uint32_t> &joined,
                                 const std::vector<uint32_t> &left) {
    // Each subscriber gets at most one notification for an outcome, holding just the parts it
    // asked for. If a join also set the state, a subscriber to state and membership gets both
    // fields in one frame of type 1 + 8 = 9.
    for (const Subscriber &s : g.subscribers) {
        uint32_t type = 0;
        Out f;
        if ((s.ctrl & YGS_T_STATE) && (changes & YGS_U_UPDATED_STATE_VALUE)) {
            type |= YGS_T_STATE;
            f.field(YGS_CURRENT_GROUP_STATE_FIELD, state_field(g.state));
        }
        if (changes & YGS_U_UPDATED_MEMBERSHIP) {
            if (s.ctrl & YGS_T_MEMBERSHIP) {
                type |= YGS_T_MEMBERSHIP;
                std::vector<uint32_t> ids;
                for (const Member &m : g.members) ids.push_back(m.provider);
                f.field(YGS_CURRENT_PROVIDERS_FIELD, providers_field(ids));
            }
            // Joins and leaves share one field id, which the type tells apart. A single outcome
            // never has both, since joined is filled by joins and left by leaves and expels.
            if ((s.ctrl & YGS_T_DELTA_JOIN) && !joined.empty()) {
                type |= YGS_T_DELTA_JOIN;
                f.field(YGS_CHANGING_PROVIDERS_FIELD, providers_field(joined));
            } else if ((s.ctrl & YGS_T_DELTA_LEAVE) && !left.empty()) {
                type |= YGS_T_DELTA_LEAVE;
                f.field(YGS_CHANGING_PROVIDERS_FIELD, providers_field(left));
            }
        }
        // Nothing this subscriber asked for has changed, so it hears nothing.
        if (type == 0) continue;
        Out b;
        b.put<uint32_t>(YGS_N_SUBSCRIPTION);
        b.put<int32_t>(s.token);
        b.put<uint32_t>(type);
        b.raw(f.b.data(), f.b.size());
        send(s.conn, YGS_N_SUBSCRIPTION, b.b);
    }
}

void Machine::responsiveness(Conn c, bool responded) {
    for (auto &[name, g] : groups_) {
        for (const Member &m : g.members) {
            if (m.conn != c) continue;
            bool marked = contains(g.unresponsive, m.provider);
            // Only a change is announced: an answer from a provider not marked, or silence from
            // one already marked, is passed over. Repeated reports therefore send no repeated
            // frames.
            if (responded == !marked) continue;
            if (responded) {
                erase_if_(g.unresponsive, [&](uint32_t x) { return x == m.provider; });
            } else {
                g.unresponsive.push_back(m.provider);
            }
            for (const Member &to : g.members) {
                // Other providers on the same connection are skipped as well, not just the one
                // concerned.
                if (to.conn == c) continue;
                Out b;
                b.put<uint32_t>(YGS_N_ANNOUNCEMENT);
                b.put<int32_t>(to.token);
                b.put<uint32_t>(responded ? YGS_S_RESPONSIVENESS_RESPONSE
                                          : YGS_S_RESPONSIVENESS_NO_RESPONSE);
                b.put<uint32_t>(1);
                b.put<uint32_t>(m.provider);
                send(to.conn, YGS_N_ANNOUNCEMENT, b.b);
            }
        }
    }
}

// An unknown group gives an empty list. state below likewise gives an empty string, which looks
// the same as a group whose state is empty.
std::vector<uint32_t> Machine::providers(const std::string &group) const {
    std::vector<uint32_t> v;
    auto it = groups_.find(group);
    if (it != groups_.end())
        for (const Member &m : it->second.members) v.push_back(m.provider);
    return v;
}

std::string Machine::state(const std::string &group) const {
    auto it = groups_.find(group);
    return it == groups_.end() ? std::string() : it->second.state;
}

void Machine::clear() {
    groups_.clear();
    // Frames and timers not yet taken belong to the dropped groups and go with them.
    out_.clear();
    timers_.clear();
}

// Snapshots are taken between protocols' steps; a protocol under way is
// carried whole, so the joining daemon decides its votes like the others.
namespace {
// The widths written follow the declared field types, while get_member names its types itself.
// Changing a type in Member therefore means changing the reader too. By the reader's types an
// entry takes 4 + 2 + 4 + 4 + 4 + 2 = 20 bytes.
void put_member(Out &o, const Machine::Member &m) {
    o.put(m.provider);
    o.put(m.conn.node);
    o.put(m.conn.id);
    o.put(m.conn.pid);
    o.put(m.token);
    o.put(m.client_version);
}
Machine::Member get_member(In &in) {
    Machine::Member m{};
    m.provider = in.get<uint32_t>();
    m.conn.node = in.get<uint16_t>();
    m.conn.id = in.get<uint32_t>();
    m.conn.pid = in.get<uint32_t>();
    m.token = in.get<int32_t>();
    m.client_version = in.get<uint16_t>();
    return m;
}
// A flag byte keeps an absent value apart from an empty one: absent takes 1 byte, an empty string
// 5. The difference matters, as an empty proposed state does replace the group's state on
// approval.
void put_opt(Out &o, const std::optional<std::string> &s) {
    o.put<uint8_t>(s ? 1 : 0);
    if (s) o.str(*s);
}
std::optional<std::string> get_opt(In &in) {
    if (in.get<uint8_t>() == 0) return std::nullopt;
    return in.str();
}
void put_ids(Out &o, const std::vector<uint32_t> &v) {
    o.put<uint32_t>(static_cast<uint32_t>(v.size()));
    for (uint32_t x : v) o.put(x);
}
std::vector<uint32_t> get_ids(In &in) {
    uint32_t n = in.get<uint32_t>();
    std::vector<uint32_t> v;
    // Tested before the loop, so a damaged count cannot make the list grow without bound. With 10
    // bytes left at most 2 identifiers fit, and a count of 3 fails.
    if (n > (in.s.size() - in.pos) / 4) {
        in.ok = false;
        return v;
    }
    for (uint32_t i = 0; i < n; ++i) v.push_back(in.get<uint32_t>());
    return v;
}
void put_map(Out &o, const std::map<uint32_t, uint32_t> &m) {
    o.put<uint32_t>(static_cast<uint32_t>(m.size()));
    for (auto [k, v] : m) {
        o.put(k);
        o.put(v);
    }
}
std::map<uint32_t, uint32_t> get_map(In &in) {
    std::map<uint32_t, uint32_t> m;
    uint32_t n = in.get<uint32_t>();
    // A damaged count ends the loop at the first read that does not fit.
    for (uint32_t i = 0; i < n && in.ok; ++i) {
        uint32_t k = in.get<uint32_t>();
        m[k] = in.get<uint32_t>();
    }
    return m;
}
}  // namespace

std::string Machine::snapshot() const {
    Out o;
    // Used for the running protocol and for the queued ones. The order of fields is the format: a
    // field added here must be added at the same place in get_proto, or all that follows is read
    // shifted.
    auto put_proto = [&](const Proto &p) {
        o.put(p.type);
        o.put(p.proposer);
        o.put(p.from.node);
        o.put(p.from.id);
        o.put(p.from.pid);
        o.put(p.from_token);
        o.put<uint32_t>(static_cast<uint32_t>(p.joining.size()));
        for (const Member &m : p.joining) put_member(o, m);
        put_ids(o, p.changing);
        put_ids(o, p.leave_codes);
        put_ids(o, p.unaware);
        o.put(p.num_phases);
        o.put(p.time_limit);
        o.put(p.phase);
        put_opt(o, p.proposed_state);
        put_opt(o, p.message);
        o.put<uint8_t>(p.new_attrs ? 1 : 0);
        if (p.new_attrs) o.put(*p.new_attrs);
        put_map(o, p.votes);
        put_map(o, p.defaults);
        o.put(p.summary);
        o.put<uint8_t>(p.hidden);
    };
    o.put<uint32_t>(static_cast<uint32_t>(groups_.size()));
    for (const auto &[name, g] : groups_) {
        o.str(name);
        // Written as raw bytes of the struct, so writer and reader need the same byte order and
        // layout.
        o.put(g.attrs);
        o.put<uint32_t>(static_cast<uint32_t>(g.members.size()));
        for (const Member &m : g.members) put_member(o, m);
        o.str(g.state);
        o.put(g.token);
        o.put<uint8_t>(g.proto ? 1 : 0);
        if (g.proto) put_proto(*g.proto);
        o.put<uint32_t>(static_cast<uint32_t>(g.queue.size()));
        for (const Proto &p : g.queue) put_proto(p);
        o.put<uint32_t>(static_cast<uint32_t>(g.subscribers.size()));
        for (const Subscriber &s : g.subscribers) {
            o.put(s.conn.node);
            o.put(s.conn.id);
            o.put(s.conn.pid);
            o.put(s.token);
            o.put(s.ctrl);
        }
        put_ids(o, g.unresponsive);
    }
    return std::string(o.b.begin(), o.b.end());
}

// Builds the groups aside and swaps them in at the end, so a failed load leaves the machine as it
// was. Frames and timers waiting to be taken are not touched.
bool Machine::load(const std::string &snap) {
    In in{snap};
    std::map<std::string, Group> groups;
    // Reads back what put_proto wrote, in the same order and widths. After a failed read it
    // returns a partly filled protocol, which is discarded with the rest at the final check.
    auto get_proto = [&]() {
        Proto p;
        p.type = in.get<uint32_t>();
        p.proposer = in.get<uint32_t>();
        p.from.node = in.get<uint16_t>();
        p.from.id = in.get<uint32_t>();
        p.from.pid = in.get<uint32_t>();
        p.from_token = in.get<int32_t>();
        uint32_t n = in.get<uint32_t>();
        for (uint32_t i = 0; i < n && in.ok; ++i) p.joining.push_back(get_member(in));
        p.changing = get_ids(in);
        p.leave_codes = get_ids(in);
        p.unaware = get_ids(in);
        p.num_phases = in.get<uint32_t>();
        p.time_limit = in.get<uint16_t>();
        p.phase = in.get<uint16_t>();
        p.proposed_state = get_opt(in);
        p.message = get_opt(in);
        if (in.get<uint8_t>()) p.new_attrs = in.get<ygs_gattr>();
        p.votes = get_map(in);
        p.defaults = get_map(in);
        p.summary = in.get<uint32_t>();
        p.hidden = in.get<uint8_t>() != 0;
        return p;
    };
    uint32_t ng = in.get<uint32_t>();
    for (uint32_t i = 0; i < ng && in.ok; ++i) {
        Group g;
        g.name = in.str();
        g.attrs = in.get<ygs_gattr>();
        uint32_t nm = in.get<uint32_t>();
        for (uint32_t k = 0; k < nm && in.ok; ++k) g.members.push_back(get_member(in));
        g.state = in.str();
        g.token = in.get<ygs_protocol_token>();
        if (in.get<uint8_t>()) g.proto = get_proto();
        uint32_t nq = in.get<uint32_t>();
        for (uint32_t k = 0; k < nq && in.ok; ++k) g.queue.push_back(get_proto());
        uint32_t ns = in.get<uint32_t>();
        for (uint32_t k = 0; k < ns && in.ok; ++k) {
            Subscriber s;
            s.conn.node = in.get<uint16_t>();
            s.conn.id = in.get<uint32_t>();
            s.conn.pid = in.get<uint32_t>();
            s.token = in.get<int32_t>();
            s.ctrl = in.get<uint32_t>();
            g.subscribers.push_back(s);
        }
        g.unresponsive = get_ids(in);
        // Copied first, so that the key does not depend on a group that is being moved from.
        std::string name = g.name;
        groups.emplace(name, std::move(g));
    }
    // Bytes left over are as much a failure as missing ones: both mean that writer and reader
    // disagree on the format.
    if (!in.ok || in.pos != snap.size()) return false;
    groups_ = std::move(groups);
    return true;
}

}  // namespace pv::gsd
