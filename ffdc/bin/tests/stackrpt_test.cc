/*
 * Runs ffdc_stackrpt on error stacks and compares status, messages and the order and form of the
 * records shown. Most tests take a local environment, push records through the library in the test
 * process, and then run the command on the stack file by name or by a record's identifier. Others
 * alter the file between those two steps, to see what is shown before an error and that files of
 * another kind stay untouched. stack_ holds the path of the current stack file and links the
 * pushes to the runs. The FFDC variables set in this process decide whose records the next push
 * makes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "command_fixture.h"

namespace pv::ffdc::testing {
namespace {

const char *const *const kMsg = fc_mesgtbl_ffdc_stackrpt;

class StackReport : public CommandTest {};

// One command line with the outcome expected; standard output must be either the usage or empty.
struct OptionCase {
    std::vector<std::string> args;
    int status;
    std::string err;  // standard error, exactly
    bool usage_out;   // the usage on standard output
};

TEST_F(StackReport, OptionErrorsAndConflicts) {
    std::string usage = kMsg[1];
    auto m = [](int n, auto... a) { return text(kMsg[n], a...); };
    // Mistakes found while reading options are reported one after another, and the first sets the
    // status: -r -x -r gives 12 for x, then the message for the repeated r. Conflicts are judged
    // afterwards and put the usage on standard output. The views -d, -r and -p exclude one
    // another, -f excludes -s, and -i needs -f. A bare file name is looked up in the stacks
    // directory.
    const OptionCase cases[] = {
        {{}, 10, m(29) + usage, false},
        {{"-x"}, 12, m(31, 'x'), false},
        {{"-s", "a", "-s", "b"}, 26, m(30, 's'), false},
        {{"-p", "-p", "-s", "a"}, 26, m(30, 'p'), false},
        {{"-r", "-x", "-r", "-s", "a"}, 12, m(31, 'x') + m(30, 'r'), false},
        {{"-f"}, 12, m(31, 'f'), false},
        {{"-a"}, 10, m(42, 'f', 's'), true},
        {{"-f", "X", "-s", "Y"}, 26, m(32, 'f', 's'), true},
        {{"-d", "-r", "-s", "a"}, 26, m(32, 'd', 'r'), true},
        {{"-d", "-p", "-s", "a"}, 26, m(32, 'd', 'p'), true},
        {{"-p", "-r", "-s", "a"}, 26, m(32, 'p', 'r'), true},
        {{"-d", "-i", "-f", "X"}, 26, m(32, 'd', 'i'), true},
        {{"-i", "-s", "a"}, 10, m(33, 'i', 'f'), true},
        {{"-s", "missing"}, 20, m(38, "/var/adm/ffdc/stacks/missing"), false},
    };
    for (const OptionCase &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        RunResult r = run("ffdc_stackrpt", c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.usage_out ? usage : "");
    }
    RunResult help = run("ffdc_stackrpt", {"-h"});
    EXPECT_EQ(help.status, 2);
    EXPECT_EQ(help.out, usage + m(2, "/var/adm/ffdc/stacks"));
}

// The views: recording order, related records together (a reply right
// after the record it answers, later replies first), and by process.
TEST_F(StackReport, ViewsOrderRecords) {
    REQUIRE_LOCAL_NODE();
    own_environment();
    // The replies form a small tree: R2 and R4 answer R1, R5 answers R2, and R3 and R7 stand
    // alone.
    std::string r1 = push(nullptr, "R1 %1$s");
    std::string r2 = push(r1.c_str(), "R2 %1$s");
    push(nullptr, "R3 %1$s");
    push(r1.c_str(), "R4 %1$s");
    push(r2.c_str(), "R5 %1$s");
    // A record of another process of the environment: the parent of this
    // one, which has inherited it.
    std::string parent = std::to_string(getppid());
    // The push takes its process from FFDCPID. It is put back right after, so that R7 again
    // belongs to this process.
    setenv("FFDCPID", parent.c_str(), 1);
    fc_eid_t fid = {};
    ASSERT_EQ(fc_push_stack_cmd_1(&fid, nullptr, "res", "prod", "f", "1", 1, nullptr, "d", nullptr,
                                  "c", 1, 1, "P2 of the parent"),
              0);
    setenv("FFDCPID", std::to_string(getpid()).c_str(), 1);
    push(nullptr, "R7 %1$s");

    // Finds each description in the output, sorts by offset and returns the two-letter labels in
    // the order shown. A record that is missing has a negative offset and fails the check.
    auto order = [&](const std::vector<std::string> &args) {
        RunResult r = run("ffdc_stackrpt", args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> names;
        for (const char *n :
             {"R1 disk", "R2 disk", "R3 disk", "R4 disk", "R5 disk", "P2 of", "R7 disk"})
            names.push_back(n);
        std::vector<long> at = positions(r.out, names);
        std::vector<std::pair<long, std::string>> seen;
        for (size_t i = 0; i < at.size(); ++i) {
            EXPECT_GE(at[i], 0) << names[i];
            seen.push_back({at[i], names[i]});
        }
        std::sort(seen.begin(), seen.end());
        std::string s;
        for (auto &p : seen) s += p.second.substr(0, 2) + " ";
        return s;
    };
    std::string file = stack_.substr(stack_.rfind('/') + 1);
    EXPECT_EQ(order({"-d", "-s", file}), "R1 R2 R3 R4 R5 P2 R7 ");
    // Without a view option the related view is used, as with -r. R4 precedes R2 because later
    // replies come first, and R5 follows R2, which it answers.
    EXPECT_EQ(order({"-s", file}), "R1 R4 R2 R5 R3 P2 R7 ");
    // The identifier of R2 merely selects the file here; all its records are shown, since -i is
    // not given.
    EXPECT_EQ(order({"-r", "-f", r2}), "R1 R4 R2 R5 R3 P2 R7 ");
    // R7 moves up to the other records of its process, ahead of the parent's P2, which was
    // recorded earlier. This call gives the full path instead of the bare name.
    EXPECT_EQ(order({"-p", "-s", stack_}), "R1 R2 R3 R4 R5 R7 P2 ");
}

TEST_F(StackReport, SummaryAndFullReports) {
    REQUIRE_LOCAL_NODE();
    own_environment("myscript");
    std::string r1 = push(nullptr, "the disk %1$s has failed");
    std::string r2 = push(r1.c_str(), "reply %1$s");
    std::string pid = std::to_string(getpid());

    RunResult summary = run("ffdc_stackrpt", {"-d", "-f", r1}, {{"COLUMNS", "40"}});
    EXPECT_EQ(summary.status, 0);
    // 2001-09-09 01:46:40 UTC; the description cut to 40 - 30 columns.
    EXPECT_EQ(summary.out, std::string(kMsg[25]) +
                               "090901462001 myscript         the disk d\n"
                               "090901462001 myscript         reply disk\n");

    RunResult full = run("ffdc_stackrpt", {"-a", "-i", "-f", r2});
    EXPECT_EQ(full.status, 0) << full.err;
    // The parent process is 0 because this process created the environment and did not inherit it.
    // With one thread, the thread identifier equals the process identifier. -i limits the report
    // to the reply, and no separator follows it.
    std::string expected =
        "FFDC Error Identifier:\n\t " + r2 + "\nAssociated FFDC Error Identifier:\n\t " + r1 +
        "\n\nRecording Process Information:\n\t Timestamp: Sun Sep  9 01:46:40 2001 UTC\n"
        "\t Process Name: myscript\n\t Process Identifier: " +
        pid + "\n\t Parent Process Identifier: 0\n\t Process Thread Identifier: " + pid +
        "\n\nDetecting File Information:\n\t File Name: file.sh\n\t File Version Code: 1.0\n"
        "\t Licensed Programming Product: prod\n\t Location Within the File: 12\n\n"
        "Description:\nreply disk\n\nDetails:\ndetails\n";
    EXPECT_EQ(full.out, expected);

    // Without -i every record is followed by the separator; the first has
    // no associated identifier.
    RunResult all = run("ffdc_stackrpt", {"-a", "-d", "-f", r1});
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(count(all.out, kMsg[22]), 2);
    EXPECT_NE(all.out.find("Associated FFDC Error Identifier:\n\t \n\n"), std::string::npos);
}

// Records are written by any user: on a terminal their control characters
// (and bytes that are no character of the locale) are shown escaped;
// written to a file or pipe, which ffdc_report parses, they stay as they are.
TEST_F(StackReport, ControlCharactersEscapedOnATerminal) {
    REQUIRE_LOCAL_NODE();
    // The process name is recorded too, so it carries an escape sequence of its own.
    own_environment("job\x1b[2J");
    fc_eid_t fid = {};
    // The two odd bytes in the file name are a valid UTF-8 character that is itself a control
    // character, so it must be escaped even in a UTF-8 locale. The accented letter is printable
    // there and must stay.
    ASSERT_EQ(fc_push_stack_1(&fid, nullptr, "res", "prod", "file\xc2\x9b.sh", "1.0", 12, nullptr,
                              "details\x07\nline 2\r", nullptr, "x.cat", 1, 2, "caf\xc3\xa9 %1$s",
                              "\x1b]0;owned\x07"),
              0);
    const std::string desc = "caf\xc3\xa9 \x1b]0;owned\x07";
    auto raw_free = [](const std::string &out) {
        // The last byte searched for belongs to the file name's control character and does not
        // occur in the accented letter, which may therefore appear unescaped.
        return out.find_first_of(std::string("\x1b\x07\r\x9b", 4)) == std::string::npos;
    };
    struct Case {
        std::vector<std::string> args;
        const char *lc_all;
        // Escapes are written as three octal digits per byte: the carriage return becomes \015.
        // Line feeds in the details are kept, so the text still breaks into lines.
        std::vector<std::string> shown;
    } cases[] = {
        {{"-a", "-s", stack_},
         "C.UTF-8",
         {"Process Name: job\\033[2J\n", "File Name: file\\302\\233.sh\n",
          "Description:\ncaf\xc3\xa9 \\033]0;owned\\007\n", "details\\007\nline 2\\015\n"}},
        // In the C locale the bytes of "\xc3\xa9" are no characters.
        {{"-a", "-s", stack_},
         "C",
         {"caf\\303\\251 \\033]0;owned\\007\n", "File Name: file\\302\\233.sh\n"}},
        {{"-d", "-s", stack_}, "C.UTF-8", {"job\\033[2J ", " caf\xc3\xa9 \\033]0;owned\\007\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + " " + c.lc_all);
        // 200 columns leave room for the whole description in the summary, which would otherwise
        // be cut before the comparison.
        RunResult r =
            run_on_terminal("ffdc_stackrpt", c.args, {{"LC_ALL", c.lc_all}, {"COLUMNS", "200"}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(raw_free(r.out)) << r.out;
        for (const std::string &s : c.shown) EXPECT_NE(r.out.find(s), std::string::npos) << s;
    }
    RunResult piped = run("ffdc_stackrpt", {"-a", "-s", stack_}, {{"LC_ALL", "C.UTF-8"}});
    EXPECT_EQ(piped.status, 0);
    EXPECT_NE(piped.out.find("Description:\n" + desc + "\n"), std::string::npos) << piped.out;
    EXPECT_NE(piped.out.find("details\x07\nline 2\r\n"), std::string::npos);
}

// A record's catalog named by a path is read only when it is a regular
// file: a pipe would keep the report waiting for a writer.
TEST_F(StackReport, CatalogThatIsNoRegularFile) {
    REQUIRE_LOCAL_NODE();
    own_environment();
    mkdir("/var/pv", 0755);
    // Opening a pipe for reading blocks until something opens it for writing, and nothing here
    // does, so a report that opened it would hang.
    ASSERT_EQ(mkfifo("/var/pv/fifo", 0644), 0);
    fc_eid_t fid = {};
    fc_push_stack_1(&fid, nullptr, "res", "prod", "file.sh", "1.0", 12, nullptr, "d", nullptr,
                    "/var/pv/fifo", 1, 2, "default %1$s", "text");
    RunResult r = run("ffdc_stackrpt", {"-s", stack_});
    EXPECT_EQ(r.status, 0);
    // The text comes from the default message kept in the record, filled in with its argument.
    EXPECT_NE(r.out.find("default text"), std::string::npos);
}

TEST_F(StackReport, NamesOutsideTheStacksDirectory) {
    REQUIRE_LOCAL_NODE();
    own_environment();
    push(nullptr, "moved %1$s");
    mkdir("/var/pv", 0755);
    write_file("/var/pv/x", read_file(stack_));
    // With the original gone, the record can come only from the copy.
    ASSERT_EQ(unlink(stack_.c_str()), 0);
    RunResult r = run("ffdc_stackrpt", {"-s", "/var/pv/x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("moved disk"), std::string::npos);
    // A name without a slash is looked up in the stacks directory, so the file of that name in
    // /var/pv is not found.
    r = run("ffdc_stackrpt", {"-s", "x"});
    EXPECT_EQ(r.status, 20);
    EXPECT_EQ(r.err, text(kMsg[38], "/var/adm/ffdc/stacks/x"));
}

TEST_F(StackReport, IdentifiersThatNameNoLocalStack) {
    REQUIRE_LOCAL_NODE();
    own_environment();
    std::string ok = push(nullptr, "kept %1$s");
    std::string later = ok;
    later[0] = 'F';  // version bits 16: a later version
    std::string bad = ok;
    // '*' is not a character of identifiers; the length stays right.
    bad[20] = '*';
    std::string syslog = syslog_fid(24, 3);
    std::string templ = template_fid(0x1234);
    // Has to follow the local identifiers above: from here on, identifiers are made for another
    // node.
    as_remote_node();
    fc_eid_t remote = {};
    ASSERT_EQ(fc_generate_eid_2(0, nullptr, stack_.c_str(), 0, -1, 0, nullptr, remote), 0);

    // System-log and template identifiers are well formed but name no stack, and they get the same
    // answer as malformed ones, 27. A later version gives 11 and another node's stack 43, so a
    // caller can tell these apart.
    const struct {
        std::string fid;
        int status;
        int msg;
    } cases[] = {
        {later, 11, 34}, {bad, 27, 36},    {syslog, 27, 36},
        {templ, 27, 36}, {remote, 43, 43}, {ok.substr(0, 41), 27, 36},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fid);
        RunResult r = run("ffdc_stackrpt", {"-f", c.fid});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, text(kMsg[c.msg], c.fid.c_str()));
        EXPECT_EQ(r.out, "");
    }
    // The stack file is gone.
    ASSERT_EQ(unlink(stack_.c_str()), 0);
    RunResult r = run("ffdc_stackrpt", {"-f", ok});
    EXPECT_EQ(r.status, 20);
    // The identifier is still valid, so the message quotes it, where a missing file given with -s
    // is named by its path.
    EXPECT_EQ(r.err, text(kMsg[41], ok.c_str()));
}

// Two names of one i-node are both candidates; the one searched first that
// holds the identifier is shown.
TEST_F(StackReport, SeveralCandidateFiles) {
    REQUIRE_LOCAL_NODE();
    own_environment();
    std::string fid = push(nullptr, "linked %1$s");
    ASSERT_EQ(link(stack_.c_str(), "/var/adm/ffdc/stacks/other"), 0);
    RunResult r = run("ffdc_stackrpt", {"-i", "-f", fid});
    EXPECT_EQ(r.status, 0) << r.err;
    // Searching on after the first match would show the record twice.
    EXPECT_EQ(count(r.out, "linked disk"), 1);
}

TEST_F(StackReport, CorruptFiles) {
    REQUIRE_LOCAL_NODE();
    own_environment();
    push(nullptr, "first %1$s");
    push(nullptr, "second %1$s");
    std::string data = read_file(stack_);
    pv_uint32_t first_len;
    memcpy(&first_len, data.data() + 24, 4);
    // The header takes 24 bytes. Each record starts with a 4-byte length that does not count
    // itself, so the second begins at 24 + 4 + first_len.
    size_t second = 24 + 4 + first_len;

    // A length word beyond 1024: the records before it are shown.
    std::string bad = data;
    pv_uint32_t huge = 5000;
    memcpy(&bad[second], &huge, 4);
    write_file(stack_, bad);
    RunResult r = run("ffdc_stackrpt", {"-d", "-s", stack_});
    EXPECT_EQ(r.status, 24);
    EXPECT_EQ(r.err, kMsg[45]);
    EXPECT_NE(r.out.find("first disk"), std::string::npos);
    EXPECT_EQ(r.out.find("second"), std::string::npos);

    // A record cut short by the end of the file.
    write_file(stack_, data.substr(0, second + 20));
    // Each view must still show the intact record before it fails.
    for (const char *view : {"-d", "-r", "-p"}) {
        SCOPED_TRACE(view);
        r = run("ffdc_stackrpt", {view, "-s", stack_});
        EXPECT_EQ(r.status, 24);
        EXPECT_EQ(r.err, kMsg[45]);
        EXPECT_NE(r.out.find("first disk"), std::string::npos);
        EXPECT_NE(r.out.find(kMsg[6]), std::string::npos);
    }

    // A header out of range.
    bad = data;
    bad[20] = 2;  // has_wrapped
    write_file(stack_, bad);
    r = run("ffdc_stackrpt", {"-s", stack_});
    EXPECT_EQ(r.status, 24);
    EXPECT_EQ(r.err, kMsg[45]);
}

// A file of the stacks directory that is no error stack file: the report
// refuses it, and so do a record pushed by the library and one pushed by
// ffdc_pushstack; none changes its bytes, mode or time.
TEST_F(StackReport, FilesThatAreNoStacksAreLeftAsTheyWere) {
    REQUIRE_LOCAL_NODE();
    own_environment();
    std::string text;
    for (int i = 0; i < 10; ++i) text += "line " + std::to_string(i) + " ..\n";
    // Ten lines of ten characters. The size is pinned because the trace below tells the two
    // contents apart by it.
    ASSERT_EQ(text.size(), 100u);
    std::string random(4096, '\0');
    unsigned seed = 9;
    // A fixed seed gives the same bytes in each run, so a failure can be repeated. The shift takes
    // higher bits, because the lowest ones of such a generator repeat quickly.
    for (char &c : random) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
    // The attempt is kept as a function, so it runs only after the file has been written afresh;
    // it returns true when the command or the library call refused the file.
    struct Step {
        const char *what;
        std::function<bool()> refused;
    };
    const Step steps[] = {
        {"ffdc_stackrpt -s",
         [&] {
             return run("ffdc_stackrpt", {"-s", stack_}).status != 0;
         }},
        {"ffdc_stackrpt -d -s",
         [&] {
             return run("ffdc_stackrpt", {"-d", "-s", stack_}).status != 0;
         }},
        {"fc_push_stack_1",
         [&] {
             fc_eid_t fid = {};
             return fc_push_stack_1(&fid, nullptr, "res", "prod", "file.sh", "1.0", 12, nullptr,
                                    "details", nullptr, "x.cat", 1, 2, "text %1$s", "x") != 0;
         }},
        {"ffdc_pushstack",
         [&] {
             return run("ffdc_pushstack",
                        {"-r", "disk", "-l", "prod", "-s", "file.sh", "-v", "1.0", "text"})
                        .status != 0;
         }},
    };
    for (const std::string &before : {text, random}) {
        for (const Step &step : steps) {
            SCOPED_TRACE(std::string(step.what) + " on " + std::to_string(before.size()) +
                         " bytes");
            // Written again for each step, so that a change made by one cannot be carried into the
            // next. Mode 0640 would reveal a file that had been replaced or given another mode.
            write_file(stack_, before, 0640);
            struct stat was {};
            ASSERT_EQ(stat(stack_.c_str(), &was), 0);
            EXPECT_TRUE(step.refused());
            EXPECT_EQ(read_file(stack_), before);
            struct stat now {};
            ASSERT_EQ(stat(stack_.c_str(), &now), 0);
            EXPECT_EQ(now.st_mode & 07777, 0640u);
            // Compared down to the nanosecond, which also catches a write that put the same bytes
            // back.
            EXPECT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
            EXPECT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
        }
    }
}

// Records of one pid that disagree on its parent make the process view
// fail after showing the records before.
TEST_F(StackReport, ProcessViewRefusesTwoParentsOfOnePid) {
    REQUIRE_LOCAL_NODE();
    own_environment();
    push(nullptr, "creator %1$s");
    // The first record has parent 0, as its process created the environment. With another FFDCORIG
    // the second gets a different parent under the same pid.
    setenv("FFDCORIG", "1", 1);  // this process now records as an inheritor
    push(nullptr, "inheritor %1$s");
    RunResult r = run("ffdc_stackrpt", {"-p", "-s", stack_});
    EXPECT_EQ(r.status, 24);
    EXPECT_EQ(r.err, kMsg[45]);
    EXPECT_NE(r.out.find("creator disk"), std::string::npos);
    EXPECT_EQ(r.out.find("inheritor"), std::string::npos);
    // The related view does not use the parent process, so the same file is no error there.
    EXPECT_EQ(run("ffdc_stackrpt", {"-r", "-s", stack_}).status, 0);
}

// A reader of a wrapped file reads from the oldest record to the gap, then
// from the start to write_pos.
TEST_F(StackReport, WrappedFileShowsOldestFirst) {
    REQUIRE_LOCAL_NODE();
    own_environment();
    push(nullptr, "wrapped %1$s");
    // 120 records numbered 100 to 219 are enough to fill the file and overwrite its oldest part.
    // Three digits in each number keep the records alike in length.
    for (int i = 100; i < 220; ++i)
        push(nullptr, "filler record %1$s with some more text", std::to_string(i).c_str());
    fc_estack_header_t hdr;
    int fd = open(stack_.c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, &hdr, sizeof hdr, 0), static_cast<ssize_t>(sizeof hdr));
    close(fd);
    // Checked in the header itself: on a file that had not wrapped, the rest of the test would
    // prove nothing about the order.
    ASSERT_EQ(hdr.ctrl.has_wrapped, 1);
    RunResult r = run("ffdc_stackrpt", {"-d", "-s", stack_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("wrapped disk"), std::string::npos);  // overwritten
    std::vector<int> shown;
    // Collects the numbers in the order shown. "filler record " is 14 characters long, so the
    // number starts 14 after each match.
    for (size_t at = r.out.find("filler record "); at != std::string::npos;
         at = r.out.find("filler record ", at + 1))
        shown.push_back(atoi(r.out.c_str() + at + 14));
    ASSERT_GT(shown.size(), 10u);
    // The newest record comes last, and the numbers below must rise by one each time, so none is
    // lost, repeated or out of place where reading goes back to the start of the file.
    EXPECT_EQ(shown.back(), 219);
    for (size_t i = 1; i < shown.size(); ++i) EXPECT_EQ(shown[i], shown[i - 1] + 1);
}

}  // namespace
}  // namespace pv::ffdc::testing
