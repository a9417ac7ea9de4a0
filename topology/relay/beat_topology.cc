// The engine's topology: libbeat_client's node number, routes and
// configuration, and routing through its daemon.
#include <pv/beat.h>

#include "engine.h"

namespace relay {

namespace {

// Answers the engine's topology questions through the library's C calls. It keeps nothing between
// calls, so the engine works from what the library reports at that moment.
class BeatTopology : public Topology {
  public:
    bool my_node(int &node) override {
        short n = -1;
        if (beat_get_my_node_number(&n) != Beat_Success) return false;
        node = n;
        return true;
    }

    int route(int node, std::vector<uint32_t> &addresses) override {
        // Emptied first, so a failed lookup never leaves an earlier route behind.
        addresses.clear();
        // The range test comes before the cast to short, which would otherwise wrap: 65537 would
        // ask for node 1.
        if (node < 0 || node > RELAY_MAX_NODE) return 4;
        Beat_Source_Route r;
        short count = 0;
        if (beat_read_ip_route(static_cast<short>(node), &r, &count) != Beat_Success)
            return beat_get_errno();
        addresses.assign(r.Beat_route, r.Beat_route + count);
        return 0;
    }

    // A node speaks from its configured adapters' addresses, or from the
    // node's end of its current route.
    bool speaks_for(int node, uint32_t address) override {
        if (node < 0 || node > RELAY_MAX_NODE) return false;
        short adapter = -1;
        int cursor = 0;
        Beat_Rc rc =
            beat_get_first_configured_adapter_in_node(static_cast<short>(node), &adapter, &cursor);
        while (rc == Beat_Success) {
            unsigned a = 0;
            // An adapter whose address cannot be read is passed over and the search goes on.
            if (beat_get_adapter_address_by_number(static_cast<unsigned short>(adapter), &a) ==
                    Beat_Success &&
                a == address)
                return true;
            rc = beat_get_next_configured_adapter_in_node(static_cast<short>(node), &adapter,
                                                          &cursor);
        }
        Beat_Source_Route r;
        short count = 0;
        // The last hop is the node's own end; count > 0 keeps the index from reaching -1.
        return beat_read_route(static_cast<short>(node), &r, &count) == Beat_Success && count > 0 &&
               r.Beat_route[count - 1] == address;
    }

    bool daemon_send(const iovec *iov, int iovcnt, int port, int *nodes, int count) override {
        return beat_daemon_route_mcast(iov, iovcnt, port, nodes, count) == Beat_Success;
    }
};

}  // namespace

// Built on first use, so callers do not depend on static initialization order.
Topology &beat_topology() {
    static BeatTopology t;
    return t;
}

}  // namespace relay
