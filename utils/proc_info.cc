// Process information from the process file system, and the keyword-line
// reader that picks the owner's ids out of a status file.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <pv/cu.h>

#include "mem.h"
#include "proc_internal.h"

using namespace pv::cu;

namespace {

constexpr char base_proc_path[] = "/proc/";
constexpr char stat_proc_path[] = "/stat";
constexpr char status_proc_path[] = "/status";
constexpr char args_path[] = "/proc/%d/cmdline";
constexpr char pTgidKeyword[] = "Tgid:";
constexpr char pUidKeyword[] = "Uid:";
constexpr int max_line_key = 49;
// Values below this in a key's place are line numbers or invalid, never
// pointers: the first page is never mapped.
constexpr std::uintptr_t max_non_pointer = 4096;

// First capacity of the process array: learned from the last full scan. A
// stale value only changes the first allocation size.
std::atomic<int> numFirstGuess{64};

// Internal result of a process entry besides 1, -1 and -2: the process
// ended while it was being read.
constexpr int VANISHED = 0;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool is_space(char c) { return is_blank(c) || c == '\n'; }
bool gone(int err) { return err == ENOENT || err == ESRCH; }

int open_ro(const char *path) {
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Returns complete lines of an open file, newline replaced by a NUL. A line
// split across two reads is joined; one longer than the buffer ends the file.
struct LineReader {
    int fd;
    char buf[512];
    std::size_t pos = 0, end = 0;
    std::size_t total = 0;  // bytes read so far
    int err = 0;            // errno of a failed read
    bool eof = false;
    bool done = false;

    explicit LineReader(int f) : fd(f) {}

    char *next_line() {
        while (!done) {
            char *start = buf + pos;
            if (auto *nl = static_cast<char *>(std::memchr(start, '\n', end - pos))) {
                *nl = '\0';
                pos = static_cast<std::size_t>(nl - buf) + 1;
                return start;
            }
            if (eof) {
                done = true;
                if (pos == end) return nullptr;
                buf[end] = '\0';  // the last line has no newline
                pos = end;
                return start;
            }
            if (pos == 0 && end == sizeof buf - 1) {  // longer than the buffer
                done = true;
                return nullptr;
            }
            std::memmove(buf, start, end - pos);
            end -= pos;
            pos = 0;
            ssize_t n;
            do {
                n = read(fd, buf + end, sizeof buf - 1 - end);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                err = errno;
                done = true;
                return nullptr;
            }
            if (n == 0) eof = true;
            end += static_cast<std::size_t>(n);
            total += static_cast<std::size_t>(n);
        }
        return nullptr;
    }
};

// The position of a keyword reader between requests.
struct KeywordState {
    LineReader lines;
    char *cursor = nullptr;  // in the current line; null before the first
    int line_no = 0;         // number of the current line

    explicit KeywordState(int fd) : lines(fd) {}

    bool advance() {
        char *l = lines.next_line();
        if (l == nullptr) return false;
        ++line_no;
        cursor = l;
        return true;
    }
};

char *skip_blanks(char *p) {
    while (is_blank(*p)) ++p;
    return p;
}

char *skip_token(char *p) {
    while (*p != '\0' && !is_blank(*p)) ++p;
    return p;
}

// Stores the token at p as type says; *end receives where reading stopped.
bool store(char *p, int type, int size, void *dest, char **end) {
    switch (type) {
        case PV_INT32:
        case PV_INT64: {
            // A 32-bit parse; values from 2^31 to 2^32 - 1 wrap as they would
            // in a 32-bit word, so large user ids survive the signed type.
            // Anything wider is stored cut but reported as a failure.
            errno = 0;
            long long wide = std::strtoll(p, end, 0);
            bool fits = errno != ERANGE && wide >= INT32_MIN && wide <= UINT32_MAX;
            auto v = static_cast<pv_int32_t>(static_cast<pv_uint32_t>(wide));
            if (type == PV_INT32) {
                *static_cast<pv_int32_t *>(dest) = v;
            } else {
                *static_cast<pv_int64_t *>(dest) = v;
            }
            return fits;
        }
        case PV_UINT32:
        case PV_UINT64: {
            errno = 0;
            unsigned long long wide = std::strtoull(p, end, 0);
            bool fits = errno != ERANGE && wide <= UINT32_MAX;
            auto v = static_cast<pv_uint32_t>(wide);
            if (type == PV_UINT32) {
                *static_cast<pv_uint32_t *>(dest) = v;
            } else {
                *static_cast<pv_uint64_t *>(dest) = v;
            }
            return fits;
        }
        case PV_FLOAT32:
            *static_cast<pv_float32_t *>(dest) = static_cast<pv_float32_t>(std::strtod(p, end));
            return true;
        case PV_FLOAT64:
            *static_cast<pv_float64_t *>(dest) = std::strtod(p, end);
            return true;
        case PV_CHAR_PTR: {
            if (size <= 0) return false;
            char *stop = skip_token(p);
            std::size_t n = static_cast<std::size_t>(stop - p);
            if (n > static_cast<std::size_t>(size) - 1) n = static_cast<std::size_t>(size) - 1;
            auto *to = static_cast<char *>(dest);
            std::memcpy(to, p, n);
            to[n] = '\0';
            *end = stop;
            return true;
        }
        default:
            return false;
    }
}

// Runs count requests against the file behind st. 0 or -1.
int run_requests(KeywordState &st, int count, va_list ap) {
    for (int r = 0; r < count; ++r) {
        const char *key = va_arg(ap, const char *);
        auto key_value = reinterpret_cast<std::uintptr_t>(key);
        if (key_value == 0) return -1;
        if (key_value < max_non_pointer) {
            if (key_value > static_cast<std::uintptr_t>(max_line_key)) return -1;
            // On a line already current, go on from where the last request
            // stopped.
            while (st.line_no < static_cast<int>(key_value)) {
                if (!st.advance()) return -1;
            }
        } else {
            for (;;) {
                if (!st.advance()) return -1;
                char *first = skip_blanks(st.cursor);
                char *after = skip_token(first);
                std::size_t len = static_cast<std::size_t>(after - first);
                if (len == std::strlen(key) && std::memcmp(first, key, len) == 0) {
                    st.cursor = after;
                    break;
                }
            }
        }

        int wanted = va_arg(ap, int);
        int next_field = 1;  // number of the token at or after the cursor
        for (int w = 0; w < wanted; ++w) {
            int field = va_arg(ap, int);
            int type = va_arg(ap, int);
            int size = type == PV_CHAR_PTR ? va_arg(ap, int) : 0;
            void *dest = va_arg(ap, void *);
            if (field < next_field) return -1;  // fields come in increasing order
            char *p = st.cursor;
            for (; next_field < field; ++next_field) {
                p = skip_blanks(p);
                if (*p == '\0') return -1;
                p = skip_token(p);
            }
            p = skip_blanks(p);
            if (*p == '\0') return -1;
            char *end = p;
            if (!store(p, type, size, dest, &end)) return -1;
            st.cursor = end;
            ++next_field;
            // The end of the line ends a token as well as white space does.
            if (*end != '\0' && !is_blank(*end)) return -1;
        }
    }
    return 0;
}

int keyword_requests(KeywordState &st, int count, ...) {
    va_list ap;
    va_start(ap, count);
    int rc = run_requests(st, count, ap);
    va_end(ap);
    return rc;
}

// A decimal number, optionally negative (wrapping as unsigned), that must be
// followed by white space.
bool stat_number(char **pp, pv_uint64_t *out) {
    char *p = *pp;
    while (is_space(*p)) ++p;
    bool negative = *p == '-';
    if (negative) ++p;
    if (*p < '0' || *p > '9') return false;
    pv_uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) v = v * 10 + static_cast<pv_uint64_t>(*p - '0');
    if (!is_space(*p)) return false;
    *out = negative ? 0 - v : v;
    *pp = p;
    return true;
}

}  // namespace

