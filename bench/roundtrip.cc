// The cost of one request's road: a blocking enumerate (and a persistent
// query of one resource) from the client
// library through hubd to a resource manager on the real libpv_rm and back,
// against the floor of the same road, two chained round trips over Unix
// sockets between three processes (client, relay standing in for the daemon,
// echo standing in for the manager). Both report p50 and p99 of single
// requests; the enumerate also reports its ratio to the raw figures measured
// just before it in the same run.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <pv/mc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "roundtrip_node.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRequests = 2000;
// About the size of an enumerate command and of its answer on the wire.
constexpr size_t kMessage = 128;

double raw_p50_us = 0, raw_p99_us = 0;

using pv::bench::full_io;
using pv::bench::report_percentiles;

void BM_RawTwoRoundTrips(benchmark::State &state) {
    int a[2], b[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, a) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM, 0, b) != 0) {
        state.SkipWithError("no socket pairs");
        return;
    }
    pid_t relay = fork();
    if (relay == 0) {
        close(a[0]);
        close(b[1]);
        char m[kMessage];
        while (full_io(a[1], m, kMessage, false) && full_io(b[0], m, kMessage, true) &&
               full_io(b[0], m, kMessage, false) && full_io(a[1], m, kMessage, true)) {
        }
        _exit(0);
    }
    pid_t echo = fork();
    if (echo == 0) {
        close(a[0]);
        close(a[1]);
        close(b[0]);
        char m[kMessage];
        while (full_io(b[1], m, kMessage, false) && full_io(b[1], m, kMessage, true)) {
        }
        _exit(0);
    }
    close(a[1]);
    close(b[0]);
    close(b[1]);
    std::vector<double> us;
    us.reserve(kRequests);
    char m[kMessage] = {1};
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!full_io(a[0], m, kMessage, true) || !full_io(a[0], m, kMessage, false)) {
            state.SkipWithError("relay gone");
            break;
        }
        std::chrono::duration<double> d = Clock::now() - t0;
        state.SetIterationTime(d.count());
        us.push_back(d.count() * 1e6);
    }
    // Closing the client's end ends the relay, whose end ends the echo.
    close(a[0]);
    waitpid(relay, nullptr, 0);
    waitpid(echo, nullptr, 0);
    report_percentiles(state, us, &raw_p50_us, &raw_p99_us);
}

// One enumerate of the fixture's class: "" when it was answered without an
// error, else what went wrong.
std::string enumerate(mc_sess_hndl_t s) {
    mc_enumerate_rsp_t *rsp = nullptr;
    pv_uint32_t n = 0;
    int rc = mc_enumerate_resources_bp_1(s, &rsp, &n, "PV.Fixture", nullptr);
    std::string why;
    if (rc != 0) {
        cu_error_t *e = nullptr;
        cu_get_error_1(&e);
        pv_char_t *t = nullptr;
        if (e != nullptr) cu_get_errmsg_1(e, &t);
        why = "rc " + std::to_string(rc) + ": " + (t != nullptr ? t : "");
        free(t);
        cu_rel_error_1(e);
    } else if (n != 1) {
        why = std::to_string(n) + " responses";
    } else if (rsp[0].mc_rsrc_handle_count != 2) {
        why = std::to_string(rsp[0].mc_rsrc_handle_count) + " resources, not the manager's two";
    } else if (rsp[0].mc_error.mc_errnum != 0) {
        why = "error " + std::to_string(rsp[0].mc_error.mc_errnum);
        if (rsp[0].mc_error.mc_error_msg != nullptr)
            why += std::string(": ") + rsp[0].mc_error.mc_error_msg;
    }
    if (rsp != nullptr) mc_free_response_1(rsp);
    return why;
}

// Times kRequests calls of ask on a new session (the first, which starts
// and binds what it needs, not counted); their ratios to the raw figures.
void through_hubd(benchmark::State &state, std::string (*ask)(mc_sess_hndl_t)) {
    if (pv::bench::hubd_node() == nullptr) {
        state.SkipWithError("no hubd on the node");
        return;
    }
    mc_sess_hndl_t s = MC_NO_HANDLE;
    if (mc_start_session_1(nullptr, 0, MC_SESSION_OPTS_NONE, &s) != 0) {
        state.SkipWithError("no session with hubd");
        return;
    }
    // The first enumerate starts and binds the manager; it is not measured.
    // A daemon that never answers ends the run instead of hanging it.
    alarm(120);
    if (std::string why = ask(s); !why.empty()) {
        fprintf(stderr, "the first request: %s\n", why.c_str());
        state.SkipWithError("the first request failed");
        mc_end_session_1(s);
        return;
    }
    std::vector<double> us;
    us.reserve(kRequests);
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (std::string why = ask(s); !why.empty()) {
            fprintf(stderr, "a request: %s\n", why.c_str());
            state.SkipWithError("a request failed");
            break;
        }
        std::chrono::duration<double> d = Clock::now() - t0;
        state.SetIterationTime(d.count());
        us.push_back(d.count() * 1e6);
    }
    alarm(0);
    mc_end_session_1(s);
    double p50 = 0, p99 = 0;
    report_percentiles(state, us, &p50, &p99);
    if (raw_p50_us > 0 && raw_p99_us > 0) {
        state.counters["p50_ratio"] = p50 / raw_p50_us;
        state.counters["p99_ratio"] = p99 / raw_p99_us;
    }
}

void BM_EnumerateThroughHubd(benchmark::State &state) { through_hubd(state, enumerate); }

// A command on one resource: its control point bound once, then straight
// to the manager.
void BM_QueryThroughHubd(benchmark::State &state) { through_hubd(state, pv::bench::query_name); }

}  // namespace

// The raw figures first: the enumerate's ratios divide by them.
BENCHMARK(BM_RawTwoRoundTrips)
    ->Iterations(kRequests)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnumerateThroughHubd)
    ->Iterations(kRequests)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryThroughHubd)
    ->Iterations(kRequests)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
