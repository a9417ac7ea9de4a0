// mc_session: starting and ending sessions with hubd, and the two session
// commands (start-session and authenticate) with their responses.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "cmdgrp.h"
#include "commpath.h"
#include "dispatch.h"
#include "errors.h"
#include "handles.h"
#include "rdwr.h"
#include "trace.h"

// Starts a session by opening the path to the daemon, creating the reader and writer threads,
// running one start-session command and then authenticate commands until the security layer
// reports it is done. Each command is built, run through run_step and its record consumed by the
// matching proc_rsp function, which also frees it. The session mutex is held through the start,
// except while the handle is reserved. Ending a session disables the handle first, then stops the
// threads and destroys the session once no reference is left.
#define IMC_UNIT "mc_session"

namespace {

// The library's own record of a session step response.
struct sess_step_rsp {
    mc_errnum_t ssr_error;
    void *ssr_sec_data;  // inside the protocol response, or null
    uint32_t ssr_sec_length;
};

// Adds 7 and clears the low three bits: 61 becomes 68 and then 64, while 64 stays 64.
uint64_t round8(uint64_t n) { return (n + 7u) & ~7ull; }

// A zeroed session command of used bytes rounded up to 8, its common prefix
// written; 2610-624 past 2^32 - 1 bytes.
int alloc_session_cmd(uint64_t used, uint32_t word, hubcp_cmd_hdr_t **out) {
    // Checked in 64 bits before the size is narrowed: 0xFFFFFFF9 bytes would round up to 2^32,
    // which becomes 0 in 32 bits.
    if (round8(used) > 0xFFFFFFFFull) return imc_set_error(IMC_HERE, IMC_E_TOO_LARGE);
    auto size = (uint32_t)round8(used);
    auto *c = static_cast<hubcp_cmd_hdr_t *>(calloc(1, size));
    if (!c) return imc_set_error(IMC_HERE, IMC_E_NOMEM);
    c->hubcp_cmd_length = size;
    c->hubcp_cmd_word = word;
    c->hubcp_cmd_id = HUBCP_NO_ID;
    c->hubcp_reg_id = HUBCP_NO_ID;
    c->hubcp_data_offset = HUBCP_NO_OFFSET;
    *out = c;
    return 0;
}

// Undoes bld_step_rsp: the nth response in the list belongs to the nth record, so both are walked
// in step. The security data has no free of its own, since it lies inside the protocol response.
int free_step_rsp(imc_clnt_rsp *b) {
    auto *rec = static_cast<sess_step_rsp *>(b->first());
    uint32_t n = 0;
    while (imc_link *l = imc_list_first(&b->crsp_rsps)) {
        imc_list_remove(l);
        auto *e = IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link);
        if (!e->prl_rsp || e->prl_rsp->hubcp_rsp_length < sizeof(hubcp_session_rsp_t)) {
            imc_free_pmsg_rsp(e);
            return imc_set_error(IMC_HERE, IMC_E_BAD_RSP_PTR);
        }
        // The error is released with the help of the protocol response, so this has to come before
        // the response is freed.
        imc_free_clnt_rsp_error(&rec[n].ssr_error, e->prl_rsp);
        imc_free_pmsg_rsp(e);
        n++;
    }
    if (n != b->crsp_rsp_cnt) return imc_set_error(IMC_HERE, IMC_E_BAD_RSP_PTR);
    return 0;
}

// Fills one record per response in list order. The free routine is installed before any step that
// can fail, because step_rsp_ptr frees the whole response when the build fails.
int bld_step_rsp(cu_iconv_t *cd, imc_clnt_rsp *b) {
    b->crsp_free = free_step_rsp;
    auto *rec = static_cast<sess_step_rsp *>(b->first());
    uint32_t n = 0;
    for (imc_link *l = b->crsp_rsps.link_fwd_p; l != &b->crsp_rsps; l = l->link_fwd_p, n++) {
        auto *e = IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link);
        auto *r = reinterpret_cast<hubcp_session_rsp_t *>(e->prl_rsp);
        if (!r || r->hubcp_hdr.hubcp_rsp_length < sizeof(hubcp_session_rsp_t))
            return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
        int rc =
            imc_bld_clnt_rsp_error(cd, &r->hubcp_hdr, &r->hubcp_hdr.hubcp_error, &rec[n].ssr_error);
        if (rc != 0) return rc;
        if (r->hubcp_sec_offset == HUBCP_NO_OFFSET) {
            rec[n].ssr_sec_data = nullptr;
        } else {
            // Offset and length come from the message, so the range is checked against the
            // response before a pointer is made from it.
            if (!imc_rsp_holds(&r->hubcp_hdr, r->hubcp_sec_offset, r->hubcp_sec_length))
                return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
            // Points into the response without copying, so it is valid only until the record is
            // freed.
            rec[n].ssr_sec_data = reinterpret_cast<char *>(r) + r->hubcp_sec_offset;
        }
        rec[n].ssr_sec_length = r->hubcp_sec_length;
    }
    if (n != b->crsp_rsp_cnt) return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    return 0;
}

