// The life of a manager as hubd sees it, end to end through libpv_mc: a
// manager started through the controller and stopped there is not started
// again, and the next commands for its class and its resources are
// answered at once as not available; a manager whose start command exits
// at once while the manager runs on is served like any other.
#include <gtest/gtest.h>
#include <pv/mc.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "pv/testing/hub_client.h"
#include "pv/testing/node.h"

namespace {

namespace fs = std::filesystem;
using pv::testing::error_text;
using pv::testing::Node;
using pv::testing::NodeConfig;
using pv::testing::program_pid;
using pv::testing::read_text;
using Clock = std::chrono::steady_clock;

constexpr char kClass[] = "PV.Fixture";
constexpr char kEvents[] = "/var/pv/fixture/FixtureRM.events";

bool wait_for(const std::function<bool()> &done, int timeout_ms = 20000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// The process ids the test manager wrote into its event file ("start N").
std::vector<int> started_pids() {
    std::istringstream in(read_text(kEvents));
    std::vector<int> out;
    std::string word;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("start ", 0) == 0) out.push_back(std::stoi(line.substr(6)));
    return out;
}

NodeConfig with_resources() {
    NodeConfig c;
    c.fixture_properties |= MC_RSRC_CLASS_HAS_RSRC_INSTS;
    return c;
}

class RmLifecycle : public ::testing::Test {
  protected:
    void start() {
        node_.start_master();
        ASSERT_EQ(node_.start_hubd(), "");
        ASSERT_EQ(mc_start_session_1(nullptr, 0, MC_SESSION_OPTS_NONE, &s_), 0) << error_text();
    }
    void TearDown() override {
        if (s_ != MC_NO_HANDLE) {
            EXPECT_EQ(mc_end_session_1(s_), 0) << error_text();
        }
    }

    // One blocking call on its own thread, at most 60 s: a daemon that
    // never answers ends the program, saying what was awaited.
    struct Answer {
        int rc = -1;
        pv_int32_t errnum = -1;
        std::string message;
        pv_uint32_t handles = 0;
    };
    Answer ask(std::function<Answer(mc_sess_hndl_t)> call, const std::string &what) {
        auto done = std::make_shared<std::promise<Answer>>();
        mc_sess_hndl_t s = s_;
        std::thread([s, call, done] { done->set_value(call(s)); }).detach();
        auto f = done->get_future();
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            std::fprintf(stderr, "no answer to %s within 60 s\ndefault log:\n%s\ntrace:\n%s\n",
                         what.c_str(), node_.default_log().c_str(), node_.hubd_trace().c_str());
            std::_Exit(1);
        }
        return f.get();
    }
    static Answer from(int rc, const mc_errnum_t *e) {
        Answer a;
        a.rc = rc;
        if (rc != 0) {
            a.message = error_text();
        } else if (e != nullptr) {
            a.errnum = e->mc_errnum;
            a.message = e->mc_error_msg != nullptr ? e->mc_error_msg : "";
        }
        return a;
    }
    Answer enumerate(const std::string &what, const std::string &cls = kClass) {
        return ask(
            [cls](mc_sess_hndl_t s) {
                mc_enumerate_rsp_t *r = nullptr;
                pv_uint32_t n = 0;
                int rc = mc_enumerate_resources_bp_1(s, &r, &n, cls.c_str(), nullptr);
                Answer a = from(rc, rc == 0 && n == 1 ? &r[0].mc_error : nullptr);
                if (rc == 0 && n == 1) a.handles = r[0].mc_rsrc_handle_count;
                if (r != nullptr) mc_free_response_1(r);
                return a;
            },
            what);
    }
    // An offline of the fixture's resource n: a command on one resource.
    Answer offline(pv_uint32_t n, const std::string &what) {
        return ask(
            [n](mc_sess_hndl_t s) {
                pv_resource_handle_t h{};
                h.header = 1u | (1u << 16);
                h.id = {0x10, 0x20, 0x30, n};
                mc_rsrc_hndl_rsp_t *r = nullptr;
                int rc = mc_offline_bp_1(s, &r, h, nullptr);
                Answer a = from(rc, r != nullptr ? &r->mc_error : nullptr);
                if (r != nullptr) mc_free_response_1(r);
                return a;
            },
            what);
    }

    Node node_{with_resources()};
    mc_sess_hndl_t s_ = MC_NO_HANDLE;
};

