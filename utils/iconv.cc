// Code-set conversion between a client code set and UTF-8 through UCS-2.
//
// Each conversion runs in two steps over a UCS-2 buffer of the handle: the
// first step is where client bytes that cannot be converted become byte
// escapes (on the way to UTF-8), the second where units the client code set
// lacks become extended escapes (on the way to the client). Round-trip
// checks make sure that whatever is converted plainly converts back to the
// same bytes or units; what does not is escaped instead.
//
// Internal functions return 0 or an errno value and advance the positions
// they are given by what they consumed and produced.
#include <errno.h>
#include <iconv.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <pv/cu.h>

#include "iconv_internal.h"
#include "mem.h"

namespace pv::cu {

// Sorted by name once, at the first open.
cu_codeset_index_entry cu_codesets_index[cu_codeset_index_elements] = {
    {"UTF-8", 0},      {"ISO-8859-1", 1}, {"ISO-8859-2", 2},   {"ISO-8859-3", 3},
    {"ISO-8859-4", 4}, {"ISO-8859-5", 5}, {"ISO-8859-6", 6},   {"ISO-8859-7", 7},
    {"ISO-8859-8", 8}, {"ISO-8859-9", 9}, {"ISO-8859-13", 13}, {"ISO-8859-15", 15},
};

const cu_codeset_info cu_codesets_info[cu_codeset_info_elements] = {
    {0, 0x3, 1, 8, 1, 8, 0},  {1, 0x2, 2, 8, 1, 8, 0},  {2, 0x2, 2, 8, 1, 8, 0},
    {3, 0x2, 3, 8, 1, 8, 0},  {4, 0x2, 2, 8, 1, 8, 0},  {5, 0x2, 3, 8, 1, 8, 0},
    {6, 0x2, 2, 8, 1, 8, 0},  {7, 0x2, 3, 8, 1, 8, 0},  {8, 0x2, 3, 8, 1, 8, 0},
    {9, 0x2, 2, 8, 1, 8, 0},  {10, 0x2, 6, 8, 1, 8, 0}, {11, 0x2, 6, 8, 1, 8, 0},
    {12, 0x2, 6, 8, 1, 8, 0}, {13, 0x2, 6, 8, 1, 8, 0}, {14, 0x2, 6, 8, 1, 8, 0},
    {15, 0x2, 3, 8, 1, 8, 0}, {16, 0x2, 2, 8, 2, 8, 0}, {17, 0x2, 2, 8, 2, 8, 0},
    {18, 0x0, 2, 8, 2, 8, 0}, {19, 0x2, 2, 8, 2, 8, 0},
};

}  // namespace pv::cu

using namespace pv::cu;

struct cu_iconv_state {
    iconv_t cd_main;
    iconv_t cd_reverse;
    iconv_t cd_utf8;
    char *rtrip_buf;  // scratch of the round-trip checks
    std::size_t rtrip_size;
    char *ucs2_buf;  // between the two steps
    std::size_t ucs2_size;
    int codeset_index;  // in cu_codesets_info, or -1 for an unlisted code set
};

