// mc_cmdgrp: command groups: starting, filling, sending, waiting for and
// cancelling them, and the one-command groups of the blocking forms.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cmdgrp.h"
#include "dispatch.h"
#include "errors.h"
#include "handles.h"
#include "rdwr.h"
#include "reggrp.h"
#include "trace.h"

// Runs commands in groups: a group is created on a session, filled, then sent either with a
// completion callback or by a caller who blocks until the responses are handled. The one-command
// calls build a private group and use the same send and wait. Session and group have a mutex and a
// reference count each; where both are locked the session comes first, and whoever releases an
// object at a count of zero destroys it. Sending or cancelling uses up the group handle. Several
// error paths save the thread's error, as the clean-up may replace it.
#define IMC_UNIT "mc_cmdgrp"

namespace {

// The waits renew a deadline this far ahead each time it passes.
constexpr time_t kWaitSeconds = 2592000;

void free_cmd(hubcp_cmd_hdr_t *cmd) { free(cmd); }

// Checks a descriptor as adding a command does; frees cmd on failure.
int check_desc(hubcp_cmd_hdr_t *cmd, const imc_rsp_desc_t *d, const imc_event_desc_t *ed) {
    int rc = 0;
    if (!cmd || !d) {
        rc = imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    } else if (d->rd_form == IMC_RSP_PTR_ARRAY) {
        // The count pointer is tested first, so an array request with both pointers null reports
        // IMC_E_BAD_COUNT_PTR.
        if (!d->rd_target2)
            rc = imc_set_error(IMC_HERE, IMC_E_BAD_COUNT_PTR);
        else if (!d->rd_target1)
            rc = imc_set_error(IMC_HERE, IMC_E_BAD_RSP_PTR_ARG);
    } else if (d->rd_form == IMC_RSP_SINGLE_PTR) {
        if (!d->rd_target1) rc = imc_set_error(IMC_HERE, IMC_E_BAD_RSP_PTR_ARG);
    } else if (d->rd_form == IMC_RSP_CALLBACK) {
        if (!d->rd_target1) rc = imc_set_error(IMC_HERE, IMC_E_BAD_CALLBACK);
    } else {
        rc = imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    }
    // A registration needs a second descriptor with the callback for its events; the response
    // descriptor covers just the answer to the command.
    if (rc == 0 && (cmd->hubcp_cmd_word & HUBCP_CMD_FLAG_REGISTRATION)) {
        if (!ed)
            rc = imc_set_error(IMC_HERE, IMC_E_INTERNAL);
        else if (!ed->ed_callback)
            rc = imc_set_error(IMC_HERE, IMC_E_BAD_CALLBACK);
    }
    // After a failure cmd is gone and the caller must not touch it; after success it is still the
    // caller's. A null cmd gets here too, which free accepts.
    if (rc != 0) free_cmd(cmd);
    return rc;
}

// Looks a session up for a new group: 605, 604, the session's state, 613.
int access_sess_for_group(mc_sess_hndl_t handle, imc_session **out) {
    imc_session *s = nullptr;
    int rc = imc_access_sess_by_hndl(handle, &s);
    if (rc != 0) return rc;
    // Tested before a group is linked, so a session already holding IMC_MAX_MEMBERS groups takes
    // no more. On success the session comes back locked and the caller has to unlock it; on
    // failure it is released here and out stays unset.
    if ((rc = imc_check_sess_ok(s->ses_flags, s->ses_error)) == 0 &&
        s->ses_cmdgrp_cnt >= IMC_MAX_MEMBERS)
        rc = imc_set_error(IMC_HERE, IMC_E_MAX_CMDGRPS, (int)IMC_MAX_MEMBERS);
    if (rc != 0) {
        imc_release_sess(s);
        return rc;
    }
    *out = s;
    return 0;
}

// Pins the group, unlocks it, locks its session and relocks.
imc_session *lock_group_session(imc_cmdgrp *g) {
    // The session pointer is read while the group is locked. The group's mutex then has to be let
    // go to keep the order session before group, and the raised count stops another releaser from
    // destroying the group in the gap. The state may change meanwhile, so tests belong after the
    // return, as in imc_send_cmdgrp_maybe_wait.
    imc_session *s = g->cgp_session;
    g->cgp_refcnt++;
    pthread_mutex_unlock(&g->cgp_mutex);
    pthread_mutex_lock(&s->ses_mutex);
    pthread_mutex_lock(&g->cgp_mutex);
    g->cgp_refcnt--;
    return s;
}

// Protocol command strings named by a target offset word, or -1 in it.
int target_string(hubcp_cmd_hdr_t *cmd, uint32_t off, const char **out) {
    uint32_t len = cmd->hubcp_cmd_length;
    // The sum is taken in 64 bits: an offset of 0xFFFFFFFE plus 4 would come to 2 in 32 bits and
    // pass the test.
    if (off < sizeof(hubcp_cmd_hdr_t) || (uint64_t)off + 4 > len) return -1;
    uint32_t at;
    memcpy(&at, reinterpret_cast<char *>(cmd) + off, 4);
    // An absent string is a valid answer, null with result 0, while a bad offset gives -1. A
    // string that is found is returned as a pointer into cmd, not as a copy.
    if (at == HUBCP_NO_OFFSET) {
        *out = nullptr;
        return 0;
    }
    if (at < sizeof(hubcp_cmd_hdr_t) || at >= len) return -1;
    const char *p = reinterpret_cast<char *>(cmd) + at;
    if (!memchr(p, 0, len - at)) return -1;  // must end inside the command
    *out = p;
    return 0;
}

bool same_string(const char *a, const char *b) {
    // Two absent strings count as equal, one absent and one present do not, and strcmp is not
    // reached with a null.
    if (!a || !b) return a == b;
    return strcmp(a, b) == 0;
}

// Drops the later command's copy of the target strings.
void trim_targets(hubcp_cmd_hdr_t *cmd, uint32_t kind, uint32_t t1, uint32_t t2) {
    // Called once the strings are known to equal the group's target, so their words can be set to
    // none. Take a 96-byte command with the selection at 80 and the class name at 88, both 7
    // characters long: the class name is cut first (96 to 88), then the selection ends the command
    // and goes too (88 to 80). Placed the other way round, just the selection would be cut.
    uint32_t len = cmd->hubcp_cmd_length;
    uint32_t orig = len;
    char *base = reinterpret_cast<char *>(cmd);
    for (int i = 0; i < (kind == IMC_TARGET_SELECTION ? 2 : 1); i++) {
        uint32_t word = i == 0 ? t1 : t2;
        uint32_t at;
        memcpy(&at, base + word, 4);
        uint32_t none = HUBCP_NO_OFFSET;
        memcpy(base + word, &none, 4);
        // The second test covers a string that starts in the part just cut off, as when both words
        // name the same string.
        if (at == HUBCP_NO_OFFSET || at >= len) continue;
        size_t n = strnlen(base + at, len - at) + 1;
        // A string followed by anything else, even padding, stays where it is with its word
        // already cleared.
        if (at + n == len) len = at;
    }
    // Strings may sit anywhere; only one that ends the command shortens it,
    // and the length rounds up to 8 again with the padding zeroed.
    if (len != orig) {
        // A length of 83, for example, becomes 88, and bytes 83 to 87 are zeroed.
        uint32_t padded = (len + 7u) & ~7u;
        memset(base + len, 0, padded - len);
        cmd->hubcp_cmd_length = padded;
    }
}

// Links a command; a registration links its registration first, an
// unregistration marks the one it names, both undone if the link fails.
int link_with_events(imc_cmdgrp *g, imc_cmd *c, imc_pmsg_cmd_t *m, const imc_event_desc_t *ed) {
    uint32_t word = m->pcm_cmd->hubcp_cmd_word;
    bool reg = word & HUBCP_CMD_FLAG_REGISTRATION;
    bool unreg = word & HUBCP_CMD_FLAG_UNREGISTRATION;
    int rc = 0;
    if (reg)
        rc = imc_add_event_reg_cmd(g, m, ed);
    else if (unreg)
        rc = imc_add_event_unreg_cmd(g, m);
    if (rc != 0) return rc;
    if ((rc = imc_link_cmd(g, c, m)) != 0) {
        // The undo calls may set an error of their own, so the one from imc_link_cmd is taken
        // first and put back after them; then the reference held here is dropped.
        cu_error_t *e = nullptr;
        cu_get_error_1(&e);
        if (reg) imc_add_event_reg_cmd_undo(g, m);
        if (unreg) imc_add_event_unreg_cmd_undo(g, m);
        if (e) {
            cu_pset_error_1(e);
            cu_rel_error_1(e);
        }
    }
    return rc;
}

// Argument of the cancellation handlers of imc_wait_cmdgrp. It lives in that function's frame,
// which still exists when they run.
struct wait_ctx {
    imc_session *s;
    imc_cmdgrp *g;
};

void session_after_wait(imc_session *s) {
    // Expects the session locked and the group's mutex free; both callers pin the group and unlock
    // it first. The last waiter to leave an ended session clears its remaining groups, but not
    // while the reader or writer is in the running or cancelled state or a dispatching thread is
    // counted.
    s->ses_waiting_thread_cnt--;
    if ((s->ses_flags & IMC_SES_ENDED) && s->ses_reader_state != IMC_THREAD_RUNNING &&
        s->ses_reader_state != IMC_THREAD_CANCELLED && s->ses_writer_state != IMC_THREAD_RUNNING &&
        s->ses_writer_state != IMC_THREAD_CANCELLED && s->ses_dispatching_thread_cnt == 0 &&
        s->ses_waiting_thread_cnt == 0)
        imc_unlink_destroy_sess_active_cmdgrps(s);
}

// The first entry of the group's queue, off the session queue too when it
// is on both; null when the group queue is empty.
imc_pmsg_rsp_t *take_group_entry(imc_session *s, imc_cmdgrp *g) {
    // An entry has two links, the second for the group's queue and the prime one for the
    // session's. Leaving both queues, with the three counters kept in step, means it can't be
    // found again through the session. The session lock covers this, since imc_wait_cmdgrp calls
    // here without the group's.
    imc_link *l = imc_list_first(&g->cgp_recv_queue);
    if (!l) return nullptr;
    auto *e = IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_secnd_link);
    imc_list_remove(l);
    g->cgp_recv_queue_cnt--;
    if (imc_on_list(&e->prl_prime_link)) {
        imc_list_remove(&e->prl_prime_link);
        s->ses_recv_queue_cnt--;
        g->cgp_ses_recv_queue_cnt--;
    }
    return e;
}

