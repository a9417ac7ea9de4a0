// mc_dispatch_1 and the session descriptor against the scripted daemon.
#include <poll.h>

#include <pv/testing/join.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "handles.h"
#include "live_session.h"
#include "mc_test.h"

namespace {

using fakehub::Answer;
using fakehub::Fault;
using fakehub::Step;
using mctest::handle_bytes;
using mctest::thread_error;

// The step scripts below name the command they expect by its word. This is the word of an
// enumeration, so a Step with ENUM stands for one group holding one enumeration.
constexpr uint32_t ENUM = HUBCP_CMD_ENUMERATE_RESOURCES;

// Adds nothing to the base and gives the tests their suite name. The tests script the daemon with
// hub(), one Step for each group they expect to send, then open a session, end it, and let the
// daemon finish its script.
class Dispatch : public mctest::LiveSession {};

// The same handle bytes go in as the body's own handle and as its single listed element, so
// answers 1 and 2 in one script differ in both places.
Answer enum_answer(uint8_t resource) {
    Answer a;
    a.body = fakehub::enumerate_body(handle_bytes(resource), "K", {handle_bytes(resource)});
    return a;
}

// Readable within the bound (true), or not readable at once (false).
bool readable(int fd, int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    // poll also returns 1 for a hang-up or an error on the descriptor, so revents has to show
    // POLLIN as well. With wait_ms 0 the call looks once and does not block.
    return poll(&p, 1, wait_ms) == 1 && (p.revents & POLLIN);
}

// The token of on_enum and on_complete. It must outlive every dispatch that can still deliver for
// the group. last_errnum starts at -1 because 0 means success: a test that finds 0 knows the
// completion really ran.
struct Calls {
    std::atomic<int> responses{0};
    std::atomic<int> completions{0};
    int last_errnum = -1;
};

void on_enum(mc_sess_hndl_t, mc_enumerate_rsp_t *r, void *token) {
    static_cast<Calls *>(token)->responses++;
    mc_free_response_1(r);
}

// Stores the error before it raises the count, so a thread that has seen the count also sees the
// error that belongs to it.
void on_complete(mc_sess_hndl_t, int errnum, void *token) {
    auto *c = static_cast<Calls *>(token);
    c->last_errnum = errnum;
    c->completions++;
}

// Sends one enumeration without waiting for it; its callbacks run later, inside mc_dispatch_1. The
// checks are EXPECT because gtest's ASSERT returns without a value and cannot stand in a function
// that returns one.
mc_cmdgrp_hndl_t sent_enum_group(mc_sess_hndl_t s, Calls *c) {
    mc_cmdgrp_hndl_t g = MC_NO_HANDLE;
    EXPECT_EQ(mc_start_cmd_grp_1(s, 0, &g), 0);
    EXPECT_EQ(mc_enumerate_resources_ac_1(g, on_enum, c, "K", nullptr), 0);
    EXPECT_EQ(mc_send_cmd_grp_1(g, on_complete, c), 0);
    return g;
}

TEST_F(Dispatch, OptionsAndHandlesAreCheckedInThatOrder) {
    // Both arguments are wrong here, so the error number tells which check came first: 16 for the
    // options, 5 for the handle. The free below likewise gives 5, not the descriptor error 7.
    EXPECT_EQ(mc_dispatch_1(0x00ABCD00u, 2), 16) << "options before the handle";
    EXPECT_EQ(thread_error().text, "2610-616 The specified option is not valid.");
    EXPECT_EQ(mc_dispatch_1(0x00ABCD00u, MC_DISPATCH_OPTS_WAIT), 5);
    pv_int32_t fd = 0;
    EXPECT_EQ(mc_get_descriptor_1(0x00ABCD00u, &fd), 5);
    EXPECT_EQ(mc_free_descriptor_1(0x00ABCD00u, 3), 5);
}

TEST_F(Dispatch, OneDescriptorPerSessionAndOnlyItsOwnIsFreed) {
    auto h = hub({});
    mc_sess_hndl_t s = start_local();
    pv_int32_t fd = -1, again = -1;
    ASSERT_EQ(mc_get_descriptor_1(s, &fd), 0);
    EXPECT_GE(fd, 0);
    EXPECT_FALSE(readable(fd, 0)) << "nothing to dispatch yet";
    EXPECT_EQ(mc_get_descriptor_1(s, &again), 17);
    EXPECT_EQ(again, -1);
    // The 7 returned is the error number, while the 7 in the message is the argument. The next
    // call passes -1 and still gets 7, which keeps the two apart.
    EXPECT_EQ(mc_free_descriptor_1(s, 7), 7);
    EXPECT_EQ(thread_error().text,
              "2610-607 The specified file descriptor, 7, is not the session descriptor.");
    EXPECT_EQ(mc_free_descriptor_1(s, -1), 7);
    EXPECT_EQ(mc_free_descriptor_1(s, fd), 0);
    EXPECT_EQ(mc_free_descriptor_1(s, fd), 7) << "freed already";
    ASSERT_EQ(mc_get_descriptor_1(s, &again), 0) << "a new one after the free";
    EXPECT_EQ(mc_end_session_1(s), 0);  // which frees it too
    finish(*h);
}

TEST_F(Dispatch, TheDescriptorIsReadableExactlyWhileWorkWaits) {
    auto h = hub({Step{{ENUM}, {enum_answer(1)}}});
    mc_sess_hndl_t s = start_local();
    pv_int32_t fd = -1;
    ASSERT_EQ(mc_get_descriptor_1(s, &fd), 0);
    Calls c;
    sent_enum_group(s, &c);
    ASSERT_TRUE(readable(fd, 10000)) << "the response never made the descriptor readable";
    EXPECT_EQ(c.responses.load(), 0) << "callbacks run only in mc_dispatch_1";
    // One WAIT call is enough for the whole group: it takes the single queued entry, runs the
    // response callback and then the completion, and leaves the queue empty.
    ASSERT_EQ(mc_dispatch_1(s, MC_DISPATCH_OPTS_WAIT), 0);
    EXPECT_EQ(c.responses.load(), 1);
    EXPECT_EQ(c.completions.load(), 1);
    EXPECT_EQ(c.last_errnum, 0);
    EXPECT_FALSE(readable(fd, 0)) << "the queue is empty again";
    EXPECT_EQ(mc_end_session_1(s), 0);
    finish(*h);
}

TEST_F(Dispatch, NoReadableDescriptorWhileAThreadIsInsideADispatch) {
    auto h = hub({Step{{ENUM}, {enum_answer(1)}}, Step{{ENUM}, {enum_answer(2)}}});
    mc_sess_hndl_t s = start_local();
    struct Gate {
        std::atomic<bool> inside{false}, go{false};
    } gate;
    auto cb = [](mc_sess_hndl_t, mc_enumerate_rsp_t *r, void *t) {
        auto *g = static_cast<Gate *>(t);
        mc_free_response_1(r);
        // inside stays true once set, so the second response passes straight through even though
        // the same callback and gate serve both groups.
        if (g->inside.exchange(true)) return;  // only the first one waits
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!g->go && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    Calls done[2];
    mc_cmdgrp_hndl_t g = MC_NO_HANDLE;
    ASSERT_EQ(mc_start_cmd_grp_1(s, 0, &g), 0);
    ASSERT_EQ(mc_enumerate_resources_ac_1(g, cb, &gate, nullptr, nullptr), 0);
    ASSERT_EQ(mc_send_cmd_grp_1(g, on_complete, &done[0]), 0);
    // The response has to be queued before the descriptor exists. That covers a descriptor made
    // while work is already waiting, which must start out readable.
    ASSERT_TRUE(mctest::wait_queued(s, 1));
    pv_int32_t fd = -1;
    ASSERT_EQ(mc_get_descriptor_1(s, &fd), 0);
    EXPECT_TRUE(readable(fd, 0)) << "work was waiting already";
    // The second function opens the gate if an ASSERT leaves the test early; otherwise the join
    // would sit out the callback's 10 seconds.
    pv::testing::ScopedThread t([&] { mc_dispatch_1(s, MC_DISPATCH_OPTS_WAIT); },
                                [&] { gate.go = true; });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!gate.inside && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(gate.inside);
    ASSERT_EQ(mc_start_cmd_grp_1(s, 0, &g), 0);
    ASSERT_EQ(mc_enumerate_resources_ac_1(g, cb, &gate, nullptr, nullptr), 0);
    ASSERT_EQ(mc_send_cmd_grp_1(g, on_complete, &done[1]), 0);
    // Without this wait the next check would prove little: the descriptor would also be unreadable
    // if the queue were simply empty.
    ASSERT_TRUE(mctest::wait_queued(s, 1)) << "the second response never arrived";
    EXPECT_FALSE(readable(fd, 0)) << "a dispatching thread is inside";
    gate.go = true;
    t.join();
    EXPECT_TRUE(readable(fd, 10000)) << "readable again once the thread left";
    EXPECT_EQ(mc_dispatch_1(s, MC_DISPATCH_OPTS_WAIT), 0);
    EXPECT_EQ(done[1].completions.load(), 1);
    EXPECT_EQ(mc_end_session_1(s), 0);
    finish(*h);
}

TEST_F(Dispatch, AnInterruptedSessionDeliversWhatItHasThenReports603) {
    // The first group is answered. The second makes the daemon close the connection on receipt, so
    // that group can end only through the interruption.
    auto h = hub({Step{{ENUM}, {enum_answer(1)}}, Step{{ENUM}, {}, Fault::close_on_receipt}});
    mc_sess_hndl_t s = start_local();
    Calls first, second;
    sent_enum_group(s, &first);
    sent_enum_group(s, &second);
    imc_session *ses = nullptr;
    ASSERT_EQ(imc_access_sess_by_hndl(s, &ses), 0);
    // imc_access_sess_by_hndl returns with the session mutex held. It is released at once, since
    // the session's own work needs it to reach the interrupted state; the pointer stays good until
    // mc_end_session_1.
    pthread_mutex_unlock(&ses->ses_mutex);
    ASSERT_TRUE(mctest::wait_flags(ses, 1)) << "the session was never interrupted";
    pv_int32_t fd = -1;
    EXPECT_EQ(mc_get_descriptor_1(s, &fd), 3) << "no descriptor for an unusable session";
    // The first group's response, then the second group's completion.
    EXPECT_EQ(mc_dispatch_1(s, MC_DISPATCH_OPTS_WAIT), 0);
    EXPECT_EQ(mc_dispatch_1(s, MC_DISPATCH_OPTS_WAIT), 0);
    EXPECT_EQ(first.responses.load(), 1);
    EXPECT_EQ(first.last_errnum, 0);
    EXPECT_EQ(second.completions.load(), 1);
    // The second group still completes, with error 11 in place of an answer, so its sender is not
    // left waiting. After these two entries nothing is queued and dispatching returns the
    // session's error 3.
    EXPECT_EQ(second.last_errnum, 11);
    EXPECT_EQ(mc_dispatch_1(s, MC_DISPATCH_OPTS_WAIT), 3) << "drained: the session's error";
    EXPECT_EQ(mc_dispatch_1(s, MC_DISPATCH_OPTS_ASSIGN), 3);
    EXPECT_EQ(mc_end_session_1(s), 0);
    EXPECT_TRUE(h->finish());
}

TEST_F(Dispatch, ACallbackMayDispatchTheNextEntryItself) {
    auto h = hub({Step{{ENUM}, {enum_answer(1)}}, Step{{ENUM}, {enum_answer(2)}}});
    mc_sess_hndl_t s = start_local();
    struct Nested {
        mc_sess_hndl_t s;
        int depth = 0, inner = -1, calls = 0;
    } n{s};
    auto cb = [](mc_sess_hndl_t sh, mc_enumerate_rsp_t *r, void *t) {
        auto *n = static_cast<Nested *>(t);
        n->calls++;
        mc_free_response_1(r);
        // Only the outermost callback dispatches again; the nested one sees depth 1 and returns.
        // inner starts at -1, so the 0 expected later shows that the nested call was made and
        // succeeded.
        if (n->depth++ == 0) n->inner = mc_dispatch_1(sh, MC_DISPATCH_OPTS_WAIT);
    };
    Calls done[2];
    for (int i = 0; i < 2; i++) {
        mc_cmdgrp_hndl_t g = MC_NO_HANDLE;
        ASSERT_EQ(mc_start_cmd_grp_1(s, 0, &g), 0);
        ASSERT_EQ(mc_enumerate_resources_ac_1(g, cb, &n, nullptr, nullptr), 0);
        ASSERT_EQ(mc_send_cmd_grp_1(g, on_complete, &done[i]), 0);
    }
    // A single outer call covers both groups: it delivers one response, whose callback takes the
    // other entry from the queue before returning. A dispatcher that held a lock across callbacks
    // would hang here.
    ASSERT_EQ(mc_dispatch_1(s, MC_DISPATCH_OPTS_WAIT), 0);
    EXPECT_EQ(n.inner, 0);
    EXPECT_EQ(n.calls, 2) << "the inner dispatch delivered the second response";
    EXPECT_EQ(mc_end_session_1(s), 0);
    finish(*h);
}

}  // namespace
