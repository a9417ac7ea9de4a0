// Equality and containment over every pair of operand shapes (scalar,
// array, range set) in both value layouts, lists built at evaluation, and
// range sets so large that only a run-by-run comparison can answer them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "expr_internal.h"
#include "expr_test_support.h"
#include "range_set.h"

using namespace pv::cu::expr;
using exprtest::ClientValues;
using exprtest::CountingMem;
using exprtest::Outcome;
using exprtest::Resolver;
using exprtest::run;
using exprtest::Val;

namespace {

// A NaN compares unequal to itself, so its cases tell a comparison by value from one of stored
// bytes: f64s({NaN}) against an equal copy is expected to give 0.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Each number is wrapped in a value of the element type and the array gets the matching type tag;
// the two must agree in every helper of this family. An empty list still yields a typed array, so
// i32s({}) is an empty int32 array and not a missing operand.
Val i32s(std::initializer_list<int32_t> v) {
    std::vector<Val> items;
    for (int32_t x : v) items.push_back(Val::i32(x));
    return Val::array(PV_INT32_ARRAY, items);
}
Val u32s(std::initializer_list<uint32_t> v) {
    std::vector<Val> items;
    for (uint32_t x : v) items.push_back(Val::u32(x));
    return Val::array(PV_UINT32_ARRAY, items);
}
Val u64s(std::initializer_list<uint64_t> v) {
    std::vector<Val> items;
    for (uint64_t x : v) items.push_back(Val::u64(x));
    return Val::array(PV_UINT64_ARRAY, items);
}
Val i64s(std::initializer_list<int64_t> v) {
    std::vector<Val> items;
    for (int64_t x : v) items.push_back(Val::i64(x));
    return Val::array(PV_INT64_ARRAY, items);
}
Val f64s(std::initializer_list<double> v) {
    std::vector<Val> items;
    for (double x : v) items.push_back(Val::f64(x));
    return Val::array(PV_FLOAT64_ARRAY, items);
}
Val strs(std::initializer_list<const char *> v) {
    std::vector<Val> items;
    for (const char *x : v) items.push_back(Val::s(x));
    return Val::array(PV_CHAR_PTR_ARRAY, items);
}
// The low 16 bits of the header are the first word of the quoted form and the high 16 bits (the
// location) the second: 0x00014005 reads '0x4005 0x1 ...'. id3 is fixed at 7 to match the 0x7 in
// the quoted handles of the tables, so changing it means changing those texts. The braces zero the
// remaining id words, which the texts give as 0x0.
Val handle(uint32_t header, uint32_t id1) {
    pv_resource_handle_t h{};
    h.header = header;
    h.id.id1 = id1;
    h.id.id3 = 7;
    return Val::handle(h);
}

// The values go to the variables a, b, c by position. Where a text uses just b and c, a
// placeholder must still stand first in vals, as in {Val::i32(0), i32s({}), i32s({})}. The text is
// a borrowed pointer, so its buffer must outlive the check.
struct Case {
    const char *text;
    std::vector<Val> vals;
    int result;
};

// Both expectations are nonfatal, so one failing case does not hide the ones after it, and the
// trace adds the expression text to the failure. A return code of 0 is required here; evaluations
// meant to fail call run directly.
void check(const Case &c) {
    SCOPED_TRACE(c.text);
    Outcome r = run(c.text, c.vals);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.result, c.result);
}

// The text with every " IN " turned into " NOT IN ".
std::string negated(const std::string &text) {
    // The search resumes 8 characters on, the length of " NOT IN ". That replacement itself
    // contains " IN ", so resuming at the same place would match it again without end. For "a IN
    // b" the match is at 1, the text becomes "a NOT IN b", and the search goes on at 9, the b.
    std::string out = text;
    for (size_t at = out.find(" IN "); at != std::string::npos; at = out.find(" IN ", at + 8)) {
        out.replace(at, 4, " NOT IN ");
    }
    return out;
}

