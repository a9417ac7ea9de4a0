// The request queue, the dispatcher, the worker pool and the shutdown.
#include "pool.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cas_int.h"

namespace {

// Queues requests that arrived whole in a bounded ring and has a variable number of detached
// worker threads answer them. cas__queue_request fills the ring at its head, a worker moves the
// oldest entry to the in-process list, serves it and closes its socket, and a dispatcher thread
// adds or drops workers according to the backlog. Ring and queue elements are guarded by the queue
// mutex, worker records and counts by the pool mutex, and the queue mutex is taken first when both
// are needed. Callers run cas__server_init, then cas__queue_init and cas__pool_init, before
// starting threads. Threads are never joined: cas__shutdown learns of their end from counts and
// states under the pool mutex.
constexpr char kVersion[] = "1.1";

// Whole milliseconds on the monotonic clock, the fraction cut off: 12 s and 345678901 ns give
// 12345. Only differences between two results mean anything.
long long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// Absolute monotonic time ms from now, as pthread_cond_timedwait expects for conditions made by
// init_cond. With 700000000 ns on the clock and ms = 2500, the sum is 2 s and 1200000000 ns more,
// which the carry turns into 3 s and 200000000 ns. One carry is enough because both nanosecond
// parts are below a second.
timespec deadline_in(int ms) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// Drops the current error where a thread has no caller to report it to, so that it does not linger
// into later work on the same thread.
void discard_error() {
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    cu_rel_error_1(e);
}

int thread_error(const char *call, int rc) {
    return cas__set_error(CAS_E_THREAD, CAS_M_2651_014, call, rc);
}

int init_mutex(pthread_mutex_t *m) {
    int rc = pthread_mutex_init(m, nullptr);
    if (rc != 0) {
        feb_ERRID_PVS_THRDI_ER(&cas__fid, __FILE__, kVersion, __LINE__, "pthread_mutex_init",
                               "pthread_mutex_t", m, sizeof *m);
        return thread_error("pthread_mutex_init", rc);
    }
    return 0;
}

// Conditions run on the monotonic clock: a change of the wall clock must
// not stretch or cut a wait.
int init_cond(pthread_cond_t *c) {
    pthread_condattr_t a;
    int rc = pthread_condattr_init(&a);
    if (rc == 0) rc = pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    if (rc == 0) rc = pthread_cond_init(c, &a);
    pthread_condattr_destroy(&a);
    if (rc != 0) {
        feb_ERRID_PVS_THRDI_ER(&cas__fid, __FILE__, kVersion, __LINE__, "pthread_cond_init",
                               "pthread_cond_t", c, sizeof *c);
        return thread_error("pthread_cond_init", rc);
    }
    return 0;
}

// Plain doubly linked lists, newest first.
template <typename T>
void push(T **list, T *e) {
    // The caller must have unlinked e from its former list: both links are overwritten here.
    e->prev = nullptr;
    e->next = *list;
    if (*list) (*list)->prev = e;
    *list = e;
}

template <typename T>
void unlink_from(T **list, T *e) {
    // An element without a predecessor is either the head or in no list; comparing it with the
    // head keeps the list intact in the second case.
    if (e->prev)
        e->prev->next = e->next;
    else if (*list == e)
        *list = e->next;
    if (e->next) e->next->prev = e->prev;
    // Cleared links let the element be pushed onto another list, or unlinked again without effect.
    e->prev = e->next = nullptr;
}

bool stopping(const cas_server *s) { return s->stopping.load(std::memory_order_acquire) != 0; }

// --- Worker records (under the pool mutex) ---

void to_idle(cas_worker_pool &p, cas_thread *w) {
    // Unlinking comes first because both lists use the same prev and next fields.
    unlink_from(&p.active_list, w);
    push(&p.idle_list, w);
    ++p.idle;
    // An ended record keeps its state, since that is how destroy_idle and replace_ended recognise
    // a worker without a thread.
    if (w->state != kCasEnded) w->state = kCasIdle;
}

void to_active(cas_worker_pool &p, cas_thread *w) {
    unlink_from(&p.idle_list, w);
    --p.idle;
    push(&p.active_list, w);
    w->state = kCasActive;
}

void *worker_main(void *arg);

// Start argument on the heap, because spawn returns before the thread need have read it.
// worker_main deletes it; spawn does so itself when no thread was created.
struct worker_arg {
    cas_server *server;
    cas_thread *record;
};

// Starts a thread for a record already in the idle list and counted in threads; on failure the
// caller undoes both. Callers hold the queue mutex, which worker_main needs first, so the new
// thread cannot use or free the record before they are done with it.
int spawn(cas_server *s, cas_thread *w) {
    auto *a = new (std::nothrow) worker_arg{s, w};
    if (a == nullptr) return cas__alloc_failed(__FILE__, __LINE__);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Detached because nobody joins a worker; its end is seen through the pool's threads count.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&w->tid, &attr, worker_main, a);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete a;
        return thread_error("pthread_create", rc);
    }
    return 0;
}

