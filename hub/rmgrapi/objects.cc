/*
 * Builds and takes down the tree of objects: one RMCP holds a table of classes by class id, and
 * each class holds a table of its resources by token. All three start with the same head, whose
 * tag tells the kind, so callers can pass any of them as an rmi_object_t. Attribute records and
 * permission rows are filled at creation from the class definitions and the process maps, and the
 * manager's method tables are copied in after a check. The class mutex guards the resource table
 * and the client count. The bound session is read by notifying threads without a lock, so it is
 * written atomically.
 */
#include "objects.h"

#include <cstdlib>
#include <cstring>

#include <pv/cdb_format.h>

#include "monitor.h"
#include "packet_layout.h"
#include "trace.h"

namespace {

constexpr int kNoMemory = RM_COMMON_ERROR(1);

// A null slot counts as the default, so a manager may leave out a method or name the library's
// own, with the same meaning.
template <class F>
bool is_default(F slot, F def) {
    return slot == nullptr || slot == def;
}
// Two methods that belong together must both be the manager's or both be defaults. An own BindRCP
// beside a null UnbindRCP gives false != true, so the pair is refused.
template <class F, class G>
bool unpaired(F a, F da, G b, G db) {
    return is_default(a, da) != is_default(b, db);
}

// Sets the bit in the row's entry for that work type and never clears one: without the flag, the
// entry keeps what the process map gave it.
void no_interleave(uint8_t *row, rm_method_flags_t flags, int work_type) {
    if (flags & rm_no_interleave) row[work_type] |= RMI_PERM_NO_INTERLEAVE;
}

// The attribute records of an object from two tables of its class section.
int create_attrs(rmi_object_t *obj, const rmi_cdb_class_t *c, int pers_table, int dyn_table,
                 rmi_error_ctx_t *ctx) {
    // A null class section counts as one without attributes: both counts are 0, no table is made
    // and the call succeeds.
    uint16_t np = c ? c->counts[pers_table] : 0, nd = c ? c->counts[dyn_table] : 0;
    if (np) {
        // calloc leaves the notification marks at 0, so no session has an attribute enabled at the
        // start.
        obj->pers = static_cast<rmi_pers_attr_t *>(std::calloc(np, sizeof(rmi_pers_attr_t)));
        if (!obj->pers) return RMI_ERROR(ctx, 0, kNoMemory);
        for (uint16_t i = 0; i < np; ++i)
            obj->pers[i].data_type =
                static_cast<uint8_t>(rmi::load32(c->tables[pers_table] + i * sizeof(hub_cdb_pattr) +
                                                 offsetof(hub_cdb_pattr, data_type)));
    }
    if (nd) {
        obj->dyn = static_cast<rmi_dyn_attr_t *>(std::calloc(nd, sizeof(rmi_dyn_attr_t)));
        if (!obj->dyn) {
            // The first table is freed and its pointer cleared, so after any failure the object
            // owns no table and the caller frees just the object itself.
            std::free(obj->pers);
            obj->pers = nullptr;
            return RMI_ERROR(ctx, 0, kNoMemory);
        }
        for (uint16_t i = 0; i < nd; ++i) {
            // The definitions are rows of bytes in the image, so each field is read by its offset
            // with load32 and not through a structure pointer.
            const uint8_t *e = c->tables[dyn_table] + i * sizeof(hub_cdb_dattr);
            obj->dyn[i].data_type =
                static_cast<uint8_t>(rmi::load32(e + offsetof(hub_cdb_dattr, data_type)));
            obj->dyn[i].var_type =
                static_cast<uint8_t>(rmi::load32(e + offsetof(hub_cdb_dattr, variable_type)));
            // -1 stands for no cell, as in monitor.cc. The 0 that calloc leaves would read as an
            // offset.
            obj->dyn[i].cell_index = -1;
        }
    }
    // Set once both tables exist, so a count above 0 always has a table behind it.
    obj->pers_count = np;
    obj->dyn_count = nd;
    return 0;
}

// The permission row is borrowed, not owned: it lies in the RMCP or class object, and a resource
// points at the row of its class.
void init_head(rmi_object_t *obj, uint32_t tag, rm_object_handle_t token, uint8_t *permissions) {
    obj->tag = tag;
    obj->caller_token = token;
    obj->permissions = permissions;
}

// Frees what the head owns, the two attribute tables. The object's own memory stays for the caller
// to free, and the borrowed permission row is left alone.
void destroy_head(rmi_object_t *obj) {
    obj->tag = 0;
    std::free(obj->dyn);
    std::free(obj->pers);
    obj->dyn = nullptr;
    obj->pers = nullptr;
}

}  // namespace

