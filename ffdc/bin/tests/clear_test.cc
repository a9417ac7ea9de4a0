/*
 * Runs ffdc_clear against real stack and dump directories and checks its exit status, its output
 * and which files remain. SetUp makes five small files before each test, and left() sums up the
 * survivors as a string of their last letters, so "abcde" means nothing was removed. Ages are set
 * through modification times. The tests that need a real identifier record one in a stack file of
 * their own, whose name is not among the five letters.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "command_fixture.h"

namespace pv::ffdc::testing {
namespace {

const char *const *const kMsg = fc_mesgtbl_ffdc_clear;
const std::string kStacks = "/var/adm/ffdc/stacks/";
const std::string kDumps = "/var/adm/ffdc/dumps/";

class Clear : public CommandTest {
  protected:
    // The base fixture is set up first, since the files go into the directories it is expected to
    // provide.
    void SetUp() override {
        CommandTest::SetUp();
        mkdir("/var/pv", 0755);
        for (const std::string &f :
             {kStacks + "a", kStacks + "b", kStacks + "c", kDumps + "d", kDumps + "e"})
            write_file(f, "x");
    }
    // Sets the modification time of path to days ago.
    static void age(const std::string &path, double days) {
        struct timespec t[2];
        clock_gettime(CLOCK_REALTIME, &t[0]);
        // Fractions and negative values work: 0.0001 days is 8.64 seconds, cut to 8, and -1 puts
        // the time a day ahead of now.
        t[0].tv_sec -= static_cast<time_t>(days * 86400);
        t[1] = t[0];
        // Acts on a link itself, not on its target. Access and modification time get the same
        // value.
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
    }
    // Which of the files made by SetUp are still there.
    static std::string left() {
        std::string s;
        for (const std::string &f :
             {kStacks + "a", kStacks + "b", kStacks + "c", kDumps + "d", kDumps + "e"})
            if (exists(f)) s += f.substr(f.size() - 1);
        return s;
    }
};

TEST_F(Clear, OptionErrors) {
    std::string usage = kMsg[1];
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err, out;
    } cases[] = {
        {{}, 10, kMsg[3], usage},
        {{"-x"}, 12, text(kMsg[4], 'x'), usage},
        {{"-s", "a", "-s", "b"}, 26, text(kMsg[5], 's'), usage},
        {{"-S", "a", "-S", "b"}, 26, text(kMsg[5], 'S'), usage},
        {{"-t", "1", "-t", "2"}, 26, text(kMsg[5], 't'), usage},
        {{"-t", "7x"}, 11, text(kMsg[6], 't'), usage},
        {{"-t", ""}, 11, text(kMsg[6], 't'), usage},
        {{"-h"}, 2, "", usage + kMsg[2]},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        RunResult r = run("ffdc_clear", c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.out);
    }
    // None of the runs above may remove a file, including those that name a or b before the
    // repeated option.
    EXPECT_EQ(left(), "abcde");
}

TEST_F(Clear, NamedFilesInsideTheirDirectories) {
    RunResult r = run("ffdc_clear", {"-s", "a,./b", "-d", kDumps + "d"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(left(), "ce");
}

// Whatever a name says, only files of the two directories are removed.
TEST_F(Clear, NothingOutsideTheDirectoriesIsRemoved) {
    write_file("/var/pv/x", "outside");
    mkdir((kStacks + "var").c_str(), 0755);
    mkdir((kStacks + "var/pv").c_str(), 0755);
    write_file(kStacks + "var/pv/x", "inside");
    ASSERT_EQ(symlink("/var/pv", (kStacks + "link").c_str()), 0);
    RunResult r =
        run("ffdc_clear", {"-s", "/var/pv/x,../dumps/d,c/../b,link/x,..", "-d", "../stacks/a"});
    // Names that lead outside are passed over, not reported: the status stays 0.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists("/var/pv/x"));
    EXPECT_FALSE(exists(kStacks + "var/pv/x"));  // the name taken inside the directory
    EXPECT_TRUE(exists(kStacks + "link"));
    EXPECT_EQ(left(), "abcde");
}

TEST_F(Clear, KeepAndRemoveTheSameFile) {
    // ./a and a name the same file, so the conflict has to be found after the names are reduced to
    // one form. It stops the whole run: b stays, although only a is in dispute, and -t 0 removes
    // nothing.
    RunResult r = run("ffdc_clear", {"-S", "./a", "-s", "b,a", "-t", "0"});
    EXPECT_EQ(r.status, 28);
    EXPECT_EQ(r.err, kMsg[7]);
    EXPECT_EQ(left(), "abcde");
}

TEST_F(Clear, StackFilesByIdentifier) {
    REQUIRE_LOCAL_NODE();
    std::string stack = own_environment();
    std::string fid = push(nullptr, "record %1$s");
    std::string name = stack.substr(kStacks.size());
    // The conflict is also found when one side gives an identifier and the other a file name.
    RunResult r = run("ffdc_clear", {"-f", fid, "-S", name});
    EXPECT_EQ(r.status, 28);
    EXPECT_EQ(r.err, kMsg[7]);
    EXPECT_TRUE(exists(stack));

    // Identifiers that name no stack file of this node are passed over.
    std::string later = fid;
    later[0] = 'F';
    std::string syslog = syslog_fid(24, 3);
    as_remote_node();
    fc_eid_t remote = {};
    ASSERT_EQ(fc_generate_eid_2(0, nullptr, stack.c_str(), 0, -1, 0, nullptr, remote), 0);
    // The usable identifier comes last, so its stack file goes only if the command carries on past
    // the four before it.
    r = run("ffdc_clear", {"-f", later + "," + syslog + "," + remote + ",short," + fid, "-s", "a"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(stack));
    EXPECT_EQ(left(), "bcde");
}

TEST_F(Clear, KeepByIdentifierWhileClearingOldFiles) {
    REQUIRE_LOCAL_NODE();
    std::string stack = own_environment();
    std::string fid = push(nullptr, "record %1$s");
    // Two names of the stack file's i-node: the one searched first that
    // holds the identifier is kept.
    ASSERT_EQ(link(stack.c_str(), (kStacks + "zz").c_str()), 0);
    age(stack, 10);
    age(kStacks + "a", 10);
    age(kStacks + "b", 1);
    age(kDumps + "d", 10);
    mkdir((kStacks + "olddir").c_str(), 0755);
    age(kStacks + "olddir", 10);
    RunResult r = run("ffdc_clear", {"-F", fid, "-t", "2", "-S", "c"});
    EXPECT_EQ(r.status, 0) << r.err;
    // With a limit of two days, a and d go at ten days, b stays at one day, and c and e are new.
    EXPECT_EQ(left(), "bce");
    EXPECT_TRUE(exists(kStacks + "olddir"));
    // Adds the two results: exactly one of the names may remain, without saying which, as that
    // depends on the search order.
    EXPECT_EQ(exists(stack) + exists(kStacks + "zz"), 1);

    // Zero days: everything not modified in this second goes.
    age(kStacks + "b", 0.0001);
    age(kDumps + "e", 0.0001);
    // Eight seconds is old enough for a limit of zero, so b and e go, while a time in the future
    // keeps c.
    age(kStacks + "c", -1);  // ahead of now
    r = run("ffdc_clear", {"-t", "0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(left(), "c");
}

TEST_F(Clear, DirectoryInError) {
    ASSERT_EQ(unlink((kDumps + "d").c_str()), 0);
    ASSERT_EQ(unlink((kDumps + "e").c_str()), 0);
    ASSERT_EQ(rmdir("/var/adm/ffdc/dumps"), 0);
    RunResult r = run("ffdc_clear", {"-s", "a"});
    EXPECT_EQ(r.status, 19);
    EXPECT_EQ(r.err, text(kMsg[9], "/var/adm/ffdc/dumps"));
    // The dumps directory is missing, yet the file named in the stacks directory stays: the error
    // comes before any removal.
    EXPECT_TRUE(exists(kStacks + "a"));
    write_file("/var/adm/ffdc/dumps", "not a directory");
    EXPECT_EQ(run("ffdc_clear", {"-s", "a"}).status, 19);
}

}  // namespace
}  // namespace pv::ffdc::testing
