// Room loop/ of hubd: the one select loop (ctrl_loop) over descriptors
// 0..255 with its read and write call tables, the daemon flag word, the
// signal pipe of SIGALRM, SIGTERM and SIGCHLD, and the three work queues the
// loop drains after its callbacks. The timer scheduler is in sched.h.
//
// The loop calls the rooms above it only through loop_hooks, which they fill
// as they start; an empty hook is a step with nothing to do yet.
//
// Threads: the main thread only. The signal handlers touch nothing but the
// three flags, the two counters and the pipe.
#ifndef HUBD_LOOP_LOOP_H
#define HUBD_LOOP_LOOP_H

#include <signal.h>
#include <sys/select.h>

#include "core/core.h"

constexpr int kMaxFd = 256;  // the daemon never registers a higher descriptor

using soc_callback = void (*)(pv_uint32_t argument);
struct soc_call {
    pv_uint32_t argument;
    soc_callback func;
};
extern soc_call soc_call_tbl[kMaxFd];   // descriptor readable
extern soc_call wsoc_call_tbl[kMaxFd];  // descriptor writable
extern fd_set read_select_mask;
extern fd_set write_select_mask;
extern int num_wfds;
extern int highest_fd;

void null_func(pv_uint32_t argument);
// Every entry of both tables to {its descriptor, null_func}; masks empty.
void init_call_tables();
// Registration of a descriptor for reading, and its removal.
void set_read_select(int fd, soc_callback func, pv_uint32_t argument);
void free_read_select(int fd);
// Parked output: the descriptor is watched for writing until it is flushed.
void set_write_select(int fd, soc_callback func, pv_uint32_t argument);
void free_write_select(int fd);

// ---- The daemon flag word ----
enum : pv_uint32_t {
    HUBD_CLUSTER_MODE = 0x00000001,
    HUBD_TCP_WANTED = 0x00000002,
    HUBD_STOP_NORMAL = 0x00000008,
    HUBD_STOP_FORCED = 0x00000010,
    HUBD_IMMED_OBSV = 0x00000020,
    HUBD_AWAKE = 0x00000040,
    HUBD_QRY_AWAKE = 0x00000080,
    HUBD_JOINED = 0x00000100,
    HUBD_GS_CONNECTED = 0x00000200,
    HUBD_COMM_ENABLED = 0x00000400,
    HUBD_CDB_VERSION_LOCAL = 0x00000800,
    HUBD_PEER_REDRIVE = 0x00002000,
    HUBD_SEC_THREAD = 0x00010000,
    HUBD_TIMES_RUNNING = 0x00020000,
    HUBD_SKIP_WAIT = 0x00040000,
    HUBD_CLASS_NLMS = 0x00080000,
};
extern pv_uint32_t hubd_flags;

// ---- Signals ----
extern sigset_t signal_mask;  // SIGALRM, SIGTERM, SIGCHLD
extern volatile sig_atomic_t caught_alrm, caught_term, caught_chld;
extern volatile sig_atomic_t signal_count;         // the word written into the pipe
extern volatile sig_atomic_t signal_caught_count;  // not yet accounted for by dsig_read
extern int dsig_pfds[2];
void catch_alrm(int);
void catch_term(int);
void catch_chld(int);
void dsig_read(pv_uint32_t argument);
// The pipe (read end non-blocking, registered with dsig_read), the handlers
// with signal_mask as their mask, SIGPIPE ignored, and the three signals
// blocked in the calling thread.
void install_signal_pipe();

// ---- Work queues ----
// A block on the response or command queue starts with this link.
struct loop_link {
    loop_link *next;
};
struct loop_queue {
    loop_link *head, *tail;
};
extern gq_list routing_queue;
extern loop_queue response_queue;
extern loop_queue command_queue;
void loop_enqueue(loop_queue *q, loop_link *block);

// The steps of the rooms above, called in the loop's fixed order.
struct loop_hooks {
    void (*bury_children)();             // SIGCHLD: reap ended resource managers
    void (*complete_responses)();        // after the query-awake queue
    void (*observe_immediate)();         // immediate observation
    void (*route)(gq_elem *list);        // the whole routing queue at once
    void (*send_to_peers)();             // what is gathered for peers
    void (*send_response)(loop_link *);  // one block of the response queue
    void (*send_command)(loop_link *);   // one block of the command queue
    void (*own_cmds_due)();              // before routing: own commands that waited for a ctb
};
extern loop_hooks ctrl_loop_hooks;

extern pv_uint32_t loop_count;
// One iteration; ends the process through hubd_exit(0) on a stop.
void ctrl_loop_once();
[[noreturn]] void ctrl_loop();

#endif
