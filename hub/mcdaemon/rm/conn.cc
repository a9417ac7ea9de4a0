// Manager connections: the rmsrv socket and the identification, the lock
// test, the connect sequence with its retries, reading and checking the
// manager's messages, the clean-up of a connection and the disconnect
// processing that fails what waited for a manager.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "rm/internal.h"

using namespace rm_detail;

int rm_server_fd = -1;
int rm_dumps_written;
rm_room_hooks rm_hooks;

namespace {

// The identification connections by descriptor.
rm_ident_conn_t *ident_conns[kMaxFd];

// Takes the descriptor out of the select set and the table before closing it, because the kernel
// may give the same number to the next connection. It leaves fd at -1 and buf null, so a second
// call, as from drop_ident after get_rmID has closed the connection, does nothing more.
void close_ident(rm_ident_conn_t *c) {
    if (c->fd >= 0) {
        free_read_select(c->fd);
        ident_conns[c->fd] = nullptr;
        close(c->fd);
        c->fd = -1;
    }
    std::free(c->buf);
    c->buf = nullptr;
}

void drop_ident(rm_ident_conn_t *c) {
    close_ident(c);
    std::free(c);
}

// RMGR_RETRY_SCHEDULED keeps one timer pending per manager. A request made while it is set is
// dropped together with its delay, and the earlier timer stands. retry_connect_to_rm clears the
// flag when the timer runs.
void schedule_retry(rsrc_mgr_ctrl_t *mgr, double seconds) {
    if (mgr->rm_flags & RMGR_RETRY_SCHEDULED) return;
    mgr->rm_flags |= RMGR_RETRY_SCHEDULED;
    sched_action(retry_connect_to_rm, reinterpret_cast<sched_arg>(mgr), seconds);
}

// Ends a connect sequence without a connection. With RMGR_CONNECTING cleared, a retry timer that
// is still pending finds nothing to do, and process_disconnect then fails what waited for the
// manager.
void give_up(rsrc_mgr_ctrl_t *mgr) {
    if (mgr->rm_fd >= 0) close(mgr->rm_fd);
    mgr->rm_fd = -1;
    mgr->rm_flags &= ~RMGR_CONNECTING;
    process_disconnect(mgr);
}

// The connect sequence goes on while the manager holds its lock: 2 s
// between the first five tries, 60 s afterwards.
double retry_delay(const rsrc_mgr_ctrl_t *mgr) { return mgr->rm_connect_tries <= 4 ? 2 : 60; }

std::string dump_message(const pv_uint8_t *msg, pv_uint32_t length) {
    if (rm_dumps_written >= kRmDumpMax) return "(none: the dump limit is reached)";
    timeval tv;
    now(&tv);
    std::string path =
        path_of(kRmDumpPath, cluster_id, static_cast<int>(tv.tv_sec), static_cast<int>(tv.tv_usec));
    // A dump holds what a manager sent: readable by root only, and never
    // written through a link or over an older file.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return path;
    // Counted after the open has succeeded, so a dump that could not be created does not use up
    // the limit.
    ++rm_dumps_written;
    // write may take part of the data, so the loop goes on from the bytes already written. An
    // error or a zero result ends it and leaves a shorter dump.
    for (pv_uint32_t done = 0; done < length;) {
        ssize_t n = write(fd, msg + done, length - done);
        if (n <= 0) break;
        done += static_cast<pv_uint32_t>(n);
    }
    close(fd);
    return path;
}

}  // namespace

void rm_detail::now(timeval *tv) { gettimeofday(tv, nullptr); }

// ---- The server socket and identification ----

void hub_make_Unix_server() {
    std::string path = path_of(kRmServerPath, cluster_id);
    rm_server_fd = make_Unix_server(path.c_str(), hub_accept_Unix_conn, 0660);
}

