/*
 * Prepares the world the tests run in and plays both ends of an exchange. Before the first test a
 * global environment insists on the sandbox, creates the directories, places the module copies and
 * writes the configuration. The fixture then resets the two standard modules and rewrites the
 * configuration for each test, and afterwards checks what the modules still hold. Configuration
 * writes take their file times from one shared counter, so a later write always looks newer. The
 * exchange runs client and server in turn on a single thread over a socketpair.
 */
#include "sec_test.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace sectest {

namespace fs = std::filesystem;

namespace {

// Each write gets a later time than the one before, all of them later than
// any reading the library can have made.
time_t next_mtime = 0;

// Aborts on a missing symbol: a constructor cannot return a failure, and a null control would
// crash later, far from the cause.
template <typename F>
F sym(void *h, const char *name) {
    void *p = dlsym(h, name);
    if (!p) {
        ADD_FAILURE() << "test module lacks " << name;
        std::abort();
    }
    return reinterpret_cast<F>(p);
}

}  // namespace

void copy_module(const char *from, const std::string &to) {
    // A new file under the name: a process may have the old one mapped.
    std::string tmp = to + ".new";
    // Overwrites a temporary file left by an interrupted run.
    fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
    // Fixes the mode whatever the source file or umask says. Without write bits for group and
    // others the copy meets the rule for modules loaded by root.
    chmod(tmp.c_str(), 0755);
    // The temporary name lies in the same directory, so the rename stays on one file system and
    // replaces the name in a single step.
    fs::rename(tmp, to);
}

namespace {

class Sandbox : public ::testing::Environment {
  public:
    void SetUp() override {
        const char *sandboxed = std::getenv("PV_SANDBOXED");
        // Leaves before anything under /var/pv is touched.
        if (!sandboxed || std::strcmp(sandboxed, "1") != 0) {
            std::fprintf(stderr, "the security tests use /var/pv: run them in testing/sandbox\n");
            std::exit(2);
        }
        // Tests that need a process of their own run in a new one.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // Removes settings inherited from the caller's environment, so that the tests depend on
        // the file written below.
        unsetenv("PV_SEC_CONFIG");
        unsetenv("PV_SEC_MECH");
        fs::create_directories("/var/pv/cfg");
        fs::create_directories(kModDir);
        fs::create_directories(kSockDir);
        // A fresh process of this program (a death test) finds them there
        // and keeps them: its parent's library has those very files loaded.
        const std::pair<const char *, const char *> modules[] = {
            {PVSEC_TEST_MPM, "alpha.mpm"},
            {PVSEC_TEST_MPM, "beta.mpm"},
            {PVSEC_TEST_NOINIT_MPM, "noinit.mpm"},
            {PVSEC_TEST_PARTIAL_MPM, "partial.mpm"}};
        for (const auto &[from, to] : modules)
            if (!fs::exists(kModDir + to)) copy_module(from, kModDir + to);
        write_config(standard_config());
    }
    // The main thread's records are not freed at exit: give them back.
    void TearDown() override {
        sec__error_clear(nullptr);
        cu_set_no_error_1();
    }
};

// Registered while statics are initialised, so main need not know of it. gtest takes ownership and
// deletes the object.
const auto *const sandbox = ::testing::AddGlobalTestEnvironment(new Sandbox);

}  // namespace

std::string line(int priority, const std::string &name, std::uint32_t code,
                 const std::string &module, const std::string &flags) {
    std::ostringstream s;
    // std::hex comes after the priority, which stays decimal. The code is not padded: line(20,
    // "beta", kBeta, "beta.mpm") gives "20 beta 0x20002 /var/pv/mods/beta.mpm " with a trailing
    // space, as the flags are empty.
    s << priority << " " << name << " 0x" << std::hex << code << " " << kModDir << module << " "
      << flags << "\n";
    return s.str();
}

std::string standard_config() {
    return "# mechanisms of the tests\n" + line(10, "alpha", kAlpha, "alpha.mpm", "i") +
           line(20, "beta", kBeta, "beta.mpm");
}

void write_config(const std::string &text) {
    {
        // The inner block closes the stream before the time is set. A flush after touch_config
        // would put the current time back on the file.
        std::ofstream out(kConfigPath, std::ios::binary | std::ios::trunc);
        out << text;
    }
    chmod(kConfigPath.c_str(), 0644);
    touch_config();
}

void touch_config() {
    // Starts 100000 seconds ahead of the clock and then goes up by one per call. Starting at clock
    // time 1000, the files get 101000, 101001 and so on, so even two writes within one second
    // differ.
    if (next_mtime == 0) next_mtime = time(nullptr) + 100000;
    utimbuf t{next_mtime, next_mtime};
    ++next_mtime;
    ASSERT_EQ(utime(kConfigPath.c_str(), &t), 0);
}

