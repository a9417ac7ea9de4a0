// Nanoseconds per evaluation of compiled expressions, in both value layouts,
// beside muparser evaluating the comparable expression in the same run:
//
//   (a) event:      x > 90 && x@P <= 90
//                   an event expression over value and previous value;
//                   muparser: x > 90 && xP <= 90
//   (b) arith:      a*2 + b/3 - c > 10
//                   arithmetic, over 32-bit integers and over doubles;
//                   muparser (doubles only) the same text for both
//   (c) selection:  Name == 'abc' && NodeNumber IN {1, 3..5}
//                   a string and a constant range set; muparser has no
//                   strings and no sets, so its counterpart compares a
//                   number for the name and spells the set out:
//                   name == 1 && (n == 1 || (n >= 3 && n <= 5))
//
// Each case and its muparser counterpart change their inputs alike on every
// iteration (the same values, the same pattern of true and false), through
// the same loop. Every evaluation goes through counting memory functions: a
// scalar evaluation, or one against a constant list, that allocates fails
// the benchmark.
//
//   scripts/bench expr    (or: cmake --preset bench && cmake --build --preset bench)
//   build/bench/bench/expr --benchmark_repetitions=5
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

// The inputs of iteration i. (a) and (b): v walks 0..255; the previous
// value trails it by 3 so that the event fires now and then. (c): the name
// alternates every 8 iterations between a match and a near miss, the node
// number walks 0..7 through and around the ranges.
inline int32_t walk_value(int64_t i) { return static_cast<int32_t>(i & 255); }
inline bool name_matches(int64_t i) { return ((i >> 3) & 1) == 0; }
inline uint32_t node_number(int64_t i) { return static_cast<uint32_t>(i & 7); }

// Runs eval(i), which sets the inputs of iteration i and returns the truth
// or -1 on failure, and counts the trues.
template <class Eval>
void loop(benchmark::State &state, Eval eval) {
    long before = allocations;
    long trues = 0;
    int64_t i = 0;
    for (auto _ : state) {
        int result = eval(i++);
        if (result < 0) {
            state.SkipWithError("evaluation failed");
            break;
        }
        trues += result;
    }
    if (allocations != before) state.SkipWithError("a scalar evaluation allocated memory");
    state.counters["allocations"] = static_cast<double>(allocations - before);
    state.counters["true"] =
        benchmark::Counter(static_cast<double>(trues), benchmark::Counter::kAvgIterations);
}

cu_compiled_expr_t compile(benchmark::State &state, const char *text, Names &names, bool client) {
    cu_compiled_expr_t expr = nullptr;
    pv_uint32_t layout = client ? CU_EXPR_OPT_CLIENT_LAYOUT : 0;
    if (cu_comp_expr_1(text, layout | CU_EXPR_OPT_AT_IN_NAMES, Names::callback, &names, &expr) !=
        0) {
        state.SkipWithError("does not compile");
        return nullptr;
    }
    return expr;
}

int exec(cu_compiled_expr_t expr, bool client, pv_value_t *values, pv_uint32_t count,
         const char *base) {
    int result = 0;
    int rc = client ? cu_exec_expr_1(expr, CU_EXPR_OPT_CLIENT_LAYOUT | CU_EXPR_OPT_MEM_FUNCS,
                                     values, count, &result, &counting)
                    : cu_exec_expr_1(expr, CU_EXPR_OPT_MEM_FUNCS | CU_EXPR_OPT_BASE, values, count,
                                     &result, &counting, base);
    benchmark::DoNotOptimize(values);
    return rc == 0 ? result : -1;
}

// muparser's bytecode evaluation of text over the doubles named, which
// set(i) sets for iteration i.
template <class Set>
void muparser(benchmark::State &state, const char *text,
              std::initializer_list<std::pair<const char *, double *>> vars, Set set) {
    mu::Parser p;
    for (const auto &[name, var] : vars) p.DefineVar(name, var);
    p.SetExpr(text);
    p.Eval();
    loop(state, [&](int64_t i) {
        set(i);
        int result = p.Eval() != 0;
        benchmark::DoNotOptimize(*vars.begin()->second);
        return result;
    });
}

