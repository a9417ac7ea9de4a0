// Rijndael, DES, triple DES and RC4: published vectors, fixtures, modes and
// chaining, argument errors, OpenSSL over random inputs.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "rijndael_ref.h"
#include "util.h"

using namespace sorbane_test;

namespace {

// Single DES and RC4 live in OpenSSL's legacy provider; naming one provider
// drops the implicit default, so both are loaded, and unloaded at the end.
class Providers : public testing::Environment {
  public:
    // Google Test runs this before the first test, so both providers are there when a test asks
    // for a cipher.
    void SetUp() override {
        def_ = OSSL_PROVIDER_load(nullptr, "default");
        legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
        ASSERT_NE(legacy_, nullptr);
    }
    void TearDown() override {
        OSSL_PROVIDER_unload(legacy_);
        OSSL_PROVIDER_unload(def_);
    }

  private:
    OSSL_PROVIDER *def_ = nullptr, *legacy_ = nullptr;
};
// Registration happens during static initialisation, ahead of the test run. Google Test takes
// ownership of the object and deletes it.
const auto *kProviders = testing::AddGlobalTestEnvironment(new Providers);

// Reference result from OpenSSL. A null iv is for ECB and RC4; the caller's vector is not changed,
// unlike in the aes and des helpers.
Bytes evp(const EVP_CIPHER *c, const Bytes &key, const Bytes *iv, const Bytes &in, bool enc) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 64);
    int n = 0, m = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx, c, nullptr, nullptr, nullptr, enc), 1);
    // The cipher is set first, then the key length, then the key. RC4 takes keys of many lengths
    // and would otherwise read its default number of bytes.
    EXPECT_EQ(EVP_CIPHER_CTX_set_key_length(ctx, int(key.size())), 1);
    EXPECT_EQ(EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv ? iv->data() : nullptr, enc),
              1);
    // With padding on, OpenSSL would add a block when encrypting, 16 bytes becoming 32, and would
    // check for one when decrypting.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &m), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(n + m));
    return out;
}

// Mode 0 encrypts and other values decrypt. A null iv gives ECB; otherwise CBC, with iv updated in
// place so that a later call can continue the chain.
Bytes aes(int mode, const Bytes &key, size_t block, Bytes *iv, const Bytes &in) {
    Quib_aesKey_t ks;
    EXPECT_EQ(Quib_aesKey(key.data(), uint32_t(key.size()), &ks, uint32_t(block)), &ks);
    Bytes out(in.size());
    Quib_aes(mode, &ks, iv ? iv->data() : nullptr, in.data(), out.data(), uint32_t(in.size()));
    return out;
}

// The number of keys follows from the length: 8 bytes is single DES, 16 and 24 are two-key and
// three-key triple DES.
Bytes des(int mode, const Bytes &keys, Bytes *iv, const Bytes &in) {
    Quib_desKey_t ks;
    EXPECT_EQ(Quib_desKey(keys.data(), int32_t(keys.size() / 8), &ks), &ks);
    Bytes out(in.size());
    Quib_des(mode, &ks, iv ? iv->data() : nullptr, in.data(), out.data(), uint32_t(in.size()));
    return out;
}

// The state is set up anew in each call, so the keystream starts from its beginning every time.
Bytes rc4(const Bytes &key, const Bytes &in) {
    Quib_rc4_t st;
    EXPECT_EQ(Quib_rc4Key(key.data(), uint32_t(key.size()), &st), &st);
    Bytes out(in.size());
    Quib_rc4(&st, in.data(), out.data(), uint32_t(in.size()));
    return out;
}

// Copies the characters without the terminating zero, which would otherwise be encrypted too.
Bytes str(const char *s) { return Bytes(s, s + strlen(s)); }

// ---- Rijndael --------------------------------------------------------------

