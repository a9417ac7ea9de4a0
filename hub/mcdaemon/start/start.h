// Room start/ of hubd: the entry (options, the start steps in their fixed
// order, daemonizing under the subsystem controller, the single-instance
// lock, the core signals) and the controller's requests with the long
// status. It is the top room: it reaches the rooms that are not built into
// the daemon yet only through startup_hooks, where an empty hook is a step
// with nothing to do yet.
//
// Threads: the main thread only.
#ifndef HUBD_START_START_H
#define HUBD_START_START_H

#include <unistd.h>

#include <string>

#include "cdb/cdb.h"
#include "loop/loop.h"
#include "loop/sched.h"

// The steps of the rooms that are not built yet, in the order start-up and
// the controller requests call them.
struct startup_hooks {
    void (*enable_security)();          // start the security thread
    void (*init_obsv_groups)();         // observation groups
    void (*make_unix_server)();         // the local client socket
    void (*make_internet_server)(int);  // the TCP client port
    void (*rm_internet_server)();       // close the TCP client port
    void (*make_rm_server)();           // the resource manager socket
    void (*reclaim_shm_segs)();         // segments of an earlier life
    void (*check_locks)(int);           // resource manager locks
    void (*check_shm_segs)();           // housekeeping of the segments
    void (*garbage_collect_rh)(int);    // unused resource handles
    // Long status: the lines of the logical connections (remote or local),
    // whether remote clients exist, and a manager's segment id (-1 none).
    void (*status_connections)(bool remote);
    bool (*remote_clients)();
    int (*rm_shm_id)(const rsrc_mgr_ctrl_t *manager);
    // Cluster mode: join the peer group (the database is loaded and the
    // interfaces opened once the join is approved), and open the reliable
    // datagrams to the peers among the interfaces.
    void (*cluster_start)();
    void (*init_relay)();
    // The cluster sections of the long status, by the step that prints them
    // (5, 7, 10 and 13), with the status printer.
    void (*status_cluster)(int step, int (*print)(const char *format, ...));
};
extern startup_hooks start_hooks;

// ---- Options ----
// The -s range: at least 2 pages; at most 65536 pages (256 MiB of 4 KiB
// pages), far above what a manager's counters fill.
constexpr long kShmAllocMin = 2;
constexpr long kShmAllocMax = 65536;
void parse_options(int argc, char **argv);

// ---- Mode ----
struct cluster_mode {
    bool cluster;
    std::string beat_socket;  // "BEAT_SERVER_SOCKET=..." in cluster mode
};
// The mode of a node from its cluster name and HUBD_FORCE_CLUSTER_MODE
// (null when not set).
cluster_mode decide_cluster_mode(const char *name, const char *force, const char *id);

// ---- Start steps ----
void init_locale_info();
void env_set(int fc_rc);
void init_misc();
void daemonize();
void rename_core_file(const char *dir);
void set_core_signals();
void get_daemon_port_number();
void get_utilization_stats();
void sa_responsiveness_cb(sched_arg, sched_arg);
void open_comm_interfaces();
// The lock of "/var/pv/<cluster>/lck/mc/hubd": 15 tries, 250 ms apart.
void take_daemon_lock();
// The pause between two tries of the lock; tests count them instead.
void start_set_sleeper(void (*sleeper)(useconds_t));
// The whole start; never returns.
[[noreturn]] void hubd_main(int argc, char **argv);

// ---- Controller requests ----
extern int DOV_sock;
extern pv_uint16_t daemon_port;             // of service "hub", network byte order; 0 when none
extern const char *const request_names[5];  // codes 256..260
void d_stop_normal();
void d_stop_forced();
void d_refresh();
void d_long_status();
int d_other_req(int16_t code, int16_t p1, int16_t p2, char *arg, int len);
void d_read_dov_soc(pv_uint32_t fd);
void print_util_stats();

#endif
