/*
 * Turns the answers a resource manager gives for a work item into response packets for the item's
 * hubd session, and updates the binding, notification, monitoring and match set state that an
 * answer settles. A work type's init routine sets the response kind, fills a record of C function
 * pointers and, for a command from hubd, starts a packet. Each of those entry points finds the
 * item through the first word of its record, checks the kind and calls the matching rmi_ function
 * under entry and exit traces. That function checks the token or id against the pending bits,
 * changes the object and adds an entry to the packet. Most kinds take several answers and then a
 * completing call, while simple, ACL, define and redirect answers complete the item themselves.
 * Once an item is completed nothing here may touch it again, so state changes come before the
 * final send.
 */
#include "responses.h"

#include <pv/pmsg.h>

#include <cstring>
#include <string_view>

#include "monitor.h"
#include "objects.h"
#include "packet_layout.h"
#include "scheduler.h"
#include "session.h"
#include "trace.h"

using rmi::load16;
using rmi::load32;
using rmi::store16;
using rmi::store32;

namespace {

// Tells whether there is a packet to fill. Internal items, such as the proxy work of an ended
// session, get none from init_rsp, so the answer functions test this before each copy and still
// carry out their state changes without a packet.
bool has_pkt(const rmi_work_item_t *w) { return w->rsp_pkt.fixed != nullptr; }
rmi_pkt_t *pkt(rmi_work_item_t *w) { return &w->rsp_pkt; }
// The session's bit in the per-object and per-attribute masks. An item without a session gives 0,
// so a test such as pending & mask fails and the answer is refused as not requested.
uint8_t session_mask(const rmi_work_item_t *w) {
    return w->session ? static_cast<uint8_t>(w->session->mask) : 0;
}
// A manager may pass an error structure whose id is 0 to mean success, so a non-null pointer alone
// is no failure.
bool has_error(const cu_error_t *e) { return e && e->cu_error_id != 0; }
// Records a real error on the item. Together with RMI_WF_STOP_ON_ERROR this flag is what makes
// rmi_answer_skipped_command answer a command without running it.
void mark_failed(rmi_work_item_t *w, const cu_error_t *e) {
    if (has_error(e)) w->flags |= RMI_WF_GROUP_FAILED;
}
// The n of the command at the offset (0 without a command).
uint32_t count_at(const rmi_work_item_t *w, uint32_t off) {
    // The four bytes at off must lie inside the command. With off 8 the command needs at least 12
    // bytes, and a shorter one counts as having no entries.
    return w->cmd && w->cmd_len >= off + 4 ? load32(w->cmd + off) : 0;
}
// The monitoring kind of a start or stop monitoring command; the proxy kind
// for items that come from no command.
uint16_t monitor_kind(const rmi_work_item_t *w) {
    // Start and stop monitoring commands hold the kind at offset 8 and their count at offset 12,
    // which is why packet_shape reads the count of types 38 and 39 further on than that of types
    // 25, 36 and 37.
    return w->cmd ? static_cast<uint16_t>(load32(w->cmd + 8)) : uint16_t{RMI_MONITOR_PROXY};
}

// Fixed part size and capacity of the packet a work type's answer starts with.
bool packet_shape(const rmi_work_item_t *w, uint32_t kind, uint32_t *size, uint32_t *cap) {
    // Two sorts of capacity are used below. Where the command lists its targets, the capacity is
    // that count, so a bind of 3 classes gets room for 3 entries. Where the number of answers is
    // not known beforehand, it is a fixed number per packet, such as 40 handles for an
    // enumeration.
    uint32_t n;
    switch (kind) {
        case RMI_RSP_BIND_RCCP:
        case RMI_RSP_UNBIND_RCCP:
        case RMI_RSP_UNBIND_RCP:
            n = count_at(w, 8);
            *size = RMI_RSP_COUNT_SIZE(n), *cap = n;
            return true;
        case RMI_RSP_BIND_RCP:
            n = count_at(w, 8);
            *size = RMI_RSP_BIND_RCP_SIZE(n), *cap = n;
            return true;
        // The result count of an enumeration cannot be read from the command, so the packet has a
        // fixed room of 40 entries.
        case RMI_RSP_ENUM_RSRCS:
            *size = RMI_RSP_ENUM_SIZE(40), *cap = 40;
            return true;
        case RMI_RSP_VALIDATE_HANDLES:
            n = count_at(w, 8);
            *size = RMI_RSP_HANDLES_SIZE(n), *cap = n;
            return true;
        case RMI_RSP_DEFINE_RSRC:
            *size = RMI_RSP_HANDLES_SIZE(1), *cap = 1;
            return true;
        case RMI_RSP_UNDEFINE_RSRCS:
            n = count_at(w, 32);
            *size = RMI_RSP_HANDLES_SIZE(n), *cap = n;
            return true;
        // One answer and no list, so the capacity is 0 and the fixed part is all there is.
        case RMI_RSP_SIMPLE:
            *size = RMI_RSP_SIMPLE_SIZE, *cap = 0;
            return true;
        case RMI_RSP_GET_ACL:
            *size = RMI_RSP_ACL_SIZE, *cap = 0;
            return true;
        case RMI_RSP_INTEGRITY_CK:
            *size = RMI_RSP_INTEGRITY_SIZE(10), *cap = 10;
            return true;
        case RMI_RSP_ATTRIBUTE_VALUE:
            // This response kind serves work types with two packet layouts: plain attribute values
            // for 25 and 36, and monitor entries, which also carry a cell, for 38. The answer
            // functions must choose their copy routine by the same work types.
            if (w->work_type == 25 || w->work_type == 36) {
                n = count_at(w, 8);
                *size = RMI_RSP_ATTR_VALUE_SIZE(n), *cap = n;
                return true;
            }
            if (w->work_type == 38) {
                n = count_at(w, 12);
                *size = RMI_RSP_MONITOR_SIZE(n), *cap = n;
                return true;
            }
            return false;
        // Setting values (26), disabling notification (37) and stopping monitoring (39) are all
        // answered with attribute ids, but each command keeps its count at another offset. A work
        // type not named here has no shape, and init_rsp turns that into an internal error.
        case RMI_RSP_ATTRIBUTE_ID:
            if (w->work_type == 26)
                n = count_at(w, 16);
            else if (w->work_type == 37)
                n = count_at(w, 8);
            else if (w->work_type == 39)
                n = count_at(w, 12);
            else
                return false;
            *size = RMI_RSP_COUNT_SIZE(n), *cap = n;
            return true;
        case RMI_RSP_ACTION:
            *size = RMI_RSP_ACTION_SIZE(10), *cap = 10;
            return true;
        case RMI_RSP_CONSTRAINT:
            *size = RMI_RSP_CONSTRAINTS_SIZE(20), *cap = 20;
            return true;
        case RMI_RSP_GET_CONTROL_LOG:
            n = count_at(w, 8);
            *size = RMI_RSP_CONTROL_LOG_SIZE(n), *cap = n;
            return true;
    }
    // Reached for a kind without a case. The size and capacity are then left as the caller set
    // them.
    return false;
}

// Declared ahead because its body stores the addresses of the entry points, which are defined
// further down and themselves depend on the functions in between.
void fill_record(rmi_work_item_t *w, uint32_t kind);

// Prepares the item for a new round of answers: kind, record, then packet. It runs before the
// manager's method is called and again from rmi_SendResponse after a partial send, so it has to
// work on an item that has been used before.
int init_rsp(rmi_work_item_t *w, uint32_t kind, rmi_error_ctx_t *ctx) {
    w->rsp_kind = kind;
    fill_record(w, kind);
    // Buffers of an earlier packet are released before the structure is reset, since the reset
    // drops the only pointers the item has to them.
    rmi_free_pkt_buffers(&w->rsp_pkt);
    w->rsp_pkt = rmi_pkt_t{};
    uint32_t size = 0, cap = 0;
    // The shape is looked up even for items that will have no packet, so a work type that does not
    // fit the kind fails here in every case.
    if (!packet_shape(w, kind, &size, &cap)) {
        (void)tr_record_data_1(RMI_TRACE_COMPONENT, RMI_TR_NO_ROUTINE, 1, &w->work_type, 4);
        return RMI_INTERNAL(ctx);
    }
    // A packet is built only for a live command from hubd. Other items return 0 with rsp_pkt
    // empty, which has_pkt later reports as nothing to fill.
    if ((w->flags & RMI_WF_TO_HUB) && !(w->flags & RMI_WF_FAILED) && w->cmd)
        return rmi_init_response_pkt(&w->rsp_pkt, &w->group, load16(w->cmd + 4), w->cmd_index,
                                     &w->target, size, cap, ctx);
    return 0;
}

// The class control point of the item's target (a class or a resource).
rmi_rccp_t *class_of(rmi_work_item_t *w) {
    // The casts go from the common head back to the whole object and are valid only while head is
    // the first member of both types. The tag decides which type it is; an object with another tag
    // has no class, and the caller then does nothing.
    if (!w->object) return nullptr;
    if (w->object->tag == RMI_TAG_RCCP) return reinterpret_cast<rmi_rccp_t *>(w->object);
    if (w->object->tag == RMI_TAG_RCP) return reinterpret_cast<rmi_rcp_t *>(w->object)->rccp;
    return nullptr;
}

// Moves the item's match set slot on, but only if it is still in the state from. Start work (41)
// goes from 1 to 3 on success and is cleared from 1 on error; stop work (42) is cleared from 2.
// State 3 is the one the proxy looks for when it stops the sets of an ended session.
void match_set_transition(rmi_work_item_t *w, uint32_t from, bool clear, uint32_t to) {
    rmi_rccp_t *c = class_of(w);
    if (!c) return;
    pthread_mutex_lock(&c->mutex);
    // The sign test comes first because the cast would turn a negative slot into a very large
    // index. The bound is checked under the class mutex, which also guards the table.
    if (w->match_slot >= 0 && static_cast<uint32_t>(w->match_slot) < c->match_set_count) {
        rmi_match_set_t &m = c->match_sets[w->match_slot];
        // A slot that has already moved on is left alone, so a late answer cannot clear or revive
        // it.
        if (m.state == from) {
            if (clear) {
                m = rmi_match_set_t{};
                // Only a set cleared out of state 2 lowers the active count; clearing a failed
                // start in state 1 leaves it as it is. The test for a positive count keeps it from
                // going below zero.
                if (from == 2 && c->match_set_active > 0) --c->match_set_active;
            } else {
                m.state = to;
            }
        }
    }
    pthread_mutex_unlock(&c->mutex);
}

// Copies the id out under the session mutex, as the proxy routine for lost connections also does,
// and returns 0 for an item without a session. The lock is released before the binding calls that
// use the id.
uint16_t client_id(rmi_work_item_t *w) {
    if (!w->session) return 0;
    pthread_mutex_lock(&w->session->mutex);
    uint16_t id = w->session->client_id;
    pthread_mutex_unlock(&w->session->mutex);
    return id;
}

// Token to class, or null for a null token or an object of another kind. The tag is read through
// the pointer, so the token has to refer to an object that still exists.
rmi_rccp_t *as_rccp(rm_lib_token_t t) {
    auto *o = static_cast<rmi_object_t *>(t);
    return o && o->tag == RMI_TAG_RCCP ? reinterpret_cast<rmi_rccp_t *>(o) : nullptr;
}
rmi_rcp_t *as_rcp(rm_lib_token_t t) {
    auto *o = static_cast<rmi_object_t *>(t);
    return o && o->tag == RMI_TAG_RCP ? reinterpret_cast<rmi_rcp_t *>(o) : nullptr;
}

}  // namespace

