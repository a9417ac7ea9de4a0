// mc_reggrp: registration groups and registrations, the responses to
// registration and unregistration commands, and the delivery of events.
#include "reggrp.h"

#include <cstdlib>
#include <cstring>

#include "cmdgrp.h"
#include "dispatch.h"
#include "errors.h"
#include "families.h"
#include "family.h"
#include "handles.h"
#include "trace.h"

#define IMC_UNIT "mc_reggrp"

namespace {

constexpr uint32_t kEventFixed = 104;  // notification: prefix, flags, key, times, count

imc_reggrp *find_reggrp(imc_session *s, uint32_t id) {
    void *found = nullptr;
    if (!ih_get_elem(&s->ses_reggrps, HUBCP_ID_GROUP(id), &found)) return nullptr;
    auto *rg = static_cast<imc_reggrp *>(found);
    return rg->rgp_magic == IMC_REGGRP_MAGIC ? rg : nullptr;
}

imc_reg *find_reg(imc_reggrp *rg, uint32_t id) {
    void *found = nullptr;
    if (!ih_get_elem(&rg->rgp_regs, HUBCP_ID_MEMBER(id), &found)) return nullptr;
    auto *r = static_cast<imc_reg *>(found);
    return r->reg_magic == IMC_REG_MAGIC ? r : nullptr;
}

void protocol_error(imc_session *s) { imc_fail_session(s, IMC_HERE, IMC_E_INTERNAL); }

// The registration a command's registration id names, its group locked;
// missing: the error (group unlocked).
int lock_reg_of(imc_session *s, imc_pmsg_cmd_t *m, int missing, imc_reggrp **rg_out,
                imc_reg **r_out) {
    if (!m || !m->pcm_cmd) return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    uint32_t id = m->pcm_cmd->hubcp_reg_id;
    imc_reggrp *rg = find_reggrp(s, id);
    if (!rg) return imc_set_error(IMC_HERE, missing);
    pthread_mutex_lock(&rg->rgp_mutex);
    imc_reg *r = find_reg(rg, id);
    if (!r) {
        pthread_mutex_unlock(&rg->rgp_mutex);
        return imc_set_error(IMC_HERE, missing);
    }
    *rg_out = rg;
    *r_out = r;
    return 0;
}

// Removes a registration (group locked); the group goes when it was its
// last and nothing holds it. The group's mutex is released.
void remove_reg(imc_session *s, imc_reggrp *rg, imc_reg *r) {
    imc_unlink_reg(rg, r);
    if (rg->rgp_reg_cnt == 0 && rg->rgp_reggrp_id != IMC_NO_ID) imc_unlink_reggrp(s, rg);
    imc_release_reggrp(s, rg);
    imc_destroy_reg(r);
}

// The orphans entry goes on the session's queue for another dispatcher.
void queue_orphans(imc_session *s, imc_reg *r) {
    if (imc_list_empty(&r->reg_orphans) || imc_on_list(&r->reg_orphans_rsp_link.prl_prime_link))
        return;
    if (s->ses_dispatching_thread_cnt == 0) {
        protocol_error(s);
        return;
    }
    imc_list_append(&s->ses_recv_queue, &r->reg_orphans_rsp_link.prl_prime_link);
    if (s->ses_recv_queue_cnt++ == 0) pthread_cond_broadcast(&s->ses_recv_cond);
    s->ses_recv_queue_only_cnt++;
}

// A record is either empty (freed) or handed to the orphan list.
void finish_record(imc_session *s, imc_reg *r, imc_rsrc_hndl_rsps_t *rec) {
    if (rec->rhr_response_cnt > 0) {
        imc_list_append(&r->reg_orphans, &rec->rhr_orphan_link);
        r->reg_rsrc_hndl_orphan_cnt++;
    } else {
        void *gone = nullptr;
        rst_delete(&r->reg_rsrc_hndls, &rec->rhr_key, &gone);
        if (gone != rec) {
            protocol_error(s);
        } else {
            r->reg_rsrc_hndl_cnt--;
            imc_free_rsrc_hndl_rsps(rec);
        }
    }
    queue_orphans(s, r);
}

// What a thread delivering one record carries, for its clean-up too.
struct delivery {
    imc_session *s;
    imc_reggrp *rg;
    imc_reg *r;
    imc_rsrc_hndl_rsps_t *rec;
    imc_pmsg_rsp_t **held;
    uint32_t taken;
    cu_iconv_t *cd;                  // the callback's converter, while one runs
    imc_dispatch_thread_data_t *td;  // raised while a callback runs
    bool in_callback;
};

void after_entry(imc_session *s, imc_reg *r, imc_pmsg_rsp_t **held) {
    if (s->ses_flags != 0 && s->ses_cmdgrp_active_cnt == 0 && s->ses_events_active_cnt == 0)
        pthread_cond_broadcast(&s->ses_recv_cond);
    if (held && r->reg_rsrc_hndl_cnt == 0 && r->reg_unreg_rsp) {
        *held = r->reg_unreg_rsp;
        r->reg_unreg_rsp = nullptr;
    }
}

// Cancelled inside an event callback: the group and session are taken
// again, the events taken so far counted, and the rest orphaned for the
// next dispatcher.
void delivery_cleanup(void *arg) {
    auto *d = static_cast<delivery *>(arg);
    if (d->cd) cu_iconv_close_1(d->cd);
    if (d->in_callback) {
        d->td->thda_event_cb_depth--;
        d->taken++;
    }
    pthread_mutex_lock(&d->s->ses_mutex);
    d->s->ses_refcnt--;
    pthread_mutex_lock(&d->rg->rgp_mutex);
    d->rg->rgp_refcnt--;
    d->s->ses_events_active_cnt -= d->taken;
    finish_record(d->s, d->r, d->rec);
    after_entry(d->s, d->r, d->held);
}

// One event to the caller (group locked on entry and on return).
int deliver_event(delivery *d, imc_pmsg_rsp_t *e, mc_sess_hndl_t sh) {
    const imc_event_desc_t ed = d->r->reg_event_desc;
    if (d->rg->rgp_from_utf8) cu_iconv_dup_1(d->rg->rgp_from_utf8, &d->cd);
    pthread_mutex_unlock(&d->rg->rgp_mutex);
    int rc = imc_dispatch_thread_data_access(IMC_THDA_MUST_EXIST, &d->td, nullptr);
    imc_clnt_rsp *block = nullptr;
    if (rc == 0) rc = imc_create_clnt_rsp(e, ed.ed_record_size, &block);
    if (rc != 0) {
        imc_free_pmsg_rsp(e);
    } else {
        d->td->thda_event_cb_depth++;
        d->in_callback = true;
        rc = reinterpret_cast<imc_rsp_routine_t>(ed.ed_routine)(d->cd, sh, block, ed.ed_callback,
                                                                ed.ed_token);
        d->in_callback = false;
        d->td->thda_event_cb_depth--;
    }
    if (d->cd) cu_iconv_close_1(d->cd);
    d->cd = nullptr;
    pthread_mutex_lock(&d->rg->rgp_mutex);
    return rc;
}

// Delivers a record's events in order (session and group locked on entry
// and on return; both released while delivering).
void deliver_record(imc_session *s, imc_reggrp *rg, imc_reg *r, imc_rsrc_hndl_rsps_t *rec,
                    bool deliver_one, imc_pmsg_rsp_t **held) {
    mc_sess_hndl_t sh = s->ses_hndl;
    rg->rgp_refcnt++;
    pthread_mutex_unlock(&rg->rgp_mutex);
    s->ses_refcnt++;
    pthread_mutex_unlock(&s->ses_mutex);
    delivery d{s, rg, r, rec, held, 0, nullptr, nullptr, false};
    int err = 0;
    cu_error_t *err_rec = nullptr;
    pthread_cleanup_push(delivery_cleanup, &d);
    pthread_mutex_lock(&rg->rgp_mutex);
    bool stop = false;
    while (imc_link *l = imc_list_first(&rec->rhr_responses)) {
        imc_list_remove(l);
        rec->rhr_response_cnt--;
        auto *e = IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link);
        d.taken++;
        if (stop || (rg->rgp_ses_flags & (IMC_SES_FAILED | IMC_SES_ENDED)) || r->reg_unregistered) {
            imc_free_pmsg_rsp(e);
            stop = true;
            continue;
        }
        if (!r->reg_event_desc.ed_routine) {
            imc_free_pmsg_rsp(e);
            err = imc_set_error(IMC_HERE, IMC_E_INTERNAL);
            cu_get_error_1(&err_rec);
            stop = true;
            continue;
        }
        d.taken--;  // the clean-up counts the one in its callback
        int rc = deliver_event(&d, e, sh);
        d.taken++;
        if (rc != 0) {
            err = rc;
            cu_get_error_1(&err_rec);
            stop = true;
            continue;
        }
        if (deliver_one) break;
    }
    pthread_mutex_unlock(&rg->rgp_mutex);
    pthread_cleanup_pop(0);
    pthread_mutex_lock(&s->ses_mutex);
    s->ses_refcnt--;
    pthread_mutex_lock(&rg->rgp_mutex);
    rg->rgp_refcnt--;
    s->ses_events_active_cnt -= d.taken;
    if (err != 0)
        imc_fail_session_with(s, err_rec);
    else if (err_rec)
        cu_rel_error_1(err_rec);
    finish_record(s, r, rec);
}

