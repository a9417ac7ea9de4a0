// What the unix module's tests share: the sandbox's node (module and
// configuration at their installed paths, a hosts and a group file of its
// own), processes running as another user, and small helpers.
#ifndef PV_UNIX_MPM_TESTS_H
#define PV_UNIX_MPM_TESTS_H

#include <gtest/gtest.h>
#include <pv/testing/cu_error.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "unix_mpm.h"

namespace unixtest {

using namespace pv::unixmpm;

inline const std::string kSockDir = "/var/pv/sock/";
// An existing user of every Debian system.
inline constexpr uid_t kDaemonUid = 1;
// A group the sandbox's group file makes with daemon as a member.
inline constexpr gid_t kExtraGid = 4250;

// Sets the sandbox's node up once: false (with why) when the test cannot
// run there (not in the sandbox, or not as root).
bool node_ready(std::string *why);

// Runs body in a forked child, as uid/gid when given; its exit status is
// 0 when body passed.
int in_child(const std::function<void()> &body, uid_t uid = 0, gid_t gid = 0);
#define IN_CHILD_AS(uid, gid, ...)                                     \
    EXPECT_EQ(::unixtest::in_child([&] { __VA_ARGS__; }, uid, gid), 0) \
        << "the child process failed (see above)"

// The thread's current error.
using Err = pv::testing::CuError;
using pv::testing::current_error;

Bytes bytes(const sec_buffer_desc &b);
Bytes bytes(const std::string &s, bool nul = false);
sec_buffer_desc view(Bytes &b);
// A client identity buffer: first (0x01) | uid in host order | name and NUL.
Bytes identity(std::int32_t uid, const std::string &name, std::uint8_t first = 1);

// A listening socket bound at path (removed first).
int listen_at(const std::string &path);
// A client socket bound at path and connected to server.
int connect_from(const std::string &path, const std::string &server);

// Length-prefixed buffers over a connection.
void send_buf(int fd, const Bytes &b);
Bytes recv_buf(int fd);

}  // namespace unixtest

#endif
