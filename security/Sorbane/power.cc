// Modular power, greatest common divisor with coefficients, modular inverse.
//
// An odd modulus (every RSA, Diffie-Hellman and prime-test modulus) runs the
// power through Montgomery multiplication on machine-word limbs; other moduli
// and the unreduced power multiply and divide on the 32-bit digits.
#include <bit>
#include <utility>

#include "bn_int.h"

namespace pv::sorbane {
namespace {

#if defined(__SIZEOF_INT128__)
using Limb = uint64_t;
using Wide = unsigned __int128;
#else
using Limb = uint32_t;
using Wide = uint64_t;
#endif
constexpr int kBits = int(sizeof(Limb) * 8);
constexpr uint32_t kDigitsPerLimb = uint32_t(sizeof(Limb) / 4);

// Limbs from 32-bit digits (n limbs, zero-extended).
void toLimbs(Limb *out, uint32_t n, const uint32_t *d, uint32_t nd) {
    for (uint32_t i = 0; i < n; i++) {
        Limb v = 0;
        for (uint32_t k = kDigitsPerLimb; k--;) {
            uint32_t idx = i * kDigitsPerLimb + k;
            // Two shifts by 16 replace one by 32, which is undefined when Limb has 32 bits. With
            // 64-bit limbs, digits {1, 2, 3} become 0x0000000200000001 and 3.
            v = Limb(v << 16 << 16) | (idx < nd ? d[idx] : 0);
        }
        out[i] = v;
    }
}

void fromLimbs(uint32_t *d, uint32_t nd, const Limb *l) {
    for (uint32_t i = 0; i < nd; i++)
        d[i] = uint32_t(l[i / kDigitsPerLimb] >> (32 * (i % kDigitsPerLimb)));
}

// r = t - m when t (n limbs plus the carry limb hi) is not below m, else t.
template <int N>
inline void finish(Limb *r, const Limb *t, Limb hi, const Limb *m, int n_) {
    // N fixes the limb count at compile time; N = 0 takes it from n_. The value passed in is below
    // 2 * m, so one subtraction brings r below m.
    const int n = N ? N : n_;
    if (N) {
        // Fixed sizes: subtract, then select without branching per limb.
        Limb d[N ? N : 1];
        Limb borrow = 0;
        for (int j = 0; j < n; j++) {
            Wide s = Wide(t[j]) - m[j] - borrow;
            d[j] = Limb(s);
            borrow = Limb(s >> kBits) & 1;
        }
        // t stays as it is when subtracting m went below zero and no carry limb covers it. With hi
        // set, the borrow just cancels hi.
        const bool keep = !hi && borrow;
        for (int j = 0; j < n; j++) r[j] = keep ? t[j] : d[j];
        return;
    }
    bool ge = hi != 0;
    if (!ge) {
        ge = true;
        for (int j = n; j--;)
            if (t[j] != m[j]) {
                ge = t[j] > m[j];
                break;
            }
    }
    Limb borrow = 0;
    for (int j = 0; j < n; j++) {
        Limb v = t[j];
        if (ge) {
            Wide s = Wide(v) - m[j] - borrow;
            v = Limb(s);
            borrow = Limb(s >> kBits) & 1;
        }
        r[j] = v;
    }
}

// Montgomery product r = a * b / R mod m (operand-scanning, interleaved).
template <int N>
void montMul(Limb *r, const Limb *a, const Limb *b, const Limb *m, Limb minv, int n_, Limb *t) {
    // Needs m odd, a and b below m, minv = -1/m[0] mod 2^kBits, and n + 2 limbs in t. r is written
    // after a and b have been read for the last time, so it may be either of them; montPower
    // relies on this.
    const int n = N ? N : n_;
    for (int j = 0; j < n + 2; j++) t[j] = 0;
    for (int i = 0; i < n; i++) {
        Limb c = 0, bi = b[i];
        for (int j = 0; j < n; j++) {
            Wide s = Wide(a[j]) * bi + t[j] + c;
            t[j] = Limb(s);
            c = Limb(s >> kBits);
        }
        Wide s = Wide(t[n]) + c;
        t[n] = Limb(s);
        t[n + 1] = Limb(s >> kBits);
        // q makes the lowest limb of t + q*m zero, and adding a multiple of m keeps the residue.
        // With toy 4-bit limbs, m[0] = 7 has minv = 9; t[0] = 5 gives q = 45 mod 16 = 13, and 13*7
        // + 5 = 96 = 6*16. The loop below stores one limb lower, which drops the zero limb: the
        // division by 2^kBits.
        Limb q = t[0] * minv;
        s = Wide(q) * m[0] + t[0];
        c = Limb(s >> kBits);
        for (int j = 1; j < n; j++) {
            s = Wide(q) * m[j] + t[j] + c;
            t[j - 1] = Limb(s);
            c = Limb(s >> kBits);
        }
        s = Wide(t[n]) + c;
        t[n - 1] = Limb(s);
        t[n] = t[n + 1] + Limb(s >> kBits);
    }
    finish<N>(r, t, t[n], m, n);
}

// Montgomery square: the square with each cross product once, then the
// reduction.
template <int N>
void montSqr(Limb *r, const Limb *a, const Limb *m, Limb minv, int n_, Limb *t) {
    // Same conditions as montMul, except that t needs 2 * n limbs.
    const int n = N ? N : n_;
    for (int j = 0; j < 2 * n; j++) t[j] = 0;
    // Products a[i]*a[j] with i < j are formed once and doubled by the one-bit shift below, which
    // saves nearly half the multiplications. For limbs {3, 2} the cross product 6 becomes 12 and
    // the squares add 9 and 4: 9 + 12*B + 4*B^2, with B = 2^kBits.
    for (int i = 0; i + 1 < n; i++) {
        Limb c = 0, ai = a[i];
        for (int j = i + 1; j < n; j++) {
            Wide s = Wide(ai) * a[j] + t[i + j] + c;
            t[i + j] = Limb(s);
            c = Limb(s >> kBits);
        }
        t[i + n] = c;
    }
    Limb hi = 0;
    for (int j = 0; j < 2 * n; j++) {
        Limb v = t[j];
        t[j] = Limb(v << 1) | hi;
        hi = v >> (kBits - 1);
    }
    Limb c = 0;
    for (int i = 0; i < n; i++) {
        Wide sq = Wide(a[i]) * a[i];
        Wide s = Wide(t[2 * i]) + Limb(sq) + c;
        t[2 * i] = Limb(s);
        s = Wide(t[2 * i + 1]) + Limb(sq >> kBits) + Limb(s >> kBits);
        t[2 * i + 1] = Limb(s);
        c = Limb(s >> kBits);
    }
    Limb extra = 0;
    // Pass i clears t[i] by adding a multiple of m, so after n passes the lower half is zero and
    // the upper half is the quotient by R. extra holds the carry out of t[i + n], which the next
    // pass adds one limb higher.
    for (int i = 0; i < n; i++) {
        Limb q = t[i] * minv;
        Limb cc = 0;
        for (int j = 0; j < n; j++) {
            Wide s = Wide(q) * m[j] + t[i + j] + cc;
            t[i + j] = Limb(s);
            cc = Limb(s >> kBits);
        }
        Wide s = Wide(t[i + n]) + cc + extra;
        t[i + n] = Limb(s);
        extra = Limb(s >> kBits);
    }
    finish<N>(r, t + n, extra, m, n);
}

struct Ops {
    void (*mul)(Limb *, const Limb *, const Limb *, const Limb *, Limb, int, Limb *);
    void (*sqr)(Limb *, const Limb *, const Limb *, Limb, int, Limb *);
};

// With 64-bit limbs the fixed sizes are moduli of 256, 512, 1024 and 2048 bits; other sizes read
// their loop bounds at run time.
Ops opsFor(int n) {
    switch (n) {
        case 4:
            return {montMul<4>, montSqr<4>};
        case 8:
            return {montMul<8>, montSqr<8>};
        case 16:
            return {montMul<16>, montSqr<16>};
        case 32:
            return {montMul<32>, montSqr<32>};
        default:
            return {montMul<0>, montSqr<0>};
    }
}

inline bool bitOf(bignum_tc e, int32_t i) { return (dig(e)[i / 32] >> (i % 32)) & 1; }

// |a|^e mod m on the 32-bit digits, for any modulus, or without one (m
// null, w the digits the result may take). out gets *outLen digits.
bool plainPower(const uint32_t *a, uint32_t la, bignum_tc e, const uint32_t *m, uint32_t lm,
                uint32_t w, uint32_t *out, uint32_t *outLen) {
    if (m) w = 2 * lm + 1;
    Work work(4 * size_t(w));
    if (!work) return false;
    uint32_t *acc = work.get(), *prod = acc + w, *b1 = prod + w, *b3 = b1 + w;
    uint32_t lacc = 0, l1 = 0, l3 = 0, lp = 0;
    // Strips leading zero digits and divides when lm or more digits are left, writing the
    // remainder over x. A shorter value is below m already.
    auto reduce = [&](uint32_t *x, uint32_t &lx) {
        while (lx && !x[lx - 1]) lx--;
        if (m && lx >= lm) {
            if (!divRaw(x, lx, m, lm, nullptr, x)) return false;
            lx = lm;
            while (lx && !x[lx - 1]) lx--;
        }
        return true;
    };
    auto mul = [&](const uint32_t *x, uint32_t lx, const uint32_t *y, uint32_t ly) {
        if (x == y)
            sqrRaw(prod, x, lx);
        else
            mulRaw(prod, x, lx, y, ly);
        lp = lx + ly;
        if (!reduce(prod, lp)) return false;
        memcpy(acc, prod, lp * 4);
        lacc = lp;
        return true;
    };
    if (m && la >= lm) {
        if (!divRaw(a, la, m, lm, nullptr, b1)) return false;
        l1 = lm;
    } else {
        memcpy(b1, a, la * 4);
        l1 = la;
    }
    if (!reduce(b1, l1)) return false;
    const int32_t bits = bn_bitLength(e);
    // The cube costs two products up front and saves one for each pair of set bits taken together,
    // so it pays for long exponents; 65537, with 17 bits, goes without.
    const bool have3 = bits > 40;
    if (have3) {
        sqrRaw(prod, b1, l1);
        lp = 2 * l1;
        if (!reduce(prod, lp)) return false;
        mulRaw(b3, prod, lp, b1, l1);
        l3 = lp + l1;
        if (!reduce(b3, l3)) return false;
    }
    bool started = false;
    for (int32_t i = bits - 1; i >= 0; i--) {
        if (started && !mul(acc, lacc, acc, lacc)) return false;
        if (!bitOf(e, i)) continue;
        // Two adjacent set bits are taken in one step: square twice, then multiply by the cube.
        // Bits 11011 run 3, 6, 12, 24, 27 as exponents of acc. Without the cube, 101 runs 1, 2, 4,
        // 5.
        if (have3 && i > 0 && bitOf(e, i - 1)) {
            if (started) {
                if (!mul(acc, lacc, acc, lacc) || !mul(acc, lacc, b3, l3)) return false;
            } else {
                memcpy(acc, b3, l3 * 4);
                lacc = l3;
            }
            i--;
        } else if (started) {
            if (!mul(acc, lacc, b1, l1)) return false;
        } else {
            memcpy(acc, b1, l1 * 4);
            lacc = l1;
        }
        started = true;
    }
    memcpy(out, acc, lacc * 4);
    *outLen = lacc;
    return true;
}

}  // namespace

// Needs an odd m, for -1/m mod 2^kBits to exist, and e above zero, because A gets its first value
// at the top set bit. out receives exactly lm digits, leading zeros included, so the caller trims
// and sets the sign.
bool montPower(const uint32_t *a, uint32_t la, bignum_tc e, const uint32_t *m, uint32_t lm,
               uint32_t *out) {
    const int n = int((lm + kDigitsPerLimb - 1) / kDigitsPerLimb);
    const uint32_t nd = uint32_t(n) * kDigitsPerLimb;
    // Limbs: modulus, R^2, base, base^2, base^3, accumulator, one, scratch;
    // digits: 2^(2 * R bits) and the remainders.
    WorkT<Limb> work(size_t(n) * 9 + 2);
    Work digits(2 * size_t(nd) + 1 + lm);
    if (!work || !digits) return false;
    Limb *M = work.get();
    Limb *RR = M + n, *B = RR + n, *B2 = B + n, *B3 = B2 + n, *A = B3 + n, *one = A + n,
         *t = one + n;
    uint32_t *d32 = digits.get();
    toLimbs(M, uint32_t(n), m, lm);
    Limb x = M[0];
    // Newton's step for 1/M[0] doubles the number of correct low bits. An odd number is its own
    // inverse mod 8, so 3 bits are right at the start, then 6, 12, 24, 48, 96: enough for a 64-bit
    // limb.
    for (int i = 0; i < 6; i++) x *= Limb(2) - M[0] * x;
    const Limb minv = Limb(0) - x;
    // R^2 mod m, R = 2^(n * limb bits).
    uint32_t lr = 2 * nd + 1;
    // A digit 1 above 2 * nd zero digits is 2^(64 * nd) = R^2. The remainder goes behind the
    // dividend, at d32 + lr.
    memset(d32, 0, lr * 4);
    d32[2 * nd] = 1;
    if (!divRaw(d32, lr, m, lm, nullptr, d32 + lr)) return false;
    toLimbs(RR, uint32_t(n), d32 + lr, lm);
    if (!divRaw(a, la, m, lm, nullptr, d32)) return false;
    toLimbs(B, uint32_t(n), d32, lm);
    const Ops ops = opsFor(n);
    // a * R^2 / R = a * R mod m: the base in Montgomery form, which products of such numbers keep.
    ops.mul(B, B, RR, M, minv, n, t);
    const int32_t bits = bn_bitLength(e);
    const bool have3 = bits > 40;
    if (have3) {
        ops.sqr(B2, B, M, minv, n, t);
        ops.mul(B3, B2, B, M, minv, n, t);
    }
    bool started = false;
    for (int32_t i = bits - 1; i >= 0; i--) {
        if (started) ops.sqr(A, A, M, minv, n, t);
        if (!bitOf(e, i)) continue;
        if (have3 && i > 0 && bitOf(e, i - 1)) {
            if (started) {
                ops.sqr(A, A, M, minv, n, t);
                ops.mul(A, A, B3, M, minv, n, t);
            } else {
                memcpy(A, B3, size_t(n) * sizeof(Limb));
            }
            i--;
        } else if (started) {
            ops.mul(A, A, B, M, minv, n, t);
        } else {
            memcpy(A, B, size_t(n) * sizeof(Limb));
        }
        started = true;
    }
    memset(one, 0, size_t(n) * sizeof(Limb));
    one[0] = 1;
    // Multiplying by a plain 1 divides by R once more and so leaves Montgomery form.
    ops.mul(A, A, one, M, minv, n, t);
    fromLimbs(out, lm, A);
    return true;
}

namespace {

// Shared worker of the Euclid functions: g = gcd(u, v) = x*u + y*v. With the
// inverse flag only x and g are computed.
int32_t extendedEuclid(bool inverse, bignum_tc u, bignum_tc v, bignum_t *xs, bignum_t *ys,
                       bignum_t *gs) {
    // The loop keeps r0 = s0*|u| and r1 = s1*|u| modulo |v|; the coefficient of v is not tracked
    // but derived at the end. For u = 3, v = 7 the pairs (r0, s0) run (3, 1), (7, 0), (3, 1), (1,
    // -2), so x = -2 and y = (1 + 6) / 7 = 1.
    bignum_t r0 = bn_changeSign(0, u, nullptr), r1 = bn_changeSign(0, v, nullptr);
    bignum_t s0 = bn_new(nullptr, 1), s1 = bn_new(nullptr, 1);
    bignum_t q = nullptr, t = nullptr, p = nullptr;
    int32_t rc = -1;
    if (!r0 || !r1 || !s0 || !s1) goto out;
    bn_fromLong(s0, 1, 0);
    while (!isZero(r1)) {
        if (!bn_divide(r0, r1, &q, &t)) goto out;
        std::swap(r0, r1);
        std::swap(r1, t);
        if (!bn_multiply(q, s1, &p) || !bn_subtract(s0, p, &t)) goto out;
        std::swap(s0, s1);
        std::swap(s1, t);
    }
    // r0 = gcd(|u|, |v|) = s0 * |u| + ...; the sign of u moves into x.
    if (isNeg(u) && len(s0)) sgn(s0) ^= 1;
    if (!inverse && ys) {
        bignum_t y;
        if (isZero(v)) {
            // With v = 0 the division below is impossible; g is |u| and any y would do, so 0 is
            // given.
            y = bn_new(ys, 0);
        } else {
            // y = (g - x*u) / v, exact.
            if (!bn_multiply(s0, u, &p) || !bn_subtract(r0, p, &t)) goto out;
            y = bn_divide(t, v, ys, nullptr);
        }
        if (!y) goto out;
    }
    if (xs && !copyInto(s0, xs)) goto out;
    if (gs && !copyInto(r0, gs)) goto out;
    rc = 0;
out:
    bn_free(r0);
    bn_free(r1);
    bn_free(s0);
    bn_free(s1);
    bn_free(q);
    bn_free(t);
    bn_free(p);
    return rc;
}

}  // namespace
}  // namespace pv::sorbane

