// Expression evaluation in both value layouts: arithmetic, conversions,
// comparisons, truth, short-circuit, element selection, overrides, errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "expr_internal.h"
#include "expr_test_support.h"

using namespace pv::cu::expr;
using exprtest::ClientValues;
using exprtest::CountingMem;
using exprtest::Outcome;
using exprtest::ProtocolValues;
using exprtest::Resolver;
using exprtest::run;
using exprtest::run_in;
using exprtest::Val;

namespace {

// Compiles short expression texts, executes them against supplied values and compares the return
// code, the typed root value and the final 0 or 1. Table tests go through run, which hands back
// those parts in an Outcome; tests that need memory functions, a base or override maps call
// cu_comp_expr_1 and cu_exec_expr_1 themselves and release the block with cu_free_expr_1. A
// Resolver ties each name to a type and a number, and that number is the position of its value in
// the list given at execution, so the two must be changed together.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Copies only the 4 meaningful bytes of a 32-bit value, so the upper half of b stays zero and the
// rest of the union cannot disturb the comparison. On a little-endian machine an int32 of -1 gives
// 0xFFFFFFFF, not sixteen F digits. Comparing bits also tells -0.0 from 0.0, which == would not.
uint64_t bits(const Outcome &r) {
    uint64_t b = 0;
    std::memcpy(&b, &r.value, is_32bit(r.type) ? 4 : 8);
    return b;
}

struct ArithCase {
    const char *text;
    std::vector<Val> vals;
    int rc;
    uint32_t type;
    uint64_t bits;  // of the result when rc is 0
};

// Type and bits are checked together because a wrong common type can still give a plausible
// number. For i32(-1) + u32(1) the left side becomes 0xFFFFFFFF and the sum wraps to 0 in
// PV_UINT32.
TEST(ExprEval, ArithmeticPromotionAndWrapping) {
    // UINT64_MAX has no exact float, so adding a float to it gives the nearest one, 2^64. The
    // expected bits are taken from that literal.
    const uint64_t two64_f32 = [] {
        float f = 18446744073709551616.0f;
        uint32_t b;
        std::memcpy(&b, &f, 4);
        return uint64_t{b};
    }();
    // Integer division truncates toward zero: -7 / 2 is -3, or 0xFFFFFFFD, but with an unsigned
    // divisor -7 is first 0xFFFFFFF9 and the quotient 0x7FFFFFFC. INT32_MIN / -1, an overflow in
    // C++, is expected to wrap to itself with remainder 0. Shifts work in the left operand's width
    // and are converted afterwards: i32(1) << i64(31) makes 0x80000000, which sign-extends to
    // 0xFFFFFFFF80000000. A count of 33 acts as 33 & 31 = 1, and a count of -1 as 31.
    const ArithCase cases[] = {
        {"a + b", {Val::u32(0x80000000u), Val::i64(0)}, 0, PV_INT64, 2147483648u},
        {"a + b", {Val::i64(0), Val::u32(0x80000000u)}, 0, PV_INT64, 2147483648u},
        {"a + b", {Val::i32(-1), Val::u64(1)}, 0, PV_UINT64, 0},
        {"a + b", {Val::i32(-1), Val::u32(1)}, 0, PV_UINT32, 0},
        {"a + b", {Val::i32(2147483647), Val::i32(1)}, 0, PV_INT32, 0x80000000u},
        {"a + b", {Val::u64(UINT64_MAX), Val::f32(0)}, 0, PV_FLOAT32, two64_f32},
        {"a - b", {Val::i32(0), Val::i32(INT32_MIN)}, 0, PV_INT32, 0x80000000u},
        {"a * b", {Val::i64(INT64_MAX), Val::i32(2)}, 0, PV_INT64, 0xFFFFFFFFFFFFFFFEull},
        {"a * b", {Val::u32(0xFFFFFFFFu), Val::u32(0xFFFFFFFFu)}, 0, PV_UINT32, 1},
        {"a / b", {Val::i32(7), Val::i32(2)}, 0, PV_INT32, 3},
        {"a / b", {Val::i32(-7), Val::i32(2)}, 0, PV_INT32, 0xFFFFFFFDu},
        {"a / b", {Val::i32(-7), Val::u32(2)}, 0, PV_UINT32, 0x7FFFFFFCu},
        {"a / b", {Val::i32(INT32_MIN), Val::i32(-1)}, 0, PV_INT32, 0x80000000u},
        {"a / b", {Val::i64(INT64_MIN), Val::i64(-1)}, 0, PV_INT64, 0x8000000000000000ull},
        {"a / b", {Val::i32(5), Val::f64(-0.0)}, CU_EXPR_EDIVZERO, 0, 0},
        {"a / b", {Val::i32(5), Val::f32(0.0f)}, CU_EXPR_EDIVZERO, 0, 0},
        {"a / b", {Val::i32(5), Val::i64(0)}, CU_EXPR_EDIVZERO, 0, 0},
        {"a / b", {Val::f64(1), Val::u32(0)}, CU_EXPR_EDIVZERO, 0, 0},
        {"a % b", {Val::i32(-7), Val::i32(2)}, 0, PV_INT32, 0xFFFFFFFFu},
        {"a % b", {Val::i32(7), Val::i32(-2)}, 0, PV_INT32, 1},
        {"a % b", {Val::i32(INT32_MIN), Val::i32(-1)}, 0, PV_INT32, 0},
        {"a % b", {Val::i64(INT64_MIN), Val::i64(-1)}, 0, PV_INT64, 0},
        {"a % b", {Val::i64(5), Val::i32(0)}, CU_EXPR_EDIVZERO, 0, 0},
        {"a % b", {Val::u32(5), Val::i32(-1)}, 0, PV_UINT32, 5},
        {"-a", {Val::u32(1)}, 0, PV_UINT32, 0xFFFFFFFFu},
        {"-a", {Val::i32(INT32_MIN)}, 0, PV_INT32, 0x80000000u},
        {"-a", {Val::i64(1)}, 0, PV_INT64, 0xFFFFFFFFFFFFFFFFull},
        {"-a", {Val::f64(0.0)}, 0, PV_FLOAT64, 0x8000000000000000ull},
        // Shifts take the low 5 or 6 bits of the count, in the left width.
        {"a << b", {Val::i32(1), Val::i64(31)}, 0, PV_INT64, 0xFFFFFFFF80000000ull},
        {"a >> b", {Val::i32(-8), Val::u32(1)}, 0, PV_UINT32, 0xFFFFFFFCu},
        {"a >> b", {Val::i32(-8), Val::i32(1)}, 0, PV_INT32, 0xFFFFFFFCu},
        {"a >> b", {Val::u32(0x80000000u), Val::u32(1)}, 0, PV_UINT32, 0x40000000u},
        {"a >> b", {Val::u32(0x80000000u), Val::i32(1)}, 0, PV_UINT32, 0x40000000u},
        {"a << b", {Val::i32(1), Val::i32(32)}, 0, PV_INT32, 1},
        {"a << b", {Val::i32(1), Val::i32(33)}, 0, PV_INT32, 2},
        {"a << b", {Val::i32(1), Val::i32(-1)}, 0, PV_INT32, 0x80000000u},
        {"a << b", {Val::i64(1), Val::i32(64)}, 0, PV_INT64, 1},
        {"a << b", {Val::i64(1), Val::i32(32)}, 0, PV_INT64, 0x100000000ull},
        {"a >> b", {Val::i64(-1), Val::u64(63)}, 0, PV_UINT64, 0xFFFFFFFFFFFFFFFFull},
        {"a >> b", {Val::u32(0xF0000000u), Val::u64(4)}, 0, PV_UINT64, 0x0F000000u},
        // Bitwise operators in the common type.
        {"a | b", {Val::u32(0x80000000u), Val::i64(0)}, 0, PV_INT64, 0x80000000u},
        {"a & b", {Val::i32(-1), Val::u64(0x100000000ull)}, 0, PV_UINT64, 0x100000000ull},
        {"a ^ b", {Val::i32(-1), Val::u32(1)}, 0, PV_UINT32, 0xFFFFFFFEu},
        {"~a", {Val::u32(0)}, 0, PV_UINT32, 0xFFFFFFFFu},
        {"~a", {Val::i64(0)}, 0, PV_INT64, 0xFFFFFFFFFFFFFFFFull},
        // Constants.
        {"a * 2 + 1", {Val::i32(20)}, 0, PV_INT32, 41},
        {"a / 2", {Val::f64(3)}, 0, PV_FLOAT64, 0x3FF8000000000000ull},
    };
    for (const ArithCase &c : cases) {
        // The trace reads vals[0], so a row without values cannot be added to this table.
        SCOPED_TRACE(c.text + std::string(" with ") + std::to_string(c.vals[0].type));
        Outcome r = run(c.text, c.vals);
        ASSERT_EQ(r.rc, c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(r.result, -1);  // not written
            continue;
        }
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(bits(r), c.bits);
    }
    // Kept out of the table because a NaN has many bit patterns; only isnan is asked. A NaN
    // divisor does not compare equal to zero, so the division goes through instead of returning
    // CU_EXPR_EDIVZERO.
    Outcome quotient = run("a / b", {Val::f64(1.0), Val::f64(NaN)});
    EXPECT_EQ(quotient.rc, 0);
    EXPECT_TRUE(std::isnan(quotient.value.val_float64));
    EXPECT_EQ(quotient.result, 1);  // NaN is true
}

TEST(ExprEval, ArithCastConversions) {
    // Fractions are cut toward zero, so -1.5 becomes -1, read as 0xFFFFFFFF in either 32-bit type.
    // C++ leaves conversions that do not fit undefined, and the rows for 1e300 and NaN pin one
    // outcome. 1.8446744073709550e19 is 2^64 - 2048, the largest double below 2^64. Going wider,
    // int32 -1 extends its sign and uint32 0xFFFFFFFF extends with zeros.
    const struct {
        uint32_t from;
        pv_value_t in;
        uint32_t to;
        uint64_t out;
    } cases[] = {
        {PV_FLOAT64, {.val_float64 = -1.5}, PV_INT32, 0xFFFFFFFFu},
        {PV_FLOAT64, {.val_float64 = -1.5}, PV_UINT32, 0xFFFFFFFFu},
        {PV_FLOAT64, {.val_float64 = -1.0}, PV_UINT32, 0xFFFFFFFFu},
        {PV_FLOAT64, {.val_float64 = 1e300}, PV_INT32, 0x80000000u},
        {PV_FLOAT64, {.val_float64 = NaN}, PV_INT64, 0x8000000000000000ull},
        {PV_FLOAT64, {.val_float64 = 1e300}, PV_UINT32, 0},
        {PV_FLOAT64, {.val_float64 = 1.8446744073709550e19}, PV_UINT64, 18446744073709549568ull},
        {PV_FLOAT32, {.val_float32 = 3.9f}, PV_INT64, 3},
        {PV_INT64, {.val_int64 = (1ll << 32) + 5}, PV_UINT32, 5},
        {PV_INT32, {.val_int32 = -1}, PV_UINT64, 0xFFFFFFFFFFFFFFFFull},
        {PV_UINT32, {.val_uint32 = 0xFFFFFFFFu}, PV_INT64, 0xFFFFFFFFull},
    };
    for (const auto &c : cases) {
        pv_value_t out{};
        EXPECT_EQ(do_arith_cast(c.from, &c.in, c.to, &out), 0);
        uint64_t b = 0;
        std::memcpy(&b, &out, is_32bit(c.to) ? 4 : 8);
        EXPECT_EQ(b, c.out) << c.from << " -> " << c.to;
    }
    pv_value_t in{.val_uint64 = UINT64_MAX}, out{};
    do_arith_cast(PV_UINT64, &in, PV_FLOAT64, &out);
    EXPECT_EQ(out.val_float64, 18446744073709551616.0);
    // A type outside the numeric ones writes nothing.
    out.val_uint64 = 77;
    // PV_CHAR_PTR is tried as the source and then as the target. The check reads all 8 bytes of
    // out, so a partial write would show as well.
    do_arith_cast(PV_CHAR_PTR, &in, PV_INT32, &out);
    do_arith_cast(PV_INT32, &in, PV_CHAR_PTR, &out);
    EXPECT_EQ(out.val_uint64, 77u);
}

// Carries no type or return code: the loops that use it expect rc 0 and compare just the truth of
// the root value.
struct TruthCase {
    const char *text;
    std::vector<Val> vals;
    int result;
};

TEST(ExprEval, ComparisonsAndTruth) {
    // Comparisons convert to the common type first: i32(-1) < u32(1) is 0xFFFFFFFF < 1, false,
    // while u32(0xFFFFFFFF) and i64(-1) are compared as int64 and differ. i64(1 << 32) is true
    // although its low half is zero, so truth looks at all 8 bytes. In the precedence rows
    // arithmetic groups to the left, (10 - 4) - 3, but 1 == 2 == 2 is true only when read as 1 ==
    // (2 == 2). 6 & 3 == 2 is 6 & (3 == 2), hence 0.
    const TruthCase cases[] = {
        {"a", {Val::f64(NaN)}, 1},
        {"a", {Val::f64(-0.0)}, 0},
        {"a", {Val::f32(-0.0f)}, 0},
        {"a", {Val::i64(1ll << 32)}, 1},
        {"a", {Val::u32(0)}, 0},
        {"0", {}, 0},
        {"0.5", {}, 1},
        {"!a", {Val::f64(NaN)}, 0},
        {"!a", {Val::f64(-0.0)}, 1},
        {"a && 1", {Val::f64(NaN)}, 1},
        {"a || b", {Val::i32(0), Val::f64(-0.0)}, 0},
        {"a == b", {Val::i32(-1), Val::u32(0xFFFFFFFFu)}, 1},
        {"a < b", {Val::i32(-1), Val::u32(1)}, 0},
        {"a == b", {Val::u32(0xFFFFFFFFu), Val::i64(-1)}, 0},
        {"a == b", {Val::i64(-1), Val::u32(0xFFFFFFFFu)}, 0},
        {"a == b", {Val::u32(0xFFFFFFFFu), Val::i64(0xFFFFFFFFll)}, 1},
        {"a < b", {Val::u32(0x80000000u), Val::i64(0)}, 0},
        {"a < b", {Val::i64(-1), Val::u64(0)}, 0},
        {"a > b", {Val::u64(1), Val::i32(-1)}, 0},
        {"a == b", {Val::f64(NaN), Val::f64(NaN)}, 0},
        {"a != b", {Val::f64(NaN), Val::f64(NaN)}, 1},
        {"a == b", {Val::f64(0.0), Val::f64(-0.0)}, 1},
        {"a < b", {Val::f64(NaN), Val::f64(1)}, 0},
        {"a > b", {Val::f64(NaN), Val::f64(1)}, 0},
        {"a <= b", {Val::f64(NaN), Val::f64(NaN)}, 0},
        {"a >= b", {Val::f64(NaN), Val::f64(NaN)}, 0},
        {"a >= b", {Val::f32(2.5f), Val::i32(2)}, 1},
        {"a == 'abc'", {Val::s("abc")}, 1},
        {"a == 'ABC'", {Val::s("abc")}, 0},
        {"a != 'abd'", {Val::s("abc")}, 1},
        {"a == b", {Val::s(""), Val::s("")}, 1},
        {"a == '0x0a0b 0x0c'", {Val::b({0x0A, 0x0B, 0x0C})}, 1},
        {"a == '0x0a0b'", {Val::b({0x0A, 0x0B, 0x0C})}, 0},
        {"a == '0x0a0b0d'", {Val::b({0x0A, 0x0B, 0x0C})}, 0},
        {"a == ''", {Val::b({})}, 1},
        {"a == b", {Val::b({1, 2}), Val::b({1, 3})}, 0},
        // Precedence and associativity.
        {"10 - 4 - 3 == 3", {}, 1},
        {"100 / 10 / 5 == 2", {}, 1},
        {"2 + 3 * 4 == 14", {}, 1},
        {"(2 + 3) * 4 == 20", {}, 1},
        {"1 == 2 == 2", {}, 1},
        {"1 << 2 + 1 == 8", {}, 1},
        {"6 & 3 == 2", {}, 0},
        {"(6 & 3) == 2", {}, 1},
        {"1 || 0 && 0", {}, 1},
        {"-a * 2 == -6", {Val::i32(3)}, 1},
        {"!0 + 1 == 2", {}, 1},
    };
    for (const TruthCase &c : cases) {
        SCOPED_TRACE(c.text);
        Outcome r = run(c.text, c.vals);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.result, c.result);
    }
}

