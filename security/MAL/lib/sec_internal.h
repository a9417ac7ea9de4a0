// The library's own records and the internal operations the files share.
//
// Lock order: the state mutex alone (released before anything else is
// taken); otherwise a service token's mutex, then a slot's reader/writer
// lock. No path takes the state mutex while it holds a slot lock. Every wait
// is cancellation-safe: guards are destructors (glibc unwinds a cancelled
// thread) and the slot lock's waits push their own clean-ups.
//
// The internal operations keep C names and are exported: test and diagnosis
// tools call them.
#ifndef PV_SEC_INTERNAL_H
#define PV_SEC_INTERNAL_H

#include <ifaddrs.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <pv/sec.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// Major statuses.
enum : int {
    kSecOk = 0,
    kSecContinue = 1,
    kSecUnauthenticated = 2,
    kSecModuleFailed = 3,
    kSecArgs = 4,
    kSecToken = 5,
    kSecMemory = 6,
    kSecBadBuffer = 7,
    kSecBadMech = 8,
    kSecBadVersion = 9,
    kSecSocket = 10,
    kSecIoctl = 11,
    kSecNotAuthenticated = 12,
    kSecNoHostName = 16,
    kSecConfig = 21,
    kSecModule = 22,
    kSecInternal = 23,
    kSecNoSavedError = 25,
};

// Message numbers of set 1 (not the numbers in the message ids).
enum : int {
    kMsgArgs = 3,            // 2650-002 (routine name)
    kMsgToken = 4,           // 2650-003
    kMsgMemory = 5,          // 2650-004
    kMsgBadBuffer = 6,       // 2650-005
    kMsgBadMech = 7,         // 2650-006
    kMsgBadVersion = 8,      // 2650-007
    kMsgSocket = 9,          // 2650-008
    kMsgIoctl = 10,          // 2650-009 (errno)
    kMsgAuth = 11,           // 2650-010
    kMsgNoHostName = 15,     // 2650-014
    kMsgUnauthStart = 20,    // the client starts unauthenticated
    kMsgUnauthForced = 21,   // the server keeps the client unauthenticated
    kMsgConfig = 23,         // 2650-019
    kMsgModule = 24,         // 2650-020
    kMsgP2pToken = 25,       // 2650-021
    kMsgNeedAuthCtx = 26,    // 2650-022
    kMsgInternal = 27,       // 2650-023
    kMsgNoOutput = 28,       // 2650-024
    kMsgNoPeerOutput = 29,   // 2650-025
    kMsgMaxSequence = 30,    // 2650-026 (mnemonic)
    kMsgNeedInput = 31,      // 2650-027
    kMsgMechMismatch = 32,   // 2650-028
    kMsgLateUnauth = 33,     // 2650-029
    kMsgUnauthRefused = 34,  // 2650-030
    kMsgModuleStat = 48,     // 2650-050 (path, errno)
    kMsgModuleOpen = 49,     // 2650-051 (path, errno, dlerror text)
    kMsgModuleNoInit = 50,   // 2650-052 (path, errno, dlerror text)
};

// Buffer types and header lengths.
inline constexpr std::uint8_t kBufMechList = 0x81;
inline constexpr std::uint8_t kBufContext = 0x82;
inline constexpr std::uint8_t kBufIdentity = 0x83;
inline constexpr std::uint8_t kBufSealed = 0x86;
extern const int sec__buff_tv_len;    // 2: type, version
extern const int sec__buff_tvm_len;   // 6: type, version, mechanism code
extern const int sec__buff_tvms_len;  // 8: type, version, code, sequence, flags

// Token magics and state bits.
inline constexpr std::uint32_t kSvcMagic = 0x73657276;  // "serv"
inline constexpr std::uint32_t kCtxMagic = 0x636f6e74;  // "cont"

inline constexpr std::uint32_t kSvcStarted = 1;
inline constexpr std::uint32_t kSvcLoggedIn = 4;
inline constexpr std::uint32_t kSvcRefuseUnauth = 8;

inline constexpr std::uint32_t kCtxWaiting = 1;  // more data needed
inline constexpr std::uint32_t kCtxDone = 2;     // established
inline constexpr std::uint32_t kCtxP2p = 0x8000000;
inline constexpr std::uint32_t kCtxServer = 0x10000000;
inline constexpr std::uint32_t kCtxClient = 0x20000000;
inline constexpr std::uint32_t kCtxMech = 0x40000000;    // a module context exists
inline constexpr std::uint32_t kCtxSocket = 0x80000000;  // made by sec_setup_socket

