// Receiving from peers (recv.h). The checks of check.cc have passed: the
// headers, lengths, command codes, handle entries' command indices and each
// response's trailer lie where they should. What is checked here is what
// only this node can tell: the class and handles of a command, an identity
// record's inside, and whether an answer still names something waiting.
#include "peers/recv.h"

#include <pv/hubcp_format.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "clients/identity.h"
#include "clients/secthread.h"
#include "events/events.h"
#include "road/road.h"

namespace {

constexpr pv_uint32_t kRegBit = 0x40000000;    // word 1 of a registration's answer
constexpr pv_uint32_t kEventBit = 0x20000000;  // word 1 of an event notification
constexpr pv_uint32_t kCtbFetchEnum = 0x10000;
constexpr pv_uint32_t kCtbFetching = 0x100;
constexpr pv_uint16_t kEntryPartly = 0x2;  // a handle entry: answers of its command came in
constexpr pv_uint32_t kNone = 0xFFFFFFFFu;

const rcv_event_calls kEvents = {reg_add_refresh_event_rsrc_list, reg_remove_from_event_rsrc_list,
                                 evgen_err_event_notify};
const rcv_event_calls *events = &kEvents;

bool traced() { return trc_on(TRC_PCI); }

void drop(const char *what, pv_uint32_t a, pv_uint32_t b) {
    if (traced()) tr_record_printf_1(HUBD_TRC, "pci: %s (%u, %u) dropped\n", what, a, b);
}

pv_uint32_t word(const unsigned char *r, pv_uint32_t i) {
    pv_uint32_t v;
    std::memcpy(&v, r + 4 * i, 4);
    return v;
}
void set_word(unsigned char *r, pv_uint32_t i, pv_uint32_t v) { std::memcpy(r + 4 * i, &v, 4); }

const rsrc_class_ctrl_t *loaded_class(pv_uint16_t id) {
    if (rsrc_class_ctrl_ptrs == nullptr || id > CDB_max_class_id) return nullptr;
    return rsrc_class_ctrl_ptrs[id];
}

// The ctb of an index and sequence number, or null.
ctb *ctb_of(pv_uint32_t index, pv_uint32_t sequence) {
    if (index > 0xFFFE) return nullptr;
    auto *c =
        static_cast<ctb *>(ptr_for_index(idxctrl_cmd_trkng_blk, static_cast<pv_uint16_t>(index)));
    return c != nullptr && c->sequence == sequence ? c : nullptr;
}

// An identity record as the security thread makes them: kind 1, its text
// NUL-ended inside it, the host part inside the text. The access check
// reads it as such.
bool sound_identity(const unsigned char *p, pv_uint32_t length) {
    if (length < sizeof(identity_rec)) return false;
    identity_rec h;
    std::memcpy(&h, p, sizeof h);
    if (h.size != length || h.kind != 1 || h.text_length == 0) return false;
    if (h.text_length > length - sizeof h || h.host_offset >= h.text_length) return false;
    const auto *text = reinterpret_cast<const char *>(p + sizeof h);
    return text[h.text_length - 1] == '\0' &&
           std::memchr(text, '\0', h.text_length) == text + h.text_length - 1;
}

// A dynamic query's record (the daemon's, commands/format.cc): code word,
// token, kind, the offset of its needed map, the ids, then the map, which
// must be as wide as the class's attributes of the kind.
bool sound_query(const unsigned char *p, pv_uint32_t length, const rsrc_class_ctrl_t *k,
                 bool class_cmd) {
    if (length < 24) return false;
    pv_uint32_t count = word(p, 5), map = word(p, 4);
    if (count == 0 || count > (length - 24) / 4 || map != 24 + 4 * count) return false;
    const std::vector<cdb_dattr> &attrs = class_cmd ? k->class_dattrs : k->rsrc_dattrs;
    pv_uint32_t bits = static_cast<pv_uint32_t>(attrs.size());
    for (const cdb_dattr &a : attrs) bits = std::max(bits, a.file.attribute_id + 1);
    if (map + 4 * ((bits + 31) / 32) > length) return false;
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = word(p, 6 + i);
        bool known = false;
        for (const cdb_dattr &a : attrs) known = known || a.file.attribute_id == id;
        if (!known) return false;
    }
    return true;
}

