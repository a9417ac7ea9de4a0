// Labelled fields: the wire words, the field writers and readers, and the
// error and session-key blocks.
#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "cas_int.h"
#include "fields_int.h"

extern "C" {

// The most significant byte goes first: 0x1234 becomes 12 34. None of the encoders checks the
// space at to, so the caller must provide it.
void cas__encode_16int(pv_uint16_t v, pv_uint8_t *to) {
    to[0] = static_cast<pv_uint8_t>(v >> 8);
    to[1] = static_cast<pv_uint8_t>(v);
}

// The shifts are 24, 16, 8 and 0, so 0x01020304 is written as 01 02 03 04 whatever the byte order
// of the host.
void cas__encode_32int(pv_uint32_t v, pv_uint8_t *to) {
    for (int i = 0; i < 4; ++i) to[i] = static_cast<pv_uint8_t>(v >> (24 - 8 * i));
}

void cas__encode_64int(pv_uint64_t v, pv_uint8_t *to) {
    cas__encode_32int(static_cast<pv_uint32_t>(v >> 32), to);
    cas__encode_32int(static_cast<pv_uint32_t>(v), to + 4);
}

// Copies the bit pattern with memcpy, which avoids reading a float through an integer pointer. For
// example, 1.0f is 0x3f800000 and goes out as 3f 80 00 00.
void cas__encode_32flt(float v, pv_uint8_t *to) {
    pv_uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    cas__encode_32int(bits, to);
}

// The low half goes first here, unlike in cas__encode_64int: 1.0 is 0x3ff0000000000000 and becomes
// 00 00 00 00 3f f0 00 00. cas__unencode_64flt expects this order, so the two must change
// together.
void cas__encode_64flt(double v, pv_uint8_t *to) {
    pv_uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    cas__encode_32int(static_cast<pv_uint32_t>(bits), to);
    cas__encode_32int(static_cast<pv_uint32_t>(bits >> 32), to + 4);
}

pv_uint16_t cas__unencode_16int(const pv_uint8_t *f) {
    return static_cast<pv_uint16_t>((f[0] << 8) | f[1]);
}

// Each shifted byte is widened to an unsigned word first; as a plain int, a first byte of 0x80 or
// more would be shifted into the sign bit. Reads four bytes unchecked, so readers compare with
// their end beforehand.
pv_uint32_t cas__unencode_32int(const pv_uint8_t *f) {
    return (pv_uint32_t{f[0]} << 24) | (pv_uint32_t{f[1]} << 16) | (pv_uint32_t{f[2]} << 8) | f[3];
}

pv_uint64_t cas__unencode_64int(const pv_uint8_t *f) {
    return (pv_uint64_t{cas__unencode_32int(f)} << 32) | cas__unencode_32int(f + 4);
}

float cas__unencode_32flt(const pv_uint8_t *f) {
    pv_uint32_t bits = cas__unencode_32int(f);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

double cas__unencode_64flt(const pv_uint8_t *f) {
    // The high half is at f + 4, matching the order in cas__encode_64flt.
    pv_uint64_t bits = (pv_uint64_t{cas__unencode_32int(f + 4)} << 32) | cas__unencode_32int(f);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

}  // extern "C"

namespace {

// Writes the 2-byte label and the 4-byte length and leaves the cursor at the value. It does not
// check for space: room() has done so for variable fields, and the integer writers rely on their
// callers.
void head(pv_uint16_t label, pv_uint32_t n, pv_uint8_t **cursor) {
    cas__encode_16int(label, *cursor);
    cas__encode_32int(n, *cursor + 2);
    *cursor += CAS_FIELD_HEAD;
}

// Makes room for a variable field's value: with grow the buffer becomes n
// bytes larger (moved with the old bytes cleared, as they may be secrets).
int room(int grow, pv_uint32_t *size, pv_uint8_t **start, pv_uint8_t **cursor, pv_uint32_t n,
         const char *fn) {
    // The position is kept as an offset because the buffer may move below.
    std::size_t off = static_cast<std::size_t>(*cursor - *start);
    if (grow && n > 0) {
        // Tested by subtraction, since *size + n could wrap around in 32 bits and give a buffer
        // that is too small.
        if (n > UINT32_MAX - *size) return cas__no_memory(fn, n);
        pv_uint32_t want = *size + n;
        auto *bigger = static_cast<pv_uint8_t *>(std::malloc(want));
        if (bigger == nullptr) return cas__no_memory(fn, want);
        // Only the bytes before the cursor have been written, so only they are carried over; the
        // whole old buffer is cleared.
        std::memcpy(bigger, *start, off);
        explicit_bzero(*start, *size);
        std::free(*start);
        *start = bigger;
        *cursor = bigger + off;
        *size = want;
    }
    // Growth adds room for the value but not for its head, so the first size must already count
    // the heads. With size 16, cursor at 10 and n = 32, the buffer grows to 48 and 10 + 6 + 32
    // just fits. Without grow this is the only check.
    if (off + CAS_FIELD_HEAD + n > *size) return cas__internal(fn, CAS_E_BADARG, "cas__marshal");
    return 0;
}

bool bad_cursor(pv_uint8_t **cursor) { return cursor == nullptr || *cursor == nullptr; }

bool bad_buffer(pv_uint32_t *size, pv_uint8_t **start, pv_uint8_t **cursor) {
    return size == nullptr || start == nullptr || *start == nullptr || bad_cursor(cursor);
}

// Returns the code it sets, so a reader can refuse malformed input with a single return statement.
int corrupt() { return cas__set_error(CAS_E_BADARG, CAS_M_2651_103); }

// The length of a field whose label was read; its value lies within end.
int read_length(const pv_uint8_t **cursor, const pv_uint8_t *end, pv_uint32_t *n) {
    *n = 0;
    if (end - *cursor < 4) return corrupt();
    *n = cas__unencode_32int(*cursor);
    *cursor += 4;
    // Compares with the bytes that are left instead of adding n to the cursor, so a huge length
    // cannot carry the pointer past the buffer. A length of 100 with 20 bytes left is refused.
    if (*n > static_cast<std::size_t>(end - *cursor)) return corrupt();
    return 0;
}

// Clears up to the first NUL only, which is the whole text for a converted string.
void free_text(char *t) {
    if (t == nullptr) return;
    explicit_bzero(t, std::strlen(t));
    std::free(t);
}

}  // namespace

extern "C" {

// Takes 10 bytes: the label, the length 00 00 00 04 and the value. There is no size parameter, so
// the caller must have counted these bytes when it allocated the buffer.
int cas__marshal_32int(pv_uint16_t label, pv_uint32_t value, pv_uint8_t **cursor) {
    if (bad_cursor(cursor)) return cas__bad_param(CAS_E_INTERNAL, "cas__marshal_32int", 3, 0);
    head(label, 4, cursor);
    cas__encode_32int(value, *cursor);
    *cursor += 4;
    return 0;
}

// Takes 14 bytes, 6 of head and 8 of value, with the same demand on the caller as the 32-bit
// writer.
int cas__marshal_64int(pv_uint16_t label, pv_uint64_t value, pv_uint8_t **cursor) {
    if (bad_cursor(cursor)) return cas__bad_param(CAS_E_INTERNAL, "cas__marshal_64int", 3, 0);
    head(label, 8, cursor);
    cas__encode_64int(value, *cursor);
    *cursor += 8;
    return 0;
}

// A null pointer gives an empty field whatever length says. With grow the buffer may move, so the
// caller must go on with the updated start and cursor and drop pointers into the old buffer.
int cas__marshal_bytestream(pv_uint16_t label, const void *bytes, pv_uint32_t length, int grow,
                            pv_uint32_t *size, pv_uint8_t **start, pv_uint8_t **cursor) {
    static const char fn[] = "cas__marshal_bytestream";
    if (bad_buffer(size, start, cursor)) return cas__bad_param(CAS_E_INTERNAL, fn, 5, 0);
    if (bytes == nullptr) length = 0;
    int rc = room(grow, size, start, cursor, length, fn);
    if (rc) return rc;
    head(label, length, cursor);
    if (length) std::memcpy(*cursor, bytes, length);
    *cursor += length;
    return 0;
}

int cas__marshal_string(pv_uint16_t label, const char *text, int grow, pv_uint32_t *size,
                        pv_uint8_t **start, pv_uint8_t **cursor) {
    static const char fn[] = "cas__marshal_string";
    if (bad_buffer(size, start, cursor)) return cas__bad_param(CAS_E_INTERNAL, fn, 4, 0);
    // A null text becomes length 0, while an empty text still carries its NUL and has length 1, so
    // the reader can tell them apart.
    if (text == nullptr)
        return cas__marshal_bytestream(label, nullptr, 0, grow, size, start, cursor);
    char *utf8 = nullptr;
    std::size_t len = 0;
    // Converts before writing, because the length on the wire is that of the UTF-8 form with its
    // NUL: "ab" gives 3.
    int rc = cas__to_utf8(text, &utf8, &len);
    if (rc) return rc;
    if (len > UINT32_MAX) rc = cas__no_memory(fn, len);
    if (rc == 0)
        rc = cas__marshal_bytestream(label, utf8, static_cast<pv_uint32_t>(len), grow, size, start,
                                     cursor);
    // Reached after both success and failure of the write, so the converted copy does not stay
    // behind in freed memory.
    explicit_bzero(utf8, len);
    std::free(utf8);
    return rc;
}

// Writes the label alone, with no length after it. cas__read_fields matches its end label before
// it looks for a length.
int hba__marshal_endlabel(pv_uint16_t label, pv_uint8_t **cursor) {
    if (bad_cursor(cursor)) return cas__bad_param(CAS_E_INTERNAL, "hba__marshal_endlabel", 2, 0);
    cas__encode_16int(label, *cursor);
    *cursor += CAS_LABEL_SIZE;
    return 0;
}

}  // extern "C"

// A growing scratch buffer for a nested block; cleared when dropped.
struct cas_block {
    // size is the allocated length, not the used one. The writers get the addresses of all three
    // members, so when room() moves the block they stay in step and the destructor clears and
    // frees the right memory.
    pv_uint32_t size = 0;
    pv_uint8_t *start = nullptr;
    pv_uint8_t *cursor = nullptr;
    ~cas_block() {
        if (start != nullptr) {
            explicit_bzero(start, size);
            std::free(start);
        }
    }
    int init(pv_uint32_t n, const char *fn) {
        // malloc(0) may return null, which would look like a lack of memory, so at least one byte
        // is asked for.
        start = static_cast<pv_uint8_t *>(std::malloc(n ? n : 1));
        if (start == nullptr) return cas__no_memory(fn, n);
        size = n;
        cursor = start;
        return 0;
    }
    pv_uint32_t used() const { return static_cast<pv_uint32_t>(cursor - start); }
};

namespace {

// Keeps the low 32 bits, so the result equals v only when v fits: 5000000000 becomes 705032704,
// and the caller then picks the 64-bit form.
int32_t clamp32(long v) { return static_cast<int32_t>(v); }

// The fields of one error record, in their order.
int errblock_fields(const cu_error_t *e, cas_block &b) {
    static const char fn[] = "cas__marshal_errblock";
    // Counted in a pass of its own because both the block's size and the count field need the
    // number before the first argument is written.
    pv_uint32_t written = 0;
    for (pv_uint32_t i = 0; i < e->cu_arg_cnt && e->cu_args; ++i)
        if (e->cu_args[i].cu_arg_type != CU_ERROR_ARG_RESERVED) ++written;
    // Fixed fields, three string heads, and at most 14 bytes an argument.
    std::size_t fixed = 4 * 10 + 3 * CAS_FIELD_HEAD + std::size_t{written} * 14;
    // For two arguments this is 40 + 18 + 28 = 86 bytes. The text of strings is not included;
    // those writes pass grow = 1 and add their own bytes.
    if (fixed > UINT32_MAX) return cas__no_memory(fn, fixed);
    int rc = b.init(static_cast<pv_uint32_t>(fixed), fn);
    if (rc) return rc;
    cas__marshal_32int(CAS_ERR_ID, static_cast<pv_uint32_t>(e->cu_error_id), &b.cursor);
    rc = cas__marshal_string(CAS_ERR_FFDC_ID, e->cu_ffdc_id, 1, &b.size, &b.start, &b.cursor);
    if (rc == 0)
        rc = cas__marshal_string(CAS_ERR_CATALOG, e->cu_msg_cat, 1, &b.size, &b.start, &b.cursor);
    if (rc) return rc;
    cas__marshal_32int(CAS_ERR_SET, static_cast<pv_uint32_t>(e->cu_msg_set), &b.cursor);
    cas__marshal_32int(CAS_ERR_NUMBER, static_cast<pv_uint32_t>(e->cu_msg_num), &b.cursor);
    rc = cas__marshal_string(CAS_ERR_DEFAULT, e->cu_msg_default, 1, &b.size, &b.start, &b.cursor);
    if (rc) return rc;
    // A reserved argument is written as nothing, so the count is of those
    // that are written and the reader finds every one it is promised.
    cas__marshal_32int(CAS_ERR_ARG_COUNT, written, &b.cursor);
    for (pv_uint32_t i = 0; i < e->cu_arg_cnt && e->cu_args; ++i) {
        const cu_error_arg_t &a = e->cu_args[i];
        switch (a.cu_arg_type) {
            case CU_ERROR_ARG_INT:
                cas__marshal_32int(CAS_ERR_ARG_INT,
                                   static_cast<pv_uint32_t>(a.cu_arg_value.cu_arg_int), &b.cursor);
                break;
            case CU_ERROR_ARG_LONG: {
                long v = a.cu_arg_value.cu_arg_long;
                // A value that fits goes out as 32 bits and read_arg restores its sign: -1 is sent
                // as ff ff ff ff under length 4 and comes back as -1.
                if (v == clamp32(v))
                    cas__marshal_32int(CAS_ERR_ARG_LONG, static_cast<pv_uint32_t>(v), &b.cursor);
                else  // a long wider than 32 bits keeps its value
                    cas__marshal_64int(CAS_ERR_ARG_LONG, static_cast<pv_uint64_t>(v), &b.cursor);
                break;
            }
            case CU_ERROR_ARG_LONG_LONG:
                cas__marshal_64int(CAS_ERR_ARG_LONG_LONG,
                                   static_cast<pv_uint64_t>(a.cu_arg_value.cu_arg_long_long),
                                   &b.cursor);
                break;
            case CU_ERROR_ARG_DOUBLE:
                cas__marshal_64int(CAS_ERR_ARG_DOUBLE, 0, &b.cursor);
                break;
            case CU_ERROR_ARG_CHAR_STR:
                rc = cas__marshal_string(CAS_ERR_ARG_STRING, a.cu_arg_value.cu_arg_char_str, 1,
                                         &b.size, &b.start, &b.cursor);
                if (rc) return rc;
                break;
            case CU_ERROR_ARG_VOID_PTR:
                // No address leaves the process.
                cas__marshal_32int(CAS_ERR_ARG_POINTER, 0, &b.cursor);
                break;
            default:
                break;
        }
    }
    return 0;
}

}  // namespace

extern "C" {

int cas__marshal_errblock(pv_uint16_t label, const cu_error_t *error, int grow, pv_uint32_t *size,
                          pv_uint8_t **start, pv_uint8_t **cursor) {
    if (bad_buffer(size, start, cursor))
        return cas__bad_param(CAS_E_INTERNAL, "cas__marshal_errblock", 4, 0);
    // A null error becomes an empty field, which cas__unmarshal_errblock turns into a record that
    // says there was no error.
    if (error == nullptr)
        return cas__marshal_bytestream(label, nullptr, 0, grow, size, start, cursor);
    // The block is built in a scratch buffer first, since its length stands before its bytes and
    // is known only once all fields are written. The scratch is cleared on every return.
    cas_block b;
    int rc = errblock_fields(error, b);
    if (rc) return rc;
    return cas__marshal_bytestream(label, b.start, b.used(), grow, size, start, cursor);
}

int cas__marshal_seckey(pv_uint16_t label, const hba_key_t *key, int grow, pv_uint32_t *size,
                        pv_uint8_t **start, pv_uint8_t **cursor) {
    static const char fn[] = "cas__marshal_seckey";
    if (key == nullptr) return cas__bad_param(CAS_E_INTERNAL, fn, 2, 0);
    if (bad_buffer(size, start, cursor)) return cas__bad_param(CAS_E_INTERNAL, fn, 4, 0);
    cas_block b;
    // 10 bytes for the type field and 6 for the head of the key bytes. A 32-byte key grows the
    // block from 16 to 48 bytes, and the outer field then takes 6 + 48 = 54.
    int rc = b.init(10 + CAS_FIELD_HEAD, fn);
    if (rc) return rc;
    cas__marshal_32int(CAS_KEY_TYPE, key->key_type, &b.cursor);
    // A zero or negative length is written as an empty key; cast directly, a negative one would
    // become a huge count.
    pv_uint32_t n =
        key->key_secret.length > 0 ? static_cast<pv_uint32_t>(key->key_secret.length) : 0;
    rc = cas__marshal_bytestream(CAS_KEY_BYTES, key->key_secret.value, n, 1, &b.size, &b.start,
                                 &b.cursor);
    if (rc) return rc;
    return cas__marshal_bytestream(label, b.start, b.used(), grow, size, start, cursor);
}

// After a failure the cursor may already stand past the length, so the caller must give up the
// parse and not go on from it.
int cas__unmarshal_32int(const pv_uint8_t **cursor, const pv_uint8_t *end, pv_uint32_t *value) {
    if (cursor == nullptr || *cursor == nullptr || end == nullptr || value == nullptr)
        return cas__bad_param(CAS_E_INTERNAL, "cas__unmarshal_32int", 1, 0);
    pv_uint32_t n;
    int rc = read_length(cursor, end, &n);
    if (rc) return rc;
    if (n != 4) return corrupt();
    *value = cas__unencode_32int(*cursor);
    *cursor += 4;
    return 0;
}

int cas__unmarshal_64int(const pv_uint8_t **cursor, const pv_uint8_t *end, pv_uint64_t *value) {
    if (cursor == nullptr || *cursor == nullptr || end == nullptr || value == nullptr)
        return cas__bad_param(CAS_E_INTERNAL, "cas__unmarshal_64int", 1, 0);
    pv_uint32_t n;
    int rc = read_length(cursor, end, &n);
    if (rc) return rc;
    // The length must match exactly; a 4-byte value under a 64-bit label is refused, not widened.
    if (n != 8) return corrupt();
    *value = cas__unencode_64int(*cursor);
    *cursor += 8;
    return 0;
}

// Hands out a malloc copy that the caller owns. Both outputs are cleared first, so a failed read
// gives null and 0, and an empty field gives the same with return code 0.
int cas__unmarshal_bytestream(const pv_uint8_t **cursor, const pv_uint8_t *end, pv_uint32_t *length,
                              void **bytes) {
    static const char fn[] = "cas__unmarshal_bytestream";
    if (cursor == nullptr || *cursor == nullptr || end == nullptr || length == nullptr ||
        bytes == nullptr)
        return cas__bad_param(CAS_E_INTERNAL, fn, 1, 0);
    *length = 0;
    *bytes = nullptr;
    pv_uint32_t n;
    int rc = read_length(cursor, end, &n);
    if (rc) return rc;
    if (n == 0) return 0;
    // read_length has already bounded n by the input that is left, so a forged length cannot ask
    // for more memory than the message itself holds.
    void *copy = std::malloc(n);
    if (copy == nullptr) return cas__no_memory(fn, n);
    std::memcpy(copy, *cursor, n);
    *cursor += n;
    *length = n;
    *bytes = copy;
    return 0;
}

// Works on its own pointer and moves the cursor only on success. The length returned is that of
// the converted text, which can differ from the length on the wire.
int cas__unmarshal_string(const pv_uint8_t **cursor, const pv_uint8_t *end, pv_uint32_t *length,
                          char **text) {
    if (cursor == nullptr || *cursor == nullptr || end == nullptr || length == nullptr ||
        text == nullptr)
        return cas__bad_param(CAS_E_INTERNAL, "cas__unmarshal_string", 1, 0);
    *length = 0;
    *text = nullptr;
    pv_uint32_t n;
    const pv_uint8_t *at = *cursor;
    int rc = read_length(&at, end, &n);
    if (rc) return rc;
    if (n == 0) {
        *cursor = at;
        return 0;
    }
    // The NUL must lie inside the field: the converter reads up to it.
    if (std::memchr(at, 0, n) == nullptr) return corrupt();
    char *local = nullptr;
    std::size_t len = 0;
    rc = cas__from_utf8(reinterpret_cast<const char *>(at), &local, &len);
    if (rc) return rc;
    // The length goes back in 32 bits, so a longer text is freed and refused instead of being
    // reported short.
    if (len > UINT32_MAX) {
        free_text(local);
        return cas__no_memory("cas__unmarshal_string", len);
    }
    *cursor = at + n;
    *length = static_cast<pv_uint32_t>(len);
    *text = local;
    return 0;
}

}  // extern "C"

// --- The reading loop every record and block shares ---

int cas__next_label(const pv_uint8_t **cursor, const pv_uint8_t *end, pv_uint16_t base,
                    pv_uint16_t *label) {
    *label = 0;
    // The label needs its own check, as read_length covers only the four bytes that follow it.
    if (end - *cursor < 2) return corrupt();
    *label = cas__unencode_16int(*cursor);
    *cursor += 2;
    // Labels must lie above the base of their block. As base is unsigned, label 0 is refused in
    // each block.
    if (*label <= base) return corrupt();
    return 0;
}

int cas__skip_unknown(const pv_uint8_t **cursor, const pv_uint8_t *end) {
    pv_uint32_t skip;
    int rc = cas__unmarshal_32int(cursor, end, &skip);
    if (rc) return rc;
    if (skip > static_cast<std::size_t>(end - *cursor)) return corrupt();
    *cursor += skip;
    return 0;
}

namespace {

// Whatever b held before is overwritten and not freed, so a field must be read into it only once.
// The duplicate checks in the two reading loops see to that.
int read_buffer(cas_kind kind, const pv_uint8_t **cursor, const pv_uint8_t *end,
                sec_buffer_desc *b) {
    pv_uint32_t n = 0;
    int rc;
    if (kind == cas_kind::str) {
        char *t = nullptr;
        rc = cas__unmarshal_string(cursor, end, &n, &t);
        b->value = t;
    } else {
        rc = cas__unmarshal_bytestream(cursor, end, &n, &b->value);
    }
    b->length = static_cast<pv_int32_t>(n);
    return rc;
}

}  // namespace

// dest is an untyped pointer, so the kind in the table must agree with the variable behind it; the
// compiler cannot check this.
int cas__read_field(const cas_field &f, const pv_uint8_t **p, const pv_uint8_t *end) {
    switch (f.kind) {
        case cas_kind::u32:
            return cas__unmarshal_32int(p, end, static_cast<pv_uint32_t *>(f.dest));
        case cas_kind::str:
        case cas_kind::bytes:
            return read_buffer(f.kind, p, end, static_cast<sec_buffer_desc *>(f.dest));
        case cas_kind::err:
            return cas__unmarshal_errblock(p, end, static_cast<cu_error_t **>(f.dest));
        case cas_kind::key:
            return cas__unmarshal_seckey(p, end, static_cast<hba_key_t *>(f.dest));
    }
    // Reached only when kind holds a value outside the cases above.
    return corrupt();
}

// Fields may come in any order and may be missing. A missing one is not reported and leaves its
// destination as it was, so the caller must set a starting value. The position is not handed back,
// since p is a copy.
int cas__read_fields(const pv_uint8_t *p, const pv_uint8_t *end, pv_uint16_t base,
                     pv_uint16_t end_label, const cas_field *fields, std::size_t count) {
    // One bit for each row of the table, so a table may not have more rows than an unsigned has
    // bits.
    unsigned seen = 0;
    while (p < end) {
        pv_uint16_t label;
        int rc = cas__next_label(&p, end, base, &label);
        if (rc) return rc;
        // Passing 0 as end_label means that no label ends the block, because cas__next_label never
        // accepts 0; the loop then stops at end.
        if (label == end_label) break;
        std::size_t i = 0;
        while (i < count && fields[i].label != label) ++i;
        if (i == count) {
            rc = cas__skip_unknown(&p, end);
            if (rc) return rc;
            continue;
        }
        // Refused before the read, because a second copy would replace the first buffer without
        // freeing it.
        if (seen & (1u << i)) return cas__set_error(CAS_E_BADARG, CAS_M_2651_109);
        seen |= 1u << i;
        rc = cas__read_field(fields[i], &p, end);
        if (rc) return rc;
    }
    return 0;
}

namespace {

// The parts of an error record as they are read.
struct err_parts {
    pv_uint32_t id = 0, set = 0, num = 0;
    sec_buffer_desc ffdc{}, cat{}, deflt{};
    cu_error_arg_t *args = nullptr;
    pv_uint32_t count = 0, filled = 0;
    bool have_count = false;
    // Runs on every exit from cas__unmarshal_errblock. Only the first filled arguments hold
    // anything, so that number is released, not the promised count. What build_record hands over
    // has been taken out of here by then.
    ~err_parts() {
        cas__wipe(&ffdc);
        cas__wipe(&cat);
        cas__wipe(&deflt);
        if (args != nullptr) cu_rel_error_args_1(args, filled);
    }
};

int read_arg(pv_uint16_t label, const pv_uint8_t **p, const pv_uint8_t *end, err_parts &e) {
    // The count sizes the array, so it must come before the first argument. With a count of 2, a
    // third argument is refused instead of being written past the end.
    if (!e.have_count || e.filled >= e.count) return cas__set_error(CAS_E_BADARG, CAS_M_2651_108);
    cu_error_arg_t a{};
    int rc = 0;
    pv_uint32_t v32 = 0;
    pv_uint64_t v64 = 0;
    switch (label) {
        case CAS_ERR_ARG_INT:
            rc = cas__unmarshal_32int(p, end, &v32);
            a.cu_arg_type = CU_ERROR_ARG_INT;
            a.cu_arg_value.cu_arg_int = static_cast<int>(v32);
            break;
        case CAS_ERR_ARG_LONG: {
            // 32 bits from a peer, 64 when our writer met a wider long.
            const pv_uint8_t *look = *p;
            pv_uint32_t n = 0;
            // Peeks at the length through a second pointer and leaves *p in place, because the
            // reader chosen next reads the length again.
            rc = read_length(&look, end, &n);
            if (rc == 0 && n == 8) {
                rc = cas__unmarshal_64int(p, end, &v64);
                a.cu_arg_value.cu_arg_long = static_cast<long>(v64);
            } else if (rc == 0) {
                rc = cas__unmarshal_32int(p, end, &v32);
                a.cu_arg_value.cu_arg_long = static_cast<int32_t>(v32);
            }
            a.cu_arg_type = CU_ERROR_ARG_LONG;
            break;
        }
        case CAS_ERR_ARG_LONG_LONG:
        case CAS_ERR_ARG_DOUBLE:
            rc = cas__unmarshal_64int(p, end, &v64);
            a.cu_arg_type =
                label == CAS_ERR_ARG_DOUBLE ? CU_ERROR_ARG_DOUBLE : CU_ERROR_ARG_LONG_LONG;
            a.cu_arg_value.cu_arg_long_long = static_cast<pv_int64_t>(v64);
            break;
        case CAS_ERR_ARG_STRING: {
            pv_uint32_t n = 0;
            char *t = nullptr;
            rc = cas__unmarshal_string(p, end, &n, &t);
            // A missing string renders as an empty one.
            if (rc == 0 && t == nullptr) {
                // Comes from the heap and is not a literal, since the string is freed later along
                // with the other arguments.
                t = static_cast<char *>(std::calloc(1, 1));
                if (t == nullptr) rc = cas__no_memory("cas__unmarshal_errblock", 1);
            }
            a.cu_arg_type = CU_ERROR_ARG_CHAR_STR;
            a.cu_arg_value.cu_arg_char_str = t;
            break;
        }
        default:  // CAS_ERR_ARG_POINTER
            rc = cas__unmarshal_32int(p, end, &v32);
            a.cu_arg_type = CU_ERROR_ARG_VOID_PTR;
            a.cu_arg_value.cu_arg_void_ptr = reinterpret_cast<void *>(std::uintptr_t{v32});
            break;
    }
    if (rc) return rc;
    // filled moves only after a complete read, so the destructor never meets a half-read argument.
    e.args[e.filled++] = a;
    return 0;
}

// A detached record that owns what was read. cu_apkg_error_1 would only
// lend it the parts (such a record never frees them, and this one outlives
// the reader), so a copying record is made with an empty text and then
// handed the parts: the common utilities free a copied record's strings and
// argument vector with free().
int build_record(err_parts &e, cu_error_t **out) {
    cu_error_t *rec = nullptr;
    int id = static_cast<int>(e.id);
    int rc = cu_pkg_error_1(&rec, id, static_cast<char *>(e.ffdc.value),
                            static_cast<char *>(e.cat.value), static_cast<int>(e.set),
                            static_cast<int>(e.num), "");
    // The record is used only if it carries the requested id and the empty text given above;
    // otherwise it is not the one asked for, and writing to it would damage a record others share.
    if (rc != id || rec == nullptr || rec->cu_error_id != id || rec->cu_msg_default == nullptr ||
        rec->cu_msg_default[0] != '\0') {
        // Not ours to release: the shared internal-failure record.
        return cas__internal("cu_pkg_error_1", rc, "cas__unmarshal_errblock");
    }
    // Without a default text on the wire the record keeps its empty one, so cu_msg_default is not
    // null either way.
    if (e.deflt.value != nullptr) {
        std::free(rec->cu_msg_default);
        rec->cu_msg_default = static_cast<char *>(e.deflt.value);
        // Emptied because the record owns the text now; otherwise err_parts would clear and free
        // it a second time.
        e.deflt = sec_buffer_desc{};
    }
    rec->cu_args = e.args;
    rec->cu_arg_cnt = e.filled;
    // The same handover for the arguments. The ffdc and catalog texts stay in e and are freed
    // there, as the record has its own copies.
    e.args = nullptr;
    e.filled = 0;
    *out = rec;
    return 0;
}

}  // namespace

extern "C" {

int cas__unmarshal_errblock(const pv_uint8_t **cursor, const pv_uint8_t *end, cu_error_t **error) {
    static const char fn[] = "cas__unmarshal_errblock";
    if (cursor == nullptr || *cursor == nullptr || end == nullptr || error == nullptr)
        return cas__bad_param(CAS_E_INTERNAL, fn, 1, 0);
    *error = nullptr;
    pv_uint32_t n;
    // Reading goes through a local pointer, so after a failure the caller's cursor is still where
    // it was.
    const pv_uint8_t *p = *cursor;
    int rc = read_length(&p, end, &n);
    if (rc) return rc;
    const pv_uint8_t *block_end = p + n;
    if (n == 0) {
        cu_pkg_no_error_1(error);
        *cursor = block_end;
        return 0;
    }
    // Declared before any field is read, so each early return below frees the parts gathered so
    // far.
    err_parts e;
    const cas_field fixed[] = {
        {CAS_ERR_ID, cas_kind::u32, &e.id},       {CAS_ERR_FFDC_ID, cas_kind::str, &e.ffdc},
        {CAS_ERR_CATALOG, cas_kind::str, &e.cat}, {CAS_ERR_SET, cas_kind::u32, &e.set},
        {CAS_ERR_NUMBER, cas_kind::u32, &e.num},  {CAS_ERR_DEFAULT, cas_kind::str, &e.deflt},
    };
    // Arguments may repeat and need the count, so this block has its own loop instead of using
    // cas__read_fields. The six single fields still go through a table and one bit each.
    unsigned seen = 0;
    while (p < block_end) {
        pv_uint16_t label;
        rc = cas__next_label(&p, block_end, CAS_ERR_BASE, &label);
        if (rc) return rc;
        // Takes every label in this range as an argument, so a new label placed inside it would go
        // to read_arg and be read as a pointer by its default case.
        if (label >= CAS_ERR_ARG_INT && label <= CAS_ERR_ARG_POINTER) {
            rc = read_arg(label, &p, block_end, e);
        } else if (label == CAS_ERR_ARG_COUNT) {
            if (e.have_count) return cas__set_error(CAS_E_BADARG, CAS_M_2651_109);
            // The count is checked against the input left before any memory is taken: with 20
            // bytes after it, 20 / 6 allows at most 3 arguments.
            rc = cas__unmarshal_32int(&p, block_end, &e.count);
            if (rc) return rc;
            // Every argument field takes at least its 6-byte head.
            if (e.count > static_cast<std::size_t>(block_end - p) / CAS_FIELD_HEAD)
                return corrupt();
            e.have_count = true;
            // A count of 0 leaves args null, and read_arg then refuses any argument that follows.
            if (e.count) {
                e.args =
                    static_cast<cu_error_arg_t *>(std::calloc(e.count, sizeof(cu_error_arg_t)));
                if (e.args == nullptr)
                    return cas__no_memory(fn, std::size_t{e.count} * sizeof(cu_error_arg_t));
            }
        } else {
            std::size_t i = 0;
            while (i < std::size(fixed) && fixed[i].label != label) ++i;
            if (i == std::size(fixed)) {
                rc = cas__skip_unknown(&p, block_end);
            } else if (seen & (1u << i)) {
                return cas__set_error(CAS_E_BADARG, CAS_M_2651_109);
            } else {
                seen |= 1u << i;
                rc = cas__read_field(fixed[i], &p, block_end);
            }
        }
        if (rc) return rc;
    }
    // Rendering reads every argument the count promised.
    if (e.filled < e.count) return cas__set_error(CAS_E_BADARG, CAS_M_2651_104);
    // Last step that can fail, so error is set and the cursor moved only for a complete record.
    rc = build_record(e, error);
    if (rc) return rc;
    *cursor = block_end;
    return 0;
}

// Reads straight into key, so after a failure key may already hold bytes that the caller has to
// wipe. The cursor moves only on success.
int cas__unmarshal_seckey(const pv_uint8_t **cursor, const pv_uint8_t *end, hba_key_t *key) {
    if (cursor == nullptr || *cursor == nullptr || end == nullptr || key == nullptr)
        return cas__bad_param(CAS_E_INTERNAL, "cas__unmarshal_seckey", 1, 0);
    pv_uint32_t n;
    const pv_uint8_t *p = *cursor;
    int rc = read_length(&p, end, &n);
    if (rc) return rc;
    const cas_field fields[] = {{CAS_KEY_TYPE, cas_kind::u32, &key->key_type},
                                {CAS_KEY_BYTES, cas_kind::bytes, &key->key_secret}};
    // The end label is 0, so the block is bounded by its length alone. A missing type or key is
    // not an error here and leaves that member of key unchanged.
    rc = cas__read_fields(p, p + n, CAS_KEY_BASE, 0, fields, std::size(fields));
    if (rc) return rc;
    *cursor = p + n;
    return 0;
}

}  // extern "C"