// A cancelled waiting sender: the group is abandoned and whatever is queued
// for it is handled (and so discarded). Group and session stay locked.
void abandon_waited(imc_session *s, imc_cmdgrp *g) {
    // Set before the queue is drained, so that the handler already sees an abandoned group for
    // each entry left.
    g->cgp_flags |= IMC_CGP_ABANDONED;
    while (imc_pmsg_rsp_t *e = take_group_entry(s, g))
        imc_handle_cmdgrp_pmsg_rsp(s, g, e, false, true);
    imc_check_cmdgrp_complete(s, g, true);
    // The group is unlocked for session_after_wait, which may tear down the session's groups; the
    // pin keeps this one alive. Both locks are held again at the end because the next handler,
    // release_grp_cleanup or release_grp_only_cleanup, starts by unlocking the group.
    g->cgp_refcnt++;
    pthread_mutex_unlock(&g->cgp_mutex);
    session_after_wait(s);
    pthread_mutex_lock(&g->cgp_mutex);
    g->cgp_refcnt--;
}

// Cancelled asleep: session locked, both pinned, the group unlocked.
void wait_cleanup(void *arg) {
    // A cancelled pthread_cond_timedwait takes the session mutex again before this runs. The two
    // pins taken for the sleep are dropped, the group's under its own mutex, which gives
    // abandon_waited the state it expects.
    auto *w = static_cast<wait_ctx *>(arg);
    w->s->ses_refcnt--;
    pthread_mutex_lock(&w->g->cgp_mutex);
    w->g->cgp_refcnt--;
    abandon_waited(w->s, w->g);
}

