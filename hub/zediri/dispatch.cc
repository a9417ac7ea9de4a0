// mc_dispatch: mc_dispatch_1, the session descriptor and the thread data of
// dispatching threads.
#include "dispatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "cmdgrp.h"
#include "errors.h"
#include "handles.h"
#include "rdwr.h"
#include "reggrp.h"
#include "trace.h"

// Runs the dispatch loop of a session, manages per-thread dispatch data and keeps the descriptor
// pipe in step with the receive queue. mc_dispatch_1 gets the locked session and calls
// imc_dispatch_session, which waits for an entry, takes it off the queue and passes it to the
// response or the event path. The session mutex guards the queue, the counters and the pipe state.
// Cleanup handlers undo counts, pins and locks in reverse order, so a thread cancelled while
// waiting or delivering leaves the session usable by others. The thread data key must have been
// enabled before the first dispatch.
#define IMC_UNIT "mc_dispatch"

namespace {

// Waits renew a deadline this far ahead each time it passes.
constexpr time_t kWaitSeconds = 2592000;

// -1 before the key exists; 0 created; 1 no memory; 2 no other resource; 3 else.
int key_state = -1;
// Holds a valid key only while key_state is 0, so each use is preceded by a test of key_state.
pthread_key_t thread_key;
pthread_once_t key_once = PTHREAD_ONCE_INIT;

// Runs at thread exit for data still attached to the key. The tag is cleared before the free, and
// data without the tag is left alone.
void auto_destroy(void *data) {
    auto *d = static_cast<imc_dispatch_thread_data_t *>(data);
    if (d && d->thda_tag == IMC_THDA_TAG) {
        d->thda_tag = 0;
        free(d);
    }
}

// A pthread_once routine returns nothing, so the outcome is left in key_state. A failure is
// permanent for the process: later calls of imc_dispatch_thread_data_enable report the same error
// without trying again.
void key_create() {
    int rc = pthread_key_create(&thread_key, auto_destroy);
    key_state = rc == 0 ? 0 : rc == ENOMEM ? 1 : rc == EAGAIN ? 2 : 3;
}

// Cancellation is held off around the pipe's system calls: each is short
// and leaves the byte-pending bit true to the pipe.
struct no_cancel {
    // The former state is restored rather than cancellation simply being enabled, so a caller that
    // had already disabled it keeps it disabled.
    int old;
    no_cancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old); }
    ~no_cancel() { pthread_setcancelstate(old, nullptr); }
};

void close_retry(int fd) {
    while (close(fd) != 0 && errno == EINTR) {
    }
}

// A pipe that cannot be written or read: the session fails, and the read end
// stays readable for good (end of file) so the caller's next dispatch
// returns the session's error.
void pipe_failed(imc_session *s) {
    s->ses_flags |= IMC_SES_FAILED;
    imc_sess_set_error(s, IMC_HERE, IMC_E_INTERNAL);
    imc_session_cancel_rdwr_threads(s);
    no_cancel nc;
    close_retry(s->ses_pipe_fds[1]);
    s->ses_pipe_fds[1] = -1;
    // From here on imc_ses_pipe_ready and imc_ses_pipe_notready return at once, and
    // imc_ses_pipe_destroy closes just the read end. The pipe still counts as existing, because
    // the caller holds that read descriptor until it frees it.
    s->ses_pipe_closed = 1;
}

struct sess_clean {
    imc_session *s;
    bool waiting;  // pinned while waiting for an entry
};

// Undoes one dispatcher's entry. The last one out makes the descriptor readable again if work is
// left, as the first one in had taken the byte away. If the session has ended, its reader is gone
// and no thread is dispatching or waiting, the command groups still active are destroyed here.
void leave_dispatch(imc_session *s) {
    if (--s->ses_dispatching_thread_cnt == 0 && imc_ses_pipe_rule_holds(s)) imc_ses_pipe_ready(s);
    if (s->ses_reader_state == IMC_THREAD_ENDED && s->ses_dispatching_thread_cnt == 0 &&
        s->ses_waiting_thread_cnt == 0 && (s->ses_flags & IMC_SES_ENDED))
        imc_unlink_destroy_sess_active_cmdgrps(s);
}

// Cancelled in the wait or in a delivery: session locked again. The thread's
// data stays until the thread exits.
void session_cleanup(void *arg) {
    auto *c = static_cast<sess_clean *>(arg);
    // The flag tells whether the current pass still holds its own pin. A cancelled wait leaves it
    // true; after an entry was found, or on normal loop exit, the pin is already gone and a second
    // decrement would upset the count.
    if (c->waiting) c->s->ses_refcnt--;
    leave_dispatch(c->s);
}

