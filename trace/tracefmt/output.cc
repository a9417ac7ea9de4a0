// The report output writer: every entry's prefix, the nesting by ">>" and
// "<<", continuation lines under the first, the hexadecimal dump and the
// command's catalog messages.
#include <errno.h>
#include <nl_types.h>
#include <time.h>

#include <cstring>
#include <map>

#include <pv/pv_tr_msgtbl.h>

#include "templates.h"
#include "tracefmt.h"

namespace pv::tracefmt {

// Writes each report entry as a stream of characters through the shared state in anchor.out.
// output_start_rec ends any open line, prints the prefix and selects the nesting entry of the
// thread; the text then passes through output_char, which handles markers and indentation;
// output_end_rec applies what the markers left pending and closes the line. The three must run in
// that order for an entry. Message texts come from a catalog with built-in defaults, and only that
// part takes a lock, since reader threads fetch error texts too.
Anchor anchor;

namespace {

Output &o() { return anchor.out; }

void put(char c) { std::fputc(c, o().out); }

void pad_to(std::uint16_t column) {
    while (o().column < column) {
        put(' ');
        ++o().column;
    }
}

// Finds the nesting state of a thread within one file, adding it at depth 0 on first sight.
// Without memory the shared spare entry stands in, so the record is still printed but its thread's
// nesting is not remembered.
Indent *indent_entry(TraceFile *f, std::uint32_t thread) {
    for (Indent &e : f->indents)
        if (e.thread == thread) return &e;
    try {
        f->indents.push_back(Indent{thread, 0, 0});
    } catch (const std::bad_alloc &) {
        o().spare = Indent{thread, 0, 0};
        return &o().spare;
    }
    return &f->indents.back();
}

// The catalog stays open for the run; texts are fetched once per number.
std::mutex catalog_mu;
nl_catd catalog = reinterpret_cast<nl_catd>(-1);
// Set at the first attempt, so a catalog that cannot be opened is not searched for again at every
// new message.
bool catalog_tried = false;
const char *texts[cu_mesgtbl_tracefmt_set_count] = {};

}  // namespace

void output_start_rec(TraceFile *f, const char component[4], std::uint32_t thread,
                      std::uint32_t sec, std::uint32_t nsec) {
    Output &s = o();
    // A nonzero column means that the last line is still open, so it is ended before the prefix.
    if (s.column != 0) {
        put('\n');
        s.column = 0;
    }
    s.start_of_text = true;
    s.held = 0;
    s.base = 0;
    s.file = f;
    s.entry = indent_entry(f, thread);
    // Keeps the maximum, not the last time seen; close_trace_file makes it the file's modification
    // time.
    if (sec > f->newest_sec || (sec == f->newest_sec && nsec > f->newest_nsec)) {
        f->newest_sec = sec;
        f->newest_nsec = nsec;
    }
    // Rounded to microseconds; a fraction that rounds up to a whole second
    // belongs to the next second.
    std::uint64_t usec = (std::uint64_t{nsec} + 500) / 1000;
    // With nsec 999999600, usec is 1000000: one second is added here and the remainder below
    // becomes 0.
    time_t t = static_cast<time_t>(sec) + static_cast<time_t>(usec / 1000000);
    usec %= 1000000;
    struct tm tm {};
    localtime_r(&t, &tm);

    char buf[160];
    std::size_t width = 0;
    auto emit = [&](const char *text) {
        std::fputs(text, s.out);
        width += std::strlen(text);
    };
    if (s.file_count > 1) {
        std::snprintf(buf, sizeof buf, "[%2.2d]", f->index);
        emit(buf);
    }
    for (char field : s.fields) {
        switch (field) {
            case 'd':
                // A result of 0 leaves the buffer's contents unspecified, so it is emptied before
                // it is printed.
                if (strftime(buf, sizeof buf, " %Ex", &tm) == 0) buf[0] = '\0';
                emit(buf);
                break;
            case 't': {
                if (strftime(buf, sizeof buf, " %EX", &tm) == 0) buf[0] = '\0';
                emit(buf);
                std::snprintf(buf, sizeof buf, ".%06d", static_cast<int>(usec));
                emit(buf);
                break;
            }
            case 'c': {
                // The component is four characters without a terminator; the fifth byte supplies
                // it.
                char id[5] = {};
                std::memcpy(id, component, 4);
                std::snprintf(buf, sizeof buf, " %4.4s", id);
                emit(buf);
                break;
            }
            case 'i':
                std::snprintf(buf, sizeof buf, " T(%3d)", static_cast<int>(thread));
                emit(buf);
                break;
        }
    }
    // Capped so that width + 1 still fits the 16-bit base.
    if (width > 0xfff0) width = 0xfff0;
    s.column = static_cast<std::uint16_t>(width);
    // Leaves one blank between prefix and text. A prefix "[03] T( 12)" is 11 wide, so base is 12,
    // and text at depth 2 starts at column 16.
    s.base = static_cast<std::uint16_t>(width + 1);
}

// Prints one character of an entry's text, first deciding whether the text opens with a nesting
// marker. ">>" only sets kDeepen, so this entry keeps its level and later ones of the thread move
// in; "<<" lowers the depth at once, so the closing entry lines up with its opening one. Both
// markers are swallowed.
void output_char(char c) {
    Output &s = o();
    if (s.start_of_text) {
        Indent *e = s.entry != nullptr ? s.entry : &s.spare;
        if (c == '>' || c == '<') {
            if (s.held == 0) {
                // One '>' or '<' may be ordinary text, so it is held back until the next character
                // decides; if that is no marker, the held one is printed in front of it.
                s.held = c;
                return;
            }
            if (s.held != c) return;  // "><": the second one is dropped
            if (c == '>') {
                e->flags |= kDeepen;
            } else if (e->depth > 0) {
                // A level ends; at depth 0 there is none to end.
                if (--e->depth == 0) e->flags |= kBlankLine;
            }
            s.indent = static_cast<std::uint16_t>(s.base + 2 * e->depth);
            pad_to(s.indent);
            s.held = 0;
            s.start_of_text = false;
            return;
        }
        s.indent = static_cast<std::uint16_t>(s.base + 2 * e->depth);
        pad_to(s.indent);
        if (s.held != 0) {
            put(s.held);
            ++s.column;
            s.held = 0;
        }
        s.start_of_text = false;
    }
    if (c == '\n') {
        s.column = 0;
        put(c);
        return;
    }
    // Padding waits for a character other than a newline, so empty lines carry no trailing blanks.
    if (s.column == 0) pad_to(s.indent);
    put(c);
}

void output_end_rec() {
    Output &s = o();
    // Cleared first, so that the closing newline is not taken for the start of the text and
    // padded.
    s.start_of_text = false;
    Indent *e = s.entry != nullptr ? s.entry : &s.spare;
    if (e->flags & kDeepen) {
        // The depth stops at 0x7fff instead of counting on.
        if (e->depth < 0x7fff) ++e->depth;
        e->flags &= static_cast<std::uint8_t>(~kDeepen);
    }
    // Text that ended in its own newline has left column at 0 and gets no second one.
    if (s.column != 0) output_char('\n');
    if (e->flags & kBlankLine) {
        output_char('\n');
        e->flags &= static_cast<std::uint8_t>(~kBlankLine);
    }
    s.file = nullptr;
    s.entry = nullptr;
    s.base = 0;
    // With indent at 0, messages printed between entries start at the left margin.
    s.indent = 0;
}

void output_vprintf(const char *format, va_list args) {
    char buf[4096];
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    if (n < 0) return;
    // vsnprintf returns the full length even when it cuts the text, so the count is limited to the
    // 4095 bytes in buf.
    std::size_t len =
        static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1;
    for (std::size_t i = 0; i < len; ++i) output_char(buf[i]);
}

void output_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    output_vprintf(format, args);
    va_end(args);
}

