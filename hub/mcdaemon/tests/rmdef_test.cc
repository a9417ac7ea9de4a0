// Resource manager definition files on their fixed path in the sandbox: a
// table of files with the record or the error each gives, the same
// definition in every attribute order, and the files refused for their
// owner, mode or kind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cdb/rmdef.h"

namespace {

namespace fs = std::filesystem;

// These tests write definition files into one fixed directory, ask hub_get_rm_info for them by
// name, and compare the record or the error detail that comes back. write_def puts a fresh file in
// place and get starts every lookup from known marker values, so a test can tell a field that was
// written from one left alone. The tests share that directory on disk and otherwise use a file
// name of their own. A record that comes back belongs to the caller and is released with one free.
// The code has to run as root, because the ownership cases give files away with chown.
const std::string kDir = "/usr/sbin/pavo/cfg/rmdefs";

// Whatever stands at the path is removed first, so an earlier file's owner or mode, or a directory
// of that name, cannot carry over into the next case. The ASSERT ends this helper alone; the
// calling test goes on after a failed chmod.
void write_def(const std::string &name, const std::string &text, mode_t mode = 0644) {
    fs::create_directories(kDir);
    std::string path = kDir + "/" + name + ".mdef";
    fs::remove_all(path);
    // The stream is a temporary, so the text is flushed and the file closed at the end of this
    // statement, before the mode changes and before the lookup reads it.
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

struct Result {
    int code;
    rsrc_manager_t *info;
    hub_rminfo_err_t err;
};

Result get(const std::string &name) {
    Result r{};
    // The markers are values no expected result uses: an rre_errno still at -7 means the call left
    // the detail alone, while 0 means it filled the detail in for an error in the text. info
    // starts as null from the braces above.
    r.err = {-7, 77, 77, "untouched"};
    r.code = hub_get_rm_info(name.c_str(), &r.info, &r.err);
    return r;
}

// Covers a hexadecimal number, a quoted text with escaped quotes, an unquoted text and a number
// too large for 16 bits. After C++ unescaping the file holds \"b c\" inside the outer quotes, and
// the record should hold "b c" with its quotes.
const std::string kGood =
    "ResourceManager\n"
    "\tClassKey=0x12\n"
    "\tStartCommand=\"/usr/sbin/pavo/bin/ZEL.HostRMd -a \\\"b c\\\"\"\n"
    "\tStopCommand=/bin/stop\n"
    "\tStartTime=70000\n";

TEST(RmDef, AGoodFileGivesOneRecordWithItsTexts) {
    // Adds what kGood lacks: a comment and an empty line ahead of the header, a keyword list,
    // blanks instead of a tab as indent, and words behind a closing quote, which are ignored.
    // Behind an unquoted value the same words would be error 10.
    write_def("ZEL.Good", "# a comment\n\n" + kGood + "  Properties=AutoStart,MkDirs\n" +
                              "  UserName=\"svc\"   trailing words after the quote\n");
    Result r = get("ZEL.Good");
    ASSERT_EQ(r.code, 0) << r.err.rre_error_name;
    ASSERT_NE(r.info, nullptr);
    EXPECT_EQ(r.info->rm_classkey, 18);
    EXPECT_EQ(r.info->rm_start_time, 4464);  // 70000 keeps its low 16 bits
    EXPECT_EQ(r.info->rm_props, RM_PROP_MKDIRS | RM_PROP_AUTOSTART);
    EXPECT_STREQ(r.info->rm_name, "ZEL.Good");
    EXPECT_STREQ(r.info->rm_start_cmd, "/usr/sbin/pavo/bin/ZEL.HostRMd -a \"b c\"");
    EXPECT_STREQ(r.info->rm_stop_cmd, "/bin/stop");
    EXPECT_STREQ(r.info->rm_user_name, "svc");
    // One allocation: the texts lie behind the record.
    const char *end = reinterpret_cast<const char *>(r.info + 1);
    // The name starts at the first byte after the record and the user name directly behind the
    // stop command's terminating zero. Since the texts share the record's block, the single free
    // below releases them too, and none of them may be freed or kept on its own.
    EXPECT_EQ(r.info->rm_name, end);
    EXPECT_EQ(r.info->rm_user_name, r.info->rm_stop_cmd + std::strlen(r.info->rm_stop_cmd) + 1);
    // Success leaves the error detail alone.
    EXPECT_EQ(r.err.rre_errno, -7);
    std::free(r.info);
}

TEST(RmDef, AttributeOrderDoesNotMatter) {
    std::vector<std::string> lines = {"\tClassKey=7\n",         "\tStartCommand=/bin/a\n",
                                      "\tStopCommand=/bin/b\n", "\tStartTime=30\n",
                                      "\tProperties=MkDirs\n",  "\tUserName=u\n"};
    // next_permutation steps upward and returns false after the last order, so it has to start
    // from the sorted one to reach all 6! = 720 orders.
    std::sort(lines.begin(), lines.end());
    int orders = 0;
    do {
        std::string text = "ResourceManager\n";
        for (const auto &l : lines) text += l;
        write_def("ZEL.Order", text);
        // Each order gets its own record, freed at the end of the round.
        Result r = get("ZEL.Order");
        ASSERT_EQ(r.code, 0) << text;
        EXPECT_EQ(r.info->rm_classkey, 7);
        EXPECT_EQ(r.info->rm_start_time, 30);
        EXPECT_EQ(r.info->rm_props, RM_PROP_MKDIRS);
        EXPECT_STREQ(r.info->rm_start_cmd, "/bin/a");
        EXPECT_STREQ(r.info->rm_user_name, "u");
        std::free(r.info);
        ++orders;
    } while (std::next_permutation(lines.begin(), lines.end()) && orders < 720);
}

TEST(RmDef, ErrorsNameTheirLinePositionAndSubject) {
    const std::string head = "ResourceManager\n";
    const std::string req = "\tClassKey=1\n\tStartCommand=/a\n\tStopCommand=/b\n\tStartTime=5\n";
    struct Case {
        const char *what;
        std::string text;
        int code;
        // Lines and columns count from 1 and a tab is one column. In "\tClassKey=12x" the tab is
        // column 1, the name 2 to 9, "=" 10 and the digits 11 and 12, so the x is reported at 13.
        // Position 0 goes with errors about a whole line or a missing attribute; the latter carry
        // the number of the last line read.
        pv_uint32_t line, position;
        // The word at fault, or for code 14 the attribute that is missing. It is empty where the
        // position alone tells the error, which also proves that the "untouched" marker was
        // overwritten.
        std::string name;
    } cases[] = {
        {"blank before =", head + " ClassKey = 1\n", 5, 2, 10, ""},
        {"second header", head + req + "ResourceManager\n", 3, 6, 0, "ResourceManager"},
        {"attribute before the header", "\tClassKey=1\n" + head, 4, 1, 0, "ResourceManager"},
        {"unknown attribute", head + "   Bogus=1\n", 6, 2, 4, "Bogus"},
        {"lower-case name", head + "\tclasskey=1\n", 6, 2, 2, "classkey"},
        {"other header word", "Manager x\n", 7, 1, 0, "Manager"},
        {"empty value", head + "\tClassKey=\n", 8, 2, 11, ""},
        {"blank after =", head + "\tStartTime= 5\n", 8, 2, 12, ""},
        {"repeated property", head + "\tClassKey=1\n\tClassKey=2\n", 9, 3, 0, "ClassKey"},
        {"number with junk", head + "\tClassKey=12x\n", 10, 2, 13, ""},
        {"number then # comment", head + "\tClassKey=12 #c\n", 10, 2, 13, ""},
        {"text then # comment", head + "\tStopCommand=/b #c\n", 10, 2, 16, ""},
        {"blank in unquoted text", head + "\tStopCommand=/b c\n", 10, 2, 16, ""},
        {"backslash before a letter", head + "\tStopCommand=\"a\\b\"\n", 10, 2, 17, ""},
        {"unknown keyword", head + "\tProperties=MkDirs,Fast\n", 11, 2, 20, "Fast"},
        {"empty keyword", head + "\tProperties=MkDirs,\n", 11, 2, 20, ""},
        {"keyword twice", head + "\tProperties=AutoStart,AutoStart\n", 12, 2, 23, "AutoStart"},
        {"quote alone", head + "\tStopCommand=\"\n", 13, 2, 15, ""},
        {"quote inside unquoted text", head + "\tStopCommand=a\"b\"\n", 13, 2, 15, ""},
        {"quote left open", head + "\tStopCommand=\"a b\n", 13, 2, 18, ""},
        {"only comments", "# one\n\n  # two\n", 14, 3, 0, "ClassKey"},
        {"no StopCommand", head + "\tClassKey=1\n\tStartCommand=/a\n\tStartTime=5\n", 14, 4, 0,
         "StopCommand"},
        {"MkDirs without UserName", head + req + "\tProperties=MkDirs\n", 14, 6, 0, "UserName"},
        {"MkDirs with an empty UserName", head + req + "\tProperties=MkDirs\n\tUserName=\"\"\n", 14,
         7, 0, "UserName"},
        // 2000 characters are two reads: the second half of the comment is
        // a comment of its own, so the error is on line 4.
        {"a 2000-character line counts twice",
         head + "\t#" + std::string(1020, 'x') + "\t#" + std::string(978, 'y') + "\n  Bogus=1\n", 6,
         4, 3, "Bogus"},
        {"the rest of a long line is a line", head + "\t#" + std::string(1020, 'x') + "Tail\n", 7,
         3, 0, "Tail"},
    };
    for (const Case &c : cases) {
        write_def("ZEL.Err", c.text);
        Result r = get("ZEL.Err");
        EXPECT_EQ(r.code, c.code) << c.what;
        EXPECT_EQ(r.info, nullptr) << c.what;
        // Zero replaces the -7 marker: errors in the text have no system error behind them, unlike
        // the code 2 refusals in the last test.
        EXPECT_EQ(r.err.rre_errno, 0) << c.what;
        EXPECT_EQ(r.err.rre_error_line, c.line) << c.what;
        EXPECT_EQ(r.err.rre_error_position, c.position) << c.what;
        EXPECT_EQ(std::string(r.err.rre_error_name), c.name) << c.what;
    }
}

TEST(RmDef, LineRulesOfValues) {
    struct Case {
        const char *what;
        std::string attr;
        // stop is "/b" in every row. It shows that a cut or a quote in the StartCommand line ends
        // with that line and does not swallow the attributes after it.
        std::string start, stop;
    } cases[] = {
        {"double slash cuts the line", "\tStartCommand=/usr//sbin/x\n", "/usr", "/b"},
        {"double slash inside quotes stays", "\tStartCommand=\"/usr//x y\"\n", "/usr//x y", "/b"},
        {"quoted blanks are kept", "\tStartCommand=\"a  b\t c\"\n", "a  b\t c", "/b"},
        {"escaped backslash", "\tStartCommand=a\\\\b\n", "a\\b", "/b"},
        {"trailing blanks go", "\tStartCommand=/x  \t \n", "/x", "/b"},
    };
    for (const Case &c : cases) {
        // The attribute under test comes first, so the three required ones are read after it.
        std::string text =
            "ResourceManager\n" + c.attr + "\tClassKey=1\n\tStopCommand=/b\n\tStartTime=5\n";
        write_def("ZEL.Val", text);
        Result r = get("ZEL.Val");
        ASSERT_EQ(r.code, 0) << c.what << ": " << r.err.rre_error_line << "/"
                             << r.err.rre_error_position;
        EXPECT_STREQ(r.info->rm_start_cmd, c.start.c_str()) << c.what;
        EXPECT_STREQ(r.info->rm_stop_cmd, c.stop.c_str()) << c.what;
        // Attributes left out give an empty string and no property bits. The user name is not
        // null, so it can be read without a check.
        EXPECT_STREQ(r.info->rm_user_name, "") << c.what;
        EXPECT_EQ(r.info->rm_props, 0) << c.what;
        std::free(r.info);
    }
}

TEST(RmDef, MissingDirectoryOwnerAndModeRules) {
    // A definition that does not exist is no error: the code is 0 and the record null. Callers
    // therefore have to test the pointer as well as the code.
    Result r = get("ZEL.None");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.info, nullptr);

    // create_directories would not replace an ordinary file left under this name, so the path is
    // cleared first.
    fs::remove_all(kDir + "/ZEL.Dir.mdef");
    fs::create_directories(kDir + "/ZEL.Dir.mdef");
    r = get("ZEL.Dir");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err.rre_errno, EISDIR);
    EXPECT_EQ(r.info, nullptr);

