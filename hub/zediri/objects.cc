// mc_ds_utils: create, link, unlink and destroy the control blocks.
#include "objects.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "errors.h"
#include "handles.h"
#include "rsp_pool.h"

// Builds and tears down the zero-filled control blocks for sessions, command groups, commands,
// registration groups and registrations, together with their message and response records.
// Creation leaves a block without an id; linking enters it in its parent's id table and adjusts
// the counts; unlinking undoes that, and destruction asserts that the id is gone. Responses can
// sit on two intrusive lists at once, through a prime and a second link, and the session and group
// counters must follow each removal. The freeing helpers ignore records that are still linked, so
// callers take a record off its lists first.
#define IMC_UNIT "mc_ds_utils"

void imc_assert_failed(const char *what, const char *file, int line) {
    fprintf(stderr, "libpv_mc: internal invariant \"%s\" broken at %s:%d\n", what, file, line);
    abort();
}

// An empty list is a head pointing at itself in both directions, so append and remove need no
// special case for the ends. A zero-filled head is not yet a list and has to pass through here
// first.
void imc_list_init(imc_link *head) { head->link_fwd_p = head->link_back_p = head; }
bool imc_list_empty(const imc_link *head) { return head->link_fwd_p == head; }
// The new link takes the old tail from the head before the head is repointed. On an empty list the
// old tail is the head itself, so the third assignment sets the head's forward pointer.
void imc_list_append(imc_link *head, imc_link *link) {
    link->link_back_p = head->link_back_p;
    link->link_fwd_p = head;
    head->link_back_p->link_fwd_p = link;
    head->link_back_p = link;
}
// The link must be on a list, since both neighbours are written through. Nulling its pointers
// returns it to the state calloc gives, which is how the rest of the code tells that a record is
// off a list.
void imc_list_remove(imc_link *link) {
    link->link_back_p->link_fwd_p = link->link_fwd_p;
    link->link_fwd_p->link_back_p = link->link_back_p;
    link->link_fwd_p = link->link_back_p = nullptr;
}
imc_link *imc_list_first(imc_link *head) {
    return imc_list_empty(head) ? nullptr : head->link_fwd_p;
}

namespace {

// Translates a pthread error number into a library error. The place comes from the caller, so the
// error is recorded against the failing step and not against this helper.
int sync_error(imc_place place, int rc) {
    if (rc == ENOMEM) return imc_set_error(place, IMC_E_NOMEM);
    if (rc == EAGAIN) return imc_set_error(place, IMC_E_NORESOURCE);
    return imc_set_error(place, IMC_E_INTERNAL);
}

// The id tables report memory exhaustion as -2; other failures become internal errors.
int heap_error(imc_place place, int rc) {
    return imc_set_error(place, rc == -2 ? IMC_E_NOMEM : IMC_E_INTERNAL);
}

// Markers are embedded in their owner and lack IMC_PRL_ALLOCATED, so imc_free_pmsg_rsp leaves them
// alone even when a queue sweep passes them to it.
void init_marker(imc_pmsg_rsp_t *m, uint32_t flags) {
    *m = imc_pmsg_rsp_t{};
    m->prl_flags = flags;
    m->prl_id = HUBCP_NO_ID;
}

// The stored object is read as if it were a handle, so a record filed in these trees must begin
// with its resource handle key.
int rsrc_cmp(const void *key, const void *object) {
    return cu_rsrc_hndl_cmp_1(static_cast<const pv_resource_handle_t *>(key),
                              static_cast<const pv_resource_handle_t *>(object));
}

// The session and group locks are held for a few hundred nanoseconds at a
// time by the reader and every dispatching thread: a waiter spins a little
// before it sleeps, or each hand-over between dispatchers costs a futex
// sleep and wake-up that is longer than the work the lock guards.
int init_busy_mutex(pthread_mutex_t *m) {
    pthread_mutexattr_t a;
    int rc = pthread_mutexattr_init(&a);
    if (rc != 0) return rc;
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
    rc = pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
    return rc;
}

}  // namespace

// Returns 0 and hands the caller an unlinked session, or returns an error with everything undone
// and the output untouched.
int imc_create_sess(imc_session **out) {
    auto *s = static_cast<imc_session *>(calloc(1, sizeof(imc_session)));
    if (!s) return imc_set_error(IMC_HERE, IMC_E_NOMEM);
    s->ses_magic = IMC_SESS_MAGIC;
    int rc = init_busy_mutex(&s->ses_mutex);
    if (rc != 0) {
        free(s);
        return sync_error(IMC_HERE, rc);
    }
    s->ses_hndl = MC_NO_HANDLE;
    // Zero is a valid descriptor, so the zero fill from calloc cannot stand for "not open"; -1
    // does.
    s->ses_socket = -1;
    s->ses_pipe_fds[0] = s->ses_pipe_fds[1] = -1;
    int err = 0;
    // The step is raised just before each later attempt, so its value counts the initialisations
    // that have succeeded. If the registration group table fails, step is 2, and the cleanup
    // releases the command group table and then the thread condition, but not the table that
    // failed.
    int step = 0;
    if ((rc = pthread_cond_init(&s->ses_thread_cond, nullptr)) != 0) {
        err = sync_error(IMC_HERE, rc);
    } else if (step = 1, (rc = ih_init(&s->ses_cmdgrps, IMC_ID_TABLE_MAX)) != 0) {
        err = heap_error(IMC_HERE, rc);
    } else if (step = 2, (rc = ih_init(&s->ses_reggrps, IMC_ID_TABLE_MAX)) != 0) {
        err = heap_error(IMC_HERE, rc);
    } else if (step = 3, (rc = pthread_cond_init(&s->ses_send_cond, nullptr)) != 0) {
        err = sync_error(IMC_HERE, rc);
    } else if (step = 4, (rc = pthread_cond_init(&s->ses_recv_cond, nullptr)) != 0) {
        err = sync_error(IMC_HERE, rc);
    }
    if (err != 0) {
        if (step >= 4) pthread_cond_destroy(&s->ses_send_cond);
        if (step >= 3) ih_clean(&s->ses_reggrps);
        if (step >= 2) ih_clean(&s->ses_cmdgrps);
        if (step >= 1) pthread_cond_destroy(&s->ses_thread_cond);
        pthread_mutex_destroy(&s->ses_mutex);
        free(s);
        return err;
    }
    imc_list_init(&s->ses_send_queue);
    imc_list_init(&s->ses_recv_queue);
    *out = s;
    return 0;
}

