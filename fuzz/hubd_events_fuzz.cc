// hubd's events room on whatever a client may send as one whole message of
// registration and unregistration commands (host byte order): the session
// layer's and the command table's checks, validation against a fixture
// class table, formatting, routing and registration, with a manager in
// hand that never answers; then the values that close the input set every
// registered variable, its registrations are evaluated and the session
// ends. Everything the input made is taken apart before the next one.
#include <pv/hubcp_format.h>
#include <pv/testing/hubclient.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

#include "class_fixture.h"
#include "clients/acl.h"
#include "commands/commands.h"
#include "events/events.h"

namespace {

int noop_stop(itimerval *left) {
    *left = {};
    return 0;
}
int noop_arm(const itimerval *) { return 0; }
const sched_timer kNoTimer = {noop_stop, noop_arm};

void route_all() {
    while (routing_queue.head != nullptr) {
        gq_elem *list = routing_queue.head;
        routing_queue.head = routing_queue.tail = nullptr;
        rtg_route_cmds(list);
    }
}

// The ctbs left waiting for a manager that never answers.
void drop_ctbs() {
    const idx_table *t = idxctrl_cmd_trkng_blk;
    for (pv_uint32_t i = 0; t != nullptr && i <= t->highest; ++i) {
        auto *c = static_cast<ctb *>(t->slot[i]);
        if (c == nullptr) continue;
        c->use_count = 0;
        c->outstanding = 0;
        c->flags &= ~(CTB_KEEP_1 | CTB_EVENT_REG | CTB_KEEP_3);
        free_ctb_check(c);
        t = idxctrl_cmd_trkng_blk;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static hubd_test::ClassFixture classes;
    static rsrc_mgr_ctrl_t mgr{};
    static const bool started = [] {
        sched_set_timer(&kNoTimer);
        init_call_tables();
        clients_start();
        commands_start();
        node_number = 5;
        road_start();
        events_start();
        mgr.head.rm_name = const_cast<char *>("ZEL.NodeRM");
        mgr.rm_fd = -1;
        mgr.rm_flags = RMGR_READY | RMGR_CONNECTED;
        classes.node_.serving_manager = &mgr;
        classes.node_.head.class_id = 1;
        classes.plain_.head.class_id = 2;
        classes.node_.rsrc_dattrs[0].file.variable_type = kVarState;
        classes.node_.rsrc_dattrs[2].file.variable_type = kVarState;
        acl_refresh_from(nullptr);
        cdb_load_hooks.class_loaded(1);
        cdb_load_hooks.peers_to_all_classes();
        return true;
    }();
    (void)started;
    // The message, then 8 bytes of value.
    if (size < 8 + sizeof(hubcp_msg_hdr_t) || size > kStreamMsgMaxBeforeSession) return 0;
    std::size_t length = size - 8;
    pv_uint64_t value;
    std::memcpy(&value, data + length, 8);
    auto *bytes = static_cast<unsigned char *>(std::malloc(length));
    std::memcpy(bytes, data, length);
    auto *h = reinterpret_cast<hubcp_msg_hdr_t *>(bytes);
    if (h->hubcp_length != length ||
        cci_check_message(bytes, static_cast<pv_uint32_t>(length)) != 0 ||
        mcp_check_cmd_group(bytes) != 0) {
        std::free(bytes);
        return 0;
    }
    auto *offsets = reinterpret_cast<const pv_uint32_t *>(h + 1);
    for (pv_uint32_t i = 0; i < h->hubcp_item_count; ++i) {
        pv_uint32_t word;
        std::memcpy(&word, bytes + offsets[i] + 4, 4);
        // Registrations and unregistrations only.
        if (!(word & HUBCP_CMD_FLAG_REGISTRATION) && word != 0x10000008u) {
            std::free(bytes);
            return 0;
        }
    }
    // A connected session with the locale block of its start.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        std::free(bytes);
        return 0;
    }
    lccb *s = common_accept(sv[0], 'U');
    pv_uint16_t lcid = s->lcid;
    static const hubclient::Bytes locale = hubclient::locale_block("C");
    s->locale_info = static_cast<pv_pmsg_locale_info_t *>(hubd_malloc(locale.size()));
    std::memcpy(s->locale_info, locale.data(), locale.size());
    s->locale_info_len = static_cast<pv_uint32_t>(locale.size());
    s->flags |= LCCB_RECONCILED | LCCB_AUTHENTICATED;
    s->grp_mask = s->mem_mask = 0xFFFF;
    s->grp_shift = 16;
    s->identity = make_identity_rec(h->hubcp_sequence & 1 ? "joe@hostB" : "root@LOCALHOST");
    cci_command_group(s, bytes);
    route_all();
    // Every registered variable takes the value; its registrations are
    // evaluated.
    void **all = nullptr;
    pv_uint32_t n = 0;
    rst_array(&classes.node_.instances, &all, &n);
    for (pv_uint32_t i = 0; i < n; ++i) {
        auto *ri = static_cast<rsrc_inst_t *>(static_cast<rsrc_hndl_cb *>(all[i])->instance);
        for (var_inst_t *v : ri != nullptr ? ri->vars : std::vector<var_inst_t *>{}) {
            if (v == nullptr || v->links == nullptr) continue;
            v->flags = VAR_STARTED_REG;
            v->prev_value = v->value;
            v->value = v->raw = value;
            evgen_eval(&v, 1, -1);
        }
    }
    std::free(all);
    route_all();
    // The session ends (unless a refused group closed it already).
    mcp_complete_response_queue();
    if (lccb_for_lcid(lcid) == s) close_client_conn(s);
    close(sv[1]);
    route_all();
    drop_ctbs();
    rm_free_out_queue(&mgr);
    std::free(mgr.rm_bind_pending);
    mgr.rm_bind_pending = nullptr;
    std::free(mgr.rm_next_queued);
    mgr.rm_next_queued = nullptr;
    command_queue = {nullptr, nullptr};
    events_reset_for_tests();
    road_reset_for_tests();
    classes.clear_handles();
    cu_set_no_error_1();
    return 0;
}
