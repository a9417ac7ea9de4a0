#include "peers/proto.h"

#include <pv/hubcp_format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "clients/ced.h"
#include "events/events.h"
#include "net/nlm.h"
#include "road/road.h"

namespace {

// ---- librelay ----
int relay_errno() { return RelayErrno; }
const peer_relay_ops kRelay = {RelayInit,     RelaySet,      RelaySendMsg,
                               RelayRecvFrom, RelayNextTime, RelayRetry,
                               RelayTryAgain, RelayGiveUp,   relay_errno};
const peer_relay_ops *ops = &kRelay;

double wall_clock() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}
double (*now)() = wall_clock;

int (*membership)(int node) = nullptr;
void (*catch_up)() = nullptr;
peer_receivers receivers{};

int relay_socket = -1;
xcb *spare_rcv = nullptr;
int bad_count = 0;
double bad_window_start = 0;
constexpr int kBadMax = 600;
constexpr double kBadWindow = 600.0;
constexpr int kMsgUnrecognised = 136;      // 2610-217
constexpr int kMsgNodeNotInCluster = 123;  // 2610-406
constexpr pv_uint32_t kCtbFetchEnum = 0x10000;
constexpr pv_uint32_t kCtbFetching = 0x100;
constexpr pv_uint32_t kMtypeSub = 0x2000;

// Per node index.
struct node_state {
    pv_uint32_t open = 0;   // messages whose outcome is open
    bool recovery = false;  // recovery waits for them
    lccb *peer = nullptr;
};
node_state nodes[kMaxNodeIndex + 1];

std::vector<smb *> strays;  // send blocks to nodes without an index

int index_of(int node) {
    if (node < 0 || node > kMaxNodeNumber) return -1;
    return node_index_map[node];
}

bool traced() { return trc_on(TRC_PCI); }

int handle_of(const smb *s, pv_uint16_t packet) {
    return static_cast<int>((static_cast<pv_uint32_t>(s->index) << 16) | packet);
}

// A received datagram, counted once by pci_receive_datagram.
void take_datagram(int node, void *buffer, pv_uint32_t length);

// Datagrams of nodes not yet in the map, in their order of arrival.
struct early_datagram {
    int node;
    void *buffer;
    pv_uint32_t length;
    double at;
};
std::deque<early_datagram> early;
bool early_scheduled = false;

// Answers owed to peers that wait for a send slot (below pci_packet_rsp).
void send_all_owed();
void drop_owed(int node);

// Command blocks that wait for a send slot, per node in their order.
std::map<int, std::deque<smb *>> waiting;
int send_waiting();
int answer_waiting(int node);
void release_message(smb *s);

}  // namespace

// ---- Seams ----

void pci_set_relay(const peer_relay_ops *o) { ops = o != nullptr ? o : &kRelay; }
void pci_set_clock(double (*fn)()) { now = fn != nullptr ? fn : wall_clock; }
void pci_set_membership(int (*fn)(int node)) { membership = fn; }
void pci_set_catch_up(void (*fn)()) { catch_up = fn; }
int pci_node_in_map(int node) {
    return node != node_number && index_of(node) >= 0 && membership != nullptr && membership(node);
}
void pci_set_receivers(const peer_receivers *r) {
    receivers = r != nullptr ? *r : peer_receivers{};
}

int pci_open_messages(int node) {
    int i = index_of(node);
    return i < 0 ? 0 : static_cast<int>(nodes[i].open);
}
bool pci_recovery_pending(int node) {
    int i = index_of(node);
    return i >= 0 && nodes[i].recovery;
}

// ---- The connection ----

int pci_init_relay() {
    int udp = -1;
    if (ops->init("hub", relay_callback, &udp, nullptr) != 0) {
        int err = ops->error();
        if (err == RELAY_E_NOSERVICE) {
            char data[16] = {};
            std::memcpy(data, "hub", 3);
            std::memcpy(data + 8, "udp", 3);
            log_error(HUBD_2610_117_ER, HUBD_WHERE, HUBD_EVENT_ERROR, data, sizeof data, nullptr);
            hubd_exit(0);
        }
        hubd_assert(false, err, 0, "RelayInit");
    }
    hubd_assert(ops->set(2, 3, 0, 1) == 0, ops->error(), 0, "RelaySet");
    relay_socket = udp;
    if (udp >= 0) set_read_select(udp, pci_receive, static_cast<pv_uint32_t>(udp));
    bad_count = 0;
    bad_window_start = now();
    return udp;
}

void pci_reset_for_tests() {
    for (int i = 0; i <= kMaxNodeIndex; ++i) {
        if (nodes[i].peer != nullptr) pci_close_peer_conn(node_number_of_index[i]);
        nodes[i] = node_state{};
    }
    if (spare_rcv != nullptr) free_xcb(spare_rcv);
    spare_rcv = nullptr;
    strays.clear();
    for (auto &[node, q] : waiting)
        for (smb *s : q) {
            release_message(s);
            s->sequence = 0;  // its ctb frees it
            if (s->cmd == nullptr) free_smb(s);
        }
    waiting.clear();
    for (const early_datagram &e : early) std::free(e.buffer);
    early.clear();
    early_scheduled = false;
    if (relay_socket >= 0 && FD_ISSET(relay_socket, &read_select_mask))
        free_read_select(relay_socket);
    relay_socket = -1;
    bad_count = 0;
    hubd_flags &= ~HUBD_PEER_REDRIVE;
}

// ---- Peer connection blocks ----

lccb *pci_find_peer(int node) {
    int i = index_of(node);
    return i < 0 ? nullptr : nodes[i].peer;
}

