// Debug output: leveled lines to standard error (and the caller's file),
// and the category printers.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "relay_debug.h"

extern "C" {
int RelayErrno = 0;
int RelayPrtDbg = 0;
int RelayPrtIcmp = 0;
int RelayPrtTime = 0;
int RelayPrtXmit = 0;
// Null sends switched-on categories to standard error. Leveled lines are copied here only while
// RelayPrtDbg is also set.
FILE *RelayPrtFile = nullptr;
}

namespace relay {

namespace {

// Negative means the environment has not been read yet.
int g_level = -1;

// "%s RELAY: " with the time as 15 characters of the ctime text.
void prefix(FILE *f) {
    time_t t = time(nullptr);
    char buf[32];
    ctime_r(&t, buf);
    // ctime gives "Thu Jan  1 00:00:00 1970"; skipping 4 characters and taking 15 leaves "Jan  1
    // 00:00:00".
    std::fprintf(f, "%.15s RELAY: ", buf + 4);
}

void vprint(int level, bool with_time, const char *format, va_list ap) {
    if (level > debug_level()) return;
    va_list copy;
    // vfprintf uses up its va_list, so the second output needs its own copy.
    va_copy(copy, ap);
    if (with_time) prefix(stderr);
    std::vfprintf(stderr, format, ap);
    if (RelayPrtDbg && RelayPrtFile) {
        if (with_time) prefix(RelayPrtFile);
        std::vfprintf(RelayPrtFile, format, copy);
    }
    va_end(copy);
}

// A switched-on category prints whatever the debug level. Switched off, it becomes a level 5 line
// that always carries the time.
void category(int on, bool with_time, const char *format, va_list ap) {
    if (on) {
        FILE *f = RelayPrtFile ? RelayPrtFile : stderr;
        if (with_time) prefix(f);
        std::vfprintf(f, format, ap);
        return;
    }
    vprint(5, true, format, ap);
}

}  // namespace

int debug_level() {
    if (g_level < 0) {
        const char *v = std::getenv("RELAY_DBGLVL");
        g_level = v ? std::atoi(v) : 0;
        // A negative setting is raised to 0, since it would otherwise look unread and be fetched
        // again on each call.
        if (g_level < 0) g_level = 0;
        if (g_level > 0) std::fprintf(stderr, "RELAY enables debugging with level=%d.\n", g_level);
    }
    return g_level;
}

// The next debug_level call reads the environment again.
void reset_debug_level() { g_level = -1; }

void relay_trace_fail(const char *function, const char *step, int error) {
    relay_dbgf(1, "%s : %s (%d)\n", function, step, error);
}

}  // namespace relay

extern "C" {

void relay_dbgf(int level, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    relay::vprint(level, true, format, ap);
    va_end(ap);
}

void relay_dbgf_notime(int level, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    relay::vprint(level, false, format, ap);
    va_end(ap);
}

// Variadic arguments cannot be passed straight on, so each printer builds a va_list. The switch is
// read at each call, so changing it takes effect at once.
#define RELAY_PRINTER(name, sw, with_time)          \
    void name(const char *format, ...) {            \
        va_list ap;                                 \
        va_start(ap, format);                       \
        relay::category(sw, with_time, format, ap); \
        va_end(ap);                                 \
    }
RELAY_PRINTER(pr_dbg, RelayPrtDbg, true)
RELAY_PRINTER(pr_icmp, RelayPrtIcmp, false)
RELAY_PRINTER(pr_time, RelayPrtTime, false)
RELAY_PRINTER(pr_xmit, RelayPrtXmit, false)
#undef RELAY_PRINTER

}  // extern "C"