// Cancelled in a callback of the waiting sender: both locked again.
void wait_handle_cleanup(void *arg) {
    // There are no pins to drop here, as imc_wait_cmdgrp gives up both before it handles a
    // response.
    auto *w = static_cast<wait_ctx *>(arg);
    abandon_waited(w->s, w->g);
}

// The group of a one-command run goes; the session stays locked.
void release_grp_only_cleanup(void *arg) {
    // The count is read before the unlock; afterwards another thread may destroy the group, so it
    // is not touched again unless the count was 0. The session is left to release_sess_cleanup,
    // which imc_run_client_cmd pushed earlier and which therefore runs later.
    auto *g = static_cast<imc_cmdgrp *>(arg);
    uint32_t refs = g->cgp_refcnt;
    pthread_mutex_unlock(&g->cgp_mutex);
    if (refs == 0) imc_destroy_cmdgrp(g);
}

struct sess_ctx {
    imc_session *s;
};

// The error of a failed call, kept across the releases that follow it.
cu_error_t *keep_error(int rc) {
    // Gives null when rc is 0. Used with end_call as a pair around the releases: this takes the
    // reference, end_call puts the error back and drops it.
    cu_error_t *e = nullptr;
    if (rc != 0) cu_get_error_1(&e);
    return e;
}

int end_call(int rc, cu_error_t *err) {
    // With nothing saved the thread's error is reset, so none from an earlier call lingers after a
    // success.
    if (err) {
        cu_pset_error_1(err);
        cu_rel_error_1(err);
    } else {
        imc_set_no_error(IMC_HERE);
    }
    return rc;
}

