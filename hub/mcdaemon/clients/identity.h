// Who a session speaks for, as one compact key: what a bound against one
// user protects is counted per key, not per connection (a user opens as
// many connections as it likes).
//   - a local session: the uid its peer had at accept (SO_PEERCRED);
//   - a TCP session with an authenticated identity: that identity;
//   - a TCP session not (yet) vouched for, or authenticated as UNAUTHENT:
//     its source address, where every 127/8 address and each of the node's
//     own addresses are one source (any local user may use all of them);
//   - a peer session (no descriptor): its node.
// The kind sits in the top byte, so that no two kinds share a key.
//
// Threads: the main thread.
#ifndef HUBD_CLIENTS_IDENTITY_H
#define HUBD_CLIENTS_IDENTITY_H

#include "clients/conn.h"

enum : pv_uint64_t {
    kIdentityLocal = 1ull << 56,    // low 32 bits: the uid
    kIdentitySource = 2ull << 56,   // low 32 bits: the source address (network order)
    kIdentityNamed = 3ull << 56,    // low 56 bits: a digest of the identity's text
    kIdentityPeer = 4ull << 56,     // low 16 bits: the node number
    kIdentityKindMask = 0xFFull << 56,
};
// The uid of a local session whose peer could not be learned: its own
// identity, never root's.
constexpr pv_uint32_t kUidUnknown = 0xFFFFFFFFu;

pv_uint64_t session_identity(const lccb *c);
// A local session of uid 0: the managers' and the administrators' own,
// which the per-identity bounds leave room for.
bool session_local_root(const lccb *c);
// The source a TCP client's address counts under: the address itself, or
// 127.0.0.1 for any address of 127/8 or of the node's own interfaces
// (network order both ways).
pv_uint32_t cci_source_of(pv_uint32_t address);

#endif
