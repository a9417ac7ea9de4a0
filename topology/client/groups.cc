// Events into membership groups, and subscription groups.
#include <algorithm>
#include <cstring>

#include "beat_state.h"

using namespace beat;

namespace {

// Turns packets from the daemon into Beat_Group membership snapshots, and builds the bit-list
// groups a client sends to subscribe. beat_get_event_message receives a packet and parse_event
// fills the caller's group from it; the query and iteration calls then read only that group and
// the shared configuration in state(). A subscription group starts with
// beat_empty_subscription_group or an add-all call, is changed by the add and remove calls, and
// goes out whole through beat_subscribe. Both group structs keep adapter and node data in a union,
// so the type field must be checked before either list is read. All ones marks an adapter absent
// from a membership list.
constexpr uint32_t kAllOnes = 0xffffffffu;

// Copies at most 31 characters and a zero, so a destination that is not null needs room for 32
// bytes. strnlen keeps the read within n bytes when the source has no terminator.
void copy_name(char *to, const char *from, std::size_t n) {
    if (!to) return;
    std::size_t len = strnlen(from, n);
    if (len > 31) len = 31;
    std::memcpy(to, from, len);
    to[len] = '\0';
}

// The message is a 32-bit entry count less one, then pairs of adapter address and incarnation.
// Addresses are translated to adapter numbers, which index the list. The group may already be
// partly overwritten when this fails, so its contents count only after Beat_Success.
Beat_Rc adapter_event(const beat_packet_head &h, const char *msg, std::size_t len, Beat_Group *g) {
    // Every slot starts as absent because the message names members only; without this, members
    // from an earlier event in the same group would remain.
    for (uint32_t &v : g->Beat_adapter_list) v = kAllOnes;
    if (len < 4) return fail(10);
    uint32_t minus1;
    std::memcpy(&minus1, msg, 4);
    // Widened before adding, so a field of 0xffffffff gives 4294967296 and is rejected below
    // instead of wrapping to 0.
    uint64_t entries = uint64_t{minus1} + 1;
    // Dividing the remaining length avoids a multiplication that could overflow. With len 20 and a
    // field of 1, entries is 2 and (20 - 4) / 8 is 2, so the message is accepted; with len 19 the
    // quotient is 1 and it fails.
    if (entries > BEAT_GROUP_MAX_ADAPTERS || (len - 4) / 8 < entries) return fail(10);
    for (uint64_t i = 0; i < entries; ++i) {
        uint32_t addr, inc;
        // memcpy because the packet bytes need not be aligned for uint32_t. Pair 1 has its address
        // at offset 12 and its incarnation at 16.
        std::memcpy(&addr, msg + 4 + 8 * i, 4);
        std::memcpy(&inc, msg + 8 + 8 * i, 4);
        int a = adapter_by_address(addr);
        if (a < 0) return fail(10);
        g->Beat_adapter_list[a] = inc;
    }
    g->Beat_group_type = Beat_Adapter_Group;
    g->Beat_num_adapters = static_cast<int32_t>(entries);
    if (h.kind == BEAT_ADAPTER_NEW_GROUP) {
        int leader = adapter_by_address(h.leader_id[0]);
        if (leader < 0) return fail(10);
        g->Beat_group_leader = static_cast<uint16_t>(leader);
        g->Beat_group_incarnation = h.group_id[1];
        g->Beat_group_status = static_cast<int32_t>(h.group_status);
        g->Beat_events = BEAT_EVENT_NEW_GROUP;
    } else {
        // Death and join events carry no leader. 0xffff is 65535, above BEAT_GROUP_MAX_ADAPTERS
        // (32784), so it can never pass for an index into the adapter list.
        g->Beat_group_leader = 0xffff;
        g->Beat_group_incarnation = kAllOnes;
        g->Beat_group_status = Beat_Group_Unstable;
        g->Beat_events = h.kind == BEAT_ADAPTER_DEATH ? BEAT_EVENT_DEATH : BEAT_EVENT_JOIN;
        // The header's identifier is copied as raw bytes, so the last byte is forced to zero to
        // keep it a C string.
        std::memcpy(g->Beat_ffdc_id, h.ffdc_id, sizeof g->Beat_ffdc_id);
        g->Beat_ffdc_id[sizeof g->Beat_ffdc_id - 1] = '\0';
    }
    return Beat_Success;
}

// The message is an array of 32-bit values indexed by node number. The node list shares storage
// with the adapter fields, so filling it destroys any adapter membership the group held before.
Beat_Rc node_event(const beat_packet_head &h, const char *msg, std::size_t len, Beat_Group *g) {
    std::memset(g->Beat_node_list, 0, sizeof g->Beat_node_list);
    int max = state().config.max_nodes, members = 0;
    // Stops at the end of the message or at the configured node limit, whichever comes first. With
    // len 10 only nodes 0 and 1 are read; later nodes stay non-members from the memset.
    for (int n = 0; n < max && (std::size_t(n) + 1) * 4 <= len; ++n) {
        uint32_t v;
        std::memcpy(&v, msg + 4 * n, 4);
        // Only the value 1 means member. Anything else is stored as 0, so the list and the member
        // count agree.
        g->Beat_node_list[n] = v == 1 ? 1 : 0;
        members += v == 1;
    }
    g->Beat_group_type = Beat_Node_Group;
    g->Beat_num_nodes = members;
    if (h.kind == BEAT_NODE_NEW_GROUP) {
        g->Beat_events = BEAT_EVENT_NEW_GROUP;
        g->Beat_group_status = static_cast<int32_t>(h.group_status);
    } else {
        g->Beat_events = h.kind == BEAT_NODE_DEATH ? BEAT_EVENT_DEATH : BEAT_EVENT_JOIN;
        g->Beat_group_status = Beat_Group_Unstable;
        std::memcpy(g->Beat_ffdc_id, h.ffdc_id, sizeof g->Beat_ffdc_id);
        g->Beat_ffdc_id[sizeof g->Beat_ffdc_id - 1] = '\0';
    }
    return Beat_Success;
}

// Bit 0 is the top bit of byte 0. Number 10 is in byte 1, shifted right by 7 - 2 = 5, which is
// mask 0x20; set_bit must use the same order.
bool bit(const uint8_t *list, int i) { return list[i / 8] >> (7 - i % 8) & 1; }
void set_bit(uint8_t *list, int i, bool on) {
    uint8_t m = static_cast<uint8_t>(0x80 >> (i % 8));
    if (on)
        list[i / 8] |= m;
    else
        list[i / 8] &= static_cast<uint8_t>(~m);
}

// Adapter numbers run from 0 up to this product, one slot per node and adapter position, whether
// or not the slot is configured.
int adapter_table() { return state().config.max_nodes * state().config.adapters_per_node; }

// Sets or clears one bit, counting only a change.
void change_bit(uint8_t *list, int32_t &count, int i, bool on) {
    // Adding a member twice or removing one that is absent leaves the count alone, so it keeps
    // matching the number of set bits.
    if (bit(list, i) == on) return;
    set_bit(list, i, on);
    count += on ? 1 : -1;
}

// Clearing the adapter list also clears the shorter node list, as they overlap in the union, and
// the two counts share one field. The name and event mask are left as they are.
void make_empty(Beat_Subscription_Group *g, int type) {
    g->Beat_subscription_type = type;
    g->Beat_cursor = 0;
    g->Beat_num_adapters = 0;
    std::memset(g->Beat_adapter_list, 0, sizeof g->Beat_adapter_list);
}

bool is_adapter_type(int t) {
    return t == Beat_Adapter_Subscription || t == Beat_All_Adapters_Subscription;
}
bool is_node_type(int t) { return t == Beat_Node_Subscription || t == Beat_All_Nodes_Subscription; }

// An empty group takes the adapter type from its first change, even a removal, which leaves it an
// adapter group without members. A network group also accepts single adapters and keeps its
// network type. A node group is refused with error 11, since its bits mean node numbers.
Beat_Rc change_adapter(Beat_Subscription_Group *g, unsigned short adapter, bool add) {
    BEAT_INIT();
    if (!g || !adapter_in_table(adapter)) return fail(4);
    if (!adapter_configured(adapter)) return fail(7);
    int t = g->Beat_subscription_type;
    if (t == Beat_Empty_Subscription) {
        make_empty(g, Beat_Adapter_Subscription);
        if (!add) return Beat_Success;
    } else if (!is_adapter_type(t) && t != Beat_Network_Subscription) {
        return fail(11);
    }
    change_bit(g->Beat_adapter_list, g->Beat_num_adapters, adapter, add);
    return Beat_Success;
}

// Works like change_adapter but needs no early return for a removal from an empty group:
// make_empty has cleared the bit, so change_bit does nothing.
Beat_Rc change_node(Beat_Subscription_Group *g, short node, bool add) {
    BEAT_INIT();
    if (!g || !node_in_range(node)) return fail(4);
    if (!node_configured(node)) return fail(9);
    if (g->Beat_subscription_type == Beat_Empty_Subscription) {
        make_empty(g, Beat_Node_Subscription);
    } else if (!is_node_type(g->Beat_subscription_type)) {
        return fail(11);
    }
    change_bit(g->Beat_node_list, g->Beat_num_nodes, node, add);
    return Beat_Success;
}

// Succeeds only on an empty group, for removal too, so a second network cannot be merged in.
// Removal from an empty group just makes it a network group with no adapters.
Beat_Rc change_network(Beat_Subscription_Group *g, short network, bool add) {
    BEAT_INIT();
    if (!g || network < 0 || network >= state().config.adapters_per_node ||
        network >= BEAT_MAX_NETWORKS)
        return fail(4);
    // The index was range-checked above. An empty name marks a network that is not configured.
    if (!state().config.networks[network].Beat_network_name[0]) return fail(8);
    // A network group is made from one network.
    if (g->Beat_subscription_type != Beat_Empty_Subscription) return fail(11);
    make_empty(g, Beat_Network_Subscription);
    if (!add) return Beat_Success;
    // The network is stored as the adapters on it, so later iteration needs only the bit list.
    for (int a = 0; a < adapter_table(); ++a)
        if (adapter_configured(static_cast<unsigned>(a)) &&
            state().config.adapters[a].Beat_network == network)
            change_bit(g->Beat_adapter_list, g->Beat_num_adapters, a, add);
    return Beat_Success;
}

// Finds the next set bit at or after the cursor and leaves the cursor one past it. With bits 3 and
// 9 set and a cursor of 4, it returns 9 and stores 10. At the end the item is -1 and the error
// number 1, and further calls give the same result until the cursor is reset.
Beat_Rc walk_bits(const uint8_t *list, int end, int32_t &cursor, short *item) {
    if (!item) return fail(4);
    for (int i = cursor < 0 ? 0 : cursor; i < end; ++i)
        if (bit(list, i)) {
            *item = static_cast<short>(i);
            cursor = i + 1;
            return Beat_Success;
        }
    *item = -1;
    cursor = end;
    return fail(1);
}

// Shared by the first and next calls, which differ only in the start position. At the end it fails
// with error 1 and leaves id unwritten, so callers must test the return code.
Beat_Rc process_adapter_group(Beat_Group *g, Beat_Adapter_Identifier *id, int from) {
    if (!g || !id) return fail(4);
    if (g->Beat_group_type != Beat_Adapter_Group) return fail(5);
    int end = adapter_table();
    // The configured table can be larger than the list in Beat_Group, so the walk is held to the
    // array size.
    if (end > BEAT_GROUP_MAX_ADAPTERS) end = BEAT_GROUP_MAX_ADAPTERS;
    for (int a = from < 0 ? 0 : from; a < end; ++a) {
        uint32_t inc = g->Beat_adapter_list[a];
        if (inc == kAllOnes) continue;
        id->Beat_adapter_number = static_cast<uint16_t>(a);
        // The removed flag travels inside the incarnation word and is split off here: 0x08000005
        // becomes incarnation 5 with died-because-removed true. The test for absence has to come
        // first, because all ones contains this bit as well.
        id->Beat_incarnation = inc & ~BEAT_DIED_BECAUSE_REMOVED;
        id->Beat_died_because_removed = (inc & BEAT_DIED_BECAUSE_REMOVED) ? Beat_True : Beat_False;
        g->Beat_cursor = a + 1;
        return Beat_Success;
    }
    g->Beat_cursor = end;
    return fail(1);
}

// Node counterpart of process_adapter_group; here the item is set to -1 at the end.
Beat_Rc process_node_group(Beat_Group *g, short *node, int from) {
    if (!g || !node) return fail(4);
    if (g->Beat_group_type != Beat_Node_Group) return fail(5);
    int end = state().config.max_nodes;
    for (int n = from < 0 ? 0 : from; n < end; ++n)
        if (g->Beat_node_list[n] == 1) {
            *node = static_cast<short>(n);
            g->Beat_cursor = n + 1;
            return Beat_Success;
        }
    *node = -1;
    g->Beat_cursor = end;
    return fail(1);
}

}  // namespace