// Files an event with its resource's record; the first of a resource is
// delivered at once by this thread.
void order_event(imc_session *s, imc_reggrp *rg, imc_reg *r, imc_pmsg_rsp_t *e, bool deliver_one,
                 imc_pmsg_rsp_t **held) {
    uint32_t key = r->reg_event_desc.ed_key_offset;
    if (!imc_rsp_holds(e->prl_rsp, key, sizeof(pv_resource_handle_t))) {
        imc_free_pmsg_rsp(e);
        s->ses_events_active_cnt--;
        protocol_error(s);
        return;
    }
    imc_rsrc_hndl_rsps_t *rec = nullptr;
    int rc = imc_file_rsrc_hndl_rsp(&r->reg_rsrc_hndls, key, e, &rec);
    if (rc < 0) {
        imc_free_pmsg_rsp(e);
        s->ses_events_active_cnt--;
        imc_fail_session(s, IMC_HERE, rc == -2 ? IMC_E_NOMEM_UNUSABLE : IMC_E_INTERNAL);
        return;
    }
    if (rc == 0) return;  // delivered later, in order, by whoever holds the record
    r->reg_rsrc_hndl_cnt++;
    deliver_record(s, rg, r, rec, deliver_one, held);
}

void orphan_pass(imc_session *s, imc_reggrp *rg, imc_reg *r, bool deliver_one,
                 imc_pmsg_rsp_t **held) {
    imc_link *l = imc_list_first(&r->reg_orphans);
    if (!l) return;
    imc_list_remove(l);
    r->reg_rsrc_hndl_orphan_cnt--;
    queue_orphans(s, r);
    deliver_record(s, rg, r, IMC_CONTAINER(l, imc_rsrc_hndl_rsps_t, rhr_orphan_link), deliver_one,
                   held);
}

}  // namespace