bool pv::cu::parse_proc_stat(char *data, cu_proc_info_t *info) {
    pv_uint64_t field[23] = {};  // by the kernel's field numbers; 2 and 3 are not numbers
    char *p = data;
    if (!stat_number(&p, &field[1])) return false;
    while (is_space(*p)) ++p;
    if (*p != '(') return false;
    char *name = p + 1;
    // The last ')' ends the name, so names holding ')' or blanks stay whole.
    char *rparen = std::strrchr(name, ')');
    if (rparen == nullptr) return false;
    p = rparen + 1;
    while (is_space(*p)) ++p;
    if (*p == '\0') return false;
    char state = *p++;
    if (!is_space(*p)) return false;
    for (int f = 4; f <= 22; ++f) {
        if (!stat_number(&p, &field[f])) return false;
    }
    std::size_t len = static_cast<std::size_t>(rparen - name);
    if (len > sizeof info->pi_comm - 1) len = sizeof info->pi_comm - 1;
    std::memcpy(info->pi_comm, name, len);
    info->pi_comm[len] = '\0';
    info->pi_pid = static_cast<pv_uint32_t>(field[1]);
    info->pi_ppid = static_cast<pv_uint32_t>(field[4]);
    info->pi_pgrp = static_cast<pv_uint32_t>(field[5]);
    info->pi_sid = static_cast<pv_uint32_t>(field[6]);
    info->pi_ttyp = static_cast<pv_uint32_t>(field[8]);
    info->pi_flags = static_cast<int>(static_cast<pv_uint32_t>(field[9]));
    info->pi_start = static_cast<pv_uint32_t>(field[22]);
    info->pi_state = state;
    return true;
}

