// DES and two- and three-key triple DES (encrypt-decrypt-encrypt), ECB and
// CBC.
//
// Each block runs as two 32-bit halves held rotated left by one bit, so that
// the expansion of a round reads every 6-bit group straight out of a word;
// eight 64-entry tables combine each S-box with the permutation P.
#include <array>
#include <bit>
#include <cstdlib>

#include "sorbane_int.h"

namespace pv::sorbane {

// Bit n (0 to 47) of the round key of round t (0 to 15): PC-1, the rotations
// and PC-2 applied to the raw key.
int pcr(const uint8_t *key, int t, int n);

namespace {

// Each box is stored as four rows of sixteen columns, one after the other, the layout makeSP
// indexes with row * 16 + col.
constexpr uint8_t kSbox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// Entry i names the input bit that goes to output bit i, counted from 1 at the most significant
// end.
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// Numbers the key bits from 1 at the top of the first byte. Multiples of 8 do not occur, so the
// lowest bit of each key byte, the parity bit, has no effect.
constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// Positions from 1 in the joined halves C and D after rotation; 48 of the 56 bits are taken.
constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// Left rotations of C and D accumulated up to each round.
constexpr uint8_t kTotrot[16] = {1, 2, 4, 6, 8, 10, 12, 14, 15, 17, 19, 21, 23, 25, 27, 28};

// SP[k][x]: S-box k+1 on the 6 bits x, its 4 output bits put through P, in
// the rotated half-block representation.
constexpr std::array<std::array<uint32_t, 64>, 8> makeSP() {
    std::array<std::array<uint32_t, 64>, 8> sp{};
    for (int k = 0; k < 8; k++)
        for (int x = 0; x < 64; x++) {
            // The outer two of the six bits choose the row and the inner four the column: x = 45,
            // binary 101101, gives row 3 and column 6.
            int row = ((x >> 4) & 2) | (x & 1), col = (x >> 1) & 15;
            // Places the output of box k in the k-th group of four bits from the top, where P
            // expects it.
            uint32_t pre = uint32_t(kSbox[k][row * 16 + col]) << (28 - 4 * k);
            uint32_t v = 0;
            for (int i = 0; i < 32; i++)
                if (pre & (0x80000000u >> (kP[i] - 1))) v |= 0x80000000u >> i;
            // The one-bit left rotation matches the way the halves are held during the rounds, so
            // f can apply a table entry directly.
            sp[k][x] = (v << 1) | (v >> 31);
        }
    return sp;
}

// Built at compile time, so there is no setup call to make before the first block.
constexpr auto kSP = makeSP();

// Each group of three lines exchanges the masked bits of one half with bits of the other, which
// together make up the initial permutation. The rotations mixed into the last exchange leave both
// halves rotated left by one, as f needs them.
inline void ip(uint32_t &l, uint32_t &r) {
    uint32_t w;
    w = ((l >> 4) ^ r) & 0x0f0f0f0f;
    r ^= w;
    l ^= w << 4;
    w = ((l >> 16) ^ r) & 0x0000ffff;
    r ^= w;
    l ^= w << 16;
    w = ((r >> 2) ^ l) & 0x33333333;
    l ^= w;
    r ^= w << 2;
    w = ((r >> 8) ^ l) & 0x00ff00ff;
    l ^= w;
    r ^= w << 8;
    r = std::rotl(r, 1);
    w = (l ^ r) & 0xaaaaaaaa;
    l ^= w;
    r ^= w;
    l = std::rotl(l, 1);
}

// Takes the halves as the rounds leave them; returns the output words in
// (l, r) order.
inline void fp(uint32_t &l, uint32_t &r) {
    // Undoes the steps of ip in reverse order with the parts of l and r exchanged, because the
    // last round is not followed by a swap of the halves. The final exchange puts the words back
    // in output order.
    uint32_t w;
    r = std::rotr(r, 1);
    w = (l ^ r) & 0xaaaaaaaa;
    l ^= w;
    r ^= w;
    l = std::rotr(l, 1);
    w = ((l >> 8) ^ r) & 0x00ff00ff;
    r ^= w;
    l ^= w << 8;
    w = ((l >> 2) ^ r) & 0x33333333;
    r ^= w;
    l ^= w << 2;
    w = ((r >> 16) ^ l) & 0x0000ffff;
    l ^= w;
    r ^= w << 16;
    w = ((r >> 4) ^ l) & 0x0f0f0f0f;
    l ^= w;
    r ^= w << 4;
    uint32_t t = l;
    l = r;
    r = t;
}

// The rotated half lines up four of the expanded groups in the low six bits of its bytes, and
// rotating it right by four lines up the other four. Two key words therefore serve one round, and
// the mask 0x3f discards the bits between groups.
inline void f(uint32_t &l, uint32_t r, const uint32_t *k) {
    uint32_t w = std::rotr(r, 4) ^ k[0];
    uint32_t v = kSP[6][w & 0x3f] | kSP[4][(w >> 8) & 0x3f] | kSP[2][(w >> 16) & 0x3f] |
                 kSP[0][(w >> 24) & 0x3f];
    w = r ^ k[1];
    // The entries can be joined with OR since P sends the output bits of different boxes to
    // different places.
    v |= kSP[7][w & 0x3f] | kSP[5][(w >> 8) & 0x3f] | kSP[3][(w >> 16) & 0x3f] |
         kSP[1][(w >> 24) & 0x3f];
    l ^= v;
}

// Sixteen rounds with one key, forwards (encryption) or backwards.
template <bool Back>
inline void rounds(uint32_t &l, uint32_t &r, const uint32_t *k) {
    // Two rounds per pass with the halves changing roles save the swap after each round.
    // Backwards, the first pass uses key words 30 and 31, then 28 and 29, so one schedule serves
    // both directions.
    for (int i = 0; i < 8; i++) {
        f(l, r, Back ? k + 30 - 4 * i : k + 4 * i);
        f(r, l, Back ? k + 28 - 4 * i : k + 4 * i + 2);
    }
}

// One key in either direction: only the order of the round keys differs between encryption and
// decryption.
inline void crypt1(bool enc, const uint32_t *k, uint32_t &l, uint32_t &r) {
    ip(l, r);
    if (enc)
        rounds<false>(l, r, k);
    else
        rounds<true>(l, r, k);
    fp(l, r);
}

// Stages meet without the permutations; between stages the halves swap, as
// the final and initial permutation of neighbouring stages would leave them.
inline void crypt3(bool enc, const uint32_t *k1, const uint32_t *k2, const uint32_t *k3,
                   uint32_t &l, uint32_t &r) {
    ip(l, r);
    if (enc) {
        // The middle stage runs its key backwards. If all three keys are equal it cancels the
        // first stage, and the result is that of single DES.
        rounds<false>(l, r, k1);
        rounds<true>(r, l, k2);
        rounds<false>(l, r, k3);
    } else {
        rounds<true>(l, r, k3);
        rounds<false>(r, l, k2);
        rounds<true>(l, r, k1);
    }
    fp(l, r);
}

// Handles both modes: a null iv means ECB, otherwise blocks are chained. A null out skips storing
// the blocks, and encryption then leaves only the last cipher block in iv.
template <bool Triple>
void run(bool enc, const Quib_desKey_t *ks, uint8_t *iv, const uint8_t *in, uint8_t *out,
         uint32_t blocks) {
    // With two keys the first one serves again as the third.
    const uint32_t *k1 = ks->ks, *k2 = ks->ks + 32, *k3 = ks->n == 3 ? ks->ks + 64 : ks->ks;
    uint32_t c0 = 0, c1 = 0;
    if (iv) {
        c0 = load32be(iv);
        c1 = load32be(iv + 4);
    }
    for (; blocks; blocks--, in += 8) {
        uint32_t l = load32be(in), r = load32be(in + 4);
        if (enc) {
            if (iv) {
                l ^= c0;
                r ^= c1;
            }
            if (Triple)
                crypt3(true, k1, k2, k3, l, r);
            else
                crypt1(true, k1, l, r);
            // The cipher block just made is mixed into the next plain block.
            c0 = l;
            c1 = r;
        } else {
            // The cipher block is kept before decryption overwrites l and r, because the next
            // block needs it. Since it is also read before out is written, in and out may be the
            // same buffer.
            uint32_t x0 = l, x1 = r;
            if (Triple)
                crypt3(false, k1, k2, k3, l, r);
            else
                crypt1(false, k1, l, r);
            if (iv) {
                l ^= c0;
                r ^= c1;
            }
            c0 = x0;
            c1 = x1;
        }
        if (out) {
            store32be(out, l);
            store32be(out + 4, r);
            out += 8;
        }
    }
    // iv receives the last cipher block, so a following call with the same iv continues the chain.
    // With no blocks it keeps its value.
    if (iv) {
        store32be(iv, c0);
        store32be(iv + 4, c1);
    }
}

}  // namespace

// Traces one round key bit back to the raw key without building C and D. For t = 0 and n = 0, m is
// 13, the rotation by 1 gives pos 14, and kPC1 names key bit 10, the second bit of the second
// byte.
int pcr(const uint8_t *key, int t, int n) {
    int m = kPC2[n] - 1;  // position in C (0-27) or D (28-55)
    int half = m < 28 ? 0 : 28;
    // The modulo wraps inside one 28-bit half, so C and D rotate separately.
    int pos = half + (m - half + kTotrot[t]) % 28;
    int bit = kPC1[pos] - 1;
    return (key[bit >> 3] >> (7 - (bit & 7))) & 1;
}

}  // namespace pv::sorbane