lccb *pci_peer_block(int node) {
    int i = index_of(node);
    if (i < 0) return nullptr;
    if (nodes[i].peer != nullptr) return nodes[i].peer;
    auto *c = static_cast<lccb *>(hubd_malloc_clear(sizeof(lccb)));
    int lcid = save_ptr_get_index(&idxctrl_log_conn_cb, c);
    if (lcid == kIdxFull) {
        std::free(c);
        return nullptr;
    }
    std::memcpy(c->tag, "BCCL", 4);
    count_up(DC_LCCB_CREATED);
    c->socket = -1;
    c->node_number = static_cast<pv_uint16_t>(node);
    c->lcid = static_cast<pv_uint16_t>(lcid);
    c->sequence = unique_sequence_number();
    c->reg_groups.next = c->reg_groups.prev = reinterpret_cast<ctb *>(&c->reg_groups);
    c->other_groups.next = c->other_groups.prev = reinterpret_cast<ctb *>(&c->other_groups);
    c->msg_locale = "C";
    // Registration ids from peers are used whole.
    c->grp_mask = c->mem_mask = 0xFFFFFFFFu;
    c->flags = LCCB_RECONCILED | LCCB_AUTHENTICATED;
    nodes[i].peer = c;
    return c;
}

void pci_status_peer_conns(int (*print)(const char *format, ...)) {
    for (const node_state &n : nodes)
        if (n.peer != nullptr) print("  %6d         %4d\n", n.peer->lcid, n.peer->node_number);
}

void pci_free_message(lccb *peer) {
    if (peer->msg_buf == nullptr) return;
    free_xcb(static_cast<xcb *>(peer->msg_buf));
    peer->msg_buf = nullptr;
}

namespace {

void free_queued(lccb *c) {
    if (c->rsp_build != nullptr) free_xcb(c->rsp_build);
    c->rsp_build = nullptr;
    while (xcb *x = c->wq_head) {
        c->wq_head = x->next;
        free_xcb(x);
    }
    c->wq_tail = nullptr;
}

void free_peer_block(lccb *c) {
    free_queued(c);
    std::memset(c->tag, 0, 4);
    std::free(c);
    count_up(DC_LCCB_FREED);
}

}  // namespace

void pci_close_peer_conn(int node) {
    int i = index_of(node);
    if (i < 0 || nodes[i].peer == nullptr) return;
    lccb *c = nodes[i].peer;
    nodes[i].peer = nullptr;
    drop_owed(node);
    reg_unreg_event_all(c);
    mcp_ignore_rsps(c);
    sami_clean_up(node);
    pci_free_message(c);
    remove_ptr_for_index(&idxctrl_log_conn_cb, c->lcid);
    if (c->flags & LCCB_ON_RSP_QUEUE)
        c->flags |= LCCB_CLOSED;  // pci_packet_rsp frees it
    else
        free_peer_block(c);
}

// ---- Sending ----

void release_ctb(ctb *c) {
    if (c->outstanding != 0) return;
    bool fetch = (c->flags & kCtbFetchEnum) != 0;
    pv_uint32_t parent[2] = {c->peer_id[0], c->peer_id[1]};
    if (free_ctb_check(c) == 1 && fetch) cmd_fetch_handles_complete(parent[0], parent[1]);
}

namespace {

void release_message(smb *s) {
    if (s->message == nullptr) return;
    pci_release_message(static_cast<peer_message *>(s->message));
    s->message = nullptr;
}

bool finished(const smb *s) { return s->answered + s->failed == s->expected; }

// The per-target error of command i (class_error of its row), marked last.
void error_rsp(ctb *c, int i, pv_uint32_t count, const pv_resource_handle_t *h, const ced *detail,
               bool last, pv_uint32_t error) {
    const cmd_vgf_row &r = cmd_vgf_funcs[c->cmd[i].code % kCmdCodes];
    hubd_assert(r.class_error != nullptr, c->cmd[i].code, c->index, "class error routine");
    auto *rsp =
        static_cast<unsigned char *>(r.class_error(c, i, count, h, error, nullptr, detail, 1, 0));
    if (last) {
        pv_uint32_t flag = HUBCP_RSP_FLAG_LAST;
        std::memcpy(rsp + 12, &flag, 4);
    }
}

void dec(pv_uint32_t &v) {
    if (v > 0) --v;
}

// The enumeration of a handle fetch tells its parent that a manager is
// gone; any other internal command (which routing sends to peers as well)
// just stops waiting for the node rather than ending the daemon.
void no_node_internal(smb *s, ctb *c) {
    if (s->flags & SMB_ANSWERED) return;
    s->flags |= SMB_ANSWERED;
    if (c->flags & kCtbFetchEnum) {
        if (c->commands > 0) dec(c->cmd[0].expected);
        cmd_enumerate_rsp(c, nullptr, 0, 1);
        dec(c->outstanding);
    } else {
        for (int i = 0; i < c->commands; ++i) {
            dec(c->cmd[i].expected);
            dec(c->outstanding);
        }
    }
    release_ctb(c);
}

void no_node_mtype1(smb *s, ctb *c) {
    switch (c->kind) {
        case CTB_KIND_REGISTER:
        case CTB_KIND_SAMI_START:
        case CTB_KIND_SAMI_STOP:
        case CTB_KIND_UNREG:
            if (s->flags & SMB_ANSWERED) return;
            s->flags |= SMB_ANSWERED;
            dec(c->outstanding);
            release_ctb(c);
            return;
        case CTB_KIND_QUERY_D:
        case CTB_KIND_RM_CMDGRP:
            break;
        default:
            return;
    }
    if (c->flags & CTB_INTERNAL) {
        no_node_internal(s, c);
        return;
    }
    const bool no_room = (s->flags & SMB_NO_ROOM) != 0;
    const pv_uint32_t error = no_room ? kErrDaemonLimit : kErrNodeNotInCluster;
    ced *detail = nullptr;
    if (!no_room) {
        detail = mcp_make_ced(c->locale, kMsgNodeNotInCluster, "i", static_cast<int>(s->node));
    } else if (s->flags & SMB_TOO_BIG) {
        const auto *handles = static_cast<const rhcl *>(s->handles);
        detail =
            mcp_make_ced(c->locale, kMsgInternalError, "iis", static_cast<int>(kPeerHandlesMax),
                         static_cast<int>(handles != nullptr ? handles->count : 0), "peer group");
    } else {
        detail = mcp_make_ced(c->locale, kMsgInternalError, "iis", 65535, 65535, "send table");
    }
    bool session = c->session != nullptr;
    auto *hl = static_cast<rhcl *>(s->handles);
    if (hl == nullptr) {
        if (!(s->flags & SMB_ANSWERED)) {
            s->flags |= SMB_ANSWERED;
            pv_uint32_t count = c->commands;
            // Only the commands the node has not answered yet.
            for (int i = s->commands_answered; i < c->commands; ++i) {
                dec(c->cmd[i].expected);
                dec(c->outstanding);
                if (session)
                    error_rsp(c, i, count, nullptr, detail, c->cmd[i].expected == 0, error);
            }
        }
    } else {
        pv_uint32_t count = c->commands * hl->count;
        for (pv_uint32_t k = 0; k < hl->count; ++k) {
            rhcl_entry &e = hl->entry[k];
            for (int i = rhcl_cmd_index(e); i < c->commands; ++i) {
                dec(c->cmd[i].expected);
                dec(c->outstanding);
                if (session)
                    error_rsp(c, i, count, &e.rhcb->handle, detail,
                              c->cmd[i].expected == 0 && !(c->flags & kCtbFetching), error);
            }
            rhcl_set_entry(e, c->commands, rhcl_entry_flags(e));
        }
        s->flags |= SMB_ANSWERED;
    }
    std::free(detail);
    release_ctb(c);
}

}  // namespace

