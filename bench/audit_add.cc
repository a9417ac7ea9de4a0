// Adding audit records and selecting them. Acknowledged additions at the
// record store (no hubd), 8 string and number fields, each on disk before
// it returns, against single-row inserts of the same values into SQLite
// with WAL and synchronous=FULL on the same file system; and a selection
// scan of 100,000 records against the evaluator over the same values in
// memory.
#include "audit_index.h"
#include "audit_log.h"
#include "audit_records.h"
#include "audit_template.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "scratch.h"

namespace {

const std::vector<pv_data_type_t> kTypes = {PV_CHAR_PTR, PV_UINT32, PV_CHAR_PTR, PV_UINT32,
                                            PV_CHAR_PTR, PV_INT64,  PV_CHAR_PTR, PV_UINT32};

struct Schema : AuditLogSchema {
    bool hasSubsystem(uint32_t ss) override { return ss == 0; }
    bool templateTypes(uint32_t, uint32_t tp, std::vector<pv_data_type_t> &types) override {
        if (tp != 1) return false;
        types = kTypes;
        return true;
    }
    void resetCounts() override {}
    void recordCounted(uint32_t, int64_t, uint32_t) override {}
    void recordRemoved(uint32_t, uint32_t) override {}
};

std::string scratch() {
    // The same file system for both stores (BENCH_DIR names a disk where
    // TMPDIR is memory).
    return bench_scratch::MakeDir("audit-add-bench");
}

// The four common elements and the eight fields of record k.
struct Values {
    std::vector<pv_structured_data_element_t> e;
    std::string host, resource, text, node;
    explicit Values(int64_t k)
        : host("node" + std::to_string(k % 64)),
          resource("/var/fs" + std::to_string(k % 7)),
          text("threshold crossed at step " + std::to_string(k)),
          node("c" + std::to_string(k % 3)) {
        auto put = [&](pv_data_type_t t, pv_value_t v) {
            pv_structured_data_element_t x{};
            x.data_type = t;
            x.value = v;
            e.push_back(x);
        };
        pv_value_t v{};
        v.val_int64 = 1700000000000000 + k;
        put(PV_INT64, v);
        v = {};
        put(PV_UINT32, v);
        v.val_uint32 = 1;
        put(PV_UINT32, v);
        v = {};
        put(PV_UINT32, v);
        v.ptr_char = host.data();
        put(PV_CHAR_PTR, v);
        v = {};
        v.val_uint32 = static_cast<uint32_t>(k % 100);
        put(PV_UINT32, v);
        v.ptr_char = resource.data();
        put(PV_CHAR_PTR, v);
        v = {};
        v.val_uint32 = static_cast<uint32_t>(k);
        put(PV_UINT32, v);
        v.ptr_char = text.data();
        put(PV_CHAR_PTR, v);
        v = {};
        v.val_int64 = k * 1000;
        put(PV_INT64, v);
        v.ptr_char = node.data();
        put(PV_CHAR_PTR, v);
        v = {};
        v.val_uint32 = 7;
        put(PV_UINT32, v);
    }
};

void StoreAddRecord(benchmark::State &state) {
    std::string dir = scratch();
    Schema schema;
    {
        AuditLog log(schema, (dir + "/auditlog").c_str());
        log.prepareFile();
        int64_t k = 0;
        for (auto _ : state) {
            Values v(k++);
            log.wrlock_log();
            uint64_t size = auditRecordSize(kTypes, v.e.data() + 4);
            void *data = log.getMemMap()->alloc(static_cast<uint32_t>(size), 1);
            if (data == nullptr) abort();
            uint32_t rec = log.putRecord(data, 0, kTypes, v.e.data(), static_cast<uint32_t>(size));
            if (!log.syncRecord(rec)) abort();
            log.unlock_log();
        }
    }
    std::filesystem::remove_all(dir);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(StoreAddRecord)->UseRealTime();

void SqliteInsertBaseline(benchmark::State &state) {
    std::string dir = scratch();
    sqlite3 *db = nullptr;
    if (sqlite3_open((dir + "/audit.db").c_str(), &db) != SQLITE_OK) abort();
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr,
                 nullptr);
    sqlite3_exec(db,
                 "CREATE TABLE r(time INTEGER, category INTEGER, template INTEGER, seq INTEGER,"
                 " host TEXT, pct INTEGER, resource TEXT, step INTEGER, text TEXT, value INTEGER,"
                 " node TEXT, code INTEGER)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO r VALUES(?,?,?,?,?,?,?,?,?,?,?,?)", -1, &stmt, nullptr);
    int64_t k = 0;
    for (auto _ : state) {
        Values v(k);
        for (int i = 0; i < 12; ++i) {
            const pv_structured_data_element_t &e = v.e[i];
            if (e.data_type == PV_CHAR_PTR)
                sqlite3_bind_text(stmt, i + 1, e.value.ptr_char, -1, SQLITE_STATIC);
            else if (e.data_type == PV_INT64)
                sqlite3_bind_int64(stmt, i + 1, e.value.val_int64);
            else
                sqlite3_bind_int64(stmt, i + 1, e.value.val_uint32);
        }
        sqlite3_bind_int64(stmt, 4, ++k);
        if (sqlite3_step(stmt) != SQLITE_DONE) abort();
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SqliteInsertBaseline)->UseRealTime();

constexpr int kScanRecords = 100000;
const char *const kSelection = "Count > 50 && Host == \"node7\"";

// The template's view over a field registry, and the selection compiled
// with the registry's ids, as a subsystem's GetRecords compiles it.
struct Selection {
    AuditFieldRegistry registry;
    std::vector<uint8_t> bits;
    int refCount = 0;
    std::vector<char> defs;
    AuditTemplateView *view = nullptr;
    cu_compiled_expr_t expr = nullptr;
    Selection() {
        static const char *const names[8] = {"Host", "Count", "Resource", "Step",
                                             "Text", "Value", "Node",     "Code"};
        std::vector<std::vector<char>> fields(8, std::vector<char>(8 + 16 * 7, 0));
        defs.assign(8 + 8 * 8, 0);
        auto *a = reinterpret_cast<pv_array_t *>(defs.data());
        a->element_count = 8;
        for (int i = 0; i < 8; ++i) {
            auto *d = reinterpret_cast<pv_structured_data_t *>(fields[i].data());
            d->element_count = 7;
            const pv_data_type_t t[7] = {PV_CHAR_PTR, PV_UINT32,   PV_UINT32, PV_CHAR_PTR,
                                         PV_UINT32,   PV_CHAR_PTR, PV_UINT32};
            for (int k = 0; k < 7; ++k) d->elements[k].data_type = t[k];
            d->elements[0].value.ptr_char = const_cast<char *>(names[i]);
            d->elements[1].value.val_uint32 = kTypes[i];
            d->elements[3].value.ptr_char = const_cast<char *>("");
            d->elements[5].value.ptr_char = const_cast<char *>("");
            a->elements[i].ptr_sd = d;
        }
        view = new AuditTemplateView(registry, "Bench", 1, a);
        // As a subsystem's selection resolves its names: the fields named
        // are noted.
        auto resolve = [](void *token, pv_char_t *name, pv_uint32_t, pv_int32_t,
                          cu_validate_data_t *out) -> int {
            auto *s = static_cast<Selection *>(token);
            int id = s->registry.findField(name);
            if (id < 0) return -1;
            out->type = s->registry.getFieldType(id);
            out->id = static_cast<pv_uint32_t>(id);
            if (s->bits.size() * 8 <= static_cast<size_t>(id)) s->bits.resize(id / 8 + 1, 0);
            s->bits[id / 8] |= static_cast<uint8_t>(1u << (id % 8));
            s->refCount = std::max(s->refCount, id + 1);
            return 0;
        };
        if (cu_comp_expr_1(kSelection, 0, resolve, this, &expr) != 0) abort();
    }
    ~Selection() {
        cu_free_expr_1(expr, 0);
        delete view;
    }
};

void StoreSelectionScan(benchmark::State &state) {
    std::string dir = scratch();
    Schema schema;
    Selection sel;
    {
        AuditLog log(schema, (dir + "/auditlog").c_str());
        log.prepareFile();
        for (int k = 0; k < kScanRecords; ++k) {
            Values v(k);
            uint64_t size = auditRecordSize(kTypes, v.e.data() + 4);
            void *data = log.getMemMap()->alloc(static_cast<uint32_t>(size), 1);
            log.putRecord(data, 0, kTypes, v.e.data(), static_cast<uint32_t>(size));
        }
        int matched = 0;
        for (auto _ : state) {
            matched = 0;
            log.rdlock_log();
            const char *base = log.getMemMap()->pItsMap;
            for (uint32_t off = log.getMapHdr()->first; off != 0;) {
                const auto *r = reinterpret_cast<const RecHdr *>(log.record(off));
                if (auditEvalRecord(sel.expr, sel.bits.data(), sel.refCount,
                                    log.record(off) + sizeof(RecHdr), base, *sel.view))
                    ++matched;
                off = r->next;
            }
            log.unlock_log();
        }
        state.counters["matched"] = matched;
    }
    std::filesystem::remove_all(dir);
    state.SetItemsProcessed(state.iterations() * kScanRecords);
}
BENCHMARK(StoreSelectionScan)->Unit(benchmark::kMillisecond);

// The same values as aligned 8-byte slots in memory, the strings by
// pointer, evaluated in the client layout.
void EvaluatorInMemoryBaseline(benchmark::State &state) {
    Selection sel;
    std::vector<Values> values;
    values.reserve(kScanRecords);
    for (int k = 0; k < kScanRecords; ++k) values.emplace_back(k);
    auto resolve = [](void *token, pv_char_t *name, pv_uint32_t, pv_int32_t,
                      cu_validate_data_t *out) -> int {
        auto *r = static_cast<AuditFieldRegistry *>(token);
        int id = r->findField(name);
        if (id < 0) return -1;
        out->type = r->getFieldType(id);
        out->id = static_cast<pv_uint32_t>(id);
        return 0;
    };
    cu_compiled_expr_t expr = nullptr;
    if (cu_comp_expr_1(kSelection, CU_EXPR_OPT_CLIENT_LAYOUT, resolve, &sel.registry, &expr) != 0)
        abort();
    std::vector<pv_value_t> slots(kScanRecords * 13);
    for (int k = 0; k < kScanRecords; ++k)
        for (int i = 0; i < 8; ++i) slots[k * 13 + 5 + i] = values[k].e[4 + i].value;
    int matched = 0;
    for (auto _ : state) {
        matched = 0;
        for (int k = 0; k < kScanRecords; ++k) {
            int result = 0;
            if (cu_exec_expr_1(expr, CU_EXPR_OPT_CLIENT_LAYOUT, &slots[k * 13], 13, &result) == 0 &&
                result)
                ++matched;
        }
    }
    state.counters["matched"] = matched;
    cu_free_expr_1(expr, 0);
    state.SetItemsProcessed(state.iterations() * kScanRecords);
}
BENCHMARK(EvaluatorInMemoryBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
