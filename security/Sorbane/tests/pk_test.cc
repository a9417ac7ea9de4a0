// Primes, RSA and Diffie-Hellman, checked with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "util.h"

using namespace sorbane_test;

namespace {

// Owns one library number and frees it at scope end, also when an ASSERT leaves the test early.
// Copying is deleted because two owners would free the same number twice.
struct Num {
    bignum_t p = nullptr;
    Num() = default;
    explicit Num(bignum_t v) : p(v) {}
    explicit Num(const char *text, int radix = 10) : p(bn_fromString(text, radix, nullptr)) {}
    ~Num() { bn_free(p); }
    Num(const Num &) = delete;
    Num &operator=(const Num &) = delete;
    // Gives the library the address of the pointer, so it can store a result there. Whatever the
    // pointer holds at the end is what the destructor frees.
    bignum_t *slot() { return &p; }
    operator bignum_tc() const { return p; }
    std::string str() const {
        char *s = bn_toString(p, 10, nullptr);
        // A failed conversion becomes a visible text, so the comparison fails with a message
        // instead of building a string from null.
        std::string r = s ? s : "(null)";
        free(s);
        return r;
    }
};

BIGNUM *bin(const uint8_t *p, size_t n) { return BN_bin2bn(p, int(n), nullptr); }

// Goes through big-endian bytes, the form BN_bin2bn reads. That form has no sign, so use it for
// non-negative numbers of at most 1024 bytes. The caller frees the result.
BIGNUM *toBig(bignum_tc a) {
    uint8_t buf[1024];
    int n = bn_toData(a, buf, 0, 1);
    return bin(buf, size_t(n));
}

bool isPrime(const BIGNUM *b) {
    BN_CTX *c = BN_CTX_new();
    int r = BN_check_prime(b, c, nullptr);
    BN_CTX_free(c);
    // BN_check_prime returns -1 on an error, so comparing with 1 counts a failed check as not
    // prime.
    return r == 1;
}

// ---- Primes ---------------------------------------------------------------

TEST(Prime, SmallStartsAndSearchEdges) {
    struct {
        const char *start, *limit, *want;
    } cases[] = {
        {"8000", nullptr, "8009"},
        {"9000", nullptr, "9001"},
        {"0", nullptr, "2"},
        {"2", nullptr, "2"},
        {"3", nullptr, "3"},
        {"8171", nullptr, "8171"},
        {"8172", nullptr, "8179"},
        {"-50", nullptr, "2"},
        // The small-prime table answers whatever the limit.
        {"8000", "8005", "8009"},
        // No prime from 9990 below 10000.
        {"9990", "10000", "0"},
    };
    for (auto &c : cases) {
        Num s(c.start), r;
        // The conditional has type bignum_t, which picks the adopting constructor. A missing limit
        // leaves l.p null, and null is what the search takes as no limit.
        Num l(c.limit ? bn_fromString(c.limit, 10, nullptr) : nullptr);
        // An exhausted search still returns a number, with value 0: 9973 is the last prime below
        // 10000, so the 9990 case gives "0". A null return is kept for the refused calls further
        // down.
        ASSERT_NE(bn_findPrime(s, c.limit ? l.p : nullptr, 2, 0, testSource, r.slot()), nullptr)
            << c.start;
        EXPECT_EQ(r.str(), c.want) << c.start;
    }
    Num r;
    // The error number is cleared before each call, so the value checked cannot be left over from
    // an earlier one. A start equal to the limit gives -4, a limit below the start gives -5.
    Quib_errno = 0;
    EXPECT_EQ(bn_findPrime(Num("10000"), Num("10000"), 2, 0, testSource, r.slot()), nullptr);
    EXPECT_EQ(Quib_errno, -4);
    Quib_errno = 0;
    EXPECT_EQ(bn_findPrime(Num("10000"), Num("1"), 2, 0, testSource, r.slot()), nullptr);
    EXPECT_EQ(Quib_errno, -5);
    Quib_errno = 0;
    EXPECT_EQ(bn_findPrime(Num("10000"), nullptr, 1, 0, testSource, r.slot()), nullptr);
    EXPECT_EQ(Quib_errno, -5) << "a Fermat base of 1 would never pass";
}

TEST(Prime, FermatAndMillerRabin) {
    // 341 = 11 * 31, and 2^10 = 1024 = 3 * 341 + 1, so 2^340 is 1 mod 341 and base 2 is fooled.
    // Base 3 leaves 56 and exposes it.
    EXPECT_TRUE(bn_isPseudoPrime(Num("341"), 2));  // a Fermat liar
    EXPECT_TRUE(bn_isPseudoPrime(Num("561"), 2));  // a Carmichael number
    EXPECT_FALSE(bn_isPseudoPrime(Num("341"), 3));
    EXPECT_FALSE(bn_isProbablePrime(Num("341"), 20, testSource));
    EXPECT_FALSE(bn_isProbablePrime(Num("561"), 20, testSource));
    EXPECT_TRUE(bn_isProbablePrime(Num("2"), 20, testSource));
    EXPECT_TRUE(bn_isProbablePrime(Num("3"), 20, testSource));
    EXPECT_FALSE(bn_isProbablePrime(Num("1"), 20, testSource));
    EXPECT_FALSE(bn_isProbablePrime(Num("1000000"), 20, testSource));
    for (const char *bad : {"1", "0", "-7"}) {
        Quib_errno = 0;
        EXPECT_FALSE(bn_isPseudoPrime(Num(bad), 2));
        EXPECT_EQ(Quib_errno, -5) << bad;
    }
    Quib_errno = 0;
    EXPECT_FALSE(bn_isPseudoPrime(Num("7"), 1));
    EXPECT_EQ(Quib_errno, -5);
    // Random odd numbers and products of two primes against OpenSSL.
    for (int iter = 0; iter < 60; iter++) {
        Num a(bn_fromData(1, randomBytes(16).data(), 16, nullptr));
        // Digits are stored most significant first, so index 3 is the lowest of the four that 16
        // bytes fill. Forcing it odd avoids wasting half the samples on even numbers.
        a.p[3] |= 1;  // lowest digit: odd
        BIGNUM *b = toBig(a);
        EXPECT_EQ(bn_isProbablePrime(a, 40, testSource) != 0, isPrime(b)) << a.str();
        BN_free(b);
        // One iteration in four, 15 of the 60, goes on to the slower part that searches for two
        // primes.
        if (iter % 4) continue;
        Num p, q, n;
        bn_findPrime(Num(bn_fromData(1, randomBytes(8).data(), 8, nullptr)), nullptr, -40, 0,
                     testSource, p.slot());
        bn_findPrime(Num(bn_fromData(1, randomBytes(8).data(), 8, nullptr)), nullptr, -40, 0,
                     testSource, q.slot());
        // The product of two primes near 64 bits usually has no small factor, so trial division
        // would not find it and the probabilistic rounds have to reject it.
        bn_multiply(p, q, n.slot());
        EXPECT_FALSE(bn_isProbablePrime(n, 12, testSource)) << n.str();
    }
}

TEST(Prime, SearchFindsTheNextPrimeAndStrongPrimes) {
    for (int iter = 0; iter < 4; iter++) {
        Num start(bn_fromData(1, randomBytes(32).data(), 32, nullptr)), r;
        ASSERT_NE(bn_findPrime(start, nullptr, -12, 0, testSource, r.slot()), nullptr);
        BIGNUM *s = toBig(start), *p = toBig(r);
        EXPECT_TRUE(isPrime(p));
        // Nothing prime was skipped on the way.
        BIGNUM *x = BN_dup(s);
        // Steps through each integer from the start up to, but not including, the result. If the
        // start is itself prime, the loop body never runs. x is a copy because BN_add_word changes
        // its operand.
        for (; BN_cmp(x, p) < 0; BN_add_word(x, 1)) ASSERT_FALSE(isPrime(x));
        BN_free(x);
        BN_free(s);
        BN_free(p);
    }
    Num start(bn_fromData(1, randomBytes(10).data(), 10, nullptr)), r;
    // The fourth argument 1 asks for a prime p whose (p-1)/2 is prime too. Such primes are much
    // rarer, so an 80-bit start keeps the search short.
    ASSERT_NE(bn_findPrime(start, nullptr, -12, 1, testSource, r.slot()), nullptr);
    BIGNUM *p = toBig(r), *q = BN_dup(p);
    // p is odd, so shifting out its low bit gives (p-1)/2 exactly.
    BN_rshift1(q, q);
    EXPECT_TRUE(isPrime(p));
    EXPECT_TRUE(isPrime(q));
    EXPECT_GE(bn_compare(r, start), 0);
    BN_free(p);
    BN_free(q);
    // The slot may hold the start when it has room for the result.
    Num own(bn_new(nullptr, 4));
    bn_fromLong(own.p, 1000000, 0);
    ASSERT_EQ(bn_findPrime(own, nullptr, 2, 0, testSource, own.slot()), own.p);
    EXPECT_EQ(own.str(), "1000003");
}

// ---- RSA ------------------------------------------------------------------

struct RsaParts {
    // Fields start null so that a partly filled set can be destroyed, as BN_clear_free ignores
    // null. A null p also tells opensslKey that the key has no CRT values.
    BIGNUM *n = nullptr, *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr, *dp = nullptr,
           *dq = nullptr, *qi = nullptr;
    ~RsaParts() {
        for (BIGNUM *b : {n, e, d, p, q, dp, dq, qi}) BN_clear_free(b);
    }
};

// Builds an OpenSSL key pair from loose numbers. The builder keeps references to the BIGNUMs until
// the params are made, so k must live at least that long. The caller frees the returned key.
EVP_PKEY *opensslKey(const RsaParts &k) {
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, k.n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, k.e);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, k.d);
    // The two factors, two exponents and the coefficient go in as a set, so k.p being set promises
    // that the other four are set as well.
    if (k.p) {
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, k.p);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, k.q);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, k.dp);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, k.dq);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k.qi);
    }
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *pkey = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params), 1);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return pkey;
}

