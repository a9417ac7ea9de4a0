// What the benchmarks through hubd share (roundtrip, event_latency,
// sessions): the sandbox node with hubd under the controller and the test
// manager's class given resources, its handles and a query of one of them,
// whole reads and writes for the raw baselines, and the p50 and p99
// counters of per-request times.
#ifndef PV_BENCH_ROUNDTRIP_NODE_H
#define PV_BENCH_ROUNDTRIP_NODE_H

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <pv/mc.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pv/testing/node.h"

namespace pv::bench {

// The node, made at the first call and shut down at exit; null when hubd
// did not start. resources > 0 writes the test manager's count file (its
// resources at start), else it makes its default two.
inline pv::testing::Node *hubd_node(int resources = 0) {
    static std::unique_ptr<pv::testing::Node> n = [resources] {
        // A class with resources: enumerates refuse any other.
        pv::testing::NodeConfig config;
        config.fixture_properties |= MC_RSRC_CLASS_HAS_RSRC_INSTS;
        auto p = std::make_unique<pv::testing::Node>(config);
        p->prepare();
        if (resources > 0) std::ofstream("/var/pv/fixture/resources") << resources << "\n";
        p->start_master();
        if (std::string why = p->start_hubd(); !why.empty()) {
            std::fprintf(stderr, "hubd did not start: %s\n", why.c_str());
            return std::unique_ptr<pv::testing::Node>();
        }
        return p;
    }();
    return n.get();
}

// The handle of the test manager's resource serial (class id 1, node 1).
inline pv_resource_handle_t fixture_handle(pv_uint32_t serial) {
    pv_resource_handle_t h{};
    h.header = 1u | (1u << 16);
    h.id = {0x10, 0x20, 0x30, serial};
    return h;
}

// One persistent query of resource 1's Name: "" when the manager's "r1"
// came back, else what went wrong.
inline std::string query_name(mc_sess_hndl_t s) {
    const pv_char_t *names[] = {"Name"};
    mc_query_rsp_t *rsp = nullptr;
    int rc = mc_query_p_handle_bp_1(s, &rsp, fixture_handle(1), names, 1);
    std::string why;
    if (rc != 0)
        why = "rc " + std::to_string(rc);
    else if (rsp == nullptr || rsp->mc_error.mc_errnum != 0)
        why = "error " + std::to_string(rsp != nullptr ? rsp->mc_error.mc_errnum : -1);
    else if (rsp->mc_attr_count != 1 || rsp->mc_attrs[0].mc_at_value.ptr_char == nullptr ||
             std::string(rsp->mc_attrs[0].mc_at_value.ptr_char) != "r1")
        why = "not the manager's name";
    if (rsp != nullptr) mc_free_response_1(rsp);
    return why;
}

// Reads or writes all n bytes; false when the other end went away.
inline bool full_io(int fd, char *p, size_t n, bool writing) {
    while (n > 0) {
        ssize_t r = writing ? write(fd, p, n) : read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Sorts per-request times in microseconds and sets the p50 and p99
// counters (and *p50, *p99).
inline void report_percentiles(benchmark::State &state, std::vector<double> &us, double *p50,
                               double *p99) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    *p50 = us[us.size() / 2];
    *p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["p50_us"] = *p50;
    state.counters["p99_us"] = *p99;
}

}  // namespace pv::bench

#endif
