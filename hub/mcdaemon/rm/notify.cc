// Notifications from managers: the dispatch table by code and the handlers.
// Every count, entry and offset of a packet is checked against the packet
// before it is used; what the handlers store into bound resources and
// instances belongs to the rooms above and goes through rm_hooks.
#include <cstring>
#include <vector>

#include "rm/internal.h"

using namespace rm_detail;

namespace {

using handler = int (*)(rsrc_mgr_ctrl_t *, const pv_uint8_t *, pv_uint32_t);

int level_of(const pv_uint8_t *p) { return rd16(p, 8); }

// Null stands for an id beyond the table as well as for an empty slot; handlers answer both with
// RMPE_CLASS.
rsrc_class_ctrl_t *class_of(const pv_uint8_t *p) {
    pv_uint16_t id = rd16(p, 12);
    if (rsrc_class_ctrl_ptrs == nullptr || id > CDB_max_class_id) return nullptr;
    return rsrc_class_ctrl_ptrs[id];
}

// n entries of size bytes from offset lie inside the packet.
bool fits(pv_uint32_t length, pv_uint64_t offset, pv_uint64_t n, pv_uint64_t size) {
    // The 64-bit arguments keep a 32-bit count times an entry size from wrapping. With length 100,
    // offset 24 and size 20, three entries end at 84 and fit, while four end at 104 and do not.
    return offset + n * size <= length;
}

// The manager's answer about its segment makes it ready, and its command queue is started before
// the segment is looked at. An id other than -1 names a segment to take over. For -1 a manager
// that uses shared memory gets one here and is told its id. A failure returns -1, which the
// manager sees as RMPE_SEGMENT.
int hubnot_shmseg_id(rsrc_mgr_ctrl_t *mgr, const pv_uint8_t *p, pv_uint32_t length) {
    if (length < sizeof(rmi_notify_word_t)) return RMPE_BOUNDS;
    if (level_of(p) != RMI_TARGET_NONE) return RMPE_LEVEL;
    mgr->rm_flags |= RMGR_READY;
    rm_enqueue_cmd(mgr);
    auto id = static_cast<pv_int32_t>(rd32(p, 20));
    if (id != -1) return shm_get_shm_seg(mgr, id) == 0 ? 0 : -1;
    if (!(mgr->rm_flags & RMGR_USES_SHM)) return 0;
    if (shm_get_shm_seg(mgr, -1) != 0) return -1;
    hub_queue_shmseg_ID_to_rm(mgr);
    return 0;
}

int hubnot_rsrcs_undef(rsrc_mgr_ctrl_t *, const pv_uint8_t *p, pv_uint32_t length) {
    if (length < sizeof(rmi_notify_count_t)) return RMPE_BOUNDS;
    if (level_of(p) != RMI_TARGET_RCCP) return RMPE_LEVEL;
    rsrc_class_ctrl_t *cls = class_of(p);
    if (cls == nullptr) return RMPE_CLASS;
    pv_uint32_t n = rd32(p, 20);
    // Tested before the vector is sized, so a huge count is refused and cannot cause an allocation
    // larger than the packet.
    if (!fits(length, 24, n, sizeof(pv_resource_handle_t))) return RMPE_BOUNDS;
    // The handles are copied out: the packet may place them at any offset.
    std::vector<pv_resource_handle_t> handles(n);
    if (n != 0) std::memcpy(handles.data(), p + 24, n * sizeof(pv_resource_handle_t));
    pv_uint16_t class_id = rd16(p, 12);
    // The whole list is checked before the hook or the loop sees a handle, so one foreign handle
    // rejects the packet with nothing marked.
    if (check_rh(handles.data(), n, class_id)) return RMPE_FOREIGN_HANDLE;
    if (rm_hooks.undefine_notify != nullptr) rm_hooks.undefine_notify(class_id, handles.data(), n);
    int marked = 0;
    for (pv_resource_handle_t &h : handles) {
        // object goes in as the key to look for and comes back as the control block that was
        // found.
        void *object = &h;
        if (!rst_find(&cls->instances, &object)) {
            if (trc_on(TRC_RMCTRL))
                tr_record_printf_1(HUBD_TRC, "rmctrl: undefined resource not known, class %d\n",
                                   class_id);
            continue;
        }
        auto *rhcb = static_cast<rsrc_hndl_cb *>(object);
        // The flag stays on the block, so a handle listed twice in one packet fails as well as one
        // repeated in a later packet. Handles before it stay marked and queued.
        if (rhcb->flags & RHCB_UNDEF_NOTIFIED) return RMPE_UNDEF_TWICE;
        rhcb->flags |= RHCB_UNDEF_NOTIFIED;
        // A resource already known as not defined is noted as notified, but it is neither marked
        // nor queued again.
        if (rhcb->flags & RHCB_NOT_DEFINED) continue;
        rhcb->flags |= RHCB_UNDEFINED;
        if (rhcb->instance != nullptr && rm_hooks.mark_var_insts != nullptr)
            marked += rm_hooks.mark_var_insts(rhcb->instance, 100);
        enqueue_ng_rh(cls, rhcb);
    }
    bool outstanding = rm_hooks.outstanding_notify != nullptr && rm_hooks.outstanding_notify(cls);
    if (marked > 0 && !outstanding) sched_wakeup(cls, -1, 0);
    return 0;
}

// The value notifications: their level, class and the entries with the
// data of pointer-typed values lie inside the packet; storing the values
// into bound resources is the monitoring room's.
int attrs_modified(rsrc_mgr_ctrl_t *mgr, const pv_uint8_t *p, pv_uint32_t length, bool dynamic) {
    if (length < sizeof(rmi_notify_attrs_t)) return RMPE_BOUNDS;
    int level = level_of(p);
    if (level != RMI_TARGET_RCCP && level != RMI_TARGET_RCP) return RMPE_LEVEL;
    if (class_of(p) == nullptr) return RMPE_CLASS;
    pv_uint32_t n = rd32(p, 28);
    if (!fits(length, sizeof(rmi_notify_attrs_t), n, sizeof(rmi_attr_value_rec_t)))
        return RMPE_BOUNDS;
    pv_uint32_t area = rd32(p, 20);
    pv_uint32_t area_length = rd32(p, 24);
    if (area != RMI_NO_OFFSET && !fits(length, area, 1, area_length)) return RMPE_BOUNDS;
    for (pv_uint32_t i = 0; i < n; ++i) {
        size_t e = sizeof(rmi_notify_attrs_t) + i * sizeof(rmi_attr_value_rec_t);
        pv_uint32_t type = rd32(p, e + 4);
        // Has to come before the table lookup, which type indexes.
        if (type >= PV_DATA_TYPE_COUNT) return RMPE_TYPE;
        if (cu_dtc_table_1[type] & CU_DTC_POINTER) {
            pv_uint32_t off = rd32(p, e + 8), len = rd32(p, e + 12);
            // Data offsets count from the start of the area, not of the packet. In an area of 64
            // bytes, offset 60 with length 8 ends at 68 and is refused. Without an area a
            // pointer-typed value fails even if its length is 0.
            if (area == RMI_NO_OFFSET || !fits(area_length, off, 1, len)) return RMPE_BOUNDS;
        }
    }
    // Without a room that binds resources and keeps instances there is
    // nothing these values could belong to.
    if (rm_hooks.attrs_modified == nullptr) return RMPE_NO_RSRC;
    return rm_hooks.attrs_modified(mgr, p, length, dynamic);
}

int hubnot_pattr_mod(rsrc_mgr_ctrl_t *mgr, const pv_uint8_t *p, pv_uint32_t length) {
    return attrs_modified(mgr, p, length, false);
}
int hubnot_dattr_mod(rsrc_mgr_ctrl_t *mgr, const pv_uint8_t *p, pv_uint32_t length) {
    return attrs_modified(mgr, p, length, true);
}

int hubnot_match_set_change(rsrc_mgr_ctrl_t *, const pv_uint8_t *p, pv_uint32_t length) {
    if (length < sizeof(rmi_notify_match_sets_t)) return RMPE_BOUNDS;
    if (level_of(p) != RMI_TARGET_RCCP) return RMPE_LEVEL;
    if (class_of(p) == nullptr) return RMPE_CLASS;
    pv_resource_handle_t handle;
    // Copied out because the packet need not be aligned for the handle type.
    std::memcpy(&handle, p + 20, sizeof handle);
    if (check_rh(&handle, 1, rd16(p, 12))) return RMPE_FOREIGN_HANDLE;
    pv_uint32_t n = rd32(p, 40);
    if (!fits(length, sizeof(rmi_notify_match_sets_t), n, sizeof(rmi_match_set_change_t)))
        return RMPE_BOUNDS;
    // The hook is part of the loop condition, so without one the entries are skipped but the
    // checks above still apply.
    for (pv_uint32_t i = 0; i < n && rm_hooks.match_set_change != nullptr; ++i) {
        size_t e = sizeof(rmi_notify_match_sets_t) + i * sizeof(rmi_match_set_change_t);
        pv_uint32_t ids[2] = {rd32(p, e), rd32(p, e + 4)};
        rm_hooks.match_set_change(ids, &handle, rd32(p, e + 8) != 0 ? 1 : 3);
    }
    return 0;
}

int hubnot_shmseg_exhausted(rsrc_mgr_ctrl_t *mgr, const pv_uint8_t *p, pv_uint32_t length) {
    if (length < sizeof(rmi_notification_hdr_t)) return RMPE_BOUNDS;
    if (level_of(p) != RMI_TARGET_NONE) return RMPE_LEVEL;
    shm_update_seg_size(mgr);
    // A valid packet ends in a failure on purpose: -2 stops the message here, reaches the manager
    // as RMPE_EXHAUSTED and makes hub_read_resmon_soc discard what follows until the connection is
    // cleaned up.
    return -2;
}

struct notify_row {
    pv_uint16_t code;
    handler fn;
};
// Indexed by the low 12 bits of the code, so a row's position must agree with its code. Rows
// without a function are refused like unknown codes. Row 0 cannot match, because 0xffff would
// select row 0x0fff.
const notify_row not_proc_funcs[10] = {
    {0xffff, nullptr},
    {RMI_NOTIFY_RMGR_ID, nullptr},
    {RMI_NOTIFY_SHMSEG_ID_ANSWER, hubnot_shmseg_id},
    {RMI_NOTIFY_RSRCS_UNDEFINED, hubnot_rsrcs_undef},
    {RMI_NOTIFY_PERS_ATTRS_MODIFIED, hubnot_pattr_mod},
    {RMI_NOTIFY_DYN_ATTRS_MODIFIED, hubnot_dattr_mod},
    {RMI_NOTIFY_NEW_COORDINATOR, nullptr},
    {RMI_NOTIFY_SEND_MESSAGE, nullptr},
    {RMI_NOTIFY_MATCH_SETS_CHANGED, hubnot_match_set_change},
    {RMI_NOTIFY_SHMSEG_EXHAUSTED, hubnot_shmseg_exhausted},
};

}  // namespace