// Empty operands: b and c are empty arrays, so {b, c} is a range set
// without pairs.
TEST(ExprContain, EqualityOverEveryShape) {
    // Mixed integers meet in a common type before comparing. i32 -1 equals u32 4294967295 because
    // both are read as unsigned 32 bit, but u32 4294967295 against i64 -1 stays 4294967295 in the
    // signed 64 bit type and differs. Arrays compare by length and position, so 5 does not equal
    // {5, 5} as an array; the constant list {5, 5} holds the value 5 once and does equal it. A
    // range counts as its values in steps of one: 1..3 equals the array 1, 2, 3 and not 3, 2, 1.
    const Case cases[] = {
        // scalar, scalar
        {"a == b", {Val::i32(-1), Val::u32(4294967295u)}, 1},
        {"a < b", {Val::i32(-1), Val::u32(1)}, 0},
        {"a == b", {Val::u32(4294967295u), Val::i64(-1)}, 0},
        {"b == a", {Val::u32(4294967295u), Val::i64(-1)}, 0},
        {"a == b", {Val::u32(4294967295u), Val::i64(4294967295)}, 1},
        {"a < b", {Val::u32(2147483648u), Val::i64(0)}, 0},
        {"a < b", {Val::i64(-1), Val::u64(0)}, 0},
        {"a > b", {Val::u64(1), Val::i32(-1)}, 0},
        {"a == b", {Val::f64(NaN), Val::f64(NaN)}, 0},
        {"a != b", {Val::f64(NaN), Val::f64(NaN)}, 1},
        {"a == b", {Val::f64(0.0), Val::f64(-0.0)}, 1},
        {"a <= b", {Val::f64(NaN), Val::f64(NaN)}, 0},
        {"a == 'abc'", {Val::s("abc")}, 1},
        {"a == 'ABC'", {Val::s("abc")}, 0},
        {"a == b", {Val::b({1, 2}), Val::b({1, 3})}, 0},
        {"a == b", {Val::b({1, 2}), Val::b({1, 2, 0})}, 0},
        {"a == b", {Val::b({}), Val::b({})}, 1},
        // Handles: the location counts only when bit 14 says so.
        {"a == b", {handle(0x00010005, 1), handle(0x00020005, 1)}, 1},
        {"a == b", {handle(0x00014005, 1), handle(0x00024005, 1)}, 0},
        {"a == b", {handle(0x00014005, 1), handle(0x00014005, 1)}, 1},
        {"a == b", {handle(0x00010005, 1), handle(0x00010005, 2)}, 0},
        {"a == b", {handle(0x00010005, 1), handle(0x00010006, 1)}, 0},
        {"a == '0x5 0x1 0x1 0x0 0x7 0x0'", {handle(0x00010005, 1)}, 1},
        {"a != '0x4005 0x2 0x1 0x0 0x7 0x0'", {handle(0x00014005, 1)}, 1},
        // scalar, array (either order)
        {"a == b", {Val::i32(5), i32s({5})}, 1},
        {"b == a", {Val::i32(5), i32s({5})}, 1},
        {"a == b", {Val::i32(5), i32s({5, 5})}, 0},
        {"a != b", {Val::i32(5), i32s({5, 5})}, 1},
        {"a == b", {Val::i32(5), i32s({})}, 0},
        {"a == b", {Val::i32(-1), u64s({UINT64_MAX})}, 1},
        {"a == b", {Val::s("x"), strs({"x"})}, 1},
        {"b == a", {Val::s("x"), strs({"X"})}, 0},
        // array, array
        {"a == b", {i32s({1, 2, 3}), i32s({1, 2, 3})}, 1},
        {"a == b", {i32s({1, 2, 3}), i32s({3, 2, 1})}, 0},
        {"a == b", {i32s({1, 2}), i32s({1, 1, 2})}, 0},
        {"a == b", {i32s({}), i32s({})}, 1},
        {"a == b", {i32s({-1, 2}), u32s({4294967295u, 2})}, 1},
        {"a == b", {strs({"a", "b"}), strs({"a", "b"})}, 1},
        {"a == b", {strs({"a", "b"}), strs({"a", "c"})}, 0},
        {"a == b", {f64s({NaN}), f64s({NaN})}, 0},
        // scalar, range set (either order)
        {"3 == 3..3", {}, 1},
        {"3 == 1..3", {}, 0},
        {"a == {1..2, 4}", {Val::i32(3)}, 0},
        {"a == {5, 5}", {Val::i32(5)}, 1},
        {"{b, 7} == a", {Val::i32(7), Val::i64(7)}, 1},
        {"a == {b, c}", {Val::i32(7), i32s({}), i32s({})}, 0},
        // array, range set (either order)
        {"a == 1..3", {i32s({1, 2, 3})}, 1},
        {"1..3 == a", {i32s({1, 2, 3})}, 1},
        {"a == 1..3", {i32s({1, 2})}, 0},
        {"a == 1..3", {i32s({1, 2, 3, 4})}, 0},
        {"a == 1..3", {i32s({3, 2, 1})}, 0},
        {"a == {1..2, 5, 7..8}", {i32s({1, 2, 5, 7, 8})}, 1},
        {"a == {1..2, 5, 7..8}", {i32s({1, 2, 5, 7})}, 0},
        {"a == b..c", {i32s({1, 2, 3}), Val::i64(1), Val::i64(3)}, 1},
        {"a == {b, c}", {i32s({}), i32s({}), i32s({})}, 1},
        {"a == 1..3", {i32s({})}, 0},
        {"a == {b, c}", {i32s({1}), i32s({}), i32s({})}, 0},
        {"a == {1.0, 2.0, 3.0}", {f64s({1.0, 2.0, 3.0})}, 1},
        {"a == {1.0, 2.0, 3.0}", {f64s({1.0, 1.5, 2.0, 3.0})}, 0},
        // A signed set read in an unsigned type keeps its own order.
        {"a == -2..1", {u32s({4294967294u, 4294967295u, 0, 1})}, 1},
        {"a == -2..1", {u32s({0, 1, 4294967294u, 4294967295u})}, 0},
        // range set, range set
        {"1..3 == 1..4", {}, 0},
        {"1..4 == {1, 2, 3..4}", {}, 1},
        {"{a, 2} == 1..2", {Val::i32(1)}, 1},
        {"{a, 2} == 1..2", {Val::i32(0)}, 0},
        {"{a, b} == {c, 1}", {i32s({}), i32s({}), i32s({})}, 0},
        {"{a, b} == {a, c}", {i32s({}), i32s({}), i32s({})}, 1},
        {"{1.0, 2.0, 3.0} == 1..3", {}, 1},
        {"{1.0, 2.0, 3.0} == 1..4", {}, 0},
        {"{a, 4294967296} == 4294967295..4294967296", {Val::u32(4294967295u)}, 1},
        {"{1.5, 2.5} == {a, 1.5}", {Val::f64(2.5)}, 1},
        {"{1.5, 2.5} == {a, 1.5}", {Val::f64(3.5)}, 0},
    };
    // Operand order is part of a case: where a row has a twin with the sides swapped, the two
    // exercise both orders of the same pair of shapes.
    for (const Case &c : cases) check(c);
}

