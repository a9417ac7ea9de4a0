// Costs of trace records, each beside the limit: a plain memcpy of the same
// bytes into a mapped ring, measured in the same run. The record functions
// make no system call once the file is open, so the difference is the lock,
// the reservation and the record head, whose processor counter is measured
// on its own (BM_CounterRead).
//
// Every case runs on 1, 4 and 8 threads and is timed by the wall clock:
// items_per_second is the records (or copies) of all threads together per
// second, and the time is wall time per record, so the threaded rows compare
// directly with the one-thread row.
#include <benchmark/benchmark.h>
#include <pv/tr.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "ratios.h"
#include "scratch.h"

namespace {

constexpr char kComponent[] = "BNCH";
// Bytes of each record: the head; count, one block length and 256 bytes;
// count, byte count and the formatted text "value 12345 of bench" with NUL.
constexpr std::size_t kIdBytes = 32, kDataBytes = 40 + 256, kFmtBytes = 64;

class Trace {
  public:
    Trace() {
        dir_ = bench_scratch::MakeDir("pv-trace-bench");
        path_ = dir_ + "/trace";
        static char info[] = "Info";
        static const tr_category_description_t cats[] = {{0, info, 1, 1}};
        if (tr_set_size_1(1 << 20) != 0 || tr_register_component_1(kComponent, levels_, cats, 1) ||
            tr_set_filename_1(path_.c_str()) != 0)
            std::abort();
    }
    ~Trace() {
        tr_term();
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }

  private:
    std::string dir_, path_;
    tr_detail_level_t levels_[1] = {};
};

Trace &trace() {
    static Trace t;
    return t;
}

void BM_RecordId(benchmark::State &state) {
    trace();
    for (auto _ : state) tr_record_id_1(kComponent, 1);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kIdBytes);
}

void BM_RecordData256(benchmark::State &state) {
    trace();
    unsigned char block[256];
    std::memset(block, 0x5a, sizeof block);
    for (auto _ : state) tr_record_data_1(kComponent, 2, 1, block, 256);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kDataBytes);
}

void BM_RecordFmtString(benchmark::State &state) {
    trace();
    for (auto _ : state) tr_record_fmt_string_1(kComponent, 3, "value %d of %s", 12345, "bench");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kFmtBytes);
}

// The limit: each thread copies the record's bytes into its own part of one
// shared mapping of the trace file's size, wrapping at its end.
void BM_RingCopy(benchmark::State &state) {
    constexpr std::size_t kRing = 1 << 20;
    static std::atomic<char *> ring{nullptr};
    if (state.thread_index() == 0) {
        void *p = mmap(nullptr, kRing, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) std::abort();
        ring = static_cast<char *>(p);
    }
    while (ring.load() == nullptr) {
    }
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::size_t part = kRing / static_cast<std::size_t>(state.threads());
    char *base = ring.load() + part * static_cast<std::size_t>(state.thread_index());
    unsigned char record[kDataBytes];
    std::memset(record, 0x5a, sizeof record);
    std::size_t at = 0;
    for (auto _ : state) {
        if (at + n > part) at = 0;
        std::memcpy(base + at, record, n);
        benchmark::DoNotOptimize(base + at);
        at += n;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(n));
    if (state.thread_index() == 0) {
        // Threads pass here only after all have stopped timing; the next run
        // maps its own ring.
        munmap(ring.exchange(nullptr), kRing);
    }
}

// The processor counter every record head carries (cu_get_ctr_1): a floor
// under the cost of any record that the ring copy does not pay.
void BM_CounterRead(benchmark::State &state) {
    pv_uint32_t ctr[2];
    for (auto _ : state) {
        cu_get_ctr_1(ctr);
        benchmark::DoNotOptimize(ctr);
    }
    state.SetItemsProcessed(state.iterations());
}

// Each ring copy first: the record rows after it give their ratio to it.
BENCHMARK(BM_CounterRead)->UseRealTime();
BENCHMARK(BM_RingCopy)
    ->Name("BM_RingCopy/id")
    ->Arg(kIdBytes)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_RecordId)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_RingCopy)
    ->Name("BM_RingCopy/data256")
    ->Arg(kDataBytes)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_RecordData256)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_RingCopy)
    ->Name("BM_RingCopy/fmt")
    ->Arg(kFmtBytes)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_RecordFmtString)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

// A record beside the ring copy of its bytes on as many threads (a cost);
// the threaded rows beside one thread (a speed: aggregate records).
int main(int argc, char **argv) {
    using pvbench::swap;
    auto copy_of = [](const std::string &row) {
        for (auto [rec, copy] : {std::pair{"BM_RecordId/", "BM_RingCopy/id/32/"},
                                 std::pair{"BM_RecordData256/", "BM_RingCopy/data256/296/"},
                                 std::pair{"BM_RecordFmtString/", "BM_RingCopy/fmt/64/"}})
            if (row.rfind(rec, 0) == 0) return swap(row, rec, copy);
        return std::string();
    };
    auto one_thread = [](const std::string &row) {
        if (row.rfind("BM_Record", 0) != 0) return std::string();
        size_t at = row.rfind("threads:");
        return at == std::string::npos ? std::string() : row.substr(0, at) + "threads:1";
    };
    return pvbench::run_with_ratios(
        argc, argv,
        {{"ratio_to_ring_copy", copy_of, true}, {"ratio_to_1_thread", one_thread, false}});
}
