// Text that the callbacks write for the request in progress: the line
// formatter and its three channels (status entries, informational replies,
// error text), the controller's short status and the subsystem's name.
#include <dov.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "dae_internal.h"

namespace {

// Turns printf-style text from the callbacks into lines and hands them to one of three channels.
// format() collects a line in the channel's buffer, cuts it at a newline or at the width, and
// passes it to that channel's pack function. Status lines become report entries and informational
// lines a reply record, both sent to the controller; error text stays in memory until the request
// is closed. The buffers are allocated first, then each request is opened, written to and closed.
// All calls share this state, so an unfinished line carries over from one call to the next.
constexpr const char *kUnit = "dae_output.cc";

constexpr size_t kHeader = DOV_HEADER_SIZE;
constexpr int kLabel = 29;       // label column of a status entry
constexpr int kStatusText = 64;  // text column of a status entry
constexpr int kInformWidth = 137;
constexpr int kErrorWidth = 136;
constexpr size_t kFormatSize = 4096;
// Room for a header and two entries of 100 bytes, which makes the header 118 bytes.
constexpr short kShortSize = DOV_HEADER_SIZE + 2 * DOV_ENTRY_SIZE;  // 318

// Status entry: s16, s16, char[65] text, char[30] label, filler.
struct Entry {
    // Each character field has one byte more than its column, 64 + 1 and 29 + 1, for the
    // terminator.
    int16_t w1, w2;
    char text[65];
    char label[30];
    char filler;
};
// Entries are sent as raw bytes, so padding added by the compiler would shift every following one.
static_assert(sizeof(Entry) == DOV_ENTRY_SIZE);

struct StatusReply {
    char header[kHeader];
    Entry entries[DOV_MAX_ENTRIES];
};
static_assert(sizeof(StatusReply) == 8118);

// Settings and unfinished line of one channel. The width excludes the margin: a status line holds
// up to 29 + 64 = 93 bytes.
struct Chan {
    int margin_limit;
    int width;
    int margin;   // current margin
    bool escape;  // '%' doubled for the controller's printf
    char *line;
    int line_size;
    // Bytes waiting in line; they stay there between calls until a newline, a full line or a
    // flush.
    int fill;
    // Gets one finished line with its length, without newline or terminator. Length 0 is a blank
    // line.
    void (*pack)(const char *text, int len);
    void (*flush)();
};

// Process-wide output state, allocated once when the channel opens.
char *g_format;
char *g_inform_rec;  // reply record of informational text
int g_inform_len;    // message characters collected
char *g_error;       // error text, 136 characters and a newline at most
int g_error_len;
StatusReply *g_status;
char *g_short;
int g_entry;           // current status entry
dov_handle *g_reply;   // request in progress (inform and error output)
dov_handle *g_sreply;  // status request in progress

char g_status_line[kLabel + kStatusText];
char g_inform_line[kInformWidth];
char g_error_line[kErrorWidth];

void status_pack(const char *text, int len);
void status_flush();
void inform_pack(const char *text, int len);
void inform_flush();
void error_pack(const char *text, int len);
// Nothing to send: the collected error text is handed over by dae_output_close__INTERNAL__.
void error_flush() {}

Chan g_status_chan = {kLabel, kStatusText, 0,           true, g_status_line, sizeof g_status_line,
                      0,      status_pack, status_flush};
Chan g_inform_chan = {0, kInformWidth, 0,           false, g_inform_line, sizeof g_inform_line,
                      0, inform_pack,  inform_flush};
Chan g_error_chan = {0, kErrorWidth, 0,          true, g_error_line, sizeof g_error_line,
                     0, error_pack,  error_flush};

struct ErrnoKeeper {
    int saved = errno;
    ~ErrnoKeeper() { errno = saved; }
};

// ---- status entries ----

bool entry_empty(const Entry &e) { return e.label[0] == '\0' && e.text[0] == '\0'; }

void send_entries(int count) {
    if (count <= 0 || !g_sreply) return;
    // Only the used part goes out: two entries make 118 + 200 = 318 bytes.
    dovsrpy(g_sreply, g_status, static_cast<int>(kHeader + count * sizeof(Entry)),
            DOV_STATUS_CONTINUED);
}

void clear_entries() {
    std::memset(g_status->entries, 0, sizeof g_status->entries);
    g_entry = 0;
}

// Finishes the current entry and moves to a fresh one; a full report is
// sent first.
void next_entry() {
    Entry &e = g_status->entries[g_entry];
    size_t n = strlen(e.text);
    // Without a label, a text that starts with a newline consists of blank lines only. The entry
    // is a line in itself, so one newline is dropped: two blank lines, "\n\n", become "\n".
    if (e.label[0] == '\0' && n > 0 && e.text[0] == '\n' && e.text[n - 1] == '\n')
        e.text[n - 1] = '\0';
    if (++g_entry == DOV_MAX_ENTRIES) {
        send_entries(DOV_MAX_ENTRIES);
        clear_entries();
    }
}

void status_pack(const char *text, int len) {
    Entry *e = &g_status->entries[g_entry];
    // A blank line takes no entry of its own but adds a newline to the current text. Once 64
    // characters are in use, the newline goes to a fresh entry.
    if (len == 0) {
        size_t n = strlen(e->text);
        if (n >= kStatusText) {
            next_entry();
            e = &g_status->entries[g_entry];
            n = 0;
        }
        e->text[n] = '\n';
        e->text[n + 1] = '\0';
        return;
    }
    // A line with content needs an unused entry, so whatever the current one holds is finished
    // first.
    if (!entry_empty(*e)) {
        next_entry();
        e = &g_status->entries[g_entry];
    }
    // The first margin bytes are the label, the rest is the text. With margin 10, a line of 30
    // bytes gives 10 and 20.
    int label = len < g_status_chan.margin ? len : g_status_chan.margin;
    std::memcpy(e->label, text, static_cast<size_t>(label));
    e->label[label] = '\0';
    int rest = len - label;
    if (rest > kStatusText) rest = kStatusText;
    std::memcpy(e->text, text + label, static_cast<size_t>(rest));
    e->text[rest] = '\0';
}

void status_flush() {
    // An empty current entry is not counted, so a flush with nothing collected sends nothing.
    if (!entry_empty(g_status->entries[g_entry])) next_entry();
    send_entries(g_entry);
    clear_entries();
}

// ---- informational replies ----

char *inform_message() { return g_inform_rec + kHeader + 4 + 65 + 30; }

void inform_send() {
    if (g_inform_len == 0 || !g_reply) return;
    char *msg = inform_message();
    // The final newline is already part of the length, so overwriting it with the terminator
    // leaves the count right.
    msg[g_inform_len - 1] = '\0';  // the last newline ends the text
    dovsrpy(g_reply, g_inform_rec, DOV_REPLY_SIZE - 256 + g_inform_len, DOV_CONTINUED);
    std::memset(g_inform_rec, 0, DOV_REPLY_SIZE);
    g_inform_len = 0;
}

void inform_pack(const char *text, int len) {
    // Lines share a reply while they fit. With 100 characters collected, a line of 30 joins them,
    // but one of 40 would make 140, over 137, so the 100 are sent first.
    if (g_inform_len + len > kInformWidth) inform_send();
    char *msg = inform_message();
    std::memcpy(msg + g_inform_len, text, static_cast<size_t>(len));
    g_inform_len += len;
    msg[g_inform_len++] = '\n';
}

void inform_flush() { inform_send(); }

// ---- error text ----

void error_pack(const char *text, int len) {
    // 137 means 136 characters and the newline are in place; later lines are dropped.
    if (g_error_len >= kErrorWidth + 1) return;
    int room = kErrorWidth - g_error_len;
    // With 100 characters stored, a line of 50 is cut to 36. The newline then brings the length to
    // 137, and the terminator fills the last of the 138 bytes allocated.
    if (len > room) len = room;
    std::memcpy(g_error + g_error_len, text, static_cast<size_t>(len));
    g_error_len += len;
    g_error[g_error_len++] = '\n';
    g_error[g_error_len] = '\0';
}

// ---- the line formatter ----

void pack_line(Chan &c) {
    c.pack(c.line, c.fill);
    c.fill = 0;
}

// Bytes of s (at most max, without cutting a character) that fit; -1 for an
// invalid character or one that could never fit a line of width wide.
long fit(const char *s, size_t len, size_t max, int wide) {
    // In a single-byte locale any position is a valid cut.
    if (MB_CUR_MAX == 1) return static_cast<long>(len < max ? len : max);
    size_t limit = MB_CUR_MAX < static_cast<size_t>(wide) ? MB_CUR_MAX : static_cast<size_t>(wide);
    mbstate_t st;
    std::memset(&st, 0, sizeof st);
    size_t at = 0;
    while (at < len) {
        size_t n = mbrlen(s + at, len - at, &st);
        if (n == 0) n = 1;
        // mbrlen reports an invalid sequence as -1 and an incomplete one as -2, both converted to
        // size_t.
        if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n > limit) return -1;
        // Stops before the character that would cross max: with three characters of two bytes and
        // max 5, the result is 4.
        if (at + n > max) break;
        at += n;
    }
    return static_cast<long>(at);
}

