// The checks a complete peer message passes before any room reads it: a
// daemon of this system never sends what fails them, so whatever does is
// dropped with a trace record, never fatal.
#include <pv/hubcp_format.h>
#include <pv/rm_format.h>

#include <cstring>

#include "peers/proto.h"
#include "road/road.h"

namespace {

// Joins the packets of one complete peer message into a single view, then tests that view before
// its contents are used. pci_read_message has to succeed first: it gathers the data of all packets
// and leaves at least one packet in the view, which the later checks count on. pci_check_message
// then picks the check by message kind. A check gives 0 for a message it accepts and otherwise a
// PEER_BAD_ code for the first rule broken, and it tests lengths before it reads what they cover.
pv_uint32_t word_at(const unsigned char *p, size_t at) {
    pv_uint32_t v;
    std::memcpy(&v, p + at, 4);
    return v;
}

bool known_class(pv_uint16_t id) {
    // Passes even while no class table is loaded. A plain id needs a table, an id within its
    // bounds and a filled slot, tested in that order because each test guards the next.
    if (id == 0x1FFF) return true;  // every class
    return rsrc_class_ctrl_ptrs != nullptr && id <= CDB_max_class_id &&
           rsrc_class_ctrl_ptrs[id] != nullptr;
}

bool peer_kind(pv_uint8_t k) {
    return k == CTB_KIND_REGISTER || k == CTB_KIND_QUERY_D || k == CTB_KIND_RM_CMDGRP ||
           k == CTB_KIND_SAMI_START || k == CTB_KIND_SAMI_STOP || k == CTB_KIND_UNREG ||
           k == CTB_KIND_PUNREG;
}

bool known_code(pv_uint8_t kind, pv_uint16_t code) {
    if (code < kCmdCodes) return cmd_vgf_funcs[code].code_word != 0xFFFFFFFFu;
    // The match-set commands of the events room are manager commands.
    return (kind == CTB_KIND_SAMI_START && code == RMI_CMD_START_MATCH_SET) ||
           (kind == CTB_KIND_SAMI_STOP && code == RMI_CMD_STOP_MATCH_SET);
}

}  // namespace

bool pci_read_message(const xcb *m, peer_msg_view *out) {
    *out = peer_msg_view{};
    if (m == nullptr || m->used == 0) return false;
    for (int i = 0; i < m->used; ++i) {
        const auto *p = static_cast<const unsigned char *>(m->entry[i].data);
        pv_uint32_t length = m->entry[i].length;
        if (p == nullptr || length < kPeerHdrSize) return false;
        peer_pkt_hdr h;
        std::memcpy(&h, p, sizeof h);
        // The first packet sets kind, sequence and index for the whole message; of these, later
        // packets are only held to the kind.
        if (i == 0) {
            out->kind = h.kind;
            out->sequence = h.sequence;
            out->index = h.index;
        } else if (h.kind != out->kind) {
            return false;
        }
        // The packet's header was checked on arrival: its data and entries lie inside it.
        out->data.insert(out->data.end(), p + kPeerHdrSize, p + kPeerHdrSize + h.data_length);
        // The data was copied, but these pointers lead into the buffers of m, so the view's
        // packets must not be used after those are freed.
        out->packets.push_back(
            {p, length, h.entry_count != 0 ? p + h.entry_offset : nullptr, h.entry_count});
    }
    return true;
}

