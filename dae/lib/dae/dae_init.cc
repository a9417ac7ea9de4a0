// Daemon process set-up: the profile setters, dae_init and its steps, the
// process entries read from /proc.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "dae_internal.h"

extern "C" {
// Turns the calling process into a daemon and records how it should behave. The setters fill one
// shared profile, per parent kind or for the request channel, and have no effect once dae_init has
// been entered. dae_init then works out what kind of parent started the process, picks that kind's
// record and runs its steps in a fixed order: signals, leaving the parent, session, descriptors,
// channel, exclusivity. The first step that fails ends the run and leaves its reason in the
// caller's detail record. The parent's data comes from /proc through dae_taskwalk, which callers
// may also use directly.
dae_profile dae_prof__INTERNAL__;
// Pid of the process that completed dae_init, 0 before the call and -1 when it failed. A forked
// child inherits the value, so it has to be compared with getpid() before it means anything.
int dae_pid__INTERNAL__;
}

namespace {

constexpr const char *kUnit = "dae_init.cc";
constexpr const char *kVersion = "1.1";

dae_profile &prof = dae_prof__INTERNAL__;
bool g_called;               // dae_init was entered once
// Gives dae_taskwalk, whose signature has no detail parameter, a place to report. It is null
// outside dae_init, and the detail functions ignore null.
dae_error_detail *g_detail;  // record of the dae_init call in progress
dae_proc_entry g_parent;     // the parent, read once
bool g_parent_read;
// Stays -1 until exclusive() holds the semaphore, so the exit handler can tell whether there is a
// set to remove.
int g_sem_id = -1;  // exclusivity semaphore set

// Copies at most size - 1 bytes and terminates the result: size 4 and "abcdef" give "abc". The
// size must be at least 1, or size - 1 wraps around.
void cut_copy(char *dst, size_t size, const char *src) {
    size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Applies fn to the per-kind records selected by mask.
template <typename F>
void for_kinds(int mask, F fn) {
    // The profile is frozen as soon as dae_init is entered; later settings are dropped silently.
    if (g_called) return;
    // Bits above the third are ignored. A mask of 5 (binary 101) reaches records 0 and 2.
    for (int k = 0; k < 3; ++k)
        if (mask & (1 << k)) fn(prof.kind[k]);
}

// Restores errno on every return path, so the caller's value survives the system calls made in
// between.
struct ErrnoKeeper {
    int saved = errno;
    ~ErrnoKeeper() { errno = saved; }
};

int set_action(int sig, void (*handler)(int), int flags) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    return sigaction(sig, &sa, nullptr);
}

// One SIGCHLD can stand for several ended children, because pending signals of one kind are
// merged. The loop therefore reaps until waitpid reports 0 (children still running) or an error
// such as ECHILD.
extern "C" void zombie_killer(int) {
    for (;;) {
        pid_t p = waitpid(-1, nullptr, WNOHANG);
        if (p > 0) continue;
        if (p < 0 && errno == EINTR) continue;
        break;
    }
}

// pause() returns only after a handler has run, so dae_pause_for_debugger needs a real function
// here; SIG_IGN would not wake it.
extern "C" void empty_handler(int) {}

// Step 4: inetd when 0, 1 and 2 are IPv4 sockets of one local address and
// port. 1 inetd, 0 not, -1 error (detail set).
int is_inetd(dae_error_detail *d) {
    sockaddr_in first{};
    for (int fd = 0; fd < 3; ++fd) {
        // Large enough for an address of any family, so the family can be read before the bytes
        // are taken as IPv4.
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) < 0) {
            // A closed descriptor or a plain file is an ordinary answer of "not inetd", not an
            // error.
            if (errno == EBADF || errno == ENOTSOCK) return 0;
            DAE_SYSFAIL(d, "getsockname", errno);
            return -1;
        }
        if (ss.ss_family != AF_INET) return 0;
        sockaddr_in in;
        std::memcpy(&in, &ss, sizeof in);
        if (fd == 0) {
            // Descriptor 0 sets the reference for 1 and 2. Both sides are in network byte order,
            // which is enough for a test of equality.
            first = in;
        } else if (in.sin_addr.s_addr != first.sin_addr.s_addr || in.sin_port != first.sin_port) {
            return 0;
        }
    }
    return 1;
}

