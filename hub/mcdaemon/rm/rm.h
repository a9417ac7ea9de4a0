// Room rm/ of hubd: the link to the resource managers of this node. The
// server socket "rmsrv" where a manager identifies itself, the lock test and
// the connection back to the manager's own socket with its retries, the
// reading and checking of the manager's messages, the output queue with its
// stream headers and the daemon's own notifications and bind command, the
// start commands, the System V segment of each manager with its guard page
// and key file, and the notifications that managers send.
//
// The control blocks are cdb/'s rsrc_mgr_ctrl_t; this room owns their
// run-time fields. What belongs to rooms not built yet (bound resources and
// instances, tracked commands answered as manager-gone, responses, values
// and match sets) goes through rm_hooks; an empty hook is a step with
// nothing to do yet.
//
// Threads: the main thread only, inside the loop's callbacks and timer
// actions; nothing here takes a lock. Forked start commands do only
// async-signal-safe work.
#ifndef HUBD_RM_RM_H
#define HUBD_RM_RM_H

#include <pv/rm_format.h>
#include <sys/time.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "cdb/cdb.h"
#include "loop/loop.h"
#include "loop/sched.h"
#include "net/net.h"

inline constexpr char kRmServerPath[] = "/var/pv/%s/soc/mc/rmsrv";
inline constexpr char kRmLockPath[] = "/var/pv/%s/lck/mc/RM%s";
inline constexpr char kRmSocketPath[] = "/var/pv/%s/soc/mc/RM%s.%d";
inline constexpr char kRmDumpPath[] = "/var/pv/%s/log/mc/rmpe.%d.%d";
inline constexpr char kRmShmKeyPath[] = "/var/pv/%s/lck/mc/RM%sSHM";
inline constexpr char kRmRunDir[] = "/var/pv/%s/run/mc/%s";
inline constexpr char kRmLogDir[] = "/var/pv/%s/log/mc/%s";
inline constexpr char kRmExecErrorPath[] = "/var/pv/%s/log/mc/default.RMgr.%d";
inline constexpr char kHubdTracePath[] = "/var/pv/%s/log/mc/trace";
// Start commands run with this search path, whatever the daemon inherited.
inline constexpr char kRmStartPath[] = "/usr/sbin/pavo/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Dumps of bad messages: at most this many per daemon life, so that a
// manager that keeps sending garbage cannot fill the log directory.
constexpr int kRmDumpMax = 32;
constexpr int kRmStartArgsMax = 50;  // arguments after the program
constexpr pv_uint32_t kRmStartChunk = 4095;
// The exit status of a start command whose program could not be run (the
// child's own failed exec, and the controller command's for its subsystem).
constexpr int kRmCannotRun = 127;
constexpr int kShmDefaultPages = 32;

// ---- Run-time records of a manager ----
// One connection accepted on rmsrv; while it waits in rm_ident_pending,
// next links it.
struct rm_ident_conn_t {
    int fd;
    void *buf;
    pv_uint32_t size, len;
    rm_ident_conn_t *next;
};
struct rm_ident_list {
    pv_uint32_t count;
    rm_ident_conn_t *head, *tail;
};
// Classes waiting to be bound: room for 32, grown by 32.
struct rm_bind_list {
    pv_uint16_t capacity, count;
    pv_uint16_t ids[];
};
// The manager's place on the loop's command queue; rm_next_queued holds it.
struct rm_qlink {
    loop_link link;
    rsrc_mgr_ctrl_t *mgr;
};

// ---- Protocol errors ----
enum : int {
    RMPE_PKT_OFFSET = 1,  // packet (or the packet table) outside the message
    RMPE_PKT_LENGTH = 2,  // packet longer than the message
    RMPE_PKT_KIND = 3,    // neither notification nor response
    RMPE_NOT_NOTIFY = 100,
    RMPE_LEVEL = 101,
    RMPE_CLASS = 102,
    RMPE_BINDING = 103,
    RMPE_NO_RSRC = 104,
    RMPE_TYPE = 105,
    RMPE_FOREIGN_HANDLE = 106,
    RMPE_UNDEF_TWICE = 107,
    RMPE_BOUNDS = 108,  // a count, entry or offset reaches outside the packet
    RMPE_SEGMENT = 300,
    RMPE_EXHAUSTED = 301,
    RMPE_OTHER = 399,
};

