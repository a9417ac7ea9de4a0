/*
 * Implements two containers of pointers. The indexed heap is a tree of 16- or 32-slot segments in
 * which each level takes 4 or 5 bits of the index; additions follow next_free downwards and put a
 * new top on a full tree, while removals correct the maps on the way back up and free emptied
 * lower segments. The search tree keeps its nodes in rst_cmp order, balances them by random
 * priorities and rotations, and recycles deleted nodes through a spare list. A tag in the owner's
 * struct marks either container as initialised, and the public functions check it before they work
 * on the contents.
 */
#include "heap.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Allocated zeroed, which is a valid empty segment with slot 0 free. A slot in ih_next_full_map is
// also in used_map; a partly filled child is in used_map alone.
struct ih_seg {
    uint32_t used_map;          // slot holds an element or a non-empty lower segment
    uint32_t ih_next_full_map;  // slot holds an element or a full lower segment
    uint32_t next_free;         // lowest slot that is not full, or slots when full
    void *ih_next_segs[];       // lower segments, or at level 1 the elements
};

namespace {

ih_seg *new_seg(const ih_heap_t *h) { return static_cast<ih_seg *>(calloc(1, h->ih_seg_size)); }

uint32_t bit(uint32_t slot) { return 1u << slot; }

// Can go on from the current value because the slots below it are full; rem_below moves it back
// when one opens up.
void advance_next_free(const ih_heap_t *h, ih_seg *s) {
    while (s->next_free <= h->ih_seg_ndx_max && (s->ih_next_full_map & bit(s->next_free)))
        s->next_free++;
}

// Stores element below s (at the given level); *full tells whether s filled.
int add_below(ih_heap_t *h, ih_seg *s, uint32_t level, uint32_t *index, void *element, bool *full) {
    // The caller guarantees that s is not full, so next_free is a real slot. The index grows one
    // digit per level: with 5 bits, slot 1 and then slot 0 give (1 << 5) | 0 = 32.
    uint32_t slot = s->next_free;
    *index = (*index << h->ih_seg_bits) | slot;
    if (level == 1) {
        s->ih_next_segs[slot] = element;
        s->used_map |= bit(slot);
        s->ih_next_full_map |= bit(slot);
    } else {
        auto *child = static_cast<ih_seg *>(s->ih_next_segs[slot]);
        bool made = false;
        if (!child) {
            if (!(child = new_seg(h))) return -2;
            s->ih_next_segs[slot] = child;
            made = true;
        }
        bool child_full = false;
        int rc = add_below(h, child, level - 1, index, element, &child_full);
        if (rc != 0) {
            // A child made by this call holds nothing after a failure below it, as deeper levels
            // have undone theirs. A child that was there before is kept.
            if (made) {
                free(child);
                s->ih_next_segs[slot] = nullptr;
            }
            return rc;
        }
        s->used_map |= bit(slot);
        if (child_full) s->ih_next_full_map |= bit(slot);
    }
    if (s->ih_next_full_map == h->ih_seg_map_msk) {
        s->next_free = h->ih_seg_ndx_max + 1;
        *full = true;
    } else {
        advance_next_free(h, s);
        *full = false;
    }
    return 0;
}

// Refuses an index with more digits than the tree has levels. One level of 32 slots holds 0 to 31;
// without this check index 40 would be read as slot 8. The test for 32 bits avoids an undefined
// shift.
bool reachable(const ih_heap_t *h, uint32_t index) {
    if (index > h->ih_ndx_max) return false;
    uint32_t bits = h->ih_levels * h->ih_seg_bits;
    if (bits > h->ih_ndx_bits) bits = h->ih_ndx_bits;
    return bits >= 32 || (index >> bits) == 0;
}

// Level 1 is the lowest digit. With 5 bits, index 70 is slot 2 at level 2 and slot 6 at level 1.
uint32_t digit(const ih_heap_t *h, uint32_t index, uint32_t level) {
    return (index >> (h->ih_seg_bits * (level - 1))) & h->ih_seg_ndx_max;
}

// Removes below s; *empty tells whether s has no used slot left.
bool rem_below(ih_heap_t *h, ih_seg *s, uint32_t level, uint32_t index, void **element,
               bool *empty) {
    uint32_t slot = digit(h, index, level);
    // Fails before anything has changed, so a missing index leaves the tree as it was.
    if (!(s->used_map & bit(slot)) || !s->ih_next_segs[slot]) return false;
    if (level == 1) {
        *element = s->ih_next_segs[slot];
        s->ih_next_segs[slot] = nullptr;
        s->used_map &= ~bit(slot);
    } else {
        auto *child = static_cast<ih_seg *>(s->ih_next_segs[slot]);
        bool child_empty = false;
        if (!rem_below(h, child, level - 1, index, element, &child_empty)) return false;
        if (child_empty) {
            s->used_map &= ~bit(slot);
            free(child);
            s->ih_next_segs[slot] = nullptr;
        }
    }
    // A segment that lost an element is no longer full, so this runs at each level on the path,
    // whether or not the child was freed.
    s->ih_next_full_map &= ~bit(slot);
    if (slot < s->next_free) s->next_free = slot;
    *empty = s->used_map == 0;
    return true;
}

// Visits slots upwards, which yields the elements in index order. The bound on *n keeps writes
// inside the array sized by ih_element_cnt.
void collect(const ih_heap_t *h, const ih_seg *s, uint32_t level, void **out, uint32_t *n) {
    for (uint32_t slot = 0; slot <= h->ih_seg_ndx_max && *n < h->ih_element_cnt; slot++) {
        if (!(s->used_map & bit(slot))) continue;
        if (level == 1)
            out[(*n)++] = s->ih_next_segs[slot];
        else
            collect(h, static_cast<const ih_seg *>(s->ih_next_segs[slot]), level - 1, out, n);
    }
}

// Frees the segments only; the elements stay with their owner.
void free_segs(const ih_heap_t *h, ih_seg *s, uint32_t level) {
    if (level > 1)
        for (uint32_t slot = 0; slot <= h->ih_seg_ndx_max; slot++)
            if (s->ih_next_segs[slot])
                free_segs(h, static_cast<ih_seg *>(s->ih_next_segs[slot]), level - 1);
    free(s);
}

}  // namespace

