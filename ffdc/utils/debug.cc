// The debug file that FFDCDEBUG switches on: a fixed-size circular text file
// whose first 36 bytes are a control line (next offset, recycle count, size)
// and whose entries follow from offset 36, each starting with the byte 0x01.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "seams.h"
#include "util_internal.h"

namespace pv::ffdc {
namespace {

constexpr char kRecycles[] = "[FILE RECYCLES HERE]\n";  // written with its NUL: 22 bytes
constexpr char kFinal[] = "[END OF FINAL ENTRY]\n";     // written without: 21 bytes
constexpr int kRecyclesLen = sizeof kRecycles;
constexpr int kFinalLen = sizeof kFinal - 1;
constexpr int kEndRoom = 23;  // what recycling keeps free at the end of the file
constexpr int kMessageMax = 255;
constexpr int kLineMax = 72;
constexpr char kEntryMark = 0x01;

// lockf locks belong to the process: threads of one process take this one as
// well so that their entries do not interleave.
std::mutex debug_mutex;

struct Control {
    int offset = 0;
    int wraps = 0;
    int size = 0;
};

bool full_write(int fd, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

ssize_t full_read(int fd, void *data, size_t len) {
    char *p = static_cast<char *>(data);
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, p + got, len - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// The control line: "FCTFO=" offset, "FCTFW=" recycle count, "FCTFS=" size,
// each number left-aligned in 5 places (the numbers stay below 100000).
void format_control(const Control &c, char out[64]) {
    snprintf(out, 64, "%s%-5d %s%-5d %s%-5d\n", "FCTFO=", c.offset % 100000,
             "FCTFW=", c.wraps % 100000, "FCTFS=", c.size % 100000);
}

bool parse_number(const char *line, const char *key, int *out) {
    const char *p = strstr(line, key);
    if (p == nullptr) return false;
    p += strlen(key);
    char digits[6] = {};
    memcpy(digits, p, strnlen(p, 5));
    char *end = nullptr;
    long v = strtol(digits, &end, 10);
    if (end == digits) return false;
    *out = static_cast<int>(v);
    return true;
}

// fc_get_file_ctrl_info
int read_control(int fd, Control *c) {
    char line[FC_CTRL_LINE_LEN + 1] = {};
    if (lseek(fd, 0, SEEK_SET) < 0) return FFDC_FAILURE;
    if (full_read(fd, line, FC_CTRL_LINE_LEN) != FC_CTRL_LINE_LEN) return FFDC_FILE_CORRUPT;
    if (!parse_number(line, "FCTFO=", &c->offset) || !parse_number(line, "FCTFW=", &c->wraps) ||
        !parse_number(line, "FCTFS=", &c->size))
        return FFDC_FILE_CORRUPT;
    // Offsets outside the entry area would make us write anywhere in (or
    // past) the file.
    if (c->size < FC_CTRL_LINE_LEN + kEndRoom || c->offset < FC_CTRL_LINE_LEN ||
        c->offset > c->size - kEndRoom || c->wraps < 0)
        return FFDC_FILE_CORRUPT;
    return FFDC_SUCCESS;
}

// Zero-fills from the current position up to the next entry mark, so that
// no remnant of an overwritten entry follows the newest one.
int clear_record_remnant(int fd) {
    off_t here = lseek(fd, 0, SEEK_CUR);
    if (here < 0) return FFDC_FAILURE;
    char buf[FC_DEBUG_ENTRY_MAX];
    ssize_t n = full_read(fd, buf, sizeof buf);
    if (n < 0) return FFDC_FAILURE;
    const void *mark = memchr(buf, kEntryMark, static_cast<size_t>(n));
    if (mark == nullptr) return FFDC_SUCCESS;
    int count = static_cast<int>(static_cast<const char *>(mark) - buf);
    if (lseek(fd, here, SEEK_SET) < 0 || fclear(fd, count) != count) return FFDC_FAILURE;
    return FFDC_SUCCESS;
}

// fc_record_debug_info: fd is open and locked.
int record_debug_info(int fd, const char *entry, int len) {
    Control c;
    int rc = read_control(fd, &c);
    if (rc != FFDC_SUCCESS) return rc;
    if (c.offset + len + kEndRoom >= c.size) {
        if (lseek(fd, c.offset, SEEK_SET) < 0 || !full_write(fd, kRecycles, kRecyclesLen))
            return FFDC_FAILURE;
        int zeros = c.size - c.offset - kEndRoom;
        if (zeros > 0 && fclear(fd, zeros) != zeros) return FFDC_FAILURE;
        c.offset = FC_CTRL_LINE_LEN;
        c.wraps = (c.wraps + 1) % 100000;  // five places
    }
    if (lseek(fd, c.offset, SEEK_SET) < 0) return FFDC_FAILURE;
    if (!full_write(fd, entry, static_cast<size_t>(len))) return FFDC_FILE_CORRUPT;
    off_t after = lseek(fd, 0, SEEK_CUR);
    if (after < 0) return FFDC_FAILURE;
    c.offset = static_cast<int>(after);
    if (!full_write(fd, kFinal, kFinalLen)) return FFDC_FAILURE;
    if (c.wraps > 0 && clear_record_remnant(fd) != FFDC_SUCCESS) return FFDC_FAILURE;
    char line[64];
    format_control(c, line);
    if (lseek(fd, 0, SEEK_SET) < 0 || !full_write(fd, line, FC_CTRL_LINE_LEN)) return FFDC_FAILURE;
    return FFDC_SUCCESS;
}

// Header, then the message cut into lines of a tab and at most 72
// characters (at a newline when one comes within them).
int format_entry(const char *routine, const char *message, char *entry) {
    struct timeval tv = {};
    clock_now(&tv);
    time_t now = tv.tv_sec;
    char when[64] = "";
    if (ctime_r(&now, when) == nullptr) snprintf(when, sizeof when, "%s", "\n");
    int len = snprintf(entry, FC_DEBUG_ENTRY_MAX, "%s%s\t%s%s\n\t%s%d %s%d\n", "\x01", when,
                       "FFDC Routine: ", routine, "Called by PID ", static_cast<int>(getpid()),
                       "Thread ", thread_id());
    if (len >= FC_DEBUG_ENTRY_MAX) len = FC_DEBUG_ENTRY_MAX - 1;
    const char *p = message;
    while (*p != '\0' && len < FC_DEBUG_ENTRY_MAX - 1) {
        size_t rest = strlen(p);
        size_t take = rest < kLineMax ? rest : kLineMax;
        const char *nl = static_cast<const char *>(memchr(p, '\n', take));
        bool newline = nl != nullptr;
        if (newline) take = static_cast<size_t>(nl - p) + 1;
        int n = snprintf(entry + len, FC_DEBUG_ENTRY_MAX - len, "\t%.*s%s", static_cast<int>(take),
                         p, newline ? "" : "\n");
        len = n >= FC_DEBUG_ENTRY_MAX - len ? FC_DEBUG_ENTRY_MAX - 1 : len + n;
        p += take;
    }
    return len;
}

}  // namespace

bool plain_path(const char *path) {
    if (path == nullptr || path[0] == '\0') return false;
    const char *p = path;
    while (*p != '\0') {
        const char *slash = strchr(p, '/');
        size_t n = slash != nullptr ? static_cast<size_t>(slash - p) : strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.') return false;
        if (slash == nullptr) break;
        p = slash + 1;
    }
    return plain_name(base_name(path));
}

void date_stamp(time_t seconds, char out[16]) {
    struct tm tm = {};
    localtime_r(&seconds, &tm);
    if (strftime(out, 16, "%Y%m%d.%H%M%S", &tm) == 0) out[0] = '\0';
}

const char *base_name(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

std::string shell_quote(const std::string &word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

int thread_id() { return static_cast<int>(gettid()); }

Debug debug_start() {
    Debug d;
    int rc = fc_is_debug_file_set(d.file);
    if (rc == 2)
        d.active = fc_create_debug_file(d.file) == FFDC_SUCCESS;
    else
        d.active = rc == 1;
    return d;
}

void dbg(int active, const char *file, const char *routine, const char *format, ...) {
    if (!active) return;
    va_list ap;
    va_start(ap, format);
    dbg_v(active, file, routine, format, ap);
    va_end(ap);
}

}  // namespace pv::ffdc

using namespace pv::ffdc;

extern "C" {

int fc_is_debug_file_set(char *name) {
    const char *v = env_value("FFDCDEBUG");
    if (v == nullptr) return 3;
    if (strlen(v) >= FC_PATH_MAX) return FFDC_NAME_TOO_LONG;
    // The file is opened without following a symbolic link at its end; a
    // name that climbs out of its directory is not taken at all.
    if (!plain_path(v)) return FFDC_FAILURE;
    struct stat st;
    if (stat(v, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return FFDC_IS_DIR;
        if (name != nullptr) snprintf(name, FC_PATH_MAX, "%s", v);
        return 1;
    }
    switch (errno) {
        case EOVERFLOW:  // it exists; only its size does not fit stat
            if (name != nullptr) snprintf(name, FC_PATH_MAX, "%s", v);
            return 1;
        case ENOENT:
            if (name != nullptr) snprintf(name, FC_PATH_MAX, "%s", v);
            return 2;
        case EACCES:
            return FFDC_DIR_ACCESS;
        case ENOTDIR:
            return FFDC_DIR_MISSING;
        case ESTALE:
            return FFDC_STALE;
        case ELOOP:
            return FFDC_LINK_LOOP;
        case ENAMETOOLONG:
            return FFDC_NAME_TOO_LONG;
        default:
            return FFDC_FAILURE;
    }
}

int fc_create_debug_file(const char *name) {
    int size = 0;
    return fc_allocate_file(0, nullptr, name, FC_DEBUG_FILE_SIZE, FC_DEBUG_FILE_MIN, &size);
}

int fc_debug(const char *debug_file, const char *routine, const char *format, ...) {
    if (debug_file == nullptr || debug_file[0] == '\0') return FFDC_INV_PARAM1;
    if (routine == nullptr) return -3;
    if (format == nullptr) return -4;
    char message[kMessageMax + 1];
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    char entry[FC_DEBUG_ENTRY_MAX];
    int len = format_entry(routine, message, entry);

    std::lock_guard<std::mutex> guard(debug_mutex);
    int fd;
    do {
        fd = open(debug_file, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        switch (errno) {
            case ENOENT:
                return FFDC_FILE_MISSING;
            case EACCES:
                return FFDC_FILE_ACCESS;
            case ENOTDIR:
                return FFDC_DIR_MISSING;
            case ENFILE:
            case EMFILE:
                return FFDC_FILE_LIMIT;
            case EROFS:
                return FFDC_NO_CREATE;
            case ELOOP:
                return FFDC_LINK_LOOP;
            default:
                return FFDC_FAILURE;
        }
    }
    if (lseek(fd, 0, SEEK_SET) < 0 || lockf(fd, F_LOCK, 0) != 0) {
        close(fd);
        return FFDC_LOCK;
    }
    int rc = record_debug_info(fd, entry, len);
    if (lseek(fd, 0, SEEK_SET) < 0 || lockf(fd, F_ULOCK, 0) != 0) {
        close(fd);
        return FFDC_UNLOCK;
    }
    close(fd);
    return rc == FFDC_SUCCESS || rc == FFDC_FILE_CORRUPT ? rc : FFDC_FAILURE;
}

}  // extern "C"