void event(benchmark::State &state, bool client) {
    Names names;
    names.vars["x"] = {PV_INT32, 0};
    names.vars["x@P"] = {PV_INT32, 1};
    cu_compiled_expr_t expr = compile(state, "x > 90 && x@P <= 90", names, client);
    if (expr == nullptr) return;
    pv_value_t values[2] = {};
    loop(state, [&](int64_t i) {
        int32_t v = walk_value(i);
        values[0].val_int32 = v;
        values[1].val_int32 = v - 3;
        return exec(expr, client, values, 2, nullptr);
    });
    cu_free_expr_1(expr, 0);
}
void event_protocol(benchmark::State &s) { event(s, false); }
void event_client(benchmark::State &s) { event(s, true); }

void event_muparser(benchmark::State &state) {
    double x = 0, xp = 0;
    muparser(state, "x > 90 && xP <= 90", {{"x", &x}, {"xP", &xp}}, [&](int64_t i) {
        x = walk_value(i);
        xp = x - 3;
    });
}

template <class T>
void arith(benchmark::State &state, pv_data_type_t type, bool client) {
    Names names;
    names.vars["a"] = {type, 0};
    names.vars["b"] = {type, 1};
    names.vars["c"] = {type, 2};
    cu_compiled_expr_t expr = compile(state, "a*2 + b/3 - c > 10", names, client);
    if (expr == nullptr) return;
    pv_value_t values[3] = {};
    loop(state, [&](int64_t i) {
        T v = static_cast<T>(walk_value(i));
        std::memcpy(&values[0], &v, sizeof v);
        v = v + 1;
        std::memcpy(&values[1], &v, sizeof v);
        v = v + 1;
        std::memcpy(&values[2], &v, sizeof v);
        return exec(expr, client, values, 3, nullptr);
    });
    cu_free_expr_1(expr, 0);
}
void arith_int_protocol(benchmark::State &s) { arith<int32_t>(s, PV_INT32, false); }
void arith_int_client(benchmark::State &s) { arith<int32_t>(s, PV_INT32, true); }
void arith_double_protocol(benchmark::State &s) { arith<double>(s, PV_FLOAT64, false); }
void arith_double_client(benchmark::State &s) { arith<double>(s, PV_FLOAT64, true); }

void arith_muparser(benchmark::State &state) {
    double a = 0, b = 0, c = 0;
    muparser(state, "a*2 + b/3 - c > 10", {{"a", &a}, {"b", &b}, {"c", &c}}, [&](int64_t i) {
        a = walk_value(i);
        b = a + 1;
        c = a + 2;
    });
}

// In the protocol layout the string lies in a data area at an offset from
// the base.
void selection(benchmark::State &state, bool client) {
    Names names;
    names.vars["Name"] = {PV_CHAR_PTR, 0};
    names.vars["NodeNumber"] = {PV_UINT32, 1};
    cu_compiled_expr_t expr =
        compile(state, "Name == 'abc' && NodeNumber IN {1, 3..5}", names, client);
    if (expr == nullptr) return;
    static char area[16] = "abc\0abd";
    pv_value_t values[2] = {};
    loop(state, [&](int64_t i) {
        uint32_t at = name_matches(i) ? 0 : 4;
        if (client) {
            values[0].ptr_char = area + at;
        } else {
            values[0].val_uint32 = at;
        }
        values[1].val_uint32 = node_number(i);
        return exec(expr, client, values, 2, area);
    });
    cu_free_expr_1(expr, 0);
}
void selection_protocol(benchmark::State &s) { selection(s, false); }
void selection_client(benchmark::State &s) { selection(s, true); }

void selection_muparser(benchmark::State &state) {
    double name = 0, n = 0;
    muparser(state, "name == 1 && (n == 1 || (n >= 3 && n <= 5))", {{"name", &name}, {"n", &n}},
             [&](int64_t i) {
                 name = name_matches(i) ? 1 : 2;
                 n = node_number(i);
             });
}

}  // namespace

BENCHMARK(event_protocol);
BENCHMARK(event_client);
BENCHMARK(event_muparser);
BENCHMARK(arith_int_protocol);
BENCHMARK(arith_int_client);
BENCHMARK(arith_double_protocol);
BENCHMARK(arith_double_client);
BENCHMARK(arith_muparser);
BENCHMARK(selection_protocol);
BENCHMARK(selection_client);
BENCHMARK(selection_muparser);
BENCHMARK_MAIN();