// Hands a response of length bytes to a client session (a copy into its
// response in build) and frees r.
void forward(lccb *s, unsigned char *r, pv_uint32_t length) {
    void *to = mcp_get_next_rsp_buf(s, length, 1);
    std::memcpy(to, r, length);
    std::free(r);
}

// The trailer of a response cut off: word 0 its offset, word 13 none.
pv_uint32_t cut_trailer(unsigned char *r) {
    pv_uint32_t at = word(r, kRspTrailerWord);
    set_word(r, 0, at);
    set_word(r, kRspTrailerWord, kNone);
    return at;
}

int enumerate_error_kind(pv_uint32_t error) {
    if (error == 0) return 0;
    if (error >= kErrRmNotAvailable && error <= kErrRmEndedNoRsp) return 1;
    if (error == kErrNoAccess) return 3;
    return 2;
}

void event_notification(unsigned char *r, const peer_rsp_trailer &t) {
    ctb *x = ctb_of(word(r, 4), t.msg_sequence);
    if (x == nullptr || x->kind != CTB_KIND_REGISTER || x->cmd_buf == nullptr) {
        drop("event for no registration", word(r, 4), t.msg_sequence);
        std::free(r);
        return;
    }
    auto *s = static_cast<lccb *>(x->session);
    if (s == nullptr || s->socket < 0) {
        std::free(r);
        return;
    }
    set_word(r, 4, reg_cmd_of(x).reg_id());
    forward(s, r, cut_trailer(r));
}

// A registration's answer from a peer only acknowledges it.
void registration_ack(smb *s, ctb *c, unsigned char *r) {
    if (!(word(r, 1) & kRegBit) || (s->flags & SMB_ANSWERED)) {
        drop("registration answer out of turn", s->index, s->sequence);
        std::free(r);
        return;
    }
    std::free(r);
    s->flags |= SMB_ANSWERED;
    if (c->outstanding > 0) --c->outstanding;
    if (c->outstanding == 0) {
        free_smbs(c);
        free_ctb_check(c);
    }
}

void command_answer(smb *s, ctb *c, unsigned char *r, const peer_rsp_trailer &t) {
    pv_uint32_t i = word(r, 2);
    auto *hl = static_cast<rhcl *>(s->handles);
    bool internal = (c->flags & CTB_INTERNAL) != 0;
    if (i >= c->commands || (internal && !(c->flags & kCtbFetchEnum)) ||
        (hl != nullptr && t.target_index >= hl->count)) {
        drop("answer that fits no command", s->index, i);
        std::free(r);
        return;
    }
    // A command already given its last answer is answered again: counting
    // it twice would free the ctb while other nodes' answers are due.
    if ((s->flags & SMB_ANSWERED) ||
        (hl == nullptr ? i < s->commands_answered
                       : i < rhcl_cmd_index(hl->entry[t.target_index]))) {
        drop("answer of a command already answered", s->index, i);
        std::free(r);
        return;
    }
    lccb *session = internal ? nullptr : static_cast<lccb *>(c->session);
    if (internal) {
        // The enumeration of a handle fetch: its handles from byte 84.
        pv_uint32_t count = word(r, 20), end = word(r, kRspTrailerWord);
        if (end < 84 || count > (end - 84) / sizeof(pv_resource_handle_t)) {
            drop("enumeration answer with handles beyond it", s->index, count);
            std::free(r);
            return;
        }
        std::vector<pv_resource_handle_t> handles(count);
        if (count > 0) std::memcpy(handles.data(), r + 84, count * sizeof(pv_resource_handle_t));
        int kind = enumerate_error_kind(word(r, 8));
        std::free(r);
        r = nullptr;
        cmd_enumerate_rsp(c, handles.data(), count, kind);
    } else if (session == nullptr) {
        std::free(r);
        r = nullptr;
    } else {
        set_word(r, 2, c->cmd[i].token);
        set_word(r, 3, word(r, 3) & ~HUBCP_RSP_FLAG_LAST);
    }
    bool last = (t.flags & PEER_TRAILER_LAST) != 0;
    if (hl == nullptr) {
        if (last) {
            ++s->commands_answered;
            s->flags &= static_cast<pv_uint16_t>(~SMB_PARTLY);
            if (s->commands_answered >= c->commands) s->flags |= SMB_ANSWERED;
        } else {
            s->flags |= SMB_PARTLY;
        }
    } else {
        rhcl_entry &e = hl->entry[t.target_index];
        pv_uint16_t flags = rhcl_entry_flags(e);
        if (last)
            rhcl_set_entry(e, static_cast<pv_uint16_t>(rhcl_cmd_index(e) + 1),
                           static_cast<pv_uint16_t>(flags & ~kEntryPartly));
        else
            rhcl_set_entry(e, rhcl_cmd_index(e), static_cast<pv_uint16_t>(flags | kEntryPartly));
    }
    bool free_it = false;
    if (last) {
        ctb_cmd &cmd = c->cmd[i];
        if (cmd.expected > 0) --cmd.expected;
        if (r != nullptr && cmd.expected == 0 && !(c->flags & (kCtbFetching | CTB_INTERNAL)))
            set_word(r, 3, word(r, 3) | HUBCP_RSP_FLAG_LAST);
        if (c->outstanding > 0) --c->outstanding;
        free_it = c->outstanding == 0;
    }
    if (r != nullptr) forward(session, r, cut_trailer(r));
    if (free_it) release_ctb(c);
}

}  // namespace

