// Block pools: fixed-size blocks carved from chunks and recycled through
// per-chunk free lists, so that work items and transmit records need no
// allocator call while a chunk has a free block. A pool has no lock of its
// own; each user guards its pool with its own mutex.
//
// A free block holds the address of the next free block of its chunk in its
// first bytes. A block index packs the chunk number (bits 0..15) and the
// block number within the chunk (bits 16..23).
#ifndef PV_RMGRAPI_POOL_H
#define PV_RMGRAPI_POOL_H

#include <cstdint>

#define MP_POOL_MAGIC 0x10101010u

// Statuses.
enum : int { MP_OK = 0, MP_NO_MEMORY = 1, MP_BAD_POOL = 2, MP_NOT_A_BLOCK = 3, MP_NO_BLOCK = 4 };

struct mp_chunk_t {
    uint8_t *memory;  // null: the entry is free
    void *free_head;  // the chunk's free list
};

struct mp_pool_t {
    uint32_t magic;       // MP_POOL_MAGIC while the pool is valid
    uint16_t block_size;  // bytes per block, at least a pointer's
    uint16_t per_chunk;   // blocks per chunk, at most 256
    uint32_t free_blocks;
    int32_t current;  // lowest chunk known to have a free block; -1 unknown
    uint32_t chunks;
    uint32_t table_size;
    mp_chunk_t *table;
};

// A block size below a pointer's is raised to it; blocks per chunk are
// limited to 1..256 (the block number has 8 bits).
int mp_init_pool(mp_pool_t *pool, uint16_t block_size, uint16_t per_chunk);
void *mp_alloc_block(mp_pool_t *pool, uint32_t *index, int *status);
int mp_free_block(mp_pool_t *pool, void *block);
int mp_stat(const mp_pool_t *pool, uint16_t *total, uint16_t *free_blocks);
int mp_block_index(const mp_pool_t *pool, const void *block, uint32_t *index);
void *mem_pool_index_to_block(const mp_pool_t *pool, uint32_t index);
int mp_purge(mp_pool_t *pool);

// The chunk table grows by this many entries (page size / 16).
uint32_t mp_table_growth();

#endif
