// hubd under many client sessions: the resident memory of the daemon with
// 200 sessions open (the daemon takes client descriptors only up to 231),
// as a ratio to the same daemon idle with the same class database, and the
// round trip of an enumerate through it to the node's test manager under
// that load, as a ratio to the same request with one session, measured in
// the same run. Run in the daemons' sandbox, as root:
//   testing/sandbox -d build/bench/bench/sessions
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <pv/mc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pv/testing/node.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRequests = 500;
constexpr int kSessions = 200;

double unloaded_p50_us = 0;
long idle_rss_kb = 0;
int hubd_pid = 0;

// The daemon's resident set in KiB (VmRSS), 0 when it cannot be read.
long rss_kb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

int pid_of_hubd() {
    namespace fs = std::filesystem;
    for (const auto &e : fs::directory_iterator("/proc")) {
        std::string n = e.path().filename();
        if (n.find_first_not_of("0123456789") != std::string::npos) continue;
        if (pv::testing::read_text(e.path() / "comm") == "hubd\n") return std::stoi(n);
    }
    return 0;
}

// The node with hubd under the controller; made once, shut down at exit.
// The idle figure is taken before any session exists.
pv::testing::Node *node() {
    static std::unique_ptr<pv::testing::Node> n = [] {
        pv::testing::NodeConfig config;
        config.fixture_properties |= MC_RSRC_CLASS_HAS_RSRC_INSTS;
        auto p = std::make_unique<pv::testing::Node>(config);
        p->prepare();
        p->start_master();
        if (std::string why = p->start_hubd(); !why.empty()) {
            std::fprintf(stderr, "hubd did not start: %s\n", why.c_str());
            return std::unique_ptr<pv::testing::Node>();
        }
        hubd_pid = pid_of_hubd();
        idle_rss_kb = rss_kb(hubd_pid);
        return p;
    }();
    return n.get();
}

// One enumerate of the fixture's class, answered with its two resources.
bool enumerate(mc_sess_hndl_t s) {
    mc_enumerate_rsp_t *rsp = nullptr;
    pv_uint32_t n = 0;
    int rc = mc_enumerate_resources_bp_1(s, &rsp, &n, "PV.Fixture", nullptr);
    bool ok =
        rc == 0 && n == 1 && rsp[0].mc_error.mc_errnum == 0 && rsp[0].mc_rsrc_handle_count == 2;
    if (rsp != nullptr) mc_free_response_1(rsp);
    return ok;
}

// Measures kRequests enumerates on s; their p50 in microseconds, or -1.
double measure(benchmark::State &state, mc_sess_hndl_t s) {
    std::vector<double> us;
    us.reserve(kRequests);
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!enumerate(s)) {
            state.SkipWithError("an enumerate failed");
            return -1;
        }
        std::chrono::duration<double> d = Clock::now() - t0;
        state.SetIterationTime(d.count());
        us.push_back(d.count() * 1e6);
    }
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    return us[us.size() / 2];
}

void BM_EnumerateOneSession(benchmark::State &state) {
    mc_sess_hndl_t s = MC_NO_HANDLE;
    if (node() == nullptr || mc_start_session_1(nullptr, 0, MC_SESSION_OPTS_NONE, &s) != 0) {
        state.SkipWithError("no session with hubd");
        return;
    }
    // The first enumerate starts and binds the manager; it is not measured.
    // A daemon that never answers ends the run instead of hanging it.
    alarm(120);
    if (!enumerate(s)) {
        state.SkipWithError("the first enumerate failed");
    } else {
        unloaded_p50_us = measure(state, s);
    }
    alarm(0);
    mc_end_session_1(s);
}

void BM_EnumerateAmong200Sessions(benchmark::State &state) {
    if (node() == nullptr) {
        state.SkipWithError("no hubd on the node");
        return;
    }
    alarm(300);
    std::vector<mc_sess_hndl_t> open;
    for (int i = 0; i < kSessions; ++i) {
        mc_sess_hndl_t s = MC_NO_HANDLE;
        if (mc_start_session_1(nullptr, 0, MC_SESSION_OPTS_NONE, &s) != 0) break;
        open.push_back(s);
    }
    state.counters["sessions"] = static_cast<double>(open.size());
    if (open.size() != kSessions) {
        state.SkipWithError("hubd took fewer sessions");
    } else {
        // Every session has asked once, so each holds what a used one holds.
        for (mc_sess_hndl_t s : open)
            if (!enumerate(s)) state.SkipWithError("an enumerate of a session failed");
        double p50 = measure(state, open.back());
        long loaded = rss_kb(hubd_pid);
        state.counters["rss_idle_kb"] = static_cast<double>(idle_rss_kb);
        state.counters["rss_loaded_kb"] = static_cast<double>(loaded);
        if (idle_rss_kb > 0)
            state.counters["rss_ratio"] = static_cast<double>(loaded) / idle_rss_kb;
        if (p50 > 0 && unloaded_p50_us > 0) state.counters["p50_ratio"] = p50 / unloaded_p50_us;
    }
    for (mc_sess_hndl_t s : open) mc_end_session_1(s);
    alarm(0);
}

}  // namespace

// The unloaded figure first: the loaded ratio divides by it.
BENCHMARK(BM_EnumerateOneSession)
    ->Iterations(kRequests)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnumerateAmong200Sessions)
    ->Iterations(kRequests)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
