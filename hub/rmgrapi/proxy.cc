// The proxy work that undoes what an ended session of hubd left with the
// manager, one kind of request per shutdown phase: the requests hubd would
// have sent, as internal items of the ended session. Routines run on the
// scheduler thread and hold a class's mutex while they read its tables and
// allocate its items (class mutex before the pool's).
#include <cstring>

#include "objects.h"
#include "scheduler.h"

namespace {

uint8_t mask_of(const rmi_session_t *s) { return static_cast<uint8_t>(s->mask); }

int new_item(rmi_work_queue_t *q, uint32_t type, rmi_session_t *s, rmi_object_t *o,
             rmi_work_item_t **out, rmi_error_ctx_t *ctx) {
    if (int rc = rmi_alloc_work_item(out, ctx); rc != 0) return rc;
    rmi_init_internal_work_item(*out, type, s, o, ctx);
    rmi_queue_add(q, *out);
    return 0;
}

// Hands the collected items to the scheduler, or frees them after an error.
int finish(rmi_work_queue_t *q, int rc, uint32_t *count) {
    if (rc != 0) {
        rmi_free_work_queue(q);
        *count = 0;
        return rc;
    }
    *count = q->count;
    if (q->count) rmi_schedule_work_items(q);
    return 0;
}

// An item of the type for the object listing the attribute ids whose
// session bit is set in the field that pick() gives; none when no id is.
template <class Attr, class Pick>
int attr_item(rmi_work_queue_t *q, uint32_t type, rmi_session_t *s, rmi_object_t *o,
              const Attr *attrs, uint16_t n, Pick pick, rmi_error_ctx_t *ctx) {
    uint32_t count = 0;
    for (uint16_t i = 0; i < n; ++i) count += (pick(attrs[i]) & mask_of(s)) ? 1 : 0;
    if (count == 0) return 0;
    rmi_work_item_t *w;
    if (int rc = new_item(q, type, s, o, &w, ctx); rc != 0) return rc;
    if (int rc = rmi_alloc_arg_buffer(&w->args, RMI_ARG_ATTR_IDS, count, ctx); rc != 0) return rc;
    auto *ids = static_cast<uint32_t *>(w->args.data);
    uint32_t k = 0;
    for (uint16_t i = 0; i < n; ++i)
        if (pick(attrs[i]) & mask_of(s)) ids[k++] = i;
    w->args.word1 = count;
    return 0;
}

// Visits the classes in slot order, each under its mutex; per_class adds
// the class's items to q. The items go to the scheduler together, or are
// freed after an error.
template <class F>
int visit_classes(uint32_t *count, F per_class) {
    rmi_work_queue_t q{};
    rmi_rmcp_t *m = rmi_API.rmcp;
    int rc = 0;
    for (uint32_t slot = 0; m && rc == 0 && slot < m->class_slots; ++slot) {
        rmi_rccp_t *c = m->classes[slot];
        if (!c) continue;
        pthread_mutex_lock(&c->mutex);
        rc = per_class(c, &q);
        pthread_mutex_unlock(&c->mutex);
    }
    return finish(&q, rc, count);
}

// Phases 4 and 5: the class and each of its bound resources.
template <class Pick>
int attrs_phase(rmi_session_t *s, uint32_t *count, rmi_error_ctx_t *ctx, uint32_t type,
                bool dynamic, Pick pick) {
    return visit_classes(count, [&](rmi_rccp_t *c, rmi_work_queue_t *q) {
        auto one = [&](rmi_object_t *o) {
            if (!(o->bound_mask & mask_of(s))) return 0;
            return dynamic ? attr_item(q, type, s, o, o->dyn, o->dyn_count, pick.dyn, ctx)
                           : attr_item(q, type, s, o, o->pers, o->pers_count, pick.pers, ctx);
        };
        int rc = one(&c->head);
        for (uint32_t i = 0; rc == 0 && i < c->rsrc_slots; ++i)
            if (c->rsrcs[i]) rc = one(&c->rsrcs[i]->head);
        return rc;
    });
}

struct PickNotify {
    uint8_t (*pers)(const rmi_pers_attr_t &);
    uint8_t (*dyn)(const rmi_dyn_attr_t &);
};

}  // namespace

// Phase 2: classes whose last client-1 binding this was hear of the loss.
int rmi_proxy_rccp_conn_disconnect(rmi_session_t *s, uint32_t *count, rmi_error_ctx_t *ctx) {
    rmi_work_queue_t q{};
    rmi_rmcp_t *m = rmi_API.rmcp;
    pthread_mutex_lock(&s->mutex);
    uint16_t client = s->client_id;
    pthread_mutex_unlock(&s->mutex);
    int rc = 0;
    for (uint32_t slot = 0; m && rc == 0 && slot < m->class_slots; ++slot) {
        rmi_rccp_t *c = m->classes[slot];
        if (!c || !(c->head.bound_mask & mask_of(s))) continue;
        int changed = 0;
        rmi_update_rccp_conn_status(c, client, 0, &changed);
        if (!changed) continue;
        rmi_work_item_t *w;
        rc = new_item(&q, 2, s, &c->head, &w, ctx);
        if (rc == 0) w->args.data = reinterpret_cast<void *>(uintptr_t{RM_HUB_DISCONNECTED});
    }
    return finish(&q, rc, count);
}

