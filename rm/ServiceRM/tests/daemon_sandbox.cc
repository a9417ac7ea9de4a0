// ZEL.ServiceRMd itself, installed and started under the controller
// stand-in and served by the scripted fake hub: it registers, makes its
// two classes at start-up, answers a bind of a class it does not serve,
// runs the diagnostics program once per start, ends with status 0 on
// SIGTERM, and reports the definition and undefinition of its resources
// to the hub as the class's dynamic attributes.
#include <signal.h>
#include <sys/stat.h>

#include <pv/testing/manager_daemon.h>

#include <filesystem>
#include <fstream>

#include <pv/pmsg_value.h>

#include "diagnostics_standin.h"
#include "node_value.h"
#include "pv/testing/node.h"
#include "rm_fixture.h"

namespace {

namespace fs = std::filesystem;
using fakehub::Buffer;
using hubwire::get16;
using hubwire::get32;
using hubwire::put32;
using ::testing::HasSubstr;

const std::string kName = "ZEL.ServiceRM";
constexpr uint16_t kServiceEvent = 19, kVnt = 20, kOther = 22;

using hubwire::stringAt;
using hubwire::words;

class ServiceDaemon : public pv::testing::ManagerDaemonTest {
  protected:
    ServiceDaemon() : ManagerDaemonTest({kName, SERVICERMD, "/usr/sbin/pavo/bin/ZEL.ServiceRMd"}) {}
    // productClasses: the node's database of the two classes as the build
    // describes them; else hand-made classes with a third one.
    void startDaemon(bool productClasses = false) {
        if (productClasses) {
            pv::testing::NodeConfig config = pv::testing::NodeConfig::standalone();
            config.classes = {"ZEL.ServiceEvent", "ZEL.Vnt"};
            pv::testing::Node node(config);
            ASSERT_NO_THROW(node.write_cluster_files());
            ASSERT_NO_THROW(node.build_class_database());
            // What hubd makes at its start, which this node has none of.
            fs::create_directories("/var/pv/XK/lck/mc");
        } else {
            ASSERT_TRUE(rmtest::write_node_files(
                rmtest::database({{kName, 3}}, {{"ZEL.ServiceEvent", kServiceEvent, 3},
                                                {"ZEL.Vnt", kVnt, 3},
                                                {"ZEL.Other", kOther, 3}})));
        }
        ASSERT_NO_FATAL_FAILURE(start_daemon());
    }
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
    expect_end(0);
}

// A define of ZEL.ServiceEvent as hubd sends it: CallHomeCandidate and a
// Nodes value in the command's value area.
Buffer defineCommand(NodeValue &n) {
    struct Value {
        pv_data_type_t type;
        pv_uint32_t pad;
        pv_value_t value;
    } values[2] = {};
    values[0].type = PV_CHAR_PTR;
    values[0].value.ptr_char = const_cast<char *>("No");
    values[1].type = PV_SD_PTR_ARRAY;
    values[1].value.ptr_array = n.nodes;
    pv_pmsg_len_t size = 0;
    pv_uint32_t done = 0;
    EXPECT_EQ(pv_pmsg_size_conv_protocol_values_1(1, 0, PV_UNKNOWN, 2, values, sizeof(Value),
                                                  offsetof(Value, value), offsetof(Value, type),
                                                  &size, &done),
              0);
    const uint32_t fixed = 40 + 16 * 2;
    Buffer c(fixed + size, 0);
    put32(c.data() + 8, fixed);
    put32(c.data() + 12, size);
    put32(c.data() + 16, PV_SD_PTR);
    put32(c.data() + 24, RMI_NO_OFFSET);  // no options
    put32(c.data() + 32, 2);
    const uint32_t ids[2] = {6, 14};  // CallHomeCandidate, Nodes
    for (int i = 0; i < 2; ++i) {
        put32(c.data() + 36 + 16 * i, ids[i]);
        put32(c.data() + 40 + 16 * i, values[i].type);
    }
    pv_pmsg_off_t at = 0;
    EXPECT_EQ(pv_pmsg_build_conv_protocol_values_1(
                  nullptr, 0, PV_UNKNOWN, 2, values, sizeof(Value), offsetof(Value, value),
                  offsetof(Value, type), c.data() + 36, 16, 8, c.data() + fixed, size, &at, &done),
              0);
    return hubwire::command(RMI_CMD_DEFINE_RSRC, Buffer(c.begin() + 8, c.end()));
}

// The ids that a 0x2005 notification carries.
std::vector<uint32_t> reportedIds(const Buffer &p) {
    std::vector<uint32_t> ids;
    if (p.size() < sizeof(rmi_notify_attrs_t)) return ids;
    uint32_t n = get32(p.data() + offsetof(rmi_notify_attrs_t, count));
    for (uint32_t i = 0; i < n && sizeof(rmi_notify_attrs_t) + 16 * (i + 1) <= p.size(); ++i)
        ids.push_back(get32(p.data() + sizeof(rmi_notify_attrs_t) + 16 * i));
    return ids;
}

TEST_F(ServiceDaemon, ReportsDefinedAndUndefinedResourcesWhileWatched) {
    ASSERT_NO_FATAL_FAILURE(startDaemon(true));
    uint32_t off = 0;
    bind(kServiceEvent, 0x51, &off);
    auto send = [&](Buffer command, uint32_t group) {
        return hub.send(hubwire::message(
            {hubwire::group({hubwire::rccp(kServiceEvent)}, {command}, 0, group)}));
    };
    auto watch = [&](uint32_t id, uint32_t group) {
        // kind, count, then {interval, attribute id}
        ASSERT_TRUE(send(hubwire::command(RMI_CMD_START_MONITOR, words({1, 1, 10, id})), group));
        Buffer p;
        ASSERT_TRUE(hub.next_response(&p)) << "awaited the start of monitoring";
    };
    ASSERT_NO_FATAL_FAILURE(watch(0, 0x61));  // ResourceDefined

    NodeValue event("B1000001");
    ASSERT_TRUE(send(defineCommand(event), 0x62));
    Buffer p;
    ASSERT_TRUE(hub.next_response(&p)) << "awaited the define";
    ASSERT_GE(p.size(), 64u);
    EXPECT_EQ(get32(p.data() + 60), RMI_NO_OFFSET) << "defined without error";
    Buffer handle(p.begin() + 40, p.begin() + 60);
    ASSERT_TRUE(hub.next_notification(RMI_NOTIFY_DYN_ATTRS_MODIFIED, &p))
        << "awaited ResourceDefined";
    EXPECT_EQ(reportedIds(p), std::vector<uint32_t>{0});

    // ResourceUndefined is reported only once it is watched too.
    ASSERT_NO_FATAL_FAILURE(watch(1, 0x63));
    Buffer undefine = words({RMI_NO_OFFSET, 0, PV_SD_PTR, 0, RMI_NO_OFFSET, 0, 1});
    undefine.insert(undefine.end(), handle.begin(), handle.end());
    ASSERT_TRUE(send(hubwire::command(RMI_CMD_UNDEFINE_RSRCS, undefine), 0x64));
    ASSERT_TRUE(hub.next_response(&p)) << "awaited the undefine";
    ASSERT_TRUE(hub.next_notification(RMI_NOTIFY_DYN_ATTRS_MODIFIED, &p))
        << "awaited ResourceUndefined";
    EXPECT_EQ(reportedIds(p), std::vector<uint32_t>{1});
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(hub.sees_eof(20000));
}

TEST_F(ServiceDaemon, RunsTheDiagnosticsProgramOncePerStart) {
    installDiagnostics();
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    EXPECT_EQ(diagnosticsRunsReaching(1), 1) << "awaited the first run";
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_TRUE(hub.sees_eof(20000));
    ended();
    hub.close();
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    EXPECT_EQ(diagnosticsRunsReaching(2), 2) << "awaited the second run";
    std::ifstream runs("/var/pv/standin/diagServiceEvent/runs");
    std::string line;
    std::getline(runs, line);
    EXPECT_EQ(line, kDiagnostics + " ") << "run with its path alone";
}

}  // namespace
