// hubd's peer protocol on whatever the peer network may carry: a sequence
// of datagrams (each a 16-bit length, then its bytes) from a member node,
// through the packet checks, reassembly and the checks of complete
// messages; what passes them reaches a receiver that reads every part the
// checks vouched for.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "class_fixture.h"
#include "peers/proto.h"

namespace {

int member(int node) { return node == 2; }

volatile unsigned sink;

// Reads what a receiving room reads: the data, every entry, and for a
// match-set error its text.
void consume(lccb *peer) {
    peer_msg_view v;
    if (pci_read_message(static_cast<xcb *>(peer->msg_buf), &v) && pci_check_message(v) == 0) {
        unsigned sum = 0;
        for (unsigned char b : v.data) sum += b;
        for (const peer_msg_view::packet &p : v.packets) {
            size_t size = v.kind == PEER_KIND_COMMAND ? 24 : 20;
            for (size_t i = 0; p.entries != nullptr && i < p.entry_count * size; ++i)
                sum += p.entries[i];
        }
        if (v.kind == PEER_KIND_SAMI && v.packets[0].length > 48)
            sum += static_cast<unsigned>(
                strnlen(reinterpret_cast<const char *>(v.packets[0].bytes) + 48,
                        v.packets[0].length - 48));
        sink = sum;
    }
    pci_free_message(peer);
}
const peer_receivers kConsume = {consume, consume, consume};

bool start() {
    for (auto &e : node_index_map) e = -1;
    next_node_index = 0;
    node_number = 1;
    assign_node_index(1);
    assign_node_index(2);
    pci_set_membership(member);
    pci_set_receivers(&kConsume);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static hubd_test::ClassFixture classes;
    static const bool started = start();
    (void)started;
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
    }
    pci_close_peer_conn(2);  // a half message does not carry into the next input
    return 0;
}
