// libdov: reply handles, replies and the short status query of a subsystem.
#include <dov.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "proto.h"

struct dov_handle {
    dov::Header hdr;
};

namespace {

dov_handle g_handle;  // one request is served at a time
int g_send_fd = -1;

// Status entries of the last dovstat query that did not fit the caller's
// buffer yet.
std::vector<dov::Entry> g_stat_entries;
size_t g_stat_next = 0;
dov::Header g_stat_hdr;

constexpr int kSendTimeoutS = 10;
constexpr int kStatTimeoutMs = 10000;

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
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
            ucred cred;
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            return cred.uid == 0;
        }
    }
    return false;
}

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
    dov::set_field(q.subsys, sizeof q.subsys, subsys ? subsys : "");
    sockaddr_un addr;
    socklen_t len;
    int rc = -1;
    if (dov::make_addr(dov::kMasterPath, &addr, &len) &&
        sendto(fd, &q, sizeof q, 0, reinterpret_cast<sockaddr *>(&addr), len) ==
            static_cast<ssize_t>(sizeof q)) {
        dov::StatusReply r;
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kStatTimeoutMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
                if (left > 0 && errno == EINTR) continue;
                break;
            }
            iovec iov{&r, sizeof r};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t got = recvmsg(fd, &msg, MSG_DONTWAIT);
            if (got < 0) continue;
            if (!from_root(msg) || got < static_cast<ssize_t>(sizeof r.hdr) ||
                std::memcmp(r.hdr.magic, dov::kMagic, 4) || r.hdr.seq != n)
                continue;
            if (r.hdr.kind != 0) break;  // the master knows no such subsystem
            size_t count = (static_cast<size_t>(got) - sizeof r.hdr) / sizeof(dov::Entry);
            g_stat_entries.assign(r.entries, r.entries + count);
            g_stat_next = 0;
            g_stat_hdr = r.hdr;
            rc = 0;
            break;
        }
    }
    close(fd);
    return rc;
}

}  // namespace

dov_handle *dovrrqs(const void *request) {
    if (!request) return nullptr;
    const auto *h = static_cast<const dov::Header *>(request);
    if (std::memcmp(h->magic, dov::kMagic, 4) != 0) return nullptr;
    std::memcpy(&g_handle.hdr, h, sizeof g_handle.hdr);
    return &g_handle;
}

int dovsrpy(dov_handle *handle, void *reply, int size, int continuation) {
    if (!handle || !reply || size < DOV_HEADER_SIZE ||
        size > static_cast<int>(sizeof(dov::StatusReply)) || continuation < 0 || continuation > 2)
        return -1;
    auto *hdr = static_cast<dov::Header *>(reply);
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

int dovstat(const char *host, const char *subsys, int pid, short *len, void *buf, int *cont) {
    if ((host && *host) || !len || !buf || !cont || *len < DOV_HEADER_SIZE) return -1;
    if (*cont == 3) {
        if (query_master(subsys, pid) != 0) return -1;
    } else if (*cont == 0) {
        return -1;
    }
    size_t room = (static_cast<size_t>(*len) - DOV_HEADER_SIZE) / sizeof(dov::Entry);
    size_t left = g_stat_entries.size() - g_stat_next;
    size_t n = left < room ? left : room;
    auto *out = static_cast<char *>(buf);
    std::memcpy(out, &g_stat_hdr, sizeof g_stat_hdr);
    std::memcpy(out + DOV_HEADER_SIZE, g_stat_entries.data() + g_stat_next, n * sizeof(dov::Entry));
    g_stat_next += n;
    *len = static_cast<short>(DOV_HEADER_SIZE + n * sizeof(dov::Entry));
    *cont = g_stat_next < g_stat_entries.size() ? 1 : 0;
    return 0;
}
