// ZEL.Host in this process: the manager over the real library and the fake
// hub, its scheduler and the class's monitor on stepped clocks, the system
// behind a replaceable object, and the class's notifications recorded.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pv/testing/fakehub_rm.h>
#include <pv/testing/join.h>

#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pv/testing/rm_records.h>
#include "fake_clock.h"
#include "host_class.h"
#include "rm_fixture.h"

namespace {

// Runs one host class and its single resource inside the test process and checks what they answer,
// store and send. The fixture enters a private UTS namespace, starts the manager and then builds
// the class, so the threads behind the scheduler see the test's own host name. A test asks the
// resource directly, or steps schedClock to let a scheduled harvest run. Results are read from
// three places: the response recorder, the class's table, and the notes shared with the recording
// resource. The host name call can be held open, which lets a test act in the middle of a harvest.
constexpr std::uint16_t kHostId = 1;
// Clock steps are in nanoseconds held in a long: 5 * kMs is 5000000, while 20 * kSecond is
// 20000000000 and needs a 64-bit long.
constexpr long kMs = 1000000L;
constexpr long kSecond = 1000000000L;

using pv::testing::IdRec;
using pv::testing::Lines;
using pv::testing::Log;
using pv::testing::rendered;

// Gives "id=value", with texts in quotes, so a whole notification compares as one string. A type
// outside the three cases shows only its type number, so comparing such a string does not check
// the value. A text value must not have a null pointer.
std::string valueText(const rm_attribute_value &v) {
    std::string s = std::to_string(v.rm_attribute_id) + "=";
    switch (v.rm_data_type) {
        case PV_UINT32:
            return s + std::to_string(v.rm_value.val_uint32);
        case PV_INT64:
            return s + std::to_string(v.rm_value.val_int64);
        case PV_CHAR_PTR:
            return s + "\"" + v.rm_value.ptr_char + "\"";
        default:
            return s + "type " + std::to_string(v.rm_data_type);
    }
}

// The values and errors one request was answered with, and the load
// averages and texts its pointer values held.
struct Answer : pv::testing::KeptValues {
    std::vector<double> loads;
    Log names;  // the texts, in order
};

class ValueRec : public pv::testing::ValuesKept<Answer> {
  public:
    // Keeps the values past the end of the call. Array elements and texts are copied into loads
    // and names, and the pointer is cleared in the local copy v, so nothing in got points into the
    // caller's data. The caller's own array is left as it was. Since loads has no ids, a test can
    // tell arrays apart only by asking for one at a time.
    int attributeValueResponse(rm_attribute_value *values, unsigned int count) override {
        for (unsigned int i = 0; i < count; ++i) {
            rm_attribute_value v = values[i];
            if (v.rm_data_type == PV_FLOAT64_ARRAY) {
                for (pv_uint32_t k = 0; k < v.rm_value.ptr_array->element_count; ++k)
                    loads.push_back(v.rm_value.ptr_array->elements[k].val_float64);
                v.rm_value.ptr_array = nullptr;
            }
            if (v.rm_data_type == PV_CHAR_PTR) {
                names.push_back(v.rm_value.ptr_char);
                v.rm_value.ptr_char = nullptr;
            }
            got.push_back(v);
        }
        return 0;
    }
};

// The host as the tests want it: the time of day of the scheduler's clock,
// a settable "now", and a host name call that can be held inside.
class TestSystem : public HostSystemV1 {
  public:
    explicit TestSystem(rmftest::FakeClock *clock) : itsClock(clock) {}
    // Counts the call before any hold, so a held harvest is already in callCount. The wait gives
    // up the mutex, which lets awaitInside and release in, and it ends after kBound even if nobody
    // releases it. The real name is fetched afterwards in either case.
    int hostName(char *buffer, std::size_t size) override {
        std::unique_lock<std::mutex> l(m);
        ++calls;
        if (hold) {
            inside = true;
            cv.notify_all();
            cv.wait_for(l, rmftest::kBound, [&] { return !hold; });
            inside = false;
        }
        return HostSystemV1::hostName(buffer, size);
    }
    // A constant time makes the up time exact: the tests expect precisely fixedNow minus the boot
    // time.
    pv_int64_t now() override { return fixedNow; }
    struct timespec wallNow() override {
        return itsClock->wallNow();
    }

