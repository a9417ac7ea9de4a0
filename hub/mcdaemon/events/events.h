// Room events/ of hubd: event registrations and the events they give. It
// holds the registration table of each session (the client's registration
// ids to their registration ctbs), the event registration block of each
// registration (compiled event and re-arm expressions, the event resource
// list with its tree, the links to the variable instances of road/inst.h),
// the local steps of registration, unregistration and partial
// unregistration, the evaluation of linked variables with the event
// records 0x20000006 and 0x20000007, and the match-set records through
// which a registration by selection follows the resources its selection
// chooses.
//
// Lower rooms reach it through hooks that events_start sets: the road's
// local step for kinds 1, 6, 7, 8 and 10, the instances' evaluator, the
// match-set answers of the manager link, the session close and the
// one-time registration dump.
//
// Threads: the main thread only.
#ifndef HUBD_EVENTS_EVENTS_H
#define HUBD_EVENTS_EVENTS_H

#include <sys/time.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "road/inst.h"

// ---- Registrations ----

// Options of a registration that the daemon reads (mc_reg_opts_t).
enum : pv_uint32_t {
    MC_REG_OPTS_IMMED_EVAL = 2,
    MC_REG_OPTS_REARM_EVENT = 4,
    MC_REG_OPTS_KEEP_REG = 8,
};
// Event flags (mc_event_flags_t).
enum : pv_uint32_t {
    MC_EVENT_RE_ARM = 1,
    MC_EVENT_EXPR_FALSE = 2,
    MC_EVENT_IMMED_EVAL = 4,
    MC_EVENT_REFRESH = 8,
    MC_EVENT_MISSING_PATTR = 16,
    MC_EVENT_UNASSIGN = 32,
};
// Link flags.
enum : pv_uint8_t {
    LINK_REARM_EVENTS = 0x01,
    LINK_IMMED_EVAL = 0x02,
    LINK_REFRESH = 0x04,
    LINK_UNASSIGN = 0x08,
    LINK_EVENT_SENT = 0x10,
    LINK_ACCESS_OK = 0x20,
    LINK_NO_ACCESS = 0x40,
    LINK_BY_SELECTION = 0x80,
};
// ctb flags of registrations.
constexpr pv_uint32_t CTB_SAMI_STARTED = 0x40;         // a match set was started for it
constexpr pv_uint32_t CTB_WAIT_PATTR = 0x20000;        // waiting for persistent attribute caching
constexpr pv_uint32_t CTB_CLASS_REG_HERE = 0x2000000;  // a class registration registered here

// A peer daemon's pseudo-session: its socket word is -1 (or -2).
inline bool is_peer_session(const lccb *s) { return s != nullptr && s->socket < 0; }

// The daemon's registration command (the formatted record of the client's
// command): its words by offset.
struct reg_cmd {
    unsigned char *p;
    pv_uint32_t u32(pv_uint32_t at) const {
        pv_uint32_t v;
        std::memcpy(&v, p + at, 4);
        return v;
    }
    void set(pv_uint32_t at, pv_uint32_t v) { std::memcpy(p + at, &v, 4); }
    pv_uint32_t word() const { return u32(4); }
    pv_uint32_t token() const { return u32(8); }
    pv_uint32_t reg_id() const { return u32(12); }
    pv_uint32_t index() const { return u32(16); }
    pv_uint32_t peer_ref() const { return u32(20); }
    pv_uint32_t options() const { return u32(24); }
    char kind() const { return static_cast<char>(p[28]); }
    pv_uint32_t attr_id() const { return u32(32); }
    const char *expr() const { return reinterpret_cast<const char *>(p + u32(36)); }
    const char *rearm() const;  // null when none
    pv_uint32_t count() const { return u32(44); }
    pv_uint32_t id(pv_uint32_t i) const { return u32(48 + 4 * i); }
};
reg_cmd reg_cmd_of(const ctb *c);
// The selection of a registration by selection (its second command slot).
const char *reg_selection_of(const ctb *c);

// One link between a registration and a variable instance, held in the
// variable's link table. Links come from slabs (operator new below): the
// links that a burst of registrations makes lie side by side, so an
// evaluation walks them in the order memory does.
struct reg_link_t {
    pv_uint32_t pos;   // its slot in the variable's table
    pv_uint8_t state;  // 0 the event expression is next, 1 the re-arm
    pv_uint8_t flags;  // LINK_
    // Copies of what every event of the link reads, so that an event is
    // built from the link alone: whether the registration's answer is
    // still due, the client's id, the returned attribute count and the
    // registration's session (its links go before its session does).
    bool answer_due;
    var_inst_t *var;
    cu_compiled_expr_t expr, rearm;
    pv_uint32_t reg_index;
    pv_uint32_t reg_id;
    ctb *reg;  // the registration's ctb, found once (it outlives its links)
    lccb *session;
    pv_uint32_t returned;