// The tag is read first, so the struct must be zeroed or cleaned beforehand. largest_index merely
// picks the width: 65535 gives the 16-bit layout and 65536 the 32-bit one. The heap is built in a
// local copy, so a failed allocation leaves *h unchanged.
int ih_init(ih_heap_t *h, uint32_t largest_index) {
    if (!h || h->ih_tag == IH_TAG) return -3;
    bool wide = (largest_index >> 16) != 0;
    ih_heap_t n{};
    n.ih_ndx_max = wide ? 0xFFFFFFFFu : 0xFFFFu;
    n.ih_ndx_bits = wide ? 32 : 16;
    n.ih_seg_bits = wide ? 5 : 4;
    n.ih_seg_ndx_max = wide ? 31 : 15;
    n.ih_seg_map_msk = wide ? 0xFFFFFFFFu : 0xFFFFu;
    // With 8-byte pointers the array starts at offset 16, so a segment takes 144 bytes with 16
    // slots and 272 with 32.
    n.ih_seg_size =
        (uint32_t)(offsetof(ih_seg, ih_next_segs) + sizeof(void *) * (n.ih_seg_ndx_max + 1));
    n.ih_max_levels = wide ? 7 : 4;
    n.ih_levels = 1;
    n.ih_1st_level = new_seg(&n);
    if (!n.ih_1st_level) return -2;
    *h = n;
    h->ih_tag = IH_TAG;
    return 0;
}

// Returns 0, -1 when full, -2 without memory or -3 for bad arguments. A null element is refused
// because lookups treat a null slot as absent.
int ih_add_elem(ih_heap_t *h, uint32_t *index, void *element) {
    if (!h || h->ih_tag != IH_TAG || !element || !index) return -3;
    if (h->ih_ndx_bits == 16 ? h->ih_element_cnt >= 65536u : h->ih_element_cnt == 0xFFFFFFFFu)
        return -1;
    if (h->ih_1st_level->ih_next_full_map == h->ih_seg_map_msk) {
        if (h->ih_levels >= h->ih_max_levels) return -1;
        ih_seg *top = new_seg(h);
        if (!top) return -2;
        // The old tree goes under slot 0, so its indexes gain a leading zero digit and keep their
        // values. The slot is marked full at once, sending the next element to slot 1.
        top->ih_next_segs[0] = h->ih_1st_level;
        top->used_map = 1;
        top->ih_next_full_map = 1;
        top->next_free = 1;
        h->ih_1st_level = top;
        h->ih_levels++;
    }
    uint32_t ndx = 0;
    bool full = false;
    int rc = add_below(h, h->ih_1st_level, h->ih_levels, &ndx, element, &full);
    if (rc != 0) return rc;
    h->ih_element_cnt++;
    *index = ndx;
    return 0;
}

