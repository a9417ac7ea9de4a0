// pvcasd as a process: its exit codes, its shutdown with requests waiting,
// and its life under the controller stand-in. The daemon is installed at its
// path in the sandbox; its error-log entries are read from the capture
// library's debug file, which names each entry's template.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <netdb.h>
#include <netinet/in.h>
#include <pv/has.h>

#include "cas_int.h"
#include "forge.h"
#include "pv/testing/run.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

constexpr char kInstalled[] = "/usr/sbin/pavo/bin/pvcasd";
constexpr char kDebugFile[] = "/var/pv/ffdc.debug";
constexpr char kConfig[] = "/var/pv/cfg/pvcasd.cfg";

constexpr unsigned kEnvEr = 0x2655a6ab, kDcfgEr = 0xc12a41c7, kUp = 0x532f32bf, kDown = 0xcffb2385;

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The templates of the error-log entries written so far, in order.
std::vector<unsigned> entries() {
    std::vector<unsigned> out;
    std::string text = slurp(kDebugFile);
    for (size_t at = 0; (at = text.find("template ", at)) != std::string::npos; at += 9)
        out.push_back(static_cast<unsigned>(std::stoul(text.substr(at + 9, 8), nullptr, 16)));
    return out;
}

bool contains(const std::vector<unsigned> &v, unsigned x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

int connect_server() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, kCasServerSocket);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Polls until the server socket takes a connection.
bool wait_for_server(int timeout_ms = 30000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        int fd = connect_server();
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The exit status of pid within timeout_ms, or -1 (the child is then killed).
int wait_exit(pid_t pid, int timeout_ms = 10000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The bytes a client gets before the daemon closes its connection.
std::string drain(int fd, int timeout_ms = 10000) {
    std::string out;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, timeout_ms) == 1) {
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
    ADD_FAILURE() << "awaited the daemon closing the connection";
    return out;
}

class Daemon : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(getenv("PV_SANDBOXED")) << "must run under testing/sandbox";
        for (const char *d : {"/var/pv/XK/soc", "/var/pv/XK/run", "/var/pv/cfg",
                              "/usr/sbin/pavo/bin", "/usr/sbin/pavo/cfg"})
            fs::create_directories(d);
        fs::copy_file(PVCASD, kInstalled, fs::copy_options::overwrite_existing);
        fs::permissions(kInstalled, static_cast<fs::perms>(0755));
        config("HBA_KEYGEN_METHOD = rsa512\nMINTHREADS = 2\n");
        setenv("FFDCDEBUG", kDebugFile, 1);
        fs::remove(kDebugFile);
    }
    void TearDown() override {
        for (pid_t pid : started_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        unsetenv("FFDCDEBUG");
    }
    static void config(const std::string &text) { std::ofstream(kConfig) << text; }

    // pvcasd -b in the background; its pid.
    pid_t start(std::vector<std::string> args = {"-b"}) {
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<char *> argv{const_cast<char *>(kInstalled)};
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(kInstalled, argv.data());
            _exit(127);
        }
        started_.push_back(pid);
        return pid;
    }
    int finish(pid_t pid) {
        int rc = wait_exit(pid);
        started_.erase(std::find(started_.begin(), started_.end(), pid));
        return rc;
    }
    static pv::testing::RunResult run(std::vector<std::string> args = {"-b"}) {
        args.insert(args.begin(), kInstalled);
        return pv::testing::run(args);
    }

    std::vector<pid_t> started_;
};

