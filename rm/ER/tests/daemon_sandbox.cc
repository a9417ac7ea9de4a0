// ZEL.ERrmd itself, installed and started under the controller stand-in and
// served by the scripted fake hub: it registers as "ZEL.ERRM", binds the
// event response class and answers a bind of a class it does not serve,
// ends with status 0 on SIGTERM and with 2 on a severe asynchronous error,
// and reports a failed start on standard error with status 1.
#include <signal.h>
#include <sys/stat.h>

#include <pv/testing/manager_daemon.h>

#include "rm_fixture.h"

namespace {

using fakehub::Buffer;
using ::testing::HasSubstr;

const std::string kName = "ZEL.ERRM";
constexpr uint16_t kEventResponse = 11, kCondition = 12, kAssociation = 13, kOther = 30;

using hubwire::stringAt;

class ERDaemon : public pv::testing::ManagerDaemonTest {
  protected:
    ERDaemon() : ManagerDaemonTest({kName, ERRMD, "/usr/sbin/pavo/bin/ZEL.ERrmd"}) {}
    static void writeDatabase() {
        ASSERT_TRUE(rmtest::write_node_files(
            rmtest::database({{kName, 4}}, {{"ZEL.Other", kOther, 4},
                                            {"ZEL.EventResponse", kEventResponse, 4},
                                            {"ZEL.Condition", kCondition, 4},
                                            {"ZEL.Association", kAssociation, 4}})));
    }
    void startDaemon() {
        ASSERT_NO_FATAL_FAILURE(writeDatabase());
        ASSERT_NO_FATAL_FAILURE(start_daemon());
        ASSERT_NO_FATAL_FAILURE(expect_announced(4, 1));
    }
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
    expect_end(0);
}

TEST_F(ERDaemon, ASevereAsynchronousErrorEndsItWithStatusTwo) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_TRUE(send_severe_async_error());
    expect_end(2);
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