namespace {

// Reads one process entry; a thread's entry resolves to its process.
int get_proc_info(const char *pid_text, cu_proc_info_t *info) {
    char pid_buf[24];
    for (int hop = 0; hop < 2; ++hop) {
        if (std::strlen(pid_text) > 19) return -1;
        char path[48];
        std::snprintf(path, sizeof path, "%s%s%s", base_proc_path, pid_text, stat_proc_path);
        int fd = open_ro(path);
        if (fd < 0) return gone(errno) ? VANISHED : -1;
        // Enough for every field up to 22 however wide the numbers are.
        char data[1024];
        ssize_t n;
        do {
            n = read(fd, data, sizeof data - 1);
        } while (n < 0 && errno == EINTR);
        int read_err = errno;
        close(fd);
        if (n == 0 || (n < 0 && gone(read_err))) return VANISHED;
        if (n < 0) return -1;
        data[n] = '\0';
        cu_proc_info_t record{};
        if (!parse_proc_stat(data, &record)) return -1;

        std::snprintf(path, sizeof path, "%s%s%s", base_proc_path, pid_text, status_proc_path);
        fd = open_ro(path);
        if (fd < 0) return gone(errno) ? VANISHED : -1;
        KeywordState st(fd);
        pv_uint32_t tgid = 0;
        // Tgid comes before Uid in the status file.
        int rc = -2;
        if (keyword_requests(st, 1, pTgidKeyword, 1, 1, int(PV_UINT32), &tgid) == 0) {
            rc = keyword_requests(st, 1, pUidKeyword, 2, 1, int(PV_UINT32), &record.pi_uid, 2,
                                  int(PV_UINT32), &record.pi_suid);
        }
        bool vanished = st.lines.total == 0 || gone(st.lines.err);
        close(fd);
        if (rc != 0) return vanished ? VANISHED : rc;

        if (tgid != record.pi_pid) {
            std::snprintf(pid_buf, sizeof pid_buf, "%u", tgid);
            pid_text = pid_buf;
            continue;
        }
        *info = record;
        return 1;
    }
    return -1;  // the owner named by a thread is itself not a process
}

bool all_digits(const char *s) {
    if (*s == '\0') return false;
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

}  // namespace

extern "C" {

int cu_get_proc_info_1(cu_proc_info_t *info, int pid) {
    char text[24];
    std::snprintf(text, sizeof text, "%d", pid);
    int rc = get_proc_info(text, info);
    return rc == VANISHED ? -1 : rc;
}

int cu_get_procs_1(cu_proc_info_t **procs) {
    DIR *dir = opendir("/proc");
    if (dir == nullptr) return -1;
    cu_proc_info_t *array = nullptr;
    std::size_t capacity = 0, count = 0;
    while (struct dirent *e = readdir(dir)) {
        if (!all_digits(e->d_name)) continue;
        if (count == capacity) {
            std::size_t grown =
                capacity == 0 ? static_cast<std::size_t>(numFirstGuess.load()) : capacity * 2;
            auto *bigger =
                static_cast<cu_proc_info_t *>(mem_realloc(array, grown * sizeof(cu_proc_info_t)));
            if (bigger == nullptr) {
                mem_free(array);
                *procs = nullptr;
                closedir(dir);
                return -1;
            }
            array = bigger;
            capacity = grown;
        }
        int rc = get_proc_info(e->d_name, &array[count]);
        if (rc == 1) {
            ++count;
        } else if (rc == -1) {
            mem_free(array);
            *procs = nullptr;
            closedir(dir);
            return -1;
        }
    }
    numFirstGuess.store(static_cast<int>(count) + 10);
    closedir(dir);
    if (count == 0) {
        mem_free(array);
        array = nullptr;
    }
    *procs = array;
    return static_cast<int>(count);
}

int cu_get_proc_args_1(int pid, void *buffer, unsigned size) {
    if (buffer == nullptr || size < 2) {
        errno = EINVAL;
        return -1;
    }
    char path[48];
    std::snprintf(path, sizeof path, args_path, pid);
    int fd = open_ro(path);
    if (fd < 0) return -1;
    auto *buf = static_cast<char *>(buffer);
    std::size_t want = size - 1, got = 0;
    while (got < want) {
        ssize_t n = read(fd, buf + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    if (got == 0) return -1;
    if (got < want) {
        buf[got] = '\0';
        return 0;
    }
    return 1;
}

int cu_get_keyword_info_1(const char *path, int count, ...) {
    int fd = open_ro(path);
    if (fd < 0) return -1;
    KeywordState st(fd);
    va_list ap;
    va_start(ap, count);
    int rc = run_requests(st, count, ap);
    va_end(ap);
    close(fd);
    return rc;
}

}  // extern "C"