// IN asks whether the operands share at least one value, so an empty side gives 0. &< asks whether
// everything on the right is found on the left: {1, 2, 3} &< {3, 1, 3} is 1, and an empty right
// array is contained even in an empty left one. With a scalar on the left, &< behaves like
// equality, so 5 &< the array {5, 5} is 0.
TEST(ExprContain, ContainmentOverEveryShape) {
    // A signed set read as unsigned splits in two: for a u32, -5..3 covers 4294967291 to
    // 4294967295 and 0 to 3, so 1 and 4294967291 are in and 4 is out. IN tests a range by its
    // bounds and not by whole steps, hence 2.5 IN 1..3 is 1. NaN is expected in 1..3, being
    // neither below 1 nor above 3, yet not in an array holding NaN, where equality decides.
    const Case cases[] = {
        // scalar, scalar: equality
        {"a IN b", {Val::i32(3), Val::u64(3)}, 1},
        {"a &< b", {Val::s("x"), Val::s("y")}, 0},
        // scalar, array
        {"a IN b", {Val::i32(3), i32s({1, 3})}, 1},
        {"a IN b", {Val::i32(2), i32s({1, 3})}, 0},
        {"a IN b", {Val::i32(2), i32s({})}, 0},
        {"a IN b", {Val::i32(-1), u32s({4294967295u})}, 1},
        {"a IN b", {Val::i32(-1), u64s({UINT64_MAX})}, 1},
        {"a IN b", {Val::u32(4294967295u), i64s({-1})}, 0},
        {"a IN b", {Val::u32(3000000000u), f64s({3000000000.0})}, 1},
        {"a IN b", {Val::f64(NaN), f64s({NaN})}, 0},
        {"a IN b", {Val::s("abc"), strs({"ABC", "x"})}, 0},
        {"a IN b", {Val::s("abc"), strs({"x", "abc"})}, 1},
        {"a IN {'x', 'abc'}", {Val::s("abc")}, 1},
        {"a &< b", {Val::i32(5), i32s({5})}, 1},
        {"a &< b", {Val::i32(5), i32s({5, 5})}, 0},
        {"a &< b", {Val::i32(5), i32s({})}, 0},
        // array, scalar
        {"a IN b", {i32s({1, 5}), Val::i32(5)}, 1},
        {"a &< b", {i32s({1, 5}), Val::i32(5)}, 1},
        {"a &< b", {i32s({1, 4}), Val::i32(5)}, 0},
        {"a IN b", {u32s({4294967295u}), Val::i64(-1)}, 0},
        // array, array
        {"a IN b", {i32s({1, 2}), i32s({9, 2})}, 1},
        {"a IN b", {i32s({1, 2}), i32s({9, 3})}, 0},
        {"a IN b", {i32s({}), i32s({1})}, 0},
        {"a IN b", {i32s({1}), i32s({})}, 0},
        {"a &< b", {i32s({1, 2, 3}), i32s({3, 1, 3})}, 1},
        {"a &< b", {i32s({1, 2, 3}), i32s({4})}, 0},
        {"a &< b", {i32s({}), i32s({1})}, 0},
        {"a &< b", {i32s({}), i32s({})}, 1},
        {"a &< b", {i32s({1}), i32s({})}, 1},
        {"a IN b", {strs({"p", "q"}), strs({"r", "q"})}, 1},
        {"a &< b", {strs({"p", "q"}), strs({"q", "p", "p"})}, 1},
        {"a &< b", {strs({"p", "q"}), strs({"q", "P"})}, 0},
        {"a IN b", {Val::array(PV_BINARY_PTR_ARRAY, {Val::b({})}), Val::b({})}, 1},
        {"a IN b", {Val::array(PV_BINARY_PTR_ARRAY, {Val::b({1, 2})}), Val::b({1, 2, 0})}, 0},
        {"a IN b",
         {Val::array(PV_RSRC_HANDLE_PTR_ARRAY, {handle(0x00010005, 1)}), handle(0x00020005, 1)},
         1},
        {"a IN b",
         {Val::array(PV_RSRC_HANDLE_PTR_ARRAY, {handle(0x00014005, 1)}), handle(0x00024005, 1)},
         0},
        // scalar, range set (either order)
        {"5 IN 1..5", {}, 1},
        {"0 IN 1..5", {}, 0},
        {"7 IN {1..3, 6..9}", {}, 1},
        {"4 IN {1..3, 6..9}", {}, 0},
        {"10 IN {1..3, 6..9}", {}, 0},
        {"a IN 1..3", {Val::f64(NaN)}, 1},
        {"a IN 1..3", {Val::f64(2.5)}, 1},
        {"a IN {b, c}", {Val::i32(1), i32s({}), i32s({})}, 0},
        {"{1..3, 6..9} IN a", {Val::i32(8)}, 1},
        {"a &< {5}", {Val::i32(5)}, 1},
        {"a &< 5..6", {Val::i32(5)}, 0},
        {"1..3 &< a", {Val::i32(2)}, 1},
        // A signed set in an unsigned type: every value of the set counts.
        {"a IN {-1, 5}", {Val::u32(5)}, 1},
        {"a IN {-1, 5}", {Val::u32(4294967295u)}, 1},
        {"a IN {-1, 5}", {Val::u32(4)}, 0},
        {"a IN -5..3", {Val::u32(1)}, 1},
        {"a IN -5..3", {Val::u32(4294967291u)}, 1},
        {"a IN -5..3", {Val::u32(4)}, 0},
        {"a IN -5..3", {Val::u64(UINT64_MAX)}, 1},
        {"a IN {b, -3..-2}", {Val::u64(UINT64_MAX - 1), Val::i64(-1)}, 1},
        // array, range set (either order)
        {"a IN 3..5", {i32s({9, 1, 4})}, 1},
        {"a IN 3..5", {i32s({9, 1, 6})}, 0},
        {"a IN 3..5", {i32s({})}, 0},
        {"a IN {b, c}", {i32s({1}), i32s({}), i32s({})}, 0},
        {"3..5 IN a", {i32s({2, 5})}, 1},
        {"a IN -2..-1", {u32s({7, 4294967295u})}, 1},
        {"a &< 1..3", {i32s({1, 2, 3})}, 1},
        {"a &< 1..3", {i32s({3, 1, 2, 2})}, 1},
        {"a &< 1..3", {i32s({1, 3})}, 0},
        {"a &< {b, c}", {i32s({}), i32s({}), i32s({})}, 1},
        {"a &< 1..3", {i32s({})}, 0},
        {"a &< {1.0, 2.0}", {f64s({2.0, 1.0})}, 1},
        {"a &< {1.0, 2.0}", {f64s({2.0, 1.5})}, 0},
        {"a &< -1..0", {u32s({0, 4294967295u})}, 1},
        // range set, array
        {"{1..3, 5..7} &< a", {i32s({6, 2})}, 1},
        {"{1..3, 5..7} &< a", {i32s({4})}, 0},
        {"{1..3, 5..7} &< a", {i32s({})}, 1},
        {"{b, c} &< a", {i32s({1}), i32s({}), i32s({})}, 0},
        {"-1..0 &< a", {u32s({0, 4294967295u})}, 1},
        // range set, range set
        {"1..10 IN 3..5", {}, 1},
        {"1..3 IN 3..5", {}, 1},
        {"1..2 IN 3..5", {}, 0},
        {"{1..2, 8} IN {3..5, 8..9}", {}, 1},
        {"{b, c} IN 1..3", {Val::i32(0), i32s({}), i32s({})}, 0},
        {"1..3 IN {b, c}", {Val::i32(0), i32s({}), i32s({})}, 0},
        {"1..5 &< 2..3", {}, 1},
        {"1..5 &< 3..10", {}, 0},
        {"{1..3, 5..7} &< {2, 6..7}", {}, 1},
        {"{1..3, 5..7} &< {2, 4}", {}, 0},
        {"1..3 &< {b, c}", {Val::i32(0), i32s({}), i32s({})}, 1},
        {"{b, c} &< 1..3", {Val::i32(0), i32s({}), i32s({})}, 0},
        {"{a, -1} IN 4294967295..4294967295", {Val::u32(7)}, 1},
        {"-3..3 &< {a, 1}", {Val::u32(4294967294u)}, 1},
        {"-3..3 &< {a, 1}", {Val::u32(4294967292u)}, 0},
    };
    // Every IN row is run a second time as NOT IN with the opposite answer, so a new row gets its
    // negation without being written twice. The &< rows are checked once.
    for (const Case &c : cases) {
        check(c);
        if (std::string(c.text).find(" IN ") != std::string::npos) {
            Case n = c;
            // This string owns the characters n.text points to and has to stay in scope until
            // check(n) returns.
            std::string text = negated(c.text);
            n.text = text.c_str();
            // Results are 0 or 1, so subtracting from 1 negates them. This rests on every row of
            // the table evaluating without an error.
            n.result = 1 - c.result;
            check(n);
        }
    }
}

