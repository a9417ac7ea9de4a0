// Registrations, unregistrations and the delivery of events against the
// scripted daemon.
#include <pv/testing/join.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "dispatch.h"
#include "handles.h"
#include "live_session.h"
#include "mc_test.h"
#include "reggrp.h"

namespace {

using fakehub::Answer;
using fakehub::Bytes;
using fakehub::Event;
using fakehub::Step;
using mctest::handle_bytes;
using mctest::thread_error;

constexpr uint32_t SEL = HUBCP_CMD_REG_EVENT_SELECT;
constexpr uint32_t UNREG = HUBCP_CMD_UNREG_EVENT;

// The tests here reach below the public calls: they look at session and registration fields under
// the library's own mutexes to see states that no return code reports.
class Registrations : public mctest::LiveSession {};

// at is a byte offset into the command, not a word index, and four bytes must follow it. The copy
// avoids reading a 32-bit value through a pointer that may not be aligned.
uint32_t word(const Bytes &cmd, size_t at) {
    uint32_t v;
    memcpy(&v, &cmd[at], 4);
    return v;
}

// The sequence number goes into both halves of the time stamp: seq 5 gives 1005 seconds and 5
// microseconds. The seconds are what the tests later use to recognise an event.
Event event(uint8_t resource, uint32_t seq, int step = -1) {
    Event e;
    e.step = step;
    e.body = fakehub::event_body(MC_EVENT_RE_ARM, handle_bytes(resource), "", 1000 + seq, seq);
    return e;
}

// The token of on_event, shared by all threads that dispatch. mu guards order, active and
// overlaps; calls is atomic so that a waiting test can poll it without the lock. inside has no
// guard, so it is set before a dispatcher starts and changed only when no callback can be running.
struct Seen {
    std::mutex mu;
    std::map<int, std::vector<uint32_t>> order;  // per resource, the event's seconds
    std::map<int, int> active;
    int overlaps = 0;
    std::atomic<int> calls{0};
    std::atomic<bool> release{true};  // a callback waits while false
    std::function<void(mc_sess_hndl_t, mc_event_t *)> inside;
};

void on_event(mc_sess_hndl_t s, mc_event_t *e, void *token) {
    auto *st = static_cast<Seen *>(token);
    // The first byte of the handle is the resource number that was given to event(), and it serves
    // as the key for order and active.
    int res = reinterpret_cast<uint8_t *>(&e->mc_rsrc_hndl)[0];
    {
        std::lock_guard<std::mutex> l(st->mu);
        // A count above zero on entry means that another callback for this resource has not left
        // yet. Different resources may run side by side and do not count as an overlap.
        if (st->active[res]++ > 0) st->overlaps++;
        st->order[res].push_back((uint32_t)e->mc_timestamp.mc_sec);
    }
    // Runs with mu released, because the hook may block for seconds or call back into the library
    // while another thread enters on_event.
    if (st->inside) st->inside(s, e);
    // Keeps the callback active a little longer, so that a second event of the same resource
    // delivered too early would be seen as an overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        std::lock_guard<std::mutex> l(st->mu);
        st->active[res]--;
    }
    mc_free_response_1(e);
    // Raised last, so calls counts finished callbacks. While a callback is held in inside it is
    // not counted yet, which is why tests can expect 0 at that point.
    st->calls++;
}

