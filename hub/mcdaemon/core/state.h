// The start-up state of hubd that the rooms read at run time: the mode and
// names, the node index map, the start time
// and incarnation, and the process's page size, clock rate and base times.
// Set once by the start-up on the main thread before the loop runs.
#ifndef HUBD_CORE_STATE_H
#define HUBD_CORE_STATE_H

#include <sys/time.h>
#include <sys/times.h>

#include <cstddef>
#include <ctime>

#include <pv/cu.h>

extern char cluster_name[64];
extern pv_int32_t node_number;
extern char str_node_number[16];
extern const char *peer_group_name;  // "hub_peers", or option -T
extern pv_int32_t shm_alloc_size;    // pages per segment unit; 0 when not given
extern unsigned char *daemon_locale_info;
extern size_t daemon_locale_info_len;
extern timeval Daemon_start_time;
extern tm Dst;
extern pv_uint64_t daemon_incarnation;
extern const void *daemon_data_start;
extern pv_int32_t hubd_pagesize;
extern pv_int32_t hubd_clk_tck;
extern clock_t base_time, base_utime, base_stime;
extern pv_resource_handle_t invalid_resource_handle;

// Node numbers 0..4096 to compact indices (-1: none) and back; at most
// 2049 indices (0..2048) exist.
constexpr int kMaxNodeNumber = 4096;
constexpr int kMaxNodeIndex = 2048;
extern pv_int16_t node_index_map[kMaxNodeNumber + 1];
extern pv_int16_t node_number_of_index[kMaxNodeIndex + 1];
extern int next_node_index;
// The three highest-node markers of the peer rooms.
extern int highest_node_seen, highest_peer_node, highest_msg_node;

// The index of a node number, given on first use; -1 for a number out of
// range or when every index is taken.
int assign_node_index(int node);

#endif
