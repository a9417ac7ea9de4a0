// The product's clock and adapter list, and the switches tests use to put
// fixed ones in their place.
#include "seams.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <atomic>

namespace pv::ffdc {
namespace {

int system_clock(struct timeval *tv) { return gettimeofday(tv, nullptr) == 0 ? 0 : -1; }

// Interfaces that are up and carry an IPv4 address, as the system orders
// them.
int system_adapters(std::vector<Adapter> *list) {
    struct ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) return -1;
    for (struct ifaddrs *i = all; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        if ((i->ifa_flags & IFF_UP) == 0 || i->ifa_name == nullptr) continue;
        char text[INET_ADDRSTRLEN];
        const auto *in = reinterpret_cast<const struct sockaddr_in *>(i->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
        list->push_back({i->ifa_name, text});
    }
    freeifaddrs(all);
    return 0;
}

std::atomic<ClockFn> clock_fn{system_clock};
std::atomic<AdapterFn> adapter_fn{system_adapters};

}  // namespace

int clock_now(struct timeval *tv) { return clock_fn.load()(tv); }
void set_clock(ClockFn fn) { clock_fn.store(fn != nullptr ? fn : system_clock); }

int list_adapters(std::vector<Adapter> *list) { return adapter_fn.load()(list); }
void set_adapter_source(AdapterFn fn) { adapter_fn.store(fn != nullptr ? fn : system_adapters); }

}  // namespace pv::ffdc
