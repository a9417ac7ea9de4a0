// Registration with the group services daemon, the connection, the node
// number and adapter table the daemon sends after it, and quitting.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <pv/cu_cluster.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "gs_internal.h"

namespace zogs {

// Connects a client process to the group services daemon over a Unix stream socket, registers it,
// and keeps what the daemon reports back. Setup runs in a fixed order: bind a per-process client
// file, connect, send one registration frame, wait for the node number and, if asked for, the
// adapter table, and only then store the callbacks and set the initialized flag. Failures after
// connecting close the socket, remove the client file and reset the shared state, so setup can be
// called again. Queries read that state under its own locks, and quitting tears it down through
// the same reset that a failed registration uses.
Supplicant g_supp;
int g_test_mode = 0;
// Nonzero only while zo_gs_quit is tearing the connection down; it goes back to 0 before that call
// returns.
volatile int g_shutdown = 0;

namespace {

int g_compiled_version = 0;
int g_runtime_version = 0;
int g_initialized = 0;
// Guarded by setup_lock. It marks a setup under way, so the lock itself need not be held during
// the long wait for the daemon.
int g_setup_in_progress = 0;
// Path of the bound client socket file. Empty means there is no file to remove, so whoever unlinks
// it also clears it.
std::string g_client_path;

// Node number and adapter table.
int local_node_number = -1;
// Tells whether local_node_number holds a daemon answer. Both are guarded by node_number_lock.
int got_node_number = 0;
// The published table, sorted by ip_addr for the binary search. It is replaced whole, when the
// last package of a configuration has arrived.
std::vector<ygs_adapter_entry> ip_node_table;
// Entries of a table still arriving in packages; lookups do not see them.
std::vector<ygs_adapter_entry> accumulation;
int number_of_configured_nodes = 0;
// Starts at -1, so a first configuration id of 0 or more counts as newer.
int existing_config_id = -1;
// 0 once a complete table has been published, otherwise the code for one not yet sent.
int got_adapter_info = ZO_GS_ADAPTER_INFO_NOT_SENT;
// Interned interface names, so that names handed out stay valid.
std::vector<char *> &name_table = *new std::vector<char *>;  // lives as long as the names

const char *env(const char *name) {
    const char *v = std::getenv(name);
    return v;
}

// Accepts a value only when the whole string is a decimal number: "250" gives 250, while "250ms",
// an empty string or an unset variable gives dflt.
long env_long(const char *name, long dflt) {
    const char *v = env(name);
    if (!v || !*v) return dflt;
    char *end = nullptr;
    long n = std::strtol(v, &end, 10);
    return (end && *end == 0) ? n : dflt;
}

// socket_init: 0, or 17, 18, 19 with errno.
int socket_init(int *out) {
    // On success the descriptor is connected, non-blocking and recorded in g_supp.fd, and
    // g_client_path names its file. On failure the descriptor is closed here and *out is left
    // untouched.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        std::perror("socket_init");
        return ZO_GS_SOCK_CREATE_FAILED;
    }
    int one = 1, buf = 32768;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf) != 0 ||
        fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        close(fd);
        return ZO_GS_SOCK_INIT_FAILED;
    }
    const char *override_sock = env("YGSD_SUPP_SOCK");
    const char *subsys = env("ZO_GS_SUBSYS");
    if (!subsys) subsys = env("YGSD_SUBSYS");
    const char *domain = env("ZO_DOMAIN_NAME");
    if (!domain) domain = env("ZO_SYSPAR_NAME");
    // With no subsystem named, the cluster one is the default; "zogs" is chosen only when
    // ZO_SYSPAR_NAME is set and ZO_DOMAIN_NAME is not.
    if (!subsys) subsys = (!env("ZO_DOMAIN_NAME") && env("ZO_SYSPAR_NAME")) ? "zogs" : "pvzogs";
    bool cluster = std::strcmp(subsys, "pvzogs") == 0;
    cu_cluster_info_t ci{};
    // Only the cluster layout has the cluster name in its paths, so the lookup, and its failure,
    // matter only there.
    if (cluster) {
        int rc = cu_get_cluster_info_1(&ci);
        if (rc != 0) {
            GSDBG(1, "cu_get_cluster_info returns error=%d\n", rc);
            printerr(37, "zo_gs_setup", rc);
            close(fd);
            return ZO_GS_SOCK_INIT_FAILED;
        }
        GSDBG(2, "cluster id=%s name=%s node=%d\n", ci.cu_cluster_ID, ci.cu_cluster_name,
              static_cast<int>(ci.cu_node_number));
    }
    std::string daemon_path, dir;
    // An explicit socket path replaces the computed one. Outside the cluster layout the domain is
    // appended with no separator: "/tmp/s" with domain "d1" becomes "/tmp/sd1". The client
    // directory below is not affected.
    if (override_sock) {
        daemon_path = override_sock;
        if (!cluster && domain) daemon_path += domain;
    } else if (cluster) {
        // For cluster "c1" and subsystem "pvzogs" this gives /var/pv/c1/soc/pvzogs/pvzogsdsocket.
        daemon_path = std::string("/var/pv/") + ci.cu_cluster_name + "/soc/" + subsys + "/" +
                      subsys + "dsocket";
    } else {
        daemon_path = std::string("/var/zo/soc/") + subsys + "dsocket." + (domain ? domain : "");
    }
    GSDBG(8, "The ZOGS server socket is %s\n", daemon_path.c_str());
    if (cluster)
        dir = std::string("/var/pv/") + ci.cu_cluster_name + "/soc/" + subsys + "/" + subsys +
              ".clients";
    else if (domain)
        dir = std::string("/var/zo/soc/") + subsys + ".clients." + domain;
    else
        dir = std::string("/var/zo/soc/") + subsys + ".clients";

    sockaddr_un me{};
    me.sun_family = AF_UNIX;
    char path[sizeof me.sun_path];
    // The usual name is the process id padded to five digits: pid 42 gives "u00042".
    std::snprintf(path, sizeof path, "%s/u%05d", dir.c_str(), static_cast<int>(getpid()));
    // bind fails with EADDRINUSE if the file exists, so one left by an earlier process with the
    // same pid has to go first.
    unlink(path);
    std::memcpy(me.sun_path, path, sizeof me.sun_path);  // path is as long, NUL-ended
    if (bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0) {
        unlink(path);
        // A unique name; bind itself creates the file, atomically, so a name
        // taken meanwhile only costs another try.
        bool bound = false;
        // errno is kept in e because the close before returning may overwrite it.
        int e = errno;
        for (int attempt = 0; attempt < 16 && !bound; ++attempt) {
            unsigned r = 0;
            if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
                r = static_cast<unsigned>(time(nullptr)) ^ (static_cast<unsigned>(attempt) << 20);
            // Adds a five-digit suffix: pid 42 and r = 1234567 give "u00042_t34567".
            std::snprintf(path, sizeof path, "%s/u%05d_t%05u", dir.c_str(),
                          static_cast<int>(getpid()), r % 100000);
            std::memcpy(me.sun_path, path, sizeof me.sun_path);  // path is as long, NUL-ended
            bound = bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me) == 0;
            if (!bound) e = errno;
            // Another name helps only when this one is taken; a missing directory or denied
            // permission would fail the same way 16 times.
            if (!bound && e != EADDRINUSE) break;
        }
        if (!bound) {
            close(fd);
            errno = e;
            return ZO_GS_CONNECT_FAILED;
        }
    }
    g_client_path = path;
    // bind creates the file with a mode that depends on the umask, so the owner-only mode is set
    // explicitly, before connecting.
    if (chmod(path, 0600) != 0) {
        int e = errno;
        close(fd);
        unlink(path);
        g_client_path.clear();
        errno = e;
        return ZO_GS_CONNECT_FAILED;
    }
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, daemon_path.c_str(), sizeof to.sun_path - 1);
    // At least one attempt is made, whatever the variable says. With 3 tries, two refusals each
    // sleep and retry, and a third gives up.
    long tries = std::max(1L, env_long("YGSD_CONNECT_TRIES", 1));
    long usecs = env_long("YGSD_RECONNECT_INTERVAL_USECS", 1000);
    if (usecs < 1) usecs = 1000;
    int euid = static_cast<int>(geteuid()), egid = static_cast<int>(getegid());
    for (long i = 1;; ++i) {
        if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
            GSDBG(8, "Connection[euid=%d,egid=%d] to %s is succeeded with FD=%d.\n", euid, egid,
                  daemon_path.c_str(), fd);
            break;
        }
        int e = errno;
        // Only a refused connection, where the socket file exists but nobody accepts on it, is
        // worth waiting for. Other errors, such as a missing file, end the loop at once.
        if (e == ECONNREFUSED && i < tries) {
            GSDBG(8, "Connection[euid=%d,egid=%d] to %s(fd=%d) is failed (errno=%d). retry..\n",
                  euid, egid, daemon_path.c_str(), fd, e);
            usleep(static_cast<useconds_t>(usecs));
            continue;
        }
        GSDBG(8, "Connection[euid=%d,egid=%d] to %s(fd=%d) is failed (errno=%d). ...given-up\n",
              euid, egid, daemon_path.c_str(), fd, e);
        unlink(path);
        g_client_path.clear();
        close(fd);
        errno = e;
        return ZO_GS_CONNECT_FAILED;
    }
    // Set only after connecting, so connect itself may block. From here on a read with no data
    // returns instead of waiting, and poll does the waiting.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    mx_lock(&g_locks.supp_lock);
    // Recorded already here because the registration is sent through write_sock, which is passed
    // no descriptor.
    g_supp.fd = fd;
    mx_unlock(&g_locks.supp_lock);
    *out = fd;
    return 0;
}

