// ns per field write by key (one int32 column of a 100-row table in a
// transient mount, trace level 0) with 0, 1, 16 and 64 change monitors on
// the written column, and with 16 monitors on another column only. The
// write without monitors, in the same run, is the baseline: monitors on
// other columns should cost at most a few percent of it.
#include <benchmark/benchmark.h>
#include <pv/rmf.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "scratch.h"

namespace {

pv_value_t Str(const char *s) {
    pv_value_t v;
    std::memset(&v, 0, sizeof v);
    v.ptr_char = const_cast<char *>(s);
    return v;
}

void callback(void *, pv_value_t *, rm_match_set_change *, pv_uint32_t) {}

// monitors on "V" when onWritten, else on "W".
void BM_FieldWrite(benchmark::State &state) {
    const int monitors = static_cast<int>(state.range(0));
    const bool onWritten = state.range(1) != 0;
    std::string dir = bench_scratch::MakeDir("rmf_monitor");
    RMTreeV1 tree((dir + "/server").c_str());  // the server registry is never mounted
    if (sr_mount_transient(tree.getRegistryTree(), "/Bench") != 0) std::abort();
    static const RMColumn columns[] = {
        {"K", PV_CHAR_PTR, SR_PRIMARY_KEY, nullptr, 0, nullptr},
        {"V", PV_INT32, SR_STANDARD, nullptr, 0, nullptr},
        {"W", PV_INT32, SR_STANDARD, nullptr, 0, nullptr},
    };
    RMTableV1 *table = tree.createLocalTable("/Bench/T", columns, 3);
    for (int i = 0; i < 100; ++i) {
        std::string key = "key" + std::to_string(i);
        pv_value_t k = Str(key.c_str()), v;
        std::memset(&v, 0, sizeof v);
        v.val_int32 = i;
        table->addRowV(3, "K", &k, PV_CHAR_PTR, "V", &v, PV_INT32, "W", &v, PV_INT32);
    }
    table->setChangeCallback(callback, nullptr);
    for (int m = 0; m < monitors; ++m)
        table->addChangeMonitor(onWritten ? "V > 1000000" : "W > 1000000",
                                static_cast<pv_uint64_t>(m + 1),
                                RM_MATCH_SET_REMOVE | RM_MATCH_SET_ADD);
    pv_value_t key = Str("key42"), v;
    std::memset(&v, 0, sizeof v);
    for (auto _ : state) {
        ++v.val_int32;
        table->setFieldByKey(key, PV_CHAR_PTR, "V", &v, PV_INT32);
    }
    tree.closeTable(table);
    std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_FieldWrite)
    ->ArgNames({"monitors", "onWritten"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({16, 1})
    ->Args({64, 1})
    ->Args({16, 0});

BENCHMARK_MAIN();