    // False means that no call got inside within kBound. It has to be called before release,
    // because inside goes back to false once the held call moves on.
    bool awaitInside() {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, rmftest::kBound, [&] { return inside; });
    }
    void release() {
        std::lock_guard<std::mutex> l(m);
        hold = false;
        cv.notify_all();
    }
    int callCount() {
        std::lock_guard<std::mutex> l(m);
        return calls;
    }

    std::mutex m;
    std::condition_variable cv;
    bool hold = false, inside = false;
    int calls = 0;
    pv_int64_t fixedNow = 1800000000;

  private:
    rmftest::FakeClock *itsClock;
};

// A host resource whose notifications are recorded.
class RecordingHostRcp : public HostRcp {
  public:
    RecordingHostRcp(const pv_resource_handle_t *h, HostRccp *c, Lines *notes)
        : HostRcp(h, c), itsNotes(notes) {}

  protected:
    // Writes one line per value, not per call, so the tests see the order of the values but not
    // how they were grouped. The prefix separates persistent from dynamic ids, which both start at
    // 0.
    int sendPersChanges(rm_attribute_value *values, pv_uint32_t count) override {
        for (pv_uint32_t i = 0; i < count; ++i) itsNotes->add("pers " + valueText(values[i]));
        return 0;
    }
    int sendDynValues(rm_attribute_value *values, pv_uint32_t count) override {
        for (pv_uint32_t i = 0; i < count; ++i) itsNotes->add("dyn " + valueText(values[i]));
        return 0;
    }

  private:
    Lines *itsNotes;
};

// The class takes a plain function for making its resource, with no room for an extra argument, so
// the recorder reaches it through this global. It must be set before makeClass runs.
Lines *gNotes = nullptr;
HostRcp *recordingRcp(const pv_resource_handle_t *h, HostRccp *c) {
    return new RecordingHostRcp(h, c, gNotes);
}

// The host manager with its scheduler on the test's clock; reopenTree
// stands for a restart of the daemon as far as the registry goes.
class TestRmcp : public HostRMRmcp {
  public:
    // Swaps the base's scheduler while no class exists yet, so nothing can have been queued on the
    // one deleted here.
    explicit TestRmcp(RMScheduleClockV1 *clock) : HostRMRmcp("ZEL.HostRM", 1) {
        delete pItsScheduler;
        pItsScheduler = new RMScheduleV1(clock);
    }
    // The old tree is closed before the new one opens. The caller deletes the class first and
    // builds another afterwards, so no class object lives across the swap.
    void reopenTree() {
        delete pItsTree;
        pItsTree = new RMTreeV1(RMD_LOCAL_TREE);
    }
};