// The caller must have drained the session: no references, linked groups, received responses or
// dispatching threads may remain, and the pipe must be gone. Commands still waiting to be sent are
// the exception and are discarded here. The mutex must not be held.
void imc_destroy_sess(imc_session *s) {
    IMC_ASSERT(s->ses_magic == IMC_SESS_MAGIC);
    IMC_ASSERT(s->ses_refcnt == 0 && s->ses_comm_refcnt == 0 && !s->ses_security);
    IMC_ASSERT(s->ses_cmdgrp_cnt == 0 && s->ses_cmdgrp_active_cnt == 0);
    IMC_ASSERT(s->ses_reggrp_cnt == 0 && s->ses_events_active_cnt == 0);
    IMC_ASSERT(s->ses_recv_queue_cnt == 0 && imc_list_empty(&s->ses_recv_queue));
    IMC_ASSERT(s->ses_dispatching_thread_cnt == 0 && s->ses_waiting_thread_cnt == 0);
    IMC_ASSERT(!s->ses_pipe_exists);
    pthread_mutex_destroy(&s->ses_mutex);
    if (s->ses_hndl != MC_NO_HANDLE) imc_destroy_sess_hndl(s->ses_hndl);
    if (s->ses_error) cu_rel_error_1(s->ses_error);
    if (s->ses_to_utf8) cu_iconv_close_1(s->ses_to_utf8);
    if (s->ses_from_utf8) cu_iconv_close_1(s->ses_from_utf8);
    if (s->ses_contact) {
        free(s->ses_contact->point.IP_point.name);
        free(s->ses_contact);
    }
    cu_rel_locale_info_1(s->ses_categories, s->ses_cat_names, s->ses_items, s->ses_item_values,
                         s->ses_codeset);
    pthread_cond_destroy(&s->ses_thread_cond);
    ih_clean(&s->ses_cmdgrps);
    ih_clean(&s->ses_reggrps);
    while (imc_link *l = imc_list_first(&s->ses_send_queue)) {
        // Unlinking comes first because imc_free_pmsg_cmdgrp returns without freeing a message
        // that is still queued.
        imc_list_remove(l);
        s->ses_send_queue_cnt--;
        imc_free_pmsg_cmdgrp(IMC_CONTAINER(l, imc_pmsg_cmdgrp_t, pcg_link));
    }
    IMC_ASSERT(s->ses_send_queue_cnt == 0);
    pthread_cond_destroy(&s->ses_send_cond);
    pthread_cond_destroy(&s->ses_recv_cond);
    // Clearing the magic makes the assertion in a second destroy fail if the memory still holds
    // this value.
    s->ses_magic = 0;
    free(s);
}

// Turns session state into a return code, zero meaning usable. The order of tests sets the
// priority: with both FAILED and ENDED set, a stored error wins, but without one the result is
// IMC_E_ENDED. Any other non-zero flags count as interrupted.
int imc_check_sess_ok(uint32_t flags, cu_error_t *error) {
    if (flags == 0) return 0;
    if ((flags & IMC_SES_FAILED) && error) return imc_pset_error(IMC_HERE, error);
    if (flags & IMC_SES_ENDED) return imc_set_error(IMC_HERE, IMC_E_ENDED);
    if (flags & IMC_SES_FAILED) return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    return imc_set_error(IMC_HERE, IMC_E_INTERRUPTED);
}

// Same priorities as imc_check_sess_ok, but the ended and interrupted cases get the codes for a
// command group that was already sent.
int imc_check_sent_cmdgrp(uint32_t flags, cu_error_t *error) {
    if (flags == 0) return 0;
    if ((flags & IMC_SES_FAILED) && error) return imc_pset_error(IMC_HERE, error);
    if (flags & IMC_SES_ENDED) return imc_set_error(IMC_HERE, IMC_E_SENT_ENDED);
    if (flags & IMC_SES_FAILED) return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    return imc_set_error(IMC_HERE, IMC_E_SENT_INTERRUPTED);
}

