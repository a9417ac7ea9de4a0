/*
 * Runs the showmsg program once for each row of a table and compares standard output, standard
 * error and exit status with what the row expects. A row holds the words after the program name;
 * the loop puts SHOWMSG in front of them and fixes two environment variables for the run. Rows do
 * not depend on each other, and because the checks are EXPECTs, one bad row does not stop the
 * rest.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pv/testing/run.h"

namespace {

using pv::testing::run;

const std::string kUsage =
    "Usage: showmsg [-s SetNumber] CatalogName MessageNumber ['default' [Argument...]]\n";
// Text ahead of the offending conversion is already on standard output when this error comes, so a
// row can expect both: "a %1$s b %s c" with X gives "a X b " and then this message.
const std::string kMixed =
    "\nshowmsg: 1312-040 Either all conversion specification in the message\n"
    "must be in the %n$ format or none of them should be in this format.\n";
// Digits after % are read as an argument position, so "%1s" is refused for want of the $ and is
// not taken as a field width.
const std::string kNoDollar =
    "\nshowmsg: 1312-041 The message is missing a $ in a conversion\n"
    "specification of type %n$\n";
const std::string kBadIndex =
    "\nshowmsg: 1312-042 Invalid argument index in message.  May need\n"
    "more arguments on the command line.\n";
const std::string kBadConversion =
    "\nshowmsg: 1312-043 Messages must use a supported conversion\n"
    "specifier, either %s or %ld.\n";
const std::string kNoText = "\nshowmsg: 1312-044 Missing a default message.\n";

struct Case {
    const char *what;
    std::vector<std::string> args;  // after the program name
    std::string out, err;
    int status;
    // True sets PV_MSGIDS, which leaves an id such as 2641-001 in the printed text; rows that omit
    // it expect the id removed.
    bool keep_ids = false;
};

TEST(Showmsg, Invocations) {
    const std::string cat = TESTCAT;
    // Message 99 falls back to the default text, while 1 and 2 are found in the catalog. A doubled
    // backslash here is a single one to showmsg, which decodes escapes itself: \101 is octal for
    // 65, an A, but \777 is 511, too large for a byte, so just its backslash is dropped.
    const std::vector<Case> cases = {
        {"default text with an argument", {cat, "99", "Hello %s\\n", "you"}, "Hello you\n", "", 0},
        {"catalog text, backslashes as they are, id removed",
         {cat, "1", "unused", "X"},
         "From the catalog X\\n done\n",
         "",
         0},
        {"catalog text keeps its id with PV_MSGIDS",
         {cat, "1", "unused", "X"},
         "2641-001 From the catalog X\\n done\n",
         "",
         0,
         true},
        {"-s before the catalog", {"-s", "2", cat, "5", "d", "v"}, "set two message v", "", 0},
        {"-s after the catalog", {cat, "-s", "2", "5", "d", "v"}, "set two message v", "", 0},
        {"missing catalog uses the default",
         {"/nonexistent/x.cat", "1", "fallback"},
         "fallback",
         "",
         0},
        {"positional index of two digits",
         {cat, "99", "%12$s-%1$s", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"},
         "l-a",
         "",
         0},
        {"positional then sequential", {cat, "99", "a %1$s b %s c", "X"}, "a X b ", kMixed, 1},
        {"sequential then positional", {cat, "99", "%s %1$s", "X"}, "X ", kMixed, 1},
        {"index above the count", {cat, "99", "x%3$s", "a"}, "x", kBadIndex, 1},
        {"index 0", {cat, "99", "%0$s", "a"}, "", kBadIndex, 1},
        {"too few arguments for sequential", {cat, "99", "%s %s", "a"}, "a ", kBadIndex, 1},
        {"positional without $", {cat, "99", "%1s", "a"}, "", kNoDollar, 1},
        {"%d is not supported", {cat, "99", "n=%d", "5"}, "n=", kBadConversion, 1},
        {"%ld prints the text as it is", {cat, "99", "n=%ld", "abc"}, "n=abc", "", 0},
        {"%% prints one percent", {cat, "99", "100%%"}, "100%", "", 0},
        {"no text at all", {cat, "99"}, "", kNoText, 1},
        {"escapes",
         {cat, "99", "\\101|\\777|\\x41|\\x4|\\x0042|\\\\|\\%s|\\q|a\\tb"},
         "A|777|A|x4|B|\\|%s|q|a\tb",
         "",
         0},
        {"escapes are the default text's only",
         {cat, "2", "unused", "\\101"},
         "plain \\101",
         "",
         0},
        {"message id removed once, wherever it first stands",
         {cat, "99", "Error: 1234-567  rest 2345-678 kept"},
         "Error: rest 2345-678 kept",
         "",
         0},
        {"one word only", {cat}, "", kUsage, 1},
        {"number with trailing characters", {cat, "1x", "d"}, "", kUsage, 1},
        {"empty number", {cat, "", "d"}, "", kUsage, 1},
        {"overflowing number", {cat, "99999999999999999999", "d"}, "", kUsage, 1},
        {"bad set number", {"-s", "x", cat, "1", "d"}, "", kUsage, 1},
        {"-s first needs four words", {"-s", "2", cat}, "", kUsage, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {SHOWMSG};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // PV_MSGIDS is explicitly unset when not wanted, so a value in the tester's own
        // environment cannot change the expected text.
        auto r =
            run(argv, {{"PV_MSGIDS", c.keep_ids ? "1" : pv::testing::kUnset}, {"LC_ALL", "C"}});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

}  // namespace
