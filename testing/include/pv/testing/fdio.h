// Whole-buffer sends for the scripted peers in testing/.
#ifndef PV_TESTING_FDIO_H
#define PV_TESTING_FDIO_H

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

namespace pv::testing {

// Sends all n bytes on socket fd, going on after short sends and EINTR;
// false when the peer is gone or the send fails. MSG_NOSIGNAL: a peer that
// closed first must not end the test with SIGPIPE.
inline bool send_all(int fd, const void *data, size_t n) {
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace pv::testing

#endif