void parse_response(int node, unsigned char *r, pv_uint32_t length) {
    // check.cc put the trailer at the end of every response.
    peer_rsp_trailer t;
    std::memcpy(&t, r + length - sizeof t, sizeof t);
    if (word(r, 1) & kEventBit) {
        event_notification(r, t);
        return;
    }
    auto *s = t.msg_index > 0xFFFE
                  ? nullptr
                  : static_cast<smb *>(
                        ptr_for_index(idxctrl_send_msg_blk, static_cast<pv_uint16_t>(t.msg_index)));
    // A block answered as unreachable has sequence 0: its late answers
    // find nothing.
    if (s == nullptr || s->sequence == 0 || s->sequence != t.msg_sequence || s->cmd == nullptr ||
        (s->flags & SMB_RESPONSE) || s->node != node) {
        drop("answer for no send block", t.msg_index, t.msg_sequence);
        std::free(r);
        return;
    }
    ctb *c = s->cmd;
    switch (c->kind) {
        case CTB_KIND_REGISTER:
            registration_ack(s, c, r);
            return;
        case CTB_KIND_QUERY_D:
        case CTB_KIND_RM_CMDGRP:
            command_answer(s, c, r, t);
            return;
        default:
            std::free(r);
            return;
    }
}

void rcv_response(lccb *peer) {
    peer_msg_view v;
    bool read = pci_read_message(static_cast<xcb *>(peer->msg_buf), &v);
    pci_free_message(peer);
    if (read) {
        // check.cc walked the same records: each prefix and body lies
        // inside the data.
        size_t at = 0;
        while (at + sizeof(peer_rsp_prefix) <= v.data.size()) {
            peer_rsp_prefix p;
            std::memcpy(&p, v.data.data() + at, sizeof p);
            at += sizeof p;
            auto *r = static_cast<unsigned char *>(hubd_malloc(p.length));
            std::memcpy(r, v.data.data() + at, p.length);
            at += p.length;
            parse_response(peer->node_number, r, p.length);
        }
    }
    mcp_complete_response_queue();
}

// ---- Commands ----

