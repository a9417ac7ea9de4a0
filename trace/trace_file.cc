// The trace file: opening, sizing, resuming and closing it, and reserving
// records in its circular area. Everything here runs with the trace lock held.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "trace_state.h"

namespace pv::tr {

namespace {

constexpr std::uint8_t kOwnFlags = std::endian::native == std::endian::little ? kLittleEndian : 0;
constexpr std::uint64_t kMinFileSize = 4096;
// File offsets and the header's file_size are 32-bit, and tr_get_size_1
// reports an int.
constexpr std::uint64_t kMaxFileSize = 0x7fffffff;

// The mapping as the fault handler sees it: another process that may write
// the file (its owner, root) can cut it short under the mapping, and the
// next record would then end the program with SIGBUS. The handler is put in
// when the first file is mapped and hands every other SIGBUS to the one it
// replaced; a program that replaces it in turn takes such faults itself.
std::atomic<char *> guarded_begin{nullptr};
std::atomic<char *> guarded_end{nullptr};
struct sigaction previous_bus;
pthread_once_t bus_once = PTHREAD_ONCE_INIT;

void on_bus(int sig, siginfo_t *info, void *context) {
    auto *addr = static_cast<char *>(info->si_addr);
    char *begin = guarded_begin.load(std::memory_order_acquire);
    char *end = guarded_end.load(std::memory_order_acquire);
    if (info->si_code > 0 && begin != nullptr && addr >= begin && addr < end) {
        // Anonymous pages take the place of the file: the faulting access is
        // repeated into them, and the record call then lets the file go.
        if (mmap(begin, static_cast<std::size_t>(end - begin), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
            state.mapping_lost.store(true, std::memory_order_release);
            return;
        }
    }
    // Not ours: what would have happened without this handler.
    bool sent = info->si_code <= 0;
    if (previous_bus.sa_flags & SA_SIGINFO) {
        previous_bus.sa_sigaction(sig, info, context);
    } else if (previous_bus.sa_handler != SIG_DFL && previous_bus.sa_handler != SIG_IGN) {
        previous_bus.sa_handler(sig);
    } else if (!sent || previous_bus.sa_handler == SIG_DFL) {
        // A fault recurs on return and takes the default action; a signal
        // that was sent is sent again, to be taken on return.
        signal(SIGBUS, SIG_DFL);
        if (sent) raise(SIGBUS);
    }
}

void install_bus_handler() {
    struct sigaction sa {};
    sa.sa_sigaction = on_bus;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &previous_bus);
}

void guard(char *begin, std::size_t len) {
    pthread_once(&bus_once, install_bus_handler);
    state.mapping_lost.store(false, std::memory_order_relaxed);
    guarded_end.store(begin + len, std::memory_order_release);
    guarded_begin.store(begin, std::memory_order_release);
}

void unguard() {
    guarded_begin.store(nullptr, std::memory_order_release);
    guarded_end.store(nullptr, std::memory_order_release);
}

// Closes the descriptor on every way out, cancellation included.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Unmaps and forgets the mapping unless released: a thread cancelled before
// the opening is complete leaves the state unmapped.
class Mapping {
  public:
    Mapping(TraceState &s, void *p, std::size_t len) : s_(s), p_(p), len_(len) {}
    ~Mapping() {
        if (p_ == nullptr) return;
        unguard();
        munmap(p_, len_);
        s_.mapping = s_.mapping_end = s_.write_ptr = s_.first_ptr = nullptr;
        s_.max_record = 0;
        s_.mapped_length = 0;
    }
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    void release() { p_ = nullptr; }

