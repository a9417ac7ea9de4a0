// The local steps of registrations (pre-registration, local registration
// and its completion), unregistrations and partial unregistrations, the
// internal ctbs that carry them, and the room's hook-up.
#include <pv/hubcp_format.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "events/events.h"
#include "net/nlm.h"

namespace {

constexpr pv_uint32_t kErrNoSuchReg = 0x30027;
constexpr int kMsgNoSuchReg = 88;      // 2610-345
constexpr pv_uint16_t kCodeUnreg = 8;  // the command code of 0x10000008
constexpr pv_uint32_t kUnregWord = 0x10000008;

void wr32(unsigned char *p, pv_uint32_t at, pv_uint32_t v) { std::memcpy(p + at, &v, 4); }
pv_uint32_t rd32(const void *p, pv_uint32_t at) {
    pv_uint32_t v;
    std::memcpy(&v, static_cast<const unsigned char *>(p) + at, 4);
    return v;
}

void trace_step(const char *what, const ctb *c) {
    if (trc_on(TRC_REG)) tr_record_printf_1(HUBD_TRC, "reg: %s ctb %u\n", what, c->index);
}

// The 56-byte answer of a registration or unregistration. A peer daemon
// hears only of its registrations (its acknowledgement), never of an
// unregistration.
void answer(ctb *c, pv_uint32_t word, pv_uint32_t token, pv_uint32_t reg_id, pv_uint32_t error,
            bool to_peer) {
    auto *s = static_cast<lccb *>(c->session);
    if (s == nullptr || (is_peer_session(s) && !to_peer)) return;
    ced *d = error != 0 ? mcp_make_ced(c->locale, kMsgNoSuchReg, nullptr) : nullptr;
    auto *rsp = static_cast<unsigned char *>(mcprsp_d_common(
        {s, {c->peer_id[0], c->peer_id[1]}}, word, token, 1, 56, error, nullptr, d, 0, 0));
    std::free(d);
    wr32(rsp, 12, HUBCP_RSP_FLAG_LAST);
    wr32(rsp, 16, reg_id);
}

// An internal ctb of the registration's locale, identity and scope for
// local processing, with buffer bytes of its own; null when none is left.
ctb *internal_for(ctb *x, pv_uint8_t kind, pv_uint32_t size) {
    ctb *n = alloc_ctb(1, x->locale_info, x->locale_info_len, x->identity,
                       (x->flags & CTB_LOCAL_SCOPE) != 0);
    if (n == nullptr) return nullptr;
    n->flags |= CTB_INTERNAL | CTB_LOCAL_ONLY;
    n->peer_group = -1;
    n->kind = kind;
    n->target_class = x->target_class;
    n->buffer = hubd_malloc_clear(size);
    return n;
}

// The step of the road for the room's kinds.
void event_step(gq_elem *e) {
    ctb *c = e->cmd;
    switch (c->kind) {
        case CTB_KIND_REGISTER:
            if (c->flags & CTB_PREP_DUE)
                cmd_pre_register(e);
            else
                cmd_register_local(e);
            break;
        case CTB_KIND_SAMI_START:
            cmd_sami(e);
            break;
        case CTB_KIND_SAMI_STOP:
            cmd_unsami(e);
            break;
        case CTB_KIND_UNREG:
            cmd_unreg(e);
            break;
        default:
            hubd_assert(c->kind == CTB_KIND_PUNREG, c->index, c->kind, "kind of the events room");
            cmd_punreg(e);
    }
}

void session_closed(lccb *s) {
    reg_unreg_event_all(s);
    mcp_ignore_rsps(s);
}

void (*road_undefine)(pv_uint16_t, const pv_resource_handle_t *, pv_uint32_t) = nullptr;

// Undefined resources leave the match sets and the registrations by handle.
void undefined(pv_uint16_t class_id, const pv_resource_handle_t *h, pv_uint32_t n) {
    if (road_undefine != nullptr) road_undefine(class_id, h, n);
    if (n == 0) return;
    sami_undefine_not(h, n);
    const idx_table *t = idxctrl_cmd_trkng_blk;
    for (pv_uint32_t i = 0; t != nullptr && i <= t->highest; ++i) {
        auto *c = static_cast<ctb *>(t->slot[i]);
        if (c == nullptr || c->kind != CTB_KIND_REGISTER || !(c->flags & CTB_EVENT_REG) ||
            c->target_class != class_id || event_reg_of(c) == nullptr)
            continue;
        if (reg_cmd_of(c).word() == HUBCP_CMD_REG_EVENT_HANDLE)
            reg_remove_from_event_rsrc_list(c, h, n);
        t = idxctrl_cmd_trkng_blk;
    }
}

// The registrations linked to v whose answer waited for its monitoring.
void start_settled(var_inst_t *v) {
    for (const reg_link_t *l : links_of(v)->slots)
        if (l != nullptr) reg_answer_when_settled(l->reg);
}

// The kind text of a registration command word.
const char *reg_kind_text(pv_uint32_t word) {
    switch (word) {
        case HUBCP_CMD_REG_EVENT_HANDLE:
            return "Register Event using Resource Handle";
        case HUBCP_CMD_REG_CLASS_EVENT:
            return "Register Class Event";
        case HUBCP_CMD_REG_EVENT_SELECT:
            return "Register Event using Attribute Selection";
        default:
            return "unknown event registration command";
    }
}

// "regs": per registration 328 (its kind, class, identifiers, counts,
// options and texts), 329 its selection, 330 the number of its event
// resources, per resource 331 its handle and 333 the cached attributes of
// its instance, and 332 per linked variable.
void dump_regs() {
    const idx_table *t = idxctrl_cmd_trkng_blk;
    for (pv_uint32_t i = 0; t != nullptr && i <= t->highest; ++i) {
        auto *c = static_cast<ctb *>(t->slot[i]);
        if (c == nullptr || c->kind != CTB_KIND_REGISTER || !(c->flags & CTB_EVENT_REG) ||
            event_reg_of(c) == nullptr)
            continue;
        const event_reg_t *b = event_reg_of(c);
        reg_cmd k = reg_cmd_of(c);
        const rsrc_class_ctrl_t *cls = rsrc_class_ctrl_ptrs[c->target_class];
        const pv_uint32_t ids[4] = {c->index, c->sequence, k.reg_id(), c->flags};
        const pv_uint32_t counts[2] = {b->count, static_cast<pv_uint32_t>(b->links.size())};
        const pv_uint32_t options = k.options();
        std::string opts;
        if (options & MC_REG_OPTS_IMMED_EVAL) opts += "MC_REG_OPTS_IMMED_EVAL ";
        if (options & MC_REG_OPTS_REARM_EVENT) opts += "MC_REG_OPTS_REARM_EVENT ";
        if (options & MC_REG_OPTS_KEEP_REG) opts += "MC_REG_OPTS_KEEP_REG ";
        const auto *s = static_cast<const lccb *>(c->session);
        const char *texts[5] = {reg_kind_text(k.word()), cls != nullptr ? cls->name : "", k.expr(),
                                k.rearm() != nullptr ? k.rearm() : "",
                                s != nullptr && s->prog_name != nullptr ? s->prog_name : ""};
        auto len = [](const char *x) { return static_cast<int>(std::strlen(x)) + 1; };
        tr_record_data_1(HUBD_TRC, 328, 9, texts[0], len(texts[0]), texts[1], len(texts[1]), ids,
                         16, counts, 8, &options, 4, opts.c_str(), len(opts.c_str()), texts[2],
                         len(texts[2]), texts[3], len(texts[3]), texts[4], len(texts[4]));
        if (const char *sel = reg_selection_of(c); sel != nullptr) {
            const auto room = static_cast<size_t>(c->cmd_buf->entry[1].length);
            const auto n = static_cast<int>(strnlen(sel, room));
            if (n > 0) tr_record_data_1(HUBD_TRC, 329, 1, sel, n);
        }
        tr_record_data_1(HUBD_TRC, 330, 1, &b->count, 4);
        for (const event_rsrc_cb *r = b->head.next; r != &b->head; r = r->next) {
            tr_record_data_1(HUBD_TRC, 331, 1, &r->rhcb->handle, 20);
            if (const auto *ri = static_cast<const rsrc_inst_t *>(r->rhcb->instance))
                for (const cached_pattr_t *e : ri->pattrs)
                    if (e != nullptr) dump_cached_pattr(e, 333);
        }
        for (const reg_link_t *l : b->links) dump_instance(l->var, 332);
    }
}

}  // namespace

