/* The sixteen response records through which a manager answers a request.
 * Each record's first word is the library's work item; the others are the
 * entry points of its kind. Any number of adding calls, then exactly one
 * final call (SimpleResponse, RedirectResponse, DefineResourceResponse,
 * GetAclResponse, ResponseComplete, ResponseCompleteError); after it the
 * record must not be used again. Every entry point takes the record first
 * and returns 0 or an error id with the detail in the thread's error. */
#ifndef PV_RM_RESPONSES_H
#define PV_RM_RESPONSES_H

#include <pv/rm_types.h>

PV_EXTERN_C_BEGIN

struct rm_RCCP_methods;
struct rm_RCP_methods;

#define RM_RSP_COMMON(T)                              \
    pv_int32_t (*RedirectResponse)(T *, pv_uint32_t); \
    pv_int32_t (*GetClientLocale)(T *, rm_get_locale_type, pv_int32_t, const char **)

struct rm_bind_RCCP_response {
    void *data_p;
    pv_int32_t (*BindRCCPResponse)(rm_bind_RCCP_response *, rm_lib_token_t, rm_object_handle_t,
                                   struct rm_RCCP_methods *, struct rm_RCP_methods *);
    pv_int32_t (*BindRCCPErrorResponse)(rm_bind_RCCP_response *, rm_lib_token_t, cu_error_t *);
    pv_int32_t (*ResponseComplete)(rm_bind_RCCP_response *);
};

struct rm_bind_RCP_response {
    void *data_p;
    pv_int32_t (*BindRCPResponse)(rm_bind_RCP_response *, rm_lib_token_t, rm_object_handle_t);
    pv_int32_t (*BindRCPErrorResponse)(rm_bind_RCP_response *, rm_lib_token_t, cu_error_t *);
    pv_int32_t (*ResponseComplete)(rm_bind_RCP_response *);
};

struct rm_unbind_RCCP_response {
    void *data_p;
    pv_int32_t (*UnbindRCCPResponse)(rm_unbind_RCCP_response *, rm_lib_token_t, cu_error_t *);
    pv_int32_t (*ResponseComplete)(rm_unbind_RCCP_response *);
};

struct rm_unbind_RCP_response {
    void *data_p;
    pv_int32_t (*UnbindRCPResponse)(rm_unbind_RCP_response *, rm_lib_token_t, cu_error_t *);
    pv_int32_t (*ResponseComplete)(rm_unbind_RCP_response *);
};

struct rm_enum_resources_response {
    void *data_p;
    pv_int32_t (*EnumerateResourcesResponse)(rm_enum_resources_response *, pv_resource_handle_t *);
    pv_int32_t (*ResponseCompleteError)(rm_enum_resources_response *, cu_error_t *);
    pv_int32_t (*ResponseComplete)(rm_enum_resources_response *);
    RM_RSP_COMMON(rm_enum_resources_response);
};

struct rm_validate_handles_response {
    void *data_p;
    pv_int32_t (*ValidateResourceHandlesResponse)(rm_validate_handles_response *,
                                                  pv_resource_handle_t *, cu_error_t *);
    pv_int32_t (*ResponseComplete)(rm_validate_handles_response *);
    RM_RSP_COMMON(rm_validate_handles_response);
};

struct rm_define_resource_response {
    void *data_p;
    pv_int32_t (*DefineResourceResponse)(rm_define_resource_response *, pv_resource_handle_t *,
                                         cu_error_t *);
    RM_RSP_COMMON(rm_define_resource_response);
    pv_int32_t (*GetClientSecurityInfo)(rm_define_resource_response *, void **);
};

struct rm_undefine_resources_response {
    void *data_p;
    pv_int32_t (*UndefineResourcesResponse)(rm_undefine_resources_response *,
                                            pv_resource_handle_t *, cu_error_t *);
    pv_int32_t (*ResponseComplete)(rm_undefine_resources_response *);
    RM_RSP_COMMON(rm_undefine_resources_response);
    pv_int32_t (*GetClientSecurityInfo)(rm_undefine_resources_response *, void **);
};

struct rm_simple_response {
    void *data_p;
    pv_int32_t (*SimpleResponse)(rm_simple_response *, cu_error_t *);
    RM_RSP_COMMON(rm_simple_response);
};

struct rm_get_acl_response {
    void *data_p;
    pv_int32_t (*GetAclResponse)(rm_get_acl_response *, pv_binary_t *, cu_error_t *);
    RM_RSP_COMMON(rm_get_acl_response);
};

struct rm_integrity_check_response {
    void *data_p;
    /* error or null, hub_severity_t, check flags */
    pv_int32_t (*IntegrityCheckResponse)(rm_integrity_check_response *, cu_error_t *, pv_uint32_t,
                                         pv_int32_t);
    pv_int32_t (*SendResponse)(rm_integrity_check_response *);
    pv_int32_t (*ResponseComplete)(rm_integrity_check_response *);
    RM_RSP_COMMON(rm_integrity_check_response);
};

struct rm_attribute_value_response {
    void *data_p;
    pv_int32_t (*AttributeValueResponse)(rm_attribute_value_response *, rm_attribute_value *);
    pv_int32_t (*AttributeValueErrorResponse)(rm_attribute_value_response *, pv_uint32_t,
                                              cu_error_t *);
    pv_int32_t (*ResponseComplete)(rm_attribute_value_response *);
    RM_RSP_COMMON(rm_attribute_value_response);
};

struct rm_attribute_id_response {
    void *data_p;
    pv_int32_t (*AttributeIdResponse)(rm_attribute_id_response *, pv_uint32_t, cu_error_t *);
    pv_int32_t (*ResponseComplete)(rm_attribute_id_response *);
    RM_RSP_COMMON(rm_attribute_id_response);
};

struct rm_action_response {
    void *data_p;
    pv_int32_t (*ActionResponse)(rm_action_response *, pv_uint32_t, pv_structured_data_t *);
    pv_int32_t (*ActionErrorResponse)(rm_action_response *, pv_uint32_t, cu_error_t *);
    pv_int32_t (*SendResponse)(rm_action_response *);
    pv_int32_t (*ResponseComplete)(rm_action_response *);
    RM_RSP_COMMON(rm_action_response);
    pv_int32_t (*GetClientSecurityInfo)(rm_action_response *, void **);
};

struct rm_enum_constraints_response {
    void *data_p;
    pv_int32_t (*ConstraintResponse)(rm_enum_constraints_response *, hub_constraint_t *);
    pv_int32_t (*ResponseComplete)(rm_enum_constraints_response *);
    RM_RSP_COMMON(rm_enum_constraints_response);
};

struct rm_get_control_log_response {
    void *data_p;
    pv_int32_t (*GetControlLogResponse)(rm_get_control_log_response *, rm_rm_control_log_entry *);
    pv_int32_t (*ResponseComplete)(rm_get_control_log_response *);
    RM_RSP_COMMON(rm_get_control_log_response);
};

#undef RM_RSP_COMMON

PV_EXTERN_C_END

#endif
