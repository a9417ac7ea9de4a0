// The identity key of a session.
#include "clients/identity.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

#include "clients/secthread.h"

namespace {

// FNV-1a over the text, folded to 56 bits: a collision merges two
// identities' shares, which only makes a bound stricter.
pv_uint64_t digest56(const char *text) {
    pv_uint64_t h = 0xcbf29ce484222325ull;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
        h ^= *p;
        h *= 0x100000001b3ull;
    }
    return (h ^ (h >> 56)) & ~kIdentityKindMask;
}

bool own_address(pv_uint32_t address) {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool own = false;
    for (ifaddrs *i = list; i != nullptr && !own; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        own = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr == address;
    }
    freeifaddrs(list);
    return own;
}

}  // namespace

pv_uint32_t cci_source_of(pv_uint32_t address) {
    if ((ntohl(address) >> 24) == 127 || own_address(address)) return htonl(INADDR_LOOPBACK);
    return address;
}

pv_uint64_t session_identity(const lccb *c) {
    if (c->socket < 0) return kIdentityPeer | c->node_number;
    if (!(c->flags & LCCB_TCP)) return kIdentityLocal | c->peer_uid;
    const auto *id = static_cast<const identity_rec *>(c->identity);
    if ((c->flags & LCCB_AUTHENTICATED) && !(c->flags & LCCB_UNAUTHENT) && id != nullptr)
        return kIdentityNamed | digest56(id->text);
    return kIdentitySource | c->source_addr;
}

bool session_local_root(const lccb *c) {
    return c->socket >= 0 && !(c->flags & LCCB_TCP) && c->peer_uid == 0;
}
