// Shared by the registry benchmarks against SQLite: the scratch directory
// on the file system under test, and SQL steps that must succeed.
#ifndef PV_BENCH_REGISTRY_BENCH_H
#define PV_BENCH_REGISTRY_BENCH_H

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace registry_bench {

// BENCH_DIR, or a fresh directory under the current one (not /tmp, which
// may be memory-backed), named after prefix and removed at exit.
inline const std::string &Dir(const char *prefix) {
    static const std::string dir = [&] {
        const char *env = getenv("BENCH_DIR");
        std::string tmpl = std::string(env ? env : ".") + "/" + prefix + ".XXXXXX";
        if (!mkdtemp(tmpl.data())) std::abort();
        return tmpl;
    }();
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
