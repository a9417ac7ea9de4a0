// The peer group membership against a scripted group services side: the
// requests hubd makes, its votes, the node map it keeps from the approved
// joins, failure leaves and announcements, and its retries on a virtual
// clock.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cdb/cdb.h"
#include "loop/loop.h"
#include "loop/sched.h"
#include "peers/peers.h"
#include "support.h"

namespace {

using hubd_test::kVirtual;
using hubd_test::VirtualTimer;
using ::testing::HasSubstr;

// The token fake_join hands out and the notifications below carry; a notification with another one
// ends the daemon, as the protocol violations test checks.
constexpr zo_gs_token_t kToken = 7;

// Both numbers are narrowed to 16 bits. The tests use instance 1 for a current daemon, instance 0
// for a backlevel one, and -1, -1 as the proposer when group services itself starts a failure
// leave.
zo_gs_provider_t provider(int instance, int node) {
    zo_gs_provider_t p{};
    p.gs_provider_info.gs_instance_number = static_cast<int16_t>(instance);
    p.gs_provider_info.gs_node_number = static_cast<int16_t>(node);
    return p;
}

// One recorded call of the vote function: the vote, the state proposed with it and the default
// vote passed along.
struct Vote {
    zo_gs_vote_value_t value;
    std::string state;  // empty: none proposed
    zo_gs_vote_value_t default_vote;
};

// What the scripted side saw and what it answers next.
struct Script {
    int setup_calls = 0;
    int setup_version = 0, setup_args = 0;
    zo_gs_responsiveness_t resp{};
    zo_gs_rc_t setup_rc = ZO_GS_OK;
    // The descriptor the next successful setup hands out; SetUp makes it the read end of a real
    // pipe, so that select masks and fcntl work on it.
    int socket = -1;
    int join_calls = 0;
    zo_gs_group_attributes_t attrs{};
    std::string group_name, local_name;
    int16_t instance = 0;
    std::vector<Vote> votes;
    std::vector<std::string> state_changes;
    zo_gs_rc_t change_rc = ZO_GS_OK;
    int quits = 0;
    // Runs inside fake_dispatch, so a test can deliver notifications from within dispatch_gs, the
    // way the library calls back.
    std::function<void()> on_dispatch;
    zo_gs_rc_t dispatch_rc = ZO_GS_OK;
    // What the room asked of the rest of the daemon.
    int loads = 0, opens = 0, samples = 0, standalone = 0, housekeeping = 0;
    // Nodes passed to the hooks for a peer that left and for a peer that is to get the
    // registrations, in call order and with repeats, so a doubled call shows up in the
    // expectations.
    std::vector<int> left, registered_to;
    std::map<int, int> open;  // messages still open, by node
};
// The scripted functions and the hooks are plain function pointers without a context argument, so
// they reach the running test's script through this pointer. SetUp must set it before any of them
// can be called.
Script *script;

// Records the arguments and answers with setup_rc. The descriptor is written on success alone, so
// a failed setup leaves the caller's value as it was.
zo_gs_rc_t fake_setup(int version, int args, zo_gs_descriptor_t *fd, zo_gs_socket_ctrl_t,
                      const zo_gs_responsiveness_t *resp, const char *, zo_gs_responsiveness_cb_t *,
                      zo_gs_delayed_error_cb_t *, zo_gs_query_cb_t *) {
    ++script->setup_calls;
    script->setup_version = version;
    script->setup_args = args;
    script->resp = *resp;
    if (script->setup_rc == ZO_GS_OK) *fd = script->socket;
    return script->setup_rc;
}
// Accepts the join at once, but that makes no member yet: membership comes when a test calls
// approved(). The names are copied into strings because the copied attributes still point at the
// caller's text.
zo_gs_rc_t fake_join(zo_gs_token_t *token, const zo_gs_proposal_info_t *info) {
    ++script->join_calls;
    const zo_gs_join_request_t &j = info->gs_join_request;
    script->attrs = *j.gs_group_attributes;
    script->group_name = j.gs_group_attributes->gs_group_name;
    script->local_name = j.gs_provider_local_name;
    script->instance = j.gs_provider_instance;
    *token = kToken;
    return ZO_GS_OK;
}
// A null state and one of length 0 both end up as the empty string, which the tests read as "no
// state proposed".
zo_gs_rc_t fake_vote(zo_gs_token_t, zo_gs_vote_value_t v, const zo_gs_state_value_t *s,
                     const zo_gs_provider_message_t *, zo_gs_vote_value_t d) {
    script->votes.push_back({v, s ? std::string(s->gs_state, s->gs_length) : std::string(), d});
    return ZO_GS_OK;
}
// The state is recorded before change_rc is returned, so a refused request would appear in
// state_changes as well.
zo_gs_rc_t fake_change(zo_gs_token_t, const zo_gs_proposal_info_t *info) {
    const zo_gs_state_value_t &s = info->gs_state_change_request.gs_new_state;
    script->state_changes.emplace_back(s.gs_state, s.gs_length);
    return script->change_rc;
}
// The notifications go out first and the return code after them. A test can thus announce the
// death of group services and have the same dispatch fail.
zo_gs_rc_t fake_dispatch(zo_gs_dispatch_flag_t) {
    if (script->on_dispatch) script->on_dispatch();
    return script->dispatch_rc;
}
// Counts the quit and leaves the descriptor open, so a descriptor closed after a loss was closed
// by the daemon's own code.
zo_gs_rc_t fake_quit() {
    ++script->quits;
    return ZO_GS_OK;
}
// Filled by position: the functions must stand in the order of the members of gs_calls.
const gs_calls kScripted = {fake_setup,  fake_join,     fake_vote,
                            fake_change, fake_dispatch, fake_quit};

// A proposal and the notifications that carry it, built from lists.
struct Proposal {
    // The proposal points at the members below it, in the same object. A copy would still point
    // into the original, so build it in place, pass it by reference and keep it alive until the
    // last callback that uses it.
    zo_gs_proposal_t p{};
    std::vector<zo_gs_provider_t> current, changing;
    std::vector<zo_gs_leave_info_t> leaves;
    zo_gs_membership_t cur{}, chg{};
    zo_gs_leave_array_t leave{};
    zo_gs_state_value_t state{};
    std::string state_bytes;