// The class went from no client-1 session to one: its manager hears of it.
void rmi_schedule_connection_change(rmi_rccp_t *c, uint32_t connected) {
    // Callers get no result from this function, so it makes its own context, set for asynchronous
    // reporting, instead of using that of the answer in progress.
    rmi_error_ctx_t ctx{RMI_REPORT_ASYNC, 0, 0, nullptr};
    rmi_work_item_t *w;
    // If no item can be had, the binding stands and the manager simply gets no notice.
    if (rmi_alloc_work_item(&w, &ctx) != 0) return;
    rmi_init_internal_work_item(w, 2, nullptr, &c->head, &ctx);
    // The state travels as the pointer value itself, not as an address, so there is nothing behind
    // data to read. The proxy passes RM_HUB_DISCONNECTED in the same way.
    w->args.data = reinterpret_cast<void *>(uintptr_t{connected});
    rmi_schedule_work_item(w);
}

// Packages the library's table entry for the id as an error structure, with its message catalogue,
// set, number and default text. The packaging result is not checked, so a caller has to allow for
// the null that e starts with.
cu_error_t *rmi_common_error(int id) {
    const rm_common_error *c = rm_get_common_error(id);
    cu_error_t *e = nullptr;
    (void)cu_pkg_error_1(&e, c->rm_error_id, nullptr, c->rm_msg_cat, c->rm_msg_set, c->rm_msg_num,
                         c->rm_msg_default);
    return e;
}

// Each expansion defines an init routine that fixes the response kind. They share one signature
// because rmi_SendResponse calls them through the init_rsp pointer of the work type's table entry.
#define RMI_INIT_RSP(name, kind) \
    int name(rmi_work_item_t *w, rmi_error_ctx_t *ctx) { return init_rsp(w, kind, ctx); }
RMI_INIT_RSP(rmi_init_bind_rccp_rsp, RMI_RSP_BIND_RCCP)
RMI_INIT_RSP(rmi_init_bind_rcp_rsp, RMI_RSP_BIND_RCP)
RMI_INIT_RSP(rmi_init_unbind_rccp_rsp, RMI_RSP_UNBIND_RCCP)
RMI_INIT_RSP(rmi_init_unbind_rcp_rsp, RMI_RSP_UNBIND_RCP)
RMI_INIT_RSP(rmi_init_enum_rsrcs_rsp, RMI_RSP_ENUM_RSRCS)
RMI_INIT_RSP(rmi_init_validate_handles_rsp, RMI_RSP_VALIDATE_HANDLES)
RMI_INIT_RSP(rmi_init_define_rsrc_rsp, RMI_RSP_DEFINE_RSRC)
RMI_INIT_RSP(rmi_init_undefine_rsrcs_rsp, RMI_RSP_UNDEFINE_RSRCS)
RMI_INIT_RSP(rmi_init_simple_rsp, RMI_RSP_SIMPLE)
RMI_INIT_RSP(rmi_init_get_acl_rsp, RMI_RSP_GET_ACL)
RMI_INIT_RSP(rmi_init_integrity_ck_rsp, RMI_RSP_INTEGRITY_CK)
RMI_INIT_RSP(rmi_init_attribute_value_rsp, RMI_RSP_ATTRIBUTE_VALUE)
RMI_INIT_RSP(rmi_init_attribute_id_rsp, RMI_RSP_ATTRIBUTE_ID)
RMI_INIT_RSP(rmi_init_action_rsp, RMI_RSP_ACTION)
RMI_INIT_RSP(rmi_init_constraint_rsp, RMI_RSP_CONSTRAINT)
RMI_INIT_RSP(rmi_init_get_control_log_rsp, RMI_RSP_GET_CONTROL_LOG)
#undef RMI_INIT_RSP

int rmi_send_work_rsp(rmi_work_item_t *w, bool final, rmi_error_ctx_t *ctx) {
    // The one way out for all packets. With final false the packet goes out and the item stays
    // open for more; with final true the item is also handed back as completed, even when it had
    // no packet or the transmission failed.
    int rc = 0;
    if ((w->flags & RMI_WF_TO_HUB) && !(w->flags & RMI_WF_FAILED) && has_pkt(w)) {
        // The final mark is added to the flags already in the header by or, so a redirect mark set
        // earlier is kept.
        if (final) {
            uint8_t *f = w->rsp_pkt.fixed + offsetof(rmi_response_hdr_t, flags);
            store16(f, static_cast<uint16_t>(load16(f) | RMI_RSP_FINAL));
        }
        // Whatever the result, the item forgets the packet on the next line, so neither a later
        // send nor init_rsp handles the same buffers a second time.
        rc = rmi_xmit_pkt(&w->rsp_pkt, rmi_queue_pkt_to_session_for_write, w->session, ctx);
        w->rsp_pkt = rmi_pkt_t{};
    }
    // After this the scheduler may free the item at any moment.
    if (final) rmi_dispatched_work_response_completed(w);
    // rc is a local copy, so it can still be returned after the item may have gone. Callers must
    // do the same and not read w after a final send.
    return rc;
}

