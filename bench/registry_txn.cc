// Transactions of 10 row changes over 3 tables of a persistent registry
// tree, against SQLite (WAL, synchronous=FULL) making the same changes in
// one transaction, both durable, in one fresh directory under TMPDIR. The
// registry's figure carries its ratio to SQLite's (x_sqlite).
#include <benchmark/benchmark.h>
#include <pv/SR.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "registry_bench.h"

namespace {

const std::string &benchDir() { return registry_bench::Dir("registry_txn"); }

constexpr int kTables = 3;
constexpr int kRows = 100;
// Ten changes dealt out by c % kTables split unevenly: table 0 gets four (c = 0, 3, 6, 9), tables
// 1 and 2 get three each.
constexpr int kChanges = 10;

using registry_bench::Exec;

void BM_SqliteTransaction(benchmark::State &state) {
    std::string path = benchDir() + "/baseline.db";
    sqlite3 *db;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
    Exec(db, "PRAGMA journal_mode=WAL");
    Exec(db, "PRAGMA synchronous=FULL");
    std::vector<sqlite3_stmt *> updates;
    Exec(db, "BEGIN");
    for (int t = 0; t < kTables; ++t) {
        char sql[128];
        std::snprintf(sql, sizeof sql,
                      "CREATE TABLE IF NOT EXISTS t%d(k INTEGER PRIMARY KEY, v INTEGER)", t);
        Exec(db, sql);
        for (int r = 0; r < kRows; ++r) {
            // The database path is the same on every call of this function, so tables and rows may
            // already exist: REPLACE puts each v back to 0 and the count stays at kRows.
            std::snprintf(sql, sizeof sql, "INSERT OR REPLACE INTO t%d VALUES(%d, 0)", t, r);
            Exec(db, sql);
        }
        // Prepared only after its CREATE TABLE, because SQLite resolves table names when it
        // compiles a statement.
        std::snprintf(sql, sizeof sql, "UPDATE t%d SET v = ?1 WHERE k = ?2", t);
        sqlite3_stmt *s;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) std::abort();
        updates.push_back(s);
    }
    Exec(db, "COMMIT");
    // Runs on across transactions while c restarts: the second one begins with n = 10, c = 0, so
    // it writes row 10 of table 0.
    int64_t n = 0;
    registry_bench::LoopTimer timer;
    for (auto _ : state) {
        Exec(db, "BEGIN");
        for (int c = 0; c < kChanges; ++c, ++n) {
            sqlite3_stmt *s = updates[c % kTables];
            sqlite3_bind_int64(s, 1, n);
            sqlite3_bind_int64(s, 2, n % kRows);
            if (sqlite3_step(s) != SQLITE_DONE) std::abort();
            // A stepped statement must be reset before its parameters can be bound again; the same
            // one returns three changes later.
            sqlite3_reset(s);
        }
        Exec(db, "COMMIT");
    }
    timer.recordBaseline(state, "transaction");
    // Statements go first: sqlite3_close refuses with SQLITE_BUSY while any is unfinalized.
    for (sqlite3_stmt *s : updates) sqlite3_finalize(s);
    sqlite3_close(db);
    // An item is a whole transaction, not a row change.
    state.SetItemsProcessed(state.iterations());
}
// Wall time, because a durable commit mostly waits for the disk, which CPU time would miss.
BENCHMARK(BM_SqliteTransaction)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_RegistryTransaction(benchmark::State &state) {
    SRRegistry root(SRString("bench"));
    // Google Benchmark runs this more than once: a fresh tree each time.
    static int run = 0;
    std::string dir = benchDir() + "/tree" + std::to_string(++run);
    SRReference<SRTree> tree = root.persistentTreeReference(dir.c_str(), 1);
    sr_column_struct_t columns[2] = {};
    columns[0].name = const_cast<char *>("K");
    columns[0].type = PV_INT32;
    columns[0].qualifier = SR_PRIMARY_KEY;
    columns[1].name = const_cast<char *>("V");
    columns[1].type = PV_INT32;
    columns[1].qualifier = SR_STANDARD;
    std::vector<SRReference<SRTable>> tables;
    for (int t = 0; t < kTables; ++t) {
        char path[16];
        std::snprintf(path, sizeof path, "/t%d", t);
        tables.push_back(tree->createTable(path, columns, 2));
        SRReference<SRTransaction> fill = tree->transactionReference();
        std::vector<pv_value_t> keys(kRows), values(kRows);
        // Holds a key pointer and a value pointer per row, in the order of names: row 3 uses slots
        // 6 and 7.
        std::vector<pv_value_t *> rows(2 * kRows);
        for (int r = 0; r < kRows; ++r) {
            keys[r].val_int32 = r;
            values[r].val_int32 = 0;
            rows[2 * r] = &keys[r];
            rows[2 * r + 1] = &values[r];
            const char *names[] = {"K", "V"};
            tables.back()->addRow(fill, const_cast<char **>(names), &rows[2 * r], 2, nullptr);
        }
        if (fill->commit() != 0) std::abort();
    }
    // One slot per change, declared outside the loop, so the pointers handed to setFieldByKey stay
    // valid and their values unaltered until the commit.
    std::vector<pv_value_t> keys(kChanges), values(kChanges);
    int64_t n = 0;
    registry_bench::LoopTimer timer;
    for (auto _ : state) {
        SRReference<SRTransaction> tx = tree->transactionReference();
        for (int c = 0; c < kChanges; ++c, ++n) {
            keys[c].val_int32 = static_cast<int32_t>(n % kRows);
            values[c].val_int32 = static_cast<int32_t>(n);
            tables[c % kTables]->setFieldByKey(tx, keys[c], "V", &values[c], PV_INT32, PV_INT32);
        }
        if (tx->commit() != 0) std::abort();
    }
    timer.reportRatio(state, "transaction");
    state.SetItemsProcessed(state.iterations());
}
// Registered after the SQLite case, which therefore runs first and has its baseline recorded
// before the ratio is reported.
BENCHMARK(BM_RegistryTransaction)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
