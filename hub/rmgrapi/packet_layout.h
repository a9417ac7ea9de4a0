// Where the counts, entries, errors and value-area pairs of each outgoing
// packet lie, by packet kind and code; and byte access to packet fields,
// which may lie at any 4-byte offset.
#ifndef PV_RMGRAPI_PACKET_LAYOUT_H
#define PV_RMGRAPI_PACKET_LAYOUT_H

#include <cstdint>
#include <cstring>

namespace rmi {

inline uint32_t load32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint16_t load16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
inline void store16(uint8_t *p, uint16_t v) { std::memcpy(p, &v, sizeof v); }

struct Layout {
    uint32_t base;        // fixed part without entries; the entries start here
    uint32_t count_at;    // 0: no count
    uint32_t entry;       // bytes per entry
    int32_t entry_error;  // offset of an entry's error field, -1 none
    int32_t whole_error;  // offset of the packet's own error field, -1 none
    int32_t value_area;   // offset of the value-area pair, -1 none
    uint32_t growth;      // entries added when full; 0: a fixed capacity
};

// The layout of a manager notification code (0x2001..0x2009) or of the
// response to a command code; false for codes without one.
bool notification_layout(uint32_t code, Layout *out);
bool response_layout(uint32_t code, Layout *out);

}  // namespace rmi

#endif
