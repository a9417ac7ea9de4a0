// Selection strings: the node and variety clauses before the client's
// selection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "commands/commands.h"
#include "support.h"

namespace {

// Checks the string alloc_select_str_buf builds from a selection, an optional node attribute name
// and a two-word variety bitmap, and the argument combinations on which it ends the process. The
// fixture sets node_number to 3, so the node clauses in the table read {3}.
struct SelectCase {
    const char *selection;
    const char *node_attr;
    pv_uint32_t varieties[2];
    int count;
    const char *expected;
};

class Select : public testing::Test {
  protected:
    void SetUp() override { node_number = 3; }
    hubd_test::Recorder recorder_;
};

// Variety v is bit v - 1 of the first word, so bits({1, 3}) is 0x5. Values must lie in 1..32;
// variety 33 is bit 0 of the second word, which the cases write out as a plain number.
pv_uint32_t bits(std::initializer_list<int> vs) {
    pv_uint32_t w = 0;
    for (int v : vs) w |= 1u << (v - 1);
    return w;
}

TEST_F(Select, ClausesBeforeTheSelection) {
    const SelectCase cases[] = {
        {"S", "N", {0, 0}, 9, "(N |< {3}) && (S)"},
        {"S", nullptr, {bits({1, 2, 3, 5, 6, 9}), 0}, 9, "(Variety |< {1..3,5,6,9}) && (S)"},
        {"", nullptr, {bits({4}), 0}, 9, "(Variety |< {4})"},
        {"S", nullptr, {0, 0}, 9, "S"},
        {"", nullptr, {0, 0}, 9, ""},
        {nullptr, "N", {0, 0}, 9, "(N |< {3})"},
        {"A > 1",
         "NodeNameList",
         {bits({2, 3}), 0},
         4,
         "(NodeNameList |< {3}) && (Variety |< {2,3}) && (A > 1)"},
        // Bits above the count are ignored; a run crosses the word boundary.
        {"S", nullptr, {bits({31, 32}) | bits({1}), 0x3}, 33, "(Variety |< {1,31..33}) && (S)"},
        {"S", nullptr, {bits({7}), 0x80000000}, 63, "(Variety |< {7}) && (S)"},
        {"S", nullptr, {0, 0x80000000}, 64, "(Variety |< {64}) && (S)"},
    };
    for (const SelectCase &c : cases) {
        SCOPED_TRACE(c.expected);
        char *got = alloc_select_str_buf(c.selection, c.node_attr, c.varieties, c.count);
        EXPECT_STREQ(got, c.expected);
        std::free(got);
    }
}

TEST_F(Select, ForbiddenArgumentsAreInternalErrors) {
    const pv_uint32_t none[2] = {0, 0}, four[2] = {bits({4}), 0}, above[2] = {bits({9}), 0};
    EXPECT_EXIT(alloc_select_str_buf(nullptr, nullptr, none, 9), testing::ExitedWithCode(1), "");
    // The table above passes a null selection with a node attribute and an empty bitmap; the same
    // call with variety 4 added ends the process.
    EXPECT_EXIT(alloc_select_str_buf(nullptr, "N", four, 9), testing::ExitedWithCode(1), "");
    // Only varieties beyond the class's: no list to write.
    EXPECT_EXIT(alloc_select_str_buf("S", nullptr, above, 8), testing::ExitedWithCode(1), "");
}

}  // namespace
