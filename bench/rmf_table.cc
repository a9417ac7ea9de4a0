// ns per read by key of one int32 field of a 1,000-row server table at
// trace level 0: through RMTableV1 (the per-table lock around the registry
// call), through RMCachedTableV1 (the same on its selected copy), and the
// baselines sr_get_field_by_key on the server table's own handle and on the
// copy's, in the same run, on 1 and 8 threads. Ratios read against the baseline at the
// same thread count; items per second across threads show how readers
// scale.
#include <benchmark/benchmark.h>
#include <pv/rmf.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch.h"

namespace {

constexpr int kRows = 1000;

const std::vector<std::string> &Keys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k;
        for (int i = 0; i < kRows; ++i) k.push_back("key" + std::to_string(i));
        return k;
    }();
    return keys;
}

pv_value_t Str(const char *s) {
    pv_value_t v;
    std::memset(&v, 0, sizeof v);
    v.ptr_char = const_cast<char *>(s);
    return v;
}

struct Fixture {
    std::string dir;
    RMTreeV1 *tree;
    RMTableV1 *server;
    RMCachedTableV1 *cached;

    Fixture() {
        dir = bench_scratch::MakeDir("rmf_table");
        tree = new RMTreeV1((dir + "/server").c_str());
        static const RMColumn columns[] = {
            {"K", PV_CHAR_PTR, SR_PRIMARY_KEY, nullptr, 0, nullptr},
            {"V", PV_INT32, SR_STANDARD, nullptr, 0, nullptr},
        };
        server = tree->createServerTable("Bench", columns, 2);
        for (int i = 0; i < kRows; ++i) {
            pv_value_t k = Str(Keys()[i].c_str()), v;
            std::memset(&v, 0, sizeof v);
            v.val_int32 = i;
            server->addRowV(2, "K", &k, PV_CHAR_PTR, "V", &v, PV_INT32);
        }
        cached = tree->openCachedTable("Bench", 3, nullptr);
    }
    ~Fixture() {
        tree->closeTable(cached);
        tree->closeTable(server);
        delete tree;
        std::filesystem::remove_all(dir);
    }
};

Fixture &Shared() {
    static Fixture fixture;
    return fixture;
}

void SrRead(benchmark::State &state, sr_opaque_handle_t t) {
    int i = state.thread_index() * 97;
    for (auto _ : state) {
        pv_value_t out;
        if (sr_get_field_by_key(t, Str(Keys()[i++ % kRows].c_str()), PV_CHAR_PTR, "V", &out))
            std::abort();
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

// The baselines: the server table's handle, and the cached copy's.
void BM_SrGetFieldByKey(benchmark::State &state) { SrRead(state, Shared().server->getHandle()); }
void BM_SrGetFieldByKeyCopy(benchmark::State &state) {
    SrRead(state, Shared().cached->getHandle());
}

void Read(benchmark::State &state, RMBaseTableV1 *t) {
    int i = state.thread_index() * 97;
    for (auto _ : state) {
        pv_value_t out;
        t->getFieldByKey(Str(Keys()[i++ % kRows].c_str()), PV_CHAR_PTR, "V", &out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RMTableGetFieldByKey(benchmark::State &state) { Read(state, Shared().server); }
void BM_RMCachedTableGetFieldByKey(benchmark::State &state) { Read(state, Shared().cached); }

BENCHMARK(BM_SrGetFieldByKey)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SrGetFieldByKeyCopy)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RMTableGetFieldByKey)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RMCachedTableGetFieldByKey)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
