/*
 * Prepares a private node inside the sandbox and gives the tests processes, byte buffers and
 * UNIX-domain sockets to work with. node_ready runs the setup once per process: it lays an overlay
 * over /etc, then installs the module and its configuration at fixed paths and opens the socket
 * directory to every user. The setup mounts and overwrites system paths, so a test should get a
 * true result from it before relying on any of them. The socket helpers bind both ends to file
 * names, and send_buf and recv_buf share one framing, a 4-byte length in host order followed by
 * the data.
 */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "unixmpm_test.h"

namespace fs = std::filesystem;

namespace unixtest {

namespace {

bool copy_as(const std::string &from, const std::string &to, mode_t mode) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    // The explicit chmod makes the mode exact, whatever the umask or the source file's mode was.
    return !ec && chmod(to.c_str(), mode) == 0;
}

// The sandbox's own /etc: an overlay whose upper layer is a tmpfs.
bool overlay_etc(std::string *why) {
    // Under the sandbox's scratch, which goes with it: a mount point in the
    // real /tmp would outlive the test.
    const char *scratch = std::getenv("PV_SANDBOX_SCRATCH");
    std::string dir = std::string(scratch != nullptr ? scratch : "/tmp") + "/pv-unixmpm.XXXXXX";
    char *tmpl = dir.data();
    // mkdtemp replaces the X's inside dir's own storage, so dir must not change while tmpl is in
    // use. The comma expression stores the reason and then returns false.
    if (!mkdtemp(tmpl)) return *why = "mkdtemp", false;
    std::string layers = std::string(tmpl) + "/layers";
    fs::create_directories(layers);
    // An overlay needs its upper and work directories on one filesystem, so both are made on this
    // tmpfs after it is mounted.
    if (mount("pv-test", layers.c_str(), "tmpfs", 0, nullptr) != 0)
        return *why = "tmpfs for /etc", false;
    fs::create_directories(layers + "/upper");
    fs::create_directories(layers + "/work");
    std::string opts = "lowerdir=/etc,upperdir=" + layers + "/upper,workdir=" + layers + "/work";
    if (mount("pv-test", "/etc", "overlay", 0, opts.c_str()) != 0)
        return *why = "overlay on /etc", false;
    // Appending copies the file to the upper layer first, so the /etc underneath stays as it was.
    std::ofstream("/etc/hosts", std::ios::app) << "10.1.2.3\tnode1 node1-alias\n";
    // With kExtraGid at 4250 the line reads "pvextra:x:4250:daemon,other", which gives daemon a
    // supplementary group to be found.
    std::ofstream("/etc/group", std::ios::app) << "pvextra:x:" << kExtraGid << ":daemon,other\n";
    // Names from the files only: the sandbox has no other database.
    std::ofstream("/etc/nsswitch.conf", std::ios::trunc)
        << "passwd: files\ngroup: files\nhosts: files\n";
    return true;
}

bool setup(std::string *why) {
    // These two checks come before anything else because the steps below mount over /etc and write
    // under /usr/sbin.
    if (!std::getenv("PV_SANDBOXED")) return *why = "needs the sandbox", false;
    if (geteuid() != 0) return *why = "needs the sandbox as root", false;
    if (!overlay_etc(why)) return false;
    // Installed as the build installs them: root's, not writable by others.
    fs::create_directories("/usr/sbin/pavo/lib");
    fs::create_directories("/usr/sbin/pavo/cfg");
    chmod("/usr/sbin/pavo/lib", 0755);
    chmod("/usr/sbin/pavo/cfg", 0755);
    if (!copy_as(UNIXMPM_MODULE, "/usr/sbin/pavo/lib/unix.mpm", 0755) ||
        !copy_as(UNIXMPM_CONFIG, "/usr/sbin/pavo/cfg/pvsec.cfg", 0644))
        return *why = "installing the module and pvsec.cfg", false;
    fs::create_directories(kSockDir);
    // Children running as other users must be able to create sockets here; the sticky bit keeps
    // them from removing each other's.
    chmod(kSockDir.c_str(), 01777);
    return true;
}

}  // namespace

