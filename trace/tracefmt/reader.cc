// Trace files of a report: opening and checking them, the reader of each
// file (the handshake with a live writer, the starting point, copying
// records into the file's queue) and closing.
//
// The mapping is shared with the writer and may hold anything: every record
// is checked against the file's bounds before it is read, and lengths are
// read once and copied with the record, so nothing later reads outside it.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "templates.h"
#include "tracefmt.h"

namespace pv::tracefmt {

using namespace pv::tr;

namespace {

const char *prog() { return anchor.prog.c_str(); }

std::uint32_t first_record(const TraceFile &f) { return f.header()->first_record; }

// The head fields of the record at pos, when the record lies inside the
// file.
struct Head {
    std::uint32_t length;
    std::uint16_t type;
    std::uint32_t sequence;
};

bool head_at(const TraceFile &f, std::uint32_t pos, Head &h) {
    std::uint32_t first = first_record(f);
    if (pos < first || pos % 4 != 0 || std::uint64_t{pos} + kMinFiller > f.size) return false;
    const auto *r = reinterpret_cast<const RecordHead *>(f.map + pos);
    h.type = load_type(r);
    h.length = load_word(r->length);
    h.sequence = load_word(r->sequence);
    std::uint32_t min = h.type == kFiller || h.type == kUnfinished ? kMinFiller : kRecordHeadSize;
    std::uint64_t end = std::uint64_t{pos} + h.length;
    // The writer uses a larger file whole: only the record that ends it may
    // have a length that is not a multiple of 4.
    return h.length >= min && end <= f.size && (h.length % 4 == 0 || end == f.size);
}

std::uint32_t next_pos(const TraceFile &f, std::uint32_t pos, std::uint32_t length) {
    std::uint64_t n = std::uint64_t{pos} + length;
    return n >= f.size ? first_record(f) : static_cast<std::uint32_t>(n);
}

std::uint64_t area(const TraceFile &f) { return f.size - first_record(f); }

// Waits up to ms for stop; true when stop is set.
bool pause_for(long ms) {
    std::unique_lock<std::mutex> lock(anchor.mu);
    return anchor.stop_cv.wait_for(lock, std::chrono::milliseconds(ms),
                                   [] { return anchor.stop.load(); });
}

void sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

void record_time(const TraceFile &f, const unsigned char *rec, std::uint32_t &sec,
                 std::uint32_t &nsec) {
    cu_timeinfo_t ti;
    std::memcpy(&ti, &f.header()->time_info, sizeof ti);
    pv_uint32_t out[2] = {0, 0};
    cu_cvt_time_1(load_u32(rec + 20), load_u32(rec + 24), &ti, out);
    sec = out[0];
    nsec = out[1];
}

bool later(std::uint32_t s1, std::uint32_t n1, std::int64_t s2, std::int64_t n2) {
    return s1 > s2 || (s1 == s2 && n1 > n2);
}

bool is_shown_type(std::uint16_t type) { return type >= 1 && type <= 15; }

// The reader's position in its file.
struct Position {
    std::uint32_t pos = 0;
    std::uint32_t expected = 0;  // sequence of the record at pos, if it is the next one
};

// Handshake steps 1 and 2: asks the writer to pause and stands on the
// oldest record that is neither a filler nor unfinished. The pause stays
// requested; false for a file whose write position or chain is broken.
bool position(TraceFile &f, Position &at) {
    FileHeader *h = f.header();
    store_word(h->reader_pause, kPauseRequest);
    for (int i = 0; i < anchor.pause_polls; ++i) {
        if (load_word(h->writer_state) & kWriterWaits) break;
        sleep_ms(10);
    }
    std::uint32_t nr = load_word(h->next_record);
    Head r{};
    std::uint32_t pos = nr;
    std::uint64_t walked = 0;
    for (;;) {
        if (!head_at(f, pos, r)) return false;
        store_word(h->reader_sequence, r.sequence);
        if (r.type != kFiller && r.type != kUnfinished) break;
        walked += r.length;
        pos = next_pos(f, pos, r.length);
        if (pos == nr || walked > area(f)) break;
    }
    at.pos = pos;
    at.expected = r.sequence;
    return true;
}

// What lies between the reader and the write position: the number of
// records that the report would show and the time of the first and of the
// newest one.
struct Survey {
    std::uint32_t count = 0;
    bool any = false;
    std::uint32_t first_sec = 0, first_nsec = 0;
    std::uint32_t newest_sec = 0, newest_nsec = 0;
};

Survey survey(const TraceFile &f, Position at) {
    Survey s;
    std::uint32_t nr = load_word(f.header()->next_record);
    std::uint64_t walked = 0;
    Head r{};
    while (head_at(f, at.pos, r) && r.type != kUnfinished) {
        if (at.pos == nr && r.sequence != at.expected) break;
        if (r.sequence != at.expected && !(r.type == kFiller && r.sequence == kCutFillerSequence))
            break;
        if (is_shown_type(r.type)) {
            std::uint32_t sec, nsec;
            record_time(f, f.map + at.pos, sec, nsec);
            if (!s.any) {
                s.first_sec = sec;
                s.first_nsec = nsec;
            }
            s.any = true;
            s.newest_sec = sec;
            s.newest_nsec = nsec;
            ++s.count;
        }
        if (r.type != kFiller || r.sequence != kCutFillerSequence) at.expected += 2;
        walked += r.length;
        if (walked > area(f)) break;
        at.pos = next_pos(f, at.pos, r.length);
    }
    return s;
}

// Where the shown records begin.
struct Mode {
    enum { kAll, kNumber, kTime } kind = kAll;
    std::uint32_t number = 0;
    std::int64_t sec = 0, nsec = 0;
};

Mode start_mode(const TraceFile &f, const Position &at) {
    const StartSpec &s = anchor.start;
    Mode m;
    switch (s.kind) {
        case StartKind::kNone:
            break;
        case StartKind::kPlusRecords:
            m.kind = Mode::kNumber;
            m.number = s.n;
            break;
        case StartKind::kPlusSeconds: {
            Survey v = survey(f, at);
            m.kind = Mode::kTime;
            m.sec = std::int64_t{v.first_sec} + s.n;
            m.nsec = v.first_nsec;
            break;
        }
        case StartKind::kMinusRecords: {
            Survey v = survey(f, at);
            // With no more than N records, all of them.
            m.kind = Mode::kNumber;
            m.number = v.count > s.n ? v.count - s.n : 0;
            break;
        }
        case StartKind::kMinusSeconds: {
            Survey v = survey(f, at);
            m.kind = Mode::kTime;
            m.sec = s.n > v.newest_sec ? 0 : std::int64_t{v.newest_sec} - s.n;
            m.nsec = v.newest_nsec;
            break;
        }
        case StartKind::kAbsolute:
            m.kind = Mode::kTime;
            m.sec = s.sec;
            m.nsec = s.nsec;
            break;
    }
    return m;
}

Queued *new_entry(std::uint32_t length) {
    void *p = std::malloc(sizeof(Queued) + length);
    if (p == nullptr) return nullptr;
    Queued *q = static_cast<Queued *>(p);
    q->newer = nullptr;
    q->length = length;
    q->size = length + 12;
    return q;
}

void append(TraceFile &f, Queued *q) {
    if (f.tail != nullptr)
        f.tail->newer = q;
    else
        f.head = q;
    f.tail = q;
    f.queued += q->size;
}

// Copies the record at pos into the queue. False when no memory is left.
bool queue_record(TraceFile &f, std::uint32_t pos, std::uint32_t length, std::uint32_t sec,
                  std::uint32_t nsec) {
    {
        std::lock_guard<std::mutex> lock(anchor.mu);
        if (f.discarding) return true;
    }
    Queued *q = new_entry(length);
    if (q == nullptr) {
        output_sys_message(4, ENOMEM, prog());
        return false;
    }
    std::memcpy(q->rec(), f.map + pos, length);
    q->sec = sec;
    q->nsec = nsec;
    std::lock_guard<std::mutex> lock(anchor.mu);
    append(f, q);
    if (f.queued >= 2 * f.size) {
        // The report falls behind: drop records until it has caught up, and
        // show where.
        f.discarding = true;
        if (Queued *m = new_entry(kMinFiller)) {
            std::memcpy(m->rec(), q->rec(), kMinFiller);
            store_u32(m->rec(), kMinFiller);
            std::uint16_t type = kDiscard;
            std::memcpy(m->rec() + 4, &type, sizeof type);
            m->sec = sec;
            m->nsec = nsec;
            append(f, m);
        }
    }
    anchor.queued_cv.notify_all();
    return true;
}

void set_flags(TraceFile &f, bool done) {
    std::lock_guard<std::mutex> lock(anchor.mu);
    f.caught_up = true;
    if (done) f.done = true;
    anchor.queued_cv.notify_all();
}

void leave(TraceFile &f) {
    store_word(f.header()->reader_pause, std::uint32_t{0});
    store_word(f.header()->reader_sequence, kReaderGone);
}

void *thread_main(void *arg) {
    read_file(*static_cast<TraceFile *>(arg));
    return nullptr;
}

}  // namespace

bool valid_header(const unsigned char *map, std::size_t size) {
    if (size < kHeaderSize + kMinFiller) return false;
    const auto *h = reinterpret_cast<const FileHeader *>(map);
    if (h->platform != kPlatformLinuxIntel || (h->flags & 0x3f) != 0 || h->file_version > 1 ||
        h->file_size != size)
        return false;
    // Offsets that lead outside the file would make the records unreadable.
    std::uint32_t first = h->first_record, next = load_word(h->next_record);
    return first >= kHeaderSize && first % 4 == 0 && std::uint64_t{first} + kMinFiller <= size &&
           next >= first && next % 4 == 0 && next < size;
}

void read_file(TraceFile &f) {
    FileHeader *h = f.header();
    Position at;
    bool positioned = position(f, at);
    Mode mode = positioned ? start_mode(f, at) : Mode{};
    store_word(h->reader_pause, std::uint32_t{0});
    std::uint32_t counter = 0;
    std::uint64_t idle = 0;  // bytes of fillers since the last record
    while (!anchor.stop.load()) {
        Head r{};
        bool synced = positioned && head_at(f, at.pos, r);
        std::uint32_t nr = load_word(h->next_record);
        bool at_end = synced && (r.type == kUnfinished ||
                                 (at.pos == nr && r.sequence != at.expected) || idle > area(f));
        if (synced && !at_end && r.sequence != at.expected &&
            !(r.type == kFiller && r.sequence == kCutFillerSequence))
            synced = false;  // the writer has overwritten or restarted the file
        // A writer that starts the file afresh puts kNoReader where this
        // reader keeps its position (each move stores it again): its new
        // records may all lie behind the reader, which would wait for ever.
        if (at_end && load_word(h->reader_sequence) != at.expected) synced = false;
        if (!synced || at_end) {
            if (!anchor.follow) break;
            set_flags(f, false);
            if (pause_for(100)) break;
            if (!synced) {
                // Start again from the oldest record, as on a fresh file.
                positioned = position(f, at);
                store_word(h->reader_pause, std::uint32_t{0});
                mode = Mode{};
                idle = 0;
            }
            if (at_end) idle = 0;
            continue;
        }

        if (r.type == kFiller) {
            idle += r.length;
        } else {
            idle = 0;
            bool skip = false;
            std::uint32_t sec = 0, nsec = 0;
            record_time(f, f.map + at.pos, sec, nsec);
            if (is_shown_type(r.type)) {
                if (mode.kind == Mode::kNumber) {
                    ++counter;
                    skip = counter < mode.number;
                } else if (mode.kind == Mode::kTime) {
                    skip = !later(sec, nsec, mode.sec, mode.nsec);
                    if (!skip) mode.kind = Mode::kAll;
                }
            }
            if (!skip && !queue_record(f, at.pos, r.length, sec, nsec)) break;
        }
        if (r.type != kFiller || r.sequence != kCutFillerSequence) at.expected += 2;
        at.pos = next_pos(f, at.pos, r.length);
        store_word(h->reader_sequence, at.expected);
    }
    leave(f);
    set_flags(f, true);
}

namespace {

// A file's header as the descriptor reads it now, checked against the size
// that fstat gives.
bool header_passes(int fd, const struct stat &st) {
    unsigned char head[kHeaderSize];
    ssize_t n;
    do n = pread(fd, head, sizeof head, 0);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof head) &&
           valid_header(head, static_cast<std::size_t>(st.st_size));
}

}  // namespace

