// Shared by the registry benchmarks against SQLite: the scratch directory
// on the file system under test, SQL steps that must succeed, and the
// ratio of each registry figure to its SQLite baseline.
#ifndef PV_BENCH_REGISTRY_BENCH_H
#define PV_BENCH_REGISTRY_BENCH_H

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "scratch.h"

namespace registry_bench {

// A fresh directory named after prefix, removed at exit; the registry and
// SQLite both work in it, on one file system. TMPDIR may be memory-backed:
// BENCH_DIR names a disk to measure commits on.
inline const std::string &Dir(const char *prefix) {
    static const std::string dir = bench_scratch::MakeDir(prefix);
    static struct Cleanup {
        const std::string &path;
        ~Cleanup() { std::filesystem::remove_all(path); }
    } cleanup{dir};
    return dir;
}

inline void Exec(sqlite3 *db, const char *sql) {
    char *err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", sql, err);
        std::abort();
    }
}

// Wall time of one run's loop. A baseline run records its time per
// iteration under its name (the last run, the one reported, wins); a run
// compared with it reports the counter "x_sqlite", its time over the
// baseline's. Baselines are registered first, so they run first.
class LoopTimer {
  public:
    LoopTimer() : start(std::chrono::steady_clock::now()) {}
    double perIterationUs(const benchmark::State &state) const {
        std::chrono::duration<double, std::micro> d = std::chrono::steady_clock::now() - start;
        return state.iterations() ? d.count() / static_cast<double>(state.iterations()) : 0;
    }
    void recordBaseline(const benchmark::State &state, const char *name) const {
        Baselines()[name] = perIterationUs(state);
    }
    void reportRatio(benchmark::State &state, const char *baseline) const {
        double base = Baselines()[baseline];
        if (base > 0) state.counters["x_sqlite"] = perIterationUs(state) / base;
    }

  private:
    static std::map<std::string, double> &Baselines() {
        static std::map<std::string, double> times;
        return times;
    }
    std::chrono::steady_clock::time_point start;
};

}  // namespace registry_bench

#endif