// Closes the socket and removes the client file of a failed setup.
void drop_connection(int fd) {
    // Accepts a negative descriptor and an empty path, so it can follow any stage of a failed
    // setup.
    if (fd >= 0) close(fd);
    if (!g_client_path.empty()) {
        unlink(g_client_path.c_str());
        g_client_path.clear();
    }
}

// For refusals before the registration is sent, when g_supp.fd is the only shared field to undo.
// Later failures go through clear_registration instead. Returns rc unchanged so callers can return
// it directly.
zo_gs_rc_t fail_after_connect(int fd, zo_gs_rc_t rc) {
    drop_connection(fd);
    mx_lock(&g_locks.supp_lock);
    g_supp.fd = -1;
    mx_unlock(&g_locks.supp_lock);
    return rc;
}

// ECONNRESET and EPIPE are how a peer's close shows up on a read or a write, so both are reported
// as a failed connection rather than a general error.
bool closed_by_daemon(int error) { return error == ECONNRESET || error == EPIPE; }

// Handles frames one at a time until the node number, and the adapter table if wanted, have
// arrived, in either order. The handlers store the data in the shared state, and the loop rereads
// that state after each frame. The limit is in seconds, and -1 waits without end.
int get_node_number_and_adapter_info_from_daemon(int fd, bool want_adapters) {
    long limit = env_long("ZOGS_NODE_MSG_WAIT_TIMER", 120);
    if (fd < 0) return ZO_GS_NOT_OK;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    uint8_t *buf = nullptr;
    std::size_t cap = 0;
    int rc = ZO_GS_NOT_OK;
    for (;;) {
        // poll, not select: a caller may hold descriptors past FD_SETSIZE.
        int wait_ms = -1;
        if (limit != -1) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The time left is measured from the start of the whole wait, so interruptions and
            // partial reads do not extend the limit.
            long long left = limit * 1000000LL - ((now.tv_sec - start.tv_sec) * 1000000LL +
                                                  (now.tv_nsec - start.tv_nsec) / 1000);
            if (left < 0) left = 0;
            // Rounded up to whole milliseconds: 1500 microseconds left waits 2 ms, and 1
            // microsecond waits 1 ms. Rounding down would make the last poll calls return at once.
            long long ms = (left + 999) / 1000;
            wait_ms = ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
        }
        pollfd pfd{fd, POLLIN, 0};
        int n = poll(&pfd, 1, wait_ms);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                usleep(10);
                continue;
            }
            rc = ZO_GS_NOT_OK;
            break;
        }
        if (n == 0) {
            GSDBG(0, "no node number from the daemon within %ld seconds\n", limit);
            rc = ZO_GS_NOT_OK;
            break;
        }
        ygs_msg_hdr h;
        ll_lock(&g_locks.read_lock);
        ReadResult r = read_frame(fd, true, &h, &buf, &cap);
        ll_unlock(&g_locks.read_lock);
        // A daemon that closes a connection it has not read yet (one not
        // ready for clients does) gives a reset, not an end of file: the
        // same close, so the same answer, which the caller retries.
        if (r == ReadResult::Eof || (r == ReadResult::Error && closed_by_daemon(errno))) {
            GSDBG(0, "socket is closed during get node number and adapter info from daemon.\n");
            rc = ZO_GS_CONNECT_FAILED;
            break;
        }
        // poll reported data but no whole frame could be taken yet, so wait again within the same
        // limit.
        if (r == ReadResult::Again) continue;
        if (r != ReadResult::Frame) {
            rc = ZO_GS_NOT_OK;
            break;
        }
        // The length is checked before the body is read as a structure. A frame too short for it
        // falls through to the final branch and fails the setup, as does any other type.
        if (h.type == YGS_N_NODE_NUMBER && h.length >= sizeof(ygs_node_number_body)) {
            process_node_number_notification(get<ygs_node_number_body>(buf).node_number);
        } else if (h.type == YGS_N_ADAPTER_INFO) {
            int a = process_adapter_info_notification(buf, h.length);
            if (a != 0) {
                rc = a;
                break;
            }
        } else {
            rc = ZO_GS_NOT_OK;
            break;
        }
        rd_lock(&g_locks.node_number_lock);
        bool have_node = got_node_number != 0;
        rd_unlock(&g_locks.node_number_lock);
        rd_lock(&g_locks.adapter_info_lock);
        bool have_table = got_adapter_info == 0;
        rd_unlock(&g_locks.adapter_info_lock);
        // Without this check on both parts, a node number arriving first would end the wait before
        // the table was complete.
        if (have_node && (!want_adapters || have_table)) {
            rc = 0;
            break;
        }
    }
    // The one buffer is handed to read_frame for every frame, so it is released once, after the
    // loop, on every way out.
    std::free(buf);
    return rc;
}

