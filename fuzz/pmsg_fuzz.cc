// Arbitrary bytes through the parsers of protocol messages, as a receiver
// meets them. The first byte chooses what the rest is, at its exact size so
// that the sanitizer sees any access past its end:
//   0 (mod 3)  a command group, through the byte-order converters;
//   1          a single response or event, likewise;
//   2          a protocol value (data type word, slot, then its data area),
//              built into client values in the message and packed, and freed;
//              bit 2 of the first byte sets the in-structured-data flag, bit 3
//              converts strings to ISO-8859-1.
#include <pv/cu_iconv.h>
#include <pv/pmsg.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void commands(std::vector<std::uint8_t> &msg) {
    auto len = static_cast<std::uint32_t>(msg.size());
    if (len < sizeof(pv_pmsg_header_t)) return;
    int required = 0;
    if (pv_pmsg_cnv_required_1(reinterpret_cast<pv_pmsg_header_t *>(msg.data()), &required) != 0)
        return;
    // The receiver read as many bytes as the length says; convert whatever
    // the order bits claim, to reach the converters with every input.
    std::memcpy(msg.data(), &len, 4);
    if (pv_pmsg_convert_hubcp_hdr_1(msg.data(), 0) == 0)
        pv_pmsg_convert_hubcp_commands_1(msg.data());
}

void response(std::vector<std::uint8_t> &msg) {
    // The reader has checked the response's length word against what it read.
    std::uint32_t raw;
    if (msg.size() < 4) return;
    std::memcpy(&raw, msg.data(), 4);
    if (__builtin_bswap32(raw) > msg.size()) return;
    pv_pmsg_convert_hubcp_response_1(msg.data());
}

cu_iconv_t *to_latin1() {
    static cu_iconv_t *cvt = [] {
        cu_iconv_t *c = nullptr;
        cu_iconv_open_1("ISO-8859-1", CU_ICONV_TO_CLIENT, &c);
        return c;
    }();
    return cvt;
}

void value(const std::uint8_t *data, std::size_t size, int in_sd, cu_iconv_t *cvt) {
    if (size < 12) return;
    std::uint32_t type;
    std::memcpy(&type, data, 4);
    if (type > 31) return;  // a pv_data_type_t holds no more
    auto t = static_cast<pv_data_type_t>(type);
    pv_pmsg_value_t slot;
    std::memcpy(&slot, data + 4, 8);
    std::vector<std::uint8_t> area(data + 12, data + size);
    auto area_len = static_cast<pv_pmsg_len_t>(area.size());

    pv_value_t packed;
    if (pv_pmsg_build_conv_packed_client_value_1(cvt, in_sd, t, &packed, &slot, area.data(),
                                                 area_len) == 0 &&
        t >= PV_CHAR_PTR && t <= PV_SD_PTR_ARRAY)
        std::free(packed.ptr_char);

    // In the message: the slot becomes the value.
    auto *v = reinterpret_cast<pv_value_t *>(&slot);
    if (pv_pmsg_build_conv_client_value_1(cvt, in_sd, t, v, &slot, area.data(), area_len) == 0)
        pv_pmsg_free_client_value_1(in_sd, t, v, area.data(), area_len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1 || size - 1 > 0xFFFFFFFFu) return 0;
    switch (data[0] % 3) {
        case 0: {
            std::vector<std::uint8_t> msg(data + 1, data + size);
            commands(msg);
            break;
        }
        case 1: {
            std::vector<std::uint8_t> msg(data + 1, data + size);
            response(msg);
            break;
        }
        default:
            value(data + 1, size - 1, (data[0] >> 2) & 1, data[0] & 8 ? to_latin1() : nullptr);
            break;
    }
    return 0;
}