// Raw RSA (no padding) through OpenSSL: the public or the private operation.
Bytes opensslRaw(EVP_PKEY *key, bool pub, const Bytes &in) {
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(key, nullptr);
    // Without padding, input and output are both as long as the modulus, so the input must already
    // be padded to full length with leading zeros.
    Bytes out(in.size());
    size_t n = out.size();
    if (pub) {
        EXPECT_EQ(EVP_PKEY_encrypt_init(c), 1);
        EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING);
        EXPECT_EQ(EVP_PKEY_encrypt(c, out.data(), &n, in.data(), in.size()), 1);
    } else {
        EXPECT_EQ(EVP_PKEY_decrypt_init(c), 1);
        EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING);
        EXPECT_EQ(EVP_PKEY_decrypt(c, out.data(), &n, in.data(), in.size()), 1);
    }
    EVP_PKEY_CTX_free(c);
    out.resize(n);
    return out;
}

// A message below the modulus: its top byte below the modulus's.
Bytes message(size_t L, const uint8_t *n) {
    Bytes m = randomBytes(L);
    // Halving gives a smaller byte whenever n[0] is not zero: 0xC1 becomes 0x60. The remaining
    // bytes can then take any value and the message still stays below the modulus.
    m[0] = uint8_t(n[0] / 2);
    return m;
}

