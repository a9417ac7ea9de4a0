// The client library against the real hubd and the node's test manager:
// enumerates in the four calling forms, the rules of command groups where
// the daemon routes the group, one completion for two pointer commands, and
// the end of a session. Blocking calls run on their own thread, so that a
// daemon that never answers fails the test instead of hanging it.
#include <gtest/gtest.h>
#include <pv/mc.h>

#include <dirent.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pv/testing/node.h"

namespace {

using pv::testing::Node;

constexpr char kClass[] = "PV.Fixture";

// The calling thread's error, as text.
std::string error_text() {
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    if (e == nullptr) return "(no error)";
    pv_char_t *t = nullptr;
    cu_get_errmsg_1(e, &t);
    std::string r = t != nullptr ? t : "";
    std::free(t);
    cu_rel_error_1(e);
    return r;
}

// A resource handle of the fixture's class (class id 1).
pv_resource_handle_t fixture_handle(pv_uint32_t n) {
    pv_resource_handle_t h{};
    h.header = 1u | (1u << 16);
    h.id = {0x10, 0x20, 0x30, n};
    return h;
}

// The last id words of an enumerate response's handles: the test manager
// answers 1 and 2.
std::vector<pv_uint32_t> resources(const mc_enumerate_rsp_t &r) {
    std::vector<pv_uint32_t> out;
    for (pv_uint32_t i = 0; i < r.mc_rsrc_handle_count; ++i) {
        pv_resource_handle_t want = fixture_handle(r.mc_rsrc_handles[i].id.id4);
        if (cu_rsrcs_are_same_1(&r.mc_rsrc_handles[i], &want)) out.push_back(want.id.id4);
    }
    return out;
}
const std::vector<pv_uint32_t> kBoth{1, 2};

struct Collected {
    std::vector<std::string> classes;
    std::vector<int> errors;
    std::vector<std::vector<pv_uint32_t>> resources;
};

void collect(mc_sess_hndl_t, mc_enumerate_rsp_t *r, void *token) {
    auto *c = static_cast<Collected *>(token);
    c->classes.push_back(r->mc_class_name != nullptr ? r->mc_class_name : "");
    c->errors.push_back(r->mc_error.mc_errnum);
    c->resources.push_back(resources(*r));
    mc_free_response_1(r);
}

// The fixture's class with resources: enumerate refuses any other.
pv::testing::NodeConfig with_resources() {
    pv::testing::NodeConfig c;
    c.fixture_properties |= MC_RSRC_CLASS_HAS_RSRC_INSTS;
    return c;
}

class HubdClientRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        node_.prepare();
        node_.start_master();
        ASSERT_EQ(node_.start_hubd(), "");
        ASSERT_EQ(mc_start_session_1(nullptr, 0, MC_SESSION_OPTS_NONE, &s_), 0) << error_text();
    }
    void TearDown() override {
        if (s_ != MC_NO_HANDLE) {
            EXPECT_EQ(mc_end_session_1(s_), 0) << error_text();
        }
    }

    // Runs call on its own thread and gives its return code. When it has
    // not returned within 60 s (the first command also starts and binds the
    // manager) the program ends at once, saying what was awaited: the call
    // still holds the test's locals, so the test cannot go on without it.
    int within(std::function<int()> call, const std::string &what) {
        auto done = std::make_shared<std::promise<std::pair<int, std::string>>>();
        std::thread([call, done] {
            int rc = call();
            done->set_value({rc, rc != 0 ? error_text() : ""});
        }).detach();
        auto f = done->get_future();
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            std::fprintf(stderr, "no answer to %s within 60 s\ndefault log:\n%s\n", what.c_str(),
                         node_.default_log().c_str());
            std::_Exit(1);
        }
        auto [rc, why] = f.get();
        if (rc != 0) last_error_ = why;
        return rc;
    }

    Node node_{with_resources()};
    mc_sess_hndl_t s_ = MC_NO_HANDLE;
    std::string last_error_;
};