// Lists with variables are built at every evaluation: the list value is
// the only allocation, and it is freed again.
TEST(ExprContain, ListsBuiltAtEvaluation) {
    // Numeric lists are put in order when built: with a = 2.5, {a, 0..10} is walked as 0, 1, 2,
    // 2.5, 3 and so on, which is why it equals {0..2, 2.5, 3..10}. String lists keep the order
    // written, so {a, b} with q and p does not equal {'p', 'q'}. In {b, c..9} with b = 1 and c = 3
    // the value 5 is found, while 2 falls in the gap.
    const Case cases[] = {
        {"a IN {b, 7}", {Val::i32(7), Val::i32(1)}, 1},
        {"a IN {b, c, 9}", {Val::i32(5), Val::i32(1), i32s({4, 5})}, 1},
        {"a IN {b, c..9}", {Val::i32(5), Val::i32(1), Val::i32(3)}, 1},
        {"a IN {b, c..9}", {Val::i32(2), Val::i32(1), Val::i32(3)}, 0},
        {"a IN {b, c}", {Val::s("q"), Val::s("p"), strs({"r", "q"})}, 1},
        {"a IN {b, 'x', c}", {Val::s("x"), Val::s("p"), strs({})}, 1},
        {"a IN {c, b}", {Val::s("s"), Val::s("p"), strs({"r", "q"})}, 0},
        {"{a, b} == {'p', 'q'}", {Val::s("p"), Val::s("q")}, 1},
        {"{a, b} == {'p', 'q'}", {Val::s("q"), Val::s("p")}, 0},
        {"{a, b} &< {'p', 'p'}", {Val::s("q"), Val::s("p")}, 1},
        {"a IN {b, c}",
         {Val::b({1}), Val::b({2}), Val::array(PV_BINARY_PTR_ARRAY, {Val::b({1})})},
         1},
        {"a IN {b, c}", {handle(0x00010005, 1), handle(0x1, 1), handle(0x00020005, 1)}, 1},
        {"a IN {b, 2.5}", {Val::f64(2.5), Val::i32(1)}, 1},
        {"a IN {b, 2.5}", {Val::f64(2.0), Val::i32(1)}, 0},
        {"a IN {b, 0..10}", {Val::f64(2.5), Val::f64(2.5)}, 1},
        {"{a, 0..10} == {0..2, 2.5, 3..10}", {Val::f64(2.5)}, 1},
        {"a IN {b, 4294967296}", {Val::u64(4294967295u), Val::u32(4294967295u)}, 1},
        {"a IN {b, -1}", {Val::u32(4294967295u), Val::u32(3)}, 1},
    };
    for (const Case &c : cases) check(c);

    Resolver r;
    // The last argument is the position of the value in the ClientValues below: a, b, s, t take 4,
    // 9, "y", "z". Both lists must change together.
    r.var("a", PV_INT32, 0).var("b", PV_INT32, 1).var("s", PV_CHAR_PTR, 2).var("t", PV_CHAR_PTR, 3);
    cu_compiled_expr_t e = nullptr;
    ASSERT_EQ(cu_comp_expr_1("a IN {b, 3..5} && s IN {t, 'x', 'y'} && a IN {1, 4}",
                             CU_EXPR_OPT_CLIENT_LAYOUT, Resolver::callback, &r, &e),
              0);
    // The counters are shared static state, so they are cleared just before the evaluation to
    // count nothing but its own allocations.
    CountingMem::reset();
    // With these values all three terms of the && hold: 4 is in 3..5, "y" is in the string list
    // and 4 is in {1, 4}. A false first term could end the evaluation before the string list is
    // built and change the count.
    ClientValues v({Val::i32(4), Val::i32(9), Val::s("y"), Val::s("z")});
    int result = -1;
    ASSERT_EQ(cu_exec_expr_1(e, CU_EXPR_OPT_CLIENT_LAYOUT | CU_EXPR_OPT_MEM_FUNCS, v.data(),
                             v.count(), &result, CountingMem::funcs()),
              0);
    EXPECT_EQ(result, 1);
    // {b, 3..5} and {t, 'x', 'y'} contain variables and cost one allocation each; {1, 4} is
    // constant and adds none.
    EXPECT_EQ(CountingMem::allocations, 2);  // one list of numbers, one of strings
    EXPECT_EQ(CountingMem::frees, 2);
    // A failed allocation is reported and leaves nothing behind.
    CountingMem::reset();
    // Failing the second allocation is the telling case, because the list built first is already
    // held at that moment and must be released on the error path.
    CountingMem::fail_at = 2;
    EXPECT_EQ(cu_exec_expr_1(e, CU_EXPR_OPT_CLIENT_LAYOUT | CU_EXPR_OPT_MEM_FUNCS, v.data(),
                             v.count(), &result, CountingMem::funcs()),
              3);
    // The counts are compared with each other and not with a fixed number, since what matters is
    // that nothing allocated stays behind.
    EXPECT_EQ(CountingMem::allocations, CountingMem::frees);
    // The handle is reused for the next compile, which would overwrite it and leak this
    // expression.
    cu_free_expr_1(e, 0);

    // A constant list allocates nothing.
    ASSERT_EQ(cu_comp_expr_1("a IN {1, 3..5} && s IN {'x', 'y'}", CU_EXPR_OPT_CLIENT_LAYOUT,
                             Resolver::callback, &r, &e),
              0);
    CountingMem::reset();
    // The same four values serve again. Variables are found by the positions given to the
    // resolver, so the unused b and t do no harm.
    ASSERT_EQ(cu_exec_expr_1(e, CU_EXPR_OPT_CLIENT_LAYOUT | CU_EXPR_OPT_MEM_FUNCS, v.data(),
                             v.count(), &result, CountingMem::funcs()),
              0);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(CountingMem::allocations, 0);
    cu_free_expr_1(e, 0);
    CountingMem::reset();
}

