// beatd: the topology services daemon stand-in.
//
//   beatd
//
// Serves the topology client's socket (BEAT_SERVER_SOCKET, with the domain
// name appended as the client does) and keeps the client, route and security
// segments and the semaphore set. Nodes and adapters come from corosync's
// node list (one adapter per node, adapter number = node number, one
// network); the live nodes are the members of the corosync process group
// "pvbeat", which every node's beatd joins.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <pv/beat_frames.h>

#include "bus.h"

using namespace pv::gsd;

namespace {

// Set by the signal handler and polled by Daemon::run. volatile sig_atomic_t is the type a handler
// may write to without racing the main flow.
volatile sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

// The largest request a client sends: header, a whole subscription group or
// the largest routed datagram; or an adapter notice, whose adapter number
// is also the count of zero bytes after the header.
constexpr uint32_t kMaxRequest =
    std::max<uint32_t>(sizeof(beat_request_hdr) + BEAT_MAX_ROUTED + sizeof(beat_subscription_group),
                       sizeof(beat_request_hdr) + BEAT_MAX_ADAPTERS);

// One event subscription of a client. The name identifies it within that client and is sent back
// in each event, so the client can tell its groups apart.
struct Subscription {
    // Taken from a fixed-size field that need not end in a zero byte.
    std::string name;
    // Bit mask tested in node_event: 1 for death, 2 for join, so 3 asks for both.
    uint32_t events;
    bool nodes;  // node events; otherwise adapter events
};

// State of one connection. The sockets are non-blocking, so requests can arrive in pieces and
// replies can leave in pieces; both wait here between rounds of the poll loop.
struct Client {
    int fd;
    // Bytes received that do not yet make a whole request; after the parse loop at most one
    // partial frame is left.
    std::string in;
    // Framed replies and events not yet accepted by the socket, in the order they were queued.
    std::string out;
    std::vector<Subscription> subs;
};

// Runs in one thread: init must succeed before run is called, and membership changes, client
// requests and writes all take turns in run's loop, so the members need no locks.
class Daemon {
  public:
    bool init();
    int run();

  private:
    void confchg(const std::vector<uint16_t> &members, const std::vector<uint16_t> &left,
                 const std::vector<uint16_t> &joined);
    void write_routes();
    void request(Client &c, const std::string &pkt);
    void reply(Client &c, const beat_packet_head &h, const std::string &msg);
    std::string config() const;
    void route_datagram(const std::string &data);
    void node_event(uint32_t kind, uint32_t event_bit, const std::vector<uint16_t> &changed);

