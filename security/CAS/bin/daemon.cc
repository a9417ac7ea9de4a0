// pvcasd's entry and start-up.
#include "daemon.h"

#include <fcntl.h>
#include <locale.h>
#include <pv/dae.h>
#include <pv/tr.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cas_int.h"
#include "config.h"
#include "identity.h"
#include "pool.h"
#include "pvcasd_unit.h"

namespace {

// Brings the daemon up step by step, serves until it is told to stop, and ends with an exit code
// that names the step that failed. cas__main parses the options into g_config, then prepares the
// environment, reads the configuration and builds the queue, pool, identity and registry before it
// starts threads and the listener. The steps share g_config, g_registry and g_server, so their
// order matters. Stopping goes through one thread: on_terminate turns SIGTERM into SIGUSR1 for
// signal_main, which calls cas__shutdown, after which the main thread returns or signal_main ends
// the process.
constexpr char kVersion[] = "1.1";
constexpr char kRunDir[] = "/var/pv/XK/run";
constexpr char kWorkDir[] = "/var/pv/XK/run/pvcas";
constexpr char kLockFile[] = "/var/pv/XK/run/pvcas/pvcasd.lock";
constexpr char kProgram[] = "/usr/sbin/pavo/bin/pvcasd";

cas_config g_config;
cas_registry g_registry;
cas_server g_server;
// Set only after g_signal_tid is valid, so on_terminate never sends to a thread id that was not
// filled in. It is a volatile sig_atomic_t because a signal handler reads it.
volatile sig_atomic_t g_signal_running = 0;
pthread_t g_signal_tid;

// Takes the current error and releases it; setup_trace uses this because a tracing failure does
// not stop the daemon.
void discard_error() {
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    cu_rel_error_1(e);
}

// A start-up step failed: the error goes, the exit code stays.
int fail(int code) {
    cu_set_no_error_1();
    return code;
}

void env_error(int line) {
    feb_ERRID_PVS_ENV_ER(&cas__fid, __FILE__, kVersion, line, "cas__daemon_init", kCasClientDir,
                         kWorkDir);
}

int dae_error(int rc, const dae_error_detail &d) {
    env_error(__LINE__);
    // Kept in a named string so that the text behind c_str() outlives the call below.
    std::string line = std::to_string(d.dae_fileline);
    return cas__set_error(CAS_E_DAE, CAS_M_2651_001_DAE, rc, d.dae_filename, d.dae_fileversion,
                          line.c_str());
}

// One daemon at a time, also in bootstrap mode: the lock lives as long as
// the process (the descriptor is kept open on purpose).
int single_instance() {
    // O_NOFOLLOW refuses a link in the lock file's place. O_CLOEXEC keeps a program started by
    // exec from inheriting the descriptor and holding the lock after the daemon has gone.
    int fd = open(kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return cas__set_error(CAS_E_DIR, CAS_M_2651_017, kLockFile, errno);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before close, which may change errno; the value then tells a lock held elsewhere
        // from other failures.
        int err = errno;
        close(fd);
        dae_error_detail d{};
        std::snprintf(d.dae_filename, sizeof d.dae_filename, "%s", "daemon.cc");
        std::snprintf(d.dae_fileversion, sizeof d.dae_fileversion, "%s", kVersion);
        d.dae_fileline = __LINE__;
        return dae_error(err == EWOULDBLOCK ? DAE_E_EXCLBUSY : DAE_E_EXCLSEM, d);
    }
    return 0;
}

int daemon_environment() {
    setlocale(LC_ALL, "");
    if (geteuid() != 0) {
        env_error(__LINE__);
        return cas__set_error(CAS_E_NOTROOT, CAS_M_2651_002);
    }
    int rc = cas__setup_socket_dirs();
    if (rc) {
        env_error(__LINE__);
        return rc;
    }
    cas__remove_stale_sockets();
    rc = cas__setup_workdir();
    if (rc) return rc;
    // With -b the process skips these calls and stays in the directory that cas__setup_workdir
    // entered.
    if (!g_config.bootstrap) {
        dae_init_DOV_sig(0, 0, nullptr, 0);
        dae_init_exclusive(DAE_M_DOV, kProgram, 102);
        const char *debug = getenv("DAE_DEBUG");
        if (debug && std::strcmp(debug, "stop") == 0) dae_pause_for_debugger();
        int mask = DAE_M_DOV;
        dae_error_detail d{};
        rc = dae_init(&mask, &d);
        if (rc) return dae_error(rc, d);
        // The helpers leave the daemon in "/"; it works in its own directory.
        if (chdir(kWorkDir) != 0) return cas__set_error(CAS_E_DIR, CAS_M_2651_023, errno);
    }
    rc = single_instance();
    if (rc) return rc;
    umask(022);
    return 0;
}

void setup_trace() {
    if (!g_config.trace_on) return;
    cas__trace_register();
    int size = g_config.trace_size;
    // Zero leaves the trace size unset; other values below 4096, negative ones included, are
    // raised to it, so 100 becomes 4096.
    if (size != 0 && size < 4096) size = 4096;
    if (tr_set_filename_1(g_config.trace_file.c_str()) != 0) return discard_error();
    if (!g_config.trace_levels.empty() && tr_set_trace_levels_1(g_config.trace_levels.c_str()))
        discard_error();
    if (size != 0 && tr_set_size_1(size) != 0) discard_error();
}

int register_services() {
    // Large enough for every list the parser accepts, since services stops at the same limit.
    // Names keep the configured order, and a code other than CAS_SVC_HBAS becomes "cais".
    const char *names[kCasServicesMax];
    for (std::size_t i = 0; i < g_config.service_count; ++i)
        names[i] = g_config.services[i] == CAS_SVC_HBAS ? "hbas" : "cais";
    return cas__register_services(&g_registry, names, g_config.service_count, &cas__hbas_service);
}

// Only passes the request on, since a shutdown that takes mutexes must not run inside a handler. A
// SIGTERM that arrives before the signal thread is marked as running ends the process instead.
void on_terminate(int sig) {
    if (sig == SIGTERM && g_signal_running) {
        pthread_kill(g_signal_tid, SIGUSR1);
        return;
    }
    // The handler was reset on delivery: this ends the process.
    kill(getpid(), sig);
}

int signal_error(const char *call, int err) {
    feb_ERRID_CASD_INT_ER_full(&cas__fid, __FILE__, kVersion, __LINE__, call, err,
                               "cas__setup_signals");
    return cas__set_error(CAS_E_THREAD, CAS_M_2651_018, call, err);
}

int setup_signals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    if (sigemptyset(&sa.sa_mask) != 0) return signal_error("sigemptyset", errno);
    sa.sa_handler = on_terminate;
    // Resets each signal to its default action once delivered, so a second SIGTERM ends a daemon
    // whose shutdown hangs, and a repeated SIGSEGV cannot loop in the handler.
    sa.sa_flags = SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGTRAP, SIGTERM})
        if (sigaction(sig, &sa, nullptr) != 0) return signal_error("sigaction", errno);
    return 0;
}

