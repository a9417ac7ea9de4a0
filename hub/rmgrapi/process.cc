/*
 * Turns a work item into a call of the matching method of a manager, class or resource.
 * rmi_proc_routine picks the routine by work type, a guard checks the item, and the routine
 * decodes the command at fixed offsets and makes the traced call. List routines answer the entries
 * they can settle themselves and pass on the rest; when nothing is left or a step fails, they
 * complete the response without the method. The arrays a method receives hang on the item or point
 * into its command or packet, so they last no longer than those do.
 */
#include "process.h"

#include <cstdlib>
#include <cstring>

#include "objects.h"
#include "packet_layout.h"
#include "responses.h"
#include "scheduler.h"
#include "session.h"
#include "trace.h"

using rmi::load32;

namespace {

// Each use makes a fresh context, so nothing reported for one item carries over to the next.
rmi_error_ctx_t async_ctx() { return {RMI_REPORT_ASYNC, 0, 0, nullptr}; }

// An item without a session gives mask 0: setting pending bits with it changes nothing, and every
// test for a bound or active session fails.
uint8_t mask_of(const rmi_work_item_t *w) {
    return w->session ? static_cast<uint8_t>(w->session->mask) : 0;
}

// A null object counts as no class. Code that takes the other branch treats the object as a
// resource, so it must have ruled out null before.
bool is_class(const rmi_object_t *o) { return o && o->tag == RMI_TAG_RCCP; }
// Neither cast checks the tag; the caller must know the kind of object from is_class or from the
// work type.
rmi_rccp_t *as_class(rmi_object_t *o) { return reinterpret_cast<rmi_rccp_t *>(o); }
rmi_rcp_t *as_rsrc(rmi_object_t *o) { return reinterpret_cast<rmi_rcp_t *>(o); }

// The object's method table, with the library's default in every empty slot.
rm_RCCP_methods class_methods(rmi_object_t *o) {
    // Filled in a copy, so the object's own table keeps its empty slots and the merge is made anew
    // for each call.
    rm_RCCP_methods m = as_class(o)->methods;
    const rm_RCCP_methods &d = rmi_default_RCCP_methods;
// Expects locals named m and d in the function that uses it. A slot added to a method table needs
// a line here too, or an empty one would be called as a null pointer.
#define RMI_FILL(slot) \
    if (!m.slot) m.slot = d.slot
    RMI_FILL(BindRCP);
    RMI_FILL(UnbindRCP);
    RMI_FILL(EnumerateResources);
    RMI_FILL(EnumerateSelectResources);
    RMI_FILL(StartMonitoringMatchSet);
    RMI_FILL(StopMonitoringMatchSet);
    RMI_FILL(ValidateResourceHandles);
    RMI_FILL(DefineResource);
    RMI_FILL(UndefineResources);
    RMI_FILL(RefreshConfig);
    RMI_FILL(PerformIntegrityChecks);
    RMI_FILL(GetClassAttributeValues);
    RMI_FILL(SetClassAttributeValues);
    RMI_FILL(InvokeClassAction);
    RMI_FILL(CoordinatorElected);
    RMI_FILL(EnablePersClassAttrsNotification);
    RMI_FILL(DisablePersClassAttrsNotification);
    RMI_FILL(StartMonitoringClassAttrs);
    RMI_FILL(StopMonitoringClassAttrs);
    RMI_FILL(JoinPhase0);
    RMI_FILL(JoinPhase1);
    RMI_FILL(MessageReceived);
    RMI_FILL(SendMessageError);
    RMI_FILL(ConnectionChanged);
    RMI_FILL(GetClassACL);
    RMI_FILL(SetClassACL);
    RMI_FILL(GetNewResourceACL);
    RMI_FILL(SetNewResourceACL);
    return m;
}

rm_RCP_methods rsrc_methods(rmi_object_t *o) {
    // A resource points to its table, where a class holds its own by value. The pointer may be
    // null, and then every slot listed below gets the default.
    const rm_RCP_methods *t = as_rsrc(o)->methods;
    rm_RCP_methods m = t ? *t : rm_RCP_methods{};
    const rm_RCP_methods &d = rmi_default_RCP_methods;
    RMI_FILL(GetAttributeValues);
    RMI_FILL(SetAttributeValues);
    RMI_FILL(InvokeAction);
    RMI_FILL(EnumerateConstraints);
    RMI_FILL(DefineConstraint);
    RMI_FILL(UndefineConstraint);
    RMI_FILL(InjectError);
    RMI_FILL(EnablePersResourceAttrsNotification);
    RMI_FILL(DisablePersResourceAttrsNotification);
    RMI_FILL(StartMonitoringResourceAttrs);
    RMI_FILL(StopMonitoringResourceAttrs);
    RMI_FILL(Online);
    RMI_FILL(Offline);
    RMI_FILL(Reset);
    RMI_FILL(ConstraintAdvisory);
    RMI_FILL(GetControlLog);
    RMI_FILL(GetResourceACL);
    RMI_FILL(SetResourceACL);
#undef RMI_FILL
    return m;
}

rm_RMCP_methods manager_methods(rmi_object_t *o) {
    // The manager's two slots are filled by hand, as the fill macro is undefined by now.
    rm_RMCP_methods m = reinterpret_cast<rmi_rmcp_t *>(o)->methods;
    if (!m.BindRCCP) m.BindRCCP = rmi_default_RMCP_methods.BindRCCP;
    if (!m.UnbindRCCP) m.UnbindRCCP = rmi_default_RMCP_methods.UnbindRCCP;
    return m;
}

// Calls the method between its two Method records.
template <class F, class... A>
void call(uint32_t before, F method, A... args) {
    // The method's address is the data of both records, so a trace shows which function ran, be it
    // the manager's own or a library default. The record after the call has the next id: BindRCCP
    // writes 345 before and 346 after. This is why the ids at the call sites are all odd, and a
    // new one must leave its successor unused.
    auto address = reinterpret_cast<uintptr_t>(method);
    if (rmi_trace_level(RMI_TR_METHOD))
        (void)tr_record_data_1(RMI_TRACE_COMPONENT, before, 1, &address, int(sizeof address));
    method(args...);
    // The level is tested again, so a change of level during the method can leave one record
    // without its partner.
    if (rmi_trace_level(RMI_TR_METHOD))
        (void)tr_record_data_1(RMI_TRACE_COMPONENT, before + 1, 1, &address, int(sizeof address));
}

// The response object of the item, as the method's record type.
template <class T>
T *rsp(rmi_work_item_t *w) {
    // The cast is unchecked: T must be the response type that belongs to the item's work type.
    return reinterpret_cast<T *>(w->rsp_record);
}

// Completes the response without the method (failed: the item is marked
// failed and nothing is sent).
void complete_now(rmi_work_item_t *w, bool failed, rmi_error_ctx_t *ctx) {
    // The flag is set before the completion call, which gets no other sign of the failure than the
    // item and the context.
    if (failed) w->flags |= RMI_WF_FAILED;
    (void)rmi_ResponseComplete(w, ctx);
}

// The offset counts bytes from the start of the command and must lie within it.
uint32_t cmd32(const rmi_work_item_t *w, uint32_t off) { return load32(w->cmd + off); }

// A pointer value that the reader left in an 8-byte value slot.
template <class T>
T *slot_pointer(const rmi_work_item_t *w, uint32_t off) {
    T *p;
    // The slot is copied bytewise, since it need not lie on a pointer boundary in the command.
    // What comes out is an address in this process, not an offset.
    std::memcpy(&p, w->cmd + off, sizeof p);
    return p;
}

// An aligned copy of count 16-byte attribute value records at off; null for
// none. False when there is no memory (the item's error is reported).
bool copy_values(rmi_work_item_t *w, uint32_t off, uint32_t count, rm_attribute_value **out,
                 rmi_error_ctx_t *ctx) {
    // Equal sizes let one copy stand for a conversion record by record; if either type changed its
    // size, the build would stop here.
    static_assert(sizeof(rm_attribute_value) == sizeof(rmi_attr_value_rec_t));
    // The item owns the copy through records. An earlier copy is dropped first, so a second call
    // on the same item does not leak it.
    std::free(w->records);
    w->records = nullptr;
    *out = nullptr;
    // Here records stays null, and the method gets a null pointer with a count of 0.
    if (count == 0) return true;
    w->records = std::malloc(size_t(count) * sizeof(rm_attribute_value));
    if (!w->records) {
        (void)RMI_ERROR(ctx, 0, RM_COMMON_ERROR(1));
        return false;
    }
    std::memcpy(w->records, w->cmd + off, size_t(count) * sizeof(rm_attribute_value));
    *out = static_cast<rm_attribute_value *>(w->records);
    return true;
}

// The common error the routines answer elements with; released after use.
struct Err {
    explicit Err(int id) : e(rmi_common_error(id)) {}
    // Releasing at the end of the scope covers the early returns too. The response calls that take
    // the error must therefore be done with the pointer before the routine returns.
    ~Err() {
        if (e) cu_rel_error_1(e);
    }
    // A copy would release the same error twice.
    Err(const Err &) = delete;
    Err &operator=(const Err &) = delete;
    cu_error_t *e;
};

// The list of an item: the command's count and entries, or the internal
// list of a shutdown proxy.
struct List {
    // Borrowed from the command or from the item's arguments; the list frees nothing.
    const uint8_t *at;  // entries
    uint32_t count;
    // Bytes from one entry to the next, which may be more than the part that is read.
    uint32_t stride;
};

List list_of(const rmi_work_item_t *w, uint32_t count_at, uint32_t entries_at, uint32_t stride) {
    // An internal item has no command: the entries come from args.data and their number from
    // word1. The offsets are ignored, but the stride still applies, so an internal list must use
    // the entry layout of the command.
    if (w->kind == RMI_WORK_INTERNAL)
        return {static_cast<const uint8_t *>(w->args.data), static_cast<uint32_t>(w->args.word1),
                stride};
    // With the count at 8, entries at 12 and stride 2, as for class ids, entry 3 is read at offset
    // 18.
    return {w->cmd + entries_at, cmd32(w, count_at), stride};
}

// The index is not checked against the count; the loops keep it below.
uint32_t entry32(const List &l, uint32_t i) { return load32(l.at + size_t(i) * l.stride); }
uint16_t entry16(const List &l, uint32_t i) { return rmi::load16(l.at + size_t(i) * l.stride); }

}  // namespace

