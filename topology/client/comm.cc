// Communication with the topology services daemon: initialisation, request
// and reply packets, the shared memory segments and the operations built
// directly on them.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "beat_state.h"

static_assert(sizeof(Beat_Adapter) == sizeof(beat_adapter), "adapter");
static_assert(offsetof(Beat_Adapter, Beat_adapter_num) == offsetof(beat_adapter, adapter_num),
              "adapter number");
static_assert(sizeof(Beat_Network) == sizeof(beat_network), "network");
static_assert(sizeof(Beat_Source_Route) == sizeof(((beat_route_entry *)nullptr)->addresses),
              "route");
static_assert(sizeof(Beat_Subscription_Group) == sizeof(beat_subscription_group),
              "subscription group");
static_assert(offsetof(Beat_Subscription_Group, Beat_num_adapters) ==
                  offsetof(beat_subscription_group, count),
              "subscription count");
static_assert(offsetof(Beat_Subscription_Group, Beat_adapter_list) ==
                  offsetof(beat_subscription_group, list),
              "subscription list");
static_assert(sizeof(Beat_Security_Status) == sizeof(beat_security_status), "security status");
static_assert(sizeof(Beat_Key_Cache) == sizeof(beat_key_cache), "key cache");

namespace beat {

State &state() {
    static State *s = new State;  // lives until exit: beat_exit runs from atexit
    return *s;
}

Beat_Rc fail(int error) {
    state().error = error;
    return Beat_Failure;
}

namespace {

int shmget_error(int e, bool client) {
    switch (e) {
        case EACCES:
            return 31;
        case EINVAL:
            return 32;
        case ENOENT:
            return 33;
        case ENOMEM:
            return 34;
        case ENOSPC:
            return client ? 35 : 36;
        case EMFILE:
            return client ? 36 : 35;
        default:
            return 36;
    }
}

int shmat_error(int e) {
    switch (e) {
        case EACCES:
            return 37;
        case EINVAL:
            return 38;
        case ENOENT:
            return 39;
        case ENOMEM:
            return 41;
        default:
            return 42;
    }
}

int semget_error(int e) {
    switch (e) {
        case EACCES:
            return 43;
        case EINVAL:
            return 44;
        case ENOENT:
            return 45;
        case ENOMEM:
            return 46;
        case ENOSPC:
            return 47;
        default:
            return 48;
    }
}

void detach(const void *&p) {
    if (p) shmdt(p);
    p = nullptr;
}

// Attaches the segments afresh (a later initialisation first lets go of
// the earlier attachments, so that a reconnecting client does not pile up
// mappings).
Beat_Rc init_shared_memory() {
    State &s = state();
    const void *c = s.client_seg, *r = s.routes, *p = s.security;
    detach(c);
    detach(r);
    detach(p);
    s.client_seg = nullptr;
    s.routes = nullptr;
    s.security = nullptr;
    s.route_entries = 0;
    key_t kg = ftok(s.server_sock_fname, BEAT_KEY_CLIENT);
    if (kg == -1) return fail(28);
    key_t kh = ftok(s.server_sock_fname, BEAT_KEY_ROUTES);
    if (kh == -1) return fail(29);
    key_t kp = ftok(s.server_sock_fname, BEAT_KEY_SECURITY);
    if (kp == -1) return fail(54);
    key_t ki = ftok(s.server_sock_fname, BEAT_KEY_SEMAPHORES);
    if (ki == -1) return fail(30);

    int g = shmget(kg, sizeof(beat_client_segment), 0);
    if (g < 0) return fail(shmget_error(errno, true));
    void *ga = shmat(g, nullptr, SHM_RDONLY);
    if (ga == reinterpret_cast<void *>(-1)) return fail(shmat_error(errno));
    s.client_seg = static_cast<const beat_client_segment *>(ga);
    uint32_t entries = std::min<uint32_t>(s.client_seg->route_entries, BEAT_MAX_NODES);
    int h = shmget(kh, std::max<std::size_t>(1, entries) * sizeof(beat_route_entry), 0);
    if (h < 0) return fail(shmget_error(errno, false));
    void *ha = shmat(h, nullptr, SHM_RDONLY);
    if (ha == reinterpret_cast<void *>(-1)) return fail(shmat_error(errno));
    s.routes = static_cast<const beat_route_entry *>(ha);
    s.route_entries = entries;
    int sp = shmget(kp, BEAT_SECURITY_SEGMENT_SIZE, 0);
    if (sp < 0) return fail(shmget_error(errno, false));
    void *pa = shmat(sp, nullptr, SHM_RDONLY);
    if (pa == reinterpret_cast<void *>(-1)) return fail(shmat_error(errno));
    s.security = static_cast<const uint8_t *>(pa);
    s.semid = semget(ki, 2, 0);
    if (s.semid < 0) return fail(semget_error(errno));
    return Beat_Success;
}

int config_receive_error(int sock_error) {
    switch (sock_error) {
        case Beat_Csock::kAddressFault:
            return 23;
        case Beat_Csock::kReadWouldBlock:
            return 24;
        case Beat_Csock::kClosed:
            return 16;
        default:
            return 27;
    }
}

Beat_Rc recv_config_info() {
    State &s = state();
    if (send(BEAT_GET_CONFIG_INFO, nullptr, 0) != Beat_Success) return Beat_Failure;
    char *raw = nullptr;
    int len = 0;
    if (s.sock->receive(&raw, len) != Beat_Success)
        return fail(config_receive_error(s.sock->Error()));
    std::unique_ptr<char[]> p(raw);
    uint32_t kind = 0xffffffffu;
    if (len >= 4) std::memcpy(&kind, p.get(), 4);
    if (kind != BEAT_CONFIGURATION_INFO) return fail(10);
    return take_configuration(p.get(), len);
}

void copy_path(char *to, const char *from) { std::snprintf(to, 108, "%s", from); }

}  // namespace

Beat_Rc send(uint32_t kind, const void *data, int length) {
    State &s = state();
    if (length < 0) return fail(4);
    // A request without data that carries a number is followed by that
    // many zero bytes.
    std::vector<char> pkt(sizeof(beat_request_hdr) + static_cast<std::size_t>(length), 0);
    beat_request_hdr h{};
    h.kind = kind;
    h.length = static_cast<uint32_t>(length);
    h.pid = static_cast<uint32_t>(s.pid);
    std::memcpy(pkt.data(), &h, sizeof h);
    if (data && length > 0)
        std::memcpy(pkt.data() + sizeof h, data, static_cast<std::size_t>(length));
    if (s.sock->send(pkt.data(), static_cast<int>(pkt.size())) == Beat_Success) return Beat_Success;
    switch (s.sock->Error()) {
        case Beat_Csock::kClosed:
            return fail(16);
        case Beat_Csock::kAddressFault:
            return fail(18);
        case Beat_Csock::kWriteWouldBlock:
            return fail(19);
        case Beat_Csock::kWriteInterrupted:
            return fail(20);
        case Beat_Csock::kWriteIO:
            return fail(21);
        default:
            return fail(22);
    }
}

Beat_Rc receive(std::unique_ptr<char[]> &packet, int &length, const timeval *limit) {
    State &s = state();
    if (limit) {
        s.sel->rd_zero();
        s.sel->wr_zero();
        s.sel->ex_zero();
        int fd = s.sock->socket();
        Beat_Rc rc;
        do {
            s.sel->rd_zero();
            s.sel->rd_set(fd);
            s.sel->timeout(*limit);
            rc = s.sel->wait();
        } while (rc != Beat_Success && s.sel->Error() == Beat_Select::kInterrupted);
        if (rc != Beat_Success) return fail(12);
        if (!s.sel->rd_isset(fd)) return fail(2);
    }
    char *raw = nullptr;
    if (s.sock->receive(&raw, length) != Beat_Success)
        return fail(s.sock->Error() == Beat_Csock::kClosed ? 16 : 12);
    packet.reset(raw);
    // Every reply and event has at least the 103-byte head.
    if (length < static_cast<int>(sizeof(beat_packet_head))) {
        packet.reset();
        return fail(10);
    }
    return Beat_Success;
}

Beat_Rc get_reply(uint32_t kind, std::unique_ptr<char[]> &packet, int &length,
                  const timeval *limit) {
    if (receive(packet, length, limit) != Beat_Success) return Beat_Failure;
    uint32_t got;
    std::memcpy(&got, packet.get(), 4);
    if (got != kind) {
        packet.reset();
        return fail(10);
    }
    return Beat_Success;
}

bool node_in_range(int node) { return node >= 0 && node < state().config.max_nodes; }
bool node_configured(int node) { return node_in_range(node) && state().node_table[node]; }
bool adapter_in_table(unsigned adapter) {
    const Configuration &c = state().config;
    return adapter <
               static_cast<unsigned>(c.max_nodes) * static_cast<unsigned>(c.adapters_per_node) &&
           adapter < BEAT_MAX_ADAPTERS;
}
bool adapter_configured(unsigned adapter) {
    return adapter_in_table(adapter) &&
           state().config.adapters[adapter].Beat_ip_address != 0xffffffffu;
}
int adapter_by_address(uint32_t address) {
    const Configuration &c = state().config;
    unsigned n = static_cast<unsigned>(c.max_nodes) * static_cast<unsigned>(c.adapters_per_node);
    for (unsigned a = 0; a < n && a < BEAT_MAX_ADAPTERS; ++a)
        if (c.adapters[a].Beat_ip_address != 0xffffffffu &&
            c.adapters[a].Beat_ip_address == address)
            return static_cast<int>(a);
    return -1;
}

}  // namespace beat

