// Expression probing: the inclusion or exclusion list of one variable's
// values, in both layouts, and the expression still evaluating afterwards.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "expr_internal.h"
#include "expr_test_support.h"

using namespace pv::cu::expr;
using exprtest::ClientValues;
using exprtest::CountingMem;
using exprtest::Resolver;
using exprtest::Val;

namespace {

// Checks what the prober reports for one variable: the values it may take while the expression can
// still be true, as an inclusion or exclusion list, or null when nothing can be said. probe
// compiles a text against the names declared here in both layouts, read turns each raw result into
// an Answer without layout, and the two must agree. Numeric lists hold pairs of inclusive ends.
// The tables address variables by the numbers given here, so renumbering breaks them. Later tests
// call cu_probe_expr_1 directly to mix probing with evaluation or with failing allocations.
Resolver names() {
    Resolver r;
    r.var("x", PV_UINT32, 0)
        .var("y", PV_UINT32, 1)
        .var("z", PV_UINT32, 2)
        .var("p", PV_CHAR_PTR, 3)
        .var("d", PV_FLOAT64, 4)
        .var("f", PV_FLOAT32, 5)
        .var("l", PV_INT64, 6)
        .var("arr", PV_UINT32_ARRAY, 7)
        .var("Data", PV_BINARY_PTR, 8)
        .var("Rh", PV_RSRC_HANDLE_PTR, 9)
        .var("i", PV_INT32, 10);
    return r;
}

// What a probe answered, layout aside.
struct Answer {
    // A default Answer means that no list was given. That differs from an empty list: an empty
    // inclusion list admits no value and an empty exclusion list admits all.
    bool null = true;
    int list_type = -1;
    uint32_t data_type = 0;
    std::vector<uint64_t> numbers;   // the elements' 8 bytes (32-bit types zero-extended)
    std::vector<std::string> items;  // strings, or the bytes of binaries and handles

