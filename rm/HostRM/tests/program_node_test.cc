// The program and network device classes end to end on a stand-alone node:
// hubd starts ZEL.HostRMd for a definition of ZEL.Program; the program's
// Processes follows a "sleep" the test starts and kills; the device classes
// hold the interfaces of the sandbox's network namespace. Events through
// hubd (registrations, match sets) are not part of these tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pv/testing/hub_client.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pv::testing::Attributes;
using pv::testing::text_attribute;

class HostClassesThroughHubd : public pv::testing::HubdManagerTest {
  protected:
    HostClassesThroughHubd()
        : HubdManagerTest(classes({"ZEL.Host", "ZEL.Program", "ZEL.EthernetDevice",
                                   "ZEL.TokenRingDevice", "ZEL.FDDIDevice", "ZEL.ATMDevice"})) {}
    void install() override {
        fs::create_directories("/var/pv/lck");  // the node's id generator lock
        ASSERT_EQ(std::system("ip link add eth7 type veth peer name tr0"), 0);
    }
    void TearDown() override {
        if (sleeper_ > 0) {
            kill(sleeper_, SIGKILL);
            waitpid(sleeper_, nullptr, 0);
        }
        HubdManagerTest::TearDown();
    }
    std::string processes(const pv_resource_handle_t &h) {
        Attributes a;
        std::string rc = hub_.query_d(h, {"Processes"}, &a);
        if (!rc.empty()) return rc;
        return a.count("Processes") != 0 ? a["Processes"].text : "no Processes";
    }
    pid_t sleeper_ = 0;
};

TEST_F(HostClassesThroughHubd, AProgramFollowsItsProcessesAndTheDevicesTheInterfaces) {
    sleeper_ = fork();
    ASSERT_GE(sleeper_, 0);
    if (sleeper_ == 0) {
        execlp("sleep", "sleep", "300", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_EQ(pv::testing::wait_program("sleep", true, 10000), "");

    pv_resource_handle_t program;
    ASSERT_EQ(
        hub_.define("ZEL.Program",
                    {text_attribute("Name", "sleepers"), text_attribute("ProgramName", "sleep")},
                    &program),
        "");
    Attributes p;
    ASSERT_EQ(hub_.query_p(program, {"Name", "ProgramName", "Origin", "NodeList"}, &p), "");
    EXPECT_EQ(p["ProgramName"].text, "sleep");
    EXPECT_EQ(p["Origin"].text, "1") << "defined by a client";
    EXPECT_EQ(p["NodeList"].text, "{1}");
    EXPECT_EQ(processes(program), "{1, 0, {" + std::to_string(sleeper_) + "}, {}}");

    kill(sleeper_, SIGKILL);
    ASSERT_EQ(waitpid(sleeper_, nullptr, 0), sleeper_);
    sleeper_ = 0;
    EXPECT_EQ(processes(program), "{0, 0, {}, {}}");

    for (const auto &[cls, name] : std::vector<std::pair<std::string, std::string>>{
             {"ZEL.EthernetDevice", "eth7"}, {"ZEL.TokenRingDevice", "tr0"}}) {
        SCOPED_TRACE(cls);
        std::vector<pv_resource_handle_t> devices;
        ASSERT_EQ(hub_.enumerate(cls, &devices), "");
        ASSERT_EQ(devices.size(), 1u);
        Attributes d;
        ASSERT_EQ(hub_.query_p(devices[0], {"Name"}, &d), "");
        EXPECT_EQ(d["Name"].text, name);
    }
    std::vector<pv_resource_handle_t> none;
    ASSERT_EQ(hub_.enumerate("ZEL.ATMDevice", &none), "");
    EXPECT_TRUE(none.empty());

    ASSERT_EQ(hub_.undefine(program), "");
    std::vector<pv_resource_handle_t> left;
    ASSERT_EQ(hub_.enumerate("ZEL.Program", &left), "");
    EXPECT_TRUE(left.empty());
}

}  // namespace
