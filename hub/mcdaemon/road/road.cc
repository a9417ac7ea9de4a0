#include "road/road.h"

#include <pv/hubcp_format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clients/acl.h"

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

std::vector<road_class> classes;
std::vector<pv_uint16_t> loaded_classes;  // of the load in progress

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

// The class error response of command i, marked last when last.
void class_error(ctb *c, int i, pv_uint32_t count, pv_uint32_t error_id, const ced *detail,
                 bool last) {
    const cmd_vgf_row &r = cmd_vgf_funcs[c->cmd[i].code % kCmdCodes];
    hubd_assert(r.class_error != nullptr, c->cmd[i].code, c->index, "class error routine");
    auto *rsp = static_cast<unsigned char *>(
        r.class_error(c, i, count, nullptr, error_id, nullptr, detail, 1, 0));
    if (last) wr32(rsp, 12, HUBCP_RSP_FLAG_LAST);
}

// Every command of a ctb answered with one error, and the ctb released:
// what the daemon says for a command that cannot reach any manager.
void answer_all(ctb *c, pv_uint32_t error_id, ced *detail) {
    if (session_of(c) != nullptr)
        for (int i = 0; i < c->commands; ++i)
            class_error(c, i, static_cast<pv_uint32_t>(c->commands), error_id, detail, true);
    std::free(detail);
    for (int i = 0; i < c->commands; ++i) c->cmd[i].expected = 0;
    c->outstanding = 0;
    free_ctb_check(c);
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

// Sending one class command: the access check decides.
void send_class_cmd(ctb *c, rsrc_class_ctrl_t *k) {
    if (acl_check(c, nullptr) == 0)
        cmdu_complete_direct_cmd(c, k);
    else
        cmdu_no_access_rsp(c);
}

}  // namespace

road_class *road_class_of(pv_uint16_t class_id) {
    if (class_id > CDB_max_class_id || class_id == kNoClass) return nullptr;
    if (classes.size() <= class_id) classes.resize(CDB_max_class_id + 1u);
    return &classes[class_id];
}

void road_reset_for_tests() { classes.clear(); }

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

void rtg_route_cmds(gq_elem *first) {
    gq_list local{nullptr, nullptr}, unplaced{nullptr, nullptr};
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
        } else {
            hubd_assert(c->kind != CTB_KIND_DEF_QUERY, c->index, c->kind,
                        "definition query routed");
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
        if (set & ROUTE_LOCAL)
            append(&local, new_elem(c));
        else
            append(&unplaced, new_elem(c));
        e = next;
    }
    for (gq_elem *e = unplaced.head; e != nullptr;) {
        gq_elem *next = e->next;
        ctb *c = take_off(e);
        if ((c->flags & CTB_ONE_NODE) && c->nodes.node != node_number)
            answer_all(c, kErrNodeNotInCluster,
                       mcp_make_ced(c->locale, kMsgNodeNotInCluster, "i",
                                    static_cast<int>(c->nodes.node)));
        else
            answer_not_available(c);
        e = next;
    }
    if (local.head != nullptr) cmd_process_cmds(local.head);
    mcp_complete_response_queue();
}

// ---- Local processing ----

