// The daemon object in a daemon of its own under the controller stand-in:
// its directories, the long status through the controller, and debug
// control through the subsystem-defined request 1002.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "dov_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

const std::string kDemo = RMF_DEMO_DAEMON;
const std::string kName = "ZEL.DemoRM";
const std::string kRun = "/var/pv/XK/run/mc/ZEL.DemoRM";
const std::string kLog = "/var/pv/XK/log/mc/ZEL.DemoRM";

class RmDaemonTest : public dovtest::Controller {
  protected:
    void SetUp() override {
        Controller::SetUp();
        fs::create_directories("/var/pv/XK/cfg");
        fs::create_directories("/var/pv/cfg");
        std::ofstream("/var/pv/cfg/current_cluster") << "XK\n";
        std::ofstream("/var/pv/XK/cfg/nodedef.cfg") << "1 x y XK XK\n";
        // Files of an earlier run must go first: a leftover ready file would end the wait in
        // startDemo before the new daemon serves.
        fs::remove_all("/var/pv/XK/run");
        fs::remove_all("/var/pv/XK/log");
    }
    void TearDown() override {
        // The daemon is stopped before the base class tears down, and the result is dropped
        // because a test may have failed before its daemon started.
        ctl({"stop", kName});
        Controller::TearDown();
    }
    // The args text is appended straight to the name, so a caller passes its own leading blank: "
    // manager" yields args=ZEL.DemoRM manager.
    static void startDemo(const std::string &args) {
        // The unnamed stream closes at the end of this statement, so the whole definition is
        // written out before start is called.
        std::ofstream(std::string(dov::kSubsysDir) + "/" + kName)
            << "program=" << kDemo << "\nargs=" << kName << args << "\nchannel=socket\n";
        start(kName);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline && !fs::exists(kRun + "/ready"))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A fatal assertion leaves only this helper, which is why the tests wrap the call in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(fs::exists(kRun + "/ready"))
            << "the demo daemon did not start serving within 20 s; its log:\n"
            << read_file(std::string(dov::kLogDir) + "/" + kName);
    }
    static std::string longStatus() {
        auto r = ctl({"status", "-l", kName});
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r.out;
    }
};

TEST_F(RmDaemonTest, MakesItsDirectoriesAndReportsWithoutAManager) {
    ASSERT_NO_FATAL_FAILURE(startDemo(""));
    for (const std::string &d : {kRun, kLog}) {
        struct stat st;
        ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
        EXPECT_EQ(st.st_mode & 0777, 0755u) << d;
    }
    EXPECT_TRUE(fs::exists(kLog + "/trace"));
    std::string status = longStatus();
    EXPECT_THAT(status, HasSubstr(kName));
    // Without the manager argument the long status still names the daemon but lacks the report
    // that begins with this label.
    EXPECT_THAT(status, Not(HasSubstr("Subsystem         :")));
}

TEST_F(RmDaemonTest, ReportsTheManagerAndFollowsDebugControl) {
    ASSERT_NO_FATAL_FAILURE(startDemo(" manager"));
    std::string plain = longStatus();
    EXPECT_THAT(plain, HasSubstr("Subsystem         : ZEL.DemoRM"));
    EXPECT_THAT(plain, HasSubstr("Cluster Name      : XK"));
    EXPECT_THAT(plain, HasSubstr("Node Number       : 1"));
    EXPECT_THAT(plain, HasSubstr("Information from malloc about memory use:"));
    EXPECT_THAT(plain, HasSubstr("Total Address Space Used : 0x"));
    EXPECT_THAT(plain, Not(HasSubstr("Information from Mem Debug:")));
    EXPECT_THAT(plain, HasSubstr("Class Name(Id)    : ZEL.Demo(0x05) Not Bound"));
    EXPECT_THAT(plain, HasSubstr(" 0x000000a1 0x000000a2 0x000000a3 0x000000a4 NotBound"));
    EXPECT_THAT(plain, Not(HasSubstr("Regions:")));

    // 0x40 is 64, the limit that the allocation heading then shows as "size > 64".
    auto r = ctl({"other", kName, "1002", "-a", "MEMMAP,ALLOCS=0x40"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string detailed = longStatus();
    EXPECT_THAT(detailed, HasSubstr("Program Regions:"));
    EXPECT_THAT(detailed, HasSubstr("Stack Regions:"));
    EXPECT_THAT(detailed, HasSubstr("Memory Allocations (size > 64)"));

    r = ctl({"other", kName, "1002", "-a", "nomemmap,noallocs"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The text is part of headings such as "Program Regions:" and "Stack Regions:", so one check
    // covers them, and it shows that the second request undid the first.
    EXPECT_THAT(longStatus(), Not(HasSubstr("Regions:")));
}

}  // namespace
