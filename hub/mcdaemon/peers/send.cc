// Sending command groups to peers: one command message per ctb and routing
// pass, shared by the send blocks of every destination node; a node that
// is not a member gets a send block without packets, which
// pci_send_to_node answers with 2610-406.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/nlm.h"
#include "peers/proto.h"
#include "road/road.h"

struct peer_message {
    pv_uint32_t refs;  // the formatter's and one per send block
    pv_uint32_t length;
    alignas(8) unsigned char bytes[];
};

namespace {

pv_uint32_t round8(pv_uint32_t n) { return (n + 7u) & ~7u; }
pv_uint32_t word_at(const void *p, size_t at) {
    pv_uint32_t v;
    std::memcpy(&v, static_cast<const unsigned char *>(p) + at, 4);
    return v;
}
void put_word(void *p, size_t at, pv_uint32_t v) {
    std::memcpy(static_cast<unsigned char *>(p) + at, &v, 4);
}

xcb *new_cmd_packet(smb *s, xcb **last) {
    xcb *p = pci_new_packet(s, last, PEER_KIND_COMMAND, 0);
    p->used = 3;  // header, slice of the message, entries (borrowed)
    return p;
}

xcb *last_packet(smb *s) {
    xcb *p = s->messages;
    while (p != nullptr && p->next != nullptr) p = p->next;
    return p;
}

}  // namespace

const unsigned char *pci_message_bytes(const peer_message *m, pv_uint32_t *length) {
    *length = m->length;
    return m->bytes;
}

void pci_release_message(peer_message *m) {
    if (m != nullptr && --m->refs == 0) std::free(m);
}

peer_message *cmd_fmt_sm_command(ctb *c) {
    pv_uint32_t locale = c->locale_info_len;
    pv_uint32_t identity = c->identity != nullptr ? word_at(c->identity, 0) : 0;
    pv_uint32_t codes = round8(2u * c->commands);
    xcb *x = c->cmd_buf;
    hubd_assert(x != nullptr && x->used > 0, c->index, c->kind, "ctb without commands");
    int slots = 1;
    pv_uint32_t packet = 0;
    if (c->kind == CTB_KIND_RM_CMDGRP) {
        packet = word_at(x->entry[0].data, 0) & 0xFFFFFF;
        slots = x->used;
        // A target list appended for the local manager stays here.
        if (x->used == x->allocated && x->used > 1) {
            --slots;
            packet -= x->entry[slots].length;
        }
    } else {
        hubd_assert(c->commands == 1, c->index, c->commands, "peer command of several commands");
        packet = x->entry[0].length;
    }
    hubd_assert(packet % 8 == 0, packet, c->index, "command packet length");
    pv_uint32_t total = kPeerHdrSize + locale + identity + codes + packet;
    auto *m = static_cast<peer_message *>(hubd_malloc_clear(sizeof(peer_message) + total));
    m->refs = 1;
    m->length = total;
    auto *h = reinterpret_cast<peer_cmd_hdr *>(m->bytes);
    h->class_id = c->target_class;
    h->flags = (c->flags & CTB_CLASS_CMD) ? PEER_CMD_CLASS : 0;
    h->ctb_kind = c->kind;
    h->header_length = kPeerHdrSize;
    h->command_count = c->commands;
    h->four = 4;
    h->locale_length = locale;
    h->identity_length = identity;
    h->codes_length = codes;
    h->packet_length = packet;
    unsigned char *at = m->bytes + kPeerHdrSize;
    std::memcpy(at, c->locale_info, locale);
    at += locale;
    if (identity != 0) std::memcpy(at, c->identity, identity);
    at += identity;
    for (int i = 0; i < c->commands; ++i) std::memcpy(at + 2 * i, &c->cmd[i].code, 2);
    at += codes;
    unsigned char *pkt = at;
    pv_uint32_t copied = 0;
    for (int k = 0; k < slots; ++k) {
        pv_uint32_t n = x->entry[k].length;
        hubd_assert(copied + n <= packet, copied + n, packet, "command packet slots");
        std::memcpy(pkt + copied, x->entry[k].data, n);
        copied += n;
    }
    hubd_assert(copied == packet, copied, packet, "command packet slots");
    if (c->kind == CTB_KIND_REGISTER && packet >= 20) put_word(pkt, 12, word_at(pkt, 16));
    if (c->kind == CTB_KIND_RM_CMDGRP) put_word(pkt, 0, packet | 0x2000000);
    return m;
}

