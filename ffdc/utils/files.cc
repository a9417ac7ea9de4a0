// Files of failure data capture: allocation that keeps five percent of the
// file system free, tests of paths and detail file copies.
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "seams.h"
#include "util_internal.h"

namespace pv::ffdc {
namespace {

// Bytes that copy_file reads at a time; its buffer of this size lives on the stack.
constexpr int kCopyBlock = 1024;

// The directory part of path, as dirname gives it.
void dir_of(const char *path, char out[FC_PATH_MAX]) {
    // dirname may modify the text it is given and may return a pointer into it or to static
    // storage, so it works on a private copy and its result is copied out at once. A path without
    // a slash gives ".".
    char copy[FC_PATH_MAX];
    snprintf(copy, sizeof copy, "%s", path);
    snprintf(out, FC_PATH_MAX, "%s", dirname(copy));
}

// Block counts in signed 64-bit form, so that the sums and differences of the five percent test
// cannot wrap as unsigned values would. The reserve is kept while used does not exceed total -
// five.
struct Blocks {
    long long total = 0;  // blocks of the file system
    long long five = 0;   // five percent of them, truncated
    long long used = 0;   // blocks not available to unprivileged users
    long long size = 0;   // bytes per block
};

Blocks blocks_of(const struct statfs &fs) {
    Blocks b;
    b.total = static_cast<long long>(fs.f_blocks);
    // Truncation rounds the reserve down: 1010 blocks give 50, not 50.5.
    b.five = static_cast<long long>(static_cast<double>(fs.f_blocks) * 0.05);
    b.used = b.total - static_cast<long long>(fs.f_bavail);
    // f_bsize stands in where the file system leaves f_frsize at zero, since size is later used as
    // a divisor.
    b.size =
        fs.f_frsize > 0 ? static_cast<long long>(fs.f_frsize) : static_cast<long long>(fs.f_bsize);
    return b;
}

// Overwrites the first bytes of the zero-filled file, so its length does not change. Each of the
// three fields is a 6-character key and a 5-column number, followed by a blank or the newline: 3 *
// 12 = 36, which is FC_CTRL_LINE_LEN. The modulo keeps the size within its five columns; a wider
// number would push the newline out of the 36 bytes written.
void write_control_line(int fd, int size) {
    char line[64];
    snprintf(line, sizeof line, "%s%-5d %s%-5d %s%-5d\n", "FCTFO=", FC_CTRL_LINE_LEN, "FCTFW=", 0,
             "FCTFS=", size % 100000);
    if (lseek(fd, 0, SEEK_SET) == 0) {
        ssize_t n = write(fd, line, FC_CTRL_LINE_LEN);
        (void)n;  // a file without its control line is reported by its reader
    }
}

// Gives up an allocated file: unlock, close and remove it.
void discard(int fd, const char *file) {
    // lockf counts from the current position, so the unlock covers the whole file only after
    // seeking to its start.
    if (lseek(fd, 0, SEEK_SET) == 0) lockf(fd, F_ULOCK, 0);
    close(fd);
    unlink(file);
}

// Maps the errno of a failed open to a result code. rofs_is_failure is true for opening an input,
// where a read-only file system has nothing to do with creating a file.
int open_errno_code(int err, bool rofs_is_failure) {
    switch (err) {
        case ENFILE:
        case EMFILE:
        case EDQUOT:
            return FFDC_FILE_LIMIT;
        case ENOSPC:
            return FFDC_NO_SPACE;
        case EROFS:
            return rofs_is_failure ? FFDC_FAILURE : FFDC_NO_CREATE;
        default:
            return FFDC_FAILURE;
    }
}

// fc_get_dump_file_name: FFDCPNAME, the pid and the local time in the
// dumps directory; the name must be free.
int dump_file_name(int active, const char *dfile, char name[FC_PATH_MAX]) {
    const char *pname = env_value("FFDCPNAME");
    // The name comes from the environment: it must not lead out of the
    // dumps directory.
    if (pname == nullptr || !plain_name(pname)) return FFDC_INV_ENV;
    struct timeval tv = {};
    if (clock_now(&tv) != 0) return FFDC_FAILURE;
    char stamp[16];
    date_stamp(tv.tv_sec, stamp);
    int n = snprintf(name, FC_PATH_MAX, "%s/%s.%d.%s", FC_DUMPS_DIR, pname,
                     static_cast<int>(getpid()), stamp);
    if (n >= FC_PATH_MAX) return FFDC_NAME_TOO_LONG;
    // The sense is reversed here: success means that something already has the name, and only
    // FFDC_FILE_MISSING lets the caller go on. This is an early test; the O_EXCL open in
    // fc_make_dump_file_copy is what finally claims the name.
    int rc = fc_test_for_file(active, dfile, name);
    if (rc == FFDC_SUCCESS) return FFDC_FILE_EXIST;
    if (rc != FFDC_FILE_MISSING) return rc;
    return FFDC_SUCCESS;
}

// fc_copy_file: 1024-byte blocks to the end of in.
int copy_file(int in, int out) {
    char buf[kCopyBlock];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return FFDC_IO_ERROR;
        if (n == 0) return FFDC_SUCCESS;
        const char *p = buf;
        // A write may take only part of the block. If 600 of 1024 bytes go out, p moves on by 600
        // and the remaining 424 are written before the next read.
        while (n > 0) {
            ssize_t w = write(out, p, static_cast<size_t>(n));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                // A write that returns 0 sets no errno, so it is counted as a full file system;
                // otherwise the loop would spin without progress.
                int err = w < 0 ? errno : ENOSPC;
                return err == EFBIG || err == ENOSPC || err == EDQUOT ? FFDC_NO_SPACE
                                                                      : FFDC_FAILURE;
            }
            p += w;
            n -= w;
        }
    }
}

}  // namespace
}  // namespace pv::ffdc