ctb *elem_take_off(gq_elem *e) {
    ctb *c = e->cmd;
    --c->use_count;
    free_element(POOL_GENERIC_Q, e);
    return c;
}

void elem_requeue(gq_elem *e) {
    e->cmd->flags |= CTB_ON_ROUTING;
    queue_append(routing_queue.head, routing_queue.tail, e);
}

void cmd_pre_register(gq_elem *e) {
    ctb *x = e->cmd;
    x->flags &= ~(CTB_PREP_DUE | CTB_LOCAL_ONLY);
    // Its connection closed while it waited on the routing queue.
    if (x->session == nullptr) {
        elem_take_off(e);
        free_ctb_check(x);
        return;
    }
    const bool peer = is_peer_session(static_cast<lccb *>(x->session));
    if (peer && !reg_peer_record_sound(x)) {
        // A daemon of this system never sends it: dropped, never fatal.
        trace_step("peer registration that does not hold together dropped", x);
        elem_take_off(e);
        free_ctb_check(x);
        return;
    }
    reg_cmd q = reg_cmd_of(x);
    q.set(16, x->index);
    pv_uint32_t error = 0;
    bool answer_later = false;
    // A peer daemon's registration of resources: it names them by handle,
    // and sends the same id again for new resources of this node, which
    // then join the registration made first.
    const bool peer_rsrcs = peer && !(x->flags & CTB_CLASS_CMD);
    if (peer_rsrcs && x->local_targets == nullptr) {
        trace_step("peer registration without resources here", x);
    } else if (peer_rsrcs && reg_check_for_prior_reg(x, q) == 0) {
        trace_step("merged into its prior registration", x);
    } else if (reg_register(x, q) != 0) {
        // An id out of range or in use is the client's error, never fatal.
        error = kErrNoSuchReg;
    } else {
        x->flags |= CTB_EVENT_REG;
        trace_step("pre-registered", x);
        if (x->local_targets != nullptr || x->peer_targets != nullptr ||
            (x->flags & CTB_CLASS_CMD)) {
            // A registration whose resources are known here is answered
            // once their attributes are cached and their monitoring
            // started: a command the client sends after the answer must
            // not reach the manager before the monitoring does.
            answer_later = x->local_targets != nullptr || (x->flags & CTB_CLASS_CMD);
            // A peer's registration is carried out on this node alone.
            if (peer) x->flags |= CTB_LOCAL_ONLY;
            elem_requeue(e);
            e = nullptr;
            // Its resources belong to the registration: all that a peer
            // named (which leave it, when undefined or refused, as a
            // client's do), and the one a client's handle names, on this
            // node or another (whose leaving then reports it).
            auto *t = static_cast<rhcl *>(x->local_targets);
            if (peer_rsrcs) {
                reg_add_targets_to_event_rsrc_list(x, t, 0);
            } else if (q.word() == HUBCP_CMD_REG_EVENT_HANDLE) {
                auto *far = static_cast<rhcl *>(x->peer_targets);
                pv_uint32_t n = (t != nullptr ? t->count : 0) + (far != nullptr ? far->count : 0);
                hubd_assert(n == 1, x->index, n, "registration by handle targets");
                reg_add_targets_to_event_rsrc_list(x, t != nullptr ? t : far, 0);
            }
        } else {
            cmdu_make_sami_cmd(x, (q.options() & MC_REG_OPTS_KEEP_REG) ? 1 : 0, -1,
                               reg_selection_of(x));
            x->flags |= CTB_SAMI_STARTED;
        }
    }
    if (answer_later)
        event_reg_of(x)->answer_due = true;
    else
        answer(x, q.word(), q.token(), q.reg_id(), error, true);
    if (e != nullptr) elem_take_off(e);
    if (!(x->flags & CTB_EVENT_REG)) free_ctb_check(x);
}