    // Fills in phase 1 of 2 and a changed membership, the usual case. An empty state string gives
    // a state value of length 0, which stands for a group without a state.
    Proposal(zo_gs_provider_t by, std::vector<zo_gs_provider_t> cur_list,
             std::vector<zo_gs_provider_t> chg_list, std::string st = {})
        : current(std::move(cur_list)), changing(std::move(chg_list)), state_bytes(std::move(st)) {
        p.gs_phase_info.gs_num_phases = 2;
        p.gs_phase_info.gs_phase_number = 1;
        p.gs_proposed_by = by;
        // An approved join without this bit is a protocol violation and ends the daemon, so it is
        // set here for every proposal; the violations test takes it out again.
        p.gs_what_changed = ZO_GS_UPDATED_MEMBERSHIP;
        // Taken from the members, because the parameters were moved from and no longer hold the
        // lists.
        cur = {static_cast<uint32_t>(current.size()), current.data()};
        chg = {static_cast<uint32_t>(changing.size()), changing.data()};
        p.gs_current_providers = &cur;
        p.gs_changing_providers = &chg;
        state = {static_cast<int32_t>(state_bytes.size()), state_bytes.data()};
        p.gs_current_state_value = &state;
    }
    // Kept apart from the constructor so that a test can give fewer codes than there are leaving
    // providers. Until it is called the leave info stays null, as in a join.
    void leave_codes(std::vector<zo_gs_leave_info_t> l) {
        leaves = std::move(l);
        leave = {static_cast<uint32_t>(leaves.size()), leaves.data()};
        p.gs_leave_info = &leave;
    }
};

// A protocol notification of the join's token about the proposal.
template <typename N>
N notice(zo_gs_notification_type_t type, zo_gs_request_t protocol, Proposal &pr) {
    // Zeroed first, so fields not set here reach the callbacks as zero or null. The proposal is
    // borrowed, not copied.
    N n{};
    n.gs_notification_type = type;
    n.gs_provider_token = kToken;
    n.gs_protocol_type = protocol;
    n.gs_proposal = &pr.p;
    return n;
}
// Starts the voting phase: the callback under test is expected to answer through fake_vote, which
// leaves its record in script->votes.
void nphase(zo_gs_request_t protocol, Proposal &pr) {
    auto n = notice<zo_gs_n_phase_notification_t>(ZO_GS_N_PHASE_NOTIFICATION, protocol, pr);
    nphase_cb(&n);
}
// Reports a proposal as carried. The tests may call it without a voting phase before it.
void approved(zo_gs_request_t protocol, Proposal &pr) {
    auto n = notice<zo_gs_approved_notification_t>(ZO_GS_APPROVED_NOTIFICATION, protocol, pr);
    approve_cb(&n);
}
void rejected(zo_gs_request_t protocol, Proposal &pr) {
    auto n = notice<zo_gs_rejected_notification_t>(ZO_GS_REJECTED_NOTIFICATION, protocol, pr);
    reject_cb(&n);
}
// Returned rather than delivered, so that a test can change the summary code and send the same
// notification again. The membership is borrowed and must outlive the call of announce_cb.
zo_gs_announcement_notification_t announcement(zo_gs_summary_code_t summary,
                                               zo_gs_membership_t *m) {
    zo_gs_announcement_notification_t n{};
    n.gs_notification_type = ZO_GS_ANNOUNCEMENT_NOTIFICATION;
    n.gs_provider_token = kToken;
    n.gs_summary_code = summary;
    n.gs_announcement = m;
    return n;
}
// The late answer to a request that was accepted at first, such as a join whose instance number
// turns out to be taken.
void delayed_error(zo_gs_request_t protocol, zo_gs_rc_t rc) {
    zo_gs_delayed_error_notification_t n{};
    n.gs_notification_type = ZO_GS_DELAYED_ERROR_NOTIFICATION;
    n.gs_request_token = kToken;
    n.gs_protocol_type = protocol;
    n.gs_delayed_return_code = rc;
    error_cb(&n);
}

// The group state value the first member at node 7 writes for "1,2,3".
std::string first_state(const char *version = "1,2,3", const char *node = "0007") {
    // The value is 41 bytes, zero where nothing is written: 1 in bytes 0 and 1, the four node
    // digits from byte 4 with a zero after them, and the version from byte 9. That leaves 32 bytes
    // for the version, and a longer one would run past the string.
    std::string s(41, '\0');
    s[0] = 1;
    s[1] = 1;
    std::memcpy(&s[4], node, 4);
    std::memcpy(&s[9], version, std::strlen(version));
    return s;
}

// The daemon's own node. It lies between the peers used below (3, 4, 5, 9, 12), so orderings by
// node number are tested on both sides of it.
constexpr int kThisNode = 7;

class PeerGroup : public testing::Test {
  protected:
    // The daemon keeps its state in globals that outlast a test in the same process, so each test
    // starts by resetting the ones used here.
    void SetUp() override {
        ASSERT_EQ(pipe(pipe_), 0);
        script_.socket = pipe_[0];
        script = &script_;
        // The scripted calls go in before anything can reach group services; from here on the real
        // library is not called.
        gsi_set_calls(&kScripted);
        gsi_reset_for_tests();
        sched_set_timer(&kVirtual);
        // The clock starts at 0 for each test and moves when a test calls advance(), so waits of 5
        // and 15 s take no real time.
        VirtualTimer::now = 0;
        VirtualTimer::deadline = -1;
        init_call_tables();
        hubd_flags = HUBD_CLUSTER_MODE;
        reset_counters();
        // -1 marks a node without an index. Clearing the map and the next index together makes the
        // indices of a test predictable.
        for (auto &i : node_index_map) i = -1;
        next_node_index = 0;
        node_number = kThisNode;
        // This node takes index 0 before any peer is seen, which is why the first peer of a test
        // gets index 1 and the second index 2.
        assign_node_index(kThisNode);
        std::snprintf(CDB_version, sizeof CDB_version, "%s", "1,2,3");
        peer_group_name = "hub_peers";
        // The comma expression counts the load and then returns 0 as its result.
        peer_start = {[] { return ++script->loads, 0; },
                      [] {
                          ++script->opens;
                          hubd_flags |= HUBD_COMM_ENABLED;
                      },
                      [] { ++script->samples; }, [] { ++script->housekeeping; },
                      [] { ++script->standalone; }};
        // Looking up a node the test did not set adds it to the map with 0 open messages, so peers
        // count as settled by default. The connections hook is null, and the long status then
        // shows the headers of that section alone.
        peer_hooks = {[](int n) { script->left.push_back(n); },
                      [](int n) { return script->open[n]; },
                      [](int n) { script->registered_to.push_back(n); }, nullptr};
    }
    // Undoes SetUp so that no timer, hook or flag of this test reaches the next one.
    void TearDown() override {
        // Retries a test left pending would otherwise stay queued for the next test. The next
        // pointer is taken before the element is freed.
        while (work_queue != nullptr) {
            wwq_elem *e = work_queue;
            work_queue = e->next;
            free_wwq(e);
        }
        sched_set_timer(nullptr);
        gsi_set_calls(nullptr);
        peer_start = {};
        peer_hooks = {};
        CDB_version[0] = '\0';
        hubd_flags = 0;
        // Both ends must still be open here, which is why a test in which the daemon closes its
        // socket hands out a duplicate instead.
        close(pipe_[0]);
        close(pipe_[1]);
    }
    // Set up, join, and have the own join approved with these members.
    void join_as_member(std::vector<zo_gs_provider_t> members) {
        // Goes straight to the approval, without a voting phase. The list must hold this node too,
        // since it is the membership after the join.
        gsi_init_ygs();
        Proposal own(provider(1, kThisNode), std::move(members), {provider(1, kThisNode)},
                     first_state());
        approved(ZO_GS_JOIN, own);
        // A failing ASSERT leaves this helper but not the test that called it, so the test would
        // run on without being joined.
        ASSERT_TRUE(hubd_flags & HUBD_JOINED);
        // Lets the test count the votes on its own proposals from zero.
        script_.votes.clear();
    }

