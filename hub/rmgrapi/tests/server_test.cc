// The listening socket and the server thread: the socket's path and mode, a
// stale file, and who may connect.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "api.h"
#include "live_library.h"
#include "rm_fixture.h"
#include "server.h"
#include "session.h"

namespace {

const char kPath[] = "/var/pv/XK/soc/mc/RMZEL.TestRM.0";

int connect_to(const char *path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the other end closed fd within the deadline.
bool closed_by_peer(int fd, int ms = 5000) {
    pollfd pf{fd, POLLIN, 0};
    char c;
    return poll(&pf, 1, ms) == 1 && read(fd, &c, 1) == 0;
}

bool slot_open() {
    pthread_mutex_lock(&rmi_session.mutex);
    bool open = rmi_session.state & RMI_SESS_OPEN;
    pthread_mutex_unlock(&rmi_session.mutex);
    return open;
}

class Server : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char *d : {"/var/pv/XK", "/var/pv/XK/soc", "/var/pv/XK/soc/mc"})
            ASSERT_TRUE(mkdir(d, 0755) == 0 || errno == EEXIST) << d;
        std::snprintf(rmi_API.cluster.cu_cluster_ID, sizeof rmi_API.cluster.cu_cluster_ID, "XK");
        rmi_API.lock.slot = 0;
    }
    void TearDown() override {
        rmi_cancel_and_join_server();
        rmi_API.cluster = {};
    }
    rmtest::LiveLibrary lib{false};
    rmi_error_ctx_t ctx = rmtest::quiet();
};

TEST_F(Server, TheSocketReplacesAStaleFileAndIsOpenToRootAndItsGroupOnly) {
    // A file left by an earlier run.
    int old = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", kPath);
    ASSERT_EQ(bind(old, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    close(old);
    ASSERT_EQ(rmi_create_server_socket(&ctx), 0);
    struct stat st;
    ASSERT_EQ(stat(kPath, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    int fd = connect_to(kPath);
    EXPECT_GE(fd, 0) << "listening";
    close(fd);
    EXPECT_GE(rmi_API.server_fd, 0);
}

TEST_F(Server, APathThatDoesNotFitIsRefused) {
    // "/var/pv/XK/soc/mc/RM" and ".0" around the name: a path of 107 bytes
    // fits a socket address with its terminator, one of 108 does not.
    const char *name = rmi_API.image->rm_name;
    std::string fits(107 - 22, 'n'), too_long(108 - 22, 'n');
    rmi_API.image->rm_name = fits.c_str();
    EXPECT_EQ(rmi_create_server_socket(&ctx), 0);
    EXPECT_GE(rmi_API.server_fd, 0);
    rmi_close_unix_domain_socket(rmi_API.server_fd);
    rmi_API.server_fd = -1;
    rmi_API.image->rm_name = too_long.c_str();
    EXPECT_EQ(rmi_create_server_socket(&ctx), RM_EINTERNAL);
    EXPECT_EQ(rmi_API.server_fd, -1);
    rmi_API.image->rm_name = name;
}

TEST_F(Server, OnlyRootIsServedAndOnlyOneConnectionAtATime) {
    ASSERT_EQ(rmi_start_server(&ctx), 0);
    EXPECT_EQ(rmi_API.server_state, 1u);
    // A process that is not root is closed at once and takes no slot.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
        char r = 's';  // skipped: no other user to become
        // Root's group keeps the socket's group permission: only the peer's
        // credentials can turn it away.
        if (setgid(0) == 0 && setuid(65534) == 0) {
            int fd = connect_to(kPath);
            r = fd >= 0 && closed_by_peer(fd) ? 'y' : 'n';
        }
        (void)!write(p[1], &r, 1);
        _exit(0);
    }
    close(p[1]);
    char r = 0;
    pollfd pf{p[0], POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 10000), 1) << "awaited the child";
    ASSERT_EQ(read(p[0], &r, 1), 1);
    close(p[0]);
    waitpid(pid, nullptr, 0);
    if (r == 's') GTEST_SKIP() << "cannot run as another user here";
    EXPECT_EQ(r, 'y') << "a connection from another user is closed";
    EXPECT_FALSE(slot_open());
    // Root takes the slot; a second connection is closed at once.
    int first = connect_to(kPath);
    ASSERT_GE(first, 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!slot_open() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(slot_open()) << "awaited the session";
    int second = connect_to(kPath);
    ASSERT_GE(second, 0);
    EXPECT_TRUE(closed_by_peer(second));
    close(second);
    pf = {first, POLLIN, 0};
    EXPECT_EQ(poll(&pf, 1, 0), 0) << "the first session goes on";
    close(first);
}

}  // namespace
