// Reliable datagrams between two network namespaces (a veth pair), against
// plain UDP send and receive of the same sizes between the same namespaces:
// round trips (a message and its echo) and confirmed sends per second (a
// message and its acknowledgement; for UDP a one-byte reply). Backlogs:
// many messages queued at once to the peer, alone and behind as many to a
// node that never answers, read against the lone confirmed send.
//
// Needs root: the benchmark runs in network namespaces of its own, so the
// machine's network is never touched. The peer namespace runs a child
// process that echoes or acknowledges.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"

namespace {

constexpr int kRelayPort = 3000, kUdpPort = 3001;
// Node 3 has a route but no host: what is sent to it stays unacknowledged.
const uint32_t kAddr[4] = {0, inet_addr("10.78.0.1"), inet_addr("10.78.0.2"),
                           inet_addr("10.78.0.3")};

struct PairTopology : relay::Topology {
    int me;
    explicit PairTopology(int n) : me(n) {}
    bool my_node(int &n) override {
        n = me;
        return true;
    }
    int route(int node, std::vector<uint32_t> &a) override {
        if (node < 1 || node > 3) return 6;
        a = {kAddr[node]};
        return 0;
    }
    bool speaks_for(int node, uint32_t address) override {
        return node >= 1 && node <= 3 && address == kAddr[node];
    }
    bool daemon_send(const iovec *, int, int, int *, int) override { return false; }
};

struct Side {
    PairTopology topo;
    std::unique_ptr<relay::Engine> engine;
    int sock = -1;
    int outcomes = 0;
    int outcomes_of_2 = 0;
    std::map<int, std::string> pending;  // buffers until their outcome

    explicit Side(int node) : topo(node) {
        relay::Options o;
        o.topology = &topo;
        o.bind_address = kAddr[node];
        engine = std::make_unique<relay::Engine>(o);
        if (engine->init(
                std::to_string(kRelayPort).c_str(),
                [this](int node, int h, int, int, int) {
                    ++outcomes;
                    outcomes_of_2 += node == 2;
                    pending.erase(h);
                },
                &sock, nullptr) != 0) {
            std::fprintf(stderr, "relay bench: init failed (%d)\n", RelayErrno);
            std::exit(1);
        }
        engine->set(1, 5, 0, 1);
    }
    // Waits for one readable moment (or a retransmission time) and handles it.
    // Returns the received message's length, or -1.
    int step(char *buf, int size, int *src) {
        timeval t = engine->next_time();
        int ms = t.tv_sec < 0 ? 1000 : static_cast<int>(t.tv_sec * 1000 + t.tv_usec / 1000);
        pollfd p{sock, POLLIN, 0};
        int got = -1;
        if (poll(&p, 1, ms) == 1) {
            int len = size;
            unsigned flags;
            iovec v{buf, static_cast<std::size_t>(size)};
            if (engine->recv_msg(src, &v, 1, &len, &flags) == 0) got = len;
        }
        engine->retry();
        return got;
    }
};

int udp_socket(int node, int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = kAddr[node];
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        std::perror("relay bench: bind");
        std::exit(1);
    }
    return fd;
}

sockaddr_in peer_addr(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = kAddr[2];
    return a;
}

// The peer namespace: 'E' messages come back whole, others get their
// acknowledgement only (relay) or one byte (UDP).
[[noreturn]] void serve(int parent) {
    Side s(2);
    int udp = udp_socket(2, kUdpPort);
    char ok = 1;
    if (write(parent, &ok, 1) != 1) _exit(1);
    int handle = 0;
    std::vector<char> buf(65536);
    for (;;) {
        pollfd p[3] = {{s.sock, POLLIN, 0}, {udp, POLLIN, 0}, {parent, POLLIN, 0}};
        poll(p, 3, 1000);
        if (p[2].revents) _exit(0);
        if (p[0].revents & POLLIN) {
            int src = -1;
            int len = s.step(buf.data(), static_cast<int>(buf.size()), &src);
            if (len > 0 && buf[0] == 'E') {
                ++handle;
                std::string &b = s.pending[handle] =
                    std::string(buf.data(), static_cast<std::size_t>(len));
                iovec v{b.data(), b.size()};
                s.engine->send_msg(src, &v, 1, handle, 0);
            }
        }
        s.engine->retry();
        if (p[1].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n =
                recvfrom(udp, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &fl);
            if (n > 0)
                sendto(udp, buf.data(), buf[0] == 'E' ? static_cast<std::size_t>(n) : 1, 0,
                       reinterpret_cast<sockaddr *>(&from), fl);
        }
    }
}

Side *g_side;
int g_udp;

