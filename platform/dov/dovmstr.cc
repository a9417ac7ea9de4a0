// dovmstr: the subsystem controller's master daemon. It starts subsystems
// from their definitions under /var/dov/subsys, hands each its request
// channel as descriptor 0, passes dovctl's requests on, answers short status
// queries itself, reaps ended subsystems and records how they ended.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "definition.h"
#include "proto.h"
#include "restart.h"

extern char **environ;

namespace {

// Time a subsystem has after a forced stop request (or a shutdown) before
// it gets its stop signal.
constexpr int kGraceMs = 3000;
constexpr int kReadyTimeoutMs = 10000;

struct Subsys {
    pid_t pid = 0;
    int chan = -1;       // master's end of the request channel
    bool ended = false;  // an exit status was recorded
    int status = 0;
    int stop_signal = SIGKILL;
    long long kill_at = 0;  // monotonic ms of the stop signal, 0 for none
    bool killed = false;
    bool by_signal = false;  // channel=signal: no request channel
    bool stopping = false;   // a stop was asked for: its end is not a crash
    bool restart = false;    // started again when it ends abnormally
    std::string cause;       // why its program could not be run, if it could not
};

std::map<std::string, Subsys> g_subsys;
// The restarts of each subsystem, kept across its runs; a start asked for by
// hand begins a new count.
std::map<std::string, dov::RestartBudget> g_budget;
int g_sock = -1;
bool g_shutdown = false;
sockaddr_un g_shutdown_to;  // who asked for the shutdown
socklen_t g_shutdown_len = 0;
dov::Header g_shutdown_hdr;

long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void log_line(const char *fmt, const std::string &a, long b, const std::string &c) {
    std::fprintf(stderr, fmt, a.c_str(), b, c.c_str());
    std::fflush(stderr);
}

void send_to(const sockaddr_un &to, socklen_t len, const void *buf, size_t size) {
    if (len == 0) return;
    sendto(g_sock, buf, size, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&to), len);
}

void reply(const sockaddr_un &to, socklen_t len, const dov::Header &req, int cont, int16_t rc,
           const std::string &message) {
    dov::Reply r;
    std::memset(&r, 0, sizeof r);
    r.hdr = req;
    r.hdr.kind = static_cast<int16_t>(cont);
    r.rc = rc;
    r.objtype = DOV_SUBSYSTEM;
    dov::set_field(r.objname, sizeof r.objname, dov::field(req.subsys, sizeof req.subsys));
    dov::set_field(r.message, sizeof r.message, message);
    send_to(to, len, &r,
            static_cast<size_t>(dov::reply_size(strnlen(r.message, sizeof r.message))));
}

void fill_entry(dov::Entry *e, const std::string &label, const std::string &text) {
    std::memset(e, 0, sizeof *e);
    dov::set_field(e->label, sizeof e->label, label);
    dov::set_field(e->text, sizeof e->text, text);
}

bool active(const Subsys &s) { return s.pid > 0; }

// The two short status entries of a subsystem: the column heads and its line.
void short_entries(const std::string &name, const Subsys *s, dov::Entry out[2]) {
    fill_entry(&out[0], "Subsystem", "PID         Status");
    char text[64];
    if (s && active(*s))
        std::snprintf(text, sizeof text, "%-12d%s", static_cast<int>(s->pid), "active");
    else
        std::snprintf(text, sizeof text, "%-12s%s", "", "inoperative");
    fill_entry(&out[1], name, text);
}

std::string how_ended(int status) {
    char buf[64];
    if (WIFEXITED(status))
        std::snprintf(buf, sizeof buf, "exit status %d", WEXITSTATUS(status));
    else
        std::snprintf(buf, sizeof buf, "signal %d", WTERMSIG(status));
    return buf;
}

std::string log_path(const std::string &name) { return std::string(dov::kLogDir) + "/" + name; }

