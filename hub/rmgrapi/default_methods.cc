// The library's default method tables and the answers of the methods a
// manager does not provide. A manager's slot that holds the default (or
// nothing) counts as not overridden when pairs are checked. Every default
// answer carries a common error and goes through the response entry points.
#include "notify.h"
#include "objects.h"
#include "responses.h"
#include "scheduler.h"
#include "trace.h"

#include <pthread.h>

namespace {

// A common error for one answer, released when the answer is made.
struct CommonError {
    explicit CommonError(int id) : e(rmi_common_error(id)) {}
    ~CommonError() {
        if (e) cu_rel_error_1(e);
    }
    CommonError(const CommonError &) = delete;
    CommonError &operator=(const CommonError &) = delete;
    cu_error_t *e;
};

}  // namespace

extern "C" {

// ---- manager ----

void __def_BindRCCP(rm_object_handle_t, rm_bind_RCCP_response *r, rm_bind_RCCP_data *data,
                    pv_uint32_t count) {
    CommonError err(RM_COMMON_ERROR(7));
    for (pv_uint32_t i = 0; data && i < count; ++i)
        (void)r->BindRCCPErrorResponse(r, data[i].rm_lib_token, err.e);
    (void)r->ResponseComplete(r);
}

void __def_UnbindRCCP(rm_object_handle_t, rm_unbind_RCCP_response *r, rm_object_handle_t *tokens,
                      pv_uint32_t count) {
    CommonError err(RM_COMMON_ERROR(8));
    rmi_rmcp_t *m = rmi_API.rmcp;
    for (pv_uint32_t i = 0; m && tokens && i < count; ++i) {
        for (uint32_t slot = 0; slot < m->class_slots; ++slot) {
            rmi_rccp_t *c = m->classes[slot];
            if (c && c->head.caller_token == tokens[i]) {
                (void)r->UnbindRCCPResponse(r, c, err.e);
                break;
            }
        }
    }
    (void)r->ResponseComplete(r);
}

// ---- resource ----

void __def_GetAttributeValues(rm_object_handle_t, rm_attribute_value_response *r, pv_uint32_t *ids,
                              pv_uint32_t count) {
    CommonError err(RM_COMMON_ERROR(6));
    for (pv_uint32_t i = 0; ids && i < count; ++i)
        (void)r->AttributeValueErrorResponse(r, ids[i], err.e);
    (void)r->ResponseComplete(r);
}

void __def_SetAttributeValues(rm_object_handle_t, rm_attribute_id_response *r,
                              rm_attribute_value *values, pv_uint32_t count) {
    CommonError err(RM_COMMON_ERROR(6));
    for (pv_uint32_t i = 0; values && i < count; ++i)
        (void)r->AttributeIdResponse(r, values[i].rm_attribute_id, err.e);
    (void)r->ResponseComplete(r);
}

void __def_InvokeAction(rm_object_handle_t, rm_action_response *r, pv_uint32_t action,
                        pv_structured_data_t *) {
    CommonError err(RM_COMMON_ERROR(0xE));
    (void)r->ActionErrorResponse(r, action, err.e);
    (void)r->ResponseComplete(r);
}

void __def_EnumerateConstraints(rm_object_handle_t, rm_enum_constraints_response *r) {
    (void)r->ResponseComplete(r);
}

namespace {
void simple_error(rm_simple_response *r, int id) {
    CommonError err(id);
    (void)r->SimpleResponse(r, err.e);
}
}  // namespace

void __def_DefineConstraint(rm_object_handle_t, rm_simple_response *r, hub_constraint_t *) {
    simple_error(r, RM_COMMON_ERROR(0));
}
void __def_UndefineConstraint(rm_object_handle_t, rm_simple_response *r, pv_uint32_t) {
    simple_error(r, RM_COMMON_ERROR(0));
}
void __def_InjectError(rm_object_handle_t, rm_simple_response *r, pv_uint32_t,
                       pv_structured_data_t *) {
    simple_error(r, RM_COMMON_ERROR(0));
}

void __def_StartMonitoringResourceAttrs(rm_object_handle_t, rm_attribute_value_response *r,
                                        rm_monitoring_data *data, pv_uint32_t count) {
    CommonError err(RM_COMMON_ERROR(6));
    for (pv_uint32_t i = 0; data && i < count; ++i)
        (void)r->AttributeValueErrorResponse(r, data[i].rm_attribute_id, err.e);
    (void)r->ResponseComplete(r);
}

void __def_EnablePersResourceAttrsNotification(rm_object_handle_t, rm_attribute_value_response *r,
                                               pv_uint32_t *ids, pv_uint32_t count) {
    __def_GetAttributeValues(nullptr, r, ids, count);
}

void __def_StopMonitoringResourceAttrs(rm_object_handle_t, rm_attribute_id_response *r,
                                       pv_uint32_t *ids, pv_uint32_t count) {
    CommonError err(RM_COMMON_ERROR(6));
    for (pv_uint32_t i = 0; ids && i < count; ++i) (void)r->AttributeIdResponse(r, ids[i], err.e);
    (void)r->ResponseComplete(r);
}

void __def_DisablePersResourceAttrsNotification(rm_object_handle_t, rm_attribute_id_response *r,
                                                pv_uint32_t *ids, pv_uint32_t count) {
    __def_StopMonitoringResourceAttrs(nullptr, r, ids, count);
}

void __def_Online(rm_object_handle_t, rm_simple_response *r, pv_uint32_t, pv_structured_data_t *,
                  hub_constraint_resolved_t *, pv_uint32_t) {
    simple_error(r, RM_COMMON_ERROR(0x10));
}
void __def_Offline(rm_object_handle_t, rm_simple_response *r, pv_structured_data_t *) {
    simple_error(r, RM_COMMON_ERROR(0x10));
}
void __def_Reset(rm_object_handle_t, rm_simple_response *r, pv_structured_data_t *) {
    simple_error(r, RM_COMMON_ERROR(0x10));
}
void __def_ConstraintAdvisory(rm_object_handle_t, rm_simple_response *r,
                              hub_constraint_alternate_resource_t *, pv_uint32_t) {
    simple_error(r, RM_COMMON_ERROR(0x10));
}

void __def_GetControlLog(rm_object_handle_t, rm_get_control_log_response *r, pv_uint32_t) {
    CommonError err(RM_COMMON_ERROR(0x10));
    rm_rm_control_log_entry entry{};
    if (err.e) entry.error = *err.e;
    (void)r->GetControlLogResponse(r, &entry);
    (void)r->ResponseComplete(r);
}

// A request that nobody answers would wait for ever in hubd: a manager that
// keeps no access lists says so.
void __def_GetResourceACL(rm_object_handle_t, rm_get_acl_response *r) {
    CommonError err(RM_COMMON_ERROR(0));
    (void)r->GetAclResponse(r, nullptr, err.e);
}
void __def_SetResourceACL(rm_object_handle_t, rm_simple_response *r, pv_binary_t *) {
    simple_error(r, RM_COMMON_ERROR(0));
}

// ---- class ----

namespace {

// The trace of a default: entry (id only, or with the token at levels 4
// and 8) and exit.
struct DefaultTrace {
    DefaultTrace(uint32_t id, rm_object_handle_t token) : id(id) {
        unsigned level = rmi_trace_level(RMI_TR_API);
        if (level == 1)
            (void)tr_record_id_1(RMI_TRACE_COMPONENT, id);
        else if (level >= 4)
            (void)tr_record_data_1(RMI_TRACE_COMPONENT, id + 1, 1, &token, int(sizeof token));
    }
    ~DefaultTrace() {
        if (rmi_trace_level(RMI_TR_API)) (void)tr_record_id_1(RMI_TRACE_COMPONENT, id + 2);
    }
    DefaultTrace(const DefaultTrace &) = delete;
    DefaultTrace &operator=(const DefaultTrace &) = delete;
    uint32_t id;
};

// The class object whose manager token is the given one.
rmi_rccp_t *class_by_token(rm_object_handle_t token) {
    rmi_rmcp_t *m = rmi_API.rmcp;
    for (uint32_t slot = 0; m && slot < m->class_slots; ++slot) {
        rmi_rccp_t *c = m->classes[slot];
        if (c && c->head.caller_token == token) return c;
    }
    return nullptr;
}

}  // namespace

void __def_BindRCP(rm_object_handle_t t, rm_bind_RCP_response *r, rm_bind_RCP_data *data,
                   pv_uint32_t count) {
    DefaultTrace trace(167, t);
    CommonError err(RM_COMMON_ERROR(0xA));
    for (pv_uint32_t i = 0; data && i < count; ++i)
        (void)r->BindRCPErrorResponse(r, data[i].rm_lib_token, err.e);
    (void)r->ResponseComplete(r);
}

void __def_UnbindRCP(rm_object_handle_t t, rm_unbind_RCP_response *r, rm_object_handle_t *tokens,
                     pv_uint32_t count) {
    DefaultTrace trace(170, t);
    CommonError err(RM_COMMON_ERROR(8));
    rmi_rccp_t *c = class_by_token(t);
    for (pv_uint32_t i = 0; c && tokens && i < count; ++i) {
        pthread_mutex_lock(&c->mutex);
        rmi_rcp_t *found = nullptr;
        for (uint32_t k = 0; !found && k < c->rsrc_slots; ++k)
            if (c->rsrcs[k] && c->rsrcs[k]->head.caller_token == tokens[i]) found = c->rsrcs[k];
        pthread_mutex_unlock(&c->mutex);
        if (found) (void)r->UnbindRCPResponse(r, found, err.e);
    }
    (void)r->ResponseComplete(r);
}

void __def_EnumerateResources(rm_object_handle_t t, rm_enum_resources_response *r) {
    DefaultTrace trace(173, t);
    (void)r->ResponseCompleteError(r, nullptr);
}

void __def_EnumerateSelectResources(rm_object_handle_t t, rm_enum_resources_response *r,
                                    const char *) {
    DefaultTrace trace(176, t);
    CommonError err(RM_COMMON_ERROR(0));
    (void)r->ResponseCompleteError(r, err.e);
}

void __def_StartMonitoringMatchSet(rm_object_handle_t t, rm_enum_resources_response *r,
                                   const char *, pv_uint64_t, pv_uint32_t) {
    DefaultTrace trace(179, t);
    CommonError err(RM_COMMON_ERROR(0));
    (void)r->ResponseCompleteError(r, err.e);
}

void __def_StopMonitoringMatchSet(rm_object_handle_t t, rm_simple_response *r, pv_uint64_t) {
    DefaultTrace trace(182, t);
    simple_error(r, RM_COMMON_ERROR(0));
}

void __def_ValidateResourceHandles(rm_object_handle_t t, rm_validate_handles_response *r,
                                   pv_resource_handle_t *handles, pv_uint32_t count) {
    DefaultTrace trace(185, t);
    CommonError err(RM_COMMON_ERROR(0xA));
    for (pv_uint32_t i = 0; handles && i < count; ++i)
        (void)r->ValidateResourceHandlesResponse(r, &handles[i], err.e);
    (void)r->ResponseComplete(r);
}

void __def_DefineResource(rm_object_handle_t t, rm_define_resource_response *r,
                          pv_structured_data_t *, rm_attribute_value *, pv_uint32_t) {
    DefaultTrace trace(188, t);
    CommonError err(RM_COMMON_ERROR(0xC));
    (void)r->DefineResourceResponse(r, nullptr, err.e);
}

void __def_UndefineResources(rm_object_handle_t t, rm_undefine_resources_response *r,
                             pv_structured_data_t *, pv_resource_handle_t *handles,
                             pv_uint32_t count) {
    DefaultTrace trace(191, t);
    CommonError err(RM_COMMON_ERROR(0xD));
    for (pv_uint32_t i = 0; handles && i < count; ++i)
        (void)r->UndefineResourcesResponse(r, &handles[i], err.e);
    (void)r->ResponseComplete(r);
}

void __def_RefreshConfig(rm_object_handle_t t, rm_simple_response *r) {
    DefaultTrace trace(194, t);
    (void)r->SimpleResponse(r, nullptr);
}

void __def_PerformIntegrityChecks(rm_object_handle_t t, rm_integrity_check_response *r, pv_uint32_t,
                                  pv_int32_t) {
    DefaultTrace trace(197, t);
    (void)r->IntegrityCheckResponse(r, nullptr, 0, 0);
    (void)r->ResponseComplete(r);
}

void __def_GetClassAttributeValues(rm_object_handle_t t, rm_attribute_value_response *r,
                                   pv_uint32_t *ids, pv_uint32_t count) {
    DefaultTrace trace(200, t);
    __def_GetAttributeValues(t, r, ids, count);
}

void __def_SetClassAttributeValues(rm_object_handle_t t, rm_attribute_id_response *r,
                                   rm_attribute_value *values, pv_uint32_t count) {
    DefaultTrace trace(203, t);
    __def_SetAttributeValues(t, r, values, count);
}

void __def_InvokeClassAction(rm_object_handle_t t, rm_action_response *r, pv_uint32_t action,
                             pv_structured_data_t *sd) {
    DefaultTrace trace(206, t);
    __def_InvokeAction(t, r, action, sd);
}

void __def_CoordinatorElected(rm_object_handle_t t, rm_simple_response *r) {
    DefaultTrace trace(209, t);
    simple_error(r, RM_COMMON_ERROR(0));
}

void __def_EnablePersClassAttrsNotification(rm_object_handle_t t, rm_attribute_value_response *r,
                                            pv_uint32_t *ids, pv_uint32_t count) {
    DefaultTrace trace(232, t);
    __def_GetAttributeValues(t, r, ids, count);
}

void __def_DisablePersClassAttrsNotification(rm_object_handle_t t, rm_attribute_id_response *r,
                                             pv_uint32_t *ids, pv_uint32_t count) {
    DefaultTrace trace(235, t);
    __def_StopMonitoringResourceAttrs(t, r, ids, count);
}

void __def_StartMonitoringClassAttrs(rm_object_handle_t t, rm_attribute_value_response *r,
                                     rm_monitoring_data *data, pv_uint32_t count) {
    DefaultTrace trace(238, t);
    __def_StartMonitoringResourceAttrs(t, r, data, count);
}

void __def_StopMonitoringClassAttrs(rm_object_handle_t t, rm_attribute_id_response *r,
                                    pv_uint32_t *ids, pv_uint32_t count) {
    DefaultTrace trace(241, t);
    __def_StopMonitoringResourceAttrs(t, r, ids, count);
}

void __def_JoinPhase0(rm_object_handle_t t, rm_simple_response *r) {
    DefaultTrace trace(244, t);
    (void)r->SimpleResponse(r, nullptr);
}

void __def_JoinPhase1(rm_object_handle_t t, rm_simple_response *r) {
    DefaultTrace trace(247, t);
    (void)r->SimpleResponse(r, nullptr);
}

void __def_MessageReceived(rm_object_handle_t t, pv_uint32_t, void *, pv_uint32_t) {
    DefaultTrace trace(250, t);
}

void __def_SendMessageError(rm_object_handle_t t, pv_uint32_t, pv_uint32_t *, pv_uint32_t,
                            cu_error_t *) {
    DefaultTrace trace(257, t);
}

void __def_ConnectionChanged(rm_object_handle_t t, rm_connection_changed_type) {
    DefaultTrace trace(260, t);
}

void __def_GetClassACL(rm_object_handle_t t, rm_get_acl_response *r) {
    DefaultTrace trace(263, t);
    __def_GetResourceACL(t, r);
}

void __def_SetClassACL(rm_object_handle_t t, rm_simple_response *r, pv_binary_t *acl) {
    DefaultTrace trace(266, t);
    __def_SetResourceACL(t, r, acl);
}

void __def_GetNewResourceACL(rm_object_handle_t t, rm_get_acl_response *r) {
    DefaultTrace trace(269, t);
    __def_GetResourceACL(t, r);
}

void __def_SetNewResourceACL(rm_object_handle_t t, rm_simple_response *r, pv_binary_t *acl) {
    DefaultTrace trace(272, t);
    __def_SetResourceACL(t, r, acl);
}

}  // extern "C"

