// Security buffers: what the library exchanges with its peer, byte for byte
// the same on every node. Integers are big-endian.
//
//   0x81 mechanism list   type | version | u32 code ...        (version 1; 0..2 read)
//   0x82 context buffer   type | version | u32 code [| u8 sequence | u8 flags] | token
//                         (sequence and flags in version 2 only; flags bit 0:
//                         the sender's mechanism needs more data)
//   0x83 client identity  type | version | u32 code | identity data  (written 2; 1, 2 read)
//   0x86 sealed data      type | version | u32 code | data
#include <climits>
#include <cstring>

#include "sec_internal.h"

using namespace pv::sec;

namespace {

int bad_buffer() { return set_error(kSecBadBuffer, kMsgBadBuffer); }

// Copies len bytes into a new buffer (empty when len is 0).
int copy_out(const std::uint8_t *p, std::size_t len, sec_buffer_t out) {
    clear_buffer(out);
    if (len == 0) return 0;
    void *v = mem_alloc(len);
    if (!v) return set_error(kSecMemory, kMsgMemory);
    std::memcpy(v, p, len);
    out->value = v;
    out->length = static_cast<pv_int32_t>(len);
    return 0;
}

// A buffer of header bytes and then the bytes of data (which may be empty).
int wrap(const std::uint8_t *header, std::size_t hlen, const sec_buffer_desc *data,
         sec_buffer_t out) {
    clear_buffer(out);
    std::size_t dlen = data && !buffer_empty(data) ? static_cast<std::size_t>(data->length) : 0;
    if (dlen > static_cast<std::size_t>(INT32_MAX) - hlen) return set_error(kSecMemory, kMsgMemory);
    auto *p = static_cast<std::uint8_t *>(mem_alloc(hlen + dlen));
    if (!p) return set_error(kSecMemory, kMsgMemory);
    std::memcpy(p, header, hlen);
    if (dlen) std::memcpy(p + hlen, data->value, dlen);
    out->value = p;
    out->length = static_cast<pv_int32_t>(hlen + dlen);
    return 0;
}

}  // namespace

namespace pv::sec {

int check_mech_list(const sec_buffer_desc *list, int *codes) {
    *codes = 0;
    if (!list || list->length < sec__buff_tv_len || !list->value) return bad_buffer();
    auto *p = static_cast<const std::uint8_t *>(list->value);
    if (p[0] != kBufMechList) return bad_buffer();
    if (p[1] > 2) return set_error(kSecBadVersion, kMsgBadVersion);
    if ((list->length - sec__buff_tv_len) % 4 != 0) return bad_buffer();
    *codes = (list->length - sec__buff_tv_len) / 4;
    return 0;
}

}  // namespace pv::sec

extern "C" {

int sec__wrap_mech_ccdb(sec_buffer_t token, pv_uint32_t code, pv_uint16_t version,
                        pv_uint8_t sequence, pv_uint8_t more, sec_buffer_t out) {
    std::uint8_t h[8] = {kBufContext, static_cast<std::uint8_t>(version)};
    put_u32(h + 2, code);
    std::size_t hlen = static_cast<std::size_t>(sec__buff_tvm_len);
    if (version == 2) {
        h[6] = sequence;
        h[7] = more ? 1 : 0;
        hlen = static_cast<std::size_t>(sec__buff_tvms_len);
    }
    return wrap(h, hlen, token, out);
}

int sec__unwrap_mech_ccdb(sec_buffer_t buffer, pv_uint32_t *code, pv_uint16_t *version,
                          pv_uint8_t *sequence, pv_uint8_t *flags, sec_buffer_t token) {
    *code = 0;
    *version = 0;
    *sequence = 0;
    *flags = 0;
    if (!buffer || !token) return bad_buffer();
    clear_buffer(token);
    if (buffer->length < sec__buff_tvm_len || !buffer->value) return bad_buffer();
    auto *p = static_cast<const std::uint8_t *>(buffer->value);
    if (p[0] != kBufContext) return bad_buffer();
    if (p[1] > 2) return set_error(kSecBadVersion, kMsgBadVersion);
    std::size_t hlen = static_cast<std::size_t>(sec__buff_tvm_len);
    if (p[1] == 2) {
        if (buffer->length < sec__buff_tvms_len) return bad_buffer();
        hlen = static_cast<std::size_t>(sec__buff_tvms_len);
    }
    int rc = copy_out(p + hlen, static_cast<std::size_t>(buffer->length) - hlen, token);
    if (rc != 0) return rc;
    *code = get_u32(p + 2);
    *version = p[1];
    if (p[1] == 2) {
        *sequence = p[6];
        *flags = p[7];
    }
    return 0;
}

int sec__wrap_seal_buff(sec_buffer_t data, pv_uint32_t code, pv_uint16_t version,
                        sec_buffer_t out) {
    std::uint8_t h[6] = {kBufSealed, static_cast<std::uint8_t>(version)};
    put_u32(h + 2, code);
    return wrap(h, sizeof h, data, out);
}

int sec__unwrap_seal_buff(sec_buffer_t buffer, pv_uint32_t *code, pv_uint16_t *version,
                          sec_buffer_t data) {
    *code = 0;
    *version = 0;
    if (!buffer || !data) return bad_buffer();
    clear_buffer(data);
    if (buffer->length < sec__buff_tvm_len || !buffer->value) return bad_buffer();
    auto *p = static_cast<const std::uint8_t *>(buffer->value);
    if (p[0] != kBufSealed) return bad_buffer();
    int rc = copy_out(p + sec__buff_tvm_len,
                      static_cast<std::size_t>(buffer->length - sec__buff_tvm_len), data);
    if (rc != 0) return rc;
    *code = get_u32(p + 2);
    *version = p[1];
    return 0;
}

}  // extern "C"