using namespace pv::sorbane;

extern "C" {

bignum_t bn_power(bignum_tc base, bignum_tc e, bignum_tc m, bignum_t *slot) {
    if (!base || !e) return failNull(QUIB_E_ARG);
    if (isNeg(e)) return failNull(QUIB_E_NEGEXP);
    if (m && isZero(m)) return failNull(QUIB_E_DIVZERO);
    // A slot that holds an operand must not be overwritten while the operand is being read, so the
    // result is made apart. The old number is freed after success and left alone on failure.
    if (slotHolds(slot, base, e) || (m && slotHolds(slot, m))) {
        bignum_t r = bn_power(base, e, m, nullptr);
        if (r) {
            bn_free(*slot);
            *slot = r;
        }
        return r;
    }
    if (isZero(e)) {
        bignum_t r = bn_new(slot, 1);
        return r ? bn_fromLong(r, 1, 0) : nullptr;
    }
    if (isZero(base) || isOne(base) || isOne(e)) {
        if (m && compareDigits(base, m) >= 0) {
            // bn_divide returns the quotient when it has no remainder slot.
            bignum_t fresh = nullptr;
            return bn_divide(base, m, nullptr, slot ? slot : &fresh);
        }
        return copyInto(base, slot);
    }
    // The loops work on |base|, so the sign is set apart: (-2)^3 mod 5 gives 8 mod 5 = 3 and then
    // -3.
    const uint32_t sign = isNeg(base) && (dig(e)[0] & 1);
    bignum_t r;
    if (m) {
        const uint32_t lm = len(m);
        if (!(r = bn_new(slot, lm))) return nullptr;
        bool ok;
        if (dig(m)[0] & 1) {
            ok = montPower(dig(base), len(base), e, dig(m), lm, dig(r));
        } else {
            uint32_t l;
            ok = plainPower(dig(base), len(base), e, dig(m), lm, 0, dig(r), &l);
            memset(dig(r) + l, 0, (lm - l) * 4);
        }
        if (!ok) return nullptr;
        len(r) = lm;
    } else {
        // The estimate (the bits of the base's length plus the exponent's)
        // bounds the work; results beyond it, or beyond 2^29 bits in truth,
        // are too large.
        int32_t be = bn_bitLength(base), ee = bn_bitLength(e);
        if (uint64_t(be) + uint64_t(ee) > 0x1fffffff || len(e) > 1)
            return failNull(QUIB_E_TOOLARGE);
        // base is below 2^be in size, so the power has at most be * e bits: 10^3 counts 4 * 3 = 12
        // bits, while 1000 needs 10. The spare digits are there because plainPower adds the
        // operands' lengths before it strips zeros.
        uint64_t bits = uint64_t(be) * dig(e)[0];
        if (bits > 0x1fffffff) return failNull(QUIB_E_TOOLARGE);
        uint32_t n = uint32_t(bits / 32 + 2);
        if (!(r = bn_new(slot, n + 2))) return nullptr;
        uint32_t l;
        if (!plainPower(dig(base), len(base), e, nullptr, 0, n + 2, dig(r), &l)) return nullptr;
        len(r) = l;
    }
    sgn(r) = sign;
    trim(r);
    return r;
}

int32_t bn_extendedEuclid(bignum_tc u, bignum_tc v, bignum_t *x, bignum_t *y, bignum_t *g) {
    if (!u || !v) {
        Quib_errno = QUIB_E_ARG;
        return -1;
    }
    if (slotHolds(x, u, v) || slotHolds(y, u, v) || slotHolds(g, u, v)) {
        bignum_t a = nullptr, b = nullptr, c = nullptr;
        if (extendedEuclid(false, u, v, x ? &a : nullptr, y ? &b : nullptr, g ? &c : nullptr)) {
            bn_free(a);
            bn_free(b);
            bn_free(c);
            return -1;
        }
        bignum_t *slots[3] = {x, y, g}, vals[3] = {a, b, c}, old[3];
        for (int i = 0; i < 3; i++) old[i] = slots[i] ? *slots[i] : nullptr;
        for (int i = 0; i < 3; i++)
            if (slots[i]) *slots[i] = vals[i];
        for (int i = 0; i < 3; i++) {
            bool dup = false;
            // Two slots may have held the same number, which must be freed once. The new values
            // are in place before the old ones go.
            for (int k = 0; k < i; k++) dup |= old[k] == old[i];
            if (!dup) bn_free(old[i]);
        }
        return 0;
    }
    return extendedEuclid(false, u, v, x, y, g);
}

bignum_t bn_modInverse(bignum_tc n, bignum_tc m, bignum_t *slot) {
    // Only a modulus above 1 leaves room for an inverse in (0, modulus).
    if (!n || !m || isNeg(m) || isZero(m) || isOne(m)) return failNull(QUIB_E_ARG);
    if (slotHolds(slot, n, m)) {
        bignum_t r = bn_modInverse(n, m, nullptr);
        if (r) {
            bn_free(*slot);
            *slot = r;
        }
        return r;
    }
    bignum_t x = nullptr, g = nullptr;
    bignum_t r = nullptr;
    if (extendedEuclid(true, n, m, &x, nullptr, &g) == 0) {
        // An inverse exists just when the gcd is 1; 4 mod 6 has gcd 2 and returns null.
        if (!isOne(g)) {
            Quib_errno = QUIB_E_NOINV;
        } else if (isNeg(x)) {
            // Euclid's coefficient is smaller than m in size, so one addition lifts it into range:
            // for 3 mod 7, x = -2 becomes 5, and 3 * 5 = 15 = 1 mod 7.
            r = bn_add(x, m, slot);
        } else {
            r = copyInto(x, slot);
        }
    }
    bn_free(x);
    bn_free(g);
    return r;
}

}  // extern "C"
