// Room peers/ of hubd: cluster mode. The daemons of the nodes form one
// group of the cluster's group services, the peer group (peer_group_name,
// option -T). Membership (group.cc) joins it, agrees on one class
// definition database version (the group's state value) or leaves cluster
// mode, votes on the joins of others and keeps the node map: which peer
// daemons are up, their node numbers and indices, and what is still open
// to each. The peer protocol, sending and receiving read that map.
//
// The group services client is used without blocking: its socket is
// watched by the loop and every callback runs inside zo_gs_dispatch.
//
// Threads: the main thread only.
#ifndef HUBD_PEERS_PEERS_H
#define HUBD_PEERS_PEERS_H

#include <pv/zo_gs.h>

#include <cstddef>

#include "core/core.h"

// ---- The node map ----
// Node numbers map to compact indices through node_index_map and
// node_number_of_index (core/state.h); membership gives a peer its index
// the first time it joins, and indices are never reused. Index 0 is this
// node, which is never in node_map.
constexpr int kNodeMapWords = (kMaxNodeIndex + 1 + 31) / 32;
struct peer_node_bits {
    pv_uint32_t words[kNodeMapWords];
};
inline bool peer_bit(const peer_node_bits &m, int index) {
    return (m.words[index / 32] >> (index % 32)) & 1u;
}
extern peer_node_bits node_map;       // set while the node's daemon is a member
extern peer_node_bits backlevel_map;  // members that joined with an instance below 1
extern int peer_count;                // bits in node_map
extern int backlevel_count;           // bits in backlevel_map
extern int highest_peer_index;        // highest index in node_map; -1 none
// The highest node number in node_map is highest_peer_node, the highest
// ever in it highest_node_seen (core/state.h); both -1 while none.

// The index of a node number; -1 when it has none (or is out of range).
int peer_node_index(int node);
// 1 when the node has an index and its daemon is in node_map, else 0.
int peer_node_up(int node);
// Calls fn(node, argument) for each node in node_map, in index order.
void peer_for_each_node(void (*fn)(int node, void *argument), void *argument);

// The printer of the long status (dae_status_printf).
using status_printer = int (*)(const char *format, ...);

// ---- What membership asks of the peer protocol and the registrations ----
// Filled when those start; an empty hook is a step with nothing to do yet.
struct peer_group_hooks {
    // The node's daemon left the group: close its peer block and answer
    // what was open to it, now or once the library has reported every
    // message still open to it.
    void (*peer_left)(int node);
    // Messages to the node whose outcome is still open.
    int (*open_messages)(int node);
    void (*reg_to_new_nodes)(int node);  // a node joined: send it the registrations
    // The long status: one line "  %6d         %4d\n" per peer connection
    // (its LCID and node number).
    void (*status_peer_conns)(status_printer print);
};
extern peer_group_hooks peer_hooks;

// ---- The peer group ----
// The group state value the first member writes (41 bytes used; the
// version text is at most 32 bytes with its terminating 0).
constexpr size_t kGroupStateMax = 256;
constexpr size_t kGroupStateLen = 41;
struct peer_group_state {
    pv_uint8_t version;      // 1
    pv_uint8_t last_change;  // 1
    pv_uint8_t change_arg;   // 0
    pv_uint8_t state_flags;  // 0
    char writer_node[5];     // four decimal digits and 0
    char cdb_version[32];    // "%d,%d,%d" and 0; the bytes after it carry nothing
};
static_assert(sizeof(peer_group_state) == kGroupStateLen, "the group state value is 41 bytes");
static_assert(offsetof(peer_group_state, writer_node) == 4, "the writer's node at offset 4");
static_assert(offsetof(peer_group_state, cdb_version) == 9, "the version text at offset 9");

extern zo_gs_token_t peer_group_ID;        // the provider token of the join
extern zo_gs_provider_t hubd_provider_ID;  // 0 until the own join is approved
extern char cur_group_state[kGroupStateMax];
extern int cur_group_state_len;

// Sets the room's steps in the load of the class definition database (the
// known peers join the node list map of every class); called by main after
// the road has started.
void peers_start();

// Cluster start (main, in cluster mode): set up with group services and
// join the peer group. The database is loaded and the interfaces opened
// when the own join is approved.
void gsi_init_ygs();
// Proposes a new group state value: 0 started, 1 not joined or not
// connected, 2 a change is already pending. More than 256 bytes is an
// internal error.
int gsi_change_state(const void *state, int length);

// The three requests, each also a timed retry.
void do_init(int retry);
void do_join();
void do_change_state();

// The callbacks of the setup and of the join, and the socket's read
// callback.
zo_gs_callback_rc_t responsiveness_cb(const zo_gs_responsiveness_notification_t *n);
void error_cb(const zo_gs_delayed_error_notification_t *n);
void query_cb(const zo_gs_query_notification_t *n);
void nphase_cb(const zo_gs_n_phase_notification_t *n);
void approve_cb(const zo_gs_approved_notification_t *n);
void reject_cb(const zo_gs_rejected_notification_t *n);
void announce_cb(const zo_gs_announcement_notification_t *n);
void merge_cb(const zo_gs_merge_notification_t *n);
void dispatch_gs(pv_uint32_t socket);
// Reads what group services has sent already, when its socket is readable:
// a peer acts on the approval of its join at once, and its first datagram
// can come before this daemon read the same approval.
void gsi_catch_up();

// What membership needs of start-up and housekeeping (filled by main.cc):
// loading the database and opening the interfaces, the utilisation sample
// and the stand-alone housekeeping that takes over when cluster mode ends.
struct peer_group_start {
    int (*load_cdb)();  // read_reloc_cdb
    void (*open_comm_interfaces)();
    void (*sample_utilization)();       // get_utilization_stats
    void (*housekeeping)();             // the work of sa_responsiveness_cb, once
    void (*standalone_housekeeping)();  // schedule sa_responsiveness_cb after 120 s
};
extern peer_group_start peer_start;

// The cluster sections of the long status, by the step of the status that
// calls them; nothing in stand-alone mode.
enum : int { kStatusGroup = 5, kStatusPeers = 7, kStatusPeerConns = 10, kStatusGrid = 13 };
void gsi_status(int step, status_printer print);

// The group services calls, replaceable so that tests script the other
// side (null restores the library).
struct gs_calls {
    zo_gs_rc_t (*setup)(int, int, zo_gs_descriptor_t *, zo_gs_socket_ctrl_t,
                        const zo_gs_responsiveness_t *, const char *, zo_gs_responsiveness_cb_t *,
                        zo_gs_delayed_error_cb_t *, zo_gs_query_cb_t *);
    zo_gs_rc_t (*join)(zo_gs_token_t *, const zo_gs_proposal_info_t *);
    zo_gs_rc_t (*vote)(zo_gs_token_t, zo_gs_vote_value_t, const zo_gs_state_value_t *,
                       const zo_gs_provider_message_t *, zo_gs_vote_value_t);
    zo_gs_rc_t (*change_state_value)(zo_gs_token_t, const zo_gs_proposal_info_t *);
    zo_gs_rc_t (*dispatch)(zo_gs_dispatch_flag_t);
    zo_gs_rc_t (*quit)();
};
void gsi_set_calls(const gs_calls *calls);
// Forgets the group and the node map (tests run several lives in one
// process).
void gsi_reset_for_tests();

#endif
