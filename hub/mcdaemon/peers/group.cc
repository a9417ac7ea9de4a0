// Membership of the peer group: setup and join with group services, the
// votes on joins, the agreement on one class definition database version,
// and the node map kept from approved joins, failure leaves and no-response
// announcements.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cdb/cdb.h"
#include "loop/loop.h"
#include "loop/sched.h"
#include "net/nlm.h"
#include "peers/peers.h"

// Keeps node_map, the set of other nodes in the peer group, in step with group services. do_init
// connects and do_join asks to join; dispatch_gs then lets the library deliver its callbacks,
// where nphase_cb votes and approve_cb, reject_cb and announce_cb act on outcomes. Votes leave
// node_map alone: peers enter it on an approved join and leave it on an approved failure leave, a
// no-response announcement or the loss of the connection. Failed steps are scheduled again under
// the current gs_life. When the database versions differ, the daemon leaves the group and goes on
// alone.
peer_node_bits node_map;
// A subset of node_map: a bit is set only for a peer just added and cleared when that peer is
// removed, so backlevel_count matches it.
peer_node_bits backlevel_map;
int peer_count;
int backlevel_count;
// Upper bound for every walk over node_map; -1 when the map is empty, so such a loop does not run
// at all.
int highest_peer_index = -1;
peer_group_hooks peer_hooks;
peer_group_start peer_start;

zo_gs_token_t peer_group_ID;
// A zero gs_provider_id means that this daemon's own join is still undecided. The approval fills
// it in, and losing group services clears it again.
zo_gs_provider_t hubd_provider_ID;
char cur_group_state[kGroupStateMax];
int cur_group_state_len;