// A new idle worker: 0, 6 or 103 (under the queue and pool mutexes).
int create_worker(cas_server *s) {
    auto *w = static_cast<cas_thread *>(std::calloc(1, sizeof(cas_thread)));
    if (w == nullptr) return cas__alloc_failed(__FILE__, __LINE__);
    w->state = kCasIdle;
    cas_worker_pool &p = s->pool;
    // The record is listed and counted before its thread exists, and the failure branch takes back
    // exactly these steps, so a failed start leaves the pool as it was.
    push(&p.idle_list, w);
    ++p.count;
    ++p.idle;
    ++p.threads;
    int rc = spawn(s, w);
    if (rc != 0) {
        unlink_from(&p.idle_list, w);
        --p.count;
        --p.idle;
        --p.threads;
        std::free(w);
    }
    return rc;
}

// Tells the newest idle worker to go (under both mutexes); a record whose
// thread already ended is released at once.
void destroy_idle(cas_server *s) {
    cas_worker_pool &p = s->pool;
    cas_thread *w = p.idle_list;
    if (w == nullptr) return;
    unlink_from(&p.idle_list, w);
    // The worker leaves count now but stays in threads until its thread ends. Trimming one of 5
    // workers gives count 4 and threads 5, then threads 4 once worker_end has run; cas__shutdown
    // waits on threads for this reason.
    --p.count;
    --p.idle;
    if (w->state == kCasEnded) {
        std::free(w);
        return;
    }
    // From here the record is in no list and belongs to its own thread, which frees it in
    // worker_end.
    w->leave = true;
    // All waiting workers are woken because a single signal could reach a worker other than the
    // one told to leave; the others find nothing to do and wait again.
    pthread_cond_broadcast(&s->queue.request);
}

// Drops idle workers down to the minimum. With keep_queued, one idle worker stays for each queued
// request: count 6, min 1, idle 4 and queued 2 drops two workers and stops at idle 2.
void trim(cas_server *s, bool keep_queued) {
    cas_worker_pool &p = s->pool;
    while (p.idle != 0 && p.count > p.min && (!keep_queued || s->queue.queued < p.idle))
        destroy_idle(s);
}

// Idle records whose thread ended get a new thread.
void replace_ended(cas_server *s) {
    cas_worker_pool &p = s->pool;
    for (cas_thread *w = p.idle_list, *next; w != nullptr; w = next) {
        // Read ahead because a failed spawn frees w within this pass.
        next = w->next;
        if (w->state != kCasEnded) continue;
        // Reset before spawn, since the new thread acts on state and leave as soon as it gets the
        // queue mutex.
        w->state = kCasIdle;
        w->leave = false;
        ++p.threads;
        if (spawn(s, w) != 0) {
            discard_error();
            --p.threads;
            unlink_from(&p.idle_list, w);
            --p.count;
            --p.idle;
            std::free(w);
        }
    }
}

// --- Queue elements (under the queue mutex) ---

int take_request(cas_request_queue &q, cas_queue_element **out) {
    // Allocated before the ring is touched, so on failure the request stays queued in its place.
    // The caller has checked that queued is not 0.
    auto *e = static_cast<cas_queue_element *>(std::malloc(sizeof(cas_queue_element)));
    if (e == nullptr) return cas__alloc_failed(__FILE__, __LINE__);
    cas_queue_element &slot = q.ring[q.tail];
    *e = slot;
    e->state = kCasInProcess;
    push(&q.in_process_list, e);
    ++q.in_process;
    // Socket and frame now belong to the copy; emptying the slot keeps them from being closed or
    // wiped a second time through the ring.
    slot.socket = -1;
    slot.frame = {0, nullptr};
    // Wraps at the end of the ring: with size 64, slot 63 is followed by slot 0.
    q.tail = (q.tail + 1) % q.size;
    --q.queued;
    *out = e;
    return 0;
}

