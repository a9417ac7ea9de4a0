// libdov: reply handles, replies and the short status query of a subsystem.
#include <dov.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "definition.h"
#include "proto.h"

// Holds a copy of a request's header, so a reply can still be addressed and numbered after the
// caller has reused the request buffer.
struct dov_handle {
    dov::Header hdr;
};

namespace {

dov_handle g_handle;  // one request is served at a time
// The socket replies are sent from, -1 until send_fd first needs it; it is then kept for later
// replies.
int g_send_fd = -1;

// Status entries of the last dovstat query that did not fit the caller's
// buffer yet.
std::vector<dov::Entry> g_stat_entries;
// Index of the first entry not yet handed out. It never passes the size of g_stat_entries, so the
// subtraction in dovstat cannot wrap.
size_t g_stat_next = 0;
dov::Header g_stat_hdr;

constexpr int kSendTimeoutS = 10;
constexpr int kStatTimeoutMs = 10000;

// Creates the socket on first use and caches it. A failure is not cached, so the next reply tries
// again.
int send_fd() {
    if (g_send_fd >= 0) return g_send_fd;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A requester that stops reading must not hang the subsystem for good.
    timeval tv{kSendTimeoutS, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    g_send_fd = fd;
    return fd;
}

// Whether a datagram's sender is root (the master); the credentials come
// from the kernel, so nobody else can pass off a status reply.
bool from_root(msghdr &msg) {
    // The kernel attaches credentials only if the receiving socket has SO_PASSCRED set, which is
    // why both callers of recv_from_root set it before they send.
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
            ucred cred;
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            return cred.uid == 0;
        }
    }
    // A datagram without credentials counts as not from root.
    return false;
}

// The next reply of request seq on fd sent by root (the master or a
// subsystem), or -1 after timeout_ms.
ssize_t recv_from_root(int fd, dov::StatusReply *r, uint32_t seq, int timeout_ms) {
    // The deadline is fixed once, so datagrams that are dropped below or interrupted polls do not
    // lengthen the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0) return -1;
        int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        iovec iov{r, sizeof *r};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t got = recvmsg(fd, &msg, MSG_DONTWAIT);
        // The poll may have reported a datagram that can no longer be read; go back and wait for
        // the time that is left.
        if (got < 0) continue;
        // Dropped here are datagrams from other users, ones too short for a header, and late
        // replies to an earlier request, which carry another seq. Callers can therefore subtract
        // the header size from the result without going below zero.
        if (!from_root(msg) || got < static_cast<ssize_t>(sizeof r->hdr) ||
            std::memcmp(r->hdr.magic, dov::kMagic, 4) || r->hdr.seq != seq)
            continue;
        return got;
    }
}

// Asks the master for the short status and stores the answer in the g_stat variables for dovstat
// to hand out. On failure it returns -1 and leaves the entries of the previous query as they were.
int query_master(const char *subsys, int pid) {
    static unsigned counter = 0;
    unsigned n = ++counter;
    // An abstract address the kernel picks: no file to create, and so no
    // change of the daemon's umask while other threads may create files.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    sockaddr_un self;
    std::memset(&self, 0, sizeof self);
    self.sun_family = AF_UNIX;
    // Binding with only the address family as length is what makes Linux choose the abstract
    // address. The master ignores senders that have no address, so the bind must come before the
    // sendto.
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) < 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof(sa_family_t)) < 0) {
        close(fd);
        return -1;
    }
    dov::Header q;
    std::memset(&q, 0, sizeof q);
    std::memcpy(q.magic, dov::kMagic, 4);
    q.seq = n;
    q.kind = dov::kCmdStat;
    q.pid = pid;
    // With an empty name the master looks for the active subsystem whose process id is q.pid
    // instead.
    dov::set_field(q.subsys, sizeof q.subsys, subsys ? subsys : "");
    sockaddr_un addr;
    socklen_t len;
    int rc = -1;
    if (dov::make_addr(dov::kMasterPath, &addr, &len) &&
        sendto(fd, &q, sizeof q, 0, reinterpret_cast<sockaddr *>(&addr), len) ==
            static_cast<ssize_t>(sizeof q)) {
        dov::StatusReply r;
        ssize_t got = recv_from_root(fd, &r, n, kStatTimeoutMs);
        // A status of kind 0: any other, the master knows no such subsystem.
        if (got >= 0 && r.hdr.kind == 0) {
            // Only whole entries that really arrived are counted: the master sends a header and
            // two entries, heads and status line, so count is 2.
            size_t count = (static_cast<size_t>(got) - sizeof r.hdr) / sizeof(dov::Entry);
            g_stat_entries.assign(r.entries, r.entries + count);
            g_stat_next = 0;
            g_stat_hdr = r.hdr;
            rc = 0;
        }
    }
    close(fd);
    return rc;
}