    std::unique_ptr<Bus> bus_;
    std::string path_;
    int listen_fd_ = -1;
    int udp_fd_ = -1;
    // Keyed by file descriptor, which is how run finds the client again for each poll result.
    std::map<int, Client> clients_;
    std::vector<NodeAddr> nodes_;
    std::map<uint16_t, uint32_t> addr_;  // node -> address
    // The live nodes, as last reported by the process group. It can hold nodes that addr_ lacks,
    // so users look up both.
    std::set<uint16_t> members_;
    uint16_t node_ = 0;
    // Highest usable node number + 1, not a count of nodes: it sizes the route table and the node
    // event body.
    uint32_t max_nodes_ = 0;
    uint32_t route_seq_ = 0;
    beat_client_segment *client_seg_ = nullptr;
    beat_route_entry *routes_ = nullptr;
    int sem_ = -1;
};

// Reports errno, so it must be called before anything else can change it. Returns false so that
// init can return its result directly.
bool fail(const char *what) {
    std::fprintf(stderr, "beatd: %s: %s\n", what, std::strerror(errno));
    return false;
}

// Joins the group first, then creates the socket, then the segments, whose keys depend on the
// socket file. Any failure ends the start, and main then exits with 1.
bool Daemon::init() {
    path_ = BEAT_DEFAULT_SERVER_SOCKET;
    if (const char *p = std::getenv("BEAT_SERVER_SOCKET")) path_ = std::string(p).substr(0, 107);
    const char *dom = std::getenv("ZO_DOMAIN_NAME");
    if (dom == nullptr || !*dom) dom = std::getenv("ZO_SYSPAR_NAME");
    if (dom != nullptr && *dom) path_ = path_ + "." + dom;
    // Creates each parent directory in turn: /a/b/sock makes /a, then /a/b. Starting at 1 skips
    // the root slash. Results are ignored because a directory usually exists already; one that is
    // really absent makes bind fail below.
    for (std::size_t i = 1; i < path_.size(); ++i)
        if (path_[i] == '/') mkdir(path_.substr(0, i).c_str(), 0755);

    // Group messages are ignored; only membership changes matter. The lambda captures this, so the
    // Daemon must stay in place while the bus lives.
    Bus::Handlers h{[](uint16_t, const std::string &) {},
                    [this](const auto &m, const auto &l, const auto &j) { confchg(m, l, j); }};
    bus_.reset(cpg_bus("pvbeat", h));
    if (!bus_) {
        std::fprintf(stderr, "beatd: cannot join the corosync process group pvbeat\n");
        return false;
    }
    node_ = bus_->node();
    nodes_ = cmap_nodes();
    for (const NodeAddr &n : nodes_) {
        // Numbers outside the protocol's range get neither an address nor a route entry. With
        // nodes 1 and 3, max_nodes_ becomes 4 and entries 0 and 2 stay empty.
        if (n.node >= BEAT_MAX_NODES) continue;
        addr_[n.node] = n.addr;
        max_nodes_ = std::max<uint32_t>(max_nodes_, n.node + 1u);
    }

    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
    // A socket file left by an earlier run would make bind fail with EADDRINUSE.
    unlink(path_.c_str());
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listen_fd_, 64) != 0)
        return fail(path_.c_str());
    // Connecting needs write permission on the socket file, and the umask may have removed it at
    // bind; this lets every local user connect.
    chmod(path_.c_str(), 0666);
    udp_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);

    // The segments' keys come from the socket's own path, as the client's.
    key_t kg = ftok(path_.c_str(), BEAT_KEY_CLIENT), kh = ftok(path_.c_str(), BEAT_KEY_ROUTES);
    // ftok reads the status of the file, so the keys can only be made once bind has created the
    // socket.
    key_t kp = ftok(path_.c_str(), BEAT_KEY_SECURITY),
          ki = ftok(path_.c_str(), BEAT_KEY_SEMAPHORES);
    if (kg < 0 || kh < 0 || kp < 0 || ki < 0) return fail("ftok");
    int g = shmget(kg, sizeof(beat_client_segment), IPC_CREAT | 0644);
    // The size is at least one entry because a new segment of size zero is refused, which an empty
    // node list would otherwise ask for.
    int r = shmget(kh, std::max<std::size_t>(1, max_nodes_) * sizeof(beat_route_entry),
                   IPC_CREAT | 0644);
    int s = shmget(kp, BEAT_SECURITY_SEGMENT_SIZE, IPC_CREAT | 0644);
    sem_ = semget(ki, 2, IPC_CREAT | 0644);
    if (g < 0 || r < 0 || s < 0 || sem_ < 0) return fail("shmget/semget");
    client_seg_ = static_cast<beat_client_segment *>(shmat(g, nullptr, 0));
    routes_ = static_cast<beat_route_entry *>(shmat(r, nullptr, 0));
    if (client_seg_ == reinterpret_cast<void *>(-1) || routes_ == reinterpret_cast<void *>(-1))
        return fail("shmat");
    // Publishes the table even if no membership change follows. A change reported before the
    // segments were attached was only recorded in members_, and reaches clients through this call.
    write_routes();
    return true;
}

