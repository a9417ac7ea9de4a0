// Rijndael with 16-, 24- and 32-byte blocks and keys, ECB and CBC.
//
// Table driven: four 256-entry tables per direction combine the S-box with
// the column mixing; the decryption keys are prepared for the equivalent
// inverse cipher so that both directions run the same round structure.
#include <array>
#include <cstdlib>

#include "sorbane_int.h"

namespace pv::sorbane {
namespace {

constexpr uint8_t xtime(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

constexpr std::array<uint8_t, 256> makeSbox() {
    std::array<uint8_t, 256> s{};
    for (int x = 0; x < 256; x++) {
        // The multiplicative inverse is x^254; 0 maps to 0.
        uint8_t inv = 1, base = uint8_t(x);
        for (int e = 254; e; e >>= 1) {
            if (e & 1) inv = gmul(inv, base);
            base = gmul(base, base);
        }
        if (x == 0) inv = 0;
        uint8_t b = inv, r = 0x63;
        for (int i = 0; i < 5; i++) {
            r ^= b;
            b = uint8_t((b << 1) | (b >> 7));
        }
        s[x] = r;
    }
    return s;
}

constexpr std::array<uint8_t, 256> kS = makeSbox();

constexpr std::array<uint8_t, 256> makeInvSbox() {
    std::array<uint8_t, 256> s{};
    for (int x = 0; x < 256; x++) s[kS[x]] = uint8_t(x);
    return s;
}

constexpr std::array<uint8_t, 256> kSi = makeInvSbox();

constexpr uint32_t ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

struct Tables {
    uint32_t te[4][256];
    uint32_t td[4][256];
};

constexpr Tables makeTables() {
    Tables t{};
    for (int x = 0; x < 256; x++) {
        uint8_t s = kS[x];
        uint32_t e =
            (uint32_t(gmul(s, 2)) << 24) | (uint32_t(s) << 16) | (uint32_t(s) << 8) | gmul(s, 3);
        uint8_t si = kSi[x];
        uint32_t d = (uint32_t(gmul(si, 14)) << 24) | (uint32_t(gmul(si, 9)) << 16) |
                     (uint32_t(gmul(si, 13)) << 8) | gmul(si, 11);
        for (int i = 0; i < 4; i++) {
            t.te[i][x] = i ? ror(e, 8 * i) : e;
            t.td[i][x] = i ? ror(d, 8 * i) : d;
        }
    }
    return t;
}

constexpr Tables kT = makeTables();

// ShiftRows offsets of rows 1 to 3 by block words.
constexpr int shift(int nb, int row) {
    if (row == 0) return 0;
    if (nb == 8) return row == 1 ? 1 : row + 1;
    return row;
}

inline uint32_t invMix(uint32_t w) {
    return kT.td[0][kS[w >> 24]] ^ kT.td[1][kS[(w >> 16) & 0xff]] ^ kT.td[2][kS[(w >> 8) & 0xff]] ^
           kT.td[3][kS[w & 0xff]];
}

template <int NB>
inline void encrypt(const uint32_t *rk, int nr, uint32_t *s) {
    constexpr int c1 = shift(NB, 1), c2 = shift(NB, 2), c3 = shift(NB, 3);
    uint32_t t[NB];
    for (int j = 0; j < NB; j++) s[j] ^= rk[j];
    for (int r = 1; r < nr; r++) {
        rk += NB;
        for (int j = 0; j < NB; j++)
            t[j] = kT.te[0][s[j] >> 24] ^ kT.te[1][(s[(j + c1) % NB] >> 16) & 0xff] ^
                   kT.te[2][(s[(j + c2) % NB] >> 8) & 0xff] ^ kT.te[3][s[(j + c3) % NB] & 0xff] ^
                   rk[j];
        for (int j = 0; j < NB; j++) s[j] = t[j];
    }
    rk += NB;
    for (int j = 0; j < NB; j++)
        t[j] = (uint32_t(kS[s[j] >> 24]) << 24) ^
               (uint32_t(kS[(s[(j + c1) % NB] >> 16) & 0xff]) << 16) ^
               (uint32_t(kS[(s[(j + c2) % NB] >> 8) & 0xff]) << 8) ^
               uint32_t(kS[s[(j + c3) % NB] & 0xff]) ^ rk[j];
    for (int j = 0; j < NB; j++) s[j] = t[j];
}

template <int NB>
inline void decrypt(const uint32_t *rk, int nr, uint32_t *s) {
    constexpr int c1 = NB - shift(NB, 1), c2 = NB - shift(NB, 2), c3 = NB - shift(NB, 3);
    uint32_t t[NB];
    for (int j = 0; j < NB; j++) s[j] ^= rk[j];
    for (int r = 1; r < nr; r++) {
        rk += NB;
        for (int j = 0; j < NB; j++)
            t[j] = kT.td[0][s[j] >> 24] ^ kT.td[1][(s[(j + c1) % NB] >> 16) & 0xff] ^
                   kT.td[2][(s[(j + c2) % NB] >> 8) & 0xff] ^ kT.td[3][s[(j + c3) % NB] & 0xff] ^
                   rk[j];
        for (int j = 0; j < NB; j++) s[j] = t[j];
    }
    rk += NB;
    for (int j = 0; j < NB; j++)
        t[j] = (uint32_t(kSi[s[j] >> 24]) << 24) ^
               (uint32_t(kSi[(s[(j + c1) % NB] >> 16) & 0xff]) << 16) ^
               (uint32_t(kSi[(s[(j + c2) % NB] >> 8) & 0xff]) << 8) ^
               uint32_t(kSi[s[(j + c3) % NB] & 0xff]) ^ rk[j];
    for (int j = 0; j < NB; j++) s[j] = t[j];
}

template <int NB>
void run(bool enc, const Quib_aesKey_t *ks, uint8_t *iv, const uint8_t *in, uint8_t *out,
         uint32_t blocks) {
    const int nr = int(ks->words) / NB - 1;
    const uint32_t *ek = ks->rk;
    const uint32_t *dk = ks->rk + ks->words;
    uint32_t s[NB], chain[NB];
    uint8_t sink[4 * NB];
    if (iv)
        for (int j = 0; j < NB; j++) chain[j] = load32be(iv + 4 * j);
    for (; blocks; blocks--, in += 4 * NB) {
        uint8_t *o = out ? out : sink;
        for (int j = 0; j < NB; j++) s[j] = load32be(in + 4 * j);
        if (enc) {
            if (iv)
                for (int j = 0; j < NB; j++) s[j] ^= chain[j];
            encrypt<NB>(ek, nr, s);
            if (iv)
                for (int j = 0; j < NB; j++) chain[j] = s[j];
        } else {
            uint32_t c[NB];
            for (int j = 0; j < NB; j++) c[j] = s[j];
            decrypt<NB>(dk, nr, s);
            if (iv)
                for (int j = 0; j < NB; j++) {
                    s[j] ^= chain[j];
                    chain[j] = c[j];
                }
        }
        for (int j = 0; j < NB; j++) store32be(o + 4 * j, s[j]);
        if (out) out += 4 * NB;
    }
    if (iv)
        for (int j = 0; j < NB; j++) store32be(iv + 4 * j, chain[j]);
    wipe(s, sizeof s);
    wipe(sink, sizeof sink);
}

bool validSize(uint32_t n) { return n == 16 || n == 24 || n == 32; }

}  // namespace
}  // namespace pv::sorbane

using namespace pv::sorbane;

extern "C" {

Quib_aesKey_t *Quib_aesKey(const void *key, uint32_t keyLen, Quib_aesKey_t *ks,
                           uint32_t blockSize) {
    if (!key || !validSize(keyLen) || !validSize(blockSize)) {
        Quib_errno = QUIB_E_ARG;
        return nullptr;
    }
    if (!ks) {
        ks = static_cast<Quib_aesKey_t *>(malloc(sizeof *ks));
        if (!ks) {
            Quib_errno = QUIB_E_NOMEM;
            return nullptr;
        }
    }
    const uint8_t *k = static_cast<const uint8_t *>(key);
    const int nk = int(keyLen / 4), nb = int(blockSize / 4);
    const int nr = (nk > nb ? nk : nb) + 6;
    const int words = nb * (nr + 1);
    ks->blockSize = blockSize;
    ks->words = uint32_t(words);
    uint32_t *w = ks->rk;
    for (int i = 0; i < nk; i++) w[i] = load32be(k + 4 * i);
    uint8_t rcon = 1;
    for (int i = nk; i < words; i++) {
        uint32_t t = w[i - 1];
        if (i % nk == 0) {
            t = (uint32_t(kS[(t >> 16) & 0xff]) << 24) | (uint32_t(kS[(t >> 8) & 0xff]) << 16) |
                (uint32_t(kS[t & 0xff]) << 8) | kS[t >> 24];
            t ^= uint32_t(rcon) << 24;
            rcon = xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            t = (uint32_t(kS[t >> 24]) << 24) | (uint32_t(kS[(t >> 16) & 0xff]) << 16) |
                (uint32_t(kS[(t >> 8) & 0xff]) << 8) | kS[t & 0xff];
        }
        w[i] = w[i - nk] ^ t;
    }
    // Decryption keys: the rounds in reverse, inner ones through InvMixColumns.
    uint32_t *d = ks->rk + words;
    for (int r = 0; r <= nr; r++)
        for (int j = 0; j < nb; j++) {
            uint32_t v = w[(nr - r) * nb + j];
            d[r * nb + j] = (r == 0 || r == nr) ? v : invMix(v);
        }
    return ks;
}

void Quib_aes(int32_t mode, const Quib_aesKey_t *ks, void *iv, const void *from, void *to,
              uint32_t length) {
    if (!ks || !validSize(ks->blockSize) || ks->words % (ks->blockSize / 4) ||
        ks->words / (ks->blockSize / 4) < 11 || ks->words / (ks->blockSize / 4) > 15 ||
        length % ks->blockSize || (length && !from)) {
        Quib_errno = QUIB_E_ARG;
        return;
    }
    uint32_t blocks = length / ks->blockSize;
    auto *v = static_cast<uint8_t *>(iv);
    auto *in = static_cast<const uint8_t *>(from);
    auto *out = static_cast<uint8_t *>(to);
    switch (ks->blockSize) {
        case 16:
            run<4>(mode == 0, ks, v, in, out, blocks);
            break;
        case 24:
            run<6>(mode == 0, ks, v, in, out, blocks);
            break;
        default:
            run<8>(mode == 0, ks, v, in, out, blocks);
            break;
    }
}

}  // extern "C"
