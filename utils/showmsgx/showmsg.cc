// showmsg [-s set] catalog number [default [argument ...]]
//
// Prints one message of a catalog in the caller's locale, or the default
// text given on the command line, with the arguments put in place of its
// "%s" and "%ld" conversions.
#include <nl_types.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <pv/showmsg_msgtbl.h>

namespace {

enum Message {
    USAGE = 1,
    MIXED = 2,
    NO_DOLLAR = 3,
    BAD_INDEX = 4,
    BAD_CONVERSION = 5,
    NO_TEXT = 6
};

const nl_catd kNoCatalog = reinterpret_cast<nl_catd>(-1);
nl_catd own_catalog = kNoCatalog;
nl_catd catalog = kNoCatalog;

void close_catalogs() {
    if (own_catalog != kNoCatalog) catclose(own_catalog);
    if (catalog != kNoCatalog) catclose(catalog);
}

[[noreturn]] void fail(Message m) {
    std::fflush(stdout);
    const char *text = cu_mesgtbl_showmsg_set[m];
    if (own_catalog != kNoCatalog) text = catgets(own_catalog, 1, m, text);
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
    std::exit(1);
}

// A decimal number filling the whole word.
bool parse_number(const char *word, int *out) {
    if (*word == '\0') return false;
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(word, &end, 10);
    if (errno == ERANGE || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Four digits, a hyphen and three digits.
bool message_id_at(const char *p) {
    for (int i = 0; i < 8; ++i) {
        if (p[i] == '\0') return false;
        if (i == 4 ? p[i] != '-' : !is_digit(p[i])) return false;
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct Printer {
    const char *text;
    bool escapes;  // only a default text has its backslashes interpreted
    bool strip_id;
    int argc;
    char **argv;
    int mode = 0;  // 1 positional, 2 sequential
    int next = 0;  // sequential arguments used so far

    // Handles the backslash at p; returns the position after the escape.
    const char *escape(const char *p) {
        ++p;  // the backslash
        char c = *p;
        switch (c) {
            case '\0':
                std::putchar('\\');
                return p;
            case 'b':
                std::putchar('\b');
                return p + 1;
            case 'f':
                std::putchar('\f');
                return p + 1;
            case 'n':
                std::putchar('\n');
                return p + 1;
            case 'r':
                std::putchar('\r');
                return p + 1;
            case 't':
                std::putchar('\t');
                return p + 1;
            case 'v':
                std::putchar('\v');
                return p + 1;
            case 'x': {
                int n = 0;
                while (hex_value(p[1 + n]) >= 0) ++n;
                if (n != 2 && n != 4) {
                    std::putchar('x');
                    return p + 1;
                }
                unsigned v = 0;
                for (int i = 0; i < n; ++i) v = v * 16 + static_cast<unsigned>(hex_value(p[1 + i]));
                std::putchar(static_cast<int>(v & 0xFF));
                return p + 1 + n;
            }
            default:
                break;
        }
        if (is_octal(c)) {
            // Every octal digit that follows counts; a value that does not fit
            // a byte prints its first digit and the rest as text.
            unsigned long v = 0;
            const char *q = p;
            while (is_octal(*q)) {
                if (v <= 255) v = v * 8 + static_cast<unsigned>(*q - '0');
                ++q;
            }
            if (v <= 255) {
                std::putchar(static_cast<int>(v));
                return q;
            }
            std::putchar(c);
            return p + 1;
        }
        std::putchar(c);
        return p + 1;
    }

    // Handles the conversion at p; returns the position after it.
    const char *conversion(const char *p) {
        ++p;  // the '%'
        int index;
        if (is_digit(*p)) {
            long n = 0;
            while (is_digit(*p)) {
                if (n <= INT_MAX) n = n * 10 + (*p - '0');
                ++p;
            }
            if (*p != '$') fail(NO_DOLLAR);
            ++p;
            if (mode == 0) mode = 1;
            if (mode != 1) fail(MIXED);
            if (n < 1 || n > argc) fail(BAD_INDEX);
            index = static_cast<int>(n);
        } else {
            if (mode == 0) mode = 2;
            if (mode != 2) fail(MIXED);
            index = ++next;
            if (index > argc) fail(BAD_INDEX);
        }
        if (*p == 's') {
            p += 1;
        } else if (p[0] == 'l' && p[1] == 'd') {
            p += 2;
        } else {
            fail(BAD_CONVERSION);
        }
        std::fputs(argv[index - 1], stdout);  // as it is, also for "%ld"
        return p;
    }

    void run() {
        std::mblen(nullptr, 0);
        const char *p = text;
        const char *end = text + std::strlen(text);
        while (*p != '\0') {
            if (strip_id && message_id_at(p)) {
                strip_id = false;  // at most once
                p += 8;
                while (is_blank(*p)) ++p;
                continue;
            }
            if (escapes && *p == '\\') {
                p = escape(p);
            } else if (p[0] == '%' && p[1] == '%') {
                std::putchar('%');
                p += 2;
            } else if (*p == '%') {
                p = conversion(p);
            } else {
                int n = std::mblen(p, static_cast<size_t>(end - p));
                if (n < 1) n = 1;  // an invalid byte goes out alone
                std::fwrite(p, 1, static_cast<size_t>(n), stdout);
                p += n;
            }
        }
    }
};

}  // namespace

int main(int argc, char **argv) {
    std::setlocale(LC_ALL, "");
    own_catalog = catopen("showmsg.cat", NL_CAT_LOCALE);
    std::atexit(close_catalogs);

    if (argc < 3) fail(USAGE);
    int set = 1, number = 0, at = 1;
    const char *name = nullptr;
    if (std::strcmp(argv[1], "-s") == 0) {
        if (argc < 5 || !parse_number(argv[2], &set)) fail(USAGE);
        name = argv[3];
        at = 4;
    } else {
        name = argv[1];
        at = 2;
        if (std::strcmp(argv[2], "-s") == 0) {
            if (argc < 5 || !parse_number(argv[3], &set)) fail(USAGE);
            at = 4;
        }
    }
    if (!parse_number(argv[at++], &number)) fail(USAGE);
    const char *deflt = at < argc ? argv[at++] : nullptr;

    catalog = catopen(name, NL_CAT_LOCALE);
    const char *text = deflt;
    if (catalog != kNoCatalog) text = catgets(catalog, set, number, deflt);
    if (text == nullptr) fail(NO_TEXT);

    Printer printer{text, text == deflt, std::getenv("PV_MSGIDS") == nullptr, argc - at, argv + at};
    printer.run();
    std::fflush(stdout);
    return 0;
}