void imc_release_reggrp(imc_session *s, imc_reggrp *rg) {
    bool gone = rg->rgp_reggrp_id == IMC_NO_ID && rg->rgp_refcnt == 0;
    pthread_mutex_unlock(&rg->rgp_mutex);
    // Registrations left in a group unlinked while pinned go with it.
    if (gone) imc_unlink_destroy_reggrp(s, nullptr, rg);
}

int imc_upstream_sess_lock(imc_cmdgrp *g, imc_session **out) {
    g->cgp_refcnt++;
    mc_sess_hndl_t sh = g->cgp_sess_hndl;
    uint32_t id = g->cgp_cmdgrp_id;
    pthread_mutex_unlock(&g->cgp_mutex);
    imc_session *s = nullptr;
    int rc = imc_access_sess_by_hndl(sh, &s);
    if (rc == 0 && (rc = imc_check_sess_ok(s->ses_flags, s->ses_error)) != 0) {
        imc_release_sess(s);
        s = nullptr;
    }
    pthread_mutex_lock(&g->cgp_mutex);
    g->cgp_refcnt--;
    if (rc == 0) {
        void *found = nullptr;
        if (!ih_get_elem(&s->ses_cmdgrps, id, &found) || found != g ||
            g->cgp_cmdgrp_hndl == MC_NO_HANDLE) {
            rc = imc_set_error(IMC_HERE, IMC_E_BAD_CMDGRP_HNDL);
            pthread_mutex_unlock(&s->ses_mutex);
            s = nullptr;
        }
    }
    *out = s;
    return rc;
}

