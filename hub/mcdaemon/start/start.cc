// The start of hubd: the steps in their fixed order, daemonizing under the
// subsystem controller, the run directory and its core files, the
// single-instance lock and the core signals.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <pv/dae.h>
#include <pv/ffdc.h>

#include "start/start.h"

// Takes the process from its entry to the control loop. hubd_main runs the steps, and daemonize
// does the largest of them: the controller's socket, the run directory and the lock. Steps pass
// results through globals such as cluster_id, hubd_pagesize, hubd_flags and DOV_sock, so moving
// one ahead of the step that fills its input breaks it. In cluster mode control goes to the
// cluster_start hook and the loop; otherwise the database is read and the interfaces are opened
// here first.
extern "C" char etext;  // end of the program text

namespace {

// usleep returns an int, so it needs this wrapper to fit the type of sleeper.
void real_sleep(useconds_t us) { usleep(us); }
void (*sleeper)(useconds_t) = real_sleep;

std::string var_path(const char *rest) { return std::string("/var/pv/") + cluster_id + rest; }

// A "cannot create" error of start: the record, then a plain end.
[[noreturn]] void cannot_create(int index, int error, const std::string &path) {
    // The record's detail is the error number in 4 bytes, then the path and its NUL. A path of 20
    // characters gives a length of 25; one longer than 99 characters is cut.
    char data[4 + 100] = {};
    std::memcpy(data, &error, 4);
    std::snprintf(data + 4, sizeof data - 4, "%s", path.c_str());
    log_error(index, HUBD_WHERE, HUBD_EVENT_ERROR, data, 4 + std::strlen(data + 4) + 1, nullptr);
    hubd_exit(0);
}

}  // namespace

// Passing null puts the real pause back.
void start_set_sleeper(void (*s)(useconds_t)) { sleeper = s != nullptr ? s : real_sleep; }

// Leaves at most the newest core file, under the name core.last. With core from time 100 and
// core.12 from time 200, core is removed and core.12 renamed. An earlier core.last matches the
// prefix too, so it competes by age and is removed when a newer one exists. On equal times the
// file read first stays. Any name starting with "core" is treated this way, so nothing else in the
// directory should begin so.
void rename_core_file(const char *dir) {
    DIR *d = opendir(dir);
    if (d == nullptr) {
        log_err(2, HUBD_WHERE, 41, "opendir", dir, errno, std::strerror(errno));
        return;
    }
    std::string kept;
    time_t kept_time = 0;
    for (;;) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        dirent *e = readdir(d);
        if (e == nullptr) {
            if (errno != 0) log_err(2, HUBD_WHERE, 41, "readdir", dir, errno, std::strerror(errno));
            break;
        }
        if (std::strncmp(e->d_name, "core", 4) != 0) continue;
        std::string path = std::string(dir) + "/" + e->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            log_err(2, HUBD_WHERE, 35, "stat", errno, std::strerror(errno));
            // Ends the scan but not the method: the newest file found so far is still renamed
            // below.
            break;
        }
        if (kept.empty()) {
            kept = path;
            kept_time = st.st_mtime;
        } else if (st.st_mtime > kept_time) {
            unlink(kept.c_str());
            kept = path;
            kept_time = st.st_mtime;
        } else {
            unlink(path.c_str());
        }
    }
    closedir(d);
    if (!kept.empty()) rename(kept.c_str(), (std::string(dir) + "/core.last").c_str());
}

// The default action of these four signals is to end the process with a core dump, which a low
// limit would cut short or prevent; hence the limits are raised here as well. It runs after
// daemonize has made the run directory current, where a core file with a relative name is written.
void set_core_signals() {
    static const int siglist[] = {SIGABRT, SIGFPE, SIGBUS, SIGSEGV};
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int s : siglist) sigaddset(&sa.sa_mask, s);
    for (int s : siglist)
        if (sigaction(s, &sa, nullptr) != 0) log_syscall_exit(HUBD_WHERE, "sigaction", errno);
    core_signals_set = true;
    // Limits are lifted, never lowered: on a 64-bit process 0x7fffffff would
    // cut the address space, data and stack down to 2 GiB. Where no limit
    // is allowed, the soft one rises to the hard one.
    for (int r = 0; r <= 9; ++r) {
        auto res = static_cast<__rlimit_resource>(r);
        rlimit l{RLIM_INFINITY, RLIM_INFINITY};
        // Goes on to the next resource if the limit was lifted or cannot be read. Otherwise
        // getrlimit has overwritten l with the present values: a soft limit of 1024 under a hard
        // one of 4096 becomes 4096.
        if (setrlimit(res, &l) == 0 || getrlimit(res, &l) != 0) continue;
        l.rlim_cur = l.rlim_max;
        setrlimit(res, &l);
    }
}