// Crosses the two libraries in both directions, then runs a private-public round trip. Quib_rsa
// works in place, so each step runs on a copy and m stays intact for comparison. An ASSERT here
// leaves this helper but not the calling test.
void checkBothWays(const uint8_t *priv, const uint8_t *pub, EVP_PKEY *key, size_t L,
                   const uint8_t *n) {
    for (int i = 0; i < 3; i++) {
        Bytes m = message(L, n);
        // Sorbane public, OpenSSL private.
        Bytes c = m;
        ASSERT_EQ(Quib_rsa(pub, c.data()), int32_t(L));
        EXPECT_EQ(opensslRaw(key, false, c), m);
        // OpenSSL public, Sorbane private.
        Bytes c2 = opensslRaw(key, true, m);
        ASSERT_EQ(Quib_rsa(priv, c2.data()), int32_t(L));
        EXPECT_EQ(c2, m);
        // Sorbane private then public (a signature).
        Bytes s = m;
        // The two exponents commute, since (m^d)^e equals (m^e)^d, so applying the private key
        // first must also lead back to m.
        Quib_rsa(priv, s.data());
        Quib_rsa(pub, s.data());
        EXPECT_EQ(s, m);
    }
}

TEST(Rsa, CrtKeyOf512BitsWorksWithOpenSSL) {
    // With a null buffer the key is allocated, and the test releases it with free.
    uint8_t *key = Quib_rsaKeyGen(512, QUIB_RSA_CRT, Quib_RSA_PUB_EXP_FERMAT4, nullptr, testSource);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key[0], 16);
    // The header is a type byte followed by the size in bits, high byte first: 512 is stored as 2,
    // 0.
    EXPECT_EQ((key[1] << 8) | key[2], 512);
    const uint8_t *o = key + 3;  // p, q, dp, dq, qinv of 32 bytes each: 163 bytes
    RsaParts k;
    k.p = bin(o, 32);
    k.q = bin(o + 32, 32);
    k.dp = bin(o + 64, 32);
    k.dq = bin(o + 96, 32);
    k.qi = bin(o + 128, 32);
    // Bits 255 and 254 are both set, so each prime is at least 0.75 * 2^256. Their product is at
    // least 0.5625 * 2^512, which guarantees a modulus of the full 512 bits.
    for (BIGNUM *f : {k.p, k.q}) {
        EXPECT_EQ(BN_num_bits(f), 256);
        EXPECT_TRUE(BN_is_bit_set(f, 254));
        EXPECT_TRUE(isPrime(f));
    }
    EXPECT_GT(BN_cmp(k.p, k.q), 0);
    BN_CTX *c = BN_CTX_new();
    k.n = BN_new();
    BN_mul(k.n, k.p, k.q, c);
    k.e = BN_new();
    BN_set_word(k.e, 65537);
    // d from dp and dq: d = e^-1 mod lcm(p-1, q-1) is what OpenSSL derives;
    // any d with e d = 1 mod (p-1)(q-1) works for the raw operation.
    BIGNUM *p1 = BN_dup(k.p), *q1 = BN_dup(k.q), *phi = BN_new();
    BN_sub_word(p1, 1);
    BN_sub_word(q1, 1);
    BN_mul(phi, p1, q1, c);
    k.d = BN_mod_inverse(nullptr, k.e, phi, c);
    BIGNUM *t = BN_new();
    // e d = 1 mod (p-1)(q-1) also holds mod p-1 and mod q-1, so reducing d must reproduce the
    // stored dp and dq whichever valid d was chosen.
    BN_mod(t, k.d, p1, c);
    EXPECT_EQ(BN_cmp(t, k.dp), 0);
    BN_mod(t, k.d, q1, c);
    EXPECT_EQ(BN_cmp(t, k.dq), 0);
    BN_free(t);
    BN_free(p1);
    BN_free(q1);
    BN_free(phi);
    BN_CTX_free(c);

    uint8_t mod[64];
    // The CRT key does not store the modulus, so it is multiplied out from p and q. The return
    // value is its length in bytes.
    EXPECT_EQ(Quib_rsaComputeModulus(key, mod), 64);
    BIGNUM *nb = bin(mod, 64);
    EXPECT_EQ(BN_cmp(nb, k.n), 0);
    BN_free(nb);
    uint8_t *pub = Quib_rsaMakePublicKey(key, Quib_RSA_PUB_EXP_FERMAT4, nullptr);
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(pub[0], 18);
    EXPECT_EQ(memcmp(pub + 3, mod, 64), 0);
    // The exponent follows the modulus at 3 + 64 = 67, as a length byte and then its value. 65537
    // needs three bytes, which makes four with the length.
    EXPECT_EQ(memcmp(pub + 67, Quib_RSA_PUB_EXP_FERMAT4, 4), 0);

    EVP_PKEY *pk = opensslKey(k);
    ASSERT_NE(pk, nullptr);
    EVP_PKEY_CTX *chk = EVP_PKEY_CTX_new(pk, nullptr);
    EXPECT_EQ(EVP_PKEY_private_check(chk), 1);
    EVP_PKEY_CTX_free(chk);
    checkBothWays(key, pub, pk, 64, mod);
    EVP_PKEY_free(pk);
    free(pub);
    free(key);
}

