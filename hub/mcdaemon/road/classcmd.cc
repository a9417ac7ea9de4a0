/*
 * Builds the daemon's class commands that expect one answer, and collects the blocks of undefined
 * resources. The collection goes through a class's list and takes out the blocks that only the
 * expected references still hold. Unbound ones are freed at once; bound ones are gathered, and a
 * single unbind command per class names them all by token.
 */
#include "road/classcmd.h"

#include <vector>

#include "road/inst.h"

namespace road_detail {

ctb *own_class_cmd(pv_uint16_t class_id, ctb *origin, pv_uint32_t size, pv_uint16_t code,
                   pv_uint32_t count, void **p, bool kept) {
    ctb *b = kept ? road_own_cmd(class_id, origin, size, p)
                  : cmdu_make_common_cmd(class_id, origin, size, p);
    if (b == nullptr) return nullptr;
    b->flags |= CTB_CLASS_CMD | CTB_LOCAL_ONLY;
    // The answer paths count both fields down to zero; one command with one answer starts them at
    // 1.
    b->outstanding = 1;
    b->cmd[0].expected = 1;
    b->cmd[0].code = code;
    wr32(*p, 0, size);
    wr16(*p, 4, code);
    wr32(*p, 8, count);
    return b;
}

}  // namespace road_detail

using namespace road_detail;

void cmdu_garbage_collect_rh(int class_id) {
    pv_uint32_t first = class_id == kAllClasses ? 0 : static_cast<pv_uint32_t>(class_id);
    pv_uint32_t last = class_id == kAllClasses ? CDB_max_class_id : first;
    for (pv_uint32_t id = first; id <= last && id <= CDB_max_class_id; ++id) {
        rsrc_class_ctrl_t *k = class_rec(static_cast<pv_uint16_t>(id));
        if (k == nullptr || k->handle_collection.tail == nullptr) continue;
        // Walk the circular list once, keeping what is still used.
        auto *tail = static_cast<ng_rh_ref *>(k->handle_collection.tail);
        std::vector<ng_rh_ref *> all;
        for (ng_rh_ref *e = tail->next;; e = e->next) {
            all.push_back(e);
            if (e == tail) break;
        }
        std::vector<ng_rh_ref *> kept;
        std::vector<rsrc_hndl_cb *> unbind;
        for (ng_rh_ref *e : all) {
            rsrc_hndl_cb *r = e->rhcb;
            // The answer to this bind is still due and will come back to the block, so the block
            // must stay.
            if (r->flags & RHCB_BIND_SENT) {
                kept.push_back(e);
                continue;
            }
            hubd_assert((r->flags & (RHCB_UNDEFINED | RHCB_NOT_DEFINED)) != 0, r->flags, id,
                        "a defined resource to collect");
            // The tree and this list hold one reference each, and a bound block has a third. One
            // more may be the instance's, so the instance is freed and the count read again: a
            // bound block at 4 that drops to 3 is collected, one at 5 is kept.
            const pv_uint32_t resting = (r->flags & RHCB_BOUND) ? 3 : 2;
            if (r->ref_count == resting + 1 && r->instance != nullptr)
                inst_free_rsrc_inst(static_cast<rsrc_inst_t *>(r->instance));
            if (r->ref_count != resting) {
                kept.push_back(e);
                continue;
            }
            void *obj = r;
            hubd_assert(rst_delete(&k->instances, &obj) == 1 && obj == r, id, r->ref_count,
                        "a collected block in its tree");
            r->ref_count -= 2;  // the tree and this list
            free_element(POOL_NG_RH_REF, e);
            if (r->flags & RHCB_BOUND)
                unbind.push_back(r);
            else
                free_element(POOL_RHCB, r);
        }
        k->handle_collection.tail = nullptr;
        for (ng_rh_ref *e : kept) append_ng_rh(k, e);  // back, in their order
        if (unbind.empty()) continue;
        auto count = static_cast<pv_uint32_t>(unbind.size());
        // A 12-byte head and one word per block, rounded up to a multiple of 8: two blocks need 20
        // bytes and get 24.
        pv_uint32_t size = (12 + 4 * count + 7u) & ~7u;
        // The blocks have left the tree and the collection: the unbind is
        // kept as a draft while no ctb is left, or they would stay bound.
        void *p = nullptr;
        ctb *c = own_class_cmd(static_cast<pv_uint16_t>(id), nullptr, size, RMI_CMD_UNBIND_RCP,
                               count, &p, true);
        for (pv_uint32_t i = 0; i < count; ++i) {
            wr32(p, 12 + 4 * i, unbind[i]->rm_reference[1]);
            unbind[i]->flags |= RHCB_UNBIND_SENT;
        }
        road_own_cmd_ready(c);
    }
}