// Makes the root object with an empty class table; the classes are added later by rmi_create_rccp.
// On failure *out stays null and nothing is kept.
int rmi_create_rmcp(rmi_rmcp_t **out, rm_object_handle_t token, const rm_RMCP_methods *methods,
                    const rmi_cdb_image_t *image, uint32_t version, rmi_error_ctx_t *ctx) {
    *out = nullptr;
    const rm_RMCP_methods &d = rmi_default_RMCP_methods;
    // Without a table from the manager every method is the default one, which also passes the pair
    // check.
    const rm_RMCP_methods &m = methods ? *methods : d;
    if (unpaired(m.BindRCCP, d.BindRCCP, m.UnbindRCCP, d.UnbindRCCP))
        return RMI_ERROR(ctx, 0, RM_EUNPAIRED_METHODS);
    rmi_rccp_t **classes = nullptr;
    // With no slots the table stays null. The loops over it are bounded by class_slots, so they
    // never touch it.
    if (image->slots) {
        classes = static_cast<rmi_rccp_t **>(std::calloc(image->slots, sizeof(rmi_rccp_t *)));
        if (!classes) return RMI_ERROR(ctx, 0, kNoMemory);
    }
    auto *o = static_cast<rmi_rmcp_t *>(std::calloc(1, sizeof(rmi_rmcp_t)));
    if (!o) {
        std::free(classes);
        return RMI_ERROR(ctx, 0, kNoMemory);
    }
    init_head(&o->head, RMI_TAG_RMCP, token, o->perm);
    o->head.bound_mask = 0xFF;  // bound to every session
    o->version = version;
    o->rm_section = image->rm_section;
    o->classes = classes;
    o->class_slots = image->slots;
    // A copy of the whole table, so the caller's structure need not outlive this call.
    o->methods = m;
    // The object gets its own copy of the row, so its flags do not reach the shared map. The copy
    // must come before the flags, as it would overwrite them.
    std::memcpy(o->perm, rmi_proc_maps.permission[RMI_TARGET_RMCP], RMI_WORK_TYPES);
    no_interleave(o->perm, m.BindRCCPFlags, 8);
    no_interleave(o->perm, m.UnbindRCCPFlags, 9);
    no_interleave(o->perm, m.AsyncErrorFlags, 1);
    *out = o;
    return 0;
}

void rmi_destroy_rmcp(rmi_rmcp_t *o) {
    if (!o) return;
    // The classes go before their table, because rmi_destroy_rccp clears its own slot in it.
    for (uint32_t i = 0; i < o->class_slots; ++i)
        if (o->classes[i]) rmi_destroy_rccp(o->classes[i]);
    std::free(o->classes);
    destroy_head(&o->head);
    std::free(o);
}