TEST_F(Daemon, CommandLineAndStartUpFailuresExitWithTheirStepsCode) {
    auto r = run({"-h"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "pvcasd  [-b] [-h]\n");
    r = run({"-b", "-x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "pvcasd  [-b] [-h]\n");
    EXPECT_TRUE(entries().empty());

    struct Case {
        const char *name;
        void (*prepare)();
        int status;
        unsigned entry;  // 0: none looked for
    } cases[] = {
        {"no configuration file", [] { fs::remove(kConfig); }, 2, kDcfgEr},
        {"an empty configuration file", [] { config(""); }, 2, kDcfgEr},
        {"a bad line", [] { config("TRACE = yes\n"); }, 2, kDcfgEr},
        {"a private key file without a public one",
         [] { std::ofstream("/var/pv/cfg/pv_has.qkf") << "x"; }, 5, 0x579093ba},
        {"no /var/pv/XK/run", [] { fs::remove_all("/var/pv/XK/run"); }, 1, 0},
        {"no /var/pv/XK/soc", [] { fs::remove_all("/var/pv/XK/soc"); }, 1, kEnvEr},
        {"without the controller", [] {}, 1, kEnvEr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fs::remove("/var/pv/cfg/pv_has.qkf");
        c.prepare();
        r = std::string(c.name) == "without the controller" ? run({}) : run();
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "") << "start-up failures print nothing";
        if (c.entry) {
            EXPECT_TRUE(contains(entries(), c.entry));
        }
        EXPECT_FALSE(contains(entries(), kUp));
    }
}

TEST_F(Daemon, RefusesToRunUnlessRoot) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
        execl(kInstalled, kInstalled, "-b", nullptr);
        _exit(127);
    }
    int status = wait_exit(pid);
    if (status == 99) GTEST_SKIP() << "no other user to run as in this sandbox";
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(contains(entries(), kEnvEr));
}

TEST_F(Daemon, OneDaemonAtATime) {
    pid_t first = start();
    ASSERT_TRUE(wait_for_server()) << "awaited the first daemon's socket";
    EXPECT_EQ(run().status, 1) << "the lock in the working directory";
    EXPECT_TRUE(wait_for_server(1000)) << "the first one still serves";
    // A socket that accepts is never taken, even without the lock.
    kill(first, SIGINT);
    ASSERT_EQ(finish(first), 0);
    int other = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, kCasServerSocket);
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(other, 4), 0);
    EXPECT_EQ(run().status, 12);
    EXPECT_TRUE(fs::is_socket(kCasServerSocket));
    close(other);
}

TEST_F(Daemon, ServesAndSetsUpItsFiles) {
    pid_t pid = start();
    ASSERT_TRUE(wait_for_server()) << "awaited the server socket";
    // The start's entry follows the listening socket: wait for it (bounded).
    for (int i = 0; i < 2000 && !contains(entries(), kUp); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(contains(entries(), kUp));
    EXPECT_EQ(fs::status("/var/pv/XK/run/pvcas").permissions(), static_cast<fs::perms>(0750));
    EXPECT_EQ(fs::status(kCasServerSocket).permissions(), static_cast<fs::perms>(0666));
    for (const char *f :
         {"/var/pv/cfg/pv_has.qkf", "/var/pv/cfg/pv_has.pkf", "/var/pv/cfg/pv_has.thl"})
        EXPECT_TRUE(fs::exists(f)) << f;
    // An unknown service is answered 100 through the client library.
    cas_xdata_t req{}, rep{};
    req.hdr.hdr_magic = CAS_HDR_MAGIC;
    req.hdr.hdr_version = CAS_HDR_VERSION;
    req.hdr.hdr_service = 0x78797a7a;
    req.hdr.hdr_msgtype = CAS_REQ_AUTH;
    EXPECT_EQ(cas_send_request_uds_bind(&req, &rep), CAS_E_NOSERVICE);
    cas_release_xdata(&rep);
    kill(pid, SIGINT);
    EXPECT_EQ(finish(pid), 0);
}

// One request of the hbas service through the client library to the running
// daemon; the reply record.
struct HbaAnswer {
    int transport = -1;
    pv_uint32_t rcode = ~0u;
    std::string key, creds, identity;
};

HbaAnswer hbas(pv_uint32_t msgtype, const std::string &uname, const std::string &tname,
               const std::string &creds = {}) {
    HbaAnswer out;
    hba_request_t r{};
    r.req_magic = HBA_REQ_MAGIC;
    r.req_version = HBA_RECORD_VERSION;
    std::string u = uname, t = tname, c = creds;
    r.req_uname = {pv_int32_t(u.size() + 1), u.data()};
    r.req_tname = {pv_int32_t(t.size() + 1), t.data()};
    if (!c.empty()) r.req_creds = {pv_int32_t(c.size()), c.data()};
    cas_xdata_t req{}, rep{};
    req.hdr.hdr_magic = CAS_HDR_MAGIC;
    req.hdr.hdr_version = CAS_HDR_VERSION;
    req.hdr.hdr_service = CAS_SVC_HBAS;
    req.hdr.hdr_msgtype = msgtype;
    EXPECT_EQ(hba_marshal_request(&r, &req.data), 0);
    out.transport = cas_send_request_uds_bind(&req, &rep);
    cas_release_xdata(&req);
    if (out.transport != 0) return out;
    hba_reply_t reply{};
    EXPECT_EQ(hba_unmarshal_reply(&rep.data, &reply), 0);
    auto str = [](const sec_buffer_desc &b) {
        return b.length > 0 ? std::string(static_cast<const char *>(b.value), size_t(b.length))
                            : std::string();
    };
    out.rcode = reply.rep_rcode;
    out.key = str(reply.rep_skey.key_secret);
    out.creds = str(reply.rep_creds);
    out.identity =
        reply.rep_identity.value ? static_cast<const char *>(reply.rep_identity.value) : "";
    hba_release_reply(&reply);
    cas_release_xdata(&rep);
    return out;
}

// This host's canonical name, found the way the daemon finds it.
std::string canonical_host() {
    char host[256] = {};
    if (gethostname(host, 255) != 0) return {};
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_CANONNAME;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0) return {};
    std::string name = res->ai_canonname ? res->ai_canonname : "";
    freeaddrinfo(res);
    return name;
}

