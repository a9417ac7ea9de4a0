// Trace queries: the header fields of a trace file, read without the
// writer's handshake.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "trace_test.h"

namespace trtest {
namespace {

class Query : public TraceTest {
  protected:
    // Fills a whole file with one byte value, so that a field at any offset has a value known
    // beforehand. The stream is a temporary, destroyed at the end of the statement, which flushes
    // and closes the file before a query opens it.
    void write_bytes(const std::string &path, std::size_t n, char fill) {
        std::ofstream(path, std::ios::binary) << std::string(n, fill);
    }
};

TEST_F(Query, ReadsTheHeaderOfALiveFileAtEachCall) {
    open_trace();
    tr_query_handle_t q = nullptr;
    ASSERT_EQ(tr_open_query_1(path_.c_str(), &q), 0);
    ASSERT_NE(q, nullptr);
    int pid = 0, platform = -1;
    char *prog = nullptr;
    EXPECT_EQ(tr_query_pid_1(q, &pid), 0);
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(tr_query_platform_1(q, &platform), 0);
    EXPECT_EQ(platform, 2);
    ASSERT_EQ(tr_query_prog_1(q, &prog), 0);
    EXPECT_EQ(std::string(prog), own_program_name());
    // The name comes back in memory that the caller must free. It is freed here because the second
    // query below overwrites the pointer.
    std::free(prog);

    // Another process takes the file over: the query sees it at once.
    patch_value(path_, 48, std::uint32_t{31337});
    // The 32 bytes fill the name field from offset 52 to 83 and leave no room for a null byte, so
    // the query has to end the string itself.
    patch(path_, 52, std::string(32, 'p').data(), 32);
    EXPECT_EQ(tr_query_pid_1(q, &pid), 0);
    EXPECT_EQ(pid, 31337);
    ASSERT_EQ(tr_query_prog_1(q, &prog), 0);
    EXPECT_EQ(std::string(prog), std::string(32, 'p')) << "bounded by the field";
    std::free(prog);
    // The writer goes on while the query is open.
    EXPECT_EQ(tr_record_id_1("TEST", 1), 0);
    EXPECT_EQ(tr_close_query_1(q), 0);
}

TEST_F(Query, AnyFileOfAtLeastAPageOpens) {
    // The limit is the page size of the running machine, so it is asked for here. One file lies
    // exactly on the limit and the other one byte below it.
    long page = sysconf(_SC_PAGESIZE);
    std::string exact = dir_ + "/exact", shorter = dir_ + "/shorter";
    write_bytes(exact, static_cast<std::size_t>(page), '\x05');
    write_bytes(shorter, static_cast<std::size_t>(page) - 1, '\x05');
    tr_query_handle_t q = nullptr;
    ASSERT_EQ(tr_open_query_1(exact.c_str(), &q), 0);
    int platform = 0, pid = 0;
    EXPECT_EQ(tr_query_platform_1(q, &platform), 0);
    // All bytes are 5, so a platform of 5 shows that one byte is used, while the pid takes four
    // and reads as 0x05050505.
    EXPECT_EQ(platform, 5);
    EXPECT_EQ(tr_query_pid_1(q, &pid), 0);
    EXPECT_EQ(pid, 0x05050505);
    EXPECT_EQ(tr_close_query_1(q), 0);

    // A marker that is not null and is never dereferenced. It lets the last check tell an output
    // left alone from one set to null.
    tr_query_handle_t untouched = reinterpret_cast<tr_query_handle_t>(0x1);
    EXPECT_EQ(tr_open_query_1(shorter.c_str(), &untouched), 36);
    Err e = current_error();
    EXPECT_EQ(e.msg_num, 37);
    EXPECT_EQ(e.cat, "pv_tr.cat");
    ASSERT_EQ(e.args.size(), 1u);
    EXPECT_EQ(e.args[0], shorter);
    EXPECT_EQ(untouched, reinterpret_cast<tr_query_handle_t>(0x1));
}

TEST_F(Query, OpeningFailures) {
    struct Case {
        const char *what;
        std::string name;
        int id;
        int msg_num;
    } cases[] = {
        {"null", "", 17, 17},
        {"missing", dir_ + "/none", 18, 18},
        {"directory", dir_, 20, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tr_query_handle_t q = nullptr;
        // A std::string cannot hold a null pointer, so the null case is picked by its label and
        // its name field goes unused.
        const char *name = std::strcmp(c.what, "null") == 0 ? nullptr : c.name.c_str();
        EXPECT_EQ(tr_open_query_1(name, &q), c.id);
        EXPECT_EQ(q, nullptr);
        EXPECT_EQ(current_error().msg_num, c.msg_num);
    }
    // A FIFO is refused, not waited on for a writer (a child, so that a
    // wait ends with the alarm instead of the test run).
    std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The child exits with the return code of the open, 20 as for a directory. If the open
    // blocked, SIGALRM would end the child, and death by a signal does not match ExitedWithCode.
    EXPECT_EXIT(
        {
            alarm(10);
            tr_query_handle_t fq = nullptr;
            std::exit(tr_open_query_1(fifo.c_str(), &fq));
        },
        ::testing::ExitedWithCode(20), "");

    tr_query_handle_t q = nullptr;
    EXPECT_EQ(tr_open_query_1("", &q), 17);
    EXPECT_EQ(current_error().args, std::vector<std::string>{""});
    EXPECT_EQ(tr_open_query_1(path_.c_str(), nullptr), 37);
}

TEST_F(Query, HandlesThatAreNotQueries) {
    // Readable memory that no open call returned. The last check shows that the refused calls, the
    // close included, did not change it.
    char not_a_handle[32] = "_TX_ and more";
    int v = 0;
    char *prog = nullptr;
    // Both elements are cast because a braced list in a range-for needs a single element type.
    for (tr_query_handle_t h :
         {static_cast<tr_query_handle_t>(nullptr), static_cast<tr_query_handle_t>(not_a_handle)}) {
        EXPECT_EQ(tr_query_pid_1(h, &v), 37);
        EXPECT_EQ(current_error().msg_num, 38);
        EXPECT_EQ(tr_query_platform_1(h, &v), 37);
        EXPECT_EQ(tr_query_prog_1(h, &prog), 37);
        EXPECT_EQ(tr_close_query_1(h), 37);
    }
    EXPECT_EQ(prog, nullptr);
    EXPECT_STREQ(not_a_handle, "_TX_ and more");
}

}  // namespace
}  // namespace trtest