// Closing under the queue mutex matters: cas__shutdown walks the in-process list under the same
// mutex and so never shuts down a descriptor number that was closed and reused.
void finish_request(cas_request_queue &q, cas_queue_element *e) {
    unlink_from(&q.in_process_list, e);
    --q.in_process;
    if (e->socket >= 0) close(e->socket);
    cas__wipe(&e->frame);
    std::free(e);
}

// What a request holds while it is served, released however serving ends
// (a handler may end its thread).
struct exchange {
    sec_buffer_desc in{0, nullptr}, out{0, nullptr};
    cas_xdata_t request{}, reply{};
    ~exchange() {
        cas__wipe(&in);
        cas__wipe(&out);
        cas_release_xdata(&request);
        cas_release_xdata(&reply);
    }
};

// One request, one reply; a frame that holds no envelope gets none.
void serve(cas_server *s, cas_queue_element *e) {
    exchange x;
    // The frame moves to x, whose destructor wipes it; the element is left empty so that
    // finish_request does not release the same buffer again.
    x.in = e->frame;
    e->frame = {0, nullptr};
    if (cas__unmarshal_xdata(&x.in, &x.request) == 0) {
        x.reply.hdr = x.request.hdr;
        cas_handler_fn handler = nullptr;
        // When no handler is found the reply still goes out, its header carrying the result code
        // that the selection wrote.
        cas__select_handler(s->registry, &x.request.hdr, &x.reply.hdr, &handler);
        if (handler != nullptr) handler(e, &x.request.data, &x.reply.data);
        if (cas__marshal_xdata(&x.reply, &x.out) == 0) cas__send_frame(e->socket, &x.out);
    }
    discard_error();
}

// The end of a worker's thread, however it ends (a handler may end its
// thread): the request in hand is closed, the record marked ended.
struct worker_end {
    // Lives on worker_main's stack, so its destructor runs on a normal return and also when the
    // thread is unwound by pthread_exit in a handler. In that case the exchange in serve, being
    // further in, is destroyed first.
    cas_server *s;
    cas_thread *w;
    ~worker_end() {
        cas_request_queue &q = s->queue;
        cas_worker_pool &p = s->pool;
        pthread_mutex_lock(&q.mutex);
        // Set only when the thread ended inside serve; the normal path has already finished the
        // request and cleared the field.
        if (w->serving != nullptr) {
            finish_request(q, w->serving);
            w->serving = nullptr;
        }
        pthread_mutex_lock(&p.mutex);
        bool leave = w->leave;
        // A worker that ended on its own stays in the idle list, ended, for
        // the dispatcher to replace.
        if (!leave && w->state == kCasActive) to_idle(p, w);
        w->state = kCasEnded;
        --p.threads;
        ++p.ended;
        pthread_cond_broadcast(&p.cond);
        // Wakes the dispatcher because this worker may have used up a wake-up meant for a queued
        // request; the dispatcher signals the request condition again while anything is queued.
        pthread_cond_signal(&q.dispatcher);
        pthread_mutex_unlock(&p.mutex);
        pthread_mutex_unlock(&q.mutex);
        // Nothing of the server is touched after the unlocks, since with threads at 0 the shutdown
        // may complete. A leaving worker's record is in no list, so this thread is its last user.
        if (leave) std::free(w);
    }
};