// Splits text into lines for channel c and returns the length of text, or -1 if it is refused.
// Lines packed before an error was found stay packed. In margin mode the text is meant for the
// label column.
int format(const char *text, Chan &c, bool margin_mode, int margin, bool flush) {
    if (!text) return -1;
    size_t tlen = strlen(text);
    if (margin_mode) {
        // Label text is not doubled for the controller's printf, so a percent sign can't be
        // accepted in it.
        if (std::strchr(text, '%')) return -1;
        if (margin >= 0) {
            // A margin of 40 becomes 29 on the status channel. A negative one keeps the current
            // margin.
            int m = margin < c.margin_limit ? margin : c.margin_limit;
            if (m != c.margin) {
                // The waiting line was laid out for the old margin, and status_pack splits by the
                // current one, so it has to go before the change.
                if (c.fill > 0) pack_line(c);
                c.margin = m;
            }
        }
        // Without a margin there is no label column; only newlines or an empty text make sense
        // then.
        if (c.margin == 0 && std::strspn(text, "\n") != tlen) return -1;
    }
    // Column at which lines are cut. With a status margin of 10 it is 10 for label text and 74 for
    // ordinary text.
    int limit = margin_mode ? c.margin : c.width + c.margin;
    int wide = margin_mode ? c.margin : c.width;
    bool escaping = c.escape && !margin_mode;
    const char *p = text;
    const char *end = text + tlen;
    while (p < end) {
        const char *nl =
            static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *seg_end = nl ? nl : end;
        if (escaping) {
            const char *pc =
                static_cast<const char *>(std::memchr(p, '%', static_cast<size_t>(seg_end - p)));
            // Ends the segment right after the percent sign, so one can only be the last byte of a
            // segment and a single test finds it.
            if (pc) seg_end = pc + 1;
        }
        const char *s = p;
        while (s < seg_end) {
            // Pads from the label to the text column. "abc" as label with margin 10, then "hello",
            // gives "abc", seven blanks and "hello".
            if (!margin_mode && c.fill < c.margin) {
                std::memset(c.line + c.fill, ' ', static_cast<size_t>(c.margin - c.fill));
                c.fill = c.margin;
            }
            size_t len = static_cast<size_t>(seg_end - s);
            bool pct = escaping && seg_end[-1] == '%';
            size_t avail = static_cast<size_t>(limit - c.fill);
            // A percent sign needs two places: "100%" takes five and is stored as "100%%".
            if (len + (pct ? 1 : 0) <= avail) {
                std::memcpy(c.line + c.fill, s, len);
                c.fill += static_cast<int>(len);
                if (pct) c.line[c.fill++] = '%';
                s = seg_end;
                break;
            }
            // Cut at the limit, never after a trailing '%': one that would end
            // a full line goes on the next one so that it is never parted from
            // its double.
            long k = fit(s, pct ? len - 1 : len, avail, wide);
            if (k < 0) return -1;
            // Nothing fits even on an empty line, so packing it would repeat for ever. On a partly
            // filled line, 0 is fine: that line is packed and the next one tried.
            if (k == 0 && c.fill <= (margin_mode ? 0 : c.margin)) return -1;
            std::memcpy(c.line + c.fill, s, static_cast<size_t>(k));
            c.fill += static_cast<int>(k);
            s += k;
            pack_line(c);
        }
        // Packs even an empty line, which is how a blank line reaches the channel.
        if (nl && seg_end == nl) {
            pack_line(c);
            p = nl + 1;
        } else {
            p = seg_end;
        }
    }
    if (flush) {
        if (c.fill > 0) pack_line(c);
        c.flush();
    }
    // Counts the bytes of the given text, without padding or doubled percent signs.
    return static_cast<int>(tlen > INT_MAX ? INT_MAX : tlen);
}