bool wait_calls(Seen &st, int n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (st.calls.load() < n && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return st.calls.load() >= n;
}

// Registers and waits for the daemon's answer, so the registration is in force on return. The id
// is copied out before the response that carries it is freed. Without a response it gives
// 0xFFFFFFFF. st becomes the callback's token and has to live as long as events can be delivered.
mc_registration_id_t register_one(mc_sess_hndl_t s, Seen *st, int *rc = nullptr) {
    mc_reg_rsp_t *r = nullptr;
    int got =
        mc_reg_event_select_bp_1(s, &r, 0, "K", "x>1", nullptr, 0, "e", nullptr, on_event, st);
    if (rc) *rc = got;
    EXPECT_EQ(got, 0) << thread_error().text;
    if (!r) return 0xFFFFFFFFu;
    EXPECT_EQ(r->mc_error.mc_errnum, 0);
    mc_registration_id_t id = r->mc_registration_id;
    mc_free_response_1(r);
    return id;
}

// The unregistration response held by a registration, looked at under the
// locks (bounded wait for it to appear).
bool unreg_held(mc_sess_hndl_t sh, mc_registration_id_t id) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        imc_session *s = nullptr;
        // Success leaves the session mutex held, and the group mutex is taken inside it. Both the
        // session and the registration are looked up anew in each round, since either may go away
        // while no lock is held.
        if (imc_access_sess_by_hndl(sh, &s) != 0) return false;
        void *rg = nullptr, *r = nullptr;
        bool held = false;
        if (ih_get_elem(&s->ses_reggrps, HUBCP_ID_GROUP(id), &rg)) {
            auto *g = static_cast<imc_reggrp *>(rg);
            pthread_mutex_lock(&g->rgp_mutex);
            // The lookup has to come first: r is set only when the member is found, and && keeps
            // the cast from touching a null pointer.
            held = ih_get_elem(&g->rgp_regs, HUBCP_ID_MEMBER(id), &r) &&
                   static_cast<imc_reg *>(r)->reg_unreg_rsp != nullptr;
            pthread_mutex_unlock(&g->rgp_mutex);
        }
        pthread_mutex_unlock(&s->ses_mutex);
        if (held) return true;
        // Sleeps with both mutexes released; holding either would keep the answer from being
        // attached and the wait could not succeed.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

Answer answer_to(uint32_t index) {
    Answer a;
    a.cmd_index = index;
    return a;
}

TEST_F(Registrations, RegistrationCommandsCarryTheirIdsAndFixedParts) {
    auto h = hub({Step{{SEL, SEL, SEL}, {answer_to(0), answer_to(1), answer_to(2)}}});
    mc_sess_hndl_t s = start_local();
    mc_cmdgrp_hndl_t g = MC_NO_HANDLE;
    ASSERT_EQ(mc_start_cmd_grp_1(s, 0, &g), 0);
    const pv_char_t *names[5] = {"a", "b", nullptr, "d", "e"};
    mc_reg_rsp_t *r[3] = {};
    Seen st;
    for (int i = 0; i < 3; i++) {
        // The three commands take 0, 1 and 5 names: none, the smallest list, and a list with a
        // null entry in the middle.
        pv_uint32_t n = i == 0 ? 0 : i == 1 ? 1 : 5;
        ASSERT_EQ(mc_reg_event_select_ap_1(g, &r[i], MC_REG_OPTS_IMMED_EVAL, "Klass", nullptr,
                                           names, n, "v>1", nullptr, on_event, &st),
                  0)
            << thread_error().text;
    }
    ASSERT_EQ(mc_send_cmd_grp_wait_1(g), 0) << thread_error().text;
    auto got = h->received();
    // Opening the session accounts for the first two messages, so the group is the third, at index
    // 2. All three registrations travel in that one message.
    ASSERT_EQ(got.size(), 3u);
    const auto &c = got[2].commands;
    ASSERT_EQ(c.size(), 3u);
    // Name slots of four bytes start at 68 and there is at least one. No names and one name both
    // give 68 + 4 = 72; five names give 68 + 20 = 88.
    uint32_t string_area[3] = {72, 72, 88};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(word(c[i], 32), string_area[i]) << "the class name opens the string area";
        EXPECT_EQ(word(c[i], 36), HUBCP_NO_OFFSET) << "no selection";
        EXPECT_EQ(word(c[i], 52), MC_REG_OPTS_IMMED_EVAL);
        EXPECT_EQ(word(c[i], 60), HUBCP_NO_OFFSET) << "no re-arm expression";
        EXPECT_EQ(word(c[i], 0) % 8, 0u);
        // The low 16 bits of the id at offset 16 are the member number within the group, so the
        // three commands carry 0, 1 and 2 there.
        EXPECT_EQ(word(c[i], 16) & 0xFFFFu, (uint32_t)i) << "member ids in order";
        ASSERT_NE(r[i], nullptr);
        EXPECT_EQ(r[i]->mc_registration_id, word(c[i], 16));
        mc_free_response_1(r[i]);
    }
    EXPECT_EQ(word(c[0], 64), 0u);
    EXPECT_EQ(word(c[0], 68), 0u) << "one zero slot when there are no names";
    EXPECT_EQ(word(c[2], 68 + 8), HUBCP_NO_OFFSET) << "a null name is absent";
    EXPECT_STREQ(reinterpret_cast<const char *>(&c[2][word(c[2], 68 + 12)]), "d");
    EXPECT_EQ(mc_end_session_1(s), 0);
    finish(*h);
}

