// Propagation of service events from the console to the partitions that
// reported them, over scripted partition sessions.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <set>

#include "se_support.h"

using namespace setest;
using namespace std::chrono_literals;

namespace {

// The scripted partitions: each set is recorded by the partition's event
// handle (its first byte names the partition); a partition in refusing
// fails, one in holding waits until released.
struct Partitions {
    // Guards everything below, because the sets arrive on another thread than the test's own.
    std::mutex m;
    std::condition_variable cv;
    // Runs parallel to names: names[i] holds the attributes of the set in calls[i]. Refused sets
    // are in neither.
    std::vector<int> calls;
    std::vector<std::set<std::string>> names;
    std::set<int> refusing, holding;
    // Tells the test that a set has really reached the waiting point.
    bool held = false;
} partitions;

bool scriptedSet(mc_sess_hndl_t, const pv_resource_handle_t &handle, const mc_attribute_t *attrs,
                 pv_uint32_t count) {
    // The low byte of id1 carries the partition number that reporters() put there.
    int who = handle.id.id1 & 0xff;
    std::unique_lock<std::mutex> hold(partitions.m);
    if (partitions.holding.count(who)) {
        partitions.held = true;
        partitions.cv.notify_all();
        // Waiting gives up the mutex, so the test can lock it to look at held and to release the
        // partition.
        partitions.cv.wait(hold, [&] { return !partitions.holding.count(who); });
    }
    if (partitions.refusing.count(who)) return false;
    partitions.calls.push_back(who);
    std::set<std::string> n;
    for (pv_uint32_t i = 0; i < count; ++i) n.insert(attrs[i].mc_at_name);
    partitions.names.push_back(n);
    return true;
}

// Takes a plain function pointer, so the lambdas passed in can't capture and work on the global
// partitions. It wakes nobody; releasing a held partition also needs notify_all().
void script(void (*change)()) {
    std::lock_guard<std::mutex> hold(partitions.m);
    change();
}

class PropagationTest : public SeTest {
  protected:
    void SetUp() override {
        SeTest::SetUp();
        {
            // The script is global and outlives each test, so it is emptied before scriptedSet can
            // be called.
            std::lock_guard<std::mutex> hold(partitions.m);
            partitions.calls.clear();
            partitions.names.clear();
            partitions.refusing.clear();
            partitions.holding.clear();
            partitions.held = false;
        }
        ChangeRemoteSE = scriptedSet;
        vnt->createPropTables();
    }
    void TearDown() override {
        // The base class is taken down first, so a set still under way there meets the script and
        // not the real function.
        SeTest::TearDown();
        ChangeRemoteSE = saved;
    }
    NodeSession *slot(int partition, pv_int32_t state) {
        // Held until the slot is complete, so that code taking the same lock never finds a session
        // with half its fields.
        std::lock_guard<std::recursive_mutex> hold(vnt->getLock());
        NodeSession *s = vnt->getRemSession(vnt->getFreeSessionSlot());
        std::snprintf(s->name, sizeof s->name, "host%d", partition);
        std::snprintf(s->mtm, sizeof s->mtm, "9117-570");
        std::snprintf(s->mts, sizeof s->mts, "10ABCDE");
        std::snprintf(s->lparId, sizeof s->lparId, "%d", partition);
        s->state = state;
        s->session = static_cast<mc_sess_hndl_t>(partition);
        return s;
    }
    static std::vector<NodeSpec> reporters(int count, const char *code = "B1234567") {
        std::vector<NodeSpec> out;
        for (int i = 1; i <= count; ++i) {
            NodeSpec n;
            n.errorCode = code;
            n.partitionId = std::to_string(i);
            n.partitionName = "lpar" + n.partitionId;
            // Ties the event handle to the partition, so that scriptedSet can tell whom a set is
            // for.
            n.handle.id.id1 = static_cast<pv_uint32_t>(i);
            out.push_back(n);
        }
        return out;
    }
    pv_resource_handle_t defineFrom(const std::vector<NodeSpec> &nodes) {
        Input in;
        in.add(SE_CallHomeCandidate, SValue::text("No")).add(SE_Nodes, nodesOf(nodes));
        return define(in);
    }
    // Propagation runs apart from define(), so results are checked only after this wait. A timeout
    // leaves just this helper; the test goes on with the failure recorded.
    void settle() { ASSERT_TRUE(vnt->waitPropagationIdle(20s)) << "propagation pass"; }
    std::vector<int> calls() {
        std::lock_guard<std::mutex> hold(partitions.m);
        return partitions.calls;
    }

