/*
 * Drives commands that this node must carry out itself. A list is sorted by command kind, and a
 * class or resource command goes to completion only when the class, or all of its live targets,
 * are bound or stale. Until then it sits on a queue of its class, or on one of the manager when
 * its packet is still being written. The code that drains a queue empties it first and then runs
 * the commands again, so the send functions must cope with being entered several times for one
 * command. Progress is kept in flags on the command, its target entries and the resource control
 * blocks.
 */
#include "road/local.h"

#include <cstdlib>

#include "clients/acl.h"
#include "road/classcmd.h"
#include "road/complete.h"
#include "road/inst.h"

using namespace road_detail;

namespace road_detail {
// Null until road_set_event_step installs a step; cmd_process_cmds tests it before calling.
void (*event_step)(gq_elem *e) = nullptr;
}  // namespace road_detail

namespace {
bool of_events(pv_uint8_t kind) {
    return kind == CTB_KIND_REGISTER || kind == CTB_KIND_SAMI_START || kind == CTB_KIND_SAMI_STOP ||
           kind == CTB_KIND_UNREG || kind == CTB_KIND_PUNREG;
}

// The internal flag alone is not enough: the command must also carry an identity and be a handle
// fetch or a validation. Other internal commands are checked as the daemon's own.
bool made_for_a_client(const ctb *c) {
    return (c->flags & CTB_INTERNAL) && c->identity != nullptr &&
           ((c->flags & kCtbFetchEnum) != 0 || is_validation(c));
}

// What a command gets when the daemon has no ctb left for the manager
// command it needs.
ced *no_ctb_detail(const ctb *c) {
    return mcp_make_ced(c->locale, kMsgInternalError, "iis", static_cast<int>(kCtbTableSlots),
                        static_cast<int>(ctbs_in_use()), "ctb table");
}

// Sending one class command: the access check decides. An enumeration or
// a validation that the daemon makes for a client's command is the
// client's request, under the client's identity and the command's own
// rights.
void send_class_cmd(ctb *c, rsrc_class_ctrl_t *k) {
    int refused = 0;
    if (made_for_a_client(c)) {
        // The flag is off only while acl_check runs, so that the check sees a client's command. It
        // must be back before the refusal branch below, which picks the internal or the client
        // answer by it.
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

void road_set_event_step(void (*step)(gq_elem *e)) { event_step = step; }
int road_has_event_step() { return event_step != nullptr; }

// Hands each element to the step for its kind. The successor is read first, because a step may
// take the element off or append it to another queue, which changes its next pointer.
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
        // Cleared only after the event branch, whose step still needs it. With no step installed
        // an event kind also gets here and then stops at the assertion below.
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
        // Tested before the class and resource branches because the targets are not known until
        // the handles are fetched. cmd_fetch_handles clears the flag, so the command does not
        // fetch twice.
        if (c->flags & CTB_PREP_DUE)
            cmd_fetch_handles(e);
        else if (c->flags & CTB_CLASS_CMD)
            cmd_send_to_RCCP(e);
        else
            cmd_send_to_RCP(e);
        e = next;
    }
    // Run once after the whole list, so that answers produced by all the steps are completed
    // together.
    mcp_complete_response_queue();
}

void cmd_send_to_RCCP(gq_elem *e) {
    ctb *c = e->cmd;
    rsrc_class_ctrl_t *k = target_class(c);
    road_class *rc = road_class_of(k->head.class_id);
    // A stale class counts as ready: its commands go on to the access check and completion without
    // waiting for a bind.
    if ((rc->flags & ROAD_RCCP_BOUND) || (k->class_flags & CLASS_STALE)) {
        take_off(e);
        send_class_cmd(c, k);
        return;
    }
    if (trc_on(TRC_CMDPROC))
        tr_record_printf_1(HUBD_TRC, "cmdproc: ctb %u waits for the bind of class %u\n", c->index,
                           k->head.class_id);
    // Queue before binding: with no manager, or a failed start, cmd_bind_to_RCCP answers the
    // pending queue at once, and this command has to be on it.
    append(&rc->rccp_pending, e);
    cmd_bind_to_RCCP(k);
}

void cmd_send_pending_to_RCCP(rsrc_class_ctrl_t *k) {
    road_class *rc = road_class_of(k->head.class_id);
    hubd_assert((rc->flags & ROAD_RCCP_BOUND) || (k->class_flags & CLASS_STALE), k->head.class_id,
                rc->flags, "pending class commands of an unbound class");
    gq_elem *e = rc->rccp_pending.head;
    // The queue is detached before the walk, so a command appended meanwhile starts a new list and
    // does not disturb this one.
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
    // One bind request serves the whole class; later commands just join rccp_pending. The flag is
    // set only once a manager is known, so the path without a manager leaves it clear.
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
        // With nothing queued there is nobody to answer, and the bind entry stays counted.
        // Otherwise the count drops by one, for the entry added just above, before the waiting
        // commands are answered.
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

// Handle and access errors of a client's resource command: each target in
// error answers every command from its command index on.
void return_rh_errors(ctb *c) {
    // Example: with 3 commands and a target at command index 1, commands 1 and 2 each get an error
    // and lose one expected answer, and outstanding falls by 2. The entry then moves to index 3
    // and is marked done, so a later pass skips it.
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
            // The counters drop even when the client's session is gone; only the answer itself
            // depends on the session.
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

// Sorts the targets by their present state and then answers, binds, parks or sends the command. It
// is entered again from both drains, so nothing may be assumed from an earlier pass except what
// the entry flags record.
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
    // Live counts every target that can still be carried out. Example: one denied, one unbound,
    // one with its bind sent and one bound give errors 1, to_bind 1, waiting 1 and live 3: the
    // error is answered now and the command waits for the rest.
    pv_uint32_t errors = 0, to_bind = 0, waiting = 0, stale = 0, live = 0;
    for (pv_uint32_t i = rhcl_next(t); i < t->count; ++i) {
        rhcl_entry &x = t->entry[i];
        pv_uint16_t f = rhcl_entry_flags(x);
        if (f & TGT_DONE) continue;
        rsrc_hndl_cb *r = x.rhcb;
        // The verdict is stored in the entry, so a target is checked once however often the
        // command comes back. An internal command is checked at once, a client's only when the
        // target is bound or stale.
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
            // The daemon's own stop for a resource the manager still has
            // bound goes to it; anything else for it is a handle error (an
            // index from before the manager's restart names nothing now).
            if ((f & TGT_NO_CALL) && (r->flags & RHCB_BOUND)) {
                ++live;
            } else {
                set_entry_flags(x, f | TGT_HANDLE_ERROR);
                ++errors;
            }
        } else if (r->flags & RHCB_BIND_SENT) {
            // Another command, or an earlier pass, has already asked for this bind; asking again
            // would give the resource a second token.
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
            // No target is left to send, so the list is moved to its end and the command is
            // finished here.
            rhcl_set_next(t, t->count);
            take_off(e);
            free_ctb_check(c);
            return;
        }
    }
    hubd_assert(stale == 0 || (to_bind == 0 && waiting == 0), c->index, stale,
                "stale targets beside targets to bind");
    // On failure no bind flag has been set, since cmd_bind_to_RCP returns before touching the
    // targets. The whole command can therefore be answered with the limit error.
    if (to_bind > 0 && !cmd_bind_to_RCP(c, to_bind)) {
        take_off(e);
        answer_all(c, kErrDaemonLimit, no_ctb_detail(c));
        return;
    }
    // Both drains clear their flag before calling, so a flag found here means the command is
    // already recorded as waiting and must not be queued a second time.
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
            // The manager keeps the two ends as untyped pointers. Both are written back after the
            // append, because an append to an empty list changes the head as well as the tail.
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
    // Some bind is still open. The flag and the queue go together: cmd_send_pending_to_RCP clears
    // the one while emptying the other.
    c->flags |= CTB_RCP_PENDING;
    append(&rc->rcp_pending, e);
}

void cmd_send_pending_to_RCP(rsrc_class_ctrl_t *k) {
    road_class *rc = road_class_of(k->head.class_id);
    gq_elem *e = rc->rcp_pending.head;
    // Detached first because a command with binds still open appends itself to rcp_pending again.
    // On the same list the walk could meet it a second time.
    rc->rcp_pending = {nullptr, nullptr};
    while (e != nullptr) {
        gq_elem *next = e->next;
        // Must come before the call; otherwise cmd_send_to_RCP would take the command for one
        // already queued and drop the element without sending.
        e->cmd->flags &= ~CTB_RCP_PENDING;
        cmd_send_to_RCP(e);
        e = next;
    }
}

void cmd_send_stalled_to_RCP(rsrc_mgr_ctrl_t *mgr) {
    auto *e = static_cast<gq_elem *>(mgr->rm_stalled_head);
    // Emptied first for the same reason as the pending queue: a command whose packet is still
    // being written stalls again, on the new list.
    mgr->rm_stalled_head = mgr->rm_stalled_tail = nullptr;
    while (e != nullptr) {
        gq_elem *next = e->next;
        e->cmd->flags &= ~CTB_STALLED;
        cmd_send_to_RCP(e);
        e = next;
    }
}

// Builds one bind command for up to n targets. The record count is at offset 8 and the records
// start at 12, each a 20-byte handle and a 4-byte token. For n = 2 the size is 64: records at 12
// and 36, tokens at 32 and 56.
bool cmd_bind_to_RCP(ctb *c, pv_uint32_t n) {
    pv_uint32_t size = 24 * n + 16;
    void *p = nullptr;
    ctb *b = own_class_cmd(c->target_class, c, size, RMI_CMD_BIND_RCP, n, &p);
    if (b == nullptr) return false;
    rhcl *t = local_list(c);
    pv_uint32_t written = 0;
    for (pv_uint32_t i = rhcl_next(t); i < t->count && written < n; ++i) {
        rsrc_hndl_cb *r = t->entry[i].rhcb;
        // Setting RHCB_BIND_SENT below also makes this skip a resource that appears twice in the
        // list, so fewer than n records may be written. That is why the packet gets written and
        // not n.
        if (r->flags & (RHCB_BIND_SENT | RHCB_BOUND)) continue;
        if (rhcl_entry_flags(t->entry[i]) & (TGT_ACCESS_DENIED | TGT_HANDLE_ERROR)) continue;
        pv_uint32_t token = next_token++;
        // After 0xFFFFFFFF the counter goes to 1, so a wrap never hands out token 0.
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
    // The selection text travels in the last buffer entry. Clearing the entry moves ownership
    // here, so the text is freed once, on both the failure path and the normal one.
    xcb_entry &sel = b->entry[b->allocated - 1];
    auto *text = static_cast<char *>(sel.data);
    sel = {0, nullptr, 0};
    auto len = static_cast<pv_uint32_t>(std::strlen(text));
    // An empty selection needs only the 8 leading bytes. Otherwise len + 13 is rounded up to a
    // multiple of 8: a length of 10 gives 24, which holds the 8 bytes, the text and its
    // terminator.
    pv_uint32_t size = len == 0 ? 8 : ((len + 13u + 7u) & ~7u);
    void *p = nullptr;
    ctb *n = cmdu_make_common_cmd(x->target_class, x, size, &p);
    if (n == nullptr) {
        std::free(text);
        answer_all(x, kErrDaemonLimit, no_ctb_detail(x));
        return;
    }
    n->flags |= CTB_CLASS_CMD | kCtbFetchEnum;
    // Index and sequence together tie the enumeration to the command it is made for.
    n->peer_id[0] = x->index;
    n->peer_id[1] = x->sequence;
    if (x->flags & kMtypeSub) {
        if (x->flags & CTB_ONE_NODE) {
            n->nodes.node = x->nodes.node;
            n->flags |= CTB_ONE_NODE;
        } else {
            // The list is handed over, not shared: clearing the old pointer leaves the new command
            // as its only holder. A single node is a plain value and is just copied.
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

// ---- Validation of resource handles ----

void cmd_valrh(gq_elem *e) {
    ctb *x = take_off(e);
    const auto *rec = static_cast<const val_handles_rec *>(x->cmd_buf->entry[0].data);
    hubd_assert(rec->bad_count > 0 || rec->group_count > 0, x->index, 0,
                "validation without handles");
    // Malformed handles are answered at once. The last of them closes the answer only when there
    // are no groups, whose results would still follow.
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
                // The group's packet has its handle count at offset 8 and 20-byte handles from 12,
                // so handle 2 is at 52.
                auto count = rd32(grp.cmd, 8);
                for (pv_uint32_t i = 0; i < count; ++i) {
                    pv_resource_handle_t h;
                    std::memcpy(&h, static_cast<const pv_uint8_t *>(grp.cmd) + 12 + 20 * i,
                                sizeof h);
                    // The last handle of the last group ends the answer only if nothing is
                    // outstanding. If group 0 was sent and group 1 of 2 fails here, outstanding is
                    // 1 and the end is left to group 0's answer.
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
        // Counts only groups that got a command, so zero after the loop means nothing is left to
        // wait for and the client's command can be finished.
        ++x->outstanding;
        mcp_make_cmd_grp_pkt_hdr(n);
    }
    if (x->outstanding == 0) free_ctb_check(x);
}