void pci_no_node_error(smb *s) {
    if (s->sequence == 0) return;
    s->sequence = 0;  // a late response no longer matches
    ctb *c = s->cmd;
    if (c == nullptr) return;
    // Centralized and globalized commands are never sent to peers.
    if ((c->flags & CTB_MTYPE_MASK) == kMtypeSub) no_node_mtype1(s, c);
}

smb *pci_waiting_smb() {
    auto *s = static_cast<smb *>(hubd_malloc_clear(sizeof(smb)));
    std::memcpy(s->eye, "0BMS", 4);
    s->index = 0xFFFF;  // no slot yet: releasing it removes nothing
    s->sequence = unique_sequence_number();
    s->flags = SMB_WAITING;
    return s;
}

bool pci_commands_wait(int node) { return waiting.count(node) != 0; }

smb *pci_unslotted_smb() {
    if (trc_on(TRC_PCI)) tr_record_printf_1(HUBD_TRC, "pci: send table full, command refused\n");
    auto *s = static_cast<smb *>(hubd_malloc_clear(sizeof(smb)));
    std::memcpy(s->eye, "0BMS", 4);
    s->index = 0xFFFF;  // no slot: releasing it removes nothing
    s->sequence = unique_sequence_number();
    s->flags = SMB_NO_ROOM;
    return s;
}

void pci_enqueue_smb(smb *s) {
    int i = index_of(s->node);
    s->anchor_next = nullptr;
    if (s->flags & SMB_WAITING) {
        std::deque<smb *> &q = waiting[s->node];
        if (q.empty() && traced())
            tr_record_printf_1(HUBD_TRC, "pci: send table full, commands to node %u wait\n",
                               static_cast<unsigned>(s->node));
        q.push_back(s);
        return;
    }
    if (i < 0) {
        strays.push_back(s);
        return;
    }
    pma *a = get_pma(static_cast<pv_uint32_t>(i));
    if (a->msg[1] != nullptr)
        static_cast<smb *>(a->msg[1])->anchor_next = s;
    else
        a->msg[0] = s;
    a->msg[1] = s;
}

namespace {

// A send block that cannot reach its node: a command message is failed
// whole and answered; a response message is dropped. 1 when answered.
int undeliverable(smb *s) {
    if (s->flags & SMB_RESPONSE || s->cmd == nullptr) {
        release_message(s);
        if (s->cmd == nullptr) free_smb(s);
        return 0;
    }
    s->failed = static_cast<pv_uint16_t>(s->expected - s->answered);
    release_message(s);
    pci_no_node_error(s);
    return 1;
}

// A packet the library refuses (a member whose route the topology does
// not know yet, a full queue) gets no outcome: it counts as failed at
// once, and a block of nothing but such packets is answered like one to
// a node outside the cluster. 1 when answered.
int pass_to_library(smb *s) {
    int handed = 0;
    for (xcb *p = s->messages; p != nullptr; p = p->next) {
        if (trc_on(TRC_MSGS)) dump_msg(p, s->node);
        iovec iov[3];
        int n = 0;
        for (int k = 0; k < p->used && k < 3; ++k)
            if (p->entry[k].length != 0) iov[n++] = {p->entry[k].data, p->entry[k].length};
        if (ops->send_msg(s->node, iov, n, handle_of(s, pkt_hdr(p)->packet_number), 0) == 0) {
            ++handed;
            continue;
        }
        ++s->failed;
        if (traced())
            tr_record_printf_1(HUBD_TRC, "pci: packet %u to node %u refused, error %d\n",
                               pkt_hdr(p)->packet_number, s->node, ops->error());
    }
    if (handed == 0) return undeliverable(s);
    ++nodes[index_of(s->node)].open;
    return 0;
}

// The waiting blocks of a node that left, answered as for a node outside
// the cluster. 1 when one was answered.
int answer_waiting(int node) {
    auto it = waiting.find(node);
    if (it == waiting.end()) return 0;
    std::deque<smb *> q;
    q.swap(it->second);
    waiting.erase(it);
    int answered = 0;
    for (smb *s : q) answered |= undeliverable(s);
    return answered;
}

// Gives the waiting blocks the free slots, one node's first block after
// another's so that no node's commands hold back the others'; each block
// taken off its queue first, as passing it on may free it.
int send_waiting() {
    int answered = 0;
    std::vector<int> gone;
    for (const auto &[node, q] : waiting)
        if (!pci_node_in_map(node)) gone.push_back(node);
    for (int node : gone) answered |= answer_waiting(node);
    bool room = true;
    while (room && !waiting.empty()) {
        for (auto it = waiting.begin(); it != waiting.end();) {
            smb *s = it->second.front();
            const bool goes = s->cmd != nullptr || (s->flags & SMB_UNANSWERED);
            if (goes) {
                int index = save_ptr_get_index(&idxctrl_send_msg_blk, s);
                if (index == kIdxFull) {
                    room = false;
                    break;
                }
                s->index = static_cast<pv_uint16_t>(index);
                s->flags &= ~SMB_WAITING;
            }
            it->second.pop_front();
            it = it->second.empty() ? waiting.erase(it) : std::next(it);
            if (!goes) {
                undeliverable(s);  // its ctb ended meanwhile: freed
                continue;
            }
            pci_make_cmd_packets(s);
            answered |= pass_to_library(s);
        }
    }
    return answered;
}

}  // namespace