TEST(Rijndael, Fips197Vectors) {
    struct {
        const char *key, *pt, *ct;
    } cases[] = {
        // Appendix B, then C.1 to C.3.
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
         "3925841d02dc09fbdc118597196a0b32"},
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(toHex(aes(0, hex(c.key), 16, nullptr, hex(c.pt))), c.ct);
        EXPECT_EQ(toHex(aes(1, hex(c.key), 16, nullptr, hex(c.ct))), c.pt);
    }
}

const char *kSp38aPlain =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";

TEST(Rijndael, Sp80038aEcbAndCbc) {
    struct {
        const char *key;
        bool cbc;
        const char *ct;
    } cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c", false,
         "3ad77bb40d7a3660a89ecaf32466ef97 f5d3d58503b9699de785895a96fdbaaf"
         "43b1cd7f598ece23881b00e3ed030688 7b0c785e27e8ad3f8223207104725dd4"},
        {"2b7e151628aed2a6abf7158809cf4f3c", true,
         "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
        {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", true,
         "4f021db243bc633d7178183a9fa071e8 b4d9ada9ad7dedf4e5e738763f69145a"
         "571b242012fb7ae07fa9baac3df102e0 08b0e27988598881d920a9e64f5615cd"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", true,
         "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.key);
        // The helper overwrites its vector, so decryption needs a copy of the starting value.
        Bytes iv = hex("000102030405060708090a0b0c0d0e0f"), iv2 = iv;
        Bytes ct = aes(0, hex(c.key), 16, c.cbc ? &iv : nullptr, hex(kSp38aPlain));
        // The expected text holds spaces between blocks, so it goes through hex and toHex to get
        // the same form as the result.
        EXPECT_EQ(toHex(ct), toHex(hex(c.ct)));
        EXPECT_EQ(toHex(aes(1, hex(c.key), 16, c.cbc ? &iv2 : nullptr, ct)),
                  toHex(hex(kSp38aPlain)));
        if (c.cbc) {
            // The vector is left holding the last ciphertext block, both ways.
            EXPECT_EQ(toHex(iv), toHex(Bytes(ct.end() - 16, ct.end())));
            // Encryption and decryption both chain on ciphertext, so they must finish with the
            // same vector.
            EXPECT_EQ(iv2, iv);
        }
    }
}

// Made once with RefRijndael: key 00 01 02 ..., plaintext 00 11 22 ...
TEST(Rijndael, LargeBlockFixtures) {
    struct {
        size_t block, key;
        const char *ct;
    } cases[] = {
        {24, 16, "e64018d211d8349b350f38893d7d23899fece7a9aca7c6ba"},
        {24, 24, "78be2d48f76d71da6966f3a175fb71ad66b70b2076c3cf1d"},
        {24, 32, "65d851df8d04b5cbb510935fdd1eb17b33efb8cb255ee712"},
        {32, 16, "98c6f98ba9631b91c34f431e0887c561b6ac44c985cecd38dbc4cb30b9170d2f"},
        {32, 24, "3c386395e910345a59a7dd165dcbda604bf072f0a03a6b0055a79b734e668868"},
        {32, 32, "288fa9d23d00d9dc0a39b33fa92867c6488b5e0f18a6f74c072078ec815462e6"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.block << '/' << c.key);
        Bytes key(c.key), pt(c.block);
        for (size_t i = 0; i < key.size(); i++) key[i] = uint8_t(i);
        // The product is cut to a byte: index 15 gives 0xff, index 16 gives 0x110 and so 0x10.
        for (size_t i = 0; i < pt.size(); i++) pt[i] = uint8_t(i * 0x11);
        EXPECT_EQ(toHex(aes(0, key, c.block, nullptr, pt)), c.ct);
        EXPECT_EQ(aes(1, key, c.block, nullptr, hex(c.ct)), pt);
    }
}

