// Field reads and writes through the sr_ handles against the same calls
// on the registry core, on a transient table of 1,000 rows. The ratio
// shows what the handle lookup (and, for writes, the fork mutex) costs.
#include <benchmark/benchmark.h>
#include <pv/SR.h>
#include <pv/sr.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The benchmark loops take their index modulo this count, so every look-up names a row that was
// added, "key0" to "key999".
constexpr int kRows = 1000;

// Built once on the first call and not changed afterwards. Both tables and all four loops pass
// c_str() pointers into these strings, so the vector must not grow or be edited while a benchmark
// runs.
std::vector<std::string> &Keys() {
    static std::vector<std::string> keys = [] {
        std::vector<std::string> k;
        for (int i = 0; i < kRows; ++i) k.push_back("key" + std::to_string(i));
        return k;
    }();
    return keys;
}

// The value borrows the pointer, so the string must outlive every use of the value. The memset
// clears the bytes of the union that the pointer does not cover.
pv_value_t Str(const char *s) {
    pv_value_t v;
    std::memset(&v, 0, sizeof v);
    v.ptr_char = const_cast<char *>(s);
    return v;
}

pv_value_t I32(int32_t i) {
    pv_value_t v;
    std::memset(&v, 0, sizeof v);
    v.val_int32 = i;
    return v;
}

// Both tables are created from this one definition, which keeps the comparison fair. The names and
// the default point at string literals, so they stay valid after the vector is gone.
std::vector<sr_column_struct_t> Columns() {
    std::vector<sr_column_struct_t> c(2);
    std::memset(c.data(), 0, sizeof(sr_column_struct_t) * 2);
    c[0].name = const_cast<char *>("K");
    c[0].type = PV_CHAR_PTR;
    c[0].qualifier = SR_PRIMARY_KEY;
    c[0].default_value = Str("");
    c[1].name = const_cast<char *>("V");
    c[1].type = PV_INT32;
    c[1].qualifier = SR_STANDARD;
    return c;
}

void Fail(const char *what, int rc) {
    std::fprintf(stderr, "%s: %d\n", what, rc);
    std::abort();
}

// The table through the interface.
sr_opaque_handle_t Handle() {
    // A function-local static is initialised once even when eight benchmark threads arrive
    // together: one runs the lambda and the others wait. The order matters, as the table's path
    // lies under the mount point "/T".
    static sr_opaque_handle_t table = [] {
        sr_opaque_handle_t tree = 0, t = 0;
        if (int rc = sr_open_tree(&tree, 0, 0)) Fail("sr_open_tree", rc);
        if (int rc = sr_mount_transient(tree, "/T")) Fail("sr_mount_transient", rc);
        auto c = Columns();
        if (int rc = sr_create_table(tree, "/T/t", c.data(), 2, &t)) Fail("sr_create_table", rc);
        // Row i pairs key i with the number i, so row 7 is "key7" with V = 7. Core() loads the
        // same rows.
        for (int i = 0; i < kRows; ++i) {
            pv_value_t k = Str(Keys()[i].c_str()), v = I32(i);
            pv_value_t *values[] = {&k, &v};
            const char *names[] = {"K", "V"};
            pv_data_type_t types[] = {PV_CHAR_PTR, PV_INT32};
            if (int rc = sr_add_row(t, const_cast<char **>(names), values, types, 2))
                Fail("sr_add_row", rc);
        }
        return t;
    }();
    return table;
}

// The same table made directly in the core.
SRTable &Core() {
    // The three statics are initialised in this order, each from the one before, and destroyed in
    // reverse, so the table reference goes first and the registry last.
    static SRRegistry registry{SRString("bench")};
    static SRReference<SRTree> tree = registry.nestedTreeReference(SRString("n"));
    static SRReference<SRTable> table = [] {
        if (int rc = tree->nestTransientTree(SRString("/"), SRString("T")))
            Fail("nestTransientTree", rc);
        auto c = Columns();
        SRReference<SRTable> t = tree->createTable(SRString("/T/t"), c.data(), 2);
        for (int i = 0; i < kRows; ++i) {
            pv_value_t k = Str(Keys()[i].c_str()), v = I32(i);
            pv_value_t *values[] = {&k, &v};
            const char *names[] = {"K", "V"};
            pv_data_type_t types[] = {PV_CHAR_PTR, PV_INT32};
            if (int rc = t->addRow(const_cast<char **>(names), values, 2, types))
                Fail("addRow", rc);
        }
        return SRReference<SRTable>(t);
    }();
    return *table;
}

void BM_SrGetFieldByKey(benchmark::State &state) {
    sr_opaque_handle_t t = Handle();
    // Threads start 97 rows apart, so with eight of them the first keys are 0, 97, 194 and so on
    // up to 679. Each thread then walks the rows in order and wraps at kRows.
    int i = state.thread_index() * 97;
    for (auto _ : state) {
        pv_value_t out;
        // Building the key value is part of the timed work here and in the core loop, so it does
        // not favour either side. Any non-zero result ends the program, because a failed look-up
        // would give a meaningless time.
        if (sr_get_field_by_key(t, Str(Keys()[i++ % kRows].c_str()), PV_CHAR_PTR, "V", &out))
            Fail("sr_get_field_by_key", 1);
        benchmark::DoNotOptimize(out);
    }
}

void BM_CoreGetFieldByKey(benchmark::State &state) {
    SRTable &t = Core();
    int i = state.thread_index() * 97;
    for (auto _ : state) {
        pv_value_t out, key = Str(Keys()[i++ % kRows].c_str());
        // The SRString for the column name is built in every iteration, so its construction counts
        // towards the core's time.
        if (t.getFieldByKey(key, SRString("V"), &out, PV_CHAR_PTR)) Fail("getFieldByKey", 1);
        benchmark::DoNotOptimize(out);
    }
}

void BM_SrSetFieldByKey(benchmark::State &state) {
    sr_opaque_handle_t t = Handle();
    int i = state.thread_index() * 97;
    for (auto _ : state) {
        // The value is taken before i advances and is not reduced modulo kRows: at i = 1003 the
        // row "key3" receives 1003. The number of rows stays the same.
        pv_value_t v = I32(i);
        if (sr_set_field_by_key(t, Str(Keys()[i++ % kRows].c_str()), PV_CHAR_PTR, "V", &v,
                                PV_INT32))
            Fail("sr_set_field_by_key", 1);
    }
}

void BM_CoreSetFieldByKey(benchmark::State &state) {
    SRTable &t = Core();
    int i = state.thread_index() * 97;
    for (auto _ : state) {
        // Declarators are evaluated left to right, so v uses i before the key expression
        // increments it. Swapping the two would store values one higher than in the sr_ loop.
        pv_value_t v = I32(i), key = Str(Keys()[i++ % kRows].c_str());
        if (t.setFieldByKey(key, SRString("V"), &v, PV_CHAR_PTR, PV_INT32))
            Fail("setFieldByKey", 1);
    }
}

}  // namespace

// Wall time is used because a thread blocked on a lock uses little processor time, and that
// waiting is part of the cost. Reads are registered before writes, and each handle case comes
// directly before its core counterpart.
BENCHMARK(BM_SrGetFieldByKey)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CoreGetFieldByKey)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SrSetFieldByKey)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CoreSetFieldByKey)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_MAIN();