namespace {

const iconv_t kNoDescriptor = reinterpret_cast<iconv_t>(-1);
constexpr std::size_t kRtripSize = 40;
constexpr std::size_t kUcs2Size = 80;
constexpr std::uint16_t kEscapeUnit = 0xFFFF;
constexpr std::uint16_t kReplacementUnit = 0xFFFD;
constexpr std::size_t kMaxEscapeBytes = 15;
constexpr std::size_t kExtEscapeChars = 8;  // "<U+XXXX>"

constexpr int kNoMemory = 15;
constexpr int kNoResource = 16;
constexpr int kInvalid = 17;
constexpr int kUnsupported = 18;
constexpr int kIncomplete = 19;
constexpr int kTooBig = 20;
constexpr int kIllegal = 24;

[[noreturn]] void fatal(const char *what) {
    std::fprintf(stderr, "libpv_cu: assertion failed: %s\n", what);
    std::abort();
}

pthread_once_t cu_iconv_module_once_ctrl = PTHREAD_ONCE_INIT;

int cu_codeset_index_compare(const void *a, const void *b) {
    return std::strcmp(static_cast<const cu_codeset_index_entry *>(a)->name,
                       static_cast<const cu_codeset_index_entry *>(b)->name);
}

void cu_iconv_module_init() {
    for (int i = 0; i < cu_codeset_info_elements; ++i)
        if (cu_codesets_info[i].codeset_index != i) fatal("cu_codesets_info[i].codeset_index == i");
    std::qsort(cu_codesets_index, cu_codeset_index_elements, sizeof(cu_codeset_index_entry),
               cu_codeset_index_compare);
}

std::uint16_t unit_at(const char *p) {
    std::uint16_t u;
    std::memcpy(&u, p, 2);
    return u;
}

void put_unit(char *p, std::uint16_t u) { std::memcpy(p, &u, 2); }

int run_iconv(iconv_t cd, const char **in, std::size_t *in_left, char **out,
              std::size_t *out_left) {
    char *p = const_cast<char *>(*in);
    std::size_t r = iconv(cd, &p, in_left, out, out_left);
    *in = p;
    return r == static_cast<std::size_t>(-1) ? errno : 0;
}

// The listed code sets keep no shift state, so their descriptors need
// neither resets nor flushes; any other code set might.
bool stateless(const cu_iconv_state *st) { return st->codeset_index >= 0; }

// Converts a whole piece into out, which must hold all of it; the bytes
// written, or -1 when iconv refused anything.
long convert_piece(const cu_iconv_state *st, iconv_t cd, const char *in, std::size_t n, char *out,
                   std::size_t room) {
    if (!stateless(st)) iconv(cd, nullptr, nullptr, nullptr, nullptr);
    const char *p = in;
    char *o = out;
    std::size_t left = n, o_left = room;
    if (run_iconv(cd, &p, &left, &o, &o_left) != 0 || left != 0) return -1;
    if (!stateless(st) && iconv(cd, nullptr, nullptr, &o, &o_left) == static_cast<std::size_t>(-1))
        return -1;
    return o - out;
}

int hex_digit(unsigned c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;  // lower case makes plain text
}

// An extended escape names a unit that may stand in UTF-8: neither NUL (a
// client must never find a NUL inside its string) nor half of a surrogate.
bool decodable_unit(unsigned v) { return v != 0 && (v < 0xD800 || v > 0xDFFF); }

// Where an extended escape starts in a sequence of characters read by at().
enum class EscapeMatch { none, complete, cut };
template <typename At>
EscapeMatch match_ext_escape(At at, std::size_t left, unsigned *value) {
    static const char head[] = "<U+";
    unsigned v = 0;
    for (std::size_t k = 0; k < kExtEscapeChars; ++k) {
        if (k == left) return EscapeMatch::cut;
        unsigned c = at(k);
        if (k < 3) {
            if (c != static_cast<unsigned char>(head[k])) return EscapeMatch::none;
        } else if (k < 7) {
            int d = hex_digit(c);
            if (d < 0) return EscapeMatch::none;
            v = v * 16 + static_cast<unsigned>(d);
        } else if (c != '>') {
            return EscapeMatch::none;
        }
    }
    if (!decodable_unit(v)) return EscapeMatch::none;
    *value = v;
    return EscapeMatch::complete;
}

EscapeMatch ext_escape_in_bytes(const unsigned char *p, std::size_t left) {
    unsigned v;
    return match_ext_escape([p](std::size_t k) { return static_cast<unsigned>(p[k]); }, left, &v);
}

// The first extended escape among the units: its byte offset, or the length
// when there is none.
std::size_t find_ext_esc_in_ucs2(const char *units, std::size_t bytes, EscapeMatch *kind,
                                 unsigned *value) {
    std::size_t count = bytes / 2;
    for (std::size_t i = 0; i < count; ++i) {
        if (unit_at(units + 2 * i) != '<') continue;
        const char *at = units + 2 * i;
        EscapeMatch m = match_ext_escape(
            [at](std::size_t k) { return unsigned{unit_at(at + 2 * k)}; }, count - i, value);
        if (m != EscapeMatch::none) {
            *kind = m;
            return 2 * i;
        }
    }
    *kind = EscapeMatch::none;
    return bytes;
}

std::size_t find_esc_in_ucs2(const char *units, std::size_t bytes) {
    for (std::size_t i = 0; i + 1 < bytes; i += 2)
        if (unit_at(units + i) == kEscapeUnit) return i;
    return bytes;
}

const char *find_esc_in_utf8(const char *p, std::size_t n) {
    const char *end = p + n;
    while (n >= 3) {
        const void *hit = std::memchr(p, 0xEF, n - 2);
        if (hit == nullptr) return nullptr;
        const auto *q = static_cast<const unsigned char *>(hit);
        if (q[1] == 0xBF && q[2] == 0xBF) return reinterpret_cast<const char *>(q);
        p = reinterpret_cast<const char *>(q + 1);
        n = static_cast<std::size_t>(end - p);
    }
    return nullptr;
}

// The length of the well-formed UTF-8 character at p (no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8_char_length(const unsigned char *p, std::size_t n) {
    unsigned c = p[0];
    std::size_t len;
    unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (n < len) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if ((p[k] & 0xC0) != 0x80) return 0;
    return len;
}

// Plain-text scans: the offset of the first byte at or above 0x80 (or of
// the first '<' when find_lt), or n; when dst is not null the bytes before
// that offset are copied there on the way, so that text which passes
// through unchanged is read once.

std::size_t scan_copy_bytes(const unsigned char *p, unsigned char *dst, std::size_t n,
                            bool find_lt) {
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = p[i];
        if (c >= 0x80 || (find_lt && c == '<')) return i;
        if (dst != nullptr) dst[i] = c;
    }
    return n;
}

#if defined(__x86_64__)
// Blocks of 16 (or 32) bytes; a short rest is done as one block that
// overlaps the bytes before it. Without find_lt the second test compares
// with 0xFF, which the high-bit test finds anyway.
template <bool Copy>
std::size_t scan_copy_sse2_t(const unsigned char *p, unsigned char *dst, std::size_t n,
                             bool find_lt) {
    if (n < 16) return scan_copy_bytes(p, Copy ? dst : nullptr, n, find_lt);
    const __m128i stop = _mm_set1_epi8(find_lt ? '<' : '\xFF');
    std::size_t i = 0;
    unsigned m = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        m = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(a, _mm_cmpeq_epi8(a, stop))));
        if (m != 0) break;
        if (Copy) _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), a);
    }
    if (m == 0 && i < n) {
        i = n - 16;
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        m = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(a, _mm_cmpeq_epi8(a, stop))));
        if (m == 0 && Copy) _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), a);
    }
    if (m == 0) return n;
    std::size_t k = i + static_cast<std::size_t>(__builtin_ctz(m));
    if (Copy) std::memcpy(dst + i, p + i, k - i);
    return k;
}

std::size_t scan_copy_sse2(const unsigned char *p, unsigned char *dst, std::size_t n,
                           bool find_lt) {
    return dst != nullptr ? scan_copy_sse2_t<true>(p, dst, n, find_lt)
                          : scan_copy_sse2_t<false>(p, dst, n, find_lt);
}

