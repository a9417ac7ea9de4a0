// DES keys for the message signatures: parity, the weak-key table and
// sec_generate_key.
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "mac.h"
#include "sec_internal.h"

using namespace pv::sec;

namespace {

// The four weak and twelve semi-weak DES keys, parity bits set.
constexpr unsigned char kWeakKeys[16][kDesKeyLen] = {
    // weak
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
    {0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe},
    {0x1f, 0x1f, 0x1f, 0x1f, 0x0e, 0x0e, 0x0e, 0x0e},
    {0xe0, 0xe0, 0xe0, 0xe0, 0xf1, 0xf1, 0xf1, 0xf1},
    // semi-weak, in pairs that undo each other
    {0x01, 0xfe, 0x01, 0xfe, 0x01, 0xfe, 0x01, 0xfe},
    {0xfe, 0x01, 0xfe, 0x01, 0xfe, 0x01, 0xfe, 0x01},
    {0x1f, 0xe0, 0x1f, 0xe0, 0x0e, 0xf1, 0x0e, 0xf1},
    {0xe0, 0x1f, 0xe0, 0x1f, 0xf1, 0x0e, 0xf1, 0x0e},
    {0x01, 0xe0, 0x01, 0xe0, 0x01, 0xf1, 0x01, 0xf1},
    {0xe0, 0x01, 0xe0, 0x01, 0xf1, 0x01, 0xf1, 0x01},
    {0x1f, 0xfe, 0x1f, 0xfe, 0x0e, 0xfe, 0x0e, 0xfe},
    {0xfe, 0x1f, 0xfe, 0x1f, 0xfe, 0x0e, 0xfe, 0x0e},
    {0x01, 0x1f, 0x01, 0x1f, 0x01, 0x0e, 0x01, 0x0e},
    {0x1f, 0x01, 0x1f, 0x01, 0x0e, 0x01, 0x0e, 0x01},
    {0xe0, 0xfe, 0xe0, 0xfe, 0xf1, 0xfe, 0xf1, 0xfe},
    {0xfe, 0xe0, 0xfe, 0xe0, 0xfe, 0xf1, 0xfe, 0xf1},
};

bool odd_parity(unsigned char b) { return __builtin_popcount(b) % 2 == 1; }

// The kernel's generator. Sorbane's clock-jitter generator, started afresh
// for each key, was measured to give the same 8 bytes again within a few
// hundred keys, even across processes: a key must not be guessable.
bool draw_kernel(void *, std::uint8_t *bytes) {
    std::size_t got = 0;
    while (got < kDesKeyLen) {
        ssize_t n = getrandom(bytes + got, kDesKeyLen - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

namespace pv::sec {

bool draw_des_key(KeyDraw draw, void *ctx, std::uint8_t *key) {
    do {
        if (!draw(ctx, key)) return false;
        sec__des_fix_key_parity(key);
    } while (sec__des_is_weak_key(key));
    return true;
}

}  // namespace pv::sec

extern "C" {

void sec__des_fix_key_parity(unsigned char *key) {
    if (!key) return;
    for (int i = 0; i < kDesKeyLen; ++i)
        if (!odd_parity(key[i])) key[i] ^= 1;
}

sec_boolean_t sec__des_check_key_parity(const unsigned char *key) {
    if (!key) return 0;
    for (int i = 0; i < kDesKeyLen; ++i)
        if (!odd_parity(key[i])) return 0;
    return 1;
}

sec_boolean_t sec__des_is_weak_key(const unsigned char *key) {
    if (!key) return 0;
    for (const auto &weak : kWeakKeys)
        if (std::memcmp(key, weak, kDesKeyLen) == 0) return 1;
    return 0;
}

// Known limit: these keys are single DES (56 bits) and the signatures made
// with them rest on MD5, because the signed messages that pass between
// nodes are made that way; a stronger pair needs a new signature format on
// every node at once.
int sec_generate_key(sec_buffer_t key) {
    if (!key) return set_error(kSecArgs, kMsgArgs, "sec_generate_key");
    clear_buffer(key);
    std::uint8_t work[kDesKeyLen];
    if (!draw_des_key(draw_kernel, nullptr, work)) {
        explicit_bzero(work, sizeof work);
        return set_error(kSecCrypto, kMsgCrypto);
    }
    auto *out = static_cast<std::uint8_t *>(mem_alloc(kDesKeyLen));
    if (out) std::memcpy(out, work, kDesKeyLen);
    explicit_bzero(work, sizeof work);
    if (!out) return set_error(kSecMemory, kMsgMemory);
    key->length = kDesKeyLen;
    key->value = out;
    return kSecOk;
}

}  // extern "C"
