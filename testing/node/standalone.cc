// standalone_node [-w SECONDS] [-s]: the main job's run of a stand-alone node,
// inside testing/sandbox -d (its own mount, PID, IPC and network
// namespaces, so nothing it starts outlives it). It sets the node up with
// the node set-up (cluster XK, node 1, the product's classes), starts the
// controller and pvhub, waits for hubd's client socket, prints one line
// about the node, runs "mcshow ZEL.Host" (and again SECONDS later with
// -w), stops pvhub and the controller. With -s it opens a shell inside the
// node after the first mcshow, with the node's commands on its paths, and
// stops the node when the shell ends. Exit 0; on a failure it names the
// step, prints the tails of hubd's log, of the managers' start output and
// of the controller's log of pvhub, and exits 1; 2 for a usage error.
#include <glob.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// An interactive shell inside the node: the client commands, the trace
// formatter and the failure data commands on PATH, the Perl extensions on
// PERL5LIB. The node stays up until the shell ends.
void node_shell(const Node &node) {
    std::string path = std::string(PV_NODE_TOOLS) + ":/usr/sbin/pavo/bin";
    if (const char *old = std::getenv("PATH")) path += std::string(":") + old;
    std::string perl = PV_NODE_PERL5LIB;
    if (const char *old = std::getenv("PERL5LIB")) perl += std::string(":") + old;
    std::cout << "\nThe node runs; this shell is inside it (mcshow, auditlist, tracefmt, the "
                 "ffdc_ commands, dovctl\nand the Perl extensions PV::MC and PV::SR are at hand; "
                 "hubd's log is "
              << node.var("/log/mc/default") << ",\nthe system log, where the error-log entries "
              << "and their failure identifiers go, "
              << (Node::has_system_log() ? node.system_log() : std::string("missing here"))
              << ").\nThe node stops when the shell ends.\n"
              << std::flush;
    pid_t pid = fork();
    if (pid < 0) throw StepFailed{"open a shell in the node", std::strerror(errno)};
    if (pid == 0) {
        setenv("PATH", path.c_str(), 1);
        setenv("PERL5LIB", perl.c_str(), 1);
        setenv("PS1", "[pavo node] \\w\\$ ", 1);
        const char *shell = "/bin/bash";
        execl(shell, shell, "--norc", "-i", static_cast<char *>(nullptr));
        std::perror("standalone_node: /bin/bash");
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void run_node(Node &node, int wait_seconds, bool shell) {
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
    if (shell) node_shell(node);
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
    bool shell = false;
    const char *usage = "usage: standalone_node [-w SECONDS] [-s]\n";
    for (int opt; (opt = getopt(argc, argv, "w:s")) != -1;) {
        if (opt == 's') {
            shell = true;
            continue;
        }
        char *end = nullptr;
        long v = opt == 'w' ? std::strtol(optarg, &end, 10) : -1;
        if (opt != 'w' || *optarg == '\0' || *end != '\0' || v < 0 || v > 86400) {
            std::cerr << usage;
            return 2;
        }
        wait_seconds = static_cast<int>(v);
    }
    if (optind != argc) {
        std::cerr << usage;
        return 2;
    }
    try {
        Node node(pv::testing::NodeConfig::standalone());
        try {
            run_node(node, wait_seconds, shell);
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