void release_sess_cleanup(void *arg) { imc_release_sess(static_cast<sess_ctx *>(arg)->s); }

int trace_send(pv_uint32_t n, mc_cmdgrp_hndl_t h, int rc) {
    imc_trace_api_exit(n, rc);
    (void)h;
    return rc;
}

}  // namespace

void imc_release_sess(imc_session *s) {
    // Called with the session locked. At a count of 0 nobody else has a hold on it, so this caller
    // ends it: the registrations go under the lock, the session itself after the unlock, because
    // its mutex is part of it and must not be destroyed while locked.
    uint32_t refs = s->ses_refcnt;
    if (refs == 0) imc_unlink_destroy_sess_reggrps(s);
    pthread_mutex_unlock(&s->ses_mutex);
    if (refs == 0) imc_destroy_sess(s);
}

void imc_release_cmdgrp_and_sess(imc_session *s, imc_cmdgrp *g) {
    // Reverses the locking order: the group is unlocked, and destroyed if unused, while the
    // session is still locked.
    uint32_t refs = g->cgp_refcnt;
    pthread_mutex_unlock(&g->cgp_mutex);
    if (refs == 0) imc_destroy_cmdgrp(g);
    imc_release_sess(s);
}

int imc_unmark_cmdgrp_unregs_pending(imc_session *s, imc_cmdgrp *g) {
    // Works just on a message that is still the group's own and not linked into another list;
    // otherwise nothing is undone.
    if (!g->cgp_msg || imc_on_list(&g->cgp_msg->pcg_link))
        return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    int first = 0;
    imc_link *head = &g->cgp_msg->pcg_cmds;
    // Ends at the list head or as soon as no unregistration is counted any more. An error does not
    // stop the walk: the rest are still undone and the first error is returned.
    for (imc_link *l = head->link_fwd_p; l != head && g->cgp_unreg_cnt > 0; l = l->link_fwd_p) {
        auto *m = IMC_CONTAINER(l, imc_pmsg_cmd_t, pcm_link);
        if (!(m->pcm_cmd->hubcp_cmd_word & HUBCP_CMD_FLAG_UNREGISTRATION)) continue;
        int rc = imc_run_event_unreg_cmd_undo(s, g, m);
        if (rc != 0 && first == 0) first = rc;
    }
    return first;
}

int imc_check_cmdgrp_for_deadlock(imc_cmdgrp *g) {
    // A thread that waits for an unregistration inside an event callback would hold up the very
    // callback that has to return first. The callers therefore check this just for blocking sends,
    // and a group without unregistrations skips the thread lookup.
    if (g->cgp_unreg_cnt == 0) return 0;
    // No thread data means no event callback is running on this thread.
    imc_dispatch_thread_data_t *td = nullptr;
    int rc = imc_dispatch_thread_data_access(IMC_THDA_MAY_BE_ABSENT, &td, nullptr);
    if (rc != 0) return rc;
    if (td && td->thda_event_cb_depth > 0) return imc_set_error(IMC_HERE, IMC_E_DEADLOCK);
    return 0;
}

int imc_ordered_cmdgrp_checks(imc_cmdgrp *g, hubcp_cmd_hdr_t *cmd, uint32_t kind, uint32_t t1,
                              uint32_t t2) {
    // An ordered group takes commands for one target: the first command sets it, later ones have
    // to match it. Groups without the option take any command.
    if (!(g->cgp_options & MC_CMD_GRP_OPTS_ORDERED)) return 0;
    if (kind == IMC_TARGET_NONE) return imc_set_error(IMC_HERE, IMC_E_ORDERED_NO_TARGET);
    if (kind > IMC_TARGET_HANDLE || !(cmd->hubcp_cmd_word & HUBCP_CMD_FLAG_ORDERABLE))
        return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    imc_ordered_target_t t{kind, nullptr, nullptr, nullptr};
    if (kind == IMC_TARGET_HANDLE) {
        if (t1 < sizeof(hubcp_cmd_hdr_t) ||
            (uint64_t)t1 + sizeof(pv_resource_handle_t) > cmd->hubcp_cmd_length)
            return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
        t.ot_rsrc_hndl =
            reinterpret_cast<const pv_resource_handle_t *>(reinterpret_cast<char *>(cmd) + t1);
    } else {
        // The class name is read for the string kinds, the selection just for
        // IMC_TARGET_SELECTION. An absent string is accepted as null and later compared as such.
        if (target_string(cmd, t1, &t.ot_class_name) != 0 ||
            (kind == IMC_TARGET_SELECTION && target_string(cmd, t2, &t.ot_selection) != 0))
            return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    }
    auto *have = static_cast<imc_ordered_target_t *>(g->cgp_target);
    if (!have) {
        auto *n = static_cast<imc_ordered_target_t *>(malloc(sizeof(imc_ordered_target_t)));
        if (!n) return imc_set_error(IMC_HERE, IMC_E_NOMEM);
        *n = t;
        g->cgp_target = n;
        // The first command returns before trim_targets and so keeps its own target strings.
        return 0;
    }
    // Kinds are compared first, since a handle can't be matched against names. The selection
    // counts just when the kind has one.
    bool same = have->ot_kind == kind;
    if (same && kind == IMC_TARGET_HANDLE)
        same = cu_rsrcs_are_same_1(have->ot_rsrc_hndl, t.ot_rsrc_hndl) != 0;
    else if (same)
        same = same_string(have->ot_class_name, t.ot_class_name) &&
               (kind != IMC_TARGET_SELECTION || same_string(have->ot_selection, t.ot_selection));
    if (!same) return imc_set_error(IMC_HERE, IMC_E_ORDERED_OTHER_TARGET);
    if (kind != IMC_TARGET_HANDLE) trim_targets(cmd, kind, t1, t2);
    return 0;
}

