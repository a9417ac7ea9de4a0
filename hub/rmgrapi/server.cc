// The listening socket and the server thread. The thread waits in poll on
// the listening socket and on a wake pipe; the canceller writes to the pipe
// and joins, so the thread always leaves through its one exit.
#include "server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api.h"
#include "monitor.h"
#include "notify.h"
#include "scheduler.h"
#include "session.h"
#include "shm_cells.h"
#include "trace.h"

namespace {

// Fields beside rmi_API, under the API mutex.
pthread_t server_thread;
// Both ends are -1 while no pipe exists. They outlive the server thread: the canceller closes them
// only after the join, since the thread may be polling wake[0] until then.
int wake[2] = {-1, -1};  // the canceller writes to wake[1]

rmi_error_ctx_t async_ctx() { return {RMI_REPORT_ASYNC, 0, 0, nullptr}; }

// Runs f with cancellation disabled; the library's threads are never
// cancelled, but a manager thread that calls in may be cancellable.
template <class F>
auto no_cancel(F f) {
    int old;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    // The result is held in a variable so that the caller's cancel state can be put back first.
    // This is why f must return a value, and lambdas with nothing to report return 0.
    auto r = f();
    pthread_setcancelstate(old, nullptr);
    return r;
}

// The caller holds the API mutex. Setting each end to -1 makes a second call do nothing.
void close_pipe() {
    for (int &fd : wake) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

// The uid of the peer of a connected local socket; false when unknown.
bool peer_is_root(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel recorded these credentials when the peer connected, so they do not depend on
    // anything the peer sends.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == 0;
}

void *server_main(void *) {
    rmi_error_ctx_t ctx = async_ctx();
    rmi_trace(RMI_TR_THREAD, RMI_TR_SERVER_START, nullptr, 0);
    // rmi_start_server holds this mutex across pthread_create, so the thread gets past this lock
    // only after the state and the join flag are set. Copies of both descriptors are enough for
    // the loop, as a canceller that finds state 1 closes them only after the join.
    pthread_mutex_lock(&rmi_API.mutex);
    int listen_fd = rmi_API.server_fd;
    int wake_fd = wake[0];
    pthread_mutex_unlock(&rmi_API.mutex);
    // The socket is already listening here, so a client that connects at once waits in the backlog
    // until the loop accepts it.
    rmi_invite_clients();
    bool cancelled = false;
    for (;;) {
        pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int n = poll(p, 2, -1);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            (void)RMI_SYSCALL(&ctx, "select", errno);
            break;
        }
        // The wake pipe is looked at before the socket, so a stop request wins over a connection
        // that is waiting at the same moment.
        if (p[1].revents) {
            cancelled = true;
            break;
        }
        if (p[0].revents && rmi_accept_client_connection(&ctx) != 0) break;
    }
    if (!cancelled) {
        // Ended by itself: the library runs on without a listener.
        pthread_mutex_lock(&rmi_API.mutex);
        if (rmi_API.server_fd >= 0) rmi_close_unix_domain_socket(rmi_API.server_fd);
        rmi_API.server_fd = -1;
        // State 0 tells a later cancel that there is no thread to wake. joinable_server stays
        // true, so that cancel still joins the finished thread.
        rmi_API.server_state = 0;
        pthread_mutex_unlock(&rmi_API.mutex);
    }
    rmi_trace(RMI_TR_THREAD, RMI_TR_SERVER_END, nullptr, 0);
    return nullptr;
}

bool joinable_server;  // under the API mutex: a thread that was started and not joined

}  // namespace

int rmi_set_fd_cloexec(int fd, rmi_error_ctx_t *ctx) {
    int e = no_cancel([&] {
        int flags = fcntl(fd, F_GETFD);
        // The old flags are read first so that only the close-on-exec bit changes. errno is taken
        // here, before a later call can overwrite it.
        if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return errno;
        return 0;
    });
    return e ? RMI_SYSCALL(ctx, "fcntl", e) : 0;
}

void rmi_close_unix_domain_socket(int fd) {
    no_cancel([&] {
        while (close(fd) < 0 && errno == EINTR) {
        }
        return 0;
    });
    rmi_trace(RMI_TR_COMMPATH, RMI_TR_SOCKET_CLOSED, &fd, sizeof fd);
}

