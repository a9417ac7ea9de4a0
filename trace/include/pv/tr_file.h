// The trace file layout, shared by its writer (libpv_tr) and its readers
// (tracefmt, the daemon base library). Header-only: a reader includes it
// without linking libpv_tr.
//
// file:   header (84 bytes) | record | record | ... | record
// record: length u32 | type u16 | reserved u16 | sequence u32 | component[4] |
//         thread u32 | counter high u32 | counter low u32 | trace id u32 | body
//
// Records tile [first_record, file_size) without gaps; each length covers
// exactly up to the next record and the last ends at file_size. next_record
// is the write position: the record there is the oldest, the one ending there
// the newest. All fields are in the writer's byte order (flag kLittleEndian);
// records are 4-aligned, and the 64-bit values inside them are not 8-aligned:
// read bodies with load_u32/load_u64.
//
// The thread field is the writing thread's kernel thread id (gettid), a
// 32-bit number that matches what ps and debuggers show.
//
// Sequence numbers: each reservation adds 2, so real records carry
// consecutive even numbers (the first of a fresh file has 2). The filler of a
// fresh file has 0; a filler cut off behind a shorter record has
// kCutFillerSequence (odd, never a real number); the filler written at the
// end of the file when the writer wraps takes a real number.
//
// Ordering: the writer stores a record's type last, with release ordering,
// after every other field (publish_type); readers load it with acquire
// ordering (load_type) before they read the rest. kUnfinished means reserved
// but not yet written. The three handshake words of the header are shared
// with another process and are only read and written whole (load_word,
// store_word).
//
// Handshake of a reader that follows a live file (it never takes the
// writer's lock):
//   1. store kPauseRequest in reader_pause; wait until writer_state has
//      kWriterWaits or 50 ms have passed (five 10 ms sleeps);
//   2. from next_record, store each record's sequence in reader_sequence,
//      moving on (wrapping) while the record is a filler or kUnfinished, and
//      stopping if it comes back to next_record;
//   3. store 0 in reader_pause: the writer goes on;
//   4. after each record, move by its length (wrap at the end) and add 2 to
//      reader_sequence, except after a filler of kCutFillerSequence;
//   5. everything is read when it stands at next_record on a record whose
//      sequence differs from reader_sequence, or on a kUnfinished record;
//   6. on leaving, store 0 in reader_pause and kReaderGone in reader_sequence.
// The writer waits up to 0.5 s for a pause request to end and up to 2 s
// before it overwrites the record whose sequence is in reader_sequence; then
// it stores kNoReader there and goes on.
#ifndef PV_TR_FILE_H
#define PV_TR_FILE_H

#include <pv/cu.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pv::tr {

// Header flags (byte 0).
inline constexpr std::uint8_t kLittleEndian = 0x80;  // the writer is little-endian
inline constexpr std::uint8_t k64Bit = 0x40;         // the writer runs in 64-bit mode

// Platform codes (byte 1).
enum Platform : std::uint8_t {
    kPlatformUnknown = 0,
    kPlatformUloPowerPC = 1,
    kPlatformLinuxIntel = 2,  // the only one this writer writes
    kPlatformUloIA64 = 3,
    kPlatformLinuxS390 = 4,
    kPlatformLinuxPowerPC = 5,
};

inline constexpr std::uint16_t kFileVersion = 1;
inline constexpr std::uint32_t kHeaderSize = 84;  // also the first record's offset

// Handshake values.
inline constexpr std::uint16_t kWriterWaits = 0x8000;       // writer_state: polling the pause word
inline constexpr std::uint32_t kNoReader = 1;               // reader_sequence: no reader position
inline constexpr std::uint32_t kReaderGone = 0xffffffff;    // reader_sequence: the reader has left
inline constexpr std::uint32_t kPauseRequest = 0x3fffffff;  // reader_pause: a reader asks

#pragma pack(push, 4)
struct FileHeader {
    std::uint8_t flags;             // kLittleEndian, k64Bit; bits 0-5 zero
    std::uint8_t platform;          // Platform
    std::uint16_t file_version;     // kFileVersion
    std::uint16_t writer_state;     // kWriterWaits while the writer waits for a pause to end
    std::uint16_t node_number;      // node number in the cluster, 0 when unknown
    std::uint32_t first_record;     // offset of the first record
    std::uint32_t reader_sequence;  // sequence of the record a reader stands on
    std::uint32_t reader_pause;     // non-zero while a reader asks the writer to pause
    std::uint32_t file_size;        // bytes of the file
    cu_timeinfo_t time_info;        // wall-clock time at counter 0 and counter ticks per second
    std::uint32_t machine_id;       // always 0 from this writer
    std::uint32_t next_record;      // offset of the write position (the oldest record)
    std::uint32_t process_id;       // the writer that opened the file last
    char program_name[32];          // first word of its command line, NUL-terminated
};
#pragma pack(pop)

static_assert(sizeof(cu_timeinfo_t) == 16, "time description is 16 bytes");
static_assert(sizeof(FileHeader) == kHeaderSize, "file header is 84 bytes");
static_assert(offsetof(FileHeader, writer_state) == 4);
static_assert(offsetof(FileHeader, node_number) == 6);
static_assert(offsetof(FileHeader, first_record) == 8);
static_assert(offsetof(FileHeader, reader_sequence) == 12);
static_assert(offsetof(FileHeader, reader_pause) == 16);
static_assert(offsetof(FileHeader, file_size) == 20);
static_assert(offsetof(FileHeader, time_info) == 24);
static_assert(offsetof(FileHeader, machine_id) == 40);
static_assert(offsetof(FileHeader, next_record) == 44);
static_assert(offsetof(FileHeader, process_id) == 48);
static_assert(offsetof(FileHeader, program_name) == 52);

