// syslogd [-f CONF] [-p SOCKET]: the node's system log listener. It takes
// the datagrams that syslog(3) sends to /dev/log and appends each, as one
// line "TIME HOST TAG[PID]: TEXT" (control characters written ^X), to every
// file whose selector in /etc/syslog.conf takes its facility and priority.
// It refuses to start while another listener answers on the socket, and
// detaches once it listens, so that whoever started it can log at once.
// SIGHUP reads the configuration again; SIGTERM ends it. The lines of a
// user other than root are bounded in rate, and each rule's file in size
// (bounds.h).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bounds.h"
#include "entry.h"
#include "selector.h"

namespace {

constexpr size_t kMessageMax = 8192;
constexpr int kReadyTimeoutMs = 10000;

std::string g_conf = "/etc/syslog.conf";
std::string g_socket = "/dev/log";
std::vector<pvsyslog::Rule> g_rules;

bool make_addr(const std::string &path, sockaddr_un *addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Whether another listener takes datagrams at path.
bool served(const sockaddr_un &addr) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool up = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return up;
}

std::string host_name() {
    char host[256] = "localhost";
    gethostname(host, sizeof host - 1);
    host[sizeof host - 1] = '\0';
    if (char *dot = std::strchr(host, '.')) *dot = '\0';
    return host;
}

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One datagram and the user that sent it, as the kernel says (SO_PASSCRED).
ssize_t receive(int sock, char *buf, size_t size, uid_t *uid) {
    iovec iov{buf, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    *uid = pvsyslog::kUnknownUser;
    if (n < 0) return n;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred cred;
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            *uid = cred.uid;
        }
    }
    return n;
}

void write_notes(const std::vector<pvsyslog::RateBound::Note> &notes) {
    if (notes.empty()) return;
    std::string host = host_name();
    for (const auto &n : notes) {
        std::string line = pvsyslog::own_line(n.text(), time(nullptr), host);
        for (const std::string &f : n.files) pvsyslog::append_bounded(f, line);
    }
}

// A round takes at most this many datagrams, so that signals and notes are
// seen under a flood too.
constexpr int kRound = 256;

int serve(int sock, int sfd) {
    static char buf[kMessageMax + 1];
    pvsyslog::RateBound rate;
    for (;;) {
        int64_t wait = rate.next_due(monotonic_ns());
        int timeout = wait < 0 ? -1 : static_cast<int>(wait / 1000000 + 1);
        pollfd fds[2] = {{sock, POLLIN, 0}, {sfd, POLLIN, 0}};
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) return 1;
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo si;
            while (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                if (si.ssi_signo == SIGHUP) g_rules = pvsyslog::read_config(g_conf);
                if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT) {
                    write_notes(rate.all());
                    unlink(g_socket.c_str());
                    return 0;
                }
            }
        }
        if (fds[0].revents & POLLIN) {
            std::string host = host_name();
            for (int i = 0; i < kRound; i++) {
                uid_t uid;
                ssize_t n = receive(sock, buf, kMessageMax, &uid);
                if (n < 0) break;
                pvsyslog::Entry e =
                    pvsyslog::format_entry(buf, static_cast<size_t>(n), time(nullptr), host);
                std::vector<std::string> files;
                for (const pvsyslog::Rule &r : g_rules)
                    if (pvsyslog::matches(r, e.facility, e.priority)) files.push_back(r.file);
                if (files.empty() || !rate.admit(uid, e.line.size(), monotonic_ns(), files))
                    continue;
                for (const std::string &f : files) pvsyslog::append_bounded(f, e.line);
            }
        }
        write_notes(rate.due(monotonic_ns()));
    }
}

int usage() {
    std::fprintf(stderr, "usage: syslogd [-f CONF] [-p SOCKET]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    for (int opt; (opt = getopt(argc, argv, "f:p:")) != -1;) {
        if (opt == 'f')
            g_conf = optarg;
        else if (opt == 'p')
            g_socket = optarg;
        else
            return usage();
    }
    if (optind != argc) return usage();
    std::vector<std::string> skipped;
    {
        FILE *f = std::fopen(g_conf.c_str(), "re");
        if (f == nullptr) {
            std::fprintf(stderr, "syslogd: cannot read %s: %s\n", g_conf.c_str(), strerror(errno));
            return 1;
        }
        std::string text;
        char chunk[4096];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
        std::fclose(f);
        g_rules = pvsyslog::parse_config(text, &skipped);
    }
    for (const std::string &s : skipped)
        std::fprintf(stderr, "syslogd: %s: %s (left out)\n", g_conf.c_str(), s.c_str());
    sockaddr_un addr;
    if (!make_addr(g_socket, &addr)) {
        std::fprintf(stderr, "syslogd: the socket name %s is too long\n", g_socket.c_str());
        return 1;
    }
    if (served(addr)) {
        std::fprintf(stderr, "syslogd: another listener serves %s\n", g_socket.c_str());
        return 1;
    }
    // Only a stale socket is replaced, never a file of another kind.
    struct stat st;
    if (lstat(g_socket.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            std::fprintf(stderr, "syslogd: %s exists and is no socket\n", g_socket.c_str());
            return 1;
        }
        unlink(g_socket.c_str());
    }
    // The kernel names each sender's user, by which its lines are bounded,
    // from the first datagram on.
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0), on = 1;
    if (sock < 0 || setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "syslogd: cannot listen on %s: %s\n", g_socket.c_str(),
                     strerror(errno));
        return 1;
    }
    // Every process of the node may log.
    chmod(g_socket.c_str(), 0666);
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask, sig);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    int sfd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0) {
        std::perror("syslogd: signalfd");
        return 1;
    }
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) < 0) {
        std::perror("syslogd: pipe");
        return 1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("syslogd: fork");
        return 1;
    }
    if (pid > 0) {
        // Returns once the listener runs on its own.
        close(ready[1]);
        pollfd p{ready[0], POLLIN, 0};
        char c = 0;
        if (poll(&p, 1, kReadyTimeoutMs) == 1 && read(ready[0], &c, 1) == 1 && c == 'R') return 0;
        std::fprintf(stderr, "syslogd: the listener did not start\n");
        return 1;
    }
    close(ready[0]);
    setsid();
    if (chdir("/") < 0) _exit(1);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2) close(null);
    }
    if (write(ready[1], "R", 1) != 1) _exit(1);
    close(ready[1]);
    return serve(sock, sfd);
}