extern "C" int mc_start_cmd_grp_1(mc_sess_hndl_t handle, mc_cmd_grp_opts_t options,
                                  mc_cmdgrp_hndl_t *out) {
    struct {
        mc_sess_hndl_t h;
        mc_cmd_grp_opts_t o;
        const void *p;
    } args{handle, options, out};
    imc_trace_api_entry(25, &args, (int)sizeof(args));
    if (imc_tr_level(IMC_TR_API) == 8) imc_trace_cmd_grp_options(options);
    if (!out) return trace_send(25, 0, imc_set_error(IMC_HERE, IMC_E_BAD_RSP_PTR_ARG));
    // Accepts combinations of the low three bits; 8 and above are refused.
    if (options > 7) return trace_send(25, 0, imc_set_error(IMC_HERE, IMC_E_BAD_OPTION));
    // Either option brings ordering with it, so a group asked for with just one of them still
    // falls under the one-target rule of imc_ordered_cmdgrp_checks. The trace above shows the
    // options as passed in.
    if (options & (MC_CMD_GRP_OPTS_NO_INTERLEAVE | MC_CMD_GRP_OPTS_STOP_ON_ERROR))
        options |= MC_CMD_GRP_OPTS_ORDERED;
    imc_cmdgrp *g = nullptr;
    int rc = imc_create_cmdgrp(&g);
    if (rc != 0) return trace_send(25, 0, rc);
    g->cgp_options = options;
    g->cgp_rsp_handler = imc_cmdgrp_rsp_handler;
    imc_session *s = nullptr;
    if ((rc = access_sess_for_group(handle, &s)) != 0) {
        imc_destroy_cmdgrp(g);
        return trace_send(25, 0, rc);
    }
    // Nothing reaches the new group but through its session, which is
    // locked: the group's own mutex would come after the handle table's.
    mc_cmdgrp_hndl_t h = MC_NO_HANDLE;
    // The handle is made last, so it can't lead anyone to a group that is not linked yet. If
    // making it fails the link is taken back, and the block below destroys the group before it
    // releases the session.
    if ((rc = imc_link_cmdgrp(s, g)) == 0 && (rc = imc_create_cmdgrp_hndl(&h, g)) != 0)
        imc_unlink_cmdgrp(s, g);
    if (rc != 0) {
        imc_destroy_cmdgrp(g);
        imc_release_sess(s);
        return trace_send(25, 0, rc);
    }
    pthread_mutex_unlock(&s->ses_mutex);
    *out = h;
    imc_set_no_error(IMC_HERE);
    return trace_send(25, h, 0);
}

extern "C" int mc_cancel_cmd_grp_1(mc_cmdgrp_hndl_t handle) {
    imc_trace_api_entry(29, &handle, (int)sizeof(handle));
    imc_cmdgrp *g = nullptr;
    // Takes the handle out of use first, so a second cancel or a send with it fails here. The
    // group comes back locked, as lock_group_session needs it.
    int rc = imc_destroy_cmdgrp_hndl(handle, &g);
    if (rc != 0) return trace_send(29, handle, rc);
    imc_session *s = lock_group_session(g);
    // Done while the group still has its message, whose command list the undo walks. A failure is
    // returned at the end but does not stop the teardown.
    rc = imc_unmark_cmdgrp_unregs_pending(s, g);
    imc_unlink_destroy_cmdgrp_reggrp(s, g);
    imc_unlink_cmdgrp(s, g);
    imc_release_cmdgrp_and_sess(s, g);
    if (rc == 0) imc_set_no_error(IMC_HERE);
    return trace_send(29, handle, rc);
}

