// Multi-precision signed integers: storage, arithmetic, division, bits,
// shifts and conversions.
#include <bit>
#include <utility>

#include "bn_int.h"

namespace pv::sorbane {

// A longer number counts as larger without a look at its digits, so both operands must be trimmed:
// {5, 0} with length 2 would beat {9} with length 1. Signs are ignored.
int compareDigits(bignum_tc a, bignum_tc b) {
    if (len(a) != len(b)) return int(len(a)) - int(len(b));
    for (uint32_t i = len(a); i--;)
        if (dig(a)[i] != dig(b)[i]) return dig(a)[i] > dig(b)[i] ? 1 : -1;
    return 0;
}

// Tests for the same storage, not for an equal value: a result written over an operand would
// destroy digits that are still to be read.
bool slotHolds(bignum_t *slot, bignum_tc a, bignum_tc b) {
    return slot && *slot && (*slot == a || (b && *slot == b));
}

// A result slot that holds an operand gets a fresh number, which replaces the
// operand once the result is complete.
template <class F>
bignum_t viaFresh(bignum_t *slot, F f) {
    // The null slot makes the operation allocate its result instead of reusing the operand's
    // storage. If it fails, *slot still holds the operand unchanged.
    bignum_t r = f(nullptr);
    if (r) {
        bn_free(*slot);
        *slot = r;
    }
    return r;
}

// The extra digits only raise the capacity asked of bn_new. The length stays that of a, and the
// digits above it are left unset.
bignum_t copyInto(bignum_tc a, bignum_t *slot, uint32_t extra) {
    if (slotHolds(slot, a))
        return viaFresh(slot, [&](bignum_t *s) { return copyInto(a, s, extra); });
    bignum_t r = bn_new(slot, len(a) + extra);
    if (!r) return nullptr;
    if (len(a)) memcpy(dig(r), dig(a), len(a) * 4);
    len(r) = len(a);
    sgn(r) = isNeg(a) ? 1 : 0;
    return r;
}

namespace {

// |a| + |b| with the given sign.
bignum_t add(uint32_t sign, bignum_tc a, bignum_tc b, bignum_t *slot) {
    // With the longer operand first, the second loop only has to run the carry through its upper
    // digits. One digit more than that operand is enough: {0xffffffff} + {1} gives {0, 1}.
    if (len(a) < len(b)) std::swap(a, b);
    bignum_t r = bn_new(slot, len(a) + 1);
    if (!r) return nullptr;
    uint64_t c = 0;
    uint32_t i = 0;
    for (; i < len(b); i++) {
        c += uint64_t(dig(a)[i]) + dig(b)[i];
        dig(r)[i] = uint32_t(c);
        c >>= 32;
    }
    for (; i < len(a); i++) {
        c += dig(a)[i];
        dig(r)[i] = uint32_t(c);
        c >>= 32;
    }
    dig(r)[i] = uint32_t(c);
    len(r) = i + 1;
    sgn(r) = sign;
    trim(r);
    return r;
}

// |a| - |b| with the given sign, flipped when |a| < |b|.
bignum_t subtract(uint32_t sign, bignum_tc a, bignum_tc b, bignum_t *slot) {
    // The smaller magnitude is taken from the larger so that no borrow is left at the end: 3 - 5
    // is computed as 5 - 3 with the sign flipped, giving -2.
    int c = compareDigits(a, b);
    if (c < 0) {
        std::swap(a, b);
        sign ^= 1;
    }
    bignum_t r = bn_new(slot, len(a));
    if (!r) return nullptr;
    // bn_new has already set length and sign to zero, so equal magnitudes yield a non-negative
    // zero.
    if (c == 0) return r;
    int64_t borrow = 0;
    uint32_t i = 0;
    for (; i < len(b); i++) {
        // The signed 64-bit difference shows the borrow: 0 - 1 gives t = -1, stored as 0xffffffff
        // with a borrow of 1 for the next digit.
        int64_t t = int64_t(dig(a)[i]) - dig(b)[i] - borrow;
        dig(r)[i] = uint32_t(t);
        borrow = t < 0;
    }
    for (; i < len(a); i++) {
        int64_t t = int64_t(dig(a)[i]) - borrow;
        dig(r)[i] = uint32_t(t);
        borrow = t < 0;
    }
    len(r) = len(a);
    sgn(r) = sign;
    trim(r);
    return r;
}

// r = a * d + carry-in over n digits; returns the carry out.
inline uint32_t multByDigit(uint32_t *r, const uint32_t *a, uint32_t n, uint32_t d) {
    uint64_t c = 0;
    for (uint32_t i = 0; i < n; i++) {
        // The largest product plus the largest carry, (2^32 - 1)^2 + (2^32 - 1), stays below 2^64,
        // so c cannot overflow.
        c += uint64_t(a[i]) * d;
        r[i] = uint32_t(c);
        c >>= 32;
    }
    return uint32_t(c);
}

// q = a / d over n digits (q may be a); returns the remainder.
inline uint32_t divideByDigit(uint32_t *q, const uint32_t *a, uint32_t n, uint32_t d) {
    uint64_t r = 0;
    for (uint32_t i = n; i--;) {
        // The running remainder is below d, so the quotient of cur fits one digit. a[i] is read
        // before q[i] is written, which is what lets q be a itself.
        uint64_t cur = (r << 32) | a[i];
        if (q) q[i] = uint32_t(cur / d);
        r = cur % d;
    }
    return uint32_t(r);
}

inline uint32_t remainderByDigit(const uint32_t *a, uint32_t n, uint32_t d) {
    return divideByDigit(nullptr, a, n, d);
}

// Shifts so that the divisor's top bit is set: out gets n digits (plus the
// carry digit when top is given).
inline void normalize(uint32_t *out, const uint32_t *in, uint32_t n, int s, uint32_t *top) {
    // Shifting a 32-bit word by 32 is undefined, so s = 0 is handled apart. For {0x80000000, 1}
    // and s = 31, out becomes {0, 0xc0000000} and top 0.
    if (top) *top = s ? in[n - 1] >> (32 - s) : 0;
    for (uint32_t i = n - 1; i > 0; i--) out[i] = (in[i] << s) | (s ? in[i - 1] >> (32 - s) : 0);
    out[0] = in[0] << s;
}

// Returns -1 for a character that is no digit and for a digit not below the radix: 'a' is 10 in
// radix 16 but -1 in radix 10.
int cvtDigit(char c, int radix) {
    int v;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    else
        return -1;
    return v < radix ? v : -1;
}

}  // namespace

// Schoolbook multiplication, one row for each digit of b. r must not overlap a or b, since both
// are read again while r fills up.
void mulRaw(uint32_t *r, const uint32_t *a, uint32_t la, const uint32_t *b, uint32_t lb) {
    if (!la || !lb) {
        if (la + lb) memset(r, 0, (la + lb) * 4);
        return;
    }
    // The first row only writes, so r need not be cleared beforehand. Row j then adds to digits
    // already set and puts its carry in r[la + j], which no earlier row has touched.
    r[la] = multByDigit(r, a, la, b[0]);
    for (uint32_t j = 1; j < lb; j++) {
        uint64_t c = 0;
        uint32_t d = b[j];
        for (uint32_t i = 0; i < la; i++) {
            c += uint64_t(a[i]) * d + r[i + j];
            r[i + j] = uint32_t(c);
            c >>= 32;
        }
        r[la + j] = uint32_t(c);
    }
}

// Each cross product once, the sum doubled, the squares of the digits added.
void sqrRaw(uint32_t *r, const uint32_t *a, uint32_t n) {
    if (!n) return;
    // The rows add to what r holds, and no cross product reaches r[0] or r[2n - 1], so the whole
    // result has to start at zero.
    memset(r, 0, 2 * n * 4);
    for (uint32_t i = 0; i + 1 < n; i++) {
        uint64_t c = 0;
        for (uint32_t j = i + 1; j < n; j++) {
            c += uint64_t(a[i]) * a[j] + r[i + j];
            r[i + j] = uint32_t(c);
            c >>= 32;
        }
        r[i + n] = uint32_t(c);
    }
    uint32_t hi = 0;
    for (uint32_t i = 0; i < 2 * n; i++) {
        uint32_t v = r[i];
        r[i] = (v << 1) | hi;
        hi = v >> 31;
    }
    uint64_t c = 0;
    // For a = {3, 2} the cross product 6 sits in r[1] and doubles to 12; adding the squares 9 and
    // 4 at r[0] and r[2] gives {9, 12, 4, 0}.
    for (uint32_t i = 0; i < n; i++) {
        uint64_t sq = uint64_t(a[i]) * a[i];
        c += uint64_t(r[2 * i]) + uint32_t(sq);
        r[2 * i] = uint32_t(c);
        c >>= 32;
        c += uint64_t(r[2 * i + 1]) + (sq >> 32);
        r[2 * i + 1] = uint32_t(c);
        c >>= 32;
    }
}

// Knuth's algorithm D: each quotient digit estimated from the top two digits
// of the remainder and the top digit of the divisor, corrected with the
// second digit, multiplied back and added back when one too large.
bool divRaw(const uint32_t *a, uint32_t la, const uint32_t *m, uint32_t lm, uint32_t *q,
            uint32_t *r) {
    // A dividend with fewer digits is its own remainder, padded to lm digits. q is not written on
    // this path, so the caller has to supply the zero quotient.
    if (la < lm) {
        if (la) memcpy(r, a, la * 4);
        memset(r + la, 0, (lm - la) * 4);
        return true;
    }
    // The general loop reads the divisor's second digit, vn[lm - 2], so a one-digit divisor needs
    // its own path.
    if (lm == 1) {
        r[0] = divideByDigit(q, a, la, m[0]);
        return true;
    }
    Work w(la + 1 + lm);
    if (!w) return false;
    uint32_t *un = w.get(), *vn = un + la + 1;
    // Scaling both operands by 2^s leaves the quotient unchanged and keeps the estimates close to
    // the true digits. The top divisor digit must not be zero, or s would be 32.
    int s = std::countl_zero(m[lm - 1]);
    normalize(vn, m, lm, s, nullptr);
    normalize(un, a, la, s, &un[la]);
    const uint64_t vt = vn[lm - 1], vs = vn[lm - 2];
    for (uint32_t j = la - lm + 1; j--;) {
        uint64_t num = (uint64_t(un[j + lm]) << 32) | un[j + lm - 1];
        uint64_t qhat = num / vt, rhat = num % vt;
        // Testing qhat >> 32 first keeps qhat * vs from overflowing. Once rhat no longer fits one
        // digit, the comparison can't hold any more and rhat << 32 would lose bits, hence the
        // break.
        while (qhat >> 32 || qhat * vs > ((rhat << 32) | un[j + lm - 2])) {
            qhat--;
            rhat += vt;
            if (rhat >> 32) break;
        }
        int64_t t, k = 0;
        for (uint32_t i = 0; i < lm; i++) {
            uint64_t p = qhat * vn[i];
            t = int64_t(un[i + j]) - k - int64_t(p & 0xffffffff);
            un[i + j] = uint32_t(t);
            // k carries the high half of the product plus the borrow: t >> 32 is negative when the
            // digit went below zero, so subtracting it raises k.
            k = int64_t(p >> 32) - (t >> 32);
        }
        t = int64_t(un[j + lm]) - k;
        un[j + lm] = uint32_t(t);
        if (t < 0) {
            qhat--;
            uint64_t c = 0;
            for (uint32_t i = 0; i < lm; i++) {
                c += uint64_t(un[i + j]) + vn[i];
                un[i + j] = uint32_t(c);
                c >>= 32;
            }
            // The carry out of the add-back cancels the borrow that made t negative.
            un[j + lm] += uint32_t(c);
        }
        if (q) q[j] = uint32_t(qhat);
    }
    // The remainder is left in the low digits of un, still scaled by 2^s, and is shifted back
    // here.
    for (uint32_t i = 0; i + 1 < lm; i++) r[i] = (un[i] >> s) | (s ? un[i + 1] << (32 - s) : 0);
    r[lm - 1] = un[lm - 1] >> s;
    return true;
}

}  // namespace pv::sorbane