using namespace pv::ffdc;

extern "C" {

int fc_determine_max_fsize(int active, const char *dfile, const char *file, int requested,
                           int minimum, int *size) {
    if (file == nullptr || file[0] == '\0') return -4;
    if (size == nullptr || requested <= 0 || minimum <= 0 || minimum > requested) return -5;
    char dir[FC_PATH_MAX];
    dir_of(file, dir);
    struct statfs fs;
    if (statfs(dir, &fs) != 0) {
        // Saved first, because the debug call may change errno before the switch looks at it.
        int err = errno;
        dbg(active, dfile, "fc_determine_max_fsize", "statfs of %s failed, errno %d", dir, err);
        switch (err) {
            case ENOENT:
            case ENOTDIR:
                return FFDC_DIR_MISSING;
            case EACCES:
                return FFDC_DIR_ACCESS;
            case ESTALE:
                return FFDC_STALE;
            default:
                return FFDC_FAILURE;
        }
    }
    Blocks b = blocks_of(fs);
    if (b.size <= 0 || b.used > b.total - b.five) return FFDC_NO_SPACE;
    long long attempt = requested;
    // The requested size is tried at least once, even when it equals minimum.
    do {
        // The extra block covers a partly filled last one and is added for exact multiples too:
        // 16384 bytes in 4096-byte blocks count as 5. With total 1000, five 50 and used 946, 951
        // is not below 950, so 8192 bytes are tried next; they count as 3 blocks, and 949 passes
        // if minimum is below 8192.
        long long needed = attempt / b.size + 1;
        if (needed + b.used < b.total - b.five) {
            *size = static_cast<int>(attempt);
            dbg(active, dfile, "fc_determine_max_fsize", "%s can take %d bytes", dir, *size);
            return FFDC_SUCCESS;
        }
        attempt -= 2 * b.size;
    } while (attempt > minimum);
    dbg(active, dfile, "fc_determine_max_fsize", "%s has no room for %d bytes", dir, minimum);
    return FFDC_NO_SPACE;
}

int fc_allocate_file(int active, const char *dfile, const char *file, int requested, int minimum,
                     int *actual) {
    // Each pass estimates a size, creates the file and measures again. A pass that repeats has
    // removed its file and lowered requested, so the loop ends.
    for (;;) {
        int size = 0;
        int rc = fc_determine_max_fsize(active, dfile, file, requested, minimum, &size);
        if (rc != FFDC_SUCCESS) return rc;
        int fd;
        do {
            // Set-id, execute and write for others have no business on these
            // files; a symbolic link at the name is never followed.
            fd = open(file, O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            int err = errno;
            dbg(active, dfile, "fc_allocate_file", "cannot create %s, errno %d", file, err);
            switch (err) {
                case EACCES:
                case EROFS:
                    return FFDC_NO_CREATE;
                case EEXIST:
                    // actual stays untouched here, so a caller that must tell a new file from an
                    // existing one has to preset it.
                    return FFDC_SUCCESS;  // somebody else's file: left alone
                case EFBIG:
                    return FFDC_FILE_LIMIT;
                default:
                    return open_errno_code(err, false);
            }
        }
        // The file is new and its position is 0, so a length of 0 locks all of it, including the
        // bytes still to be written.
        if (lockf(fd, F_LOCK, 0) != 0) {
            close(fd);
            unlink(file);
            return FFDC_LOCK;
        }
        // The zeros must come before the control line. They start at the current position, and the
        // control line leaves that at 36, so the reverse order would make the file 36 bytes too
        // long.
        if (fclear(fd, size) != size) {
            discard(fd, file);
            return FFDC_NO_SPACE;
        }
        write_control_line(fd, size);
        struct statfs fs;
        if (fstatfs(fd, &fs) != 0) {
            discard(fd, file);
            return FFDC_FAILURE;
        }
        Blocks b = blocks_of(fs);
        if (b.used > b.total - b.five) {
            // The file took more than the estimate: try a smaller one.
            discard(fd, file);
            // With size 16384 and 1024-byte blocks the next request is 14336 bytes.
            requested = size - static_cast<int>(2 * b.size);
            if (requested <= minimum) return FFDC_NO_SPACE;
            continue;
        }
        // Back to the start, as the control line moved the position and the unlock counts from
        // there.
        lseek(fd, 0, SEEK_SET);
        lockf(fd, F_ULOCK, 0);
        close(fd);
        if (actual != nullptr) *actual = size;
        dbg(active, dfile, "fc_allocate_file", "%s allocated with %d bytes", file, size);
        return FFDC_SUCCESS;
    }
}

int fclear(int fd, int count) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        errno = EBADF;
        return -1;
    }
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || count < 0) {
        errno = EINVAL;
        return -1;
    }
    // Only tests that the descriptor has a position; one that cannot seek fails before any byte is
    // written.
    off_t here = lseek(fd, 0, SEEK_CUR);
    if (here < 0) return -1;
    static const char zeros[4096] = {};
    int left = count;
    // Writes blocks of at most 4096 bytes: a count of 10000 goes out as 4096, 4096 and 1808 when
    // no write is short. After a failure the zeros already written stay in the file.
    while (left > 0) {
        size_t chunk =
            left < static_cast<int>(sizeof zeros) ? static_cast<size_t>(left) : sizeof zeros;
        ssize_t n = write(fd, zeros, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) {
            errno = ENOSPC;
            return -1;
        }
        left -= static_cast<int>(n);
    }
    return count;
}