int vformat(Chan &c, bool margin_mode, int margin, const char *fmt, va_list ap) {
    if (!fmt || !g_format) return -1;
    // Text beyond 4095 bytes is cut, and the result then counts the shortened text. The format is
    // expanded before any doubling: "%d%%" with 50 becomes "50%" here and "50%%" on the status
    // channel.
    int n = std::vsnprintf(g_format, kFormatSize, fmt, ap);
    if (n < 0) return -1;
    return format(g_format, c, margin_mode, margin, false);
}

// Holds only during a request opened for status and with the report buffer allocated; otherwise
// the status calls return -1.
bool status_open() { return g_sreply && g_status; }
bool request_open() { return g_reply != nullptr; }

void reset_chan(Chan &c) {
    c.fill = 0;
    c.margin = 0;
}

}  // namespace

extern "C" {

// Must succeed before a request is opened, as the pack functions write to these buffers without
// checking them. Without with_status the report buffers stay null and status output is off.
bool dae_output_init__INTERNAL__(dae_error_detail *d, bool with_status) {
    g_format = static_cast<char *>(malloc(kFormatSize));
    g_inform_rec = static_cast<char *>(calloc(1, DOV_REPLY_SIZE));
    g_error = static_cast<char *>(calloc(1, kErrorWidth + 2));
    if (with_status) {
        g_status = static_cast<StatusReply *>(calloc(1, sizeof(StatusReply)));
        g_short = static_cast<char *>(calloc(1, kShortSize));
    }
    if (!g_format || !g_inform_rec || !g_error || (with_status && (!g_status || !g_short))) {
        DAE_SYSFAIL(d, "malloc", ENOMEM);
        return false;
    }
    return true;
}

void dae_output_open__INTERNAL__(dov_handle *h, int with_status) {
    g_reply = h;
    g_sreply = with_status && g_status ? h : nullptr;
    // Drops unfinished lines and margins, so nothing from one request shows up in the next.
    reset_chan(g_status_chan);
    reset_chan(g_inform_chan);
    reset_chan(g_error_chan);
    if (g_status) clear_entries();
    if (g_inform_rec) std::memset(g_inform_rec, 0, DOV_REPLY_SIZE);
    g_inform_len = 0;
    if (g_error) g_error[0] = '\0';
    g_error_len = 0;
}

const char *dae_output_close__INTERNAL__(void) {
    // Each flush also packs the unfinished line. This has to happen while the handles are set,
    // because the send functions do nothing without them.
    if (g_sreply) format("", g_status_chan, false, -1, true);
    if (g_reply) {
        format("", g_inform_chan, false, -1, true);
        format("", g_error_chan, false, -1, true);
    }
    g_reply = nullptr;
    g_sreply = nullptr;
    // The text remains owned here and is emptied by the next dae_output_open__INTERNAL__, so it
    // must be used or copied before that.
    return g_error && g_error_len > 0 ? g_error : nullptr;
}

int dae_margin_vprintf(int margin, const char *fmt, va_list ap) {
    ErrnoKeeper keep;
    if (!status_open()) return -1;
    return vformat(g_status_chan, true, margin, fmt, ap);
}

int dae_margin_printf(int margin, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = dae_margin_vprintf(margin, fmt, ap);
    va_end(ap);
    return n;
}

int dae_margin_puts(int margin, const char *text) {
    ErrnoKeeper keep;
    if (!status_open()) return -1;
    return format(text, g_status_chan, true, margin, false);
}

int dae_status_vprintf(const char *fmt, va_list ap) {
    ErrnoKeeper keep;
    if (!status_open()) return -1;
    return vformat(g_status_chan, false, -1, fmt, ap);
}

int dae_status_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = dae_status_vprintf(fmt, ap);
    va_end(ap);
    return n;
}