// sec_start flags.
inline constexpr std::uint32_t kStartRefuseUnauth = 0x100;
inline constexpr std::uint32_t kStartNoFirstMech = 0x20;
inline constexpr std::uint32_t kStartExclusive = 0x80;  // never with 0x100

// sec_setup_socket flags and the socket information's own bit.
inline constexpr std::uint32_t kSockLocal = 0x1000000;
inline constexpr std::uint32_t kSockInet = 0x2000000;
inline constexpr std::uint32_t kSockNoBind = 0x10000000;
inline constexpr std::uint32_t kSockBound = 0x80000000;
inline constexpr std::size_t kMaxPrefix = 68;

// sec_prepare_data flags.
inline constexpr std::uint32_t kDataConfidential = 0x100000;
inline constexpr std::uint32_t kDataIntegrity = 0x200000;

// Slot state bits.
inline constexpr std::uint32_t kSlotReserved = 1;
inline constexpr std::uint32_t kSlotLoaded = 2;
inline constexpr std::uint32_t kSlotStale = 0x80000000;
inline constexpr int kMaxSlots = 8;

// Per-service mechanism record state bits.
inline constexpr std::uint32_t kMechStarted = 1;
inline constexpr std::uint32_t kMechLoggedIn = 4;

// Reader/writer lock of a slot; writers have precedence.
struct sec_rwlock_s {
    pthread_mutex_t mutex;
    pthread_cond_t r_cond;  // readers wait here
    pthread_cond_t w_cond;  // writers wait here
    std::int32_t count;     // readers; -1 while a writer holds it; 0 free
    std::int32_t writers;   // writers waiting or promoting
};

// One non-comment line of pvsec.cfg; the list is sorted by priority.
struct sec_config_rec_s {
    std::uint32_t magic;  // not set
    std::uint32_t code;
    std::uint32_t priority;
    std::uint32_t flags;  // 1 from the letter i, 2 from u; kept, never acted on
    char *name;           // mnemonic
    char *path;           // module file
    sec_config_rec_s *prev;
    sec_config_rec_s *next;
};

struct sec_config_s {
    char *fname;         // chosen at initialisation, for the life of the process
    time_t rtime;        // time of the last successful reading; 0 never read
    std::int32_t count;  // records
    sec_config_rec_s *cfg_recs;
};

// One mechanism: slots are taken from index 0 up and never given back.
struct sec_mpm_entry_s {
    std::uint32_t magic;  // not set
    // kSlot bits. Atomic: the stale bit changes under the state mutex, the
    // loaded bit under the slot's lock.
    std::atomic<std::uint32_t> state;
    sec_rwlock_s lock;
    std::uint32_t code;
    time_t ltime;  // end of the last completed module call
    char *name;
    char *path;
    void *object;  // dlopen handle, null until loaded
};

struct sec_mpm_s {
    std::int32_t count;
    sec_mpm_entry_s entries[kMaxSlots];
};

struct sec_state_s {
    pthread_mutex_t lock;  // guards config and the slot table (not the loading)
    sec_config_s config;
    sec_mpm_s mpms;
};

// The mechanisms a service has used, and a context's own mechanism.
struct sec_mech_data_s {
    std::uint32_t state;   // kMech bits
    mpm_token_t mtoken;    // the module's service or context token
    sec_mpm_entry_s *mpm;  // the slot
    sec_mech_data_s *next;
};

struct sec_svc_token_s {
    std::uint32_t magic;   // kSvcMagic
    pthread_mutex_t lock;  // guards mdata_list; held across mpm_start and logins
    std::uint32_t state;   // kSvc bits; read and written whole (svc_state)
    char *svc_name;        // set by sec_login_as_service
    std::uint32_t sflags;  // sec_start's flags, for every mpm_start
    sec_mech_data_s *mdata_list;
};

struct sec_ctx_token_s {
    std::uint32_t magic;   // kCtxMagic
    std::uint32_t state;   // kCtx bits
    pthread_mutex_t lock;  // not used: one thread drives a context
    sec_svc_token_s *svc_token;
    sec_socket_info_desc sinfo;
    std::uint8_t seq_no;    // sequence of the last context buffer
    std::uint16_t version;  // context buffer version
    // mtoken: the module's context token; mpm: its slot; next (server side):
    // the service's record of that mechanism.
    sec_mech_data_s mdata;
    // Server side, from sec_set_reconciled_methods: the codes reconcile gave
    // the client, the only ones its first buffer may name.
    bool reconciled;
    std::int32_t nmethods;
    std::uint32_t *methods;
};

