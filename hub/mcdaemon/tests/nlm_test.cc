// Node list maps: growth, membership, freeing when empty, the ctb's second
// node target held in place, and the maps of the loaded classes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "net/net.h"
#include "support.h"

namespace {

class Nlm : public testing::Test {
  protected:
    void SetUp() override {
        // Node n has index n for the first 101 nodes; node 4000 has none.
        for (auto &e : node_index_map) e = -1;
        for (int n = 0; n <= 100; ++n) node_index_map[n] = static_cast<pv_int16_t>(n);
    }
    hubd_test::Recorder recorder_;
};

TEST_F(Nlm, IndicesAcrossThreeWordsMakeOneMapThatIsFreedWhenEmpty) {
    node_list_map *map = nullptr;
    add_node_to_nlm(&map, 0);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->words, 1);
    add_node_to_nlm(&map, 70);  // grows: the word between is new and clear
    add_node_to_nlm(&map, 33);
    add_node_to_nlm(&map, 33);  // a member counts once
    EXPECT_EQ(map->words, 3);
    EXPECT_EQ(map->members, 3u);
    EXPECT_EQ(map->bits[0], 1u);
    EXPECT_EQ(map->bits[1], 1u << 1);
    EXPECT_EQ(map->bits[2], 1u << 6);
    for (int n = 0; n <= 100; ++n)
        EXPECT_EQ(check_node_in_nlm(map, n), n == 0 || n == 33 || n == 70 ? 1 : 0) << n;
    EXPECT_EQ(check_node_in_nlm(map, 4000), 0);  // no index
    EXPECT_EQ(check_node_in_nlm(nullptr, 0), 0);

    remove_node_from_nlm(&map, 33);
    remove_node_from_nlm(&map, 33);  // no longer a member: nothing changes
    remove_node_from_nlm(&map, 99);  // beyond the map's words
    EXPECT_EQ(map->members, 2u);
    EXPECT_EQ(map->words, 3);  // never shrinks
    remove_node_from_nlm(&map, 70);
    remove_node_from_nlm(&map, 0);
    EXPECT_EQ(map, nullptr);
}

TEST_F(Nlm, MisuseIsAnInternalError) {
    node_list_map *map = nullptr;
    EXPECT_EXIT(remove_node_from_nlm(&map, 1), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(add_node_to_nlm(&map, 4000), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(add_node_to_nlm(&map, 5000), testing::ExitedWithCode(1), "");
    smb loose = {};
    EXPECT_EXIT(add_node_to_reg_nlm(&loose), testing::ExitedWithCode(1), "");
}

TEST_F(Nlm, ACtbKeepsOneNodeInPlaceUntilASecondAppears) {
    auto *c = static_cast<ctb *>(std::calloc(1, sizeof(ctb)));
    smb s = {};
    s.cmd = c;
    s.node = 5;
    add_node_to_reg_nlm(&s);
    add_node_to_reg_nlm(&s);
    EXPECT_NE(c->flags & CTB_ONE_NODE2, 0u);
    EXPECT_EQ(c->nodes2.node, 5);
    s.node = 7;
    add_node_to_reg_nlm(&s);
    EXPECT_EQ(c->flags & CTB_ONE_NODE2, 0u);
    auto *map = static_cast<node_list_map *>(c->nodes2.list);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->members, 2u);
    EXPECT_EQ(check_node_in_nlm(map, 5), 1);
    EXPECT_EQ(check_node_in_nlm(map, 7), 1);
    s.node = 9;
    add_node_to_reg_nlm(&s);
    EXPECT_EQ(static_cast<node_list_map *>(c->nodes2.list)->members, 3u);

    remove_node_from_reg_nlm(c, 5);
    remove_node_from_reg_nlm(c, 7);
    remove_node_from_reg_nlm(c, 9);
    EXPECT_EQ(c->nodes2.list, nullptr);
    remove_node_from_reg_nlm(c, 9);  // empty: nothing happens

    s.node = 0;  // node 0 in place is not the empty target
    add_node_to_reg_nlm(&s);
    remove_node_from_reg_nlm(c, 3);  // another node: kept
    EXPECT_NE(c->flags & CTB_ONE_NODE2, 0u);
    EXPECT_EQ(c->nodes2.node, 0);
    remove_node_from_reg_nlm(c, 0);
    EXPECT_EQ(c->flags & CTB_ONE_NODE2, 0u);
    EXPECT_EQ(c->nodes2.list, nullptr);
    std::free(c);
}

// Classes 0..5 of which 1, 3 and 4 are loaded.
const std::set<pv_uint16_t> loaded = {1, 3, 4};
pv_uint16_t max_id() { return 5; }
bool header(pv_uint16_t id, pv_uint32_t *h) {
    *h = id;
    return loaded.count(id) != 0;
}
const hubd_class_source classes = {max_id, header};

class ClassNlm : public Nlm {
  protected:
    void SetUp() override {
        Nlm::SetUp();
        set_class_source(&classes);
    }
    void TearDown() override {
        free_class_nlms();
        set_class_source(nullptr);
    }
};

TEST_F(ClassNlm, EveryClassMeansEveryLoadedClass) {
    add_node_to_class_nlm(kAllClasses, 40);
    add_node_to_class_nlm(3, 2);
    for (pv_uint16_t id : loaded) {
        ASSERT_NE(class_nlm(id), nullptr) << id;
        EXPECT_EQ(check_node_in_nlm(class_nlm(id), 40), 1);
        EXPECT_EQ(check_node_in_nlm(class_nlm(id), 2), id == 3 ? 1 : 0);
    }
    remove_node_from_class_nlm(kAllClasses, 40);
    EXPECT_EQ(class_nlm(1), nullptr);
    EXPECT_EQ(class_nlm(4), nullptr);
    EXPECT_EQ(class_nlm(3)->members, 1u);
    // Classes whose map is already empty lose nothing.
    remove_node_from_class_nlm(kAllClasses, 2);
    EXPECT_EQ(class_nlm(3), nullptr);
    remove_node_from_class_nlm(kAllClasses, 2);
}

TEST_F(ClassNlm, AClassNotLoadedIsAnInternalError) {
    EXPECT_EXIT(add_node_to_class_nlm(2, 1), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(add_node_to_class_nlm(6, 1), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(remove_node_from_class_nlm(0, 1), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(class_nlm(5), testing::ExitedWithCode(1), "");
}

}  // namespace