void cmd_process_cmds(gq_elem *list) {
    for (gq_elem *e = list; e != nullptr;) {
        gq_elem *next = e->next;
        ctb *c = e->cmd;
        c->flags &= ~CTB_LOCAL_ONLY;
        hubd_assert((c->kind == CTB_KIND_RM_CMDGRP) && (c->flags & CTB_CLASS_CMD), c->index,
                    c->kind, "local processing of a kind not carried");
        cmd_send_to_RCCP(e);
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

// ---- Direct completion ----

void cmdu_complete_direct_cmd(ctb *c, rsrc_class_ctrl_t *k) {
    hubd_assert(c->kind == CTB_KIND_RM_CMDGRP && (c->flags & CTB_CLASS_CMD), c->index, c->kind,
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
    void *t = xcb_add_buffer(x, 12);
    std::memset(t, 0, 12);
    wr16(t, 0, RMI_TARGET_RCCP);
    wr16(t, 4, k->head.class_id);
    wr32(hdr, 48, length);
    length += 12;
    wr32(hdr, 0, length | 0x2000000);
    wr32(hdr, 4, c->index);
    wr32(hdr, 16, 1);
    x->total_length = length;
    if (!(mgr->rm_flags & RMGR_PROTOCOL_ERROR)) {
        x->next = nullptr;
        x->written = 0;
        if (mgr->rm_out_tail != nullptr)
            static_cast<xcb *>(mgr->rm_out_tail)->next = x;
        else
            mgr->rm_out_head = x;
        mgr->rm_out_tail = x;
        rm_enqueue_cmd(mgr);
    }
    c->flags |= CTB_QUEUED_TO_RM;
}

// ---- The daemon's own answers ----

void cmdu_rm_gone_rsp(ctb *c, const rsrc_mgr_ctrl_t *mgr, int started) {
    hubd_assert((c->flags & CTB_CLASS_CMD) && c->commands == 1, c->index, c->commands,
                "manager-gone answer of a kind not carried");
    const rsrc_class_ctrl_t *k = target_class(c);
    const char *name = mgr != nullptr ? mgr->head.rm_name : rm_name_of(k);
    ctb_cmd &e = c->cmd[0];
    if (!(e.flags & CMD_FINAL_IN)) {
        bool short_text = (c->flags & CTB_LOCAL_SCOPE) || !(hubd_flags & HUBD_CLUSTER_MODE);
        pv_uint32_t error = kErrRmNotAvailable;
        int msg = short_text ? kMsgRmNotAvailable : kMsgRmNotAvailableNode;
        if (started) {
            bool partial = (e.flags & CMD_RSP_IN) != 0;
            error = partial ? kErrRmEndedPartial : kErrRmEndedNoRsp;
            msg = short_text ? (partial ? kMsgRmEnded : kMsgRmNoRsp)
                             : (partial ? kMsgRmEndedNode : kMsgRmNoRspNode);
        }
        ced *d = short_text
                     ? mcp_make_ced(c->locale, msg, "s", name)
                     : mcp_make_ced(c->locale, msg, "si", name, static_cast<int>(node_number));
        e.flags = static_cast<pv_uint16_t>((e.flags & ~CMD_RSP_IN) | CMD_FINAL_IN);
        if (c->outstanding > 0) --c->outstanding;
        if (e.expected > 0) --e.expected;
        if (session_of(c) != nullptr) class_error(c, 0, 1, error, d, e.expected == 0);
        std::free(d);
    }
    if (c->outstanding == 0) free_ctb_check(c);
}

void cmdu_no_access_rsp(ctb *c) {
    hubd_assert(c->commands == 1, c->index, c->commands, "no-access answer of a group");
    ced *d = mcp_make_ced(c->locale, kMsgNoAccess, nullptr);
    ctb_cmd &e = c->cmd[0];
    if (c->outstanding > 0) --c->outstanding;
    if (e.expected > 0) --e.expected;
    if (session_of(c) != nullptr) class_error(c, 0, 1, kErrNoAccess, d, e.expected == 0);
    std::free(d);
    if (c->outstanding == 0) free_ctb_check(c);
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
};

// The checks that tie a class-level response to its ctb and command, in
// the order of the validation: level, tracking index, class, target index,
// a second final answer; then the whole target entry as the ctb's packet
// carries it.
int val_rccp_rsp(const packet &k, tracked *out) {
    if (!k.has(0, sizeof(rmi_response_hdr_t))) return RMPE_BOUNDS;
    rmi_response_hdr_t h;
    std::memcpy(&h, k.p, sizeof h);
    if (h.target.kind != RMI_TARGET_RCCP) return RSPE_LEVEL;
    auto *c = static_cast<ctb *>(
        ptr_for_index(idxctrl_cmd_trkng_blk, static_cast<pv_uint16_t>(h.group_id)));
    if (h.group_id > 0xFFFE || c == nullptr) return RSPE_UNTRACKED;
    if (h.target.class_id != c->target_class) return RSPE_CLASS;
    if (h.cmd_index >= c->commands) return RSPE_TARGET;
    // The manager returns the group's target entry verbatim.
    const xcb *x = c->cmd_buf;
    if (x == nullptr || x->used < 2 || x->entry[x->used - 1].length != sizeof(rmi_target_t) ||
        std::memcmp(x->entry[x->used - 1].data, &h.target, sizeof h.target) != 0)
        return RSPE_ECHO;
    ctb_cmd &e = c->cmd[h.cmd_index];
    if (e.flags & CMD_FINAL_IN) return RSPE_FINAL_AGAIN;
    e.flags |= CMD_RSP_IN;
    *out = {c, &e, target_class(c)};
    return 0;
}

void compl_rccp_rsp(ctb *c, ctb_cmd *e) {
    if (e->expected > 0) --e->expected;
    e->flags = static_cast<pv_uint16_t>((e->flags & ~CMD_RSP_IN) | CMD_FINAL_IN);
    if (c->outstanding > 0) --c->outstanding;
    if (c->outstanding == 0) free_ctb_check(c);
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
    std::memcpy(r + 56, &t.cls->class_handle, sizeof(pv_resource_handle_t));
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
int class_handler(const pv_uint8_t *pkt, pv_uint32_t len, Body body) {
    packet k{pkt, len};
    tracked t{};
    int rc = val_rccp_rsp(k, &t);
    if (rc == RSPE_UNTRACKED) return 0;
    if (rc != 0) return rc;
    rmi_response_hdr_t h;
    std::memcpy(&h, pkt, sizeof h);
    if (int e = body(k, t, h); e != 0) return e;
    if (is_last(h)) compl_rccp_rsp(t.c, t.cmd);
    return 0;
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

int hubrsp_get_attr(rsrc_mgr_ctrl_t *mgr, const pv_uint8_t *pkt, pv_uint32_t len) {
    return class_handler(pkt, len, [mgr](const packet &k, tracked &t, const rmi_response_hdr_t &h) {
        if (!k.has(36, 12)) return static_cast<int>(RMPE_BOUNDS);
        pv_uint32_t data_off = k.u32(36), data_len = k.u32(40), n = k.u32(44);
        if (!k.has(48, pv_uint64_t{24} * n)) return static_cast<int>(RMPE_BOUNDS);
        bool have_data = data_off != RMI_NO_OFFSET && data_len > 0;
        if (have_data && !k.has(data_off, data_len)) return static_cast<int>(RMPE_BOUNDS);
        const bool class_level = (t.c->flags & CTB_CLASS_CMD) != 0;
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
        auto *r = static_cast<unsigned char *>(
            mcprsp_d_common({s, {t.c->peer_id[0], t.c->peer_id[1]}},
                            cmd_vgf_funcs[t.cmd->code % kCmdCodes].code_word, t.cmd->token, 1, size,
                            failed > 0 ? 0x40006u : 0u, nullptr, d, 0, 0));
        std::free(d);
        bool last = is_last(h) && !(t.c->flags & 0x100) && t.cmd->expected == 1;
        wr32(r, 12, last ? HUBCP_RSP_FLAG_LAST : 0);
        std::memcpy(r + 56, &t.cls->class_handle, sizeof(pv_resource_handle_t));
        t.cmd->flags |= CMD_RSP_BUILT;
        wr32(r, 80, 0);
        wr32(r, 84, count);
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

using rsp_handler = int (*)(rsrc_mgr_ctrl_t *, const pv_uint8_t *, pv_uint32_t);
struct rsp_row {
    pv_uint16_t code;
    rsp_handler handler;
};
// Indexed by the code's low 12 bits; rows of commands the daemon does not
// send yet have no handler.
const rsp_row rsp_proc_funcs[37] = {
    {0xFFFF, nullptr},
    {0x4001, nullptr},
    {0x4002, hubrsp_bind_rccp},
    {0x4003, nullptr},
    {0x4004, nullptr},
    {0x4005, nullptr},
    {0x4006, hubrsp_enum_rsrc},
    {0x4007, hubrsp_enum_rsrc},
    {0x4008, nullptr},
    {0x4009, nullptr},
    {0x400A, nullptr},
    {0x400B, nullptr},
    {0x400C, nullptr},
    {0x400D, hubrsp_define_rsrc},
    {0x400E, hubrsp_undefine_rsrc},
    {0x400F, hubrsp_refresh_cfg},
    {0x4010, nullptr},
    {0x4011, nullptr},
    {0x4012, nullptr},
    {0x4013, hubrsp_get_attr},
    {0x4014, nullptr},
    {0x4015, nullptr},
    {0x4016, nullptr},
    {0x4017, nullptr},
    {0x4018, nullptr},
    {0x4019, nullptr},
    {0x401A, nullptr},
    {0x401B, nullptr},
    {0x401C, nullptr},
    {0x401D, nullptr},
    {0x401E, nullptr},
    {0x401F, nullptr},
    {0x4020, nullptr},
    {0x4021, nullptr},
    {0x4022, nullptr},
    {0x4023, nullptr},
    {0x4024, nullptr},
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
    for (pv_uint16_t id = 0; rsrc_class_ctrl_ptrs != nullptr && id <= CDB_max_class_id; ++id) {
        rsrc_class_ctrl_t *k = rsrc_class_ctrl_ptrs[id];
        if (k == nullptr || k->serving_manager != mgr) continue;
        answer_rccp_pending(k);
        road_class *rc = road_class_of(id);
        rc->recovery = 0;
        rc->recovering = 0;
    }
    const idx_table *t = idxctrl_cmd_trkng_blk;
    for (pv_uint32_t i = 0; t != nullptr && i <= t->highest; ++i) {
        auto *c = static_cast<ctb *>(t->slot[i]);
        if (c == nullptr || !(c->flags & CTB_QUEUED_TO_RM) || c->kind != CTB_KIND_RM_CMDGRP)
            continue;
        rsrc_class_ctrl_t *k = class_rec(c->target_class);
        if (k == nullptr || k->serving_manager != mgr) continue;
        cmdu_rm_gone_rsp(c, mgr, 1);
        t = idxctrl_cmd_trkng_blk;
    }
}

}  // namespace

int road_accepts(const ctb *c) {
    if (c->kind != CTB_KIND_RM_CMDGRP || (c->flags & CTB_CLASS_CMD) == 0 || c->commands != 1 ||
        c->local_targets != nullptr || c->peer_targets != nullptr)
        return 0;
    // The class commands whose answers have their handlers.
    switch (c->cmd[0].code) {
        case 9:   // enumerate
        case 14:  // query of the class's persistent attributes
        case 26:  // define
        case 27:  // undefine
        case 28:  // refresh configuration
            return 1;
        default:
            return 0;
    }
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
    cmd_set_route_filter(road_accepts);
    rm_hooks.process_response = hub_process_response;
    rm_hooks.rm_gone = road_rm_gone;
}

int road_tables_empty() {
    for (const idx_table *t : {idxctrl_cmd_trkng_blk, idxctrl_send_msg_blk})
        if (t != nullptr && t->used != 0) return 0;
    return 1;
}
