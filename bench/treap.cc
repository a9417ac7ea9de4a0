// hubd's balanced search tree of resource handles: 100,000 handles of one
// class inserted, found and deleted, beside a std::map keyed by the same
// order doing the same work in the same run. Nodes of the treap come from
// the daemon's pool, which the first iteration fills.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "cdb/rst.h"
#include "core/core.h"

namespace {

std::vector<pv_resource_handle_t> handles(bool ascending) {
    std::mt19937_64 rng(42);
    std::vector<pv_resource_handle_t> out(100000);
    for (size_t i = 0; i < out.size(); ++i) {
        std::uint64_t id = ascending ? i : rng();
        out[i].header = 0x00010005;
        out[i].id = {static_cast<pv_uint32_t>(id), static_cast<pv_uint32_t>(id >> 32),
                     static_cast<pv_uint32_t>(i), 0};
    }
    return out;
}

struct Less {
    bool operator()(const pv_resource_handle_t *a, const pv_resource_handle_t *b) const {
        return rst_compare(a, b) < 0;
    }
};

void BM_Treap(benchmark::State &state) {
    auto keys = handles(state.range(0) != 0);
    rst_tree_t tree;
    rst_init(&tree, RST_KEY_HANDLE);
    std::int64_t found = 0;
    for (auto _ : state) {
        for (auto &h : keys) {
            void *o = &h;
            rst_insert(&tree, &o);
        }
        for (auto &h : keys) {
            void *o = &h;
            found += rst_find(&tree, &o);
        }
        for (auto &h : keys) {
            void *o = &h;
            rst_delete(&tree, &o);
        }
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations() * 3 * static_cast<std::int64_t>(keys.size()));
}

void BM_StdMap(benchmark::State &state) {
    auto keys = handles(state.range(0) != 0);
    std::map<const pv_resource_handle_t *, void *, Less> map;
    std::int64_t found = 0;
    for (auto _ : state) {
        for (auto &h : keys) map.emplace(&h, &h);
        for (auto &h : keys) found += map.count(&h);
        for (auto &h : keys) map.erase(&h);
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations() * 3 * static_cast<std::int64_t>(keys.size()));
}

// Argument 1: ascending keys; 0: random keys.
BENCHMARK(BM_Treap)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMap)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
