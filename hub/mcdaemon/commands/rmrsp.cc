/*
 * Turns a resource manager's response packet into one client response in a slot of the session's
 * response buffer. The work runs in two passes: the error record is first read into owned strings
 * and vectors, which fixes its size, and only then is the slot requested and filled. The reader's
 * byte count and the writer's layout must therefore agree exactly, since the slot is sized from
 * the former. Offsets read from the packet are checked against its length before use, and offsets
 * written count from the start of the response.
 */
#include "commands/rmrsp.h"

#include <pv/hubcp_format.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The NUL-ended string at offset in the packet, or null when it leaves it.
const char *packet_string(const unsigned char *p, pv_uint32_t len, pv_uint32_t offset) {
    // Ruling out offset >= len first keeps the unsigned len - offset below from wrapping.
    if (offset == RMI_NO_OFFSET || offset >= len) return nullptr;
    // The search stops at the packet's end, so a string whose NUL is missing counts as absent.
    const void *end = std::memchr(p + offset, 0, len - offset);
    return end != nullptr ? reinterpret_cast<const char *>(p + offset) : nullptr;
}

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
pv_uint32_t round8(size_t n) { return static_cast<pv_uint32_t>((n + 7u) & ~size_t{7}); }

}  // namespace

rm_error_parts rm_error_read(const char *locale, const void *packet, pv_uint32_t len,
                             pv_uint32_t error_offset) {
    const auto *p = static_cast<const unsigned char *>(packet);
    rm_error_parts r;
    r.present = error_offset != RMI_NO_OFFSET && error_offset <= len &&
                len - error_offset >= sizeof(rmi_error_data_t);
    if (!r.present) return r;
    std::memcpy(&r.e, p + error_offset, sizeof r.e);
    // Counts the whole arguments that fit behind the record; a larger arg_count is cut to this, so
    // neither the resize nor the copy goes past the packet.
    pv_uint32_t room = (len - error_offset - static_cast<pv_uint32_t>(sizeof r.e)) /
                       static_cast<pv_uint32_t>(sizeof(rmi_error_arg_t));
    pv_uint32_t n = r.e.arg_count < room ? r.e.arg_count : room;
    r.args.resize(n);
    if (n > 0)
        std::memcpy(r.args.data(), p + error_offset + sizeof r.e, n * sizeof(rmi_error_arg_t));
    const char *deflt = packet_string(p, len, r.e.default_offset);
    r.text = mcp_catalog_text(locale, packet_string(p, len, r.e.cat_offset), r.e.msg_set,
                              r.e.msg_num, deflt != nullptr ? deflt : "");
    if (const char *f = packet_string(p, len, r.e.ffdc_offset)) {
        r.ffdc = f;
        r.have_ffdc = true;
    }
    r.strings.resize(r.args.size());
    r.copied.assign(r.args.size(), false);
    pv_uint32_t kept = 0;
    for (size_t i = 0; i < r.args.size(); ++i) {
        // Only strings really kept count towards the limit. A skipped one leaves copied false,
        // which the writer turns into HUBCP_NO_OFFSET while the argument keeps its place.
        if (r.args[i].type != CU_ERROR_ARG_CHAR_STR || kept >= kRmRspMaxStrings) continue;
        const char *s = packet_string(p, len, r.args[i].value[0]);
        if (s == nullptr) continue;
        r.strings[i] = s;
        r.copied[i] = true;
        ++kept;
        // The extra byte is the NUL, which the writer copies too.
        r.string_room += r.strings[i].size() + 1;
    }
    return r;
}