int hub_process_notify(rsrc_mgr_ctrl_t *mgr, const pv_uint8_t *pkt, pv_uint32_t length) {
    // The code and the target are read from every notification.
    if (length < sizeof(rmi_notification_hdr_t)) return RMPE_BOUNDS;
    pv_uint16_t code = rd16(pkt, 4);
    if (!(code & 0x2000)) return RMPE_NOT_NOTIFY;
    // The mask drops the upper bits, so the full code is compared with the row as well. For
    // example, 0x200a selects row 10, which is past the ten rows, and gives RMPE_NOT_NOTIFY.
    unsigned row = code & 0x0fff;
    if (row >= sizeof not_proc_funcs / sizeof not_proc_funcs[0] ||
        not_proc_funcs[row].code != code || not_proc_funcs[row].fn == nullptr)
        return RMPE_NOT_NOTIFY;
    if (trc_on(TRC_RMCTRL))
        tr_record_printf_1(HUBD_TRC, "rmctrl: notification 0x%04x from %s, %u bytes\n", code,
                           mgr->head.rm_name, length);
    return not_proc_funcs[row].fn(mgr, pkt, length);
}

int check_rh(const pv_resource_handle_t *handles, pv_uint32_t count, pv_uint16_t class_id) {
    for (pv_uint32_t i = 0; i < count; ++i) {
        // The low 13 bits of the header carry the class id: 0xa005 & 0x1fff is 5 and belongs to
        // class 5. An empty list passes.
        if ((handles[i].header & 0x1fff) != class_id) return 1;
    }
    return 0;
}

