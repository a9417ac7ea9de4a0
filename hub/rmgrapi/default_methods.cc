// The library's default method tables and the answers of the methods a
// manager does not provide. A manager's slot that holds the default (or
// nothing) counts as not overridden when pairs are checked. Every default
// answer carries a common error and goes through the response entry points.
#include "notify.h"
#include "objects.h"
#include "responses.h"
#include "scheduler.h"
#include "trace.h"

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

// hubd sends no ACL commands for resources: these only leave a trace.
void __def_GetResourceACL(rm_object_handle_t, rm_get_acl_response *) {
    (void)tr_record_id_1(RMI_TRACE_COMPONENT, RMI_TR_DEFAULT_METHOD);
}
void __def_SetResourceACL(rm_object_handle_t, rm_simple_response *, pv_binary_t *) {
    (void)tr_record_id_1(RMI_TRACE_COMPONENT, RMI_TR_DEFAULT_METHOD);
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

// The class methods' defaults come with the class services of the transport;
// the notification services are here.
const rm_RCCP_methods rmi_default_RCCP_methods = [] {
    rm_RCCP_methods m{};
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
