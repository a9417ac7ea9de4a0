// ZEL.FileSystem in this process: the manager over the real library and the
// fake hub, the class's tables in the node's registry, the node's file
// systems a fixture, the monitor and the harvest on stepped clocks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pv/testing/fakehub_rm.h>
#include <pv/testing/rm_records.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "class_description.h"
#include "class_support.h"
#include "fake_clock.h"
#include "fake_source.h"
#include "fs_class.h"
#include "rm_fixture.h"

namespace {

using classtest::Log;
using classtest::Notes;
using classtest::ValueRec;
using classtest::valuesText;
using fstest::image;

using SimpleRec = pv::testing::SimpleRecorder<classtest::Said>;

Notes notes;

class TestRcp : public FileSystemRcp {
  public:
    using FileSystemRcp::FileSystemRcp;

  protected:
    int sendPersChanges(rm_attribute_value *values, pv_uint32_t count) override {
        notes.add(valuesText("pers", values, count));
        return 0;
    }
    int sendDynValues(rm_attribute_value *values, pv_uint32_t count) override {
        notes.add(valuesText("dyn", values, count));
        return 0;
    }
};

FileSystemRcp *makeTestRcp(const pv_resource_handle_t *h, FileSystemRccp *c, unsigned int v) {
    return new TestRcp(h, c, v);
}

class TestClass : public FileSystemRccp {
  public:
    TestClass(RMRmcpV1 *rmcp, FSSourceV1 *src, RMScheduleClockV1 *mon, RMScheduleClockV1 *harv)
        : FileSystemRccp("ZEL.FileSystem", RM_OBJECT_BASIC, rmcp, src, mon, harv, makeTestRcp) {}

  protected:
    int sendDynValues(rm_attribute_value *values, pv_uint32_t count) override {
        notes.add(valuesText("class dyn", values, count));
        return 0;
    }
};

class FileSystemClass : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "runs in the sandbox";
        ASSERT_TRUE(rmtest::write_node_files(
            rmtest::database({{"ZEL.FSRM", 4}}, {{"ZEL.FileSystem", 7, 4}})));
        ASSERT_NO_FATAL_FAILURE(pv::testing::prepareNode(hub));
        ASSERT_NO_FATAL_FAILURE(startManager());
        rmcp->getTree()->deleteServerTable(fileSystemAttrs.classTable);
        rmcp->getTree()->deleteServerTable(fileSystemAttrs.resourceTable);
        src.files["/proc/partitions"] = {"major minor  #blocks  name", "   8 1 100 sda1",
                                         "   8 2 100 sda2"};
        src.devices["/dev/sda1"] = image({.mounts = 3});
        src.devices["/dev/sda2"] = image({});
        src.files["/etc/fstab"] = {"/dev/sda1 /home ext2 defaults 1 2"};
        src.files["/etc/mtab"] = {"/dev/sda1 /home ext2 rw 0 0"};
        src.files["/proc/mounts"] = {};
        src.stats["/home"] = {4096, 1000, 500, 400, 100, 25};
        notes.take();
    }
    void TearDown() override {
        delete rmcp;  // and with it the class
        setlocale(LC_ALL, "C");
    }
    void startManager() {
        pv::testing::startManager(hub, rmcp, "ZEL.FSRM",
                                  [] { return new FSrmRmcp("ZEL.FSRM", 1); });
    }
    void start() { rccp = new TestClass(rmcp, &src, &monitorClock, &harvestClock); }
    FileSystemRcp *byDevice(const std::string &device) {
        pv_resource_handle_t h;
        std::vector<FSStoredValueV1> row;
        if (!rccp->rowValues(device, &h, &row)) return nullptr;
        return static_cast<FileSystemRcp *>(rccp->findRcpByHandle(&h));
    }
    Log get(FileSystemRcp *rcp, std::vector<pv_uint32_t> ids) {
        ValueRec r;
        rcp->getAttributeValues(&r, ids.data(), static_cast<pv_uint32_t>(ids.size()));
        return r.log;
    }
    Log startMonitoring(FileSystemRcp *rcp, std::vector<rm_monitoring_data> items) {
        ValueRec r;
        rcp->startMonitoringResourceAttrs(&r, items.data(), static_cast<pv_uint32_t>(items.size()));
        return r.log;
    }

    fakehub::FakeHubRM hub;
    FSrmRmcp *rmcp = nullptr;
    TestClass *rccp = nullptr;
    fstest::FakeSource src;
    rmftest::FakeClock monitorClock{rmftest::ts(1000, 0), rmftest::ts(50000, 0)};
    rmftest::FakeClock harvestClock{rmftest::ts(1000, 0), rmftest::ts(50000, 0)};
};

