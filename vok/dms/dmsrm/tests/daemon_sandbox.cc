// ZEL.DMSRMd itself, installed and started under the controller stand-in
// and served by the scripted fake hub: it registers with ZEL.ManagedNode
// made at start, answers a bind of a class it does not serve, ends with
// status 0 on a stop and at once on a severe asynchronous error, and
// reports a failed start on standard error.
#include <gmock/gmock.h>
#include <signal.h>

#include <pv/rm_format.h>
#include <pv/testing/fakehub_rm.h>

#include <filesystem>
#include <fstream>

#include "dov_fixture.h"
#include "rm_fixture.h"
#include "standin.h"

namespace {

namespace fs = std::filesystem;
using fakehub::Buffer;
using hubwire::get16;
using hubwire::get32;
using ::testing::HasSubstr;

const std::string kName = "ZEL.DMSRM";
const std::string kInstalled = "/usr/sbin/pavo/bin/ZEL.DMSRMd";
constexpr uint16_t kManagedNode = 14, kOther = 16;

using hubwire::stringAt;
using hubwire::words;

class DmsDaemon : public dovtest::Controller {
  protected:
    void SetUp() override {
        Controller::SetUp();
        standin::reset();
        standin::answer("fping", "", 0);
        fs::create_directories("/usr/sbin/pavo/bin");
        fs::create_directories("/var/pv/lck");
        fs::copy_file(DMSRMD, kInstalled, fs::copy_options::overwrite_existing);
        fs::permissions(kInstalled, fs::perms(0755));
        std::ofstream(std::string(dov::kSubsysDir) + "/" + kName)
            << "program=" << kInstalled << "\nchannel=socket\n";
        ASSERT_TRUE(hub.listen());
    }
    void TearDown() override {
        ctl({"stop", kName});
        Controller::TearDown();
    }
    static void writeDatabase(bool withManagedNode = true) {
        std::vector<rmtest::Class> classes = {{"ZEL.ManagementServer", kOther, 3}};
        if (withManagedNode) {
            classes.push_back({"ZEL.ManagedNode", kManagedNode, 3});
            classes.push_back({"ZEL.NodeGroup", 15, 3});
            classes.push_back({"ZEL.PreManagedNode", 17, 3});
            classes.push_back({"ZEL.NodeAuthenticate", 18, 3});
        }
        ASSERT_TRUE(rmtest::write_node_files(rmtest::database({{kName, 3}}, classes)));
    }
    void startDaemon() {
        ASSERT_NO_FATAL_FAILURE(writeDatabase());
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
    // The catalog, set, number and default text of an error record.
    static std::string recordAt(const Buffer &p, uint32_t off) {
        if (off == RMI_NO_OFFSET || off + RMI_ERROR_RECORD_MIN > p.size()) return "";
        rmi_error_data_t e;
        std::memcpy(&e, p.data() + off, sizeof e);
        return stringAt(p, e.cat_offset) + " " + std::to_string(e.msg_set) + "." +
               std::to_string(e.msg_num) + " " + stringAt(p, e.default_offset);
    }

    fakehub::FakeHubRM hub;
    int pid = 0;
};

TEST_F(DmsDaemon, StartsWithItsClassAndAnswersABindOfAClassItDoesNotServe) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    uint32_t off = 0;
    Buffer p = bind(kManagedNode, 0x51, &off);
    EXPECT_EQ(off, RMI_NO_OFFSET) << "ZEL.ManagedNode is bound: " << recordAt(p, off);
    p = bind(kOther, 0x52, &off);
    EXPECT_EQ(fakehub::error_id_at(p, off), 0x10007u);
    EXPECT_EQ(recordAt(p, off),
              "ZEL.DMSRM.cat 1.9 0000-008 Class name %s is not recognized by this resource "
              "manager.\n");
    EXPECT_THAT(ctl({"status", kName}).out, HasSubstr("active")) << "it keeps running";
    // The controller's stop ends it with status 0.
    ctl({"stop", kName});
    EXPECT_TRUE(hub.sees_eof(20000)) << "awaited the end of the session";
    EXPECT_THAT(ended(), HasSubstr("last ended with exit status 0.")) << log();
}

TEST_F(DmsDaemon, ASevereAsynchronousErrorEndsItAtOnce) {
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
    EXPECT_THAT(ended(), HasSubstr("last ended with exit status 1.")) << log();
}

TEST_F(DmsDaemon, AClassThatCannotBeMadeAtStartEndsItWithTheStartFailureText) {
    // The class database lacks ZEL.ManagedNode: its control point cannot
    // be made, and start-up ends.
    ASSERT_NO_FATAL_FAILURE(writeDatabase(false));
    start(kName);
    EXPECT_THAT(ended(), HasSubstr("last ended with exit status 1.")) << log();
    EXPECT_THAT(log(), HasSubstr("Cannot start resource manager ZEL.DMSRM due to exception "));
    EXPECT_THAT(log(), HasSubstr("new ManagedNode"));
}

}  // namespace
