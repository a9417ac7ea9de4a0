#include "road/road.h"

#include <pv/hubcp_format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "clients/acl.h"
#include "road/inst.h"

namespace {

constexpr pv_uint32_t kMinus1 = 0xFFFFFFFFu;
constexpr pv_uint32_t kCtbCancelled = 0x200000;
constexpr pv_uint32_t kMtypeSub = 0x2000, kMtypeCentral = 0x4000, kMtypeGlobal = 0x8000;

// Command entry flags: a response of the command is in (class target), its
// final response is in, a client response was built.
enum : pv_uint16_t { CMD_RSP_IN = 0x1, CMD_FINAL_IN = 0x2, CMD_RSP_BUILT = 0x4 };

// Messages of the daemon's own answers (indices into the message table).
constexpr int kMsgNodeNotInCluster = 123;  // 2610-406
constexpr int kMsgRmNotAvailableNode = 126;
constexpr int kMsgRmEndedNode = 127;
constexpr int kMsgRmNoRspNode = 128;
constexpr int kMsgRmNotAvailable = 132;  // 2610-415
constexpr int kMsgRmEnded = 133;
constexpr int kMsgRmNoRsp = 134;
constexpr int kMsgNoAccess = 135;  // 2610-418
constexpr int kMsgBadHandle = 93;  // 2610-350

std::vector<road_class> classes;
std::vector<pv_uint16_t> loaded_classes;  // of the load in progress
// The daemon's tokens of resource handle control blocks in bind commands:
// a 32-bit word cannot carry a pointer, so a bind names its block by a
// token that its answer gives back.
std::unordered_map<pv_uint32_t, rsrc_hndl_cb *> bind_tokens;
pv_uint32_t next_token = 1;

pv_uint32_t rd32(const pv_uint8_t *p, pv_uint32_t at) {
    pv_uint32_t v;
    std::memcpy(&v, p + at, 4);
    return v;
}
pv_uint16_t rd16(const pv_uint8_t *p, pv_uint32_t at) {
    pv_uint16_t v;
    std::memcpy(&v, p + at, 2);
    return v;
}
void wr32(void *p, size_t at, pv_uint32_t v) { std::memcpy(static_cast<char *>(p) + at, &v, 4); }
void wr16(void *p, size_t at, pv_uint16_t v) { std::memcpy(static_cast<char *>(p) + at, &v, 2); }

rsrc_class_ctrl_t *class_rec(pv_uint16_t id) {
    if (rsrc_class_ctrl_ptrs == nullptr || id > CDB_max_class_id) return nullptr;
    return rsrc_class_ctrl_ptrs[id];
}
rsrc_class_ctrl_t *target_class(const ctb *c) {
    rsrc_class_ctrl_t *k = class_rec(c->target_class);
    hubd_assert(k != nullptr, c->target_class, c->index, "ctb without a loaded class");
    return k;
}

// Queue elements: each holds one use of its ctb.
gq_elem *new_elem(ctb *c) {
    auto *e = static_cast<gq_elem *>(alloc_element(POOL_GENERIC_Q));
    e->next = nullptr;
    e->spare = nullptr;
    e->cmd = c;
    ++c->use_count;
    return e;
}
ctb *take_off(gq_elem *e) {
    ctb *c = e->cmd;
    --c->use_count;
    free_element(POOL_GENERIC_Q, e);
    return c;
}
void append(gq_list *l, gq_elem *e) {
    e->next = nullptr;
    if (l->tail != nullptr)
        l->tail->next = e;
    else
        l->head = e;
    l->tail = e;
}

lccb *session_of(const ctb *c) { return static_cast<lccb *>(c->session); }

// The resource handle of a resource ctb's first target, or null.
const pv_resource_handle_t *first_handle(const ctb *c) {
    const auto *t = static_cast<const rhcl *>(c->local_targets);
    if (c->flags & CTB_CLASS_CMD) return nullptr;
    if (t == nullptr || t->count == 0) t = static_cast<const rhcl *>(c->peer_targets);
    return t != nullptr && t->count > 0 ? &t->entry[0].rhcb->handle : nullptr;
}

// The class error response of command i, marked last when last; for a
// peer it ends the answers of its target (the entry of the local list).
void class_error_h(ctb *c, int i, pv_uint32_t count, const pv_resource_handle_t *h,
                   pv_uint32_t error_id, const ced *detail, bool last, pv_uint32_t target = 0) {
    const cmd_vgf_row &r = cmd_vgf_funcs[c->cmd[i].code % kCmdCodes];
    hubd_assert(r.class_error != nullptr, c->cmd[i].code, c->index, "class error routine");
    auto *rsp = static_cast<unsigned char *>(
        r.class_error(c, i, count, h, error_id, nullptr, detail, 1, target));
    if (last) wr32(rsp, 12, HUBCP_RSP_FLAG_LAST);
}

constexpr pv_uint32_t kCtbFetchEnum = 0x10000;  // a handle-fetch enumeration
constexpr pv_uint32_t kCtbFetching = 0x100;     // a handle fetch is outstanding
constexpr pv_uint32_t kCtbEnumAnswered = 0x40000;
constexpr pv_uint32_t kCtbHandlesFound = 0x4000000;

constexpr pv_uint16_t kCodeValidate = 25;
bool is_validation(const ctb *c) {
    return (c->flags & CTB_INTERNAL) && c->kind == CTB_KIND_RM_CMDGRP && c->commands == 1 &&
           c->cmd[0].code == kCodeValidate;
}
void validation_ended(ctb *n);
void answer_validation(ctb *n, pv_uint32_t error);
bool made_for_a_client(const ctb *c) {
    return (c->flags & CTB_INTERNAL) && c->identity != nullptr &&
           ((c->flags & kCtbFetchEnum) != 0 || is_validation(c));
}

// A command made while its class was refreshing is no longer awaited
// (queued for the manager, or ended without reaching it); after the last
// one the manager hears that the class's recovery is complete.
void recovering_done(ctb *c) {
    if (!(c->flags & CTB_RECOVERING)) return;
    c->flags &= ~CTB_RECOVERING;
    road_class *rc = road_class_of(c->target_class);
    if ((rc->recovery & ROAD_RECOV_SENT) || rc->recovering == 0) return;
    if (--rc->recovering != 0) return;
    rsrc_mgr_ctrl_t *mgr = target_class(c)->serving_manager;
    if (mgr != nullptr && !(mgr->rm_flags & (RMGR_PROTOCOL_ERROR | RMGR_GONE)))
        hub_queue_recov_cmplt_to_rm(mgr, c->target_class);
    rc->recovery |= ROAD_RECOV_SENT;
}

// Frees a ctb that nothing waits for any more; a handle-fetch enumeration
// then completes its parent's fetch, and a validation its parent's share.
void release(ctb *c) {
    recovering_done(c);
    if (is_validation(c) && c->outstanding == 0 && c->use_count == 0) validation_ended(c);
    bool fetch = (c->flags & kCtbFetchEnum) != 0;
    pv_uint32_t parent[2] = {c->peer_id[0], c->peer_id[1]};
    if (free_ctb_check(c) == 1 && fetch) cmd_fetch_handles_complete(parent[0], parent[1]);
}

// Every command of a ctb answered with one error, and the ctb released:
// what the daemon says for a command that cannot reach any manager.
void answer_all(ctb *c, pv_uint32_t error_id, ced *detail) {
    if (session_of(c) != nullptr)
        for (int i = 0; i < c->commands; ++i)
            class_error_h(c, i, static_cast<pv_uint32_t>(c->commands), first_handle(c), error_id,
                          detail, true);
    std::free(detail);
    for (int i = 0; i < c->commands; ++i) c->cmd[i].expected = 0;
    c->outstanding = 0;
    if (c->flags & CTB_INTERNAL) {
        inst_monitor_unreachable(c);
        inst_pattr_unreachable(c);
    }
    // An enumeration that cannot run tells its parent as a manager that ended.
    if (c->flags & kCtbFetchEnum) cmd_enumerate_rsp(c, nullptr, 0, 1);
    release(c);
}

const char *rm_name_of(const rsrc_class_ctrl_t *k) {
    return k->serving_manager != nullptr ? k->serving_manager->head.rm_name : k->name;
}

// "Not available" for a class: on a stand-alone node the short text.
ced *not_available_detail(const ctb *c, const rsrc_class_ctrl_t *k) {
    if ((c->flags & CTB_LOCAL_SCOPE) || !(hubd_flags & HUBD_CLUSTER_MODE))
        return mcp_make_ced(c->locale, kMsgRmNotAvailable, "s", rm_name_of(k));
    return mcp_make_ced(c->locale, kMsgRmNotAvailableNode, "si", rm_name_of(k),
                        static_cast<int>(node_number));
}

// What a command gets when the daemon has no ctb left for the manager
// command it needs.
ced *no_ctb_detail(const ctb *c) {
    return mcp_make_ced(c->locale, kMsgInternalError, "iis", static_cast<int>(kCtbTableSlots),
                        static_cast<int>(ctbs_in_use()), "ctb table");
}

void answer_not_available(ctb *c) {
    rsrc_class_ctrl_t *k = target_class(c);
    answer_all(c, kErrRmNotAvailable, not_available_detail(c, k));
}

// The class commands that wait for a class's bind, answered as not
// available: a class without a manager here, or whose manager cannot run.
void answer_rccp_pending(rsrc_class_ctrl_t *k) {
    road_class *rc = road_class_of(k->head.class_id);
    gq_elem *e = rc->rccp_pending.head;
    rc->rccp_pending = {nullptr, nullptr};
    rc->flags &= ~(ROAD_RCCP_BIND_SENT | ROAD_RCCP_BOUND);
    while (e != nullptr) {
        gq_elem *next = e->next;
        answer_not_available(take_off(e));
        e = next;
    }
}

// Sending one class command: the access check decides. An enumeration or
// a validation that the daemon makes for a client's command is the
// client's request, under the client's identity and the command's own
// rights.
void send_class_cmd(ctb *c, rsrc_class_ctrl_t *k) {
    int refused = 0;
    if (made_for_a_client(c)) {
        c->flags &= ~CTB_INTERNAL;
        refused = acl_check(c, nullptr);
        c->flags |= CTB_INTERNAL;
    } else {
        refused = acl_check(c, nullptr);
    }
    if (refused == 0)
        cmdu_complete_direct_cmd(c, k);
    else if (c->flags & CTB_INTERNAL)
        cmdu_no_access_irsp(c);
    else
        cmdu_no_access_rsp(c);
}

}  // namespace

road_class *road_class_of(pv_uint16_t class_id) {
    if (class_id > CDB_max_class_id || class_id == kNoClass) return nullptr;
    if (classes.size() <= class_id) classes.resize(CDB_max_class_id + 1u);
    return &classes[class_id];
}

void road_reset_for_tests() {
    inst_reset_for_tests();
    classes.clear();
    bind_tokens.clear();
}

// ---- Routing ----

namespace {

// Unsent entries of a target list.
bool has_unsent(const void *list) {
    const auto *r = static_cast<const rhcl *>(list);
    return r != nullptr && rhcl_next(r) < r->count;
}
int by_target_lists(const ctb *c) {
    return (has_unsent(c->local_targets) ? ROUTE_LOCAL : 0) |
           (has_unsent(c->peer_targets) ? ROUTE_PEERS : 0);
}
void count_local(ctb *c) {
    if (c->kind == CTB_KIND_REGISTER) return;
    c->outstanding = c->commands;
    for (int i = 0; i < c->commands; ++i) c->cmd[i].expected = 1;
}

}  // namespace

int route_mtype_1(ctb *c) {
    if (c->local_targets != nullptr || c->peer_targets != nullptr) return by_target_lists(c);
    if (c->kind == CTB_KIND_UNREG) return ROUTE_PEERS;
    int set = 0;
    if (c->flags & CTB_LOCAL_SCOPE) {
        set = ROUTE_LOCAL;
    } else if (c->flags & CTB_ONE_NODE) {
        set = c->nodes.node == node_number ? ROUTE_LOCAL : ROUTE_PEERS;
    } else if (c->nodes.list != nullptr) {
        const auto *l = static_cast<const node_list *>(c->nodes.list);
        set = ROUTE_PEERS;
        for (pv_uint32_t i = 0; i < l->count; ++i)
            if (l->range[i].low <= node_number && node_number <= l->range[i].high) {
                set |= ROUTE_LOCAL;
                break;
            }
    } else {
        const node_list_map *m = class_nlm(c->target_class);
        bool here = check_node_in_nlm(m, node_number) != 0;
        if (m != nullptr && m->members > 1) set |= ROUTE_PEERS;
        if (here && !(c->flags & 0x2000000))
            set |= ROUTE_LOCAL;
        else if (!here)
            set |= ROUTE_PEERS;
    }
    if (set & ROUTE_LOCAL) count_local(c);
    return set;
}

int route_mtype_2(ctb *c) {
    if (!(c->flags & CTB_LOCAL_SCOPE)) {
        if (c->local_targets != nullptr || c->peer_targets != nullptr) return by_target_lists(c);
    } else if (c->local_targets != nullptr) {
        return has_unsent(c->local_targets) ? ROUTE_LOCAL : 0;
    }
    count_local(c);
    return ROUTE_LOCAL;
}

int route_mtype_3(ctb *) { return 0; }

namespace {
void (*peer_step)(gq_elem *list) = nullptr;
bool peers_on() { return peer_step != nullptr && (hubd_flags & HUBD_CLUSTER_MODE); }
}  // namespace

void road_set_peer_step(void (*step)(gq_elem *list)) { peer_step = step; }