// Record types.
enum RecordType : std::uint16_t {
    kFiller = 0,           // free space, no body
    kId = 1,               // no body
    kData = 3,             // u32 count, then blocks: u32 length, data, padding to 4
    kValues32 = 12,        // u32 count, then count u32 values
    kValues64 = 13,        // u32 count, then count 64-bit values
    kError = 14,           // ErrorBody, arguments, strings
    kStrings = 15,         // u32 count, u32 bytes (NULs included), the strings
    kDiscard = 0xfffe,     // made by readers in memory for lost records, never in a file
    kUnfinished = 0xffff,  // reserved, not yet complete
};
// Types 2 and 4 to 11 are never written by this writer but are read: 2 a
// string at +28 in place of the trace id; 4 and 6 one u32 at +32; 5 and 7 two
// u32 at +32 and +36; 8 and 10 one 64-bit value at +32; 9 and 11 two at +32
// and +40.

struct RecordHead {
    std::uint32_t length;    // bytes of the whole record, head included
    std::uint16_t type;      // RecordType
    std::uint16_t reserved;  // never written
    std::uint32_t sequence;
    char component[4];     // not NUL-terminated
    std::uint32_t thread;  // kernel thread id of the writer
    std::uint32_t counter_high;
    std::uint32_t counter_low;
    std::uint32_t trace_id;  // 0xffffffff for the plain-text shorthands
};
static_assert(sizeof(RecordHead) == 32, "record head is 32 bytes");
static_assert(offsetof(RecordHead, type) == 4);
static_assert(offsetof(RecordHead, sequence) == 8);
static_assert(offsetof(RecordHead, component) == 12);
static_assert(offsetof(RecordHead, thread) == 16);
static_assert(offsetof(RecordHead, counter_high) == 20);
static_assert(offsetof(RecordHead, counter_low) == 24);
static_assert(offsetof(RecordHead, trace_id) == 28);

inline constexpr std::uint32_t kRecordHeadSize = sizeof(RecordHead);
// The smallest record: a filler cut off behind a shorter record; it holds
// length, type and sequence only.
inline constexpr std::uint32_t kMinFiller = 28;
inline constexpr std::uint32_t kCutFillerSequence = 0xfff;

// Body offsets, from the record start.
inline constexpr std::uint32_t kCountOffset = 32;        // data, values, strings: the count
inline constexpr std::uint32_t kBlocksOffset = 36;       // data: the first block
inline constexpr std::uint32_t kValuesOffset = 36;       // values: the first value
inline constexpr std::uint32_t kStringBytesOffset = 36;  // strings: their total bytes
inline constexpr std::uint32_t kStringsOffset = 40;      // strings: the first string

// Limits of the record functions.
inline constexpr int kMaxStrings = 32;
inline constexpr int kMaxBlocks = 16;
inline constexpr int kMaxBlockLength = 0x100000;

// Error record (type kError): this head, then arg_cnt ErrorArg, then the
// strings with their NULs: routine, source file, failure identifier, catalog,
// default text, then the string arguments in order. A string offset (from the
// record start) of 0 means the string is absent.
struct ErrorBody {
    RecordHead head;
    std::int32_t error_id;      // cu_error_id
    std::int32_t line;          // caller's line number
    std::uint32_t routine;      // offset of the reporting routine's name
    std::uint32_t file;         // offset of the source file name
    std::uint32_t ffdc_id;      // offset of cu_ffdc_id
    std::int32_t msg_set;       // cu_msg_set
    std::int32_t msg_num;       // cu_msg_num
    std::uint32_t msg_cat;      // offset of cu_msg_cat
    std::uint32_t msg_default;  // offset of cu_msg_default
    std::uint32_t arg_cnt;      // cu_arg_cnt
};
static_assert(sizeof(ErrorBody) == 72, "error record body starts its arguments at 72");
static_assert(offsetof(ErrorBody, error_id) == 32);
static_assert(offsetof(ErrorBody, msg_set) == 52);
static_assert(offsetof(ErrorBody, arg_cnt) == 68);

// One argument: its cu_error_arg_type_t, then the 8 value bytes as the error
// record holds them; a CU_ERROR_ARG_CHAR_STR argument holds the offset of its
// copied string in the first 4 value bytes (the other 4 are not written).
struct ErrorArg {
    std::uint32_t type;
    unsigned char value[8];
};
static_assert(sizeof(ErrorArg) == 12, "error argument is 12 bytes");

// Access to the words another process reads or writes at the same time.
template <typename T>
inline T load_word(const T &word, std::memory_order order = std::memory_order_relaxed) {
    static_assert(std::atomic_ref<T>::is_always_lock_free, "shared words need lock-free atomics");
    return std::atomic_ref<T>(const_cast<T &>(word)).load(order);
}

template <typename T>
inline void store_word(T &word, T value, std::memory_order order = std::memory_order_relaxed) {
    static_assert(std::atomic_ref<T>::is_always_lock_free, "shared words need lock-free atomics");
    std::atomic_ref<T>(word).store(value, order);
}

inline std::uint16_t load_type(const RecordHead *r) {
    return load_word(r->type, std::memory_order_acquire);
}

inline void publish_type(RecordHead *r, std::uint16_t type) {
    store_word(r->type, type, std::memory_order_release);
}

// Unaligned reads and writes of body fields.
inline std::uint32_t load_u32(const void *p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline std::uint64_t load_u64(const void *p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store_u32(void *p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }

inline void store_u64(void *p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }

}  // namespace pv::tr

#endif