// Writer side of the semaphore protocol: wait until no reader holds
// semaphore 0 and raise semaphore 1 in one step, write, lower it again.
void Daemon::write_routes() {
    // SEM_UNDO has the kernel lower semaphore 1 if the daemon dies while writing, so readers are
    // not shut out for good. The unlock carries it too, which cancels the pending adjustment;
    // otherwise the exit would lower the semaphore a second time.
    sembuf lock[2] = {{0, 0, 0}, {1, 1, SEM_UNDO}};
    while (semop(sem_, lock, 2) != 0 && errno == EINTR) {
    }
    ++route_seq_;
    for (uint32_t n = 0; n < max_nodes_; ++n) {
        beat_route_entry &e = routes_[n];
        // Every entry is cleared first, so a node that left loses its old address. An entry that
        // stays zero, with count 0, is a node that is not configured or not live.
        std::memset(&e, 0, sizeof e);
        auto it = addr_.find(static_cast<uint16_t>(n));
        if (it == addr_.end() || !members_.count(static_cast<uint16_t>(n))) continue;
        e.sequence = route_seq_;
        e.count = 1;
        e.addresses[0] = it->second;
    }
    client_seg_->route_entries = max_nodes_;
    client_seg_->route_sequence = route_seq_;
    sembuf unlock{1, -1, SEM_UNDO};
    while (semop(sem_, &unlock, 1) != 0 && errno == EINTR) {
    }
}

// Builds the body as the head, one adapter per configured node in ascending node order, then one
// network. Nodes that are down are listed too: with nodes 1 and 3 configured, num_adapters is 2
// and max_nodes 4.
std::string Daemon::config() const {
    beat_config_head h{};
    h.local_node_number = static_cast<int16_t>(node_);
    h.max_nodes = max_nodes_;
    h.adapters_per_node = 1;
    h.num_adapters = static_cast<uint32_t>(addr_.size());
    h.num_networks = 1;
    std::string m(reinterpret_cast<const char *>(&h), sizeof h);
    for (auto [node, addr] : addr_) {
        beat_adapter a{};
        a.ip_address = addr;
        a.network = 0;
        std::strncpy(a.adapter_type, "ether", sizeof a.adapter_type);
        a.adapter_num = node;
        m.append(reinterpret_cast<const char *>(&a), sizeof a);
    }
    beat_network net{};
    std::strncpy(net.network_name, "knet", sizeof net.network_name);
    std::strncpy(net.network_type, "ether", sizeof net.network_type);
    m.append(reinterpret_cast<const char *>(&net), sizeof net);
    return m;
}

// Only queues the frame; run writes it. The leading length counts the header and body but not its
// own four bytes, the same convention as for requests.
void Daemon::reply(Client &c, const beat_packet_head &h, const std::string &msg) {
    uint32_t len = static_cast<uint32_t>(sizeof h + msg.size());
    c.out.append(reinterpret_cast<const char *>(&len), 4);
    c.out.append(reinterpret_cast<const char *>(&h), sizeof h);
    c.out += msg;
}

