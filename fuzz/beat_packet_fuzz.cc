// Packets from the topology daemon into the client: a configuration, then
// events, each as it arrives after its length word, with the group and
// configuration queries run over what they left.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "beat_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Beat_Group group;
    beat::State &s = beat::state();
    // Records: u32 length (bounded by what is left), then the packet.
    std::size_t pos = 0;
    bool configured = false;
    for (int steps = 0; size - pos >= 4 && steps < 16; ++steps) {
        uint32_t len;
        std::memcpy(&len, data + pos, 4);
        pos += 4;
        if (len > size - pos) len = static_cast<uint32_t>(size - pos);
        std::vector<char> pkt(data + pos, data + pos + len);
        pos += len;
        if (!configured) {
            if (beat::take_configuration(pkt.data(), static_cast<int>(pkt.size())) != Beat_Success)
                return 0;
            beat::init_node_table();
            configured = true;
            // The queries need no daemon once a configuration is in.
            s.initialized = true;
            continue;
        }
        int events = 0;
        char name[32];
        if (beat::parse_event(pkt.data(), static_cast<int>(pkt.size()), &events, name, &group) !=
            Beat_Success)
            continue;
        Beat_Adapter_Identifier id;
        short node;
        int members = 0;
        if (group.Beat_group_type == Beat_Adapter_Group) {
            for (Beat_Rc rc = beat_get_first_adapter(&group, &id);
                 rc == Beat_Success && members < 40000; rc = beat_get_next_adapter(&group, &id))
                ++members;
            beat_get_group_leader_id(&group, &id);
            beat_get_group_id(&group, &id);
        } else {
            for (Beat_Rc rc = beat_get_first_node(&group, &node);
                 rc == Beat_Success && members < 3000; rc = beat_get_next_node(&group, &node))
                ++members;
            if (members > s.config.max_nodes) __builtin_trap();
        }
        fc_eid_t fid;
        beat_get_FFDC_id(&group, &fid);
    }
    if (configured) {
        short item;
        int cursor = 0, n = 0;
        for (Beat_Rc rc = beat_get_first_configured_adapter_number(&item, &cursor);
             rc == Beat_Success; rc = beat_get_next_configured_adapter_number(&item, &cursor))
            if (++n > BEAT_MAX_ADAPTERS) __builtin_trap();
        Beat_Subscription_Group g;
        beat_empty_subscription_group(&g);
        beat_add_all_adapters_to_subscription_group(&g);
        beat_add_all_nodes_to_subscription_group(&g);
        for (int net = 0; net < 3; ++net) {
            beat_empty_subscription_group(&g);
            beat_add_network_to_subscription_group(&g, static_cast<short>(net));
        }
    }
    s.initialized = false;
    return 0;
}