namespace {

// The message numbers of the default log texts used here.
enum : int {
    kMsgNotResponding = 34,  // 2610-201
    kMsgInternal = 137,      // 2610-218
};

constexpr double kInitRetrySeconds = 5;
constexpr double kJoinRetrySeconds = 15;
constexpr double kStateRetrySeconds = 15;

const gs_calls library_calls = {zo_gs_setup,    zo_gs_join, zo_gs_vote, zo_gs_change_state_value,
                                zo_gs_dispatch, zo_gs_quit};
const gs_calls *gs = &library_calls;

// -1 while there is no connection.
zo_gs_descriptor_t gs_socket = -1;
// Counts the connections to group services; a retry scheduled for an
// earlier connection is dropped when it comes due.
sched_arg gs_life;
// The library announced that group services died: it has forgotten the
// registration and leaves its socket to us to close.
bool gs_died;
// Holds the proposed value until its outcome is known, because a collision proposes the same bytes
// again later.
char new_group_state[kGroupStateMax];
int new_group_state_len;  // 0: no change pending
int change_attempts;

// Index 37 lands in word 1 (37 / 32) at bit 5 (37 % 32), mask 0x20. The index must not be
// negative; callers check that first.
void set_bit(peer_node_bits &m, int index) { m.words[index / 32] |= 1u << (index % 32); }
void clear_bit(peer_node_bits &m, int index) { m.words[index / 32] &= ~(1u << (index % 32)); }

bool gsi_trace() { return trc_on(TRC_GSI); }

void sample() {
    if (peer_start.sample_utilization != nullptr) peer_start.sample_utilization();
}

void vote(zo_gs_vote_value_t value, const zo_gs_state_value_t *state,
          zo_gs_vote_value_t default_vote) {
    // A vote that fails is logged and not repeated.
    zo_gs_rc_t rc = gs->vote(peer_group_ID, value, state, nullptr, default_vote);
    if (rc != ZO_GS_OK) log_err(2, HUBD_WHERE, kMsgInternal, static_cast<int>(rc), 0, "zo_gs_vote");
}

bool own_join_pending() { return hubd_provider_ID.gs_provider_id == 0; }

// Takes a peer into node_map (never this node); a node already there is
// left as it is.
void add_member(const zo_gs_provider_t &p) {
    int node = p.gs_provider_info.gs_node_number;
    // This node gets an index too, although it never gets a bit in node_map;
    // parse_no_response_announce asserts an index before it looks whether the node is this one.
    int index = assign_node_index(node);
    hubd_assert(index >= 0, node, next_node_index, "peer node index");
    if (node == node_number) {
        if (gsi_trace())
            tr_record_printf_1(HUBD_TRC, "gsi: This node %d joined the peer group\n", node);
        return;
    }
    // Keeps peer_count equal to the number of bits set, even when a member is reported twice.
    if (peer_bit(node_map, index)) return;
    set_bit(node_map, index);
    ++peer_count;
    if (node > highest_peer_node) highest_peer_node = node;
    if (node > highest_node_seen) highest_node_seen = node;
    if (index > highest_peer_index) highest_peer_index = index;
    if (p.gs_provider_info.gs_instance_number < 1) {
        set_bit(backlevel_map, index);
        ++backlevel_count;
    }
    // While the flag is unset the peer is only in node_map; the load hook set up by peers_start
    // walks the map and adds it to the classes then.
    if (hubd_flags & HUBD_CLASS_NLMS) add_node_to_class_nlm(kAllClasses, node);
    if (gsi_trace())
        tr_record_printf_1(HUBD_TRC, "gsi: Peer node %d (index %d) joined, peer count %d\n", node,
                           index, peer_count);
}

// Takes a peer out of node_map; true when it was there.
bool remove_member(int node, const zo_gs_leave_info_t *leave) {
    int index = peer_node_index(node);
    hubd_assert(index >= 0, node, 0, "index of a leaving node");
    // Taken before the bit is cleared, since the trace and the result both need the earlier state.
    // The traced peer count is likewise the one before this removal.
    bool was = peer_bit(node_map, index);
    if (gsi_trace())
        tr_record_printf_1(HUBD_TRC,
                           "gsi: Node %d left (kind %u, code %u), in map %d, peer count %d\n", node,
                           leave ? leave->gs_voluntary_or_failure : 0u,
                           leave ? leave->gs_voluntary_leave_code : 0u, was ? 1 : 0, peer_count);
    // The same departure can be reported twice, as no response and then as a failure leave. The
    // second report ends here, so counts drop once and the peer_left hook is not run again.
    if (!was) return false;
    clear_bit(node_map, index);
    --peer_count;
    if (peer_bit(backlevel_map, index)) {
        clear_bit(backlevel_map, index);
        --backlevel_count;
    }
    return true;
}

void recompute_highest() {
    int old = highest_peer_index;
    highest_peer_index = -1;
    highest_peer_node = -1;
    // Only bits up to the old highest index can be set, as removals add none. Index order need not
    // follow node numbers, so both maxima are sought: with node 7 at index 0 and node 2 at index 3
    // left after index 5 went, the results are index 3 and node 7. highest_node_seen is not
    // lowered.
    for (int i = 0; i <= old; ++i) {
        if (!peer_bit(node_map, i)) continue;
        highest_peer_index = i;
        if (node_number_of_index[i] > highest_peer_node)
            highest_peer_node = node_number_of_index[i];
    }
}

int open_messages(int node) {
    // Without a hook nothing counts as open, so join_vote approves.
    return peer_hooks.open_messages != nullptr ? peer_hooks.open_messages(node) : 0;
}

// The peer protocol closes each departed node's peer block and answers
// what was open to it (at once, or after the library's last outcome).
void settle_departed(const std::vector<int> &departed) {
    // Callers first take all departed nodes out of node_map and recompute the maxima, so a hook
    // that asks about any of them already finds it gone.
    for (int node : departed)
        if (peer_hooks.peer_left != nullptr) peer_hooks.peer_left(node);
}

void check_notification(int type, int expected, zo_gs_token_t token) {
    hubd_assert(type == expected, type, expected, "group services notification type");
    hubd_assert(token == peer_group_ID, token, peer_group_ID, "group services provider token");
}

// The version text of a group state value: bounded by the value's length.
std::string state_version(const char *state, int length) {
    // The text starts at byte 9, so a value of 9 bytes or fewer has an empty version. With a
    // length of 20 at most 11 bytes are searched, and no terminator is needed.
    if (length <= 9) return {};
    const char *v = state + 9;
    size_t n = strnlen(v, static_cast<size_t>(length - 9));
    return std::string(v, n);
}

void parse_join_approve_notify(const zo_gs_proposal_t *p) {
    hubd_assert(p != nullptr, 0, 0, "join proposal");
    hubd_assert(p->gs_phase_info.gs_phase_number == 1, p->gs_phase_info.gs_phase_number, 0,
                "join approval phase");
    // Remembered now because storing the provider id further down ends the pending state, while
    // the choice between first join and later join is still to come.
    const bool own = own_join_pending();
    const zo_gs_membership_t *members;
    if (own) {
        zo_gs_provider_t me = p->gs_proposed_by;
        hubd_assert(me.gs_provider_info.gs_instance_number == 1 &&
                        me.gs_provider_info.gs_node_number == node_number,
                    me.gs_provider_id, node_number, "own provider id");
        const zo_gs_state_value_t *s = p->gs_current_state_value;
        hubd_assert(s != nullptr && s->gs_length > 0 && s->gs_state != nullptr, 0, 0,
                    "group state at the own join");
        // A state longer than the buffer is cut to kGroupStateMax bytes.
        int length = s->gs_length > static_cast<int>(kGroupStateMax)
                         ? static_cast<int>(kGroupStateMax)
                         : s->gs_length;
        std::memcpy(cur_group_state, s->gs_state, static_cast<size_t>(length));
        cur_group_state_len = length;
        hubd_provider_ID = me;
        std::string version = state_version(cur_group_state, cur_group_state_len);
        // Without -c the group's version is the one in use.
        if (CDB_version[0] == '\0' && !version.empty() && version.size() < sizeof CDB_version)
            std::snprintf(CDB_version, sizeof CDB_version, "%s", version.c_str());
        // An unset version has just been filled from the group where it fits, so a difference here
        // means that this daemon already had another version, or that the group's text is too long
        // for CDB_version.
        if (version != CDB_version) {
            if (gsi_trace())
                tr_record_printf_1(HUBD_TRC,
                                   "gsi: Peer group version %s differs from %s, leaving cluster "
                                   "mode\n",
                                   version.c_str(), CDB_version);
            // Only the flag changes here, and neither HUBD_JOINED nor node_map is touched.
            // dispatch_gs finds the flag cleared once the library's dispatch returns, and quits
            // group services there.
            hubd_flags &= ~HUBD_CLUSTER_MODE;
            return;
        }
        hubd_flags |= HUBD_JOINED;
        // For its own join this daemon needs the whole membership; for another node's join the
        // list of changing providers is enough, since the rest are in node_map already.
        members = p->gs_current_providers;
    } else {
        hubd_assert(hubd_provider_ID.gs_provider_info.gs_instance_number == 1 &&
                        hubd_provider_ID.gs_provider_info.gs_node_number == node_number,
                    hubd_provider_ID.gs_provider_id, 0, "provider id changed");
        members = p->gs_changing_providers;
    }
    hubd_assert(p->gs_what_changed & ZO_GS_UPDATED_MEMBERSHIP, p->gs_what_changed, 0,
                "join approval without membership");
    hubd_assert(members != nullptr && (members->gs_count == 0 || members->gs_providers != nullptr),
                0, 0, "join approval member list");
    // All members enter node_map before any start routine or hook runs, so those see the complete
    // group.
    for (uint32_t i = 0; i < members->gs_count; ++i) add_member(members->gs_providers[i]);
    // Joined again after group services was lost: the database and the
    // interfaces of the first join serve on, and every member is new to
    // this daemon (the loss took them all out): as for a node that joins,
    // each gets the registrations in force, which it dropped when this
    // node left.
    if (own && !(hubd_flags & HUBD_COMM_ENABLED)) {
        // The interfaces open only after load_cdb returns 0.
        if (peer_start.load_cdb != nullptr && peer_start.load_cdb() == 0 &&
            peer_start.open_comm_interfaces != nullptr)
            peer_start.open_comm_interfaces();
        return;
    }
    for (uint32_t i = 0; i < members->gs_count; ++i) {
        int node = members->gs_providers[i].gs_provider_info.gs_node_number;
        if (node != node_number && peer_hooks.reg_to_new_nodes != nullptr)
            peer_hooks.reg_to_new_nodes(node);
    }
}

void parse_failure_leave_notify(const zo_gs_proposal_t *p) {
    hubd_assert(p != nullptr, 0, 0, "failure leave proposal");
    hubd_assert(p->gs_phase_info.gs_phase_number == 1, p->gs_phase_info.gs_phase_number, 0,
                "failure leave phase");
    if (p->gs_proposed_by.gs_provider_id != -1) {
        // Only group services itself proposes a failure leave.
        log_err(2, HUBD_WHERE, kMsgInternal, static_cast<int>(reinterpret_cast<intptr_t>(p)),
                p->gs_proposed_by.gs_provider_id, "");
        return;
    }
    const zo_gs_membership_t *leaving = p->gs_changing_providers;
    const zo_gs_leave_array_t *leave = p->gs_leave_info;
    hubd_assert((p->gs_what_changed & ZO_GS_UPDATED_MEMBERSHIP) && leaving != nullptr &&
                    (leaving->gs_count == 0 || leaving->gs_providers != nullptr) &&
                    leave != nullptr,
                p->gs_what_changed, 0, "failure leave lists");
    if (leave->gs_count != leaving->gs_count || (leave->gs_count != 0 && !leave->gs_leave_codes)) {
        log_err(2, HUBD_WHERE, kMsgInternal, static_cast<int>(reinterpret_cast<intptr_t>(p)),
                static_cast<int>(leave->gs_count), "");
        // The leave codes serve the trace alone, so when their list does not match the members,
        // the nodes are still removed and the trace shows zeros for kind and code.
        leave = nullptr;
    }
    // Collects only nodes that really were in node_map, so a node already taken out is not settled
    // a second time.
    std::vector<int> departed;
    for (uint32_t i = 0; i < leaving->gs_count; ++i) {
        int node = leaving->gs_providers[i].gs_provider_info.gs_node_number;
        if (remove_member(node, leave ? &leave->gs_leave_codes[i] : nullptr))
            departed.push_back(node);
    }
    recompute_highest();
    settle_departed(departed);
}

void parse_no_response_announce(const zo_gs_membership_t *m) {
    hubd_assert(m != nullptr && (m->gs_count == 0 || m->gs_providers != nullptr), 0, 0,
                "no-response membership");
    std::vector<int> departed;
    for (uint32_t i = 0; i < m->gs_count; ++i) {
        int node = m->gs_providers[i].gs_provider_info.gs_node_number;
        hubd_assert(peer_node_index(node) >= 0, node, 0, "index of a node not responding");
        // This daemon does not go on once the group counts it as not responding: it logs and
        // exits, before any peer collected so far is settled.
        if (node == node_number) {
            log_error(HUBD_2610_118_ER, HUBD_WHERE, HUBD_EVENT_ERROR, nullptr, 0, nullptr);
            hubd_exit(1);
        }
        log_err(2, HUBD_WHERE, kMsgNotResponding, node);
        if (remove_member(node, nullptr)) departed.push_back(node);
    }
    recompute_highest();
    settle_departed(departed);
}

// Nothing in this system proposes a state change but gsi_change_state;
// any proposal is approved as it stands, and the outcome ends the pending
// change so that a later one can start.
void parse_state_change_proposal(const zo_gs_proposal_t *) {
    vote(ZO_GS_VOTE_APPROVE, nullptr, ZO_GS_VOTE_APPROVE);
}
void parse_state_change_approve_notify(const zo_gs_proposal_t *p) {
    const zo_gs_state_value_t *s = p != nullptr ? p->gs_current_state_value : nullptr;
    // A missing, empty or oversized value leaves the stored state as it was.
    if (s != nullptr && s->gs_state != nullptr && s->gs_length > 0 &&
        s->gs_length <= static_cast<int>(kGroupStateMax)) {
        std::memcpy(cur_group_state, s->gs_state, static_cast<size_t>(s->gs_length));
        cur_group_state_len = s->gs_length;
    }
    new_group_state_len = 0;
}
void parse_state_change_reject(const zo_gs_rejected_notification_t *) { new_group_state_len = 0; }

void write_first_state(peer_group_state *s) {
    // Clears the whole record first, so bytes not set below go out as zeros and not as stack
    // contents.
    std::memset(s, 0, sizeof *s);
    s->version = 1;
    s->last_change = 1;
    char digits[16];
    // Four digits, zero padded: node 7 gives 0007 and node 12345 gives 2345. Only these four
    // characters are copied, without the terminator.
    std::snprintf(digits, sizeof digits, "%04d", node_number % 10000);
    std::memcpy(s->writer_node, digits, 4);
    std::snprintf(s->cdb_version, sizeof s->cdb_version, "%s", CDB_version);
}

void join_vote(const zo_gs_n_phase_notification_t *n) {
    const zo_gs_proposal_t *p = n->gs_proposal;
    hubd_assert(p != nullptr, 0, 0, "join proposal");
    // The daemon approves its own join whatever version the group uses; parse_join_approve_notify
    // compares the versions after the approval.
    if (own_join_pending()) {
        sample();
        const zo_gs_state_value_t *s = p->gs_current_state_value;
        if (s == nullptr || s->gs_length <= 0) {
            // The first member writes the group's state.
            if (CDB_version[0] == '\0') sri_get_CDB_version();
            peer_group_state first;
            write_first_state(&first);
            zo_gs_state_value_t value{static_cast<int32_t>(sizeof first),
                                      reinterpret_cast<char *>(&first)};
            vote(ZO_GS_VOTE_APPROVE, &value, ZO_GS_VOTE_APPROVE);
        } else {
            vote(ZO_GS_VOTE_APPROVE, nullptr, ZO_GS_VOTE_APPROVE);
        }
        return;
    }
    // A daemon that restarted joins only once what was open to its previous
    // life is settled.
    const zo_gs_membership_t *joining = p->gs_changing_providers;
    hubd_assert(joining != nullptr && (joining->gs_count == 0 || joining->gs_providers != nullptr),
                0, 0, "joining providers");
    int open = 0;
    for (uint32_t i = 0; i < joining->gs_count; ++i) {
        int node = joining->gs_providers[i].gs_provider_info.gs_node_number;
        if (peer_node_index(node) > 0 && open_messages(node) > 0) ++open;
    }
    // One joining node with open messages is enough to reject the whole proposal. A daemon whose
    // join is rejected asks again after 15 seconds, from reject_cb.
    if (open == 0)
        vote(ZO_GS_VOTE_APPROVE, nullptr, ZO_GS_VOTE_APPROVE);
    else
        vote(ZO_GS_VOTE_REJECT, nullptr, ZO_GS_VOTE_REJECT);
}

void retry_init(sched_arg life, sched_arg) {
    if (life == gs_life) do_init(1);
}
void retry_join(sched_arg life, sched_arg) {
    // The flag is tested as well as the life, since dispatch_gs gives up a connection without
    // raising gs_life.
    if (life == gs_life && (hubd_flags & HUBD_GS_CONNECTED)) do_join();
}
void retry_change(sched_arg life, sched_arg) {
    // A pending length of 0 means that the change got its outcome during the wait, so there is
    // nothing left to propose.
    if (life == gs_life && (hubd_flags & HUBD_JOINED) && new_group_state_len != 0)
        do_change_state();
}

// The connection to group services ended (its daemon died, or dropped this
// node's clients when its partition met a larger one): the group carries on
// without this daemon, so every peer has left as far as this node can know.
// The daemon serves on alone and sets up and joins again; the other members
// vote on that join as on any restarted daemon's.
void lose_group_services(zo_gs_rc_t rc) {
    if (gsi_trace())
        tr_record_printf_1(HUBD_TRC, "gsi: Lost GS (rc %d), sock=%d, peer count %d\n",
                           static_cast<int>(rc), gs_socket, peer_count);
    // The loop must let go of the descriptor before it is closed, or the entry would stay behind
    // for a number the system may hand out again.
    free_read_select(gs_socket);
    if (gs_died)
        close(gs_socket);
    else
        gs->quit();
    gs_died = false;
    gs_socket = -1;
    // Raised before the retry at the end is scheduled: retries of the old connection are dropped
    // when due, while the new one carries the current number.
    ++gs_life;
    hubd_flags &= ~(HUBD_GS_CONNECTED | HUBD_JOINED);
    // With the id at zero the next join counts as this daemon's own again, which makes the
    // approval take in the full member list.
    hubd_provider_ID = {};
    new_group_state_len = 0;
    std::vector<int> departed;
    // remove_member leaves highest_peer_index alone, so the bound holds for the whole walk;
    // recompute_highest then brings it to -1.
    for (int i = 0; i <= highest_peer_index; ++i)
        if (peer_bit(node_map, i) && remove_member(node_number_of_index[i], nullptr))
            departed.push_back(node_number_of_index[i]);
    recompute_highest();
    settle_departed(departed);
    sched_action(retry_init, gs_life, kInitRetrySeconds);
}

}  // namespace

