// MD5 (RFC 1321) and SHA-1 (FIPS 180-1) with the incremental interface.
#include <bit>
#include <cstdlib>

#include "sorbane_int.h"

// Read this only after a call has reported failure: a successful init leaves an older code in
// place.
__thread int Quib_errno = 0;

namespace pv::sorbane {
namespace {

inline uint32_t rotl(uint32_t x, int n) { return std::rotl(x, n); }

// One step changes only its first register; callers rotate the argument order instead of moving
// values. The macro expands to two complete statements, so its uses carry no semicolon and must
// not form the body of an unbraced if or loop.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
    a += f(b, c, d) + (x) + (t);         \
    a = rotl(a, s) + b;

// Bitwise choice: where x is 1 the result is y, where x is 0 it is z.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// The same choice with z as selector: x where z is 1, y where it is 0.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Final blocks: the remainder, 0x80, zeros, the 64-bit bit length. Returns
// the number of blocks (1 or 2) written into work.
uint32_t pad(uint8_t *work, const uint8_t *rest, uint32_t rem, uint64_t bits, bool bigEndian) {
    // An empty remainder may come with a null pointer, which memcpy must not be given even for
    // zero bytes.
    if (rem) memcpy(work, rest, rem);
    work[rem] = 0x80;
    // The 0x80 byte and the length need 9 bytes. A remainder of 55 just fills one block, while 56
    // needs a second, hence the 128-byte work buffers of the callers.
    uint32_t n = rem < 56 ? 1 : 2;
    memset(work + rem + 1, 0, n * 64 - 8 - rem - 1);
    uint8_t *len = work + n * 64 - 8;
    for (int i = 0; i < 8; i++) {
        // MD5 stores the length low byte first, SHA-1 high byte first. For a 3-byte message (24
        // bits) the byte 0x18 lands in work[56] for MD5 and in work[63] for SHA-1.
        int shift = bigEndian ? 56 - 8 * i : 8 * i;
        len[i] = uint8_t(bits >> shift);
    }
    return n;
}

}  // namespace

// Reads exactly 64 * blocks bytes; with zero blocks p is not touched and the state keeps its
// value. st->blocks is left to the caller, so padding blocks can be run through here without being
// counted as message.
void md5Internal(Quib_md5_t *st, const uint8_t *p, uint32_t blocks) {
    uint32_t a0 = st->h[0], b0 = st->h[1], c0 = st->h[2], d0 = st->h[3];
    for (; blocks; blocks--, p += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; i++) x[i] = load32le(p + 4 * i);
        // The steps work on copies because the old chaining value is added back after them.
        // Without that addition the steps could be run backwards.
        uint32_t a = a0, b = b0, c = c0, d = d0;
        // Four rounds of 16 steps. Step i of a round takes word i, 5i + 1, 3i + 5 or 7i, modulo
        // 16, in rounds one to four. Every four steps the register names return to their starting
        // places, so a to d line up with a0 to d0 at the end.
        MD5_STEP(F, a, b, c, d, x[0], 0xd76aa478, 7)
        MD5_STEP(F, d, a, b, c, x[1], 0xe8c7b756, 12)
        MD5_STEP(F, c, d, a, b, x[2], 0x242070db, 17)
        MD5_STEP(F, b, c, d, a, x[3], 0xc1bdceee, 22)
        MD5_STEP(F, a, b, c, d, x[4], 0xf57c0faf, 7)
        MD5_STEP(F, d, a, b, c, x[5], 0x4787c62a, 12)
        MD5_STEP(F, c, d, a, b, x[6], 0xa8304613, 17)
        MD5_STEP(F, b, c, d, a, x[7], 0xfd469501, 22)
        MD5_STEP(F, a, b, c, d, x[8], 0x698098d8, 7)
        MD5_STEP(F, d, a, b, c, x[9], 0x8b44f7af, 12)
        MD5_STEP(F, c, d, a, b, x[10], 0xffff5bb1, 17)
        MD5_STEP(F, b, c, d, a, x[11], 0x895cd7be, 22)
        MD5_STEP(F, a, b, c, d, x[12], 0x6b901122, 7)
        MD5_STEP(F, d, a, b, c, x[13], 0xfd987193, 12)
        MD5_STEP(F, c, d, a, b, x[14], 0xa679438e, 17)
        MD5_STEP(F, b, c, d, a, x[15], 0x49b40821, 22)

        MD5_STEP(G, a, b, c, d, x[1], 0xf61e2562, 5)
        MD5_STEP(G, d, a, b, c, x[6], 0xc040b340, 9)
        MD5_STEP(G, c, d, a, b, x[11], 0x265e5a51, 14)
        MD5_STEP(G, b, c, d, a, x[0], 0xe9b6c7aa, 20)
        MD5_STEP(G, a, b, c, d, x[5], 0xd62f105d, 5)
        MD5_STEP(G, d, a, b, c, x[10], 0x02441453, 9)
        MD5_STEP(G, c, d, a, b, x[15], 0xd8a1e681, 14)
        MD5_STEP(G, b, c, d, a, x[4], 0xe7d3fbc8, 20)
        MD5_STEP(G, a, b, c, d, x[9], 0x21e1cde6, 5)
        MD5_STEP(G, d, a, b, c, x[14], 0xc33707d6, 9)
        MD5_STEP(G, c, d, a, b, x[3], 0xf4d50d87, 14)
        MD5_STEP(G, b, c, d, a, x[8], 0x455a14ed, 20)
        MD5_STEP(G, a, b, c, d, x[13], 0xa9e3e905, 5)
        MD5_STEP(G, d, a, b, c, x[2], 0xfcefa3f8, 9)
        MD5_STEP(G, c, d, a, b, x[7], 0x676f02d9, 14)
        MD5_STEP(G, b, c, d, a, x[12], 0x8d2a4c8a, 20)

        MD5_STEP(H, a, b, c, d, x[5], 0xfffa3942, 4)
        MD5_STEP(H, d, a, b, c, x[8], 0x8771f681, 11)
        MD5_STEP(H, c, d, a, b, x[11], 0x6d9d6122, 16)
        MD5_STEP(H, b, c, d, a, x[14], 0xfde5380c, 23)
        MD5_STEP(H, a, b, c, d, x[1], 0xa4beea44, 4)
        MD5_STEP(H, d, a, b, c, x[4], 0x4bdecfa9, 11)
        MD5_STEP(H, c, d, a, b, x[7], 0xf6bb4b60, 16)
        MD5_STEP(H, b, c, d, a, x[10], 0xbebfbc70, 23)
        MD5_STEP(H, a, b, c, d, x[13], 0x289b7ec6, 4)
        MD5_STEP(H, d, a, b, c, x[0], 0xeaa127fa, 11)
        MD5_STEP(H, c, d, a, b, x[3], 0xd4ef3085, 16)
        MD5_STEP(H, b, c, d, a, x[6], 0x04881d05, 23)
        MD5_STEP(H, a, b, c, d, x[9], 0xd9d4d039, 4)
        MD5_STEP(H, d, a, b, c, x[12], 0xe6db99e5, 11)
        MD5_STEP(H, c, d, a, b, x[15], 0x1fa27cf8, 16)
        MD5_STEP(H, b, c, d, a, x[2], 0xc4ac5665, 23)

        MD5_STEP(I, a, b, c, d, x[0], 0xf4292244, 6)
        MD5_STEP(I, d, a, b, c, x[7], 0x432aff97, 10)
        MD5_STEP(I, c, d, a, b, x[14], 0xab9423a7, 15)
        MD5_STEP(I, b, c, d, a, x[5], 0xfc93a039, 21)
        MD5_STEP(I, a, b, c, d, x[12], 0x655b59c3, 6)
        MD5_STEP(I, d, a, b, c, x[3], 0x8f0ccc92, 10)
        MD5_STEP(I, c, d, a, b, x[10], 0xffeff47d, 15)
        MD5_STEP(I, b, c, d, a, x[1], 0x85845dd1, 21)
        MD5_STEP(I, a, b, c, d, x[8], 0x6fa87e4f, 6)
        MD5_STEP(I, d, a, b, c, x[15], 0xfe2ce6e0, 10)
        MD5_STEP(I, c, d, a, b, x[6], 0xa3014314, 15)
        MD5_STEP(I, b, c, d, a, x[13], 0x4e0811a1, 21)
        MD5_STEP(I, a, b, c, d, x[4], 0xf7537e82, 6)
        MD5_STEP(I, d, a, b, c, x[11], 0xbd3af235, 10)
        MD5_STEP(I, c, d, a, b, x[2], 0x2ad7d2bb, 15)
        MD5_STEP(I, b, c, d, a, x[9], 0xeb86d391, 21)

        a0 += a;
        b0 += b;
        c0 += c;
        d0 += d;
    }
    st->h[0] = a0;
    st->h[1] = b0;
    st->h[2] = c0;
    st->h[3] = d0;
}

