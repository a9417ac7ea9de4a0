/*
 * Hands out fixed-size blocks from chunks and takes them back for reuse, keeping the chunks until
 * the pool is purged. Allocation pops the free list of the current chunk and adds a chunk when the
 * pool's free count is zero; freeing finds the owning chunk by address and pushes the block back
 * on its list. mp_init_pool must come first, since the other public calls that take a pool test
 * its magic value.
 */
#include "pool.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// The chunk number has 16 bits.
constexpr uint32_t kMaxChunks = 0x10000;

bool valid(const mp_pool_t *pool) { return pool && pool->magic == MP_POOL_MAGIC; }

void *next_of(void *block) {
    void *next;
    // Copied bytewise because block sizes are not rounded to the pointer's alignment: with 10-byte
    // blocks, block 1 starts at offset 10.
    std::memcpy(&next, block, sizeof next);
    return next;
}
void set_next(void *block, void *next) { std::memcpy(block, &next, sizeof next); }

size_t chunk_bytes(const mp_pool_t *pool) { return size_t(pool->block_size) * pool->per_chunk; }

// The chunk holding block, or -1; *number gets the block number.
int32_t chunk_of(const mp_pool_t *pool, const void *block, uint32_t *number) {
    auto a = reinterpret_cast<uintptr_t>(block);
    for (uint32_t i = 0; i < pool->table_size; ++i) {
        const uint8_t *m = pool->table[i].memory;
        if (!m) continue;
        auto lo = reinterpret_cast<uintptr_t>(m);
        if (a < lo || a >= lo + chunk_bytes(pool)) continue;
        // An address inside a block is refused. With 64-byte blocks, offset 128 is block 2, while
        // offset 100 leaves 36 over and gives -1.
        if ((a - lo) % pool->block_size != 0) return -1;
        *number = static_cast<uint32_t>((a - lo) / pool->block_size);
        return static_cast<int32_t>(i);
    }
    return -1;
}

int add_chunk(mp_pool_t *pool) {
    if (pool->chunks == pool->table_size) {
        if (pool->table_size >= kMaxChunks) return MP_NO_BLOCK;
        uint32_t grown = pool->table_size + mp_table_growth();
        if (grown > kMaxChunks) grown = kMaxChunks;
        auto *t = static_cast<mp_chunk_t *>(std::calloc(grown, sizeof(mp_chunk_t)));
        if (!t) return MP_NO_MEMORY;
        // The old table is released after the new one exists, so a failed allocation leaves the
        // pool as it was. Entries past the copied ones are zero, which marks them free.
        if (pool->table) std::memcpy(t, pool->table, pool->table_size * sizeof(mp_chunk_t));
        std::free(pool->table);
        pool->table = t;
        pool->table_size = grown;
    }
    uint32_t i = 0;
    while (i < pool->table_size && pool->table[i].memory) ++i;
    if (i == pool->table_size) return MP_NO_BLOCK;
    auto *m = static_cast<uint8_t *>(std::calloc(pool->per_chunk, pool->block_size));
    if (!m) return MP_NO_MEMORY;
    // Linked in address order: the first block is handed out first.
    for (uint32_t b = 0; b < pool->per_chunk; ++b)
        set_next(m + size_t(b) * pool->block_size,
                 b + 1 < pool->per_chunk ? m + size_t(b + 1) * pool->block_size : nullptr);
    pool->table[i] = {m, m};
    pool->free_blocks += pool->per_chunk;
    ++pool->chunks;
    if (pool->current < 0 || static_cast<uint32_t>(pool->current) > i)
        pool->current = static_cast<int32_t>(i);
    return MP_OK;
}

}  // namespace

uint32_t mp_table_growth() {
    long page = sysconf(_SC_PAGESIZE);
    // Also catches the -1 of a failed sysconf; a growth of 0 would leave add_chunk without a free
    // entry. A 4096-byte page gives 256 entries.
    if (page < 16) page = 4096;
    return static_cast<uint32_t>(page / 16);
}

