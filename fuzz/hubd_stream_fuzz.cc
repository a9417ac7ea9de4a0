// hubd's stream reader on whatever a client or manager may send: the bytes
// go through a socketpair and are read as messages until the stream ends,
// in both byte orders (the input's first prefix is made to name each in
// turn) and once without conversion. Every message handed out must be as
// long as its length word and within the cap.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/stream.h"

namespace {

void read_all(const std::vector<std::uint8_t> &bytes, bool client) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) __builtin_trap();
    int big = 1 << 20;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (!bytes.empty() && write(pair[1], bytes.data(), bytes.size()) != ssize_t(bytes.size()))
        __builtin_trap();
    close(pair[1]);
    fcntl(pair[0], F_SETFL, O_NONBLOCK);
    void *buffer = nullptr;
    pv_uint32_t size = 0, received = 0;
    int convert = 0;
    for (;;) {
        int rc = read_stream_soc(pair[0], &buffer, &size, &received, client ? &convert : nullptr,
                                 client ? STREAM_CLIENT : STREAM_RM, XCB_CLNTCMD,
                                 kStreamMsgMaxBeforeSession);
        if (rc != 1) break;
        pv_uint32_t length;
        std::memcpy(&length, buffer, 4);
        if (length != received || length > kStreamMsgMaxBeforeSession || length > size)
            __builtin_trap();
        received = 0;
    }
    std::free(buffer);
    close(pair[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > 256 * 1024) return 0;
    for (std::uint8_t order : {1, 2}) {
        std::vector<std::uint8_t> bytes(data, data + size);
        if (bytes.size() > 5) bytes[5] = static_cast<std::uint8_t>((bytes[5] & ~3u) | order);
        read_all(bytes, true);
    }
    read_all(std::vector<std::uint8_t>(data, data + size), false);
    return 0;
}
