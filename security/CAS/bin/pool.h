// The request queue, the worker pool and the dispatcher of pvcasd.
//
// The listener (main thread) reads each accepted connection's request whole
// and puts the connection with it into a bounded ring; workers take one at a
// time, serve its one request and close it; the
// dispatcher grows the pool while requests pile up and trims it toward the
// minimum when workers idle. No thread is ever cancelled: every loop leaves
// on the stopping flag, and trimming tells one idle worker to go.
//
// Lock order: the queue mutex, then the pool mutex (the registry mutex is a
// leaf below both).
#ifndef PV_PVCASD_POOL_H
#define PV_PVCASD_POOL_H

#include <pthread.h>
#include <pv/cas.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include "pvcasd_unit.h"

// One accepted connection.
struct cas_queue_element {
    cas_queue_element *prev, *next;  // in the in-process list only
    pv_uint32_t state;               // 1 queued, 2 in process
    pv_int32_t refnum;               // from the queue's counter, first 1
    std::time_t qtime;               // seconds since the epoch when queued
    int socket;                      // -1 in an empty ring slot
    pv_uint32_t socket_type;         // 1: the UNIX-domain listener
    long long qtime_ms;              // monotonic, for the dispatcher's age test
    sec_buffer_desc frame;           // the request, read whole by the listener
};

enum : pv_uint32_t { kCasQueued = 1, kCasInProcess = 2 };
enum : pv_uint32_t { kCasIdle = 1, kCasRunning = 2, kCasActive = 2, kCasEnded = 4 };

// A thread's record: workers, and the main, dispatcher and signal threads.
struct cas_thread {
    cas_thread *prev, *next;
    pv_uint32_t state;  // 1 idle, 2 active (running), 4 ended
    pthread_t tid;
    bool leave;                  // trimmed: go (written under both mutexes)
    cas_queue_element *serving;  // the request a worker has in hand
};

struct cas_request_queue {
    pthread_mutex_t mutex;
    pthread_cond_t request;     // workers wait here for work
    pthread_cond_t room;        // the listener waits here while the ring is full
    pthread_cond_t dispatcher;  // the dispatcher waits here for events
    pv_uint32_t dispatcher_running;
    pv_uint32_t size;
    pv_uint32_t head;  // next free slot
    pv_uint32_t tail;  // oldest queued element
    pv_int32_t counter;
    pv_uint32_t queued;
    pv_uint32_t in_process;
    cas_queue_element *ring;
    cas_queue_element *in_process_list;  // newest first
};

struct cas_worker_pool {
    pthread_mutex_t mutex;
    pthread_cond_t cond;  // a thread ended
    pv_uint32_t max, min;
    pv_uint32_t count;  // workers that exist (idle plus active)
    pv_uint32_t ended;  // threads that ran their clean-up
    pv_uint32_t idle;
    pv_uint32_t threads;                  // worker threads still running, trimmed ones included
    cas_thread *active_list, *idle_list;  // newest first
};

// The daemon's periods; tests shorten them.
struct cas_timing {
    int room_wait_ms = 30000;   // a full ring, before the busy answer
    int busy_wake_ms = 2000;    // dispatcher period while requests wait
    int idle_wake_ms = 30000;   // dispatcher period when idle
    int old_request_ms = 2000;  // a request queued longer makes the pool grow
    int stop_wait_ms = 50;      // shutdown waits this long for the threads,
    int stop_tries = 10;        // at most this many times
    cas_listen_limits listen;   // connections whose request has not all come
};

struct cas_server {
    cas_request_queue queue;
    cas_worker_pool pool;
    cas_registry *registry;
    cas_timing timing;
    std::atomic<int> stopping;
    int listen_fd;      // -1 until the server socket is up
    bool socket_files;  // listen_fd is the daemon's own: remove its files at the end
    bool stopped;       // the shutdown has finished (under the pool mutex)
    bool stop_ended;    // ... with every thread ended
    cas_thread main_thread, dispatcher_thread, signal_thread;
};

// Clears the server and sets its registry and periods.
void cas__server_init(cas_server *s, cas_registry *registry, const cas_timing &timing);
// The ring (a size of 0 or above 256 gives 64): 0, 103 or 6.
int cas__queue_init(cas_server *s, pv_uint32_t size);
// The limits (a max of 0 gives 10; a min of 0 or above the max gives the max
// when it is 3 or less, else 4): 0 or 103.
int cas__pool_init(cas_server *s, pv_uint32_t max, pv_uint32_t min);
int cas__start_dispatcher(cas_server *s);  // 0 or 103
int cas__start_workers(cas_server *s);     // up to the minimum: 0, or 103 with none
// The listener's queueing function (arg is the server): takes the
// connection and its request frame: 0, 102 after the busy answer, or 103.
int cas__queue_request(int fd, int socket_type, sec_buffer_desc *frame, void *arg);
// Runs the listener on the calling thread (its record is main_thread) until
// shutdown, then waits for the shutdown to finish: the daemon's main thread
// ends the process, never the thread that runs the shutdown (an exit there
// would race the main thread's own end). True when every thread ended.
bool cas__run_listener(cas_server *s);
// Stops the server: sets the flag, shuts the listener and every queued or
// served connection down, waits for the threads (stop_tries x stop_wait_ms),
// removes the daemon's socket files (socket_files), and writes the stop
// entry. True when every thread ended.
bool cas__shutdown(cas_server *s);
// Frees what the queue and pool hold; only after a shutdown that ended all.
void cas__server_destroy(cas_server *s);

// Under the pool mutex: workers that exist and idle ones.
void cas__pool_counts(cas_server *s, pv_uint32_t *count, pv_uint32_t *idle);

#endif
