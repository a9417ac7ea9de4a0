// The listener: accepts connections and reads each one's request whole,
// many at once and blocking on none, before the request is queued. A
// connection that sends nothing, or only part of its frame, so holds no
// worker and no ring slot; it holds one descriptor here, until its deadline
// or until a bound makes room for a newer connection.
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "cas_int.h"
#include "pvcasd_unit.h"

namespace {

long long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

void discard_error() {
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    cu_rel_error_1(e);
}

// A connection whose frame has not all come.
struct conn {
    int fd;
    unsigned uid;
    std::string address;  // the peer's bound name; empty when unbound
    long long accepted;   // monotonic ms
    pv_uint8_t head[4];
    std::size_t got = 0;     // bytes of the frame so far, its length word included
    pv_uint32_t length = 0;  // of the frame's body, once the length word is in
    pv_uint8_t *body = nullptr;
};

enum class progress { more, whole, failed };

// Reads what the connection has without waiting.
progress read_some(conn &c) {
    for (;;) {
        pv_uint8_t *to;
        std::size_t want;
        if (c.got < 4) {
            to = c.head + c.got;
            want = 4 - c.got;
        } else {
            if (c.body == nullptr) {
                c.length = cas__unencode_32int(c.head);
                // An empty or oversized frame cannot carry a request.
                if (c.length == 0 || c.length > CAS_FRAME_MAX) return progress::failed;
                c.body = static_cast<pv_uint8_t *>(std::malloc(c.length));
                if (c.body == nullptr) return progress::failed;
            }
            if (c.got == 4 + std::size_t(c.length)) return progress::whole;
            to = c.body + (c.got - 4);
            want = 4 + std::size_t(c.length) - c.got;
        }
        ssize_t n = recv(c.fd, to, want, MSG_DONTWAIT);
        if (n > 0) {
            c.got += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return progress::more;
        return progress::failed;  // the peer closed, or the socket failed
    }
}

class pending {
  public:
    explicit pending(const cas_listen_limits &limits) : limits_(limits) {}
    ~pending() {
        while (!conns_.empty()) drop(conns_.begin());
    }

    using iter = std::list<conn>::iterator;
    std::list<conn> &conns() { return conns_; }

    long long deadline(const conn &c) const {
        return c.accepted + (c.got == 0 ? limits_.first_bytes_ms : limits_.frame_ms);
    }

    // Room for one more connection of uid from address: the oldest
    // unfinished connection of the same uid, the same address, or of all,
    // goes first.
    void make_room(unsigned uid, const std::string &address) {
        while (count(by_uid_, uid) >= std::max<std::size_t>(limits_.per_uid, 1))
            drop(oldest([&](const conn &c) { return c.uid == uid; }));
        while (count(by_address_, address) >= std::max<std::size_t>(limits_.per_address, 1))
            drop(oldest([&](const conn &c) { return c.address == address; }));
        while (!conns_.empty() && conns_.size() >= limits_.total) drop(conns_.begin());
    }

    iter add(conn c) {
        ++by_uid_[c.uid];
        ++by_address_[c.address];
        conns_.push_back(std::move(c));
        return std::prev(conns_.end());
    }

    // Takes the connection out, its descriptor and body now the caller's.
    conn release(iter it) {
        conn c = *it;  // a copy: forget() still reads its keys
        forget(it);
        return c;
    }

    void drop(iter it) {
        if (it == conns_.end()) return;
        close(it->fd);
        if (it->body) {
            explicit_bzero(it->body, it->length);
            std::free(it->body);
        }
        forget(it);
    }

  private:
    template <typename M, typename K>
    static std::size_t count(const M &m, const K &k) {
        auto it = m.find(k);
        return it == m.end() ? 0 : it->second;
    }
    template <typename P>
    iter oldest(P p) {
        for (iter it = conns_.begin(); it != conns_.end(); ++it)
            if (p(*it)) return it;
        return conns_.end();
    }
    template <typename M, typename K>
    static void lower(M &m, const K &k) {
        auto it = m.find(k);
        if (--it->second == 0) m.erase(it);
    }
    void forget(iter it) {
        lower(by_uid_, it->uid);
        lower(by_address_, it->address);
        conns_.erase(it);
    }

    const cas_listen_limits &limits_;
    std::list<conn> conns_;  // oldest first
    std::map<unsigned, std::size_t> by_uid_;
    std::map<std::string, std::size_t> by_address_;
};

// A whole frame goes to the queue on a blocking descriptor again, as the
// worker's reply expects.
void hand_over(pending &set, pending::iter it, cas_queue_fn queue, void *arg) {
    conn c = set.release(it);
    int flags = fcntl(c.fd, F_GETFL);
    if (flags >= 0) fcntl(c.fd, F_SETFL, flags & ~O_NONBLOCK);
    sec_buffer_desc frame{static_cast<pv_int32_t>(c.length), c.body};
    if (queue(c.fd, 1, &frame, arg) != 0) {
        discard_error();
        close(c.fd);
        cas__wipe(&frame);
    }
}

// Reads what came; a whole frame is queued, a failed connection closed.
void advance(pending &set, pending::iter it, cas_queue_fn queue, void *arg) {
    switch (read_some(*it)) {
        case progress::more:
            break;
        case progress::whole:
            hand_over(set, it, queue, arg);
            break;
        case progress::failed:
            set.drop(it);
            break;
    }
}

// The peer's user and bound name; false when the kernel names no user.
bool identify(int fd, const sockaddr_un &peer, socklen_t len, conn *c) {
    ucred cred{};
    socklen_t clen = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) return false;
    c->uid = cred.uid;
    const std::size_t off = offsetof(sockaddr_un, sun_path);
    if (len > off) {
        std::size_t n = std::size_t(len) - off;
        if (n > sizeof peer.sun_path) n = sizeof peer.sun_path;
        c->address.assign(peer.sun_path, n);
        while (!c->address.empty() && c->address.back() == '\0') c->address.pop_back();
    }
    return true;
}

}  // namespace

