// Reading and writing numeric values of the six numeric types, with the one
// conversion rule every numeric operator follows.
#ifndef PV_UTILS_EXPR_VALUE_H
#define PV_UTILS_EXPR_VALUE_H

#include <cstring>
#include <type_traits>

#include "expr_internal.h"

namespace pv::cu::expr {

template <class T>
inline T read_raw(const void *p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template <class T>
inline void write_raw(void *p, T v) {
    std::memcpy(p, &v, sizeof(T));
}

// Floating to integer: truncation toward zero; what does not fit the signed
// width (NaN, infinities, too large) becomes its most negative value.
template <class F>
inline int32_t trunc_i32(F f) {
    if (!(f > F(-2147483649.0) && f < F(2147483648.0))) return INT32_MIN;
    return static_cast<int32_t>(f);
}
template <class F>
inline int64_t trunc_i64(F f) {
    if (!(f >= F(-9223372036854775808.0) && f < F(9223372036854775808.0))) return INT64_MIN;
    return static_cast<int64_t>(f);
}
// Values from 0 up to below 2^64 convert exactly; negative ones as their
// 64-bit signed truncation (so -1.0 gives all ones, as it does for the 32-bit
// case); NaN, infinities and the rest as the most negative 64-bit value.
template <class F>
inline uint64_t trunc_u64(F f) {
    if (f >= F(0.0) && f < F(18446744073709551616.0)) return static_cast<uint64_t>(f);
    return static_cast<uint64_t>(trunc_i64(f));
}

template <class T, class S>
inline T convert(S v) {
    if constexpr (std::is_floating_point_v<S> && std::is_integral_v<T>) {
        if constexpr (std::is_same_v<T, int32_t>) return trunc_i32(v);
        if constexpr (std::is_same_v<T, uint32_t>) return static_cast<uint32_t>(trunc_i64(v));
        if constexpr (std::is_same_v<T, int64_t>) return trunc_i64(v);
        if constexpr (std::is_same_v<T, uint64_t>) return trunc_u64(v);
    } else {
        return static_cast<T>(v);
    }
}

// The value at p, of numeric type `type`, converted to T.
template <class T>
inline T load_as(uint32_t type, const void *p) {
    switch (type) {
        case PV_INT32:
            return convert<T>(read_raw<int32_t>(p));
        case PV_UINT32:
            return convert<T>(read_raw<uint32_t>(p));
        case PV_INT64:
            return convert<T>(read_raw<int64_t>(p));
        case PV_UINT64:
            return convert<T>(read_raw<uint64_t>(p));
        case PV_FLOAT32:
            return convert<T>(read_raw<float>(p));
        case PV_FLOAT64:
            return convert<T>(read_raw<double>(p));
        default:
            return T{};
    }
}

template <class T>
inline T load(const node_t *n) {
    return load_as<T>(n->data_type, n->p_value);
}

// The common type of two numeric operands: the higher-ranked one.
inline uint32_t common_type(uint32_t a, uint32_t b) { return a > b ? a : b; }

// Calls f with a value of the C++ type of numeric type t.
template <class F>
inline void with_type(uint32_t t, F &&f) {
    switch (t) {
        case PV_INT32:
            f(int32_t{});
            break;
        case PV_UINT32:
            f(uint32_t{});
            break;
        case PV_INT64:
            f(int64_t{});
            break;
        case PV_UINT64:
            f(uint64_t{});
            break;
        case PV_FLOAT32:
            f(float{});
            break;
        case PV_FLOAT64:
            f(double{});
            break;
        default:
            break;
    }
}

// Two's complement arithmetic that wraps instead of overflowing.
template <class T>
inline T wrap_add(T a, T b) {
    if constexpr (std::is_integral_v<T>) {
        using U = std::make_unsigned_t<T>;
        return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
    } else {
        return a + b;
    }
}
template <class T>
inline T wrap_sub(T a, T b) {
    if constexpr (std::is_integral_v<T>) {
        using U = std::make_unsigned_t<T>;
        return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
    } else {
        return a - b;
    }
}
template <class T>
inline T wrap_mul(T a, T b) {
    if constexpr (std::is_integral_v<T>) {
        using U = std::make_unsigned_t<T>;
        // Promotion of a 32-bit unsigned to int must not overflow: widen first.
        using W = std::conditional_t<sizeof(U) < sizeof(unsigned), unsigned, U>;
        return static_cast<T>(
            static_cast<U>(static_cast<W>(static_cast<U>(a)) * static_cast<W>(static_cast<U>(b))));
    } else {
        return a * b;
    }
}
template <class T>
inline T wrap_neg(T a) {
    if constexpr (std::is_integral_v<T>) {
        using U = std::make_unsigned_t<T>;
        return static_cast<T>(U{0} - static_cast<U>(a));
    } else {
        return -a;
    }
}

// Truth of a numeric value: an integer that is not zero, a floating value
// that does not compare equal to 0.0 (so NaN is true and -0.0 false).
inline bool truth_of(uint32_t type, const void *value) {
    switch (type) {
        case PV_INT32:
        case PV_UINT32:
            return read_raw<uint32_t>(value) != 0;
        case PV_INT64:
        case PV_UINT64:
            return read_raw<uint64_t>(value) != 0;
        case PV_FLOAT32:
            return !(read_raw<float>(value) == 0.0f);
        case PV_FLOAT64:
            return !(read_raw<double>(value) == 0.0);
        case PV_NONE:
            return true;
        default:
            return false;
    }
}

}  // namespace pv::cu::expr

#endif
