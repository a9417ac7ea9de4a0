// hubd's road room on whatever a resource manager may send as one response
// packet: the dispatch by code, the checks that tie it to a tracked class
// command (level, tracking index, class, command, the echoed target entry)
// and the handlers that read its counts, handles, values, data block and
// error records and build the client's answer. A first byte with its low
// bit set aims the packet at the tracked command, so that the handlers
// behind the checks are reached too.
#include <pv/rm_format.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "class_fixture.h"
#include "road/road.h"

namespace {

rsrc_mgr_ctrl_t mgr;

bool start() {
    commands_start();
    road_start();
    static char name[] = "FuzzRM";
    mgr.head.rm_name = name;
    mgr.rm_fd = -1;
    mgr.rm_flags = RMGR_READY | RMGR_CONNECTED;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static hubd_test::ClassFixture classes;
    static const bool started = start();
    (void)started;
    classes.node_.serving_manager = &mgr;
    classes.node_.head.class_id = 1;
    road_class_of(1)->flags = ROAD_RCCP_BOUND | ROAD_RCCP_BIND_SENT;

    // A session that waits for the answer of one enumerate.
    lccb s{};
    s.flags = LCCB_RECONCILED | LCCB_AUTHENTICATED | LCCB_ON_RSP_QUEUE;
    s.socket = 1000;
    s.other_groups.next = s.other_groups.prev = reinterpret_cast<ctb *>(&s.other_groups);
    static const unsigned char no_locale[8] = {};
    ctb *c = alloc_ctb(1, no_locale, 0, nullptr, 1);
    if (c == nullptr) return 0;
    c->session = &s;
    c->owner = &s.other_groups;
    c->next = reinterpret_cast<ctb *>(&s.other_groups);
    c->prev = reinterpret_cast<ctb *>(&s.other_groups);
    s.other_groups.next = s.other_groups.prev = c;
    c->kind = CTB_KIND_RM_CMDGRP;
    c->target_class = 1;
    c->flags |= CTB_CLASS_CMD | MC_RSRC_CLASS_MTYPE_SUBDIVIDED;
    c->cmd[0].code = size > 1 && (data[1] & 1) ? 14 : 9;
    c->cmd[0].expected = 1;
    c->outstanding = 1;
    auto *cmd = static_cast<unsigned char *>(mcp_get_next_cmd_buf(c, 8, 1));
    std::memset(cmd, 0, 8);
    cmd[0] = 8;
    cmd[4] = c->cmd[0].code == 14 ? 0x13 : 0x06;
    cmd[5] = 0x40;
    mcp_make_cmd_grp_pkt_hdr(c);
    pv_uint16_t index = c->index;
    cmdu_complete_direct_cmd(c, &classes.node_);
    rm_free_out_queue(&mgr);

    std::vector<std::uint8_t> pkt(data, data + size);
    if (size >= sizeof(rmi_response_hdr_t) && (data[0] & 1)) {
        std::uint32_t group = index;
        std::memcpy(pkt.data() + 8, &group, 4);
        const xcb *x = c->cmd_buf;
        std::memcpy(pkt.data() + 20, x->entry[x->used - 1].data, sizeof(rmi_target_t));
    }
    hub_process_response(&mgr, pkt.data(), static_cast<std::uint32_t>(pkt.size()));

    // Whatever is left of the command goes, and so do the answers.
    if (ptr_for_index(idxctrl_cmd_trkng_blk, index) == c) {
        c->outstanding = 0;
        free_ctb_check(c);
    }
    rm_free_out_queue(&mgr);
    if (s.rsp_build != nullptr) mcp_complete_response(&s);
    while (xcb *x = s.wq_head) {
        s.wq_head = x->next;
        free_xcb(x);
    }
    cu_set_no_error_1();
    return 0;
}