void BM_RelayRoundTrip(benchmark::State &state) {
    std::string msg(static_cast<std::size_t>(state.range(0)), 'E');
    std::vector<char> buf(65536);
    int handle = 1000000;
    for (auto _ : state) {
        iovec v{msg.data(), msg.size()};
        if (g_side->engine->send_msg(2, &v, 1, ++handle, 0) != 0)
            state.SkipWithError("send failed");
        int src = -1, len = -1;
        while (len < 0) len = g_side->step(buf.data(), static_cast<int>(buf.size()), &src);
        // The echo's acknowledgement went out; our own message's may follow.
    }
    while (g_side->engine->waiting() > 0) {
        int src;
        g_side->step(buf.data(), static_cast<int>(buf.size()), &src);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_UdpRoundTrip(benchmark::State &state) {
    std::string msg(static_cast<std::size_t>(state.range(0)), 'E');
    std::vector<char> buf(65536);
    sockaddr_in to = peer_addr(kUdpPort);
    for (auto _ : state) {
        sendto(g_udp, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        pollfd p{g_udp, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) {
            state.SkipWithError("UDP echo lost");
            break;
        }
        recv(g_udp, buf.data(), buf.size(), 0);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RelayConfirmedSend(benchmark::State &state) {
    std::string msg(static_cast<std::size_t>(state.range(0)), 'S');
    std::vector<char> buf(65536);
    int handle = 2000000;
    for (auto _ : state) {
        int before = g_side->outcomes;
        iovec v{msg.data(), msg.size()};
        if (g_side->engine->send_msg(2, &v, 1, ++handle, 0) != 0)
            state.SkipWithError("send failed");
        while (g_side->outcomes == before) {
            int src;
            g_side->step(buf.data(), static_cast<int>(buf.size()), &src);
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_UdpConfirmedSend(benchmark::State &state) {
    std::string msg(static_cast<std::size_t>(state.range(0)), 'S');
    char b[16];
    sockaddr_in to = peer_addr(kUdpPort);
    for (auto _ : state) {
        sendto(g_udp, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        pollfd p{g_udp, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) {
            state.SkipWithError("UDP reply lost");
            break;
        }
        recv(g_udp, b, sizeof b, 0);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Queues count messages to node at once: false when one is refused.
bool queue_to(int node, int count, int &handle) {
    static const std::string msg(256, 'S');
    for (int i = 0; i < count; ++i) {
        iovec v{const_cast<char *>(msg.data()), msg.size()};
        if (g_side->engine->send_msg(node, &v, 1, ++handle, 0) != 0) return false;
    }
    return true;
}

// A backlog queued at once to one peer (hubd queues one message per peer
// for each of a monitor's registrations): confirmed sends per second
// while the others wait, against the lone confirmed send above. With a
// second argument of 1 the backlog waits behind as many messages queued
// to node 3, which never answers: the records of a slow peer lie before
// those of the others.
void BM_RelayQueuedSends(benchmark::State &state) {
    const int backlog = static_cast<int>(state.range(0));
    const bool behind_silent = state.range(1) != 0;
    std::vector<char> buf(65536);
    int handle = 3000000;
    for (auto _ : state) {
        const int first_silent = handle + 1;
        if (behind_silent) {
            state.PauseTiming();
            queue_to(3, backlog, handle);
            state.ResumeTiming();
        }
        int before = g_side->outcomes_of_2;
        if (!queue_to(2, backlog, handle)) {
            state.SkipWithError("send failed");
            return;
        }
        while (g_side->outcomes_of_2 - before < backlog) {
            int src;
            g_side->step(buf.data(), static_cast<int>(buf.size()), &src);
        }
        if (behind_silent) {
            state.PauseTiming();
            if (g_side->engine->give_up(3, first_silent, 1) != 0) {
                state.SkipWithError("the silent peer's messages stayed");
                return;
            }
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations() * backlog);
}

BENCHMARK(BM_RelayRoundTrip)->Arg(64)->Arg(1024)->Arg(4092)->UseRealTime();
BENCHMARK(BM_UdpRoundTrip)->Arg(64)->Arg(1024)->Arg(4092)->UseRealTime();
BENCHMARK(BM_RelayConfirmedSend)->Arg(64)->Arg(1024)->Arg(4092)->UseRealTime();
BENCHMARK(BM_UdpConfirmedSend)->Arg(64)->Arg(1024)->Arg(4092)->UseRealTime();
BENCHMARK(BM_RelayQueuedSends)
    ->Args({1000, 0})
    ->Args({20000, 0})
    ->Args({1000, 1})
    ->Args({20000, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

bool sh(const std::string &cmd) { return std::system(cmd.c_str()) == 0; }

}  // namespace

int main(int argc, char **argv) {
    if (geteuid() != 0) {
        std::fprintf(stderr, "relay bench: needs root for its network namespaces\n");
        return 0;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        std::perror("relay bench: unshare");
        return 1;
    }
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
        close(to_child[1]);
        close(from_child[0]);
        if (unshare(CLONE_NEWNET) != 0) _exit(1);
        char c = 0;
        if (write(from_child[1], &c, 1) != 1 || read(to_child[0], &c, 1) != 1) _exit(1);
        if (!sh("ip link set lo up && ip addr add 10.78.0.2/24 dev vb && ip link set vb up"))
            _exit(1);
        serve(from_child[1]);
    }
    close(to_child[0]);
    close(from_child[1]);
    char c;
    if (read(from_child[0], &c, 1) != 1) return 1;
    if (!sh("ip link set lo up && ip link add va type veth peer name vb netns " +
            std::to_string(pid) + " && ip addr add 10.78.0.1/24 dev va && ip link set va up"))
        return 1;
    if (write(to_child[1], &c, 1) != 1 || read(from_child[0], &c, 1) != 1) {
        std::fprintf(stderr, "relay bench: the peer namespace did not come up\n");
        return 1;
    }
    Side side(1);
    g_side = &side;
    g_udp = udp_socket(1, kUdpPort);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    close(to_child[1]);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return 0;
}
