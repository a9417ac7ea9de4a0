// Message signatures: sec_prepare_message signs, sec_process_message checks.
//
// A signature is DES-CBC, under the shared key and with a fixed initial
// vector, of MD5(message) | key: 24 bytes. Decrypting it gives the key back
// first, so a signature made with another key is told apart from a changed
// message.
#include <cstring>

#include "mac.h"
#include "sec_internal.h"

using namespace pv::sec;

namespace {

// The initial vector of every signature, on every node: changing it breaks
// every signature already made.
constexpr std::uint8_t kMacIv[kDesKeyLen] = {0x70, 0x76, 0x73, 0x65, 0x63, 0x6d, 0x61, 0x63};

// Wipes what it holds when the scope ends: digests, keys and schedules are
// secrets.
template <typename T>
struct Wiped {
    T v{};
    ~Wiped() { explicit_bzero(&v, sizeof v); }
};

// The checks both calls share: arguments, flags and the key. A message
// whose length claims bytes that are not there is a bad argument.
int check_call(const char *routine, sec_buffer_t key, pv_uint32_t flags, sec_buffer_t message,
               sec_buffer_t signature) {
    pv_uint32_t kind = flags & (kMacSign | kMacNone);
    if (!key || !message || !signature || (kind != kMacSign && kind != kMacNone))
        return set_error(kSecArgs, kMsgArgs, routine);
    if (message->length < 0 || (message->length > 0 && !message->value))
        return set_error(kSecArgs, kMsgArgs, routine);
    if (key->length != kDesKeyLen || !key->value ||
        !sec__des_check_key_parity(static_cast<const unsigned char *>(key->value)))
        return set_error(kSecKey, kMsgKey);
    return kSecOk;
}

// The 24 bytes to encrypt: MD5(message) | key.
void signed_block(const sec_buffer_desc *key, const sec_buffer_desc *message, std::uint8_t *block) {
    Quib_md5(nullptr, message->value, static_cast<std::uint32_t>(message->length), block);
    std::memcpy(block + QUIB_MD5_LEN, key->value, kDesKeyLen);
}

bool make_schedule(const sec_buffer_desc *key, Quib_desKey_t *schedule) {
    return Quib_desKey(key->value, 1, schedule) == schedule;
}

// Compares n bytes in a time that does not depend on where they differ.
bool same_bytes(const std::uint8_t *a, const std::uint8_t *b, std::size_t n) {
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < n; ++i) diff |= a[i] ^ b[i];
    return diff == 0;
}

}  // namespace

extern "C" {

int sec_prepare_message(sec_buffer_t key, pv_uint32_t flags, sec_buffer_t message,
                        sec_buffer_t signature) {
    int rc = check_call("sec_prepare_message", key, flags, message, signature);
    if (rc != kSecOk) return rc;
    clear_buffer(signature);
    if (message->length == 0 || (flags & kMacNone)) return kSecOk;

    Wiped<std::uint8_t[kSignatureLen]> block;
    signed_block(key, message, block.v);
    auto *out = static_cast<std::uint8_t *>(mem_alloc(kSignatureLen));
    if (!out) return set_error(kSecMemory, kMsgMemory);
    Wiped<Quib_desKey_t> schedule;
    if (!make_schedule(key, &schedule.v)) {
        mem_free(out);
        return set_error(kSecCrypto, kMsgCrypto);
    }
    std::uint8_t iv[kDesKeyLen];
    std::memcpy(iv, kMacIv, sizeof iv);
    Quib_des(0, &schedule.v, iv, block.v, out, kSignatureLen);
    signature->length = kSignatureLen;
    signature->value = out;
    return kSecOk;
}

int sec_process_message(sec_buffer_t key, pv_uint32_t flags, sec_buffer_t message,
                        sec_buffer_t signature) {
    constexpr const char kName[] = "sec_process_message";
    int rc = check_call(kName, key, flags, message, signature);
    if (rc != kSecOk) return rc;
    // A check that is asked to check nothing would let any message through:
    // it is refused.
    if (flags & kMacNone) return set_error(kSecArgs, kMsgArgs, kName);
    // Signing an empty message gives an empty signature, and nothing else
    // may pass for one.
    if (message->length == 0) {
        if (signature->length == 0) return kSecOk;
        return set_error(kSecBadBuffer, kMsgBadSignature);
    }
    if (signature->length != kSignatureLen || !signature->value)
        return set_error(kSecBadBuffer, kMsgBadSignature);

    Wiped<Quib_desKey_t> schedule;
    if (!make_schedule(key, &schedule.v)) return set_error(kSecCrypto, kMsgCrypto);
    Wiped<std::uint8_t[kSignatureLen]> plain;
    std::uint8_t iv[kDesKeyLen];
    std::memcpy(iv, kMacIv, sizeof iv);
    Quib_des(1, &schedule.v, iv, signature->value, plain.v, kSignatureLen);
    if (!same_bytes(plain.v + QUIB_MD5_LEN, static_cast<const std::uint8_t *>(key->value),
                    kDesKeyLen))
        return set_error(kSecSignature, kMsgKeyMismatch);
    Wiped<std::uint8_t[kSignatureLen]> expected;
    signed_block(key, message, expected.v);
    if (!same_bytes(plain.v, expected.v, QUIB_MD5_LEN))
        return set_error(kSecSignature, kMsgDigestMismatch);
    return kSecOk;
}

}  // extern "C"
