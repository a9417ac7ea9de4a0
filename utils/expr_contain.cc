// Equality of arrays and range sets, and the containment operators:
// contains-any (IN, NOT IN) and contains-all.
//
// Range sets are compared run by run, never value by value: the values of a
// pair are described by its first value and its count, so a set covering
// 2^64 values costs as much as one covering a few. Numbers are compared in
// the common type of the two operands, as every numeric operator does; a
// signed range set seen in an unsigned common type is walked through its
// ascending view (range_set.h), so its ranges stay in order.
#include <cmath>
#include <limits>

#include "expr_items.h"
#include "expr_value.h"
#include "range_set.h"

namespace pv::cu::expr {

namespace {

void write_bool(void *result, bool v) { write_raw<uint32_t>(result, v ? 1u : 0u); }

uint32_t elem_type(const node_t *n) { return element_type(n->data_type); }

// Whether two values, of types xt and yt, are equal: numbers in their
// common type, strings, binaries and handles of one type by their rules.
bool values_equal(const void *x, uint32_t xt, const void *y, uint32_t yt) {
    if (is_numeric(xt) && is_numeric(yt)) {
        bool eq = false;
        with_type(common_type(xt, yt), [&](auto zero) {
            using C = decltype(zero);
            eq = load_as<C>(xt, x) == load_as<C>(yt, y);
        });
        return eq;
    }
    return xt == yt && is_item_type(xt) && items_equal(xt, x, y);
}

// Whether some element of a (element type et) equals x (type xt).
template <bool Client>
bool contains(const void *x, uint32_t xt, const pv_array_t *a, uint32_t et) {
    const uint32_t n = a->element_count;
    if (is_numeric(xt)) {
        if (!is_numeric(et)) return false;
        bool found = false;
        with_type(common_type(xt, et), [&](auto cz) {
            using C = decltype(cz);
            const C v = load_as<C>(xt, x);
            with_type(et, [&](auto ez) {
                using E = decltype(ez);
                for (uint32_t i = 0; i < n && !found; ++i) {
                    found = v == convert<C>(read_raw<E>(&a->elements[i]));
                }
            });
        });
        return found;
    }
    if (!is_item_type(xt) || xt != et) return false;
    for (uint32_t i = 0; i < n; ++i) {
        if (items_equal(xt, x, item<Client>(&a->elements[i], a, et))) return true;
    }
    return false;
}

// The higher-ranked of two numeric C++ types: the common type.
template <class A, class B>
using common_t = std::conditional_t<(type_code<A>() >= type_code<B>()), A, B>;

// Calls f(C{}, S{}) with the common type of the types a and s, and s.
template <class F>
void with_common(uint32_t a, uint32_t s, F &&f) {
    with_up(common_type(a, s), s, f);
}

// Range-set enumeration in runs. The values of a pair are low, low + 1, ...
// up to the first value not below high; for floating types each step is
// taken in the element type, and where a step no longer changes the value
// (beyond 2^24 in single, 2^53 in double precision) the value repeats
// forever. A run is one of: the integers a, a + 1, ... (as the common type
// converts them); floating values s, s + 1, ... that the element type holds
// exactly (s not whole); one value repeated.
using i128 = __int128;
using u128 = unsigned __int128;

struct run_t {
    enum kind_t { INTS, STEPS, SAME } kind = SAME;
    i128 a = 0;         // INTS: the first value
    long double v = 0;  // STEPS: the first value; SAME: the value
    u128 n = 0;         // values in the run
    bool forever = false;
};

run_t same(long double v, bool forever) {
    run_t r;
    r.kind = run_t::SAME;
    r.v = v;
    r.n = 1;
    r.forever = forever;
    return r;
}

template <class S>
class int_runs {
  public:
    explicit int_runs(const pv_array_t *a) : a_(a), np_(a->element_count / 2) {}
    bool next(run_t &out) {
        if (k_ >= np_) return false;
        range_t<S> p = pair_at<S>(a_, k_++);
        out = run_t{};
        out.kind = run_t::INTS;
        out.a = p.lo;
        out.n = p.lo <= p.hi ? static_cast<u128>(static_cast<i128>(p.hi) - p.lo) + 1 : 1;
        return true;
    }

