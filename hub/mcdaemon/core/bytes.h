// Unaligned reads and writes of the fields of packets and messages, in the
// machine's byte order: packets lie at any offset of a message buffer, so
// fields are copied, never cast.
#ifndef HUBD_CORE_BYTES_H
#define HUBD_CORE_BYTES_H

#include <pv/cu.h>

#include <cstddef>
#include <cstring>

namespace hubd_bytes {

inline pv_uint32_t rd32(const pv_uint8_t *p, size_t at) {
    pv_uint32_t v;
    std::memcpy(&v, p + at, 4);
    return v;
}
inline pv_uint16_t rd16(const pv_uint8_t *p, size_t at) {
    pv_uint16_t v;
    std::memcpy(&v, p + at, 2);
    return v;
}
inline void wr32(void *p, size_t at, pv_uint32_t v) {
    std::memcpy(static_cast<char *>(p) + at, &v, 4);
}
inline void wr16(void *p, size_t at, pv_uint16_t v) {
    std::memcpy(static_cast<char *>(p) + at, &v, 2);
}

}  // namespace hubd_bytes

#endif
