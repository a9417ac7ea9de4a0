// The process-wide state, its one-time initialisation, the error helpers,
// the per-thread saved error and the reader/writer lock of a slot.
#include <sys/stat.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <pv/pvsec_msgtbl.h>

#include "sec_internal.h"

sec_state_s SEC_STATE;

const int sec__buff_tv_len = 2;
const int sec__buff_tvm_len = 6;
const int sec__buff_tvms_len = 8;

namespace {

pthread_once_t sec__init_once_block = PTHREAD_ONCE_INIT;
int sec__error_ok = 0;
pthread_key_t sec__error_key;

constexpr const char kVarConfig[] = "/var/pv/cfg/pvsec.cfg";
constexpr const char kInstalledConfig[] = "/usr/sbin/pavo/cfg/pvsec.cfg";

}  // namespace

namespace pv::sec {

int set_error(int status, int msg, ...) {
    va_list args;
    va_start(args, msg);
    cu_vset_error_1(status, nullptr, "pvsec.cat", 1, msg, cu_mesgtbl_pvsec_msg[msg], args);
    va_end(args);
    return status;
}

void init() { pthread_once(&sec__init_once_block, sec__cts_init); }

}  // namespace pv::sec

using namespace pv::sec;

extern "C" {

void sec__cts_init(void) {
    // SEC_STATE is static, so it starts zeroed; this runs once.
    sec__simple_init(&SEC_STATE.lock);
    {
        MutexGuard guard(&SEC_STATE.lock);
        for (auto &e : SEC_STATE.mpms.entries) sec__lock_init(&e.lock);
        // The environment may name the file only for a process that is not
        // set-user-id: the file decides which code gets loaded.
        const char *env = secure_getenv("PV_SEC_CONFIG");
        struct stat sb;
        const char *chosen = env ? env : stat(kVarConfig, &sb) == 0 ? kVarConfig : kInstalledConfig;
        SEC_STATE.config.fname = mem_strdup(chosen);
    }
    if (pthread_key_create(&sec__error_key, sec__error_cleanup) == 0) sec__error_ok = 1;
}

int sec__simple_init(pthread_mutex_t *mutex) { return pthread_mutex_init(mutex, nullptr); }

// The per-thread saved error: the first failure while mechanisms are tried.

int sec__error_capture(int rc, sec_status_t st) {
    if (!sec__error_ok || pthread_getspecific(sec__error_key) != nullptr) return 0;
    auto *e = static_cast<sec_error_s *>(mem_calloc(1, sizeof(sec_error_s)));
    if (!e) return set_error(kSecMemory, kMsgMemory);
    e->rc = rc;
    if (st) e->st = *st;
    cu_get_error_1(&e->errp);
    if (pthread_setspecific(sec__error_key, e) != 0) {
        cu_rel_error_1(e->errp);
        mem_free(e);
        return set_error(kSecMemory, kMsgMemory);
    }
    return 0;
}

void sec__error_retrieve(int *rc, sec_status_t st) {
    clear_status(st);
    if (!sec__error_ok) {
        st->maj_stat = kSecNoSavedError;
        return;
    }
    auto *e = static_cast<sec_error_s *>(pthread_getspecific(sec__error_key));
    if (!e) return;
    *rc = e->rc;
    *st = e->st;
    cu_pset_error_1(e->errp);
    pthread_setspecific(sec__error_key, nullptr);
    cu_rel_error_1(e->errp);
    mem_wipe_free(e, sizeof *e);
}

void sec__error_clear(sec_status_t st) {
    if (!sec__error_ok) return;
    auto *e = static_cast<sec_error_s *>(pthread_getspecific(sec__error_key));
    if (!e) return;
    pthread_setspecific(sec__error_key, nullptr);
    cu_rel_error_1(e->errp);
    mem_wipe_free(e, sizeof *e);
    if (st) clear_status(st);
}

void sec__error_cleanup(void *record) {
    auto *e = static_cast<sec_error_s *>(record);
    if (!e) return;
    cu_rel_error_1(e->errp);
    mem_wipe_free(e, sizeof *e);
}

// Reader/writer lock of a slot. Writers have precedence: a reader waits
// while a writer holds the lock or waits for it.

int sec__lock_init(sec_rwlock_s *lock) {
    lock->count = 0;
    lock->writers = 0;
    if (pthread_mutex_init(&lock->mutex, nullptr) != 0) return -1;
    if (pthread_cond_init(&lock->r_cond, nullptr) != 0) return -1;
    if (pthread_cond_init(&lock->w_cond, nullptr) != 0) return -1;
    return 0;
}

int sec__lock_destroy(sec_rwlock_s *lock) {
    pthread_cond_destroy(&lock->w_cond);
    pthread_cond_destroy(&lock->r_cond);
    return pthread_mutex_destroy(&lock->mutex);
}

void sec__waiting_reader_cleanup(void *arg) {
    pthread_mutex_unlock(&static_cast<sec_rwlock_s *>(arg)->mutex);
}

void sec__waiting_writer_cleanup(void *arg) {
    auto *lock = static_cast<sec_rwlock_s *>(arg);
    // A cancelled writer gives its place back; the readers it held off go on.
    if (--lock->writers == 0 && lock->count >= 0) pthread_cond_broadcast(&lock->r_cond);
    pthread_mutex_unlock(&lock->mutex);
}

namespace {

// Both called with the mutex held.
void wait_as_reader(sec_rwlock_s *lock) {
    pthread_cleanup_push(sec__waiting_reader_cleanup, lock);
    while (lock->count < 0 || lock->writers > 0) pthread_cond_wait(&lock->r_cond, &lock->mutex);
    pthread_cleanup_pop(0);
    ++lock->count;
}

void wait_as_writer(sec_rwlock_s *lock) {
    ++lock->writers;
    pthread_cleanup_push(sec__waiting_writer_cleanup, lock);
    while (lock->count != 0) pthread_cond_wait(&lock->w_cond, &lock->mutex);
    pthread_cleanup_pop(0);
    --lock->writers;
    lock->count = -1;
}

void wake_after_writer(sec_rwlock_s *lock) {
    if (lock->writers > 0)
        pthread_cond_signal(&lock->w_cond);
    else
        pthread_cond_broadcast(&lock->r_cond);
}

}  // namespace

int sec__lock_read(sec_rwlock_s *lock) {
    pthread_mutex_lock(&lock->mutex);
    wait_as_reader(lock);
    pthread_mutex_unlock(&lock->mutex);
    return 0;
}

int sec__unlock_read(sec_rwlock_s *lock) {
    pthread_mutex_lock(&lock->mutex);
    if (--lock->count == 0) pthread_cond_signal(&lock->w_cond);
    pthread_mutex_unlock(&lock->mutex);
    return 0;
}

int sec__lock_write(sec_rwlock_s *lock) {
    pthread_mutex_lock(&lock->mutex);
    wait_as_writer(lock);
    pthread_mutex_unlock(&lock->mutex);
    return 0;
}

int sec__trylock_write(sec_rwlock_s *lock) {
    pthread_mutex_lock(&lock->mutex);
    int rc = -1;
    if (lock->count == 0) {
        lock->count = -1;
        rc = 0;
    }
    pthread_mutex_unlock(&lock->mutex);
    return rc;
}

int sec__unlock_write(sec_rwlock_s *lock) {
    pthread_mutex_lock(&lock->mutex);
    lock->count = 0;
    wake_after_writer(lock);
    pthread_mutex_unlock(&lock->mutex);
    return 0;
}

int sec__lock_promote(sec_rwlock_s *lock) {
    pthread_mutex_lock(&lock->mutex);
    if (--lock->count == 0) pthread_cond_signal(&lock->w_cond);
    wait_as_writer(lock);
    pthread_mutex_unlock(&lock->mutex);
    return 0;
}

int sec__lock_demote(sec_rwlock_s *lock) {
    pthread_mutex_lock(&lock->mutex);
    lock->count = 0;
    wake_after_writer(lock);
    // The mutex is held throughout, so no writer got in: the demoted
    // holder keeps the lock, now for reading, ahead of a waiting writer
    // (which sees the count and waits on).
    pthread_cleanup_push(sec__waiting_reader_cleanup, lock);
    while (lock->count < 0 && lock->writers > 0) pthread_cond_wait(&lock->r_cond, &lock->mutex);
    pthread_cleanup_pop(0);
    ++lock->count;
    pthread_mutex_unlock(&lock->mutex);
    return 0;
}

void sec__free_buffer(sec_buffer_t buffer) {
    if (!buffer) return;
    if (buffer->length > 0 && buffer->value)
        mem_wipe_free(buffer->value, static_cast<std::size_t>(buffer->length));
    buffer->length = 0;
    buffer->value = nullptr;
}

}  // extern "C"
