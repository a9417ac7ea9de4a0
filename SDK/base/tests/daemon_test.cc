// The daemon object end to end: the demo daemon on CDaemonV1 under the
// controller stand-in (dovmstr, dovctl), and without it like a resource
// manager that hubd starts.
#include <signal.h>
#include <sys/stat.h>

#include <pv/testing/proc.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "dev_test.h"
#include "dov_fixture.h"

namespace {

using devtest::find;
using devtest::read_trace;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

const std::string kDevDemo = DEV_DEMO;
const std::string kName = "DevDemo";
const std::string kRun = "/var/pv/XK/run/mc/DevDemo";
const std::string kLog = "/var/pv/XK/log/mc/DevDemo";

class DaemonTest : public dovtest::Controller {
  protected:
    void SetUp() override {
        Controller::SetUp();
        // Fresh directories: no pid file or trace of an earlier test.
        for (const std::string &d : {kRun, kLog}) {
            fs::remove_all(d);
            fs::create_directories(d);
        }
    }

    static void define_demo(const std::string &extra_args = "", const std::string &extra = "",
                            const std::string &run = kRun) {
        std::ofstream f(std::string(dov::kSubsysDir) + "/" + kName);
        f << "program=" << kDevDemo << "\nargs=" << run << " " << kLog << " 1048576" << extra_args
          << "\nchannel=socket\n"
          << extra;
    }
    // Waits for the daemon's pid file, written once init is done.
    static int wait_for_pid_file(int timeout_ms = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream f(kRun + "/demo.pid");
            int pid = 0;
            if (f >> pid && pid > 0) return pid;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the daemon wrote no pid file within " << timeout_ms << " ms";
        return 0;
    }
    static std::string demo_log() { return read_file(std::string(dov::kLogDir) + "/" + kName); }
    static std::string long_status() {
        auto r = ctl({"status", "-l", kName});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r.out;
    }
    static void expect_ok(const std::vector<std::string> &args, const std::string &out = "") {
        auto r = ctl(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("Return code: 0"));
        if (!out.empty()) {
            EXPECT_THAT(r.out, HasSubstr(out));
        }
    }
    static std::string info_level_line(int level) {
        char line[64];
        std::snprintf(line, sizeof line, "\nInfo trace level              %d\n", level);
        return line;
    }
    // The process's state letter from /proc, or 0 when it is gone.
    static char state_of(int pid) {
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        std::size_t paren = stat.rfind(')');
        return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
    }
    static bool gone(int pid, int timeout_ms = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            char s = state_of(pid);
            if (s == 0 || s == 'Z') return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST_F(DaemonTest, ServesEveryRequestAndStopsWithStatusZero) {
    define_demo();
    start(kName);
    int pid = wait_for_pid_file();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(pid, pid_of(kName));

    std::string status = long_status();
    EXPECT_THAT(status, HasSubstr("Subsystem                     PID         Status\n"));
    EXPECT_THAT(status, HasSubstr(info_level_line(1)));
    EXPECT_THAT(status, HasSubstr("\nRun directory                 " + kRun + "\n"));

    expect_ok({"trace", "on", kName});
    EXPECT_THAT(long_status(), HasSubstr(info_level_line(1)));
    expect_ok({"trace", "on", "-l", kName});
    EXPECT_THAT(long_status(), HasSubstr(info_level_line(8)));
    expect_ok({"trace", "off", kName});
    EXPECT_THAT(long_status(), HasSubstr(info_level_line(0)));
    expect_ok({"trace", "on", kName});
    EXPECT_THAT(long_status(), HasSubstr(info_level_line(1)));
    expect_ok({"refresh", kName}, "refreshed");
    expect_ok({"other", kName, "1001", "-a", "_SDK:Info=4"});
    EXPECT_THAT(long_status(), HasSubstr(info_level_line(4)));
    expect_ok({"other", kName, "1500"});
    EXPECT_THAT(long_status(), HasSubstr(info_level_line(4)));

    expect_ok({"stop", kName});
    EXPECT_THAT(wait_for(kName, "inoperative"), HasSubstr("last ended with exit status 0."));
    EXPECT_THAT(demo_log(), HasSubstr("dev_demo: handleDOV returned 0"));

    // The daemon's own trace of what it served.
    auto recs = read_trace(kLog + "/trace");
    for (unsigned int id : {7u, 9u, 12u, 13u, 14u, 15u, 16u, 17u, 18u})
        EXPECT_FALSE(find(recs, "_SDK", id).empty()) << "trace " << id;
    auto text = find(recs, "_SDK", 18);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text[0].strings, std::vector<std::string>{"_SDK:Info=4"});
    // The file is the daemon's.
    tr_query_handle_t q = nullptr;
    ASSERT_EQ(tr_open_query_1((kLog + "/trace").c_str(), &q), 0);
    int writer = 0;
    tr_query_pid_1(q, &writer);
    tr_close_query_1(q);
    EXPECT_EQ(writer, pid);
}

TEST_F(DaemonTest, SigtermStopsItWithStatusZeroOnWhicheverThreadItLands) {
    for (const std::string &args : {std::string(), std::string(" -t")}) {
        SCOPED_TRACE(args.empty() ? "the serving thread takes SIGTERM" : "another thread takes it");
        fs::remove(kRun + "/demo.pid");
        define_demo(args);
        start(kName);
        int pid = wait_for_pid_file();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        EXPECT_THAT(wait_for(kName, "inoperative"), HasSubstr("last ended with exit status 0."));
    }
    EXPECT_THAT(demo_log(), HasSubstr("dev_demo: handleDOV returned 0"));
}

TEST_F(DaemonTest, StartRenamesCoreAndTraceGenerations) {
    // A former instance left its core, its trace file and two generations.
    {
        ASSERT_EQ(tr_set_filename_1((kLog + "/trace").c_str()), 0);
        ASSERT_EQ(tr_set_trace_levels_1("OLDI:*=1"), 0);
        CTraceComponentV1 *c = CTraceManagerV1::newComponent("OLDI", nullptr, 0);
        c->recordId(1, 1, 42);
        CTraceManagerV1::deleteComponent(c);
        tr_set_filename_1(nullptr);
    }
    std::ofstream(kRun + "/core") << "core of the last run";
    std::ofstream(kRun + "/core.0") << "core 0";
    std::ofstream(kLog + "/trace.0") << "trace 0";
    std::ofstream(kRun + "/core.1") << "core 1";
    std::ofstream(kLog + "/trace.1") << "trace 1";

    define_demo();
    start(kName);
    int pid = wait_for_pid_file();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(read_file(kRun + "/core.0"), "core of the last run");
    EXPECT_FALSE(find(read_trace(kLog + "/trace.0"), "OLDI", 42).empty());
    EXPECT_EQ(read_file(kRun + "/core.1"), "core 0");
    EXPECT_EQ(read_file(kLog + "/trace.1"), "trace 0");
    EXPECT_EQ(read_file(kRun + "/core.2"), "core 1");
    EXPECT_EQ(read_file(kLog + "/trace.2"), "trace 1");
    EXPECT_FALSE(fs::exists(kRun + "/core"));
    // The new instance traces into a new "trace".
    EXPECT_FALSE(find(read_trace(kLog + "/trace"), "_SDK", 7).empty());
    expect_ok({"stop", kName});
    wait_for(kName, "inoperative");
}

TEST_F(DaemonTest, ExceptionsReachTheErrorLogWithTheirTexts) {
    define_demo();
    start(kName);
    ASSERT_GT(wait_for_pid_file(), 0);

    auto r = ctl({"other", kName, "1600"});
    EXPECT_THAT(r.out, HasSubstr("CInvalidParameter\nReturn code: -1"));
    r = ctl({"other", kName, "1601", "-a", "disk on fire"});
    EXPECT_THAT(r.out, HasSubstr("CErrorException\nReturn code: -1"));
    expect_ok({"stop", kName});
    wait_for(kName, "inoperative");
    std::string log = demo_log();
    EXPECT_THAT(log, HasSubstr("dev_demo: request: exception CInvalidParameter code 0\n"));
    EXPECT_THAT(log, HasSubstr("dev_demo: request: exception CErrorException code 4711: Demo "
                               "failure disk on fire.\n"));

    // A run directory that is missing: init throws before anything else.
    define_demo("", "", "/var/pv/XK/run/mc/Missing");
    start(kName);
    EXPECT_THAT(wait_for(kName, "inoperative"), HasSubstr("last ended with exit status 1."));
    EXPECT_THAT(demo_log(), HasSubstr("dev_demo: init: exception CNoRuntimeDir code 0\n"));
}

TEST_F(DaemonTest, SwitchDirectoriesMovesTheTraceFile) {
    define_demo();
    start(kName);
    ASSERT_GT(wait_for_pid_file(), 0);
    fs::create_directories("/var/pv/XK/run/mc/Other");
    fs::create_directories("/var/pv/XK/log/mc/Other");
    expect_ok({"other", kName, "1602", "-a", "/var/pv/XK/run/mc/Other /var/pv/XK/log/mc/Other"},
              "switched");
    EXPECT_THAT(long_status(),
                HasSubstr("\nRun directory                 /var/pv/XK/run/mc/Other\n"));
    expect_ok({"refresh", kName});
    EXPECT_FALSE(find(read_trace("/var/pv/XK/log/mc/Other/trace"), "_SDK", 15).empty());
    expect_ok({"stop", kName});
    wait_for(kName, "inoperative");
}

TEST_F(DaemonTest, DaeDebugStopWaitsForSigcont) {
    define_demo("", "env=DAE_DEBUG=stop\n");
    start(kName);
    int pid = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid == 0 && std::chrono::steady_clock::now() < deadline) {
        pid = pid_of(kName);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(pid, 0);
    // Waiting in pause: asleep, and init has not run.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (state_of(pid) != 'S' && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(state_of(pid), 'S');
    EXPECT_FALSE(fs::exists(kRun + "/demo.pid"));
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    EXPECT_EQ(wait_for_pid_file(), pid);
    expect_ok({"stop", kName});
    EXPECT_THAT(wait_for(kName, "inoperative"), HasSubstr("last ended with exit status 0."));
}

// Runs a command on a thread of its own. However the test ends, what is
// left of the program named comm is killed until the run is over (a
// detached daemon holds the output pipes that it waits on), and the thread
// is joined.
class Runner {
  public:
    Runner(std::vector<std::string> argv, std::string comm)
        : comm_(std::move(comm)), thread_([this, argv] {
              result_ = pv::testing::run(argv);
              done_ = true;
          }) {}
    ~Runner() { finish(); }
    const pv::testing::RunResult &finish() {
        if (thread_.joinable()) {
            while (!done_) {
                for (int pid : pv::testing::pids_named(comm_)) kill(pid, SIGKILL);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            thread_.join();
        }
        return result_;
    }

  private:
    std::string comm_;
    pv::testing::RunResult result_;
    std::atomic<bool> done_{false};
    std::thread thread_;  // last: it starts once the rest is made
};

// Started by another program (as hubd starts a resource manager): no
// controller channel; the daemon sleeps until SIGTERM ends it.
TEST_F(DaemonTest, WithoutTheControllerItSleepsUntilSigterm) {
    // The first process exits at once; the detached daemon keeps the output
    // pipes open until it ends.
    Runner runner({kDevDemo, kRun, kLog, "1048576"}, "dev_demo");
    int pid = wait_for_pid_file();
    if (pid > 0) {
        // Never running for a while: it waits rather than spins.
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(state_of(pid), 'S');
        }
        EXPECT_EQ(kill(pid, SIGTERM), 0);
        EXPECT_TRUE(gone(pid)) << "the daemon did not end on SIGTERM";
    }
    const pv::testing::RunResult &result = runner.finish();
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.err, HasSubstr("dev_demo: handleDOV returned 0"));
    // The detached daemon still traces: the stop that SIGTERM asked for is
    // in its trace file.
    EXPECT_FALSE(find(read_trace(kLog + "/trace"), "_SDK", 11).empty());
}

}  // namespace