// The request that dovsrqt is taking replies for.
int g_rqt_fd = -1;
std::string g_rqt_path;
uint32_t g_rqt_seq = 0;
constexpr int kReplyTimeoutMs = 30000;

// Ends the current request, if there is one. It copes with a half-finished rqt_open and can be
// called twice, since both the descriptor and the path are reset.
void rqt_close() {
    if (g_rqt_fd >= 0) close(g_rqt_fd);
    if (!g_rqt_path.empty()) unlink(g_rqt_path.c_str());
    g_rqt_fd = -1;
    g_rqt_path.clear();
}

// A named socket: the subsystem sends its replies to the path the master
// writes into the header. Only root's datagrams are taken from it.
int rqt_open() {
    static unsigned counter = 0;
    // The pid keeps processes apart and the counter keeps the requests of one process apart: the
    // first request of process 812 uses rqt.812.1. The path is stored before anything can fail, so
    // the caller must run rqt_close after an error.
    g_rqt_path = std::string(dov::kStateDir) + "/rqt." + std::to_string(getpid()) + "." +
                 std::to_string(++counter);
    sockaddr_un addr;
    socklen_t len;
    if (!dov::make_addr(g_rqt_path, &addr, &len)) return -1;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    g_rqt_fd = fd;
    int on = 1;
    // A socket file left by an earlier process with the same pid would make bind fail.
    unlink(g_rqt_path.c_str());
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) < 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&addr), len) < 0 ||
        chmod(g_rqt_path.c_str(), 0600) < 0)
        return -1;
    return 0;
}

}  // namespace

// Sends a request to a subsystem through the master and takes one reply per call. The caller
// starts with *cont at 3 and, while it comes back as one of the continued values, calls again with
// it unchanged to get the next reply. Only one request can be open at a time, because its socket
// and number are globals.
int dovsrqt(const char *host, const char *subsys, int pid, short reqlen, const void *request,
            short *replen, void *reply, int *start, int *cont) {
    if ((host && *host) || !replen || !reply || !cont || *replen < DOV_HEADER_SIZE ||
        (start && *start != 0))
        return -1;
    if (*cont == 3) {
        std::string name = subsys ? subsys : "";
        // reqlen counts the request without its header, so the bounds are the fixed part alone and
        // the fixed part plus DOV_MAX_DATA. The upper bound also keeps the copy into req below in
        // range.
        if (pid != 0 || !request || reqlen < DOV_REQUEST_SIZE - DOV_HEADER_SIZE ||
            reqlen > DOV_REQUEST_SIZE - DOV_HEADER_SIZE + DOV_MAX_DATA || !dov::valid_name(name))
            return -1;
        // A new request abandons an earlier one whose replies were not all taken.
        rqt_close();
        if (rqt_open() != 0) {
            rqt_close();
            return -1;
        }
        static uint32_t seq = 0;
        // Mixes pid and counter so that requests of different processes differ: pid 1000 gives
        // 4096000 after the shift, and its first request gets 4096001.
        g_rqt_seq = (static_cast<uint32_t>(getpid()) << 12) ^ ++seq;
        dov::Request req;
        std::memset(&req, 0, sizeof req);
        std::memcpy(req.hdr.magic, dov::kMagic, 4);
        req.hdr.seq = g_rqt_seq;
        req.hdr.kind = dov::kCmdRequest;
        dov::set_field(req.hdr.subsys, sizeof req.hdr.subsys, name);
        // The caller's data starts at the object type; the header in front of it is built here.
        std::memcpy(&req.objtype, request, static_cast<size_t>(reqlen));
        size_t size = DOV_HEADER_SIZE + static_cast<size_t>(reqlen);
        sockaddr_un addr;
        socklen_t len;
        if (!dov::make_addr(dov::kMasterPath, &addr, &len) ||
            sendto(g_rqt_fd, &req, size, 0, reinterpret_cast<sockaddr *>(&addr), len) !=
                static_cast<ssize_t>(size)) {
            rqt_close();
            return -1;
        }
    } else if ((*cont != DOV_CONTINUED && *cont != DOV_STATUS_CONTINUED) || g_rqt_fd < 0) {
        return -1;
    }
    dov::StatusReply r;
    ssize_t got = recv_from_root(g_rqt_fd, &r, g_rqt_seq, kReplyTimeoutMs);
    if (got < 0) {
        rqt_close();
        return -1;
    }
    // A reply longer than the caller's buffer is cut to *replen, and the rest of that datagram is
    // lost. At least the header is always copied, as both lengths were checked against it.
    size_t n = static_cast<size_t>(got) < static_cast<size_t>(*replen)
                   ? static_cast<size_t>(got)
                   : static_cast<size_t>(*replen);
    std::memcpy(reply, &r, n);
    *replen = static_cast<short>(n);
    *cont =
        r.hdr.kind == DOV_CONTINUED || r.hdr.kind == DOV_STATUS_CONTINUED ? r.hdr.kind : DOV_END;
    // While more replies are due, the socket must stay open for the next call.
    if (*cont == DOV_END) rqt_close();
    return 0;
}

