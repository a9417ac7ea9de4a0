// The client library calls through which the manager talks to hubd as an
// ordinary client (the audit log client and the condition sessions). Units
// take a table of them, the library's own by default, so that tests can
// answer as a scripted session does.
#ifndef PV_ER_CLIENT_H
#define PV_ER_CLIENT_H

#include <pv/mc.h>

struct ERClientCalls {
    int (*startSession)(pv_contact_t *contacts, pv_uint32_t count, mc_session_opts_t options,
                        mc_sess_hndl_t *session);
    int (*endSession)(mc_sess_hndl_t session);
    int (*enumerateResources)(mc_sess_hndl_t session, mc_enumerate_rsp_t **responses,
                              pv_uint32_t *count, const pv_char_t *className,
                              const pv_char_t *select);
    int (*defineResource)(mc_sess_hndl_t session, mc_define_rsrc_rsp_t **response,
                          const pv_char_t *className, const mc_attribute_t *attrs,
                          pv_uint32_t count, const pv_structured_data_t *options);
    int (*invokeAction)(mc_sess_hndl_t session, mc_action_cb_t *callback, void *token,
                        pv_resource_handle_t handle, const pv_char_t *action,
                        const pv_structured_data_t *data);
    int (*freeResponse)(void *response);
    // The condition class: registrations and their checks (option
    // MC_REG_OPTS_NO_REG registers nothing).
    int (*regEventSelect)(mc_sess_hndl_t session, mc_reg_rsp_t **response, mc_reg_opts_t options,
                          const pv_char_t *className, const pv_char_t *select,
                          const pv_char_t *const *attrNames, pv_uint32_t attrCount,
                          const pv_char_t *expr, const pv_char_t *rearmExpr,
                          mc_event_cb_t *callback, void *token);
    int (*unregEvent)(mc_sess_hndl_t session, mc_unreg_rsp_t **response,
                      mc_registration_id_t regId);
    int (*regClassEvent)(mc_sess_hndl_t session, mc_reg_rsp_t **response, mc_reg_opts_t options,
                         const pv_char_t *className, const pv_char_t *const *attrNames,
                         pv_uint32_t attrCount, const pv_char_t *expr, const pv_char_t *rearmExpr,
                         mc_class_event_cb_t *callback, void *token);
    // Definitions and attributes the condition code reads.
    int (*qdefResourceClass)(mc_sess_hndl_t session, mc_qdef_rsrc_class_rsp_t **responses,
                             pv_uint32_t *count, mc_qdef_opts_t options,
                             const pv_char_t *className);
    int (*qdefDAttribute)(mc_sess_hndl_t session, mc_qdef_dattr_rsp_t **responses,
                          pv_uint32_t *count, mc_qdef_opts_t options, const pv_char_t *className,
                          pv_uint32_t classAttrs, const pv_char_t *const *attrNames,
                          pv_uint32_t attrCount);
    int (*queryPSelect)(mc_sess_hndl_t session, mc_query_rsp_t **responses, pv_uint32_t *count,
                        const pv_char_t *className, const pv_char_t *select,
                        const pv_char_t *const *attrNames, pv_uint32_t attrCount);
    // Runs the callbacks of a session until it can deliver nothing more.
    int (*dispatch)(mc_sess_hndl_t session, mc_dispatch_opts_t options);
    // Command groups, for an unregistration answered on the dispatch thread.
    int (*startCmdGrp)(mc_sess_hndl_t session, mc_cmd_grp_opts_t options, mc_cmdgrp_hndl_t *group);
    int (*unregEventAp)(mc_cmdgrp_hndl_t group, mc_unreg_rsp_t **response,
                        mc_registration_id_t regId);
    int (*sendCmdGrp)(mc_cmdgrp_hndl_t group, mc_complete_cb_t *callback, void *token);
    int (*cancelCmdGrp)(mc_cmdgrp_hndl_t group);
};

// libpv_mc's functions.
extern const ERClientCalls ERLibraryCalls;

#endif
