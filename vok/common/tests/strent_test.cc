/*
 * Tests the string list functions: splitting text, adding strings once or at the end, looking them
 * up and freeing the list. Lists are compared through items, so one expectation covers contents,
 * order and count.
 */
#include <gtest/gtest.h>
#include <pv/vok_strent.h>

#include <string>
#include <vector>

namespace {

// Copies the strings out; a null list gives an empty vector.
std::vector<std::string> items(const strent *l) {
    std::vector<std::string> v;
    for (; l != nullptr; l = l->next) v.push_back(l->str);
    return v;
}

struct ParseCase {
    const char *text;
    char sep;
    std::vector<std::string> want;
};

TEST(StrentTest, ParsestrSplitsAtTheSeparator) {
    const ParseCase cases[] = {
        {"a,b,c", ',', {"a", "b", "c"}},
        {"a,,b", ',', {"a", "", "b"}},
        {",a", ',', {"", "a"}},
        {"a,", ',', {"a"}},
        {"abc", ',', {"abc"}},
        {",", ',', {""}},
        {"", ',', {}},
        {nullptr, ',', {}},
        {"a b", '\0', {"a b"}},
    };
    // A separator ends an item, so "a," gives one item and "," one empty item, while ",a" starts
    // with an empty one. A NUL separator leaves the text whole.
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        strent *l = parsestr(c.text, c.sep);
        EXPECT_EQ(items(l), c.want);
        freestrlst(l);
    }
}

TEST(StrentTest, AddstrifuniqtolistAndCheck) {
    EXPECT_EQ(addstrifuniqtolist("x", nullptr), -1);
    EXPECT_EQ(checkstrinlist("x", nullptr), 0);
    strent *l = createstrent("a");
    ASSERT_NE(l, nullptr);
    // The steps build on each other: 1 means added and 0 already there, so the second "b" answers
    // 0. Case counts, and an empty string is an item too.
    struct {
        const char *s;
        int rc;
    } steps[] = {{"a", 0}, {"b", 1}, {"b", 0}, {"A", 1}, {"", 1}, {"", 0}};
    for (auto &st : steps) EXPECT_EQ(addstrifuniqtolist(st.s, l), st.rc) << st.s;
    EXPECT_EQ(items(l), (std::vector<std::string>{"a", "b", "A", ""}));
    EXPECT_EQ(checkstrinlist("A", l), 1);
    EXPECT_EQ(checkstrinlist("c", l), 0);
    freestrlst(l);
}

TEST(StrentTest, AddstrtolstLinksAtTheEndOnly) {
    strent *lone = createstrent("x");
    addstrtolst(nullptr, lone);  // an empty list stays empty
    EXPECT_EQ(lone->next, nullptr);
    strent *l = parsestr("a,b", ',');
    // From here lone belongs to the list, so freeing l frees it as well.
    addstrtolst(l, lone);
    EXPECT_EQ(items(l), (std::vector<std::string>{"a", "b", "x"}));
    freestrlst(l);
    EXPECT_EQ(createstrent(nullptr), nullptr);
}

}  // namespace
