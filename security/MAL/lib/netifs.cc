// The host names of this node's network interfaces.
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "sec_internal.h"

using namespace pv::sec;

namespace {

// collect_netifs allocates the whole table at this size and stops once it is full, so table[n]
// stays in range and interfaces further down the list are ignored.
constexpr int kMaxNames = 64;

// NI_NAMEREQD makes an address without a name fail instead of coming back as digits. The fixed
// sockaddr_in length fits because collect_netifs passes AF_INET addresses only.
bool reverse_lookup(const sockaddr *addr, char *host, std::size_t size) {
    return getnameinfo(addr, sizeof(sockaddr_in), host, static_cast<socklen_t>(size), nullptr, 0,
                       NI_NAMEREQD) == 0;
}

}  // namespace

namespace pv::sec {

int collect_netifs(const ifaddrs *list, HostLookup lookup, char ***names, int *count) {
    *names = nullptr;
    *count = 0;
    auto **table = static_cast<char **>(mem_calloc(kMaxNames, sizeof(char *)));
    if (!table) return set_error(kSecMemory, kMsgMemory);
    int n = 0;
    for (const ifaddrs *i = list; i && n < kMaxNames; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        char host[NI_MAXHOST];
        if (!lookup(i->ifa_addr, host, sizeof host)) continue;
        bool known = false;
        // An interface with several addresses, or two that resolve alike, gives one entry: a, b, a
        // yields a, b and a count of 2.
        for (int k = 0; k < n && !known; ++k) known = std::strcmp(table[k], host) == 0;
        if (known) continue;
        if (!(table[n] = mem_strdup(host))) {
            // Here n counts only the finished entries, so the failed one is not touched.
            sec__free_netifs(n, table);
            return set_error(kSecMemory, kMsgMemory);
        }
        ++n;
    }
    if (n == 0) {
        mem_free(table);
        return set_error(kSecNoHostName, kMsgNoHostName);
    }
    *names = table;
    *count = n;
    return 0;
}

}  // namespace pv::sec

extern "C" {

// On success the caller owns the table and gives it back, with the same count, to
// sec__free_netifs.
int sec__get_netifs(char ***names, int *count) {
    // getifaddrs rather than the interface-configuration request: its fixed
    // entry size does not hold on this machine.
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return set_error(kSecIoctl, kMsgIoctl, errno);
    int rc = collect_netifs(list, reverse_lookup, names, count);
    freeifaddrs(list);
    return rc;
}

void sec__free_netifs(int count, char **names) {
    if (!names) return;
    for (int i = 0; i < count; ++i) mem_free(names[i]);
    mem_free(names);
}

}  // extern "C"
