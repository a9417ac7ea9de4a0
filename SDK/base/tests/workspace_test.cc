// Directory listings and the working space of a daemon: generations of core
// and trace files renamed and deleted within the allowance.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dev_test.h"

namespace {

using devtest::TempDir;
namespace fs = std::filesystem;

// Opens up the working space management for the tests.
class Workspace : public CDaemonV1 {
  public:
    using CDaemonV1::manageWorkspace;
};

// The stream is a temporary, so the file is flushed and closed by the end of the statement and its
// size is final on return. An existing file is replaced.
void write_file(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary) << content;
}

// A missing file reads as an empty string, so comparing with non-empty content also checks that
// the file exists.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The names in a directory, sorted.
std::set<std::string> names(const std::string &dir) {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// A real trace file at path, written by this process.
void make_trace_file(const std::string &path) {
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(tr_set_filename_1(path.c_str()) == 0);
    ASSERT_EQ(tr_set_trace_levels_1("WSPC:*=1"), 0);
    CTraceComponentV1 *c = CTraceManagerV1::newComponent("WSPC", nullptr, 0);
    // One record at a level that is switched on, so that the file has content from this process.
    c->recordId(1, 1, 1);
    CTraceManagerV1::deleteComponent(c);
    // Tracing is taken off this path before the tests rename or delete the file.
    tr_set_filename_1(nullptr);
    ASSERT_TRUE(fs::exists(path));
}

// Gives each test empty run and log directories side by side in one scratch directory: core files
// go into the first, trace files into the second. The two have to differ, since the tests compare
// the complete listing of each.
class WorkspaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        run_ = dir_.path() + "/run";
        log_ = dir_.path() + "/log";
        fs::create_directories(run_);
        fs::create_directories(log_);
    }
    void core(const std::string &name, const std::string &content = "c") {
        write_file(run_ + "/" + name, content);
    }
    void trace(const std::string &name, const std::string &content = "t") {
        write_file(log_ + "/" + name, content);
    }
    // The default allowance of 2 to the power of 40 bytes, 1 TiB, is far more than any test
    // writes. Files then go only because of their names or generation, not for want of space;
    // tests of the space limit pass their own figure.
    void manage(long allowance = 1L << 40, unsigned int trace_size = 0) {
        Workspace::manageWorkspace(run_.c_str(), log_.c_str(), allowance, trace_size);
    }

    TempDir dir_;
    std::string run_, log_;
};

TEST_F(WorkspaceTest, CurrentCoreAndTraceBecomeGenerationZero) {
    core("core", "current core");
    make_trace_file(log_ + "/trace");
    // Read before manage, which renames the file to trace.0. The content is compared afterwards to
    // show that the file was moved and not made anew.
    std::string current_trace = read_file(log_ + "/trace");
    core("core.0", "core 0");
    trace("trace.0", "trace 0");
    core("core.1", "core 1");
    trace("trace.1", "trace 1");
    manage();
    EXPECT_EQ(names(run_), (std::set<std::string>{"core.0", "core.1", "core.2"}));
    EXPECT_EQ(names(log_), (std::set<std::string>{"trace.0", "trace.1", "trace.2"}));
    EXPECT_EQ(read_file(run_ + "/core.0"), "current core");
    EXPECT_EQ(read_file(log_ + "/trace.0"), current_trace);
    EXPECT_EQ(read_file(run_ + "/core.1"), "core 0");
    EXPECT_EQ(read_file(log_ + "/trace.1"), "trace 0");
    EXPECT_EQ(read_file(run_ + "/core.2"), "core 1");
    EXPECT_EQ(read_file(log_ + "/trace.2"), "trace 1");
}

