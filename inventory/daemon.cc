// The daemon: options, the listening socket, detaching, the accept loop,
// the timed read from the client and the writes to it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "korv.h"

uint16_t svr_port = 808;
int readbufsz = 1024;
long maxsz_logicdb = 50000;
int timeout = 30;
int svr_sockfd = -1;
int clt_sockfd = -1;
char readbuf[kReadSize + 1];
std::string excess_buf;
size_t excess_bytes_read = 0;

namespace {

long long now_default() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}
int wait_for(int fd, short events, long long ms) {
    struct pollfd p = {fd, events, 0};
    int r;
    do r = poll(&p, 1, static_cast<int>(ms));
    while (r < 0 && errno == EINTR);
    return r;
}
int wait_default(int fd, long long ms) { return wait_for(fd, POLLIN, ms); }
int wait_writable_default(int fd, long long ms) { return wait_for(fd, POLLOUT, ms); }

long long deadline = -1;        // of the current request; -1 before its first read
long long write_deadline = -1;  // of its answer; -1 before its first write

// One service process: who it serves and how far it has come. The table
// lives in memory shared with the service processes, each of which marks
// its slot as it takes the request lock.
enum : int { kReading = 0, kServing = 1, kDropped = -1 };
struct service_slot {
    std::atomic<int> pid;    // 0: free
    uint32_t addr;           // the client's IPv4 address
    long long started;       // accept time
    std::atomic<int> state;  // kReading its request, kServing from the lock, kDropped by the daemon
};
service_slot *slots = nullptr;
service_slot *own_slot = nullptr;  // in a service process

service_slot *slot_table() {
    if (!slots) {
        void *m = mmap(nullptr, sizeof(service_slot) * kMaxServices, PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) error_log("FORK_FAIL_DAE");
        slots = static_cast<service_slot *>(m);
        for (int i = 0; i < kMaxServices; ++i) new (&slots[i]) service_slot();
    }
    return slots;
}

// Ends a service process still reading its request, to make room: the
// longest-held one of addr or, when all, of the address that holds the
// most processes. One that took the request lock may be relaying, and its
// cache write must not be cut: it is never chosen.
// True when one made room.
bool drop_reader(uint32_t addr, bool all) {
    int held[kMaxServices] = {};  // processes of each slot's address
    for (int i = 0; i < kMaxServices && all; ++i) {
        if (slots[i].pid.load() == 0) continue;
        for (int j = 0; j < kMaxServices; ++j)
            if (slots[j].pid.load() != 0 && slots[j].addr == slots[i].addr) ++held[i];
    }
    int victim = -1;
    for (int i = 0; i < kMaxServices; ++i) {
        service_slot &sl = slots[i];
        if (sl.pid.load() <= 0 || sl.state.load() != kReading || (!all && sl.addr != addr))
            continue;
        if (victim < 0 || held[i] > held[victim] ||
            (held[i] == held[victim] && sl.started < slots[victim].started))
            victim = i;
    }
    if (victim < 0) return false;
    service_slot &sl = slots[victim];
    int reading = kReading;
    // The process may be taking the lock right now: it wins.
    if (!sl.state.compare_exchange_strong(reading, kDropped)) return drop_reader(addr, all);
    pid_t pid = sl.pid.load();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    sl.pid.store(0);
    return true;
}

bool parse_long(const char *s, long &out) {
    if (!*s) return false;
    char *end;
    errno = 0;
    out = strtol(s, &end, 10);
    return errno == 0 && *end == 0;
}

// Frees the slots of service processes that have ended.
void reap() {
    pid_t pid;
    while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0)
        for (int i = 0; i < kMaxServices; ++i)
            if (slots[i].pid.load() == pid) slots[i].pid.store(0);
}

// Room for one more service process of addr: at most kMaxPerAddress per
// client address and kMaxServices in all, a process still reading its request
// making way (drop_reader). False: none can.
bool make_room(uint32_t addr) {
    int of_addr = 0, used = 0;
    for (int i = 0; i < kMaxServices; ++i) {
        if (slots[i].pid.load() == 0) continue;
        ++used;
        if (slots[i].addr == addr) ++of_addr;
    }
    if (of_addr >= kMaxPerAddress && !drop_reader(addr, false)) return false;
    if (of_addr >= kMaxPerAddress) --used;
    if (used >= kMaxServices && !drop_reader(addr, true)) return false;
    return true;
}

}  // namespace

korv_clock korv_time = {now_default, wait_default, wait_writable_default};

void korv_begin_request() {
    deadline = korv_time.now_ms() + timeout * 1000LL;
    write_deadline = -1;  // the answer's starts at its first write
}

