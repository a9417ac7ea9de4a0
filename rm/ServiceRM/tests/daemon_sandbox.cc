// ZEL.ServiceRMd itself, installed and started under the controller
// stand-in and served by the scripted fake hub: it registers, makes its
// two classes at start-up, answers a bind of a class it does not serve,
// runs the diagnostics program once per start, and ends with status 0 on
// SIGTERM.
#include <signal.h>
#include <sys/stat.h>

#include <pv/testing/fakehub_rm.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dov_fixture.h"
#include "rm_fixture.h"

namespace {

namespace fs = std::filesystem;
using fakehub::Buffer;
using hubwire::get16;
using hubwire::get32;
using ::testing::HasSubstr;

const std::string kName = "ZEL.ServiceRM";
const std::string kInstalled = "/usr/sbin/pavo/bin/ZEL.ServiceRMd";
const std::string kDiagnostics = "/usr/lpp/diagnostics/bin/diagServiceEvent";
const std::string kRuns = "/var/pv/standin/diagServiceEvent/count";
constexpr uint16_t kServiceEvent = 19, kVnt = 20, kOther = 22;

Buffer words(std::initializer_list<uint32_t> w) {
    Buffer b;
    for (uint32_t v : w) hubwire::append(b, v);
    return b;
}

std::string stringAt(const Buffer &p, uint32_t off) {
    if (off >= p.size()) return "";
    const char *s = reinterpret_cast<const char *>(p.data() + off);
    return std::string(s, strnlen(s, p.size() - off));
}

class ServiceDaemon : public dovtest::Controller {
  protected:
    void SetUp() override {
        Controller::SetUp();
        fs::create_directories("/usr/sbin/pavo/bin");
        fs::copy_file(SERVICERMD, kInstalled, fs::copy_options::overwrite_existing);
        fs::permissions(kInstalled, fs::perms(0755));
        fs::create_directories("/var/pv/lck");
        std::ofstream(std::string(dov::kSubsysDir) + "/" + kName)
            << "program=" << kInstalled << "\nchannel=socket\n";
        ASSERT_TRUE(hub.listen());
    }
    void TearDown() override {
        ctl({"stop", kName});
        Controller::TearDown();
    }
    void startDaemon() {
        ASSERT_TRUE(rmtest::write_node_files(
            rmtest::database({{kName, 3}}, {{"ZEL.ServiceEvent", kServiceEvent, 3},
                                            {"ZEL.Vnt", kVnt, 3},
                                            {"ZEL.Other", kOther, 3}})));
        start(kName);
        Buffer announcement;
        ASSERT_TRUE(hub.read_announcement(&announcement, 20000))
            << "awaited the announcement on rmsrv; the daemon's log:\n"
            << log();
        ASSERT_TRUE(hub.connect(kName, 0)) << hub.manager_path(kName, 0);
        int32_t segment = 0;
        ASSERT_TRUE(hub.identify(&segment)) << "awaited the 0x2002 answer";
        pid = pid_of(kName);
        ASSERT_GT(pid, 0);
    }
    static std::string log() { return read_file(std::string(dov::kLogDir) + "/" + kName); }
    static std::string ended() {
        std::string status = wait_for(kName, "inoperative");
        return status + ctl({"status", kName}).out;
    }
    Buffer bind(uint16_t classId, uint32_t groupId, uint32_t *off) {
        EXPECT_TRUE(hub.send(hubwire::message({hubwire::group(
            {hubwire::rmcp()}, {hubwire::command(RMI_CMD_BIND_RCCP, words({1, classId}))}, 0,
            groupId)})));
        Buffer p;
        EXPECT_TRUE(hub.next_response(&p)) << "awaited the answer to the bind";
        *off = RMI_NO_OFFSET;
        if (p.size() < 48) return p;
        *off = get32(p.data() + 44);
        return p;
    }
    // The number of diagnostics runs, once it reaches want or the deadline
    // passes.
    static int runsReaching(int want) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int runs = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream f(kRuns);
            if (f >> runs && runs >= want) return runs;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return runs;
    }

    fakehub::FakeHubRM hub;
    int pid = 0;
};

TEST_F(ServiceDaemon, ServesBothClassesAndRefusesAnother) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    uint32_t off = 0;
    Buffer p = bind(kServiceEvent, 0x51, &off);
    EXPECT_EQ(fakehub::error_id_at(p, off), 0u) << "made at start-up";
    p = bind(kVnt, 0x52, &off);
    EXPECT_EQ(fakehub::error_id_at(p, off), 0u);
    p = bind(kOther, 0x53, &off);
    EXPECT_EQ(fakehub::error_id_at(p, off), 0x10007u);
    ASSERT_NE(off, RMI_NO_OFFSET);
    rmi_error_data_t e;
    std::memcpy(&e, p.data() + off, sizeof e);
    EXPECT_EQ(stringAt(p, e.cat_offset), "ZEL.ServiceRM.cat");
    EXPECT_EQ(e.msg_num, 3u);
    EXPECT_THAT(ctl({"status", kName}).out, HasSubstr("active")) << "it keeps running";
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(hub.sees_eof(20000)) << "awaited the end of the session";
    EXPECT_THAT(ended(), HasSubstr("last ended with exit status 0.")) << log();
}

TEST_F(ServiceDaemon, RunsTheDiagnosticsProgramOncePerStart) {
    fs::create_directories(fs::path(kDiagnostics).parent_path());
    fs::copy_file(DIAGSTANDIN, kDiagnostics, fs::copy_options::overwrite_existing);
    fs::permissions(kDiagnostics, fs::perms(0755));
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    EXPECT_EQ(runsReaching(1), 1) << "awaited the first run";
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_TRUE(hub.sees_eof(20000));
    ended();
    hub.close();
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    EXPECT_EQ(runsReaching(2), 2) << "awaited the second run";
    std::ifstream runs("/var/pv/standin/diagServiceEvent/runs");
    std::string line;
    std::getline(runs, line);
    EXPECT_EQ(line, kDiagnostics + " ") << "run with its path alone";
}

}  // namespace
