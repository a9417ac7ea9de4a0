// relaypeer: a line-driven user of librelay and libbeat_client for the
// cluster tests, the way a peer daemon uses them: one loop over its
// standard input, the UDP socket and the topology socket, sleeping at most
// RelayNextTime().
//
//   relaypeer [SERVICE]   (default "hub"; prints "ready node=N")
//   relaypeer flood ADDRESS CLAIMED DEST COUNT TEXT
//     as the user nobody, from a UDP port of its own, COUNT out-of-band
//     datagrams claiming node CLAIMED to the "hub" port at ADDRESS; prints
//     "flood uid=U sent=N"
//
// Commands: set INTERVAL COUNT | send NODE HANDLE FLAGS TEXT |
//   mcast NODE,NODE HANDLE FLAGS TEXT | tryagain NODE HANDLE |
//   giveup NODE HANDLE PURGE | dump NODE | config | route NODE | subscribe NAME |
//   forge CLAIMED DEST TEXT (an out-of-band datagram claiming another
//   sender) | quit
// Output: recv node= flags= text= | outcome node= handle= rc= errno= use= |
//   event events= name= members= | config ... | route ...
#include <arpa/inet.h>
#include <grp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include <pv/beat.h>
#include <pv/relay.h>

namespace {

int g_udp = -1;
// The caller's buffers live until their outcome.
std::list<std::string> g_buffers;

void outcome(int node, int handle, int rc, int err, int use) {
    std::printf("outcome node=%d handle=%d rc=%d errno=%d use=%d\n", node, handle, rc, err, use);
}

void recv_one() {
    char buf[4096];
    int src = -1, len = sizeof buf;
    unsigned flags = 0;
    int rc = RelayRecvFrom(&src, buf, &len, &flags);
    if (rc == 0)
        std::printf("recv node=%d flags=%08x text=%.*s\n", src, flags, len, buf);
    else if (rc == -1)
        std::printf("recv-error errno=%d\n", RelayErrno);
}

void event() {
    static Beat_Group g;
    int events = 0;
    char name[32] = {};
    timeval now{0, 0};
    if (beat_get_event_message(&now, &events, name, &g) != Beat_Success) {
        std::printf("event-error errno=%d\n", beat_get_errno());
        return;
    }
    std::string members;
    short node;
    for (Beat_Rc rc = beat_get_first_node(&g, &node); rc == Beat_Success;
         rc = beat_get_next_node(&g, &node))
        members += (members.empty() ? "" : ",") + std::to_string(node);
    std::printf("event events=%d name=%s members=%s\n", events, name, members.c_str());
}

std::vector<int> nodes_of(const std::string &s) {
    std::vector<int> n;
    std::stringstream ss(s);
    std::string x;
    while (std::getline(ss, x, ',')) n.push_back(std::atoi(x.c_str()));
    return n;
}

bool command(const std::string &line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit") return false;
    if (cmd == "set") {
        int i = 0, n = 0;
        in >> i >> n;
        std::printf("set rc=%d\n", RelaySet(i, n, 0, 1));
    } else if (cmd == "send" || cmd == "mcast") {
        std::string to, text;
        int handle = 0;
        unsigned long flags = 0;
        std::string f;
        in >> to >> handle >> f;
        flags = std::strtoul(f.c_str(), nullptr, 0);
        std::getline(in >> std::ws, text);
        g_buffers.push_back(text);
        std::string &b = g_buffers.back();
        int rc;
        if (cmd == "send") {
            rc = RelaySendTo(std::atoi(to.c_str()), b.data(), static_cast<int>(b.size()), handle,
                             static_cast<unsigned>(flags));
        } else {
            std::vector<int> n = nodes_of(to);
            rc = RelayMcastTo(n.data(), static_cast<int>(n.size()), b.data(),
                              static_cast<int>(b.size()), handle, static_cast<unsigned>(flags));
        }
        std::printf("%s rc=%d errno=%d\n", cmd.c_str(), rc, rc ? RelayErrno : 0);
    } else if (cmd == "tryagain") {
        int node = 0, handle = 0;
        in >> node >> handle;
        int rc = RelayTryAgain(node, handle, -1, 0, 1);
        std::printf("tryagain rc=%d errno=%d\n", rc, rc ? RelayErrno : 0);
    } else if (cmd == "giveup") {
        int node = 0, handle = 0, purge = 0;
        in >> node >> handle >> purge;
        int rc = RelayGiveUp(node, handle, -1, 0, 1, purge);
        std::printf("giveup rc=%d errno=%d\n", rc, rc ? RelayErrno : 0);
    } else if (cmd == "dump") {
        int node = 0;
        in >> node;
        RelayDumpState(node);
        std::printf("dumped\n");
    } else if (cmd == "config") {
        short me = -1;
        int nodes = 0, adapters = 0;
        beat_get_my_node_number(&me);
        beat_get_number_of_configured_nodes(&nodes);
        beat_get_number_of_configured_adapters(&adapters);
        std::printf("config local=%d nodes=%d adapters=%d\n", me, nodes, adapters);
    } else if (cmd == "route") {
        int node = 0;
        in >> node;
        Beat_Source_Route r;
        short count = 0;
        if (beat_read_ip_route(static_cast<short>(node), &r, &count) == Beat_Success)
            std::printf("route node=%d count=%d addr=%s\n", node, count,
                        inet_ntoa(in_addr{r.Beat_route[count - 1]}));
        else
            std::printf("route node=%d error=%d\n", node, beat_get_errno());
    } else if (cmd == "subscribe") {
        std::string name;
        in >> name;
        Beat_Subscription_Group g;
        beat_empty_subscription_group(&g);
        beat_add_all_nodes_to_subscription_group(&g);
        Beat_Rc rc = beat_subscribe(name.c_str(), &g, BEAT_EVENT_DEATH | BEAT_EVENT_JOIN);
        std::printf("subscribe rc=%d\n", rc == Beat_Success ? 0 : beat_get_errno());
    } else if (cmd == "forge") {
        int claimed = 0, dest = 0;
        std::string text;
        in >> claimed >> dest;
        std::getline(in >> std::ws, text);
        _RelayHdr h{};
        h.MsgType = static_cast<uint16_t>(RELAY_DATA | RELAY_OOB | RELAY_ORDER_MARK);
        h.Length = static_cast<int16_t>(16 + text.size());
        h.SourceNode = static_cast<int16_t>(claimed);
        h.DestNode = static_cast<int16_t>(dest);
        h.MsgType = static_cast<uint16_t>(h.MsgType << 8 | h.MsgType >> 8);
        std::string pkt(reinterpret_cast<char *>(&h), 16);
        pkt += text;
        Beat_Source_Route r;
        short count = 0;
        if (beat_read_ip_route(static_cast<short>(dest), &r, &count) != Beat_Success) {
            std::printf("forge no-route\n");
        } else {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = r.Beat_route[count - 1];
            int port = 0;
            ServiceToPort("hub", "udp", &port);
            to.sin_port = static_cast<in_port_t>(port);
            ssize_t n = sendto(g_udp, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr *>(&to),
                               sizeof to);
            std::printf("forge sent=%zd\n", n);
        }
    } else if (!cmd.empty()) {
        std::printf("unknown %s\n", cmd.c_str());
    }
    return true;
}

// What an unprivileged process of a member node can send.
int flood(char **argv) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
        std::printf("flood cannot become nobody: %s\n", std::strerror(errno));
        return 1;
    }
    const int claimed = std::atoi(argv[3]), dest = std::atoi(argv[4]), count = std::atoi(argv[5]);
    const std::string text = argv[6];
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    int port = 0;
    if (fd < 0 || inet_pton(AF_INET, argv[2], &to.sin_addr) != 1 ||
        ServiceToPort("hub", "udp", &port) != 0) {
        std::printf("flood cannot start: %s\n", std::strerror(errno));
        return 1;
    }
    to.sin_port = static_cast<in_port_t>(port);
    _RelayHdr h{};
    h.MsgType = static_cast<uint16_t>(RELAY_DATA | RELAY_OOB | RELAY_ORDER_MARK);
    h.MsgType = static_cast<uint16_t>(h.MsgType << 8 | h.MsgType >> 8);
    h.Length = static_cast<int16_t>(16 + text.size());
    h.SourceNode = static_cast<int16_t>(claimed);
    h.DestNode = static_cast<int16_t>(dest);
    std::string pkt(reinterpret_cast<char *>(&h), 16);
    pkt += text;
    int sent = 0;
    for (int i = 0; i < count; ++i)
        if (sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
            static_cast<ssize_t>(pkt.size()))
            ++sent;
    std::printf("flood uid=%u sent=%d\n", static_cast<unsigned>(getuid()), sent);
    close(fd);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 7 && std::strcmp(argv[1], "flood") == 0) return flood(argv);
    const char *service = argc > 1 ? argv[1] : "hub";
    if (RelayInit(service, outcome, &g_udp, nullptr) != 0) {
        std::printf("init-failed errno=%d %s\n", RelayErrno, RelayStrerror(RelayErrno));
        return 1;
    }
    RelaySet(2, 3, 0, 1);
    short me = -1;
    beat_get_my_node_number(&me);
    int beat_fd = -1;
    beat_get_socket_descriptor(&beat_fd);
    std::printf("ready node=%d\n", me);
    std::string in;
    for (;;) {
        pollfd fds[3] = {{0, POLLIN, 0}, {g_udp, POLLIN, 0}, {beat_fd, POLLIN, 0}};
        timeval t = RelayNextTime();
        int ms = t.tv_sec < 0 ? 1000 : static_cast<int>(t.tv_sec * 1000 + t.tv_usec / 1000);
        poll(fds, beat_fd >= 0 ? 3 : 2, ms);
        if (fds[1].revents & POLLIN) recv_one();
        if (beat_fd >= 0 && (fds[2].revents & (POLLIN | POLLHUP))) {
            if (fds[2].revents & POLLHUP) {
                std::printf("topology-closed\n");
                beat_fd = -1;
            } else {
                event();
            }
        }
        RelayRetry();
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char buf[4096];
            ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0) return 0;
            in.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = in.find('\n')) != std::string::npos) {
                std::string line = in.substr(0, nl);
                in.erase(0, nl + 1);
                if (!command(line)) return 0;
            }
        }
    }
}