namespace {

// What a peer is to monitor, or to stop monitoring: dropped, the peer
// would not do what the client asked and the client would not hear of it.
// With the send table full such a command waits for a slot.
bool waits_for_a_slot(const ctb *c) {
    return c->kind == CTB_KIND_REGISTER || c->kind == CTB_KIND_SAMI_START ||
           c->kind == CTB_KIND_SAMI_STOP || c->kind == CTB_KIND_UNREG || c->kind == CTB_KIND_PUNREG;
}

void add_data_packets(smb *s) {
    auto *m = static_cast<peer_message *>(s->message);
    xcb *last = nullptr;
    for (pv_uint32_t off = 0; off < m->length; off += kPeerMaxData) {
        pv_uint32_t n = m->length - off < kPeerMaxData ? m->length - off : kPeerMaxData;
        xcb *p = new_cmd_packet(s, &last);
        p->entry[1] = {0, m->bytes + off, n};
        pkt_hdr(p)->data_length = n;
    }
}

// The handle entries of the block (its buffer), after the data of its
// last packet as far as whole ones fit at an 8-byte boundary, then in
// packets of their own.
void add_entry_packets(smb *s) {
    auto *array = static_cast<peer_handle_entry *>(s->buffer);
    const pv_uint32_t n = static_cast<const rhcl *>(s->handles)->count;
    xcb *last = last_packet(s);
    pv_uint32_t done = 0;
    pv_uint32_t data = last != nullptr ? last->entry[1].length : 0;
    pv_uint32_t at = kPeerHdrSize + data;
    if (last != nullptr && at % 8 == 0 && data + sizeof(peer_handle_entry) <= kPeerMaxData) {
        pv_uint32_t fit = (kPeerMaxData - data) / sizeof(peer_handle_entry);
        done = fit < n ? fit : n;
        last->entry[2] = {0, array, static_cast<pv_uint32_t>(done * sizeof(peer_handle_entry))};
        pkt_hdr(last)->entry_offset = static_cast<pv_uint16_t>(at);
        pkt_hdr(last)->entry_count = static_cast<pv_uint16_t>(done);
    }
    while (done < n) {
        pv_uint32_t k = n - done < kPeerEntriesPerPacket ? n - done : kPeerEntriesPerPacket;
        xcb *p = new_cmd_packet(s, &last);
        p->entry[2] = {0, array + done, static_cast<pv_uint32_t>(k * sizeof(peer_handle_entry))};
        pkt_hdr(p)->entry_offset = kPeerHdrSize;
        pkt_hdr(p)->entry_count = static_cast<pv_uint16_t>(k);
        done += k;
    }
}

void number_cmd_packets(smb *s) {
    pv_uint16_t n = 0;
    for (xcb *p = s->messages; p != nullptr; p = p->next) {
        peer_pkt_hdr *h = pkt_hdr(p);
        h->packet_count = s->expected;
        n = h->packet_number;
        p->total_length = p->entry[0].length + p->entry[1].length + p->entry[2].length;
    }
    hubd_assert(n == s->expected, n, s->expected, "packets of a send block");
}

}  // namespace

smb *start_enqueue(ctb *c, peer_message *m, int node, smb *s) {
    const bool member = pci_node_in_map(node);
    const bool may_wait = member && waits_for_a_slot(c);
    // Nothing overtakes what waits for the node: an unregistration follows
    // its registration, a match-set stop its start.
    if (s == nullptr && may_wait && pci_commands_wait(node)) s = pci_waiting_smb();
    if (s == nullptr) s = alloc_smb();
    if (s == nullptr) s = may_wait ? pci_waiting_smb() : pci_unslotted_smb();
    s->cmd = c;
    s->node = static_cast<pv_uint16_t>(node);
    s->next = nullptr;
    // A partial unregistration is done once its blocks are made; what it
    // tells the peer must still go.
    if (c->kind == CTB_KIND_PUNREG) s->flags |= SMB_UNANSWERED;
    if (c->smbs == nullptr) {
        c->smbs = s;
    } else {
        smb *t = c->smbs;
        while (t->next != nullptr) t = t->next;
        t->next = s;
    }
    if (c->kind == CTB_KIND_REGISTER) {
        ++c->outstanding;
        s->flags |= SMB_REG_COUNTED;
    }
    // No packet is made for a node that is not a member: it is answered
    // as outside the cluster when the blocks are passed on.
    if (!member || (s->flags & SMB_NO_ROOM)) return s;
    ++m->refs;
    s->message = m;
    // Where a registration goes is known from now on, not only once its
    // packets reach the library: an unregistration routed in the same
    // pass (before the packets are passed on), or while the registration
    // waits for a slot, must go there too, and is queued behind it.
    if (s->flags & SMB_REG_COUNTED) add_node_to_reg_nlm(s);
    // A waiting block gets its packets with its slot, whose index they name.
    if (!(s->flags & SMB_WAITING)) add_data_packets(s);
    return s;
}

void complete_enqueue(smb *s) {
    number_cmd_packets(s);
    pci_enqueue_smb(s);
}

void pci_make_cmd_packets(smb *s) {
    add_data_packets(s);
    if (s->handles != nullptr) add_entry_packets(s);
    number_cmd_packets(s);
}

int cmd_enq_via_node_number(ctb *c, peer_message *m, int which) {
    int node = which == 0 ? c->nodes.node : c->nodes2.node;
    complete_enqueue(start_enqueue(c, m, node));
    return 1;
}

