// hubd under load: 200 client sessions (the daemon takes client
// descriptors only up to 231), 100,000 resources of the node's test manager
// and 10,000 event registrations, half by handle and half by selections
// that each choose 100 resources (together every resource is watched).
// Reported: the resident memory of the daemon as a ratio to the same daemon
// idle with the same class database, and the round trip of a persistent
// query of one resource under that load as a ratio to the same query with
// one session and nothing registered, measured in the same run, with the
// time the daemon's loop spends per query in both. Run in the
// daemons' sandbox, as root:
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
#include <thread>
#include <vector>

#include "pv/testing/proc.h"
#include "roundtrip_node.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRequests = 500;
constexpr int kSessions = 200;
constexpr int kResources = 100000;
constexpr int kRegistrations = 10000;
constexpr int kChosen = 100;  // resources of one selection

double unloaded_p50_us = 0;
double unloaded_cpu_us = -1;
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
    std::vector<int> pids = pv::testing::pids_named("hubd");
    return pids.empty() ? 0 : pids.front();
}

// The node; the idle figure is taken at the first call, before any
// session exists.
pv::testing::Node *node() {
    static pv::testing::Node *n = [] {
        pv::testing::Node *p = pv::bench::hubd_node(kResources);
        if (p != nullptr) {
            hubd_pid = pid_of_hubd();
            idle_rss_kb = rss_kb(hubd_pid);
        }
        return p;
    }();
    return n;
}

using pv::bench::fixture_handle;

// The calling thread's error record after a failed call, on stderr.
void print_error(const char *what) {
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    pv_char_t *text = nullptr;
    cu_get_errmsg_1(e, &text);
    std::fprintf(stderr, "%s: %s\n", what, text != nullptr ? text : "(no text)");
    if (text != nullptr) cu_rel_errmsg_1(text);
    if (e != nullptr) cu_rel_error_1(e);
}

void on_event(mc_sess_hndl_t, mc_event_t *e, void *) { mc_free_response_1(e); }

// Registration k of kRegistrations on session s, in one group per session:
// even k by the handle of resource k / 2 + 1, odd k by a selection of the
// kChosen serials of block k / 2. Whether every one was taken.
bool register_all(mc_sess_hndl_t s, int first, int count) {
    mc_cmdgrp_hndl_t g = MC_NO_HANDLE;
    if (mc_start_cmd_grp_1(s, MC_CMD_GRP_OPTS_NONE, &g) != 0) return false;
    std::vector<mc_reg_rsp_t *> rsp(static_cast<size_t>(count), nullptr);
    std::vector<std::string> selections;
    selections.reserve(static_cast<size_t>(count));
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
        int k = first + i;
        if (k % 2 == 0) {
            auto serial = static_cast<pv_uint32_t>(k / 2 % kResources + 1);
            ok = mc_reg_event_handle_ap_1(g, &rsp[i], 0, fixture_handle(serial), nullptr, 0,
                                          "Status != 0", "Status == 0", on_event, nullptr) == 0;
        } else {
            long lo = static_cast<long>(k / 2) * kChosen % kResources + 1;
            selections.push_back("Serial >= " + std::to_string(lo) + " && Serial < " +
                                 std::to_string(lo + kChosen));
            ok = mc_reg_event_select_ap_1(g, &rsp[i], 0, "PV.Fixture", selections.back().c_str(),
                                          nullptr, 0, "Status != 0", "Status == 0", on_event,
                                          nullptr) == 0;
        }
    }
    if (!ok) {
        print_error("adding a registration");
        mc_cancel_cmd_grp_1(g);
        return false;
    }
    if (mc_send_cmd_grp_wait_1(g) != 0) {
        print_error("sending the registrations");
        return false;
    }
    for (mc_reg_rsp_t *r : rsp) {
        if (r == nullptr || r->mc_error.mc_errnum != 0) {
            if (r != nullptr && ok)
                std::fprintf(stderr, "a registration: %d %s\n", r->mc_error.mc_errnum,
                             r->mc_error.mc_error_msg != nullptr ? r->mc_error.mc_error_msg : "");
            ok = false;
        }
        if (r != nullptr) mc_free_response_1(r);
    }
    return ok;
}

// The time the daemon's main thread (its loop) has run, in nanoseconds;
// -1 when it cannot be read.
double loop_cpu_ns(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = -1;
    if (!(in >> ns)) return -1;
    return ns;
}

// Measures kRequests queries on s; their p50 in microseconds, or -1, and in
// *cpu_us the daemon loop's time per query (-1 when unknown): a figure the
// machine's other load disturbs far less than the round trip.
double measure(benchmark::State &state, mc_sess_hndl_t s, double *cpu_us) {
    std::vector<double> us;
    us.reserve(kRequests);
    *cpu_us = -1;
    double cpu0 = loop_cpu_ns(hubd_pid);
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!pv::bench::query_name(s).empty()) {
            state.SkipWithError("a query failed");
            return -1;
        }
        std::chrono::duration<double> d = Clock::now() - t0;
        state.SetIterationTime(d.count());
        us.push_back(d.count() * 1e6);
    }
    double cpu1 = loop_cpu_ns(hubd_pid);
    if (cpu0 >= 0 && cpu1 >= cpu0 && !us.empty()) {
        *cpu_us = (cpu1 - cpu0) / 1000.0 / static_cast<double>(us.size());
        state.counters["hubd_cpu_us"] = *cpu_us;
    }
    double p50 = 0, p99 = 0;
    pv::bench::report_percentiles(state, us, &p50, &p99);
    return p50;
}

