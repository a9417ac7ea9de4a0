// ZEL.AuditRMd itself, installed and started under the controller stand-in
// and served by the scripted fake hub: it registers with its two classes
// already made and its log prepared, answers a bind of a class it does not
// serve from its own catalog, ends with status 0 on SIGTERM, and reports a
// start whose log cannot be opened.
#include <signal.h>
#include <sys/stat.h>

#include <pv/testing/manager_daemon.h>

#include <filesystem>
#include <fstream>

#include "audit_log.h"
#include "rm_fixture.h"

namespace {

namespace fs = std::filesystem;
using fakehub::Buffer;
using ::testing::HasSubstr;

const std::string kName = "ZEL.AuditRM";
constexpr uint16_t kLog = 9, kTemplate = 10, kOther = 22;

using hubwire::stringAt;

class AuditDaemon : public pv::testing::ManagerDaemonTest {
  protected:
    AuditDaemon() : ManagerDaemonTest({kName, AUDITRMD, "/usr/sbin/pavo/bin/ZEL.AuditRMd"}) {}
    void SetUp() override {
        ManagerDaemonTest::SetUp();
        ASSERT_TRUE(rmtest::write_node_files(
            rmtest::database({{kName, 9}}, {{"ZEL.AuditLog", kLog, 9},
                                            {"ZEL.AuditLogTemplate", kTemplate, 9},
                                            {"ZEL.Other", kOther, 9}})));
    }
    void startDaemon() { ASSERT_NO_FATAL_FAILURE(start_daemon()); }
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
    expect_end(0);
}

TEST_F(AuditDaemon, ALogThatCannotBeOpenedStopsTheStart) {
    fs::create_directories(AuditLog::kLogPath);  // a directory where the file goes
    start(kName);
    std::string how = ended();
    EXPECT_THAT(how, HasSubstr("last ended with exit status 1.")) << log();
    EXPECT_THAT(log(), HasSubstr("Cannot start resource manager ZEL.AuditRM due to exception "));
}

}  // namespace
