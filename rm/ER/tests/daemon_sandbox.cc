// ZEL.ERrmd itself, installed and started under the controller stand-in and
// served by the scripted fake hub: it registers as "ZEL.ERRM", binds the
// event response class and answers a bind of a class it does not serve,
// ends with status 0 on SIGTERM and with 2 on a severe asynchronous error,
// and reports a failed start on standard error with status 1.
#include <signal.h>
#include <sys/stat.h>

#include <pv/testing/fakehub_rm.h>

#include <filesystem>
#include <fstream>

#include "dov_fixture.h"
#include "rm_fixture.h"

namespace {

namespace fs = std::filesystem;
using fakehub::Buffer;
using hubwire::get16;
using hubwire::get32;
using ::testing::HasSubstr;

const std::string kName = "ZEL.ERRM";
const std::string kInstalled = "/usr/sbin/pavo/bin/ZEL.ERrmd";
constexpr uint16_t kEventResponse = 11, kCondition = 12, kAssociation = 13, kOther = 30;

using hubwire::stringAt;
using hubwire::words;

class ERDaemon : public dovtest::Controller {
  protected:
    void SetUp() override {
        Controller::SetUp();
        fs::create_directories("/usr/sbin/pavo/bin");
        fs::copy_file(ERRMD, kInstalled, fs::copy_options::overwrite_existing);
        fs::permissions(kInstalled, fs::perms(0755));
        std::ofstream(std::string(dov::kSubsysDir) + "/" + kName)
            << "program=" << kInstalled << "\nchannel=socket\n";
        ASSERT_TRUE(hub.listen());
    }
    void TearDown() override {
        ctl({"stop", kName});
        Controller::TearDown();
    }
    static void writeDatabase() {
        ASSERT_TRUE(rmtest::write_node_files(
            rmtest::database({{kName, 4}}, {{"ZEL.Other", kOther, 4},
                                            {"ZEL.EventResponse", kEventResponse, 4},
                                            {"ZEL.Condition", kCondition, 4},
                                            {"ZEL.Association", kAssociation, 4}})));
    }
    void startDaemon() {
        ASSERT_NO_FATAL_FAILURE(writeDatabase());
        start(kName);
        Buffer announcement;
        ASSERT_TRUE(hub.read_announcement(&announcement, 20000))
            << "awaited the announcement on rmsrv; the daemon's log:\n"
            << log();
        std::vector<Buffer> packets = hubwire::packets(announcement);
        ASSERT_EQ(packets.size(), 1u);
        ASSERT_GE(packets[0].size(), sizeof(rmi_notify_rmgr_id_t));
        EXPECT_EQ(get16(packets[0].data() + offsetof(rmi_notify_rmgr_id_t, rm_id)), 4u);
        EXPECT_EQ(get16(packets[0].data() + offsetof(rmi_notify_rmgr_id_t, version)), 1u);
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
    // Binds a class; the offset of the answer's error record through off.
    Buffer bind(uint16_t classId, uint32_t groupId, uint32_t *off) {
        EXPECT_TRUE(hub.send(hubwire::message({hubwire::group(
            {hubwire::rmcp()}, {hubwire::command(RMI_CMD_BIND_RCCP, words({1, classId}))}, 0,
            groupId)})));
        Buffer p;
        EXPECT_TRUE(hub.next_response(&p)) << "awaited the answer to the bind";
        *off = RMI_NO_OFFSET;
        if (p.size() < 48) return p;
        EXPECT_EQ(fakehub::response(p).group_id, groupId);
        EXPECT_EQ(get16(p.data() + 40), classId);
        *off = get32(p.data() + 44);
        return p;
    }

    fakehub::FakeHubRM hub;
    int pid = 0;
};

TEST_F(ERDaemon, RegistersBindsItsClassAndRefusesAnother) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    uint32_t off = 0;
    Buffer p = bind(kEventResponse, 0x61, &off);
    EXPECT_EQ(off, RMI_NO_OFFSET) << "bound without an error";
    p = bind(kOther, 0x62, &off);
    ASSERT_NE(off, RMI_NO_OFFSET);
    EXPECT_EQ(fakehub::error_id_at(p, off), 0x10007u);
    rmi_error_data_t e;
    std::memcpy(&e, p.data() + off, sizeof e);
    EXPECT_EQ(stringAt(p, e.cat_offset), "ZEL.ERrm.cat");
    EXPECT_EQ(e.msg_num, 8u);
    EXPECT_EQ(stringAt(p, e.default_offset),
              "2636-008 Class name %1$s is not recognized by this resource manager.\n");
    EXPECT_THAT(ctl({"status", kName}).out, HasSubstr("active")) << "it keeps running";
}

TEST_F(ERDaemon, SigtermEndsItWithStatusZero) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(hub.sees_eof(20000)) << "awaited the end of the session";
    EXPECT_THAT(ended(), HasSubstr("last ended with exit status 0.")) << log();
}

TEST_F(ERDaemon, ASevereAsynchronousErrorEndsItWithStatusTwo) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    constexpr uint32_t kNone = RMI_NO_OFFSET;
    Buffer async = words({0, RMI_NOTIFY_ASYNC_ERROR, 0, 0, 0, 28, 0});
    hubwire::append(async, rmi_error_data_t{0x10004, kNone, 68, 1, 5, 78, 0, 0});
    async.resize(68, 0);
    for (const char *t : {"pv_rm.cat", "2610-804 text\n"})
        async.insert(async.end(), t, t + std::strlen(t) + 1);
    while (async.size() % 4) async.push_back(0);
    hubwire::put32(async.data(), RMI_PKT_WORD0(RMI_PKT_NOTIFICATION, async.size()));
    hubwire::put32(async.data() + 8, RMI_TARGET_RMCP);
    ASSERT_TRUE(hub.send(hubwire::message({async})));
    EXPECT_TRUE(hub.sees_eof(20000)) << "awaited the end of the session";
    EXPECT_THAT(ended(), HasSubstr("last ended with exit status 2.")) << log();
}

TEST_F(ERDaemon, AFailedStartIsReportedOnStandardErrorWithStatusOne) {
    // A class database without the event response class: its control
    // point cannot be made, so the start fails before any dispatch thread.
    ASSERT_TRUE(
        rmtest::write_node_files(rmtest::database({{kName, 4}}, {{"ZEL.Other", kOther, 4}})));
    start(kName);
    EXPECT_THAT(ended(), HasSubstr("last ended with exit status 1.")) << log();
    EXPECT_THAT(log(), HasSubstr("Cannot start resource manager ZEL.ERRM due to exception "));
    EXPECT_THAT(log(), HasSubstr(", see trace fileerror code = 98305\n"));
    EXPECT_THAT(log(), HasSubstr("  Message=2645-000 Operation failed due to error 0 returned "
                                 "from new ZEL.EventResponse.\n"));
}

}  // namespace