// Lists of quoted binaries and handles compare as binaries and handles.
TEST(ExprContain, BinaryAndHandleListConstants) {
    // The empty binary is there to be matched by '0x', the quoted form without bytes. It lets one
    // array check that == needs the elements in order while &< accepts them in another.
    const Val bins = Val::array(PV_BINARY_PTR_ARRAY, {Val::b({1, 2}), Val::b({3}), Val::b({})});
    const char *const h1 = "'0x5 0x1 0x1 0x0 0x7 0x0'";     // handle(0x00010005, 1)
    const char *const h2 = "'0x4005 0x2 0x1 0x0 0x7 0x0'";  // located at node 2
    // The list pairs a handle without bit 14 with one that has it, so a single expression covers
    // both rules for the location.
    const std::string hl = std::string("{") + h1 + ", " + h2 + "}";
    const Case cases[] = {
        {"a IN {'0x0102', '0x03'}", {Val::b({1, 2})}, 1},
        {"a IN {'0x0102', '0x03'}", {Val::b({1})}, 0},
        {"{'0x0102', '0x03'} IN a", {Val::b({3})}, 1},
        {"a &< {'0x03', '0x0102', '0x'}", {bins}, 1},
        {"a &< {'0x03', '0x04'}", {bins}, 0},
        {"a == {'0x0102', '0x03', '0x'}", {bins}, 1},
        {"a IN {'0x', '0x'}", {Val::b({})}, 1},
    };
    for (const Case &c : cases) check(c);
    // The concatenated string is a temporary, but it lives until the end of the full expression,
    // so the pointer in the Case stays valid throughout the call. Node 2 matches h1, made with
    // node 1, since neither header has bit 14.
    check({("a IN " + hl).c_str(), {handle(0x00020005, 1)}, 1});
    check({("a IN " + hl).c_str(), {handle(0x00024005, 1)}, 1});
    // Bit 14 is set here, so h1 differs in the header's low word and h2 differs in its location, 2
    // against 1; neither matches.
    check({("a IN " + hl).c_str(), {handle(0x00014005, 1)}, 0});
    // Each array element has to be found in the list: 0x00024005 matches h2 exactly, and 0x5, with
    // location 0, matches h1 because its location is ignored.
    check({(hl + " &< a").c_str(),
           {Val::array(PV_RSRC_HANDLE_PTR_ARRAY, {handle(0x00024005, 1), handle(0x5, 1)})},
           1});
}