// Writes one line to the subsystem's own log.
void subsystem_line(const std::string &name, const std::string &line) {
    int log = open(log_path(name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log < 0) return;
    dprintf(log, "%s\n", line.c_str());
    close(log);
}

// Starts subsystem name from its definition; its pid, or 0 with the reason
// (cannot_run: its program could not be run, and it has ended).
pid_t launch(const std::string &name, std::string *error, bool *cannot_run = nullptr) {
    if (cannot_run) *cannot_run = false;
    dov::Definition def;
    // A name without a definition leaves no trace in the table.
    if (!dov::read_definition(std::string(dov::kSubsysDir) + "/" + name, &def, error)) return 0;
    // A signal subsystem gets /dev/null where the others get their channel.
    bool by_signal = def.channel == dov::Channel::kSignal;
    int pair[2];
    if (by_signal) {
        pair[0] = -1;
        pair[1] = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (pair[1] < 0) {
            *error = std::string("/dev/null: ") + strerror(errno);
            return 0;
        }
    } else if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) < 0) {
        *error = std::string("socketpair: ") + strerror(errno);
        return 0;
    }
    int log = open(log_path(name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log < 0) {
        int e = errno;
        if (pair[0] >= 0) close(pair[0]);
        close(pair[1]);
        *error = log_path(name) + ": " + strerror(e);
        return 0;
    }
    // Closed by a successful exec; a failed one sends its errno first, so
    // that the start is answered with the reason.
    int exec_pipe[2];
    if (pipe2(exec_pipe, O_CLOEXEC) < 0) {
        int e = errno;
        if (pair[0] >= 0) close(pair[0]);
        close(pair[1]);
        close(log);
        *error = std::string("pipe: ") + strerror(e);
        return 0;
    }
    pid_t pid = fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE}) signal(sig, SIG_DFL);
        dup2(pair[1], 0);
        dup2(log, 1);
        dup2(log, 2);
        for (const auto &[var, value] : def.env) setenv(var.c_str(), value.c_str(), 1);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(def.program.c_str()));
        for (auto &a : def.args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        int exec_errno = errno;
        if (write(exec_pipe[1], &exec_errno, sizeof exec_errno) < 0) {
            // The master then sees only the end; the log below still says why.
        }
        std::fprintf(stderr, "dovmstr: cannot run %s: %s\n", argv[0], strerror(exec_errno));
        _exit(127);
    }
    int e = errno;
    close(exec_pipe[1]);
    close(pair[1]);
    close(log);
    if (pid < 0) {
        close(exec_pipe[0]);
        if (pair[0] >= 0) close(pair[0]);
        *error = std::string("fork: ") + strerror(e);
        return 0;
    }
    int exec_errno = 0;
    ssize_t got;
    while ((got = read(exec_pipe[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
    }
    close(exec_pipe[0]);
    Subsys &s = g_subsys[name];
    if (got == static_cast<ssize_t>(sizeof exec_errno)) {
        // The child ends at once: reaped here, recorded as any end is.
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (pair[0] >= 0) close(pair[0]);
        s = Subsys{};
        s.ended = true;
        s.status = status;
        s.cause = "cannot run " + def.program + ": " + strerror(exec_errno);
        *error = s.cause;
        if (cannot_run) *cannot_run = true;
        log_line("dovmstr: %s (pid %ld) did not start: %s\n", name, pid, s.cause);
        return 0;
    }
    if (pair[0] >= 0) fcntl(pair[0], F_SETFL, O_NONBLOCK);
    s = Subsys{};
    s.pid = pid;
    s.chan = pair[0];
    s.stop_signal = def.stop_signal;
    s.by_signal = by_signal;
    s.restart = def.restart;
    if (g_budget.count(name) == 0)
        g_budget.emplace(name,
                         dov::RestartBudget(def.restart_limit, def.restart_window_s * 1000LL));
    log_line("dovmstr: started %s (pid %ld)%s\n", name, pid, "");
    return pid;
}

void start(const sockaddr_un &to, socklen_t len, const dov::Header &req, const std::string &name) {
    auto it = g_subsys.find(name);
    if (it != g_subsys.end() && active(it->second)) {
        reply(to, len, req, DOV_END, -1, "dovmstr: the subsystem " + name + " is already active.");
        return;
    }
    g_budget.erase(name);
    std::string error;
    bool cannot_run = false;
    pid_t pid = launch(name, &error, &cannot_run);
    if (pid == 0) {
        if (cannot_run)
            reply(to, len, req, DOV_END, dov::kRcCannotRun,
                  "dovmstr: the subsystem " + name + " did not start: " + error + ".");
        else
            reply(to, len, req, DOV_END, -1, "dovmstr: " + error);
        return;
    }
    reply(to, len, req, DOV_END, 0,
          "dovmstr: the subsystem " + name + " has started (pid " + std::to_string(pid) + ").");
}

void short_status(const sockaddr_un &to, socklen_t len, const dov::Header &req,
                  const std::string &name);

// A request to a subsystem that the controller reaches by signals: a stop
// is SIGTERM, a forced stop SIGKILL, and the master answers the status.
void signal_request(const sockaddr_un &to, socklen_t len, const char *buf, size_t size,
                    const std::string &name, Subsys &s) {
    const auto *req = reinterpret_cast<const dov::Header *>(buf);
    const auto *r = reinterpret_cast<const dov::Request *>(buf);
    bool whole = size >= DOV_REQUEST_SIZE && r->objtype == DOV_SUBSYSTEM;
    if (whole && r->action == DOV_STATUS) {
        short_status(to, len, *req, name);
        return;
    }
    if (whole && r->action == DOV_STOP) {
        int sig = r->p1 == 1 ? SIGKILL : SIGTERM;
        s.stopping = true;
        if (kill(s.pid, sig) != 0) {
            reply(to, len, *req, DOV_END, -1,
                  "dovmstr: cannot signal " + name + ": " + strerror(errno));
            return;
        }
        log_line("dovmstr: sent %s signal %ld%s\n", name, sig, "");
        reply(to, len, *req, DOV_END, 0,
              "dovmstr: the subsystem " + name + " was sent signal " + std::to_string(sig) + ".");
        return;
    }
    reply(to, len, *req, DOV_END, -1,
          "dovmstr: the subsystem " + name + " takes only stop and status requests.");
}

void forward(const sockaddr_un &to, socklen_t len, char *buf, size_t size,
             const std::string &name) {
    auto *req = reinterpret_cast<dov::Header *>(buf);
    auto it = g_subsys.find(name);
    if (it == g_subsys.end() || !active(it->second)) {
        reply(to, len, *req, DOV_END, -1, "dovmstr: the subsystem " + name + " is not active.");
        return;
    }
    Subsys &s = it->second;
    if (s.by_signal) {
        signal_request(to, len, buf, size, name, s);
        return;
    }
    if (send(s.chan, buf, size, MSG_DONTWAIT) != static_cast<ssize_t>(size)) {
        reply(to, len, *req, DOV_END, -1,
              "dovmstr: cannot pass the request to " + name + ": " + strerror(errno));
        return;
    }
    if (size >= DOV_REQUEST_SIZE) {
        auto *r = reinterpret_cast<dov::Request *>(buf);
        if (r->objtype == DOV_SUBSYSTEM && r->action == DOV_STOP) s.stopping = true;
        if (r->objtype == DOV_SUBSYSTEM && r->action == DOV_STOP && r->p1 == 1 && s.kill_at == 0)
            s.kill_at = now_ms() + kGraceMs;
    }
}

// The short status of every subsystem defined or started, in batches of
// at most as many entries as a status reply holds.
void list_all(const sockaddr_un &to, socklen_t len, const dov::Header &req) {
    std::set<std::string> names;
    for (const auto &[n, s] : g_subsys) names.insert(n);
    if (DIR *d = opendir(dov::kSubsysDir)) {
        while (dirent *e = readdir(d))
            if (dov::valid_name(e->d_name)) names.insert(e->d_name);
        closedir(d);
    }
    dov::StatusReply r;
    std::memset(&r, 0, sizeof r);
    r.hdr = req;
    r.hdr.kind = DOV_STATUS_CONTINUED;
    constexpr size_t kMax = sizeof r.entries / sizeof r.entries[0];
    dov::Entry pair[2];
    short_entries("", nullptr, pair);
    r.entries[0] = pair[0];
    size_t used = 1;
    for (const std::string &n : names) {
        if (used == kMax) {
            send_to(to, len, &r, sizeof r.hdr + used * sizeof(dov::Entry));
            used = 0;
        }
        auto it = g_subsys.find(n);
        short_entries(n, it == g_subsys.end() ? nullptr : &it->second, pair);
        r.entries[used++] = pair[1];
    }
    send_to(to, len, &r, sizeof r.hdr + used * sizeof(dov::Entry));
    reply(to, len, req, DOV_END, 0, "");
}

void short_status(const sockaddr_un &to, socklen_t len, const dov::Header &req,
                  const std::string &name) {
    if (name.empty()) {
        list_all(to, len, req);
        return;
    }
    auto it = g_subsys.find(name);
    struct stat st;
    if (it == g_subsys.end() &&
        stat((std::string(dov::kSubsysDir) + "/" + name).c_str(), &st) != 0) {
        reply(to, len, req, DOV_END, -1, "dovmstr: the subsystem " + name + " is not defined.");
        return;
    }
    const Subsys *s = it == g_subsys.end() ? nullptr : &it->second;
    dov::StatusReply r;
    std::memset(&r, 0, sizeof r);
    r.hdr = req;
    r.hdr.kind = DOV_STATUS_CONTINUED;
    short_entries(name, s, r.entries);
    send_to(to, len, &r, sizeof r.hdr + 2 * sizeof(dov::Entry));
    if (s && !active(*s) && s->ended) {
        std::string how = how_ended(s->status);
        if (!s->cause.empty()) how += ": " + s->cause;
        reply(to, len, req, DOV_CONTINUED, 0,
              "The subsystem " + name + " last ended with " + how + ".");
    }
    reply(to, len, req, DOV_END, 0, "");
}

// dovstat: the short status of the subsystem whose process asks.
void stat_query(const sockaddr_un &to, socklen_t len, const dov::Header &req,
                const std::string &name) {
    dov::StatusReply r;
    std::memset(&r, 0, sizeof r);
    r.hdr = req;
    const Subsys *found = nullptr;
    std::string found_name;
    for (const auto &[n, s] : g_subsys) {
        if ((!name.empty() && n == name) || (name.empty() && active(s) && s.pid == req.pid)) {
            found = &s;
            found_name = n;
        }
    }
    if (!found) {
        r.hdr.kind = 1;
        send_to(to, len, &r, sizeof r.hdr);
        return;
    }
    r.hdr.kind = 0;
    short_entries(found_name, found, r.entries);
    send_to(to, len, &r, sizeof r.hdr + 2 * sizeof(dov::Entry));
}

// A stop request of the master's own, answered to no one.
void send_stop(Subsys &s) {
    dov::Request r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.hdr.magic, dov::kMagic, 4);
    r.objtype = DOV_SUBSYSTEM;
    r.action = DOV_STOP;
    send(s.chan, &r, DOV_REQUEST_SIZE, MSG_DONTWAIT);
}

void begin_shutdown() {
    if (g_shutdown) return;
    g_shutdown = true;
    std::fprintf(stderr, "dovmstr: shutting down\n");
    std::fflush(stderr);
    for (auto &[n, s] : g_subsys) {
        if (!active(s)) continue;
        s.stopping = true;
        if (s.by_signal)
            kill(s.pid, SIGTERM);
        else
            send_stop(s);
        s.kill_at = now_ms() + kGraceMs;
    }
}

void handle_request(char *buf, ssize_t n, const sockaddr_un &from, socklen_t fromlen) {
    if (n < static_cast<ssize_t>(sizeof(dov::Header))) return;
    auto *hdr = reinterpret_cast<dov::Header *>(buf);
    if (std::memcmp(hdr->magic, dov::kMagic, 4) != 0) return;
    // Replies go where the sender really is, never where its header says.
    sockaddr_un to = from;
    socklen_t tolen = fromlen;
    if (fromlen <= offsetof(sockaddr_un, sun_path)) return;  // unbound: no way to answer
    if (from.sun_path[0] == '\0') {
        // An abstract address: only dovstat queries come from one.
        if (hdr->kind != dov::kCmdStat) return;
        std::memset(hdr->reply, 0, sizeof hdr->reply);
    } else {
        std::string path = dov::field(from.sun_path, fromlen - offsetof(sockaddr_un, sun_path));
        if (path.size() >= sizeof hdr->reply) return;
        dov::set_field(hdr->reply, sizeof hdr->reply, path);
    }
    std::string name = dov::field(hdr->subsys, sizeof hdr->subsys);
    bool nameless = hdr->kind == dov::kCmdShutdown || hdr->kind == dov::kCmdStat ||
                    (hdr->kind == dov::kCmdShort && name.empty());
    if (!nameless && !dov::valid_name(name)) {
        reply(to, tolen, *hdr, DOV_END, -1, "dovmstr: \"" + name + "\" is not a subsystem name.");
        return;
    }
    if (g_shutdown && hdr->kind != dov::kCmdStat) {
        reply(to, tolen, *hdr, DOV_END, -1, "dovmstr: the master is shutting down.");
        return;
    }
    switch (hdr->kind) {
        case dov::kCmdStart:
            start(to, tolen, *hdr, name);
            break;
        case dov::kCmdRequest:
            forward(to, tolen, buf, static_cast<size_t>(n), name);
            break;
        case dov::kCmdShort:
            short_status(to, tolen, *hdr, name);
            break;
        case dov::kCmdStat:
            stat_query(to, tolen, *hdr, name);
            break;
        case dov::kCmdShutdown:
            g_shutdown_to = to;
            g_shutdown_len = tolen;
            g_shutdown_hdr = *hdr;
            begin_shutdown();
            break;
        default:
            reply(to, tolen, *hdr, DOV_END, -1, "dovmstr: unknown command.");
            break;
    }
}

// A subsystem that ended on its own: by a signal or with a non-zero exit
// status, without a stop asked for.
bool crashed(const Subsys &s, int status) {
    return !s.stopping && (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0));
}

