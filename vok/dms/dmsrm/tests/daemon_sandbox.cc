// ZEL.DMSRMd itself, installed and started under the controller stand-in
// and served by the scripted fake hub: it registers with ZEL.ManagedNode
// made at start, answers a bind of a class it does not serve, ends with
// status 0 on a stop and at once on a severe asynchronous error, and
// reports a failed start on standard error.
#include <gmock/gmock.h>
#include <signal.h>

#include <pv/rm_format.h>
#include <pv/testing/manager_daemon.h>

#include "rm_fixture.h"
#include "standin.h"

namespace {

using fakehub::Buffer;
using ::testing::HasSubstr;

const std::string kName = "ZEL.DMSRM";
constexpr uint16_t kManagedNode = 14, kOther = 16;

class DmsDaemon : public pv::testing::ManagerDaemonTest {
  protected:
    DmsDaemon() : ManagerDaemonTest({kName, DMSRMD, "/usr/sbin/pavo/bin/ZEL.DMSRMd"}) {}
    void SetUp() override {
        standin::reset();
        standin::answer("fping", "", 0);
        ManagerDaemonTest::SetUp();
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
        ASSERT_NO_FATAL_FAILURE(start_daemon());
    }
    // The catalog, set, number and default text of an error record.
    static std::string recordAt(const Buffer &p, uint32_t off) { return record_at(p, off); }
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
    expect_end(0);
}

TEST_F(DmsDaemon, ASevereAsynchronousErrorEndsItAtOnce) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_TRUE(send_severe_async_error());
    expect_end(1);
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