// The parent kind, or -1 (detail set).
int verify_parent(dae_error_detail *d) {
    // The descriptors decide first: with one socket on 0, 1 and 2 the kind is inetd, whatever the
    // parent process looks like.
    int r = is_inetd(d);
    if (r < 0) return -1;
    if (r == 1) return DAE_P_INETD;
    pid_t ppid = getppid();
    if (!g_parent_read) {
        // On failure the reason is already in the caller's record, written through g_detail and
        // not through d.
        if (dae_taskwalk(ppid, &g_parent) != 1) return -1;
        g_parent_read = true;
    }
    // A stopped parent is accepted. A zombie, or a state letter other than D, R, S, T, is not.
    if (g_parent.state == DAE_PS_ZOMBIE || g_parent.state == DAE_PS_OTHER) {
        DAE_DETAIL(d, "DAE_EM_PPROCENTRYSTATE");
        return -1;
    }
    if (g_parent.pid != ppid) {
        DAE_DETAIL(d, "DAE_EM_PPROCENTRYPID");
        return -1;
    }
    // Only the real master qualifies: a detached root process of that name
    // with no terminal, leading its own session and group.
    if (std::strcmp(g_parent.comm, "dovmstr") == 0 && g_parent.uid == 0 && g_parent.ppid == 1 &&
        g_parent.pgid == g_parent.pid && g_parent.sid == g_parent.pid && g_parent.tty == 0)
        return DAE_P_DOV;
    return DAE_P_OTHER;
}