// The pointer builder of both session commands.
int step_rsp_ptr(cu_iconv_t *cd, imc_clnt_rsp *b, void *rsp_ptr, void *count_ptr) {
    int rc = 0;
    // A session command is answered by exactly one response, and its caller passes no place for a
    // count.
    if (count_ptr || b->crsp_rsp_cnt != 1)
        rc = imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    else
        rc = bld_step_rsp(cd, b);
    // The response is freed here and rsp_ptr is left unwritten, so the null that run_step stored
    // stays in place.
    if (rc != 0) {
        imc_free_clnt_rsp(b->first());
        return rc;
    }
    *static_cast<void **>(rsp_ptr) = b->first();
    return 0;
}

// Describes a single record whose address is to be stored through where. The builder is stored
// under a generic function type and must be cast back to its real type before it is called.
imc_rsp_desc_t step_desc(sess_step_rsp **where) {
    imc_rsp_desc_t d{};
    d.rd_form = IMC_RSP_SINGLE_PTR;
    d.rd_ptr_builder = reinterpret_cast<void (*)()>(step_rsp_ptr);
    d.rd_record_size = sizeof(sess_step_rsp);
    d.rd_target1 = where;
    return d;
}

int locale_error(int code) {
    return imc_set_error(IMC_HERE, code == 6 ? IMC_E_NOMEM : IMC_E_INTERNAL);
}

// Lays out the fixed part, locale info, optional mechanism list and program name in that order.
// The locale info is sized first and built in place later, because the command has to be allocated
// in between.
int start_session_create_pcmd(imc_session *s, hubcp_cmd_hdr_t **out) {
    void *mechs = nullptr;
    uint32_t mechs_len = 0;
    int32_t mech_count = 0;
    int rc = imc_sec_get_auth_methods(s, &mechs, &mechs_len, &mech_count);
    if (rc != 0) return rc;
    int cats = s->ses_cat_count, items = s->ses_item_count;
    pv_pmsg_len_t locale_len = 0;
    rc = pv_pmsg_size_protocol_locale_info_1(&cats, s->ses_categories, s->ses_cat_names, &items,
                                             s->ses_items, s->ses_item_values, &locale_len);
    if (rc != 0) return locale_error(rc);
    // A list is sent only when there is more than one mechanism; otherwise the command says so
    // with HUBCP_NO_OFFSET and length 0.
    bool send_mechs = mech_count > 1 && mechs_len > 0;
    char prog[40];
    imc_get_progname(prog, sizeof prog);
    // The terminating null is counted and copied too.
    uint64_t name_len = strlen(prog) + 1;
    uint64_t used = sizeof(hubcp_start_session_cmd_t) + (uint64_t)locale_len +
                    (send_mechs ? mechs_len : 0) + name_len;
    hubcp_cmd_hdr_t *hdr = nullptr;
    if ((rc = alloc_session_cmd(used, HUBCP_CMD_START_SESSION, &hdr)) != 0) return rc;
    auto *c = reinterpret_cast<hubcp_start_session_cmd_t *>(hdr);
    c->hubcp_pid = (int64_t)s->ses_pid;
    c->hubcp_start_sec = (int64_t)(int32_t)s->ses_start_sec;
    c->hubcp_start_usec = s->ses_start_usec;
    // The group id is in the upper 16 bits and the member id in the lower 16: 0x00050007 is group
    // 5, member 7.
    c->hubcp_group_id_mask = 0x0000FFFFu;
    c->hubcp_group_id_shift = 16;
    c->hubcp_member_id_mask = 0x0000FFFFu;
    c->hubcp_member_id_shift = 0;
    c->hubcp_session_opts = s->ses_options;
    char *base = reinterpret_cast<char *>(c);
    uint32_t at = HUBCP_START_SESSION_LOCALE_OFFSET;
    cats = 0;
    items = 0;
    rc = pv_pmsg_build_protocol_locale_info_1(
        &cats, s->ses_categories, s->ses_cat_names, &items, s->ses_items, s->ses_item_values,
        reinterpret_cast<pv_pmsg_locale_info_t *>(base + at), locale_len);
    if (rc != 0) {
        free(c);
        return locale_error(rc);
    }
    c->hubcp_locale_offset = at;
    c->hubcp_locale_length = locale_len;
    at += locale_len;
    if (send_mechs) {
        memcpy(base + at, mechs, mechs_len);
        c->hubcp_mechs_offset = at;
        c->hubcp_mechs_length = mechs_len;
        at += mechs_len;
    } else {
        c->hubcp_mechs_offset = HUBCP_NO_OFFSET;
        c->hubcp_mechs_length = 0;
    }
    memcpy(base + at, prog, name_len);
    c->hubcp_prog_name_offset = at;
    at += (uint32_t)name_len;
    // Compares with the unrounded sum, as the padding up to 8 is not part of any field. It also
    // fails if the locale offset, where at began, differs from the size of the fixed part, where
    // used began.
    if (at != used) {
        free(c);
        return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    }
    *out = &c->hubcp_hdr;
    return 0;
}