// ---- notifications and internal work ----

void rmi_proc_rccp_connection_changed(rmi_work_item_t *w) {
    // Items of this type reach the routine without a guard from the table, so it checks the object
    // itself and drops what is not a class.
    if (!is_class(w->object)) return;
    // For an internal item the pointer field holds the value itself and must not be followed. Any
    // other item of this type means that recovery is complete.
    auto value =
        w->kind == RMI_WORK_INTERNAL
            ? static_cast<rm_connection_changed_type>(reinterpret_cast<uintptr_t>(w->args.data))
            : RM_HUB_RECOVERY_COMPLETE;
    call(397, class_methods(w->object).ConnectionChanged, w->object->caller_token, value);
}

void rmi_proc_message_received(rmi_work_item_t *w) {
    if (!is_class(w->object) || !w->pkt) return;
    uint32_t value = load32(w->pkt + offsetof(rmi_notify_message_t, msg_value));
    uint32_t len = load32(w->pkt + offsetof(rmi_notify_message_t, data_length));
    // An empty message gives a null pointer with length 0. Otherwise the data stays in the item's
    // packet, directly after the fixed part, and is not copied.
    void *data = len ? w->pkt + sizeof(rmi_notify_message_t) : nullptr;
    call(393, class_methods(w->object).MessageReceived, w->object->caller_token, value, data, len);
}