void BM_QueryOneSession(benchmark::State &state) {
    mc_sess_hndl_t s = MC_NO_HANDLE;
    if (node() == nullptr || mc_start_session_1(nullptr, 0, MC_SESSION_OPTS_NONE, &s) != 0) {
        state.SkipWithError("no session with hubd");
        return;
    }
    // The first query starts the manager and binds the resource; it is not
    // measured. A daemon that never answers ends the run instead of hanging
    // it.
    alarm(120);
    if (!pv::bench::query_name(s).empty()) {
        state.SkipWithError("the first query failed");
    } else {
        unloaded_p50_us = measure(state, s, &unloaded_cpu_us);
    }
    alarm(0);
    mc_end_session_1(s);
}

void BM_QueryUnderLoad(benchmark::State &state) {
    if (node() == nullptr) {
        state.SkipWithError("no hubd on the node");
        return;
    }
    alarm(1200);
    std::vector<mc_sess_hndl_t> open;
    for (int i = 0; i < kSessions; ++i) {
        mc_sess_hndl_t s = MC_NO_HANDLE;
        if (mc_start_session_1(nullptr, 0, MC_SESSION_OPTS_NONE, &s) != 0) break;
        open.push_back(s);
    }
    state.counters["sessions"] = static_cast<double>(open.size());
    auto t0 = Clock::now();
    bool registered = open.size() == kSessions;
    constexpr int kEach = kRegistrations / kSessions;
    for (int i = 0; registered && i < kSessions; ++i) {
        registered = register_all(open[static_cast<size_t>(i)], i * kEach, kEach);
        if (!registered) std::fprintf(stderr, "the registrations of session %d failed\n", i);
    }
    // hubd answers a registration before the monitoring it asks for has
    // started at the manager: the load is complete when the manager
    // monitors the Status of every resource (at most 600 s).
    bool settled = false;
    for (auto end = Clock::now() + std::chrono::seconds(600); registered && !settled;) {
        settled = pv::testing::fixture_ctl("monitored") == "ok " + std::to_string(kResources);
        if (!settled && Clock::now() > end) break;
        if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::chrono::duration<double> took = Clock::now() - t0;
    // The daemon may still be working through the answers of the load's
    // commands when the manager reports every resource monitored: the
    // queries are timed once its loop is (nearly) idle, below 5 % of a
    // 200 ms window (at most 120 s; the figure counts the wait).
    bool quiet = false;
    for (auto end = Clock::now() + std::chrono::seconds(120); settled && !quiet;) {
        double before = loop_cpu_ns(hubd_pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        double after = loop_cpu_ns(hubd_pid);
        quiet = before < 0 || after < 0 || after - before < 0.05 * 200e6;
        if (Clock::now() > end) break;
    }
    std::chrono::duration<double> took_quiet = Clock::now() - t0;
    if (open.size() != kSessions) {
        state.SkipWithError("hubd took fewer sessions");
    } else if (!registered) {
        // hubd's log and the controller's say whether the daemon ended.
        std::fprintf(stderr, "%s\n", node()->logs().c_str());
        state.SkipWithError("a registration failed");
    } else if (!settled) {
        std::fprintf(stderr, "the manager monitors %s\n",
                     pv::testing::fixture_ctl("monitored").c_str());
        state.SkipWithError("the monitoring did not reach every resource within 600 s");
    } else {
        state.counters["registrations"] = kRegistrations;
        state.counters["load_s"] = took.count();
        state.counters["quiet_s"] = took_quiet.count();
        double cpu_us = -1;
        double p50 = measure(state, open.back(), &cpu_us);
        long loaded = rss_kb(hubd_pid);
        state.counters["rss_idle_kb"] = static_cast<double>(idle_rss_kb);
        state.counters["rss_loaded_kb"] = static_cast<double>(loaded);
        if (idle_rss_kb > 0)
            state.counters["rss_ratio"] = static_cast<double>(loaded) / idle_rss_kb;
        if (p50 > 0 && unloaded_p50_us > 0) state.counters["p50_ratio"] = p50 / unloaded_p50_us;
        if (cpu_us > 0 && unloaded_cpu_us > 0)
            state.counters["hubd_cpu_ratio"] = cpu_us / unloaded_cpu_us;
    }
    for (mc_sess_hndl_t s : open) mc_end_session_1(s);
    alarm(0);
}

}  // namespace

// The unloaded figure first: the loaded ratio divides by it.
BENCHMARK(BM_QueryOneSession)
    ->Iterations(kRequests)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryUnderLoad)->Iterations(kRequests)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
