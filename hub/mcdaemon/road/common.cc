/*
 * Holds the state the road's stages share, the per-class road records and the bind tokens, with
 * small helpers over ctbs, target lists and queues. A queue element counts as a use of its ctb
 * from new_elem until take_off, so a queued ctb shows a nonzero use count.
 */
#include "road/common.h"

namespace road_detail {

std::vector<road_class> classes;
std::unordered_map<pv_uint32_t, rsrc_hndl_cb *> bind_tokens;
pv_uint32_t next_token = 1;

rsrc_class_ctrl_t *class_rec(pv_uint16_t id) {
    if (rsrc_class_ctrl_ptrs == nullptr || id > CDB_max_class_id) return nullptr;
    return rsrc_class_ctrl_ptrs[id];
}
rsrc_class_ctrl_t *target_class(const ctb *c) {
    rsrc_class_ctrl_t *k = class_rec(c->target_class);
    hubd_assert(k != nullptr, c->target_class, c->index, "ctb without a loaded class");
    return k;
}

// Queue elements: each holds one use of its ctb.
gq_elem *new_elem(ctb *c) {
    auto *e = static_cast<gq_elem *>(alloc_element(POOL_GENERIC_Q));
    e->next = nullptr;
    e->spare = nullptr;
    e->cmd = c;
    ++c->use_count;
    return e;
}
// Frees the element without unlinking it, so the caller reads e->next first. The ctb is not freed
// even when its use count reaches zero; the caller must answer or release it.
ctb *take_off(gq_elem *e) {
    ctb *c = e->cmd;
    --c->use_count;
    free_element(POOL_GENERIC_Q, e);
    return c;
}
void append(gq_list *l, gq_elem *e) { queue_append(l->head, l->tail, e); }

lccb *session_of(const ctb *c) { return static_cast<lccb *>(c->session); }

// The resource handle of a resource ctb's first target, or null.
const pv_resource_handle_t *first_handle(const ctb *c) {
    const auto *t = static_cast<const rhcl *>(c->local_targets);
    if (c->flags & CTB_CLASS_CMD) return nullptr;
    // A command without local targets falls back on its peer targets.
    if (t == nullptr || t->count == 0) t = static_cast<const rhcl *>(c->peer_targets);
    return t != nullptr && t->count > 0 ? &t->entry[0].rhcb->handle : nullptr;
}

void class_error_h(ctb *c, int i, pv_uint32_t count, const pv_resource_handle_t *h,
                   pv_uint32_t error_id, const ced *detail, bool last, pv_uint32_t target) {
    const cmd_vgf_row &r = cmd_vgf_funcs[c->cmd[i].code % kCmdCodes];
    hubd_assert(r.class_error != nullptr, c->cmd[i].code, c->index, "class error routine");
    auto *rsp = static_cast<unsigned char *>(
        r.class_error(c, i, count, h, error_id, nullptr, detail, 1, target));
    if (last) wr32(rsp, 12, HUBCP_RSP_FLAG_LAST);
}

bool is_validation(const ctb *c) {
    return (c->flags & CTB_INTERNAL) && c->kind == CTB_KIND_RM_CMDGRP && c->commands == 1 &&
           c->cmd[0].code == kCodeValidate;
}

const char *rm_name_of(const rsrc_class_ctrl_t *k) {
    return k->serving_manager != nullptr ? k->serving_manager->head.rm_name : k->name;
}

rhcl *local_list(const ctb *c) { return static_cast<rhcl *>(c->local_targets); }
// Replaces all flags of the entry and keeps its command index; bits that should survive must be
// passed in again.
void set_entry_flags(rhcl_entry &e, pv_uint16_t flags) {
    rhcl_set_entry(e, rhcl_cmd_index(e), flags);
}

}  // namespace road_detail

using namespace road_detail;

road_class *road_class_of(pv_uint16_t class_id) {
    if (class_id > CDB_max_class_id || class_id == kNoClass) return nullptr;
    // The records are made on first use, for all classes at once. Growing may move them, so a
    // pointer got earlier holds only while CDB_max_class_id does not rise.
    if (classes.size() <= class_id) classes.resize(CDB_max_class_id + 1u);
    return &classes[class_id];
}