// A record lock belongs to the process and is not inherited across fork, so it must be taken by
// the process that goes on as the daemon; daemonize calls this after dae_init. Closing any
// descriptor of this file in the process would drop the lock, so the file must not be opened and
// closed elsewhere.
void take_daemon_lock() {
    std::string path = var_path("/lck/mc/hubd");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0) cannot_create(HUBD_2610_110_ER, errno, path);
    hubd_assert(fd < kMaxFd, fd, 0, "lock file descriptor");
    // The zeroed start and length make the lock cover the whole file, even while it is empty.
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    for (int attempt = 1;; ++attempt) {
        if (fcntl(fd, F_SETLK, &lk) == 0) break;
        // Saved at once, because later calls may change errno.
        int error = errno;
        // The last try is reported without another pause, so 15 tries have 14 pauses between them,
        // 3.5 seconds in all.
        if (attempt == 15) log_syscall_exit(HUBD_WHERE, "fcntl", error);
        if (trc_on(TRC_INIT))
            tr_record_printf_1(HUBD_TRC, "init: retry daemon lock set (%d)\n", attempt);
        sleeper(250000);
    }
    // The descriptor stays open: the lock lasts as long as the process.
}

void d_read_dov_soc(pv_uint32_t) { dae_DOV_req(); }

void daemonize() {
    long page = hubd_pagesize > 0 ? hubd_pagesize : 4096;
    // Rounds the end of the text up to a page boundary. With 4096-byte pages 0x401234 becomes
    // 0x402000, and an address already on a boundary stays as it is. The mask works only for a
    // page size that is a power of two. etext is a linker symbol, so only its address has a
    // meaning.
    daemon_data_start = reinterpret_cast<const void *>(
        (reinterpret_cast<uintptr_t>(&etext) + page - 1) & ~static_cast<uintptr_t>(page - 1));
    // Static, so the table outlives this call and a pointer to it stays valid.
    static const dae_req_sock callbacks = {d_stop_normal, d_stop_forced, nullptr,
                                           nullptr,       nullptr,       d_refresh,
                                           d_long_status, d_other_req};
    // Starts out invalid, so the assertion further down notices if no socket was supplied.
    DOV_sock = -1;
    dae_init_DOV_sock(&DOV_sock, &callbacks, 1);
    dae_init_lowps(1, 0, 1);
    // The library closes and reopens descriptors: the catalog and the
    // message trace are put away around it.
    cat_close_cat();
    trc_suspend();
    int mask = DAE_M_DOV;
    dae_error_detail detail{};
    int rc = dae_init(&mask, &detail);
    // Set again after dae_init, so that the modes of what is created below do not depend on the
    // mask the library leaves.
    umask(022);
    cat_open_cat();
    trc_restore();
    // Checked only now, so that the catalog and the trace are back before a failure is reported.
    if (rc != 0) {
        std::string text = std::string(detail.dae_error_string) + " " + detail.dae_filename + " " +
                           detail.dae_fileversion + " " + std::to_string(detail.dae_fileline);
        log_assert(HUBD_WHERE, static_cast<pv_uint32_t>(rc), 0, text.c_str());
    }

    std::string run = var_path("/run/mc");
    if (access(run.c_str(), W_OK | X_OK) != 0 && mkdir(run.c_str(), 0750) != 0 && errno != EEXIST)
        cannot_create(HUBD_2610_109_ER, errno, run);
    if (chdir(run.c_str()) != 0) log_syscall_exit(HUBD_WHERE, "chdir", errno);
    rename_core_file(run.c_str());

    hubd_assert(DOV_sock >= 0 && DOV_sock < kMaxFd, DOV_sock, 0, "controller socket descriptor");
    set_read_select(DOV_sock, d_read_dov_soc, static_cast<pv_uint32_t>(DOV_sock));

    take_daemon_lock();
    // Taken after the lock, so time spent waiting for an earlier instance does not count as
    // running time.
    gettimeofday(&Daemon_start_time, nullptr);
    localtime_r(&Daemon_start_time.tv_sec, &Dst);
    if (trc_on(TRC_RDI))
        tr_record_printf_1(HUBD_TRC, "rdi: Daemonized!! %02d/%02d/%02d,DOV_sock=%d\n",
                           Dst.tm_mon + 1, Dst.tm_mday, Dst.tm_year % 100, DOV_sock);
    // The seconds fill the upper bits. Microseconds stay below 1000000, so their shifted value is
    // 0 to 15 and cannot reach the seconds: 1000 s and 500000 us give 65536000 + 7 = 65536007. The
    // value advances in steps of about 65.5 ms.
    daemon_incarnation = (static_cast<pv_uint64_t>(Daemon_start_time.tv_sec) << 16) |
                         (static_cast<pv_uint64_t>(Daemon_start_time.tv_usec) >> 16);
}

