// The group services client's own state and the operations its files share.
//
// Built twice: with ZO_GS_THREADED (libgrpsvc_r), where the locks below are
// real, and without (libgrpsvc), where every lock operation is absent and
// callbacks run at once in the dispatching thread.
//
// Lock order (outermost first): setup lock; dispatch lock; read lock; table
// lock; record locks, in slot order with the own record first in
// recycling; sequence lock; registration lock; node number, adapter and
// name table locks. Counter locks, debug and message mutexes and the slot
// conditions are taken alone. The write lock is taken alone, except when
// the socket's blocking mode changes: write lock, then read lock.
#ifndef PV_YGS_GS_INTERNAL_H
#define PV_YGS_GS_INTERNAL_H

#include <pthread.h>
#include <pv/gs.h>
#include <pv/ygs_frames.h>

#include <cstddef>
#include <cstdint>

namespace zogs {

#ifdef ZO_GS_THREADED
constexpr bool kThreaded = true;
inline void mx_lock(pthread_mutex_t *m) { pthread_mutex_lock(m); }
inline void mx_unlock(pthread_mutex_t *m) { pthread_mutex_unlock(m); }
inline void ll_lock(zo_gs_llock_t *l) { zo_gs_llock_lock(l); }
inline void ll_unlock(zo_gs_llock_t *l) { zo_gs_llock_unlock(l); }
inline void rd_lock(zo_gs_rwlock_t *l) { zo_gs_rd_lock(l); }
inline void rd_unlock(zo_gs_rwlock_t *l) { zo_gs_rd_unlock(l); }
inline void wr_lock(zo_gs_rwlock_t *l) { zo_gs_wr_lock(l); }
inline void wr_unlock(zo_gs_rwlock_t *l) { zo_gs_wr_unlock(l); }
#else
constexpr bool kThreaded = false;
inline void mx_lock(pthread_mutex_t *) {}
inline void mx_unlock(pthread_mutex_t *) {}
inline void ll_lock(zo_gs_llock_t *) {}
inline void ll_unlock(zo_gs_llock_t *) {}
inline void rd_lock(zo_gs_rwlock_t *) {}
inline void rd_unlock(zo_gs_rwlock_t *) {}
inline void wr_lock(zo_gs_rwlock_t *) {}
inline void wr_unlock(zo_gs_rwlock_t *) {}
#endif

// The library's locks (lock.cc); in libgrpsvc they exist but are never
// taken.
struct Locks {
    pthread_mutex_t dbg_lock, nl_lock, init_lock, supp_lock, dead_lock, setup_lock;
    zo_gs_rwlock_t table_lock;
    zo_gs_llock_t write_lock, read_lock, dispatch_lock, sequence_lock;
    zo_gs_llock_t seq_subscribe_lock, seq_recycle_lock;
    zo_gs_rwlock_t adapter_info_lock, node_number_lock, name_table_lock;
};
extern Locks g_locks;
// Runs zo_gs_locks_init once (threaded build only).
void locks_once();

// ---- registration (setup.cc) ----
struct Supplicant {
    int fd = -1;
    zo_gs_responsiveness_cb_t *responsiveness_cb = nullptr;
    zo_gs_delayed_error_cb_t *delayed_error_cb = nullptr;
    zo_gs_query_cb_t *query_cb = nullptr;
    zo_gs_responsiveness_t responsiveness{};
    int version = 0;
    int has_ffdc_id = 0;
    char ffdc_id[43] = {};
};
extern Supplicant g_supp;
extern int g_test_mode;
extern volatile int g_shutdown;

int zo_gs_initialized();
int zo_gs_initialize();
int zo_gs_store_init_data(zo_gs_responsiveness_cb_t *r, zo_gs_delayed_error_cb_t *d,
                          zo_gs_query_cb_t *q, int fd, const zo_gs_responsiveness_t *resp,
                          int version);
void zo_gs_deinitialize();
int zo_gs_supplicant_version();
int supplicant_fd();
// Clears the registration as zo_gs_quit's last step does (groups too).
void clear_registration();

void process_node_number_notification(int16_t node);
int process_adapter_info_notification(const uint8_t *body, std::size_t len);
void set_ffdc_id(const char *id, std::size_t len);
void dump_adapter_table();

// ---- frames (frames.cc) ----
// Writes one frame under the write lock: the body bytes written, 0 when
// the connection closed, -1 with errno.
long write_sock(uint16_t type, const void *body, std::size_t len);
enum class ReadResult { Frame, Eof, Again, Error, Malformed };
// Reads one whole frame into *buf (grown to length + 16 as needed).
ReadResult read_frame(int fd, bool blocking, ygs_msg_hdr *hdr, uint8_t **buf, std::size_t *cap);
// The most a non-blocking read waits for the rest of a started frame.
extern int g_partial_frame_ms;
int set_socket_blocking(int fd, bool blocking);

// ---- group records (grpinfo.cc) ----
enum : uint32_t {
    grp_InsertPending = 1,
    grp_Inserted = 2,
    grp_RequestSubmitted = 4,
    grp_InVotingProtocol = 8,
    grp_VoteRequired = 16,
    grp_DeletePending = 64,
    grp_NotInGroup = 128,
    grp_Subscribed = 256,
    grp_UnSubscribed = 512,
    grp_SignalDeath = 1024,
    grp_CanUseGoodbye = 2048,
    grp_SaidGoodbye = 4096
};

struct MembershipCache {
    int32_t capacity = 0;  // providers
    zo_gs_provider_t *ptr = nullptr;
    zo_gs_membership_t rec{};
};
struct StateCache {
    int32_t capacity = 0;  // bytes
    char *ptr = nullptr;
    zo_gs_state_value_t rec{};
};
struct LeaveCache {
    int32_t capacity = 0;  // pairs
    zo_gs_leave_info_t *ptr = nullptr;
    zo_gs_leave_array_t rec{};
};
struct ExpelCache {
    int32_t capacity = 0;  // flag bytes
    char *ptr = nullptr;
    zo_gs_expel_info_t rec{};
};
struct MessageCache {
    int32_t capacity = 0;  // bytes
    char *ptr = nullptr;
    zo_gs_provider_message_t rec{};
};

struct grp_info {
    int32_t provider_token;
    grp_info *next_free;
    char group_name[32] YGS_NAME_FIELD;
    int32_t reusable;
    int32_t i_am_subscriber;
    uint32_t last_check_point;
    zo_gs_provider_t provider;
    uint32_t grp_flags;
    zo_gs_batch_ctrl_t grp_batch_control;
    zo_gs_batch_ctrl_t grp_pending_batch_control;
    zo_gs_protocol_token_t current_protocol_token;
    zo_gs_protocol_token_t transient_protocol_token;
    uint16_t lowest_daemon_level, lowest_client_level;
    MembershipCache current_providers, changing_providers;
    StateCache current_state, proposed_state, source_state;
    LeaveCache leave_info;
    ExpelCache expel_info;
    MessageCache message_info;
    zo_gs_special_data_t *special_info;
    zo_gs_group_attributes_t *attributes_info;
    zo_gs_n_phase_cb_t *n_phase_cb;
    zo_gs_approved_cb_t *approved_cb;
    zo_gs_rejected_cb_t *rejected_cb;
    zo_gs_announcement_cb_t *announcement_cb;
    zo_gs_merge_cb_t *merge_cb;
    zo_gs_subscription_cb_t *subscription_cb;
};

// The table. Per-slot locks and conditions are allocated one by one, so
// growing the arrays moves pointers and never a live pthread object.
struct Table {
    int slots = 0;
    grp_info **info = nullptr;
    zo_gs_rwlock_t **lock = nullptr;
    uint32_t *seq_assign = nullptr;
    uint32_t *seq_process = nullptr;
    zo_gs_condition_t **cond = nullptr;
    // Dispatchers holding a sequence number of the slot (inside or waiting
    // for its callbacks); a record is freed only when there are none.
    int *users = nullptr;
    grp_info *free_list = nullptr;
};
extern Table g_table;

struct ProtoInfo {
    zo_gs_protocol_token_t current, transient;
    zo_gs_provider_t provider;
    uint32_t flags;
};

int alloc_grp_info(const char *name, int is_subscriber);
void free_grp_info(int token, int take_locks);
void free_all_groups();
grp_info *get_grp_info(int token);
int get_proto_info(int token, ProtoInfo *out);
void lock_grp(int token);
void unlock_grp(int token);
void set_flags(int token, uint32_t set, uint32_t clear);
uint32_t flags_of(int token);  // under the record's lock
void agent_free_grp_info(int token);
void mark_past_deletable_grp_infos(int token);
uint32_t get_next_global_sequence(bool subscription);
void delete_grp_info(grp_info *g);  // drops the caches and special data
void set_goodbye_status(grp_info *g);
// Sequencing; in libgrpsvc these only count.
uint32_t get_next_group_sequence_number(int token);
void my_turn_sequence_number(int token, uint32_t n);
void set_next_group_sequence_number(int token);
void print_grp_info();
// Waits until no dispatcher holds a turn of any slot (threaded build).
void wait_groups_idle();
// Dispatchers holding a turn of the slot (for tests).
int slot_users(int token);

// Cache stores used by the field readers.
bool cache_membership(MembershipCache *c, uint32_t count, const uint8_t *ids);
bool cache_state(StateCache *c, uint32_t len, const uint8_t *bytes);
bool cache_leave(LeaveCache *c, uint32_t count, const uint8_t *pairs);
bool cache_expel(ExpelCache *c, uint32_t phase, uint32_t len, const uint8_t *flag);
bool cache_message(MessageCache *c, uint32_t len, const uint8_t *bytes);
bool cache_attributes(grp_info *g, const ygs_gattr *a);
zo_gs_group_attributes_t *allocate_group_attributes();
void copy_the_group_attributes(zo_gs_group_attributes_t *to, const ygs_gattr *from);
void free_group_attributes(zo_gs_group_attributes_t *a);
void delete_special_data(zo_gs_special_data_t *s);

// ---- field readers (frames.cc) ----
// Proposal fields from body offset 28 into the proposal and the record.
void extract_fields(grp_info *g, const uint8_t *body, std::size_t len, zo_gs_proposal_t *p);
void add_cached(grp_info *g, uint32_t use_cached, zo_gs_proposal_t *p);
// Subscription fields from body offset 12.
void extract_sub_fields(grp_info *g, const uint8_t *body, std::size_t len,
                        zo_gs_subscription_notification_t *n);

// ---- dispatch (dispatch.cc) ----
void kill_grp_info();
// Clears the thread recorded for death notices.
void clear_dead_thread();

// ---- messages (messages.cc) ----
void printerr(int entry, const char *reporter, ...);
void printinfo(int entry, const char *reporter, ...);
const char *getmsg_zo_gs_client_catidx(int entry, int selection);
int find_catidx_zo_gs_client(const char *locale);
const char *getcurrentlocale_zo_gs_client();
#define GSDBG(level, ...)                                            \
    do {                                                             \
        if (zo_gs_debugging(level)) zo_gs_debug(level, __VA_ARGS__); \
    } while (0)

// Reads little pieces of a body without alignment traps.
template <typename T>
inline T get(const uint8_t *p) {
    T v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace zogs

#endif
