/*
 * Turns the text of the kernel's /proc files and raw utmp records into plain structures, working
 * on buffers the caller has already read. System counts take two steps on one mti_stat_t:
 * mti_parse_stat resets and fills it, then mti_parse_vmstat adds the paging and swap counts that
 * were absent. For the interface table, the header parser works out what each column means and
 * where the body starts, the line functions walk or count the body, and the counter parser applies
 * the column layout to one line. Tokens are compared in place and nothing is allocated.
 */
#include "proc_parse.h"

#include <unistd.h>

#include <utmp.h>

#include <charconv>
#include <cstddef>
#include <cstring>

// utmp is read as the platform's record; the fields used sit where the
// 32-bit layout put them, which x86-64 keeps.
static_assert(sizeof(struct utmp) == MTI_UTMP_RECORD);
static_assert(offsetof(struct utmp, ut_type) == 0);
static_assert(offsetof(struct utmp, ut_user) == 44);
static_assert(offsetof(struct utmp, ut_tv) == 340);
static_assert(sizeof(((struct utmp *)nullptr)->ut_tv.tv_sec) == 4);

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Compares the full length, so the per-processor lines "cpu0", "cpu1" do not pass for the total
// line "cpu".
bool token_is(const char *b, const char *e, const char *word) {
    size_t n = strlen(word);
    return size_t(e - b) == n && memcmp(b, word, n) == 0;
}

// The next token of [*p, e) separated by `sep`; false at the end.
template <typename Sep>
bool next_token(const char **p, const char *e, const char **tb, const char **te, Sep sep) {
    const char *q = *p;
    while (q < e && sep(*q)) ++q;
    // The caller's position is left unchanged when no token remains.
    if (q == e) return false;
    *tb = q;
    while (q < e && !sep(*q)) ++q;
    *te = q;
    *p = q;
    return true;
}

// An unsigned decimal number at the head of the token (0 when it has none),
// kept whole in 64 bits; a value beyond the signed range stays at its top.
int64_t parse_unsigned(const char *p, const char *e) {
    if (p < e && *p == '+') ++p;
    uint64_t v = 0;
    for (; p < e && is_digit(*p); ++p) {
        unsigned d = unsigned(*p - '0');
        // Tests for overflow before multiplying. With v = 1844674407370955161 a next digit of 5
        // still fits 64 bits, but for 6 the bound drops to 1844674407370955160 and the result
        // saturates.
        if (v > (UINT64_MAX - d) / 10) return INT64_MAX;
        v = v * 10 + d;
    }
    return v > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(v);
}

// A signed decimal number at the head of the token, saturated at the
// limits.
int64_t parse_signed(const char *p, const char *e) {
    bool neg = false;
    if (p < e && (*p == '+' || *p == '-')) neg = *p++ == '-';
    uint64_t v = 0;
    // The negative range reaches one further than the positive one, so the magnitude may be
    // 9223372036854775808 when a minus sign was read.
    const uint64_t lim = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    for (; p < e && is_digit(*p); ++p) {
        unsigned d = unsigned(*p - '0');
        if (v > (lim - d) / 10) {
            v = lim;
            break;
        }
        v = v * 10 + d;
    }
    // That extra magnitude has no positive int64_t to negate, so INT64_MIN is returned directly.
    if (neg) return v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(v);
    return int64_t(v);
}

// Parses up to n unsigned numbers following the line's first token.
void take_numbers(const char **p, const char *e, int64_t *const *dst, int n) {
    // On a short line the remaining destinations keep their earlier values; a token that is not a
    // number stores 0.
    for (int i = 0; i < n; ++i) {
        const char *tb, *te;
        if (!next_token(p, e, &tb, &te, is_blank)) return;
        *dst[i] = parse_unsigned(tb, te);
    }
}

}  // namespace

// Clears the result, then looks at the first token of each piece. A 300-byte line is taken as
// pieces of 127, 127 and 46 bytes, each examined as if it were a line.
void mti_parse_stat(const char *buf, size_t len, mti_stat_t *out) {
    *out = mti_stat_t{};
    const char *end = buf + len;
    const char *pos = buf;
    while (pos < end) {
        // One piece as a 128-byte line buffer takes it: up to 127 bytes,
        // through the line end when it comes first.
        const char *lim = end - pos > 127 ? pos + 127 : end;
        const char *pe = pos;
        while (pe < lim && *pe != '\n') ++pe;
        const char *next = pe < lim ? pe + 1 : pe;
        const char *p = pos, *tb, *te;
        if (next_token(&p, pe, &tb, &te, is_blank)) {
            if (token_is(tb, te, "cpu")) {
                int64_t *const f[] = {&out->user, &out->nice, &out->system, &out->idle};
                take_numbers(&p, pe, f, 4);
            } else if (token_is(tb, te, "page")) {
                int64_t *const f[] = {&out->pgin, &out->pgout};
                take_numbers(&p, pe, f, 2);
                // Set by the presence of the line, even if its numbers are missing; it tells
                // mti_parse_vmstat to leave these two counts alone.
                out->have_page = true;
            } else if (token_is(tb, te, "swap")) {
                int64_t *const f[] = {&out->pswpin, &out->pswpout};
                take_numbers(&p, pe, f, 2);
                out->have_swap = true;
            } else if (token_is(tb, te, "btime")) {
                int64_t *const f[] = {&out->btime};
                take_numbers(&p, pe, f, 1);
                out->have_btime = true;
            }
        }
        pos = next;
    }
}