// Phase 3: every active match set of the session is stopped.
int rmi_proxy_stop_monitor_match_set(rmi_session_t *s, uint32_t *count, rmi_error_ctx_t *ctx) {
    return visit_classes(count, [&](rmi_rccp_t *c, rmi_work_queue_t *q) {
        int rc = 0;
        for (uint32_t i = 0; rc == 0 && c->match_set_active && i < c->match_set_count; ++i) {
            const rmi_match_set_t &ms = c->match_sets[i];
            if (ms.state != 3 || ms.session != s) continue;
            rmi_work_item_t *w;
            rc = new_item(q, 42, s, &c->head, &w, ctx);
            if (rc == 0) w->match_slot = static_cast<int32_t>(i);
        }
        return rc;
    });
}

int rmi_proxy_disable_per_attr_notification(rmi_session_t *s, uint32_t *count,
                                            rmi_error_ctx_t *ctx) {
    PickNotify p{[](const rmi_pers_attr_t &a) { return a.notify; }, nullptr};
    return attrs_phase(s, count, ctx, 37, false, p);
}

int rmi_proxy_stop_monitor_attrs(rmi_session_t *s, uint32_t *count, rmi_error_ctx_t *ctx) {
    PickNotify p{nullptr, [](const rmi_dyn_attr_t &a) { return a.monitoring; }};
    return attrs_phase(s, count, ctx, 39, true, p);
}

// Phase 6: per class, one unbind of all its resources bound to the session.
int rmi_proxy_unbind_rcps(rmi_session_t *s, uint32_t *count, rmi_error_ctx_t *ctx) {
    return visit_classes(count, [&](rmi_rccp_t *c, rmi_work_queue_t *q) {
        auto bound = [&](uint32_t i) {
            return c->rsrcs[i] && (c->rsrcs[i]->head.bound_mask & mask_of(s));
        };
        uint32_t n = 0;
        for (uint32_t i = 0; i < c->rsrc_slots; ++i) n += bound(i) ? 1 : 0;
        if (n == 0) return 0;
        rmi_work_item_t *w;
        if (int rc = new_item(q, 18, s, &c->head, &w, ctx); rc != 0) return rc;
        if (int rc = rmi_alloc_arg_buffer(&w->args, RMI_ARG_RSRC_TOKENS, n, ctx); rc != 0)
            return rc;
        auto *tokens = static_cast<uint32_t *>(w->args.data);
        uint32_t k = 0;
        for (uint32_t i = 0; i < c->rsrc_slots; ++i)
            if (bound(i)) tokens[k++] = c->rsrcs[i]->token;
        w->args.word1 = n;
        return 0;
    });
}

// Phase 7: one unbind of every class still bound to the session.
int rmi_proxy_unbind_rccps(rmi_session_t *s, uint32_t *count, rmi_error_ctx_t *ctx) {
    rmi_work_queue_t q{};
    rmi_rmcp_t *m = rmi_API.rmcp;
    *count = 0;
    if (!m) return 0;
    rmi_work_item_t *w;
    int rc = new_item(&q, 9, s, &m->head, &w, ctx);
    if (rc == 0) rc = rmi_alloc_arg_buffer(&w->args, RMI_ARG_CLASS_IDS, m->rccp_count, ctx);
    uint32_t n = 0;
    if (rc == 0) {
        auto *ids = static_cast<uint16_t *>(w->args.data);
        for (uint32_t slot = 0; slot < m->class_slots; ++slot) {
            rmi_rccp_t *c = m->classes[slot];
            if (c && (c->head.bound_mask & mask_of(s)) && n < m->rccp_count) ids[n++] = c->class_id;
        }
        w->args.word1 = n;
    }
    if (rc == 0 && n == 0) {
        rmi_free_work_queue(&q);
        return 0;
    }
    return finish(&q, rc, count);
}

const rmi_proxy_routine_t rmi_sess_shutdown_routines[9] = {
    nullptr,
    nullptr,
    rmi_proxy_rccp_conn_disconnect,
    rmi_proxy_stop_monitor_match_set,
    rmi_proxy_disable_per_attr_notification,
    rmi_proxy_stop_monitor_attrs,
    rmi_proxy_unbind_rcps,
    rmi_proxy_unbind_rccps,
    nullptr,
};
