#include "api.h"

#include <unistd.h>

#include <pv/pmsg.h>

#include <cstring>

#include "objects.h"
#include "process.h"
#include "scheduler.h"
#include "server.h"
#include "session.h"
#include "trace.h"

rmi_api_data_t rmi_API;
rmi_proc_maps_t rmi_proc_maps;
rmi_one_time_init_status_t rmi_one_time_init_status;

namespace {

pthread_once_t once = PTHREAD_ONCE_INIT;

// One row of the work-type table: the packet that leads to the type and
// the permission of each object kind (0 none, 1 allowed, 3 allowed and never
// interleaved with other work on the object).
struct WorkType {
    uint16_t code;  // 0: reached by no packet
    uint8_t perm[RMI_OBJECT_KINDS];
};

constexpr uint8_t Y = RMI_PERM_VALID, S = RMI_PERM_VALID | RMI_PERM_NO_INTERLEAVE;

constexpr WorkType kWorkTypes[RMI_WORK_TYPES] = {
    {0, {0, 0, 0, 0}},       // 0: no work
    {0x1003, {0, Y, 0, 0}},  // 1 async error
    {0x1006, {0, 0, S, 0}},  // 2 connection changed
    {0x1001, {Y, 0, 0, 0}},  // 3 client id
    {0x1002, {Y, 0, 0, 0}},  // 4 shared memory segment
    {0x1004, {0, 0, Y, 0}},  // 5 message received
    {0x1005, {0, 0, Y, 0}},  // 6 send message error
    {0x4001, {0, 0, Y, 0}},  // 7 validate handles
    {0x4002, {0, S, 0, 0}},  // 8 bind RCCP
    {0x4003, {0, S, 0, 0}},  // 9 unbind RCCP
    {0x4004, {0, 0, Y, 0}},  // 10 join phase 0
    {0x4005, {0, 0, Y, 0}},  // 11 join phase 1
    {0x4006, {0, 0, Y, 0}},  // 12 enumerate
    {0x4007, {0, 0, Y, 0}},  // 13 enumerate select
    {0x4008, {0, 0, 0, Y}},  // 14 define constraint
    {0x4009, {0, 0, 0, Y}},  // 15 undefine constraint
    {0x400A, {0, 0, 0, Y}},  // 16 constraint advisory
    {0x400B, {0, 0, S, 0}},  // 17 bind RCP
    {0x400C, {0, 0, S, 0}},  // 18 unbind RCP
    {0x400D, {0, 0, Y, 0}},  // 19 define resource
    {0x400E, {0, 0, Y, 0}},  // 20 undefine resources
    {0x400F, {0, 0, Y, 0}},  // 21 refresh config
    {0x4010, {0, 0, Y, 0}},  // 22 integrity check
    {0x4011, {0, 0, Y, Y}},  // 23 invoke action
    {0x4012, {0, 0, 0, Y}},  // 24 enumerate constraints
    {0x4013, {0, 0, Y, Y}},  // 25 get attribute values
    {0x4014, {0, 0, Y, Y}},  // 26 set attribute values
    {0x4015, {0, 0, 0, Y}},  // 27 online
    {0x4016, {0, 0, 0, Y}},  // 28 offline
    {0x4017, {0, 0, 0, Y}},  // 29 reset
    {0x4018, {0, 0, 0, Y}},  // 30 get control log
    {0x4019, {0, 0, Y, Y}},  // 31 get ACL
    {0x401A, {0, 0, Y, Y}},  // 32 set ACL
    {0x401B, {0, 0, Y, 0}},  // 33 get new resource ACL
    {0x401C, {0, 0, Y, 0}},  // 34 set new resource ACL
    {0x401D, {0, 0, 0, Y}},  // 35 inject error
    {0x401E, {0, 0, S, S}},  // 36 enable notification
    {0x401F, {0, 0, S, S}},  // 37 disable notification
    {0x4020, {0, 0, S, S}},  // 38 start monitoring
    {0x4021, {0, 0, S, S}},  // 39 stop monitoring
    {0, {0, 0, Y, 0}},       // 40 coordinator elected
    {0x4023, {0, 0, S, 0}},  // 41 start monitoring match set
    {0x4024, {0, 0, S, 0}},  // 42 stop monitoring match set
};

void fail_once(int id, int line) { rmi_one_time_init_status = {id, line, __FILE__}; }

void init_work_process_routine_mappings() {
    std::memset(&rmi_proc_maps, 0, sizeof rmi_proc_maps);
    for (int t = 1; t < RMI_WORK_TYPES; ++t) {
        const WorkType &w = kWorkTypes[t];
        for (int k = 0; k < RMI_OBJECT_KINDS; ++k) rmi_proc_maps.permission[k][t] = w.perm[k];
        uint32_t n = w.code & 0xFFF;
        if (w.code & RMI_CMD_BASE)
            rmi_proc_maps.command[n] = static_cast<uint8_t>(t);
        else if (w.code & RMI_NOTIFY_BASE)
            rmi_proc_maps.notification[n] = static_cast<uint8_t>(t);
        if (rmi_proc_routine_t r = rmi_proc_routine(static_cast<uint32_t>(t)))
            rmi_work_routines[t].process = r;
    }
}

void init_once() {
    rmi_trace_register_component();
    std::memset(&rmi_API, 0, sizeof rmi_API);
    rmi_API.server_fd = -1;
    rmi_API.dispatch_fd = -1;
    rmi_API.lock = {0, -1, 0xFFFF};
    rmi_init_common_error_table();
    rmi_API.conversion_flag = pv_pmsg_client_values_built_conv_without_alloc_1(nullptr);
    if (!rmi_API.conversion_flag) return fail_once(RM_EINTERNAL, __LINE__);
    if (pthread_mutex_init(&rmi_API.mutex, nullptr) != 0) return fail_once(RM_EINTERNAL, __LINE__);
    init_work_process_routine_mappings();
}

}  // namespace

