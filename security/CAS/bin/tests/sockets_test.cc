// Socket directories, stale client sockets, the server socket and the
// listener, on the daemon's fixed paths in the sandbox.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pv/testing/join.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "cas_int.h"
#include "pvcasd_unit.h"

namespace fs = std::filesystem;

namespace {

// The code under test must leave this directory alone: SetUp rebuilds it with one file, the tests
// aim links at it, and TearDown checks its mode and contents.
constexpr char kOutside[] = "/var/pv/outside";

// Uses lstat, so a planted link shows up as a link and not as its target. When the call fails the
// zeroed struct comes back, and a later type check fails as well.
struct stat lstat_of(const char *path) {
    struct stat st {};
    EXPECT_EQ(lstat(path, &st), 0) << path;
    return st;
}

// The mask 07777 keeps the sticky bit, so 01777 and 0777 count as different modes. Owner 0 means
// the tests have to run as root.
void expect_dir(const char *path, mode_t mode) {
    struct stat st = lstat_of(path);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
    EXPECT_EQ(st.st_uid, 0u) << path;
}

// Binds without listening, so the name exists on disk but a connect to it is refused. Closing the
// descriptor does not remove the name; that takes an unlink.
int bound_socket(const char *path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << path;
    return fd;
}

// Returns a connected descriptor that the caller closes, or -1. On a listening socket the connect
// completes through the backlog, so a test can call this first and accept afterwards in the same
// thread.
int connect_to(const char *path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class Dirs : public ::testing::Test {
  protected:
    void SetUp() override {
        // Removing a tree this way deletes links themselves and does not enter their targets, so
        // links left by an earlier test cannot empty kOutside.
        fs::remove_all("/var/pv/XK");
        fs::remove_all(kOutside);
        fs::create_directories(kCasSocBase);
        // Something outside that planted links point at.
        fs::create_directory(kOutside);
        // The mode is set by a separate chmod because the mode at creation is cut by the umask.
        chmod(kOutside, 0700);
        std::ofstream(std::string(kOutside) + "/keep") << "data";
        chmod((std::string(kOutside) + "/keep").c_str(), 0600);
    }
    void TearDown() override {
        // Nothing outside changed.
        expect_dir(kOutside, 0700);
        EXPECT_EQ(lstat_of("/var/pv/outside/keep").st_mode & 07777, 0600u);
        EXPECT_EQ(fs::directory_iterator(kOutside) != fs::directory_iterator(), true);
        std::size_t n = 0;
        // The name "sock" is left out of the count because the stale socket test binds one here.
        // Only "keep" remains, hence 1.
        for (auto &e : fs::directory_iterator(kOutside)) n += e.path().filename() != "sock";
        EXPECT_EQ(n, 1u) << "entries were added outside";
    }
};

TEST_F(Dirs, MadeFromNothingWithRootsModes) {
    ASSERT_EQ(cas__setup_socket_dirs(), 0);
    expect_dir(kCasSocDir, 0755);
    expect_dir(kCasServerDir, 0755);
    expect_dir(kCasClientDir, 01777);
    // A second run finds them right.
    ASSERT_EQ(cas__setup_socket_dirs(), 0);
    expect_dir(kCasClientDir, 01777);
}

// Covers two levels: first a wrong mode, a link and a plain file at or below kCasSocDir, then
// kCasSocDir itself as a link.
TEST_F(Dirs, PlantedLinksAndFilesAreReplacedNotFollowed) {
    fs::create_directory(kCasSocDir);
    chmod(kCasSocDir, 0777);
    fs::create_directory_symlink(kOutside, kCasClientDir);
    std::ofstream(kCasServerDir) << "not a directory";
    ASSERT_EQ(cas__setup_socket_dirs(), 0);
    expect_dir(kCasSocDir, 0755);
    expect_dir(kCasClientDir, 01777);
    expect_dir(kCasServerDir, 0755);

    fs::remove_all(kCasSocDir);
    // If this link were followed, the server and client directories would land in kOutside, and
    // TearDown would count 3 entries instead of 1.
    fs::create_directory_symlink(kOutside, kCasSocDir);
    ASSERT_EQ(cas__setup_socket_dirs(), 0);
    expect_dir(kCasSocDir, 0755);
}

// The base is treated differently from the directories below it: a link in its place is an error,
// not something to replace.
TEST_F(Dirs, WithoutTheSocketBase) {
    fs::remove_all(kCasSocBase);
    fs::create_directory_symlink(kOutside, kCasSocBase);
    EXPECT_EQ(cas__setup_socket_dirs(), CAS_E_DIR);
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    EXPECT_EQ(e->cu_msg_num, CAS_M_2651_020);
    cu_rel_error_1(e);
    fs::remove(kCasSocBase);
}

TEST_F(Dirs, ServerSocketReplacesWhatHeldItsName) {
    ASSERT_EQ(cas__setup_socket_dirs(), 0);
    struct Case {
        const char *name;
        std::function<int()> plant;  // returns a descriptor to close, or -1
    } cases[] = {
        {"a link to a file outside",
         [] {
             fs::create_symlink("/var/pv/outside/keep", kCasServerSocket);
             return -1;
         }},
        {"a stale regular file",
         [] {
             std::ofstream(kCasServerSocket) << "x";
             return -1;
         }},
        {"a socket nobody listens on",
         [] {
             // Closing at once leaves the bound name behind with no process on it, as a daemon
             // that died would.
             int fd = bound_socket(kCasServerSocket);
             close(fd);
             return -1;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int planted = c.plant();
        int fd = -1;
        ASSERT_EQ(cas__start_uds_server(&fd), 0);
        struct stat st = lstat_of(kCasServerSocket);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0666u);
        // A client now reaches us, not what was there before.
        int cfd = connect_to(kCasServerSocket);
        ASSERT_GE(cfd, 0);
        // The accept is on the new descriptor, so getting the connection here proves that the path
        // now leads to the new socket.
        int afd = accept(fd, nullptr, nullptr);
        EXPECT_GE(afd, 0);
        close(afd);
        close(cfd);
        close(fd);
        if (planted >= 0) close(planted);
        // Frees the name, so the next case starts with only what it plants itself.
        unlink(kCasServerSocket);
    }
}

TEST_F(Dirs, ServerSocketOfARunningDaemonIsNeverTaken) {
    ASSERT_EQ(cas__setup_socket_dirs(), 0);
    // Unlike the stale case above, this socket stays open and listens, which is what must protect
    // its name. The failed start must also leave fd at -1.
    int running = bound_socket(kCasServerSocket);
    ASSERT_EQ(listen(running, 1), 0);
    int fd = -1;
    EXPECT_EQ(cas__start_uds_server(&fd), CAS_E_SOCKET);
    EXPECT_EQ(fd, -1);
    // The running one still gets the connections.
    int cfd = connect_to(kCasServerSocket);
    ASSERT_GE(cfd, 0);
    int afd = accept(running, nullptr, nullptr);
    EXPECT_GE(afd, 0);
    close(afd);
    close(cfd);
    close(running);
    unlink(kCasServerSocket);
}

TEST_F(Dirs, StaleClientSocketsGoOthersStay) {
    ASSERT_EQ(cas__setup_socket_dirs(), 0);
    // Still open but not listening, and that counts as stale here. The plain file and the link
    // beside it must stay, and so must the socket the link points to.
    int stale = bound_socket("/var/pv/XK/soc/pvcas/client/cas00000001");
    int outside = bound_socket("/var/pv/outside/sock");
    std::ofstream("/var/pv/XK/soc/pvcas/client/notes") << "x";
    fs::create_symlink("/var/pv/outside/sock", "/var/pv/XK/soc/pvcas/client/link");
    cas__remove_stale_sockets();
    // symlink_status looks at the name itself, so a leftover link would not pass for a removed
    // entry.
    EXPECT_FALSE(fs::exists(fs::symlink_status("/var/pv/XK/soc/pvcas/client/cas00000001")));
    EXPECT_TRUE(fs::exists("/var/pv/XK/soc/pvcas/client/notes"));
    EXPECT_TRUE(fs::is_symlink("/var/pv/XK/soc/pvcas/client/link"));
    EXPECT_TRUE(fs::is_socket("/var/pv/outside/sock"));
    close(stale);
    close(outside);
    unlink("/var/pv/outside/sock");
}

// The first connection is queued with its frame (and answered 'q'); every
// later one is refused, and the listener must close it.
int take_first(int fd, int type, sec_buffer_desc *frame, void *arg) {
    // The counter is a plain int because only the listener's thread uses it while the loop runs.
    auto *count = static_cast<int *>(arg);
    // The frame arrives without its four length bytes, so the one byte 'f' has length 1.
    if (type != 1 || frame->length != 1 || *static_cast<char *>(frame->value) != 'f')
        return CAS_E_INTERNAL;
    // Returning 0 means this function took over both the frame and the descriptor, so it disposes
    // of them itself. On the refusal path it leaves fd open for the listener to close.
    if ((*count)++ == 0) {
        cas__wipe(frame);
        (void)!write(fd, "q", 1);
        close(fd);
        return 0;
    }
    return cas__set_error(CAS_E_TIMEOUT, CAS_M_2651_015, 1, 1);
}

TEST_F(Dirs, ListenerQueuesAndClosesWhatItCannotQueueUntilStopped) {
    ASSERT_EQ(cas__setup_socket_dirs(), 0);
    int fd = -1;
    ASSERT_EQ(cas__start_uds_server(&fd), 0);
    std::atomic<int> stop{0};
    int count = 0;
    cas_listen_limits limits;
    pv::testing::ScopedThread listener([&] { cas__listen(fd, limits, take_first, &count, &stop); },
                                       [&] {
                                           stop.store(1);
                                           shutdown(fd, SHUT_RDWR);
                                       });
    int c1 = connect_to(kCasServerSocket), c2 = connect_to(kCasServerSocket);
    ASSERT_GE(c1, 0);
    ASSERT_GE(c2, 0);
    // Four big-endian length bytes holding 1, then the one byte of data: 5 bytes in all.
    const unsigned char frame[] = {0, 0, 0, 1, 'f'};
    ASSERT_EQ(send(c1, frame, sizeof frame, 0), 5);
    ASSERT_EQ(send(c2, frame, sizeof frame, 0), 5);
    // With this limit a silent listener makes recv return -1 after five seconds instead of hanging
    // the test.
    timeval tv{5, 0};
    setsockopt(c1, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(c2, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b = 0;
    EXPECT_EQ(recv(c1, &b, 1, 0), 1) << "awaited the queued connection's answer";
    EXPECT_EQ(b, 'q');
    // A result of 0 means the other end closed the connection; a timeout would give -1, so the two
    // cannot be confused.
    EXPECT_EQ(recv(c2, &b, 1, 0), 0) << "awaited the listener closing the refused connection";
    // The flag and a shutdown of the server socket end the loop.
    stop.store(1);
    // The flag is set before the shutdown, so a loop woken by the shutdown already finds it set.
    // The descriptor is closed only after the join, while no other thread can still be using it.
    shutdown(fd, SHUT_RDWR);
    listener.join();
    close(c1);
    close(c2);
    close(fd);
    unlink(kCasServerSocket);
}

}  // namespace
