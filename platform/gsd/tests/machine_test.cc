// The protocol machine and the frame decoder, without sockets or corosync:
// three machines fed the same event stream stand for three nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "decode.h"
#include "heal.h"
#include "machine.h"
#include "stream.h"

using namespace pv::gsd;

namespace {

// The byte image of a struct, as a client on the same host would send it; T has to be trivially
// copyable.
template <typename T>
std::vector<uint8_t> raw(const T &v) {
    const auto *p = reinterpret_cast<const uint8_t *>(&v);
    return std::vector<uint8_t>(p, p + sizeof v);
}

// Sends each built body through the real decoder, so the machine tests use the same requests a
// socket would yield. A refusal is recorded as a failure and an empty request returned, which lets
// the test run on.
Request req(uint16_t type, const std::vector<uint8_t> &body) {
    auto r = decode_request(type, body.data(), body.size());
    EXPECT_TRUE(r.has_value()) << "type " << type;
    return r.value_or(Request{});
}

// The phase count and limit are attributes of the group, so later joiners have to repeat the phase
// count of the first. A limit of 0 is used where the test wants no time-out.
Request join(int token, const char *group, int instance, int phases, int limit = 0,
             int dflt = YGS_V_APPROVE) {
    ygs_join_body j{};
    j.provider_token = token;
    j.gattr.supp_version = 8;
    j.gattr.num_phases = static_cast<uint16_t>(phases);
    j.gattr.time_limit = static_cast<uint16_t>(limit);
    j.gattr.default_vote = static_cast<uint16_t>(dflt);
    std::strncpy(j.gattr.group_name, group, sizeof j.gattr.group_name);
    j.provider_instance = static_cast<int16_t>(instance);
    return req(YGS_JOIN_MSG, raw(j));
}

// seq is the number of the group's last finished protocol, not of the one being asked for: after
// two joins a state change quotes 2 and runs as 3.
Request state_change(int token, uint32_t seq, int phases, const std::string &s) {
    ygs_fixed_part f{};
    f.provider_token = token;
    f.token.sequence_number = seq;
    f.num_phases = static_cast<uint32_t>(phases);
    std::vector<uint8_t> b = raw(f);
    int32_t n = static_cast<int32_t>(s.size());
    auto nb = raw(n);
    b.insert(b.end(), nb.begin(), nb.end());
    b.insert(b.end(), s.begin(), s.end());
    // The frame ends in one more zero word after the state text.
    b.insert(b.end(), 4, 0);
    return req(YGS_CHANGE_STATE_MSG, b);
}

// Here seq is the number of the running protocol, unlike in state_change. It stays the same
// through all phases of that protocol.
Request vote(int token, uint32_t seq, uint32_t v, uint32_t dflt = 0) {
    ygs_vote_head h{};
    h.provider_token = token;
    h.token.sequence_number = seq;
    h.vote_value = v;
    h.default_vote_value = dflt;
    std::vector<uint8_t> b = raw(h);
    // Two zero lengths: no proposed state and no message go with the vote.
    b.insert(b.end(), 8, 0);
    return req(YGS_VOTE_MSG, b);
}

// One notification as the tests read it.
struct Note {
    Conn to;
    uint16_t type;
    // Which of these are filled depends on the kind of notification; the rest stay zero. For a
    // subscription, proto holds the subscription type.
    uint32_t proto = 0, summary = 0, rc = 0, seq = 0, phase = 0, proposer = 0;
    // leave holds two words per provider, the first being the reason.
    std::vector<uint32_t> providers, changing, leave;
    std::string state;
};

// Trusts the frame's inner counts, since the machine under test made it, but checks that the
// header length and the fields add up to exactly what was sent.
Note parse(const Output &o) {
    Note n;
    n.to = o.to;
    ygs_msg_hdr h;
    std::memcpy(&h, o.frame.data(), 4);
    EXPECT_EQ(h.length + 4u, o.frame.size());
    n.type = h.type;
    const uint8_t *b = o.frame.data() + 4;
    std::size_t len = h.length;
    // Delayed errors and announcements have no field list, so they return early; the others differ
    // only in the head before their fields.
    if (h.type == YGS_N_DELAYED_ERROR) {
        ygs_delayed_error_head d;
        std::memcpy(&d, b, sizeof d);
        n.proto = d.protocol_type;
        n.rc = d.delayed_error_rc;
        return n;
    }
    std::size_t pos;
    if (h.type == YGS_N_SUBSCRIPTION) {
        ygs_subscription_head s;
        std::memcpy(&s, b, sizeof s);
        n.proto = s.subscription_type;
        pos = sizeof s;
    } else if (h.type == YGS_N_ANNOUNCEMENT) {
        ygs_announcement_head a;
        std::memcpy(&a, b, sizeof a);
        n.summary = a.summary_code;
        n.providers.resize(a.count);
        if (a.count) std::memcpy(n.providers.data(), b + sizeof a, 4 * a.count);
        return n;
    } else {
        ygs_proposal_head p;
        std::memcpy(&p, b, sizeof p);
        n.proto = p.protocol_type;
        n.summary = p.summary_code;
        pos = sizeof p;
    }
    while (pos + 8 <= len) {
        uint32_t id, flen, w;
        std::memcpy(&id, b + pos, 4);
        std::memcpy(&flen, b + pos + 4, 4);
        const uint8_t *c = b + pos + 8;
        // The first word serves as a number, a count or a text length, depending on the field's
        // id.
        std::memcpy(&w, c, 4);
        // each is the number of words per entry: two providers in a leave field take w = 2 and
        // each = 2, four words in all.
        auto list = [&](std::vector<uint32_t> *v, uint32_t each) {
            v->resize(w * each);
            if (w) std::memcpy(v->data(), c + 4, 4 * w * each);
        };
        // The sequence number is the token's first word.
        if (id == YGS_PROTOCOL_TOKEN_FIELD) n.seq = w;
        if (id == YGS_PHASE_INFO_FIELD) n.phase = w >> 16;
        if (id == YGS_PROPOSING_PROVIDER_FIELD) n.proposer = w;
        if (id == YGS_CURRENT_PROVIDERS_FIELD) list(&n.providers, 1);
        if (id == YGS_CHANGING_PROVIDERS_FIELD) list(&n.changing, 1);
        if (id == YGS_LEAVE_INFO_FIELD) list(&n.leave, 2);
        if (id == YGS_CURRENT_GROUP_STATE_FIELD)
            n.state.assign(reinterpret_cast<const char *>(c + 4), w);
        pos += 8 + flen;
    }
    // A walk that stops short or runs over means that some field's length is wrong.
    EXPECT_EQ(pos, len);
    return n;
}

// Three nodes' machines, fed alike.
struct Cluster {
    // m[i] stands for node i + 1, and so does notes[i].
    Machine m[3];
    std::vector<Note> notes[3];  // what each node would send to its clients
    // Timers are kept from the first machine only.
    std::vector<Timer> timers;
    // Applies one event to all three machines and requires the same frames in the same order from
    // each. Every machine produces the frames for all clients; a note is kept only where the
    // addressee lives on that machine's own node, as a daemon would deliver it.
    void all(const std::function<void(Machine &)> &f) {
        std::vector<std::vector<uint8_t>> first;
        for (int i = 0; i < 3; ++i) {
            f(m[i]);
            std::vector<std::vector<uint8_t>> frames;
            for (Output &o : m[i].take_outputs()) {
                frames.push_back(o.frame);
                // Node numbers start at 1 and the array at 0.
                if (o.to.node == i + 1) notes[i].push_back(parse(o));
            }
            auto t = m[i].take_timers();
            if (i == 0) {
                first = frames;
                timers.insert(timers.end(), t.begin(), t.end());
            } else {
                EXPECT_EQ(frames, first) << "node " << i + 1 << " decided otherwise";
            }
        }
    }
    void request(Conn c, const Request &r) {
        all([&](Machine &x) { x.request(c, r); });
    }
    // Hands over the notes and leaves the list empty, so each call shows only what came since the
    // last one.
    std::vector<Note> take(int node) { return std::exchange(notes[node - 1], {}); }
};

// A connection is a node and a number on that node.
const Conn a{1, 10}, b{2, 20}, c{3, 30};
// The instance comes first and the node second: pb is instance 1 on node 2. All three use instance
// 1, so only the node tells them apart.
const uint32_t pa = YGS_PROVIDER(1, 1), pb = YGS_PROVIDER(1, 2), pc = YGS_PROVIDER(1, 3);

// With one phase no votes are taken: each join is approved as soon as it is asked for. Node 1
// hears all three approvals, node 3 only its own, and the shared last one must agree in providers
// and sequence number.
TEST(Machine, OnePhaseJoinsFromEveryNodeGiveOneMembershipInOneOrder) {
    Cluster k;
    k.request(a, join(0, "g", 1, 1));
    k.request(b, join(0, "g", 1, 1));
    k.request(c, join(0, "g", 1, 1));
    EXPECT_EQ(k.m[0].providers("g"), (std::vector<uint32_t>{pa, pb, pc}));
    std::vector<Note> na = k.take(1);
    ASSERT_EQ(na.size(), 3u);
    for (const Note &n : na) EXPECT_EQ(n.type, YGS_N_APPROVED);
    EXPECT_EQ(na[2].providers, (std::vector<uint32_t>{pa, pb, pc}));
    EXPECT_EQ(na[2].changing, (std::vector<uint32_t>{pc}));
    std::vector<Note> nc = k.take(3);
    ASSERT_EQ(nc.size(), 1u);
    EXPECT_EQ(nc[0].providers, na[2].providers);
    EXPECT_EQ(nc[0].seq, na[2].seq);
}

// The first join is protocol 1 and needs only the joiner's own vote. The second is protocol 2 and
// needs both: a continues and b approves, so one CONTINUE among the votes is enough to open phase
// 2. Two approvals there end it.
TEST(Machine, NPhaseJoinWaitsForEveryVoteAndContinueStartsAPhase) {
    Cluster k;
    k.request(a, join(0, "g", 1, 2));
    std::vector<Note> n = k.take(1);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].type, YGS_N_N_PHASE);
    k.request(a, vote(0, n[0].seq, YGS_V_APPROVE));
    n = k.take(1);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].type, YGS_N_APPROVED);

    k.request(b, join(0, "g", 1, 2));
    // Besides checking the proposal arrived, this empties the notes so that the next check sees
    // only what the votes caused.
    EXPECT_EQ(k.take(1).size(), 1u);
    k.request(a, vote(0, 2, YGS_V_CONTINUE));
    EXPECT_TRUE(k.take(1).empty()) << "b has not voted";
    k.request(b, vote(0, 2, YGS_V_APPROVE));
    n = k.take(1);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].type, YGS_N_N_PHASE);
    EXPECT_EQ(n[0].phase, 2u);
    // The sequence number stays 2 in the second phase; only the phase number moves.
    k.request(a, vote(0, 2, YGS_V_APPROVE));
    k.request(b, vote(0, 2, YGS_V_APPROVE));
    n = k.take(2);
    ASSERT_EQ(n.size(), 3u);  // phase 1, phase 2, approved
    EXPECT_EQ(n[2].type, YGS_N_APPROVED);
    EXPECT_EQ(n[2].providers, (std::vector<uint32_t>{pa, pb}));
}

