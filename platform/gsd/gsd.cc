// gsd: the group services daemon stand-in.
//
//   gsd [-s] [-n NODE] [-g CPG_GROUP]
//
// Listens where the client library looks for its daemon (from the cluster
// name), takes each client's identity from SO_PEERCRED, and runs every
// request through the ordered stream of the corosync process group (or, with
// -s, a loop back to itself: one node, no corosync) into the protocol
// machine that every daemon of the cluster runs alike.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <pv/cu.h>

#include "bus.h"
#include "decode.h"
#include "machine.h"
#include "stream.h"

using namespace pv::gsd;
using Clock = std::chrono::steady_clock;

namespace {

// The handler does nothing but set this flag; run() tests it at the top of each pass and leaves in
// the ordinary way.
volatile sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

// One connection. in collects bytes until a whole frame is there, and out holds frames that the
// socket has not taken yet. The client is known by id and not by fd, because the kernel gives a
// closed fd's number to the next connection.
struct Client {
    int fd = -1;
    uint32_t id = 0;
    pid_t pid = 0;
    bool registered = false;
    std::string in;
    std::string out;
    ygs_responsiveness resp{};
    Clock::time_point next_ping{};
    // Set by the first ping that goes unanswered and left alone by later ones; it counts only
    // while ping_out is true.
    Clock::time_point ping_deadline{};
    bool ping_out = false;
    bool unresponsive = false;
    uint32_t ping_seq = 0;
};

// One thread does everything: run() polls the listening socket, the bus and the clients. A
// client's request is checked in frame(), sent over the bus and acted on only when the bus
// delivers it to stream_; the machine's answers come back through flush_machine() into the
// clients' out buffers. Registration and ping answers are handled here, without passing through
// the machine as requests.
class Daemon {
  public:
    bool init(bool solo, int node, const std::string &cpg_group);
    int run();

  private:
    void accept_client();
    void read_client(Client &c);
    void drop_client(uint32_t id, bool announce);
    void frame(Client &c, uint16_t type, const uint8_t *body, std::size_t len);
    void lose_clients();
    void flush_machine();
    // Client ids count up separately in each daemon, so node and pid are needed to make the name
    // unique in the cluster. Ids start at 1; run() uses conn(0) for timeouts, which belong to no
    // client.
    Conn conn(uint32_t id) const { return Conn{node_, id, pid_}; }
    void pings(Clock::time_point now);
    void queue_frame(Client &c, uint16_t type, const std::string &body);
    void welcome(Client &c);

    std::unique_ptr<Bus> bus_;
    Machine machine_;
    int listen_fd_ = -1;
    std::string sock_path_;
    std::map<uint32_t, Client> clients_;
    uint32_t next_id_ = 1;
    uint16_t node_ = 0;
    uint32_t pid_ = static_cast<uint32_t>(getpid());
    // Stays empty with the solo bus; welcome() then sends a table with no entries.
    std::vector<NodeAddr> nodes_;

    struct PendingTimer {
        Clock::time_point at;
        Timer t;
    };
    std::vector<PendingTimer> timers_;

