// The control blocks: xcb size lists, ctb allocation and the rules under
// which it may be freed, smbs, rhcls, sequence numbers and resource handle
// checks.
#include <langinfo.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <vector>

#include "support.h"

namespace {

using hubd_test::Recorder;

// Allocates control blocks, sets their fields by hand and checks what allocation, growth and
// release do to them. The results show in the blocks themselves, in counters shared by the whole
// process and in the index tables that find a block by its index, so a test that expects exact
// counts calls reset_counters first. The ctb tests share a fixture with a locale information block
// to pass to alloc_ctb. The last test puts a made-up class source and detail maker behind
// check_resource_handle.
TEST(Xcb, SizeListsGiveTheBuffers) {
    struct Case {
        xcb *x;
        // The sizes after the count go to the entries in turn. A -1 repeats the size before it for
        // the rest, or gives 512 when there is none; a 0 leaves the rest without buffers, so 64, 0
        // over three entries gives 64, 0, 0. A list that names a size for each entry, as 8, 9 does
        // for two, needs no end mark.
        std::vector<pv_uint32_t> capacities;
    } cases[] = {
        {alloc_xcb(nullptr, 3, 100, -1), {100, 100, 100}},
        {alloc_xcb(nullptr, 3, 64, 0), {64, 0, 0}},
        {alloc_xcb(nullptr, 3, -1), {512, 512, 512}},
        // An entry of size 1 has no buffer; -1 after it gives the default.
        {alloc_xcb(nullptr, 3, 1, -1), {0, 512, 512}},
        {alloc_xcb(nullptr, 4, 16, 1, 32, -1), {16, 0, 32, 32}},
        {alloc_xcb(nullptr, 2, 8, 9), {8, 9}},
    };
    for (auto &c : cases) {
        ASSERT_EQ(c.x->allocated, c.capacities.size());
        EXPECT_EQ(std::memcmp(c.x->eye, "0BCX", 4), 0);
        for (size_t i = 0; i < c.capacities.size(); ++i) {
            EXPECT_EQ(c.x->entry[i].capacity, c.capacities[i]) << "entry " << i;
            EXPECT_EQ(c.x->entry[i].data != nullptr, c.capacities[i] != 0) << "entry " << i;
            EXPECT_EQ(c.x->entry[i].length, 0u);
        }
        free_xcb(c.x);
    }
}

TEST(Xcb, ListsGrowthAndFreeCounters) {
    reset_counters();
    xcb_list list = {};
    xcb *a = alloc_xcb(&list, 1, 0), *b = alloc_xcb(&list, 2, 10, 0);
    EXPECT_EQ(list.head, a);
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(list.tail, b);
    EXPECT_EQ(counter(DC_XCB_ALLOCATED), 2);
    b->entry[0].length = 10;
    // The block may move when it grows, so the result replaces b. Growth adds the 3 entries asked
    // for and 4 spare ones to the 2 there, which makes 9 with index 8 the last; what entry 0 held
    // is kept.
    b = realloc_xcb(b, 3);
    EXPECT_EQ(b->allocated, 2 + 3 + 4);
    EXPECT_EQ(b->entry[0].capacity, 10u);
    EXPECT_EQ(b->entry[8].data, nullptr);
    // A buffer the block does not own (no capacity) is left alone.
    static char outside[4];
    b->entry[5].data = outside;
    b->kind = XCB_RMCMD;
    // Kind 3 has no counter of its own, so this free counts as unknown, while the XCB_RMCMD block
    // counts under its kind. Both are in the total of 2.
    a->kind = 3;
    free_xcb(a);
    free_xcb(b);
    EXPECT_EQ(counter(DC_XCB_FREE), 2);
    EXPECT_EQ(counter(static_cast<dcount>(DC_XCB_FREE_KIND0 + 9)), 1);  // "xcb free rmcmd"
    EXPECT_EQ(counter(DC_XCB_FREE_UNKNOWN), 1);
    EXPECT_STREQ(dcounts[DC_XCB_FREE_KIND0 + 9], "xcb free rmcmd");
    // A count of 0 or 32768 ends the process with status 1 instead of returning null. EXPECT_EXIT
    // runs the call in a child process, so the test itself goes on.
    EXPECT_EXIT(alloc_xcb(nullptr, 0), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(alloc_xcb(nullptr, 32768), testing::ExitedWithCode(1), "");
}

// set_sequence_number sets the last value given out, so the next one is a step above it:
// 0xFFFFFFFE gives 0xFFFFFFFF, and the step after that skips 0 and gives 1.
TEST(Sequence, WrapsFromTheLastValueToOneNeverZero) {
    set_sequence_number(0xFFFFFFFEu);
    EXPECT_EQ(unique_sequence_number(), 0xFFFFFFFFu);
    EXPECT_EQ(unique_sequence_number(), 1u);
    EXPECT_EQ(unique_sequence_number(), 2u);
}

// A locale information block whose messages locale is "de_DE.UTF-8".
std::vector<char> locale_block() {
    int cats[] = {LC_COLLATE, LC_CTYPE, LC_MESSAGES, LC_MONETARY, LC_NUMERIC, LC_TIME};
    char c[] = "C", de[] = "de_DE.UTF-8", dot[] = ".";
    // Names belong to cats by position: de is third, as LC_MESSAGES is.
    char *names[] = {c, c, de, c, c, c};
    int items[] = {RADIXCHAR};
    char *values[] = {dot};
    int nc = 6, ni = 1;
    pv_pmsg_len_t size = 0;
    // The first call only works out the size, the second fills a block of that size. EXPECT is
    // used because ASSERT returns without a value, which a function returning a vector does not
    // allow.
    EXPECT_EQ(pv_pmsg_size_protocol_locale_info_1(&nc, cats, names, &ni, items, values, &size), 0);
    std::vector<char> block(size);
    // The counts went to the size call by address, so they are set again in case it changed them.
    nc = 6;
    ni = 1;
    EXPECT_EQ(pv_pmsg_build_protocol_locale_info_1(
                  &nc, cats, names, &ni, items, values,
                  reinterpret_cast<pv_pmsg_locale_info_t *>(block.data()), size),
              0);
    return block;
}

// gtest makes a new fixture for each test, so block_ is built anew each time. A ctb from make is
// not freed by the fixture: the test has to pass it to free_ctb_check.
class CtbTest : public testing::Test {
  protected:
    ctb *make(int count = 2, const void *identity = nullptr, int local = 0) {
        return alloc_ctb(count, block_.data(), static_cast<pv_uint32_t>(block_.size()), identity,
                         local);
    }
    std::vector<char> block_ = locale_block();
    Recorder recorder_;
};

TEST_F(CtbTest, HoldsItsCopiesAndIndex) {
    reset_counters();
    pv_uint32_t identity[4] = {16, 7, 0xAAAA, 0xBBBB};
    ctb *c = make(3, identity, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::memcmp(c->eye, "0BTC", 4), 0);
    EXPECT_EQ(c->commands, 3);
    EXPECT_EQ(c->flags, CTB_LOCAL_SCOPE);
    EXPECT_STREQ(c->locale, "de_DE.UTF-8");
    // The locale block is a copy that ctbs of equal blocks share; the
    // identity is the ctb's own, after its command entries.
    EXPECT_NE(reinterpret_cast<char *>(c->locale_info), block_.data());
    EXPECT_EQ(std::memcmp(c->locale_info, block_.data(), block_.size()), 0);
    ASSERT_NE(c->identity, nullptr);
    // cmd[3] is the address just past the last of the 3 entries, so the identity lies in the ctb's
    // own allocation and goes when it goes.
    EXPECT_EQ(static_cast<char *>(c->identity), reinterpret_cast<char *>(&c->cmd[3]));
    EXPECT_EQ(std::memcmp(c->identity, identity, 16), 0);
    EXPECT_NE(c->sequence, 0u);
    EXPECT_EQ(ptr_for_index(idxctrl_cmd_trkng_blk, c->index), c);
    EXPECT_EQ(counter(DC_CTB_CREATED), 1);

    // An identity whose second word is 0 has its place but is not copied.
    pv_uint32_t empty[4] = {16, 0, 0xCCCC, 0xDDDD};
    ctb *d = make(1, empty);
    // This word would be 0xCCCC had the identity been copied.
    EXPECT_EQ(static_cast<pv_uint32_t *>(d->identity)[2], 0u);
    EXPECT_EQ(d->flags, 0u);
    // Equal blocks give the same pointer, so the count of shared locales is 1 for two ctbs. It
    // falls to 0 when the second one is freed.
    EXPECT_EQ(d->locale_info, c->locale_info);
    EXPECT_EQ(ctb_shared_locales(), 1u);
    EXPECT_NE(d->index, c->index);
    EXPECT_EQ(free_ctb_check(c), 1);
    EXPECT_EQ(free_ctb_check(d), 1);
    // The table goes away with the last ctb in it, which is why the next ctb starts again at index
    // 0.
    EXPECT_EQ(idxctrl_cmd_trkng_blk, nullptr);
    EXPECT_EQ(ctb_shared_locales(), 0u);
    EXPECT_EQ(counter(DC_CTB_FREED), 2);
    ctb *e = make(1);
    EXPECT_EQ(e->index, 0);  // a fresh table
    EXPECT_EQ(free_ctb_check(e), 1);
}

// Each case sets one blocker on an otherwise free ctb. The refusal must come before anything is
// released, so the block, its command buffer and its index entry are looked at afterwards.
TEST_F(CtbTest, FreeCheckRefusesWhileAnythingIsOutstanding) {
    struct Case {
        const char *what;
        void (*set)(ctb *);
        void (*clear)(ctb *);
    } cases[] = {
        {"use count", [](ctb *c) { c->use_count = 1; }, [](ctb *c) { c->use_count = 0; }},
        {"outstanding response", [](ctb *c) { c->outstanding = 1; },
         [](ctb *c) { c->outstanding = 0; }},
        {"flag 0x100", [](ctb *c) { c->flags |= 0x100; }, [](ctb *c) { c->flags &= ~0x100u; }},
        {"flag 0x1000", [](ctb *c) { c->flags |= 0x1000; }, [](ctb *c) { c->flags &= ~0x1000u; }},
        {"flag 0x20000", [](ctb *c) { c->flags |= 0x20000; },
         [](ctb *c) { c->flags &= ~0x20000u; }},
    };
    for (const auto &k : cases) {
        ctb *c = make();
        c->cmd_buf = alloc_xcb(nullptr, 1, 32);
        k.set(c);
        EXPECT_EQ(free_ctb_check(c), 0) << k.what;
        // Nothing was freed: the block and its command buffer are intact.
        EXPECT_EQ(std::memcmp(c->eye, "0BTC", 4), 0) << k.what;
        EXPECT_EQ(std::memcmp(c->cmd_buf->eye, "0BCX", 4), 0) << k.what;
        EXPECT_EQ(ptr_for_index(idxctrl_cmd_trkng_blk, c->index), c) << k.what;
        // With the one blocker undone the same ctb can be freed, which shows that nothing else
        // held it.
        k.clear(c);
        EXPECT_EQ(free_ctb_check(c), 1) << k.what;
    }
}

TEST_F(CtbTest, NodesHeldInPlaceAreNotFreedAndListsAreUnlinked) {
    ctb_list owner;
    // The list is a ring through its owner, cast to ctb, and an empty list points to itself.
    // Unlinking c must bring the owner back to that state.
    owner.next = owner.prev = reinterpret_cast<ctb *>(&owner);
    ctb *c = make();
    // Node numbers in place: freeing them as pointers would crash.
    c->flags |= CTB_ONE_NODE | CTB_ONE_NODE2;
    c->nodes.node = 5;
    c->nodes2.node = 7;
    c->buffer = hubd_malloc(10);
    c->owner = &owner;
    c->next = c->prev = reinterpret_cast<ctb *>(&owner);
    owner.next = owner.prev = c;
    EXPECT_EQ(free_ctb_check(c), 1);
    EXPECT_EQ(owner.next, reinterpret_cast<ctb *>(&owner));
    EXPECT_EQ(owner.prev, reinterpret_cast<ctb *>(&owner));

    ctb *d = make();
    // Without CTB_ONE_NODE and CTB_ONE_NODE2 the same members hold pointers, so they must come
    // from the heap.
    d->nodes.list = hubd_malloc(12);  // a node list and a map, freed with it
    d->nodes2.list = hubd_malloc(12);
    d->kind = CTB_KIND_DEF_QUERY;  // plain target blocks for a definition query
    d->local_targets = hubd_malloc(8);
    EXPECT_EQ(free_ctb_check(d), 1);
}

TEST_F(CtbTest, SmbsAreFreedWhenCompleteAndDetachedOtherwise) {
    reset_counters();
    ctb *c = make();
    smb *done = alloc_smb(), *waiting = alloc_smb();
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(std::memcmp(done->eye, "0BMS", 4), 0);
    EXPECT_NE(done->index, waiting->index);
    EXPECT_NE(done->sequence, waiting->sequence);
    // An smb is complete when answered and failed add up to expected: here 2 + 1 = 3. The other
    // has 1 of 2, so it has to outlive the ctb.
    done->expected = 3;
    done->answered = 2;
    done->failed = 1;
    done->messages = alloc_xcb(nullptr, 1, 16);
    done->messages->next = alloc_xcb(nullptr, 1, 16);
    waiting->expected = 2;
    waiting->answered = 1;
    done->cmd = waiting->cmd = c;
    done->next = waiting;
    c->smbs = done;
    EXPECT_EQ(free_ctb_check(c), 1);
    EXPECT_EQ(counter(DC_SMB_CREATED), 2);
    EXPECT_EQ(counter(DC_SMB_FREED), 1);
    // Both message blocks are counted: the free follows next from the first to the second.
    EXPECT_EQ(counter(DC_XCB_FREE), 2);
    // The pointer is cleared so that the waiting smb does not refer to the freed ctb. It stays
    // allocated until free_smb.
    EXPECT_EQ(waiting->cmd, nullptr);
    EXPECT_EQ(std::memcmp(waiting->eye, "0BMS", 4), 0);
    free_smb(waiting);
    EXPECT_EQ(idxctrl_send_msg_blk, nullptr);
}

// free_rhcl drops one reference for each filled entry. a stands in two entries, so it goes from 2
// to 0, and b goes from 1 to 0. The caller sets count, as alloc_rhcl leaves it at 0.
TEST(Rhcl, EntriesHoldOneReferenceEach) {
    reset_counters();
    rsrc_hndl_cb a = {}, b = {};
    a.ref_count = 2;
    b.ref_count = 1;
    rhcl *r = alloc_rhcl(3);
    EXPECT_EQ(std::memcmp(r->eye, "LCHR", 4), 0);
    EXPECT_EQ(r->count, 0u);
    r->entry[0].rhcb = &a;
    r->entry[1].rhcb = &b;
    r->entry[2].rhcb = &a;
    r->count = 3;
    free_rhcl(r);
    EXPECT_EQ(a.ref_count, 0u);
    EXPECT_EQ(b.ref_count, 0u);
    EXPECT_EQ(counter(DC_RHCL_CREATED), 1);
    EXPECT_EQ(counter(DC_RHCL_FREED), 1);
}

// Classes 1 (a class of type 0x2000) and 3 are loaded; the highest id is 4.
pv_uint16_t max_id() { return 4; }
// Writes *h just for a loaded class, so the result has to be looked at before the header is used.
bool header_of(pv_uint16_t id, pv_uint32_t *h) {
    if (id == 1) *h = 0x2000 | 1;
    if (id == 3) *h = 3;
    return id == 1 || id == 3;
}
const hubd_class_source fake_classes = {max_id, header_of};
int details_made;
// Hands back the context as the detail, so the test can tell by the address that its own context
// came through.
void *make_detail(void *context, int number) {
    ++details_made;
    EXPECT_EQ(number, 93);
    return context;
}

TEST(ResourceHandle, ClassAndNodeAreChecked) {
    set_class_source(&fake_classes);
    set_detail_maker(make_detail);
    // Node 4096 passes for both classes and 65535 for class 3 but not for class 1, whose header
    // has 0x2000 set. Id 2 is a gap below the highest id, while 5 and 0x1FFF lie above it.
    struct Case {
        pv_uint16_t class_id, node;
        int want;
    } cases[] = {
        {3, 4096, 0},        {3, 65535, 0},   {3, 4097, 0x3002C}, {1, 4096, 0},
        {1, 65535, 0x3002C}, {2, 1, 0x3002C}, {5, 1, 0x3002C},    {0x1FFF, 1, 0x3002C},
    };
    for (const auto &c : cases) {
        pv_resource_handle_t h = cu_gen_resource_handle_1(9, c.node, c.class_id, 1);
        pv_uint16_t got = 0xEEEE;
        void *detail = nullptr;
        int before = details_made;
        EXPECT_EQ(check_resource_handle(&h, &got, &detail, &details_made), c.want)
            << c.class_id << "/" << c.node;
        // The class id is taken from the handle even when the handle is refused; 0xEEEE would
        // still be here otherwise.
        EXPECT_EQ(got, c.class_id);
        EXPECT_EQ(details_made - before, c.want != 0 ? 1 : 0);
        // A detail is made on refusal alone, once for each refused handle. The call after this one
        // passes no place for it and must give the same result.
        EXPECT_EQ(detail, c.want != 0 ? &details_made : nullptr);
        EXPECT_EQ(check_resource_handle(&h, &got, nullptr, nullptr), c.want);
    }
    set_class_source(nullptr);  // nothing loaded: every handle is refused
    pv_resource_handle_t h = cu_gen_resource_handle_1(9, 1, 3, 1);
    pv_uint16_t got;
    EXPECT_EQ(check_resource_handle(&h, &got, nullptr, nullptr), 0x3002C);
}

}  // namespace