void rtg_route_cmds(gq_elem *first) {
    gq_list local{nullptr, nullptr}, unplaced{nullptr, nullptr}, peers{nullptr, nullptr};
    for (gq_elem *e = first; e != nullptr;) {
        gq_elem *next = e->next;
        ctb *c = take_off(e);
        c->flags &= ~CTB_ON_ROUTING;
        if (c->flags & kCtbCancelled) {
            hubd_assert(free_ctb_check(c) == 1, c->index, c->use_count, "cancelled ctb still held");
            e = next;
            continue;
        }
        int set = 0;
        if (c->flags & CTB_LOCAL_ONLY) {
            set = ROUTE_LOCAL;
        } else if (c->kind == CTB_KIND_DEF_QUERY) {
            set = route_qdef(c);
        } else {
            pv_uint32_t m = c->flags & CTB_MTYPE_MASK;
            if (m == kMtypeSub)
                set = route_mtype_1(c);
            else if (m == kMtypeCentral)
                set = route_mtype_2(c);
            else if (m == kMtypeGlobal)
                set = route_mtype_3(c);
            // A class whose definition names no single management type
            // has no target: it is answered below, not fatal.
        }
        // A stand-alone node has no peers: what only they could carry, and
        // what no node carries, is answered rather than left waiting.
        // A validation is answered here: its answer could not come back
        // from a peer, which returns handles only to a handle fetch.
        bool to_peers = (set & ROUTE_PEERS) && peers_on() && !is_validation(c);
        if (to_peers) append(&peers, new_elem(c));
        if (set & ROUTE_LOCAL)
            append(&local, new_elem(c));
        else if (!to_peers)
            append(&unplaced, new_elem(c));
        e = next;
    }
    if (peers.head != nullptr) peer_step(peers.head);
    for (gq_elem *e = unplaced.head; e != nullptr;) {
        gq_elem *next = e->next;
        ctb *c = take_off(e);
        if ((c->flags & CTB_ONE_NODE) && c->nodes.node != node_number) {
            // A validation for a node of the cluster is kept off the peers
            // (they answer internal commands of handle fetches only): its
            // manager is not available from here, which is true, where
            // "not in the cluster" would not be.
            const bool member = is_validation(c) && peers_on() &&
                                check_node_in_nlm(class_nlm(c->target_class), c->nodes.node) != 0;
            const pv_uint32_t error =
                member ? pv_uint32_t{kErrRmNotAvailable} : pv_uint32_t{kErrNodeNotInCluster};
            // A validation for that node tells its client's command so.
            if (is_validation(c)) answer_validation(c, error);
            answer_all(
                c, error,
                member ? mcp_make_ced(c->locale, kMsgRmNotAvailableNode, "si",
                                      rm_name_of(target_class(c)), static_cast<int>(c->nodes.node))
                       : mcp_make_ced(c->locale, kMsgNodeNotInCluster, "i",
                                      static_cast<int>(c->nodes.node)));
        } else
            answer_not_available(c);
        e = next;
    }
    if (local.head != nullptr) cmd_process_cmds(local.head);
    mcp_complete_response_queue();
}

// ---- Local processing ----

namespace {
void (*event_step)(gq_elem *e) = nullptr;
bool of_events(pv_uint8_t kind) {
    return kind == CTB_KIND_REGISTER || kind == CTB_KIND_SAMI_START || kind == CTB_KIND_SAMI_STOP ||
           kind == CTB_KIND_UNREG || kind == CTB_KIND_PUNREG;
}
}  // namespace

void road_set_event_step(void (*step)(gq_elem *e)) { event_step = step; }
int road_has_event_step() { return event_step != nullptr; }

namespace {
match_answer_fn match_answer = nullptr;
bool is_match_start(const ctb *c) {
    return (c->flags & CTB_INTERNAL) && c->commands == 1 &&
           c->cmd[0].code == RMI_CMD_START_MATCH_SET;
}
}  // namespace

void road_set_match_answer(match_answer_fn fn) { match_answer = fn; }

void cmd_process_cmds(gq_elem *list) {
    for (gq_elem *e = list; e != nullptr;) {
        gq_elem *next = e->next;
        ctb *c = e->cmd;
        if (of_events(c->kind) && event_step != nullptr) {
            // The step reads the local-only flag (a peer's class registration).
            event_step(e);
            e = next;
            continue;
        }
        c->flags &= ~CTB_LOCAL_ONLY;
        if (c->kind == CTB_KIND_DEF_QUERY) {
            cmd_qdef(e);
            e = next;
            continue;
        }
        if (c->kind == CTB_KIND_VALIDATE) {
            cmd_valrh(e);
            e = next;
            continue;
        }
        if (c->kind == CTB_KIND_QUERY_D) {
            if (c->flags & CTB_PREP_DUE)
                cmd_fetch_handles(e);
            else
                cmd_query_d_local(e);
            e = next;
            continue;
        }
        hubd_assert(c->kind == CTB_KIND_RM_CMDGRP || c->kind == CTB_KIND_RM_MCMD, c->index, c->kind,
                    "local processing of a kind not carried");
        if (c->flags & CTB_PREP_DUE)
            cmd_fetch_handles(e);
        else if (c->flags & CTB_CLASS_CMD)
            cmd_send_to_RCCP(e);
        else
            cmd_send_to_RCP(e);
        e = next;
    }
    mcp_complete_response_queue();
}

void cmd_send_to_RCCP(gq_elem *e) {
    ctb *c = e->cmd;
    rsrc_class_ctrl_t *k = target_class(c);
    road_class *rc = road_class_of(k->head.class_id);
    if ((rc->flags & ROAD_RCCP_BOUND) || (k->class_flags & CLASS_STALE)) {
        take_off(e);
        send_class_cmd(c, k);
        return;
    }
    if (trc_on(TRC_CMDPROC))
        tr_record_printf_1(HUBD_TRC, "cmdproc: ctb %u waits for the bind of class %u\n", c->index,
                           k->head.class_id);
    append(&rc->rccp_pending, e);
    cmd_bind_to_RCCP(k);
}

void cmd_send_pending_to_RCCP(rsrc_class_ctrl_t *k) {
    road_class *rc = road_class_of(k->head.class_id);
    hubd_assert((rc->flags & ROAD_RCCP_BOUND) || (k->class_flags & CLASS_STALE), k->head.class_id,
                rc->flags, "pending class commands of an unbound class");
    gq_elem *e = rc->rccp_pending.head;
    rc->rccp_pending = {nullptr, nullptr};
    while (e != nullptr) {
        gq_elem *next = e->next;
        ctb *c = take_off(e);
        send_class_cmd(c, k);
        e = next;
    }
}

void cmd_bind_to_RCCP(rsrc_class_ctrl_t *k) {
    road_class *rc = road_class_of(k->head.class_id);
    if (rc->flags & ROAD_RCCP_BIND_SENT) return;
    rsrc_mgr_ctrl_t *mgr = k->serving_manager;
    if (mgr == nullptr) {
        // No manager of the class on this node: nothing would ever bind it.
        answer_rccp_pending(k);
        return;
    }
    rc->flags |= ROAD_RCCP_BIND_SENT;
    if (mgr->rm_flags & RMGR_PROTOCOL_ERROR) return;  // its disconnect answers them
    rm_add_bind_pending(mgr, k->head.class_id);
    if (!(mgr->rm_flags & RMGR_READY)) {
        if (hub_start_rm(mgr) != 0 && rc->rccp_pending.head != nullptr) {
            // A start that cannot be made: nothing will bind the class.
            auto *b = static_cast<rm_bind_list *>(mgr->rm_bind_pending);
            if (b != nullptr && b->count > 0) --b->count;
            answer_rccp_pending(k);
        }
        return;
    }
    rm_enqueue_cmd(mgr);
}

namespace {

rhcl *local_list(const ctb *c) { return static_cast<rhcl *>(c->local_targets); }
void set_entry_flags(rhcl_entry &e, pv_uint16_t flags) {
    rhcl_set_entry(e, rhcl_cmd_index(e), flags);
}

// Handle and access errors of a client's resource command: each target in
// error answers every command from its command index on.
void return_rh_errors(ctb *c) {
    rhcl *t = local_list(c);
    ced *undefined = mcp_make_ced(c->locale, 117, nullptr);  // 2610-400
    ced *denied = mcp_make_ced(c->locale, kMsgNoAccess, nullptr);
    auto count = static_cast<pv_uint32_t>(c->commands);
    for (pv_uint32_t i = rhcl_next(t); i < t->count; ++i) {
        rhcl_entry &e = t->entry[i];
        pv_uint16_t f = rhcl_entry_flags(e);
        if (!(f & (TGT_HANDLE_ERROR | TGT_ACCESS_DENIED)) || (f & TGT_DONE)) continue;
        bool access = (f & TGT_ACCESS_DENIED) != 0;
        for (int k = rhcl_cmd_index(e); k < c->commands; ++k) {
            if (c->cmd[k].expected > 0) --c->cmd[k].expected;
            if (c->outstanding > 0) --c->outstanding;
            if (session_of(c) != nullptr)
                class_error_h(
                    c, k, count, &e.rhcb->handle, access ? kErrNoAccess : pv_uint32_t{0x40001},
                    access ? denied : undefined, c->cmd[k].expected == 0 && !(c->flags & 0x100), i);
        }
        rhcl_set_entry(e, static_cast<pv_uint16_t>(c->commands), f | TGT_DONE);
    }
    std::free(undefined);
    std::free(denied);
}

}  // namespace

void cmd_send_to_RCP(gq_elem *e) {
    ctb *c = e->cmd;
    rsrc_class_ctrl_t *k = target_class(c);
    rhcl *t = local_list(c);
    hubd_assert(t != nullptr, c->index, c->kind, "resource command without local targets");
    if (k->serving_manager == nullptr) {
        // No manager of the class here: nothing would ever bind them.
        take_off(e);
        cmdu_rm_gone_rsp(c, nullptr, 0);
        return;
    }
    const bool internal = (c->flags & CTB_INTERNAL) != 0;
    pv_uint32_t errors = 0, to_bind = 0, waiting = 0, stale = 0, live = 0;
    for (pv_uint32_t i = rhcl_next(t); i < t->count; ++i) {
        rhcl_entry &x = t->entry[i];
        pv_uint16_t f = rhcl_entry_flags(x);
        if (f & TGT_DONE) continue;
        rsrc_hndl_cb *r = x.rhcb;
        if (!(f & (TGT_ACCESS_OK | TGT_ACCESS_DENIED)) &&
            (internal || (r->flags & (RHCB_BOUND | RHCB_STALE)))) {
            f |= acl_check(c, nullptr) == 0 ? TGT_ACCESS_OK : TGT_ACCESS_DENIED;
            set_entry_flags(x, f);
        }
        if (f & TGT_ACCESS_DENIED) {
            ++errors;
        } else if (r->flags & RHCB_STALE) {
            ++stale;
            ++live;
        } else if (r->flags & (RHCB_UNDEFINED | RHCB_NOT_DEFINED)) {
            if (!(f & TGT_NO_CALL)) set_entry_flags(x, f | TGT_HANDLE_ERROR);
            ++errors;
        } else if (r->flags & RHCB_BIND_SENT) {
            ++waiting;
            ++live;
        } else if (!(r->flags & RHCB_BOUND)) {
            ++to_bind;
            ++live;
        } else {
            ++live;
        }
    }
    if (errors > 0) {
        return_rh_errors(c);
        if (live == 0) {
            rhcl_set_next(t, t->count);
            take_off(e);
            free_ctb_check(c);
            return;
        }
    }
    hubd_assert(stale == 0 || (to_bind == 0 && waiting == 0), c->index, stale,
                "stale targets beside targets to bind");
    if (to_bind > 0 && !cmd_bind_to_RCP(c, to_bind)) {
        take_off(e);
        answer_all(c, kErrDaemonLimit, no_ctb_detail(c));
        return;
    }
    if (c->flags & (CTB_RCP_PENDING | CTB_STALLED)) {
        take_off(e);
        return;
    }
    road_class *rc = road_class_of(k->head.class_id);
    if (to_bind == 0 && waiting == 0) {
        if (c->flags & CTB_CMD_WRITING) {
            // Its packet is still in the manager's output: it goes again
            // once the output has drained.
            rsrc_mgr_ctrl_t *mgr = k->serving_manager;
            hubd_assert(mgr != nullptr, c->index, k->head.class_id, "written without a manager");
            gq_list l{static_cast<gq_elem *>(mgr->rm_stalled_head),
                      static_cast<gq_elem *>(mgr->rm_stalled_tail)};
            append(&l, e);
            mgr->rm_stalled_head = l.head;
            mgr->rm_stalled_tail = l.tail;
            c->flags |= CTB_STALLED;
            if (trc_on(TRC_CMDPROC))
                tr_record_printf_1(HUBD_TRC, "cmdproc: ctb %u stalled behind %s's output\n",
                                   c->index, mgr->head.rm_name);
            return;
        }
        take_off(e);
        send_class_cmd(c, k);
        return;
    }
    c->flags |= CTB_RCP_PENDING;
    append(&rc->rcp_pending, e);
}

void cmd_send_pending_to_RCP(rsrc_class_ctrl_t *k) {
    road_class *rc = road_class_of(k->head.class_id);
    gq_elem *e = rc->rcp_pending.head;
    rc->rcp_pending = {nullptr, nullptr};
    while (e != nullptr) {
        gq_elem *next = e->next;
        e->cmd->flags &= ~CTB_RCP_PENDING;
        cmd_send_to_RCP(e);
        e = next;
    }
}

void cmd_send_stalled_to_RCP(rsrc_mgr_ctrl_t *mgr) {
    auto *e = static_cast<gq_elem *>(mgr->rm_stalled_head);
    mgr->rm_stalled_head = mgr->rm_stalled_tail = nullptr;
    while (e != nullptr) {
        gq_elem *next = e->next;
        e->cmd->flags &= ~CTB_STALLED;
        cmd_send_to_RCP(e);
        e = next;
    }
}