// Checks the magic and keeps the header for dovsrpy. The buffer must hold at least a whole header.
// The handle is the same static object each time, so a second call replaces the request that the
// first one returned.
dov_handle *dovrrqs(const void *request) {
    if (!request) return nullptr;
    const auto *h = static_cast<const dov::Header *>(request);
    if (std::memcmp(h->magic, dov::kMagic, 4) != 0) return nullptr;
    std::memcpy(&g_handle.hdr, h, sizeof g_handle.hdr);
    return &g_handle;
}

// Sends one reply to the requester. size includes the header, and the first bytes of the caller's
// buffer are overwritten with the saved one, so the reply's own content must start after it.
int dovsrpy(dov_handle *handle, void *reply, int size, int continuation) {
    if (!handle || !reply || size < DOV_HEADER_SIZE ||
        size > static_cast<int>(sizeof(dov::StatusReply)) || continuation < 0 || continuation > 2)
        return -1;
    auto *hdr = static_cast<dov::Header *>(reply);
    // Copying the request's header returns its seq, by which the requester recognises the reply.
    // The address comes from the reply field, which the master fills with the sender's real path
    // before it forwards a request.
    std::memcpy(hdr, &handle->hdr, sizeof *hdr);
    hdr->kind = static_cast<int16_t>(continuation);
    sockaddr_un addr;
    socklen_t len;
    if (!dov::make_addr(dov::field(handle->hdr.reply, sizeof handle->hdr.reply), &addr, &len))
        return -1;
    int fd = send_fd();
    if (fd < 0) return -1;
    ssize_t n;
    do {
        n = sendto(fd, reply, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr *>(&addr),
                   len);
    } while (n < 0 && errno == EINTR);
    return n == size ? 0 : -1;
}

// Hands out the short status in pieces that fit the caller's buffer. *cont at 3 makes a new query;
// it comes back as 1 while entries are left and as 0 after the last.
int dovstat(const char *host, const char *subsys, int pid, short *len, void *buf, int *cont) {
    if ((host && *host) || !len || !buf || !cont || *len < DOV_HEADER_SIZE) return -1;
    if (*cont == 3) {
        if (query_master(subsys, pid) != 0) return -1;
    } else if (*cont == 0) {
        // The last piece was already delivered, so there is nothing to continue.
        return -1;
    }
    // With room for one entry and two stored, the first call returns the column heads and *cont 1,
    // the second the status line and *cont 0.
    size_t room = (static_cast<size_t>(*len) - DOV_HEADER_SIZE) / sizeof(dov::Entry);
    size_t left = g_stat_entries.size() - g_stat_next;
    size_t n = left < room ? left : room;
    auto *out = static_cast<char *>(buf);
    // Every piece starts with the header again, so the caller can read each one in the same way.
    std::memcpy(out, &g_stat_hdr, sizeof g_stat_hdr);
    std::memcpy(out + DOV_HEADER_SIZE, g_stat_entries.data() + g_stat_next, n * sizeof(dov::Entry));
    g_stat_next += n;
    *len = static_cast<short>(DOV_HEADER_SIZE + n * sizeof(dov::Entry));
    *cont = g_stat_next < g_stat_entries.size() ? 1 : 0;
    return 0;
}