TEST_F(Daemon, AuthenticatesThroughTheRunningDaemon) {
    pid_t pid = start();
    ASSERT_TRUE(wait_for_server()) << "awaited the server socket";
    const std::string host = canonical_host();
    HbaAnswer a = hbas(CAS_REQ_ACQC, "root", host.empty() ? "nohost" : host);
    ASSERT_EQ(a.transport, 0);
    if (host.empty()) {
        EXPECT_EQ(a.rcode, unsigned(CAS_E_HOSTNAME)) << "this host's name does not resolve";
    } else {
        ASSERT_EQ(a.rcode, 0u);
        EXPECT_EQ(a.key.size(), 26u);
        // The list the daemon made trusts this host under its interface
        // names; under its canonical name only once it is added.
        HbaAnswer refused = hbas(CAS_REQ_AUTH, "none", "none", a.creds);
        sec_buffer_t pub = nullptr;
        ASSERT_EQ(sec_get_localhost_token(SEC_HAS_PUBLIC_KEY, &pub), 0);
        ASSERT_EQ(sec_store_host_token(host.c_str(), pub), 0);
        sec_release_host_token(&pub);
        if (refused.rcode != 0) {
            EXPECT_EQ(refused.rcode, 16u) << "a maker missing from the list";
            HbaAnswer r = hbas(CAS_REQ_AUTH, "none", "none", a.creds);
            ASSERT_EQ(r.rcode, 0u);
            EXPECT_EQ(r.identity, "root@" + host);
            EXPECT_EQ(r.key, a.key);
        } else {
            EXPECT_EQ(refused.identity, "root@" + host);
        }
        EXPECT_EQ(hbas(CAS_REQ_AUTH, "none", "none", a.creds).rcode, unsigned(CAS_E_NOTARGET))
            << "credentials are taken once";
        // A target named by the host-database name of an interface address
        // (the loopback's) is this host too.
        sockaddr_in lo{};
        lo.sin_family = AF_INET;
        lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        char alias[NI_MAXHOST];
        if (getnameinfo(reinterpret_cast<sockaddr *>(&lo), sizeof lo, alias, sizeof alias, nullptr,
                        0, NI_NAMEREQD) == 0 &&
            alias != host) {
            HbaAnswer via = hbas(CAS_REQ_ACQC, "root", alias);
            EXPECT_EQ(hbas(CAS_REQ_AUTH, "none", "none", via.creds).rcode, 0u) << alias;
            HbaAnswer other = hbas(CAS_REQ_ACQC, "root", "not-this-host.invalid");
            EXPECT_EQ(hbas(CAS_REQ_AUTH, "none", "none", other.creds).rcode,
                      unsigned(CAS_E_MISMATCH));
        }
        // Mutual: the server's credentials check on the client's side.
        HbaAnswer c = hbas(CAS_REQ_ACQC, "root", host);
        HbaAnswer m = hbas(CAS_REQ_ACQA, "none", "none", c.creds);
        ASSERT_EQ(m.rcode, 0u);
        EXPECT_EQ(m.identity, "root@" + host);
        EXPECT_EQ(m.key, c.key);
        HbaAnswer back = hbas(CAS_REQ_AUTH, "none", "none", m.creds);
        EXPECT_EQ(back.rcode, 0u);
        EXPECT_EQ(back.identity, "root@" + host);
        EXPECT_TRUE(back.key.empty()) << "the server's credentials carry no key";
    }
    kill(pid, SIGINT);
    EXPECT_EQ(finish(pid), 0);
}

