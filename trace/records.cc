// The record functions: argument checks, then, under the trace lock, one
// reservation and the record's fields written straight into the mapping,
// the type last. They never touch the thread's error record.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "trace_state.h"

using namespace pv::tr;

namespace {

// Return codes; they are also the numbers of the matching messages.
constexpr int kBadComponent = 2;
constexpr int kBadString = 27;
// These two limits, unlike the string checks, belong to tr_record_data_v_1, which tests the block
// count before it takes the lock and each block after it.
constexpr int kTooManyBlocks = 29;
constexpr int kNullBlock = 30;
constexpr int kBadBlockLength = 31;
constexpr int kBadFormat = 33;
constexpr int kBadStringCount = 34;

// tr_record_string_1, tr_record_vprintf_1 and tr_record_printf_1 take no trace id from their
// caller and store this one.
constexpr std::uint32_t kPlainText = 0xffffffff;  // trace id of the shorthands

// The null test must come first, since the second operand reads the first character.
bool bad_component(const char *component) { return component == nullptr || component[0] == '\0'; }

bool bad_string(const char *s) { return s == nullptr || s[0] == '\0'; }

// Rounds up to a multiple of four, so 5 becomes 8 and 8 stays 8. It works in 64 bits so that a sum
// of large lengths reaches the size check in run() without wrapping at 32 bits.
constexpr std::uint64_t round4(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

// The cast to char makes the offset count bytes from the start of the record, head included, and
// not multiples of RecordHead.
char *at(RecordHead *r, std::size_t offset) { return reinterpret_cast<char *>(r) + offset; }

// The trace lock and an open file; run() reserves size bytes and hands the
// record to fill, which returns its type.
class Writer {
  public:
    // The lock is held until the Writer goes out of scope, so file_open(), max_record() and run()
    // all see the same open file. A caller must keep one Writer across the three, and test
    // file_open() before it computes sizes from max_record(), which is 0 without a file.
    Writer() : lock_(state) {}
    bool file_open() const { return state.max_record != 0; }
    std::uint32_t max_record() const { return state.max_record; }

    // fill runs before run() returns, so it may capture the caller's locals by reference. It must
    // stay within size bytes, because nothing here checks what it writes. A record that is dropped
    // is not reported to the caller.
    template <typename Fill>
    void run(const char *component, std::uint32_t trace_id, std::uint64_t size, Fill &&fill) {
        if (size > state.max_record) return;  // dropped: it can never fit
        // The size was compared in 64 bits above, so narrowing it now cannot turn an oversized
        // record into a small one.
        auto sz = static_cast<std::uint32_t>(size);
        RecordHead *r = allocate_trace_record(state, sz);
        if (r == nullptr) return;
        // Ids shorter than 4 characters are zero-filled rather than read past
        // their end.
        char id[4] = {};
        // "AB" is stored as A, B and two zeros; "TESTING" is cut to TEST, with no terminator.
        for (int i = 0; i < 4 && component[i] != '\0'; ++i) id[i] = component[i];
        std::memcpy(r->component, id, sizeof id);
        r->trace_id = trace_id;
        // fill(r) is an argument, so it has finished writing the body before publish_type is
        // entered. Setting the type earlier would let a reader take a half-written record for a
        // whole one.
        publish_type(r, fill(r));
        // Tested after the record has been written and while the lock is still held, so no other
        // Writer can be using the file as it is dropped.
        if (state.mapping_lost.load(std::memory_order_acquire)) drop_lost_file(state);
    }

  private:
    TraceLock lock_;
};

// Expects count to be at most kMaxStrings, the size of lens, and each string to be non-null; the
// callers check both. The result is 0 even when no file is open or strings were left out.
int write_strings(const char *component, std::uint32_t trace_id, int count,
                  const char *const *strings) {
    Writer w;
    if (!w.file_open()) return 0;
    std::size_t lens[kMaxStrings];
    std::uint64_t total = 0;
    int kept = 0;
    // Strings that would not fit end the list; what fits is kept.
    for (; kept < count; ++kept) {
        // The length includes the terminator, which is what separates the strings in the record.
        lens[kept] = std::strlen(strings[kept]) + 1;
        // Tests the rounded size with the next string included, before that string is added to
        // total. With strings starting at byte 40, "ab" and "cde" take 3 + 4 bytes, and 47 rounds
        // to 48. The first string that does not fit stops the loop, even if a later, shorter one
        // would fit.
        if (round4(kStringsOffset + total + lens[kept]) > w.max_record()) break;
        total += lens[kept];
    }
    w.run(component, trace_id, round4(kStringsOffset + total), [&](RecordHead *r) {
        // Stores the number kept, not the number passed in, so that the count agrees with the
        // strings that follow.
        store_u32(at(r, kCountOffset), static_cast<std::uint32_t>(kept));
        store_u32(at(r, kStringBytesOffset), static_cast<std::uint32_t>(total));
        char *p = at(r, kStringsOffset);
        for (int i = 0; i < kept; ++i) {
            std::memcpy(p, strings[i], lens[i]);
            p += lens[i];
        }
        return kStrings;
    });
    return 0;
}

// Records the formatted text as a string record with a count of one. Text that is too long is cut,
// where write_strings leaves out whole strings.
int write_text(const char *component, std::uint32_t trace_id, const char *format, va_list args) {
    // Formatted under the lock, as the state's format buffer would be: a
    // record's cost is in moving the ring's lines between cores, and a lock
    // that falls free for the length of a formatting hands them over to
    // another thread every record.
    Writer w;
    if (!w.file_open()) return 0;
    char text[kFormatSize];
    int n = std::vsnprintf(text, sizeof text, format, args);
    // A negative result means that the formatting failed and the buffer can't be relied on, so an
    // empty string is recorded instead.
    if (n < 0) {
        text[0] = '\0';
        n = 0;
    }
    // vsnprintf returns the length the whole text would have had, which can exceed the buffer.
    // Without this cap the memcpy below would read past the end of text.
    if (n > static_cast<int>(sizeof text) - 1) n = sizeof text - 1;
    std::uint32_t total = static_cast<std::uint32_t>(n) + 1;
    std::uint64_t size = round4(kStringsOffset + total);
    if (size > w.max_record()) {
        size = w.max_record();
        // The record becomes as large as the file allows and the text gets what remains after the
        // fixed part. A limit of 60 with text at byte 40 leaves 20 bytes: 19 characters and the
        // terminator set on the next line.
        total = w.max_record() - kStringsOffset;
        text[total - 1] = '\0';
    }
    w.run(component, trace_id, size, [&](RecordHead *r) {
        store_u32(at(r, kCountOffset), 1);
        store_u32(at(r, kStringBytesOffset), total);
        std::memcpy(at(r, kStringsOffset), text, total);
        return kStrings;
    });
    return 0;
}

// count values taken by next(); those that do not fit are dropped.
template <typename T, typename Next>
int write_values(const char *component, std::uint32_t trace_id, std::uint32_t count, Next &&next) {
    Writer w;
    if (!w.file_open()) return 0;
    // Widened before multiplying: 0x40000000 four-byte values would otherwise come to 0 in 32 bits
    // and pass the size check.
    std::uint64_t size = kValuesOffset + std::uint64_t{count} * sizeof(T);
    std::uint32_t n = count;
    if (size > w.max_record()) {
        size = w.max_record();
        // The division discards a partial value. With values starting at byte 36 and a limit of
        // 60, 24 bytes are left, which hold three 64-bit values or six 32-bit ones.
        n = (w.max_record() - kValuesOffset) / sizeof(T);
    }
    constexpr std::uint16_t type = sizeof(T) == 4 ? kValues32 : kValues64;
    w.run(component, trace_id, size, [&](RecordHead *r) {
        store_u32(at(r, kCountOffset), n);
        char *p = at(r, kValuesOffset);
        // next() is called n times, in order, so arguments beyond those that fit are not read.
        for (std::uint32_t i = 0; i < n; ++i, p += sizeof(T)) {
            T v = next();
            // Copied bytewise because 64-bit values follow a 36-byte prefix and need not be
            // aligned to eight.
            std::memcpy(p, &v, sizeof v);
        }
        return type;
    });
    return 0;
}

// Shared by the fixed-count functions below. N is deduced from the array, so the count can't
// disagree with the values, and the element type selects the 32-bit or 64-bit record.
template <typename T, std::size_t N>
int write_value_array(const char *component, std::uint32_t trace_id, const T (&values)[N]) {
    if (bad_component(component)) return kBadComponent;
    std::size_t i = 0;
    return write_values<T>(component, trace_id, N, [&] { return values[i++]; });
}

// Bytes of a string in an error record; an absent one takes none.
std::uint64_t string_bytes(const char *s) { return s != nullptr ? std::strlen(s) + 1 : 0; }

// Lays out the fixed body, then the argument array, then the strings packed one after another.
// String fields hold offsets from the start of the record, since a pointer would mean nothing to a
// reader in another process. The reservation must come from error_length with the same arguments.
void write_error(RecordHead *r, int line, const char *routine, const char *file,
                 const cu_error_t *e) {
    // ErrorBody is laid over the record from its first byte, so sizeof(ErrorBody) is also the
    // offset of the argument array.
    auto *body = reinterpret_cast<ErrorBody *>(r);
    std::uint32_t pos = sizeof(ErrorBody) + e->cu_arg_cnt * sizeof(ErrorArg);
    auto put = [&](const char *s) -> std::uint32_t {
        // Zero marks an absent string. It can't be mistaken for a real offset, because pos starts
        // beyond the body.
        if (s == nullptr) return 0;
        std::size_t n = std::strlen(s) + 1;
        std::uint32_t offset = pos;
        std::memcpy(at(r, pos), s, n);
        pos += static_cast<std::uint32_t>(n);
        return offset;
    };
    body->error_id = e->cu_error_id;
    body->line = line;
    body->routine = put(routine);
    body->file = put(file);
    body->ffdc_id = put(e->cu_ffdc_id);
    body->msg_set = e->cu_msg_set;
    body->msg_num = e->cu_msg_num;
    body->msg_cat = put(e->cu_msg_cat);
    body->msg_default = put(e->cu_msg_default);
    body->arg_cnt = e->cu_arg_cnt;
    // Field by field: the record's layout is fixed, cu_error_arg_t's is not
    // ours to rely on.
    auto *args = reinterpret_cast<ErrorArg *>(at(r, sizeof(ErrorBody)));
    for (std::uint32_t i = 0; i < e->cu_arg_cnt; ++i) {
        const cu_error_arg_t &a = e->cu_args[i];
        store_u32(&args[i].type, static_cast<std::uint32_t>(a.cu_arg_type));
        // A string argument is stored as the offset of its copied text; other kinds are copied as
        // raw value bytes.
        if (a.cu_arg_type == CU_ERROR_ARG_CHAR_STR)
            store_u32(args[i].value, put(a.cu_arg_value.cu_arg_char_str));
        else
            std::memcpy(args[i].value, &a.cu_arg_value, sizeof args[i].value);
    }
}

// Must count the same strings as write_error puts, each with its terminator, or put would write
// past the reservation. An error too large for the file is dropped whole by run(), not shortened.
std::uint64_t error_length(const char *routine, const char *file, const cu_error_t *e) {
    std::uint64_t n = sizeof(ErrorBody) + std::uint64_t{e->cu_arg_cnt} * sizeof(ErrorArg);
    for (const char *s :
         {routine, file, static_cast<const char *>(e->cu_ffdc_id),
          static_cast<const char *>(e->cu_msg_cat), static_cast<const char *>(e->cu_msg_default)})
        n += string_bytes(s);
    for (std::uint32_t i = 0; i < e->cu_arg_cnt; ++i)
        if (e->cu_args[i].cu_arg_type == CU_ERROR_ARG_CHAR_STR)
            n += string_bytes(e->cu_args[i].cu_arg_value.cu_arg_char_str);
    return round4(n);
}

// The error to record and what becomes of it on the way out.
class ErrorRef {
  public:
    // An error supplied by the caller is used and stays the caller's. If error or *error is null,
    // one is fetched, and the destructor settles who gets that reference.
    explicit ErrorRef(cu_error_t **error) : out_(error) {
        if (error != nullptr && *error != nullptr) {
            e_ = *error;
        } else {
            cu_get_error_1(&e_);
            fetched_ = true;
        }
    }
    // A fetched error is released when the caller gave no place for it, and otherwise handed over
    // through *error. This also happens when nothing was recorded.
    ~ErrorRef() {
        if (!fetched_ || e_ == nullptr) return;
        if (out_ == nullptr)
            cu_rel_error_1(e_);
        else
            *out_ = e_;  // the caller now owns this reference
    }
    // A copy would release or hand over the same reference a second time.
    ErrorRef(const ErrorRef &) = delete;
    ErrorRef &operator=(const ErrorRef &) = delete;
    const cu_error_t *get() const { return e_; }

  private:
    cu_error_t **out_;
    cu_error_t *e_ = nullptr;
    bool fetched_ = false;
};

}  // namespace

extern "C" {

int tr_record_id_1(const char *component, pv_uint32_t trace_id) {
    if (bad_component(component)) return kBadComponent;
    Writer w;
    if (!w.file_open()) return 0;
    // The record consists of its head alone, so there is nothing to fill in.
    w.run(component, trace_id, kRecordHeadSize, [](RecordHead *) { return kId; });
    return 0;
}

int tr_record_strings_v_1(const char *component, pv_uint32_t trace_id, int count, va_list args) {
    if (bad_component(component)) return kBadComponent;
    // Checked before any argument is read, as strings has room for kMaxStrings pointers. A count
    // of 0 is refused too.
    if (count < 1 || count > kMaxStrings) return kBadStringCount;
    const char *strings[kMaxStrings];
    for (int i = 0; i < count; ++i) {
        strings[i] = va_arg(args, const char *);
        // One bad string rejects the call before the lock is taken, so no partial record is
        // written.
        if (bad_string(strings[i])) return kBadString;
    }
    return write_strings(component, trace_id, count, strings);
}

int tr_record_strings_1(const char *component, pv_uint32_t trace_id, int count, ...) {
    va_list args;
    va_start(args, count);
    // The callee consumes args, so va_end is all that may be done with it afterwards. The other
    // variadic functions follow the same pattern.
    int rc = tr_record_strings_v_1(component, trace_id, count, args);
    va_end(args);
    return rc;
}

int tr_record_string_1(const char *component, const char *string) {
    if (bad_component(component)) return kBadComponent;
    if (bad_string(string)) return kBadString;
    return write_strings(component, kPlainText, 1, &string);
}

int tr_record_vfmt_string_1(const char *component, pv_uint32_t trace_id, const char *format,
                            va_list args) {
    if (bad_component(component)) return kBadComponent;
    // A bad format has its own code, distinct from that of a bad string.
    if (bad_string(format)) return kBadFormat;
    return write_text(component, trace_id, format, args);
}

int tr_record_fmt_string_1(const char *component, pv_uint32_t trace_id, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int rc = tr_record_vfmt_string_1(component, trace_id, format, args);
    va_end(args);
    return rc;
}

int tr_record_vprintf_1(const char *component, const char *format, va_list args) {
    return tr_record_vfmt_string_1(component, kPlainText, format, args);
}

int tr_record_printf_1(const char *component, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int rc = tr_record_vfmt_string_1(component, kPlainText, format, args);
    va_end(args);
    return rc;
}

// Arguments come in pairs, a pointer and then an int length. Too many blocks is reported whether
// or not a file is open; a null block or bad length is reported only when one is.
int tr_record_data_v_1(const char *component, pv_uint32_t trace_id, int count, va_list args) {
    if (bad_component(component)) return kBadComponent;
    if (count > kMaxBlocks) return kTooManyBlocks;
    const void *data[kMaxBlocks];
    int lens[kMaxBlocks];
    // A negative count reads no arguments and yields a record without blocks.
    int n = count > 0 ? count : 0;
    for (int i = 0; i < n; ++i) {
        data[i] = va_arg(args, const void *);
        lens[i] = va_arg(args, int);
    }
    Writer w;
    if (!w.file_open()) return 0;
    for (int i = 0; i < n; ++i) {
        if (data[i] == nullptr) return kNullBlock;
        if (lens[i] < 1 || lens[i] > kMaxBlockLength) return kBadBlockLength;
    }
    std::uint64_t size = kBlocksOffset;
    int kept = 0;
    for (; kept < n; ++kept) {
        // Each block takes a four-byte length and its data rounded up, so 5 bytes of data cost 4 +
        // 8 = 12.
        std::uint64_t block = 4 + round4(static_cast<std::uint64_t>(lens[kept]));
        if (size + block > w.max_record()) break;
        size += block;
    }
    w.run(component, trace_id, size, [&](RecordHead *r) {
        // A count below 1 is stored as it was passed, so -1 appears as 0xffffffff; otherwise the
        // number of blocks kept is stored.
        store_u32(at(r, kCountOffset), static_cast<std::uint32_t>(count >= 1 ? kept : count));
        char *p = at(r, kBlocksOffset);
        for (int i = 0; i < kept; ++i) {
            // The exact length is stored, while the step to the next block uses the rounded one. A
            // reader has to round in the same way.
            store_u32(p, static_cast<std::uint32_t>(lens[i]));
            std::memcpy(p + 4, data[i], static_cast<std::size_t>(lens[i]));
            p += 4 + round4(static_cast<std::uint64_t>(lens[i]));
        }
        return kData;
    });
    return 0;
}

int tr_record_data_1(const char *component, pv_uint32_t trace_id, int count, ...) {
    va_list args;
    va_start(args, count);
    int rc = tr_record_data_v_1(component, trace_id, count, args);
    va_end(args);
    return rc;
}

int tr_record_values_32_v_1(const char *component, pv_uint32_t trace_id, pv_uint32_t count,
                            va_list args) {
    if (bad_component(component)) return kBadComponent;
    return write_values<pv_uint32_t>(component, trace_id, count,
                                     [&] { return va_arg(args, pv_uint32_t); });
}

int tr_record_values_32_1(const char *component, pv_uint32_t trace_id, pv_uint32_t count, ...) {
    va_list args;
    va_start(args, count);
    int rc = tr_record_values_32_v_1(component, trace_id, count, args);
    va_end(args);
    return rc;
}

int tr_record_values_64_v_1(const char *component, pv_uint32_t trace_id, pv_uint32_t count,
                            va_list args) {
    if (bad_component(component)) return kBadComponent;
    // Each variadic argument must really be 64 bits wide; a plain int constant needs a cast by the
    // caller.
    return write_values<pv_uint64_t>(component, trace_id, count,
                                     [&] { return va_arg(args, pv_uint64_t); });
}

int tr_record_values_64_1(const char *component, pv_uint32_t trace_id, pv_uint32_t count, ...) {
    va_list args;
    va_start(args, count);
    int rc = tr_record_values_64_v_1(component, trace_id, count, args);
    va_end(args);
    return rc;
}

int tr_record_int32_1(const char *component, pv_uint32_t trace_id, pv_int32_t value) {
    // The conversion keeps the bit pattern, so -1 is stored as 0xffffffff. The record does not say
    // whether a value was signed.
    const pv_uint32_t v[] = {static_cast<pv_uint32_t>(value)};
    return write_value_array(component, trace_id, v);
}

int tr_record_uint32_1(const char *component, pv_uint32_t trace_id, pv_uint32_t value) {
    const pv_uint32_t v[] = {value};
    return write_value_array(component, trace_id, v);
}

int tr_record_int32_2_1(const char *component, pv_uint32_t trace_id, pv_int32_t value1,
                        pv_int32_t value2) {
    const pv_uint32_t v[] = {static_cast<pv_uint32_t>(value1), static_cast<pv_uint32_t>(value2)};
    return write_value_array(component, trace_id, v);
}

int tr_record_uint32_2_1(const char *component, pv_uint32_t trace_id, pv_uint32_t value1,
                         pv_uint32_t value2) {
    const pv_uint32_t v[] = {value1, value2};
    return write_value_array(component, trace_id, v);
}

int tr_record_int64_1(const char *component, pv_uint32_t trace_id, pv_int64_t value) {
    const pv_uint64_t v[] = {static_cast<pv_uint64_t>(value)};
    return write_value_array(component, trace_id, v);
}

int tr_record_uint64_1(const char *component, pv_uint32_t trace_id, pv_uint64_t value) {
    const pv_uint64_t v[] = {value};
    return write_value_array(component, trace_id, v);
}

int tr_record_int64_2_1(const char *component, pv_uint32_t trace_id, pv_int64_t value1,
                        pv_int64_t value2) {
    const pv_uint64_t v[] = {static_cast<pv_uint64_t>(value1), static_cast<pv_uint64_t>(value2)};
    return write_value_array(component, trace_id, v);
}

int tr_record_uint64_2_1(const char *component, pv_uint32_t trace_id, pv_uint64_t value1,
                         pv_uint64_t value2) {
    const pv_uint64_t v[] = {value1, value2};
    return write_value_array(component, trace_id, v);
}

int tr_record_error_1(const char *component, pv_uint32_t trace_id, const char *routine, int line,
                      const char *file, cu_error_t **error) {
    if (bad_component(component)) return kBadComponent;
    // Declared before the Writer and so destroyed after it: a fetched error is released or handed
    // over once the trace lock is free.
    ErrorRef ref(error);
    const cu_error_t *e = ref.get();
    // With no error, or an error id of 0, the call succeeds without writing a record.
    if (e == nullptr || e->cu_error_id == 0) return 0;
    // The strings are measured before the lock is taken, which keeps that work out of the locked
    // section.
    std::uint64_t size = error_length(routine, file, e);
    Writer w;
    if (!w.file_open()) return 0;
    w.run(component, trace_id, size, [&](RecordHead *r) {
        write_error(r, line, routine, file, e);
        return kError;
    });
    return 0;
}

}  // extern "C"