// Puts the credentials directly behind the fixed part. A null buffer and a zero length are treated
// alike: the command is still sent, but marked as carrying none.
int authenticate_create_pcmd(imc_session *s, hubcp_cmd_hdr_t **out) {
    void *buf = nullptr;
    uint32_t len = 0;
    int rc = imc_sec_get_client_creds(s, &buf, &len);
    if (rc != 0) return rc;
    bool with = buf && len > 0;
    uint64_t used = sizeof(hubcp_authenticate_cmd_t) + (with ? len : 0);
    hubcp_cmd_hdr_t *hdr = nullptr;
    if ((rc = alloc_session_cmd(used, HUBCP_CMD_AUTHENTICATE, &hdr)) != 0) return rc;
    auto *c = reinterpret_cast<hubcp_authenticate_cmd_t *>(hdr);
    if (with) {
        c->hubcp_creds_offset = sizeof(hubcp_authenticate_cmd_t);
        c->hubcp_creds_length = len;
        memcpy(c + 1, buf, len);
    } else {
        c->hubcp_creds_offset = HUBCP_NO_OFFSET;
        c->hubcp_creds_length = 0;
    }
    *out = &c->hubcp_hdr;
    return 0;
}

// The daemon's refusals that name a failed security routine of its own.
int daemon_sec_error(const mc_errnum_t &e) {
    // The argument types are checked before the union is read; anything but a non-null string
    // followed by an int becomes the general internal error.
    if (e.mc_arg_count == 2 && e.mc_args && e.mc_args[0].cu_arg_type == CU_ERROR_ARG_CHAR_STR &&
        e.mc_args[1].cu_arg_type == CU_ERROR_ARG_INT && e.mc_args[0].cu_arg_value.cu_arg_char_str)
        return imc_set_error(IMC_HERE, IMC_E_SEC_DAEMON, e.mc_args[0].cu_arg_value.cu_arg_char_str,
                             e.mc_args[1].cu_arg_value.cu_arg_int);
    return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
}

// Frees the record; a failure of the free replaces no earlier error.
int free_step(sess_step_rsp *r, int rc) {
    if (rc != 0) {
        imc_free_clnt_rsp(r);
        return rc;
    }
    // With no earlier error, the result of the free becomes the result of the whole step.
    return imc_free_internal_response(r);
}

// Consumes the record on every path. The security data is used before free_step runs, since it
// lies in the response freed there.
int start_session_proc_rsp(imc_session *s, sess_step_rsp *r) {
    int rc;
    switch ((uint32_t)r->ssr_error.mc_errnum) {
        case 0:
            rc = imc_sec_reconcile_auth_methods(s, r->ssr_sec_data, r->ssr_sec_length);
            break;
        case 0x70001:
            rc = daemon_sec_error(r->ssr_error);
            break;
        default:
            rc = imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    }
    return free_step(r, rc);
}

// Consumes the record like start_session_proc_rsp. Only the success case passes done on; each
// refusal returns an error, which ends the caller's loop just as well.
int authenticate_proc_rsp(imc_session *s, sess_step_rsp *r, bool *done) {
    int rc;
    switch ((uint32_t)r->ssr_error.mc_errnum) {
        case 0:
            rc = imc_sec_authenticate_server(s, r->ssr_sec_data, r->ssr_sec_length, done);
            break;
        case 0x70001:
            rc = daemon_sec_error(r->ssr_error);
            break;
        case 0x70002:
            rc = imc_set_error(IMC_HERE, IMC_E_NOT_AUTHENTICATED);
            break;
        case 0x70003:
            rc = imc_set_error(IMC_HERE, IMC_E_NOT_AUTHORIZED);
            break;
        default:
            rc = imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    }
    return free_step(r, rc);
}

