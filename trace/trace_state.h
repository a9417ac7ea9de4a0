// The trace state of the process and the operations shared by the files of
// libpv_tr.
//
// Locking: one process-wide lock (TraceState::lock) guards every field and
// every access to the mapping. Every configuration and record function takes
// it, and nothing else is locked while it is held, so there is no lock order
// to keep. The fork handlers hold it across fork. A cancelled thread releases
// it: the holders are RAII guards, and cancellation unwinds through them.
#ifndef PV_TRACE_STATE_H
#define PV_TRACE_STATE_H

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <pv/tr.h>
#include <pv/tr_file.h>

namespace pv::tr {

struct Component;
struct SpecItem;

inline constexpr std::size_t kFileNameSize = 4096;
inline constexpr std::uint32_t kDefaultSize = 0x10000;
inline constexpr std::size_t kFormatSize = 1024;  // formatted texts are cut to fit

// The calling thread's kernel thread id, read once per thread. Initial-exec:
// every record reads it, and the general model costs a call each time; when
// the library is loaded late, its 4 bytes come from the static reserve.
inline __attribute__((tls_model("initial-exec"))) thread_local std::uint32_t cached_tid = 0;
std::uint32_t read_thread_id();
inline std::uint32_t thread_id() { return cached_tid != 0 ? cached_tid : read_thread_id(); }
// Forgets the cached id: the forking thread has a new one in the child.
inline void forget_thread_id() { cached_tid = 0; }

// The trace lock. A record holds it for a few tens of nanoseconds, and every
// record moves the state, the header and the ring's cache lines to the core
// of its writer: on a machine where a line takes hundreds of nanoseconds to
// change cores, records from many threads are fastest when one thread writes
// many of them in a row. So a waiter does not queue: it checks a few times,
// further apart each time (some microseconds in all), and then sleeps a
// millisecond at a time until it finds the lock free, which leaves the lock
// and its lines to the thread that holds them meanwhile. An unlock is one
// store and never a system call. Taking it never fails and is not a
// cancellation point.
class alignas(64) TraceMutex {
  public:
    constexpr TraceMutex() = default;
    TraceMutex(const TraceMutex &) = delete;
    TraceMutex &operator=(const TraceMutex &) = delete;

    void lock() {
        if (word_.exchange(1, std::memory_order_acquire) != 0) lock_slow();
    }
    void unlock() { word_.store(0, std::memory_order_release); }

  private:
    void lock_slow();
    // A line of its own: waiters read it while the holder writes the state.
    std::atomic<std::uint32_t> word_{0};  // 1 while held
};

// Sleeps ms milliseconds (a cancellation point).
void real_sleep_ms(long ms);

struct TraceState {
    TraceMutex lock;
    bool initialised = false;      // set by init_trace_state, cleared by tr_term
    char *mapping = nullptr;       // the mapped header; null when no file is open
    char *mapping_end = nullptr;   // the byte after the mapping
    std::uint32_t sequence = 0;    // last sequence number given out
    char *write_ptr = nullptr;     // the record at next_record
    char *first_ptr = nullptr;     // mapping + first_record
    std::uint32_t max_record = 0;  // no larger record is written; 0 when no file is open
    long page_size = 0;
    Component *components = nullptr;     // newest first
    char file_name[kFileNameSize] = {};  // empty: no file
    std::uint32_t requested_size = 0;
    std::uint32_t mapped_length = 0;  // 0 when no file is open
    SpecItem *spec_head = nullptr;    // kept specification items, oldest first
    SpecItem *spec_tail = nullptr;
    // Set by the fault handler when the file was cut short under the mapping.
    std::atomic<bool> mapping_lost{false};
    // The waits of the reader handshake; the fuzz target, which has no
    // reader to wait for, puts in its own.
    void (*sleep_ms)(long ms) = real_sleep_ms;

    FileHeader *header() const { return reinterpret_cast<FileHeader *>(mapping); }
};

extern constinit TraceState state;

// Holds the trace lock for a scope.
class TraceLock {
  public:
    explicit TraceLock(TraceState &s) : s_(s) { s.lock.lock(); }
    ~TraceLock() { s_.lock.unlock(); }
    TraceLock(const TraceLock &) = delete;
    TraceLock &operator=(const TraceLock &) = delete;

  private:
    TraceState &s_;
};

// Sets the thread's error: error id, message number of set 1, and the
// message's one argument when it has one.
int set_trace_error(int error_id, int msg_num);
int set_trace_error(int error_id, int msg_num, int arg);
int set_trace_error(int error_id, int msg_num, const char *arg);

// The lazy initialisation, with the lock held, when s is not initialised.
void init_trace_state(TraceState &s);

// Runs a configuration function's work f with the lock held and the state
// initialised. f returns an error id (already set) or 0; 0 ends with the
// thread's error cleared.
template <typename F>
int configure(F &&f) {
    TraceLock lock(state);
    init_trace_state(state);
    int rc = f(state);
    return rc != 0 ? rc : cu_set_no_error_1();
}

// The file (with the lock held).
int start_trace(TraceState &s);
void stop_trace(TraceState &s, bool keep_header);
void init_trace_header(TraceState &s, std::uint16_t node_number, const char *program_name);
// Unmaps a file that another process cut short under the mapping, once a
// fault in it has been caught (mapping_lost).
void drop_lost_file(TraceState &s);
// Reserves a record of size bytes (a multiple of 4); size may come back
// larger. The record's type reads kUnfinished until the caller publishes it.
RecordHead *allocate_trace_record(TraceState &s, std::uint32_t &size);

// Components and specifications (with the lock held).
bool trace_is_wanted(const TraceState &s);
// Parses text into a new list; 0 or the error id (thread error set). On
// error the list is empty.
int parse_trace_spec(const char *text, SpecItem *&head, SpecItem *&tail);
void free_spec_items(SpecItem *head);
void free_components(TraceState &s);

}  // namespace pv::tr

#endif
