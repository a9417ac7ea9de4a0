#include "road/own.h"

using namespace road_detail;

namespace {

// An internal ctb of kind for one command of the class, on the routing
// queue and counted in the class's recovery while it is refreshing.
ctb *new_internal_ctb(pv_uint16_t class_id, ctb *origin, pv_uint8_t kind) {
    // Without an origin the command speaks in the daemon's own locale.
    static const unsigned char no_locale = 0;
    const void *locale = origin != nullptr ? static_cast<const void *>(origin->locale_info)
                         : daemon_locale_info != nullptr ? daemon_locale_info
                                                         : &no_locale;
    auto locale_len = static_cast<pv_uint32_t>(origin != nullptr ? origin->locale_info_len
                                                                 : daemon_locale_info_len);
    if (origin == nullptr && daemon_locale_info == nullptr) locale_len = 0;
    ctb *n = alloc_ctb(1, locale, locale_len, origin != nullptr ? origin->identity : nullptr,
                       origin != nullptr && (origin->flags & CTB_LOCAL_SCOPE) != 0);
    if (n == nullptr) {
        // Every tracking block is taken: the caller does without the command.
        if (trc_on(TRC_CMDPROC))
            tr_record_printf_1(HUBD_TRC, "cmdproc: no ctb for a manager command of class %u\n",
                               static_cast<unsigned>(class_id));
        return nullptr;
    }
    n->flags |= CTB_INTERNAL;
    n->peer_group = -1;
    n->kind = kind;
    n->target_class = class_id;
    n->flags |= target_class(n)->head.properties & CTB_MTYPE_MASK;
    mcp_queue_for_routing(n);
    road_class *rc = road_class_of(class_id);
    if (rc->recovery & ROAD_RECOV_REFRESHING) {
        ++rc->recovering;
        n->flags |= CTB_RECOVERING;
    }
    return n;
}

// Offsets in a packet of a multi-command: its target entry and its
// command, behind the 64-byte header and the locale information.
constexpr pv_uint32_t kMcmdHead = 64, kMcmdTarget = 16;

}  // namespace

ctb *cmdu_make_common_cmd(pv_uint16_t class_id, ctb *origin, pv_uint32_t size, void **out) {
    ctb *n = new_internal_ctb(class_id, origin, CTB_KIND_RM_CMDGRP);
    if (n == nullptr) {
        *out = nullptr;
        return nullptr;
    }
    *out = mcp_get_next_cmd_buf(n, size, 1);
    std::memset(*out, 0, size);
    return n;
}

ctb *cmdu_make_common_mcmd(pv_uint16_t class_id) {
    ctb *y = new_internal_ctb(class_id, nullptr, CTB_KIND_RM_MCMD);
    if (y != nullptr) y->flags |= CTB_LOCAL_ONLY;
    return y;
}

void *cmdu_add_mcmd(ctb *y, rsrc_hndl_cb *r, pv_uint32_t size, pv_uint32_t slots) {
    hubd_assert(y->kind == CTB_KIND_RM_MCMD && (r == nullptr) == ((y->flags & CTB_CLASS_CMD) != 0),
                y->index, y->kind, "packet of a multi-command");
    // Padded so that the target and the command start 8-byte aligned.
    const pv_uint32_t locale = y->locale_info_len, padded = (locale + 7) & ~7u;
    const pv_uint32_t length = kMcmdHead + padded + kMcmdTarget + size;
    auto *p =
        static_cast<unsigned char *>(mcp_get_next_mcmd_buf(y, length, static_cast<int>(slots)));
    std::memset(p, 0, length);
    wr32(p, 0, length | 0x2000000);
    wr32(p, 4, y->index);
    wr32(p, 16, 1);
    wr32(p, 20, 1);
    wr32(p, 28, locale);
    wr32(p, 32, kMinus1);
    wr32(p, 40, kMcmdHead);
    wr32(p, 48, kMcmdHead + padded);
    wr32(p, 56, kMcmdHead + padded + kMcmdTarget);
    std::memcpy(p + kMcmdHead, y->locale_info, locale);
    unsigned char *t = p + kMcmdHead + padded;
    wr16(t, 4, y->target_class);
    if (r == nullptr) {
        wr16(t, 0, RMI_TARGET_RCCP);
    } else {
        // The manager resolves a resource command only through the RCP
        // index of a bound resource: the entry here, the index once bound.
        auto *list = static_cast<rhcl *>(y->local_targets);
        if (list == nullptr) {
            list = alloc_rhcl(slots);
            rhcl_set_next(list, 0);
            list->words[1] = reinterpret_cast<void *>(static_cast<uintptr_t>(slots));
            y->local_targets = list;
        }
        hubd_assert(list->count < reinterpret_cast<uintptr_t>(list->words[1]), list->count, slots,
                    "targets of a multi-command");
        wr16(t, 0, RMI_TARGET_RCP);
        wr16(t, 6, static_cast<pv_uint16_t>(list->count));
        rhcl_entry &e = list->entry[list->count++];
        e.rhcb = r;
        rhcl_set_entry(e, 0, 0);
        ++r->ref_count;
    }
    y->cmd_buf->total_length += length;
    ++y->outstanding;
    ++y->cmd[0].expected;
    return t + kMcmdTarget;
}

int cmdu_cancel_empty_mcmd(ctb *y) {
    if (y->cmd_buf != nullptr && y->cmd_buf->used > 0) return 0;
    y->flags |= kCtbCancelled;
    // Not counted any more, but nothing is told: the manager hears of the
    // recovery with the class's next command, once the class is bound
    // again (a notification for a class it has not bound ends the session).
    if (y->flags & CTB_RECOVERING) {
        y->flags &= ~CTB_RECOVERING;
        road_class *rc = road_class_of(y->target_class);
        if (rc->recovering > 0) --rc->recovering;
    }
    return 1;
}

const pv_uint8_t *mcmd_packet(const ctb *y, int n) {
    const xcb *x = y->cmd_buf;
    if (x == nullptr || n >= x->used) return nullptr;
    return static_cast<const pv_uint8_t *>(x->entry[n].data);
}
const pv_uint8_t *mcmd_command(const pv_uint8_t *packet) { return packet + rd32(packet, 56); }
