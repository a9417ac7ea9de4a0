// Command groups: adding commands, sending, the waiting sender, one-command
// groups; and the routing of each received response to its command, the
// completion of groups (mc_routing).
//
// Lock order as in objects.h: session, then group. Every routine here that
// takes a session and a group is entered with both locked, unless it says
// otherwise; callbacks run with neither held.
#ifndef PV_MC_CMDGRP_H
#define PV_MC_CMDGRP_H

#include "errors.h"
#include "objects.h"
#include "responses.h"

// Response descriptor kinds.
#define IMC_RSP_SINGLE_PTR 0u
#define IMC_RSP_PTR_ARRAY 1u
#define IMC_RSP_CALLBACK 2u

// Target kinds of ordered groups.
#define IMC_TARGET_NONE 0u
#define IMC_TARGET_CLASS 1u
#define IMC_TARGET_SELECTION 2u
#define IMC_TARGET_HANDLE 3u

// The ordered group's target, fixed by its first command; the pointers point
// into that command, which the group keeps.
struct imc_ordered_target_t {
    uint32_t ot_kind;
    const char *ot_class_name;
    const char *ot_selection;
    const pv_resource_handle_t *ot_rsrc_hndl;
};

// The family routines a descriptor names.
typedef int (*imc_rsp_routine_t)(cu_iconv_t *cd, mc_sess_hndl_t session, imc_clnt_rsp *block,
                                 void *callback, void *token);
typedef int (*imc_ptr_builder_t)(cu_iconv_t *cd, imc_clnt_rsp *block, void *rsp_ptr,
                                 void *count_ptr);
typedef void (*imc_complete_cb_t)(mc_sess_hndl_t session, int errnum, void *token);

int imc_add_client_cmd(mc_cmdgrp_hndl_t handle, hubcp_cmd_hdr_t *cmd, uint32_t target_kind,
                       uint32_t target1, uint32_t target2, const imc_rsp_desc_t *desc,
                       const imc_event_desc_t *event_desc);
int imc_run_client_cmd(mc_sess_hndl_t handle, hubcp_cmd_hdr_t *cmd, const imc_rsp_desc_t *desc,
                       const imc_event_desc_t *event_desc);
// Session locked on entry and on return (also when cancelled in the wait).
int imc_run_cmd(imc_session *s, hubcp_cmd_hdr_t *cmd, const imc_rsp_desc_t *desc,
                const imc_event_desc_t *event_desc, bool wait);
int imc_access_sess_iconv_handle(mc_sess_hndl_t handle, cu_iconv_t **cd);
int imc_access_cmdgrp_iconv_handle(mc_cmdgrp_hndl_t handle, cu_iconv_t **cd);
int imc_send_cmdgrp_maybe_wait(mc_cmdgrp_hndl_t handle, imc_complete_cb_t cb, void *token);
// Session and group locked, the group pinned by nobody but its links. On
// return the group is locked again; the result is the sender's.
int imc_wait_cmdgrp(imc_session *s, imc_cmdgrp *g);
int imc_check_cmdgrp_for_deadlock(imc_cmdgrp *g);
int imc_ordered_cmdgrp_checks(imc_cmdgrp *g, hubcp_cmd_hdr_t *cmd, uint32_t kind, uint32_t target1,
                              uint32_t target2);

// Routing (mc_routing).
void imc_handle_cmdgrp_pmsg_rsp(imc_session *s, imc_cmdgrp *g, imc_pmsg_rsp_t *entry,
                                bool deliver_one, bool waiting_sender);
void imc_check_cmdgrp_complete(imc_session *s, imc_cmdgrp *g, bool waiting_sender);
// The command group an entry's identifier names; none: the entry is freed
// and the session fails (session locked).
imc_cmdgrp *imc_cmdgrp_of_entry(imc_session *s, imc_pmsg_rsp_t *e);
// A held unregistration response goes back to its group's queues (session
// locked, group not).
void imc_requeue_delayed_cmdgrp_pmsg_rsp(imc_session *s, imc_pmsg_rsp_t *e);
// Clears the pending marks of the unregistrations of an unsent group.
int imc_unmark_cmdgrp_unregs_pending(imc_session *s, imc_cmdgrp *g);
// The reader's hook for abandoned waited groups (cgp_rsp_handler).
void imc_cmdgrp_rsp_handler(imc_cmdgrp *g, imc_pmsg_rsp_t *entry);
// Sets the failed bit, stores the error and cancels the session's threads.
void imc_fail_session(imc_session *s, imc_place place, int errnum);
void imc_fail_session_with(imc_session *s, cu_error_t *error);
// Unlocks the group and then the session, destroying each when unreferenced.
void imc_release_cmdgrp_and_sess(imc_session *s, imc_cmdgrp *g);
void imc_release_sess(imc_session *s);

#endif