int ih_get_elem(const ih_heap_t *h, uint32_t index, void **element) {
    if (!h || h->ih_tag != IH_TAG || !reachable(h, index)) return 0;
    const ih_seg *s = h->ih_1st_level;
    for (uint32_t level = h->ih_levels; level >= 1; level--) {
        uint32_t slot = digit(h, index, level);
        if (!(s->used_map & bit(slot)) || !s->ih_next_segs[slot]) return 0;
        if (level == 1) {
            if (element) *element = s->ih_next_segs[slot];
            return 1;
        }
        s = static_cast<const ih_seg *>(s->ih_next_segs[slot]);
    }
    return 0;
}

// Returns 1 with the element handed back, or 0 if there is none. The number of levels is not
// reduced, even when the heap becomes empty.
int ih_rem_elem(ih_heap_t *h, uint32_t index, void **element) {
    if (!h || h->ih_tag != IH_TAG || !reachable(h, index)) return 0;
    void *out = nullptr;
    bool empty = false;
    if (!rem_below(h, h->ih_1st_level, h->ih_levels, index, &out, &empty)) return 0;
    h->ih_element_cnt--;
    if (element) *element = out;
    return 1;
}

// The caller frees the array, not the elements through it. An empty heap gives 0 with a null
// array.
int ih_get_array(const ih_heap_t *h, void ***array, uint32_t *count) {
    if (!h || h->ih_tag != IH_TAG || !array || !count) return -3;
    *array = nullptr;
    *count = 0;
    if (h->ih_element_cnt == 0) return 0;
    auto **out = static_cast<void **>(malloc(sizeof(void *) * h->ih_element_cnt));
    if (!out) return -2;
    uint32_t n = 0;
    collect(h, h->ih_1st_level, h->ih_levels, out, &n);
    if (n != h->ih_element_cnt) {
        free(out);
        return -3;
    }
    *array = out;
    *count = n;
    return 0;
}

// Zeroing the struct also clears the tag, so ih_init accepts it again.
int ih_clean(ih_heap_t *h) {
    if (!h || h->ih_tag != IH_TAG) return -3;
    free_segs(h, h->ih_1st_level, h->ih_levels);
    *h = ih_heap_t{};
    return 0;
}

// Ordered by object from left to right and by priority from top to bottom, the smallest at the
// root.
struct rst_node {
    uint32_t priority;
    void *object;
    rst_node *left;
    rst_node *right;
};

namespace {

// Lifts the left child above n without disturbing the object order; n->left must not be null.
rst_node *rotate_right(rst_node *n) {
    rst_node *l = n->left;
    n->left = l->right;
    l->right = n;
    return l;
}

rst_node *rotate_left(rst_node *n) {
    rst_node *r = n->right;
    n->right = r->left;
    r->left = n;
    return r;
}

constexpr uint32_t kSpareNodes = 64;

// Spare nodes are chained through left, so the node is cleared before use.
rst_node *take_node(rst_tree_t *t) {
    rst_node *n = t->rst_spare;
    if (!n) return static_cast<rst_node *>(calloc(1, sizeof(rst_node)));
    t->rst_spare = n->left;
    t->rst_spare_cnt--;
    *n = rst_node{};
    return n;
}

void give_node(rst_tree_t *t, rst_node *n) {
    if (t->rst_spare_cnt >= kSpareNodes) {
        free(n);
        return;
    }
    n->left = t->rst_spare;
    t->rst_spare = n;
    t->rst_spare_cnt++;
}

// 1 inserted, 0 an equal object exists (handed back), -2 no memory.
int insert_at(rst_tree_t *t, rst_node **place, void **object) {
    rst_node *n = *place;
    if (!n) {
        auto *node = take_node(t);
        if (!node) return -2;
        node->priority = (uint32_t)rand_r(&t->rst_seed);
        node->object = *object;
        *place = node;
        t->rst_node_cnt++;
        return 1;
    }
    int c = t->rst_cmp(*object, n->object);
    if (c == 0) {
        *object = n->object;
        return 0;
    }
    // A new leaf rises while its priority is below its parent's. If 5 with priority 200 goes in
    // under 10 with priority 500, a right rotation puts 5 on top. Existing nodes are not rotated
    // when the insertion found an equal object or failed.
    int rc = insert_at(t, c < 0 ? &n->left : &n->right, object);
    if (rc == 1) {
        if (c < 0 && n->priority > n->left->priority)
            *place = rotate_right(n);
        else if (c > 0 && n->priority > n->right->priority)
            *place = rotate_left(n);
    }
    return rc;
}

void clean_nodes(rst_tree_t *t, rst_node *n) {
    if (!n) return;
    clean_nodes(t, n->left);
    clean_nodes(t, n->right);
    t->rst_free(n->object);
    free(n);
}

void walk(const rst_node *n, void **out, uint32_t *i) {
    if (!n) return;
    walk(n->left, out, i);
    out[(*i)++] = n->object;
    walk(n->right, out, i);
}

}  // namespace