int dae_status_puts(const char *text) {
    ErrnoKeeper keep;
    if (!status_open()) return -1;
    return format(text, g_status_chan, false, -1, false);
}

// Sends the entries collected so far, including an unfinished line; the request stays open for
// more.
int dae_status_flush(void) {
    ErrnoKeeper keep;
    if (!status_open()) return -1;
    return format("", g_status_chan, false, -1, true);
}

int dae_inform_vprintf(const char *fmt, va_list ap) {
    ErrnoKeeper keep;
    if (!request_open()) return -1;
    return vformat(g_inform_chan, false, -1, fmt, ap);
}

int dae_inform_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = dae_inform_vprintf(fmt, ap);
    va_end(ap);
    return n;
}

int dae_inform_puts(const char *text) {
    ErrnoKeeper keep;
    if (!request_open()) return -1;
    return format(text, g_inform_chan, false, -1, false);
}

// Sends the waiting text at once instead of when the reply is full or the request closes.
int dae_inform_flush(void) {
    ErrnoKeeper keep;
    if (!request_open()) return -1;
    return format("", g_inform_chan, false, -1, true);
}

// Error text is only collected here. It becomes available when the request is closed, which is why
// there is no flush call for it.
int dae_error_vprintf(const char *fmt, va_list ap) {
    ErrnoKeeper keep;
    if (!request_open()) return -1;
    return vformat(g_error_chan, false, -1, fmt, ap);
}