// Runs on cancellation alone, after session_cleanup, since handlers run last in, first out. The
// normal path in mc_dispatch_1 pops it unexecuted and releases the session itself.
void dispatch_cleanup(void *arg) {
    imc_release_sess(static_cast<imc_session *>(arg));
    if (imc_tr_any(IMC_TR_THREAD)) tr_record_id_1(IMC_TRACE_COMPONENT, 716);
}

struct grp_clean {
    imc_cmdgrp *g;
};

// Drops the pin taken in dispatch_pmsg_response, on normal return as well as on cancellation. The
// count is copied while the mutex is held, because the group may not be looked at after the unlock
// unless this was the last reference.
void response_cleanup(void *arg) {
    imc_cmdgrp *g = static_cast<grp_clean *>(arg)->g;
    uint32_t refs = --g->cgp_refcnt;
    pthread_mutex_unlock(&g->cgp_mutex);
    if (refs == 0) imc_destroy_cmdgrp(g);
}

struct evt_clean {
    imc_session *s;
    imc_reggrp *rg;
    imc_pmsg_rsp_t *held;
};

void event_cleanup(void *arg) {
    auto *c = static_cast<evt_clean *>(arg);
    imc_release_reggrp(c->s, c->rg);
    // An event that the handler left in held goes back to the session once the registration group
    // is released, so cancellation does not lose it.
    if (c->held) imc_requeue_delayed_cmdgrp_pmsg_rsp(c->s, c->held);
}

// Called with the entry already off the session's queue; here the group's side is brought into
// line before the handling. The group's mutex is taken while the session's is held.
void dispatch_pmsg_response(imc_session *s, imc_pmsg_rsp_t *e, bool deliver_one) {
    imc_cmdgrp *g = imc_cmdgrp_of_entry(s, e);
    if (!g) return;
    pthread_mutex_lock(&g->cgp_mutex);
    g->cgp_ses_recv_queue_cnt--;
    // A response can sit on the group's own list too. It must leave that list and its count
    // together, or the group would still offer an entry that is being delivered.
    if (imc_on_list(&e->prl_secnd_link)) {
        imc_list_remove(&e->prl_secnd_link);
        g->cgp_recv_queue_cnt--;
    }
    // Completion unlinks the group, which drops the table's reference:
    // the pin keeps it until the handling is over.
    g->cgp_refcnt++;
    grp_clean c{g};
    pthread_cleanup_push(response_cleanup, &c);
    imc_handle_cmdgrp_pmsg_rsp(s, g, e, deliver_one, false);
    pthread_cleanup_pop(1);
}

// Lowers ses_events_active_cnt itself only for a stale event or an unknown group; on the way
// through imc_handle_reggrp_pmsg_event the count is left to that call.
void dispatch_pmsg_event(imc_session *s, imc_pmsg_rsp_t *e, bool deliver_one) {
    // A stale event is dropped without delivery. It should be on no second list; if it is, the
    // bookkeeping is broken, so the session is failed and the entry is not freed while still
    // linked.
    if (e->prl_flags & IMC_PRL_EVENT_STALE) {
        s->ses_events_active_cnt--;
        if (!imc_on_list(&e->prl_secnd_link)) {
            imc_free_pmsg_rsp(e);
            return;
        }
        imc_fail_session(s, IMC_HERE, IMC_E_INTERNAL);
        return;
    }
    void *found = nullptr;
    // The registration group is found through the group part of the event's id. An id that matches
    // none fails the whole session, not just this event.
    if (!ih_get_elem(&s->ses_reggrps, HUBCP_ID_GROUP(e->prl_id), &found)) {
        imc_free_pmsg_rsp(e);
        s->ses_events_active_cnt--;
        imc_fail_session(s, IMC_HERE, IMC_E_INTERNAL);
        return;
    }
    auto *rg = static_cast<imc_reggrp *>(found);
    pthread_mutex_lock(&rg->rgp_mutex);
    evt_clean c{s, rg, nullptr};
    pthread_cleanup_push(event_cleanup, &c);
    imc_handle_reggrp_pmsg_event(s, rg, e, deliver_one, &c.held);
    pthread_cleanup_pop(1);
}

}  // namespace

void (*imc_dispatch_pass_hook)(imc_session *s) = nullptr;