// Starts a crashed subsystem again if its definition asks for it and its
// budget allows; says in both logs what was done.
void restart_crashed(const std::string &name, const std::string &how) {
    auto b = g_budget.find(name);
    if (b == g_budget.end()) return;
    dov::Definition def;
    std::string error;
    dov::read_definition(std::string(dov::kSubsysDir) + "/" + name, &def, &error);
    long long now = now_ms();
    std::string line;
    if (!b->second.take(now)) {
        line = "dovmstr: " + name + " ended with " + how + " after " +
               std::to_string(b->second.used(now)) + " restarts within " +
               std::to_string(def.restart_window_s) + " s; it stays down.";
    } else {
        pid_t pid = launch(name, &error);
        if (pid == 0)
            line = "dovmstr: cannot restart " + name + ": " + error;
        else
            line = "dovmstr: restarted " + name + " (pid " + std::to_string(pid) + ") after it " +
                   "ended with " + how + " (restart " + std::to_string(b->second.used(now)) +
                   " within " + std::to_string(def.restart_window_s) + " s).";
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    subsystem_line(name, line);
}

void reap() {
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid < 0 && errno == EINTR) continue;
        if (pid <= 0) return;
        std::string again;
        for (auto &[name, s] : g_subsys) {
            if (s.pid != pid) continue;
            s.pid = 0;
            s.ended = true;
            s.status = status;
            s.kill_at = 0;
            if (s.chan >= 0) close(s.chan);
            s.chan = -1;
            std::string how = how_ended(status);
            log_line("dovmstr: %s (pid %ld) ended with %s\n", name, pid, how);
            subsystem_line(
                name, "dovmstr: " + name + " (pid " + std::to_string(pid) + ") ended with " + how);
            if (s.restart && !g_shutdown && crashed(s, status)) again = name;
        }
        // Outside the walk: a restart changes the map.
        if (!again.empty()) restart_crashed(again, how_ended(status));
    }
}

