#include "commands/rmrsp.h"

#include <pv/hubcp_format.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The NUL-ended string at offset in the packet, or null when it leaves it.
const char *packet_string(const unsigned char *p, pv_uint32_t len, pv_uint32_t offset) {
    if (offset == RMI_NO_OFFSET || offset >= len) return nullptr;
    const void *end = std::memchr(p + offset, 0, len - offset);
    return end != nullptr ? reinterpret_cast<const char *>(p + offset) : nullptr;
}

pv_uint32_t round8(size_t n) { return static_cast<pv_uint32_t>((n + 7u) & ~size_t{7}); }

}  // namespace

void *mcprsp_rm_common(const rsp_context &ctx, const char *locale, pv_uint32_t count,
                       pv_uint32_t fixed, pv_uint32_t error_offset, const void *packet,
                       pv_uint32_t len, const rm_data_desc *data) {
    hubd_assert(fixed % 8 == 0 && fixed >= sizeof(hubcp_rsp_hdr_t), fixed, 0,
                "response fixed size");
    const auto *p = static_cast<const unsigned char *>(packet);
    pv_uint32_t data_len = 0;
    if (data != nullptr && data->offset <= len && data->length <= len - data->offset)
        data_len = data->length;

    // The error record, as far as it lies in the packet.
    bool have_error = error_offset != RMI_NO_OFFSET && error_offset <= len &&
                      len - error_offset >= sizeof(rmi_error_data_t);
    rmi_error_data_t e{};
    std::vector<rmi_error_arg_t> args;
    std::string text, ffdc;
    bool have_ffdc = false;
    if (have_error) {
        std::memcpy(&e, p + error_offset, sizeof e);
        pv_uint32_t room = (len - error_offset - static_cast<pv_uint32_t>(sizeof e)) /
                           static_cast<pv_uint32_t>(sizeof(rmi_error_arg_t));
        pv_uint32_t n = e.arg_count < room ? e.arg_count : room;
        args.resize(n);
        if (n > 0)
            std::memcpy(args.data(), p + error_offset + sizeof e, n * sizeof(rmi_error_arg_t));
        const char *deflt = packet_string(p, len, e.default_offset);
        text = mcp_catalog_text(locale, packet_string(p, len, e.cat_offset), e.msg_set, e.msg_num,
                                deflt != nullptr ? deflt : "");
        if (const char *f = packet_string(p, len, e.ffdc_offset)) {
            ffdc = f;
            have_ffdc = true;
        }
    }
    std::vector<std::string> strings(args.size());
    std::vector<bool> copied(args.size(), false);
    pv_uint32_t kept = 0;
    size_t string_room = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].type != CU_ERROR_ARG_CHAR_STR || kept >= kRmRspMaxStrings) continue;
        const char *s = packet_string(p, len, args[i].value[0]);
        if (s == nullptr) continue;
        strings[i] = s;
        copied[i] = true;
        ++kept;
        string_room += strings[i].size() + 1;
    }

    pv_uint32_t at_args = fixed + round8(data_len);
    size_t size = at_args + 16 * args.size();
    pv_uint32_t at_ffdc = static_cast<pv_uint32_t>(size);
    if (have_ffdc) size += ffdc.size() + 1;
    pv_uint32_t at_text = static_cast<pv_uint32_t>(size);
    if (have_error) size += text.size() + 1;
    pv_uint32_t at_strings = static_cast<pv_uint32_t>(size);
    size += string_room;
    bool peer = ctx.session->socket < 0;
    pv_uint32_t total = round8(size) + (peer ? kPeerTrailerSize : 0u);

    auto *r = static_cast<unsigned char *>(mcp_get_next_rsp_buf(ctx.session, total, count));
    std::memset(r, 0, total);
    auto *h = reinterpret_cast<hubcp_rsp_hdr_t *>(r);
    h->hubcp_rsp_length = total;
    h->hubcp_reg_id = HUBCP_NO_ID;
    h->hubcp_data_offset = HUBCP_NO_OFFSET;
    if (data_len > 0) {
        std::memcpy(r + fixed, p + data->offset, data_len);
        h->hubcp_data_offset = fixed;
        h->hubcp_data_length = data_len;
    }
    hubcp_error_t &err = h->hubcp_error;
    err.hubcp_errnum = have_error ? e.error_id : 0;
    err.hubcp_ffdc_offset = HUBCP_NO_OFFSET;
    err.hubcp_msg_offset = HUBCP_NO_OFFSET;
    err.hubcp_args_offset = HUBCP_NO_OFFSET;
    h->hubcp_reserved2 = HUBCP_NO_OFFSET;
    if (have_error) {
        if (!args.empty()) err.hubcp_args_offset = at_args;
        err.hubcp_arg_count = static_cast<pv_uint32_t>(args.size());
        pv_uint32_t at = at_strings;
        for (size_t i = 0; i < args.size(); ++i) {
            hubcp_error_arg_t a{};
            a.hubcp_arg_type = args[i].type;
            if (args[i].type == CU_ERROR_ARG_CHAR_STR) {
                a.hubcp_arg_value.hubcp_arg_offset = copied[i] ? at : HUBCP_NO_OFFSET;
                if (copied[i]) {
                    std::memcpy(r + at, strings[i].c_str(), strings[i].size() + 1);
                    at += static_cast<pv_uint32_t>(strings[i].size() + 1);
                }
            } else {
                std::memcpy(&a.hubcp_arg_value, args[i].value, sizeof args[i].value);
            }
            std::memcpy(r + at_args + 16 * i, &a, sizeof a);
        }
        if (have_ffdc) {
            std::memcpy(r + at_ffdc, ffdc.c_str(), ffdc.size() + 1);
            err.hubcp_ffdc_offset = at_ffdc;
        }
        std::memcpy(r + at_text, text.c_str(), text.size() + 1);
        err.hubcp_msg_offset = at_text;
    }
    if (peer) {
        rmi_response_hdr_t rh{};
        if (len >= sizeof rh) std::memcpy(&rh, p, sizeof rh);
        pv_uint32_t at = total - kPeerTrailerSize;
        h->hubcp_reserved2 = at;
        pv_uint32_t trailer[3] = {ctx.peer[0], ctx.peer[1], rh.code};
        std::memcpy(r + at, trailer, sizeof trailer);
        pv_uint16_t flag = (rh.flags & RMI_RSP_FINAL) != 0 ? 1 : 0;
        std::memcpy(r + at + 12, &flag, sizeof flag);
    }
    return r;
}