// The single answer of kinds that return only success or an error. It also completes the item, so
// no completing call may follow.
int rmi_SimpleResponse(rmi_work_item_t *w, const cu_error_t *e, rmi_error_ctx_t *ctx) {
    mark_failed(w, e);
    // Stop work for a match set frees the slot here, also when the manager reports an error. It
    // has to come before the send, which may give the item away.
    if (w->work_type == 42) match_set_transition(w, 2, true, 0);
    if (has_pkt(w)) {
        // If the packet cannot be filled the function returns before the final send, so the item
        // has not been completed and is still open.
        if (int rc = rmi_copy_data_to_simple_rsp_pkt(pkt(w), has_error(e) ? e : nullptr, ctx);
            rc != 0)
            return rc;
    }
    return rmi_send_work_rsp(w, true, ctx);
}

// Answers by pointing elsewhere: the header gets the redirect mark and the value, and entries are
// not added. Without a packet the value is dropped and the item is just completed.
int rmi_RedirectResponse(rmi_work_item_t *w, uint32_t value, rmi_error_ctx_t *ctx) {
    if (has_pkt(w)) {
        uint8_t *f = w->rsp_pkt.fixed + offsetof(rmi_response_hdr_t, flags);
        store16(f, static_cast<uint16_t>(load16(f) | RMI_RSP_REDIRECTED));
        store32(w->rsp_pkt.fixed + offsetof(rmi_response_hdr_t, redirect), value);
    }
    return rmi_send_work_rsp(w, true, ctx);
}

// Looks up one locale category or langinfo item in the locale block that came with the command
// group. Having no locale is not an error: the result is 0 with *out null, so callers must check
// the pointer as well as the return code.
int rmi_GetClientLocale(rmi_work_item_t *w, int type, int32_t number, const char **out,
                        rmi_error_ctx_t *ctx) {
    if ((type != RM_LOCALE_CATEGORY && type != RM_LANGINFO_ITEM) || !out)
        return RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_EINVALID_PARAM);
    *out = nullptr;
    // Only items of a command group carry a locale block, so all others end here with the null set
    // above.
    if (w->kind != RMI_WORK_CMDGRP || !w->locale) return 0;
    auto *block = reinterpret_cast<const pv_pmsg_locale_info_t *>(w->locale);
    // Both lookups get the block's length besides its address, and type, already checked to be one
    // of two values, selects between them.
    int rc = type == RM_LOCALE_CATEGORY
                 ? pv_pmsg_get_locale_1(block, w->locale_length, number, out)
                 : pv_pmsg_get_langinfo_1(block, w->locale_length, number, out);
    if (rc == 0) return 0;
    *out = nullptr;
    // The lookup's own code is translated to one of this library's, with the requested number as
    // detail.
    return rmi_set_error_condition(RMI_XLATE_PMSG, ctx, 0, __FILE__, RMI_SOURCE_VERSION, __LINE__,
                                   nullptr, rc, 0, number);
}

// Hands out a pointer into the work item, not a copy. It is valid only as long as the item is, so
// the manager must not use it after the completing call.
int rmi_GetClientSecurityInfo(rmi_work_item_t *w, void **out, rmi_error_ctx_t *ctx) {
    if (!out) return RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_EINVALID_PARAM);
    *out = &w->sec;
    return 0;
}

// Accepts the binding of one class. A bind request can name several classes, so this adds one
// entry and leaves the item open until BindRCCPResponseComplete.
int rmi_BindRCCPResponse(rmi_work_item_t *w, rm_lib_token_t token, rm_object_handle_t caller,
                         const rm_RCCP_methods *cm, const rm_RCP_methods *rm,
                         rmi_error_ctx_t *ctx) {
    rmi_rccp_t *c = as_rccp(token);
    if (!c) return RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_EINVALID_TOKEN);
    uint8_t mask = session_mask(w);
    // The pending bit proves that this session asked for the class and has not been answered yet.
    // Without it a second answer would add a second entry to a packet sized for the request.
    if (!(c->head.bind_pending & mask)) return RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_ENOT_REQUESTED);
    // The first session to bind supplies the method tables and the caller's handle; later sessions
    // share them, and the arguments they pass are ignored. Both are in place before the bind call
    // below, so an object that counts as bound has its methods. If the copy fails, the pending bit
    // is still set and the manager can answer with an error instead.
    if (c->head.bound_mask == 0) {
        if (int rc = rmi_copy_methods_to_rccp(c, cm, rm, ctx); rc != 0) return rc;
        __atomic_store_n(&c->head.caller_token, caller, __ATOMIC_RELEASE);
    }
    int changed = 0;
    rmi_bind_object_to_session(&c->head, w->session, mask, client_id(w), &changed);
    // changed comes from the bind call, so the notice goes out only when the connection state of
    // the class has really turned over and not for each further session.
    if (changed) rmi_schedule_connection_change(c, RM_HUB_CONNECTED);
    if (!has_pkt(w)) return 0;
    return rmi_copy_data_to_simple_class_id_rsp_pkt(pkt(w), c->class_id, nullptr, ctx);
}

// Refuses the binding of one class. The class object stays, unlike a resource, which
// rmi_BindRCPErrorResponse may destroy.
int rmi_BindRCCPErrorResponse(rmi_work_item_t *w, rm_lib_token_t token, const cu_error_t *e,
                              rmi_error_ctx_t *ctx) {
    rmi_rccp_t *c = as_rccp(token);
    if (!c) return RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_EINVALID_TOKEN);
    uint8_t mask = session_mask(w);
    if (!(c->head.bind_pending & mask)) return RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_ENOT_REQUESTED);
    // Only this session's bit is cleared, and requests of other sessions stay open: pending 0x06
    // with mask 0x02 becomes 0x04.
    c->head.bind_pending &= static_cast<uint8_t>(~mask);
    mark_failed(w, e);
    if (!has_pkt(w)) return 0;
    return rmi_copy_data_to_simple_class_id_rsp_pkt(pkt(w), c->class_id, e, ctx);
}

// Ends one session's binding of a class. bind_pending marks open unbind requests as well as open
// bind requests, so the same test rejects answers nobody asked for.
int rmi_UnbindRCCPResponse(rmi_work_item_t *w, rm_lib_token_t token, const cu_error_t *e,
                           rmi_error_ctx_t *ctx) {
    rmi_rccp_t *c = as_rccp(token);
    if (!c) return RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_EINVALID_TOKEN);
    uint8_t mask = session_mask(w);
    if (!(c->head.bind_pending & mask)) return RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_ENOT_REQUESTED);
    mark_failed(w, e);
    // The result of filling the packet is kept and returned at the end, so the unbind goes ahead
    // even if the entry could not be added. It also goes ahead when the manager reports an error.
    int rc = has_pkt(w) ? rmi_copy_data_to_simple_class_id_rsp_pkt(pkt(w), c->class_id, e, ctx) : 0;
    rmi_unbind_object_from_session(&c->head, w->session, mask);
    // Services called on the manager's threads read the token unlocked.
    if (c->head.bound_mask == 0) __atomic_store_n(&c->head.caller_token, nullptr, __ATOMIC_RELEASE);
    return rc;
}

// Accepts the binding of one resource. As for classes, only the first session to bind sets the
// caller's handle, with a release store so that unlocked readers see a complete value. No
// connection notice follows, so the bind call gets null for changed.
int rmi_BindRCPResponse(rmi_work_item_t *w, rm_lib_token_t token, rm_object_handle_t caller,
                        rmi_error_ctx_t *ctx) {
    rmi_rcp_t *r = as_rcp(token);
    if (!r) return RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_EINVALID_TOKEN);
    uint8_t mask = session_mask(w);
    if (!(r->head.bind_pending & mask)) return RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_ENOT_REQUESTED);
    if (r->head.bound_mask == 0) __atomic_store_n(&r->head.caller_token, caller, __ATOMIC_RELEASE);
    rmi_bind_object_to_session(&r->head, w->session, mask, client_id(w), nullptr);
    if (!has_pkt(w)) return 0;
    // The entry returns the resource's token, which hubd did not have before; the error variant
    // puts 0 in its place.
    return rmi_copy_data_to_bind_rcp_rsp_pkt(pkt(w), r->handle, r->daemon_word, r->rccp->class_id,
                                             r->token, nullptr, ctx);
}