// A worker's loop: wait for a request, take it, serve it with no mutex held, go idle again. The
// queue mutex is held everywhere else, and the pool mutex is added just for the moves between
// lists.
void *worker_main(void *arg) {
    auto *a = static_cast<worker_arg *>(arg);
    cas_server *s = a->server;
    cas_thread *w = a->record;
    delete a;
    worker_end end{s, w};
    cas_request_queue &q = s->queue;
    cas_worker_pool &p = s->pool;
    pthread_mutex_lock(&q.mutex);
    for (;;) {
        while (q.queued == 0 && !stopping(s) && !w->leave) pthread_cond_wait(&q.request, &q.mutex);
        // Leaving comes before queued work: a trimmed worker is no longer in the idle list, so it
        // must not go on to to_active.
        if (stopping(s) || w->leave) break;
        pthread_mutex_lock(&p.mutex);
        to_active(p, w);
        pthread_mutex_unlock(&p.mutex);
        cas_queue_element *e = nullptr;
        if (take_request(q, &e) != 0) {
            discard_error();
            pthread_mutex_lock(&p.mutex);
            to_idle(p, w);
            pthread_mutex_unlock(&p.mutex);
            pthread_cond_signal(&q.dispatcher);
            continue;
        }
        pthread_cond_signal(&q.room);
        // Recorded before the mutex is released, so that worker_end can finish the request if the
        // handler ends the thread.
        w->serving = e;
        pthread_mutex_unlock(&q.mutex);
        serve(s, e);
        pthread_mutex_lock(&q.mutex);
        finish_request(q, e);
        w->serving = nullptr;
        pthread_mutex_lock(&p.mutex);
        to_idle(p, w);
        bool trimmable = p.count > p.min;  // else the dispatcher has nothing to do
        pthread_mutex_unlock(&p.mutex);
        if (trimmable) pthread_cond_signal(&q.dispatcher);
    }
    pthread_mutex_unlock(&q.mutex);
    return nullptr;
}

// The end of the main or dispatcher thread.
void thread_ended(cas_server *s, cas_thread *t) {
    pthread_mutex_lock(&s->pool.mutex);
    t->state = kCasEnded;
    pthread_cond_broadcast(&s->pool.cond);
    pthread_mutex_unlock(&s->pool.mutex);
}

// Makes one decision per wake-up, whether from a signal or the period running out, and holds the
// queue mutex except while waiting. At most one worker is added each time, so a lasting backlog
// grows the pool step by step.
void *dispatcher_main(void *arg) {
    auto *s = static_cast<cas_server *>(arg);
    cas_request_queue &q = s->queue;
    cas_worker_pool &p = s->pool;
    pthread_mutex_lock(&q.mutex);
    while (!stopping(s)) {
        timespec until = deadline_in(q.queued ? s->timing.busy_wake_ms : s->timing.idle_wake_ms);
        int rc = pthread_cond_timedwait(&q.dispatcher, &q.mutex, &until);
        if (stopping(s)) break;
        pthread_mutex_lock(&p.mutex);
        if (q.queued != 0) {
            // The slot at tail is the oldest request, so its age stands for the whole queue. With
            // the default 2000 ms, a request aged exactly 2000 still counts as young and one aged
            // 2001 lets the pool grow.
            bool young = now_ms() <= q.ring[q.tail].qtime_ms + s->timing.old_request_ms;
            if (q.queued < 5 && young) {
                trim(s, true);
            } else if (p.count < p.max && create_worker(s) != 0) {
                discard_error();
            }
            pthread_cond_signal(&q.request);
        } else {
            // Trimming first releases surplus ended records, so that replace_ended starts threads
            // only for those the pool keeps.
            trim(s, false);
            // Done only after a full quiet period, which limits how often threads are restarted if
            // workers keep ending.
            if (rc == ETIMEDOUT) replace_ended(s);
        }
        pthread_mutex_unlock(&p.mutex);
    }
    pthread_mutex_unlock(&q.mutex);
    thread_ended(s, &s->dispatcher_thread);
    return nullptr;
}

// Called under the pool mutex. A main or dispatcher record that was never started has state 0 and
// counts as ended.
bool all_ended(const cas_server *s) {
    return s->pool.threads == 0 && (s->main_thread.state != kCasRunning) &&
           (s->dispatcher_thread.state != kCasRunning);
}

void close_connection(int *fd) {
    if (*fd < 0) return;
    shutdown(*fd, SHUT_RDWR);
    close(*fd);
    *fd = -1;
}

}  // namespace

// Must come before cas__queue_init and cas__pool_init: it zeroes the mutexes and conditions they
// create, along with all lists and counts.
void cas__server_init(cas_server *s, cas_registry *registry, const cas_timing &timing) {
    std::memset(static_cast<void *>(&s->queue), 0, sizeof s->queue);
    std::memset(static_cast<void *>(&s->pool), 0, sizeof s->pool);
    s->registry = registry;
    s->timing = timing;
    s->stopping.store(0);
    s->listen_fd = -1;
    s->socket_files = false;
    s->stopped = s->stop_ended = false;
    s->main_thread = s->dispatcher_thread = s->signal_thread = cas_thread{};
}

