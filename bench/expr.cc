// Nanoseconds per evaluation of compiled expressions, in both value layouts,
// beside the same arithmetic evaluated by muparser in the same run.
//
//   (a) x > 90 && x@P <= 90        an event expression over value and previous value
//   (b) a*2 + b/3 - c > 10         arithmetic, over 32-bit integers and doubles
//   (c) Name == 'abc' && NodeNumber IN {1, 3..5}
//                                  a selection: a string and a constant range set
//
// Every evaluation goes through counting memory functions: a scalar
// evaluation, or one against a constant list, that allocates fails the
// benchmark.
//
//   cmake --preset default -B build/bench -DPV_BENCH=ON && cmake --build build/bench
//   build/bench/bench/expr --benchmark_repetitions=10
#include <benchmark/benchmark.h>
#include <muParser.h>
#include <pv/cu.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

long allocations = 0;
void *count_malloc(size_t n) {
    ++allocations;
    return std::malloc(n);
}
void *count_realloc(void *p, size_t n) {
    ++allocations;
    return std::realloc(p, n);
}
const cu_mem_funcs_t counting = {count_malloc, std::free, count_realloc};

struct Names {
    std::map<std::string, cu_validate_data_t> vars;
    static int callback(void *data, pv_char_t *name, pv_uint32_t, pv_int32_t parent,
                        cu_validate_data_t *out) {
        auto *self = static_cast<Names *>(data);
        auto it = self->vars.find(name);
        if (parent != -1 || it == self->vars.end()) return -1;
        *out = it->second;
        return 0;
    }
};

// Compiles text over variables named as in types (ids in order), then
// evaluates it against values that vary with the iteration.
void run(benchmark::State &state, const char *text,
         std::initializer_list<std::pair<const char *, pv_data_type_t>> types, bool client) {
    Names names;
    pv_uint32_t id = 0;
    for (const auto &[name, type] : types) names.vars[name] = {type, id++};
    pv_uint32_t layout = client ? CU_EXPR_OPT_CLIENT_LAYOUT : 0;
    cu_compiled_expr_t expr = nullptr;
    if (cu_comp_expr_1(text, layout | CU_EXPR_OPT_AT_IN_NAMES, Names::callback, &names, &expr) !=
        0) {
        state.SkipWithError("does not compile");
        return;
    }
    pv_value_t values[4] = {};
    const bool doubles = types.begin()->second == PV_FLOAT64;
    long before = allocations;
    long trues = 0;
    int64_t i = 0;
    for (auto _ : state) {
        int32_t v = static_cast<int32_t>(i++ & 255);
        // The second value trails the first, so that the event fires now and then.
        for (int k = 0; k < 4; ++k) {
            if (doubles) {
                values[k].val_float64 = v + k;
            } else {
                values[k].val_int32 = k == 1 ? v - 3 : v + k;
            }
        }
        int result = 0;
        int rc =
            cu_exec_expr_1(expr, layout | CU_EXPR_OPT_MEM_FUNCS, values, id, &result, &counting);
        if (rc != 0) {
            state.SkipWithError("evaluation failed");
            break;
        }
        trues += result;
        benchmark::DoNotOptimize(values);
    }
    if (allocations != before) state.SkipWithError("a scalar evaluation allocated memory");
    state.counters["allocations"] = static_cast<double>(allocations - before);
    state.counters["true"] =
        benchmark::Counter(static_cast<double>(trues), benchmark::Counter::kAvgIterations);
    cu_free_expr_1(expr, 0);
}

