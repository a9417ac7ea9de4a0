// standalone_node [-w SECONDS]: the main job's run of a stand-alone node,
// inside testing/sandbox -d (its own mount, PID, IPC and network
// namespaces, so nothing it starts outlives it). It sets the node up with
// the node set-up (cluster XK, node 1, the product's classes), starts the
// controller and pvhub, waits for hubd's client socket, prints one line
// about the node, runs "mcshow ZEL.Host" (and again SECONDS later with
// -w), stops pvhub and the controller. Exit 0; on a failure it names the
// step, prints the tails of hubd's log, of the managers' start output and
// of the controller's log of pvhub, and exits 1; 2 for a usage error.
#include <glob.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "pv/testing/node.h"

namespace {

using pv::testing::Node;
using pv::testing::RunResult;

constexpr int kSocketWaitMs = 30000;
constexpr int kStopWaitMs = 30000;
constexpr size_t kTailLines = 20;

struct StepFailed {
    std::string step, detail;
};

std::string tail(const std::string &text, size_t lines) {
    size_t at = text.size();
    if (at > 0 && text[at - 1] == '\n') --at;
    for (size_t n = 0; at > 0; --at)
        if (text[at - 1] == '\n' && ++n == lines) break;
    return text.substr(at);
}

void print_tail(const std::string &title, const std::string &path) {
    std::string text = pv::testing::read_text(path);
    std::cerr << "--- " << title << " (" << path << "), last " << kTailLines << " lines:\n"
              << (text.empty() ? "(empty or missing)\n" : tail(text, kTailLines));
    if (!text.empty() && text.back() != '\n') std::cerr << "\n";
}

// The pid in the short status line of a subsystem: "NAME   PID   active".
std::string hubd_pid(const Node &node) {
    RunResult r = node.ctl({"status", "pvhub"});
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string name, pid, state;
        if (words >> name >> pid >> state && name == "pvhub" && state == "active") return pid;
    }
    throw StepFailed{"dovctl status pvhub", "no active pvhub in:\n" + r.out + r.err};
}

void mcshow(const std::string &class_name) {
    RunResult r = pv::testing::run({PV_NODE_MCSHOW, class_name});
    std::cout << r.out << std::flush;
    if (r.status != 0)
        throw StepFailed{"mcshow " + class_name,
                         "exit status " + std::to_string(r.status) + ": " + r.err};
}

void run_node(Node &node, int wait_seconds) {
    try {
        node.prepare();
    } catch (const std::exception &e) {
        throw StepFailed{"set up the node", e.what()};
    }
    try {
        node.start_master();
    } catch (const std::exception &e) {
        throw StepFailed{"start the controller (dovmstr)", e.what()};
    }
    RunResult r = node.ctl({"start", "pvhub"});
    if (r.status != 0) throw StepFailed{"dovctl start pvhub", r.out + r.err};
    std::string wait = node.wait_client_socket(kSocketWaitMs);
    if (!wait.empty()) throw StepFailed{"wait for hubd's client socket", wait};
    const pv::testing::NodeConfig &c = node.config();
    std::cout << "stand-alone node: cluster " << c.cluster_name << ", node " << c.node_number
              << ", hubd pid " << hubd_pid(node) << " (subsystem pvhub)\n"
              << std::flush;
    mcshow("ZEL.Host");
    if (wait_seconds > 0) {
        // The second run's processor shares cover these seconds.
        sleep(static_cast<unsigned>(wait_seconds));
        std::cout << "\n" << std::flush;
        mcshow("ZEL.Host");
    }
    r = node.ctl({"stop", "pvhub"});
    if (r.status != 0) throw StepFailed{"dovctl stop pvhub", r.out + r.err};
    wait = node.wait_status("pvhub", "inoperative", kStopWaitMs);
    if (!wait.empty()) throw StepFailed{"dovctl stop pvhub", wait};
    r = node.ctl({"shutdown"});
    if (r.status != 0) throw StepFailed{"dovctl shutdown", r.out + r.err};
}

}  // namespace

int main(int argc, char **argv) {
    int wait_seconds = 0;
    for (int opt; (opt = getopt(argc, argv, "w:")) != -1;) {
        char *end = nullptr;
        long v = opt == 'w' ? std::strtol(optarg, &end, 10) : -1;
        if (opt != 'w' || *optarg == '\0' || *end != '\0' || v < 0 || v > 86400) {
            std::cerr << "usage: standalone_node [-w SECONDS]\n";
            return 2;
        }
        wait_seconds = static_cast<int>(v);
    }
    if (optind != argc) {
        std::cerr << "usage: standalone_node [-w SECONDS]\n";
        return 2;
    }
    try {
        Node node(pv::testing::NodeConfig::standalone());
        try {
            run_node(node, wait_seconds);
            return 0;
        } catch (const StepFailed &f) {
            std::string detail = f.detail;
            while (!detail.empty() && detail.back() == '\n') detail.pop_back();
            std::cerr << "standalone_node: step \"" << f.step << "\" failed:\n" << detail << "\n";
        } catch (const std::exception &e) {
            std::cerr << "standalone_node: failed: " << e.what() << "\n";
        }
        print_tail("hubd's log", node.var("/log/mc/default"));
        // hubd logs what a manager's start command writes as 2610-210.
        std::istringstream log(pv::testing::read_text(node.var("/log/mc/default")));
        std::string output;
        for (std::string line; std::getline(log, line);)
            if (line.find("2610-210") != std::string::npos) output += line + "\n";
        std::cerr << "--- the managers' start output (2610-210 in hubd's log), last " << kTailLines
                  << " lines:\n"
                  << (output.empty() ? "(none)\n" : tail(output, kTailLines));
        glob_t g{};
        if (glob(node.var("/log/mc/default.RMgr.*").c_str(), 0, nullptr, &g) == 0)
            for (size_t i = 0; i < g.gl_pathc; ++i)
                print_tail("a manager's failed start", g.gl_pathv[i]);
        globfree(&g);
        print_tail("the controller's log of pvhub", "/var/dov/log/pvhub");
    } catch (const std::exception &e) {
        std::cerr << "standalone_node: " << e.what() << "\n";
    }
    return 1;
}