    // A new fixture object is made for each test, so the script starts from its default values.
    Script script_;
    int pipe_[2];
    hubd_test::Recorder recorder_;
};

// Walks the whole start of a lone daemon: setup, join request, vote, approval. Each stage is
// checked before the next one, so a step taken too early fails here.
TEST_F(PeerGroup, FirstMemberSetsUpJoinsWritesTheStateAndOpens) {
    // One call does both the setup and the join request, as the two counters checked below
    // confirm.
    gsi_init_ygs();
    EXPECT_EQ(script_.setup_calls, 1);
    EXPECT_EQ(script_.setup_version, 8);
    EXPECT_EQ(script_.setup_args, 7);
    EXPECT_EQ(script_.resp.gs_responsiveness_type, ZO_GS_PING_RESPONSIVENESS);
    EXPECT_EQ(script_.resp.gs_responsiveness_interval, 120u);
    EXPECT_EQ(script_.resp.gs_responsiveness_response_time_limit, 120u);
    EXPECT_TRUE(hubd_flags & HUBD_GS_CONNECTED);
    // The socket must be watched and bound to dispatch_gs; without either, no notification would
    // ever be read.
    EXPECT_TRUE(FD_ISSET(pipe_[0], &read_select_mask));
    EXPECT_EQ(soc_call_tbl[pipe_[0]].func, dispatch_gs);

    ASSERT_EQ(script_.join_calls, 1);
    const zo_gs_group_attributes_t &a = script_.attrs;
    EXPECT_EQ(a.gs_sizeof_group_attributes, 40);
    EXPECT_EQ(a.gs_batch_control, ZO_GS_BATCH_BOTH);
    EXPECT_EQ(a.gs_num_phases, ZO_GS_N_PHASE);
    EXPECT_EQ(a.gs_source_reflection_num_phases, ZO_GS_1_PHASE);
    EXPECT_EQ(a.gs_group_default_vote, ZO_GS_VOTE_REJECT);
    EXPECT_EQ(a.gs_merge_control, ZO_GS_DONTCARE_MERGE);
    EXPECT_EQ(a.gs_time_limit, 60);
    EXPECT_EQ(a.gs_source_reflection_time_limit, 30);
    EXPECT_EQ(script_.group_name, "hub_peers");
    EXPECT_EQ(script_.local_name, "hub_peers");
    EXPECT_EQ(script_.instance, 1);
    EXPECT_EQ(counter(DC_GS_INIT_ATTEMPTS), 1);
    EXPECT_EQ(counter(DC_GS_JOIN_ATTEMPTS), 1);

    // Nobody there yet: the joiner proposes the group's state.
    Proposal join(provider(1, kThisNode), {}, {provider(1, kThisNode)});
    // The current list and the state are both empty, which tells the joiner that it is the first
    // member and has to propose the state with its vote.
    nphase(ZO_GS_JOIN, join);
    ASSERT_EQ(script_.votes.size(), 1u);
    EXPECT_EQ(script_.votes[0].value, ZO_GS_VOTE_APPROVE);
    EXPECT_EQ(script_.votes[0].state, first_state());
    // Voting loads nothing: the database waits for the approval, which may still bring another
    // version.
    EXPECT_EQ(script_.loads, 0);

    Proposal own(provider(1, kThisNode), {provider(1, kThisNode)}, {provider(1, kThisNode)},
                 first_state());
    approved(ZO_GS_JOIN, own);
    EXPECT_TRUE(hubd_flags & HUBD_JOINED);
    EXPECT_TRUE(hubd_flags & HUBD_CLUSTER_MODE);
    EXPECT_EQ(hubd_provider_ID.gs_provider_id, provider(1, kThisNode).gs_provider_id);
    EXPECT_EQ(std::string(cur_group_state, cur_group_state_len), first_state());
    EXPECT_EQ(script_.loads, 1);
    EXPECT_EQ(script_.opens, 1);
    // The own node is a provider in the list but no peer, so it neither counts nor shows as up.
    EXPECT_EQ(peer_count, 0);
    EXPECT_FALSE(peer_node_up(kThisNode));
}

// The node number is padded with zeros to four digits: 7 becomes 0007, 42 becomes 0042, and 4096
// fills the field.
TEST_F(PeerGroup, TheStateNamesTheWriterInFourDigits) {
    struct Case {
        int node;
        const char *digits;
    } cases[] = {{7, "0007"}, {42, "0042"}, {4096, "4096"}};
    for (const auto &c : cases) {
        // Every round plays a new daemon on another node, so the group state and the index map are
        // cleared as in SetUp.
        gsi_reset_for_tests();
        for (auto &i : node_index_map) i = -1;
        next_node_index = 0;
        node_number = c.node;
        gsi_init_ygs();
        script_.votes.clear();
        Proposal join(provider(1, c.node), {}, {provider(1, c.node)});
        nphase(ZO_GS_JOIN, join);
        ASSERT_EQ(script_.votes.size(), 1u) << c.node;
        EXPECT_EQ(script_.votes[0].state, first_state("1,2,3", c.digits)) << c.node;
        // The next round sets up with the same descriptor, so this round's watch on it is taken
        // away first.
        free_read_select(pipe_[0]);
    }
}

// The counterpart of the first member: a state that exists already is adopted, and the members
// listed in the approval become peers.
TEST_F(PeerGroup, AJoinerTakesTheGroupsStateAndItsMembers) {
    gsi_init_ygs();
    // The group has a state: approve without proposing one.
    Proposal join(provider(1, kThisNode), {provider(1, 3), provider(0, 9)},
                  {provider(1, kThisNode)}, first_state("1,2,3", "0003"));
    nphase(ZO_GS_JOIN, join);
    ASSERT_EQ(script_.votes.size(), 1u);
    EXPECT_EQ(script_.votes[0].value, ZO_GS_VOTE_APPROVE);
    EXPECT_EQ(script_.votes[0].state, "");

    Proposal own(provider(1, kThisNode), {provider(1, 3), provider(0, 9), provider(1, kThisNode)},
                 {provider(1, kThisNode)}, first_state("1,2,3", "0003"));
    approved(ZO_GS_JOIN, own);
    EXPECT_TRUE(hubd_flags & HUBD_JOINED);
    // Three providers are listed and two counted, since this node is left out.
    EXPECT_EQ(peer_count, 2);
    EXPECT_EQ(backlevel_count, 1);  // instance 0 on node 9
    EXPECT_TRUE(peer_node_up(3));
    EXPECT_TRUE(peer_node_up(9));
    EXPECT_FALSE(peer_node_up(kThisNode));
    EXPECT_FALSE(peer_node_up(4));
    EXPECT_EQ(highest_peer_node, 9);
    // Index 0 went to this node in SetUp; nodes 3 and 9 follow in the order of the list.
    EXPECT_EQ(peer_node_index(3), 1);
    EXPECT_EQ(peer_node_index(9), 2);
    EXPECT_EQ(script_.loads, 1);
    EXPECT_EQ(script_.opens, 1);
    // Joins of this node's own approval register nothing anywhere.
    EXPECT_TRUE(script_.registered_to.empty());
}

// The group runs 1,2,4 and this node 1,2,3. The daemon leaves the group, clears the cluster flags
// and serves from its own database rather than taking over the other version.
TEST_F(PeerGroup, AJoinerWithAnotherDatabaseVersionGoesOnAlone) {
    gsi_init_ygs();
    Proposal own(provider(1, kThisNode), {provider(1, 3), provider(1, kThisNode)},
                 {provider(1, kThisNode)}, first_state("1,2,4", "0003"));
    // Delivered from inside dispatch_gs, so the test also covers what dispatch_gs does with a
    // registration given up during its own callback.
    script_.on_dispatch = [&] { approved(ZO_GS_JOIN, own); };
    dispatch_gs(static_cast<pv_uint32_t>(pipe_[0]));
    EXPECT_FALSE(hubd_flags & HUBD_CLUSTER_MODE);
    EXPECT_FALSE(hubd_flags & HUBD_JOINED);
    EXPECT_FALSE(hubd_flags & HUBD_GS_CONNECTED);
    EXPECT_EQ(peer_count, 0);
    // One quit and an unwatched socket: the registration is given back once, and select no longer
    // wakes for it.
    EXPECT_EQ(script_.quits, 1);
    EXPECT_FALSE(FD_ISSET(pipe_[0], &read_select_mask));
    // Its own database, loaded once, and the stand-alone housekeeping.
    EXPECT_EQ(script_.loads, 1);
    EXPECT_EQ(script_.opens, 1);
    EXPECT_EQ(script_.standalone, 1);
    EXPECT_STREQ(CDB_version, "1,2,3");
}

// An empty own version is no mismatch: the daemon takes 4,5,6 from the group's state and joins,
// where a different non-empty version would send it off alone.
TEST_F(PeerGroup, WithoutAVersionOfItsOwnAJoinerUsesTheGroups) {
    CDB_version[0] = '\0';
    gsi_init_ygs();
    Proposal own(provider(1, kThisNode), {provider(1, 3), provider(1, kThisNode)},
                 {provider(1, kThisNode)}, first_state("4,5,6", "0003"));
    approved(ZO_GS_JOIN, own);
    EXPECT_TRUE(hubd_flags & HUBD_JOINED);
    EXPECT_STREQ(CDB_version, "4,5,6");
    EXPECT_EQ(script_.loads, 1);
}

// A member approves joins, failure leaves and state changes and rejects the other protocols tried
// here. A join is also rejected while messages to the joining node are still open.
TEST_F(PeerGroup, MembersVoteOnProposals) {
    join_as_member({provider(1, 3), provider(1, kThisNode)});
    // Node 5 had a message open before: its restarted daemon must wait.
    assign_node_index(5);
    script_.open[5] = 1;
    struct Case {
        zo_gs_request_t protocol;
        int joining;  // node joining, for joins
        zo_gs_vote_value_t vote;
    } cases[] = {
        {ZO_GS_JOIN, 4, ZO_GS_VOTE_APPROVE},
        {ZO_GS_JOIN, 5, ZO_GS_VOTE_REJECT},
        {ZO_GS_FAILURE_LEAVE, 3, ZO_GS_VOTE_APPROVE},
        {ZO_GS_STATE_VALUE_CHANGE, 0, ZO_GS_VOTE_APPROVE},
        {ZO_GS_PROVIDER_MESSAGE, 0, ZO_GS_VOTE_REJECT},
        {ZO_GS_EXPEL, 3, ZO_GS_VOTE_REJECT},
    };
    for (const auto &c : cases) {
        script_.votes.clear();
        // Cases that are no joins pass node 0 or 3 here as a changing provider, which the vote
        // does not depend on.
        Proposal p(provider(1, c.joining), {}, {provider(1, c.joining)});
        nphase(c.protocol, p);
        ASSERT_EQ(script_.votes.size(), 1u) << c.protocol << " " << c.joining;
        EXPECT_EQ(script_.votes[0].value, c.vote) << c.protocol << " " << c.joining;
        // A member votes without proposing a state, whatever the protocol.
        EXPECT_EQ(script_.votes[0].state, "") << c.protocol;
    }
    // Settled, node 5 is welcome.
    script_.open[5] = 0;
    script_.votes.clear();
    Proposal again(provider(1, 5), {}, {provider(1, 5)});
    nphase(ZO_GS_JOIN, again);
    ASSERT_EQ(script_.votes.size(), 1u);
    EXPECT_EQ(script_.votes[0].value, ZO_GS_VOTE_APPROVE);
}

// Two nodes join in one approval, proposed by one of them. Both must be added, and the
// registrations sent to both and not just to the proposer.
TEST_F(PeerGroup, AnApprovedJoinOfOthersAddsThemAndSendsThemTheRegistrations) {
    join_as_member({provider(1, kThisNode)});
    Proposal p(provider(1, 4), {provider(1, kThisNode), provider(1, 4), provider(1, 12)},
               {provider(1, 4), provider(1, 12)});
    approved(ZO_GS_JOIN, p);
    EXPECT_EQ(peer_count, 2);
    EXPECT_TRUE(peer_node_up(4));
    EXPECT_TRUE(peer_node_up(12));
    EXPECT_EQ(highest_peer_node, 12);
    // Index 0 is this node, so 4 and 12 hold 1 and 2.
    EXPECT_EQ(highest_peer_index, 2);
    EXPECT_THAT(script_.registered_to, ::testing::ElementsAre(4, 12));
    std::vector<int> up;
    // The lambda captures nothing, as a plain function pointer is needed; the vector travels
    // through the void pointer.
    peer_for_each_node([](int n, void *v) { static_cast<std::vector<int> *>(v)->push_back(n); },
                       &up);
    EXPECT_THAT(up, ::testing::ElementsAre(4, 12));
    // The database was loaded at the own join only.
    EXPECT_EQ(script_.loads, 1);
}

// A peer's first datagram after its join can come before this daemon read
// the approval: the protocol has it read what group services sent already,
// and nothing when there is nothing to read.
TEST_F(PeerGroup, ACatchUpReadsGroupServicesOnlyWhenItHasNews) {
    join_as_member({provider(1, kThisNode)});
    Proposal p(provider(1, 4), {provider(1, kThisNode), provider(1, 4)}, {provider(1, 4)});
    int dispatches = 0;
    script_.on_dispatch = [&] {
        ++dispatches;
        approved(ZO_GS_JOIN, p);
    };
    // The pipe is empty, so the catch-up must not dispatch: the approval stays undelivered and
    // node 4 stays unknown.
    gsi_catch_up();
    EXPECT_EQ(dispatches, 0);
    EXPECT_FALSE(peer_node_up(4));
    // One byte makes the read end readable, which is how the catch-up sees that there is news.
    ASSERT_EQ(write(pipe_[1], "n", 1), 1);
    gsi_catch_up();
    EXPECT_EQ(dispatches, 1);
    EXPECT_TRUE(peer_node_up(4));
    char c;
    // The byte is still there, because fake_dispatch does not read it; the catch-up looked at the
    // socket without consuming anything.
    ASSERT_EQ(read(pipe_[0], &c, 1), 1);
}

// Checks that a leave is carried out once per departed peer: the hook for a peer that left must
// not run again for a node already out.
TEST_F(PeerGroup, AFailureLeaveTakesThePeersOutOnce) {
    join_as_member({provider(1, 3), provider(1, 5), provider(1, kThisNode)});
    Proposal leave(provider(-1, -1), {provider(1, kThisNode)}, {provider(1, 3), provider(1, 5)});
    // One code per changing provider, in the same order: node 3 lost its daemon, node 5 its host.
    leave.leave_codes({{ZO_GS_PROVIDER_FAILURE, 0}, {ZO_GS_HOST_FAILURE, 0}});
    approved(ZO_GS_FAILURE_LEAVE, leave);
    EXPECT_EQ(peer_count, 0);
    EXPECT_FALSE(peer_node_up(3));
    EXPECT_FALSE(peer_node_up(5));
    // With no peer left the highest node and index go back to -1, not to 0, which would be a valid
    // node and index.
    EXPECT_EQ(highest_peer_node, -1);
    EXPECT_EQ(highest_peer_index, -1);
    EXPECT_THAT(script_.left, ::testing::ElementsAre(3, 5));
    // A leave naming a node already gone changes nothing.
    Proposal again(provider(-1, -1), {provider(1, kThisNode)}, {provider(1, 3)});
    again.leave_codes({{ZO_GS_PROVIDER_FAILURE, 0}});
    approved(ZO_GS_FAILURE_LEAVE, again);
    EXPECT_THAT(script_.left, ::testing::ElementsAre(3, 5));
    // Back again: a new member with its old index.
    Proposal back(provider(1, 5), {}, {provider(1, 5)});
    approved(ZO_GS_JOIN, back);
    EXPECT_TRUE(peer_node_up(5));
    // Node 3 had index 1 and node 5 index 2. The index outlives the membership, so node 5 gets 2
    // again although 1 is not in use by a member.
    EXPECT_EQ(peer_node_index(5), 2);
    EXPECT_EQ(highest_peer_node, 5);
}

// Two kinds of leave that do not add up: the first is logged and ignored, the second logged and
// still carried out.
TEST_F(PeerGroup, InconsistentFailureLeavesAreLogged) {
    join_as_member({provider(1, 3), provider(1, 5), provider(1, kThisNode)});
    // Proposed by a provider rather than group services: ignored.
    testing::internal::CaptureStderr();
    Proposal by_member(provider(1, 5), {}, {provider(1, 3)});
    by_member.leave_codes({{ZO_GS_PROVIDER_FAILURE, 0}});
    approved(ZO_GS_FAILURE_LEAVE, by_member);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("2610-218 Internal error. Error data"));
    // The record carries the id of the provider that made the proposal, which tells the reader of
    // the log who sent it.
    EXPECT_THAT(log, HasSubstr(std::to_string(provider(1, 5).gs_provider_id) + " ."));
    EXPECT_TRUE(peer_node_up(3));
    // Leave codes that do not match the providers: logged, the leave holds.
    testing::internal::CaptureStderr();
    Proposal short_codes(provider(-1, -1), {}, {provider(1, 3), provider(1, 5)});
    short_codes.leave_codes({{ZO_GS_PROVIDER_FAILURE, 0}});
    approved(ZO_GS_FAILURE_LEAVE, short_codes);
    log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr(" 1 ."));
    // One code for two providers: both leave all the same, so a peer that is gone is not kept for
    // want of its code.
    EXPECT_EQ(peer_count, 0);
    EXPECT_THAT(script_.left, ::testing::ElementsAre(3, 5));
}

