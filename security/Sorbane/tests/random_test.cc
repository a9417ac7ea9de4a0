// The true and pseudo-random generators and their helpers.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <numeric>

#include "sorbane_int.h"
#include "util.h"

using namespace sorbane_test;

namespace {

TEST(Random, Log2InThousandths) {
    struct {
        uint32_t v, want;
    } cases[] = {{0, 0},      {1, 0},       {2, 1000},         {3, 1585},
                 {64, 6000},  {65, 6022},   {100, 6644},       {127, 6989},
                 {128, 7000}, {1000, 9966}, {1u << 31, 31000}, {0xffffffffu, 31989}};
    for (auto &c : cases) EXPECT_EQ(pv::sorbane::log2(c.v), c.want) << c.v;
}

TEST(Random, TrueGeneratorRefillsEightBytesFromItsEnd) {
    Quib_trng_t st;
    memset(&st, 0, sizeof st);
    uint8_t one;
    Quib_trng(&st, &one, 1);
    EXPECT_EQ(st.bytes, 7u);
    EXPECT_GT(st.nsam, 0u);
    // At least the first 64 samples were counted (all but the first).
    EXPECT_GE(std::accumulate(st.syms, st.syms + 16, 0u), 63u);
    uint8_t accu[8], three[3];
    memcpy(accu, st.accu, 8);
    Quib_trng(&st, three, 3);
    EXPECT_EQ(st.bytes, 4u);
    EXPECT_EQ(three[2], accu[6]);
    EXPECT_EQ(three[1], accu[5]);
    EXPECT_EQ(three[0], accu[4]);
    uint8_t many[64];
    Quib_trng(&st, many, 64);
    EXPECT_EQ(st.bytes, 4u);  // 4 left + 8 per refill, 64 taken
    // Eight whole refills of harvested bytes are not all alike.
    bool differ = false;
    for (int i = 1; i < 64; i++) differ |= many[i] != many[0];
    EXPECT_TRUE(differ);
}

// The generator's output from a given seed, rebuilt with OpenSSL's MD5.
Bytes model(const uint8_t *seed32, uint32_t ri, size_t n) {
    uint8_t seed[32];
    memcpy(seed, seed32, 32);
    Bytes out;
    for (size_t k = 0; k < n; k++) {
        ri++;
        uint32_t idx = ri % 8;
        if (idx == 0) {
            unsigned len = 0;
            EVP_Digest(seed, 32, seed, &len, EVP_md5(), nullptr);
        }
        out.push_back(seed[idx]);
    }
    return out;
}

TEST(Random, SeedPlacesBytesCountingDown) {
    Quib_prng_t st;
    memset(&st, 0, sizeof st);
    Quib_seedPrng(&st, "abc", 3);
    EXPECT_EQ(st.seed[0], 'c');
    EXPECT_EQ(st.seed[1], 'b');
    EXPECT_EQ(st.seed[2], 'a');
    EXPECT_EQ(st.ri, 1u);
    // Longer than the pool: later bytes replace earlier ones.
    Bytes long40(40);
    for (int i = 0; i < 40; i++) long40[size_t(i)] = uint8_t(i);
    Quib_seedPrng(&st, long40.data(), 40);
    EXPECT_EQ(st.seed[7], 32);  // bytes 0 and 32 both land at 7
    EXPECT_EQ(st.seed[31], 8);
    EXPECT_EQ(st.seed[0], 39);
    EXPECT_EQ(st.ri, 1u);
}

TEST(Random, PseudoGeneratorFollowsItsDesign) {
    Quib_prng_t st;
    memset(&st, 0, sizeof st);
    Bytes seed = randomBytes(32);
    Quib_seedPrng(&st, seed.data(), 32);
    uint8_t pool[32];
    memcpy(pool, st.seed, 32);
    Bytes out(100);
    Quib_prng(&st, out.data(), 100);
    EXPECT_EQ(out, model(pool, 1, 100));
    EXPECT_EQ(st.ri, 101u);
    // Mixing true random bytes makes it leave the unmixed path.
    Quib_prng_t mixed;
    memset(&mixed, 0, sizeof mixed);
    Quib_seedPrng(&mixed, seed.data(), 32);
    mixed.trngMix = 1;
    mixed.trngTime = 0;
    Bytes out2(100);
    Quib_prng(&mixed, out2.data(), 100);
    EXPECT_NE(out2, out);
    // Unseeded: seeds itself from the true generator first.
    Quib_prng_t fresh;
    memset(&fresh, 0, sizeof fresh);
    uint8_t b[16];
    Quib_prng(&fresh, b, 16);
    EXPECT_EQ(fresh.ri, 17u);
    EXPECT_GT(fresh.trngState.nsam, 0u);
}

extern "C" int sorbane_c_md5_abc(uint8_t *digest);
extern "C" int sorbane_c_bad_key(void);

TEST(Random, HeaderServesC) {
    uint8_t d[16];
    EXPECT_EQ(sorbane_c_md5_abc(d), 0);
    EXPECT_EQ(toHex(d, 16), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(sorbane_c_bad_key(), -5);
}

}  // namespace
