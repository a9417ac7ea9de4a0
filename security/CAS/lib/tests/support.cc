/*
 * Turns hex text and buffers into byte strings and back, and plays the daemon on the server socket
 * path. FakeDaemon's constructor binds and listens before it starts the thread, so a client can
 * connect as soon as it returns. The thread serves one connection at a time: it reads a frame,
 * passes it to the answer function and closes. The destructor wakes it through a pipe and joins it
 * before closing the descriptors it polls.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <sstream>

#include "cas_test.h"

namespace cas_test {

// Before any test: the library makes its converters once, for the code set
// of the locale in force at its first conversion.
const bool utf8_locale = std::setlocale(LC_ALL, "C.UTF-8") != nullptr;

Bytes hex(const std::string &text) {
    Bytes out;
    std::istringstream in(text);
    std::string item;
    while (in >> item) out.push_back(static_cast<std::uint8_t>(std::stoul(item, nullptr, 16)));
    return out;
}

Bytes bytes_of(const sec_buffer_desc &b) {
    auto *p = static_cast<const std::uint8_t *>(b.value);
    // An empty buffer may have a null value, so the pointer is used only for a positive length.
    return b.length > 0 ? Bytes(p, p + b.length) : Bytes{};
}

sec_buffer_desc view(const Bytes &v) {
    return sec_buffer_desc{static_cast<pv_int32_t>(v.size()),
                           const_cast<std::uint8_t *>(v.empty() ? nullptr : v.data())};
}

void make_socket_dirs() {
    for (const char *d :
         {"/var/pv", "/var/pv/XK", kCasSocBase, kCasSocDir, kCasServerDir, kCasClientDir}) {
        mkdir(d, 0755);
    }
    // The umask can strip bits from mkdir's mode but not from chmod's.
    chmod(kCasClientDir, 01777);
}

void write_frame(int fd, const Bytes &bytes) {
    std::uint8_t len[4];
    cas__encode_32int(static_cast<pv_uint32_t>(bytes.size()), len);
    Bytes all(len, len + 4);
    all.insert(all.end(), bytes.begin(), bytes.end());
    std::size_t off = 0;
    while (off < all.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the test process.
        ssize_t n = send(fd, all.data() + off, all.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

FakeDaemon::FakeDaemon(Answer answer) : answer_(std::move(answer)) {
    make_socket_dirs();
    // A socket file left behind would make bind fail.
    unlink(kCasServerSocket);
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, kCasServerSocket);
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << strerror(errno);
    EXPECT_EQ(listen(listen_fd_, 128), 0);
    EXPECT_EQ(pipe(stop_), 0);
    thread_ = std::thread([this] { run(); });
}

FakeDaemon::~FakeDaemon() {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    close(listen_fd_);
    close(stop_[0]);
    close(stop_[1]);
    unlink(kCasServerSocket);
}

void FakeDaemon::run() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        sec_buffer_desc frame{};
        Bytes got;
        if (cas__recv_frame(fd, &frame) == 0) {
            got = bytes_of(frame);
            ++requests_;
        }
        cas__wipe(&frame);
        // The answer runs even when no frame arrived; got is then empty, and requests_ has not
        // counted the connection.
        answer_(fd, got);
        close(fd);
    }
}

}  // namespace cas_test
