/*
 * Keeps timed callbacks in one list ordered by due time, with the process timer armed for the head
 * alone. Scheduling stops that timer, corrects the head by the time left, inserts the new element
 * and arms again; processing runs what is due and then does the same. Callbacks parked on a key,
 * and queries parked on an instance, move from their wait list to an awake queue when woken and
 * run only when that queue is drained. Elements for these lists come from one shared free list and
 * go back to it after their callback has run.
 */
#include "sched.h"

#include <cerrno>
#include <cmath>
#include <vector>

#include "loop.h"

wwq_elem *work_queue;
wwq_list wait_queue, awake_queue, qry_awake_queue;
bool queue_being_processed;

namespace {

// Work scheduled by a callback while the work queue is running; it is merged in once the run is
// over.
wwq_list delayed;
wwq_elem *free_list;
constexpr int kChunk = 16;

std::vector<void *> &chunks() {  // chunks are never returned
    static auto *all = new std::vector<void *>;
    return *all;
}

int real_stop(itimerval *left) {
    // A zero value disarms the timer, and the same call reports what was left of it.
    itimerval zero = {};
    return setitimer(ITIMER_REAL, &zero, left);
}
int real_arm(const itimerval *value) { return setitimer(ITIMER_REAL, value, nullptr); }
const sched_timer real_timer = {real_stop, real_arm};
const sched_timer *timer = &real_timer;

query_wait_fn query_wait;

void append(wwq_list *l, wwq_elem *e) { queue_append(l->head, l->tail, e); }

// Unlinks and hands to take every element of l that take selects.
template <typename Select, typename Take>
int unlink_if(wwq_list *l, Select select, Take take) {
    int looked = 0;
    wwq_elem *prev = nullptr;
    for (wwq_elem *e = l->head; e != nullptr;) {
        ++looked;
        // The successor is read before take runs, because take relinks or frees e and so
        // overwrites its next.
        wwq_elem *next = e->next;
        if (select(e)) {
            if (prev != nullptr)
                prev->next = next;
            else
                l->head = next;
            // When the last element goes, the tail falls back to prev, which is null if the list
            // is now empty.
            if (l->tail == e) l->tail = prev;
            take(e);
        } else {
            prev = e;
        }
        e = next;
    }
    return looked;
}

void arm(double seconds) {
    itimerval v = {};
    double whole = std::floor(seconds);
    v.it_value.tv_sec = static_cast<time_t>(whole);
    v.it_value.tv_usec = static_cast<suseconds_t>((seconds - whole) * 1000000.0);
    if (timer->arm(&v) != 0) log_syscall_exit(HUBD_WHERE, "setitimer", errno);
}

// The head is due: run the queue in the next iteration without waiting.
void due_now() {
    // A zero value would disarm ITIMER_REAL instead of firing it, so work that is due at once is
    // announced as if SIGALRM had been caught.
    caught_alrm = 1;
    hubd_flags |= HUBD_SKIP_WAIT;
}

// Walks the queue subtracting each delay passed, so t stays relative to the element before the
// insertion point, and the element behind a newcomer gives up the newcomer's share. With delays 1,
// 2 (due at 1 and 3), inserting 2 leaves t = 1 at the second element; the queue becomes 1, 1, 1,
// due at 1, 2 and 3.
void queue_insert(wwq_elem *n) {
    double t = n->work.delay;
    int looked = 0;
    wwq_elem **at = &work_queue;
    for (wwq_elem *e = work_queue; e != nullptr; at = &e->next, e = e->next) {
        ++looked;
        if (e->work.delay == t) {
            // Among elements due together a newcomer goes right behind the
            // first of them.
            n->work.delay = 0;
            n->next = e->next;
            e->next = n;
            goto inserted;
        }
        if (e->work.delay > t) {
            n->work.delay = t;
            e->work.delay -= t;
            n->next = e;
            *at = n;
            goto inserted;
        }
        t -= e->work.delay;
    }
    n->work.delay = t;
    n->next = nullptr;
    *at = n;
inserted:
    if (trc_on(TRC_SCHED)) {
        tr_record_values_32_1(HUBD_TRC, 31, 1, static_cast<pv_uint32_t>(looked));
        if (trc_level(TRC_SCHED) > 1) sched_dump();
    }
}

}  // namespace

wwq_elem *alloc_wwq() {
    if (free_list == nullptr) {
        auto *chunk = static_cast<wwq_elem *>(hubd_malloc(sizeof(wwq_elem) * kChunk));
        chunks().push_back(chunk);
        // Filling from the end makes the free list hand out the chunk in address order.
        for (int i = kChunk - 1; i >= 0; --i) {
            chunk[i].next = free_list;
            free_list = &chunk[i];
        }
        count_up(DC_SCHED_Q_ELEMENTS, kChunk);
        count_up(DC_FREE_Q_ELEMENTS, kChunk);
    }
    wwq_elem *e = free_list;
    free_list = e->next;
    count_up(DC_FREE_Q_ELEMENTS, -1);
    return e;
}