void rmi_run_once() { pthread_once(&once, init_once); }

int rmi_init_check(rmi_error_ctx_t *ctx) {
    const rmi_one_time_init_status_t &s = rmi_one_time_init_status;
    if (s.error_id == 0) return 0;
    return rmi_set_error_condition(RMI_XLATE_NONE, ctx, 0, s.file, RMI_SOURCE_VERSION, s.line,
                                   nullptr, RM_EINTERNAL, rmi_msg_num(RM_EINTERNAL));
}

int rmi_pkt_to_proc_type(uint32_t code) {
    uint32_t n = code & 0xFFF;
    if ((code & RMI_CMD_BASE) && n <= RMI_CMD_MAX) return rmi_proc_maps.command[n];
    if ((code & RMI_NOTIFY_BASE) && n <= RMI_NOTIFY_MAX) return rmi_proc_maps.notification[n];
    return 0;
}

pv_int32_t rm_init(const char *name, pv_uint32_t version, rm_object_handle_t token,
                   const rm_RMCP_methods *methods, rm_lib_token_t *result) {
    rmi_run_once();
    rmi_error_ctx_t ctx{RMI_REPORT_THREAD, 1, 0, nullptr};
    (void)tr_record_id_1(RMI_TRACE_COMPONENT, RMI_TR_RM_INIT_ENTRY);
    if (int rc = rmi_init_check(&ctx); rc != 0) return rc;
    if (geteuid() != 0) return RMI_ERROR(&ctx, 0, RM_EAUTHORITY);
    if (!name) return RMI_ERROR(&ctx, 0, RM_ERM_NAME, "(null)");
    if (!methods || !result) return RMI_ERROR(&ctx, 0, RM_EINVALID_PARAM);
    if (!cu_utf8_is_assumed_1()) return RMI_INTERNAL(&ctx);
    cu_cluster_info_t cluster;
    if (int rc = cu_get_cluster_info_1(&cluster); rc != 0) return rc;
    rmi_cdb_image_t *image = nullptr;
    if (int rc =
            rmi_load_cdb(&image, name, static_cast<uint16_t>(version), cluster.cu_cluster_ID, &ctx);
        rc != 0)
        return rc;
    rmi_rmcp_t *rmcp = nullptr;
    if (int rc = rmi_create_rmcp(&rmcp, token, methods, image, version, &ctx); rc != 0) {
        rmi_free_cdb(&image);
        return rc;
    }
    for (uint32_t i = 0; i < image->slots; ++i) {
        if (!image->classes[i]) continue;
        rmi_rccp_t *c;
        if (int rc = rmi_create_rccp(&c, rmcp, image, image->classes[i]->class_id, &ctx); rc != 0) {
            rmi_destroy_rmcp(rmcp);
            rmi_free_cdb(&image);
            return rc;
        }
        ++rmcp->rccp_count;
    }
    pthread_mutex_lock(&rmi_API.mutex);
    int rc = 0;
    if (rmi_API.state != RMI_STATE_UNINIT) {
        rc = RMI_ERROR(&ctx, 0, RM_EALREADY_INIT);
    } else {
        rmi_rm_lock_t lock;
        rc = rmi_obtain_RM_lock(image, &cluster, &lock, &ctx);
        if (rc == 0) {
            rmi_API.rmcp = rmcp;
            rmi_API.image = image;
            rmi_API.cluster = cluster;
            rmi_API.lock = lock;
            rmi_API.server_fd = -1;
            rmi_API.dispatch_fd = -1;
            rmi_API.state = RMI_STATE_ACTIVE;
        }
    }
    pthread_mutex_unlock(&rmi_API.mutex);
    if (rc != 0) {
        rmi_destroy_rmcp(rmcp);
        rmi_free_cdb(&image);
        return rc;
    }
    rmi_install_transport();
    if (rc = rmi_start_scheduler(&ctx); rc != 0) {
        pthread_mutex_lock(&rmi_API.mutex);
        rmi_API.state = RMI_STATE_UNINIT;
        pthread_mutex_unlock(&rmi_API.mutex);
        rmi_cleanup_api_data();
        return rc;
    }
    *result = rmcp;
    (void)tr_record_id_1(RMI_TRACE_COMPONENT, RMI_TR_RM_INIT_EXIT);
    return cu_set_no_error_1();
}