int cas__queue_init(cas_server *s, pv_uint32_t size) {
    cas_request_queue &q = s->queue;
    if (size == 0 || size > 256) size = 64;
    int rc = init_mutex(&q.mutex);
    if (rc) return rc;
    pthread_cond_t *conds[] = {&q.request, &q.room, &q.dispatcher};
    // Counts the conditions that exist, so that the failure path destroys just those: if the third
    // fails, made is 2.
    int made = 0;
    for (pthread_cond_t *c : conds) {
        rc = init_cond(c);
        if (rc) break;
        ++made;
    }
    if (rc == 0) {
        std::size_t bytes = std::size_t{size} * sizeof(cas_queue_element);
        q.ring = static_cast<cas_queue_element *>(std::calloc(size, sizeof(cas_queue_element)));
        if (q.ring == nullptr) {
            feb_ERRID_PVS_QUE_ER(&cas__fid, __FILE__, kVersion, __LINE__, "cas__queue_init",
                                 static_cast<int>(bytes));
            rc = cas__alloc_failed(__FILE__, __LINE__);
        }
    }
    if (rc) {
        for (int i = 0; i < made; ++i) pthread_cond_destroy(conds[i]);
        pthread_mutex_destroy(&q.mutex);
        return rc;
    }
    // calloc leaves 0, which is a valid descriptor number; -1 marks the slot as empty.
    for (pv_uint32_t i = 0; i < size; ++i) q.ring[i].socket = -1;
    q.size = size;
    return 0;
}

int cas__pool_init(cas_server *s, pv_uint32_t max, pv_uint32_t min) {
    cas_worker_pool &p = s->pool;
    int rc = init_mutex(&p.mutex);
    if (rc) return rc;
    rc = init_cond(&p.cond);
    if (rc) {
        pthread_mutex_destroy(&p.mutex);
        return rc;
    }
    // The maximum is settled first because the minimum is checked against it: max 0 with min 8
    // gives 10 and 8, while max 2 with min 5 gives 2 and 2.
    if (max == 0) max = 10;
    if (min == 0 || min > max) min = max <= 3 ? max : 4;
    p.max = max;
    p.min = min;
    return 0;
}

int cas__start_dispatcher(cas_server *s) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The record is running before the thread can end and mark it.
    s->dispatcher_thread.state = kCasRunning;
    int rc = pthread_create(&s->dispatcher_thread.tid, &attr, dispatcher_main, s);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // Back to 0, or all_ended would wait for a thread that never existed.
        s->dispatcher_thread.state = 0;
        feb_ERRID_PVS_THRD_ER(&cas__fid, __FILE__, kVersion, __LINE__, "pthread_create", rc,
                              "cas__start_dispatcher");
        return thread_error("pthread_create", rc);
    }
    pthread_mutex_lock(&s->queue.mutex);
    s->queue.dispatcher_running = 1;
    pthread_mutex_unlock(&s->queue.mutex);
    return 0;
}

// A partial start is a success: with a minimum of 4 and two threads created it returns 0, and the
// dispatcher can add workers when requests pile up or grow old. Both mutexes are held as
// create_worker requires, so the new workers begin only after the loop.
int cas__start_workers(cas_server *s) {
    pthread_mutex_lock(&s->queue.mutex);
    pthread_mutex_lock(&s->pool.mutex);
    while (s->pool.count < s->pool.min) {
        if (create_worker(s) != 0) {
            discard_error();
            break;
        }
    }
    bool none = s->pool.count == 0;
    pthread_mutex_unlock(&s->pool.mutex);
    pthread_mutex_unlock(&s->queue.mutex);
    if (none) {
        feb_ERRID_PVS_THRD_ER(&cas__fid, __FILE__, kVersion, __LINE__, "pthread_create", 0,
                              "cas__start_workers");
        return cas__set_error(CAS_E_THREAD, CAS_M_2651_016);
    }
    return 0;
}