void usage_exit() {
    error_log("IN_USAGE_EXIT");
    printf(
        "Korvalis Daemon %s.\nUSAGE:   \n -pN      Change port number to N from default %d.\n"
        " -bN      Change read buffer size to N from default %d.\n"
        " -dN      Change max logic db file size to N from default %d.\n"
        " -tN      Change timeout period to N seconds from default %d seconds.\n"
        " -vN      Change verbosity level to N from default %d,\n"
        "          35=MAX 30=PTRACE 25=DEFAULT 20=CTRACE 15=BANNER 10=ERROR 5=FATAL 0=MIN.\n\n",
        "korvscand", 808, 1024, 50000, 30, get_verbosity("DEFAULT"));
    fflush(stdout);
    error_log("BAD_ARG");
    korv_exit(1);
}

std::string korv_upper(const std::string &s);

void daemon_args(int argc, char **argv) {
    error_log("IN_DAEMON_ARGS");
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '-' || strchr(argv[i] + 1, '-')) usage_exit();
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        char opt = a[1];
        const char *val = a + 2;
        if (!strchr("pbdtv", opt) || opt == 0 || *val == 0) usage_exit();
        long n = 0;
        switch (opt) {
            case 'p':
                if (!parse_long(val, n) || n < 300 || n > 9999) usage_exit();
                svr_port = static_cast<uint16_t>(n);
                break;
            case 'b':
                if (!parse_long(val, n) || n < 1024 || n > 2048) usage_exit();
                readbufsz = static_cast<int>(n);
                break;
            case 'd':
                if (!parse_long(val, n) || n < 0 || n > 80000) usage_exit();
                maxsz_logicdb = n;
                break;
            case 't':
                if (!parse_long(val, n) || n < 15 || n > 60) usage_exit();
                timeout = static_cast<int>(n);
                break;
            case 'v': {
                std::string v = val;
                if (v[0] >= 'a' && v[0] <= 'z') v = korv_upper(v);
                int lv = get_verbosity(v.c_str());
                if (lv < get_verbosity("MIN") || lv > get_verbosity("MAX")) usage_exit();
                if (lv == 0) lv = atoi(v.c_str());
                verbosity = lv;
                break;
            }
        }
    }
}

static void socket_fatal(const std::string &text) {
    MESG_FATAL = 1;
    error_log(text.c_str());
    korv_exit(1);
}

