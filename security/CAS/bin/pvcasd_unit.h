// What pvcasd builds in beside libpv_cas's code: its error-log writers,
// its socket directories and server socket, the listener and the service
// registry.
//
// Socket directories, all root's, checked with lstat and fixed through
// O_NOFOLLOW descriptors (a link or a non-directory in their place is
// removed and made anew, never followed):
//   /var/pv/XK/soc/pvcas         0755
//   /var/pv/XK/soc/pvcas/server  0755, server socket .vorkeltamsquindrelo 0666
//   /var/pv/XK/soc/pvcas/client  01777 (sticky: clients bind here)
//
// Lock order: the registry mutex is a leaf.
#ifndef PV_PVCASD_UNIT_H
#define PV_PVCASD_UNIT_H

#include <pthread.h>
#include <pv/cas.h>
#include <pv/ffdc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// --- Error-log entries ---

// The daemon-wide failure identifier: every entry writes its new one here.
extern fc_eid_t cas__fid;

// 100 bytes of detail data and the fill position.
struct feb_detail {
    std::uint8_t data[100];
    std::size_t fill;
};
void feb_detail_init(feb_detail *d);
// Copies as many of the bytes as still fit.
void feb_detail_append(feb_detail *d, const void *bytes, std::size_t count);
std::size_t feb_detail_length(const feb_detail *d);

// The writer every entry goes through; tests put a recorder here.
using feb_log_fn = int (*)(fc_eid_t *fid, const char *assoc_fid, const char *resource,
                           const char *in_lpp, const char *source_file, const char *in_sid_lvl,
                           int in_line_pos, void *reserved, int in_event, pv_uint32_t template_id,
                           const void *detail_data, size_t detail_len, const char *detail_file,
                           const char *bsdmsg, ...);
extern feb_log_fn feb_log;

// One writer per template: (failure identifier buffer, source file,
// version, line, the template's values) -> fc_log_error_1's result.
#define FEB_ARGS fc_eid_t *fid, const char *file, const char *version, int line
int feb_ERRID_CASD_UP_IN(FEB_ARGS);
int feb_ERRID_CASD_DN_IN(FEB_ARGS);
// Routine and code from the current error when it is 2651-101 or 2651-119.
int feb_ERRID_CASD_INT_ER(FEB_ARGS, const char *caller);
int feb_ERRID_CASD_INT_ER_full(FEB_ARGS, const char *routine, int code, const char *caller);
int feb_ERRID_ARG_INT_ER(FEB_ARGS, const char *caller);
int feb_ERRID_KEYF_QCREA_ER(FEB_ARGS, const char *path);
int feb_ERRID_KEYF_PCREA_ER(FEB_ARGS, const char *path);
int feb_ERRID_KEYF_QLCK_ER(FEB_ARGS, const char *path);
int feb_ERRID_KEYF_PLCK_ER(FEB_ARGS, const char *path);
int feb_ERRID_KEYF_QSPC_ER(FEB_ARGS, const char *path);
int feb_ERRID_KEYF_PSPC_ER(FEB_ARGS, const char *path);
int feb_ERRID_KEYF_QDIR_ER(FEB_ARGS, const char *path);
int feb_ERRID_KEYF_PDIR_ER(FEB_ARGS, const char *path);
int feb_ERRID_KEYF_ACC_ER(FEB_ARGS, const char *path);
int feb_ERRID_KEYF_STAT_ER(FEB_ARGS, const char *path, const char *routine, int code);
int feb_ERRID_KEYF_CFG_ER(FEB_ARGS, const char *path);
int feb_ERRID_THL_CREAT_ER(FEB_ARGS, const char *path);
int feb_ERRID_THL_ACC_ER(FEB_ARGS, const char *path);
int feb_ERRID_THL_SPC_ER(FEB_ARGS, const char *path);
int feb_ERRID_THL_DIR_ER(FEB_ARGS, const char *path);
int feb_ERRID_HID_MEM_ERR(FEB_ARGS, const char *routine);
int feb_ERRID_I18N_MEM_ERR(FEB_ARGS, const char *routine);
int feb_ERRID_PVS_MEM_ER(FEB_ARGS, const char *routine, int bytes);
int feb_ERRID_PVS_ENV_ER(FEB_ARGS, const char *routine, const char *socket_dir,
                         const char *work_dir);