TEST(ExprEval, PatternMatches) {
    // =~ finds a match anywhere unless anchored, while LIKE must cover the whole string. A lone
    // '*' matches 'abc', and a malformed pattern such as 'a(' makes =~ false and !~ true with rc
    // still 0. In LIKE, # makes the next character literal, so '50#%' accepts 50% but not 500, and
    // a # at the end matches neither ab nor abc. A trailing %% needs one more character: 'abc%%'
    // takes abcd and refuses abc, although 'abc%' takes abc.
    const TruthCase cases[] = {
        {"a =~ 'b'", {Val::s("abc")}, 1},
        {"a =~ '^b'", {Val::s("abc")}, 0},
        {"a !~ '^b'", {Val::s("abc")}, 1},
        {"a =~ '*'", {Val::s("abc")}, 1},
        {"a =~ b", {Val::s("abc"), Val::s("a(")}, 0},
        {"a !~ b", {Val::s("abc"), Val::s("a(")}, 1},
        {"a =~ b", {Val::s("abc"), Val::s("*")}, 1},
        {"a =~ b", {Val::s("abc"), Val::s("^a.c$")}, 1},
        {"a =~ b", {Val::s("abc"), Val::s("a" + std::string(2000, '?'))}, 0},
        {"a LIKE 'a%'", {Val::s("abc")}, 1},
        {"a LIKE 'a_c'", {Val::s("abc")}, 1},
        {"a LIKE 'a_'", {Val::s("abc")}, 0},
        {"a LIKE '%'", {Val::s("")}, 1},
        {"a LIKE ''", {Val::s("")}, 1},
        {"a LIKE '_'", {Val::s("")}, 0},
        {"a LIKE '50#%'", {Val::s("50%")}, 1},
        {"a LIKE '50#%'", {Val::s("500")}, 0},
        {"a LIKE 'a##b'", {Val::s("a#b")}, 1},
        {"a LIKE 'ab#'", {Val::s("ab")}, 0},
        {"a LIKE 'ab#'", {Val::s("abc")}, 0},
        {"a LIKE 'abc%'", {Val::s("abc")}, 1},
        {"a LIKE 'abc%%'", {Val::s("abc")}, 0},
        {"a LIKE 'abc%%'", {Val::s("abcd")}, 1},
        {"a LIKE 'abc'", {Val::s("ABC")}, 0},
        {"a NOT LIKE 'abc'", {Val::s("ABC")}, 1},
        {"a LIKE '%b%d'", {Val::s("abcbd")}, 1},
        {"a LIKE 'x%y%z'", {Val::s("xaybz")}, 1},
    };
    for (const TruthCase &c : cases) {
        SCOPED_TRACE(c.text);
        Outcome r = run(c.text, c.vals);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.result, c.result);
    }
    // The pattern is twenty %x and a final y against 25 letters x, so it cannot match, yet there
    // are 53130 ways to choose twenty of the 25 letters. Evaluation is expected to give up with
    // -1, which is different from rc 0 and result 0 for an ordinary mismatch.
    std::string pattern;
    for (int n = 0; n < 20; ++n) pattern += "%x";
    Outcome deep = run("a LIKE '" + pattern + "y'", {Val::s(std::string(25, 'x'))});
    EXPECT_EQ(deep.rc, -1);
    EXPECT_EQ(deep.result, -1);
}