TEST(Rsa, PlainKeyOf1024BitsWithExponent3AndFermatTest) {
    // Second byte 2: Fermat test to base 2; blob into the caller's buffer.
    uint8_t key[3 + 2 * 128];
    ASSERT_EQ(Quib_rsaKeyGen(1024, 0x0200 | QUIB_RSA_PRIVATE, Quib_RSA_PUB_EXP_3, key, testSource),
              key);
    EXPECT_EQ(key[0], 17);
    // p stays null here, so opensslKey passes just n, e and d and OpenSSL has to work without the
    // CRT values.
    RsaParts k;
    k.n = bin(key + 3, 128);
    k.d = bin(key + 131, 128);
    k.e = BN_new();
    BN_set_word(k.e, 3);
    EXPECT_EQ(BN_num_bits(k.n), 1024);
    // Exponent 3 takes two bytes after the modulus, a length byte and the value.
    uint8_t pub[3 + 128 + 2];
    ASSERT_EQ(Quib_rsaMakePublicKey(key, Quib_RSA_PUB_EXP_3, pub), pub);
    EVP_PKEY *pk = opensslKey(k);
    ASSERT_NE(pk, nullptr);
    checkBothWays(key, pub, pk, 128, key + 3);
    EVP_PKEY_free(pk);
}

