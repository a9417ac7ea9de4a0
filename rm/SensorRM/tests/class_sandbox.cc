// ZEL.Sensor in this process: the manager over the real library and the
// fake hub, the class's tables in the node's registry, commands run as
// users made in the sandbox's own /etc, the monitor on a stepped clock.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pv/testing/fakehub_rm.h>
#include <pv/testing/join.h>
#include <pv/testing/rm_records.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "class_description.h"
#include "class_support.h"
#include "fake_clock.h"
#include "rm_fixture.h"
#include "sandbox_users.h"
#include "sensor_class.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using classtest::Log;
using classtest::Notes;
using classtest::rendered;
using classtest::ValueRec;
using classtest::valuesText;

// Definitions and undefinitions answer with the error's message alone.
struct Message : pv::testing::Style<Message> {
    static std::string error(cu_error_t *e) { return rendered(e); }
};
using DefineRec = pv::testing::DefineRecorder<Message>;
using UndefineRec = pv::testing::HandleAnswersRecorder<Message>;

Notes notes;

class TestRcp : public SensorRcp {
  public:
    using SensorRcp::SensorRcp;

  protected:
    int sendDynValues(rm_attribute_value *values, pv_uint32_t count) override {
        notes.add(valuesText(getName(), values, count));
        return 0;
    }
};

SensorRcp *makeTestRcp(const pv_resource_handle_t *h, SensorRccp *c, const SensorDefinitionV1 &d) {
    return new TestRcp(h, c, d);
}

class TestClass : public SensorRccp {
  public:
    TestClass(RMRmcpV1 *rmcp, RMScheduleClockV1 *clock, SensorTimerV1 *timer)
        : SensorRccp("ZEL.Sensor", RM_OBJECT_BASIC, rmcp, clock, timer, makeTestRcp) {}

  protected:
    int sendDynValues(rm_attribute_value *values, pv_uint32_t count) override {
        notes.add(valuesText("class", values, count));
        return 0;
    }
};

// The limits of the runs pass only when the test lets them (open), or
// after 20 s, which counts as a limit passed all the same; the grace and
// repeat times of the signals pass at once.
class GateTimer : public SensorTimerV1 {
  public:
    bool expired(std::unique_lock<std::mutex> &lock, std::condition_variable &cond,
                 const bool &done, unsigned seconds) override {
        if (seconds < kSensorMinLimit) {
            cond.wait_for(lock, 1ms);
            return !done;
        }
        for (auto end = std::chrono::steady_clock::now() + 20s;;) {
            if (done) return false;
            if (opened_.exchange(false) || std::chrono::steady_clock::now() >= end) break;
            cond.wait_for(lock, 10ms);
        }
        ++passed_;
        return true;
    }
    void open() { opened_ = true; }
    int passed() const { return passed_; }

  private:
    std::atomic<bool> opened_{false};
    std::atomic<int> passed_{0};
};

// One attribute value of a definition.
struct Attr {
    pv_uint32_t id;
    pv_data_type_t type;
    std::string text;
    pv_uint32_t number = 0;
    std::vector<pv_uint32_t> nodes = {};
};
Attr text(pv_uint32_t id, std::string s) { return {id, PV_CHAR_PTR, std::move(s)}; }
Attr number(pv_uint32_t id, pv_uint32_t n) { return {id, PV_UINT32, "", n}; }
Attr nodes(std::vector<pv_uint32_t> n) { return {3, PV_UINT32_ARRAY, "", 0, std::move(n)}; }