void pci_send_to_node() {
    send_all_owed();  // answers that waited for a send slot go first
    int answered = 0;
    std::vector<smb *> stray;
    stray.swap(strays);
    for (smb *s : stray) answered |= undeliverable(s);
    pma *a = peer_msg_anchor_list.head;
    peer_msg_anchor_list = {nullptr, nullptr};
    while (a != nullptr) {
        pma *next = a->link;
        auto *s = static_cast<smb *>(a->msg[0]);
        a->msg[0] = a->msg[1] = nullptr;
        while (s != nullptr) {
            smb *after = s->anchor_next;
            s->anchor_next = nullptr;
            if (!pci_node_in_map(s->node) || s->expected == 0)
                answered |= undeliverable(s);
            else
                answered |= pass_to_library(s);
            s = after;
        }
        free_pma(a);
        a = next;
    }
    answered |= send_waiting();  // after what had a slot already, in order
    if (answered) mcp_complete_response_queue();
    if (!(hubd_flags & HUBD_PEER_REDRIVE)) sched_redrive();
}

// ---- Outcomes and retries ----

void sched_redrive() {
    timeval t = ops->next_time();
    if (t.tv_sec == -1) return;
    double delay = static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
    if (delay == 0) delay = 0.1;
    sched_action(redrive_relay, 0, delay);
    hubd_flags |= HUBD_PEER_REDRIVE;
}

void redrive_relay(sched_arg, sched_arg) {
    hubd_flags &= ~HUBD_PEER_REDRIVE;
    hubd_assert(ops->retry() == 0, ops->error(), 0, "RelayRetry");
    if (!(hubd_flags & HUBD_PEER_REDRIVE)) sched_redrive();
}

void relay_callback(int node, int handle, int rc, int err, int use) {
    int i = index_of(node);
    hubd_assert(i >= 0, node, handle, "outcome for a node without an index");
    auto *s = static_cast<smb *>(ptr_for_index(
        idxctrl_send_msg_blk, static_cast<pv_uint16_t>(static_cast<pv_uint32_t>(handle) >> 16)));
    pv_uint16_t number = static_cast<pv_uint16_t>(handle & 0xFFFF);
    xcb *p = s != nullptr ? s->messages : nullptr;
    while (p != nullptr && pkt_hdr(p)->packet_number != number) p = p->next;
    hubd_assert(p != nullptr && s->node == node, node, handle, "outcome for no packet");
    bool response = (s->flags & SMB_RESPONSE) != 0;
    if (rc == 0) {
        if (number == s->expected) count_up(response ? DC_RELAY_RESP_MSGS : DC_RELAY_MSGS_TO_PEER);
        if (use == 0) ++s->answered;
    } else {
        if (err != RELAY_E_GIVEUP) {
            if (pci_node_in_map(node)) {
                hubd_assert(ops->try_again(node, handle, rc, err, use) == 0, ops->error(), node,
                            "RelayTryAgain");
                count_up(response ? DC_RETRY_RSP_MSG : DC_RETRY_REQ_MSG);
                if (!(hubd_flags & HUBD_PEER_REDRIVE)) sched_redrive();
                return;
            }
            hubd_assert(ops->give_up(node, handle, rc, err, use, 1) == 0, ops->error(), node,
                        "RelayGiveUp");
        }
        if (use < 2) ++s->failed;
    }
    if (finished(s)) {
        release_message(s);
        bool recover = false;
        if (nodes[i].open > 0 && --nodes[i].open == 0 && nodes[i].recovery) {
            nodes[i].recovery = false;
            recover = true;
        }
        ctb *c = s->cmd;
        // s may be freed by what follows: nothing reads it afterwards.
        if (c == nullptr) {
            free_smb(s);
        } else if (s->failed == 0) {
            if (c->kind == CTB_KIND_SAMI_START || c->kind == CTB_KIND_SAMI_STOP ||
                c->kind == CTB_KIND_UNREG) {
                s->flags |= SMB_ANSWERED;
                dec(c->outstanding);
                release_ctb(c);
            }
        } else {
            pci_no_node_error(s);
            mcp_complete_response_queue();
        }
        if (recover) pci_peer_recovery(node);
    }
    if (!(hubd_flags & HUBD_PEER_REDRIVE)) sched_redrive();
}

// ---- Receiving ----