// Step 6: leave the parent; the child goes on once it has been adopted.
int migrate_daemon(dae_error_detail *d) {
    pid_t parent = getppid();
    if (parent == 1) return 0;
    int p[2];
    // The pipe carries no data. The child uses it to notice the end of the parent, whose write end
    // closes when it exits.
    if (pipe(p) < 0) {
        DAE_SYSFAIL(d, "pipe", errno);
        return DAE_E_MIGRATE;
    }
    pid_t pid = fork();
    if (pid < 0) {
        // Saved first because close() may overwrite errno.
        int e = errno;
        close(p[0]);
        close(p[1]);
        DAE_SYSFAIL(d, "fork", e);
        return DAE_E_MIGRATE;
    }
    if (pid > 0) {
        close(p[0]);
        // _exit skips the atexit handlers and the stdio flush, so buffered output that the child
        // also holds is not written twice.
        _exit(0);
    }
    // The child must drop its own write end; while it stays open, the read below can't reach end
    // of file.
    close(p[1]);
    char c;
    for (;;) {
        // Blocks until the last write end is closed and read returns 0. Only an interrupted read
        // is repeated.
        ssize_t n = read(p[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    close(p[0]);
    // Adopted by whoever reaps orphans here: process 1 or a subreaper.
    while (getppid() == parent) sleep(1);
    return 0;
}

bool has_ctty() {
    const char *name = ctermid(nullptr);
    // O_NOCTTY keeps the probe itself from acquiring a terminal.
    int fd = open(name, O_RDWR | O_NOCTTY);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    // ENXIO is the answer for a process without a controlling terminal. Any other failure counts
    // as having one, so doubt leads to an error in new_session and not to a silent pass.
    return errno != ENXIO;
}

int new_session(dae_error_detail *d) {
    setsid();
    pid_t me = getpid();
    if (getsid(0) != me && getpgrp() != me) {
        DAE_DETAIL(d, "DAE_EM_SESSION");
        return DAE_E_SESSION;
    }
    if (has_ctty()) {
        // A successful setsid already leaves the terminal behind. This covers a process that led
        // its group beforehand, for which setsid fails and the old terminal remains.
        int fd = open(ctermid(nullptr), O_RDWR | O_NOCTTY);
        if (fd >= 0) {
            ioctl(fd, TIOCNOTTY, 0);
            close(fd);
        }
        // Probed again because the result of the ioctl is not looked at.
        if (has_ctty()) {
            DAE_DETAIL(d, "DAE_EM_SESSION");
            return DAE_E_SESSION;
        }
    }
    return 0;
}

// Makes sure descriptors 0, 1 and 2 are open, filling gaps with /dev/null. Otherwise a file or
// socket opened later could land on one of them and receive stray output.
int std_files(dae_error_detail *d) {
    for (int fd = 0; fd < 3; ++fd) {
        struct stat st;
        if (fstat(fd, &st) == 0) continue;
        if (errno != EBADF) {
            DAE_SYSFAIL(d, "fstat", errno);
            return DAE_E_STDFILES;
        }
        int n = open("/dev/null", O_RDWR);
        if (n < 0) {
            DAE_SYSFAIL(d, "open", errno);
            return DAE_E_STDFILES;
        }
        // open() returns the lowest free number, and the loop goes upwards, so a gap at 1 is
        // filled by 1. A different number means the descriptors changed meanwhile.
        if (n != fd) {
            close(n);
            DAE_DETAIL(d, "DAE_EM_DEVNULLFD");
            return DAE_E_STDFILES;
        }
    }
    return 0;
}

int close_files(dae_error_detail *d, int from) {
    // sysconf returns -1 both for an error and for "no fixed limit"; only errno tells them apart,
    // so it must start at 0.
    errno = 0;
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0) {
        if (errno != 0) {
            DAE_SYSFAIL(d, "sysconf", errno);
            return DAE_E_SYSCONF;
        }
        // With no fixed limit, descriptors from 2000 upwards are left alone.
        max = 2000;
    }
    // The last descriptor is inclusive: a limit of 1024 and from 3 close 3 to 1023. Where
    // close_range fails, for example on a kernel without it, the loop closes them one at a time.
    if (max > from &&
        close_range(static_cast<unsigned>(from), static_cast<unsigned>(max - 1), 0) < 0) {
        for (long fd = from; fd < max; ++fd) close(static_cast<int>(fd));
    }
    return 0;
}

void remove_semaphore() {
    // Forked children inherit the atexit list. The pid test keeps their exit from removing the set
    // that the daemon still holds.
    if (g_sem_id >= 0 && getpid() == dae_pid__INTERNAL__) semctl(g_sem_id, 0, IPC_RMID);
}

// The set with this key: created here, or an existing one whose owner can
// be trusted (the key is predictable, so anyone could have made it).
int get_semaphore(key_t key, dae_error_detail *d) {
    // IPC_EXCL makes an existing set show up as EEXIST, so a set made by another process goes
    // through the ownership test below.
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0664);
    if (id >= 0 || errno != EEXIST) {
        if (id < 0) DAE_SYSFAIL(d, "semget", errno);
        return id;
    }
    id = semget(key, 1, 0);
    if (id < 0) {
        DAE_SYSFAIL(d, "semget", errno);
        return -1;
    }
    semid_ds ds{};
    if (semctl(id, 0, IPC_STAT, &ds) < 0) {
        DAE_SYSFAIL(d, "semget", errno);
        return -1;
    }
    // Owner and creator must each be this effective user or root. The creator is checked too
    // because IPC_SET can change the owner but not the creator. User 1000 thus accepts 1000 and 0
    // in both fields and refuses 1001 with EACCES.
    uid_t me = geteuid();
    if ((ds.sem_perm.uid != me && ds.sem_perm.uid != 0) ||
        (ds.sem_perm.cuid != me && ds.sem_perm.cuid != 0)) {
        DAE_SYSFAIL(d, "semget", EACCES);
        return -1;
    }
    return id;
}

// Lets one daemon run per path and id. The semaphore counts holders: 0 is free, 1 is taken.
int exclusive(const dae_kind_profile &k, dae_error_detail *d) {
    if (!k.excl_path || k.excl_id == 0) {
        DAE_DETAIL(d, "DAE_EM_EXCLINVALID");
        return DAE_E_EXCLINVALID;
    }
    // The cast keeps a negative char from being sign-extended; ftok uses the low eight bits.
    key_t key = ftok(k.excl_path, static_cast<unsigned char>(k.excl_id));
    if (key == -1) {
        DAE_SYSFAIL(d, "ftok", errno);
        return DAE_E_EXCLSEM;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        int id = get_semaphore(key, d);
        if (id < 0) return DAE_E_EXCLSEM;
        // semop applies both operations or neither: wait for zero, then add one. The first daemon
        // turns 0 into 1; a second one sees 1 and gets EAGAIN at once because of IPC_NOWAIT.
        // SEM_UNDO takes the one back when the holder ends, even by a crash.
        sembuf ops[2] = {{0, 0, IPC_NOWAIT}, {0, 1, SEM_UNDO}};
        int rc;
        do rc = semop(id, ops, 2);
        while (rc < 0 && errno == EINTR);
        if (rc == 0) {
            // Recorded only by the process that got the semaphore, so one that was refused doesn't
            // remove the holder's set on exit.
            g_sem_id = id;
            atexit(remove_semaphore);
            return 0;
        }
        if (errno == EAGAIN) {
            DAE_DETAIL(d, "DAE_EM_EXCLBUSY");
            return DAE_E_EXCLBUSY;
        }
        // Both errors mean that the set vanished between semget and semop, as when the previous
        // holder exits. The lookup is then repeated, up to three attempts in all.
        if (errno != EINVAL && errno != EIDRM) break;
    }
    DAE_SYSFAIL(d, "semop", errno);
    return DAE_E_EXCLSEM;
}

// On entry *mask holds the allowed parent kinds; on return it holds the bit of the kind found, or
// 0 if the run ended before that was known.
int init_steps(int *mask, dae_error_detail *d) {
    prof.allowed = *mask;
    *mask = 0;
    if (prof.allowed <= 0 || prof.allowed > DAE_M_ALL) {
        DAE_DETAIL(d, "DAE_EM_PINVALID");
        return DAE_E_PINVALID;
    }
    int kind = verify_parent(d);
    if (kind < 0) return DAE_E_PEXAMINE;
    *mask = 1 << kind;
    // The found kind is already in *mask here, so a refused caller can see it. With 2 allowed and
    // kind 2 found, *mask is 4, and 2 & 4 is 0.
    if (!(prof.allowed & (1 << kind))) {
        static const char *const wrong[] = {"DAE_EM_PWRONG_DOV", "DAE_EM_PWRONG_INETD",
                                            "DAE_EM_PWRONG_OTHER"};
        DAE_DETAIL(d, wrong[kind]);
        return DAE_E_PWRONG;
    }
    const dae_kind_profile &k = prof.kind[kind];

    // Ignored before the process leaves its parent and terminal, since either step can raise
    // SIGHUP. The child made by fork inherits these settings.
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) {
        if (set_action(sig, SIG_IGN, 0) < 0) {
            DAE_SYSFAIL(d, "sigaction", errno);
            return DAE_E_SIGNAL;
        }
    }
    // Under inetd or the master the process must remain their child. In the other case the fork
    // also yields a child that leads no group, which setsid requires.
    if (kind == DAE_P_OTHER) {
        int rc = migrate_daemon(d);
        if (rc) return rc;
    }
    if (k.flags & kFlagPsalloc) {
        // These two values lie inside the valid range, so they are tested first to get an error of
        // their own.
        if (k.psalloc == DAE_A_LATE || k.psalloc == DAE_A_EARLY) {
            DAE_DETAIL(d, "DAE_EM_NOPSALLOC");
            return DAE_E_NOPSALLOC;
        }
        if (k.psalloc < 0 || k.psalloc > DAE_A_EARLY) {
            DAE_DETAIL(d, "DAE_EM_AINVALID");
            return DAE_E_AINVALID;
        }
    }
    if (int rc = new_session(d)) return rc;

    // Writing to a peer that has gone then fails with EPIPE instead of ending the daemon.
    if (set_action(SIGPIPE, SIG_IGN, 0) < 0) {
        DAE_SYSFAIL(d, "sigaction", errno);
        return DAE_E_SIGNAL;
    }
    // Under the master, SIGTERM is not set here. Otherwise the stop-cancel callback of any channel
    // setter serves as handler, and without one the default action applies.
    if (kind != DAE_P_DOV && set_action(SIGTERM, prof.stop_cancel ? prof.stop_cancel : SIG_DFL,
                                        prof.restart ? SA_RESTART : 0) < 0) {
        DAE_SYSFAIL(d, "sigaction", errno);
        return DAE_E_SIGNAL;
    }
    // SA_NOCLDSTOP limits the signal to children that end, leaving out those that merely stop.
    if ((k.flags & kFlagZombies) &&
        set_action(SIGCHLD, zombie_killer,
                   SA_NOCLDSTOP | ((k.flags & kFlagZombiesRestart) ? SA_RESTART : 0)) < 0) {
        DAE_SYSFAIL(d, "sigaction", errno);
        return DAE_E_SIGNAL;
    }
    if (!(k.flags & kFlagKeepOpen)) {
        // Has to come before dov_init, whose channel descriptor would be closed as well. Inetd's
        // socket on 0 to 2 is kept, as are the master's descriptors there; any other parent's are
        // closed and replaced by std_files.
        if (int rc = close_files(d, kind == DAE_P_OTHER ? 0 : 3)) return rc;
    }
    if (int rc = std_files(d)) return rc;
    // A daemon that stayed in its start directory would keep that file system from being
    // unmounted.
    if (chdir("/") < 0) {
        DAE_SYSFAIL(d, "chdir", errno);
        return DAE_E_CHDIR;
    }
    // Files get exactly the modes that the daemon passes when it creates them, whatever mask the
    // parent had.
    umask(0);
    if (kind == DAE_P_DOV) {
        if (int rc = dae::dov_init(d)) return rc;
        if (prof.fd_var) *prof.fd_var = dae::dov_fd();
    }
    // Repeated because the channel set-up ran in between; descriptors that are still open are left
    // as they are.
    if (int rc = std_files(d)) return rc;
    // Comes after the fork because a child does not inherit SEM_UNDO adjustments, and last so that
    // no later step can fail while the semaphore is held.
    if (k.flags & kFlagExclusive) {
        if (int rc = exclusive(k, d)) return rc;
    }
    return 0;
}