Module::Module(const std::string &file) {
    // For a file that is already loaded, dlopen returns the same object, so the controls act on
    // the very state the library's calls use. The handle is never closed, which keeps the function
    // pointers valid.
    void *h = dlopen((kModDir + file).c_str(), RTLD_NOW);
    if (!h) {
        ADD_FAILURE() << dlerror();
        std::abort();
    }
    reset_ = sym<decltype(reset_)>(h, "tmpm_reset");
    push_ = sym<decltype(push_)>(h, "tmpm_push");
    log_ = sym<decltype(log_)>(h, "tmpm_log");
    init_calls_ = sym<decltype(init_calls_)>(h, "tmpm_init_calls");
    live_ = sym<decltype(live_)>(h, "tmpm_live");
}

void Module::push(const char *routine, std::uint32_t major, std::uint32_t minor,
                  const std::string *out, std::int32_t need) {
    // Without out the module gets a null pointer and length 0; push("mpm_start", 13, 7) passes 13,
    // 7, null, 0, 0.
    push_(routine, major, minor, out ? out->data() : nullptr,
          out ? static_cast<std::int32_t>(out->size()) : 0, need);
}

std::string Module::log() const {
    // The first call only asks for the size, which includes the terminating zero. For a log of
    // "ab" it is 3: three bytes are filled and the last one is cut off.
    int n = log_(nullptr, 0);
    std::string s(static_cast<std::size_t>(n), '\0');
    log_(s.data(), n);
    s.resize(static_cast<std::size_t>(n - 1));
    return s;
}

std::vector<std::string> Module::calls(const std::string &routine) const {
    std::vector<std::string> out;
    std::istringstream in(log());
    // The name must be followed by a space or the end of the line. Otherwise "mpm_start" would
    // also match the lines of "mpm_start_sec_context".
    for (std::string l; std::getline(in, l);)
        if (l.compare(0, routine.size(), routine) == 0 &&
            (l.size() == routine.size() || l[routine.size()] == ' '))
            out.push_back(l);
    return out;
}

Module &alpha() {
    // Opened on first use, because the environment has to copy the file first. A global object
    // would look for it too early.
    static Module m("alpha.mpm");
    return m;
}

Module &beta() {
    static Module m("beta.mpm");
    return m;
}

std::vector<std::uint8_t> bytes(const sec_buffer_desc &b) {
    if (b.length <= 0 || !b.value) return {};
    auto *p = static_cast<const std::uint8_t *>(b.value);
    return std::vector<std::uint8_t>(p, p + b.length);
}

