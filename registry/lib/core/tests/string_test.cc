/*
 * Checks the string class, and the path class constructed from it, by comparing their results with
 * literal text and numbers; no table or file is involved. The string tests cover rendering
 * numbers, reading them back, indexing, joining, comparing, hashing and copying lists. The path
 * tests call parse() before asking for components, and end by copying and resetting a parsed path.
 */
#include <gtest/gtest.h>
#include <pv/SR.h>

#include <climits>
#include <string>

namespace {

// Unsigned values render through a signed format of the same width: 4294967295u gives -1 and
// 2147483648u gives -2147483648.
TEST(SRStringTest, NumbersRenderWithFixedFormats) {
    struct Case {
        SRString s;
        const char *text;
    } cases[] = {
        {SRString(), ""},
        {SRString(-7), "-7"},
        {SRString(4294967295u), "-1"},
        {SRString(2147483648u), "-2147483648"},
        {SRString(12u), "12"},
        {SRString(-5LL), "-5"},
        {SRString(ULLONG_MAX), "-1"},
        {SRString(1.5f), "1.5"},
        {SRString(100000000.0), "1e+08"},
        {SRString("abc"), "abc"},
    };
    for (const auto &c : cases) EXPECT_STREQ(static_cast<char *>(c.s), c.text);
}

// Scanning stops at the first character that cannot belong to the number, so 12abc gives 12 and
// abc gives 0. Negative text wraps in the unsigned conversions, which lets 3000000000u render as
// -1294967296 and still come back.
TEST(SRStringTest, ConversionsBackScanTheLeadingNumber) {
    EXPECT_EQ(SRString("12abc").asInt(), 12);
    EXPECT_EQ(SRString("abc").asInt(), 0);
    EXPECT_DOUBLE_EQ(SRString(" 2.5").asDouble(), 2.5);
    EXPECT_EQ(SRString("-1").asUint(), 4294967295u);
    EXPECT_EQ(SRString("-1").asUint64(), ULLONG_MAX);
    EXPECT_EQ(SRString("9000000000").asInt64(), 9000000000LL);
    EXPECT_FLOAT_EQ(SRString("0.25").asFloat(), 0.25f);
    // The signed renderings of unsigned values read back to the same value.
    EXPECT_EQ(SRString(SRString(3000000000u)).asUint(), 3000000000u);
}

TEST(SRStringTest, IndexConcatenationAndComparison) {
    SRString s("ab");
    EXPECT_EQ(s[0], 'a');
    EXPECT_EQ(s[2], '\0');
    // An index far past the end yields a zero byte too, just like the terminator's own position.
    EXPECT_EQ(s[1000], '\0');
    EXPECT_EQ(s.length(), 2u);
    EXPECT_TRUE((s + "c") == "abc");
    EXPECT_TRUE(("x" + s) == "xab");
    EXPECT_TRUE((s + SRString("d")) == SRString("abd"));
    s += "c";
    s += SRString("d");
    EXPECT_TRUE(s == "abcd");
    EXPECT_TRUE("abcd" == s);
    EXPECT_FALSE(s != "abcd");
    EXPECT_TRUE(s != "abc");
    EXPECT_TRUE("abc" != s);
    s = static_cast<char *>(s) + 1;  // assignment from its own buffer
    EXPECT_TRUE(s == "bcd");
    SRString t;
    t = s;
    EXPECT_TRUE(t == s);
}

// For abc the sum is 97 + 98 + 99 = 294; order has no effect, so cab collides with it.
TEST(SRStringTest, HashIsTheByteSum) {
    EXPECT_EQ(SRString("").hashValue(), 0u);
    EXPECT_EQ(SRString("abc").hashValue(), 294u);
    EXPECT_EQ(SRString("cab").hashValue(), 294u);
    EXPECT_EQ(SRString("\xff").hashValue(), 255u);  // bytes count unsigned
}

TEST(SRStringTest, ListCopiesEachString) {
    const char *in[] = {"a", "bc"};
    SRString *list = SRString::List(in, 2);
    EXPECT_TRUE(list[0] == "a");
    EXPECT_TRUE(list[1] == "bc");
    // The caller owns the array and releases it with delete[].
    delete[] list;
}

// dir is 1 when the text ends in a slash; components holds the expected names joined by commas.
struct PathCase {
    const char *path;
    unsigned count;
    int dir;
    const char *parent;
    const char *last;
    std::string components;
};

// With a trailing slash the whole path becomes the parent and the last name is empty. A relative
// path gains a leading slash in its parent, so a/b gives /a.
TEST(SRPathTest, ParseSplitsComponents) {
    const PathCase cases[] = {
        {"/a/b/c", 3, 0, "/a/b", "c", "a,b,c"},
        {"/a/b/", 2, 1, "/a/b", "", "a,b"},
        {"a/b", 2, 0, "/a", "b", "a,b"},
        {"a", 1, 0, "/", "a", "a"},
        {"/", 0, 1, "/", "", ""},
        {"", 0, 0, "", "", ""},
        {"/a", 1, 0, "/", "a", "a"},
    };
    for (const auto &c : cases) {
        SRPath p{SRString(c.path)};
        p.parse();
        EXPECT_EQ(p.componentCount(), c.count) << c.path;
        EXPECT_EQ(p.isDirectory(), c.dir) << c.path;
        EXPECT_STREQ(static_cast<char *>(p.parentDirectory()), c.parent) << c.path;
        EXPECT_STREQ(static_cast<char *>(p.lastName()), c.last) << c.path;
        std::string got;
        for (unsigned i = 0; i < p.componentCount(); ++i)
            got += (i ? "," : "") + std::string(p.component(i));
        EXPECT_EQ(got, c.components) << c.path;
    }
}

// The empty name between two slashes is skipped, so b is component 1.
TEST(SRPathTest, EmptyNamesNeverOverrunTheComponents) {
    SRPath p{SRString("/a//b")};
    p.parse();
    EXPECT_EQ(p.componentCount(), 2u);
    EXPECT_STREQ(p.component(1), "b");
}

TEST(SRPathTest, BeyondAndCopies) {
    SRPath p{SRString("/a/b/c")};
    p.parse();
    EXPECT_STREQ(static_cast<char *>(p.beyond(0)), "/a/b/c");
    EXPECT_STREQ(static_cast<char *>(p.beyond(1)), "/b/c");
    EXPECT_STREQ(static_cast<char *>(p.beyond(2)), "/c");
    // Dropping all three components leaves a bare slash, not empty text.
    EXPECT_STREQ(static_cast<char *>(p.beyond(3)), "/");
    SRPath q{SRString("")};
    q.commonCopy(p);
    ASSERT_EQ(q.componentCount(), 3u);
    EXPECT_STREQ(q.component(2), "c");
    // Equal text at different addresses shows that the copy holds its own components.
    EXPECT_NE(q.component(2), p.component(2));
    EXPECT_STREQ(static_cast<char *>(q.beyond(1)), "/b/c");
    q.reset();
    EXPECT_EQ(q.componentCount(), 0u);
}

}  // namespace