template <bool Copy>
__attribute__((target("avx2"))) std::size_t scan_copy_avx2_t(const unsigned char *p,
                                                             unsigned char *dst, std::size_t n,
                                                             bool find_lt) {
    if (n < 32) return scan_copy_sse2_t<Copy>(p, dst, n, find_lt);
    const __m256i stop = _mm256_set1_epi8(find_lt ? '<' : '\xFF');
    std::size_t i = 0;
    unsigned m = 0;
    for (; i + 64 <= n; i += 64) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i + 32));
        __m256i hit = _mm256_or_si256(
            _mm256_or_si256(a, b),
            _mm256_or_si256(_mm256_cmpeq_epi8(a, stop), _mm256_cmpeq_epi8(b, stop)));
        if (!_mm256_testz_si256(hit, _mm256_set1_epi8('\x80'))) break;
        if (Copy) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), a);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i + 32), b);
        }
    }
    for (; i + 32 <= n; i += 32) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i));
        m = static_cast<unsigned>(
            _mm256_movemask_epi8(_mm256_or_si256(a, _mm256_cmpeq_epi8(a, stop))));
        if (m != 0) break;
        if (Copy) _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), a);
    }
    if (m == 0 && i < n) {
        i = n - 32;
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i));
        m = static_cast<unsigned>(
            _mm256_movemask_epi8(_mm256_or_si256(a, _mm256_cmpeq_epi8(a, stop))));
        if (m == 0 && Copy) _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), a);
    }
    if (m == 0) return n;
    std::size_t k = i + static_cast<std::size_t>(__builtin_ctz(m));
    if (Copy) std::memcpy(dst + i, p + i, k - i);
    return k;
}

__attribute__((target("avx2"))) std::size_t scan_copy_avx2(const unsigned char *p,
                                                           unsigned char *dst, std::size_t n,
                                                           bool find_lt) {
    return dst != nullptr ? scan_copy_avx2_t<true>(p, dst, n, find_lt)
                          : scan_copy_avx2_t<false>(p, dst, n, find_lt);
}

ScanCopy pick_scan_copy() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? scan_copy_avx2 : scan_copy_sse2;
}
#else
ScanCopy pick_scan_copy() { return scan_copy_bytes; }
#endif

std::atomic<ScanCopy> scan_copy_fn{nullptr};

}  // namespace

int pv::cu::scan_copy_variants(ScanCopy *out) {
    int n = 0;
    out[n++] = scan_copy_bytes;
#if defined(__x86_64__)
    out[n++] = scan_copy_sse2;
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) out[n++] = scan_copy_avx2;
#endif
    return n;
}

namespace {

inline __attribute__((always_inline)) std::size_t scan_copy(const char *text, char *dst,
                                                            std::size_t n, bool find_lt) {
    ScanCopy f = scan_copy_fn.load(std::memory_order_relaxed);
    if (f == nullptr) {
        f = pick_scan_copy();
        scan_copy_fn.store(f, std::memory_order_relaxed);
    }
    return f(reinterpret_cast<const unsigned char *>(text), reinterpret_cast<unsigned char *>(dst),
             n, find_lt);
}

bool plain_candidate(const cu_iconv_t *cd) {
    return (cd->cui_codeset_flags & (CU_CODESET_UTF8 | CU_CODESET_ASCII_COMPATIBLE)) != 0;
}

// Client text on its way to UTF-8 may hold extended escapes, which the
// conversion decodes; it must not pass unchanged.
bool stops_at_lt(const cu_iconv_t *cd) { return (cd->cui_iconv_flags & CU_ICONV_TO_CLIENT) == 0; }

// The pass-through test from offset i on, where a plain scan stopped.
bool pass_through_rest(const cu_iconv_t *cd, const char *text, std::size_t n, bool buffer,
                       std::size_t i) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    bool utf8 = (cd->cui_codeset_flags & CU_CODESET_UTF8) != 0;
    bool find_lt = stops_at_lt(cd);
    for (;;) {
        if (i == n) return true;
        if (p[i] == '<') {
            EscapeMatch m = ext_escape_in_bytes(p + i, n - i);
            if (m == EscapeMatch::complete || (buffer && m == EscapeMatch::cut)) return false;
            ++i;
        } else {
            if (!utf8) return false;
            std::size_t len = utf8_char_length(p + i, n - i);
            if (len == 0) return false;  // malformed, or cut at the end of a buffer
            if (len == 3 && p[i] == 0xEF && p[i + 1] == 0xBF && p[i + 2] == 0xBF) return false;
            i += len;
        }
        i += scan_copy(text + i, nullptr, n - i, find_lt);
    }
}

}  // namespace

namespace pv::cu {

bool pass_through(const cu_iconv_t *cd, const char *text, std::size_t n, bool buffer) {
    if (!plain_candidate(cd)) return false;
    return pass_through_rest(cd, text, n, buffer, scan_copy(text, nullptr, n, stops_at_lt(cd)));
}

}  // namespace pv::cu

