/* The locks of the thread-safe group services client (libgrpsvc_r only).
 *
 * A simple lock may be held across blocking calls and its waiters can be
 * cancelled cleanly; a reader/writer lock lets its writer take it again;
 * a condition is for waiting one's turn. Every function returns 0; a
 * failing thread primitive ends the process. Waiting is a cancellation
 * point, covered by a cleanup handler that keeps the counters consistent.
 *
 * Compiles as C11 and C++.
 */
#ifndef PV_ZO_GS_LOCK_H
#define PV_ZO_GS_LOCK_H

#include <pthread.h>
#include <pv/cu_base.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int free;    /* 1 when not held */
    int waiting; /* threads waiting */
    pthread_t holder;
} zo_gs_llock_t;

typedef struct {
    pthread_mutex_t mutex;
    pthread_cond_t read;
    pthread_cond_t write;
    int lcount;  /* readers inside, -1 while a writer holds it */
    int writers; /* writers holding or waiting */
    pthread_t holder;
    int recurse; /* how often the writer holds it */
} zo_gs_rwlock_t;

typedef struct {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int free;    /* 1 */
    int waiting; /* threads waiting */
} zo_gs_condition_t;

PV_EXPORT int zo_gs_llock_init(zo_gs_llock_t *l);
PV_EXPORT int zo_gs_llock_destroy(zo_gs_llock_t *l);
PV_EXPORT int zo_gs_llock_lock(zo_gs_llock_t *l);
PV_EXPORT int zo_gs_llock_unlock(zo_gs_llock_t *l);

PV_EXPORT int zo_gs_rwlock_init(zo_gs_rwlock_t *l);
PV_EXPORT int zo_gs_rd_lock(zo_gs_rwlock_t *l);
PV_EXPORT int zo_gs_rd_unlock(zo_gs_rwlock_t *l);
PV_EXPORT int zo_gs_wr_lock(zo_gs_rwlock_t *l);
PV_EXPORT int zo_gs_wr_unlock(zo_gs_rwlock_t *l);
/* Cancellation handlers: release a read lock, a write lock, or the mutex
 * of a write unlock. */
PV_EXPORT void zo_gs_rd_cleanup(void *l);
PV_EXPORT void zo_gs_wr_cleanup(void *l);
PV_EXPORT void zo_gs_wr_unlock_cleanup(void *l);

PV_EXPORT int zo_gs_condition_init(zo_gs_condition_t *c);

/* Creates the library's own locks (once per process). */
PV_EXPORT int zo_gs_locks_init(void);

#ifdef __cplusplus
}
#endif

#endif
