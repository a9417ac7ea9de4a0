// hubd's command room on whatever a client may send as one whole message,
// in either byte order: the stream reader's conversion, the session layer's
// checks, the command table's checks, then every command's validation
// against a fixture class table, with the error answers built as a session
// would send them and each valid command formatted.
#include <pv/hubcp_format.h>
#include <pv/pmsg.h>
#include <pv/pmsg_hubcp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "class_fixture.h"
#include "commands/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static hubd_test::ClassFixture classes;
    static const bool started = (commands_start(), true);
    (void)started;
    if (size < sizeof(pv_pmsg_header_t) || size > kStreamMsgMaxBeforeSession) return 0;
    auto *bytes = static_cast<unsigned char *>(std::malloc(size));
    std::memcpy(bytes, data, size);
    auto *prefix = reinterpret_cast<pv_pmsg_header_t *>(bytes);
    // The reader converts once the whole message (its length word) is in.
    int convert = 0;
    // (the prefix check leaves the length word in host order).
    bool whole = pv_pmsg_cnv_required_1(prefix, &convert) == 0 && prefix->pv_pmsg_length == size;
    if (!whole ||
        (convert != 0 && (pv_pmsg_convert_hubcp_hdr_1(bytes, 0) != 0 ||
                          pv_pmsg_convert_hubcp_commands_1(bytes) != 0)) ||
        cci_check_message(bytes, static_cast<pv_uint32_t>(size)) != 0) {
        std::free(bytes);
        return 0;
    }
    auto *h = reinterpret_cast<const hubcp_msg_hdr_t *>(bytes);
    auto *offsets = reinterpret_cast<const pv_uint32_t *>(h + 1);
    pv_uint32_t first;
    std::memcpy(&first, bytes + offsets[0] + 4, 4);
    if (first == HUBCP_CMD_START_SESSION || first == HUBCP_CMD_AUTHENTICATE ||
        mcp_check_cmd_group(bytes) != 0) {
        std::free(bytes);
        return 0;
    }
    // A session that is on the response queue already: its answers stay in
    // its own write queue.
    lccb s{};
    s.flags = LCCB_RECONCILED | LCCB_AUTHENTICATED | LCCB_ON_RSP_QUEUE |
              (h->hubcp_sequence & 1 ? LCCB_LOCAL_SCOPE : 0);
    s.socket = 1000;
    // An ordered group hands each command the class of the one before and
    // stops at the first failure, as the group processing does.
    bool ordered = (h->hubcp_group_flags & HUBCP_GRP_FLAG_ORDERED) != 0;
    pv_uint16_t class_id = kNoClass;
    bool stop = false;
    for (pv_uint32_t i = 0; i < h->hubcp_item_count && !stop; ++i) {
        const unsigned char *cmd = bytes + offsets[i];
        pv_uint32_t word;
        std::memcpy(&word, cmd + 4, 4);
        const cmd_vgf_row &row = cmd_vgf_funcs[HUBCP_CMD_CODE(word)];
        void *out = nullptr;
        if (!ordered || i == 0) class_id = kNoClass;
        int rc = row.validate(&s, cmd, &out, &class_id);
        if (rc == 0) {
            // Each valid command is formatted alone, in a ctb of its own.
            static const unsigned char no_locale[8] = {};
            if (ctb *t = alloc_ctb(1, no_locale, 0, nullptr, (s.flags & LCCB_LOCAL_SCOPE) != 0)) {
                t->cmd[0].code = static_cast<pv_uint16_t>(word & 0xFFFF);
                if (!ordered || i == 0) row.format(cmd, out, t, 1);
                t->outstanding = 0;
                free_ctb_check(t);
            }
            row.free(out);
            continue;
        }
        stop = ordered;
        auto *rsp = static_cast<unsigned char *>(
            mcprsp_d_common({&s, {0, 0}}, word, 0, 1, row.rsp_size, static_cast<pv_uint32_t>(rc),
                            nullptr, static_cast<ced *>(out), 0, 0));
        row.error(rsp, cmd);
        std::free(out);
    }
    if (s.rsp_build != nullptr) mcp_complete_response(&s);
    classes.clear_handles();
    while (xcb *x = s.wq_head) {
        s.wq_head = x->next;
        free_xcb(x);
    }
    // The compiler's last error stays in the thread's record until the
    // next one; clearing it leaves the leak check the daemon's own memory.
    cu_set_no_error_1();
    std::free(bytes);
    return 0;
}
