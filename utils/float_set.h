// Exact sets of floating values, as probe lists hold them: ascending closed
// ranges of one floating type with at least one value of the type between
// any two, read with IEEE comparisons (0.0 and -0.0 are one value, NaN lies
// in no range). An open end is the next value of the type past it, and an
// unbounded side ends at the infinity, so union, intersection, difference
// and complement lose no value and add none.
//
// The list operator's range sets join and cut floating ranges at whole
// numbers (value_list.cc); that form suits enumeration, not a probe, whose
// lists must never rule out a value that makes the expression true.
#ifndef PV_UTILS_FLOAT_SET_H
#define PV_UTILS_FLOAT_SET_H

#include <cmath>
#include <cstring>
#include <limits>

#include "range_set.h"

namespace pv::cu::expr::fset {

template <class T>
inline constexpr T inf = std::numeric_limits<T>::infinity();

// The next value of T above and below x (the infinities stay).
template <class T>
inline T up(T x) {
    return std::nextafter(x, inf<T>);
}
template <class T>
inline T down(T x) {
    return std::nextafter(x, -inf<T>);
}

// Appends lo..hi to set s, whose ranges all start at or below lo; joins the
// last range when no value lies between them.
template <class T>
void push(pv_array_t *s, T lo, T hi) {
    const uint32_t np = s->element_count / 2;
    if (np != 0) {
        const range_t<T> last = pair_at<T>(s, np - 1);
        if (lo <= up(last.hi)) {
            if (last.hi < hi) set_at<T>(s, 2 * np - 1, hi);
            return;
        }
    }
    put_pair<T>(s, np, {lo, hi});
    s->element_count += 2;
}

// Adds lo..hi (lo <= hi, no NaN) to set s in place, wherever it falls; s
// grows by one range at most.
template <class T>
void insert(pv_array_t *s, T lo, T hi) {
    uint32_t np = s->element_count / 2;
    uint32_t k = 0;
    while (k < np && up(pair_at<T>(s, k).hi) < lo) ++k;
    uint32_t j = k;
    for (; j < np; ++j) {
        const range_t<T> r = pair_at<T>(s, j);
        if (up(hi) < r.lo) break;
        if (r.lo < lo) lo = r.lo;
        if (hi < r.hi) hi = r.hi;
    }
    // Ranges k .. j - 1 become the one range lo..hi.
    if (j == k) {
        std::memmove(&s->elements[2 * (k + 1)], &s->elements[2 * k], 16 * size_t{np - k});
        ++np;
    } else if (j > k + 1) {
        std::memmove(&s->elements[2 * (k + 1)], &s->elements[2 * j], 16 * size_t{np - j});
        np -= j - k - 1;
    }
    put_pair<T>(s, k, {lo, hi});
    s->element_count = 2 * np;
}

// The ranges of a set of type S as ranges of T, ascending: pieces that hold
// no value (a low above its high, a NaN end) are skipped, and ranges that
// meet after the conversion come out as one.
template <class S, class T>
class reader_t {
  public:
    explicit reader_t(const pv_array_t *a) : v_(a) { more_ = fetch(lo_, hi_); }

    bool next(T &lo, T &hi) {
        if (!more_) return false;
        lo = lo_;
        hi = hi_;
        T l{};
        T h{};
        while ((more_ = fetch(l, h)) && l <= up(hi)) {
            if (hi < h) hi = h;
        }
        lo_ = l;
        hi_ = h;
        return true;
    }

  private:
    bool fetch(T &lo, T &hi) {
        while (v_.next(lo, hi)) {
            if (lo <= hi) return true;
        }
        return false;
    }

    view_t<S, T> v_;
    bool more_;
    T lo_{};
    T hi_{};
};

// One walk over two sets at once: a and b are the current ranges of each,
// ha and hb whether they have one left.
template <class T, class S1, class S2>
struct walk_t {
    walk_t(const pv_array_t *x, const pv_array_t *y) : ra(x), rb(y) {
        next_a();
        next_b();
    }
    void next_a() { ha = ra.next(al, ah); }
    void next_b() { hb = rb.next(bl, bh); }

    reader_t<S1, T> ra;
    reader_t<S2, T> rb;
    T al{}, ah{}, bl{}, bh{};
    bool ha = false;
    bool hb = false;
};

template <class T, class S1, class S2>
void unite(const pv_array_t *a, const pv_array_t *b, pv_array_t *out) {
    out->element_count = 0;
    walk_t<T, S1, S2> w(a, b);
    while (w.ha || w.hb) {
        if (w.ha && (!w.hb || w.al <= w.bl)) {
            push(out, w.al, w.ah);
            w.next_a();
        } else {
            push(out, w.bl, w.bh);
            w.next_b();
        }
    }
}

template <class T, class S1, class S2>
void intersect(const pv_array_t *a, const pv_array_t *b, pv_array_t *out) {
    out->element_count = 0;
    walk_t<T, S1, S2> w(a, b);
    while (w.ha && w.hb) {
        const T lo = w.al < w.bl ? w.bl : w.al;
        const T hi = w.ah < w.bh ? w.ah : w.bh;
        if (lo <= hi) push(out, lo, hi);
        if (w.ah < w.bh) {
            w.next_a();
        } else {
            w.next_b();
        }
    }
}

// a minus b.
template <class T, class S1, class S2>
void subtract(const pv_array_t *a, const pv_array_t *b, pv_array_t *out) {
    out->element_count = 0;
    walk_t<T, S1, S2> w(a, b);
    while (w.ha) {
        while (w.hb && w.bh < w.al) w.next_b();
        if (!w.hb || w.ah < w.bl) {
            push(out, w.al, w.ah);
            w.next_a();
            continue;
        }
        // b meets a: what of a lies below b stays, the rest starts past b.
        if (w.al < w.bl) push(out, w.al, down(w.bl));
        if (w.bh < w.ah) {
            w.al = up(w.bh);
            w.next_b();
        } else {
            w.next_a();
        }
    }
}

// The values of T that set s (in the form above) does not hold, NaN aside:
// at most one range more than s.
template <class T>
void complement(const pv_array_t *s, pv_array_t *out) {
    out->element_count = 0;
    T from = -inf<T>;
    bool open = true;  // values from `from` upwards are not yet placed
    for (uint32_t k = 0; k < s->element_count / 2; ++k) {
        const range_t<T> r = pair_at<T>(s, k);
        if (from < r.lo) push(out, from, down(r.lo));
        if (!(r.hi < inf<T>)) {
            open = false;
            break;
        }
        from = up(r.hi);
    }
    if (open) push(out, from, inf<T>);
}

}  // namespace pv::cu::expr::fset

#endif
