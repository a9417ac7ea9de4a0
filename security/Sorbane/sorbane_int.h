// Helpers shared by the Sorbane sources and reachable by its tests; not
// exported from the security library.
#ifndef PV_SORBANE_INT_H
#define PV_SORBANE_INT_H

#include <pv/sorbane.h>

#include <cstdint>
#include <cstring>

namespace pv::sorbane {

// Compression functions over whole 64-byte blocks.
void md5Internal(Quib_md5_t *state, const uint8_t *data, uint32_t blocks);
void shaInternal(Quib_sha_t *state, const uint8_t *data, uint32_t blocks);

// log2 of v in thousandths of a bit, 0 for 0.
uint32_t log2(uint32_t v);
// MD5 of buf XORed into the 8-byte accumulator (byte i into i mod 8).
void compress(const uint8_t *buf, uint32_t len, uint8_t *accu);

// Key material is wiped before its storage goes back to the allocator.
inline void wipe(void *p, size_t n) { explicit_bzero(p, n); }

inline uint32_t load32be(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void store32be(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline uint32_t load32le(const uint8_t *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void store32le(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

}  // namespace pv::sorbane

#endif