namespace {

bool valid_packet(const peer_pkt_hdr &h, pv_uint32_t length) {
    if (length < kPeerHdrSize || h.mark0 != PEER_MARK0 || h.mark1 != PEER_MARK1) return false;
    if (h.addressing != PEER_TO_ONE && h.addressing != PEER_TO_ALL) return false;
    if (h.kind < PEER_KIND_COMMAND || h.kind > PEER_KIND_SAMI) return false;
    if (h.packet_count == 0 || h.packet_number == 0 || h.packet_number > h.packet_count)
        return false;
    // A message is reassembled in one xcb of one entry per packet.
    if (h.packet_count > kPeerPacketsMax) return false;
    if (h.data_length > kPeerMaxData || kPeerHdrSize + h.data_length > length) return false;
    if (h.entry_count == 0) return true;
    pv_uint32_t size = h.kind == PEER_KIND_COMMAND ? sizeof(peer_handle_entry)
                       : h.kind == PEER_KIND_SAMI  ? sizeof(pv_resource_handle_t)
                                                   : 0;
    if (size == 0 || h.entry_offset % 8 != 0) return false;
    if (h.entry_offset < kPeerHdrSize + h.data_length) return false;  // entries lie after the data
    return h.entry_offset + static_cast<pv_uint64_t>(h.entry_count) * size <= length;
}

void count_unrecognised() {
    count_up(DC_RELAY_BADMSG);
    ++bad_count;
    double t = now();
    bool window_over = t - bad_window_start >= kBadWindow;
    if (window_over || bad_count >= kBadMax) {
        log_err(2, HUBD_WHERE, kMsgUnrecognised, bad_count, (t - bad_window_start) / 60.0, "hub");
        bad_count = 0;
        if (window_over) bad_window_start = t;
    }
}

void dispatch(lccb *peer) {
    auto *m = static_cast<xcb *>(peer->msg_buf);
    pv_uint8_t kind = static_cast<peer_pkt_hdr *>(m->entry[0].data)->kind;
    peer_msg_view v;
    int defect = pci_read_message(m, &v) ? pci_check_message(v) : PEER_BAD_LENGTH;
    if (defect != 0) {
        if (traced())
            tr_record_printf_1(HUBD_TRC,
                               "pci: inconsistent message of kind %u from node %u dropped (%d)\n",
                               kind, peer->node_number, defect);
        pci_free_message(peer);
        return;
    }
    void (*fn)(lccb *) = kind == PEER_KIND_COMMAND    ? receivers.command
                         : kind == PEER_KIND_RESPONSE ? receivers.response
                                                      : receivers.sami;
    if (fn == nullptr) {
        if (traced())
            tr_record_printf_1(HUBD_TRC, "pci: message of kind %u from node %u dropped\n", kind,
                               peer->node_number);
        pci_free_message(peer);
        return;
    }
    fn(peer);
}

}  // namespace

int check_msg_completeness(lccb *peer, xcb *packet, int *spare) {
    *spare = 1;
    const auto *h = static_cast<const peer_pkt_hdr *>(packet->entry[0].data);
    if (auto *m = static_cast<xcb *>(peer->msg_buf)) {
        const auto *first = static_cast<const peer_pkt_hdr *>(m->entry[0].data);
        if (h->sequence == first->sequence &&
            std::memcmp(h->incarnation, first->incarnation, 8) == 0 &&
            h->packet_number == m->written + 1 && h->packet_count == first->packet_count) {
            if (m->used == m->allocated) peer->msg_buf = m = realloc_xcb(m, 1);
            m->entry[m->used++] = packet->entry[0];
            packet->entry[0] = {};
            packet->used = 0;
            m->written = h->packet_number;
            return h->packet_number == h->packet_count ? 0 : 1;
        }
        pci_free_message(peer);  // a new message, or a packet out of order, ends it
    }
    if (h->packet_number == 1) {
        packet->written = 1;
        peer->msg_buf = packet;
        *spare = 0;
        return h->packet_count == 1 ? 0 : 1;
    }
    return 1;
}

namespace {

void replay_early_action(sched_arg, sched_arg) {
    early_scheduled = false;
    pci_replay_early();
}

void schedule_replay() {
    if (early_scheduled || early.empty()) return;
    early_scheduled = true;
    sched_action(replay_early_action, 0, 0.1);
}

// True when the datagram is kept for its node's join (the buffer is taken).
bool hold_early(int node, void *buffer, pv_uint32_t length) {
    if (node < 0 || node > kMaxNodeNumber || node == node_number) return false;
    size_t of_node = 0;
    for (const early_datagram &e : early) of_node += e.node == node;
    if (early.size() >= kEarlyMax || of_node >= kEarlyPerNode) return false;
    early.push_back({node, buffer, length, now()});
    if (traced())
        tr_record_printf_1(HUBD_TRC, "pci: datagram of %u bytes from node %d held for its join\n",
                           length, node);
    schedule_replay();
    return true;
}

// The held datagrams of a node now in the map, in their order.
void replay_early_of(int node) {
    std::vector<early_datagram> mine;
    for (auto it = early.begin(); it != early.end();) {
        if (it->node == node) {
            mine.push_back(*it);
            it = early.erase(it);
        } else {
            ++it;
        }
    }
    for (const early_datagram &e : mine) take_datagram(e.node, e.buffer, e.length);
}

}  // namespace

size_t pci_early_held() { return early.size(); }

void pci_replay_early() {
    std::deque<early_datagram> held;
    held.swap(early);
    const double t = now();
    for (const early_datagram &e : held) {
        if (pci_node_in_map(e.node)) {
            take_datagram(e.node, e.buffer, e.length);
        } else if (t - e.at >= kEarlyWait || t < e.at) {
            if (traced())
                tr_record_printf_1(HUBD_TRC,
                                   "pci: datagram of %u bytes from node %d dropped, no join\n",
                                   e.length, e.node);
            std::free(e.buffer);
        } else {
            early.push_back(e);
        }
    }
    schedule_replay();
}

void pci_receive_datagram(int node, void *buffer, pv_uint32_t length) {
    count_up(DC_RELAY_MSGS_RCVD);
    take_datagram(node, buffer, length);
}