TEST_F(HubdClientRoad, EnumerateInTheFourForms) {
    mc_sess_hndl_t s = s_;
    mc_enumerate_rsp_t *bp = nullptr;
    pv_uint32_t bp_count = 0;
    ASSERT_EQ(
        within([&] { return mc_enumerate_resources_bp_1(s, &bp, &bp_count, kClass, nullptr); },
               "the blocking enumerate"),
        0)
        << last_error_ << "\n"
        << node_.default_log();
    ASSERT_EQ(bp_count, 1u);
    EXPECT_EQ(bp[0].mc_error.mc_errnum, 0);
    EXPECT_STREQ(bp[0].mc_class_name, kClass);
    EXPECT_EQ(resources(bp[0]), kBoth);
    EXPECT_EQ(mc_free_response_1(bp), 0);

    Collected bc;
    ASSERT_EQ(within([&] { return mc_enumerate_resources_bc_1(s, collect, &bc, kClass, nullptr); },
                     "the blocking enumerate with a callback"),
              0)
        << last_error_;
    EXPECT_EQ(bc.classes, std::vector<std::string>{kClass});
    EXPECT_EQ(bc.errors, std::vector<int>{0});
    EXPECT_EQ(bc.resources, std::vector<std::vector<pv_uint32_t>>{kBoth});

    // Both asynchronous forms in one group, delivered when it completes.
    mc_cmdgrp_hndl_t g = MC_NO_HANDLE;
    ASSERT_EQ(mc_start_cmd_grp_1(s, MC_CMD_GRP_OPTS_NONE, &g), 0);
    mc_enumerate_rsp_t *ap = nullptr;
    pv_uint32_t ap_count = 0;
    Collected ac;
    ASSERT_EQ(mc_enumerate_resources_ap_1(g, &ap, &ap_count, kClass, nullptr), 0);
    ASSERT_EQ(mc_enumerate_resources_ac_1(g, collect, &ac, kClass, nullptr), 0);
    EXPECT_EQ(ap, nullptr) << "records come only when the group completes";
    ASSERT_EQ(within([g] { return mc_send_cmd_grp_wait_1(g); }, "the group of two enumerates"), 0)
        << last_error_;
    ASSERT_EQ(ap_count, 1u);
    EXPECT_EQ(ap[0].mc_error.mc_errnum, 0);
    EXPECT_STREQ(ap[0].mc_class_name, kClass);
    EXPECT_EQ(resources(ap[0]), kBoth);
    EXPECT_EQ(mc_free_response_1(ap), 0);
    EXPECT_EQ(ac.classes, std::vector<std::string>{kClass});
    EXPECT_EQ(ac.resources, std::vector<std::vector<pv_uint32_t>>{kBoth});
}

TEST_F(HubdClientRoad, GroupRulesHoldWithTheDaemonRoutingTheGroup) {
    mc_cmdgrp_hndl_t g = 0x4321;
    // Option 8 is none of the group options: 616, and no handle written.
    EXPECT_EQ(mc_start_cmd_grp_1(s_, 8, &g), 16);
    EXPECT_EQ(g, 0x4321u);

    // An ordered group needs one target: enumerate has none (626), and a
    // command on a second resource is another target (627). Neither breaks
    // the group: what it holds is still sent and answered in order.
    ASSERT_EQ(mc_start_cmd_grp_1(s_, MC_CMD_GRP_OPTS_ORDERED, &g), 0);
    mc_enumerate_rsp_t *e = nullptr;
    pv_uint32_t n = 0;
    EXPECT_EQ(mc_enumerate_resources_ap_1(g, &e, &n, kClass, nullptr), 26);
    mc_rsrc_hndl_rsp_t *off = nullptr, *on = nullptr, *other = nullptr;
    pv_resource_handle_t h = fixture_handle(1);
    ASSERT_EQ(mc_offline_ap_1(g, &off, h, nullptr), 0) << error_text();
    EXPECT_EQ(mc_offline_ap_1(g, &other, fixture_handle(2), nullptr), 27);
    ASSERT_EQ(mc_online_ap_1(g, &on, h, 1, nullptr), 0) << error_text();
    ASSERT_EQ(within([g] { return mc_send_cmd_grp_wait_1(g); }, "the ordered group"), 0)
        << last_error_ << "\n"
        << node_.default_log();
    ASSERT_NE(off, nullptr);
    ASSERT_NE(on, nullptr);
    // Each is the manager's own answer: the test manager keeps the default
    // control methods, which refuse with 2610-816.
    constexpr pv_int32_t kNoControl = 0x10010;
    EXPECT_EQ(off->mc_error.mc_errnum, kNoControl);
    EXPECT_EQ(on->mc_error.mc_errnum, kNoControl);
    EXPECT_TRUE(cu_rsrcs_are_same_1(&off->mc_rsrc_hndl, &h));
    EXPECT_TRUE(cu_rsrcs_are_same_1(&on->mc_rsrc_hndl, &h));
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(mc_free_response_1(off), 0);
    EXPECT_EQ(mc_free_response_1(on), 0);
}