TEST_F(RmLifecycle, StoppedManagerIsNotStartedAgainAndItsClassIsAnsweredAtOnce) {
    node_.prepare();
    {
        std::ofstream("/usr/sbin/pavo/cfg/rmdefs/FixtureRM.mdef")
            << "ResourceManager\n\tClassKey=1\n\tStartCommand=\"/usr/sbin/dovctl start "
               "FixtureRM\"\n\tStopCommand=/bin/true\n\tStartTime=30\n";
        std::ofstream("/var/dov/subsys/FixtureRM")
            << "program=/usr/sbin/pavo/bin/FixtureRM\nchannel=signal\n";
    }
    start();
    Answer first = enumerate("the first enumerate");
    ASSERT_EQ(first.rc, 0) << first.message;
    EXPECT_EQ(first.errnum, 0) << first.message << node_.default_log();
    EXPECT_EQ(first.handles, 2u);
    // A bound resource too: the manager refuses the offline (no control).
    EXPECT_EQ(offline(1, "the offline").errnum, 0x10010);
    auto pids = started_pids();
    ASSERT_EQ(pids.size(), 1u);
    // The controller's stop of a subsystem reached by signals: SIGTERM.
    auto r = node_.ctl({"stop", "FixtureRM"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(pv::testing::wait_program("FixtureRM", false, 20000), "") << read_text(kEvents);

    // hubd may take this command before it sees the connection end, and
    // then answers it as ended (0x4000C): answered either way, at once.
    Answer off = offline(1, "the offline after the manager's stop");
    EXPECT_TRUE(off.errnum == 0x4000A || off.errnum == 0x4000C) << off.message;
    Answer next = enumerate("the enumerate after the manager's stop");
    ASSERT_EQ(next.rc, 0) << next.message;
    EXPECT_EQ(next.errnum, 0x4000A);
    EXPECT_EQ(next.message,
              "2610-415 Cannot execute the command. The resource manager FixtureRM is not "
              "available.\n");
    EXPECT_EQ(started_pids().size(), 1u) << "started again:\n" << read_text(kEvents);

    // Started again through the controller, it identifies itself and hubd
    // connects back: its class is served again.
    r = node_.ctl({"start", "FixtureRM"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(wait_for([&] { return started_pids().size() == 2; })) << read_text(kEvents);
    // Until it has identified itself and hubd is connected, the class is
    // not available; then it is served.
    Answer back;
    ASSERT_TRUE(wait_for([&] {
        back = enumerate("the enumerate after the manager's new start");
        return back.errnum != 0x4000A;
    })) << node_.default_log();
    EXPECT_EQ(back.errnum, 0) << back.message << node_.default_log();
    EXPECT_EQ(back.handles, 2u);
    EXPECT_EQ(offline(1, "the offline after the new start").errnum, 0x10010);
}

// The start command is a launcher that puts the manager into the
// background and exits 0 at once, as a controller's start command does:
// hubd reaps its child, and the manager, which identifies itself within
// the start window, serves its class.
TEST_F(RmLifecycle, ManagerWhoseStartCommandExitsAtOnceServesItsClass) {
    node_.prepare();
    {
        std::ofstream("/usr/sbin/pavo/bin/launch-fixture")
            << "#!/bin/sh\n/usr/sbin/pavo/bin/FixtureRM </dev/null >/dev/null 2>&1 &\nexit 0\n";
        fs::permissions("/usr/sbin/pavo/bin/launch-fixture", fs::perms(0755));
        std::ofstream("/usr/sbin/pavo/cfg/rmdefs/FixtureRM.mdef")
            << "ResourceManager\n\tClassKey=1\n\tStartCommand=/usr/sbin/pavo/bin/launch-fixture"
               "\n\tStopCommand=/bin/true\n\tStartTime=30\n";
    }
    start();
    Answer first = enumerate("the enumerate that starts the manager");
    ASSERT_EQ(first.rc, 0) << first.message;
    EXPECT_EQ(first.errnum, 0) << first.message << node_.default_log();
    EXPECT_EQ(first.handles, 2u);
    auto pids = started_pids();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_EQ(program_pid("FixtureRM"), pids[0]) << "the manager runs on";
    EXPECT_EQ(enumerate("a second enumerate").handles, 2u);
}

}  // namespace

namespace {

// A node's teardown ends everything it started: the master, hubd and the
// manager hubd started, which the next node in the same sandbox would
// otherwise find running (its install could not replace their programs).
// The next node of the same process then serves its clients.
TEST(NodeTeardown, NothingOfTheNodeOutlivesIt) {
    const char *programs[] = {"dovmstr", "hubd", "FixtureRM"};
    std::vector<int> pids;
    NodeConfig c;
    c.rm_autostart = true;
    auto session = [] {
        mc_sess_hndl_t s = MC_NO_HANDLE;
        int rc = mc_start_session_1(nullptr, 0, MC_SESSION_OPTS_NONE, &s);
        EXPECT_EQ(rc, 0) << error_text();
        if (rc == 0) {
            EXPECT_EQ(mc_end_session_1(s), 0) << error_text();
        }
    };
    {
        Node node(c);
        ASSERT_NO_THROW(node.prepare());
        ASSERT_NO_THROW(node.start_master());
        ASSERT_EQ(node.start_hubd(), "");
        ASSERT_EQ(pv::testing::wait_program("FixtureRM", true, 30000), "");
        session();
        pids = node.processes();
        for (const char *p : programs) {
            EXPECT_NE(program_pid(p), 0) << p << " runs";
            EXPECT_NE(std::find(pids.begin(), pids.end(), program_pid(p)), pids.end())
                << p << " is a process of the node";
        }
    }
    for (const char *p : programs) EXPECT_EQ(program_pid(p), 0) << p << " outlived its node";
    for (int pid : pids) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        std::getline(f, stat);
        size_t close = stat.rfind(')');
        EXPECT_TRUE(close == std::string::npos || stat[close + 2] == 'Z')
            << "process " << pid << " of the node outlived it";
    }
    Node next(c);
    ASSERT_NO_THROW(next.prepare());
    ASSERT_NO_THROW(next.start_master());
    ASSERT_EQ(next.start_hubd(), "");
    session();
}

}  // namespace
