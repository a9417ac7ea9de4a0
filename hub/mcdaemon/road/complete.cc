/*
 * Completes commands for their manager and makes the daemon's own answers when no manager can give
 * them. A direct command gets its target list, or a multi-command its bound resource names, and
 * its packets are queued to the manager; if the manager is gone, the command goes to
 * cmdu_rm_gone_rsp instead. The answer paths bring the expected and outstanding counts down before
 * the ctb is let go. Commands made while a class recovers are counted in its road record, and the
 * last one to leave triggers the recovery-complete message.
 */
#include "road/complete.h"

#include <cstdlib>
#include <vector>

#include "road/fetch.h"
#include "road/inst.h"

using namespace road_detail;

namespace road_detail {

// Null until road_set_match_answer installs a function, so it is tested before each call.
match_answer_fn match_answer = nullptr;
bool is_match_start(const ctb *c) {
    return (c->flags & CTB_INTERNAL) && c->commands == 1 &&
           c->cmd[0].code == RMI_CMD_START_MATCH_SET;
}

}  // namespace road_detail

void road_set_match_answer(match_answer_fn fn) { match_answer = fn; }

namespace {

// A command made while its class was refreshing is no longer awaited
// (queued for the manager, or ended without reaching it); after the last
// one the manager hears that the class's recovery is complete.
void recovering_done(ctb *c) {
    if (!(c->flags & CTB_RECOVERING)) return;
    // Cleared before the count is touched, so that a ctb is counted off once even though both
    // queuing and release come through here. With recovering at 2, the first ctb leaves 1 and
    // returns; the second reaches 0 and sends the message.
    c->flags &= ~CTB_RECOVERING;
    road_class *rc = road_class_of(c->target_class);
    if ((rc->recovery & ROAD_RECOV_SENT) || rc->recovering == 0) return;
    if (--rc->recovering != 0) return;
    rsrc_mgr_ctrl_t *mgr = target_class(c)->serving_manager;
    if (mgr != nullptr && !(mgr->rm_flags & (RMGR_PROTOCOL_ERROR | RMGR_GONE)))
        hub_queue_recov_cmplt_to_rm(mgr, c->target_class);
    // Set even when no manager could be told, so the message is not attempted again on this record
    // while the bit stands.
    rc->recovery |= ROAD_RECOV_SENT;
}

}  // namespace

namespace road_detail {

// Lets go of a ctb whose answers are done. The fetch flag and the parent's id are copied out
// first, because free_ctb_check may free the ctb; the parent is told only when that call returns
// 1. Callers must not touch c afterwards.
void release(ctb *c) {
    recovering_done(c);
    if (is_validation(c) && c->outstanding == 0 && c->use_count == 0) validation_ended(c);
    bool fetch = (c->flags & kCtbFetchEnum) != 0;
    pv_uint32_t parent[2] = {c->peer_id[0], c->peer_id[1]};
    if (free_ctb_check(c) == 1 && fetch) cmd_fetch_handles_complete(parent[0], parent[1]);
}

// Ends every command of the ctb with the same error. Takes over detail, which all the responses
// share and which is freed here once they are built; without a session no response is built, but
// the counts are still cleared and the ctb released.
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

}  // namespace road_detail

namespace {

// "Not available" for a class: on a stand-alone node the short text.
ced *not_available_detail(const ctb *c, const rsrc_class_ctrl_t *k) {
    if ((c->flags & CTB_LOCAL_SCOPE) || !(hubd_flags & HUBD_CLUSTER_MODE))
        return mcp_make_ced(c->locale, kMsgRmNotAvailable, "s", rm_name_of(k));
    return mcp_make_ced(c->locale, kMsgRmNotAvailableNode, "si", rm_name_of(k),
                        static_cast<int>(node_number));
}

}  // namespace