struct Completion {
    std::atomic<int> calls{0};
    int errnum = -1;
    mc_enumerate_rsp_t **seen[2];
    pv_uint32_t *counts[2];
    bool stored = false;
};

void on_complete(mc_sess_hndl_t, int errnum, void *token) {
    auto *c = static_cast<Completion *>(token);
    c->errnum = errnum;
    c->stored = *c->seen[0] && *c->seen[1] && *c->counts[0] == 1 && *c->counts[1] == 1;
    c->calls++;
}

TEST_F(HubdClientRoad, TwoPointerEnumeratesAndOneCompletionCallback) {
    mc_sess_hndl_t s = s_;
    mc_cmdgrp_hndl_t g = MC_NO_HANDLE;
    ASSERT_EQ(mc_start_cmd_grp_1(s, MC_CMD_GRP_OPTS_NONE, &g), 0);
    mc_enumerate_rsp_t *a = nullptr, *b = nullptr;
    pv_uint32_t na = 0, nb = 0;
    ASSERT_EQ(mc_enumerate_resources_ap_1(g, &a, &na, kClass, nullptr), 0);
    ASSERT_EQ(mc_enumerate_resources_ap_1(g, &b, &nb, kClass, nullptr), 0);
    Completion c;
    c.seen[0] = &a;
    c.seen[1] = &b;
    c.counts[0] = &na;
    c.counts[1] = &nb;
    ASSERT_EQ(mc_send_cmd_grp_1(g, on_complete, &c), 0) << error_text();
    ASSERT_EQ(within(
                  [s, &c] {
                      int rc = 0;
                      while (rc == 0 && c.calls == 0) rc = mc_dispatch_1(s, MC_DISPATCH_OPTS_WAIT);
                      return rc;
                  },
                  "the group's completion callback"),
              0)
        << last_error_;
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.errnum, 0);
    EXPECT_TRUE(c.stored) << "pointers and counts come before the callback";
    ASSERT_EQ(na, 1u);
    ASSERT_EQ(nb, 1u);
    EXPECT_EQ(resources(a[0]), kBoth);
    EXPECT_EQ(resources(b[0]), kBoth);
    EXPECT_EQ(mc_free_response_1(a), 0);
    EXPECT_EQ(mc_free_response_1(b), 0);
}

TEST_F(HubdClientRoad, EndingTwiceGivesZeroThen605) {
    mc_sess_hndl_t s = s_;
    mc_enumerate_rsp_t *r = nullptr;
    pv_uint32_t n = 0;
    ASSERT_EQ(within([&] { return mc_enumerate_resources_bp_1(s, &r, &n, kClass, nullptr); },
                     "the enumerate before the end"),
              0)
        << last_error_;
    EXPECT_EQ(mc_free_response_1(r), 0);
    EXPECT_EQ(mc_end_session_1(s), 0) << error_text();
    s_ = MC_NO_HANDLE;
    EXPECT_EQ(mc_end_session_1(s), 5);
    // The daemon is still there for a new session.
    ASSERT_EQ(mc_start_session_1(nullptr, 0, MC_SESSION_OPTS_NONE, &s_), 0) << error_text();
}

