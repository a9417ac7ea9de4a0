// Shared by the registry benchmarks against SQLite: the scratch directory
// on the file system under test, and SQL steps that must succeed.
#ifndef PV_BENCH_REGISTRY_BENCH_H
#define PV_BENCH_REGISTRY_BENCH_H

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "scratch.h"

namespace registry_bench {

// A fresh directory named after prefix, removed at exit. TMPDIR may be
// memory-backed: BENCH_DIR names a disk to measure commits on.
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

}  // namespace registry_bench

#endif
