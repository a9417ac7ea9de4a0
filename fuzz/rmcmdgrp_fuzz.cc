// Arbitrary bytes as a packet that hubd sent to a resource manager, through
// the checks and the in-place resolution of the resource manager library:
// a command group (kind 2) is checked, each of its commands mapped to its
// work type, resolved, and answered with an empty response for each target
// entry; a notification (kind 1) is resolved and its error packaged. The
// packet sits at an 8-byte boundary of its own allocation, at its exact
// size, as the session reader keeps it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "api.h"
#include "packet.h"

namespace {

void command_group(uint8_t *p, uint32_t len) {
    rmi_error_ctx_t ctx{RMI_REPORT_NONE, 0, 0, nullptr};
    if (rmi_check_cmdgrp_pkt(p, len, &ctx) != 0) return;
    rmi_cmdgrp_hdr_t h;
    std::memcpy(&h, p, sizeof h);
    for (uint32_t j = 0; j < h.cmd_count; ++j) {
        uint32_t clen;
        uint8_t *cmd = rmi_cmdgrp_command(p, j, &clen);
        uint16_t code;
        std::memcpy(&code, cmd + 4, 2);
        auto type = static_cast<uint16_t>(rmi_pkt_to_proc_type(code));
        std::memcpy(cmd + 6, &type, 2);
        (void)rmi_resolve_client_command_pkt(cmd, clen, &ctx);
    }
    for (uint32_t i = 0; i < h.target_count; ++i) {
        rmi_target_t t;
        std::memcpy(&t, p + h.targets_offset + size_t(i) * sizeof t, sizeof t);
        uint8_t *cmd = rmi_cmdgrp_command(p, t.cmd_index, nullptr);
        uint16_t code;
        std::memcpy(&code, cmd + 4, 2);
        rmi_pkt_t pkt{};
        if (rmi_init_response_pkt(&pkt, &h, code, t.cmd_index, &t, 48, 0, &ctx) == 0)
            (void)rmi_prepare_pkt_for_xmit(&pkt, &ctx);
        rmi_free_pkt_buffers(&pkt);
    }
}

void notification(uint8_t *p, uint32_t len) {
    rmi_error_ctx_t ctx{RMI_REPORT_NONE, 0, 0, nullptr};
    uint8_t *rec = nullptr;
    if (rmi_resolve_client_notification_pkt(p, len, &rec, &ctx) != 0) return;
    cu_error_t *e = nullptr;
    if (rmi_package_client_error(rec, p, len, &e, &ctx) == 0 && e) cu_rel_error_1(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    rmi_run_once();
    if (size < 4 || size > RMI_PKT_MAX_LENGTH) return 0;
    auto *p = static_cast<uint8_t *>(std::malloc(size));
    if (!p) return 0;
    std::memcpy(p, data, size);
    auto len = static_cast<uint32_t>(size);
    uint32_t w0;
    std::memcpy(&w0, p, 4);
    if (RMI_PKT_KIND(w0) == RMI_PKT_CMDGRP) command_group(p, len);
    if (RMI_PKT_KIND(w0) == RMI_PKT_NOTIFICATION) notification(p, len);
    std::free(p);
    return 0;
}
