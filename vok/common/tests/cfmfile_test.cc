/*
 * Checks the two editors CFD_ConfFile and CF_MainFile by their return codes and the exact text
 * they leave behind. The first keeps one line per host, the second a pair of server and domain
 * lines. Both tables write a starting text, make one edit through a new object and compare the
 * file, while a separate test holds the lock to see the edit give up.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pv/vok_cfmfile.h>
#include <sys/file.h>
#include <unistd.h>

#include "edit_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

using vok_test::read_file;

class CfmFileTest : public vok_test::EditFixture {
  protected:
    CfmFileTest() : EditFixture("cfd.conf") {}
    void put(const std::string &text) { vok_test::write_file(path_, text); }
};

// A common beginning of 64 characters; the names built from it differ only in the 65th.
const std::string kLong64 = std::string(64, 'h');

struct HostCase {
    const char *name;
    std::string before;
    bool adding;
    std::string host;
    int rc;
    std::string after;
};

// Removal returns 0 only when exactly one line matched. Two matches are both removed and still
// give 3, the same code as no match, so 3 alone does not tell whether the file changed. Refused
// names give 4.
TEST_F(CfmFileTest, ConfFileHostLines) {
    const HostCase cases[] = {
        {"add appends the line", "# conf\n", true, "n1", 0, "# conf\n\t* root=n1\n"},
        {"add of a present host changes nothing", "\t* root=n1\n", true, "n1", 0, "\t* root=n1\n"},
        {"remove of one line", "a\n\t* root=n1\n\t* root=n2\nb\n", false, "n1", 0,
         "a\n\t* root=n2\nb\n"},
        {"remove of two lines removes both", "\t* root=n1\nx\n\t* root=n1\n", false, "n1", 3,
         "x\n"},
        {"remove of an absent host", "\t* root=n2\n", false, "n1", 3, "\t* root=n2\n"},
        // Only whole names are the same host, however long their common
        // beginning.
        {"names alike in 64 characters differ", "\t* root=" + kLong64 + "a\n", false, kLong64 + "b",
         3, "\t* root=" + kLong64 + "a\n"},
        {"a longer name is another host", "\t* root=n10\n", true, "n1", 0,
         "\t* root=n10\n\t* root=n1\n"},
        {"a last line without a break", "x", true, "n1", 0, "x\n\t* root=n1\n"},
        {"a name with a line break is refused", "x\n", true, "n1\n\t* root=evil", 4, "x\n"},
        {"a name with a blank is refused", "\t* root=n1\n", false, "n1 n2", 4, "\t* root=n1\n"},
        {"an empty name is refused", "x\n", true, "", 4, "x\n"},
    };
    for (const HostCase &c : cases) {
        SCOPED_TRACE(c.name);
        put(c.before);
        CFD_ConfFile f(path_.c_str());
        EXPECT_EQ(c.adding ? f.AddEntry(c.host.c_str()) : f.RemoveEntry(c.host.c_str()), c.rc);
        EXPECT_EQ(read_file(path_), c.after);
        EXPECT_FALSE(fs::exists(path_ + ".new_file"));
    }
}

TEST_F(CfmFileTest, ConfFileLockedFailsAtOnce) {
    put("x\n");
    int fd = open(path_.c_str(), O_RDONLY);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    int sleeps = 0;
    // A lambda without captures can still use a static variable, so the hook reaches the local
    // count through this pointer.
    static int *counter;
    counter = &sleeps;
    vok::EditorHooks hooks;
    hooks.sleeper = [](unsigned) { ++*counter; };
    testing::internal::CaptureStdout();
    EXPECT_EQ(CFD_ConfFile(path_.c_str(), hooks).AddEntry("n1"), 1);
    // Only the start of the report is compared, as the error text follows it. On Linux errno 11 is
    // EAGAIN, which flock gives when a non-blocking request meets a held lock.
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("ret=-1, errno=11, error=", 0), 0u);
    EXPECT_EQ(read_file(path_), "x\n");
    close(fd);
}

struct PairCase {
    const char *name;
    std::string before;
    bool adding;
    int rc;
    std::string after;
};

// Adding writes only the missing line of the pair, at the end, so a file with just the domain line
// ends up with domain before server. Removal returns 0 when both lines were found, 3 for one and 4
// for none.
TEST_F(CfmFileTest, MainFileServerAndDomain) {
    const std::string s = "\tserver = ( ms1 )\n", d = "\tdomain = ( dom )\n";
    const PairCase cases[] = {
        {"add to an empty file", "", true, 0, s + d},
        {"add with only the domain line", "# x\n" + d, true, 0, "# x\n" + d + s},
        {"add with only the server line", s, true, 0, s + d},
        {"add with both", d + s, true, 0, d + s},
        {"remove both", "a\n" + s + d + "b\n", false, 0, "a\nb\n"},
        {"remove one", "a\n" + d, false, 3, "a\n"},
        {"remove none", "\tserver = ( ms2 )\n", false, 4, "\tserver = ( ms2 )\n"},
    };
    put("x\n");
    // Written as given, this name would put a second server line in the file. Either argument
    // being unfit refuses the whole edit with 5.
    EXPECT_EQ(CF_MainFile(path_.c_str()).AddEntry("ms1 )\n\tserver = ( evil", "dom"), 5);
    EXPECT_EQ(CF_MainFile(path_.c_str()).RemoveEntry("ms1", "a b"), 5);
    EXPECT_EQ(read_file(path_), "x\n");
    for (const PairCase &c : cases) {
        SCOPED_TRACE(c.name);
        put(c.before);
        CF_MainFile f(path_.c_str());
        EXPECT_EQ(c.adding ? f.AddEntry("ms1", "dom") : f.RemoveEntry("ms1", "dom"), c.rc);
        EXPECT_EQ(read_file(path_), c.after);
    }
}

}  // namespace