// On success the group owns an empty message and has no id, session or references; imc_link_cmdgrp
// supplies those.
int imc_create_cmdgrp(imc_cmdgrp **out) {
    auto *g = static_cast<imc_cmdgrp *>(calloc(1, sizeof(imc_cmdgrp)));
    if (!g) return imc_set_error(IMC_HERE, IMC_E_NOMEM);
    g->cgp_magic = IMC_CMDGRP_MAGIC;
    int rc = init_busy_mutex(&g->cgp_mutex);
    if (rc != 0) {
        free(g);
        return sync_error(IMC_HERE, rc);
    }
    g->cgp_cmdgrp_hndl = g->cgp_sess_hndl = MC_NO_HANDLE;
    g->cgp_cmdgrp_id = IMC_NO_ID;
    int err = 0;
    int step = 0;
    g->cgp_msg = static_cast<imc_pmsg_cmdgrp_t *>(calloc(1, sizeof(imc_pmsg_cmdgrp_t)));
    if (!g->cgp_msg) {
        err = imc_set_error(IMC_HERE, IMC_E_NOMEM);
    } else if (imc_list_init(&g->cgp_msg->pcg_cmds), step = 1,
               (rc = ih_init(&g->cgp_cmds, IMC_ID_TABLE_MAX)) != 0) {
        err = heap_error(IMC_HERE, rc);
    } else if (step = 2, rst_init(&g->cgp_rsrc_hndls, rsrc_cmp, imc_rsrc_hndl_rsps_clean) != 0) {
        err = imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    } else if (step = 3, (rc = pthread_cond_init(&g->cgp_cond, nullptr)) != 0) {
        err = sync_error(IMC_HERE, rc);
    }
    if (err != 0) {
        if (step >= 2) ih_clean(&g->cgp_cmds);
        free(g->cgp_msg);
        pthread_mutex_destroy(&g->cgp_mutex);
        free(g);
        return err;
    }
    imc_list_init(&g->cgp_orphans);
    imc_list_init(&g->cgp_recv_queue);
    init_marker(&g->cgp_orphans_rsp_link, 0);
    init_marker(&g->cgp_rsp_link, 0);
    *out = g;
    return 0;
}

// The limit and the table insertion are tested before anything else changes, so a failed link
// leaves the counts and the group as they were. The link holds a reference on both sides: one on
// the group and one on the session.
int imc_link_cmdgrp(imc_session *s, imc_cmdgrp *g) {
    if (s->ses_cmdgrp_cnt >= IMC_MAX_MEMBERS) return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    uint32_t id;
    int rc = ih_add_elem(&s->ses_cmdgrps, &id, g);
    if (rc != 0) return heap_error(IMC_HERE, rc);
    g->cgp_cmdgrp_id = id;
    // The markers carry the group's id with no member id, which lets a walk of the session queue
    // find the group from a marker just as it does from a response.
    g->cgp_orphans_rsp_link.prl_id = g->cgp_rsp_link.prl_id = HUBCP_ID(id, IMC_NO_ID);
    s->ses_cmdgrp_cnt++;
    g->cgp_refcnt++;
    s->ses_refcnt++;
    g->cgp_session = s;
    g->cgp_sess_hndl = s->ses_hndl;
    // The flags are a copy taken at link time; a later change to the session's flags does not
    // reach the group through this assignment.
    g->cgp_ses_flags = s->ses_flags;
    if (s->ses_to_utf8) cu_iconv_dup_1(s->ses_to_utf8, &g->cgp_to_utf8);
    if (s->ses_from_utf8) cu_iconv_dup_1(s->ses_from_utf8, &g->cgp_from_utf8);
    return 0;
}

// Drops the references taken by imc_link_cmdgrp but does not free the group. The caller has to
// look at the remaining count and decide.
void imc_unlink_cmdgrp(imc_session *s, imc_cmdgrp *g) {
    void *found = nullptr;
    IMC_ASSERT(ih_rem_elem(&s->ses_cmdgrps, g->cgp_cmdgrp_id, &found) == 1 && found == g);
    g->cgp_cmdgrp_id = IMC_NO_ID;
    g->cgp_orphans_rsp_link.prl_id = g->cgp_rsp_link.prl_id = HUBCP_NO_ID;
    s->ses_cmdgrp_cnt--;
    g->cgp_refcnt--;
    s->ses_refcnt--;
    g->cgp_sess_hndl = MC_NO_HANDLE;
    g->cgp_session = nullptr;
}

// Requires an inactive, unlinked group with no handle, no references and neither marker on a
// queue. The mutex must be unlocked, as it is destroyed here.
void imc_destroy_cmdgrp(imc_cmdgrp *g) {
    IMC_ASSERT(g->cgp_magic == IMC_CMDGRP_MAGIC);
    IMC_ASSERT(g->cgp_refcnt == 0 && g->cgp_cmdgrp_hndl == MC_NO_HANDLE);
    IMC_ASSERT(g->cgp_cmdgrp_id == IMC_NO_ID && !g->cgp_session);
    IMC_ASSERT(!(g->cgp_flags & IMC_CGP_ACTIVE) && !g->cgp_reggrp);
    IMC_ASSERT(g->cgp_rsrc_hndl_cnt == 0 && g->cgp_rsrc_hndl_orphan_cnt == 0);
    IMC_ASSERT(g->cgp_recv_queue_cnt == 0 && g->cgp_ses_recv_queue_cnt == 0);
    IMC_ASSERT(!imc_on_list(&g->cgp_rsp_link.prl_prime_link) &&
               !imc_on_list(&g->cgp_rsp_link.prl_secnd_link));
    IMC_ASSERT(!imc_on_list(&g->cgp_orphans_rsp_link.prl_prime_link) &&
               !imc_on_list(&g->cgp_orphans_rsp_link.prl_secnd_link));
    pthread_mutex_destroy(&g->cgp_mutex);
    if (g->cgp_ses_error) cu_rel_error_1(g->cgp_ses_error);
    if (g->cgp_to_utf8) cu_iconv_close_1(g->cgp_to_utf8);
    if (g->cgp_from_utf8) cu_iconv_close_1(g->cgp_from_utf8);
    // Freeing the message also frees the command message records linked to it, so this must not be
    // repeated for each command below.
    if (g->cgp_msg) imc_free_pmsg_cmdgrp(g->cgp_msg);
    free(g->cgp_target);
    void **cmds = nullptr;
    uint32_t n = 0;
    // The loop walks a separate array of the members, so removing entries from the table does not
    // disturb it. The array is released afterwards.
    if (g->cgp_cmd_cnt > 0 && ih_get_array(&g->cgp_cmds, &cmds, &n) == 0) {
        for (uint32_t i = 0; i < n; i++) {
            auto *c = static_cast<imc_cmd *>(cmds[i]);
            void *out;
            ih_rem_elem(&g->cgp_cmds, c->cmd_cmdmem_id, &out);
            // imc_destroy_cmd asserts that the command has no id, so it is cleared once the table
            // entry is gone.
            c->cmd_cmdmem_id = IMC_NO_ID;
            imc_destroy_cmd(c, nullptr);  // its message record went with the group's
        }
        free(cmds);
    }
    ih_clean(&g->cgp_cmds);
    rst_clean(&g->cgp_rsrc_hndls);
    pthread_cond_destroy(&g->cgp_cond);
    g->cgp_magic = 0;
    free(g);
}