// The same set is used to block and to wait. These signals must be blocked in the threads, or one
// could take its default action instead of waiting for sigwaitinfo.
sigset_t waited_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGPIPE, SIGCONT, SIGINT, SIGUSR1}) sigaddset(&set, sig);
    return set;
}

void *signal_main(void *) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // The thread starts with SIGTERM blocked, inherited from its creator. If the handler runs
    // here, sigwaitinfo returns -1, the loop goes round, and the next call picks up the SIGUSR1
    // just sent.
    pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
    sigset_t set = waited_signals();
    for (;;) {
        siginfo_t info;
        int sig = sigwaitinfo(&set, &info);
        // SIGPIPE and SIGCONT are taken and dropped, so a write to a closed connection returns an
        // error to its caller instead of killing the daemon.
        if (sig == SIGINT || sig == SIGUSR1) break;
    }
    bool ended = cas__shutdown(&g_server);
    cu_set_no_error_1();
    // A thread that did not end: leave at once rather than run exit
    // handlers under it.
    if (!ended) _exit(0);
    // Otherwise the main thread ends the process as main returns. An exit
    // here would run the exit handlers while the main thread is still
    // ending (under the leak checker, whose stop of every thread then
    // waits forever for it). Further stop signals are taken and dropped.
    for (;;) {
        siginfo_t info;
        sigwaitinfo(&set, &info);
    }
}

int start_signal_thread() {
    sigset_t block = waited_signals();
    sigaddset(&block, SIGTERM);
    // Must come before pthread_create: a new thread inherits the mask. Threads the main thread
    // starts later inherit the four waited signals as blocked too, so this step precedes the
    // dispatcher and workers.
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&g_signal_tid, &attr, signal_main, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        feb_ERRID_PVS_THRD_ER(&cas__fid, __FILE__, kVersion, __LINE__, "pthread_create", rc,
                              "cas__start_signal_thread");
        // Undoes the block, since no thread will wait for these signals.
        pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
        return cas__set_error(CAS_E_THREAD, CAS_M_2651_014, "pthread_create", rc);
    }
    g_server.signal_thread.tid = g_signal_tid;
    g_server.signal_thread.state = kCasRunning;
    g_signal_running = 1;
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // Only SIGTERM is opened again, now that the handler has a thread to forward to.
    pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
    return 0;
}

}  // namespace

