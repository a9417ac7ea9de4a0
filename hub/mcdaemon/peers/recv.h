// Receiving from peers: what a complete, checked peer message becomes. A
// command message becomes a ctb of the peer's connection block, carried out
// here like a client's (this node's access control file decides, with the
// requester's identity) and answered through the peer block; a response
// message is split into its responses, each matched to the send block that
// asked for it and merged into the requesting client's answer stream; a
// match-set answer updates or fails its registration's resources.
//
// A message that passed the checks of proto.h but still does not fit what
// it answers (a stale block, an answer of the wrong kind) is dropped with a
// trace record (category "pci"), never fatal.
//
// Threads: the main thread only.
#ifndef HUBD_PEERS_RECV_H
#define HUBD_PEERS_RECV_H

#include "peers/proto.h"

// Each takes the message held in the peer block and frees it.
void rcv_command(lccb *peer);
void rcv_response(lccb *peer);
void rcv_sami_response(lccb *peer);
// The ctb of a command message of kinds 1, 2, 4, 6, 7, 8 or 10, on the
// routing queue; null when the message does not fit this node (dropped).
ctb *rcv_assemble_direct(lccb *peer);
// One response of length bytes from node; it takes r (frees it, or hands
// it to a client's response).
void parse_response(int node, unsigned char *r, pv_uint32_t length);

// What a match-set answer calls in the events room; tests put recorders in
// its place (null restores the events room's).
struct rcv_event_calls {
    void (*add_refresh)(ctb *x, const pv_resource_handle_t *h, pv_uint32_t n, int change, int mode,
                        pv_uint32_t node);
    void (*remove)(ctb *x, const pv_resource_handle_t *h, pv_uint32_t n);
    void (*error_event)(ctb *x, const pv_resource_handle_t *h, pv_uint32_t error_id, int msg,
                        const void *detail, const char *text);
};
void rcv_set_event_calls(const rcv_event_calls *calls);

// The three receivers, for pci_set_receivers.
extern const peer_receivers kPeerReceivers;

#endif
