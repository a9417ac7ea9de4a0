/*
 * Packs text into fixed record fields, reads it back, and opens and reads Unix datagram sockets.
 * bind_dgram gets its address from make_addr and returns a descriptor the caller must close, which
 * recv_timed can then wait on. Both report failure as -1 with errno set.
 */
#include "proto.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dov {

// With size 30, at most 29 bytes are copied and the rest is zeroed, so a NUL always remains; size
// must be at least 1.
void set_field(char *f, size_t size, const std::string &text) {
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(f, text.data(), n);
    std::memset(f + n, 0, size - n);
}

std::string field(const char *f, size_t size) { return std::string(f, strnlen(f, size)); }

bool make_addr(const std::string &path, sockaddr_un *addr, socklen_t *len) {
    if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, path.data(), path.size());
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

int bind_dgram(const std::string &path) {
    sockaddr_un addr;
    socklen_t len;
    if (!make_addr(path, &addr, &len)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // bind fails with EADDRINUSE while a socket file from an earlier run exists.
    unlink(path.c_str());
    // Only root may send to the controller's sockets: the mode of a socket
    // file is what guards it.
    mode_t old = umask(0177);
    int rc = bind(fd, reinterpret_cast<sockaddr *>(&addr), len);
    umask(old);
    if (rc < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

ssize_t recv_timed(int fd, void *buf, size_t size, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int n = poll(&p, 1, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = ETIMEDOUT;
        if (n <= 0) return -1;
        // The datagram may be gone after poll; MSG_DONTWAIT then yields EAGAIN and another poll
        // instead of blocking.
        ssize_t r = recv(fd, buf, size, MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return r;
    }
}

}  // namespace dov
