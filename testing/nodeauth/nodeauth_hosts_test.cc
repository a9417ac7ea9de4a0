// Node authentication end to end (`cluster hosts`, two hosts): host1 is the
// management server on a hardware console (the console commands' stand-ins),
// whose machine list names MTMS1; host2 is a node on that machine, not
// trusted by host1 and granted nothing there. With the key that the console
// delivered to the machine, the node asks host1's hubd for access over an
// unauthenticated TCP session; afterwards host1's access file and trusted host
// list hold the node, and the node's next session writes to ZEL.ManagedNode
// as root@host2. Clearing takes both back.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pv/testing/cluster.h>
#include <pv/testing/run.h>

namespace {

using pv::testing::RunResult;

RunResult exec(int host, std::vector<std::string> args) {
    args.insert(args.begin(), {CLUSTER_SCRIPT, "exec", std::to_string(host), "timeout", "120"});
    return pv::testing::run(args);
}

RunResult nodeauth(int host, std::vector<std::string> args) {
    args.insert(args.begin(), NODEAUTH);
    return exec(host, args);
}

std::string firstLine(const std::string &s) { return s.substr(0, s.find('\n')); }

// host1's trusted host list: its names, one a line, as pvsthl -l prints.
std::string listOfHost1() { return exec(1, {"/usr/sbin/pavo/bin/pvsthl", "-l"}).out; }

// The key the console delivered to MTMS1 (the stand-in's copy), awaited
// for a minute.
std::string deliveredKey() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::istringstream keys(exec(1, {"cat", "/var/pv/standin/setkeyoncec/keys"}).out);
        std::string machine, hex, length;
        if (keys >> machine >> hex >> length && machine == "MTMS1" && length == "8") return hex;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return "";
}

TEST(NodeAuthHosts, ANodeSignedWithItsMachineKeyIsGrantedAndClearedOverAnUnauthenticatedSession) {
    // host1 forgets host2's key: the node's sessions are UNAUTHENT there.
    RunResult r = exec(1, {"/usr/sbin/pavo/bin/pvsthl", "-d", "-n", "host2"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(listOfHost1().find("host2"), std::string::npos);
    r = nodeauth(2, {"host1", "define", "nodex"});
    const std::string refused = firstLine(r.out);
    ASSERT_EQ(refused.rfind("errnum=", 0), 0u) << r.out << r.err;
    ASSERT_NE(refused.rfind("errnum=0 ", 0), 0u) << "written before any grant";
    ASSERT_NE(refused.rfind("errnum=10 0000-042", 0), 0u) << "written before any grant";

    // The manager starts on the console: its first poll reads the machine
    // list, and MTMS1's key is delivered.
    r = exec(1, {DMSCLIENT, "count", "ZEL.ManagedNode"});
    ASSERT_EQ(firstLine(r.out), "count=0") << r.out << r.err;
    const std::string key = deliveredKey();
    ASSERT_EQ(key.size(), 16u) << "awaited the delivery of MTMS1's key";

    // A request signed with another key changes nothing.
    r = nodeauth(2, {"host1", "set", "MTMS1", "0101010101010101", "host2"});
    EXPECT_EQ(firstLine(r.out).substr(0, 22), "errnum=98304 0000-201 ") << r.out << r.err;

    r = nodeauth(2, {"host1", "set", "MTMS1", key, "host2"});
    ASSERT_EQ(r.out, "errnum=0 \nanswer=verified\n") << r.err;
    const std::string acl = exec(1, {"cat", "/var/pv/cfg/pvhub.acls"}).out;
    EXPECT_NE(
        acl.find("ZEL.ManagedNode\n\t                    root@host2\t* rw # grant root on host2 "
                 "r/w access\n\t                         host2\t* r  # everyone else on "
                 "host2 has read-only access\n"),
        std::string::npos)
        << acl;
    EXPECT_NE(listOfHost1().find("host2"), std::string::npos);
    // The node is root@host2 now, with write access to the class.
    r = nodeauth(2, {"host1", "define", "nodex"});
    EXPECT_EQ(firstLine(r.out), "errnum=0 ") << r.out << r.err;

    r = nodeauth(2, {"host1", "clear", "MTMS1", key, "host2"});
    EXPECT_EQ(firstLine(r.out), "errnum=0 ") << r.out << r.err;
    EXPECT_EQ(exec(1, {"cat", "/var/pv/cfg/pvhub.acls"}).out.find("host2"), std::string::npos);
    EXPECT_EQ(listOfHost1().find("host2"), std::string::npos);
    r = nodeauth(2, {"host1", "define", "nodey"});
    EXPECT_EQ(firstLine(r.out), refused) << r.err;
}

}  // namespace