bool node_ready(std::string *why) {
    static std::string reason;
    // The static runs setup on the first call only, and later calls repeat the stored result and
    // reason. reason is declared first because setup writes to it.
    static bool ready = setup(&reason);
    *why = reason;
    return ready;
}

int in_child(const std::function<void()> &body, uid_t uid, gid_t gid) {
    // Output still buffered at the fork would otherwise be printed by both processes.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The group changes first, since a process that has given up root may no longer set it. An
        // id of 0 means "leave as it is", and status 3 reports a failed switch.
        if (gid != 0 && setgid(gid) != 0) _exit(3);
        if (uid != 0 && setuid(uid) != 0) _exit(3);
        body();
        std::fflush(nullptr);
        // Failures recorded in the child stay in its own memory, so only the exit status brings
        // them back. _exit skips the stdio flush, hence the explicit one above.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child killed by signal 11 yields 139, which cannot be mistaken for the statuses 0, 1 and 3
    // used above.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Bytes bytes(const sec_buffer_desc &b) {
    const auto *p = static_cast<const std::uint8_t *>(b.value);
    // A null value gives an empty result whatever length says.
    return p ? Bytes(p, p + b.length) : Bytes{};
}

Bytes bytes(const std::string &s, bool nul) {
    Bytes b(s.begin(), s.end());
    if (nul) b.push_back(0);
    return b;
}

Bytes identity(std::int32_t uid, const std::string &name, std::uint8_t first) {
    // The braces make a vector of one byte holding first; parentheses would make first the
    // vector's size. For uid 1 and "daemon@LOCALHOST" the result is 1 + 4 + 17 = 22 bytes.
    Bytes b{first};
    b.insert(b.end(), reinterpret_cast<std::uint8_t *>(&uid),
             reinterpret_cast<std::uint8_t *>(&uid) + 4);
    Bytes n = bytes(name, true);
    b.insert(b.end(), n.begin(), n.end());
    return b;
}

sec_buffer_desc view(Bytes &b) {
    // The descriptor only borrows b's storage, so b must outlive it and must not be resized
    // meanwhile.
    return sec_buffer_desc{static_cast<pv_int32_t>(b.size()), b.empty() ? nullptr : b.data()};
}

namespace {
sockaddr_un address(const std::string &path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The zeroed structure and the limit of one less than the array keep the path terminated; a
    // longer path is cut short.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}
}  // namespace

int listen_at(const std::string &path) {
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = address(path);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0)
        return -1;
    // Clients of other users connect too.
    chmod(path.c_str(), 0666);
    return fd;
}

int connect_from(const std::string &path, const std::string &server) {
    // The client binds a name of its own because auth_on_uds refuses a peer without one.
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = address(path), s = address(server);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&s), sizeof s) != 0)
        return -1;
    return fd;
}

void send_buf(int fd, const Bytes &b) {
    std::uint32_t n = static_cast<std::uint32_t>(b.size());
    // MSG_NOSIGNAL turns a closed peer into a failed assertion instead of a SIGPIPE that kills the
    // process.
    ASSERT_EQ(send(fd, &n, 4, MSG_NOSIGNAL), 4);
    if (n) {
        ASSERT_EQ(send(fd, b.data(), n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
    }
}

Bytes recv_buf(int fd) {
    // A peer that never answers fails the test instead of hanging it.
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::uint32_t n = 0;
    // MSG_WAITALL gathers a value that arrives in pieces. A time-out, a closed peer and a real
    // zero-length buffer all come back as empty.
    if (recv(fd, &n, 4, MSG_WAITALL) != 4) return {};
    Bytes b(n);
    if (n && recv(fd, b.data(), n, MSG_WAITALL) != static_cast<ssize_t>(n)) return {};
    return b;
}

}  // namespace unixtest
