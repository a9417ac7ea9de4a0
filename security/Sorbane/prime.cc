// Fermat and Miller-Rabin tests and the sieved prime search.
#include <array>

#include "bn_int.h"

namespace pv::sorbane {
namespace {

constexpr int kSmallPrimes = 1025;  // the odd primes from 3 to 8171
constexpr uint32_t kSmallMax = 8171;

// Sieve over the odd numbers, run at compile time. Crossing out starts at i * i, because smaller
// multiples have a smaller prime factor, and steps by 2 * i to pass over even ones: 5 marks 25,
// 35, 45. Finding too few primes would leave a 0 at the end and fail the assertion below.
constexpr std::array<uint16_t, kSmallPrimes> makePrimes() {
    std::array<uint16_t, kSmallPrimes> p{};
    bool composite[kSmallMax + 1] = {};
    int n = 0;
    for (uint32_t i = 3; i <= kSmallMax; i += 2) {
        if (composite[i]) continue;
        p[n++] = uint16_t(i);
        for (uint32_t k = i * i; k <= kSmallMax; k += 2 * i) composite[k] = true;
    }
    return p;
}

constexpr auto kPrimes = makePrimes();
static_assert(kPrimes[kSmallPrimes - 1] == kSmallMax, "small-prime table must end at 8171");

// Slots reused across the tests of one search.
struct Scratch {
    bignum_t a = nullptr, b = nullptr, c = nullptr, d = nullptr, y = nullptr;
    ~Scratch() {
        bn_free(a);
        bn_free(b);
        bn_free(c);
        bn_free(d);
        bn_free(y);
    }
};

bignum_t small(bignum_t *slot, uint32_t v) {
    bignum_t r = bn_new(slot, 1);
    return r ? bn_fromLong(r, int32_t(v), 1) : nullptr;
}

// Fermat test; -1 on error.
int fermat(bignum_tc n, uint32_t base, Scratch &s) {
    // By Fermat, base^(n-1) mod n is 1 for a prime n that does not divide base. 2^6 mod 7 = 1
    // passes; 2^8 mod 9 = 4 shows 9 composite. Some composites pass too, such as 341 for base 2.
    if (!small(&s.a, base) || !small(&s.b, 1) || !bn_subtract(n, s.b, &s.c) ||
        !bn_power(s.a, s.c, n, &s.y))
        return -1;
    return isOne(s.y);
}

// Miller-Rabin with the given rounds on n > 3 odd; -1 on error.
int millerRabin(bignum_tc n, int rounds, Quib_rsrc_t rsrc, Scratch &s) {
    if (!small(&s.a, 1) || !bn_subtract(n, s.a, &s.b)) return -1;  // b = n - 1
    // n - 1 = 2^k * d with d odd: 13 gives 12 = 4 * 3. Witness 2 yields 2^3 = 8, then 8^2 mod 13 =
    // 12 = n - 1, a pass.
    int32_t k = bn_lowestSetBit(s.b);
    if (!bn_shiftRight(s.b, k, &s.c)) return -1;  // c = d
    for (int r = 0; r < rounds; r++) {
        // Witnesses 0, 1 and n - 1 tell nothing and are drawn again. For n = 3 none would remain,
        // hence the condition n > 3.
        do {
            if (!bn_random(s.b, rsrc, &s.d)) return -1;
        } while (len(s.d) == 0 || isOne(s.d) || bn_compare(s.d, s.b) == 0);
        if (!bn_power(s.d, s.c, n, &s.y)) return -1;
        if (isOne(s.y) || bn_compare(s.y, s.b) == 0) continue;
        bool pass = false;
        for (int32_t i = 1; i < k; i++) {
            if (!bn_multiply(s.y, s.y, &s.d) || !bn_divide(s.d, n, nullptr, &s.y)) return -1;
            if (bn_compare(s.y, s.b) == 0) {
                pass = true;
                break;
            }
            // Reaching 1 from a value other than 1 and n - 1 does not happen modulo a prime, and
            // further squares would stay 1.
            if (isOne(s.y)) break;
        }
        if (!pass) return 0;
    }
    return 1;
}

int probablePrime(bignum_tc n, int32_t prob, Quib_rsrc_t rsrc, Scratch &s) {
    if (isNeg(n) || isZero(n)) return 0;
    if (len(n) == 1 && dig(n)[0] <= 3) return dig(n)[0] >= 2;
    if (!(dig(n)[0] & 1)) return 0;
    // A composite passes a round with a chance of at most 1/4, so each round counts for two bits:
    // 80 asks for 40 rounds, 81 for 41.
    return millerRabin(n, prob < 2 ? 1 : (prob + 1) / 2, rsrc, s);
}

int test(bignum_tc n, int32_t prob, Quib_rsrc_t rsrc, Scratch &s) {
    // The sign of prob picks the test: 2 is Fermat to base 2, -80 is Miller-Rabin with 40 rounds,
    // 0 is Miller-Rabin with one.
    return prob >= 1 ? fermat(n, uint32_t(prob), s) : probablePrime(n, -prob, rsrc, s);
}

// a += v in place (capacity allowing the carry).
void addSmall(bignum_t a, uint32_t v) {
    // 0xffffffff + 1 becomes 0 with carry 1, which opens a new digit.
    uint64_t c = v;
    for (uint32_t i = 0; c; i++) {
        if (i == len(a)) {
            dig(a)[len(a)++] = 0;
        }
        c += dig(a)[i];
        dig(a)[i] = uint32_t(c);
        c >>= 32;
    }
}

}  // namespace
}  // namespace pv::sorbane

