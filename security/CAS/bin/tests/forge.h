// Credentials made without any private key, the way anyone who reaches a
// server can try it: the host keys have public exponent 3 and the blocks
// are unpadded, so a block s with s^3 below the modulus "decrypts" to s^3
// under every key. Integer cube roots fix the top and the bottom bytes of
// s^3; the bytes between are whatever they come out as.
#ifndef PV_PVCASD_TESTS_FORGE_H
#define PV_PVCASD_TESTS_FORGE_H

#include <cstdint>
#include <string>
#include <vector>

namespace forge {

using Bytes = std::vector<std::uint8_t>;

// A k-byte block s whose cube, as k big-endian bytes, begins with top and
// ends with bottom (top[0] is 0x00, bottom ends with 0xFF); empty when the
// fixed bytes leave no room for a cube root.
Bytes cube_block(const Bytes &top, const Bytes &bottom, std::size_t k = 128);

// s^3 as k big-endian bytes: what every rsa1024 public key makes of s.
Bytes cube(const Bytes &s, std::size_t k = 128);

// Four rsa1024 blocks that read, under any public key, as a plaintext
// naming user at host as maker, for target ("user@host"), with the given
// stamp and a session key of the garbage the last block leaves; then the
// credentials record around them, as host's.
Bytes creds(const std::string &host, const std::string &user, const std::string &target,
            std::uint32_t stamp);

}  // namespace forge

#endif