    std::unique_ptr<Stream> stream_;  // the cluster's state, once the bus is up
};

// The order counts: the bus has to be open before its node number is known, the stream is built
// with that number, and the socket comes last, so that no client can connect to a daemon that
// failed to join.
bool Daemon::init(bool solo, int node, const std::string &cpg_group) {
    cu_cluster_info_t info;
    const char *override_path = std::getenv("YGSD_SUPP_SOCK");
    std::string cluster;
    // A node given with -n wins over the one from the cluster files. Missing cluster information
    // is tolerated when YGSD_SUPP_SOCK names the socket, since the cluster name only serves to
    // build the path.
    if (cu_get_cluster_info_1(&info) == 0) {
        cluster = info.cu_cluster_name;
        if (node < 0) node = info.cu_node_number;
    } else if (override_path == nullptr) {
        std::fprintf(stderr, "gsd: no cluster information (cluster files of this node)\n");
        return false;
    }
    // The bus delivers only in dispatch, once the stream below exists.
    Bus::Handlers h;
    h.deliver = [this](uint16_t f, const std::string &m) { stream_->deliver(f, m); };
    // confchg stays unset, which is allowed because both buses prefer confchg_daemons when it is
    // there.
    h.confchg_daemons = [this](const auto &m, const auto &l, const auto &j) {
        stream_->confchg(m, l, j);
    };
    if (solo) {
        bus_.reset(solo_bus(static_cast<uint16_t>(node < 0 ? 1 : node), h));
    } else {
        bus_.reset(cpg_bus(cpg_group, h));
        if (!bus_) {
            std::fprintf(stderr, "gsd: cannot join the corosync process group %s\n",
                         cpg_group.c_str());
            return false;
        }
        nodes_ = cmap_nodes();
    }
    // With corosync the number comes from corosync itself, so -n has an effect on the solo bus
    // only.
    node_ = bus_->node();
    Stream::Hooks hooks;
    hooks.send = [this](const std::string &m) { bus_->send(m); };
    hooks.drop_clients = [this] { lose_clients(); };
    hooks.flush = [this] { flush_machine(); };
    hooks.log = [](const std::string &line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    stream_ = std::make_unique<Stream>(Peer{node_, pid_}, machine_, std::move(hooks));

    std::string dir = "/var/pv/" + cluster + "/soc/pvzogs";
    sock_path_ = override_path ? override_path : dir + "/pvzogsdsocket";
    if (!override_path) {
        // Parents come before children, as mkdir makes one level at a time; directories that
        // already exist are fine.
        for (std::string d :
             {"/var/pv/" + cluster, "/var/pv/" + cluster + "/soc", dir, dir + "/pvzogs.clients"})
            if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) {
                std::fprintf(stderr, "gsd: mkdir %s: %s\n", d.c_str(), std::strerror(errno));
                return false;
            }
    }
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The terminator has to fit as well: with the 108 bytes that Linux gives sun_path, the longest
    // path is 107 characters.
    if (sock_path_.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, sock_path_.c_str(), sock_path_.size() + 1);
    // A socket file left by an earlier run would make bind fail with EADDRINUSE.
    unlink(sock_path_.c_str());
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listen_fd_, 64) != 0) {
        std::fprintf(stderr, "gsd: cannot listen on %s: %s\n", sock_path_.c_str(),
                     std::strerror(errno));
        return false;
    }
    // Connecting to a Unix socket takes write permission on its file, and bind made the file
    // subject to the umask.
    chmod(sock_path_.c_str(), 0666);
    return true;
}

// Only appends to the buffer; run() does the writing. The header's length has 16 bits, so a body
// must stay below 65536 bytes.
void Daemon::queue_frame(Client &c, uint16_t type, const std::string &body) {
    ygs_msg_hdr h{type, static_cast<uint16_t>(body.size())};
    c.out.append(reinterpret_cast<char *>(&h), sizeof h);
    c.out += body;
}

// The bytes of v as they lie in memory, padding included, so T has to be a plain struct without
// pointers or strings.
template <typename T>
std::string as_bytes(const T &v) {
    return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

void Daemon::welcome(Client &c) {
    ygs_node_number_body n{YGS_N_NODE_NUMBER, static_cast<int16_t>(node_), 0};
    queue_frame(c, YGS_N_NODE_NUMBER, as_bytes(n));
    // The adapter table goes in packages that stay inside one frame.
    const std::size_t per =
        (YGS_MAX_BODY - sizeof(ygs_adapter_info_head)) / sizeof(ygs_adapter_entry);
    std::vector<NodeAddr> nodes = nodes_;
    std::sort(nodes.begin(), nodes.end(), [](auto &x, auto &y) { return x.addr < y.addr; });
    // Rounds up, and sends one package even for an empty table. If per were 100, then 0 or 100
    // nodes would make 1 package and 101 nodes 2, the second with a single entry.
    int packages = static_cast<int>(std::max<std::size_t>(1, (nodes.size() + per - 1) / per));
    for (int p = 0; p < packages; ++p) {
        std::size_t first = p * per, last = std::min(nodes.size(), first + per);
        ygs_adapter_info_head h{};
        h.type = YGS_N_ADAPTER_INFO;
        // Each node is listed with one adapter, so the adapter and node counts are the same
        // number.
        h.number_of_configured_adapters = static_cast<int32_t>(nodes.size());
        h.number_of_configured_nodes = static_cast<int32_t>(nodes.size());
        h.new_number_of_configured_adapters = static_cast<int32_t>(nodes.size());
        h.number_of_packages = packages;
        h.package_number = p + 1;
        h.number_of_entries = static_cast<int32_t>(last - first);
        h.adapter_config_id = 1;
        std::string body = as_bytes(h);
        for (std::size_t i = first; i < last; ++i) {
            ygs_adapter_entry e{};
            e.ip_addr = nodes[i].addr;
            e.node_number = static_cast<int16_t>(nodes[i].node);
            e.configured = 1;
            e.number_of_adapters_in_node = 1;
            std::strncpy(e.interface_name, "eth0", sizeof e.interface_name);
            body += as_bytes(e);
        }
        queue_frame(c, YGS_N_ADAPTER_INFO, body);
    }
}

void Daemon::accept_client() {
    // Takes all waiting connections; the listening socket is non-blocking, so accept4 fails once
    // none is left and ends the loop.
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        if (!stream_->ready()) {
            // Not part of the cluster's state yet: the client retries.
            close(fd);
            continue;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            close(fd);
            continue;
        }
        Client c;
        c.fd = fd;
        c.id = next_id_++;
        c.pid = cred.pid;
        clients_[c.id] = std::move(c);
    }
}

