// Event registrations: the registration groups and registrations behind the
// registration commands, what their responses do to them, and the delivery
// of event notifications on the threads inside mc_dispatch_1, one at a time
// and in arrival order per registration and resource.
//
// Lock order: session, command group, registration group. A registration
// group's mutex is never held while a session's or command group's is
// taken; no library mutex is held while an event callback runs.
#ifndef PV_MC_REGGRP_H
#define PV_MC_REGGRP_H

#include "objects.h"
#include "responses.h"

// Registration states beside IMC_REG_REGISTERED and IMC_REG_UNREG_PENDING;
// the unregistered state is reg_unregistered.

// Takes the session's mutex for a caller that holds the command group's;
// on success both are held, on failure only the group's.
int imc_upstream_sess_lock(imc_cmdgrp *g, imc_session **s);

// A registration or unregistration command entering an open command group
// (group locked) or a one-command group (session and group locked).
int imc_add_event_reg_cmd(imc_cmdgrp *g, imc_pmsg_cmd_t *m, const imc_event_desc_t *ed);
int imc_add_event_reg_cmd_undo(imc_cmdgrp *g, imc_pmsg_cmd_t *m);
int imc_add_event_unreg_cmd(imc_cmdgrp *g, imc_pmsg_cmd_t *m);
int imc_add_event_unreg_cmd_undo(imc_cmdgrp *g, imc_pmsg_cmd_t *m);
int imc_run_event_reg_cmd(imc_session *s, imc_cmdgrp *g, imc_pmsg_cmd_t *m,
                          const imc_event_desc_t *ed);
int imc_run_event_reg_cmd_undo(imc_session *s, imc_cmdgrp *g, imc_pmsg_cmd_t *m);
int imc_run_event_unreg_cmd(imc_session *s, imc_cmdgrp *g, imc_pmsg_cmd_t *m);
int imc_run_event_unreg_cmd_undo(imc_session *s, imc_cmdgrp *g, imc_pmsg_cmd_t *m);

// A response to a registration or unregistration command (session and
// command group locked): on return the entry is unchanged, delayed (held by
// its registration), or null (freed; the session has failed).
void imc_process_reggrp_reg_or_unreg_pmsg_rsp(imc_session *s, imc_pmsg_rsp_t **entry);

// An event entry or orphans entry taken off the session's queue (session and
// registration group locked). held: an unregistration response that may now
// go to its command group.
void imc_handle_reggrp_pmsg_event(imc_session *s, imc_reggrp *rg, imc_pmsg_rsp_t *e,
                                  bool deliver_one, imc_pmsg_rsp_t **held);

// Unlocks a registration group; one that was unlinked while pinned goes
// once nothing holds it (session locked).
void imc_release_reggrp(imc_session *s, imc_reggrp *rg);

// The notification routines of the event descriptor.
int imc_event_notification_cb(cu_iconv_t *cd, mc_sess_hndl_t session, imc_clnt_rsp *b,
                              void *callback, void *token);
int imc_class_event_notify_cb(cu_iconv_t *cd, mc_sess_hndl_t session, imc_clnt_rsp *b,
                              void *callback, void *token);

// The unregistration command naming a registration id.
int imc_unreg_event_create_ipcmd(mc_registration_id_t id, hubcp_cmd_hdr_t **out);
int imc_unreg_event_create_pcmd(mc_registration_id_t id, hubcp_cmd_hdr_t **out);

#endif