int imc_run_event_reg_cmd(imc_session *s, imc_cmdgrp *g, imc_pmsg_cmd_t *m,
                          const imc_event_desc_t *ed) {
    imc_reggrp *rg = g->cgp_reggrp;
    bool created = false;
    int rc = 0;
    if (!rg) {
        if ((rc = imc_create_reggrp(&rg)) != 0) return rc;
        pthread_mutex_lock(&rg->rgp_mutex);
        if ((rc = imc_link_reggrp(s, rg)) != 0) {
            pthread_mutex_unlock(&rg->rgp_mutex);
            imc_destroy_reggrp(rg);
            return rc;
        }
        g->cgp_reggrp = rg;
        rg->rgp_refcnt++;
        created = true;
    } else {
        pthread_mutex_lock(&rg->rgp_mutex);
    }
    imc_reg *r = nullptr;
    if ((rc = imc_create_reg(ed, &r)) == 0 && (rc = imc_link_reg(rg, r, m)) != 0) {
        imc_destroy_reg(r);
        r = nullptr;
    }
    if (rc != 0 && created) {
        g->cgp_reggrp = nullptr;
        rg->rgp_refcnt--;
        imc_unlink_reggrp(s, rg);
        pthread_mutex_unlock(&rg->rgp_mutex);
        imc_destroy_reggrp(rg);
        return rc;
    }
    pthread_mutex_unlock(&rg->rgp_mutex);
    return rc;
}

int imc_run_event_reg_cmd_undo(imc_session *s, imc_cmdgrp *g, imc_pmsg_cmd_t *m) {
    imc_reggrp *rg = nullptr;
    imc_reg *r = nullptr;
    int rc = lock_reg_of(s, m, IMC_E_INTERNAL, &rg, &r);
    if (rc != 0) return rc;
    imc_unlink_reg(rg, r);
    imc_destroy_reg(r);
    if (rg->rgp_reg_cnt == 0) {
        if (g->cgp_reggrp == rg) {
            g->cgp_reggrp = nullptr;
            rg->rgp_refcnt--;
        }
        imc_unlink_reggrp(s, rg);
    }
    imc_release_reggrp(s, rg);
    return 0;
}

int imc_run_event_unreg_cmd(imc_session *s, imc_cmdgrp *g, imc_pmsg_cmd_t *m) {
    imc_reggrp *rg = nullptr;
    imc_reg *r = nullptr;
    int rc = lock_reg_of(s, m, IMC_E_BAD_REG_ID, &rg, &r);
    if (rc != 0) return rc;
    if (!(r->reg_flags & IMC_REG_REGISTERED) || (r->reg_flags & IMC_REG_UNREG_PENDING) ||
        r->reg_unregistered) {
        rc = imc_set_error(IMC_HERE, IMC_E_BAD_REG_ID);
    } else {
        r->reg_flags |= IMC_REG_UNREG_PENDING;
        g->cgp_unreg_cnt++;
    }
    pthread_mutex_unlock(&rg->rgp_mutex);
    return rc;
}

int imc_run_event_unreg_cmd_undo(imc_session *s, imc_cmdgrp *g, imc_pmsg_cmd_t *m) {
    imc_reggrp *rg = nullptr;
    imc_reg *r = nullptr;
    int rc = lock_reg_of(s, m, IMC_E_INTERNAL, &rg, &r);
    if (rc != 0) return rc;
    r->reg_flags &= ~IMC_REG_UNREG_PENDING;
    g->cgp_unreg_cnt--;
    pthread_mutex_unlock(&rg->rgp_mutex);
    return 0;
}

namespace {

template <class Op>
int upstream(imc_cmdgrp *g, Op op) {
    imc_session *s = nullptr;
    int rc = imc_upstream_sess_lock(g, &s);
    if (rc != 0) return rc;
    rc = op(s);
    pthread_mutex_unlock(&s->ses_mutex);
    return rc;
}

}  // namespace

int imc_add_event_reg_cmd(imc_cmdgrp *g, imc_pmsg_cmd_t *m, const imc_event_desc_t *ed) {
    return upstream(g, [&](imc_session *s) { return imc_run_event_reg_cmd(s, g, m, ed); });
}
int imc_add_event_reg_cmd_undo(imc_cmdgrp *g, imc_pmsg_cmd_t *m) {
    return upstream(g, [&](imc_session *s) { return imc_run_event_reg_cmd_undo(s, g, m); });
}
int imc_add_event_unreg_cmd(imc_cmdgrp *g, imc_pmsg_cmd_t *m) {
    return upstream(g, [&](imc_session *s) { return imc_run_event_unreg_cmd(s, g, m); });
}
int imc_add_event_unreg_cmd_undo(imc_cmdgrp *g, imc_pmsg_cmd_t *m) {
    return upstream(g, [&](imc_session *s) { return imc_run_event_unreg_cmd_undo(s, g, m); });
}