TEST_F(Registrations, EventsOfOneResourceStayInOrderAcrossTwoDispatchers) {
    std::vector<Event> evs;
    // Twelve events go round three resources: events 0, 3, 6 and 9 belong to resource 1, the next
    // ones to 2 and 3, so each resource gets four.
    for (uint32_t i = 0; i < 12; i++) evs.push_back(event((uint8_t)(1 + i % 3), i));
    auto h = hub({Step{{SEL}, {Answer{}}, fakehub::Fault::none, evs}});
    mc_sess_hndl_t s = start_local();
    Seen st;
    register_one(s, &st);
    int ended[2] = {0, 0};
    // On an early way out, the session's end returns both (t2 goes first).
    pv::testing::ScopedThread t1([&] { ended[0] = mc_dispatch_1(s, MC_DISPATCH_OPTS_ASSIGN); });
    pv::testing::ScopedThread t2([&] { ended[1] = mc_dispatch_1(s, MC_DISPATCH_OPTS_ASSIGN); },
                                 [&] { mc_end_session_1(s); });
    ASSERT_TRUE(wait_calls(st, 12)) << "the events never all arrived";
    // Dispatchers started with ASSIGN stay until the session ends, so this has to come before the
    // joins. It also has to come after wait_calls, or events could still be undelivered. Both
    // threads then return 4.
    EXPECT_EQ(mc_end_session_1(s), 0);
    t1.join();
    t2.join();
    EXPECT_EQ(ended[0], 4);
    EXPECT_EQ(ended[1], 4);
    EXPECT_EQ(st.overlaps, 0) << "two events of one resource overlapped";
    for (int res = 1; res <= 3; res++) {
        std::vector<uint32_t> want;
        // Rebuilds the expected seconds for one resource. For resource 2 the loop takes i = 1, 4,
        // 7, 10, giving 1001, 1004, 1007, 1010. Order between different resources is left open.
        for (uint32_t i = res - 1; i < 12; i += 3) want.push_back(1000 + i);
        EXPECT_EQ(st.order[res], want) << "resource " << res;
    }
    finish(*h);
}

TEST_F(Registrations, UnregisteringTwiceInOneGroupIsRefusedAndCancelLeavesItRegistered) {
    // One unregistration is scripted although the test asks for several: the cancelled group sends
    // nothing, and the refused calls fail before anything reaches the daemon.
    auto h = hub({Step{{SEL}, {Answer{}}}, Step{{UNREG}, {Answer{}}}});
    mc_sess_hndl_t s = start_local();
    Seen st;
    mc_registration_id_t id = register_one(s, &st);
    mc_cmdgrp_hndl_t g = MC_NO_HANDLE;
    mc_unreg_rsp_t *u = nullptr, *u2 = nullptr;
    ASSERT_EQ(mc_start_cmd_grp_1(s, 0, &g), 0);
    ASSERT_EQ(mc_unreg_event_ap_1(g, &u, id), 0);
    // The registration is claimed as soon as the command joins the group, not when the group is
    // sent, so a second request fails with 15 even though the daemon has heard nothing.
    EXPECT_EQ(mc_unreg_event_ap_1(g, &u2, id), 15);
    EXPECT_EQ(thread_error().text, "2610-615 The specified event registration ID is not valid.");
    // Flipping the low bits changes the member part of the id and keeps the group part, so the
    // group is found but the member is not.
    EXPECT_EQ(mc_unreg_event_ap_1(g, &u2, id ^ 0x7), 15) << "no such registration";
    EXPECT_EQ(mc_cancel_cmd_grp_1(g), 0);
    // Cancelled: the registration is registered again and goes for good now.
    ASSERT_EQ(mc_unreg_event_bp_1(s, &u, id), 0) << thread_error().text;
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->mc_error.mc_errnum, 0);
    EXPECT_EQ(u->mc_registration_id, id);
    mc_free_response_1(u);
    EXPECT_EQ(mc_unreg_event_bp_1(s, &u, id), 15) << "unregistered: nothing left to name";
    EXPECT_EQ(mc_end_session_1(s), 0);
    finish(*h);
}

TEST_F(Registrations, AFailedRegistrationNamesNothing) {
    Answer refused;
    refused.errnum = 344;
    auto h = hub({Step{{SEL}, {refused}}});
    mc_sess_hndl_t s = start_local();
    Seen st;
    mc_reg_rsp_t *r = nullptr;
    // The call itself returns 0 because an answer did arrive; the daemon's refusal, 344, is found
    // in the response. A caller has to look at both.
    ASSERT_EQ(mc_reg_event_select_bp_1(s, &r, MC_REG_OPTS_NO_REG, "K", nullptr, nullptr, 0, "e",
                                       nullptr, on_event, &st),
              0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->mc_error.mc_errnum, 344);
    mc_unreg_rsp_t *u = nullptr;
    // The response still carries an id, but no registration stands behind it. The script holds no
    // unregistration step, so the 15 has to come from the local lookup.
    EXPECT_EQ(mc_unreg_event_bp_1(s, &u, r->mc_registration_id), 15);
    mc_free_response_1(r);
    EXPECT_EQ(mc_end_session_1(s), 0);
    finish(*h);
}

