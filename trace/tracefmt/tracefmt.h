// tracefmt, the trace report command: the state of a run and the operations
// its parts share.
//
// One main thread prints; one reader thread per trace file copies records
// out of the shared mapping into that file's queue. Anchor::mu guards every
// queue, its byte count and the reader flags (done, caught_up); the reader
// threads take it only to append, the main thread only to pick and unlink.
// Everything else of a file (mapping, descriptor, indentation) belongs to one
// thread at a time: the opening and closing run on the main thread while no
// reader runs, the handshake words are written only by the file's reader
// until it has been joined.
#ifndef PV_TRACEFMT_H
#define PV_TRACEFMT_H

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pv/tr_file.h>

namespace pv::tracefmt {

using pv::tr::FileHeader;
using pv::tr::RecordHead;

// Where a reader begins (-s).
enum class StartKind {
    kNone,          // every record
    kPlusRecords,   // +Nr: from the Nth record on
    kPlusSeconds,   // +Ns: N seconds after the first record
    kMinusRecords,  // -Nr: the newest N + 1
    kMinusSeconds,  // -Ns: N seconds before the newest record
    kAbsolute,      // a local date and time, or now
};

struct StartSpec {
    StartKind kind = StartKind::kNone;
    std::uint32_t n = 0;   // records or seconds of the relative forms
    std::int64_t sec = 0;  // the absolute form
    std::int32_t nsec = 0;
};

// A record copied out of a file, queued until it is printed.
struct Queued {
    Queued *newer;
    std::uint32_t size;  // record length + 12
    std::uint32_t sec;   // the record's time
    std::uint32_t nsec;
    std::uint32_t length;  // bytes of the copy at rec()
    unsigned char *rec() { return reinterpret_cast<unsigned char *>(this + 1); }
    const RecordHead *head() { return reinterpret_cast<const RecordHead *>(rec()); }
};

// Nesting of one thread's entries in one file.
struct Indent {
    std::uint32_t thread;
    std::uint16_t depth;
    std::uint8_t flags;  // kDeepen, kBlankLine
};
inline constexpr std::uint8_t kBlankLine = 0x2;  // an empty line after this record
inline constexpr std::uint8_t kDeepen = 0x4;     // one level deeper after this record

struct TraceFile {
    std::string name;
    int index = 0;  // position among the file operands, from 0
    unsigned char *map = nullptr;
    std::size_t size = 0;
    int fd = -1;
    bool is64 = false;  // the writer ran in 64-bit mode: longs are 8 bytes
    bool checked = false;  // the mapping has shown a valid header: it may be written
    FileHeader *header() const { return reinterpret_cast<FileHeader *>(map); }

    pthread_t thread{};
    bool started = false;

    // Under Anchor::mu.
    Queued *head = nullptr;  // oldest
    Queued *tail = nullptr;  // newest
    std::size_t queued = 0;  // bytes, counted by Queued::size
    bool discarding = false;
    bool done = false;       // the reader has stopped
    bool caught_up = false;  // the reader has reached the end of the records once

    // Main thread only.
    std::uint32_t newest_sec = 0;  // newest record time printed
    std::uint32_t newest_nsec = 0;
    std::vector<Indent> indents;
};

// The output layer's state.
struct Output {
    std::FILE *out = stdout;
    std::FILE *err = stderr;
    TraceFile *file = nullptr;  // the file whose record is being printed
    Indent *entry = nullptr;    // the record's thread's indentation
    Indent spare{};             // used when no entry can be allocated
    std::uint16_t column = 0;
    std::uint16_t base = 0;
    std::uint16_t indent = 0;
    char held = 0;
    bool start_of_text = false;
    std::string fields = "tc";
    int file_count = 0;
};

struct TemplateSet;

struct Anchor {
    std::string prog = "tracefmt";
    bool follow = false;
    bool no_blocks = false;
    bool raw = false;
    std::string template_path;
    StartSpec start;
    Output out;
    std::vector<std::unique_ptr<TraceFile>> files;  // in operand order
    std::vector<std::unique_ptr<TemplateSet>> templates;

    std::mutex mu;
    std::condition_variable queued_cv;  // a record was queued or a reader stopped
    std::condition_variable stop_cv;    // stop was set
    std::atomic<bool> stop{false};
    int pause_polls = 5;  // 10 ms waits for the writer's answer to a pause
};

extern Anchor anchor;

inline constexpr char kDefTemplatePath[] = "/usr/sbin/pavo/trctmplts:.";
inline constexpr std::size_t kDiscardEnd = 399999;  // discarding ends at this many queued bytes

// Output (output.cc).
void output_start_rec(TraceFile *f, const char component[4], std::uint32_t thread,
                      std::uint32_t sec, std::uint32_t nsec);
void output_char(char c);
void output_end_rec();
void output_vprintf(const char *format, va_list args) __attribute__((format(printf, 1, 0)));
void output_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void output_string(const char *text, std::size_t n);
// Like output_string, but a '\n' that ends the text is left out.
void format_string(const char *text, std::size_t n);
void format_hex(const unsigned char *bytes, std::size_t count);
const char *message_text(int n);
void output_message(int n, ...);
void output_err_message(int n, ...);
void output_sys_message(int n, int error, ...);
void close_catalog();
// Whether two printf formats take the same types for the same arguments.
bool same_conversions(const char *a, const char *b);

// Start specifications (start.cc): 0, or the message number of the error.
int parse_start(const char *text, StartSpec &out);

// Files and readers (reader.cc).
int open_trace_file(const std::string &name, int index, std::unique_ptr<TraceFile> &out);
// Checks a mapped file's header: whether it is a trace file this command reads.
bool valid_header(const unsigned char *map, std::size_t size);
void print_properties(const TraceFile &f);
int start_reader(TraceFile &f);
// The reader's work, on the calling thread: returns when the file is done.
void read_file(TraceFile &f);
void close_trace_file(TraceFile &f);
void free_queue(TraceFile &f);

// Printing (report.cc).
void format_record(TraceFile &f, Queued &q);
// The merge loop: prints until every reader is done (or stop is set).
void merge();

}  // namespace pv::tracefmt

#endif