class SensorClass : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ready_ = users_.make("sensorc", 4352, "pvsensor:x:4352:4352::HOME:/bin/sh\n",
                             "pvsensor:x:4352:\n");
        home_ = users_.home();
    }
    static void TearDownTestSuite() { users_.remove(); }
    void SetUp() override {
        if (!ready_) GTEST_SKIP() << "needs the sandbox as root";
        ASSERT_TRUE(rmtest::write_node_files(
            rmtest::database({{"ZEL.SensorRM", 5}}, {{"ZEL.Sensor", 8, 5}})));
        ASSERT_NO_FATAL_FAILURE(pv::testing::prepareNode(hub));
        ASSERT_NO_FATAL_FAILURE(pv::testing::startManager(
            hub, rmcp, "ZEL.SensorRM", [] { return new SensorRMRmcp("ZEL.SensorRM", 1); }));
        rmcp->getTree()->deleteServerTable(sensorAttrs.classTable);
        rmcp->getTree()->deleteServerTable(sensorAttrs.resourceTable);
        rccp = new TestClass(rmcp, &clock, &timer);
        node = static_cast<pv_uint32_t>(rmcp->getNodeNumber());
        notes.take();
    }
    void TearDown() override {
        delete rmcp;
        setlocale(LC_ALL, "C");
    }
    struct Defined {
        pv_resource_handle_t handle;
        std::string text;
    };
    Defined define(const std::vector<Attr> &attrs) {
        std::vector<rm_attribute_value> values;
        std::vector<pv_array_t *> arrays;
        for (const Attr &a : attrs) {
            rm_attribute_value v{};
            v.rm_attribute_id = a.id;
            v.rm_data_type = a.type;
            if (a.type == PV_CHAR_PTR) v.rm_value.ptr_char = const_cast<char *>(a.text.c_str());
            if (a.type == PV_UINT32) v.rm_value.val_uint32 = a.number;
            if (a.type == PV_UINT32_ARRAY) {
                arrays.push_back(RMMakeArrayV1(
                    PV_UINT32_ARRAY, static_cast<unsigned>(a.nodes.size()), a.nodes.data()));
                v.rm_value.ptr_array = arrays.back();
            }
            values.push_back(v);
        }
        DefineRec r;
        rccp->defineResource(&r, nullptr, values.data(), static_cast<pv_uint32_t>(values.size()));
        for (pv_array_t *a : arrays) std::free(a);
        return {r.handle, r.text};
    }
    SensorRcp *sensor(const std::string &name, const std::string &command, pv_uint32_t eev = 1) {
        Defined r = define(
            {text(1, name), text(4, command), number(6, 10), text(5, "pvsensor"), number(8, eev)});
        EXPECT_EQ(r.text, "ok");
        return static_cast<SensorRcp *>(rccp->findRcpByHandle(&r.handle));
    }
    Log monitor(SensorRcp *s, std::vector<pv_uint32_t> ids) {
        std::vector<rm_monitoring_data> items;
        for (pv_uint32_t id : ids) items.push_back({id, 60});
        ValueRec r;
        s->startMonitoringResourceAttrs(&r, items.data(), static_cast<pv_uint32_t>(items.size()));
        return r.log;
    }
    pv_int32_t rows() {
        RMTableMetadata *m = rccp->getTable()->getMetadata(0);
        pv_int32_t n = m->number_of_rows;
        rccp->getTable()->freeMetadata(m);
        return n;
    }
    // Steps the clock a refresh interval at a time until done (at most 10 s).
    template <class F>
    bool until(F done) {
        for (auto end = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < end;) {
            if (done()) return true;
            clock.advance(10'000'000'000L);
            std::this_thread::sleep_for(20ms);
        }
        return done();
    }
    static auto noted(const std::string &line) {
        return [line] {
            std::lock_guard<std::mutex> l(notes.m);
            return std::find(notes.log.begin(), notes.log.end(), line) != notes.log.end();
        };
    }
    void write(const std::string &file, const std::string &content) {
        std::ofstream(file, std::ios::trunc) << content;
        chmod(file.c_str(), 0644);
    }

    static inline sensortest::SandboxUsers users_;
    static inline bool ready_ = false;
    static inline std::string home_;
    fakehub::FakeHubRM hub;
    SensorRMRmcp *rmcp = nullptr;
    TestClass *rccp = nullptr;
    pv_uint32_t node = 0;
    rmftest::FakeClock clock{rmftest::ts(1000, 0), rmftest::ts(50000, 0)};
    GateTimer timer;
};