using namespace pv::sorbane;

extern "C" {

// keys must hold 8 * n bytes. With a null ks the schedule is allocated and belongs to the caller;
// otherwise ks is filled and returned.
Quib_desKey_t *Quib_desKey(const void *keys, int32_t n, Quib_desKey_t *ks) {
    if (!keys || n < 1 || n > 3) {
        Quib_errno = QUIB_E_ARG;
        return nullptr;
    }
    if (!ks) {
        ks = static_cast<Quib_desKey_t *>(malloc(sizeof *ks));
        if (!ks) {
            Quib_errno = QUIB_E_NOMEM;
            return nullptr;
        }
    }
    ks->n = uint32_t(n);
    for (int k = 0; k < n; k++) {
        const uint8_t *key = static_cast<const uint8_t *>(keys) + 8 * k;
        uint32_t *out = ks->ks + 32 * k;
        for (int t = 0; t < 16; t++) {
            // Groups 1, 3, 5, 7 in the first word, 2, 4, 6, 8 in the second,
            // each in the low six bits of one byte.
            uint32_t w[2] = {0, 0};
            for (int g = 0; g < 8; g++) {
                uint32_t v = 0;
                for (int b = 0; b < 6; b++) v = (v << 1) | uint32_t(pcr(key, t, 6 * g + b));
                // This is the byte order f looks up: for g = 5, the sixth group, the bits go to
                // the second word shifted by 8, where f reads the index for kSP[5].
                w[g & 1] |= v << (24 - 8 * (g >> 1));
            }
            out[2 * t] = w[0];
            out[2 * t + 1] = w[1];
        }
    }
    return ks;
}

// Mode 0 encrypts, any other value decrypts. The length must be a multiple of 8, as no padding is
// done. Bad arguments are reported only through Quib_errno, with iv and the output left untouched.
void Quib_des(int32_t mode, const Quib_desKey_t *ks, void *iv, const void *from, void *to,
              uint32_t length) {
    if (!ks || ks->n < 1 || ks->n > 3 || length % 8 || (length && !from)) {
        Quib_errno = QUIB_E_ARG;
        return;
    }
    auto *v = static_cast<uint8_t *>(iv);
    auto *in = static_cast<const uint8_t *>(from);
    auto *out = static_cast<uint8_t *>(to);
    if (ks->n == 1)
        run<false>(mode == 0, ks, v, in, out, length / 8);
    else
        run<true>(mode == 0, ks, v, in, out, length / 8);
}

}  // extern "C"