struct DefaultCase {
    uint32_t group_default;
    uint32_t given_default;  // the silent member's own default, 0 for none
    uint16_t outcome;
    uint32_t summary;
};

class DefaultVote : public ::testing::TestWithParam<DefaultCase> {};

// The two joins are protocols 1 and 2, b's state change is 3. b votes and a stays silent, so the
// outcome rests on a's default: the one a gave with an earlier vote if there is one, otherwise the
// group's.
TEST_P(DefaultVote, AtTheTimeLimitMissingVotesTakeTheDefault) {
    const DefaultCase &t = GetParam();
    Cluster k;
    k.request(a, join(0, "g", 1, 2, 5, static_cast<int>(t.group_default)));
    k.request(a, vote(0, 1, YGS_V_APPROVE));
    k.request(b, join(0, "g", 1, 2, 5, static_cast<int>(t.group_default)));
    k.request(a, vote(0, 2, YGS_V_APPROVE));
    k.request(b, vote(0, 2, YGS_V_APPROVE));
    k.request(b, state_change(0, 2, 2, "s"));
    if (t.given_default) {
        // a leaves its own default in the first phase and is silent in the
        // second.
        k.request(a, vote(0, 3, YGS_V_CONTINUE, t.given_default));
        k.request(b, vote(0, 3, YGS_V_CONTINUE));
    }
    k.request(b, vote(0, 3, YGS_V_APPROVE));
    ASSERT_FALSE(k.timers.empty());
    // The latest timer belongs to the phase now open; earlier ones are stale by now.
    const Timer last = k.timers.back();
    EXPECT_EQ(last.seconds, 5u);
    EXPECT_EQ(last.group, "g");
    EXPECT_EQ(last.phase, t.given_default ? 2 : 1);
    (void)k.take(2);
    // Neither an older sequence number nor a phase not yet reached may decide: a timer can fire
    // after the phase it was set for has ended.
    k.all([&](Machine &m) { m.timeout("g", last.seq - 1, last.phase); });
    k.all([&](Machine &m) { m.timeout("g", last.seq, last.phase + 1); });
    EXPECT_TRUE(k.take(2).empty()) << "a stale time-out decided";
    k.all([&](Machine &m) { m.timeout("g", last.seq, last.phase); });
    std::vector<Note> n = k.take(2);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].type, t.outcome);
    EXPECT_EQ(n[0].summary, t.summary);
    // A rejected state change leaves the group's state as it was, which is empty here.
    EXPECT_EQ(k.m[0].state("g"), t.outcome == YGS_N_APPROVED ? "s" : "");
}

// The first two cases let the group's default decide each way. In the third the group would
// approve, but a's own REJECT from phase 1 takes precedence and the change is rejected.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultVote,
    ::testing::Values(DefaultCase{YGS_V_APPROVE, 0, YGS_N_APPROVED,
                                  YGS_S_TIME_LIMIT_EXCEEDED | YGS_S_DEFAULT_APPROVE},
                      DefaultCase{YGS_V_REJECT, 0, YGS_N_REJECTED,
                                  YGS_S_TIME_LIMIT_EXCEEDED | YGS_S_DEFAULT_REJECT},
                      DefaultCase{YGS_V_APPROVE, YGS_V_REJECT, YGS_N_REJECTED,
                                  YGS_S_TIME_LIMIT_EXCEEDED | YGS_S_DEFAULT_REJECT}));

// Each misplaced request must bring an error to its sender alone and leave the running protocol as
// it is. Node 1's first note in each pair is the proposal itself, the second the error for the
// request that followed.
TEST(Machine, DelayedErrorsForDuplicatesCollisionsAndStrayVotes) {
    Cluster k;
    k.request(a, join(0, "g", 1, 2));
    k.request(a, join(1, "g", 1, 2));  // the same instance on the same node
    std::vector<Note> n = k.take(1);
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[1].type, YGS_N_DELAYED_ERROR);
    EXPECT_EQ(n[1].rc, YGS_RC_DUPLICATE_INSTANCE_NUMBER);
    EXPECT_EQ(n[1].proto, YGS_P_JOIN);
    // Ends protocol 1 with the only vote owed, so the state changes below quote 1 as the last
    // finished protocol.
    k.request(a, vote(0, 1, YGS_V_APPROVE));
    (void)k.take(1);
    k.request(a, state_change(0, 1, 2, "x"));
    k.request(a, state_change(0, 1, 2, "y"));  // while the first runs
    n = k.take(1);
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[1].rc, YGS_RC_COLLIDE);
    EXPECT_EQ(n[1].proto, YGS_P_STATE_VALUE_CHANGE);
    // Protocol 2 is running, so the number is right; b is refused because it never joined the
    // group.
    k.request(b, vote(0, 2, YGS_V_APPROVE));  // not a member
    n = k.take(2);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].rc, YGS_RC_VOTE_NOT_EXPECTED);
    // A join that asks for another number of phases than the group's.
    k.request(c, join(0, "g", 1, 1));
    n = k.take(3);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].rc, YGS_RC_BAD_GROUP_ATTRIBUTES);
}

