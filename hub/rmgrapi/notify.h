// The notifications a manager sends hubd of its own accord: undefined
// resources, changed persistent and dynamic attributes, changed match sets.
// They run on any thread of the manager and take no lock of their own but
// the class mutex around the match-set table.
#ifndef PV_RMGRAPI_NOTIFY_H
#define PV_RMGRAPI_NOTIFY_H

#include <pv/rm.h>

#include "errors.h"
#include "objects.h"

int rmi_NotifyResourcesUndefined(rm_object_handle_t caller, rmi_object_t *cls,
                                 const pv_resource_handle_t *handles, uint32_t count,
                                 rmi_error_ctx_t *ctx);
int rmi_NotifyPersistentAttrsModified(rm_object_handle_t caller, rmi_object_t *obj,
                                      const rm_attribute_value *values, uint32_t count,
                                      rmi_error_ctx_t *ctx);
int rmi_NotifyDynamicAttrsModified(rm_object_handle_t caller, rmi_object_t *obj,
                                   const rm_attribute_value *values, uint32_t count,
                                   rmi_error_ctx_t *ctx);
int rmi_NotifyMatchSetsChanged(rm_object_handle_t caller, rmi_object_t *cls,
                               const pv_resource_handle_t *handle,
                               const rm_match_set_change *changes, uint32_t count,
                               rmi_error_ctx_t *ctx);
int rmi_send_simple_rsrc_hndl_notification(rmi_object_t *obj, const pv_resource_handle_t *handles,
                                           uint32_t count, uint32_t code, rmi_error_ctx_t *ctx);

// Announces the manager (0x2001) on the daemon socket that the format
// names with the cluster id (and the manager's name for a second "%s"); a
// socket nobody listens on is skipped without an error.
int rmi_send_rmgr_id_notification(const char *path_format, rmi_error_ctx_t *ctx);
// Both announcements: on "rmsrv" and on the manager's "dcm" socket.
void rmi_announce_manager(rmi_error_ctx_t *ctx);

// The services of the class and resource method tables.
extern "C" {
pv_int32_t rmi_svc_NotifyMatchSetsChanged(rm_lib_token_t, rm_object_handle_t,
                                          pv_resource_handle_t *, rm_match_set_change *,
                                          pv_uint32_t);
pv_int32_t rmi_svc_NotifyResourcesUndefined(rm_lib_token_t, rm_object_handle_t,
                                            pv_resource_handle_t *, pv_uint32_t);
pv_int32_t rmi_svc_NotifyPersistentAttrsModified(rm_lib_token_t, rm_object_handle_t,
                                                 rm_attribute_value *, pv_uint32_t);
pv_int32_t rmi_svc_NotifyDynamicAttrsModified(rm_lib_token_t, rm_object_handle_t,
                                              rm_attribute_value *, pv_uint32_t);
pv_int32_t rmi_svc_NotifyNewCoordinator(rm_lib_token_t, rm_object_handle_t);
pv_int32_t rmi_svc_SendMessage(rm_lib_token_t, rm_object_handle_t, pv_uint32_t, pv_uint32_t *,
                               pv_uint32_t, void *, pv_uint32_t);
}

#endif
