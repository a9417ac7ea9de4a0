// Arbitrary bytes through the byte-order converters of client protocol
// messages, as a receiver meets them. The first byte chooses a command group
// (even) or a single response or event (odd); the rest is the message at its
// exact size, so that the sanitizer sees any access past its end.
#include <pv/pmsg.h>

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1 || size - 1 > 0xFFFFFFFFu) return 0;
    std::vector<std::uint8_t> msg(data + 1, data + size);
    auto len = static_cast<std::uint32_t>(msg.size());
    if (data[0] & 1) {
        // The reader has checked the response's length word against what it
        // read.
        std::uint32_t raw;
        if (len < 4) return 0;
        std::memcpy(&raw, msg.data(), 4);
        if (__builtin_bswap32(raw) > len) return 0;
        pv_pmsg_convert_hubcp_response_1(msg.data());
        return 0;
    }
    if (len < sizeof(pv_pmsg_header_t)) return 0;
    int required = 0;
    if (pv_pmsg_cnv_required_1(reinterpret_cast<pv_pmsg_header_t *>(msg.data()), &required) != 0)
        return 0;
    // The receiver read as many bytes as the length says; convert whatever
    // the order bits claim, to reach the converters with every input.
    std::memcpy(msg.data(), &len, 4);
    if (pv_pmsg_convert_hubcp_hdr_1(msg.data(), 0) == 0)
        pv_pmsg_convert_hubcp_commands_1(msg.data());
    return 0;
}
