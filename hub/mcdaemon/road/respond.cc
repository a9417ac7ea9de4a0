/*
 * Takes the responses that resource managers send to the daemon's commands, checks them and
 * carries their results onward. hub_process_response picks a handler by the response code; the
 * handler ties the packet to its tracked command through val_rsp, then either builds client
 * responses or updates the daemon's own binding, monitoring and caching state. The final packet of
 * an answer is booked by compl_rsp, which may release the command, so it has to come after
 * everything that still uses it. Handlers for client commands mostly run inside handle_rsp, which
 * drops answers to untracked commands, while those for the daemon's own commands report them as
 * errors. A nonzero result is a protocol error, and such a packet is not booked.
 */
#include "road/respond.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "road/complete.h"
#include "road/fetch.h"
#include "road/inst.h"

using namespace road_detail;

// ---- Responses from managers ----

namespace {

// Protocol errors of responses.
enum : int {
    RSPE_NOT_ASKED = 200,
    RSPE_UNTRACKED = 201,
    RSPE_LEVEL = 202,
    RSPE_CLASS = 203,
    RSPE_TARGET = 204,
    RSPE_FINAL_AGAIN = 205,
    RSPE_BIND_CLASS = 206,
    RSPE_EMPTY = 207,
    RSPE_NOT_REQUESTED = 208,
    RSPE_NO_RCP = 212,
    RSPE_ECHO = 213,
    RSPE_COUNT = 214,
    RSPE_FOREIGN = 216,
    RSPE_ERROR = 218,
    RSPE_BIND_FORM = 999,
};

// Every offset and count read lies inside the packet: a response that
// points outside it is the manager's fault.
struct packet {
    const pv_uint8_t *p;
    pv_uint32_t len;
    // The sum is made in 64 bits so that it cannot wrap: offset 0xFFFFFFF0 with 0x20 bytes gives
    // 0x100000010 and fails, where 32 bits would give 0x10 and pass. Callers widen count times
    // entry size for the same reason.
    bool has(pv_uint64_t at, pv_uint64_t n) const { return at + n <= len; }
    // Does no check of its own; the range must have been passed to has() first.
    pv_uint32_t u32(pv_uint32_t at) const { return rd32(p, at); }
};

// What val_rsp found out about a response. A null entry means the answer is for the class, and
// handlers use this to choose between class and resource attribute definitions.
struct tracked {
    ctb *c;
    ctb_cmd *cmd;
    rsrc_class_ctrl_t *cls;
    rhcl_entry *entry;                   // resource level: the target's entry
    const pv_resource_handle_t *handle;  // the target's handle
};

// The checks that tie a response to its ctb, command and target, in the
// order of the validation: level (2, 3, or 0 for either), tracking index,
// class, target index, a second final answer, the echo of one of the
// group's 12-byte target entries, and for a resource its entry and bound
// block.
int val_rsp(const packet &k, int level, tracked *out) {
    if (!k.has(0, sizeof(rmi_response_hdr_t))) return RMPE_BOUNDS;
    rmi_response_hdr_t h;
    std::memcpy(&h, k.p, sizeof h);
    int found = h.target.kind;
    if ((level != 0 && found != level) ||
        (level == 0 && found != RMI_TARGET_RCCP && found != RMI_TARGET_RCP))
        return RSPE_LEVEL;
    auto *c = static_cast<ctb *>(
        ptr_for_index(idxctrl_cmd_trkng_blk, static_cast<pv_uint16_t>(h.group_id)));
    // The lookup above used just the low 16 bits, so a larger id has to be refused here: 0x10005
    // would otherwise find the block with index 5.
    if (h.group_id > 0xFFFE || c == nullptr) return RSPE_UNTRACKED;
    if (h.target.class_id != c->target_class) return RSPE_CLASS;
    // Guards the index into the command array further down.
    if (h.cmd_index >= c->commands) return RSPE_TARGET;
    // The manager returns one of the group's target entries verbatim.
    const xcb *x = c->cmd_buf;
    bool echoed = false;
    if (c->kind == CTB_KIND_RM_MCMD) {
        // One target entry in each of its packets.
        for (int i = 0; !echoed && x != nullptr && i < x->used; ++i) {
            const auto *p = static_cast<const pv_uint8_t *>(x->entry[i].data);
            // The word at 48 of each sent packet holds the offset of its target entry, and one
            // matching packet is enough.
            echoed = std::memcmp(p + rd32(p, 48), &h.target, sizeof h.target) == 0;
        }
    } else if (x != nullptr && x->used >= 2) {
        // For other kinds the last buffer entry holds the targets, back to back in 12-byte steps.
        // With fewer than two entries there is nothing to compare and the response is refused.
        const xcb_entry &t = x->entry[x->used - 1];
        for (pv_uint32_t at = 0; !echoed && at + sizeof h.target <= t.length; at += 12)
            echoed = std::memcmp(static_cast<const char *>(t.data) + at, &h.target,
                                 sizeof h.target) == 0;
    }
    if (!echoed) return RSPE_ECHO;
    ctb_cmd &e = c->cmd[h.cmd_index];
    rsrc_class_ctrl_t *cls = target_class(c);
    *out = {c, &e, cls, nullptr, &cls->class_handle};
    if (found == RMI_TARGET_RCCP) {
        // Each class packet of a multi-command has its own final answer.
        if ((e.flags & CMD_FINAL_IN) && c->kind != CTB_KIND_RM_MCMD) return RSPE_FINAL_AGAIN;
        // Marks that an answer has begun to arrive; compl_rsp turns this into the final mark that
        // makes a second final answer fail above.
        e.flags |= CMD_RSP_IN;
        return 0;
    }
    rhcl *list = static_cast<rhcl *>(c->local_targets);
    // The reserved word of the target is the index into the command's target list, while the
    // resource token below is the index into the class's table of bound resources.
    if (list == nullptr || h.target.reserved >= list->count) return RSPE_NO_RCP;
    rhcl_entry &entry = list->entry[h.target.reserved];
    road_class *rc = road_class_of(cls->head.class_id);
    pv_uint32_t index = h.target.rsrc_token;
    rsrc_hndl_cb *r = index < rc->bound.size() ? rc->bound[index] : nullptr;
    if (r == nullptr) return RSPE_NO_RCP;
    // Three sources must agree on the resource: the reference stored when it was bound, its place
    // in the table and the entry the command was sent for. A token of another bound resource is
    // refused by this.
    if (r->rm_reference[0] != cls->head.class_id || r->rm_reference[1] != index || r != entry.rhcb)
        return RSPE_ECHO;
    set_entry_flags(entry, rhcl_entry_flags(entry) | TGT_RSP_IN);
    out->entry = &entry;
    out->handle = &r->handle;
    return 0;
}

// Books the final packet of an answer: one less expected, one less outstanding, and the ctb
// released at zero. The tracked pointers may be dead afterwards, so callers do nothing more with
// them.
void compl_rsp(const tracked &t) {
    if (t.cmd->expected > 0) --t.cmd->expected;
    // A resource entry merely loses its mark, but a class command keeps a record of the final
    // answer for val_rsp to test.
    if (t.entry != nullptr)
        set_entry_flags(*t.entry, rhcl_entry_flags(*t.entry) & ~TGT_RSP_IN);
    else
        t.cmd->flags = static_cast<pv_uint16_t>((t.cmd->flags & ~CMD_RSP_IN) | CMD_FINAL_IN);
    if (t.c->outstanding > 0) --t.c->outstanding;
    if (t.c->outstanding == 0) release(t.c);
}

bool is_last(const rmi_response_hdr_t &h) { return (h.flags & RMI_RSP_FINAL) != 0; }

// The error offset of a response: absent, or an error record whose fixed
// part lies inside the packet.
pv_uint32_t error_at(const packet &k, pv_uint32_t field) {
    if (!k.has(field, 4)) return RMI_NO_OFFSET;
    pv_uint32_t off = k.u32(field);
    // Once an offset is returned, callers can read the error id in its first word without another
    // check. An offset that does not fit is treated as no error.
    if (off == RMI_NO_OFFSET || !k.has(off, RMI_ERROR_RECORD_MIN)) return RMI_NO_OFFSET;
    return off;
}

// A client response for a class command: the common part from the
// manager's packet, the code word, token, last mark and class handle.
unsigned char *class_response(const tracked &t, const packet &k, const rmi_response_hdr_t &h,
                              pv_uint32_t word, pv_uint32_t fixed, pv_uint32_t error_off,
                              bool *answered) {
    *answered = false;
    // Without a session or an owner there is nobody to answer. The caller then returns 0, so the
    // final packet is still booked.
    lccb *s = session_of(t.c);
    if (s == nullptr || t.c->owner == nullptr) return nullptr;
    auto *r = static_cast<unsigned char *>(mcprsp_rm_common({s, {t.c->peer_id[0], t.c->peer_id[1]}},
                                                            t.c->locale, 1, fixed, error_off, k.p,
                                                            k.len, nullptr));
    wr32(r, 4, word);
    wr32(r, 8, t.cmd->token);
    // The last mark needs three things: the manager's final packet, no fetch still running, and
    // this being the one answer expected. The count is still the old one here, since compl_rsp
    // lowers it after the handler.
    bool last = is_last(h) && !(t.c->flags & 0x100) && t.cmd->expected == 1;
    wr32(r, 12, last ? HUBCP_RSP_FLAG_LAST : 0);
    std::memcpy(r + 56, t.handle, sizeof(pv_resource_handle_t));
    t.cmd->flags |= CMD_RSP_BUILT;
    *answered = true;
    return r;
}

// The class name at the end of a response whose fixed part is fixed bytes.
pv_uint32_t with_name(pv_uint32_t fixed, const rsrc_class_ctrl_t *k) {
    // The 8 is the terminating zero plus 7 for rounding up to a multiple of 8. A fixed part of 104
    // and a 5-letter name need 110 bytes and get 112.
    return (fixed + static_cast<pv_uint32_t>(std::strlen(k->name)) + 8u) & ~7u;
}
void put_name(unsigned char *r, pv_uint32_t at, const rsrc_class_ctrl_t *k) {
    std::memcpy(r + at, k->name, std::strlen(k->name) + 1);
    // The word at 76 holds the offset of the class name within the response.
    wr32(r, 76, at);
}

// Validation, the ignored untracked case and the booking of the final
// answer around a handler's body.
template <class Body>
int handle_rsp(const pv_uint8_t *pkt, pv_uint32_t len, int level, Body body) {
    packet k{pkt, len};
    tracked t{};
    int rc = val_rsp(k, level, &t);
    // The command is no longer tracked, so a late answer is dropped without blaming the manager.
    if (rc == RSPE_UNTRACKED) return 0;
    if (rc != 0) return rc;
    rmi_response_hdr_t h;
    std::memcpy(&h, pkt, sizeof h);
    // A body that fails leaves the counts untouched, so the command stays outstanding.
    if (int e = body(k, t, h); e != 0) return e;
    if (is_last(h)) compl_rsp(t);
    return 0;
}
template <class Body>
int class_handler(const pv_uint8_t *pkt, pv_uint32_t len, Body body) {
    return handle_rsp(pkt, len, RMI_TARGET_RCCP, body);
}

// Answers an enumeration: an error offset at 36, the count at 44 and 20-byte handles from 48. The
// handles go either to the daemon's own fetch or, copied unchanged, to the client.
int hubrsp_enum_rsrc(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    return class_handler(pkt, len, [](const packet &k, tracked &t, const rmi_response_hdr_t &h) {
        if (!k.has(36, 12)) return static_cast<int>(RMPE_BOUNDS);
        pv_uint32_t err = error_at(k, 36);
        pv_uint32_t n = k.u32(44);
        if (!k.has(48, pv_uint64_t{20} * n)) return static_cast<int>(RMPE_BOUNDS);
        if (err != RMI_NO_OFFSET && n > 0) return static_cast<int>(RSPE_COUNT);
        // The low 13 bits of a handle's first word are its class id, and one handle of another
        // class spoils the whole packet.
        for (pv_uint32_t i = 0; i < n; ++i)
            if ((k.u32(48 + 20 * i) & 0x1FFF) != t.cls->head.class_id)
                return static_cast<int>(RSPE_FOREIGN);
        // The daemon itself asked for this list, so it is handed over with status 2 for an error
        // or 0, and no client response is built. The vector lives just for the call.
        if (t.c->flags & kCtbFetchEnum) {
            std::vector<pv_resource_handle_t> hs(n);
            if (n > 0) std::memcpy(hs.data(), k.p + 48, 20 * static_cast<size_t>(n));
            cmd_enumerate_rsp(t.c, hs.data(), n, err != RMI_NO_OFFSET ? 2 : 0);
            return 0;
        }
        // The handles start at 84 and the name follows at a multiple of 8: two handles end at 124
        // and the name goes to 128. An empty list uses 104, the same as one handle.
        pv_uint32_t fixed = n > 0 ? ((84 + 20 * n + 7u) & ~7u) : 104;
        bool answered = false;
        unsigned char *r = class_response(t, k, h, HUBCP_CMD_ENUMERATE_RESOURCES,
                                          with_name(fixed, t.cls), err, &answered);
        if (!answered) return 0;
        wr32(r, 80, n);
        if (n > 0) std::memcpy(r + 84, k.p + 48, 20 * static_cast<size_t>(n));
        put_name(r, fixed, t.cls);
        return 0;
    });
}

// Defining and undefining differ only in the code word. The packet holds a count at 36 that must
// be 1, the handle at 40 and the error offset at 60.
int define_undefine(const pv_uint8_t *pkt, pv_uint32_t len, pv_uint32_t word) {
    return class_handler(
        pkt, len, [word](const packet &k, tracked &t, const rmi_response_hdr_t &h) {
            if (!k.has(36, 28)) return static_cast<int>(RMPE_BOUNDS);
            if (k.u32(36) != 1) return static_cast<int>(RSPE_COUNT);
            bool answered = false;
            unsigned char *r =
                class_response(t, k, h, word, with_name(104, t.cls), error_at(k, 60), &answered);
            if (!answered) return 0;
            // This is the handle of the resource concerned; the one at 56, set by class_response,
            // is the class's. It ends at 100, and the name follows at 104.
            std::memcpy(r + 80, k.p + 40, sizeof(pv_resource_handle_t));
            put_name(r, 104, t.cls);
            return 0;
        });
}

int hubrsp_define_rsrc(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    return define_undefine(pkt, len, HUBCP_CMD_DEFINE_RESOURCE);
}
int hubrsp_undefine_rsrc(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    return define_undefine(pkt, len, HUBCP_CMD_UNDEFINE_RESOURCE);
}

int hubrsp_refresh_cfg(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    return class_handler(pkt, len, [](const packet &k, tracked &t, const rmi_response_hdr_t &h) {
        // There is no bounds check here because error_at makes its own for the single field that
        // is read.
        bool answered = false;
        unsigned char *r = class_response(t, k, h, HUBCP_CMD_REFRESH_CONFIG, with_name(80, t.cls),
                                          error_at(k, 36), &answered);
        if (answered) put_name(r, 80, t.cls);
        return 0;
    });
}

// Pointer types carry {offset into the data block, length} in their value.
bool pointer_type(pv_uint32_t t) {
    return t == PV_CHAR_PTR || t == PV_BINARY_PTR || t == PV_RSRC_HANDLE_PTR || t == PV_SD_PTR ||
           t == PV_SBS_PTR || (t >= PV_INT32_ARRAY && t <= PV_SD_PTR_ARRAY);
}

// The head of a query or set answer of size bytes with count attribute
// records from 88: the command's code word, token, last mark and handle.
unsigned char *attr_response(lccb *s, const tracked &t, const rmi_response_hdr_t &h,
                             pv_uint32_t size, pv_uint32_t error_id, const ced *detail,
                             pv_uint32_t count) {
    // A peer's answer says which of its targets this was, and whether it
    // was the target's last.
    pv_uint32_t target = t.entry != nullptr
                             ? static_cast<pv_uint32_t>(
                                   t.entry - static_cast<const rhcl *>(t.c->local_targets)->entry)
                             : 0u;
    auto *r = static_cast<unsigned char *>(mcprsp_d_common(
        {s, {t.c->peer_id[0], t.c->peer_id[1]}}, cmd_vgf_funcs[t.cmd->code % kCmdCodes].code_word,
        t.cmd->token, 1, size, error_id, nullptr, detail, is_last(h) ? 1 : 0, target));
    // The same rule as in class_response. The word at 12 is written after the common part, so this
    // value is the one that stays.
    bool last = is_last(h) && !(t.c->flags & 0x100) && t.cmd->expected == 1;
    wr32(r, 12, last ? HUBCP_RSP_FLAG_LAST : 0);
    std::memcpy(r + 56, t.handle, sizeof(pv_resource_handle_t));
    t.cmd->flags |= CMD_RSP_BUILT;
    wr32(r, 80, 0);
    wr32(r, 84, count);
    return r;
}

// Turns the attribute values of a class or resource into one client response. Everything is
// checked and collected first, so a malformed packet is refused before a response exists, even if
// the client has gone.
int hubrsp_get_attr(rsrc_mgr_ctrl_t *mgr, const pv_uint8_t *pkt, pv_uint32_t len) {
    return handle_rsp(pkt, len, 0, [mgr](const packet &k, tracked &t, const rmi_response_hdr_t &h) {
        if (!k.has(36, 12)) return static_cast<int>(RMPE_BOUNDS);
        pv_uint32_t data_off = k.u32(36), data_len = k.u32(40), n = k.u32(44);
        if (!k.has(48, pv_uint64_t{24} * n)) return static_cast<int>(RMPE_BOUNDS);
        bool have_data = data_off != RMI_NO_OFFSET && data_len > 0;
        if (have_data && !k.has(data_off, data_len)) return static_cast<int>(RMPE_BOUNDS);
        const bool class_level = t.entry == nullptr;
        // Class and resource attributes have separate definitions, so the same id can mean
        // different things at the two levels.
        const std::vector<cdb_pattr> &defs = class_level ? t.cls->class_pattrs : t.cls->rsrc_pattrs;
        struct kept {
            pv_uint32_t id, type, value[2];
            const char *name;
        };
        std::vector<kept> out;
        pv_uint32_t failed = 0;
        for (pv_uint32_t i = 0; i < n; ++i) {
            pv_uint32_t e = 48 + 24 * i;
            pv_uint32_t id = k.u32(e), type = k.u32(e + 4);
            pv_uint32_t err = error_at(k, e + 16);
            if (err != RMI_NO_OFFSET) {
                pv_uint32_t error_id = k.u32(err);
                // Unsupported attributes are neither returned nor counted as failures; other
                // errors are logged and add to the count that the response's error text gives.
                if (error_id == 0x10015) continue;  // not supported: left out
                ++failed;
                log_err(2, HUBD_WHERE, class_level ? 49 : 48, error_id, static_cast<int>(id),
                        t.cls->name, mgr->head.rm_name);
                continue;
            }
            const cdb_pattr *def = nullptr;
            for (const cdb_pattr &p : defs)
                if (p.file.attribute_id == id) def = &p;
            // The type must agree with the definition, because it decides whether the two value
            // words are a plain value or an offset and a length.
            if (def == nullptr || def->file.data_type != type) return static_cast<int>(RMPE_TYPE);
            kept v{id, type, {k.u32(e + 8), k.u32(e + 12)}, def->name};
            // The pair is checked against the data block, not the packet, and in 64 bits. Offset 8
            // with length 12 needs a block of at least 20 bytes.
            if (pointer_type(type) &&
                (!have_data || pv_uint64_t{v.value[0]} + v.value[1] > data_len))
                return static_cast<int>(RMPE_BOUNDS);
            out.push_back(v);
        }
        lccb *s = session_of(t.c);
        if (s == nullptr || t.c->owner == nullptr) return 0;
        // Records, then the class and attribute names, then the data block.
        auto count = static_cast<pv_uint32_t>(out.size());
        // With two attributes the names begin at 88 + 48 = 136. The data block starts at the next
        // multiple of 8 after them, and not before 112.
        pv_uint32_t names = 88 + 24 * count;
        pv_uint32_t at = names + static_cast<pv_uint32_t>(std::strlen(t.cls->name)) + 1;
        for (const kept &v : out) at += static_cast<pv_uint32_t>(std::strlen(v.name)) + 1;
        pv_uint32_t fixed = std::max<pv_uint32_t>((at + 7u) & ~7u, 112);
        pv_uint32_t size = fixed + (((have_data ? data_len : 0) + 7u) & ~7u);
        ced *d =
            failed > 0 ? mcp_make_ced(t.c->locale, 122, "i", static_cast<int>(failed)) : nullptr;
        unsigned char *r = attr_response(s, t, h, size, failed > 0 ? 0x40006u : 0u, d, count);
        std::free(d);
        pv_uint32_t text = names;
        std::memcpy(r + text, t.cls->name, std::strlen(t.cls->name) + 1);
        wr32(r, 76, text);
        text += static_cast<pv_uint32_t>(std::strlen(t.cls->name)) + 1;
        for (pv_uint32_t i = 0; i < count; ++i) {
            const kept &v = out[i];
            unsigned char *rec = r + 88 + 24 * i;
            std::memcpy(r + text, v.name, std::strlen(v.name) + 1);
            wr32(rec, 0, text);
            text += static_cast<pv_uint32_t>(std::strlen(v.name)) + 1;
            wr32(rec, 4, v.id);
            wr32(rec, 8, v.type);
            wr32(rec, 16, v.value[0]);
            wr32(rec, 20, v.value[1]);
        }
        if (have_data) {
            // The block is copied whole and in order, so the offsets inside the values stay right
            // without being rewritten. The word at 20 tells the client where the block now begins.
            std::memcpy(r + fixed, k.p + data_off, data_len);
            wr32(r, 20, fixed);
            wr32(r, 24, data_len);
        }
        return 0;
    });
}

// An action's answer: the first response carries the structured data
// results of every entry without an error, with the data block, and the
// first entry's error; every further error has a response of its own.
int hubrsp_invoke_action(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    return handle_rsp(pkt, len, 0, [](const packet &k, tracked &t, const rmi_response_hdr_t &h) {
        if (!k.has(36, 12)) return static_cast<int>(RMPE_BOUNDS);
        pv_uint32_t data_off = k.u32(36), data_len = k.u32(40), n = k.u32(44);
        if (!k.has(48, pv_uint64_t{28} * n)) return static_cast<int>(RMPE_BOUNDS);
        bool have_data = data_off != RMI_NO_OFFSET && data_len > 0;
        if (have_data && !k.has(data_off, data_len)) return static_cast<int>(RMPE_BOUNDS);
        std::vector<pv_uint32_t> results, errors;
        for (pv_uint32_t i = 0; i < n; ++i) {
            pv_uint32_t e = 48 + 28 * i;
            pv_uint32_t err = error_at(k, e + 20);
            if (err != RMI_NO_OFFSET) {
                errors.push_back(err);
                continue;
            }
            pv_uint32_t off = k.u32(e + 12), size = k.u32(e + 16);
            // An empty result is accepted whatever its offset says, even without a data block.
            if (size > 0 && (!have_data || pv_uint64_t{off} + size > data_len))
                return static_cast<int>(RMPE_BOUNDS);
            // Each result takes two places in the vector, offset and then size, which is why the
            // count below is halved.
            results.push_back(off);
            results.push_back(size);
        }
        lccb *s = session_of(t.c);
        if (s == nullptr || t.c->owner == nullptr) return 0;
        pv_uint32_t word = cmd_vgf_funcs[t.cmd->code % kCmdCodes].code_word;
        // Three errors give three responses, while none or one gives a single response, so an
        // answer goes out in both of those cases too.
        size_t responses = errors.size() > 1 ? errors.size() : 1;
        bool last_packet = is_last(h) && !(t.c->flags & 0x100) && t.cmd->expected == 1;
        for (size_t i = 0; i < responses; ++i) {
            // Results and the data block go with the first response; later ones carry an error and
            // a count of 0.
            auto count = static_cast<pv_uint32_t>(i == 0 ? results.size() / 2 : 0);
            pv_uint32_t names = 88 + 8 * count;
            pv_uint32_t fixed = std::max<pv_uint32_t>(
                (names + static_cast<pv_uint32_t>(std::strlen(t.cls->name)) + 8u) & ~7u, 96);
            rm_data_desc d{data_off, data_len};
            auto *r = static_cast<unsigned char *>(
                mcprsp_rm_common({s, {t.c->peer_id[0], t.c->peer_id[1]}}, t.c->locale,
                                 static_cast<pv_uint32_t>(responses), fixed,
                                 i < errors.size() ? errors[i] : RMI_NO_OFFSET, k.p, k.len,
                                 i == 0 && have_data ? &d : nullptr));
            wr32(r, 4, word);
            wr32(r, 8, t.cmd->token);
            // Just the final response of the final packet ends the sequence, so several errors in
            // one packet do not end it early.
            wr32(r, 12, last_packet && i + 1 == responses ? HUBCP_RSP_FLAG_LAST : 0);
            std::memcpy(r + 56, t.handle, sizeof(pv_resource_handle_t));
            wr32(r, 80, 0);
            wr32(r, 84, count);
            for (pv_uint32_t k2 = 0; k2 < 2 * count; ++k2) wr32(r, 88 + 4 * k2, results[k2]);
            std::memcpy(r + names, t.cls->name, std::strlen(t.cls->name) + 1);
            wr32(r, 76, names);
        }
        t.cmd->flags |= CMD_RSP_BUILT;
        return 0;
    });
}

// A set's answer: the class name, then one record per attribute whose
// error has a non-zero id, with its name, error text, failure identifier
// and arguments.
int hubrsp_set_attr(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    return handle_rsp(pkt, len, 0, [](const packet &k, tracked &t, const rmi_response_hdr_t &h) {
        if (!k.has(36, 4)) return static_cast<int>(RMPE_BOUNDS);
        pv_uint32_t n = k.u32(36);
        if (!k.has(40, pv_uint64_t{12} * n)) return static_cast<int>(RMPE_BOUNDS);
        const std::vector<cdb_pattr> &defs =
            t.entry == nullptr ? t.cls->class_pattrs : t.cls->rsrc_pattrs;
        struct failed {
            const char *name;
            rm_error_parts parts;
        };
        std::vector<failed> out;
        for (pv_uint32_t i = 0; i < n; ++i) {
            pv_uint32_t id = k.u32(40 + 12 * i);
            pv_uint32_t err = error_at(k, 40 + 12 * i + 4);
            // An error record with id 0 means success, and so does an absent one; neither gets a
            // record in the answer.
            if (err == RMI_NO_OFFSET || k.u32(err) == 0) continue;
            const cdb_pattr *def = nullptr;
            for (const cdb_pattr &p : defs)
                if (p.file.attribute_id == id) def = &p;
            if (def == nullptr) return static_cast<int>(RMPE_TYPE);
            // The name still points into the class's definitions; the error is read out now, so
            // that its size is known for the layout below.
            out.push_back({def->name, rm_error_read(t.c->locale, k.p, k.len, err)});
        }
        lccb *s = session_of(t.c);
        if (s == nullptr || t.c->owner == nullptr) return 0;
        auto count = static_cast<pv_uint32_t>(out.size());
        // Layout: 88 fixed bytes, 24 per failed attribute, the class name, the attribute names,
        // then the error parts. The offsets are gathered in the first pass and used when writing.
        pv_uint32_t at = 88 + 24 * count;
        pv_uint32_t name_at = at;
        at += static_cast<pv_uint32_t>(std::strlen(t.cls->name)) + 1;
        std::vector<pv_uint32_t> attr_at, parts_at;
        for (const failed &f : out) {
            attr_at.push_back(at);
            at += static_cast<pv_uint32_t>(std::strlen(f.name)) + 1;
        }
        at = (at + 7u) & ~7u;  // the argument arrays are word-aligned
        for (const failed &f : out) {
            parts_at.push_back(at);
            // Rounds each end up for the next one: parts of 13 bytes at 200 end at 213, and the
            // next begin at 216.
            at = (at + static_cast<pv_uint32_t>(f.parts.size()) + 7u) & ~7u;
        }
        pv_uint32_t size = std::max<pv_uint32_t>(at, 96);
        unsigned char *r = attr_response(s, t, h, size, 0, nullptr, count);
        std::memcpy(r + name_at, t.cls->name, std::strlen(t.cls->name) + 1);
        wr32(r, 76, name_at);
        for (pv_uint32_t i = 0; i < count; ++i) {
            unsigned char *rec = r + 88 + 24 * i;
            hubcp_error_t e{};
            rm_error_write(r, parts_at[i], out[i].parts, &e);
            std::memcpy(rec, &e, sizeof e);
            std::memcpy(r + attr_at[i], out[i].name, std::strlen(out[i].name) + 1);
            // Written after the error structure is copied into the record, so the copy cannot
            // overwrite it.
            wr32(rec, 20, attr_at[i]);
        }
        return 0;
    });
}

// A validation's answer: one response per handle, to the client's ctb that
// the internal one names; its final packet settles that ctb's share.
int hubrsp_validate_hndls(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    return class_handler(pkt, len, [](const packet &k, tracked &t, const rmi_response_hdr_t &h) {
        if (!k.has(36, 4)) return static_cast<int>(RMPE_BOUNDS);
        pv_uint32_t n = k.u32(36);
        if (!k.has(40, pv_uint64_t{28} * n)) return static_cast<int>(RMPE_BOUNDS);
        // The ctb must be an internal validation whose peer id names a client ctb; otherwise there
        // is nobody to pass the results to.
        if (!is_validation(t.c) || t.c->peer_id[0] == kMinus1)
            return static_cast<int>(RSPE_NOT_REQUESTED);
        ctb *x = parent_of(t.c->peer_id[0], t.c->peer_id[1]);
        lccb *s = session_of(x);
        // If the client has gone, the loop is skipped but the settlement below still happens, so
        // its ctb does not stay outstanding.
        for (pv_uint32_t i = 0; s != nullptr && x->owner != nullptr && i < n; ++i) {
            pv_uint32_t e = 40 + 28 * i;
            auto *r = static_cast<unsigned char *>(
                mcprsp_rm_common({s, {x->peer_id[0], x->peer_id[1]}}, x->locale, n, 80,
                                 error_at(k, e + 20), k.p, k.len, nullptr));
            wr32(r, 4, HUBCP_CMD_VALIDATE_RSRC_HNDL);
            wr32(r, 8, x->cmd[0].token);
            // The client's command may have been split over several validations. Its last response
            // is the final handle of the final packet while just one share is outstanding.
            bool last = is_last(h) && i + 1 == n && x->outstanding == 1;
            wr32(r, 12, last ? HUBCP_RSP_FLAG_LAST : 0);
            std::memcpy(r + 56, k.p + e, sizeof(pv_resource_handle_t));
            wr32(r, 76, 0);
        }
        // Settles the client's share here; the internal ctb itself is booked by handle_rsp after
        // this returns.
        if (is_last(h)) settle_validation(t.c, x);
        return 0;
    });
}

// Online and offline act on a resource, so an answer at class level is refused. The response
// carries no class name, and its name offset is set to 0.
int online_offline(const pv_uint8_t *pkt, pv_uint32_t len, pv_uint32_t word) {
    return handle_rsp(
        pkt, len, RMI_TARGET_RCP, [word](const packet &k, tracked &t, const rmi_response_hdr_t &h) {
            bool answered = false;
            unsigned char *r = class_response(t, k, h, word, 80, error_at(k, 36), &answered);
            if (answered) wr32(r, 76, 0);
            return 0;
        });
}
int hubrsp_online(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    return online_offline(pkt, len, HUBCP_CMD_ONLINE);
}
int hubrsp_offline(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    return online_offline(pkt, len, HUBCP_CMD_OFFLINE);
}

constexpr pv_uint32_t kRcpIndexMax = 0x100000;
enum : int {
    RSPE_TOKEN = 210,
    RSPE_RCP_TAKEN = 211,
    RSPE_GONE_AGAIN = 217,
};

// Completes the binding of resources to the manager's control points. Each 40-byte entry holds the
// handle, the reference class at 20, the index at 24, the token at 28 and an error offset at 32.
// Entries take effect one by one, so those before a faulty entry stay applied.
int hubrsp_bind_rcp(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    packet k{pkt, len};
    tracked t{};
    int rc = val_rsp(k, RMI_TARGET_RCCP, &t);
    if (rc != 0) return rc;  // the daemon's own command is never dropped
    if (!k.has(36, 4)) return RMPE_BOUNDS;
    pv_uint32_t n = k.u32(36);
    if (!k.has(40, pv_uint64_t{40} * n)) return RMPE_BOUNDS;
    if (n == 0) return RSPE_EMPTY;
    road_class *rc_ = road_class_of(t.cls->head.class_id);
    int marked = 0;
    for (pv_uint32_t i = 0; i < n; ++i) {
        pv_uint32_t e = 40 + 40 * i;
        auto it = bind_tokens.find(k.u32(e + 28));
        if (it == bind_tokens.end()) return RSPE_TOKEN;
        rsrc_hndl_cb *r = it->second;
        pv_resource_handle_t got;
        std::memcpy(&got, pkt + e, sizeof got);
        // When this header bit is set, the whole header has to match. Otherwise the class bits are
        // compared, since the rest may still differ from what the manager returns.
        bool located = (r->handle.header & 0x4000) != 0;
        if ((got.header & 0x1FFF) != (r->handle.header & 0x1FFF) ||
            (located && got.header != r->handle.header) ||
            std::memcmp(&got.id, &r->handle.id, sizeof got.id) != 0)
            return RSPE_TOKEN;
        if (!(r->flags & RHCB_BIND_SENT)) return RSPE_NOT_REQUESTED;
        // The token is used up, so a second answer with it fails at the lookup above.
        bind_tokens.erase(it);
        r->flags &= ~RHCB_BIND_SENT;
        if (error_at(k, e + 32) == RMI_NO_OFFSET) {
            pv_uint32_t index = k.u32(e + 24);
            // The library numbers its control points from 0 up; an index
            // beyond any real table would only make the daemon allocate.
            if (index >= kRcpIndexMax) return RSPE_RCP_TAKEN;
            // Grows with 16 places to spare, so index 40 gives a table of 56 and the next indexes
            // need no resize. New places are null, which means free.
            if (rc_->bound.size() <= index) rc_->bound.resize(size_t{index} + 16, nullptr);
            if (rc_->bound[index] != nullptr) return RSPE_RCP_TAKEN;
            r->flags |= RHCB_BOUND;
            // val_rsp later compares both words with the class and index of a response, so they
            // must match the place in the table.
            r->rm_reference[0] = k.u32(e + 20);
            r->rm_reference[1] = index;
            rc_->bound[index] = r;
            // This is the table's own reference; hubrsp_unbind_rcp expects it to be the last one
            // left.
            ++r->ref_count;
        } else {
            if (r->flags & RHCB_NOT_DEFINED) return RSPE_GONE_AGAIN;
            // A resource already undefined needs no further marking or queueing, so the failed
            // bind changes nothing else.
            if (!(r->flags & RHCB_UNDEFINED)) {
                r->flags |= RHCB_NOT_DEFINED;
                // What waits for the resource's values is told it is gone,
                // and the block waits for its collection.
                if (r->instance != nullptr)
                    marked +=
                        inst_mark_var_insts(static_cast<rsrc_inst_t *>(r->instance), false, 0);
                enqueue_ng_rh(t.cls, r);
            }
        }
    }
    // Sent after the loop, when every entry of the packet is settled. Waiters are woken after
    // that, and just if some variable was marked.
    cmd_send_pending_to_RCP(t.cls);
    if (marked > 0) sched_wakeup(t.cls, -1, 0);
    rmi_response_hdr_t h;
    std::memcpy(&h, pkt, sizeof h);
    if (is_last(h)) compl_rsp(t);
    return 0;
}

enum : int { RSPE_NOT_UNBINDING = 209, RSPE_NO_INDEX = 215 };

// The answer of an unbind: each collected block leaves the table of bound
// resources and is freed.
int hubrsp_unbind_rcp(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    packet k{pkt, len};
    tracked t{};
    int rc = val_rsp(k, RMI_TARGET_RCCP, &t);
    if (rc != 0) return rc;
    if (!k.has(36, 4)) return RMPE_BOUNDS;
    pv_uint32_t n = k.u32(36);
    if (!k.has(40, pv_uint64_t{12} * n)) return RMPE_BOUNDS;
    if (n == 0) return RSPE_EMPTY;
    road_class *rc_ = road_class_of(t.cls->head.class_id);
    for (pv_uint32_t i = 0; i < n; ++i) {
        // An unbind is not allowed to fail, so an error for any entry ends the handling with a
        // protocol error.
        if (error_at(k, 40 + 12 * i + 4) != RMI_NO_OFFSET) return RSPE_ERROR;
        pv_uint32_t index = k.u32(40 + 12 * i);
        rsrc_hndl_cb *r = index < rc_->bound.size() ? rc_->bound[index] : nullptr;
        if (r == nullptr) return RSPE_NO_INDEX;
        if (!(r->flags & RHCB_UNBIND_SENT)) return RSPE_NOT_UNBINDING;
        // The one remaining reference is the table's. Anything more would leave a holder with a
        // pointer to a freed block.
        hubd_assert(r->ref_count == 1, r->ref_count, index, "unbound block still referenced");
        // The place is cleared before the block is freed, so the index can be bound again and a
        // repeated entry finds null.
        rc_->bound[index] = nullptr;
        free_element(POOL_RHCB, r);
    }
    rmi_response_hdr_t h;
    std::memcpy(&h, pkt, sizeof h);
    if (is_last(h)) compl_rsp(t);
    return 0;
}

constexpr pv_uint32_t kErrRsrcGone = 0x1000A, kErrNotSupported = 0x10015;

// The answers of start (0x4020) and stop (0x4021) monitoring: each entry
// completes its variable; those whose opposite command is now due get it.
// The head of an answer to one of the daemon's own commands on an
// instance: the tracked command, n entries of size bytes from first (the
// count at 44 after a value data block at 36, else at 36), the data block,
// and the instance the target names.
struct own_rsp {
    tracked t;
    pv_uint32_t n;
    const pv_uint8_t *data;
    pv_uint32_t data_len;
    rsrc_inst_t *ri;
};
int own_rsp_head(const packet &k, bool data_block, pv_uint32_t size, own_rsp *out) {
    *out = {};
    int rc = val_rsp(k, 0, &out->t);
    // Differs from handle_rsp, which quietly drops an untracked answer.
    if (rc != 0) return rc;  // the daemon's own command is never dropped
    const pv_uint32_t count_at = data_block ? 44 : 36;
    // Covers the count alone, or with a data block the 12 bytes that hold its offset, its length
    // and the count.
    if (!k.has(36, count_at - 36 + 4)) return RMPE_BOUNDS;
    out->n = k.u32(count_at);
    if (!k.has(count_at + 4, pv_uint64_t{size} * out->n)) return RMPE_BOUNDS;
    if (out->n == 0) return RSPE_EMPTY;
    // Without a data block the pointer stays null and the length 0, as set at the top.
    if (data_block && k.u32(36) != RMI_NO_OFFSET) {
        if (!k.has(k.u32(36), k.u32(40))) return RMPE_BOUNDS;
        out->data = k.p + k.u32(36);
        out->data_len = k.u32(40);
    }
    const tracked &t = out->t;
    out->ri = t.entry != nullptr ? static_cast<rsrc_inst_t *>(t.entry->rhcb->instance)
                                 : inst_class_instance(t.cls);
    // An instance must exist, since the entries are looked up in its tables of variables or cached
    // attributes.
    return out->ri == nullptr ? RSPE_NOT_REQUESTED : 0;
}

// Completes the starting or stopping of monitoring for the variables of one instance. A start
// entry has the id at 4 and the error at 20 of its 28 bytes; a stop entry has them at 0 and 4 of
// its 12.
int monitor_rsp(rsrc_mgr_ctrl_t *mgr, const pv_uint8_t *pkt, pv_uint32_t len, bool start) {
    packet k{pkt, len};
    own_rsp o;
    if (int rc = own_rsp_head(k, start, start ? 28 : 12, &o); rc != 0) return rc;
    const tracked &t = o.t;
    const pv_uint32_t n = o.n, first = start ? 48 : 40, size = start ? 28 : 12;
    const pv_uint8_t *data = o.data;
    const pv_uint32_t data_len = o.data_len;
    rsrc_inst_t *ri = o.ri;
    var_inst_t *again = nullptr;
    pv_uint32_t nagain = 0;
    std::vector<var_inst_t *> eval;
    for (pv_uint32_t i = 0; i < n; ++i) {
        pv_uint32_t e = first + size * i;
        pv_uint32_t id = k.u32(e + (start ? 4 : 0));
        pv_uint32_t err = error_at(k, e + (start ? 20 : 4));
        pv_uint32_t eid = err != RMI_NO_OFFSET ? k.u32(err) : 0;
        // A resource that has gone is accepted for a resource target but not for the class, and an
        // unsupported attribute is accepted for a start. Other errors are the manager's fault.
        bool tolerated =
            (eid == kErrRsrcGone && t.entry != nullptr) || (start && eid == kErrNotSupported);
        if (eid != 0 && !tolerated) return RSPE_ERROR;
        var_inst_t *v = id < ri->vars.size() ? ri->vars[id] : nullptr;
        if (v == nullptr) return RMPE_TYPE;
        int opposite = start ? inst_complete_monitor_var(v, mgr, k.u32(e), eid)
                             : inst_complete_stop_monitor_var(v, eid);
        if (start) inst_start_settled(v);
        // The wish changed while the command was under way, so the opposite command is due. The
        // variable is chained for it and takes no value from this answer.
        if (opposite == 1) {
            v->chain = again;
            again = v;
            ++nagain;
            continue;
        }
        if (!start) continue;
        if (eid == 0 && !(v->flags & VAR_NOT_SUPPORTED)) {
            // A quantum variable begins at 0 without a value from the manager, and that already
            // counts as present for waiting queries.
            if (v->def->file.variable_type == kVarQuantum) {
                v->value = v->raw = 0;
                v->flags &= static_cast<pv_uint16_t>(~VAR_AWAIT_VALUE);
                inst_value_present(v);
                eval.push_back(v);
            } else if (v->def->file.variable_type == kVarState) {
                // A state variable's first value comes in the entry itself, which is read from its
                // id onward and may point into the data block.
                if (int bad = do_dattr_obsv(ri, pkt + e + 4, data, data_len); bad != 0) return bad;
                eval.push_back(v);
            }
        } else {
            // No value will come: the queries waiting for it go on.
            v->flags &= static_cast<pv_uint16_t>(~VAR_AWAIT_VALUE);
            inst_value_present(v);
            eval.push_back(v);
        }
    }
    // Evaluated after the loop, when every variable of the packet has its new value or is known to
    // get none.
    inst_evaluate(eval);
    // One command covers all chained variables, after the whole packet was gone through.
    if (again != nullptr) {
        if (start)
            cmdu_stop_monitor(nagain, t.cls->head.class_id, again, 1);
        else
            cmdu_start_monitor(nagain, t.cls->head.class_id, again, 1);
    }
    rmi_response_hdr_t h;
    std::memcpy(&h, pkt, sizeof h);
    if (is_last(h)) compl_rsp(t);
    return 0;
}
int hubrsp_start_monitor(rsrc_mgr_ctrl_t *mgr, const pv_uint8_t *pkt, pv_uint32_t len) {
    return monitor_rsp(mgr, pkt, len, true);
}
int hubrsp_stop_monitor(rsrc_mgr_ctrl_t *mgr, const pv_uint8_t *pkt, pv_uint32_t len) {
    return monitor_rsp(mgr, pkt, len, false);
}

// Answers to the enables (0x401E) and disables (0x401F) of persistent
// attribute notification: each entry settles its cached attribute, and the
// attributes whose opposite command is now due get it.
int pattr_notify_rsp(const pv_uint8_t *pkt, pv_uint32_t len, bool enable) {
    packet k{pkt, len};
    // An enable entry has 24 bytes with its error at 16 and follows a data block header; a disable
    // entry has 12 bytes with its error at 4.
    const pv_uint32_t first = enable ? 48 : 40, size = enable ? 24 : 12, err_at = enable ? 16 : 4;
    own_rsp o;
    if (int rc = own_rsp_head(k, enable, size, &o); rc != 0) return rc;
    const tracked &t = o.t;
    const pv_uint32_t n = o.n;
    const pv_uint8_t *data = o.data;
    const pv_uint32_t data_len = o.data_len;
    rsrc_inst_t *ri = o.ri;
    std::vector<pv_uint32_t> again;
    for (pv_uint32_t i = 0; i < n; ++i) {
        pv_uint32_t e = first + size * i;
        pv_uint32_t id = k.u32(e);
        pv_uint32_t err = error_at(k, e + err_at);
        pv_uint32_t eid = err != RMI_NO_OFFSET ? k.u32(err) : 0;
        // A manager without change notification answers an enable with its
        // own error (the library's default does): the attribute is then
        // one whose caching failed, not a fault of the manager.
        bool tolerated = (eid == kErrRsrcGone && t.entry != nullptr) ||
                         (enable && (eid == kErrNotSupported || eid != kErrRsrcGone));
        // In effect an enable fails here just for a class reported as gone, and a disable for
        // anything but a gone resource.
        if (eid != 0 && !tolerated) return RSPE_ERROR;
        // The attribute must be cached and have this very command under way, so an unasked or
        // repeated entry is refused.
        cached_pattr_t *c = id < ri->pattrs.size() ? ri->pattrs[id] : nullptr;
        if (c == nullptr || !(c->flags & (enable ? PATTR_ENABLE_SENT : PATTR_DISABLE_SENT)))
            return RSPE_NOT_REQUESTED;
        if (enable) {
            // A result of 1 means that caching is no longer wanted and a disable is due, so the
            // value that came along is not stored.
            if (inst_complete_pattr_caching(ri, c, eid) == 1)
                again.push_back(id);
            else if (eid == 0)
                if (int bad = do_pattr_update(ri, c, pkt + e, data, data_len); bad != 0) return bad;
        } else if (inst_complete_stop_pattr_caching(ri, id, eid) == 1) {
            again.push_back(id);
        }
    }
    if (!again.empty()) {
        // The opposite of the command just answered. Re-enabled attributes are added to the
        // class's caching count: three of them raise it by 3.
        cmdu_enable_disable_pattr_notify(!enable, ri, again);
        if (!enable)
            road_class_of(t.cls->head.class_id)->caching += static_cast<pv_uint32_t>(again.size());
    }
    // With no caching left to wait for in the class, those waiting on it are woken.
    if (enable && road_class_of(t.cls->head.class_id)->caching == 0)
        sched_wakeup(t.cls, static_cast<sched_arg>(-1), 0);
    rmi_response_hdr_t h;
    std::memcpy(&h, pkt, sizeof h);
    if (is_last(h)) compl_rsp(t);
    return 0;
}
int hubrsp_enable_pattr_not(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    return pattr_notify_rsp(pkt, len, true);
}
int hubrsp_disable_pattr_not(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    return pattr_notify_rsp(pkt, len, false);
}

// Completes the binding of whole classes. This command has no ctb: group and index must be 0 and
// the target the manager itself, so neither val_rsp nor compl_rsp takes part.
int hubrsp_bind_rccp(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    packet k{pkt, len};
    if (!k.has(0, 40)) return RMPE_BOUNDS;
    rmi_response_hdr_t h;
    std::memcpy(&h, pkt, sizeof h);
    if (h.group_id != 0 || h.cmd_index != 0 || h.target.kind != RMI_TARGET_RMCP)
        return RSPE_BIND_FORM;
    pv_uint32_t n = k.u32(36);
    if (!k.has(40, pv_uint64_t{12} * n)) return RMPE_BOUNDS;
    if (n == 0) return RSPE_EMPTY;
    // The class ids are checked in a pass of their own, so an unknown class is refused before any
    // class has changed state.
    for (pv_uint32_t i = 0; i < n; ++i)
        if (class_rec(rd16(pkt, 40 + 12 * i)) == nullptr) return RSPE_BIND_CLASS;
    for (pv_uint32_t i = 0; i < n; ++i) {
        if (error_at(k, 40 + 12 * i + 4) != RMI_NO_OFFSET) return RSPE_ERROR;
        rsrc_class_ctrl_t *cls = class_rec(rd16(pkt, 40 + 12 * i));
        road_class *rc = road_class_of(cls->head.class_id);
        if (!(rc->flags & ROAD_RCCP_BIND_SENT)) return RSPE_NOT_REQUESTED;
        // Clearing the sent mark makes a second entry for the same class fail, and the bound mark
        // is set before the pending commands go out.
        rc->flags = static_cast<pv_uint16_t>((rc->flags & ~ROAD_RCCP_BIND_SENT) | ROAD_RCCP_BOUND);
        cmd_send_pending_to_RCCP(cls);
    }
    return 0;
}

// The answers of the match-set start (0x4023: an error or the handles of
// the match set) and stop (0x4024) of the events room.
int hubrsp_start_monitor_match(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    packet k{pkt, len};
    tracked t{};
    if (int rc = val_rsp(k, RMI_TARGET_RCCP, &t); rc != 0) return rc;
    if (!k.has(36, 12)) return RMPE_BOUNDS;
    pv_uint32_t err = error_at(k, 36), n = k.u32(44);
    if (!k.has(48, pv_uint64_t{sizeof(pv_resource_handle_t)} * n)) return RMPE_BOUNDS;
    if (err != RMI_NO_OFFSET && n != 0) return RSPE_COUNT;
    std::vector<pv_resource_handle_t> handles(n);
    if (n > 0) std::memcpy(handles.data(), pkt + 48, sizeof(pv_resource_handle_t) * n);
    // The class id in the low 13 bits must be the command's own class for each handle before the
    // set is passed on.
    for (const pv_resource_handle_t &h : handles)
        if ((h.header & 0x1FFF) != t.c->target_class) return RSPE_FOREIGN;
    // The callback may not be set, and the answer is then just booked. The handles belong to this
    // function, so the pointer is good for the length of the call.
    if (match_answer != nullptr && is_match_start(t.c))
        match_answer(t.c, handles.data(), n, err != RMI_NO_OFFSET ? 2 : 0);
    rmi_response_hdr_t h;
    std::memcpy(&h, pkt, sizeof h);
    if (is_last(h)) compl_rsp(t);
    return 0;
}
int hubrsp_stop_monitor_match(rsrc_mgr_ctrl_t *, const pv_uint8_t *pkt, pv_uint32_t len) {
    packet k{pkt, len};
    tracked t{};
    if (int rc = val_rsp(k, RMI_TARGET_RCCP, &t); rc != 0) return rc;
    pv_uint32_t err = error_at(k, 36);
    // A resource reported as gone is as good as stopped, so that error is accepted.
    if (err != RMI_NO_OFFSET && k.u32(err) != kErrRsrcGone) return RSPE_ERROR;
    rmi_response_hdr_t h;
    std::memcpy(&h, pkt, sizeof h);
    if (is_last(h)) compl_rsp(t);
    return 0;
}

using rsp_handler = int (*)(rsrc_mgr_ctrl_t *, const pv_uint8_t *, pv_uint32_t);
// The full code is kept in the row so that the lookup can compare it, not just the index made from
// it.
struct rsp_row {
    pv_uint16_t code;
    rsp_handler handler;
};
// Indexed by the code's low 12 bits; rows of commands the daemon does not
// send yet have no handler.
const rsp_row rsp_proc_funcs[37] = {
    {0xFFFF, nullptr},
    {0x4001, hubrsp_validate_hndls},
    {0x4002, hubrsp_bind_rccp},
    {0x4003, nullptr},
    {0x4004, nullptr},
    {0x4005, nullptr},
    {0x4006, hubrsp_enum_rsrc},
    {0x4007, hubrsp_enum_rsrc},
    {0x4008, nullptr},
    {0x4009, nullptr},
    {0x400A, nullptr},
    {0x400B, hubrsp_bind_rcp},
    {0x400C, hubrsp_unbind_rcp},
    {0x400D, hubrsp_define_rsrc},
    {0x400E, hubrsp_undefine_rsrc},
    {0x400F, hubrsp_refresh_cfg},
    {0x4010, nullptr},
    {0x4011, hubrsp_invoke_action},
    {0x4012, nullptr},
    {0x4013, hubrsp_get_attr},
    {0x4014, hubrsp_set_attr},
    {0x4015, hubrsp_online},
    {0x4016, hubrsp_offline},
    {0x4017, nullptr},
    {0x4018, nullptr},
    {0x4019, nullptr},
    {0x401A, nullptr},
    {0x401B, nullptr},
    {0x401C, nullptr},
    {0x401D, nullptr},
    {0x401E, hubrsp_enable_pattr_not},
    {0x401F, hubrsp_disable_pattr_not},
    {0x4020, hubrsp_start_monitor},
    {0x4021, hubrsp_stop_monitor},
    {0x4022, nullptr},
    {0x4023, hubrsp_start_monitor_match},
    {0x4024, hubrsp_stop_monitor_match},
};

}  // namespace

// Finds the handler by the response code and returns its result, 0 for a packet that was accepted
// or dropped.
int hub_process_response(rsrc_mgr_ctrl_t *mgr, const pv_uint8_t *pkt, pv_uint32_t length) {
    // The code is read at offset 4, so 8 bytes are enough here; val_rsp or the handler checks for
    // the full header.
    if (length < 8) return RMPE_BOUNDS;
    pv_uint16_t code = rd16(pkt, 4);
    if (!(code & 0x4000)) return RSPE_NOT_ASKED;
    pv_uint32_t row = code & 0xFFF;
    // The index uses 12 bits, so the whole code is compared as well: 0x5013 leads to the row of
    // 0x4013 and is refused. Row 0 holds 0xFFFF, which no code that leads there can equal.
    if (row >= 37 || rsp_proc_funcs[row].code != code || rsp_proc_funcs[row].handler == nullptr)
        return RSPE_NOT_ASKED;
    if (trc_on(TRC_CMDPROC))
        tr_record_printf_1(HUBD_TRC, "cmdproc: response 0x%04x from %s\n", code, mgr->head.rm_name);
    return rsp_proc_funcs[row].handler(mgr, pkt, length);
}
