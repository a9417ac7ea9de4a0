// RSA key generation, key blobs and the RSA operation.
#include <utility>

#include "bn_int.h"

extern "C" {
// The first byte counts the big-endian exponent bytes after it, which is how Quib_rsaKeyGen reads
// it: {1, 3} is the one-byte number 3.
const uint8_t Quib_RSA_PUB_EXP_3[2] = {0x01, 0x03};
const uint8_t Quib_RSA_PUB_EXP_FERMAT4[4] = {0x03, 0x01, 0x00, 0x01};
}

namespace pv::sorbane {
namespace {

// Size in bits, big-endian in bytes 1 and 2 of a blob: 0x04, 0x00 gives 1024.
inline uint32_t keySize(const uint8_t *blob) { return (uint32_t(blob[1]) << 8) | blob[2]; }

// bn_setBit may move the number.
bool setBit(bignum_t &a, int32_t n) {
    // The caller's pointer is replaced only on success, so a failed call does not lose the number
    // its owner has to free.
    bignum_t r = bn_setBit(a, n, 1);
    if (r) a = r;
    return r != nullptr;
}

// One prime of h bits with its two top bits set and gcd(e, p - 1) = 1.
bool makePrime(int32_t h, bignum_tc e, int32_t prob, Quib_rsrc_t rsrc, bignum_tc avoid,
               bignum_t *out) {
    // The limit is 2^h, which needs bit h and so h / 32 + 1 digits: 17 for h = 512.
    Nums<4> t;  // limit, candidate, p - 1, gcd
    if (!bn_new(&t[0], uint32_t(h) / 32 + 1) || !setBit(t[0], h)) return false;
    for (;;) {
        if (!bn_random(t[0], rsrc, &t[1])) return false;
        // With both top bits set a prime is at least 3 * 2^(h-2), so two of them multiply to at
        // least 9 * 2^(2h-4), which is above 2^(2h-1). The modulus then has exactly 2h bits. Bit 0
        // makes the candidate odd.
        if (!setBit(t[1], h - 1) || !setBit(t[1], h - 2) || !setBit(t[1], 0)) return false;
        if (!bn_findPrime(t[1], t[0], prob, 0, rsrc, out)) return false;
        // Zero means the search met no prime below the limit, so it starts again from a new random
        // candidate.
        if (isZero(*out)) continue;
        // The constant borrows the gcd slot, which bn_gcd then overwrites, so it must not be used
        // after that call.
        bignum_t one = bn_new(&t[2], 1);
        if (!one || !bn_fromLong(one, 1, 0) || !bn_subtract(*out, one, &t[3]) ||
            !bn_gcd(e, t[3], &t[2]))
            return false;
        // The private exponent exists only if e shares no factor with p - 1. With e = 3 the prime
        // 7 is refused, as 3 divides 6.
        if (!isOne(t[2])) continue;
        if (avoid && bn_compare(*out, avoid) == 0) continue;
        return true;
    }
}

// The width is a minimum for bn_toData, which returns the length it needed. A 3-byte value in a
// width of 2 returns 3, so the result is false.
bool put(bignum_tc a, uint8_t *at, int32_t width) { return bn_toData(a, at, width, 1) == width; }

}  // namespace
}  // namespace pv::sorbane

using namespace pv::sorbane;