void free_wwq(wwq_elem *e) {
    e->next = free_list;
    free_list = e;
    count_up(DC_FREE_Q_ELEMENTS);
}

void sched_set_timer(const sched_timer *t) { timer = t != nullptr ? t : &real_timer; }

// For example, 1.2 becomes 1.5, 1.6 becomes 2.0, and 1.5 stays. Half seconds are exact in a
// double, which the equality tests on delays in this file depend on.
double sched_round(double seconds) {
    double whole = std::floor(seconds);
    double f = seconds - whole;
    if (f <= 0) return seconds;
    return whole + (f <= 0.5 ? 0.5 : 1.0);
}

void sched_action(sched_work_fn callback, sched_arg arg, double seconds) {
    sched_action2(callback, arg, 0, seconds);
}

void sched_action2(sched_work_fn callback, sched_arg arg1, sched_arg arg2, double seconds) {
    wwq_elem *e = alloc_wwq();
    e->next = nullptr;
    e->work.callback = callback;
    e->work.arg1 = arg1;
    e->work.arg2 = arg2;
    e->work.delay = sched_round(seconds);
    // During a run work_queue still points at elements already freed, so nothing may be inserted
    // there; the timer is left alone too, as the end of the run arms it.
    if (queue_being_processed) {
        append(&delayed, e);
        return;
    }
    itimerval left = {};
    if (timer->stop(&left) != 0) log_syscall_exit(HUBD_WHERE, "setitimer", errno);
    // Only the head needs correcting, since the other delays are relative to it. The time left is
    // rounded to the nearest half second to keep the queue on that grid: 1.7 s left gives 1 + 0.5
    // = 1.5.
    if (work_queue != nullptr) {
        long usec = left.it_value.tv_usec;
        double rest = static_cast<double>(left.it_value.tv_sec) + (usec < 250000   ? 0.0
                                                                   : usec < 750000 ? 0.5
                                                                                   : 1.0);
        work_queue->work.delay = rest;
    }
    queue_insert(e);
    // The timer was stopped above, so it must be started again even when the newcomer is not the
    // head.
    if (work_queue->work.delay <= 0)
        due_now();
    else
        arm(work_queue->work.delay);
}

// Runs the head without testing its delay, so it must be called only when the head is due, and
// then the elements with delay 0 behind it, which are due at the same moment.
void sched_process_work_queue() {
    if (work_queue == nullptr) return;
    queue_being_processed = true;
    int ran = 0;
    wwq_elem *e = work_queue;
    do {
        e->work.callback(e->work.arg1, e->work.arg2);
        ++ran;
        // Read after the callback but before free_wwq, which reuses next for the free list.
        wwq_elem *next = e->next;
        free_wwq(e);
        e = next;
    } while (e != nullptr && e->work.delay == 0);
    if (trc_on(TRC_SCHED)) tr_record_values_32_1(HUBD_TRC, 32, 1, static_cast<pv_uint32_t>(ran));
    work_queue = e;
    queue_being_processed = false;
    // The new head's delay was relative to the element just run, so it now counts from this
    // moment, as do the delays of the parked work. Insertion therefore needs no correction.
    for (wwq_elem *d = delayed.head; d != nullptr;) {
        wwq_elem *next = d->next;
        queue_insert(d);
        d = next;
    }
    delayed.head = delayed.tail = nullptr;
    if (work_queue != nullptr) {
        if (work_queue->work.delay <= 0)
            due_now();
        else
            arm(work_queue->work.delay);
    }
}

void sched_dump() {
    // Addresses in fixed 64-bit fields.
    struct {
        pv_uint64_t next, callback, arg1, arg2;
        double delay;
    } r;
    pv_uint64_t head = reinterpret_cast<uintptr_t>(work_queue);
    tr_record_data_1(HUBD_TRC, 29, 1, &head, 8);
    for (wwq_elem *e = work_queue; e != nullptr; e = e->next) {
        r = {reinterpret_cast<uintptr_t>(e->next), reinterpret_cast<uintptr_t>(e->work.callback),
             static_cast<pv_uint64_t>(e->work.arg1), static_cast<pv_uint64_t>(e->work.arg2),
             e->work.delay};
        tr_record_data_1(HUBD_TRC, 30, 1, &r, static_cast<int>(sizeof r));
    }
}

