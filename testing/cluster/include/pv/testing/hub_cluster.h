// hubd on the nodes of `cluster run`, for the tests of cluster mode: each
// node set up by `hubnode` (testing/node's set-up in the harness's cluster
// "pvtest": the cluster files, the fixture class of FixtureRM, hubd under
// the controller stand-in), and what the tests read of each daemon.
// Link pv_hub_cluster_testing; the test runs inside `cluster run`.
#ifndef PV_TESTING_HUB_CLUSTER_H
#define PV_TESTING_HUB_CLUSTER_H

#include <chrono>
#include <string>
#include <vector>

#include <pv/testing/lines.h>
#include <pv/testing/run.h>

namespace pv::testing::cluster {

struct HubdOptions {
    // hubd's arguments: the class database's own version and the peer
    // group's trace.
    std::string args = "-c -d gsi";
    // The fixture class's properties (testing/node's NodeConfig); 0 for its
    // default. Another value gives another class database version.
    unsigned fixture_properties = 0;
};

// Sets node up and starts hubd on it, waiting (60 s at most) until its
// interfaces are open; a failure is a fatal failure of the caller.
void start_hubd(int node, const HubdOptions &options = {});
// Stops hubd on node, builds its class database and defines hubd anew with
// options, and starts it as start_hubd does.
void restart_hubd(int node, const HubdOptions &options = {});
// Stops hubd on node (awaited); a failure is a fatal failure of the caller.
void stop_hubd(int node);
// The whole cluster (every node of the run, in order) with the same
// options, once corosync counts every node on every node.
void start_hub_cluster(const HubdOptions &options = {});

// The process id of hubd on node ("" when none runs), to tell whether it
// is the same process after a fault.
std::string hubd_pid(int node);
// hubd's long status, its trace (tracefmt), its default log, and the logs a
// failure needs, on a node.
std::string hubd_long_status(int node);
std::string hubd_trace(int node);
// The lines of the trace on the peer group (gsi, pci).
std::string hubd_peer_group_trace(int node);
std::string hubd_default_log(int node);
std::string hubd_logs(int node);

// Polls the node's long status until it holds text; "" when it did within
// limit, else what was awaited and the last status.
std::string wait_hubd_status(int node, const std::string &text, std::chrono::milliseconds limit);

// ---- Clients and the test manager on the nodes ----

// A session with node's hubd through libpv_mc, held by `hubsession` run
// inside the node and driven line by line (its requests in
// testing/cluster/hub/hubsession.cc).
class HubSession {
  public:
    // Starts the session, as user uid when it is not negative (root
    // otherwise); a failure is a failure of the caller (check started()).
    explicit HubSession(int node, int uid = -1);
    bool started() const { return started_; }
    // Sends request and returns the rest of its answer line (after the
    // request's name and a blank: "ok ..." or "error ..."), or "no answer
    // to ... within ..." when none came within limit.
    std::string ask(const std::string &request,
                    std::chrono::milliseconds limit = std::chrono::seconds(120));
    // The next line that holds needle (events, a group's answers), within
    // limit; "" when none came.
    std::string expect(const std::string &needle, std::chrono::milliseconds limit);
    // Every line the session printed so far.
    std::string seen() const;

  private:
    int node_;
    pv::testing::LineProcess process_;
    bool started_ = false;
};

// Runs `hubsession ARGS` once inside node; its output and status.
pv::testing::RunResult node_tool(int node, const std::vector<std::string> &args);
// One request to the test manager's control socket on node; its answer.
std::string fixture_request(int node, const std::string &request);
// Whether the test manager's event file on node holds line (a whole line)
// within timeout_ms; "" when it did, else what was awaited and the file.
std::string manager_logged(int node, const std::string &line, int timeout_ms);
// Writes text into file path on node; a failure is a fatal failure.
void write_node_file(int node, const std::string &path, const std::string &text);
void remove_node_file(int node, const std::string &path);
// Polls hubd's default log on node until it holds text; "" when it did
// within limit, else what was awaited and the last log.
std::string wait_hubd_log(int node, const std::string &text, std::chrono::milliseconds limit);

}  // namespace pv::testing::cluster

#endif