void cas__listen(int server_fd, const cas_listen_limits &limits, cas_queue_fn queue, void *arg,
                 const std::atomic<int> *stop) {
    pending set(limits);
    long long accept_again = 0;  // out of descriptors: no accept before then
    std::vector<pollfd> fds;
    std::vector<pending::iter> at;
    for (;;) {
        if (stop->load(std::memory_order_acquire)) return;
        cu_set_no_error_1();
        long long now = now_ms(), wake = -1;
        fds.clear();
        at.clear();
        const bool accepting = now >= accept_again;
        fds.push_back({server_fd, short(accepting ? POLLIN : 0), 0});
        if (!accepting) wake = accept_again;
        for (auto it = set.conns().begin(); it != set.conns().end(); ++it) {
            fds.push_back({it->fd, POLLIN, 0});
            at.push_back(it);
            long long d = set.deadline(*it);
            if (wake < 0 || d < wake) wake = d;
        }
        int timeout = wake < 0 ? -1 : wake <= now ? 0 : int(std::min(wake - now, 1LL << 30));
        // poll, not select: descriptors need not stay below 1024.
        int n = poll(fds.data(), fds.size(), timeout);
        if (stop->load(std::memory_order_acquire)) return;
        if (n < 0) continue;
        // Finished connections leave before new ones count against the
        // bounds.
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents) advance(set, at[i - 1], queue, arg);
        }
        now = now_ms();
        for (auto it = set.conns().begin(); it != set.conns().end();) {
            auto next = std::next(it);
            if (set.deadline(*it) <= now) set.drop(it);
            it = next;
        }
        if (!(fds[0].revents & POLLIN)) continue;
        sockaddr_un peer{};
        socklen_t len = sizeof peer;
        int fd = accept4(server_fd, reinterpret_cast<sockaddr *>(&peer), &len,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                // Give the oldest unfinished connection up; with none, wait.
                if (set.conns().empty())
                    accept_again = now + 100;
                else
                    set.drop(set.conns().begin());
            }
            continue;
        }
        conn c{};
        c.fd = fd;
        c.accepted = now;
        if (!identify(fd, peer, len, &c)) {
            close(fd);
            continue;
        }
        set.make_room(c.uid, c.address);
        auto it = set.add(std::move(c));
        // The request is usually there already.
        advance(set, it, queue, arg);
    }
}