void enqueue_ng_rh(rsrc_class_ctrl_t *cls, rsrc_hndl_cb *rhcb) {
    static bool sized;
    if (!sized) {
        pool_set_element_size(POOL_NG_RH_REF, sizeof(ng_rh_ref));
        sized = true;
    }
    auto *e = static_cast<ng_rh_ref *>(alloc_element(POOL_NG_RH_REF));
    e->rhcb = rhcb;
    // The list element points to the block and so holds a reference on it. free_ng_rh_list does
    // not drop it.
    ++rhcb->ref_count;
    append_ng_rh(cls, e);
}

// The list is a ring known by its tail, whose next is the head, so appending needs no walk. A
// alone points to itself; adding B gives A to B to A with B as the tail.
void append_ng_rh(rsrc_class_ctrl_t *cls, ng_rh_ref *e) {
    auto *tail = static_cast<ng_rh_ref *>(cls->handle_collection.tail);
    if (tail == nullptr) {
        e->next = e;
    } else {
        e->next = tail->next;
        tail->next = e;
    }
    cls->handle_collection.tail = e;
}

void free_ng_rh_list(rsrc_class_ctrl_t *cls) {
    auto *tail = static_cast<ng_rh_ref *>(cls->handle_collection.tail);
    if (tail == nullptr) return;
    ng_rh_ref *e = tail->next;
    // Cutting the ring at the tail gives the walk below an end. With a single element the head is
    // the tail itself, and the loop runs once.
    tail->next = nullptr;
    while (e != nullptr) {
        // Read before the element goes back to the pool, after which its fields no longer belong
        // to the list.
        ng_rh_ref *next = e->next;
        free_element(POOL_NG_RH_REF, e);
        e = next;
    }
    cls->handle_collection.tail = nullptr;
}