int fc_test_for_file(int active, const char *dfile, const char *path) {
    if (path == nullptr || path[0] == '\0') return FFDC_INV_PARAM1;
    char dir[FC_PATH_MAX];
    dir_of(path, dir);
    struct stat st;
    // The directory is tested first because stat of the full path gives ENOENT both for a missing
    // file and for a missing directory. Both calls follow symbolic links, so a link to a directory
    // counts as a directory.
    if (stat(dir, &st) != 0) {
        int err = errno;
        dbg(active, dfile, "fc_test_for_file", "stat of %s failed, errno %d", dir, err);
        if (err == ENOENT || err == ENOTDIR) return FFDC_DIR_MISSING;
        if (err == EACCES) return FFDC_DIR_ACCESS;
        return FFDC_FAILURE;
    }
    if (stat(path, &st) != 0) {
        int err = errno;
        dbg(active, dfile, "fc_test_for_file", "stat of %s failed, errno %d", path, err);
        switch (err) {
            case ENOENT:
                return FFDC_FILE_MISSING;
            case EACCES:
                return FFDC_FILE_ACCESS;
            case ENOTDIR:
                return FFDC_DIR_MISSING;
            default:
                return FFDC_FAILURE;
        }
    }
    return S_ISDIR(st.st_mode) ? FFDC_IS_DIR : FFDC_SUCCESS;
}

