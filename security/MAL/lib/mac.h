// Message signatures and their DES keys: the statuses and messages, the key
// checks, and the making of a key from a source of random bytes.
#ifndef PV_SEC_MAC_INTERNAL_H
#define PV_SEC_MAC_INTERNAL_H

#include <pv/sec.h>

#include <cstdint>

PV_EXTERN_C_BEGIN

// Each takes the 8 bytes of a key; the low bit of every byte is its parity.
PV_EXPORT void sec__des_fix_key_parity(unsigned char *key);
PV_EXPORT sec_boolean_t sec__des_check_key_parity(const unsigned char *key);
// True when the key is one of the four weak or twelve semi-weak keys.
PV_EXPORT sec_boolean_t sec__des_is_weak_key(const unsigned char *key);

PV_EXTERN_C_END

namespace pv::sec {

// Statuses and message numbers of the signatures.
enum : int {
    kSecKey = 27,        // the key is not a DES key
    kSecSignature = 28,  // another key, or a changed message
    kSecCrypto = 29,     // the cipher refused the key
};
enum : int {
    kMsgKey = 43,             // 2650-045
    kMsgCrypto = 44,          // 2650-046
    kMsgBadSignature = 45,    // 2650-047
    kMsgKeyMismatch = 46,     // 2650-048
    kMsgDigestMismatch = 47,  // 2650-049
};

inline constexpr int kDesKeyLen = 8;
inline constexpr int kSignatureLen = 24;  // MD5 digest (16) and the key (8)

// The flags of signing and checking: exactly one of the two.
inline constexpr std::uint32_t kMacSign = 0x100000;
inline constexpr std::uint32_t kMacNone = 0x200000;

// Fills key from draw (8 random bytes a call; false when it has none),
// fixing the parity, until the key is not weak. False when draw failed.
using KeyDraw = bool (*)(void *ctx, std::uint8_t *bytes);
bool draw_des_key(KeyDraw draw, void *ctx, std::uint8_t *key);

}  // namespace pv::sec

#endif