void rmi_proc_send_message_error(rmi_work_item_t *w) {
    // Other kinds are dropped, since the fields below are read from the notification packet.
    if (!is_class(w->object) || w->kind != RMI_WORK_NOTIFICATION) return;
    rmi_error_ctx_t ctx = async_ctx();
    cu_error_t *e = nullptr;
    if (w->notify_error) {
        // Turns the error of the notification into a cu_error_t for the method. When that fails,
        // the item is marked failed and the method is not called at all.
        if (rmi_package_client_error(w->notify_error, w->pkt, w->pkt_len, &e, &ctx) != 0) {
            w->flags |= RMI_WF_FAILED;
            return;
        }
        // Freed with the item.
        if (e) rmi_store_arg_buffer(&w->rsp_args[1], RMI_ARG_ERROR, e, 0, RMI_ARG_OWNED);
    }
    uint32_t value = load32(w->pkt + offsetof(rmi_notify_send_message_error_t, msg_value));
    uint32_t n = load32(w->pkt + offsetof(rmi_notify_send_message_error_t, node_count));
    // Node numbers are u32 at a 4-byte boundary: they are read in place.
    auto *nodes =
        n ? reinterpret_cast<pv_uint32_t *>(w->pkt + sizeof(rmi_notify_send_message_error_t))
          : nullptr;
    // e is null when the notification came without an error.
    call(395, class_methods(w->object).SendMessageError, w->object->caller_token, value, nodes, n,
         e);
}

// ---- bind and unbind ----

void rmi_proc_bind_rccp(rmi_work_item_t *w) {
    // Sorts the class ids three ways. An unknown id is answered with an error, a class that is
    // bound already is answered here without the manager, and a class bound to no session goes
    // into data for BindRCCP. With ids 2 and 9, 8 class slots and class 2 unbound, 9 is answered
    // here and the manager is called with one entry.
    rmi_error_ctx_t ctx = async_ctx();
    auto *m = reinterpret_cast<rmi_rmcp_t *>(w->object);
    List l = list_of(w, 8, 12, 2);
    // Sized for the whole list, so n cannot pass the end whatever is filtered out. The array is an
    // argument of the item and not a local, so it outlasts this routine.
    if (rmi_alloc_arg_buffer(&w->rsp_args[0], RMI_ARG_BIND_RCCP, l.count, &ctx) != 0)
        return complete_now(w, true, &ctx);
    auto *data = static_cast<rm_bind_RCCP_data *>(w->rsp_args[0].data);
    uint32_t n = 0;
    uint8_t mask = mask_of(w);
    uint16_t client = w->session ? rmi_get_session_client_id(false, w->session) : 0;
    Err unknown(RM_COMMON_ERROR(7));
    bool failed = false;
    for (uint32_t i = 0; i < l.count && !failed; ++i) {
        uint16_t id = entry16(l, i);
        // An id past the table and an empty slot within it are treated alike, as an unknown class.
        rmi_rccp_t *c = id < m->class_slots ? m->classes[id] : nullptr;
        int rc = 0;
        if (!c) {
            // Without a response packet there is nowhere to put the answer, and the id is skipped.
            if (w->rsp_pkt.fixed)
                rc = rmi_copy_data_to_simple_class_id_rsp_pkt(&w->rsp_pkt, id, unknown.e, &ctx);
        } else if (c->head.bound_mask) {
            // Bound already: the manager has answered for this class before.
            // A second bind in the same session is not counted again, so that
            // the session's end still tells the class of the loss.
            if (!(c->head.bound_mask & mask)) {
                c->head.bind_pending |= mask;
                int changed = 0;
                rmi_bind_object_to_session(&c->head, w->session, mask, client, &changed);
                // The class hears of the connection through a scheduled item and not by a call
                // from inside this loop, and only if the binding reported a change.
                if (changed) rmi_schedule_connection_change(c, RM_HUB_CONNECTED);
            }
            // A null error is the answer for success.
            if (w->rsp_pkt.fixed)
                rc = rmi_copy_data_to_simple_class_id_rsp_pkt(&w->rsp_pkt, id, nullptr, &ctx);
        } else {
            // The pending bit records that this session waits for the manager's answer. The class
            // address goes along as the library's token for the class.
            c->head.bind_pending |= mask;
            data[n++] = {id, c};
        }
        failed = rc != 0;
    }
    // The manager is not called with an empty list. When every id was settled above, this
    // completes the response as a success.
    if (failed || n == 0) return complete_now(w, failed, &ctx);
    call(345, manager_methods(w->object).BindRCCP, w->object->caller_token,
         rsp<rm_bind_RCCP_response>(w), data, n);
}

void rmi_proc_unbind_rccp(rmi_work_item_t *w) {
    // Turns class ids into the manager's own tokens for UnbindRCCP. An unknown id is answered with
    // an error and the loop goes on, while a known class that this session has not bound is an
    // internal error that fails the whole item.
    rmi_error_ctx_t ctx = async_ctx();
    auto *m = reinterpret_cast<rmi_rmcp_t *>(w->object);
    List l = list_of(w, 8, 12, 2);
    if (rmi_alloc_arg_buffer(&w->rsp_args[0], RMI_ARG_TOKENS, l.count, &ctx) != 0)
        return complete_now(w, true, &ctx);
    auto *tokens = static_cast<rm_object_handle_t *>(w->rsp_args[0].data);
    uint32_t n = 0;
    uint8_t mask = mask_of(w);
    Err unknown(RM_COMMON_ERROR(7));
    bool failed = false;
    for (uint32_t i = 0; i < l.count && !failed; ++i) {
        uint16_t id = entry16(l, i);
        rmi_rccp_t *c = id < m->class_slots ? m->classes[id] : nullptr;
        if (!c) {
            // Reached for an internal list too, which may have no response packet; the id is then
            // passed over.
            if (w->rsp_pkt.fixed)
                failed =
                    rmi_copy_data_to_simple_class_id_rsp_pkt(&w->rsp_pkt, id, unknown.e, &ctx) != 0;
        } else if (!(c->head.bound_mask & mask)) {
            (void)RMI_INTERNAL(&ctx);
            failed = true;
        } else {
            c->head.bind_pending |= mask;
            // This is the token the manager knows the class by, not the address that BindRCCP was
            // given.
            tokens[n++] = c->head.caller_token;
        }
    }
    if (failed || n == 0) return complete_now(w, failed, &ctx);
    call(347, manager_methods(w->object).UnbindRCCP, w->object->caller_token,
         rsp<rm_unbind_RCCP_response>(w), tokens, n);
}