namespace {

// An internal ctb of kind for one command of the class, on the routing
// queue and counted in the class's recovery while it is refreshing.
ctb *new_internal_ctb(pv_uint16_t class_id, ctb *origin, pv_uint8_t kind) {
    // Without an origin the command speaks in the daemon's own locale.
    static const unsigned char no_locale = 0;
    const void *locale = origin != nullptr ? static_cast<const void *>(origin->locale_info)
                         : daemon_locale_info != nullptr ? daemon_locale_info
                                                         : &no_locale;
    auto locale_len = static_cast<pv_uint32_t>(origin != nullptr ? origin->locale_info_len
                                                                 : daemon_locale_info_len);
    if (origin == nullptr && daemon_locale_info == nullptr) locale_len = 0;
    ctb *n = alloc_ctb(1, locale, locale_len, origin != nullptr ? origin->identity : nullptr,
                       origin != nullptr && (origin->flags & CTB_LOCAL_SCOPE) != 0);
    if (n == nullptr) {
        // Every tracking block is taken: the caller does without the command.
        if (trc_on(TRC_CMDPROC))
            tr_record_printf_1(HUBD_TRC, "cmdproc: no ctb for a manager command of class %u\n",
                               static_cast<unsigned>(class_id));
        return nullptr;
    }
    n->flags |= CTB_INTERNAL;
    n->peer_group = -1;
    n->kind = kind;
    n->target_class = class_id;
    n->flags |= target_class(n)->head.properties & CTB_MTYPE_MASK;
    mcp_queue_for_routing(n);
    road_class *rc = road_class_of(class_id);
    if (rc->recovery & ROAD_RECOV_REFRESHING) {
        ++rc->recovering;
        n->flags |= CTB_RECOVERING;
    }
    return n;
}

// Offsets in a packet of a multi-command: its target entry and its
// command, behind the 64-byte header and the locale information.
constexpr pv_uint32_t kMcmdHead = 64, kMcmdTarget = 16;

}  // namespace

ctb *cmdu_make_common_cmd(pv_uint16_t class_id, ctb *origin, pv_uint32_t size, void **out) {
    ctb *n = new_internal_ctb(class_id, origin, CTB_KIND_RM_CMDGRP);
    if (n == nullptr) {
        *out = nullptr;
        return nullptr;
    }
    *out = mcp_get_next_cmd_buf(n, size, 1);
    std::memset(*out, 0, size);
    return n;
}

ctb *cmdu_make_common_mcmd(pv_uint16_t class_id) {
    ctb *y = new_internal_ctb(class_id, nullptr, CTB_KIND_RM_MCMD);
    if (y != nullptr) y->flags |= CTB_LOCAL_ONLY;
    return y;
}

void *cmdu_add_mcmd(ctb *y, rsrc_hndl_cb *r, pv_uint32_t size, pv_uint32_t slots) {
    hubd_assert(y->kind == CTB_KIND_RM_MCMD && (r == nullptr) == ((y->flags & CTB_CLASS_CMD) != 0),
                y->index, y->kind, "packet of a multi-command");
    // Padded so that the target and the command start 8-byte aligned.
    const pv_uint32_t locale = y->locale_info_len, padded = (locale + 7) & ~7u;
    const pv_uint32_t length = kMcmdHead + padded + kMcmdTarget + size;
    auto *p =
        static_cast<unsigned char *>(mcp_get_next_mcmd_buf(y, length, static_cast<int>(slots)));
    std::memset(p, 0, length);
    wr32(p, 0, length | 0x2000000);
    wr32(p, 4, y->index);
    wr32(p, 16, 1);
    wr32(p, 20, 1);
    wr32(p, 28, locale);
    wr32(p, 32, kMinus1);
    wr32(p, 40, kMcmdHead);
    wr32(p, 48, kMcmdHead + padded);
    wr32(p, 56, kMcmdHead + padded + kMcmdTarget);
    std::memcpy(p + kMcmdHead, y->locale_info, locale);
    unsigned char *t = p + kMcmdHead + padded;
    wr16(t, 4, y->target_class);
    if (r == nullptr) {
        wr16(t, 0, RMI_TARGET_RCCP);
    } else {
        // The manager resolves a resource command only through the RCP
        // index of a bound resource: the entry here, the index once bound.
        auto *list = static_cast<rhcl *>(y->local_targets);
        if (list == nullptr) {
            list = alloc_rhcl(slots);
            rhcl_set_next(list, 0);
            list->words[1] = reinterpret_cast<void *>(static_cast<uintptr_t>(slots));
            y->local_targets = list;
        }
        hubd_assert(list->count < reinterpret_cast<uintptr_t>(list->words[1]), list->count, slots,
                    "targets of a multi-command");
        wr16(t, 0, RMI_TARGET_RCP);
        wr16(t, 6, static_cast<pv_uint16_t>(list->count));
        rhcl_entry &e = list->entry[list->count++];
        e.rhcb = r;
        rhcl_set_entry(e, 0, 0);
        ++r->ref_count;
    }
    y->cmd_buf->total_length += length;
    ++y->outstanding;
    ++y->cmd[0].expected;
    return t + kMcmdTarget;
}

int cmdu_cancel_empty_mcmd(ctb *y) {
    if (y->cmd_buf != nullptr && y->cmd_buf->used > 0) return 0;
    y->flags |= kCtbCancelled;
    // Not counted any more, but nothing is told: the manager hears of the
    // recovery with the class's next command, once the class is bound
    // again (a notification for a class it has not bound ends the session).
    if (y->flags & CTB_RECOVERING) {
        y->flags &= ~CTB_RECOVERING;
        road_class *rc = road_class_of(y->target_class);
        if (rc->recovering > 0) --rc->recovering;
    }
    return 1;
}

const pv_uint8_t *mcmd_packet(const ctb *y, int n) {
    const xcb *x = y->cmd_buf;
    if (x == nullptr || n >= x->used) return nullptr;
    return static_cast<const pv_uint8_t *>(x->entry[n].data);
}
const pv_uint8_t *mcmd_command(const pv_uint8_t *packet) { return packet + rd32(packet, 56); }

namespace {

// A class command of the daemon's own with one answer: its buffer of size
// bytes begins with the length, the code and the count. kept: a draft
// while no ctb is left (road_own_cmd), never null.
ctb *own_class_cmd(pv_uint16_t class_id, ctb *origin, pv_uint32_t size, pv_uint16_t code,
                   pv_uint32_t count, void **p, bool kept = false) {
    ctb *b = kept ? road_own_cmd(class_id, origin, size, p)
                  : cmdu_make_common_cmd(class_id, origin, size, p);
    if (b == nullptr) return nullptr;
    b->flags |= CTB_CLASS_CMD | CTB_LOCAL_ONLY;
    b->outstanding = 1;
    b->cmd[0].expected = 1;
    b->cmd[0].code = code;
    wr32(*p, 0, size);
    wr16(*p, 4, code);
    wr32(*p, 8, count);
    return b;
}

}  // namespace

bool cmd_bind_to_RCP(ctb *c, pv_uint32_t n) {
    pv_uint32_t size = 24 * n + 16;
    void *p = nullptr;
    ctb *b = own_class_cmd(c->target_class, c, size, RMI_CMD_BIND_RCP, n, &p);
    if (b == nullptr) return false;
    rhcl *t = local_list(c);
    pv_uint32_t written = 0;
    for (pv_uint32_t i = rhcl_next(t); i < t->count && written < n; ++i) {
        rsrc_hndl_cb *r = t->entry[i].rhcb;
        if (r->flags & (RHCB_BIND_SENT | RHCB_BOUND)) continue;
        if (rhcl_entry_flags(t->entry[i]) & (TGT_ACCESS_DENIED | TGT_HANDLE_ERROR)) continue;
        pv_uint32_t token = next_token++;
        if (next_token == 0) next_token = 1;
        bind_tokens[token] = r;
        std::memcpy(static_cast<char *>(p) + 12 + 24 * written, &r->handle, 20);
        wr32(p, 12 + 24 * written + 20, token);
        r->flags |= RHCB_BIND_SENT;
        ++written;
    }
    wr32(p, 8, written);
    mcp_make_cmd_grp_pkt_hdr(b);
    return true;
}

// ---- Handle fetching ----

void cmd_fetch_handles(gq_elem *e) {
    ctb *x = take_off(e);
    x->flags &= ~CTB_PREP_DUE;
    xcb *b = x->cmd_buf;
    hubd_assert(b != nullptr && b->allocated >= 2 && b->entry[b->allocated - 1].data != nullptr,
                x->index, 0, "handle fetch without its selection");
    xcb_entry &sel = b->entry[b->allocated - 1];
    auto *text = static_cast<char *>(sel.data);
    sel = {0, nullptr, 0};
    auto len = static_cast<pv_uint32_t>(std::strlen(text));
    pv_uint32_t size = len == 0 ? 8 : ((len + 13u + 7u) & ~7u);
    void *p = nullptr;
    ctb *n = cmdu_make_common_cmd(x->target_class, x, size, &p);
    if (n == nullptr) {
        std::free(text);
        answer_all(x, kErrDaemonLimit, no_ctb_detail(x));
        return;
    }
    n->flags |= CTB_CLASS_CMD | kCtbFetchEnum;
    n->peer_id[0] = x->index;
    n->peer_id[1] = x->sequence;
    if (x->flags & kMtypeSub) {
        if (x->flags & CTB_ONE_NODE) {
            n->nodes.node = x->nodes.node;
            n->flags |= CTB_ONE_NODE;
        } else {
            n->nodes.list = x->nodes.list;
            x->nodes.list = nullptr;
        }
    }
    wr32(p, 0, size);
    wr16(p, 4, len == 0 ? RMI_CMD_ENUM_RSRCS : RMI_CMD_ENUM_SELECT_RSRCS);
    if (len > 0) std::memcpy(static_cast<char *>(p) + 8, text, len + 1);
    std::free(text);
    n->cmd[0].code = 9;
    mcp_make_cmd_grp_pkt_hdr(n);
    x->flags |= kCtbFetching;
}

namespace {

ctb *parent_of(pv_uint32_t index, pv_uint32_t sequence) {
    auto *x =
        static_cast<ctb *>(ptr_for_index(idxctrl_cmd_trkng_blk, static_cast<pv_uint16_t>(index)));
    hubd_assert(index <= 0xFFFE && x != nullptr && x->sequence == sequence, index, sequence,
                "parent of a handle fetch");
    return x;
}

// Every command of x not answered yet, through its class error responder,
// marked final; each is answered once.
void answer_commands(ctb *x, pv_uint32_t error_id, int msg, pv_uint32_t marks) {
    ced *d = error_id != 0 ? mcp_make_ced(x->locale, msg, nullptr) : nullptr;
    for (int i = 0; i < x->commands; ++i) {
        if (x->cmd[i].flags & CMD_FINAL_IN) continue;
        x->cmd[i].flags |= CMD_FINAL_IN;
        if (session_of(x) != nullptr) {
            const cmd_vgf_row &r = cmd_vgf_funcs[x->cmd[i].code % kCmdCodes];
            auto *rsp = static_cast<unsigned char *>(r.class_error(
                x, i, static_cast<pv_uint32_t>(x->commands), nullptr, error_id, nullptr, d, 1, 0));
            wr32(rsp, 12, marks);
        }
    }
    std::free(d);
}

// The internal validation n answered (or ended): its parent x expects
// one share less and is freed once nothing more is due.
void settle_validation(ctb *n, ctb *x) {
    n->peer_id[0] = kMinus1;
    if (x->outstanding > 0) --x->outstanding;
    if (x->outstanding == 0) free_ctb_check(x);
}

// A validation's handles answered to its parent with one error, and the
// parent's share settled; 0 error: not available or ended, by whether it
// was sent.
void answer_validation(ctb *n, pv_uint32_t error) {
    if (n->peer_id[0] == kMinus1) return;
    ctb *x = parent_of(n->peer_id[0], n->peer_id[1]);
    const xcb *b = n->cmd_buf;
    const auto *cmd = static_cast<const pv_uint8_t *>(b->entry[1].data);
    pv_uint32_t count = rd32(cmd, 8);
    if (session_of(x) != nullptr && count > 0) {
        const rsrc_class_ctrl_t *k = target_class(n);
        bool sent = (n->flags & 0x100000) != 0;
        ced *d = nullptr;
        if (error == 0) {
            error = sent ? kErrRmEndedNoRsp : kErrRmNotAvailable;
            d = mcp_make_ced(x->locale, sent ? kMsgRmNoRsp : kMsgRmNotAvailable, "s",
                             rm_name_of(k));
        } else if (error == kErrNodeNotInCluster) {
            d = mcp_make_ced(x->locale, kMsgNodeNotInCluster, "i", static_cast<int>(n->nodes.node));
        } else if (error == kErrRmNotAvailable) {
            d = mcp_make_ced(x->locale, kMsgRmNotAvailableNode, "si", rm_name_of(k),
                             static_cast<int>(n->nodes.node));
        } else {
            d = mcp_make_ced(x->locale, kMsgNoAccess, nullptr);
        }
        for (pv_uint32_t i = 0; i < count; ++i) {
            pv_resource_handle_t h;
            std::memcpy(&h, cmd + 12 + 20 * i, sizeof h);
            class_error_h(x, 0, count, &h, error, d, i + 1 == count && x->outstanding == 1);
        }
        std::free(d);
    }
    settle_validation(n, x);
}

// A validation that ends without its answer (no manager, or it went away)
// answers its handles to the parent as not available or ended.
void validation_ended(ctb *n) { answer_validation(n, 0); }

}  // namespace