namespace {

// A command message this node keeps no ctb for is still answered, so that
// the requesting node does not wait for it until this node leaves: each
// command, for each handle sent with it, gets the limit error by the class
// error routines, through a block of the message's own outside the full
// table; a registration gets its acknowledgement. The other kinds answer
// nothing to their sender and are dropped with a trace.
void refuse_direct(lccb *peer, const peer_cmd_hdr &h, const peer_msg_view &v,
                   const unsigned char *locale, const unsigned char *codes,
                   const std::vector<std::vector<peer_handle_entry>> &entries, const char *table,
                   pv_uint32_t bound, pv_uint32_t asked) {
    drop(table, bound, asked);
    bool answered_kind = h.ctb_kind == CTB_KIND_REGISTER || h.ctb_kind == CTB_KIND_QUERY_D ||
                         h.ctb_kind == CTB_KIND_RM_CMDGRP;
    pv_uint32_t n = h.command_count;
    if (!answered_kind || n == 0) return;
    std::vector<unsigned char> loc(locale, locale + h.locale_length);
    const char *name = nullptr;
    if (pv_pmsg_get_locale_1(reinterpret_cast<const pv_pmsg_locale_info_t *>(loc.data()),
                             h.locale_length, LC_MESSAGES, &name) != 0)
        name = nullptr;
    ced *d = mcp_make_ced(name, kMsgInternalError, "iis", static_cast<int>(bound),
                          static_cast<int>(asked), table);
    std::vector<unsigned char> block(sizeof(ctb) + n * sizeof(ctb_cmd), 0);
    auto *t = reinterpret_cast<ctb *>(block.data());
    t->session = peer;
    t->kind = h.ctb_kind;
    t->target_class = h.class_id;
    t->peer_id[0] = v.index;
    t->peer_id[1] = v.sequence;
    t->commands = static_cast<pv_uint16_t>(n);
    for (pv_uint32_t i = 0; i < n; ++i) {
        std::memcpy(&t->cmd[i].code, codes + 2 * i, 2);
        t->cmd[i].token = i;
    }
    if (h.ctb_kind == CTB_KIND_REGISTER) {
        auto *rsp = static_cast<unsigned char *>(mcprsp_d_common(
            {peer, {v.index, v.sequence}}, cmd_vgf_funcs[t->cmd[0].code % kCmdCodes].code_word, 0,
            1, 56, kErrDaemonLimit, nullptr, d, 1, 0));
        set_word(rsp, 3, HUBCP_RSP_FLAG_LAST);
    } else {
        auto answer = [&](pv_uint32_t i, const pv_resource_handle_t *rh, pv_uint32_t target) {
            const cmd_vgf_row &r = cmd_vgf_funcs[t->cmd[i].code % kCmdCodes];
            // A code that would not take this target here either (the
            // message disagrees with itself) is left unanswered.
            bool per_handle = r.class_error == mcpgce_online || r.class_error == mcpgce_offline ||
                              r.class_error == mcpgce_val_rsrc_handles;
            bool no_handle =
                r.class_error == mcpgce_enumerate || r.class_error == mcpgce_define_rsrc;
            if (r.class_error == nullptr || (rh == nullptr && per_handle) ||
                (rh != nullptr && no_handle))
                return;
            auto *rsp = static_cast<unsigned char *>(r.class_error(
                t, static_cast<int>(i), n, rh, kErrDaemonLimit, nullptr, d, 1, target));
            set_word(rsp, 3, HUBCP_RSP_FLAG_LAST);
        };
        bool handles = false;
        for (const auto &list : entries) handles = handles || !list.empty();
        if (!handles) {
            for (pv_uint32_t i = 0; i < n; ++i) answer(i, nullptr, 0);
        } else {
            // Each handle's commands from its own on, named by the handle's
            // place in what the peer sent, in command order per handle.
            std::vector<const peer_handle_entry *> all;
            for (const auto &list : entries)
                for (const peer_handle_entry &e : list) all.push_back(&e);
            for (pv_uint32_t i = 0; i < n; ++i)
                for (size_t j = 0; j < all.size(); ++j)
                    if (all[j]->command_index <= i)
                        answer(i, &all[j]->handle, static_cast<pv_uint32_t>(j));
        }
    }
    std::free(d);
    mcp_complete_response_queue();
}

}  // namespace