extern "C" {

uint8_t *Quib_rsaKeyGen(int32_t size, uint32_t keyType, const uint8_t *pubExp, uint8_t *blob,
                        Quib_rsrc_t rsrc) {
    // Below 28 bits the primes would come from the small-prime table,
    // regardless of their width; the size field holds 16 bits.
    if (size < 32 || size > 0xffff || (size & 1) || !pubExp || !rsrc) {
        Quib_errno = QUIB_E_ARG;
        return nullptr;
    }
    const uint32_t type = keyType & 0x7f;
    const uint32_t testByte = (keyType >> 8) & 0xff;
    // Test byte 0 picks a default by key size, 1 to 11 are passed on as they are, and 12 upwards
    // are negated: 5 stays 5, 20 becomes -20.
    const int32_t prob = testByte == 0   ? (size >= 512 ? -12 : -80)
                         : testByte < 12 ? int32_t(testByte)
                                         : -int32_t(testByte);
    Nums<8> t;  // e, p, q, p-1, q-1, phi, d, scratch
    enum { E, P, Q, P1, Q1, PHI, D, X };
    if (!(t[E] = bn_fromData(1, pubExp + 1, pubExp[0], nullptr))) return nullptr;
    // An even or trivial exponent shares a factor with every p - 1.
    if (len(t[E]) == 0 || !(dig(t[E])[0] & 1) || isOne(t[E])) {
        Quib_errno = QUIB_E_ARG;
        return nullptr;
    }
    const int32_t h = (size + 1) / 2;
    const int32_t L = (size + 7) / 8, H = (h + 7) / 8;
    const bool plain = type == QUIB_RSA_PRIVATE;
    uint8_t *out = blob;
    if (!out) {
        // Three header bytes, then modulus and private exponent, or five half-size fields. For
        // 1024 bits that is 2 * 128 + 3 = 259 or 64 * 5 + 3 = 323 bytes.
        size_t n = plain ? size_t(L) * 2 + 3 : size_t(size + 15) / 16 * 5 + 3;
        if (!(out = static_cast<uint8_t *>(malloc(n)))) {
            Quib_errno = QUIB_E_NOMEM;
            return nullptr;
        }
    }
    bool ok = makePrime(h, t[E], prob, rsrc, nullptr, &t[P]) &&
              makePrime(h, t[E], prob, rsrc, t[P], &t[Q]);
    bignum_t one = ok ? bn_new(&t[X], 1) : nullptr;
    ok = ok && one && bn_fromLong(one, 1, 0) && bn_subtract(t[P], one, &t[P1]) &&
         bn_subtract(t[Q], one, &t[Q1]) && bn_multiply(t[P1], t[Q1], &t[PHI]) &&
         bn_modInverse(t[E], t[PHI], &t[D]);
    if (ok) {
        out[0] = uint8_t(plain ? QUIB_RSA_PRIVATE : QUIB_RSA_CRT);
        out[1] = uint8_t(size >> 8);
        out[2] = uint8_t(size);
        if (plain) {
            ok = bn_multiply(t[P], t[Q], &t[X]) && put(t[X], out + 3, L) &&
                 put(t[D], out + 3 + L, L);
        } else {
            // Quib_rsa computes m1 + p - m2 with m2 below q, which stays positive only if p is the
            // larger prime. The reduced values p - 1 and q - 1 must move with their primes.
            if (bn_compare(t[P], t[Q]) < 0) {
                std::swap(t[P], t[Q]);
                std::swap(t[P1], t[Q1]);
            }
            uint8_t *o = out + 3;
            ok = put(t[P], o, H) && put(t[Q], o + H, H) && bn_divide(t[D], t[P1], nullptr, &t[X]) &&
                 put(t[X], o + 2 * H, H) && bn_divide(t[D], t[Q1], nullptr, &t[X]) &&
                 put(t[X], o + 3 * H, H) && bn_modInverse(t[Q], t[P], &t[X]) &&
                 put(t[X], o + 4 * H, H);
        }
    }
    if (!ok) {
        // Only a buffer allocated here is freed; a blob passed in stays with the caller. The
        // length repeats the allocation formula.
        if (out != blob) {
            wipe(out, plain ? size_t(L) * 2 + 3 : size_t(size + 15) / 16 * 5 + 3);
            free(out);
        }
        return nullptr;
    }
    return out;
}

int32_t Quib_rsaComputeModulus(const uint8_t *key, uint8_t *modulus) {
    if (!key || !modulus || (key[0] != QUIB_RSA_CRT && key[0] != QUIB_RSA_PRIVATE))
        return fail(QUIB_E_ARG);
    const int32_t size = int32_t(keySize(key));
    Nums<3> t;
    if (key[0] == QUIB_RSA_PRIVATE) {
        if (!(t[0] = bn_fromData(1, key + 3, (size + 7) / 8, nullptr))) return 0;
    } else {
        const int32_t H = ((size + 1) / 2 + 7) / 8;
        if (!(t[1] = bn_fromData(1, key + 3, H, nullptr)) ||
            !(t[2] = bn_fromData(1, key + 3 + H, H, nullptr)) || !bn_multiply(t[1], t[2], &t[0]))
            return 0;
        // Primes wider than half the size would overrun a modulus buffer of
        // the key's size.
        if (bn_bitLength(t[0]) > 8 * ((size + 7) / 8)) return fail(QUIB_E_ARG);
    }
    // A minimum length of 0 drops leading zero bytes, so the result can be shorter than the key
    // size.
    return bn_toData(t[0], modulus, 0, 1);
}

uint8_t *Quib_rsaMakePublicKey(const uint8_t *key, const uint8_t *pubExp, uint8_t *pub) {
    if (!key || !pubExp) {
        Quib_errno = QUIB_E_ARG;
        return nullptr;
    }
    const int32_t size = int32_t(keySize(key));
    const int32_t L = (size + 7) / 8;
    // Room for the largest size the 16-bit field can hold: 8192 bytes and 8 more.
    uint8_t n[(0xffff + 7) / 8 + 8];
    int32_t nl = Quib_rsaComputeModulus(key, n);
    if (nl <= 0) return nullptr;
    if (nl > L) {
        Quib_errno = QUIB_E_ARG;
        return nullptr;
    }
    uint8_t *out = pub;
    if (!out && !(out = static_cast<uint8_t *>(malloc(size_t(3 + L + 1 + pubExp[0]))))) {
        Quib_errno = QUIB_E_NOMEM;
        return nullptr;
    }
    out[0] = QUIB_RSA_PUBLIC;
    out[1] = key[1];
    out[2] = key[2];
    // The modulus comes without leading zeros, so it is right-aligned in its L-byte field; the
    // exponent follows with its length byte.
    memset(out + 3, 0, size_t(L - nl));
    memcpy(out + 3 + L - nl, n, size_t(nl));
    memcpy(out + 3 + L, pubExp, size_t(pubExp[0]) + 1);
    return out;
}

// Replaces the L-byte big-endian message with the result of the same length and returns L. The
// message must be below the modulus.
int32_t Quib_rsa(const uint8_t *key, uint8_t *msg) {
    if (!key || !msg) return fail(QUIB_E_ARG);
    const uint8_t type = key[0];
    const int32_t size = int32_t(keySize(key));
    if ((type != QUIB_RSA_CRT && type != QUIB_RSA_PRIVATE && type != QUIB_RSA_PUBLIC) ||
        (type == QUIB_RSA_CRT && (size & 1)))
        return fail(QUIB_E_KEYTYPE);
    const int32_t L = (size + 7) / 8;
    Nums<10> t;
    enum { M, N, X, R, P, Q, DP, DQ, QI, M2 };
    if (!(t[M] = bn_fromData(1, msg, L, nullptr))) return 0;
    if (type == QUIB_RSA_CRT) {
        const int32_t H = ((size + 1) / 2 + 7) / 8;
        const uint8_t *o = key + 3;
        if (!(t[P] = bn_fromData(1, o, H, nullptr)) ||
            !(t[Q] = bn_fromData(1, o + H, H, nullptr)) ||
            !(t[DP] = bn_fromData(1, o + 2 * H, H, nullptr)) ||
            !(t[DQ] = bn_fromData(1, o + 3 * H, H, nullptr)) ||
            !(t[QI] = bn_fromData(1, o + 4 * H, H, nullptr)) || !bn_multiply(t[P], t[Q], &t[N]))
            return 0;
    } else {
        if (!(t[N] = bn_fromData(1, key + 3, L, nullptr))) return 0;
        const uint8_t *x = key + 3 + L;
        t[X] = type == QUIB_RSA_PUBLIC ? bn_fromData(1, x + 1, x[0], nullptr)
                                       : bn_fromData(1, x, L, nullptr);
        if (!t[X]) return 0;
    }
    // A message not below the modulus cannot come back from the other key.
    if (bn_compare(t[M], t[N]) >= 0) return fail(QUIB_E_ARG);
    // CRT primes wider than half the size make a modulus, and so a result,
    // wider than the message it is written over.
    if (bn_bitLength(t[N]) > 8 * L) return fail(QUIB_E_ARG);
    // Small example: p = 11, q = 3, dp = 7, dq = 1, qinv = 4, message 26. Then m1 = 5, m2 = 2, h =
    // 4 * 14 mod 11 = 1, and the result is 2 + 1 * 3 = 5.
    if (type == QUIB_RSA_CRT) {
        // m1 = m^dp mod p, m2 = m^dq mod q, h = qinv (m1 + p - m2) mod p,
        // result m2 + h q.
        if (!bn_power(t[M], t[DP], t[P], &t[X]) || !bn_power(t[M], t[DQ], t[Q], &t[M2]) ||
            !bn_add(t[X], t[P], &t[R]) || !bn_subtract(t[R], t[M2], &t[X]) ||
            !bn_multiply(t[QI], t[X], &t[R]) || !bn_divide(t[R], t[P], nullptr, &t[X]) ||
            !bn_multiply(t[X], t[Q], &t[R]) || !bn_add(t[R], t[M2], &t[X]))
            return 0;
        // The sum ended up in X, while the shared exit below writes out R.
        std::swap(t[X], t[R]);
    } else if (!bn_power(t[M], t[X], t[N], &t[R])) {
        return 0;
    }
    if (bn_toData(t[R], msg, L, 1) != L) return fail(QUIB_E_ARG);
    return L;
}

}  // extern "C"