// An empty group cannot be sent (609) and is gone afterwards (608), here
// with the daemon behind the session.
TEST_F(HubdClientRoad, AnEmptyGroupGives609AndIsGoneAfterwards) {
    mc_cmdgrp_hndl_t g = MC_NO_HANDLE;
    ASSERT_EQ(mc_start_cmd_grp_1(s_, MC_CMD_GRP_OPTS_NONE, &g), 0);
    EXPECT_EQ(mc_send_cmd_grp_wait_1(g), 9);
    EXPECT_EQ(mc_send_cmd_grp_wait_1(g), 8);
    EXPECT_EQ(mc_cancel_cmd_grp_1(g), 8);
    // The session is unharmed.
    mc_enumerate_rsp_t *r = nullptr;
    pv_uint32_t n = 0;
    ASSERT_EQ(within([&] { return mc_enumerate_resources_bp_1(s_, &r, &n, kClass, nullptr); },
                     "the enumerate after the empty group"),
              0)
        << last_error_;
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(resources(r[0]), kBoth);
    EXPECT_EQ(mc_free_response_1(r), 0);
}

// Callbacks for one resource run one at a time, even with two threads
// dispatching the session; other resources' may overlap.
struct Serial {
    std::mutex m;
    std::map<pv_uint32_t, bool> inside;
    std::map<pv_uint32_t, std::vector<int>> order;
    std::atomic<int> overlaps{0};
    std::atomic<int> calls{0};
};

struct SerialToken {
    Serial *serial;
    int index;
};

void serial_cb(mc_sess_hndl_t, mc_rsrc_hndl_rsp_t *r, void *token) {
    auto *t = static_cast<SerialToken *>(token);
    Serial &st = *t->serial;
    pv_uint32_t res = r->mc_rsrc_hndl.id.id4;
    {
        std::lock_guard<std::mutex> l(st.m);
        if (st.inside[res]) st.overlaps++;
        st.inside[res] = true;
        st.order[res].push_back(t->index);
    }
    // Long enough for the other dispatching thread to take the next entry.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
        std::lock_guard<std::mutex> l(st.m);
        st.inside[res] = false;
    }
    st.calls++;
    mc_free_response_1(r);
}

struct Done {
    std::atomic<int> calls{0};
    int errnum = -1;
};

void on_done(mc_sess_hndl_t, int errnum, void *token) {
    auto *d = static_cast<Done *>(token);
    d->errnum = errnum;
    d->calls++;
}

TEST_F(HubdClientRoad, ThreeResourcesTwoDispatchThreadsNeverOverlapOneResource) {
    constexpr int kCommands = 12;
    mc_cmdgrp_hndl_t g = MC_NO_HANDLE;
    ASSERT_EQ(mc_start_cmd_grp_1(s_, MC_CMD_GRP_OPTS_NONE, &g), 0);
    Serial st;
    std::vector<SerialToken> tokens;
    tokens.reserve(kCommands);
    for (int i = 0; i < kCommands; ++i) {
        tokens.push_back({&st, i});
        pv_resource_handle_t h = fixture_handle(1 + i % 3);
        int rc = i % 2 == 0 ? mc_offline_ac_1(g, serial_cb, &tokens.back(), h, nullptr)
                            : mc_online_ac_1(g, serial_cb, &tokens.back(), h, 1, nullptr);
        ASSERT_EQ(rc, 0) << i << " " << error_text();
    }
    Done done;
    ASSERT_EQ(mc_send_cmd_grp_1(g, on_done, &done), 0) << error_text();
    mc_sess_hndl_t s = s_;
    int ended[2] = {-1, -1};
    std::thread t1([&] { ended[0] = mc_dispatch_1(s, MC_DISPATCH_OPTS_ASSIGN); });
    std::thread t2([&] { ended[1] = mc_dispatch_1(s, MC_DISPATCH_OPTS_ASSIGN); });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (done.calls == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bool completed = done.calls > 0;
    // Ending the session releases both dispatching threads.
    EXPECT_EQ(mc_end_session_1(s_), 0) << error_text();
    s_ = MC_NO_HANDLE;
    t1.join();
    t2.join();
    ASSERT_TRUE(completed) << "the group never completed\n" << node_.default_log();
    EXPECT_EQ(ended[0], 4);
    EXPECT_EQ(ended[1], 4);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.errnum, 0);
    EXPECT_EQ(st.calls, kCommands);
    EXPECT_EQ(st.overlaps, 0);
    // An unordered group's answers come in the order the daemon has them;
    // each resource gets its own four.
    for (pv_uint32_t res = 1; res <= 3; ++res) {
        std::vector<int> want, got = st.order[res];
        for (int i = (int)res - 1; i < kCommands; i += 3) want.push_back(i);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << "resource " << res;
    }
}

