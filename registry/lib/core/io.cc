// The registry's file calls behind the per-thread fault hook.
#include "io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <pv/SRResource.h>
#include <pv/SRio.h>

namespace {

thread_local SRIoHook tHook = nullptr;
thread_local void *tArg = nullptr;

// True when the hook fails this call; errno then holds its value.
bool injected(int op, const char *path) {
    if (!tHook) return false;
    int e = tHook(tArg, op, path);
    if (e == 0) return false;
    errno = e;
    return true;
}

}  // namespace

void SRSetIoHook(SRIoHook hook, void *arg) {
    tHook = hook;
    tArg = arg;
}

namespace sr_io {

int open(const char *path, int flags, mode_t mode) {
    if (injected(SR_IO_OPEN, path)) return -1;
    int fd;
    do fd = ::open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

ssize_t write(int fd, const void *buf, size_t n, const char *path) {
    if (injected(SR_IO_WRITE, path)) return -1;
    const char *p = static_cast<const char *>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd, p + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return done ? static_cast<ssize_t>(done) : w;
        done += static_cast<size_t>(w);
    }
    return static_cast<ssize_t>(done);
}

int fdatasync(int fd, const char *path) {
    if (injected(SR_IO_SYNC, path)) return -1;
    return ::fdatasync(fd);
}

int msync(void *addr, size_t len, const char *path) {
    if (injected(SR_IO_SYNC, path)) return -1;
    return ::msync(addr, len, MS_SYNC);
}

void syncAll(SyncJob *jobs, size_t n) {
    std::vector<SyncJob *> due;
    for (size_t i = 0; i < n; ++i) {
        if (injected(SR_IO_SYNC, jobs[i].path)) {
            jobs[i].result = -1;
            jobs[i].error = errno;
        } else {
            due.push_back(&jobs[i]);
        }
    }
    // Every file's writes start for the disk at once (a hint, no promise);
    // each sync then waits only for what is still on its way, and for its
    // own flush, which is what makes that file last.
    for (SyncJob *j : due)
        if (!j->addr) ::sync_file_range(j->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    for (SyncJob *j : due) {
        j->result = j->addr ? ::msync(j->addr, j->length, MS_SYNC) : ::fdatasync(j->fd);
        j->error = j->result == 0 ? 0 : errno;
    }
}

int ftruncate(int fd, off_t len, const char *path) {
    if (injected(SR_IO_TRUNCATE, path)) return -1;
    return ::ftruncate(fd, len);
}

int rename(const char *from, const char *to) {
    if (injected(SR_IO_RENAME, to)) return -1;
    return ::rename(from, to);
}

int flock(int fd, int op, const char *path) {
    if (injected(SR_IO_LOCK, path)) return -1;
    int rc;
    do rc = ::flock(fd, op);
    while (rc != 0 && errno == EINTR);
    return rc;
}

int syncParent(const char *path) {
    std::string dir(path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    if (injected(SR_IO_SYNC, dir.c_str())) return -1;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = ::fsync(fd);
    int e = errno;
    ::close(fd);
    errno = e;
    return rc;
}

int openCode(int e) { return e == EACCES || e == EPERM ? SR_NO_PERMISSION : SR_FILE_OPEN_ERROR; }

}  // namespace sr_io
