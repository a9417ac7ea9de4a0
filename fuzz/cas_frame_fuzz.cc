// The frame reader over a socket pair: whatever a peer sends, then closes.
#include <fcntl.h>
#include <pv/cas.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "cas_int.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static bool once = (cas__set_deadlines(100, 100), true);
    (void)once;
    int fd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) return 0;
    int big = 1 << 20;
    setsockopt(fd[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    fcntl(fd[1], F_SETFL, O_NONBLOCK);
    std::size_t off = 0;
    while (off < size) {
        ssize_t n = send(fd[1], data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    shutdown(fd[1], SHUT_WR);
    // Frames one after another until the stream ends or one is refused.
    for (int i = 0; i < 8; ++i) {
        sec_buffer_desc b{};
        if (cas__recv_frame(fd[0], &b) != 0) break;
        cas_xdata_t x{};
        if (b.length > 0 && cas__unmarshal_xdata(&b, &x) == 0) cas_release_xdata(&x);
        if (b.value) {
            sec_release_buffer(&b);
        }
    }
    close(fd[0]);
    close(fd[1]);
    return 0;
}
