// Node list maps: growable bit sets over the daemon's compact node indices
// (node_index_map), naming the nodes on which something exists or is
// pending. A null map is the empty set; a map is freed when its last member
// leaves and never shrinks its word count before that. Each loaded class
// has one (the nodes that serve it), kept here by class id; a ctb keeps its
// second node target as one node in place (CTB_ONE_NODE2) until a second
// node appears.
//
// Threads: the main thread only.
#ifndef HUBD_NET_NLM_H
#define HUBD_NET_NLM_H

#include <cstddef>

#include "core/core.h"

struct node_list_map {
    pv_int32_t words;     // 32-bit words in bits
    pv_uint32_t members;  // bits set
    pv_uint32_t bits[];   // bit (index % 32) of word (index / 32): the node of index is in
};
static_assert(offsetof(node_list_map, bits) == 8, "a map's bits follow its two counts");

// Stands for every loaded class.
constexpr pv_uint16_t kAllClasses = 0x1FFF;

// A node without an index, or one out of range, is an internal error.
void add_node_to_nlm(node_list_map **map, int node);
// 1 when node is a member, else 0 (also for a node without an index and for
// one whose word lies beyond the map).
int check_node_in_nlm(const node_list_map *map, int node);
// A null map is an internal error.
void remove_node_from_nlm(node_list_map **map, int node);

// The map of one loaded class, or kAllClasses for each loaded class; the
// loaded classes are those of get_class_source(). Another class id that is
// not loaded is an internal error.
void add_node_to_class_nlm(pv_uint16_t class_id, int node);
void remove_node_from_class_nlm(pv_uint16_t class_id, int node);
// The map of a loaded class (null while empty); internal error otherwise.
const node_list_map *class_nlm(pv_uint16_t class_id);
// Frees every class map (the database is unloaded in tests).
void free_class_nlms();

// The smb's target node into its ctb's second node target; an smb without
// ctb is an internal error.
void add_node_to_reg_nlm(const smb *s);
void remove_node_from_reg_nlm(ctb *c, int node);

#endif