    bool operator==(const Answer &o) const {
        return null == o.null && list_type == o.list_type && data_type == o.data_type &&
               numbers == o.numbers && items == o.items;
    }
};

std::ostream &operator<<(std::ostream &os, const Answer &a) {
    if (a.null) return os << "null";
    os << (a.list_type == INCLUSION_LIST ? "inclusion" : "exclusion") << " type " << a.data_type
       << " {";
    for (uint64_t n : a.numbers) os << " " << n;
    for (const std::string &s : a.items) os << " '" << s << "'";
    return os << " }";
}

Answer read(const cu_probe_result_t *r, bool client) {
    Answer a;
    if (r == nullptr) return a;
    a.null = false;
    a.list_type = r->list_type;
    a.data_type = r->data_type;
    const pv_array_t *arr = &r->array.api;
    const uint32_t e = element_type(r->data_type);
    // First byte after the element slots. Strings, binaries and handles must lie from there on, so
    // that one free releases the entire answer.
    const char *lo = reinterpret_cast<const char *>(&arr->elements[arr->element_count]);
    for (uint32_t i = 0; i < arr->element_count; ++i) {
        if (is_numeric(e)) {
            uint64_t v = 0;
            std::memcpy(&v, &arr->elements[i], is_32bit(e) ? 4 : 8);
            a.numbers.push_back(v);
            continue;
        }
        // Client slots hold a pointer; protocol slots hold an offset from the start of the array
        // in their low 32 bits.
        const char *item = client ? arr->elements[i].ptr_char
                                  : reinterpret_cast<const char *>(arr) +
                                        static_cast<uint32_t>(arr->elements[i].val_uint64);
        EXPECT_GE(item, lo);  // inside the answer's own block
        if (e == PV_CHAR_PTR) {
            a.items.emplace_back(item);
        } else if (e == PV_BINARY_PTR) {
            auto *b = reinterpret_cast<const pv_binary_t *>(item);
            // Built from a length, because binary data may contain zero bytes that would end a C
            // string.
            a.items.emplace_back(reinterpret_cast<const char *>(b->data), b->length);
        } else {
            a.items.emplace_back(item, sizeof(pv_resource_handle_t));
        }
    }
    return a;
}

// Probes text for the variable in both layouts, through counting memory
// functions: both must agree and the answer must be all that is left.
Answer probe(const std::string &text, uint32_t var = 0) {
    Resolver r = names();
    Answer answers[2];
    for (int client = 0; client < 2; ++client) {
        const uint32_t layout = client ? CU_EXPR_OPT_CLIENT_LAYOUT : 0;
        cu_compiled_expr_t e = nullptr;
        EXPECT_EQ(cu_comp_expr_1(text.c_str(), layout, Resolver::callback, &r, &e), 0) << text;
        if (e == nullptr) return {};
        CountingMem::reset();
        // out starts as a non-null address, so a probe without an answer must store null itself
        // for read to return the null Answer.
        cu_probe_result_t *out = reinterpret_cast<cu_probe_result_t *>(&answers);
        EXPECT_EQ(
            cu_probe_expr_1(e, layout | CU_EXPR_OPT_MEM_FUNCS, var, &out, CountingMem::funcs()), 0)
            << text;
        answers[client] = read(out, client);
        CountingMem::f(out);
        EXPECT_EQ(CountingMem::allocations, CountingMem::frees) << text;
        // The probe leaves the operator nodes as the compiler did.
        for (char *p = reinterpret_cast<char *>(e) + sizeof(cu_expr_header_t); p < e->next_free;
             p += reinterpret_cast<node_t *>(p)->size) {
            // Nodes lie back to back after the header and each gives its own size, so adding size
            // reaches the next one until next_free.
            node_t *n = reinterpret_cast<node_t *>(p);
            if (n->kind != CU_NODE_OPERATOR) continue;
            EXPECT_EQ(n->p_value, nullptr) << text;
            EXPECT_EQ(n->flags & (CU_NODE_OWNED | CU_NODE_INEXACT | CU_NODE_NAN), 0) << text;
        }
        cu_free_expr_1(e, 0);
    }
    EXPECT_EQ(answers[0], answers[1]) << text;
    CountingMem::reset();
    return answers[1];
}

// numbers are the ends of ranges, low then high and both included; a single value is written
// twice. type is that of the array, such as PV_UINT32_ARRAY, not of the variable.
Answer inclusion(uint32_t type, std::vector<uint64_t> numbers) {
    Answer a;
    a.null = false;
    a.list_type = INCLUSION_LIST;
    a.data_type = type;
    a.numbers = std::move(numbers);
    return a;
}
Answer exclusion(uint32_t type, std::vector<uint64_t> numbers) {
    Answer a = inclusion(type, std::move(numbers));
    a.list_type = EXCLUSION_LIST;
    return a;
}
// Strings, binaries and handles have no ranges here, so each item stands for one value without a
// partner.
Answer strings(std::vector<std::string> items, uint32_t type = PV_CHAR_PTR_ARRAY) {
    Answer a;
    a.null = false;
    a.list_type = INCLUSION_LIST;
    a.data_type = type;
    a.items = std::move(items);
    return a;
}

uint64_t bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return b;
}
// Zero-extends the 4 bytes just as read does for 32-bit elements. The type of the argument picks
// the overload, so expected ends for f must be floats: 0.1f and 0.1 give different bits.
uint64_t bits(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

const Answer none;
// Largest uint32 value: the high end of a range of x that is open upward.
constexpr uint64_t U32 = 4294967295u;

struct Case {
    const char *text;
    Answer want;
    uint32_t var = 0;
};

TEST(ExprProbe, ListsOfOneUnsignedVariable) {
    const uint32_t U = PV_UINT32_ARRAY;
    // x > 5 becomes the closed range 6 to U32. Neighbouring values join, so 3 or 4 is one pair,
    // while 3 or 7 is two. A condition on y joined by && can only narrow, so the list for x
    // stands; joined by || it can make the expression true for any x, and no list is possible.
    // Constants convert to uint32 first: x > -1 means x > 4294967295 and admits nothing. Taking 5
    // out of 3 to 9 leaves 3 to 4 and 6 to 9.
    const Case cases[] = {
        {"x > 5", inclusion(U, {6, U32})},
        {"5 < x", inclusion(U, {6, U32})},
        {"x >= 5", inclusion(U, {5, U32})},
        {"5 <= x", inclusion(U, {5, U32})},
        {"5 > x", inclusion(U, {0, 4})},
        {"x <= 7", inclusion(U, {0, 7})},
        {"x == 3 || x == 7", inclusion(U, {3, 3, 7, 7})},
        {"x == 3 || x == 4", inclusion(U, {3, 4})},
        {"x != 3", exclusion(U, {3, 3})},
        {"!(x == 3)", exclusion(U, {3, 3})},
        {"!(x != 3)", inclusion(U, {3, 3})},
        {"x > 5 && y == 1", inclusion(U, {6, U32})},
        {"y == 1 && x > 5", inclusion(U, {6, U32})},
        {"x > 5 || y == 1", none},
        {"x > 5 || x == 10", inclusion(U, {6, U32})},
        {"x != 3 && x != 7", exclusion(U, {3, 3, 7, 7})},
        {"x != 3 || x == 3", exclusion(U, {})},
        {"x == 3 && x != 3", inclusion(U, {})},
        {"x != 3 || x != 4", exclusion(U, {})},
        {"x != 3 && x == 4", inclusion(U, {4, 4})},
        {"x == 4 && x != 3", inclusion(U, {4, 4})},
        {"x != 3 || x == 9", exclusion(U, {3, 3})},
        {"(x > 2 && x < 10) && x != 5", inclusion(U, {3, 4, 6, 9})},
        {"x IN {1, 3..5}", inclusion(U, {1, 1, 3, 5})},
        {"x &< {1, 3..5}", inclusion(U, {1, 1, 3, 5})},
        {"{1, 3..5} IN x", inclusion(U, {1, 1, 3, 5})},
        {"x IN {-1, 5}", inclusion(U, {5, 5, U32, U32})},
        {"x == -1", inclusion(U, {U32, U32})},
        {"x < 0", inclusion(U, {})},
        {"x > 4294967295", inclusion(U, {})},
        {"x > -1", inclusion(U, {})},
        {"arr[2] == 5", inclusion(U, {5, 5}), 7},
        {"x + 1 == 5", none},
        {"x == y", none},
        {"x == x", none},
        {"y == 1", none},
        {"x", none},
        {"x > y", none},
        {"x IN {y, 3}", none},
        {"!(y == 1)", none},
        {"x NOT IN {3}", none},
        {"x % 2 == 0 && x > 1", none},
        {"~x == 0", none},
        {"x > 5 && p LIKE 'a%'", inclusion(U, {6, U32})},
        {"x > 5 || p LIKE 'a%'", none},
    };
    for (const Case &c : cases) EXPECT_EQ(probe(c.text, c.var), c.want) << c.text;
}

TEST(ExprProbe, OtherTypes) {
    // String lists keep order and repetitions: 'a', 'b', 'a' comes back with three items. A strict
    // > with the largest int64 admits nothing, and >= admits that one value, given as a pair. The
    // 3 in d == 3 is an integer constant and still yields the bits of 3.0.
    const Case cases[] = {
        {"p == 'abc'", strings({"abc"}), 3},
        {"p == 'a' || p == 'b'", strings({"a", "b"}), 3},
        {"p IN {'a', 'b', 'a'}", strings({"a", "b", "a"}), 3},
        {"p != 'a' && p != 'b'",
         []() {
             Answer a = strings({"a", "b"});
             a.list_type = EXCLUSION_LIST;
             return a;
         }(),
         3},
        {"(p == 'a' || p == 'b') && p != 'a'", strings({"b"}), 3},
        {"p =~ 'a.*'", none, 3},
        {"Data == '0x0102'", strings({"\x01\x02"}, PV_BINARY_PTR_ARRAY), 8},
        {"Data IN {'0x01', '0x0203'}",
         strings({"\x01", std::string("\x02\x03")}, PV_BINARY_PTR_ARRAY), 8},
        {"l < 0", inclusion(PV_INT64_ARRAY, {0x8000000000000000ull, UINT64_MAX}), 6},
        {"l >= 9223372036854775807",
         inclusion(PV_INT64_ARRAY, {0x7FFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFFFull}), 6},
        {"l > 9223372036854775807", inclusion(PV_INT64_ARRAY, {}), 6},
        {"d == 2.5 || d == 3",
         inclusion(PV_FLOAT64_ARRAY, {bits(2.5), bits(2.5), bits(3.0), bits(3.0)}), 4},
    };
    for (const Case &c : cases) EXPECT_EQ(probe(c.text, c.var), c.want) << c.text;
    // Probing another variable of the same expression.
    EXPECT_EQ(probe("x > 5 && y == 1", 1), inclusion(PV_UINT32_ARRAY, {1, 1}));
    EXPECT_EQ(probe("p == 'abc' && x == 2", 3), strings({"abc"}));
    // No variable of the expression has number 77; the answer is null with a return code of 0, not
    // an error.
    EXPECT_EQ(probe("x == 2", 77), none);

    // The first text field fills the low 16 bits and the second the high 16 bits of the first
    // word, so 0x4005 and 0x1 make 0x00014005. With the four words that follow, a handle takes 20
    // bytes.
    pv_resource_handle_t h1{0x00000001, {1, 2, 3, 4}};
    pv_resource_handle_t h2{0x00014005, {5, 0, 0, 0}};
    Answer handles = strings({std::string(reinterpret_cast<char *>(&h1), 20),
                              std::string(reinterpret_cast<char *>(&h2), 20)},
                             PV_RSRC_HANDLE_PTR_ARRAY);
    EXPECT_EQ(probe("Rh IN {'0x1 0x0 0x1 0x2 0x3 0x4', '0x4005 0x1 0x5 0x0 0x0 0x0'}", 9), handles);
}

// Floating lists hold exactly the values that make the comparison true: an
// open end is the next value of the type past the constant, an unbounded
// side ends at the infinity. A NaN variable makes != and containment in a
// range set true, so a list that must allow NaN is written as the exclusion
// list of the rest.
TEST(ExprProbe, FloatingLists) {
    const uint32_t D = PV_FLOAT64_ARRAY;
    const uint32_t F = PV_FLOAT32_ARRAY;
    const double inf = HUGE_VAL;
    const float finf = HUGE_VALF;
    // Steps to the next representable value, which turns a strict bound into an inclusive end.
    auto up = [](double v) { return std::nextafter(v, HUGE_VAL); };
    auto down = [](double v) { return std::nextafter(v, -HUGE_VAL); };
    auto fup = [](float v) { return std::nextafter(v, HUGE_VALF); };
    auto fdown = [](float v) { return std::nextafter(v, -HUGE_VALF); };
    // Lists are compared by bits, so the ends must match exactly, including the sign of a zero.
    auto d = [](std::vector<double> v) {
        std::vector<uint64_t> out;
        for (double x : v) out.push_back(bits(x));
        return out;
    };
    auto f = [](std::vector<float> v) {
        std::vector<uint64_t> out;
        for (float x : v) out.push_back(bits(x));
        return out;
    };
    // 1.0e999 overflows to infinity: nothing is greater, so that list is empty, while d > -1.0e999
    // starts at -DBL_MAX, the value next to negative infinity. NaN fails both d <= 1.5 and d >
    // 1.5, so their union is the range from -inf to inf and not an empty exclusion list. NaN
    // satisfies !(d > 1.5), which therefore excludes the range above 1.5. For f the constant is
    // rounded to float first: 16777217 becomes 16777216, and the list starts at the next float,
    // 16777218.
    const Case cases[] = {
        {"d > 1.5", inclusion(D, d({up(1.5), inf})), 4},
        {"1.5 < d", inclusion(D, d({up(1.5), inf})), 4},
        {"d >= 1.5", inclusion(D, d({1.5, inf})), 4},
        {"d < 2", inclusion(D, d({-inf, down(2.0)})), 4},
        {"d <= 2", inclusion(D, d({-inf, 2.0})), 4},
        {"d > -0.0", inclusion(D, d({up(0.0), inf})), 4},
        {"d < 0", inclusion(D, d({-inf, down(0.0)})), 4},
        {"d > 1.0e999", inclusion(D, {}), 4},
        {"d >= 1.0e999", inclusion(D, d({inf, inf})), 4},
        {"d < -1.0e999", inclusion(D, {}), 4},
        {"d > -1.0e999", inclusion(D, d({-DBL_MAX, inf})), 4},
        {"d <= 2 && d >= -1", inclusion(D, d({-1.0, 2.0})), 4},
        {"d > 1 && d < 2", inclusion(D, d({up(1.0), down(2.0)})), 4},
        {"d < 1 || d > 2", inclusion(D, d({-inf, down(1.0), up(2.0), inf})), 4},
        {"d == 1 || d == 2", inclusion(D, d({1.0, 1.0, 2.0, 2.0})), 4},
        {"d != 1 && d != 2", exclusion(D, d({1.0, 1.0, 2.0, 2.0})), 4},
        {"d >= 0 && d <= 10 && d != 2.5", inclusion(D, d({0.0, down(2.5), up(2.5), 10.0})), 4},
        {"d > 1.5 && d != 2", inclusion(D, d({up(1.5), down(2.0), up(2.0), inf})), 4},
        {"d <= 1.5 || d == 1.75", inclusion(D, d({-inf, 1.5, 1.75, 1.75})), 4},
        {"d <= 1.5 || d > 1.5", inclusion(D, d({-inf, inf})), 4},
        {"d != 1.5", exclusion(D, d({1.5, 1.5})), 4},
        {"!(d > 1.5)", exclusion(D, d({up(1.5), inf})), 4},
        {"d == {1.5}", inclusion(D, d({1.5, 1.5})), 4},
        // NaN lies in every range set of a containment test.
        {"d IN {1.5, 2.5}", exclusion(D, d({-inf, down(1.5), up(1.5), down(2.5), up(2.5), inf})),
         4},
        {"{1.5, 2} IN d", exclusion(D, d({-inf, down(1.5), up(1.5), down(2.0), up(2.0), inf})), 4},
        {"{1.5} IN d", inclusion(D, d({1.5, 1.5})), 4},  // a list of one is a scalar
        {"!(d IN {1.5, 2.5})", exclusion(D, d({1.5, 1.5, 2.5, 2.5})), 4},
        {"d IN {1.5, 2.5} && d > 2", inclusion(D, d({2.5, 2.5})), 4},
        // The list of 1, 2, 3 and 2.5 is the range set 1..2, 2.5, 3.
        {"d IN {1, 2, 3, 2.5}",
         exclusion(D, d({-inf, down(1.0), up(2.0), down(2.5), up(2.5), down(3.0), up(3.0), inf})),
         4},
        {"f > 1", inclusion(F, f({fup(1.0f), finf})), 5},
        {"f <= 1.5", inclusion(F, f({-finf, 1.5f})), 5},
        {"f < 1.5 && f >= -2", inclusion(F, f({-2.0f, fdown(1.5f)})), 5},
        {"f > 16777217", inclusion(F, f({fup(16777216.0f), finf})), 5},
        {"f != 0.1", exclusion(F, f({0.1f, 0.1f})), 5},
    };
    for (const Case &c : cases) EXPECT_EQ(probe(c.text, c.var), c.want) << c.text;
}

// Every value of a floating variable that makes the expression true, among
// the special values, the list's ends and their neighbours one ulp away, is
// one the list allows.
TEST(ExprProbe, FloatingListsAllowEveryMatch) {
    const char *texts[] = {
        "d > 1.5",
        "d >= 1.5 && d < 2.5",
        "d < -0.0 || d > 0",
        "d != 0",
        "!(d >= 0)",
        "!(d > 1 && d < 2)",
        "d != 1 && d != 2",
        "d != 1 || d != 2",
        "(d == 1 || d == 2) && d != 1",
        "d >= 0 && d <= 10 && d != 2.5",
        "d IN {1.5, 2.5}",
        "!(d IN {1.5, 2.5})",
        "d IN {1, 2, 3, 2.5} && d < 2.75",
        "{1, 2.5} IN d || d > 100",
        "d &< {1.5} || d == 1.0e999",
        "!(d == {1.5, 2}) && d < 3",
        "d >= 1.0e999 || d <= -1.0e999",
        "f > 0.1 && f <= 0.2",
        "f != 0.1 && !(f < -1)",
        "f IN {2, 0.5}",
        "!(f > 16777217)",
    };
    // Values at the edges of both types, with both zeros and NaN; each is tried as it is and one
    // step to either side.
    const double specials[] = {NAN,           HUGE_VAL, -HUGE_VAL, 0.0,      -0.0,
                               DBL_MAX,       -DBL_MAX, FLT_MAX,   -FLT_MAX, DBL_TRUE_MIN,
                               -DBL_TRUE_MIN, 1.0,      -1.0,      1.5,      2.5};
    Resolver r = names();
    for (const char *text : texts) {
        // The letter f anywhere in the text selects the float variable, so a text about d must not
        // contain one.
        const bool single = std::strchr(text, 'f') != nullptr;
        const uint32_t var = single ? 5 : 4;
        cu_compiled_expr_t e = nullptr;
        ASSERT_EQ(cu_comp_expr_1(text, CU_EXPR_OPT_CLIENT_LAYOUT, Resolver::callback, &r, &e), 0)
            << text;
        cu_probe_result_t *out = nullptr;
        ASSERT_EQ(cu_probe_expr_1(e, CU_EXPR_OPT_CLIENT_LAYOUT, var, &out), 0) << text;
        ASSERT_NE(out, nullptr) << text;
        std::vector<double> tries(std::begin(specials), std::end(specials));
        const pv_array_t *a = &out->array.api;
        for (uint32_t i = 0; i < a->element_count; ++i) {
            tries.push_back(single ? a->elements[i].val_float32 : a->elements[i].val_float64);
        }
        int matches = 0;
        for (double base : std::vector<double>(tries)) {
            for (int step = -1; step <= 1; ++step) {
                // One slot for each of the eleven names; a text here reads just slot 4 or 5.
                std::vector<Val> vals(11, Val::u32(0));
                double v = base;
                bool allowed = false;
                if (single) {
                    float x = static_cast<float>(base);
                    // step * HUGE_VALF is an infinity with the sign of step, the direction in
                    // which nextafter moves. Step 0 is left out because 0 times infinity is NaN.
                    if (step != 0) x = std::nextafter(x, step * HUGE_VALF);
                    vals[5] = Val::f32(x);
                    // The value as evaluated, already rounded to float, so that it is compared
                    // with the float ends and not with the double it came from.
                    v = x;
                } else {
                    if (step != 0) v = std::nextafter(v, step * HUGE_VAL);
                    vals[4] = Val::f64(v);
                }
                for (uint32_t k = 0; k + 1 < a->element_count; k += 2) {
                    const double lo =
                        single ? a->elements[k].val_float32 : a->elements[k].val_float64;
                    const double hi =
                        single ? a->elements[k + 1].val_float32 : a->elements[k + 1].val_float64;
                    // NaN fails both comparisons and so lies in no range; it counts as allowed
                    // just when the list is an exclusion list, through the reversal below.
                    if (lo <= v && v <= hi) allowed = true;
                }
                if (out->list_type == EXCLUSION_LIST) allowed = !allowed;
                ClientValues cv(vals);
                int result = -1;
                ASSERT_EQ(
                    cu_exec_expr_1(e, CU_EXPR_OPT_CLIENT_LAYOUT, cv.data(), cv.count(), &result),
                    0);
                // Checks one direction: a true value must be allowed. An allowed value that turns
                // out false is accepted, as a list may be wider than the matches.
                if (result == 1) {
                    ++matches;
                    EXPECT_TRUE(allowed) << text << " is true for " << v << " (" << std::hexfloat
                                         << v << std::defaultfloat << "), which its list "
                                         << read(out, true) << " rules out";
                }
            }
        }
        // Guards against a text that is true for none of the tried values, where the check above
        // would not run at all.
        EXPECT_GT(matches, 0) << text;
        std::free(out);
        cu_free_expr_1(e, 0);
    }
}

// A list never rules out a value that makes the expression true: where the
// operands give no exact list, the answer is no list rather than a wrong one.
TEST(ExprProbe, NoListRulesOutAnAcceptedValue) {
    const uint32_t U = PV_UINT32_ARRAY;
    const uint32_t I = PV_INT32_ARRAY;
    // x != {1..5, 7} is true for every x, 3 included, so excluding the members would be wrong. x
    // == (x == 3) holds for x = 0, since 0 == 3 gives 0, and a list of 3 would lose that. !(x > 5
    // && y == 1) can be true for x = 8 when y is 2, so no value is excluded, but x < 3 beside it
    // still gives 0 to 2. !(x > 5 && x < 9) depends on x alone and excludes 6 to 8. For i the ends
    // are bit patterns: -2 appears as 0xFFFFFFFE.
    const Case cases[] = {
        // A scalar never equals a set of several values.
        {"x != {1..5, 7}", none},
        {"x != {1, 2}", none},
        {"x != 1..2", none},
        {"!(x == {1..5, 7})", none},
        {"p != {'a', 'b'}", none, 3},
        {"x != {4}", exclusion(U, {4, 4})},
        {"x != 4..4", exclusion(U, {4, 4})},
        // Contains-all with the variable on the left is an equality.
        {"!(x &< {1, 3..5})", none},
        {"!(x &< {4})", exclusion(U, {4, 4})},
        {"!({1, 3..5} &< x)", exclusion(U, {1, 1, 3, 5})},
        // The list of a test of x says nothing of which x equal its outcome.
        {"x == (x == 3)", none},
        {"x != (x == 3)", none},
        // A lone side of && only bounds the accepted values.
        {"!(x > 5 && 1 == 0)", none},
        {"!(x > 5 && x == x)", none},
        {"!(x > 5 && y == 1)", none},
        {"!(x == 3 || x > 5 && y == 1)", none},
        {"!(x > 5 && y == 1) && x < 3", inclusion(U, {0, 2})},
        {"x != 3 && !(x > 5 && y == 1)", exclusion(U, {3, 3})},
        {"!(x > 5 && x < 9)", exclusion(U, {6, 8})},
        // Floating constants against an integer variable.
        {"!({2.5} IN i) && !(!(2147483648 > i))", none, 10},
        {"i > 2.5", none, 10},
        {"x > 2.5", none},
        {"x == 2.0 || x == 7", none},
        // Constants that move the comparison out of the variable's own type.
        {"i < 18446744073709551615", none, 10},
        {"i > 3000000000", none, 10},
        {"i == -1 || i > 2147483647.0", none, 10},
        {"x IN 4294967296..4294967300", none},
        {"i >= -2 && i < 3", inclusion(I, {0xFFFFFFFEu, 2}), 10},
        {"i == -1 || i == 5", inclusion(I, {0xFFFFFFFFu, 0xFFFFFFFFu, 5, 5}), 10},
    };
    for (const Case &c : cases) EXPECT_EQ(probe(c.text, c.var), c.want) << c.text;
}

// Probing writes into the block as evaluation does; each leaves the other
// working.
TEST(ExprProbe, EvaluationStillWorks) {
    Resolver r = names();
    cu_compiled_expr_t e = nullptr;
    // && binds before ||, so x == 9 alone is enough. That is why the probe of p further down gives
    // null: with x = 9 any p is accepted.
    ASSERT_EQ(cu_comp_expr_1("x IN {y, 3..5} && p IN {'a', 'b'} || x == 9",
                             CU_EXPR_OPT_CLIENT_LAYOUT, Resolver::callback, &r, &e),
              0);
    auto eval = [&](uint32_t x, uint32_t y, const char *p) {
        ClientValues v({Val::u32(x), Val::u32(y), Val::u32(0), Val::s(p)});
        int result = -1;
        EXPECT_EQ(cu_exec_expr_1(e, CU_EXPR_OPT_CLIENT_LAYOUT, v.data(), v.count(), &result), 0);
        return result;
    };
    EXPECT_EQ(eval(4, 0, "a"), 1);
    cu_probe_result_t *out = nullptr;
    ASSERT_EQ(cu_probe_expr_1(e, CU_EXPR_OPT_CLIENT_LAYOUT, 0, &out), 0);
    EXPECT_EQ(out, nullptr);  // the list holds y: nothing can be said
    ASSERT_EQ(cu_probe_expr_1(e, CU_EXPR_OPT_CLIENT_LAYOUT, 3, &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(eval(4, 0, "a"), 1);
    // The set {y, 3..5} has to be built from the current y, also after the probes: x = 7 matches
    // for y = 7 and not for y = 8.
    EXPECT_EQ(eval(7, 7, "b"), 1);
    EXPECT_EQ(eval(7, 8, "b"), 0);
    EXPECT_EQ(eval(9, 8, "c"), 1);
    cu_free_expr_1(e, 0);

    // Now the set is constant and y sits outside it, so the probe of x gets a list. The
    // evaluations after it show that the set still holds 4 and still lacks 2.
    ASSERT_EQ(cu_comp_expr_1("x IN {1, 3..5} && y > 2", CU_EXPR_OPT_CLIENT_LAYOUT,
                             Resolver::callback, &r, &e),
              0);
    EXPECT_EQ(eval(4, 3, ""), 1);
    ASSERT_EQ(cu_probe_expr_1(e, CU_EXPR_OPT_CLIENT_LAYOUT, 0, &out), 0);
    EXPECT_EQ(read(out, true), inclusion(PV_UINT32_ARRAY, {1, 1, 3, 5}));
    std::free(out);
    EXPECT_EQ(eval(4, 3, ""), 1);
    EXPECT_EQ(eval(2, 3, ""), 0);
    cu_free_expr_1(e, 0);
}

TEST(ExprProbe, ChecksAndFailures) {
    Resolver r = names();
    cu_compiled_expr_t e = nullptr;
    ASSERT_EQ(cu_comp_expr_1("(x == 1 || x == 2) && (x != 3 || x > 9) && !(x == 7)", 0,
                             Resolver::callback, &r, &e),
              0);
    // A recognisable address used just for comparison; it is not dereferenced.
    cu_probe_result_t *untouched = reinterpret_cast<cu_probe_result_t *>(&r);
    cu_probe_result_t *out = untouched;
    // Option bits that the probe does not accept give 9, a layout other than the compiled one 14,
    // a null expression 11 and a set of functions without free 10. None of them may write out.
    EXPECT_EQ(cu_probe_expr_1(e, 2, 0, &out), 9);
    EXPECT_EQ(cu_probe_expr_1(e, 0x10, 0, &out), 9);
    EXPECT_EQ(cu_probe_expr_1(e, CU_EXPR_OPT_CLIENT_LAYOUT, 0, &out), 14);
    EXPECT_EQ(cu_probe_expr_1(nullptr, 0, 0, &out), 11);
    const cu_mem_funcs_t partial = {malloc, nullptr, realloc};
    EXPECT_EQ(cu_probe_expr_1(e, CU_EXPR_OPT_MEM_FUNCS, 0, &out, &partial), 10);
    EXPECT_EQ(out, untouched);
    cu_free_expr_1(e, 0);
    // Every allocation can fail: 3, nothing left behind, the result untouched.
    // The floating answer that NaN belongs to is made once more at the end.
    const struct {
        const char *text;
        uint32_t var;
        // In the first text 3 and 7 already lie outside 1 to 2. In the second the set admits 1.5
        // and 2.5, removing 2 changes nothing, and d > 5 opens the top, so the last excluded end
        // is 5.0 itself.
        Answer want;
        long allocations;
    } cases[] = {
        {"(x == 1 || x == 2) && (x != 3 || x > 9) && !(x == 7)", 0,
         inclusion(PV_UINT32_ARRAY, {1, 2}), 9},
        {"d IN {1.5, 2.5} && d != 2 || d > 5", 4,
         exclusion(PV_FLOAT64_ARRAY,
                   {bits(-HUGE_VAL), bits(std::nextafter(1.5, 0.0)), bits(std::nextafter(1.5, 2.0)),
                    bits(std::nextafter(2.5, 0.0)), bits(std::nextafter(2.5, 3.0)), bits(5.0)}),
         6},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(cu_comp_expr_1(c.text, 0, Resolver::callback, &r, &e), 0) << c.text;
        // Fails the first allocation, then the second, and so on; the first n beyond the number of
        // allocations needed lets the probe succeed, so with 9 allocations the loop ends at n =
        // 10.
        for (long n = 1;; ++n) {
            CountingMem::reset();
            CountingMem::fail_at = n;
            out = untouched;
            int rc = cu_probe_expr_1(e, CU_EXPR_OPT_MEM_FUNCS, c.var, &out, CountingMem::funcs());
            if (rc == 0) {
                EXPECT_EQ(read(out, false), c.want) << c.text;
                CountingMem::f(out);
                EXPECT_EQ(CountingMem::allocations, CountingMem::frees) << c.text;
                EXPECT_EQ(n, c.allocations + 1) << c.text;
                break;
            }
            EXPECT_EQ(rc, 3) << c.text;
            EXPECT_EQ(out, untouched) << c.text;
            EXPECT_EQ(CountingMem::allocations, CountingMem::frees) << c.text << " " << n;
        }
        CountingMem::reset();
        cu_free_expr_1(e, 0);
    }
}

}  // namespace
