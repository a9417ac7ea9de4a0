// Diffie-Hellman parameters, key pairs and shared secrets.
#include "bn_int.h"

namespace pv::sorbane {
namespace {

// The size field is a big-endian bit count in bytes 1 and 2, so 0x02 0x00 gives 512.
inline int32_t paramSize(const uint8_t *b) { return int32_t((uint32_t(b[1]) << 8) | b[2]); }
inline bool knownType(uint8_t c) { return c == '0' || c == '1' || c == '2'; }

// Strong prime p below 2^size with a generator g in 7..255 (g^2 and
// g^((p-1)/2) both not 1 mod p).
bool generate(int32_t size, Quib_rsrc_t rsrc, bignum_t *p, uint32_t *g) {
    const int32_t prob = size < 512 ? -80 : -12;
    Nums<6> t;  // limit, candidate, g, (p-1)/2, two, power
    // Bit number size lies in digit size / 32, so the limit 2^size needs one digit more than that
    // index: size 512 uses digit 16 and allocates 17.
    if (!bn_new(&t[0], uint32_t(size) / 32 + 1)) return false;
    bignum_t lim = bn_setBit(t[0], size, 1);
    if (!lim) return false;
    // bn_setBit may reallocate, so the slot must take the returned pointer before anything else
    // uses it.
    t[0] = lim;
    if (!(t[4] = bn_new(nullptr, 1)) || !bn_fromLong(t[4], 2, 0)) return false;
    for (;;) {
        if (!bn_random(t[0], rsrc, &t[1])) return false;
        // Forcing bit size - 1 starts the search at or above 2^(size-1). With the limit 2^size,
        // the prime found has exactly size bits.
        bignum_t c = bn_setBit(t[1], size - 1, 1);
        if (!c) return false;
        t[1] = c;
        dig(c)[0] |= 1;
        if (!bn_findPrime(t[1], t[0], prob, 1, rsrc, p)) return false;
        // Zero means no suitable prime lay between this start and the limit, so the search begins
        // again from a fresh random start.
        if (isZero(*p)) continue;
        // p is odd, so shifting right by one gives (p - 1) / 2 without a subtraction.
        if (!bn_shiftRight(*p, 1, &t[3])) return false;
        if (!t[2] && !(t[2] = bn_new(nullptr, 1))) return false;
        // With p = 2q + 1 and q prime, the order of g divides 2q. Ruling out g^2 = 1 and g^q = 1
        // leaves only the full order 2q. For p = 23, q = 11: 7^2 gives 3 and 7^11 gives 22, so 7
        // is accepted.
        for (uint32_t k = 7; k <= 255; k++) {
            bn_fromLong(t[2], int32_t(k), 0);
            if (!bn_power(t[2], t[4], *p, &t[5])) return false;
            if (isOne(t[5])) continue;
            if (!bn_power(t[2], t[3], *p, &t[5])) return false;
            if (isOne(t[5])) continue;
            *g = k;
            return true;
        }
    }
}

// Prime, generator and, for type '0', the stored private value of a blob.
struct Params {
    int32_t L;
    bignum_t p = nullptr, g = nullptr;
    // Points into the caller's blob and is not freed here, so the blob must outlive this object.
    const uint8_t *priv = nullptr;
    ~Params() {
        bn_free(p);
        bn_free(g);
    }
    bool read(const uint8_t *b) {
        if (!b || !knownType(b[0])) {
            Quib_errno = QUIB_E_ARG;
            return false;
        }
        // L is the byte width of p and of the values exchanged. For size 1024 it is 128, which
        // puts the generator's count byte at b + 131.
        L = (paramSize(b) + 7) / 8;
        const uint8_t *gp = b + 3 + L;
        if (!(p = bn_fromData(1, b + 3, L, nullptr)) ||
            !(g = bn_fromData(1, gp + 1, gp[0], nullptr)))
            return false;
        if (len(p) == 0) {
            Quib_errno = QUIB_E_ARG;
            return false;
        }
        // A type '0' blob is taken to hold L bytes of private value straight after the generator.
        if (b[0] == '0') priv = gp + 1 + gp[0];
        return true;
    }
};

}  // namespace
}  // namespace pv::sorbane