// Same contract as md5Internal: whole blocks only, and the block count is not updated.
void shaInternal(Quib_sha_t *st, const uint8_t *p, uint32_t blocks) {
    uint32_t h0 = st->h[0], h1 = st->h[1], h2 = st->h[2], h3 = st->h[3], h4 = st->h[4];
    for (; blocks; blocks--, p += 64) {
        // A rolling window of 16 words replaces the 80-word schedule. SHA_W(i) overwrites the word
        // from 16 steps earlier: for i = 16 it combines w[13], w[8], w[2] and w[0] and stores into
        // w[0]. Steps must therefore run in ascending order, each expanding its word exactly once.
        uint32_t w[16];
        for (int i = 0; i < 16; i++) w[i] = load32be(p + 4 * i);
        uint32_t a = h0, b = h1, c = h2, d = h3, e = h4;
        // Each step renames the five registers instead of moving them.
#define SHA_W(i) \
    (w[(i)&15] = rotl(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i)&15], 1))
// The new value accumulates in e, which the next step names a. f must be evaluated before b is
// rotated, and x may be a SHA_W assignment, so it may appear only once in the expansion.
#define SHA_R(a, b, c, d, e, f, k, x)  \
    e += rotl(a, 5) + (f) + (k) + (x); \
    b = rotl(b, 30);
