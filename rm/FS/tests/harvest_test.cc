// The harvest over fixture sources and a store in memory: additions,
// changes and removals, a failing device, harvests racing each other, the
// schedule on a stepped clock, and deletion during a scheduled harvest.
#include <gtest/gtest.h>
#include <pv/testing/join.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fake_clock.h"
#include "fake_source.h"
#include "fs_harvest.h"

namespace {

using namespace std::chrono_literals;
using fstest::FakeSource;
using fstest::image;
using fstest::SuperBlock;

// The resource table and its resources, in memory.
class FakeStore : public FSHarvestStoreV1 {
  public:
    struct Resource {
        pv_resource_handle_t handle;
        std::vector<FSStoredValueV1> values;
    };
    // Guards the table and the counters, since harvests may call in from several threads. The two
    // hooks run without it, so a hook that blocks does not shut other callers out of the store.
    std::mutex m;
    std::vector<Resource> resources;
    int adds = 0, reports = 0, lastLists = 0;
    std::vector<std::vector<pv_resource_handle_t>> deletes;
    std::vector<std::vector<int>> sets;  // ids per setPraValues
    std::function<void()> onAdd, onLastList;
    std::uint32_t nextId = 1;

    std::vector<Row> lastList() override {
        // The hook comes before the lock and before the count: a listing whose hook throws leaves
        // lastLists as it was, which the schedule test relies on.
        if (onLastList) onLastList();
        std::lock_guard<std::mutex> l(m);
        ++lastLists;
        std::vector<Row> rows;
        for (const Resource &r : resources)
            rows.push_back({r.handle, r.values[FS_ATTR_NAME].text, r.values[FS_ATTR_DEV].text});
        return rows;
    }
    // Looks a row up by its Dev text. Without a match it returns false and leaves both outputs
    // untouched.
    bool rowValues(const std::string &device, pv_resource_handle_t *handle,
                   std::vector<FSStoredValueV1> *values) override {
        std::lock_guard<std::mutex> l(m);
        for (const Resource &r : resources) {
            if (r.values[FS_ATTR_DEV].text != device) continue;
            *handle = r.handle;
            *values = r.values;
            return true;
        }
        return false;
    }
    void addResource(const std::vector<rm_attribute_value> &values) override {
        if (onAdd) onAdd();
        std::lock_guard<std::mutex> l(m);
        ++adds;
        Resource r{};
        // Only id1 tells handles apart here; the rest stays zero. Numbers count up and are not
        // reused, so an unchanged id1 proves that a resource was kept and not deleted and added
        // again.
        r.handle.id.id1 = nextId++;
        // Values are indexed by attribute id, so the row needs its full size before write, whose
        // at() throws for an id beyond it.
        r.values.resize(FS_PERS_ATTR_COUNT);
        write(r, values);
        resources.push_back(r);
    }
    void deleteResources(const std::vector<pv_resource_handle_t> &handles) override {
        std::lock_guard<std::mutex> l(m);
        // Each call is recorded, even one with no handles, so an empty deletes means the harvest
        // did not call at all.
        deletes.push_back(handles);
        for (const pv_resource_handle_t &h : handles)
            std::erase_if(resources,
                          [&h](const Resource &r) { return r.handle.id.id1 == h.id.id1; });
    }
    void setPraValues(const pv_resource_handle_t &handle,
                      const std::vector<rm_attribute_value> &changes) override {
        std::lock_guard<std::mutex> l(m);
        // The ids are kept in the order given, and the tests compare them in that order.
        std::vector<int> ids;
        for (const rm_attribute_value &v : changes)
            ids.push_back(static_cast<int>(v.rm_attribute_id));
        sets.push_back(ids);
        for (Resource &r : resources)
            if (r.handle.id.id1 == handle.id.id1) write(r, changes);
    }
    void reportStates() override {
        std::lock_guard<std::mutex> l(m);
        ++reports;
    }
    // Takes no lock and returns a pointer into the vector, which a later addition or removal can
    // invalidate. Call it only while no harvest runs, and look the row up again after one.
    const Resource *byDevice(const std::string &device) {
        for (const Resource &r : resources)
            if (r.values[FS_ATTR_DEV].text == device) return &r;
        return nullptr;
    }