namespace {

void take_datagram(int node, void *buffer, pv_uint32_t length) {
    peer_pkt_hdr h{};
    if (length >= sizeof h) std::memcpy(&h, buffer, sizeof h);
    bool ok = valid_packet(h, length);
    // A node that was just approved acts on it at once: the approval group
    // services sent here too may still wait unread.
    if (ok && node != node_number && !pci_node_in_map(node) && catch_up != nullptr) catch_up();
    if (ok && pci_node_in_map(node)) {
        replay_early_of(node);  // what came before it goes first
    } else if (ok && hold_early(node, buffer, length)) {
        return;
    }
    if (spare_rcv == nullptr) {
        spare_rcv = alloc_xcb(nullptr, 4, 1, 0);
        spare_rcv->kind = XCB_FRMPEER;
    }
    xcb *x = spare_rcv;
    x->entry[0] = {kPeerRecvBuffer, buffer, length};
    x->used = 1;
    if (trc_on(TRC_MSGS)) dump_msg(x, static_cast<pv_uint32_t>(node));
    if (!ok || !pci_node_in_map(node)) {
        if (traced())
            tr_record_printf_1(HUBD_TRC, "pci: %s datagram of %u bytes from node %d dropped\n",
                               ok ? "unexpected" : "inconsistent", length, node);
        std::free(buffer);
        x->entry[0] = {};
        x->used = 0;
        return;
    }
    lccb *peer = pci_peer_block(node);
    if (peer == nullptr) {
        std::free(buffer);
        x->entry[0] = {};
        x->used = 0;
        return;
    }
    int spare = 1;
    int rc = check_msg_completeness(peer, x, &spare);
    if (spare == 0) {
        spare_rcv = nullptr;
    } else if (x->entry[0].data != nullptr) {
        std::free(x->entry[0].data);  // a packet that continues nothing
        x->entry[0] = {};
        x->used = 0;
    }
    if (rc == 0) dispatch(peer);
}

}  // namespace

void pci_receive(pv_uint32_t) {
    void *buffer = hubd_malloc(kPeerRecvBuffer);
    int node = -1, length = static_cast<int>(kPeerRecvBuffer);
    unsigned flags = 0;
    int rc = ops->recv_from(&node, buffer, &length, &flags);
    if (!(hubd_flags & HUBD_PEER_REDRIVE)) sched_redrive();
    if (rc == -2) {
        std::free(buffer);
        count_up(DC_RELAY_NODATA);
        return;
    }
    if (rc != 0) {
        std::free(buffer);
        int err = ops->error();
        // A datagram too long for the buffer comes from outside as much as
        // a malformed one does: neither may end the daemon.
        if (err == RELAY_E_BADMSG || err == EMSGSIZE) {
            count_unrecognised();
            return;
        }
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return;
        // Only a socket that cannot be read any more ends the daemon; any
        // other error names one datagram (stale, ahead of its window,
        // forged, a late ICMP report) and drops just that one.
        const bool broken = err == EBADF || err == ENOTSOCK || err == EFAULT || err == EINVAL ||
                            err == RELAY_E_INITDATA || err == RELAY_E_UDPSOCK ||
                            err == RELAY_E_ICMPSOCK;
        hubd_assert(!broken, err, 0, "RelayRecvFrom");
        if (trc_on(TRC_PCI))
            tr_record_printf_1(HUBD_TRC, "pci: datagram dropped, RelayRecvFrom error %d\n", err);
        return;
    }
    if (length < 0 || length > static_cast<int>(kPeerRecvBuffer)) length = 0;
    pci_receive_datagram(node, buffer, static_cast<pv_uint32_t>(length));
}

// ---- Responses to peers ----

xcb *pci_new_packet(smb *s, xcb **last, pv_uint8_t kind, pv_uint32_t data_size) {
    xcb *p = data_size != 0 ? alloc_xcb(nullptr, 3, static_cast<int>(kPeerHdrSize),
                                        static_cast<int>(data_size), 0)
                            : alloc_xcb(nullptr, 3, static_cast<int>(kPeerHdrSize), 0);
    p->kind = kind == PEER_KIND_COMMAND ? XCB_TOPEER : XCB_PEERRSP;
    p->owner = s;
    p->used = data_size != 0 ? 2 : 1;
    p->entry[0].length = kPeerHdrSize;
    peer_pkt_hdr *h = pkt_hdr(p);
    *h = {};
    h->mark0 = PEER_MARK0;
    h->mark1 = PEER_MARK1;
    h->addressing = PEER_TO_ONE;
    h->kind = kind;
    h->sequence = s->sequence;
    std::memcpy(h->incarnation, &daemon_incarnation, 8);
    h->index = s->index;
    h->packet_number = ++s->expected;
    if (*last != nullptr)
        (*last)->next = p;
    else
        s->messages = p;
    *last = p;
    return p;
}

namespace {

xcb *new_rsp_packet(smb *s, xcb **last) {
    return pci_new_packet(s, last, PEER_KIND_RESPONSE, kPeerMaxData);
}

void append_bytes(smb *s, xcb **last, const unsigned char *bytes, pv_uint32_t n) {
    while (n > 0) {
        xcb *p = *last;
        if (p == nullptr || p->entry[1].length == kPeerMaxData) p = new_rsp_packet(s, last);
        pv_uint32_t room = kPeerMaxData - p->entry[1].length;
        pv_uint32_t k = n < room ? n : room;
        std::memcpy(static_cast<unsigned char *>(p->entry[1].data) + p->entry[1].length, bytes, k);
        p->entry[1].length += k;
        bytes += k;
        n -= k;
    }
}

void number_packets(smb *s) {
    pv_uint16_t n = 0;
    for (xcb *p = s->messages; p != nullptr; p = p->next) pkt_hdr(p)->packet_number = ++n;
    hubd_assert(n == s->expected, n, s->expected, "packets of a send block");
    for (xcb *p = s->messages; p != nullptr; p = p->next) {
        peer_pkt_hdr *h = pkt_hdr(p);
        h->packet_count = n;
        h->data_length = p->entry[1].length;
        p->total_length = 0;
        for (int k = 0; k < p->used; ++k) p->total_length += p->entry[k].length;
    }
}

// Null when the send table is full: the answers then wait (owed below).
smb *response_smb(const lccb *peer) {
    smb *s = alloc_smb();
    if (s == nullptr) return nullptr;
    s->flags = SMB_RESPONSE;
    s->node = peer->node_number;
    return s;
}

// The packets of the message in build once a record of len bytes joins
// it. A record's prefix never straddles two packets.
pv_uint64_t packets_with(const smb *s, const xcb *last, pv_uint32_t len) {
    pv_uint64_t n = s->expected;
    pv_uint64_t used = last != nullptr ? last->entry[1].length : kPeerMaxData;
    if (kPeerMaxData - used < sizeof(peer_rsp_prefix)) {
        ++n;
        used = 0;
    }
    return n + (used + sizeof(peer_rsp_prefix) + len - 1) / kPeerMaxData;
}

void send_rsp_message(smb *s) {
    if (s->expected == 0) {
        free_smb(s);
        return;
    }
    number_packets(s);
    pci_enqueue_smb(s);
}

}  // namespace