// Stop signals whose grace time is over; the time until the next one.
int run_timers() {
    long long now = now_ms(), next = -1;
    for (auto &[name, s] : g_subsys) {
        if (!active(s) || s.kill_at == 0) continue;
        if (now >= s.kill_at) {
            // After the stop signal, SIGKILL if even that is ignored.
            kill(s.pid, s.killed ? SIGKILL : s.stop_signal);
            s.killed = true;
            s.kill_at = now + kGraceMs;
        }
        if (next < 0 || s.kill_at < next) next = s.kill_at;
    }
    return next < 0 ? -1 : static_cast<int>(next - now);
}

bool any_active() {
    for (const auto &[n, s] : g_subsys)
        if (active(s)) return true;
    return false;
}

int serve() {
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask, sig);
    int sfd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0) return 1;
    static char buf[sizeof(dov::Request) + 64];
    for (;;) {
        reap();
        if (g_shutdown && !any_active()) break;
        pollfd fds[2] = {{g_sock, POLLIN, 0}, {sfd, POLLIN, 0}};
        int timeout = run_timers();
        int n = poll(fds, 2, timeout);
        if (n < 0 && errno != EINTR) return 1;
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo si;
            while (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT) begin_shutdown();
            }
        }
        if (fds[0].revents & POLLIN) {
            for (;;) {
                sockaddr_un from;
                socklen_t fromlen = sizeof from;
                ssize_t got = recvfrom(g_sock, buf, sizeof buf, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr *>(&from), &fromlen);
                if (got < 0) break;
                handle_request(buf, got, from, fromlen);
            }
        }
    }
    if (g_shutdown_len)
        reply(g_shutdown_to, g_shutdown_len, g_shutdown_hdr, DOV_END, 0,
              "dovmstr: the master and its subsystems have stopped.");
    unlink(dov::kMasterPath);
    std::fprintf(stderr, "dovmstr: stopped\n");
    return 0;
}