// An announcement of no response takes the peer out on its own, without a leave proposal being
// approved first.
TEST_F(PeerGroup, APeerNotRespondingIsLoggedAndRemoved) {
    join_as_member({provider(1, 3), provider(1, kThisNode)});
    zo_gs_provider_t gone = provider(1, 3);
    zo_gs_membership_t m{1, &gone};
    // Other announcements change nothing.
    auto n = announcement(ZO_GS_RESPONSIVENESS_RESPONSE, &m);
    announce_cb(&n);
    EXPECT_TRUE(peer_node_up(3));
    // The same notification again with another summary code, so the code alone makes the
    // difference between the two outcomes.
    n.gs_summary_code = ZO_GS_RESPONSIVENESS_NO_RESPONSE;
    testing::internal::CaptureStderr();
    announce_cb(&n);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(
        log, HasSubstr("2610-201 The peer daemon on node 3 is not responding to Group Services."));
    EXPECT_FALSE(peer_node_up(3));
    EXPECT_THAT(script_.left, ::testing::ElementsAre(3));
}

// When the announcement names this daemon itself, it ends with code 1 rather than removing a peer.
TEST_F(PeerGroup, ADaemonNotRespondingItselfEnds) {
    join_as_member({provider(1, kThisNode)});
    zo_gs_provider_t me = provider(1, kThisNode);
    zo_gs_membership_t m{1, &me};
    auto n = announcement(ZO_GS_TIME_LIMIT_EXCEEDED, &m);
    // The statement runs in a child process, so the exit does not end the test program.
    EXPECT_EXIT(announce_cb(&n), testing::ExitedWithCode(1), "");
}