void output_string(const char *text, std::size_t n) {
    for (std::size_t i = 0; i < n && text[i] != '\0'; ++i) output_char(text[i]);
}

void format_string(const char *text, std::size_t n) {
    n = strnlen(text, n);
    // Drops one final newline, because output_end_rec ends the line itself.
    if (n > 0 && text[n - 1] == '\n') --n;
    for (std::size_t i = 0; i < n; ++i) output_char(text[i]);
}

void format_hex(const unsigned char *bytes, std::size_t count) {
    // Fills the last row with blanks so that its character column lines up: 20 bytes give 32
    // positions, the last 12 blank. A count of 0 prints just the final newline.
    std::size_t rounded = (count + 15) / 16 * 16;
    char chars[17] = {};
    for (std::size_t i = 0; i < rounded; ++i) {
        if (i % 16 == 0) output_printf("\n0x%08x:", static_cast<unsigned>(i));
        if (i % 4 == 0) output_char(' ');
        if (i < count) {
            unsigned char b = bytes[i];
            output_printf("%2.2x", b);  // the catalog's "%02.2x": the 0 adds nothing
            chars[i % 16] = b >= 32 && b < 128 ? static_cast<char>(b) : '.';
        } else {
            output_char(' ');
            output_char(' ');
            chars[i % 16] = ' ';
        }
        if (i % 16 == 15) {
            output_char(' ');
            output_char('|');
            for (int k = 0; k < 16; ++k) output_char(chars[k]);
            output_char('|');
        }
    }
    output_char('\n');
}