const rm_RMCP_methods rmi_default_RMCP_methods{0,
                                               __def_BindRCCP,
                                               0,
                                               __def_UnbindRCCP,
                                               rmi_DispatchRequests,
                                               rmi_GetDescriptor,
                                               rmi_FreeDescriptor,
                                               rmi_GetResourceClassId,
                                               rmi_GetResourceClassName,
                                               0,
                                               __def_AsyncError};

const rm_RCCP_methods rmi_default_RCCP_methods = [] {
    rm_RCCP_methods m{};
    m.BindRCP = __def_BindRCP;
    m.UnbindRCP = __def_UnbindRCP;
    m.EnumerateResources = __def_EnumerateResources;
    m.EnumerateSelectResources = __def_EnumerateSelectResources;
    m.StartMonitoringMatchSet = __def_StartMonitoringMatchSet;
    m.StopMonitoringMatchSet = __def_StopMonitoringMatchSet;
    m.ValidateResourceHandles = __def_ValidateResourceHandles;
    m.DefineResource = __def_DefineResource;
    m.UndefineResources = __def_UndefineResources;
    m.RefreshConfig = __def_RefreshConfig;
    m.PerformIntegrityChecks = __def_PerformIntegrityChecks;
    m.GetClassAttributeValues = __def_GetClassAttributeValues;
    m.SetClassAttributeValues = __def_SetClassAttributeValues;
    m.InvokeClassAction = __def_InvokeClassAction;
    m.CoordinatorElected = __def_CoordinatorElected;
    m.EnablePersClassAttrsNotification = __def_EnablePersClassAttrsNotification;
    m.DisablePersClassAttrsNotification = __def_DisablePersClassAttrsNotification;
    m.StartMonitoringClassAttrs = __def_StartMonitoringClassAttrs;
    m.StopMonitoringClassAttrs = __def_StopMonitoringClassAttrs;
    m.JoinPhase0 = __def_JoinPhase0;
    m.JoinPhase1 = __def_JoinPhase1;
    m.MessageReceived = __def_MessageReceived;
    m.SendMessageError = __def_SendMessageError;
    m.ConnectionChanged = __def_ConnectionChanged;
    m.GetClassACL = __def_GetClassACL;
    m.SetClassACL = __def_SetClassACL;
    m.GetNewResourceACL = __def_GetNewResourceACL;
    m.SetNewResourceACL = __def_SetNewResourceACL;
    m.NotifyMatchSetsChanged = rmi_svc_NotifyMatchSetsChanged;
    m.NotifyResourcesUndefined = rmi_svc_NotifyResourcesUndefined;
    m.NotifyPersistentClassAttrsModified = rmi_svc_NotifyPersistentAttrsModified;
    m.NotifyDynamicClassAttrsModified = rmi_svc_NotifyDynamicAttrsModified;
    m.NotifyNewCoordinator = rmi_svc_NotifyNewCoordinator;
    m.SendMessage = rmi_svc_SendMessage;
    return m;
}();

