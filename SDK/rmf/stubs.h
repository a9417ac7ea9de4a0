// Inside the framework: the manager table's stubs, which initRMapi writes.
#ifndef PV_SDK_RMF_STUBS_H
#define PV_SDK_RMF_STUBS_H

#include <pv/rm.h>

// Declares functions that take an object token first and return nothing: the bind and unbind forms
// get a response object and a counted array, the error form gets an error pointer.
void stubBindRCCP(rm_object_handle_t token, rm_bind_RCCP_response *response,
                  rm_bind_RCCP_data *data, pv_uint32_t count);
void stubUnbindRCCP(rm_object_handle_t token, rm_unbind_RCCP_response *response,
                    rm_object_handle_t *classes, pv_uint32_t count);
void stubAsyncError(rm_object_handle_t token, rm_async_error_level level, pv_int32_t code,
                    cu_error_t *error);

#endif
