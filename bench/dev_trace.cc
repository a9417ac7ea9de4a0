// Costs of the daemon base library's trace components. A record whose
// category is off must cost about one byte comparison: its baseline is that
// comparison alone. A record that is on costs the trace facility's call: its
// baseline is the same call made directly.
#include <benchmark/benchmark.h>
#include <pv/dev_trace.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "scratch.h"

namespace {

class Trace {
  public:
    Trace() {
        dir_ = bench_scratch::MakeDir("pv-dev-trace-bench");
        path_ = dir_ + "/trace";
        if (tr_set_size_1(1 << 20) != 0 || tr_set_trace_levels_1("BDEV:Info=1") != 0 ||
            tr_set_filename_1(path_.c_str()) != 0)
            std::abort();
        component = CTraceManagerV1::newComponent("BDEV", nullptr, 0);
    }
    ~Trace() {
        CTraceManagerV1::deleteComponent(component);
        tr_term();
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    CTraceComponentV1 *component;

  private:
    std::string dir_, path_;
};

Trace &trace() {
    static Trace t;
    return t;
}

// Category 0 ("Errors") is at its default level 1, "Info" at 1: a minimum of
// 2 keeps both off.
void BM_ComponentRecordOff(benchmark::State &state) {
    CTraceComponentV1 *c = trace().component;
    for (auto _ : state) c->recordUint32(1, 2, 1, 7);
}

void BM_LevelCompareOnly(benchmark::State &state) {
    tr_detail_level_t *levels = trace().component->getDetailArray();
    unsigned int minimum = 2;
    benchmark::DoNotOptimize(minimum);
    for (auto _ : state) {
        bool on = std::atomic_ref<tr_detail_level_t>(levels[1]).load(std::memory_order_relaxed) >=
                  minimum;
        benchmark::DoNotOptimize(on);
    }
}

void BM_ComponentRecordOn(benchmark::State &state) {
    CTraceComponentV1 *c = trace().component;
    for (auto _ : state) c->recordUint32(1, 1, 1, 7);
}

void BM_FacilityRecordDirect(benchmark::State &state) {
    trace();
    for (auto _ : state) tr_record_values_32_1("BDEV", 1, 1, 7u);
}

BENCHMARK(BM_ComponentRecordOff);
BENCHMARK(BM_LevelCompareOnly);
BENCHMARK(BM_ComponentRecordOn);
BENCHMARK(BM_FacilityRecordDirect);

}  // namespace

BENCHMARK_MAIN();
