// The road's wiring: the hooks it gives the loop, the manager link and the
// loader, the disconnect processing of a manager, and the tests' reset.
// The stages are, from the top: routing (route.h), the managers' answers
// (respond.h), local processing (local.h), completion (complete.h), the
// fetch's answers (fetch.h), the own class commands (classcmd.h), the
// instances (inst.h), the drafts (drafts.cc), the own commands (own.h),
// and the common ground (common.h).
#include "road/road.h"

#include <cstdlib>
#include <vector>

#include "road/common.h"
#include "road/complete.h"
#include "road/inst.h"

using namespace road_detail;

namespace {
std::vector<pv_uint16_t> loaded_classes;  // of the load in progress
}  // namespace

void road_reset_for_tests() {
    inst_reset_for_tests();
    classes.clear();
    bind_tokens.clear();
}

// ---- Managers that go and come back ----

namespace {

// Disconnect processing: the class commands that were sent are answered as
// ended, those waiting for the bind as not available; the classes bind
// again when their manager is back.
void road_rm_gone(rsrc_mgr_ctrl_t *mgr) {
    // The stalled commands go again: the manager's output is gone, so they
    // are answered as not available.
    cmd_send_stalled_to_RCP(mgr);
    for (pv_uint16_t id = 0; rsrc_class_ctrl_ptrs != nullptr && id <= CDB_max_class_id; ++id) {
        rsrc_class_ctrl_t *k = rsrc_class_ctrl_ptrs[id];
        if (k == nullptr || k->serving_manager != mgr) continue;
        answer_rccp_pending(k);
        road_class *rc = road_class_of(id);
        rc->recovery = 0;
        rc->recovering = 0;
        road_drafts_uncount(id);
        // What waited for resource binds cannot get them.
        gq_elem *e = rc->rcp_pending.head;
        rc->rcp_pending = {nullptr, nullptr};
        while (e != nullptr) {
            gq_elem *next = e->next;
            ctb *c = take_off(e);
            c->flags &= ~CTB_RCP_PENDING;
            cmdu_rm_gone_rsp(c, mgr, 0);
            e = next;
        }
        // The manager's RCP indexes went with it.
        for (rsrc_hndl_cb *&r : rc->bound) {
            if (r == nullptr) continue;
            r->flags &= ~RHCB_BOUND;
            r->rm_reference[0] = r->rm_reference[1] = 0;
            --r->ref_count;
            // A collected block waited only for its unbind.
            if ((r->flags & RHCB_UNBIND_SENT) && r->ref_count == 0) free_element(POOL_RHCB, r);
            r = nullptr;
        }
        rc->bound.clear();
        for (auto it = bind_tokens.begin(); it != bind_tokens.end();) {
            if ((it->second->handle.header & 0x1FFF) == id) {
                it->second->flags &= ~RHCB_BIND_SENT;
                it = bind_tokens.erase(it);
            } else {
                ++it;
            }
        }
    }
    const idx_table *t = idxctrl_cmd_trkng_blk;
    for (pv_uint32_t i = 0; t != nullptr && i <= t->highest; ++i) {
        auto *c = static_cast<ctb *>(t->slot[i]);
        if (c == nullptr || !(c->flags & CTB_QUEUED_TO_RM) ||
            (c->kind != CTB_KIND_RM_CMDGRP && c->kind != CTB_KIND_RM_MCMD) ||
            (!(c->flags & CTB_CLASS_CMD) && c->local_targets == nullptr))
            continue;
        rsrc_class_ctrl_t *k = class_rec(c->target_class);
        if (k == nullptr || k->serving_manager != mgr) continue;
        cmdu_rm_gone_rsp(c, mgr, 1);
        t = idxctrl_cmd_trkng_blk;
    }
}

}  // namespace

void road_start() {
    // This node serves every class it loads: routing finds it in the
    // class's node list map. The loader names each class before the maps
    // can take it, so the node joins them once the load is through.
    cdb_load_hooks.class_loaded = [](pv_uint16_t class_id) { loaded_classes.push_back(class_id); };
    cdb_load_hooks.peers_to_all_classes = [] {
        hubd_assert(assign_node_index(node_number) >= 0, node_number, 0, "index of this node");
        for (pv_uint16_t id : loaded_classes) add_node_to_class_nlm(id, node_number);
        loaded_classes.clear();
    };
    // The maps live until the process ends; they go with it, not as leaks.
    static bool at_exit = false;
    if (!at_exit) at_exit = std::atexit(free_class_nlms) == 0;
    ctrl_loop_hooks.route = rtg_route_cmds;
    ctrl_loop_hooks.own_cmds_due = road_send_drafts;
    cmd_set_route_filter(road_accepts);
    rm_hooks.process_response = hub_process_response;
    rm_hooks.rm_gone = road_rm_gone;
    rm_hooks.attrs_modified = [](rsrc_mgr_ctrl_t *mgr, const pv_uint8_t *p, pv_uint32_t length,
                                 bool dynamic) {
        return dynamic ? inst_dattrs_modified(mgr, p, length)
                       : inst_pattrs_modified(mgr, p, length);
    };
    rm_hooks.mark_var_insts = [](void *instance, int) {
        return inst_mark_var_insts(static_cast<rsrc_inst_t *>(instance), false, 0);
    };
    rm_hooks.inst_change_state = inst_change_state;
    rm_hooks.send_stalled = cmd_send_stalled_to_RCP;
    sched_set_query_wait(query_wait_for_insts);
    ctrl_loop_hooks.observe_immediate = rvo_immediate;
    set_onetime_dump(DUMP_OBSV_LISTS, dump_obsv_lists);
}

int road_tables_empty() {
    for (const idx_table *t : {idxctrl_cmd_trkng_blk, idxctrl_send_msg_blk})
        if (t != nullptr && t->used != 0) return 0;
    return 1;
}
