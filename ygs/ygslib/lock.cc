// The client's own locks on POSIX mutexes and conditions.
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "gs_internal.h"

namespace zogs {

// Static storage zeroes the whole struct before any code runs. dbg_lock and nl_lock depend on
// that, because zo_gs_locks_init leaves them out.
Locks g_locks;

#ifdef ZO_GS_THREADED
namespace {

// The pthread functions return their error number and do not set errno, so rc is the whole
// diagnosis. Aborting is deliberate: after a failed primitive the counters can no longer be relied
// on.
void do_assert_rc(int rc, int line) {
    if (rc == 0) return;
    zo_gs_debug(0, "zo_gs_pthread has rc=%d at line=%d\n", rc, line);
    std::abort();
}
// This has to be a macro so that __LINE__ is the line of the failing call.
#define CHECK(call) do_assert_rc((call), __LINE__)

unsigned long tid() { return static_cast<unsigned long>(pthread_self()); }

// Called with l->mutex held, so the printed counters belong together. In zo_gs_llock_lock it runs
// before the wait, so it shows the state the thread found on arrival.
void trace_ll(const char *op, zo_gs_llock_t *l) {
    if (zo_gs_debugging(10))
        zo_gs_debug(10, "%s llock=%p thread=%lx free/waiters/holder=%d/%d/%lx\n", op,
                    static_cast<void *>(l), tid(), l->free, l->waiting,
                    static_cast<unsigned long>(l->holder));
}
void trace_rw(const char *op, zo_gs_rwlock_t *l) {
    if (zo_gs_debugging(10))
        zo_gs_debug(10, "%s rwlock=%p thread=%lx lcount/writers/holder/recurse=%d/%d/%lx/%d\n", op,
                    static_cast<void *>(l), tid(), l->lcount, l->writers,
                    static_cast<unsigned long>(l->holder), l->recurse);
}

// A cancelled pthread_cond_wait takes the mutex again before this runs, and the waiting-- after
// the wait is skipped. Both have to be made good here.
extern "C" void zo_gs_llock_lock_cleanup(void *arg) {
    auto *l = static_cast<zo_gs_llock_t *>(arg);
    l->waiting--;
    pthread_mutex_unlock(&l->mutex);
}
extern "C" void zo_gs_llock_unlock_cleanup(void *arg) {
    auto *l = static_cast<zo_gs_llock_t *>(arg);
    l->free = 1;
    pthread_mutex_unlock(&l->mutex);
}
// A reader is counted only after its wait, so a cancelled wait leaves just the mutex to release.
extern "C" void rd_lock_cleanup(void *arg) {
    pthread_mutex_unlock(&static_cast<zo_gs_rwlock_t *>(arg)->mutex);
}

// Initialising a lock in use would reset its counters. With pthread_once, later callers skip
// init_all and simultaneous callers wait until it has finished.
pthread_once_t g_once = PTHREAD_ONCE_INIT;
void init_all() { zo_gs_locks_init(); }

}  // namespace

void locks_once() { pthread_once(&g_once, init_all); }
#else
void locks_once() {}
#endif

}  // namespace zogs

#ifdef ZO_GS_THREADED
using namespace zogs;