void cmd_enumerate_rsp(ctb *n, const pv_resource_handle_t *handles, pv_uint32_t count,
                       int error_kind) {
    ctb *x = parent_of(n->peer_id[0], n->peer_id[1]);
    if (!(error_kind & 1)) x->flags |= kCtbEnumAnswered;
    if (error_kind == 0) {
        if (count == 0) return;
        cmdu_assign_rsrc_hndls(x, handles, count);
        x->flags |= kCtbHandlesFound;
        if (!(x->flags & CTB_ON_ROUTING)) mcp_queue_for_routing(x);
        return;
    }
    // A manager that ended is answered once, when the fetch completes
    // (2610-408): answering it here too would give a second final answer.
    if (error_kind == 1) return;
    pv_uint32_t error = error_kind == 2 ? 0x4000Eu : pv_uint32_t{kErrNoAccess};
    answer_commands(x, error, error_kind == 2 ? 130 : kMsgNoAccess, HUBCP_RSP_FLAG_LAST);
}

void cmd_fetch_handles_complete(pv_uint32_t index, pv_uint32_t sequence) {
    ctb *x = parent_of(index, sequence);
    x->flags &= ~kCtbFetching;
    if (!(x->flags & kCtbHandlesFound)) {
        bool answered = (x->flags & kCtbEnumAnswered) != 0;
        answer_commands(x, answered ? 0x40008 : 0x40009, answered ? 124 : 125, HUBCP_RSP_FLAG_LAST);
    } else {
        for (int i = 0; i < x->commands; ++i)
            if (x->cmd[i].expected == 0 && session_of(x) != nullptr) {
                const cmd_vgf_row &r = cmd_vgf_funcs[x->cmd[i].code % kCmdCodes];
                auto *rsp = static_cast<unsigned char *>(
                    r.class_error(x, i, static_cast<pv_uint32_t>(x->commands), nullptr, 0, nullptr,
                                  nullptr, 1, 0));
                wr32(rsp, 12, HUBCP_RSP_FLAG_LAST | 0x2);
            }
    }
    free_ctb_check(x);
}

// ---- Validation of resource handles ----

void cmd_valrh(gq_elem *e) {
    ctb *x = take_off(e);
    const auto *rec = static_cast<const val_handles_rec *>(x->cmd_buf->entry[0].data);
    hubd_assert(rec->bad_count > 0 || rec->group_count > 0, x->index, 0,
                "validation without handles");
    if (rec->bad_count > 0 && session_of(x) != nullptr) {
        ced *d = mcp_make_ced(x->locale, kMsgBadHandle, nullptr);
        for (pv_uint32_t i = 0; i < rec->bad_count; ++i)
            class_error_h(x, 0, rec->bad_count, &rec->bad[i], kErrBadHandle, d,
                          rec->group_count == 0 && i + 1 == rec->bad_count);
        std::free(d);
    }
    // One manager command per class (and node) on behalf of the client's.
    for (pv_uint32_t g = 0; g < rec->group_count; ++g) {
        const val_handles_group &grp = rec->group[g];
        void *p = nullptr;
        ctb *n = cmdu_make_common_cmd(grp.class_id, x, grp.length, &p);
        if (n == nullptr) {
            // This group's handles are answered at once; the others go on.
            if (session_of(x) != nullptr) {
                ced *d = no_ctb_detail(x);
                auto count = rd32(grp.cmd, 8);
                for (pv_uint32_t i = 0; i < count; ++i) {
                    pv_resource_handle_t h;
                    std::memcpy(&h, static_cast<const pv_uint8_t *>(grp.cmd) + 12 + 20 * i,
                                sizeof h);
                    class_error_h(
                        x, 0, count, &h, kErrDaemonLimit, d,
                        g + 1 == rec->group_count && i + 1 == count && x->outstanding == 0);
                }
                std::free(d);
            }
            continue;
        }
        std::memcpy(p, grp.cmd, grp.length);
        n->flags |= CTB_CLASS_CMD;
        if (n->flags & kMtypeSub) {
            n->nodes.node = grp.node;
            n->flags |= CTB_ONE_NODE;
        }
        n->peer_id[0] = x->index;
        n->peer_id[1] = x->sequence;
        n->cmd[0].code = kCodeValidate;
        ++x->outstanding;
        mcp_make_cmd_grp_pkt_hdr(n);
    }
    if (x->outstanding == 0) free_ctb_check(x);
}

// ---- Direct completion ----

namespace {

// A multi-command's packets name their bound resources now; those whose
// target was answered already (a handle error) are dropped.
void complete_mcmd(ctb *c, rsrc_mgr_ctrl_t *mgr) {
    xcb *x = c->cmd_buf;
    hubd_assert(x != nullptr && x->used > 0, c->index, 0, "multi-command without packets");
    const rhcl *list = local_list(c);
    int kept = 0;
    x->total_length = 0;
    for (int i = 0; i < x->used; ++i) {
        xcb_entry &p = x->entry[i];
        auto *t =
            static_cast<unsigned char *>(p.data) + rd32(static_cast<pv_uint8_t *>(p.data), 48);
        if (rd16(t, 0) == RMI_TARGET_RCP) {
            pv_uint16_t at = rd16(t, 6);
            hubd_assert(list != nullptr && at < list->count, c->index, at, "target of a packet");
            const rhcl_entry &e = list->entry[at];
            if (rhcl_entry_flags(e) & (TGT_HANDLE_ERROR | TGT_ACCESS_DENIED | TGT_DONE)) {
                std::free(p.data);
                continue;
            }
            wr16(t, 4, static_cast<pv_uint16_t>(e.rhcb->rm_reference[0]));
            wr32(t, 8, e.rhcb->rm_reference[1]);
        }
        x->total_length += p.length;
        x->entry[kept++] = p;
    }
    for (int i = kept; i < x->used; ++i) x->entry[i] = {0, nullptr, 0};
    x->used = static_cast<pv_uint16_t>(kept);
    if (list != nullptr) rhcl_set_next(const_cast<rhcl *>(list), list->count);
    hubd_assert(kept > 0, c->index, 0, "no packet written");
    if (!(mgr->rm_flags & RMGR_PROTOCOL_ERROR)) {
        x->written = 0;
        rm_queue_packet(mgr, x);
    }
    c->flags |= CTB_QUEUED_TO_RM;
    recovering_done(c);
}

}  // namespace

void cmdu_complete_direct_cmd(ctb *c, rsrc_class_ctrl_t *k) {
    hubd_assert(c->kind == CTB_KIND_RM_CMDGRP || c->kind == CTB_KIND_RM_MCMD, c->index, c->kind,
                "direct completion of a kind not carried");
    rsrc_mgr_ctrl_t *mgr = k->serving_manager;
    if (mgr == nullptr || (mgr->rm_flags & RMGR_GONE)) {
        cmdu_rm_gone_rsp(c, mgr, 0);
        return;
    }
    road_class *rc = road_class_of(k->head.class_id);
    if (!(rc->recovery & ROAD_RECOV_SENT) && rc->recovering == 0) {
        if (!(mgr->rm_flags & RMGR_PROTOCOL_ERROR))
            hub_queue_recov_cmplt_to_rm(mgr, k->head.class_id);
        rc->recovery |= ROAD_RECOV_SENT;
    }
    if (c->kind == CTB_KIND_RM_MCMD) {
        complete_mcmd(c, mgr);
        return;
    }
    xcb *x = c->cmd_buf;
    hubd_assert(x != nullptr && x->entry[0].data != nullptr, c->index, 0, "packet header slot");
    void *hdr = x->entry[0].data;
    pv_uint32_t length = rd32(static_cast<const pv_uint8_t *>(hdr), 0) & 0xFFFFFF;
    if (x->used == x->allocated) {
        // Completed before: its last slot holds the old target list.
        xcb_entry &old = x->entry[x->allocated - 1];
        length -= old.length;
        std::free(old.data);
        old = {0, nullptr, 0};
        --x->used;
    }
    pv_uint32_t targets = 1;
    void *t = nullptr;
    if (c->flags & CTB_CLASS_CMD) {
        t = xcb_add_buffer(x, 12);
        std::memset(t, 0, 12);
        wr16(t, 0, RMI_TARGET_RCCP);
        wr16(t, 4, k->head.class_id);
    } else {
        rhcl *list = local_list(c);
        hubd_assert(list != nullptr && rhcl_next(list) < list->count, c->index, 0,
                    "resource command without unsent targets");
        std::vector<rmi_target_t> recs;
        for (pv_uint32_t i = rhcl_next(list); i < list->count; ++i) {
            const rhcl_entry &e = list->entry[i];
            if (rhcl_entry_flags(e) & (TGT_HANDLE_ERROR | TGT_ACCESS_DENIED | TGT_DONE)) continue;
            rmi_target_t r{};
            r.kind = RMI_TARGET_RCP;
            r.cmd_index = rhcl_cmd_index(e);
            r.class_id = static_cast<pv_uint16_t>(e.rhcb->rm_reference[0]);
            r.reserved = static_cast<pv_uint16_t>(i);  // the entry, returned in every response
            r.rsrc_token = e.rhcb->rm_reference[1];
            recs.push_back(r);
        }
        rhcl_set_next(list, list->count);
        hubd_assert(!recs.empty(), c->index, list->count, "no target written");
        targets = static_cast<pv_uint32_t>(recs.size());
        t = xcb_add_buffer(x, 12 * targets);
        std::memcpy(t, recs.data(), 12 * targets);
    }
    wr32(hdr, 48, length);
    length += 12 * targets;
    wr32(hdr, 0, length | 0x2000000);
    wr32(hdr, 4, c->index);
    wr32(hdr, 16, targets);
    x->total_length = length;
    if (!(mgr->rm_flags & RMGR_PROTOCOL_ERROR)) {
        x->written = 0;
        rm_queue_packet(mgr, x);
    }
    c->flags |= CTB_QUEUED_TO_RM;
    recovering_done(c);
}

// ---- The daemon's own answers ----

void cmdu_rm_gone_rsp(ctb *c, const rsrc_mgr_ctrl_t *mgr, int started) {
    if (c->flags & CTB_INTERNAL) {
        inst_monitor_unreachable(c);
        inst_pattr_unreachable(c);
    }
    if (c->kind == CTB_KIND_RM_MCMD) {
        c->cmd[0].expected = 0;
        c->outstanding = 0;
        release(c);
        return;
    }
    // A match set that cannot start fails as a manager that terminated.
    if (is_match_start(c) && match_answer != nullptr && !(c->cmd[0].flags & CMD_FINAL_IN))
        match_answer(c, nullptr, 0, 1);
    const rsrc_class_ctrl_t *k = target_class(c);
    const char *name = mgr != nullptr ? mgr->head.rm_name : rm_name_of(k);
    const bool short_text = (c->flags & CTB_LOCAL_SCOPE) || !(hubd_flags & HUBD_CLUSTER_MODE);
    // The detail of one target: not available, or ended with or without
    // a response of it.
    auto answer = [&](int i, pv_uint32_t count, const pv_resource_handle_t *h, bool partial,
                      bool last, pv_uint32_t target) {
        pv_uint32_t error = kErrRmNotAvailable;
        int msg = short_text ? kMsgRmNotAvailable : kMsgRmNotAvailableNode;
        if (started) {
            error = partial ? kErrRmEndedPartial : kErrRmEndedNoRsp;
            msg = short_text ? (partial ? kMsgRmEnded : kMsgRmNoRsp)
                             : (partial ? kMsgRmEndedNode : kMsgRmNoRspNode);
        }
        ced *d = short_text
                     ? mcp_make_ced(c->locale, msg, "s", name)
                     : mcp_make_ced(c->locale, msg, "si", name, static_cast<int>(node_number));
        if (session_of(c) != nullptr) class_error_h(c, i, count, h, error, d, last, target);
        std::free(d);
    };
    if (c->flags & CTB_CLASS_CMD) {
        hubd_assert(c->commands == 1, c->index, c->commands, "class command group");
        ctb_cmd &e = c->cmd[0];
        if ((c->flags & kCtbFetchEnum) && !(e.flags & CMD_FINAL_IN))
            cmd_enumerate_rsp(c, nullptr, 0, 1);
        if (!(e.flags & CMD_FINAL_IN)) {
            bool partial = (e.flags & CMD_RSP_IN) != 0;
            e.flags = static_cast<pv_uint16_t>((e.flags & ~CMD_RSP_IN) | CMD_FINAL_IN);
            if (c->outstanding > 0) --c->outstanding;
            if (e.expected > 0) --e.expected;
            answer(0, 1, nullptr, partial, e.expected == 0, 0);
        }
    } else {
        rhcl *t = local_list(c);
        hubd_assert(t != nullptr, c->index, c->kind, "resource command without local targets");
        pv_uint32_t first = started ? 0 : rhcl_next(t), last = started ? rhcl_next(t) : t->count;
        if (!started) rhcl_set_next(t, t->count);
        auto count = (last - first) * static_cast<pv_uint32_t>(c->commands);
        hubd_assert(count > 0, c->index, first, "manager-gone answer without targets");
        for (pv_uint32_t i = first; i < last; ++i) {
            rhcl_entry &x = t->entry[i];
            pv_uint16_t f = rhcl_entry_flags(x);
            if (f & TGT_DONE) continue;
            for (int n = rhcl_cmd_index(x); n < c->commands; ++n) {
                if (c->cmd[n].expected > 0) --c->cmd[n].expected;
                if (c->outstanding > 0) --c->outstanding;
                answer(n, count, &x.rhcb->handle, (f & TGT_RSP_IN) != 0,
                       c->cmd[n].expected == 0 && !(c->flags & 0x100), i);
            }
            rhcl_set_entry(x, static_cast<pv_uint16_t>(c->commands),
                           static_cast<pv_uint16_t>((f & ~TGT_RSP_IN) | TGT_DONE));
        }
    }
    if (c->outstanding == 0) release(c);
}

void cmdu_no_access_rsp(ctb *c) {
    hubd_assert(c->commands == 1, c->index, c->commands, "no-access answer of a group");
    ced *d = mcp_make_ced(c->locale, kMsgNoAccess, nullptr);
    ctb_cmd &e = c->cmd[0];
    if (c->outstanding > 0) --c->outstanding;
    if (e.expected > 0) --e.expected;
    if (session_of(c) != nullptr) class_error_h(c, 0, 1, nullptr, kErrNoAccess, d, e.expected == 0);
    std::free(d);
    if (c->outstanding == 0) free_ctb_check(c);
}

