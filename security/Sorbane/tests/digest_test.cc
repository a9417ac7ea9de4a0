// MD5 and SHA-1: published vectors, the incremental interface, OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "sorbane_int.h"
#include "util.h"

using namespace sorbane_test;

namespace {

// A null state selects the one-shot form: data, padding and digest in a single call. The result is
// lowercase hex so that it compares directly with the text vectors below.
std::string md5(const std::string &m) {
    uint8_t d[16];
    Quib_md5(nullptr, m.data(), uint32_t(m.size()), d);
    return toHex(d, 16);
}

std::string sha(const std::string &m) {
    uint8_t d[20];
    Quib_sha(nullptr, m.data(), uint32_t(m.size()), d);
    return toHex(d, 20);
}

// The digest is sized from the algorithm, so one helper serves the 16-byte and the 20-byte case.
// It is the reference that the tests without published vectors compare with.
Bytes openssl(const EVP_MD *md, const Bytes &m) {
    Bytes d(EVP_MD_get_size(md));
    unsigned n = 0;
    EXPECT_EQ(EVP_Digest(m.data(), m.size(), d.data(), &n, md, nullptr), 1);
    return d;
}

TEST(Digest, Rfc1321Suite) {
    struct {
        const char *msg, *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto &c : cases) EXPECT_EQ(md5(c.msg), c.digest) << '"' << c.msg << '"';
}

TEST(Digest, Fips180Vectors) {
    EXPECT_EQ(sha("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    // One million 'a', given as 15625 non-final calls of 64 bytes.
    Quib_sha_t st;
    Quib_shaInit(&st);
    std::string block(64, 'a');
    for (int i = 0; i < 15625; i++) Quib_sha(&st, block.data(), 64, nullptr);
    uint8_t d[20];
    // A non-null digest pointer marks the final call. With length 0 it adds the padding and the
    // length to the blocks already taken in, and no further data.
    Quib_sha(&st, nullptr, 0, d);
    EXPECT_EQ(toHex(d, 20), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// Both digests behave alike; the table runs each check on each.
struct Algo {
    const char *name;
    size_t size;
    const EVP_MD *(*md)();
    // state, data, len, digest (state null: one-shot)
    void (*run)(void *, const void *, uint32_t, uint8_t *);
    void *(*init)(void *);
    size_t stateSize;
};

// The digest functions take different state types, so captureless lambdas cast the void pointer
// back and fit plain function pointers. A new entry must pair its run and init with the same state
// type.
const Algo kAlgos[] = {
    {"md5", 16, EVP_md5,
     [](void *s, const void *d, uint32_t n, uint8_t *o) { Quib_md5((Quib_md5_t *)s, d, n, o); },
     [](void *s) -> void * { return Quib_md5Init((Quib_md5_t *)s); }, sizeof(Quib_md5_t)},
    {"sha1", 20, EVP_sha1,
     [](void *s, const void *d, uint32_t n, uint8_t *o) { Quib_sha((Quib_sha_t *)s, d, n, o); },
     [](void *s) -> void * { return Quib_shaInit((Quib_sha_t *)s); }, sizeof(Quib_sha_t)},
};

TEST(Digest, IncrementalCallsAndPaddingEdges) {
    for (const Algo &a : kAlgos) {
        SCOPED_TRACE(a.name);
        Bytes m = randomBytes(200);
        // This raw buffer stands in for either state type, so it must stay at least as large and
        // as strictly aligned as the larger of them.
        alignas(8) uint8_t st[32];
        // Twenty bytes fit the longer digest. MD5 fills 16, and comparing through a.size keeps the
        // unset tail out of the result.
        uint8_t one[20], two[20];
        // 64 bytes in one final call equal one non-final call plus a final 0.
        a.run(nullptr, m.data(), 64, one);
        a.init(st);
        a.run(st, m.data(), 64, nullptr);
        a.run(st, nullptr, 0, two);
        EXPECT_EQ(toHex(one, a.size), toHex(two, a.size));
        // A non-final call drops its remainder: 70 bytes then the rest equals
        // 64 bytes then the rest.
        a.init(st);
        // Of the 70 bytes, one block of 64 is hashed and bytes 64 to 69 are lost. The expected
        // message is therefore 64 + 130 = 194 bytes, which is what cut holds.
        a.run(st, m.data(), 70, nullptr);
        a.run(st, m.data() + 70, 130, one);
        Bytes cut(m.begin(), m.begin() + 64);
        cut.insert(cut.end(), m.begin() + 70, m.end());
        EXPECT_EQ(toHex(one, a.size), toHex(openssl(a.md(), cut)));
        // Lengths around the padding boundary, 55 needing one final block,
        // 56 to 63 two.
        for (uint32_t n : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u}) {
            a.run(nullptr, m.data(), n, one);
            EXPECT_EQ(toHex(one, a.size), toHex(openssl(a.md(), Bytes(m.begin(), m.begin() + n))))
                << n;
        }
        // An allocated state.
        void *heap = a.init(nullptr);
        ASSERT_NE(heap, nullptr);
        a.run(heap, m.data(), 3, one);
        a.run(nullptr, m.data(), 3, two);
        EXPECT_EQ(toHex(one, a.size), toHex(two, a.size));
        free(heap);
    }
}

TEST(Digest, TwoMebibytesCarryBit24OfTheLength) {
    Bytes m(2097152);
    // i * 7 alone would repeat every 256 bytes. Adding i >> 11 shifts the pattern every 2048
    // bytes, so skipped or repeated stretches are more likely to change the digest. The total is
    // 2^21 bytes, or 2^24 bits.
    for (size_t i = 0; i < m.size(); i++) m[i] = uint8_t(i * 7 + (i >> 11));
    for (const Algo &a : kAlgos) {
        uint8_t d[20];
        a.run(nullptr, m.data(), uint32_t(m.size()), d);
        EXPECT_EQ(toHex(d, a.size), toHex(openssl(a.md(), m))) << a.name;
    }
}

TEST(Digest, RandomMessagesInRandomPiecesMatchOpenSSL) {
    for (int iter = 0; iter < 60; iter++) {
        Bytes m = randomBytes(rng()() % 3000);
        for (const Algo &a : kAlgos) {
            alignas(8) uint8_t st[32];
            a.init(st);
            size_t off = 0;
            // Pieces before the last must be multiples of 64, since a non-final call drops any
            // remainder. The modulus keeps blocks between 1 and the whole blocks left, so off
            // cannot pass the end: with 200 bytes left, blocks is 1 to 3.
            while (m.size() - off >= 64 && rng()() % 3) {
                size_t blocks = 1 + rng()() % ((m.size() - off) / 64);
                a.run(st, m.data() + off, uint32_t(blocks * 64), nullptr);
                off += blocks * 64;
            }
            uint8_t d[20];
            // The last piece may be empty, shorter than a block, or the whole message if the loop
            // never ran.
            a.run(st, m.data() + off, uint32_t(m.size() - off), d);
            ASSERT_EQ(toHex(d, a.size), toHex(openssl(a.md(), m))) << a.name << ' ' << m.size();
        }
    }
}

TEST(Digest, CompressFoldsTheMd5IntoTheAccumulator) {
    uint8_t buf[256], accu[8] = {1, 2, 3, 4, 5, 6, 7, 8}, want[8];
    for (int i = 0; i < 256; i++) buf[i] = uint8_t(i);
    memcpy(want, accu, 8);
    Bytes md = openssl(EVP_md5(), Bytes(buf, buf + 256));
    // Digest bytes i and i + 8 both land in accumulator byte i, on top of its old value: want[0]
    // becomes 1 ^ md[0] ^ md[8]. The non-zero start shows that the old content is mixed in and not
    // overwritten.
    for (int i = 0; i < 16; i++) want[i % 8] ^= md[i];
    pv::sorbane::compress(buf, 256, accu);
    EXPECT_EQ(toHex(accu, 8), toHex(want, 8));
}

}  // namespace