int imc_dispatch_thread_data_enable(cu_error_t **slot) {
    // pthread_once also makes concurrent callers wait until key_create has finished, so key_state
    // is settled when the switch reads it.
    pthread_once(&key_once, key_create);
    switch (key_state) {
        case 0:
            return 0;
        case 1:
            return imc_pkg_or_set_error(slot, IMC_HERE, IMC_E_NOMEM);
        case 2:
            return imc_pkg_or_set_error(slot, IMC_HERE, IMC_E_NORESOURCE);
        default:
            return imc_pkg_or_set_error(slot, IMC_HERE, IMC_E_INTERNAL);
    }
}

// Returns the calling thread's data, creating it only in IMC_THDA_CREATE mode. With
// IMC_THDA_MAY_BE_ABSENT the result can be 0 with a null pointer, so such callers must test the
// pointer; IMC_THDA_MUST_EXIST ends in the default case as an internal error.
int imc_dispatch_thread_data_access(int mode, imc_dispatch_thread_data_t **out, cu_error_t **slot) {
    *out = nullptr;
    // Covers the initial -1 as well: using the data before it was enabled is an error, not a crash
    // on an invalid key.
    if (key_state != 0) return imc_pkg_or_set_error(slot, IMC_HERE, IMC_E_INTERNAL);
    auto *d = static_cast<imc_dispatch_thread_data_t *>(pthread_getspecific(thread_key));
    if (d) {
        if (d->thda_tag != IMC_THDA_TAG)
            return imc_pkg_or_set_error(slot, IMC_HERE, IMC_E_INTERNAL);
        *out = d;
        return 0;
    }
    switch (mode) {
        case IMC_THDA_MAY_BE_ABSENT:
            return 0;
        case IMC_THDA_CREATE:
            break;
        default:
            return imc_pkg_or_set_error(slot, IMC_HERE, IMC_E_INTERNAL);
    }
    d = static_cast<imc_dispatch_thread_data_t *>(calloc(1, sizeof *d));
    if (!d) return imc_pkg_or_set_error(slot, IMC_HERE, IMC_E_NOMEM);
    d->thda_tag = IMC_THDA_TAG;
    int rc = pthread_setspecific(thread_key, d);
    if (rc != 0) {
        free(d);
        return imc_pkg_or_set_error(slot, IMC_HERE, rc == ENOMEM ? IMC_E_NOMEM : IMC_E_INTERNAL);
    }
    *out = d;
    return 0;
}

// The data is detached from the key before it is freed; otherwise auto_destroy would receive the
// freed pointer at thread exit. If detaching fails, the data stays for that exit.
void imc_dispatch_thread_data_destroy() {
    if (key_state != 0) return;
    auto *d = static_cast<imc_dispatch_thread_data_t *>(pthread_getspecific(thread_key));
    if (!d || d->thda_tag != IMC_THDA_TAG || pthread_setspecific(thread_key, nullptr) != 0) return;
    d->thda_tag = 0;
    free(d);
}

// False while any thread dispatches. Otherwise one event, or one response not also on a group's
// list, is enough. Without those, a flagged session is ready only when no group or event is
// active: with ses_cmdgrp_active_cnt at 1 the caller is not woken for the error yet.
bool imc_ses_pipe_rule_holds(const imc_session *s) {
    if (s->ses_dispatching_thread_cnt != 0) return false;
    return s->ses_recv_queue_only_cnt > 0 ||
           (s->ses_flags != 0 && s->ses_cmdgrp_active_cnt == 0 && s->ses_events_active_cnt == 0);
}

int imc_ses_pipe_create(imc_session *s) {
    if (s->ses_pipe_exists) return imc_set_error(IMC_HERE, IMC_E_DESCRIPTOR_TAKEN);
    int fds[2];
    // Both ends are closed on exec so that a started program does not inherit them. The session's
    // fields are set only after success, so a failed call changes nothing.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return imc_set_error(
            IMC_HERE, (errno == EMFILE || errno == ENFILE) ? IMC_E_NO_DESCRIPTOR : IMC_E_INTERNAL);
    s->ses_pipe_fds[0] = fds[0];
    s->ses_pipe_fds[1] = fds[1];
    s->ses_pipe_exists = 1;
    s->ses_pipe_byte = 0;
    s->ses_pipe_closed = 0;
    return 0;
}

// At most one byte is ever in the pipe, whatever the number of queued entries: ses_pipe_byte turns
// further calls into no-ops. The write therefore never meets a full pipe.
void imc_ses_pipe_ready(imc_session *s) {
    if (!s->ses_pipe_exists || s->ses_pipe_byte || s->ses_pipe_closed) return;
    ssize_t n;
    {
        no_cancel nc;
        do n = write(s->ses_pipe_fds[1], "x", 1);
        while (n < 0 && errno == EINTR);
    }
    if (n == 1)
        s->ses_pipe_byte = 1;
    else
        pipe_failed(s);
}