using namespace pv::sorbane;

extern "C" {

// Returns a zero with room for the given digits, reusing the slot's number if it is large enough.
// The digits are not cleared, so a caller must write each one before raising the length. With a
// null slot the result belongs to the caller.
bignum_t bn_new(bignum_t *slot, uint32_t digits) {
    if (slot && *slot && cap(*slot) >= digits) {
        sgn(*slot) = 0;
        len(*slot) = 0;
        return *slot;
    }
    bignum_t n = static_cast<bignum_t>(malloc((size_t(digits) + 3) * 4));
    if (!n) return failNull(QUIB_E_NOMEM);
    n[0] = digits;
    n[1] = 0;
    n[2] = 0;
    if (slot) {
        // The old number goes only after the allocation has succeeded, so a failure leaves the
        // slot as it was.
        bn_free(*slot);
        *slot = n;
    }
    return n;
}

void bn_free(bignum_t a) {
    if (!a) return;
    // The whole capacity is wiped, not just the current length, because trimmed or reused numbers
    // can have old digits above it. The size has to be read before the memory is released.
    wipe(a, (size_t(cap(a)) + 3) * 4);
    free(a);
}

bignum_t bn_clone(bignum_tc a) {
    if (!a) return failNull(QUIB_E_ARG);
    bignum_t r = bn_new(nullptr, cap(a));
    if (!r) return nullptr;
    // The copy starts at the sign word, so the capacity set by bn_new stays in place.
    memcpy(r + 1, a + 1, (size_t(len(a)) + 2) * 4);
    return r;
}

// For two negative numbers the order of the magnitudes is reversed: -5 against -3 compares 5 with
// 3, gets 1 and returns -1.
int32_t bn_compare(bignum_tc a, bignum_tc b) {
    bool na = isNeg(a), nb = isNeg(b);
    if (na != nb) return na ? -1 : 1;
    int c = compareDigits(a, b);
    return na ? -c : c;
}

bignum_t bn_add(bignum_tc a, bignum_tc b, bignum_t *slot) {
    if (!a || !b) return failNull(QUIB_E_ARG);
    if (slotHolds(slot, a, b)) return viaFresh(slot, [&](bignum_t *s) { return bn_add(a, b, s); });
    uint32_t sa = isNeg(a), sb = isNeg(b);
    // Equal signs add the magnitudes. Otherwise they are subtracted with the sign of a, which
    // subtract flips if b is larger: 2 + (-5) gives -3.
    return sa == sb ? add(sa, a, b, slot) : subtract(sa, a, b, slot);
}

bignum_t bn_subtract(bignum_tc a, bignum_tc b, bignum_t *slot) {
    if (!a || !b) return failNull(QUIB_E_ARG);
    if (slotHolds(slot, a, b))
        return viaFresh(slot, [&](bignum_t *s) { return bn_subtract(a, b, s); });
    uint32_t sa = isNeg(a), sb = isNeg(b);
    return sa != sb ? add(sa, a, b, slot) : subtract(sa, a, b, slot);
}

// Sets the sign rather than inverting it: a nonzero sign makes both 5 and -5 into -5, and 0 gives
// 5. Zero stays non-negative.
bignum_t bn_changeSign(int32_t sign, bignum_tc a, bignum_t *slot) {
    if (!a) return failNull(QUIB_E_ARG);
    bignum_t r = copyInto(a, slot);
    if (r) sgn(r) = (sign && len(r)) ? 1 : 0;
    return r;
}

bignum_t bn_multiply(bignum_tc a, bignum_tc b, bignum_t *slot) {
    if (!a || !b) return failNull(QUIB_E_ARG);
    if (slotHolds(slot, a, b))
        return viaFresh(slot, [&](bignum_t *s) { return bn_multiply(a, b, s); });
    bignum_t r = bn_new(slot, len(a) + len(b));
    if (!r) return nullptr;
    // Only the same number passed twice takes the squaring path; equal values in separate numbers
    // go through mulRaw.
    if (a == b)
        sqrRaw(dig(r), dig(a), len(a));
    else
        mulRaw(dig(r), dig(a), len(a), dig(b), len(b));
    len(r) = len(a) + len(b);
    sgn(r) = isNeg(a) ^ isNeg(b);
    trim(r);
    return r;
}

bignum_t bn_karatsubaSquaring(bignum_tc, bignum_tc, bignum_t *) { return nullptr; }

bignum_t bn_divide(bignum_tc a, bignum_tc b, bignum_t *quotient, bignum_t *remainder) {
    if (!a || !b || (quotient && quotient == remainder)) return failNull(QUIB_E_ARG);
    if (isZero(b)) return failNull(QUIB_E_DIVZERO);
    if (quotient && remainder && *quotient && *quotient == *remainder) return failNull(QUIB_E_ARG);
    // The work is done into local slots and swapped in at the end, so the operands survive until
    // the division is finished and a failure leaves both slots alone.
    if (slotHolds(quotient, a, b) || slotHolds(remainder, a, b)) {
        bignum_t q = nullptr, r = nullptr;
        if (!bn_divide(a, b, quotient ? &q : nullptr, remainder ? &r : nullptr)) {
            bn_free(q);
            bn_free(r);
            return nullptr;
        }
        bignum_t oq = quotient ? *quotient : nullptr, orr = remainder ? *remainder : nullptr;
        if (quotient) *quotient = q;
        if (remainder) *remainder = r;
        bn_free(oq);
        bn_free(orr);
        return remainder ? r : q;
    }
    uint32_t la = len(a), lb = len(b);
    // The quotient is rounded towards zero and the remainder takes the sign of a: -7 / 2 gives -3
    // with remainder -1.
    uint32_t qs = isNeg(a) ^ isNeg(b), rs = isNeg(a);
    uint32_t ql = la >= lb ? la - lb + 1 : 1;
    bignum_t q = nullptr, r = nullptr;
    bool wantQ = quotient || !remainder;
    if (wantQ && !(q = bn_new(quotient, ql))) return nullptr;
    if (remainder && !(r = bn_new(remainder, lb))) return nullptr;
    int c = compareDigits(a, b);
    if (c < 0) {
        if (r) {
            memcpy(dig(r), dig(a), la * 4);
            len(r) = la;
        }
    } else if (c == 0) {
        if (q) {
            dig(q)[0] = 1;
            len(q) = 1;
        }
    } else {
        // divRaw needs a place for the remainder even if the caller wants none, so it goes to
        // working storage first.
        Work w(lb);
        if (!w) return nullptr;
        if (!divRaw(dig(a), la, dig(b), lb, q ? dig(q) : nullptr, w.get())) return nullptr;
        if (q) len(q) = ql;
        if (r) {
            memcpy(dig(r), w.get(), lb * 4);
            len(r) = lb;
        }
    }
    if (q) {
        sgn(q) = qs;
        trim(q);
    }
    if (r) {
        sgn(r) = rs;
        trim(r);
    }
    return remainder ? r : q;
}

// Euclid's algorithm on the magnitudes, so the result is never negative. gcd(12, 18) passes
// through (18, 12), (12, 6) and (6, 0) to 6; with one operand zero the other's magnitude comes
// back.
bignum_t bn_gcd(bignum_tc u, bignum_tc v, bignum_t *slot) {
    if (!u || !v) return failNull(QUIB_E_ARG);
    if (slotHolds(slot, u, v)) return viaFresh(slot, [&](bignum_t *s) { return bn_gcd(u, v, s); });
    uint32_t n = (len(u) > len(v) ? len(u) : len(v)) + 1;
    Work w(3 * (n + 3));
    if (!w) return nullptr;
    bignum_t x = w.num(0, n), y = w.num(n + 3, n), t = w.num(2 * (n + 3), n);
    memcpy(dig(x), dig(u), len(u) * 4);
    len(x) = len(u);
    memcpy(dig(y), dig(v), len(v) * 4);
    len(y) = len(v);
    while (len(y)) {
        if (!divRaw(dig(x), len(x), dig(y), len(y), nullptr, dig(t))) return nullptr;
        len(t) = len(y);
        // divRaw requires a nonzero top digit in its divisor, and the remainder is the divisor of
        // the next step.
        trim(t);
        // The two swaps turn the divisor into the dividend and the remainder into the divisor, and
        // leave the old dividend's storage free for the next remainder.
        std::swap(x, y);
        std::swap(y, t);
    }
    return copyInto(x, slot);
}

// Counts the bits of the magnitude: {0, 1} has 33, zero has 0.
int32_t bn_bitLength(bignum_tc a) {
    if (!a || !len(a)) return 0;
    return int32_t((len(a) - 1) * 32 + (32 - std::countl_zero(dig(a)[len(a) - 1])));
}

// Bits are numbered from 0, so {0, 8} gives 35. Zero has no set bit and gives -1, as null does.
int32_t bn_lowestSetBit(bignum_tc a) {
    if (!a) return -1;
    for (uint32_t i = 0; i < len(a); i++)
        if (dig(a)[i]) return int32_t(i * 32 + std::countr_zero(dig(a)[i]));
    return -1;
}

int32_t bn_checkBit(bignum_tc a, int32_t n) {
    if (!a || n < 0 || uint32_t(n) / 32 >= len(a)) return 0;
    return (dig(a)[n / 32] >> (n % 32)) & 1;
}

// Works on the magnitude. If the number has to grow, a is freed and another one returned, so the
// caller must go on with the result. If that allocation fails, a is still valid.
bignum_t bn_setBit(bignum_t a, int32_t n, int32_t value) {
    if (!a || n < 0) return failNull(QUIB_E_ARG);
    uint32_t d = uint32_t(n) / 32;
    if (d >= len(a)) {
        if (!value) return a;
        if (d >= cap(a)) {
            bignum_t g = bn_new(nullptr, d + 1);
            if (!g) return nullptr;
            memcpy(g + 1, a + 1, (size_t(len(a)) + 2) * 4);
            bn_free(a);
            a = g;
        }
        // Digits between the old length and the new one may hold leftovers and have to be zero
        // before they count.
        memset(dig(a) + len(a), 0, (d + 1 - len(a)) * 4);
        len(a) = d + 1;
    }
    if (value)
        dig(a)[d] |= 1u << (n % 32);
    else
        dig(a)[d] &= ~(1u << (n % 32));
    trim(a);
    return a;
}

bignum_t bn_shiftLeft(bignum_tc a, int32_t n, bignum_t *slot) {
    if (!a || n < 0) return failNull(QUIB_E_ARG);
    if (slotHolds(slot, a))
        return viaFresh(slot, [&](bignum_t *s) { return bn_shiftLeft(a, n, s); });
    uint32_t dw = uint32_t(n) / 32, bs = uint32_t(n) % 32, la = len(a);
    bignum_t r = bn_new(slot, la ? la + dw + 1 : 0);
    if (!r || !la) return r;
    uint32_t *rd = dig(r);
    memset(rd, 0, dw * 4);
    // Takes the bits pushed out of the top digit. With bs = 0 there are none, and a shift by 32
    // would be undefined. For 1 shifted by 33, dw and bs are both 1 and the digits are {0, 2, 0}
    // before trimming.
    rd[la + dw] = bs ? dig(a)[la - 1] >> (32 - bs) : 0;
    for (uint32_t i = la - 1; i > 0; i--)
        rd[i + dw] = (dig(a)[i] << bs) | (bs ? dig(a)[i - 1] >> (32 - bs) : 0);
    rd[dw] = dig(a)[0] << bs;
    len(r) = la + dw + 1;
    sgn(r) = isNeg(a);
    trim(r);
    return r;
}

// Shifts the magnitude, which rounds towards zero: -5 shifted by 1 gives -2, not -3.
bignum_t bn_shiftRight(bignum_tc a, int32_t n, bignum_t *slot) {
    if (!a || n < 0) return failNull(QUIB_E_ARG);
    if (slotHolds(slot, a))
        return viaFresh(slot, [&](bignum_t *s) { return bn_shiftRight(a, n, s); });
    uint32_t dw = uint32_t(n) / 32, bs = uint32_t(n) % 32, la = len(a);
    uint32_t rl = la > dw ? la - dw : 0;
    bignum_t r = bn_new(slot, rl);
    if (!r || !rl) return r;
    uint32_t *rd = dig(r);
    for (uint32_t i = 0; i < rl; i++) {
        uint32_t lo = dig(a)[i + dw] >> bs;
        uint32_t hi = (bs && i + dw + 1 < la) ? dig(a)[i + dw + 1] << (32 - bs) : 0;
        rd[i] = lo | hi;
    }
    len(r) = rl;
    sgn(r) = isNeg(a);
    trim(r);
    return r;
}

// With signum 0 the value is read as signed; otherwise its 32 bits are an unsigned magnitude. So
// -1 with signum 1 becomes 4294967295.
bignum_t bn_fromLong(bignum_t a, int32_t value, int32_t signum) {
    if (!a) return failNull(QUIB_E_ARG);
    sgn(a) = 0;
    len(a) = 0;
    if (!cap(a)) return a;
    uint32_t mag;
    uint32_t neg;
    if (signum == 0) {
        neg = value < 0;
        // Negating in unsigned arithmetic also works for the smallest int32_t, whose magnitude
        // does not fit the signed type.
        mag = neg ? uint32_t(0) - uint32_t(value) : uint32_t(value);
    } else {
        neg = signum < 0;
        mag = uint32_t(value);
    }
    if (mag) {
        dig(a)[0] = mag;
        len(a) = 1;
        sgn(a) = neg;
    }
    return a;
}

// Only the lowest digit counts and higher ones are dropped: 2^32 + 7 gives 7.
int32_t bn_toLong(bignum_tc a) {
    if (!a || !len(a)) return 0;
    uint32_t d = dig(a)[0];
    return int32_t(isNeg(a) ? uint32_t(0) - d : d);
}

// Reads big-endian bytes. With signum 0 they are two's complement; otherwise they are a magnitude
// with the sign of signum. The bytes ff 7f with signum 0 invert to 00 80, plus one is 129, so the
// value is -129.
bignum_t bn_fromData(int32_t signum, const void *data, int32_t length, bignum_t *slot) {
    if (length < 0 || (length && !data)) return failNull(QUIB_E_ARG);
    uint32_t n = (uint32_t(length) + 3) / 4;
    bignum_t r = bn_new(slot, n);
    if (!r || !length) return r;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    bool twos = signum == 0 && (p[0] & 0x80);
    uint32_t *d = dig(r);
    memset(d, 0, n * 4);
    for (int32_t i = 0; i < length; i++) {
        uint32_t pos = uint32_t(length - 1 - i);
        uint8_t b = twos ? uint8_t(~p[i]) : p[i];
        d[pos / 4] |= uint32_t(b) << (8 * (pos % 4));
    }
    if (twos) {
        // The magnitude of a negative two's complement value: inverted, plus one.
        for (uint32_t i = 0; i < n; i++)
            if (++d[i]) break;
    }
    len(r) = n;
    sgn(r) = (twos || signum < 0) ? 1 : 0;
    trim(r);
    return r;
}

// Writes a big-endian field and returns its length, which can exceed minLength, so the buffer must
// have room for the larger. A negative sign writes the two's complement of -a, otherwise that of
// a.
int32_t bn_toData(bignum_tc a, void *data, int32_t minLength, int32_t sign) {
    if (!a || !data) return fail(QUIB_E_ARG);
    int32_t bits = bn_bitLength(a);
    // With sign 0 the reader takes the sign from the top bit, so a spare bit is needed: 128 takes
    // the two bytes 00 80, but a single byte when sign is nonzero.
    int32_t n = sign ? (bits + 7) / 8 : (bits + 8) / 8;
    if (minLength > n) n = minLength;
    bool neg = isNeg(a);
    bool twos = (neg && sign >= 0) || (!neg && sign < 0);
    uint8_t *p = static_cast<uint8_t *>(data);
    for (int32_t i = 0; i < n; i++) {
        uint32_t pos = uint32_t(n - 1 - i);
        p[i] = pos / 4 < len(a) ? uint8_t(dig(a)[pos / 4] >> (8 * (pos % 4))) : 0;
    }
    if (twos) {
        // Over the whole field, so that the padding carries the sign too.
        int carry = 1;
        for (int32_t i = n; i--;) {
            int v = uint8_t(~p[i]) + carry;
            p[i] = uint8_t(v);
            carry = v >> 8;
        }
    }
    return n;
}

char *bn_toString(bignum_tc a, int32_t radix, char *buffer) {
    static const uint8_t perDigit[15] = {100, 63, 50, 43, 39, 36, 33, 32,
                                         30,  29, 28, 27, 26, 26, 25};
    if (!a || radix < 2 || radix > 16) return reinterpret_cast<char *>(failNull(QUIB_E_ARG));
    uint32_t bits = uint32_t(bn_bitLength(a));
    char *out = buffer;
    if (!out) {
        out = static_cast<char *>(malloc(size_t(bits) * 100 / perDigit[radix - 2] + 2));
        if (!out) return reinterpret_cast<char *>(failNull(QUIB_E_NOMEM));
    }
    if (!len(a)) {
        out[0] = '0';
        out[1] = 0;
        return out;
    }
    // Peel off as many digits of the radix as fit one word per division.
    uint32_t chunk = uint32_t(radix), per = 1;
    // Radix 10 ends with chunk 10^9 and per 9. Radix 16 stops at 16^7, since 16^8 is one more than
    // a word holds.
    while (uint64_t(chunk) * uint32_t(radix) <= 0xffffffffu) {
        chunk *= uint32_t(radix);
        per++;
    }
    // The first len(a) words hold the shrinking quotient; the rest take the characters in reverse
    // order, at most one per bit.
    Work w(len(a) + bits / 4 + 2);
    if (!w) {
        if (!buffer) free(out);
        return nullptr;
    }
    uint32_t *q = w.get();
    char *rev = reinterpret_cast<char *>(q + len(a));
    memcpy(q, dig(a), len(a) * 4);
    uint32_t n = len(a), k = 0;
    while (n) {
        uint32_t rem = divideByDigit(q, q, n, chunk);
        while (n && !q[n - 1]) n--;
        // Chunks below the top one keep their leading zeros, while the top one stops when rem runs
        // out. 1000000005 in radix 10 yields 5 and eight zeros, then 1.
        for (uint32_t i = 0; i < per && (n || rem); i++) {
            rev[k++] = "0123456789ABCDEF"[rem % uint32_t(radix)];
            rem /= uint32_t(radix);
        }
    }
    char *o = out;
    if (isNeg(a)) *o++ = '-';
    while (k) *o++ = rev[--k];
    *o = 0;
    return out;
}

bignum_t bn_fromString(const char *text, int32_t radix, bignum_t *slot) {
    if (!text || radix < 2 || radix > 16) return failNull(QUIB_E_ARG);
    bool neg = *text == '-';
    if (neg) text++;
    if (!*text) return failNull(QUIB_E_ARG);
    // The whole text is checked before bn_new touches the slot, so bad input leaves the old value
    // in place.
    for (const char *c = text; *c; c++)
        if (cvtDigit(*c, radix) < 0) return failNull(QUIB_E_ARG);
    while (*text == '0') text++;
    size_t chars = strlen(text);
    // With a radix of at most 16, a character adds no more than four bits.
    bignum_t r = bn_new(slot, uint32_t(chars * 4 / 32 + 1));
    if (!r) return nullptr;
    uint32_t *d = dig(r), n = 0;
    for (; *text; text++) {
        uint64_t c = uint32_t(cvtDigit(*text, radix));
        for (uint32_t i = 0; i < n; i++) {
            c += uint64_t(d[i]) * uint32_t(radix);
            d[i] = uint32_t(c);
            c >>= 32;
        }
        // A digit is added only for a nonzero carry, so the top digit is never zero and no trim is
        // needed. "-1f" in radix 16 goes 1, then 1 * 16 + 15 = 31, and ends as -31.
        if (c) d[n++] = uint32_t(c);
    }
    len(r) = n;
    sgn(r) = neg && n;
    return r;
}

// The magnitude of the result is below that of limit, and its sign follows limit.
bignum_t bn_random(bignum_tc limit, Quib_rsrc_t rsrc, bignum_t *slot) {
    if (!limit || !rsrc) return failNull(QUIB_E_ARG);
    if (isZero(limit)) return failNull(QUIB_E_EMPTY);
    if (slotHolds(slot, limit))
        return viaFresh(slot, [&](bignum_t *s) { return bn_random(limit, rsrc, s); });
    uint32_t n = len(limit);
    bignum_t r = bn_new(slot, n);
    if (!r) return nullptr;
    auto draw = [rsrc] {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) v = (v << 8) | rsrc();
        return v;
    };
    uint32_t *d = dig(r);
    for (uint32_t i = 0; i + 1 < n; i++) d[i] = draw();
    // Lower digits below the limit's let the top digit reach the limit's.
    bool below = false;
    for (uint32_t i = n - 1; i--;)
        if (d[i] != dig(limit)[i]) {
            below = d[i] < dig(limit)[i];
            break;
        }
    // For limit {5, 3}, a lower digit of 4 allows top digits 0 to 3, but 5 or more allows only 0
    // to 2. The 64-bit sum keeps 0xffffffff + 1 from wrapping to a zero divisor.
    uint64_t mod = uint64_t(dig(limit)[n - 1]) + (below ? 1 : 0);
    d[n - 1] = uint32_t(draw() % mod);
    len(r) = n;
    sgn(r) = isNeg(limit);
    trim(r);
    return r;
}

}  // extern "C"
