/*
 * Translates validated client commands into the contents of a ctb. A command for a resource
 * manager goes as one zeroed, length-prefixed buffer into the next slot of the ctb's command xcb,
 * and several may share a ctb; registrations, dynamic attribute queries, definition queries and
 * handle validation instead become one internal record that must be alone in its ctb. The command
 * that finds the ctb without a buffer also sets its kind, class, flags and targets, and later ones
 * add only their bytes. The kind has to be set before handles are assigned, because the counts of
 * expected responses depend on it. Selection buffers and node lists may pass from the validated
 * data to the ctb, and the source pointer is then cleared.
 */
#include "commands/format.h"

#include <pv/hubcp_format.h>
#include <pv/rm_format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "commands/cmdgrp.h"
#include "peers/wire.h"

namespace {

// Stands for "absent" in offset fields: a command without a data area, or a registration without a
// rearm expression.
constexpr pv_uint32_t kMinus1 = 0xFFFFFFFFu;
constexpr pv_uint32_t kOptionsType = PV_SD_PTR;  // 11

// w counts 4-byte words, whereas put and put16 take byte offsets: get(cmd, 5) reads bytes 20 to
// 23. Copying with memcpy leaves p free of any alignment demand.
pv_uint32_t get(const unsigned char *p, pv_uint32_t w) {
    pv_uint32_t v;
    std::memcpy(&v, p + 4 * w, sizeof v);
    return v;
}
void put(unsigned char *p, pv_uint32_t at, pv_uint32_t v) { std::memcpy(p + at, &v, sizeof v); }
void put16(unsigned char *p, pv_uint32_t at, pv_uint16_t v) { std::memcpy(p + at, &v, sizeof v); }
// Rounds up to a multiple of 8: 12 becomes 16, and 16 stays 16.
pv_uint32_t round8(pv_uint32_t n) { return (n + 7u) & ~7u; }

// The class must still be loaded when its command is formatted; an id out of range or an empty
// table entry is an assertion failure, not an error answer.
const rsrc_class_ctrl_t *cls(pv_uint16_t id) {
    hubd_assert(rsrc_class_ctrl_ptrs != nullptr && id <= CDB_max_class_id &&
                    rsrc_class_ctrl_ptrs[id] != nullptr,
                id, CDB_max_class_id, "format without a loaded class");
    return rsrc_class_ctrl_ptrs[id];
}
bool subdivided(pv_uint16_t id) {
    return (cls(id)->head.properties & MC_RSRC_CLASS_MTYPE_SUBDIVIDED) != 0;
}
const cmd_vd *data(const void *vd) {
    hubd_assert(vd != nullptr, 0, 0, "format without validated data");
    return static_cast<const cmd_vd *>(vd);
}
pv_uint32_t code_of(const unsigned char *cmd) { return HUBCP_CMD_CODE(get(cmd, 1)); }
// The handle takes bytes 32 to 51 of the command. It is copied out, so the result does not depend
// on the command buffer's alignment.
pv_resource_handle_t handle_of(const unsigned char *cmd) {
    pv_resource_handle_t h;
    std::memcpy(&h, cmd + 32, sizeof h);
    return h;
}
// Works on a copy, so vd->ids keeps the client's order. put_values relies on that order, since it
// pairs ids[i] with the client's entry i.
std::vector<pv_uint32_t> sorted_ids(const cmd_vd *vd) {
    std::vector<pv_uint32_t> ids(vd->ids, vd->ids + vd->count);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The kind, class and flags that slot 1 sets; the management type bits
// come from the class.
void set_target(ctb *c, pv_uint8_t kind, pv_uint16_t class_id, pv_uint32_t flags) {
    c->kind = kind;
    c->target_class = class_id;
    // Flags are added, never cleared, so bits that the ctb already carries survive.
    c->flags |= flags;
    // A record without a class, such as an unregister, must skip this lookup, because cls asserts
    // that the class is loaded.
    if (class_id != kNoClass) c->flags |= cls(class_id)->head.properties & CTB_MTYPE_MASK;
}

// The node rule: one node of a one-range list becomes the single node
// target; another list is handed to the ctb; without one, the class
// queries 14 and 15 target this node.
void node_rule(ctb *c, cmd_vd *vd, pv_uint16_t class_id, pv_uint32_t code) {
    // For a class that is not subdivided the node list is ignored and stays with the validated
    // data.
    if (!subdivided(class_id)) return;
    if (vd != nullptr && vd->nodes != nullptr) {
        // A single range 5 to 5 becomes node 5 with CTB_ONE_NODE. A range 5 to 7, or two ranges,
        // goes over as a list without that flag, so the flag tells which member of nodes was set.
        if (vd->nodes->count == 1 && vd->nodes->range[0].low == vd->nodes->range[0].high) {
            c->nodes.node = vd->nodes->range[0].low;
            c->flags |= CTB_ONE_NODE;
        } else {
            c->nodes.list = vd->nodes;
            // The ctb holds the list from here on; clearing the pointer keeps the validated data
            // from referring to it as well.
            vd->nodes = nullptr;
        }
        return;
    }
    if (code == 14 || code == 15) {
        c->nodes.node = node_number;
        c->flags |= CTB_ONE_NODE;
    }
}

// The command's own handle as the ctb's target.
void handle_target(ctb *c, const unsigned char *cmd) {
    pv_resource_handle_t h = handle_of(cmd);
    cmdu_assign_rsrc_hndls(c, &h, 1);
}

// A zeroed resource manager command in the next slot of the command xcb:
// its length and code are written. first tells whether it is slot 1.
unsigned char *rm_command(ctb *c, pv_uint32_t length, pv_uint16_t code, int n, bool *first) {
    *first = c->cmd_buf == nullptr;
    // Only a ctb whose first command made it a resource manager group may take another command.
    if (!*first)
        hubd_assert(c->kind == CTB_KIND_RM_CMDGRP, c->kind, code, "follow-on command of a ctb");
    // This call makes the xcb when there is none yet, so *first has to be worked out before it.
    auto *p = static_cast<unsigned char *>(mcp_get_next_cmd_buf(c, length, n));
    // Callers leave reserved words and padding unwritten and count on them being zero.
    std::memset(p, 0, length);
    put(p, 0, length);
    put16(p, 4, code);
    return p;
}

// The client's data area (words 5 and 6); validation checked that it lies
// inside the command.
struct data_area {
    const unsigned char *bytes;
    pv_uint32_t length;
};
data_area area_of(const unsigned char *cmd) {
    pv_uint32_t off = get(cmd, 5);
    // Absence is told by the offset, not by the length: an area of length 0 with a real offset
    // still yields a non-null pointer, and put_area then writes its offset.
    if (off == kMinus1) return {nullptr, 0};
    return {cmd + off, get(cmd, 6)};
}
// The data area at the end of a command of fixed bytes, with its offset
// and length at +8 and +12.
void put_area(unsigned char *p, pv_uint32_t fixed, const data_area &a) {
    if (a.bytes == nullptr) {
        put(p, 8, kMinus1);
        put(p, 12, 0);
        return;
    }
    // The caller has sized the buffer as round8(fixed + a.length), so the copy fits and any bytes
    // after it stay zero.
    put(p, 8, fixed);
    put(p, 12, a.length);
    std::memcpy(p + fixed, a.bytes, a.length);
}
// The options value: type 11, a reserved word, then the 8 bytes of the
// command's words w and w + 1.
void put_options(unsigned char *p, pv_uint32_t at, const unsigned char *cmd, pv_uint32_t w) {
    // The reserved word at + 4 is not written, so the buffer must already be zeroed. The whole
    // value takes 16 bytes.
    put(p, at, kOptionsType);
    std::memcpy(p + at + 8, cmd + 4 * w, 8);
}
// Value records of set and define, in the client's order: id, type, value.
void put_values(unsigned char *p, pv_uint32_t at, const unsigned char *cmd, pv_uint32_t entries,
                const cmd_vd *vd) {
    for (pv_uint32_t i = 0; i < vd->count; ++i) {
        // entries is a word index and a client entry is 6 words, while an output record is 16
        // bytes. For a set command (entries 14, at 20) the second value has e = 20: its type comes
        // from word 22 and its 8 value bytes from word 24, and the record starts at byte 36.
        pv_uint32_t e = entries + 6 * i;
        put(p, at + 16 * i, vd->ids[i]);
        put(p, at + 16 * i + 4, get(cmd, e + 2));
        std::memcpy(p + at + 16 * i + 8, cmd + 4 * (e + 4), 8);
    }
}

// Hands the selection buffer over into a slot of the command xcb that the
// packet header does not count.
void selection_into_last_slot(ctb *c, cmd_vd *vd) {
    // The xcb must exist already, so this runs after rm_command. With n = 1 it has three slots:
    // the command is in slot 1 and the selection goes into slot 2. The used count is left alone,
    // which is what keeps the selection out of the packet.
    xcb *x = c->cmd_buf;
    xcb_entry &e = x->entry[x->allocated - 1];
    hubd_assert(e.data == nullptr, x->allocated, x->used, "selection slot taken");
    // The length includes the terminating null byte. vd->select must not be null here.
    auto len = static_cast<pv_uint32_t>(std::strlen(vd->select) + 1);
    e = {len, vd->select, len};
    // The xcb entry now holds the buffer, so the validated data must let go of it.
    vd->select = nullptr;
}

// The one-buffer xcb of an internal record (two slots with the selection).
unsigned char *internal_record(ctb *c, int n, pv_uint32_t length, cmd_vd *vd_with_select) {
    // An internal record fills slot 0 of its own xcb and leaves no room for a second command,
    // hence n must be 1.
    hubd_assert(n == 1, n, c->kind, "internal record of a group");
    unsigned char *p = ctb_record(c, length, vd_with_select != nullptr ? 2 : 1);
    if (vd_with_select != nullptr) {
        auto len = static_cast<pv_uint32_t>(std::strlen(vd_with_select->select) + 1);
        c->cmd_buf->entry[1] = {len, vd_with_select->select, len};
        vd_with_select->select = nullptr;
        // Unlike the selection of a manager command, this one is counted as used, in slot 1 right
        // after the record.
        c->cmd_buf->used = 2;
    }
    return p;
}

}  // namespace

// ---- Resource handle lists ----

unsigned char *ctb_record(ctb *c, pv_uint32_t length, int slots) {
    // The ctb must not have a buffer yet, or the old xcb would be lost when cmd_buf is replaced.
    hubd_assert(c->cmd_buf == nullptr && length >= 8, c->index, length, "record of a ctb");
    xcb *x = alloc_xcb(nullptr, slots, 0);
    x->kind = XCB_CMDLIST;
    x->flags = XCB_KEEP;
    x->owner = c;
    // The record starts out zeroed, so formatters write only the fields that carry a value; the
    // length in the first word is filled in below.
    auto *p = static_cast<unsigned char *>(hubd_malloc_clear(length));
    x->entry[0] = {length, p, length};
    x->used = 1;
    x->total_length = length;
    c->cmd_buf = x;
    put(p, 0, length);
    return p;
}

// Returns a list with room for at least one more entry. The capacity is kept as an integer in
// words[1]: a list made for 2 entries that is full grows to 4 when n is 2. Growing may move the
// block, so *slot is rewritten and a caller must use the returned pointer, not one it kept from
// before.
rhcl *grow_rhcl(void **slot, pv_uint32_t n) {
    auto *list = static_cast<rhcl *>(*slot);
    if (list == nullptr) {
        list = alloc_rhcl(n);
        list->words[1] = reinterpret_cast<void *>(static_cast<uintptr_t>(n));
        rhcl_set_next(list, 0);
    } else {
        auto cap = static_cast<pv_uint32_t>(reinterpret_cast<uintptr_t>(list->words[1]));
        if (list->count == cap) {
            cap += n;
            list = static_cast<rhcl *>(hubd_realloc(list, sizeof(rhcl) + cap * sizeof(rhcl_entry)));
            list->words[1] = reinterpret_cast<void *>(static_cast<uintptr_t>(cap));
        }
    }
    *slot = list;
    return list;
}

namespace {

// The block of a handle in its class's tree: an equal one already there,
// or *spare (then used up).
rsrc_hndl_cb *intern_handle(const pv_resource_handle_t &h, rsrc_hndl_cb **spare) {
    // The low 13 bits of the header are the class id; the upper 16 are the node, as
    // cmdu_assign_rsrc_hndls reads them.
    pv_uint16_t class_id = static_cast<pv_uint16_t>(h.header & 0x1FFF);
    rsrc_class_ctrl_t *rc = const_cast<rsrc_class_ctrl_t *>(cls(class_id));
    if (*spare == nullptr) *spare = static_cast<rsrc_hndl_cb *>(alloc_element(POOL_RHCB));
    // Cleared on every call, because a spare left over from a handle that was already in the tree
    // still carries that handle's values.
    std::memset(static_cast<void *>(*spare), 0, sizeof **spare);
    (*spare)->handle = h;
    (*spare)->ref_count = 1;
    // A block added to a class marked stale has to start out stale too.
    if (rc->class_flags & CLASS_STALE) (*spare)->flags = RHCB_STALE;
    void *obj = *spare;
    // A result of 1 means the spare itself went into the tree. Otherwise obj has been pointed at
    // the equal block, and the spare stays with the caller for the next handle.
    if (rst_insert(&rc->instances, &obj) == 1) {
        rsrc_hndl_cb *cb = *spare;
        *spare = nullptr;
        return cb;
    }
    return static_cast<rsrc_hndl_cb *>(obj);
}

// Appends the block to a target list (made with room for n entries, or
// grown by n), holding one more reference.
void append_target(void *&slot, rsrc_hndl_cb *cb, pv_uint16_t cmd_index, pv_uint32_t n) {
    // The entry reference is taken only after this call, since growing can move the list.
    rhcl *list = grow_rhcl(&slot, n);
    rhcl_entry &e = list->entry[list->count++];
    e.rhcb = cb;
    rhcl_set_entry(e, cmd_index, 0);
    // A new block starts at 1 and gains one for each list entry: a new handle named twice in one
    // call ends at 3.
    ++cb->ref_count;
}

// For these kinds every target handle raises the number of expected responses. The answer comes
// from c->kind, so set_target must run before any handles are assigned.
bool counts_per_handle(const ctb *c) {
    return c->kind == CTB_KIND_RM_CMDGRP || c->kind == CTB_KIND_QUERY_D;
}

}  // namespace

void cmdu_assign_rsrc_hndls(ctb *c, const pv_resource_handle_t *handles, pv_uint32_t n) {
    if (n == 0) return;
    if (counts_per_handle(c)) {
        // With 3 commands and 2 handles, outstanding grows by 6 and each command expects 2 more
        // responses.
        c->outstanding += static_cast<pv_uint32_t>(c->commands) * n;
        for (int i = 0; i < c->commands; ++i) c->cmd[i].expected += n;
    }
    rsrc_hndl_cb *spare = nullptr;
    for (pv_uint32_t k = 0; k < n; ++k) {
        rsrc_hndl_cb *cb = intern_handle(handles[k], &spare);
        // Local scope overrides the node in the handle, so all handles then become local targets.
        pv_uint32_t node = (c->flags & CTB_LOCAL_SCOPE) != 0 ? static_cast<pv_uint32_t>(node_number)
                                                             : handles[k].header >> 16;
        // Node 0xFFFF in a handle also counts as this node.
        bool local = node == static_cast<pv_uint32_t>(node_number) || node == 0xFFFF;
        // Command index 0 makes the handle a target from the first command on, in line with the
        // counts above, which cover all commands.
        append_target(local ? c->local_targets : c->peer_targets, cb, 0, n);
    }
    // A spare remains when the last handle was already in its tree; it goes back to the pool.
    if (spare != nullptr) free_element(POOL_RHCB, spare);
}

// Does for a peer's packet what cmdu_assign_rsrc_hndls does for a client's handles, except that
// each entry names the command at which its handle starts to count, and every handle is a local
// target.
void cmdu_assign_rhs_from_peer(ctb *c, const peer_handle_entry *entries, pv_uint32_t n) {
    if (n == 0) return;
    rsrc_hndl_cb *spare = nullptr;
    for (pv_uint32_t k = 0; k < n; ++k) {
        peer_handle_entry e;
        std::memcpy(&e, entries + k, sizeof e);  // the packet gives no alignment
        hubd_assert(e.command_index < c->commands, e.command_index, c->commands,
                    "peer handle entry's command index");
        // The peer sent this node only its own targets.
        append_target(c->local_targets, intern_handle(e.handle, &spare), e.command_index, n);
        // A handle counts for its own command and those after it: index 1 in a ctb of 3 commands
        // adds one expected response to commands 1 and 2, and 2 to outstanding.
        if (counts_per_handle(c))
            for (int i = e.command_index; i < c->commands; ++i) {
                ++c->cmd[i].expected;
                ++c->outstanding;
            }
    }
    if (spare != nullptr) free_element(POOL_RHCB, spare);
}

// ---- Resource manager commands ----

namespace {

// The codes of a query or set family: by selection, of the class, by
// handle; the class form takes the node rule for queries.
struct family_codes {
    // Command codes as code_of returns them; a code equal to none of the three falls to the node
    // rule.
    pv_uint32_t select, klass, handle;
    bool class_node_rule;
};

// The targets of a query or set: a selection fetches its handles first
// (its buffer rides in the last slot), the class form is a class command,
// the handle form targets its handle, any other form takes the node rule.
void set_query_or_set_target(ctb *c, cmd_vd *vd, const unsigned char *cmd, family_codes f) {
    pv_uint32_t code = code_of(cmd);
    pv_uint16_t id = vd->class_id;
    if (code == f.select) {
        // The handles are not known yet, so no target is assigned here; CTB_PREP_DUE marks that
        // the selection must run first.
        set_target(c, CTB_KIND_RM_CMDGRP, id, CTB_LOCAL_ONLY | CTB_PREP_DUE);
        selection_into_last_slot(c, vd);
    } else if (code == f.klass) {
        set_target(c, CTB_KIND_RM_CMDGRP, id, CTB_CLASS_CMD);
        if (f.class_node_rule) node_rule(c, vd, id, code);
    } else if (code == f.handle) {
        // The kind is set before handle_target, which reads it to decide whether to count a
        // response for the handle.
        set_target(c, CTB_KIND_RM_CMDGRP, id, 0);
        handle_target(c, cmd);
    } else {
        set_target(c, CTB_KIND_RM_CMDGRP, id, 0);
        node_rule(c, vd, id, code);
    }
}

}  // namespace

void mcpfmt_enumerate(const unsigned char *cmd, void *vdp, ctb *c, int n) {
    auto *vd = const_cast<cmd_vd *>(data(vdp));
    bool first = false;
    pv_uint32_t text =
        vd->select != nullptr ? static_cast<pv_uint32_t>(std::strlen(vd->select)) : 0;
    // 8 bytes of head plus the text and its null byte always fit: a text of 5 characters gives
    // round8(17) = 24. Without a selection the command is only its head.
    pv_uint32_t length = vd->select != nullptr ? round8(text + 12) : 8;
    unsigned char *p = rm_command(
        c, length, vd->select != nullptr ? RMI_CMD_ENUM_SELECT_RSRCS : RMI_CMD_ENUM_RSRCS, n,
        &first);
    // The text is copied into the command, so the selection buffer stays with the validated data,
    // unlike in the query and set families.
    if (vd->select != nullptr) std::memcpy(p + 8, vd->select, text + 1);
    if (!first) return;
    set_target(c, CTB_KIND_RM_CMDGRP, vd->class_id, CTB_CLASS_CMD);
    node_rule(c, vd, vd->class_id, code_of(cmd));
}

void mcpfmt_query_p_attrs(const unsigned char *cmd, void *vdp, ctb *c, int n) {
    auto *vd = const_cast<cmd_vd *>(data(vdp));
    std::vector<pv_uint32_t> ids = sorted_ids(vd);
    auto count = static_cast<pv_uint32_t>(ids.size());
    bool first = false;
    // A head of 8 bytes, the count and the sorted ids: 3 ids make 24 bytes.
    unsigned char *p = rm_command(c, round8(12 + 4 * count), RMI_CMD_GET_ATTR_VALUES, n, &first);
    put(p, 8, count);
    for (pv_uint32_t i = 0; i < count; ++i) put(p, 12 + 4 * i, ids[i]);
    if (!first) return;
    // Has to follow rm_command, since the selection form needs the xcb that the call made.
    set_query_or_set_target(c, vd, cmd, {10, 14, 12, true});
}

void mcpfmt_set_attrs(const unsigned char *cmd, void *vdp, ctb *c, int n) {
    auto *vd = const_cast<cmd_vd *>(data(vdp));
    data_area a = area_of(cmd);
    // The values start at byte 20, and 4 zero bytes follow them. With 2 values they end at byte 52
    // and the data area starts at 56; an area of 5 bytes makes the command 64 long.
    pv_uint32_t fixed = 24 + 16 * vd->count;
    bool first = false;
    unsigned char *p = rm_command(c, round8(fixed + a.length), RMI_CMD_SET_ATTR_VALUES, n, &first);
    put_area(p, fixed, a);
    put(p, 16, vd->count);
    put_values(p, 20, cmd, 14, vd);
    if (!first) return;
    set_query_or_set_target(c, vd, cmd, {30, 32, 31, false});
}

namespace {

// Online and offline: the class and the target from the handle.
void online_offline(const unsigned char *cmd, ctb *c, int n, bool online) {
    data_area a = area_of(cmd);
    // Online has one more word, at 16, ahead of the options, which then end at 36, and the area
    // starts at 40. Offline has its options at 16 to 31 and the area right after.
    pv_uint32_t fixed = online ? 40 : 32;
    bool first = false;
    unsigned char *p = rm_command(c, round8(fixed + a.length),
                                  online ? RMI_CMD_ONLINE : RMI_CMD_OFFLINE, n, &first);
    put_area(p, fixed, a);
    if (online) {
        put(p, 16, get(cmd, 13));
        put_options(p, 20, cmd, 14);
    } else {
        put_options(p, 16, cmd, 14);
    }
    if (!first) return;
    pv_resource_handle_t h = handle_of(cmd);
    set_target(c, CTB_KIND_RM_CMDGRP, static_cast<pv_uint16_t>(h.header & 0x1FFF), 0);
    handle_target(c, cmd);
}

}  // namespace

void mcpfmt_online(const unsigned char *cmd, void *, ctb *c, int n) {
    online_offline(cmd, c, n, true);
}
void mcpfmt_offline(const unsigned char *cmd, void *, ctb *c, int n) {
    online_offline(cmd, c, n, false);
}

void mcpfmt_define_rsrc(const unsigned char *cmd, void *vdp, ctb *c, int n) {
    const cmd_vd *vd = data(vdp);
    data_area a = area_of(cmd);
    // Options at 16, count at 32 and values from 36, then 4 zero bytes: with one value the data
    // area starts at byte 56.
    pv_uint32_t fixed = 40 + 16 * vd->count;
    bool first = false;
    unsigned char *p = rm_command(c, round8(fixed + a.length), RMI_CMD_DEFINE_RSRC, n, &first);
    put_area(p, fixed, a);
    put_options(p, 16, cmd, 8);
    put(p, 32, vd->count);
    put_values(p, 36, cmd, 12, vd);
    if (!first) return;
    set_target(c, CTB_KIND_RM_CMDGRP, vd->class_id, CTB_CLASS_CMD);
    pv_uint32_t node = 0;
    // Only a subdivided class has a node to find. If mcp_define_locator reports none, the ctb is
    // left without a single-node target.
    if (subdivided(vd->class_id) && mcp_define_locator(cmd, vd->class_id, &node)) {
        c->nodes.node = static_cast<pv_int32_t>(node);
        c->flags |= CTB_ONE_NODE;
    }
}

void mcpfmt_undefine_rsrc(const unsigned char *cmd, void *, ctb *c, int n) {
    data_area a = area_of(cmd);
    pv_uint32_t fixed = 56;
    bool first = false;
    unsigned char *p = rm_command(c, round8(fixed + a.length), RMI_CMD_UNDEFINE_RSRCS, n, &first);
    put_area(p, fixed, a);
    put_options(p, 16, cmd, 14);
    // The manager command takes a list of handles; a client command contributes a list of exactly
    // one, at bytes 36 to 55.
    put(p, 32, 1);
    std::memcpy(p + 36, cmd + 32, sizeof(pv_resource_handle_t));
    if (!first) return;
    pv_resource_handle_t h = handle_of(cmd);
    auto id = static_cast<pv_uint16_t>(h.header & 0x1FFF);
    // Although it names one resource, this goes out as a class command: the handle travels in the
    // command body and is not put on a target list, so the node has to be taken from its header.
    set_target(c, CTB_KIND_RM_CMDGRP, id, CTB_CLASS_CMD);
    if (subdivided(id)) {
        c->nodes.node = static_cast<pv_int32_t>(h.header >> 16);
        c->flags |= CTB_ONE_NODE;
    }
}

void mcpfmt_refresh_cfg(const unsigned char *, void *vdp, ctb *c, int n) {
    const cmd_vd *vd = data(vdp);
    bool first = false;
    rm_command(c, 8, RMI_CMD_REFRESH_CONFIG, n, &first);
    if (first) set_target(c, CTB_KIND_RM_CMDGRP, vd->class_id, CTB_CLASS_CMD);
}

void mcpfmt_invoke_action(const unsigned char *cmd, void *vdp, ctb *c, int n) {
    const cmd_vd *vd = data(vdp);
    // The command has room for a single action id, and ids[0] is read below.
    hubd_assert(vd->count == 1, vd->count, 0, "action without its id");
    data_area a = area_of(cmd);
    pv_uint32_t fixed = 40;
    bool first = false;
    unsigned char *p = rm_command(c, round8(fixed + a.length), RMI_CMD_INVOKE_ACTION, n, &first);
    put_area(p, fixed, a);
    put(p, 16, vd->ids[0]);
    put_options(p, 20, cmd, 14);
    if (!first) return;
    // Code 34 acts on the class; any other code here acts on the resource whose handle the command
    // carries.
    if (code_of(cmd) == 34) {
        set_target(c, CTB_KIND_RM_CMDGRP, vd->class_id, CTB_CLASS_CMD);
    } else {
        set_target(c, CTB_KIND_RM_CMDGRP, vd->class_id, 0);
        handle_target(c, cmd);
    }
}

// ---- Internal records ----

void mcpfmt_register(const unsigned char *cmd, void *vdp, ctb *c, int n) {
    auto *vd = const_cast<cmd_vd *>(data(vdp));
    std::vector<pv_uint32_t> ids = sorted_ids(vd);
    auto count = static_cast<pv_uint32_t>(ids.size());
    auto expr = static_cast<pv_uint32_t>(std::strlen(vd->expr) + 1);
    pv_uint32_t rearm =
        vd->rearm != nullptr ? static_cast<pv_uint32_t>(std::strlen(vd->rearm) + 1) : 0;
    pv_uint32_t code = code_of(cmd);
    // The ids follow the 48 fixed bytes, then come both expressions with their null bytes. With 2
    // ids, an expression of 9 characters and no rearm expression, the record is round8(48 + 8 +
    // 10) = 72 bytes, the expression is at 56 and the rearm offset is 0xFFFFFFFF.
    pv_uint32_t length = round8(48 + 4 * count + expr + rearm);
    // Only code 3 registers by selection, so only then does the selection buffer move into slot 1.
    unsigned char *p = internal_record(c, n, length, code == 3 ? vd : nullptr);
    put(p, 4, get(cmd, 1));
    put(p, 8, get(cmd, 2));
    put(p, 12, get(cmd, 4));
    // The ctb's sequence must already be set when the record is made, as it is copied here.
    put(p, 20, c->sequence);
    put(p, 24, get(cmd, 13));
    p[28] = static_cast<unsigned char>(vd->kind);
    put(p, 32, vd->attr_id);
    pv_uint32_t at = 48 + 4 * count;
    put(p, 36, at);
    put(p, 40, vd->rearm != nullptr ? at + expr : kMinus1);
    put(p, 44, count);
    for (pv_uint32_t i = 0; i < count; ++i) put(p, 48 + 4 * i, ids[i]);
    std::memcpy(p + at, vd->expr, expr);
    if (vd->rearm != nullptr) std::memcpy(p + at + expr, vd->rearm, rearm);
    pv_uint32_t flags = CTB_LOCAL_ONLY | CTB_PREP_DUE | (code == 5 ? CTB_CLASS_CMD : 0u);
    // Comes before handle_target. This kind is not counted per handle, so assigning the target
    // leaves the expected responses as they are.
    set_target(c, CTB_KIND_REGISTER, vd->class_id, flags);
    if (code == 4)
        handle_target(c, cmd);
    else if (code == 3)
        node_rule(c, vd, vd->class_id, code);
}

void mcpfmt_unreg(const unsigned char *cmd, void *, ctb *c, int n) {
    unsigned char *p = internal_record(c, n, 16, nullptr);
    put(p, 4, get(cmd, 1));
    put(p, 8, get(cmd, 2));
    put(p, 12, get(cmd, 4));
    // No class is looked up: the record carries only words of the client's command.
    set_target(c, CTB_KIND_UNREG, kNoClass, CTB_LOCAL_ONLY);
}

void mcpfmt_query_d_attrs(const unsigned char *cmd, void *vdp, ctb *c, int n) {
    auto *vd = const_cast<cmd_vd *>(data(vdp));
    std::vector<pv_uint32_t> ids = sorted_ids(vd);
    auto count = static_cast<pv_uint32_t>(ids.size());
    // One bit per attribute of the kind; an id beyond the count (which a
    // consistent database never has) widens the map rather than leave it.
    // The map has the width of the instances' value bit sets, which are
    // compared word by word with it.
    pv_uint32_t bits = vd->kind_count;
    for (pv_uint32_t id : ids) bits = std::max(bits, id + 1);
    const rsrc_class_ctrl_t *k = cls(vd->class_id);
    for (const cdb_dattr &a : vd->kind == 'D' || vd->kind == 'Q' ? k->class_dattrs : k->rsrc_dattrs)
        bits = std::max(bits, a.file.attribute_id + 1);
    // 33 attributes need 2 words. The map follows the ids directly, so with 3 ids it starts at
    // byte 36 and the record is round8(24 + 12 + 8) = 48 bytes.
    pv_uint32_t words = (bits + 31) / 32;
    pv_uint32_t code = code_of(cmd);
    pv_uint32_t length = round8(24 + 4 * count + 4 * words);
    unsigned char *p = internal_record(c, n, length, code == 11 ? vd : nullptr);
    put(p, 4, get(cmd, 1));
    put(p, 8, get(cmd, 2));
    p[12] = static_cast<unsigned char>(vd->kind);
    pv_uint32_t map = 24 + 4 * count;
    put(p, 16, map);
    put(p, 20, count);
    for (pv_uint32_t i = 0; i < count; ++i) {
        put(p, 24 + 4 * i, ids[i]);
        // Id 37 sets bit 5 of map word 1. The word is read back first, as several ids can share
        // it.
        pv_uint32_t w = get(p + map, ids[i] / 32) | (1u << (ids[i] % 32));
        put(p, map + 4 * (ids[i] / 32), w);
    }
    pv_uint16_t id = vd->class_id;
    switch (code) {
        case 11:
            set_target(c, CTB_KIND_QUERY_D, id, CTB_LOCAL_ONLY | CTB_PREP_DUE);
            break;
        case 15:
            set_target(c, CTB_KIND_QUERY_D, id, CTB_CLASS_CMD);
            node_rule(c, vd, id, code);
            break;
        case 13:
            // This kind is counted per handle, so it must be in place before handle_target adds
            // the expected response.
            set_target(c, CTB_KIND_QUERY_D, id, 0);
            handle_target(c, cmd);
            break;
        default:
            set_target(c, CTB_KIND_QUERY_D, id, 0);
            node_rule(c, vd, id, code);
            break;
    }
}

namespace {

// The head of every definition query record: length, code word, token and
// the options (word 8).
unsigned char *qdef_record(const unsigned char *cmd, ctb *c, int n, pv_uint32_t length,
                           pv_uint16_t class_id) {
    unsigned char *p = internal_record(c, n, length, nullptr);
    put(p, 4, get(cmd, 1));
    put(p, 8, get(cmd, 2));
    put(p, 12, get(cmd, 8));
    // Set directly rather than through set_target, so no management type bits, node or handle
    // targets are added.
    c->kind = CTB_KIND_DEF_QUERY;
    c->target_class = class_id;
    return p;
}
void put_ids(unsigned char *p, pv_uint32_t at, const std::vector<pv_uint32_t> &ids) {
    // The count goes into the word just before the ids: with at = 32 it is at byte 28.
    put(p, at - 4, static_cast<pv_uint32_t>(ids.size()));
    for (size_t i = 0; i < ids.size(); ++i) put(p, at + 4 * static_cast<pv_uint32_t>(i), ids[i]);
}

}  // namespace

void mcpfmt_qdef_class(const unsigned char *cmd, void *vdp, ctb *c, int n) {
    // Beyond the common head the record has no fields to fill, so the rest of the 40 bytes stays
    // zero.
    qdef_record(cmd, c, n, 40, data(vdp)->class_id);
}

void mcpfmt_qdef_attr(const unsigned char *cmd, void *vdp, ctb *c, int n) {
    const cmd_vd *vd = data(vdp);
    // Answered one response per id in the command's order.
    std::vector<pv_uint32_t> ids(vd->ids, vd->ids + vd->count);
    auto count = static_cast<pv_uint32_t>(ids.size());
    unsigned char *p = qdef_record(cmd, c, n, round8(32 + 4 * count), vd->class_id);
    p[20] = static_cast<unsigned char>(vd->kind);
    put_ids(p, 32, ids);
}

namespace {

void qdef_by_usage(const unsigned char *cmd, void *vdp, ctb *c, int n) {
    const cmd_vd *vd = data(vdp);
    std::vector<pv_uint32_t> ids = sorted_ids(vd);
    auto count = static_cast<pv_uint32_t>(ids.size());
    // The record is never shorter than 40 bytes: an empty id list gets the same size as one id,
    // with a count of 0.
    unsigned char *p =
        qdef_record(cmd, c, n, count > 0 ? round8(32 + 4 * count) : 40, vd->class_id);
    put(p, 24, get(cmd, 10));
    put_ids(p, 32, ids);
}

}  // namespace

void mcpfmt_qdef_sd(const unsigned char *cmd, void *vd, ctb *c, int n) {
    qdef_by_usage(cmd, vd, c, n);
}
void mcpfmt_qdef_vv(const unsigned char *cmd, void *vd, ctb *c, int n) {
    qdef_by_usage(cmd, vd, c, n);
}

void mcpfmt_qdef_action(const unsigned char *cmd, void *vdp, ctb *c, int n) {
    const cmd_vd *vd = data(vdp);
    // Action ids keep the order in which validation found them.
    std::vector<pv_uint32_t> ids(vd->ids, vd->ids + vd->count);
    auto count = static_cast<pv_uint32_t>(ids.size());
    unsigned char *p =
        qdef_record(cmd, c, n, count > 0 ? round8(32 + 4 * count) : 40, vd->class_id);
    // The same command word that qdef_by_usage puts at byte 24 goes to byte 16 in an action
    // record.
    put(p, 16, get(cmd, 10));
    put_ids(p, 32, ids);
}

// ---- Validation of resource handles ----

void mcpfmt_val_rsrc_handles(const unsigned char *cmd, void *, ctb *c, int n) {
    hubd_assert(n == 1 && c->cmd_buf == nullptr, n, c->kind, "internal record of a group");
    pv_uint32_t count = get(cmd, 8);
    // Handles that can share one validate command: same node and same class.
    struct group {
        pv_uint16_t node, class_id;
        std::vector<pv_resource_handle_t> handles;
    };
    std::vector<group> groups;
    std::vector<pv_resource_handle_t> bad;
    for (pv_uint32_t k = 0; k < count; ++k) {
        pv_resource_handle_t h;
        // Handles start at byte 36, 20 bytes each, so the second is at 56.
        std::memcpy(&h, cmd + 36 + 20 * k, sizeof h);
        auto id = static_cast<pv_uint16_t>(h.header & 0x1FFF);
        pv_uint32_t node = h.header >> 16;
        const rsrc_class_ctrl_t *rc = id <= CDB_max_class_id ? rsrc_class_ctrl_ptrs[id] : nullptr;
        bool sub = rc != nullptr && (rc->head.properties & MC_RSRC_CLASS_MTYPE_SUBDIVIDED) != 0;
        // A handle of an unknown class, or with a node out of range in a subdivided class, fits no
        // group. It is kept aside for the record's bad list instead of failing the command.
        if (rc == nullptr || (sub && node > static_cast<pv_uint32_t>(kMaxNode))) {
            bad.push_back(h);
            continue;
        }
        // The node matters only in a subdivided class. Elsewhere it is folded to 0, so that
        // handles with different nodes still share one group.
        auto gnode = static_cast<pv_uint16_t>(sub ? node : 0);
        // Groups stay in the order of their first handle, and handles keep the client's order
        // within a group.
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const group &g) { return g.node == gnode && g.class_id == id; });
        if (it == groups.end()) {
            groups.push_back({gnode, id, {}});
            it = groups.end() - 1;
        }
        it->handles.push_back(h);
    }
    // One block holds the record, the bad handles and the commands, so
    // that the command xcb frees it whole with the ctb.
    size_t head = sizeof(val_handles_rec) + groups.size() * sizeof(val_handles_group);
    size_t bytes = round8(static_cast<pv_uint32_t>(head)) + bad.size() * sizeof bad[0];
    // Must match the lengths written in the loop further down, or the commands would run past the
    // block: 2 handles take round8(52) = 56 bytes.
    for (const group &g : groups)
        bytes += round8(12 + 20 * static_cast<pv_uint32_t>(g.handles.size()));
    auto *block = static_cast<unsigned char *>(hubd_malloc_clear(bytes));
    auto *r = reinterpret_cast<val_handles_rec *>(block);
    r->length = static_cast<pv_uint32_t>(bytes);
    r->code_word = get(cmd, 1);
    r->token = get(cmd, 2);
    r->bad_count = static_cast<pv_uint32_t>(bad.size());
    unsigned char *at = block + round8(static_cast<pv_uint32_t>(head));
    // Without bad handles the pointer stays null from the cleared allocation.
    if (!bad.empty()) {
        r->bad = reinterpret_cast<pv_resource_handle_t *>(at);
        std::memcpy(at, bad.data(), bad.size() * sizeof bad[0]);
        at += bad.size() * sizeof bad[0];
    }
    r->group_count = static_cast<pv_uint32_t>(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
        auto hn = static_cast<pv_uint32_t>(groups[g].handles.size());
        pv_uint32_t length = round8(12 + 20 * hn);
        put(at, 0, length);
        put16(at, 4, RMI_CMD_VALIDATE_HANDLES);
        put(at, 8, hn);
        std::memcpy(at + 12, groups[g].handles.data(), 20 * hn);
        // The group points into the same block, so its command must not be freed on its own.
        r->group[g] = {groups[g].node, groups[g].class_id, length, at};
        at += length;
    }
    // ctb_record would allocate a buffer itself, so the xcb is set up here around the block
    // already built.
    xcb *x = alloc_xcb(nullptr, 1, 0);
    x->kind = XCB_CMDLIST;
    x->flags = XCB_KEEP;
    x->owner = c;
    x->entry[0] = {r->length, r, r->length};
    x->used = 1;
    x->total_length = r->length;
    c->cmd_buf = x;
    c->kind = CTB_KIND_VALIDATE;
    c->target_class = kNoClass;
    c->flags |= CTB_LOCAL_ONLY;
}