void rm_error_write(unsigned char *r, pv_uint32_t at_args, const rm_error_parts &parts,
                    hubcp_error_t *err) {
    err->hubcp_errnum = parts.present ? parts.e.error_id : 0;
    // The absent values are set before the early return, so a response without an error still has
    // a well-defined error part.
    err->hubcp_ffdc_offset = HUBCP_NO_OFFSET;
    err->hubcp_msg_offset = HUBCP_NO_OFFSET;
    err->hubcp_args_offset = HUBCP_NO_OFFSET;
    err->hubcp_arg_count = 0;
    if (!parts.present) return;
    const auto n = static_cast<pv_uint32_t>(parts.args.size());
    // Order is arguments, identifier, text, strings. With at_args 80, two arguments, identifier
    // "abc" and text "hello", at_ffdc is 112, at_text 116 and the first string lands at 122.
    pv_uint32_t at_ffdc = at_args + 16 * n;
    pv_uint32_t at_text =
        at_ffdc + (parts.have_ffdc ? static_cast<pv_uint32_t>(parts.ffdc.size()) + 1 : 0);
    pv_uint32_t at = at_text + static_cast<pv_uint32_t>(parts.text.size()) + 1;
    if (n > 0) err->hubcp_args_offset = at_args;
    err->hubcp_arg_count = n;
    for (size_t i = 0; i < n; ++i) {
        hubcp_error_arg_t a{};
        a.hubcp_arg_type = parts.args[i].type;
        if (parts.args[i].type == CU_ERROR_ARG_CHAR_STR) {
            a.hubcp_arg_value.hubcp_arg_offset = parts.copied[i] ? at : HUBCP_NO_OFFSET;
            if (parts.copied[i]) {
                std::memcpy(r + at, parts.strings[i].c_str(), parts.strings[i].size() + 1);
                at += static_cast<pv_uint32_t>(parts.strings[i].size() + 1);
            }
        } else {
            std::memcpy(&a.hubcp_arg_value, parts.args[i].value, sizeof parts.args[i].value);
        }
        std::memcpy(r + at_args + 16 * i, &a, sizeof a);
    }
    if (parts.have_ffdc) {
        std::memcpy(r + at_ffdc, parts.ffdc.c_str(), parts.ffdc.size() + 1);
        err->hubcp_ffdc_offset = at_ffdc;
    }
    std::memcpy(r + at_text, parts.text.c_str(), parts.text.size() + 1);
    err->hubcp_msg_offset = at_text;
}

void *mcprsp_rm_common(const rsp_context &ctx, const char *locale, pv_uint32_t count,
                       pv_uint32_t fixed, pv_uint32_t error_offset, const void *packet,
                       pv_uint32_t len, const rm_data_desc *data) {
    hubd_assert(fixed % 8 == 0 && fixed >= sizeof(hubcp_rsp_hdr_t), fixed, 0,
                "response fixed size");
    const auto *p = static_cast<const unsigned char *>(packet);
    pv_uint32_t data_len = 0;
    // Data that does not lie wholly inside the packet is dropped, not shortened; the response then
    // carries no data offset.
    if (data != nullptr && data->offset <= len && data->length <= len - data->offset)
        data_len = data->length;
    rm_error_parts parts = rm_error_read(locale, packet, len, error_offset);

    pv_uint32_t at_args = fixed + round8(data_len);
    size_t size = at_args + parts.size();
    bool peer = ctx.session->socket < 0;
    // With fixed 64, 13 data bytes and 27 bytes of parts, at_args is 80, size 107 and the rounded
    // length 112, where a peer's trailer begins.
    pv_uint32_t total = round8(size) + (peer ? kPeerTrailerSize : 0u);

    auto *r = static_cast<unsigned char *>(mcp_get_next_rsp_buf(ctx.session, total, count));
    // Clears the padding after the data and the strings as well as the fields the caller fills
    // later.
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
    h->hubcp_reserved2 = HUBCP_NO_OFFSET;
    rm_error_write(r, at_args, parts, &h->hubcp_error);
    if (peer) {
        rmi_response_hdr_t rh{};
        // A packet shorter than its header leaves rh zeroed, giving target 0 and no final flag.
        if (len >= sizeof rh) std::memcpy(&rh, p, sizeof rh);
        pv_uint32_t at = total - kPeerTrailerSize;
        h->hubcp_reserved2 = at;
        // The target's index in the peer's handle list is its entry in
        // the local list, which the manager echoes; a class target is 0.
        pv_uint32_t target = rh.target.kind == RMI_TARGET_RCP ? rh.target.reserved : 0u;
        pv_uint32_t trailer[3] = {ctx.peer[0], ctx.peer[1], target};
        std::memcpy(r + at, trailer, sizeof trailer);
        pv_uint16_t flag = (rh.flags & RMI_RSP_FINAL) != 0 ? 1 : 0;
        std::memcpy(r + at + 12, &flag, sizeof flag);
    }
    return r;
}