void imc_ses_pipe_notready(imc_session *s) {
    // The pending-byte test is essential: the pipe is in blocking mode, so reading it empty would
    // hang with the session mutex held.
    if (!s->ses_pipe_exists || !s->ses_pipe_byte || s->ses_pipe_closed) return;
    ssize_t n;
    {
        no_cancel nc;
        char byte;
        do n = read(s->ses_pipe_fds[0], &byte, 1);
        while (n < 0 && errno == EINTR);
    }
    if (n == 1)
        s->ses_pipe_byte = 0;
    else
        pipe_failed(s);
}

// Clearing all three state fields lets a later mc_get_descriptor_1 create a new pipe for the same
// session.
void imc_ses_pipe_destroy(imc_session *s) {
    if (!s->ses_pipe_exists) return;
    no_cancel nc;
    if (!s->ses_pipe_closed) close_retry(s->ses_pipe_fds[1]);
    close_retry(s->ses_pipe_fds[0]);
    s->ses_pipe_fds[0] = s->ses_pipe_fds[1] = -1;
    s->ses_pipe_exists = s->ses_pipe_byte = s->ses_pipe_closed = 0;
}

// With deliver_one a single pass is made; otherwise passes repeat until one sets an error, so that
// form never returns 0. A failure to get the thread data returns before any session count has
// changed.
int imc_dispatch_session(imc_session *s, bool deliver_one) {
    imc_dispatch_thread_data_t *td = nullptr;
    int rc = imc_dispatch_thread_data_access(IMC_THDA_CREATE, &td, nullptr);
    if (rc != 0) return rc;
    td->thda_dispatch_depth++;
    // Must test the count before it is raised: only the first dispatcher takes the byte out, and
    // leave_dispatch puts it back after the last.
    if (s->ses_dispatching_thread_cnt == 0) imc_ses_pipe_notready(s);
    s->ses_dispatching_thread_cnt++;
    sess_clean c{s, true};
    pthread_cleanup_push(session_cleanup, &c);
    do {
        // The wait gives up the session mutex, so the pin keeps the session alive meanwhile.
        s->ses_refcnt++;
        c.waiting = true;
        if (imc_dispatch_pass_hook) imc_dispatch_pass_hook(s);
        struct timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += kWaitSeconds;
        imc_link *l;
        // The queue is looked at before the flags, so entries already received are still delivered
        // from a failed or ended session before its error is returned.
        while (!(l = imc_list_first(&s->ses_recv_queue))) {
            if (s->ses_flags != 0 && s->ses_cmdgrp_active_cnt == 0 && s->ses_events_active_cnt == 0)
                break;
            // The mutex is held again on return, and also when a cleanup handler runs after
            // cancellation here. Other wakeups, spurious ones included, just repeat the test of
            // the queue.
            if (pthread_cond_timedwait(&s->ses_recv_cond, &s->ses_mutex, &deadline) == ETIMEDOUT) {
                clock_gettime(CLOCK_REALTIME, &deadline);
                deadline.tv_sec += kWaitSeconds;
            }
        }
        c.waiting = false;
        s->ses_refcnt--;
        if (l) {
            auto *e = IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link);
            imc_list_remove(l);
            s->ses_recv_queue_cnt--;
            bool event = e->prl_flags & IMC_PRL_EVENT;
            // This count must mirror what imc_ses_pipe_rule_holds expects: events are always
            // counted, responses only when they are not on a group's list too.
            if (event || !imc_on_list(&e->prl_secnd_link)) s->ses_recv_queue_only_cnt--;
            if (event)
                dispatch_pmsg_event(s, e, deliver_one);
            else
                dispatch_pmsg_response(s, e, deliver_one);
        } else if ((s->ses_flags & IMC_SES_FAILED) && s->ses_error) {
            // No entry means the session cannot yield more. Failure wins over the other states,
            // with the stored error preferred to the general one; then ended, then interrupted.
            rc = imc_pset_error(IMC_HERE, s->ses_error);
        } else if (s->ses_flags & IMC_SES_FAILED) {
            rc = imc_set_error(IMC_HERE, IMC_E_INTERNAL);
        } else {
            rc = imc_set_error(IMC_HERE,
                               (s->ses_flags & IMC_SES_ENDED) ? IMC_E_ENDED : IMC_E_INTERRUPTED);
        }
    } while (!deliver_one && rc == 0);
    pthread_cleanup_pop(1);
    // With nested dispatching, a depth of 2 falls to 1 and the outer loop keeps the data. A
    // deliver_one call leaves it attached for the thread's next dispatch, to be freed at thread
    // exit.
    if (--td->thda_dispatch_depth == 0 && !deliver_one) imc_dispatch_thread_data_destroy();
    return rc;
}