TEST(Rsa, MillerRabinTestByteAndCrtOf1024Bits) {
    // The low byte 0x10 is 16, the CRT type checked below. The high byte 0x14 is the test byte,
    // which selects how prime candidates are tested.
    uint8_t *key = Quib_rsaKeyGen(1024, 0x1410, Quib_RSA_PUB_EXP_FERMAT4, nullptr, testSource);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key[0], 16);
    uint8_t *pub = Quib_rsaMakePublicKey(key, Quib_RSA_PUB_EXP_FERMAT4, nullptr);
    ASSERT_NE(pub, nullptr);
    for (int i = 0; i < 3; i++) {
        Bytes m = message(128, pub + 3), c = m;
        Quib_rsa(pub, c.data());
        // Without this check, two operations that both left the buffer alone would pass the round
        // trip.
        EXPECT_NE(c, m);
        Quib_rsa(key, c.data());
        EXPECT_EQ(c, m);
    }
    free(pub);
    free(key);
}

TEST(Rsa, BadKeysSizesAndMessages) {
    uint8_t key[3 + 5 * 32];
    Quib_errno = 0;
    EXPECT_EQ(Quib_rsaKeyGen(511, QUIB_RSA_CRT, Quib_RSA_PUB_EXP_3, key, testSource), nullptr);
    EXPECT_EQ(Quib_errno, -5);
    Quib_errno = 0;
    EXPECT_EQ(Quib_rsaKeyGen(-512, QUIB_RSA_CRT, Quib_RSA_PUB_EXP_3, key, testSource), nullptr);
    EXPECT_EQ(Quib_errno, -5);
    // Length byte 1, then the value 4. p-1 is even for any odd prime, so an even exponent never
    // has an inverse mod p-1.
    const uint8_t even[] = {1, 4};
    Quib_errno = 0;
    EXPECT_EQ(Quib_rsaKeyGen(512, QUIB_RSA_CRT, even, key, testSource), nullptr);
    EXPECT_EQ(Quib_errno, -5) << "an even exponent would search forever";

    ASSERT_EQ(Quib_rsaKeyGen(512, QUIB_RSA_CRT, Quib_RSA_PUB_EXP_3, key, testSource), key);
    Bytes m(64, 0);
    // The size bytes are 2, 0, so this turns 512 into 513. Each damage is undone before the next
    // one, so every error has a single cause.
    key[2] |= 1;  // odd size on a CRT key
    Quib_errno = 0;
    EXPECT_EQ(Quib_rsa(key, m.data()), 0);
    EXPECT_EQ(Quib_errno, -8);
    key[2] &= 0xfe;
    key[0] = 19;
    Quib_errno = 0;
    EXPECT_EQ(Quib_rsa(key, m.data()), 0);
    EXPECT_EQ(Quib_errno, -8);
    key[0] = 16;
    uint8_t mod[64];
    ASSERT_EQ(Quib_rsaComputeModulus(key, mod), 64);
    uint8_t *pub = Quib_rsaMakePublicKey(key, Quib_RSA_PUB_EXP_3, nullptr);
    ASSERT_NE(pub, nullptr);
    Quib_errno = 0;
    EXPECT_EQ(Quib_rsaComputeModulus(pub, mod), 0);
    EXPECT_EQ(Quib_errno, -5);
    // A message not below the modulus is refused, not silently mangled.
    Bytes big(mod, mod + 64);
    for (uint8_t *k : {key, pub}) {
        Bytes c = big;
        Quib_errno = 0;
        EXPECT_EQ(Quib_rsa(k, c.data()), 0);
        EXPECT_EQ(Quib_errno, -5);
    }
    free(pub);
    // A CRT key of 34 bits has 17-bit primes in 3-byte fields; 24-bit ones
    // would make a 6-byte result for the 5-byte message.
    uint8_t wide[3 + 5 * 3] = {QUIB_RSA_CRT, 0, 34, 0xff, 0xff, 0xfd, 0xff, 0xff, 0xef};
    // Offset 9 is 3 + 2 * 3, just past p and q, so this fills dp, dq and qinv with plain filler.
    memset(wide + 9, 0x7f, 9);
    Bytes m5(5, 0xff);
    Quib_errno = 0;
    EXPECT_EQ(Quib_rsa(wide, m5.data()), 0);
    EXPECT_EQ(Quib_errno, -5);
    Quib_errno = 0;
    // Here m5 is the output buffer: it has room for the 5 bytes that the header announces, not for
    // the 6 of the product.
    EXPECT_EQ(Quib_rsaComputeModulus(wide, m5.data()), 0);
    EXPECT_EQ(Quib_errno, -5);
}

