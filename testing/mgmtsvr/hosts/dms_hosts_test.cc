// The management server's removal of a node on another host (`cluster
// hosts`, two hosts): host1 manages host2; host2 holds the
// ZEL.ManagementServer resource of host1. Removing the node on host1
// without options undefines that resource on host2 over an authenticated
// TCP session between the hosts' hubd.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <pv/testing/cluster.h>
#include <pv/testing/run.h>

namespace {

pv::testing::RunResult client(int host, std::vector<std::string> args) {
    args.insert(args.begin(),
                {CLUSTER_SCRIPT, "exec", std::to_string(host), "timeout", "120", DMSCLIENT});
    return pv::testing::run(args);
}

std::string out(const pv::testing::RunResult &r) { return r.out.substr(0, r.out.find('\n')); }

TEST(DmsHosts, RemovingANodeUndefinesItsManagementServerResourceOnTheNode) {
    auto r = client(2, {"define", "ZEL.ManagementServer", "Hostname=host1"});
    ASSERT_EQ(out(r), "errnum=0 ") << r.err;
    r = client(2, {"define", "ZEL.ManagementServer", "Hostname=other"});
    ASSERT_EQ(out(r), "errnum=0 ") << r.err;
    // Each host has a private /etc/opt/vok, where the configuration file
    // manager keeps its file.
    r = client(1, {"define", "ZEL.ManagedNode", "Hostname=host2"});
    ASSERT_EQ(out(r), "errnum=0 ") << r.out << r.err;

    r = client(2, {"count", "ZEL.ManagementServer", "Hostname==\"host1\""});
    ASSERT_EQ(out(r), "count=1") << r.err;

    r = client(1, {"undefine", "ZEL.ManagedNode", "Hostname==\"host2\""});
    EXPECT_EQ(out(r), "undefined=1 errnum=0 ") << r.out << r.err;
    r = client(1, {"count", "ZEL.ManagedNode"});
    EXPECT_EQ(out(r), "count=0") << r.err;
    r = client(2, {"count", "ZEL.ManagementServer", "Hostname==\"host1\""});
    EXPECT_EQ(out(r), "count=0") << r.err;
    r = client(2, {"count", "ZEL.ManagementServer"});
    EXPECT_EQ(out(r), "count=1") << r.err;
}

}  // namespace
