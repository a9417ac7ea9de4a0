// One persistent query by selection of class PV.Fixture answered by every
// node of the three-node harness (the client's hubd sends it to both peers
// and merges their answers with its own manager's), against the same query
// in a local-scope session, which only this node's manager answers; p50 and
// p99 of each, and the fan-out's ratios to the local figures, in one run.
//
// Run inside the harness, as root (the program sets the nodes up with
// hubd and FixtureRM from outside and then runs the measurement inside
// node 1):
//   testing/cluster/cluster run -g build/bench/platform/gsd/gsd
//       -t build/bench/platform/topology/beatd -- build/bench/bench/peer_fanout
// (one line)
#include <limits.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <pv/mc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pv/testing/run.h"
#include "roundtrip_node.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRequests = 2000;
constexpr int kNodes = 3;
constexpr int kResourcesPerNode = 2;
// PV.Fixture with resources, a control interface, defines and undefines,
// subdivided: every node's manager serves its own node's resources.
constexpr char kProperties[] = "200e";

double local_p50_us = 0, local_p99_us = 0;

// ---- Outside the nodes: the cluster's set-up ----

pv::testing::RunResult on_node(int node, std::vector<std::string> args,
                               const std::string &input = "") {
    std::vector<std::string> argv{PEER_FANOUT_CLUSTER, "exec", std::to_string(node)};
    argv.insert(argv.end(), args.begin(), args.end());
    return pv::testing::run(argv, {}, input);
}

// hubd and FixtureRM on every node, the peer group whole; "" or what failed.
std::string set_up_cluster() {
    for (int n = 1; n <= kNodes; ++n) {
        auto r = pv::testing::run({PEER_FANOUT_CLUSTER, "wait-members", std::to_string(n), "3"});
        if (r.status != 0) return "corosync on node " + std::to_string(n) + ": " + r.err;
    }
    for (int n = 1; n <= kNodes; ++n) {
        // A peer's command is checked with the client's identity, which
        // never matches the built-in LOCALHOST entries.
        auto acl = on_node(n, {"sh", "-c", "cat > /var/pv/cfg/pvhub.acls"},
                           "OTHER\n root@LOCALHOST * rw\n * * rw\n");
        if (acl.status != 0) return "the access list on node " + std::to_string(n) + ": " + acl.err;
        auto r = on_node(n, {PEER_FANOUT_HUBNODE, "setup", std::to_string(n), kProperties});
        if (r.status != 0) return "hubd on node " + std::to_string(n) + ": " + r.out + r.err;
    }
    auto end = Clock::now() + std::chrono::seconds(60);
    for (int n = 1; n <= kNodes; ++n) {
        for (;;) {
            std::string st = on_node(n, {PEER_FANOUT_HUBNODE, "status"}).out;
            if (st.find("Peer count:                         2\n") != std::string::npos) break;
            if (Clock::now() >= end)
                return "node " + std::to_string(n) + " did not count two peers within 60 s:\n" + st;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    return "";
}

// ---- Inside node 1: the measurement ----

// One query by selection of every resource's Name: "" when each of the
// nodes that answer gave its resources' names, else what went wrong.
std::string query_names(mc_sess_hndl_t s, pv_uint32_t nodes) {
    const pv_char_t *names[] = {"Name"};
    mc_query_rsp_t *rsp = nullptr;
    pv_uint32_t n = 0;
    int rc = mc_query_p_select_bp_1(s, &rsp, &n, "PV.Fixture", "Serial > 0", names, 1);
    std::string why;
    if (rc != 0)
        why = "rc " + std::to_string(rc);
    else if (n != nodes * kResourcesPerNode)
        why = std::to_string(n) + " answers, not " + std::to_string(nodes * kResourcesPerNode);
    for (pv_uint32_t i = 0; why.empty() && i < n; ++i) {
        if (rsp[i].mc_error.mc_errnum != 0)
            why = "error " + std::to_string(rsp[i].mc_error.mc_errnum) + " " +
                  (rsp[i].mc_error.mc_error_msg != nullptr ? rsp[i].mc_error.mc_error_msg : "");
        else if (rsp[i].mc_attr_count != 1 || rsp[i].mc_attrs[0].mc_at_value.ptr_char == nullptr ||
                 rsp[i].mc_attrs[0].mc_at_value.ptr_char[0] != 'r')
            why = "not the manager's name";
    }
    if (rsp != nullptr) mc_free_response_1(rsp);
    return why;
}

void timed_queries(benchmark::State &state, mc_session_opts_t options, pv_uint32_t nodes) {
    mc_sess_hndl_t s = MC_NO_HANDLE;
    if (mc_start_session_1(nullptr, 0, options, &s) != 0) {
        state.SkipWithError("no session with hubd");
        return;
    }
    // The first query starts and binds the managers; it is not measured.
    // A daemon that never answers ends the run instead of hanging it.
    alarm(180);
    if (std::string why = query_names(s, nodes); !why.empty()) {
        std::fprintf(stderr, "the first query: %s\n", why.c_str());
        state.SkipWithError("the first query failed");
        mc_end_session_1(s);
        return;
    }
    std::vector<double> us;
    us.reserve(kRequests);
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (std::string why = query_names(s, nodes); !why.empty()) {
            std::fprintf(stderr, "a query: %s\n", why.c_str());
            state.SkipWithError("a query failed");
            break;
        }
        std::chrono::duration<double> d = Clock::now() - t0;
        state.SetIterationTime(d.count());
        us.push_back(d.count() * 1e6);
    }
    alarm(0);
    mc_end_session_1(s);
    if (us.empty()) return;
    double p50 = 0, p99 = 0;
    pv::bench::report_percentiles(state, us, &p50, &p99);
    if (nodes == 1) {
        local_p50_us = p50;
        local_p99_us = p99;
    } else if (local_p50_us > 0 && local_p99_us > 0) {
        state.counters["p50_ratio"] = p50 / local_p50_us;
        state.counters["p99_ratio"] = p99 / local_p99_us;
    }
}

// The baseline: this node's manager alone.
void BM_QueryLocalNode(benchmark::State &state) {
    timed_queries(state, MC_SESSION_OPTS_LOCAL_SCOPE, 1);
}

// Every node's manager, through the peers.
void BM_QueryEveryNode(benchmark::State &state) {
    timed_queries(state, MC_SESSION_OPTS_NONE, kNodes);
}

}  // namespace

// The local figures first: the fan-out's ratios divide by them.
BENCHMARK(BM_QueryLocalNode)->Iterations(kRequests)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryEveryNode)->Iterations(kRequests)->UseManualTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) {
    if (argc < 2 || std::strcmp(argv[1], "--inside-node") != 0) {
        // Outside the nodes: set the cluster up, then run this program
        // again inside node 1 with the same arguments.
        if (std::getenv("CLUSTER_DIR") == nullptr) {
            std::fprintf(stderr, "peer_fanout runs inside `testing/cluster/cluster run`\n");
            return 2;
        }
        if (std::string why = set_up_cluster(); !why.empty()) {
            std::fprintf(stderr, "peer_fanout: %s\n", why.c_str());
            return 1;
        }
        char self[PATH_MAX];
        ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
        if (len <= 0) return 1;
        self[len] = 0;
        std::vector<std::string> args{PEER_FANOUT_CLUSTER, "exec", "1", self, "--inside-node"};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        std::vector<char *> c;
        for (std::string &a : args) c.push_back(a.data());
        c.push_back(nullptr);
        execv(c[0], c.data());
        std::perror("execv");
        return 1;
    }
    argv[1] = argv[0];
    ++argv;
    --argc;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
