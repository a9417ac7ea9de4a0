// RC4 in its published form.
#include <cstdlib>

#include "sorbane_int.h"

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
    uint8_t *S = st->S;
    unsigned i = st->i, j = st->j;
    for (uint32_t n = 0; n < length; n++) {
        i = (i + 1) & 0xff;
        unsigned x = S[i];
        j = (j + x) & 0xff;
        unsigned y = S[j];
        S[i] = uint8_t(y);
        S[j] = uint8_t(x);
        out[n] = uint8_t(in[n] ^ S[(x + y) & 0xff]);
    }
    st->i = uint8_t(i);
    st->j = uint8_t(j);
}

}  // extern "C"
