// Indexed heaps (sparse tables that hand out the lowest free index) and
// randomized search trees. Neither locks: the owner's mutex guards them.
#ifndef PV_MC_HEAP_H
#define PV_MC_HEAP_H

#include <cstdint>

struct ih_seg;

struct ih_heap_t {
    uint32_t ih_tag;          // IH_TAG while initialised
    uint32_t ih_ndx_max;      // 0xFFFF or 0xFFFFFFFF
    uint32_t ih_ndx_bits;     // 16 or 32
    uint32_t ih_seg_bits;     // 4 or 5
    uint32_t ih_seg_ndx_max;  // 15 or 31, also the digit mask
    uint32_t ih_seg_map_msk;  // map of a full segment
    uint32_t ih_seg_size;     // bytes of one segment
    uint32_t ih_max_levels;   // 4 or 7
    uint32_t ih_levels;       // levels in use
    uint32_t ih_element_cnt;
    ih_seg *ih_1st_level;
};
#define IH_TAG 0x6E647868u

int ih_init(ih_heap_t *heap, uint32_t largest_index);
int ih_add_elem(ih_heap_t *heap, uint32_t *index, void *element);
int ih_get_elem(const ih_heap_t *heap, uint32_t index, void **element);
int ih_rem_elem(ih_heap_t *heap, uint32_t index, void **element);
int ih_get_array(const ih_heap_t *heap, void ***array, uint32_t *count);
int ih_clean(ih_heap_t *heap);

typedef int (*rst_cmp_t)(const void *key, const void *object);
typedef void (*rst_free_t)(void *object);
struct rst_node;

struct rst_tree_t {
    uint32_t rst_tag;  // RST_TAG while initialised
    rst_node *rst_root;
    uint32_t rst_node_cnt;
    unsigned int rst_seed;
    rst_cmp_t rst_cmp;
    rst_free_t rst_free;
    // Nodes of deleted objects kept for the next insertions: a tree whose
    // objects come and go with every response allocates nothing in steady
    // state. Freed by rst_clean.
    rst_node *rst_spare;
    uint32_t rst_spare_cnt;
};
#define RST_TAG 0x72737472u

int rst_init(rst_tree_t *tree, rst_cmp_t cmp, rst_free_t free_fn);
int rst_insert(rst_tree_t *tree, void **object);
int rst_find(const rst_tree_t *tree, const void *key, void **object);
int rst_delete(rst_tree_t *tree, const void *key, void **object);
int rst_array(const rst_tree_t *tree, void ***array, uint32_t *count);
void rst_clean(rst_tree_t *tree);

#endif