  private:
    // Marks each value given as present and leaves the others alone, which serves both a new row
    // and a partial change. Whatever is not a string is read as a 32-bit unsigned number.
    static void write(Resource &r, const std::vector<rm_attribute_value> &values) {
        for (const rm_attribute_value &v : values) {
            FSStoredValueV1 &s = r.values.at(v.rm_attribute_id);
            s.present = true;
            if (v.rm_data_type == PV_CHAR_PTR)
                s.text = v.rm_value.ptr_char;
            else
                s.number = v.rm_value.val_uint32;
        }
    }
};

class HarvestTest : public ::testing::Test {
  protected:
    FakeSource src;
    FakeStore store;
    FileSystemProbes probes{src, nullptr, nullptr, nullptr};
    // The tables exist but list nothing. That differs from a missing one, for which the source's
    // readLines returns false.
    void SetUp() override {
        src.files["/proc/partitions"] = {"major minor  #blocks  name"};
        src.files["/etc/fstab"] = {};
        src.files["/etc/mtab"] = {};
        src.files["/proc/mounts"] = {};
    }
    // Appends the line, so pop_back on the partition list takes away the partition added last. The
    // device's bytes stay in the source even then.
    void partition(const std::string &name, const SuperBlock &sb) {
        src.files["/proc/partitions"].push_back("   8   1   1000 " + name);
        src.devices["/dev/" + name] = image(sb);
    }
};

TEST_F(HarvestTest, AddsChangesAndRemovesByDevice) {
    partition("sda1", {});
    partition("sda2", {});
    src.files["/etc/fstab"] = {"/dev/sda1 /home ext2 defaults 1 2"};
    src.files["/etc/mtab"] = {"/dev/sda1 /home ext2 rw 0 0"};
    // 100 blocks of 4096 bytes are 409600 bytes, the 400 KiB expected as the size below.
    src.stats["/home"] = {4096, 100, 50, 40, 10, 5};
    // The same figures for the later mount point, so that the move to /srv changes no size and
    // MountDir is the only difference.
    src.stats["/srv"] = src.stats["/home"];
    FSHarvesterV1 h(probes, store, nullptr, nullptr);

    ASSERT_EQ(h.harvest(false), FS_OK);
    ASSERT_EQ(store.adds, 2);
    EXPECT_TRUE(store.deletes.empty());
    EXPECT_EQ(store.reports, 1);
    const FakeStore::Resource *home = store.byDevice("/dev/sda1");
    ASSERT_NE(home, nullptr);
    // The id is copied because home points into the store's vector and is not to be used after
    // further harvests.
    std::uint32_t homeId = home->handle.id.id1;
    EXPECT_EQ(home->values[FS_ATTR_NAME].text, "/home");
    EXPECT_EQ(home->values[FS_ATTR_SIZE].number, 400u);
    // Unmounted and new: its size is written as 0.
    EXPECT_TRUE(store.byDevice("/dev/sda2")->values[FS_ATTR_SIZE].present);

    // Nothing changed: nothing written.
    ASSERT_EQ(h.harvest(false), FS_OK);
    EXPECT_EQ(store.adds, 2);
    EXPECT_TRUE(store.sets.empty());

    // One super block field changes: only it is written back.
    src.devices["/dev/sda1"] = image({.mounts = 5});
    ASSERT_EQ(h.harvest(false), FS_OK);
    ASSERT_EQ(store.sets.size(), 1u);
    EXPECT_EQ(store.sets[0], std::vector<int>{FS_ATTR_MOUNT_COUNT});

    // Mounted elsewhere: MountDir moves, the resource and handle stay.
    src.files["/etc/mtab"] = {"/dev/sda1 /srv ext2 rw 0 0"};
    ASSERT_EQ(h.harvest(false), FS_OK);
    ASSERT_EQ(store.sets.size(), 2u);
    // The fstab still says /home, and Name is not among the changes.
    EXPECT_EQ(store.sets[1], std::vector<int>{FS_ATTR_MOUNT_DIR});
    EXPECT_EQ(store.byDevice("/dev/sda1")->handle.id.id1, homeId);

    // Unmounted after the first harvest: options empty, size kept.
    src.files["/etc/mtab"] = {};
    ASSERT_EQ(h.harvest(false), FS_OK);
    ASSERT_EQ(store.sets.size(), 3u);
    EXPECT_EQ(store.sets[2], (std::vector<int>{FS_ATTR_MOUNT_DIR, FS_ATTR_PERMISSIONS,
                                               FS_ATTR_NO_DEV, FS_ATTR_NO_SUID}));
    EXPECT_EQ(store.byDevice("/dev/sda1")->values[FS_ATTR_SIZE].number, 400u);

    // A vanished device: one delete with its handle.
    src.files["/proc/partitions"].pop_back();
    ASSERT_EQ(h.harvest(false), FS_OK);
    ASSERT_EQ(store.deletes.size(), 1u);
    ASSERT_EQ(store.deletes[0].size(), 1u);
    // The line popped was that of sda2, so the handle deleted must not be the one of sda1.
    EXPECT_NE(store.deletes[0][0].id.id1, homeId);
    EXPECT_EQ(store.resources.size(), 1u);

    // No partition list: the harvest ends before touching anything.
    src.files.erase("/proc/partitions");
    // A list that cannot be read must not pass for one in which every device vanished: neither the
    // reports nor the rows may change.
    int reports = store.reports;
    EXPECT_EQ(h.harvest(false), FS_CANNOT_OPEN);
    EXPECT_EQ(store.reports, reports);
    EXPECT_EQ(store.resources.size(), 1u);
}

TEST_F(HarvestTest, FailingDeviceStopsTheRemainingAdditions) {
    partition("sda1", {});
    src.unopenable.insert("/dev/sdc1");
    // This device can be read from the start, so its absence after the first harvest comes from
    // the failure of sdc1, listed before it.
    src.devices["/dev/sdd1"] = image({});
    src.files["/etc/fstab"] = {"/dev/sdc1 /c ext2 defaults 1 2", "/dev/sdd1 /d ext2 defaults 1 2"};
    FSHarvesterV1 h(probes, store, nullptr, nullptr);
    // The harvest still returns FS_OK: sda1 was added before the failure. The next one adds the
    // two others, 1 + 2 = 3.
    ASSERT_EQ(h.harvest(false), FS_OK);
    EXPECT_EQ(store.adds, 1);
    EXPECT_EQ(store.byDevice("/dev/sdd1"), nullptr);
    src.unopenable.clear();
    src.devices["/dev/sdc1"] = image({});
    ASSERT_EQ(h.harvest(false), FS_OK);
    EXPECT_EQ(store.adds, 3);
    EXPECT_NE(store.byDevice("/dev/sdd1"), nullptr);
}

// A refresh harvest beside another harvest adds a new device once: the
// second waits for the first, then finds the row.
TEST_F(HarvestTest, RacingHarvestsAddOnce) {
    partition("sda1", {});
    std::mutex m;
    std::condition_variable cv;
    int listing = 0;
    store.onLastList = [&] {
        std::lock_guard<std::mutex> l(m);
        ++listing;
        cv.notify_all();
    };
    // The first addition gives the other harvest time to list the table.
    store.onAdd = [&] {
        std::unique_lock<std::mutex> l(m);
        // With harvests that wait for each other the second cannot list yet, so this runs into its
        // 200 ms and goes on. Were they to overlap, the second would list the still empty table
        // here and add sda1 too, making adds 2.
        cv.wait_for(l, 200ms, [&] { return listing >= 2; });
    };
    FSHarvesterV1 h(probes, store, nullptr, nullptr);
    std::thread a([&] { h.harvest(false); });
    std::thread b([&] { h.harvest(false); });
    a.join();
    b.join();
    EXPECT_EQ(store.adds, 1);
    EXPECT_EQ(store.resources.size(), 1u);
}

TEST_F(HarvestTest, ScheduledHarvestRunsEvery600SecondsEvenAfterAnException) {
    rmftest::FakeClock clock(rmftest::ts(1000, 0), rmftest::ts(50000, 0));
    // Atomic because the hook reads it on the scheduler's thread as well as on this one.
    std::atomic<bool> fail{false};
    store.onLastList = [&] {
        if (fail) throw std::runtime_error("registry down");
    };
    FSHarvesterV1 h(probes, store, &clock, nullptr);
    // The scheduler has to be waiting on the clock before the harvest queues anything for it.
    ASSERT_TRUE(clock.awaitWaits(1));
    clock.settle([&] { EXPECT_EQ(h.harvest(true), FS_OK); });
    EXPECT_EQ(clock.deadline().tv_sec, 1000 + 600);
    EXPECT_EQ(store.lastLists, 1);

    fail = true;
    // The exception reaches a direct caller, yet the next harvest is queued all the same.
    clock.settle([&] { EXPECT_THROW(h.harvest(true), std::runtime_error); });
    EXPECT_EQ(store.lastLists, 1);
    // Both harvests left one due each; both run at 600 s and fail, and
    // each schedules its successor.
    clock.advance(600'000'000'000L);
    EXPECT_EQ(clock.deadline().tv_sec, 1000 + 2 * 600);
    fail = false;
    clock.advance(600'000'000'000L);
    {
        std::lock_guard<std::mutex> l(store.m);
        // One listing from the first harvest and two from the pair that ran at 2200 s. The failed
        // ones threw before they were counted: 1 + 0 + 2 = 3.
        EXPECT_EQ(store.lastLists, 3);
    }
    EXPECT_EQ(clock.deadline().tv_sec, 1000 + 3 * 600);
}

// A clock that jumps without waiting for the scheduler to go idle again
// (a scheduler being deleted never does).
class JumpClock : public RMScheduleClockV1 {
  public:
    timespec monotonicNow() override {
        std::lock_guard<std::mutex> l(m_);
        return mono_;
    }
    timespec wallNow() override {
        std::lock_guard<std::mutex> l(m_);
        return wall_;
    }
    // Ignores the deadline and sleeps until signalled, so it does not report a timeout; the caller
    // has to read the clock again to see that its time has come. The condition and mutex are noted
    // for jump, and m_ is released before sleeping so that the clock stays usable.
    int waitUntil(pthread_cond_t *cond, pthread_mutex_t *mutex, const timespec &) override {
        {
            std::lock_guard<std::mutex> l(m_);
            cond_ = cond;
            mutex_ = mutex;
            ++waits_;
        }
        waited_.notify_all();
        return pthread_cond_wait(cond, mutex);
    }
    // Counts waits since construction, not since the call; false after 10 s without enough of
    // them.
    bool awaitWaits(int n) {
        std::unique_lock<std::mutex> l(m_);
        return waited_.wait_for(l, 10s, [&] { return waits_ >= n; });
    }
    int waits() {
        std::lock_guard<std::mutex> l(m_);
        return waits_;
    }
    // Needs at least one earlier wait, as the pointers are null until then. They are copied out
    // first because waitUntil takes m_ while its caller holds the scheduler's mutex; locking that
    // mutex with m_ held would be the opposite order and could deadlock.
    void jump(time_t seconds) {
        pthread_mutex_t *mutex;
        pthread_cond_t *cond;
        {
            std::lock_guard<std::mutex> l(m_);
            mutex = mutex_;
            cond = cond_;
        }
        // waitUntil counts a wait just before it sleeps, still under this mutex. Taking it here
        // means the sleeper has really let go in pthread_cond_wait, so the broadcast is not lost.
        pthread_mutex_lock(mutex);
        {
            std::lock_guard<std::mutex> l(m_);
            mono_.tv_sec += seconds;
            wall_.tv_sec += seconds;
        }
        pthread_cond_broadcast(cond);
        pthread_mutex_unlock(mutex);
    }

  private:
    std::mutex m_;
    std::condition_variable waited_;
    timespec mono_{1000, 0}, wall_{50000, 0};
    pthread_cond_t *cond_ = nullptr;
    pthread_mutex_t *mutex_ = nullptr;
    int waits_ = 0;
};

// Deleting the harvester while a scheduled harvest runs waits for it.
TEST_F(HarvestTest, DeletionWaitsForARunningHarvest) {
    partition("sda1", {});
    JumpClock clock;
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, release = false;
    store.onLastList = [&] {
        std::unique_lock<std::mutex> l(m);
        inside = true;
        cv.notify_all();
        // Bounded, so that a test that fails before releasing the hook still ends.
        cv.wait_for(l, 10s, [&] { return release; });
    };
    auto *h = new FSHarvesterV1(probes, store, &clock, nullptr);
    ASSERT_TRUE(clock.awaitWaits(1));
    // Read after the idle first wait; otherwise that wait could be taken for the one that follows
    // the queueing.
    int waits = clock.waits();
    pv::testing::ScopedThread refresh([&] { h->harvest(true); },
                                      [&] {
                                          std::lock_guard<std::mutex> l(m);
                                          release = true;
                                          cv.notify_all();
                                      });
    {
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return inside; }));
        // Reset so that the next time inside is seen true it is the scheduled harvest's doing.
        inside = false;
        release = true;
    }
    cv.notify_all();
    // Joined before release is cleared, or the refresh could find it false again and stay in the
    // hook.
    refresh.join();
    {
        std::lock_guard<std::mutex> l(m);
        release = false;
    }
    // The scheduled harvest starts and blocks in the store.
    ASSERT_TRUE(clock.awaitWaits(waits + 1));
    clock.jump(600);
    {
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return inside; }));
    }
    std::atomic<bool> deleted{false};
    std::thread del([&] {
        delete h;
        deleted = true;
    });
    // Time for a deletion that does not wait to finish and be noticed. The hook holds the harvest
    // for up to 10 s, well beyond this pause.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(deleted);
    {
        std::lock_guard<std::mutex> l(m);
        release = true;
    }
    cv.notify_all();
    del.join();
    EXPECT_TRUE(deleted);
    // The refresh added sda1; the scheduled harvest found its row and added nothing.
    EXPECT_EQ(store.adds, 1);
}

}  // namespace
