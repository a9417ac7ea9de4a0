// Single-row commits of a registry table against SQLite (WAL,
// synchronous=FULL), both durable, in one fresh directory under TMPDIR.
// The registry's figure carries its ratio to SQLite's (x_sqlite).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pv/SR.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "registry_bench.h"

namespace {

using namespace sr_format;

const std::string &benchDir() { return registry_bench::Dir("registry_commit"); }

void put(SRMap *m, uint32_t off, const void *v, uint32_t n) {
    ptrdiff_t d;
    if (m->set(off, v, n, d, 0, 0) != 0) std::abort();
}
void put32(SRMap *m, uint32_t off, uint32_t v) { put(m, off, &v, 4); }
void put64(SRMap *m, uint32_t off, uint64_t v) { put(m, off, &v, 8); }

constexpr uint32_t kRows = 100;
constexpr uint32_t kColumns = 2;

// The state of a table of kRows rows of two columns (change counter, key).
void initialize(SRTableMaps &t) {
    if (t.beginWrite() != 0) std::abort();
    SRMap *s = t.stateMap();
    put32(s, kStateTotal, kStateTotalBytes);
    put32(s, kTotalColumns, kColumns);
    put32(s, kTotalRows, kRows);
    put32(s, kNewColumnOffset, kColumns * kColumnRecordBytes);
    put32(s, kNewRowOffset, kRows * kColumns * kSlotBytes);
    put32(s, kVariableTotal, 0);
    put(s, kTableName, "bench", 6);
    for (uint32_t r = 0; r < kRows; ++r) put64(t.rowMap(), (r * kColumns + 1) * kSlotBytes, r);
    if (t.commitWrite(kStateTotalBytes, kColumns * kColumnRecordBytes,
                      kRows * kColumns * kSlotBytes, 0) != 0)
        std::abort();
}

using registry_bench::Exec;

void BM_SqliteCommit(benchmark::State &state) {
    std::string path = benchDir() + "/baseline.db";
    sqlite3 *db;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
    Exec(db, "PRAGMA journal_mode=WAL");
    Exec(db, "PRAGMA synchronous=FULL");
    Exec(db, "CREATE TABLE IF NOT EXISTS t(k INTEGER PRIMARY KEY, c INTEGER)");
    Exec(db, "BEGIN");
    for (uint32_t r = 0; r < kRows; ++r) {
        std::string sql = "INSERT OR REPLACE INTO t VALUES(" + std::to_string(r) + ", 0)";
        Exec(db, sql.c_str());
    }
    Exec(db, "COMMIT");
    sqlite3_stmt *update;
    if (sqlite3_prepare_v2(db, "UPDATE t SET c = ?1 WHERE k = ?2", -1, &update, nullptr) !=
        SQLITE_OK)
        std::abort();
    uint64_t counter = 0;
    registry_bench::LoopTimer timer;
    for (auto _ : state) {
        ++counter;
        sqlite3_bind_int64(update, 1, static_cast<sqlite3_int64>(counter));
        sqlite3_bind_int64(update, 2, static_cast<sqlite3_int64>(counter % kRows));
        if (sqlite3_step(update) != SQLITE_DONE) std::abort();
        sqlite3_reset(update);
    }
    timer.recordBaseline(state, "commit");
    sqlite3_finalize(update);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SqliteCommit)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_RegistryCommit(benchmark::State &state) {
    std::string base = benchDir() + "/table";
    SRTableMaps t(400, 2800, 800, 10000, base.c_str());
    initialize(t);
    uint64_t counter = 0;
    registry_bench::LoopTimer timer;
    for (auto _ : state) {
        // One row changed: its change counter field and the table's counter.
        if (t.beginWrite() != 0) std::abort();
        ++counter;
        put64(t.stateMap(), kTableChangeCounter, counter);
        put64(t.rowMap(), (counter % kRows) * kColumns * kSlotBytes, counter);
        if (t.commitWrite(0, 0, 0, 0) != 0) std::abort();
    }
    timer.reportRatio(state, "commit");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistryCommit)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// The floor under both: one write of a byte and its data sync. A registry
// commit waits for four rounds of them, each ordered after the one before:
// the backups (synced together), the key naming them, the changed maps
// (together) and the key naming those; SQLite in WAL mode for one.
void BM_OneSync(benchmark::State &state) {
    std::string path = benchDir() + "/sync";
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0) std::abort();
    char b = 0;
    for (auto _ : state) {
        ++b;
        if (pwrite(fd, &b, 1, 0) != 1 || fdatasync(fd) != 0) std::abort();
    }
    close(fd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneSync)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
