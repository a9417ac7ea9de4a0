// Response objects: the record inside each work item through which the
// manager answers, the packet that gathers the answer for hubd, and the
// bookkeeping of bind, monitoring, notification and match-set requests.
// A response object is used by one thread at a time; resource unbind and
// destruction and the match-set slots are handled under the class mutex.
#ifndef PV_RMGRAPI_RESPONSES_H
#define PV_RMGRAPI_RESPONSES_H

#include <pv/rm.h>

#include "errors.h"
#include "objects.h"
#include "work.h"

// Kinds, in the order of the records.
enum : uint32_t {
    RMI_RSP_BIND_RCCP = 1,
    RMI_RSP_BIND_RCP,
    RMI_RSP_UNBIND_RCCP,
    RMI_RSP_UNBIND_RCP,
    RMI_RSP_ENUM_RSRCS,
    RMI_RSP_VALIDATE_HANDLES,
    RMI_RSP_DEFINE_RSRC,
    RMI_RSP_UNDEFINE_RSRCS,
    RMI_RSP_SIMPLE,
    RMI_RSP_GET_ACL,
    RMI_RSP_INTEGRITY_CK,
    RMI_RSP_ATTRIBUTE_VALUE,
    RMI_RSP_ATTRIBUTE_ID,
    RMI_RSP_ACTION,
    RMI_RSP_CONSTRAINT,
    RMI_RSP_GET_CONTROL_LOG,
    RMI_RSP_KINDS = 16
};

// The init-response routines of the work-type table.
int rmi_init_bind_rccp_rsp(rmi_work_item_t *w, rmi_error_ctx_t *ctx);
int rmi_init_bind_rcp_rsp(rmi_work_item_t *w, rmi_error_ctx_t *ctx);
int rmi_init_unbind_rccp_rsp(rmi_work_item_t *w, rmi_error_ctx_t *ctx);
int rmi_init_unbind_rcp_rsp(rmi_work_item_t *w, rmi_error_ctx_t *ctx);
int rmi_init_enum_rsrcs_rsp(rmi_work_item_t *w, rmi_error_ctx_t *ctx);
int rmi_init_validate_handles_rsp(rmi_work_item_t *w, rmi_error_ctx_t *ctx);
int rmi_init_define_rsrc_rsp(rmi_work_item_t *w, rmi_error_ctx_t *ctx);
int rmi_init_undefine_rsrcs_rsp(rmi_work_item_t *w, rmi_error_ctx_t *ctx);
int rmi_init_simple_rsp(rmi_work_item_t *w, rmi_error_ctx_t *ctx);
int rmi_init_get_acl_rsp(rmi_work_item_t *w, rmi_error_ctx_t *ctx);
int rmi_init_integrity_ck_rsp(rmi_work_item_t *w, rmi_error_ctx_t *ctx);
int rmi_init_attribute_value_rsp(rmi_work_item_t *w, rmi_error_ctx_t *ctx);
int rmi_init_attribute_id_rsp(rmi_work_item_t *w, rmi_error_ctx_t *ctx);
int rmi_init_action_rsp(rmi_work_item_t *w, rmi_error_ctx_t *ctx);
int rmi_init_constraint_rsp(rmi_work_item_t *w, rmi_error_ctx_t *ctx);
int rmi_init_get_control_log_rsp(rmi_work_item_t *w, rmi_error_ctx_t *ctx);

// Sends the gathered packet (final: with the final flag, and the response
// counts as complete whatever the sending gave).
int rmi_send_work_rsp(rmi_work_item_t *w, bool final, rmi_error_ctx_t *ctx);

// The operations behind the entry points.
int rmi_SimpleResponse(rmi_work_item_t *w, const cu_error_t *e, rmi_error_ctx_t *ctx);
int rmi_RedirectResponse(rmi_work_item_t *w, uint32_t value, rmi_error_ctx_t *ctx);
int rmi_GetClientLocale(rmi_work_item_t *w, int type, int32_t number, const char **out,
                        rmi_error_ctx_t *ctx);
int rmi_GetClientSecurityInfo(rmi_work_item_t *w, void **out, rmi_error_ctx_t *ctx);
int rmi_BindRCCPResponse(rmi_work_item_t *w, rm_lib_token_t cls, rm_object_handle_t caller,
                         const rm_RCCP_methods *cm, const rm_RCP_methods *rm, rmi_error_ctx_t *ctx);
