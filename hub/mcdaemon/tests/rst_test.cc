// The treap of resource handles against std::map: the key order, the
// search and heap orders after every kind of change, the depth of large
// trees, and the trees' independence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "cdb/rst.h"
#include "core/core.h"
#include "support.h"

namespace {

// Each test builds resource handles, puts pointers to them into a treap and checks the result
// against an independent model: std::map for large key sets, hand-counted orders for small ones.
// The tree stores the caller's pointers and not copies, so the handles have to stay at their
// address for as long as a tree refers to them. Insert, find and delete take the object through a
// void pointer that they may overwrite with the stored object, which is why the tests set it again
// before each call. After changes, check_tree walks the nodes for search order, heap order and
// count.
pv_resource_handle_t handle(std::uint64_t high, std::uint64_t low = 0, pv_uint32_t header = 5) {
    pv_resource_handle_t h{};
    h.header = header;
    h.id.id1 = static_cast<pv_uint32_t>(high);
    h.id.id2 = static_cast<pv_uint32_t>(high >> 32);
    h.id.id3 = static_cast<pv_uint32_t>(low);
    h.id.id4 = static_cast<pv_uint32_t>(low >> 32);
    return h;
}

// The key as the order reads it (node half only when location significant).
using Key = std::tuple<pv_uint16_t, pv_uint16_t, std::uint64_t, std::uint64_t>;
// Tuples compare field by field, so std::map sorts by this key as rst_compare should. Header
// 0x00014005 gives low word 0x4005 and node 1; header 0x00010005 gives 0x0005 and node 0, because
// bit 0x4000 is clear.
Key key(const pv_resource_handle_t &h) {
    pv_uint16_t w0 = static_cast<pv_uint16_t>(h.header);
    return {w0, (w0 & 0x4000) ? static_cast<pv_uint16_t>(h.header >> 16) : 0,
            (std::uint64_t{h.id.id2} << 32) | h.id.id1, (std::uint64_t{h.id.id4} << 32) | h.id.id3};
}

// Checks both orders; returns the depth.
int check(const rst_node_t *n, const pv_resource_handle_t *lo, const pv_resource_handle_t *hi,
          int *nodes) {
    // lo and hi are the keys this subtree must lie strictly between, with null for an open side.
    // An empty subtree has depth 0 and ends the recursion.
    if (n == nullptr) return 0;
    ++*nodes;
    auto *h = static_cast<const pv_resource_handle_t *>(n->object);
    // The comparison is strict, so a duplicate key fails as well as a misplaced one.
    if (lo) {
        EXPECT_GT(rst_compare(h, lo), 0);
    }
    if (hi) {
        EXPECT_LT(rst_compare(h, hi), 0);
    }
    // The smallest priority belongs at the top. Equal priorities of parent and child are allowed,
    // since random draws may coincide.
    if (n->left) {
        EXPECT_LE(n->priority, n->left->priority);
    }
    if (n->right) {
        EXPECT_LE(n->priority, n->right->priority);
    }
    // The node's own key becomes the upper bound on the left and the lower bound on the right.
    // Passing bounds down finds a node that sits correctly under its parent but on the wrong side
    // of a more distant ancestor.
    int l = check(n->left, lo, h, nodes), r = check(n->right, h, hi, nodes);
    return 1 + std::max(l, r);
}

int check_tree(const rst_tree_t &t) {
    int nodes = 0;
    int depth = check(t.root, nullptr, nullptr, &nodes);
    // The orders alone would still hold if a change dropped a whole subtree; comparing the count
    // with the nodes reached shows the loss.
    EXPECT_EQ(static_cast<pv_uint32_t>(nodes), t.count);
    return depth;
}

// Returns the objects in key order. rst_array allocates the array and the caller frees it; an
// empty tree gives null and 0, which makes an empty vector.
std::vector<void *> array_of(rst_tree_t &t) {
    void **a = nullptr;
    pv_uint32_t n = 99;
    rst_array(&t, &a, &n);
    std::vector<void *> out(a, a + n);
    std::free(a);
    return out;
}

TEST(Rst, KeyOrderReadsTheNodeHalfOnlyWhenLocationIsSignificant) {
    pv_resource_handle_t a = handle(1, 0, 0x00010005), b = handle(1, 0, 0x00020005);
    EXPECT_EQ(rst_compare(&a, &b), 0);
    // With the bit set the headers are 0x00014005 and 0x00024005, and node 1 sorts before node 2.
    // Until now the two handles were the same key.
    a.header |= 0x4000, b.header |= 0x4000;
    EXPECT_LT(rst_compare(&a, &b), 0);
    // word0 first, then id2:id1, then id4:id3, all unsigned.
    pv_resource_handle_t c = handle(0xFFFFFFFF00000000ull, 0, 4), d = handle(0, 0, 5);
    // Low word 4 beats 5 although c has by far the larger id; a comparison that started with the
    // id would turn this round.
    EXPECT_LT(rst_compare(&c, &d), 0);
    // e has id2 = 1 and id1 = 0, f has id2 = 0 and every lower bit set. Only if id2 is the high
    // half does e come out larger; g and k ask the same of id4 and id3.
    pv_resource_handle_t e = handle(0x100000000ull, 0), f = handle(0xFFFFFFFFull, ~0ull);
    EXPECT_GT(rst_compare(&e, &f), 0);
    pv_resource_handle_t g = handle(7, 0x100000000ull), k = handle(7, 0xFFFFFFFFull);
    EXPECT_GT(rst_compare(&g, &k), 0);

    rst_tree_t t;
    rst_init(&t, RST_KEY_HANDLE);
    pv_resource_handle_t first = handle(9, 0, 0x00010005), second = handle(9, 0, 0x00020005);
    void *o = &first;
    EXPECT_EQ(rst_insert(&t, &o), 1);
    o = &second;
    EXPECT_EQ(rst_insert(&t, &o), 0);
    // A refused insert hands back the object already stored under the key, so the caller learns
    // which one holds the place.
    EXPECT_EQ(o, &first);
    // Changing a key while its object is in a tree can leave it out of order. Here the tree has a
    // single node and is emptied before the next insert.
    first.header |= 0x4000, second.header |= 0x4000;
    rst_clean(&t);
    o = &first;
    EXPECT_EQ(rst_insert(&t, &o), 1);
    o = &second;
    EXPECT_EQ(rst_insert(&t, &o), 1);
    EXPECT_EQ(t.count, 2u);
    rst_clean(&t);
    EXPECT_EQ(t.root, nullptr);
    EXPECT_EQ(t.count, 0u);
}

// Takes the tree through insert, find, delete and emptying beside a std::map. The tree and the map
// point into keys, so that vector must not change meanwhile.
void against_map(const std::vector<pv_resource_handle_t> &keys) {
    rst_tree_t t;
    rst_init(&t, RST_KEY_HANDLE);
    std::map<Key, const pv_resource_handle_t *> m;
    for (const auto &h : keys) {
        void *o = const_cast<pv_resource_handle_t *>(&h);
        // emplace keeps the first handle of a key, just as rst_insert does, so on a repeat both
        // must name the same object.
        bool fresh = m.emplace(key(h), &h).second;
        ASSERT_EQ(rst_insert(&t, &o), fresh ? 1 : 0);
        if (!fresh) {
            ASSERT_EQ(o, m[key(h)]);
        }
    }
    ASSERT_EQ(t.count, m.size());
    std::vector<void *> in_order = array_of(t);
    std::vector<void *> expected;
    for (auto &[k, p] : m) expected.push_back(const_cast<pv_resource_handle_t *>(p));
    EXPECT_EQ(in_order, expected);
    // A treap is balanced in expectation whatever the insertion order: the
    // expected depth is about 4.3 ln n; a degenerate tree would be n deep.
    int depth = check_tree(t);
    // For 100000 different keys the limit is 8 * 11.5, about 92 levels.
    EXPECT_LT(depth, 8 * std::log(double(m.size())));

    for (const auto &h : keys) {
        // The search uses a copy at another address, so a match has to come from the key, and the
        // object returned has to be the stored one and not the copy.
        pv_resource_handle_t copy = h;
        void *o = &copy;
        ASSERT_EQ(rst_find(&t, &o), 1);
        EXPECT_EQ(o, m[key(h)]);
    }
    // Delete every other key in a shuffled order, then check again.
    std::vector<Key> ks;
    for (auto &[k, p] : m) ks.push_back(k);
    std::mt19937 rng(7);
    std::shuffle(ks.begin(), ks.end(), rng);
    for (size_t i = 0; i < ks.size(); i += 2) {
        pv_resource_handle_t copy = *m[ks[i]];
        void *o = &copy;
        // After the delete, o names the object that was stored, so the caller can dispose of it.
        // The repeat with the same key has to find nothing.
        ASSERT_EQ(rst_delete(&t, &o), 1);
        EXPECT_EQ(o, m[ks[i]]);
        o = &copy;
        EXPECT_EQ(rst_delete(&t, &o), 0);
        // Erased last, because the lines above still look the key up in the map, and operator[]
        // would add a null entry for a missing key.
        m.erase(ks[i]);
    }
    ASSERT_EQ(t.count, m.size());
    depth = check_tree(t);
    EXPECT_LT(depth, 8 * std::log(double(m.size())));
    expected.clear();
    for (auto &[k, p] : m) expected.push_back(const_cast<pv_resource_handle_t *>(p));
    EXPECT_EQ(array_of(t), expected);
    // Only the tree shrinks in this loop; the map is left alone so that its iteration stays valid.
    for (auto &[k, p] : m) {
        void *o = const_cast<pv_resource_handle_t *>(p);
        ASSERT_EQ(rst_delete(&t, &o), 1);
    }
    EXPECT_EQ(t.count, 0u);
    EXPECT_EQ(t.root, nullptr);
}

TEST(Rst, AscendingKeysAgainstStdMap) {
    std::vector<pv_resource_handle_t> keys;
    // Eight keys in a row share the high part and differ in the low one, so both parts matter.
    // Rising keys would turn an unbalanced search tree into a list.
    for (std::uint64_t i = 0; i < 100000; ++i) keys.push_back(handle(i >> 3, i));
    against_map(keys);
}

TEST(Rst, RandomKeysWithRepeatsAgainstStdMap) {
    std::mt19937_64 rng(11);
    std::vector<pv_resource_handle_t> keys;
    for (int i = 0; i < 100000; ++i) {
        // Half of the headers have the location bit. In the others the node number 0 to 3 is drawn
        // but ignored, so handles with different headers can be the same key and count as repeats.
        pv_uint32_t header = 0x00000005u | (rng() & 1 ? 0x4000u : 0u) | ((rng() % 4) << 16);
        keys.push_back(handle(rng() % 50000, rng() % 2, header));
    }
    against_map(keys);
}

TEST(Rst, DeletingARootWithTwoChildrenKeepsBothOrders) {
    std::vector<pv_resource_handle_t> keys;
    for (int i = 0; i < 64; ++i) keys.push_back(handle(static_cast<std::uint64_t>(i)));
    rst_tree_t t;
    rst_init(&t, RST_KEY_HANDLE);
    for (auto &h : keys) {
        void *o = &h;
        rst_insert(&t, &o);
    }
    while (t.count > 0) {
        // Read before the delete, because the root node may be gone afterwards.
        const bool two = t.root->left && t.root->right;
        void *root = t.root->object;
        void *o = root;
        ASSERT_EQ(rst_delete(&t, &o), 1);
        EXPECT_EQ(o, root);
        check_tree(t);
        // With two children at least two nodes remain, so an empty tree here would mean that a
        // subtree was lost.
        if (two) {
            EXPECT_NE(t.root, nullptr);
        }
    }
    // Starts from values that are not the answer, so the checks below prove that an empty tree
    // writes both outputs.
    void **a = reinterpret_cast<void **>(1);
    pv_uint32_t n = 7;
    rst_array(&t, &a, &n);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(n, 0u);
}

TEST(Rst, TreesDrawTheirOwnPrioritiesAndKeepNoSharedState) {
    rst_tree_t a, b;
    rst_init(&a, RST_KEY_HANDLE);
    rst_init(&b, RST_KEY_HANDLE);
    // Trees started alike must not draw the same priorities, or they would all take the same shape
    // for the same inserts.
    EXPECT_NE(a.random_state, b.random_state);
    std::vector<pv_resource_handle_t> keys;
    for (int i = 0; i < 16; ++i) keys.push_back(handle(static_cast<std::uint64_t>(i)));
    // Interleaved operations on two trees leave each as if alone.
    for (auto &h : keys) {
        void *o = &h;
        ASSERT_EQ(rst_insert(&a, &o), 1);
        o = &h;
        ASSERT_EQ(rst_insert(&b, &o), 1);
    }
    EXPECT_NE(a.root->priority, b.root->priority);
    // Both trees hold the same object. Taking it out of one must leave it in the other, so the
    // links have to be in the nodes and not in the object.
    void *o = &keys[3];
    ASSERT_EQ(rst_delete(&a, &o), 1);
    o = &keys[3];
    EXPECT_EQ(rst_find(&b, &o), 1);
    EXPECT_EQ(a.count, 15u);
    EXPECT_EQ(b.count, 16u);
    check_tree(a);
    check_tree(b);
    rst_clean(&a);
    rst_clean(&b);
}

// An event resource control block as kind 1 sees it: the handle's control
// block in its third pointer-sized word.
struct ercb {
    void *words[2];
    rsrc_hndl_cb *rhcb;
};
// The tree gets untyped objects and finds the control block by this offset alone; a field added
// ahead of rhcb would make it read the wrong word.
static_assert(offsetof(ercb, rhcb) == kRstRhcbOffset);

TEST(Rst, KindOneKeysThroughTheHandleControlBlock) {
    rsrc_hndl_cb cbs[3] = {};
    cbs[0].handle = handle(30);
    cbs[1].handle = handle(10);
    cbs[2].handle = handle(20);
    ercb objs[3] = {{{}, &cbs[0]}, {{}, &cbs[1]}, {{}, &cbs[2]}};
    rst_tree_t t;
    rst_init(&t, RST_KEY_RHCB);
    for (auto &e : objs) {
        void *o = &e;
        ASSERT_EQ(rst_insert(&t, &o), 1);
    }
    // The keys are 30, 10 and 20 in the order of objs, so sorted by key the objects are 1, 2, 0.
    EXPECT_EQ(array_of(t), (std::vector<void *>{&objs[1], &objs[2], &objs[0]}));
    ercb probe{{}, &cbs[2]};
    void *o = &probe;
    ASSERT_EQ(rst_find(&t, &o), 1);
    EXPECT_EQ(o, &objs[2]);
    rst_clean(&t);
}

TEST(Rst, PrintSaysWhenTheTreeIsDeeperThanItShows) {
    // A chain of 30 nodes made by hand: deeper than the dump's 24 levels.
    std::vector<pv_resource_handle_t> keys;
    for (int i = 0; i < 30; ++i) keys.push_back(handle(static_cast<std::uint64_t>(i)));
    // The nodes point at one another inside this vector, so it has its full size from the start.
    std::vector<rst_node_t> nodes(30);
    for (int i = 0; i < 30; ++i)
        nodes[i] = {static_cast<pv_uint32_t>(i), &keys[i], nullptr,
                    i + 1 < 30 ? &nodes[i + 1] : nullptr};
    rst_tree_t t;
    rst_init(&t, RST_KEY_HANDLE);
    // The nodes belong to the vector, so this tree is only printed and never passed to rst_clean.
    t.root = &nodes[0];
    t.count = 30;
    EXPECT_EQ(rst_print(&t), 1);
    // Cuts the chain behind nodes 0 to 23. The 24th level is still shown in full, so the result
    // changes to 0.
    nodes[23].right = nullptr;  // 24 levels
    EXPECT_EQ(rst_print(&t), 0);
}

// With "rstree" at level 2 every change writes its step and the dump.
TEST(Rst, StepsAndDumpsGoToTheTraceAtLevelTwo) {
    hubd_test::Recorder recorder;
    // Silences the other components first, so that "rstree" is the one raised.
    for (auto &l : init_trace_levels) l = 0;
    set_initial_trace_level("rstree=2");
    trc_enable();
    std::vector<pv_resource_handle_t> keys;
    for (int i = 0; i < 40; ++i) keys.push_back(handle(static_cast<std::uint64_t>(i)));
    rst_tree_t t;
    rst_init(&t, RST_KEY_HANDLE);
    for (auto &h : keys) {
        void *o = &h;
        rst_insert(&t, &o);
    }
    void *o = t.root->object;
    rst_delete(&t, &o);
    std::vector<rst_node_t> chain(30);
    for (int i = 0; i < 30; ++i)
        chain[i] = {0, &keys[i], nullptr, i + 1 < 30 ? &chain[i + 1] : nullptr};
    // A copy of the tree's header with the hand-made chain as its root is certain to be too deep
    // for the dump. t keeps its real nodes and is the one to clean.
    rst_tree_t deep = t;
    deep.root = &chain[0];
    EXPECT_EQ(rst_print(&deep), 1);
    rst_clean(&t);
    // Tracing is stopped before the file is read back.
    trc_suspend();
    tr_unregister_component_1(HUBD_TRC);
    std::ifstream in(hubd_test::Recorder::log_dir() + "/trace", std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char *text :
         {"---- pre-insert (0).\n", "---- post-insert (0).\n", "---- pre-delete (0).\n",
          "**** Not all levels printed; there are more than 24 levels.\n"})
        EXPECT_NE(file.find(text), std::string::npos) << text;
}

}  // namespace
