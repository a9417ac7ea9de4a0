#include <gtest/gtest.h>

#include "shell_words.h"

namespace {

using pv::tools::split_shell_words;
using Words = std::vector<std::string>;

TEST(ShellWords, SplitsAsTheShellWould) {
    struct Case {
        const char *text;
        Words words;
    } cases[] = {
        {"plain", {"plain"}},
        {"  two\twords  ", {"two", "words"}},
        {"\"a b\" 'c d'", {"a b", "c d"}},
        {"'it''s'", {"its"}},
        {"\"say \\\"hi\\\"\"", {"say \"hi\""}},
        {"\"back\\\\slash \\n kept\"", {"back\\slash \\n kept"}},
        {"'$HOME `date` ; | *'", {"$HOME `date` ; | *"}},
        {"a\\ b \\;", {"a b", ";"}},
        {"\"\"", {""}},
        {"x#y a~b", {"x#y", "a~b"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Words w;
        ASSERT_TRUE(split_shell_words(c.text, &w));
        EXPECT_EQ(w, c.words);
    }
}

TEST(ShellWords, RefusesWhatTheShellWouldRunOrExpand) {
    for (const char *text : {"a; b", "a | b", "a && b", "a > f", "a < f", "$(id)", "`id`",
                             "\"`id`\"", "\"$X\"", "$HOME", "(sub)", "*.c", "a?", "[ab]",
                             "#comment", "~user", "'open", "\"open", "trailing\\"}) {
        SCOPED_TRACE(text);
        Words w;
        EXPECT_FALSE(split_shell_words(text, &w));
    }
}

}  // namespace