// Bytes sent over a loopback TCP connection, as a client sends credentials
// to a server; what the server received.
std::string over_tcp(const std::string &bytes) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(l);
        ADD_FAILURE() << "a loopback TCP listener";
        return {};
    }
    std::thread client([&] {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            (void)!send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        close(c);
    });
    pollfd p{l, POLLIN, 0};
    int s = poll(&p, 1, 10000) == 1 ? accept(l, nullptr, nullptr) : -1;
    std::string got = s >= 0 ? drain(s) : std::string();
    client.join();
    if (s >= 0) close(s);
    close(l);
    return got;
}

// Credentials forged by integer cube roots (forge.h), for a trusted host
// whose private key nobody has, reach a server over TCP; the running daemon,
// at its default key size, refuses them for auth and acqa, and takes the
// daemon's own credentials that crossed the same way.
TEST_F(Daemon, RefusesForgedCredentialsThatCameOverTcp) {
    config("MINTHREADS = 2\n");
    pid_t pid = start();
    ASSERT_TRUE(wait_for_server()) << "awaited the server socket";
    const std::string host = canonical_host();
    if (host.empty()) GTEST_SKIP() << "this host's name does not resolve";
    sec_buffer_t priv = nullptr, pub = nullptr;
    ASSERT_EQ(sec_generate_rsa_localhost_token(SEC_HAS_RSA1024, &priv, &pub), 0);
    ASSERT_EQ(sec_store_host_token("n1", pub), 0);
    sec_release_host_token(&priv);
    sec_release_host_token(&pub);
    ASSERT_EQ(sec_get_localhost_token(SEC_HAS_PUBLIC_KEY, &pub), 0);
    EXPECT_EQ(pub->length, 8 + 3 + 128 + 1 + 1) << "the daemon's own key is rsa1024";
    ASSERT_EQ(sec_store_host_token(host.c_str(), pub), 0);
    sec_release_host_token(&pub);

    const forge::Bytes f = forge::creds("n1", "root", "root@" + host, pv_uint32_t(time(nullptr)));
    ASSERT_FALSE(f.empty()) << "the cube roots fit their blocks";
    const std::string forged = over_tcp(std::string(f.begin(), f.end()));
    ASSERT_EQ(forged.size(), f.size());
    for (pv_uint32_t req : {CAS_REQ_AUTH, CAS_REQ_ACQA}) {
        HbaAnswer r = hbas(req, "none", "none", forged);
        ASSERT_EQ(r.transport, 0);
        EXPECT_EQ(r.rcode, unsigned(CAS_E_NOTARGET)) << r.identity;
        EXPECT_EQ(r.identity, "");
        EXPECT_TRUE(r.key.empty() && r.creds.empty());
    }
    HbaAnswer made = hbas(CAS_REQ_ACQC, "root", host);
    ASSERT_EQ(made.rcode, 0u);
    HbaAnswer genuine = hbas(CAS_REQ_AUTH, "none", "none", over_tcp(made.creds));
    EXPECT_EQ(genuine.rcode, 0u);
    EXPECT_EQ(genuine.identity, "root@" + host);
    kill(pid, SIGINT);
    EXPECT_EQ(finish(pid), 0);
}