// Makes two separate blocks, the local command state and its message record, and gives both to the
// caller. If either allocation fails, both pointers are freed, which is harmless for the null one.
int imc_create_cmd(const imc_rsp_desc_t *desc, imc_cmd **cmd, imc_pmsg_cmd_t **msg) {
    auto *m = static_cast<imc_pmsg_cmd_t *>(calloc(1, sizeof(imc_pmsg_cmd_t)));
    auto *c = static_cast<imc_cmd *>(calloc(1, sizeof(imc_cmd)));
    if (!m || !c) {
        free(m);
        free(c);
        return imc_set_error(IMC_HERE, IMC_E_NOMEM);
    }
    c->cmd_magic = IMC_CMD_MAGIC;
    c->cmd_cmdmem_id = IMC_NO_ID;
    if (desc) c->cmd_rsp_desc = *desc;
    c->cmd_flags = IMC_CMD_AWAITING;
    imc_list_init(&c->cmd_rsps);
    *cmd = c;
    *msg = m;
    return 0;
}

// The group must already be linked, because its id becomes part of the command's id, and the
// command buffer must be built. Its length must be a multiple of 8 and cover the header: 20 bytes
// is refused since 20 % 8 is 4. All checks precede the first change.
int imc_link_cmd(imc_cmdgrp *g, imc_cmd *c, imc_pmsg_cmd_t *m) {
    if (g->cgp_cmdgrp_id == IMC_NO_ID || g->cgp_cmd_cnt >= IMC_MAX_MEMBERS || !g->cgp_msg ||
        !m->pcm_cmd || m->pcm_cmd->hubcp_cmd_length % 8 != 0 ||
        m->pcm_cmd->hubcp_cmd_length < sizeof(hubcp_cmd_hdr_t))
        return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    uint32_t id;
    int rc = ih_add_elem(&g->cgp_cmds, &id, c);
    if (rc != 0) return heap_error(IMC_HERE, rc);
    c->cmd_cmdmem_id = id;
    g->cgp_cmd_cnt++;
    if (c->cmd_rsp_desc.rd_ptr_builder) g->cgp_ptr_cmd_cnt++;
    m->pcm_cmd->hubcp_cmd_id = HUBCP_ID(g->cgp_cmdgrp_id, id);
    // From here the group's message owns the record, and freeing that message frees it too.
    imc_list_append(&g->cgp_msg->pcg_cmds, &m->pcm_link);
    return 0;
}

// Discards responses still held by the command. The message record may be null, and it is left
// alone if it is still linked into a group's message.
void imc_destroy_cmd(imc_cmd *c, imc_pmsg_cmd_t *m) {
    IMC_ASSERT(c->cmd_magic == IMC_CMD_MAGIC && c->cmd_cmdmem_id == IMC_NO_ID);
    while (imc_link *l = imc_list_first(&c->cmd_rsps)) {
        imc_list_remove(l);
        c->cmd_rsp_cnt--;
        imc_free_pmsg_rsp(IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link));
    }
    c->cmd_magic = 0;
    free(c);
    if (m) imc_free_pmsg_cmd(m);
}

// Unlike sessions and command groups, this uses a default mutex. The group starts with no id and
// no references.
int imc_create_reggrp(imc_reggrp **out) {
    auto *r = static_cast<imc_reggrp *>(calloc(1, sizeof(imc_reggrp)));
    if (!r) return imc_set_error(IMC_HERE, IMC_E_NOMEM);
    r->rgp_magic = IMC_REGGRP_MAGIC;
    int rc = pthread_mutex_init(&r->rgp_mutex, nullptr);
    if (rc != 0) {
        free(r);
        return sync_error(IMC_HERE, rc);
    }
    r->rgp_reggrp_id = IMC_NO_ID;
    if ((rc = ih_init(&r->rgp_regs, IMC_ID_TABLE_MAX)) != 0) {
        pthread_mutex_destroy(&r->rgp_mutex);
        free(r);
        return heap_error(IMC_HERE, rc);
    }
    *out = r;
    return 0;
}

// Takes one reference for the session's table entry; unlike a command group, a registration group
// does not raise the session's own reference count.
int imc_link_reggrp(imc_session *s, imc_reggrp *r) {
    if (s->ses_reggrp_cnt >= IMC_MAX_MEMBERS) return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    uint32_t id;
    int rc = ih_add_elem(&s->ses_reggrps, &id, r);
    if (rc != 0) return heap_error(IMC_HERE, rc);
    r->rgp_reggrp_id = id;
    s->ses_reggrp_cnt++;
    r->rgp_refcnt++;
    r->rgp_ses_flags = s->ses_flags;
    if (s->ses_to_utf8) cu_iconv_dup_1(s->ses_to_utf8, &r->rgp_to_utf8);
    if (s->ses_from_utf8) cu_iconv_dup_1(s->ses_from_utf8, &r->rgp_from_utf8);
    return 0;
}

