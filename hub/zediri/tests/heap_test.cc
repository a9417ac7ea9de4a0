// Indexed heaps and randomized search trees.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <set>

#include "heap.h"

namespace {

// Exercises the indexed heap, which gives out the lowest free index for a stored pointer, and the
// search tree, which keeps objects in the order of a comparison function. The heap tests store
// made-up pointers that are never dereferenced; adding 1 keeps the one for index 0 from being
// null, which the heap refuses. Both structures must be initialised before use and cleaned
// afterwards. A cleaned heap refuses further calls, while a cleaned tree accepts new objects.
void *elem(uintptr_t i) { return reinterpret_cast<void *>(i + 1); }

TEST(IndexedHeap, ReusesTheLowestFreeIndex) {
    ih_heap_t h{};
    ASSERT_EQ(ih_init(&h, 65534), 0);
    EXPECT_EQ(ih_init(&h, 65534), -3);  // already initialised
    for (uint32_t i = 0; i < 6; i++) {
        uint32_t ndx = 99;
        ASSERT_EQ(ih_add_elem(&h, &ndx, elem(i)), 0);
        EXPECT_EQ(ndx, i);
    }
    void *out = nullptr;
    // Removal returns 1 and hands the pointer back; on an empty slot, removal and lookup both
    // return 0.
    EXPECT_EQ(ih_rem_elem(&h, 3, &out), 1);
    EXPECT_EQ(out, elem(3));
    EXPECT_EQ(ih_rem_elem(&h, 3, &out), 0);
    EXPECT_EQ(ih_get_elem(&h, 3, &out), 0);
    uint32_t ndx;
    ASSERT_EQ(ih_add_elem(&h, &ndx, elem(30)), 0);
    EXPECT_EQ(ndx, 3u);
    ASSERT_EQ(ih_add_elem(&h, &ndx, elem(31)), 0);
    // The gap at 3 is filled, so the next index continues after the highest one in use, 5.
    EXPECT_EQ(ndx, 6u);
    EXPECT_EQ(ih_add_elem(&h, &ndx, nullptr), -3);
    EXPECT_EQ(ih_clean(&h), 0);
    EXPECT_EQ(ih_clean(&h), -3);
    EXPECT_EQ(ih_add_elem(&h, &ndx, elem(1)), -3);
}

TEST(IndexedHeap, SixteenBitHeapGrowsLevelsAndHoldsExactly65536) {
    ih_heap_t h{};
    // The argument 65534 still allows indexes 0 to 65535, as the fill below shows.
    ASSERT_EQ(ih_init(&h, 65534), 0);
    EXPECT_EQ(h.ih_levels, 1u);
    void *out;
    EXPECT_EQ(ih_get_elem(&h, 0xFFFF, &out), 0);  // beyond one level's reach
    uint32_t ndx;
    for (uint32_t i = 0; i < 16; i++) ASSERT_EQ(ih_add_elem(&h, &ndx, elem(i)), 0);
    EXPECT_EQ(h.ih_levels, 1u);
    // One level holds 16 elements, so the seventeenth adds a level. Four levels reach 16 * 16 * 16
    // * 16 = 65536.
    ASSERT_EQ(ih_add_elem(&h, &ndx, elem(16)), 0);
    EXPECT_EQ(ndx, 16u);
    EXPECT_EQ(h.ih_levels, 2u);
    EXPECT_EQ(ih_get_elem(&h, 5, &out), 1);  // old indexes keep their value
    EXPECT_EQ(out, elem(5));
    for (uint32_t i = 17; i < 65536; i++) {
        ASSERT_EQ(ih_add_elem(&h, &ndx, elem(i)), 0);
        ASSERT_EQ(ndx, i);
    }
    EXPECT_EQ(h.ih_levels, 4u);
    // A full heap gives -1, unlike the -3 for a null element or a heap that is not initialised.
    EXPECT_EQ(ih_add_elem(&h, &ndx, elem(0)), -1);
    EXPECT_EQ(ih_get_elem(&h, 0xFFFF, &out), 1);
    EXPECT_EQ(out, elem(0xFFFF));
    // A slot freed deep in the heap is the next one given.
    EXPECT_EQ(ih_rem_elem(&h, 40000, &out), 1);
    ASSERT_EQ(ih_add_elem(&h, &ndx, elem(7)), 0);
    EXPECT_EQ(ndx, 40000u);
    ih_clean(&h);
}

TEST(IndexedHeap, WideHeapAndListing) {
    ih_heap_t h{};
    ASSERT_EQ(ih_init(&h, 0xFFFFFE), 0);
    EXPECT_EQ(h.ih_seg_bits, 5u);
    // The outputs start with junk values, so the checks prove that listing an empty heap sets
    // both.
    void **arr = reinterpret_cast<void **>(1);
    uint32_t n = 7;
    EXPECT_EQ(ih_get_array(&h, &arr, &n), 0);
    EXPECT_EQ(arr, nullptr);
    EXPECT_EQ(n, 0u);
    uint32_t ndx;
    for (uint32_t i = 0; i < 40; i++) ASSERT_EQ(ih_add_elem(&h, &ndx, elem(i)), 0);
    void *out;
    ih_rem_elem(&h, 10, &out);
    ih_rem_elem(&h, 33, &out);
    ASSERT_EQ(ih_get_array(&h, &arr, &n), 0);
    ASSERT_EQ(n, 38u);
    // elem() grows with its argument, so rising pointers mean rising indexes, with the removed 10
    // and 33 left out.
    for (uint32_t i = 1; i < n; i++) EXPECT_LT(arr[i - 1], arr[i]);  // index order
    free(arr);
    ih_clean(&h);
}

int cmp_int(const void *a, const void *b) {
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    // Comparing avoids the overflow that x - y could have for distant values.
    return x < y ? -1 : x > y;
}
int freed;
// Only counts, because the objects in the tree are static integers that must not be freed.
void count_free(void *) { freed++; }

TEST(SearchTree, InsertFindDeleteClean) {
    rst_tree_t t{};
    EXPECT_EQ(rst_init(&t, cmp_int, nullptr), -1);
    ASSERT_EQ(rst_init(&t, cmp_int, count_free), 0);
    void **arr = nullptr;
    uint32_t n = 5;
    EXPECT_EQ(rst_array(&t, &arr, &n), 0);
    EXPECT_EQ(n, 0u);
    static int values[200], dup = 77;
    for (int i = 0; i < 200; i++) {
        // 37 and 200 have no common factor, so this yields each value from 0 to 199 once, in
        // scattered order: 0, 37, 74, 111, 148, 185, 22.
        values[i] = (i * 37) % 200;
        void *o = &values[i];
        ASSERT_EQ(rst_insert(&t, &o), 1);
    }
    void *o = &dup;
    EXPECT_EQ(rst_insert(&t, &o), 0);
    // The insert replaces the caller's pointer with that of the equal object, here values[121],
    // since 121 * 37 = 4477 leaves 77.
    EXPECT_NE(o, &dup);  // the stored object comes back
    EXPECT_EQ(*static_cast<int *>(o), 77);
    ASSERT_EQ(rst_array(&t, &arr, &n), 0);
    ASSERT_EQ(n, 200u);
    for (uint32_t i = 0; i < n; i++) EXPECT_EQ(*static_cast<int *>(arr[i]), (int)i);
    free(arr);
    freed = 0;
    int key = 150;
    EXPECT_EQ(rst_delete(&t, &key, &o), 1);
    EXPECT_EQ(*static_cast<int *>(o), 150);
    // Deleting hands the object back to the caller without the free callback, so the clean below
    // counts 199 and not 200.
    EXPECT_EQ(freed, 0);
    EXPECT_EQ(rst_find(&t, &key, &o), 0);
    key = 149;
    EXPECT_EQ(rst_find(&t, &key, &o), 1);
    rst_clean(&t);
    EXPECT_EQ(freed, 199);
    EXPECT_EQ(t.rst_node_cnt, 0u);
    o = &values[0];
    EXPECT_EQ(rst_insert(&t, &o), 1);
    rst_clean(&t);
}

}  // namespace
