// Datagrams into the reliable datagram engine from a peer that may say
// anything, mixed with sends, timer steps and the caller's answers to
// outcomes, on a virtual clock.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "engine.h"

namespace {

uint32_t lo(int n) { return htonl(0x7f000000u | static_cast<uint32_t>(n)); }

// Every node may speak and none is reachable, so that nothing the engine
// answers comes back to it.
struct Topology : relay::Topology {
    bool my_node(int &n) override {
        n = 1;
        return true;
    }
    int route(int node, std::vector<uint32_t> &a) override {
        if (node % 3 == 0) return 49;
        a.assign(1 + node % 2, lo(200));
        return node % 5 == 0 ? 6 : 0;
    }
    bool speaks_for(int, uint32_t) override { return true; }
    bool daemon_send(const iovec *, int, int, int *, int) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Topology topo;
    static int64_t now = 1000000;
    static int peer = [] {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        // A peer's relay sends from the relay's port: the engine hears no
        // other.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(23456);
        a.sin_addr.s_addr = lo(2);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        return fd;
    }();
    relay::Options o;
    o.topology = &topo;
    o.clock = [] { return now; };
    o.sleep = [](int64_t) {};
    o.bind_address = lo(1);
    relay::Engine e(o);
    int udp = -1;
    // Some other process may hold the port; a fuzz run then tests nothing.
    if (e.init(
            "23456", [](int, int, int, int, int) {}, &udp, nullptr) != 0)
        return 0;
    e.set(1, 2, 0, 1);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(23456);
    to.sin_addr.s_addr = lo(1);
    static char keep[64] = "payload";
    std::size_t pos = 0;
    for (int steps = 0; pos < size && steps < 64; ++steps) {
        uint8_t op = data[pos++];
        switch (op & 3) {
            case 0: {  // a datagram: u8 length, bytes
                if (pos >= size) break;
                std::size_t len = data[pos++];
                if (len > size - pos) len = size - pos;
                sendto(peer, data + pos, len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
                pos += len;
                pollfd p{udp, POLLIN, 0};
                while (poll(&p, 1, 0) == 1) {
                    char buf[128];
                    int src, l = sizeof buf;
                    unsigned flags;
                    iovec v{buf, sizeof buf};
                    e.recv_msg(&src, &v, 1, &l, &flags);
                }
                break;
            }
            case 1:
                now += int64_t{op >> 2} * 100000;
                e.retry();
                e.next_time();
                break;
            case 2: {
                static const unsigned flags[] = {0, RELAY_FLAG_OOB, RELAY_FLAG_NOACK,
                                                 RELAY_FLAG_URGENT, RELAY_UNREACH_AT_ONCE};
                iovec v{keep, 7};
                int node = 2 + (op >> 2) % 8;
                if (op & 0x80) {
                    int nodes[] = {node, node + 1};
                    e.mcast_msg(nodes, 2, &v, 1, op, flags[(op >> 5) % 5]);
                } else {
                    e.send_msg(node, &v, 1, op, flags[(op >> 5) % 5]);
                }
                break;
            }
            default: {
                int node = 2 + (op >> 2) % 8;
                const relay::NodeCB *n = e.node(node);
                int handle = n && n->w.m ? n->w.m->handle : op;
                if (op & 0x40)
                    e.try_again(node, handle);
                else if (op & 0x80)
                    e.give_up(node, handle, op & 0x20);
                else
                    e.purge(handle);
                break;
            }
        }
        if (e.waiting() < 0 || e.messages() < 0) __builtin_trap();
    }
    close(udp);
    return 0;
}
