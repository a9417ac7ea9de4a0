#include "net/stream.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <pv/hubcp_format.h>
#include <pv/pmsg_conn.h>
#include <pv/pmsg_hubcp.h>

#include <cstring>

namespace {

constexpr pv_uint32_t kFirstBuffer = 512;
constexpr int kMaxIov = 16;
constexpr int kListenBacklog = 128;
constexpr int kMsgBadClientMessage = 37;  // 2610-204

const stream_syscalls system_calls = {::read, ::writev};
const stream_syscalls *calls = &system_calls;

bool io_traced() { return trc_level(TRC_RMCTRL) > 1 || trc_level(TRC_CCI) >= 2; }

// A refused client message: the connection ends, the daemon goes on.
int refuse(bool client, int defect) {
    if (client) log_err(2, HUBD_WHERE, kMsgBadClientMessage, defect);
    return -1;
}

// The message trace takes a block; the read buffer is lent to one on the
// stack for the copy.
void trace_read_message(void *buffer, pv_uint32_t length, pv_uint8_t kind, int fd) {
    alignas(xcb) unsigned char room[sizeof(xcb) + sizeof(xcb_entry)] = {};
    xcb *block = reinterpret_cast<xcb *>(room);
    std::memcpy(block->eye, "0BCX", 4);
    block->kind = kind;
    block->total_length = length;
    block->used = block->allocated = 1;
    block->entry[0] = {0, buffer, length};
    dump_msg(block, static_cast<pv_uint32_t>(fd));
}

}  // namespace

void stream_set_syscalls(const stream_syscalls *c) { calls = c != nullptr ? c : &system_calls; }

int read_stream_soc(int fd, void **buffer, pv_uint32_t *size, pv_uint32_t *received, int *convert,
                    stream_kind kind, pv_uint8_t msg_kind, pv_uint32_t max_length) {
    const bool client = convert != nullptr;
    // A client message holds at least the header and one item offset; the
    // conversion and the session's checks read that far.
    const pv_uint32_t min_length = client ? HUBCP_MIN_HDR_LEN : kStreamPrefix;
    for (;;) {
        if (*buffer == nullptr) {
            *buffer = hubd_malloc(kFirstBuffer);
            *size = kFirstBuffer;
            *received = 0;
        }
        auto *bytes = static_cast<unsigned char *>(*buffer);
        auto *prefix = static_cast<pv_pmsg_header_t *>(*buffer);
        pv_uint32_t goal = *received < kStreamPrefix ? kStreamPrefix : prefix->pv_pmsg_length;
        size_t want = goal - *received;
        ssize_t got = calls->read(fd, bytes + *received, want);
        int error = errno;
        if (io_traced())
            tr_record_values_32_1(HUBD_TRC, 307, 4, static_cast<pv_uint32_t>(fd),
                                  static_cast<pv_uint32_t>(got), static_cast<pv_uint32_t>(error),
                                  static_cast<pv_uint32_t>(kind));
        if (got == 0) return -1;
        if (got < 0) return error == EAGAIN || error == EWOULDBLOCK ? 0 : -1;

        pv_uint32_t before = *received;
        *received += static_cast<pv_uint32_t>(got);
        if (*received >= kStreamPrefix) {
            if (before < kStreamPrefix && client) {
                if (pv_pmsg_cnv_required_1(prefix, convert) != 0)
                    return refuse(client, STREAM_BAD_CONVERT);
            }
            pv_uint32_t length = prefix->pv_pmsg_length;
            if (length < min_length) return refuse(client, STREAM_BAD_SHORT);
            if (length > max_length) return refuse(client, STREAM_BAD_LONG);
            if (*received == length) {
                if (client && *convert != 0 &&
                    (pv_pmsg_convert_hubcp_hdr_1(*buffer, 0) != 0 ||
                     pv_pmsg_convert_hubcp_commands_1(*buffer) != 0))
                    return refuse(client, STREAM_BAD_CONVERT);
                if (trc_on(TRC_MSGS)) trace_read_message(*buffer, length, msg_kind, fd);
                return 1;
            }
            if (length > *size) {
                pv_uint32_t grown = (length + 3u) & ~3u;
                *buffer = hubd_realloc(*buffer, grown);
                *size = grown;
            }
        }
        if (static_cast<size_t>(got) < want) return 0;
    }
}