void imc_process_reggrp_reg_or_unreg_pmsg_rsp(imc_session *s, imc_pmsg_rsp_t **ep) {
    imc_pmsg_rsp_t *e = *ep;
    hubcp_rsp_hdr_t *rsp = e ? e->prl_rsp : nullptr;
    int kind = -1;
    if (rsp) {
        bool ok = rsp->hubcp_error.hubcp_errnum == 0;
        if (rsp->hubcp_rsp_word & HUBCP_CMD_FLAG_REGISTRATION)
            kind = ok ? 0 : 1;
        else if (rsp->hubcp_rsp_word & HUBCP_CMD_FLAG_UNREGISTRATION)
            kind = ok ? 2 : 3;
    }
    imc_reggrp *rg = kind >= 0 ? find_reggrp(s, rsp->hubcp_reg_id) : nullptr;
    imc_reg *r = nullptr;
    if (rg) {
        pthread_mutex_lock(&rg->rgp_mutex);
        if (!(r = find_reg(rg, rsp->hubcp_reg_id))) pthread_mutex_unlock(&rg->rgp_mutex);
    }
    bool fault = !r;
    if (r) switch (kind) {
            case 0:
                r->reg_flags |= IMC_REG_REGISTERED;
                pthread_mutex_unlock(&rg->rgp_mutex);
                return;
            case 3:
                r->reg_flags &= ~IMC_REG_UNREG_PENDING;
                pthread_mutex_unlock(&rg->rgp_mutex);
                return;
            case 1:
                if (r->reg_ses_recv_queue_event_cnt > 0 || r->reg_rsrc_hndl_cnt > 0) {
                    fault = true;
                    pthread_mutex_unlock(&rg->rgp_mutex);
                    break;
                }
                remove_reg(s, rg, r);
                return;
            case 2:
                r->reg_unregistered = true;
                if (r->reg_rsrc_hndl_cnt > 0) {
                    if (r->reg_unreg_rsp) {
                        fault = true;
                        pthread_mutex_unlock(&rg->rgp_mutex);
                        break;
                    }
                    // Held behind the events in delivery; their last one
                    // hands it back.
                    r->reg_unreg_rsp = e;
                    e->prl_flags |= IMC_PRL_DELAYED;
                    pthread_mutex_unlock(&rg->rgp_mutex);
                    return;
                }
                while (imc_link *l = imc_list_first(&r->reg_events)) {
                    auto *ev = IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_secnd_link);
                    imc_list_remove(l);
                    r->reg_ses_recv_queue_event_cnt--;
                    // The last entry for a dispatcher stays, stale, so the
                    // descriptor's byte still has something behind it.
                    if (s->ses_recv_queue_only_cnt <= 1) {
                        ev->prl_flags |= IMC_PRL_EVENT_STALE;
                        ev->prl_id = HUBCP_NO_ID;
                    } else {
                        imc_list_remove(&ev->prl_prime_link);
                        imc_free_pmsg_rsp(ev);
                        s->ses_events_active_cnt--;
                        s->ses_recv_queue_only_cnt--;
                        s->ses_recv_queue_cnt--;
                    }
                }
                remove_reg(s, rg, r);
                return;
        }
    if (fault) {
        imc_free_pmsg_rsp(e);
        *ep = nullptr;
        protocol_error(s);
    }
}

void imc_handle_reggrp_pmsg_event(imc_session *s, imc_reggrp *rg, imc_pmsg_rsp_t *e,
                                  bool deliver_one, imc_pmsg_rsp_t **held) {
    *held = nullptr;
    if (!(e->prl_flags & IMC_PRL_EVENT)) {
        imc_free_pmsg_rsp(e);
        protocol_error(s);
        return;
    }
    imc_reg *r = find_reg(rg, e->prl_id);
    if (!r) {
        imc_free_pmsg_rsp(e);
        s->ses_events_active_cnt--;
        protocol_error(s);
        return;
    }
    if (e == &r->reg_orphans_rsp_link) {
        orphan_pass(s, rg, r, deliver_one, held);
    } else if (!imc_on_list(&e->prl_secnd_link)) {
        imc_free_pmsg_rsp(e);
        s->ses_events_active_cnt--;
        protocol_error(s);
    } else {
        imc_list_remove(&e->prl_secnd_link);
        r->reg_ses_recv_queue_event_cnt--;
        hubcp_rsp_hdr_t *n = e->prl_rsp;
        if ((s->ses_flags & (IMC_SES_FAILED | IMC_SES_ENDED)) || r->reg_unregistered) {
            imc_free_pmsg_rsp(e);
            s->ses_events_active_cnt--;
        } else if (!n || !(n->hubcp_rsp_word & HUBCP_CMD_FLAG_EVENT) ||
                   (n->hubcp_rsp_flags & HUBCP_RSP_FLAG_ABBREVIATED)) {
            imc_free_pmsg_rsp(e);
            s->ses_events_active_cnt--;
            protocol_error(s);
        } else {
            order_event(s, rg, r, e, deliver_one, held);
        }
    }
    after_entry(s, r, held);
}

