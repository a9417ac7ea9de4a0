// Work items per second from hubd's end of a socket pair, through the
// session reader, the scheduler and DispatchRequests, to the manager's
// method; interleavable groups (items of one class run side by side) and
// no-interleave groups (one at a time). The baseline hands the same number
// of items from one thread to the same dispatch threads through a plain
// mutex and condition queue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "live_library.h"
#include "ratios.h"

namespace {

constexpr int kItemsPerMessage = 16;
std::atomic<uint64_t> ran{0};

void method(rmi_work_item_t *) { ran.fetch_add(1, std::memory_order_relaxed); }

void wait_for(uint64_t n) {
    while (ran.load(std::memory_order_relaxed) < n) std::this_thread::yield();
}

void BM_SocketToMethod(benchmark::State &state) {
    int threads = static_cast<int>(state.range(0));
    uint32_t flags = state.range(1) ? RMI_CMDGRP_NO_INTERLEAVE : 0;
    rmtest::LiveLibrary lib;
    lib.on(12, [](rmi_work_item_t *w) { method(w); });
    lib.start_dispatchers(threads);
    std::vector<rmi_target_t> targets(kItemsPerMessage, hubwire::rccp(2));
    hubwire::Buffer msg =
        hubwire::message({hubwire::group(targets, {hubwire::command(RMI_CMD_ENUM_RSRCS)}, flags)});
    lib.send(hubwire::message({hubwire::notify_word(RMI_NOTIFY_CLIENT_ID, 1)}));
    hubwire::Buffer answer;
    lib.read_message(&answer);
    ran = 0;
    uint64_t sent = 0;
    for (auto _ : state) {
        lib.send(msg);
        sent += kItemsPerMessage;
        wait_for(sent);
    }
    state.SetItemsProcessed(static_cast<int64_t>(sent));
    lib.stop();
}

// The same hand-off without the library: one producer, `threads` consumers.
void BM_PlainQueue(benchmark::State &state) {
    int threads = static_cast<int>(state.range(0));
    std::mutex mu;
    std::condition_variable cv;
    std::deque<int> q;
    bool done = false;
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&] {
            for (;;) {
                std::unique_lock<std::mutex> l(mu);
                cv.wait(l, [&] { return done || !q.empty(); });
                if (q.empty()) return;
                q.pop_front();
                l.unlock();
                method(nullptr);
            }
        });
    ran = 0;
    uint64_t sent = 0;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> l(mu);
            for (int i = 0; i < kItemsPerMessage; ++i) q.push_back(i);
        }
        cv.notify_all();
        sent += kItemsPerMessage;
        wait_for(sent);
    }
    {
        std::lock_guard<std::mutex> l(mu);
        done = true;
    }
    cv.notify_all();
    for (std::thread &t : pool) t.join();
    state.SetItemsProcessed(static_cast<int64_t>(sent));
}

}  // namespace

BENCHMARK(BM_SocketToMethod)
    ->ArgNames({"threads", "no_interleave"})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({1, 1})
    ->Args({8, 1})
    ->UseRealTime();
BENCHMARK(BM_PlainQueue)->ArgName("threads")->Arg(1)->Arg(8)->UseRealTime();

// The eight-thread rows beside one thread of the same case (a speed).
int main(int argc, char **argv) {
    auto one_thread = [](const std::string &row) {
        return pvbench::swap(row, "threads:8", "threads:1");
    };
    return pvbench::run_with_ratios(argc, argv, {{"ratio_to_1_thread", one_thread, false}});
}