// Takes over fd and the frame only when it returns 0, emptying the caller's frame. On an error
// both still belong to the caller, also after the busy answer has been sent.
int cas__queue_request(int fd, int socket_type, sec_buffer_desc *frame, void *arg) {
    auto *s = static_cast<cas_server *>(arg);
    cas_request_queue &q = s->queue;
    pthread_mutex_lock(&q.mutex);
    int wait_rc = 0;
    if (q.queued == q.size) {
        // Computed once, so that repeated wake-ups with the ring still full do not lengthen the
        // total wait.
        timespec until = deadline_in(s->timing.room_wait_ms);
        while (q.queued == q.size && !stopping(s) && wait_rc == 0)
            wait_rc = pthread_cond_timedwait(&q.room, &q.mutex, &until);
        if (q.queued < q.size) wait_rc = 0;  // room came with the time-out
    }
    // Tested under the mutex that cas__shutdown holds while it sets the flag and empties the ring,
    // so no request can enter after that sweep.
    if (stopping(s)) {
        // Shutting down: the connection is closed unanswered.
        pthread_mutex_unlock(&q.mutex);
        return cas__set_error(CAS_E_BUSY, CAS_M_2651_024);
    }
    if (wait_rc != 0) {
        // Copied while the mutex is held, for the error text set after it is released. The busy
        // answer is sent without the mutex so that a slow peer does not hold up the workers.
        int size = static_cast<int>(q.size), queued = static_cast<int>(q.queued);
        pthread_mutex_unlock(&q.mutex);
        cas_xdata_t busy{};
        busy.hdr.hdr_magic = CAS_HDR_MAGIC;
        busy.hdr.hdr_version = CAS_HDR_VERSION;
        busy.hdr.hdr_rcode = CAS_RC_BUSY;
        sec_buffer_desc out{0, nullptr};
        if (cas__marshal_xdata(&busy, &out) == 0) cas__send_frame(fd, &out);
        cas__wipe(&out);
        if (wait_rc == ETIMEDOUT)
            return cas__set_error(CAS_E_TIMEOUT, CAS_M_2651_015, size, queued);
        return thread_error("pthread_cond_timedwait", wait_rc);
    }
    cas_queue_element &slot = q.ring[q.head];
    slot.refnum = ++q.counter;
    slot.qtime = std::time(nullptr);
    slot.qtime_ms = now_ms();
    slot.socket = fd;
    slot.socket_type = static_cast<pv_uint32_t>(socket_type);
    slot.frame = *frame;
    *frame = {0, nullptr};
    slot.state = kCasQueued;
    slot.prev = slot.next = nullptr;
    ++q.queued;
    // When the ring is full or empty, head equals tail; queued tells the two apart.
    q.head = (q.head + 1) % q.size;
    pthread_cond_signal(&q.request);
    // The dispatcher has something to do only when the pool may grow (a
    // pile of requests) or shrink; a young request in a pool at its
    // minimum is left to the workers. An old one wakes it on its period.
    pthread_mutex_lock(&s->pool.mutex);
    // With a minimum of 4, the fifth queued request wakes the dispatcher, and so does any request
    // while 5 or more workers exist.
    bool wake = q.queued >= 5 || s->pool.count > s->pool.min;
    pthread_mutex_unlock(&s->pool.mutex);
    if (wake) pthread_cond_signal(&q.dispatcher);
    pthread_mutex_unlock(&q.mutex);
    return 0;
}

bool cas__run_listener(cas_server *s) {
    cas_worker_pool &p = s->pool;
    pthread_mutex_lock(&p.mutex);
    s->main_thread.tid = pthread_self();
    s->main_thread.state = kCasRunning;
    pthread_mutex_unlock(&p.mutex);
    cas__listen(s->listen_fd, s->timing.listen, cas__queue_request, s, &s->stopping);
    // The main thread is marked ended before it waits for stopped. Otherwise cas__shutdown,
    // waiting for this record, would use up all its tries.
    thread_ended(s, &s->main_thread);
    // The shutdown's own wait is bounded, so this one is too.
    pthread_mutex_lock(&p.mutex);
    while (!s->stopped) pthread_cond_wait(&p.cond, &p.mutex);
    bool ended = s->stop_ended;
    pthread_mutex_unlock(&p.mutex);
    return ended;
}

