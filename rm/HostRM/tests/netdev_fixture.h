// /proc/net/dev as the kernel writes it, for fixtures.
#ifndef PV_HOSTRM_TESTS_NETDEV_FIXTURE_H
#define PV_HOSTRM_TESTS_NETDEV_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

inline std::string netdev_header() {
    return "Inter-|   Receive                                                |  Transmit\n"
           " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
           "errs drop fifo colls carrier compressed\n";
}

// One interface line: the sixteen columns, receive then transmit.
inline std::string netdev_line(const std::string &name, const std::vector<int64_t> &cols) {
    std::string s = std::string(6 > name.size() ? 6 - name.size() : 0, ' ') + name + ":";
    for (int64_t v : cols) s += " " + std::to_string(v);
    return s + "\n";
}

// An interface whose every column holds base + its position.
inline std::string netdev_seq(const std::string &name, int64_t base) {
    std::vector<int64_t> cols;
    for (int i = 0; i < 16; ++i) cols.push_back(base + i);
    return netdev_line(name, cols);
}

#endif