void reg_answer(ctb *x) {
    event_reg_t *b = event_reg_of(x);
    if (b == nullptr || !b->answer_due) return;
    b->answer_due = false;
    for (reg_link_t *l : b->links) l->answer_due = false;
    reg_cmd q = reg_cmd_of(x);
    trace_step("answered", x);
    answer(x, q.word(), q.token(), q.reg_id(), 0, true);
}

void cmd_register_local(gq_elem *e) {
    ctb *x = elem_take_off(e);
    x->flags &= ~CTB_LOCAL_ONLY;
    if (!(x->flags & CTB_EVENT_REG)) {
        free_ctb_check(x);
        return;
    }
    hubd_assert(x->local_targets != nullptr || (x->flags & CTB_CLASS_CMD), x->index, x->flags,
                "local registration without targets");
    trace_step("local registration", x);
    // The targets routed here are this pass's: the persistent attributes
    // its events return are cached for them before they are linked.
    reg_cmd q = reg_cmd_of(x);
    rsrc_class_ctrl_t *k = rsrc_class_ctrl_ptrs[x->target_class];
    pv_uint32_t pending = 0;
    if (q.count() > 0) {
        std::vector<rsrc_inst_t *> insts;
        auto instance_of = [&](char kind, rsrc_hndl_cb *r) {
            auto *ri = static_cast<rsrc_inst_t *>(r->instance);
            return ri != nullptr ? ri : inst_get_rsrc_inst(k, kind, r);
        };
        if (auto *t = static_cast<rhcl *>(x->local_targets))
            for (pv_uint32_t i = rhcl_next(t); i < t->count; ++i)
                insts.push_back(instance_of('d', t->entry[i].rhcb));
        else if ((x->flags & CTB_CLASS_CMD) && !(x->flags & (CTB_CLASS_REG_HERE | CTB_WAIT_PATTR)))
            insts.push_back(instance_of('D', inst_class_rhcb(k)));
        if (!insts.empty()) {
            std::vector<pv_uint32_t> ids(q.count());
            for (pv_uint32_t i = 0; i < q.count(); ++i) ids[i] = q.id(i);
            for (size_t i = 0; i < insts.size(); ++i)
                insts[i]->chain = i + 1 < insts.size() ? insts[i + 1] : nullptr;
            pending =
                inst_request_pattr_caching(insts[0], static_cast<pv_uint32_t>(insts.size()),
                                           q.kind() == 'D' ? 'P' : 'p', q.count(), ids.data());
        }
    }
    if (auto *t = static_cast<rhcl *>(x->local_targets)) rhcl_set_next(t, t->count);
    if (x->flags & CTB_WAIT_PATTR) return;
    // Nothing to wait for when no enable is outstanding on the class: the
    // wake-up that would end the wait has been given already.
    if (pending == 0 || road_class_of(x->target_class)->caching == 0) {
        cmd_register_local_cmplt(x);
        return;
    }
    trace_step("waiting for caching", x);
    sched_wait(cmd_send_pending_pac, k, reinterpret_cast<sched_arg>(x));
    x->flags |= CTB_WAIT_PATTR;
}

