// Starting manager daemons: the start command of a manager's definition,
// run with its output captured into the default log, a start window of
// StartTime seconds for the manager to identify itself, and the reaping of
// the process. After fork the child does only async-signal-safe work:
// everything it needs, down to the text of its exec failure message, is
// prepared before.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "rm/internal.h"

using namespace rm_detail;

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// The program as found on the fixed search path (a name without a slash),
// or as written.
std::string locate(const std::string &program) {
    if (program.find('/') != std::string::npos) return program;
    const char *dirs = kRmStartPath;
    while (*dirs != 0) {
        const char *colon = std::strchr(dirs, ':');
        size_t len = colon != nullptr ? static_cast<size_t>(colon - dirs) : std::strlen(dirs);
        std::string candidate = std::string(dirs, len) + "/" + program;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
        dirs += len;
        if (*dirs == ':') ++dirs;
    }
    return program;
}

// The environment of a start command: the daemon's, with the fixed PATH.
std::vector<std::string> start_environment() {
    std::vector<std::string> env;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e)
        if (std::strncmp(*e, "PATH=", 5) != 0) env.emplace_back(*e);
    env.push_back(std::string("PATH=") + kRmStartPath);
    return env;
}

int make_dir(const std::string &path, uid_t uid, gid_t gid) {
    if (access(path.c_str(), W_OK | X_OK) != 0 && mkdir(path.c_str(), 0755) != 0 &&
        errno != EEXIST) {
        log_err(2, HUBD_WHERE, kMsgDirCall, "mkdir", path.c_str(), errno, std::strerror(errno));
        return -1;
    }
    // Opened without following a link, so that the ownership lands on the
    // directory and never on what a link points at.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fchown(fd, uid, gid) != 0) {
        int error = errno;
        if (fd >= 0) close(fd);
        log_err(2, HUBD_WHERE, kMsgDirCall, "chown", path.c_str(), error, std::strerror(error));
        return -1;
    }
    close(fd);
    return 0;
}

int make_dirs(rsrc_mgr_ctrl_t *mgr) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) {
        log_syscall_err(HUBD_WHERE, "sysconf", errno != 0 ? errno : EINVAL);
        return -1;
    }
    std::vector<char> buffer(static_cast<size_t>(size));
    passwd pw, *found = nullptr;
    int rc = getpwnam_r(mgr->head.rm_user_name, &pw, buffer.data(), buffer.size(), &found);
    if (rc != 0 || found == nullptr) {
        int error = rc != 0 ? rc : ENOENT;
        log_err(2, HUBD_WHERE, kMsgNoUser, mgr->head.rm_user_name, mgr->head.rm_name, error,
                std::strerror(error));
        return -1;
    }
    if (make_dir(path_of(kRmRunDir, cluster_id, mgr->head.rm_name), pw.pw_uid, pw.pw_gid) != 0)
        return -1;
    return make_dir(path_of(kRmLogDir, cluster_id, mgr->head.rm_name), pw.pw_uid, pw.pw_gid);
}

void write_all(int fd, const char *text, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n <= 0) return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

void write_text(int fd, const char *text) { write_all(fd, text, std::strlen(text)); }

void write_number(int fd, int value) {
    char digits[16];
    int i = sizeof digits;
    unsigned v = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        digits[--i] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (value < 0) digits[--i] = '-';
    write_all(fd, digits + i, sizeof digits - static_cast<size_t>(i));
}

// What the child needs, all made before fork.
struct child_plan {
    std::string program;
    std::vector<std::string> args, env;
    std::vector<char *> argv, envp;
    std::string error_file;
    std::string msg_head, msg_middle, msg_tail;  // around the error number and its text
};

constexpr int kErrnoMark = -123456789;