void cmdu_garbage_collect_rh(int class_id) {
    pv_uint32_t first = class_id == kAllClasses ? 0 : static_cast<pv_uint32_t>(class_id);
    pv_uint32_t last = class_id == kAllClasses ? CDB_max_class_id : first;
    for (pv_uint32_t id = first; id <= last && id <= CDB_max_class_id; ++id) {
        rsrc_class_ctrl_t *k = class_rec(static_cast<pv_uint16_t>(id));
        if (k == nullptr || k->handle_collection.tail == nullptr) continue;
        // Walk the circular list once, keeping what is still used.
        auto *tail = static_cast<ng_rh_ref *>(k->handle_collection.tail);
        std::vector<ng_rh_ref *> all;
        for (ng_rh_ref *e = tail->next;; e = e->next) {
            all.push_back(e);
            if (e == tail) break;
        }
        std::vector<ng_rh_ref *> kept;
        std::vector<rsrc_hndl_cb *> unbind;
        for (ng_rh_ref *e : all) {
            rsrc_hndl_cb *r = e->rhcb;
            if (r->flags & RHCB_BIND_SENT) {
                kept.push_back(e);
                continue;
            }
            hubd_assert((r->flags & (RHCB_UNDEFINED | RHCB_NOT_DEFINED)) != 0, r->flags, id,
                        "a defined resource to collect");
            const pv_uint32_t resting = (r->flags & RHCB_BOUND) ? 3 : 2;
            if (r->ref_count == resting + 1 && r->instance != nullptr)
                inst_free_rsrc_inst(static_cast<rsrc_inst_t *>(r->instance));
            if (r->ref_count != resting) {
                kept.push_back(e);
                continue;
            }
            void *obj = r;
            hubd_assert(rst_delete(&k->instances, &obj) == 1 && obj == r, id, r->ref_count,
                        "a collected block in its tree");
            r->ref_count -= 2;  // the tree and this list
            free_element(POOL_NG_RH_REF, e);
            if (r->flags & RHCB_BOUND)
                unbind.push_back(r);
            else
                free_element(POOL_RHCB, r);
        }
        k->handle_collection.tail = nullptr;
        for (ng_rh_ref *e : kept) append_ng_rh(k, e);  // back, in their order
        if (unbind.empty()) continue;
        auto count = static_cast<pv_uint32_t>(unbind.size());
        pv_uint32_t size = (12 + 4 * count + 7u) & ~7u;
        // The blocks have left the tree and the collection: the unbind is
        // kept as a draft while no ctb is left, or they would stay bound.
        void *p = nullptr;
        ctb *c = own_class_cmd(static_cast<pv_uint16_t>(id), nullptr, size, RMI_CMD_UNBIND_RCP,
                               count, &p, true);
        for (pv_uint32_t i = 0; i < count; ++i) {
            wr32(p, 12 + 4 * i, unbind[i]->rm_reference[1]);
            unbind[i]->flags |= RHCB_UNBIND_SENT;
        }
        road_own_cmd_ready(c);
    }
}

void cmdu_no_access_irsp(ctb *c) {
    hubd_assert(c->commands == 1, c->index, c->commands, "no-access answer of an internal group");
    if (c->flags & kCtbFetchEnum)
        cmd_enumerate_rsp(c, nullptr, 0, 3);
    else
        hubd_assert(is_validation(c), c->index, c->cmd[0].code, "refused internal command");
    if (is_validation(c)) answer_validation(c, kErrNoAccess);
    // The command is answered: nothing more is due from its manager.
    c->cmd[0].flags |= CMD_FINAL_IN;
    c->cmd[0].expected = 0;
    c->outstanding = 0;
    release(c);
}

// ---- Responses from managers ----

