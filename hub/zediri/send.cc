// mc_send: assembling the message of a command group and queueing it for the
// session's writer.
#include <cstdlib>

#include "errors.h"
#include "objects.h"

// Turns the group's linked commands into one message: a header, a table of 32-bit offsets, then
// the commands themselves, which stay in their own buffers. Every check runs before the session is
// touched, so a failed send leaves queue, sequence and group unchanged. No lock is taken here, so
// the caller has to guard the session.
#define IMC_UNIT "mc_send"

int imc_send_cmdgrp(imc_session *s, imc_cmdgrp *g, void *complete_cb, void *token) {
    uint32_t n = g->cgp_cmd_cnt;
    if (n == 0 || !g->cgp_msg) return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    uint32_t hdr_len = HUBCP_HDR_LEN(n);
    auto *hdr = static_cast<hubcp_msg_hdr_t *>(calloc(1, hdr_len));
    if (!hdr) return imc_set_error(IMC_HERE, IMC_E_NOMEM);
    hdr->hubcp_version = HUBCP_VERSION;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    hdr->hubcp_byte_order = HUBCP_BYTE_ORDER_BIG;
#else
    hdr->hubcp_byte_order = HUBCP_BYTE_ORDER_LITTLE;
#endif
    hdr->hubcp_proto_type = HUBCP_PROTO_TYPE;
    hdr->hubcp_magic = HUBCP_MAGIC;
    hdr->hubcp_kind = HUBCP_KIND_COMMANDS;
    hdr->hubcp_hdr_length = hdr_len;
    hdr->hubcp_item_count = n;
    uint16_t flags = 0;
    // The other two flags travel only with ordered; without it they are dropped and 0 is sent.
    if (g->cgp_options & MC_CMD_GRP_OPTS_ORDERED) {
        flags = HUBCP_GRP_FLAG_ORDERED;
        if (g->cgp_options & MC_CMD_GRP_OPTS_NO_INTERLEAVE) flags |= HUBCP_GRP_FLAG_NO_INTERLEAVE;
        if (g->cgp_options & MC_CMD_GRP_OPTS_STOP_ON_ERROR) flags |= HUBCP_GRP_FLAG_STOP_ON_ERROR;
    }
    hdr->hubcp_group_flags = flags;
    auto *offsets = reinterpret_cast<uint32_t *>(hdr + 1);
    uint64_t total = hdr_len;
    uint32_t written = 0;
    imc_link *head = &g->cgp_msg->pcg_cmds;
    for (imc_link *l = head->link_fwd_p; l != head; l = l->link_fwd_p) {
        // Tested before the store, because the offset table has room for n entries only.
        if (written == n) {
            free(hdr);
            return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
        }
        auto *cm = IMC_CONTAINER(l, imc_pmsg_cmd_t, pcm_link);
        // With three commands of 32, 40 and 32 bytes the header takes 40, so the offsets are 40,
        // 72 and 112 and the total 144.
        offsets[written++] = (uint32_t)total;
        total += cm->pcm_cmd->hubcp_cmd_length;
    }
    if (written != n || total > 0xFFFFFFFFu) {
        free(hdr);
        return imc_set_error(IMC_HERE, written != n ? IMC_E_INTERNAL : IMC_E_TOO_LARGE);
    }
    hdr->hubcp_length = (uint32_t)total;
    // The sequence is taken only once nothing can fail any more.
    hdr->hubcp_sequence = s->ses_sequence++;
    imc_pmsg_cmdgrp_t *msg = g->cgp_msg;
    msg->pcg_hdr = hdr;
    // The queue holds the message from here on, so the group must not keep a pointer to it.
    g->cgp_msg = nullptr;
    bool was_empty = imc_list_empty(&s->ses_send_queue);
    imc_list_append(&s->ses_send_queue, &msg->pcg_link);
    s->ses_send_queue_cnt++;
    if (was_empty) pthread_cond_signal(&s->ses_send_cond);
    g->cgp_flags |= IMC_CGP_ACTIVE;
    g->cgp_pending_cnt = g->cgp_cmd_cnt;
    g->cgp_complete_cb = complete_cb;
    g->cgp_complete_token = token;
    s->ses_cmdgrp_active_cnt++;
    return 0;
}