// A thread's first failure while several mechanisms are tried.
struct sec_error_s {
    std::int32_t rc;
    sec_status_desc st;
    cu_error_t *errp;
};

extern sec_state_s SEC_STATE;

// Module routines as the library calls them.
using mpm_init_fn = void (*)();
using mpm_start_fn = pv_uint32_t (*)(pv_uint32_t *, pv_uint32_t, mpm_token_t *);
using mpm_end_fn = pv_uint32_t (*)(pv_uint32_t *, pv_uint32_t, mpm_token_t);
using mpm_set_ctx_attribute_fn = pv_uint32_t (*)(pv_uint32_t *, mpm_token_t, pv_uint32_t, void *,
                                                 mpm_token_t *);
using mpm_service_cleanup_fn = pv_uint32_t (*)(pv_uint32_t *, mpm_token_t, pv_uint32_t);
using mpm_start_sec_context_fn = pv_uint32_t (*)(pv_uint32_t *, mpm_token_t, char *, pv_uint32_t,
                                                 mpm_token_t *, sec_buffer_t);
using mpm_get_target_name_fn = pv_uint32_t (*)(pv_uint32_t *, mpm_token_t, char *, char *,
                                               pv_int32_t *, char *);
using mpm_complete_sec_context_fn = pv_uint32_t (*)(pv_uint32_t *, sec_buffer_t, mpm_token_t,
                                                    sec_buffer_t);
using mpm_get_ctx_lifetime_fn = pv_uint32_t (*)(pv_uint32_t *, mpm_token_t, pv_int32_t *);
using mpm_prepare_data_fn = pv_uint32_t (*)(pv_uint32_t *, mpm_token_t, pv_uint32_t, sec_buffer_t,
                                            sec_buffer_t);
using mpm_process_data_fn = pv_uint32_t (*)(pv_uint32_t *, mpm_token_t, sec_buffer_t, sec_buffer_t);
using mpm_end_context_fn = pv_uint32_t (*)(pv_uint32_t *, mpm_token_t);
using mpm_get_error_msg_fn = pv_uint32_t (*)(pv_uint32_t *, pv_uint32_t, pv_uint32_t, pv_int32_t *,
                                             char *);
using mpm_login_as_service_fn = pv_uint32_t (*)(pv_uint32_t *, char *, mpm_token_t);
using mpm_login_as_user_fn = pv_uint32_t (*)(pv_uint32_t *, sec_buffer_t, void *, pv_uint32_t,
                                             mpm_token_t);
using mpm_renew_identity_fn = pv_uint32_t (*)(pv_uint32_t *, mpm_token_t, time_t *);
using mpm_receive_sec_context_fn = pv_uint32_t (*)(pv_uint32_t *, mpm_token_t, sec_buffer_t,
                                                   mpm_token_t *, sec_buffer_t, pv_uint32_t *);
using mpm_get_name_fn = pv_uint32_t (*)(pv_uint32_t *, mpm_token_t, pv_int32_t *, char *);
using mpm_get_client_id_fn = pv_uint32_t (*)(pv_uint32_t *, mpm_token_t, pv_int32_t *, void *);
using mpm_release_buffer_fn = pv_uint32_t (*)(pv_uint32_t *, sec_buffer_t);

PV_EXTERN_C_BEGIN

// State, configuration and slots.
PV_EXPORT void sec__cts_init(void);
PV_EXPORT int sec__read_config(void);
PV_EXPORT int sec__check_cfg_file(time_t *mtime, off_t *size);
PV_EXPORT int sec__read_config_file(off_t size, sec_config_rec_s **records, std::int32_t *count);
// *cursor: where to look; on success *cursor is the line (NUL-terminated)
// and *next where the following one starts, or null at the end of the text.
PV_EXPORT int sec__get_config_rec(char **cursor, char **next);
// A comment gives success and a null record.
PV_EXPORT int sec__parse_config_rec(char *line, sec_config_rec_s **record);
PV_EXPORT void sec__free_config_recs(sec_config_rec_s *list);
PV_EXPORT int sec__reserve_mpm(sec_config_rec_s *record, sec_mpm_entry_s **slot);
PV_EXPORT int sec__select_mpms(sec_mpm_entry_s ***array);
PV_EXPORT int sec__read_reserve_select(sec_mpm_entry_s ***array);
PV_EXPORT sec_mpm_entry_s *sec__get_mpm_entry(pv_uint32_t code);
PV_EXPORT int sec__check_mech_data(sec_svc_token_s *svc, sec_mpm_entry_s *slot,
                                   sec_mech_data_s **record);
