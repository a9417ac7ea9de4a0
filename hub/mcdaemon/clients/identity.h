// Who a session speaks for, as one compact key: what a bound against one
// user protects is counted per key, not per connection (a user opens as
// many connections as it likes).
//   - a local session: the uid its peer had at accept (SO_PEERCRED);
//   - a TCP session with an authenticated identity: that identity;
//   - a TCP session not (yet) vouched for, or authenticated as UNAUTHENT:
//     its source (cci_source_key): the address of a remote client; for one
//     from a 127/8 address or one of the node's own addresses, the uid that
//     owns the client's socket in the kernel's socket table, as a local
//     session of that uid (any local user may use every such address, so
//     the address says nothing of who it is);
//   - a peer session (no descriptor): its node.
// The kind sits in the top byte, so that no two kinds share a key.
//
// Threads: the main thread.
#ifndef HUBD_CLIENTS_IDENTITY_H
#define HUBD_CLIENTS_IDENTITY_H

#include <netinet/in.h>

#include "clients/conn.h"

enum : pv_uint64_t {
    kIdentityLocal = 1ull << 56,   // low 32 bits: the uid
    kIdentitySource = 2ull << 56,  // low 32 bits: the source address (network order)
    kIdentityNamed = 3ull << 56,   // low 56 bits: a digest of the identity's text
    kIdentityPeer = 4ull << 56,    // low 16 bits: the node number
    kIdentityKindMask = 0xFFull << 56,
};
// The uid of a local session whose peer could not be learned, and of a
// TCP connection from the node whose socket's owner could not be found:
// one identity of its own, never root's.
constexpr pv_uint32_t kUidUnknown = 0xFFFFFFFFu;

pv_uint64_t session_identity(const lccb *c);
// A local session of uid 0: the managers' and the administrators' own,
// which the per-identity bounds leave room for.
bool session_local_root(const lccb *c);
// Whether an address (network order) is of 127/8 or of one of the node's
// own interfaces: a connection from it comes from a process of this node.
bool cci_node_address(pv_uint32_t address);
// The source a TCP connection counts under while no one vouches for it:
// kIdentitySource | its address for a remote client; for one from the node
// (cci_node_address), kIdentityLocal | the uid that owns the client's end,
// or | kUidUnknown when that is not found. client and server: the
// connection's two ends (getpeername and getsockname of the accepted one).
pv_uint64_t cci_source_key(const sockaddr_in &client, const sockaddr_in &server);
// Finds the uid owning the client's end of a TCP connection between two
// addresses of this node; false when there is no such socket open in a
// process (it is closed, or only a time-wait remnant is left). The
// default asks the kernel's socket table (NETLINK_SOCK_DIAG); tests give
// their own (null: the default again).
using owner_lookup_fn = bool (*)(const sockaddr_in &client, const sockaddr_in &server,
                                 pv_uint32_t *uid);
void cci_set_owner_lookup(owner_lookup_fn fn);
bool cci_socket_owner(const sockaddr_in &client, const sockaddr_in &server, pv_uint32_t *uid);

#endif
