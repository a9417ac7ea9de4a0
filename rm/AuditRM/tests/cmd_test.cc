// The audit record commands: time specifications in selections, the
// listing's table and long form, and the program's exit statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "audit_cmd.h"

namespace {

// Runs with TZ set for the scope.
class Zone {
  public:
    // Copies the old value into a string before setenv, because the pointer from getenv may no
    // longer be good once the variable changes. The tzset call makes the C library's local time
    // functions take up the new zone at once.
    explicit Zone(const char *tz) {
        const char *old = getenv("TZ");
        if (old != nullptr) itsOld = old;
        itsHad = old != nullptr;
        setenv("TZ", tz, 1);
        tzset();
    }
    // An unset TZ and an empty one mean different things to the C library, so itsHad decides
    // between restoring the old text and removing the variable.
    ~Zone() {
        if (itsHad)
            setenv("TZ", itsOld.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    std::string itsOld;
    bool itsHad;
};

// The fixed present for relative times. Its 30 seconds are there to be dropped: a result that kept
// them would not match the expected values.
constexpr time_t kNow = 1772446830;  // 2026-03-02 10:20:30 UTC

// A specification is '#' and digits, replaced by microseconds since 1970 as 16 hex digits; the
// rest of the text passes through unchanged. "#0101" takes the year from kNow and becomes
// 2026-01-01 00:00 UTC. "#-0003" is no months and three days back, 2026-02-27 10:20:00, so the day
// borrows from the month before. Twelve digits are month, day, hour, minute and year, and a
// thirteenth counts microseconds, hence the final 1. A '#' inside a quoted string is plain text,
// where an escaped quote does not end the string but a quote after an escaped backslash does.
TEST(ProcSelectString, TimeSpecifications) {
    Zone utc("UTC");
    struct Case {
        const char *text;
        int status;
        int message;
        const char *out;
    } cases[] = {
        {"Time > 5", 0, 0, "Time > 5"},
        {"  Time > #0101", 0, 0, "Time > 0x0006474846204000"},
        // One month back, same day and time, seconds 0.
        {"Time > #-01", 0, 0, "Time > 0x000649d4aa573400"},
        // Three days back on the 2nd of a month.
        {"Time > #-0003", 0, 0, "Time > 0x00064bcb945f9400"},
        {"Time<#010112002027", 0, 0, "Time<0x00066400e11fd000"},
        {"Time<#0101120020271", 0, 0, "Time<0x00066400e11fd0001"},
        {"Name == \"a#01\" && Time > 1", 0, 0, "Name == \"a#01\" && Time > 1"},
        {"Name == \"a\\\"#01\"", 0, 0, "Name == \"a\\\"#01\""},
        {"Name == \"a\\\\\" && Time > #0101", 0, 0,
         "Name == \"a\\\\\" && Time > 0x0006474846204000"},
        {"Time > #132", 5, 6, ""},
        {"Time > #1234567890", 5, 6, ""},
        {"Time > #-", 5, 6, ""},
        {"Time > #", 5, 6, ""},
        {"Time > #1332", 5, 8, ""},
        {"Time > #0132", 5, 8, ""},
        {"Time > #0101250000", 5, 6, ""},
        {"Time > #01012500", 5, 8, ""},
        {"   ", 5, 0, ""},
        {"", 5, 0, ""},
    };
    for (const auto &c : cases) {
        std::string out;
        int message = -1;
        // Message 6 stands for a wrong number of digits and 8 for a value out of range, and the
        // length is checked first: "#0101250000" has ten digits and gives 6 despite its hour 25,
        // while "#01012500" has eight and gives 8. A blank selection fails with status 5 and
        // message 0, so a caller cannot take message 0 alone for success.
        EXPECT_EQ(proc_select_string(c.text, kNow, out, message), c.status) << c.text;
        EXPECT_EQ(message, c.message) << c.text;
        // The output is compared for successful calls only; what a failed call leaves in it is not
        // laid down here.
        if (c.status == 0) {
            EXPECT_EQ(out, c.out) << c.text;
        }
    }
    std::string out;
    int message = 0;
    // A current time of -1, the value time() returns on failure, is refused with a status and
    // message of its own.
    EXPECT_EQ(proc_select_string("Time > #01", static_cast<time_t>(-1), out, message), 2);
    EXPECT_EQ(message, 7);
}

// The UTC offset has to come from the date that is meant, not from the current one. With January's
// five hours, noon would come out as 17:00 UTC instead of 16:00. The text is a bare specification,
// so no attribute name or operator is needed around it.
TEST(ProcSelectString, DaylightSavingOfTheDayMeant) {
    Zone ny("America/New_York");
    std::string out;
    int message = 0;
    // Asked in January (standard time) for noon on March 15th (daylight
    // saving time): 16:00 UTC.
    ASSERT_EQ(proc_select_string("#031512002026", 1768046400, out, message), 0);
    EXPECT_EQ(out, "0x00064d1231c4e000");
}

// Quotes and backslashes inside a name each get a backslash in front. The last case shows why the
// backslash needs it too: a single one at the end would escape the closing quote and let the
// string run on into the rest of the selection.
TEST(AuditQuoted, NamesCannotLeaveTheirString) {
    EXPECT_EQ(auditQuoted("Disk"), "\"Disk\"");
    EXPECT_EQ(auditQuoted("a\" || Name != \""), "\"a\\\" || Name != \\\"\"");
    EXPECT_EQ(auditQuoted("back\\"), "\"back\\\\\"");
}

// A record as GetRecords answers it.
struct Record {
    // The first six elements have fixed places: time in microseconds, subsystem, sequence number,
    // category, template and format. Whatever s() and n() append follows from index 6, first the
    // message's inserts and then the further fields. Strings are kept as pointers, so the text
    // passed in must outlive the record.
    std::vector<pv_structured_data_element_t> e;
    std::vector<char> store;
    Record(int64_t time, const char *ss, int64_t seq, uint32_t category, uint32_t tp,
           const char *format) {
        add(PV_INT64).value.val_int64 = time;
        add(PV_CHAR_PTR).value.ptr_char = const_cast<char *>(ss);
        add(PV_INT64).value.val_int64 = seq;
        add(PV_UINT32).value.val_uint32 = category;
        add(PV_UINT32).value.val_uint32 = tp;
        add(PV_CHAR_PTR).value.ptr_char = const_cast<char *>(format);
    }
    // The reference points into the vector and holds only until the next add, which may move the
    // elements. Callers set the value at once.
    pv_structured_data_element_t &add(pv_data_type_t type) {
        e.push_back(pv_structured_data_element_t{});
        e.back().data_type = type;
        return e.back();
    }
    Record &s(const char *text) {
        add(PV_CHAR_PTR).value.ptr_char = const_cast<char *>(text);
        return *this;
    }
    Record &n(uint32_t v) {
        add(PV_UINT32).value.val_uint32 = v;
        return *this;
    }
    // Lays the elements out in one block: 8 bytes up to the array and 16 for each element, so a
    // full record of six takes 104. The block is rebuilt on each call, which lets a test change e
    // beforehand; the pointer holds until the next call or the end of the record.
    const pv_structured_data_t *sd() {
        store.assign(8 + 16 * e.size(), 0);
        auto *p = reinterpret_cast<pv_structured_data_t *>(store.data());
        p->element_count = static_cast<pv_uint32_t>(e.size());
        for (size_t k = 0; k < e.size(); ++k) p->elements[k] = e[k];
        return p;
    }
};

class Listing : public ::testing::Test {
  protected:
    void SetUp() override {
        // Fixes the locale so that the expected dates and texts do not depend on the machine's
        // settings.
        setlocale(LC_ALL, "C");
        out = open_memstream(&outText, &outSize);
        err = open_memstream(&errText, &errSize);
        cmd.prog = "auditlist";
        cmd.out = out;
        cmd.err = err;
        layout.cmd = &cmd;
        layout.status = &status;
        layout.now = [] { return kNow; };
    }
    void TearDown() override {
        // Closing comes before freeing, because the stream still uses and may update its buffer
        // until fclose returns.
        fclose(out);
        fclose(err);
        free(outText);
        free(errText);
    }
    // Call this before packCbData, which works out column starts and the detail flag from the
    // chosen columns.
    void columns(std::vector<int> ids) {
        layout.ncols = static_cast<int>(ids.size());
        for (size_t k = 0; k < ids.size(); ++k) layout.cols[k] = ids[k];
    }
    // Returns what was printed since the last call. The flush is what brings outText and outSize
    // up to date; the stream then goes back to the start and the size to 0, so the next record is
    // compared by itself.
    std::string printed() {
        fflush(out);
        std::string s(outText, outSize);
        fseek(out, 0, SEEK_SET);
        outSize = 0;
        return s;
    }
    // Unlike printed(), this does not rewind, so error text adds up over a test.
    std::string errors() {
        fflush(err);
        return std::string(errText, errSize);
    }

    // As a member it is set before SetUp and restored after TearDown, so the whole test runs in
    // UTC.
    Zone utc{"UTC"};
    AuditCmd cmd;
    AuditListing layout;
    int status = 0;
    FILE *out = nullptr;
    FILE *err = nullptr;
    char *outText = nullptr;
    char *errText = nullptr;
    size_t outSize = 0, errSize = 0;
};

TEST_F(Listing, DefaultTable) {
    columns({kColTime, kColSubsystem, kColCategory, kColMessage});
    ASSERT_EQ(packCbData(true, false, layout), 0);
    printHeaders(layout);
    EXPECT_EQ(printed(), "Time              Subsystem Category Description\n");
    // Each column takes its width and one space: 17 for the time, 9 for the subsystem and 8 for
    // the category put the message at 37.
    EXPECT_EQ(layout.start[3], 18 + 10 + 9);
    // The 7 microseconds do not show in the table, which stops at whole seconds.
    Record a(1000000LL * 60 + 7, "Disk", 1, 0, 2, "Disk %1$s full at %2$u%%");
    a.s("sda").n(95);
    process_record(layout, a.sd());
    EXPECT_EQ(printed(), "01/01/70 00:01:00      Disk Info     Disk sda full at 95% \n");
    // A long name is cut; a message of three lines continues under its
    // column; any category but 0 is an error.
    Record b(0, "VeryLongName", 2, 3, 1, "one\ntwo\nthree\n");
    process_record(layout, b.sd());
    std::string indent(37, ' ');
    EXPECT_EQ(printed(), "01/01/70 00:00:00 VeryLongN Error    one \n" + indent + "two\n" + indent +
                             "three\n");
    EXPECT_EQ(errors(), "");
}

// The table shows what an error record's message leaves out: its further
// text fields, under the message; info records and empty fields add
// nothing.
TEST_F(Listing, ErrorRecordsShowTheirTextFields) {
    columns({kColCategory, kColMessage});
    AuditExtFD fd;
    // One insert means that element 6 belongs to the message and the described fields start at
    // element 7. Here that is the error text, followed by the number for Code, which is not text
    // and so stays out of the table.
    fd.insertCount = 1;
    fd.fields = {{PV_CHAR_PTR, 13, "Error Message"}, {PV_UINT32, 4, "Code"}};
    fd.maxWidth = 13;
    int asked = 0;
    layout.getExtFDs = [&](const char *, uint32_t) -> const AuditExtFD * {
        ++asked;
        return &fd;
    };
    ASSERT_EQ(packCbData(false, false, layout), 0);
    EXPECT_TRUE(layout.detail);
    // Without headings the category column is only as wide as "Error", 5 and a space, against 8
    // and a space in the table with headings.
    std::string indent(6, ' ');
    struct Case {
        uint32_t category;
        const char *error;
        std::string shown;
    } cases[] = {
        {1, "2610-404 Error number 1 was detected.\n",
         "Error Error detected during monitoring for c. \n" + indent +
             "Error Message: 2610-404 Error number 1 was detected.\n"},
        {1, "", "Error Error detected during monitoring for c. \n"},
        {0, "not shown", "Info  Error detected during monitoring for c. \n"},
    };
    for (const Case &c : cases) {
        Record r(0, "ERRM", 1, c.category, 6, "Error detected during monitoring for %1$s.\n");
        r.s("c").s(c.error).n(5);
        process_record(layout, r.sd());
        EXPECT_EQ(printed(), c.shown);
    }
    // Two lookups for three records: the info record is printed without asking for its field
    // descriptions.
    EXPECT_EQ(asked, 2);
    // Without the Message column the records carry no detail.
    columns({kColCategory});
    ASSERT_EQ(packCbData(false, false, layout), 0);
    EXPECT_FALSE(layout.detail);
}

TEST_F(Listing, AllColumnsAndMessageInTheMiddle) {
    columns({kColTemplate, kColMessage, kColSeq});
    ASSERT_EQ(packCbData(false, false, layout), 0);
    Record r(0, "Disk", 0x1234, 0, 5, "first\nsecond");
    process_record(layout, r.sd());
    // A message that is not the last column is padded to 80 characters so that the next column
    // lines up. The sequence number appears on the first line only, and the second line is
    // indented by the 4 characters of the template column.
    std::string first = "first" + std::string(75, ' '), second = "second" + std::string(74, ' ');
    EXPECT_EQ(printed(),
              "005 " + first + " 0x0000000000001234 \n" + std::string(4, ' ') + second + "\n");
}

TEST_F(Listing, LongForm) {
    columns({kColTime, kColTemplate, kColMessage});
    AuditExtFD fd;
    fd.insertCount = 1;
    fd.fields = {{PV_CHAR_PTR, 11, "Explanation"}, {PV_UINT32, 5, "Count"}};
    fd.maxWidth = 11;
    int asked = 0;
    layout.getExtFDs = [&](const char *ss, uint32_t tp) -> const AuditExtFD * {
        // Counts calls, so that the check at the end can show one lookup for each record,
        // including the one that fails.
        ++asked;
        return strcmp(ss, "Disk") == 0 && tp == 0 ? &fd : nullptr;
    };
    ASSERT_EQ(packCbData(true, true, layout), 0);
    Record r(1000000LL * 3600 + 42, "Disk", 1, 0, 0, "Disk %1$s\nis full");
    r.s("sda").s("line one\nline two").n(7);
    process_record(layout, r.sd());
    // Continuation lines are indented by the longest label, 11 characters, and one more.
    std::string pad(12, ' ');
    EXPECT_EQ(printed(),
              "Time        = 01/01/70 01:00:00 000042\n"
              "Id          = 0\n"
              "Description = Disk sda\n" +
                  pad +
                  "is full\n"
                  "Explanation = line one\n" +
                  pad + "line two\n\n");
    // A template that cannot be had: nothing for the record.
    Record other(0, "Net", 2, 0, 0, "x");
    process_record(layout, other.sd());
    EXPECT_EQ(printed(), "");
    EXPECT_EQ(asked, 2);
}

TEST_F(Listing, RefusedRecordsAndControlCharacters) {
    columns({kColSubsystem, kColMessage});
    ASSERT_EQ(packCbData(false, false, layout), 0);
    Record r(0, "Disk", 1, 0, 0, "x");
    r.e.pop_back();  // five elements only
    process_record(layout, r.sd());
    Record null(0, "Disk", 1, 0, 0, nullptr);
    process_record(layout, null.sd());
    EXPECT_EQ(printed(), "");
    // Both a missing format element and a null format are refused with this message, and nothing
    // goes to the listing.
    std::string refused =
        "2639-107 auditlist: A record was retrieved from the audit log that has a format that is "
        "not valid and therefore cannot be displayed.\n";
    EXPECT_EQ(errors(), refused + refused);

    Record raw(0, "Di\x1bk", 1, 0, 0, "%1$s");
    raw.s("\x1b[2J\tbell\x07");
    process_record(layout, raw.sd());
    EXPECT_EQ(printed(), "    Di\x1bk \x1b[2J\tbell\x07 \n") << "a pipe gets the bytes";
    // With escape set, control characters print as \x and two hex digits, except the tab. The
    // escaped form counts for the width: "Di\x1bk" grows from 4 to 7 characters, so the padding in
    // the 8-wide column shrinks from 4 spaces to 1.
    layout.escape = true;
    process_record(layout, raw.sd());
    EXPECT_EQ(printed(), " Di\\x1bk \\x1b[2J\tbell\\x07 \n");
}

TEST_F(Listing, FormatsWithMismatchedElements) {
    // Formats whose conversions the record's elements do not match: the
    // message is whatever the formatter makes of it, never a read through
    // a number taken for a pointer.
    columns({kColMessage});
    ASSERT_EQ(packCbData(false, false, layout), 0);
    struct Case {
        const char *format;
        Record record;
    } cases[] = {
        {"%1$s", Record(0, "A", 1, 0, 0, "%1$s").n(0x41414141)},
        {"%2$s %1$d", Record(0, "A", 1, 0, 0, "%2$s %1$d").n(1)},
        {"%1$d", Record(0, "A", 1, 0, 0, "%1$d").s("text")},
        {"%3$s", Record(0, "A", 1, 0, 0, "%3$s")},
    };
    for (auto &c : cases) {
        process_record(layout, c.record.sd());
        std::string line = printed();
        EXPECT_FALSE(line.empty()) << c.format;
        EXPECT_EQ(line.back(), '\n') << c.format;
    }
}

// Runs the built program under a name: (exit status, stdout, stderr).
struct Ran {
    int status;
    std::string out, err;
};

// The same program is started whatever the name; the name goes in as argv[0], by which the program
// chooses between listing and pruning.
Ran run(const char *name, std::vector<const char *> args) {
    int o[2], e[2];
    EXPECT_EQ(pipe(o), 0);
    EXPECT_EQ(pipe(e), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(o[1], 1);
        dup2(e[1], 2);
        close(o[0]);
        close(e[0]);
        std::vector<char *> argv{const_cast<char *>(name)};
        for (const char *a : args) argv.push_back(const_cast<char *>(a));
        argv.push_back(nullptr);
        execv(AUDITLIST, argv.data());
        // Reached only if execv fails. _exit leaves the test's inherited stdio buffers unflushed,
        // and 127 is none of the statuses expected below.
        _exit(127);
    }
    // The parent has to give up its write ends, or the reads below would never see the end of the
    // output.
    close(o[1]);
    close(e[1]);
    Ran r{-1, "", ""};
    char buf[4096];
    for (int fd : {o[0], e[0]}) {
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) (fd == o[0] ? r.out : r.err).append(buf, n);
        close(fd);
    }
    int st = 0;
    // Waits only after the output is drained, since a child blocked on a full pipe would never
    // exit. A child ended by a signal is reported as -1.
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(AuditCommands, ExitStatuses) {
    ASSERT_EQ(geteuid(), 0u) << "runs in the sandbox: no hubd answers there";
    const std::string list =
        "Usage: auditlist [-h] \n       auditlist [-n \"subsystem_name\"][-s "
        "\"selection_string\"][-x] [FieldName ...]\n";
    const std::string prune =
        "Usage: auditprune [-h] \n       auditprune [-n "
        "\"subsystem_name\"] -s \"selection_string\" [-V]\n";
    // Usage goes to stdout and messages to stderr, so both are compared in full. For auditprune,
    // -h alone still lacks the required -s and gives 5; with a selection it gives 0. A name with a
    // directory in front prints no usage at all.
    struct Case {
        const char *name;
        std::vector<const char *> args;
        int status;
        std::string out, err;
    } cases[] = {
        {"/usr/bin/auditlist", {"-h"}, 0, "", ""},
        {"auditlist", {"-h"}, 0, list, ""},
        {"auditprune", {"-h"}, 5, prune, ""},
        {"auditprune", {"-h", "-s", "Time > 1"}, 0, prune, ""},
        {"auditprune", {"-V"}, 5, prune, ""},
        {"auditlist", {"-q"}, 3, list, ""},
        {"auditlist",
         {"-s", "Time > #123"},
         5,
         list,
         "2639-102 auditlist: The date and time specification must be an even number of "
         "decimal characters.\n"},
        {"auditlist",
         {"-s", "Time > #1332"},
         5,
         list,
         "2639-104 auditlist: The specified absolute or relative time is not valid.\n"},
        {"auditlist", {"-s", "   "}, 5, list, ""},
        {"auditlist",
         {"Time", "Bogus"},
         5,
         list,
         "2639-106 auditlist: Bogus is not a valid operand.  It must be one of the common field "
         "names.\n"},
    };
    for (const auto &c : cases) {
        Ran r = run(c.name, c.args);
        EXPECT_EQ(r.status, c.status) << c.name << " " << (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
    // No daemon: the session cannot start. Neither a heading over nothing
    // nor an error line left open.
    for (std::vector<const char *> args : {std::vector<const char *>{"-x"}, {}}) {
        Ran r = run("auditlist", args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // Only the start is compared, because what follows the function name depends on the
        // failure.
        EXPECT_EQ(r.err.rfind("2639-100 auditlist: The following error was detected when issuing "
                              "the HUB API function mc_start_session:",
                              0),
                  0u)
            << r.err;
        EXPECT_EQ(r.err.back(), '\n') << r.err;
    }
    Ran r = run("auditlist", {});
    r = run("auditprune", {"-s", "Time > 1"});
    EXPECT_EQ(r.status, 1);
}

}  // namespace