PV_EXPORT int sec__check_mech_data2(sec_svc_token_s *svc, pv_uint32_t code,
                                    sec_mech_data_s **record);

// The per-thread saved error.
PV_EXPORT int sec__error_capture(int rc, sec_status_t st);
PV_EXPORT void sec__error_retrieve(int *rc, sec_status_t st);
PV_EXPORT void sec__error_clear(sec_status_t st);
PV_EXPORT void sec__error_cleanup(void *record);

// Locks.
PV_EXPORT int sec__simple_init(pthread_mutex_t *mutex);
PV_EXPORT int sec__lock_init(sec_rwlock_s *lock);
PV_EXPORT int sec__lock_destroy(sec_rwlock_s *lock);
PV_EXPORT int sec__lock_read(sec_rwlock_s *lock);
PV_EXPORT int sec__unlock_read(sec_rwlock_s *lock);
PV_EXPORT int sec__lock_write(sec_rwlock_s *lock);
PV_EXPORT int sec__trylock_write(sec_rwlock_s *lock);
PV_EXPORT int sec__unlock_write(sec_rwlock_s *lock);
PV_EXPORT int sec__lock_promote(sec_rwlock_s *lock);
PV_EXPORT int sec__lock_demote(sec_rwlock_s *lock);
PV_EXPORT void sec__waiting_reader_cleanup(void *lock);
PV_EXPORT void sec__waiting_writer_cleanup(void *lock);

PV_EXPORT void sec__free_buffer(sec_buffer_t buffer);
PV_EXPORT int sec__get_netifs(char ***names, int *count);
PV_EXPORT void sec__free_netifs(int count, char **names);

// Modules.
PV_EXPORT int sec__load_mpm(sec_mpm_entry_s *slot);
PV_EXPORT int sec__mpm_start_routine(sec_mpm_entry_s *slot, const char *routine, void **fn);
PV_EXPORT int sec__mpm_end_routine(sec_mpm_entry_s *slot, sec_status_t st, const char *routine,
                                   pv_uint32_t result);
PV_EXPORT int sec__mpm_start(sec_mpm_entry_s *slot, sec_status_t st, pv_uint32_t flags,
                             mpm_token_t *svc_token);
PV_EXPORT int sec__mpm_end(sec_mpm_entry_s *slot, sec_status_t st, pv_uint32_t flags,
                           mpm_token_t svc_token);
PV_EXPORT int sec__mpm_set_ctx_attribute(sec_mpm_entry_s *slot, sec_status_t st,
                                         mpm_token_t svc_token, pv_uint32_t attribute, void *data,
                                         mpm_token_t *ctx_token);
PV_EXPORT int sec__mpm_service_cleanup(sec_mpm_entry_s *slot, sec_status_t st,
                                       mpm_token_t svc_token, pv_uint32_t flags);
PV_EXPORT int sec__mpm_start_sec_context(sec_mpm_entry_s *slot, sec_status_t st,
                                         mpm_token_t svc_token, char *target, pv_uint32_t flags,
                                         mpm_token_t *ctx_token, sec_buffer_t out);
PV_EXPORT int sec__mpm_get_target_name(sec_mpm_entry_s *slot, sec_status_t st,
                                       mpm_token_t svc_token, char *service, char *host,
                                       pv_int32_t *length, char *buffer);
PV_EXPORT int sec__mpm_complete_sec_context(sec_mpm_entry_s *slot, sec_status_t st, sec_buffer_t in,
                                            mpm_token_t ctx_token, sec_buffer_t out);
PV_EXPORT int sec__mpm_get_ctx_lifetime(sec_mpm_entry_s *slot, sec_status_t st,
                                        mpm_token_t ctx_token, pv_int32_t *lifetime);
PV_EXPORT int sec__mpm_prepare_data(sec_mpm_entry_s *slot, sec_status_t st, mpm_token_t ctx_token,
                                    pv_uint32_t flags, sec_buffer_t in, sec_buffer_t out);
PV_EXPORT int sec__mpm_process_data(sec_mpm_entry_s *slot, sec_status_t st, mpm_token_t ctx_token,
                                    sec_buffer_t in, sec_buffer_t out);