int imc_add_client_cmd(mc_cmdgrp_hndl_t handle, hubcp_cmd_hdr_t *cmd, uint32_t kind, uint32_t t1,
                       uint32_t t2, const imc_rsp_desc_t *desc, const imc_event_desc_t *ed) {
    int rc = check_desc(cmd, desc, ed);
    if (rc != 0) return rc;
    imc_cmd *c = nullptr;
    imc_pmsg_cmd_t *m = nullptr;
    if ((rc = imc_create_cmd(desc, &c, &m)) != 0) {
        // cmd is not attached to anything yet and is freed directly. After the assignment below,
        // clean-up goes through imc_destroy_cmd instead, so the caller gives up cmd whatever the
        // result.
        free_cmd(cmd);
        return rc;
    }
    m->pcm_cmd = cmd;
    imc_cmdgrp *g = nullptr;
    if ((rc = imc_access_cmdgrp_by_hndl(handle, &g)) != 0) {
        imc_destroy_cmd(c, m);
        return rc;
    }
    // The group carries its own copy of the session's flags and error, so adding a command needs
    // no session lock.
    if ((rc = imc_check_sess_ok(g->cgp_ses_flags, g->cgp_ses_error)) == 0) {
        if (g->cgp_cmd_cnt >= IMC_MAX_MEMBERS)
            rc = imc_set_error(IMC_HERE, IMC_E_MAX_CMDS, (int)IMC_MAX_MEMBERS);
        else if ((rc = imc_ordered_cmdgrp_checks(g, cmd, kind, t1, t2)) == 0)
            rc = link_with_events(g, c, m, ed);
    }
    pthread_mutex_unlock(&g->cgp_mutex);
    if (rc != 0) {
        imc_destroy_cmd(c, m);
        return rc;
    }
    return imc_set_no_error(IMC_HERE);
}

int imc_access_sess_iconv_handle(mc_sess_hndl_t handle, cu_iconv_t **cd) {
    imc_session *s = nullptr;
    int rc = imc_access_sess_by_hndl(handle, &s);
    if (rc != 0) return rc;
    // Duplicated under the session lock, so the caller can convert after the session is released.
    // On failure cd is not written.
    if ((rc = imc_check_sess_ok(s->ses_flags, s->ses_error)) == 0)
        cu_iconv_dup_1(s->ses_to_utf8, cd);
    imc_release_sess(s);
    return rc;
}

int imc_access_cmdgrp_iconv_handle(mc_cmdgrp_hndl_t handle, cu_iconv_t **cd) {
    imc_cmdgrp *g = nullptr;
    int rc = imc_access_cmdgrp_by_hndl(handle, &g);
    if (rc != 0) return rc;
    // Uses the group's converter and its copy of the session state, which makes the group's mutex
    // enough.
    if ((rc = imc_check_sess_ok(g->cgp_ses_flags, g->cgp_ses_error)) == 0)
        cu_iconv_dup_1(g->cgp_to_utf8, cd);
    pthread_mutex_unlock(&g->cgp_mutex);
    return rc;
}

int imc_wait_cmdgrp(imc_session *s, imc_cmdgrp *g) {
    // Entered and left with session and group locked. In between the session mutex is given up
    // while asleep, and the group's is held just while a response is handled; the pin keeps the
    // group alive the rest of the time.
    g->cgp_flags |= IMC_CGP_WAITED;
    g->cgp_refcnt++;
    pthread_mutex_unlock(&g->cgp_mutex);
    s->ses_waiting_thread_cnt++;
    wait_ctx w{s, g};
    for (;;) {
        // Pins the session for the sleep, when its mutex is free; wait_cleanup takes this back on
        // a cancellation.
        s->ses_refcnt++;
        // Push and pop have to pair up in one block, so no break or return may go between them;
        // the loop's break comes after both pairs.
        pthread_cleanup_push(wait_cleanup, &w);
        while (imc_list_empty(&g->cgp_recv_queue)) {
            // The deadline lies 2592000 seconds, or 30 days, ahead. The wait's result is ignored:
            // after a timeout or a spurious wakeup the queue is tested again and a new deadline is
            // set.
            struct timespec deadline;
            clock_gettime(CLOCK_REALTIME, &deadline);
            deadline.tv_sec += kWaitSeconds;
            pthread_cond_timedwait(&g->cgp_cond, &s->ses_mutex, &deadline);
        }
        pthread_cleanup_pop(0);
        s->ses_refcnt--;
        // Not null here, as the queue was just seen non-empty and the session has stayed locked
        // since.
        imc_pmsg_rsp_t *e = take_group_entry(s, g);
        pthread_mutex_lock(&g->cgp_mutex);
        // The lock now protects the group, so the pin is dropped for the handling and raised again
        // before the unlock.
        g->cgp_refcnt--;
        pthread_cleanup_push(wait_handle_cleanup, &w);
        imc_handle_cmdgrp_pmsg_rsp(s, g, e, false, true);
        pthread_cleanup_pop(0);
        g->cgp_refcnt++;
        // Read before the unlock. A group may get several responses, so the loop goes on until it
        // is no longer active.
        bool active = g->cgp_flags & IMC_CGP_ACTIVE;
        pthread_mutex_unlock(&g->cgp_mutex);
        if (!active) break;
    }
    session_after_wait(s);
    pthread_mutex_lock(&g->cgp_mutex);
    g->cgp_refcnt--;
    g->cgp_flags |= IMC_CGP_ABANDONED;
    // Being inactive does not mean success: a complete group gives 0, an incomplete one takes its
    // error from the session's state. If the session has no flags set either, nothing explains the
    // end and it counts as an internal error.
    if (g->cgp_flags & IMC_CGP_COMPLETE) return imc_set_no_error(IMC_HERE);
    if (s->ses_flags == 0) return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    return imc_check_sent_cmdgrp(s->ses_flags, s->ses_error);
}