class HostClass : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "runs in the sandbox";
        // A host name of the test's own, shared by every thread made after.
        ASSERT_EQ(unshare(CLONE_NEWUTS), 0);
        // The class id written here is the one later found in the low 13 bits of the resource
        // handle.
        ASSERT_TRUE(rmtest::write_node_files(
            rmtest::database({{"ZEL.HostRM", 3}}, {{"ZEL.Host", kHostId, 3}})));
        ASSERT_NO_FATAL_FAILURE(pv::testing::prepareNode(hub));
        gNotes = &notes;
        ASSERT_NO_FATAL_FAILURE(pv::testing::startManager(
            hub, rmcp, "ZEL.HostRM", [this] { return new TestRmcp(&schedClock); }));
        ASSERT_NO_FATAL_FAILURE(makeClass());
    }
    // The notes pointer is cleared only after the manager is gone. The locale belongs to the whole
    // process, so it is set back for the next test.
    void TearDown() override {
        delete rmcp;
        gNotes = nullptr;
        setlocale(LC_ALL, "C");
    }
    // Turns a constructor exception into a fatal failure that shows the error's text. FAIL returns
    // at once, so rcp is not refreshed then, and callers wrap the call in ASSERT_NO_FATAL_FAILURE
    // to stop there too.
    void makeClass() {
        try {
            rccp = new HostRccp("ZEL.Host", RM_OBJECT_BASIC, rmcp, &system, &monitorClock,
                                recordingRcp);
        } catch (const CErrorExceptionV1 &e) {
            cu_error_t *error = e.getError();
            FAIL() << "the class did not start: " << rendered(error);
        }
        rcp = rccp->getHostRcp();
    }
    // The recorder lives only as long as this call, so the tests count on every response having
    // arrived by the time it returns.
    Answer start(std::vector<rm_monitoring_data> items) {
        ValueRec r;
        rcp->startMonitoringResourceAttrs(&r, items.data(), static_cast<pv_uint32_t>(items.size()));
        return r;
    }
    void stop(pv_uint32_t id) {
        IdRec r;
        rcp->stopMonitoringResourceAttrs(&r, &id, 1);
        EXPECT_EQ(r.log, (Log{"id " + std::to_string(id) + " ok", "complete"}));
    }
    Answer get(std::vector<pv_uint32_t> ids) {
        ValueRec r;
        rcp->getAttributeValues(&r, ids.data(), static_cast<pv_uint32_t>(ids.size()));
        return r;
    }
    // Reads the stored row itself, not an attribute response. The text comes back as a separate
    // allocation that is freed here, and a null value counts as an empty name.
    std::string name() {
        pv_value_t v{};
        rccp->getTable()->getFieldByIndex(0, "Name", &v);
        std::string s = v.ptr_char != nullptr ? v.ptr_char : "";
        std::free(v.ptr_char);
        return s;
    }
    // The count is copied out before the metadata is given back.
    pv_int32_t rows() {
        RMTableMetadata *m = rccp->getTable()->getMetadata(0);
        pv_int32_t n = m->number_of_rows;
        rccp->getTable()->freeMetadata(m);
        return n;
    }
    // Steps the scheduler's clock and waits until the pass the step caused
    // is over (the first settle may end with an earlier pass).
    void advance(long ns) {
        schedClock.advance(ns);
        schedClock.advance(0);
    }

    fakehub::FakeHubRM hub;
    rmftest::FakeClock schedClock{rmftest::ts(1000, 0), rmftest::ts(1700000000, 0)};
    // No test steps this clock, so time moves only for what is scheduled on schedClock.
    rmftest::FakeClock monitorClock{rmftest::ts(1000, 0), rmftest::ts(1700000000, 0)};
    // Holds a pointer to schedClock and is declared after it, so it is destroyed first.
    TestSystem system{&schedClock};
    Lines notes;
    TestRmcp *rmcp = nullptr;
    HostRccp *rccp = nullptr;
    HostRcp *rcp = nullptr;
};

TEST_F(HostClass, FirstUseMakesTheHostsRowAndARestartKeepsRowAndHandle) {
    // The row is there before any request: building the class made it.
    ASSERT_EQ(rows(), 1);
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    // The checks below index got by position, so they rely on answers in request order: got[3] is
    // id 4 and got[4] is id 5.
    Answer r = get({0, 1, 2, 4, 5});
    EXPECT_TRUE(r.errors.empty());
    ASSERT_EQ(r.got.size(), 5u);
    EXPECT_EQ(r.names, (Log{host}));
    EXPECT_EQ(valueText(r.got[2]), "2=2") << "the class makes variety 2";
    EXPECT_EQ(r.got[3].rm_value.val_uint32,
              static_cast<pv_uint32_t>(sysconf(_SC_NPROCESSORS_CONF)));
    EXPECT_EQ(r.got[4].rm_value.val_int64, getTotalRam());
    EXPECT_GT(r.got[4].rm_value.val_int64, 0);
    EXPECT_EQ(rcp->getVariety(), 2u);

    pv_value_t nodes{};
    rccp->getTable()->getFieldByIndex(0, "NodeList", &nodes);
    ASSERT_NE(nodes.ptr_array, nullptr);
    ASSERT_EQ(nodes.ptr_array->element_count, 1u);
    EXPECT_EQ(nodes.ptr_array->elements[0].val_uint32,
              static_cast<pv_uint32_t>(rmcp->getNodeNumber()));
    std::free(nodes.ptr_array);

    // A copy, because the resource it is read from does not outlive the class deleted below.
    const pv_resource_handle_t handle = *rcp->getResourceHandle();
    // The header word packs three things checked here: the class id in the low 13 bits, a flag at
    // 0x4000, and the node number in the upper 16 bits.
    EXPECT_EQ(handle.header & 0x1fffu, kHostId);
    EXPECT_NE(handle.header & 0x4000u, 0u) << "location significant";
    EXPECT_EQ(handle.header >> 16, static_cast<pv_uint32_t>(rmcp->getNodeNumber()));

    // The daemon goes and comes back: the row and its handle stay.
    delete rccp;
    rmcp->reopenTree();
    ASSERT_NO_FATAL_FAILURE(makeClass());
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(std::memcmp(rcp->getResourceHandle(), &handle, sizeof handle), 0);
    EXPECT_EQ(rcp->getVariety(), 2u);
}