// Division by zero serves as the detector: a right side that runs returns CU_EXPR_EDIVZERO, and
// one that is skipped leaves rc 0.
TEST(ExprEval, ShortCircuitOnlyOnBooleanLeftOperands) {
    // x > 0 is a boolean: && skips 10 / x; a bare x is not, so both sides run.
    EXPECT_EQ(run("a > 0 && 10 / a > 1", {Val::i32(0)}).result, 0);
    EXPECT_EQ(run("a > 0 && 10 / a > 1", {Val::i32(0)}).rc, 0);
    EXPECT_EQ(run("a && 10 / a > 1", {Val::i32(0)}).rc, CU_EXPR_EDIVZERO);
    EXPECT_EQ(run("a > 0 || 10 / b > 1", {Val::i32(1), Val::i32(0)}).result, 1);
    EXPECT_EQ(run("a || 10 / b > 1", {Val::i32(1), Val::i32(0)}).rc, CU_EXPR_EDIVZERO);
    EXPECT_EQ(run("a == 0 || 10 / a > 1", {Val::i32(5)}).result, 1);
    // Nested: a decided operand skips exactly its sibling.
    std::vector<Val> zero = {Val::i32(1), Val::i32(0), Val::i32(0)};
    // With a = 1 and b = 0 the left part a > 0 && b > 0 is already false, so 10 / c with c = 0 is
    // not reached.
    EXPECT_EQ(run("a > 0 && b > 0 && 10 / c > 1", zero).rc, 0);
    EXPECT_EQ(run("(a > 0 || 10 / c > 1) && b == 0", zero).result, 1);
    EXPECT_EQ(run("(a < 0 && 10 / c > 1) || b == 0", zero).result, 1);
    EXPECT_EQ(run("(a < 0 || 10 / c > 1) && b == 0", zero).rc, CU_EXPR_EDIVZERO);
    EXPECT_EQ(run("!(b > 0 && 10 / c > 1)", zero).result, 1);
    // An operand decided by its own left operand decides its parent too.
    const TruthCase decided[] = {
        {"(a < 0 && b > 0) && 10 / c > 1", zero, 0},
        {"(a > 0 || b > 0) || 10 / c > 1", zero, 1},
        {"((a < 0 && b > 0) && b == 0) && 10 % c > 1", zero, 0},
        {"(a < 0 && b > 0) || b == 0", zero, 1},
        {"!((a < 0 && b > 0) && 10 % c > 1)", zero, 1},
    };
    // In the first row a < 0 is false, which settles the inner && at 0, and that 0 settles the
    // outer && before 10 / c. In the row ending in || b == 0 the inner 0 settles nothing, so b ==
    // 0 runs and gives 1.
    for (const TruthCase &d : decided) {
        Outcome o = run(d.text, d.vals);
        EXPECT_EQ(o.rc, 0) << d.text;
        EXPECT_EQ(o.result, d.result) << d.text;
    }
    // A skipped right side is never bound: its element selection would fail.
    Resolver r;
    // This a is declared PV_UINT32, which is also the type a comparison yields, as
    // PrintsTheRootValue shows, and its bare value does skip the right side. The i32 values used
    // for a earlier did not. b is an empty array, so binding b[3] returns CU_EXPR_EINDEX and
    // proves that the right side was reached.
    r.var("a", PV_UINT32, 0).var("b", PV_INT32_ARRAY, 1);
    std::vector<Val> vals = {Val::u32(0), Val::array(PV_INT32_ARRAY, {})};
    EXPECT_EQ(run("a && b[3] > 1", vals, &r).rc, 0);
    vals[0] = Val::u32(1);
    EXPECT_EQ(run("a && b[3] > 1", vals, &r).rc, CU_EXPR_EINDEX);
    EXPECT_EQ(run("a || b[3] > 1", vals, &r).rc, 0);
}