int peer_node_index(int node) {
    // The range test comes before the table read. Callers take a negative result as a node without
    // an index.
    if (node < 0 || node > kMaxNodeNumber) return -1;
    return node_index_map[node];
}

int peer_node_up(int node) {
    int index = peer_node_index(node);
    // Gives 0 for this node too, because node_map holds only the others.
    return index >= 0 && peer_bit(node_map, index) ? 1 : 0;
}

void peer_for_each_node(void (*fn)(int node, void *argument), void *argument) {
    // Visits peers in index order, which need not be the order of node numbers, and leaves out
    // this node.
    for (int i = 0; i <= highest_peer_index; ++i)
        if (peer_bit(node_map, i)) fn(node_number_of_index[i], argument);
}

void gsi_set_calls(const gs_calls *calls) { gs = calls != nullptr ? calls : &library_calls; }

void gsi_reset_for_tests() {
    // Flags, hooks, start routines, the call table and gs_life keep their values; a test that
    // changed them has to restore them itself.
    node_map = {};
    backlevel_map = {};
    peer_count = backlevel_count = 0;
    highest_peer_index = highest_peer_node = highest_node_seen = -1;
    peer_group_ID = 0;
    hubd_provider_ID.gs_provider_id = 0;
    cur_group_state_len = new_group_state_len = change_attempts = 0;
    gs_socket = -1;
    gs_died = false;
}

