// RC4 in its published form.
#include <cstdlib>

#include "sorbane_int.h"

namespace {

constexpr uint32_t kWordCopyFrom = 256;

// The published generator, one byte at a time, over S of bytes or words.
template <class T, class I>
void stream(T *S, I &si, I &sj, const uint8_t *in, uint8_t *out, uint32_t length) {
    uint32_t i = si, j = sj;
    for (uint32_t n = 0; n < length; n++) {
        i = (i + 1) & 0xff;
        uint32_t x = S[i];
        j = (j + x) & 0xff;
        uint32_t y = S[j];
        S[i] = T(y);
        S[j] = T(x);
        out[n] = uint8_t(in[n] ^ S[(x + y) & 0xff]);
    }
    si = I(i);
    sj = I(j);
}

}  // namespace

using namespace pv::sorbane;

extern "C" {

Quib_rc4_t *Quib_rc4Key(const void *key, uint32_t keyLen, Quib_rc4_t *st) {
    // An empty key would leave the schedule without any key byte to mix.
    if (!key || keyLen == 0) {
        Quib_errno = QUIB_E_ARG;
        return nullptr;
    }
    if (!st) {
        st = static_cast<Quib_rc4_t *>(malloc(sizeof *st));
        if (!st) {
            Quib_errno = QUIB_E_NOMEM;
            return nullptr;
        }
    }
    const uint8_t *k = static_cast<const uint8_t *>(key);
    for (int i = 0; i < 256; i++) st->S[i] = uint8_t(i);
    uint8_t j = 0;
    uint32_t n = 0;
    for (int i = 0; i < 256; i++) {
        uint8_t x = st->S[i];
        j = uint8_t(j + x + k[n]);
        if (++n == keyLen) n = 0;
        st->S[i] = st->S[j];
        st->S[j] = x;
    }
    st->i = 0;
    st->j = 0;
    return st;
}

void Quib_rc4(Quib_rc4_t *st, const void *data, void *to, uint32_t length) {
    if (!st || (length && (!data || !to))) {
        Quib_errno = QUIB_E_ARG;
        return;
    }
    const uint8_t *in = static_cast<const uint8_t *>(data);
    uint8_t *out = static_cast<uint8_t *>(to);
    if (length < kWordCopyFrom) {
        stream(st->S, st->i, st->j, in, out, length);
        return;
    }
    // Longer runs work on a copy of the permutation in machine words and XOR
    // eight key-stream bytes at a time.
    uint32_t S[256];
    for (int k = 0; k < 256; k++) S[k] = st->S[k];
    uint32_t i = st->i, j = st->j, n = 0;
    for (; n + 8 <= length; n += 8) {
        uint64_t ks = 0;
        for (int b = 0; b < 8; b++) {
            i = (i + 1) & 0xff;
            uint32_t x = S[i];
            j = (j + x) & 0xff;
            uint32_t y = S[j];
            S[i] = y;
            S[j] = x;
            ks |= uint64_t(S[(x + y) & 0xff]) << (8 * b);
        }
        for (int b = 0; b < 8; b++) out[n + b] = uint8_t(in[n + b] ^ (ks >> (8 * b)));
    }
    stream(S, i, j, in + n, out + n, length - n);
    for (int k = 0; k < 256; k++) st->S[k] = uint8_t(S[k]);
    st->i = uint8_t(i);
    st->j = uint8_t(j);
    wipe(S, sizeof S);
}

}  // extern "C"
