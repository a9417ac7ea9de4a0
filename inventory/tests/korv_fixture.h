// korvscand on its fixed paths, the fixture shared by the test files. The
// program runs under the sandbox and, on top of it, in a mount namespace of
// its own with fresh /tmp, /run and /opt and copy-on-write /etc and /var, so
// every test starts from empty paths and nothing reaches the machine. PAM
// answers through the pam_matrix module.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "korv.h"

namespace fs = std::filesystem;

namespace korvtest {

[[noreturn]] inline void test_die(int status) { _exit(status); }

inline const std::string NUL(1, '\0');

inline std::string slurp(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
inline void put(const std::string &p, const std::string &text) {
    std::ofstream(p, std::ios::binary) << text;
}

// The log lines without their time field.
inline std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    std::istringstream in(slurp(kLogFile));
    std::string l;
    while (std::getline(in, l)) {
        size_t at = l.find(" : ");
        out.push_back(at == std::string::npos ? l : l.substr(at + 3));
    }
    return out;
}
inline bool logged(const std::string &line) {
    for (const std::string &l : log_lines())
        if (l == line) return true;
    return false;
}

class Paths : public ::testing::Environment {
  public:
    void SetUp() override {
        ASSERT_EQ(getenv("PV_SANDBOXED") ? std::string("1") : "", "1")
            << "run under testing/sandbox";
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        ASSERT_EQ(mount("korvtest", "/run", "tmpfs", 0, "mode=755"), 0);
        // A tree checked out under /tmp (the stand-ins, the built programs)
        // stays reachable through the fresh /tmp.
        std::string top = fs::weakly_canonical(CONSOLE_STANDINS "/../..").string();
        bool under_tmp = top.rfind("/tmp/", 0) == 0;
        if (under_tmp) {
            fs::create_directories("/run/.oldtmp");
            ASSERT_EQ(mount("/tmp", "/run/.oldtmp", nullptr, MS_BIND, nullptr), 0)
                << strerror(errno);
        }
        ASSERT_EQ(mount("korvtest", "/tmp", "tmpfs", 0, "mode=1777"), 0) << strerror(errno);
        if (under_tmp) {
            fs::create_directories(top);
            std::string from = "/run/.oldtmp" + top.substr(4);
            ASSERT_EQ(mount(from.c_str(), top.c_str(), nullptr, MS_BIND, nullptr), 0)
                << top << ": " << strerror(errno);
        }
        // The console's software (lstyk, the Java runtime) comes from the tests.
        ASSERT_EQ(mount("korvtest", "/opt", "tmpfs", 0, "mode=755"), 0) << strerror(errno);
        for (const char *d : {"/etc", "/var"}) {
            std::string base = std::string("/run/.layers") + d;
            fs::create_directories(base + "/u");
            fs::create_directories(base + "/w");
            std::string o =
                std::string("lowerdir=") + d + ",upperdir=" + base + "/u,workdir=" + base + "/w";
            ASSERT_EQ(mount("korvtest", d, "overlay", 0, o.c_str()), 0)
                << d << ": " << strerror(errno);
        }
    }
};

struct Outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

// Runs fn in a child with standard output and error captured.
inline Outcome in_child(const std::function<void()> &fn) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int o = open("/tmp/.child.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open("/tmp/.child.err", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        korv_die = test_die;
        fn();
        fflush(nullptr);
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    Outcome r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = slurp("/tmp/.child.out");
    r.err = slurp("/tmp/.child.err");
    return r;
}

inline int free_port() {
    for (int p = 7000 + getpid() % 2000; p <= 9999; ++p) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(p));
        bool ok = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(s);
        if (ok) return p;
    }
    return -1;
}

class Korv : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char *p : {"/tmp/korvscan", kLockFile, kLogFile, kPamFile, kLogrotateFile,
                              "/etc/korvscan", "/var/adm/korvscan"})
            fs::remove_all(p);
        fs::create_directories("/etc/pam.d");
        fs::create_directories("/etc/logrotate.d");
        fs::create_directories("/var/log");
        fs::create_directories("/var/adm");
        mode = 0;
        verbosity = 10;
        DEBUG = 0;
        MESG_FATAL = 0;
        snprintf(prog_name, sizeof prog_name, "korvscand");
    }
    void TearDown() override {
        if (server > 0) {
            kill(server, SIGKILL);
            waitpid(server, nullptr, 0);
        }
    }

    // The accept loop of the daemon in a child; `prepare` runs there first.
    void start_server(const std::function<void()> &prepare = {}) {
        port = free_port();
        ASSERT_GT(port, 0);
        fflush(nullptr);
        server = fork();
        if (server == 0) {
            korv_die = test_die;
            if (prepare) prepare();
            svr_port = static_cast<uint16_t>(port);
            mode = 1;
            open_svr_sockfd();
            for (;;) accept_and_fork();
        }
    }

    // The test holds the lock; the daemon's every wait for it writes a byte to
    // `waiting` and goes on when the test writes a byte to `go` (or closes it).
    void start_gated_server(int waiting[2], int go[2], int &lk,
                            const std::function<void()> &prepare = {}) {
        ASSERT_EQ(pipe(waiting), 0);
        ASSERT_EQ(pipe(go), 0);
        lk = open(kLockFile, O_WRONLY | O_CREAT, 0600);
        ASSERT_EQ(flock(lk, LOCK_EX), 0);
        start_server([&] {
            static int w, g;
            w = waiting[1];
            g = go[0];
            close(waiting[0]);
            close(go[1]);
            korv_sleep = [](unsigned) {
                char c = 0;
                if (write(w, "w", 1) != 1 || read(g, &c, 1) < 0) _exit(98);
            };
            if (prepare) prepare();
        });
    }

    // A connection from the loopback address `from` (host byte order).
    int connect_client(uint32_t from = INADDR_LOOPBACK) {
        // The server binds in its own time: retry within a bounded deadline.
        for (int i = 0; i < 1000; ++i) {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            struct sockaddr_in me = {};
            me.sin_family = AF_INET;
            me.sin_addr.s_addr = htonl(from);
            if (bind(s, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0) {
                ADD_FAILURE() << "bind to a loopback address: " << strerror(errno);
                close(s);
                return -1;
            }
            struct sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
                int one = 1;
                setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                return s;
            }
            close(s);
            usleep(10000);
        }
        ADD_FAILURE() << "daemon did not listen on port " << port << " within 10 s";
        return -1;
    }

    // Everything the daemon sends until it closes, within 20 s.
    static std::string read_all(int s) {
        std::string got;
        char buf[65536];
        for (;;) {
            struct pollfd p = {s, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0) {
                ADD_FAILURE() << "no end of reply within 20 s; got " << got.size() << " bytes";
                break;
            }
            ssize_t n = read(s, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

    std::string request(const std::string &first, const std::string &second = "") {
        int s = connect_client();
        if (s < 0) return "";
        EXPECT_EQ(send(s, first.data(), first.size(), MSG_NOSIGNAL), (ssize_t)first.size());
        if (!second.empty()) {
            // Until the rest comes the daemon must not answer a part of a query.
            struct pollfd p = {s, POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 200), 0) << "answered before the request was complete";
            EXPECT_EQ(send(s, second.data(), second.size(), MSG_NOSIGNAL), (ssize_t)second.size());
        }
        std::string r = read_all(s);
        close(s);
        return r;
    }

    static std::string fatal_reply(const char *num, const char *text) {
        return std::string("result=") + num + "\n\n" + text + " (Fatal Error! Exit.)\n" +
               std::string(1, '\0');
    }

    pid_t server = -1;
    int port = -1;
};

}  // namespace korvtest