void peers_start() {
    // The road puts this node into the maps of the loaded classes; the
    // peers that joined before the load follow it.
    static void (*before)() = nullptr;
    // Must run only once: on a second call the saved hook would be the lambda below, which would
    // then call itself without end. The pointer is static because a lambda that captures nothing
    // can still reach it and still convert to a plain function pointer.
    before = cdb_load_hooks.peers_to_all_classes;
    cdb_load_hooks.peers_to_all_classes = [] {
        if (before != nullptr) before();
        peer_for_each_node([](int node, void *) { add_node_to_class_nlm(kAllClasses, node); },
                           nullptr);
    };
}

void gsi_init_ygs() { do_init(0); }

void do_init(int retry) {
    count_up(DC_GS_INIT_ATTEMPTS);
    if (retry) sample();
    zo_gs_responsiveness_t resp{};
    resp.gs_responsiveness_type = ZO_GS_PING_RESPONSIVENESS;
    resp.gs_responsiveness_interval = 120;
    resp.gs_responsiveness_response_time_limit = 120;
    zo_gs_rc_t rc = gs->setup(8, 7, &gs_socket, ZO_GS_SOCKET_NO_SIGNAL, &resp, nullptr,
                              responsiveness_cb, error_cb, query_cb);
    // Only a failed connection is tried again, after 5 seconds; any other error is asserted.
    if (rc == ZO_GS_CONNECT_FAILED) {
        sched_action(retry_init, gs_life, kInitRetrySeconds);
        return;
    }
    hubd_assert(rc == ZO_GS_OK, rc, 0, "zo_gs_setup");
    hubd_assert(gs_socket >= 0 && gs_socket < kMaxFd, gs_socket, 0, "group services socket");
    // Set before do_join and before any retry can come due, since retry_join acts only on a
    // connected daemon.
    hubd_flags |= HUBD_GS_CONNECTED;
    set_read_select(gs_socket, dispatch_gs, static_cast<pv_uint32_t>(gs_socket));
    if (gsi_trace()) tr_record_printf_1(HUBD_TRC, "gsi: Initialized GS, sock=%d\n", gs_socket);
    do_join();
}

