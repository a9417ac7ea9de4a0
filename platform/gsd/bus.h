// The ordered stream under the protocol machine: corosync's process group
// (agreed order, membership changes in line with the messages), or, for a
// daemon alone on its node without corosync, a loop back to itself.
#ifndef PV_GSD_BUS_H
#define PV_GSD_BUS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pv::gsd {

// One daemon in the process group: a restarted node's new daemon and its
// old one, still leaving, are told apart by their pid.
struct Peer {
    uint16_t node = 0;
    uint32_t pid = 0;
    auto operator<=>(const Peer &) const = default;
};

class Bus {
  public:
    struct Handlers {
        std::function<void(uint16_t from, const std::string &msg)> deliver;
        // members, left, joined (node ids), in line with the messages
        std::function<void(const std::vector<uint16_t> &, const std::vector<uint16_t> &,
                           const std::vector<uint16_t> &)>
            confchg;
        // The same change with each daemon's pid; when set, it is called
        // instead of confchg.
        std::function<void(const std::vector<Peer> &, const std::vector<Peer> &,
                           const std::vector<Peer> &)>
            confchg_daemons = {};
    };
    virtual ~Bus() = default;
    virtual bool send(const std::string &msg) = 0;
    virtual int fd() const = 0;         // readable when dispatch has work
    virtual bool dispatch() = 0;        // false when the bus is lost
    virtual uint16_t node() const = 0;  // this daemon's node number
};

// Joins the corosync process group `group`; nullptr when corosync is not
// reachable.
Bus *cpg_bus(const std::string &group, Bus::Handlers h);
// The loop back: messages are delivered to ourselves on the next dispatch.
Bus *solo_bus(uint16_t node, Bus::Handlers h);

struct NodeAddr {
    uint16_t node;
    uint32_t addr;  // IPv4 as it lies in memory (in_addr.s_addr)
};
// The configured nodes and their first ring addresses from corosync's
// configuration map.
std::vector<NodeAddr> cmap_nodes();

}  // namespace pv::gsd

#endif
