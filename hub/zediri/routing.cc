// mc_routing: every response of a sent group reaches its command here; kept
// for the pointer forms, handed to the caller's callback, or discarded; and
// the group completes once nothing of it is outstanding.
#include <cstdlib>
#include <cstring>

#include "cmdgrp.h"
#include "dispatch.h"
#include "errors.h"
#include "heap.h"
#include "rdwr.h"
#include "reggrp.h"
#include "trace.h"

#define IMC_UNIT "mc_routing"

void imc_fail_session(imc_session *s, imc_place place, int errnum) {
    s->ses_flags |= IMC_SES_FAILED;
    imc_sess_set_error(s, place, errnum);
    imc_session_cancel_rdwr_threads(s);
}

void imc_fail_session_with(imc_session *s, cu_error_t *error) {
    s->ses_flags |= IMC_SES_FAILED;
    if (error)
        imc_sess_pset_error(s, IMC_HERE, error);
    else
        imc_sess_set_error(s, IMC_HERE, IMC_E_INTERNAL);
    imc_session_cancel_rdwr_threads(s);
}

namespace {

// The thread's current error becomes the session's.
void fail_with_thread_error(imc_session *s) {
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    imc_fail_session_with(s, e);
}

bool is_marker(imc_cmdgrp *g, imc_pmsg_rsp_t *e) {
    return e == &g->cgp_rsp_link || e == &g->cgp_orphans_rsp_link;
}

imc_cmd *find_cmd(imc_cmdgrp *g, uint32_t member) {
    void *found = nullptr;
    if (!ih_get_elem(&g->cgp_cmds, member, &found)) return nullptr;
    return static_cast<imc_cmd *>(found);
}

void cmd_completion_step(imc_cmdgrp *g, imc_cmd *c) {
    if ((c->cmd_flags & IMC_CMD_LAST_RSP) && c->cmd_cb_active_cnt == 0 && c->cmd_delayed_cnt == 0 &&
        (c->cmd_flags & IMC_CMD_AWAITING)) {
        c->cmd_flags &= ~IMC_CMD_AWAITING;
        g->cgp_pending_cnt--;
        g->cgp_completed_cnt++;
    }
}

void note_last(imc_cmd *c, imc_pmsg_rsp_t *e) {
    if (e->prl_rsp->hubcp_rsp_flags & HUBCP_RSP_FLAG_LAST) c->cmd_flags |= IMC_CMD_LAST_RSP;
}

// Puts a marker (or requeued entry) on the group queue when a sender waits,
// else on the session queue: what a waiting sender's group receives is run
// by that sender only, never by a dispatching thread.
void queue_entry_for_group(imc_session *s, imc_cmdgrp *g, imc_pmsg_rsp_t *m) {
    bool waiter = (g->cgp_flags & IMC_CGP_WAITED) && !(g->cgp_flags & IMC_CGP_ABANDONED);
    if (!waiter && !imc_on_list(&m->prl_prime_link)) {
        if (imc_list_empty(&s->ses_recv_queue)) pthread_cond_broadcast(&s->ses_recv_cond);
        imc_list_append(&s->ses_recv_queue, &m->prl_prime_link);
        s->ses_recv_queue_cnt++;
        g->cgp_ses_recv_queue_cnt++;
        if (s->ses_recv_queue_only_cnt++ == 0 && s->ses_dispatching_thread_cnt == 0)
            imc_ses_pipe_ready(s);
    }
    if (waiter && !imc_on_list(&m->prl_secnd_link)) {
        if (imc_list_empty(&g->cgp_recv_queue)) pthread_cond_broadcast(&g->cgp_cond);
        imc_list_append(&g->cgp_recv_queue, &m->prl_secnd_link);
        g->cgp_recv_queue_cnt++;
    }
}

// Wakes the waiting sender to complete its group: the completion marker goes
// on the group queue only. On the session queue too, a dispatcher would take
// it, find the group still waited and put it back, round and round with the
// session locked, and the waiter would never get in.
void signal_cmdgrp_complete(imc_cmdgrp *g) {
    imc_pmsg_rsp_t *m = &g->cgp_rsp_link;
    if (imc_on_list(&m->prl_secnd_link)) return;
    if (imc_list_empty(&g->cgp_recv_queue)) pthread_cond_broadcast(&g->cgp_cond);
    imc_list_append(&g->cgp_recv_queue, &m->prl_secnd_link);
    g->cgp_recv_queue_cnt++;
}

void unqueue_entry(imc_session *s, imc_cmdgrp *g, imc_pmsg_rsp_t *m) {
    bool on_group = imc_on_list(&m->prl_secnd_link);
    if (on_group) {
        imc_list_remove(&m->prl_secnd_link);
        g->cgp_recv_queue_cnt--;
    }
    if (imc_on_list(&m->prl_prime_link)) {
        imc_list_remove(&m->prl_prime_link);
        s->ses_recv_queue_cnt--;
        g->cgp_ses_recv_queue_cnt--;
        if (!on_group && s->ses_recv_queue_only_cnt > 0) s->ses_recv_queue_only_cnt--;
    }
}

struct cb_ctx {
    imc_session *s;
    imc_cmdgrp *g;
    cu_iconv_t *cd;
    bool session_locked;
};

void cb_relock(void *arg) {
    auto *c = static_cast<cb_ctx *>(arg);
    if (c->cd) cu_iconv_close_1(c->cd);
    if (c->session_locked) {
        pthread_mutex_lock(&c->s->ses_mutex);
        c->s->ses_refcnt--;
    }
    pthread_mutex_lock(&c->g->cgp_mutex);
    c->g->cgp_refcnt--;
}

// Runs the family's response routine for one entry; the group locked, the
// session too when session_locked. Both are unlocked during the call.
int process_cb_entry(imc_session *s, imc_cmdgrp *g, imc_cmd *c, imc_pmsg_rsp_t *e,
                     bool session_locked) {
    if ((g->cgp_flags & IMC_CGP_WAITED) && (g->cgp_flags & IMC_CGP_ABANDONED)) {
        imc_free_pmsg_rsp(e);
        return 0;
    }
    cb_ctx ctx{s, g, nullptr, session_locked};
    if (g->cgp_from_utf8) cu_iconv_dup_1(g->cgp_from_utf8, &ctx.cd);
    auto routine = reinterpret_cast<imc_rsp_routine_t>(c->cmd_rsp_desc.rd_rsp_routine);
    void *cb = c->cmd_rsp_desc.rd_target1;
    void *token = c->cmd_rsp_desc.rd_target2;
    uint32_t size = c->cmd_rsp_desc.rd_record_size;
    mc_sess_hndl_t sh = g->cgp_sess_hndl;
    g->cgp_refcnt++;
    pthread_mutex_unlock(&g->cgp_mutex);
    if (session_locked) {
        s->ses_refcnt++;
        pthread_mutex_unlock(&s->ses_mutex);
    }
    int rc;
    pthread_cleanup_push(cb_relock, &ctx);
    imc_clnt_rsp *block = nullptr;
    rc = imc_create_clnt_rsp(e, size, &block);
    if (rc != 0)
        imc_free_pmsg_rsp(e);
    else
        rc = routine(ctx.cd, sh, block, cb, token);
    pthread_cleanup_pop(1);
    return rc;
}

// A delivery pass over one resource handle responses record, as its
// cancellation clean-up needs it.
struct delivery {
    imc_session *s;
    imc_cmdgrp *g;
    imc_rsrc_hndl_rsps_t *rec;
    imc_cmd *in_callback;  // the command whose response routine runs, or none
};

// The entry's callback is over (returned or cancelled): its command may
// complete. Group locked.
void delivered(imc_cmdgrp *g, imc_cmd *c) {
    c->cmd_cb_active_cnt--;
    g->cgp_cb_active_cnt--;
    cmd_completion_step(g, c);
}

// Ends a delivery pass: the group locked, the session unlocked and both
// pinned on entry; both locked and unpinned on return. What the record
// still holds waits behind the orphan marker.
void end_delivery(const delivery &d, int err, cu_error_t *err_rec) {
    imc_session *s = d.s;
    imc_cmdgrp *g = d.g;
    imc_rsrc_hndl_rsps_t *rec = d.rec;
    pthread_mutex_unlock(&g->cgp_mutex);
    pthread_mutex_lock(&s->ses_mutex);
    pthread_mutex_lock(&g->cgp_mutex);
    s->ses_refcnt--;
    g->cgp_refcnt--;
    if (err != 0) {
        if (!err_rec) cu_get_error_1(&err_rec);
        imc_fail_session_with(s, err_rec);
    }
    if (!imc_list_empty(&rec->rhr_responses)) {
        imc_list_append(&g->cgp_orphans, &rec->rhr_orphan_link);
        g->cgp_rsrc_hndl_orphan_cnt++;
    } else {
        void *gone = nullptr;
        rst_delete(&g->cgp_rsrc_hndls, &rec->rhr_key, &gone);
        g->cgp_rsrc_hndl_cnt--;
        if (gone != rec) imc_fail_session(s, IMC_HERE, IMC_E_INTERNAL);
        imc_free_rsrc_hndl_rsps(rec);
    }
    if (!imc_list_empty(&g->cgp_orphans)) queue_entry_for_group(s, g, &g->cgp_orphans_rsp_link);
}

// A thread cancelled in a callback (the group relocked by the routine's
// clean-up) leaves the record as if the callback had returned, and the
// session and group locked for the outer clean-ups.
void delivery_cleanup(void *arg) {
    auto *d = static_cast<delivery *>(arg);
    if (d->in_callback) delivered(d->g, d->in_callback);
    end_delivery(*d, 0, nullptr);
}

// Delivers a resource handle responses record; group and session locked.
void deliver_record(imc_session *s, imc_cmdgrp *g, imc_rsrc_hndl_rsps_t *rec, bool deliver_one) {
    g->cgp_refcnt++;
    s->ses_refcnt++;
    pthread_mutex_unlock(&g->cgp_mutex);
    pthread_mutex_unlock(&s->ses_mutex);
    pthread_mutex_lock(&g->cgp_mutex);
    delivery d{s, g, rec, nullptr};
    int err = 0;
    cu_error_t *err_rec = nullptr;
    bool delivered_one = false;
    pthread_cleanup_push(delivery_cleanup, &d);
    while (imc_link *l = imc_list_first(&rec->rhr_responses)) {
        if (deliver_one && delivered_one) break;
        imc_list_remove(l);
        rec->rhr_response_cnt--;
        auto *e = IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link);
        imc_cmd *c = find_cmd(g, HUBCP_ID_MEMBER(e->prl_id));
        bool usable = !(g->cgp_ses_flags & (IMC_SES_ENDED | IMC_SES_FAILED));
        if (err == 0 && usable) {
            if (!c || !(c->cmd_flags & IMC_CMD_AWAITING) || !c->cmd_rsp_desc.rd_rsp_routine) {
                err = imc_set_error(IMC_HERE, IMC_E_INTERNAL);
                imc_free_pmsg_rsp(e);
            } else {
                d.in_callback = c;
                err = process_cb_entry(s, g, c, e, false);
                d.in_callback = nullptr;
                if (err == 0)
                    delivered_one = true;
                else
                    cu_get_error_1(&err_rec);
            }
        } else {
            imc_free_pmsg_rsp(e);
        }
        if (c) delivered(g, c);
    }
    pthread_cleanup_pop(0);
    end_delivery(d, err, err_rec);
}

