/*
 * Drives hubd and its test helpers on cluster nodes by running CLUSTER_SCRIPT with "exec", the
 * node number and a command line. Starting, stopping and file changes report trouble as fatal
 * gtest failures, while the polling calls return "" on success and an explanation otherwise, so a
 * test can compare them with "". HubSession instead keeps one helper process for its lifetime and
 * exchanges lines with it: a request goes out by name, and the answer is found by that same name.
 */
#include <pv/testing/hub_cluster.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

#include <pv/testing/cluster.h>
#include <pv/testing/run.h>

namespace pv::testing::cluster {

namespace {

pv::testing::RunResult on_node(int node, std::vector<std::string> args) {
    std::vector<std::string> argv{CLUSTER_SCRIPT, "exec", std::to_string(node), HUBNODE};
    argv.insert(argv.end(), args.begin(), args.end());
    return pv::testing::run(argv);
}

std::string out(int node, const char *what) { return on_node(node, {what}).out; }

// ASSERT_EQ only returns from this function, so a caller that must stop on failure wraps the call
// in ASSERT_NO_FATAL_FAILURE.
void hubnode_start(const char *how, int node, const HubdOptions &options) {
    char properties[16];
    // The mask travels as bare hex without a 0x prefix: 0x7 | 0x2000 becomes "2007".
    std::snprintf(properties, sizeof properties, "%x", options.fixture_properties);
    auto r = on_node(node, {how, std::to_string(node), properties, options.args});
    ASSERT_EQ(r.status, 0) << "hubd on node " << node << " did not start (" << how << "):\n"
                           << r.out << r.err;
}

}  // namespace

void start_hubd(int node, const HubdOptions &options) { hubnode_start("setup", node, options); }
void restart_hubd(int node, const HubdOptions &options) { hubnode_start("restart", node, options); }

void stop_hubd(int node) {
    auto r = on_node(node, {"stop"});
    ASSERT_EQ(r.status, 0) << "hubd on node " << node << " did not stop:\n" << r.out << r.err;
}

void start_hub_cluster(const HubdOptions &options) {
    ASSERT_NO_FATAL_FAILURE(whole_cluster());
    // Nodes start one after another in ascending order, and the first failure leaves the later
    // ones unstarted.
    for (int n = 1; n <= node_count(); ++n) ASSERT_NO_FATAL_FAILURE(start_hubd(n, options));
}

std::string hubd_pid(int node) {
    // The exit status is not looked at: with no hubd running, pidof prints nothing and the result
    // is "".
    auto r = pv::testing::run({CLUSTER_SCRIPT, "exec", std::to_string(node), "pidof", "hubd"});
    std::string pid = r.out;
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    return pid;
}

// These readers pass on standard output alone; a failed command shows only as text that lacks what
// the caller looks for.
std::string hubd_long_status(int node) { return out(node, "status"); }
std::string hubd_trace(int node) { return out(node, "trace"); }
std::string hubd_peer_group_trace(int node) { return out(node, "peer-trace"); }
std::string hubd_default_log(int node) { return out(node, "log"); }
std::string hubd_logs(int node) { return out(node, "logs"); }

// Reads what (the long status, the default log) of node until it holds
// text; "" when it did within limit, else what was awaited and the last.
std::string poll_node(int node, const char *what, std::string (*read)(int), const std::string &text,
                      std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::string last;
    for (;;) {
        last = read(node);
        if (last.find(text) != std::string::npos) return "";
        // The deadline is checked after a read, so even a zero limit reads once, and a slow read
        // can overrun the limit.
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return "node " + std::to_string(node) + ": the " + what + " did not show \"" + text +
           "\" within " + std::to_string(limit.count()) + " ms; last:\n" + last;
}

std::string wait_hubd_status(int node, const std::string &text, std::chrono::milliseconds limit) {
    return poll_node(node, "long status", hubd_long_status, text, limit);
}

namespace {
std::vector<std::string> session_argv(int node, int uid) {
    std::vector<std::string> argv{CLUSTER_SCRIPT, "exec", std::to_string(node), HUBSESSION,
                                  std::to_string(node)};
    // A negative uid adds no argument, leaving the helper to run without a requested identity.
    if (uid >= 0) argv.push_back(std::to_string(uid));
    return argv;
}
}  // namespace

HubSession::HubSession(int node, int uid) : node_(node), process_(session_argv(node, uid)) {
    // The session's start waits for nothing but hubd's socket.
    auto l = process_.expect("session ", std::chrono::seconds(60));
    // Any line with "session " ends the wait, but only the exact "session ok" counts as started;
    // another one is quoted in the failure. That failure is non-fatal, as a constructor cannot use
    // ASSERT, so callers check started().
    started_ = l && *l == "session ok";
    if (!started_)
        ADD_FAILURE() << "no session with hubd on node " << node_ << ": "
                      << (l ? *l : "no answer within 60 s") << "\n"
                      << hubd_logs(node_);
}

std::string HubSession::ask(const std::string &request, std::chrono::milliseconds limit) {
    // The name is the text before the first '|', or the whole request if there is none. For
    // "query|3:2|Name", the line "query ok Name=r2" comes back as "ok Name=r2".
    std::string name = request.substr(0, request.find('|'));
    process_.send(request);
    auto l = process_.expect(name + " ", limit);
    if (!l)
        return "no answer to \"" + request + "\" within " + std::to_string(limit.count()) + " ms";
    return l->substr(name.size() + 1);
}

std::string HubSession::expect(const std::string &needle, std::chrono::milliseconds limit) {
    auto l = process_.expect(needle, limit);
    return l ? *l : "";
}

std::string HubSession::seen() const {
    std::string all;
    // Each line gets its own newline, so counting newlines in the result counts the lines.
    for (const std::string &l : process_.seen()) all += l + "\n";
    return all;
}

pv::testing::RunResult node_tool(int node, const std::vector<std::string> &args) {
    std::vector<std::string> argv{CLUSTER_SCRIPT, "exec", std::to_string(node), HUBSESSION};
    argv.insert(argv.end(), args.begin(), args.end());
    return pv::testing::run(argv);
}

std::string fixture_request(int node, const std::string &request) {
    std::string answer = node_tool(node, {"ctl", request}).out;
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
}

std::string manager_logged(int node, const std::string &line, int timeout_ms) {
    auto r = node_tool(node, {"logged", line, std::to_string(timeout_ms)});
    return r.status == 0 ? "" : "node " + std::to_string(node) + ": " + r.out + r.err;
}

void write_node_file(int node, const std::string &path, const std::string &text) {
    // The path is handed over as $0 rather than pasted into the script, so spaces or quotes in it
    // need no escaping. The text arrives on standard input and replaces any earlier content.
    auto r = pv::testing::run(
        {CLUSTER_SCRIPT, "exec", std::to_string(node), "sh", "-c", "cat > \"$0\"", path}, {}, text);
    ASSERT_EQ(r.status, 0) << "node " << node << ": " << path << ": " << r.err;
}

void remove_node_file(int node, const std::string &path) {
    // With -f, a file that is already gone is no failure.
    auto r = pv::testing::run({CLUSTER_SCRIPT, "exec", std::to_string(node), "rm", "-f", path});
    ASSERT_EQ(r.status, 0) << "node " << node << ": " << path << ": " << r.err;
}

std::string wait_hubd_log(int node, const std::string &text, std::chrono::milliseconds limit) {
    return poll_node(node, "default log", hubd_default_log, text, limit);
}

}  // namespace pv::testing::cluster