extern "C" {

int zo_gs_llock_init(zo_gs_llock_t *l) {
    CHECK(pthread_mutex_init(&l->mutex, nullptr));
    CHECK(pthread_cond_init(&l->cond, nullptr));
    l->free = 1;
    l->waiting = 0;
    l->holder = 0;
    return 0;
}

int zo_gs_llock_destroy(zo_gs_llock_t *l) {
    CHECK(pthread_mutex_destroy(&l->mutex));
    CHECK(pthread_cond_destroy(&l->cond));
    l->free = 1;
    l->waiting = 0;
    l->holder = 0;
    return 0;
}

// The mutex protects only the bookkeeping; the lock itself is the free flag, so its holder may
// block without keeping the mutex. It is not recursive: a holder that locks again waits for itself
// forever.
int zo_gs_llock_lock(zo_gs_llock_t *l) {
    CHECK(pthread_mutex_lock(&l->mutex));
    trace_ll("llock_lock", l);
    pthread_cleanup_push(zo_gs_llock_lock_cleanup, l);
    // The loop is needed because wakeups can be spurious, and another thread may take the lock
    // between the signal and this thread's return.
    while (!l->free) {
        l->waiting++;
        CHECK(pthread_cond_wait(&l->cond, &l->mutex));
        l->waiting--;
    }
    pthread_cleanup_pop(0);
    l->free = 0;
    l->holder = pthread_self();
    CHECK(pthread_mutex_unlock(&l->mutex));
    return 0;
}

int zo_gs_llock_unlock(zo_gs_llock_t *l) {
    CHECK(pthread_mutex_lock(&l->mutex));
    pthread_cleanup_push(zo_gs_llock_unlock_cleanup, l);
    l->holder = 0;
    l->free = 1;
    // One signal is enough, since only one waiter can take the lock.
    if (l->waiting > 0) CHECK(pthread_cond_signal(&l->cond));
    trace_ll("llock_unlock", l);
    pthread_cleanup_pop(0);
    CHECK(pthread_mutex_unlock(&l->mutex));
    return 0;
}

int zo_gs_rwlock_init(zo_gs_rwlock_t *l) {
    CHECK(pthread_mutex_init(&l->mutex, nullptr));
    CHECK(pthread_cond_init(&l->read, nullptr));
    CHECK(pthread_cond_init(&l->write, nullptr));
    l->lcount = 0;
    l->writers = 0;
    l->holder = 0;
    l->recurse = 0;
    return 0;
}

// Only a writer inside holds readers back, not one that waits: with lcount 2 and a writer waiting,
// a third reader still enters and makes it 3. A thread holding the write lock must not call this,
// as it would wait for itself.
int zo_gs_rd_lock(zo_gs_rwlock_t *l) {
    CHECK(pthread_mutex_lock(&l->mutex));
    pthread_cleanup_push(rd_lock_cleanup, l);
    while (l->lcount < 0 && l->writers > 0) CHECK(pthread_cond_wait(&l->read, &l->mutex));
    l->lcount++;
    trace_rw("rd_lock", l);
    pthread_cleanup_pop(0);
    CHECK(pthread_mutex_unlock(&l->mutex));
    return 0;
}

int zo_gs_rd_unlock(zo_gs_rwlock_t *l) {
    CHECK(pthread_mutex_lock(&l->mutex));
    // The old value 1 means the last reader is leaving, so one waiting writer may go.
    if (l->lcount-- == 1) CHECK(pthread_cond_signal(&l->write));
    trace_rw("rd_unlock", l);
    CHECK(pthread_mutex_unlock(&l->mutex));
    return 0;
}

void zo_gs_rd_cleanup(void *arg) { zo_gs_rd_unlock(static_cast<zo_gs_rwlock_t *>(arg)); }

void zo_gs_wr_cleanup(void *arg) {
    // A writer cancelled while waiting: it no longer counts.
    auto *l = static_cast<zo_gs_rwlock_t *>(arg);
    // Without this, the next zo_gs_wr_unlock would signal a writer that no longer exists and leave
    // the blocked readers asleep.
    l->writers--;
    pthread_mutex_unlock(&l->mutex);
}

void zo_gs_wr_unlock_cleanup(void *arg) {
    pthread_mutex_unlock(&static_cast<zo_gs_rwlock_t *>(arg)->mutex);
}

int zo_gs_wr_lock(zo_gs_rwlock_t *l) {
    CHECK(pthread_mutex_lock(&l->mutex));
    // holder is meaningful only while lcount is -1, so that is tested first. Taking the lock again
    // raises recurse from 1 to 2, and two unlocks are then needed.
    if (l->lcount < 0 && pthread_equal(l->holder, pthread_self())) {
        l->recurse++;
    } else {
        // Counted before waiting, so that the unlocking writer can see that another one is queued.
        l->writers++;
        pthread_cleanup_push(zo_gs_wr_cleanup, l);
        while (l->lcount != 0) CHECK(pthread_cond_wait(&l->write, &l->mutex));
        pthread_cleanup_pop(0);
        l->lcount = -1;
        l->recurse = 1;
        l->holder = pthread_self();
    }
    trace_rw("wr_lock", l);
    CHECK(pthread_mutex_unlock(&l->mutex));
    return 0;
}

int zo_gs_wr_unlock(zo_gs_rwlock_t *l) {
    CHECK(pthread_mutex_lock(&l->mutex));
    pthread_cleanup_push(zo_gs_wr_unlock_cleanup, l);
    // Only the outermost unlock releases. If writers is then 3 (this one and two waiting), it
    // drops to 2 and one writer is signalled; if it is 1, it drops to 0 and all blocked readers
    // wake.
    if (--l->recurse <= 0) {
        l->recurse = 0;
        l->lcount = 0;
        l->holder = 0;
        // A waiting writer goes before the blocked readers.
        if (l->writers-- == 1)
            CHECK(pthread_cond_broadcast(&l->read));
        else
            CHECK(pthread_cond_signal(&l->write));
    }
    trace_rw("wr_unlock", l);
    pthread_cleanup_pop(0);
    CHECK(pthread_mutex_unlock(&l->mutex));
    return 0;
}

int zo_gs_condition_init(zo_gs_condition_t *c) {
    CHECK(pthread_mutex_init(&c->mutex, nullptr));
    CHECK(pthread_cond_init(&c->cond, nullptr));
    c->free = 1;
    c->waiting = 0;
    return 0;
}

int zo_gs_locks_init(void) {
    Locks &k = g_locks;
    // The debug and message mutexes start statically initialised (output may
    // come before any registration) and are never made again.
    for (pthread_mutex_t *m : {&k.init_lock, &k.supp_lock, &k.dead_lock, &k.setup_lock})
        CHECK(pthread_mutex_init(m, nullptr));
    for (zo_gs_rwlock_t *r :
         {&k.table_lock, &k.adapter_info_lock, &k.node_number_lock, &k.name_table_lock})
        zo_gs_rwlock_init(r);
    for (zo_gs_llock_t *l : {&k.write_lock, &k.read_lock, &k.dispatch_lock, &k.sequence_lock,
                             &k.seq_subscribe_lock, &k.seq_recycle_lock})
        zo_gs_llock_init(l);
    return 0;
}

}  // extern "C"
#endif