// Refuses the binding of one resource and removes the resource if no session is bound to it.
int rmi_BindRCPErrorResponse(rmi_work_item_t *w, rm_lib_token_t token, const cu_error_t *e,
                             rmi_error_ctx_t *ctx) {
    rmi_rcp_t *r = as_rcp(token);
    if (!r) return RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_EINVALID_TOKEN);
    uint8_t mask = session_mask(w);
    if (!(r->head.bind_pending & mask)) return RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_ENOT_REQUESTED);
    r->head.bind_pending &= static_cast<uint8_t>(~mask);
    mark_failed(w, e);
    // The entry is built from the resource's handle and class id, so it must come before the
    // resource is destroyed below.
    int rc = has_pkt(w) ? rmi_copy_data_to_bind_rcp_rsp_pkt(pkt(w), r->handle, r->daemon_word,
                                                            r->rccp->class_id, 0, e, ctx)
                        : 0;
    // With no session bound, nothing keeps the resource. It is destroyed under the class mutex,
    // and the class pointer is saved first because r may not be read once it is destroyed, not
    // even to find the mutex to unlock.
    if (r->head.bound_mask == 0) {
        rmi_rccp_t *c = r->rccp;
        pthread_mutex_lock(&c->mutex);
        r->head.caller_token = nullptr;
        rmi_destroy_rcp(r, true);
        pthread_mutex_unlock(&c->mutex);
    }
    return rc;
}

// Ends one session's binding of a resource and destroys the resource with its last binding. A
// resource still bound by another session keeps its token and its caller's handle.
int rmi_UnbindRCPResponse(rmi_work_item_t *w, rm_lib_token_t token, const cu_error_t *e,
                          rmi_error_ctx_t *ctx) {
    rmi_rcp_t *r = as_rcp(token);
    if (!r) return RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_EINVALID_TOKEN);
    uint8_t mask = session_mask(w);
    // Read before anything else, since the unlock at the end needs the class after r may have been
    // destroyed.
    rmi_rccp_t *c = r->rccp;
    // The check, the unbind and the destruction run under one hold of the class mutex. That is why
    // the error is kept in rc and does not return at once: each path must reach the unlock.
    pthread_mutex_lock(&c->mutex);
    int rc = 0;
    if (!(r->head.bind_pending & mask)) {
        rc = RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_ENOT_REQUESTED);
    } else {
        mark_failed(w, e);
        // The token is read from r here, before the unbind and destruction that may follow.
        if (has_pkt(w)) rc = rmi_copy_data_to_unbind_rcp_rsp_pkt(pkt(w), r->token, e, ctx);
        rmi_unbind_object_from_session(&r->head, w->session, mask);
        if (r->head.bound_mask == 0) {
            r->head.caller_token = nullptr;
            rmi_destroy_rcp(r, true);
        }
    }
    pthread_mutex_unlock(&c->mutex);
    return rc;
}

// Adds one handle to the enumeration and is called once per resource found. A manager with nothing
// to list just completes the item, and rmi_ResponseComplete then adds the empty entry.
int rmi_EnumerateResourcesResponse(rmi_work_item_t *w, const pv_resource_handle_t *h,
                                   rmi_error_ctx_t *ctx) {
    if (!has_pkt(w)) return 0;
    return rmi_copy_data_to_enum_rsrc_rsp_pkt(pkt(w), h, nullptr, ctx);
}

// Answers for one handle of the request. Undefine and define answers use it too, because the three
// kinds share one packet layout. An error with id 0 is passed on as null, so the entry counts as a
// success.
int rmi_ValidateResourceHandlesResponse(rmi_work_item_t *w, const pv_resource_handle_t *h,
                                        const cu_error_t *e, rmi_error_ctx_t *ctx) {
    mark_failed(w, e);
    if (!has_pkt(w)) return 0;
    return rmi_copy_data_to_simple_rsrc_hndl_rsp_pkt(pkt(w), h, has_error(e) ? e : nullptr, ctx);
}

int rmi_UndefineResourcesResponse(rmi_work_item_t *w, const pv_resource_handle_t *h,
                                  const cu_error_t *e, rmi_error_ctx_t *ctx) {
    return rmi_ValidateResourceHandlesResponse(w, h, e, ctx);
}

int rmi_DefineResourceResponse(rmi_work_item_t *w, const pv_resource_handle_t *h,
                               const cu_error_t *e, rmi_error_ctx_t *ctx) {
    // A define has a single answer, so it is completed here whether or not the handle could be
    // added. Filling uses its own context that reports nothing, which leaves ctx to describe only
    // the result of the send.
    rmi_error_ctx_t quiet{RMI_REPORT_NONE, 0, 0, nullptr};
    (void)rmi_ValidateResourceHandlesResponse(w, h, e, &quiet);
    return rmi_send_work_rsp(w, true, ctx);
}

// Takes one attribute value. What else happens depends on the work type: 36 turns on change
// notification for a persistent attribute, 38 starts monitoring a dynamic one, and for all others
// the value is only copied to the packet.
int rmi_AttributeValueResponse(rmi_work_item_t *w, const rm_attribute_value *v,
                               rmi_error_ctx_t *ctx) {
    uint8_t mask = session_mask(w);
    rmi_object_t *o = w->object;
    switch (w->work_type) {
        case 36: {
            if (!v) return RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_EINVALID_PARAM);
            // Attribute ids are used directly as indexes into the object's table, so with 5
            // attributes the ids 0 to 4 are accepted and 5 is refused.
            if (v->rm_attribute_id >= o->pers_count)
                return RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_COMMON_ERROR(6));
            rmi_pers_attr_t &a = o->pers[v->rm_attribute_id];
            if (!(a.pending & mask)) return RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_ENOT_REQUESTED);
            // The request is settled by moving the session's bit from pending to notify. The proxy
            // later collects exactly these notify bits to disable notification for a session that
            // has ended.
            a.pending &= static_cast<uint8_t>(~mask);
            a.notify |= mask;
            return has_pkt(w) ? rmi_copy_data_to_attr_value_rsp_pkt(pkt(w), v, ctx) : 0;
        }
        case 38: {
            if (!v) return RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_EINVALID_PARAM);
            if (v->rm_attribute_id >= o->dyn_count)
                return RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_COMMON_ERROR(6));
            rmi_dyn_attr_t &a = o->dyn[v->rm_attribute_id];
            // The type is compared before the pending bit is cleared, so an answer with the wrong
            // type leaves the request open and can be repeated.
            if (a.data_type != v->rm_data_type)
                return RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_COMMON_ERROR(0x14));
            if (!(a.pending & mask)) return RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_ENOT_REQUESTED);
            a.pending &= static_cast<uint8_t>(~mask);
            // Monitoring starts before the packet entry is written because the entry has to name
            // the cell the attribute got.
            int start = rmi_start_monitor_dyn_attr(o, mask, v, monitor_kind(w), ctx);
            int rc = 0;
            if (has_pkt(w)) {
                // A cell is reported only if monitoring started and the attribute has one: index 5
                // is sent as 5, while -1 or a failed start is sent as RMI_NO_OFFSET. The value is
                // sent either way.
                uint32_t cell = start == 0 && a.cell_index >= 0
                                    ? static_cast<uint32_t>(a.cell_index)
                                    : RMI_NO_OFFSET;
                rc = rmi_copy_data_to_monitor_rsp_pkt(pkt(w), v, cell, ctx);
            }
            // An error from the packet hides one from the start; a failed start is returned only
            // if the entry itself was written.
            return rc != 0 ? rc : start;
        }
        default:
            if (!v) return RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_EINVALID_PARAM);
            return has_pkt(w) ? rmi_copy_data_to_attr_value_rsp_pkt(pkt(w), v, ctx) : 0;
    }
}