void open_comm_interfaces() {
    if (start_hooks.init_obsv_groups) start_hooks.init_obsv_groups();
    if (start_hooks.make_unix_server) start_hooks.make_unix_server();
    if ((hubd_flags & HUBD_TCP_WANTED) && start_hooks.make_internet_server)
        start_hooks.make_internet_server(0);
    if (start_hooks.make_rm_server) start_hooks.make_rm_server();
    if ((hubd_flags & HUBD_CLUSTER_MODE) && start_hooks.init_relay) start_hooks.init_relay();
    // Set once the server and relay hooks have run, and before the segments and locks are looked
    // at.
    hubd_flags |= HUBD_COMM_ENABLED;
    if (start_hooks.reclaim_shm_segs) start_hooks.reclaim_shm_segs();
    if (start_hooks.check_locks) start_hooks.check_locks(-1);
}

void hubd_main(int argc, char **argv) {
    const char *debug = std::getenv("DAE_DEBUG");
    if (debug != nullptr && std::strcmp(debug, "stop") == 0) dae_pause_for_debugger();
    umask(022);
    int fc_rc = fc_init_1(0);
    // The usual cause, said where the operator looks (the controller's log
    // of the subsystem): failure identifiers name the node by an adapter.
    char addr[FC_ADDR_LEN + 1];
    char addr_type = 0;
    if (fc_rc != 0 && fc_get_ipaddr(0, nullptr, addr, &addr_type) != 0)
        std::fprintf(stderr,
                     "hubd: no Ethernet or token-ring adapter has an address, so failure data "
                     "capture is off (return code %d): failure identifiers name the node by it.\n",
                     fc_rc);
    // putenv keeps the pointer itself, which is fine for a literal because it lasts as long as the
    // process. It comes before the locale calls so that they run with the setting in place.
    putenv(const_cast<char *>("LC__FASTMSG=false"));
    cu_prepare_locale_1();
    std::setlocale(LC_ALL, "");
    cat_open_cat();
    log_error(HUBD_INFO_0_ST, HUBD_WHERE, HUBD_EVENT_INFO, nullptr, 0, nullptr);
    init_locale_info();
    peer_group_name = "hub_peers";
    parse_options(argc, argv);
    env_set(fc_rc);
    init_misc();
    // The real user must be root; an effective root identity alone is refused with status 1. A
    // real root whose effective user differs regains it below, which the system allows because the
    // real one is 0.
    if (getuid() != 0) {
        pv_uint32_t uid = getuid();
        log_error(HUBD_2610_102_ER, HUBD_WHERE, HUBD_EVENT_ERROR, &uid, sizeof uid, nullptr);
        hubd_exit(1);
    }
    if (geteuid() != 0 && seteuid(0) != 0) log_syscall_exit(HUBD_WHERE, "seteuid", errno);
    log_open_default();
    // env_load: nothing to load in this system.
    init_call_tables();
    daemonize();
    set_core_signals();
    install_signal_pipe();
    if (start_hooks.enable_security) start_hooks.enable_security();
    if (hubd_flags & HUBD_CDB_VERSION_LOCAL) {
        get_CDB_version_from_CDB();
        if (trc_on(TRC_INIT)) tr_record_printf_1(HUBD_TRC, "init: CDBvers=%s\n", CDB_version);
    }
    // ctrl_loop does not come back, so nothing below this branch runs in cluster mode, including
    // the opening of the interfaces and the first housekeeping request.
    if (hubd_flags & HUBD_CLUSTER_MODE) {
        hubd_assert(start_hooks.cluster_start != nullptr, hubd_flags, 0,
                    "cluster mode is not available");
        start_hooks.cluster_start();
        ctrl_loop();
    }
    if (CDB_version[0] == '\0') sri_get_CDB_version();
    // If the database cannot be read, the interfaces stay closed but the loop still runs, so the
    // controller's socket is still served.
    if (read_reloc_cdb() == 0) open_comm_interfaces();
    get_utilization_stats();
    sched_action(sa_responsiveness_cb, 0, 120);
    ctrl_loop();
}