// Cheap argument checks come first, then the connection, then the callback and responsiveness
// checks. A call with both a bad callback and an unreachable daemon therefore reports the
// connection failure. *descriptor is written only on success.
zo_gs_rc_t zo_gs_setup_do(int compiled_version, int argument_count, zo_gs_descriptor_t *descriptor,
                          zo_gs_socket_ctrl_t socket_control,
                          const zo_gs_responsiveness_t *responsiveness,
                          const char *deactivate_script, zo_gs_responsiveness_cb_t *resp_cb,
                          zo_gs_delayed_error_cb_t *delayed_cb, zo_gs_query_cb_t *query_cb) {
    const char *me = "zo_gs_setup";
    g_test_mode = env("ZOGSGLSM_ON_TESTMODE") != nullptr;
    g_compiled_version = compiled_version;
    // Both sides use the older of the two versions, and this is the version sent to the daemon and
    // stored.
    g_runtime_version = std::min(ZO_GS_LIBRARY_VERSION, compiled_version);
    GSDBG(5, "zo_gs_setup() called\n");
    GSDBG(6, "library version=%d compiled version=%d runtime version=%d\n", ZO_GS_LIBRARY_VERSION,
          g_compiled_version, g_runtime_version);
    if (g_runtime_version < 1 || g_runtime_version > ZO_GS_LIBRARY_VERSION) {
        printerr(29, me);
        return ZO_GS_NOT_SUPPORTED;
    }
    // Seven counts the parameters after argument_count, from descriptor to query_cb.
    if (argument_count != 7) {
        printerr(2, me);
        return ZO_GS_BAD_PARAMETER;
    }
    unsigned sc = static_cast<unsigned>(socket_control);
    // Only the two lowest bits are defined options; a value of 4, for example, is refused.
    if (sc & ~3u) {
        printerr(16, me);
        return ZO_GS_BAD_PARAMETER;
    }
    if (sc & ZO_GS_SOCKET_SIGNAL) {
        printerr(21, me, "zo_gs_socket_ctrl_t option ZO_GS_SOCKET_SIGNAL");
        return ZO_GS_NOT_SUPPORTED;
    }
    if (zo_gs_initialized()) {
        printerr(1, me);
        return ZO_GS_EXISTS;
    }
    // A null record stands for no responsiveness.
    zo_gs_responsiveness_t resp{};
    if (responsiveness) resp = *responsiveness;
    int fd = -1;
    int rc = socket_init(&fd);
    if (rc != 0) return static_cast<zo_gs_rc_t>(rc);
    // A refusal after the connection closes it and removes the client
    // file: nothing registered holds them.
    if (resp.gs_responsiveness_type != ZO_GS_NO_RESPONSIVENESS && !resp_cb) {
        printerr(2, me);
        return fail_after_connect(fd, ZO_GS_BAD_PARAMETER);
    }
    if (!delayed_cb) {
        printerr(3, me);
        return fail_after_connect(fd, ZO_GS_BAD_PARAMETER);
    }
    if (resp.gs_responsiveness_type == ZO_GS_COUNTER_RESPONSIVENESS) {
        printerr(21, me, "Responsiveness option ZO_GS_COUNTER_RESPONSIVENESS");
        return fail_after_connect(fd, ZO_GS_NOT_SUPPORTED);
    }
    // Counters are not supported, so the fields are zeroed whatever the caller passed, both in the
    // stored record and in the message.
    resp.gs_counter_location = nullptr;
    resp.gs_counter_length = 0;
    if (resp.gs_responsiveness_type != ZO_GS_NO_RESPONSIVENESS &&
        resp.gs_responsiveness_type != ZO_GS_PING_RESPONSIVENESS) {
        printerr(21, me, "Bad responsiveness type given");
        return fail_after_connect(fd, ZO_GS_BAD_PARAMETER);
    }
    // The script length includes its terminating NUL, so a null script (0) differs from an empty
    // one (1).
    std::size_t script_len = deactivate_script ? std::strlen(deactivate_script) + 1 : 0;
    std::vector<char> cwd(256);
    for (;;) {
        if (getcwd(cwd.data(), cwd.size())) break;
        if (errno == ERANGE) {
            // ERANGE means the buffer is too small. It grows by 256 bytes a time, so a
            // 300-character directory fits on the second try, in 512.
            cwd.resize(cwd.size() + 256);
            continue;
        }
        if (errno == ENOMEM) {
            printerr(6, me);
            return fail_after_connect(fd, ZO_GS_NO_MEMORY);
        }
        printerr(26, me);
        return fail_after_connect(fd, ZO_GS_NOT_OK);
    }
    std::size_t cwd_len = std::strlen(cwd.data());
    // The body is the fixed part, the script with its NUL, then the directory without one. Script
    // "a.sh" and directory "/tmp" add 5 and 4 bytes, and the two length fields tell the reader
    // where each ends.
    std::size_t body_len = sizeof(ygs_init_body) + script_len + cwd_len;
    if (body_len > YGS_MAX_BODY) {
        // The header cannot carry it.
        return fail_after_connect(fd, ZO_GS_BAD_PARAMETER);
    }
    std::vector<uint8_t> body(body_len);
    ygs_init_body ib{};
    ib.pid = getpid();
    ib.resp.type = static_cast<uint32_t>(resp.gs_responsiveness_type);
    ib.resp.interval = resp.gs_responsiveness_interval;
    ib.resp.response_time_limit = resp.gs_responsiveness_response_time_limit;
    ib.resp.counter_location = 0;
    ib.resp.counter_length = resp.gs_counter_length;
    ib.deactivate_script_len = static_cast<int32_t>(script_len);
    ib.supp_version = g_runtime_version;
    ib.supp_euid = geteuid();
    ib.supp_egid = getegid();
    ib.supp_cwd_len = static_cast<int32_t>(cwd_len);
    ib.sock_ctrl = sc;
    std::memcpy(body.data(), &ib, sizeof ib);
    if (script_len) std::memcpy(body.data() + sizeof ib, deactivate_script, script_len);
    std::memcpy(body.data() + sizeof ib + script_len, cwd.data(), cwd_len);
    long w = write_sock(YGS_INIT_MSG, body.data(), body.size());
    // A short write counts as failure too, since the daemon would hold only part of the
    // registration.
    if (w != static_cast<long>(body.size())) {
        // Evaluated before drop_connection, whose close and unlink may change errno.
        bool closed = w < 0 && closed_by_daemon(errno);
        drop_connection(fd);
        clear_registration();
        return closed ? ZO_GS_CONNECT_FAILED : ZO_GS_NOT_OK;
    }
    rc = get_node_number_and_adapter_info_from_daemon(fd, (sc & ZO_GS_ENABLE_ADAPTER_INFO) != 0);
    if (rc != 0) {
        drop_connection(fd);
        clear_registration();
        return static_cast<zo_gs_rc_t>(rc);
    }
    // The data is stored before the initialized flag is set, so a thread that sees the flag also
    // finds the callbacks and the version in place.
    zo_gs_store_init_data(resp_cb, delayed_cb, query_cb, fd, &resp, g_runtime_version);
    *descriptor = fd;
    zo_gs_initialize();
    return ZO_GS_OK;
}