// Gives back the session's reference. Command groups that still point here keep theirs, so the
// block may outlive its place in the table.
void imc_unlink_reggrp(imc_session *s, imc_reggrp *r) {
    void *found = nullptr;
    IMC_ASSERT(ih_rem_elem(&s->ses_reggrps, r->rgp_reggrp_id, &found) == 1 && found == r);
    r->rgp_reggrp_id = IMC_NO_ID;
    s->ses_reggrp_cnt--;
    r->rgp_refcnt--;
}

// All registrations must have been removed already: the id table is released here without visiting
// its members.
void imc_destroy_reggrp(imc_reggrp *r) {
    IMC_ASSERT(r->rgp_magic == IMC_REGGRP_MAGIC && r->rgp_refcnt == 0);
    IMC_ASSERT(r->rgp_reggrp_id == IMC_NO_ID && r->rgp_reg_cnt == 0);
    pthread_mutex_destroy(&r->rgp_mutex);
    if (r->rgp_to_utf8) cu_iconv_close_1(r->rgp_to_utf8);
    if (r->rgp_from_utf8) cu_iconv_close_1(r->rgp_from_utf8);
    ih_clean(&r->rgp_regs);
    r->rgp_magic = 0;
    free(r);
}

// Failure frees the block and leaves the output untouched. A successful result has no id until
// imc_link_reg assigns one.
int imc_create_reg(const imc_event_desc_t *desc, imc_reg **out) {
    auto *r = static_cast<imc_reg *>(calloc(1, sizeof(imc_reg)));
    if (!r) return imc_set_error(IMC_HERE, IMC_E_NOMEM);
    r->reg_magic = IMC_REG_MAGIC;
    r->reg_regmem_id = IMC_NO_ID;
    if (desc) r->reg_event_desc = *desc;
    if (rst_init(&r->reg_rsrc_hndls, rsrc_cmp, imc_rsrc_hndl_rsps_clean) != 0) {
        free(r);
        return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    }
    imc_list_init(&r->reg_orphans);
    imc_list_init(&r->reg_events);
    // The event flag makes session queue sweeps treat this marker as belonging to registrations,
    // so the command group sweep passes over it.
    init_marker(&r->reg_orphans_rsp_link, IMC_PRL_EVENT);
    *out = r;
    return 0;
}

// Needs a linked registration group and a command flagged as a registration, since the group's id
// goes into the id written to that command.
int imc_link_reg(imc_reggrp *rg, imc_reg *r, imc_pmsg_cmd_t *m) {
    if (rg->rgp_reggrp_id == IMC_NO_ID || rg->rgp_reg_cnt >= IMC_MAX_MEMBERS || !m || !m->pcm_cmd ||
        !(m->pcm_cmd->hubcp_cmd_word & HUBCP_CMD_FLAG_REGISTRATION))
        return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    uint32_t id;
    int rc = ih_add_elem(&rg->rgp_regs, &id, r);
    if (rc != 0) return heap_error(IMC_HERE, rc);
    r->reg_regmem_id = id;
    r->reg_orphans_rsp_link.prl_id = HUBCP_ID(rg->rgp_reggrp_id, id);
    // The outgoing command carries the same combined id as the marker, so both name this
    // registration.
    m->pcm_cmd->hubcp_reg_id = r->reg_orphans_rsp_link.prl_id;
    rg->rgp_reg_cnt++;
    return 0;
}

// Clears both copies of the id held in the registration block; the memory stays with the caller.
void imc_unlink_reg(imc_reggrp *rg, imc_reg *r) {
    void *found = nullptr;
    IMC_ASSERT(ih_rem_elem(&rg->rgp_regs, r->reg_regmem_id, &found) == 1 && found == r);
    r->reg_regmem_id = IMC_NO_ID;
    r->reg_orphans_rsp_link.prl_id = HUBCP_NO_ID;
    rg->rgp_reg_cnt--;
}

// Events must have been discarded first, which imc_discard_reg_events does, and the registration
// must be out of its group.
void imc_destroy_reg(imc_reg *r) {
    IMC_ASSERT(r->reg_magic == IMC_REG_MAGIC && r->reg_regmem_id == IMC_NO_ID);
    IMC_ASSERT(r->reg_rsrc_hndl_orphan_cnt == 0 && !r->reg_unreg_rsp);
    IMC_ASSERT(r->reg_ses_recv_queue_event_cnt == 0 && imc_list_empty(&r->reg_events));
    IMC_ASSERT(!imc_on_list(&r->reg_orphans_rsp_link.prl_prime_link) &&
               !imc_on_list(&r->reg_orphans_rsp_link.prl_secnd_link));
    rst_clean(&r->reg_rsrc_hndls);
    r->reg_magic = 0;
    free(r);
}

// Detaches a command group from its registration group without destroying the latter. The count
// must stay above zero, so another holder, such as the session's table, has to remain; otherwise
// the assertion fails.
void imc_disassociate_cmdgrp_reggrp(imc_cmdgrp *g) {
    imc_reggrp *r = g->cgp_reggrp;
    if (!r) return;
    pthread_mutex_lock(&r->rgp_mutex);
    g->cgp_reggrp = nullptr;
    r->rgp_refcnt--;
    IMC_ASSERT(r->rgp_refcnt > 0);
    pthread_mutex_unlock(&r->rgp_mutex);
}