  private:
    TraceState &s_;
    void *p_;
    std::size_t len_;
};

RecordHead *record_at(char *p) { return reinterpret_cast<RecordHead *>(p); }

// Writes a filler's head; the type goes through kUnfinished so that a
// reader never takes the new length for the old record's.
void write_filler(char *p, std::uint32_t length, std::uint32_t sequence) {
    RecordHead *f = record_at(p);
    store_word(f->type, std::uint16_t{kUnfinished});
    f->length = length;
    f->sequence = sequence;
    publish_type(f, kFiller);
}

// Grows the file from its end to wanted with a byte pattern, so that its
// blocks are allocated before it is mapped. Returns 0 and the new size, or
// the error id.
int grow_file(int fd, std::uint64_t &size, std::uint64_t wanted, long page) {
    unsigned char pattern[512];
    for (std::size_t i = 0; i < sizeof pattern; ++i) pattern[i] = static_cast<unsigned char>(i);
    std::uint64_t pos = size;
    while (pos < wanted) {
        std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof pattern, wanted - pos));
        ssize_t w = write(fd, pattern, n);
        if (w > 0) {
            pos += static_cast<std::uint64_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        int err = w < 0 ? errno : ENOSPC;
        if (err != ENOSPC && err != EDQUOT) return set_trace_error(23, 23, err);
        std::uint64_t fit =
            pos / static_cast<std::uint64_t>(page) * static_cast<std::uint64_t>(page);
        if (fit < kMinFileSize) return set_trace_error(35, 36, err);
        if (ftruncate(fd, static_cast<off_t>(fit)) != 0) return set_trace_error(22, 22, errno);
        pos = fit;
        break;
    }
    size = pos;
    return 0;
}

void own_program_name(char (&name)[32]) {
    std::memset(name, 0, sizeof name);
    if (cu_get_proc_args_1(getpid(), name, sizeof name) == -1) {
        name[0] = '\0';
        return;
    }
    name[31] = '\0';
    // Only the first word: the other arguments have no place in the header.
    std::size_t n = std::strlen(name);
    std::memset(name + n, 0, sizeof name - n);
}

std::uint16_t own_node_number() {
    cu_cluster_info_t info;
    if (cu_get_cluster_info_1(&info) != 0) return 0;
    return static_cast<std::uint16_t>(info.cu_node_number);
}

std::uint32_t min_length(std::uint16_t type) {
    return type == kFiller || type == kUnfinished ? kMinFiller : kRecordHeadSize;
}

// Whether the mapped file can be continued: a header this writer would have
// written and a record chain that tiles the area exactly once. A file that
// fails any test is initialised anew, so a corrupt file never sends the
// writer out of the mapping or into a loop.
bool can_resume(TraceState &s, std::uint16_t node, const char *program) {
    const FileHeader *h = s.header();
    std::uint32_t len = s.mapped_length;
    if (h->flags != kOwnFlags || h->platform != kPlatformLinuxIntel ||
        h->file_version != kFileVersion || h->file_size != len || h->node_number != node ||
        std::strncmp(h->program_name, program, sizeof h->program_name) != 0 ||
        h->first_record != kHeaderSize)
        return false;
    std::uint32_t next = h->next_record;
    if (next < kHeaderSize || next >= len || next % 4 != 0) return false;
    std::uint64_t area = len - kHeaderSize, walked = 0;
    std::uint32_t pos = next, newest = 0;
    do {
        const RecordHead *r = record_at(s.mapping + pos);
        std::uint32_t rlen = r->length;
        if (rlen < min_length(load_type(r)) || rlen % 4 != 0 || std::uint64_t{pos} + rlen > len)
            return false;
        walked += rlen;
        if (walked > area) return false;
        newest = r->sequence;
        pos += rlen;
        if (pos == len) pos = kHeaderSize;
    } while (pos != next);
    // The writer only ever leaves an even number on the newest record; an odd
    // one would make later numbers collide with the reader's marks.
    if (newest % 2 != 0) return false;
    s.sequence = newest;
    s.write_ptr = s.mapping + next;
    s.first_ptr = s.mapping + kHeaderSize;
    return true;
}

// The area as a fresh file has it: one filler from the first record to the end.
void init_area(TraceState &s) {
    s.first_ptr = s.mapping + kHeaderSize;
    write_filler(s.first_ptr, static_cast<std::uint32_t>(s.mapping_end - s.first_ptr), 0);
    s.write_ptr = s.first_ptr;
    store_word(s.header()->next_record, kHeaderSize);
}

int open_error(int err, const char *name) {
    if (err == EFAULT || err == EINVAL) return set_trace_error(17, 17, name);
    if (err == ENOSPC) return set_trace_error(35, 36, err);
    return set_trace_error(18, 18, err);
}

int open_retrying(const char *name, int flags) {
    int fd;
    do {
        fd = open(name, flags, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens the file for writing without following a symbolic link at its name.
// An existing regular file is used only when it belongs to the effective
// user under this one name; anything else that may have been put there (a
// symbolic or hard link, another user's file) is removed and a fresh file
// made with O_EXCL takes its place, so the writer never extends, maps or
// overwrites a file it was not meant to. Other kinds of file are left for the
// caller to refuse. Returns 0 and the descriptor, or the error id.
int open_trace_file(const char *name, int &out) {
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
    int fd = open_retrying(name, kFlags | O_CREAT);
    if (fd < 0 && errno != ELOOP) return open_error(errno, name);
    if (fd >= 0) {
        struct stat st;
        // A failed status is reported by the caller's own.
        bool keep = fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
        if (!keep && st.st_uid == geteuid() && st.st_nlink == 1) {
            // Whatever access others had to it ends here.
            fchmod(fd, 0600);
            keep = true;
        }
        if (keep) {
            out = fd;
            return 0;
        }
        close(fd);
    }
    if (unlink(name) != 0 && errno != ENOENT) return open_error(errno, name);
    fd = open_retrying(name, kFlags | O_CREAT | O_EXCL);
    if (fd < 0) return open_error(errno, name);
    out = fd;
    return 0;
}

}  // namespace

void real_sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

void init_trace_header(TraceState &s, std::uint16_t node_number, const char *program_name) {
    FileHeader *h = s.header();
    h->flags = kOwnFlags;
    h->platform = kPlatformLinuxIntel;
    h->file_version = kFileVersion;
    store_word(h->writer_state, std::uint16_t{0});
    h->node_number = node_number;
    h->first_record = kHeaderSize;
    store_word(h->reader_sequence, kNoReader);
    store_word(h->reader_pause, std::uint32_t{0});
    h->file_size = s.mapped_length;
    cu_timeinfo_t ti{};
    if (cu_get_procspeed_1(&ti) != 0) ti = cu_timeinfo_t{};
    std::memcpy(reinterpret_cast<char *>(h) + offsetof(FileHeader, time_info), &ti, sizeof ti);
    h->machine_id = 0;
    store_word(h->next_record, kHeaderSize);
    h->process_id = static_cast<std::uint32_t>(getpid());
    std::memcpy(h->program_name, program_name, sizeof h->program_name);
}

int start_trace(TraceState &s) {
    if (s.mapping != nullptr) return 0;
    int raw = -1;
    if (int rc = open_trace_file(s.file_name, raw)) return rc;
    Fd fd(raw);

    struct statfs fs;
    // File-system type 0 is taken to be AFS, where a shared mapping cannot
    // be trusted.
    if (fstatfs(fd.get(), &fs) == 0 && fs.f_type == 0) return set_trace_error(19, 35);
    struct stat st;
    int rc = fstat(fd.get(), &st);
    if (rc != 0) return set_trace_error(19, 19, rc);
    if (!S_ISREG(st.st_mode)) return set_trace_error(20, 20, s.file_name);

    const std::uint64_t page = static_cast<std::uint64_t>(s.page_size);
    std::uint64_t wanted = (std::uint64_t{s.requested_size} + page - 1) / page * page;
    // A file smaller than this would not hold a header and a useful area;
    // one larger would not fit the header's 32-bit size.
    wanted = std::max(wanted, (kMinFileSize + page - 1) / page * page);
    wanted = std::min(wanted, kMaxFileSize / page * page);
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    bool resumable = size == wanted;
    if (!resumable) {
        lseek(fd.get(), 0, SEEK_END);
        if (fstatfs(fd.get(), &fs) != 0) return set_trace_error(22, 22, errno);
        // Leave 1 % of the file system free.
        std::int64_t blocks =
            static_cast<std::int64_t>(fs.f_bfree) - static_cast<std::int64_t>(fs.f_blocks / 100);
        std::int64_t available = static_cast<std::int64_t>(fs.f_bsize) * blocks;
        if (available < static_cast<std::int64_t>(kMinFileSize))
            wanted = kMinFileSize;
        else
            wanted = std::min(wanted, static_cast<std::uint64_t>(available));
        if (wanted > size) {
            rc = grow_file(fd.get(), size, wanted, s.page_size);
            if (rc != 0) return rc;
            fsync(fd.get());
        } else if (size > kMaxFileSize) {
            // Never shrunk, and too large to describe in the header.
            return set_trace_error(22, 22, EFBIG);
        }
    }

    std::size_t len = static_cast<std::size_t>(size);
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) return set_trace_error(21, 21, errno);
    Mapping mapped(s, p, len);
    guard(static_cast<char *>(p), len);

    char program[32];
    own_program_name(program);
    std::uint16_t node = own_node_number();

    s.mapping = static_cast<char *>(p);
    s.mapping_end = s.mapping + len;
    s.mapped_length = static_cast<std::uint32_t>(len);
    if (resumable && can_resume(s, node, program)) {
        store_word(s.header()->writer_state, std::uint16_t{0});
    } else {
        init_trace_header(s, node, program);
        s.sequence = 0;
        init_area(s);
    }
    s.max_record = static_cast<std::uint32_t>((s.mapping_end - s.first_ptr) / 2) & ~3u;
    FileHeader *h = s.header();
    h->process_id = static_cast<std::uint32_t>(getpid());
    std::memcpy(h->program_name, program, sizeof h->program_name);
    mapped.release();
    return 0;
}

void stop_trace(TraceState &s, bool keep_header) {
    if (s.mapping == nullptr) return;
    if (!keep_header) store_word(s.header()->writer_state, std::uint16_t{0});
    msync(s.mapping, s.mapped_length, MS_SYNC);
    unguard();
    munmap(s.mapping, s.mapped_length);
    s.mapping = s.mapping_end = s.write_ptr = s.first_ptr = nullptr;
    s.max_record = 0;
    s.mapped_length = 0;
}

void drop_lost_file(TraceState &s) {
    // What was written since the fault went into the pages the fault handler
    // put in the file's place. The next opening starts the file again.
    stop_trace(s, true);
    s.mapping_lost.store(false, std::memory_order_relaxed);
}

RecordHead *allocate_trace_record(TraceState &s, std::uint32_t &size) {
    FileHeader *h = s.header();
    std::uint32_t pause = load_word(h->reader_pause);
    if (std::uint64_t{pause} + size > s.max_record) {
        if (pause == 0) return nullptr;
        // A reader positions itself: wait up to 0.5 s for it.
        store_word(h->writer_state, kWriterWaits);
        bool answered = false;
        for (int i = 0; i < 20 && !answered; ++i) {
            s.sleep_ms(25);
            answered = load_word(h->reader_pause) == 0;
        }
        if (answered) {
            store_word(h->writer_state, std::uint16_t{0});
        } else {
            store_word(h->reader_pause, std::uint32_t{0});
            store_word(h->reader_sequence, kNoReader);
        }
        // The pause test also let through records too large to ever fit.
        if (size > s.max_record) return nullptr;
    }

    char *w = s.write_ptr;
    char *p = w;
    std::uint64_t sum = 0;
    for (;;) {
        RecordHead *r = record_at(p);
        std::uint32_t seq = r->sequence;
        if (seq == load_word(h->reader_sequence)) {
            // A reader stands on this record: give it up to 2 s to move on.
            int polls = 0;
            while (polls < 400 && load_word(h->reader_sequence) == seq) {
                s.sleep_ms(5);
                ++polls;
            }
            if (polls == 400 && load_word(h->reader_sequence) == seq)
                store_word(h->reader_sequence, kNoReader);
        }
        std::uint32_t rlen = r->length;
        auto room = static_cast<std::uint64_t>(s.mapping_end - p);
        // Only the last record of a file whose size is not a multiple of 4
        // has a length that is not one either.
        if (rlen < kMinFiller || rlen > room || (rlen % 4 != 0 && rlen != room)) {
            // Something else wrote into the file: start the area afresh
            // rather than follow lengths out of the mapping.
            init_area(s);
            w = p = s.write_ptr;
            sum = 0;
            continue;
        }
        sum += rlen;
        p += rlen;
        if (sum >= size) break;
        if (p == s.mapping_end) {
            // Too little room before the end: the rest becomes a filler with a
            // real number, and the record goes to the start.
            s.sequence += 2;
            write_filler(w, static_cast<std::uint32_t>(sum), s.sequence);
            w = p = s.write_ptr = s.first_ptr;
            store_word(h->next_record, kHeaderSize);
            sum = 0;
        }
    }

    RecordHead *r = record_at(w);
    store_word(r->type, std::uint16_t{kUnfinished});
    r->length = static_cast<std::uint32_t>(sum);
    s.sequence += 2;
    r->sequence = s.sequence;
    if (sum - size < kMinFiller) {
        size = static_cast<std::uint32_t>(sum);
        s.write_ptr = w + sum;
        if (s.write_ptr == s.mapping_end) s.write_ptr = s.first_ptr;
    } else {
        r->length = size;
        s.write_ptr = w + size;
        write_filler(s.write_ptr, static_cast<std::uint32_t>(sum - size), kCutFillerSequence);
    }
    store_word(h->next_record, static_cast<std::uint32_t>(s.write_ptr - s.mapping));
    r->thread = thread_id();
    pv_uint32_t ctr[2];
    cu_get_ctr_1(ctr);
    r->counter_high = ctr[0];
    r->counter_low = ctr[1];
    return r;
}

}  // namespace pv::tr
