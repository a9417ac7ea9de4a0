/*
 * Compares the message catalog, text by text, with the table linked into the program, then checks
 * the ending and prefix that the table's texts share.
 */
#include <gtest/gtest.h>
#include <nl_types.h>
#include <pv/ffdc_msgtbl.h>

#include <string>

namespace {

// The catalog and the built-in table come from one source file.
TEST(Catalog, BuiltCatalogAndDefaultTableAgree) {
    nl_catd cat = catopen(PV_FFDC_CATALOG, 0);
    ASSERT_NE(cat, reinterpret_cast<nl_catd>(-1)) << PV_FFDC_CATALOG;
    ASSERT_EQ(fc_mesgtbl_fc_lib_count, 45);
    // Entry 0 is a placeholder checked on its own below. A message absent from the catalog yields
    // "<missing>" and so fails the comparison.
    for (int n = 1; n < fc_mesgtbl_fc_lib_count; ++n) {
        SCOPED_TRACE(n);
        EXPECT_STREQ(catgets(cat, 1, n, "<missing>"), fc_mesgtbl_fc_lib[n]);
    }
    catclose(cat);
    EXPECT_STREQ(fc_mesgtbl_fc_lib[0], "Reserved: DO NOT USE!");
    EXPECT_STREQ(fc_badid_fc_lib, "Bad message id for message set fc_lib");
}

// Status and attention texts carry no id; errors 2615-001 to 2615-025 follow
// them in order.
TEST(Catalog, TextsFollowTheLibrarysPattern) {
    EXPECT_STREQ(fc_mesgtbl_fc_lib[17],
                 "FFDC Environment inherited from a previously established environment\n");
    EXPECT_STREQ(fc_mesgtbl_fc_lib[19], "2615-000 %1$s\n");
    for (int n = 1; n < fc_mesgtbl_fc_lib_count; ++n) {
        SCOPED_TRACE(n);
        std::string text = fc_mesgtbl_fc_lib[n];
        EXPECT_EQ(text.back(), '\n');
        // These two have no common prefix and were compared in full above.
        if (n == 17 || n == 19) continue;
        if (n == 1) {
            EXPECT_EQ(text.rfind("libpv_ffdc.a Status:", 0), 0u);
        } else if (n < 19) {
            EXPECT_EQ(text.rfind("libpv_ffdc.a Attention:", 0), 0u);
        } else {
            char id[64];
            // The id is the index less 19: entry 20 must start with 2615-001 and entry 44 with
            // 2615-025.
            snprintf(id, sizeof id, "2615-%03d libpv_ffdc.a Error:", n - 19);
            EXPECT_EQ(text.rfind(id, 0), 0u);
        }
    }
}

}  // namespace