using namespace beat;

extern "C" {

Beat_Rc beat_init(void) {
    State &s = state();
    if (s.initialized) return Beat_Success;
    s.pid = getpid();
    copy_path(s.beat_server_socket, BEAT_DEFAULT_SERVER_SOCKET);
    if (const char *p = std::getenv("BEAT_SERVER_SOCKET")) copy_path(s.beat_server_socket, p);
    const char *dom = std::getenv("ZO_DOMAIN_NAME");
    if (!dom || !*dom) dom = std::getenv("ZO_SYSPAR_NAME");
    if (dom && *dom) {
        int n = std::snprintf(s.server_sock_fname, sizeof s.server_sock_fname, "%s.%s",
                              s.beat_server_socket, dom);
        // A cut-short path would name some other socket.
        if (n < 0 || n >= static_cast<int>(sizeof s.server_sock_fname)) return fail(15);
    } else {
        copy_path(s.server_sock_fname, s.beat_server_socket);
    }

    s.sock.reset(new (std::nothrow) Beat_Csock());
    if (!s.sock) return fail(17);
    switch (s.sock->Error()) {
        case 0:
            break;
        case Beat_Csock::kCreate:
            s.sock.reset();
            return fail(13);
        case Beat_Csock::kOption:
            s.sock.reset();
            return fail(14);
        case Beat_Csock::kConnect:
            s.sock.reset();
            return fail(15);
        default:
            s.sock.reset();
            return fail(12);
    }
    s.sel.reset(new (std::nothrow) Beat_Select());
    if (!s.sel) {
        s.sock.reset();
        return fail(17);
    }
    if (!s.exit_registered) {
        std::atexit(beat_exit);
        s.exit_registered = true;
    }
    if (init_shared_memory() != Beat_Success || recv_config_info() != Beat_Success) {
        s.sock.reset();
        s.sel.reset();
        return Beat_Failure;
    }
    init_node_table();
    s.initialized = true;
    return Beat_Success;
}

Beat_Rc beat_terminate(void) {
    State &s = state();
    if (s.initialized) {
        s.initialized = false;
        s.sock.reset();
        s.sel.reset();
    }
    return Beat_Success;
}

void beat_exit(void) { beat_terminate(); }

int beat_get_errno(void) { return state().error; }

Beat_Rc beat_get_socket_descriptor(int *fd) {
    BEAT_INIT();
    if (!fd) return fail(4);
    *fd = state().sock->socket();
    return Beat_Success;
}

namespace {

// Reads one route entry under the readers' semaphore: in one step count
// this reader and wait until the daemon is not writing.
Beat_Rc read_route(short node, Beat_Source_Route *route, short *count, bool daemon_test) {
    BEAT_INIT();
    State &s = state();
    if (!route || !count) return fail(4);
    // Bounded by both the configuration and the entries attached.
    if (node < 0 || node >= s.config.max_nodes || static_cast<uint32_t>(node) >= s.route_entries)
        return fail(4);
    sembuf lock[2] = {{0, 1, SEM_UNDO}, {1, 0, 0}};
    int rc;
    while ((rc = semop(s.semid, lock, 2)) != 0 && errno == EINTR) {
    }
    bool locked = rc == 0;
    beat_route_entry e;
    std::memcpy(&e, &s.routes[node], sizeof e);
    uint32_t current = s.client_seg->route_sequence;
    if (locked) {
        // Only a reader that counted itself takes itself off again: taking
        // 1 from a count of 0 would block.
        sembuf unlock{0, -1, SEM_UNDO};
        while (semop(s.semid, &unlock, 1) != 0 && errno == EINTR) {
        }
    }
    if (current == 0 || e.sequence != current) return fail(6);
    if (daemon_test && e.daemon_routing) return fail(49);
    if (e.count < 1 || e.count > BEAT_ROUTE_ADDRESSES) return fail(6);
    *count = e.count;
    std::memcpy(route->Beat_route, e.addresses, sizeof e.addresses);
    return Beat_Success;
}

}  // namespace

Beat_Rc beat_read_ip_route(short node, Beat_Source_Route *route, short *count) {
    return read_route(node, route, count, true);
}

Beat_Rc beat_read_route(short node, Beat_Source_Route *route, short *count) {
    return read_route(node, route, count, false);
}

Beat_Rc beat_get_route(short node, Beat_Source_Route *route, short *count) {
    BEAT_INIT();
    if (!route || !count) return fail(4);
    if (!node_in_range(node)) return fail(4);
    if (!node_configured(node)) return fail(9);
    if (beat::send(BEAT_GET_ROUTE, nullptr, node) != Beat_Success) return Beat_Failure;
    std::unique_ptr<char[]> p;
    int len = 0;
    if (get_reply(BEAT_ROUTE, p, len, nullptr) != Beat_Success) return Beat_Failure;
    beat_packet_head h;
    std::memcpy(&h, p.get(), sizeof h);
    if (h.value == 0 || h.value > BEAT_ROUTE_ADDRESSES) return fail(6);
    std::memset(route, 0, sizeof *route);
    std::size_t have = static_cast<std::size_t>(len) - sizeof h;
    std::memcpy(route->Beat_route, p.get() + sizeof h, std::min(have, sizeof route->Beat_route));
    *count = static_cast<short>(h.value);
    return Beat_Success;
}

Beat_Rc beat_daemon_route_mcast(const struct iovec *iov, int iovcnt, int port, int *nodes,
                                int node_count) {
    BEAT_INIT();
    if (!iov || !nodes || iovcnt < 0 || iovcnt > 6 || node_count < 1 || node_count > BEAT_MAX_NODES)
        return fail(4);
    if (node_count > 2) {
        std::sort(nodes, nodes + node_count);
        for (int i = 1; i < node_count; ++i)
            if (nodes[i] == nodes[i - 1]) return fail(4);
    } else if (node_count == 2 && nodes[0] == nodes[1]) {
        return fail(4);
    }
    // The daemon is asked to deliver only to nodes of the node map.
    for (int i = 0; i < node_count; ++i) {
        if (!node_in_range(nodes[i])) return fail(4);
        if (!node_configured(nodes[i])) return fail(9);
    }
    std::size_t data = 0;
    for (int i = 0; i < iovcnt; ++i) {
        if (!iov[i].iov_base || iov[i].iov_len == 0) return fail(4);
        data += iov[i].iov_len;
        if (data > BEAT_MAX_ROUTED) return fail(53);
    }
    std::size_t body =
        sizeof(beat_route_head) + 4 * static_cast<std::size_t>(node_count) + 4 + data;
    if (body > BEAT_MAX_ROUTED) return fail(53);
    std::vector<char> b(body, 0);
    beat_route_head h{};
    h.port = static_cast<uint32_t>(port);
    h.twenty = 20;
    h.one = 1;
    h.node_count = static_cast<uint32_t>(node_count);
    std::memcpy(b.data(), &h, sizeof h);
    std::size_t at = sizeof h;
    for (int i = 0; i < node_count; ++i, at += 4) {
        uint32_t n = static_cast<uint32_t>(nodes[i]);
        std::memcpy(b.data() + at, &n, 4);
    }
    uint32_t dl = static_cast<uint32_t>(data);
    std::memcpy(b.data() + at, &dl, 4);
    at += 4;
    for (int i = 0; i < iovcnt; ++i, at += iov[i - 1].iov_len)
        std::memcpy(b.data() + at, iov[i].iov_base, iov[i].iov_len);
    return beat::send(BEAT_DAEMON_ROUTING_REQUEST, b.data(), static_cast<int>(b.size()));
}

Beat_Rc beat_get_security_sequence(int *sequence) {
    BEAT_INIT();
    if (!sequence) return fail(4);
    std::memcpy(sequence, state().security, 4);
    return Beat_Success;
}

Beat_Rc beat_get_security_infomation(Beat_Security_Status *at152, Beat_Security_Status *at4,
                                     Beat_Key_Cache *cache) {
    BEAT_INIT();
    if (!at152 || !at4 || !cache) return fail(4);
    const uint8_t *p = state().security;
    std::memcpy(at152, p + BEAT_SECURITY_STATUS_B, sizeof *at152);
    std::memcpy(at4, p + BEAT_SECURITY_STATUS_A, sizeof *at4);
    std::memcpy(cache, p + BEAT_SECURITY_KEY_CACHE, sizeof *cache);
    return Beat_Success;
}

namespace {

Beat_Rc notify_node_down(short node, uint32_t kind) {
    BEAT_INIT();
    if (!node_in_range(node)) return fail(4);
    if (!node_configured(node)) return fail(9);
    return beat::send(kind, nullptr, node);
}

Beat_Rc notify_adapter_down(unsigned short adapter, uint32_t kind) {
    BEAT_INIT();
    if (!adapter_in_table(adapter)) return fail(4);
    if (!adapter_configured(adapter)) return fail(7);
    return beat::send(kind, nullptr, adapter);
}

// Sends a local adapter request; configure, unconfigure and swap wait up to
// 10 s for their answer, grace without limit.
Beat_Rc config_local_adapter(unsigned short adapter, uint32_t request, const uint32_t *arg) {
    BEAT_INIT();
    State &s = state();
    if (!adapter_in_table(adapter)) return fail(4);
    if (!adapter_configured(adapter)) return fail(7);
    if (static_cast<int>(adapter / s.config.adapters_per_node) != s.config.local_node_number)
        return fail(4);
    char data[8] = {};
    int16_t net = s.config.adapters[adapter].Beat_network;
    std::memcpy(data, &net, 2);
    int len = 2;
    if (arg) {
        std::memcpy(data + 4, arg, 4);
        len = 8;
    }
    if (beat::send(request, data, len) != Beat_Success) return Beat_Failure;
    uint32_t want;
    timeval ten{10, 0};
    const timeval *limit = &ten;
    switch (request) {
        case BEAT_CONFIGURE_ADAPTER:
        case BEAT_UNCONFIGURE_ADAPTER:
        case BEAT_SWAP_ADAPTERS:
            want = BEAT_CONFIG_ADAPTER;
            break;
        case BEAT_ADAPTER_GRACE_REQ:
            want = BEAT_ADAPTER_GRACE;
            limit = nullptr;
            break;
        default:
            return Beat_Success;
    }
    std::unique_ptr<char[]> p;
    int plen = 0;
    if (get_reply(want, p, plen, limit) != Beat_Success) return Beat_Failure;
    beat_packet_head h;
    std::memcpy(&h, p.get(), sizeof h);
    if (h.value == 0) return Beat_Success;
    struct Map {
        uint32_t status;
        int error;
    };
    static const Map configure[] = {{1, 8}, {3, 3}, {4, 7}, {5, 50}, {6, 51}};
    static const Map other[] = {{1, 8}, {3, 3}, {4, 7}};
    static const Map grace[] = {{1, 8}, {7, 52}, {8, 55}, {9, 56}};
    const Map *m = other;
    std::size_t n = 3;
    if (request == BEAT_CONFIGURE_ADAPTER) {
        m = configure;
        n = 5;
    } else if (request == BEAT_ADAPTER_GRACE_REQ) {
        m = grace;
        n = 4;
    }
    for (std::size_t i = 0; i < n; ++i)
        if (m[i].status == h.value) return fail(m[i].error);
    return fail(10);
}

}  // namespace

Beat_Rc beat_node_may_be_down(short node) { return notify_node_down(node, BEAT_NODE_MAY_BE_DOWN); }
Beat_Rc beat_node_is_down(short node) { return notify_node_down(node, BEAT_NODE_IS_DOWN); }
Beat_Rc beat_adapter_may_be_down(unsigned short adapter) {
    return notify_adapter_down(adapter, BEAT_ADAPTER_MAY_BE_DOWN);
}
Beat_Rc beat_adapter_is_down(unsigned short adapter) {
    return notify_adapter_down(adapter, BEAT_ADAPTER_IS_DOWN);
}

Beat_Rc beat_simulate_death(int value) {
    BEAT_INIT();
    return beat::send(BEAT_SIMULATE_DEATH, &value, 4);
}

Beat_Rc beat_discard_stale_messages(int on) {
    BEAT_INIT();
    return beat::send(on == 1 ? BEAT_DISCARD_STALE_MESSAGES : BEAT_DONT_DISCARD_STALE_MESSAGES,
                      nullptr, 0);
}

Beat_Rc beat_enable_adapter(unsigned short adapter) {
    return config_local_adapter(adapter, BEAT_ENABLE_ADAPTER, nullptr);
}
Beat_Rc beat_disable_adapter(unsigned short adapter) {
    return config_local_adapter(adapter, BEAT_DISABLE_ADAPTER, nullptr);
}
Beat_Rc beat_ifconfig_down(unsigned short adapter) {
    return config_local_adapter(adapter, BEAT_IFCONFIG_DOWN, nullptr);
}
Beat_Rc beat_ifconfig_up(unsigned short adapter) {
    return config_local_adapter(adapter, BEAT_IFCONFIG_UP, nullptr);
}
Beat_Rc beat_configure_adapter(unsigned short adapter, unsigned address) {
    uint32_t a = address;
    return config_local_adapter(adapter, BEAT_CONFIGURE_ADAPTER, &a);
}
Beat_Rc beat_unconfigure_adapter(unsigned short adapter) {
    // Unconfigure carries the network number only.
    return config_local_adapter(adapter, BEAT_UNCONFIGURE_ADAPTER, nullptr);
}
Beat_Rc beat_swap_adapters(unsigned short adapter, unsigned address) {
    BEAT_INIT();
    int other = adapter_by_address(address);
    if (other < 0) return fail(7);
    if (other / state().config.adapters_per_node != state().config.local_node_number)
        return fail(4);
    uint32_t a = address;
    return config_local_adapter(adapter, BEAT_SWAP_ADAPTERS, &a);
}
Beat_Rc beat_adapter_grace(unsigned short adapter, int value) {
    uint32_t v = static_cast<uint32_t>(value);
    return config_local_adapter(adapter, BEAT_ADAPTER_GRACE_REQ, &v);
}

}  // extern "C"
