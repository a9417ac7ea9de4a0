// Client frames into the group services daemon's decoder and on into its
// protocol machine, as a stream from a few clients on two nodes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "decode.h"
#include "machine.h"

using namespace pv::gsd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Machine m;
    // Each record: u8 sender (client index and node in its bits), then a
    // frame header and body as a client writes them.
    std::size_t pos = 0;
    int steps = 0;
    while (size - pos >= 5 && steps++ < 64) {
        uint8_t who = data[pos];
        ygs_msg_hdr h;
        std::memcpy(&h, data + pos + 1, sizeof h);
        pos += 5;
        std::size_t len = h.length < size - pos ? h.length : size - pos;
        Conn c{static_cast<uint16_t>(1 + (who & 1)), static_cast<uint32_t>(who >> 1 & 3)};
        if (who & 0x80) {
            m.client_gone(c);
        } else if (who & 0x40) {
            m.timeout("g", who & 7, 1);
        } else if (auto r = decode_request(h.type, data + pos, len)) {
            m.request(c, *r);
        }
        pos += len;
        (void)m.take_outputs();
        (void)m.take_timers();
    }
    Machine copy;
    if (!copy.load(m.snapshot())) __builtin_trap();
    if (copy.snapshot() != m.snapshot()) __builtin_trap();
    return 0;
}
