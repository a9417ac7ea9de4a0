// The attribute monitor on an injected clock: which entry reports when,
// with which ids, on which thread; and the update threads' life.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pv/rmf.h>
#include <pv/tr_file.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "control_support.h"
#include "fake_clock.h"

namespace rmftest {
namespace {

using ::testing::ElementsAre;
using Ids = std::vector<pv_uint32_t>;

// FakeClock::advance is given nanoseconds, so a test steps the clock in multiples of this, while
// the monitor's intervals are whole seconds.
constexpr long kSecond = 1000000000L;

// A report as the object received it.
struct Report {
    // Kept for comparing addresses only; the object may already be destroyed when a test reads the
    // log.
    const void *object;
    Ids ids;
    const void *response;
    std::thread::id thread;
};

// Shared by the test's thread and the threads that deliver reports, so the vector is touched only
// under the mutex.
class ReportLog {
  public:
    void add(Report r) {
        {
            std::lock_guard<std::mutex> l(m_);
            reports_.push_back(std::move(r));
        }
        // Notified after the lock is dropped, so a woken awaitCount does not block at once on the
        // mutex.
        cv_.notify_all();
    }
    // Returns a copy, so a test can walk the reports without the lock while others still arrive.
    // Two calls may therefore see different lengths.
    std::vector<Report> get() {
        std::lock_guard<std::mutex> l(m_);
        return reports_;
    }
    std::vector<Ids> ids() {
        std::vector<Ids> out;
        for (const Report &r : get()) out.push_back(r.ids);
        return out;
    }
    // Waits in real time until at least n reports are there, and returns false once kBound has
    // passed. More than n also counts, so a test that needs an exact number must compare the size
    // itself.
    bool awaitCount(std::size_t n) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, kBound, [&] { return reports_.size() >= n; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Report> reports_;
};

// Holds reports until opened.
class Gate {
  public:
    void close() {
        std::lock_guard<std::mutex> l(m_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard<std::mutex> l(m_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // Called on the reporting thread. It counts itself as waiting before it blocks, so
    // awaitWaiting can tell that a report is really under way. A gate that stays closed for kBound
    // fails the test and lets the thread go on, rather than hanging the join in TearDown.
    void pass() {
        std::unique_lock<std::mutex> l(m_);
        ++waiting_;
        // The condition variable serves two kinds of waiter, the held reports and awaitWaiting,
        // which is why notify_all is used: waking a single thread could pick the wrong kind.
        cv_.notify_all();
        if (!cv_.wait_for(l, kBound, [&] { return open_; })) ADD_FAILURE() << "gate never opened";
        --waiting_;
    }
    int waiting() {
        std::lock_guard<std::mutex> l(m_);
        return waiting_;
    }
    bool awaitWaiting() {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, kBound, [&] { return waiting_ > 0; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    // Open from the start, so a report is held only in a test that calls close() first.
    bool open_ = true;
    int waiting_ = 0;
};

// A resource that logs its reports and can hold or fail them. The gate comes first, then the
// throw, then the log, so a held report is not yet logged and a failed one never is.
class Reporter : public RMRcpV1 {
  public:
    Reporter(const pv_resource_handle_t &h, RMRccpV1 *c, ReportLog *log, int *destroyed = nullptr)
        : RMRcpV1(&h, c, 0), log_(log), destroyed_(destroyed) {}
    ~Reporter() override {
        // Lets a test see the moment the last reference goes; the counter must outlive the
        // resource.
        if (destroyed_ != nullptr) ++*destroyed_;
    }
    void reportDynAttributeValues(pv_uint32_t *ids, pv_uint32_t n,
                                  RMAttributeValueResponseV1 *r) override {
        if (gate != nullptr) gate->pass();
        // The exchange clears the flag as it reads it, so one report throws and the following ones
        // are logged.
        if (throwOnce.exchange(false)) throw std::runtime_error("report failed");
        // The ids are copied into a vector of their own, so the logged report does not depend on
        // the caller's array after this call returns.
        log_->add({this, Ids(ids, ids + n), r, std::this_thread::get_id()});
        ended = true;
    }
    Gate *gate = nullptr;
    std::atomic<bool> throwOnce{false};
    std::atomic<bool> ended{false};

  private:
    ReportLog *log_;
    int *destroyed_;
};

class ClassReporter : public LogClass {
  public:
    ClassReporter(RMRmcpV1 *m, ReportLog *log) : LogClass(m, "ZEL.Other"), log_(log) {}
    void reportDynAttributeValues(pv_uint32_t *ids, pv_uint32_t n,
                                  RMAttributeValueResponseV1 *r) override {
        log_->add({this, Ids(ids, ids + n), r, std::this_thread::get_id()});
    }

  private:
    ReportLog *log_;
};

class MonitorTest : public ControlTest {
  protected:
    void SetUp() override {
        ControlTest::SetUp();
        // The monitor's first pass ends in a wait.
        monitor = new RMMonitorV1(&clock);
        // Without this wait a test could move the clock while the monitor thread is still
        // starting, and the due times would no longer be predictable.
        ASSERT_TRUE(clock.awaitWaits(1));
    }
    void TearDown() override {
        // Deleted before the base class tears down, because the monitor's threads may still be
        // reporting on resources of that fixture.
        delete monitor;
        ControlTest::TearDown();
    }
    Reporter *resource(std::uint32_t id, int *destroyed = nullptr) {
        return new Reporter(handle(id), rccp, &log, destroyed);
    }

    FakeClock clock{ts(1000, 0), ts(1800000000, 0)};
    ReportLog log;
    // Outlives the monitor's update threads (TearDown joins them): a report
    // still passing it when a test body ends must not meet a freed gate.
    Gate gate;
    RMMonitorV1 *monitor = nullptr;
};

// Ids 10 and 11 share an object and an interval and so are reported in one call, while 12, with
// another interval, is reported by itself.
TEST_F(MonitorTest, OneEntryPerObjectAndIntervalEachOnItsOwnPeriod) {
    Reporter *a = resource(1);
    const timespec start = clock.monotonicNow();
    clock.settle([&] { monitor->addRcpAttribute(a, 5, 10, 0); });
    clock.settle([&] { monitor->addRcpAttribute(a, 5, 11, 0); });
    clock.settle([&] { monitor->addRcpAttribute(a, 7, 12, 0); });
    // The monitor sleeps until the earliest due time.
    EXPECT_EQ(clock.deadline().tv_sec, start.tv_sec + 5);
    EXPECT_TRUE(log.get().empty());

    clock.advance(5 * kSecond);
    clock.advance(2 * kSecond);
    clock.advance(3 * kSecond);
    // The clock stops at 5, 7 and 10 seconds after the start: the 5 second entry is due at 5 and
    // 10, the 7 second entry at 7 and not again before 14.
    EXPECT_THAT(log.ids(), ElementsAre(Ids{10, 11}, Ids{12}, Ids{10, 11}));
    for (const Report &r : log.get()) {
        EXPECT_EQ(r.object, a);
        EXPECT_EQ(r.response, nullptr);  // published as monitored values
    }
    auto trace = records();
    EXPECT_EQ(with_id(trace, 29).size(), 3u);
}

TEST_F(MonitorTest, ANinthIdGrowsTheEntryAndKeepsItsOrderAndDueTime) {
    Reporter *a = resource(1);
    for (int id = 1; id <= 8; ++id) clock.settle([&] { monitor->addRcpAttribute(a, 5, id, 0); });
    clock.advance(2 * kSecond);
    // Added 2 seconds into the 5 second period. The entry must stay due at 5, so the 3 seconds
    // below are enough; a restarted period would not report until 7.
    clock.settle([&] { monitor->addRcpAttribute(a, 5, 9, 0); });
    clock.settle([&] { monitor->addRcpAttribute(a, 5, 3, 0); });  // twice: reported twice
    EXPECT_TRUE(log.get().empty());
    clock.advance(3 * kSecond);
    EXPECT_THAT(log.ids(), ElementsAre(Ids{1, 2, 3, 4, 5, 6, 7, 8, 9, 3}));
}

// The limit itself counts as due: stopping 200000 ns early reports, 250000 ns early does not.
TEST_F(MonitorTest, DueWithinTwoHundredMicroseconds) {
    struct Case {
        long early;  // ns before the due time that the clock stops
        bool reported;
    };
    for (const Case &c : {Case{150000, true}, Case{250000, false}, Case{200000, true}}) {
        SCOPED_TRACE(c.early);
        // The case's own number serves as the id, so the three resources get different handles.
        Reporter *a = resource(static_cast<std::uint32_t>(c.early));
        // The log runs on across the cases, so each one counts from where the last ended.
        std::size_t before = log.get().size();
        clock.settle([&] { monitor->addRcpAttribute(a, 1, 1, 0); });
        // For the 250000 case this advances 999750000 ns, which leaves the entry 250 microseconds
        // short of its due time.
        clock.advance(kSecond - c.early);
        EXPECT_EQ(log.get().size(), before + (c.reported ? 1 : 0));
        // Takes the entry away before the next case advances the clock, where it would add a
        // report of its own.
        monitor->removeRcpAttribute(a, 1);  // wakes nothing
    }
}

TEST_F(MonitorTest, ClassEntriesReportOnTheClass) {
    auto *other = new ClassReporter(rmcp, &log);
    clock.settle([&] { monitor->addRccpAttribute(other, 2, 4, 0); });
    clock.advance(2 * kSecond);
    ASSERT_EQ(log.get().size(), 1u);
    EXPECT_EQ(log.get()[0].object, static_cast<RMRccpV1 *>(other));
    EXPECT_EQ(log.get()[0].ids, Ids{4});
    monitor->removeRccpAttribute(other, 4);
    clock.advance(2 * kSecond);
    // Two more seconds would have brought the second report, so an unchanged count shows the
    // removal took effect.
    EXPECT_EQ(log.get().size(), 1u);
}

// The two ids are registered with different last arguments, and the resource must outlive the
// removal of the first: it is destroyed only when neither is left, and by the time that second
// removal returns.
TEST_F(MonitorTest, ADeletedResourceIsKeptButNotReportedUntilItsIdsGo) {
    int destroyed = 0;
    Reporter *a = resource(1, &destroyed);
    clock.settle([&] { monitor->addRcpAttribute(a, 1, 1, 0); });
    clock.settle([&] { monitor->addRcpAttribute(a, 1, 2, 1); });
    a->deleteRcp();
    EXPECT_EQ(destroyed, 0);  // the entry's reservation holds it
    clock.advance(kSecond);
    clock.advance(kSecond);
    EXPECT_TRUE(log.get().empty());
    monitor->removeRcpAttribute(a, 1);
    EXPECT_EQ(destroyed, 0);
    monitor->removeRcpAttribute(a, 2);
    EXPECT_EQ(destroyed, 1);
}

TEST_F(MonitorTest, RemovalTakesTheFirstRegistrationFromTheFront) {
    Reporter *a = resource(1);
    clock.settle([&] { monitor->addRcpAttribute(a, 3, 5, 0); });
    clock.settle([&] { monitor->addRcpAttribute(a, 4, 5, 0); });  // newer: in front
    // Id 5 is registered under both intervals. The search meets the newer 4 second entry first, so
    // the 3 second one stays.
    monitor->removeRcpAttribute(a, 5);
    monitor->removeRcpAttribute(a, 77);  // not registered: nothing
    clock.advance(3 * kSecond);
    // Stops at 4 seconds on purpose, the time at which the removed entry would have reported.
    clock.advance(1 * kSecond);
    clock.advance(2 * kSecond);
    EXPECT_THAT(log.ids(), ElementsAre(Ids{5}, Ids{5}));  // at 3 and 6, never at 4
}

TEST_F(MonitorTest, AnExceptionInAReportIsTracedAndTheEntryGoesOn) {
    Reporter *a = resource(1);
    a->throwOnce = true;
    clock.settle([&] { monitor->addRcpAttribute(a, 1, 1, 0); });
    clock.advance(kSecond);
    // The throw comes before the logging, so the first due time leaves nothing in the log; the
    // second one reports normally.
    EXPECT_TRUE(log.get().empty());
    clock.advance(kSecond);
    EXPECT_EQ(log.get().size(), 1u);
    int traced = 0;
    // The comparison adds 0 or 1, so this counts the error records that name the monitor's
    // routine.
    for (auto &r : of_type(records(), pv::tr::kError)) traced += r.routine == "RMMonitor::run()";
    EXPECT_EQ(traced, 1);
}

// With 1 as the last argument the report runs on an update thread, so the monitor itself stays
// free to pass further due times while the gate holds that report.
TEST_F(MonitorTest, ABusyUpdateThreadSkipsAReportAndTheDueTimeMovesOn) {
    Reporter *a = resource(1);
    a->gate = &gate;
    gate.close();
    clock.settle([&] { monitor->addRcpAttribute(a, 1, 8, 1); });
    clock.advance(kSecond);
    ASSERT_TRUE(gate.awaitWaiting());  // the first report runs and is held
    clock.advance(kSecond);            // due again: skipped
    // The deadline is again a full second ahead, which shows that a skipped report still moves the
    // due time on and does not leave the monitor spinning on a time already past.
    EXPECT_EQ(clock.deadline().tv_sec, clock.monotonicNow().tv_sec + 1);
    EXPECT_EQ(gate.waiting(), 1);  // and no second report beside it
    gate.open();
    ASSERT_TRUE(log.awaitCount(1));
    // Once the update thread has returned, the next due time reports again;
    // until then each due time is skipped.
    auto deadline = std::chrono::steady_clock::now() + kBound;
    // The log shows that the report was made, not that its thread has returned, so the loop keeps
    // offering due times. It is bounded by real time because the injected clock moves only when
    // the test moves it.
    while (log.get().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        clock.advance(kSecond);
        if (log.get().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(log.awaitCount(2));
    auto reports = log.get();
    for (const Report &r : reports) {
        EXPECT_EQ(r.ids, Ids{8});
        EXPECT_NE(r.thread, std::this_thread::get_id());
    }
}

TEST_F(MonitorTest, RemovingTheLastIdWaitsForTheUpdateThread) {
    int destroyed = 0;
    Reporter *a = resource(1, &destroyed);
    a->gate = &gate;
    gate.close();
    clock.settle([&] { monitor->addRcpAttribute(a, 1, 8, 1); });
    clock.advance(kSecond);
    ASSERT_TRUE(gate.awaitWaiting());
    // Deleted while its report is held at the gate; only the entry's reservation keeps the object
    // alive now.
    a->deleteRcp();
    std::atomic<bool> calling{false};
    bool endedAtReturn = false;
    // Removal blocks until the held report is done, so it needs a thread of its own: called here,
    // it would keep the test from opening the gate.
    std::thread remover([&] {
        calling = true;
        monitor->removeRcpAttribute(a, 8);
        // Read straight after the removal returns, so it proves the resource was already gone by
        // then. The join below orders this write before the test reads it.
        endedAtReturn = destroyed == 1;
    });
    while (!calling) std::this_thread::yield();
    gate.open();
    remover.join();
    // The report finished before the entry, and with it the reservation,
    // went away.
    EXPECT_TRUE(endedAtReturn);
    EXPECT_EQ(log.get().size(), 1u);
}

// Adds and removes race reports on both kinds of entry; run under TSan too.
TEST(MonitorRaceTest, AddsAndRemovesDuringReports) {
    FakeLibrary fake;
    fake.classIds["ZEL.Test"] = 3;
    opLog().clear();
    auto *rmcp = new LogManager;
    auto *rccp = new LogClass(rmcp);
    ReportLog log;
    std::vector<Reporter *> resources;
    for (std::uint32_t i = 0; i < 4; ++i) {
        pv_resource_id_t rid{i + 1, 0, 0, 0};
        pv_resource_handle_t h = cu_gen_resource_handle_ext_1(rid, 0xffff, 3, 0);
        resources.push_back(new Reporter(h, rccp, &log));
    }
    {
        // Interval 0: every entry is due on every pass of the real clock.
        RMMonitorV1 monitor;
        // Each thread works on its own resource, so what they contend for is the monitor's
        // entries. Even threads register with 0 as the last argument and odd ones with 1, which
        // covers both ways of reporting.
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                Reporter *r = resources[static_cast<std::size_t>(t)];
                for (int i = 0; i < 200; ++i) {
                    monitor.addRcpAttribute(r, 0, i % 12, static_cast<std::uint32_t>(t % 2));
                    // Every third pass removes the three ids just added: i = 2 removes 0, 1 and 2,
                    // and i = 14 does so again after the wrap at 12. The last removal is at i =
                    // 197, so ids 6 and 7 from passes 198 and 199 stay registered.
                    if (i % 3 == 2) {
                        monitor.removeRcpAttribute(r, (i - 2) % 12);
                        monitor.removeRcpAttribute(r, (i - 1) % 12);
                        monitor.removeRcpAttribute(r, i % 12);
                    }
                }
            });
        for (auto &t : threads) t.join();
        // Reached even if no report ran during the loop, because the ids left registered are due
        // on each further pass.
        ASSERT_TRUE(log.awaitCount(1));
    }
    // The monitor's scope has ended by now, so no thread can still report on the class or its
    // resources when they are deleted.
    delete rmcp;
}

}  // namespace
}  // namespace rmftest