void cmd_send_pending_pac(const void *, sched_arg arg, sched_arg) {
    auto *x = reinterpret_cast<ctb *>(arg);
    trace_step("caching done", x);
    x->flags &= ~CTB_WAIT_PATTR;
    // Unregistered meanwhile: its caching was released then.
    if (x->flags & CTB_EVENT_REG)
        cmd_register_local_cmplt(x);
    else
        free_ctb_check(x);
}

void cmd_register_local_cmplt(ctb *x) {
    trace_step("local registration complete", x);
    reg_cmd q = reg_cmd_of(x);
    event_reg_t *b = event_reg_of(x);
    rsrc_class_ctrl_t *k = rsrc_class_ctrl_ptrs[x->target_class];
    std::vector<var_inst_t *> vars;
    std::vector<rsrc_inst_t *> uncached;
    // Undefined resources named by handle (one of a client's, any of a
    // peer's) leave the registration once linked.
    std::vector<pv_resource_handle_t> undefined_rs;
    if (auto *t = static_cast<rhcl *>(x->local_targets)) {
        pv_uint32_t next = rhcl_next(t);
        for (pv_uint32_t i = b->processed; i < next; ++i) {
            rsrc_hndl_cb *r = t->entry[i].rhcb;
            bool defined = r->flags < RHCB_UNDEFINED;
            if (defined || q.word() != HUBCP_CMD_REG_EVENT_SELECT) {
                vars.push_back(inst_find_var_inst(k, q.attr_id(), 'd', r));
                if (!defined) undefined_rs.push_back(r->handle);
            } else if (q.count() > 0 && r->instance != nullptr) {
                // Never linked: what was cached for it goes now.
                uncached.push_back(static_cast<rsrc_inst_t *>(r->instance));
            }
        }
        reg_release_caching(x, uncached);
        b->processed = next;
        if (next == t->count) {
            free_rhcl(t);
            x->local_targets = nullptr;
            b->processed = 0;
        }
    }
    if (x->flags & CTB_CLASS_CMD) {
        vars.push_back(inst_find_var_inst(k, q.attr_id(), 'D', inst_class_rhcb(k)));
        x->flags |= CTB_CLASS_REG_HERE;
    }
    std::vector<var_inst_t *> start = reg_assgn_insts(q, vars);
    if (!start.empty()) {
        for (size_t i = 0; i < start.size(); ++i)
            start[i]->chain = i + 1 < start.size() ? start[i + 1] : nullptr;
        cmdu_start_monitor(1, x->target_class, start[0], static_cast<pv_uint32_t>(start.size()));
    }
    if (!undefined_rs.empty())
        reg_remove_from_event_rsrc_list(x, undefined_rs.data(),
                                        static_cast<pv_uint32_t>(undefined_rs.size()));
}