TEST(ExprEval, EventExpressionOverCurrentAndPreviousValues) {
    Resolver r;
    r.var("x", PV_INT32, 0).var("x@P", PV_INT32, 1);
    // The expression is true just on the crossing of 90: 80 to 95 fires, 95 to 95 does not because
    // the earlier value was already above, and 90 itself is not above 90.
    const struct {
        int32_t now, before;
        int fires;
    } cases[] = {{95, 80, 1}, {95, 90, 1}, {95, 95, 0}, {80, 80, 0}, {90, 50, 0}};
    for (const auto &c : cases) {
        Outcome out = run("x > 90 && x@P <= 90", {Val::i32(c.now), Val::i32(c.before)}, &r,
                          CU_EXPR_OPT_AT_IN_NAMES);
        EXPECT_EQ(out.rc, 0);
        EXPECT_EQ(out.result, c.fires) << c.now << " " << c.before;
    }
}

TEST(ExprEval, ElementsAndSubscripts) {
    Resolver r;
    r.var("sd", PV_SD_PTR, 0)
        .var("arr", PV_INT32_ARRAY, 1)
        .var("sarr", PV_CHAR_PTR_ARRAY, 2)
        .var("sdarr", PV_SD_PTR_ARRAY, 3)
        .var("i", PV_INT32, 4);
    // The last argument is the position inside the structured value. sd holds three entries, so
    // missing at position 5 has nothing to read, and wrong declares a string at position 0, where
    // an int32 sits. Both end in CU_EXPR_EELEMENT, so the stored type is checked against the
    // declared one.
    r.element(0, "n", PV_INT32, 0)
        .element(0, "name", PV_CHAR_PTR, 1)
        .element(0, "list", PV_INT64_ARRAY, 2)
        .element(0, "missing", PV_INT32, 5)
        .element(0, "wrong", PV_CHAR_PTR, 0);
    r.element(3, "v", PV_UINT32, 1);
    Val sd = Val::sd({Val::i32(42), Val::s("node7"),
                      Val::array(PV_INT64_ARRAY, {Val::i64(-1), Val::i64(1ll << 40)})});
    Val arr = Val::array(PV_INT32_ARRAY,
                         {Val::i32(10), Val::i32(11), Val::i32(12), Val::i32(13), Val::i32(14)});
    Val sarr = Val::array(PV_CHAR_PTR_ARRAY, {Val::s("zero"), Val::s("one")});
    Val sdarr = Val::array(PV_SD_PTR_ARRAY, {Val::sd({Val::i32(1), Val::u32(100)}),
                                             Val::sd({Val::i32(2), Val::u32(200)})});
    auto vals = [&](int32_t i) { return std::vector<Val>{sd, arr, sarr, sdarr, Val::i32(i)}; };
    // Indexes count from 0, so arr[4] is the last of five and arr[5] fails. The second entry of
    // sd.list is 1 << 40, written as 1099511627776. The indexes -1 and 4294967295 both fail;
    // neither wraps round to an element. An index past an array of structured values has its own
    // code, CU_EXPR_ESDINDEX.
    const struct {
        const char *text;
        int32_t i;
        int rc;
        int result;
    } cases[] = {
        {"sd.n == 42", 0, 0, 1},
        {"sd.name == 'node7'", 0, 0, 1},
        {"(sd.list)[1] == 1099511627776", 0, 0, 1},
        {"(sd.list)[0] < 0", 0, 0, 1},
        {"(sd.list)[2] < 0", 0, CU_EXPR_EINDEX, -1},
        {"sd.missing == 0", 0, CU_EXPR_EELEMENT, -1},
        {"sd.wrong == 'x'", 0, CU_EXPR_EELEMENT, -1},
        {"arr[4] == 14", 0, 0, 1},
        {"arr[5] == 14", 0, CU_EXPR_EINDEX, -1},
        {"arr[i] == 13", 3, 0, 1},
        {"arr[i] == 13", 5, CU_EXPR_EINDEX, -1},
        {"arr[i] == 13", -1, CU_EXPR_EINDEX, -1},
        {"arr[i + 1] == 11", 0, 0, 1},
        {"sarr[1] == 'one'", 0, 0, 1},
        {"sarr[i] == 'zero'", 0, 0, 1},
        {"sarr[i] == 'zero'", 2, CU_EXPR_EINDEX, -1},
        {"sdarr[1].v == 200", 0, 0, 1},
        {"sdarr[2].v == 200", 0, CU_EXPR_ESDINDEX, -1},
        {"arr[-1] == 1", 0, CU_EXPR_EINDEX, -1},
        {"arr[4294967295] == 1", 0, CU_EXPR_EINDEX, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Outcome out = run(c.text, vals(c.i), &r);
        EXPECT_EQ(out.rc, c.rc);
        EXPECT_EQ(out.result, c.result);
    }
}

TEST(ExprEval, NullAndAbsentValuesReadAsEmpty) {
    Resolver r;
    r.var("s", PV_CHAR_PTR, 0).var("arr", PV_INT32_ARRAY, 1).var("b", PV_BINARY_PTR, 2);
    // An absent string or binary equals the empty literal, but an absent array has no elements, so
    // even index 0 is out of range.
    std::vector<Val> vals = {Val::absent(PV_CHAR_PTR), Val::absent(PV_INT32_ARRAY),
                             Val::absent(PV_BINARY_PTR)};
    EXPECT_EQ(run("s == ''", vals, &r).result, 1);
    EXPECT_EQ(run("b == ''", vals, &r).result, 1);
    EXPECT_EQ(run("arr[0] == 0", vals, &r).rc, CU_EXPR_EINDEX);
}

// The driver's checks, in order, and what they leave alone.
TEST(ExprEval, DriverChecks) {
    Resolver r;
    r.var("a", PV_INT32, 0).var("b", PV_INT32, 1);
    cu_compiled_expr_t e = nullptr;
    ASSERT_EQ(cu_comp_expr_1("a < b", 0, Resolver::callback, &r, &e), 0);
    ProtocolValues v({Val::i32(1), Val::i32(2)});
    // Evaluation yields 0 or 1, so finding 77 after the six refused calls shows that none of them
    // wrote the result.
    int result = 77;
    EXPECT_EQ(cu_exec_expr_1(e, 0x2, v.data(), 2, &result), 9);
    EXPECT_EQ(cu_exec_expr_1(e, 0x40, v.data(), 2, &result), 9);
    cu_mem_funcs_t missing = {malloc, free, nullptr};
    EXPECT_EQ(cu_exec_expr_1(e, CU_EXPR_OPT_MEM_FUNCS, v.data(), 2, &result, &missing), 10);
    EXPECT_EQ(cu_exec_expr_1(nullptr, 0, v.data(), 2, &result), 11);
    EXPECT_EQ(cu_exec_expr_1(e, 0, v.data(), 1, &result), 12);
    EXPECT_EQ(cu_exec_expr_1(e, CU_EXPR_OPT_CLIENT_LAYOUT, v.data(), 2, &result), 14);
    EXPECT_EQ(result, 77);
    EXPECT_EQ(cu_exec_expr_1(e, CU_EXPR_OPT_MEM_FUNCS, v.data(), 2, &result, CountingMem::funcs()),
              0);
    EXPECT_EQ(result, 1);
    // No error record is touched by evaluation.
    cu_error_t *err = nullptr;
    cu_get_error_1(&err);
    EXPECT_EQ(err->cu_error_id, 0);
    cu_rel_error_1(err);
    cu_free_expr_1(e, 0);
}

TEST(ExprEval, OverridesReplaceVariables) {
    Resolver r;
    r.var("a", PV_INT32, 0).var("s", PV_CHAR_PTR, 1);
    for (bool client : {false, true}) {
        SCOPED_TRACE(client ? "client" : "protocol");
        uint32_t layout = client ? CU_EXPR_OPT_CLIENT_LAYOUT : 0;
        cu_compiled_expr_t e = nullptr;
        ASSERT_EQ(cu_comp_expr_1("a == 7 && s == 'sub'", layout, Resolver::callback, &r, &e), 0);
        // Positions 0 and 1 hold values that make the expression false, so a result of 1 proves
        // that the overrides took effect. Positions 3 and 4 hold the replacements.
        std::vector<Val> vals = {Val::i32(1), Val::s("other"), Val::i32(0), Val::i32(7),
                                 Val::s("sub")};
        ClientValues cv(vals);
        ProtocolValues pv(vals);
        const void *data = client ? static_cast<const void *>(cv.data()) : pv.data();
        const char *base = client ? nullptr : pv.base();
        int32_t local = 7;
        char name[] = "sub";
        // Entry k of the map replaces the variable numbered k: a reads position 3, which is 7, and
        // s reads position 4, which is 'sub'.
        cu_variable_override_t map[2] = {{3, nullptr}, {4, nullptr}};
        int result = -1;
        EXPECT_EQ(cu_exec_expr_1(e, layout | CU_EXPR_OPT_BASE | CU_EXPR_OPT_OVERRIDES, data, 5,
                                 &result, base, map),
                  0);
        EXPECT_EQ(result, 1);
        // A negative mapped_id takes p_value as the value itself.
        cu_variable_override_t direct[2] = {{-1, &local}, {-1, name}};
        EXPECT_EQ(cu_exec_expr_1(e, layout | CU_EXPR_OPT_BASE | CU_EXPR_OPT_OVERRIDES, data, 5,
                                 &result, base, direct),
                  0);
        EXPECT_EQ(result, 1);
        // The pointer is followed at each run, so changing local alone turns the result to 0 with
        // the same map and compiled block.
        local = 8;
        EXPECT_EQ(cu_exec_expr_1(e, layout | CU_EXPR_OPT_BASE | CU_EXPR_OPT_OVERRIDES, data, 5,
                                 &result, base, direct),
                  0);
        EXPECT_EQ(result, 0);
        // A mapping outside the values given is refused.
        cu_variable_override_t beyond[2] = {{5, nullptr}, {4, nullptr}};
        result = 55;
        EXPECT_EQ(cu_exec_expr_1(e, layout | CU_EXPR_OPT_BASE | CU_EXPR_OPT_OVERRIDES, data, 5,
                                 &result, base, beyond),
                  CU_EXPR_EVALUES);
        EXPECT_EQ(result, 55);
        cu_free_expr_1(e, 0);
    }
}

TEST(ExprEval, ProtocolOffsetsCountFromTheBase) {
    Resolver r;
    r.var("s", PV_CHAR_PTR, 0);
    cu_compiled_expr_t e = nullptr;
    ASSERT_EQ(cu_comp_expr_1("s == 'hello'", 0, Resolver::callback, &r, &e), 0);
    char area[64] = {};
    std::memcpy(area + 40, "hello", 6);
    // The shift binds before the |, giving 0x0000000800000028: the low 32 bits are the offset 40
    // from area, where the text was copied, and the high 32 bits hold 8.
    uint64_t slot = 40 | uint64_t{8} << 32;
    int result = -1;
    EXPECT_EQ(cu_exec_expr_1(e, CU_EXPR_OPT_BASE, &slot, 1, &result, area), 0);
    EXPECT_EQ(result, 1);
    // Changes the text in place and reuses the block and slot, so the string has to be read at
    // each execution.
    std::memcpy(area + 40, "hellO", 6);
    EXPECT_EQ(cu_exec_expr_1(e, CU_EXPR_OPT_BASE, &slot, 1, &result, area), 0);
    EXPECT_EQ(result, 0);
    cu_free_expr_1(e, 0);
}

// A failure after lists were built frees every list a node still holds,
// whichever way the evaluation runs.
TEST(ExprEval, AFailureFreesTheListsBuiltSoFar) {
    Resolver r;
    r.var("a", PV_INT32, 0).var("b", PV_INT32, 1).var("c", PV_INT32, 2);
    // c is 0, so 1 / c or c % c fails inside the second list, after {a, b} was built. In the last
    // text a > 0 is true for a = 1 and does not skip the lists.
    const char *texts[] = {"{a, b} == {a, 1 / c}", "{a, b} == {a, 1 / c} || a > 0",
                           "a > 0 && {a, b} == {b, c % c}"};
    for (const char *text : texts) {
        for (bool walk : {false, true}) {
            SCOPED_TRACE(std::string(text) + (walk ? " walked" : ""));
            cu_compiled_expr_t e = nullptr;
            ASSERT_EQ(cu_comp_expr_1(text, CU_EXPR_OPT_CLIENT_LAYOUT, Resolver::callback, &r, &e),
                      0);
            // Clearing plan makes the evaluation take its other route, so both routes have to
            // release what they built.
            if (walk) e->plan = 0;
            ClientValues v({Val::i32(1), Val::i32(2), Val::i32(0)});
            CountingMem::reset();
            int result = -1;
            EXPECT_EQ(cu_exec_expr_1(e, CU_EXPR_OPT_CLIENT_LAYOUT | CU_EXPR_OPT_MEM_FUNCS, v.data(),
                                     3, &result, CountingMem::funcs()),
                      CU_EXPR_EDIVZERO);
            EXPECT_EQ(result, -1);
            // Without this check the comparison of frees and allocations would also hold at 0 and
            // 0, proving nothing.
            EXPECT_GT(CountingMem::allocations, 0);
            EXPECT_EQ(CountingMem::frees, CountingMem::allocations);
            cu_free_expr_1(e, 0);
        }
    }
}

// General operators read their operands through the nodes, also where a
// shortcut computed the operand, and also after probing has used the nodes.
TEST(ExprEval, GeneralOperatorsOverShortcutsAfterProbing) {
    Resolver r;
    r.var("a", PV_INT32, 0).var("b", PV_FLOAT64, 1).var("s", PV_CHAR_PTR, 2);
    // vals stays empty, as the values come from the list below: a = 4, b = 1.5, s = 'xyz'. (4 + 1)
    // % 3 is 2; -(4 * 2) is -8, below -7; 1.5 / 2 is 0.75, above 0.5, and negated gives 0; (4 - 4)
    // | 1 is 1; 4 - 5 is -1, whose complement is 0.
    const TruthCase cases[] = {
        {"(a + 1) % 3 == 2", {}, 1},
        {"-(a * 2) < -7", {}, 1},
        {"!(b / 2 > 0.5)", {}, 0},
        {"s == 'xyz' && ((a - 4) | 1) == 1", {}, 1},
        {"~(a - 5) == 0 || s != 'xyz'", {}, 1},
    };
    for (const TruthCase &c : cases) {
        SCOPED_TRACE(c.text);
        cu_compiled_expr_t e = nullptr;
        ASSERT_EQ(cu_comp_expr_1(c.text, CU_EXPR_OPT_CLIENT_LAYOUT, Resolver::callback, &r, &e), 0);
        ClientValues v({Val::i32(4), Val::f64(1.5), Val::s("xyz")});
        // The second round executes the block after all three variables were probed, so a value or
        // flag that a probe left in a node could change the result there.
        for (int round = 0; round < 2; ++round) {
            int result = -1;
            EXPECT_EQ(cu_exec_expr_1(e, CU_EXPR_OPT_CLIENT_LAYOUT, v.data(), 3, &result), 0);
            EXPECT_EQ(result, c.result);
            for (pv_uint32_t var = 0; var < 3; ++var) {
                cu_probe_result_t *list = nullptr;
                ASSERT_EQ(cu_probe_expr_1(e, CU_EXPR_OPT_CLIENT_LAYOUT, var, &list), 0);
                std::free(list);
            }
        }
        cu_free_expr_1(e, 0);
    }
}

TEST(ExprEval, PrintsTheRootValue) {
    Resolver r;
    r.var("a", PV_INT32, 0).var("d", PV_FLOAT64, 1).var("l", PV_UINT64, 2);
    // A comparison yields PV_UINT32. UINT64_MAX + 1 wraps to 0 and is printed with 16 hex digits,
    // while 32-bit types get 8 and floating values none.
    const struct {
        const char *text;
        const char *printed;
    } cases[] = {
        {"a > 1", "result = 1 0x00000001 (PV_UINT32)\n"},
        {"a - 3", "result = -1 0xffffffff (PV_INT32)\n"},
        {"d * 2", "result = 5.000000 (PV_FLOAT64)\n"},
        {"l + 1", "result = 0 0x0000000000000000 (PV_UINT64)\n"},
    };
    for (const auto &c : cases) {
        cu_compiled_expr_t e = nullptr;
        ASSERT_EQ(cu_comp_expr_1(c.text, CU_EXPR_OPT_CLIENT_LAYOUT, Resolver::callback, &r, &e), 0);
        ClientValues v({Val::i32(2), Val::f64(2.5), Val::u64(UINT64_MAX)});
        int result = -1;
        testing::internal::CaptureStdout();
        EXPECT_EQ(cu_exec_expr_1(e, CU_EXPR_OPT_CLIENT_LAYOUT | CU_EXPR_OPT_PRINT_RESULT, v.data(),
                                 3, &result),
                  0);
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        cu_free_expr_1(e, 0);
    }
}

// Scalar evaluation allocates nothing, and a compiled block is reused.
TEST(ExprEval, ScalarEvaluationAllocatesNothing) {
    Resolver r;
    r.var("a", PV_INT32, 0).var("b", PV_FLOAT64, 1).var("s", PV_CHAR_PTR, 2);
    cu_compiled_expr_t e = nullptr;
    ASSERT_EQ(cu_comp_expr_1("a * 2 + b / 3 > 10 && s =~ '^n' && s LIKE 'n%'",
                             CU_EXPR_OPT_CLIENT_LAYOUT, Resolver::callback, &r, &e),
              0);
    CountingMem::reset();
    for (int n = 0; n < 100; ++n) {
        ClientValues v({Val::i32(n), Val::f64(1.5), Val::s("node")});
        int result = -1;
        ASSERT_EQ(cu_exec_expr_1(e, CU_EXPR_OPT_CLIENT_LAYOUT | CU_EXPR_OPT_MEM_FUNCS, v.data(), 3,
                                 &result, CountingMem::funcs()),
                  0);
        // b / 3 is 0.5, so n = 4 gives 8.5 and n = 5 gives 10.5: the result changes from 0 to 1
        // within the loop. From then on the regular expression and the LIKE match run too, and
        // they must not allocate either.
        EXPECT_EQ(result, n * 2 + 0.5 > 10 ? 1 : 0);
    }
    EXPECT_EQ(CountingMem::allocations, 0);
    cu_free_expr_1(e, 0);
}

}  // namespace