void process_serial(imc_session *s, imc_cmdgrp *g, imc_cmd *c, imc_pmsg_rsp_t *e,
                    bool deliver_one) {
    note_last(c, e);
    uint32_t key = c->cmd_rsp_desc.rd_key_offset;
    if (!imc_rsp_holds(e->prl_rsp, key, sizeof(pv_resource_handle_t))) {
        imc_free_pmsg_rsp(e);
        imc_fail_session(s, IMC_HERE, IMC_E_INTERNAL);
        return;
    }
    imc_rsrc_hndl_rsps_t *rec = nullptr;
    int rc = imc_file_rsrc_hndl_rsp(&g->cgp_rsrc_hndls, key, e, &rec);
    if (rc < 0) {
        imc_free_pmsg_rsp(e);
        imc_fail_session(s, IMC_HERE, rc == -2 ? IMC_E_NOMEM_UNUSABLE : IMC_E_INTERNAL);
        return;
    }
    c->cmd_cb_active_cnt++;
    g->cgp_cb_active_cnt++;
    if (rc == 0) return;  // whoever delivers that resource delivers this too
    g->cgp_rsrc_hndl_cnt++;
    deliver_record(s, g, rec, deliver_one);
}

struct nonserial_ctx {
    imc_cmdgrp *g;
    imc_cmd *c;
};

