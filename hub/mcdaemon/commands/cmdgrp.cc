/*
 * Takes a client's command group from a message whose layout has been checked to the routing
 * queue, and builds the error answers for commands that get no further. A table indexed by command
 * code names the validate, format, free and error routines, so one driver handles each command
 * whose row is filled in. The driver checks the whole group, validates it, answers the failures
 * and formats the rest into ctbs: one for an ordered group, one per command otherwise. Formatted
 * commands collect in the ctb's xcb, whose first slot gets its packet header only after the last
 * command is in. commands_start must run first, as it hooks all this into the session and access
 * control layers.
 */
#include "commands/cmdgrp.h"

#include "clients/acl.h"
#include "clients/identity.h"
#include "commands/format.h"

#include <pv/hubcp_format.h>

#include <cstring>
#include <vector>

#include "loop/loop.h"

namespace {

constexpr int kMsgBadClientMsg = 37;  // 2610-204
// Detail for a command that passed validation but shares an ordered group with one that failed.
constexpr int kMsgOtherCmdFailed = 50;
// Detail for the commands of an ordered group that come after the failing one and are not looked
// at.
constexpr int kMsgNotValidated = 103;
// All bits set: fills response words that have no value to give, and serves as an action position
// that lies beyond any list.
constexpr pv_uint32_t kMinus1 = 0xFFFFFFFFu;

// Positions in commands and responses are counted in 32-bit words, so word 14 is byte 56. The copy
// through memcpy needs neither alignment nor a matching type at p; the caller must know that the
// word lies inside the buffer.
pv_uint32_t get(const unsigned char *p, pv_uint32_t w) {
    pv_uint32_t v;
    std::memcpy(&v, p + 4 * w, sizeof v);
    return v;
}
void put(unsigned char *p, pv_uint32_t w, pv_uint32_t v) { std::memcpy(p + 4 * w, &v, sizeof v); }
void put_handle(unsigned char *p, pv_uint32_t w, const pv_resource_handle_t &h) {
    std::memcpy(p + 4 * w, &h, sizeof h);
}
// Both ends are included: first 17 and last 19 fill three words.
void minus1(unsigned char *p, pv_uint32_t first, pv_uint32_t last) {
    for (pv_uint32_t w = first; w <= last; ++w) put(p, w, kMinus1);
}

}  // namespace

// ---- The command table ----