// One way of losing provider b, and the reason the others must be given for it.
struct FailCase {
    const char *what;
    std::function<void(Machine &)> fail;
    uint32_t reason;
};

class FailureLeave : public ::testing::TestWithParam<FailCase> {};

// The group has one phase, so the leave is approved at once and each survivor gets exactly one
// note. Losing a client and losing its node must look the same apart from the reason.
TEST_P(FailureLeave, TheOthersSeeTheProviderLeaveByFailure) {
    Cluster k;
    k.request(a, join(0, "g", 1, 1));
    k.request(b, join(0, "g", 1, 1));
    k.request(c, join(0, "g", 1, 1));
    // Clears the notes of the three joins, so that only those of the leave are counted.
    for (int node : {1, 2, 3}) (void)k.take(node);
    k.all(GetParam().fail);
    for (int node : {1, 3}) {
        std::vector<Note> n = k.take(node);
        ASSERT_EQ(n.size(), 1u) << "node " << node;
        EXPECT_EQ(n[0].type, YGS_N_APPROVED);
        EXPECT_EQ(n[0].proto, YGS_P_FAILURE_LEAVE);
        EXPECT_EQ(n[0].proposer, 0xFFFFFFFFu);  // group services itself
        EXPECT_EQ(n[0].changing, (std::vector<uint32_t>{pb}));
        EXPECT_EQ(n[0].providers, (std::vector<uint32_t>{pa, pc}));
        ASSERT_EQ(n[0].leave.size(), 2u);
        EXPECT_EQ(n[0].leave[0], GetParam().reason);
    }
    // The machine for node 2 is fed the event too, but must address nothing to the provider that
    // is gone.
    EXPECT_TRUE(k.take(2).empty());
}

