// Connections of another user than the test's root, for the bounds that
// count per user.
#ifndef HUBD_TESTS_AS_UID_H
#define HUBD_TESTS_AS_UID_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

namespace hubd_test {

constexpr uid_t kNobody = 65534;

// Runs fn on a thread of its own whose effective uid is uid: the raw call
// changes only that thread's credentials, so a local connection made there
// reaches the daemon's SO_PEERCRED as that user's.
inline void as_uid(uid_t uid, const std::function<void()> &fn) {
    std::thread t([&] {
        if (syscall(SYS_setresuid, -1, uid, -1) != 0) {
            ADD_FAILURE() << "setresuid: " << std::strerror(errno);
            return;
        }
        fn();
        EXPECT_EQ(syscall(SYS_setresuid, -1, 0, -1), 0);
    });
    t.join();
}

// A TCP connection to port on 127.0.0.1 from a 127/8 address of the
// host's own (host order), bound to it before it connects; -1 when it
// could not connect. Its socket is the calling thread's user's.
inline int connect_from(uint32_t from, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace hubd_test

#endif
