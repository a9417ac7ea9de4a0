// Inside the framework: the calls it makes into libpv_rm and the platform,
// through one table that tests replace with a recording double of the
// library side.
#ifndef PV_SDK_RMF_LIBRARY_H
#define PV_SDK_RMF_LIBRARY_H

#include <pv/rm.h>

namespace pv::rmf {

struct LibraryCalls {
    pv_int32_t (*init)(const char *name, pv_uint32_t version, rm_object_handle_t token,
                       const rm_RMCP_methods *methods, rm_lib_token_t *result);
    pv_int32_t (*quiesce)(rm_lib_token_t token);
    pv_int32_t (*term)(rm_lib_token_t token);
    pv_int32_t (*defaultRmcp)(rm_RMCP_methods *methods);
    pv_int32_t (*defaultRccp)(rm_object_type type, rm_RCCP_methods *methods);
    pv_int32_t (*defaultRcp)(rm_object_type type, rm_RCP_methods *methods);
    int (*clusterInfo)(cu_cluster_info_t *info);
    // The waits of termRMapi and of a failing dispatch thread.
    void (*sleepMicroseconds)(unsigned int microseconds);
};

// The real library and platform.
LibraryCalls defaultLibraryCalls();
extern LibraryCalls library;

}  // namespace pv::rmf

#endif