// Swaps the two outcomes of fc_test_for_file for an existing path. A missing directory gives
// FFDC_FILE_MISSING if its parent exists, and FFDC_DIR_MISSING if the parent is missing as well.
int fc_test_for_dir(int active, const char *dfile, const char *path) {
    int rc = fc_test_for_file(active, dfile, path);
    if (rc == FFDC_IS_DIR) return FFDC_SUCCESS;
    if (rc == FFDC_SUCCESS) return FFDC_NOT_DIR;
    return rc;
}

int fc_make_dump_file_copy(int active, const char *dfile, const char *input, char *copy) {
    if (input == nullptr || input[0] == '\0') return -4;
    if (copy == nullptr) return -5;
    // Clears the result before input is looked at, so copy and input must not share a buffer.
    copy[0] = '\0';
    int rc = fc_test_for_file(active, dfile, input);
    if (rc != FFDC_SUCCESS) return rc;
    // From here on a failed copy leaves the caller the input's name.
    auto keep_input = [&](int code) {
        snprintf(copy, FC_PATH_MAX, "%s", input);
        dbg(active, dfile, "fc_make_dump_file_copy", "%s not copied, code %d", input, code);
        return code;
    };
    rc = fc_test_for_dir(active, dfile, FC_DUMPS_DIR);
    if (rc != FFDC_SUCCESS) return keep_input(rc);
    char name[FC_PATH_MAX];
    rc = dump_file_name(active, dfile, name);
    if (rc != FFDC_SUCCESS) return keep_input(rc);

    // A detail file must be a regular file: a pipe would block the caller
    // and a device would never end.
    int in;
    do {
        in = open(input, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (in < 0 && errno == EINTR);
    if (in < 0) return keep_input(open_errno_code(errno, true));
    struct stat st;
    // The test is made on the open descriptor, so it applies to the very file that is copied, even
    // if the name has since been given to another.
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return keep_input(FFDC_FAILURE);
    }
    int out;
    do {
        // The mask can only remove permissions: input 0600 gives 0600, and 0755 gives 0644. The
        // umask may take away more.
        out = open(name, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                   0644 & st.st_mode);
    } while (out < 0 && errno == EINTR);
    if (out < 0) {
        int err = errno;
        close(in);
        return keep_input(open_errno_code(err, false));
    }
    rc = copy_file(in, out);
    close(in);
    // The close comes first in the condition so that it runs whatever the copy returned. Some file
    // systems report a failed write only at close, so its result counts, but it does not replace
    // an earlier error code.
    if (close(out) != 0 && rc == FFDC_SUCCESS) rc = FFDC_FAILURE;
    if (rc != FFDC_SUCCESS) {
        // Removes the partial copy, so that a file left under this name is a complete one.
        unlink(name);
        return keep_input(rc);
    }
    snprintf(copy, FC_PATH_MAX, "%s", name);
    dbg(active, dfile, "fc_make_dump_file_copy", "%s copied to %s", input, name);
    return FFDC_SUCCESS;
}

void fc_truncate_description(char *text, int start) {
    if (text == nullptr) return;
    const char *columns = getenv("COLUMNS");
    // Text that is not a number gives 0 and so falls back to 80, like an unset variable.
    int width = columns != nullptr ? atoi(columns) : 0;
    if (width < 1) width = 80;
    int keep = width - start;
    // A start beyond the width leaves an empty text instead of a negative index. With COLUMNS at
    // 100 and start at 20, 80 bytes are kept.
    if (keep < 0) keep = 0;
    if (strlen(text) > static_cast<size_t>(keep)) text[keep] = '\0';
}

}  // extern "C"