// Steps to just before and then onto each deadline, so a retry that comes early fails as well as
// one that does not come.
TEST_F(PeerGroup, RetriesRunOnTheClock) {
    // Group services not there: set up again every 5 s.
    script_.setup_rc = ZO_GS_CONNECT_FAILED;
    gsi_init_ygs();
    EXPECT_EQ(script_.setup_calls, 1);
    VirtualTimer::advance(4.5);
    EXPECT_EQ(script_.setup_calls, 1);
    VirtualTimer::advance(0.5);
    EXPECT_EQ(script_.setup_calls, 2);
    // No join is asked for while the setup fails; the join follows the first setup that succeeds.
    EXPECT_EQ(script_.join_calls, 0);
    script_.setup_rc = ZO_GS_OK;
    VirtualTimer::advance(5);
    EXPECT_EQ(script_.setup_calls, 3);
    EXPECT_EQ(script_.join_calls, 1);
    // Failed attempts count too: two failures and one success make 3.
    EXPECT_EQ(counter(DC_GS_INIT_ATTEMPTS), 3);

    // A rejected own join, and a duplicate instance: join again 15 s later.
    Proposal join(provider(1, kThisNode), {}, {provider(1, kThisNode)});
    rejected(ZO_GS_JOIN, join);
    VirtualTimer::advance(14.5);
    EXPECT_EQ(script_.join_calls, 1);
    VirtualTimer::advance(0.5);
    EXPECT_EQ(script_.join_calls, 2);
    // The join request itself was accepted, and its failure arrives later; the same wait of 15 s
    // applies as after a rejection.
    delayed_error(ZO_GS_JOIN, ZO_GS_DUPLICATE_INSTANCE_NUMBER);
    VirtualTimer::advance(15);
    EXPECT_EQ(script_.join_calls, 3);
    EXPECT_EQ(counter(DC_GS_JOIN_ATTEMPTS), 3);
    // The clock is past the last retry and nothing is queued any more, so a retry does not
    // schedule itself again once it has run.
    EXPECT_EQ(work_queue, nullptr);
}