// Compares instead of subtracting, because the difference of two unsigned addresses can wrap and
// give the wrong sign. The sort and the lookup must share this order.
int compare_adapter_info(const ygs_adapter_entry &a, const ygs_adapter_entry &b) {
    return a.ip_addr < b.ip_addr ? -1 : a.ip_addr > b.ip_addr ? 1 : 0;
}

// The caller must hold adapter_info_lock, and the returned pointer is valid only while it does.
// The range is half open: in {10, 20, 30}, looking for 25 tries 20, sets lo to 2, tries 30, sets
// hi to 2 and returns null.
const ygs_adapter_entry *binary_search_ip_table(uint32_t addr) {
    std::size_t lo = 0, hi = ip_node_table.size();
    while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        ygs_adapter_entry key{};
        key.ip_addr = addr;
        int c = compare_adapter_info(ip_node_table[mid], key);
        if (c == 0) return &ip_node_table[mid];
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

// The interned copy of an interface name; its own name when memory runs out.
char *make_permant_interface_name(char *name) {
    wr_lock(&g_locks.name_table_lock);
    for (char *n : name_table)
        if (!std::strcmp(n, name)) {
            wr_unlock(&g_locks.name_table_lock);
            return n;
        }
    char *copy = strdup(name);
    if (copy) {
        try {
            // Growing by 20 before the push keeps a failed allocation inside the try, where the
            // copy is freed.
            if (name_table.size() == name_table.capacity())
                name_table.reserve(name_table.size() + 20);
            name_table.push_back(copy);
        } catch (const std::bad_alloc &) {
            std::free(copy);
            copy = nullptr;
        }
    }
    wr_unlock(&g_locks.name_table_lock);
    return copy ? copy : name;
}

}  // namespace

