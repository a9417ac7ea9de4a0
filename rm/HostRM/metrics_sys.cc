/*
 * Passes file, sysinfo and clock requests to the operating system through a replaceable object,
 * and builds the retrying and whole-file reads on top of it. The helpers go through mti_sys(), so
 * a replacement set by mti_set_sys serves them too; the pointer has no lock.
 */
#include "metrics_sys.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

int mti_system::open_read(const char *path) { return ::open(path, O_RDONLY | O_CLOEXEC); }

ssize_t mti_system::read(int fd, void *buf, size_t len) { return ::read(fd, buf, len); }

int mti_system::rewind(int fd) { return ::lseek(fd, 0, SEEK_SET) == 0 ? 0 : -1; }

int mti_system::close(int fd) { return ::close(fd); }

int mti_system::sysinfo(struct sysinfo *info) { return ::sysinfo(info); }

int64_t mti_system::monotonic_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before multiplying so a 32-bit time_t cannot overflow; 5 s and 250,999 ns give
    // 5,000,250.
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

namespace {
mti_system real_system;
mti_system *current = &real_system;
}  // namespace

mti_system *mti_sys() { return current; }

void mti_set_sys(mti_system *sys) { current = sys ? sys : &real_system; }

mti_buffer_t::~mti_buffer_t() { release(); }

// Leaves the buffer empty but usable: the next mti_read_all allocates again.
void mti_buffer_t::release() {
    free(data);
    data = nullptr;
    size = used = 0;
}

int mti_open_retry(const char *path) {
    int fd;
    do {
        fd = mti_sys()->open_read(path);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

ssize_t mti_read_retry(int fd, void *buf, size_t len) {
    ssize_t n;
    do {
        n = mti_sys()->read(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Reads on to the end of the file: files of /proc hand out about a page per
// read, so a short read is not the end.
int mti_read_all(int fd, mti_buffer_t *buf) {
    for (;;) {
        // One byte always stays free for the terminating NUL.
        if (buf->size - buf->used < 2) {
            size_t grown = buf->size ? buf->size * 2 : buf->initial;
            // On failure realloc keeps the old block, and buf still owns it because data is not
            // yet overwritten.
            char *p = static_cast<char *>(realloc(buf->data, grown));
            if (!p) {
                errno = ENOMEM;
                return -1;
            }
            buf->data = p;
            buf->size = grown;
        }
        // The growth above leaves at least one byte to ask for; a zero-length read would be
        // mistaken for the end.
        ssize_t n = mti_read_retry(fd, buf->data + buf->used, buf->size - buf->used - 1);
        if (n < 0) return -1;
        if (n == 0) break;
        buf->used += size_t(n);
    }
    buf->data[buf->used] = '\0';
    return 0;
}