TEST_F(WorkspaceTest, ThirtyTwoGenerationsLoseTheOldest) {
    core("core", "current");
    // Generations run from 0 to 31. The current core takes 0 and every older one moves up by one,
    // so core.30 becomes core.31 and the former core.31 has no number left.
    for (int n = 0; n < 32; ++n) {
        core("core." + std::to_string(n), "core " + std::to_string(n));
        trace("trace." + std::to_string(n), "trace " + std::to_string(n));
    }
    manage();
    EXPECT_EQ(names(run_).size(), 32u);
    EXPECT_EQ(names(log_).size(), 31u);  // the current core had no current trace
    EXPECT_EQ(read_file(run_ + "/core.0"), "current");
    // A generation may lack its trace file. Number 0 stays empty in the log directory, because
    // moving trace files into it would separate them from their cores.
    EXPECT_FALSE(fs::exists(log_ + "/trace.0"));
    for (int n = 1; n < 32; ++n) {
        EXPECT_EQ(read_file(run_ + "/core." + std::to_string(n)), "core " + std::to_string(n - 1));
        EXPECT_EQ(read_file(log_ + "/trace." + std::to_string(n)),
                  "trace " + std::to_string(n - 1));
    }
}

// Generations are renumbered without gaps, the lowest staying the newest. For example 0, 2 and 5
// become 0, 1 and 2, or 1, 2 and 3 when a current core takes number 0. A core and its trace file
// carry the same content here, which shows that they move as a pair.
TEST_F(WorkspaceTest, GapsCloseKeepingTheOrder) {
    struct Case {
        bool current_core;
        std::map<int, std::string> before;  // generation and content
        std::map<int, std::string> after;
    } cases[] = {
        {false, {{0, "a"}, {2, "b"}, {5, "c"}}, {{0, "a"}, {1, "b"}, {2, "c"}}},
        {false, {{3, "a"}, {7, "b"}}, {{0, "a"}, {1, "b"}}},
        {true, {{0, "a"}, {2, "b"}, {5, "c"}}, {{0, "cur"}, {1, "a"}, {2, "b"}, {3, "c"}}},
        {true, {{4, "a"}}, {{0, "cur"}, {1, "a"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "current core " << c.current_core << ", "
                                        << c.before.size() << " generations");
        // SetUp runs once for the whole test, so each case has to clear what the one before it
        // left.
        fs::remove_all(run_);
        fs::remove_all(log_);
        fs::create_directories(run_);
        fs::create_directories(log_);
        if (c.current_core) core("core", "cur");
        for (const auto &[n, content] : c.before) {
            core("core." + std::to_string(n), content);
            trace("trace." + std::to_string(n), content);
        }
        manage();
        std::set<std::string> want_run, want_log;
        for (const auto &[n, content] : c.after) {
            want_run.insert("core." + std::to_string(n));
            EXPECT_EQ(read_file(run_ + "/core." + std::to_string(n)), content) << n;
            // The content "cur" marks the generation made from the current core. No current trace
            // is written in this test, so that generation must have no trace file, and the listing
            // below would show one.
            if (content != "cur") {
                want_log.insert("trace." + std::to_string(n));
                EXPECT_EQ(read_file(log_ + "/trace." + std::to_string(n)), content) << n;
            }
        }
        EXPECT_EQ(names(run_), want_run);
        EXPECT_EQ(names(log_), want_log);
    }
}

TEST_F(WorkspaceTest, CoreOfTheTraceWriterIsCurrentOthersGo) {
    make_trace_file(log_ + "/trace");
    // A core named with a process id and a further number counts as current if the id is that of
    // the trace file's writer, here this process. It becomes core.0, while core.1.7 with another
    // id is deleted. Names of other forms, and generation numbers above 31, are left alone.
    std::string mine = "core." + std::to_string(getpid()) + ".5";
    core(mine, "mine");
    core("core.1.7", "stray");
    core("core.99", "beyond the generations");
    core("core.x.1", "not a number");
    core("coredump", "another name");
    trace("trace.32", "beyond the generations");
    manage();
    EXPECT_EQ(names(run_), (std::set<std::string>{"core.0", "core.99", "core.x.1", "coredump"}));
    EXPECT_EQ(read_file(run_ + "/core.0"), "mine");
    EXPECT_EQ(names(log_), (std::set<std::string>{"trace.0", "trace.32"}));
}

// The current trace file is renamed only along with a current core. Without one, generation 0
// keeps its number and the trace file its name.
TEST_F(WorkspaceTest, WithoutCurrentCoreTheTraceFileStays) {
    make_trace_file(log_ + "/trace");
    core("core.0", "core 0");
    trace("trace.0", "trace 0");
    manage();
    EXPECT_EQ(names(run_), std::set<std::string>{"core.0"});
    EXPECT_EQ(names(log_), (std::set<std::string>{"trace", "trace.0"}));
}

// Without a current core, space goes in this order: trace files of
// generations without a core (oldest first), the current trace file, then
// whole generations from the oldest; the newest generation with a core stays.
TEST_F(WorkspaceTest, SpaceIsFreedInItsOrder) {
    // The files in the order in which they must go. The first p of them are expected to be missing
    // in round p, and core.0 and trace.0 are not listed because they have to stay.
    const std::vector<std::string> order = {"log/trace.3", "log/trace",  "run/core.2",
                                            "log/trace.2", "run/core.1", "log/trace.1"};
    // Run again before every round, since manage deletes files. The sizes of the plain files all
    // differ, so that removing a wrong one would free a different amount.
    auto populate = [&] {
        fs::remove_all(run_);
        fs::remove_all(log_);
        fs::create_directories(run_);
        fs::create_directories(log_);
        make_trace_file(log_ + "/trace");
        core("core.0", std::string(100, 'a'));
        trace("trace.0", std::string(200, 'b'));
        core("core.1", std::string(300, 'c'));
        trace("trace.1", std::string(400, 'd'));
        core("core.2", std::string(500, 'e'));
        trace("trace.2", std::string(600, 'f'));
        trace("trace.3", std::string(700, 'g'));
    };
    populate();
    long long total = 0;
    std::map<std::string, long long> size;
    for (const auto &d : {run_, log_})
        for (const auto &e : fs::directory_iterator(d)) {
            // Builds keys such as log/trace.3, the same form as in the order list, so that the
            // sizes can be looked up by its entries.
            std::string key = fs::path(d).filename().string() + "/" + e.path().filename().string();
            size[key] = static_cast<long long>(e.file_size());
            total += size[key];
        }
    // Bytes of the files that should be gone in the current round. The allowance passed is total -
    // freed + 1000 and the trace size 1000, which leaves exactly the size of the remaining files:
    // an exact fit is enough. In round 1 freed is 700, so deleting trace.3 alone suffices.
    long long freed = 0;
    // The bound is inclusive: round 0 deletes nothing, and the last round deletes all six listed
    // files.
    for (std::size_t p = 0; p <= order.size(); ++p) {
        SCOPED_TRACE(testing::Message() << p << " files to go");
        populate();
        // The trace size given comes off the allowance.
        manage(static_cast<long>(total - freed + 1000), 1000);
        for (std::size_t i = 0; i < order.size(); ++i)
            EXPECT_EQ(fs::exists(dir_.path() + "/" + order[i]), i >= p) << order[i];
        EXPECT_TRUE(fs::exists(run_ + "/core.0"));
        EXPECT_TRUE(fs::exists(log_ + "/trace.0"));
        // Added after the checks, so that the next round has to lose one file more.
        if (p < order.size()) freed += size[order[p]];
    }
    // Nothing more goes, however small the allowance.
    populate();
    // Even with no allowance the newest generation with a core is kept, core and trace file both.
    manage(0);
    EXPECT_EQ(names(run_), std::set<std::string>{"core.0"});
    EXPECT_EQ(names(log_), std::set<std::string>{"trace.0"});
}

// The current core becomes generation 0 and is then the newest with a core, so it is the one that
// stays. The former generations 0 and 1 lose that protection and go with their trace files.
TEST_F(WorkspaceTest, WithCurrentCoreWholeGenerationsMayGo) {
    core("core", "current");
    core("core.0", std::string(100, 'a'));
    trace("trace.0", std::string(100, 'b'));
    core("core.1", std::string(100, 'c'));
    trace("trace.1", std::string(100, 'd'));
    manage(0);
    EXPECT_EQ(names(run_), std::set<std::string>{"core.0"});
    EXPECT_EQ(read_file(run_ + "/core.0"), "current");
    EXPECT_TRUE(names(log_).empty());
}

TEST(DirectoryInfo, ListsSortsAndFinds) {
    TempDir dir;
    const std::string d = dir.path();
    write_file(d + "/b.log", "22");
    write_file(d + "/a.txt", "1");
    write_file(d + "/c.1.gz", "333");
    // Modification times: c oldest, a newest; b and a.b tie.
    auto at = [&](const std::string &name, long sec) {
        // The first entry is the access time, the second the modification time. The nanoseconds
        // are zero, so that equal seconds make an exact tie.
        timespec times[2] = {{sec, 0}, {sec, 0}};
        utimensat(AT_FDCWD, (d + "/" + name).c_str(), times, 0);
    };
    write_file(d + "/a.b", "");
    // The times are set once all files are written, because writing a file would update its
    // modification time again.
    at("c.1.gz", 1000);
    at("b.log", 2000);
    at("a.b", 2000);
    at("a.txt", 3000);
    FSDirectoryInfoV1 info(d.c_str());
    EXPECT_EQ(info.getCount(), 4);
    // The sum of the contents: 2 + 1 + 3 bytes and the empty a.b.
    EXPECT_EQ(info.getTotalSize(), 6);
    EXPECT_EQ(std::string(info.getPath()), d + "/");
    auto listed = [&] {
        std::vector<std::string> out;
        for (int i = 0; i < info.getCount(); ++i) out.push_back(info.getEntry(i)->getName());
        return out;
    };
    info.LexicographicalOrder();
    EXPECT_EQ(listed(), (std::vector<std::string>{"a.b", "a.txt", "b.log", "c.1.gz"}));
    info.ReverseLexOrder();
    EXPECT_EQ(listed(), (std::vector<std::string>{"c.1.gz", "b.log", "a.txt", "a.b"}));
    info.MostRecentOrder();
    // Files with the same time are ordered by name: a.b comes before b.log although the preceding
    // reverse order had them the other way round.
    EXPECT_EQ(listed(), (std::vector<std::string>{"a.txt", "a.b", "b.log", "c.1.gz"}));
    // The result is an index into the current order, so these numbers hold only after
    // MostRecentOrder. Without an extension argument the whole name must match, which is why "b"
    // does not find b.log.
    EXPECT_EQ(info.FindFileEntry("b.log"), 2);
    EXPECT_EQ(info.FindFileEntry("b"), -1);
    // The name c.1.gz is taken as c.1 and .gz, so only that division finds it.
    EXPECT_EQ(info.FindFileEntry("c.1", ".gz"), 3);
    EXPECT_EQ(info.FindFileEntry("c", ".1.gz"), -1);  // split at the last '.'
    EXPECT_EQ(info.FindFileEntry("a", ".txt"), 0);
}

TEST(DirectoryInfo, Failures) {
    EXPECT_THROW(FSDirectoryInfoV1(nullptr), CInvalidParameterV1);
    EXPECT_THROW(FSDirectoryInfoV1(""), CInvalidParameterV1);
    try {
        FSDirectoryInfoV1 missing("/nonexistent/dir");
        ADD_FAILURE() << "listed a missing directory";
    } catch (const CBadOpenDirV1 &e) {
        EXPECT_EQ(e.getErrorCode(), ENOENT);
    }
    EXPECT_THROW(FSFileInfoV1("/tmp", nullptr), CInvalidParameterV1);
    std::string long_name(4094, 'x');
    // The slash and the name make 4095 characters, 4096 with the terminating null. The exception
    // type tells this refusal from a failed status call, which gives CBadStatV1 as below.
    EXPECT_THROW(FSFileInfoV1("/", long_name.c_str()), CInvalidParameterV1);
    try {
        FSFileInfoV1 missing("/nonexistent", "file");
        ADD_FAILURE() << "status of a missing file";
    } catch (const CBadStatV1 &e) {
        EXPECT_EQ(e.getErrorCode(), ENOENT);
    }
}

TEST(Daemon, InitRefusesAMissingRunDirectoryFirst) {
    // The log directory passed to init exists, so the exception can only be due to the run
    // directory.
    TempDir dir;
    CDaemonV1 d;
    EXPECT_THROW(d.init("/nonexistent/run", dir.path().c_str(), 65536, 1 << 20, "", ""),
                 CNoRuntimeDirV1);
    // Nothing was set up: the loop refuses to run.
    try {
        // A failed init must leave the object unready, so that this call throws at once instead of
        // entering the loop.
        d.handleDOV();
        ADD_FAILURE() << "handleDOV ran without init";
    } catch (const CExceptionV1 &e) {
        EXPECT_EQ(e.getErrorCode(), 1);
        EXPECT_STREQ(e.what(), "CException");
    }
}

}  // namespace
