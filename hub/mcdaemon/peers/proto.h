// The peer protocol of hubd (wire layout in peers/wire.h): the librelay
// connection on UDP service "hub" (initialisation, sending the queued send
// blocks, the outcome callback with its retries, the retry timer,
// receiving and reassembly), the peer connection blocks, the packing of
// responses for peers, the answers for command messages that cannot reach
// their node (2610-406), and the recovery of a peer that left; and the
// sending of command groups to peers: one command message per ctb, one
// send block per destination node, cut into packets.
//
// Which nodes are peers is the membership's (set through
// pci_set_membership); what a complete message becomes is the receiving
// side's (pci_set_receivers). Until either is set, no node is a member and
// a complete message is dropped with a trace record.
//
// Threads: the main thread only. librelay's outcome callback runs inside
// the library calls made from the control loop.
#ifndef HUBD_PEERS_PROTO_H
#define HUBD_PEERS_PROTO_H

#include <pv/relay.h>
#include <sys/time.h>

#include <vector>

#include "clients/conn.h"
#include "commands/commands.h"
#include "loop/sched.h"
#include "peers/wire.h"

// ---- librelay, or what a test puts in its place ----
struct peer_relay_ops {
    int (*init)(const char *service, RelayCallback cb, int *udp, int *icmp);
    int (*set)(int interval, int intervals, int total, int window);
    int (*send_msg)(int node, const struct iovec *iov, int iovcnt, int handle, unsigned flags);
    int (*recv_from)(int *node, void *buffer, int *length, unsigned *flags);
    struct timeval (*next_time)();
    int (*retry)();
    int (*try_again)(int node, int handle, int rc, int err, int use);
    int (*give_up)(int node, int handle, int rc, int err, int use, int purge);
    int (*error)();  // RelayErrno
};
void pci_set_relay(const peer_relay_ops *ops);  // null: librelay
// Seconds of the clock the unrecognised-message window reads.
void pci_set_clock(double (*now)());  // null: gettimeofday

// ---- Membership and receiving, as the rooms beside this one give them ----
// 1 while the node's daemon is a member of the peer group (never this node).
void pci_set_membership(int (*in_node_map)(int node));
// Called before a datagram of a node outside the node map is dropped, so
// that news of its join already at hand is read first (null: none).
void pci_set_catch_up(void (*fn)());
int pci_node_in_map(int node);
// A complete message of kind 1, 2 or 3 in the peer block (msg_buf holds the
// reassembly xcb of its packets); each takes it over (pci_free_message).
struct peer_receivers {
    void (*command)(lccb *peer);
    void (*response)(lccb *peer);
    void (*sami)(lccb *peer);
};
void pci_set_receivers(const peer_receivers *r);
void pci_free_message(lccb *peer);

// ---- Checks of a complete message, before any room reads it ----
// The message read out of its packets: the data parts in order, and each
// packet with its entries (pointers into the packets, which the check on
// arrival kept inside them).
struct peer_msg_view {
    struct packet {
        const unsigned char *bytes;
        pv_uint32_t length;
        const unsigned char *entries;  // null when none
        pv_uint32_t entry_count;
    };
    pv_uint8_t kind = 0;
    pv_uint32_t sequence = 0, index = 0;  // of packet 1
    std::vector<unsigned char> data;
    std::vector<packet> packets;
};
bool pci_read_message(const xcb *m, peer_msg_view *out);
// 0, or what is wrong: a header field, the kind, the class id, a command
// code, a length, a handle entry's command index, a response's trailer.
enum : int {
    PEER_BAD_HEADER = 1,
    PEER_BAD_KIND,
    PEER_BAD_CLASS,
    PEER_BAD_CODE,
    PEER_BAD_LENGTH,
    PEER_BAD_ENTRY,
    PEER_BAD_TRAILER,
};
int pci_check_message(const peer_msg_view &v);
int pci_check_command(const peer_msg_view &v);
int pci_check_responses(const peer_msg_view &v);
// One response body of length bytes: its length word, and its trailer at
// its end as word 13 names it.
int pci_check_response(const unsigned char *r, pv_uint32_t length);
int pci_check_sami(const peer_msg_view &v);

// ---- Send blocks ----
enum : pv_uint16_t {
    SMB_RESPONSE = 0x1,  // a response message (no ctb)
    SMB_ANSWERED = 0x2,  // the final outcome has been accounted
    SMB_PARTLY = 0x4,
    SMB_REG_COUNTED = 0x8,  // a registration counted one response for this node
    SMB_NO_ROOM = 0x10,     // made outside a full send table: answered with the limit error
    SMB_TOO_BIG = 0x20,     // with SMB_NO_ROOM: the group is past the peer group bounds
    SMB_WAITING = 0x40,     // without slot or packets yet: waits for a slot (pci_waiting_smb)
    SMB_UNANSWERED = 0x80,  // its command waits for no answer: sent once its ctb has ended too
};
// The packet header of a packet xcb (entry 0).
inline peer_pkt_hdr *pkt_hdr(xcb *p) { return static_cast<peer_pkt_hdr *>(p->entry[0].data); }
// The block's next packet, appended after *last (which it becomes): an xcb
// of three pieces, the header with the block's sequence and index and the
// next packet number, and data_size bytes of buffer (0: none) in the second.
xcb *pci_new_packet(smb *s, xcb **last, pv_uint8_t kind, pv_uint32_t data_size);