using namespace pv::sorbane;

extern "C" {

int32_t bn_isPseudoPrime(bignum_tc candidate, uint32_t base) {
    if (!candidate || base < 2 || isNeg(candidate) || len(candidate) == 0 ||
        (len(candidate) == 1 && dig(candidate)[0] == 1))
        return fail(QUIB_E_ARG);
    Scratch s;
    return fermat(candidate, base, s) == 1;
}

int32_t bn_isProbablePrime(bignum_tc n, int32_t prob, Quib_rsrc_t rsrc) {
    if (!n || !rsrc) return fail(QUIB_E_ARG);
    Scratch s;
    return probablePrime(n, prob, rsrc, s) == 1;
}

bignum_t bn_findPrime(bignum_tc start, bignum_tc limit, int32_t prob, int32_t strong,
                      Quib_rsrc_t rsrc, bignum_t *slot) {
    if (!start) return failNull(QUIB_E_ARG);
    if (limit) {
        if (isNeg(limit) || len(limit) == 0 || isOne(limit)) return failNull(QUIB_E_ARG);
        if (bn_compare(start, limit) >= 0) return failNull(QUIB_E_EMPTY);
    }
    if (isNeg(start) || len(start) == 0 || (len(start) == 1 && dig(start)[0] <= kSmallMax)) {
        uint32_t v = isNeg(start) || len(start) == 0 ? 0 : dig(start)[0];
        uint32_t p = 2;
        if (v >= 3)
            for (uint16_t q : kPrimes)
                if (q >= v) {
                    p = q;
                    break;
                }
        if (slotHolds(slot, start) && cap(start) < 1) return failNull(QUIB_E_ARG);
        return small(slot, p);
    }
    // A Fermat test to base 1 passes nothing, and Miller-Rabin needs random
    // witnesses: either would search forever.
    if (prob == 1 || (prob <= 0 && !rsrc)) return failNull(QUIB_E_ARG);
    // The extra digit takes a carry. A slot holding start is worked on in place, so its capacity
    // must suffice already.
    uint32_t need = (limit && len(limit) > len(start) ? len(limit) : len(start)) + 1;
    bignum_t r;
    if (slotHolds(slot, start)) {
        if (cap(start) < need) return failNull(QUIB_E_ARG);
        r = *slot;
    } else if (!(r = bn_new(slot, need))) {
        return nullptr;
    } else {
        memcpy(dig(r), dig(start), len(start) * 4);
        len(r) = len(start);
    }
    sgn(r) = 0;
    if (strong) {
        uint32_t n = len(r);
        // The strong search runs over r from about start / 2 and wants r and 2 * r + 1 both prime.
        // Going upwards, each digit still finds the next one unshifted.
        for (uint32_t i = 0; i < n; i++)
            dig(r)[i] = (dig(r)[i] >> 1) | (i + 1 < n ? dig(r)[i + 1] << 31 : 0);
        trim(r);
    }
    dig(r)[0] |= 1;

    uint32_t res[kSmallPrimes];
    for (int i = 0; i < kSmallPrimes; i++) {
        uint64_t rem = 0;
        for (uint32_t k = len(r); k--;) rem = ((rem << 32) | dig(r)[k]) % kPrimes[i];
        res[i] = uint32_t(rem);
    }
    Scratch s;
    bignum_t p = nullptr;
    uint32_t pending = 0;  // offset not yet added to the candidate
    bignum_t answer = nullptr;
    for (bool first = true;; first = false) {
        if (!first) {
            // The residues move along with the offset, so the long number is touched just for
            // survivors. A residue is below its prime, which is at least 3, so one subtraction is
            // enough after adding 2.
            pending += 2;
            for (int i = 0; i < kSmallPrimes; i++) {
                res[i] += 2;
                if (res[i] >= kPrimes[i]) res[i] -= kPrimes[i];
            }
        }
        bool skip = false;
        // In strong mode 2 * r + 1 is sieved as well: for the prime 7 a residue of 3 is rejected,
        // since 2 * 3 + 1 = 7.
        for (int i = 0; i < kSmallPrimes && !skip; i++)
            skip = res[i] == 0 || (strong && res[i] == (kPrimes[i] - 1u) / 2);
        if (skip) continue;
        addSmall(r, pending);
        pending = 0;
        if (strong) {
            if (!bn_shiftLeft(r, 1, &p)) break;
            addSmall(p, 1);
        }
        if (limit && bn_compare(strong ? p : r, limit) >= 0) {
            // limit is exclusive. Reaching it returns the number zero, whereas null means an
            // error.
            len(r) = 0;
            answer = r;
            break;
        }
        int t = test(r, prob, rsrc, s);
        if (t < 0) break;
        if (!t) continue;
        if (strong) {
            t = test(p, prob, rsrc, s);
            if (t < 0) break;
            if (!t) continue;
            memcpy(dig(r), dig(p), len(p) * 4);
            len(r) = len(p);
        }
        answer = r;
        break;
    }
    bn_free(p);
    return answer;
}

}  // extern "C"