void imc_unlink_destroy_cmdgrp_reggrp(imc_session *s, imc_cmdgrp *g) {
    if (g->cgp_reggrp) imc_unlink_destroy_reggrp(s, g, g->cgp_reggrp);
}

// Drops the reference of the given command group, if any, and that of the session, then destroys
// the registration group when none is left. With a count of 2, passing the command group goes 2,
// 1, 0 and destroys it. Passing null stops at 1, and a later call for the command group finish the
// job, skipping the unlink because the id is already cleared.
void imc_unlink_destroy_reggrp(imc_session *s, imc_cmdgrp *g, imc_reggrp *rg) {
    pthread_mutex_lock(&rg->rgp_mutex);
    if (g) {
        g->cgp_reggrp = nullptr;
        rg->rgp_refcnt--;
    }
    if (rg->rgp_reggrp_id != IMC_NO_ID) imc_unlink_reggrp(s, rg);
    if (rg->rgp_refcnt > 0) {
        pthread_mutex_unlock(&rg->rgp_mutex);
        return;
    }
    // Ids may have gaps, so every slot is probed until the member count reaches zero or the table
    // limit is passed.
    for (uint32_t i = 0; rg->rgp_reg_cnt > 0 && i <= IMC_ID_TABLE_MAX; i++) {
        void *e = nullptr;
        if (!ih_get_elem(&rg->rgp_regs, i, &e)) continue;
        auto *r = static_cast<imc_reg *>(e);
        // Events go first because imc_destroy_reg asserts that the queues are empty, and the id
        // must be cleared before destruction for the same reason.
        imc_discard_reg_events(s, rg, r);
        imc_unlink_reg(rg, r);
        imc_destroy_reg(r);
    }
    // The mutex is released before the next call destroys it.
    pthread_mutex_unlock(&rg->rgp_mutex);
    imc_destroy_reggrp(rg);
}

// Drops every event held for one registration and keeps the session's counters in step. Events
// filed under resource records are reached through the orphan list, queued ones through the
// registration's own list.
void imc_discard_reg_events(imc_session *s, imc_reggrp *, imc_reg *r) {
    while (imc_link *l = imc_list_first(&r->reg_orphans)) {
        // This takes the record off the orphan list but not out of the resource tree, which
        // imc_destroy_reg cleans later.
        imc_list_remove(l);
        r->reg_rsrc_hndl_orphan_cnt--;
        auto *rec = IMC_CONTAINER(l, imc_rsrc_hndl_rsps_t, rhr_orphan_link);
        while (imc_link *e = imc_list_first(&rec->rhr_responses)) {
            imc_list_remove(e);
            rec->rhr_response_cnt--;
            imc_free_pmsg_rsp(IMC_CONTAINER(e, imc_pmsg_rsp_t, prl_prime_link));
            s->ses_events_active_cnt--;
        }
    }
    while (imc_link *l = imc_list_first(&r->reg_events)) {
        auto *e = IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_secnd_link);
        imc_list_remove(l);
        r->reg_ses_recv_queue_event_cnt--;
        // A queued event may also be on the session queue. Both links must be off before the free,
        // or imc_free_pmsg_rsp would return without releasing it.
        if (imc_on_list(&e->prl_prime_link)) {
            imc_list_remove(&e->prl_prime_link);
            s->ses_recv_queue_only_cnt--;
            s->ses_recv_queue_cnt--;
        }
        imc_free_pmsg_rsp(e);
        s->ses_events_active_cnt--;
    }
    // The marker can be on the session queue too. It is not an event itself, so the queue counts
    // drop but the active event count does not.
    if (imc_on_list(&r->reg_orphans_rsp_link.prl_prime_link)) {
        imc_list_remove(&r->reg_orphans_rsp_link.prl_prime_link);
        s->ses_recv_queue_only_cnt--;
        s->ses_recv_queue_cnt--;
    }
    if (r->reg_unreg_rsp) {
        imc_free_pmsg_rsp(r->reg_unreg_rsp);
        r->reg_unreg_rsp = nullptr;
    }
}

// Works in two passes: first it empties the session queue of command group entries, then it
// destroys the active groups. Event entries stay for imc_unlink_destroy_sess_reggrps.
void imc_unlink_destroy_sess_active_cmdgrps(imc_session *s) {
    for (imc_link *l = s->ses_recv_queue.link_fwd_p; l != &s->ses_recv_queue;) {
        // The successor is saved because the current entry may be unlinked and freed below.
        imc_link *next = l->link_fwd_p;
        auto *e = IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link);
        if (!(e->prl_flags & IMC_PRL_EVENT)) {
            void *found = nullptr;
            IMC_ASSERT(ih_get_elem(&s->ses_cmdgrps, HUBCP_ID_GROUP(e->prl_id), &found) == 1);
            auto *g = static_cast<imc_cmdgrp *>(found);
            IMC_ASSERT(g->cgp_flags & IMC_CGP_ACTIVE);
            imc_list_remove(&e->prl_prime_link);
            // An entry also on the group's queue counts there; one that is not is counted as being
            // on the session queue only. Exactly one of the two counters drops.
            if (imc_on_list(&e->prl_secnd_link)) {
                imc_list_remove(&e->prl_secnd_link);
                g->cgp_recv_queue_cnt--;
            } else {
                s->ses_recv_queue_only_cnt--;
            }
            g->cgp_ses_recv_queue_cnt--;
            s->ses_recv_queue_cnt--;
            imc_free_pmsg_rsp(e);
        }
        l = next;
    }
    for (uint32_t i = 0; s->ses_cmdgrp_active_cnt > 0 && i <= IMC_ID_TABLE_MAX; i++) {
        void *found = nullptr;
        if (!ih_get_elem(&s->ses_cmdgrps, i, &found)) continue;
        auto *g = static_cast<imc_cmdgrp *>(found);
        if (g->cgp_flags & IMC_CGP_ACTIVE) imc_unlink_destroy_active_cmdgrp(s, g);
    }
    IMC_ASSERT(s->ses_cmdgrp_active_cnt == 0);
}