const cmd_vgf_row cmd_vgf_funcs[kCmdCodes] = {
    {0xFFFFFFFF, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
    {0xFFFFFFFF, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
    {0xFFFFFFFF, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
    {0x48000003, 56, mcplay_register, mcpval_register, mcpfvd_register, mcpge_register, nullptr,
     mcpfmt_register, kRightEvent},
    {0x40000004, 56, mcplay_register, mcpval_register, mcpfvd_register, mcpge_register, nullptr,
     mcpfmt_register, kRightEvent},
    {0x44000005, 56, mcplay_register, mcpval_register, mcpfvd_register, mcpge_register, nullptr,
     mcpfmt_register, kRightEvent},
    {0x20000006, 128, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
    {0x20000007, 128, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
    {0x10000008, 56, nullptr, mcpval_unreg, mcpfvd_unreg, mcpge_unreg, nullptr, mcpfmt_unreg,
     kRightEvent},
    {0x00000009, 104, mcplay_enumerate, mcpval_enumerate, mcpfvd_enumerate, mcpge_enumerate,
     mcpgce_enumerate, mcpfmt_enumerate, kRightList},
    {0x8800000A, 112, mcplay_query_attrs, mcpval_query_attrs, mcpfvd_query_attrs, mcpge_query_attrs,
     mcpgce_query_attrs, mcpfmt_query_p_attrs, kRightQuery},
    {0x0800000B, 112, mcplay_query_attrs, mcpval_query_attrs, mcpfvd_query_attrs, mcpge_query_attrs,
     mcpgce_query_attrs, mcpfmt_query_d_attrs, kRightQuery},
    {0x8000000C, 112, mcplay_query_attrs, mcpval_query_attrs, mcpfvd_query_attrs, mcpge_query_attrs,
     mcpgce_query_attrs, mcpfmt_query_p_attrs, kRightQuery},
    {0x0000000D, 112, mcplay_query_attrs, mcpval_query_attrs, mcpfvd_query_attrs, mcpge_query_attrs,
     mcpgce_query_attrs, mcpfmt_query_d_attrs, kRightQuery},
    {0x0400000E, 112, mcplay_query_attrs, mcpval_query_attrs, mcpfvd_query_attrs, mcpge_query_attrs,
     mcpgce_query_attrs, mcpfmt_query_p_attrs, kRightQuery},
    {0x0400000F, 112, mcplay_query_attrs, mcpval_query_attrs, mcpfvd_query_attrs, mcpge_query_attrs,
     mcpgce_query_attrs, mcpfmt_query_d_attrs, kRightQuery},
    {0x00000010, 128, mcplay_qdef_class, mcpval_qdef_class, mcpfvd_qdef, mcpge_qdef_class, nullptr,
     mcpfmt_qdef_class, kRightsDefQuery},
    {0x00000011, 104, mcplay_qdef_names, mcpval_qdef_pattr, mcpfvd_qdef, mcpge_qdef_pattr, nullptr,
     mcpfmt_qdef_attr, kRightsDefQuery},
    {0x00000012, 152, mcplay_qdef_names, mcpval_qdef_dattr, mcpfvd_qdef, mcpge_qdef_dattr, nullptr,
     mcpfmt_qdef_attr, kRightsDefQuery},
    {0x00000013, 104, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, kRightsDefQuery},
    {0x00000014, 96, mcplay_qdef_names, mcpval_qdef_sd, mcpfvd_qdef, mcpge_qdef_sd, nullptr,
     mcpfmt_qdef_sd, kRightsDefQuery},
    {0x00000015, 112, mcplay_qdef_names, mcpval_qdef_vv, mcpfvd_qdef, mcpge_qdef_vv, nullptr,
     mcpfmt_qdef_vv, kRightsDefQuery},
    {0x00000016, 104, mcplay_qdef_names, mcpval_qdef_action, mcpfvd_qdef, mcpge_qdef_action,
     nullptr, mcpfmt_qdef_action, kRightsDefQuery},
    {0x00000017, 96, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, kRightsDefQuery},
    {0x00000018, 64, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, kRightsDefQuery},
    {0x00000019, 80, mcplay_val_rsrc_handles, mcpval_val_rsrc_handles, mcpfvd_val_rsrc_handles,
     mcpge_val_rsrc_handles, mcpgce_val_rsrc_handles, mcpfmt_val_rsrc_handles, kRightValidate},
    {0x0000001A, 104, mcplay_define_rsrc, mcpval_define_rsrc, mcpfvd_define_rsrc, mcpge_define_rsrc,
     mcpgce_define_rsrc, mcpfmt_define_rsrc, kRightDefine},
    {0x0000001B, 104, mcplay_handle_args, mcpval_undefine_rsrc, mcpfvd_undefine_rsrc,
     mcpge_undefine_rsrc, mcpgce_undefine_rsrc, mcpfmt_undefine_rsrc, kRightDefine},
    {0x0000001C, 80, mcplay_refresh_cfg, mcpval_refresh_cfg, mcpfvd_refresh_cfg, mcpge_refresh_cfg,
     mcpgce_refresh_cfg, mcpfmt_refresh_cfg, kRightRefresh},
    {0x0000001D, 88, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
    {0x8800001E, 112, mcplay_set_attrs, mcpval_set_attrs, mcpfvd_set_attrs, mcpge_set_attrs,
     mcpgce_set_attrs, mcpfmt_set_attrs, kRightSet},
    {0x8000001F, 112, mcplay_set_attrs, mcpval_set_attrs, mcpfvd_set_attrs, mcpge_set_attrs,
     mcpgce_set_attrs, mcpfmt_set_attrs, kRightSet},
    {0x04000020, 112, mcplay_set_attrs, mcpval_set_attrs, mcpfvd_set_attrs, mcpge_set_attrs,
     mcpgce_set_attrs, mcpfmt_set_attrs, kRightSet},
    {0x80000021, 96, mcplay_invoke_action, mcpval_invoke_action, mcpfvd_invoke_action,
     mcpge_invoke_action, mcpgce_invoke_action, mcpfmt_invoke_action, kRightsOfAction},
    {0x04000022, 96, mcplay_invoke_action, mcpval_invoke_action, mcpfvd_invoke_action,
     mcpge_invoke_action, mcpgce_invoke_action, mcpfmt_invoke_action, kRightsOfAction},
    {0x80000023, 88, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
    {0x80000024, 80, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
    {0x80000025, 80, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
    {0x80000026, 80, mcplay_handle_args, mcpval_online, mcpfvd_online, mcpge_online, mcpgce_online,
     mcpfmt_online, kRightOnline},
    {0x80000027, 80, mcplay_handle_args, mcpval_offline, mcpfvd_offline, mcpge_offline,
     mcpgce_offline, mcpfmt_offline, kRightOnline},
    {0x80000028, 80, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, kRightOnline},
    {0x80000029, 80, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
    {0x8000002A, 112, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
    {0x8000002B, 80, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
};

// ---- Command group processing ----

namespace {

// The row of a command that a group may hold, or null.
const cmd_vgf_row *row_for(pv_uint32_t word, bool ordered) {
    // The code only picks the row; the full word must then equal the row's code word, so a known
    // code with other flag bits is refused too. A row without a validate routine counts as
    // unknown. Every row that has one also has format, error and free routines, which is why
    // callers use those without a null check.
    pv_uint32_t code = HUBCP_CMD_CODE(word);
    if (code >= kCmdCodes) return nullptr;
    const cmd_vgf_row &r = cmd_vgf_funcs[code];
    if (r.code_word != word || r.validate == nullptr) return nullptr;
    if (ordered && (word & HUBCP_CMD_FLAG_ORDERABLE) == 0) return nullptr;
    return &r;
}

// Null until cmd_set_route_filter is called; finish then queues each ctb unfiltered.
route_filter_fn route_filter;

// The message is gone after this call and the connection is being closed, so a caller must return
// at once and touch neither the message nor pointers into it.
void refuse(lccb *c, void *message, int value) {
    std::free(message);
    log_err(2, HUBD_WHERE, kMsgBadClientMsg, value);
    close_client_conn(c);
}

// One error answer to a command that failed before formatting.
void answer_error(lccb *c, const cmd_vgf_row &r, const unsigned char *cmd, pv_uint32_t count,
                  pv_uint32_t error_id, const ced *detail) {
    // The answer repeats the command's word and token (words 1 and 2), which tie it to the
    // request. The detail remains the caller's to free, which lets one detail serve several
    // answers.
    pv_uint32_t word = get(cmd, 1), token = get(cmd, 2);
    auto *rsp = static_cast<unsigned char *>(mcprsp_d_common(
        {c, {0, 0}}, word, token, count, r.rsp_size, error_id, nullptr, detail, 0, 0));
    // A failed command gets this single answer, so it is also the last one. The row's error
    // routine then fills the words that are particular to the command, within the row's rsp_size.
    put(rsp, 3, HUBCP_RSP_FLAG_LAST);
    r.error(rsp, cmd);
}

// Answers the commands [from, n) that passed validation with the limit
// error: the group cannot carry them.
void refuse_rest(lccb *c, const void *message, const std::vector<const cmd_vgf_row *> &rows,
                 const std::vector<pv_uint32_t> &error, pv_uint32_t from, pv_uint32_t n,
                 const char *table, pv_uint32_t bound, pv_uint32_t asked);

}  // namespace

// Answers every command from index from to the end of the message with the limit error. The
// message must have passed mcp_check_cmd_group, because the result of row_for is used without a
// null check. The message is not freed here.
void mcp_answer_limit(lccb *c, const void *message, pv_uint32_t from, pv_uint32_t count,
                      const char *table, pv_uint32_t bound, pv_uint32_t asked) {
    auto *bytes = static_cast<const unsigned char *>(message);
    auto *h = static_cast<const hubcp_msg_hdr_t *>(message);
    const auto *offsets = reinterpret_cast<const pv_uint32_t *>(h + 1);
    bool ordered = (h->hubcp_group_flags & HUBCP_GRP_FLAG_ORDERED) != 0;
    if (trc_on(TRC_CMDPROC))
        tr_record_printf_1(HUBD_TRC, "cmd: lcid=%d %s full (%u of %u): %u commands refused\n",
                           static_cast<int>(c->lcid), table, asked, bound,
                           h->hubcp_item_count - from);
    // One detail is made for the whole run of answers and freed after the last of them.
    ced *d = mcp_make_ced(c->msg_locale, kMsgInternalError, "iis", static_cast<int>(bound),
                          static_cast<int>(asked), table);
    for (pv_uint32_t i = from; i < h->hubcp_item_count; ++i) {
        const unsigned char *cmd = bytes + offsets[i];
        answer_error(c, *row_for(get(cmd, 1), ordered), cmd, count, kErrDaemonLimit, d);
    }
    std::free(d);
    // Called once, after all answers are queued, and not once per command.
    mcp_complete_response(c);
}

namespace {

// Differs from mcp_answer_limit in that it skips commands with a nonzero error, which phase 2 has
// already answered; without the test they would be answered twice. It reads commands from the
// message, so the caller frees the message afterwards.
void refuse_rest(lccb *c, const void *message, const std::vector<const cmd_vgf_row *> &rows,
                 const std::vector<pv_uint32_t> &error, pv_uint32_t from, pv_uint32_t n,
                 const char *table, pv_uint32_t bound, pv_uint32_t asked) {
    auto *bytes = static_cast<const unsigned char *>(message);
    const auto *offsets =
        reinterpret_cast<const pv_uint32_t *>(static_cast<const hubcp_msg_hdr_t *>(message) + 1);
    if (trc_on(TRC_CMDPROC))
        tr_record_printf_1(HUBD_TRC, "cmd: lcid=%d %s full (%u of %u): commands refused\n",
                           static_cast<int>(c->lcid), table, asked, bound);
    ced *d = mcp_make_ced(c->msg_locale, kMsgInternalError, "iis", static_cast<int>(bound),
                          static_cast<int>(asked), table);
    for (pv_uint32_t i = from; i < n; ++i)
        if (error[i] == 0) answer_error(c, *rows[i], bytes + offsets[i], n, kErrDaemonLimit, d);
    std::free(d);
    mcp_complete_response(c);
}

}  // namespace

// Returns an empty bound (null table) when one more ctb may be made, else the name, limit and
// figure for the client's error detail. Nothing is reserved: the caller must allocate and call
// ctb_hold before it asks again, or the same free slot is counted twice.
ctb_bound mcp_ctb_room(const lccb *c) {
    const pv_uint32_t used = ctbs_in_use();
    // Root's local sessions skip the shared bound and the per-identity share; only the outer bound
    // on the whole table applies to them.
    if (session_local_root(c))
        return used < kCtbOutsideMax ? ctb_bound{} : ctb_bound{"ctb table", kCtbOutsideMax, used};
    if (used >= kCtbSharedMax) return {"ctb table", kCtbSharedMax, used};
    const pv_uint32_t held = ctbs_held(session_identity(c));
    // Sessions without a socket of their own are held to a fixed number of ctbs instead of a share
    // that moves with the load.
    if (c->socket < 0)
        return held < kPeerCtbsMax ? ctb_bound{} : ctb_bound{"peer ctbs", kPeerCtbsMax, held + 1};
    // Half of what the other holders leave, rounded up, so that the last
    // free slot still goes to someone. The daemon's own commands are no
    // one's: those that this holder's registrations give rise to (match
    // sets, manager commands) would otherwise shrink its own share, and
    // the table's bound above keeps them all in check.
    const pv_uint32_t all = ctbs_held_by_all();
    // The test keeps the unsigned subtraction from wrapping should the total not exceed this
    // holder's own count. As an example, with a shared bound of 100 and 21 held by others, the
    // share is (100 - 21 + 1) / 2 = 40: a holder of 39 gets one more, a holder of 40 does not.
    // With 99 held by others it is (1 + 1) / 2 = 1.
    const pv_uint32_t others = all > held ? all - held : 0;
    const pv_uint32_t share = (kCtbSharedMax - others + 1) / 2;
    return held < share ? ctb_bound{} : ctb_bound{"identity ctbs", share, held + 1};
}

void cmd_set_route_filter(route_filter_fn filter) { route_filter = filter; }

// The queue element counts as a use of the ctb, so whoever takes it off the queue has to give that
// use back. The flag records that the ctb is queued.
void mcp_queue_for_routing(ctb *t) {
    auto *e = static_cast<gq_elem *>(alloc_element(POOL_GENERIC_Q));
    e->cmd = t;
    ++t->use_count;
    t->flags |= CTB_ON_ROUTING;
    queue_append(routing_queue.head, routing_queue.tail, e);
}

// Returns 0, or the value for the first command that is refused. There is no length parameter: the
// offset table and each command's own length must already have been checked against the message,
// as cci_check_message does for client messages.
int mcp_check_cmd_group(const void *message) {
    auto *bytes = static_cast<const unsigned char *>(message);
    auto *h = static_cast<const hubcp_msg_hdr_t *>(message);
    const auto *offsets = reinterpret_cast<const pv_uint32_t *>(h + 1);
    bool ordered = (h->hubcp_group_flags & HUBCP_GRP_FLAG_ORDERED) != 0;
    for (pv_uint32_t i = 0; i < h->hubcp_item_count; ++i) {
        const unsigned char *cmd = bytes + offsets[i];
        if (row_for(get(cmd, 1), ordered) == nullptr) return kBadCommandWord;
        if (int v = mcp_check_cmd_layout(cmd, get(cmd, 0)); v != 0) return v;
    }
    return 0;
}

// Owns the message from here on: each way out either frees it or passes it to refuse, which does.
// The cmd pointers used throughout point into it, so it may only be freed after the last answer or
// format call.
void mcp_process_client_cmds(lccb *c, void *message) {
    auto *bytes = static_cast<unsigned char *>(message);
    auto *h = static_cast<const hubcp_msg_hdr_t *>(message);
    const auto *offsets = reinterpret_cast<const pv_uint32_t *>(h + 1);
    pv_uint32_t n = h->hubcp_item_count;
    bool ordered = (h->hubcp_group_flags & HUBCP_GRP_FLAG_ORDERED) != 0;

    // Every command is checked before anything is validated, so that a
    // refused message leaves nothing behind.
    if (int v = mcp_check_cmd_group(message); v != 0) return refuse(c, message, v);
    // A group past the bound is answered before any block is made for it:
    // an ordered group's command list is one xcb of n + 2 entries.
    if (n > kGroupCommandsMax) {
        // All n commands are answered with the limit error and the connection stays open, unlike
        // the malformed group above, which ends it.
        mcp_answer_limit(c, message, 0, n, "command group", kGroupCommandsMax, n);
        std::free(message);
        return;
    }
    std::vector<const cmd_vgf_row *> rows(n);
    // No entry is null, since mcp_check_cmd_group applied the same test to each command.
    for (pv_uint32_t i = 0; i < n; ++i) rows[i] = row_for(get(bytes + offsets[i], 1), ordered);

    // Phase 1: validation.
    std::vector<void *> out(n, nullptr);
    // Zero means that the command is still alive. Any other value means it is answered in phase 2,
    // and the later phases skip it; the cleanup loops rely on this too.
    std::vector<pv_uint32_t> error(n, 0);
    pv_uint32_t failed = 0;
    ced *not_validated = nullptr;
    pv_uint16_t class_id = kNoClass;
    for (pv_uint32_t i = 0; i < n; ++i) {
        const unsigned char *cmd = bytes + offsets[i];
        // In an ordered group the first failure stops validation. With four commands of which the
        // second fails, the first ends with kErrOtherCmdFailed, the second with its own error and
        // the last two with kErrNotValidated. In an unordered group the third and fourth would
        // still be validated and could go on.
        if (ordered && failed > 0) {
            if (not_validated == nullptr)
                not_validated = mcp_make_ced(c->msg_locale, kMsgNotValidated, nullptr);
            error[i] = kErrNotValidated;
            out[i] = not_validated;
            ++failed;
            continue;
        }
        // In an ordered group the class id carries over from one command to the next, so a
        // validation can see what the earlier ones left there. Unordered commands are independent
        // and each start with none.
        if (!ordered || i == 0) class_id = kNoClass;
        // What out[i] holds depends on the result: on success the routine's own data for format,
        // to be released with the row's free; on failure a ced for the answer, to be released with
        // std::free.
        int rc = rows[i]->validate(c, cmd, &out[i], &class_id);
        if (rc != 0) {
            error[i] = static_cast<pv_uint32_t>(rc);
            ++failed;
        }
    }

    // Phase 2: the immediate answers.
    if (failed > 0) {
        // An ordered group is answered as a whole, so its answers carry n; otherwise they carry
        // the number of failures answered now. In the example of four commands with one failure,
        // that is 4 against 1.
        pv_uint32_t count = ordered ? n : failed;
        ced *other_failed = nullptr;
        for (pv_uint32_t i = 0; i < n; ++i) {
            const unsigned char *cmd = bytes + offsets[i];
            const cmd_vgf_row &r = *rows[i];
            if (error[i] != 0) {
                auto *detail = static_cast<ced *>(out[i]);
                answer_error(c, r, cmd, count, error[i], detail);
                // The detail for commands that were not validated is shared by several entries and
                // is freed once after the loop; freeing it here would leave the next entries with
                // a dangling pointer.
                if (detail != not_validated) std::free(detail);
                out[i] = nullptr;
            } else if (ordered) {
                // This command was valid but must not run without the rest of its group, so its
                // validation data is dropped unused and it is answered as a failure.
                r.free(out[i]);
                out[i] = nullptr;
                if (other_failed == nullptr)
                    other_failed = mcp_make_ced(c->msg_locale, kMsgOtherCmdFailed, nullptr);
                answer_error(c, r, cmd, count, kErrOtherCmdFailed, other_failed);
                error[i] = kErrOtherCmdFailed;
            }
        }
        std::free(not_validated);
        std::free(other_failed);
        mcp_complete_response(c);
        // Nothing of an ordered group survives a failure. An unordered group continues with the
        // commands whose error is still zero.
        if (ordered) {
            std::free(message);
            return;
        }
    }

    // Phase 3: formatting. The routing room must be there to take the
    // ctbs; without it nothing would ever answer them, and the client
    // learns that at once from the closed connection.
    bool any = false;
    // False when each command of an unordered group failed: all have been answered and no ctb is
    // needed.
    for (pv_uint32_t i = 0; i < n; ++i) any = any || error[i] == 0;
    if (!any) {
        std::free(message);
        return;
    }
    if (ctrl_loop_hooks.route == nullptr) {
        for (pv_uint32_t i = 0; i < n; ++i)
            if (error[i] == 0) rows[i]->free(out[i]);
        return refuse(c, message, kNoCommandProcessing);
    }
    // The ctb being filled. For an ordered group it is made at the first command and kept;
    // otherwise each new command finishes the previous one first, and the last is finished after
    // the loop.
    ctb *t = nullptr;
    // A ctb goes on the routing queue once all its commands are formatted,
    // and only when routing can carry it.
    auto finish = [&](ctb *done) {
        // The header holds the offsets and total length of all commands, so it cannot be built
        // before the last one is formatted, and it must be in place before routing sees the ctb.
        if (done->kind == CTB_KIND_RM_CMDGRP) mcp_make_cmd_grp_pkt_hdr(done);
        // A filter result of 0 means that routing cannot take this ctb. It is then unlinked from
        // the session and released here, and the caller must not use it again.
        if (route_filter != nullptr && route_filter(done) == 0) {
            ctb_unlink(done);
            done->outstanding = 0;  // nothing was sent that could answer
            free_ctb_check(done);
            return false;
        }
        mcp_queue_for_routing(done);
        return true;
    };
    for (pv_uint32_t i = 0; i < n; ++i) {
        if (error[i] != 0) continue;
        const unsigned char *cmd = bytes + offsets[i];
        const cmd_vgf_row &r = *rows[i];
        pv_uint32_t word = get(cmd, 1);
        if (!ordered || i == 0) {
            // Commands before i were formatted and their data released, so the cleanup starts at
            // i. Starting at 0 would free that data a second time.
            if (t != nullptr && !finish(t)) {
                for (pv_uint32_t k = i; k < n; ++k)
                    if (error[k] == 0) rows[k]->free(out[k]);
                return refuse(c, message, kNoCommandProcessing);
            }
            // One identity holds only its share of the tracking table,
            // and outside groups leave room for root's local sessions and
            // the daemon's own commands.
            ctb_bound full = mcp_ctb_room(c);
            // An ordered group gets one ctb with n command slots, any other command a ctb with
            // one. The pointer stays null both when the bound is reached and when alloc_ctb finds
            // no slot; the code below tells the two apart by full.table.
            t = full.table == nullptr
                    ? alloc_ctb(ordered ? static_cast<int>(n) : 1, c->locale_info,
                                c->locale_info_len, c->identity, (c->flags & LCCB_LOCAL_SCOPE) != 0)
                    : nullptr;
            if (t == nullptr) {
                // The rest of the group is refused, each command with an
                // answer the client sees; earlier ones go on.
                for (pv_uint32_t k = i; k < n; ++k)
                    if (error[k] == 0) rows[k]->free(out[k]);
                // The bounds allowed another ctb but the allocation failed, so the client is told
                // the size of the table itself.
                if (full.table == nullptr) full = {"ctb table", kCtbTableSlots, ctbs_in_use()};
                refuse_rest(c, message, rows, error, i, n, full.table, full.bound, full.asked);
                std::free(message);
                return;
            }
            // Booked under the same identity that mcp_ctb_room asks about. Without this the ctb
            // would not count against its holder, and the share would not limit anything.
            ctb_hold(t, session_identity(c));
            t->session = c;
            t->flags |= CTB_CLIENT;
            t->peer_group = -1;
            // Registrations get a list of their own because mcp_ignore_rsps empties only the other
            // one. For an ordered group the first command's flag decides for the whole ctb.
            mcp_link_ctb((word & HUBCP_CMD_FLAG_REGISTRATION) ? &c->reg_groups : &c->other_groups,
                         t);
        }
        // The slot index follows the ctb's size: position i in an ordered group, the only slot
        // otherwise. The code is kept without its flag bits, and the class error routines and
        // acl_rights use it later to find the table row again.
        ctb_cmd &e = t->cmd[ordered ? i : 0];
        e.code = static_cast<pv_uint16_t>(word & 0xFFFF);
        e.token = get(cmd, 2);
        r.format(cmd, out[i], t, t->commands);
        // The data is needed only until format returns. The pointer is left as it is, so later
        // cleanup must begin after this index.
        r.free(out[i]);
    }
    // Finishes the ctb still open after the loop: the only one of an ordered group, or that of the
    // last live command. At least one command was live, so there is one.
    if (t != nullptr && !finish(t)) return refuse(c, message, kNoCommandProcessing);
    std::free(message);
}

// Appends at the tail of a circular list whose head is the list itself, viewed as a ctb; the next
// and prev links must therefore lie at the same place in both types. In an empty list both links
// point back to the head, so the first insertion needs no special case.
void mcp_link_ctb(ctb_list *list, ctb *t) {
    ctb *head = reinterpret_cast<ctb *>(list);
    t->owner = list;
    ++list->count;
    t->next = head;
    t->prev = list->prev;
    list->prev->next = t;
    list->prev = t;
}

// Detaches the session's ctbs without freeing them; registrations stay linked. The loop ends only
// because ctb_unlink takes the first element off the list, so the unlink must stay inside it.
void mcp_ignore_rsps(lccb *c) {
    ctb *head = reinterpret_cast<ctb *>(&c->other_groups);
    while (c->other_groups.next != head) {
        ctb *t = c->other_groups.next;
        ctb_unlink(t);
        t->session = nullptr;
    }
}

namespace {

// What a closed connection leaves: the session's ctbs are detached, so
// that their later responses find no session. The registrations too, as
// long as no event room holds them past their session.
void session_closed(lccb *c) {
    mcp_ignore_rsps(c);
    ctb *head = reinterpret_cast<ctb *>(&c->reg_groups);
    // The first element is read again on each pass because unlinking changes it. Clearing the
    // session pointer matters as the ctb may outlive the lccb it points to.
    while (c->reg_groups.next != head) {
        ctb *t = c->reg_groups.next;
        ctb_unlink(t);
        t->session = nullptr;
    }
}

}  // namespace

// ---- Command buffers ----

void *mcp_get_next_cmd_buf(ctb *c, pv_uint32_t size, int n) {
    // The first call lays out the list: slot 0 is a one-byte placeholder for the packet header,
    // slots 1 to n take the commands, and one slot remains unused at the end. Only the first
    // call's n counts. The returned buffer belongs to the xcb.
    xcb *x = c->cmd_buf;
    if (x == nullptr) {
        x = alloc_xcb(nullptr, n + 2, 1, static_cast<int>(size), 0);
        x->kind = XCB_CMDLIST;
        x->flags = XCB_KEEP;
        x->owner = c;
        x->entry[1].length = size;
        x->used = 2;
        c->cmd_buf = x;
        return x->entry[1].data;
    }
    // Keeps the final slot free. For n = 3 there are 5 slots and used runs 2, 3, 4 over the three
    // commands; a fourth call finds 4 < 4 false and asserts.
    hubd_assert(x->used < x->allocated - 1, x->used, x->allocated, "command xcb over capacity");
    return xcb_add_buffer(x, size);
}

// The variant without a packet header: commands start at slot 0 and all n slots can be filled. For
// n = 3, used runs 1, 2, 3 and a fourth call asserts.
void *mcp_get_next_mcmd_buf(ctb *c, pv_uint32_t size, int n) {
    xcb *x = c->cmd_buf;
    if (x == nullptr) {
        x = alloc_xcb(nullptr, n, static_cast<int>(size), 0);
        x->kind = XCB_MCMDLIST;
        x->flags = XCB_KEEP;
        x->owner = c;
        x->entry[0].length = size;
        x->used = 1;
        c->cmd_buf = x;
        return x->entry[0].data;
    }
    hubd_assert(x->used < x->allocated, x->used, x->allocated, "command xcb over capacity");
    return xcb_add_buffer(x, size);
}

// Fills slot 0 once all commands are in their slots, and returns the number of commands. The
// header is 56 fixed bytes, 8 bytes per command for its offset, then the client's locale block;
// the commands follow in slot order.
int mcp_make_cmd_grp_pkt_hdr(ctb *c) {
    xcb *x = c->cmd_buf;
    hubd_assert(c->kind == CTB_KIND_RM_CMDGRP && x != nullptr, c->kind, 0,
                "packet header of a ctb that is no command group");
    int n = c->commands;
    // With n commands, used must be n + 1 and allocated n + 2. An unfilled slot would put a wrong
    // offset into the header for each command after it.
    hubd_assert(x->used - 1 == x->allocated - 2 && x->used - 1 == n, x->used, x->allocated,
                "command group slots not all filled");
    // For two commands of 56 and 112 bytes and a 40-byte locale block, head is 72, size 112 and
    // total 280; the command offsets come out as 112 and 168.
    pv_uint32_t head = 56 + 8 * static_cast<pv_uint32_t>(n);
    pv_uint32_t size = head + c->locale_info_len;
    auto *p = static_cast<unsigned char *>(hubd_malloc_clear(size));
    pv_uint32_t total = size;
    for (int i = 1; i <= n; ++i) total += x->entry[i].length;
    // The total sits in the low 24 bits, beneath the flag bit. Words that are not set here stay
    // zero from the cleared allocation.
    put(p, 0, (total & 0xFFFFFF) | 0x2000000);
    put(p, 5, static_cast<pv_uint32_t>(n));
    put(p, 7, c->locale_info_len);
    put(p, 8, kMinus1);
    put(p, 10, head);
    pv_uint32_t at = size;
    for (int i = 0; i < n; ++i) {
        // Word 14 is byte 56, the start of the offset table, and each entry takes two words, of
        // which only the first is set. acl_rights reads a peer's packet by the same rule.
        put(p, 14 + 2 * static_cast<pv_uint32_t>(i), at);
        at += x->entry[i + 1].length;
    }
    std::memcpy(p + head, c->locale_info, c->locale_info_len);
    // The placeholder from mcp_get_next_cmd_buf is replaced, and the xcb now owns the header
    // block. Its total length is updated because the header is larger than the placeholder was.
    std::free(x->entry[0].data);
    x->entry[0] = {size, p, size};
    x->total_length = total;
    return n;
}

// ---- Error routines ----

void mcpge_enumerate(unsigned char *rsp, const unsigned char *) {
    // No class was settled, so the answer names the invalid handle, and word 19, where
    // class_response puts the offset of the class name, says there is none. Refresh, action and
    // define reuse this; word 19 ends at byte 80, which just fits the smallest of their responses.
    put_handle(rsp, 14, invalid_resource_handle);
    put(rsp, 19, kMinus1);
}
void mcpge_refresh_cfg(unsigned char *rsp, const unsigned char *cmd) { mcpge_enumerate(rsp, cmd); }
void mcpge_invoke_action(unsigned char *rsp, const unsigned char *cmd) {
    mcpge_enumerate(rsp, cmd);
}
void mcpge_define_rsrc(unsigned char *rsp, const unsigned char *cmd) { mcpge_enumerate(rsp, cmd); }
// Echoes word 4 of the command in the same place of the answer.
void mcpge_register(unsigned char *rsp, const unsigned char *cmd) { put(rsp, 4, get(cmd, 4)); }
// Serves all six query rows. The words set here lie within the 112 bytes that those rows give as
// rsp_size.
void mcpge_query_attrs(unsigned char *rsp, const unsigned char *) {
    put_handle(rsp, 14, invalid_resource_handle);
    put(rsp, 19, kMinus1);
    put(rsp, 22, kMinus1);
    put(rsp, 24, 0);
}
void mcpge_set_attrs(unsigned char *rsp, const unsigned char *) {
    put_handle(rsp, 14, invalid_resource_handle);
    put(rsp, 19, kMinus1);
    // Word 27 is the last of the 112-byte response; mcpgce_set_attrs marks the same word.
    put(rsp, 27, kMinus1);
}
// Has two handle places, the class's at word 14 and the resource's at word 20; neither is known
// here, whereas mcpgce_undefine_rsrc can fill both.
void mcpge_undefine_rsrc(unsigned char *rsp, const unsigned char *) {
    put_handle(rsp, 14, invalid_resource_handle);
    put_handle(rsp, 20, invalid_resource_handle);
    put(rsp, 19, kMinus1);
}
void mcpge_online(unsigned char *rsp, const unsigned char *cmd) {
    // Copies the handle from byte 32 of the command to word 14 of the answer, so that the client
    // can tell which resource failed. handle_response uses the same place.
    std::memcpy(rsp + 56, cmd + 32, sizeof(pv_resource_handle_t));
}
void mcpge_offline(unsigned char *rsp, const unsigned char *cmd) { mcpge_online(rsp, cmd); }
void mcpge_qdef_class(unsigned char *rsp, const unsigned char *) {
    put(rsp, 15, kMinus1);
    minus1(rsp, 17, 19);
    put(rsp, 29, kMinus1);
}
void mcpge_qdef_pattr(unsigned char *rsp, const unsigned char *) {
    minus1(rsp, 15, 18);
    put(rsp, 21, 0);
    put(rsp, 22, kMinus1);
}
void mcpge_qdef_dattr(unsigned char *rsp, const unsigned char *) {
    minus1(rsp, 15, 18);
    put(rsp, 21, 0);
    put(rsp, 23, kMinus1);
    // Words 32 to 36 end at byte 148, inside this row's 152-byte response; the property variant's
    // 104 bytes would not hold them.
    minus1(rsp, 32, 36);
}
void mcpge_qdef_sd(unsigned char *rsp, const unsigned char *cmd) {
    put(rsp, 15, kMinus1);
    // Echoes word 10 of the command, so the answer shows what was asked for.
    put(rsp, 16, get(cmd, 10));
    minus1(rsp, 19, 21);
}
void mcpge_qdef_vv(unsigned char *rsp, const unsigned char *cmd) {
    put(rsp, 15, get(cmd, 10));
    put(rsp, 17, kMinus1);
    put(rsp, 24, kMinus1);
}
void mcpge_qdef_action(unsigned char *rsp, const unsigned char *) {
    put(rsp, 14, kNoClass);
    minus1(rsp, 17, 20);
    put(rsp, 22, kMinus1);
}
// These validations accept every command.
void mcpge_unreg(unsigned char *, const unsigned char *) {
    // Present because the driver calls the row's error routine without a null check. Reaching it
    // is logged with the command's code, 8 here and 25 in the one below, and the response is left
    // as it was.
    log_assert(HUBD_WHERE, 8, 0, "error routine of a command that cannot fail");
}
void mcpge_val_rsrc_handles(unsigned char *, const unsigned char *) {
    log_assert(HUBD_WHERE, 25, 0, "error routine of a command that cannot fail");
}

// ---- Class error routines ----

namespace {

// The new response and the target class it was built for. The class is null when the id has no
// entry, which class_response permits only for responses without a name.
struct class_rsp {
    unsigned char *rsp;
    const rsrc_class_ctrl_t *cls;
};

// The response for command i of the ctb: fixed bytes, then (with_name) the
// target class's name at fixed, rounded up to 8. word 0: the table's code
// word of the command.
class_rsp class_response(ctb *t, int i, pv_uint32_t count, pv_uint32_t word, pv_uint32_t fixed,
                         bool with_name, pv_uint32_t error_id, const char *ffdc_id,
                         const ced *detail, int peer_flag, pv_uint32_t peer_word) {
    const rsrc_class_ctrl_t *c = t->target_class <= CDB_max_class_id && rsrc_class_ctrl_ptrs
                                     ? rsrc_class_ctrl_ptrs[t->target_class]
                                     : nullptr;
    // A validation spans classes: its per-handle answers name none.
    hubd_assert(c != nullptr || !with_name, t->target_class, static_cast<pv_uint32_t>(i),
                "class error without a target class");
    // Routines that serve several commands pass 0 and get the word of the command in slot i. The
    // remainder keeps the index inside the table whatever the stored code is.
    if (word == 0) word = cmd_vgf_funcs[t->cmd[i].code % kCmdCodes].code_word;
    pv_uint32_t size = fixed;
    size_t name_len = with_name ? std::strlen(c->name) : 0;
    // Adding 8 before rounding down makes room for the NUL as well. With fixed 104, a 7-character
    // name gives 119, so 112 bytes; an 8-character name gives 120, so 16 bytes for the 9 needed.
    if (with_name) size = (fixed + static_cast<pv_uint32_t>(name_len) + 8u) & ~7u;
    // May be null once the connection has closed, since session_closed clears it; the peer id is
    // passed along with it.
    auto *session = static_cast<lccb *>(t->session);
    auto *rsp = static_cast<unsigned char *>(
        mcprsp_d_common({session, {t->peer_id[0], t->peer_id[1]}}, word, t->cmd[i].token, count,
                        size, error_id, ffdc_id, detail, peer_flag, peer_word));
    if (with_name) {
        std::memcpy(rsp + fixed, c->name, name_len + 1);
        put(rsp, 19, fixed);
    }
    return {rsp, c};
}

// For commands that address a class as a whole: a handle here means that the caller mixed up its
// commands, so it asserts instead of being dropped.
void no_handle(const pv_resource_handle_t *h, const char *what) {
    hubd_assert(h == nullptr, 0, 0, what);
}

// Queries, sets and actions: the given handle, the class's own for a class
// command, else none.
const pv_resource_handle_t &target_handle(const ctb *t, int i, const pv_resource_handle_t *h,
                                          const rsrc_class_ctrl_t *c) {
    // A handle from the caller wins over the class's own. The result is a reference to one of
    // three existing objects, so it must be copied before any of them goes away.
    if (h != nullptr) return *h;
    if (cmd_vgf_funcs[t->cmd[i].code % kCmdCodes].code_word & HUBCP_CMD_FLAG_CLASS)
        return c->class_handle;
    return invalid_resource_handle;
}

}  // namespace

void *mcpgce_enumerate(ctb *t, int i, pv_uint32_t count, const pv_resource_handle_t *h,
                       pv_uint32_t error_id, const char *ffdc_id, const ced *detail, int peer_flag,
                       pv_uint32_t peer_word) {
    no_handle(h, "enumerate class error with a handle");
    class_rsp r = class_response(t, i, count, HUBCP_CMD_ENUMERATE_RESOURCES, 104, true, error_id,
                                 ffdc_id, detail, peer_flag, peer_word);
    // The class is known at this stage, so its real handle goes where mcpge_enumerate can only put
    // the invalid one.
    put_handle(r.rsp, 14, r.cls->class_handle);
    return r.rsp;
}

void *mcpgce_query_attrs(ctb *t, int i, pv_uint32_t count, const pv_resource_handle_t *h,
                         pv_uint32_t error_id, const char *ffdc_id, const ced *detail,
                         int peer_flag, pv_uint32_t peer_word) {
    // Passes 0 as the word because six query commands share this routine; the table supplies the
    // one that was sent.
    class_rsp r =
        class_response(t, i, count, 0, 112, true, error_id, ffdc_id, detail, peer_flag, peer_word);
    put_handle(r.rsp, 14, target_handle(t, i, h, r.cls));
    put(r.rsp, 22, kMinus1);
    return r.rsp;
}

void *mcpgce_set_attrs(ctb *t, int i, pv_uint32_t count, const pv_resource_handle_t *h,
                       pv_uint32_t error_id, const char *ffdc_id, const ced *detail, int peer_flag,
                       pv_uint32_t peer_word) {
    class_rsp r =
        class_response(t, i, count, 0, 112, true, error_id, ffdc_id, detail, peer_flag, peer_word);
    put_handle(r.rsp, 14, target_handle(t, i, h, r.cls));
    put(r.rsp, 27, kMinus1);
    return r.rsp;
}

void *mcpgce_invoke_action(ctb *t, int i, pv_uint32_t count, const pv_resource_handle_t *h,
                           pv_uint32_t error_id, const char *ffdc_id, const ced *detail,
                           int peer_flag, pv_uint32_t peer_word) {
    class_rsp r =
        class_response(t, i, count, 0, 96, true, error_id, ffdc_id, detail, peer_flag, peer_word);
    put_handle(r.rsp, 14, target_handle(t, i, h, r.cls));
    return r.rsp;
}

void *mcpgce_define_rsrc(ctb *t, int i, pv_uint32_t count, const pv_resource_handle_t *h,
                         pv_uint32_t error_id, const char *ffdc_id, const ced *detail,
                         int peer_flag, pv_uint32_t peer_word) {
    no_handle(h, "define class error with a handle");
    class_rsp r = class_response(t, i, count, HUBCP_CMD_DEFINE_RESOURCE, 104, true, error_id,
                                 ffdc_id, detail, peer_flag, peer_word);
    put_handle(r.rsp, 14, r.cls->class_handle);
    return r.rsp;
}

void *mcpgce_undefine_rsrc(ctb *t, int i, pv_uint32_t count, const pv_resource_handle_t *h,
                           pv_uint32_t error_id, const char *ffdc_id, const ced *detail,
                           int peer_flag, pv_uint32_t peer_word) {
    class_rsp r = class_response(t, i, count, HUBCP_CMD_UNDEFINE_RESOURCE, 104, true, error_id,
                                 ffdc_id, detail, peer_flag, peer_word);
    put_handle(r.rsp, 14, r.cls->class_handle);
    // Without a handle the error concerns the class as a whole, and the resource's place holds the
    // invalid handle.
    put_handle(r.rsp, 20, h != nullptr ? *h : invalid_resource_handle);
    return r.rsp;
}

void *mcpgce_refresh_cfg(ctb *t, int i, pv_uint32_t count, const pv_resource_handle_t *,
                         pv_uint32_t error_id, const char *ffdc_id, const ced *detail,
                         int peer_flag, pv_uint32_t peer_word) {
    class_rsp r = class_response(t, i, count, HUBCP_CMD_REFRESH_CONFIG, 80, true, error_id, ffdc_id,
                                 detail, peer_flag, peer_word);
    put_handle(r.rsp, 14, r.cls->class_handle);
    return r.rsp;
}

namespace {

void *handle_response(ctb *t, int i, pv_uint32_t count, pv_uint32_t word,
                      const pv_resource_handle_t *h, pv_uint32_t error_id, const char *ffdc_id,
                      const ced *detail, int peer_flag, pv_uint32_t peer_word) {
    // The handle is the only thing that identifies the failed entry, as these responses carry no
    // class name. The returned class may be null and is not used.
    hubd_assert(h != nullptr, word, 0, "class error without its handle");
    class_rsp r = class_response(t, i, count, word, 80, false, error_id, ffdc_id, detail, peer_flag,
                                 peer_word);
    put_handle(r.rsp, 14, *h);
    return r.rsp;
}

}  // namespace

void *mcpgce_online(ctb *t, int i, pv_uint32_t count, const pv_resource_handle_t *h,
                    pv_uint32_t error_id, const char *ffdc_id, const ced *detail, int peer_flag,
                    pv_uint32_t peer_word) {
    return handle_response(t, i, count, HUBCP_CMD_ONLINE, h, error_id, ffdc_id, detail, peer_flag,
                           peer_word);
}
void *mcpgce_offline(ctb *t, int i, pv_uint32_t count, const pv_resource_handle_t *h,
                     pv_uint32_t error_id, const char *ffdc_id, const ced *detail, int peer_flag,
                     pv_uint32_t peer_word) {
    return handle_response(t, i, count, HUBCP_CMD_OFFLINE, h, error_id, ffdc_id, detail, peer_flag,
                           peer_word);
}
void *mcpgce_val_rsrc_handles(ctb *t, int i, pv_uint32_t count, const pv_resource_handle_t *h,
                              pv_uint32_t error_id, const char *ffdc_id, const ced *detail,
                              int peer_flag, pv_uint32_t peer_word) {
    return handle_response(t, i, count, HUBCP_CMD_VALIDATE_RSRC_HNDL, h, error_id, ffdc_id, detail,
                           peer_flag, peer_word);
}

// ---- Access control ----

namespace {

pv_uint16_t acl_target_class(const ctb *c) { return c->target_class; }

// The command table's rights of command i; for an action, the position in
// the class's action definitions of the action id that the formatted
// command carries (its word 4). Without a formatted command, or for an id
// that names no action, the position lies beyond the list: refused.
pv_uint32_t acl_rights(const ctb *c, int i, pv_uint32_t *action_index) {
    // For anything but an action the table's rights are the whole answer, and *action_index is
    // left untouched.
    pv_uint32_t rights = cmd_vgf_funcs[c->cmd[i].code % kCmdCodes].rights;
    if (rights != kRightsOfAction) return rights;
    *action_index = kMinus1;
    // Without a command group buffer or a known class there is nothing to look the action up in,
    // so the position stays beyond the list.
    const xcb *x = c->cmd_buf;
    if (c->kind != CTB_KIND_RM_CMDGRP || x == nullptr || x->used < 1 ||
        c->target_class > CDB_max_class_id || rsrc_class_ctrl_ptrs == nullptr ||
        rsrc_class_ctrl_ptrs[c->target_class] == nullptr)
        return rights;
    const unsigned char *cmd = nullptr;
    if ((c->flags & CTB_FROM_PEER) != 0) {
        // A peer's group arrives as one packet in the first slot; its header
        // gives each command's offset.
        const auto *pkt = static_cast<const unsigned char *>(x->entry[0].data);
        // The offset entry must lie inside the packet before it is read: command 1 has its entry
        // at word 16, which needs 68 bytes. Otherwise the offset becomes len, and the next test
        // fails because no bytes remain.
        pv_uint32_t len = x->entry[0].length, w = 14 + 2 * static_cast<pv_uint32_t>(i);
        pv_uint32_t at = 4 * (w + 1) <= len ? get(pkt, w) : len;
        // Twenty bytes cover words 0 to 4, and the action id is word 4. Comparing by subtraction
        // after at <= len cannot overflow.
        if (at <= len && len - at >= 20) cmd = pkt + at;
    } else if (i + 1 < x->used && x->entry[i + 1].length >= 20) {
        // Slot 0 belongs to the packet header, so command i is in slot i + 1.
        cmd = static_cast<const unsigned char *>(x->entry[i + 1].data);
    }
    if (cmd == nullptr) return rights;
    pv_uint32_t id = get(cmd, 4);
    const rsrc_class_ctrl_t *cls = rsrc_class_ctrl_ptrs[c->target_class];
    // Class and resource actions are separate lists, and a position is only meaningful in the list
    // chosen here.
    const std::vector<cdb_action> &actions =
        (c->flags & CTB_CLASS_CMD) != 0 ? cls->class_actions : cls->rsrc_actions;
    // The position is the index k and not the id itself. The search does not stop at a match, so
    // if an id occurred twice the later position would count.
    for (size_t k = 0; k < actions.size(); ++k)
        if (actions[k].file.action_id == id) *action_index = static_cast<pv_uint32_t>(k);
    return rights;
}

}  // namespace

// ---- Joining ----

void commands_start() {
    // Until these are set, no client group reaches the driver and closing a connection does not
    // detach its ctbs, so this has to run before clients are served.
    acl_set_command_source({acl_target_class, acl_rights});
    cci_set_command_group_handler(mcp_process_client_cmds);
    cci_set_close_handler(session_closed);
    // Lets a caller that handles only untyped pointers make a detail from a message number; the
    // null format means the message takes no inserts.
    set_detail_maker([](void *locale, int number) -> void * {
        return mcp_make_ced(static_cast<const char *>(locale), number, nullptr);
    });
}