// A file is changed only once it has shown to be a trace file: the header
// is read through a read-only descriptor first, and the writable one must
// name the same file and show a valid header again before the lock, the
// writable mapping or any handshake word touches it. A file named by
// mistake (a text file, a password file) is thus never written.
int open_trace_file(const std::string &name, int index, std::unique_ptr<TraceFile> &out) {
    // Not blocking: a FIFO or device named by mistake must not hang the command.
    int ro = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (ro < 0) {
        output_sys_message(3, errno, prog(), name.c_str());
        return -1;
    }
    struct stat st;
    if (fstat(ro, &st) != 0) {
        output_sys_message(5, errno, prog(), name.c_str());
        close(ro);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        output_sys_message(3, EISDIR, prog(), name.c_str());
        close(ro);
        return -1;
    }
    if (S_ISREG(st.st_mode) && st.st_size <= 83) {
        output_err_message(6, prog(), name.c_str());
        close(ro);
        return -1;
    }
    if (!S_ISREG(st.st_mode) || st.st_size > 0xffffffff || !header_passes(ro, st)) {
        output_err_message(8, prog(), name.c_str());
        close(ro);
        return -1;
    }
    // Not blocking and no terminal: should the name be pointed at a device
    // since the check, opening it must do nothing before fstat refuses it.
    int fd = open(name.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        output_sys_message(3, errno, prog(), name.c_str());
        close(ro);
        return -1;
    }
    close(ro);
    // The name may have been pointed at another file since the check.
    struct stat now;
    if (fstat(fd, &now) != 0) {
        output_sys_message(5, errno, prog(), name.c_str());
        close(fd);
        return -1;
    }
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino || !S_ISREG(now.st_mode) ||
        now.st_size > 0xffffffff || !header_passes(fd, now)) {
        output_err_message(8, prog(), name.c_str());
        close(fd);
        return -1;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) != 0) {
        int err = errno;
        // One report per file: the kernel says EACCES or EAGAIN for a lock held.
        if (err == EACCES || err == EAGAIN)
            output_message(60, prog(), name.c_str());
        else
            output_sys_message(61, err, prog());
        close(fd);
        return -1;
    }
    std::unique_ptr<TraceFile> f(new (std::nothrow) TraceFile);
    if (f == nullptr) {
        output_sys_message(4, ENOMEM, prog());
        close(fd);
        return -1;
    }
    f->name = name;
    f->index = index;
    f->fd = fd;
    std::size_t size = static_cast<std::size_t>(now.st_size);
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        output_sys_message(7, errno, prog(), name.c_str());
        close_trace_file(*f);
        return -1;
    }
    f->map = static_cast<unsigned char *>(p);
    f->size = size;
    if (!valid_header(f->map, f->size)) {
        output_err_message(8, prog(), name.c_str());
        close_trace_file(*f);
        return -1;
    }
    f->checked = true;
    f->is64 = (f->header()->flags & k64Bit) != 0;
    print_properties(*f);
    out = std::move(f);
    return 0;
}