// Expects the head, node_count destination words, a length word and the payload. A malformed
// request is dropped without a reply, and a failed send is not reported either.
void Daemon::route_datagram(const std::string &d) {
    beat_route_head h;
    if (d.size() < sizeof h) return;
    std::memcpy(&h, d.data(), sizeof h);
    if (h.node_count < 1 || h.node_count > BEAT_MAX_NODES || h.port > 65535) return;
    std::size_t pos = sizeof h;
    // Dividing the bytes left, rather than multiplying the count, keeps the test free of overflow.
    // Two destinations need three words, so 12 bytes after the head; passing also guarantees that
    // the length word can be read.
    if ((d.size() - pos) / 4 < h.node_count + 1u) return;
    std::vector<uint32_t> nodes(h.node_count);
    std::memcpy(nodes.data(), d.data() + pos, 4 * nodes.size());
    pos += 4 * nodes.size();
    uint32_t len;
    std::memcpy(&len, d.data() + pos, 4);
    pos += 4;
    if (len > BEAT_MAX_ROUTED || len > d.size() - pos) return;
    for (uint32_t n : nodes) {
        auto it = addr_.find(static_cast<uint16_t>(n));
        // The lookup uses the number cut to 16 bits, so 65537 would find node 1; the range test
        // rejects it. Live membership is not required here, unlike for BEAT_GET_ROUTE.
        if (n > 0xffff || it == addr_.end()) continue;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(h.port));
        to.sin_addr.s_addr = it->second;
        sendto(udp_fd_, d.data() + pos, len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
}

// Handles one whole packet, without its length word. run has already checked that it holds at
// least a header, so the first copy needs no test.
void Daemon::request(Client &c, const std::string &pkt) {
    beat_request_hdr h;
    std::memcpy(&h, pkt.data(), sizeof h);
    std::string data = pkt.substr(sizeof h);
    beat_packet_head r{};
    switch (h.kind) {
        case BEAT_GET_CONFIG_INFO:
            r.kind = BEAT_CONFIGURATION_INFO;
            reply(c, r, config());
            break;
        case BEAT_SUBSCRIBE: {
            beat_subscription_group g;
            if (data.size() != sizeof g) break;
            std::memcpy(&g, data.data(), sizeof g);
            Subscription s{
                std::string(g.name, strnlen(g.name, sizeof g.name)), g.events,
                g.type == BEAT_NODE_SUBSCRIPTION || g.type == BEAT_ALL_NODES_SUBSCRIPTION};
            // Subscribing again under the same name replaces the old entry, so an event is not
            // sent twice for one name.
            std::erase_if(c.subs, [&](const Subscription &x) { return x.name == s.name; });
            c.subs.push_back(s);
            break;
        }
        case BEAT_UNSUBSCRIBE: {
            // The name ends at the first zero byte, at 32 bytes or at the end of the data,
            // whichever comes first. An unknown name removes nothing.
            std::string name(data.data(),
                             strnlen(data.data(), std::min<std::size_t>(data.size(), 32)));
            std::erase_if(c.subs, [&](const Subscription &x) { return x.name == name; });
            break;
        }
        case BEAT_GET_ROUTE: {
            r.kind = BEAT_ROUTE;
            uint32_t addrs[BEAT_ROUTE_ADDRESSES] = {};
            // For this request the header's length field carries the node number. A node that is
            // unknown or not live still gets an answer, with value 0 and zero addresses, so the
            // client is not left waiting.
            auto it = addr_.find(static_cast<uint16_t>(h.length));
            if (h.length <= 0xffff && it != addr_.end() &&
                members_.count(static_cast<uint16_t>(h.length))) {
                r.value = 1;
                addrs[0] = it->second;
            }
            reply(c, r, std::string(reinterpret_cast<const char *>(addrs), sizeof addrs));
            break;
        }
        case BEAT_DAEMON_ROUTING_REQUEST:
            route_datagram(data);
            break;
        case BEAT_CONFIGURE_ADAPTER:
        case BEAT_UNCONFIGURE_ADAPTER:
        case BEAT_SWAP_ADAPTERS:
            r.kind = BEAT_CONFIG_ADAPTER;
            r.value = 7;  // BEAT_NOT_SUPPORTED: the adapters are corosync's
            reply(c, r, {});
            break;
        case BEAT_ADAPTER_GRACE_REQ:
            r.kind = BEAT_ADAPTER_GRACE;
            r.value = 7;
            reply(c, r, {});
            break;
        default:
            break;  // notices and local adapter control: nothing to do here
    }
}

// The changed nodes only decide whether anything is sent; the body describes the whole current
// membership, so members_ must be updated before the call.
void Daemon::node_event(uint32_t kind, uint32_t event_bit, const std::vector<uint16_t> &changed) {
    if (changed.empty()) return;
    // One 32-bit word per node number, 1 for live. With max_nodes_ 4 and members 1 and 3 the words
    // are 0, 1, 0, 1.
    std::string nodes(4 * max_nodes_, '\0');
    for (uint16_t m : members_)
        if (m < max_nodes_) {
            uint32_t one = 1;
            std::memcpy(&nodes[4 * m], &one, 4);
        }
    // Adapter events list the member adapters: entries - 1, then address and
    // incarnation per adapter.
    std::string adapters;
    uint32_t count = 0;
    for (uint16_t m : members_) {
        auto it = addr_.find(m);
        if (it == addr_.end()) continue;
        uint32_t inc = 1;
        adapters.append(reinterpret_cast<const char *>(&it->second), 4);
        adapters.append(reinterpret_cast<const char *>(&inc), 4);
        ++count;
    }
    // Two adapters give 1 and a body of 4 + 2 * 8 = 20 bytes. None gives 0, as one does, and only
    // the body length, 4 against 12 bytes, tells them apart.
    uint32_t minus1 = count ? count - 1 : 0;
    adapters.insert(0, reinterpret_cast<const char *>(&minus1), 4);
    for (auto &[fd, c] : clients_) {
        for (const Subscription &s : c.subs) {
            if (!(s.events & event_bit)) continue;
            beat_packet_head h{};
            h.kind = s.nodes ? kind : kind - 3;  // node death 5 / join 6, adapter 2 / 3
            h.group_status = 1;
            std::strncpy(h.subscription_name, s.name.c_str(), sizeof h.subscription_name);
            reply(c, h, s.nodes ? nodes : adapters);
        }
    }
}

// The order matters: the set first, then the shared table, then the events, so a client woken by
// an event finds the new routes. If nodes left and joined at once, both events show the same final
// membership.
void Daemon::confchg(const std::vector<uint16_t> &members, const std::vector<uint16_t> &left,
                     const std::vector<uint16_t> &joined) {
    members_ = std::set<uint16_t>(members.begin(), members.end());
    // Still null when a change arrives before init has attached the segments.
    if (client_seg_) write_routes();
    node_event(BEAT_NODE_DEATH, 1, left);
    node_event(BEAT_NODE_JOIN, 2, joined);
}

// Returns 0 after a stop signal and 1 when poll fails or the process group is lost.
int Daemon::run() {
    while (!g_stop) {
        std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}, {bus_->fd(), POLLIN, 0}};
        // POLLOUT is asked for only while output waits; an idle socket is nearly always writable
        // and would make poll return at once, over and over.
        for (auto &[fd, c] : clients_)
            fds.push_back({fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        // The timeout bounds the delay when a signal lands between the test of g_stop and poll:
        // the loop looks again within half a second.
        if (poll(fds.data(), fds.size(), 500) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        // Runs before the clients are served, so events queued by confchg can go out in this same
        // round.
        if (fds[1].revents && !bus_->dispatch()) {
            std::fprintf(stderr, "beatd: lost the corosync process group\n");
            return 1;
        }
        if (fds[0].revents & POLLIN) {
            int fd;
            // Takes all waiting connections; the listening socket is non-blocking, so the loop
            // ends when none is left. New clients are first polled in the next round.
            while ((fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0)
                clients_[fd] = Client{fd, {}, {}, {}};
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            // Looked up by descriptor because the loop erases clients as it goes. Accepting
            // happens before this loop, so a descriptor closed here cannot be reused within the
            // round.
            auto it = clients_.find(fds[i].fd);
            if (it == clients_.end()) continue;
            Client &c = it->second;
            bool drop = false;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[16384];
                ssize_t n = read(c.fd, buf, sizeof buf);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) drop = true;
                if (n > 0) c.in.append(buf, static_cast<std::size_t>(n));
                // One read may bring several requests, or part of one; each complete one is
                // handled in order.
                while (!drop && c.in.size() >= 4) {
                    uint32_t len;
                    std::memcpy(&len, c.in.data(), 4);
                    // A length beyond any request, or short of a header,
                    // ends this client only.
                    if (len < sizeof(beat_request_hdr) || len > kMaxRequest) {
                        std::fprintf(stderr, "beatd: bad packet length %u; closing the client\n",
                                     len);
                        drop = true;
                        break;
                    }
                    // The rest has not arrived yet; the bytes stay in c.in until a later read. The
                    // bound above keeps 4 + len from overflowing.
                    if (c.in.size() < 4 + len) break;
                    std::string pkt = c.in.substr(4, len);
                    c.in.erase(0, 4 + len);
                    request(c, pkt);
                }
            }
            // Tried without waiting for POLLOUT, so a reply just queued usually leaves at once. A
            // short write keeps the remainder, and EAGAIN leaves everything for a later round.
            if (!drop && !c.out.empty()) {
                ssize_t n = write(c.fd, c.out.data(), c.out.size());
                if (n > 0) c.out.erase(0, static_cast<std::size_t>(n));
                if (n < 0 && errno != EAGAIN && errno != EINTR) drop = true;
            }
            if (drop) {
                close(c.fd);
                clients_.erase(it);
            }
        }
    }
    unlink(path_.c_str());
    return 0;
}

}  // namespace

int main() {
    // Writing to a client that has gone then fails with EPIPE, which drops that client, instead of
    // killing the daemon.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    Daemon d;
    if (!d.init()) return 1;
    return d.run();
}