namespace {

// Protocol errors of responses.
enum : int {
    RSPE_NOT_ASKED = 200,
    RSPE_UNTRACKED = 201,
    RSPE_LEVEL = 202,
    RSPE_CLASS = 203,
    RSPE_TARGET = 204,
    RSPE_FINAL_AGAIN = 205,
    RSPE_BIND_CLASS = 206,
    RSPE_EMPTY = 207,
    RSPE_NOT_REQUESTED = 208,
    RSPE_NO_RCP = 212,
    RSPE_ECHO = 213,
    RSPE_COUNT = 214,
    RSPE_FOREIGN = 216,
    RSPE_ERROR = 218,
    RSPE_BIND_FORM = 999,
};

// Every offset and count read lies inside the packet: a response that
// points outside it is the manager's fault.
struct packet {
    const pv_uint8_t *p;
    pv_uint32_t len;
    bool has(pv_uint64_t at, pv_uint64_t n) const { return at + n <= len; }
    pv_uint32_t u32(pv_uint32_t at) const { return rd32(p, at); }
};

struct tracked {
    ctb *c;
    ctb_cmd *cmd;
    rsrc_class_ctrl_t *cls;
    rhcl_entry *entry;                   // resource level: the target's entry
    const pv_resource_handle_t *handle;  // the target's handle
};

// The checks that tie a response to its ctb, command and target, in the
// order of the validation: level (2, 3, or 0 for either), tracking index,
// class, target index, a second final answer, the echo of one of the
// group's 12-byte target entries, and for a resource its entry and bound
// block.
int val_rsp(const packet &k, int level, tracked *out) {
    if (!k.has(0, sizeof(rmi_response_hdr_t))) return RMPE_BOUNDS;
    rmi_response_hdr_t h;
    std::memcpy(&h, k.p, sizeof h);
    int found = h.target.kind;
    if ((level != 0 && found != level) ||
        (level == 0 && found != RMI_TARGET_RCCP && found != RMI_TARGET_RCP))
        return RSPE_LEVEL;
    auto *c = static_cast<ctb *>(
        ptr_for_index(idxctrl_cmd_trkng_blk, static_cast<pv_uint16_t>(h.group_id)));
    if (h.group_id > 0xFFFE || c == nullptr) return RSPE_UNTRACKED;
    if (h.target.class_id != c->target_class) return RSPE_CLASS;
    if (h.cmd_index >= c->commands) return RSPE_TARGET;
    // The manager returns one of the group's target entries verbatim.
    const xcb *x = c->cmd_buf;
    bool echoed = false;
    if (c->kind == CTB_KIND_RM_MCMD) {
        // One target entry in each of its packets.
        for (int i = 0; !echoed && x != nullptr && i < x->used; ++i) {
            const auto *p = static_cast<const pv_uint8_t *>(x->entry[i].data);
            echoed = std::memcmp(p + rd32(p, 48), &h.target, sizeof h.target) == 0;
        }
    } else if (x != nullptr && x->used >= 2) {
        const xcb_entry &t = x->entry[x->used - 1];
        for (pv_uint32_t at = 0; !echoed && at + sizeof h.target <= t.length; at += 12)
            echoed = std::memcmp(static_cast<const char *>(t.data) + at, &h.target,
                                 sizeof h.target) == 0;
    }
    if (!echoed) return RSPE_ECHO;
    ctb_cmd &e = c->cmd[h.cmd_index];
    rsrc_class_ctrl_t *cls = target_class(c);
    *out = {c, &e, cls, nullptr, &cls->class_handle};
    if (found == RMI_TARGET_RCCP) {
        // Each class packet of a multi-command has its own final answer.
        if ((e.flags & CMD_FINAL_IN) && c->kind != CTB_KIND_RM_MCMD) return RSPE_FINAL_AGAIN;
        e.flags |= CMD_RSP_IN;
        return 0;
    }
    rhcl *list = static_cast<rhcl *>(c->local_targets);
    if (list == nullptr || h.target.reserved >= list->count) return RSPE_NO_RCP;
    rhcl_entry &entry = list->entry[h.target.reserved];
    road_class *rc = road_class_of(cls->head.class_id);
    pv_uint32_t index = h.target.rsrc_token;
    rsrc_hndl_cb *r = index < rc->bound.size() ? rc->bound[index] : nullptr;
    if (r == nullptr) return RSPE_NO_RCP;
    if (r->rm_reference[0] != cls->head.class_id || r->rm_reference[1] != index || r != entry.rhcb)
        return RSPE_ECHO;
    set_entry_flags(entry, rhcl_entry_flags(entry) | TGT_RSP_IN);
    out->entry = &entry;
    out->handle = &r->handle;
    return 0;
}

void compl_rsp(const tracked &t) {
    if (t.cmd->expected > 0) --t.cmd->expected;
    if (t.entry != nullptr)
        set_entry_flags(*t.entry, rhcl_entry_flags(*t.entry) & ~TGT_RSP_IN);
    else
        t.cmd->flags = static_cast<pv_uint16_t>((t.cmd->flags & ~CMD_RSP_IN) | CMD_FINAL_IN);
    if (t.c->outstanding > 0) --t.c->outstanding;
    if (t.c->outstanding == 0) release(t.c);
}

bool is_last(const rmi_response_hdr_t &h) { return (h.flags & RMI_RSP_FINAL) != 0; }

// The error offset of a response: absent, or an error record whose fixed
// part lies inside the packet.
pv_uint32_t error_at(const packet &k, pv_uint32_t field) {
    if (!k.has(field, 4)) return RMI_NO_OFFSET;
    pv_uint32_t off = k.u32(field);
    if (off == RMI_NO_OFFSET || !k.has(off, RMI_ERROR_RECORD_MIN)) return RMI_NO_OFFSET;
    return off;
}

// A client response for a class command: the common part from the
// manager's packet, the code word, token, last mark and class handle.
unsigned char *class_response(const tracked &t, const packet &k, const rmi_response_hdr_t &h,
                              pv_uint32_t word, pv_uint32_t fixed, pv_uint32_t error_off,
                              bool *answered) {
    *answered = false;
    lccb *s = session_of(t.c);
    if (s == nullptr || t.c->owner == nullptr) return nullptr;
    auto *r = static_cast<unsigned char *>(mcprsp_rm_common({s, {t.c->peer_id[0], t.c->peer_id[1]}},
                                                            t.c->locale, 1, fixed, error_off, k.p,
                                                            k.len, nullptr));
    wr32(r, 4, word);
    wr32(r, 8, t.cmd->token);
    bool last = is_last(h) && !(t.c->flags & 0x100) && t.cmd->expected == 1;
    wr32(r, 12, last ? HUBCP_RSP_FLAG_LAST : 0);
    std::memcpy(r + 56, t.handle, sizeof(pv_resource_handle_t));
    t.cmd->flags |= CMD_RSP_BUILT;
    *answered = true;
    return r;
}

// The class name at the end of a response whose fixed part is fixed bytes.
pv_uint32_t with_name(pv_uint32_t fixed, const rsrc_class_ctrl_t *k) {
    return (fixed + static_cast<pv_uint32_t>(std::strlen(k->name)) + 8u) & ~7u;
}
void put_name(unsigned char *r, pv_uint32_t at, const rsrc_class_ctrl_t *k) {
    std::memcpy(r + at, k->name, std::strlen(k->name) + 1);
    wr32(r, 76, at);
}

// Validation, the ignored untracked case and the booking of the final
// answer around a handler's body.
template <class Body>
int handle_rsp(const pv_uint8_t *pkt, pv_uint32_t len, int level, Body body) {
    packet k{pkt, len};
    tracked t{};
    int rc = val_rsp(k, level, &t);
    if (rc == RSPE_UNTRACKED) return 0;
    if (rc != 0) return rc;
    rmi_response_hdr_t h;
    std::memcpy(&h, pkt, sizeof h);
    if (int e = body(k, t, h); e != 0) return e;
    if (is_last(h)) compl_rsp(t);
    return 0;
}
template <class Body>
int class_handler(const pv_uint8_t *pkt, pv_uint32_t len, Body body) {
    return handle_rsp(pkt, len, RMI_TARGET_RCCP, body);
}

int hubrsp_enum_rsrc(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    return class_handler(pkt, len, [](const packet &k, tracked &t, const rmi_response_hdr_t &h) {
        if (!k.has(36, 12)) return static_cast<int>(RMPE_BOUNDS);
        pv_uint32_t err = error_at(k, 36);
        pv_uint32_t n = k.u32(44);
        if (!k.has(48, pv_uint64_t{20} * n)) return static_cast<int>(RMPE_BOUNDS);
        if (err != RMI_NO_OFFSET && n > 0) return static_cast<int>(RSPE_COUNT);
        for (pv_uint32_t i = 0; i < n; ++i)
            if ((k.u32(48 + 20 * i) & 0x1FFF) != t.cls->head.class_id)
                return static_cast<int>(RSPE_FOREIGN);
        if (t.c->flags & kCtbFetchEnum) {
            std::vector<pv_resource_handle_t> hs(n);
            if (n > 0) std::memcpy(hs.data(), k.p + 48, 20 * static_cast<size_t>(n));
            cmd_enumerate_rsp(t.c, hs.data(), n, err != RMI_NO_OFFSET ? 2 : 0);
            return 0;
        }
        pv_uint32_t fixed = n > 0 ? ((84 + 20 * n + 7u) & ~7u) : 104;
        bool answered = false;
        unsigned char *r = class_response(t, k, h, HUBCP_CMD_ENUMERATE_RESOURCES,
                                          with_name(fixed, t.cls), err, &answered);
        if (!answered) return 0;
        wr32(r, 80, n);
        if (n > 0) std::memcpy(r + 84, k.p + 48, 20 * static_cast<size_t>(n));
        put_name(r, fixed, t.cls);
        return 0;
    });
}

int define_undefine(const pv_uint8_t *pkt, pv_uint32_t len, pv_uint32_t word) {
    return class_handler(
        pkt, len, [word](const packet &k, tracked &t, const rmi_response_hdr_t &h) {
            if (!k.has(36, 28)) return static_cast<int>(RMPE_BOUNDS);
            if (k.u32(36) != 1) return static_cast<int>(RSPE_COUNT);
            bool answered = false;
            unsigned char *r =
                class_response(t, k, h, word, with_name(104, t.cls), error_at(k, 60), &answered);
            if (!answered) return 0;
            std::memcpy(r + 80, k.p + 40, sizeof(pv_resource_handle_t));
            put_name(r, 104, t.cls);
            return 0;
        });
}

int hubrsp_define_rsrc(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    return define_undefine(pkt, len, HUBCP_CMD_DEFINE_RESOURCE);
}
int hubrsp_undefine_rsrc(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    return define_undefine(pkt, len, HUBCP_CMD_UNDEFINE_RESOURCE);
}

int hubrsp_refresh_cfg(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    return class_handler(pkt, len, [](const packet &k, tracked &t, const rmi_response_hdr_t &h) {
        bool answered = false;
        unsigned char *r = class_response(t, k, h, HUBCP_CMD_REFRESH_CONFIG, with_name(80, t.cls),
                                          error_at(k, 36), &answered);
        if (answered) put_name(r, 80, t.cls);
        return 0;
    });
}

// Pointer types carry {offset into the data block, length} in their value.
bool pointer_type(pv_uint32_t t) {
    return t == PV_CHAR_PTR || t == PV_BINARY_PTR || t == PV_RSRC_HANDLE_PTR || t == PV_SD_PTR ||
           t == PV_SBS_PTR || (t >= PV_INT32_ARRAY && t <= PV_SD_PTR_ARRAY);
}

// The head of a query or set answer of size bytes with count attribute
// records from 88: the command's code word, token, last mark and handle.
unsigned char *attr_response(lccb *s, const tracked &t, const rmi_response_hdr_t &h,
                             pv_uint32_t size, pv_uint32_t error_id, const ced *detail,
                             pv_uint32_t count) {
    // A peer's answer says which of its targets this was, and whether it
    // was the target's last.
    pv_uint32_t target = t.entry != nullptr
                             ? static_cast<pv_uint32_t>(
                                   t.entry - static_cast<const rhcl *>(t.c->local_targets)->entry)
                             : 0u;
    auto *r = static_cast<unsigned char *>(mcprsp_d_common(
        {s, {t.c->peer_id[0], t.c->peer_id[1]}}, cmd_vgf_funcs[t.cmd->code % kCmdCodes].code_word,
        t.cmd->token, 1, size, error_id, nullptr, detail, is_last(h) ? 1 : 0, target));
    bool last = is_last(h) && !(t.c->flags & 0x100) && t.cmd->expected == 1;
    wr32(r, 12, last ? HUBCP_RSP_FLAG_LAST : 0);
    std::memcpy(r + 56, t.handle, sizeof(pv_resource_handle_t));
    t.cmd->flags |= CMD_RSP_BUILT;
    wr32(r, 80, 0);
    wr32(r, 84, count);
    return r;
}

int hubrsp_get_attr(rsrc_mgr_ctrl_t *mgr, const pv_uint8_t *pkt, pv_uint32_t len) {
    return handle_rsp(pkt, len, 0, [mgr](const packet &k, tracked &t, const rmi_response_hdr_t &h) {
        if (!k.has(36, 12)) return static_cast<int>(RMPE_BOUNDS);
        pv_uint32_t data_off = k.u32(36), data_len = k.u32(40), n = k.u32(44);
        if (!k.has(48, pv_uint64_t{24} * n)) return static_cast<int>(RMPE_BOUNDS);
        bool have_data = data_off != RMI_NO_OFFSET && data_len > 0;
        if (have_data && !k.has(data_off, data_len)) return static_cast<int>(RMPE_BOUNDS);
        const bool class_level = t.entry == nullptr;
        const std::vector<cdb_pattr> &defs = class_level ? t.cls->class_pattrs : t.cls->rsrc_pattrs;
        struct kept {
            pv_uint32_t id, type, value[2];
            const char *name;
        };
        std::vector<kept> out;
        pv_uint32_t failed = 0;
        for (pv_uint32_t i = 0; i < n; ++i) {
            pv_uint32_t e = 48 + 24 * i;
            pv_uint32_t id = k.u32(e), type = k.u32(e + 4);
            pv_uint32_t err = error_at(k, e + 16);
            if (err != RMI_NO_OFFSET) {
                pv_uint32_t error_id = k.u32(err);
                if (error_id == 0x10015) continue;  // not supported: left out
                ++failed;
                log_err(2, HUBD_WHERE, class_level ? 49 : 48, error_id, static_cast<int>(id),
                        t.cls->name, mgr->head.rm_name);
                continue;
            }
            const cdb_pattr *def = nullptr;
            for (const cdb_pattr &p : defs)
                if (p.file.attribute_id == id) def = &p;
            if (def == nullptr || def->file.data_type != type) return static_cast<int>(RMPE_TYPE);
            kept v{id, type, {k.u32(e + 8), k.u32(e + 12)}, def->name};
            if (pointer_type(type) &&
                (!have_data || pv_uint64_t{v.value[0]} + v.value[1] > data_len))
                return static_cast<int>(RMPE_BOUNDS);
            out.push_back(v);
        }
        lccb *s = session_of(t.c);
        if (s == nullptr || t.c->owner == nullptr) return 0;
        // Records, then the class and attribute names, then the data block.
        auto count = static_cast<pv_uint32_t>(out.size());
        pv_uint32_t names = 88 + 24 * count;
        pv_uint32_t at = names + static_cast<pv_uint32_t>(std::strlen(t.cls->name)) + 1;
        for (const kept &v : out) at += static_cast<pv_uint32_t>(std::strlen(v.name)) + 1;
        pv_uint32_t fixed = std::max<pv_uint32_t>((at + 7u) & ~7u, 112);
        pv_uint32_t size = fixed + (((have_data ? data_len : 0) + 7u) & ~7u);
        ced *d =
            failed > 0 ? mcp_make_ced(t.c->locale, 122, "i", static_cast<int>(failed)) : nullptr;
        unsigned char *r = attr_response(s, t, h, size, failed > 0 ? 0x40006u : 0u, d, count);
        std::free(d);
        pv_uint32_t text = names;
        std::memcpy(r + text, t.cls->name, std::strlen(t.cls->name) + 1);
        wr32(r, 76, text);
        text += static_cast<pv_uint32_t>(std::strlen(t.cls->name)) + 1;
        for (pv_uint32_t i = 0; i < count; ++i) {
            const kept &v = out[i];
            unsigned char *rec = r + 88 + 24 * i;
            std::memcpy(r + text, v.name, std::strlen(v.name) + 1);
            wr32(rec, 0, text);
            text += static_cast<pv_uint32_t>(std::strlen(v.name)) + 1;
            wr32(rec, 4, v.id);
            wr32(rec, 8, v.type);
            wr32(rec, 16, v.value[0]);
            wr32(rec, 20, v.value[1]);
        }
        if (have_data) {
            std::memcpy(r + fixed, k.p + data_off, data_len);
            wr32(r, 20, fixed);
            wr32(r, 24, data_len);
        }
        return 0;
    });
}

// An action's answer: the first response carries the structured data
// results of every entry without an error, with the data block, and the
// first entry's error; every further error has a response of its own.
int hubrsp_invoke_action(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    return handle_rsp(pkt, len, 0, [](const packet &k, tracked &t, const rmi_response_hdr_t &h) {
        if (!k.has(36, 12)) return static_cast<int>(RMPE_BOUNDS);
        pv_uint32_t data_off = k.u32(36), data_len = k.u32(40), n = k.u32(44);
        if (!k.has(48, pv_uint64_t{28} * n)) return static_cast<int>(RMPE_BOUNDS);
        bool have_data = data_off != RMI_NO_OFFSET && data_len > 0;
        if (have_data && !k.has(data_off, data_len)) return static_cast<int>(RMPE_BOUNDS);
        std::vector<pv_uint32_t> results, errors;
        for (pv_uint32_t i = 0; i < n; ++i) {
            pv_uint32_t e = 48 + 28 * i;
            pv_uint32_t err = error_at(k, e + 20);
            if (err != RMI_NO_OFFSET) {
                errors.push_back(err);
                continue;
            }
            pv_uint32_t off = k.u32(e + 12), size = k.u32(e + 16);
            if (size > 0 && (!have_data || pv_uint64_t{off} + size > data_len))
                return static_cast<int>(RMPE_BOUNDS);
            results.push_back(off);
            results.push_back(size);
        }
        lccb *s = session_of(t.c);
        if (s == nullptr || t.c->owner == nullptr) return 0;
        pv_uint32_t word = cmd_vgf_funcs[t.cmd->code % kCmdCodes].code_word;
        size_t responses = errors.size() > 1 ? errors.size() : 1;
        bool last_packet = is_last(h) && !(t.c->flags & 0x100) && t.cmd->expected == 1;
        for (size_t i = 0; i < responses; ++i) {
            auto count = static_cast<pv_uint32_t>(i == 0 ? results.size() / 2 : 0);
            pv_uint32_t names = 88 + 8 * count;
            pv_uint32_t fixed = std::max<pv_uint32_t>(
                (names + static_cast<pv_uint32_t>(std::strlen(t.cls->name)) + 8u) & ~7u, 96);
            rm_data_desc d{data_off, data_len};
            auto *r = static_cast<unsigned char *>(
                mcprsp_rm_common({s, {t.c->peer_id[0], t.c->peer_id[1]}}, t.c->locale,
                                 static_cast<pv_uint32_t>(responses), fixed,
                                 i < errors.size() ? errors[i] : RMI_NO_OFFSET, k.p, k.len,
                                 i == 0 && have_data ? &d : nullptr));
            wr32(r, 4, word);
            wr32(r, 8, t.cmd->token);
            wr32(r, 12, last_packet && i + 1 == responses ? HUBCP_RSP_FLAG_LAST : 0);
            std::memcpy(r + 56, t.handle, sizeof(pv_resource_handle_t));
            wr32(r, 80, 0);
            wr32(r, 84, count);
            for (pv_uint32_t k2 = 0; k2 < 2 * count; ++k2) wr32(r, 88 + 4 * k2, results[k2]);
            std::memcpy(r + names, t.cls->name, std::strlen(t.cls->name) + 1);
            wr32(r, 76, names);
        }
        t.cmd->flags |= CMD_RSP_BUILT;
        return 0;
    });
}

// A set's answer: the class name, then one record per attribute whose
// error has a non-zero id, with its name, error text, failure identifier
// and arguments.
int hubrsp_set_attr(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    return handle_rsp(pkt, len, 0, [](const packet &k, tracked &t, const rmi_response_hdr_t &h) {
        if (!k.has(36, 4)) return static_cast<int>(RMPE_BOUNDS);
        pv_uint32_t n = k.u32(36);
        if (!k.has(40, pv_uint64_t{12} * n)) return static_cast<int>(RMPE_BOUNDS);
        const std::vector<cdb_pattr> &defs =
            t.entry == nullptr ? t.cls->class_pattrs : t.cls->rsrc_pattrs;
        struct failed {
            const char *name;
            rm_error_parts parts;
        };
        std::vector<failed> out;
        for (pv_uint32_t i = 0; i < n; ++i) {
            pv_uint32_t id = k.u32(40 + 12 * i);
            pv_uint32_t err = error_at(k, 40 + 12 * i + 4);
            if (err == RMI_NO_OFFSET || k.u32(err) == 0) continue;
            const cdb_pattr *def = nullptr;
            for (const cdb_pattr &p : defs)
                if (p.file.attribute_id == id) def = &p;
            if (def == nullptr) return static_cast<int>(RMPE_TYPE);
            out.push_back({def->name, rm_error_read(t.c->locale, k.p, k.len, err)});
        }
        lccb *s = session_of(t.c);
        if (s == nullptr || t.c->owner == nullptr) return 0;
        auto count = static_cast<pv_uint32_t>(out.size());
        pv_uint32_t at = 88 + 24 * count;
        pv_uint32_t name_at = at;
        at += static_cast<pv_uint32_t>(std::strlen(t.cls->name)) + 1;
        std::vector<pv_uint32_t> attr_at, parts_at;
        for (const failed &f : out) {
            attr_at.push_back(at);
            at += static_cast<pv_uint32_t>(std::strlen(f.name)) + 1;
        }
        at = (at + 7u) & ~7u;  // the argument arrays are word-aligned
        for (const failed &f : out) {
            parts_at.push_back(at);
            at = (at + static_cast<pv_uint32_t>(f.parts.size()) + 7u) & ~7u;
        }
        pv_uint32_t size = std::max<pv_uint32_t>(at, 96);
        unsigned char *r = attr_response(s, t, h, size, 0, nullptr, count);
        std::memcpy(r + name_at, t.cls->name, std::strlen(t.cls->name) + 1);
        wr32(r, 76, name_at);
        for (pv_uint32_t i = 0; i < count; ++i) {
            unsigned char *rec = r + 88 + 24 * i;
            hubcp_error_t e{};
            rm_error_write(r, parts_at[i], out[i].parts, &e);
            std::memcpy(rec, &e, sizeof e);
            std::memcpy(r + attr_at[i], out[i].name, std::strlen(out[i].name) + 1);
            wr32(rec, 20, attr_at[i]);
        }
        return 0;
    });
}

// A validation's answer: one response per handle, to the client's ctb that
// the internal one names; its final packet settles that ctb's share.
int hubrsp_validate_hndls(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    return class_handler(pkt, len, [](const packet &k, tracked &t, const rmi_response_hdr_t &h) {
        if (!k.has(36, 4)) return static_cast<int>(RMPE_BOUNDS);
        pv_uint32_t n = k.u32(36);
        if (!k.has(40, pv_uint64_t{28} * n)) return static_cast<int>(RMPE_BOUNDS);
        if (!is_validation(t.c) || t.c->peer_id[0] == kMinus1)
            return static_cast<int>(RSPE_NOT_REQUESTED);
        ctb *x = parent_of(t.c->peer_id[0], t.c->peer_id[1]);
        lccb *s = session_of(x);
        for (pv_uint32_t i = 0; s != nullptr && x->owner != nullptr && i < n; ++i) {
            pv_uint32_t e = 40 + 28 * i;
            auto *r = static_cast<unsigned char *>(
                mcprsp_rm_common({s, {x->peer_id[0], x->peer_id[1]}}, x->locale, n, 80,
                                 error_at(k, e + 20), k.p, k.len, nullptr));
            wr32(r, 4, HUBCP_CMD_VALIDATE_RSRC_HNDL);
            wr32(r, 8, x->cmd[0].token);
            bool last = is_last(h) && i + 1 == n && x->outstanding == 1;
            wr32(r, 12, last ? HUBCP_RSP_FLAG_LAST : 0);
            std::memcpy(r + 56, k.p + e, sizeof(pv_resource_handle_t));
            wr32(r, 76, 0);
        }
        if (is_last(h)) settle_validation(t.c, x);
        return 0;
    });
}

int online_offline(const pv_uint8_t *pkt, pv_uint32_t len, pv_uint32_t word) {
    return handle_rsp(
        pkt, len, RMI_TARGET_RCP, [word](const packet &k, tracked &t, const rmi_response_hdr_t &h) {
            bool answered = false;
            unsigned char *r = class_response(t, k, h, word, 80, error_at(k, 36), &answered);
            if (answered) wr32(r, 76, 0);
            return 0;
        });
}
int hubrsp_online(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    return online_offline(pkt, len, HUBCP_CMD_ONLINE);
}
int hubrsp_offline(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    return online_offline(pkt, len, HUBCP_CMD_OFFLINE);
}

constexpr pv_uint32_t kRcpIndexMax = 0x100000;
enum : int {
    RSPE_TOKEN = 210,
    RSPE_RCP_TAKEN = 211,
    RSPE_GONE_AGAIN = 217,
};

int hubrsp_bind_rcp(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    packet k{pkt, len};
    tracked t{};
    int rc = val_rsp(k, RMI_TARGET_RCCP, &t);
    if (rc != 0) return rc;  // the daemon's own command is never dropped
    if (!k.has(36, 4)) return RMPE_BOUNDS;
    pv_uint32_t n = k.u32(36);
    if (!k.has(40, pv_uint64_t{40} * n)) return RMPE_BOUNDS;
    if (n == 0) return RSPE_EMPTY;
    road_class *rc_ = road_class_of(t.cls->head.class_id);
    int marked = 0;
    for (pv_uint32_t i = 0; i < n; ++i) {
        pv_uint32_t e = 40 + 40 * i;
        auto it = bind_tokens.find(k.u32(e + 28));
        if (it == bind_tokens.end()) return RSPE_TOKEN;
        rsrc_hndl_cb *r = it->second;
        pv_resource_handle_t got;
        std::memcpy(&got, pkt + e, sizeof got);
        bool located = (r->handle.header & 0x4000) != 0;
        if ((got.header & 0x1FFF) != (r->handle.header & 0x1FFF) ||
            (located && got.header != r->handle.header) ||
            std::memcmp(&got.id, &r->handle.id, sizeof got.id) != 0)
            return RSPE_TOKEN;
        if (!(r->flags & RHCB_BIND_SENT)) return RSPE_NOT_REQUESTED;
        bind_tokens.erase(it);
        r->flags &= ~RHCB_BIND_SENT;
        if (error_at(k, e + 32) == RMI_NO_OFFSET) {
            pv_uint32_t index = k.u32(e + 24);
            // The library numbers its control points from 0 up; an index
            // beyond any real table would only make the daemon allocate.
            if (index >= kRcpIndexMax) return RSPE_RCP_TAKEN;
            if (rc_->bound.size() <= index) rc_->bound.resize(size_t{index} + 16, nullptr);
            if (rc_->bound[index] != nullptr) return RSPE_RCP_TAKEN;
            r->flags |= RHCB_BOUND;
            r->rm_reference[0] = k.u32(e + 20);
            r->rm_reference[1] = index;
            rc_->bound[index] = r;
            ++r->ref_count;
        } else {
            if (r->flags & RHCB_NOT_DEFINED) return RSPE_GONE_AGAIN;
            if (!(r->flags & RHCB_UNDEFINED)) {
                r->flags |= RHCB_NOT_DEFINED;
                // What waits for the resource's values is told it is gone,
                // and the block waits for its collection.
                if (r->instance != nullptr)
                    marked +=
                        inst_mark_var_insts(static_cast<rsrc_inst_t *>(r->instance), false, 0);
                enqueue_ng_rh(t.cls, r);
            }
        }
    }
    cmd_send_pending_to_RCP(t.cls);
    if (marked > 0) sched_wakeup(t.cls, -1, 0);
    rmi_response_hdr_t h;
    std::memcpy(&h, pkt, sizeof h);
    if (is_last(h)) compl_rsp(t);
    return 0;
}

enum : int { RSPE_NOT_UNBINDING = 209, RSPE_NO_INDEX = 215 };

// The answer of an unbind: each collected block leaves the table of bound
// resources and is freed.
int hubrsp_unbind_rcp(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    packet k{pkt, len};
    tracked t{};
    int rc = val_rsp(k, RMI_TARGET_RCCP, &t);
    if (rc != 0) return rc;
    if (!k.has(36, 4)) return RMPE_BOUNDS;
    pv_uint32_t n = k.u32(36);
    if (!k.has(40, pv_uint64_t{12} * n)) return RMPE_BOUNDS;
    if (n == 0) return RSPE_EMPTY;
    road_class *rc_ = road_class_of(t.cls->head.class_id);
    for (pv_uint32_t i = 0; i < n; ++i) {
        if (error_at(k, 40 + 12 * i + 4) != RMI_NO_OFFSET) return RSPE_ERROR;
        pv_uint32_t index = k.u32(40 + 12 * i);
        rsrc_hndl_cb *r = index < rc_->bound.size() ? rc_->bound[index] : nullptr;
        if (r == nullptr) return RSPE_NO_INDEX;
        if (!(r->flags & RHCB_UNBIND_SENT)) return RSPE_NOT_UNBINDING;
        hubd_assert(r->ref_count == 1, r->ref_count, index, "unbound block still referenced");
        rc_->bound[index] = nullptr;
        free_element(POOL_RHCB, r);
    }
    rmi_response_hdr_t h;
    std::memcpy(&h, pkt, sizeof h);
    if (is_last(h)) compl_rsp(t);
    return 0;
}

constexpr pv_uint32_t kErrRsrcGone = 0x1000A, kErrNotSupported = 0x10015;

// The answers of start (0x4020) and stop (0x4021) monitoring: each entry
// completes its variable; those whose opposite command is now due get it.
// The head of an answer to one of the daemon's own commands on an
// instance: the tracked command, n entries of size bytes from first (the
// count at 44 after a value data block at 36, else at 36), the data block,
// and the instance the target names.
struct own_rsp {
    tracked t;
    pv_uint32_t n;
    const pv_uint8_t *data;
    pv_uint32_t data_len;
    rsrc_inst_t *ri;
};
int own_rsp_head(const packet &k, bool data_block, pv_uint32_t size, own_rsp *out) {
    *out = {};
    int rc = val_rsp(k, 0, &out->t);
    if (rc != 0) return rc;  // the daemon's own command is never dropped
    const pv_uint32_t count_at = data_block ? 44 : 36;
    if (!k.has(36, count_at - 36 + 4)) return RMPE_BOUNDS;
    out->n = k.u32(count_at);
    if (!k.has(count_at + 4, pv_uint64_t{size} * out->n)) return RMPE_BOUNDS;
    if (out->n == 0) return RSPE_EMPTY;
    if (data_block && k.u32(36) != RMI_NO_OFFSET) {
        if (!k.has(k.u32(36), k.u32(40))) return RMPE_BOUNDS;
        out->data = k.p + k.u32(36);
        out->data_len = k.u32(40);
    }
    const tracked &t = out->t;
    out->ri = t.entry != nullptr ? static_cast<rsrc_inst_t *>(t.entry->rhcb->instance)
                                 : inst_class_instance(t.cls);
    return out->ri == nullptr ? RSPE_NOT_REQUESTED : 0;
}

int monitor_rsp(rsrc_mgr_ctrl_t *mgr, const pv_uint8_t *pkt, pv_uint32_t len, bool start) {
    packet k{pkt, len};
    own_rsp o;
    if (int rc = own_rsp_head(k, start, start ? 28 : 12, &o); rc != 0) return rc;
    const tracked &t = o.t;
    const pv_uint32_t n = o.n, first = start ? 48 : 40, size = start ? 28 : 12;
    const pv_uint8_t *data = o.data;
    const pv_uint32_t data_len = o.data_len;
    rsrc_inst_t *ri = o.ri;
    var_inst_t *again = nullptr;
    pv_uint32_t nagain = 0;
    std::vector<var_inst_t *> eval;
    for (pv_uint32_t i = 0; i < n; ++i) {
        pv_uint32_t e = first + size * i;
        pv_uint32_t id = k.u32(e + (start ? 4 : 0));
        pv_uint32_t err = error_at(k, e + (start ? 20 : 4));
        pv_uint32_t eid = err != RMI_NO_OFFSET ? k.u32(err) : 0;
        bool tolerated =
            (eid == kErrRsrcGone && t.entry != nullptr) || (start && eid == kErrNotSupported);
        if (eid != 0 && !tolerated) return RSPE_ERROR;
        var_inst_t *v = id < ri->vars.size() ? ri->vars[id] : nullptr;
        if (v == nullptr) return RMPE_TYPE;
        int opposite = start ? inst_complete_monitor_var(v, mgr, k.u32(e), eid)
                             : inst_complete_stop_monitor_var(v, eid);
        if (start) inst_start_settled(v);
        if (opposite == 1) {
            v->chain = again;
            again = v;
            ++nagain;
            continue;
        }
        if (!start) continue;
        if (eid == 0 && !(v->flags & VAR_NOT_SUPPORTED)) {
            if (v->def->file.variable_type == kVarQuantum) {
                v->value = v->raw = 0;
                v->flags &= static_cast<pv_uint16_t>(~VAR_AWAIT_VALUE);
                inst_value_present(v);
                eval.push_back(v);
            } else if (v->def->file.variable_type == kVarState) {
                if (int bad = do_dattr_obsv(ri, pkt + e + 4, data, data_len); bad != 0) return bad;
                eval.push_back(v);
            }
        } else {
            // No value will come: the queries waiting for it go on.
            v->flags &= static_cast<pv_uint16_t>(~VAR_AWAIT_VALUE);
            inst_value_present(v);
            eval.push_back(v);
        }
    }
    inst_evaluate(eval);
    if (again != nullptr) {
        if (start)
            cmdu_stop_monitor(nagain, t.cls->head.class_id, again, 1);
        else
            cmdu_start_monitor(nagain, t.cls->head.class_id, again, 1);
    }
    rmi_response_hdr_t h;
    std::memcpy(&h, pkt, sizeof h);
    if (is_last(h)) compl_rsp(t);
    return 0;
}
int hubrsp_start_monitor(rsrc_mgr_ctrl_t *mgr, const pv_uint8_t *pkt, pv_uint32_t len) {
    return monitor_rsp(mgr, pkt, len, true);
}
int hubrsp_stop_monitor(rsrc_mgr_ctrl_t *mgr, const pv_uint8_t *pkt, pv_uint32_t len) {
    return monitor_rsp(mgr, pkt, len, false);
}

// Answers to the enables (0x401E) and disables (0x401F) of persistent
// attribute notification: each entry settles its cached attribute, and the
// attributes whose opposite command is now due get it.
int pattr_notify_rsp(const pv_uint8_t *pkt, pv_uint32_t len, bool enable) {
    packet k{pkt, len};
    const pv_uint32_t first = enable ? 48 : 40, size = enable ? 24 : 12, err_at = enable ? 16 : 4;
    own_rsp o;
    if (int rc = own_rsp_head(k, enable, size, &o); rc != 0) return rc;
    const tracked &t = o.t;
    const pv_uint32_t n = o.n;
    const pv_uint8_t *data = o.data;
    const pv_uint32_t data_len = o.data_len;
    rsrc_inst_t *ri = o.ri;
    std::vector<pv_uint32_t> again;
    for (pv_uint32_t i = 0; i < n; ++i) {
        pv_uint32_t e = first + size * i;
        pv_uint32_t id = k.u32(e);
        pv_uint32_t err = error_at(k, e + err_at);
        pv_uint32_t eid = err != RMI_NO_OFFSET ? k.u32(err) : 0;
        // A manager without change notification answers an enable with its
        // own error (the library's default does): the attribute is then
        // one whose caching failed, not a fault of the manager.
        bool tolerated = (eid == kErrRsrcGone && t.entry != nullptr) ||
                         (enable && (eid == kErrNotSupported || eid != kErrRsrcGone));
        if (eid != 0 && !tolerated) return RSPE_ERROR;
        cached_pattr_t *c = id < ri->pattrs.size() ? ri->pattrs[id] : nullptr;
        if (c == nullptr || !(c->flags & (enable ? PATTR_ENABLE_SENT : PATTR_DISABLE_SENT)))
            return RSPE_NOT_REQUESTED;
        if (enable) {
            if (inst_complete_pattr_caching(ri, c, eid) == 1)
                again.push_back(id);
            else if (eid == 0)
                if (int bad = do_pattr_update(ri, c, pkt + e, data, data_len); bad != 0) return bad;
        } else if (inst_complete_stop_pattr_caching(ri, id, eid) == 1) {
            again.push_back(id);
        }
    }
    if (!again.empty()) {
        cmdu_enable_disable_pattr_notify(!enable, ri, again);
        if (!enable)
            road_class_of(t.cls->head.class_id)->caching += static_cast<pv_uint32_t>(again.size());
    }
    if (enable && road_class_of(t.cls->head.class_id)->caching == 0)
        sched_wakeup(t.cls, static_cast<sched_arg>(-1), 0);
    rmi_response_hdr_t h;
    std::memcpy(&h, pkt, sizeof h);
    if (is_last(h)) compl_rsp(t);
    return 0;
}
int hubrsp_enable_pattr_not(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    return pattr_notify_rsp(pkt, len, true);
}
int hubrsp_disable_pattr_not(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    return pattr_notify_rsp(pkt, len, false);
}

int hubrsp_bind_rccp(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    packet k{pkt, len};
    if (!k.has(0, 40)) return RMPE_BOUNDS;
    rmi_response_hdr_t h;
    std::memcpy(&h, pkt, sizeof h);
    if (h.group_id != 0 || h.cmd_index != 0 || h.target.kind != RMI_TARGET_RMCP)
        return RSPE_BIND_FORM;
    pv_uint32_t n = k.u32(36);
    if (!k.has(40, pv_uint64_t{12} * n)) return RMPE_BOUNDS;
    if (n == 0) return RSPE_EMPTY;
    for (pv_uint32_t i = 0; i < n; ++i)
        if (class_rec(rd16(pkt, 40 + 12 * i)) == nullptr) return RSPE_BIND_CLASS;
    for (pv_uint32_t i = 0; i < n; ++i) {
        if (error_at(k, 40 + 12 * i + 4) != RMI_NO_OFFSET) return RSPE_ERROR;
        rsrc_class_ctrl_t *cls = class_rec(rd16(pkt, 40 + 12 * i));
        road_class *rc = road_class_of(cls->head.class_id);
        if (!(rc->flags & ROAD_RCCP_BIND_SENT)) return RSPE_NOT_REQUESTED;
        rc->flags = static_cast<pv_uint16_t>((rc->flags & ~ROAD_RCCP_BIND_SENT) | ROAD_RCCP_BOUND);
        cmd_send_pending_to_RCCP(cls);
    }
    return 0;
}

// The answers of the match-set start (0x4023: an error or the handles of
// the match set) and stop (0x4024) of the events room.
int hubrsp_start_monitor_match(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    packet k{pkt, len};
    tracked t{};
    if (int rc = val_rsp(k, RMI_TARGET_RCCP, &t); rc != 0) return rc;
    if (!k.has(36, 12)) return RMPE_BOUNDS;
    pv_uint32_t err = error_at(k, 36), n = k.u32(44);
    if (!k.has(48, pv_uint64_t{sizeof(pv_resource_handle_t)} * n)) return RMPE_BOUNDS;
    if (err != RMI_NO_OFFSET && n != 0) return RSPE_COUNT;
    std::vector<pv_resource_handle_t> handles(n);
    if (n > 0) std::memcpy(handles.data(), pkt + 48, sizeof(pv_resource_handle_t) * n);
    for (const pv_resource_handle_t &h : handles)
        if ((h.header & 0x1FFF) != t.c->target_class) return RSPE_FOREIGN;
    if (match_answer != nullptr && is_match_start(t.c))
        match_answer(t.c, handles.data(), n, err != RMI_NO_OFFSET ? 2 : 0);
    rmi_response_hdr_t h;
    std::memcpy(&h, pkt, sizeof h);
    if (is_last(h)) compl_rsp(t);
    return 0;
}
int hubrsp_stop_monitor_match(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    packet k{pkt, len};
    tracked t{};
    if (int rc = val_rsp(k, RMI_TARGET_RCCP, &t); rc != 0) return rc;
    pv_uint32_t err = error_at(k, 36);
    if (err != RMI_NO_OFFSET && k.u32(err) != kErrRsrcGone) return RSPE_ERROR;
    rmi_response_hdr_t h;
    std::memcpy(&h, pkt, sizeof h);
    if (is_last(h)) compl_rsp(t);
    return 0;
}

using rsp_handler = int (*)(rsrc_mgr_ctrl_t *, const pv_uint8_t *, pv_uint32_t);
struct rsp_row {
    pv_uint16_t code;
    rsp_handler handler;
};
// Indexed by the code's low 12 bits; rows of commands the daemon does not
// send yet have no handler.
const rsp_row rsp_proc_funcs[37] = {
    {0xFFFF, nullptr},
    {0x4001, hubrsp_validate_hndls},
    {0x4002, hubrsp_bind_rccp},
    {0x4003, nullptr},
    {0x4004, nullptr},
    {0x4005, nullptr},
    {0x4006, hubrsp_enum_rsrc},
    {0x4007, hubrsp_enum_rsrc},
    {0x4008, nullptr},
    {0x4009, nullptr},
    {0x400A, nullptr},
    {0x400B, hubrsp_bind_rcp},
    {0x400C, hubrsp_unbind_rcp},
    {0x400D, hubrsp_define_rsrc},
    {0x400E, hubrsp_undefine_rsrc},
    {0x400F, hubrsp_refresh_cfg},
    {0x4010, nullptr},
    {0x4011, hubrsp_invoke_action},
    {0x4012, nullptr},
    {0x4013, hubrsp_get_attr},
    {0x4014, hubrsp_set_attr},
    {0x4015, hubrsp_online},
    {0x4016, hubrsp_offline},
    {0x4017, nullptr},
    {0x4018, nullptr},
    {0x4019, nullptr},
    {0x401A, nullptr},
    {0x401B, nullptr},
    {0x401C, nullptr},
    {0x401D, nullptr},
    {0x401E, hubrsp_enable_pattr_not},
    {0x401F, hubrsp_disable_pattr_not},
    {0x4020, hubrsp_start_monitor},
    {0x4021, hubrsp_stop_monitor},
    {0x4022, nullptr},
    {0x4023, hubrsp_start_monitor_match},
    {0x4024, hubrsp_stop_monitor_match},
};

}  // namespace

