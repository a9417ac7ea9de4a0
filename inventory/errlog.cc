// Error rows, verbosity levels and the log.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "korv.h"

int mode = 0;
char prog_name[16] = "";
int verbosity = 10;
int DEBUG = 0;
int MESG_FATAL = 0;

static void die_default(int status) { exit(status); }
void (*korv_die)(int) = die_default;

void korv_exit(int status) {
    korv_die(status);
    abort();  // a test hook that returned
}

namespace {

struct Row {
    const char *name, *number;
    char fatal;
    const char *level, *detail, *text;
};

// The rows in table order; lookups take the first row of a name. Rows whose
// number comes from us carry numbers from 3100 up, unique among all rows.
constexpr Row emesgs[] = {
#include "errrows.inc"
};
static_assert(sizeof(emesgs) / sizeof(emesgs[0]) == 361);

struct Level {
    const char *name;
    int level;
};
constexpr Level vtable[] = {{"MIN", 0},     {"FATAL", 5},    {"ERROR", 10},  {"BANNER", 15},
                            {"CTRACE", 20}, {"DEFAULT", 25}, {"PTRACE", 30}, {"MAX", 35}};

const Row *find_row(const char *name) {
    for (const Row &r : emesgs)
        if (strcmp(r.name, name) == 0) return &r;
    return nullptr;
}
const Row &def_row() { return *find_row("DEF_ERROR"); }

const char *row_message(const Row &r) {
    if (DEBUG) return strcmp(r.detail, "-") == 0 ? r.text : r.detail;
    return strcmp(r.text, "-") == 0 ? r.detail : r.text;
}

// Set while a fatal reply goes out, so that a failing send ends the process
// instead of trying to report its own failure to the client again.
bool sending_fatal = false;

}  // namespace

std::string korv_fmt(const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

int get_verbosity(const char *level) {
    for (const Level &l : vtable)
        if (strcmp(l.name, level) == 0) return l.level;
    return 0;
}

std::string get_enumber(const char *name) {
    const Row *r = find_row(name);
    return (r ? *r : def_row()).number;
}

std::string get_ermesg(const char *name) {
    const Row *r = find_row(name);
    const Row &row = r ? *r : def_row();
    return strcmp(row.text, "-") == 0 ? row.detail : row.text;
}

std::string get_date() {
    time_t t = time(nullptr);
    struct tm tm;
    char buf[80];
    if (!localtime_r(&t, &tm) || strftime(buf, sizeof buf, "%a %b %d %T %Z %Y", &tm) == 0)
        return "";
    return buf;
}

void error_error_log() {
    static const char msg[] = "Fatal error in error handling routine\n";
    if (write(2, msg, sizeof msg - 1) < 0) {
    }
    int fd = open(kLogFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
        if (write(fd, msg, sizeof msg - 1) < 0) {
        }
        close(fd);
    }
    korv_exit(1);
}

void put_log(const char *name, const char *number, const char *message, const char *fatal,
             const char *level) {
    (void)name;
    bool is_fatal = strcmp(fatal, "F") == 0;
    if (get_verbosity(level) <= verbosity) {
        int fd = open(kLogFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) error_error_log();
        const char *tail = is_fatal ? "(Fatal Error! Exit.)" : "";
        std::string date = get_date();
        if (date.empty()) {
            close(fd);
            error_error_log();
        }
        std::string line =
            date + " : " + prog_name + " : " + number + " : " + message + " " + tail + "\n";
        // One write per line keeps lines of concurrent processes whole.
        ssize_t w = write(fd, line.data(), line.size());
        close(fd);
        if (w != static_cast<ssize_t>(line.size())) error_error_log();
        if (mode == 2 || mode == 3 || DEBUG) {
            if (write(2, line.data(), line.size()) < 0) {
            }
        } else if (mode == 1 && is_fatal && !sending_fatal) {
            struct Guard {
                Guard() { sending_fatal = true; }
                ~Guard() { sending_fatal = false; }
            } g;
            std::string reply =
                std::string("result=") + number + "\n\n" + message + " " + tail + "\n";
            server_send_data(reply.c_str());
        }
    }
    if (is_fatal) korv_exit(1);
}

void error_log(const char *name) {
    const Row *r = find_row(name);
    if (!r) {
        // Callers escape the client data they put into a free text.
        const char *fatal = MESG_FATAL == 1 ? "F" : "N";
        MESG_FATAL = 0;
        put_log(name, def_row().number, name, fatal, "ERROR");
        return;
    }
    const char f[2] = {r->fatal, 0};
    put_log(r->name, r->number, row_message(*r), f, r->level);
}
