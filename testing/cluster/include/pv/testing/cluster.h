// What the tests that run inside `cluster run` share: the harness's fault
// commands, waiting for the whole cluster, and reading the fields of the
// lines the node programs print.
#ifndef PV_TESTING_CLUSTER_H
#define PV_TESTING_CLUSTER_H

#include <chrono>
#include <string>
#include <vector>

#include <pv/testing/lines.h>

namespace pv::testing::cluster {

// Runs the harness with `args` (a fault such as {"cut", "3"}); a failure is
// a fatal failure of the caller.
void fault(const std::vector<std::string> &args);

// The number of nodes of the run (`cluster run -n`, 3 by default).
int node_count();
// Waits until each node counts every node as a member.
void whole_cluster();

// The value of ` name=value` in a line, empty when absent.
std::string field(const std::string &line, const std::string &name);

// Reads approved notifications until one has `name` equal to `value`;
// adds a failure and returns "" when none came within `limit`.
std::string until_approved(LineProcess &c, const std::string &name, const std::string &value,
                           std::chrono::milliseconds limit);

}  // namespace pv::testing::cluster

#endif
