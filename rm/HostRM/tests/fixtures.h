// Fixture files: /proc/net/dev as the kernel writes it, and utmp records.
#ifndef PV_HOSTRM_TESTS_FIXTURES_H
#define PV_HOSTRM_TESTS_FIXTURES_H

#include <utmp.h>

#include <cstdint>
#include <cstring>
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

inline struct utmp utmp_record(short type, const char *user, int32_t secs) {
    struct utmp u;
    memset(&u, 0, sizeof u);
    u.ut_type = type;
    strncpy(u.ut_user, user, sizeof u.ut_user);
    u.ut_tv.tv_sec = secs;
    return u;
}

inline std::string utmp_file(const std::vector<struct utmp> &recs) {
    return std::string(reinterpret_cast<const char *>(recs.data()),
                       recs.size() * sizeof(struct utmp));
}

#endif