// ---- Wait and awake queues ----

void sched_wait(sched_wait_fn callback, const void *key, sched_arg arg) {
    wwq_elem *e = alloc_wwq();
    e->wait.key = key;
    e->wait.callback = callback;
    e->wait.arg = arg;
    e->wait.value = 0;
    append(&wait_queue, e);
}

void sched_wakeup(const void *key, sched_arg match, sched_arg value) {
    int looked = unlink_if(
        &wait_queue,
        [&](wwq_elem *e) { return e->wait.key == key && (match == -1 || e->wait.arg == match); },
        [&](wwq_elem *e) {
            e->wait.value = value;
            append(&awake_queue, e);
            hubd_flags |= HUBD_AWAKE;
        });
    if (trc_on(TRC_SCHED)) tr_record_values_32_1(HUBD_TRC, 33, 1, static_cast<pv_uint32_t>(looked));
}

// Searches the awake queue as well, so a waiter that was woken but not yet called is dropped too.
// HUBD_AWAKE may stay set; the next drain then finds nothing and clears it.
void sched_cancel_wait(const void *key, sched_arg match) {
    auto select = [&](wwq_elem *e) {
        return e->wait.key == key && (match == -1 || e->wait.arg == match);
    };
    unlink_if(&wait_queue, select, free_wwq);
    unlink_if(&awake_queue, select, free_wwq);
}

void sched_process_awake_queue() {
    while (wwq_elem *e = awake_queue.head) {
        // The element leaves the queue before its callback runs, so the callback may wait, wake or
        // cancel without touching it. Anything it wakes is handled in this same loop, and the flag
        // is cleared only once the queue is empty.
        awake_queue.head = e->next;
        if (awake_queue.head == nullptr) awake_queue.tail = nullptr;
        e->wait.callback(e->wait.key, e->wait.arg, e->wait.value);
        free_wwq(e);
    }
    hubd_flags &= ~HUBD_AWAKE;
}

// ---- Instance waiters ----

void sched_wait_ri(void *instance, sched_inst_waiters *w, void *query, const pv_uint32_t *needed,
                   sched_arg arg) {
    wwq_elem *e = alloc_wwq();
    e->inst.instance = instance;
    e->inst.query = query;
    // Only the pointer is kept, so the words must stay valid until the query is woken.
    e->inst.needed = needed;
    e->inst.status = 0;
    e->inst.arg = arg;
    queue_append(w->head, w->tail, e);
    w->flags |= SCHED_HAS_WAITERS;
}

void sched_wakeup_ri(void *instance, sched_inst_waiters *w, sched_arg status) {
    // The instance keeps head and tail as separate fields, so the search works on a local list
    // whose ends are written back afterwards.
    wwq_list l = {w->head, w->tail};
    int words = w->bits_len / 4;
    int looked = unlink_if(
        &l,
        [&](wwq_elem *e) {
            hubd_assert(e->inst.instance == instance, 0, 0, "waiter of another instance");
            if (status == 1) return true;
            // A waiter stays while some needed bit is absent: needed 0x6 with available 0x2 leaves
            // 0x4, so it waits; with available 0xE nothing is left and it wakes.
            for (int i = 0; i < words; ++i)
                if ((e->inst.needed[i] & ~w->bits[i]) != 0) return false;
            return true;
        },
        [&](wwq_elem *e) {
            e->inst.status = status;
            append(&qry_awake_queue, e);
            hubd_flags |= HUBD_QRY_AWAKE;
        });
    w->head = l.head;
    w->tail = l.tail;
    hubd_assert(status != 1 || w->head == nullptr, 0, 0, "waiter left after a final wake-up");
    // Clears just this bit, because the instance uses the others.
    if (w->head == nullptr) w->flags &= static_cast<pv_uint8_t>(~SCHED_HAS_WAITERS);
    if (trc_on(TRC_SCHED)) tr_record_values_32_1(HUBD_TRC, 34, 1, static_cast<pv_uint32_t>(looked));
}

void sched_set_query_wait(query_wait_fn fn) { query_wait = fn; }

void sched_process_qry_awake_queue() {
    while (wwq_elem *e = qry_awake_queue.head) {
        qry_awake_queue.head = e->next;
        if (qry_awake_queue.head == nullptr) qry_awake_queue.tail = nullptr;
        // The continuation must be set through sched_set_query_wait before the first woken query
        // is drained.
        hubd_assert(query_wait != nullptr, 0, 0, "queries woken without a query room");
        query_wait(e->inst.instance, e->inst.query, e->inst.status, e->inst.arg);
        free_wwq(e);
    }
    hubd_flags &= ~HUBD_QRY_AWAKE;
}
