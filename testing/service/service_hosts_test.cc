// The service event manager across hosts (`cluster hosts -n 3`): host1 is
// the console, which manages host2 and host3 as ZEL.ManagedNode resources;
// the partitions' power is switched through the rpower stand-in of host1,
// which the management server polls 20 s after its start and then every
// powerStatusInterval minutes (the test sets 1). The console's manager
// keeps a session to each partition whose power is on, which
// `listpartitions -i` shows.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <pv/testing/cluster.h>
#include <pv/testing/run.h>

namespace {

pv::testing::RunResult on(int host, std::vector<std::string> args) {
    args.insert(args.begin(), {CLUSTER_SCRIPT, "exec", std::to_string(host), "timeout", "120"});
    return pv::testing::run(args);
}

std::string firstLine(const pv::testing::RunResult &r) { return r.out.substr(0, r.out.find('\n')); }

// The answer of the power command on the console, one "HOST on|off" line
// per partition.
void power(const std::string &lines) {
    auto r = on(1, {"sh", "-c",
                    "printf '" + lines +
                        "' >/var/pv/standin/rpower/stdout.new && "
                        "mv /var/pv/standin/rpower/stdout.new /var/pv/standin/rpower/stdout"});
    ASSERT_EQ(r.status, 0) << r.err;
}

// listpartitions -i on the console until it prints want, at most 3
// minutes (the power is polled every minute; twice that, and a manager's
// start-up): the last output.
std::string partitionsReaching(const std::string &want) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    std::string last;
    for (;;) {
        auto r = on(1, {LISTPARTITIONS, "-i"});
        last = r.out + (r.status != 0 ? " (exit " + std::to_string(r.status) + ") " + r.err : "");
        if (last == want || std::chrono::steady_clock::now() > until) return last;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

// What the console's manager wrote into its trace, for a failure message.
std::string consoleTrace() {
    auto r = on(
        1, {"sh", "-c",
            TRACEFMT " -t " SED_TEMPLATES
                     " /var/pv/XK/log/mc/ZEL.ServiceRM/trace | grep -a -E 'TRC_|WARNING|ERROR' | "
                     "tail -60; " MCSHOW " ZEL.ManagedNode | grep -E '^host|PowerStatus'; "
                     "cd /var/pv/standin/rpower && grep -H . count stdout argv list"});
    return r.out;
}

TEST(ServiceHosts, PartitionSessionsFollowTheirPower) {
    power("host2 off\\nhost3 off\\n");
    for (int p : {2, 3}) {
        std::string n = std::to_string(p);
        auto r = on(1, {DMSCLIENT, "define", "ZEL.ManagedNode", "Hostname=host" + n,
                        "HWModel=9117-570", "HWSerialNum=10ABCDE", "LParID=" + n, "OSType=AIX"});
        // A host of the run has the machine's /etc: the configuration file
        // manager's failure (error 10) comes with the defined node.
        std::string line = firstLine(r);
        EXPECT_TRUE(line == "errnum=0 " || line.rfind("errnum=10 ", 0) == 0) << r.out << r.err;
    }
    auto r = on(1, {DMSCLIENT, "count", "ZEL.ManagedNode"});
    ASSERT_EQ(firstLine(r), "count=2") << r.err;
    // A power poll every minute instead of every 5.
    r = on(1, {DMSCLIENT, "classset", "ZEL.ManagedNode", "powerStatusInterval=1"});
    ASSERT_EQ(firstLine(r), "errnum=0 ") << r.out << r.err;

    // The first use starts the console's manager: both partitions known,
    // neither with a session.
    EXPECT_EQ(partitionsReaching("2:10.77.0.2:0;3:10.77.0.3:0;"), "2:10.77.0.2:0;3:10.77.0.3:0;");

    // Power on gives host2 a session (its manager started by the console's
    // synchronisation); power off ends it, the slot stays.
    ASSERT_NO_FATAL_FAILURE(power("host2 on\\nhost3 off\\n"));
    EXPECT_EQ(partitionsReaching("2:10.77.0.2:1;3:10.77.0.3:0;"), "2:10.77.0.2:1;3:10.77.0.3:0;");
    r = on(2, {"pgrep", "-x", "ZEL.ServiceRMd"});
    EXPECT_EQ(r.status, 0) << "the partition's manager runs";

    // Propagation: an event on the console whose node is host2's own event
    // sets its attributes there, through host2's session, by the handle
    // that host2's define wrote into the event's node.
    r = on(2, {SECLIENT, "define", "B2000001", "2", "Open"});
    ASSERT_EQ(r.out.substr(r.out.find('\n') + 1, 9), "errnum=0 ") << r.out << r.err;
    auto words = [](const std::string &line, size_t at) {
        std::vector<std::string> out;
        while (at < line.size()) {
            size_t end = line.find(' ', at);
            out.push_back(line.substr(at, end == std::string::npos ? end : end - at));
            at = end == std::string::npos ? end : end + 1;
        }
        return out;
    };
    std::vector<std::string> status = {SECLIENT, "status"};
    for (const std::string &w : words(firstLine(r), 7)) status.push_back(w);
    ASSERT_EQ(status.size(), 7u) << r.out;
    auto own = on(2, status);
    std::string nodeLine = own.out.substr(own.out.find('\n') + 1);
    nodeLine = nodeLine.substr(0, nodeLine.find('\n'));
    ASSERT_EQ(nodeLine, "node " + firstLine(r).substr(7)) << "host2's event names itself";
    std::vector<std::string> define = {SECLIENT, "define", "B2000002", "2", "Closed"};
    for (const std::string &w : words(nodeLine, 5)) define.push_back(w);
    auto d = on(1, define);
    ASSERT_EQ(d.out.substr(d.out.find('\n') + 1, 9), "errnum=0 ") << d.out << d.err;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string seen;
    do {
        seen = firstLine(on(2, status));
        if (seen == "Status=Closed") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_EQ(seen, "Status=Closed") << "the console's change reached host2 within 60 s";
    ASSERT_NO_FATAL_FAILURE(power("host2 off\\nhost3 off\\n"));
    EXPECT_EQ(partitionsReaching("2:10.77.0.2:0;3:10.77.0.3:0;"), "2:10.77.0.2:0;3:10.77.0.3:0;");
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "the console's trace:\n" << consoleTrace();
}

}  // namespace