#define F1(b, c, d) (d ^ (b & (c ^ d)))
#define F2(b, c, d) (b ^ c ^ d)
// Bitwise majority. The two terms never share a set bit, since b ^ c is 0 wherever b & c is 1, so
// the addition cannot carry and acts as an OR.
#define F3(b, c, d) ((b & c) + (d & (b ^ c)))
// R0 reads message words directly and fits only steps 0 to 15; the later variants expand the
// schedule as they go.
#define R0(a, b, c, d, e, i) SHA_R(a, b, c, d, e, F1(b, c, d), 0x5a827999, w[i])
#define R1(a, b, c, d, e, i) SHA_R(a, b, c, d, e, F1(b, c, d), 0x5a827999, SHA_W(i))
#define R2(a, b, c, d, e, i) SHA_R(a, b, c, d, e, F2(b, c, d), 0x6ed9eba1, SHA_W(i))
#define R3(a, b, c, d, e, i) SHA_R(a, b, c, d, e, F3(b, c, d), 0x8f1bbcdc, SHA_W(i))
#define R4(a, b, c, d, e, i) SHA_R(a, b, c, d, e, F2(b, c, d), 0xca62c1d6, SHA_W(i))
// Five renamings bring every register back to its own letter, so groups can follow one another
// without moves.
#define FIVE(R, i)          \
    R(a, b, c, d, e, i)     \
    R(e, a, b, c, d, i + 1) \
    R(d, e, a, b, c, i + 2) \
    R(c, d, e, a, b, i + 3) \
    R(b, c, d, e, a, i + 4)
        // Steps 16 to 19 keep the function and constant of the first 16 but need expanded words.
        // The group starting at 15 is therefore written out, one R0 and four R1.
        FIVE(R0, 0)
        FIVE(R0, 5)
        FIVE(R0, 10)
        R0(a, b, c, d, e, 15)
        R1(e, a, b, c, d, 16)
        R1(d, e, a, b, c, 17)
        R1(c, d, e, a, b, 18)
        R1(b, c, d, e, a, 19)
        FIVE(R2, 20)
        FIVE(R2, 25)
        FIVE(R2, 30)
        FIVE(R2, 35)
        FIVE(R3, 40)
        FIVE(R3, 45)
        FIVE(R3, 50)
        FIVE(R3, 55)
        FIVE(R4, 60)
        FIVE(R4, 65)
        FIVE(R4, 70)
        FIVE(R4, 75)
#undef FIVE
#undef R0
#undef R1
#undef R2
#undef R3
#undef R4
#undef F1
#undef F2
#undef F3
#undef SHA_R
#undef SHA_W
        h0 += a;
        h1 += b;
        h2 += c;
        h3 += d;
        h4 += e;
    }
    st->h[0] = h0;
    st->h[1] = h1;
    st->h[2] = h2;
    st->h[3] = h3;
    st->h[4] = h4;
}

