/* The three method tables through which libpv_rm calls a resource manager,
 * and the services it offers back through them. Each overridable method is
 * preceded by its flags word (rm_method_flags_t); services have none. The
 * first argument of every method is the manager's caller token of the
 * object; every service takes the library token of the object first. */
#ifndef PV_RM_METHODS_H
#define PV_RM_METHODS_H

#include <pv/rm_types.h>

PV_EXTERN_C_BEGIN

/* ---- manager control point ---- */
typedef void (*rm_BindRCCP_t)(rm_object_handle_t, rm_bind_RCCP_response *, rm_bind_RCCP_data *,
                              pv_uint32_t);
typedef void (*rm_UnbindRCCP_t)(rm_object_handle_t, rm_unbind_RCCP_response *, rm_object_handle_t *,
                                pv_uint32_t);
typedef pv_int32_t (*rm_DispatchRequests_t)(rm_lib_token_t, rm_dispatch_opts);
typedef pv_int32_t (*rm_GetDescriptor_t)(rm_lib_token_t, int *);
typedef pv_int32_t (*rm_FreeDescriptor_t)(rm_lib_token_t, int);
typedef pv_int32_t (*rm_GetResourceClassId_t)(rm_lib_token_t, const char *, pv_uint16_t *);
typedef pv_int32_t (*rm_GetResourceClassName_t)(rm_lib_token_t, pv_uint16_t, char *, pv_uint32_t);
typedef void (*rm_AsyncError_t)(rm_object_handle_t, rm_async_error_level, pv_int32_t, cu_error_t *);

typedef struct rm_RMCP_methods {
    rm_method_flags_t BindRCCPFlags;
    rm_BindRCCP_t BindRCCP;
    rm_method_flags_t UnbindRCCPFlags;
    rm_UnbindRCCP_t UnbindRCCP;
    rm_DispatchRequests_t DispatchRequests;
    rm_GetDescriptor_t GetDescriptor;
    rm_FreeDescriptor_t FreeDescriptor;
    rm_GetResourceClassId_t GetResourceClassId;
    rm_GetResourceClassName_t GetResourceClassName;
    rm_method_flags_t AsyncErrorFlags;
    rm_AsyncError_t AsyncError;
} rm_RMCP_methods;

/* ---- class control point ---- */
typedef void (*rm_BindRCP_t)(rm_object_handle_t, rm_bind_RCP_response *, rm_bind_RCP_data *,
                             pv_uint32_t);
typedef void (*rm_UnbindRCP_t)(rm_object_handle_t, rm_unbind_RCP_response *, rm_object_handle_t *,
                               pv_uint32_t);
typedef void (*rm_EnumerateResources_t)(rm_object_handle_t, rm_enum_resources_response *);
typedef void (*rm_EnumerateSelectResources_t)(rm_object_handle_t, rm_enum_resources_response *,
                                              const char *);
/* The match set id is the index of hubd's match set in the class's table. */
typedef void (*rm_StartMonitoringMatchSet_t)(rm_object_handle_t, rm_enum_resources_response *,
                                             const char *, pv_uint64_t, pv_uint32_t);
typedef void (*rm_StopMonitoringMatchSet_t)(rm_object_handle_t, rm_simple_response *, pv_uint64_t);
typedef void (*rm_ValidateResourceHandles_t)(rm_object_handle_t, rm_validate_handles_response *,
                                             pv_resource_handle_t *, pv_uint32_t);
/* The definition options come first, then the values (or handles) and their count. */
typedef void (*rm_DefineResource_t)(rm_object_handle_t, rm_define_resource_response *,
                                    pv_structured_data_t *, rm_attribute_value *, pv_uint32_t);
typedef void (*rm_UndefineResources_t)(rm_object_handle_t, rm_undefine_resources_response *,
                                       pv_structured_data_t *, pv_resource_handle_t *, pv_uint32_t);
typedef void (*rm_Simple_t)(rm_object_handle_t, rm_simple_response *);
typedef void (*rm_PerformIntegrityChecks_t)(rm_object_handle_t, rm_integrity_check_response *,
                                            pv_uint32_t, pv_int32_t);
typedef void (*rm_GetAttributeValues_t)(rm_object_handle_t, rm_attribute_value_response *,
                                        pv_uint32_t *, pv_uint32_t);
typedef void (*rm_SetAttributeValues_t)(rm_object_handle_t, rm_attribute_id_response *,
                                        rm_attribute_value *, pv_uint32_t);
typedef void (*rm_InvokeAction_t)(rm_object_handle_t, rm_action_response *, pv_uint32_t,
                                  pv_structured_data_t *);
