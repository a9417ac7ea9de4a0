// hubd receiving from peers on whatever a member node may send: datagrams
// (each a 16-bit length, then its bytes) from node 2, through the checks
// into the receivers; commands are routed and carried out on the fixture
// class (stale, its manager not on this node) and answered as peer
// packets, responses meet a command group this node sent to nodes 2 and 3.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "class_fixture.h"
#include "clients/acl.h"
#include "clients/clients.h"
#include "commands/commands.h"
#include "net/nlm.h"
#include "peers/recv.h"
#include "road/road.h"

namespace {

std::vector<std::pair<int, int>> sent;  // node, handle: reported delivered after each input

int init(const char *, RelayCallback, int *udp, int *) {
    *udp = -1;
    return 0;
}
int set(int, int, int, int) { return 0; }
int send(int node, const iovec *, int, int handle, unsigned) {
    sent.emplace_back(node, handle);
    return 0;
}
int recv(int *, void *, int *, unsigned *) { return -1; }
timeval next_time() { return {-1, 0}; }
int retry() { return 0; }
int try_again(int, int, int, int, int) { return 0; }
int give_up(int, int, int, int, int, int) { return 0; }
int error() { return 0; }
const peer_relay_ops kOps = {init, set, send, recv, next_time, retry, try_again, give_up, error};

int member(int node) { return node == 2 || node == 3; }

bool start(hubd_test::ClassFixture &classes) {
    hubd_flags = HUBD_CLUSTER_MODE;
    init_call_tables();
    clients_start();
    commands_start();
    road_start();
    for (auto &e : node_index_map) e = -1;
    next_node_index = 0;
    node_number = 1;
    for (int n : {1, 2, 3}) {
        assign_node_index(n);
        add_node_to_class_nlm(1, n);
    }
    classes.node_.head.class_id = 1;
    classes.plain_.head.class_id = 2;
    classes.node_.class_flags |= CLASS_STALE;
    static char acls[] = "ZEL.Node\n * * rw\n";
    std::FILE *f = fmemopen(acls, sizeof acls - 1, "r");
    acl_refresh_from(f);
    std::fclose(f);
    pci_set_relay(&kOps);
    pci_init_relay();
    peers_proto_start();
    pci_set_membership(member);
    pci_set_receivers(&kPeerReceivers);
    return true;
}

// A class command group of this node for nodes 2 and 3, without a client.
ctb *requester() {
    static const unsigned char locale[] = {0};
    ctb *c = alloc_ctb(1, locale, 0, nullptr, 0);
    c->kind = CTB_KIND_RM_CMDGRP;
    c->target_class = 1;
    c->flags |= CTB_CLIENT | CTB_CLASS_CMD | 0x2000;
    c->cmd[0].code = 9;
    c->cmd_buf = alloc_xcb(nullptr, 2, 64, 0);
    c->cmd_buf->used = 1;
    c->cmd_buf->entry[0].length = 64;
    std::memset(c->cmd_buf->entry[0].data, 0, 64);
    pv_uint32_t w0 = 64;
    std::memcpy(c->cmd_buf->entry[0].data, &w0, 4);
    auto *e = static_cast<gq_elem *>(alloc_element(POOL_GENERIC_Q));
    e->next = nullptr;
    e->cmd = c;
    ++c->use_count;
    cmd_send_cmds(e);
    return c;
}

void flush() {
    while (routing_queue.head != nullptr) {
        gq_elem *list = routing_queue.head;
        routing_queue.head = routing_queue.tail = nullptr;
        rtg_route_cmds(list);
    }
    mcp_complete_response_queue();
    loop_link *l = response_queue.head;
    response_queue = {nullptr, nullptr};
    while (l != nullptr) {
        loop_link *next = l->next;
        cci_send_queued(l);
        l = next;
    }
    pci_send_to_node();
    std::vector<std::pair<int, int>> done;
    done.swap(sent);
    for (auto [node, handle] : done) relay_callback(node, handle, 0, 0, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static hubd_test::ClassFixture classes;
    static const bool started = start(classes);
    (void)started;
    ctb *c = requester();
    pv_uint16_t index = c->index;
    pv_uint32_t sequence = c->sequence;
    flush();
    size_t at = 0;
    while (at + 2 <= size) {
        std::uint16_t n;
        std::memcpy(&n, data + at, 2);
        at += 2;
        if (n > size - at) n = static_cast<std::uint16_t>(size - at);
        if (n > kPeerRecvBuffer) n = kPeerRecvBuffer;
        void *buffer = hubd_malloc(kPeerRecvBuffer);
        std::memcpy(buffer, data + at, n);
        pci_receive_datagram(2, buffer, n);
        at += n;
        flush();
    }
    // What the answers left of the group goes with the input.
    auto *left = static_cast<ctb *>(ptr_for_index(idxctrl_cmd_trkng_blk, index));
    if (left == c && left->sequence == sequence) {
        left->outstanding = 0;
        free_ctb_check(left);
    }
    pci_close_peer_conn(2);
    flush();
    return 0;
}