void open_svr_sockfd() {
    error_log("IN_OSS");
    svr_sockfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (svr_sockfd < 0) socket_fatal(korv_fmt("Cannot open socket: %s.\n", strerror(errno)));
    int one = 1;
    if (setsockopt(svr_sockfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
        socket_fatal(korv_fmt("Setsockopt error: %s.\n", strerror(errno)));
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(svr_port);
    if (bind(svr_sockfd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) < 0)
        socket_fatal(
            korv_fmt("Bind error, port %hd: %s.\n", static_cast<short>(svr_port), strerror(errno)));
    if (listen(svr_sockfd, 5) < 0) socket_fatal(korv_fmt("Listen error: %s.\n", strerror(errno)));
}

void signal_exit(int sig) {
    error_log("IN_SIGEXIT");
    error_log(korv_fmt("Caught signal %d!\n", sig).c_str());
}

void init_daemon() {
    error_log("IN_INIT_DAEMON");
    setlocale(LC_ALL, "");
    open_svr_sockfd();
    if (getppid() != 1) {
        signal(SIGTTOU, SIG_IGN);
        signal(SIGTTIN, SIG_IGN);
        signal(SIGTSTP, SIG_IGN);
        fflush(nullptr);
        pid_t pid = fork();
        if (pid < 0) error_log("FORK_FAIL_DETACH");
        // The parent leaves the child's process group alone: a group leader
        // could not start a session of its own.
        if (pid > 0) _exit(0);
    }
    setsid();  // also makes the process group its own
    umask(0);
    signal(SIGHUP, SIG_IGN);
    // SIGCHLD keeps its default: the loop reaps and counts service processes.
    struct sigaction sa = {};
    sa.sa_handler = signal_exit;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(30, &sa, nullptr);
}

void korvscan_daemon(int argc, char **argv) {
    error_log("IN_KORV_DAEMON");
    daemon_args(argc, argv);
    init_daemon();
    mode = 1;
    for (;;) accept_and_fork();
}

void accept_and_fork() {
    error_log("IN_AAF");
    int fd;
    struct sockaddr_in peer = {};
    socklen_t plen;
    do {
        plen = sizeof peer;
        fd = accept4(svr_sockfd, reinterpret_cast<struct sockaddr *>(&peer), &plen, SOCK_CLOEXEC);
    } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
    if (fd < 0) error_log("ACCEPT_FAIL_DAE");
    long long now = korv_time.now_ms();
    slot_table();
    reap();
    service_slot *slot = nullptr;
    if (make_room(peer.sin_addr.s_addr))
        for (int i = 0; i < kMaxServices && !slot; ++i)
            if (slots[i].pid.load() == 0) slot = &slots[i];
    if (!slot) {
        // Refused at once, with the reply a request gets when the lock stays busy.
        std::string reply = "result=" + get_enumber("DO_LOCK_AAF") + "\n\n" +
                            get_ermesg("DO_LOCK_AAF") + " (Fatal Error! Exit.)\n";
        if (send(fd, reply.c_str(), reply.size() + 1, MSG_NOSIGNAL) < 0) {
        }
        close(fd);
        return;
    }
    clt_sockfd = fd;
    slot->addr = peer.sin_addr.s_addr;
    slot->started = now;
    slot->state.store(kReading);
    slot->pid.store(-1);  // taken; the child's pid follows
    pid_t pid = fork();
    if (pid < 0) {
        slot->pid.store(0);
        error_log("FORK_FAIL_DAE");
    }
    if (pid > 0) {
        slot->pid.store(pid);
        close(fd);
        clt_sockfd = -1;
        return;
    }
    own_slot = slot;
    close(svr_sockfd);
    svr_sockfd = -1;
    signal(SIGPIPE, SIG_IGN);
    memset(readbuf, 0, sizeof readbuf);
    korv_begin_request();
    sreadn(1, clt_sockfd, readbuf, kReadSize);
    // The lock is taken inside, by the work on the shared files and cache
    // only, once the request is whole and its password checked: a client
    // that stalls never holds it.
    process();
    if (request_lock >= 0 && do_unlock(request_lock) != 0) error_log("DO_UNLOCK_AAF");
    request_lock = -1;
    korv_exit(0);
}

int request_lock = -1;

void lock_request() {
    // Taking the lock, the process is no longer one the daemon may end: till
    // then (its query, an ECHO or LOGICDB payload) it holds nothing.
    int reading = kReading;
    if (own_slot && !own_slot->state.compare_exchange_strong(reading, kServing) &&
        reading == kDropped)
        korv_exit(1);
    if (mode != 1 || request_lock >= 0) return;
    request_lock = do_lock(kLockFile, 5);
    if (request_lock < 0) error_log("DO_LOCK_AAF");
}

long sreadn(int stop_at_nul, int fd, char *buf, size_t n) {
    if (deadline < 0) korv_begin_request();
    size_t got = 0;
    long long query_end = -1;  // a query without its NUL: by when the whole of it must have come
    while (got < n) {
        long long now = korv_time.now_ms();
        long long until = query_end >= 0 && query_end < deadline ? query_end : deadline;
        long long left = until - now;
        int r = left > 0 ? korv_time.wait_readable(fd, left) : 0;
        if (r == 0 && until == query_end) break;  // the query is what came
        if (r == 0) {
            error_log("SREADN_TIMEOUT");
            return -1;
        }
        if (r < 0) return -1;
        ssize_t k = read(fd, buf + got, n - got);
        if (k < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return k;
        }
        if (k == 0) break;
        size_t start = got;
        got += static_cast<size_t>(k);
        if (stop_at_nul) {
            const void *z = memchr(buf + start, 0, static_cast<size_t>(k));
            if (z) {
                size_t at = static_cast<const char *>(z) - buf;
                excess_bytes_read = got - at - 1;
                excess_buf.assign(buf + at + 1, excess_bytes_read);
                memset(buf + at + 1, 0, excess_bytes_read);
                return static_cast<long>(got);
            }
            // The query is what the first read brought; a query that TCP
            // split may still finish within a short time of its first byte,
            // once: a client trickling bytes holds its process no longer.
            if (query_end < 0) query_end = korv_time.now_ms() + kQueryGraceMs;
        }
    }
    if (stop_at_nul) {
        excess_buf.clear();
        excess_bytes_read = 0;
    }
    return static_cast<long>(got);
}

long WriteN(const char *buf, size_t n) {
    error_log("IN_WRITEN");
    if (write_deadline < 0) write_deadline = korv_time.now_ms() + timeout * 1000LL;
    size_t left = n;
    while (left > 0) {
        ssize_t w = send(clt_sockfd, buf + (n - left), left, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            long long wait = write_deadline - korv_time.now_ms();
            int r = wait > 0 ? korv_time.wait_writable(clt_sockfd, wait) : 0;
            if (r > 0) continue;
            if (r == 0) errno = ETIMEDOUT;
        }
        if (w <= 0) {
            error_log(korv_fmt("Socket write %d bytes error: %s.\n", static_cast<int>(left),
                               strerror(errno))
                          .c_str());
            return w;
        }
        left -= static_cast<size_t>(w);
    }
    return static_cast<long>(n);
}

void server_send_data(const char *text) {
    error_log("IN_SSD");
    if (WriteN(text, strlen(text) + 1) < 1) error_log("WRITEN_ERROR_SSDATA");
}

int server_send_file(const char *path) {
    error_log("IN_SSF");
    FILE *f = fopen(path, "re");
    if (!f) error_log("FOPEN_FAIL_SSFILE");
    char line[80];
    while (fgets(line, sizeof line, f)) {
        if (WriteN(line, strlen(line)) < 1) {
            fclose(f);
            error_log("WRITEN_SSF");
            return 1;
        }
    }
    fclose(f);
    return 0;
}
