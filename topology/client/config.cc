// The configuration copy: taken from the daemon's packets, the node table,
// the queries and the first/next iterations over it.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "beat_state.h"

namespace beat {

Beat_Rc take_configuration(const char *packet, int length) {
    Configuration &c = state().config;
    std::size_t len = static_cast<std::size_t>(length);
    if (len < BEAT_CONFIG_ADAPTER_LIST) return fail(10);
    beat_config_head h;
    std::memcpy(&h, packet + BEAT_MESSAGE_OFFSET, sizeof h);
    // Everything must fit both the packet and the tables.
    if (h.max_nodes > BEAT_MAX_NODES || h.adapters_per_node < 1 ||
        static_cast<uint64_t>(h.max_nodes) * h.adapters_per_node > BEAT_MAX_ADAPTERS ||
        h.num_adapters > BEAT_MAX_ADAPTERS || h.num_networks > BEAT_MAX_NETWORKS)
        return fail(10);
    std::size_t need = BEAT_CONFIG_ADAPTER_LIST +
                       std::size_t{h.num_adapters} * sizeof(beat_adapter) +
                       std::size_t{h.num_networks} * sizeof(beat_network);
    if (need > len) return fail(10);
    const uint32_t table = h.max_nodes * h.adapters_per_node;
    const char *at = packet + BEAT_CONFIG_ADAPTER_LIST;
    for (uint32_t i = 0; i < h.num_adapters; ++i) {
        Beat_Adapter a;
        std::memcpy(&a, at + i * sizeof a, sizeof a);
        if (a.Beat_adapter_num >= table) return fail(10);
    }
    c.local_node_number = h.local_node_number;
    c.max_nodes = static_cast<int32_t>(h.max_nodes);
    c.adapters_per_node = static_cast<int32_t>(h.adapters_per_node);
    c.num_adapters = static_cast<int32_t>(h.num_adapters);
    c.num_networks = static_cast<int32_t>(h.num_networks);
    for (Beat_Adapter &a : c.adapters) {
        std::memset(&a, 0, sizeof a);
        a.Beat_ip_address = 0xffffffffu;
    }
    for (uint32_t i = 0; i < h.num_adapters; ++i) {
        Beat_Adapter a;
        std::memcpy(&a, at + i * sizeof a, sizeof a);
        a.Beat_adapter_type[sizeof a.Beat_adapter_type - 1] = '\0';
        c.adapters[a.Beat_adapter_num] = a;
    }
    std::memset(c.networks, 0, sizeof c.networks);
    at += std::size_t{h.num_adapters} * sizeof(beat_adapter);
    for (uint32_t i = 0; i < h.num_networks; ++i) {
        std::memcpy(&c.networks[i], at + i * sizeof(beat_network), sizeof(beat_network));
        c.networks[i].Beat_network_name[sizeof c.networks[i].Beat_network_name - 1] = '\0';
        c.networks[i].Beat_network_type[sizeof c.networks[i].Beat_network_type - 1] = '\0';
    }
    return Beat_Success;
}

void init_node_table() {
    State &s = state();
    s.configured_nodes = 0;
    std::memset(s.node_table, 0, sizeof s.node_table);
    for (int n = 0; n < s.config.max_nodes; ++n) {
        for (int p = 0; p < s.config.adapters_per_node; ++p)
            if (adapter_configured(static_cast<unsigned>(n * s.config.adapters_per_node + p))) {
                s.node_table[n] = 1;
                break;
            }
        s.configured_nodes += s.node_table[n];
    }
}

}  // namespace beat

using namespace beat;