void cmd_unreg(gq_elem *e) {
    ctb *u = elem_take_off(e);
    const void *rec = u->cmd_buf->entry[0].data;
    if (u->cmd_buf->entry[0].length < 16) {
        // A peer's that is too short to name a registration.
        trace_step("unregistration without its id dropped", u);
        free_ctb_check(u);
        return;
    }
    pv_uint32_t word = rd32(rec, 4), token = rd32(rec, 8), id = rd32(rec, 12);
    auto *s = static_cast<lccb *>(u->session);
    pv_uint32_t error = kErrNoSuchReg;
    if (s != nullptr) {
        unlink_outs outs;
        if (ctb *r = reg_unreg_event(s, id, &outs); r != nullptr) {
            error = 0;
            r->flags &= ~CTB_EVENT_REG;
            reg_release(r, &outs);
            cmdu_make_runreg_cmd(r);
            if (r->flags & CTB_SAMI_STARTED) cmdu_make_sami_cmd(r, 0, -1, nullptr);
            ctb_unlink(r);
            r->session = nullptr;
            free_ctb_check(r);
        }
    }
    trace_step(error == 0 ? "unregistered" : "unregistration of no registration", u);
    answer(u, word, token, id, error, false);
    free_ctb_check(u);
}

void cmd_punreg(gq_elem *e) {
    ctb *p = elem_take_off(e);
    ctb *r = nullptr;
    bool peers = false;
    if (const void *rec = p->buffer) {
        // The daemon's own names its registration by index and sequence
        // number: it may have gone (or its index been reused) meanwhile.
        r = get_reg_ctb(nullptr, rd32(rec, 0), 0);
        if (r != nullptr && (r->kind != CTB_KIND_REGISTER || r->sequence != rd32(rec, 4)))
            r = nullptr;
    } else if (auto *s = static_cast<lccb *>(p->session);
               s != nullptr && p->cmd_buf != nullptr && p->cmd_buf->entry[0].length >= 16) {
        // A peer's names it by the id it registered it with.
        r = get_reg_ctb(s, rd32(p->cmd_buf->entry[0].data, 12), 0);
        peers = true;
    }
    if (r != nullptr && (r->flags & CTB_EVENT_REG) && r->session != nullptr) {
        unlink_outs outs;
        if (reg_punreg_event(p, r, &outs) != nullptr) reg_release(r, &outs);
        // The peer took them out of its list already.
        if (peers) reg_drop_targets_from_event_rsrc_list(r, static_cast<rhcl *>(p->local_targets));
    }
    trace_step("partial unregistration", p);
    free_ctb_check(p);
}