int cas__setup_workdir() {
    struct stat st;
    // Something other than a directory under this name is removed; a link is unlinked itself, not
    // its target, because lstat does not follow it.
    if (lstat(kWorkDir, &st) == 0 && !S_ISDIR(st.st_mode)) unlink(kWorkDir);
    if (lstat(kWorkDir, &st) != 0) {
        if (lstat(kRunDir, &st) != 0 || !S_ISDIR(st.st_mode))
            return cas__set_error(CAS_E_DIR, CAS_M_2651_020);
        if (mkdir(kWorkDir, 0750) != 0) {
            env_error(__LINE__);
            return cas__set_error(CAS_E_DIR, CAS_M_2651_019, kWorkDir, errno);
        }
    }
    // Checked through a descriptor: a link in its place is never followed.
    int fd = open(kWorkDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // fchmod sets the mode exactly, for an old directory as well as for a new one whose mkdir mode
    // the umask may have reduced.
    if (fd < 0 || fchmod(fd, 0750) != 0) {
        int err = errno;
        if (fd >= 0) close(fd);
        env_error(__LINE__);
        return cas__set_error(CAS_E_DIR, CAS_M_2651_017, kWorkDir, err);
    }
    // Enters through the descriptor just checked, so a rename of the path in between cannot lead
    // elsewhere.
    int rc = fchdir(fd);
    int err = errno;
    close(fd);
    if (rc != 0) {
        env_error(__LINE__);
        return cas__set_error(CAS_E_DIR, CAS_M_2651_023, err);
    }
    return 0;
}

int cas__main(int argc, char **argv) {
    cas__server_init(&g_server, &g_registry, cas_timing{});
    g_server.main_thread.tid = pthread_self();
    g_server.main_thread.state = kCasRunning;
    const char *name = argc > 0 && argv[0] ? argv[0] : "pvcasd";
    if (const char *slash = std::strrchr(name, '/')) name = slash + 1;

    fc_init_1(0);
    std::memset(cas__fid, 0, sizeof cas__fid);

    int opt;
    // Silences getopt's own messages; an unknown option ends in the usage line below, just as -h
    // does.
    opterr = 0;
    while ((opt = getopt(argc, argv, "bh")) != -1) {
        if (opt == 'b') {
            g_config.bootstrap = true;
            continue;
        }
        std::printf("%s  [-b] [-h]\n", name);
        std::fflush(stdout);
        return kCasExitEnvironment;
    }

    // Runs after the options because it depends on the bootstrap flag, and before the
    // configuration is read, so g_config still holds its other defaults here.
    if (daemon_environment()) return fail(kCasExitEnvironment);
    if (cas__read_config(&g_config)) {
        feb_ERRID_PVS_DCFG_ER(&cas__fid, __FILE__, kVersion, __LINE__);
        return fail(kCasExitConfig);
    }
    setup_trace();
    if (cas__queue_init(&g_server, g_config.queue_size)) return fail(kCasExitQueue);
    if (cas__pool_init(&g_server, g_config.max_threads, g_config.min_threads))
        return fail(kCasExitPool);
    if (cas__setup_has(g_config)) return fail(kCasExitIdentity);
    if (cas__registry_init(&g_registry, static_cast<pv_uint32_t>(g_config.service_count)))
        return fail(kCasExitRegistry);
    if (register_services()) return fail(kCasExitRegister);
    if (setup_signals()) return fail(kCasExitSignals);
    if (start_signal_thread()) return fail(kCasExitSignalThread);
    if (cas__start_dispatcher(&g_server)) return fail(kCasExitDispatcher);
    if (cas__start_workers(&g_server)) return fail(kCasExitWorkers);
    int fd = -1;
    if (cas__start_uds_server(&fd)) return fail(kCasExitServer);
    // The signal thread's shutdown reads these under the queue mutex.
    pthread_mutex_lock(&g_server.queue.mutex);
    g_server.listen_fd = fd;
    g_server.socket_files = true;
    pthread_mutex_unlock(&g_server.queue.mutex);
    feb_ERRID_CASD_UP_IN(&cas__fid, __FILE__, kVersion, __LINE__);
    // Stopped: with every thread ended the process ends here; otherwise the
    // signal thread has already ended it.
    if (!cas__run_listener(&g_server))
        for (;;) pause();
    return 0;
}