// Makes the class object on first use. A second call for the same class id returns the existing
// object, so the caller can't take success to mean a new one.
int rmi_create_rccp(rmi_rccp_t **out, rmi_rmcp_t *rmcp, const rmi_cdb_image_t *image,
                    uint16_t class_id, rmi_error_ctx_t *ctx) {
    *out = nullptr;
    // The id is checked against both the image and the RMCP's table, as each is indexed with it. A
    // slot without a definition is an unknown class too.
    if (class_id >= image->slots || class_id >= rmcp->class_slots || !image->classes[class_id])
        return RMI_ERROR(ctx, 0, RM_COMMON_ERROR(7));
    if (rmcp->classes[class_id]) {
        *out = rmcp->classes[class_id];
        return 0;
    }
    auto *o = static_cast<rmi_rccp_t *>(std::calloc(1, sizeof(rmi_rccp_t)));
    if (!o) return RMI_ERROR(ctx, 0, kNoMemory);
    o->section = image->classes[class_id];
    o->class_id = class_id;
    o->rmcp = rmcp;
    o->next_free = 0;
    std::memcpy(o->perm, rmi_proc_maps.permission[RMI_TARGET_RCCP], RMI_WORK_TYPES);
    // One row for all resources of the class: a flag set in it later holds for those that already
    // exist as well.
    std::memcpy(o->rsrc_perm, rmi_proc_maps.permission[RMI_TARGET_RCP], RMI_WORK_TYPES);
    init_head(&o->head, RMI_TAG_RCCP, nullptr, o->perm);
    if (int rc = create_attrs(&o->head, o->section, RMI_CLASS_PATTRS, RMI_CLASS_DATTRS, ctx);
        rc != 0) {
        // create_attrs has already undone its own allocations, so only the object is left to free.
        // From here on a failure must also call destroy_head.
        std::free(o);
        return rc;
    }
    if (pthread_mutex_init(&o->mutex, nullptr) != 0) {
        destroy_head(&o->head);
        std::free(o);
        return RMI_INTERNAL(ctx);
    }
    // Entered in the table only when complete, so a failed creation leaves the slot empty and can
    // be tried again.
    rmcp->classes[class_id] = o;
    *out = o;
    return 0;
}

// Takes the class out of its RMCP and frees everything it owns. No other thread may still use the
// class, since its mutex is destroyed too.
void rmi_destroy_rccp(rmi_rccp_t *o) {
    if (!o) return;
    // Each resource clears its slot and lowers the count as it goes, so the table must outlast
    // this loop.
    for (uint32_t i = 0; i < o->rsrc_slots; ++i)
        if (o->rsrcs[i]) rmi_destroy_rcp(o->rsrcs[i], true);
    std::free(o->rsrcs);
    std::free(o->match_sets);
    pthread_mutex_destroy(&o->mutex);
    // The slot is cleared only if it still holds this very object.
    if (o->rmcp && o->class_id < o->rmcp->class_slots && o->rmcp->classes[o->class_id] == o)
        o->rmcp->classes[o->class_id] = nullptr;
    destroy_head(&o->head);
    std::free(o);
}

// locked says that the caller already holds the class mutex; it is then neither taken nor released
// here. Errors are carried in rc and not returned at once, so that every path reaches the one
// unlock at the end.
int rmi_create_rcp(rmi_rcp_t **out, bool locked, rmi_rccp_t *c, rmi_error_ctx_t *ctx) {
    *out = nullptr;
    if (!locked) pthread_mutex_lock(&c->mutex);
    int rc = 0;
    // Count and size are equal when the table is full, and also for a new class, where both are 0,
    // so the first resource makes the first table.
    if (c->rsrc_count == c->rsrc_slots) {
        // Added in 64 bits, so that a sum beyond 32 bits is seen and refused as out of memory and
        // does not wrap to a small size.
        uint64_t grown = uint64_t(c->rsrc_slots) + RMI_RSRC_TABLE_GROWTH;
        auto *t = grown <= UINT32_MAX
                      ? static_cast<rmi_rcp_t **>(std::calloc(grown, sizeof(rmi_rcp_t *)))
                      : nullptr;
        if (!t) {
            rc = RMI_ERROR(ctx, 0, kNoMemory);
        } else {
            // The new table comes zeroed and the old entries are copied over its start: the added
            // slots must be null, as null marks a free slot.
            if (c->rsrcs) std::memcpy(t, c->rsrcs, c->rsrc_slots * sizeof(rmi_rcp_t *));
            std::free(c->rsrcs);
            c->rsrcs = t;
            // The first added slot has the old size as its index and is certainly free.
            c->next_free = static_cast<int32_t>(c->rsrc_slots);
            c->rsrc_slots = static_cast<uint32_t>(grown);
        }
    }
    int64_t slot = -1;
    if (rc == 0) {
        // next_free is only a hint and may lie past the end or on a used slot; then the table is
        // scanned from 0. With 0 to 2 in use and 1 destroyed, the next resource gets 1 and the
        // hint moves to 2, which is used, so the one after that is found by the scan at 3.
        if (c->next_free >= 0 && static_cast<uint32_t>(c->next_free) < c->rsrc_slots &&
            !c->rsrcs[c->next_free])
            slot = c->next_free;
        for (uint32_t i = 0; slot < 0 && i < c->rsrc_slots; ++i)
            if (!c->rsrcs[i]) slot = i;
        // A full table was grown above, so a free slot must exist. Finding none means that count
        // and table disagree.
        if (slot < 0) rc = RMI_INTERNAL(ctx);
    }
    rmi_rcp_t *o = nullptr;
    if (rc == 0) {
        o = static_cast<rmi_rcp_t *>(std::calloc(1, sizeof(rmi_rcp_t)));
        if (!o) rc = RMI_ERROR(ctx, 0, kNoMemory);
    }
    if (rc == 0) {
        // The token is the slot index, by which rmi_find_rcp_by_token finds the resource. After a
        // destroy the same token may be given out again.
        o->token = static_cast<uint32_t>(slot);
        o->rccp = c;
        // Methods and permissions are pointers into the class, so the class must outlive its
        // resources, and tables copied in later apply to existing resources too.
        o->methods = &c->rcp_methods;
        init_head(&o->head, RMI_TAG_RCP, nullptr, c->rsrc_perm);
        rc = create_attrs(&o->head, c->section, RMI_RSRC_PATTRS, RMI_RSRC_DATTRS, ctx);
        if (rc != 0) {
            std::free(o);
        } else {
            // Entered after the attribute records are made, so a lookup never meets a half-built
            // resource.
            c->rsrcs[slot] = o;
            ++c->rsrc_count;
            c->next_free = static_cast<int32_t>(slot + 1);
            *out = o;
        }
    }
    if (!locked) pthread_mutex_unlock(&c->mutex);
    return rc;
}