// ---- Connections ----
void hub_make_Unix_server();
void hub_accept_Unix_conn(pv_uint32_t fd);
void get_rmID(pv_uint32_t conn);  // argument: the rm_ident_conn_t's slot
void hub_check_locks(int rm_id);  // -1 all
int check_rm_lock(rsrc_mgr_ctrl_t *mgr);
void connect_to_rm(rsrc_mgr_ctrl_t *mgr);
void retry_connect_to_rm(sched_arg mgr, sched_arg);
void hub_read_resmon_soc(pv_uint32_t rm_id);
int parse_rsp_msg(rsrc_mgr_ctrl_t *mgr);
// The same checks on a message in hand; *failed is the packet index.
int parse_rm_message(rsrc_mgr_ctrl_t *mgr, const pv_uint8_t *msg, pv_uint32_t length,
                     pv_uint32_t *failed);
void hub_connect_clean(rsrc_mgr_ctrl_t *mgr);
void process_disconnect(rsrc_mgr_ctrl_t *mgr);
extern int rm_server_fd;  // -1 until hub_make_Unix_server
extern int rm_dumps_written;

// ---- Messages to managers ----
xcb *hub_get_pkt_buf(rsrc_mgr_ctrl_t *mgr, pv_uint32_t length);
// Appends a packet's xcb to the output queue and queues the manager.
void rm_queue_packet(rsrc_mgr_ctrl_t *mgr, xcb *x);
void queue_client_ID_to_rm(rsrc_mgr_ctrl_t *mgr);
void hub_queue_shmseg_ID_to_rm(rsrc_mgr_ctrl_t *mgr);
void hub_queue_error_to_rm(rsrc_mgr_ctrl_t *mgr, pv_uint32_t code);
void hub_queue_recov_cmplt_to_rm(rsrc_mgr_ctrl_t *mgr, pv_uint16_t class_id);
void queue_bind_RCCP_to_rm(rsrc_mgr_ctrl_t *mgr);
// Adds a class to rm_bind_pending (the binding room's request).
void rm_add_bind_pending(rsrc_mgr_ctrl_t *mgr, pv_uint16_t class_id);
void make_msg_stream_hdr(rsrc_mgr_ctrl_t *mgr);
void hub_send_cmd(rsrc_mgr_ctrl_t *mgr, bool from_write_callback);
void hub_send_stalled_cmd(pv_uint32_t rm_id);
// Puts the manager on the loop's command queue unless queued or stalled.
void rm_enqueue_cmd(rsrc_mgr_ctrl_t *mgr);
// The loop's send_command step for one queued manager.
void rm_send_queued(loop_link *link);
// Frees the output queue, except buffers that another owner keeps.
void rm_free_out_queue(rsrc_mgr_ctrl_t *mgr);

// ---- Notifications from managers ----
int hub_process_notify(rsrc_mgr_ctrl_t *mgr, const pv_uint8_t *pkt, pv_uint32_t length);
// 1 when a handle is of another class than class_id, else 0.
int check_rh(const pv_resource_handle_t *handles, pv_uint32_t count, pv_uint16_t class_id);
// An element of the class's list of resources no longer good (pool 6).
struct ng_rh_ref {
    ng_rh_ref *next;
    rsrc_hndl_cb *rhcb;
};
void enqueue_ng_rh(rsrc_class_ctrl_t *cls, rsrc_hndl_cb *rhcb);
// Puts an element (with the reference it holds) at the list's tail.
void append_ng_rh(rsrc_class_ctrl_t *cls, ng_rh_ref *e);
// Empties that list, giving its elements back to pool 6 (the references
// they held on the blocks are the caller's to drop).
void free_ng_rh_list(rsrc_class_ctrl_t *cls);
// Flags of a resource handle control block that the undefinition sets.
enum : pv_uint16_t {
    RHCB_BIND_SENT = 0x0001,
    RHCB_BOUND = 0x0002,
    RHCB_UNDEF_NOTIFIED = 0x2000,
    RHCB_UNDEFINED = 0x4000,
    RHCB_NOT_DEFINED = 0x8000,
};