// Folds the 16 digest bytes onto 8: accu[0] takes in d[0] and d[8]. The result is XORed into what
// accu already holds, so the caller must have initialised those 8 bytes.
void compress(const uint8_t *buf, uint32_t len, uint8_t *accu) {
    uint8_t d[16];
    Quib_md5(nullptr, buf, len, d);
    for (int i = 0; i < 16; i++) accu[i % 8] ^= d[i];
    wipe(d, sizeof d);
}

}  // namespace pv::sorbane

using namespace pv::sorbane;

extern "C" {

Quib_md5_t *Quib_md5Init(Quib_md5_t *st) {
    if (!st) {
        st = static_cast<Quib_md5_t *>(malloc(sizeof *st));
        if (!st) {
            Quib_errno = QUIB_E_NOMEM;
            return nullptr;
        }
    }
    st->h[0] = 0x67452301;
    st->h[1] = 0xefcdab89;
    st->h[2] = 0x98badcfe;
    st->h[3] = 0x10325476;
    // The count feeds the length field of the padding, so a state reused for another message must
    // be initialised again.
    st->blocks = 0;
    return st;
}

// Every call before the last must pass a multiple of 64 bytes. Once a digest is written, the
// chaining words include the padding, so the state cannot be continued with more data.
void Quib_md5(Quib_md5_t *st, const void *data, uint32_t len, uint8_t *digest) {
    Quib_md5_t tmp;
    // Given a record, the init allocates nothing, so st is not null after this.
    if (!st) st = Quib_md5Init(&tmp);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t blocks = len / 64;
    md5Internal(st, p, blocks);
    st->blocks += blocks;
    if (digest) {
        uint8_t work[128];
        uint32_t rem = len % 64;
        // Only earlier whole blocks and this call's remainder count: 64 bytes, then a final 3,
        // give (64 + 3) * 8 = 536. The cast comes first because a 32-bit product would wrap at
        // 2^23 blocks, which is 512 MiB.
        uint64_t bits = (uint64_t(st->blocks) * 64 + rem) * 8;
        md5Internal(st, work, pad(work, p + uint64_t(blocks) * 64, rem, bits, false));
        for (int i = 0; i < 4; i++) store32le(digest + 4 * i, st->h[i]);
        // The buffer holds the tail of the message, which should not linger on the stack.
        wipe(work, sizeof work);
    }
    // Only the temporary is cleared; a caller's state keeps its chaining words, and clearing it is
    // up to the caller.
    if (st == &tmp) wipe(&tmp, sizeof tmp);
}

// A null argument allocates a record that the caller owns; otherwise the given one is reset in
// place.
Quib_sha_t *Quib_shaInit(Quib_sha_t *st) {
    if (!st) {
        st = static_cast<Quib_sha_t *>(malloc(sizeof *st));
        if (!st) {
            Quib_errno = QUIB_E_NOMEM;
            return nullptr;
        }
    }
    st->h[0] = 0x67452301;
    st->h[1] = 0xefcdab89;
    st->h[2] = 0x98badcfe;
    st->h[3] = 0x10325476;
    st->h[4] = 0xc3d2e1f0;
    st->blocks = 0;
    return st;
}

// Follows the same path as Quib_md5, with the same rules for partial blocks and for reuse after a
// digest.
void Quib_sha(Quib_sha_t *st, const void *data, uint32_t len, uint8_t *digest) {
    Quib_sha_t tmp;
    if (!st) st = Quib_shaInit(&tmp);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t blocks = len / 64;
    shaInternal(st, p, blocks);
    st->blocks += blocks;
    if (digest) {
        uint8_t work[128];
        uint32_t rem = len % 64;
        uint64_t bits = (uint64_t(st->blocks) * 64 + rem) * 8;
        // pad fills work and returns its block count before shaInternal starts, so one call covers
        // both the one-block and the two-block ending.
        shaInternal(st, work, pad(work, p + uint64_t(blocks) * 64, rem, bits, true));
        // Five big-endian words make 20 bytes, which digest must have room for.
        for (int i = 0; i < 5; i++) store32be(digest + 4 * i, st->h[i]);
        wipe(work, sizeof work);
    }
    if (st == &tmp) wipe(&tmp, sizeof tmp);
}

}  // extern "C"