namespace {

// The outcome of a failed writev.
int write_failed(int error, stream_kind kind) {
    if (error == EAGAIN) return 1;
    if (pmsg_conn_lost_on_write(error)) return -1;
    // A client's socket failing in an unforeseen way is that client's
    // trouble: its connection ends, the daemon serves the others.
    if (kind == STREAM_CLIENT) {
        log_syscall_err(HUBD_WHERE, "writev", error);
        return -1;
    }
    log_syscall_exit(HUBD_WHERE, "writev", error);
}

// An xcb fully written leaves the queue.
void retire(xcb **head, xcb *x, stream_written *done) {
    *head = x->next;
    if ((x->flags & XCB_KEEP) == 0) {
        if (done != nullptr) done->freed += xcb_footprint(x);
        free_xcb(x);
        return;
    }
    x->next = nullptr;
    x->written = 0;
    x->flags = static_cast<pv_uint8_t>(x->flags & ~XCB_TRACED);
    if ((x->kind == XCB_CMDLIST || x->kind == XCB_MCMDLIST) && x->owner != nullptr)
        static_cast<ctb *>(x->owner)->flags &= ~CTB_CMD_WRITING;
}

// Bytes of x not yet written, from its entries.
size_t unwritten(const xcb *x) {
    size_t sum = 0;
    for (int i = 0; i < x->used; ++i) sum += x->entry[i].length;
    return sum - x->written;
}

// Adds the unwritten entries of x to iov (at most kMaxIov in all); the first
// one may be the tail of an entry cut by an earlier short write.
void gather(const xcb *x, iovec *iov, int *n, size_t *asked) {
    pv_uint32_t skip = x->written;
    int i = 0;
    while (i < x->used && skip >= x->entry[i].length) skip -= x->entry[i++].length;
    for (; i < x->used && *n < kMaxIov; ++i, skip = 0) {
        if (x->entry[i].length == 0) continue;
        iov[*n].iov_base = static_cast<char *>(x->entry[i].data) + skip;
        iov[*n].iov_len = x->entry[i].length - skip;
        *asked += iov[(*n)++].iov_len;
    }
}

}  // namespace

// One writev takes as many queued buffers as fit in its pieces: a message
// and the header written before it then reach the peer together, so its
// reader wakes once for both.
pv_uint64_t xcb_footprint(const xcb *x) {
    pv_uint64_t n = sizeof(xcb) + pv_uint64_t{x->allocated} * sizeof(xcb_entry);
    for (int i = 0; i < x->allocated; ++i) n += x->entry[i].capacity;
    return n;
}

int write_stream_soc(int fd, xcb **head, stream_kind kind, stream_written *done) {
    if (done != nullptr) *done = {};
    while (*head != nullptr) {
        iovec iov[kMaxIov];
        int n = 0;
        size_t asked = 0;
        for (xcb *x = *head; x != nullptr && n < kMaxIov; x = x->next) {
            if (trc_on(TRC_MSGS) && (x->flags & XCB_TRACED) == 0) {
                dump_msg(x, static_cast<pv_uint32_t>(fd));
                x->flags |= XCB_TRACED;
            }
            gather(x, iov, &n, &asked);
        }
        if (n == 0) {
            // Nothing left but empty entries: the buffers are written.
            while (xcb *x = *head) {
                hubd_assert(x->written == x->total_length, x->written, x->total_length,
                            "xcb written length");
                if (x->written == 0) count_up(DC_MSGS_WRTN_STREAM);
                retire(head, x, done);
            }
            return 0;
        }
        ssize_t put = calls->writev(fd, iov, n);
        int error = errno;
        count_up(DC_WRITEV_STREAM);
        if (io_traced())
            tr_record_values_32_1(HUBD_TRC, 308, 5, static_cast<pv_uint32_t>(fd),
                                  static_cast<pv_uint32_t>(n), static_cast<pv_uint32_t>(put),
                                  static_cast<pv_uint32_t>(error), pv_uint32_t{(*head)->kind});
        if (put < 0) return write_failed(error, kind);
        // Nothing written of a non-empty request: no errno says why.
        if (put == 0) return write_failed(EIO, kind);
        if (done != nullptr) done->bytes += static_cast<pv_uint64_t>(put);
        // Share the written bytes out over the buffers in queue order.
        size_t left = static_cast<size_t>(put);
        while (xcb *x = *head) {
            size_t rest = unwritten(x);
            if (rest > 0 && left == 0) break;
            size_t take = rest < left ? rest : left;
            if (x->written == 0 && take > 0) {
                count_up(DC_MSGS_WRTN_STREAM);
                if (x->used > kMaxIov) count_up(DC_MAXD_WRTN_STREAM);
            }
            x->written += static_cast<pv_uint32_t>(take);
            left -= take;
            if (take < rest) break;
            hubd_assert(x->written == x->total_length, x->written, x->total_length,
                        "xcb written length");
            retire(head, x, done);
        }
        if (static_cast<size_t>(put) < asked) return 1;
    }
    return 0;
}

int make_Unix_server(const char *path, soc_callback callback, mode_t mode) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) log_syscall_exit(HUBD_WHERE, "socket", errno);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    size_t length = std::strlen(path);
    hubd_assert(length < sizeof address.sun_path, length, sizeof address.sun_path,
                "socket path length");
    std::memcpy(address.sun_path, path, length);
    auto bind_to = [&] {
        return bind(fd, reinterpret_cast<sockaddr *>(&address),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
    };
    int rc = bind_to();
    if (rc < 0 && errno == EADDRINUSE) {
        // The path of a daemon that ended without removing it.
        unlink(path);
        rc = bind_to();
    }
    if (rc < 0) log_syscall_exit(HUBD_WHERE, "bind", errno);
    if (chmod(path, mode) < 0) log_syscall_exit(HUBD_WHERE, "chmod", errno);
    int on = 1;
    if (ioctl(fd, FIONBIO, &on) < 0) log_syscall_exit(HUBD_WHERE, "ioctl", errno);
    if (listen(fd, kListenBacklog) < 0) log_syscall_exit(HUBD_WHERE, "listen", errno);
    set_read_select(fd, callback, static_cast<pv_uint32_t>(fd));
    return fd;
}