int zo_gs_initialized() {
    mx_lock(&g_locks.init_lock);
    int v = g_initialized;
    mx_unlock(&g_locks.init_lock);
    return v;
}

// Returns the earlier flag value. It also forgets any error id from a previous registration.
int zo_gs_initialize() {
    mx_lock(&g_locks.init_lock);
    int prev = g_initialized;
    g_initialized = 1;
    mx_unlock(&g_locks.init_lock);
    clear_dead_thread();
    mx_lock(&g_locks.supp_lock);
    g_supp.has_ffdc_id = 0;
    std::memset(g_supp.ffdc_id, 0, sizeof g_supp.ffdc_id);
    mx_unlock(&g_locks.supp_lock);
    return prev;
}

int zo_gs_store_init_data(zo_gs_responsiveness_cb_t *r, zo_gs_delayed_error_cb_t *d,
                          zo_gs_query_cb_t *q, int fd, const zo_gs_responsiveness_t *resp,
                          int version) {
    // The responsiveness callback is kept only for the ping type; otherwise it is stored as null
    // even if the caller gave one.
    mx_lock(&g_locks.supp_lock);
    g_supp.responsiveness_cb =
        resp->gs_responsiveness_type == ZO_GS_PING_RESPONSIVENESS ? r : nullptr;
    g_supp.delayed_error_cb = d;
    g_supp.query_cb = q;
    g_supp.fd = fd;
    g_supp.responsiveness = *resp;
    g_supp.version = version;
    mx_unlock(&g_locks.supp_lock);
    return 0;
}