    static void *operator new(size_t size);
    static void operator delete(void *p);
};

// The links of a variable (var_inst_t::links; null while it has none), in
// the order they were made: an array, so that an evaluation walks them
// without chasing pointers. A link that goes leaves an empty slot; the
// slots are closed up when half of them are empty.
struct reg_link_table {
    std::vector<reg_link_t *> slots;
    pv_uint32_t live = 0;
};
inline reg_link_table *links_of(const var_inst_t *v) {
    return static_cast<reg_link_table *>(v->links);
}

// An event resource control block (pool kind 5): the tree of the
// registration finds it by the handle of its block (third word).
struct event_rsrc_cb {
    event_rsrc_cb *next, *prev;
    rsrc_hndl_cb *rhcb;
    pv_uint32_t generation;
};
static_assert(offsetof(event_rsrc_cb, rhcb) == kRstRhcbOffset, "the tree's key word");

struct event_reg_t {
    char tag[4];  // "GERE"
    std::vector<reg_link_t *> links;
    cu_compiled_expr_t expr;   // null for a Quantum attribute
    cu_compiled_expr_t rearm;  // null when none
    rst_tree_t tree;           // the event resources by handle
    event_rsrc_cb head;        // their list in insertion order (next, prev)
    pv_uint32_t count;
    pv_uint32_t generation;  // of complete match-set refreshes
    pv_uint32_t processed;   // local target entries linked so far
    bool answer_due;         // the client's answer waits for its local pass
};
event_reg_t *event_reg_of(const ctb *c);

// The registration ctb of a session's id (mode > 0 frees the table entry,
// mode < 0 looks up without a trace), or with a null session of a daemon
// registration index; null when there is none.
ctb *get_reg_ctb(lccb *s, pv_uint32_t id, int mode);
// Enters the registration in its session's table and makes its block; 0,
// or 1 when the id is out of range or already in use (nothing is made).
int reg_register(ctb *x, reg_cmd k);
// A peer daemon's registration command holds together: its texts end
// inside it, and its kind, attribute, returned attributes and expressions
// are the class's (a client's were checked on arrival).
bool reg_peer_record_sound(const ctb *x);
// A peer daemon's registration (x, its command k) whose id its session
// holds already: x's local targets move to that prior registration, which
// goes on the routing queue; 0 then, 1 when there is no prior one.
int reg_check_for_prior_reg(ctb *x, reg_cmd k);
// Links the registration to each variable (vars); returns those whose
// monitoring must be started and evaluates at once where a value or a
// condition is there.
std::vector<var_inst_t *> reg_assgn_insts(reg_cmd k, const std::vector<var_inst_t *> &vars);
// What an unlink leaves to the caller: variables to stop, resource
// instances whose cached attributes go.
struct unlink_outs {
    std::vector<var_inst_t *> stop;
    std::vector<rsrc_inst_t *> caching;
};
ctb *reg_unreg_event(lccb *s, pv_uint32_t id, unlink_outs *outs);
void reg_unreg_event_all(lccb *s);
// Unlinks the resources of p's local targets from the registration r.
ctb *reg_punreg_event(ctb *p, ctb *r, unlink_outs *outs);
// change kind: 0 the registration's own handles, 1 added to the match
// set, 2 a complete match set; mode bit 0 a new generation, bit 1 the end
// of a complete refresh.
void reg_add_refresh_event_rsrc_list(ctb *x, const pv_resource_handle_t *h, pv_uint32_t n,
                                     int change, int mode, pv_uint32_t node);
void reg_remove_from_event_rsrc_list(ctb *x, const pv_resource_handle_t *h, pv_uint32_t n);
// The resources of the target entries from index from on join the event
// resource list (as named by the registration itself).
void reg_add_targets_to_event_rsrc_list(ctb *x, const rhcl *t, pv_uint32_t from);
// The resources of the target entries leave the event resource list
// without a partial unregistration (the caller's is one).
void reg_drop_targets_from_event_rsrc_list(ctb *x, const rhcl *t);
void free_event_reg(ctb *x);
// The registration's resources on node into its peer target list, and the
// registration on the routing queue when any was added.
void reg_scan_event_rsrc_list_for_send(ctb *x, int node);
// A node joined: every client's registration in force sends it its
// resources there and, when its match set is followed on peers, the start
// of the match set there; a class registration is routed again.
void cmdu_reg_to_new_nodes(int node);
// The client's answer of a registration whose answer waits (nothing
// otherwise), and the same once none of its linked variables waits for the
// start of its monitoring.
void reg_answer(ctb *x);
void reg_answer_when_settled(ctb *x);
// Sends the stop commands of outs and releases its caching.
void reg_release(ctb *x, unlink_outs *outs);
// Lets the registration's returned persistent attributes of insts go.
void reg_release_caching(ctb *x, const std::vector<rsrc_inst_t *> &insts);
// The resource instances whose attributes the registration caches for its
// local targets [from, to), and the class's own for a class registration
// not linked yet; none when it returns no attributes.
std::vector<rsrc_inst_t *> reg_caching_insts(ctb *x, pv_uint32_t from, pv_uint32_t to);

