/* Sorbane: the system's own cryptography library.
 *
 * Digests (MD5, SHA-1), block and stream ciphers (Rijndael, DES and triple
 * DES, RC4), multi-precision integers (bn_), primes, RSA, Diffie-Hellman and
 * random numbers. Plain functions over caller-supplied state records: no
 * locking, no library state except the per-thread error variable Quib_errno,
 * which a failing operation sets to a negative code and nothing clears.
 *
 * This header compiles as C11 and as C++.
 */
#ifndef PV_SORBANE_H
#define PV_SORBANE_H

#include <stddef.h>
#include <stdint.h>

#define PV_SORBANE_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes left in Quib_errno. */
#define QUIB_E_DIVZERO (-1)  /* division by zero */
#define QUIB_E_NEGEXP (-2)   /* negative exponent */
#define QUIB_E_TOOLARGE (-3) /* result too large */
#define QUIB_E_EMPTY (-4)    /* empty range */
#define QUIB_E_ARG (-5)      /* bad argument */
#define QUIB_E_NOINV (-6)    /* no inverse */
#define QUIB_E_NOMEM (-7)    /* no memory */
#define QUIB_E_KEYTYPE (-8)  /* bad RSA key type */

/* Per thread: one thread's failure never shows in another. */
PV_SORBANE_API extern __thread int Quib_errno;

/* ---- Digests ------------------------------------------------------------ */

typedef struct Quib_md5_t {
    uint32_t h[4];   /* chaining words */
    uint32_t blocks; /* 64-byte blocks processed so far */
} Quib_md5_t;

typedef struct Quib_sha_t {
    uint32_t h[5];   /* chaining words */
    uint32_t blocks; /* 64-byte blocks processed so far */
} Quib_sha_t;

#define QUIB_MD5_LEN 16
#define QUIB_SHA_LEN 20

/* With a null state a new one is allocated (free it with free). */
PV_SORBANE_API Quib_md5_t *Quib_md5Init(Quib_md5_t *state);
/* Processes the whole blocks of data; with a digest pointer also the rest,
 * the padding and the length, and writes the digest. A non-final call's
 * remainder (dataLen not a multiple of 64) is not processed. A null state
 * digests one whole message in a temporary state. */
PV_SORBANE_API void Quib_md5(Quib_md5_t *state, const void *data, uint32_t dataLen,
                             uint8_t *digest);
PV_SORBANE_API Quib_sha_t *Quib_shaInit(Quib_sha_t *state);
PV_SORBANE_API void Quib_sha(Quib_sha_t *state, const void *data, uint32_t dataLen,
                             uint8_t *digest);

/* ---- Ciphers ------------------------------------------------------------ */

#define QUIB_AES_MAX_WORDS 120 /* 8 block words x (14 rounds + 1) */

/* Rijndael key schedule. rk holds the `words` encryption round-key words,
 * followed directly by the `words` decryption round-key words. */
typedef struct Quib_aesKey_t {
    uint32_t blockSize;                  /* block size in bytes: 16, 24 or 32 */
    uint32_t words;                      /* round-key words per direction */
    uint32_t rk[2 * QUIB_AES_MAX_WORDS]; /* encryption, then decryption keys */
} Quib_aesKey_t;

/* DES key schedule: n keys of 16 rounds, two words per round. */
typedef struct Quib_desKey_t {
    uint32_t n;      /* number of keys, 1 to 3 */
    uint32_t ks[96]; /* 32 words per key */
} Quib_desKey_t;

typedef struct Quib_rc4_t {
    uint8_t S[256]; /* permutation */
    uint8_t i, j;   /* indexes */
} Quib_rc4_t;

/* Key length and block size 16, 24 or 32. With a null schedule one is
 * allocated (free it with free). */
PV_SORBANE_API Quib_aesKey_t *Quib_aesKey(const void *key, uint32_t keyLen, Quib_aesKey_t *schedule,
                                          uint32_t blockSize);
/* mode 0 encrypts, anything else decrypts. With iv: CBC, and iv is left
 * holding the last chaining block; without: ECB. A null `to` keeps only the
 * chaining value. length must be a multiple of the block size. */
PV_SORBANE_API void Quib_aes(int32_t mode, const Quib_aesKey_t *schedule, void *iv,
                             const void *from, void *to, uint32_t length);
/* n consecutive 8-byte keys, n 1 to 3. */
PV_SORBANE_API Quib_desKey_t *Quib_desKey(const void *keys, int32_t n, Quib_desKey_t *schedule);
PV_SORBANE_API void Quib_des(int32_t mode, const Quib_desKey_t *schedule, void *iv,
                             const void *from, void *to, uint32_t length);