// The settings the queue and socket channels share; the signal settings go.
void set_request_channel(int channel, int *fd, const dae_req_msq *cb, int restart) {
    prof.channel = channel;
    prof.stop_normal_sig = prof.stop_forced_sig = 0;
    prof.sig_stop_normal = prof.sig_stop_forced = nullptr;
    // The callbacks are copied, so the caller's structure need not outlive the call. A null
    // pointer leaves them all null, stop_cancel included.
    if (cb)
        prof.cb = *cb;
    else
        std::memset(&prof.cb, 0, sizeof prof.cb);
    prof.stop_cancel = prof.cb.dae_stop_cancel;
    prof.restart = restart;
    prof.fd_var = fd;
}

}  // namespace

namespace dae {

void detail_clear(dae_error_detail *d, const char *routine) {
    if (!d) return;
    std::memset(d, 0, sizeof *d);
    cut_copy(d->dae_routine, sizeof d->dae_routine, routine);
}

void detail_set(dae_error_detail *d, const char *text, const char *file, int line) {
    if (!d) return;
    cut_copy(d->dae_error_string, sizeof d->dae_error_string, text);
    cut_copy(d->dae_filename, sizeof d->dae_filename, file);
    cut_copy(d->dae_fileversion, sizeof d->dae_fileversion, kVersion);
    d->dae_fileline = line;
}

void detail_syscall(dae_error_detail *d, const char *call, int err, const char *file, int line) {
    if (!d) return;
    // Longer messages are cut here, and once more by detail_set to the size of the record's field.
    char text[160];
    std::snprintf(text, sizeof text, "%s failed: %s", call, std::strerror(err));
    detail_set(d, text, file, line);
}

}  // namespace dae