// Puts the state back to its starting values, so that the next setup waits for new answers and
// does not accept old ones. The locks nest as supp_lock, node_number_lock, adapter_info_lock; code
// taking more than one must keep that order to avoid deadlock.
void zo_gs_deinitialize() {
    mx_lock(&g_locks.init_lock);
    g_initialized = 0;
    mx_unlock(&g_locks.init_lock);
    mx_lock(&g_locks.supp_lock);
    g_supp.fd = -1;
    g_supp.responsiveness_cb = nullptr;
    g_supp.delayed_error_cb = nullptr;
    g_supp.query_cb = nullptr;
    g_supp.version = 0;
    wr_lock(&g_locks.node_number_lock);
    local_node_number = -1;
    got_node_number = 0;
    wr_lock(&g_locks.adapter_info_lock);
    // Swapping with an empty vector releases the memory, which clear() need not do.
    std::vector<ygs_adapter_entry>().swap(ip_node_table);
    std::vector<ygs_adapter_entry>().swap(accumulation);
    number_of_configured_nodes = 0;
    existing_config_id = -1;
    got_adapter_info = ZO_GS_ADAPTER_INFO_NOT_SENT;
    wr_unlock(&g_locks.adapter_info_lock);
    wr_unlock(&g_locks.node_number_lock);
    mx_unlock(&g_locks.supp_lock);
}

// Gives 0 when not initialized. init_lock is taken before supp_lock, so the flag and the version
// belong together.
int zo_gs_supplicant_version() {
    mx_lock(&g_locks.init_lock);
    mx_lock(&g_locks.supp_lock);
    int v = g_initialized ? g_supp.version : 0;
    mx_unlock(&g_locks.supp_lock);
    mx_unlock(&g_locks.init_lock);
    return v;
}

int supplicant_fd() {
    mx_lock(&g_locks.supp_lock);
    int fd = g_supp.fd;
    mx_unlock(&g_locks.supp_lock);
    return fd;
}

// Used both by zo_gs_quit and by setups that fail once the registration is being sent. It neither
// closes the socket nor removes the client file; callers do that first.
void clear_registration() {
    free_all_groups();
    zo_gs_deinitialize();
}