PV_SORBANE_API Quib_rc4_t *Quib_rc4Key(const void *key, uint32_t keyLen, Quib_rc4_t *state);
/* to may equal data. */
PV_SORBANE_API void Quib_rc4(Quib_rc4_t *state, const void *data, void *to, uint32_t length);

/* ---- Multi-precision integers ------------------------------------------- */

/* One allocation of capacity + 3 words: [0] capacity, [1] sign (1 negative),
 * [2] length in digits (0 for zero), [3...] 32-bit digits, least significant
 * first. */
typedef uint32_t *bignum_t;
typedef const uint32_t *bignum_tc;

/* Source of random bytes: one byte per call. */
typedef uint8_t (*Quib_rsrc_t)(void);

/* Result slots: every producing operation takes a pointer to a number pointer.
 * A number already in the slot is reused when large enough, else freed and
 * replaced. A null slot pointer gives a new number owned by the caller. */
PV_SORBANE_API bignum_t bn_new(bignum_t *slot, uint32_t digits);
PV_SORBANE_API void bn_free(bignum_t a);
PV_SORBANE_API bignum_t bn_clone(bignum_tc a);

PV_SORBANE_API int32_t bn_compare(bignum_tc a, bignum_tc b);
PV_SORBANE_API bignum_t bn_add(bignum_tc a, bignum_tc b, bignum_t *slot);
PV_SORBANE_API bignum_t bn_subtract(bignum_tc a, bignum_tc b, bignum_t *slot);
PV_SORBANE_API bignum_t bn_changeSign(int32_t sign, bignum_tc a, bignum_t *slot);
PV_SORBANE_API bignum_t bn_multiply(bignum_tc a, bignum_tc b, bignum_t *slot);
/* Present for compatibility; returns null and does nothing. */
PV_SORBANE_API bignum_t bn_karatsubaSquaring(bignum_tc a, bignum_tc b, bignum_t *slot);
/* Truncating division. Returns the remainder when its slot is given, else the
 * quotient. */
PV_SORBANE_API bignum_t bn_divide(bignum_tc a, bignum_tc b, bignum_t *quotient,
                                  bignum_t *remainder);
PV_SORBANE_API bignum_t bn_power(bignum_tc base, bignum_tc exponent, bignum_tc modulus,
                                 bignum_t *slot);
PV_SORBANE_API bignum_t bn_gcd(bignum_tc u, bignum_tc v, bignum_t *slot);
PV_SORBANE_API int32_t bn_extendedEuclid(bignum_tc u, bignum_tc v, bignum_t *x, bignum_t *y,
                                         bignum_t *g);
PV_SORBANE_API bignum_t bn_modInverse(bignum_tc n, bignum_tc modulus, bignum_t *slot);

PV_SORBANE_API int32_t bn_bitLength(bignum_tc a);
PV_SORBANE_API int32_t bn_lowestSetBit(bignum_tc a);
PV_SORBANE_API int32_t bn_checkBit(bignum_tc a, int32_t n);
/* May reallocate a: use the returned number. */
PV_SORBANE_API bignum_t bn_setBit(bignum_t a, int32_t n, int32_t value);
PV_SORBANE_API bignum_t bn_shiftLeft(bignum_tc a, int32_t n, bignum_t *slot);
PV_SORBANE_API bignum_t bn_shiftRight(bignum_tc a, int32_t n, bignum_t *slot);

PV_SORBANE_API bignum_t bn_fromLong(bignum_t a, int32_t value, int32_t signum);
PV_SORBANE_API int32_t bn_toLong(bignum_tc a);
PV_SORBANE_API bignum_t bn_fromData(int32_t signum, const void *data, int32_t length,
                                    bignum_t *slot);
PV_SORBANE_API int32_t bn_toData(bignum_tc a, void *data, int32_t minLength, int32_t sign);
/* With a null buffer the text is allocated (free it with free). */
PV_SORBANE_API char *bn_toString(bignum_tc a, int32_t radix, char *buffer);
PV_SORBANE_API bignum_t bn_fromString(const char *text, int32_t radix, bignum_t *slot);
PV_SORBANE_API bignum_t bn_random(bignum_tc limit, Quib_rsrc_t rsrc, bignum_t *slot);

/* ---- Primes ------------------------------------------------------------- */

