// The set-up steps of dae_init that need no controller, run in forked
// children of the test: inetd detection, detaching, the standard files,
// process entries and the pause for a debugger.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pv/dae.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The exit status of child, or -1 when it does not end within 10 s.
int wait_child(pid_t child) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        int status;
        pid_t p = waitpid(child, &status, WNOHANG);
        if (p == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
}

// What arrives on fd within 10 s, up to its end.
std::string read_all(int fd) {
    std::string out;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// A connected pair of IPv4 sockets on the loopback: the accepted end and
// the client end.
bool tcp_pair(int *accepted, int *client) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || listen(l, 4) < 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) < 0)
        return false;
    *client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(*client, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) return false;
    *accepted = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    close(l);
    return *accepted >= 0;
}

TEST(DaeProcess, InetdIsOneIPv4SocketOnAllThreeStandardDescriptors) {
    struct Case {
        bool other_stderr;
        std::string report;
    } cases[] = {
        {false, "rc 0 mask 2 \n"},
        // Descriptor 2 on another socket: not inetd, so refused.
        {true, "rc 3 mask 4 DAE_EM_PWRONG_OTHER\n"},
    };
    for (const Case &c : cases) {
        int conn, client, conn2 = -1, client2 = -1;
        ASSERT_TRUE(tcp_pair(&conn, &client));
        if (c.other_stderr) {
            ASSERT_TRUE(tcp_pair(&conn2, &client2));
        }
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            dup2(conn, 0);
            dup2(conn, 1);
            dup2(c.other_stderr ? conn2 : conn, 2);
            int mask = DAE_M_INETD;
            dae_error_detail d;
            int rc = dae_init(&mask, &d);
            dprintf(1, "rc %d mask %d %s\n", rc, mask, d.dae_error_string);
            _exit(0);
        }
        close(conn);
        if (conn2 >= 0) close(conn2);
        EXPECT_EQ(read_all(client), c.report);
        EXPECT_EQ(wait_child(child), 0);
        close(client);
        if (client2 >= 0) close(client2);
    }
}

TEST(DaeProcess, AnotherParentIsLeftAndClosedStandardFilesGoToDevNull) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(p[0]);
        if (p[1] == 1) p[1] = dup(1);
        close(1);
        dae_init_keep_files_open(DAE_M_OTHER);
        pid_t first = getpid();
        int mask = DAE_M_DOV | DAE_M_OTHER;
        dae_error_detail d;
        int rc = dae_init(&mask, &d);
        // Only the detached process gets here.
        struct stat one, null;
        bool devnull = fstat(1, &one) == 0 && stat("/dev/null", &null) == 0 &&
                       one.st_rdev == null.st_rdev && S_ISCHR(one.st_mode);
        char cwd[8] = {0};
        dprintf(p[1], "rc %d mask %d moved %d leader %d devnull %d daemon %d cwd %s umask %o\n", rc,
                mask, getpid() != first, getsid(0) == getpid(), devnull,
                dae_process_is_the_daemon(), getcwd(cwd, sizeof cwd) ? cwd : "?", umask(0));
        _exit(0);
    }
    close(p[1]);
    // The first process leaves with status 0 once it has forked.
    EXPECT_EQ(wait_child(child), 0);
    EXPECT_EQ(read_all(p[0]), "rc 0 mask 4 moved 1 leader 1 devnull 1 daemon 1 cwd / umask 0\n");
    close(p[0]);
}

TEST(DaeProcess, TaskwalkReadsStatesOfTheProcess) {
    dae_proc_entry e;
    ASSERT_EQ(dae_taskwalk(getpid(), &e), 1);
    EXPECT_EQ(e.pid, getpid());
    EXPECT_EQ(e.ppid, getppid());
    EXPECT_EQ(e.pgid, getpgrp());
    EXPECT_EQ(e.sid, getsid(0));
    EXPECT_EQ(e.uid, static_cast<int32_t>(getuid()));
    EXPECT_EQ(e.state, DAE_PS_ACTIVE);
    EXPECT_STREQ(e.comm, "dae_test");

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        raise(SIGSTOP);
        _exit(0);
    }
    auto wait_state = [&](int state) {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            if (dae_taskwalk(child, &e) == 1 && e.state == state) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    EXPECT_TRUE(wait_state(DAE_PS_STOPPED)) << "child not stopped within 10 s";
    kill(child, SIGKILL);
    EXPECT_TRUE(wait_state(DAE_PS_ZOMBIE)) << "child not a zombie within 10 s";
    EXPECT_EQ(e.ppid, getpid());
    waitpid(child, nullptr, 0);
    EXPECT_EQ(dae_taskwalk(child, &e), -1);
}

extern "C" void mark_handler(int) {}

TEST(DaeProcess, PauseForDebuggerWaitsForSigcontAndRestoresItsAction) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGCONT, mark_handler);
        errno = 55;
        dae_pause_for_debugger();
        struct sigaction now;
        sigaction(SIGCONT, nullptr, &now);
        _exit(now.sa_handler == mark_handler && errno == 55 ? 0 : 1);
    }
    // Until it ends: a SIGCONT sent before the pause began is not lost for
    // good, the next one wakes it.
    int status = -1;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        kill(child, SIGCONT);
        int st;
        if (waitpid(child, &st, WNOHANG) == child) {
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (status < 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    EXPECT_EQ(status, 0);
}

}  // namespace
