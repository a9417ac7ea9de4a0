// ZEL.HostRMd itself, installed and started under the controller stand-in
// and served by the scripted fake hub: it registers, answers a bind of a
// class it does not serve, keeps its main thread's signals blocked, ends
// with status 0 on SIGTERM and at once on a severe asynchronous error, and
// reports a failed start on standard error.
#include <signal.h>
#include <sys/stat.h>

#include <pv/testing/manager_daemon.h>
#include <pv/testing/proc.h>

#include <filesystem>
#include <fstream>

#include "host_rm.h"
#include "rm_fixture.h"

namespace {

namespace fs = std::filesystem;
using fakehub::Buffer;
using ::testing::HasSubstr;

const std::string kName = "ZEL.HostRM";
constexpr uint16_t kHost = 20, kOther = 22;

class HostDaemon : public pv::testing::ManagerDaemonTest {
  protected:
    HostDaemon() : ManagerDaemonTest({kName, HOSTRMD, "/usr/sbin/pavo/bin/ZEL.HostRMd"}) {}
    static void writeDatabase() {
        ASSERT_TRUE(rmtest::write_node_files(
            rmtest::database({{kName, 3}}, {{"ZEL.Host", kHost, 3}, {"ZEL.Other", kOther, 3}})));
    }
    // Starts the daemon and takes its session as hubd would.
    void startDaemon() {
        ASSERT_NO_FATAL_FAILURE(writeDatabase());
        ASSERT_NO_FATAL_FAILURE(start_daemon());
        // Announced as the database's manager 3, with its class key as version.
        ASSERT_NO_FATAL_FAILURE(expect_announced(3, static_cast<uint16_t>(kHostRmVersion)));
    }
    // The message an error record of a packet renders to.
    static std::string renderedAt(const Buffer &p, uint32_t off) {
        return rendered_at(p, off, true);
    }
};

TEST_F(HostDaemon, RegistersBindsTheHostClassAndAnswersABindOfAClassItDoesNotServe) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    struct Case {
        uint16_t id;
        const char *name;
    };
    uint32_t groupId = 0x51;
    uint32_t hostOff = 0;
    Buffer host = bind(kHost, groupId++, &hostOff);
    EXPECT_EQ(hostOff, RMI_NO_OFFSET)
        << "ZEL.Host is served: " << renderedAt(host, hostOff) << "\nthe daemon's log:\n"
        << log();
    for (const Case &c : {Case{kOther, "ZEL.Other"}}) {
        SCOPED_TRACE(c.name);
        uint32_t off = 0;
        Buffer p = bind(c.id, groupId++, &off);
        EXPECT_EQ(fakehub::error_id_at(p, off), 0x10007u);
        EXPECT_EQ(renderedAt(p, off), std::string("ZEL.HostRM.cat 1.8 2634-008 Resource class "
                                                  "name \"") +
                                          c.name +
                                          "\" is not recognized by this resource manager.\n");
    }
    EXPECT_THAT(ctl({"status", kName}).out, HasSubstr("active")) << "it keeps running";
}

// The signals a thread of the process blocks, from its status file.
uint64_t blockedSignals(int pid, const std::string &task) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + task + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    ADD_FAILURE() << "no SigBlk line for task " << task;
    return 0;
}

TEST_F(HostDaemon, ItsMainThreadBlocksExactlyItsSignalsAndEveryOtherThreadThemToo) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    uint64_t want = 0;
    for (int sig : {1, 2, 3, 10, 12, 14, 17, 18, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30})
        want |= uint64_t{1} << (sig - 1);
    EXPECT_EQ(blockedSignals(pid, std::to_string(pid)), want);
    int others = 0;
    for (int task : pv::testing::proc_ids("/proc/" + std::to_string(pid) + "/task")) {
        std::string id = std::to_string(task);
        if (id == std::to_string(pid)) continue;
        ++others;
        EXPECT_EQ(blockedSignals(pid, id) & want, want) << "thread " << id;
    }
    EXPECT_GT(others, 0) << "the library, scheduler and dispatch threads";
}

TEST_F(HostDaemon, SigtermEndsItWithStatusZero) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    expect_end(0);
}

TEST_F(HostDaemon, ASevereAsynchronousErrorEndsItAtOnce) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_TRUE(send_severe_async_error());
    expect_end(1);
}

TEST_F(HostDaemon, AFailedStartIsReportedOnStandardErrorWithAFailureStatus) {
    // No class database: the library cannot start for the manager.
    ASSERT_NO_FATAL_FAILURE(writeDatabase());
    fs::remove("/var/pv/XK/cfg/mc.cdb");
    start(kName);
    std::string how = ended();
    EXPECT_THAT(how, HasSubstr("last ended with exit status 1.")) << log();
    EXPECT_THAT(log(), HasSubstr("Cannot start resource manager ZEL.HostRM due to exception "));
    EXPECT_THAT(log(), HasSubstr(", see trace fileerror code = "));
    EXPECT_THAT(log(), HasSubstr("\n  Message=2645-000 Operation failed due to error "));
}

}  // namespace