namespace {

bool to_client(const cu_iconv_t *cd) { return (cd->cui_iconv_flags & CU_ICONV_TO_CLIENT) != 0; }
bool no_ext(const cu_iconv_t *cd) { return (cd->cui_iconv_flags & CU_ICONV_NO_EXT_ESCAPES) != 0; }
bool utf8_client(const cu_iconv_t *cd) { return (cd->cui_codeset_flags & CU_CODESET_UTF8) != 0; }

// Makes *buf at least want bytes; a failed growth keeps the old buffer.
void grow(char **buf, std::size_t *size, std::size_t want) {
    if (*size >= want) return;
    char *bigger = static_cast<char *>(mem_alloc(want));
    if (bigger == nullptr) return;
    mem_free(*buf);
    *buf = bigger;
    *size = want;
}

// Writes n raw client bytes as byte escapes (one U+FFFD for an unlisted code
// set). On E2BIG the whole escapes written before stay, and *done says how
// many bytes they carry.
int client_to_ucs2_esc(const cu_iconv_t *cd, const char *bytes, std::size_t n, char **out,
                       std::size_t *out_left, std::size_t *done) {
    *done = 0;
    if (n < 1) return EBADF;
    int index = cd->cui_conv_state_p->codeset_index;
    if (index < 0) {
        if (*out_left < 2) return E2BIG;
        put_unit(*out, kReplacementUnit);
        *out += 2;
        *out_left -= 2;
        *done = n;
        return 0;
    }
    while (*done < n) {
        std::size_t k = n - *done < kMaxEscapeBytes ? n - *done : kMaxEscapeBytes;
        if (*out_left < 4 + 2 * k) return E2BIG;
        put_unit(*out, kEscapeUnit);
        put_unit(*out + 2, static_cast<std::uint16_t>(index * 16 + static_cast<int>(k)));
        for (std::size_t j = 0; j < k; ++j)
            put_unit(*out + 4 + 2 * j, static_cast<unsigned char>(bytes[*done + j]));
        *out += 4 + 2 * k;
        *out_left -= 4 + 2 * k;
        *done += k;
    }
    return 0;
}

// The byte escape writer over the input: consumes what it escaped.
int escape_input(const cu_iconv_t *cd, const char **in, std::size_t *in_left, std::size_t n,
                 char **out, std::size_t *out_left) {
    if (n > *in_left) return EBADF;
    std::size_t done;
    int e = client_to_ucs2_esc(cd, *in, n, out, out_left, &done);
    *in += done;
    *in_left -= done;
    return e;
}

int copy_out(const char *src, std::size_t n, char **out, std::size_t *out_left) {
    if (*out_left < n) return E2BIG;
    std::memcpy(*out, src, n);
    *out += n;
    *out_left -= n;
    return 0;
}

// Round-trip check of a piece of client text (piece, consumed bytes) whose
// units iconv wrote from unit_start up to *out. When the units do not give
// back the same bytes the piece is done again character by character, and
// each character that does not come back unchanged is byte-escaped. *done is
// how much of the piece is finished.
int cu_iconv_client_rtrip_check(cu_iconv_t *cd, const char *piece, std::size_t consumed,
                                char *unit_start, char **out, std::size_t *out_left,
                                std::size_t *done) {
    cu_iconv_state *st = cd->cui_conv_state_p;
    *done = consumed;
    if (consumed == 0) return 0;
    std::size_t units = static_cast<std::size_t>(*out - unit_start);
    grow(&st->rtrip_buf, &st->rtrip_size, consumed);
    long back = convert_piece(st, st->cd_reverse, unit_start, units, st->rtrip_buf, st->rtrip_size);
    if (back == static_cast<long>(consumed) && std::memcmp(st->rtrip_buf, piece, consumed) == 0)
        return 0;

    *out_left += units;
    *out = unit_start;
    *done = 0;
    std::mbstate_t state{};
    while (*done < consumed) {
        const char *ch = piece + *done;
        std::size_t left = consumed - *done;
        std::size_t len = std::mbrlen(ch, left, &state);
        if (len == 0) len = 1;  // the NUL
        char units_buf[64], bytes_buf[64];
        long nu = -1, nb = -1;
        if (len == static_cast<std::size_t>(-1) || len == static_cast<std::size_t>(-2)) {
            state = std::mbstate_t{};
            len = 1;  // not a character of the locale: escaped at once
        } else {
            nu = convert_piece(st, st->cd_main, ch, len, units_buf, sizeof units_buf);
            if (nu > 0)
                nb = convert_piece(st, st->cd_reverse, units_buf, nu, bytes_buf, sizeof bytes_buf);
        }
        int e;
        if (nu > 0 && nb == static_cast<long>(len) && std::memcmp(bytes_buf, ch, len) == 0) {
            e = copy_out(units_buf, static_cast<std::size_t>(nu), out, out_left);
        } else {
            // Refused, empty or changed on the way back: the bytes travel
            // as they are.
            std::size_t escaped;
            char *mark = *out;
            std::size_t mark_left = *out_left;
            e = client_to_ucs2_esc(cd, ch, len, out, out_left, &escaped);
            if (e != 0) {
                *out = mark;  // a character is escaped whole or not at all
                *out_left = mark_left;
            }
        }
        if (e != 0) return e;
        *done += len;
    }
    return 0;
}

// Step 1 on the way to UTF-8: client text into UCS-2.
int cu_iconv_client_to_ucs2(cu_iconv_t *cd, const char **in, std::size_t *in_left, char **out,
                            std::size_t *out_left) {
    cu_iconv_state *st = cd->cui_conv_state_p;
    // The next U+FFFF is looked for again only once it has been passed, so
    // that text with many bad bytes is still scanned once.
    const char *esc = nullptr;
    bool esc_known = false;
    while (*in_left > 0) {
        std::size_t pass = *in_left;
        bool cut = false;
        if (utf8_client(cd)) {
            // A literal U+FFFF must never be taken for the start of an escape.
            if (!esc_known || (esc != nullptr && esc < *in)) {
                esc = find_esc_in_utf8(*in, *in_left);
                esc_known = true;
            }
            if (esc == *in) {
                int e = escape_input(cd, in, in_left, 3, out, out_left);
                if (e != 0) return e;
                continue;
            }
            if (esc != nullptr) {
                pass = static_cast<std::size_t>(esc - *in);
                cut = true;
            }
        }
        const char *piece = *in;
        char *unit_start = *out;
        std::size_t left = pass;
        const char *p = piece;
        int e = run_iconv(st->cd_main, &p, &left, out, out_left);
        std::size_t done;
        int r =
            cu_iconv_client_rtrip_check(cd, piece, pass - left, unit_start, out, out_left, &done);
        *in += done;
        *in_left -= done;
        if (r != 0) return r;
        // An incomplete character before a cut is no character at all.
        if (e == EILSEQ || (e == EINVAL && cut)) {
            e = escape_input(cd, in, in_left, 1, out, out_left);
            if (e != 0) return e;
            continue;
        }
        if (e != 0) return e;
    }
    return 0;
}

// Step 2 on the way to UTF-8: units into UTF-8, extended escapes decoded.
// final: the units end here for good, so an escape that their end cuts is
// plain text (a redone pass ends where the first try had already read on).
int cu_iconv_ucs2_to_utf8(cu_iconv_t *cd, const char **in, std::size_t *in_left, char **out,
                          std::size_t *out_left, bool final) {
    cu_iconv_state *st = cd->cui_conv_state_p;
    while (*in_left >= 2) {
        EscapeMatch kind;
        unsigned value = 0;
        std::size_t at = find_ext_esc_in_ucs2(*in, *in_left, &kind, &value);
        if (kind == EscapeMatch::cut && final) {
            kind = EscapeMatch::none;
            at = *in_left;
        }
        if (at > 0) {
            std::size_t left = at;
            const char *p = *in;
            int e = run_iconv(st->cd_utf8, &p, &left, out, out_left);
            *in_left -= at - left;
            *in = p;
            if (e != 0) return e;
        }
        if (kind == EscapeMatch::none) break;
        if (kind == EscapeMatch::cut) return EINVAL;
        if (no_ext(cd)) return EILSEQ;
        char unit[2];
        put_unit(unit, static_cast<std::uint16_t>(value));
        const char *p = unit;
        std::size_t left = 2;
        int e = run_iconv(st->cd_utf8, &p, &left, out, out_left);
        if (e != 0) return e;
        *in += 2 * kExtEscapeChars;
        *in_left -= 2 * kExtEscapeChars;
    }
    return *in_left == 0 ? 0 : EINVAL;
}

// Writes one unit as an extended escape in the client code set; on failure
// nothing is written.
int cu_iconv_ucs2_to_client_ext_esc(cu_iconv_t *cd, std::uint16_t unit, char **out,
                                    std::size_t *out_left) {
    if (no_ext(cd)) return EILSEQ;
    static const char hex[] = "0123456789ABCDEF";
    char text[2 * kExtEscapeChars];
    const char chars[kExtEscapeChars] = {'<',
                                         'U',
                                         '+',
                                         hex[(unit >> 12) & 0xF],
                                         hex[(unit >> 8) & 0xF],
                                         hex[(unit >> 4) & 0xF],
                                         hex[unit & 0xF],
                                         '>'};
    for (std::size_t k = 0; k < kExtEscapeChars; ++k)
        put_unit(text + 2 * k, static_cast<unsigned char>(chars[k]));
    iconv_t main = cd->cui_conv_state_p->cd_main;
    const char *p = text;
    std::size_t left = sizeof text;
    char *mark = *out;
    std::size_t mark_left = *out_left;
    int e = run_iconv(main, &p, &left, out, out_left);
    if (e == 0 && !stateless(cd->cui_conv_state_p) &&
        iconv(main, nullptr, nullptr, out, out_left) == static_cast<std::size_t>(-1))
        e = errno;
    if (e != 0) {
        *out = mark;
        *out_left = mark_left;
    }
    return e;
}

// Round-trip check of units (piece, consumed bytes) that iconv wrote into
// client bytes from byte_start up to *out. When they do not give back the same
// units, the piece is done again unit by unit and each unit that does not
// come back unchanged is written as an extended escape.
int cu_iconv_ucs2_rtrip_check(cu_iconv_t *cd, const char *piece, std::size_t consumed,
                              char *byte_start, char **out, std::size_t *out_left,
                              std::size_t *done) {
    cu_iconv_state *st = cd->cui_conv_state_p;
    *done = consumed;
    if (consumed == 0) return 0;
    std::size_t bytes = static_cast<std::size_t>(*out - byte_start);
    grow(&st->rtrip_buf, &st->rtrip_size, consumed);
    long back = convert_piece(st, st->cd_reverse, byte_start, bytes, st->rtrip_buf, st->rtrip_size);
    if (back == static_cast<long>(consumed) && std::memcmp(st->rtrip_buf, piece, consumed) == 0)
        return 0;

    *out_left += bytes;
    *out = byte_start;
    *done = 0;
    while (*done + 2 <= consumed) {
        const char *unit = piece + *done;
        char bytes_buf[32], units_buf[32];
        long nb = convert_piece(st, st->cd_main, unit, 2, bytes_buf, sizeof bytes_buf);
        long nu =
            nb > 0 ? convert_piece(st, st->cd_reverse, bytes_buf, nb, units_buf, sizeof units_buf)
                   : -1;
        int e;
        if (nu == 2 && std::memcmp(units_buf, unit, 2) == 0)
            e = copy_out(bytes_buf, static_cast<std::size_t>(nb), out, out_left);
        else
            e = cu_iconv_ucs2_to_client_ext_esc(cd, unit_at(unit), out, out_left);
        if (e != 0) return e;
        *done += 2;
    }
    return 0;
}

// A byte escape at the start of the units: raw bytes again for the code set
// it came from, else one extended escape per unit. Either way it is written
// whole or not at all. final: the units end here for good (a redone pass).
int cu_iconv_esc_ucs2_to_client(cu_iconv_t *cd, const char **in, std::size_t *in_left, char **out,
                                std::size_t *out_left, bool final) {
    unsigned header = *in_left >= 4 ? unit_at(*in + 2) : 0;
    std::size_t n = header % 16;
    std::size_t total = 4 + 2 * n;
    // A zero unit is never part of an escape of ours, and it may be the
    // string's own NUL: taking it into the escape would leave the result
    // unterminated. Only the U+FFFF is shown then, and the rest converts as
    // it stands. A redone pass ends where the first one stopped, so an
    // escape that its end cuts is one that the first pass showed that way.
    bool zero;
    if (*in_left < total) {
        if (!final) return EINVAL;
        zero = true;
    } else {
        zero = header == 0;
        for (std::size_t j = 0; !zero && j < n; ++j) zero = unit_at(*in + 4 + 2 * j) == 0;
    }
    if (zero) {
        int e = cu_iconv_ucs2_to_client_ext_esc(cd, kEscapeUnit, out, out_left);
        if (e != 0) return e;
        *in += 2;
        *in_left -= 2;
        return 0;
    }
    int index = cd->cui_conv_state_p->codeset_index;
    // Units above a byte are no escape of ours: they stay visible as
    // extended escapes.
    bool raw = n > 0 && index >= 0 && static_cast<int>(header / 16) == index;
    for (std::size_t j = 0; raw && j < n; ++j) raw = unit_at(*in + 4 + 2 * j) <= 0xFF;
    if (raw) {
        if (*out_left < n) return E2BIG;
        for (std::size_t j = 0; j < n; ++j) (*out)[j] = static_cast<char>(unit_at(*in + 4 + 2 * j));
        *out += n;
        *out_left -= n;
    } else {
        // Each extended escape takes at most 8 characters of 4 bytes.
        char shown[(2 + kMaxEscapeBytes) * kExtEscapeChars * 4];
        char *o = shown;
        std::size_t o_left = sizeof shown;
        for (std::size_t j = 0; j < total / 2; ++j) {
            int e = cu_iconv_ucs2_to_client_ext_esc(cd, unit_at(*in + 2 * j), &o, &o_left);
            if (e != 0) return e;
        }
        int e = copy_out(shown, static_cast<std::size_t>(o - shown), out, out_left);
        if (e != 0) return e;
    }
    *in += total;
    *in_left -= total;
    return 0;
}

// Step 2 on the way to the client: units into client bytes. final: the
// units end here for good (a redone pass).
int cu_iconv_ucs2_to_client(cu_iconv_t *cd, const char **in, std::size_t *in_left, char **out,
                            std::size_t *out_left, bool final) {
    cu_iconv_state *st = cd->cui_conv_state_p;
    const char *esc = nullptr;  // the next U+FFFF, or the end
    while (*in_left >= 2) {
        if (esc == nullptr || esc < *in) esc = *in + find_esc_in_ucs2(*in, *in_left);
        std::size_t at = static_cast<std::size_t>(esc - *in);
        if (at == 0) {
            int e = cu_iconv_esc_ucs2_to_client(cd, in, in_left, out, out_left, final);
            if (e != 0) return e;
            continue;
        }
        const char *piece = *in;
        char *byte_start = *out;
        const char *p = piece;
        std::size_t left = at - at % 2;
        std::size_t pass = left;
        int e = run_iconv(st->cd_main, &p, &left, out, out_left);
        std::size_t done;
        int r = cu_iconv_ucs2_rtrip_check(cd, piece, pass - left, byte_start, out, out_left, &done);
        *in += done;
        *in_left -= done;
        if (r != 0) return r;
        if (e == EILSEQ) {
            e = cu_iconv_ucs2_to_client_ext_esc(cd, unit_at(*in), out, out_left);
            if (e != 0) return e;
            *in += 2;
            *in_left -= 2;
            continue;
        }
        if (e != 0) return e;
    }
    return *in_left == 0 ? 0 : EINVAL;
}

// Step 1 on the way to the client: UTF-8 into units.
int cu_iconv_utf8_to_ucs2(cu_iconv_t *cd, const char **in, std::size_t *in_left, char **out,
                          std::size_t *out_left) {
    return run_iconv(cd->cui_conv_state_p->cd_utf8, in, in_left, out, out_left);
}

// The two steps over the handle's UCS-2 buffer (cu_iconv_client_to_utf8 and
// cu_iconv_utf8_to_client in one). When step 2 cannot take all that step 1
// produced, the pass is done again with step 1 limited to the units step 2
// took, so that the input position matches the output written.
int two_step(cu_iconv_t *cd, const char **in, std::size_t *in_left, char **out,
             std::size_t *out_left) {
    if (*in == nullptr || *in_left == 0) return 0;
    if (*out == nullptr || *out_left == 0) return E2BIG;
    cu_iconv_state *st = cd->cui_conv_state_p;
    bool client = to_client(cd);
    if (*in_left <= SIZE_MAX / 2) grow(&st->ucs2_buf, &st->ucs2_size, 2 * *in_left);
    const std::size_t full = st->ucs2_size;
    std::size_t capacity = full;
    bool reduced = false, stop_after = false;
    int remembered = 0;
    while (*in_left > 0) {
        const char *pass_in = *in;
        std::size_t pass_in_left = *in_left;
        char *pass_out = *out;
        std::size_t pass_out_left = *out_left;

        char *u = st->ucs2_buf;
        std::size_t u_left = capacity;
        int e1 = client ? cu_iconv_utf8_to_ucs2(cd, in, in_left, &u, &u_left)
                        : cu_iconv_client_to_ucs2(cd, in, in_left, &u, &u_left);
        const char *ui = st->ucs2_buf;
        std::size_t produced = capacity - u_left, ui_left = produced;
        int e2 = client ? cu_iconv_ucs2_to_client(cd, &ui, &ui_left, out, out_left, reduced)
                        : cu_iconv_ucs2_to_utf8(cd, &ui, &ui_left, out, out_left, reduced);
        if (e2 != 0) {
            if (reduced || (e2 != E2BIG && e2 != EILSEQ && e2 != EINVAL)) return EBADF;
            // A cut-off escape is the end of the input only when step 1 did
            // not stop for a full buffer; otherwise the rest comes in the
            // next pass.
            stop_after = !(e2 == EINVAL && e1 == E2BIG);
            capacity = produced - ui_left;
            if (!stop_after && capacity == 0) return EBADF;
            remembered = e2;
            reduced = true;
            *in = pass_in;
            *in_left = pass_in_left;
            *out = pass_out;
            *out_left = pass_out_left;
            continue;
        }
        if (reduced) {
            if (stop_after) return remembered;
            reduced = false;
            capacity = full;
        }
        if (e1 == E2BIG) continue;  // the UCS-2 buffer was full
        if (e1 == EINVAL) return EINVAL;
        if (e1 != 0) return EBADF;
    }
    return 0;
}

void lock(cu_iconv_t *cd, const char *who) {
    if (cd->cui_serial_p != nullptr && pthread_mutex_lock(cd->cui_serial_p) != 0) fatal(who);
}

void unlock(cu_iconv_t *cd, const char *who) {
    if (cd->cui_serial_p != nullptr && pthread_mutex_unlock(cd->cui_serial_p) != 0) fatal(who);
}

void reset(cu_iconv_state *st) {
    if (stateless(st)) return;
    iconv(st->cd_main, nullptr, nullptr, nullptr, nullptr);
    iconv(st->cd_reverse, nullptr, nullptr, nullptr, nullptr);
    iconv(st->cd_utf8, nullptr, nullptr, nullptr, nullptr);
}

void free_handle(cu_iconv_t *cd) {
    cu_iconv_state *st = cd->cui_conv_state_p;
    if (st != nullptr) {
        for (iconv_t d : {st->cd_main, st->cd_reverse, st->cd_utf8})
            if (d != kNoDescriptor) iconv_close(d);
        mem_free(st->rtrip_buf);
        mem_free(st->ucs2_buf);
        mem_free(st);
    }
    if (cd->cui_serial_p != nullptr) {
        pthread_mutex_destroy(cd->cui_serial_p);
        mem_free(cd->cui_serial_p);
    }
    mem_free(cd);
}

int open_error(int err) {
    switch (err) {
        case ENOMEM:
            return kNoMemory;
        case EINVAL:
            return kUnsupported;
        case ENFILE:
        case EMFILE:
            return kNoResource;
        default:
            return kInvalid;
    }
}

int str_error(int err) {
    switch (err) {
        case E2BIG:
            return kTooBig;
        case EINVAL:
            return kIncomplete;
        case EILSEQ:
            return kIllegal;
        default:
            return kInvalid;
    }
}

}  // namespace