    // Initialized when the fixture is built, before SetUp() replaces the function.
    bool (*saved)(mc_sess_hndl_t, const pv_resource_handle_t &, const mc_attribute_t *,
                  pv_uint32_t) = ChangeRemoteSE;
};

TEST_F(PropagationTest, APartitionDownIsServedWhenItReturns) {
    slot(1, NS_ACTIVE);
    NodeSession *second = slot(2, NS_INACTIVE);
    slot(3, NS_ACTIVE);
    pv_resource_handle_t h = defineFrom(reporters(3));
    settle();
    // Reporter i owns bit i-1. Three reporters start at 0x7; delivery to 1 and 3 clears 0x1 and
    // 0x4, which leaves 0x2 for the inactive partition.
    EXPECT_EQ(vnt->propTableMask(h), std::optional<pv_uint32_t>(0x2));
    EXPECT_EQ(calls(), (std::vector<int>{1, 3}));
    EXPECT_EQ(second->pendingPropagation, 1);
    {
        std::lock_guard<std::mutex> hold(partitions.m);
        EXPECT_TRUE(partitions.names[0].count("Nodes"));
        EXPECT_TRUE(partitions.names[0].count("Status"));
        EXPECT_FALSE(partitions.names[0].count("ResourceHandle"));
    }
    // A failing set keeps the bit as well.
    {
        std::lock_guard<std::recursive_mutex> hold(vnt->getLock());
        second->state = NS_ACTIVE;
    }
    script([] { partitions.refusing.insert(2); });
    vnt->processPropTable();
    settle();
    EXPECT_EQ(vnt->propTableMask(h), std::optional<pv_uint32_t>(0x2));
    script([] { partitions.refusing.clear(); });
    vnt->processPropTable();
    settle();
    // With its last bit cleared, the row itself is gone, not merely zero.
    EXPECT_EQ(vnt->propTableMask(h), std::nullopt);
    // Partition 2 alone was added: the refused try isn't recorded, and those already served were
    // not sent to again.
    EXPECT_EQ(calls(), (std::vector<int>{1, 3, 2}));
    EXPECT_EQ(second->pendingPropagation, 0);
}

// The debug dump of the table: each row's number, handle and owed mask,
// and nothing without the debug switch.
TEST_F(PropagationTest, PrintPropTableDumpsEveryRow) {
    // Inactive slots keep the bits owed, so both rows are still in the table to be printed.
    slot(1, NS_INACTIVE);
    slot(2, NS_INACTIVE);
    pv_resource_handle_t both = defineFrom(reporters(2));
    pv_resource_handle_t one = defineFrom(reporters(1, "B7654321"));
    settle();
    auto dumped = [&] {
        std::vector<std::string> out;
        for (const std::string &line : sedStrings())
            if (line.rfind("_DBG:\tROW_NUM =", 0) == 0 ||
                line.rfind("_DBG:\t\tRsrcHandle", 0) == 0 || line.rfind("_DBG:\trc=", 0) == 0)
                out.push_back(line);
        return out;
    };
    vnt->printPropTable();
    EXPECT_EQ(dumped(), std::vector<std::string>{}) << "without the debug switch";
    auto handleLine = [](const pv_resource_handle_t &h) {
        char text[80];
        // The four parts are printed without padding, since the line must match the dump exactly.
        std::snprintf(text, sizeof text, "_DBG:\t\tRsrcHandle=<%x%x%x%x>", h.id.id1, h.id.id2,
                      h.id.id3, h.id.id4);
        return std::string(text);
    };
    VntDEBUG.store(1);
    vnt->printPropTable();
    VntDEBUG.store(0);
    std::vector<std::string> lines = dumped();
    // Two rows of three lines each: number, handle and mask.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "_DBG:\tROW_NUM =0:");
    EXPECT_EQ(lines[3], "_DBG:\tROW_NUM =1:");
    // Rows in table order; which event comes first is the registry's.
    bool bothFirst = lines[1] == handleLine(both);
    EXPECT_EQ(lines[1], handleLine(bothFirst ? both : one));
    // Two owed reporters give 0x1 + 0x2 = 3, a single one gives 1.
    EXPECT_EQ(lines[2], bothFirst ? "_DBG:\trc=0, node_masks=3" : "_DBG:\trc=0, node_masks=1");
    EXPECT_EQ(lines[4], handleLine(bothFirst ? one : both));
    EXPECT_EQ(lines[5], bothFirst ? "_DBG:\trc=0, node_masks=1" : "_DBG:\trc=0, node_masks=3");
}

TEST_F(PropagationTest, TheRowSurvivesARestart) {
    slot(1, NS_INACTIVE);
    pv_resource_handle_t h = defineFrom(reporters(1));
    settle();
    ASSERT_EQ(vnt->propTableMask(h), std::optional<pv_uint32_t>(0x1));
    restart();
    // After the restart the table is set up again, as in SetUp(), and the owed bit must come back
    // with it.
    vnt->createPropTables();
    EXPECT_EQ(vnt->propTableMask(h), std::optional<pv_uint32_t>(0x1));
    slot(1, NS_ACTIVE);
    vnt->processPropTable();
    settle();
    EXPECT_EQ(vnt->propTableMask(h), std::nullopt);
    EXPECT_EQ(calls(), (std::vector<int>{1}));
}

TEST_F(PropagationTest, RowsThatOweNothingDeliverableGo) {
    // Partitions without a slot are owed nothing more.
    pv_resource_handle_t h = defineFrom(reporters(2));
    settle();
    EXPECT_EQ(vnt->propTableMask(h), std::nullopt);
    // A row whose event is gone.
    pv_resource_handle_t gone{};
    gone.id.id1 = 0x7777;
    // 0x5 stands for reporters 1 and 3. No event has this handle, so the pass can only drop the
    // row.
    vnt->addPropTableRow(gone, 0x5);
    ASSERT_EQ(vnt->propTableMask(gone), std::optional<pv_uint32_t>(0x5));
    vnt->processPropTable();
    settle();
    EXPECT_EQ(vnt->propTableMask(gone), std::nullopt);
    // Seventeen reporters: nothing is sent and the whole mask stays.
    for (int i = 1; i <= 17; ++i) slot(i, NS_ACTIVE);
    pv_resource_handle_t many = defineFrom(reporters(17, "B7654321"));
    settle();
    // Seventeen set bits: 2 to the 17th, less 1.
    EXPECT_EQ(vnt->propTableMask(many), std::optional<pv_uint32_t>(0x1ffff));
    EXPECT_TRUE(calls().empty());
}

TEST_F(PropagationTest, AHungPartitionDoesNotDelayADefine) {
    slot(1, NS_ACTIVE);
    // Set before the define, which starts the propagation that is to get stuck.
    script([] { partitions.holding.insert(1); });
    pv_resource_handle_t first = defineFrom(reporters(1));
    {
        std::unique_lock<std::mutex> hold(partitions.m);
        ASSERT_TRUE(partitions.cv.wait_for(hold, 20s, [] { return partitions.held; }));
    }
    // Run on a thread of its own, so that a define that blocks shows up as a timeout and doesn't
    // hang the test here.
    auto second = std::async(std::launch::async, [&] { return defineFrom(reporters(1, "B2")); });
    bool defined = second.wait_for(20s) == std::future_status::ready;
    {
        std::lock_guard<std::mutex> hold(partitions.m);
        // The partition is released before the result is asserted. Leaving the test earlier would
        // destroy the future, which waits for its thread, while that might still be blocked.
        partitions.holding.clear();
    }
    partitions.cv.notify_all();
    ASSERT_TRUE(defined) << "define while a partition hangs";
    pv_resource_handle_t h2 = second.get();
    settle();
    EXPECT_EQ(vnt->propTableMask(first), std::nullopt);
    EXPECT_EQ(vnt->propTableMask(h2), std::nullopt);
    // Both events come from partition 1, so it is served twice, once it has been released.
    EXPECT_EQ(calls(), (std::vector<int>{1, 1}));
}

}  // namespace