// Unhooks the resource under the class mutex, then frees it outside. By then no lookup by token
// can find it.
void rmi_destroy_rcp(rmi_rcp_t *o, bool locked) {
    if (!o) return;
    rmi_rccp_t *c = o->rccp;
    if (!locked) pthread_mutex_lock(&c->mutex);
    if (o->token < c->rsrc_slots && c->rsrcs[o->token] == o) {
        c->rsrcs[o->token] = nullptr;
        --c->rsrc_count;
        // The hint moves down to the freed slot if that is lower, so low slots are filled again
        // first. A higher freed slot leaves it alone.
        if (c->next_free < 0 || static_cast<uint32_t>(c->next_free) > o->token)
            c->next_free = static_cast<int32_t>(o->token);
    }
    // This must come before destroy_head, which frees the records that hold the cell pointers. It
    // stays inside the mutex to keep the lock order that monitor.h gives.
    rmi_free_object_cells(&o->head);
    if (!locked) pthread_mutex_unlock(&c->mutex);
    destroy_head(&o->head);
    std::free(o);
}

// Returns null for a token beyond the table or an empty slot. The mutex covers the lookup alone,
// so the caller must know that the resource is not destroyed while it uses the pointer.
rmi_rcp_t *rmi_find_rcp_by_token(bool locked, rmi_rccp_t *c, uint32_t token) {
    if (!locked) pthread_mutex_lock(&c->mutex);
    rmi_rcp_t *o = token < c->rsrc_slots ? c->rsrcs[token] : nullptr;
    if (!locked) pthread_mutex_unlock(&c->mutex);
    return o;
}