void rmi_proc_bind_rcp(rmi_work_item_t *w) {
    // Makes a resource object for each entry and offers them all to the class in one call. It is
    // all or nothing: if one object cannot be made, those made before it are destroyed and the
    // item fails.
    rmi_error_ctx_t ctx = async_ctx();
    rmi_rccp_t *c = as_class(w->object);
    List l = list_of(w, 8, 12, sizeof(rmi_cmd_bind_rcp_entry_t));
    if (rmi_alloc_arg_buffer(&w->rsp_args[0], RMI_ARG_BIND_RCP, l.count, &ctx) != 0)
        return complete_now(w, true, &ctx);
    auto *data = static_cast<rm_bind_RCP_data *>(w->rsp_args[0].data);
    uint32_t n = 0;
    uint8_t mask = mask_of(w);
    bool failed = false;
    for (uint32_t i = 0; i < l.count; ++i) {
        const uint8_t *e = l.at + size_t(i) * l.stride;
        rmi_rcp_t *r;
        // The object that failed is not in data yet, so the cleanup below covers entries 0 to n -
        // 1 and leaves it out.
        if (rmi_create_rcp(&r, false, c, &ctx) != 0) {
            failed = true;
            break;
        }
        r->head.bind_pending |= mask;
        // Kept in the object from the entry, since the method is given just the handle and the
        // object.
        r->daemon_word = load32(e + offsetof(rmi_cmd_bind_rcp_entry_t, daemon_word));
        // The handle lives in the message, which outlives the command.
        r->handle = reinterpret_cast<const pv_resource_handle_t *>(e);
        // The method's record wants a pointer without const, though the handle still lies in the
        // message. The object's address is the token by which the library finds it again.
        data[n++] = {const_cast<pv_resource_handle_t *>(r->handle), r};
    }
    if (failed) {
        // The resources made so far never reach the manager: nothing would
        // ever answer for them or unbind them.
        for (uint32_t i = 0; i < n; ++i)
            rmi_destroy_rcp(static_cast<rmi_rcp_t *>(data[i].rm_lib_token), false);
    }
    if (failed || n == 0) return complete_now(w, failed, &ctx);
    call(351, class_methods(w->object).BindRCP, w->object->caller_token,
         rsp<rm_bind_RCP_response>(w), data, n);
}

void rmi_proc_unbind_rcp(rmi_work_item_t *w) {
    // Looks up each u32 token among the resources of the class and collects the manager's tokens
    // for UnbindRCP. Unlike an unknown class id, an unknown token gets no answer of its own: it
    // fails the whole item, just as a resource not bound by this session does.
    rmi_error_ctx_t ctx = async_ctx();
    rmi_rccp_t *c = as_class(w->object);
    List l = list_of(w, 8, 12, 4);
    if (rmi_alloc_arg_buffer(&w->rsp_args[0], RMI_ARG_TOKENS, l.count, &ctx) != 0)
        return complete_now(w, true, &ctx);
    auto *tokens = static_cast<rm_object_handle_t *>(w->rsp_args[0].data);
    uint32_t n = 0;
    uint8_t mask = mask_of(w);
    bool failed = false;
    for (uint32_t i = 0; i < l.count && !failed; ++i) {
        rmi_rcp_t *r = rmi_find_rcp_by_token(false, c, entry32(l, i));
        if (!r || !(r->head.bound_mask & mask)) {
            (void)RMI_INTERNAL(&ctx);
            failed = true;
        } else {
            r->head.bind_pending |= mask;
            tokens[n++] = r->head.caller_token;
        }
    }
    // An empty list completes as a success without a call.
    if (failed || n == 0) return complete_now(w, failed, &ctx);
    call(353, class_methods(w->object).UnbindRCP, w->object->caller_token,
         rsp<rm_unbind_RCP_response>(w), tokens, n);
}

// ---- attribute lists ----

namespace {

// One of the four attribute list commands: where its entries lie, which
// table of the target it names, which sessions count as active there, how
// a refused id is answered, and which method takes the rest.
struct AttrList {
    // Byte offsets of the count and of the first entry in the command, and the size of one entry.
    // An internal list uses the stride alone.
    uint32_t count_at, entries_at, stride;
    // Decides the form of the array for the method, and with it where the id lies in an entry.
    uint8_t arg_type;
    // True for the monitored attributes in dyn, false for the persistent ones in pers.
    bool dynamic;
    bool refuse_active;  // start and enable refuse an active id; stop and disable an inactive one
    bool value_answer;   // refused ids are answered as values (else as ids)
};

template <class Call>
void attr_list(rmi_work_item_t *w, const AttrList &k, Call method) {
    // Shared body of the four commands. Each id is checked against the target's table and against
    // the session's state there; refused ids are answered at once, and the rest are packed into
    // out for the method. With 5 attributes and ids 1, 7, 2, id 7 is refused and, if the others
    // pass, out holds 1 and 2 with n = 2.
    rmi_error_ctx_t ctx = async_ctx();
    rmi_object_t *o = w->object;
    List l = list_of(w, k.count_at, k.entries_at, k.stride);
    if (rmi_alloc_arg_buffer(&w->rsp_args[0], k.arg_type, l.count, &ctx) != 0)
        return complete_now(w, true, &ctx);
    auto *out = static_cast<uint8_t *>(w->rsp_args[0].data);
    // The array is handled as bytes because its element is either an id or an id with an interval.
    uint32_t size = rmi_arg_element_size(k.arg_type), n = 0;
    uint8_t mask = mask_of(w);
    Err invalid(RM_COMMON_ERROR(6));
    // Returns true when the answer itself could not be made, which ends the loop. A refused id
    // alone does not fail the item.
    auto refuse = [&](uint32_t id) {
        return (k.value_answer ? rmi_AttributeValueErrorResponse(w, id, invalid.e, &ctx)
                               : rmi_AttributeIdResponse(w, id, invalid.e, &ctx)) != 0;
    };
    bool failed = false;
    for (uint32_t i = 0; i < l.count && !failed; ++i) {
        const uint8_t *e = l.at + size_t(i) * l.stride;
        uint32_t id = k.arg_type == RMI_ARG_MONITORING
                          ? load32(e + offsetof(rmi_cmd_monitor_entry_t, attr_id))
                          : load32(e);
        // The range check must come before the table is indexed below. The signed test turns away
        // ids with the top bit set, whatever the count is.
        if (static_cast<int32_t>(id) < 0 || id >= (k.dynamic ? o->dyn_count : o->pers_count)) {
            failed = refuse(id);
            continue;
        }
        // The answer of a refused id goes through the awaiting check too.
        uint8_t &pending = k.dynamic ? o->dyn[id].pending : o->pers[id].pending;
        // One bit per session, so one session's monitoring does not make an attribute active for
        // another.
        uint8_t active = k.dynamic ? o->dyn[id].monitoring : o->pers[id].notify;
        pending |= mask;
        // With mask 2 and active bits 6 the session is active: start refuses the id and stop lets
        // it through. With active bits 4 it is the other way round.
        if (bool(active & mask) == k.refuse_active) {
            failed = refuse(id);
            continue;
        }
        if (k.arg_type == RMI_ARG_MONITORING) {
            // The command carries the interval in 32 bits, and the method's record takes the low
            // 16 of them as a signed value.
            auto interval =
                static_cast<pv_int16_t>(load32(e + offsetof(rmi_cmd_monitor_entry_t, interval)));
            rm_monitoring_data d{id, interval};
            std::memcpy(out + size_t(n) * size, &d, sizeof d);
        } else {
            std::memcpy(out + size_t(n) * size, &id, sizeof id);
        }
        // Counts accepted ids alone, so out has no gaps where an id was refused.
        ++n;
    }
    // If every id was refused, the answers are already in the response and the method is left out.
    if (failed || n == 0) return complete_now(w, failed, &ctx);
    method(o, out, n);
}

}  // namespace