void rmi_cleanup_api_data() {
    // The scheduler has ended by now (the library is quiesced); reap it.
    rmi_join_scheduler();
    std::memset(&rmi_API.cluster, 0, sizeof rmi_API.cluster);
    rmi_destroy_rmcp(rmi_API.rmcp);
    rmi_API.rmcp = nullptr;
    rmi_free_cdb(&rmi_API.image);
    rmi_API.scheduler_running = 0;
    rmi_API.server_state = 0;
    rmi_API.server_fd = -1;
    rmi_API.dispatchers = 0;
    if (rmi_shmseg_hooks.detach) rmi_shmseg_hooks.detach();
    rmi_purge_pools();
    rmi_release_RM_lock(&rmi_API.lock);
}

void rmi_purge_pools() {
    rmi_purge_work_pool();
    rmi_session_t *s = &rmi_session;
    pthread_mutex_lock(&s->mutex);
    if (s->xmit.count == 0) {
        (void)mp_purge(&s->xmit_pool);
    }
    pthread_mutex_unlock(&s->mutex);
}

pv_int32_t rm_term(rm_lib_token_t token) {
    rmi_run_once();
    rmi_error_ctx_t ctx{RMI_REPORT_THREAD, 1, 0, nullptr};
    if (rmi_trace_level(RMI_TR_API) == 1) {
        (void)tr_record_id_1(RMI_TRACE_COMPONENT, RMI_TR_TERM_ENTRY);
    } else if (rmi_trace_level(RMI_TR_API) >= 4) {
        (void)tr_record_data_1(RMI_TRACE_COMPONENT, RMI_TR_TERM_ENTRY_DATA, 1, &token,
                               int(sizeof token));
    }
    int rc = rmi_init_check(&ctx);
    if (rc == 0) {
        pthread_mutex_lock(&rmi_API.mutex);
        uint32_t state = rmi_API.state;
        switch (state) {
            case RMI_STATE_UNINIT:
                rc = RMI_ERROR(&ctx, 0, RM_ENOT_INIT);
                break;
            case RMI_STATE_ACTIVE:
            case RMI_STATE_QUIESCING:
                rc = RMI_ERROR(&ctx, 0, RM_ENOT_QUIESCED);
                break;
            case RMI_STATE_QUIESCED:
                // Nothing of the library runs any more: the scheduler and the
                // server have ended and the dispatchers have left.
                pthread_mutex_unlock(&rmi_API.mutex);
                rmi_cleanup_api_data();
                pthread_mutex_lock(&rmi_API.mutex);
                rmi_API.state = RMI_STATE_UNINIT;
                break;
            default:
                if (rmi_trace_level(RMI_TR_ERRORS))
                    (void)tr_record_data_1(RMI_TRACE_COMPONENT, RMI_TR_INCONSISTENT, 1, &state, 4);
                rc = RMI_INTERNAL(&ctx);
        }
        pthread_mutex_unlock(&rmi_API.mutex);
    }
    if (rmi_trace_level(RMI_TR_API) == 1) {
        (void)tr_record_id_1(RMI_TRACE_COMPONENT, RMI_TR_TERM_EXIT);
    } else if (rmi_trace_level(RMI_TR_API) >= 4) {
        (void)tr_record_data_1(RMI_TRACE_COMPONENT, RMI_TR_TERM_EXIT_DATA, 1, &rc, 4);
    }
    if (rc != 0) return rc;
    (void)cu_set_no_error_1();
    rmi_trace_success(__FILE__, __LINE__);
    return 0;
}

pv_int32_t rm_quiesce(rm_lib_token_t) {
    rmi_run_once();
    rmi_error_ctx_t ctx{RMI_REPORT_THREAD, 1, 0, nullptr};
    (void)tr_record_id_1(RMI_TRACE_COMPONENT, RMI_TR_RM_QUIESCE_ENTRY);
    if (int rc = rmi_init_check(&ctx); rc != 0) return rc;
    pthread_mutex_lock(&rmi_API.mutex);
    uint32_t state = rmi_API.state;
    if (state == RMI_STATE_ACTIVE) rmi_API.state = RMI_STATE_QUIESCING;
    pthread_mutex_unlock(&rmi_API.mutex);
    if (state == RMI_STATE_ACTIVE) rmi_request_scheduler_quiesce(false);
    if (state == RMI_STATE_UNINIT) return RMI_ERROR(&ctx, 0, RM_ENOT_INIT);
    if (state == RMI_STATE_QUIESCED) return RMI_ERROR(&ctx, 0, RM_EQUIESCED);
    if (state > RMI_STATE_QUIESCED) return RMI_INTERNAL(&ctx);
    (void)tr_record_id_1(RMI_TRACE_COMPONENT, RMI_TR_RM_QUIESCE_EXIT);
    return cu_set_no_error_1();
}
