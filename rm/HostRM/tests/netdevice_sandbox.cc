// The network device classes in this process, on the interfaces of the
// sandbox's own network namespace (veth, bridge and tun devices made by
// the test), the metrics library's copy of /proc/net/dev always fresh.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pv/testing/fakehub_rm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <pv/testing/rm_records.h>
#include "metrics_sys.h"
#include "netdevice_class.h"
#include "rm_fixture.h"

namespace {

using pv::testing::IdRec;
using pv::testing::Lines;
using pv::testing::Log;
using pv::testing::rendered;
using pv::testing::SimpleRec;

// Every copy of /proc/net/dev is older than a second.
class FreshSystem : public mti_system {
  public:
    // Each call moves the clock on by two seconds, past the one second for which the library keeps
    // a copy, so counters can be compared without waiting.
    int64_t monotonic_us() override { return now += 2000000; }
    int64_t now = 0;
};

// True only if the shell ran and the command ended with status 0. Steps joined with && stop at the
// first failure, so one result covers the chain.
bool sh(const std::string &command) { return std::system(command.c_str()) == 0; }

// Points at the running test's notes from SetUp to TearDown. The recording class uses it without a
// null check, so its sends must stay within that span.
Lines *gNotes = nullptr;

// Stands in for the class under test and overrides its two outgoing sends: each becomes a line in
// gNotes, so a test can check what was reported, in which order and in what batches.
class RecordingNetRccp : public NetDeviceRccp {
  public:
    using NetDeviceRccp::NetDeviceRccp;
    int sendUndefined(pv_resource_handle_t **, pv_uint32_t count) override {
        // One note per call with the size of its batch, which is what makes the batching visible.
        gNotes->add("undefined " + std::to_string(count));
        return 0;
    }

  protected:
    int sendDynValues(rm_attribute_value *values, pv_uint32_t count) override {
        // One note per value, not per call, so two attributes sent together still give two lines.
        for (pv_uint32_t i = 0; i < count; ++i)
            gNotes->add("class " + std::to_string(values[i].rm_attribute_id));
        return 0;
    }
};

class TestRmcp : public HostRMRmcp {
  public:
    TestRmcp() : HostRMRmcp("ZEL.HostRM", 1) {}
};

using ValueRec = pv::testing::ValuesKept<>;

struct ClassOf {
    const char *name;
    const RMAttrClassV1 *attrs;
    const char *prefix;
};
// Tests pick a class by its index here: 0 Ethernet, 1 token ring, 2 FDDI, 3 ATM. Reordering the
// rows would change what make(i) returns.
const ClassOf kClasses[] = {
    {"ZEL.EthernetDevice", &ethernetAttrs, "eth"},
    {"ZEL.TokenRingDevice", &tokenRingAttrs, "tr"},
    {"ZEL.FDDIDevice", &fddiAttrs, "fi"},
    {"ZEL.ATMDevice", &atmAttrs, "atm"},
};

class NetDevices : public ::testing::Test {
  protected:
    void SetUp() override {
        // Creating and deleting interfaces needs root, so the test stops here before it touches
        // anything.
        ASSERT_EQ(geteuid(), 0u) << "runs in the sandbox";
        // The database has to be written before the node is prepared and the manager started. It
        // gives ZEL.FDDIDevice the class id 5, which the first test finds again in the resource
        // handle.
        ASSERT_TRUE(rmtest::write_node_files(
            rmtest::database({{"ZEL.HostRM", 3}}, {{"ZEL.EthernetDevice", 3, 3},
                                                   {"ZEL.TokenRingDevice", 4, 3},
                                                   {"ZEL.FDDIDevice", 5, 3},
                                                   {"ZEL.ATMDevice", 6, 3}})));
        ASSERT_NO_FATAL_FAILURE(pv::testing::prepareNode(hub));
        // Set before the manager starts, so no class reads interfaces under the real clock.
        mti_set_sys(&fresh);
        gNotes = &notes;
        ASSERT_NO_FATAL_FAILURE(
            pv::testing::startManager(hub, rmcp, "ZEL.HostRM", [] { return new TestRmcp(); }));
    }
    void TearDown() override {
        // The manager goes first, while the fake system and the notes are still in place; a send
        // during its destruction would otherwise meet a null gNotes. After a failed SetUp rmcp may
        // be null, and deleting that does nothing.
        delete rmcp;
        mti_set_sys(nullptr);
        gNotes = nullptr;
    }
    // A failure to start is thrown as an exception; it becomes a test failure and a null result,
    // so callers check the pointer before using it.
    NetDeviceRccp *make(int i) {
        try {
            return new RecordingNetRccp(kClasses[i].name, RM_OBJECT_BASIC, rmcp, *kClasses[i].attrs,
                                        kClasses[i].prefix);
        } catch (const CErrorExceptionV1 &e) {
            ADD_FAILURE() << "the class did not start: " << rendered(e.getError());
            return nullptr;
        }
    }
    static Log names(NetDeviceRccp *c) {
        Log out;
        // The callback captures nothing, so the result list travels through the void pointer.
        // Returning 1 lets the enumeration go on to the next resource.
        c->enumerateRcps(
            [](void *t, RMRcpV1 *r, int) {
                static_cast<Log *>(t)->push_back(dynamic_cast<NetDeviceRcp *>(r)->getName());
                return 1;
            },
            &out);
        // Sorted, so the expected lists do not depend on the order in which resources are
        // enumerated.
        std::sort(out.begin(), out.end());
        return out;
    }
    static void watchClass(NetDeviceRccp *c) {
        ValueRec r;
        // Class attributes 0 and 1 are the ones that later appear as "class 0" and "class 1" in
        // the notes.
        rm_monitoring_data d[] = {{0, 0}, {1, 0}};
        c->startMonitoringClassAttrs(&r, d, 2);
    }
    static void refresh(NetDeviceRccp *c) {
        SimpleRec r;
        c->refreshConfig(&r);
        EXPECT_EQ(r.log, (Log{"ok"})) << "a harvest always answers success";
    }