TEST_F(HostClass, ComputeCpuSumGivesTheSharesSinceThePreviousComputation) {
    struct Case {
        const char *what;
        mt_cpu_times t;  // idle, user, system, nice
        // This is the order getCpuShares uses, which is not the order of the counters in t.
        double idle, nice, user, system;
    };
    // The cases run in order on one resource, each measured against the counters before it. The
    // first has zeros behind it: 300 idle of 500 ticks is 60 percent. Equal counters leave a total
    // of 0, which is reported as fully idle.
    for (const Case &c : {
             Case{"since boot", {300, 100, 50, 50}, 60.0, 10.0, 20.0, 10.0},
             Case{"no advance", {300, 100, 50, 50}, 100.0, 0.0, 0.0, 0.0},
             Case{"user only", {300, 200, 50, 50}, 0.0, 0.0, 100.0, 0.0},
             // The idle counter went back: its share counts nothing.
             Case{"idle went back", {100, 250, 100, 50}, 0.0, 0.0, 50.0, 50.0},
             Case{"from there", {200, 250, 100, 150}, 50.0, 50.0, 0.0, 0.0},
         }) {
        SCOPED_TRACE(c.what);
        rcp->computeCpuSum(&c.t);
        double idle, nice, user, system;
        rcp->getCpuShares(&idle, &nice, &user, &system);
        EXPECT_DOUBLE_EQ(idle, c.idle);
        EXPECT_DOUBLE_EQ(nice, c.nice);
        EXPECT_DOUBLE_EQ(user, c.user);
        EXPECT_DOUBLE_EQ(system, c.system);
    }
}

TEST_F(HostClass, StartReportsEveryComputedValueOfVarietyTwo) {
    std::vector<rm_monitoring_data> items;
    // Sixteen of these ids are answered; 33 and 1 are refused, and the refusals must not keep the
    // others from being reported.
    for (pv_uint32_t id : {3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15, 17, 18, 49, 50, 51, 33, 1})
        items.push_back({id, 5});
    Answer r = start(items);
    EXPECT_EQ(r.completed, 1);
    EXPECT_EQ(r.errors, (Log{"33 0x10015 2634-000 Attribute identifier is not valid.",
                             "1 0x10015 2634-000 Attribute identifier is not valid."}))
        << "attributes of variety 1 only";
    EXPECT_EQ(r.got.size(), 16u);

    const rm_attribute_value *up = r.find(51);
    ASSERT_NE(up, nullptr);
    ASSERT_GE(rccp->getBootTime(), 0);
    EXPECT_EQ(up->rm_value.val_int64, system.fixedNow - rccp->getBootTime());

    double shares = 0;
    for (pv_uint32_t id : {7, 8, 9, 10}) {
        ASSERT_NE(r.find(id), nullptr) << id;
        shares += r.find(id)->rm_value.val_float64;
    }
    EXPECT_NEAR(shares, 100.0, 1e-6) << "one computation for the four shares";

    const rm_attribute_value *total = r.find(3), *used = r.find(5), *free = r.find(6);
    ASSERT_TRUE(total && used && free);
    EXPECT_NEAR(used->rm_value.val_float64 + free->rm_value.val_float64, 100.0, 1e-9);
    // Whether swap exists depends on the machine. A total of 0 must give 0 and 100, not a division
    // by zero.
    if (total->rm_value.val_int64 == 0) {
        EXPECT_EQ(used->rm_value.val_float64, 0.0) << "no swap: nothing used";
        EXPECT_EQ(free->rm_value.val_float64, 100.0);
    }
    ASSERT_NE(r.find(11), nullptr);
    EXPECT_GE(r.find(11)->rm_value.val_int64, 0);
    EXPECT_LE(r.find(11)->rm_value.val_int64, 100);
    // LoadAverage is the only array asked for, so all the collected elements are its own.
    EXPECT_EQ(r.loads.size(), 3u) << "LoadAverage is an array of three";
}

