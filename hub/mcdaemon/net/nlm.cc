/*
 * Keeps sets of nodes as bit maps that are allocated on the first add and freed on the last
 * removal, so a null pointer is the empty set. The basic add, check and remove turn a node number
 * into its compact index and work on one bit. The class functions apply them to a table of maps by
 * class id, for one class or each loaded one, and the registration functions to a ctb's second
 * target, which holds a single node without a map.
 */
#include "net/nlm.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kMapHead = offsetof(node_list_map, bits);

// The compact index of a node, or -1 when it has none.
int index_of(int node) {
    // The range is tested first because node indexes the table directly.
    if (node < 0 || node > kMaxNodeNumber) return -1;
    return node_index_map[node];
}

// Maps of the classes by class id; a class's entry is null while the set is
// empty.
std::vector<node_list_map *> class_maps;

node_list_map **class_map_slot(pv_uint16_t class_id) {
    // Growing the table may move it, so a slot pointer is good only until a higher class id is
    // looked up.
    if (class_maps.size() <= class_id) class_maps.resize(size_t{class_id} + 1, nullptr);
    return &class_maps[class_id];
}

bool class_loaded(const hubd_class_source *source, pv_uint16_t class_id) {
    pv_uint32_t header;
    return source->class_header(class_id, &header);
}

template <class Op>
void for_class(pv_uint16_t class_id, int node, Op op) {
    const hubd_class_source *source = get_class_source();
    hubd_assert(source != nullptr, class_id, node, "node list map of a class before the load");
    pv_uint16_t max = source->max_class_id();
    if (class_id == kAllClasses) {
        // The counter is wider than a class id, so the loop ends even when max is the largest
        // 16-bit value.
        for (pv_uint32_t id = 0; id <= max; ++id)
            if (class_loaded(source, static_cast<pv_uint16_t>(id)))
                op(class_map_slot(static_cast<pv_uint16_t>(id)), node);
        return;
    }
    hubd_assert(class_id <= max && class_loaded(source, class_id), class_id, max,
                "node list map of a class not loaded");
    op(class_map_slot(class_id), node);
}

}  // namespace

void add_node_to_nlm(node_list_map **map, int node) {
    int index = index_of(node);
    hubd_assert(index >= 0, node, index, "node list map: node without index");
    // Index 40 lies in word 1 at bit 8, so the map needs 2 words. A map that is too short grows
    // with cleared words, which keeps new positions empty.
    pv_int32_t needed = index / 32 + 1;
    if (*map == nullptr) {
        *map = static_cast<node_list_map *>(hubd_malloc_clear(kMapHead + 4u * size_t(needed)));
        (*map)->words = needed;
    } else if ((*map)->words < needed) {
        *map = static_cast<node_list_map *>(hubd_realloc_clear(
            *map, kMapHead + 4u * size_t(needed), kMapHead + 4u * size_t((*map)->words)));
        (*map)->words = needed;
    }
    pv_uint32_t bit = 1u << (index % 32);
    pv_uint32_t &word = (*map)->bits[index / 32];
    // Adding a member again changes nothing; members must equal the number of set bits, since
    // removal frees the map when it reaches 0.
    if ((word & bit) == 0) {
        word |= bit;
        ++(*map)->members;
    }
}

int check_node_in_nlm(const node_list_map *map, int node) {
    int index = index_of(node);
    if (map == nullptr || index < 0 || index / 32 + 1 > map->words) return 0;
    return (map->bits[index / 32] >> (index % 32)) & 1u;
}

void remove_node_from_nlm(node_list_map **map, int node) {
    hubd_assert(*map != nullptr, node, 0, "node list map: removal from no map");
    int index = index_of(node);
    // A node that cannot be in the map is ignored, unlike in add_node_to_nlm, where a missing
    // index is an error.
    if (index < 0 || index / 32 + 1 > (*map)->words) return;
    pv_uint32_t bit = 1u << (index % 32);
    pv_uint32_t &word = (*map)->bits[index / 32];
    if ((word & bit) == 0) return;
    word &= ~bit;
    if (--(*map)->members == 0) {
        std::free(*map);
        *map = nullptr;
    }
}

void add_node_to_class_nlm(pv_uint16_t class_id, int node) {
    for_class(class_id, node, add_node_to_nlm);
}

void remove_node_from_class_nlm(pv_uint16_t class_id, int node) {
    // A class whose map is already empty has nothing to lose.
    for_class(class_id, node, [](node_list_map **map, int n) {
        if (*map != nullptr) remove_node_from_nlm(map, n);
    });
}

const node_list_map *class_nlm(pv_uint16_t class_id) {
    // With kAllClasses the callback would run once per class and leave just the last map.
    hubd_assert(class_id != kAllClasses, class_id, 0, "one class's node list map");
    const node_list_map *found = nullptr;
    for_class(class_id, 0, [&](node_list_map **map, int) { found = *map; });
    return found;
}

void free_class_nlms() {
    for (node_list_map *&map : class_maps) {
        std::free(map);
        map = nullptr;
    }
    class_maps.clear();
}

// The target has three states: empty (flag clear, list null), one node in place (CTB_ONE_NODE2
// set) and a map (flag clear, list set). The flag decides whether node or list counts.
void add_node_to_reg_nlm(const smb *s) {
    hubd_assert(s->cmd != nullptr, s->index, 0, "smb without ctb");
    ctb *c = s->cmd;
    int node = s->node;
    if ((c->flags & CTB_ONE_NODE2) != 0) {
        if (c->nodes2.node == node) return;
        // The held node is saved before list is cleared; add_node_to_nlm needs the null to
        // allocate a new map, which then takes both nodes.
        int held = c->nodes2.node;
        c->nodes2.list = nullptr;
        c->flags &= ~CTB_ONE_NODE2;
        auto **map = reinterpret_cast<node_list_map **>(&c->nodes2.list);
        add_node_to_nlm(map, held);
        add_node_to_nlm(map, node);
        return;
    }
    if (c->nodes2.list == nullptr) {
        c->nodes2.node = node;
        c->flags |= CTB_ONE_NODE2;
        return;
    }
    add_node_to_nlm(reinterpret_cast<node_list_map **>(&c->nodes2.list), node);
}

// A map that drops to one member remains a map. When the last one leaves, list becomes null again
// and the next add stores its node in place.
void remove_node_from_reg_nlm(ctb *c, int node) {
    if ((c->flags & CTB_ONE_NODE2) != 0) {
        if (c->nodes2.node == node) {
            c->nodes2.list = nullptr;
            c->flags &= ~CTB_ONE_NODE2;
        }
        return;
    }
    // Tested here because remove_node_from_nlm treats a null map as an error.
    if (c->nodes2.list == nullptr) return;
    remove_node_from_nlm(reinterpret_cast<node_list_map **>(&c->nodes2.list), node);
}