extern "C" {

void dae_init_psalloc(int mask, dae_psalloc policy, int arg1, int arg2) {
    for_kinds(mask, [&](dae_kind_profile &k) {
        k.psalloc = policy;
        k.ps_arg1 = arg1;
        k.ps_arg2 = arg2;
        k.flags |= kFlagPsalloc;
    });
}

void dae_init_lowps(int mask, int value, int flag) {
    for_kinds(mask, [&](dae_kind_profile &k) {
        k.lowps_value = value;
        k.flags |= kFlagLowps;
        // The bit is cleared as well as set, so the last of several calls decides.
        if (flag)
            k.flags |= kFlagLowpsFlag;
        else
            k.flags &= static_cast<unsigned char>(~kFlagLowpsFlag);
    });
}

void dae_init_prevent_zombies(int mask, int restart) {
    for_kinds(mask, [&](dae_kind_profile &k) {
        k.sigchld = zombie_killer;
        k.flags |= kFlagZombies;
        if (restart)
            k.flags |= kFlagZombiesRestart;
        else
            k.flags &= static_cast<unsigned char>(~kFlagZombiesRestart);
    });
}

void dae_init_exclusive(int mask, const char *path, char project_id) {
    for_kinds(mask, [&](dae_kind_profile &k) {
        // Each record owns its own copy, so a repeated call can free the old one. A null path, or
        // a failed strdup, is stored as null and refused later by exclusive().
        free(k.excl_path);
        k.excl_path = path ? strdup(path) : nullptr;
        k.excl_id = project_id;
        k.flags |= kFlagExclusive;
    });
}

void dae_init_keep_files_open(int mask) {
    for_kinds(mask, [](dae_kind_profile &k) { k.flags |= kFlagKeepOpen; });
}

// Selects signals as the channel and wipes the queue and socket settings, so that an earlier
// choice of channel leaves nothing behind.
void dae_init_DOV_sig(int stop_normal_sig, int stop_forced_sig, const dae_req_sig *cb,
                      int restart) {
    if (g_called) return;
    prof.channel = kChanSig;
    prof.stop_normal_sig = stop_normal_sig;
    prof.stop_forced_sig = stop_forced_sig;
    prof.sig_stop_normal = cb ? cb->dae_stop_normal : nullptr;
    prof.sig_stop_forced = cb ? cb->dae_stop_forced : nullptr;
    prof.stop_cancel = cb ? cb->dae_stop_cancel : nullptr;
    prof.restart = restart;
    std::memset(&prof.cb, 0, sizeof prof.cb);
    prof.msq_key = 0;
    prof.msq_type = 0;
    prof.want_fd = 0;
    prof.fd_var = nullptr;
    prof.sock_block = 0;
}

void dae_init_term_sig(void (*handler)(int), int restart) {
    if (g_called) return;
    // The one handler stands for all three: SIGTERM is both stop signals, so
    // only the stop-cancel entry is ever called.
    auto as_void = reinterpret_cast<void (*)(void)>(handler);
    dae_req_sig cb = {as_void, as_void, handler};
    dae_init_DOV_sig(SIGTERM, SIGTERM, &cb, restart);
}

void dae_init_DOV_msq(int *fd, int key, int type, const dae_req_msq *cb, int restart) {
    if (g_called) return;
    set_request_channel(kChanMsq, fd, cb, restart);
    prof.msq_key = key;
    prof.msq_type = type;
    prof.want_fd = 0;
}

void dae_init_DOV_sock(int *fd, const dae_req_sock *cb, int restart) {
    if (g_called) return;
    set_request_channel(kChanSock, fd, cb, restart);
    prof.msq_key = 0;
    prof.msq_type = 0;
    // The wanted number is read now because dae_init sets *fd to -1 before the channel is opened.
    prof.want_fd = fd ? *fd : -1;
}

// dae_init_DOV_sock leaves this flag alone, so the two may be called in either order;
// dae_init_DOV_sig clears it.
void dae_init_DOV_sock_block(void) {
    if (g_called) return;
    prof.sock_block = 1;
}

int dae_init(int *mask, dae_error_detail *detail) {
    ErrnoKeeper keep;
    if (prof.fd_var) *prof.fd_var = -1;
    dae::detail_clear(detail, "dae_init");
    if (g_called) {
        DAE_DETAIL(detail, "DAE_EM_NOTAGAIN");
        return DAE_E_NOTAGAIN;
    }
    // Set before the mask is checked, so a call with a null mask also uses up the one attempt.
    g_called = true;
    if (!mask) {
        DAE_DETAIL(detail, "DAE_EM_PINVALID");
        dae_pid__INTERNAL__ = -1;
        return DAE_E_PINVALID;
    }
    g_detail = detail;
    int rc = init_steps(mask, detail);
    // The record belongs to the caller and may be gone after the return, so later dae_taskwalk
    // calls must not write to it.
    g_detail = nullptr;
    // Taken after the steps, because migrate_daemon may have continued in a new process with
    // another pid.
    dae_pid__INTERNAL__ = rc == 0 ? getpid() : -1;
    return rc;
}

int dae_process_is_the_daemon(void) {
    return dae_pid__INTERNAL__ > 0 && dae_pid__INTERNAL__ == getpid();
}

// Waits until a signal handler has run, normally the one for SIGCONT, then puts the previous
// SIGCONT action back.
void dae_pause_for_debugger(void) {
    ErrnoKeeper keep;
    struct sigaction sa, old;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = empty_handler;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGCONT, &sa, &old) < 0) return;
    pause();
    sigaction(SIGCONT, &old, nullptr);
}