// Cancelled in the callback (session and group relocked by the routine's
// clean-up): the response counts as delivered.
void nonserial_cleanup(void *arg) {
    auto *n = static_cast<nonserial_ctx *>(arg);
    delivered(n->g, n->c);
}

void process_nonserial(imc_session *s, imc_cmdgrp *g, imc_cmd *c, imc_pmsg_rsp_t *e) {
    note_last(c, e);
    c->cmd_cb_active_cnt++;
    g->cgp_cb_active_cnt++;
    nonserial_ctx n{g, c};
    int rc;
    pthread_cleanup_push(nonserial_cleanup, &n);
    rc = process_cb_entry(s, g, c, e, true);
    pthread_cleanup_pop(0);
    c->cmd_cb_active_cnt--;
    g->cgp_cb_active_cnt--;
    if (rc == 0)
        cmd_completion_step(g, c);
    else
        fail_with_thread_error(s);
}

int imc_discard_rsp_routine(cu_iconv_t *, mc_sess_hndl_t, imc_clnt_rsp *b, void *, void *) {
    imc_free_clnt_rsp(b->first());
    return 0;
}

// A registration that succeeded for a group nobody waits for any more
// would deliver events to a caller who never learnt its id: it is removed
// at once, with an unregistration whose answer nobody waits for either.
void unregister_at_once(imc_session *s, mc_registration_id_t id) {
    hubcp_cmd_hdr_t *cmd = nullptr;
    if (imc_unreg_event_create_ipcmd(id, &cmd) != 0) {
        fail_with_thread_error(s);
        return;
    }
    imc_rsp_desc_t d{};
    d.rd_form = IMC_RSP_CALLBACK;
    d.rd_rsp_routine = reinterpret_cast<void (*)()>(imc_discard_rsp_routine);
    if (imc_run_cmd(s, cmd, &d, nullptr, false) != 0) fail_with_thread_error(s);
}

