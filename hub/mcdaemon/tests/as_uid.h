// Connections of another user than the test's root, for the bounds that
// count per user.
#ifndef HUBD_TESTS_AS_UID_H
#define HUBD_TESTS_AS_UID_H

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

}  // namespace hubd_test

#endif