void rmi_proc_enable_per_attr_notification(rmi_work_item_t *w) {
    // Works on the persistent table and refuses ids that are already enabled. Refusals are
    // answered as values because the method's own response is of that type.
    attr_list(w, {8, 12, 4, RMI_ARG_ATTR_IDS, false, true, true},
              [w](rmi_object_t *o, uint8_t *a, uint32_t n) {
                  auto *r = rsp<rm_attribute_value_response>(w);
                  auto *ids = reinterpret_cast<pv_uint32_t *>(a);
                  if (is_class(o))
                      call(381, class_methods(o).EnablePersClassAttrsNotification, o->caller_token,
                           r, ids, n);
                  else
                      call(421, rsrc_methods(o).EnablePersResourceAttrsNotification,
                           o->caller_token, r, ids, n);
              });
}

void rmi_proc_disable_per_attr_notification(rmi_work_item_t *w) {
    // The reverse of enabling: an id that is not enabled for this session is refused, and answers
    // carry ids without values.
    attr_list(w, {8, 12, 4, RMI_ARG_ATTR_IDS, false, false, false},
              [w](rmi_object_t *o, uint8_t *a, uint32_t n) {
                  auto *r = rsp<rm_attribute_id_response>(w);
                  auto *ids = reinterpret_cast<pv_uint32_t *>(a);
                  if (is_class(o))
                      call(383, class_methods(o).DisablePersClassAttrsNotification, o->caller_token,
                           r, ids, n);
                  else
                      call(423, rsrc_methods(o).DisablePersResourceAttrsNotification,
                           o->caller_token, r, ids, n);
              });
}

void rmi_proc_start_monitor_attrs(rmi_work_item_t *w) {
    // The count lies 4 bytes further on than in the notification commands. Entries hold an
    // interval beside the id, hence the entry's size as stride.
    attr_list(w, {12, 16, sizeof(rmi_cmd_monitor_entry_t), RMI_ARG_MONITORING, true, true, true},
              [w](rmi_object_t *o, uint8_t *a, uint32_t n) {
                  auto *r = rsp<rm_attribute_value_response>(w);
                  auto *data = reinterpret_cast<rm_monitoring_data *>(a);
                  if (is_class(o))
                      call(385, class_methods(o).StartMonitoringClassAttrs, o->caller_token, r,
                           data, n);
                  else
                      call(425, rsrc_methods(o).StartMonitoringResourceAttrs, o->caller_token, r,
                           data, n);
              });
}

void rmi_proc_stop_monitor_attrs(rmi_work_item_t *w) {
    // Stopping needs no interval, so entries are plain 4-byte ids, though the count and the list
    // start where they do for starting.
    attr_list(
        w, {12, 16, 4, RMI_ARG_ATTR_IDS, true, false, false},
        [w](rmi_object_t *o, uint8_t *a, uint32_t n) {
            auto *r = rsp<rm_attribute_id_response>(w);
            auto *ids = reinterpret_cast<pv_uint32_t *>(a);
            if (is_class(o))
                call(387, class_methods(o).StopMonitoringClassAttrs, o->caller_token, r, ids, n);
            else
                call(427, rsrc_methods(o).StopMonitoringResourceAttrs, o->caller_token, r, ids, n);
        });
}

// ---- match sets ----