ctb *rcv_assemble_direct(lccb *peer) {
    peer_msg_view v;
    if (!pci_read_message(static_cast<xcb *>(peer->msg_buf), &v)) return nullptr;
    peer_cmd_hdr h;
    std::memcpy(&h, v.data.data(), sizeof h);
    const unsigned char *locale = v.data.data() + kPeerHdrSize;
    const unsigned char *identity = locale + h.locale_length;
    const unsigned char *codes = identity + h.identity_length;
    const unsigned char *packet = codes + h.codes_length;
    const rsrc_class_ctrl_t *k = loaded_class(h.class_id);
    if (k == nullptr) {
        drop("command for a class not loaded", h.class_id, v.sequence);
        return nullptr;
    }
    if (h.locale_length < sizeof(pv_pmsg_locale_info_t) ||
        (h.identity_length != 0 && !sound_identity(identity, h.identity_length))) {
        drop("command with a bad locale or identity", h.locale_length, h.identity_length);
        return nullptr;
    }
    bool class_cmd = (h.flags & PEER_CMD_CLASS) != 0;
    if (h.ctb_kind == CTB_KIND_QUERY_D && !sound_query(packet, h.packet_length, k, class_cmd)) {
        drop("dynamic query record out of bounds", h.class_id, h.packet_length);
        return nullptr;
    }
    // Every handle names a resource of the command's class.
    std::vector<std::vector<peer_handle_entry>> entries;
    for (const peer_msg_view::packet &p : v.packets) {
        std::vector<peer_handle_entry> list(p.entry_count);
        if (p.entry_count > 0)
            std::memcpy(list.data(), p.entries, p.entry_count * sizeof(peer_handle_entry));
        for (const peer_handle_entry &e : list)
            if ((e.handle.header & 0x1FFF) != h.class_id) {
                drop("handle of another class", e.handle.header & 0x1FFF, h.class_id);
                return nullptr;
            }
        entries.push_back(std::move(list));
    }
    // A peer holds at most its cap of the tracking table, drawn on the
    // part that root's local sessions and the daemon's own commands leave.
    ctb_bound full = mcp_ctb_room(peer);
    ctb *c = full.table == nullptr
                 ? alloc_ctb(static_cast<int>(h.command_count), locale, h.locale_length,
                             h.identity_length != 0 ? identity : nullptr, 0)
                 : nullptr;
    if (c == nullptr) {
        if (full.table == nullptr) full = {"ctb table", kCtbTableSlots, ctbs_in_use()};
        refuse_direct(peer, h, v, locale, codes, entries, full.table, full.bound, full.asked);
        return nullptr;
    }
    ctb_hold(c, session_identity(peer));
    c->session = peer;
    mcp_link_ctb(h.ctb_kind == CTB_KIND_REGISTER ? &peer->reg_groups : &peer->other_groups, c);
    c->kind = h.ctb_kind;
    c->target_class = h.class_id;
    c->peer_group = peer->node_number;
    c->flags |= k->head.properties & CTB_MTYPE_MASK;
    if (class_cmd) c->flags |= CTB_CLASS_CMD;
    // Every answer's trailer names the requester's send block.
    c->peer_id[0] = v.index;
    c->peer_id[1] = v.sequence;
    pv_uint32_t n = h.command_count;
    for (pv_uint32_t i = 0; i < n; ++i) {
        std::memcpy(&c->cmd[i].code, codes + 2 * i, 2);
        if (h.ctb_kind == CTB_KIND_QUERY_D || h.ctb_kind == CTB_KIND_RM_CMDGRP) c->cmd[i].token = i;
    }
    if ((h.ctb_kind == CTB_KIND_QUERY_D || h.ctb_kind == CTB_KIND_RM_CMDGRP) && class_cmd) {
        // One response of the class per command.
        c->outstanding = n;
        for (pv_uint32_t i = 0; i < n; ++i) c->cmd[i].expected = 1;
    } else if (h.ctb_kind == CTB_KIND_SAMI_START || h.ctb_kind == CTB_KIND_SAMI_STOP) {
        c->outstanding = n;
    }
    // The command packet, kept after writing, with room for the target
    // list that direct completion appends.
    xcb *x = alloc_xcb(nullptr, 2, static_cast<int>(h.packet_length), 0);
    x->kind = XCB_CMDLIST;
    x->flags = XCB_KEEP;
    x->owner = c;
    std::memcpy(x->entry[0].data, packet, h.packet_length);
    x->entry[0].length = h.packet_length;
    x->used = 1;
    x->total_length = h.packet_length;
    c->cmd_buf = x;
    // A query answers with its record's token: the command's index here.
    if (h.ctb_kind == CTB_KIND_QUERY_D)
        set_word(static_cast<unsigned char *>(x->entry[0].data), 2, 0);
    for (const std::vector<peer_handle_entry> &list : entries)
        cmdu_assign_rhs_from_peer(c, list.data(), static_cast<pv_uint32_t>(list.size()));
    c->flags |= CTB_FROM_PEER | CTB_LOCAL_ONLY;
    if (h.ctb_kind == CTB_KIND_REGISTER) c->flags |= CTB_PREP_DUE;
    // What routing and local processing could not carry is refused as a
    // client's group would be.
    bool carried = h.ctb_kind == CTB_KIND_SAMI_START || h.ctb_kind == CTB_KIND_SAMI_STOP ||
                           h.ctb_kind == CTB_KIND_PUNREG
                       ? n == 1 && road_has_event_step() != 0
                       : road_accepts(c) != 0;
    // A dynamic query asks the class or the resources the peer sent.
    if (h.ctb_kind == CTB_KIND_QUERY_D && !class_cmd && c->local_targets == nullptr)
        carried = false;
    if (!carried) {
        drop("command this node does not carry", h.ctb_kind, c->cmd[0].code);
        c->outstanding = 0;
        free_ctb_check(c);
        return nullptr;
    }
    mcp_queue_for_routing(c);
    return c;
}