// ---- Diffie-Hellman -------------------------------------------------------

TEST(Dh, BuiltInParametersAreSafePrimesWithGenerator7) {
    struct {
        int size;
        unsigned long sub;
    } cases[] = {{512, 38117}, {1024, 1093337}};
    for (auto &c : cases) {
        uint8_t *prm = Quib_dhParams(c.size, nullptr, nullptr);
        ASSERT_NE(prm, nullptr);
        size_t L = size_t(c.size) / 8;
        // The type is the character '2', unlike the small numeric types of RSA keys.
        EXPECT_EQ(prm[0], '2');
        EXPECT_EQ((prm[1] << 8) | prm[2], c.size);
        // The generator uses the same form as an RSA exponent: a length byte, here 1, then the
        // value 7.
        EXPECT_EQ(prm[3 + L], 1);
        EXPECT_EQ(prm[4 + L], 7);
        BIGNUM *p = bin(prm + 3, L), *want = BN_new(), *q = BN_new();
        // Builds 2^size - sub, so the 512-bit prime is expected to be 2^512 - 38117. Primality of
        // p and of (p-1)/2 is then checked separately.
        BN_set_bit(want, c.size);
        BN_sub_word(want, c.sub);
        EXPECT_EQ(BN_cmp(p, want), 0);
        EXPECT_TRUE(isPrime(p));
        BN_rshift1(q, p);
        EXPECT_TRUE(isPrime(q));
        BN_free(p);
        BN_free(q);
        BN_free(want);
        free(prm);
    }
    Quib_errno = 0;
    // Sizes 512 and 1024 work without a random source because they are built in. 768 is not, and
    // with a null source it is refused.
    EXPECT_EQ(Quib_dhParams(768, nullptr, nullptr), nullptr);
    EXPECT_EQ(Quib_errno, -5);
}

TEST(Dh, BothSidesAgreeAndStoredPrivateValue) {
    // Prime and generator take 3 + 128 + 2 = 133 bytes. The extra 128 leave room for the private
    // value that is stored there later.
    uint8_t prm[3 + 128 + 2 + 128];
    ASSERT_EQ(Quib_dhParams(1024, prm, nullptr), prm);
    uint8_t xa[128], ya[128], xb[128], yb[128], sa[128], sb[128];
    ASSERT_EQ(Quib_dhKey(prm, xa, ya, testSource), 128);
    ASSERT_EQ(Quib_dhKey(prm, xb, yb, testSource), 128);
    ASSERT_EQ(Quib_dh(prm, xa, yb, sa), 128);
    ASSERT_EQ(Quib_dh(prm, xb, ya, sb), 128);
    EXPECT_EQ(toHex(sa, 128), toHex(sb, 128));
    // g^(xa xb) mod p by OpenSSL.
    BN_CTX *c = BN_CTX_new();
    BIGNUM *p = bin(prm + 3, 128), *g = BN_new(), *e = BN_new(), *s = BN_new();
    BIGNUM *a = bin(xa, 128), *b = bin(xb, 128);
    BN_set_word(g, 7);
    // The product of the private values is used unreduced, as an exponent of up to 2048 bits. That
    // is slow but needs no knowledge of the group order.
    BN_mul(e, a, b, c);
    BN_free(a);
    BN_free(b);
    BN_mod_exp(s, g, e, p, c);
    uint8_t want[128];
    // Pads with leading zeros to 128 bytes, so a secret that happens to be short still lines up
    // with the fixed-length output.
    BN_bn2binpad(s, want, 128);
    EXPECT_EQ(toHex(sa, 128), toHex(want, 128));
    BN_CTX_free(c);
    BN_free(p);
    BN_free(g);
    BN_free(e);
    BN_free(s);
    // Type '0' carries the private value after the generator.
    prm[0] = '0';
    memcpy(prm + 3 + 128 + 2, xa, 128);
    uint8_t s0[128];
    // A null private value makes Quib_dh take the one stored in the parameters, so the secret must
    // equal sa. Type '1' holds none, which is why the same call fails below.
    ASSERT_EQ(Quib_dh(prm, nullptr, yb, s0), 128);
    EXPECT_EQ(toHex(s0, 128), toHex(sa, 128));
    prm[0] = '1';
    Quib_errno = 0;
    EXPECT_EQ(Quib_dh(prm, nullptr, yb, s0), 0);
    EXPECT_EQ(Quib_errno, -5);
    prm[0] = '3';
    Quib_errno = 0;
    EXPECT_EQ(Quib_dhKey(prm, xa, ya, testSource), 0);
    EXPECT_EQ(Quib_errno, -5);
}

