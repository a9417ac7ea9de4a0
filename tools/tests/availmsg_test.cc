/*
 * Runs availmsg as a child process on map files written for the purpose and checks what it prints,
 * its error text and its exit status. The fixture installs showmsg at the fixed path availmsg
 * starts it from, and the tests then write their maps and go through its helpers to run the
 * command. All of this happens under absolute system paths that the tests share and do not clean
 * up, so the process needs write access there and two tests must not run at the same time.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "pv/testing/run.h"

namespace {

namespace fs = std::filesystem;
using pv::testing::run;
using pv::testing::RunResult;

const std::string kProg = AVAILMSG;

class Availmsg : public ::testing::Test {
  protected:
    void SetUp() override {
        // availmsg starts showmsg where the system installs it.
        fs::create_directories("/usr/sbin/pavo/bin");
        // Copied before every test, which also puts showmsg back after the test that removes it.
        // Without overwrite_existing the copy would throw as soon as the file is there.
        fs::copy_file(SHOWMSG, "/usr/sbin/pavo/bin/showmsg", fs::copy_options::overwrite_existing);
        maps = fs::path("/var/pv/maps");
        fs::create_directories(maps);
    }

    // An empty dir stands for maps. The stream is a temporary, closed at the end of the statement,
    // so the whole map is on disk before availmsg reads it; a map of the same name is replaced.
    void write_map(const std::string &name, const std::string &content, const fs::path &dir = {}) {
        std::ofstream(((dir.empty() ? maps : dir) / name).string()) << content;
    }

    RunResult availmsg(const std::vector<std::string> &args, bool default_dir = false) {
        std::vector<std::string> argv = {kProg};
        argv.insert(argv.end(), args.begin(), args.end());
        // Fixes the variables that could otherwise come in from the caller's environment. With
        // default_dir, MSGMAPPATH is removed and not set empty, because availmsg falls back to its
        // own directory only when getenv finds nothing.
        return run(argv, {{"MSGMAPPATH", default_dir ? pv::testing::kUnset : maps.string()},
                          {"LC_ALL", "C"},
                          {"PV_MSGIDS", pv::testing::kUnset}});
    }

    fs::path maps;
};

TEST_F(Availmsg, RunsShowmsgWithTheMappedMessage) {
    // The text passes through two readers after the C++ one. The map holds \n as two characters,
    // which the word splitter keeps and showmsg turns into a newline; it holds \$ in ARGS because
    // a bare $ in double quotes would be refused.
    write_map("my.set1.map",
              "OTHER 3 1 \"other\"\n"
              "HELLO 7 1 \"Hello world\\n\"\n"
              "SPLIT 7 1 Hello world\n"
              "SQ 7 1 'cost $5 `date` ; done'\n"
              "ARGS 7 1 \"<%1\\$s|%2\\$s|%3\\$s>\"\n"
              "BAD 7 1 \"n=%d\"\n");
    // For SPLIT, Hello becomes the default text and world its first argument, which that text has
    // no place for. The arguments in the ARGS case are added after the splitting, so their quotes,
    // $ and ; reach showmsg as they are.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"set1", "my.cat", "HELLO"}, "Hello world\n"},
        {{"set1", "my.cat", "SPLIT"}, "Hello"},  // unquoted words split as in the shell
        {{"set1", "my.cat", "SQ"}, "cost $5 `date` ; done"},
        {{"set1", "my.cat", "ARGS", "a b", "say \"hi\"", "$HOME;touch /var/pv/owned"},
         "<a b|say \"hi\"|$HOME;touch /var/pv/owned>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[2]);
        auto r = availmsg(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
    // Would exist if a shell had run the touch in the ARGS argument.
    EXPECT_FALSE(fs::exists("/var/pv/owned"));

    auto r = availmsg({"set1", "my.cat", "BAD", "5"});  // showmsg fails, availmsg does not
    EXPECT_EQ(r.out, "n=");
    EXPECT_NE(r.err.find("1312-043"), std::string::npos);
    EXPECT_EQ(r.status, 0);
}

TEST_F(Availmsg, CatalogNameWithShellCharactersIsPassedUnchanged) {
    // The map's name is the catalog up to its last dot, then the set: x;y.cat and s give
    // x;y.s.map.
    write_map("x;y.s.map", "M 1 1 \"found\"\n");
    auto r = availmsg({"s", "x;y.cat", "M"});
    EXPECT_EQ(r.out, "found");
    EXPECT_EQ(r.status, 0);
}

TEST_F(Availmsg, ShowmsgThatCannotBeStartedIsThisCommandsFailure) {
    write_map("my.set1.map", "M 1 1 \"never shown\"\n");
    // The map is valid, so the run gets as far as starting showmsg and fails there.
    fs::remove("/usr/sbin/pavo/bin/showmsg");
    auto r = availmsg({"set1", "my.cat", "M"});
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("/usr/sbin/pavo/bin/showmsg"), std::string::npos);
    EXPECT_EQ(r.status, 1);
}

// A translated message is printed only when it takes the default text's
// arguments; one that would have printf read a number as a string is
// replaced by the default.
TEST_F(Availmsg, TranslationThatDisagreesWithTheDefaultIsNotUsed) {
    write_map("ok.s.map", "A 1 1 \"a\"\n");
    // Set up by hand, as the fixture's helper does not pass NLSPATH. In it %N stands for the name
    // given to catopen, zo_com.cat.
    const std::map<std::string, std::string> env = {
        {"MSGMAPPATH", maps.string()}, {"NLSPATH", TRANSLATED_DIR "/%N"}, {"LC_ALL", "C"}};
    // Too few arguments picks message 1, which takes a string and a number; the default text is
    // expected.
    auto r = run({kProg, "s", "ok.cat"}, env);
    EXPECT_EQ(r.err,
              kProg + ": 2525-000 Cannot display message from script: missing arguments (2).\n");
    EXPECT_EQ(r.status, 1);
    // Here the translation is used: it prints the two strings in the opposite order, but takes the
    // same types.
    r = run({kProg, "s", "ok.cat", "NOPE"}, env);
    EXPECT_EQ(r.err, "(NOPE) nicht gefunden: " + kProg + "\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(Availmsg, DefaultMapDirectory) {
    fs::create_directories("/usr/sbin/pavo/msgmaps");
    write_map("cat.set.map", "M 1 1 \"from the default directory\"\n", "/usr/sbin/pavo/msgmaps");
    auto r = availmsg({"set", "cat.cat", "M"}, true);
    EXPECT_EQ(r.out, "from the default directory");
    EXPECT_EQ(r.status, 0);
}

TEST_F(Availmsg, Errors) {
    write_map("my.set1.map",
              "GOOD 1 1 \"ok\"\n"
              "SHORT 1 1\n"
              "AFTER 1 1 \"never reached\"\n");
    write_map("evil.s.map",
              "E1 1 1 \"x\" ; touch /var/pv/owned\n"
              "E2 1 1 \"$(touch /var/pv/owned)\"\n"
              "E3 1 1 `touch /var/pv/owned`\n");
    const std::string p = kProg + ": ";
    const std::string path = maps.string() + "/my.set1.map";
    // The long names are the first lengths refused: 64 for the set, 60 + 4 = 64 for the catalog,
    // 256 for the message. These checks come before the map is opened, so those cases need no map
    // file.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"set1", "my.cat"},
         p + "2525-000 Cannot display message from script: missing arguments (2).\n"},
        {{std::string(64, 's'), "my.cat", "M"},
         p + "2525-001 Cannot display message from script: set name too long (" +
             std::string(64, 's') + ").\n"},
        {{"s", std::string(60, 'c') + ".cat", "M"},
         p + "2525-002 Cannot display message from script: catalog name too long (" +
             std::string(60, 'c') + ".cat).\n"},
        {{"s", "c.cat", std::string(256, 'm')},
         p + "2525-003 Cannot display message from script: message name too long (" +
             std::string(256, 'm') + ").\n"},
        {{"set1", "nodot", "GOOD"},
         p + "2525-004 Cannot display message from script: improperly formed catalog name "
             "(nodot).\n"},
        {{"none", "my.cat", "GOOD"},
         p + "2525-005 Cannot display message from script: cannot open message map file " +
             maps.string() + "/my.none.map.\n"},
        {{"set1", "my.cat", "AFTER"},
         p + "2525-006 Cannot display message from script: error in message map file " + path +
             " at line 2.\n"},
        {{"set1", "my.cat", "NOPE"},
         p + "2525-006 Cannot display message from script: error in message map file " + path +
             " at line 2.\n"},
        {{"s", "evil.cat", "E1"},
         p + "2525-006 Cannot display message from script: error in message map file " +
             maps.string() + "/evil.s.map at line 1.\n"},
        {{"s", "evil.cat", "E2"},
         p + "2525-006 Cannot display message from script: error in message map file " +
             maps.string() + "/evil.s.map at line 2.\n"},
        {{"s", "evil.cat", "E3"},
         p + "2525-006 Cannot display message from script: error in message map file " +
             maps.string() + "/evil.s.map at line 3.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        auto r = availmsg(c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_FALSE(fs::exists("/var/pv/owned"));

    // "Cannot find" needs a map whose lines all parse, since it is reported after the last one.
    write_map("ok.s.map", "A 1 1 \"a\"\n");
    auto r = availmsg({"s", "ok.cat", "NOPE"});
    EXPECT_EQ(r.err, p + "2525-007 Cannot display message from script: cannot find message name "
                         "NOPE.\n");
    EXPECT_EQ(r.status, 1);
}

}  // namespace