void rmi_proc_start_monitor_match_set(rmi_work_item_t *w) {
    // Reserves a slot in the class's table for the match set and starts it under the slot's
    // number. State 0 marks a free slot, and a set begins in state 1; the stop routine accepts a
    // set in state 3 and moves it to 2.
    rmi_error_ctx_t ctx = async_ctx();
    rmi_rccp_t *c = as_class(w->object);
    // The low word comes first: words 5 and 1 make 0x100000005.
    uint64_t id = cmd32(w, 8) | uint64_t(cmd32(w, 12)) << 32;
    pthread_mutex_lock(&c->mutex);
    int rc = 0;
    // The active count is compared first, so the table grows when no slot is left, from 10 entries
    // to 20 and so on.
    if (!c->match_sets || c->match_set_active == c->match_set_count) {
        uint32_t grown = c->match_set_count + 10;
        auto *t = static_cast<rmi_match_set_t *>(
            std::realloc(c->match_sets, size_t(grown) * sizeof(rmi_match_set_t)));
        // After a failed realloc the old table is still valid and stays in use; just this item
        // fails.
        if (!t) {
            rc = RMI_ERROR(&ctx, 0, RM_COMMON_ERROR(1));
        } else {
            // realloc leaves the new part unset, and state 0 is what the search below takes for
            // free. The table may also have moved, so code should keep a slot number and not a
            // pointer to an entry.
            for (uint32_t i = c->match_set_count; i < grown; ++i) t[i] = rmi_match_set_t{};
            c->match_sets = t;
            c->match_set_count = grown;
        }
    }
    int32_t slot = -1;
    for (uint32_t i = 0; rc == 0 && slot < 0 && i < c->match_set_count; ++i)
        if (c->match_sets[i].state == 0) slot = static_cast<int32_t>(i);
    // The count promised a free slot and the search found none, so the table and its count
    // disagree.
    if (rc == 0 && slot < 0) rc = RMI_INTERNAL(&ctx);
    if (rc == 0) {
        // The session is stored with the id because stop looks for both together.
        c->match_sets[slot] = {1, w->session, id};
        ++c->match_set_active;
        // The item remembers the slot, so that the set can be found from the item later.
        w->match_slot = slot;
    }
    // Released before the completion and before the manager's method, so neither runs with the
    // class locked.
    pthread_mutex_unlock(&c->mutex);
    if (rc != 0) return complete_now(w, true, &ctx);
    auto *selection = reinterpret_cast<const char *>(w->cmd + sizeof(rmi_cmd_match_set_t));
    // The manager gets the slot number as the name of the match set, not the id from the command.
    call(359, class_methods(w->object).StartMonitoringMatchSet, w->object->caller_token,
         rsp<rm_enum_resources_response>(w), selection, static_cast<pv_uint64_t>(slot),
         cmd32(w, offsetof(rmi_cmd_match_set_t, options)));
}

void rmi_proc_stop_monitor_match_set(rmi_work_item_t *w) {
    // Finds the set, moves it from state 3 to 2 under the class mutex, and calls the method with
    // the slot number that was given at the start. A set in any other state is not found, so a
    // second stop for it fails with an internal error.
    rmi_error_ctx_t ctx = async_ctx();
    rmi_rccp_t *c = as_class(w->object);
    pthread_mutex_lock(&c->mutex);
    int32_t slot = -1;
    if (w->kind == RMI_WORK_INTERNAL) {
        // An internal item names its slot directly. It is checked for range and state, as the
        // number alone does not show that the set is still running.
        if (w->match_slot >= 0 && static_cast<uint32_t>(w->match_slot) < c->match_set_count &&
            c->match_sets[w->match_slot].state == 3)
            slot = w->match_slot;
    } else {
        // The id is matched together with the session, so a session cannot stop a set that another
        // one started under the same id.
        uint64_t id = cmd32(w, 8) | uint64_t(cmd32(w, 12)) << 32;
        for (uint32_t i = 0; slot < 0 && i < c->match_set_count; ++i)
            if (c->match_sets[i].state == 3 && c->match_sets[i].id == id &&
                c->match_sets[i].session == w->session)
                slot = static_cast<int32_t>(i);
    }
    if (slot >= 0) {
        c->match_sets[slot].state = 2;
        w->match_slot = slot;
    }
    pthread_mutex_unlock(&c->mutex);
    if (slot < 0) {
        (void)RMI_INTERNAL(&ctx);
        // The mutex is already free here, and the method is not called.
        return complete_now(w, true, &ctx);
    }
    call(361, class_methods(w->object).StopMonitoringMatchSet, w->object->caller_token,
         rsp<rm_simple_response>(w), static_cast<pv_uint64_t>(slot));
}

// ---- the one-method routines ----

