// The balanced search tree of resource handles: a treap whose nodes carry a
// random priority (a search tree by key, a heap by priority with no node's
// priority above its children's). It orders the resource handle control
// blocks of a class (key kind 0) and the event resource lists of a
// registration (key kind 1). Objects are referenced, never copied or freed;
// nodes come from pool kind 1.
//
// Every operation works on the tree it is given and keeps nothing between
// calls, so trees never disturb one another.
//
// Threads: the main thread only.
#ifndef HUBD_CDB_RST_H
#define HUBD_CDB_RST_H

#include <pv/cu.h>

#include <cstddef>

struct rst_node_t {
    pv_uint32_t priority;  // from the tree's random state
    void *object;
    rst_node_t *left, *right;
};

enum rst_key_kind : pv_uint32_t {
    RST_KEY_HANDLE = 0,  // the object starts with its resource handle
    RST_KEY_RHCB = 1,    // the object holds a resource handle control block pointer
};
// Where a key kind 1 object keeps its resource handle control block pointer:
// its third pointer-sized word. The event resource control block puts it
// there.
constexpr size_t kRstRhcbOffset = 2 * sizeof(void *);

struct rst_tree_t {
    rst_node_t *root;
    pv_uint32_t count;
    pv_uint32_t random_state;  // rand_r state; starts as the header's address
    pv_uint32_t key_kind;
};

void rst_init(rst_tree_t *tree, pv_uint32_t key_kind);
// 1 inserted; 0 when an object with the same key is there: *object becomes it.
int rst_insert(rst_tree_t *tree, void **object);
// 1 found, *object becomes the stored object; 0 not found.
int rst_find(rst_tree_t *tree, void **object);
// 1 deleted, *object becomes the object that was stored; 0 not found.
int rst_delete(rst_tree_t *tree, void **object);
// The objects in ascending key order in a hubd_malloc array the caller frees;
// an empty tree gives null and 0.
void rst_array(rst_tree_t *tree, void ***array, pv_uint32_t *count);
// Every node back to its pool; the objects are untouched.
void rst_clean(rst_tree_t *tree);
// Trace dump under "rstree" (data record 333 per node); 1 when the tree is
// deeper than kRstMaxLevels and not every node was shown.
constexpr int kRstMaxLevels = 24;
int rst_print(const rst_tree_t *tree);

// -1, 0 or 1: the key order of a (being inserted, found or deleted) against
// b (in the tree). The node half of the header counts only when a's word0
// has bit 14 (location significant).
int rst_compare(const pv_resource_handle_t *a, const pv_resource_handle_t *b);

#endif
