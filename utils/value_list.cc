// Value lists and set algebra: range-set merges and unions, lists of
// strings, binaries and resource handles, and the union, intersection and
// difference of probe lists.
#include "value_list.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "expr_items.h"
#include "expr_value.h"
#include "float_set.h"
#include "range_set.h"

namespace pv::cu::expr {

namespace {

// Merges the range (nl, nh) into the range set in place, walking its ranges
// from the first as the merge step decides. Unread ranges are moved up by
// one pair whenever a write would land on them.
template <class T>
void merge_into(pv_array_t *set, T nl, T nh) {
    uint32_t np = set->element_count / 2;
    uint32_t r = 0;
    if constexpr (std::is_integral_v<T>) {
        // For integers "lies below N" holds for a prefix of the ranges: skip
        // it by bisection, the walk would keep those ranges as they are.
        uint32_t lo = 0;
        uint32_t hi = np;
        while (lo < hi) {
            uint32_t mid = lo + (hi - lo) / 2;
            range_t<T> s = pair_at<T>(set, mid);
            if (merge_step(nl, nh, s.lo, s.hi) == S_BELOW) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        r = lo;
    }
    uint32_t w = r;
    auto put = [&](T lo, T hi) {
        if (w == r && r < np) {
            std::memmove(&set->elements[2 * (r + 1)], &set->elements[2 * r],
                         16 * static_cast<size_t>(np - r));
            ++r;
            ++np;
        }
        put_pair<T>(set, w++, {lo, hi});
    };
    bool pending = true;  // N still to be written
    while (r < np) {
        range_t<T> s = pair_at<T>(set, r);
        step_t st = merge_step(nl, nh, s.lo, s.hi);
        if (st == N_BELOW) {
            put(nl, nh);
            pending = false;
            break;
        }
        if (st == S_BELOW) {
            ++r;
            put(s.lo, s.hi);
            continue;
        }
        if (st == JOIN_N) {
            if (s.lo <= nl) nl = s.lo;
            ++r;
            continue;
        }
        if (st == JOIN_S) {
            if (nl < s.lo) s.lo = nl;
            ++r;
            put(s.lo, s.hi);
            pending = false;
            break;
        }
        if (st == CUT_S) {
            // S is one value p inside N: N is cut around it, S kept.
            T f = floor_of(s.lo);
            if (!(f < nl)) put(nl, f);
            nl = ceil_of(s.lo);
            ++r;
            put(s.lo, s.hi);
            if (nh < nl) {
                pending = false;
                break;
            }
            continue;
        }
        // CUT_N: N is one value p inside S: S is cut around it.
        T f = floor_of(nl);
        T c = ceil_of(nl);
        ++r;
        if (!(f < s.lo)) put(s.lo, f);
        put(nl, nh);
        if (!(s.hi < c)) put(c, s.hi);
        pending = false;
        break;
    }
    if (pending) put(nl, nh);
    if (w != r) {
        std::memmove(&set->elements[2 * w], &set->elements[2 * r],
                     16 * static_cast<size_t>(np - r));
    }
    set->element_count = 2 * (w + np - r);
}

// Appends a range that lies above the set's ranges; one that does not (it
// touches or overlaps the last) is merged.
template <class T>
void push(pv_array_t *set, T lo, T hi) {
    uint32_t np = set->element_count / 2;
    if (np != 0) {
        range_t<T> last = pair_at<T>(set, np - 1);
        if (merge_step(lo, hi, last.lo, last.hi) != S_BELOW) {
            merge_into(set, lo, hi);
            return;
        }
    }
    put_pair<T>(set, np, {lo, hi});
    set->element_count += 2;
}

// Conversions that keep every value and the order of any two.
template <class S, class T>
constexpr bool exact_widening() {
    if constexpr (std::is_same_v<S, T>) {
        return true;
    } else if constexpr (std::is_integral_v<S> && std::is_integral_v<T>) {
        return sizeof(T) > sizeof(S) && (std::is_signed_v<T> || std::is_unsigned_v<S>);
    } else if constexpr (std::is_integral_v<S>) {
        return sizeof(S) == 4 && std::is_same_v<T, double>;
    } else {
        return std::is_same_v<S, float> && std::is_same_v<T, double>;
    }
}

// The range set src converted to T, in normal form, into out.
template <class S, class T>
void copy_into(const pv_array_t *src, pv_array_t *out) {
    uint32_t np = src->element_count / 2;
    if constexpr (exact_widening<S, T>()) {
        for (uint32_t k = 0; k < np; ++k) {
            range_t<S> p = pair_at<S>(src, k);
            put_pair<T>(out, k, {convert<T>(p.lo), convert<T>(p.hi)});
        }
        out->element_count = 2 * np;
    } else {
        // A signed set in an unsigned type changes order, and rounding into a
        // floating type may join ranges: build the set again.
        out->element_count = 0;
        view_t<S, T> v(src);
        T lo;
        T hi;
        while (v.next(lo, hi)) push(out, lo, hi);
    }
}

template <class T>
void merge_array(const pv_array_t *a, uint32_t ta, pv_array_t *out) {
    for (uint32_t i = 0; i < a->element_count; ++i) {
        T v = load_as<T>(ta, &a->elements[i]);
        merge_into(out, v, v);
    }
}

// The union walk over two range sets, a (from r1) as N and b (from r2) as S.
template <class T, class S1, class S2>
void union_walk(const pv_array_t *r1, const pv_array_t *r2, pv_array_t *out) {
    out->element_count = 0;
    view_t<S1, T> v1(r1);
    view_t<S2, T> v2(r2);
    T al{}, ah{}, bl{}, bh{};
    bool ha = v1.next(al, ah);
    bool hb = v2.next(bl, bh);
    while (ha && hb) {
        switch (merge_step(al, ah, bl, bh)) {
            case N_BELOW:
                push(out, al, ah);
                ha = v1.next(al, ah);
                break;
            case S_BELOW:
                push(out, bl, bh);
                hb = v2.next(bl, bh);
                break;
            case JOIN_N:
                if (bl <= al) al = bl;
                hb = v2.next(bl, bh);
                break;
            case JOIN_S:
                if (al < bl) bl = al;
                ha = v1.next(al, ah);
                break;
            case CUT_S: {
                T f = floor_of(bl);
                if (!(f < al)) push(out, al, f);
                al = ceil_of(bl);
                push(out, bl, bh);
                hb = v2.next(bl, bh);
                if (ah < al) ha = v1.next(al, ah);
                break;
            }
            case CUT_N: {
                T f = floor_of(al);
                if (!(f < bl)) push(out, bl, f);
                bl = ceil_of(al);
                push(out, al, ah);
                ha = v1.next(al, ah);
                if (bh < bl) hb = v2.next(bl, bh);
                break;
            }
        }
    }
    for (; ha; ha = v1.next(al, ah)) push(out, al, ah);
    for (; hb; hb = v2.next(bl, bh)) push(out, bl, bh);
}

// The next value above x, for the integer set operations (floating lists
// have their own, in float_set.h).
template <class T>
T step_up(T x) {
    return static_cast<T>(x + 1);
}

template <class T, class S1, class S2>
void intersect_walk(const pv_array_t *ra, const pv_array_t *rb, pv_array_t *out) {
    out->element_count = 0;
    view_t<S1, T> va(ra);
    view_t<S2, T> vb(rb);
    T al{}, ah{}, bl{}, bh{};
    bool ha = va.next(al, ah);
    bool hb = vb.next(bl, bh);
    while (ha && hb) {
        if (ah < bl) {
            ha = va.next(al, ah);
        } else if (bh < al) {
            hb = vb.next(bl, bh);
        } else if (ah < bh) {
            push(out, al < bl ? bl : al, ah);
            bl = step_up(ah);
            ha = va.next(al, ah);
            if (bh < bl) hb = vb.next(bl, bh);
        } else {
            push(out, al < bl ? bl : al, bh);
            if (bh < ah) {
                al = step_up(bh);
                hb = vb.next(bl, bh);
                if (ah < al) ha = va.next(al, ah);
            } else {
                ha = va.next(al, ah);
                hb = vb.next(bl, bh);
            }
        }
    }
}

template <class T, class S1, class S2>
void difference_walk(const pv_array_t *ra, const pv_array_t *rb, pv_array_t *out) {
    if (rb->element_count < 2) {
        copy_into<S1, T>(ra, out);
        return;
    }
    out->element_count = 0;
    view_t<S1, T> va(ra);
    view_t<S2, T> vb(rb);
    T al{}, ah{}, bl{}, bh{};
    bool ha = va.next(al, ah);
    bool hb = vb.next(bl, bh);
    while (ha) {
        if (!hb || ah < bl) {
            push(out, al, ah);
            ha = va.next(al, ah);
            continue;
        }
        if (bh < al) {
            hb = vb.next(bl, bh);
            continue;
        }
        if (al < bl) {
            const T below = static_cast<T>(bl - 1);
            if (!(below < al)) push(out, al, below);
        }
        if (bh < ah) {
            al = step_up(bh);
            hb = vb.next(bl, bh);
            if (ah < al) ha = va.next(al, ah);
        } else if (bh == ah) {
            ha = va.next(al, ah);
            hb = vb.next(bl, bh);
        } else {
            ha = va.next(al, ah);
        }
    }
}

// Lists of strings, binaries and handles.
template <bool Client>
struct item_writer {
    pv_array_t *out;
    char *pos;
    uint32_t e;

    void add(const void *p) {
        if (p == nullptr) return;
        uint64_t bytes = item_bytes(e, p);
        uint64_t size = item_size(e, p);
        std::memcpy(pos, p, bytes);
        std::memset(pos + bytes, 0, size - bytes);
        pv_value_t cell{};
        if constexpr (Client) {
            cell.ptr_char = pos;
        } else {
            // An anchor: the offset from the array start and the item's size.
            auto off = static_cast<uint32_t>(pos - reinterpret_cast<char *>(out));
            auto len = static_cast<uint32_t>(size);
            std::memcpy(reinterpret_cast<char *>(&cell), &off, 4);
            std::memcpy(reinterpret_cast<char *>(&cell) + 4, &len, 4);
        }
        out->elements[out->element_count++] = cell;
        pos += size;
    }
    void add_all(const pv_array_t *a) {
        for (uint32_t i = 0; i < a->element_count; ++i) {
            add(item_or_null<Client>(&a->elements[i], a));
        }
    }
};

template <bool Client>
item_writer<Client> start_items(pv_array_t *out, uint32_t e, void *data) {
    out->element_count = 0;
    return {out, static_cast<char *>(data), e};
}

// Data bytes of the items of an array of element type e.
template <bool Client>
uint64_t items_size(const pv_array_t *a, uint32_t e) {
    uint64_t d = 0;
    for (uint32_t i = 0; i < a->element_count; ++i) {
        const void *p = item_or_null<Client>(&a->elements[i], a);
        if (p != nullptr) d += item_size(e, p);
    }
    return d;
}

const pv_array_t *array_in(const cu_probe_result_t *p) { return &p->array.api; }
pv_array_t *array_in(cu_probe_result_t *p) { return &p->array.api; }

// A new probe list of size bytes: an inclusion list of the given type.
cu_probe_result_t *new_probe(const cu_expr_work_t *work, uint64_t size, uint32_t type) {
    if (size > UINT32_MAX) return nullptr;
    auto *p = static_cast<cu_probe_result_t *>(work->mem->p_malloc(static_cast<size_t>(size)));
    if (p == nullptr) return nullptr;
    p->list_type = INCLUSION_LIST;
    p->data_type = static_cast<pv_data_type_t>(type);
    p->array.api.element_count = 0;
    p->array.api.pad = 0;
    return p;
}

enum set_op_t { OP_UNION, OP_INTERSECT, OP_DIFFERENCE };

template <bool Client>
int probe_op(set_op_t op, cu_expr_work_t *work, const cu_probe_result_t *a,
             const cu_probe_result_t *b, cu_probe_result_t **out) {
    const pv_array_t *A = array_in(a);
    const pv_array_t *B = array_in(b);
    const uint32_t ea = element_type(a->data_type);
    uint32_t eb = element_type(b->data_type);
    const uint64_t na = A->element_count;
    uint64_t nb = B->element_count;
    static const pv_array_t none = {0, 0, {}};
    if (is_numeric(ea) != is_numeric(eb) || (!is_numeric(ea) && ea != eb)) {
        // Lists of two families have no value in common.
        B = &none;
        nb = 0;
        eb = is_numeric(ea) ? ea : eb;
    }
    cu_probe_result_t *res = nullptr;
    if (is_numeric(ea)) {
        const uint32_t t = arith_casts[ea - PV_INT32][eb - PV_INT32];
        uint64_t n = numeric_capacity(ea, na, true, t) + numeric_capacity(eb, nb, true, t);
        if (op == OP_UNION) n = float_capacity(t, n);
        res = new_probe(work, 16 + 8 * n, array_types[t]);
        if (res == nullptr) return CU_EXPR_ENOMEM;
        pv_array_t *o = array_in(res);
        if (op == OP_UNION && t != PV_FLOAT32 && t != PV_FLOAT64) {
            union_pmsg_rr(A, ea, B, eb, o, t);
        } else {
            with_up2(t, ea, eb, [&](auto tz, auto s1, auto s2) {
                using T = decltype(tz);
                using S1 = decltype(s1);
                using S2 = decltype(s2);
                if constexpr (std::is_floating_point_v<T>) {
                    // A probe list must keep every value: floating lists are
                    // exact, not cut at whole numbers.
                    if (op == OP_UNION) {
                        fset::unite<T, S1, S2>(A, B, o);
                    } else if (op == OP_INTERSECT) {
                        fset::intersect<T, S1, S2>(A, B, o);
                    } else {
                        fset::subtract<T, S1, S2>(A, B, o);
                    }
                } else if (op == OP_INTERSECT) {
                    intersect_walk<T, S1, S2>(A, B, o);
                } else {
                    difference_walk<T, S1, S2>(A, B, o);
                }
            });
        }
        *out = res;
        return 0;
    }
    const uint64_t da = items_size<Client>(A, ea);
    const uint64_t db = items_size<Client>(B, ea);
    uint64_t slots = na + nb;
    uint64_t data = da + db;
    if (op == OP_INTERSECT) {
        slots = na > nb ? na : nb;
        data = da > db ? da : db;
    } else if (op == OP_DIFFERENCE) {
        slots = na;
        data = da;
    }
    res = new_probe(work, 16 + 8 * slots + data, a->data_type);
    if (res == nullptr) return CU_EXPR_ENOMEM;
    pv_array_t *o = array_in(res);
    if (!is_item_type(ea)) {
        *out = res;  // structured data and the like: no values to list
        return 0;
    }
    item_writer<Client> w = start_items<Client>(o, ea, &o->elements[slots]);
    if (op == OP_UNION) {
        w.add_all(A);
        w.add_all(B);
    } else {
        for (uint32_t i = 0; i < na; ++i) {
            const void *x = item_or_null<Client>(&A->elements[i], A);
            if (x == nullptr) continue;
            bool found = false;
            for (uint32_t j = 0; j < nb && !found; ++j) {
                const void *y = item_or_null<Client>(&B->elements[j], B);
                found = y != nullptr && items_equal(ea, x, y);
            }
            if (found == (op == OP_INTERSECT)) w.add(x);
        }
    }
    *out = res;
    return 0;
}

}  // namespace

uint64_t numeric_capacity(uint32_t type, uint64_t count, bool range_set, uint32_t t) {
    if (!range_set) return 2 * count;
    bool split = (type == PV_INT32 || type == PV_INT64) && (t == PV_UINT32 || t == PV_UINT64);
    return count + (split && count != 0 ? 2 : 0);
}

uint64_t float_capacity(uint32_t t, uint64_t n) {
    if (t != PV_FLOAT32 && t != PV_FLOAT64) return n;
    return n < 2 ? n : 2 * n - 2;
}

int merge_pmsg_rr(const void *low, const void *high, uint32_t type, pv_array_t *set, uint32_t t) {
    with_type(t, [&](auto tz) {
        using T = decltype(tz);
        const T lo = load_as<T>(type, low);
        const T hi = load_as<T>(type, high);
        if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
            // A signed range across zero is two ranges of an unsigned type.
            if ((type == PV_INT32 || type == PV_INT64) && load_as<int64_t>(type, low) < 0 &&
                load_as<int64_t>(type, high) >= 0) {
                merge_into<T>(set, 0, hi);
                merge_into<T>(set, lo, std::numeric_limits<T>::max());
                return;
            }
        }
        merge_into<T>(set, lo, hi);
    });
    return 0;
}

int merge_pmsg_sr(const void *value, uint32_t type, pv_array_t *set, uint32_t t) {
    return merge_pmsg_rr(value, value, type, set, t);
}

int copy_pmsg_rr(const pv_array_t *set, uint32_t type, pv_array_t *out, uint32_t t) {
    out->element_count = 0;
    with_up(t, type, [&](auto tz, auto sz) { copy_into<decltype(sz), decltype(tz)>(set, out); });
    return 0;
}

int union_pmsg_ss(const void *a, uint32_t ta, const void *b, uint32_t tb, pv_array_t *out,
                  uint32_t t) {
    with_type(t, [&](auto tz) {
        using T = decltype(tz);
        T y = load_as<T>(tb, b);
        put_pair<T>(out, 0, {y, y});
        out->element_count = 2;
        T x = load_as<T>(ta, a);
        merge_into(out, x, x);
    });
    return 0;
}

int union_pmsg_sa(const void *s, uint32_t ts, const pv_array_t *a, uint32_t ta, pv_array_t *out,
                  uint32_t t) {
    with_type(t, [&](auto tz) {
        using T = decltype(tz);
        T x = load_as<T>(ts, s);
        put_pair<T>(out, 0, {x, x});
        out->element_count = 2;
        merge_array<T>(a, ta, out);
    });
    return 0;
}

int union_pmsg_sr(const void *s, uint32_t ts, const pv_array_t *r, uint32_t tr, pv_array_t *out,
                  uint32_t t) {
    copy_pmsg_rr(r, tr, out, t);
    return merge_pmsg_sr(s, ts, out, t);
}

int union_pmsg_aa(const pv_array_t *a, uint32_t ta, const pv_array_t *b, uint32_t tb,
                  pv_array_t *out, uint32_t t) {
    out->element_count = 0;
    with_type(t, [&](auto tz) {
        using T = decltype(tz);
        merge_array<T>(a, ta, out);
        merge_array<T>(b, tb, out);
    });
    return 0;
}

int union_pmsg_ar(const pv_array_t *a, uint32_t ta, const pv_array_t *r, uint32_t tr,
                  pv_array_t *out, uint32_t t) {
    copy_pmsg_rr(r, tr, out, t);
    with_type(t, [&](auto tz) { merge_array<decltype(tz)>(a, ta, out); });
    return 0;
}

int union_pmsg_rr(const pv_array_t *r1, uint32_t t1, const pv_array_t *r2, uint32_t t2,
                  pv_array_t *out, uint32_t t) {
    out->element_count = 0;
    with_up2(t, t1, t2, [&](auto tz, auto s1, auto s2) {
        union_walk<decltype(tz), decltype(s1), decltype(s2)>(r1, r2, out);
    });
    return 0;
}

// A union of two lists of strings, binaries or handles keeps both operands'
// items in order, duplicates included.
template <bool PV>
void add_items(item_writer<PV> &w, const void *item) {
    w.add(item);
}
template <bool PV>
void add_items(item_writer<PV> &w, const pv_array_t *items) {
    w.add_all(items);
}
template <bool PV, typename A, typename B>
int union_items(const A *a, const B *b, pv_array_t *out, uint32_t e, void *data) {
    item_writer<PV> w = start_items<PV>(out, e, data);
    if (!is_item_type(e)) return 0;
    add_items(w, a);
    add_items(w, b);
    return 0;
}

int union_pmsg_ss_nn(const void *a, const void *b, pv_array_t *out, uint32_t e, void *data) {
    return union_items<false>(a, b, out, e, data);
}
int union_pmsg_sa_nn(const void *s, const pv_array_t *a, pv_array_t *out, uint32_t e, void *data) {
    return union_items<false>(s, a, out, e, data);
}
int union_pmsg_as_nn(const pv_array_t *a, const void *s, pv_array_t *out, uint32_t e, void *data) {
    return union_items<false>(a, s, out, e, data);
}
int union_pmsg_aa_nn(const pv_array_t *a, const pv_array_t *b, pv_array_t *out, uint32_t e,
                     void *data) {
    return union_items<false>(a, b, out, e, data);
}
int union_pv_ss_nn(const void *a, const void *b, pv_array_t *out, uint32_t e, void *data) {
    return union_items<true>(a, b, out, e, data);
}
int union_pv_sa_nn(const void *s, const pv_array_t *a, pv_array_t *out, uint32_t e, void *data) {
    return union_items<true>(s, a, out, e, data);
}
int union_pv_as_nn(const pv_array_t *a, const void *s, pv_array_t *out, uint32_t e, void *data) {
    return union_items<true>(a, s, out, e, data);
}
int union_pv_aa_nn(const pv_array_t *a, const pv_array_t *b, pv_array_t *out, uint32_t e,
                   void *data) {
    return union_items<true>(a, b, out, e, data);
}

int union_probe_pmsg(cu_expr_work_t *work, const cu_probe_result_t *a, const cu_probe_result_t *b,
                     cu_probe_result_t **out) {
    return probe_op<false>(OP_UNION, work, a, b, out);
}
int union_probe_pv(cu_expr_work_t *work, const cu_probe_result_t *a, const cu_probe_result_t *b,
                   cu_probe_result_t **out) {
    return probe_op<true>(OP_UNION, work, a, b, out);
}
int intersect_pmsg(cu_expr_work_t *work, const cu_probe_result_t *a, const cu_probe_result_t *b,
                   cu_probe_result_t **out) {
    return probe_op<false>(OP_INTERSECT, work, a, b, out);
}
int intersect_pv(cu_expr_work_t *work, const cu_probe_result_t *a, const cu_probe_result_t *b,
                 cu_probe_result_t **out) {
    return probe_op<true>(OP_INTERSECT, work, a, b, out);
}
int difference_pmsg(cu_expr_work_t *work, const cu_probe_result_t *a, const cu_probe_result_t *b,
                    cu_probe_result_t **out) {
    return probe_op<false>(OP_DIFFERENCE, work, a, b, out);
}
int difference_pv(cu_expr_work_t *work, const cu_probe_result_t *a, const cu_probe_result_t *b,
                  cu_probe_result_t **out) {
    return probe_op<true>(OP_DIFFERENCE, work, a, b, out);
}

}  // namespace pv::cu::expr
