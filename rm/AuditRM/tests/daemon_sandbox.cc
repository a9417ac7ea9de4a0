// ZEL.AuditRMd itself, installed and started under the controller stand-in
// and served by the scripted fake hub: it registers with its two classes
// already made and its log prepared, answers a bind of a class it does not
// serve from its own catalog, ends with status 0 on SIGTERM, and reports a
// start whose log cannot be opened.
#include <signal.h>
#include <sys/stat.h>

#include <pv/testing/fakehub_rm.h>

#include <filesystem>
#include <fstream>

#include "audit_log.h"
#include "dov_fixture.h"
#include "rm_fixture.h"

namespace {

namespace fs = std::filesystem;
using fakehub::Buffer;
using hubwire::get16;
using hubwire::get32;
using ::testing::HasSubstr;

const std::string kName = "ZEL.AuditRM";
const std::string kInstalled = "/usr/sbin/pavo/bin/ZEL.AuditRMd";
constexpr uint16_t kLog = 9, kTemplate = 10, kOther = 22;

using hubwire::stringAt;
using hubwire::words;

class AuditDaemon : public dovtest::Controller {
  protected:
    void SetUp() override {
        Controller::SetUp();
        fs::create_directories("/usr/sbin/pavo/bin");
        fs::copy_file(AUDITRMD, kInstalled, fs::copy_options::overwrite_existing);
        fs::permissions(kInstalled, fs::perms(0755));
        std::ofstream(std::string(dov::kSubsysDir) + "/" + kName)
            << "program=" << kInstalled << "\nchannel=socket\n";
        ASSERT_TRUE(hub.listen());
        ASSERT_TRUE(rmtest::write_node_files(
            rmtest::database({{kName, 9}}, {{"ZEL.AuditLog", kLog, 9},
                                            {"ZEL.AuditLogTemplate", kTemplate, 9},
                                            {"ZEL.Other", kOther, 9}})));
        ::mkdir("/var/pv/lck", 0755);
    }
    void TearDown() override {
        ctl({"stop", kName});
        Controller::TearDown();
    }
    void startDaemon() {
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
    // Binds the class; the offset of the answer's error record (or
    // RMI_NO_OFFSET) through off.
    Buffer bind(uint16_t classId, uint32_t groupId, uint32_t *off) {
        EXPECT_TRUE(hub.send(hubwire::message({hubwire::group(
            {hubwire::rmcp()}, {hubwire::command(RMI_CMD_BIND_RCCP, words({1, classId}))}, 0,
            groupId)})));
        Buffer p;
        EXPECT_TRUE(hub.next_response(&p)) << "awaited the answer to the bind";
        *off = RMI_NO_OFFSET;
        if (p.size() < 48) return p;
        EXPECT_EQ(get16(p.data() + 40), classId);
        *off = get32(p.data() + 44);
        return p;
    }

    fakehub::FakeHubRM hub;
    int pid = 0;
};

TEST_F(AuditDaemon, ServesItsTwoClassesWithItsLogPrepared) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    uint32_t groupId = 0x61, off = 0;
    for (uint16_t id : {kLog, kTemplate}) {
        SCOPED_TRACE(id);
        bind(id, groupId++, &off);
        EXPECT_EQ(off, RMI_NO_OFFSET) << "the class is served";
        if (id == kLog) {
            // The log was made before a dispatch thread answered anything
            // (the library itself answers the identification earlier).
            std::ifstream file(AuditLog::kLogPath, std::ios::binary);
            ASSERT_TRUE(file) << "no audit log; the daemon's log:\n" << log();
            EXPECT_EQ(fs::file_size(AuditLog::kLogPath) % 4096, 0u);
        }
    }
    Buffer p = bind(kOther, groupId++, &off);
    EXPECT_EQ(fakehub::error_id_at(p, off), 0x10007u);
    ASSERT_NE(off, RMI_NO_OFFSET);
    ASSERT_LE(off + RMI_ERROR_RECORD_MIN, p.size());
    rmi_error_data_t e;
    std::memcpy(&e, p.data() + off, sizeof e);
    EXPECT_EQ(stringAt(p, e.cat_offset), "ZEL.AuditRM.cat");
    EXPECT_EQ(e.msg_num, 8u);
    EXPECT_EQ(stringAt(p, e.default_offset),
              "2639-008 Resource class name %1$s is not recognized by this resource manager.\n");

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(hub.sees_eof(20000)) << "awaited the end of the session";
    EXPECT_THAT(ended(), HasSubstr("last ended with exit status 0.")) << log();
}

TEST_F(AuditDaemon, ALogThatCannotBeOpenedStopsTheStart) {
    fs::create_directories(AuditLog::kLogPath);  // a directory where the file goes
    start(kName);
    std::string how = ended();
    EXPECT_THAT(how, HasSubstr("last ended with exit status 1.")) << log();
    EXPECT_THAT(log(), HasSubstr("Cannot start resource manager ZEL.AuditRM due to exception "));
}

}  // namespace