// The generator's strings become part of the test names, where googletest takes only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FailureLeave,
                         ::testing::Values(FailCase{"client", [](Machine &m) { m.client_gone(b); },
                                                    YGS_L_PROVIDER_FAILURE},
                                           FailCase{"node", [](Machine &m) { m.node_down(2); },
                                                    YGS_L_HOST_FAILURE}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST(Machine, AFailedVoterNoLongerHoldsUpThePhase) {
    Cluster k;
    k.request(a, join(0, "g", 1, 2));
    k.request(a, vote(0, 1, YGS_V_APPROVE));
    k.request(b, join(0, "g", 1, 2));
    k.request(a, vote(0, 2, YGS_V_APPROVE));
    k.request(b, vote(0, 2, YGS_V_APPROVE));
    k.request(c, join(0, "g", 1, 2));
    k.request(a, vote(0, 3, YGS_V_APPROVE));
    k.request(c, vote(0, 3, YGS_V_APPROVE));
    (void)k.take(1);
    k.all([](Machine &m) { m.node_down(2); });  // b never votes
    // c's join is protocol 3, and a and c have voted. Removing b takes away the only vote still
    // owed, so the join is approved first; only then does b's failure leave start, as protocol 4.
    std::vector<Note> n = k.take(1);
    ASSERT_GE(n.size(), 2u);
    EXPECT_EQ(n[0].type, YGS_N_APPROVED);
    EXPECT_EQ(n[0].proto, YGS_P_JOIN);
    EXPECT_EQ(n[1].type, YGS_N_N_PHASE);
    EXPECT_EQ(n[1].proto, YGS_P_FAILURE_LEAVE);
    // The leave is voted on by the members that remain, including c, which has only just become
    // one.
    k.request(a, vote(0, 4, YGS_V_APPROVE));
    k.request(c, vote(0, 4, YGS_V_APPROVE));
    EXPECT_EQ(k.m[2].providers("g"), (std::vector<uint32_t>{pa, pc}));
}

// What the peer code of a member holds of its group, from what it is told:
// its approval's providers, later joiners and failure leaves. A leave that
// names a provider it was never given is what made that code end.
struct PeerView {
    explicit PeerView(uint32_t p) : me(p) {}
    uint32_t me;
    bool joined = false;
    std::set<uint32_t> known;
    std::vector<std::string> faults;
    void see(const Note &n) {
        if (n.type == YGS_N_APPROVED && n.proto == YGS_P_JOIN) {
            // Only the approval that lists this provider among the changing ones admits it;
            // approvals of earlier joins must not.
            bool own = std::find(n.changing.begin(), n.changing.end(), me) != n.changing.end();
            if (own && !joined) {
                joined = true;
                // The list in its own approval is complete and replaces anything held before.
                known = std::set<uint32_t>(n.providers.begin(), n.providers.end());
            } else if (joined) {
                known.insert(n.changing.begin(), n.changing.end());
            }
        }
        if (n.proto != YGS_P_FAILURE_LEAVE) return;
        // Runs for the leave's proposal as well as its approval, so a provider unknown at the
        // first notice is caught even if the leave never finishes.
        for (uint32_t x : n.changing)
            if (!joined || !known.count(x))
                faults.push_back("a failure leave names " + std::to_string(x >> 16) + "." +
                                 std::to_string(x & 0xffff) + ", never given");
        // Forgotten only on approval. Dropping it at the proposal would make the approval, which
        // names the same provider, look like a fault.
        if (n.type == YGS_N_APPROVED)
            for (uint32_t x : n.changing) known.erase(x);
    }
};

// A join of c into {a, b}, with each node's vote owed on the protocol under
// way as its notifications say.
struct JoinRun {
    Cluster k;
    PeerView view[3] = {PeerView(pa), PeerView(pb), PeerView(pc)};
    // The proposal each node still has to answer: set by an N-phase note, cleared by an outcome or
    // by voting.
    std::optional<Note> owed[3];
    const Conn conn[3] = {a, b, c};
    // Moves the cluster's notes into the peer views and the owed votes. It has to be called by
    // hand after an event fed straight to k, since only request does it.
    void pull() {
        for (int i = 0; i < 3; ++i)
            for (const Note &n : k.take(i + 1)) {
                view[i].see(n);
                if (n.type == YGS_N_N_PHASE) owed[i] = n;
                if (n.type == YGS_N_APPROVED || n.type == YGS_N_REJECTED) owed[i].reset();
            }
    }
    void request(int node, const Request &r) {
        k.request(conn[node - 1], r);
        pull();
    }
    void vote_(int node, uint32_t v) {
        ASSERT_TRUE(owed[node - 1]) << "node " << node << " owes no vote";
        uint32_t seq = owed[node - 1]->seq;
        // Cleared before the request goes out, because that request may open the next phase and
        // pull then stores a new proposal here; clearing afterwards would lose it.
        owed[node - 1].reset();
        request(node, vote(0, seq, v));
    }
    // Everyone left approves whatever is under way, until nothing is.
    void settle() {
        for (int round = 0; round < 20; ++round) {
            bool any = false;
            // Node 2 is left out because its member is the one that fails in these tests.
            for (int node : {1, 3})
                if (owed[node - 1]) {
                    vote_(node, YGS_V_APPROVE);
                    any = true;
                }
            // A round in which nobody owed a vote means that no protocol is waiting; the limit of
            // 20 turns an endless run of phases into a failure.
            if (!any) return;
        }
        ADD_FAILURE() << "the protocols never ended";
    }
};

// A point in c's join at which b is made to fail; to_step brings the run there from a group of a
// and b.
struct JoinStep {
    const char *what;
    std::function<void(JoinRun &)> to_step;
};

// Lets googletest print the step's name in a failure instead of the object's raw bytes.
void PrintTo(const JoinStep &s, std::ostream *os) { *os << s.what; }

// The flag chooses between losing b's whole node (true) and only its client (false).
class FailDuringJoin : public ::testing::TestWithParam<std::tuple<JoinStep, bool>> {};

// The group is {a, b} after protocols 1 and 2. The step takes c's join some way, then b fails and
// the survivors approve whatever they are asked. At the end both must have joined, know exactly a
// and c, and never have been told that an unknown provider left.
TEST_P(FailDuringJoin, TheJoinerIsNeverToldOfAProviderItsApprovalDidNotList) {
    const auto &[step, whole_node] = GetParam();
    JoinRun r;
    r.request(1, join(0, "g", 1, 2));
    r.vote_(1, YGS_V_APPROVE);
    r.request(2, join(0, "g", 1, 2));
    r.vote_(1, YGS_V_APPROVE);
    r.vote_(2, YGS_V_APPROVE);
    step.to_step(r);
    if (whole_node)
        r.k.all([](Machine &m) { m.node_down(2); });
    else
        r.k.all([](Machine &m) { m.client_gone(b); });
    // A provider that failed votes no more, so what it owed is dropped before the survivors settle
    // the rest.
    r.owed[1].reset();
    r.pull();
    r.settle();
    for (int node : {1, 3}) {
        const PeerView &v = r.view[node - 1];
        EXPECT_TRUE(v.joined) << "node " << node;
        EXPECT_EQ(v.faults, std::vector<std::string>{}) << "node " << node;
        // The peers' picture, built from notifications alone, has to match what the machines hold,
        // which is checked next.
        EXPECT_EQ(v.known, (std::set<uint32_t>{pa, pc})) << "node " << node;
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(r.k.m[i].providers("g"), (std::vector<uint32_t>{pa, pc})) << "machine " << i;
}

// Six steps times two ways of failing give twelve cases, ordered by how far c's join has come.
INSTANTIATE_TEST_SUITE_P(Steps, FailDuringJoin,
                         ::testing::
                             Combine(::testing::Values(JoinStep{"queued_behind_a_state_change",
                                                                [](JoinRun &r) {
                                                                    // Runs as protocol 3, so c's join has to wait its
                                                                    // turn; it is queued, not refused as a second state
                                                                    // change would be.
                                                                    r.request(1, state_change(
                                                                                     0, 2, 2, "s"));
                                                                    r.request(3,
                                                                              join(0, "g", 1, 2));
                                                                }},
                                                       JoinStep{"the_joiner_has_the_proposal",
                                                                [](JoinRun &r) {
                                                                    r.request(3,
                                                                              join(0, "g", 1, 2));
                                                                }},
                                                       JoinStep{"the_failing_member_voted",
                                                                [](JoinRun &r) {
                                                                    r.request(3,
                                                                              join(0, "g", 1, 2));
                                                                    // b's vote has been counted by the time b fails.
                                                                    r.vote_(2, YGS_V_APPROVE);
                                                                }},
                                                       JoinStep{"all_but_the_joiner_voted",
                                                                [](JoinRun &r) {
                                                                    r.request(3,
                                                                              join(0, "g", 1, 2));
                                                                    // Only c's vote is missing, so the join still
                                                                    // depends on the joiner when b goes.
                                                                    r.vote_(1, YGS_V_APPROVE);
                                                                    r.vote_(2, YGS_V_APPROVE);
                                                                }},
                                                       JoinStep{"in_the_second_phase",
                                                                [](JoinRun &r) {
                                                                    r.request(3,
                                                                              join(0, "g", 1, 2));
                                                                    // All three continue, the joiner included, which
                                                                    // leaves fresh votes owed for phase 2 when b fails.
                                                                    for (int node : {1, 2, 3})
                                                                        r.vote_(node,
                                                                                YGS_V_CONTINUE);
                                                                    // The assertion returns only from this lambda; the
                                                                    // test body still runs on.
                                                                    ASSERT_TRUE(r.owed[2])
                                                                        << "no second phase";
                                                                    EXPECT_EQ(r.owed[2]->phase, 2u);
                                                                }},
                                                       JoinStep{"after_the_approval",
                                                                [](JoinRun &r) {
                                                                    r.request(3,
                                                                              join(0, "g", 1, 2));
                                                                    // The join is over, so c's approval did list b and
                                                                    // the leave that follows is one c can place.
                                                                    for (int node : {1, 2, 3})
                                                                        r.vote_(node,
                                                                                YGS_V_APPROVE);
                                                                    ASSERT_TRUE(r.view[2].joined);
                                                                }}),
                                     ::testing::Bool()),
                         [](const auto &info) {
                             // Yields names such as "after_the_approval_node".
                             return std::string(std::get<0>(info.param).what) +
                                    (std::get<1>(info.param) ? "_node" : "_client");
                         });

// The joiner fails while the members hold its proposal, before or after
// their votes went out: they hear the join end, and a vote that crosses
// that end is no error (the peer code ends on any error of a vote).
class JoinerFails : public ::testing::TestWithParam<bool> {};

// c's join is protocol 3. Its client goes away before b has voted, with a's vote already in or
// still to come. Each member must get exactly one note, the rejection; an error for the late vote
// would be a second one.
TEST_P(JoinerFails, TheMembersHearTheJoinEndAndALateVoteIsNoError) {
    const bool voted_first = GetParam();
    JoinRun r;
    r.request(1, join(0, "g", 1, 2));
    r.vote_(1, YGS_V_APPROVE);
    r.request(2, join(0, "g", 1, 2));
    r.vote_(1, YGS_V_APPROVE);
    r.vote_(2, YGS_V_APPROVE);
    r.request(3, join(0, "g", 1, 2));
    ASSERT_TRUE(r.owed[0] && r.owed[1]);
    // Kept because the late votes have to quote the join that has already ended.
    const uint32_t seq = r.owed[0]->seq;
    if (voted_first) r.request(1, vote(0, seq, YGS_V_APPROVE));
    std::vector<Note> seen[2];
    r.k.all([](Machine &m) { m.client_gone(c); });
    // The rejection may come before the late votes do, so notes are gathered on both sides of them
    // and counted together.
    for (int node : {1, 2}) seen[node - 1] = r.k.take(node);
    // The votes still on their way when the join ended.
    if (!voted_first) r.k.request(a, vote(0, seq, YGS_V_APPROVE));
    r.k.request(b, vote(0, seq, YGS_V_APPROVE));
    for (int node : {1, 2}) {
        for (const Note &n : r.k.take(node)) seen[node - 1].push_back(n);
        const std::vector<Note> &n = seen[node - 1];
        ASSERT_EQ(n.size(), 1u) << "node " << node;
        EXPECT_EQ(n[0].type, YGS_N_REJECTED) << "node " << node;
        EXPECT_EQ(n[0].proto, YGS_P_JOIN) << "node " << node;
        EXPECT_EQ(n[0].providers, (std::vector<uint32_t>{pa, pb})) << "node " << node;
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(r.k.m[i].providers("g"), (std::vector<uint32_t>{pa, pb})) << "machine " << i;
    // The group goes on: the next protocol takes the next number.
    r.k.request(a, state_change(0, seq, 2, "s"));
    std::vector<Note> n = r.k.take(1);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].type, YGS_N_N_PHASE);
    EXPECT_EQ(n[0].seq, seq + 1);
}

INSTANTIATE_TEST_SUITE_P(Votes, JoinerFails, ::testing::Bool(), [](const auto &info) {
    return std::string(info.param ? "one_member_voted" : "no_member_voted");
});

// A node's member and a joiner of the same node fail together (the node
// went down while its restarted daemon joined): the join ends for the other
// members first, then the member's failure leave runs.
TEST(Machine, AJoinerFailingWithAMemberOfItsNodeEndsBeforeTheLeave) {
    JoinRun r;
    r.request(1, join(0, "g", 1, 2));
    r.vote_(1, YGS_V_APPROVE);
    r.request(2, join(0, "g", 1, 2));
    r.vote_(1, YGS_V_APPROVE);
    r.vote_(2, YGS_V_APPROVE);
    // A second connection on node 2, joining as instance 2, so node 2 has one member and one
    // joiner when it goes down.
    const Conn again{2, 21};
    r.k.request(again, join(0, "g", 2, 2));
    std::vector<Note> n = r.k.take(1);
    ASSERT_EQ(n.size(), 1u);
    ASSERT_EQ(n[0].type, YGS_N_N_PHASE);
    const uint32_t seq = n[0].seq;
    r.k.all([](Machine &m) { m.node_down(2); });
    // The join it answers ended with the node, so this must bring neither an error nor a vote on
    // the leave that has since started.
    r.k.request(a, vote(0, seq, YGS_V_APPROVE));  // sent before it heard
    n = r.k.take(1);
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0].type, YGS_N_REJECTED);
    EXPECT_EQ(n[0].proto, YGS_P_JOIN);
    EXPECT_EQ(n[1].type, YGS_N_N_PHASE);
    EXPECT_EQ(n[1].proto, YGS_P_FAILURE_LEAVE);
    // Only the member is named; the joiner was never admitted and therefore has nothing to leave.
    EXPECT_EQ(n[1].changing, (std::vector<uint32_t>{pb}));
    // a is the only provider left to vote, so one approval ends the leave.
    r.k.request(a, vote(0, n[1].seq, YGS_V_APPROVE));
    n = r.k.take(1);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].type, YGS_N_APPROVED);
    EXPECT_EQ(n[0].proto, YGS_P_FAILURE_LEAVE);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(r.k.m[i].providers("g"), (std::vector<uint32_t>{pa})) << "machine " << i;
}