    const std::string good = kGood;
    struct Case {
        const char *what;
        mode_t mode;
        uid_t uid;
        // error is compared only where code is not 0; for an accepted file the detail must still
        // hold the -7 marker.
        int code, error;
    } cases[] = {
        {"root, 0644", 0644, 0, 0, 0},           {"root, 0600", 0600, 0, 0, 0},
        {"group may write", 0664, 0, 2, EPERM},  {"others may write", 0646, 0, 2, EPERM},
        {"another owner", 0644, 1234, 2, EPERM},
    };
    for (const Case &c : cases) {
        write_def("ZEL.Own", good, c.mode);
        std::string path = kDir + "/ZEL.Own.mdef";
        // The owner is changed after write_def, which makes a new file for each case, so the 1234
        // of the last row cannot reach another one.
        ASSERT_EQ(::chown(path.c_str(), c.uid, 0), 0) << c.what << ": the sandbox runs as root";
        r = get("ZEL.Own");
        EXPECT_EQ(r.code, c.code) << c.what;
        EXPECT_EQ(r.err.rre_errno, c.code ? c.error : -7) << c.what;
        EXPECT_EQ(r.info != nullptr, c.code == 0) << c.what;
        // For the refused cases info is null, which free accepts.
        std::free(r.info);
    }

    // A FIFO in a file's place is refused without waiting for a writer.
    std::string fifo = kDir + "/ZEL.Fifo.mdef";
    // mkfifo fails with EEXIST if the path is taken, so a FIFO from an earlier run has to go
    // first.
    fs::remove_all(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // A plain blocking open for reading would wait here until a writer came, and none ever does; a
    // lookup that opened the FIFO that way would hang the test.
    r = get("ZEL.Fifo");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err.rre_errno, EINVAL);

    // A name that would leave the directory is not looked up.
    r = get("../rmdefs/ZEL.Own");
    // The path does lead to an existing file, the one the last row left with owner 1234. Looking
    // it up would give EPERM, so EINVAL shows that the name itself was refused.
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err.rre_errno, EINVAL);
}

}  // namespace