namespace beat {

// events and group must not be null; group_name may be. The packet is a fixed header followed by a
// message whose layout depends on h.kind. Everything needed is copied out, so the packet can be
// released afterwards.
Beat_Rc parse_event(const char *p, int len, int *events, char *group_name, Beat_Group *group) {
    if (len < static_cast<int>(sizeof(beat_packet_head))) return fail(10);
    // Cleared first so that an event without an identifier does not show one left from an earlier
    // event; beat_get_FFDC_id treats an empty string as none.
    group->Beat_ffdc_id[0] = '\0';
    beat_packet_head h;
    std::memcpy(&h, p, sizeof h);
    const char *msg = p + sizeof h;
    std::size_t mlen = static_cast<std::size_t>(len) - sizeof h;
    State &s = state();
    switch (h.kind) {
        case BEAT_ADAPTER_DEATH:
        case BEAT_ADAPTER_JOIN:
        case BEAT_ADAPTER_NEW_GROUP:
        case BEAT_NODE_DEATH:
        case BEAT_NODE_JOIN:
        case BEAT_NODE_NEW_GROUP: {
            // Relies on the adapter kinds being numbered no higher than BEAT_ADAPTER_NEW_GROUP and
            // the node kinds above it.
            Beat_Rc rc = h.kind <= BEAT_ADAPTER_NEW_GROUP ? adapter_event(h, msg, mlen, group)
                                                          : node_event(h, msg, mlen, group);
            if (rc != Beat_Success) return rc;
            // Lets the next calls start from the first member even without a first call.
            group->Beat_cursor = 0;
            copy_name(group_name, h.subscription_name, sizeof h.subscription_name);
            *events = group->Beat_events;
            return Beat_Success;
        }
        case BEAT_CONFIGURATION_UPDATE:
            // The node table is set up again only after the new configuration was taken. For this
            // event the group's type and member list are not touched, so only its event bits
            // describe it.
            if (take_configuration(p, len) != Beat_Success) return Beat_Failure;
            init_node_table();
            *events = BEAT_EVENT_CONFIG_UPDATE;
            group->Beat_events = BEAT_EVENT_CONFIG_UPDATE;
            copy_name(group_name, "Beat_Config_Group", 32);
            return Beat_Success;
        case BEAT_FFDC_ID:
            *events = BEAT_EVENT_FFDC_ID;
            group->Beat_events = BEAT_EVENT_FFDC_ID;
            copy_name(group_name, "Beat_FFDC_Group", 32);
            std::memcpy(group->Beat_ffdc_id, h.ffdc_id, sizeof group->Beat_ffdc_id);
            group->Beat_ffdc_id[sizeof group->Beat_ffdc_id - 1] = '\0';
            return Beat_Success;
        default:
            // An unknown packet is kept in the library state, cut to the buffer size, and the call
            // still fails with error 10.
            s.unexpected_length = std::min<int>(len, static_cast<int>(sizeof s.unexpected));
            std::memcpy(s.unexpected, p, static_cast<std::size_t>(s.unexpected_length));
            return fail(10);
    }
}

}  // namespace beat