// The state change is protocol 3 and b has voted on it. Losing a removes the last vote owed, but
// the group lives on through b, whose loss then ends it although a protocol may still be waiting
// for its vote.
TEST(Machine, EveryProviderFailingMidProtocolDissolvesTheGroup) {
    Cluster k;
    k.request(a, join(0, "g", 1, 2, 3));
    k.request(a, vote(0, 1, YGS_V_APPROVE));
    k.request(b, join(0, "g", 1, 2, 3));
    k.request(a, vote(0, 2, YGS_V_APPROVE));
    k.request(b, vote(0, 2, YGS_V_APPROVE));
    k.request(b, state_change(0, 2, 2, "s"));
    k.request(b, vote(0, 3, YGS_V_APPROVE));
    k.all([](Machine &m) { m.client_gone(a); });  // the last vote it owed
    EXPECT_TRUE(k.m[0].exists("g"));
    k.all([](Machine &m) { m.client_gone(b); });
    EXPECT_FALSE(k.m[0].exists("g"));
    // This join asks for one phase where the old group had two. It is accepted because nothing of
    // the old group's attributes remains.
    k.request(c, join(0, "g", 1, 1));  // a new group of that name
    EXPECT_EQ(k.m[1].providers("g"), (std::vector<uint32_t>{pc}));
}

// Subscribing brings a first note with both state and membership. Then the state change, the loss
// of the last provider and the end of the group bring one note each, which makes four.
TEST(Machine, SubscribersSeeStateAndMembershipAndTheDissolution) {
    Cluster k;
    k.request(a, join(0, "g", 1, 1));
    ygs_subscribe_body s{};
    s.subscriber_token = 5;
    s.subscription_ctrl = YGS_T_STATE | YGS_T_MEMBERSHIP;
    std::strncpy(s.group_name, "g", sizeof s.group_name);
    // c subscribes without joining, so the notes node 3 gets are subscription notes alone.
    k.request(c, req(YGS_SUBSCRIBE_MSG, raw(s)));
    k.request(a, state_change(0, 1, 1, "v1"));
    k.all([](Machine &m) { m.client_gone(a); });
    std::vector<Note> n = k.take(3);
    ASSERT_EQ(n.size(), 4u);
    EXPECT_EQ(n[0].proto, unsigned{YGS_T_STATE | YGS_T_MEMBERSHIP});
    EXPECT_EQ(n[0].providers, (std::vector<uint32_t>{pa}));
    EXPECT_EQ(n[1].proto, unsigned{YGS_T_STATE});
    EXPECT_EQ(n[1].state, "v1");
    EXPECT_EQ(n[2].proto, unsigned{YGS_T_MEMBERSHIP});
    // The membership note with no providers comes before the dissolution, so a subscriber sees the
    // group become empty first.
    EXPECT_TRUE(n[2].providers.empty());
    EXPECT_EQ(n[3].proto, unsigned{YGS_T_DISSOLVED});
    EXPECT_FALSE(k.m[0].exists("g"));
}

// The snapshot is taken while b's vote on protocol 2 is owed and a's vote, with its own default,
// is in. Given the same last vote, original and copy must produce the same frames, so votes
// already cast have to be part of the snapshot.
TEST(Machine, ASnapshotTakenMidProtocolDecidesLikeTheOriginal) {
    Machine m;
    m.request(a, join(0, "g", 1, 2, 9));
    m.request(a, vote(0, 1, YGS_V_APPROVE));
    m.request(b, join(0, "g", 1, 2, 9));
    // Emptied before the copy is made, so that the comparison below covers only the frames the
    // last vote causes.
    m.request(a, vote(0, 2, YGS_V_APPROVE, YGS_V_REJECT));
    (void)m.take_outputs();
    Machine copy;
    ASSERT_TRUE(copy.load(m.snapshot()));
    EXPECT_EQ(copy.snapshot(), m.snapshot());
    for (Machine *x : {&m, &copy}) x->request(b, vote(0, 2, YGS_V_APPROVE));
    auto o1 = m.take_outputs(), o2 = copy.take_outputs();
    ASSERT_EQ(o1.size(), o2.size());
    for (std::size_t i = 0; i < o1.size(); ++i) EXPECT_EQ(o1[i].frame, o2[i].frame);
    std::string snap = m.snapshot();
    // A snapshot one byte short or one byte long has to be refused, so load must account for the
    // exact length.
    EXPECT_FALSE(copy.load(snap.substr(0, snap.size() - 1)));
    EXPECT_FALSE(copy.load(snap + "x"));
}

// Which state survives a membership round, from the members' reports.
struct HealCase {
    const char *what;
    // Keyed by node: whether the daemon holds state, and the set of nodes it believes share that
    // state.
    std::map<uint16_t, SyncReport> reports;
    bool any_state;
    uint16_t leader;
    std::vector<uint16_t> losers;
};

void PrintTo(const HealCase &c, std::ostream *os) { *os << c.what; }

class Heal : public ::testing::TestWithParam<HealCase> {};

TEST_P(Heal, TheLargestViewWinsAndEveryOtherMemberTakesItsSnapshot) {
    const HealCase &c = GetParam();
    HealDecision d = decide_heal(c.reports);
    EXPECT_EQ(d.any_state, c.any_state);
    // Without any state there is no leader to compare and nobody to take a snapshot from.
    if (!c.any_state) return;
    EXPECT_EQ(d.leader, c.leader);
    EXPECT_EQ(d.losers, c.losers);
    // Every winner must have reported the winning view itself; being listed in another node's view
    // is not enough.
    for (uint16_t n : d.winners) EXPECT_EQ(c.reports.at(n).view, d.view) << "winner " << n;
    // Winners and losers together cover all reports, so no member is left without a role.
    EXPECT_EQ(d.winners.size() + d.losers.size(), c.reports.size());
}

using V = std::vector<uint16_t>;
// A daemon that has just started: no state and an empty view, hence always among the losers when
// someone holds state.
const SyncReport kNew{false, {}};

