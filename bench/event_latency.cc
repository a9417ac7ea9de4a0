// The way of one value change to a client: from the node's test manager
// handing a new value to libpv_rm to the client's event callback through
// hubd, for a State (a notification the daemon evaluates at once) and for
// a Counter (a cell of the manager's segment that the daemon samples every
// observation interval, 1 s for PV.Fixture's cells), beside a raw Unix
// socket round trip between two processes measured in the same run. Each
// change is timed on its own (the manager reports the monotonic clock at
// the hand-over, the callback reads it on arrival); p50 and p99 over 1,000
// changes. Every change is answered by one callback: the registrations ask
// for re-arm events too, and the values alternate between firing the event
// and the re-arm expression. Run in the daemons' sandbox, as root:
//   testing/sandbox -d build/bench/bench/event_latency
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <pv/mc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "roundtrip_node.h"

namespace {

constexpr int kChanges = 1000;
// Cells changed together: one observation pass samples them all, so that
// 1,000 changes take 10 passes rather than 1,000.
constexpr pv_uint32_t kCells = 100;
constexpr double kObservationUs = 1e6;  // the observation interval of PV.Fixture.cells

double raw_p50_us = 0, raw_p99_us = 0;

std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

using pv::bench::full_io;
using pv::bench::report_percentiles;

// A client <-> manager round trip with nothing in between: a 128-byte
// message to an echoing process and back.
void BM_RawUnixRoundTrip(benchmark::State &state) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    pid_t echo = fork();
    if (echo == 0) {
        close(sv[0]);
        char m[128];
        while (full_io(sv[1], m, sizeof m, false) && full_io(sv[1], m, sizeof m, true)) {
        }
        _exit(0);
    }
    close(sv[1]);
    std::vector<double> us;
    char m[128] = {1};
    for (auto _ : state) {
        std::int64_t t0 = now_ns();
        if (!full_io(sv[0], m, sizeof m, true) || !full_io(sv[0], m, sizeof m, false)) {
            state.SkipWithError("the echo went away");
            break;
        }
        double d = static_cast<double>(now_ns() - t0) / 1e3;
        state.SetIterationTime(d / 1e6);
        us.push_back(d);
    }
    close(sv[0]);
    waitpid(echo, nullptr, 0);
    report_percentiles(state, us, &raw_p50_us, &raw_p99_us);
}

// The arrival times of the events of each resource.
struct Arrivals {
    std::mutex m;
    std::condition_variable cv;
    std::map<pv_uint32_t, std::vector<std::int64_t>> at;

    size_t count(pv_uint32_t serial) {
        auto it = at.find(serial);
        return it == at.end() ? 0 : it->second.size();
    }
};

void on_event(mc_sess_hndl_t, mc_event_t *e, void *token) {
    std::int64_t t = now_ns();
    auto *a = static_cast<Arrivals *>(token);
    {
        std::lock_guard<std::mutex> l(a->m);
        a->at[e->mc_rsrc_hndl.id.id4].push_back(t);
    }
    a->cv.notify_all();
    mc_free_response_1(e);
}

// A session whose callbacks a thread of its own dispatches.
class Session {
  public:
    bool start() {
        if (mc_start_session_1(nullptr, 0, MC_SESSION_OPTS_NONE, &s_) != 0) return false;
        dispatcher_ = std::thread([s = s_] { mc_dispatch_1(s, MC_DISPATCH_OPTS_ASSIGN); });
        return true;
    }
    ~Session() {
        if (s_ == MC_NO_HANDLE) return;
        mc_end_session_1(s_);  // releases the dispatching thread
        dispatcher_.join();
    }
    // An event registration on resource serial that also sends re-arm
    // events.
    bool register_on(pv_uint32_t serial, const char *expr, const char *rearm) {
        mc_reg_rsp_t *rsp = nullptr;
        int rc = mc_reg_event_handle_bp_1(s_, &rsp, MC_REG_OPTS_REARM_EVENT,
                                          pv::bench::fixture_handle(serial), nullptr, 0, expr,
                                          rearm, on_event, &arrivals);
        bool ok = rc == 0 && rsp != nullptr && rsp->mc_error.mc_errnum == 0;
        if (rsp != nullptr) mc_free_response_1(rsp);
        return ok;
    }
    Arrivals arrivals;

  private:
    mc_sess_hndl_t s_ = MC_NO_HANDLE;
    std::thread dispatcher_;
};

// Sets a dynamic value at the manager; the monotonic time of its hand-over,
// or -1 (with the answer on standard error).
std::int64_t change(pv_uint32_t serial, const char *attr, long long value) {
    std::string answer = pv::testing::fixture_ctl("dyn " + std::to_string(serial) + " " + attr +
                                                  " " + std::to_string(value));
    const std::string ok = "ok notified ";
    if (answer.rfind(ok, 0) != 0) {
        std::fprintf(stderr, "dyn %u %s %lld: %s\n", serial, attr, value, answer.c_str());
        return -1;
    }
    return std::strtoll(answer.c_str() + ok.size(), nullptr, 10);
}

// Waits (at most timeout) until serial has n events; its n-th arrival
// time, or -1.
std::int64_t arrival(Arrivals &a, pv_uint32_t serial, size_t n, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> l(a.m);
    if (!a.cv.wait_for(l, timeout, [&] { return a.count(serial) >= n; })) return -1;
    return a.at[serial][n - 1];
}

