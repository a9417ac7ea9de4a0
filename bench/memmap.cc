// Allocate/free pairs of the block heap against malloc/free of the same
// sizes in the same order, measured in the same run. Two shapes: a pair on
// an otherwise empty heap, and churn through a pool of live blocks, where
// first fit walks a free list of many scattered blocks.
#include <benchmark/benchmark.h>
#include <pv/dev.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "scratch.h"

namespace {

// The same sizes for both allocators: 8 to 512 bytes, as audit records are.
const std::vector<uint32_t> &sizes() {
    static const std::vector<uint32_t> s = [] {
        std::mt19937 rng(7);
        std::vector<uint32_t> v(4096);
        for (uint32_t &x : v) x = 8 + rng() % 505;
        return v;
    }();
    return s;
}

const std::vector<uint32_t> &victims(size_t live) {
    static std::vector<uint32_t> v;
    if (v.empty()) {
        std::mt19937 rng(11);
        v.resize(4096);
        for (uint32_t &x : v) x = static_cast<uint32_t>(rng() % live);
    }
    return v;
}

class Heap {
  public:
    Heap() {
        dir_ = bench_scratch::MakeDir("pv-memmap-bench");
        path_ = dir_ + "/heap";
        map_ = new CMemMapV1(path_.c_str(), 20, 0, nullptr);
        // Room for the pool, so that growth stays out of the loop.
        void *p = map_->alloc(4u << 20, 1);
        map_->free(p);
    }
    ~Heap() {
        delete map_;
        std::remove(path_.c_str());
        rmdir(dir_.c_str());
    }
    CMemMapV1 *operator->() { return map_; }

  private:
    std::string dir_, path_;
    CMemMapV1 *map_;
};

void BM_MemMapPair(benchmark::State &state) {
    Heap heap;
    const auto &s = sizes();
    size_t i = 0;
    for (auto _ : state) {
        void *p = heap->alloc(s[i++ & 4095], 0);
        benchmark::DoNotOptimize(p);
        heap->free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_MallocPair(benchmark::State &state) {
    const auto &s = sizes();
    size_t i = 0;
    for (auto _ : state) {
        void *p = std::malloc(s[i++ & 4095]);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_MemMapChurn(benchmark::State &state) {
    const size_t live = static_cast<size_t>(state.range(0));
    Heap heap;
    const auto &s = sizes();
    const auto &v = victims(live);
    std::vector<uint32_t> pool;  // offsets: the mapping may move
    for (size_t k = 0; k < live; ++k)
        pool.push_back(static_cast<uint32_t>(static_cast<char *>(heap->alloc(s[k & 4095], 1)) -
                                             heap->pItsMap));
    size_t i = 0;
    for (auto _ : state) {
        uint32_t &slot = pool[v[i & 4095]];
        heap->free(heap->pItsMap + slot);
        void *p = heap->alloc(s[i++ & 4095], 1);
        slot = static_cast<uint32_t>(static_cast<char *>(p) - heap->pItsMap);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_MallocChurn(benchmark::State &state) {
    const size_t live = static_cast<size_t>(state.range(0));
    const auto &s = sizes();
    const auto &v = victims(live);
    std::vector<void *> pool;
    for (size_t k = 0; k < live; ++k) pool.push_back(std::malloc(s[k & 4095]));
    size_t i = 0;
    for (auto _ : state) {
        void *&slot = pool[v[i & 4095]];
        std::free(slot);
        slot = std::malloc(s[i++ & 4095]);
        benchmark::DoNotOptimize(slot);
    }
    for (void *p : pool) std::free(p);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_MemMapPair);
BENCHMARK(BM_MallocPair);
BENCHMARK(BM_MemMapChurn)->Arg(1000);
BENCHMARK(BM_MallocChurn)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