TEST_F(Registrations, WaitingForAnUnregistrationInsideAnEventCallbackIsRefused) {
    auto h = hub(
        {Step{{SEL}, {Answer{}}, fakehub::Fault::none, {event(1, 0)}}, Step{{UNREG}, {Answer{}}}});
    mc_sess_hndl_t s = start_local();
    Seen st;
    mc_registration_id_t id = register_one(s, &st);
    int inside = -1;
    st.inside = [&](mc_sess_hndl_t sh, mc_event_t *) {
        mc_unreg_rsp_t *u = nullptr;
        // This call would wait for an answer that is withheld until the running event callback
        // returns, and the callback would be waiting for the call. The library refuses with 34 and
        // leaves the registration as it was.
        inside = mc_unreg_event_bp_1(sh, &u, id);
    };
    ASSERT_EQ(mc_dispatch_1(s, MC_DISPATCH_OPTS_WAIT), 0);
    EXPECT_EQ(inside, 34);
    st.inside = nullptr;
    mc_unreg_rsp_t *u = nullptr;
    EXPECT_EQ(mc_unreg_event_bp_1(s, &u, id), 0) << "still registered after the refusal";
    mc_free_response_1(u);
    EXPECT_EQ(mc_end_session_1(s), 0);
    finish(*h);
}

TEST_F(Registrations, AnUnregistrationAnsweredDuringACallbackArrivesAfterItReturns) {
    auto h = hub({Step{{SEL}, {Answer{}}, fakehub::Fault::none, {event(1, 0), event(1, 1)}},
                  Step{{UNREG}, {Answer{}}}});
    mc_sess_hndl_t s = start_local();
    Seen st;
    mc_registration_id_t id = register_one(s, &st);
    std::atomic<bool> in_callback{false}, returned{false};
    std::atomic<int> unreg_rc{-1};
    std::atomic<bool> returned_before{false};
    st.inside = [&](mc_sess_hndl_t, mc_event_t *) {
        // Tells the main thread that it may unregister now. The callback then stays until the
        // answer is held, which forces the overlap the test is about.
        in_callback = true;
        // The unregistration's response is held while this callback runs.
        EXPECT_TRUE(unreg_held(s, id)) << "the unregistration response was never held";
        returned = true;
    };
    std::thread dispatcher([&] { mc_dispatch_1(s, MC_DISPATCH_OPTS_WAIT); });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!in_callback && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(in_callback);
    mc_unreg_rsp_t *u = nullptr;
    unreg_rc = mc_unreg_event_bp_1(s, &u, id);
    // Read directly after the call returns and before the join, which would make it true in any
    // case. True here means the callback had already got past its last step.
    returned_before = returned.load();
    dispatcher.join();
    EXPECT_EQ(unreg_rc.load(), 0);
    EXPECT_TRUE(returned_before) << "the unregistration came back while its callback ran";
    // Two events were sent, but by the time the first callback returns the registration is gone,
    // so the second event reaches no callback.
    EXPECT_EQ(st.calls.load(), 1) << "the second event was dropped undelivered";
    mc_free_response_1(u);
    EXPECT_EQ(mc_end_session_1(s), 0);
    finish(*h);
}

// Waits (bounded, 10 s) until done() holds; false on time-out.
bool wait_for(const std::function<bool()> &done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
}

// Holds the event callback of st until opened.
struct Gate {
    std::atomic<bool> entered{false}, open{false};
    void hold(Seen &st) {
        st.inside = [this](mc_sess_hndl_t, mc_event_t *) {
            entered = true;
            wait_for([this] { return open.load(); });
        };
    }
};

// Passes of the dispatch loop, counted through the loop's hook. A
// dispatcher that keeps taking an entry nobody else can reach never lets go
// of the session mutex: past the bound the hook records the spin and lets
// the waiter in, so that the test still ends.
struct Passes {
    std::atomic<int> count{0};
    std::atomic<bool> spun{false};
    std::atomic<bool> waiter_done{false};
};
// The hook is given only the session and no token, so it finds its counters here. The pointer is
// set before the hook is installed and cleared after the dispatcher is joined.
Passes *passes = nullptr;
// Far above the two passes the test expects, so reaching it means a spin and not a slow run.
constexpr int kSpinBound = 64;

