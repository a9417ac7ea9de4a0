// The reliable datagram engine behind <pv/relay.h>: one control block per
// node number, the synchronisation handshake, a stop-and-wait window of one
// message per destination, a pre-transmit queue per destination,
// retransmission on the caller's timer and the outcome callback.
//
// The C interface drives one process-wide Engine. An Engine takes its
// topology (node number, routes, the addresses a node may send from,
// routing through the daemon), its monotonic clock and its sleeper from
// Options, so that tests run several engines in one process on a virtual
// clock. Everything runs in the caller's thread inside its calls.
#ifndef RELAY_ENGINE_H
#define RELAY_ENGINE_H

#include <netinet/in.h>
#include <sys/uio.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <unordered_map>
#include <vector>

#include <pv/relay.h>

namespace relay {

// What the engine asks of topology services.
class Topology {
  public:
    virtual ~Topology() = default;
    virtual bool my_node(int &node) = 0;
    // 0 with the route's addresses (in_addr.s_addr, the node last); 49
    // when the route goes through the daemon; anything else: no route.
    virtual int route(int node, std::vector<uint32_t> &addresses) = 0;
    // Whether a datagram from `address` may claim to come from `node`.
    virtual bool speaks_for(int node, uint32_t address) = 0;
    // Has the daemon deliver one datagram to `port` (host order) on nodes.
    virtual bool daemon_send(const iovec *iov, int iovcnt, int port, int *nodes, int count) = 0;
};

// Topology from libbeat_client.
Topology &beat_topology();

using Outcome = std::function<void(int node, int handle, int rc, int errno_value, int use_count)>;

struct Options {
    Topology *topology = nullptr;               // null: libbeat_client
    std::function<int64_t()> clock;             // microseconds, monotonic; empty: CLOCK_MONOTONIC
    std::function<void(int64_t us)> sleep;      // pacing; empty: nanosleep
    uint32_t bind_address = htonl(INADDR_ANY);  // the UDP socket's address
};

enum State { NotInSync = 0, SYNSent = 1, InSync = 2 };

struct Msg {
    int handle = 0;
    int api_used = 0;  // 0 unicast, 1 multicast
    int use_cnt = 0;
    int mark1 = 0, mark2 = 0;  // never set by this library
    uint16_t type_mask = 0;    // RELAY_NOACK or RELAY_OOB
    bool unreach_at_once = false;
    bool failed = false;  // a no-acknowledgement destination found no route
    int veclen = 0;
    iovec vec[6] = {};  // [0] is the header's slot
    std::size_t data_len = 0;
};

struct Item {
    bool expedited;
    Msg *m;
};

struct Window {
    int max_count = 1;
    int count = 0;
    int retries = 0;
    int64_t next = 0;  // 0: no time set
    Msg *m = nullptr;
};

enum { kBadState, kBadSeq, kBadConn, kBadDATA, kBadDATAACK, kBadSYN, kBadSYNACK };
enum { kDepthKick, kDepthSend, kDepthMcast, kDepthTryAgain, kDepthGiveUp, kDepthXmit };

struct NodeCB {
    bool on_workq = false;
    int node = 0;
    int state = NotInSync;
    int conn = 0;
    uint16_t snd_nxt = 0, rcv_nxt = 0, snd_una = 0, presumed = 0;
    int unreachable = 0;
    sockaddr_in sin{};
    int srcrt_len = 0;
    uint8_t srcrt[48] = {};
    int count[8] = {};
    std::list<Item> q;
    Window w;
    int bad[7] = {};
};

class Engine {
  public:
    explicit Engine(Options o = {});
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    int init(const char *service, Outcome callback, int *udp_socket, int *icmp_socket);
    int set(int interval_secs, int intervals, int total_secs, int send_window);
    int *set_delay_factor(int us_per_kb);
    int send_msg(int dest, const iovec *iov, int iovcnt, int handle, unsigned flags);
    int mcast_msg(const int *dests, int count, const iovec *iov, int iovcnt, int handle,
                  unsigned flags);
    int recv_msg(int *source, const iovec *iov, int iovcnt, int *length, unsigned *flags);
    int recv_icmp();
    timeval next_time();
    int retry();
    int try_again(int node, int handle);
    int give_up(int node, int handle, int purge);
    int purge(int handle);
    int waiting() const;
    int messages() const;
    int dump_state(int node, FILE *out) const;

    const NodeCB *node(int n) const;  // null outside 0 to 2048
    int this_node() const { return this_node_; }
    int socket() const { return read_sock_; }
    int64_t delayed_kb() const { return delayed_kb_; }

  private:
    struct Depth {
        explicit Depth(int &d) : d_(d) { ++d_; }
        ~Depth() { --d_; }
        int &d_;
    };

    NodeCB *cb(int n);
    void reset();
    void now();
    bool passed(const NodeCB &n) const { return n.w.next != 0 && n.w.next <= now_; }
    Msg *alloc_msg();
    // Checks a send's arguments and builds its record (null: refused).
    Msg *make_msg(const char *function, const iovec *iov, int iovcnt, int handle, unsigned flags,
                  int api_used);
    void free_msg(Msg *m);
    bool on_list(const Msg *m) const;
    void put_on_workq(NodeCB &n);
    void off_workq(NodeCB &n);
    void enqueue(NodeCB &n, Msg *m, bool urgent);
    int xmit(int kind, NodeCB &n, Msg *m);
    void schedule(NodeCB &n);
    int kick(NodeCB &n);
    void drain_kicks();
    void pace(int length);
    // Outcomes.
    void clear_time(NodeCB &n);
    void empty_window(NodeCB &n);
    void success(NodeCB &n);
    void success_noack(NodeCB &n, Msg *m, bool oob, bool reached);
    void unreach(NodeCB &n);
    void timed_out(NodeCB &n);
    void port_unreach(NodeCB &n);
    void after_abandon(NodeCB &n);
    // The node whose window holds the message `handle` (null: 1015, 1017 or 1016).
    NodeCB *window_of(int node, int handle);
    int recv_data(NodeCB &n, const _RelayHdr &h, int *source, int *length, unsigned *flags);

    Options opt_;
    Outcome callback_;
    int this_node_ = -1;
    int num_nodes_ = RELAY_MAX_NODE + 1;
    uint16_t port_ = 0;  // network order
    int read_sock_ = -1;
    int icmp_sock_ = -1;
    int interval_secs_ = 0;
    int intervals_ = 0;
    int total_secs_ = 0;
    int send_window_ = 1;
    int64_t now_ = 0;
    std::vector<NodeCB> nodes_;
    std::list<NodeCB *> workq_;
    // Records in the order they were made; the index finds one without a
    // walk, since a busy node holds one per queued destination.
    std::list<Msg *> msgs_;
    std::unordered_map<const Msg *, std::list<Msg *>::iterator> msg_index_;
    std::vector<int> kicks_;  // nodes whose queue waits behind an emptied window
    int last_srcrt_len_ = 0;
    int last_send_errno_ = 0;
    int delay_factor_ = 0;
    int64_t pace_bytes_ = 0;
    int64_t delayed_kb_ = 0;
    int depth_[6] = {};
};

// The process-wide engine of the C interface.
Engine &global();

// Restores a header received from the wire to this host's order; false
// when its length field is not the bytes received or below 16.
bool decode_header(const uint8_t *wire, std::size_t received, _RelayHdr &h);
void encode_header(const _RelayHdr &h, uint8_t *wire);

}  // namespace relay

#endif
