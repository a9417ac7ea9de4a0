// The catalog texts, the error-log templates and the default log with its
// rotation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <pv/pv_hub_msgtbl.h>

#include "support.h"

namespace {

using hubd_test::logged;
using hubd_test::Recorder;
using hubd_test::word;

// The table holds 143 entries and entry 0 is only a placeholder, so real numbers run from 1 to
// 142. The numbers 0, 143 and -1 lie just outside that range and must each give the fallback text
// instead of reading past the table.
TEST(Catalog, DefaultTextsByNumber) {
    EXPECT_STREQ(cat_msg_text(0), "Bad message id for message set hubd_set");
    EXPECT_STREQ(cat_msg_text(143), "Bad message id for message set hubd_set");
    EXPECT_STREQ(cat_msg_text(-1), "Bad message id for message set hubd_set");
    EXPECT_STREQ(cat_msg_text(1), "Trace flags set:");
    EXPECT_STREQ(cat_msg_text(33), "2610-200 Reserved message\n");
    EXPECT_STREQ(cat_msg_text(93), "2610-350 The specified resource handle is incorrect.\n");
    EXPECT_STREQ(cat_msg_text(116), "2610-373 Reserved message\n");
    EXPECT_STREQ(cat_msg_text(142), "2610-421 Cannot obtain values for %1$d dynamic attributes.\n");
    EXPECT_STREQ(cu_mesgtbl_hubd_set[0], "Reserved: DO NOT USE!");
    EXPECT_EQ(cu_mesgtbl_hubd_set_count, 143);
}

TEST(Catalog, FormattedTextsKeepTheirArguments) {
    char buf[256];
    cat_get_infomsg(buf, sizeof buf, 5);
    EXPECT_STREQ(buf, "Daemon started on %A %D at %T");  // ready for strftime
    // The arguments go in numbered order, not in reading order: the manager's name is argument 1
    // and the node argument 2, yet the sentence prints node 12 first.
    cat_get_infomsg(buf, sizeof buf, 126, "ZEL.HostRM", 12);
    EXPECT_STREQ(buf,
                 "2610-409 Cannot execute the command on node 12. The resource manager ZEL.HostRM "
                 "is not available.\n");
    cat_get_infomsg(buf, sizeof buf, 28, 1.5, 25.0);
    EXPECT_STREQ(buf, "User:                 1.500 seconds   25.000%");
}

// Builds a small real catalog with gencat, opens it through NLSPATH and compares what comes back
// with the built-in texts. It needs gencat on the PATH.
TEST(Catalog, ATranslationIsUsedOnlyWhenItsConversionsMatch) {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/hubd_cat.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string src = std::string(dir) + "/pv_hub.msg";
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // source is complete on disk before gencat reads it.
    std::ofstream(src) << "$quote \"\n$set 3 hubd_set\n"
                          "13 \"Anzahl der Partner: %d\"\n"
                          "35 \"Aufruf %1$d %2$s %3$s\"\n"
                          "126 \"Knoten %2$d, Verwalter %1$s\"\n";
    std::string cmd = std::string("gencat -o ") + dir + "/pv_hub.cat " + src;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // %N stands for the catalog name passed to catopen, which is why the directory alone is
    // enough. The variable has to be set before the catalog is opened.
    setenv("NLSPATH", (std::string(dir) + "/%N").c_str(), 1);
    cat_open_cat();
    ASSERT_NE(daemon_catd, reinterpret_cast<nl_catd>(-1));
    EXPECT_STREQ(cat_msg_text(13), "Anzahl der Partner: %d");
    EXPECT_STREQ(cat_msg_text(126), "Knoten %2$d, Verwalter %1$s");
    // A string where the default takes a number: the default text.
    EXPECT_STREQ(cat_msg_text(35),
                 "2610-202 The system call %1$s returned the error (%2$d) %3$s \n");
    // Message 114 is not among the three in the source above, so an open catalog still falls back
    // to the default text for it.
    EXPECT_STREQ(cat_msg_text(14 + 100),
                 "2610-371 The security function %1$s returned the error value %2$d.\n");
    // A client's locale gets the catalog through its UTF-8 form.
    nl_catd client = cat_open_loc_cat("C", "pv_hub.cat");
    ASSERT_NE(client, reinterpret_cast<nl_catd>(-1));
    // Set 3 is the set number declared in the source; "none" would come back if the set or the
    // message were not found.
    EXPECT_STREQ(catgets(client, 3, 13, "none"), "Anzahl der Partner: %d");
    catclose(client);
    // Closing also resets the descriptor to -1, the value catopen returns on failure, and message
    // 13 then reads as the built-in text again.
    cat_close_cat();
    EXPECT_EQ(daemon_catd, reinterpret_cast<nl_catd>(-1));
    EXPECT_STREQ(cat_msg_text(13), "Peer count:                         %d");
    unsetenv("NLSPATH");
    std::filesystem::remove_all(dir);
}

TEST(ErrorLog, TemplatesCarryTheirDetailLayouts) {
    Recorder recorder;
    EXPECT_STREQ(fc_errtbl_hubd[HUBD_2610_118_ER].error_label, "HUBD_2610_118_ER");
    EXPECT_EQ(fc_errtbl_hubd[HUBD_2610_107_ER].number_detail, 5);
    // The name has 21 characters but its field has 16 bytes, so 15 characters and a terminator
    // remain. With the 4-byte error number in front, the record is always 20 bytes long.
    log_syscall_err(HUBD_WHERE, "a_very_long_call_name", 13);
    log_trace_err(HUBD_WHERE, 7, "_MCD:cci=x");
    ASSERT_EQ(logged().size(), 2u);
    const auto &s = logged()[0];
    EXPECT_EQ(s.index, HUBD_2610_103_ER);
    EXPECT_EQ(s.type, 1);
    ASSERT_EQ(s.data.size(), 20u);
    EXPECT_EQ(word(s.data, 0), 13u);
    EXPECT_EQ(std::string(s.data.c_str() + 4), "a_very_long_cal");  // 15 characters
    EXPECT_NE(s.text.find("Unexpected system call error."), std::string::npos) << s.text;
    EXPECT_NE(s.text.find("a_very_long_cal"), std::string::npos) << s.text;
    const auto &t = logged()[1];
    EXPECT_EQ(t.index, HUBD_2610_116_ER);
    // The short text still gives a full record: 4 bytes for the number and 80 for the text field.
    // Reading from offset 4 as a C string stops at the first zero byte.
    ASSERT_EQ(t.data.size(), 84u);
    EXPECT_EQ(word(t.data, 0), 7u);
    EXPECT_EQ(std::string(t.data.c_str() + 4), "_MCD:cci=x");
}

// Writer for the exit tests. Their statements run in a child process, where the parent sees only
// the exit status and standard error, so the record is printed there. The data starts with two
// 4-byte words, copied out with memcpy because the pointer promises no alignment, and the text
// follows at offset 8.
void print_assert(const errlog_record &r) {
    const char *d = static_cast<const char *>(r.data);
    pv_uint32_t a, b;
    std::memcpy(&a, d, 4);
    std::memcpy(&b, d + 4, 4);
    std::fprintf(stderr, "template %d size %zu data %x %x text [%s]\n", r.index, r.length, a, b,
                 d + 8);
}

TEST(ErrorLog, AssertRecordsAndEndsWithStatusOne) {
    // A null text is recorded as "[no data]". The size 88 is two 4-byte words plus an 80-byte text
    // field, and the words print in hex, so 0x10 and 0x20 appear as 10 and 20.
    EXPECT_EXIT(
        {
            log_set_writer(print_assert);
            log_assert(HUBD_WHERE, 0x10, 0x20, nullptr);
        },
        testing::ExitedWithCode(1), "template 4 size 88 data 10 20 text \\[no data\\]");
    // Once the core signals are set a failing exit leaves a core image.
    EXPECT_EXIT(
        {
            log_set_writer(print_assert);
            core_signals_set = true;
            signal(SIGABRT, SIG_DFL);
            log_assert(HUBD_WHERE, 1, 2, "x");
        },
        testing::KilledBySignal(SIGABRT), "text \\[x\\]");
}

// Standard error is the default log while a test runs; the test runner's
// own standard error comes back afterwards.
class DefaultLog : public testing::Test {
  protected:
    // The runner's standard error is duplicated first, because opening the default log points
    // descriptor 2 at the log file. Files left by an earlier test are removed so that sizes start
    // from nothing and default.last is absent.
    void SetUp() override {
        saved_ = dup(STDERR_FILENO);
        d_ = Recorder::log_dir() + "/default";
        unlink(d_.c_str());
        unlink((d_ + ".last").c_str());
        stderr_is_default = 1;
        log_open_default();
    }
    // Flushing comes before dup2, or text still buffered for the log would come out on the
    // runner's standard error. Clearing the rename hook keeps one test's failing rename out of the
    // next.
    void TearDown() override {
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        log_set_rename(nullptr);
    }
    // Returns -1 when stat fails, which keeps a missing file apart from an empty one of size 0.
    static off_t size_of(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    }
    // Writes straight to descriptor 2, past stdio's buffers, so the log's size grows at once by
    // exactly this many bytes. A failed assertion here returns only from this helper; the calling
    // test goes on.
    void fill(long bytes) {
        std::string chunk(static_cast<size_t>(bytes), 'x');
        ASSERT_EQ(write(STDERR_FILENO, chunk.data(), chunk.size()), bytes);
    }
    Recorder recorder_;
    int saved_ = -1;
    std::string d_;
};

TEST_F(DefaultLog, IsStandardErrorWithThePrefix) {
    struct stat a, b;
    ASSERT_EQ(fstat(STDERR_FILENO, &a), 0);
    ASSERT_EQ(stat(d_.c_str(), &b), 0);
    // Equal inode numbers show that descriptor 2 and the path lead to the same file.
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(b.st_mode & 0777, 0644u);
    log_err(2, "units.c", 42, "1.7", 35, "open", 2, "No such file");
    log_err(2, "u.c", 1, "v", 0);
    std::ifstream in(d_);
    std::stringstream text;
    text << in.rdbuf();
    // The line number is padded to five digits, 42 becoming 00042. The fallback text for message 0
    // has no newline, so the file ends right after it.
    EXPECT_EQ(text.str(),
              "units.c/00042/1.7  2610-202 The system call open returned the error (2) No such "
              "file \nu.c/00001/v  Bad message id for message set hubd_set");
}

TEST_F(DefaultLog, LoadErrorsNameTheCallTheErrorAndTheFile) {
    // The call takes no error number and reports the one in errno, so nothing that could change
    // errno may come between these two lines.
    errno = ENOENT;
    log_load_error("open", "/var/pv/testcl/cfg/mc.cdb");
    std::ifstream in(d_);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("  2610-209 The open system call is unsuccessful with error\n\t\t2 - "
                              "No such file or directory\n\twhen loading "
                              "/var/pv/testcl/cfg/mc.cdb\n\tAdditional error information:\n\n"),
              std::string::npos)
        << text.str();
}