namespace {

bool network_configured(int n) {
    return n >= 0 && n < BEAT_MAX_NETWORKS && state().config.networks[n].Beat_network_name[0];
}

bool network_in_range(int n) {
    return n >= 0 && n < state().config.adapters_per_node && n < BEAT_MAX_NETWORKS;
}

// One step of an iteration: the first position from `from` on that
// `pick` accepts, below `end`.
template <typename Pick>
Beat_Rc iterate(short *item, int *cursor, int from, int end, Pick pick) {
    if (!item || !cursor) return fail(4);
    for (int i = from < 0 ? 0 : from; i < end; ++i)
        if (pick(i)) {
            *item = static_cast<short>(i);
            *cursor = i + 1;
            return Beat_Success;
        }
    *item = -1;
    *cursor = end;
    return fail(1);
}

int adapter_table_size() { return state().config.max_nodes * state().config.adapters_per_node; }

Beat_Rc process_node_number_list(short *node, int *cursor, int from) {
    return iterate(node, cursor, from, state().config.max_nodes,
                   [](int n) { return state().node_table[n] != 0; });
}

Beat_Rc process_adapter_number_list(short *adapter, int *cursor, int from) {
    return iterate(adapter, cursor, from, adapter_table_size(),
                   [](int a) { return adapter_configured(static_cast<unsigned>(a)); });
}

Beat_Rc process_adapter_in_node_list(short node, short *adapter, int *cursor, int from) {
    if (!node_in_range(node)) return fail(4);
    if (!node_configured(node)) return fail(9);
    int per = state().config.adapters_per_node;
    int first = node * per;
    return iterate(adapter, cursor, from < first ? first : from, first + per,
                   [](int a) { return adapter_configured(static_cast<unsigned>(a)); });
}

Beat_Rc process_network_number_list(short *network, int *cursor, int from) {
    return iterate(network, cursor, from, BEAT_MAX_NETWORKS, network_configured);
}

Beat_Rc process_adapter_in_network_list(short network, short *adapter, int *cursor, int from) {
    if (!network_in_range(network)) return fail(4);
    if (!network_configured(network)) return fail(8);
    return iterate(adapter, cursor, from, adapter_table_size(), [network](int a) {
        return adapter_configured(static_cast<unsigned>(a)) &&
               state().config.adapters[a].Beat_network == network;
    });
}

}  // namespace