child_plan plan(rsrc_mgr_ctrl_t *mgr) {
    child_plan p;
    std::string written;
    p.args = rm_split_start_cmd(mgr->head.rm_start_cmd, &written);
    p.program = locate(written);
    p.env = start_environment();
    for (std::string &a : p.args) p.argv.push_back(a.data());
    p.argv.push_back(nullptr);
    for (std::string &e : p.env) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
    p.error_file = path_of(kRmExecErrorPath, cluster_id, static_cast<int>(mgr->head.rm_ID));
    char text[2048];
    cat_get_infomsg(text, sizeof text, kMsgExec, "execv", kErrnoMark, "\x01", p.program.c_str(),
                    "");
    std::string all = text;
    std::string mark = std::to_string(kErrnoMark);
    size_t at = all.find(mark), desc = all.find('\x01');
    if (at == std::string::npos || desc == std::string::npos || desc < at) {
        p.msg_head = all;
    } else {
        p.msg_head = all.substr(0, at);
        p.msg_middle = all.substr(at + mark.size(), desc - at - mark.size());
        p.msg_tail = all.substr(desc + 1);
    }
    return p;
}

[[noreturn]] void run_child(const child_plan &p, int write_end) {
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0 && null != 0) {
        dup2(null, 0);
    }
    dup2(write_end, 1);
    dup2(write_end, 2);
    kleenup(3, nullptr, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(p.program.c_str(), p.argv.data(), p.envp.data());
    int error = errno;
    int fd = open(p.error_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0644);
    if (fd >= 0) {
        dup2(fd, 2);
        close(fd);
    }
    write_text(2, p.msg_head.c_str());
    write_number(2, error);
    write_text(2, p.msg_middle.c_str());
    const char *desc = strerrordesc_np(error);
    write_text(2, desc != nullptr ? desc : "");
    write_text(2, p.msg_tail.c_str());
    _exit(kRmCannotRun);
}

}  // namespace

std::vector<std::string> rm_split_start_cmd(const char *command, std::string *program) {
    const char *p = command;
    while (*p != 0 && !blank(*p)) ++p;
    *program = std::string(command, static_cast<size_t>(p - command));
    size_t slash = program->rfind('/');
    std::vector<std::string> args{slash == std::string::npos ? *program
                                                             : program->substr(slash + 1)};
    while (static_cast<int>(args.size()) <= kRmStartArgsMax) {
        while (blank(*p)) ++p;
        if (*p == 0) break;
        const char *word = p;
        while (*p != 0 && !blank(*p)) ++p;
        args.emplace_back(word, static_cast<size_t>(p - word));
    }
    return args;
}

int hub_start_rm(rsrc_mgr_ctrl_t *mgr) {
    if ((mgr->rm_flags & (RMGR_CONNECTED | RMGR_START_WINDOW)) || mgr->rm_start_fd >= 0 ||
        mgr->rm_pid > 0)
        return 0;
    if (mgr->rm_flags & RMGR_STARTED) return -1;
    mgr->rm_flags &= ~RMGR_GONE;
    if ((mgr->head.rm_props & RM_PROP_MKDIRS) && make_dirs(mgr) != 0) {
        // Nothing will identify itself: what waits for the manager is
        // answered now, as for a manager that went away.
        process_disconnect(mgr);
        return -1;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) log_syscall_exit(HUBD_WHERE, "pipe", errno);
    if (fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) log_syscall_exit(HUBD_WHERE, "fcntl", errno);
    hubd_assert(fds[0] < kMaxFd, fds[0], 0, "start command pipe descriptor");
    child_plan p = plan(mgr);
    if (trc_on(TRC_RMCTRL))
        tr_record_printf_1(HUBD_TRC, "rmctrl: starting %s: %s\n", mgr->head.rm_name,
                           mgr->head.rm_start_cmd);
    // The child must not write into the daemon's trace file.
    char trace[4096] = {};
    tr_get_filename_1(trace);
    if (trace[0] != 0) tr_set_filename_1("");
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        run_child(p, fds[1]);
    }
    int error = errno;
    if (trace[0] != 0) tr_set_filename_1(trace);
    if (pid < 0) log_syscall_exit(HUBD_WHERE, "fork", error);
    close(fds[1]);
    mgr->rm_start_fd = fds[0];
    mgr->rm_pid = pid;
    set_read_select(fds[0], get_startcmd_output, mgr->head.rm_ID);
    mgr->rm_flags |= RMGR_START_WINDOW;
    sched_action(close_start_window, reinterpret_cast<sched_arg>(mgr), mgr->head.rm_start_time);
    return 0;
}