  private:
    const pv_array_t *a_;
    uint32_t np_;
    uint32_t k_ = 0;
};

template <class F>
class float_runs {
  public:
    explicit float_runs(const pv_array_t *a) : a_(a), np_(a->element_count / 2) {}
    bool next(run_t &out) {
        if (pending_) {
            out = held_;
            pending_ = false;
            return true;
        }
        if (!in_pair_) {
            if (k_ >= np_) return false;
            range_t<F> p = pair_at<F>(a_, k_++);
            v_ = p.lo;
            hi_ = p.hi;
            in_pair_ = true;
        }
        step(out);
        return true;
    }

  private:
    static run_t steps(F v, uint64_t n) {
        run_t r;
        if (whole(v)) {
            r.kind = run_t::INTS;
            r.a = static_cast<i128>(static_cast<long double>(v));
        } else {
            r.kind = run_t::STEPS;
            r.v = v;
        }
        r.n = n;
        return r;
    }

    // One stretch of the pair from v_: where adding 1 is exact, all of it at
    // once; elsewhere one value.
    void step(run_t &out) {
        constexpr int P = std::numeric_limits<F>::digits;
        const F v = v_;
        if (!(v < hi_)) {
            out = same(v, false);
            in_pair_ = false;
            return;
        }
        if (std::isinf(v)) {
            out = same(v, true);
            in_pair_ = false;
            return;
        }
        // g: the exponent of v's lowest set bit, at most 0; v + k is exact
        // while it stays within L = 2^(P + g).
        int g = 0;
        if (v != 0) {
            int ex = 0;
            long double m = std::frexp(std::fabs(static_cast<long double>(v)), &ex);
            auto bits = static_cast<uint64_t>(std::ldexp(m, P));
            int low = ex - P + __builtin_ctzll(bits);
            if (low < 0) g = low;
        }
        const long double L = std::ldexp(1.0L, P + g);
        const long double lv = v;
        if (lv < -L || lv > L) {
            const F nx = static_cast<F>(v + F(1));
            if (nx == v) {
                out = same(v, true);
                in_pair_ = false;
                return;
            }
            out = same(v, false);
            v_ = nx;
            return;
        }
        const auto kmax = static_cast<uint64_t>(std::floor(L - lv));
        const long double lh = hi_;
        uint64_t khi = UINT64_MAX;
        if (lh <= L) {
            khi = static_cast<uint64_t>(std::ceil(lh - lv));
            while (khi > 1 && lv + static_cast<long double>(khi - 1) >= lh) --khi;
            while (lv + static_cast<long double>(khi) < lh) ++khi;
        }
        if (khi <= kmax) {
            out = steps(v, khi + 1);
            in_pair_ = false;
            return;
        }
        const F last = static_cast<F>(lv + static_cast<long double>(kmax));
        const F nx = static_cast<F>(last + F(1));
        if (nx == last) {
            in_pair_ = false;
            if (kmax == 0) {
                out = same(last, true);
                return;
            }
            out = steps(v, kmax);
            held_ = same(last, true);
            pending_ = true;
            return;
        }
        out = steps(v, kmax + 1);
        v_ = nx;
    }