extern "C" int mc_dispatch_1(mc_sess_hndl_t handle, mc_dispatch_opts_t options) {
    struct {
        mc_sess_hndl_t h;
        mc_dispatch_opts_t o;
    } args{handle, options};
    imc_trace_api_entry(21, &args, (int)sizeof args);
    if (imc_tr_level(IMC_TR_API) == 8) imc_trace_dispatch_option(options);
    int rc;
    if (options != MC_DISPATCH_OPTS_WAIT && options != MC_DISPATCH_OPTS_ASSIGN) {
        rc = imc_set_error(IMC_HERE, IMC_E_BAD_OPTION);
    } else {
        imc_session *s = nullptr;
        rc = imc_access_sess_by_hndl(handle, &s);
        if (rc == 0) {
            pthread_cleanup_push(dispatch_cleanup, s);
            rc = imc_dispatch_session(s, options == MC_DISPATCH_OPTS_WAIT);
            pthread_cleanup_pop(0);
            cu_error_t *err = nullptr;
            // The thread's error is taken aside before the session is released and set again
            // afterwards, so nothing done during the release can replace what the caller is to
            // see.
            if (rc != 0) cu_get_error_1(&err);
            imc_release_sess(s);
            if (err) {
                cu_pset_error_1(err);
                cu_rel_error_1(err);
            }
        }
        if (rc == 0) imc_set_no_error(IMC_HERE);
    }
    imc_trace_api_exit(21, rc);
    return rc;
}

extern "C" int mc_get_descriptor_1(mc_sess_hndl_t handle, pv_int32_t *fd) {
    struct {
        mc_sess_hndl_t h;
        const void *p;
    } args{handle, fd};
    imc_trace_api_entry(13, &args, (int)sizeof args);
    imc_session *s = nullptr;
    int rc = imc_access_sess_by_hndl(handle, &s);
    if (rc == 0) {
        if ((rc = imc_check_sess_ok(s->ses_flags, s->ses_error)) == 0 && !fd)
            rc = imc_set_error(IMC_HERE, IMC_E_BAD_RSP_PTR_ARG);
        if (rc == 0 && (rc = imc_ses_pipe_create(s)) == 0) {
            // A new pipe is empty, yet entries may have been queued before it existed; without
            // this step the caller would wait on the descriptor although work is there.
            if (imc_ses_pipe_rule_holds(s)) imc_ses_pipe_ready(s);
            *fd = s->ses_pipe_exists ? s->ses_pipe_fds[0] : -1;
        }
        pthread_mutex_unlock(&s->ses_mutex);
        if (rc == 0) imc_set_no_error(IMC_HERE);
    }
    unsigned l = imc_tr_level(IMC_TR_API);
    if (l == 1) {
        tr_record_id_1(IMC_TRACE_COMPONENT, 15);
    } else if (l == 4 || l == 8) {
        // The descriptor only when it was written.
        if (rc == 0)
            tr_record_data_1(IMC_TRACE_COMPONENT, 16, 2, &rc, (int)sizeof rc, fd, (int)sizeof *fd);
        else
            tr_record_data_1(IMC_TRACE_COMPONENT, 16, 1, &rc, (int)sizeof rc);
    }
    return rc;
}

extern "C" int mc_free_descriptor_1(mc_sess_hndl_t handle, pv_int32_t fd) {
    struct {
        mc_sess_hndl_t h;
        pv_int32_t fd;
    } args{handle, fd};
    imc_trace_api_entry(17, &args, (int)sizeof args);
    imc_session *s = nullptr;
    int rc = imc_access_sess_by_hndl(handle, &s);
    if (rc == 0) {
        // Just the read end of this session's own pipe is accepted. A second free of the same
        // number fails, because the first one cleared ses_pipe_exists.
        if (fd >= 0 && s->ses_pipe_exists && fd == s->ses_pipe_fds[0]) {
            imc_ses_pipe_destroy(s);
            pthread_mutex_unlock(&s->ses_mutex);
            imc_set_no_error(IMC_HERE);
        } else {
            pthread_mutex_unlock(&s->ses_mutex);
            rc = imc_set_error(IMC_HERE, IMC_E_NOT_DESCRIPTOR, (int)fd);
        }
    }
    imc_trace_api_exit(17, rc);
    return rc;
}
