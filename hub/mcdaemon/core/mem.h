// The allocation layer of hubd: allocation that never returns null, the
// pointer-to-index tables that name control blocks by 16-bit indices, the
// element pools of seven kinds of small records, the per-node peer message
// anchors, the comparators of sorted identifier arrays, and the clean-up of
// a forked child.
//
// Threads: the main thread only, except hubd_malloc and its siblings, which
// the security thread calls too (they keep no state).
#ifndef HUBD_CORE_MEM_H
#define HUBD_CORE_MEM_H

#include <pv/cu.h>

#include <cstddef>

// ---- Allocation: failure is an internal error that ends the daemon ----
void *hubd_malloc(size_t size);
void *hubd_malloc_clear(size_t size);
void *hubd_realloc(void *p, size_t size);
// Grows p to size; bytes from old_size to size are zero.
void *hubd_realloc_clear(void *p, size_t size, size_t old_size);

// ---- Pointer-to-index tables ----
struct idx_table {
    pv_uint32_t size;     // bytes of the whole table
    pv_uint16_t highest;  // last usable slot index
    pv_uint16_t hint;     // where the next search starts
    pv_uint32_t used;     // slots in use (up to kIdxSlotsMax)
    void *slot[];         // slot i holds the block of index i, or null
};
// A table never wraps: 0xFFFF is never an index, so a full table holds
// 65535 blocks and refuses the next.
constexpr pv_uint32_t kIdxSlotsMax = 0xFFFF;
constexpr int kIdxFull = -1;

// The index of the slot that now holds block, or kIdxFull when the table
// is full; the caller refuses what needed the slot.
int save_ptr_get_index(idx_table **table, void *block);
// Empties the slot; frees the table (and nulls *table) when it is empty.
void remove_ptr_for_index(idx_table **table, pv_uint16_t index);
// The block of index, or null (also for an index beyond the table).
void *ptr_for_index(const idx_table *table, pv_uint16_t index);

// ---- Element pools ----
enum pool_kind : int {
    POOL_GENERIC_Q,  // "0eqg" generic queue element
    POOL_RS_NODE,    // "0nsr" node of the balanced search tree
    POOL_RHCB,       // "bchr" resource handle control block
    POOL_PMA,        // "0amp" peer message anchor
    POOL_CPATTR,     // "0apc" cached persistent attribute
    POOL_ERCB,       // "0bre" event resource control block
    POOL_NG_RH_REF,  // "0rrn" node-group resource handle reference
    POOL_KINDS
};
// The rooms that own the records of kinds 1, 4, 5 and 6 give their size
// before the first allocation; the others are known here.
void pool_set_element_size(int kind, size_t size);
void *alloc_element(int kind);
void free_element(int kind, void *element);

// ---- Peer message anchors ----
struct pma {
    void *msg[2];  // used by the peer protocol
    pma *link;     // the anchor list
    void *state[3];
    pv_uint16_t node_index;
};
struct pma_list {
    pma *head, *tail;
};
extern pma_list peer_msg_anchor_list;
// 65535 anchors by node index (0..65534), made on first use of get_pma.
extern pma **peer_msg_anchor_ptrs;
pma *get_pma(pv_uint32_t node_index);
void free_pma(pma *anchor);

// ---- Comparators (-1, 0, 1) for qsort and bsearch ----
int hubd_cmp_uint16(const void *a, const void *b);
int hubd_cmp_attr_id(const void *a, const void *b);
int hubd_cmp_action_id(const void *a, const void *b);
int hubd_cmp_error_id(const void *a, const void *b);

// ---- A forked child before exec ----
// Closes every descriptor from first up; signals 1..63 get their default
// action except those in ignored (SIG_IGN) and those in kept, SIGKILL,
// SIGSTOP and SIGTRAP (untouched). Both lists end with 0 and may be null.
void kleenup(int first, const int *ignored, const int *kept);

#endif
