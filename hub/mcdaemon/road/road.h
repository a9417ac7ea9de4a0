// Room road/ of hubd: the road of one command from the routing queue to a
// resource manager and of its answers back to the client. It holds the
// routing of ctbs (rtg_route_cmds, the management-type routes), local
// processing of class commands with the binding of the class control point
// (RCCP) and its pending queue, the direct completion that appends the
// target list and queues the packet on the manager's connection, the
// answers the daemon gives itself (manager not available or gone, access
// refused), and the responses of managers to class commands and to the
// bind command.
//
// What is built: class commands (enumerate, define, undefine, refresh
// configuration, the query of the class's persistent attributes, class
// actions); commands on resources named by handle (online, offline,
// actions, the query of persistent attributes), in ordered groups too,
// with the binds of their resource control points (RCP); and the query of
// the persistent attributes of the resources a selection chooses, through
// a handle fetch; sets of persistent attributes of a class, of a resource
// by handle and of the resources a selection chooses (fetched the same
// way); the definition queries of resource classes and of actions, which
// the daemon answers itself, as it answers the definition queries of
// attributes, structured data and valid values; validations of resource
// handles; dynamic attribute queries (inst.h). Registrations and
// unregistrations are carried once the events room gives its local step.
//
// Each stage stands in a file of its own with a header private to the
// room (route.h ... common.h; their order is at the top of road.cc).
//
// Threads: the main thread only.
#ifndef HUBD_ROAD_ROAD_H
#define HUBD_ROAD_ROAD_H

#include <functional>
#include <vector>

#include "commands/commands.h"
#include "rm/rm.h"

// The road's state of a class (the class record carries none of it).
enum : pv_uint16_t { ROAD_RCCP_BIND_SENT = 0x1, ROAD_RCCP_BOUND = 0x2 };
enum : pv_uint16_t { ROAD_RECOV_REFRESHING = 0x2, ROAD_RECOV_SENT = 0x4 };
struct road_class {
    pv_uint16_t flags;                  // ROAD_RCCP_
    pv_uint16_t recovery;               // ROAD_RECOV_
    pv_uint32_t recovering;             // internal commands made while refreshing
    gq_list rccp_pending;               // class commands waiting for the bind
    gq_list rcp_pending;                // resource commands waiting for resource binds
    std::vector<rsrc_hndl_cb *> bound;  // by the manager's RCP index
    pv_uint32_t caching;                // attribute enables not answered yet
};
// The record of a class id (made on first use); null beyond the classes.
road_class *road_class_of(pv_uint16_t class_id);

// ctb flags of this room.
constexpr pv_uint32_t CTB_QUEUED_TO_RM = 0x180000;  // 0x80000 cleared once written
constexpr pv_uint32_t CTB_RCP_PENDING = 0x200;      // on the class's RCP-pending queue
constexpr pv_uint32_t CTB_STALLED = 0x400;          // on the manager's stalled list
constexpr pv_uint32_t CTB_RECOVERING = 0x1000000;   // counted in its class's recovery
// Target entry flags of a local target list.
enum : pv_uint16_t {
    TGT_DONE = 0x1,
    TGT_RSP_IN = 0x2,
    TGT_HANDLE_ERROR = 0x4,
    TGT_NO_CALL = 0x8,
    TGT_ACCESS_OK = 0x10,
    TGT_ACCESS_DENIED = 0x20,
};

// Error ids of the daemon's own answers.
enum : pv_uint32_t {
    kErrRmNotAvailable = 0x4000A,
    kErrRmEndedPartial = 0x4000B,
    kErrRmEndedNoRsp = 0x4000C,
    kErrNoAccess = 0x40010,
};

// ---- Routing ----
// Target sets.
enum : int { ROUTE_LOCAL = 1, ROUTE_PEERS = 2 };
void rtg_route_cmds(gq_elem *first);
// The peers' step for what routing sends to peers in cluster mode; until
// it is set, and on a stand-alone node, a ctb that only peers could carry
// is answered here.
void road_set_peer_step(void (*step)(gq_elem *list));
int route_mtype_1(ctb *c);
int route_mtype_2(ctb *c);
int route_mtype_3(ctb *c);
// A definition query: the classes to answer go into its local list.
int route_qdef(ctb *c);

// ---- Local processing ----
void cmd_process_cmds(gq_elem *list);
// Answers a definition query from the class tables.
void cmd_qdef(gq_elem *e);
// Answers the handles found bad and sends one validation per class group.
void cmd_valrh(gq_elem *e);
void cmd_send_to_RCCP(gq_elem *e);
void cmd_send_pending_to_RCCP(rsrc_class_ctrl_t *cls);
void cmd_bind_to_RCCP(rsrc_class_ctrl_t *cls);

void cmd_send_to_RCP(gq_elem *e);
void cmd_send_pending_to_RCP(rsrc_class_ctrl_t *cls);
// False when no ctb was left for the bind: nothing was sent.
bool cmd_bind_to_RCP(ctb *c, pv_uint32_t n);
// The commands that waited for the manager's output to drain, again.
void cmd_send_stalled_to_RCP(rsrc_mgr_ctrl_t *mgr);