// Must follow mti_parse_stat on the same structure, as the have_page and have_swap flags decide
// which lines are used. It does not set those flags itself.
void mti_parse_vmstat(const char *buf, size_t len, mti_stat_t *out) {
    const char *end = buf + len;
    const char *pos = buf;
    // pgpgin and pgpgout count KiB; the page counts are reported in pages.
    const bool kib = !out->have_page;
    while (pos < end) {
        const char *pe = static_cast<const char *>(memchr(pos, '\n', size_t(end - pos)));
        if (!pe) pe = end;
        const char *p = pos, *tb, *te;
        if (next_token(&p, pe, &tb, &te, is_blank)) {
            int64_t *dst = nullptr;
            if (!out->have_page && token_is(tb, te, "pgpgin")) dst = &out->pgin;
            if (!out->have_page && token_is(tb, te, "pgpgout")) dst = &out->pgout;
            if (!out->have_swap && token_is(tb, te, "pswpin")) dst = &out->pswpin;
            if (!out->have_swap && token_is(tb, te, "pswpout")) dst = &out->pswpout;
            if (dst) take_numbers(&p, pe, &dst, 1);
        }
        // Steps over the line end if there is one, and never past the end of the buffer.
        pos = pe + (pe < end);
    }
    if (kib) {
        // Divided, not multiplied: a count near the type's end must not wrap.
        const int64_t kib_per_page = sysconf(_SC_PAGESIZE) / 1024;
        // With 4096-byte pages the divisor is 4, so 1000 KiB become 250 pages. The test also keeps
        // out a divisor of 0, which a failed sysconf gives (-1 / 1024).
        if (kib_per_page > 1) {
            out->pgin /= kib_per_page;
            out->pgout /= kib_per_page;
        }
    }
}

// Adds to acc without clearing it, so a file can be scanned in several blocks; the caller zeroes
// it before the first. If several boot records occur, the last one wins.
void mti_scan_utmp(const unsigned char *records, size_t count, mti_utmp_t *acc) {
    for (size_t i = 0; i < count; ++i) {
        struct utmp u;
        // Copied out because the byte buffer need not be aligned for the structure.
        memcpy(&u, records + i * MTI_UTMP_RECORD, sizeof u);
        if (u.ut_type == USER_PROCESS && u.ut_user[0] != '\0') {
            acc->users++;
        } else if (u.ut_type == BOOT_TIME) {
            acc->boot_time = u.ut_tv.tv_sec;
            acc->have_boot = true;
        }
    }
}

// Returns 3, or -1 at the first value that cannot be read, when earlier elements of out may
// already be overwritten. Text after the third number is ignored.
int mti_parse_loadavg(const char *buf, size_t len, double out[3]) {
    const char *p = buf, *e = buf + len;
    for (int i = 0; i < 3; ++i) {
        while (p < e && is_blank(*p)) ++p;
        // from_chars ignores the locale and does not skip leading blanks, hence the loop above.
        auto r = std::from_chars(p, e, out[i]);
        if (r.ec != std::errc()) return -1;
        p = r.ptr;
    }
    return 3;
}

namespace {

struct label_t {
    const char *label;
    uint8_t meaning;
};
// Receive and transmit halves share labels such as "bytes" but need different meanings, so each
// has its own table.
const label_t receive_labels[] = {
    {"bytes", MTI_IBYTES},      {"packets", MTI_IPACKETS}, {"errs", MTI_IERRORS},
    {"drop", MTI_IDROP},        {"fifo", MTI_IGNORE},      {"frame", MTI_IGNORE},
    {"compressed", MTI_IGNORE}, {"multicast", MTI_IGNORE},
};
const label_t transmit_labels[] = {
    {"bytes", MTI_OBYTES},   {"packets", MTI_OPACKETS},  {"errs", MTI_OERRORS},
    {"drop", MTI_ODROP},     {"fifo", MTI_OFIFO},        {"colls", MTI_IGNORE},
    {"carrier", MTI_IGNORE}, {"compressed", MTI_IGNORE},
};

template <size_t N>
uint8_t meaning_of(const label_t (&table)[N], const char *b, const char *e) {
    for (const label_t &l : table)
        if (token_is(b, e, l.label)) return l.meaning;
    return MTI_IGNORE;
}

}  // namespace