void process_rsp(imc_session *s, imc_cmdgrp *g, imc_pmsg_rsp_t *e, bool deliver_one) {
    imc_cmd *c = e->prl_rsp ? find_cmd(g, HUBCP_ID_MEMBER(e->prl_id)) : nullptr;
    if (!c) {
        imc_free_pmsg_rsp(e);
        imc_fail_session(s, IMC_HERE, IMC_E_INTERNAL);
        return;
    }
    uint32_t word = e->prl_rsp->hubcp_rsp_word;
    bool abbreviated = e->prl_rsp->hubcp_rsp_flags & HUBCP_RSP_FLAG_ABBREVIATED;
    if (!(c->cmd_flags & IMC_CMD_AWAITING)) {
        imc_free_pmsg_rsp(e);
        imc_fail_session(s, IMC_HERE, IMC_E_INTERNAL);
        return;
    }
    // The registrations learn of their responses first; a successful
    // unregistration waits behind the events in delivery.
    if (word & (HUBCP_CMD_FLAG_REGISTRATION | HUBCP_CMD_FLAG_UNREGISTRATION)) {
        imc_process_reggrp_reg_or_unreg_pmsg_rsp(s, &e);
        if (!e) return;
        if (e->prl_flags & IMC_PRL_DELAYED) {
            c->cmd_delayed_cnt++;
            g->cgp_delayed_cnt++;
            return;
        }
        if ((word & HUBCP_CMD_FLAG_REGISTRATION) && e->prl_rsp->hubcp_error.hubcp_errnum == 0 &&
            (g->cgp_flags & IMC_CGP_WAITED) && (g->cgp_flags & IMC_CGP_ABANDONED))
            unregister_at_once(s, e->prl_rsp->hubcp_reg_id);
    }
    const imc_rsp_desc_t &d = c->cmd_rsp_desc;
    if (abbreviated) {
        note_last(c, e);
        imc_free_pmsg_rsp(e);
        cmd_completion_step(g, c);
    } else if (d.rd_ptr_builder) {
        note_last(c, e);
        if ((g->cgp_flags & IMC_CGP_WAITED) && (g->cgp_flags & IMC_CGP_ABANDONED)) {
            imc_free_pmsg_rsp(e);
        } else {
            imc_list_append(&c->cmd_rsps, &e->prl_prime_link);
            c->cmd_rsp_cnt++;
        }
        cmd_completion_step(g, c);
    } else if (d.rd_rsp_routine) {
        if (d.rd_key_offset != 0)
            process_serial(s, g, c, e, deliver_one);
        else
            process_nonserial(s, g, c, e);
    } else {
        imc_free_pmsg_rsp(e);
        imc_fail_session(s, IMC_HERE, IMC_E_INTERNAL);
    }
}

