// hubd on one node of `cluster run`, run inside the node (`cluster exec N
// hubnode ...`): testing/node's set-up in the harness's cluster, hubd
// under the controller stand-in, and what a test reads of it.
//
//   hubnode setup N [PROPERTIES [HUBD-ARGS]]
//                      set node N up (the fixture class with PROPERTIES in
//                      hex, 0 for the default), start the master and hubd
//                      with HUBD-ARGS (default "-c -d gsi") and wait until
//                      its interfaces are open (60 s at most)
//   hubnode restart N [PROPERTIES [HUBD-ARGS]]
//                      stop hubd (awaited) unless it is stopped, build the class database and
//                      define hubd anew, and start it as setup does
//   hubnode stop       stop hubd (awaited)
//   hubnode status     print hubd's long status
//   hubnode trace      print hubd's trace file (tracefmt)
//   hubnode peer-trace print the lines of it on the peer group (gsi, pci)
//   hubnode log        print hubd's default log
//   hubnode logs       print the logs a failure needs
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "pv/testing/node.h"
#include "pv/testing/run.h"

namespace {

// The harness's cluster (its cluster files are already in place).
pv::testing::NodeConfig config(int n, unsigned properties) {
    pv::testing::NodeConfig c;
    c.cluster_id = "pvtestid";
    c.cluster_name = "pvtest";
    c.node_number = n;
    if (properties != 0) c.fixture_properties = properties;
    // The cases kill daemons to see how the others answer for them: a
    // killed one stays down.
    c.restart = false;
    return c;
}

// The harness's topology stand-in listens at the older server socket path,
// which "VX" makes hubd (and librelay in it) use.
const std::vector<std::string> kHubdEnv = {"HUBD_FORCE_CLUSTER_MODE=VX"};

// The lines of hubd's trace that say how far its peer group came.
std::string peer_group_trace(const pv::testing::Node &node) {
    std::string lines;
    const std::string trace = node.hubd_trace();
    for (size_t at = 0, end; at < trace.size(); at = end + 1) {
        end = trace.find('\n', at);
        if (end == std::string::npos) end = trace.size();
        const std::string line = trace.substr(at, end - at);
        if (line.find(" gsi: ") != std::string::npos || line.find(" pci: ") != std::string::npos)
            lines += line + "\n";
    }
    return lines;
}

// A start that did not come up: its logs and its peer-group trace.
int failed(int n, const pv::testing::Node &node, const std::string &err) {
    std::fprintf(stderr, "node %d: %s\n%s\n--- hubd's peer-group trace:\n%s\n", n, err.c_str(),
                 node.logs().c_str(), peer_group_trace(node).c_str());
    return 1;
}

int setup(int n, unsigned properties, const std::string &args) {
    pv::testing::Node node(config(n, properties));
    node.prepare();
    node.define_hubd(args, kHubdEnv);
    // The master outlives this program (the node's init reaps it at the end).
    pv::testing::RunResult r = pv::testing::run({HUBNODE_DOVMSTR});
    if (r.status != 0) {
        std::fprintf(stderr, "node %d: dovmstr did not start: %s\n", n, r.err.c_str());
        return 1;
    }
    std::string err = node.start_hubd("pvhub", 60000);
    if (!err.empty()) return failed(n, node, err);
    std::printf("node %d ready\n", n);
    return 0;
}

std::string stop(const pv::testing::Node &node) {
    pv::testing::RunResult r = node.ctl({"stop", "pvhub"});
    return r.status == 0 ? node.wait_status("pvhub", "exit status 0", 30000)
                         : "dovctl stop pvhub: " + r.out + r.err;
}

int restart(int n, unsigned properties, const std::string &args) {
    pv::testing::Node node(config(n, properties));
    // A daemon that was stopped already is only started.
    bool active = node.ctl({"status", "pvhub"}).out.find(" active") != std::string::npos;
    std::string err = active ? stop(node) : "";
    if (err.empty()) {
        node.build_class_database();
        node.define_hubd(args, kHubdEnv);
        err = node.start_hubd("pvhub", 60000);
    }
    if (!err.empty()) return failed(n, node, err);
    std::printf("node %d ready\n", n);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // The node's directories are its namespaces' own.
    setenv("PV_SANDBOXED", "1", 0);
    try {
        std::string cmd = argc > 1 ? argv[1] : "";
        if ((cmd == "setup" || cmd == "restart") && argc >= 3) {
            unsigned properties = argc >= 4 ? std::strtoul(argv[3], nullptr, 16) : 0;
            std::string args = argc >= 5 ? argv[4] : "-c -d gsi";
            return (cmd == "setup" ? setup : restart)(std::atoi(argv[2]), properties, args);
        }
        pv::testing::Node node(config(1, 0));
        if (cmd == "stop") {
            std::string err = stop(node);
            if (!err.empty()) std::fprintf(stderr, "%s\n", err.c_str());
            return err.empty() ? 0 : 1;
        }
        if (cmd == "status") {
            pv::testing::RunResult r = node.ctl({"status", "-l", "pvhub"});
            std::fputs(r.out.c_str(), stdout);
            return r.status;
        }
        if (cmd == "trace") {
            std::fputs(node.hubd_trace().c_str(), stdout);
            return 0;
        }
        if (cmd == "peer-trace") {
            std::fputs(peer_group_trace(node).c_str(), stdout);
            return 0;
        }
        if (cmd == "log") {
            std::fputs(node.default_log().c_str(), stdout);
            return 0;
        }
        if (cmd == "logs") {
            std::fputs(node.logs().c_str(), stdout);
            return 0;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "hubnode: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: hubnode setup|restart N [PROPERTIES [HUBD-ARGS]] | stop | status | trace "
                 "| peer-trace | log | logs\n");
    return 2;
}