// The sequence of a node whose corosync counted only itself when its daemon
// joined: the daemon is the group's first member, then the partition meets
// the larger one, and this node's group services drops its clients (the
// library announces its death with the last members and the dispatch
// fails). The daemon serves on alone and joins the larger group again.
TEST_F(PeerGroup, LosingGroupServicesLeavesThePeersAndJoinsAgain) {
    // The daemon closes this socket when the library reports its own death, so it gets a
    // duplicate; pipe_[0] stays open for the next setup and for TearDown.
    int first_socket = dup(pipe_[0]);
    ASSERT_GE(first_socket, 0);
    script_.socket = first_socket;
    gsi_init_ygs();
    Proposal join(provider(1, kThisNode), {}, {provider(1, kThisNode)});
    nphase(ZO_GS_JOIN, join);
    Proposal own(provider(1, kThisNode), {provider(1, kThisNode)}, {provider(1, kThisNode)},
                 first_state());
    approved(ZO_GS_JOIN, own);
    Proposal other(provider(1, 3), {provider(1, kThisNode), provider(1, 3)}, {provider(1, 3)});
    // This also sends node 3 the registrations, which is why registered_to is cleared before the
    // rejoin is checked.
    approved(ZO_GS_JOIN, other);
    ASSERT_TRUE(peer_node_up(3));
    // A state change and a join retry still pending from this connection.
    ASSERT_EQ(gsi_change_state("ab", 2), 0);
    delayed_error(ZO_GS_STATE_VALUE_CHANGE, ZO_GS_COLLIDE);
    // Both retries would fall due 15 s from here, after the connection they belong to is gone.
    delayed_error(ZO_GS_JOIN, ZO_GS_DUPLICATE_INSTANCE_NUMBER);

    std::vector<zo_gs_provider_t> last = {provider(1, kThisNode), provider(1, 3)};
    zo_gs_membership_t m{2, last.data()};
    script_.on_dispatch = [&] {
        auto n = announcement(ZO_GS_GROUP_SERVICES_HAS_DIED_HORRIBLY, &m);
        announce_cb(&n);
    };
    script_.dispatch_rc = ZO_GS_NOT_OK;
    dispatch_gs(static_cast<pv_uint32_t>(first_socket));
    // Losing group services is not leaving the cluster: the cluster flag stays, so the daemon
    // keeps trying, unlike after a version mismatch.
    EXPECT_TRUE(hubd_flags & HUBD_CLUSTER_MODE);
    EXPECT_FALSE(hubd_flags & HUBD_GS_CONNECTED);
    EXPECT_FALSE(hubd_flags & HUBD_JOINED);
    EXPECT_FALSE(FD_ISSET(first_socket, &read_select_mask));
    // The library forgot the registration and left its socket to close.
    EXPECT_EQ(fcntl(first_socket, F_GETFD), -1);
    // After the library announced its own death there is no registration left to quit.
    EXPECT_EQ(script_.quits, 0);
    EXPECT_EQ(peer_count, 0);
    EXPECT_FALSE(peer_node_up(3));
    EXPECT_EQ(highest_peer_index, -1);
    EXPECT_THAT(script_.left, ::testing::ElementsAre(3));
    // Returns 1, as for a daemon that has not joined, and not 2, though "ab" was still pending.
    EXPECT_EQ(gsi_change_state("cd", 2), 1);

    // Set up again after 5 s; the retries of the lost connection come to
    // nothing.
    script_.on_dispatch = nullptr;
    script_.dispatch_rc = ZO_GS_OK;
    script_.socket = pipe_[0];
    // The first new setup, at 5 s, fails and the second, at 10 s, succeeds, so the retry is seen
    // to go on after a loss too.
    script_.setup_rc = ZO_GS_CONNECT_FAILED;
    VirtualTimer::advance(5);
    EXPECT_EQ(script_.setup_calls, 2);
    script_.setup_rc = ZO_GS_OK;
    VirtualTimer::advance(5);
    EXPECT_EQ(script_.setup_calls, 3);
    // One join at the start and one with the new setup; the old join retry has added none.
    EXPECT_EQ(script_.join_calls, 2);
    EXPECT_TRUE(hubd_flags & HUBD_GS_CONNECTED);
    EXPECT_TRUE(FD_ISSET(pipe_[0], &read_select_mask));
    // Brings the clock to 25 s after the loss, beyond the 15 s at which the old retries were due.
    // No further join and no second "ab" may appear.
    VirtualTimer::advance(15);
    EXPECT_EQ(script_.join_calls, 2);
    EXPECT_THAT(script_.state_changes, ::testing::ElementsAre("ab"));
    EXPECT_EQ(work_queue, nullptr);
    script_.registered_to.clear();

    // The larger group holds node 3 and node 5 and a state of node 3.
    script_.votes.clear();
    Proposal rejoin(provider(1, kThisNode), {provider(1, 3), provider(1, 5)},
                    {provider(1, kThisNode)}, first_state("1,2,3", "0003"));
    nphase(ZO_GS_JOIN, rejoin);
    ASSERT_EQ(script_.votes.size(), 1u);
    EXPECT_EQ(script_.votes[0].state, "");
    Proposal back(provider(1, kThisNode), {provider(1, 3), provider(1, 5), provider(1, kThisNode)},
                  {provider(1, kThisNode)}, first_state("1,2,3", "0003"));
    approved(ZO_GS_JOIN, back);
    EXPECT_TRUE(hubd_flags & HUBD_JOINED);
    EXPECT_EQ(peer_count, 2);
    EXPECT_TRUE(peer_node_up(3));
    EXPECT_TRUE(peer_node_up(5));
    EXPECT_EQ(std::string(cur_group_state, cur_group_state_len), first_state("1,2,3", "0003"));
    // The database and the interfaces of the first join serve on; the
    // members of the group dropped this node's registrations when it left,
    // and each is sent them again.
    EXPECT_EQ(script_.loads, 1);
    EXPECT_EQ(script_.opens, 1);
    EXPECT_THAT(script_.registered_to, ::testing::ElementsAre(3, 5));
    // Accepted with 0: the "ab" left pending at the loss no longer blocks new changes, or this
    // would return 2.
    EXPECT_EQ(gsi_change_state("cd", 2), 0);

    // A socket that cannot be read any more: the library still holds the
    // registration, and quitting closes it.
    script_.dispatch_rc = ZO_GS_NOT_OK;
    dispatch_gs(static_cast<pv_uint32_t>(pipe_[0]));
    EXPECT_EQ(script_.quits, 1);
    // The scripted quit closes nothing, so an open descriptor shows that the daemon left the
    // closing to the library.
    EXPECT_NE(fcntl(pipe_[0], F_GETFD), -1);
    EXPECT_FALSE(peer_node_up(3));
    script_.dispatch_rc = ZO_GS_OK;
    VirtualTimer::advance(5);
    // The third join in all, 5 s after the second loss.
    EXPECT_EQ(script_.join_calls, 3);
    // Lost again while the join is still pending: nothing to leave; and a
    // group with another version now: on alone with what is open.
    script_.dispatch_rc = ZO_GS_NOT_OK;
    dispatch_gs(static_cast<pv_uint32_t>(pipe_[0]));
    // The first loss gave 3, the second 3 and 5. The third came before a join was approved and
    // adds nothing.
    EXPECT_THAT(script_.left, ::testing::ElementsAre(3, 3, 5));
    script_.dispatch_rc = ZO_GS_OK;
    VirtualTimer::advance(5);
    Proposal newer(provider(1, kThisNode), {provider(1, 3), provider(1, kThisNode)},
                   {provider(1, kThisNode)}, first_state("1,2,4", "0003"));
    script_.on_dispatch = [&] { approved(ZO_GS_JOIN, newer); };
    dispatch_gs(static_cast<pv_uint32_t>(pipe_[0]));
    EXPECT_FALSE(hubd_flags & HUBD_CLUSTER_MODE);
    // Going on alone loads and opens nothing again, since the database and interfaces of the first
    // join are still in use; the switch to stand-alone work is made once.
    EXPECT_EQ(script_.loads, 1);
    EXPECT_EQ(script_.opens, 1);
    EXPECT_EQ(script_.standalone, 1);
    EXPECT_THAT(script_.registered_to, ::testing::ElementsAre(3, 5)) << "none to another version";
}