TEST_F(DefaultLog, RotatesAtExactlyTheLimit) {
    // One byte below the limit nothing moves; the single byte added later reaches the limit and
    // rotates, so the comparison includes the limit itself.
    fill(kDefaultLogLimit - 1);
    log_test_default();
    EXPECT_EQ(size_of(d_), kDefaultLogLimit - 1);
    EXPECT_EQ(size_of(d_ + ".last"), -1);
    EXPECT_TRUE(logged().empty());
    fill(1);
    log_test_default();
    EXPECT_EQ(size_of(d_ + ".last"), kDefaultLogLimit);
    EXPECT_EQ(size_of(d_), 0);
    EXPECT_EQ(size_of(d_ + ".new"), -1);
    ASSERT_EQ(logged().size(), 1u);
    EXPECT_EQ(logged()[0].index, HUBD_INFO_2_ST);
    EXPECT_EQ(logged()[0].type, 2);
    // The record's data is the log's path with its terminating zero byte, which has to be appended
    // explicitly for the strings to compare equal.
    EXPECT_EQ(logged()[0].data, d_ + std::string(1, '\0'));
    // Standard error now writes the new file, and a second rotation replaces
    // the older one.
    fill(kDefaultLogLimit + 10);
    EXPECT_EQ(size_of(d_), kDefaultLogLimit + 10);
    log_test_default();
    EXPECT_EQ(size_of(d_ + ".last"), kDefaultLogLimit + 10);
    EXPECT_EQ(size_of(d_), 0);
}