void do_join() {
    count_up(DC_GS_JOIN_ATTEMPTS);
    zo_gs_group_attributes_t attrs{};
    attrs.gs_version = 0;
    attrs.gs_sizeof_group_attributes = 40;
    attrs.gs_client_version = 0;
    attrs.gs_batch_control = ZO_GS_BATCH_BOTH;
    attrs.gs_num_phases = ZO_GS_N_PHASE;
    attrs.gs_source_reflection_num_phases = ZO_GS_1_PHASE;
    attrs.gs_group_default_vote = ZO_GS_VOTE_REJECT;
    attrs.gs_merge_control = ZO_GS_DONTCARE_MERGE;
    attrs.gs_time_limit = 60;
    attrs.gs_source_reflection_time_limit = 30;
    attrs.gs_group_name = const_cast<char *>(peer_group_name);
    attrs.gs_source_group_name = nullptr;
    zo_gs_proposal_info_t info{};
    info.gs_join_request.gs_group_attributes = &attrs;
    // Fixed at 1. The approval of the own join asserts this number, and add_member counts a peer
    // with a lower one as backlevel.
    info.gs_join_request.gs_provider_instance = 1;
    info.gs_join_request.gs_provider_local_name = const_cast<char *>(peer_group_name);
    info.gs_join_request.gs_n_phase_protocol_callback = nphase_cb;
    info.gs_join_request.gs_protocol_approved_callback = approve_cb;
    info.gs_join_request.gs_protocol_rejected_callback = reject_cb;
    info.gs_join_request.gs_announcement_callback = announce_cb;
    info.gs_join_request.gs_merge_callback = merge_cb;
    // ZO_GS_OK means only that the request was taken. The outcome comes later: approve_cb on
    // success, reject_cb or error_cb when the join has to be tried again.
    zo_gs_rc_t rc = gs->join(&peer_group_ID, &info);
    hubd_assert(rc == ZO_GS_OK, rc, 0, "zo_gs_join");
    if (gsi_trace())
        tr_record_printf_1(HUBD_TRC, "gsi: Requested join to peer group, attempt number %d\n",
                           counter(DC_GS_JOIN_ATTEMPTS));
}

