// Event registrations end to end: libpv_mc registers a class event on the
// test manager's class attribute "Load" (a State), the manager notifies
// each number the test writes to its load file, and hubd evaluates the
// event and re-arm expressions and sends the events; unregistration stops
// the manager's monitoring. Every wait is bounded and says what it awaited.
#include <gtest/gtest.h>
#include <pv/mc.h>

#include <poll.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pv/testing/node.h"

namespace {

using pv::testing::Node;

constexpr char kEvents[] = "/var/pv/fixture/FixtureRM.events";
constexpr char kLoad[] = "/var/pv/fixture/load";

struct Seen {
    std::mutex m;
    std::vector<pv_int32_t> values;
    std::vector<pv_uint32_t> flags;
    std::vector<pv_int32_t> errors;
};

void on_event(mc_sess_hndl_t, mc_class_event_t *e, void *token) {
    auto *s = static_cast<Seen *>(token);
    std::lock_guard<std::mutex> lock(s->m);
    s->errors.push_back(e->mc_error.mc_errnum);
    s->flags.push_back(e->mc_event_flags);
    s->values.push_back(e->mc_attr_count > 0 ? e->mc_attrs[0].mc_at_value.val_int32 : -1);
    mc_free_response_1(e);
}

// The manager's event file holds line (a whole line), within 30 s.
std::string wait_line(const std::string &line) {
    std::string last;
    for (int i = 0; i < 3000; ++i) {
        std::ifstream f(kEvents);
        for (std::string l; std::getline(f, l);) {
            if (l == line) return "";
            last = l;
        }
        const timespec step{0, 10 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
    return "the manager's line \"" + line + "\" (last: \"" + last + "\")";
}

void write_load(int value) {
    std::string tmp = std::string(kLoad) + ".new";
    {
        std::ofstream f(tmp);
        f << value << "\n";
    }
    std::rename(tmp.c_str(), kLoad);
}

class HubdEvents : public ::testing::Test {
  protected:
    // Runs a blocking call on its own thread; when it has not returned
    // within 60 s the program ends at once, saying what was awaited and
    // with hubd's log (the call still holds the test's locals).
    int within(std::function<int()> call, const std::string &what) {
        auto done = std::make_shared<std::promise<int>>();
        std::thread([call, done] { done->set_value(call()); }).detach();
        auto f = done->get_future();
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            std::fprintf(stderr, "no answer to %s within 60 s\ndefault log:\n%s\n", what.c_str(),
                         node_.default_log().c_str());
            std::_Exit(1);
        }
        return f.get();
    }
    void SetUp() override {
        node_.prepare();
        node_.start_master();
        ASSERT_EQ(node_.start_hubd(), "");
        write_load(0);
        ASSERT_EQ(mc_start_session_1(nullptr, 0, MC_SESSION_OPTS_NONE, &s_), 0);
    }
    void TearDown() override {
        if (s_ != MC_NO_HANDLE) {
            EXPECT_EQ(mc_end_session_1(s_), 0);
        }
    }
    // Delivers the session's events until n have come, within 30 s.
    std::string dispatch_until(size_t n) {
        pv_int32_t fd = -1;
        if (mc_get_descriptor_1(s_, &fd) != 0) return "the session's descriptor";
        std::string why;
        for (int i = 0; i < 3000; ++i) {
            {
                std::lock_guard<std::mutex> lock(seen_.m);
                if (seen_.values.size() >= n) break;
            }
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) == 1) mc_dispatch_1(s_, MC_DISPATCH_OPTS_WAIT);
        }
        mc_free_descriptor_1(s_, fd);
        std::lock_guard<std::mutex> lock(seen_.m);
        if (seen_.values.size() >= n) return "";
        return "event " + std::to_string(n) + "\n" + node_.default_log();
    }

    Node node_;
    mc_sess_hndl_t s_ = MC_NO_HANDLE;
    Seen seen_;
};

TEST_F(HubdEvents, AClassEventAndItsRearmFollowTheManagersValues) {
    mc_reg_rsp_t *rsp = nullptr;
    ASSERT_EQ(within(
                  [&] {
                      return mc_reg_class_event_bp_1(s_, &rsp, 0, "PV.Fixture", nullptr, 0,
                                                     "Load > 10", "Load < 5", on_event, &seen_);
                  },
                  "the class registration"),
              0)
        << node_.default_log();
    ASSERT_NE(rsp, nullptr);
    EXPECT_EQ(rsp->mc_error.mc_errnum, 0);
    mc_registration_id_t id = rsp->mc_registration_id;
    mc_free_response_1(rsp);
    ASSERT_EQ(wait_line("monitor 0 0"), "") << node_.default_log();
    // 12 fires, 4 re-arms without an event (no re-arm events asked), 13
    // fires again: the events are exactly 12 and 13.
    for (int v : {12, 4, 13}) {
        write_load(v);
        ASSERT_EQ(wait_line("load " + std::to_string(v)), "");
    }
    ASSERT_EQ(dispatch_until(2), "");
    {
        std::lock_guard<std::mutex> lock(seen_.m);
        EXPECT_EQ(seen_.values, (std::vector<pv_int32_t>{12, 13}));
        EXPECT_EQ(seen_.errors, (std::vector<pv_int32_t>{0, 0}));
        for (pv_uint32_t f : seen_.flags) EXPECT_EQ(f & MC_EVENT_RE_ARM, 0u);
    }
    mc_unreg_rsp_t *u = nullptr;
    ASSERT_EQ(within([&] { return mc_unreg_event_bp_1(s_, &u, id); }, "the unregistration"), 0);
    EXPECT_EQ(u->mc_error.mc_errnum, 0);
    mc_free_response_1(u);
    EXPECT_EQ(wait_line("unmonitor 0"), "") << "the last registration stops the monitoring";
}

}  // namespace