void count_pass(imc_session *s) {
    Passes *p = passes;
    // Passes 1 to 64 are only counted. From the 65th on the hook steps in, unless the waiter has
    // finished and there is nobody left to let through.
    if (++p->count <= kSpinBound || p->waiter_done) return;
    p->spun = true;
    pthread_mutex_unlock(&s->ses_mutex);
    wait_for([p] { return p->waiter_done.load(); });
    // The loop calls the hook with the session mutex held and goes on relying on it, so it has to
    // be taken again before returning.
    pthread_mutex_lock(&s->ses_mutex);
}

// The held unregistration answer goes back to the waiting sender's queue
// alone when the event callback returns: the assigned dispatcher, which
// still holds the session, never handles it, and the sender completes its
// group.
TEST_F(Registrations, AnAssignedDispatcherBlocksWhileAWaiterCompletesItsGroup) {
    auto h = hub(
        {Step{{SEL}, {Answer{}}, fakehub::Fault::none, {event(1, 0)}}, Step{{UNREG}, {Answer{}}}});
    mc_sess_hndl_t s = start_local();
    Seen st;
    mc_registration_id_t id = register_one(s, &st);
    Gate gate;
    gate.hold(st);
    Passes p;
    passes = &p;
    imc_dispatch_pass_hook = count_pass;
    std::atomic<int> dispatch_rc{-1};
    std::thread dispatcher([&] { dispatch_rc = mc_dispatch_1(s, MC_DISPATCH_OPTS_ASSIGN); });
    // A failure here must not leave the test: destroying a std::thread that has not been joined
    // terminates the program. The checks up to the joins are therefore EXPECT, and the test runs
    // on to its end.
    EXPECT_TRUE(wait_for([&] { return gate.entered.load(); }))
        << "the event never reached its callback";
    std::atomic<int> unreg_rc{-1};
    mc_unreg_rsp_t *u = nullptr;
    std::thread waiter([&] {
        unreg_rc = mc_unreg_event_bp_1(s, &u, id);
        p.waiter_done = true;
    });
    // Opening the gate before the answer is held would let the answer arrive after the callback,
    // and the hand-back to the waiter's queue would never be exercised.
    EXPECT_TRUE(unreg_held(s, id)) << "the waiter never took its answer";
    gate.open = true;
    waiter.join();
    EXPECT_FALSE(p.spun) << "the dispatcher went " << p.count.load()
                         << " times round for one event and one answer";
    EXPECT_EQ(unreg_rc.load(), 0) << thread_error().text;
    EXPECT_EQ(st.calls.load(), 1);
    // u is a plain pointer written by the waiter thread; the join above makes it readable here.
    if (u) {
        EXPECT_EQ(u->mc_error.mc_errnum, 0);
        EXPECT_EQ(u->mc_registration_id, id);
        mc_free_response_1(u);
    } else {
        ADD_FAILURE() << "no unregistration response was stored";
    }
    // The assigned dispatcher returns only when the session ends, so joining it first would hang.
    // The hook and its pointer are cleared after that join because the dispatcher uses them up to
    // its last pass.
    EXPECT_EQ(mc_end_session_1(s), 0);
    dispatcher.join();
    imc_dispatch_pass_hook = nullptr;
    passes = nullptr;
    EXPECT_EQ(dispatch_rc.load(), 4);
    EXPECT_EQ(p.count.load(), 2) << "one pass for the event, one to end";
    finish(*h);
}