void print_properties(const TraceFile &f) {
    const FileHeader *h = f.header();
    char program[sizeof h->program_name + 1] = {};
    std::memcpy(program, h->program_name, sizeof h->program_name);
    output_message(9, f.name.c_str(), program);
    output_message((h->flags & kLittleEndian) ? 11 : 10);
    output_message((h->flags & k64Bit) ? 13 : 12);
    output_message(14);
    static const int platform_map[] = {63, 64, 66, 65, 67, 68};
    output_message(h->platform <= 5 ? platform_map[h->platform] : 63);
    output_message(35);
    output_message(15, static_cast<int>(h->file_version));
    output_message(16, static_cast<int>(h->node_number));
    output_message(17, static_cast<int>(load_word(h->process_id)));
    output_message(18, h->machine_id);
}

int start_reader(TraceFile &f) {
    // Readers take no signal but the faults: those of the report go to the
    // main thread's signal handling.
    sigset_t all, old;
    sigfillset(&all);
    for (int sig : {SIGILL, SIGFPE, SIGBUS, SIGSEGV, SIGABRT, SIGTRAP}) sigdelset(&all, sig);
    if (pthread_sigmask(SIG_BLOCK, &all, &old) != 0) {
        output_sys_message(49, errno, prog());
        return -1;
    }
    int rc = pthread_create(&f.thread, nullptr, thread_main, &f);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        output_sys_message(50, rc, prog(), f.name.c_str());
        return -1;
    }
    f.started = true;
    return 0;
}

void free_queue(TraceFile &f) {
    std::lock_guard<std::mutex> lock(anchor.mu);
    while (Queued *q = f.head) {
        f.head = q->newer;
        std::free(q);
    }
    f.tail = nullptr;
    f.queued = 0;
}

void close_trace_file(TraceFile &f) {
    if (f.started) {
        pthread_join(f.thread, nullptr);
        f.started = false;
    }
    free_queue(f);
    if (f.map != nullptr) {
        if (f.checked) leave(f);
        if (f.fd >= 0) munmap(f.map, f.size);
        f.map = nullptr;
    }
    if (f.fd >= 0 && f.checked) {
        // The file shows when its newest printed record was written.
        timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_NOW;
        times[1].tv_sec = f.newest_sec;
        times[1].tv_nsec = f.newest_nsec;
        if (f.newest_sec == 0 && f.newest_nsec == 0) times[1].tv_nsec = UTIME_OMIT;
        futimens(f.fd, times);
    }
    if (f.fd >= 0) {
        close(f.fd);  // releases the lock
        f.fd = -1;
    }
    f.indents.clear();
}

}  // namespace pv::tracefmt
