// The manager lock: a write lock on 4 bytes of "/var/pv/<cluster id>/lck/mc/
// RM<name>", so that only one process serves a resource manager. A busy lock
// is tried again after a pause, 32 attempts 125 ms apart (about 4 s).
#ifndef PV_RMGRAPI_RM_LOCK_H
#define PV_RMGRAPI_RM_LOCK_H

#include <pv/cu.h>

#include <cstdint>

#include "cdb_image.h"
#include "errors.h"

struct rmi_rm_lock_t {
    uint32_t held;  // 1 while held
    int fd;         // -1 none
    uint16_t slot;  // 0xFFFF none; the suffix of the manager's socket name
};

// How a busy lock is waited for; tests put in their own sleeper.
struct rmi_lock_policy_t {
    uint32_t attempts;
    uint32_t interval_us;
    void (*sleep_us)(uint32_t us);
};
extern rmi_lock_policy_t rmi_lock_policy;

int rmi_obtain_RM_lock(const rmi_cdb_image_t *image, const cu_cluster_info_t *cluster,
                       rmi_rm_lock_t *lock, rmi_error_ctx_t *ctx);
void rmi_release_RM_lock(rmi_rm_lock_t *lock);

#endif