int rmi_create_server_socket(rmi_error_ctx_t *ctx) {
    const char *name = rmi_API.image ? rmi_API.image->rm_name : nullptr;
    if (!name) return RMI_INTERNAL(ctx);
    const char *id = rmi_API.cluster.cu_cluster_ID;
    // The fixed text of the format has 19 characters and the terminator is one more, so 26 leaves
    // six for the slot number.
    size_t size = std::strlen(id) + std::strlen(name) + 26;
    char *path = static_cast<char *>(std::calloc(size, 1));
    if (!path) return RMI_ERROR(ctx, 0, RM_COMMON_ERROR(1));
    int n = std::snprintf(path, size, "/var/pv/%s/soc/mc/RM%s.%d", id, name,
                          static_cast<int>(rmi_API.lock.slot));
    sockaddr_un addr{};
    // The path must fit with its terminator: where sun_path has 108 bytes, 107 characters pass and
    // 108 are refused instead of being cut short.
    if (n < 0 || static_cast<size_t>(n) + 1 > sizeof addr.sun_path) {
        std::free(path);
        return RMI_INTERNAL(ctx);
    }
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        int e = errno;
        std::free(path);
        return RMI_SYSCALL(ctx, "socket", e);
    }
    if (int rc = rmi_set_fd_cloexec(fd, ctx); rc != 0) {
        rmi_close_unix_domain_socket(fd);
        std::free(path);
        return rc;
    }
    rmi_trace(RMI_TR_COMMPATH, RMI_TR_SOCKET_OPENED, &fd, sizeof fd);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, static_cast<size_t>(n) + 1);
    // The length leaves out the terminator: a 30-character path after a 2-byte family field gives
    // 32.
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<size_t>(n));
    int rc = bind(fd, reinterpret_cast<sockaddr *>(&addr), len);
    if (rc < 0 && errno == EADDRINUSE) {
        // A file left by an earlier run of the manager.
        no_cancel([&] { return unlink(path); });
        rc = bind(fd, reinterpret_cast<sockaddr *>(&addr), len);
    }
    // Names the step that failed, for the one error exit that bind and listen share.
    const char *call = "bind";
    if (rc == 0) {
        // Only root and the group reach the manager.
        (void)chmod(path, 0660);
        call = "listen";
        // No client can connect before this call, so the file mode is set ahead of the first
        // connection.
        rc = listen(fd, 4);
    }
    if (rc < 0) {
        // Saved first, because closing the socket and freeing the path may change errno.
        int e = errno;
        rmi_close_unix_domain_socket(fd);
        std::free(path);
        return RMI_SYSCALL(ctx, call, e);
    }
    if (rmi_trace_level(RMI_TR_COMMPATH))
        (void)tr_record_data_1(RMI_TRACE_COMPONENT, RMI_TR_LISTENING, 2, &fd, 4, path, n + 1);
    std::free(path);
    // The descriptor is published only once it is listening; until then it is local, and each
    // error path above closes it itself.
    pthread_mutex_lock(&rmi_API.mutex);
    rmi_API.server_fd = fd;
    pthread_mutex_unlock(&rmi_API.mutex);
    return 0;
}

int rmi_start_server(rmi_error_ctx_t *ctx) {
    if (int rc = rmi_create_server_socket(ctx); rc != 0) return rc;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        int e = errno;
        pthread_mutex_lock(&rmi_API.mutex);
        rmi_close_unix_domain_socket(rmi_API.server_fd);
        rmi_API.server_fd = -1;
        pthread_mutex_unlock(&rmi_API.mutex);
        return RMI_SYSCALL(ctx, "pipe", e);
    }
    // Held until the outcome is recorded, so neither the new thread nor a canceller sees a
    // half-finished start.
    pthread_mutex_lock(&rmi_API.mutex);
    wake[0] = p[0];
    wake[1] = p[1];
    pthread_attr_t attr;
    const char *call = "pthread_attr_init";
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        call = "pthread_attr_setstacksize";
        rc = pthread_attr_setstacksize(&attr, 0x10000);
        if (rc == 0) {
            call = "pthread_create";
            // The pthread calls return their error instead of setting errno, so rc itself goes
            // into the report.
            rc = pthread_create(&server_thread, &attr, server_main, nullptr);
        }
        pthread_attr_destroy(&attr);
    }
    if (rc == 0) {
        rmi_API.server_state = 1;
        joinable_server = true;
    } else {
        rmi_close_unix_domain_socket(rmi_API.server_fd);
        rmi_API.server_fd = -1;
        close_pipe();
    }
    pthread_mutex_unlock(&rmi_API.mutex);
    return rc == 0 ? 0 : RMI_SYSCALL(ctx, call, rc);
}