extern "C" {

Beat_Rc beat_get_event_message(struct timeval *timeout, int *events, char *group_name,
                               Beat_Group *group) {
    BEAT_INIT();
    if (!events || !group) return fail(4);
    // Owns the received packet and frees it on return; parse_event has copied what the group needs
    // by then.
    std::unique_ptr<char[]> p;
    int len = 0;
    if (receive(p, len, timeout) != Beat_Success) return Beat_Failure;
    return parse_event(p.get(), len, events, group_name, group);
}

// Only a new-group event carries a leader and a group incarnation. A death or join event fails
// with error 3, because its fields hold just the placeholders set in adapter_event.
Beat_Rc beat_get_group_id(const Beat_Group *group, Beat_Group_Identifier *id) {
    BEAT_INIT();
    if (!group || !id) return fail(4);
    if (group->Beat_group_type != Beat_Adapter_Group) return fail(5);
    if (!(group->Beat_events & BEAT_EVENT_NEW_GROUP)) return fail(3);
    id->Beat_adapter_number = group->Beat_group_leader;
    id->Beat_incarnation = group->Beat_group_incarnation;
    id->Beat_died_because_removed = Beat_False;
    return Beat_Success;
}

// The incarnation here is the leader adapter's own, from the member list, whereas
// beat_get_group_id returns the group's incarnation from the packet header.
Beat_Rc beat_get_group_leader_id(const Beat_Group *group, Beat_Adapter_Identifier *id) {
    BEAT_INIT();
    if (!group || !id) return fail(4);
    if (group->Beat_group_type != Beat_Adapter_Group) return fail(5);
    if (!(group->Beat_events & BEAT_EVENT_NEW_GROUP) ||
        group->Beat_group_leader >= BEAT_GROUP_MAX_ADAPTERS)
        return fail(3);
    uint32_t inc = group->Beat_adapter_list[group->Beat_group_leader];
    id->Beat_adapter_number = group->Beat_group_leader;
    id->Beat_incarnation = inc & ~BEAT_DIED_BECAUSE_REMOVED;
    id->Beat_died_because_removed = (inc & BEAT_DIED_BECAUSE_REMOVED) ? Beat_True : Beat_False;
    return Beat_Success;
}

Beat_Rc beat_get_group_status(const Beat_Group *group, int *status) {
    BEAT_INIT();
    if (!group || !status) return fail(4);
    // Death and join events do store Beat_Group_Unstable, but a status is reported only for a new
    // group.
    if (!(group->Beat_events & BEAT_EVENT_NEW_GROUP)) return fail(3);
    *status = group->Beat_group_status;
    return Beat_Success;
}

Beat_Rc beat_get_adapter_id(const Beat_Group *group, unsigned short adapter,
                            Beat_Adapter_Identifier *id) {
    BEAT_INIT();
    if (!group || !id || !adapter_in_table(adapter)) return fail(4);
    if (group->Beat_group_type != Beat_Adapter_Group) return fail(5);
    uint32_t inc = group->Beat_adapter_list[adapter];
    if (inc == kAllOnes) return fail(7);
    id->Beat_adapter_number = adapter;
    id->Beat_incarnation = inc & ~BEAT_DIED_BECAUSE_REMOVED;
    id->Beat_died_because_removed = (inc & BEAT_DIED_BECAUSE_REMOVED) ? Beat_True : Beat_False;
    return Beat_Success;
}

int beat_is_adapter_in_group(const Beat_Group *group, unsigned short adapter) {
    // The result is a truth value, so a failure must come back as 0; Beat_Failure is 3 and would
    // read as true. A caller that gets 0 can tell absence from an error only by the error number.
    if (beat_init() != Beat_Success) return 0;
    if (!group || !adapter_in_table(adapter)) {
        fail(4);
        return 0;
    }
    if (group->Beat_group_type != Beat_Adapter_Group) {
        fail(5);
        return 0;
    }
    return group->Beat_adapter_list[adapter] != kAllOnes;
}

int beat_is_node_in_group(const Beat_Group *group, short node) {
    if (beat_init() != Beat_Success) return 0;
    if (!group || !node_in_range(node)) {
        fail(4);
        return 0;
    }
    if (group->Beat_group_type != Beat_Node_Group) {
        fail(5);
        return 0;
    }
    return group->Beat_node_list[node] == 1;
}

Beat_Rc beat_get_first_adapter(Beat_Group *group, Beat_Adapter_Identifier *id) {
    BEAT_INIT();
    return process_adapter_group(group, id, 0);
}
Beat_Rc beat_get_next_adapter(Beat_Group *group, Beat_Adapter_Identifier *id) {
    BEAT_INIT();
    // The null test only protects the read of the cursor; process_adapter_group then rejects the
    // null group with error 4.
    return process_adapter_group(group, id, group ? group->Beat_cursor : 0);
}
Beat_Rc beat_get_first_node(Beat_Group *group, short *node) {
    BEAT_INIT();
    return process_node_group(group, node, 0);
}
Beat_Rc beat_get_next_node(Beat_Group *group, short *node) {
    BEAT_INIT();
    return process_node_group(group, node, group ? group->Beat_cursor : 0);
}

Beat_Boolean beat_has_adapter_died_because_removed(const Beat_Adapter_Identifier *id) {
    return id && id->Beat_died_because_removed ? Beat_True : Beat_False;
}

uint32_t beat_adapter_incarnation(const Beat_Adapter_Identifier *id) {
    return id ? id->Beat_incarnation : 0;
}

Beat_Rc beat_get_FFDC_id(const Beat_Group *group, fc_eid_t *id) {
    BEAT_INIT();
    if (!group || !id) return fail(4);
    // New-group and configuration events are refused by their bits, and the other kinds when the
    // daemon sent an empty identifier.
    if (!(group->Beat_events & (BEAT_EVENT_DEATH | BEAT_EVENT_JOIN | BEAT_EVENT_FFDC_ID)) ||
        !group->Beat_ffdc_id[0])
        return fail(3);
    std::memcpy(*id, group->Beat_ffdc_id, sizeof *id);
    (*id)[sizeof *id - 1] = '\0';
    return Beat_Success;
}

// Needed before the single add and remove calls, which read the type. Zeroing alone would not do:
// type 0 is Beat_Node_Subscription, while empty is 4.
Beat_Rc beat_empty_subscription_group(Beat_Subscription_Group *group) {
    BEAT_INIT();
    if (!group) return fail(4);
    std::memset(group, 0, sizeof *group);
    group->Beat_subscription_type = Beat_Empty_Subscription;
    return Beat_Success;
}

// Replaces whatever the group held, whatever its type, unlike the single add calls. The bits are
// set without counting, and the count comes from the configuration, so that number must agree with
// what adapter_configured accepts.
Beat_Rc beat_add_all_adapters_to_subscription_group(Beat_Subscription_Group *group) {
    BEAT_INIT();
    if (!group) return fail(4);
    make_empty(group, Beat_Adapter_Subscription);
    for (int a = 0; a < adapter_table(); ++a)
        if (adapter_configured(static_cast<unsigned>(a)))
            set_bit(group->Beat_adapter_list, a, true);
    group->Beat_num_adapters = state().config.num_adapters;
    return Beat_Success;
}

// Replaces earlier contents too. The bits follow node_table and the count is configured_nodes, so
// those two must be kept in step.
Beat_Rc beat_add_all_nodes_to_subscription_group(Beat_Subscription_Group *group) {
    BEAT_INIT();
    if (!group) return fail(4);
    make_empty(group, Beat_Node_Subscription);
    for (int n = 0; n < state().config.max_nodes; ++n)
        if (state().node_table[n]) set_bit(group->Beat_node_list, n, true);
    group->Beat_num_nodes = state().configured_nodes;
    return Beat_Success;
}

Beat_Rc beat_add_adapter_to_subscription_group(Beat_Subscription_Group *group,
                                               unsigned short adapter) {
    return change_adapter(group, adapter, true);
}
Beat_Rc beat_remove_adapter_from_subscription_group(Beat_Subscription_Group *group,
                                                    unsigned short adapter) {
    return change_adapter(group, adapter, false);
}
Beat_Rc beat_add_node_to_subscription_group(Beat_Subscription_Group *group, short node) {
    return change_node(group, node, true);
}
Beat_Rc beat_remove_node_from_subscription_group(Beat_Subscription_Group *group, short node) {
    return change_node(group, node, false);
}
Beat_Rc beat_add_network_to_subscription_group(Beat_Subscription_Group *group, short network) {
    return change_network(group, network, true);
}
Beat_Rc beat_remove_network_from_subscription_group(Beat_Subscription_Group *group, short network) {
    return change_network(group, network, false);
}

// Rewinds the cursor, then walks; the next call continues from the stored position. Network groups
// are accepted because they hold adapter bits. The type check keeps node bits from being read as
// adapter numbers.
Beat_Rc beat_get_first_subscription_adapter(Beat_Subscription_Group *group, short *adapter) {
    BEAT_INIT();
    if (!group) return fail(4);
    if (!is_adapter_type(group->Beat_subscription_type) &&
        group->Beat_subscription_type != Beat_Network_Subscription)
        return fail(11);
    group->Beat_cursor = 0;
    return walk_bits(group->Beat_adapter_list, adapter_table(), group->Beat_cursor, adapter);
}
Beat_Rc beat_get_next_subscription_adapter(Beat_Subscription_Group *group, short *adapter) {
    BEAT_INIT();
    if (!group) return fail(4);
    if (!is_adapter_type(group->Beat_subscription_type) &&
        group->Beat_subscription_type != Beat_Network_Subscription)
        return fail(11);
    return walk_bits(group->Beat_adapter_list, adapter_table(), group->Beat_cursor, adapter);
}
Beat_Rc beat_get_first_subscription_node(Beat_Subscription_Group *group, short *node) {
    BEAT_INIT();
    if (!group) return fail(4);
    if (!is_node_type(group->Beat_subscription_type)) return fail(11);
    group->Beat_cursor = 0;
    return walk_bits(group->Beat_node_list, state().config.max_nodes, group->Beat_cursor, node);
}
Beat_Rc beat_get_next_subscription_node(Beat_Subscription_Group *group, short *node) {
    BEAT_INIT();
    if (!group) return fail(4);
    if (!is_node_type(group->Beat_subscription_type)) return fail(11);
    return walk_bits(group->Beat_node_list, state().config.max_nodes, group->Beat_cursor, node);
}

Beat_Rc beat_subscribe(const char *name, Beat_Subscription_Group *group, unsigned events) {
    BEAT_INIT();
    // 7 is death, join and new group together (1 + 2 + 4); the other event bits cannot be
    // subscribed to. 31 characters leave room for the zero in Beat_name.
    if (!name || !group || events > 7 || std::strlen(name) > 31) return fail(4);
    int type = group->Beat_subscription_type;
    if (type == Beat_Empty_Subscription ||
        !(is_node_type(type) || is_adapter_type(type) || type == Beat_Network_Subscription))
        return fail(11);
    // The whole struct is sent, so the field is cleared to remove the tail of a longer earlier
    // name and to supply the terminating zero.
    std::memset(group->Beat_name, 0, sizeof group->Beat_name);
    std::memcpy(group->Beat_name, name, std::strlen(name));
    group->Beat_events = events;
    // A group that holds everything configured goes as "all"; the caller's
    // group keeps its own type.
    if (type == Beat_Node_Subscription) {
        bool all = true;
        // Only configured nodes are required; one missing bit keeps the plain node type. The bits
        // are compared rather than the count.
        for (int n = 0; n < state().config.max_nodes && all; ++n)
            if (state().node_table[n] && !bit(group->Beat_node_list, n)) all = false;
        if (all) group->Beat_subscription_type = Beat_All_Nodes_Subscription;
    } else if (type == Beat_Adapter_Subscription) {
        bool all = true;
        for (int a = 0; a < adapter_table() && all; ++a)
            if (adapter_configured(static_cast<unsigned>(a)) && !bit(group->Beat_adapter_list, a))
                all = false;
        if (all) group->Beat_subscription_type = Beat_All_Adapters_Subscription;
    }
    Beat_Rc rc = beat::send(BEAT_SUBSCRIBE, group, sizeof *group);
    // Restored whether or not the send worked. The name and event mask stay in the caller's group.
    group->Beat_subscription_type = type;
    return rc;
}

Beat_Rc beat_unsubscribe(const char *name) {
    BEAT_INIT();
    if (!name || std::strlen(name) > 31) return fail(4);
    // The length includes the terminating zero, so "abc" is sent as 4 bytes.
    return beat::send(BEAT_UNSUBSCRIBE, name, static_cast<int>(std::strlen(name) + 1));
}

}  // extern "C"