namespace {

// Answers owed to a peer that found the send table full, in their order:
// a response message of the peer session (its records from next on still
// to go) or a match-set answer. They go once a slot frees, as the
// daemon's own commands wait for a ctb; nothing owed to the node later
// overtakes them, and they are dropped only when the peer leaves.
struct owed_answer {
    xcb *responses = nullptr;
    int next = 1;
    pv_uint32_t outcome = 0, reg_index = 0, reg_sequence = 0, change = 0;
    std::vector<pv_resource_handle_t> handles;
    std::string text;
    bool has_text = false;
    bool traced = false;  // its wait is in the trace once
};
std::map<int, std::deque<owed_answer>> owed;  // by node number

// Packs the records of a response message from a.next on into messages
// for the peer. False when the send table has no slot for the next
// message: a.next is then the first record not packed.
bool pack_responses(const lccb *peer, owed_answer &a) {
    xcb *x = a.responses;
    smb *s = nullptr;
    xcb *last = nullptr;
    for (; a.next < x->used; ++a.next) {
        pv_uint32_t len = x->entry[a.next].length;
        // The packet number counts to 16 bits and the receiver takes
        // kPeerPacketsMax packets of one message: past them the answers
        // go on in a message of their own, as each record stands alone.
        if (s != nullptr && s->expected > 0 && packets_with(s, last, len) > kPeerPacketsMax) {
            send_rsp_message(s);
            s = nullptr;
            last = nullptr;
        }
        if (s == nullptr && (s = response_smb(peer)) == nullptr) return false;
        if (packets_with(s, last, len) > kPeerPacketsMax) {
            // Alone past what one message carries (more than a manager's
            // message holds): dropped rather than wrapped.
            if (trc_on(TRC_PCI))
                tr_record_printf_1(
                    HUBD_TRC, "pci: answer of %u bytes to node %u past one message\n",
                    static_cast<unsigned>(len), static_cast<unsigned>(peer->node_number));
            continue;
        }
        peer_rsp_prefix pre{len, 0};
        if (last == nullptr || kPeerMaxData - last->entry[1].length < sizeof pre)
            new_rsp_packet(s, &last);
        append_bytes(s, &last, reinterpret_cast<const unsigned char *>(&pre), sizeof pre);
        append_bytes(s, &last, static_cast<const unsigned char *>(x->entry[a.next].data), len);
    }
    if (s != nullptr) send_rsp_message(s);
    return true;
}

bool pack_sami(const lccb *peer, pv_uint32_t outcome, pv_uint32_t reg_index,
               pv_uint32_t reg_sequence, pv_uint32_t change, const pv_resource_handle_t *handles,
               pv_uint32_t count, const char *text);

bool pack(const lccb *peer, owed_answer &a) {
    if (a.responses != nullptr) return pack_responses(peer, a);
    return pack_sami(peer, a.outcome, a.reg_index, a.reg_sequence, a.change, a.handles.data(),
                     static_cast<pv_uint32_t>(a.handles.size()),
                     a.has_text ? a.text.c_str() : nullptr);
}

void drop_owed(std::map<int, std::deque<owed_answer>>::iterator it) {
    for (owed_answer &a : it->second)
        if (a.responses != nullptr) free_xcb(a.responses);
    owed.erase(it);
}

void drop_owed(int node) {
    if (auto it = owed.find(node); it != owed.end()) drop_owed(it);
}

// Sends what the node is owed, in order, as far as the send table has
// room; what is left waits for the next pass.
void send_owed(int node) {
    auto it = owed.find(node);
    if (it == owed.end()) return;
    lccb *peer = pci_find_peer(node);
    if (peer == nullptr) return drop_owed(it);
    std::deque<owed_answer> &q = it->second;
    while (!q.empty()) {
        if (!pack(peer, q.front())) {
            if (!q.front().traced && trc_on(TRC_PCI))
                tr_record_printf_1(HUBD_TRC, "pci: send table full, %u answers to node %u wait\n",
                                   static_cast<unsigned>(q.size()), static_cast<unsigned>(node));
            q.front().traced = true;
            return;
        }
        if (q.front().responses != nullptr) free_xcb(q.front().responses);
        q.pop_front();
    }
    owed.erase(it);
}

void send_all_owed() {
    std::vector<int> waiting;
    for (const auto &[node, q] : owed) waiting.push_back(node);
    for (int node : waiting) send_owed(node);
}

}  // namespace

