/*
 * Compares the message catalog at PV_CU_CATALOG, read through catopen and catgets, with the
 * library's built-in message table, and spot-checks two table entries that contain quotes.
 */
#include <gtest/gtest.h>
#include <nl_types.h>
#include <pv/cu.h>
#include <pv/pv_cu_msgtbl.h>

#include <string>

namespace {

// The catalog and the built-in table come from one source: every message of
// the catalog must read exactly as its default text.
TEST(Catalog, BuiltCatalogAndDefaultTableAgree) {
    nl_catd cat = catopen(PV_CU_CATALOG, 0);
    ASSERT_NE(cat, reinterpret_cast<nl_catd>(-1)) << PV_CU_CATALOG;
    ASSERT_EQ(cu_mesgtbl_cu_msg_set_count, 34);
    EXPECT_STREQ(cu_mesgtbl_cu_msg_set[0], "Reserved: DO NOT USE!");
    // Entry 0 is the reserved text without a "2641-" prefix, so the comparison covers 1 to 33.
    for (int n = 1; n < cu_mesgtbl_cu_msg_set_count; ++n) {
        SCOPED_TRACE(n);
        const char *missing = "<missing>";
        EXPECT_STREQ(catgets(cat, 1, n, missing), cu_mesgtbl_cu_msg_set[n]);
        EXPECT_EQ(std::string(cu_mesgtbl_cu_msg_set[n]).substr(0, 5), "2641-");
    }
    // Number 34 is one past the last; getting the default back shows that the catalog holds no
    // such message.
    EXPECT_STREQ(catgets(cat, 1, cu_mesgtbl_cu_msg_set_count, "none"), "none");
    catclose(cat);
    EXPECT_STREQ(cu_badid_cu_msg_set, "Bad message id for message set cu_msg_set");
}

TEST(Catalog, EscapesSurviveTheGenerator) {
    EXPECT_STREQ(cu_mesgtbl_cu_msg_set[2],
                 "2641-001 Binary constant does not have an even number of characters near "
                 "\"%1$.10s\".\n");
    EXPECT_STREQ(cu_mesgtbl_cu_msg_set[8],
                 "2641-007 The left operand for operator '.' is not valid.\n");
}

}  // namespace
