// Relay to the partition daemons: one child per partition, all at once,
// each storing its partition's answer in a reply file of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korv.h"

namespace {

long long deadline_ms = 0;  // the end of one partition's exchange

long long left_ms() {
    long long l = deadline_ms - korv_time.now_ms();
    return l < 0 ? 0 : l;
}

// A silent partition would hold the request for ever: connecting waits
// until the exchange's deadline at most.
int connect_bounded(int fd, const sockaddr *a, socklen_t len) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return -1;
    int r = connect(fd, a, len);
    if (r != 0 && errno != EINPROGRESS) return -1;
    if (r != 0) {
        struct pollfd p = {fd, POLLOUT, 0};
        int n;
        do n = poll(&p, 1, static_cast<int>(left_ms()));
        while (n < 0 && errno == EINTR);
        int soerr = 0;
        socklen_t sl = sizeof soerr;
        if (n <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0 || soerr != 0)
            return -1;
    }
    return fcntl(fd, F_SETFL, fl);
}

}  // namespace

long creadn(int fd, char *buf, size_t size) {
    size_t got = 0;
    while (got + 1 < size) {
        int w = korv_time.wait_readable(fd, left_ms());
        if (w == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (w < 0) return -1;
        ssize_t n = read(fd, buf + got, size - 1 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return n;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<long>(got);
}

long cwriten(int fd, const char *buf, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = send(fd, buf + done, count - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n;
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(count);
}

void handle_client_fail(const std::string &file) {
    error_log("JVO_CLIENT_FAIL");
    std::string text = "RESULT=" + get_enumber("JVO_CLIENT_FAIL") + "\n\n" +
                       get_ermesg("JVO_CLIENT_FAIL") + "\n\n";
    int fd = open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) error_log("FORK_HCF");
    ssize_t w = write(fd, text.data(), text.size());
    close(fd);
    if (w != static_cast<ssize_t>(text.size())) error_log("FORK_HCF");
}

int jvo_client_child(const std::string &mesg, const std::string &ip, int16_t port,
                     const std::string &file, const std::string *payload) {
    error_log("IN_JVO_CLIENT_CHLD");
    deadline_ms = korv_time.now_ms() + 1000LL * timeout;
    int out = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (out < 0) error_log("FOPEN_MYCHILD");
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(ip.c_str(), nullptr, &hints, &res) != 0 || !res) {
        MESG_FATAL = 1;
        error_log(korv_fmt("gethostbyname(): unknown IP %s. \n", ip.c_str()).c_str());
    }
    struct sockaddr_in a;
    memcpy(&a, res->ai_addr, sizeof a);
    freeaddrinfo(res);
    a.sin_port = htons(static_cast<uint16_t>(port));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error_log("JVO_CLIENT_SOCKET");
        close(out);
        return 1;
    }
    auto fail = [&](const char *row) {
        if (row) error_log(row);
        close(fd);
        close(out);
        return 1;
    };
    if (connect_bounded(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return fail("JVO_CLIENT_CONNECT");
    if (cwriten(fd, mesg.c_str(), mesg.size() + 1) < 1) return fail("JVO_CLIENT_WRITE1");
    if (payload && !payload->empty() && cwriten(fd, payload->data(), payload->size()) < 1)
        return fail("JVO_CLIENT_WRITE2");
    static char chunk[8192];
    for (;;) {
        memset(chunk, 0, sizeof chunk);
        long n = creadn(fd, chunk, sizeof chunk);
        if (n < 0) return fail("JVO_CLIENT_READ");
        size_t len = strnlen(chunk, static_cast<size_t>(n));
        if (len == 0) break;
        if (write(out, chunk, len) != static_cast<ssize_t>(len)) return fail("JVO_CLIENT_READ");
    }
    close(fd);
    close(out);
    return 0;
}

static bool relay(const std::vector<std::string> &mesgs, const CECInfo &ci,
                  const std::string *payload, std::vector<std::string> &files) {
    error_log("IN_JVO_CLIENT");
    files.clear();
    std::vector<pid_t> kids;
    for (int i = 0; i < ci.count && i < static_cast<int>(mesgs.size()); ++i) {
        char name[] = "/tmp/korvscan/CHILDXXXXXX";
        int fd = mkostemp(name, O_CLOEXEC);
        if (fd < 0) return false;
        close(fd);
        files.push_back(name);
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            if (jvo_client_child(mesgs[static_cast<size_t>(i)], ci.IP[static_cast<size_t>(i)],
                                 ci.port[static_cast<size_t>(i)], name, payload) != 0)
                handle_client_fail(name);
            fflush(nullptr);
            korv_exit(0);
        }
        if (pid < 0) {
            error_log("JVO_CLIENT_FORK");
            handle_client_fail(name);
            continue;
        }
        kids.push_back(pid);
    }
    for (pid_t p : kids)
        while (waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
        }
    return true;
}

bool (*jvo_client)(const std::vector<std::string> &, const CECInfo &, const std::string *,
                   std::vector<std::string> &) = relay;