void event_protocol(benchmark::State &s) {
    run(s, "x > 90 && x@P <= 90", {{"x", PV_INT32}, {"x@P", PV_INT32}}, false);
}
void event_client(benchmark::State &s) {
    run(s, "x > 90 && x@P <= 90", {{"x", PV_INT32}, {"x@P", PV_INT32}}, true);
}
void arith_int_protocol(benchmark::State &s) {
    run(s, "a*2 + b/3 - c > 10", {{"a", PV_INT32}, {"b", PV_INT32}, {"c", PV_INT32}}, false);
}
void arith_int_client(benchmark::State &s) {
    run(s, "a*2 + b/3 - c > 10", {{"a", PV_INT32}, {"b", PV_INT32}, {"c", PV_INT32}}, true);
}
void arith_double_protocol(benchmark::State &s) {
    run(s, "a*2 + b/3 - c > 10", {{"a", PV_FLOAT64}, {"b", PV_FLOAT64}, {"c", PV_FLOAT64}}, false);
}
void arith_double_client(benchmark::State &s) {
    run(s, "a*2 + b/3 - c > 10", {{"a", PV_FLOAT64}, {"b", PV_FLOAT64}, {"c", PV_FLOAT64}}, true);
}

// (c): the name alternates between a match and a near miss, the node number
// walks 0..7 through and around the ranges. In the protocol layout the
// string lies in a data area at an offset from the base.
void selection(benchmark::State &state, bool client) {
    Names names;
    names.vars["Name"] = {PV_CHAR_PTR, 0};
    names.vars["NodeNumber"] = {PV_UINT32, 1};
    pv_uint32_t layout = client ? CU_EXPR_OPT_CLIENT_LAYOUT : 0;
    cu_compiled_expr_t expr = nullptr;
    if (cu_comp_expr_1("Name == 'abc' && NodeNumber IN {1, 3..5}", layout, Names::callback, &names,
                       &expr) != 0) {
        state.SkipWithError("does not compile");
        return;
    }
    static char area[16] = "abc\0abd";
    pv_value_t values[2][2] = {};
    for (int k = 0; k < 2; ++k) {
        if (client) {
            values[k][0].ptr_char = area + 4 * k;
        } else {
            values[k][0].val_uint32 = static_cast<pv_uint32_t>(4 * k);
        }
    }
    long before = allocations;
    long trues = 0;
    int64_t i = 0;
    for (auto _ : state) {
        pv_value_t *v = values[(i >> 3) & 1];
        v[1].val_uint32 = static_cast<pv_uint32_t>(i & 7);
        ++i;
        int result = 0;
        int rc =
            client ? cu_exec_expr_1(expr, layout | CU_EXPR_OPT_MEM_FUNCS, v, 2, &result, &counting)
                   : cu_exec_expr_1(expr, CU_EXPR_OPT_MEM_FUNCS | CU_EXPR_OPT_BASE, v, 2, &result,
                                    &counting, area);
        if (rc != 0) {
            state.SkipWithError("evaluation failed");
            break;
        }
        trues += result;
        benchmark::DoNotOptimize(v);
    }
    if (allocations != before) state.SkipWithError("a constant list evaluation allocated memory");
    state.counters["allocations"] = static_cast<double>(allocations - before);
    state.counters["true"] =
        benchmark::Counter(static_cast<double>(trues), benchmark::Counter::kAvgIterations);
    cu_free_expr_1(expr, 0);
}
void selection_protocol(benchmark::State &s) { selection(s, false); }
void selection_client(benchmark::State &s) { selection(s, true); }

// The baseline: muparser's bytecode evaluation of (b) over doubles.
void arith_muparser(benchmark::State &state) {
    double a = 0, b = 0, c = 0;
    mu::Parser p;
    p.DefineVar("a", &a);
    p.DefineVar("b", &b);
    p.DefineVar("c", &c);
    p.SetExpr("a*2 + b/3 - c > 10");
    p.Eval();
    int64_t i = 0;
    long trues = 0;
    for (auto _ : state) {
        double v = static_cast<double>(i++ & 255);
        a = v;
        b = v + 1;
        c = v + 2;
        trues += p.Eval() != 0;
        benchmark::DoNotOptimize(a);
    }
    state.counters["true"] =
        benchmark::Counter(static_cast<double>(trues), benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(event_protocol);
BENCHMARK(event_client);
BENCHMARK(arith_int_protocol);
BENCHMARK(arith_int_client);
BENCHMARK(arith_double_protocol);
BENCHMARK(arith_double_client);
BENCHMARK(selection_protocol);
BENCHMARK(selection_client);
BENCHMARK(arith_muparser);
BENCHMARK_MAIN();