// Size decides first: {3,4,5} beats {1,2} although node 1 is lower, and leader 3 is the lowest
// node of the winning side. Only between equal sizes does the lowest node decide, so {1,2} beats
// {3,4}.
INSTANTIATE_TEST_SUITE_P(
    Cases, Heal,
    ::testing::Values(
        HealCase{
            "a_node_joins_a_whole_cluster",
            {{1, {true, {1, 2, 3}}}, {2, {true, {1, 2, 3}}}, {3, {true, {1, 2, 3}}}, {4, kNew}},
            true,
            1,
            {4}},
        HealCase{"nobody_holds_state", {{1, kNew}, {2, kNew}}, false, 0, {}},
        HealCase{"the_larger_side_of_a_cut_wins_without_its_lowest_node",
                 {{1, {true, {1, 2}}},
                  {2, {true, {1, 2}}},
                  {3, {true, {3, 4, 5}}},
                  {4, {true, {3, 4, 5}}},
                  {5, {true, {3, 4, 5}}}},
                 true,
                 3,
                 {1, 2}},
        HealCase{
            "equal_sides_the_one_with_the_lowest_node",
            {{1, {true, {1, 2}}}, {2, {true, {1, 2}}}, {3, {true, {3, 4}}}, {4, {true, {3, 4}}}},
            true,
            1,
            {3, 4}},
        // corosync cut node 1 off alone for a moment: it saw all others leave
        // and come back, they never saw it leave; the lowest node of both
        // views is 1, and still node 1's state is its own.
        HealCase{"a_node_cut_off_alone_that_the_others_never_lost",
                 {{1, {true, {1}}},
                  {2, {true, {1, 2, 3, 4, 6}}},
                  {3, {true, {1, 2, 3, 4, 6}}},
                  {4, {true, {1, 2, 3, 4, 6}}},
                  {5, kNew},
                  {6, {true, {1, 2, 3, 4, 6}}}},
                 true,
                 2,
                 {1, 5}}),
    [](const auto &info) { return std::string(info.param.what); });

// The fault behind that case: while node 1 was alone, its provider's vote
// went to node 1 only, and the others' join waits for it. The round takes
// node 1's connections out of the winners' state, so the join ends.
TEST(Heal, ALoserOwingAVoteNoLongerHoldsUpTheWinnersJoin) {
    // Protocol 3 is c's join. b and c have voted on all machines, a on none, so the join is open
    // when the round is decided.
    Cluster k;
    k.request(a, join(0, "g", 1, 2));
    k.request(a, vote(0, 1, YGS_V_APPROVE));
    k.request(b, join(0, "g", 1, 2));
    k.request(a, vote(0, 2, YGS_V_APPROVE));
    k.request(b, vote(0, 2, YGS_V_APPROVE));
    k.request(c, join(0, "g", 1, 2));
    k.request(b, vote(0, 3, YGS_V_APPROVE));
    k.request(c, vote(0, 3, YGS_V_APPROVE));  // a's vote reached node 1 alone
    (void)k.take(3);
    // Node 1 reports a view of itself alone, the others a view of all three; the view of three is
    // larger, so node 1 loses.
    HealDecision d =
        decide_heal({{1, {true, {1}}}, {2, {true, {1, 2, 3}}}, {3, {true, {1, 2, 3}}}});
    ASSERT_TRUE(d.any_state);
    EXPECT_EQ(d.leader, 2);
    EXPECT_EQ(d.losers, (V{1}));
    std::vector<std::vector<uint8_t>> frames[2];
    // Only the winners' machines, at index 1 and 2 for nodes 2 and 3, apply the losers' removal.
    // Cluster::all would feed node 1's machine too, which is why its work is done by hand here.
    for (int i : {1, 2}) {
        for (uint16_t n : d.losers) k.m[i].node_down(n);
        for (Output &o : k.m[i].take_outputs()) {
            frames[i - 1].push_back(o.frame);
            if (o.to.node == 3) k.notes[2].push_back(parse(o));
        }
    }
    EXPECT_EQ(frames[0], frames[1]) << "the winners decided otherwise";
    std::vector<Note> n = k.take(3);
    ASSERT_FALSE(n.empty()) << "the join still waits for the loser's vote";
    // The join is approved before a's own leave is dealt with, since it was under way first.
    EXPECT_EQ(n[0].type, YGS_N_APPROVED);
    EXPECT_EQ(n[0].proto, YGS_P_JOIN);
    // No votes were cast after the removal, yet the list is already without pa.
    for (int i : {1, 2}) EXPECT_EQ(k.m[i].providers("g"), (std::vector<uint32_t>{pb, pc}));
}

// Daemons over one ordered stream, without corosync: each runs its own
// machine and stream; who hears whose messages, and which membership change
// each daemon is shown, are the test's to say (corosync may show a change to
// some members only).
struct Daemons {
    // One daemon: its machine, the stream that feeds it, and what came out. The machine is
    // declared before the stream, which is handed a reference to it, so it is destroyed after the
    // stream.
    struct D {
        Peer self;
        Machine m;
        std::unique_ptr<Stream> s;
        std::vector<uint32_t> clients;  // connection numbers of this daemon's clients
        std::vector<Note> notes;
        bool lost = false;  // its state lost a round
        std::vector<std::string> log;
    };
    // Keyed by node and process together, so that a restarted node's old and new daemon are
    // different entries.
    std::map<Peer, std::unique_ptr<D>> d;
    // A single queue gives all daemons the same message order, which is what their machines need
    // to reach the same decisions.
    std::deque<std::pair<Peer, std::string>> q;
    std::set<Peer> cut;  // daemons alone: they hear only themselves, no one hears them

    D &add(Peer p) {
        auto x = std::make_unique<D>();
        D *raw = x.get();
        raw->self = p;
        Stream::Hooks h;
        // Sending only queues the message. It reaches the daemons, the sender included, when pump
        // takes it out, so a stream is not re-entered from its own send.
        h.send = [this, p](const std::string &m) { q.emplace_back(p, m); };
        // Called when this daemon's state loses. Its clients' departure is queued as ordinary
        // events, so every daemon that hears them removes those connections at the same place in
        // the order.
        h.drop_clients = [this, raw] {
            raw->lost = true;
            for (uint32_t id : raw->clients)
                q.emplace_back(raw->self,
                               event(kGone, Conn{raw->self.node, id, raw->self.pid}, {}));
            raw->clients.clear();
        };
        h.flush = [raw] {
            for (Output &o : raw->m.take_outputs())
                if (o.to.node == raw->self.node && o.to.pid == raw->self.pid)
                    raw->notes.push_back(parse(o));
            (void)raw->m.take_timers();
        };
        h.log = [raw](const std::string &line) { raw->log.push_back(line); };
        raw->s = std::make_unique<Stream>(p, raw->m, std::move(h));
        d[p] = std::move(x);
        return *raw;
    }
    // A cut daemon still hears itself; between any two different daemons, one cut side is enough
    // to block the message.
    bool hears(Peer to, Peer from) const {
        if (cut.count(to) || cut.count(from)) return to == from;
        return true;
    }
    // False when the messages never stopped coming (the limit, in
    // messages, reached).
    bool pump(int limit) {
        // The limit is tested only while messages remain, so a queue that empties on exactly the
        // last allowed message still counts as ended.
        for (; !q.empty(); --limit) {
            if (limit == 0) return false;
            // Taken out by value before delivery, because deliver may queue further messages.
            auto [from, m] = q.front();
            q.pop_front();
            for (auto &[p, x] : d)
                if (hears(p, from)) x->s->deliver(from.node, m);
        }
        return true;
    }
    void pump() {
        while (!q.empty()) {
            auto [from, m] = q.front();
            q.pop_front();
            for (auto &[p, x] : d)
                if (hears(p, from)) x->s->deliver(from.node, m);
        }
    }
    // Shows the change to one daemon only, then delivers whatever that set off.
    void confchg(Peer to, const std::vector<Peer> &members, const std::vector<Peer> &left,
                 const std::vector<Peer> &joined) {
        d.at(to)->s->confchg(members, left, joined);
        pump();
    }
    // Daemons listed as left are not shown the change. All others see it before any message is
    // delivered, which is why pump comes after the loop.
    void everyone(const std::vector<Peer> &members, const std::vector<Peer> &left,
                  const std::vector<Peer> &joined) {
        for (auto &[p, x] : d)
            if (std::find(left.begin(), left.end(), p) == left.end())
                x->s->confchg(members, left, joined);
        pump();
    }
    // Also records the number, so that drop_clients can announce this client as gone later.
    Conn conn(Peer p, uint32_t id) {
        d.at(p)->clients.push_back(id);
        return Conn{p.node, id, p.pid};
    }
    // A request travels through the queue as a two-byte type followed by the body. It therefore
    // reaches just those daemons that hear the sender at that moment, which is how a vote can be
    // lost to some of them.
    void request(Conn c, const Request &r) {
        std::string payload(2, '\0');
        std::memcpy(&payload[0], &r.type, 2);
        payload.insert(payload.end(), r.body.begin(), r.body.end());
        Peer from{c.node, c.pid};
        q.emplace_back(from, event(kRequest, c, payload));
        pump();
    }
    std::vector<Note> take(Peer p) { return std::exchange(d.at(p)->notes, {}); }
};