// Checks all pairs before it copies anything, so refused tables leave the class with the methods
// and permissions it had. A null table stands for the defaults.
int rmi_copy_methods_to_rccp(rmi_rccp_t *c, const rm_RCCP_methods *cm, const rm_RCP_methods *rm,
                             rmi_error_ctx_t *ctx) {
    const rm_RCCP_methods &dc = rmi_default_RCCP_methods;
    const rm_RCP_methods &dr = rmi_default_RCP_methods;
    const rm_RCCP_methods &m = cm ? *cm : dc;
    const rm_RCP_methods &r = rm ? *rm : dr;
    // The pairs in their order; the first unpaired one refuses the tables.
    if (unpaired(m.BindRCP, dc.BindRCP, m.UnbindRCP, dc.UnbindRCP) ||
        unpaired(m.StartMonitoringMatchSet, dc.StartMonitoringMatchSet, m.StopMonitoringMatchSet,
                 dc.StopMonitoringMatchSet) ||
        unpaired(m.StartMonitoringClassAttrs, dc.StartMonitoringClassAttrs,
                 m.StopMonitoringClassAttrs, dc.StopMonitoringClassAttrs) ||
        unpaired(m.EnablePersClassAttrsNotification, dc.EnablePersClassAttrsNotification,
                 m.DisablePersClassAttrsNotification, dc.DisablePersClassAttrsNotification) ||
        unpaired(r.StartMonitoringResourceAttrs, dr.StartMonitoringResourceAttrs,
                 r.StopMonitoringResourceAttrs, dr.StopMonitoringResourceAttrs) ||
        unpaired(r.EnablePersResourceAttrsNotification, dr.EnablePersResourceAttrsNotification,
                 r.DisablePersResourceAttrsNotification, dr.DisablePersResourceAttrsNotification))
        return RMI_ERROR(ctx, 0, RM_EUNPAIRED_METHODS);
    c->methods = m;
    // The resources point at this copy, so the new methods hold for them at once.
    c->rcp_methods = r;
    uint8_t *p = c->perm;
    no_interleave(p, m.BindRCPFlags, 17);
    no_interleave(p, m.UnbindRCPFlags, 18);
    no_interleave(p, m.EnumerateResourcesFlags, 12);
    no_interleave(p, m.EnumerateSelectResourcesFlags, 13);
    no_interleave(p, m.StartMonitoringMatchSetFlags, 41);
    no_interleave(p, m.StopMonitoringMatchSetFlags, 42);
    no_interleave(p, m.ValidateResourceHandlesFlags, 7);
    no_interleave(p, m.DefineResourceFlags, 19);
    no_interleave(p, m.UndefineResourcesFlags, 20);
    no_interleave(p, m.RefreshConfigFlags, 21);
    no_interleave(p, m.PerformIntegrityChecksFlags, 22);
    no_interleave(p, m.GetClassAttributeValuesFlags, 25);
    no_interleave(p, m.SetClassAttributeValuesFlags, 26);
    no_interleave(p, m.StartMonitoringClassAttrsFlags, 38);
    no_interleave(p, m.StopMonitoringClassAttrsFlags, 39);
    no_interleave(p, m.JoinPhase0Flags, 10);
    no_interleave(p, m.JoinPhase1Flags, 11);
    no_interleave(p, m.MessageReceivedFlags, 5);
    no_interleave(p, m.SendMessageErrorFlags, 6);
    // The resource row is numbered like the class row: 25 and 26 are the getting and setting of
    // attribute values in both, 38 and 39 the start and stop of monitoring.
    uint8_t *q = c->rsrc_perm;
    no_interleave(q, r.GetAttributeValuesFlags, 25);
    no_interleave(q, r.SetAttributeValuesFlags, 26);
    no_interleave(q, r.InvokeActionFlags, 23);
    no_interleave(q, r.EnumerateConstraintsFlags, 24);
    no_interleave(q, r.StartMonitoringResourceAttrsFlags, 38);
    no_interleave(q, r.StopMonitoringResourceAttrsFlags, 39);
    no_interleave(q, r.OnlineFlags, 27);
    no_interleave(q, r.OfflineFlags, 28);
    no_interleave(q, r.ConstraintAdvisoryFlags, 16);
    no_interleave(q, r.GetControlLogFlags, 30);
    return 0;
}

