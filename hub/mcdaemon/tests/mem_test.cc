// The allocation layer: index tables, pools, anchors, comparators and the
// clean-up of a forked child.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "support.h"

// A refused allocation must come back as null, as from the C library, so
// that the daemon's own handling of it is what the test sees.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options() {
    // The oversized request in the allocation failure test depends on this: by default the
    // sanitizer ends the process itself, before hubd_malloc can report the failure.
    return "allocator_may_return_null=1";
}
extern "C" __attribute__((visibility("default"), used)) const char *__tsan_default_options() {
    return "allocator_may_return_null=1";
}

namespace {

// Only the addresses are stored in the tables. There must be more than kIdxSlotsMax of them, as
// the full-table test needs one block beyond the last slot.
int blocks[70000];

// highest is the last slot's index, not a count: 31 for 32 slots and 63 after the growth, while
// used says 33. Removing the last entry frees the table and sets the caller's pointer to null.
TEST(IndexTable, The33rdBlockGrowsTheTableTo64Slots) {
    idx_table *t = nullptr;
    for (int i = 0; i < 32; ++i) EXPECT_EQ(save_ptr_get_index(&t, &blocks[i]), i);
    EXPECT_EQ(t->highest, 31);
    EXPECT_EQ(save_ptr_get_index(&t, &blocks[32]), 32);
    EXPECT_EQ(t->highest, 63);
    EXPECT_EQ(t->used, 33u);
    EXPECT_EQ(ptr_for_index(t, 32), &blocks[32]);
    for (int i = 0; i < 33; ++i) remove_ptr_for_index(&t, static_cast<pv_uint16_t>(i));
    EXPECT_EQ(t, nullptr);
}

TEST(IndexTable, AFreedSlotIsFoundAgainAfterWrappingRound) {
    idx_table *t = nullptr;
    for (int i = 0; i < 32; ++i) save_ptr_get_index(&t, &blocks[i]);
    remove_ptr_for_index(&t, 5);
    EXPECT_EQ(ptr_for_index(t, 5), nullptr);
    // The search has passed slot 31 and goes on from the start, where 5 is the only free slot.
    EXPECT_EQ(save_ptr_get_index(&t, &blocks[40]), 5);
    EXPECT_EQ(t->highest, 31);  // no growth while a slot was free
    for (int i = 0; i < 32; ++i) remove_ptr_for_index(&t, static_cast<pv_uint16_t>(i));
    EXPECT_EQ(t, nullptr);
}

TEST(IndexTable, AnEmptiedTableStartsAgainAtZero) {
    idx_table *t = nullptr;
    EXPECT_EQ(save_ptr_get_index(&t, &blocks[0]), 0);
    EXPECT_EQ(save_ptr_get_index(&t, &blocks[1]), 1);
    remove_ptr_for_index(&t, 0);
    // One entry is left, so the table must stay; only removing index 1 frees it.
    EXPECT_NE(t, nullptr);
    remove_ptr_for_index(&t, 1);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(save_ptr_get_index(&t, &blocks[2]), 0);
    remove_ptr_for_index(&t, 0);
    // Removing what is not there changes nothing.
    remove_ptr_for_index(&t, 3);
    EXPECT_EQ(t, nullptr);
}

TEST(IndexTable, AFullTableRefusesInsteadOfWrapping) {
    idx_table *t = nullptr;
    for (pv_uint32_t i = 0; i < kIdxSlotsMax; ++i)
        ASSERT_EQ(save_ptr_get_index(&t, &blocks[i]), static_cast<int>(i));
    // The refusal leaves the table usable: once slot 700 is freed, the same block gets that index.
    EXPECT_EQ(save_ptr_get_index(&t, &blocks[kIdxSlotsMax]), kIdxFull);
    remove_ptr_for_index(&t, 700);
    EXPECT_EQ(save_ptr_get_index(&t, &blocks[kIdxSlotsMax]), 700);
    for (pv_uint32_t i = 0; i < kIdxSlotsMax; ++i)
        remove_ptr_for_index(&t, static_cast<pv_uint16_t>(i));
    EXPECT_EQ(t, nullptr);
}

TEST(Allocation, ReallocClearZeroesOnlyTheAddedBytes) {
    auto *p = static_cast<unsigned char *>(hubd_malloc(28));
    // The values run from 1 to 28 and are never 0, so an old byte that was wrongly cleared would
    // show.
    for (int i = 0; i < 28; ++i) p[i] = static_cast<unsigned char>(i + 1);
    // The new size comes before the old one: bytes 28 to 39 are the added ones.
    p = static_cast<unsigned char *>(hubd_realloc_clear(p, 40, 28));
    for (int i = 0; i < 28; ++i) EXPECT_EQ(p[i], i + 1);
    for (int i = 28; i < 40; ++i) EXPECT_EQ(p[i], 0);
    std::free(p);
    auto *z = static_cast<unsigned char *>(hubd_malloc_clear(64));
    for (int i = 0; i < 64; ++i) EXPECT_EQ(z[i], 0);
    std::free(z);
}

TEST(Allocation, FailureIsAnInternalErrorThatEndsTheDaemon) {
    EXPECT_EXIT(
        {
            log_set_writer([](const errlog_record &r) {
                // The function's name starts 8 bytes into the record's data.
                std::fprintf(stderr, "template %d %s\n", r.index,
                             static_cast<const char *>(r.data) + 8);
            });
            hubd_malloc(~size_t{0} / 2);
        },
        testing::ExitedWithCode(1), "template 4 hubd_malloc");
}

TEST(Pools, ChunksFillTheCountersAndElementsAreReused) {
    reset_counters();
    // Each pool kind has two adjacent counters, elements made and elements free, at DC_POOL_FIRST
    // plus twice the kind.
    dcount created = static_cast<dcount>(DC_POOL_FIRST),
           free = static_cast<dcount>(DC_POOL_FIRST + 1);
    std::vector<void *> taken;
    // The 17th element needs a second chunk: 32 made less 17 taken leaves 15 free.
    for (int i = 0; i < 17; ++i) taken.push_back(alloc_element(POOL_GENERIC_Q));
    EXPECT_EQ(counter(created), 32);  // two chunks of 16
    EXPECT_EQ(counter(free), 15);
    free_element(POOL_GENERIC_Q, taken[3]);
    EXPECT_EQ(counter(free), 16);
    // The element freed last is handed out first.
    EXPECT_EQ(alloc_element(POOL_GENERIC_Q), taken[3]);
    // The resource handle blocks come 127 to a chunk.
    alloc_element(POOL_RHCB);
    EXPECT_EQ(counter(static_cast<dcount>(DC_POOL_FIRST + 2 * POOL_RHCB)), 127);
    EXPECT_EQ(counter(static_cast<dcount>(DC_POOL_FIRST + 2 * POOL_RHCB + 1)), 126);
}

TEST(Pools, KindsAreChecked) {
    EXPECT_EXIT(alloc_element(7), testing::ExitedWithCode(1), "");
    // Runs in a child, so the size is still unset here when the next line gives it.
    EXPECT_EXIT(alloc_element(POOL_CPATTR), testing::ExitedWithCode(1), "");  // no size given yet
    pool_set_element_size(POOL_CPATTR, 40);
    EXPECT_NE(alloc_element(POOL_CPATTR), nullptr);
}

TEST(PeerAnchors, MadeOncePerNodeAndChained) {
    pma *a = get_pma(7), *b = get_pma(3);
    EXPECT_EQ(get_pma(7), a);
    EXPECT_EQ(a->node_index, 7);
    EXPECT_EQ(a->msg[0], nullptr);
    EXPECT_EQ(peer_msg_anchor_list.head, a);
    // New anchors are added at the tail, so the chain follows the order of creation, not the node
    // numbers.
    EXPECT_EQ(a->link, b);
    EXPECT_EQ(peer_msg_anchor_list.tail, b);
    free_pma(a);
    // Freeing clears the node's table entry but leaves the chain alone.
    EXPECT_EQ(peer_msg_anchor_ptrs[7], nullptr);
    EXPECT_EQ(peer_msg_anchor_list.head, a);  // the peer protocol unlinks it
    EXPECT_EXIT(get_pma(65535), testing::ExitedWithCode(1), "");
}

// The pairs catch common shortcuts: compared as unsigned, -5 would come after 3, and subtracting
// -1 from 0x7FFFFFFF would overflow. For the 16-bit comparator, 0xFFFF read as signed would be -1
// and sort before 1.
TEST(Comparators, OrderIdentifiers) {
    struct Case {
        int (*cmp)(const void *, const void *);
        pv_int32_t a, b;
        int want;
    } cases[] = {
        {hubd_cmp_attr_id, -5, 3, -1},
        {hubd_cmp_action_id, 3, 3, 0},
        {hubd_cmp_error_id, 0x7FFFFFFF, -1, 1},
    };
    for (const auto &c : cases) EXPECT_EQ(c.cmp(&c.a, &c.b), c.want);
    pv_uint16_t x = 0xFFFF, y = 1;
    EXPECT_EQ(hubd_cmp_uint16(&x, &y), 1);
    EXPECT_EQ(hubd_cmp_uint16(&y, &x), -1);
}

// Sets up descriptors and signal dispositions, calls kleenup, then reports through the exit code
// whether all of them ended as expected. It has to run in a child, since it closes everything from
// descriptor 3 up.
void kleenup_child() {
    int fd = open("/dev/null", O_RDONLY);
    dup2(fd, 300);  // above the old limit of 265
    // Where the descriptor limit does not allow 5000, 301 stands in for it; the one not opened
    // simply counts as closed in the check below.
    dup2(fd, 5000 < sysconf(_SC_OPEN_MAX) ? 5000 : 301);
    signal(SIGUSR1, SIG_IGN);
    signal(SIGUSR2, [](int) {});
    signal(SIGHUP, [](int) {});
    signal(SIGINT, SIG_IGN);
    // Both lists end with 0. The entry 99 is no valid signal number and must do no harm.
    const int ignored[] = {SIGHUP, 0}, kept[] = {SIGINT, 99, 0};
    kleenup(3, ignored, kept);
    struct sigaction sa;
    // F_GETFD fails on a closed descriptor. Descriptor 2 lies below the starting point of 3 and
    // must still be open.
    bool ok = fcntl(300, F_GETFD) < 0 && fcntl(301, F_GETFD) < 0 && fcntl(5000, F_GETFD) < 0 &&
              fcntl(fd, F_GETFD) < 0 && fcntl(2, F_GETFD) >= 0;
    // SIGUSR1 was ignored and SIGUSR2 had a handler, and both return to the default. SIGHUP
    // changes from a handler to ignored, and SIGINT stays ignored because it is in the kept list.
    sigaction(SIGUSR1, nullptr, &sa);
    ok = ok && sa.sa_handler == SIG_DFL;
    sigaction(SIGUSR2, nullptr, &sa);
    ok = ok && sa.sa_handler == SIG_DFL;
    sigaction(SIGHUP, nullptr, &sa);
    ok = ok && sa.sa_handler == SIG_IGN;
    sigaction(SIGINT, nullptr, &sa);
    ok = ok && sa.sa_handler == SIG_IGN;
    // Leaves without exit handlers or stream flushing, which belong to the parent test program.
    std::_Exit(ok ? 0 : 1);
}

TEST(Kleenup, ClosesEveryInheritedDescriptorAndResetsSignals) {
    EXPECT_EXIT(kleenup_child(), testing::ExitedWithCode(0), "");
}

}  // namespace