void orphan_pass(imc_session *s, imc_cmdgrp *g, bool deliver_one) {
    imc_link *l = imc_list_first(&g->cgp_orphans);
    if (!l) return;
    imc_list_remove(l);
    g->cgp_rsrc_hndl_orphan_cnt--;
    if (!imc_list_empty(&g->cgp_orphans)) queue_entry_for_group(s, g, &g->cgp_orphans_rsp_link);
    deliver_record(s, g, IMC_CONTAINER(l, imc_rsrc_hndl_rsps_t, rhr_orphan_link), deliver_one);
}

struct handle_ctx {
    imc_session *s;
    imc_cmdgrp *g;
    bool waiting_sender;
};

void handle_cleanup(void *arg) {
    auto *h = static_cast<handle_ctx *>(arg);
    imc_check_cmdgrp_complete(h->s, h->g, h->waiting_sender);
}

// Stores the caller's pointer records of every pointer-form command.
void create_ptr_rsps(imc_session *s, imc_cmdgrp *g) {
    if ((s->ses_flags & IMC_SES_FAILED) && g->cgp_completed_cnt != g->cgp_cmd_cnt) return;
    cu_iconv_t *cd = nullptr;
    if (g->cgp_ptr_cmd_cnt > 0 && g->cgp_from_utf8) cu_iconv_dup_1(g->cgp_from_utf8, &cd);
    uint32_t done = 0;
    int err = 0;
    bool lost = s->ses_flags & (IMC_SES_INTERRUPTED | IMC_SES_ENDED);
    for (uint32_t id = 0; done < g->cgp_ptr_cmd_cnt && err == 0; id++) {
        imc_cmd *c = id <= IMC_ID_TABLE_MAX ? find_cmd(g, id) : nullptr;
        if (!c) {
            err = imc_set_error(IMC_HERE, IMC_E_INTERNAL);
            break;
        }
        const imc_rsp_desc_t &d = c->cmd_rsp_desc;
        if (!d.rd_ptr_builder) continue;
        if (!lost || c->cmd_rsp_cnt > 0) {
            imc_clnt_rsp *block = nullptr;
            if (c->cmd_rsp_cnt == 0)
                err = imc_set_error(IMC_HERE, IMC_E_INTERNAL);
            else if ((err = imc_create_clnt_rsp_list(&c->cmd_rsps, c->cmd_rsp_cnt, d.rd_record_size,
                                                     &block)) == 0) {
                c->cmd_rsp_cnt = 0;
                err = reinterpret_cast<imc_ptr_builder_t>(d.rd_ptr_builder)(cd, block, d.rd_target1,
                                                                            d.rd_target2);
            }
        } else {
            if (d.rd_target1) *static_cast<void **>(d.rd_target1) = nullptr;
            if (d.rd_target2) *static_cast<uint32_t *>(d.rd_target2) = 0;
        }
        if (err == 0) done++;
    }
    if (err == 0) {
        g->cgp_flags |= IMC_CGP_PTR_RSPS_BUILT;
    } else {
        cu_error_t *e = nullptr;
        cu_get_error_1(&e);
        // The records of this pass go; the caller's pointers are cleared so
        // that none of them is left pointing at freed memory.
        for (uint32_t id = 0, seen = 0; seen < done; id++) {
            imc_cmd *c = find_cmd(g, id);
            if (!c || !c->cmd_rsp_desc.rd_ptr_builder) continue;
            seen++;
            void **p = static_cast<void **>(c->cmd_rsp_desc.rd_target1);
            if (p && *p) imc_free_clnt_rsp(*p);
            if (p) *p = nullptr;
            if (c->cmd_rsp_desc.rd_target2)
                *static_cast<uint32_t *>(c->cmd_rsp_desc.rd_target2) = 0;
        }
        imc_fail_session_with(s, e);
    }
    if (cd) cu_iconv_close_1(cd);
}