// The results are 0 for a request passed on, 1 when not joined and 2 while another change is
// pending.
TEST_F(PeerGroup, StateChangesOneAtATime) {
    EXPECT_EQ(gsi_change_state("ab", 2), 1);  // not joined
    join_as_member({provider(1, kThisNode)});
    EXPECT_EQ(gsi_change_state("ab", 2), 0);
    EXPECT_EQ(gsi_change_state("cd", 2), 2);  // one is pending
    // The refused "cd" was not kept for later: the caller has to ask again.
    EXPECT_THAT(script_.state_changes, ::testing::ElementsAre("ab"));
    // A collision is retried after 15 s with the same state.
    delayed_error(ZO_GS_STATE_VALUE_CHANGE, ZO_GS_COLLIDE);
    VirtualTimer::advance(15);
    // The daemon holds the state for the retry itself, so the caller does not have to repeat the
    // request.
    EXPECT_THAT(script_.state_changes, ::testing::ElementsAre("ab", "ab"));
    Proposal done(provider(1, kThisNode), {}, {}, "ab");
    approved(ZO_GS_STATE_VALUE_CHANGE, done);
    // The approved state replaces the group state, and the change is no longer pending.
    EXPECT_EQ(std::string(cur_group_state, cur_group_state_len), "ab");
    EXPECT_EQ(gsi_change_state("cd", 2), 0);
    // A rejection also ends the pending change, so "ef" goes out at once; the rejected "cd" is not
    // sent again.
    rejected(ZO_GS_STATE_VALUE_CHANGE, done);
    EXPECT_EQ(gsi_change_state("ef", 2), 0);
    EXPECT_THAT(script_.state_changes, ::testing::ElementsAre("ab", "ab", "cd", "ef"));
}