bool master_running() {
    sockaddr_un addr;
    socklen_t len;
    if (!dov::make_addr(dov::kMasterPath, &addr, &len)) return false;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool up = connect(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0;
    close(fd);
    return up;
}

}  // namespace

int main(int argc, char **) {
    if (argc != 1) {
        std::fprintf(stderr, "usage: dovmstr\n");
        return 2;
    }
    if (getuid() != 0) {
        std::fprintf(stderr, "dovmstr: only root can run the master.\n");
        return 1;
    }
    umask(022);
    for (const char *dir : {dov::kStateDir, dov::kSubsysDir, dov::kLogDir}) {
        if (mkdir(dir, 0755) < 0 && errno != EEXIST) {
            std::fprintf(stderr, "dovmstr: cannot create %s: %s\n", dir, strerror(errno));
            return 1;
        }
    }
    if (master_running()) {
        std::fprintf(stderr, "dovmstr: a master is already running.\n");
        return 1;
    }
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) < 0) {
        std::perror("dovmstr: pipe");
        return 1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("dovmstr: fork");
        return 1;
    }
    if (pid > 0) {
        // The first process ends once the master can take requests, so that
        // whoever started it can go on at once.
        close(ready[1]);
        waitpid(pid, nullptr, 0);
        pollfd p{ready[0], POLLIN, 0};
        char c = 0;
        if (poll(&p, 1, kReadyTimeoutMs) == 1 && read(ready[0], &c, 1) == 1 && c == 'R') return 0;
        std::fprintf(stderr, "dovmstr: the master did not start; see %s/dovmstr.\n", dov::kLogDir);
        return 1;
    }
    close(ready[0]);
    setsid();
    pid_t middle_pid = getpid();
    pid_t middle = fork();
    if (middle < 0) _exit(1);
    if (middle > 0) _exit(0);
    // Adopted once the middle process is gone; then lead a session of our own
    // so that pid, process group and session are one.
    for (int i = 0; i < 1000 && getppid() == middle_pid; ++i) usleep(10000);
    setsid();
    if (chdir("/") < 0) _exit(1);
    int null = open("/dev/null", O_RDWR);
    int log =
        open((std::string(dov::kLogDir) + "/dovmstr").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (null < 0 || log < 0) _exit(1);
    dup2(null, 0);
    dup2(log, 1);
    dup2(log, 2);
    close(null);
    close(log);
    // Nothing inherited stays open but the readiness pipe, moved to 3.
    if (dup2(ready[1], 3) < 0) _exit(1);
    closefrom(4);
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask, sig);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    g_sock = dov::bind_dgram(dov::kMasterPath);
    if (g_sock < 0) {
        std::fprintf(stderr, "dovmstr: cannot bind %s: %s\n", dov::kMasterPath, strerror(errno));
        _exit(1);
    }
    std::fprintf(stderr, "dovmstr: master started (pid %d)\n", static_cast<int>(getpid()));
    std::fflush(stderr);
    if (write(3, "R", 1) != 1) _exit(1);
    close(3);
    return serve();
}