// Deactivates a group, removes it from the session and throws away its undelivered responses. The
// block is destroyed here if no reference remains after the unlink; otherwise it stays, detached,
// for the remaining holder.
void imc_unlink_destroy_active_cmdgrp(imc_session *s, imc_cmdgrp *g) {
    pthread_mutex_lock(&g->cgp_mutex);
    imc_unlink_destroy_cmdgrp_reggrp(s, g);
    imc_unlink_cmdgrp(s, g);
    g->cgp_flags &= ~IMC_CGP_ACTIVE;
    s->ses_cmdgrp_active_cnt--;
    while (imc_link *l = imc_list_first(&g->cgp_orphans)) {
        imc_list_remove(l);
        g->cgp_rsrc_hndl_orphan_cnt--;
        auto *rec = IMC_CONTAINER(l, imc_rsrc_hndl_rsps_t, rhr_orphan_link);
        while (imc_link *e = imc_list_first(&rec->rhr_responses)) {
            imc_list_remove(e);
            rec->rhr_response_cnt--;
            imc_free_pmsg_rsp(IMC_CONTAINER(e, imc_pmsg_rsp_t, prl_prime_link));
        }
    }
    // A waiting sender's responses sit on the group queue only.
    while (imc_link *l = imc_list_first(&g->cgp_recv_queue)) {
        // The group queue runs through the second link, so the record is recovered from that one
        // and the prime link is then checked separately.
        auto *e = IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_secnd_link);
        imc_list_remove(l);
        g->cgp_recv_queue_cnt--;
        if (imc_on_list(&e->prl_prime_link)) {
            imc_list_remove(&e->prl_prime_link);
            g->cgp_ses_recv_queue_cnt--;
            s->ses_recv_queue_cnt--;
        }
        if (e != &g->cgp_rsp_link && e != &g->cgp_orphans_rsp_link) imc_free_pmsg_rsp(e);
    }
    if (imc_on_list(&g->cgp_rsp_link.prl_prime_link)) {
        imc_list_remove(&g->cgp_rsp_link.prl_prime_link);
        g->cgp_ses_recv_queue_cnt--;
        s->ses_recv_queue_cnt--;
    }
    IMC_ASSERT(g->cgp_recv_queue_cnt == 0 && g->cgp_ses_recv_queue_cnt == 0);
    // The count is copied while the mutex is held, so the decision below does not read the group
    // after another thread could have changed it.
    uint32_t refs = g->cgp_refcnt;
    pthread_mutex_unlock(&g->cgp_mutex);
    if (refs == 0) {
        // imc_destroy_cmdgrp asserts a zero count.
        g->cgp_rsrc_hndl_cnt = 0;  // every record was an orphan, freed above
        imc_destroy_cmdgrp(g);
    }
}

// Passing no command group means just the session's reference is dropped, so a registration group
// that a command group still refers to is unlinked and survives. Events left on the session queue
// are swept afterwards, and the active count must end at zero.
void imc_unlink_destroy_sess_reggrps(imc_session *s) {
    for (uint32_t i = 0; s->ses_reggrp_cnt > 0 && i <= IMC_ID_TABLE_MAX; i++) {
        void *found = nullptr;
        if (ih_get_elem(&s->ses_reggrps, i, &found))
            imc_unlink_destroy_reggrp(s, nullptr, static_cast<imc_reggrp *>(found));
    }
    for (imc_link *l = s->ses_recv_queue.link_fwd_p; l != &s->ses_recv_queue;) {
        imc_link *next = l->link_fwd_p;
        auto *e = IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link);
        if (e->prl_flags & IMC_PRL_EVENT) {
            imc_list_remove(l);
            s->ses_recv_queue_only_cnt--;
            s->ses_recv_queue_cnt--;
            imc_free_pmsg_rsp(e);
            s->ses_events_active_cnt--;
        }
        l = next;
    }
    IMC_ASSERT(s->ses_events_active_cnt == 0);
}

// Frees the message with its header and commands. Null is accepted, and a message still on a send
// queue is left untouched.
void imc_free_pmsg_cmdgrp(imc_pmsg_cmdgrp_t *m) {
    if (!m || imc_on_list(&m->pcg_link)) return;
    free(m->pcg_hdr);
    while (imc_link *l = imc_list_first(&m->pcg_cmds)) {
        imc_list_remove(l);
        imc_free_pmsg_cmd(IMC_CONTAINER(l, imc_pmsg_cmd_t, pcm_link));
    }
    free(m);
}

void imc_free_pmsg_cmd(imc_pmsg_cmd_t *m) {
    if (!m || imc_on_list(&m->pcm_link)) return;
    free(m->pcm_cmd);
    free(m);
}

