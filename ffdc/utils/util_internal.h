// Small helpers that the capture routines share among themselves.
#ifndef PV_FFDC_UTILS_UTIL_INTERNAL_H
#define PV_FFDC_UTILS_UTIL_INTERNAL_H

#include <pv/ffdc_util.h>
#include <time.h>

#include <cstdarg>
#include <string>

namespace pv::ffdc {

// Whether debugging is on for this call, and where the entries go.
struct Debug {
    int active = 0;
    char file[FC_PATH_MAX] = {};
};

// What every routine does first: FFDCDEBUG names a file (created when it does
// not exist yet) or debugging is off.
Debug debug_start();

// Writes one debug entry when active; a failing debug file is ignored, it
// must never change what the routine does.
void dbg(int active, const char *file, const char *routine, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
inline void dbg_v(int active, const char *file, const char *routine, const char *format,
                  va_list args) {
    if (!active || file == nullptr) return;
    char text[FC_DEBUG_ENTRY_MAX];
    vsnprintf(text, sizeof text, format, args);
    fc_debug(file, routine, "%s", text);
}

// A file name without '/' that is not "." or "..": stays inside the
// directory it is joined to.
bool plain_name(const char *name);
// A path whose last component is a plain name and that has no ".."
// component.
bool plain_path(const char *path);

// The value of an environment variable, or null when unset or empty.
const char *env_value(const char *name);

// "YYYYMMDD.hhmmss" of the local time of seconds (16 bytes with the NUL).
void date_stamp(time_t seconds, char out[16]);

// The part of path after its last '/'.
const char *base_name(const char *path);

// word in single quotes for a POSIX shell, each quote in it closed, escaped
// and reopened: the shell takes it as one word, as it stands.
std::string shell_quote(const std::string &word);

// The thread identifier recorded in debug entries and stack records.
int thread_id();

}  // namespace pv::ffdc

#endif