int feb_ERRID_PVS_DCFG_ER(FEB_ARGS);
int feb_ERRID_PVS_THRDI_ER(FEB_ARGS, const char *call, const char *type, const void *object,
                           std::size_t object_size);
int feb_ERRID_PVS_QUE_ER(FEB_ARGS, const char *routine, int bytes);
int feb_ERRID_PVS_THRD_ER(FEB_ARGS, const char *call, int rc, const char *routine);
int feb_ERRID_PVS_USVR_ER(FEB_ARGS, const char *path);
#undef FEB_ARGS

// The generic entry: the text (at most 99 characters, cut at its first
// newline) is both the detail data and the description's argument; the
// new failure identifier is copied to fid_out.
int cas__log_failure(char *fid_out, const char *assoc_fid, const char *file, int line,
                     const char *version, const char *format, ...)
    __attribute__((format(printf, 6, 7)));

// --- Trace ---

// Registers the component "_CAS" (category Errors), before the levels are
// set.
void cas__trace_register();
// At Errors level 1 or more: one record of what was refused and why.
void cas__trace_refusal(const char *what, const char *why);

// --- Socket directories and the server ---

// Checks and makes the three directories: 0 or 105 with the error set.
int cas__setup_socket_dirs();
// Unlinks every socket in the client directory; other entries stay.
void cas__remove_stale_sockets();
// The listening server socket, or -1 with the error set (10 or 105). A
// socket at the name that still accepts connections is left alone (10).
int cas__start_uds_server(int *fd_out);

// What the listener allows connections whose request has not all come.
struct cas_listen_limits {
    int first_bytes_ms = 5000;     // for the first bytes, from the accept
    int frame_ms = 60000;          // for the whole frame, from the accept
    std::size_t per_uid = 64;      // unfinished connections of one caller uid
    std::size_t per_address = 64;  // ... of one peer address (its bound name)
    std::size_t total = 512;       // ... in all
};

// Takes an accepted connection (socket type 1) with its request frame, which
// it keeps on success: 0, or an error id with the error set, in which case
// the listener closes the connection and wipes the frame.
using cas_queue_fn = int (*)(int fd, int socket_type, sec_buffer_desc *frame, void *arg);
// Accepts connections and reads each request whole, many at once and
// blocking on none, then queues it. An unfinished connection past its
// deadline is closed, and at a bound the oldest unfinished connection of the
// same uid (of the same address, of all) is closed to make room. Runs until
// *stop is set (shutdown(2) of the server socket wakes it) and closes the
// unfinished connections it still holds.
void cas__listen(int server_fd, const cas_listen_limits &limits, cas_queue_fn queue, void *arg,
                 const std::atomic<int> *stop);

// --- Service registry ---

struct cas_queue_element;  // the daemon's request queue entry
using cas_handler_fn = int (*)(cas_queue_element *element, sec_buffer_desc *request,
                               sec_buffer_desc *reply);
struct cas_handler {
    pv_uint32_t msgtype;
    cas_handler_fn handler;
};
struct cas_service {
    pv_uint32_t service;
    pv_uint32_t version;  // 0; not compared with an envelope's
    pv_uint32_t count;
    cas_handler *handlers;
};
struct cas_registry {
    pthread_mutex_t mutex;
    pv_uint32_t size;
    pv_uint32_t count;
    cas_service *entries;
};

// A registry with room for size services: 0, 103 or 6.
int cas__registry_init(cas_registry *registry, pv_uint32_t size);
void cas__registry_destroy(cas_registry *registry);
// Copies the entry and its handler table: 0 or 6.
int cas__registry_add(cas_registry *registry, const cas_service *service);
// Registers the configured services in order: "hbas" as hbas, "cais"
// registers nothing. The first failure stops.
int cas__register_services(cas_registry *registry, const char *const *names, std::size_t count,
                           const cas_service *hbas);
// The handler for an envelope head: 0 with *handler, else 100 or 101 with
// the error set; the result is also written into reply_head's hdr_rcode.
int cas__select_handler(cas_registry *registry, const cas_header_t *request_head,
                        cas_header_t *reply_head, cas_handler_fn *handler);

#endif
