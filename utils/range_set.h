// Range sets of one numeric type: reading and writing their pairs, the
// merge step that decides how two ranges combine, and the ascending view of
// a range set in another type.
#ifndef PV_UTILS_RANGE_SET_H
#define PV_UTILS_RANGE_SET_H

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "expr_internal.h"
#include "expr_value.h"

namespace pv::cu::expr {

template <class T>
struct range_t {
    T lo;
    T hi;
};

// The type code of a C++ numeric type.
template <class T>
constexpr uint32_t type_code() {
    if constexpr (std::is_same_v<T, int32_t>) return PV_INT32;
    if constexpr (std::is_same_v<T, uint32_t>) return PV_UINT32;
    if constexpr (std::is_same_v<T, int64_t>) return PV_INT64;
    if constexpr (std::is_same_v<T, uint64_t>) return PV_UINT64;
    if constexpr (std::is_same_v<T, float>) return PV_FLOAT32;
    if constexpr (std::is_same_v<T, double>) return PV_FLOAT64;
    return 0;
}

template <class T>
inline T get_at(const pv_array_t *a, uint32_t i) {
    return read_raw<T>(&a->elements[i]);
}

// Writes the whole 8-byte element, so the unused half of a 32-bit one is 0.
template <class T>
inline void set_at(pv_array_t *a, uint32_t i, T v) {
    pv_value_t cell{};
    write_raw<T>(&cell, v);
    std::memcpy(&a->elements[i], &cell, sizeof(cell));
}

template <class T>
inline range_t<T> pair_at(const pv_array_t *a, uint32_t k) {
    return {get_at<T>(a, 2 * k), get_at<T>(a, 2 * k + 1)};
}

template <class T>
inline void put_pair(pv_array_t *a, uint32_t k, range_t<T> p) {
    set_at<T>(a, 2 * k, p.lo);
    set_at<T>(a, 2 * k + 1, p.hi);
}

// A floating value is whole when it equals its truncation, in double
// precision (NaN is not whole, infinities are).
template <class T>
inline bool whole(T x) {
    double d = static_cast<double>(x);
    return d == std::trunc(d);
}
template <class T>
inline T floor_of(T x) {
    return static_cast<T>(std::floor(static_cast<double>(x)));
}
template <class T>
inline T ceil_of(T x) {
    return static_cast<T>(std::ceil(static_cast<double>(x)));
}

// How a range N being added combines with a range S already in place.
enum step_t {
    N_BELOW,  // N lies below S
    S_BELOW,  // S lies below N
    JOIN_N,   // they join and N reaches beyond S: S is used up
    JOIN_S,   // they join and S reaches at least as far: N is used up
    CUT_S,    // floating: N reaches beyond S, a single value that is not whole
              // inside N: N is cut around it
    CUT_N,    // floating: N is a single value that is not whole inside S: S
              // is cut around it
};

// Integer ranges touch when one ends just below the other begins (a range
// ending at the largest value lies below nothing). Floating ranges touch
// when both tested ends are whole and one apart; ranges with other ends only
// when they overlap.
template <class T>
inline step_t merge_step(T nl, T nh, T sl, T sh) {
    if constexpr (std::is_integral_v<T>) {
        constexpr T top = std::numeric_limits<T>::max();
        if (nh != top && static_cast<T>(nh + 1) < sl) return N_BELOW;
        if (sh != top && static_cast<T>(sh + 1) < nl) return S_BELOW;
        return nh > sh ? JOIN_N : JOIN_S;
    } else {
        const bool w = whole(nh) && whole(sl);
        if (w ? static_cast<T>(nh + T(1)) < sl : nh < sl) return N_BELOW;
        if (w ? static_cast<T>(sh + T(1)) < nl : sh < nl) return S_BELOW;
        if (nh > sh) return sl > nl && sl == sh && !whole(sl) ? CUT_S : JOIN_N;
        return nl > sl && nl == nh && !whole(nl) ? CUT_N : JOIN_S;
    }
}

// The pairs of a range set of type S as pairs of T, in ascending order of T.
// A signed set seen in an unsigned type changes order: its negative values
// become the largest, and a range across zero becomes two. The view yields
// the non-negative part first, then the negative ranges, then the negative
// part of the range across zero; every other conversion keeps the order.
template <class S, class T>
class view_t {
    static constexpr bool split = std::is_integral_v<S> && std::is_signed_v<S> &&
                                  std::is_integral_v<T> && std::is_unsigned_v<T>;

  public:
    explicit view_t(const pv_array_t *a) : a_(a), np_(a->element_count / 2) {
        if constexpr (split) {
            uint32_t lo = 0;
            uint32_t hi = np_;
            while (lo < hi) {
                uint32_t mid = lo + (hi - lo) / 2;
                if (get_at<S>(a, 2 * mid + 1) < 0) {
                    lo = mid + 1;
                } else {
                    hi = mid;
                }
            }
            j_ = lo;
            cross_ = j_ < np_ && get_at<S>(a, 2 * j_) < 0;
        }
    }

    bool empty() const { return np_ == 0; }
    void reset() {
        phase_ = 0;
        k_ = 0;
    }

    bool next(T &lo, T &hi) {
        if constexpr (!split) {
            if (k_ >= np_) return false;
            take(k_++, lo, hi);
            return true;
        } else {
            switch (phase_) {
                case 0:
                    phase_ = 1;
                    k_ = j_;
                    if (cross_) {
                        lo = 0;
                        hi = convert<T>(get_at<S>(a_, 2 * j_ + 1));
                        k_ = j_ + 1;
                        return true;
                    }
                    [[fallthrough]];
                case 1:
                    if (k_ < np_) {
                        take(k_++, lo, hi);
                        return true;
                    }
                    phase_ = 2;
                    k_ = 0;
                    [[fallthrough]];
                case 2:
                    if (k_ < j_) {
                        take(k_++, lo, hi);
                        return true;
                    }
                    phase_ = 3;
                    [[fallthrough]];
                case 3:
                    phase_ = 4;
                    if (cross_) {
                        lo = convert<T>(get_at<S>(a_, 2 * j_));
                        hi = std::numeric_limits<T>::max();
                        return true;
                    }
                    [[fallthrough]];
                default:
                    return false;
            }
        }
    }

  private:
    void take(uint32_t k, T &lo, T &hi) const {
        lo = convert<T>(get_at<S>(a_, 2 * k));
        hi = convert<T>(get_at<S>(a_, 2 * k + 1));
    }

    const pv_array_t *a_;
    uint32_t np_;
    uint32_t k_ = 0;
    uint32_t phase_ = 0;
    uint32_t j_ = 0;
    bool cross_ = false;
};

// Calls f(T{}, S{}) for the result type t and an operand type s of no
// higher rank: every union converts its operands up to the result type.
template <class F>
void with_up(uint32_t t, uint32_t s, F &&f) {
    with_type(t, [&](auto tz) {
        using T = decltype(tz);
        with_type(s, [&](auto sz) {
            using S = decltype(sz);
            if constexpr (type_code<S>() <= type_code<T>()) f(T{}, S{});
        });
    });
}

template <class F>
void with_up2(uint32_t t, uint32_t s1, uint32_t s2, F &&f) {
    with_up(t, s1, [&](auto tz, auto s1z) {
        using T = decltype(tz);
        using S1 = decltype(s1z);
        with_type(s2, [&](auto s2z) {
            using S2 = decltype(s2z);
            if constexpr (type_code<S2>() <= type_code<T>()) f(T{}, S1{}, S2{});
        });
    });
}

}  // namespace pv::cu::expr

#endif