// A reversed range of variables stops the evaluation with 13 and leaves the
// thread's error alone.
TEST(ExprContain, ReversedRangeAtEvaluation) {
    EXPECT_EQ(run("a IN b..c", {Val::i32(1), Val::i32(5), Val::i32(4)}).rc, 13);
    // Equal bounds are not reversed: 4..4 is a valid range of one value, and 1 is outside it.
    EXPECT_EQ(run("a IN b..c", {Val::i32(1), Val::i32(4), Val::i32(4)}).result, 0);
    // The order of the bounds is judged in their common type. -1 beside a u32 becomes 4294967295,
    // which is above 4, so this range counts as reversed.
    EXPECT_EQ(run("a IN b..c", {Val::u32(1), Val::i32(-1), Val::u32(4)}).rc, 13);
    Resolver r;
    r.var("a", PV_INT32, 0).var("b", PV_INT32, 1);
    cu_compiled_expr_t e = nullptr;
    ASSERT_EQ(cu_comp_expr_1("a IN b..a", CU_EXPR_OPT_CLIENT_LAYOUT, Resolver::callback, &r, &e),
              0);
    // An error is planted first, so that an evaluation that set or cleared the thread's error
    // would show up as a different id below.
    cu_set_error_1(77, nullptr, "pv_cu.cat", 1, 1, "kept\n");
    // b is 2 and a is 1, so b..a reads 2..1.
    ClientValues v({Val::i32(1), Val::i32(2)});
    int result = -1;
    EXPECT_EQ(cu_exec_expr_1(e, CU_EXPR_OPT_CLIENT_LAYOUT, v.data(), v.count(), &result), 13);
    // -1 is not a possible answer, so it shows that the failed evaluation did not write the
    // result.
    EXPECT_EQ(result, -1);
    cu_error_t *err = nullptr;
    cu_get_error_1(&err);
    EXPECT_EQ(err->cu_error_id, 77);
    // The error object obtained above is released, and the thread's error is then cleared so that
    // the planted 77 does not reach later tests.
    cu_rel_error_1(err);
    cu_set_no_error_1();
    cu_free_expr_1(e, 0);
}

// A range set of type S held for the range-set operations, pairs as given
// (they need not be in normal form).
template <class S>
struct HeldSet {
    // Cell 0 holds the number of bounds, not of pairs, and each bound follows in a cell of its
    // own, low before high: {1, 4} is stored as 2, 1, 4.
    std::vector<pv_value_t> cells;
    node_t node{};
    // The vector starts zeroed and gets its full size before p_value is taken. It must not grow
    // afterwards, or the node would point to freed cells.
    explicit HeldSet(const std::vector<S> &bounds) : cells(bounds.size() + 1) {
        cells[0].val_uint64 = bounds.size();
        for (size_t i = 0; i < bounds.size(); ++i)
            std::memcpy(&cells[i + 1], &bounds[i], sizeof(S));
        node.data_type = array_types[type_code<S>()];
        // The data type is the plain array type of S; this flag is what marks the cells as pairs
        // of bounds instead of single elements.
        node.flags = CU_NODE_RANGE;
        node.p_value = cells.data();
    }
    // node.p_value points into this object's own cells, so a copied node would refer to the cells
    // of the other object.
    HeldSet(const HeldSet &) = delete;
};

