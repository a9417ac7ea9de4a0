// The trace state of the process and the operations shared by the files of
// libpv_tr.
//
// Locking: one process-wide mutex (TraceState::lock) guards every field and
// every access to the mapping. Every configuration and record function takes
// it, and nothing else is locked while it is held, so there is no lock order
// to keep. The fork handlers hold it across fork. A cancelled thread releases
// it: the holders are RAII guards, and cancellation unwinds through them.
#ifndef PV_TRACE_STATE_H
#define PV_TRACE_STATE_H

#include <pthread.h>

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

struct TraceState {
    bool initialised = false;  // set by init_trace_state, cleared by tr_term
    // Spins briefly before sleeping: records hold it for tens of nanoseconds.
    pthread_mutex_t lock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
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

    FileHeader *header() const { return reinterpret_cast<FileHeader *>(mapping); }
};

extern constinit TraceState state;

// Holds the trace lock for a scope; result() is the lock call's result.
class TraceLock {
  public:
    explicit TraceLock(TraceState &s) : s_(s), rc_(pthread_mutex_lock(&s.lock)) {}
    ~TraceLock() {
        if (rc_ == 0) pthread_mutex_unlock(&s_.lock);
    }
    TraceLock(const TraceLock &) = delete;
    TraceLock &operator=(const TraceLock &) = delete;
    int result() const { return rc_; }

  private:
    TraceState &s_;
    int rc_;
};

// Sets the thread's error: error id, message number of set 1, and the
// message's one argument when it has one.
int set_trace_error(int error_id, int msg_num);
int set_trace_error(int error_id, int msg_num, int arg);
int set_trace_error(int error_id, int msg_num, const char *arg);

// The calling thread's kernel thread id, read once per thread.
std::uint32_t thread_id();
// Forgets the cached id: the forking thread has a new one in the child.
void forget_thread_id();

// The lazy initialisation, with the lock held, when s is not initialised.
void init_trace_state(TraceState &s);

// Runs a configuration function's work f with the lock held and the state
// initialised. f returns an error id (already set) or 0; 0 ends with the
// thread's error cleared.
template <typename F>
int configure(F &&f) {
    TraceLock lock(state);
    if (lock.result() != 0) return set_trace_error(9, 9, lock.result());
    init_trace_state(state);
    int rc = f(state);
    return rc != 0 ? rc : cu_set_no_error_1();
}

// The file (with the lock held).
int start_trace(TraceState &s);
void stop_trace(TraceState &s, bool keep_header);
void init_trace_header(TraceState &s, std::uint16_t node_number, const char *program_name);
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