void process_node_number_notification(int16_t node) {
    wr_lock(&g_locks.node_number_lock);
    local_node_number = node;
    got_node_number = 1;
    wr_unlock(&g_locks.node_number_lock);
    GSDBG(9, "local node number %d\n", node);
}

// Adds one package to the table being gathered and publishes it when the last package arrives.
// Until then lookups keep using the previous table. Returns 0, or an error for a malformed frame
// or lack of memory.
int process_adapter_info_notification(const uint8_t *body, std::size_t len) {
    if (len < sizeof(ygs_adapter_info_head)) return ZO_GS_NOT_OK;
    auto h = get<ygs_adapter_info_head>(body);
    // The entries must lie inside the frame.
    if (h.number_of_entries < 0 || static_cast<std::size_t>(h.number_of_entries) >
                                       (len - sizeof h) / sizeof(ygs_adapter_entry))
        return ZO_GS_NOT_OK;
    wr_lock(&g_locks.adapter_info_lock);
    int rc = 0;
    number_of_configured_nodes = h.number_of_configured_nodes;
    try {
        // A higher configuration id starts a new table and drops whatever was gathered of an older
        // one.
        if (h.adapter_config_id > existing_config_id) {
            std::vector<ygs_adapter_entry> fresh;
            // The announced count is only a hint for reserving, so it is clamped: -5 reserves
            // nothing, a million reserves 65536, and push_back still grows beyond that.
            fresh.reserve(
                static_cast<std::size_t>(std::clamp(h.number_of_configured_adapters, 0, 65536)));
            accumulation.swap(fresh);
            // Changed only after the reserve has succeeded, so a failed allocation leaves the old
            // id in place.
            existing_config_id = h.adapter_config_id;
        }
        const uint8_t *p = body + sizeof h;
        for (int i = 0; i < h.number_of_entries; ++i, p += sizeof(ygs_adapter_entry)) {
            auto e = get<ygs_adapter_entry>(p);
            // Forces a terminator, because the name is later used with strcmp and printed as a
            // string.
            e.interface_name[sizeof e.interface_name - 1] = 0;
            accumulation.push_back(e);
        }
        // With 3 packages, the one numbered 3 completes the table.
        if (h.package_number == h.number_of_packages) {
            std::sort(accumulation.begin(), accumulation.end(),
                      [](const ygs_adapter_entry &a, const ygs_adapter_entry &b) {
                          return compare_adapter_info(a, b) < 0;
                      });
            ip_node_table.swap(accumulation);
            // After the swap above this vector holds the previous table, which is released here.
            std::vector<ygs_adapter_entry>().swap(accumulation);
            got_adapter_info = 0;
        }
    } catch (const std::bad_alloc &) {
        rc = ZO_GS_NO_MEMORY;
    }
    wr_unlock(&g_locks.adapter_info_lock);
    return rc;
}

void dump_adapter_table() {
    // Tested first so that the lock and the walk over the table cost nothing when this debug level
    // is off.
    if (!zo_gs_debugging(9)) return;
    rd_lock(&g_locks.adapter_info_lock);
    zo_gs_debug(9, "adapter table: %zu entries, %d nodes, config id %d\n", ip_node_table.size(),
                number_of_configured_nodes, existing_config_id);
    for (const auto &e : ip_node_table)
        zo_gs_debug(9, "  ip=%08x node=%d configured=%d adapters=%d if=%s\n", e.ip_addr,
                    e.node_number, e.configured, e.number_of_adapters_in_node, e.interface_name);
    rd_unlock(&g_locks.adapter_info_lock);
}

// Shorter ids are padded with zeros and longer ones cut to the field size, so a full field has no
// terminator.
void set_ffdc_id(const char *id, std::size_t len) {
    mx_lock(&g_locks.supp_lock);
    std::memset(g_supp.ffdc_id, 0, sizeof g_supp.ffdc_id);
    std::memcpy(g_supp.ffdc_id, id, std::min(len, sizeof g_supp.ffdc_id));
    g_supp.has_ffdc_id = 1;
    mx_unlock(&g_locks.supp_lock);
}

}  // namespace zogs

using namespace zogs;

