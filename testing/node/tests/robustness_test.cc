// hubd on the node against what a broken client or manager may send: the
// fuzz corpora of its client messages (before a session and inside one)
// and of manager messages (on a manager connection that a scripted manager
// opens for each). Afterwards the same hubd serves a normal session, and
// once every session and connection has ended it holds no more
// descriptors, threads or segments than before.
#include <gtest/gtest.h>
#include <pv/mc.h>

#include <signal.h>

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
#include <vector>

#include "pv/testing/hub_client.h"
#include "pv/testing/hubclient.h"
#include "pv/testing/node.h"

namespace {

namespace fs = std::filesystem;
using hubclient::Bytes;
using hubclient::Connection;
using pv::testing::error_text;
using pv::testing::Node;
using pv::testing::NodeConfig;
using pv::testing::program_pid;
using pv::testing::read_text;
using Clock = std::chrono::steady_clock;

constexpr char kClass[] = "PV.Fixture";

size_t entries(const std::string &dir) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

// System V segments of the namespace.
size_t segments() {
    std::istringstream in(read_text("/proc/sysvipc/shm"));
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n > 0 ? n - 1 : 0;  // the column names
}

struct Usage {
    size_t fds = 0, threads = 0, segs = 0;
    bool operator==(const Usage &) const = default;
    std::string text() const {
        return std::to_string(fds) + " descriptors, " + std::to_string(threads) + " threads, " +
               std::to_string(segs) + " segments";
    }
};
Usage usage(int pid) {
    std::string p = "/proc/" + std::to_string(pid);
    return {entries(p + "/fd"), entries(p + "/task"), segments()};
}

std::vector<fs::path> corpus(const std::string &name) {
    std::vector<fs::path> out;
    for (const auto &e : fs::directory_iterator(fs::path(PV_TEST_CORPUS) / name))
        if (e.is_regular_file()) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

Bytes bytes_of(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

NodeConfig with_resources() {
    NodeConfig c;
    c.fixture_properties |= MC_RSRC_CLASS_HAS_RSRC_INSTS;
    return c;
}

class HubdRobustness : public ::testing::Test {
  protected:
    void SetUp() override {
        node_.prepare();
        node_.start_master();
        ASSERT_EQ(node_.start_hubd(), "");
        hubd_ = program_pid("hubd");
        ASSERT_GT(hubd_, 0);
    }
    std::string clsrv() const { return node_.var("/soc/mc/clsrv"); }

    // One session through libpv_mc with one enumerate of the class, at most
    // 60 s; its error id, or -1 when the call itself failed.
    int enumerate_session(pv_uint32_t *handles) {
        auto done = std::make_shared<std::promise<std::pair<int, pv_uint32_t>>>();
        std::thread([done] {
            mc_sess_hndl_t s = MC_NO_HANDLE;
            int result = -1;
            pv_uint32_t n_handles = 0;
            if (mc_start_session_1(nullptr, 0, MC_SESSION_OPTS_NONE, &s) == 0) {
                mc_enumerate_rsp_t *r = nullptr;
                pv_uint32_t n = 0;
                if (mc_enumerate_resources_bp_1(s, &r, &n, kClass, nullptr) == 0 && n == 1) {
                    result = r[0].mc_error.mc_errnum;
                    n_handles = r[0].mc_rsrc_handle_count;
                }
                if (r != nullptr) mc_free_response_1(r);
                mc_end_session_1(s);
            } else {
                std::fprintf(stderr, "no session: %s\n", error_text().c_str());
            }
            done->set_value({result, n_handles});
        }).detach();
        auto f = done->get_future();
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            std::fprintf(stderr, "no answer to the enumerate within 60 s\ndefault log:\n%s\n",
                         node_.default_log().c_str());
            std::_Exit(1);
        }
        auto [rc, n] = f.get();
        *handles = n;
        return rc;
    }

    // A session that hubd takes (no mechanism, an unauthenticated context).
    static std::string session(Connection &c) {
        for (const Bytes &m : {hubclient::message({hubclient::start_session_cmd({})}),
                               hubclient::message({hubclient::authenticate_cmd(
                                   2, Bytes{0x82, 2, 0, 0, 0, 0, 1, 0})})}) {
            if (std::string e = c.send(m); !e.empty()) return e;
            Bytes raw;
            if (std::string e = c.read(&raw); !e.empty()) return e;
        }
        return "";
    }

    Node node_{with_resources()};
    int hubd_ = 0;
};

TEST_F(HubdRobustness, BrokenClientsAndManagersLeaveTheSameDaemonServingWithoutLeaks) {
    const Usage idle = usage(hubd_);

    // Client messages before a session, and command groups inside one: each
    // on a connection of its own, which hubd may close.
    size_t sent = 0;
    for (const char *name : {"hubd_session", "hubd_stream", "hubd_cmdmsg"})
        for (const fs::path &p : corpus(name)) {
            Connection c;
            ASSERT_EQ(c.connect_local(clsrv()), "") << p;
            (void)c.send(bytes_of(p), 2000);
            c.wait_closed(200);
            ++sent;
        }
    for (const fs::path &p : corpus("hubd_cmdmsg")) {
        Connection c;
        ASSERT_EQ(c.connect_local(clsrv()), "") << p;
        ASSERT_EQ(session(c), "") << p;
        (void)c.send(bytes_of(p), 2000);
        c.wait_closed(200);
        ++sent;
    }
    ASSERT_GT(sent, 20u);
    ASSERT_EQ(program_pid("hubd"), hubd_) << node_.default_log();

    // A normal session: the enumerate starts the test manager and reaches
    // it. The manager then ends, and is not started again.
    pv_uint32_t handles = 0;
    ASSERT_EQ(enumerate_session(&handles), 0) << node_.default_log();
    EXPECT_EQ(handles, 2u);
    int manager = program_pid("FixtureRM");
    ASSERT_GT(manager, 0);
    ASSERT_EQ(kill(manager, SIGTERM), 0);
    ASSERT_EQ(pv::testing::wait_program("FixtureRM", false, 20000), "");

    // The manager's messages: a scripted manager of the same name
    // identifies itself, takes hubd's connection back, sends one corpus
    // message and hangs up, once per message.
    const std::vector<fs::path> packets = corpus("hubd_rmpkt");
    ASSERT_GT(packets.size(), 10u);
    {
        std::ofstream script("/var/pv/fixture/rmpkt.script");
        script << "cluster pvnode\nname FixtureRM\nlog /var/pv/fixture/fakerm.log\nlock\nlisten\n";
        for (const fs::path &p : packets)
            script << "ident 0\naccept\nexpect 0x1001\nsendfile " << p.string() << "\nhangup\n";
        script << "unlisten\nunlock\nexit 0\n";
    }
    pv::testing::RunResult r = pv::testing::run({PV_TEST_FAKERM, "/var/pv/fixture/rmpkt.script"});
    std::string log = read_text("/var/pv/fixture/fakerm.log");
    ASSERT_EQ(r.status, 0) << r.err << "\n"
                           << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    size_t at = 0, files = 0;
    while ((at = log.find("\nsendfile ", at)) != std::string::npos) ++files, ++at;
    EXPECT_EQ(files, packets.size());
    // Most of them are refused as protocol errors, each logged.
    EXPECT_NE(node_.default_log().find("2610-214"), std::string::npos) << node_.default_log();
    ASSERT_EQ(program_pid("hubd"), hubd_) << node_.default_log();

    // The same daemon serves: the class's manager is not available now.
    EXPECT_EQ(enumerate_session(&handles), 0x4000A) << node_.default_log();

    // Nothing is left behind once every connection has ended.
    Usage now = usage(hubd_);
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!(now == idle) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        now = usage(hubd_);
    }
    EXPECT_EQ(now.text(), idle.text());
}

}  // namespace