const rm_RCP_methods rmi_default_RCP_methods{0,
                                             __def_GetAttributeValues,
                                             0,
                                             __def_SetAttributeValues,
                                             0,
                                             __def_InvokeAction,
                                             0,
                                             __def_EnumerateConstraints,
                                             0,
                                             __def_DefineConstraint,
                                             0,
                                             __def_UndefineConstraint,
                                             0,
                                             __def_InjectError,
                                             0,
                                             __def_EnablePersResourceAttrsNotification,
                                             0,
                                             __def_DisablePersResourceAttrsNotification,
                                             0,
                                             __def_StartMonitoringResourceAttrs,
                                             0,
                                             __def_StopMonitoringResourceAttrs,
                                             0,
                                             __def_Online,
                                             0,
                                             __def_Offline,
                                             0,
                                             __def_Reset,
                                             0,
                                             __def_ConstraintAdvisory,
                                             0,
                                             __def_GetControlLog,
                                             rmi_svc_NotifyPersistentAttrsModified,
                                             rmi_svc_NotifyDynamicAttrsModified,
                                             0,
                                             __def_GetResourceACL,
                                             0,
                                             __def_SetResourceACL};

namespace {

template <class T>
pv_int32_t hand_out(T *out, const T &table) {
    rmi_run_once();
    rmi_error_ctx_t ctx{RMI_REPORT_THREAD, 1, 0, nullptr};
    if (int rc = rmi_init_check(&ctx); rc != 0) return rc;
    if (!out) return RMI_ERROR(&ctx, 0, RM_EINVALID_PARAM);
    *out = table;
    return cu_set_no_error_1();
}

}  // namespace

extern "C" PV_EXPORT pv_int32_t rm_get_default_RMCP_methods(rm_RMCP_methods *out) {
    return hand_out(out, rmi_default_RMCP_methods);
}
extern "C" PV_EXPORT pv_int32_t rm_get_default_RCCP_methods(rm_object_type, rm_RCCP_methods *out) {
    return hand_out(out, rmi_default_RCCP_methods);
}
extern "C" PV_EXPORT pv_int32_t rm_get_default_RCP_methods(rm_object_type, rm_RCP_methods *out) {
    return hand_out(out, rmi_default_RCP_methods);
}