extern "C" {

Beat_Rc beat_get_my_node_number(short *node) {
    BEAT_INIT();
    if (!node) return fail(4);
    *node = state().config.local_node_number;
    return Beat_Success;
}

Beat_Rc beat_get_number_of_configured_nodes(int *count) {
    BEAT_INIT();
    if (!count) return fail(4);
    *count = state().configured_nodes;
    return Beat_Success;
}

Beat_Rc beat_get_number_of_configured_adapters(int *count) {
    BEAT_INIT();
    if (!count) return fail(4);
    *count = state().config.num_adapters;
    return Beat_Success;
}

Beat_Rc beat_get_number_of_configured_networks(int *count) {
    BEAT_INIT();
    if (!count) return fail(4);
    *count = state().config.num_networks;
    return Beat_Success;
}

Beat_Rc beat_get_adapter_number_by_node_number(short node, int position, short *adapter) {
    BEAT_INIT();
    const Configuration &c = state().config;
    if (!adapter || !node_in_range(node) || position < 0 || position >= c.adapters_per_node)
        return fail(4);
    int a = node * c.adapters_per_node + position;
    if (!adapter_configured(static_cast<unsigned>(a))) return fail(7);
    *adapter = static_cast<short>(a);
    return Beat_Success;
}

Beat_Rc beat_get_node_number_by_adapter_number(unsigned short adapter, short *node) {
    BEAT_INIT();
    if (!node || !adapter_in_table(adapter)) return fail(4);
    if (!adapter_configured(adapter)) return fail(7);
    *node = static_cast<short>(adapter / state().config.adapters_per_node);
    return Beat_Success;
}

Beat_Rc beat_get_number_of_configured_adapters_in_node(short node, int *count) {
    BEAT_INIT();
    if (!count || !node_in_range(node)) return fail(4);
    if (!node_configured(node)) return fail(9);
    int per = state().config.adapters_per_node, n = 0;
    for (int p = 0; p < per; ++p) n += adapter_configured(static_cast<unsigned>(node * per + p));
    *count = n;
    return Beat_Success;
}

Beat_Rc beat_get_adapter_number_by_address(unsigned address, unsigned short *adapter) {
    BEAT_INIT();
    if (!adapter) return fail(4);
    int a = adapter_by_address(address);
    *adapter = static_cast<unsigned short>(a < 0 ? 0xffff : a);
    if (a < 0) return fail(7);
    return Beat_Success;
}

Beat_Rc beat_get_adapter_address_by_number(unsigned short adapter, unsigned *address) {
    BEAT_INIT();
    if (!address || !adapter_in_table(adapter)) return fail(4);
    if (!adapter_configured(adapter)) return fail(7);
    *address = state().config.adapters[adapter].Beat_ip_address;
    return Beat_Success;
}

Beat_Rc beat_get_adapter_type_by_number(unsigned short adapter, char *type) {
    BEAT_INIT();
    if (!type || !adapter_in_table(adapter)) return fail(4);
    if (!adapter_configured(adapter)) return fail(7);
    std::memcpy(type, state().config.adapters[adapter].Beat_adapter_type, 8);
    return Beat_Success;
}

Beat_Rc beat_get_adapter_number_by_name(const char *host, unsigned short *adapter) {
    BEAT_INIT();
    if (!host || !adapter) return fail(4);
    *adapter = 0xffff;
    hostent *h = gethostbyname(host);
    if (!h) return fail(h_errno == HOST_NOT_FOUND ? 4 : 12);
    if (h->h_addrtype != AF_INET || !h->h_addr_list[0]) return fail(12);
    uint32_t a;
    std::memcpy(&a, h->h_addr_list[0], 4);
    return beat_get_adapter_number_by_address(a, adapter);
}

Beat_Rc beat_get_adapter_name_by_number(unsigned short adapter, char *name) {
    BEAT_INIT();
    if (!name || !adapter_in_table(adapter)) return fail(4);
    if (!adapter_configured(adapter)) return fail(7);
    uint32_t a = state().config.adapters[adapter].Beat_ip_address;
    hostent *h = gethostbyaddr(&a, 4, AF_INET);
    if (!h) return fail(h_errno == HOST_NOT_FOUND ? 4 : 12);
    std::strcpy(name, h->h_name);
    return Beat_Success;
}

Beat_Rc beat_get_network_number_by_name(const char *name, short *network) {
    BEAT_INIT();
    if (!name || !network) return fail(4);
    for (int n = 0; n < BEAT_MAX_NETWORKS; ++n)
        if (network_configured(n) &&
            std::strcmp(state().config.networks[n].Beat_network_name, name) == 0) {
            *network = static_cast<short>(n);
            return Beat_Success;
        }
    *network = -1;
    return fail(8);
}

Beat_Rc beat_get_network_name_by_number(short network, char *name) {
    BEAT_INIT();
    if (!name || network < 0 || network >= BEAT_MAX_NETWORKS) return fail(4);
    if (!network_configured(network)) return fail(8);
    std::strcpy(name, state().config.networks[network].Beat_network_name);
    return Beat_Success;
}

Beat_Rc beat_get_network_type_by_number(short network, char *type) {
    BEAT_INIT();
    if (!type || network < 0 || network >= BEAT_MAX_NETWORKS) return fail(4);
    std::strcpy(type, state().config.networks[network].Beat_network_type);
    return Beat_Success;
}

Beat_Rc beat_get_first_configured_node_number(short *node, int *cursor) {
    BEAT_INIT();
    return process_node_number_list(node, cursor, 0);
}
Beat_Rc beat_get_next_configured_node_number(short *node, int *cursor) {
    BEAT_INIT();
    return process_node_number_list(node, cursor, cursor ? *cursor : 0);
}
Beat_Rc beat_get_first_configured_adapter_number(short *adapter, int *cursor) {
    BEAT_INIT();
    return process_adapter_number_list(adapter, cursor, 0);
}
Beat_Rc beat_get_next_configured_adapter_number(short *adapter, int *cursor) {
    BEAT_INIT();
    return process_adapter_number_list(adapter, cursor, cursor ? *cursor : 0);
}
Beat_Rc beat_get_first_configured_adapter_in_node(short node, short *adapter, int *cursor) {
    BEAT_INIT();
    return process_adapter_in_node_list(node, adapter, cursor, 0);
}
Beat_Rc beat_get_next_configured_adapter_in_node(short node, short *adapter, int *cursor) {
    BEAT_INIT();
    return process_adapter_in_node_list(node, adapter, cursor, cursor ? *cursor : 0);
}
Beat_Rc beat_get_first_configured_network_number(short *network, int *cursor) {
    BEAT_INIT();
    return process_network_number_list(network, cursor, 0);
}
Beat_Rc beat_get_next_configured_network_number(short *network, int *cursor) {
    BEAT_INIT();
    return process_network_number_list(network, cursor, cursor ? *cursor : 0);
}
Beat_Rc beat_get_first_configured_adapter_in_network(short network, short *adapter, int *cursor) {
    BEAT_INIT();
    return process_adapter_in_network_list(network, adapter, cursor, 0);
}
Beat_Rc beat_get_next_configured_adapter_in_network(short network, short *adapter, int *cursor) {
    BEAT_INIT();
    return process_adapter_in_network_list(network, adapter, cursor, cursor ? *cursor : 0);
}

}  // extern "C"