std::vector<std::uint8_t> bytes(const std::string &s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

sec_buffer_desc view(std::vector<std::uint8_t> &v) {
    // Points into v, so v must outlive the buffer and must not grow meanwhile.
    return sec_buffer_desc{static_cast<pv_int32_t>(v.size()), v.empty() ? nullptr : v.data()};
}

std::vector<std::uint8_t> mech_list(const std::vector<std::uint32_t> &codes) {
    std::vector<std::uint8_t> v{0x81, 1};
    for (auto c : codes) {
        // Highest byte first: kAlpha, 0x00010001, becomes 00 01 00 01 after the two leading bytes.
        v.push_back(static_cast<std::uint8_t>(c >> 24));
        v.push_back(static_cast<std::uint8_t>(c >> 16));
        v.push_back(static_cast<std::uint8_t>(c >> 8));
        v.push_back(static_cast<std::uint8_t>(c));
    }
    return v;
}

std::vector<std::uint8_t> ccdb(std::uint32_t code, std::uint8_t seq, std::uint8_t flags,
                               const std::string &token) {
    // Eight bytes of header, then the token: "ab" gives ten bytes. An empty token leaves the
    // header alone.
    std::vector<std::uint8_t> v(8 + token.size());
    v[0] = 0x82;
    v[1] = 2;
    pv::sec::put_u32(v.data() + 2, code);
    v[6] = seq;
    v[7] = flags;
    if (!token.empty()) std::memcpy(v.data() + 8, token.data(), token.size());
    return v;
}

int in_child(const std::function<void()> &body) {
    // Output still buffered at the fork would be printed by both processes.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        body();
        std::fflush(nullptr);
        // Skips the exit handlers and gtest's own ending, which belong to the parent. HasFailure
        // also sees failures copied from the parent, so a test that had already failed makes the
        // child report 1.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives 128 plus its number, for example 134 for SIGABRT, so a
    // crash is never mistaken for a pass.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Pair::Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    cfd = fds[0];
    sfd = fds[1];
    EXPECT_EQ(sec_start(&cst, 0, &csvc), 0);
    EXPECT_EQ(sec_start(&sst, 0, &ssvc), 0);
    EXPECT_EQ(sec_login_as_service(&sst, "hub", ssvc), 0);
}

Pair::~Pair() {
    // Contexts end before the services they were made with, and the sockets close last.
    EXPECT_EQ(sec_end_context(&cst, cctx, nullptr), 0);
    EXPECT_EQ(sec_end_context(&sst, sctx, nullptr), 0);
    EXPECT_EQ(sec_end(&cst, 0, csvc), 0);
    EXPECT_EQ(sec_end(&sst, 0, ssvc), 0);
    close(cfd);
    close(sfd);
}

void Pair::send(int fd, const sec_buffer_desc &b) {
    std::uint32_t n = static_cast<std::uint32_t>(b.length);
    // The length goes in host byte order, as both ends are this process. Nobody reads while this
    // writes, so a message must fit into the socket's buffer or the test hangs.
    ASSERT_EQ(write(fd, &n, 4), 4);
    if (n) {
        ASSERT_EQ(write(fd, b.value, n), static_cast<ssize_t>(n));
    }
}

std::vector<std::uint8_t> Pair::recv(int fd) {
    std::uint32_t n = 0;
    EXPECT_EQ(read(fd, &n, 4), 4);
    std::vector<std::uint8_t> v(n);
    std::size_t got = 0;
    // A stream may deliver a message in pieces. If it ends early, the test fails and the missing
    // bytes stay zero.
    while (got < n) {
        ssize_t r = read(fd, v.data() + got, n - got);
        if (r <= 0) {
            ADD_FAILURE() << "short read";
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    return v;
}

int Pair::establish(const char *host) {
    // A failed preparation step returns -1, which keeps it apart from the statuses of the exchange
    // itself.
    if (sec_setup_socket(csvc, cfd, kSockLocal, kSockDir.c_str(), &cctx) != 0) return -1;
    // The client offers, the server narrows the offer.
    sec_buffer_desc offer{}, shared{};
    pv_int32_t count = 0;
    if (sec_get_auth_methods(&offer, &count) != 0) return -1;
    send(cfd, offer);
    sec_release_buffer(&offer);
    auto got = recv(sfd);
    sec_buffer_desc g = view(got);
    if (sec_reconcile_auth_methods(&g, &shared) != 0) return -1;
    send(sfd, shared);
    // The server keeps what it answered for the connection's context.
    if (sec_setup_socket(ssvc, sfd, kSockLocal | kSockNoBind, nullptr, &sctx) != 0 ||
        sec_set_reconciled_methods(sctx, &shared) != 0)
        return -1;
    sec_release_buffer(&shared);
    auto list = recv(cfd);
    sec_buffer_desc l = view(list), out{}, reply{};
    int crc = sec_start_sec_context(&cst, csvc, &l, "pvhub", host, 1, &cctx, &out);
    client_status.push_back(crc);
    if (crc != 0 && crc != 1 && crc != 2) return crc;
    // One round carries a client token to the server and its reply back. With client statuses 1
    // then 0 and no output after the second, the loop runs once and returns 0; output after the 0
    // is still sent in another round.
    while (out.length > 0) {
        to_server.push_back(bytes(out));
        send(cfd, out);
        sec_release_buffer(&out);
        auto in = recv(sfd);
        sec_buffer_desc b = view(in);
        int src = sec_receive_sec_context(&sst, ssvc, &b, &sctx, &reply);
        server_status.push_back(src);
        to_client.push_back(bytes(reply));
        send(sfd, reply);
        sec_release_buffer(&reply);
        auto back = recv(cfd);
        // The reply has been read by now even if the server failed, so nothing is left in the
        // socket. The result is still the client's last status; the server's is in server_status.
        if (src != 0 && src != 1) return crc;
        if (crc != 1) break;  // the client had nothing more to learn
        sec_buffer_desc r = view(back);
        crc = sec_complete_sec_context(&cst, &r, &cctx, &out);
        client_status.push_back(crc);
        if (crc != 0 && crc != 1) return crc;
    }
    return crc;
}

void SecTest::SetUp() {
    // The modules stay loaded from test to test, so leftover answers, counts and log lines have to
    // be cleared here.
    alpha().reset();
    beta().reset();
    write_config(standard_config());
    cu_set_no_error_1();
}

void SecTest::TearDown() {
    sec__error_clear(nullptr);
    cu_set_no_error_1();
    // Fails any test after which a module still holds something, and prints that module's log to
    // show which call was not matched.
    EXPECT_EQ(alpha().live(), 0) << alpha().log();
    EXPECT_EQ(beta().live(), 0) << beta().log();
    EXPECT_EQ(alpha().log().find("bad token"), std::string::npos) << alpha().log();
    EXPECT_EQ(beta().log().find("bad token"), std::string::npos) << beta().log();
}

}  // namespace sectest