namespace {

// The conversions of a printf format as argument index -> kind. False for a
// format this command would not pass to printf ("%n", unknown conversions,
// mixed numbering).
bool conversions(const char *f, std::map<int, std::string> &out) {
    int next = 1;
    int style = 0;  // 1 sequential, 2 positional
    // Reads an "N$" prefix and moves p only on a full match, so the digits of a width as in "%5d"
    // stay for the caller. The bound on n prevents overflow.
    auto number = [](const char *&p, int &n) {
        if (*p < '1' || *p > '9') return false;
        const char *q = p;
        n = 0;
        while (*q >= '0' && *q <= '9' && n < 1000) n = n * 10 + (*q++ - '0');
        if (*q != '$') return false;
        p = q + 1;
        return true;
    };
    // An argument may be used twice only with the same kind: "%1$d %1$s" is refused.
    auto take = [&](int pos, const std::string &kind) {
        auto [it, fresh] = out.emplace(pos, kind);
        return fresh || it->second == kind;
    };
    for (const char *p = f; *p != '\0'; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        int pos = 0;
        bool positional = number(p, pos);
        int this_style = positional ? 2 : 1;
        if (style != 0 && style != this_style) return false;
        style = this_style;
        if (!positional) pos = next++;
        while (*p != '\0' && std::strchr("'-+ #0I", *p) != nullptr) ++p;
        // The first pass takes the width, the second the precision after a '.'.
        for (int part = 0; part < 2; ++part) {
            if (part == 1) {
                if (*p != '.') break;
                ++p;
            }
            if (*p == '*') {
                ++p;
                int star = 0;
                if (positional) {
                    if (!number(p, star)) return false;
                } else {
                    // The '*' argument comes before the value in printf.
                    star = pos;
                    // The value moves one argument on for each '*': "%*.*f" gives 1 and 2 as "d"
                    // and 3 as "f".
                    pos = next++;
                }
                if (!take(star, "d")) return false;
            } else {
                while (*p >= '0' && *p <= '9') ++p;
            }
        }
        // Length modifiers are part of the kind, so "%ld" and "%d" differ, while "%x" and "%u"
        // agree.
        std::string kind;
        while (*p != '\0' && std::strchr("hlLqjzt", *p) != nullptr) kind += *p++;
        char c = *p;
        // Must come before the strchr tests, since strchr also finds the terminating zero.
        if (c == '\0') return false;
        if (std::strchr("di", c))
            kind += 'd';
        else if (std::strchr("ouxX", c))
            kind += 'u';
        else if (std::strchr("eEfFgGaA", c))
            kind += 'f';
        else if (std::strchr("csp", c))
            kind += c;
        else
            return false;
        if (!take(pos, kind)) return false;
    }
    return true;
}

}  // namespace