// Reports that one attribute's value could not be given. The notify and monitoring bits stay as
// they were, and only the pending bit is taken back.
int rmi_AttributeValueErrorResponse(rmi_work_item_t *w, uint32_t id, const cu_error_t *e,
                                    rmi_error_ctx_t *ctx) {
    mark_failed(w, e);
    uint8_t mask = session_mask(w);
    rmi_object_t *o = w->object;
    // Start monitoring cannot be answered here with an empty error, as the entry would then hold
    // neither a value nor a reason.
    if (w->work_type == 38 && (!e || e->cu_error_id == 0))
        return RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_EINVALID_PARAM);
    // Stays null for the other work types and for ids outside the table. Such an id has no pending
    // bit to check, yet its error still goes into the packet, so a request that named an unknown
    // attribute can be answered.
    uint8_t *pending = nullptr;
    if (w->work_type == 36 && id < o->pers_count) pending = &o->pers[id].pending;
    if (w->work_type == 38 && id < o->dyn_count) pending = &o->dyn[id].pending;
    if (pending) {
        if (!(*pending & mask)) return RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_ENOT_REQUESTED);
        *pending &= static_cast<uint8_t>(~mask);
    }
    if (!has_pkt(w)) return 0;
    // The packet of type 38 was laid out for monitor entries by packet_shape, so its errors need
    // their own copy routine.
    if (w->work_type == 38) return rmi_copy_error_to_monitor_rsp_pkt(pkt(w), id, e, ctx);
    return rmi_copy_error_to_attr_value_rsp_pkt(pkt(w), id, e, ctx);
}

// Answers with an attribute id alone: for values that were set (26), and for notification (37) or
// monitoring (39) that was ended. Only the last two have state to change here.
int rmi_AttributeIdResponse(rmi_work_item_t *w, uint32_t id, const cu_error_t *e,
                            rmi_error_ctx_t *ctx) {
    mark_failed(w, e);
    const cu_error_t *err = has_error(e) ? e : nullptr;
    if (w->work_type == 37 || w->work_type == 39) {
        uint8_t mask = session_mask(w);
        rmi_object_t *o = w->object;
        bool valid = w->work_type == 37 ? id < o->pers_count : id < o->dyn_count;
        // An id outside the table is accepted only together with an error. A success for it would
        // claim that something was switched off which does not exist.
        if (!valid && !err) return RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_COMMON_ERROR(6));
        if (valid) {
            uint8_t &pending = w->work_type == 37 ? o->pers[id].pending : o->dyn[id].pending;
            if (!(pending & mask)) return RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_ENOT_REQUESTED);
            pending &= static_cast<uint8_t>(~mask);
            // With an error the session keeps its notification or monitoring and just the pending
            // bit goes. On success the session's own bit is removed, so other sessions go on being
            // notified or monitored.
            if (!err) {
                if (w->work_type == 37)
                    o->pers[id].notify &= static_cast<uint8_t>(~mask);
                else
                    (void)rmi_stop_monitor_dyn_attr(o, &o->dyn[id], mask, monitor_kind(w), ctx);
            }
        }
    }
    return has_pkt(w) ? rmi_copy_data_to_attr_id_rsp_pkt(pkt(w), id, err, ctx) : 0;
}

// Adds one result of an action to the packet without completing the item. The manager may send the
// packet early with ActionSendResponse, or end the work with ActionResponseComplete.
int rmi_ActionResponse(rmi_work_item_t *w, uint32_t integer, const pv_structured_data_t *sd,
                       rmi_error_ctx_t *ctx) {
    return has_pkt(w) ? rmi_copy_data_to_action_rsp_pkt(pkt(w), integer, sd, nullptr, ctx) : 0;
}

// The same entry as for a result, with the error in place of the structured data.
int rmi_ActionErrorResponse(rmi_work_item_t *w, uint32_t integer, const cu_error_t *e,
                            rmi_error_ctx_t *ctx) {
    mark_failed(w, e);
    return has_pkt(w) ? rmi_copy_data_to_action_rsp_pkt(pkt(w), integer, nullptr, e, ctx) : 0;
}

// Several findings may be added before the item is completed. The signed flags are cast to
// unsigned for the packet, which keeps their bits.
int rmi_IntegrityCheckResponse(rmi_work_item_t *w, const cu_error_t *e, uint32_t severity,
                               int32_t flags, rmi_error_ctx_t *ctx) {
    mark_failed(w, e);
    if (!has_pkt(w)) return 0;
    return rmi_copy_data_to_integrity_ck_rsp_pkt(pkt(w), severity, static_cast<uint32_t>(flags),
                                                 has_error(e) ? e : nullptr, ctx);
}

int rmi_GetControlLogResponse(rmi_work_item_t *w, const rm_rm_control_log_entry *entry,
                              rmi_error_ctx_t *ctx) {
    // A null entry is accepted and adds nothing, so the error inside the entry is read only after
    // this test.
    if (!entry) return 0;
    mark_failed(w, &entry->error);
    return has_pkt(w) ? rmi_copy_data_to_get_control_log_rsp_pkt(pkt(w), entry, ctx) : 0;
}

int rmi_ConstraintResponse(rmi_work_item_t *w, const hub_constraint_t *c, rmi_error_ctx_t *ctx) {
    // A null constraint likewise counts as nothing to add and is no error.
    if (!c) return 0;
    return has_pkt(w) ? rmi_copy_data_to_constraint_rsp_pkt(pkt(w), c, ctx) : 0;
}

int rmi_GetAclResponse(rmi_work_item_t *w, const pv_binary_t *acl, const cu_error_t *e,
                       rmi_error_ctx_t *ctx) {
    mark_failed(w, e);
    if (has_pkt(w)) {
        pv_value_t v{};
        // The value union has no const pointer, hence the cast. An error takes precedence over an
        // ACL and is sent with an unknown type and no value; with neither, no value is added and
        // the packet goes out as it is.
        v.ptr_binary = const_cast<pv_binary_t *>(acl);
        int rc =
            has_error(e)
                ? rmi_copy_data_to_simple_value_rsp_pkt(pkt(w), PV_UNKNOWN, nullptr, e, ctx)
            : acl ? rmi_copy_data_to_simple_value_rsp_pkt(pkt(w), PV_BINARY_PTR, &v, nullptr, ctx)
                  : 0;
        if (rc != 0) return rc;
    }
    return rmi_send_work_rsp(w, true, ctx);
}

namespace {
// The work types answered with a list of resource handles. Type 41 belongs here because starting
// to monitor a match set first lists the resources that match.
bool is_enumeration(const rmi_work_item_t *w) {
    return w->work_type == 12 || w->work_type == 13 || w->work_type == 41;
}
}  // namespace

// Ends a response that was built up entry by entry, sending what is in the packet as the final
// part.
int rmi_ResponseComplete(rmi_work_item_t *w, rmi_error_ctx_t *ctx) {
    // An enumeration that found nothing still has to say so: a null handle without an error adds
    // an empty entry. If entries were already added this is skipped.
    if (is_enumeration(w) && has_pkt(w) && !(w->rsp_pkt.data_flag & RMI_PKT_DATA_ADDED)) {
        if (int rc = rmi_copy_data_to_enum_rsrc_rsp_pkt(pkt(w), nullptr, nullptr, ctx); rc != 0)
            return rc;
    }
    // The match set becomes active only now, after its whole list was given. Done after the send,
    // it would use an item that may no longer exist.
    if (w->work_type == 41) match_set_transition(w, 1, false, 3);
    return rmi_send_work_rsp(w, true, ctx);
}

// Ends an enumeration with an error covering the whole request, after any handles already listed.
// For other work types the error only marks the item as failed and is not written to the packet.
int rmi_ResponseCompleteError(rmi_work_item_t *w, const cu_error_t *e, rmi_error_ctx_t *ctx) {
    mark_failed(w, e);
    if (is_enumeration(w) && has_pkt(w)) {
        if (int rc = rmi_copy_data_to_enum_rsrc_rsp_pkt(pkt(w), nullptr, has_error(e) ? e : nullptr,
                                                        ctx);
            rc != 0)
            return rc;
    }
    // A match set whose start failed gives up its slot, so it can be used again.
    if (w->work_type == 41) match_set_transition(w, 1, true, 0);
    return rmi_send_work_rsp(w, true, ctx);
}