    const pv_array_t *a_;
    uint32_t np_;
    uint32_t k_ = 0;
    bool in_pair_ = false;
    F v_{};
    F hi_{};
    bool pending_ = false;
    run_t held_;
};

template <class S>
using runs_of = std::conditional_t<std::is_integral_v<S>, int_runs<S>, float_runs<S>>;

// Whether the first m values of two runs are equal in the common type C.
template <class C>
bool runs_agree(const run_t &x, const run_t &y, u128 m) {
    if constexpr (std::is_integral_v<C>) {
        return static_cast<C>(x.a) == static_cast<C>(y.a);
    } else {
        auto fl = [](i128 a) { return static_cast<long double>(static_cast<C>(a)); };
        const run_t &p = x.kind <= y.kind ? x : y;  // INTS, then STEPS, then SAME
        const run_t &q = x.kind <= y.kind ? y : x;
        if (p.kind == run_t::INTS && q.kind == run_t::INTS) {
            if (p.a == q.a) return true;
            const i128 lo = p.a < q.a ? p.a : q.a;
            const i128 hi = p.a < q.a ? q.a : p.a;
            return fl(lo) == fl(hi + static_cast<i128>(m - 1));
        }
        if (p.kind == run_t::INTS && q.kind == run_t::STEPS)
            return false;  // whole never meets non-whole
        if (p.kind == run_t::INTS)
            return fl(p.a) == q.v && fl(p.a + static_cast<i128>(m - 1)) == q.v;
        if (p.kind == run_t::STEPS && q.kind == run_t::STEPS) return p.v == q.v;
        if (p.kind == run_t::STEPS) return m == 1 && p.v == q.v;
        return p.v == q.v;
    }
}

void advance(run_t &r, u128 m) {
    if (r.forever) return;
    r.n -= m;
    if (r.kind == run_t::INTS) r.a += static_cast<i128>(m);
    if (r.kind == run_t::STEPS) r.v += static_cast<long double>(m);
}

template <class S1, class S2>
bool sets_equal(const pv_array_t *r1, const pv_array_t *r2) {
    using C = common_t<S1, S2>;
    runs_of<S1> g1(r1);
    runs_of<S2> g2(r2);
    run_t x;
    run_t y;
    bool hx = g1.next(x);
    bool hy = g2.next(y);
    while (hx && hy) {
        // Two values repeating forever: the walks agree from here on when the
        // values do.
        if (x.forever && y.forever) return runs_agree<C>(x, y, 1);
        u128 m = x.forever ? y.n : y.forever ? x.n : (x.n < y.n ? x.n : y.n);
        if (!runs_agree<C>(x, y, m)) return false;
        advance(x, m);
        advance(y, m);
        if (!x.forever && x.n == 0) hx = g1.next(x);
        if (!y.forever && y.n == 0) hy = g2.next(y);
    }
    return !hx && !hy;
}

// The array's elements against the values of the range set in their order:
// the walk takes one step per array element, so it is bounded by the array.
template <class C, class S>
bool array_equals_set(const pv_array_t *a, uint32_t et, const pv_array_t *r) {
    const uint32_t n = a->element_count;
    const uint32_t np = r->element_count / 2;
    if (n == 0) return np == 0;
    uint32_t k = 0;
    uint32_t i = 0;
    S v = np != 0 ? get_at<S>(r, 0) : S{};
    while (i < n && k < np) {
        if (!(load_as<C>(et, &a->elements[i]) == convert<C>(v))) return false;
        const S hi = get_at<S>(r, 2 * k + 1);
        if (!(v < hi)) {
            if (++k < np) v = get_at<S>(r, 2 * k);
        } else {
            v = wrap_add(v, S(1));
        }
        ++i;
    }
    return i == n && k >= np;
}

template <class C, class S>
bool scalar_in_set(C x, const pv_array_t *r) {
    view_t<S, C> v(r);
    C lo{};
    C hi{};
    while (v.next(lo, hi)) {
        if (lo > x) return false;  // no later range can hold it
        if (!(hi < x)) return true;
    }
    return false;
}

template <class C, class S>
bool array_meets_set(const pv_array_t *a, uint32_t et, const pv_array_t *r) {
    view_t<S, C> v(r);
    if (v.empty()) return false;
    for (uint32_t i = 0; i < a->element_count; ++i) {
        const C x = load_as<C>(et, &a->elements[i]);
        v.reset();
        C lo{};
        C hi{};
        while (v.next(lo, hi)) {
            if (lo > x) break;
            if (!(hi < x)) return true;
        }
    }
    return false;
}

template <class C, class S1, class S2>
bool sets_meet(const pv_array_t *r1, const pv_array_t *r2) {
    view_t<S1, C> v1(r1);
    view_t<S2, C> v2(r2);
    C al{}, ah{}, bl{}, bh{};
    bool ha = v1.next(al, ah);
    bool hb = v2.next(bl, bh);
    while (ha && hb) {
        if (ah < bl) {
            ha = v1.next(al, ah);
        } else if (bh < al) {
            hb = v2.next(bl, bh);
        } else {
            return true;
        }
    }
    return false;
}

template <class C, class S>
bool set_holds_array(const pv_array_t *r, const pv_array_t *a, uint32_t et) {
    view_t<S, C> v(r);
    for (uint32_t i = 0; i < a->element_count; ++i) {
        const C x = load_as<C>(et, &a->elements[i]);
        v.reset();
        C lo{};
        C hi{};
        for (;;) {
            if (!v.next(lo, hi) || lo > x) return false;
            if (!(hi < x)) break;
        }
    }
    return true;
}

// Every value of every pair of r is an element of a. The pair's span bounds
// the search by the array's size; a floating step that no longer changes
// the value means values the array cannot all hold.
template <class C, class S>
bool array_holds_set(const pv_array_t *a, uint32_t et, const pv_array_t *r) {
    const uint32_t np = r->element_count / 2;
    for (uint32_t k = 0; k < np; ++k) {
        range_t<S> p = pair_at<S>(r, k);
        uint64_t span;
        if constexpr (std::is_integral_v<S>) {
            using U = std::make_unsigned_t<S>;
            span = static_cast<U>(static_cast<U>(p.hi) - static_cast<U>(p.lo));
        } else {
            span = convert<uint64_t>(static_cast<S>(p.hi - p.lo));
        }
        if (span > a->element_count) return false;
        S v = p.lo;
        for (;;) {
            const C x = convert<C>(v);
            bool found = false;
            with_type(et, [&](auto ez) {
                using E = decltype(ez);
                for (uint32_t i = 0; i < a->element_count && !found; ++i) {
                    found = x == convert<C>(read_raw<E>(&a->elements[i]));
                }
            });
            if (!found) return false;
            if (!(v < p.hi)) break;
            const S nx = wrap_add(v, S(1));
            if (nx == v) return false;
            v = nx;
        }
    }
    return true;
}

template <class C, class S1, class S2>
bool set_holds_set(const pv_array_t *r1, const pv_array_t *r2) {
    view_t<S1, C> start(r1);
    view_t<S2, C> vb(r2);
    C bl{}, bh{};
    while (vb.next(bl, bh)) {
        view_t<S1, C> va = start;
        C al{}, ah{};
        bool held = false;
        bool skipping = true;
        for (;;) {
            if (!va.next(al, ah) || al > bh) break;
            if (al <= bl && bh <= ah) {
                held = true;
                break;
            }
            // The second's ranges ascend: the first's ranges wholly below
            // this one are below the later ones too, and need no new look.
            skipping = skipping && ah < bl;
            if (skipping) start = va;
        }
        if (!held) return false;
    }
    return true;
}

template <bool Client>
int eq_sa(const node_t *s, const node_t *a, void *result) {
    const pv_array_t *arr = array_of(a);
    const uint32_t et = elem_type(a);
    write_bool(result, arr->element_count == 1 &&
                           values_equal(s->p_value, s->data_type, element<Client>(arr, 0, et), et));
    return 0;
}

template <bool Client>
int eq_aa(const node_t *a, const node_t *b, void *result) {
    const pv_array_t *x = array_of(a);
    const pv_array_t *y = array_of(b);
    const uint32_t xt = elem_type(a);
    const uint32_t yt = elem_type(b);
    bool eq = x->element_count == y->element_count;
    for (uint32_t i = 0; eq && i < x->element_count; ++i) {
        eq = values_equal(element<Client>(x, i, xt), xt, element<Client>(y, i, yt), yt);
    }
    write_bool(result, eq);
    return 0;
}

template <bool Client>
int cany_sa(const node_t *s, const node_t *a, void *result) {
    write_bool(result, contains<Client>(s->p_value, s->data_type, array_of(a), elem_type(a)));
    return 0;
}

template <bool Client>
int cany_aa(const node_t *a, const node_t *b, void *result) {
    const pv_array_t *x = array_of(a);
    const pv_array_t *y = array_of(b);
    const uint32_t xt = elem_type(a);
    const uint32_t yt = elem_type(b);
    bool any = false;
    for (uint32_t i = 0; !any && i < x->element_count && y->element_count != 0; ++i) {
        any = contains<Client>(element<Client>(x, i, xt), xt, y, yt);
    }
    write_bool(result, any);
    return 0;
}

template <bool Client>
int call_aa(const node_t *a, const node_t *b, void *result) {
    const pv_array_t *x = array_of(a);
    const pv_array_t *y = array_of(b);
    const uint32_t xt = elem_type(a);
    const uint32_t yt = elem_type(b);
    bool all = true;
    if (is_numeric(xt) || is_item_type(xt)) {
        for (uint32_t j = 0; all && j < y->element_count; ++j) {
            all = contains<Client>(element<Client>(y, j, yt), yt, x, xt);
        }
    }
    write_bool(result, all);
    return 0;
}

}  // namespace

int op_eq_sa_pmsg(const node_t *s, const node_t *a, void *result) {
    return eq_sa<false>(s, a, result);
}
int op_eq_sa_pv(const node_t *s, const node_t *a, void *result) {
    return eq_sa<true>(s, a, result);
}
int op_eq_aa_pmsg(const node_t *a, const node_t *b, void *result) {
    return eq_aa<false>(a, b, result);
}
int op_eq_aa_pv(const node_t *a, const node_t *b, void *result) {
    return eq_aa<true>(a, b, result);
}

// A range set equals a scalar when it has one pair whose two bounds equal it.
int op_eq_sr_pmsg(const node_t *s, const node_t *r, void *result) {
    const pv_array_t *set = array_of(r);
    const uint32_t rt = elem_type(r);
    write_bool(result, set->element_count == 2 &&
                           values_equal(s->p_value, s->data_type, &set->elements[0], rt) &&
                           values_equal(s->p_value, s->data_type, &set->elements[1], rt));
    return 0;
}

int op_eq_ar_pmsg(const node_t *a, const node_t *r, void *result) {
    bool eq = false;
    const uint32_t et = elem_type(a);
    with_common(et, elem_type(r), [&](auto cz, auto sz) {
        eq = array_equals_set<decltype(cz), decltype(sz)>(array_of(a), et, array_of(r));
    });
    write_bool(result, eq);
    return 0;
}

int op_eq_rr_pmsg(const node_t *r1, const node_t *r2, void *result) {
    bool eq = false;
    with_type(elem_type(r1), [&](auto s1) {
        with_type(elem_type(r2), [&](auto s2) {
            eq = sets_equal<decltype(s1), decltype(s2)>(array_of(r1), array_of(r2));
        });
    });
    write_bool(result, eq);
    return 0;
}

int op_cany_sa_pmsg(const node_t *s, const node_t *a, void *result) {
    return cany_sa<false>(s, a, result);
}
int op_cany_sa_pv(const node_t *s, const node_t *a, void *result) {
    return cany_sa<true>(s, a, result);
}
int op_cany_aa_pmsg(const node_t *a, const node_t *b, void *result) {
    return cany_aa<false>(a, b, result);
}
int op_cany_aa_pv(const node_t *a, const node_t *b, void *result) {
    return cany_aa<true>(a, b, result);
}

int op_cany_sr_pmsg(const node_t *s, const node_t *r, void *result) {
    bool in = false;
    if (is_numeric(s->data_type)) {
        with_common(s->data_type, elem_type(r), [&](auto cz, auto sz) {
            using C = decltype(cz);
            in = scalar_in_set<C, decltype(sz)>(load_as<C>(s->data_type, s->p_value), array_of(r));
        });
    }
    write_bool(result, in);
    return 0;
}

int op_cany_ar_pmsg(const node_t *a, const node_t *r, void *result) {
    bool in = false;
    const uint32_t et = elem_type(a);
    with_common(et, elem_type(r), [&](auto cz, auto sz) {
        in = array_meets_set<decltype(cz), decltype(sz)>(array_of(a), et, array_of(r));
    });
    write_bool(result, in);
    return 0;
}

int op_cany_rr_pmsg(const node_t *r1, const node_t *r2, void *result) {
    bool in = false;
    const uint32_t t1 = elem_type(r1);
    const uint32_t t2 = elem_type(r2);
    with_up2(common_type(t1, t2), t1, t2, [&](auto cz, auto s1, auto s2) {
        in = sets_meet<decltype(cz), decltype(s1), decltype(s2)>(array_of(r1), array_of(r2));
    });
    write_bool(result, in);
    return 0;
}

int op_call_aa_pmsg(const node_t *a, const node_t *b, void *result) {
    return call_aa<false>(a, b, result);
}
int op_call_aa_pv(const node_t *a, const node_t *b, void *result) {
    return call_aa<true>(a, b, result);
}

int op_call_ra_pmsg(const node_t *r, const node_t *a, void *result) {
    bool all = true;
    const uint32_t et = elem_type(a);
    with_common(et, elem_type(r), [&](auto cz, auto sz) {
        all = set_holds_array<decltype(cz), decltype(sz)>(array_of(r), array_of(a), et);
    });
    write_bool(result, all);
    return 0;
}

int op_call_ar_pmsg(const node_t *a, const node_t *r, void *result) {
    bool all = true;
    const uint32_t et = elem_type(a);
    with_common(et, elem_type(r), [&](auto cz, auto sz) {
        all = array_holds_set<decltype(cz), decltype(sz)>(array_of(a), et, array_of(r));
    });
    write_bool(result, all);
    return 0;
}

int op_call_rr_pmsg(const node_t *r1, const node_t *r2, void *result) {
    bool all = true;
    const uint32_t t1 = elem_type(r1);
    const uint32_t t2 = elem_type(r2);
    with_up2(common_type(t1, t2), t1, t2, [&](auto cz, auto s1, auto s2) {
        all = set_holds_set<decltype(cz), decltype(s1), decltype(s2)>(array_of(r1), array_of(r2));
    });
    write_bool(result, all);
    return 0;
}

}  // namespace pv::cu::expr