namespace {

// What cu_iconv_str_1 does beyond text that passes through into a caller's
// buffer; apart, so that the common case stays a short call.
__attribute__((noinline)) int convert_string(cu_iconv_t *cd, int in_place, const pv_char_t *input,
                                             std::size_t len, bool pass, size_t *input_len,
                                             pv_char_t **output, size_t *output_len) {
    char *area = *output;
    std::size_t size = *output_len;
    bool allocated = area == nullptr;
    if (allocated) {
        std::size_t factor = pass ? 1 : cd->cui_nominal_multiplier;
        if (len > SIZE_MAX / cd->cui_maximum_multiplier) return kNoMemory;
        size = factor * len;
        area = static_cast<char *>(mem_alloc(size));
        if (area == nullptr) return kNoMemory;
    }
    if (pass) {
        if (size < len) {
            if (allocated) mem_free(area);
            return kTooBig;
        }
        std::memcpy(area, input, len);
        *input_len = *output_len = len;
        *output = area;
        return 0;
    }
    std::size_t produced;
    for (;;) {
        const char *in = input;
        std::size_t in_left = len;
        char *out = area;
        std::size_t out_left = size;
        lock(cd, "cu_iconv_str_1: pthread_mutex_lock");
        reset(cd->cui_conv_state_p);
        int e = two_step(cd, &in, &in_left, &out, &out_left);
        unlock(cd, "cu_iconv_str_1: pthread_mutex_unlock");
        if (e == 0 && in_left == 0) {
            produced = size - out_left;
            break;
        }
        int code = e != 0 ? str_error(e) : kInvalid;
        if (!allocated) return code;
        mem_free(area);
        std::size_t most = cd->cui_maximum_multiplier * len;
        if (code != kTooBig || size >= most) return code;
        size = most;
        area = static_cast<char *>(mem_alloc(size));
        if (area == nullptr) return kNoMemory;
    }
    if (in_place && produced <= len) {
        std::memcpy(const_cast<pv_char_t *>(input), area, produced);
        if (allocated) mem_free(area);
        *output = const_cast<pv_char_t *>(input);
    } else {
        if (allocated && produced < size) {
            void *shrunk = mem_realloc(area, produced);
            if (shrunk == nullptr) {
                mem_free(area);
                return kNoMemory;
            }
            area = static_cast<char *>(shrunk);
        }
        *output = area;
    }
    *input_len = len;
    *output_len = produced;
    return 0;
}

}  // namespace