TEST_F(SensorClass, DefinitionChecks) {
    std::vector<Attr> base = {text(1, "s"), text(4, "true"), number(6, 10)};
    auto with = [&](std::vector<Attr> extra, std::vector<Attr> from) {
        for (Attr &a : extra) from.push_back(a);
        return from;
    };
    struct Case {
        std::vector<Attr> attrs;
        const char *message;  // the message id the answer begins with, or ok
    } cases[] = {
        {{text(1, "a\tb"), text(4, "true"), number(6, 10)}, "2633-010"},
        {{text(1, "\x01"), text(4, "true"), number(6, 10)}, "2633-010"},
        {{text(1, ""), text(4, "true"), number(6, 10)}, "2633-011"},
        {{text(1, "s"), text(4, ""), number(6, 10)}, "2633-013"},
        {{text(1, "s"), text(4, "a\tb"), number(6, 10)}, "2633-013"},
        {{text(1, "s"), text(4, "true"), number(6, 9)}, "2633-015"},
        {with({number(8, 3)}, base), "2633-014"},
        {with({text(5, "pvnouser")}, base), "2633-016"},
        {with({number(2, 1)}, base), "2633-001"},
        {with({nodes({node, node + 1})}, base), "2610-815"},
        {with({nodes({node + 1})}, base), "2610-815"},
        {{text(1, "s"), text(4, "true")}, "2633-008"},
        {with({text(1, "again")}, base), "2633-004"},
        {with({number(9, 1)}, base), "2633-000"},
        {{text(1, "s"), number(4, 1), number(6, 10)}, "2633-005"},
        {{text(1, "   "), text(4, "   "), number(6, 10), text(5, "")}, "ok"},
        {with({nodes({node}), number(8, 2)}, {text(1, "t"), text(4, "true"), number(6, 10)}), "ok"},
        {{text(1, "t"), text(4, "true"), number(6, 10)}, "2633-012"},
    };
    for (const Case &c : cases) {
        Defined r = define(c.attrs);
        EXPECT_EQ(r.text.substr(0, 8), std::string(c.message).substr(0, 8)) << r.text;
    }
    EXPECT_NE(define({text(1, "t"), text(4, "true"), number(6, 10)}).text.find("\"t\""),
              std::string::npos);
    // Both stored, with this node as NodeList.
    EXPECT_EQ(rows(), 2);
}

// Refreshes run on the monitor's update threads: the clock steps on until
// what is awaited happened (bounded); a run touches "ran" after its output.
TEST_F(SensorClass, RefreshesPublishOnlyChangesOfGoodRuns) {
    std::string value = home_ + "/value", code = home_ + "/code", ran = home_ + "/ran";
    write(value, "Int32=5 Float64=2.5\n");
    write(code, "0");
    SensorRcp *s =
        sensor("disk", "c=$(cat " + code + "); cat " + value + "; touch " + ran + "; exit $c");
    ASSERT_NE(s, nullptr);
    clock.settle([&] {
        EXPECT_EQ(monitor(s, {1, 3, 8}), (Log{"values 1=0 3=5 8=2.5", "complete"}));
    });
    EXPECT_EQ(clock.deadline().tv_sec, 1000 + 10);  // the sensor's own interval
    // An unchanged output publishes nothing; a changed value only itself.
    fs::remove(ran);
    ASSERT_TRUE(until([&] { return fs::exists(ran); })) << "awaited a refresh";
    write(value, "Int32=6 Float64=2.5\n");
    ASSERT_TRUE(until(noted("disk 3=6"))) << "awaited Int32 6";
    // A failing run (exit 3 under ErrorExitValue 1) publishes nothing: the
    // next good run still finds Int32 7 new and ExitValue unchanged.
    write(code, "3");
    write(value, "Int32=7\n");
    fs::remove(ran);
    ASSERT_TRUE(until([&] { return fs::exists(ran); })) << "awaited the failing run";
    write(code, "0");
    ASSERT_TRUE(until(noted("disk 3=7"))) << "awaited Int32 7";
    EXPECT_EQ(notes.take(), (Log{"disk 3=6", "disk 3=7"}));
}

