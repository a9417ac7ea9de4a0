// ZEL.FSrmd and ZEL.SensorRMd themselves, installed and started under the
// controller stand-in and served by the scripted fake hub: each registers
// under its manager name, answers a bind of a class it does not serve with
// its own "not recognized" message, binds the sensor class, and ends with
// status 0 on SIGTERM.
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

using hubwire::stringAt;
using hubwire::words;

class ManagerDaemon : public dovtest::Controller, public ::testing::WithParamInterface<Daemon> {
  protected:
    void SetUp() override {
        Controller::SetUp();
        const Daemon &d = GetParam();
        fs::create_directories("/usr/sbin/pavo/bin");
        fs::copy_file(d.built, d.installed, fs::copy_options::overwrite_existing);
        fs::permissions(d.installed, fs::perms(0755));
        std::ofstream(std::string(dov::kSubsysDir) + "/" + d.name)
            << "program=" << d.installed << "\nchannel=socket\n";
        ASSERT_TRUE(hub.listen());
        ASSERT_TRUE(rmtest::write_node_files(rmtest::database(
            {{d.name, 3}}, {{d.served, d.servedId, 3}, {"ZEL.Other", kOther, 3}})));
        start(d.name);
        Buffer announcement;
        ASSERT_TRUE(hub.read_announcement(&announcement, 20000))
            << "awaited the announcement on rmsrv; the daemon's log:\n"
            << log();
        ASSERT_TRUE(hub.connect(d.name, 0)) << hub.manager_path(d.name, 0);
        int32_t segment = 0;
        ASSERT_TRUE(hub.identify(&segment)) << "awaited the 0x2002 answer";
        pid = pid_of(d.name);
        ASSERT_GT(pid, 0);
    }
    void TearDown() override {
        ctl({"stop", GetParam().name});
        Controller::TearDown();
    }
    static std::string log() {
        return read_file(std::string(dov::kLogDir) + "/" + GetParam().name);
    }

    // Binds the class; the error record's offset in the answer through off.
    Buffer bind(uint16_t classId, uint32_t groupId, uint32_t *off) {
        EXPECT_TRUE(hub.send(hubwire::message({hubwire::group(
            {hubwire::rmcp()}, {hubwire::command(RMI_CMD_BIND_RCCP, words({1, classId}))}, 0,
            groupId)})));
        Buffer p;
        EXPECT_TRUE(hub.next_response(&p, 20000)) << "awaited the answer to the bind";
        *off = RMI_NO_OFFSET;
        if (p.size() < 48) return p;
        EXPECT_EQ(get16(p.data() + 40), classId);
        *off = get32(p.data() + 44);
        return p;
    }
    // The default text of an error record with its one argument put in.
    static std::string renderedAt(const Buffer &p, uint32_t off) {
        if (off == RMI_NO_OFFSET || off + RMI_ERROR_RECORD_MIN > p.size()) return "";
        rmi_error_data_t e;
        std::memcpy(&e, p.data() + off, sizeof e);
        std::string catalog = stringAt(p, e.cat_offset), text = stringAt(p, e.default_offset);
        if (e.arg_count != 1) return "arguments: " + std::to_string(e.arg_count);
        std::string argument = stringAt(p, get32(p.data() + off + 28 + 4));
        cu_error_t *error = nullptr;
        cu_pkg_error_1(&error, static_cast<int>(e.error_id), nullptr, catalog.c_str(),
                       static_cast<int>(e.msg_set), static_cast<int>(e.msg_num), text.c_str(),
                       argument.c_str());
        char *message = nullptr;
        cu_get_errmsg_1(error, &message);
        std::string s = message != nullptr ? message : "";
        cu_rel_errmsg_1(message);
        cu_rel_error_1(error);
        return s;
    }

    fakehub::FakeHubRM hub;
    int pid = 0;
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