int cmd_enq_via_node_list(ctb *c, peer_message *m) {
    const auto *l = static_cast<const node_list *>(c->nodes.list);
    hubd_assert(l != nullptr, c->index, 0, "node list missing");
    int count = 0;
    for (pv_uint32_t r = 0; r < l->count; ++r) {
        // No node above the highest node number exists to be addressed.
        int high = l->range[r].high < kMaxNodeNumber ? l->range[r].high : kMaxNodeNumber;
        for (int node = l->range[r].low; node <= high; ++node) {
            if (node == node_number) continue;
            complete_enqueue(start_enqueue(c, m, node));
            ++count;
        }
    }
    return count;
}

int cmd_enq_via_node_list_map(ctb *c, peer_message *m, int use_second) {
    const node_list_map *map = use_second ? static_cast<const node_list_map *>(c->nodes2.list)
                                          : class_nlm(c->target_class);
    hubd_assert(map != nullptr, c->index, use_second, "node list map missing");
    int leave_out = -1;
    const node_list_map *minus = nullptr;
    if (c->kind == CTB_KIND_REGISTER && !use_second) {
        if (c->flags & CTB_ONE_NODE2)
            leave_out = c->nodes2.node;
        else
            minus = static_cast<const node_list_map *>(c->nodes2.list);
    }
    int count = 0;
    for (pv_int32_t w = 0; w < map->words; ++w) {
        pv_uint32_t bits = map->bits[w];
        if (minus != nullptr && w < minus->words) bits &= ~minus->bits[w];
        for (int b = 0; b < 32; ++b) {
            if (!(bits & (1u << b))) continue;
            int node = node_number_of_index[w * 32 + b];
            if (node == node_number || node == leave_out) continue;
            complete_enqueue(start_enqueue(c, m, node));
            ++count;
        }
    }
    return count;
}

void cmd_enq_via_rsrc_hndls(ctb *c, peer_message *m) {
    auto *targets = static_cast<rhcl *>(c->peer_targets);
    hubd_assert(targets != nullptr, c->index, 0, "peer target list missing");
    struct group {
        int node;
        std::vector<pv_uint32_t> entries;  // indices into targets
    };
    std::vector<group> groups;  // in order of first use
    for (pv_uint32_t k = rhcl_next(targets); k < targets->count; ++k) {
        int node = static_cast<int>(targets->entry[k].rhcb->handle.header >> 16);
        auto g = groups.begin();
        while (g != groups.end() && g->node != node) ++g;
        if (g == groups.end()) g = groups.insert(groups.end(), group{node, {}});
        g->entries.push_back(k);
    }
    for (const group &g : groups) {
        auto n = static_cast<pv_uint32_t>(g.entries.size());
        // A peer drops a message past its bounds: such a share is not
        // sent, and its handles are answered with the limit error.
        const bool too_big = n > kPeerHandlesMax || pv_uint64_t{n} * c->commands > kPeerAnswersMax;
        smb *s = too_big ? pci_unslotted_smb() : nullptr;
        if (s != nullptr) s->flags |= SMB_TOO_BIG;
        s = start_enqueue(c, m, g.node, s);
        auto *array =
            static_cast<peer_handle_entry *>(hubd_malloc_clear(n * sizeof(peer_handle_entry)));
        rhcl *hl = alloc_rhcl(n);
        hl->user = s;
        for (pv_uint32_t k = 0; k < n; ++k) {
            rhcl_entry &e = targets->entry[g.entries[k]];
            array[k].handle = e.rhcb->handle;
            array[k].command_index = rhcl_cmd_index(e);
            hl->entry[k] = e;
            ++e.rhcb->ref_count;
        }
        hl->count = n;
        s->buffer = array;
        s->handles = hl;
        if (s->message != nullptr && !(s->flags & SMB_WAITING)) add_entry_packets(s);
        complete_enqueue(s);
    }
    free_rhcl(targets);
    c->peer_targets = nullptr;
}

void cmd_send_cmds(gq_elem *list) {
    for (gq_elem *e = list; e != nullptr;) {
        gq_elem *next = e->next;
        ctb *c = e->cmd;
        --c->use_count;
        free_element(POOL_GENERIC_Q, e);
        e = next;
        peer_message *m = cmd_fmt_sm_command(c);
        if (c->peer_targets != nullptr) {
            // Assigning the handles counted their responses.
            cmd_enq_via_rsrc_hndls(c, m);
        } else {
            int n = 0;
            if (c->kind == CTB_KIND_UNREG)
                n = (c->flags & CTB_ONE_NODE2) ? cmd_enq_via_node_number(c, m, 1)
                                               : cmd_enq_via_node_list_map(c, m, 1);
            else if (c->flags & CTB_ONE_NODE)
                n = cmd_enq_via_node_number(c, m, 0);
            else if (c->nodes.list != nullptr)
                n = cmd_enq_via_node_list(c, m);
            else
                n = cmd_enq_via_node_list_map(c, m, 0);
            if (c->kind != CTB_KIND_REGISTER) {
                c->outstanding +=
                    static_cast<pv_uint32_t>(c->commands) * static_cast<pv_uint32_t>(n);
                for (int i = 0; i < c->commands; ++i)
                    c->cmd[i].expected += static_cast<pv_uint32_t>(n);
            }
        }
        pci_release_message(m);
        if (c->use_count == 0 && c->outstanding == 0) free_ctb_check(c);
    }
}
