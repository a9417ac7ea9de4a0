// Selection by expression over 100,000 rows of a transient registry table,
// copying the matching rows into a result table, against SQLite evaluating
// the same condition over the same rows of an in-memory table (no index, so
// both scan every row) and reading each matching row's columns.
#include <benchmark/benchmark.h>
#include <pv/SR.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr int kRows = 100000;

std::string text(int i) { return "name" + std::to_string(i % 1000); }

struct Converters {
    cu_iconv_t *storing = nullptr, *reading = nullptr;
    Converters() {
        if (cu_iconv_open_1("UTF-8", 0, &storing) ||
            cu_iconv_open_1("UTF-8", CU_ICONV_TO_CLIENT, &reading))
            std::abort();
    }
    ~Converters() {
        cu_iconv_close_1(storing);
        cu_iconv_close_1(reading);
    }
};

SRTableDat &registryTable() {
    static Converters cv;
    static std::unique_ptr<SRTableDat> t = [] {
        auto table = std::make_unique<SRTableDat>(SRString("bench"), SR_TRANSIENT, SRString(""),
                                                  cv.storing, cv.reading, 0);
        sr_column_struct_t cols[3] = {};
        cols[0].name = const_cast<char *>("K");
        cols[0].type = PV_INT32;
        cols[0].qualifier = SR_PRIMARY_KEY;
        cols[1].name = const_cast<char *>("V");
        cols[1].type = PV_INT32;
        cols[1].qualifier = SR_STANDARD;
        cols[2].name = const_cast<char *>("S");
        cols[2].type = PV_CHAR_PTR;
        cols[2].qualifier = SR_STANDARD;
        table->checkpoint(1, 0);
        if (table->addColumns(cols, 3, 1)) std::abort();
        const char *names[] = {"K", "V", "S"};
        for (int i = 0; i < kRows; ++i) {
            std::string s = text(i);
            pv_value_t k{}, v{}, sv{};
            k.val_int32 = i;
            v.val_int32 = (i * 7919) % kRows;
            sv.ptr_char = s.data();
            pv_value_t *values[] = {&k, &v, &sv};
            if (table->addRow(const_cast<char **>(names), values, 3, 0, 0)) std::abort();
        }
        table->synchronize();
        return table;
    }();
    return *t;
}

sqlite3 *sqliteTable() {
    static sqlite3 *db = [] {
        sqlite3 *d = nullptr;
        if (sqlite3_open(":memory:", &d) != SQLITE_OK) std::abort();
        sqlite3_exec(d, "CREATE TABLE t(k INTEGER PRIMARY KEY, v INTEGER, s TEXT)", nullptr,
                     nullptr, nullptr);
        sqlite3_exec(d, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt *ins = nullptr;
        sqlite3_prepare_v2(d, "INSERT INTO t VALUES(?, ?, ?)", -1, &ins, nullptr);
        for (int i = 0; i < kRows; ++i) {
            std::string s = text(i);
            sqlite3_bind_int(ins, 1, i);
            sqlite3_bind_int(ins, 2, (i * 7919) % kRows);
            sqlite3_bind_text(ins, 3, s.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr);
        return d;
    }();
    return db;
}

// The same condition in both languages: about 1% of the rows match.
struct Condition {
    const char *registry;
    const char *sql;
};
const Condition kConditions[] = {
    {"V >= 99000", "SELECT k, v, s FROM t WHERE v >= 99000"},
    {"S == 'name7' && V > 1000", "SELECT k, v, s FROM t WHERE s = 'name7' AND v > 1000"},
};

void BM_RegistrySelect(benchmark::State &state) {
    SRTableDat &t = registryTable();
    const Condition &c = kConditions[state.range(0)];
    size_t rows = 0;
    for (auto _ : state) {
        SRTableDat *result = nullptr;
        if (t.select(nullptr, 0, result, c.registry)) std::abort();
        rows = result->getNumberOfRows();
        delete result;
    }
    state.counters["matches"] = static_cast<double>(rows);
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SqliteSelect(benchmark::State &state) {
    sqlite3 *db = sqliteTable();
    const Condition &c = kConditions[state.range(0)];
    sqlite3_stmt *q = nullptr;
    if (sqlite3_prepare_v2(db, c.sql, -1, &q, nullptr) != SQLITE_OK) std::abort();
    size_t rows = 0;
    for (auto _ : state) {
        rows = 0;
        while (sqlite3_step(q) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_int(q, 0));
            benchmark::DoNotOptimize(sqlite3_column_int(q, 1));
            benchmark::DoNotOptimize(sqlite3_column_text(q, 2));
            ++rows;
        }
        sqlite3_reset(q);
    }
    sqlite3_finalize(q);
    state.counters["matches"] = static_cast<double>(rows);
    state.SetItemsProcessed(state.iterations() * kRows);
}

}  // namespace

BENCHMARK(BM_RegistrySelect)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteSelect)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