// A request that adds attributes while a refresh runs for another one is
// answered from the refreshes' values: a run for it would take the change
// that the next refresh must publish, and its event would be lost.
TEST_F(SensorClass, RequestsWhileMonitoredLeaveChangesToTheRefresh) {
    struct Case {
        const char *name;
        std::vector<pv_uint32_t> ids;
        const char *answer;
    } cases[] = {
        {"withcc", {0, 2}, "values 0=0 2=\"a\""},
        {"twice", {2, 2}, "values 2=\"a\""},
        // A query of every attribute while a registration holds Int32.
        {"all",
         {0, 1, 2, 4, 5, 6, 7, 8},
         "values 0=0 1=0 2=\"a\" 4=0 5=type 4 6=type 5 7=type 6 8=0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string value = home_ + "/" + c.name;
        write(value, "Int32=5 String='a'\n");
        SensorRcp *s = sensor(c.name, "cat " + value);
        ASSERT_NE(s, nullptr);
        clock.settle([&] { EXPECT_EQ(monitor(s, {3}), (Log{"values 3=5", "complete"})); });
        write(value, "Int32=6 String='b'\n");
        EXPECT_EQ(monitor(s, c.ids), (Log{c.answer, "complete"}));
        EXPECT_TRUE(until(noted(std::string(c.name) + " 3=6 2=\"b\"")))
            << "awaited the refresh to publish String b and Int32 6; noted: "
            << testing::PrintToString(notes.take());
    }
}

// A query of a hung sensor holds the dispatch thread for its run's limit;
// its refresh, come due meanwhile, runs next. The stop of that query must
// not wait for the refresh too: it ends it, and the query of another
// sensor behind it is answered with no other limit passed.
TEST_F(SensorClass, AHungSensorHoldsRequestsOnlyForOneLimit) {
    std::string started = home_ + "/hung";
    auto run = [&] {
        for (auto end = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms))
            if (fs::exists(started)) return true;
        return false;
    };
    SensorRcp *hung = sensor("hung", "touch " + started + "; exec sleep 100000");
    SensorRcp *other = sensor("other", "echo Int32=4");
    ASSERT_NE(hung, nullptr);
    ASSERT_NE(other, nullptr);
    Log first;
    pv::testing::ScopedThread query([&] { first = monitor(hung, {2, 3}); }, [&] { timer.open(); });
    ASSERT_TRUE(run()) << "awaited the query's run";
    fs::remove(started);
    clock.advance(10'000'000'000L);  // the refresh comes due and waits for the sensor
    timer.open();
    query.join();
    EXPECT_EQ(first.back(), "complete");
    ASSERT_TRUE(run()) << "awaited the refresh after the query";
    pv_uint32_t ids[] = {2, 3};
    pv::testing::IdRec stop;
    hung->stopMonitoringResourceAttrs(&stop, ids, 2);
    EXPECT_EQ(monitor(other, {3}), (Log{"values 3=4", "complete"}));
    EXPECT_EQ(timer.passed(), 1) << "the refresh was left to its limit";
    // The ended refresh published nothing, and a new query runs again.
    for (const std::string &line : notes.take())
        EXPECT_EQ(line.rfind("hung", 0), std::string::npos);
    fs::remove(started);
    pv::testing::ScopedThread again([&] { first = monitor(hung, {3}); }, [&] { timer.open(); });
    ASSERT_TRUE(run()) << "awaited the second query's run";
    timer.open();
    again.join();
    EXPECT_EQ(timer.passed(), 2);
}

TEST_F(SensorClass, ConfigChangedAloneRunsNothingAndUndefineIsPerHandle) {
    std::string marker = home_ + "/ran";
    SensorRcp *s = sensor("quiet", "touch " + marker);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(monitor(s, {0}), (Log{"values 0=0", "complete"}));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(monitor(s, {2}), (Log{"values 2=\"\"", "complete"}));
    EXPECT_TRUE(fs::exists(marker));
    // A change of Name while ConfigChanged is monitored.
    {
        pv::testing::IdRec r;
        rm_attribute_value v{};
        v.rm_attribute_id = 1;
        v.rm_data_type = PV_CHAR_PTR;
        v.rm_value.ptr_char = const_cast<char *>("renamed");
        notes.take();
        s->setAttributeValues(&r, &v, 1);
        EXPECT_EQ(notes.take(), Log{"quiet 0=1"});
    }
    pv_resource_handle_t handles[2] = {};
    handles[0].id.id1 = 0xdead;
    handles[1] = *s->getResourceHandle();
    rm_monitoring_data undefined{1, 0};
    ValueRec c;
    rccp->startMonitoringClassAttrs(&c, &undefined, 1);
    notes.take();
    UndefineRec u;
    rccp->undefineResources(&u, nullptr, handles, 2);
    ASSERT_EQ(u.log.size(), 3u);
    EXPECT_EQ(u.log[0].substr(0, 8), "2633-002");
    EXPECT_EQ(u.log[1], "ok");
    EXPECT_EQ(notes.take(), Log{"class 1=none"});
    EXPECT_EQ(rows(), 0);
}

// The class description that cdefgen turns into the fragment says what the
// class's tables say.
TEST(ClassDescription, MatchesTheTables) {
    EXPECT_EQ(classdesc::read(CLASS_DESCRIPTION), classdesc::tables(sensorAttrs, true));
}

}  // namespace