int rst_init(rst_tree_t *t, rst_cmp_t cmp, rst_free_t free_fn) {
    if (!t || t->rst_tag == RST_TAG || !cmp || !free_fn) return -1;
    t->rst_root = nullptr;
    t->rst_node_cnt = 0;
    t->rst_seed = (unsigned int)time(nullptr) ^ (unsigned int)(uintptr_t)t;
    t->rst_cmp = cmp;
    t->rst_free = free_fn;
    t->rst_spare = nullptr;
    t->rst_spare_cnt = 0;
    t->rst_tag = RST_TAG;
    return 0;
}

// The object is also passed to rst_cmp as its key argument, so the comparison must accept both a
// search key and a whole object there.
int rst_insert(rst_tree_t *t, void **object) {
    if (!t || t->rst_tag != RST_TAG || !object || !*object) return -1;
    return insert_at(t, &t->rst_root, object);
}

int rst_find(const rst_tree_t *t, const void *key, void **object) {
    if (!t || t->rst_tag != RST_TAG || !key || !object) return -1;
    for (const rst_node *n = t->rst_root; n;) {
        int c = t->rst_cmp(key, n->object);
        if (c == 0) {
            *object = n->object;
            return 1;
        }
        n = c < 0 ? n->left : n->right;
    }
    return 0;
}

// Hands the object back without calling rst_free. The loop below lifts the child with the smaller
// priority, which keeps the priority order among the other nodes.
int rst_delete(rst_tree_t *t, const void *key, void **object) {
    if (!t || t->rst_tag != RST_TAG || !key || !object) return -1;
    rst_node **place = &t->rst_root;
    while (*place) {
        int c = t->rst_cmp(key, (*place)->object);
        if (c == 0) break;
        place = c < 0 ? &(*place)->left : &(*place)->right;
    }
    rst_node *n = *place;
    if (!n) return 0;
    // Rotate the node down until it has at most one child.
    while (n->left && n->right) {
        if (n->left->priority < n->right->priority) {
            *place = rotate_right(n);
            place = &(*place)->right;
        } else {
            *place = rotate_left(n);
            place = &(*place)->left;
        }
    }
    *place = n->left ? n->left : n->right;
    *object = n->object;
    give_node(t, n);
    t->rst_node_cnt--;
    return 1;
}

int rst_array(const rst_tree_t *t, void ***array, uint32_t *count) {
    if (!t || t->rst_tag != RST_TAG || !array || !count) return -1;
    *array = nullptr;
    *count = 0;
    if (t->rst_node_cnt == 0) return 0;
    auto **out = static_cast<void **>(malloc(sizeof(void *) * t->rst_node_cnt));
    if (!out) return -2;
    uint32_t i = 0;
    walk(t->rst_root, out, &i);
    if (i != t->rst_node_cnt) {
        free(out);
        return -1;
    }
    *array = out;
    *count = i;
    return 0;
}

// Passes the remaining objects to rst_free and frees the nodes, spares included. The tag, seed and
// callbacks stay, so the tree can be filled again without rst_init.
void rst_clean(rst_tree_t *t) {
    if (!t || t->rst_tag != RST_TAG) return;
    clean_nodes(t, t->rst_root);
    t->rst_root = nullptr;
    t->rst_node_cnt = 0;
    while (rst_node *n = t->rst_spare) {
        t->rst_spare = n->left;
        free(n);
    }
    t->rst_spare_cnt = 0;
}