int gsi_change_state(const void *state, int length) {
    hubd_assert(length >= 0 && length <= static_cast<int>(kGroupStateMax), length, 0,
                "group state length");
    // Returns 1 when this daemon is not a connected member, 2 while an earlier change awaits its
    // outcome, and 0 once the change is proposed or waiting for a retry.
    if (!(hubd_flags & HUBD_JOINED) || !(hubd_flags & HUBD_GS_CONNECTED)) return 1;
    if (new_group_state_len != 0) return 2;
    std::memcpy(new_group_state, state, static_cast<size_t>(length));
    new_group_state_len = length;
    change_attempts = 0;
    do_change_state();
    return 0;
}

void do_change_state() {
    ++change_attempts;
    zo_gs_proposal_info_t info{};
    info.gs_state_change_request.gs_num_phases = ZO_GS_N_PHASE;
    info.gs_state_change_request.gs_time_limit = 60;
    info.gs_state_change_request.gs_new_state = {new_group_state_len, new_group_state};
    zo_gs_rc_t rc = gs->change_state_value(peer_group_ID, &info);
    // The value stays pending during the 15 seconds, so gsi_change_state answers 2 and cannot
    // overwrite the bytes to be proposed again.
    if (rc == ZO_GS_COLLIDE) {
        sched_action(retry_change, gs_life, kStateRetrySeconds);
        return;
    }
    hubd_assert(rc == ZO_GS_OK, rc, change_attempts, "zo_gs_change_state_value");
}