bool cas__shutdown(cas_server *s) {
    cas_request_queue &q = s->queue;
    cas_worker_pool &p = s->pool;
    pthread_mutex_lock(&q.mutex);
    // Set under the queue mutex, so a thread that has just tested the flag is already waiting when
    // the broadcasts come and cannot miss them.
    s->stopping.store(1, std::memory_order_release);
    pthread_cond_broadcast(&q.request);
    pthread_cond_broadcast(&q.room);
    pthread_cond_broadcast(&q.dispatcher);
    if (s->listen_fd >= 0) shutdown(s->listen_fd, SHUT_RDWR);
    // Served connections are shut down (their worker closes them); queued
    // ones are closed here, unanswered.
    for (cas_queue_element *e = q.in_process_list; e != nullptr; e = e->next)
        if (e->socket >= 0) shutdown(e->socket, SHUT_RDWR);
    // Walks the queued slots from the oldest, wrapping around: size 4, tail 3 and queued 2 visit
    // slots 3 and 0.
    for (pv_uint32_t i = 0, at = q.tail; i < q.queued; ++i, at = (at + 1) % q.size) {
        close_connection(&q.ring[at].socket);
        cas__wipe(&q.ring[at].frame);
    }
    q.queued = 0;
    // Released before the wait below, because an ending worker needs this mutex in worker_end
    // before it can lower threads.
    pthread_mutex_unlock(&q.mutex);

    pthread_mutex_lock(&p.mutex);
    bool ended = all_ended(s);
    // Each try gets a new deadline, so the defaults allow about 10 x 50 = 500 ms. Wake-ups within
    // a try only test all_ended again.
    for (int i = 0; i < s->timing.stop_tries && !ended; ++i) {
        timespec until = deadline_in(s->timing.stop_wait_ms);
        while (!(ended = all_ended(s)))
            if (pthread_cond_timedwait(&p.cond, &p.mutex, &until) == ETIMEDOUT) break;
    }
    pthread_mutex_unlock(&p.mutex);

    // With a thread still running the descriptor stays open, since the listener may be using it
    // and its number could otherwise be given to another file.
    if (s->listen_fd >= 0 && ended) close(s->listen_fd);
    if (s->socket_files) {
        unlink(kCasServerSocket);
        cas__remove_stale_sockets();
    }
    feb_ERRID_CASD_DN_IN(&cas__fid, __FILE__, kVersion, __LINE__);
    pthread_mutex_lock(&p.mutex);
    // Published last and under the pool mutex, since it lets cas__run_listener return and the
    // daemon go on to its end. The condition is shared with ending threads, so each waiter tests
    // its own predicate again.
    s->stopped = true;
    s->stop_ended = ended;
    pthread_cond_broadcast(&p.cond);
    pthread_mutex_unlock(&p.mutex);
    return ended;
}

void cas__server_destroy(cas_server *s) {
    cas_request_queue &q = s->queue;
    cas_worker_pool &p = s->pool;
    // The last ending thread may still be inside its unlock: taking both
    // mutexes once waits for it to let go.
    pthread_mutex_lock(&q.mutex);
    pthread_mutex_lock(&p.mutex);
    pthread_mutex_unlock(&p.mutex);
    pthread_mutex_unlock(&q.mutex);
    // Workers that left because of the stopping flag keep their records in the idle list, so these
    // are freed here; trimmed workers have freed their own.
    for (cas_thread *lists[] = {p.idle_list, p.active_list}; cas_thread * w : lists) {
        while (w != nullptr) {
            cas_thread *next = w->next;
            std::free(w);
            w = next;
        }
    }
    p.idle_list = p.active_list = nullptr;
    while (q.in_process_list != nullptr) finish_request(q, q.in_process_list);
    std::free(q.ring);
    q.ring = nullptr;
    pthread_cond_destroy(&q.request);
    pthread_cond_destroy(&q.room);
    pthread_cond_destroy(&q.dispatcher);
    pthread_mutex_destroy(&q.mutex);
    pthread_cond_destroy(&p.cond);
    pthread_mutex_destroy(&p.mutex);
}

// Both numbers are read under one lock, so they belong to the same moment and idle does not exceed
// count.
void cas__pool_counts(cas_server *s, pv_uint32_t *count, pv_uint32_t *idle) {
    pthread_mutex_lock(&s->pool.mutex);
    *count = s->pool.count;
    *idle = s->pool.idle;
    pthread_mutex_unlock(&s->pool.mutex);
}