// Sends the entries gathered so far as a part that is not final, then starts a new packet for the
// same item. For an integrity check, whose packet has room for 10 entries, this lets a manager
// report more than 10.
int rmi_SendResponse(rmi_work_item_t *w, rmi_error_ctx_t *ctx) {
    if (!(w->rsp_pkt.data_flag & RMI_PKT_DATA_ADDED)) return RMI_ERROR(ctx, 0, RM_ENO_DATA);
    if (int rc = rmi_send_work_rsp(w, false, ctx); rc != 0) return rc;
    const rmi_work_routine_t &r = rmi_work_routines[w->work_type];
    // Running the init routine again also rewrites the record. It lies inside the item and gets
    // the same kind, so the pointer the manager holds goes on working.
    return r.init_rsp ? r.init_rsp(w, ctx) : RMI_INTERNAL(ctx);
}

// Answers a command that is not to run because an earlier one of its group failed. True means the
// item has been answered and completed here and must not be touched; false means the caller has to
// process it as usual.
bool rmi_answer_skipped_command(rmi_work_item_t *w, rmi_error_ctx_t *ctx) {
    if ((w->flags & (RMI_WF_STOP_ON_ERROR | RMI_WF_GROUP_FAILED)) !=
            (RMI_WF_STOP_ON_ERROR | RMI_WF_GROUP_FAILED) ||
        !w->cmd)
        return false;
    // Each skipped command gets the same error, which tells hubd that it was the group that
    // stopped it.
    const cu_error_t *e = rmi_ECMDGRP;
    switch (w->work_type) {
        case 14:  // DefineConstraint
        case 15:  // UndefineConstraint
        case 16:  // ConstraintAdvisory
        case 27:  // Online
        case 28:  // Offline
        case 29:  // Reset
        case 35:  // InjectError
            (void)rmi_SimpleResponse(w, e, ctx);
            // The simple answer has already completed the item, so this returns at once and does
            // not reach the completing call after the switch.
            return true;
        case 23:  // InvokeAction, InvokeClassAction
            (void)rmi_ActionErrorResponse(w, load32(w->cmd + 16), e, ctx);
            break;
        // Each requested attribute gets its own error entry. The ids follow the count as four-byte
        // words, so a count of 2 has its ids at offsets 12 and 16.
        case 25: {  // GetAttributeValues, GetClassAttributeValues
            uint32_t n = count_at(w, 8);
            for (uint32_t i = 0; i < n; ++i)
                (void)rmi_AttributeValueErrorResponse(w, load32(w->cmd + 12 + 4 * i), e, ctx);
            break;
        }
        // Here the ids are the first word of fixed-size value records that start at offset 20, so
        // the step is the record size and not 4.
        case 26: {  // SetAttributeValues, SetClassAttributeValues
            uint32_t n = count_at(w, 16);
            for (uint32_t i = 0; i < n; ++i)
                (void)rmi_AttributeIdResponse(
                    w, load32(w->cmd + 20 + sizeof(rmi_attr_value_rec_t) * i), e, ctx);
            break;
        }
        // These return lists with no entry per request, so nothing is added and the item is just
        // completed.
        case 24:  // EnumerateConstraints
        case 30:  // GetControlLog
            break;
        // Work types not listed are processed even though the group has failed.
        default:
            return false;
    }
    (void)rmi_ResponseComplete(w, ctx);
    return true;
}

// ---- entry points ----

namespace {

// A new context for each entry point call, set to report errors to the calling thread, so nothing
// carries over from one call to the next.
struct EntryCtx {
    rmi_error_ctx_t ctx{RMI_REPORT_THREAD, 1, 0, nullptr};
};

// The record's work item, or the error of the record.
int item_of(void *record, uint32_t kind, rmi_work_item_t **w, rmi_error_ctx_t *ctx) {
    // The three tests go from the pointer to its content: there must be a record, its first word
    // must lead to a tagged work item, and the item must be expecting this kind of answer.
    if (!record) return RMI_ERROR(ctx, 0, RM_EINVALID_PARAM);
    // The first word of the record is the item's address, written by put. This is how a C function
    // that receives only the record finds its item, so a manager must pass on the record's address
    // and not a partial copy.
    auto *item = static_cast<rmi_work_item_t *>(*static_cast<void **>(record));
    if (!item || item->tag != RMI_TAG_WORK) return RMI_ERROR(ctx, 0, RM_EINVALID_RSP);
    // Catches a function of one record type being called with the record of another, which would
    // add entries of the wrong layout to the packet.
    if (item->rsp_kind != kind) return RMI_ERROR(ctx, 0, RM_EWRONG_RSP);
    *w = item;
    return 0;
}

// On failure the error already set for the thread is left for the manager to read. On success the
// thread's error is cleared, so that an old one is not taken for the result of this call.
int done(int rc, int line) {
    if (rc != 0) return rc;
    (void)cu_set_no_error_1();
    rmi_trace_success(__FILE__, line);
    return 0;
}

// The first record id of an entry point's block of four: entry, entry with
// data, exit, exit with data.
constexpr uint32_t trace_block(std::string_view name) {
    struct Suffix {
        std::string_view text;
        uint32_t block;
    };
    // Entry points that exist for many kinds share a block and are found by the end of their name:
    // SimpleRedirectResponse and ActionRedirectResponse both get 126. The trace then shows which
    // operation ran but not for which kind.
    constexpr Suffix shared[] = {{"ResponseCompleteError", 118}, {"ResponseComplete", 114},
                                 {"SendResponse", 122},          {"RedirectResponse", 126},
                                 {"GetClientLocale", 130},       {"GetClientSecurityInfo", 134}};
    for (const Suffix &s : shared)
        if (name.size() >= s.text.size() && name.substr(name.size() - s.text.size()) == s.text)
            return s.block;
    // The others need an exact match. Blocks are four ids apart: BindRCCPResponse uses 34 for
    // entry, 35 for entry with data, 36 for exit and 37 for exit with data, and the next one
    // begins at 38.
    constexpr Suffix own[] = {{"BindRCCPResponse", 34},
                              {"BindRCCPErrorResponse", 38},
                              {"UnbindRCCPResponse", 42},
                              {"BindRCPResponse", 46},
                              {"BindRCPErrorResponse", 50},
                              {"UnbindRCPResponse", 54},
                              {"EnumerateResourcesResponse", 58},
                              {"ValidateResourceHandlesResponse", 62},
                              {"DefineResourceResponse", 66},
                              {"UndefineResourcesResponse", 70},
                              {"SimpleResponse", 74},
                              {"GetAclResponse", 78},
                              {"IntegrityCheckResponse", 82},
                              {"AttributeValueResponse", 86},
                              {"AttributeValueErrorResponse", 90},
                              {"AttributeIdResponse", 94},
                              {"ActionResponse", 98},
                              {"ActionErrorResponse", 102},
                              {"ConstraintResponse", 106},
                              {"GetControlLogResponse", 110}};
    for (const Suffix &s : own)
        if (name == s.text) return s.block;
    // No match gives 0, and the static_assert in RMI_ENTRY makes that a compile error. A new entry
    // point therefore needs a line in one of the tables.
    return 0;
}

// Level 1 records only the id, levels 4 and 8 also the record's address, and other levels nothing.
// The address itself is traced and not what it points to, so this can run before the record is
// checked.
void trace_entry(uint32_t block, const void *record) {
    unsigned level = rmi_trace_level(RMI_TR_API);
    if (level == 1)
        (void)tr_record_id_1(RMI_TRACE_COMPONENT, block);
    else if (level == 4 || level == 8)
        (void)tr_record_data_1(RMI_TRACE_COMPONENT, block + 1, 1, &record, int(sizeof record));
}

// Works like trace_entry with the second half of the block, and its data is the return code.
void trace_exit(uint32_t block, int rc) {
    unsigned level = rmi_trace_level(RMI_TR_API);
    if (level == 1)
        (void)tr_record_id_1(RMI_TRACE_COMPONENT, block + 2);
    else if (level == 4 || level == 8)
        (void)tr_record_data_1(RMI_TRACE_COMPONENT, block + 3, 1, &rc, int(sizeof rc));
}

}  // namespace

