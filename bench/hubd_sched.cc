// hubd's timer scheduler: 10,000 actions inserted into the delta-ordered
// work queue and fired in order, beside a std::multimap of the same
// deadlines doing the same work in the same run. The interval timer is a
// virtual one (no system calls), so both sides measure only the queue.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "hubd_virtual_timer.h"
#include "loop/loop.h"
#include "loop/sched.h"

namespace {

// Deadlines as the daemon sees them: spread over ten minutes, many sharing
// a half second.
std::vector<double> deadlines(int n) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> d(0.0, 600.0);
    std::vector<double> out;
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) out.push_back(d(rng));
    return out;
}

using hubd_bench::kVirtual;

std::int64_t fired;
void fire(sched_arg a, sched_arg) { fired += a; }

void BM_WorkQueue(benchmark::State &state) {
    sched_set_timer(&kVirtual);
    auto when = deadlines(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        for (size_t i = 0; i < when.size(); ++i)
            sched_action(fire, static_cast<sched_arg>(i), when[i]);
        while (work_queue != nullptr) {
            caught_alrm = 0;
            sched_process_work_queue();
        }
        hubd_flags = 0;
        benchmark::DoNotOptimize(fired);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WorkQueue)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_Multimap(benchmark::State &state) {
    auto when = deadlines(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::multimap<double, std::pair<sched_work_fn, sched_arg>> queue;
        for (size_t i = 0; i < when.size(); ++i)
            queue.emplace(sched_round(when[i]), std::make_pair(fire, static_cast<sched_arg>(i)));
        while (!queue.empty()) {
            auto it = queue.begin();
            it->second.first(it->second.second, 0);
            queue.erase(it);
        }
        benchmark::DoNotOptimize(fired);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Multimap)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
