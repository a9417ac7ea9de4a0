// The two outside sources that failure data capture reads besides files: the
// clock (identifiers and file names carry the time) and the list of network
// adapters (identifiers carry the node address). Tests replace them with
// fixed ones; the product uses gettimeofday and getifaddrs.
#ifndef PV_FFDC_UTILS_SEAMS_H
#define PV_FFDC_UTILS_SEAMS_H

#include <sys/time.h>

#include <string>
#include <vector>

namespace pv::ffdc {

// Fills tv with the current time: 0, or -1 on failure.
using ClockFn = int (*)(struct timeval *tv);
int clock_now(struct timeval *tv);
void set_clock(ClockFn fn);  // null restores gettimeofday

// One IPv4 address of an adapter that is up.
struct Adapter {
    std::string name;  // interface name, "eth0"
    std::string addr;  // address text, "192.0.2.2"
};
// Fills list in the system's interface order: 0, or -1 when the list cannot
// be read (which counts as no adapter at all).
using AdapterFn = int (*)(std::vector<Adapter> *list);
int list_adapters(std::vector<Adapter> *list);
void set_adapter_source(AdapterFn fn);  // null restores getifaddrs

}  // namespace pv::ffdc

#endif