void hub_accept_Unix_conn(pv_uint32_t listener) {
    int fd = accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        // With nothing left to accept the call ends quietly; other errors are logged and the
        // listener stays in use.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            log_err(2, HUBD_WHERE, kMsgSyscall, "accept", errno, std::strerror(errno));
        return;
    }
    // The descriptor indexes ident_conns, which has kMaxFd entries, so a larger one must be
    // refused before it is stored there.
    if (fd >= kMaxFd - 1) {
        count_up(DC_HUB_CONN_REJECTS);
        log_err(2, HUBD_WHERE, kMsgTooManyFds, "R(from)");
        close(fd);
        return;
    }
    // Only a root process may announce a manager: the daemon connects back
    // to the socket it names and trusts what comes from there.
    ucred peer = {};
    socklen_t len = sizeof peer;
    // peer starts zeroed, so when getsockopt itself fails the uid is still 0 and its errno is
    // logged. A peer that is not root is logged as EPERM.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != 0) {
        int error = errno != 0 && peer.uid == 0 ? errno : EPERM;
        log_err(2, HUBD_WHERE, kMsgSyscall, "SO_PEERCRED", error, std::strerror(error));
        close(fd);
        return;
    }
    int on = 1;
    if (ioctl(fd, FIONBIO, &on) < 0) {
        log_err(2, HUBD_WHERE, kMsgSyscall, "ioctl", errno, std::strerror(errno));
        close(fd);
        return;
    }
    auto *c = static_cast<rm_ident_conn_t *>(hubd_malloc_clear(sizeof(rm_ident_conn_t)));
    c->fd = fd;
    ident_conns[fd] = c;
    set_read_select(fd, get_rmID, static_cast<pv_uint32_t>(fd));
}

// Collects one identification message over as many calls as it takes: 0 from read_stream_soc means
// that more is to come, and c keeps the partial data until then. Each way out after that gives up
// the connection, since it carries a single message. The id found there leads to a connect at once
// or to an entry in rm_ident_pending.
void get_rmID(pv_uint32_t fd) {
    rm_ident_conn_t *c = ident_conns[fd];
    hubd_assert(c != nullptr, fd, 0, "identification connection");
    int rc = read_stream_soc(c->fd, &c->buf, &c->size, &c->len, nullptr, STREAM_RM, XCB_RMRSP,
                             kStreamMsgMaxBeforeSession);
    if (rc == 0) return;
    if (rc < 0) {
        log_err(2, HUBD_WHERE, kMsgIdentShort);
        drop_ident(c);
        return;
    }
    const auto *m = static_cast<const pv_uint8_t *>(c->buf);
    pv_uint32_t length = c->len;
    auto bad = [&](int value) {
        log_err(2, HUBD_WHERE, kMsgIdentBad, value);
        drop_ident(c);
    };
    if (m[4] != RMI_MSG_VERSION) return bad(m[4]);
    // Every field below lies inside the 48 bytes of the message.
    if (length < RMI_IDENT_MSG_SIZE) {
        log_err(2, HUBD_WHERE, kMsgIdentShort);
        drop_ident(c);
        return;
    }
    // This is the first entry of the packet table that parse_rm_message walks. Requiring the one
    // expected offset, together with the length test above, keeps the fixed reads at offset + 4
    // and offset + 20 inside the message.
    pv_uint32_t offset = rd32(m, 12);
    if (offset != RMI_IDENT_PKT_OFFSET) return bad(static_cast<int>(offset));
    pv_uint32_t w0 = rd32(m, offset);
    if (RMI_PKT_KIND(w0) != RMI_PKT_NOTIFICATION) return bad(static_cast<int>(RMI_PKT_KIND(w0)));
    if (RMI_PKT_LENGTH(w0) != RMI_NOTIFY_RMGR_ID_SIZE)
        return bad(static_cast<int>(RMI_PKT_LENGTH(w0)));
    pv_uint16_t code = rd16(m, offset + 4);
    if (code != RMI_NOTIFY_RMGR_ID) return bad(code);
    pv_uint16_t id = rd16(m, offset + 20);
    rsrc_mgr_ctrl_t *mgr = manager(id);
    if (mgr == nullptr) return bad(id);
    if (trc_on(TRC_RMCTRL))
        tr_record_printf_1(HUBD_TRC, "rmctrl: identification of %s (%d), fd %d\n",
                           mgr->head.rm_name, id, mgr->rm_fd);
    if (mgr->head.rm_classkey == 0) {
        drop_ident(c);
        return;
    }
    // The connection has served its purpose once the id is known. The record itself lives on,
    // because it may have to stand in the pending list as a mere marker with fd -1 and no buffer.
    close_ident(c);
    // A manager in the middle of a connect sequence is tried at once: it has
    // just shown that it is up.
    if (mgr->rm_fd == -1 || !(mgr->rm_flags & RMGR_CONNECTED)) {
        std::free(c);
        connect_to_rm(mgr);
        return;
    }
    // The manager restarted while its old connection is still open: connect
    // again once that one is cleaned up.
    auto *list = static_cast<rm_ident_list *>(mgr->rm_ident_pending);
    if (list == nullptr) {
        list = static_cast<rm_ident_list *>(hubd_malloc_clear(sizeof(rm_ident_list)));
        mgr->rm_ident_pending = list;
    }
    // Each queued record stands for one later reconnect: hub_connect_clean takes one from the head
    // when the old connection ends and connects instead of starting the manager.
    queue_append(list->head, list->tail, c);
    ++list->count;
}