// Runs one session command and waits for its record.
int run_step(imc_session *s, hubcp_cmd_hdr_t *cmd, sess_step_rsp **rec) {
    *rec = nullptr;
    imc_rsp_desc_t d = step_desc(rec);
    int rc = imc_run_cmd(s, cmd, &d, nullptr, true);
    // An interrupted wait during the start means that no session came about, so the caller gets
    // that error instead.
    if (rc == IMC_E_SENT_INTERRUPTED) rc = imc_set_error(IMC_HERE, IMC_E_NO_SESSION);
    // The record may already have been stored when the run fails. It is freed and cleared here, so
    // callers own a record only when 0 is returned.
    if (rc != 0 && *rec) {
        imc_free_clnt_rsp(*rec);
        *rec = nullptr;
    }
    return rc;
}

// Stops and lets go of a session whose start failed.
void abandon_start(imc_session *s) {
    // Entered with the session mutex held and returns with it released; the session may be gone by
    // then, so callers must not touch it afterwards.
    imc_session_cancel_wait_rdwr_threads(s);
    pthread_t ids[2];
    int n = 2;
    imc_session_identify_rdwr_threads(s, IMC_THREAD_CANCELLED, ids, &n);
    // Copied under the mutex, because the session may not be read once it is unlocked.
    uint32_t refs = s->ses_refcnt;
    if (refs == 0 && s->ses_comm_refcnt == 0) imc_close_commpath(s);
    pthread_mutex_unlock(&s->ses_mutex);
    if (refs == 0) imc_destroy_sess(s);
    // Joined last and from local copies of the ids: the mutex is free by now, so a thread that
    // needs it to finish can do so.
    imc_session_join_rdwr_threads(ids, n);
}

// Tells the cancellation handler how far the start has come: cmd_built is false while the path is
// being opened and true once the threads and the first command exist.
struct start_ctx {
    imc_session *s;
    bool cmd_built;
};

// Runs if the calling thread is cancelled while the path is opened or a command is awaited. Both
// branches release the session mutex, so it must be held on entry.
void start_cleanup(void *arg) {
    auto *c = static_cast<start_ctx *>(arg);
    imc_session *s = c->s;
    imc_sec_cleanup_session(s);
    if (!c->cmd_built) {
        imc_close_commpath(s);
        pthread_mutex_unlock(&s->ses_mutex);
        imc_destroy_sess(s);
    } else {
        abandon_start(s);
    }
    if (imc_tr_any(IMC_TR_THREAD)) tr_record_id_1(IMC_TRACE_COMPONENT, 716);
}

// Traces the exit and passes rc through, so each return of mc_start_session_1 can be wrapped in
// it.
int start_exit(int rc, mc_sess_hndl_t h) {
    if (imc_tr_exact_148(IMC_TR_API)) {
        unsigned l = imc_tr_level(IMC_TR_API);
        if (l == 1)
            tr_record_id_1(IMC_TRACE_COMPONENT, 7);
        else
            tr_record_data_1(IMC_TRACE_COMPONENT, 8, 2, &rc, (int)sizeof rc, &h, (int)sizeof h);
    }
    return rc;
}

}  // namespace