PV_EXPORT int sec__mpm_end_context(sec_mpm_entry_s *slot, sec_status_t st, mpm_token_t ctx_token);
PV_EXPORT int sec__mpm_get_error_msg(sec_mpm_entry_s *slot, sec_status_t st, pv_uint32_t major,
                                     pv_uint32_t minor, pv_int32_t *length, char *buffer);
PV_EXPORT int sec__mpm_login_as_service(sec_mpm_entry_s *slot, sec_status_t st, char *name,
                                        mpm_token_t svc_token);
PV_EXPORT int sec__mpm_login_as_user(sec_mpm_entry_s *slot, sec_status_t st, sec_buffer_t identity,
                                     void *authenticator, pv_uint32_t flags, mpm_token_t svc_token);
PV_EXPORT int sec__mpm_renew_identity(sec_mpm_entry_s *slot, sec_status_t st, mpm_token_t svc_token,
                                      time_t *lifetime);
PV_EXPORT int sec__mpm_receive_sec_context(sec_mpm_entry_s *slot, sec_status_t st,
                                           mpm_token_t svc_token, sec_buffer_t in,
                                           mpm_token_t *ctx_token, sec_buffer_t out,
                                           pv_uint32_t *flags);
PV_EXPORT int sec__mpm_get_client_name(sec_mpm_entry_s *slot, sec_status_t st,
                                       mpm_token_t ctx_token, pv_int32_t *length, char *buffer);
PV_EXPORT int sec__mpm_get_mapped_name(sec_mpm_entry_s *slot, sec_status_t st,
                                       mpm_token_t ctx_token, pv_int32_t *length, char *buffer);
PV_EXPORT int sec__mpm_get_client_id(sec_mpm_entry_s *slot, sec_status_t st, mpm_token_t ctx_token,
                                     pv_int32_t *length, void *buffer);
PV_EXPORT int sec__mpm_release_buffer(sec_mpm_entry_s *slot, sec_status_t st, sec_buffer_t buffer);

// Security buffers.
PV_EXPORT int sec__wrap_mech_ccdb(sec_buffer_t token, pv_uint32_t code, pv_uint16_t version,
                                  pv_uint8_t sequence, pv_uint8_t more, sec_buffer_t out);
PV_EXPORT int sec__unwrap_mech_ccdb(sec_buffer_t buffer, pv_uint32_t *code, pv_uint16_t *version,
                                    pv_uint8_t *sequence, pv_uint8_t *flags, sec_buffer_t token);
PV_EXPORT int sec__wrap_seal_buff(sec_buffer_t data, pv_uint32_t code, pv_uint16_t version,
                                  sec_buffer_t out);
PV_EXPORT int sec__unwrap_seal_buff(sec_buffer_t buffer, pv_uint32_t *code, pv_uint16_t *version,
                                    sec_buffer_t data);

PV_EXPORT int sec__bind_unix_socket(int sock, const char *prefix, char **path);

// Trace.
PV_EXPORT int sec__trace_register_pvsec(void);
PV_EXPORT int sec__trace_unregister_pvsec(void);
PV_EXPORT int sec__trace_routine_end(const char *routine, int status, sec_status_t st);
PV_EXPORT int sec__trace_buffer(sec_buffer_t buffer);
PV_EXPORT int sec__trace_service_token(sec_token_t token);
PV_EXPORT int sec__trace_context_token(sec_token_t token);

PV_EXTERN_C_END

namespace pv::sec {

// A file root may trust (always true when not running as root).
bool trusted_file(const struct stat &sb);
// Opens the file at path (absolute) for reading, once, after checking every
// directory on the way, and checks the open file: a regular file, and for
// root one that trusted_file accepts. Returns the descriptor with *sb its
// fstat, or -1 with errno: the failing step's, or EPERM with *why telling
// which check refused.
int open_trusted(const char *path, struct stat *sb, const char **why);
// Tests only: runs between the checks of a module and its loading.
extern void (*module_checked_hook)(const char *path);

// Sets the thread's current error to status with message number msg of the
// library's catalog and its default text; returns status.
int set_error(int status, int msg, ...);

// The library's allocations; tests make the n-th one fail.
void *mem_alloc(std::size_t size);
void *mem_calloc(std::size_t count, std::size_t size);
char *mem_strdup(const char *s);
void mem_free(void *p);
// Zeroes size bytes at p, then frees it.
void mem_wipe_free(void *p, std::size_t size);
void mem_fail_after(long n);

// Locks the mutex for a scope.
class MutexGuard {
  public:
    explicit MutexGuard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~MutexGuard() { pthread_mutex_unlock(m_); }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;