// Null has two meanings, told apart by *unknown: 0 when the target names no object at all, 1 when
// it names one that does not exist.
rmi_object_t *rmi_find_obj_from_target(rmi_rmcp_t *rmcp, const rmi_target_t *t, int *unknown) {
    *unknown = 0;
    switch (t->kind) {
        case RMI_TARGET_NONE:
            return nullptr;
        case RMI_TARGET_RMCP:
            return &rmcp->head;
        case RMI_TARGET_RCCP:
            if (t->class_id < rmcp->class_slots && rmcp->classes[t->class_id])
                return &rmcp->classes[t->class_id]->head;
            *unknown = 1;
            return nullptr;
        case RMI_TARGET_RCP: {
            rmi_rccp_t *c = t->class_id < rmcp->class_slots ? rmcp->classes[t->class_id] : nullptr;
            // The lookup takes the class mutex, so it must not be held by the caller.
            rmi_rcp_t *r = c ? rmi_find_rcp_by_token(false, c, t->rsrc_token) : nullptr;
            if (r) return &r->head;
            *unknown = 1;
            return nullptr;
        }
    }
    (void)tr_record_data_1(RMI_TRACE_COMPONENT, RMI_TR_BAD_TARGET_KIND, 1, &t->kind,
                           sizeof t->kind);
    *unknown = 1;
    // A kind outside the four cases is traced and then treated like an object that does not exist.
    return nullptr;
}

// Counts the clients of a class and reports in *changed only the first bind and the last unbind.
// Bind, bind, unbind, unbind takes the count through 1, 2, 1, 0 and reports 1, 0, 0, 1. Ids other
// than 1 are not counted.
void rmi_update_rccp_conn_status(rmi_rccp_t *c, uint16_t client_id, int bind, int *changed) {
    if (changed) *changed = 0;
    if (client_id != 1) return;
    pthread_mutex_lock(&c->mutex);
    bool edge = false;
    if (bind) {
        // Compares the count before the increment, so only the step from 0 to 1 is an edge; the
        // unbind below compares after the decrement. An unbind at 0 changes nothing, so the count
        // can't wrap.
        edge = c->client_count++ == 0;
    } else if (c->client_count > 0) {
        edge = --c->client_count == 0;
    }
    pthread_mutex_unlock(&c->mutex);
    if (changed) *changed = edge;
}

// Records the session in the object and ends the pending state of its bind. *changed can become 1
// only for a class, since other kinds keep no client count.
void rmi_bind_object_to_session(rmi_object_t *obj, rmi_session_t *session, uint8_t mask,
                                uint16_t client_id, int *changed) {
    if (changed) *changed = 0;
    obj->bound_mask |= mask;
    // The release pairs with the acquire loads in notify.cc: a thread that sees the session also
    // sees what was written before, such as its mask.
    __atomic_store_n(&obj->bound_session, session, __ATOMIC_RELEASE);
    obj->bind_pending &= static_cast<uint8_t>(~mask);
    if (obj->tag == RMI_TAG_RCCP)
        rmi_update_rccp_conn_status(reinterpret_cast<rmi_rccp_t *>(obj), client_id, 1, changed);
}

// Does not touch the client count of a class; rmi_update_rccp_conn_status with bind 0 lowers it.
// An object that is meanwhile bound to another session keeps that one.
void rmi_unbind_object_from_session(rmi_object_t *obj, rmi_session_t *session, uint8_t mask) {
    obj->bound_mask &= static_cast<uint8_t>(~mask);
    obj->bind_pending &= static_cast<uint8_t>(~mask);
    // Notifying threads read it without a lock.
    if (obj->bound_session == session)
        __atomic_store_n(&obj->bound_session, nullptr, __ATOMIC_RELEASE);
}

// The reverse of rmi_find_obj_from_target. A null object or an unknown tag leaves the target in
// its initial state.
void rmi_copy_object_to_target(const void *object, rmi_target_t *t) {
    *t = rmi_target_t{};
    if (!object) return;
    // The head stands first in all three kinds, so the tag can be read before the kind is known,
    // and it then decides the cast.
    auto *head = static_cast<const rmi_object_t *>(object);
    switch (head->tag) {
        case RMI_TAG_RMCP:
            t->kind = RMI_TARGET_RMCP;
            break;
        case RMI_TAG_RCCP:
            t->kind = RMI_TARGET_RCCP;
            t->class_id = static_cast<const rmi_rccp_t *>(object)->class_id;
            break;
        case RMI_TAG_RCP: {
            auto *r = static_cast<const rmi_rcp_t *>(object);
            t->kind = RMI_TARGET_RCP;
            // A resource does not store its class id, so it comes from the class it belongs to.
            t->class_id = r->rccp->class_id;
            t->rsrc_token = r->token;
            break;
        }
    }
}