// The values of a range set in the order the equality walk takes them: low,
// low + 1, ... to the first value not below high, stepping in S.
template <class C, class S>
std::vector<C> enumerate(const std::vector<S> &bounds) {
    // Low is emitted even when it equals high, and the last value may pass high: 0.25..2.0 gives
    // 0.25, 1.25, 2.25. Bounds must be small enough for a step to change the value, otherwise the
    // loop does not end; a float at 16777216 plus 1 is still 16777216.
    std::vector<C> out;
    for (size_t k = 0; k + 1 < bounds.size(); k += 2) {
        S v = bounds[k];
        out.push_back(static_cast<C>(v));
        while (v < bounds[k + 1]) {
            // The step is taken and rounded in S, and the result is converted to C afterwards.
            // Stepping in C would give other values where S is the narrower floating type.
            v = static_cast<S>(v + S(1));
            out.push_back(static_cast<C>(v));
        }
    }
    return out;
}

// Length and position both count, so order and repeated values matter, just as in the equality
// being modelled.
template <class C>
bool same_values(const std::vector<C> &a, const std::vector<C> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i])) return false;
    }
    return true;
}

template <class S>
std::vector<S> random_bounds(std::mt19937 &rng) {
    // Small values on a grid of quarters (whole ones for integers), pairs in
    // any order and overlap: the walk must follow whatever it is given.
    std::uniform_int_distribution<int> n(0, 3), at(-12, 12), span(0, 9);
    std::vector<S> out;
    // Zero pairs is a possible draw, which brings empty sets into the trials.
    for (int k = n(rng); k > 0; --k) {
        int lo = at(rng);
        // The span is not negative, so high is at least low. Dividing by 4 keeps that order, even
        // for integers, where -5 / 4 truncates to -1.
        int hi = lo + span(rng);
        if (std::is_integral_v<S>) {
            out.push_back(static_cast<S>(lo / 4));
            out.push_back(static_cast<S>(hi / 4));
        } else {
            // Quarters are exact in binary, so float and double hold the same values and steps of
            // one in this small range do not round.
            out.push_back(static_cast<S>(lo / 4.0));
            out.push_back(static_cast<S>(hi / 4.0));
        }
    }
    return out;
}

// C is the operand type with the higher type code, the common type both walks are converted to
// before comparison. The fixed seed makes every run draw the same sets, and the trial number
// printed on failure leads back to the failing pair.
template <class S1, class S2>
void check_walks(uint32_t seed) {
    using C = std::conditional_t<(type_code<S1>() >= type_code<S2>()), S1, S2>;
    std::mt19937 rng(seed);
    for (int trial = 0; trial < 400; ++trial) {
        std::vector<S1> a = random_bounds<S1>(rng);
        std::vector<S2> b = random_bounds<S2>(rng);
        // Two independent draws are seldom equal, so odd trials mostly test the answer 0. Even
        // trials rebuild b from a's own values to make equality common.
        if (trial % 2 == 0) {
            // The same values in other pairs: runs of values one apart cut
            // at random places.
            b.clear();
            std::vector<S1> values = enumerate<S1, S1>(a);
            std::bernoulli_distribution cut(0.4);
            // A run grows while the next value is exactly one more and no cut is drawn, then
            // becomes one pair: 1, 2, 3, 4 may turn into 1..2 and 3..4. Lone values become pairs
            // with equal bounds.
            for (size_t i = 0; i < values.size();) {
                size_t j = i;
                while (j + 1 < values.size() && values[j + 1] == values[j] + S1(1) && !cut(rng))
                    ++j;
                b.push_back(static_cast<S2>(values[i]));
                b.push_back(static_cast<S2>(values[j]));
                i = j + 1;
            }
        }
        // The expected answer comes from the walk even in the rebuilt trials, because casting to
        // S2 can change values: 1.25 becomes 1 when S2 is an integer.
        const bool want = same_values(enumerate<C, S1>(a), enumerate<C, S2>(b));
        HeldSet<S1> ra(a);
        HeldSet<S2> rb(b);
        // 9 is neither answer, so a first call that left the result unwritten would fail the
        // check.
        uint32_t res = 9;
        op_eq_rr_pmsg(&ra.node, &rb.node, &res);
        EXPECT_EQ(res, want ? 1u : 0u) << trial;
        // Equality must not depend on which set comes first, and swapping them also swaps which
        // side is converted.
        op_eq_rr_pmsg(&rb.node, &ra.node, &res);
        EXPECT_EQ(res, want ? 1u : 0u) << trial;
        // b's values as an array against a's range set.
        std::vector<S2> values = enumerate<S2, S2>(b);
        std::vector<Val> items;
        for (S2 v : values) {
            Val x;
            // S2 is generic here, so the type tag and raw bytes are set directly instead of
            // through one of the typed builders.
            x.type = static_cast<pv_data_type_t>(type_code<S2>());
            std::memcpy(&x.num, &v, sizeof v);
            items.push_back(x);
        }
        exprtest::ClientValues arr(
            {Val::array(static_cast<pv_data_type_t>(array_types[type_code<S2>()]), items)});
        // The flags stay zero, so the node is a plain array and not a range set. It borrows the
        // array owned by arr, which has to outlive the call.
        node_t an{};
        an.data_type = array_types[type_code<S2>()];
        an.p_value = arr.data()[0].ptr_array;
        op_eq_ar_pmsg(&an, &ra.node, &res);
        EXPECT_EQ(res, want ? 1u : 0u) << trial;
    }
}