PV_SORBANE_API int32_t bn_isPseudoPrime(bignum_tc candidate, uint32_t base);
PV_SORBANE_API int32_t bn_isProbablePrime(bignum_tc n, int32_t prob, Quib_rsrc_t rsrc);
/* prob >= 1: Fermat test with base prob; prob <= 0: Miller-Rabin with -prob.
 * strong: search p = 2q + 1 with q prime. Zero when none below the limit. */
PV_SORBANE_API bignum_t bn_findPrime(bignum_tc start, bignum_tc limit, int32_t prob, int32_t strong,
                                     Quib_rsrc_t rsrc, bignum_t *slot);

/* ---- RSA ---------------------------------------------------------------- */

/* Key blobs (big-endian, sizes in bits as u16):
 *   16 CRT private: 16, size, p, q, d mod (p-1), d mod (q-1), q^-1 mod p,
 *      each (h + 7) / 8 bytes with h = (size + 1) / 2, p > q
 *   17 plain private: 17, size, n, d, each (size + 7) / 8 bytes
 *   18 public: 18, size, n in (size + 7) / 8 bytes, counted public exponent
 * A counted string is one length byte and that many bytes. */
#define QUIB_RSA_CRT 16
#define QUIB_RSA_PRIVATE 17
#define QUIB_RSA_PUBLIC 18

PV_SORBANE_API extern const uint8_t Quib_RSA_PUB_EXP_3[2];
PV_SORBANE_API extern const uint8_t Quib_RSA_PUB_EXP_FERMAT4[4];

/* keyType: low seven bits the blob type (17 plain, else CRT); second byte the
 * prime test (0 Miller-Rabin by size, 1-11 Fermat base, 12+ Miller-Rabin
 * bits). With a null blob one is allocated (free it with free). */
PV_SORBANE_API uint8_t *Quib_rsaKeyGen(int32_t keySize, uint32_t keyType, const uint8_t *pubExp,
                                       uint8_t *keyBlob, Quib_rsrc_t rsrc);
PV_SORBANE_API int32_t Quib_rsaComputeModulus(const uint8_t *privateKey, uint8_t *modulus);
PV_SORBANE_API uint8_t *Quib_rsaMakePublicKey(const uint8_t *privateKey, const uint8_t *pubExp,
                                              uint8_t *publicKey);
/* message: (size + 7) / 8 bytes, overwritten by the result. */
PV_SORBANE_API int32_t Quib_rsa(const uint8_t *keyBlob, uint8_t *message);

/* ---- Diffie-Hellman ----------------------------------------------------- */

/* Parameter blob: type character '0', '1' or '2', size u16, prime p in
 * (size + 7) / 8 bytes, counted generator; type '0' may carry the private
 * value after the generator. */
PV_SORBANE_API uint8_t *Quib_dhParams(int32_t size, uint8_t *params, Quib_rsrc_t rsrc);
PV_SORBANE_API int32_t Quib_dhKey(const uint8_t *params, uint8_t *privateValue,
                                  uint8_t *publicValue, Quib_rsrc_t rsrc);
PV_SORBANE_API int32_t Quib_dh(const uint8_t *params, const uint8_t *privateValue,
                               const uint8_t *peerPublic, uint8_t *secret);

/* ---- Random numbers ----------------------------------------------------- */

/* True random generator from processor clock jitter. Start zeroed. */
typedef struct Quib_trng_t {
    uint32_t syms[16]; /* histogram of sample symbols */
    uint8_t sbuf[256]; /* sample buffer */
    uint8_t accu[8];   /* output accumulator */
    uint32_t bytes;    /* bytes left in the accumulator */
    uint32_t nsam;     /* samples for the next 8 bytes; 0 not yet estimated */
} Quib_trng_t;

/* MD5-based pseudo-random generator mixing in true random bytes. */
typedef struct Quib_prng_t {
    uint32_t trngMix;      /* mix a true random byte every this many bytes; 0 never */
    uint32_t trngTime;     /* ... at most once every this many processor seconds */
    Quib_trng_t trngState; /* the true generator it draws from */
    uint8_t seed[32];      /* pool */
    uint32_t ri;           /* output counter; 0 not seeded */
    uint32_t rt;           /* processor seconds at the last mixing */
} Quib_prng_t;

PV_SORBANE_API void Quib_trng(Quib_trng_t *state, void *data, uint32_t length);
PV_SORBANE_API uint32_t Quib_seedPrng(Quib_prng_t *state, const void *seed, uint32_t length);
PV_SORBANE_API void Quib_prng(Quib_prng_t *state, void *to, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif /* PV_SORBANE_H */