namespace {

// Makes a routine that does nothing but pass the decoded command to one class method. The extra
// arguments are expanded inside the function, which is why they can use w. The ## drops the comma
// when there are none.
#define RMI_CLASS_ROUTINE(name, id, slot, T, ...)                                   \
    void name(rmi_work_item_t *w) {                                                 \
        call(id, class_methods(w->object).slot, w->object->caller_token, rsp<T>(w), \
             ##__VA_ARGS__);                                                        \
    }
// The same for a resource, whose methods come from rsrc_methods. The object is not tested, so such
// a routine must be entered in the table for a work type that has resources as its target.
#define RMI_RSRC_ROUTINE(name, id, slot, T, ...)                                                   \
    void name(rmi_work_item_t *w) {                                                                \
        call(id, rsrc_methods(w->object).slot, w->object->caller_token, rsp<T>(w), ##__VA_ARGS__); \
    }

// Arrays and strings are passed as pointers into the command and not copied, while structured and
// binary values come from pointers held in their slots. Where a count and a list are passed by
// plain offsets, the count is at 8 and the list at 12. The routines that take no arguments do not
// read the command at all.
RMI_CLASS_ROUTINE(rmi_proc_validate_rsrc_hndls_, 363, ValidateResourceHandles,
                  rm_validate_handles_response,
                  reinterpret_cast<pv_resource_handle_t *>(w->cmd + 12), cmd32(w, 8))
RMI_CLASS_ROUTINE(rmi_proc_join_phase0, 389, JoinPhase0, rm_simple_response)
RMI_CLASS_ROUTINE(rmi_proc_join_phase1, 391, JoinPhase1, rm_simple_response)
RMI_CLASS_ROUTINE(rmi_proc_enum_rsrcs, 355, EnumerateResources, rm_enum_resources_response)
RMI_CLASS_ROUTINE(rmi_proc_enum_select_rsrcs, 357, EnumerateSelectResources,
                  rm_enum_resources_response, reinterpret_cast<const char *>(w->cmd + 8))
RMI_CLASS_ROUTINE(rmi_proc_refresh_config, 369, RefreshConfig, rm_simple_response)
RMI_CLASS_ROUTINE(rmi_proc_perform_integrity_check, 371, PerformIntegrityChecks,
                  rm_integrity_check_response, cmd32(w, 8), static_cast<pv_int32_t>(cmd32(w, 12)))
RMI_CLASS_ROUTINE(rmi_proc_coordinator_elected, 379, CoordinatorElected, rm_simple_response)
RMI_CLASS_ROUTINE(rmi_proc_get_new_rsrc_acl, 403, GetNewResourceACL, rm_get_acl_response)
RMI_CLASS_ROUTINE(rmi_proc_set_new_rsrc_acl, 405, SetNewResourceACL, rm_simple_response,
                  slot_pointer<pv_binary_t>(w, offsetof(rmi_cmd_value_t, value)))

RMI_RSRC_ROUTINE(rmi_proc_define_constraint, 415, DefineConstraint, rm_simple_response,
                 reinterpret_cast<hub_constraint_t *>(w->cmd + 8))
RMI_RSRC_ROUTINE(rmi_proc_undefine_constraint, 417, UndefineConstraint, rm_simple_response,
                 cmd32(w, 8))
RMI_RSRC_ROUTINE(rmi_proc_constraint_advisory, 435, ConstraintAdvisory, rm_simple_response,
                 reinterpret_cast<hub_constraint_alternate_resource_t *>(w->cmd + 12), cmd32(w, 8))
RMI_RSRC_ROUTINE(rmi_proc_enum_constraints, 413, EnumerateConstraints, rm_enum_constraints_response)
RMI_RSRC_ROUTINE(rmi_proc_online, 429, Online, rm_simple_response,
                 cmd32(w, offsetof(rmi_cmd_word_value_t, word)),
                 slot_pointer<pv_structured_data_t>(w, offsetof(rmi_cmd_word_value_t, value)),
                 reinterpret_cast<hub_constraint_resolved_t *>(w->cmd + sizeof(rmi_cmd_online_t)),
                 cmd32(w, offsetof(rmi_cmd_online_t, count)))
RMI_RSRC_ROUTINE(rmi_proc_offline, 431, Offline, rm_simple_response,
                 slot_pointer<pv_structured_data_t>(w, offsetof(rmi_cmd_value_t, value)))
RMI_RSRC_ROUTINE(rmi_proc_reset, 433, Reset, rm_simple_response,
                 slot_pointer<pv_structured_data_t>(w, offsetof(rmi_cmd_value_t, value)))
RMI_RSRC_ROUTINE(rmi_proc_get_control_log, 437, GetControlLog, rm_get_control_log_response,
                 cmd32(w, 8))
RMI_RSRC_ROUTINE(rmi_proc_inject_error, 419, InjectError, rm_simple_response,
                 cmd32(w, offsetof(rmi_cmd_word_value_t, word)),
                 slot_pointer<pv_structured_data_t>(w, offsetof(rmi_cmd_word_value_t, value)))

#undef RMI_CLASS_ROUTINE
#undef RMI_RSRC_ROUTINE

void rmi_proc_define_rsrc(rmi_work_item_t *w) {
    rmi_error_ctx_t ctx = async_ctx();
    uint32_t n = cmd32(w, offsetof(rmi_cmd_define_t, count));
    rm_attribute_value *values;
    // The values follow the fixed part of the command and are copied because they may not be
    // aligned there for the method. With no values the method is still called, with a null pointer
    // and 0.
    if (!copy_values(w, sizeof(rmi_cmd_define_t), n, &values, &ctx))
        return complete_now(w, true, &ctx);
    call(365, class_methods(w->object).DefineResource, w->object->caller_token,
         rsp<rm_define_resource_response>(w),
         slot_pointer<pv_structured_data_t>(w, offsetof(rmi_cmd_define_t, options)), values, n);
}

void rmi_proc_undefine_rsrcs(rmi_work_item_t *w) {
    // Uses the command layout of the define routine for options and count. The resource handles
    // after it are passed in place, without the copy that attribute values need.
    call(367, class_methods(w->object).UndefineResources, w->object->caller_token,
         rsp<rm_undefine_resources_response>(w),
         slot_pointer<pv_structured_data_t>(w, offsetof(rmi_cmd_define_t, options)),
         reinterpret_cast<pv_resource_handle_t *>(w->cmd + sizeof(rmi_cmd_define_t)),
         cmd32(w, offsetof(rmi_cmd_define_t, count)));
}

void rmi_proc_invoke_action(rmi_work_item_t *w) {
    // Classes and resources share the command layout and the response type, so the target's tag
    // alone decides which method is called. The same holds for the attribute value and ACL
    // routines below.
    auto *r = rsp<rm_action_response>(w);
    uint32_t action = cmd32(w, offsetof(rmi_cmd_word_value_t, word));
    auto *sd = slot_pointer<pv_structured_data_t>(w, offsetof(rmi_cmd_word_value_t, value));
    rmi_object_t *o = w->object;
    if (is_class(o))
        call(377, class_methods(o).InvokeClassAction, o->caller_token, r, action, sd);
    else
        call(411, rsrc_methods(o).InvokeAction, o->caller_token, r, action, sd);
}

void rmi_proc_get_attr_values(rmi_work_item_t *w) {
    auto *r = rsp<rm_attribute_value_response>(w);
    // Unlike the attribute list commands, the ids are not checked here against the target's
    // tables; they go to the method as they came.
    auto *ids = reinterpret_cast<pv_uint32_t *>(w->cmd + 12);
    uint32_t n = cmd32(w, 8);
    rmi_object_t *o = w->object;
    if (is_class(o))
        call(373, class_methods(o).GetClassAttributeValues, o->caller_token, r, ids, n);
    else
        call(407, rsrc_methods(o).GetAttributeValues, o->caller_token, r, ids, n);
}

void rmi_proc_set_attr_values(rmi_work_item_t *w) {
    rmi_error_ctx_t ctx = async_ctx();
    uint32_t n = cmd32(w, offsetof(rmi_cmd_set_attrs_t, count));
    rm_attribute_value *values;
    // On failure copy_values has already put the error in ctx, and the response is completed from
    // there.
    if (!copy_values(w, sizeof(rmi_cmd_set_attrs_t), n, &values, &ctx))
        return complete_now(w, true, &ctx);
    // Setting is answered by attribute id, where getting is answered by value.
    auto *r = rsp<rm_attribute_id_response>(w);
    rmi_object_t *o = w->object;
    if (is_class(o))
        call(375, class_methods(o).SetClassAttributeValues, o->caller_token, r, values, n);
    else
        call(409, rsrc_methods(o).SetAttributeValues, o->caller_token, r, values, n);
}

void rmi_proc_get_acl(rmi_work_item_t *w) {
    // Reads nothing from the command.
    auto *r = rsp<rm_get_acl_response>(w);
    rmi_object_t *o = w->object;
    if (is_class(o))
        call(399, class_methods(o).GetClassACL, o->caller_token, r);
    else
        call(439, rsrc_methods(o).GetResourceACL, o->caller_token, r);
}

void rmi_proc_set_acl(rmi_work_item_t *w) {
    auto *r = rsp<rm_simple_response>(w);
    // The ACL is reached through a pointer in the value slot and stays where it is.
    auto *acl = slot_pointer<pv_binary_t>(w, offsetof(rmi_cmd_value_t, value));
    rmi_object_t *o = w->object;
    if (is_class(o))
        call(401, class_methods(o).SetClassACL, o->caller_token, r, acl);
    else
        call(441, rsrc_methods(o).SetResourceACL, o->caller_token, r, acl);
}

// Every routine that reads its command needs one; an item of a work type
// without a command (made by the library) reaches only the routines that
// read their internal list.
template <rmi_proc_routine_t R>
void with_command(rmi_work_item_t *w) {
    // A response can be completed only if it was prepared. Without the flag the error is reported
    // and the item dropped.
    if (!w->cmd || !w->object) {
        rmi_error_ctx_t ctx = async_ctx();
        (void)RMI_INTERNAL(&ctx);
        if (w->flags & RMI_WF_RSP_PREPARED) complete_now(w, true, &ctx);
        return;
    }
    R(w);
}

template <rmi_proc_routine_t R>
void with_object(rmi_work_item_t *w) {
    // An internal item passes without a command, since list_of and the match set routine take its
    // data from the item. Other kinds still need one, even for routines that do not read it.
    if (!w->object || (w->kind != RMI_WORK_INTERNAL && !w->cmd)) {
        rmi_error_ctx_t ctx = async_ctx();
        (void)RMI_INTERNAL(&ctx);
        if (w->flags & RMI_WF_RSP_PREPARED) complete_now(w, true, &ctx);
        return;
    }
    R(w);
}

// Indexed by work type, so the order must follow the work type numbers. A routine that reads its
// command without looking at the kind of item needs with_command; with_object suits those that can
// do without one. Types 2, 5 and 6 stand without a guard because these routines check the item
// themselves.
const rmi_proc_routine_t kRoutines[RMI_WORK_TYPES] = {
    nullptr,                                              // 0
    nullptr,                                              // 1: the scheduler's
    rmi_proc_rccp_connection_changed,                     // 2
    nullptr,                                              // 3: the reader's
    nullptr,                                              // 4: the reader's
    rmi_proc_message_received,                            // 5
    rmi_proc_send_message_error,                          // 6
    with_command<rmi_proc_validate_rsrc_hndls_>,          // 7
    with_object<rmi_proc_bind_rccp>,                      // 8
    with_object<rmi_proc_unbind_rccp>,                    // 9
    with_object<rmi_proc_join_phase0>,                    // 10
    with_object<rmi_proc_join_phase1>,                    // 11
    with_object<rmi_proc_enum_rsrcs>,                     // 12
    with_command<rmi_proc_enum_select_rsrcs>,             // 13
    with_command<rmi_proc_define_constraint>,             // 14
    with_command<rmi_proc_undefine_constraint>,           // 15
    with_command<rmi_proc_constraint_advisory>,           // 16
    with_command<rmi_proc_bind_rcp>,                      // 17
    with_object<rmi_proc_unbind_rcp>,                     // 18
    with_command<rmi_proc_define_rsrc>,                   // 19
    with_command<rmi_proc_undefine_rsrcs>,                // 20
    with_object<rmi_proc_refresh_config>,                 // 21
    with_command<rmi_proc_perform_integrity_check>,       // 22
    with_command<rmi_proc_invoke_action>,                 // 23
    with_object<rmi_proc_enum_constraints>,               // 24
    with_command<rmi_proc_get_attr_values>,               // 25
    with_command<rmi_proc_set_attr_values>,               // 26
    with_command<rmi_proc_online>,                        // 27
    with_command<rmi_proc_offline>,                       // 28
    with_command<rmi_proc_reset>,                         // 29
    with_command<rmi_proc_get_control_log>,               // 30
    with_object<rmi_proc_get_acl>,                        // 31
    with_command<rmi_proc_set_acl>,                       // 32
    with_object<rmi_proc_get_new_rsrc_acl>,               // 33
    with_command<rmi_proc_set_new_rsrc_acl>,              // 34
    with_command<rmi_proc_inject_error>,                  // 35
    with_command<rmi_proc_enable_per_attr_notification>,  // 36
    with_object<rmi_proc_disable_per_attr_notification>,  // 37
    with_command<rmi_proc_start_monitor_attrs>,           // 38
    with_object<rmi_proc_stop_monitor_attrs>,             // 39
    with_object<rmi_proc_coordinator_elected>,            // 40
    with_command<rmi_proc_start_monitor_match_set>,       // 41
    with_object<rmi_proc_stop_monitor_match_set>,         // 42
};

}  // namespace

void rmi_proc_validate_rsrc_hndls(rmi_work_item_t *w) {
    // Gives callers outside this namespace the same guarded routine that the table holds for type
    // 7.
    with_command<rmi_proc_validate_rsrc_hndls_>(w);
}

rmi_proc_routine_t rmi_proc_routine(uint32_t work_type) {
    // Null for a type past the table and also for types 0, 1, 3 and 4, so the caller must test the
    // result before calling it.
    return work_type < RMI_WORK_TYPES ? kRoutines[work_type] : nullptr;
}