// Destroys the Client, so a reference to it must not be used after this call. An id that is
// already gone is ignored.
void Daemon::drop_client(uint32_t id, bool announce) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    close(it->second.fd);
    bool registered = it->second.registered;
    clients_.erase(it);
    // A client that never registered has sent nothing into the stream, so there is nothing to take
    // back.
    if (announce && registered) bus_->send(event(kGone, conn(id), {}));
}

void Daemon::read_client(Client &c) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(c.fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            drop_client(c.id, true);
            return;
        }
        // Nothing more to read for now. poll reports the fd again if bytes remain.
        if (n < 0) break;
        c.in.append(buf, static_cast<std::size_t>(n));
    }
    // The id is copied because frame() may drop the client, and c with it; the loop therefore
    // looks the client up anew before each frame.
    uint32_t id = c.id;
    while (clients_.count(id)) {
        Client &cc = clients_[id];
        if (cc.in.size() < sizeof(ygs_msg_hdr)) return;
        ygs_msg_hdr h;
        std::memcpy(&h, cc.in.data(), sizeof h);
        // An incomplete frame stays in the buffer until a later read brings the rest; several
        // complete ones are handled in one call.
        if (cc.in.size() < sizeof h + h.length) return;
        std::string body = cc.in.substr(sizeof h, h.length);
        cc.in.erase(0, sizeof h + h.length);
        frame(cc, h.type, reinterpret_cast<const uint8_t *>(body.data()), body.size());
    }
}

void Daemon::frame(Client &c, uint16_t type, const uint8_t *body, std::size_t len) {
    std::optional<Request> r = decode_request(type, body, len);
    // A malformed frame, a second registration or a request before the
    // registration ends this client, never the daemon.
    if (!r || (type == YGS_INIT_MSG) == c.registered) {
        std::fprintf(stderr, "gsd: malformed frame (type %u, %zu bytes) from pid %d; closing it\n",
                     static_cast<unsigned>(type), len, static_cast<int>(c.pid));
        drop_client(c.id, true);
        return;
    }
    if (type == YGS_INIT_MSG) {
        c.registered = true;
        c.resp = r->init.resp;
        // Pings run only for type 1 with an interval above 0, and the first is due one full
        // interval after the registration.
        if (c.resp.type == 1 && c.resp.interval > 0) {
            c.next_ping = Clock::now() + std::chrono::seconds(c.resp.interval);
        }
        welcome(c);
        return;
    }
    if (type == YGS_RESPONSIVENESS_MSG) {
        c.ping_out = false;
        // Only the change back is announced, with a byte of 1; pings() announces the opposite with
        // 0. An ordinary answer causes no traffic on the bus.
        if (c.unresponsive) {
            c.unresponsive = false;
            bus_->send(event(kResponsive, conn(c.id), std::string(1, '\1')));
        }
        return;
    }
    // The decoded record served as a check only; what travels is the type in 2 bytes and the body
    // as it came, so a body of 10 bytes makes a payload of 12.
    std::string payload(2, '\0');
    std::memcpy(&payload[0], &type, 2);
    payload.append(reinterpret_cast<const char *>(body), len);
    bus_->send(event(kRequest, conn(c.id), payload));
}

void Daemon::pings(Clock::time_point now) {
    for (auto &[id, c] : clients_) {
        if (!c.registered || c.resp.type != 1 || c.resp.interval == 0) continue;
        // Announced once: unresponsive stays set until an answer arrives, while pings go on so
        // that the client can still recover.
        if (c.ping_out && now >= c.ping_deadline && !c.unresponsive) {
            c.unresponsive = true;
            bus_->send(event(kResponsive, conn(c.id), std::string(1, '\0')));
        }
        if (now >= c.next_ping) {
            ygs_ping_body p{};
            p.type = YGS_N_RESPONSIVENESS;
            p.resp = c.resp;
            p.token.sequence_number = ++c.ping_seq;
            queue_frame(c, YGS_N_RESPONSIVENESS, as_bytes(p));
            // Only the first unanswered ping starts the limit. With an interval of 10 s and a
            // limit of 25 s, a ping at 10 sets the deadline to 35, and those at 20 and 30 leave it
            // there; moving it each time would mean never reaching it.
            if (!c.ping_out)
                c.ping_deadline = now + std::chrono::seconds(c.resp.response_time_limit);
            c.ping_out = true;
            c.next_ping = now + std::chrono::seconds(c.resp.interval);
        }
    }
}