// Defines one C entry point. The call argument is pasted into the body and relies on the names w
// and e declared there. Entry is traced before the record is checked, so refused calls show up as
// well. After the call only rc is used, because a final answer may already have given the item
// away.
#define RMI_ENTRY(name, T, kind, params, call)                            \
    extern "C" pv_int32_t name(T *r params) {                             \
        constexpr uint32_t block = trace_block(#name);                    \
        static_assert(block != 0, "every entry point has a trace block"); \
        EntryCtx e;                                                       \
        trace_entry(block, r);                                            \
        rmi_work_item_t *w = nullptr;                                     \
        int rc = item_of(r, kind, &w, &e.ctx);                            \
        if (rc == 0) rc = call;                                           \
        trace_exit(block, rc);                                            \
        return done(rc, __LINE__);                                        \
    }
// Carries a parameter list through the macro as one argument and puts the comma after T *r in
// front of it. Entry points without further parameters leave the argument empty and so get no
// stray comma.
#define P(...) , __VA_ARGS__

namespace {

// The entry points of each kind, and the kind's common ones.
#define RMI_COMMON_ENTRIES(prefix, T, kind)                            \
    RMI_ENTRY(prefix##RedirectResponse, T, kind, P(pv_uint32_t v),     \
              rmi_RedirectResponse(w, v, &e.ctx))                      \
    RMI_ENTRY(prefix##GetClientLocale, T, kind,                        \
              P(rm_get_locale_type t, pv_int32_t n, const char **out), \
              rmi_GetClientLocale(w, t, n, out, &e.ctx))
// Used only for kinds whose answers leave the item open. Kinds that complete with their single
// answer have no such function.
#define RMI_COMPLETE_ENTRY(prefix, T, kind) \
    RMI_ENTRY(prefix##ResponseComplete, T, kind, , rmi_ResponseComplete(w, &e.ctx))
// Only define, undefine and action records offer the client's security information.
#define RMI_SECINFO_ENTRY(prefix, T, kind)                           \
    RMI_ENTRY(prefix##GetClientSecurityInfo, T, kind, P(void **out), \
              rmi_GetClientSecurityInfo(w, out, &e.ctx))

}  // namespace

// The record type and the kind must belong together in each of these lines: the type fixes what a
// manager can pass, and the kind is what item_of compares with the item at run time. The functions
// must also match the pointer types that fill_record stores them in.
RMI_ENTRY(BindRCCPResponse, rm_bind_RCCP_response, RMI_RSP_BIND_RCCP,
          P(rm_lib_token_t t, rm_object_handle_t c, rm_RCCP_methods *cm, rm_RCP_methods *rm),
          rmi_BindRCCPResponse(w, t, c, cm, rm, &e.ctx))
RMI_ENTRY(BindRCCPErrorResponse, rm_bind_RCCP_response, RMI_RSP_BIND_RCCP,
          P(rm_lib_token_t t, cu_error_t *err), rmi_BindRCCPErrorResponse(w, t, err, &e.ctx))
RMI_COMPLETE_ENTRY(BindRCCP, rm_bind_RCCP_response, RMI_RSP_BIND_RCCP)

RMI_ENTRY(BindRCPResponse, rm_bind_RCP_response, RMI_RSP_BIND_RCP,
          P(rm_lib_token_t t, rm_object_handle_t c), rmi_BindRCPResponse(w, t, c, &e.ctx))
RMI_ENTRY(BindRCPErrorResponse, rm_bind_RCP_response, RMI_RSP_BIND_RCP,
          P(rm_lib_token_t t, cu_error_t *err), rmi_BindRCPErrorResponse(w, t, err, &e.ctx))
RMI_COMPLETE_ENTRY(BindRCP, rm_bind_RCP_response, RMI_RSP_BIND_RCP)

RMI_ENTRY(UnbindRCCPResponse, rm_unbind_RCCP_response, RMI_RSP_UNBIND_RCCP,
          P(rm_lib_token_t t, cu_error_t *err), rmi_UnbindRCCPResponse(w, t, err, &e.ctx))
RMI_COMPLETE_ENTRY(UnbindRCCP, rm_unbind_RCCP_response, RMI_RSP_UNBIND_RCCP)

RMI_ENTRY(UnbindRCPResponse, rm_unbind_RCP_response, RMI_RSP_UNBIND_RCP,
          P(rm_lib_token_t t, cu_error_t *err), rmi_UnbindRCPResponse(w, t, err, &e.ctx))
RMI_COMPLETE_ENTRY(UnbindRCP, rm_unbind_RCP_response, RMI_RSP_UNBIND_RCP)

RMI_ENTRY(EnumerateResourcesResponse, rm_enum_resources_response, RMI_RSP_ENUM_RSRCS,
          P(pv_resource_handle_t *h), rmi_EnumerateResourcesResponse(w, h, &e.ctx))
RMI_ENTRY(EnumerateResourcesResponseCompleteError, rm_enum_resources_response, RMI_RSP_ENUM_RSRCS,
          P(cu_error_t *err), rmi_ResponseCompleteError(w, err, &e.ctx))
RMI_COMPLETE_ENTRY(EnumerateResources, rm_enum_resources_response, RMI_RSP_ENUM_RSRCS)
RMI_COMMON_ENTRIES(EnumerateResources, rm_enum_resources_response, RMI_RSP_ENUM_RSRCS)

RMI_ENTRY(ValidateResourceHandlesResponse, rm_validate_handles_response, RMI_RSP_VALIDATE_HANDLES,
          P(pv_resource_handle_t *h, cu_error_t *err),
          rmi_ValidateResourceHandlesResponse(w, h, err, &e.ctx))
RMI_COMPLETE_ENTRY(ValidateResourceHandles, rm_validate_handles_response, RMI_RSP_VALIDATE_HANDLES)
RMI_COMMON_ENTRIES(ValidateResourceHandles, rm_validate_handles_response, RMI_RSP_VALIDATE_HANDLES)

RMI_ENTRY(DefineResourceResponse, rm_define_resource_response, RMI_RSP_DEFINE_RSRC,
          P(pv_resource_handle_t *h, cu_error_t *err),
          rmi_DefineResourceResponse(w, h, err, &e.ctx))
RMI_COMMON_ENTRIES(DefineResource, rm_define_resource_response, RMI_RSP_DEFINE_RSRC)
RMI_SECINFO_ENTRY(DefineResource, rm_define_resource_response, RMI_RSP_DEFINE_RSRC)

RMI_ENTRY(UndefineResourcesResponse, rm_undefine_resources_response, RMI_RSP_UNDEFINE_RSRCS,
          P(pv_resource_handle_t *h, cu_error_t *err),
          rmi_UndefineResourcesResponse(w, h, err, &e.ctx))
RMI_COMPLETE_ENTRY(UndefineResources, rm_undefine_resources_response, RMI_RSP_UNDEFINE_RSRCS)
RMI_COMMON_ENTRIES(UndefineResources, rm_undefine_resources_response, RMI_RSP_UNDEFINE_RSRCS)
RMI_SECINFO_ENTRY(UndefineResources, rm_undefine_resources_response, RMI_RSP_UNDEFINE_RSRCS)

RMI_ENTRY(SimpleResponse, rm_simple_response, RMI_RSP_SIMPLE, P(cu_error_t *err),
          rmi_SimpleResponse(w, err, &e.ctx))
RMI_COMMON_ENTRIES(Simple, rm_simple_response, RMI_RSP_SIMPLE)

RMI_ENTRY(GetAclResponse, rm_get_acl_response, RMI_RSP_GET_ACL,
          P(pv_binary_t *acl, cu_error_t *err), rmi_GetAclResponse(w, acl, err, &e.ctx))
RMI_COMMON_ENTRIES(GetAcl, rm_get_acl_response, RMI_RSP_GET_ACL)

RMI_ENTRY(IntegrityCheckResponse, rm_integrity_check_response, RMI_RSP_INTEGRITY_CK,
          P(cu_error_t *err, pv_uint32_t sev, pv_int32_t flags),
          rmi_IntegrityCheckResponse(w, err, sev, flags, &e.ctx))
RMI_ENTRY(IntegrityCheckSendResponse, rm_integrity_check_response, RMI_RSP_INTEGRITY_CK, ,
          rmi_SendResponse(w, &e.ctx))
RMI_COMPLETE_ENTRY(IntegrityCheck, rm_integrity_check_response, RMI_RSP_INTEGRITY_CK)
RMI_COMMON_ENTRIES(IntegrityCheck, rm_integrity_check_response, RMI_RSP_INTEGRITY_CK)

RMI_ENTRY(AttributeValueResponse, rm_attribute_value_response, RMI_RSP_ATTRIBUTE_VALUE,
          P(rm_attribute_value *v), rmi_AttributeValueResponse(w, v, &e.ctx))
RMI_ENTRY(AttributeValueErrorResponse, rm_attribute_value_response, RMI_RSP_ATTRIBUTE_VALUE,
          P(pv_uint32_t id, cu_error_t *err), rmi_AttributeValueErrorResponse(w, id, err, &e.ctx))
RMI_COMPLETE_ENTRY(AttributeValue, rm_attribute_value_response, RMI_RSP_ATTRIBUTE_VALUE)
RMI_COMMON_ENTRIES(AttributeValue, rm_attribute_value_response, RMI_RSP_ATTRIBUTE_VALUE)

RMI_ENTRY(AttributeIdResponse, rm_attribute_id_response, RMI_RSP_ATTRIBUTE_ID,
          P(pv_uint32_t id, cu_error_t *err), rmi_AttributeIdResponse(w, id, err, &e.ctx))
RMI_COMPLETE_ENTRY(AttributeId, rm_attribute_id_response, RMI_RSP_ATTRIBUTE_ID)
RMI_COMMON_ENTRIES(AttributeId, rm_attribute_id_response, RMI_RSP_ATTRIBUTE_ID)

RMI_ENTRY(ActionResponse, rm_action_response, RMI_RSP_ACTION,
          P(pv_uint32_t n, pv_structured_data_t *sd), rmi_ActionResponse(w, n, sd, &e.ctx))
RMI_ENTRY(ActionErrorResponse, rm_action_response, RMI_RSP_ACTION,
          P(pv_uint32_t n, cu_error_t *err), rmi_ActionErrorResponse(w, n, err, &e.ctx))
RMI_ENTRY(ActionSendResponse, rm_action_response, RMI_RSP_ACTION, , rmi_SendResponse(w, &e.ctx))
RMI_COMPLETE_ENTRY(Action, rm_action_response, RMI_RSP_ACTION)
RMI_COMMON_ENTRIES(Action, rm_action_response, RMI_RSP_ACTION)
RMI_SECINFO_ENTRY(Action, rm_action_response, RMI_RSP_ACTION)

RMI_ENTRY(ConstraintResponse, rm_enum_constraints_response, RMI_RSP_CONSTRAINT,
          P(hub_constraint_t *c), rmi_ConstraintResponse(w, c, &e.ctx))
RMI_COMPLETE_ENTRY(Constraint, rm_enum_constraints_response, RMI_RSP_CONSTRAINT)
RMI_COMMON_ENTRIES(Constraint, rm_enum_constraints_response, RMI_RSP_CONSTRAINT)

RMI_ENTRY(GetControlLogResponse, rm_get_control_log_response, RMI_RSP_GET_CONTROL_LOG,
          P(rm_rm_control_log_entry *entry), rmi_GetControlLogResponse(w, entry, &e.ctx))
RMI_COMPLETE_ENTRY(GetControlLog, rm_get_control_log_response, RMI_RSP_GET_CONTROL_LOG)
RMI_COMMON_ENTRIES(GetControlLog, rm_get_control_log_response, RMI_RSP_GET_CONTROL_LOG)

namespace {

// Copies a typed record into the item's untyped word array and then overwrites the first word,
// null until then, with the item's address. The assertion makes a record that has outgrown the
// array a compile error.
template <class T>
void put(rmi_work_item_t *w, const T &record) {
    static_assert(sizeof record <= sizeof w->rsp_record);
    std::memcpy(w->rsp_record, &record, sizeof record);
    w->rsp_record[0] = w;
}

// Builds the record a manager's method uses to answer. The initialisers are by position, so their
// order must follow the member order of each record type.
void fill_record(rmi_work_item_t *w, uint32_t kind) {
    // Clearing first removes pointers of an earlier, longer record. A kind without a case leaves
    // the whole record zero, and item_of then refuses it because the first word is null.
    std::memset(w->rsp_record, 0, sizeof w->rsp_record);
    switch (kind) {
        case RMI_RSP_BIND_RCCP:
            return put(w, rm_bind_RCCP_response{nullptr, BindRCCPResponse, BindRCCPErrorResponse,
                                                BindRCCPResponseComplete});
        case RMI_RSP_BIND_RCP:
            return put(w, rm_bind_RCP_response{nullptr, BindRCPResponse, BindRCPErrorResponse,
                                               BindRCPResponseComplete});
        case RMI_RSP_UNBIND_RCCP:
            return put(w, rm_unbind_RCCP_response{nullptr, UnbindRCCPResponse,
                                                  UnbindRCCPResponseComplete});
        case RMI_RSP_UNBIND_RCP:
            return put(
                w, rm_unbind_RCP_response{nullptr, UnbindRCPResponse, UnbindRCPResponseComplete});
        // The only record with a completing call that takes an error, as an enumeration can fail
        // after part of its list was given.
        case RMI_RSP_ENUM_RSRCS:
            return put(w, rm_enum_resources_response{nullptr, EnumerateResourcesResponse,
                                                     EnumerateResourcesResponseCompleteError,
                                                     EnumerateResourcesResponseComplete,
                                                     EnumerateResourcesRedirectResponse,
                                                     EnumerateResourcesGetClientLocale});
        case RMI_RSP_VALIDATE_HANDLES:
            return put(w, rm_validate_handles_response{nullptr, ValidateResourceHandlesResponse,
                                                       ValidateResourceHandlesResponseComplete,
                                                       ValidateResourceHandlesRedirectResponse,
                                                       ValidateResourceHandlesGetClientLocale});
        // No completing function here: DefineResourceResponse ends the item itself, as the simple
        // and ACL answers do.
        case RMI_RSP_DEFINE_RSRC:
            return put(w, rm_define_resource_response{
                              nullptr, DefineResourceResponse, DefineResourceRedirectResponse,
                              DefineResourceGetClientLocale, DefineResourceGetClientSecurityInfo});
        case RMI_RSP_UNDEFINE_RSRCS:
            return put(w, rm_undefine_resources_response{
                              nullptr, UndefineResourcesResponse, UndefineResourcesResponseComplete,
                              UndefineResourcesRedirectResponse, UndefineResourcesGetClientLocale,
                              UndefineResourcesGetClientSecurityInfo});
        case RMI_RSP_SIMPLE:
            return put(w, rm_simple_response{nullptr, SimpleResponse, SimpleRedirectResponse,
                                             SimpleGetClientLocale});
        case RMI_RSP_GET_ACL:
            return put(w, rm_get_acl_response{nullptr, GetAclResponse, GetAclRedirectResponse,
                                              GetAclGetClientLocale});
        // This record and the action record are the two that let a manager send a filled packet
        // early and go on answering.
        case RMI_RSP_INTEGRITY_CK:
            return put(w, rm_integrity_check_response{
                              nullptr, IntegrityCheckResponse, IntegrityCheckSendResponse,
                              IntegrityCheckResponseComplete, IntegrityCheckRedirectResponse,
                              IntegrityCheckGetClientLocale});
        case RMI_RSP_ATTRIBUTE_VALUE:
            return put(w, rm_attribute_value_response{
                              nullptr, AttributeValueResponse, AttributeValueErrorResponse,
                              AttributeValueResponseComplete, AttributeValueRedirectResponse,
                              AttributeValueGetClientLocale});
        case RMI_RSP_ATTRIBUTE_ID:
            return put(w, rm_attribute_id_response{
                              nullptr, AttributeIdResponse, AttributeIdResponseComplete,
                              AttributeIdRedirectResponse, AttributeIdGetClientLocale});
        case RMI_RSP_ACTION:
            return put(w, rm_action_response{nullptr, ActionResponse, ActionErrorResponse,
                                             ActionSendResponse, ActionResponseComplete,
                                             ActionRedirectResponse, ActionGetClientLocale,
                                             ActionGetClientSecurityInfo});
        case RMI_RSP_CONSTRAINT:
            return put(w, rm_enum_constraints_response{
                              nullptr, ConstraintResponse, ConstraintResponseComplete,
                              ConstraintRedirectResponse, ConstraintGetClientLocale});
        case RMI_RSP_GET_CONTROL_LOG:
            return put(w, rm_get_control_log_response{
                              nullptr, GetControlLogResponse, GetControlLogResponseComplete,
                              GetControlLogRedirectResponse, GetControlLogGetClientLocale});
    }
}

}  // namespace