zo_gs_callback_rc_t responsiveness_cb(const zo_gs_responsiveness_notification_t *) {
    count_up(DC_GS_RESP_CALLBACK);
    sample();
    // The library's regular responsiveness check also drives the housekeeping, so no timer of its
    // own is set for it here.
    if (peer_start.housekeeping != nullptr) peer_start.housekeeping();
    return ZO_GS_CALLBACK_OK;
}

void error_cb(const zo_gs_delayed_error_notification_t *n) {
    hubd_assert(n != nullptr, 0, 0, "delayed error");
    // Joins always use instance number 1, so a daemon that comes back can meet its own earlier
    // membership; it asks again after 15 seconds.
    if (n->gs_protocol_type == ZO_GS_JOIN &&
        n->gs_delayed_return_code == ZO_GS_DUPLICATE_INSTANCE_NUMBER) {
        sample();
        sched_action(retry_join, gs_life, kJoinRetrySeconds);
        return;
    }
    // The same collision that do_change_state handles when the call returns it at once, here
    // reported later.
    if (n->gs_protocol_type == ZO_GS_STATE_VALUE_CHANGE &&
        n->gs_delayed_return_code == ZO_GS_COLLIDE) {
        sched_action(retry_change, gs_life, kStateRetrySeconds);
        return;
    }
    log_assert(HUBD_WHERE, n->gs_protocol_type, n->gs_delayed_return_code,
               "group services delayed error");
}

void query_cb(const zo_gs_query_notification_t *) {
    if (gsi_trace()) tr_record_printf_1(HUBD_TRC, "gsi: Query notification\n");
}

void merge_cb(const zo_gs_merge_notification_t *) {
    if (gsi_trace()) tr_record_printf_1(HUBD_TRC, "gsi: Merge notification\n");
}

void nphase_cb(const zo_gs_n_phase_notification_t *n) {
    hubd_assert(n != nullptr, 0, 0, "n-phase notification");
    check_notification(n->gs_notification_type, ZO_GS_N_PHASE_NOTIFICATION, n->gs_provider_token);
    switch (n->gs_protocol_type) {
        // Approved without looking at the nodes; node_map changes only when the approval arrives
        // in approve_cb.
        case ZO_GS_FAILURE_LEAVE:
            vote(ZO_GS_VOTE_APPROVE, nullptr, ZO_GS_VOTE_APPROVE);
            break;
        case ZO_GS_STATE_VALUE_CHANGE:
            parse_state_change_proposal(n->gs_proposal);
            break;
        case ZO_GS_JOIN:
            join_vote(n);
            break;
        // A protocol not handled here is voted down.
        default:
            vote(ZO_GS_VOTE_REJECT, nullptr, ZO_GS_VOTE_REJECT);
            break;
    }
}

void approve_cb(const zo_gs_approved_notification_t *n) {
    hubd_assert(n != nullptr, 0, 0, "approved notification");
    check_notification(n->gs_notification_type, ZO_GS_APPROVED_NOTIFICATION, n->gs_provider_token);
    switch (n->gs_protocol_type) {
        case ZO_GS_JOIN:
            parse_join_approve_notify(n->gs_proposal);
            break;
        case ZO_GS_FAILURE_LEAVE:
            parse_failure_leave_notify(n->gs_proposal);
            break;
        case ZO_GS_STATE_VALUE_CHANGE:
            parse_state_change_approve_notify(n->gs_proposal);
            break;
        default:
            break;
    }
}