namespace {

struct grp_ctx {
    imc_session *s;
    imc_cmdgrp *g;
};

// Handlers run in reverse order of pushing, so this follows wait_cleanup or wait_handle_cleanup
// and finds both locks held.
void release_grp_cleanup(void *arg) {
    auto *c = static_cast<grp_ctx *>(arg);
    imc_release_cmdgrp_and_sess(c->s, c->g);
}

}  // namespace

int imc_send_cmdgrp_maybe_wait(mc_cmdgrp_hndl_t handle, imc_complete_cb_t cb, void *token) {
    imc_cmdgrp *g = nullptr;
    // The handle is used up from here on, even if the send fails, so a caller can't try again with
    // it.
    int rc = imc_destroy_cmdgrp_hndl(handle, &g);
    if (rc != 0) return rc;
    imc_session *s = lock_group_session(g);
    // An empty group is reported first, then the session's state, then a deadlock, which concerns
    // just a caller that blocks: a null cb means to wait.
    if (g->cgp_cmd_cnt == 0)
        rc = imc_set_error(IMC_HERE, IMC_E_EMPTY_CMDGRP);
    else if ((rc = imc_check_sess_ok(s->ses_flags, s->ses_error)) == 0 && !cb)
        rc = imc_check_cmdgrp_for_deadlock(g);
    // After a successful send the group lets go of its registrations, so its own end does not take
    // them along. On failure the block below destroys them instead.
    if (rc == 0 && (rc = imc_send_cmdgrp(s, g, reinterpret_cast<void *>(cb), token)) == 0)
        imc_disassociate_cmdgrp_reggrp(g);
    if (rc != 0) {
        int undo = imc_unmark_cmdgrp_unregs_pending(s, g);
        // A failed undo takes the place of the code that caused it.
        if (undo != 0) rc = undo;
        imc_unlink_destroy_cmdgrp_reggrp(s, g);
        imc_unlink_cmdgrp(s, g);
    } else if (!cb) {
        grp_ctx c{s, g};
        // Covers a cancellation during the wait. It is popped without running, because the normal
        // path has to save the error before it releases both objects.
        pthread_cleanup_push(release_grp_cleanup, &c);
        rc = imc_wait_cmdgrp(s, g);
        pthread_cleanup_pop(0);
    }
    cu_error_t *err = keep_error(rc);
    imc_release_cmdgrp_and_sess(s, g);
    return end_call(rc, err);
}

extern "C" int mc_send_cmd_grp_1(mc_cmdgrp_hndl_t handle, void (*cb)(mc_sess_hndl_t, int, void *),
                                 void *token) {
    struct {
        mc_cmdgrp_hndl_t h;
        const void *cb;
        const void *t;
    } args{handle, reinterpret_cast<const void *>(cb), token};
    imc_trace_api_entry(33, &args, (int)sizeof(args));
    // Refused before the handle is touched, so the group can still be sent or cancelled. Passed
    // on, a null callback would turn this into a blocking send.
    if (!cb) return trace_send(33, handle, imc_set_error(IMC_HERE, IMC_E_BAD_CALLBACK));
    return trace_send(33, handle, imc_send_cmdgrp_maybe_wait(handle, cb, token));
}