TEST(Dh, PeerValuesThatForceTheSecretAreRefused) {
    uint8_t *prm = Quib_dhParams(512, nullptr, nullptr);
    ASSERT_NE(prm, nullptr);
    uint8_t x[64], y[64], s[64];
    ASSERT_EQ(Quib_dhKey(prm, x, y, testSource), 64);
    Bytes pm1(prm + 3, prm + 67);
    // p is odd, so its last byte is not zero and the subtraction needs no borrow.
    pm1[63] -= 1;
    Bytes zero(64, 0), one(64, 0), p(prm + 3, prm + 67);
    one[63] = 1;
    // Raised to any private value, 0 and p give 0, 1 gives 1, and p-1 gives 1 or p-1. The secret
    // would then not depend on x beyond its parity. x comes from a successful Quib_dhKey, so the
    // refusal is due to the peer value.
    for (const Bytes &bad : {zero, one, pm1, p}) {
        Quib_errno = 0;
        EXPECT_EQ(Quib_dh(prm, x, bad.data(), s), 0);
        EXPECT_EQ(Quib_errno, -5);
    }
    free(prm);
}

TEST(Dh, GeneratedParametersHaveAStrongPrimeAndAGenerator) {
    // 160 bits is not one of the built-in sizes tested above, so the random source is needed. L is
    // 20, which puts the generator's length byte at 3 + 20 = 23 and its value at 24.
    uint8_t *prm = Quib_dhParams(160, nullptr, testSource);
    ASSERT_NE(prm, nullptr);
    EXPECT_EQ(prm[0], '2');
    BIGNUM *p = bin(prm + 3, 20), *q = BN_new(), *g = BN_new(), *r = BN_new(), *two = BN_new();
    EXPECT_EQ(BN_num_bits(p), 160);
    EXPECT_TRUE(isPrime(p));
    BN_rshift1(q, p);
    EXPECT_TRUE(isPrime(q));
    ASSERT_EQ(prm[23], 1);
    BN_set_word(g, prm[24]);
    EXPECT_GE(prm[24], 7);
    BN_CTX *c = BN_CTX_new();
    BN_set_word(two, 2);
    // With p-1 = 2q and q prime, the order of g is 1, 2, q or 2q. g^2 not being 1 rules out 1 and
    // 2, and g^q not being 1 rules out q, so g generates the whole group.
    BN_mod_exp(r, g, two, p, c);
    EXPECT_FALSE(BN_is_one(r));
    BN_mod_exp(r, g, q, p, c);
    EXPECT_FALSE(BN_is_one(r));
    uint8_t xa[20], ya[20], xb[20], yb[20], sa[20], sb[20];
    Quib_dhKey(prm, xa, ya, testSource);
    Quib_dhKey(prm, xb, yb, testSource);
    // Running a full exchange shows that generated parameters also work in use, at a size where
    // numbers take 20 bytes.
    ASSERT_EQ(Quib_dh(prm, xa, yb, sa), 20);
    ASSERT_EQ(Quib_dh(prm, xb, ya, sb), 20);
    EXPECT_EQ(toHex(sa, 20), toHex(sb, 20));
    for (BIGNUM *b : {p, q, g, r, two}) BN_free(b);
    BN_CTX_free(c);
    free(prm);
}

}  // namespace