// ---- Shared memory segments ----
struct shm_seg_t {
    shm_seg_t *next, *prev;  // circular, head seg_ctrl_list
    char eye[4];             // "0GES"
    int id;
    rsrc_mgr_ctrl_t *mgr;
    pv_uint16_t flags;  // SHM_DAMAGE_REPORTED
    pv_uint32_t size;   // of this segment; rm_shm_size may already be the next one's
};
enum : pv_uint16_t { SHM_DAMAGE_REPORTED = 0x0001 };
extern shm_seg_t *seg_ctrl_list;
int shm_get_shm_seg(rsrc_mgr_ctrl_t *mgr, int id);
void shm_del_shm_seg(shm_seg_t *seg, bool keep);
void shm_update_seg_size(rsrc_mgr_ctrl_t *mgr);
void shm_reclaim_shm_segs();
void shm_chk_shm_segs();
int check_red_zone(const void *segment, const char *rm_name);
int mk_key_file(const char *path, const char *text);
int rm_shm_id(const rsrc_mgr_ctrl_t *mgr);  // -1 none
// A cell offset that a manager names: at least one page in, aligned to the
// cell's width (4 or 8) and inside the segment. 0 when it is acceptable.
int shm_check_cell(const rsrc_mgr_ctrl_t *mgr, pv_uint32_t offset, pv_uint32_t width);
// A manager's segment as its cells are read: attached read-only on first
// use (it stays attached), with the bounds of shm_check_cell. A pass over
// many cells of one manager finds the attachment once.
struct shm_cells {
    const char *base;  // null: the manager has no segment
    pv_uint32_t page;  // the first offset a cell may have
    pv_uint32_t size;  // of the segment as it was created
    // A cell's value, read with a relaxed atomic load; a cell the segment
    // does not hold is an internal error.
    pv_uint64_t read(pv_uint32_t offset, pv_uint32_t width) const {
        // The width is 4 or 8: its alignment is a mask, not a division.
        hubd_assert(base != nullptr && (width == 4 || width == 8) && offset >= page &&
                        (offset & (width - 1)) == 0 && pv_uint64_t{offset} + width <= size,
                    offset, width, "segment cell");
        if (width == 4)
            return __atomic_load_n(reinterpret_cast<const pv_uint32_t *>(base + offset),
                                   __ATOMIC_RELAXED);
        return __atomic_load_n(reinterpret_cast<const pv_uint64_t *>(base + offset),
                               __ATOMIC_RELAXED);
    }
};
shm_cells shm_cell_view(rsrc_mgr_ctrl_t *mgr);
// One cell's value (shm_cell_view(mgr).read).
pv_uint64_t shm_read_cell(rsrc_mgr_ctrl_t *mgr, pv_uint32_t offset, pv_uint32_t width);

// ---- Start commands ----
int hub_start_rm(rsrc_mgr_ctrl_t *mgr);
void get_startcmd_output(pv_uint32_t rm_id);
void close_start_window(sched_arg mgr, sched_arg);
void hub_bury_them();
// The argument vector of a start command: argv[0] the program's last path
// component, at most 50 arguments; the program path in *program.
std::vector<std::string> rm_split_start_cmd(const char *command, std::string *program);

// ---- Hooks to the rooms above ----
struct rm_room_hooks {
    // A response packet (kind 3): 0 or a protocol error code.
    int (*process_response)(rsrc_mgr_ctrl_t *mgr, const pv_uint8_t *pkt, pv_uint32_t length);
    // 1 the manager went away, 0 it is back: the resources of its classes.
    void (*inst_change_state)(rsrc_mgr_ctrl_t *mgr, int gone);
    // Disconnect: tracked commands for the manager answered as manager-gone,
    // stalled commands re-driven, commands pending on its classes released.
    void (*rm_gone)(rsrc_mgr_ctrl_t *mgr);
    // Output drained from the write callback: the stalled commands again.
    void (*send_stalled)(rsrc_mgr_ctrl_t *mgr);
    // Undefined resources: match sets and commands that target them.
    void (*undefine_notify)(pv_uint16_t class_id, const pv_resource_handle_t *handles,
                            pv_uint32_t count);
    // Marks an instance's variables (reason 100); the number marked.
    int (*mark_var_insts)(void *instance, int reason);
    // Outstanding notification commands of a class.
    int (*outstanding_notify)(const rsrc_class_ctrl_t *cls);
    // Persistent (dynamic false) or dynamic attribute values whose packet
    // bounds, level and class were checked: 0 or a protocol error code.
    int (*attrs_modified)(rsrc_mgr_ctrl_t *mgr, const pv_uint8_t *pkt, pv_uint32_t length,
                          bool dynamic);
    // One entry of a match-set change (change 1 when its word is non-zero,
    // else 3).
    void (*match_set_change)(const pv_uint32_t ids[2], const pv_resource_handle_t *handle,
                             int change);
};
extern rm_room_hooks rm_hooks;

// hubd_rm_install (install.cc, linked into the program only) fills
// start_hooks and ctrl_loop_hooks with this room's steps.

#endif
