/*
 * Reads a text file into a string list, one item a line, provided it is a regular file owned by
 * root without write permission for group or others. A file that cannot be opened or fails these
 * checks is traced and gives false with a null list, as does a read that breaks off. Single lines
 * that are too long or hold a NUL are skipped.
 */
#include <fcntl.h>
#include <pv/dmsrm_consolefile.h>
#include <pv/tr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void trace(const char *fmt, const char *path, const char *why) {
    tr_record_fmt_string_1("_DMD", static_cast<pv_uint32_t>(-1), fmt, path, why);
}

}  // namespace

bool readConsoleFile(const char *path, strent **lines) {
    *lines = nullptr;
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps the
    // open from waiting on a FIFO.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        trace("cannot open %s: %s", path, std::strerror(errno));
        return false;
    }
    struct stat st;
    const char *why = nullptr;
    // The open descriptor is examined and not the path, so the checks hold for the very file that
    // is read.
    if (fstat(fd, &st) != 0)
        why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (st.st_uid != 0)
        why = "not owned by root";
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        why = "writable by group or others";
    std::FILE *f = why == nullptr ? fdopen(fd, "r") : nullptr;
    if (f == nullptr) {
        trace("ignoring %s: %s", path, why != nullptr ? why : std::strerror(errno));
        // A failed fdopen leaves fd with this function; after a successful one fclose closes both.
        close(fd);
        return false;
    }
    strent *tail = nullptr;
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    bool ok = true;
    while ((n = getline(&buf, &cap, f)) > 0) {
        size_t len = static_cast<size_t>(n);
        // The last line may come without a newline.
        if (buf[len - 1] == '\n') buf[--len] = '\0';
        if (len > kConsoleLineMax || std::memchr(buf, '\0', len) != nullptr) {
            tr_record_fmt_string_1("_DMD", static_cast<pv_uint32_t>(-1),
                                   "skipping a line of %zu bytes in %s", len, path);
            continue;
        }
        strent *e = createstrent(buf);
        if (e == nullptr) {
            ok = false;
            break;
        }
        if (tail == nullptr)
            *lines = e;
        else
            tail->next = e;
        tail = e;
    }
    // getline ends the loop alike at the end of the file and on an error; ferror tells them apart.
    if (ok && std::ferror(f)) ok = false;
    std::free(buf);
    std::fclose(f);
    if (!ok) {
        trace("cannot read %s: %s", path, "read error or no memory");
        freestrlst(*lines);
        *lines = nullptr;
    }
    return ok;
}