// Whether the test manager's event file holds line.
bool manager_logged(const std::string &line, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::string text = pv::testing::read_text("/var/pv/fixture/FixtureRM.events");
        if (("\n" + text).find("\n" + line + "\n") != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A thread cancelled while it waits for an answer the manager holds: the
// session goes on, and the late answer of the abandoned group harms nothing.
TEST_F(HubdClientRoad, CancelDuringAWaitLeavesTheSessionUsable) {
    const char kHold[] = "/var/pv/fixture/hold";
    std::FILE *f = std::fopen(kHold, "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    struct Arg {
        mc_sess_hndl_t s;
        std::atomic<bool> returned{false};
    } arg{s_};
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, nullptr,
                  [](void *p) -> void * {
                      auto *a = static_cast<Arg *>(p);
                      mc_enumerate_rsp_t *r = nullptr;
                      pv_uint32_t n = 0;
                      mc_enumerate_resources_bp_1(a->s, &r, &n, kClass, nullptr);
                      a->returned = true;
                      return nullptr;
                  },
                  &arg),
              0);
    bool held = manager_logged("hold", 60000);
    pthread_cancel(t);
    void *ret = nullptr;
    pthread_join(t, &ret);
    std::remove(kHold);
    ASSERT_TRUE(held) << "the manager never got the enumerate\n" << node_.default_log();
    EXPECT_EQ(ret, PTHREAD_CANCELED);
    EXPECT_FALSE(arg.returned);
    // The held answer arrives for the abandoned group; the next command is
    // answered as usual.
    mc_enumerate_rsp_t *r = nullptr;
    pv_uint32_t n = 0;
    ASSERT_EQ(within([&] { return mc_enumerate_resources_bp_1(s_, &r, &n, kClass, nullptr); },
                     "the enumerate after the cancel"),
              0)
        << last_error_;
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(resources(r[0]), kBoth);
    EXPECT_EQ(mc_free_response_1(r), 0);
}

std::vector<std::string> entries(const char *dir) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir)) {
        while (dirent *e = readdir(d)) out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Contacts are checked before any connect, and with no daemon listening a
// start fails with 602, writes no handle and leaves no descriptor or thread.
TEST(HubdClientStart, ContactRulesAndNoListener) {
    Node node{with_resources()};
    node.prepare();
    node.start_master();
    auto fds = entries("/proc/self/fd");
    auto tasks = entries("/proc/self/task");
    mc_sess_hndl_t s = 0x1234;
    EXPECT_EQ(mc_start_session_1(nullptr, 0, MC_SESSION_OPTS_NONE, &s), 2) << error_text();
    pv_contact_t local[1] = {{PV_CONTACT_LOCAL, {{0, nullptr}}}};
    EXPECT_EQ(mc_start_session_1(local, 1, MC_SESSION_OPTS_NONE, &s), 2);
    EXPECT_EQ(s, 0x1234u) << "a failed start wrote the handle";
    EXPECT_EQ(entries("/proc/self/fd"), fds);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (entries("/proc/self/task") != tasks && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(entries("/proc/self/task"), tasks);

    ASSERT_EQ(node.start_hubd(), "");
    pv_contact_t mixed[2] = {{PV_CONTACT_IP, {{0, const_cast<char *>("h")}}},
                             {PV_CONTACT_LOCAL, {{0, nullptr}}}};
    pv_contact_t no_name[1] = {{PV_CONTACT_IP, {{0, nullptr}}}};
    EXPECT_EQ(mc_start_session_1(mixed, 2, MC_SESSION_OPTS_NONE, &s), 32);
    EXPECT_EQ(mc_start_session_1(no_name, 1, MC_SESSION_OPTS_NONE, &s), 35);
    EXPECT_EQ(s, 0x1234u);
    // The same local contact now reaches the daemon.
    ASSERT_EQ(mc_start_session_1(local, 1, MC_SESSION_OPTS_NONE, &s), 0) << error_text();
    EXPECT_EQ(mc_end_session_1(s), 0);
}

}  // namespace