void rcv_command(lccb *peer) {
    // The kind is in the command header, which packet 1 carries whole
    // when the message came from a daemon of this system.
    auto *m = static_cast<xcb *>(peer->msg_buf);
    peer_cmd_hdr h{};
    if (m != nullptr && m->used > 0) {
        const auto *p = static_cast<const unsigned char *>(m->entry[0].data);
        peer_pkt_hdr ph;
        std::memcpy(&ph, p, sizeof ph);
        if (ph.data_length >= sizeof h) std::memcpy(&h, p + kPeerHdrSize, sizeof h);
    }
    switch (h.ctb_kind) {
        case CTB_KIND_REGISTER:
        case CTB_KIND_QUERY_D:
        case CTB_KIND_RM_CMDGRP:
        case CTB_KIND_SAMI_START:
        case CTB_KIND_SAMI_STOP:
        case CTB_KIND_UNREG:
        case CTB_KIND_PUNREG:
            rcv_assemble_direct(peer);
            break;
        default:
            break;  // definition queries, multi-commands, validations: never sent to peers
    }
    pci_free_message(peer);
}

// ---- Match-set answers ----

namespace {

// The view's packets point into the message, which the caller frees.
void sami_answer(const peer_msg_view &v, int node) {
    if (v.data.size() < sizeof(peer_sami_rec)) return;
    peer_sami_rec rec;
    std::memcpy(&rec, v.data.data(), sizeof rec);
    ctb *x = ctb_of(rec.reg_index, rec.reg_sequence);
    if (x == nullptr || !(x->flags & CTB_EVENT_REG) || x->kind != CTB_KIND_REGISTER) {
        drop("match-set answer for no registration", rec.reg_index, rec.reg_sequence);
        return;
    }
    if (rec.outcome == SAMI_OK) {
        std::vector<std::vector<pv_resource_handle_t>> lists;
        for (const peer_msg_view::packet &p : v.packets) {
            std::vector<pv_resource_handle_t> list(p.entry_count);
            if (p.entry_count > 0)
                std::memcpy(list.data(), p.entries, p.entry_count * sizeof(pv_resource_handle_t));
            for (const pv_resource_handle_t &h : list)
                if ((h.header & 0x1FFF) != x->target_class) {
                    drop("match-set handle of another class", h.header & 0x1FFF, x->target_class);
                    return;
                }
            lists.push_back(std::move(list));
        }
        for (size_t i = 0; i < lists.size(); ++i) {
            auto n = static_cast<pv_uint32_t>(lists[i].size());
            if (rec.change == SAMI_REMOVED) {
                if (n > 0) events->remove(x, lists[i].data(), n);
                continue;
            }
            int mode = (i == 0 ? 1 : 0) | (i + 1 == lists.size() ? 2 : 0);
            events->add_refresh(x, lists[i].data(), n, static_cast<int>(rec.change), mode,
                                static_cast<pv_uint32_t>(node));
        }
    } else {
        // The text lies at offset 48 of the one packet, NUL-ended (check.cc).
        const char *text =
            reinterpret_cast<const char *>(v.packets.front().bytes + kSamiEntryOffset);
        pv_uint32_t error = 0x40010;
        int msg = 135;                                                   // 2610-418
        if (rec.outcome == SAMI_RM_ENDED) error = 0x4000D, msg = 129;    // 2610-412
        if (rec.outcome == SAMI_ENUM_ERROR) error = 0x4000E, msg = 130;  // 2610-413
        evgen_take_time();  // made outside an evaluation: its own time stamp
        events->error_event(x, &invalid_resource_handle, error, msg, nullptr,
                            text[0] != '\0' ? text : nullptr);
        mcp_complete_response_queue();
    }
}

}  // namespace

void rcv_sami_response(lccb *peer) {
    peer_msg_view v;
    if (pci_read_message(static_cast<xcb *>(peer->msg_buf), &v)) sami_answer(v, peer->node_number);
    pci_free_message(peer);
}

void rcv_set_event_calls(const rcv_event_calls *calls) {
    events = calls != nullptr ? calls : &kEvents;
}

const peer_receivers kPeerReceivers = {rcv_command, rcv_response, rcv_sami_response};