// Compares by argument index, so a translation may reorder: "%s %d" matches "%2$d %1$s". A format
// that conversions refuses matches nothing, not even itself.
bool same_conversions(const char *a, const char *b) {
    std::map<int, std::string> ca, cb;
    return conversions(a, ca) && conversions(b, cb) && ca == cb;
}

// Returns the text of message n, from the cache, the catalog or the built-in table in that order.
// The pointer may lead into the open catalog, so it must not be used after close_catalog.
const char *message_text(int n) {
    std::lock_guard<std::mutex> lock(catalog_mu);
    if (n < 1 || n >= cu_mesgtbl_tracefmt_set_count) return cu_badid_tracefmt_set;
    if (texts[n] != nullptr) return texts[n];
    if (!catalog_tried) {
        catalog_tried = true;
        do {
            errno = 0;
            catalog = catopen("pv_tr.cat", NL_CAT_LOCALE);
        } while (catalog == reinterpret_cast<nl_catd>(-1) && errno == EINTR);
    }
    const char *def = cu_mesgtbl_tracefmt_set[n];
    const char *text = def;
    if (catalog != reinterpret_cast<nl_catd>(-1)) {
        do {
            // catgets returns def itself on failure; errno is cleared first so that an old EINTR
            // cannot keep the loop going.
            errno = 0;
            text = catgets(catalog, 2, n, def);
        } while (text == def && errno == EINTR);
        // A translation must take the arguments the callers pass.
        if (text == nullptr || (text != def && !same_conversions(text, def))) text = def;
    }
    texts[n] = text;
    return text;
}

void close_catalog() {
    std::lock_guard<std::mutex> lock(catalog_mu);
    if (catalog != reinterpret_cast<nl_catd>(-1)) {
        while (catclose(catalog) != 0 && errno == EINTR) {
        }
    }
    catalog = reinterpret_cast<nl_catd>(-1);
    catalog_tried = false;
    // The cached texts may point into the closed catalog. With them and catalog_tried reset, a
    // later message opens it again.
    for (auto &t : texts) t = nullptr;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

void output_message(int n, ...) {
    va_list args;
    va_start(args, n);
    output_vprintf(message_text(n), args);
    va_end(args);
}

// Writes straight to the error stream, past output_char, so the column and indent of the report
// stay as they are.
void output_err_message(int n, ...) {
    char buf[4096];
    va_list args;
    va_start(args, n);
    int len = std::vsnprintf(buf, sizeof buf, message_text(n), args);
    va_end(args);
    if (len >= 0) std::fputs(buf, o().err);
}

// Takes the error number as an argument because message_text itself overwrites errno.
void output_sys_message(int n, int error, ...) {
    char line[512];
    va_list args;
    va_start(args, error);
    // The message gets at most 127 bytes of the line, which leaves room for the system's text
    // after it.
    int len = std::vsnprintf(line, 128, message_text(n), args);
    va_end(args);
    if (len < 0) len = 0;
    std::size_t used = std::strlen(line);
    char sys[256];
    // This strerror_r returns the text's address, which need not be sys, so the result is used and
    // not the buffer.
    const char *text = strerror_r(error, sys, sizeof sys);
    std::snprintf(line + used, sizeof line - used, "%s\n", text);
    std::fputs(line, o().err);
}

#pragma GCC diagnostic pop

}  // namespace pv::tracefmt