namespace {

// The partial unregistration of x, or false while no ctb is left.
bool make_punreg(ctb *x, const std::vector<rsrc_hndl_cb *> &removed) {
    ctb *p = internal_for(x, CTB_KIND_PUNREG, 8);
    if (p == nullptr) return false;
    wr32(static_cast<unsigned char *>(p->buffer), 0, x->index);
    wr32(static_cast<unsigned char *>(p->buffer), 4, x->sequence);
    // For the peers: the id under which they registered it.
    p->cmd[0].code = kCodeUnreg;
    wr32(ctb_record(p, 16), 12, x->index);
    auto n = static_cast<pv_uint32_t>(removed.size());
    rhcl *here = alloc_rhcl(n), *there = alloc_rhcl(n);
    rhcl_set_next(here, 0);
    rhcl_set_next(there, 0);
    // Each block's reference passes from the event resource list; this
    // node's resources are unlinked here, the others' on their nodes.
    for (rsrc_hndl_cb *r : removed) {
        pv_uint32_t node = r->handle.header >> 16;
        bool local = (x->flags & CTB_LOCAL_SCOPE) ||
                     node == static_cast<pv_uint32_t>(node_number) || node == 0xFFFF;
        rhcl *t = local ? here : there;
        rhcl_entry &en = t->entry[t->count++];
        en.rhcb = r;
        rhcl_set_entry(en, 0, 0);
    }
    p->local_targets = here;
    if (there->count > 0) {
        p->peer_targets = there;
        p->flags = (p->flags & ~CTB_LOCAL_ONLY) | (x->flags & CTB_MTYPE_MASK);
    } else {
        free_rhcl(there);
    }
    mcp_queue_for_routing(p);
    return true;
}

// The unregistration of x on the peers, or false while no ctb is left.
bool make_runreg(ctb *x) {
    const bool one = (x->flags & CTB_ONE_NODE2) != 0;
    const auto *map = one ? nullptr : static_cast<const node_list_map *>(x->nodes2.list);
    if (!one && map == nullptr) return true;  // registered with no peer
    ctb *u = alloc_ctb(1, x->locale_info, x->locale_info_len, x->identity,
                       (x->flags & CTB_LOCAL_SCOPE) != 0);
    if (u == nullptr) return false;
    u->flags |= CTB_INTERNAL | (x->flags & CTB_MTYPE_MASK);
    u->peer_group = -1;
    u->kind = CTB_KIND_UNREG;
    u->target_class = x->target_class;
    u->cmd[0].code = kCodeUnreg;
    unsigned char *b = ctb_record(u, 16);
    wr32(b, 4, kUnregWord);
    wr32(b, 12, x->index);  // the id under which the peers registered it
    if (one) {
        u->nodes2.node = x->nodes2.node;
        u->flags |= CTB_ONE_NODE2;
    } else {
        size_t size = sizeof(node_list_map) + sizeof(pv_uint32_t) * static_cast<size_t>(map->words);
        u->nodes2.list = hubd_malloc(size);
        std::memcpy(u->nodes2.list, map, size);
    }
    mcp_queue_for_routing(u);
    return true;
}

// Registrations kept in the table for their commands that wait, and how
// many wait for each.
std::unordered_map<ctb *, size_t> held;

// Makes a command of registration x now or, while no ctb is left (or own
// commands wait before it), once one frees, in order with the others;
// skipping it would leave the resources monitored here or on a peer for
// no one. x keeps its place in the table until then: the peers know it by
// its index, and a registration that took the index over must not lose
// its resources to the old one's late unregistration.
void make_or_wait(ctb *x, std::function<bool(ctb *)> make) {
    if (road_drafts_waiting() == 0 && make(x)) return;
    if (trc_on(TRC_REG))
        tr_record_printf_1(HUBD_TRC, "events: own command of ctb %u waits for a ctb\n",
                           static_cast<unsigned>(x->index));
    if (held[x]++ == 0) ++x->use_count;
    auto in_caller = std::make_shared<bool>(true);
    road_when_ctb_frees([x, make = std::move(make), in_caller] {
        if (!make(x)) return false;
        if (--held[x] == 0) {
            held.erase(x);
            --x->use_count;
            // Made at once, the caller still works on x and frees it.
            if (!*in_caller) free_ctb_check(x);
        }
        return true;
    });
    *in_caller = false;
}

}  // namespace

void cmdu_make_punreg_cmd(ctb *x, const std::vector<rsrc_hndl_cb *> &removed) {
    make_or_wait(x, [removed](ctb *r) { return make_punreg(r, removed); });
}

void cmdu_make_runreg_cmd(ctb *x) { make_or_wait(x, make_runreg); }

void events_start() {
    pool_set_element_size(POOL_ERCB, sizeof(event_rsrc_cb));
    road_set_event_step(event_step);
    inst_set_evaluator([](var_inst_t *const *vars, size_t n) { evgen_eval(vars, n, -1); });
    inst_set_start_settled(start_settled);
    cci_set_close_handler(session_closed);
    if (rm_hooks.undefine_notify != undefined) road_undefine = rm_hooks.undefine_notify;
    rm_hooks.undefine_notify = undefined;
    // A manager that is back starts the match sets of its classes again,
    // within the class's recovery.
    inst_set_class_back(sami_re_enable_notification);
    rm_hooks.match_set_change = [](const pv_uint32_t ids[2], const pv_resource_handle_t *h,
                                   int change) {
        sami_match_rsp(ids[0], ids[1], h, 1, change, 0, nullptr);
    };
    set_onetime_dump(DUMP_REG_EVENTS, dump_regs);
    sami_start();
}