// Node and process number; a later daemon on the same node differs in the second.
const Peer d1{1, 101}, d2{2, 102}, d3{3, 103};

// corosync cut node 1 off alone for a moment and merged it back: node 1 saw
// the others leave and come back, they saw nothing. Its provider's vote went
// into its lone view only, so the others' join waited for it for good; and
// only node 1 started a round, which the others never answered.
TEST(Heal, AOneSidedCutEndsWithOneStateAndTheJoinApproved) {
    // Protocol 3, the join from node 3, has the votes of nodes 2 and 3 when node 1 is cut off.
    // Node 1's own vote lands in its machine alone, so from here on the states differ.
    Daemons k;
    for (Peer p : {d1, d2, d3}) k.add(p);
    k.everyone({d1, d2, d3}, {}, {d1, d2, d3});
    for (Peer p : {d1, d2, d3}) ASSERT_TRUE(k.d[p]->s->ready()) << "node " << p.node;
    Conn ca = k.conn(d1, 1), cb = k.conn(d2, 1), cc = k.conn(d3, 1);
    const uint32_t qa = YGS_PROVIDER(1, 1), qb = YGS_PROVIDER(1, 2), qc = YGS_PROVIDER(1, 3);
    k.request(ca, join(0, "g", 1, 2));
    k.request(ca, vote(0, 1, YGS_V_APPROVE));
    k.request(cb, join(0, "g", 1, 2));
    k.request(ca, vote(0, 2, YGS_V_APPROVE));
    k.request(cb, vote(0, 2, YGS_V_APPROVE));
    k.request(cc, join(0, "g", 1, 2));
    k.request(cb, vote(0, 3, YGS_V_APPROVE));
    k.request(cc, vote(0, 3, YGS_V_APPROVE));
    (void)k.take(d3);

    k.cut = {d1};
    k.confchg(d1, {d1}, {d2, d3}, {});
    k.request(ca, vote(0, 3, YGS_V_APPROVE));  // heard by node 1 alone
    // Lifted before the merge is shown, so that the messages of the round reach all three daemons.
    k.cut.clear();
    // Only node 1 sees a change, so the round it begins has to draw in the other two, to whom
    // nothing seems to have happened.
    k.confchg(d1, {d1, d2, d3}, {}, {d2, d3});

    for (Peer p : {d1, d2, d3}) EXPECT_TRUE(k.d[p]->s->ready()) << "node " << p.node << " waits";
    EXPECT_TRUE(k.d[d1]->lost) << "node 1's lone state won";
    EXPECT_FALSE(k.d[d2]->lost);
    // The log says which daemon's own state lost (the cluster suites read it).
    auto said = [&](Peer p, const std::string &text) {
        const auto &l = k.d[p]->log;
        return std::any_of(l.begin(), l.end(),
                           [&](const std::string &x) { return x.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(
        said(d1, "gsd: 2 of 3 members keep their state (leader 2); this daemon's state loses"));
    EXPECT_TRUE(said(d2, "gsd: 2 of 3 members keep their state (leader 2)"));
    EXPECT_FALSE(said(d2, "this daemon's state loses"));
    EXPECT_TRUE(said(d1, "gsd: members 1; left 2 3; joined"));
    std::vector<Note> n = k.take(d3);
    ASSERT_FALSE(n.empty()) << "the join still waits for node 1's vote";
    EXPECT_EQ(n[0].type, YGS_N_APPROVED);
    EXPECT_EQ(n[0].proto, YGS_P_JOIN);
    for (Peer p : {d1, d2, d3}) {
        EXPECT_EQ(k.d[p]->m.providers("g"), (std::vector<uint32_t>{qb, qc})) << "node " << p.node;
        // Equal snapshots show that node 1 took over the winners' state whole, not just this
        // group's provider list.
        EXPECT_EQ(k.d[p]->m.snapshot(), k.d[d2]->m.snapshot()) << "node " << p.node;
    }
    // Node 1's clients come back and join like anyone.
    Conn ca2 = k.conn(d1, 2);
    k.request(ca2, join(0, "g", 1, 2));
    EXPECT_FALSE(k.take(d1).empty());
    (void)qa;
}

// A restarted node's new daemon joins the process group before its old one's
// leave arrives: the leave is the old daemon's, and the new daemon's
// providers stay, on every node alike.
TEST(Heal, ALateLeaveOfARestartedNodesOldDaemonSparesTheNewOne) {
    Daemons k;
    for (Peer p : {d1, d2, d3}) k.add(p);
    k.everyone({d1, d2, d3}, {}, {d1, d2, d3});
    Conn ca = k.conn(d1, 1), cc = k.conn(d3, 1);
    k.request(ca, join(0, "g", 1, 1));
    k.request(cc, join(0, "g", 1, 1));
    const Peer d3new{3, 203};
    k.d.at(d3)->s.reset();  // the old daemon is gone; its leave is late
    k.d.erase(d3);
    k.add(d3new);
    // The old daemon is still among the members here, so for a while node 3 is listed twice with
    // different process numbers.
    k.everyone({d1, d2, d3, d3new}, {}, {d3new});
    ASSERT_TRUE(k.d[d3new]->s->ready());
    Conn cn = k.conn(d3new, 1);  // numbered anew: the same number as the old one's client
    k.request(cn, join(0, "g", 1, 1));
    const std::vector<uint32_t> both{YGS_PROVIDER(1, 1), YGS_PROVIDER(1, 3)};
    for (auto &[p, x] : k.d) ASSERT_EQ(x->m.providers("g"), both) << "node " << p.node;
    // Clears earlier notes, so that the check after the late leave sees only what that leave
    // caused.
    for (auto &[p, x] : k.d) (void)k.take(p);

    // Names process 103 on node 3. Matching on the node alone would also remove the provider of
    // process 203.
    k.everyone({d1, d2, d3new}, {d3}, {});
    for (auto &[p, x] : k.d) {
        EXPECT_EQ(x->m.providers("g"), both) << "node " << p.node;
        EXPECT_EQ(x->m.snapshot(), k.d[d1]->m.snapshot()) << "node " << p.node;
    }
    EXPECT_TRUE(k.take(d1).empty()) << "a member heard the new daemon's provider leave";
    // Its own leave (corosync lost the new daemon) still takes it out.
    k.everyone({d1, d2}, {d3new}, {});
    EXPECT_EQ(k.d[d1]->m.providers("g"), (std::vector<uint32_t>{YGS_PROVIDER(1, 1)}));
}

// A second membership change comes before the reports of the round the
// first one began are delivered: those reports were made for a member set
// that no longer stands, and corosync delivers them after the change. The
// round of the second change ends once, at the same place on every daemon.
TEST(Heal, ReportsMadeBeforeTheNextChangeDoNotStartRoundAfterRound) {
    Daemons k;
    for (Peer p : {d1, d2}) k.add(p);
    k.everyone({d1, d2}, {}, {d1, d2});
    k.add(d3);
    // d3 joins; before anyone's report is delivered, d2 fails.
    for (Peer p : {d1, d2, d3}) k.d.at(p)->s->confchg({d1, d2, d3}, {}, {d3});
    // Messages d2 has already queued stay in q and are still delivered to the others, as they
    // would be from a daemon that died after sending.
    k.d.erase(d2);
    // confchg is called on the stream itself, without the pump of the helper, so the second change
    // arrives while the first round's reports are still queued.
    for (Peer p : {d1, d3}) k.d.at(p)->s->confchg({d1, d3}, {d2}, {});
    // A settled round needs far fewer than 200 messages; daemons that keep answering old reports
    // with new rounds run into the limit instead of hanging the test.
    ASSERT_TRUE(k.pump(200)) << "the daemons start round after round";
    for (Peer p : {d1, d3}) {
        EXPECT_TRUE(k.d[p]->s->ready()) << "node " << p.node;
        EXPECT_EQ(k.d[p]->m.snapshot(), k.d[d1]->m.snapshot()) << "node " << p.node;
    }
}

// A restarted node's new daemon joins while the old one is still listed,
// and the old one's leave comes before the round's reports: the node set
// stands, but those reports were made for daemons that are no longer the
// group's, and the round the leave begins ends once, on its own reports.
TEST(Heal, ALateLeaveOfAnOldDaemonDuringTheRoundEndsItOnce) {
    Daemons k;
    for (Peer p : {d1, d2, d3}) k.add(p);
    k.everyone({d1, d2, d3}, {}, {d1, d2, d3});
    const Peer d3new{3, 203};
    k.d.erase(d3);
    k.add(d3new);
    // Both changes are shown back to back with nothing delivered between them, so the reports of
    // the first arrive after the second.
    for (Peer p : {d1, d2, d3new}) k.d.at(p)->s->confchg({d1, d2, d3, d3new}, {}, {d3new});
    // The nodes are still 1, 2 and 3 after this; only the process on node 3 distinguishes this
    // member set from the one before.
    for (Peer p : {d1, d2, d3new}) k.d.at(p)->s->confchg({d1, d2, d3new}, {d3}, {});
    ASSERT_TRUE(k.pump(200)) << "the daemons start round after round";
    for (Peer p : {d1, d2, d3new}) {
        EXPECT_TRUE(k.d[p]->s->ready()) << "node " << p.node;
        EXPECT_EQ(k.d[p]->m.snapshot(), k.d[d1]->m.snapshot()) << "node " << p.node;
    }
}

// Two nodes restart one after the other, each new daemon joining while its
// old one is still listed: the node set stays, but the reports of the first
// join's round were made for other daemons. The new daemons take the state;
// none counts as the winner its old daemon was.
TEST(Heal, ReportsMadeForOtherDaemonsOfTheSameNodesAreNotCounted) {
    Daemons k;
    for (Peer p : {d1, d2, d3}) k.add(p);
    k.everyone({d1, d2, d3}, {}, {d1, d2, d3});
    // The group gives the daemons real state: if an empty new daemon won the round, the provider
    // would be missing at the end.
    Conn ca = k.conn(d1, 1);
    k.request(ca, join(0, "g", 1, 1));
    const Peer d2new{2, 202}, d3new{3, 203};
    k.d.erase(d3);
    k.add(d3new);
    for (Peer p : {d1, d2, d3new}) k.d.at(p)->s->confchg({d1, d2, d3, d3new}, {}, {d3new});
    k.d.erase(d2);  // its report of the first round is on its way
    k.add(d2new);
    for (Peer p : {d1, d2new, d3new})
        k.d.at(p)->s->confchg({d1, d2, d2new, d3, d3new}, {}, {d2new});
    ASSERT_TRUE(k.pump(200)) << "the daemons start round after round";
    for (Peer p : {d1, d2new, d3new}) {
        EXPECT_TRUE(k.d[p]->s->ready()) << "node " << p.node;
        // Only d1 still holds the original state, so both new daemons must have taken it from
        // there.
        EXPECT_EQ(k.d[p]->m.providers("g"), (std::vector<uint32_t>{YGS_PROVIDER(1, 1)}))
            << "node " << p.node;
        EXPECT_EQ(k.d[p]->m.snapshot(), k.d[d1]->m.snapshot()) << "node " << p.node;
    }
}

// A request type and a body the decoder has to refuse; what names the defect.
struct BadFrame {
    const char *what;
    uint16_t type;
    std::vector<uint8_t> body;
};

// Writes one word at a byte offset, first growing the body with zeros if it is too short to hold
// it.
std::vector<uint8_t> with(std::vector<uint8_t> v, std::size_t at, uint32_t word) {
    if (v.size() < at + 4) v.resize(at + 4);
    std::memcpy(&v[at], &word, 4);
    return v;
}

class Decoder : public ::testing::TestWithParam<BadFrame> {};

TEST_P(Decoder, RefusesMalformedFrames) {
    const BadFrame &f = GetParam();
    EXPECT_FALSE(decode_request(f.type, f.body.data(), f.body.size()).has_value());
}

// Most cases are one step past a limit. A state length of 9 at offset 24 of a 32-byte body leaves
// only 4 bytes for the text. The 124-byte join has its full size but an empty group name, while
// 123 bytes are too few. 0xffffffff is -1 as a signed length.
INSTANTIATE_TEST_SUITE_P(
    Cases, Decoder,
    ::testing::Values(
        BadFrame{"short_join", YGS_JOIN_MSG, std::vector<uint8_t>(123)},
        BadFrame{"unnamed_join", YGS_JOIN_MSG, std::vector<uint8_t>(124)},
        BadFrame{"state_longer_than_body", YGS_CHANGE_STATE_MSG,
                 with(std::vector<uint8_t>(32), 24, 9)},
        BadFrame{"negative_state", YGS_CHANGE_STATE_MSG,
                 with(std::vector<uint8_t>(32), 24, 0xffffffff)},
        BadFrame{"expel_count_past_body", YGS_EXPEL_MSG, with(std::vector<uint8_t>(40), 28, 1000)},
        BadFrame{"expel_flag_too_long", YGS_EXPEL_MSG,
                 with(with(std::vector<uint8_t>(300 + 40), 28, 1), 36, 257)},
        BadFrame{"init_lengths_beyond_body", YGS_INIT_MSG, with(std::vector<uint8_t>(48), 40, 5)},
        BadFrame{"vote_message_past_body", YGS_VOTE_MSG, with(std::vector<uint8_t>(32), 28, 1)},
        BadFrame{"unsubscribe_of_five", YGS_UNSUBSCRIBE_MSG, std::vector<uint8_t>(5)},
        BadFrame{"merge", YGS_MERGE_MSG, std::vector<uint8_t>(4)},
        BadFrame{"unknown_type", 99, std::vector<uint8_t>(4)}),
    [](const auto &info) { return std::string(info.param.what); });

// The field is filled to its last byte, so reading up to a zero would run past it; the 's' bytes
// would then show up in the name. Exactly 32 characters must come back.
TEST(Decoder, ReadsAFullGroupNameWithoutItsZero) {
    ygs_join_body j{};
    j.gattr.num_phases = 1;
    std::memset(j.gattr.group_name, 'n', sizeof j.gattr.group_name);
    std::memset(j.gattr.source_group_name, 's', sizeof j.gattr.source_group_name);
    auto r = decode_request(YGS_JOIN_MSG, raw(j).data(), sizeof j);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->group, std::string(32, 'n'));
}

}  // namespace