extern "C" {

zo_gs_rc_t zo_gs_setup(int compiled_version, int argument_count, zo_gs_descriptor_t *descriptor,
                       zo_gs_socket_ctrl_t socket_control,
                       const zo_gs_responsiveness_t *responsiveness, const char *deactivate_script,
                       zo_gs_responsiveness_cb_t *responsiveness_cb,
                       zo_gs_delayed_error_cb_t *delayed_error_cb, zo_gs_query_cb_t *query_cb) {
    // The locks have to be set up before setup_lock can be taken.
    locks_once();
    mx_lock(&g_locks.setup_lock);
    if (g_setup_in_progress) {
        mx_unlock(&g_locks.setup_lock);
        printerr(1, "zo_gs_setup");
        return ZO_GS_EXISTS;
    }
    g_setup_in_progress = 1;
    mx_unlock(&g_locks.setup_lock);
    // The result that stands if an allocation throws before zo_gs_setup_do returns. Catching it
    // here keeps the exception from crossing the C interface and lets the progress flag be cleared
    // below.
    zo_gs_rc_t rc = ZO_GS_NO_MEMORY;
    try {
        rc = zo_gs_setup_do(compiled_version, argument_count, descriptor, socket_control,
                            responsiveness, deactivate_script, responsiveness_cb, delayed_error_cb,
                            query_cb);
    } catch (const std::bad_alloc &) {
        printerr(6, "zo_gs_setup");
    }
    mx_lock(&g_locks.setup_lock);
    g_setup_in_progress = 0;
    mx_unlock(&g_locks.setup_lock);
    return rc;
}

// Quitting without a registration succeeds and does nothing.
zo_gs_rc_t zo_gs_quit(void) {
    if (!zo_gs_initialized()) return ZO_GS_OK;
    g_shutdown = 1;
    int fd = supplicant_fd();
    if (fd >= 0) {
        // Ends the sending side of the connection itself; close alone would not if a forked child
        // still held a copy of the descriptor.
        shutdown(fd, SHUT_WR);
        close(fd);
    }
    if (!g_client_path.empty()) {
        GSDBG(8, "zo_gs_quit unlink a client_socket %s\n", g_client_path.c_str());
        unlink(g_client_path.c_str());
        g_client_path.clear();
    }
    clear_registration();
    g_shutdown = 0;
    return ZO_GS_OK;
}

// Leaves *node_number untouched unless it returns ZO_GS_OK.
zo_gs_rc_t zo_gs_get_node_number(int *node_number) {
    if (!zo_gs_initialized()) return ZO_GS_NO_INIT;
    if (!node_number) return ZO_GS_NOT_OK;
    rd_lock(&g_locks.node_number_lock);
    zo_gs_rc_t rc = ZO_GS_NOT_OK;
    if (got_node_number) {
        *node_number = local_node_number;
        rc = ZO_GS_OK;
    }
    rd_unlock(&g_locks.node_number_lock);
    return rc;
}

// Looks up the address in info and fills in the node and interface name. A missing address, or an
// entry not marked as configured, gives node -1 and a null name. Before a full table has arrived,
// info is not changed at all.
zo_gs_rc_t zo_gs_get_adapter_info(zo_gs_adapter_info *info) {
    if (!zo_gs_initialized()) return ZO_GS_NO_INIT;
    if (!info) return ZO_GS_NOT_OK;
    rd_lock(&g_locks.adapter_info_lock);
    if (got_adapter_info != 0) {
        rd_unlock(&g_locks.adapter_info_lock);
        return ZO_GS_NOT_OK;
    }
    const ygs_adapter_entry *e = binary_search_ip_table(info->ip_addr.gs_ip_v4.s_addr);
    zo_gs_rc_t rc = ZO_GS_ADAPTER_INFO_NOT_FOUND;
    char name[sizeof e->interface_name];
    if (e && e->configured == 1) {
        info->node_number = e->node_number;
        // Copied while the lock is held, since a new table may replace the entry as soon as it is
        // released.
        std::memcpy(name, e->interface_name, sizeof name);
        rc = ZO_GS_OK;
    } else {
        info->node_number = -1;
        info->interface_name = nullptr;
    }
    rd_unlock(&g_locks.adapter_info_lock);
    if (rc == ZO_GS_OK) {
        // The entry's own name is gone once the lock is released, so a
        // failed intern gives no name rather than a dangling one.
        char *n = make_permant_interface_name(name);
        info->interface_name = n == name ? nullptr : n;
    }
    return rc;
}

// Copies the whole fixed-size field. It fails for a null pointer or when no id has been set since
// the last successful setup.
zo_gs_rc_t zo_gs_get_ffdc_id(fc_eid_t *id) {
    mx_lock(&g_locks.supp_lock);
    zo_gs_rc_t rc = ZO_GS_NOT_OK;
    if (id && g_supp.has_ffdc_id) {
        std::memcpy(*id, g_supp.ffdc_id, sizeof g_supp.ffdc_id);
        rc = ZO_GS_OK;
    }
    mx_unlock(&g_locks.supp_lock);
    return rc;
}

}  // extern "C"