void call_complete_cb(imc_session *s, imc_cmdgrp *g) {
    auto cb = reinterpret_cast<imc_complete_cb_t>(g->cgp_complete_cb);
    if (!cb) {
        imc_fail_session(s, IMC_HERE, IMC_E_INTERNAL);
        return;
    }
    int errnum;
    if (g->cgp_flags & IMC_CGP_COMPLETE) {
        errnum = 0;
        imc_set_no_error(IMC_HERE);
    } else if (s->ses_flags == 0) {
        imc_fail_session(s, IMC_HERE, IMC_E_INTERNAL);
        return;
    } else if (s->ses_flags & IMC_SES_FAILED) {
        return;  // mc_dispatch_1 reports the session's error
    } else if (s->ses_flags & IMC_SES_ENDED) {
        errnum = imc_set_error(IMC_HERE, IMC_E_SENT_ENDED);
    } else {
        errnum = imc_set_error(IMC_HERE, IMC_E_SENT_INTERRUPTED);
    }
    mc_sess_hndl_t sh = s->ses_hndl;
    void *token = g->cgp_complete_token;
    cb_ctx ctx{s, g, nullptr, true};
    g->cgp_refcnt++;
    s->ses_refcnt++;
    pthread_mutex_unlock(&g->cgp_mutex);
    pthread_mutex_unlock(&s->ses_mutex);
    pthread_cleanup_push(cb_relock, &ctx);
    cb(sh, errnum, token);
    pthread_cleanup_pop(1);
}

struct unlink_ctx {
    imc_session *s;
    imc_cmdgrp *g;
};

void unlink_cleanup(void *arg) {
    auto *u = static_cast<unlink_ctx *>(arg);
    imc_unlink_cmdgrp(u->s, u->g);
}

}  // namespace

void imc_check_cmdgrp_complete(imc_session *s, imc_cmdgrp *g, bool waiting_sender) {
    if (!(g->cgp_flags & IMC_CGP_ACTIVE)) return;
    if (s->ses_flags != 0 && g->cgp_pending_cnt > 0 && g->cgp_recv_queue_cnt == 0 &&
        g->cgp_ses_recv_queue_cnt == 0 && g->cgp_delayed_cnt == 0 && g->cgp_cb_active_cnt == 0)
        g->cgp_pending_cnt = 0;
    if (g->cgp_pending_cnt > 0) return;
    bool waited = g->cgp_flags & IMC_CGP_WAITED;
    bool abandoned = g->cgp_flags & IMC_CGP_ABANDONED;
    if (waited && !abandoned && !waiting_sender) {
        signal_cmdgrp_complete(g);
        return;
    }
    bool silent = waited && abandoned;
    if (!silent) create_ptr_rsps(s, g);
    g->cgp_flags &= ~IMC_CGP_ACTIVE;
    s->ses_cmdgrp_active_cnt--;
    if (g->cgp_completed_cnt == g->cgp_cmd_cnt && (g->cgp_flags & IMC_CGP_PTR_RSPS_BUILT))
        g->cgp_flags |= IMC_CGP_COMPLETE;
    unqueue_entry(s, g, &g->cgp_rsp_link);
    if (!waited) {
        unlink_ctx u{s, g};
        pthread_cleanup_push(unlink_cleanup, &u);
        call_complete_cb(s, g);
        pthread_cleanup_pop(0);
    }
    imc_unlink_cmdgrp(s, g);
    if (s->ses_flags != 0 && s->ses_cmdgrp_active_cnt == 0 && s->ses_events_active_cnt == 0)
        pthread_cond_broadcast(&s->ses_recv_cond);
}