extern "C" {

int cu_iconv_open_1(const pv_char_t *codeset, pv_uint32_t flags, cu_iconv_t **out) {
    if (pthread_once(&cu_iconv_module_once_ctrl, cu_iconv_module_init) != 0)
        fatal("cu_iconv_open_1: pthread_once");
    if ((flags & ~0x7u) != 0 || codeset == nullptr || out == nullptr) return kInvalid;

    auto *cd = static_cast<cu_iconv_t *>(mem_calloc(1, sizeof(cu_iconv_t)));
    if (cd == nullptr) return kNoMemory;
    auto *st = static_cast<cu_iconv_state *>(mem_calloc(1, sizeof(cu_iconv_state)));
    if (st == nullptr) {
        mem_free(cd);
        return kNoMemory;
    }
    st->cd_main = st->cd_reverse = st->cd_utf8 = kNoDescriptor;
    cd->cui_conv_state_p = st;
    st->rtrip_buf = static_cast<char *>(mem_alloc(kRtripSize));
    st->ucs2_buf = static_cast<char *>(mem_alloc(kUcs2Size));
    if (st->rtrip_buf == nullptr || st->ucs2_buf == nullptr) {
        free_handle(cd);
        return kNoMemory;
    }
    st->rtrip_size = kRtripSize;
    st->ucs2_size = kUcs2Size;
    if ((flags & CU_ICONV_UNSERIALIZED) == 0) {
        auto *m = static_cast<pthread_mutex_t *>(mem_alloc(sizeof(pthread_mutex_t)));
        if (m == nullptr) {
            free_handle(cd);
            return kNoMemory;
        }
        int rc = pthread_mutex_init(m, nullptr);
        if (rc != 0) {
            mem_free(m);
            free_handle(cd);
            return rc == EAGAIN ? kNoResource : rc == ENOMEM ? kNoMemory : kInvalid;
        }
        cd->cui_serial_p = m;
    }
    cd->cui_refcnt = 1;
    cd->cui_iconv_flags = static_cast<pv_uint16_t>(flags);

    cu_codeset_index_entry key = {codeset, 0};
    const auto *hit = static_cast<const cu_codeset_index_entry *>(
        std::bsearch(&key, cu_codesets_index, cu_codeset_index_elements,
                     sizeof(cu_codeset_index_entry), cu_codeset_index_compare));
    bool client = (flags & CU_ICONV_TO_CLIENT) != 0;
    if (hit != nullptr && hit->codeset_index >= 0 &&
        hit->codeset_index < cu_codeset_info_elements) {
        const cu_codeset_info &info = cu_codesets_info[hit->codeset_index];
        cd->cui_codeset_flags = info.codeset_flags;
        cd->cui_nominal_multiplier = client ? info.to_client_nominal : info.to_utf8_nominal;
        cd->cui_maximum_multiplier = client ? info.to_client_maximum : info.to_utf8_maximum;
        st->codeset_index = hit->codeset_index;
    } else {
        cd->cui_codeset_flags = 0;
        cd->cui_nominal_multiplier = cd->cui_maximum_multiplier = 8;
        st->codeset_index = -1;
    }

    // cu_iconv_open_steps: iconv_open takes the target first.
    struct Step {
        iconv_t *slot;
        const char *to, *from;
    } steps[3] = {
        {&st->cd_main, client ? codeset : "UCS-2", client ? "UCS-2" : codeset},
        {&st->cd_reverse, client ? "UCS-2" : codeset, client ? codeset : "UCS-2"},
        {&st->cd_utf8, client ? "UCS-2" : "UTF-8", client ? "UTF-8" : "UCS-2"},
    };
    for (const Step &s : steps) {
        *s.slot = iconv_open(s.to, s.from);
        if (*s.slot == kNoDescriptor) {
            int err = errno;
            free_handle(cd);
            return open_error(err);
        }
    }
    *out = cd;
    return 0;
}

void cu_iconv_dup_1(cu_iconv_t *cd, cu_iconv_t **out) {
    if (cd == nullptr) return;
    lock(cd, "cu_iconv_dup_1: pthread_mutex_lock");
    ++cd->cui_refcnt;
    unlock(cd, "cu_iconv_dup_1: pthread_mutex_unlock");
    if (out != nullptr) *out = cd;
}

void cu_iconv_close_1(cu_iconv_t *cd) {
    if (cd == nullptr) return;
    lock(cd, "cu_iconv_close_1: pthread_mutex_lock");
    bool last = cd->cui_refcnt > 0 && --cd->cui_refcnt == 0;
    unlock(cd, "cu_iconv_close_1: pthread_mutex_unlock");
    if (!last) return;
    cd->cui_iconv_flags = 0;
    cd->cui_codeset_flags = 0;
    cd->cui_nominal_multiplier = cd->cui_maximum_multiplier = 0;
    free_handle(cd);
}

int cu_iconv_str_1(cu_iconv_t *cd, int in_place, const pv_char_t *input, size_t *input_len,
                   pv_char_t **output, size_t *output_len) {
    if (cd == nullptr || input == nullptr || input_len == nullptr || output == nullptr ||
        output_len == nullptr)
        return kInvalid;
    std::size_t len = *input_len != 0 ? *input_len : std::strlen(input) + 1;
    if (input[len - 1] != '\0') return kInvalid;
    bool pass = false;
    if (plain_candidate(cd)) {
        // Into a caller's buffer that is large enough the bytes are copied
        // while they are tested.
        char *dst = !in_place && *output != nullptr && *output_len >= len ? *output : nullptr;
        std::size_t k = scan_copy(input, dst, len - 1, stops_at_lt(cd));
        pass = k == len - 1 || pass_through_rest(cd, input, len - 1, false, k);
        if (pass && dst != nullptr) {
            if (k == len - 1)
                dst[k] = '\0';
            else
                std::memcpy(dst + k, input + k, len - k);
            *input_len = *output_len = len;
            return 0;
        }
    }
    if (pass && in_place) {
        *output = const_cast<pv_char_t *>(input);
        *input_len = *output_len = len;
        return 0;
    }
    return convert_string(cd, in_place, input, len, pass, input_len, output, output_len);
}

int cu_iconv_buf_1(cu_iconv_t *cd, pv_char_t **input, size_t *input_left, pv_char_t **output,
                   size_t *output_left) {
    if (input == nullptr || *input == nullptr) return 0;
    if (cd == nullptr || input_left == nullptr || output == nullptr || *output == nullptr ||
        output_left == nullptr)
        return kInvalid;
    if (pass_through(cd, *input, *input_left, true)) {
        std::size_t n = *input_left < *output_left ? *input_left : *output_left;
        // UTF-8 is cut between characters only: the next call must not
        // start with the rest of one.
        if (utf8_client(cd))
            while (n > 0 && n < *input_left &&
                   (static_cast<unsigned char>((*input)[n]) & 0xC0) == 0x80)
                --n;
        std::memcpy(*output, *input, n);
        *input += n;
        *input_left -= n;
        *output += n;
        *output_left -= n;
        return *input_left == 0 ? 0 : kTooBig;
    }
    const char *in = *input;
    lock(cd, "cu_iconv_buf_1: pthread_mutex_lock");
    int e = two_step(cd, &in, input_left, output, output_left);
    unlock(cd, "cu_iconv_buf_1: pthread_mutex_unlock");
    *input = const_cast<pv_char_t *>(in);
    switch (e) {
        case 0:
        case EINVAL:
            return 0;
        case E2BIG:
            return kTooBig;
        case EILSEQ:
            return kIllegal;
        default:
            return kInvalid;
    }
}

}  // extern "C"