void reject_cb(const zo_gs_rejected_notification_t *n) {
    hubd_assert(n != nullptr, 0, 0, "rejected notification");
    check_notification(n->gs_notification_type, ZO_GS_REJECTED_NOTIFICATION, n->gs_provider_token);
    const zo_gs_proposal_t *p = n->gs_proposal;
    switch (n->gs_protocol_type) {
        case ZO_GS_STATE_VALUE_CHANGE:
            // Only a rejection of this daemon's own proposal ends its pending change. The join
            // test comes first so that a provider id of zero is never compared.
            if (p != nullptr && !own_join_pending() &&
                p->gs_proposed_by.gs_provider_id == hubd_provider_ID.gs_provider_id)
                parse_state_change_reject(n);
            else if (gsi_trace())
                tr_record_printf_1(HUBD_TRC, "gsi: State change of another provider rejected\n");
            break;
        case ZO_GS_JOIN:
            // Another node's rejected join needs no action, as it was never put into node_map.
            if (own_join_pending()) {
                if (gsi_trace())
                    tr_record_printf_1(HUBD_TRC, "gsi: Join rejected, proposed by 0x%x\n",
                                       p != nullptr ? p->gs_proposed_by.gs_provider_id : 0);
                sched_action(retry_join, gs_life, kJoinRetrySeconds);
            }
            break;
        default:
            log_assert(HUBD_WHERE, n->gs_protocol_type, 0, "rejected protocol");
    }
}

void announce_cb(const zo_gs_announcement_notification_t *n) {
    hubd_assert(n != nullptr, 0, 0, "announcement");
    check_notification(n->gs_notification_type, ZO_GS_ANNOUNCEMENT_NOTIFICATION,
                       n->gs_provider_token);
    // Group services died: the failing dispatch that follows ends the
    // connection (dispatch_gs).
    if (n->gs_summary_code & ZO_GS_GROUP_SERVICES_HAS_DIED_HORRIBLY) {
        if (gsi_trace()) tr_record_printf_1(HUBD_TRC, "gsi: Group services died\n");
        // Makes lose_group_services close the socket itself and not call quit.
        gs_died = true;
        return;
    }
    if (n->gs_summary_code & (ZO_GS_TIME_LIMIT_EXCEEDED | ZO_GS_RESPONSIVENESS_NO_RESPONSE))
        parse_no_response_announce(n->gs_announcement);
}

void gsi_catch_up() {
    if (gs_socket < 0 || !(hubd_flags & HUBD_GS_CONNECTED)) return;
    pollfd p{gs_socket, POLLIN, 0};
    // With a timeout of 0 the poll never waits, and at most one dispatch is made for input already
    // there.
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLIN))
        dispatch_gs(static_cast<pv_uint32_t>(gs_socket));
}

void dispatch_gs(pv_uint32_t socket) {
    zo_gs_rc_t rc = gs->dispatch(ZO_GS_NON_BLOCKING);
    // The library gives ZO_GS_NOT_OK when the connection is gone or cannot
    // be read any more.
    if (rc == ZO_GS_NOT_OK) {
        lose_group_services(rc);
        return;
    }
    hubd_assert(rc == ZO_GS_OK, rc, socket, "zo_gs_dispatch");
    // Tested after the dispatch because a join approval delivered during it may have cleared the
    // flag.
    if (hubd_flags & HUBD_CLUSTER_MODE) return;
    // Cluster mode ended (another database version): on alone.
    if (gsi_trace()) tr_record_printf_1(HUBD_TRC, "gsi: Quit GS, sock=%d\n", gs_socket);
    free_read_select(gs_socket);
    gs->quit();
    gs_socket = -1;
    hubd_flags &= ~(HUBD_GS_CONNECTED | HUBD_JOINED);
    // A daemon that left before its first load loads the database and opens its interfaces here,
    // since the join approval returned before doing so.
    if (!(hubd_flags & HUBD_COMM_ENABLED) && peer_start.load_cdb != nullptr &&
        peer_start.load_cdb() == 0 && peer_start.open_comm_interfaces != nullptr)
        peer_start.open_comm_interfaces();
    sample();
    if (peer_start.standalone_housekeeping != nullptr) peer_start.standalone_housekeeping();
}
