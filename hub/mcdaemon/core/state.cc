/*
 * Holds the process-wide start-up values as plain globals and hands out compact node indices in
 * order of first request, keeping the forward and reverse maps in step.
 */
#include "core/state.h"

char cluster_name[64];
pv_int32_t node_number;
char str_node_number[16];
const char *peer_group_name = "hub_peers";
pv_int32_t shm_alloc_size;
unsigned char *daemon_locale_info;
size_t daemon_locale_info_len;
timeval Daemon_start_time;
tm Dst;
pv_uint64_t daemon_incarnation;
const void *daemon_data_start;
pv_int32_t hubd_pagesize;
pv_int32_t hubd_clk_tck;
clock_t base_time, base_utime, base_stime;
pv_resource_handle_t invalid_resource_handle;

pv_int16_t node_index_map[kMaxNodeNumber + 1];
pv_int16_t node_number_of_index[kMaxNodeIndex + 1];
int next_node_index;
int highest_node_seen = -1, highest_peer_node = -1, highest_msg_node = -1;

// An entry of 0 or more counts as assigned, and static storage starts as zero, so node_index_map
// must be filled with -1 before the first call.
int assign_node_index(int node) {
    if (node < 0 || node > kMaxNodeNumber) return -1;
    if (node_index_map[node] >= 0) return node_index_map[node];
    if (next_node_index > kMaxNodeIndex) return -1;
    int index = next_node_index++;
    node_index_map[node] = static_cast<pv_int16_t>(index);
    node_number_of_index[index] = static_cast<pv_int16_t>(node);
    return index;
}