// Group services pings the daemon at intervals, and the daemon uses the ping to run its
// housekeeping. The answer must be OK, as it tells group services that the daemon is alive.
TEST_F(PeerGroup, PingsDoTheHousekeeping) {
    join_as_member({provider(1, kThisNode)});
    zo_gs_responsiveness_notification_t n{};
    EXPECT_EQ(responsiveness_cb(&n), ZO_GS_CALLBACK_OK);
    EXPECT_EQ(counter(DC_GS_RESP_CALLBACK), 1);
    EXPECT_EQ(script_.housekeeping, 1);
}

TEST_F(PeerGroup, TheLongStatusShowsTheGroupAndTheGridOfPeers) {
    // Node 9 joins with instance 0 and so shows in lower case in the grid.
    join_as_member({provider(1, 3), provider(0, 9), provider(1, 5), provider(1, kThisNode)});
    script_.open[5] = 2;
    // Node 3 leaves but keeps its index, so it stays in the grid, as 'O' instead of 'I'.
    Proposal leave(provider(-1, -1), {}, {provider(1, 3)});
    leave.leave_codes({{ZO_GS_PROVIDER_FAILURE, 0}});
    approved(ZO_GS_FAILURE_LEAVE, leave);
    // The text collects over calls, so it is emptied before each part that is compared as a whole.
    hubd_test::status_text().clear();
    for (int step : {kStatusGroup, kStatusPeers, kStatusPeerConns, kStatusGrid})
        gsi_status(step, hubd_test::status_print);
    // The count is 2: nodes 5 and 9, without this node and without node 3. In the grid, node 5 has
    // 'R' for its two open messages. The row ends in two blank cells, each 8 characters with a gap
    // of 3 before it.
    EXPECT_EQ(hubd_test::status_text(),
              "Daemon connected to group services: Yes\n"
              "Daemon has joined peer group:       Yes\n"
              "Peer count:                         2\n"
              "\nPeer group state:\n\tVersion                = 1\n"
              "\tLast requested change  = 0x01\n\tChange argument        = 0x00\n"
              "\tState flags            = 0x00\n\tPINST node number      = 0007  \n"
              "\tCDB Version            = 1,2,3                           \n"
              "\nLogical Connection Information for Peers\n    LCID         Node    \n"
              "\nPeer Daemon Status\n"
              "   3 O A      5 I R      7 S S      9 i a" +
                  std::string(2 * 11, ' ') + "\n");
    // Stand-alone: nothing.
    hubd_flags &= ~HUBD_CLUSTER_MODE;
    hubd_test::status_text().clear();
    // The grid would have nodes to show, so the empty text comes from the cleared flag.
    gsi_status(kStatusGrid, hubd_test::status_print);
    EXPECT_EQ(hubd_test::status_text(), "");
}

// Notifications that break the protocol end the daemon with code 1 instead of being skipped.
TEST_F(PeerGroup, ProtocolViolationsAreInternalErrors) {
    join_as_member({provider(1, kThisNode)});
    Proposal p(provider(1, 4), {}, {provider(1, 4)});
    struct Case {
        const char *what;
        std::function<void()> call;
    } cases[] = {
        {"wrong token",
         [&] {
             auto n =
                 notice<zo_gs_approved_notification_t>(ZO_GS_APPROVED_NOTIFICATION, ZO_GS_JOIN, p);
             // Everything but the token is as in a valid approval, so the token is what ends the
             // daemon.
             n.gs_provider_token = kToken + 1;
             approve_cb(&n);
         }},
        {"wrong type",
         [&] {
             auto n =
                 notice<zo_gs_n_phase_notification_t>(ZO_GS_APPROVED_NOTIFICATION, ZO_GS_JOIN, p);
             nphase_cb(&n);
         }},
        {"join without the membership bit",
         [&] {
             // Changes the shared proposal, but in the child process of EXPECT_EXIT; the cases
             // after it still see the bit set.
             p.p.gs_what_changed = ZO_GS_NO_CHANGE;
             approved(ZO_GS_JOIN, p);
         }},
        {"rejected leave", [&] { rejected(ZO_GS_LEAVE, p); }},
        {"other delayed error", [&] { delayed_error(ZO_GS_JOIN, ZO_GS_BAD_PARAMETER); }},
    };
    // Each case runs in a process of its own, starting from the joined state made above.
    for (const auto &c : cases) EXPECT_EXIT(c.call(), testing::ExitedWithCode(1), "") << c.what;
}

}  // namespace