// ---- Locks ----

int check_rm_lock(rsrc_mgr_ctrl_t *mgr) {
    std::string path = path_of(kRmLockPath, cluster_id, mgr->head.rm_name);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno != ENOENT)
            log_err(2, HUBD_WHERE, kMsgSyscall, "open", errno, std::strerror(errno));
        return 0;
    }
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 4;
    int rc;
    // F_GETLK asks without taking the lock: it overwrites l_type with F_UNLCK if a write lock
    // could be placed, else with the type of the lock in the way.
    if (fcntl(fd, F_GETLK, &lock) != 0) {
        log_err(2, HUBD_WHERE, kMsgSyscall, "fcntl", errno, std::strerror(errno));
        rc = -1;
    } else {
        rc = lock.l_type == F_UNLCK ? 0 : 1;
    }
    close(fd);
    return rc;
}

// A held lock means that the manager is running, so it is connected to and not started a second
// time. Otherwise its old segment is given up before the start command. A negative rm_id covers 0
// to CDB_max_rm_id, and one above that maximum gives an empty loop.
void hub_check_locks(int rm_id) {
    if (rsrc_mgr_ctrl_ptrs == nullptr) return;
    int first = rm_id < 0 ? 0 : rm_id;
    int last = rm_id < 0 ? CDB_max_rm_id : rm_id;
    for (int id = first; id <= last && id <= CDB_max_rm_id; ++id) {
        rsrc_mgr_ctrl_t *mgr = rsrc_mgr_ctrl_ptrs[id];
        if (mgr == nullptr || mgr->head.rm_classkey == 0) continue;
        if (check_rm_lock(mgr) == 1) {
            connect_to_rm(mgr);
            continue;
        }
        if (mgr->rm_shm != nullptr) {
            shm_del_shm_seg(static_cast<shm_seg_t *>(mgr->rm_shm), false);
            mgr->rm_shm = nullptr;
        }
        if (mgr->head.rm_props & RM_PROP_AUTOSTART) hub_start_rm(mgr);
    }
}

// ---- Connecting ----

