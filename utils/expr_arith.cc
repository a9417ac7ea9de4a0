// Arithmetic operators: + - * / %, unary minus, and the numeric conversion
// between any two numeric types.
#include "expr_internal.h"
#include "expr_value.h"

namespace pv::cu::expr {

namespace {

bool both_numeric(const node_t *l, const node_t *r) {
    return is_numeric(l->data_type) && is_numeric(r->data_type);
}

// The divisor as it is stored, before any conversion.
bool is_zero(uint32_t type, const void *p) {
    switch (type) {
        case PV_INT32:
        case PV_UINT32:
            // Signed and unsigned integers share this test because zero has the same bits in both.
            // In the float cases below, negative zero compares equal to zero and so counts as a
            // zero divisor too.
            return read_raw<uint32_t>(p) == 0;
        case PV_INT64:
        case PV_UINT64:
            return read_raw<uint64_t>(p) == 0;
        case PV_FLOAT32:
            return read_raw<float>(p) == 0.0f;
        case PV_FLOAT64:
            return read_raw<double>(p) == 0.0;
        default:
            return false;
    }
}

// Loads both operands as the type common_type picks for the pair and writes op's answer in that
// type. A non-numeric operand gives return code 0 with result left unwritten.
template <class Op>
int arith(const node_t *l, const node_t *r, void *result, Op op) {
    if (!both_numeric(l, r)) return 0;
    with_type(common_type(l->data_type, r->data_type), [&](auto zero) {
        using T = decltype(zero);
        write_raw<T>(result, op(load<T>(l), load<T>(r)));
    });
    return 0;
}

}  // namespace

// A non-numeric source also returns 0 and leaves dst as it was, so the return code does not tell
// whether anything was written.
int do_arith_cast(uint32_t from, const void *src, uint32_t to, void *dst) {
    if (!is_numeric(from)) return 0;
    with_type(to, [&](auto zero) {
        using T = decltype(zero);
        write_raw<T>(dst, load_as<T>(from, src));
    });
    return 0;
}

int op_add(const node_t *l, const node_t *r, void *result) {
    return arith(l, r, result, [](auto a, auto b) { return wrap_add(a, b); });
}

int op_sub(const node_t *l, const node_t *r, void *result) {
    return arith(l, r, result, [](auto a, auto b) { return wrap_sub(a, b); });
}

int op_mult(const node_t *l, const node_t *r, void *result) {
    return arith(l, r, result, [](auto a, auto b) { return wrap_mul(a, b); });
}

int op_div(const node_t *l, const node_t *r, void *result) {
    if (!both_numeric(l, r)) return 0;
    // Floating-point divisors are tested as well, so 1.0 / 0.0 gives the error code, not infinity.
    // The result is not written in that case.
    if (is_zero(r->data_type, r->p_value)) return CU_EXPR_EDIVZERO;
    return arith(l, r, result, [](auto a, auto b) {
        using T = decltype(a);
        // For int32, -2147483648 / -1 would be 2147483648, which does not fit, and signed overflow
        // is undefined in C++. For other values negation equals the quotient: 7 / -1 is -7.
        if constexpr (std::is_signed_v<T> && std::is_integral_v<T>) {
            // The most negative value divided by -1 stays what it is.
            if (b == -1) return wrap_neg(a);
        }
        return static_cast<T>(a / b);
    });
}

int op_mod(const node_t *l, const node_t *r, void *result) {
    if (!is_integer(l->data_type) || !is_integer(r->data_type)) return 0;
    if (is_zero(r->data_type, r->p_value)) return CU_EXPR_EDIVZERO;
    return arith(l, r, result, [](auto a, auto b) {
        using T = decltype(a);
        // The lambda is instantiated for floating-point types too, where a % b would not compile,
        // so the choice has to be made at compile time.
        if constexpr (std::is_integral_v<T>) {
            if constexpr (std::is_signed_v<T>) {
                // The remainder by -1 is 0 for any a, while computing it for the most negative
                // value is undefined because the matching quotient overflows.
                if (b == -1) return T{0};
            }
            return static_cast<T>(a % b);
        } else {
            return T{};  // never reached: % takes integers only
        }
    });
}

// The operand is loaded before the result is written, so both may be the same storage;
// compile_unary relies on this to negate a constant in place.
int op_minus(const node_t *operand, void *result) {
    with_type(operand->data_type, [&](auto zero) {
        using T = decltype(zero);
        write_raw<T>(result, wrap_neg(load<T>(operand)));
    });
    return 0;
}

}  // namespace pv::cu::expr