    fakehub::FakeHubRM hub;
    FreshSystem fresh;
    Lines notes;
    TestRmcp *rmcp = nullptr;
};

TEST_F(NetDevices, EachClassHoldsItsPrefixAndAHarvestReportsOnlyWhatChanged) {
    // The names probe the prefix rule: "ethx" and "trunk" have no number after the prefix yet
    // belong to a class, while "at" is too short for "atm". A veth pair supplies two interfaces,
    // one for each of two classes.
    ASSERT_TRUE(
        sh("ip link add eth7 type veth peer name tr0 && ip link add fi1 type bridge && "
           "ip tuntap add atm3 mode tun && ip link add ethx type bridge && "
           "ip link add trunk type bridge && ip link add at type bridge"));
    NetDeviceRccp *classes[4];
    for (int i = 0; i < 4; ++i) ASSERT_NE(classes[i] = make(i), nullptr);
    EXPECT_EQ(names(classes[0]), (Log{"eth7", "ethx"}));
    EXPECT_EQ(names(classes[1]), (Log{"tr0", "trunk"})) << "any name that begins with tr";
    EXPECT_EQ(names(classes[2]), (Log{"fi1"}));
    EXPECT_EQ(names(classes[3]), (Log{"atm3"})) << "\"at\" is shorter than the prefix";

    NetDeviceRccp *fddi = classes[2];
    NetDeviceRcp *fi1 = fddi->findRcpByName("fi1");
    ASSERT_NE(fi1, nullptr);
    // Copied by value, because the resource it belongs to is removed further down and the handle
    // is then used to show that the lookup fails.
    pv_resource_handle_t handle = *fi1->getResourceHandle();
    // The low 13 bits of the header carry the class id, here the 5 given to ZEL.FDDIDevice in
    // SetUp.
    EXPECT_EQ(handle.header & 0x1fffu, 5u);
    EXPECT_EQ(handle.header & 0x4000u, 0u) << "location not significant";
    watchClass(fddi);
    // Empties the notes left by the start and the watch, so what follows comes from the harvest
    // alone.
    notes.take();
    refresh(fddi);
    EXPECT_TRUE(notes.take().empty()) << "nothing new, nothing lost";

    // One interface goes and another comes between two harvests, so a single refresh has to report
    // both.
    ASSERT_TRUE(sh("ip link del fi1 && ip link add fi2 type bridge"));
    refresh(fddi);
    EXPECT_EQ(notes.take(), (Log{"class 0", "class 1"}))
        << "one ResourceDefined, one ResourceUndefined; never bound: no undefined handle";
    EXPECT_EQ(names(fddi), (Log{"fi2"}));
    EXPECT_EQ(fddi->findRcpByHandle(&handle), nullptr);
    RMTableMetadata *m = fddi->getTable()->getMetadata(0);
    EXPECT_EQ(m->number_of_rows, 1) << "the vanished interface's row went too";
    // The metadata was handed out by the table and goes back to the same table.
    fddi->getTable()->freeMetadata(m);

    // A restart loads the rows and confirms them: same handles, no report.
    NetDeviceRcp *fi2 = fddi->findRcpByName("fi2");
    // Taken as a copy, since deleting the class below ends the resource that holds it.
    pv_resource_handle_t kept = *fi2->getResourceHandle();
    // Only the class object goes; the table rows stay, and make(2) builds a new class from them.
    delete fddi;
    fddi = make(2);
    ASSERT_NE(fddi, nullptr);
    ASSERT_NE(fddi->findRcpByHandle(&kept), nullptr);
    EXPECT_NE(fddi->findRcpByName("fi2")->getKernelHandle(), 0u);

    // Every set is refused as read-only.
    IdRec set;
    rm_attribute_value v;
    std::memset(&v, 0, sizeof v);
    v.rm_attribute_id = 1;
    v.rm_data_type = PV_CHAR_PTR;
    // The value field is a pointer to non-const char, so the literal needs the cast.
    v.rm_value.ptr_char = const_cast<char *>("Other");
    fddi->setClassAttributeValues(&set, &v, 1);
    // The same value is reused with only the id changed: attribute 1 was the class's DeviceFamily,
    // attribute 0 is the resource's Name.
    v.rm_attribute_id = 0;
    fddi->findRcpByName("fi2")->setAttributeValues(&set, &v, 1);
    // Each refused set leaves two entries with the error text in the first, so the messages are at
    // 0 and 2.
    ASSERT_EQ(set.log.size(), 4u);
    EXPECT_NE(set.log[0].find("2634-005 Attribute \"DeviceFamily\" is read-only"),
              std::string::npos)
        << set.log[0];
    EXPECT_NE(set.log[2].find("2634-005 Attribute \"Name\" is read-only"), std::string::npos)
        << set.log[2];
}

TEST_F(NetDevices, FortyBoundRemovalsAreNotifiedSixteenAtATime) {
    std::string make40;
    // Makes eth100 to eth139 in one shell command, joined with && so that one failure fails the
    // whole step.
    for (int i = 100; i < 140; ++i)
        make40 += (make40.empty() ? "" : " && ") + std::string("ip link add eth") +
                  std::to_string(i) + " type bridge";
    ASSERT_TRUE(sh(make40));
    NetDeviceRccp *eth = make(0);
    ASSERT_NE(eth, nullptr);
    ASSERT_EQ(names(eth).size(), 40u);
    // As bound by the library: a token of their own.
    static int token;
    // Only bound resources get an undefined notice, as the previous test shows for one never
    // bound. The token makes all forty count as bound; it is static, so its address stays valid
    // after this test.
    eth->enumerateRcps(
        [](void *, RMRcpV1 *r, int) {
            r->setLibraryToken(&token);
            return 1;
        },
        nullptr);
    std::string del40;
    for (int i = 100; i < 140; ++i)
        del40 += (del40.empty() ? "" : " && ") + std::string("ip link del eth") + std::to_string(i);
    ASSERT_TRUE(sh(del40));
    refresh(eth);
    // 40 = 16 + 16 + 8: two full batches and the rest. No class lines appear, because this test
    // does not watch the class attributes.
    EXPECT_EQ(notes.take(), (Log{"undefined 16", "undefined 16", "undefined 8"}));
    EXPECT_TRUE(names(eth).empty());
}

TEST_F(NetDevices, CountersAreReadFreshAndAVanishedInterfaceAnswersNone) {
    // Both ends of the pair must be up for eth7 to transmit, and the address gives the ping below
    // a route out through it.
    ASSERT_TRUE(
        sh("ip link add eth7 type veth peer name tr0 && ip link set eth7 up && "
           "ip link set tr0 up && ip addr add 10.9.9.1/24 dev eth7"));
    NetDeviceRccp *eth = make(0);
    ASSERT_NE(eth, nullptr);
    NetDeviceRcp *eth7 = eth->findRcpByName("eth7");
    ASSERT_NE(eth7, nullptr);
    // Starting the monitoring answers with current values, so calling it again serves as a fresh
    // reading. Ids 8 and 17 are counters and 0 is the Name.
    auto start = [&](ValueRec &r) {
        rm_monitoring_data d[] = {{8, 5}, {17, 5}, {0, 5}};
        eth7->startMonitoringResourceAttrs(&r, d, 3);
    };
    ValueRec before;
    start(before);
    ASSERT_NE(before.find(8), nullptr);
    ASSERT_NE(before.find(17), nullptr);
    EXPECT_EQ(before.find(8)->rm_value.val_int64, before.find(17)->rm_value.val_int64)
        << "one counter under two ids";
    ASSERT_NE(before.find(0), nullptr);
    // ARP requests for a neighbour that never answers go out of eth7.
    sh("ping -c 1 -W 1 10.9.9.2 > /dev/null 2>&1");
    ValueRec after;
    // The fresh clock makes this a new read of /proc/net/dev; a copy kept from the first start
    // would show no increase.
    start(after);
    ASSERT_NE(after.find(8), nullptr);
    EXPECT_GT(after.find(8)->rm_value.val_int64, before.find(8)->rm_value.val_int64);

    // No harvest follows, so the class still holds the resource although its interface is gone.
    ASSERT_TRUE(sh("ip link del eth7"));
    ValueRec gone;
    start(gone);
    // The name does not depend on the interface's counters, so it is still answered.
    EXPECT_NE(gone.find(0), nullptr);
    EXPECT_EQ(gone.find(8), nullptr) << "no counters from a record that was not filled";
    EXPECT_EQ(gone.find(17), nullptr);
    IdRec stop;
    // Ends the monitoring of the same three attributes that start() asked for.
    pv_uint32_t ids[] = {8, 17, 0};
    eth7->stopMonitoringResourceAttrs(&stop, ids, 3);
}

}  // namespace