TEST_F(FileSystemClass, FirstHarvestMakesOneResourcePerDevice) {
    start();
    EXPECT_EQ(rccp->lastList().size(), 2u);
    FileSystemRcp *home = byDevice("/dev/sda1");
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(home->getVariety(), 3u);
    EXPECT_EQ(get(home, {FS_ATTR_NAME, FS_ATTR_DEV, FS_ATTR_MOUNT_COUNT, FS_ATTR_SIZE,
                         FS_ATTR_PERMISSIONS, FS_ATTR_VARIETY}),
              (Log{"values 1=\"/home\"", "values 7=\"/dev/sda1\"", "values 24=3", "values 14=4000",
                   "values 11=\"rw\"", "values 2=3", "complete"}));
    // Frag and AgBlkSize belong to other file system kinds.
    EXPECT_EQ(get(home, {15, 20, FS_ATTR_NAME}),
              (Log{"error 15 0x10015", "error 20 0x10015", "values 1=\"/home\"", "complete"}));
    // The first harvest scheduled the next one 600 s ahead. The scheduler
    // may have waited once before that with nothing queued (a far
    // deadline): the wait that counts is the one after the queueing.
    ASSERT_TRUE(harvestClock.awaitWaits(1));
    for (int i = 0; i < 10000 && harvestClock.deadline().tv_sec != 1000 + 600; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(harvestClock.deadline().tv_sec, 1000 + 600);
    // A class bound again finds its rows: the same handles.
    pv_resource_handle_t before = *home->getResourceHandle();
    delete rmcp;
    rmcp = nullptr;
    ASSERT_NO_FATAL_FAILURE(startManager());
    start();
    home = byDevice("/dev/sda1");
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(std::memcmp(home->getResourceHandle(), &before, sizeof before), 0);
    EXPECT_EQ(rccp->lastList().size(), 2u);
}

TEST_F(FileSystemClass, DynamicValuesFollowTheMountTables) {
    start();
    FileSystemRcp *home = byDevice("/dev/sda1");
    FileSystemRcp *other = byDevice("/dev/sda2");
    ASSERT_NE(other, nullptr);
    // States poll every 10 s whatever the client asked.
    monitorClock.settle([&] {
        EXPECT_EQ(startMonitoring(other, {{1, 60}, {2, 60}}), (Log{"values 1=2 2=0", "complete"}));
    });
    EXPECT_EQ(monitorClock.deadline().tv_sec, 1000 + 10);
    // (OpState of the mounted one is not monitored: a 1 below is the other's.)
    EXPECT_EQ(startMonitoring(home, {{2, 60}, {3, 60}}), (Log{"values 2=56 3=75", "complete"}));
    // Mounted now: OpState 1 at the next poll.
    src.files["/etc/mtab"].push_back("/dev/sda2 /data ext2 rw 0 0");
    src.stats["/data"] = {4096, 100, 10, 10, 10, 10};
    notes.take();
    // The monitor may still be taking the registrations in: step on until
    // a poll came (bounded).
    bool online = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !online && std::chrono::steady_clock::now() < end;) {
        monitorClock.advance(10'000'000'000L);
        Log seen = notes.take();
        online = std::find(seen.begin(), seen.end(), "dyn 1=1") != seen.end();
    }
    EXPECT_TRUE(online) << "awaited OpState 1 of the mounted file system";
}

TEST_F(FileSystemClass, HarvestWritesBackReportsAndRemoves) {
    start();
    FileSystemRcp *home = byDevice("/dev/sda1");
    ASSERT_NE(home, nullptr);
    {
        ValueRec r;
        rm_monitoring_data item{0, 60};
        home->startMonitoringResourceAttrs(&r, &item, 1);
        EXPECT_EQ(r.log, (Log{"values 0=0", "complete"}));
        pv_uint32_t id = FS_ATTR_MOUNT_COUNT;
        ValueRec e;
        home->enablePersResourceAttrsNotification(&e, &id, 1);
        EXPECT_EQ(e.log, (Log{"values 24=3", "complete"}));
        rm_monitoring_data undefined{1, 0};
        ValueRec c;
        rccp->startMonitoringClassAttrs(&c, &undefined, 1);
    }
    notes.take();
    // A changed mount count: written back, notified, ConfigChanged 1 once.
    src.devices["/dev/sda1"] = image({.mounts = 4});
    SimpleRec refresh;
    rccp->refreshConfig(&refresh);
    EXPECT_EQ(refresh.log, Log{"simple ok"});
    EXPECT_EQ(get(home, {FS_ATTR_MOUNT_COUNT}), (Log{"values 24=4", "complete"}));
    EXPECT_EQ(notes.take(), (Log{"pers 24=4", "dyn 0=1", "dyn 0=0"}));
    // A vanished device: its resource goes, ResourceUndefined once.
    src.files["/proc/partitions"].pop_back();
    rccp->refreshConfig(&refresh);
    EXPECT_EQ(byDevice("/dev/sda2"), nullptr);
    EXPECT_EQ(rccp->lastList().size(), 1u);
    Log seen = notes.take();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "class dyn 1=none"), 1) << seen.size();
    // Every set is refused; the row stays.
    {
        pv::testing::IdRecorder<classtest::Said> r;
        rm_attribute_value v[2] = {};
        v[0].rm_attribute_id = FS_ATTR_NAME;
        v[0].rm_data_type = PV_CHAR_PTR;
        v[0].rm_value.ptr_char = const_cast<char *>("/x");
        v[1].rm_attribute_id = 15;
        v[1].rm_data_type = PV_UINT32;
        home->setAttributeValues(&r, v, 2);
        EXPECT_EQ(r.log, (Log{"15 0x10015", "1 0x10005", "complete"}));
    }
    EXPECT_EQ(get(home, {FS_ATTR_NAME}), (Log{"values 1=\"/home\"", "complete"}));
}

// The class description that cdefgen turns into the fragment says what the
// class's tables say.
TEST(ClassDescription, MatchesTheTables) {
    EXPECT_EQ(classdesc::read(CLASS_DESCRIPTION), classdesc::tables(fileSystemAttrs, true));
}

}  // namespace
