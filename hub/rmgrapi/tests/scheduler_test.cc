// The scheduler's ordering rules and the dispatch services, with methods
// that block on cue; every wait is bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "api.h"
#include "live_library.h"
#include "rm_fixture.h"

namespace {

using hubwire::Buffer;
using hubwire::command;
using hubwire::counted;
using hubwire::group;
using hubwire::message;
using hubwire::notify_word;
using rmtest::LiveLibrary;

// A gate that methods wait at until the test opens it (bounded).
class Gate {
  public:
    // Counts the caller as arrived before it blocks, and wakes the test that may be waiting for
    // that count. After 10 seconds it returns even if the gate was never opened, so a failed test
    // cannot hold a dispatcher for good.
    void wait() {
        std::unique_lock<std::mutex> l(mu_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait_for(l, std::chrono::seconds(10), [&] { return open_; });
    }
    // waiting_ counts arrivals and never goes down, so n is the total since the gate was made.
    // Returns false if fewer than n have come within 5 seconds.
    bool wait_for_waiters(int n) {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, std::chrono::seconds(5), [&] { return waiting_ >= n; });
    }
    // The gate stays open: a method that arrives later passes straight through. notify_all is
    // needed because methods and the test wait on the same condition variable.
    void open() {
        std::lock_guard<std::mutex> l(mu_);
        open_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    int waiting_ = 0;
    bool open_ = false;
};

// Puts the client identifier in front of the packets in one message, since the session reader
// refuses work that comes before it. With an empty list the message only identifies the client.
Buffer identified(const std::vector<Buffer> &packets) {
    std::vector<Buffer> all{notify_word(RMI_NOTIFY_CLIENT_ID, 1)};
    all.insert(all.end(), packets.begin(), packets.end());
    return message(all);
}

// Takes the answer to the client identifier off the stream. Its arrival also shows that the reader
// has handled that notification.
void drain_answer(LiveLibrary &lib) {
    Buffer b;
    ASSERT_TRUE(lib.read_message(&b)) << "awaited the 0x2002 answer";
}

TEST(Scheduler, NoInterleaveWorkKeepsLaterWorkOnTheClassWaiting) {
    LiveLibrary lib;
    Gate gate;
    // The bind RCP method stays inside its call until the gate opens, which keeps class 2 busy and
    // one of the two dispatchers occupied.
    lib.on(17, [&](rmi_work_item_t *) { gate.wait(); });
    lib.on(12);
    lib.start_dispatchers(2);
    lib.send(identified({group({hubwire::rccp(2)}, {counted(RMI_CMD_BIND_RCP)})}));
    drain_answer(lib);
    ASSERT_TRUE(gate.wait_for_waiters(1)) << "awaited bind RCP in its method";
    // One free dispatcher: enumerate on class 2 is older than the marker on
    // class 5, so the marker runs first only if enumerate waits.
    lib.send(message({group({hubwire::rccp(2)}, {command(RMI_CMD_ENUM_RSRCS)}),
                      group({hubwire::rccp(5)}, {command(RMI_CMD_ENUM_RSRCS)})}));
    // A call counts from its start, so the held bind RCP is call 0. The marker on class 5 is then
    // call 1, and enumerate on class 2 can only be call 2, after the gate opens.
    ASSERT_TRUE(lib.wait_calls(2)) << "awaited the marker";
    EXPECT_EQ(lib.calls()[1].target.class_id, 5);
    gate.open();
    ASSERT_TRUE(lib.wait_calls(3)) << "awaited enumerate after bind RCP";
    EXPECT_EQ(lib.calls()[2].target.class_id, 2);
}

TEST(Scheduler, InterleavableWorkOnOneResourceRunsAtOnceAndExclusiveWorkWaits) {
    LiveLibrary lib;
    uint32_t token = lib.add_resource(2);
    Gate gate;
    lib.on(25, [&](rmi_work_item_t *) { gate.wait(); });
    lib.on(38);
    lib.on(12);
    // Three dispatchers are held in get-values and the fourth stays free. With only three, the
    // marker could not run before the gate opens.
    lib.start_dispatchers(4);
    // One group naming the same resource three times gives three calls on one object.
    lib.send(
        identified({group({hubwire::rcp(2, token), hubwire::rcp(2, token), hubwire::rcp(2, token)},
                          {counted(RMI_CMD_GET_ATTR_VALUES)})}));
    drain_answer(lib);
    ASSERT_TRUE(gate.wait_for_waiters(3)) << "awaited three get-values at once";
    // Start monitoring (no interleaving) waits for all three; the marker on
    // another object runs meanwhile on the free dispatcher.
    Buffer monitor = command(RMI_CMD_START_MONITOR, Buffer(8, 0));
    lib.send(message({group({hubwire::rcp(2, token)}, {monitor}),
                      group({hubwire::rccp(5)}, {command(RMI_CMD_ENUM_RSRCS)})}));
    ASSERT_TRUE(lib.wait_calls(4));
    // Calls 0 to 2 are the held get-values. Call 3 is the marker, although start monitoring was
    // sent ahead of it, and call 4 is start monitoring once the gate has let the three finish.
    EXPECT_EQ(lib.calls()[3].work_type, 12u);
    gate.open();
    ASSERT_TRUE(lib.wait_calls(5));
    EXPECT_EQ(lib.calls()[4].work_type, 38u);
}

TEST(Scheduler, AnExclusiveGroupKeepsItsObjectBetweenCommands) {
    LiveLibrary lib;
    Gate gate;
    // Only the first command of group 1 blocks. Its second command and the groups 2 and 3 use the
    // same method and must run through.
    lib.on(12, [&](rmi_work_item_t *w) {
        if (w->kind == RMI_WORK_CMDGRP && w->group.group_id == 1 && w->cmd_index == 0) gate.wait();
    });
    lib.start_dispatchers(2);
    lib.send(identified(
        {group({hubwire::rccp(2)}, {command(RMI_CMD_ENUM_RSRCS), command(RMI_CMD_ENUM_RSRCS)},
               RMI_CMDGRP_NO_INTERLEAVE, 1)}));
    drain_answer(lib);
    // Group 1 must be inside its first command before the others are sent; otherwise group 2 could
    // meet a free object and the order would prove nothing.
    ASSERT_TRUE(lib.wait_calls(1));
    lib.send(message({group({hubwire::rccp(2)}, {command(RMI_CMD_ENUM_RSRCS)}, 0, 2)}));
    lib.send(message({group({hubwire::rccp(5)}, {command(RMI_CMD_ENUM_RSRCS)}, 0, 3)}));
    ASSERT_TRUE(lib.wait_calls(2)) << "awaited the marker";
    gate.open();
    ASSERT_TRUE(lib.wait_calls(4));
    std::vector<uint32_t> on2;
    for (const rmtest::Call &c : lib.calls())
        if (c.target.class_id == 2) on2.push_back(c.cmd_index);
    // Group 1's two commands, then the other group's.
    ASSERT_EQ(on2.size(), 3u);
    EXPECT_EQ(lib.calls()[1].target.class_id, 5);
    // Group 2 has a single command, with index 0, so index 1 on class 2 can only be group 1's
    // second command. Had group 2 slipped in between the two, this call would show index 0.
    EXPECT_EQ(lib.calls()[2].cmd_index, 1u);
    EXPECT_EQ(lib.calls()[2].target.class_id, 2);
}

TEST(Scheduler, TheNextCommandWaitsForAResponseCompletedLater) {
    LiveLibrary lib;
    // Carries the work item from the dispatcher to the test, which completes its response later.
    std::promise<rmi_work_item_t *> handed;
    // Needs no lock, because the single dispatcher is the only thread that runs the method.
    bool first = true;
    lib.on(12, [&](rmi_work_item_t *w) {
        if (first) {
            first = false;
            handed.set_value(w);
        } else {
            // The marker and command 1 complete their own response inside the method; only command
            // 0 is left pending.
            rmi_dispatched_work_response_completed(w);
        }
    });
    // A response object that only the test completes.
    rmi_work_routines[12].init_rsp = [](rmi_work_item_t *, rmi_error_ctx_t *) { return 0; };
    lib.start_dispatchers(1);
    lib.send(identified(
        {group({hubwire::rccp(2)}, {command(RMI_CMD_ENUM_RSRCS), command(RMI_CMD_ENUM_RSRCS)})}));
    drain_answer(lib);
    auto f = handed.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    rmi_work_item_t *w = f.get();
    // A marker on the other class proves the dispatcher is free meanwhile.
    lib.send(message({group({hubwire::rccp(5)}, {command(RMI_CMD_ENUM_RSRCS)})}));
    // The one dispatcher has returned from command 0 and runs the marker, so what holds command 1
    // back is the pending response and not a lack of threads.
    ASSERT_TRUE(lib.wait_calls(2));
    EXPECT_EQ(lib.calls()[1].target.class_id, 5) << "command 1 ran before the response";
    // Completed from a thread that is not a dispatcher; this alone must make command 1 ready to
    // run.
    std::thread([w] { rmi_dispatched_work_response_completed(w); }).join();
    ASSERT_TRUE(lib.wait_calls(3));
    EXPECT_EQ(lib.calls()[2].cmd_index, 1u);
}

TEST(Scheduler, WorkForAnUnboundObjectIsDiscardedWithTheSessionsLaterWork) {
    LiveLibrary lib;
    lib.on(12);
    // Clears the bound mask of class 5 only. Class 2 is left as it was, so its group, sent second,
    // would run if just the first group were discarded.
    lib.cls(5)->head.bound_mask = 0;
    lib.start_dispatchers(1);
    lib.send(identified({group({hubwire::rccp(5)}, {command(RMI_CMD_ENUM_RSRCS)})}));
    drain_answer(lib);
    lib.send(message({group({hubwire::rccp(2)}, {command(RMI_CMD_ENUM_RSRCS)})}));
    // Nothing runs; stop drains everything there is.
    lib.stop();
    EXPECT_TRUE(lib.calls().empty());
}

TEST(Dispatch, WaitOptionOnAnEmptyQueueReturnsAtOnce) {
    LiveLibrary lib(false);
    // Called on the test's own thread with no dispatcher started: a call that waited for work here
    // would never return.
    EXPECT_EQ(rmi_DispatchRequests(lib.rmcp(), RM_DISPATCH_WAIT), 0);
}

TEST(Dispatch, QuiesceWithoutAConnectionEndsDispatchAndQuiescesTheLibrary) {
    LiveLibrary lib(false);
    EXPECT_EQ(rm_quiesce(lib.rmcp()), 0);
    // No dispatcher runs, so the test's thread enters dispatch itself. The state is compared after
    // this call has returned, not right after rm_quiesce.
    EXPECT_EQ(rmi_DispatchRequests(lib.rmcp(), RM_DISPATCH_ASSIGN_THREAD), RM_EQUIESCED);
    EXPECT_EQ(rmi_API.state, RMI_STATE_QUIESCED);
    EXPECT_EQ(rm_quiesce(lib.rmcp()), RM_EQUIESCED);
    EXPECT_EQ(rmi_DispatchRequests(lib.rmcp(), RM_DISPATCH_WAIT), RM_EQUIESCED);
}

TEST(Dispatch, QuiesceEndsTheSessionFirst) {
    LiveLibrary lib;
    lib.send(identified({}));
    drain_answer(lib);
    EXPECT_EQ(rm_quiesce(lib.rmcp()), 0);
    // No dispatcher has been started at this point, so the session must end without the help of
    // one.
    EXPECT_TRUE(lib.peer_sees_eof()) << "awaited the session's end";
    EXPECT_EQ(rmi_DispatchRequests(lib.rmcp(), RM_DISPATCH_ASSIGN_THREAD), RM_EQUIESCED);
    EXPECT_EQ(rmi_API.state, RMI_STATE_QUIESCED);
}

TEST(Dispatch, ServicesCheckTheirArguments) {
    LiveLibrary lib(false);
    rmi_rmcp_t *m = lib.rmcp();
    EXPECT_EQ(rmi_DispatchRequests(m, static_cast<rm_dispatch_opts>(2)), RM_EINVALID_PARAM);
    EXPECT_EQ(rmi_DispatchRequests(nullptr, RM_DISPATCH_WAIT), RM_EINVALID_TOKEN);
    // A class's token is valid in itself but does not stand for the manager, so it gets the same
    // error as a null one.
    EXPECT_EQ(rmi_DispatchRequests(lib.cls(2), RM_DISPATCH_WAIT), RM_EINVALID_TOKEN);
    // Starts at a value other than -1, so the check below shows that the failing call wrote to it.
    int fd = 5;
    EXPECT_EQ(rmi_GetDescriptor(m, nullptr), RM_EINVALID_PARAM);
    EXPECT_EQ(rmi_GetDescriptor(m, &fd), RM_COMMON_ERROR(0));
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(rmi_FreeDescriptor(m, 3), RM_ENOT_QUIESCED);
    pv_uint16_t id = 0;
    EXPECT_EQ(rmi_GetResourceClassId(m, "ZEL.B", &id), 0);
    EXPECT_EQ(id, 5);
    // Names are matched by case: "ZEL.B" is found and "zel.b" is not.
    EXPECT_EQ(rmi_GetResourceClassId(m, "zel.b", &id), RM_COMMON_ERROR(9));
    char buf[8];
    // "ZEL.A" has 5 characters and needs 6 bytes with its terminator, so 5 is refused and 6 is
    // just enough.
    EXPECT_EQ(rmi_GetResourceClassName(m, 2, buf, 5), RM_ENAME_TOO_LONG) << "no room for the NUL";
    EXPECT_EQ(rmi_GetResourceClassName(m, 2, buf, 6), 0);
    EXPECT_STREQ(buf, "ZEL.A");
    // Id 3 lies between the classes 2 and 5 and id 99 far above them; both give the same error.
    EXPECT_EQ(rmi_GetResourceClassName(m, 3, buf, 8), RM_COMMON_ERROR(7));
    EXPECT_EQ(rmi_GetResourceClassName(m, 99, buf, 8), RM_COMMON_ERROR(7));
}

TEST(Dispatch, AsyncErrorsReachTheManagerOnADispatchThread) {
    LiveLibrary lib(false);
    lib.start_dispatchers(1);
    rmi_error_ctx_t ctx{RMI_REPORT_ASYNC, 0, 0, nullptr};
    // RMI_ERROR returns the id it was given, also when the report itself goes to a dispatch
    // thread.
    EXPECT_EQ(RMI_ERROR(&ctx, 0, RM_ETOO_MUCH_DATA), RM_ETOO_MUCH_DATA);
    EXPECT_EQ(RMI_ERROR(&ctx, 0, RM_COMMON_ERROR(1)), RM_COMMON_ERROR(1));
    ASSERT_TRUE(lib.wait_async(2));
    std::vector<int> ids = lib.async_ids();
    // Sorted because the test does not depend on which of the two reports is delivered first.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{RM_COMMON_ERROR(1), RM_ETOO_MUCH_DATA}));
}

TEST(Dispatch, TheOutOfMemoryItemReportsOnceAndFreesItsObject) {
    LiveLibrary lib;
    // Records bind RCCP, the work sent below to show that the manager's object is free again.
    lib.on(8);
    rmi_error_ctx_t ctx{RMI_REPORT_ASYNC, 0, 0, nullptr};
    // Both reports before any dispatcher runs: the second is dropped.
    EXPECT_EQ(RMI_ERROR(&ctx, 0, RM_COMMON_ERROR(1)), RM_COMMON_ERROR(1));
    EXPECT_EQ(RMI_ERROR(&ctx, 0, RM_COMMON_ERROR(1)), RM_COMMON_ERROR(1));
    lib.start_dispatchers(1);
    ASSERT_TRUE(lib.wait_async(1));
    // Exclusive work on the manager's object runs after the report.
    lib.send(identified({group({hubwire::rmcp()}, {counted(RMI_CMD_BIND_RCCP)})}));
    drain_answer(lib);
    ASSERT_TRUE(lib.wait_calls(1)) << "bind RCCP waited behind the out-of-memory report";
    // Stopping comes before the comparison, so a second report that was still queued would appear
    // in the list and fail it.
    lib.stop();
    EXPECT_EQ(lib.async_ids(), (std::vector<int>{RM_COMMON_ERROR(1)}));
}

}  // namespace