// ---- The connection ----
// RelayInit("hub") and RelaySet(2, 3, 0, 1); the socket is registered for
// reading. An undefined service ends the daemon (2610-117, exit 0). Returns
// the socket.
int pci_init_relay();
// Ends the connection (tests): every table of this room is forgotten.
void pci_reset_for_tests();
void pci_send_to_node();
void pci_enqueue_smb(smb *s);
// A send block for a command when the send table is full: it holds no slot
// and gets no packet, and its commands are answered with the limit error
// (2610-218 naming the table) when the blocks are passed on.
smb *pci_unslotted_smb();
// A send block for a registration, match-set start or stop, or (partial)
// unregistration for a member when the send table is full, or when such
// a command for the node waits already: it holds no slot yet, and
// pci_enqueue_smb queues it behind what waits for its node. Each pass of
// pci_send_to_node gives the waiting blocks the slots that freed, a node
// at a time in turn and each node's in order, makes their packets and
// passes them on; those of a node that left are answered as for a node
// outside the cluster. Such a command is never dropped for want of a slot.
smb *pci_waiting_smb();
// 1 while a send block for the node waits for a slot.
bool pci_commands_wait(int node);
// The packets of a block that waited, once it has its slot.
void pci_make_cmd_packets(smb *s);
// What one command message to or from a peer may carry: the commands of a
// client's group (kGroupCommandsMax), handle entries, and the answers they
// make together (commands times handles). A peer's message past them is
// dropped; a group past them is not sent, its commands answered with the
// limit error naming the peer group.
constexpr pv_uint32_t kPeerHandlesMax = 262144;
constexpr pv_uint64_t kPeerAnswersMax = 1048576;
// Packets of one message a peer may send: its reassembly takes one xcb
// entry per packet. A packet of a longer message is dropped.
constexpr pv_uint32_t kPeerPacketsMax = kXcbEntriesMax - 5;
void pci_receive(pv_uint32_t fd);
// One received datagram of length bytes from node (what pci_receive does
// after RelayRecvFrom); buffer holds kPeerRecvBuffer bytes and is taken.
void pci_receive_datagram(int node, void *buffer, pv_uint32_t length);
// 0 when the message in the peer block is complete with this packet.
// *spare = 0 when the packet's xcb became the reassembly xcb.
int check_msg_completeness(lccb *peer, xcb *packet, int *spare);
// A valid datagram of a node not yet in the map is held, not dropped: the
// sender acted on news of the join that group services has not brought
// here yet, and the relay library will not send it again. At most
// kEarlyPerNode of one node and kEarlyMax in all are held, each for
// kEarlyWait seconds (pci_set_clock's clock); pci_replay_early, run a
// tenth of a second after one is held and again while any is, takes those
// of nodes now in the map in their order and drops the expired ones.
constexpr size_t kEarlyPerNode = 1024;
constexpr size_t kEarlyMax = 4096;
constexpr double kEarlyWait = 10.0;
void pci_replay_early();
size_t pci_early_held();
void relay_callback(int node, int handle, int rc, int err, int use);
void pci_packet_rsp(lccb *peer);
void sched_redrive();
void redrive_relay(sched_arg, sched_arg);
void pci_no_node_error(smb *s);
// Frees a ctb that nothing waits for (no outstanding responses); the
// enumeration of a handle fetch then completes its parent's fetch.
void release_ctb(ctb *c);
void pci_close_peer_conn(int node);
void pci_peer_recovery(int node);
// What the membership calls when a peer leaves: its connection closes, and
// its recovery runs now or once the library reported every open message.
void pci_peer_left(int node);
// The peer block of a node, made on first use; null for a node without
// an index.
lccb *pci_peer_block(int node);
lccb *pci_find_peer(int node);
// The long status: one line "  %6d         %4d\n" (LCID, node number) per
// peer connection block, in node index order.
void pci_status_peer_conns(int (*print)(const char *format, ...));

// A match-set response of kind 3 for the peer (the registration named by
// index and sequence): with outcome SAMI_OK the handles, else the text
// (null: none).
void pci_send_sami_rsp(lccb *peer, pv_uint32_t outcome, pv_uint32_t reg_index,
                       pv_uint32_t reg_sequence, pv_uint32_t change,
                       const pv_resource_handle_t *handles, pv_uint32_t count, const char *text);

// Per node index: messages whose outcome is open, and the recovery that
// waits for them.
int pci_open_messages(int node);
bool pci_recovery_pending(int node);

// ---- Sending command groups ----
// The peer list of routing: each element holds one use of its ctb.
void cmd_send_cmds(gq_elem *list);
// The command message of a ctb; *length its bytes. The caller frees it
// with pci_release_message once every send block made from it ends.
struct peer_message;
peer_message *cmd_fmt_sm_command(ctb *c);
const unsigned char *pci_message_bytes(const peer_message *m, pv_uint32_t *length);
void pci_release_message(peer_message *m);
smb *start_enqueue(ctb *c, peer_message *m, int node, smb *s = nullptr);
void complete_enqueue(smb *s);
int cmd_enq_via_node_number(ctb *c, peer_message *m, int which);
int cmd_enq_via_node_list(ctb *c, peer_message *m);
int cmd_enq_via_node_list_map(ctb *c, peer_message *m, int use_second);
void cmd_enq_via_rsrc_hndls(ctb *c, peer_message *m);

// Makes routing hand its peer list to cmd_send_cmds and the loop flush to
// pci_send_to_node; a peer session's responses go out as peer packets.
void peers_proto_start();

#endif