// Equality of range sets takes the values of both in their walking order,
// whatever pairs hold them; checked against the walk itself.
TEST(ExprContain, RangeSetEqualityFollowsTheWalk) {
    // Mixed pairs come in both orders where the type matters, so the common type is taken once
    // from the left and once from the right.
    check_walks<int32_t, int32_t>(1);
    check_walks<int32_t, double>(2);
    check_walks<double, int32_t>(3);
    check_walks<float, double>(4);
    check_walks<double, double>(5);
    check_walks<float, float>(6);
    check_walks<int32_t, float>(7);
    // The pairs 1..2 and 3..4 hold the values of 1..4.
    HeldSet<int32_t> one({1, 4});
    // The bounds are also of another width, so the runs have to be joined across the gap from 2 to
    // 3 and compared across types at once.
    HeldSet<int64_t> two({1, 2, 3, 4});
    uint32_t res = 9;
    op_eq_rr_pmsg(&one.node, &two.node, &res);
    EXPECT_EQ(res, 1u);
    // A pair from a tiny value steps once inexactly, then exactly.
    HeldSet<double> tiny({1e-300, 3.0});
    // In double, 1e-300 + 1 rounds to exactly 1, so the first set is walked as 1e-300, 1, 2, 3.
    // These two pairs list the same four values.
    HeldSet<double> parts({1e-300, 1e-300, 1.0, 3.0});
    op_eq_rr_pmsg(&tiny.node, &parts.node, &res);
    EXPECT_EQ(res, 1u);
}

// Sets of up to 2^64 values are compared run by run: each of these answers
// at once, where a walk over the values would not end in a lifetime. Two
// floating sets whose steps stop changing at the same value agree from there
// on, and are equal.
TEST(ExprContain, HugeRangeSetsAnswerAtOnce) {
    // The largest bound is the delicate one: adding 1 to it wraps to 0, and the 2^64 values of
    // 0..top are one too many for a 64 bit count.
    const uint64_t top = UINT64_MAX;
    // A value touching a range merges with it: 0 beside 1..top gives 0..top, while 0 beside 2..top
    // leaves 1 missing. In single precision 16777216 + 1 rounds back to 16777216, so a float walk
    // towards 16777218 sticks there while the u32 walk goes on, and the sets differ; ending at
    // 16777216, both list the same values. A range on the left of &< needs just a bounds test for
    // each array element, so {0, top} is contained at once.
    const Case cases[] = {
        {"{a, 0..18446744073709551615} == {0..18446744073709551615}", {Val::u64(5)}, 1},
        {"{a, 1..18446744073709551615} == {0..18446744073709551615}", {Val::u64(0)}, 1},
        {"{a, 2..18446744073709551615} == {0..18446744073709551615}", {Val::u64(0)}, 0},
        {"{a, 0..18446744073709551614} == 0..18446744073709551615", {Val::u64(top)}, 1},
        {"0..18446744073709551615 == {a, 0..18446744073709551614}", {Val::u64(top - 1)}, 0},
        {"{a, -9223372036854775807..9223372036854775807} == "
         "{-9223372036854775807..9223372036854775807}",
         {Val::i64(0)},
         1},
        {"{a, 0..18446744073709551615} == {0..18446744073709551615}", {Val::f64(5.0)}, 0},
        {"{a, 0..18446744073709551615} == {b, 0..18446744073709551615}",
         {Val::f64(5.0), Val::f64(6.0)},
         1},
        {"{a, -9223372036854775807..9223372036854775807} == "
         "{-9223372036854775807..9223372036854775807}",
         {Val::f64(0.0)},
         0},
        {"{a, 0..4294967295} == 0..4294967295", {Val::f32(1.0f)}, 0},
        // Single precision steps exactly up to 2^24 and no further.
        {"{a, 0..16777216} == {b, 0..16777216}", {Val::f32(1.0f), Val::u32(1)}, 1},
        {"{a, 0..16777218} == {b, 0..16777218}", {Val::f32(1.0f), Val::u32(1)}, 0},
        {"{a, 0..18446744073709551615} IN 18446744073709551615..18446744073709551615",
         {Val::u64(0)},
         1},
        {"{a, 0..18446744073709551615} &< {0..18446744073709551615}", {Val::u64(0)}, 1},
        {"a &< 0..18446744073709551615", {u64s({0, 1, 2})}, 0},
        {"a &< {b, 0..18446744073709551615}", {f64s({0.0, 1.0}), Val::f64(0.0)}, 0},
        {"0..18446744073709551615 &< a", {u64s({0, top})}, 1},
        // Where a single precision step stops changing the value, the array
        // cannot hold every value of the range.
        {"a &< {b, 16777216..16777218}",
         {Val::array(PV_FLOAT32_ARRAY, {Val::f32(16777216.0f), Val::f32(16777218.0f)}),
          Val::f32(16777216.0f)},
         0},
        {"a &< {b, 16777214..16777216}",
         {Val::array(PV_FLOAT32_ARRAY,
                     {Val::f32(16777216.0f), Val::f32(16777215.0f), Val::f32(16777214.0f)}),
          Val::f32(16777216.0f)},
         1},
        {"a == 0..18446744073709551615", {u64s({0, 1, 2})}, 0},
        {"a == {b, 0..18446744073709551615}", {f64s({0.0, 1.0}), Val::f64(0.0)}, 0},
    };
    // No time limit is asserted. A change that brings back a walk over the values shows itself as
    // a test that does not finish.
    for (const Case &c : cases) check(c);
}

}  // namespace
