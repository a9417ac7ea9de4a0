// The library-wide state of libpv_rm, its one-time initialisation and the
// work-type table through which packet codes reach processing routines.
//
// Lock order: the API mutex is never held together with the scheduler or
// dispatch mutex; a class mutex is taken before the work item pool's.
#ifndef PV_RMGRAPI_API_H
#define PV_RMGRAPI_API_H

#include <pv/rm.h>
#include <pv/rm_format.h>

#include <pthread.h>

#include <cstdint>

#include "cdb_image.h"
#include "errors.h"
#include "rm_lock.h"

struct rmi_rmcp_t;

// Library states.
enum : uint32_t {
    RMI_STATE_UNINIT = 0,
    RMI_STATE_ACTIVE = 1,
    RMI_STATE_QUIESCING = 2,
    RMI_STATE_QUIESCED = 3
};

// Work types and object kinds of the work-type table.
enum : int { RMI_WORK_TYPES = 43, RMI_OBJECT_KINDS = 4 };
// Permission bits of the table's rows.
enum : uint8_t { RMI_PERM_VALID = 0x1, RMI_PERM_NO_INTERLEAVE = 0x2 };

struct rmi_proc_maps_t {
    uint8_t notification[RMI_NOTIFY_MAX + 1];  // code 0x1000 + n -> work type
    uint8_t command[RMI_CMD_MAX + 1];          // code 0x4000 + n -> work type
    uint8_t permission[RMI_OBJECT_KINDS][RMI_WORK_TYPES];
};

struct rmi_api_data_t {
    int conversion_flag;  // protocol values can be used in place as client values
    pthread_mutex_t mutex;
    uint32_t state;
    cu_cluster_info_t cluster;
    rmi_rm_lock_t lock;
    rmi_cdb_image_t *image;
    rmi_rmcp_t *rmcp;  // the library token
    int server_fd;     // -1 none
    uint32_t server_state;
    int scheduler_running;
    uint32_t dispatchers;
    int dispatch_fd;  // -1 none
};

extern rmi_api_data_t rmi_API;
extern rmi_proc_maps_t rmi_proc_maps;

// What the one-time initialisation left: 0 when it succeeded.
struct rmi_one_time_init_status_t {
    int error_id;
    int line;
    const char *file;
};
extern rmi_one_time_init_status_t rmi_one_time_init_status;

// Runs the one-time initialisation of the process (once).
void rmi_run_once();
// 0, or internal error 0x1000007 reported when the initialisation failed.
int rmi_init_check(rmi_error_ctx_t *ctx);

// Releases what rm_init stored: the control points, the image and the
// manager lock; the cluster information is cleared.
void rmi_cleanup_api_data();
// Frees the chunks of the work item and transmit block pools.
void rmi_purge_pools();

// The work type of a packet code: a command 0x4000 + n (low 12 bits, n up
// to 36) or a daemon notification 0x1000 + n (n up to 6); 0 for no work.
int rmi_pkt_to_proc_type(uint32_t code);

#endif