// The sender waiting for the held answer is cancelled: when the event
// callback returns, the answer is handled at once, not left on the queue for
// a dispatcher that may never come, and the group is gone.
TEST_F(Registrations, AHeldAnswerOfACancelledSenderIsHandledWhenReleased) {
    auto h = hub(
        {Step{{SEL}, {Answer{}}, fakehub::Fault::none, {event(1, 0)}}, Step{{UNREG}, {Answer{}}}});
    mc_sess_hndl_t s = start_local();
    Seen st;
    mc_registration_id_t id = register_one(s, &st);
    Gate gate;
    gate.hold(st);
    std::atomic<int> dispatch_rc{-1};
    pv::testing::ScopedThread dispatcher(
        [&] { dispatch_rc = mc_dispatch_1(s, MC_DISPATCH_OPTS_WAIT); }, [&] { gate.open = true; });
    EXPECT_TRUE(wait_for([&] { return gate.entered.load(); }))
        << "the event never reached its callback";
    struct Arg {
        mc_sess_hndl_t s;
        mc_registration_id_t id;
    } arg{s, id};
    // A plain pthread, because the test needs pthread_cancel on a thread blocked inside the
    // library.
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, nullptr,
                  [](void *a) -> void * {
                      mc_unreg_rsp_t *u = nullptr;
                      auto *g = static_cast<Arg *>(a);
                      mc_unreg_event_bp_1(g->s, &u, g->id);
                      return nullptr;
                  },
                  &arg),
              0);
    EXPECT_TRUE(unreg_held(s, id)) << "the waiter never took its answer";
    pthread_cancel(t);
    // Joined before the gate opens, so the sender's cancellation has run to its end when the
    // callback returns and the held answer has no waiter left to go to.
    pthread_join(t, nullptr);
    gate.open = true;
    dispatcher.join();
    EXPECT_EQ(dispatch_rc.load(), 0);
    imc_session *ses = nullptr;
    ASSERT_EQ(imc_access_sess_by_hndl(s, &ses), 0);
    // These counts are read under the session mutex that the lookup took. All three at zero mean
    // that releasing the answer also completed and removed the group, without another dispatch
    // call.
    EXPECT_EQ(ses->ses_recv_queue_cnt, 0u) << "the answer was left for a dispatcher";
    EXPECT_EQ(ses->ses_cmdgrp_active_cnt, 0u) << "the cancelled sender's group never completed";
    EXPECT_EQ(ses->ses_cmdgrp_cnt, 0u);
    pthread_mutex_unlock(&ses->ses_mutex);
    st.inside = nullptr;
    EXPECT_EQ(mc_end_session_1(s), 0);
    finish(*h);
}