// ---- Handle fetching ----
// A selection command's handles come from an internal enumeration (its
// parent named by its peer words); its answer assigns them, and its end
// completes the fetch.
void cmd_fetch_handles(gq_elem *e);
// error_kind: 0 none, 1 a manager ended, 2 an enumeration error, other
// refused access.
void cmd_enumerate_rsp(ctb *n, const pv_resource_handle_t *handles, pv_uint32_t count,
                       int error_kind);
void cmd_fetch_handles_complete(pv_uint32_t index, pv_uint32_t sequence);

// ---- Direct completion ----
// An internal ctb for one manager command of size bytes for the class, on
// behalf of origin (its locale, identity and scope), on the routing queue;
// *out is the command's buffer. The caller finishes the packet header.
ctb *cmdu_make_common_cmd(pv_uint16_t class_id, ctb *origin, pv_uint32_t size, void **out);
// The daemon's multi-command ctb (kind 5) for the class, on the routing
// queue: one command group packet per command, each of one target, so
// that what one pass asks of a manager leaves in one message. Class
// commands (CTB_CLASS_CMD set by the caller) and resource commands do not
// mix in one. Null when no ctb is left.
ctb *cmdu_make_common_mcmd(pv_uint16_t class_id);
// Adds one packet with a command of size bytes to y, for the resource of r
// (null: the class); slots is the most packets y will take. Returns the
// zeroed command. The resource's target is written once it is bound.
void *cmdu_add_mcmd(ctb *y, rsrc_hndl_cb *r, pv_uint32_t size, pv_uint32_t slots);
// 1 when y got no packet: it is cancelled then, and no longer counted in
// its class's recovery.
int cmdu_cancel_empty_mcmd(ctb *y);
// The n-th packet of a kind-5 ctb and its command.
const pv_uint8_t *mcmd_packet(const ctb *y, int n);
const pv_uint8_t *mcmd_command(const pv_uint8_t *packet);
void cmdu_complete_direct_cmd(ctb *c, rsrc_class_ctrl_t *cls);
// The same for a command the daemon owes a manager whatever the table's
// state (monitoring, notification, match sets, unbinds): when no ctb is
// left it returns a draft, a block outside the table with a buffer of its
// own, that the caller fills as it would the ctb. road_own_cmd_ready then
// finishes the packet, or keeps the draft until a ctb frees: each pass of
// the loop sends the drafts that find one, in their order, so nothing is
// lost. origin's locale, identity and scope are copied into a draft.
ctb *road_own_cmd(pv_uint16_t class_id, ctb *origin, pv_uint32_t size, void **out);
void road_own_cmd_ready(ctb *c);
// Another room's command that found no ctb: attempt runs each pass, behind
// the drafts and attempts before it, until it returns true (made).
void road_when_ctb_frees(std::function<bool()> attempt);
void road_send_drafts();
size_t road_drafts_waiting();
// The class's recovery count was reset (its manager went): its drafts no
// longer count in it.
void road_drafts_uncount(pv_uint16_t class_id);

// ---- The daemon's own answers ----
// started 0: the commands never reached the manager (not available);
// otherwise they were sent and the manager ended.
void cmdu_rm_gone_rsp(ctb *c, const rsrc_mgr_ctrl_t *mgr, int started);
void cmdu_no_access_rsp(ctb *c);
// The same for a command the daemon made for a client's: the enumeration
// of a handle fetch or a validation tells the client's command.
void cmdu_no_access_irsp(ctb *c);
// Collects the blocks of undefined resources that nothing uses any more
// (kAllClasses: every class); bound ones are unbound at their manager
// first and freed with its answer.
void cmdu_garbage_collect_rh(int class_id);
constexpr pv_uint16_t RHCB_UNBIND_SENT = 0x0008;

// ---- Responses from managers ----
int hub_process_response(rsrc_mgr_ctrl_t *mgr, const pv_uint8_t *pkt, pv_uint32_t length);

// 1 when routing carries every command of this formatted ctb, 0 when its
// kind or target is not built yet.
int road_accepts(const ctb *c);

// ctb kinds of the events room.
enum : pv_uint8_t { CTB_KIND_SAMI_START = 6, CTB_KIND_SAMI_STOP = 7, CTB_KIND_PUNREG = 10 };
// The events room's local step for registrations (kind 1), match-set
// starts and stops (6, 7), unregistrations (8) and partial
// unregistrations (10). Until it is set, registrations and
// unregistrations are refused like any kind not carried.
void road_set_event_step(void (*step)(gq_elem *e));
// 1 once the events room gave its step (a peer's match-set and partial
// unregistration commands are carried only then).
int road_has_event_step();
// The events room's match-set commands (internal class commands 0x4023
// and 0x4024 made with cmdu_make_common_cmd, the code in cmd[0].code):
// the start's answer with its handles (error kind 0, or 2 for an error
// answer), or its end without one (1: the manager is not there or ended).
using match_answer_fn = void (*)(ctb *c, const pv_resource_handle_t *h, pv_uint32_t n,
                                 int error_kind);
void road_set_match_answer(match_answer_fn fn);
// ctb flag of a match-set start whose answer is a complete match set.
constexpr pv_uint32_t CTB_MATCH_COMPLETE = 0x400000;

// Sets the loop's route step and the manager link's response, gone and
// back hooks.
void road_start();
// Forgets the classes' road state (tests).
void road_reset_for_tests();

// The debug invariant: 1 when no ctb and no send-message block is left in
// their index tables.
int road_tables_empty();

#endif
