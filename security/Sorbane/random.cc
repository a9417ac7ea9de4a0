// The true random generator (jitter of the processor clock) and the MD5-based
// pseudo-random generator that mixes in its bytes.
#include <ctime>

#include "sorbane_int.h"

namespace pv::sorbane {
namespace {

constexpr int kMaxShift = 24;

// 1000 * log2(1 + i / 64), rounded.
constexpr uint16_t kLog2[64] = {0,   22,  44,  66,  87,  109, 129, 150, 170, 190, 209, 229, 248,
                                267, 285, 304, 322, 340, 358, 375, 392, 409, 426, 443, 459, 476,
                                492, 508, 524, 539, 555, 570, 585, 600, 615, 629, 644, 658, 672,
                                687, 700, 714, 728, 741, 755, 768, 781, 794, 807, 820, 833, 845,
                                858, 870, 883, 895, 907, 919, 931, 943, 954, 966, 977, 989};

// How many more reads of the processor clock return the same value; 0 is
// never a sample. Where one read of the clock takes longer than its tick (as
// on some virtual machines) no read ever repeats, and the clock is watched
// at a coarser tick instead: shift is the power of two it is divided by.
uint32_t sample(int &shift) {
    for (int zeros = 0;;) {
        clock_t t = clock() >> shift;
        uint32_t n = 0;
        while ((clock() >> shift) == t) n++;
        if (n) return n;
        if (++zeros == 16 && shift < kMaxShift) {
            shift++;
            zeros = 0;
        }
    }
}

uint32_t cpuSeconds() { return uint32_t(clock() / CLOCKS_PER_SEC); }

// Fills the 8-byte accumulator with at least 96 bits of estimated entropy.
void refill(Quib_trng_t *st) {
    memset(st->accu, 0, sizeof st->accu);
    memset(st->syms, 0, sizeof st->syms);
    int pos = 255;
    bool low = false;  // second sample of the current byte
    bool first = true;
    uint32_t tracked = 0, taken = 0;
    int shift = 0;
    for (;;) {
        uint32_t s = sample(shift);
        st->sbuf[pos] = uint8_t((st->sbuf[pos] << 4) | (s & 15));
        if (low && --pos < 0) {
            compress(st->sbuf, sizeof st->sbuf, st->accu);
            pos = 255;
        }
        low = !low;
        // A neighbour of the tracked symbol is taken for the same symbol, so
        // that a clock hovering between two counts shows no entropy.
        if (s != tracked + 1 && tracked != s + 1) tracked = s;
        if (!first) st->syms[tracked % 16]++;
        first = false;
        taken++;
        if (taken < st->nsam) continue;
        uint64_t est = 0;
        const uint32_t lt = log2(taken);
        for (uint32_t c : st->syms)
            if (c) est += uint64_t(c) * (lt - log2(c));
        uint64_t need = est ? uint64_t(taken) * 96000 / est : ~uint64_t(0);
        if (est && need <= taken) {
            st->nsam = uint32_t(need);
            break;
        }
        // A clock too regular at this tick shows no entropy: a coarser one
        // lets the scheduler's jitter through.
        if (est == 0 && shift < kMaxShift) shift++;
        if (est > taken)
            st->nsam = uint32_t(need > 0xfffffff0u ? 0xfffffff0u : need) + 3;
        else
            st->nsam = taken + 32;
        first = true;
    }
    compress(st->sbuf, sizeof st->sbuf, st->accu);
    st->bytes = 8;
}

}  // namespace

uint32_t log2(uint32_t v) {
    if (!v) return 0;
    int r = 6;
    while (v < 64) {
        v <<= 1;
        r--;
    }
    while (v >= 128) {
        v >>= 1;
        r++;
    }
    return uint32_t(r) * 1000 + kLog2[v & 63];
}

}  // namespace pv::sorbane

using namespace pv::sorbane;

extern "C" {

void Quib_trng(Quib_trng_t *st, void *data, uint32_t length) {
    if (!st || (length && !data)) {
        Quib_errno = QUIB_E_ARG;
        return;
    }
    if (st->nsam == 0) st->nsam = 64;
    uint8_t *out = static_cast<uint8_t *>(data);
    for (uint32_t k = length; k--;) {
        if (st->bytes == 0) refill(st);
        st->bytes--;
        out[k] = st->accu[st->bytes];
        st->accu[st->bytes] = 0;  // handed out once only
    }
}

uint32_t Quib_seedPrng(Quib_prng_t *st, const void *seed, uint32_t length) {
    if (!st) {
        Quib_errno = QUIB_E_ARG;
        return 0;
    }
    if (seed) {
        const uint8_t *p = static_cast<const uint8_t *>(seed);
        for (uint32_t i = 0; i < length; i++) st->seed[(length - 1 - i) % 32] = p[i];
    } else {
        Quib_trng(&st->trngState, st->seed, length < 32 ? length : 32);
        uint8_t d[16];
        Quib_md5(nullptr, st->seed, 32, d);
        memcpy(st->seed, d, 16);
        wipe(d, sizeof d);
    }
    if (st->ri == 0) st->ri = 1;
    st->rt = cpuSeconds();
    return st->rt;
}

void Quib_prng(Quib_prng_t *st, void *to, uint32_t length) {
    if (!st || (length && !to)) {
        Quib_errno = QUIB_E_ARG;
        return;
    }
    if (st->ri == 0) Quib_seedPrng(st, nullptr, 32);
    uint8_t *out = static_cast<uint8_t *>(to);
    for (uint32_t k = 0; k < length; k++) {
        st->ri++;
        uint32_t idx = st->ri % 8;
        if (st->trngMix && st->ri % st->trngMix == 0) {
            bool mix = st->trngState.bytes > 0;
            if (!mix) {
                uint32_t now = cpuSeconds();
                if (now - st->rt >= st->trngTime) {
                    mix = true;
                    st->rt = now;
                }
            }
            if (mix) {
                uint8_t b;
                Quib_trng(&st->trngState, &b, 1);
                st->seed[idx] ^= b;
            }
        }
        if (idx == 0) {
            uint8_t d[16];
            Quib_md5(nullptr, st->seed, 32, d);
            memcpy(st->seed, d, 16);
            wipe(d, sizeof d);
        }
        out[k] = st->seed[idx];
    }
}

}  // extern "C"