typedef void (*rm_StartMonitoringAttrs_t)(rm_object_handle_t, rm_attribute_value_response *,
                                          rm_monitoring_data *, pv_uint32_t);
typedef void (*rm_StopMonitoringAttrs_t)(rm_object_handle_t, rm_attribute_id_response *,
                                         pv_uint32_t *, pv_uint32_t);
typedef void (*rm_MessageReceived_t)(rm_object_handle_t, pv_uint32_t, void *, pv_uint32_t);
typedef void (*rm_SendMessageError_t)(rm_object_handle_t, pv_uint32_t, pv_uint32_t *, pv_uint32_t,
                                      cu_error_t *);
typedef void (*rm_ConnectionChanged_t)(rm_object_handle_t, rm_connection_changed_type);
typedef void (*rm_GetACL_t)(rm_object_handle_t, rm_get_acl_response *);
typedef void (*rm_SetACL_t)(rm_object_handle_t, rm_simple_response *, pv_binary_t *);

typedef pv_int32_t (*rm_NotifyMatchSetsChanged_t)(rm_lib_token_t, rm_object_handle_t,
                                                  pv_resource_handle_t *, rm_match_set_change *,
                                                  pv_uint32_t);
typedef pv_int32_t (*rm_NotifyResourcesUndefined_t)(rm_lib_token_t, rm_object_handle_t,
                                                    pv_resource_handle_t *, pv_uint32_t);
typedef pv_int32_t (*rm_NotifyAttrsModified_t)(rm_lib_token_t, rm_object_handle_t,
                                               rm_attribute_value *, pv_uint32_t);
typedef pv_int32_t (*rm_NotifyNewCoordinator_t)(rm_lib_token_t, rm_object_handle_t);
typedef pv_int32_t (*rm_SendMessage_t)(rm_lib_token_t, rm_object_handle_t, pv_uint32_t,
                                       pv_uint32_t *, pv_uint32_t, void *, pv_uint32_t);

typedef struct rm_RCCP_methods {
    rm_method_flags_t BindRCPFlags;
    rm_BindRCP_t BindRCP;
    rm_method_flags_t UnbindRCPFlags;
    rm_UnbindRCP_t UnbindRCP;
    rm_method_flags_t EnumerateResourcesFlags;
    rm_EnumerateResources_t EnumerateResources;
    rm_method_flags_t EnumerateSelectResourcesFlags;
    rm_EnumerateSelectResources_t EnumerateSelectResources;
    rm_method_flags_t StartMonitoringMatchSetFlags;
    rm_StartMonitoringMatchSet_t StartMonitoringMatchSet;
    rm_method_flags_t StopMonitoringMatchSetFlags;
    rm_StopMonitoringMatchSet_t StopMonitoringMatchSet;
    rm_method_flags_t ValidateResourceHandlesFlags;
    rm_ValidateResourceHandles_t ValidateResourceHandles;
    rm_method_flags_t DefineResourceFlags;
    rm_DefineResource_t DefineResource;
    rm_method_flags_t UndefineResourcesFlags;
    rm_UndefineResources_t UndefineResources;
    rm_method_flags_t RefreshConfigFlags;
    rm_Simple_t RefreshConfig;
    rm_method_flags_t PerformIntegrityChecksFlags;
    rm_PerformIntegrityChecks_t PerformIntegrityChecks;
    rm_method_flags_t GetClassAttributeValuesFlags;
    rm_GetAttributeValues_t GetClassAttributeValues;
    rm_method_flags_t SetClassAttributeValuesFlags;
    rm_SetAttributeValues_t SetClassAttributeValues;
    rm_method_flags_t InvokeClassActionFlags;
    rm_InvokeAction_t InvokeClassAction;
    rm_method_flags_t CoordinatorElectedFlags;
    rm_Simple_t CoordinatorElected;
    rm_NotifyMatchSetsChanged_t NotifyMatchSetsChanged;
    rm_NotifyResourcesUndefined_t NotifyResourcesUndefined;
    rm_NotifyAttrsModified_t NotifyPersistentClassAttrsModified;
    rm_NotifyAttrsModified_t NotifyDynamicClassAttrsModified;
    rm_NotifyNewCoordinator_t NotifyNewCoordinator;
    rm_method_flags_t EnablePersClassAttrsNotificationFlags;
    rm_GetAttributeValues_t EnablePersClassAttrsNotification;
    rm_method_flags_t DisablePersClassAttrsNotificationFlags;
    rm_StopMonitoringAttrs_t DisablePersClassAttrsNotification;
    rm_method_flags_t StartMonitoringClassAttrsFlags;
    rm_StartMonitoringAttrs_t StartMonitoringClassAttrs;
    rm_method_flags_t StopMonitoringClassAttrsFlags;
    rm_StopMonitoringAttrs_t StopMonitoringClassAttrs;
    rm_method_flags_t JoinPhase0Flags;
    rm_Simple_t JoinPhase0;
    rm_method_flags_t JoinPhase1Flags;
    rm_Simple_t JoinPhase1;
    rm_method_flags_t MessageReceivedFlags;
    rm_MessageReceived_t MessageReceived;
    rm_SendMessage_t SendMessage;
    rm_method_flags_t SendMessageErrorFlags;
    rm_SendMessageError_t SendMessageError;
    rm_method_flags_t ConnectionChangedFlags;
    rm_ConnectionChanged_t ConnectionChanged;
    rm_method_flags_t GetClassACLFlags;
    rm_GetACL_t GetClassACL;
    rm_method_flags_t SetClassACLFlags;
    rm_SetACL_t SetClassACL;
    rm_method_flags_t GetNewResourceACLFlags;
    rm_GetACL_t GetNewResourceACL;
    rm_method_flags_t SetNewResourceACLFlags;
    rm_SetACL_t SetNewResourceACL;
} rm_RCCP_methods;