int hub_process_response(rsrc_mgr_ctrl_t *mgr, const pv_uint8_t *pkt, pv_uint32_t length) {
    if (length < 8) return RMPE_BOUNDS;
    pv_uint16_t code = rd16(pkt, 4);
    if (!(code & 0x4000)) return RSPE_NOT_ASKED;
    pv_uint32_t row = code & 0xFFF;
    if (row >= 37 || rsp_proc_funcs[row].code != code || rsp_proc_funcs[row].handler == nullptr)
        return RSPE_NOT_ASKED;
    if (trc_on(TRC_CMDPROC))
        tr_record_printf_1(HUBD_TRC, "cmdproc: response 0x%04x from %s\n", code, mgr->head.rm_name);
    return rsp_proc_funcs[row].handler(mgr, pkt, length);
}

// ---- Managers that go and come back ----

namespace {

// Disconnect processing: the class commands that were sent are answered as
// ended, those waiting for the bind as not available; the classes bind
// again when their manager is back.
void road_rm_gone(rsrc_mgr_ctrl_t *mgr) {
    // The stalled commands go again: the manager's output is gone, so they
    // are answered as not available.
    cmd_send_stalled_to_RCP(mgr);
    for (pv_uint16_t id = 0; rsrc_class_ctrl_ptrs != nullptr && id <= CDB_max_class_id; ++id) {
        rsrc_class_ctrl_t *k = rsrc_class_ctrl_ptrs[id];
        if (k == nullptr || k->serving_manager != mgr) continue;
        answer_rccp_pending(k);
        road_class *rc = road_class_of(id);
        rc->recovery = 0;
        rc->recovering = 0;
        // What waited for resource binds cannot get them.
        gq_elem *e = rc->rcp_pending.head;
        rc->rcp_pending = {nullptr, nullptr};
        while (e != nullptr) {
            gq_elem *next = e->next;
            ctb *c = take_off(e);
            c->flags &= ~CTB_RCP_PENDING;
            cmdu_rm_gone_rsp(c, mgr, 0);
            e = next;
        }
        // The manager's RCP indexes went with it.
        for (rsrc_hndl_cb *&r : rc->bound) {
            if (r == nullptr) continue;
            r->flags &= ~RHCB_BOUND;
            r->rm_reference[0] = r->rm_reference[1] = 0;
            --r->ref_count;
            // A collected block waited only for its unbind.
            if ((r->flags & RHCB_UNBIND_SENT) && r->ref_count == 0) free_element(POOL_RHCB, r);
            r = nullptr;
        }
        rc->bound.clear();
        for (auto it = bind_tokens.begin(); it != bind_tokens.end();) {
            if ((it->second->handle.header & 0x1FFF) == id) {
                it->second->flags &= ~RHCB_BIND_SENT;
                it = bind_tokens.erase(it);
            } else {
                ++it;
            }
        }
    }
    const idx_table *t = idxctrl_cmd_trkng_blk;
    for (pv_uint32_t i = 0; t != nullptr && i <= t->highest; ++i) {
        auto *c = static_cast<ctb *>(t->slot[i]);
        if (c == nullptr || !(c->flags & CTB_QUEUED_TO_RM) ||
            (c->kind != CTB_KIND_RM_CMDGRP && c->kind != CTB_KIND_RM_MCMD) ||
            (!(c->flags & CTB_CLASS_CMD) && c->local_targets == nullptr))
            continue;
        rsrc_class_ctrl_t *k = class_rec(c->target_class);
        if (k == nullptr || k->serving_manager != mgr) continue;
        cmdu_rm_gone_rsp(c, mgr, 1);
        t = idxctrl_cmd_trkng_blk;
    }
}

}  // namespace