// Reads one process from /proc and returns 1, or -1 on failure. Works on a local copy, so the
// caller's entry changes only on success.
int dae_taskwalk(int pid, dae_proc_entry *e) {
    ErrnoKeeper keep;
    dae_error_detail *d = g_detail;
    auto read_file = [&](const char *fmt, char *buf, size_t size) -> bool {
        char path[64];
        std::snprintf(path, sizeof path, fmt, pid);
        int fd;
        do fd = open(path, O_RDONLY | O_NOCTTY);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            DAE_SYSFAIL(d, "open", errno);
            return false;
        }
        ssize_t n;
        do n = read(fd, buf, size - 1);
        while (n < 0 && errno == EINTR);
        // Kept for the message, since close() may change errno before the result is judged.
        int err = errno;
        close(fd);
        if (n < 0) {
            DAE_SYSFAIL(d, "read", err);
            return false;
        }
        buf[n] = '\0';
        return true;
    };
    if (!e) return -1;
    char buf[512];
    if (!read_file("/proc/%d/stat", buf, sizeof buf)) return -1;
    // The name may itself contain parentheses, so it runs from the first '(' to the last ')': "12
    // (a) b) S 1" gives "a) b".
    char *close_paren = std::strrchr(buf, ')');
    char *open_paren = std::strchr(buf, '(');
    if (!close_paren || !open_paren || open_paren > close_paren) {
        DAE_SYSFAIL(d, "strrchr", EINVAL);
        return -1;
    }
    *close_paren = '\0';
    dae_proc_entry out;
    std::memset(&out, 0, sizeof out);
    long id;
    if (std::sscanf(buf, "%ld (", &id) != 1) {
        DAE_SYSFAIL(d, "sscanf", EINVAL);
        return -1;
    }
    out.pid = static_cast<int32_t>(id);
    size_t name_len = static_cast<size_t>(close_paren - open_paren - 1);
    // A kernel task name has at most 15 characters; the zeroed record supplies the terminator.
    if (name_len > 15) name_len = 15;
    std::memcpy(out.comm, open_paren + 1, name_len);
    char state;
    long ppid, pgid, sid, tty;
    unsigned long flags;
    // Skips the parenthesis and the blank, after checking that this stays inside the buffer. The
    // field between tty and flags is read but not stored, so a full match counts 6 and not 7.
    if (close_paren + 2 > buf + sizeof buf - 1 ||
        std::sscanf(close_paren + 2, "%c %ld %ld %ld %ld %*s %lu", &state, &ppid, &pgid, &sid, &tty,
                    &flags) != 6) {
        DAE_SYSFAIL(d, "sscanf", EINVAL);
        return -1;
    }
    out.ppid = static_cast<int32_t>(ppid);
    out.pgid = static_cast<int32_t>(pgid);
    out.sid = static_cast<int32_t>(sid);
    out.tty = static_cast<int32_t>(tty);
    out.flags = static_cast<uint32_t>(flags);
    out.state = (state == 'D' || state == 'R' || state == 'S') ? DAE_PS_ACTIVE
                : state == 'T'                                 ? DAE_PS_STOPPED
                : state == 'Z'                                 ? DAE_PS_ZOMBIE
                                                               : DAE_PS_OTHER;
    char status[2048];
    if (!read_file("/proc/%d/status", status, sizeof status)) return -1;
    // The newline ties the match to the start of a line, so a process named "Uid:" is not mistaken
    // for the field.
    const char *uid = std::strstr(status, "\nUid:");
    long real_uid;
    if (!uid) {
        DAE_SYSFAIL(d, "strstr", EINVAL);
        return -1;
    }
    // The line lists several ids; the first one is the real user id.
    if (std::sscanf(uid, "\nUid:\t%ld", &real_uid) != 1) {
        DAE_SYSFAIL(d, "sscanf", EINVAL);
        return -1;
    }
    out.uid = static_cast<int32_t>(real_uid);
    *e = out;
    return 1;
}

}  // extern "C"
