/*
 * Helpers that drive the harness script as a child process and pick values out of printed lines;
 * failures are reported through gtest, so they must run inside a test.
 */
#include <pv/testing/cluster.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include <pv/testing/run.h>

namespace pv::testing::cluster {

void fault(const std::vector<std::string> &args) {
    std::vector<std::string> argv{CLUSTER_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = pv::testing::run(argv);
    ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
}

int node_count() {
    const char *n = std::getenv("CLUSTER_NODES");
    // atoi yields 0 for text that is no number, so unset, malformed, zero and negative values all
    // give 3.
    int count = n != nullptr ? std::atoi(n) : 0;
    return count > 0 ? count : 3;
}

void whole_cluster() {
    const std::string all = std::to_string(node_count());
    for (int n = 1; n <= node_count(); ++n) fault({"wait-members", std::to_string(n), all});
}

std::string field(const std::string &line, const std::string &name) {
    std::smatch m;
    // The leading blank stops a match inside a longer name: "approved tok=0 proto=1" gives "1" for
    // proto.
    if (std::regex_search(line, m, std::regex(" " + name + "=([^ ]*)"))) return m[1];
    return "";
}

std::string until_approved(LineProcess &c, const std::string &name, const std::string &value,
                           std::chrono::milliseconds limit) {
    // One deadline covers all reads, so notifications that don't match can't extend the limit.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        auto l = c.expect("approved", std::chrono::duration_cast<std::chrono::milliseconds>(
                                          end - std::chrono::steady_clock::now()));
        if (!l) break;
        if (field(*l, name) == value) return *l;
    }
    ADD_FAILURE() << "no approved protocol with " << name << "=" << value;
    return "";
}

}  // namespace pv::testing::cluster