TEST_F(Registrations, AnEventLeftAloneOnTheQueueGoesStaleWithoutACallback) {
    auto h = hub(
        {Step{{SEL}, {Answer{}}, fakehub::Fault::none, {event(1, 0)}}, Step{{UNREG}, {Answer{}}}});
    mc_sess_hndl_t s = start_local();
    Seen st;
    mc_registration_id_t id = register_one(s, &st);
    pv_int32_t fd = -1;
    ASSERT_EQ(mc_get_descriptor_1(s, &fd), 0);
    imc_session *ses = nullptr;
    ASSERT_EQ(imc_access_sess_by_hndl(s, &ses), 0);
    // The lookup serves only to get the pointer. The loop below locks the mutex directly, and
    // releases it before each sleep so that the event can be queued.
    pthread_mutex_unlock(&ses->ses_mutex);
    // The event reaches the queue before the unregistration's answer.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        pthread_mutex_lock(&ses->ses_mutex);
        uint32_t n = ses->ses_recv_queue_cnt;
        pthread_mutex_unlock(&ses->ses_mutex);
        if (n == 1 || std::chrono::steady_clock::now() > end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    mc_unreg_rsp_t *u = nullptr;
    // No callback is running for this registration, so the answer is not held and the call
    // completes while the event is still queued.
    ASSERT_EQ(mc_unreg_event_bp_1(s, &u, id), 0);
    mc_free_response_1(u);
    pthread_mutex_lock(&ses->ses_mutex);
    EXPECT_EQ(ses->ses_recv_queue_cnt, 1u) << "the last entry stays, stale";
    pthread_mutex_unlock(&ses->ses_mutex);
    // The stale entry still counts as work: the WAIT call takes it and returns 0, but no callback
    // runs because the registration is gone.
    EXPECT_EQ(mc_dispatch_1(s, MC_DISPATCH_OPTS_WAIT), 0);
    EXPECT_EQ(st.calls.load(), 0);
    EXPECT_EQ(mc_end_session_1(s), 0);
    finish(*h);
}

TEST_F(Registrations, AWaitDispatchLeavesTheResourcesLaterEventsToLaterCalls) {
    auto h = hub({Step{{SEL}, {Answer{}}, fakehub::Fault::none, {event(1, 0), event(1, 1)}}});
    mc_sess_hndl_t s = start_local();
    Seen st;
    register_one(s, &st);
    // Both events must be queued before the first dispatch; otherwise the second call could find
    // nothing and block instead of taking the later event.
    ASSERT_TRUE(mctest::wait_queued(s, 2));
    std::atomic<bool> inside{false}, go{false};
    st.inside = [&](mc_sess_hndl_t, mc_event_t *) {
        // The first event waits for go. inside stays true, so the second one passes through when
        // it is delivered at the end.
        if (inside.exchange(true)) return;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!go && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    pv::testing::ScopedThread first([&] { EXPECT_EQ(mc_dispatch_1(s, MC_DISPATCH_OPTS_WAIT), 0); },
                                    [&] { go = true; });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!inside && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(inside);
    // The second event goes behind the first one's delivery, not to a
    // callback of its own on this thread.
    EXPECT_EQ(mc_dispatch_1(s, MC_DISPATCH_OPTS_WAIT), 0);
    EXPECT_EQ(st.calls.load(), 0);
    go = true;
    first.join();
    EXPECT_EQ(st.calls.load(), 1) << "WAIT runs one event callback";
    EXPECT_EQ(mc_dispatch_1(s, MC_DISPATCH_OPTS_WAIT), 0) << "the orphaned event";
    EXPECT_EQ(st.calls.load(), 2);
    EXPECT_EQ(st.order[1], (std::vector<uint32_t>{1000, 1001}));
    EXPECT_EQ(mc_end_session_1(s), 0);
    finish(*h);
}

// Plain fields without a lock: the callbacks run inside mc_dispatch_1 on the test's own thread.
struct ClassSeen {
    std::string class_name;
    mc_event_flags_t flags = 0;
    int32_t usec = 0;
    int calls = 0;
};

void on_class_event(mc_sess_hndl_t, mc_class_event_t *e, void *token) {
    auto *c = static_cast<ClassSeen *>(token);
    // The name is copied into a string because it belongs to the event, which is freed at the end
    // of the callback. A null name is stored as an empty string.
    c->class_name = e->mc_class_name ? e->mc_class_name : "";
    c->flags = e->mc_event_flags;
    c->usec = e->mc_timestamp.mc_usec;
    c->calls++;
    mc_free_response_1(e);
}

TEST_F(Registrations, ClassEventsCarryTheirClassAndAShortNotificationFailsTheSession) {
    Event good;
    good.word = HUBCP_CMD_CLASS_EVENT;
    good.body = fakehub::event_body(MC_EVENT_REFRESH, handle_bytes(1), "Klass", 7, 9);
    Event bad = good;
    // The body begins 56 bytes into the notification, so offset 100 of the notification is offset
    // 44 of the body. The count there now promises more attributes than the length can hold.
    memcpy(&bad.body[100 - 56], "\3\0\0\0", 4);  // three attributes, none there
    auto h =
        hub({Step{{HUBCP_CMD_REG_CLASS_EVENT}, {Answer{}}, fakehub::Fault::none, {good, bad}}});
    mc_sess_hndl_t s = start_local();
    ClassSeen seen;
    mc_reg_rsp_t *r = nullptr;
    ASSERT_EQ(
        mc_reg_class_event_bp_1(s, &r, 0, "Klass", nullptr, 0, "e", "r", on_class_event, &seen), 0);
    mc_free_response_1(r);
    EXPECT_EQ(mc_dispatch_1(s, MC_DISPATCH_OPTS_WAIT), 0);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.class_name, "Klass");
    EXPECT_EQ(seen.flags, MC_EVENT_REFRESH);
    EXPECT_EQ(seen.usec, 9);
    // The first dispatch delivered the good event. This one meets the bad one, and although ASSIGN
    // would normally stay, it returns 1 at once; calls remains 1.
    EXPECT_EQ(mc_dispatch_1(s, MC_DISPATCH_OPTS_ASSIGN), 1)
        << "the session failed on the short one";
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(mc_end_session_1(s), 0);
    EXPECT_TRUE(h->finish());
}

TEST_F(Registrations, ACancelledGroupLeavesNoRegistrationBehind) {
    // No step is scripted: everything in this test is refused or cancelled locally, so no group
    // may reach the daemon.
    auto h = hub({});
    mc_sess_hndl_t s = start_local();
    Seen st;
    mc_cmdgrp_hndl_t g = MC_NO_HANDLE;
    ASSERT_EQ(mc_start_cmd_grp_1(s, 0, &g), 0);
    mc_reg_rsp_t *r = nullptr;
    ASSERT_EQ(
        mc_reg_event_select_ap_1(g, &r, 0, "K", nullptr, nullptr, 0, "e", nullptr, on_event, &st),
        0);
    EXPECT_EQ(
        mc_reg_event_select_ap_1(g, &r, 0, "K", nullptr, nullptr, 0, "e", nullptr, nullptr, &st),
        20)
        << "an event callback is required";
    mc_cmdgrp_hndl_t ordered = MC_NO_HANDLE;
    ASSERT_EQ(mc_start_cmd_grp_1(s, MC_CMD_GRP_OPTS_ORDERED, &ordered), 0);
    EXPECT_EQ(mc_reg_event_select_ap_1(ordered, &r, 0, "K", nullptr, nullptr, 0, "e", nullptr,
                                       on_event, &st),
              26);
    imc_session *ses = nullptr;
    ASSERT_EQ(imc_access_sess_by_hndl(s, &ses), 0);
    // The accepted registration made one group. The call without a callback and the one on the
    // ordered group added none.
    EXPECT_EQ(ses->ses_reggrp_cnt, 1u);
    pthread_mutex_unlock(&ses->ses_mutex);
    EXPECT_EQ(mc_cancel_cmd_grp_1(g), 0);
    EXPECT_EQ(mc_cancel_cmd_grp_1(ordered), 0);
    ASSERT_EQ(imc_access_sess_by_hndl(s, &ses), 0);
    EXPECT_EQ(ses->ses_reggrp_cnt, 0u);
    pthread_mutex_unlock(&ses->ses_mutex);
    mc_unreg_rsp_t *u = nullptr;
    EXPECT_EQ(mc_unreg_event_bp_1(s, &u, 0), 15) << "the id it had names nothing";
    EXPECT_EQ(mc_end_session_1(s), 0);
    finish(*h);
}

TEST_F(Registrations, ARegistrationNobodyWaitsForIsRemovedAtOnce) {
    // The registration is answered only with the next message, after its
    // waiting caller was cancelled.
    Answer late;
    // Steps are counted with the two messages of the session start, so 2 names the registration,
    // as index 2 does in received(). Its answer is sent along with that of the enumeration.
    late.step = 2;
    Answer enum_answer;
    enum_answer.body = fakehub::enumerate_body(handle_bytes(1), "K", {});
    auto h = hub({Step{{SEL}, {}, fakehub::Fault::no_answer},
                  Step{{HUBCP_CMD_ENUMERATE_RESOURCES}, {late, enum_answer}},
                  Step{{UNREG}, {Answer{}}}});
    mc_sess_hndl_t s = start_local();
    // Static because the registration keeps this token after the thread that made it is cancelled;
    // it has to outlive whatever the library still does with it.
    static Seen st;
    struct Arg {
        mc_sess_hndl_t s;
    } arg{s};
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, nullptr,
                  [](void *p) -> void * {
                      mc_reg_rsp_t *r = nullptr;
                      mc_reg_event_select_bp_1(static_cast<Arg *>(p)->s, &r, 0, "K", nullptr,
                                               nullptr, 0, "e", nullptr, on_event, &st);
                      return nullptr;
                  },
                  &arg),
              0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (h->received().size() < 3 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Two messages from the session start and the registration. Cancelling earlier could stop the
    // thread before it had sent anything, and there would be no late answer to handle.
    ASSERT_EQ(h->received().size(), 3u) << "the daemon never got the registration";
    pthread_cancel(t);
    pthread_join(t, nullptr);
    mc_enumerate_rsp_t *e = nullptr;
    pv_uint32_t n = 0;
    // This is the message that brings the late answer. The library then finds a registration whose
    // caller is gone and sends the unregistration itself.
    ASSERT_EQ(mc_enumerate_resources_bp_1(s, &e, &n, nullptr, nullptr), 0) << thread_error().text;
    mc_free_response_1(e);
    // The unregistration goes out by itself.
    end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (h->received().size() < 5 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(h->received().size(), 5u) << "no unregistration was sent";
    // Offset 16 holds the registration id in both commands. Messages 2 and 4 are the registration
    // and the unregistration, with the enumeration between them.
    EXPECT_EQ(word(h->received()[4].commands[0], 16), word(h->received()[2].commands[0], 16));
    // Its answer removes the registration and its group.
    imc_session *ses = nullptr;
    ASSERT_EQ(imc_access_sess_by_hndl(s, &ses), 0);
    pthread_mutex_unlock(&ses->ses_mutex);
    end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Starts at 1 so that the loop runs at least once. The group goes away only when the
    // unregistration's answer has been handled, which may be after the daemon recorded the
    // message, hence the bounded wait.
    uint32_t groups = 1;
    while (groups != 0 && std::chrono::steady_clock::now() < end) {
        pthread_mutex_lock(&ses->ses_mutex);
        groups = ses->ses_reggrp_cnt;
        pthread_mutex_unlock(&ses->ses_mutex);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(groups, 0u) << "the unregistration's answer never removed the registration";
    EXPECT_EQ(mc_end_session_1(s), 0);
    finish(*h);
}

}  // namespace