int dae_error_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = dae_error_vprintf(fmt, ap);
    va_end(ap);
    return n;
}

int dae_error_puts(const char *text) {
    ErrnoKeeper keep;
    if (!request_open()) return -1;
    return format(text, g_error_chan, false, -1, false);
}

// Adds the controller's own entries for this process to the report. They are not flushed here
// unless the report fills up.
int dae_status_short(void) {
    ErrnoKeeper keep;
    if (!status_open() || !g_short) return -1;
    // The waiting line and the current entry are finished first, so the copied entries come after
    // them and overwrite nothing.
    if (g_status_chan.fill > 0) pack_line(g_status_chan);
    if (!entry_empty(g_status->entries[g_entry])) next_entry();
    int cont = 3;
    while (cont != 0) {
        // Set anew for each call, because dovstat receives its address and the count below is
        // taken from it.
        short len = kShortSize;
        if (dovstat("", "", dae_pid__INTERNAL__, &len, g_short, &cont) != 0) break;
        // A reply of 318 bytes holds (318 - 118) / 100 = 2 entries.
        int count = (len - static_cast<int>(kHeader)) / static_cast<int>(sizeof(Entry));
        for (int i = 0; i < count; ++i) {
            std::memcpy(&g_status->entries[g_entry], g_short + kHeader + i * sizeof(Entry),
                        sizeof(Entry));
            next_entry();
        }
    }
    return 0;
}

// Returns the first word in the label of the second status entry, or null if it can't be had. The
// caller owns the string and frees it.
char *dae_subsysname(void) {
    ErrnoKeeper keep;
    if (!dae_process_is_the_daemon()) return nullptr;
    // A local buffer, since g_short exists only when status output was set up.
    char buf[kShortSize];
    int cont = 3, seen = 0;
    while (cont != 0) {
        short len = kShortSize;
        if (dovstat("", "", dae_pid__INTERNAL__, &len, buf, &cont) != 0) break;
        int count = (len - static_cast<int>(kHeader)) / static_cast<int>(sizeof(Entry));
        for (int i = 0; i < count; ++i, ++seen) {
            // seen runs on across replies, so the second entry is found even if it arrives in a
            // later one.
            if (seen != 1) continue;
            Entry e;
            std::memcpy(&e, buf + kHeader + i * sizeof(Entry), sizeof e);
            e.label[sizeof e.label - 1] = '\0';
            char *name = static_cast<char *>(calloc(1, 30));
            if (!name) return nullptr;
            size_t start = std::strspn(e.label, " ");
            // Leading blanks are skipped and the word ends at a blank or tab: "  abc  1" gives
            // "abc". At most 29 bytes are copied, so the last zero from calloc terminates the
            // name.
            size_t n = std::strcspn(e.label + start, " \t");
            std::memcpy(name, e.label + start, n < 29 ? n : 29);
            return name;
        }
    }
    return nullptr;
}

}  // extern "C"