// ---- Event records ----

namespace {

struct event_fields {
    static bool ok(const hubcp_rsp_hdr_t *r) { return imc_rsp_fits(r, kEventFixed, 100, 24); }
};

template <class Rec>
int bld_common(cu_iconv_t *cd, hubcp_rsp_hdr_t *r, Rec *rec) {
    int rc = imc_bld_clnt_rsp_error(cd, r, &r->hubcp_error, &rec->mc_error);
    if (rc != 0) return rc;
    rec->mc_event_flags = imc_rsp_word(r, 56);
    rec->mc_timestamp.mc_sec = (pv_int32_t)imc_rsp_word(r, 88);
    rec->mc_timestamp.mc_usec = (pv_int32_t)imc_rsp_word(r, 96);
    return imc_bld_clnt_rsp_attrs(cd, r, kEventFixed, imc_rsp_word(r, 100), &rec->mc_attrs,
                                  &rec->mc_attr_count);
}

struct resource_event : event_fields {
    using Rec = mc_event_t;
    static constexpr const char *name = "mc_event_t";
    static constexpr uint32_t cb_trace = 592;
    static int build(cu_iconv_t *cd, hubcp_rsp_hdr_t *r, Rec *rec) {
        memcpy(&rec->mc_rsrc_hndl, reinterpret_cast<char *>(r) + 60, sizeof rec->mc_rsrc_hndl);
        return bld_common(cd, r, rec);
    }
    static void release(const hubcp_rsp_hdr_t *r, Rec *rec) {
        imc_free_clnt_rsp_error(&rec->mc_error, r);
        imc_free_clnt_rsp_attrs(&rec->mc_attrs, &rec->mc_attr_count, r);
    }
    static void trace(const Rec *rec) { imc_trace_mc_event_t(rec); }
};

struct class_event : event_fields {
    using Rec = mc_class_event_t;
    static constexpr const char *name = "mc_class_event_t";
    static constexpr uint32_t cb_trace = 595;
    static int build(cu_iconv_t *cd, hubcp_rsp_hdr_t *r, Rec *rec) {
        int rc = imc_bld_clnt_rsp_string(cd, r, imc_rsp_word(r, 80), &rec->mc_class_name);
        return rc == 0 ? bld_common(cd, r, rec) : rc;
    }
    static void release(const hubcp_rsp_hdr_t *r, Rec *rec) {
        imc_free_clnt_rsp_error(&rec->mc_error, r);
        imc_free_clnt_rsp_string(&rec->mc_class_name, r);
        imc_free_clnt_rsp_attrs(&rec->mc_attrs, &rec->mc_attr_count, r);
    }
    static void trace(const Rec *rec) { imc_trace_mc_class_event_t(rec); }
};

}  // namespace

int imc_event_notification_cb(cu_iconv_t *cd, mc_sess_hndl_t session, imc_clnt_rsp *b,
                              void *callback, void *token) {
    return imc_family_rsp_cb<resource_event>(cd, session, b, callback, token);
}

int imc_class_event_notify_cb(cu_iconv_t *cd, mc_sess_hndl_t session, imc_clnt_rsp *b,
                              void *callback, void *token) {
    return imc_family_rsp_cb<class_event>(cd, session, b, callback, token);
}

int imc_event_notification_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b) {
    return imc_family_bld<resource_event>(cd, b);
}
uint32_t imc_event_notification_record_size() { return sizeof(resource_event::Rec); }
int imc_class_event_notify_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b) {
    return imc_family_bld<class_event>(cd, b);
}
uint32_t imc_class_event_notify_record_size() { return sizeof(class_event::Rec); }
