// beatclient: a scripted topology services client for the tests. It speaks
// the packets directly and reads the route segment under the semaphores.
//
//   beatclient [SOCKET]   (default: BEAT_SERVER_SOCKET's default path)
//
// Commands, one per line:  config | route NODE | shmroute NODE |
//   subscribe NAME EVENTS (all nodes) | route151 PORT NODE,NODE,... TEXT |
//   listen PORT (print UDP datagrams that arrive there) | badlength | quit
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <pv/beat_frames.h>

namespace {

// g_udp stays -1 until a listen command opens the socket, and main polls the third descriptor only
// from then on.
int g_fd = -1, g_udp = -1;
// Used twice: as the address to connect to and as the ftok path from which shmroute derives its
// keys.
std::string g_path;

// The packet's length word counts header and data but not itself: a bare config request sends 76
// in that word and 80 bytes in all. number travels in the header's length field and is used only
// when data is empty, as for route, whose node number goes there.
void send_request(uint32_t kind, const std::string &data, uint32_t number = 0) {
    beat_request_hdr h{};
    h.kind = kind;
    h.length = data.empty() ? number : static_cast<uint32_t>(data.size());
    h.pid = static_cast<uint32_t>(getpid());
    std::string pkt(reinterpret_cast<const char *>(&h), sizeof h);
    pkt += data;
    uint32_t len = static_cast<uint32_t>(pkt.size());
    pkt.insert(0, reinterpret_cast<const char *>(&len), 4);
    if (write(g_fd, pkt.data(), pkt.size()) != static_cast<ssize_t>(pkt.size()))
        std::printf("write-failed\n");
}

void packet(const std::string &p) {
    if (p.size() < sizeof(beat_packet_head)) return;
    beat_packet_head h;
    std::memcpy(&h, p.data(), sizeof h);
    std::string m = p.substr(sizeof h);
    if (h.kind == BEAT_CONFIGURATION_INFO && m.size() >= sizeof(beat_config_head)) {
        beat_config_head c;
        std::memcpy(&c, m.data(), sizeof c);
        std::printf("config local=%d max=%u adapters=%u networks=%u\n", c.local_node_number,
                    c.max_nodes, c.num_adapters, c.num_networks);
    } else if (h.kind == BEAT_ROUTE) {
        uint32_t a = 0;
        if (m.size() >= 4) std::memcpy(&a, m.data(), 4);
        in_addr ia{a};
        std::printf("route count=%u addr=%s\n", h.value, inet_ntoa(ia));
    } else if (h.kind == BEAT_NODE_DEATH || h.kind == BEAT_NODE_JOIN) {
        std::string members;
        // The message holds one 32-bit word per node, and the nodes whose word is 1 are listed by
        // index: words 1, 0, 1 print as 0,2. A tail shorter than four bytes is skipped.
        for (std::size_t i = 0; i + 4 <= m.size(); i += 4) {
            uint32_t v;
            std::memcpy(&v, m.data() + i, 4);
            if (v == 1) members += (members.empty() ? "" : ",") + std::to_string(i / 4);
        }
        // subscription_name may fill its 32 bytes without a NUL, so strnlen bounds the copy that
        // goes to %s.
        std::printf("%s name=%s members=%s\n",
                    h.kind == BEAT_NODE_DEATH ? "node-death" : "node-join",
                    std::string(h.subscription_name, strnlen(h.subscription_name, 32)).c_str(),
                    members.c_str());
    } else {
        std::printf("packet kind=%u value=%u\n", h.kind, h.value);
    }
}

void shmroute(int node) {
    key_t kg = ftok(g_path.c_str(), BEAT_KEY_CLIENT), kh = ftok(g_path.c_str(), BEAT_KEY_ROUTES);
    key_t ki = ftok(g_path.c_str(), BEAT_KEY_SEMAPHORES);
    // Without IPC_CREAT both calls only find what already exists, so a missing segment or
    // semaphore set shows up as a negative id.
    int g = shmget(kg, sizeof(beat_client_segment), 0), sem = semget(ki, 2, 0);
    if (g < 0 || sem < 0) {
        std::printf("shm missing\n");
        return;
    }
    auto *cs = static_cast<beat_client_segment *>(shmat(g, nullptr, SHM_RDONLY));
    int h = shmget(kh, cs->route_entries * sizeof(beat_route_entry), 0);
    auto *routes = static_cast<beat_route_entry *>(shmat(h, nullptr, SHM_RDONLY));
    // semop applies both operations as one: it waits until semaphore 1 is 0 and in the same step
    // adds 1 to semaphore 0. SEM_UNDO makes the kernel take the 1 back if the process exits before
    // the unlock.
    sembuf lock[2] = {{0, 1, SEM_UNDO}, {1, 0, 0}};
    semop(sem, lock, 2);
    // A negative node becomes a huge unsigned number and fails the first test, before routes is
    // indexed. An entry counts only while its sequence equals the segment's: entry 6 against
    // segment 7 prints valid=0.
    bool valid = static_cast<uint32_t>(node) < cs->route_entries && cs->route_sequence != 0 &&
                 routes[node].sequence == cs->route_sequence;
    in_addr ia{valid ? routes[node].addresses[0] : 0};
    std::printf("shm node=%d valid=%d count=%d addr=%s\n", node, valid,
                valid ? routes[node].count : 0, inet_ntoa(ia));
    sembuf unlock{0, -1, SEM_UNDO};
    semop(sem, &unlock, 1);
    shmdt(routes);
    shmdt(cs);
}

void command(const std::string &line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "config") {
        send_request(BEAT_GET_CONFIG_INFO, {});
    } else if (cmd == "route") {
        uint32_t n;
        in >> n;
        send_request(BEAT_GET_ROUTE, {}, n);
    } else if (cmd == "shmroute") {
        int n;
        in >> n;
        shmroute(n);
    } else if (cmd == "subscribe") {
        // Zeroed so that cursor, count and list go out as 0 and name keeps a NUL in its last byte,
        // which the strncpy bound leaves untouched.
        beat_subscription_group g{};
        std::string name;
        in >> name >> g.events;
        g.type = BEAT_ALL_NODES_SUBSCRIPTION;
        std::strncpy(g.name, name.c_str(), sizeof g.name - 1);
        send_request(BEAT_SUBSCRIBE, std::string(reinterpret_cast<const char *>(&g), sizeof g));
    } else if (cmd == "route151") {
        beat_route_head h{};
        std::string nodes, text;
        in >> h.port >> nodes >> text;
        h.twenty = 20;
        h.one = 1;
        std::vector<uint32_t> ns;
        std::istringstream ni(nodes);
        std::string n;
        while (std::getline(ni, n, ',')) ns.push_back(static_cast<uint32_t>(std::atoi(n.c_str())));
        h.node_count = static_cast<uint32_t>(ns.size());
        // Body order is the 56-byte head, the node numbers, a text length and the text. Nodes 1,3
        // with text hi give 56 + 8 + 4 + 2 = 70 bytes. The text was read with >>, so it ends at
        // the first blank.
        std::string body(reinterpret_cast<const char *>(&h), sizeof h);
        body.append(reinterpret_cast<const char *>(ns.data()), 4 * ns.size());
        uint32_t len = static_cast<uint32_t>(text.size());
        body.append(reinterpret_cast<const char *>(&len), 4);
        body += text;
        send_request(BEAT_DAEMON_ROUTING_REQUEST, body);
    } else if (cmd == "listen") {
        int port;
        in >> port;
        g_udp = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(g_udp, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            std::printf("bind-failed\n");
        std::printf("listening\n");
    } else if (cmd == "badlength") {
        uint32_t len = 0x7fffffff;  // a length beyond any request
        if (write(g_fd, &len, 4) != 4) std::printf("write-failed\n");
    } else if (cmd == "quit") {
        std::exit(0);
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    g_path = argc > 1 ? argv[1] : BEAT_DEFAULT_SERVER_SOCKET;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, g_path.c_str(), sizeof a.sun_path - 1);
    // Tries 201 times with 50 ms between, about ten seconds, so the client may be started before
    // the daemon listens. Each try takes a new socket because one whose connect failed cannot be
    // relied on for another.
    for (int i = 0;; ++i) {
        g_fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(g_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) break;
        close(g_fd);
        if (i == 200) {
            std::printf("connect-failed\n");
            return 1;
        }
        usleep(50000);
    }
    std::printf("connected\n");
    std::fflush(stdout);
    std::string in, sock;
    for (;;) {
        pollfd fds[3] = {{0, POLLIN, 0}, {g_fd, POLLIN, 0}, {g_udp, POLLIN, 0}};
        if (poll(fds, g_udp >= 0 ? 3 : 2, -1) < 0) continue;
        // Tests for any event, not just POLLIN: a hangup must also reach read, which then returns
        // 0 and ends the program.
        if (fds[0].revents) {
            char b[4096];
            ssize_t n = read(0, b, sizeof b);
            if (n <= 0) return 0;
            in.append(b, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = in.find('\n')) != std::string::npos) {
                command(in.substr(0, nl));
                in.erase(0, nl + 1);
            }
        }
        if (fds[1].revents) {
            char b[65536];
            ssize_t n = read(g_fd, b, sizeof b);
            if (n <= 0) {
                std::printf("closed\n");
                return 0;
            }
            sock.append(b, static_cast<std::size_t>(n));
            while (sock.size() >= 4) {
                uint32_t len;
                std::memcpy(&len, sock.data(), 4);
                // One read may end inside a packet or carry several; an incomplete packet stays in
                // sock until more bytes come.
                if (sock.size() < 4 + len) break;
                packet(sock.substr(4, len));
                sock.erase(0, 4 + len);
            }
            std::fflush(stdout);
        }
        // A listen command run earlier in this pass sets g_udp, but revents is then still 0 from
        // the initializer, so recv is not called before poll has seen the socket.
        if (g_udp >= 0 && fds[2].revents) {
            char b[9488];
            ssize_t n = recv(g_udp, b, sizeof b, 0);
            if (n > 0) std::printf("udp %s\n", std::string(b, static_cast<std::size_t>(n)).c_str());
            std::fflush(stdout);
        }
    }
}