extern "C" int mc_start_session_1(pv_contact_t *contacts, pv_uint32_t count,
                                  mc_session_opts_t options, mc_sess_hndl_t *out) {
    imc_trace_register_once();
    struct {
        const void *c;
        pv_uint32_t n;
        mc_session_opts_t o;
        const void *h;
    } args{contacts, count, options, out};
    imc_trace_api_entry(5, &args, (int)sizeof args);
    if (imc_tr_level(IMC_TR_API) == 8) {
        imc_trace_contact_array(contacts, count);
        imc_trace_session_option(options);
    }
    if (!out) return start_exit(imc_set_error(IMC_HERE, IMC_E_INTERNAL), MC_NO_HANDLE);
    int rc = imc_dispatch_thread_data_enable(nullptr);
    if (rc != 0) return start_exit(rc, MC_NO_HANDLE);
    imc_session *s = nullptr;
    rc = imc_create_sess(&s);
    if (rc != 0) return start_exit(rc, MC_NO_HANDLE);
    pthread_mutex_lock(&s->ses_mutex);
    if ((rc = imc_set_session_i18n_info(s)) == 0) {
        s->ses_pid = (int32_t)getpid();
        rc = imc_sec_start_session(s);
    }
    if (rc != 0) {
        pthread_mutex_unlock(&s->ses_mutex);
        imc_destroy_sess(s);
        return start_exit(rc, MC_NO_HANDLE);
    }
    start_ctx ctx{s, false};
    // Push and pop are macros that open and close one block, so they must stay paired in the same
    // scope; the 0 removes the handler without running it.
    pthread_cleanup_push(start_cleanup, &ctx);
    rc = imc_open_commpath(s, contacts, count);
    pthread_cleanup_pop(0);
    if (rc == 0 && (rc = imc_set_session_time(s)) != 0) imc_close_commpath(s);
    if (rc != 0) {
        imc_sec_cleanup_session(s);
        imc_close_commpath(s);
        pthread_mutex_unlock(&s->ses_mutex);
        imc_destroy_sess(s);
        return start_exit(rc, MC_NO_HANDLE);
    }
    s->ses_options = options;
    rc = imc_session_create_rdwr_threads(s);
    // Remembered separately, because rc is overwritten by the steps that follow.
    bool threads = rc == 0;
    hubcp_cmd_hdr_t *cmd = nullptr;
    sess_step_rsp *rec = nullptr;
    if (rc == 0 && (rc = start_session_create_pcmd(s, &cmd)) == 0) {
        // Set before the handler is pushed again, so that a cancellation from here on also stops
        // the threads.
        ctx.cmd_built = true;
        pthread_cleanup_push(start_cleanup, &ctx);
        rc = run_step(s, cmd, &rec);
        pthread_cleanup_pop(0);
        if (rc == 0) rc = start_session_proc_rsp(s, rec);
    }
    // One round sends our credentials and handles the server's answer, as often as the mechanism
    // needs. If start-session failed, rc is already nonzero and no round runs.
    for (bool done = false; rc == 0 && !done;) {
        if ((rc = authenticate_create_pcmd(s, &cmd)) != 0) break;
        pthread_cleanup_push(start_cleanup, &ctx);
        rc = run_step(s, cmd, &rec);
        pthread_cleanup_pop(0);
        if (rc == 0) rc = authenticate_proc_rsp(s, rec, &done);
    }
    imc_sec_cleanup_session(s);
    if (!threads && s->ses_comm_refcnt == 0) imc_close_commpath(s);
    mc_sess_hndl_t h = MC_NO_HANDLE;
    if (rc == 0) {
        // The handle table's mutex comes before the session's: the pin keeps
        // the session while it is unlocked and becomes the entry's reference.
        s->ses_refcnt++;
        pthread_mutex_unlock(&s->ses_mutex);
        rc = imc_reserve_sess_hndl(&h, s);
        pthread_mutex_lock(&s->ses_mutex);
        // On failure the pin has to be dropped before abandon_start, which destroys the session
        // only when the count is 0.
        if (rc == 0)
            s->ses_hndl = h;
        else
            s->ses_refcnt--;
    }
    if (rc != 0) {
        abandon_start(s);
        return start_exit(rc, MC_NO_HANDLE);
    }
    pthread_mutex_unlock(&s->ses_mutex);
    *out = h;
    imc_set_no_error(IMC_HERE);
    return start_exit(0, h);
}

// The handle is disabled first, so a failure there leaves nothing to undo. On success the session
// comes back with its mutex held, which is released below.
extern "C" int mc_end_session_1(mc_sess_hndl_t handle) {
    imc_trace_api_entry(9, &handle, (int)sizeof handle);
    imc_session *s = nullptr;
    int rc = imc_disable_sess_hndl(handle, &s);
    if (rc != 0) {
        imc_trace_api_exit(9, rc);
        return rc;
    }
    s->ses_flags |= IMC_SES_ENDED;
    imc_ses_pipe_destroy(s);
    imc_session_cancel_wait_rdwr_threads(s);
    pthread_t ids[2];
    int n = 2;
    imc_session_identify_rdwr_threads(s, IMC_THREAD_CANCELLED, ids, &n);
    // Active groups are destroyed only when the reader has ended and no thread is dispatching or
    // waiting, since those could still be using them.
    if (s->ses_reader_state == IMC_THREAD_ENDED && s->ses_dispatching_thread_cnt == 0 &&
        s->ses_waiting_thread_cnt == 0)
        imc_unlink_destroy_sess_active_cmdgrps(s);
    uint32_t refs = s->ses_refcnt;
    if (refs == 0) imc_unlink_destroy_sess_reggrps(s);
    pthread_mutex_unlock(&s->ses_mutex);
    if (refs == 0) imc_destroy_sess(s);
    // The ids are local copies, so the join works even when the session has just been destroyed.
    imc_session_join_rdwr_threads(ids, n);
    imc_set_no_error(IMC_HERE);
    imc_trace_api_exit(9, 0);
    return 0;
}
