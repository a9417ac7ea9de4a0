// hubd's session layer on whatever a client may send as one whole message
// (already in host byte order, as the stream reader hands it on): a message
// that the checks pass must keep every field the session layer reads, and
// every command of a command group, inside the message.
#include <pv/hubcp_format.h>
#include <pv/pmsg.h>

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "clients/conn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > kStreamMsgMaxBeforeSession) return 0;
    // The reader's buffer: malloc'd, exactly the message.
    auto *bytes = static_cast<unsigned char *>(std::malloc(size == 0 ? 1 : size));
    if (size > 0) std::memcpy(bytes, data, size);
    auto length = static_cast<pv_uint32_t>(size);
    int value = cci_check_message(bytes, length);
    if (value == 0) {
        auto *h = reinterpret_cast<const hubcp_msg_hdr_t *>(bytes);
        auto *offsets = reinterpret_cast<const pv_uint32_t *>(h + 1);
        volatile pv_uint32_t sum = 0;
        for (pv_uint32_t i = 0; i < h->hubcp_item_count; ++i) {
            const unsigned char *cmd = bytes + offsets[i];
            auto *c = reinterpret_cast<const hubcp_cmd_hdr_t *>(cmd);
            // The last byte of every command is inside.
            sum = sum + cmd[c->hubcp_cmd_length - 1];
        }
        const unsigned char *cmd = bytes + offsets[0];
        pv_uint32_t word = reinterpret_cast<const hubcp_cmd_hdr_t *>(cmd)->hubcp_cmd_word;
        if (word == HUBCP_CMD_START_SESSION) {
            auto *s = reinterpret_cast<const hubcp_start_session_cmd_t *>(cmd);
            sum = sum + static_cast<pv_uint32_t>(std::strlen(
                            reinterpret_cast<const char *>(cmd + s->hubcp_prog_name_offset)));
            auto *block =
                reinterpret_cast<const pv_pmsg_locale_info_t *>(cmd + s->hubcp_locale_offset);
            const char *name = nullptr;
            if (pv_pmsg_get_locale_1(block, s->hubcp_locale_length, LC_MESSAGES, &name) == 0)
                sum = sum + static_cast<pv_uint32_t>(std::strlen(name));
            if (s->hubcp_mechs_offset != HUBCP_NO_OFFSET && s->hubcp_mechs_length > 0)
                sum = sum + cmd[s->hubcp_mechs_offset + s->hubcp_mechs_length - 1];
            if (s->hubcp_group_id_shift >= 32 || s->hubcp_member_id_shift >= 32) __builtin_trap();
        } else if (word == HUBCP_CMD_AUTHENTICATE) {
            auto *a = reinterpret_cast<const hubcp_authenticate_cmd_t *>(cmd);
            if (a->hubcp_creds_offset != HUBCP_NO_OFFSET && a->hubcp_creds_length > 0)
                sum = sum + cmd[a->hubcp_creds_offset + a->hubcp_creds_length - 1];
        }
    } else if (!((value >= 1 && value <= 15) || value == kBadLayout)) {
        __builtin_trap();  // only the header mask or a layout defect
    }
    std::free(bytes);
    return 0;
}