TEST_F(Daemon, StopSignalsCloseWaitingRequestsUnansweredAndExitZero) {
    for (int sig : {SIGINT, SIGTERM, SIGUSR1}) {
        SCOPED_TRACE(strsignal(sig));
        config("HBA_KEYGEN_METHOD = rsa512\nMAXTHREADS = 1\nMINTHREADS = 1\n");
        fs::remove(kDebugFile);
        pid_t pid = start();
        ASSERT_TRUE(wait_for_server()) << "awaited the server socket";
        // Clients that send nothing wait in the listener, unqueued.
        std::vector<int> clients;
        for (int i = 0; i < 4; ++i) {
            int fd = connect_server();
            ASSERT_GE(fd, 0);
            clients.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ofstream("/var/pv/XK/soc/pvcas/client/left");  // not a socket: stays
        int stale = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, "/var/pv/XK/soc/pvcas/client/cas0badf00d");
        ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        close(stale);
        ASSERT_EQ(kill(pid, sig), 0);
        EXPECT_EQ(finish(pid), 0);
        for (int fd : clients) {
            EXPECT_EQ(drain(fd), "") << "closed without a reply";
            close(fd);
        }
        EXPECT_FALSE(fs::exists(kCasServerSocket));
        EXPECT_FALSE(fs::exists(fs::symlink_status("/var/pv/XK/soc/pvcas/client/cas0badf00d")));
        EXPECT_TRUE(fs::exists("/var/pv/XK/soc/pvcas/client/left"));
        EXPECT_TRUE(contains(entries(), kDown));
    }
}

class Controlled : public Daemon {
  protected:
    void TearDown() override {
        pv::testing::run({DOVCTL, "shutdown"});
        Daemon::TearDown();
    }
    static pv::testing::RunResult ctl(const std::vector<std::string> &args) {
        std::vector<std::string> argv{DOVCTL};
        argv.insert(argv.end(), args.begin(), args.end());
        return pv::testing::run(argv);
    }
    static bool wait_status(const std::string &text, int timeout_ms = 20000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            if (ctl({"status", "pvcas"}).out.find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

TEST_F(Controlled, RunsUnderTheControllerAndStopsOnItsStop) {
    ASSERT_EQ(pv::testing::run({DOVMSTR}).status, 0);
    fs::copy_file(PVCAS_DEFINITION, "/var/dov/subsys/pvcas");
    for (bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "forced stop" : "stop");
        auto r = ctl({"start", "pvcas"});
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(wait_for_server()) << "awaited the daemon's socket; its log:\n"
                                       << slurp("/var/dov/log/pvcas");
        r = ctl({"status", "-l", "pvcas"});
        EXPECT_EQ(r.status, 0);
        EXPECT_THAT(r.out, HasSubstr("active"));
        int waiting = connect_server();
        ASSERT_GE(waiting, 0);
        r = forced ? ctl({"stop", "-f", "pvcas"}) : ctl({"stop", "pvcas"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(wait_status("inoperative"));
        std::string st = ctl({"status", "pvcas"}).out;
        if (forced) {
            EXPECT_THAT(st, HasSubstr("last ended with signal 9."));
        } else {
            EXPECT_THAT(st, HasSubstr("last ended with exit status 0."));
            EXPECT_FALSE(fs::exists(kCasServerSocket));
            EXPECT_EQ(drain(waiting), "");
        }
        close(waiting);
        fs::remove(kCasServerSocket);
    }
}

}  // namespace
