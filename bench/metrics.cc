// One full host poll through libpv_metrics (data groups 0 to 3 and the
// statistics of every interface) against plain reads of the same files and
// the same sysinfo call, and interface lookups within one second, which must
// read /proc/net/dev once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pv/metrics.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "metrics_sys.h"

namespace {

// The real system with a clock the benchmark sets, counting the opens of
// /proc/net/dev.
class SteppedClock : public mti_system {
  public:
    int64_t now_us = 0;
    int64_t netdev_opens = 0;
    int open_read(const char *path) override {
        if (strcmp(path, "/proc/net/dev") == 0) ++netdev_opens;
        return mti_system::open_read(path);
    }
    int64_t monotonic_us() override { return now_us; }
};

struct Installed {
    SteppedClock sys;
    Installed() {
        mt_term();
        mti_set_sys(&sys);
        mt_init();
    }
    ~Installed() {
        mt_term();
        mti_set_sys(nullptr);
    }
};

struct Vector {
    std::vector<unsigned char> bufs[MT_NUM_DATAGROUPS];
    void *v[MT_NUM_DATAGROUPS];
    Vector() {
        for (int g = 0; g < MT_NUM_DATAGROUPS; ++g) {
            bufs[g].assign(size_t(mt_get_datagroup_size(g)), 0);
            v[g] = bufs[g].data();
        }
    }
};

// Every poll starts a new second, so each one reads /proc/net/dev afresh,
// as the host's polls (seconds apart) do.
void BM_HostPoll(benchmark::State &state) {
    Installed lib;
    Vector vec;
    std::vector<mt_nddstat_t> recs(64);
    for (auto _ : state) {
        lib.sys.now_us += 2000000;
        for (int g = 0; g < MT_NUM_DATAGROUPS; ++g)
            benchmark::DoNotOptimize(mt_get_datagroup(g, vec.v));
        int count = 0;
        if (mt_get_nddstats(recs.data(), int(recs.size()), &count) != 0) {
            state.SkipWithError("mt_get_nddstats failed");
            break;
        }
        for (int i = 0; i < count && i < int(recs.size()); ++i) {
            mt_nddstat_t one;
            benchmark::DoNotOptimize(mt_get_nddstat(&one, recs[size_t(i)].handle));
        }
    }
}
BENCHMARK(BM_HostPoll);

void read_whole(const char *path, std::vector<char> &buf) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
    close(fd);
}

// The baseline: sysinfo and one plain read of each file the poll reads.
void BM_PlainReads(benchmark::State &state) {
    std::vector<char> buf(16384);
    const char *files[] = {"/proc/stat", "/proc/vmstat", "/var/run/utmp", "/proc/loadavg",
                           "/proc/net/dev"};
    for (auto _ : state) {
        struct sysinfo si;
        benchmark::DoNotOptimize(sysinfo(&si));
        for (const char *f : files) read_whole(f, buf);
        benchmark::DoNotOptimize(buf.data());
    }
}
BENCHMARK(BM_PlainReads);

// 100 interface lookups within one second; netdev_reads is the number of
// reads of /proc/net/dev per 100 lookups.
void BM_InterfaceLookups100(benchmark::State &state) {
    Installed lib;
    std::vector<mt_nddstat_t> recs(64);
    int count = 0;
    if (mt_get_nddstats(recs.data(), int(recs.size()), &count) != 0 || count == 0) {
        state.SkipWithError("no interfaces");
        return;
    }
    int64_t opens = lib.sys.netdev_opens;
    for (auto _ : state) {
        lib.sys.now_us += 2000000;
        for (int i = 0; i < 100; ++i) {
            mt_nddstat_t one;
            benchmark::DoNotOptimize(mt_get_nddstat(&one, recs[size_t(i % count)].handle));
        }
    }
    state.counters["netdev_reads"] =
        benchmark::Counter(double(lib.sys.netdev_opens - opens) / double(state.iterations()));
}
BENCHMARK(BM_InterfaceLookups100);

// The baseline of the lookups: one plain read of /proc/net/dev.
void BM_PlainNetdevRead(benchmark::State &state) {
    std::vector<char> buf(16384);
    for (auto _ : state) {
        read_whole("/proc/net/dev", buf);
        benchmark::DoNotOptimize(buf.data());
    }
}
BENCHMARK(BM_PlainNetdevRead);

}  // namespace

BENCHMARK_MAIN();