void pci_packet_rsp(lccb *peer) {
    peer->flags &= ~LCCB_ON_RSP_QUEUE;
    if (peer->flags & LCCB_CLOSED) {
        free_peer_block(peer);
        return;
    }
    if (peer->rsp_build != nullptr) mcp_complete_response(peer);
    if (peer->wq_head == nullptr) return;
    std::deque<owed_answer> &q = owed[peer->node_number];
    while (xcb *x = peer->wq_head) {
        peer->wq_head = x->next;
        x->next = nullptr;
        q.emplace_back().responses = x;
    }
    peer->wq_tail = nullptr;
    send_owed(peer->node_number);
}

// A match-set answer carries what one manager's message gave: it never
// needs more packets than one message may have.
static_assert(kStreamMsgMax / sizeof(pv_resource_handle_t) / kSamiHandlesPerPacket + 1 <=
                  kPeerPacketsMax,
              "a match-set answer fits one peer message");

namespace {

bool pack_sami(const lccb *peer, pv_uint32_t outcome, pv_uint32_t reg_index,
               pv_uint32_t reg_sequence, pv_uint32_t change, const pv_resource_handle_t *handles,
               pv_uint32_t count, const char *text) {
    smb *s = response_smb(peer);
    if (s == nullptr) return false;
    pv_uint32_t packets =
        outcome == SAMI_OK ? (count + kSamiHandlesPerPacket - 1) / kSamiHandlesPerPacket : 1;
    if (packets == 0) packets = 1;
    xcb *last = nullptr;
    for (pv_uint32_t n = 0; n < packets; ++n) {
        xcb *p = pci_new_packet(s, &last, PEER_KIND_SAMI, 0);
        peer_pkt_hdr *h = pkt_hdr(p);
        // The entries' place is fixed, with handles or without.
        h->entry_offset = n == 0 ? kSamiEntryOffset : kPeerHdrSize;
        if (n == 0) {
            auto *rec = static_cast<peer_sami_rec *>(xcb_add_buffer(p, sizeof(peer_sami_rec)));
            *rec = {outcome, reg_index, reg_sequence, change};
        } else {
            p->used = 2;  // no data
        }
        if (outcome == SAMI_OK) {
            pv_uint32_t from = n * kSamiHandlesPerPacket;
            pv_uint32_t k =
                count - from < kSamiHandlesPerPacket ? count - from : kSamiHandlesPerPacket;
            if (k > 0) {
                void *e = xcb_add_buffer(p, k * sizeof(pv_resource_handle_t));
                std::memcpy(e, handles + from, k * sizeof(pv_resource_handle_t));
                h->entry_count = static_cast<pv_uint16_t>(k);
            }
        } else {
            size_t len = text != nullptr ? std::strlen(text) : 0;
            if (len > kSamiTextMax - 1) len = kSamiTextMax - 1;
            auto *t = static_cast<char *>(xcb_add_buffer(p, static_cast<pv_uint32_t>(len + 1)));
            std::memcpy(t, text != nullptr ? text : "", len);
            t[len] = 0;
        }
    }
    pv_uint16_t number = 0;
    for (xcb *p = s->messages; p != nullptr; p = p->next) {
        peer_pkt_hdr *h = pkt_hdr(p);
        h->packet_number = ++number;
        h->packet_count = static_cast<pv_uint16_t>(packets);
        h->data_length = number == 1 ? sizeof(peer_sami_rec) : 0;
    }
    pci_enqueue_smb(s);
    return true;
}

}  // namespace

void pci_send_sami_rsp(lccb *peer, pv_uint32_t outcome, pv_uint32_t reg_index,
                       pv_uint32_t reg_sequence, pv_uint32_t change,
                       const pv_resource_handle_t *handles, pv_uint32_t count, const char *text) {
    if (owed.count(peer->node_number) == 0 &&
        pack_sami(peer, outcome, reg_index, reg_sequence, change, handles, count, text))
        return;
    // Behind what waits already, or the first to wait: a copy.
    owed_answer a;
    a.outcome = outcome;
    a.reg_index = reg_index;
    a.reg_sequence = reg_sequence;
    a.change = change;
    if (outcome == SAMI_OK && count > 0) a.handles.assign(handles, handles + count);
    if (text != nullptr) {
        a.text = text;
        a.has_text = true;
    }
    owed[peer->node_number].push_back(std::move(a));
    send_owed(peer->node_number);
}

// ---- A peer that left ----

void pci_peer_left(int node) {
    pci_close_peer_conn(node);
    pci_peer_recovery(node);
}

void pci_peer_recovery(int node) {
    // Whoever calls it while the library still owes outcomes for the node
    // gets it deferred: it runs when the last of them arrives. What waits
    // for a send slot is answered first, so that nothing below finds it.
    int answered = answer_waiting(node);
    int i = index_of(node);
    if (i >= 0 && nodes[i].open > 0) {
        nodes[i].recovery = true;
        if (answered) mcp_complete_response_queue();
        return;
    }
    if (get_class_source() != nullptr) remove_node_from_class_nlm(kAllClasses, node);
    // Answering a ctb may free it and, with the last one, the table itself:
    // the table is looked up anew for every slot.
    for (pv_uint32_t k = 0; idxctrl_cmd_trkng_blk != nullptr && k <= idxctrl_cmd_trkng_blk->highest;
         ++k) {
        auto *c = static_cast<ctb *>(idxctrl_cmd_trkng_blk->slot[k]);
        if (c == nullptr) continue;
        if (c->flags & CTB_EVENT_REG) {
            reg_no_node_error(c, node);
            remove_node_from_reg_nlm(c, node);
            answered = 1;
        }
        smb *s = c->smbs;
        while (s != nullptr && s->node != node) s = s->next;
        if (s == nullptr || s->sequence == 0) continue;
        hubd_assert(finished(s), s->index, node, "recovery with an open message");
        pci_no_node_error(s);
        answered = 1;
    }
    if (answered) mcp_complete_response_queue();
}

void peers_proto_start() {
    road_set_peer_step(cmd_send_cmds);
    ctrl_loop_hooks.send_to_peers = pci_send_to_node;
    cci_set_peer_writer(pci_packet_rsp);
}
