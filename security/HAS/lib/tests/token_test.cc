// Tokens: hex in and out, printed method names, parsing, key blob layouts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "has_int.h"

namespace {

// Drives the token functions from three sides: text and raw keys handed to the builders, byte
// buffers laid out by hand for the parser and the key blob check, and a generated key pair used
// for real RSA operations. Results are compared with exact bytes, and some failures also by the
// message number of the last error. Token variables start as null and are released before reuse,
// because the builders refuse an output that already holds a token.
std::vector<unsigned char> bytes(sec_buffer_t t) {
    auto *v = static_cast<unsigned char *>(t->value);
    return {v, v + t->length};
}

// Call this straight after a failing call: a later successful library call resets the stored
// error, and e is read without a null test.
int last_msg() {
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    int n = e->cu_msg_num;
    cu_rel_error_1(e);
    return n;
}

struct SetCase {
    const char *hex;
    int rc;
    std::vector<unsigned char> key;
};

TEST(Token, SetFromHex) {
    // "a1b" fails on its odd length. "a1g2" and the two spaces have even length and fail only when
    // their digits are converted.
    const SetCase cases[] = {
        {"a1b2", 0, {0xa1, 0xb2}}, {"", 0, {}},      {"00FFaB", 0, {0x00, 0xff, 0xab}},
        {"a1b", 23, {}},           {"a1g2", 23, {}}, {"  ", 23, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hex);
        sec_buffer_t t = nullptr;
        ASSERT_EQ(sec_set_host_token(c.hex, 0x2001, &t), c.rc);
        if (c.rc) {
            EXPECT_EQ(t, nullptr);
            EXPECT_EQ(last_msg(), 12);  // 2650-953
            continue;
        }
        // The head is two big-endian words, 0xc5ec0001 and the method 0x2001, so "a1b2" gives 10
        // bytes ending in a1 b2.
        std::vector<unsigned char> want = {0xc5, 0xec, 0x00, 0x01, 0x00, 0x00, 0x20, 0x01};
        want.insert(want.end(), c.key.begin(), c.key.end());
        EXPECT_EQ(bytes(t), want);
        sec_release_host_token(&t);
        EXPECT_EQ(t, nullptr);
    }
}

TEST(Token, PrintRoundTripsAndNamesMethods) {
    const struct {
        pv_uint32_t method;
        // 0x1234 and 0x100 lie in the accepted method range but have no printed name, so a token
        // can be made and its name comes out as "?".
        const char *name;
    } cases[] = {{0x2001, "rsa512"}, {0x2002, "rsa1024"}, {0x1234, "?"}, {0x100, "?"}};
    for (const auto &c : cases) {
        sec_buffer_t t = nullptr;
        ASSERT_EQ(sec_set_host_token("0a1bff", c.method, &t), 0);
        char *hex = nullptr, *m = nullptr;
        ASSERT_EQ(sec_print_host_token(t, &hex, &m), 0);
        EXPECT_STREQ(hex, "0a1bff");
        EXPECT_STREQ(m, c.name);
        free(hex);
        free(m);
        sec_release_host_token(&t);
    }
}

TEST(Token, MethodAndOutputChecks) {
    sec_buffer_t t = nullptr;
    EXPECT_EQ(sec_set_host_token("00", 0xff, &t), 4);
    // With 0xff refused here and 0x100 accepted in the print test, the lower limit is pinned from
    // both sides; 0x2002 and 0x2003 do the same for the upper one.
    EXPECT_EQ(sec_set_host_token("00", 0x2003, &t), 4);
    unsigned char key[2] = {1, 2};
    EXPECT_EQ(sec_create_host_token("", 2, key, 0x2001, &t), 4);
    EXPECT_EQ(sec_create_host_token("h", 0, key, 0x2001, &t), 4);
    ASSERT_EQ(sec_create_host_token("h", 2, key, 0x2001, &t), 0);
    // The refused call must leave the caller's pointer as it was, or the live token would be lost
    // and never freed.
    sec_buffer_t keep = t;
    EXPECT_EQ(sec_create_host_token("h", 2, key, 0x2001, &t), 4);  // not empty
    EXPECT_EQ(t, keep);
    EXPECT_EQ(last_msg(), 10);  // 2650-951
    sec_release_host_token(&t);
    EXPECT_EQ(sec_release_host_token(nullptr), 0);
}

TEST(Token, Parse) {
    const struct {
        // The two halves of the magic word fail separately: 0xc5ec0002 in the low half, 0xc5ed0001
        // in the high half.
        uint32_t magic, method;
        int rc;
    } cases[] = {{0xc5ec0001, 0x2001, 0}, {0xc5ec0001, 0x100, 0}, {0xc5ec0002, 0x2001, 4},
                 {0xc5ed0001, 0x2001, 4}, {0xc5ec0001, 0xff, 4},  {0xc5ec0001, 0x2003, 4}};
    for (const auto &c : cases) {
        unsigned char raw[11];
        uint32_t m = htonl(c.magic), t = htonl(c.method);
        memcpy(raw, &m, 4);
        memcpy(raw + 4, &t, 4);
        memcpy(raw + 8, "abc", 3);
        // The descriptor and its bytes are on the stack, so this token must not go to
        // sec_release_host_token; the parser works on its own copy.
        sec_buffer_desc tok = {11, raw};
        pv_uint32_t len = 0;
        // A non-null start value proves that the parser itself clears the output when the head is
        // refused.
        void *parsed = reinterpret_cast<void *>(1);
        ASSERT_EQ(sec_parse_host_token(&tok, &len, &parsed), c.rc);
        if (c.rc) {
            EXPECT_EQ(parsed, nullptr);
            continue;
        }
        EXPECT_EQ(len, 3u);
        uint32_t words[2];
        memcpy(words, parsed, 8);
        EXPECT_EQ(words[0], c.magic);  // host order
        EXPECT_EQ(words[1], c.method);
        EXPECT_EQ(memcmp(static_cast<char *>(parsed) + 8, "abc", 3), 0);
        sec_release_parsed_token(&parsed);
        EXPECT_EQ(parsed, nullptr);
    }
    // Seven bytes is one short of the 8-byte head.
    sec_buffer_desc shorter = {7, (void *)"1234567"};
    pv_uint32_t len;
    void *parsed = nullptr;
    EXPECT_EQ(sec_parse_host_token(&shorter, &len, &parsed), 4);
}

// Builds type 0x12, the bit count in two bytes, a modulus of k filler bytes, one exponent length
// byte and the exponent. For 512 bits and exponent {3}, k is 64 and the blob has 3 + 64 + 1 + 1 =
// 69 bytes.
std::vector<unsigned char> pub_blob(int bits, std::vector<unsigned char> exp) {
    size_t k = size_t(bits + 7) / 8;
    std::vector<unsigned char> b = {0x12, uint8_t(bits >> 8), uint8_t(bits)};
    b.resize(3 + k, 0x55);
    b.push_back(uint8_t(exp.size()));
    b.insert(b.end(), exp.begin(), exp.end());
    return b;
}

TEST(Token, KeyBlobLayouts) {
    auto good = pub_blob(512, {3});
    auto trailing = good;
    trailing.push_back(0);
    auto noexp = pub_blob(512, {});
    auto cut = good;
    cut.pop_back();
    // 504 bits round to 63 modulus bytes, one below the minimum.
    auto small = pub_blob(504, {3});
    std::vector<unsigned char> priv = {0x11, 0x02, 0x00};
    priv.resize(2 * 64 + 3, 1);
    auto privlong = priv;
    privlong.push_back(0);
    auto wrongtype = good;
    wrongtype[0] = 0x10;
    const struct {
        const char *what;
        std::vector<unsigned char> blob;
        int rc;
    } cases[] = {{"public 512", good, 0},        {"public 1024", pub_blob(1024, {1, 0, 1}), 0},
                 {"trailing byte", trailing, 4}, {"no exponent", noexp, 4},
                 {"exponent cut", cut, 4},       {"modulus under 64 bytes", small, 4},
                 {"private", priv, 0},           {"private too long", privlong, 4},
                 {"unknown type", wrongtype, 4}, {"three bytes", {0x12, 2, 0}, 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Only the type and the lengths matter here, so filler bytes pass as keys. "exponent cut"
        // has 68 bytes, enough to reach the length byte, which then promises one byte more than is
        // there.
        EXPECT_EQ(sec__check_key_blob(c.blob.data(), c.blob.size()), c.rc);
    }
}

TEST(Token, GeneratedPairIsUsable) {
    sec_buffer_t priv = nullptr, pub = nullptr;
    EXPECT_EQ(sec_generate_rsa_localhost_token(0x2003, &priv, &pub), 23);
    ASSERT_EQ(sec_generate_rsa_localhost_token(0x2001, &priv, &pub), 0);
    // These lengths are asserted, not just expected, since the code below reads at fixed offsets.
    // The public blob's 64 + 5 bytes leave room for a one-byte exponent.
    ASSERT_EQ(priv->length, 8 + 2 * 64 + 3);
    ASSERT_EQ(pub->length, 8 + 64 + 5);
    auto *pb = static_cast<unsigned char *>(pub->value) + 8;
    auto *kb = static_cast<unsigned char *>(priv->value) + 8;
    EXPECT_EQ(sec__check_key_blob(pb, 64 + 5), 0);
    EXPECT_EQ(sec__check_key_blob(kb, 2 * 64 + 3), 0);
    // The leading zero byte keeps the number below 2^504 and so below a full 512-bit modulus,
    // which RSA needs to give the message back.
    unsigned char msg[64] = {0, 1, 2, 3, 4, 5}, orig[64];
    memcpy(orig, msg, 64);
    // Quib_rsa works in place: the public key changes msg, and the private key must then restore
    // it.
    ASSERT_EQ(Quib_rsa(pb, msg), 64);
    EXPECT_NE(memcmp(msg, orig, 64), 0);
    ASSERT_EQ(Quib_rsa(kb, msg), 64);
    EXPECT_EQ(memcmp(msg, orig, 64), 0);
    sec_release_host_token(&priv);
    sec_release_host_token(&pub);
}

}  // namespace
