/*
 * Brings the results of commands the daemon made for itself back to the client's ctb that caused
 * them. An internal command names its parent by index and sequence, and parent_of turns that pair
 * into the ctb. For a handle fetch, cmd_enumerate_rsp records the progress in the parent's flags,
 * and cmd_fetch_handles_complete must run after it, because it reads those flags to choose the
 * closing answer. For a validation, answer_validation reports the handles and settle_validation
 * then takes the share off the parent's outstanding count.
 */
#include "road/fetch.h"

namespace road_detail {

ctb *parent_of(pv_uint32_t index, pv_uint32_t sequence) {
    auto *x =
        static_cast<ctb *>(ptr_for_index(idxctrl_cmd_trkng_blk, static_cast<pv_uint16_t>(index)));
    // The lookup keeps 16 bits of the index, so 0x10005 would land on slot 5; the range test
    // refuses that, and the sequence refuses a slot that now holds another ctb.
    hubd_assert(index <= 0xFFFE && x != nullptr && x->sequence == sequence, index, sequence,
                "parent of a handle fetch");
    return x;
}

}  // namespace road_detail

using namespace road_detail;

namespace {

// Every command of x not answered yet, through its class error responder,
// marked final; each is answered once.
void answer_commands(ctb *x, pv_uint32_t error_id, int msg, pv_uint32_t marks) {
    ced *d = error_id != 0 ? mcp_make_ced(x->locale, msg, nullptr) : nullptr;
    for (int i = 0; i < x->commands; ++i) {
        if (x->cmd[i].flags & CMD_FINAL_IN) continue;
        x->cmd[i].flags |= CMD_FINAL_IN;
        // A parent without a session has its commands marked final all the same, but no response
        // is built.
        if (session_of(x) != nullptr) {
            const cmd_vgf_row &r = cmd_vgf_funcs[x->cmd[i].code % kCmdCodes];
            auto *rsp = static_cast<unsigned char *>(r.class_error(
                x, i, static_cast<pv_uint32_t>(x->commands), nullptr, error_id, nullptr, d, 1, 0));
            wr32(rsp, 12, marks);
        }
    }
    std::free(d);
}

}  // namespace

namespace road_detail {

void settle_validation(ctb *n, ctb *x) {
    // Marks n as settled, so that a later answer_validation for it returns at once and the
    // parent's count drops once.
    n->peer_id[0] = kMinus1;
    if (x->outstanding > 0) --x->outstanding;
    if (x->outstanding == 0) free_ctb_check(x);
}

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
        // With 3 handles and outstanding 1, the handle at i = 2 carries the final mark; with
        // outstanding 2 none does, as another share is still due.
        for (pv_uint32_t i = 0; i < count; ++i) {
            pv_resource_handle_t h;
            std::memcpy(&h, cmd + 12 + 20 * i, sizeof h);
            class_error_h(x, 0, count, &h, error, d, i + 1 == count && x->outstanding == 1);
        }
        std::free(d);
    }
    // Must come after the loop, which still reads x and its outstanding count; this call may free
    // x.
    settle_validation(n, x);
}

void validation_ended(ctb *n) { answer_validation(n, 0); }

}  // namespace road_detail

void cmd_enumerate_rsp(ctb *n, const pv_resource_handle_t *handles, pv_uint32_t count,
                       int error_kind) {
    ctb *x = parent_of(n->peer_id[0], n->peer_id[1]);
    if (!(error_kind & 1)) x->flags |= kCtbEnumAnswered;
    if (error_kind == 0) {
        if (count == 0) return;
        cmdu_assign_rsrc_hndls(x, handles, count);
        x->flags |= kCtbHandlesFound;
        // A parent already on routing is not queued again when further handles arrive.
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
        // Handles were found, but a command that expects no response would otherwise stay open, so
        // it is closed here with error 0.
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
