// A byte-at-a-time Rijndael straight from its definition, independent of the
// table-driven library code: it made the fixtures for the 24- and 32-byte
// block sizes, and checks random inputs for them.
#ifndef PV_SORBANE_TEST_RIJNDAEL_REF_H
#define PV_SORBANE_TEST_RIJNDAEL_REF_H

#include <cstdint>
#include <cstring>

namespace sorbane_test {

class RefRijndael {
  public:
    RefRijndael(const uint8_t *key, int keyLen, int blockLen) : nk_(keyLen / 4), nb_(blockLen / 4) {
        // Log and antilog tables with generator 3 give the inverses.
        uint8_t alog[256], log[256] = {};
        uint8_t p = 1;
        for (int i = 0; i < 256; i++) {
            alog[i] = p;
            log[p] = uint8_t(i);
            p ^= xt(p);
        }
        for (int x = 0; x < 256; x++) {
            uint8_t inv = x ? alog[(255 - log[x]) % 255] : 0, s = 0x63;
            for (int k = 0; k < 5; k++) s ^= uint8_t((inv << k) | (inv >> (8 - k)));
            sbox_[x] = s;
            inv_[s] = uint8_t(x);
        }
        nr_ = (nk_ > nb_ ? nk_ : nb_) + 6;
        int words = nb_ * (nr_ + 1);
        memcpy(w_, key, size_t(keyLen));
        uint8_t rcon = 1;
        for (int i = nk_; i < words; i++) {
            uint8_t t[4];
            memcpy(t, w_ + 4 * (i - 1), 4);
            if (i % nk_ == 0) {
                uint8_t t0 = t[0];
                t[0] = uint8_t(sbox_[t[1]] ^ rcon);
                t[1] = sbox_[t[2]];
                t[2] = sbox_[t[3]];
                t[3] = sbox_[t0];
                rcon = xt(rcon);
            } else if (nk_ > 6 && i % nk_ == 4) {
                for (auto &b : t) b = sbox_[b];
            }
            for (int k = 0; k < 4; k++) w_[4 * i + k] = uint8_t(w_[4 * (i - nk_) + k] ^ t[k]);
        }
    }

    void encrypt(const uint8_t *in, uint8_t *out) const {
        uint8_t s[32];
        memcpy(s, in, size_t(4 * nb_));
        addKey(s, 0);
        for (int r = 1; r <= nr_; r++) {
            for (int i = 0; i < 4 * nb_; i++) s[i] = sbox_[s[i]];
            shiftRows(s, false);
            if (r < nr_) mix(s, 2, 3, 1, 1);
            addKey(s, r);
        }
        memcpy(out, s, size_t(4 * nb_));
    }

    void decrypt(const uint8_t *in, uint8_t *out) const {
        uint8_t s[32];
        memcpy(s, in, size_t(4 * nb_));
        addKey(s, nr_);
        for (int r = nr_ - 1; r >= 0; r--) {
            shiftRows(s, true);
            for (int i = 0; i < 4 * nb_; i++) s[i] = inv_[s[i]];
            addKey(s, r);
            if (r > 0) mix(s, 14, 11, 13, 9);
        }
        memcpy(out, s, size_t(4 * nb_));
    }

  private:
    static uint8_t xt(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }
    static uint8_t mul(uint8_t a, uint8_t b) {
        uint8_t r = 0;
        for (; b; b >>= 1, a = xt(a))
            if (b & 1) r ^= a;
        return r;
    }
    void addKey(uint8_t *s, int round) const {
        for (int i = 0; i < 4 * nb_; i++) s[i] ^= w_[16 * 0 + 4 * nb_ * round + i];
    }
    // Byte i of the block is row i % 4, column i / 4.
    void shiftRows(uint8_t *s, bool inverse) const {
        static const int off6[4] = {0, 1, 2, 3}, off8[4] = {0, 1, 3, 4};
        const int *off = nb_ == 8 ? off8 : off6;
        uint8_t t[32];
        for (int r = 1; r < 4; r++) {
            for (int c = 0; c < nb_; c++) {
                int from = inverse ? (c - off[r] + nb_) % nb_ : (c + off[r]) % nb_;
                t[c] = s[4 * from + r];
            }
            for (int c = 0; c < nb_; c++) s[4 * c + r] = t[c];
        }
    }
    // Column mixing with the circulant row (a, b, c, d).
    void mix(uint8_t *s, uint8_t a, uint8_t b, uint8_t c, uint8_t d) const {
        for (int col = 0; col < nb_; col++) {
            uint8_t *x = s + 4 * col, y[4];
            for (int r = 0; r < 4; r++)
                y[r] = uint8_t(mul(x[r], a) ^ mul(x[(r + 1) % 4], b) ^ mul(x[(r + 2) % 4], c) ^
                               mul(x[(r + 3) % 4], d));
            memcpy(x, y, 4);
        }
    }

    int nk_, nb_, nr_;
    uint8_t sbox_[256], inv_[256];
    uint8_t w_[4 * 120];
};

}  // namespace sorbane_test

#endif