int road_accepts(const ctb *c) {
    // Handles of other nodes are carried once the peers' step is there.
    bool targets_ok = c->peer_targets == nullptr || peers_on();
    if (c->kind == CTB_KIND_REGISTER || c->kind == CTB_KIND_UNREG)
        return event_step != nullptr && c->commands == 1 && targets_ok;
    if (c->kind == CTB_KIND_VALIDATE) return c->commands == 1;
    if (c->kind == CTB_KIND_QUERY_D) return c->commands == 1 && targets_ok;
    if (c->kind == CTB_KIND_DEF_QUERY)
        return c->commands == 1 && c->cmd[0].code >= 16 && c->cmd[0].code <= 22 &&
               c->cmd[0].code != 19 && c->peer_targets == nullptr;
    if (c->kind != CTB_KIND_RM_CMDGRP || c->commands < 1 || !targets_ok) return 0;
    // The commands whose answers have their handlers.
    if (c->flags & CTB_CLASS_CMD) {
        if (c->local_targets != nullptr || c->commands != 1) return 0;
        switch (c->cmd[0].code) {
            case 9:   // enumerate
            case 14:  // query of the class's persistent attributes
            case 26:  // define
            case 32:  // set of the class's persistent attributes
            case 27:  // undefine
            case 28:  // refresh configuration
            case 34:  // class action
                return 1;
            default:
                return 0;
        }
    }
    // Resources by handle, or by a selection whose handles are fetched
    // first (a query); an ordered group acts on its first command's target.
    bool no_targets = c->local_targets == nullptr && c->peer_targets == nullptr;
    if (no_targets != ((c->flags & CTB_PREP_DUE) != 0)) return 0;
    if ((c->flags & CTB_PREP_DUE) && c->cmd[0].code != 10 && c->cmd[0].code != 30) return 0;
    for (int i = 0; i < c->commands; ++i) switch (c->cmd[i].code) {
            case 10:  // query of persistent attributes by selection
            case 12:  // by handle
            case 30:  // set of persistent attributes by selection
            case 31:  // by handle
            case 38:  // online
            case 39:  // offline
            case 33:  // action
                break;
            default:
                return 0;
        }
    return 1;
}

void road_start() {
    // This node serves every class it loads: routing finds it in the
    // class's node list map. The loader names each class before the maps
    // can take it, so the node joins them once the load is through.
    cdb_load_hooks.class_loaded = [](pv_uint16_t class_id) { loaded_classes.push_back(class_id); };
    cdb_load_hooks.peers_to_all_classes = [] {
        hubd_assert(assign_node_index(node_number) >= 0, node_number, 0, "index of this node");
        for (pv_uint16_t id : loaded_classes) add_node_to_class_nlm(id, node_number);
        loaded_classes.clear();
    };
    // The maps live until the process ends; they go with it, not as leaks.
    static bool at_exit = false;
    if (!at_exit) at_exit = std::atexit(free_class_nlms) == 0;
    ctrl_loop_hooks.route = rtg_route_cmds;
    ctrl_loop_hooks.own_cmds_due = road_send_drafts;
    cmd_set_route_filter(road_accepts);
    rm_hooks.process_response = hub_process_response;
    rm_hooks.rm_gone = road_rm_gone;
    rm_hooks.attrs_modified = [](rsrc_mgr_ctrl_t *mgr, const pv_uint8_t *p, pv_uint32_t length,
                                 bool dynamic) {
        return dynamic ? inst_dattrs_modified(mgr, p, length)
                       : inst_pattrs_modified(mgr, p, length);
    };
    rm_hooks.mark_var_insts = [](void *instance, int) {
        return inst_mark_var_insts(static_cast<rsrc_inst_t *>(instance), false, 0);
    };
    rm_hooks.inst_change_state = inst_change_state;
    rm_hooks.send_stalled = cmd_send_stalled_to_RCP;
    sched_set_query_wait(query_wait_for_insts);
    ctrl_loop_hooks.observe_immediate = rvo_immediate;
    set_onetime_dump(DUMP_OBSV_LISTS, dump_obsv_lists);
}

int road_tables_empty() {
    for (const idx_table *t : {idxctrl_cmd_trkng_blk, idxctrl_send_msg_blk})
        if (t != nullptr && t->used != 0) return 0;
    return 1;
}
