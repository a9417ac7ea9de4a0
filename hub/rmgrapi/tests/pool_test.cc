/*
 * Covers the block pool and the argument buffers. The pool hands out equal blocks from chunks that
 * it adds on demand, and names each block by an index with the block number in the upper 16 bits
 * and the chunk number in the lower. The fixture keeps one pool of 64 blocks per chunk and purges
 * it after each test. The argument buffer tests look at when storage is reused, replaced or
 * released, which depends on the ownership flag.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "argbuf.h"
#include "pool.h"
#include "rm_fixture.h"

namespace {

class PoolTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(mp_init_pool(&pool, 48, 64), MP_OK); }
    // Also runs after a test that has purged the pool itself, so a second purge must be harmless.
    void TearDown() override { mp_purge(&pool); }
    void *take(uint32_t *index = nullptr) {
        int st = -1;
        void *b = mp_alloc_block(&pool, index, &st);
        EXPECT_EQ(st, MP_OK);
        return b;
    }
    mp_pool_t pool{};
};

// current is the lowest chunk with a free block, or -1 when there is none. It goes from -1 to 1
// when chunk 1 is added, and back to 0 once a block of chunk 0 is freed.
TEST_F(PoolTest, SixtyFifthBlockAddsAChunkAndFreesMakeTheLowestCurrent) {
    std::vector<void *> blocks;
    for (int i = 0; i < 64; ++i) blocks.push_back(take());
    EXPECT_EQ(pool.chunks, 1u);
    EXPECT_EQ(pool.current, -1) << "the only chunk is used up";
    uint32_t index;
    blocks.push_back(take(&index));
    EXPECT_EQ(pool.chunks, 2u);
    EXPECT_EQ(index, 1u) << "chunk 1, block 0";
    EXPECT_EQ(pool.current, 1);
    uint16_t total, free_blocks;
    ASSERT_EQ(mp_stat(&pool, &total, &free_blocks), MP_OK);
    EXPECT_EQ(total, 128);
    // Two chunks hold 2 * 64 = 128 blocks, of which 65 are out.
    EXPECT_EQ(free_blocks, 63);
    ASSERT_EQ(mp_free_block(&pool, blocks[5]), MP_OK);
    EXPECT_EQ(pool.current, 0);
    ASSERT_EQ(mp_block_index(&pool, blocks[5], &index), MP_OK);
    // Block 5 of chunk 0, so the lower half is 0.
    EXPECT_EQ(index, 5u << 16);
    EXPECT_EQ(take(&index), blocks[5]) << "the freed block comes back first";
    EXPECT_EQ(mem_pool_index_to_block(&pool, 5u << 16), blocks[5]);
    EXPECT_EQ(mem_pool_index_to_block(&pool, 1), blocks[64]);
}

// Blocks are 48 bytes, so an address 8 bytes into one belongs to the pool's memory but starts no
// block. It must be refused just like an address outside.
TEST_F(PoolTest, FreeOffABlockBoundaryChangesNothing) {
    auto *b = static_cast<uint8_t *>(take());
    uint16_t before;
    mp_stat(&pool, nullptr, &before);
    EXPECT_EQ(mp_free_block(&pool, b + 8), MP_NOT_A_BLOCK);
    int outside;
    EXPECT_EQ(mp_free_block(&pool, &outside), MP_NOT_A_BLOCK);
    uint16_t after;
    mp_stat(&pool, nullptr, &after);
    EXPECT_EQ(after, before);
    EXPECT_NE(take(), b) << "the block was not put back";
}

TEST_F(PoolTest, IndexesAndBadPools) {
    // Makes chunk 0 exist. Its valid block numbers are 0 to 63, and they resolve whether or not
    // the block has been handed out.
    take();
    EXPECT_EQ(mem_pool_index_to_block(&pool, 64u << 16), nullptr) << "block number = per chunk";
    EXPECT_EQ(mem_pool_index_to_block(&pool, 1), nullptr) << "no chunk 1";
    EXPECT_NE(mem_pool_index_to_block(&pool, 63u << 16), nullptr);
    // A zeroed pool that was never initialised counts as bad, as does a null one; a purged pool is
    // merely empty.
    mp_pool_t bad{};
    int st = 0;
    EXPECT_EQ(mp_alloc_block(&bad, nullptr, &st), nullptr);
    EXPECT_EQ(st, MP_BAD_POOL);
    EXPECT_EQ(mp_free_block(nullptr, nullptr), MP_BAD_POOL);
    EXPECT_EQ(mp_stat(&bad, nullptr, nullptr), MP_BAD_POOL);
    EXPECT_EQ(mp_purge(&bad), MP_BAD_POOL);
    ASSERT_EQ(mp_purge(&pool), MP_OK);
    EXPECT_EQ(pool.chunks, 0u);
    EXPECT_EQ(pool.current, -1);
    EXPECT_EQ(mem_pool_index_to_block(&pool, 0), nullptr);
}

TEST_F(PoolTest, ChunkTableGrowsByAPageOfEntries) {
    mp_pool_t small{};
    // One block per chunk makes each allocation use up a chunk-table entry, so grow + 1
    // allocations force the table past its first step.
    mp_init_pool(&small, 8, 1);
    uint32_t grow = mp_table_growth();
    for (uint32_t i = 0; i <= grow; ++i)
        ASSERT_NE(mp_alloc_block(&small, nullptr, nullptr), nullptr);
    EXPECT_EQ(small.table_size, 2 * grow);
    EXPECT_EQ(small.chunks, grow + 1);
    mp_purge(&small);
}

TEST(ArgBufferTest, OwnedBuffersAreReusedForSmallerUses) {
    rmi_error_ctx_t ctx = rmtest::quiet();
    rmi_arg_buffer_t b{};
    ASSERT_EQ(rmi_alloc_arg_buffer(&b, RMI_ARG_ATTR_IDS, 10, &ctx), 0);
    EXPECT_EQ(b.length, 40u);
    EXPECT_EQ(b.flags, RMI_ARG_IN_USE | RMI_ARG_REUSABLE | RMI_ARG_OWNED);
    void *first = b.data;
    // Dirties the last of the ten words. The three class ids asked for next do not reach it, so
    // finding 0 there shows that the whole buffer is cleared on reuse.
    static_cast<uint32_t *>(b.data)[9] = 7;
    ASSERT_EQ(rmi_alloc_arg_buffer(&b, RMI_ARG_CLASS_IDS, 3, &ctx), 0);
    EXPECT_EQ(b.data, first);
    EXPECT_EQ(b.length, 40u) << "the larger length stays";
    EXPECT_EQ(b.type, RMI_ARG_CLASS_IDS);
    EXPECT_EQ(static_cast<uint32_t *>(b.data)[9], 0u) << "all of it zeroed";
    ASSERT_EQ(rmi_alloc_arg_buffer(&b, RMI_ARG_MONITORING, 20, &ctx), 0);
    // 20 entries of 8 bytes no longer fit into 40, so the buffer has to be replaced.
    EXPECT_EQ(b.length, 160u);
    EXPECT_EQ(rmi_alloc_arg_buffer(&b, RMI_ARG_ERROR, 1, &ctx), RM_EINTERNAL);
    rmi_free_arg_buffer(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.flags, 0);
}

TEST(ArgBufferTest, OwnedErrorsAreReleasedAndBorrowedDataIsNot) {
    cu_error_t *e = nullptr;
    cu_pkg_error_1(&e, 5, nullptr, "c", 1, 1, "t");
    cu_error_t *extra = nullptr;
    cu_dup_error_1(e, &extra);  // keeps the record alive to look at
    rmi_arg_buffer_t b{};
    // The reference held by e passes to the buffer here, so the test does not release e itself.
    rmi_store_arg_buffer(&b, RMI_ARG_ERROR, e, 0, RMI_ARG_OWNED);
    rmi_free_arg_buffer(&b);
    EXPECT_EQ(extra->cu_error_id, 5);
    cu_rel_error_1(extra);  // the last reference: a leak would show under ASan
    int local = 3;
    rmi_store_arg_buffer(&b, RMI_ARG_REF_2, &local, sizeof local, 0);
    // Without the owned flag the buffer just forgets the pointer; releasing a stack variable would
    // be fatal.
    rmi_free_arg_buffer(&b);
    EXPECT_EQ(local, 3);
}

}  // namespace