TEST(Rijndael, EveryBlockAndKeySizeMatchesReferenceInEcbAndCbc) {
    for (size_t block : {16u, 24u, 32u})
        for (size_t klen : {16u, 24u, 32u})
            for (int iter = 0; iter < 4; iter++) {
                SCOPED_TRACE(testing::Message() << block << '/' << klen);
                // Five blocks, so that CBC chains through several blocks and not just from the
                // vector.
                Bytes key = randomBytes(klen), pt = randomBytes(block * 5), iv = randomBytes(block);
                RefRijndael ref(key.data(), int(klen), int(block));
                Bytes ecb(pt.size()), cbc(pt.size()), chain = iv;
                for (size_t off = 0; off < pt.size(); off += block) {
                    ref.encrypt(pt.data() + off, ecb.data() + off);
                    uint8_t x[32];
                    // The CBC reference is built by hand: the plaintext block is XORed with the
                    // previous ciphertext block, or with the vector for the first, and then
                    // encrypted.
                    for (size_t i = 0; i < block; i++) x[i] = pt[off + i] ^ chain[i];
                    ref.encrypt(x, cbc.data() + off);
                    chain.assign(cbc.begin() + long(off), cbc.begin() + long(off + block));
                }
                EXPECT_EQ(aes(0, key, block, nullptr, pt), ecb);
                EXPECT_EQ(aes(1, key, block, nullptr, ecb), pt);
                Bytes v = iv;
                EXPECT_EQ(aes(0, key, block, &v, pt), cbc);
                // After encryption the vector must hold the last ciphertext block, which is what
                // the loop above left in chain.
                EXPECT_EQ(v, chain);
                v = iv;
                EXPECT_EQ(aes(1, key, block, &v, cbc), pt);
            }
}

TEST(Rijndael, RandomInputsMatchOpenSSL) {
    const EVP_CIPHER *ecb[] = {EVP_aes_128_ecb(), EVP_aes_192_ecb(), EVP_aes_256_ecb()};
    const EVP_CIPHER *cbc[] = {EVP_aes_128_cbc(), EVP_aes_192_cbc(), EVP_aes_256_cbc()};
    for (int k = 0; k < 3; k++)
        for (int iter = 0; iter < 10; iter++) {
            // k = 0, 1, 2 gives keys of 16, 24 and 32 bytes, in step with the two cipher tables.
            Bytes key = randomBytes(16 + 8 * size_t(k)), iv = randomBytes(16);
            Bytes pt = randomBytes(16 * (1 + rng()() % 40));
            EXPECT_EQ(aes(0, key, 16, nullptr, pt), evp(ecb[k], key, nullptr, pt, true));
            // The random text is decrypted as it is. Without padding any whole block is valid
            // input, so decryption is tested apart from encryption.
            EXPECT_EQ(aes(1, key, 16, nullptr, pt), evp(ecb[k], key, nullptr, pt, false));
            Bytes v = iv;
            EXPECT_EQ(aes(0, key, 16, &v, pt), evp(cbc[k], key, &iv, pt, true));
            v = iv;
            EXPECT_EQ(aes(1, key, 16, &v, pt), evp(cbc[k], key, &iv, pt, false));
        }
}

TEST(Rijndael, BadSizesLengthsAndNullOutput) {
    Bytes key = randomBytes(32);
    Quib_errno = 0;
    // Key and block sizes of 20 bytes are both refused; the accepted ones in these tests are 16,
    // 24 and 32.
    EXPECT_EQ(Quib_aesKey(key.data(), 20, nullptr, 16), nullptr);
    EXPECT_EQ(Quib_errno, -5);
    Quib_errno = 0;
    EXPECT_EQ(Quib_aesKey(key.data(), 16, nullptr, 20), nullptr);
    EXPECT_EQ(Quib_errno, -5);

    // With no schedule passed in, the function allocates one, which this test has to free.
    Quib_aesKey_t *ks = Quib_aesKey(key.data(), 32, nullptr, 24);
    ASSERT_NE(ks, nullptr);
    EXPECT_EQ(ks->blockSize, 24u);
    // A 24-byte block is 6 words. The 32-byte key has 8 words, so there are 14 rounds and 15 round
    // keys: 90 words.
    EXPECT_EQ(ks->words, 6u * 15);  // rounds = max(8, 6) + 6
    // A length that is not whole blocks: -5 and nothing touched.
    Bytes in = randomBytes(48), out(48, 0xaa), iv = randomBytes(24), iv0 = iv;
    Quib_errno = 0;
    // 40 is not a multiple of the 24-byte block. The fill value in out and the copy iv0 show that
    // neither buffer was written.
    Quib_aes(0, ks, iv.data(), in.data(), out.data(), 40);
    EXPECT_EQ(Quib_errno, -5);
    EXPECT_EQ(out, Bytes(48, 0xaa));
    EXPECT_EQ(iv, iv0);
    // A null output keeps only the chaining value, in both directions.
    for (int mode : {0, 1}) {
        Bytes a = iv0, b = iv0;
        // The first call, with a real output, sets the vector that the second call must reach
        // without one.
        Quib_aes(mode, ks, a.data(), in.data(), out.data(), 48);
        Quib_aes(mode, ks, b.data(), in.data(), nullptr, 48);
        EXPECT_EQ(a, b) << mode;
    }
    free(ks);
}