void BM_StateChangeToCallback(benchmark::State &state) {
    Session session;
    if (pv::bench::hubd_node(kCells) == nullptr || !session.start()) {
        state.SkipWithError("no session with hubd");
        return;
    }
    // The first command starts the manager; a daemon that never answers
    // ends the run instead of hanging it.
    alarm(600);
    if (!session.register_on(1, "Status != 0", "Status == 0")) {
        state.SkipWithError("the registration failed");
        return;
    }
    std::vector<double> us;
    size_t n = 0;
    for (auto _ : state) {
        // Odd values fire the event, 0 the re-arm.
        std::int64_t sent = change(1, "Status", n % 2 == 0 ? static_cast<long long>(n) + 1 : 0);
        std::int64_t got =
            sent < 0 ? -1 : arrival(session.arrivals, 1, ++n, std::chrono::seconds(10));
        if (got < 0) {
            state.SkipWithError("a change without its event within 10 s");
            break;
        }
        double d = static_cast<double>(got - sent) / 1e3;
        state.SetIterationTime(d / 1e6);
        us.push_back(d);
    }
    alarm(0);
    double p50 = 0, p99 = 0;
    report_percentiles(state, us, &p50, &p99);
    if (raw_p50_us > 0) {
        state.counters["p50_ratio"] = p50 / raw_p50_us;
        state.counters["p99_ratio"] = p99 / raw_p99_us;
    }
}

// Cell changes of attr on kCells resources at once. A Quantity alternates
// between high (fires expr) and 0 (fires rearm), each change timed. A
// Counter's value is the rate of its cell from two samples, taken as a
// magnitude: each change is a step of high (fires expr), and the re-arm that
// follows at the next pass without a change is awaited but not timed.
void cell_changes(benchmark::State &state, const char *attr, const char *expr, const char *rearm,
                  long long high, bool counter) {
    Session session;
    if (pv::bench::hubd_node(kCells) == nullptr || !session.start()) {
        state.SkipWithError("no session with hubd");
        return;
    }
    alarm(600);
    for (pv_uint32_t r = 1; r <= kCells; ++r)
        if (!session.register_on(r, expr, rearm)) {
            state.SkipWithError("a registration failed");
            return;
        }
    const size_t per_round = counter ? 2 : 1;
    size_t round = 0;
    // A round of kCells changes, each timed on its own; the slowest, or -1.
    auto one_round = [&](std::vector<double> *us) {
        long long value =
            counter ? high * static_cast<long long>(round + 1) : (round % 2 == 0 ? high : 0);
        std::vector<std::int64_t> sent(kCells + 1);
        for (pv_uint32_t r = 1; r <= kCells; ++r)
            if ((sent[r] = change(r, attr, value)) < 0) return -1.0;
        size_t first = round * per_round + 1;
        ++round;
        double slowest = 0;
        for (pv_uint32_t r = 1; r <= kCells; ++r) {
            std::int64_t got = arrival(session.arrivals, r, first, std::chrono::seconds(15));
            if (got < 0) return -1.0;
            double d = static_cast<double>(got - sent[r]) / 1e3;
            slowest = std::max(slowest, d);
            if (us != nullptr) us->push_back(d);
        }
        for (pv_uint32_t r = 1; counter && r <= kCells; ++r)
            if (arrival(session.arrivals, r, round * per_round, std::chrono::seconds(15)) < 0)
                return -1.0;
        return slowest;
    };
    // A Counter's first rate comes after the daemon's first-rate delay (5 s
    // for these intervals): the first event and re-arm are not measured, for
    // either kind of cell.
    if (one_round(nullptr) < 0 || one_round(nullptr) < 0) {
        state.SkipWithError("the first cell changes got no events within 15 s");
        return;
    }
    std::vector<double> us;
    for (auto _ : state) {
        double slowest = one_round(&us);
        if (slowest < 0) {
            state.SkipWithError("a cell change without its event within 15 s");
            break;
        }
        state.SetIterationTime(slowest / 1e6);
    }
    alarm(0);
    double p50 = 0, p99 = 0;
    report_percentiles(state, us, &p50, &p99);
    state.counters["changes"] = static_cast<double>(us.size());
    if (raw_p50_us > 0) {
        state.counters["p50_ratio"] = p50 / (raw_p50_us + kObservationUs);
        state.counters["p99_ratio"] = p99 / (raw_p99_us + kObservationUs);
    }
}

// A Counter: a step of 100000 fires "Value > 10".
void BM_CounterCellChangeToCallback(benchmark::State &state) {
    cell_changes(state, "Value", "Value > 10", "Value < 5", 100000, true);
}

// A Quantity is the cell's value.
void BM_QuantityCellChangeToCallback(benchmark::State &state) {
    cell_changes(state, "Amount", "Amount > 100", "Amount <= 100", 200, false);
}

}  // namespace

// The raw figures first: the ratios divide by them.
BENCHMARK(BM_RawUnixRoundTrip)
    ->Iterations(kChanges)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StateChangeToCallback)
    ->Iterations(kChanges)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CounterCellChangeToCallback)
    ->Iterations(kChanges / kCells)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuantityCellChangeToCallback)
    ->Iterations(kChanges / kCells)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
