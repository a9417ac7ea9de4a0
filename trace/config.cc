// The process-wide trace configuration: lazy initialisation from the
// environment, the file name and size, flushing, fork and the end.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <pv/pv_tr_msgtbl.h>

#include "trace_state.h"

namespace pv::tr {

constinit TraceState state;

namespace {

constexpr char kCatalog[] = "pv_tr.cat";

const char *default_text(int msg_num) {
    if (msg_num >= 1 && msg_num < cu_mesgtbl_trapi_set_count) return cu_mesgtbl_trapi_set[msg_num];
    return cu_badid_trapi_set;
}

// Checks of a held lock before a waiter sleeps; the pause between two
// checks doubles from one pause instruction.
constexpr int kSpinChecks = 7;

void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

void fork_prepare_handler() { state.lock.lock(); }

void fork_parent_handler() { state.lock.unlock(); }

void fork_child_handler() {
    forget_thread_id();
    state.file_name[0] = '\0';
    // The parent still writes the file: leave its header alone.
    stop_trace(state, true);
    // Programs the child starts must not write into the parent's file.
    if (std::getenv("PV_TR_FILENAME") != nullptr) setenv("PV_TR_FILENAME", "", 1);
    // Taken by this thread in fork_prepare_handler; it is the child's only one.
    state.lock.unlock();
}

void term_at_exit() { tr_term(); }

pthread_once_t process_once = PTHREAD_ONCE_INIT;

// Fork handlers and the exit hook are process-wide and cannot be removed, so
// they are registered once even when tr_term lets the state initialise again.
void register_process_hooks() {
    pthread_atfork(fork_prepare_handler, fork_parent_handler, fork_child_handler);
    std::atexit(term_at_exit);
}

// Reads an unsigned number whose base follows its prefix (0x hexadecimal, 0
// octal, else decimal); text after its digits is ignored. No sign.
bool parse_unsigned(const char *text, unsigned long &out) {
    if (*text < '0' || *text > '9') return false;
    out = std::strtoul(text, nullptr, 0);
    return true;
}

void set_name_from_env(TraceState &s, const char *value) {
    char *name = s.file_name;
    if (value[0] == '/') {
        std::strncpy(name, value, kFileNameSize - 1);
        name[kFileNameSize - 1] = '\0';
        return;
    }
    // A relative name is made absolute once, here, so that a later change of
    // the working directory does not move the file.
    if (getcwd(name, kFileNameSize - 2) == nullptr) name[0] = '\0';
    std::size_t n = std::strlen(name);
    if (n > 0 && name[n - 1] != '/') name[n++] = '/';
    std::size_t room = kFileNameSize - 1 - n;
    std::strncpy(name + n, value, room);
    name[kFileNameSize - 1] = '\0';
}

}  // namespace

int set_trace_error(int error_id, int msg_num) {
    return cu_set_error_1(error_id, nullptr, kCatalog, 1, msg_num, default_text(msg_num));
}

int set_trace_error(int error_id, int msg_num, int arg) {
    return cu_set_error_1(error_id, nullptr, kCatalog, 1, msg_num, default_text(msg_num), arg);
}

int set_trace_error(int error_id, int msg_num, const char *arg) {
    return cu_set_error_1(error_id, nullptr, kCatalog, 1, msg_num, default_text(msg_num), arg);
}

void TraceMutex::lock_slow() {
    unsigned pause = 1;
    for (int check = 0;; ++check) {
        if (word_.load(std::memory_order_relaxed) == 0 &&
            word_.exchange(1, std::memory_order_acquire) == 0)
            return;
        if (check < kSpinChecks) {
            for (unsigned i = 0; i < pause; ++i) cpu_pause();
            pause *= 2;
        } else {
            // Returns at once when the lock was freed meanwhile. A raw call:
            // the sleep functions of the C library are cancellation points.
            timespec limit{0, 1000000};
            syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, 1u, &limit, nullptr, 0);
        }
    }
}

std::uint32_t read_thread_id() {
    cached_tid = static_cast<std::uint32_t>(gettid());
    return cached_tid;
}

void init_trace_state(TraceState &s) {
    if (s.initialised) return;
    s.components = nullptr;
    s.mapping = s.mapping_end = s.write_ptr = s.first_ptr = nullptr;
    s.file_name[0] = '\0';
    s.requested_size = kDefaultSize;
    s.mapped_length = 0;
    s.max_record = 0;
    s.sequence = 0;
    s.spec_head = s.spec_tail = nullptr;
    s.page_size = sysconf(_SC_PAGESIZE);
    pthread_once(&process_once, register_process_hooks);

    const char *v = std::getenv("PV_TR_FILENAME");
    if (v != nullptr && v[0] != '\0') set_name_from_env(s, v);
    v = std::getenv("PV_TR_SIZE");
    unsigned long size = 0;
    if (v != nullptr && v[0] != '\0' && parse_unsigned(v, size) && size != 0)
        s.requested_size = size > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(size);
    v = std::getenv("PV_TR_TRACE_LEVELS");
    // A faulty text is dropped whole; the call that got here clears the error.
    if (v != nullptr && v[0] != '\0') parse_trace_spec(v, s.spec_head, s.spec_tail);
    s.initialised = true;
}

}  // namespace pv::tr

using namespace pv::tr;

extern "C" {

int tr_set_filename_1(const char *name) {
    if (name == nullptr) name = "";
    if (std::strlen(name) >= kFileNameSize) {
        // Refused rather than cut: a cut name would be another file.
        TraceLock lock(state);
        init_trace_state(state);
        return set_trace_error(17, 17, name);
    }
    return configure([name](TraceState &s) {
        if (std::strcmp(s.file_name, name) == 0) return 0;
        stop_trace(s, false);
        std::strcpy(s.file_name, name);
        if (name[0] != '\0' && trace_is_wanted(s)) return start_trace(s);
        return 0;
    });
}

int tr_get_filename_1(char *buffer) {
    return configure([buffer](TraceState &s) {
        if (buffer != nullptr) std::strcpy(buffer, s.file_name);
        return 0;
    });
}

int tr_set_size_1(int size) {
    return configure([size](TraceState &s) {
        auto wanted = static_cast<std::uint32_t>(size);
        if (wanted == s.requested_size) return 0;
        s.requested_size = wanted;
        if (s.mapping == nullptr) return 0;
        stop_trace(s, false);
        return start_trace(s);
    });
}

int tr_get_size_1(int *size) {
    return configure([size](TraceState &s) {
        if (s.mapping != nullptr) {
            if (size != nullptr) *size = static_cast<int>(s.mapped_length);
            return 0;
        }
        if (size != nullptr) *size = static_cast<int>(s.requested_size);
        return set_trace_error(25, 25);
    });
}

int tr_flush_1(void) {
    return configure([](TraceState &s) {
        if (s.mapping != nullptr && msync(s.mapping, s.mapped_length, MS_SYNC) != 0)
            return set_trace_error(32, 32, errno);
        return 0;
    });
}

int tr_term(void) {
    // Released also if the thread is cancelled in the flush.
    TraceLock lock(state);
    stop_trace(state, false);
    free_components(state);
    free_spec_items(state.spec_head);
    state.spec_head = state.spec_tail = nullptr;
    state.file_name[0] = '\0';
    state.initialised = false;
    return 0;
}

int __tr_set_filename_1(const char *name) __attribute__((alias("tr_set_filename_1")));
int __tr_set_size_1(int size) __attribute__((alias("tr_set_size_1")));

}  // extern "C"