TEST_F(HostClass, ARenameInAUtsNamespaceReachesNameAtTheNextHarvest) {
    std::string before = name();
    ValueRec enabled;
    pv_uint32_t nameId = 0;
    rcp->enablePersResourceAttrsNotification(&enabled, &nameId, 1);
    Answer first = start({{0, 5}});
    ASSERT_EQ(first.got.size(), 1u);
    // Persistent and dynamic attributes are numbered apart: id 0 was Name when notification was
    // enabled above, and here it is a dynamic value that goes from 0 to 1 with the rename.
    EXPECT_EQ(valueText(first.got[0]), "0=0");

    const char renamed[] = "pv-renamed-host";
    // Changes only the namespace entered in SetUp. Threads made after that share it, so the
    // harvest sees the new name.
    ASSERT_EQ(sethostname(renamed, sizeof renamed - 1), 0);
    EXPECT_EQ(name(), before) << "not before the harvest";
    advance(5 * kMs);
    EXPECT_EQ(name(), renamed);
    EXPECT_EQ(notes.take(), (Log{"pers 0=\"pv-renamed-host\"", "dyn 0=1"}));
    int calls = system.callCount();

    // The chain goes on every 20 s; nothing changed, nothing is sent.
    advance(20 * kSecond);
    // Proves that a harvest did run, so the empty notes below mean no change and not a missed
    // pass.
    EXPECT_EQ(system.callCount(), calls + 1);
    EXPECT_TRUE(notes.take().empty());
    stop(0);
}

TEST_F(HostClass, AStopDuringAHarvestEndsTheChain) {
    start({{0, 5}});
    {
        // The harvest reads hold on another thread, so it is set under the same mutex.
        std::lock_guard<std::mutex> l(system.m);
        system.hold = true;
    }
    int before = system.callCount();
    // The step's settle ends only once the held harvest is over.
    pv::testing::ScopedThread stepper([&] { schedClock.advance(5 * kMs); },
                                      [&] { system.release(); });
    ASSERT_TRUE(system.awaitInside()) << "awaited the harvest's host name call";
    // The harvest is still inside hostName here, so the stop has to take effect while a pass is
    // under way, before that pass could queue the next one.
    stop(0);
    system.release();
    stepper.join();
    schedClock.advance(0);
    EXPECT_EQ(system.callCount(), before + 1);
    // Two full periods, so that a pass queued in spite of the stop would show up in the count.
    advance(20 * kSecond);
    advance(20 * kSecond);
    EXPECT_EQ(system.callCount(), before + 1) << "no harvest after the stop";

    // A new start makes a new chain, and a second start keeps it alone.
    start({{0, 5}});
    // With two chains the 5 ms step would add two calls and give before + 3; one chain gives
    // before + 2.
    start({{0, 5}});
    advance(5 * kMs);
    EXPECT_EQ(system.callCount(), before + 2);
    advance(20 * kSecond);
    EXPECT_EQ(system.callCount(), before + 3) << "one chain";
    stop(0);
}

}  // namespace