// Shared by the hook and the test that installs it, which has to set it to zero before the first
// rotation.
int renames;
// Fails only the second call. In a rotation the first rename moves default to default.last and the
// second moves default.new to default, so the failure falls between the two; later calls work
// again.
int fail_second_rename(const char *from, const char *to) {
    if (++renames == 2) {
        errno = EACCES;
        return -1;
    }
    return ::rename(from, to);
}

TEST_F(DefaultLog, AFailedRenameIsRetriedFromTheOldName) {
    renames = 0;
    log_set_rename(fail_second_rename);
    fill(kDefaultLogLimit);
    log_test_default();
    // default went to default.last, but default.new could not take its name.
    EXPECT_EQ(stderr_is_default, 0);
    EXPECT_EQ(size_of(d_ + ".last"), kDefaultLogLimit);
    EXPECT_EQ(size_of(d_), -1);
    ASSERT_EQ(logged().size(), 1u);
    // The failed rename is logged as a system call error: a 4-byte error number, then the name of
    // the call at offset 4.
    EXPECT_EQ(logged()[0].index, HUBD_2610_103_ER);
    EXPECT_EQ(std::string(logged()[0].data.c_str() + 4), "rename");
    // The next test checks default.last against standard error and renames
    // only default.new.
    log_test_default();
    // Three calls in total means the retry made just one. Starting the rotation over would have
    // made two and replaced the full default.last with another file.
    EXPECT_EQ(renames, 3);
    EXPECT_EQ(stderr_is_default, 1);
    EXPECT_EQ(size_of(d_ + ".last"), kDefaultLogLimit);
    EXPECT_EQ(size_of(d_), 0);
    EXPECT_EQ(logged().back().index, HUBD_INFO_2_ST);
}

