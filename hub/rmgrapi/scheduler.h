// The scheduler thread and the dispatchers: every work item gets a sequence
// number and runs at once or waits behind earlier work on its control point
// object; runnable items are run by the manager's threads in
// DispatchRequests.
//
// Locks: the API mutex, the scheduler mutex and the dispatch mutex are never
// held together. A session mutex may be held while the scheduler mutex is
// taken, never the reverse. Only the scheduler thread touches the objects'
// scheduling fields and the sessions' counts and phases.
#ifndef PV_RMGRAPI_SCHEDULER_H
#define PV_RMGRAPI_SCHEDULER_H

#include <pthread.h>

#include <cstdint>

#include "errors.h"
#include "session.h"
#include "work.h"

// Actions.
enum : uint32_t { RMI_ACT_QUIESCE = 0x1, RMI_ACT_SESSIONS_ENDED = 0x2 };

struct rmi_sched_t {
    pthread_mutex_t mutex;  // new work, completed work, actions, the out-of-memory item
    pthread_cond_t cond;
    rmi_work_queue_t new_work;
    rmi_work_queue_t completed;
    uint32_t actions;
    uint8_t ended_mask;
    rmi_work_item_t *enomem;  // the out-of-memory item
    int enomem_in_use;
    pthread_mutex_t dispatch_mutex;  // the dispatch queue and the ended flag
    pthread_cond_t dispatch_cond;
    rmi_work_queue_t dispatch;
    int ended;
    pthread_t thread;
};

extern rmi_sched_t rmi_sched;

// How each work type is run: the response set-up (none for work without a
// response) and the processing routine that calls the manager's method.
struct rmi_work_routine_t {
    int (*init_rsp)(rmi_work_item_t *w, rmi_error_ctx_t *ctx);
    void (*process)(rmi_work_item_t *w);
};
extern rmi_work_routine_t rmi_work_routines[RMI_WORK_TYPES];

// The server thread's start and stop; set by the transport.
struct rmi_server_hooks_t {
    int (*start)(rmi_error_ctx_t *ctx);
    void (*cancel_and_join)();
};
extern rmi_server_hooks_t rmi_server_hooks;

// One shutdown phase's proxy routine: *count is the items it scheduled.
using rmi_proxy_routine_t = int (*)(rmi_session_t *s, uint32_t *count, rmi_error_ctx_t *ctx);
extern const rmi_proxy_routine_t rmi_sess_shutdown_routines[9];
int rmi_proxy_rccp_conn_disconnect(rmi_session_t *s, uint32_t *count, rmi_error_ctx_t *ctx);
int rmi_proxy_stop_monitor_match_set(rmi_session_t *s, uint32_t *count, rmi_error_ctx_t *ctx);
int rmi_proxy_disable_per_attr_notification(rmi_session_t *s, uint32_t *count,
                                            rmi_error_ctx_t *ctx);
int rmi_proxy_stop_monitor_attrs(rmi_session_t *s, uint32_t *count, rmi_error_ctx_t *ctx);
int rmi_proxy_unbind_rcps(rmi_session_t *s, uint32_t *count, rmi_error_ctx_t *ctx);
int rmi_proxy_unbind_rccps(rmi_session_t *s, uint32_t *count, rmi_error_ctx_t *ctx);

void rmi_init_scheduler_data();  // once
int rmi_start_scheduler(rmi_error_ctx_t *ctx);
// Waits for the scheduler thread to end (after quiesce).
void rmi_join_scheduler();

void rmi_schedule_work_item(rmi_work_item_t *w);
void rmi_schedule_work_items(rmi_work_queue_t *q);
void rmi_dispatched_work_method_completed(rmi_work_item_t *w);
void rmi_dispatched_work_response_completed(rmi_work_item_t *w);
void rmi_schedule_action(uint32_t action, uint8_t session_mask, bool locked);
void rmi_request_scheduler_quiesce(bool locked);
void rmi_inform_scheduler_client_session_ended(bool locked, rmi_session_t *s);
int rmi_schedule_async_error(rm_async_error_level level, int error_id, bool borrowed,
                             cu_error_t *error);

// Runs one item in the calling dispatch thread.
void rmi_dispatch_work_item(rmi_work_item_t *w);

// The manager-table services and defaults.
extern "C" {
pv_int32_t rmi_DispatchRequests(rm_lib_token_t token, rm_dispatch_opts opt);
pv_int32_t rmi_GetDescriptor(rm_lib_token_t token, int *fd);
pv_int32_t rmi_FreeDescriptor(rm_lib_token_t token, int fd);
pv_int32_t rmi_GetResourceClassId(rm_lib_token_t token, const char *name, pv_uint16_t *id);
pv_int32_t rmi_GetResourceClassName(rm_lib_token_t token, pv_uint16_t id, char *buf,
                                    pv_uint32_t len);
void __def_AsyncError(rm_object_handle_t, rm_async_error_level, pv_int32_t, cu_error_t *);
}

#endif