void Daemon::flush_machine() {
    for (Output &o : machine_.take_outputs()) {
        // The machine's output also names clients of other daemons; only frames for clients of
        // this very process are kept, the pid telling it from another daemon on the same node.
        if (o.to.node != node_ || o.to.pid != pid_) continue;
        auto it = clients_.find(o.to.id);
        if (it == clients_.end()) continue;
        it->second.out.append(reinterpret_cast<const char *>(o.frame.data()), o.frame.size());
    }
    // The seconds count from now on this daemon's steady clock, so changes of the wall clock do
    // not move them.
    for (Timer &t : machine_.take_timers())
        timers_.push_back({Clock::now() + std::chrono::seconds(t.seconds), t});
}

// Our state lost a round: every client's memberships end (announced
// through the stream, so that the winners drop them as well), and the time
// limits of the lost state are void.
void Daemon::lose_clients() {
    // The ids are collected first because drop_client() erases from the map being walked.
    std::vector<uint32_t> ids;
    for (auto &[id, c] : clients_) ids.push_back(id);
    for (uint32_t id : ids) drop_client(id, true);
    timers_.clear();
}

// One pass sends due pings and timeouts, waits in poll, then serves the bus, new connections,
// client input and client output in that order. Returns 0 after a signal and 1 when poll or the
// bus fails.
int Daemon::run() {
    while (!g_stop) {
        auto now = Clock::now();
        pings(now);
        for (std::size_t i = 0; i < timers_.size();) {
            if (timers_[i].at <= now) {
                const Timer &t = timers_[i].t;
                // Payload: 4 bytes of seq, 2 of phase, then the group name, so a group called db
                // gives 8 bytes. An expired timer is removed even when no state is held and
                // nothing is sent.
                std::string p(6, '\0');
                std::memcpy(&p[0], &t.seq, 4);
                std::memcpy(&p[4], &t.phase, 2);
                if (stream_->holds_state()) bus_->send(event(kTimeout, conn(0), p + t.group));
                timers_.erase(timers_.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
        std::vector<pollfd> fds;
        // The positions are fixed: 0 is the listening socket, 1 the bus, and i + 2 the client
        // ids[i]. Clients accepted later in the pass are not in ids and wait for the next one.
        fds.push_back({listen_fd_, POLLIN, 0});
        fds.push_back({bus_->fd(), POLLIN, 0});
        std::vector<uint32_t> ids;
        for (auto &[id, c] : clients_) {
            // POLLOUT is asked for only with output pending; an idle socket is nearly always
            // writable and would make poll return at once, over and over.
            fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
            ids.push_back(id);
        }
        // Pings and timers have no fd, so this bounds how late they are noticed, and also a stop
        // signal that lands just before poll.
        int wait_ms = 200;
        if (poll(fds.data(), fds.size(), wait_ms) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (fds[1].revents) {
            if (!bus_->dispatch()) {
                std::fprintf(stderr, "gsd: lost the corosync process group\n");
                return 1;
            }
        }
        if (fds[0].revents & POLLIN) accept_client();
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // Looked up again, since a client seen by poll may have been dropped earlier in this
            // pass.
            auto it = clients_.find(ids[i]);
            if (it == clients_.end()) continue;
            if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) read_client(it->second);
        }
        for (uint32_t id : ids) {
            auto it = clients_.find(id);
            if (it == clients_.end() || it->second.out.empty()) continue;
            Client &c = it->second;
            // Tried whether or not poll reported POLLOUT, so answers queued in this pass leave at
            // once. Of 100 bytes with 60 written, the other 40 stay for the next pass.
            ssize_t n = write(c.fd, c.out.data(), c.out.size());
            if (n > 0) {
                c.out.erase(0, static_cast<std::size_t>(n));
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                drop_client(id, true);
            }
        }
    }
    unlink(sock_path_.c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    bool solo = false;
    // -1 stands for no -n given; init() then picks the number.
    int node = -1;
    std::string group = "pvzogs";
    int opt;
    while ((opt = getopt(argc, argv, "sn:g:")) != -1) {
        switch (opt) {
            case 's':
                solo = true;
                break;
            case 'n':
                node = std::atoi(optarg);
                break;
            case 'g':
                group = optarg;
                break;
            default:
                std::fprintf(stderr, "usage: gsd [-s] [-n NODE] [-g GROUP]\n");
                return 2;
        }
    }
    // Writing to a client that has closed its end then returns EPIPE, which run() handles by
    // dropping that client, instead of killing the daemon.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    Daemon d;
    if (!d.init(solo, node, group)) return 1;
    return d.run();
}