// The unknown cluster name leads to a directory where the log cannot be created. The data again
// begins with a 4-byte number, so the path is read from offset 4. The changed writer and cluster
// name stay in the child process.
TEST(DefaultLogCreation, FailureEndsWithStatusZero) {
    EXPECT_EXIT(
        {
            log_set_writer([](const errlog_record &r) {
                std::fprintf(stderr, "template %d [%s]\n", r.index,
                             static_cast<const char *>(r.data) + 4);
            });
            std::snprintf(cluster_id, sizeof cluster_id, "%s", "no_such_cluster");
            log_open_default();
        },
        testing::ExitedWithCode(0), "template 11 \\[/var/pv/no_such_cluster/log/mc/default\\]");
}

}  // namespace

namespace {

// Two threads write 300 lines each through the same descriptor. A line split by the other thread
// would lose its prefix, its message text or the space that ends the template, or change the total
// of 600.
TEST_F(DefaultLog, BothThreadsWriteWholeLines) {
    constexpr int kLines = 300;
    auto writer = [](const char *call) {
        for (int i = 0; i < kLines; ++i) log_err(2, "t.c", i, "v", 35, call, i, "text");
    };
    std::thread security(writer, "security_call");
    writer("main_call");
    security.join();
    std::ifstream in(d_);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        // The prefix check comes first and fails for an empty line, so back() is never called on
        // an empty string.
        EXPECT_TRUE(line.rfind("t.c/", 0) == 0 &&
                    line.find("2610-202 The system call ") != std::string::npos &&
                    line.back() == ' ')
            << line;
    }
    EXPECT_EQ(lines, 2 * kLines);
}

// Standard error moves to the new log file in one step: another thread
// never finds descriptor 2 closed, which would let its next open take it.
TEST_F(DefaultLog, StandardErrorIsNeverClosedWhileItMoves) {
    std::atomic<bool> done{false};
    std::atomic<long> gaps{0};
    std::thread security([&] {
        // F_GETFD fails when the descriptor is not open, so each failure counts one moment at
        // which descriptor 2 was closed. Relaxed ordering is enough, since the final count is read
        // after join.
        while (!done.load(std::memory_order_relaxed))
            if (fcntl(STDERR_FILENO, F_GETFD) < 0) gaps.fetch_add(1, std::memory_order_relaxed);
    });
    // Each pass moves descriptor 2 to the log again, and the loop stops early at the first gap.
    // The flag has to be set before join, or the watching thread would never end.
    for (int i = 0; i < 3000 && gaps.load() == 0; ++i) log_open_default();
    done = true;
    security.join();
    EXPECT_EQ(gaps.load(), 0);
}

// Each thread adds 100000 to the same counter. If an increment were a separate read and write,
// updates from the two threads could overwrite each other and the sum would fall short of 200000.
TEST(Counters, TheSecurityThreadsCountersAreNotLost) {
    reset_counters();
    auto bump = [] {
        for (int i = 0; i < 100000; ++i) count_up(DC_ENQ_SEC_REQUEST);
    };
    std::thread security(bump);
    bump();
    security.join();
    EXPECT_EQ(counter(DC_ENQ_SEC_REQUEST), 200000);
    EXPECT_STREQ(dcounts[DC_ENQ_SEC_REQUEST], "Enq sec request");
    // Checking the last index as well as some in the middle shows that names and constants still
    // line up; a missing or extra name would shift the ones after it.
    EXPECT_STREQ(dcounts[DC_COUNT - 1], "Deq sec response");
    EXPECT_STREQ(dcounts[DC_RESERVED], "reserved");
    EXPECT_STREQ(dcounts[DC_POOL_FIRST], "Generic q elems");
    EXPECT_STREQ(dcounts[DC_RHCL_CREATED], "rhcl's created");
}

}  // namespace
