/* The callbacks libhubjni gives the client library: one per response kind,
 * the two event callbacks and the command group completion. Each runs on
 * the thread inside JNIdispatch and owns the record it is given. */
#ifndef PV_HUBJNI_CALLBACKS_H
#define PV_HUBJNI_CALLBACKS_H

#include <pv/mc.h>

/* One table drives the response callbacks: each row names the C function, the record it receives,
   the static Java method to call and the class written into that method's signature. Here the rows
   expand to declarations, and callbacks.cc expands the same rows to definitions, so a new row
   yields both. The command natives pass these functions to the asynchronous client calls, and the
   event callbacks to the registration calls. Several rows share mc_rsrc_hndl_rsp_t and differ only
   in the Java method they reach. The declarations have C linkage because a C interface calls them. */
PV_EXTERN_C_BEGIN

#define PV_RESPONSE_CALLBACKS(X)                                                           \
    X(McRegCB, mc_reg_rsp_t, JNIRegCB, McRegRsp)                                           \
    X(McUnregCB, mc_unreg_rsp_t, JNIUnregCB, McUnregRsp)                                   \
    X(McEnumResourcesCB, mc_enumerate_rsp_t, JNIEnumResourcesCB, McEnumResourcesRsp)       \
    X(McQueryCB, mc_query_rsp_t, JNIQueryCB, McQueryRsp)                                   \
    X(McClassQueryCB, mc_class_query_rsp_t, JNIClassQueryCB, McClassQueryRsp)              \
    X(McQdefRsrcClassCB, mc_qdef_rsrc_class_rsp_t, JNIQdefRsrcClassCB, McQdefRsrcClassRsp) \
    X(McQdefPAttrCB, mc_qdef_pattr_rsp_t, JNIQdefPAttrCB, McQdefPAttrRsp)                  \
    X(McQdefDAttrCB, mc_qdef_dattr_rsp_t, JNIQdefDAttrCB, McQdefDAttrRsp)                  \
    X(McQdefSbsCB, mc_qdef_sbs_rsp_t, JNIQdefSbsCB, McQdefSbsRsp)                          \
    X(McQdefSdCB, mc_qdef_sd_rsp_t, JNIQdefSdCB, McQdefSdRsp)                              \
    X(McQdefValidValsCB, mc_qdef_valid_vals_rsp_t, JNIQdefValidValsCB, McQdefValidValsRsp) \
    X(McQdefActionsCB, mc_qdef_actions_rsp_t, JNIQdefActionsCB, McQdefActionsRsp)          \
    X(McQdefErrInjectCB, mc_qdef_err_inject_rsp_t, JNIQdefErrInjectCB, McQdefErrInjectRsp) \
    X(McQdefRsrcDepsCB, mc_qdef_rsrc_deps_rsp_t, JNIQdefRsrcDepsCB, McQdefRsrcDepsRsp)     \
    X(McValRsrcHndlCB, mc_rsrc_hndl_rsp_t, JNIValRsrcHndlCB, McRsrcHndlRsp)                \
    X(McDefineRsrcCB, mc_define_rsrc_rsp_t, JNIDefineRsrcCB, McRsrcHndlRsp)                \
    X(McUndefineRsrcCB, mc_undefine_rsrc_rsp_t, JNIUndefineRsrcCB, McRsrcHndlRsp)          \
    X(McRefreshCfgCB, mc_class_name_rsp_t, JNIRefreshCfgCB, McClassNameRsp)                \
    X(McIntegrityChkCB, mc_integrity_chk_rsp_t, JNIIntegrityChkCB, McIntegrityChkRsp)      \
    X(McSetCB, mc_set_rsp_t, JNISetCB, McSetRsp)                                           \
    X(McClassSetCB, mc_class_set_rsp_t, JNIClassSetCB, McClassSetRsp)                      \
    X(McActionCB, mc_action_rsp_t, JNIActionCB, McActionRsp)                               \
    X(McClassActionCB, mc_class_action_rsp_t, JNIClassActionCB, McClassActionRsp)          \
    X(McEnumConstraintsCB, mc_constraint_rsp_t, JNIEnumConstraintsCB, McConstraintRsp)     \
    X(McDefineConstraintCB, mc_rsrc_hndl_rsp_t, JNIDefineConstraintCB, McRsrcHndlRsp)      \
    X(McUndefineConstraintCB, mc_rsrc_hndl_rsp_t, JNIUndefineConstraintCB, McRsrcHndlRsp)  \
    X(McOnlineCB, mc_rsrc_hndl_rsp_t, JNIOnlineCB, McRsrcHndlRsp)                          \
    X(McOfflineCB, mc_rsrc_hndl_rsp_t, JNIOfflineCB, McRsrcHndlRsp)                        \
    X(McResetCB, mc_rsrc_hndl_rsp_t, JNIResetCB, McRsrcHndlRsp)                            \
    X(McAdvisoryCB, mc_rsrc_hndl_rsp_t, JNIAdvisoryCB, McRsrcHndlRsp)                      \
    X(McGetCntlLogCB, mc_control_log_rsp_t, JNIGetControlLogCB, McControlLogRsp)           \
    X(McInjectErrorCB, mc_rsrc_hndl_rsp_t, JNIInjectErrorCB, McRsrcHndlRsp)

#define PV_DECLARE_RESPONSE_CB(cb, rec, method, declared) \
    void cb(mc_sess_hndl_t session, rec *response, void *token);
PV_RESPONSE_CALLBACKS(PV_DECLARE_RESPONSE_CB)
#undef PV_DECLARE_RESPONSE_CB

void McEventCB(mc_sess_hndl_t session, mc_event_t *event, void *token);
/* Class events: notifyConsumer with 1 as its last argument. */
void McClassEventCB(mc_sess_hndl_t session, mc_class_event_t *event, void *token);
/* Reports the end of a whole command group, so it gets the group handle where the others get a
   session, and an error number in place of a record. An errnum of 0 reaches Java as a null
   exception, any other value as a CuException object passed as an argument, not thrown. */
void McCompleteCB(mc_sess_hndl_t group, int errnum, void *token);

PV_EXTERN_C_END

#endif