void connect_to_rm(rsrc_mgr_ctrl_t *mgr) {
    if (mgr->rm_flags & RMGR_CONNECTED) return;
    if (!(mgr->rm_flags & RMGR_CONNECTING)) {
        mgr->rm_flags |= RMGR_CONNECTING;
        mgr->rm_connect_tries = 0;
    } else if (check_rm_lock(mgr) == 0) {
        give_up(mgr);
        return;
    }
    // The manager is still on the command queue or stalled, so the connect waits half a second.
    // This happens before the count goes up and so does not move the sequence towards the 60 s
    // delay.
    if (mgr->rm_flags & (RMGR_QUEUED | RMGR_STALLED)) {
        schedule_retry(mgr, 0.5);
        return;
    }
    // Counted before the delay is chosen: tries 1 to 4 are followed by 2 s each, and from try 5 on
    // the wait is 60 s.
    ++mgr->rm_connect_tries;
    // A socket left by a refused try is used again, so a sequence holds one descriptor however
    // many tries it takes.
    if (mgr->rm_fd < 0) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            log_err(2, HUBD_WHERE, kMsgSyscall, "socket", errno, std::strerror(errno));
            give_up(mgr);
            return;
        }
        if (fd >= kMaxFd - 1) {
            count_up(DC_HUB_CONN_REJECTS);
            log_err(2, HUBD_WHERE, kMsgTooManyFds, "R(to)");
            close(fd);
            schedule_retry(mgr, retry_delay(mgr));
            return;
        }
        // Non-blocking before the connect: a manager whose backlog is full
        // must not stall the loop; that is retried like a refusal.
        int on = 1;
        ioctl(fd, FIONBIO, &on);
        mgr->rm_fd = fd;
    }
    std::string path = path_of(kRmSocketPath, cluster_id, mgr->head.rm_name, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (connect(mgr->rm_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        // Clearing RMGR_CONNECTING here also disarms a retry timer that is still pending, for
        // example when an identification arrived and led to the connect before the timer ran.
        mgr->rm_flags &= ~RMGR_CONNECTING;
        mgr->rm_flags |= RMGR_CONNECTED | RMGR_STARTED;
        set_read_select(mgr->rm_fd, hub_read_resmon_soc, mgr->head.rm_ID);
        queue_client_ID_to_rm(mgr);
        if (trc_on(TRC_RMCTRL))
            tr_record_printf_1(HUBD_TRC, "rmctrl: connected to %s, fd %d, try %d\n",
                               mgr->head.rm_name, mgr->rm_fd, mgr->rm_connect_tries);
        // Undoes the state change that process_disconnect reported. The flag is cleared even
        // without a hook, since otherwise the next disconnect would be skipped as already
        // processed.
        if (mgr->rm_flags & RMGR_GONE) {
            mgr->rm_flags &= ~RMGR_GONE;
            if (rm_hooks.inst_change_state != nullptr) rm_hooks.inst_change_state(mgr, 0);
        }
        return;
    }
    // Saved at once, because the calls that follow may change errno.
    int error = errno;
    // These mean that the socket does not exist yet, that nobody listens on it or that its backlog
    // is full. All three can pass while a manager starts up; other errors end the sequence.
    if (error == ENOENT || error == ECONNREFUSED || error == EAGAIN) {
        schedule_retry(mgr, retry_delay(mgr));
        return;
    }
    log_err(2, HUBD_WHERE, kMsgNoConnect, mgr->head.rm_name, error, std::strerror(error));
    give_up(mgr);
}

void retry_connect_to_rm(sched_arg arg, sched_arg) {
    auto *mgr = reinterpret_cast<rsrc_mgr_ctrl_t *>(arg);
    // Must be cleared before connect_to_rm, or schedule_retry would take this finished timer for a
    // pending one and the sequence would stop.
    mgr->rm_flags &= ~RMGR_RETRY_SCHEDULED;
    if (mgr->rm_flags & RMGR_CONNECTING) connect_to_rm(mgr);
}

// ---- Reading ----

void hub_read_resmon_soc(pv_uint32_t rm_id) {
    rsrc_mgr_ctrl_t *mgr = manager(rm_id);
    hubd_assert(mgr != nullptr && mgr->rm_fd >= 0, rm_id, 0, "manager connection");
    int rc = read_stream_soc(mgr->rm_fd, &mgr->rm_in_buf, &mgr->rm_in_size, &mgr->rm_in_len,
                             nullptr, STREAM_RM, XCB_RMRSP, kStreamMsgMax);
    if (rc < 0) {
        hub_connect_clean(mgr);
        return;
    }
    if (rc == 0) return;
    // After a protocol error further messages are still read, so that the stream drains and its
    // end is noticed, but they are discarded. The manager is told once, and the flag lasts until
    // hub_connect_clean.
    if (!(mgr->rm_flags & RMGR_PROTOCOL_ERROR)) {
        int code = parse_rsp_msg(mgr);
        if (code != 0) {
            // Negative results come from the segment handlers and become protocol codes for the
            // manager: -1 is sent as 300, -2 as 301 and other negative values as 399.
            if (code < 0)
                code = code == -1 ? RMPE_SEGMENT : code == -2 ? RMPE_EXHAUSTED : RMPE_OTHER;
            hub_queue_error_to_rm(mgr, static_cast<pv_uint32_t>(code));
            mgr->rm_flags |= RMGR_PROTOCOL_ERROR;
        }
    }
    std::free(mgr->rm_in_buf);
    mgr->rm_in_buf = nullptr;
    mgr->rm_in_size = mgr->rm_in_len = 0;
}

// Handles the packets in table order and stops at the first failure, so the packets before it have
// already taken effect. A message with no packets is good. When the header or the table itself is
// bad, *failed stays 0.
int parse_rm_message(rsrc_mgr_ctrl_t *mgr, const pv_uint8_t *m, pv_uint32_t length,
                     pv_uint32_t *failed) {
    *failed = 0;
    if (length < RMI_MSG_HDR_SIZE(0)) return RMPE_PKT_OFFSET;
    pv_uint32_t n = rd32(m, 8);
    // The table of packet offsets itself lies inside the message.
    if (static_cast<pv_uint64_t>(RMI_MSG_HDR_SIZE(0)) + 8ull * n > length) return RMPE_PKT_OFFSET;
    for (pv_uint32_t i = 0; i < n; ++i) {
        *failed = i;
        // Held in 64 bits so that the sums below cannot wrap: an offset of 0xfffffffe plus 4 would
        // be 2 in 32 bits and pass the test.
        pv_uint64_t offset = rd32(m, 12 + 8 * static_cast<size_t>(i));
        if (offset + 4 > length) return RMPE_PKT_OFFSET;
        pv_uint32_t w0 = rd32(m, offset);
        pv_uint32_t plen = RMI_PKT_LENGTH(w0);
        if (offset + plen > length) return RMPE_PKT_LENGTH;
        const pv_uint8_t *pkt = m + offset;
        int rc;
        switch (RMI_PKT_KIND(w0)) {
            case RMI_PKT_NOTIFICATION:
                rc = hub_process_notify(mgr, pkt, plen);
                break;
            case RMI_PKT_RESPONSE:
                if (plen < sizeof(rmi_response_hdr_t))
                    rc = RMPE_BOUNDS;
                else
                    rc = rm_hooks.process_response != nullptr
                             ? rm_hooks.process_response(mgr, pkt, plen)
                             : 0;
                break;
            default:
                rc = RMPE_PKT_KIND;
        }
        if (rc != 0) return rc;
    }
    return 0;
}

int parse_rsp_msg(rsrc_mgr_ctrl_t *mgr) {
    const auto *m = static_cast<const pv_uint8_t *>(mgr->rm_in_buf);
    pv_uint32_t failed = 0;
    int rc = parse_rm_message(mgr, m, mgr->rm_in_len, &failed);
    // Called after a failure too, because earlier packets of the same message may have completed
    // responses.
    if (ctrl_loop_hooks.complete_responses != nullptr) ctrl_loop_hooks.complete_responses();
    // Positive codes mean that the message was malformed, which is worth a dump and a log entry.
    // Negative ones report trouble with the segment and are left to the caller.
    if (rc > 0) {
        std::string dump = dump_message(m, mgr->rm_in_len);
        log_err(2, HUBD_WHERE, kMsgBadMessage, mgr->head.rm_name, static_cast<int>(failed), rc,
                dump.c_str());
    }
    return rc;
}

// ---- Ending a connection ----

void hub_connect_clean(rsrc_mgr_ctrl_t *mgr) {
    hubd_assert(mgr->rm_fd >= 0, mgr->head.rm_ID, 0, "clean-up of a closed manager connection");
    if (trc_on(TRC_RMCTRL))
        tr_record_printf_1(HUBD_TRC, "rmctrl: connection to %s ends, fd %d\n", mgr->head.rm_name,
                           mgr->rm_fd);
    mgr->rm_flags &= ~(RMGR_CONNECTED | RMGR_READY | RMGR_PROTOCOL_ERROR);
    if (mgr->rm_shm != nullptr) {
        shm_del_shm_seg(static_cast<shm_seg_t *>(mgr->rm_shm), true);
        mgr->rm_shm = nullptr;
    }
    std::free(mgr->rm_in_buf);
    mgr->rm_in_buf = nullptr;
    mgr->rm_in_size = mgr->rm_in_len = 0;
    process_disconnect(mgr);
    // The descriptor has to leave the select sets while it is still open and rm_fd still names it.
    // Setting rm_fd to -1 afterwards makes connect_to_rm create a new socket.
    if (mgr->rm_flags & RMGR_STALLED) {
        free_write_select(mgr->rm_fd);
        mgr->rm_flags &= ~RMGR_STALLED;
    }
    if (FD_ISSET(mgr->rm_fd, &read_select_mask)) free_read_select(mgr->rm_fd);
    close(mgr->rm_fd);
    mgr->rm_fd = -1;
    auto *list = static_cast<rm_ident_list *>(mgr->rm_ident_pending);
    // An identification that arrived during the old connection shows that the manager has already
    // restarted, so it is connected to without a start command. One record is used up per
    // clean-up, and the list is freed with its last one.
    if (list != nullptr && list->head != nullptr) {
        rm_ident_conn_t *c = list->head;
        list->head = c->next;
        if (list->head == nullptr) list->tail = nullptr;
        --list->count;
        drop_ident(c);
        if (list->head == nullptr) {
            std::free(list);
            mgr->rm_ident_pending = nullptr;
        }
        connect_to_rm(mgr);
        return;
    }
    hub_start_rm(mgr);
}

// RMGR_GONE lets this run once per outage: when hub_connect_clean has done it and the reconnect
// then fails, the call from give_up returns at once. A successful connect clears the flag.
void process_disconnect(rsrc_mgr_ctrl_t *mgr) {
    if (mgr->rm_flags & RMGR_GONE) return;
    mgr->rm_flags |= RMGR_GONE;
    if (trc_on(TRC_RMCTRL))
        tr_record_printf_1(HUBD_TRC, "rmctrl: disconnect processing of %s\n", mgr->head.rm_name);
    rm_free_out_queue(mgr);
    if (rm_hooks.inst_change_state != nullptr) rm_hooks.inst_change_state(mgr, 1);
    if (rm_hooks.rm_gone != nullptr) rm_hooks.rm_gone(mgr);
    std::free(mgr->rm_bind_pending);
    mgr->rm_bind_pending = nullptr;
    // Comes last so that what the hooks above answered as manager-gone is completed in the same
    // pass.
    if (ctrl_loop_hooks.complete_responses != nullptr) ctrl_loop_hooks.complete_responses();
}