// Logs one chunk of a start command's output, or closes the pipe at its
// end; false when nothing more is there for now.
static bool read_start_output(rsrc_mgr_ctrl_t *mgr) {
    char chunk[kRmStartChunk + 1];
    ssize_t n = read(mgr->rm_start_fd, chunk, kRmStartChunk);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    if (n <= 0) {
        free_read_select(mgr->rm_start_fd);
        close(mgr->rm_start_fd);
        mgr->rm_start_fd = -1;
        return false;
    }
    chunk[n] = 0;
    log_err(2, HUBD_WHERE, kMsgStartOutput, mgr->head.rm_name, chunk);
    return true;
}

void get_startcmd_output(pv_uint32_t rm_id) {
    rsrc_mgr_ctrl_t *mgr = manager(rm_id);
    hubd_assert(mgr != nullptr && mgr->rm_start_fd >= 0, rm_id, 0, "start command output");
    read_start_output(mgr);
}

void close_start_window(sched_arg arg, sched_arg) {
    auto *mgr = reinterpret_cast<rsrc_mgr_ctrl_t *>(arg);
    // A window closed early (a start that could not run) leaves its timer,
    // which then finds nothing to close.
    if (!(mgr->rm_flags & RMGR_START_WINDOW)) return;
    mgr->rm_flags &= ~RMGR_START_WINDOW;
    if (mgr->rm_start_fd >= 0) {
        free_read_select(mgr->rm_start_fd);
        close(mgr->rm_start_fd);
        mgr->rm_start_fd = -1;
    }
    mgr->rm_flags |= RMGR_STARTED;
    if (!(mgr->rm_flags & (RMGR_CONNECTING | RMGR_CONNECTED | RMGR_GONE))) process_disconnect(mgr);
}

void hub_bury_them() {
    for (;;) {
        int status = 0;
        pid_t pid = wait3(&status, WNOHANG, nullptr);
        if (pid == 0) return;
        if (pid < 0) {
            if (errno == ECHILD) return;
            if (errno == EINTR) continue;
            log_syscall_exit(HUBD_WHERE, "wait3", errno);
        }
        rsrc_mgr_ctrl_t *found = nullptr;
        for (int id = 0; rsrc_mgr_ctrl_ptrs != nullptr && id <= CDB_max_rm_id; ++id)
            if (rsrc_mgr_ctrl_ptrs[id] != nullptr && rsrc_mgr_ctrl_ptrs[id]->rm_pid == pid)
                found = rsrc_mgr_ctrl_ptrs[id];
        if (trc_on(TRC_RMCTRL))
            tr_record_printf_1(HUBD_TRC, "rmctrl: child %d ended, status 0x%x, manager %s\n",
                               static_cast<int>(pid), status, found ? found->head.rm_name : "-");
        if (found == nullptr) continue;
        found->rm_pid = 0;
        bool cannot_run = WIFEXITED(status) && WEXITSTATUS(status) == kRmCannotRun;
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
            char data[8 + 80] = {};
            pv_uint32_t code = static_cast<pv_uint32_t>(WEXITSTATUS(status));
            std::memcpy(data, &code, 4);
            std::snprintf(data + 8, 80, "%.79s", found->head.rm_name);
            log_error(HUBD_2610_111_ER, HUBD_WHERE, HUBD_EVENT_ERROR, data,
                      8 + std::strlen(data + 8) + 1, nullptr);
        }
        // A start command that could not run its program (the shell's and
        // the controller's 127) starts nothing that could identify itself:
        // what waits for the manager is answered now, not at the end of the
        // window, after what the command said has reached the log.
        if (cannot_run && (found->rm_flags & RMGR_START_WINDOW) &&
            !(found->rm_flags & (RMGR_CONNECTING | RMGR_CONNECTED))) {
            while (found->rm_start_fd >= 0 && read_start_output(found)) {
            }
            close_start_window(reinterpret_cast<sched_arg>(found), 0);
        }
    }
}