int rmi_BindRCCPErrorResponse(rmi_work_item_t *w, rm_lib_token_t cls, const cu_error_t *e,
                              rmi_error_ctx_t *ctx);
int rmi_UnbindRCCPResponse(rmi_work_item_t *w, rm_lib_token_t cls, const cu_error_t *e,
                           rmi_error_ctx_t *ctx);
int rmi_BindRCPResponse(rmi_work_item_t *w, rm_lib_token_t rsrc, rm_object_handle_t caller,
                        rmi_error_ctx_t *ctx);
int rmi_BindRCPErrorResponse(rmi_work_item_t *w, rm_lib_token_t rsrc, const cu_error_t *e,
                             rmi_error_ctx_t *ctx);
int rmi_UnbindRCPResponse(rmi_work_item_t *w, rm_lib_token_t rsrc, const cu_error_t *e,
                          rmi_error_ctx_t *ctx);
int rmi_EnumerateResourcesResponse(rmi_work_item_t *w, const pv_resource_handle_t *h,
                                   rmi_error_ctx_t *ctx);
int rmi_ValidateResourceHandlesResponse(rmi_work_item_t *w, const pv_resource_handle_t *h,
                                        const cu_error_t *e, rmi_error_ctx_t *ctx);
int rmi_UndefineResourcesResponse(rmi_work_item_t *w, const pv_resource_handle_t *h,
                                  const cu_error_t *e, rmi_error_ctx_t *ctx);
int rmi_DefineResourceResponse(rmi_work_item_t *w, const pv_resource_handle_t *h,
                               const cu_error_t *e, rmi_error_ctx_t *ctx);
int rmi_AttributeValueResponse(rmi_work_item_t *w, const rm_attribute_value *v,
                               rmi_error_ctx_t *ctx);
int rmi_AttributeValueErrorResponse(rmi_work_item_t *w, uint32_t id, const cu_error_t *e,
                                    rmi_error_ctx_t *ctx);
int rmi_AttributeIdResponse(rmi_work_item_t *w, uint32_t id, const cu_error_t *e,
                            rmi_error_ctx_t *ctx);
int rmi_ActionResponse(rmi_work_item_t *w, uint32_t integer, const pv_structured_data_t *sd,
                       rmi_error_ctx_t *ctx);
int rmi_ActionErrorResponse(rmi_work_item_t *w, uint32_t integer, const cu_error_t *e,
                            rmi_error_ctx_t *ctx);
int rmi_IntegrityCheckResponse(rmi_work_item_t *w, const cu_error_t *e, uint32_t severity,
                               int32_t flags, rmi_error_ctx_t *ctx);
int rmi_GetControlLogResponse(rmi_work_item_t *w, const rm_rm_control_log_entry *entry,
                              rmi_error_ctx_t *ctx);
int rmi_ConstraintResponse(rmi_work_item_t *w, const hub_constraint_t *c, rmi_error_ctx_t *ctx);
int rmi_GetAclResponse(rmi_work_item_t *w, const pv_binary_t *acl, const cu_error_t *e,
                       rmi_error_ctx_t *ctx);
int rmi_ResponseComplete(rmi_work_item_t *w, rmi_error_ctx_t *ctx);
int rmi_ResponseCompleteError(rmi_work_item_t *w, const cu_error_t *e, rmi_error_ctx_t *ctx);
int rmi_SendResponse(rmi_work_item_t *w, rmi_error_ctx_t *ctx);

// For an item of a group that asked to stop after an error and had one:
// answers the command with the prepared error 0x10013 in place of the
// manager's method, when the command is one of those that are skipped so.
// False for the other commands, which run as usual.
bool rmi_answer_skipped_command(rmi_work_item_t *w, rmi_error_ctx_t *ctx);

// A class went from no session of client id 1 to one: its manager hears of
// it through ConnectionChanged.
void rmi_schedule_connection_change(rmi_rccp_t *c, uint32_t connected);

// The error built from a common error record (no failure id, no
// arguments); the caller releases it.
cu_error_t *rmi_common_error(int id);

#endif