TEST(Rijndael, ChainsAcrossCallsAndRunsInPlace) {
    Bytes key = randomBytes(16), pt = randomBytes(64), iv = randomBytes(16);
    Bytes whole = iv, split = iv;
    Bytes one = aes(0, key, 16, &whole, pt);
    // Two calls of 32 bytes sharing one vector must give the same bytes as a single call of 64.
    Bytes a = aes(0, key, 16, &split, Bytes(pt.begin(), pt.begin() + 32));
    Bytes b = aes(0, key, 16, &split, Bytes(pt.begin() + 32, pt.end()));
    a.insert(a.end(), b.begin(), b.end());
    EXPECT_EQ(a, one);
    EXPECT_EQ(split, whole);
    Quib_aesKey_t ks;
    Quib_aesKey(key.data(), 16, &ks, 16);
    Bytes buf = one, v = iv;
    // In place, a ciphertext block must be kept before plaintext overwrites it, because the next
    // block is chained to it.
    Quib_aes(7, &ks, v.data(), buf.data(), buf.data(), 64);  // any non-zero mode decrypts
    EXPECT_EQ(buf, pt);
}

// ---- DES ------------------------------------------------------------------

TEST(Des, PublishedVectors) {
    struct {
        const char *key, *pt, *ct;
    } cases[] = {
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        // Variable plaintext and variable key known answers (key parity set).
        {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
        {"0101010101010101", "4000000000000000", "dd7f121ca5015619"},
        {"0101010101010101", "0000000000000001", "166b40b44aba4bd6"},
        {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
        {"4001010101010101", "0000000000000000", "0eec1487dd8c26d5"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(toHex(des(0, hex(c.key), nullptr, hex(c.pt))), c.ct);
        EXPECT_EQ(toHex(des(1, hex(c.key), nullptr, hex(c.ct))), c.pt);
    }
    // Three-key triple DES, the worked example of the TDEA recommendation.
    Bytes keys = hex("0123456789abcdef 23456789abcdef01 456789abcdef0123");
    // The text has 24 characters, exactly three blocks, so it needs no padding.
    Bytes ct = des(0, keys, nullptr, str("The qufck brown fox jump"));
    EXPECT_EQ(toHex(ct), "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900");
    EXPECT_EQ(des(1, keys, nullptr, ct), str("The qufck brown fox jump"));
}

TEST(Des, TripleDesDegeneratesAndTwoKeysReuseTheFirst) {
    Bytes k = randomBytes(24), pt = randomBytes(64);
    Bytes k1(k.begin(), k.begin() + 8);
    Bytes same = k1;
    same.insert(same.end(), k1.begin(), k1.end());
    same.insert(same.end(), k1.begin(), k1.end());
    // Triple DES encrypts, decrypts and encrypts again. With three equal keys the first two steps
    // cancel out, leaving single DES.
    EXPECT_EQ(des(0, same, nullptr, pt), des(0, k1, nullptr, pt));
    Bytes two(k.begin(), k.begin() + 16), three = two;
    three.insert(three.end(), k1.begin(), k1.end());
    // With two keys the third step uses the first key again, so K1 K2 must behave as K1 K2 K1, in
    // both directions.
    EXPECT_EQ(des(0, two, nullptr, pt), des(0, three, nullptr, pt));
    EXPECT_EQ(des(1, two, nullptr, pt), des(1, three, nullptr, pt));
    // Parity bits do not enter the schedule.
    Bytes flipped = k;
    // The lowest bit of each key byte is its parity bit; flipping all of them must not change the
    // ciphertext.
    for (auto &b : flipped) b ^= 1;
    EXPECT_EQ(des(0, flipped, nullptr, pt), des(0, k, nullptr, pt));
}

TEST(Des, CbcChainsAcrossCallsAndBadArguments) {
    Bytes key = randomBytes(8), pt = randomBytes(16), iv = randomBytes(8);
    Bytes whole = iv, split = iv;
    Bytes one = des(0, key, &whole, pt);
    // Each half is a single block, so the second call depends entirely on the vector left by the
    // first.
    Bytes a = des(0, key, &split, Bytes(pt.begin(), pt.begin() + 8));
    Bytes b = des(0, key, &split, Bytes(pt.begin() + 8, pt.end()));
    a.insert(a.end(), b.begin(), b.end());
    EXPECT_EQ(a, one);
    EXPECT_EQ(split, whole);
    // The vector ends as the last 8 bytes of ciphertext.
    EXPECT_EQ(whole, Bytes(one.begin() + 8, one.end()));

    Quib_desKey_t ks;
    // One, two or three keys are valid, so 0 and 4 are the nearest counts outside the range.
    for (int n : {0, 4}) {
        Quib_errno = 0;
        EXPECT_EQ(Quib_desKey(key.data(), n, &ks), nullptr);
        EXPECT_EQ(Quib_errno, -5);
    }
    Quib_desKey_t *heap = Quib_desKey(key.data(), 1, nullptr);
    ASSERT_NE(heap, nullptr);
    Bytes out(16, 0x55);
    Quib_errno = 0;
    // 12 bytes is one and a half blocks: the call must set -5 and leave the filled output alone.
    Quib_des(0, heap, nullptr, pt.data(), out.data(), 12);
    EXPECT_EQ(Quib_errno, -5);
    EXPECT_EQ(out, Bytes(16, 0x55));
    // The key count stored in the schedule is checked again when the schedule is used, so 4 is
    // refused here as well.
    heap->n = 4;  // a damaged schedule
    Quib_errno = 0;
    Quib_des(0, heap, nullptr, pt.data(), out.data(), 16);
    EXPECT_EQ(Quib_errno, -5);
    free(heap);
    // A null output leaves only the chain.
    Bytes c1 = iv, c2 = iv;
    // Only the vector matters here, so the helper's decrypted output is dropped. The call below
    // repeats the work without an output buffer.
    des(1, key, &c1, one);
    Quib_desKey(key.data(), 1, &ks);
    Quib_des(1, &ks, c2.data(), one.data(), nullptr, 16);
    EXPECT_EQ(c1, c2);
}

TEST(Des, RandomInputsMatchOpenSSL) {
    struct {
        size_t keys;
        const EVP_CIPHER *ecb, *cbc;
    } kinds[] = {
        {1, EVP_des_ecb(), EVP_des_cbc()},
        {2, EVP_des_ede_ecb(), EVP_des_ede_cbc()},
        {3, EVP_des_ede3_ecb(), EVP_des_ede3_cbc()},
    };
    for (auto &k : kinds)
        for (int iter = 0; iter < 10; iter++) {
            SCOPED_TRACE(k.keys);
            Bytes key = randomBytes(8 * k.keys), iv = randomBytes(8);
            // From 1 to 60 whole blocks, as neither side pads.
            Bytes pt = randomBytes(8 * (1 + rng()() % 60));
            EXPECT_EQ(des(0, key, nullptr, pt), evp(k.ecb, key, nullptr, pt, true));
            EXPECT_EQ(des(1, key, nullptr, pt), evp(k.ecb, key, nullptr, pt, false));
            Bytes v = iv;
            EXPECT_EQ(des(0, key, &v, pt), evp(k.cbc, key, &iv, pt, true));
            v = iv;
            EXPECT_EQ(des(1, key, &v, pt), evp(k.cbc, key, &iv, pt, false));
        }
}

// ---- RC4 ------------------------------------------------------------------

TEST(Rc4, PublishedKeystreams) {
    struct {
        const char *key;
        size_t offset;
        const char *stream;
    } cases[] = {
        // Test vectors for the stream cipher RC4, 40-, 64- and 128-bit keys.
        {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
        {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
        {"0102030405060708", 0, "97ab8a1bf0afb96132f2f67258da15a8"},
        {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
    };
    for (auto &c : cases) {
        // RC4 XORs its keystream with the input, so encrypting zeros shows the stream itself. For
        // offset 16 the call makes 32 bytes and the first 16 are skipped.
        Bytes ks = rc4(hex(c.key), Bytes(c.offset + 16, 0));
        EXPECT_EQ(toHex(Bytes(ks.begin() + long(c.offset), ks.end())), c.stream) << c.key;
    }
    EXPECT_EQ(toHex(rc4(str("Key"), str("Plaintext"))), "bbf316e8d940af0ad3");
    EXPECT_EQ(toHex(rc4(str("Secret"), str("Attack at dawn"))), "4543cb48deea40ac797757fb1333");
}

TEST(Rc4, StreamContinuesAcrossCallsInPlaceAndRoundTrips) {
    Bytes key = randomBytes(13), msg = randomBytes(1000);
    Bytes ct = rc4(key, msg);
    // XORing with the same stream twice restores the message, so one function both encrypts and
    // decrypts.
    EXPECT_EQ(rc4(key, ct), msg);
    Quib_rc4_t *st = Quib_rc4Key(key.data(), 13, nullptr);
    ASSERT_NE(st, nullptr);
    Bytes buf = msg;
    // 333 and 667 bytes add up to the 1000 of the single call. The state must carry its position
    // across an uneven split, and input and output are the same buffer.
    Quib_rc4(st, buf.data(), buf.data(), 333);
    Quib_rc4(st, buf.data() + 333, buf.data() + 333, 667);
    EXPECT_EQ(buf, ct);
    free(st);
    Quib_rc4_t s2;
    Quib_errno = 0;
    // A key without bytes is refused with -5.
    EXPECT_EQ(Quib_rc4Key(key.data(), 0, &s2), nullptr);
    EXPECT_EQ(Quib_errno, -5);
}

TEST(Rc4, RandomKeysMatchOpenSSL) {
    for (int iter = 0; iter < 40; iter++) {
        // Key lengths run from 1 to 256 bytes and messages from 0 to 1999, so the empty message
        // can occur too.
        Bytes key = randomBytes(1 + rng()() % 256), msg = randomBytes(rng()() % 2000);
        EXPECT_EQ(rc4(key, msg), evp(EVP_rc4(), key, nullptr, msg, true)) << key.size();
    }
}

// ---- Error variable -------------------------------------------------------

TEST(Errors, OneThreadsFailureDoesNotShowInAnother) {
    Quib_errno = 0;
    // Starts at a value that is not the expected -5, so the check fails if the thread never stores
    // its result.
    int seen = 1;
    std::thread t([&seen] {
        uint8_t key[20] = {};
        // This clears the new thread's own variable; the outer one was cleared separately above.
        Quib_errno = 0;
        Quib_aesKey(key, sizeof key, nullptr, 16);
        seen = Quib_errno;
    });
    // The thread writes seen through a reference, so it has to finish before the value is read.
    t.join();
    EXPECT_EQ(seen, -5);
    // Still 0 although the other thread failed in between, which shows that the variable exists
    // once per thread.
    EXPECT_EQ(Quib_errno, 0);
}

}  // namespace