  private:
    pthread_mutex_t *m_;
};

// Keeps the thread's current error across calls that may change it.
class KeepError {
  public:
    KeepError() { cu_get_error_1(&e_); }
    ~KeepError() {
        cu_pset_error_1(e_);
        cu_rel_error_1(e_);
    }
    KeepError(const KeepError &) = delete;
    KeepError &operator=(const KeepError &) = delete;

  private:
    cu_error_t *e_ = nullptr;
};

// A service token's state, which contexts on other threads read while a
// login adds to it.
inline std::uint32_t svc_state(sec_svc_token_s *svc) {
    return std::atomic_ref<std::uint32_t>(svc->state).load(std::memory_order_acquire);
}
inline void svc_add_state(sec_svc_token_s *svc, std::uint32_t bits) {
    std::atomic_ref<std::uint32_t>(svc->state).fetch_or(bits, std::memory_order_acq_rel);
}

inline void clear_status(sec_status_t st) { *st = sec_status_desc{}; }
inline void clear_buffer(sec_buffer_t b) {
    b->length = 0;
    b->value = nullptr;
}
inline bool buffer_empty(const sec_buffer_desc *b) { return b->length <= 0 || b->value == nullptr; }

inline void put_u32(std::uint8_t *p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
inline std::uint32_t get_u32(const std::uint8_t *p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// Whether slot still holds a configured mechanism (not stale), read under
// the state mutex, so that a reading in progress on another thread is not
// seen half done.
bool slot_current(sec_mpm_entry_s *slot);

// Checks a mechanism list (0x81) and gives the number of codes in it.
int check_mech_list(const sec_buffer_desc *list, int *codes);

// Runs the one-time initialisation.
void init();

// Ends the module context of ctx, if there is one, with a scratch status
// block, keeping the thread's current error.
void end_module_context(sec_ctx_token_s *ctx);
// Ends the module context, removes a bound socket file, zeroes and frees.
void destroy_context(sec_ctx_token_s *ctx);
// Releases a module's output buffer, keeping the thread's current error.
void release_module_buffer(sec_mpm_entry_s *slot, sec_buffer_t buffer);

// Starts the mechanism of slot for the service (and logs it in when the
// service is logged in), under the service token's mutex.
int engage_service_mech(sec_svc_token_s *svc, sec_mpm_entry_s *slot, sec_status_t st,
                        sec_mech_data_s **record);

// Calls a module routine that may ask for a larger buffer (status 6 with the
// length it needs): first with a buffer of first bytes, then once more with
// one of the length it asked for. call(&length, buffer) returns the
// wrapper's status. On success *out is a new allocation of *length bytes and
// a NUL behind them; the status block holds only the last call's outcome.
template <typename Call>
int call_sized(sec_status_t st, pv_int32_t first, Call call, char **out, pv_int32_t *length) {
    *out = nullptr;
    *length = 0;
    pv_int32_t size = first;
    char *buf = static_cast<char *>(mem_calloc(1, static_cast<std::size_t>(size) + 1));
    if (!buf) return set_error(kSecMemory, kMsgMemory);
    pv_int32_t len = size;
    int rc = call(&len, buf);
    if (rc == kSecModuleFailed && st->maj_stat == kSecMemory && len > 0) {
        mem_free(buf);
        size = len;
        buf = static_cast<char *>(mem_calloc(1, static_cast<std::size_t>(size) + 1));
        if (!buf) return set_error(kSecMemory, kMsgMemory);
        clear_status(st);
        rc = call(&len, buf);
    }
    if (rc != kSecOk) {
        mem_free(buf);
        return rc;
    }
    // A module that reports more than it was given cannot have written it.
    if (len < 0 || len > size) len = size;
    buf[len] = '\0';
    *out = buf;
    *length = len;
    return kSecOk;
}

// The host names of the interfaces in list that are up, not the loopback
// and of the INET family, each once, at most 64; lookup gives the name of an
// address (false: none). For sec__get_netifs, which passes getifaddrs'
// list and the reverse host lookup.
using HostLookup = bool (*)(const struct sockaddr *addr, char *host, std::size_t size);
int collect_netifs(const ifaddrs *list, HostLookup lookup, char ***names, int *count);

}  // namespace pv::sec

#endif