// The first colon marks the first interface line, and the line just above it is the label line. In
// "X|bytes\n lo:1" the line end is at offset 7, so body is 8, and column 0 means received bytes.
void mti_parse_netdev_header(const char *buf, size_t len, mti_netdev_layout_t *out) {
    memset(out->meaning, MTI_IGNORE, sizeof out->meaning);
    out->ncols = 0;
    const char *colon = static_cast<const char *>(memchr(buf, ':', len));
    if (!colon) {
        out->body = len;  // no interface line at all
        return;
    }
    const char *hdr_end = colon;
    while (hdr_end > buf && hdr_end[-1] != '\n') --hdr_end;
    if (hdr_end == buf) {
        out->body = 0;  // no header: no labels either
        return;
    }
    --hdr_end;  // the line end itself
    out->body = size_t(hdr_end - buf) + 1;
    const char *line = hdr_end;
    while (line > buf && line[-1] != '\n') --line;
    const char *bar = static_cast<const char *>(memchr(line, '|', size_t(hdr_end - line)));
    // Without a bar no column has a meaning: ncols stays 0 and the counter parser reports zeros.
    if (!bar) return;
    bool transmit = false;
    int col = 0;
    const char *p = bar + 1;
    while (p < hdr_end) {
        if (*p == '|') {
            // Labels after the first bar belong to receiving, those after the second to
            // transmitting.
            transmit = true;
            ++p;
            continue;
        }
        if (is_space(*p)) {
            ++p;
            continue;
        }
        const char *tb = p;
        while (p < hdr_end && !is_space(*p) && *p != '|') ++p;
        if (col < MTI_NETDEV_COLUMNS) {
            uint8_t m =
                transmit ? meaning_of(transmit_labels, tb, p) : meaning_of(receive_labels, tb, p);
            out->meaning[col] = m;
            // Ends at the last column in use, not the last one present. With eight receive labels
            // and "fifo" fifth in the transmit half, column 12 sets ncols to 13, if the array
            // holds that many.
            if (m != MTI_IGNORE) out->ncols = col + 1;
        }
        ++col;
    }
}

// Returns 1 with a line, 0 at the end and -1 for a line without a colon. On -1 the position does
// not move, so the caller must stop instead of retrying.
int mti_next_netdev_line(const char *buf, size_t len, size_t *pos, mti_netdev_line_t *line) {
    size_t p = *pos;
    while (p < len && is_space(buf[p])) ++p;
    if (p >= len) {
        *pos = len;
        return 0;
    }
    size_t start = p;
    while (p < len && buf[p] != ':' && buf[p] != '\n') ++p;
    if (p >= len || buf[p] != ':') return -1;
    line->name = buf + start;
    line->name_len = p - start;
    // The name points into buf without a terminator. The fields start right after the colon, as
    // the first number may touch it, as in "eth0:123".
    line->fields = p + 1;
    const char *nl = static_cast<const char *>(memchr(buf + p, '\n', len - p));
    *pos = nl ? size_t(nl - buf) + 1 : len;
    return 1;
}

// Counts non-blank lines without looking for a colon, so the result is an upper bound on what
// mti_next_netdev_line yields from the same offset.
int mti_count_netdev_lines(const char *buf, size_t len, size_t from) {
    int n = 0;
    for (size_t p = from;;) {
        while (p < len && is_space(buf[p])) ++p;
        if (p >= len) return n;
        ++n;
        const char *nl = static_cast<const char *>(memchr(buf + p, '\n', len - p));
        p = nl ? size_t(nl - buf) + 1 : len;
    }
}

void mti_parse_netdev_counters(const char *buf, size_t len, const mti_netdev_line_t *line,
                               const mti_netdev_layout_t *layout, mt_nddstat_t *rec) {
    // Indexed by the column meanings, so this order must agree with the values of the MTI_ counter
    // constants.
    int64_t *const counters[MTI_COUNTERS] = {
        &rec->ierrors, &rec->ipackets_drop, &rec->opackets_drop, &rec->oerrors,  &rec->ofifo_errors,
        &rec->ibytes,  &rec->ipackets,      &rec->obytes,        &rec->opackets,
    };
    // All counters are cleared first, so a column absent from the header or from a short line
    // reads as 0.
    for (int64_t *c : counters) *c = 0;
    const char *p = buf + line->fields, *e = buf + len;
    const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(e - p)));
    if (nl) e = nl;
    for (int col = 0; col < layout->ncols; ++col) {
        while (p < e && is_blank(*p)) ++p;
        if (p == e) return;
        const char *tb = p;
        while (p < e && !is_blank(*p)) ++p;
        uint8_t m = layout->meaning[col];
        // An ignored column has no slot in the array and must be skipped before indexing. Values
        // are read as signed, so a printed "-5" is stored as -5.
        if (m != MTI_IGNORE) *counters[m] = parse_signed(tb, p);
    }
}
