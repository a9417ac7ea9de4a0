// Message signatures and DES keys: signatures equal to the same DES-CBC over
// MD5 and key computed by OpenSSL, every refusal with its status and text,
// parity, the weak-key table and key generation.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <random>
#include <set>

#include "mac.h"
#include "sec_test.h"

namespace sectest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The initial vector of every signature: part of the wire format.
const Bytes kIv = {0x70, 0x76, 0x73, 0x65, 0x63, 0x6d, 0x61, 0x63};

// Single DES lives in OpenSSL's legacy provider; naming one provider drops
// the implicit default, so both are loaded.
class Mac : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        def_ = OSSL_PROVIDER_load(nullptr, "default");
        legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
    }
    static void TearDownTestSuite() {
        OSSL_PROVIDER_unload(legacy_);
        OSSL_PROVIDER_unload(def_);
    }
    void SetUp() override { ASSERT_NE(legacy_, nullptr); }
    void TearDown() override { cu_set_no_error_1(); }
    static OSSL_PROVIDER *def_, *legacy_;
};
OSSL_PROVIDER *Mac::def_ = nullptr;
OSSL_PROVIDER *Mac::legacy_ = nullptr;

Bytes evp_des(const EVP_CIPHER *cipher, const Bytes &key, const Bytes *iv, const Bytes &in) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 8);
    int n = 0, m = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv ? iv->data() : nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(in.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &m), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(std::size_t(n + m));
    return out;
}

