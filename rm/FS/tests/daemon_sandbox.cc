// ZEL.FSrmd and ZEL.SensorRMd themselves, installed and started under the
// controller stand-in and served by the scripted fake hub: each registers
// under its manager name, answers a bind of a class it does not serve with
// its own "not recognized" message, binds the sensor class, and ends with
// status 0 on SIGTERM.
#include <signal.h>
#include <sys/stat.h>

#include <pv/testing/manager_daemon.h>

#include "rm_fixture.h"

namespace {

using fakehub::Buffer;
using ::testing::HasSubstr;

struct Daemon {
    const char *built, *installed, *name, *served, *notRecognized;
    uint16_t servedId;
};
const Daemon kDaemons[] = {
    {FSRMD, "/usr/sbin/pavo/bin/ZEL.FSrmd", "ZEL.FSRM", "ZEL.FileSystem",
     "2637-008 Resource class name \"ZEL.Other\" is not recognized by this resource manager.\n", 7},
    {SENSORRMD, "/usr/sbin/pavo/bin/ZEL.SensorRMd", "ZEL.SensorRM", "ZEL.Sensor",
     "2633-006 Resource class name \"ZEL.Other\" is not recognized by this resource manager.\n", 8},
};
constexpr uint16_t kOther = 22;

void PrintTo(const Daemon &d, std::ostream *os) { *os << d.name; }

class ManagerDaemon : public pv::testing::ManagerDaemonTest,
                      public ::testing::WithParamInterface<Daemon> {
  protected:
    ManagerDaemon()
        : ManagerDaemonTest({GetParam().name, GetParam().built, GetParam().installed}) {}
    void SetUp() override {
        ManagerDaemonTest::SetUp();
        const Daemon &d = GetParam();
        ASSERT_TRUE(rmtest::write_node_files(rmtest::database(
            {{d.name, 3}}, {{d.served, d.servedId, 3}, {"ZEL.Other", kOther, 3}})));
        ASSERT_NO_FATAL_FAILURE(start_daemon());
    }
    // Binds the class; the error record's offset in the answer through off.
    Buffer bind(uint16_t classId, uint32_t groupId, uint32_t *off) {
        return ManagerDaemonTest::bind(classId, groupId, off, 20000);
    }
    // The default text of an error record with its one argument put in.
    static std::string renderedAt(const Buffer &p, uint32_t off) { return rendered_at(p, off); }
};

TEST_P(ManagerDaemon, AnswersBindsAndEndsOnSigterm) {
    const Daemon &d = GetParam();
    uint32_t off = 0;
    Buffer p = bind(kOther, 0x51, &off);
    EXPECT_EQ(fakehub::error_id_at(p, off), 0x10007u);
    EXPECT_EQ(renderedAt(p, off), d.notRecognized);
    if (std::string(d.served) == "ZEL.Sensor") {
        // The sensor class reads only the node's registry.
        p = bind(d.servedId, 0x52, &off);
        EXPECT_GE(p.size(), 48u) << "a whole bind answer";
        EXPECT_EQ(off, RMI_NO_OFFSET) << renderedAt(p, off);
    }
    EXPECT_THAT(ctl({"status", d.name}).out, HasSubstr("active")) << "it keeps running";
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(hub.sees_eof(20000)) << "awaited the end of the session";
    EXPECT_THAT(wait_for(d.name, "inoperative") + ctl({"status", d.name}).out,
                HasSubstr("last ended with exit status 0."))
        << log();
}

INSTANTIATE_TEST_SUITE_P(Daemons, ManagerDaemon, ::testing::ValuesIn(kDaemons),
                         [](const ::testing::TestParamInfo<Daemon> &i) {
                             return std::string(i.param.served).substr(4);
                         });

}  // namespace
