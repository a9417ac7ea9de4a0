// The identity key of a session.
#include "clients/identity.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Whether an address of a kernel socket entry is this IPv4 address, as an
// IPv4 socket or a v4-mapped IPv6 one gives it.
bool same_address(pv_uint8_t family, const pv_uint32_t words[4], pv_uint32_t address) {
    if (family == AF_INET) return words[0] == address;
    return family == AF_INET6 && words[0] == 0 && words[1] == 0 && words[2] == htonl(0xFFFF) &&
           words[3] == address;
}

// One exact lookup in the kernel's socket table: the socket whose own end
// is the client's and whose far end is the server's. The kernel answers
// within the send, so the read never waits. Only a socket that a process
// holds open counts: a listener that the lookup falls back to has other
// ends, and a time-wait remnant or an orphan has no inode and no owner
// (the kernel gives uid 0 for a remnant).
bool kernel_socket_owner(const sockaddr_in &client, const sockaddr_in &server, pv_uint32_t *uid) {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    struct {
        nlmsghdr h;
        inet_diag_req_v2 r;
    } q{};
    q.h.nlmsg_len = sizeof q;
    q.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    q.h.nlmsg_flags = NLM_F_REQUEST;
    q.h.nlmsg_seq = 1;
    q.r.sdiag_family = AF_INET;
    q.r.sdiag_protocol = IPPROTO_TCP;
    q.r.idiag_states = ~0u;
    q.r.id.idiag_sport = client.sin_port;
    q.r.id.idiag_dport = server.sin_port;
    q.r.id.idiag_src[0] = client.sin_addr.s_addr;
    q.r.id.idiag_dst[0] = server.sin_addr.s_addr;
    q.r.id.idiag_cookie[0] = q.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool found = false;
    if (sendto(fd, &q, sizeof q, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof q)) {
        alignas(nlmsghdr) unsigned char reply[4096];
        ssize_t n = recv(fd, reply, sizeof reply, MSG_DONTWAIT);
        const auto *h = reinterpret_cast<const nlmsghdr *>(reply);
        if (n > 0 && NLMSG_OK(h, static_cast<size_t>(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto *m = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
            found = m->idiag_state != TCP_LISTEN && m->idiag_state != TCP_TIME_WAIT &&
                    m->idiag_inode != 0 && m->id.idiag_sport == client.sin_port &&
                    m->id.idiag_dport == server.sin_port &&
                    same_address(m->idiag_family, m->id.idiag_src, client.sin_addr.s_addr) &&
                    same_address(m->idiag_family, m->id.idiag_dst, server.sin_addr.s_addr);
            if (found) *uid = m->idiag_uid;
        }
    }
    close(fd);
    return found;
}

owner_lookup_fn owner_lookup = kernel_socket_owner;

}  // namespace

bool cci_node_address(pv_uint32_t address) {
    return (ntohl(address) >> 24) == 127 || own_address(address);
}

void cci_set_owner_lookup(owner_lookup_fn fn) {
    owner_lookup = fn != nullptr ? fn : kernel_socket_owner;
}

bool cci_socket_owner(const sockaddr_in &client, const sockaddr_in &server, pv_uint32_t *uid) {
    return owner_lookup(client, server, uid);
}

pv_uint64_t cci_source_key(const sockaddr_in &client, const sockaddr_in &server) {
    if (!cci_node_address(client.sin_addr.s_addr)) return kIdentitySource | client.sin_addr.s_addr;
    pv_uint32_t uid = kUidUnknown;
    if (!cci_socket_owner(client, server, &uid)) uid = kUidUnknown;
    return kIdentityLocal | uid;
}

pv_uint64_t session_identity(const lccb *c) {
    if (c->socket < 0) return kIdentityPeer | c->node_number;
    if (!(c->flags & LCCB_TCP)) return kIdentityLocal | c->peer_uid;
    const auto *id = static_cast<const identity_rec *>(c->identity);
    if ((c->flags & LCCB_AUTHENTICATED) && !(c->flags & LCCB_UNAUTHENT) && id != nullptr)
        return kIdentityNamed | digest56(id->text);
    return c->source;
}

bool session_local_root(const lccb *c) {
    return c->socket >= 0 && !(c->flags & LCCB_TCP) && c->peer_uid == 0;
}