// What a signature must be: DES-CBC(key, iv, MD5(message) | key).
Bytes openssl_signature(const Bytes &key, const Bytes &message) {
    Bytes block(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    EXPECT_EQ(EVP_Digest(message.data(), message.size(), block.data(), &len, EVP_md5(), nullptr),
              1);
    block.resize(len);
    block.insert(block.end(), key.begin(), key.end());
    return evp_des(EVP_des_cbc(), key, &kIv, block);
}

Bytes with_parity(Bytes key) {
    sec__des_fix_key_parity(key.data());
    return key;
}

std::mt19937 &rng() {
    static std::mt19937 r(1407);
    return r;
}

Bytes random_bytes(std::size_t n) {
    Bytes b(n);
    for (auto &x : b) x = std::uint8_t(rng()());
    return b;
}

Bytes random_key() { return with_parity(random_bytes(8)); }

// The text of the thread's current error, from the built-in table.
std::string error_text() {
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    char *t = cu_get_errmsg_1(e, nullptr);
    std::string s = t ? t : "";
    cu_rel_errmsg_1(t);
    cu_rel_error_1(e);
    return s;
}

int sign(Bytes key, Bytes message, Bytes *signature, pv_uint32_t flags = 0x100000) {
    sec_buffer_desc k = view(key), m = view(message), s{};
    int rc = sec_prepare_message(&k, flags, &m, &s);
    *signature = bytes(s);
    sec_release_buffer(&s);
    return rc;
}

int check(Bytes key, Bytes message, Bytes signature, pv_uint32_t flags = 0x100000) {
    sec_buffer_desc k = view(key), m = view(message), s = view(signature);
    return sec_process_message(&k, flags, &m, &s);
}

TEST_F(Mac, SignaturesAreDesCbcOverTheDigestAndTheKey) {
    // Lengths around the digest's and the cipher's block sizes.
    for (std::size_t len : {1u, 7u, 8u, 55u, 56u, 63u, 64u, 65u, 1000u}) {
        SCOPED_TRACE(len);
        Bytes key = random_key(), message = random_bytes(len), signature;
        ASSERT_EQ(sign(key, message, &signature), 0);
        EXPECT_EQ(signature, openssl_signature(key, message));
        EXPECT_EQ(check(key, message, signature), 0);
    }
    // A signature made elsewhere in the same way passes.
    Bytes key = with_parity(bytes(std::string("sharekey"))), message = bytes(std::string("abc"));
    EXPECT_EQ(check(key, message, openssl_signature(key, message)), 0);
}

TEST_F(Mac, CheckingRefusesWhatDoesNotMatch) {
    const Bytes key = random_key(), message = bytes(std::string("the message to sign"));
    Bytes good;
    ASSERT_EQ(sign(key, message, &good), 0);
    ASSERT_EQ(good.size(), 24u);
    Bytes other = random_key();
    Bytes changed = message;
    changed[5] ^= 0x01;
    auto flip = [&](std::size_t i) {
        Bytes s = good;
        s[i] ^= 0x80;
        return s;
    };
    struct Case {
        const char *name;
        Bytes key, message, signature;
        pv_uint32_t flags;
        int status;
        const char *text;  // the beginning of the message
    } cases[] = {
        {"another key", other, message, good, 0x100000, 28, "2650-048 The key provided does not"},
        {"a changed message", key, changed, good, 0x100000, 28, "2650-049 The digest provided"},
        {"a longer message", key, bytes(std::string("the message to sign!")), good, 0x100000, 28,
         "2650-049"},
        // CBC: a changed first block spoils the digest, a later one the key.
        {"signature byte 0", key, message, flip(0), 0x100000, 28, "2650-049"},
        {"signature byte 8", key, message, flip(8), 0x100000, 28, "2650-048"},
        {"signature byte 23", key, message, flip(23), 0x100000, 28, "2650-048"},
        {"one byte short", key, message, Bytes(good.begin(), good.end() - 1), 0x100000, 7,
         "2650-047 The signature buffer is not valid."},
        {"one byte long", key, message,
         [&] {
             Bytes s = good;
             s.push_back(0);
             return s;
         }(),
         0x100000, 7, "2650-047"},
        {"no signature", key, message, {}, 0x100000, 7, "2650-047"},
        // An empty message passes with an empty signature only.
        {"a signature of nothing", key, {}, good, 0x100000, 7, "2650-047"},
        // Asking for no check is refused, not let through.
        {"the flag that checks nothing", key, message, Bytes(24, 0), 0x200000, 4,
         "2650-002 Caller provided invalid arguments to sec_process_message."},
        {"both flags", key, message, good, 0x300000, 4, "2650-002"},
        {"no flag", key, message, good, 0, 4, "2650-002"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(c.key, c.message, c.signature, c.flags), c.status);
        EXPECT_EQ(error_text().rfind(c.text, 0), 0u) << error_text();
    }
    EXPECT_EQ(check(key, {}, {}), 0);
}

TEST_F(Mac, SigningAnEmptyMessageOrWithoutSigning) {
    Bytes key = random_key(), signature{1};
    EXPECT_EQ(sign(key, {}, &signature), 0);
    EXPECT_TRUE(signature.empty());
    signature = {1};
    EXPECT_EQ(sign(key, bytes(std::string("text")), &signature, 0x200000), 0);
    EXPECT_TRUE(signature.empty());
    // The output is cleared, whatever it held.
    sec_buffer_desc k = view(key), m{}, s{5, &key};
    EXPECT_EQ(sec_prepare_message(&k, 0x100000, &m, &s), 0);
    EXPECT_EQ(s.length, 0);
    EXPECT_EQ(s.value, nullptr);
}

TEST_F(Mac, KeysAndArgumentsAreChecked) {
    Bytes key = random_key(), message = bytes(std::string("m")), good;
    ASSERT_EQ(sign(key, message, &good), 0);
    Bytes even = key;
    even[3] ^= 0x01;
    struct KeyCase {
        const char *name;
        Bytes key;
    } keys[] = {{"a byte of even parity", even},
                {"7 bytes", Bytes(key.begin(), key.end() - 1)},
                {"9 bytes",
                 [&] {
                     Bytes k = key;
                     k.push_back(0x01);
                     return k;
                 }()},
                {"no key bytes", {}}};
    for (const KeyCase &c : keys) {
        SCOPED_TRACE(c.name);
        Bytes s;
        EXPECT_EQ(sign(c.key, message, &s), 27);
        EXPECT_EQ(error_text(), "2650-045 The key buffer does not contain a DES key.");
        EXPECT_EQ(check(c.key, message, good), 27);
        EXPECT_EQ(current_error().msg, 43);
    }

    sec_buffer_desc k = view(key), m = view(message), s{};
    for (auto fn : {sec_prepare_message, sec_process_message}) {
        EXPECT_EQ(fn(nullptr, 0x100000, &m, &s), 4);
        EXPECT_EQ(fn(&k, 0x100000, nullptr, &s), 4);
        EXPECT_EQ(fn(&k, 0x100000, &m, nullptr), 4);
        // A length that claims bytes that are not there.
        sec_buffer_desc hollow{4, nullptr}, negative{-1, message.data()};
        EXPECT_EQ(fn(&k, 0x100000, &hollow, &s), 4);
        EXPECT_EQ(fn(&k, 0x100000, &negative, &s), 4);
        EXPECT_EQ(s.value, nullptr);
    }
    EXPECT_EQ(error_text(), "2650-002 Caller provided invalid arguments to sec_process_message.");
    EXPECT_EQ(sec_prepare_message(&k, 0, &m, &s), 4);
    EXPECT_EQ(error_text(), "2650-002 Caller provided invalid arguments to sec_prepare_message.");

    pv::sec::mem_fail_after(1);
    EXPECT_EQ(sec_prepare_message(&k, 0x100000, &m, &s), 6);
    EXPECT_EQ(current_error().msg, 5);
    EXPECT_EQ(s.value, nullptr);
}

TEST_F(Mac, ParityIsTheLowBitOfEachByte) {
    for (int v = 0; v < 256; ++v) {
        unsigned char key[8] = {std::uint8_t(v), std::uint8_t(v), std::uint8_t(v), std::uint8_t(v),
                                std::uint8_t(v), std::uint8_t(v), std::uint8_t(v), std::uint8_t(v)};
        sec__des_fix_key_parity(key);
        EXPECT_EQ(__builtin_popcount(key[0]) % 2, 1) << v;
        EXPECT_EQ(key[0] | 1, v | 1) << v;
        EXPECT_TRUE(sec__des_check_key_parity(key));
    }
    Bytes key = random_key();
    for (std::size_t i = 0; i < key.size(); ++i) {
        Bytes k = key;
        k[i] ^= 0x01;
        EXPECT_FALSE(sec__des_check_key_parity(k.data())) << i;
        sec__des_fix_key_parity(k.data());
        EXPECT_EQ(k, key);
    }
}

// The published weak and semi-weak keys; each is shown to be one by what
// it does (encrypting twice, or with its partner, gives the input back).
TEST_F(Mac, TheWeakKeyTable) {
    const Bytes weak[] = {
        {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
        {0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe},
        {0x1f, 0x1f, 0x1f, 0x1f, 0x0e, 0x0e, 0x0e, 0x0e},
        {0xe0, 0xe0, 0xe0, 0xe0, 0xf1, 0xf1, 0xf1, 0xf1},
    };
    const Bytes semi[][2] = {
        {{0x01, 0xfe, 0x01, 0xfe, 0x01, 0xfe, 0x01, 0xfe},
         {0xfe, 0x01, 0xfe, 0x01, 0xfe, 0x01, 0xfe, 0x01}},
        {{0x1f, 0xe0, 0x1f, 0xe0, 0x0e, 0xf1, 0x0e, 0xf1},
         {0xe0, 0x1f, 0xe0, 0x1f, 0xf1, 0x0e, 0xf1, 0x0e}},
        {{0x01, 0xe0, 0x01, 0xe0, 0x01, 0xf1, 0x01, 0xf1},
         {0xe0, 0x01, 0xe0, 0x01, 0xf1, 0x01, 0xf1, 0x01}},
        {{0x1f, 0xfe, 0x1f, 0xfe, 0x0e, 0xfe, 0x0e, 0xfe},
         {0xfe, 0x1f, 0xfe, 0x1f, 0xfe, 0x0e, 0xfe, 0x0e}},
        {{0x01, 0x1f, 0x01, 0x1f, 0x01, 0x0e, 0x01, 0x0e},
         {0x1f, 0x01, 0x1f, 0x01, 0x0e, 0x01, 0x0e, 0x01}},
        {{0xe0, 0xfe, 0xe0, 0xfe, 0xf1, 0xfe, 0xf1, 0xfe},
         {0xfe, 0xe0, 0xfe, 0xe0, 0xfe, 0xf1, 0xfe, 0xf1}},
    };
    const Bytes x = random_bytes(16);
    auto ecb = [](const Bytes &k, const Bytes &in) {
        return evp_des(EVP_des_ecb(), k, nullptr, in);
    };
    for (const Bytes &k : weak) {
        EXPECT_EQ(ecb(k, ecb(k, x)), x);
        EXPECT_TRUE(sec__des_is_weak_key(k.data()));
    }
    for (const auto &pair : semi) {
        EXPECT_EQ(ecb(pair[0], ecb(pair[1], x)), x);
        EXPECT_NE(ecb(pair[0], ecb(pair[0], x)), x);
        for (const Bytes &k : pair) EXPECT_TRUE(sec__des_is_weak_key(k.data()));
    }
    // Compared byte for byte: the same key without its parity bits is not
    // in the table.
    Bytes bare = weak[2];
    for (auto &b : bare) b &= 0xfe;
    EXPECT_FALSE(sec__des_is_weak_key(bare.data()));
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(sec__des_is_weak_key(random_key().data()));
}

// Keys must not repeat: among 2000 keys of 56 bits a repeat has a chance
// of about 3e-11.
TEST_F(Mac, GeneratedKeysAreGoodKeys) {
    constexpr int kKeys = 2000;
    std::set<Bytes> seen;
    for (int i = 0; i < kKeys; ++i) {
        sec_buffer_desc key{};
        ASSERT_EQ(sec_generate_key(&key), 0);
        Bytes k = bytes(key);
        ASSERT_EQ(k.size(), 8u);
        EXPECT_TRUE(sec__des_check_key_parity(k.data()));
        EXPECT_FALSE(sec__des_is_weak_key(k.data()));
        seen.insert(k);
        if (i == 0) {
            Bytes s;
            EXPECT_EQ(sign(k, bytes(std::string("hello")), &s), 0);
            EXPECT_EQ(check(k, bytes(std::string("hello")), s), 0);
        }
        sec_release_buffer(&key);
    }
    EXPECT_EQ(seen.size(), std::size_t(kKeys));

    EXPECT_EQ(sec_generate_key(nullptr), 4);
    EXPECT_EQ(error_text(), "2650-002 Caller provided invalid arguments to sec_generate_key.");
    sec_buffer_desc key{};
    pv::sec::mem_fail_after(1);
    EXPECT_EQ(sec_generate_key(&key), 6);
    EXPECT_EQ(current_error().msg, 5);
    EXPECT_EQ(key.value, nullptr);
    EXPECT_EQ(key.length, 0);
}

// Weak keys drawn are drawn again until a good one comes.
TEST_F(Mac, KeyDrawingSkipsWeakKeys) {
    struct Source {
        std::vector<Bytes> draws;
        std::size_t next = 0;
    } src{{Bytes(8, 0x00),                                    // 01..01 once its parity is set
           {0x1e, 0xe0, 0x1e, 0xe0, 0x0e, 0xf0, 0x0e, 0xf0},  // a semi-weak key
           {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0}}};
    auto draw = [](void *ctx, std::uint8_t *out) {
        auto *s = static_cast<Source *>(ctx);
        if (s->next == s->draws.size()) return false;
        std::memcpy(out, s->draws[s->next++].data(), 8);
        return true;
    };
    std::uint8_t key[8];
    ASSERT_TRUE(pv::sec::draw_des_key(draw, &src, key));
    EXPECT_EQ(src.next, 3u);
    EXPECT_EQ(Bytes(key, key + 8), with_parity({0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0}));
    // A source that runs dry while only weak keys came is a failure.
    src.draws.resize(2);
    src.next = 0;
    EXPECT_FALSE(pv::sec::draw_des_key(draw, &src, key));
}

}  // namespace
}  // namespace sectest
