// syslogd [-f CONF] [-p SOCKET]: the node's system log listener. It takes
// the datagrams that syslog(3) sends to /dev/log and appends each, as one
// line "TIME HOST TAG[PID]: TEXT" (control characters written ^X), to every
// file whose selector in /etc/syslog.conf takes its facility and priority.
// It refuses to start while another listener answers on the socket, and
// detaches once it listens, so that whoever started it can log at once.
// SIGHUP reads the configuration again; SIGTERM ends it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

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

bool is_time(const std::string &s) {
    return s.size() > 16 && s[3] == ' ' && s[6] == ' ' && s[9] == ':' && s[12] == ':' &&
           s[15] == ' ';
}

std::string host_name() {
    char host[256] = "localhost";
    gethostname(host, sizeof host - 1);
    host[sizeof host - 1] = '\0';
    if (char *dot = std::strchr(host, '.')) *dot = '\0';
    return host;
}

// One file line of a datagram, and its facility and priority.
std::string format(const char *data, size_t size, int *facility, int *priority) {
    std::string text(data, strnlen(data, size));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    int value = LOG_USER | LOG_NOTICE;
    if (text.size() > 2 && text[0] == '<') {
        size_t close = text.find('>');
        if (close != std::string::npos && close > 1 && close <= 4 &&
            text.find_first_not_of("0123456789", 1) == close) {
            value = std::stoi(text.substr(1, close - 1));
            text.erase(0, close + 1);
        }
    }
    *facility = value & LOG_FACMASK;
    *priority = value & LOG_PRIMASK;
    std::string when;
    if (is_time(text)) {
        when = text.substr(0, 15);
        text.erase(0, 16);
    } else {
        char buf[32];
        time_t now = time(nullptr);
        tm local;
        localtime_r(&now, &local);
        strftime(buf, sizeof buf, "%b %e %H:%M:%S", &local);
        when = buf;
    }
    std::string line = when + " " + host_name() + " ";
    for (unsigned char c : text) {
        if (c == 0x7f) {
            line += "^?";
        } else if (c < 0x20 && c != '\t') {
            line += '^';
            line += static_cast<char>(c + '@');
        } else {
            line += static_cast<char>(c);
        }
    }
    return line + "\n";
}

// Appends line to path, a regular file (made when missing), never through a
// link. Not blocking: a FIFO there must not hold the listener, and with it
// every process that logs.
void append(const std::string &path, const std::string &line) {
    int fd = open(path.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (write(fd, line.data(), line.size()) < 0) {
            // Nowhere to say it: the log is what failed.
        }
    }
    close(fd);
}

int serve(int sock, int sfd) {
    static char buf[kMessageMax + 1];
    for (;;) {
        pollfd fds[2] = {{sock, POLLIN, 0}, {sfd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return 1;
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo si;
            while (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                if (si.ssi_signo == SIGHUP) g_rules = pvsyslog::read_config(g_conf);
                if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT) {
                    unlink(g_socket.c_str());
                    return 0;
                }
            }
        }
        if (fds[0].revents & POLLIN) {
            for (;;) {
                ssize_t n = recv(sock, buf, kMessageMax, MSG_DONTWAIT);
                if (n < 0) break;
                int facility, priority;
                std::string line = format(buf, static_cast<size_t>(n), &facility, &priority);
                for (const pvsyslog::Rule &r : g_rules)
                    if (pvsyslog::matches(r, facility, priority)) append(r.file, line);
            }
        }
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
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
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