/* ---- resource control point ---- */
typedef void (*rm_EnumerateConstraints_t)(rm_object_handle_t, rm_enum_constraints_response *);
typedef void (*rm_DefineConstraint_t)(rm_object_handle_t, rm_simple_response *, hub_constraint_t *);
typedef void (*rm_UndefineConstraint_t)(rm_object_handle_t, rm_simple_response *, pv_uint32_t);
typedef void (*rm_InjectError_t)(rm_object_handle_t, rm_simple_response *, pv_uint32_t,
                                 pv_structured_data_t *);
typedef void (*rm_Online_t)(rm_object_handle_t, rm_simple_response *, pv_uint32_t,
                            pv_structured_data_t *, hub_constraint_resolved_t *, pv_uint32_t);
typedef void (*rm_Options_t)(rm_object_handle_t, rm_simple_response *, pv_structured_data_t *);
typedef void (*rm_ConstraintAdvisory_t)(rm_object_handle_t, rm_simple_response *,
                                        hub_constraint_alternate_resource_t *, pv_uint32_t);
typedef void (*rm_GetControlLog_t)(rm_object_handle_t, rm_get_control_log_response *, pv_uint32_t);

typedef struct rm_RCP_methods {
    rm_method_flags_t GetAttributeValuesFlags;
    rm_GetAttributeValues_t GetAttributeValues;
    rm_method_flags_t SetAttributeValuesFlags;
    rm_SetAttributeValues_t SetAttributeValues;
    rm_method_flags_t InvokeActionFlags;
    rm_InvokeAction_t InvokeAction;
    rm_method_flags_t EnumerateConstraintsFlags;
    rm_EnumerateConstraints_t EnumerateConstraints;
    rm_method_flags_t StoreConstraintFlags;
    rm_DefineConstraint_t DefineConstraint;
    rm_method_flags_t DeleteConstraintFlags;
    rm_UndefineConstraint_t UndefineConstraint;
    rm_method_flags_t InjectErrorFlags;
    rm_InjectError_t InjectError;
    rm_method_flags_t EnablePersResourceAttrsNotificationFlags;
    rm_GetAttributeValues_t EnablePersResourceAttrsNotification;
    rm_method_flags_t DisablePersResourceAttrsNotificationFlags;
    rm_StopMonitoringAttrs_t DisablePersResourceAttrsNotification;
    rm_method_flags_t StartMonitoringResourceAttrsFlags;
    rm_StartMonitoringAttrs_t StartMonitoringResourceAttrs;
    rm_method_flags_t StopMonitoringResourceAttrsFlags;
    rm_StopMonitoringAttrs_t StopMonitoringResourceAttrs;
    rm_method_flags_t OnlineFlags;
    rm_Online_t Online;
    rm_method_flags_t OfflineFlags;
    rm_Options_t Offline;
    rm_method_flags_t ResetFlags;
    rm_Options_t Reset;
    rm_method_flags_t ConstraintAdvisoryFlags;
    rm_ConstraintAdvisory_t ConstraintAdvisory;
    rm_method_flags_t GetControlLogFlags;
    rm_GetControlLog_t GetControlLog;
    rm_NotifyAttrsModified_t NotifyPersistentResourceAttrsModified;
    rm_NotifyAttrsModified_t NotifyDynamicResourceAttrsModified;
    rm_method_flags_t GetResourceACLFlags;
    rm_GetACL_t GetResourceACL;
    rm_method_flags_t SetResourceACLFlags;
    rm_SetACL_t SetResourceACL;
} rm_RCP_methods;

PV_EXTERN_C_END

#endif