// ---- Event generation ----
// Evaluates the registrations of each variable (filter: a registration
// index, or -1 for all) and completes the response queue when an event
// was built.
void evgen_eval(var_inst_t *const *vars, size_t n, pv_int64_t filter);
// One error event for the registration (detail null: one without
// arguments for the message number; text null: none).
void evgen_err_event_notify(ctb *x, const pv_resource_handle_t *h, pv_uint32_t error_id, int msg,
                            const void *detail, const char *text);
// The clock of the events' time stamps (null: the time of day).
void evgen_set_clock(void (*now)(timeval *tv));
// Takes the time of the events built next from that clock; an error event
// made outside an evaluation calls it first.
void evgen_take_time();
// Peer node left the cluster: when the registration was sent there, one
// error event 0x40011 (2610-419) for the class, or for each of the
// registration's resources on that node.
void reg_no_node_error(ctb *x, int node);

// ---- Local steps ----
// A queue element off its queue (its use of the ctb ends): the ctb.
ctb *elem_take_off(gq_elem *e);
// 1 when the registration's match set and unregistration go to the peers
// too: a subdivided class, and not of this node alone.
bool reg_on_peers(const ctb *x);
// An element back on the routing queue as it is (it keeps its use).
void elem_requeue(gq_elem *e);
void cmd_pre_register(gq_elem *e);
void cmd_register_local(gq_elem *e);
void cmd_register_local_cmplt(ctb *x);
// The wake-up of a registration that waited for caching on its class.
void cmd_send_pending_pac(const void *cls, sched_arg arg, sched_arg value);
void cmd_unreg(gq_elem *e);
void cmd_punreg(gq_elem *e);
void cmd_sami(gq_elem *e);
void cmd_unsami(gq_elem *e);
// The partial unregistration of the removed resources (an internal ctb of
// kind 10 on the routing queue). It and the unregistration below wait, in
// order, for a ctb when none is left; x stays in the table until they are
// made.
void cmdu_make_punreg_cmd(ctb *x, const std::vector<rsrc_hndl_cb *> &removed);
// Match-set starts (kind 6, with the selection) and stops (kind 7) for
// the nodes of the registration's class (or its node target), or for one
// node (node >= 0).
void cmdu_make_sami_cmd(ctb *x, int keep, int node, const char *selection);
// The unregistration (kind 8) for the peer nodes the registration was sent
// to; nothing when it was sent to none.
void cmdu_make_runreg_cmd(ctb *x);

// ---- Match sets ----
struct sami_record_t;
// An answer or change of the manager for the match set (index, sequence):
// change kind 1 added, 2 complete, 3 removed; error kind 0 none, 1 the
// manager ended, 2 enumeration error, other no access.
void sami_match_rsp(pv_uint32_t index, pv_uint32_t sequence, const pv_resource_handle_t *h,
                    pv_uint32_t n, int change, int error, const char *text);
// The resources were undefined: they leave every match set of their class.
void sami_undefine_not(const pv_resource_handle_t *h, pv_uint32_t n);
// The class's manager is back: every match set of the class starts again.
void sami_re_enable_notification(rsrc_class_ctrl_t *k);
// The peer node's connection ended: its match-set records go (their
// managers are not told; what they report later finds no record).
void sami_clean_up(int node);
// The sender of match-set answers for a record of a peer node, as SAMI
// response packets (outcome as the error kind, change kind); set by the
// peer protocol's hook-up. Until it is set, such answers are dropped.
using sami_peer_sender = void (*)(int node, pv_uint32_t outcome, pv_uint32_t reg_index,
                                  pv_uint32_t reg_sequence, pv_uint32_t change,
                                  const pv_resource_handle_t *h, pv_uint32_t n, const char *text);
void sami_set_peer_sender(sami_peer_sender fn);
// Match-set records alive (tests and the dump).
int sami_record_count();
// Gives the road the answers of the match-set commands.
void sami_start();

// Sets the hooks of the lower rooms.
void events_start();
// Forgets the match-set records and the waits for caching (tests).
void events_reset_for_tests();

#endif
