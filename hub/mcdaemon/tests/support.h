// What the tests of hubd's rooms share: a recorder in the place of the
// system error log, and a cluster directory under the sandbox's /var/pv.
#ifndef HUBD_TESTS_SUPPORT_H
#define HUBD_TESTS_SUPPORT_H

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/core.h"

namespace hubd_test {

struct Logged {
    int index;
    int type;
    std::string data;
    std::string text;
};

inline std::vector<Logged> &logged() {
    static std::vector<Logged> all;
    return all;
}

inline void record(const errlog_record &r) {
    // An internal error ends the test program: say why.
    if (r.index == HUBD_2610_101_ER) std::fprintf(stderr, "internal error: %s\n", r.text);
    logged().push_back({r.index, r.type,
                        std::string(static_cast<const char *>(r.data), r.data ? r.length : 0),
                        r.text});
}

// Error-log records go to logged() while it lives; the cluster id names a
// directory of the sandbox.
class Recorder {
  public:
    Recorder() {
        logged().clear();
        log_set_writer(record);
        std::snprintf(cluster_id, sizeof cluster_id, "%s", "testcl");
        std::filesystem::create_directories(log_dir());
    }
    ~Recorder() { log_set_writer(nullptr); }
    static std::string log_dir() { return std::string("/var/pv/") + cluster_id + "/log/mc"; }
};

inline pv_uint32_t word(const std::string &s, size_t at) {
    pv_uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

}  // namespace hubd_test

#endif