using namespace pv::sorbane;

extern "C" {

// Writes L + 5 bytes: type, two size bytes, the prime, a count of 1 and the generator. Without a
// random source only the two built-in primes are available, both with generator 7. The upper size
// limit comes from the 16-bit size field.
uint8_t *Quib_dhParams(int32_t size, uint8_t *params, Quib_rsrc_t rsrc) {
    // Below 16 bits the search would fall into the small-prime table and the
    // generators would not fit below the prime.
    if (size < 16 || size > 0xffff || (!rsrc && size != 512 && size != 1024)) {
        Quib_errno = QUIB_E_ARG;
        return nullptr;
    }
    const int32_t L = (size + 7) / 8;
    uint8_t *out = params;
    if (!out && !(out = static_cast<uint8_t *>(malloc(size_t(L) + 5)))) {
        Quib_errno = QUIB_E_NOMEM;
        return nullptr;
    }
    out[0] = '2';
    out[1] = uint8_t(size >> 8);
    out[2] = uint8_t(size);
    uint32_t g = 7;
    if (!rsrc) {
        // 2^512 - 38117 and 2^1024 - 1093337: (p - 1) / 2 is prime too.
        memset(out + 3, 0xff, size_t(L));
        if (size == 512) {
            out[3 + L - 2] = 0x6b;
            out[3 + L - 1] = 0x1b;
        } else {
            out[3 + L - 3] = 0xef;
            out[3 + L - 2] = 0x51;
            out[3 + L - 1] = 0x27;
        }
    } else {
        bignum_t p = nullptr;
        bool ok = generate(size, rsrc, &p, &g) && bn_toData(p, out + 3, L, 1) == L;
        bn_free(p);
        if (!ok) {
            // Only a buffer allocated here is released. A caller's buffer stays with the caller,
            // its three header bytes already overwritten.
            if (out != params) free(out);
            return nullptr;
        }
    }
    out[3 + L] = 1;
    out[4 + L] = uint8_t(g);
    return out;
}

int32_t Quib_dhKey(const uint8_t *params, uint8_t *priv, uint8_t *pub, Quib_rsrc_t rsrc) {
    Params pr;
    if (!priv || !pub || !rsrc) return fail(QUIB_E_ARG);
    if (!pr.read(params)) return 0;
    Nums<2> t;
    if (!bn_random(pr.p, rsrc, &t[0]) || !bn_power(pr.g, t[0], pr.p, &t[1])) return 0;
    // Both values are padded to L bytes because Quib_dh reads exactly L bytes for each.
    bn_toData(t[0], priv, pr.L, 1);
    bn_toData(t[1], pub, pr.L, 1);
    return pr.L;
}

int32_t Quib_dh(const uint8_t *params, const uint8_t *priv, const uint8_t *peer, uint8_t *secret) {
    Params pr;
    if (!peer || !secret) return fail(QUIB_E_ARG);
    if (!pr.read(params)) return 0;
    // An explicit private value takes precedence over the one stored in a type '0' blob.
    if (!priv) priv = pr.priv;
    if (!priv) return fail(QUIB_E_ARG);
    Nums<4> t;
    if (!(t[0] = bn_fromData(1, priv, pr.L, nullptr)) ||
        !(t[1] = bn_fromData(1, peer, pr.L, nullptr)))
        return 0;
    // A peer value outside 2 .. p - 2 would force the secret to 0, 1 or
    // p - 1 whatever our private value.
    if (!(t[2] = bn_new(nullptr, 1)) || !bn_fromLong(t[2], 2, 0) || !bn_subtract(pr.p, t[2], &t[3]))
        return 0;
    if (bn_compare(t[1], t[2]) < 0 || bn_compare(t[1], t[3]) > 0) return fail(QUIB_E_ARG);
    // The slot holding 2 is reused for the result, so this must follow the range check. With p =
    // 23, g = 7 and private values 3 and 4, the public values are 21 and 9, and both 9^3 and 21^4
    // give 16.
    if (!bn_power(t[1], t[0], pr.p, &t[2])) return 0;
    bn_toData(t[2], secret, pr.L, 1);
    return pr.L;
}

}  // extern "C"
