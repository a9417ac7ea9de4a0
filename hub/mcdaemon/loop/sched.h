// The timer scheduler of hubd: one time-ordered work queue on the process's
// one interval timer (ITIMER_REAL), in half-second steps, each element's
// delay relative to the one before it; the wait queue of callbacks parked
// on a key and its awake queue; and per resource instance the queries that
// wait for its values, with their awake queue. The loop drains the awake
// queues after its callbacks.
//
// Threads: the main thread only; callbacks run on it and must not block.
#ifndef HUBD_LOOP_SCHED_H
#define HUBD_LOOP_SCHED_H

#include <sys/time.h>

#include <cstdint>

#include "core/core.h"

using sched_arg = intptr_t;
using sched_work_fn = void (*)(sched_arg arg1, sched_arg arg2);
using sched_wait_fn = void (*)(const void *key, sched_arg arg, sched_arg value);

// One queue element; its words serve timed work, waiters and instance
// waiters.
struct wwq_elem {
    wwq_elem *next;
    union {
        struct {
            sched_work_fn callback;
            sched_arg arg1, arg2;
            double delay;  // seconds after the element before it (head: after now)
        } work;
        struct {
            const void *key;
            sched_wait_fn callback;
            sched_arg arg;  // the match value
            sched_arg value;
        } wait;
        struct {
            void *instance;
            void *query;
            const pv_uint32_t *needed;
            sched_arg status;
            sched_arg arg;
        } inst;
    };
};
struct wwq_list {
    wwq_elem *head, *tail;
};

extern wwq_elem *work_queue;
extern wwq_list wait_queue, awake_queue, qry_awake_queue;
extern bool queue_being_processed;

wwq_elem *alloc_wwq();
void free_wwq(wwq_elem *e);

// The timer: setitimer(ITIMER_REAL) unless a test gives a virtual one.
struct sched_timer {
    // Stops the timer and gives what was left of it.
    int (*stop)(itimerval *left);
    int (*arm)(const itimerval *value);
};
void sched_set_timer(const sched_timer *timer);  // null: the real one

// Rounding of a requested delay to half seconds, upwards.
double sched_round(double seconds);

void sched_action(sched_work_fn callback, sched_arg arg, double seconds);
void sched_action2(sched_work_fn callback, sched_arg arg1, sched_arg arg2, double seconds);
void sched_process_work_queue();
void sched_dump();

void sched_wait(sched_wait_fn callback, const void *key, sched_arg arg);
// match -1: any argument.
void sched_wakeup(const void *key, sched_arg match, sched_arg value);
void sched_cancel_wait(const void *key, sched_arg match);
void sched_process_awake_queue();

// The waiters' part of a resource instance record, in its order there.
struct sched_inst_waiters {
    wwq_elem *head, *tail;
    pv_uint8_t flags;         // SCHED_HAS_WAITERS; other bits are the instance's
    pv_uint16_t bits_len;     // bytes of the set of available values
    const pv_uint32_t *bits;  // bit i: the value of dynamic attribute i is there
};
enum : pv_uint8_t { SCHED_HAS_WAITERS = 0x01 };

void sched_wait_ri(void *instance, sched_inst_waiters *waiters, void *query,
                   const pv_uint32_t *needed, sched_arg arg);
// Status 1 wakes every waiter; any other only those whose needed values
// are all present.
void sched_wakeup_ri(void *instance, sched_inst_waiters *waiters, sched_arg status);
// Calls the query room's continuation for each woken query.
using query_wait_fn = void (*)(void *instance, void *query, sched_arg status, sched_arg arg);
void sched_set_query_wait(query_wait_fn fn);
void sched_process_qry_awake_queue();

#endif
