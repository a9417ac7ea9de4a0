// Inside the framework: where the table builders learn this node's number,
// which tests replace.
#ifndef PV_SDK_RMF_TABLE_BUILD_INTERNAL_H
#define PV_SDK_RMF_TABLE_BUILD_INTERNAL_H

#include <pv/cu.h>

namespace pv::rmf {

// cu_get_cluster_info_1 unless a test replaced it.
extern int (*clusterInfo)(cu_cluster_info_t *info);

}  // namespace pv::rmf

#endif