void imc_handle_cmdgrp_pmsg_rsp(imc_session *s, imc_cmdgrp *g, imc_pmsg_rsp_t *e, bool deliver_one,
                                bool waiting_sender) {
    if (e && (e->prl_flags & IMC_PRL_EVENT)) {
        imc_free_pmsg_rsp(e);
        s->ses_events_active_cnt--;
        imc_fail_session(s, IMC_HERE, IMC_E_INTERNAL);
        return;
    }
    handle_ctx h{s, g, waiting_sender};
    pthread_cleanup_push(handle_cleanup, &h);
    if (!e) {
    } else if (e == &g->cgp_orphans_rsp_link) {
        orphan_pass(s, g, deliver_one);
    } else if (e == &g->cgp_rsp_link) {
    } else if (s->ses_flags & (IMC_SES_FAILED | IMC_SES_ENDED)) {
        imc_free_pmsg_rsp(e);
    } else {
        process_rsp(s, g, e, deliver_one);
    }
    pthread_cleanup_pop(1);
}

imc_cmdgrp *imc_cmdgrp_of_entry(imc_session *s, imc_pmsg_rsp_t *e) {
    void *found = nullptr;
    if (ih_get_elem(&s->ses_cmdgrps, HUBCP_ID_GROUP(e->prl_id), &found))
        return static_cast<imc_cmdgrp *>(found);
    imc_free_pmsg_rsp(e);
    imc_fail_session(s, IMC_HERE, IMC_E_INTERNAL);
    return nullptr;
}

void imc_requeue_delayed_cmdgrp_pmsg_rsp(imc_session *s, imc_pmsg_rsp_t *e) {
    imc_cmdgrp *g = imc_cmdgrp_of_entry(s, e);
    if (!g) return;
    pthread_mutex_lock(&g->cgp_mutex);
    if (imc_cmd *c = find_cmd(g, HUBCP_ID_MEMBER(e->prl_id))) {
        c->cmd_delayed_cnt--;
        g->cgp_delayed_cnt--;
    }
    e->prl_flags &= ~IMC_PRL_DELAYED;
    if ((g->cgp_flags & IMC_CGP_WAITED) && (g->cgp_flags & IMC_CGP_ABANDONED)) {
        // Its sender was cancelled and no dispatcher need ever come: the
        // answer is handled (and discarded) here, and the group completes.
        int old;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
        g->cgp_refcnt++;
        imc_handle_cmdgrp_pmsg_rsp(s, g, e, false, false);
        uint32_t refs = --g->cgp_refcnt;
        pthread_mutex_unlock(&g->cgp_mutex);
        if (refs == 0) imc_destroy_cmdgrp(g);
        pthread_setcancelstate(old, nullptr);
        return;
    }
    queue_entry_for_group(s, g, e);
    pthread_mutex_unlock(&g->cgp_mutex);
}

void imc_cmdgrp_rsp_handler(imc_cmdgrp *g, imc_pmsg_rsp_t *e) {
    imc_session *s = g->cgp_session;
    if (!s) {
        if (e && !is_marker(g, e)) imc_free_pmsg_rsp(e);
        return;
    }
    imc_handle_cmdgrp_pmsg_rsp(s, g, e, false, false);
}