// Accepts null and ignores a record that is on either list, so calling it too early frees nothing.
// Separately allocated responses have two blocks to free, while inline ones share a single pool
// block.
void imc_free_pmsg_rsp(imc_pmsg_rsp_t *e) {
    if (!e || imc_on_list(&e->prl_prime_link) || imc_on_list(&e->prl_secnd_link)) return;
    // Embedded markers carry no buffer and are not allocated.
    if (!(e->prl_flags & IMC_PRL_ALLOCATED)) return;
    e->prl_flags &= ~IMC_PRL_ALLOCATED;
    if (!(e->prl_flags & IMC_PRL_INLINE)) {
        free(e->prl_rsp);
        e->prl_rsp = nullptr;
        free(e);
        return;
    }
    e->prl_rsp = nullptr;
    // The pool class was stored in the flags at allocation and must still be intact here, as it
    // tells the pool where the block belongs.
    imc_rsp_block_free(e, (e->prl_flags & IMC_PRL_POOL_MASK) >> IMC_PRL_POOL_SHIFT);
}

// Places the record and a response buffer of the requested length in one pool block, and returns
// null if the pool cannot supply it.
imc_pmsg_rsp_t *imc_new_inline_pmsg_rsp(size_t len) {
    // Rounds the record size up to a multiple of 16, so the buffer keeps the block's alignment up
    // to 16 bytes. A 72-byte record, for example, would give (72 + 15) & ~15 = 80.
    constexpr size_t head = (sizeof(imc_pmsg_rsp_t) + 15) & ~size_t{15};
    uint32_t cls = 0;
    auto *block = static_cast<char *>(imc_rsp_block_alloc(head + len, &cls));
    if (!block) return nullptr;
    auto *e = new (block) imc_pmsg_rsp_t{};
    e->prl_flags = IMC_PRL_ALLOCATED | IMC_PRL_INLINE | (cls << IMC_PRL_POOL_SHIFT);
    e->prl_id = HUBCP_NO_ID;
    e->prl_rsp = reinterpret_cast<hubcp_rsp_hdr_t *>(block + head);
    return e;
}

namespace {

// One record per thread kept for the next one it needs: the thread that
// delivers a resource's responses and drops its record is the one that
// files the next response, so a record per response costs no allocation.
// Once the thread's storage ends, records go straight to calloc and free.
thread_local bool spare_gone = false;
// The destructor frees the cached record and raises spare_gone, a plain bool with no destructor of
// its own, so code that runs later in thread exit can still test it before touching the spare.
struct spare_record {
    imc_rsrc_hndl_rsps_t *rec = nullptr;
    ~spare_record() {
        free(rec);
        rec = nullptr;
        spare_gone = true;
    }
};
thread_local spare_record spare;

// The result is zero-filled whichever way it is obtained: a reused record is wiped to match
// calloc, so no stale key, count or orphan link survives. Returns null when allocation fails.
imc_rsrc_hndl_rsps_t *new_rsrc_hndl_rsps() {
    imc_rsrc_hndl_rsps_t *rec = spare_gone ? nullptr : spare.rec;
    if (!rec) return static_cast<imc_rsrc_hndl_rsps_t *>(calloc(1, sizeof(imc_rsrc_hndl_rsps_t)));
    spare.rec = nullptr;
    memset(rec, 0, sizeof *rec);
    return rec;
}

}  // namespace

// Keeps one record per thread and frees any beyond that. The record's responses are not released
// here, so it must already be empty and off the orphan list.
void imc_free_rsrc_hndl_rsps(imc_rsrc_hndl_rsps_t *rec) {
    if (spare_gone || spare.rec)
        free(rec);
    else
        spare.rec = rec;
}

// Given to the resource trees as their cleanup function. It frees the remaining responses and
// takes the record off the orphan list before recycling it, so that list is not left pointing at
// reused memory.
void imc_rsrc_hndl_rsps_clean(void *record) {
    auto *rec = static_cast<imc_rsrc_hndl_rsps_t *>(record);
    while (imc_link *l = imc_list_first(&rec->rhr_responses)) {
        imc_list_remove(l);
        imc_free_pmsg_rsp(IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link));
    }
    if (imc_on_list(&rec->rhr_orphan_link)) imc_list_remove(&rec->rhr_orphan_link);
    imc_free_rsrc_hndl_rsps(rec);
}

// Files a response under the resource handle found at key_offset in its buffer. Returns 1 if a new
// record was made, 0 if one existed, -2 for lack of memory and -1 for other failures. On failure
// the response is not linked and remains the caller's.
int imc_file_rsrc_hndl_rsp(rst_tree_t *tree, uint32_t key_offset, imc_pmsg_rsp_t *e,
                           imc_rsrc_hndl_rsps_t **out) {
    pv_resource_handle_t key;
    // Copying the bytes avoids relying on the handle being suitably aligned inside the response.
    memcpy(&key, reinterpret_cast<char *>(e->prl_rsp) + key_offset, sizeof key);
    // A resource that already has a record takes the response without a
    // new one being made and thrown away.
    void *existing = nullptr;
    int rc = rst_find(tree, &key, &existing);
    if (rc < 0) return -1;
    auto *rec = static_cast<imc_rsrc_hndl_rsps_t *>(existing);
    if (rc == 1) {
        rc = 0;
    } else {
        rec = new_rsrc_hndl_rsps();
        if (!rec) return -2;
        rec->rhr_key = key;
        imc_list_init(&rec->rhr_responses);
        existing = rec;
        rc = rst_insert(tree, &existing);
        // Anything but 1 means the new record did not enter the tree, so it is given back here.
        if (rc != 1) {
            imc_free_rsrc_hndl_rsps(rec);
            return rc == -2 ? -2 : -1;
        }
    }
    // Responses for one resource are kept in the order they were filed.
    imc_list_append(&rec->rhr_responses, &e->prl_prime_link);
    rec->rhr_response_cnt++;
    *out = rec;
    return rc;
}