namespace road_detail {

void answer_not_available(ctb *c) {
    rsrc_class_ctrl_t *k = target_class(c);
    answer_all(c, kErrRmNotAvailable, not_available_detail(c, k));
}

void answer_rccp_pending(rsrc_class_ctrl_t *k) {
    road_class *rc = road_class_of(k->head.class_id);
    gq_elem *e = rc->rccp_pending.head;
    // The queue is detached before anything is answered, so a command queued meanwhile lands in a
    // fresh list and not in the one being walked.
    rc->rccp_pending = {nullptr, nullptr};
    rc->flags &= ~(ROAD_RCCP_BIND_SENT | ROAD_RCCP_BOUND);
    while (e != nullptr) {
        // Read now, since take_off frees the element.
        gq_elem *next = e->next;
        answer_not_available(take_off(e));
        e = next;
    }
}

}  // namespace road_detail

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
            // The index comes from the packet itself, so it is checked against the list before it
            // is used.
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
    // Slots past the kept ones still hold pointers that were freed or moved down. If the first of
    // three packets is dropped, the others move to slots 0 and 1, and slot 2 would otherwise own
    // the same data as slot 1.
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
    // mgr may be null here; the answer then takes its name from the class. Passing 0 reports the
    // unsent targets as not available.
    if (mgr == nullptr || (mgr->rm_flags & RMGR_GONE)) {
        cmdu_rm_gone_rsp(c, mgr, 0);
        return;
    }
    road_class *rc = road_class_of(k->head.class_id);
    // With no recovering command left to wait for, the message is queued here, ahead of this
    // command's packet. Otherwise recovering_done sends it after the last one.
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
    // The low 24 bits are the length; the mask removes the flag that an earlier completion set in
    // the same word.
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
        // Entries before rhcl_next went out in an earlier completion. Those already answered are
        // left out, but the others keep their index in the full list.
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
    // The length before the list is also the list's offset. With 76 bytes and two targets, word 48
    // gets 76, the total becomes 100 and word 0 is 0x2000064. A later completion takes the old
    // list's length off again.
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
    // A multi-command gets no answer per target: its counts are cleared and it is released.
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
        // A manager that had the command is reported as ended, with separate errors for a target
        // that had already responded and one that had not. One that never got it is reported as
        // not available.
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
        // A command whose final response is in was counted off already; lowering the counts again
        // would end the ctb too early.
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
        // rhcl_next divides sent from unsent targets. With five entries and next at 3, a started
        // command answers 0 to 2; one not started answers 3 and 4, and next moves to 5.
        pv_uint32_t first = started ? 0 : rhcl_next(t), last = started ? rhcl_next(t) : t->count;
        if (!started) rhcl_set_next(t, t->count);
        auto count = (last - first) * static_cast<pv_uint32_t>(c->commands);
        hubd_assert(count > 0, c->index, first, "manager-gone answer without targets");
        for (pv_uint32_t i = first; i < last; ++i) {
            rhcl_entry &x = t->entry[i];
            pv_uint16_t f = rhcl_entry_flags(x);
            if (f & TGT_DONE) continue;
            // Commands before the target's index are already answered for it. A target at index 1
            // in a group of three gets answers for commands 1 and 2.
            for (int n = rhcl_cmd_index(x); n < c->commands; ++n) {
                if (c->cmd[n].expected > 0) --c->cmd[n].expected;
                if (c->outstanding > 0) --c->outstanding;
                // No answer is marked last while a handle fetch is outstanding (0x100,
                // kCtbFetching), even if the expected count is zero.
                answer(n, count, &x.rhcb->handle, (f & TGT_RSP_IN) != 0,
                       c->cmd[n].expected == 0 && !(c->flags & 0x100), i);
            }
            // An index equal to the number of commands, together with TGT_DONE, keeps a later pass
            // from answering this target again.
            rhcl_set_entry(x, static_cast<pv_uint16_t>(c->commands),
                           static_cast<pv_uint16_t>((f & ~TGT_RSP_IN) | TGT_DONE));
        }
    }
    // Answers still due for other targets keep the ctb alive.
    if (c->outstanding == 0) release(c);
}

void cmdu_no_access_rsp(ctb *c) {
    hubd_assert(c->commands == 1, c->index, c->commands, "no-access answer of a group");
    ced *d = mcp_make_ced(c->locale, kMsgNoAccess, nullptr);
    ctb_cmd &e = c->cmd[0];
    if (c->outstanding > 0) --c->outstanding;
    if (e.expected > 0) --e.expected;
    if (session_of(c) != nullptr) class_error_h(c, 0, 1, nullptr, kErrNoAccess, d, e.expected == 0);
    // class_error_h leaves the detail with its caller, so it is freed here whether or not a
    // session was there to receive it.
    std::free(d);
    if (c->outstanding == 0) free_ctb_check(c);
}

void cmdu_no_access_irsp(ctb *c) {
    hubd_assert(c->commands == 1, c->index, c->commands, "no-access answer of an internal group");
    // Only a fetch enumeration or a validation may be refused here; the assertion stops on other
    // internal commands.
    if (c->flags & kCtbFetchEnum)
        cmd_enumerate_rsp(c, nullptr, 0, 3);
    else
        hubd_assert(is_validation(c), c->index, c->cmd[0].code, "refused internal command");
    if (is_validation(c)) answer_validation(c, kErrNoAccess);
    // The command is answered: nothing more is due from its manager.
    c->cmd[0].flags |= CMD_FINAL_IN;
    c->cmd[0].expected = 0;
    // Must be zero before release, which ends a validation only when nothing is outstanding.
    c->outstanding = 0;
    release(c);
}