int pci_check_command(const peer_msg_view &v) {
    if (v.data.size() < sizeof(peer_cmd_hdr)) return PEER_BAD_LENGTH;
    peer_cmd_hdr h;
    std::memcpy(&h, v.data.data(), sizeof h);
    if (h.header_length != kPeerHdrSize || h.four != 4 || h.zero != 0) return PEER_BAD_HEADER;
    if (!peer_kind(h.ctb_kind)) return PEER_BAD_KIND;
    if (!known_class(h.class_id)) return PEER_BAD_CLASS;
    if (h.command_count == 0 || h.command_count > kGroupCommandsMax) return PEER_BAD_LENGTH;
    // Two bytes a code, rounded up to a multiple of 8: 5 commands take 10 bytes, and (10 + 7) & ~7
    // gives 16.
    if (h.codes_length != ((2 * h.command_count + 7u) & ~7u) || h.packet_length % 8 != 0 ||
        h.packet_length < 8)
        return PEER_BAD_LENGTH;
    // Summed in 64 bits so that large lengths cannot wrap round to a matching total. Once it
    // matches, the reads through at and pkt below stay inside the data.
    pv_uint64_t total = pv_uint64_t{kPeerHdrSize} + h.locale_length + h.identity_length +
                        h.codes_length + h.packet_length;
    if (total != v.data.size()) return PEER_BAD_LENGTH;
    const unsigned char *at = v.data.data() + kPeerHdrSize + h.locale_length;
    if (h.identity_length != 0 && (h.identity_length < 8 || word_at(at, 0) != h.identity_length))
        return PEER_BAD_LENGTH;
    at += h.identity_length;
    for (pv_uint32_t i = 0; i < h.command_count; ++i) {
        pv_uint16_t code;
        std::memcpy(&code, at + 2 * i, 2);
        if (!known_code(h.ctb_kind, code)) return PEER_BAD_CODE;
    }
    const unsigned char *pkt = at + h.codes_length;
    pv_uint32_t w0 = word_at(pkt, 0);
    // For CTB_KIND_RM_CMDGRP the low 24 bits of the first word must equal the packet length; for
    // the other kinds the word may be smaller, such as 40 in a packet of 48.
    if (h.ctb_kind == CTB_KIND_RM_CMDGRP ? (w0 & 0xFFFFFF) != h.packet_length
                                         : w0 > h.packet_length)
        return PEER_BAD_LENGTH;
    pv_uint64_t entries = 0;
    for (const peer_msg_view::packet &p : v.packets) {
        entries += p.entry_count;
        for (pv_uint32_t k = 0; k < p.entry_count; ++k) {
            peer_handle_entry e;
            std::memcpy(&e, p.entries + k * sizeof e, sizeof e);
            if (e.command_index >= h.command_count) return PEER_BAD_ENTRY;
        }
    }
    // Every entry counts once for each command: 10 entries under 3 commands make 30 towards
    // kPeerAnswersMax.
    if (entries > kPeerHandlesMax || entries * h.command_count > kPeerAnswersMax)
        return PEER_BAD_ENTRY;
    return 0;
}

int pci_check_response(const unsigned char *r, pv_uint32_t length) {
    // The minimum length also keeps the subtraction in the trailer test from wrapping below zero.
    if (length < sizeof(hubcp_rsp_hdr_t) + sizeof(peer_rsp_trailer) || length % 4 != 0)
        return PEER_BAD_LENGTH;
    if (word_at(r, 0) != length) return PEER_BAD_LENGTH;
    pv_uint32_t t = word_at(r, 4 * kRspTrailerWord);
    // The trailer ends the response.
    if (t != length - sizeof(peer_rsp_trailer)) return PEER_BAD_TRAILER;
    return 0;
}

int pci_check_responses(const peer_msg_view &v) {
    size_t at = 0, n = v.data.size();
    if (n == 0) return PEER_BAD_LENGTH;
    // Responses lie back to back, each behind its prefix, and may cross packet borders because the
    // data is already joined. Since at never passes n, n - at cannot wrap.
    while (at < n) {
        if (n - at < sizeof(peer_rsp_prefix)) return PEER_BAD_LENGTH;
        peer_rsp_prefix p;
        std::memcpy(&p, v.data.data() + at, sizeof p);
        at += sizeof p;
        if (p.zero != 0 || p.length > n - at) return PEER_BAD_LENGTH;
        if (int rc = pci_check_response(v.data.data() + at, p.length)) return rc;
        at += p.length;
    }
    return 0;
}

int pci_check_sami(const peer_msg_view &v) {
    const peer_msg_view::packet &first = v.packets.front();
    peer_pkt_hdr h;
    std::memcpy(&h, first.bytes, sizeof h);
    if (h.data_length != sizeof(peer_sami_rec)) return PEER_BAD_LENGTH;
    peer_sami_rec r;
    std::memcpy(&r, v.data.data(), sizeof r);
    if (r.outcome > SAMI_NO_ACCESS) return PEER_BAD_HEADER;
    if (r.outcome == SAMI_OK) {
        if (r.change < SAMI_ADDED || r.change > SAMI_REMOVED) return PEER_BAD_HEADER;
        // Further packets of a good outcome may bring entries but no data of their own.
        return v.data.size() == sizeof r ? 0 : PEER_BAD_LENGTH;
    }
    // An error: one packet, its text terminated inside it.
    if (v.packets.size() != 1 || first.entry_count != 0 || first.length <= kSamiEntryOffset)
        return PEER_BAD_LENGTH;
    const void *end =
        std::memchr(first.bytes + kSamiEntryOffset, 0, first.length - kSamiEntryOffset);
    return end != nullptr ? 0 : PEER_BAD_TRAILER;
}

int pci_check_message(const peer_msg_view &v) {
    switch (v.kind) {
        case PEER_KIND_COMMAND:
            return pci_check_command(v);
        case PEER_KIND_RESPONSE:
            return pci_check_responses(v);
        case PEER_KIND_SAMI:
            return pci_check_sami(v);
        default:
            return PEER_BAD_KIND;
    }
}