extern "C" int mc_send_cmd_grp_wait_1(mc_cmdgrp_hndl_t handle) {
    imc_trace_api_entry(37, &handle, (int)sizeof(handle));
    return trace_send(37, handle, imc_send_cmdgrp_maybe_wait(handle, nullptr, nullptr));
}

int imc_run_cmd(imc_session *s, hubcp_cmd_hdr_t *cmd, const imc_rsp_desc_t *desc,
                const imc_event_desc_t *ed, bool wait) {
    // The caller has the session locked and it stays so on return; cmd belongs to this function
    // from the start. With wait false it returns once the command is sent.
    imc_cmd *c = nullptr;
    imc_pmsg_cmd_t *m = nullptr;
    int rc = imc_create_cmd(desc, &c, &m);
    if (rc != 0) {
        free_cmd(cmd);
        return rc;
    }
    m->pcm_cmd = cmd;
    imc_cmdgrp *g = nullptr;
    if ((rc = imc_create_cmdgrp(&g)) != 0) {
        imc_destroy_cmd(c, m);
        return rc;
    }
    g->cgp_rsp_handler = imc_cmdgrp_rsp_handler;
    pthread_mutex_lock(&g->cgp_mutex);
    if ((rc = imc_link_cmdgrp(s, g)) != 0) {
        pthread_mutex_unlock(&g->cgp_mutex);
        imc_destroy_cmd(c, m);
        imc_destroy_cmdgrp(g);
        return rc;
    }
    uint32_t word = cmd->hubcp_cmd_word;
    // A command that could not be linked is not the group's and is destroyed here; once linked, it
    // is left to the group. Registrations follow the link here, while link_with_events records
    // them before it.
    if ((rc = imc_link_cmd(g, c, m)) != 0) imc_destroy_cmd(c, m);
    if (rc == 0 && (word & HUBCP_CMD_FLAG_REGISTRATION)) rc = imc_run_event_reg_cmd(s, g, m, ed);
    if (rc == 0 && (word & HUBCP_CMD_FLAG_UNREGISTRATION)) rc = imc_run_event_unreg_cmd(s, g, m);
    if (rc == 0 && wait) rc = imc_check_cmdgrp_for_deadlock(g);
    if (rc == 0 && (rc = imc_send_cmdgrp(s, g, nullptr, nullptr)) == 0)
        imc_disassociate_cmdgrp_reggrp(g);
    if (rc != 0) {
        // The undo may set another error, so the first one is put back and rc is kept, unlike in
        // imc_send_cmdgrp_maybe_wait. Testing the count skips the undo when nothing is marked.
        cu_error_t *e = keep_error(rc);
        if (g->cgp_unreg_cnt > 0) imc_unmark_cmdgrp_unregs_pending(s, g);
        if (e) {
            cu_pset_error_1(e);
            cu_rel_error_1(e);
        }
        imc_unlink_destroy_cmdgrp_reggrp(s, g);
        imc_unlink_cmdgrp(s, g);
    } else if (wait) {
        // Covers the group alone, as the session is the caller's to release, also on a
        // cancellation.
        pthread_cleanup_push(release_grp_only_cleanup, g);
        rc = imc_wait_cmdgrp(s, g);
        pthread_cleanup_pop(0);
    } else {
        // Leaves the same two flags as a finished imc_wait_cmdgrp, since nobody will wait for this
        // group.
        g->cgp_flags |= IMC_CGP_WAITED | IMC_CGP_ABANDONED;
    }
    uint32_t refs = g->cgp_refcnt;
    pthread_mutex_unlock(&g->cgp_mutex);
    if (refs == 0) imc_destroy_cmdgrp(g);
    return rc;
}

int imc_run_client_cmd(mc_sess_hndl_t handle, hubcp_cmd_hdr_t *cmd, const imc_rsp_desc_t *desc,
                       const imc_event_desc_t *ed) {
    int rc = check_desc(cmd, desc, ed);
    if (rc != 0) return rc;
    imc_session *s = nullptr;
    if ((rc = access_sess_for_group(handle, &s)) != 0) {
        // A failed check_desc has already freed cmd, but here it is still owned and has to be
        // freed.
        free_cmd(cmd);
        return rc;
    }
    sess_ctx sc{s};
    // Pushed ahead of the group's handler in imc_run_cmd, so on a cancellation it runs last and
    // unlocks the session after the group is dealt with.
    pthread_cleanup_push(release_sess_cleanup, &sc);
    rc = imc_run_cmd(s, cmd, desc, ed, true);
    pthread_cleanup_pop(0);
    // Saved first because the release may end the session and change the thread's error on the
    // way.
    cu_error_t *err = keep_error(rc);
    imc_release_sess(s);
    return end_call(rc, err);
}