void rmi_cancel_and_join_server() {
    pthread_mutex_lock(&rmi_API.mutex);
    // The flag is taken and cleared in one locked step, so one started thread is joined by one
    // caller only.
    bool join = joinable_server;
    joinable_server = false;
    // A running thread is still polling the listening socket, so it is only woken here and the
    // socket stays open until after the join. With no running thread, a leftover socket can be
    // closed at once.
    if (rmi_API.server_state == 1) {
        rmi_API.server_state = 2;
        char c = 1;
        if (wake[1] >= 0) (void)!write(wake[1], &c, 1);
    } else if (rmi_API.server_fd >= 0) {
        rmi_close_unix_domain_socket(rmi_API.server_fd);
        rmi_API.server_fd = -1;
    }
    pthread_mutex_unlock(&rmi_API.mutex);
    // Joined without the mutex, because the thread takes it at its start and when it ends by
    // itself; holding it here could deadlock.
    if (join) pthread_join(server_thread, nullptr);
    pthread_mutex_lock(&rmi_API.mutex);
    if (rmi_API.server_fd >= 0) rmi_close_unix_domain_socket(rmi_API.server_fd);
    rmi_API.server_fd = -1;
    rmi_API.server_state = 0;
    close_pipe();
    pthread_mutex_unlock(&rmi_API.mutex);
}

int rmi_accept_client_connection(rmi_error_ctx_t *ctx) {
    pthread_mutex_lock(&rmi_API.mutex);
    int listen_fd = rmi_API.server_fd;
    pthread_mutex_unlock(&rmi_API.mutex);
    // The address is received but not used; the peer is judged by its credentials.
    uint8_t addr[110];
    socklen_t len = sizeof addr;
    int fd = accept(listen_fd, reinterpret_cast<sockaddr *>(addr), &len);
    if (fd < 0) {
        // These failures concern one attempt or one client, so 0 sends the server loop back to
        // poll.
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return 0;
        return RMI_SYSCALL(ctx, "accept", errno);
    }
    if (int rc = rmi_set_fd_cloexec(fd, ctx); rc != 0) {
        rmi_close_unix_domain_socket(fd);
        return rc;
    }
    rmi_trace(RMI_TR_COMMPATH, RMI_TR_ACCEPTED, &fd, sizeof fd);
    // Only hubd, which runs as root, may talk to the manager.
    if (!peer_is_root(fd)) {
        rmi_trace(RMI_TR_COMMPATH, RMI_TR_REFUSED, &fd, sizeof fd);
        rmi_close_unix_domain_socket(fd);
        return 0;
    }
    int rc = rmi_open_session(fd, ctx);
    if (rc == RMI_SESSION_BUSY) {
        // The session that is open keeps running.
        rmi_trace(RMI_TR_COMMPATH, RMI_TR_REFUSED, &fd, sizeof fd);
        rmi_close_unix_domain_socket(fd);
        return 0;
    }
    // The descriptor is not closed here on failure: rmi_open_session has closed it if the writer
    // did not start, or leaves it to the writer if only the reader failed.
    return rc;
}

// The results are dropped, so a failed announcement does not stop the server thread from
// accepting.
void rmi_invite_clients() {
    rmi_error_ctx_t ctx = async_ctx();
    no_cancel([&] {
        (void)rmi_send_rmgr_id_notification("/var/pv/%s/soc/mc/dcm.%s", &ctx);
        (void)rmi_send_rmgr_id_notification("/var/pv/%s/soc/mc/rmsrv", &ctx);
        return 0;
    });
}

void rmi_install_transport() {
    rmi_server_hooks = {rmi_start_server, rmi_cancel_and_join_server};
    // Needed before a session handles messages: without the query hook the segment id is answered
    // as -1, and without the attach hook a type 4 notification is an internal error.
    rmi_shmseg_hooks = {rmi_query_shmseg_id, rmi_attach_shmseg, rmi_detach_shmseg};
    rmi_shm_cells = {rmi_alloc_shm_cell, rmi_free_shm_cell};
}
