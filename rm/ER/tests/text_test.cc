// The shared text services: built-in texts without a catalog, conversions,
// and a code set without a converter.
#include "er_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(ERrmText, BuiltInTextsWithoutCatalog) {
    // The expected texts are the built-in ones, so the test stops here if a catalog could supply
    // others.
    ASSERT_TRUE(erNoCatalog);
    ERrmText text("UTF-8");
    struct Case {
        int number;
        const char *want;
    } cases[] = {
        {91, "Event"},
        {92, "Rearm event"},
        {95, "Critical"},
        {108, "The node on which the monitoring or event occurs."},
        {13,
         "2636-018 There must be at least one Structured Data within the Actions attribute "
         "for the EventResponse class.\n"},
        {0, "Bad message id for message set ERrm_set"},
        {109, "Bad message id for message set ERrm_set"},
        {-1, "Bad message id for message set ERrm_set"},
    };
    // The last three cases lie outside the message numbers: 109 is one past the last text, 0 and
    // -1 are below the first. They give a fixed text, not a null pointer.
    for (const Case &c : cases) {
        char *got = nullptr;
        text.getSysMsg(c.number, &got);
        ASSERT_NE(got, nullptr) << c.number;
        EXPECT_STREQ(got, c.want) << c.number;
    }
}

TEST(ERrmText, CatalogLookupsFromManyThreadsAgree) {
    ERrmText text("UTF-8");
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread writes its own element, so no lock is
    // needed.
    std::vector<std::string> got(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            char *msg = nullptr;
            text.getSysMsg(94, &msg);
            // A null message becomes an empty string, which then fails the comparison after the
            // join.
            got[t] = msg ? msg : "";
        });
    for (auto &t : threads) t.join();
    for (const auto &g : got) EXPECT_EQ(g, "Warning");
}

TEST(ERrmText, ConvertsBothWaysAndReportsMissingConverter) {
    ERrmText text("UTF-8");
    char *out = nullptr;
    ASSERT_EQ(text.convUtf8ToSys("caf\xc3\xa9", &out), 0);
    EXPECT_STREQ(out, "caf\xc3\xa9");
    // The converted text belongs to the caller, who releases it with free.
    free(out);
    ASSERT_EQ(text.convSysToUtf8("abc", &out), 0);
    EXPECT_STREQ(out, "abc");
    free(out);

    ERrmText none("NO-SUCH-CODESET-XYZ");
    // The pointer starts as a non-null marker, so the null check below proves that the failing
    // call itself cleared the output.
    out = reinterpret_cast<char *>(1);
    EXPECT_EQ(none.convUtf8ToSys("abc", &out), kErNoConverter);
    EXPECT_EQ(out, nullptr);
    out = reinterpret_cast<char *>(1);
    EXPECT_EQ(none.convSysToUtf8("abc", &out), kErNoConverter);
    EXPECT_EQ(out, nullptr);
}

}  // namespace