// Releases nothing: a pool that still holds chunks must be purged first, or its table is lost.
int mp_init_pool(mp_pool_t *pool, uint16_t block_size, uint16_t per_chunk) {
    if (!pool) return MP_BAD_POOL;
    *pool = mp_pool_t{};
    pool->magic = MP_POOL_MAGIC;
    pool->block_size = block_size < sizeof(void *) ? uint16_t(sizeof(void *)) : block_size;
    pool->per_chunk = per_chunk == 0 ? 1 : per_chunk > 256 ? 256 : per_chunk;
    pool->current = -1;
    return MP_OK;
}

void *mp_alloc_block(mp_pool_t *pool, uint32_t *index, int *status) {
    int dummy;
    int &st = status ? *status : dummy;
    if (!valid(pool)) {
        st = MP_BAD_POOL;
        return nullptr;
    }
    if (pool->free_blocks == 0) {
        if (int rc = add_chunk(pool); rc != MP_OK) {
            st = rc;
            return nullptr;
        }
    }
    if (pool->current < 0) {
        // The current chunk ran dry, but the free count says another one still has a block.
        for (uint32_t i = 0; i < pool->table_size; ++i)
            if (pool->table[i].memory && pool->table[i].free_head) {
                pool->current = static_cast<int32_t>(i);
                break;
            }
        if (pool->current < 0) {
            st = MP_NO_BLOCK;
            return nullptr;
        }
    }
    mp_chunk_t &c = pool->table[pool->current];
    void *block = c.free_head;
    c.free_head = next_of(block);
    if (index) {
        // The number comes from the block's offset: block 5 of chunk 2 gives 0x50002.
        auto number =
            static_cast<uint32_t>((static_cast<uint8_t *>(block) - c.memory) / pool->block_size);
        *index = static_cast<uint32_t>(pool->current) | (number << 16);
    }
    --pool->free_blocks;
    if (!c.free_head) pool->current = -1;
    st = MP_OK;
    return block;
}

int mp_free_block(mp_pool_t *pool, void *block) {
    if (!valid(pool)) return MP_BAD_POOL;
    uint32_t number;
    int32_t i = chunk_of(pool, block, &number);
    if (i < 0) return MP_NOT_A_BLOCK;
    mp_chunk_t &c = pool->table[i];
    set_next(block, c.free_head);
    c.free_head = block;
    ++pool->free_blocks;
    // Moving current down makes later allocations use low chunks first.
    if (pool->current < 0 || pool->current > i) pool->current = i;
    return MP_OK;
}

int mp_stat(const mp_pool_t *pool, uint16_t *total, uint16_t *free_blocks) {
    if (!valid(pool)) return MP_BAD_POOL;
    if (total) *total = static_cast<uint16_t>(uint32_t(pool->per_chunk) * pool->chunks);
    if (free_blocks) *free_blocks = static_cast<uint16_t>(pool->free_blocks);
    return MP_OK;
}

int mp_block_index(const mp_pool_t *pool, const void *block, uint32_t *index) {
    if (!valid(pool)) return MP_BAD_POOL;
    uint32_t number;
    int32_t i = chunk_of(pool, block, &number);
    if (i < 0) return MP_NOT_A_BLOCK;
    if (index) *index = static_cast<uint32_t>(i) | (number << 16);
    return MP_OK;
}

void *mem_pool_index_to_block(const mp_pool_t *pool, uint32_t index) {
    if (!valid(pool)) return nullptr;
    uint32_t chunk = index & 0xFFFF, number = (index >> 16) & 0xFF;
    // Chunks fill the table from entry 0 without gaps and leave it only in mp_purge, so a number
    // at or above chunks names no memory.
    if (chunk >= pool->chunks || chunk >= pool->table_size || number >= pool->per_chunk)
        return nullptr;
    uint8_t *m = pool->table[chunk].memory;
    return m ? m + size_t(number) * pool->block_size : nullptr;
}

// The magic and the block sizes stay, so the pool can be used again without mp_init_pool. Blocks
// still held by callers become invalid.
int mp_purge(mp_pool_t *pool) {
    if (!valid(pool)) return MP_BAD_POOL;
    for (uint32_t i = 0; i < pool->table_size; ++i) std::free(pool->table[i].memory);
    std::free(pool->table);
    pool->table = nullptr;
    pool->table_size = 0;
    pool->chunks = 0;
    pool->free_blocks = 0;
    pool->current = -1;
    return MP_OK;
}
