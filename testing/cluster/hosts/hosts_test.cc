// TCP sessions between two hosts of `cluster hosts` through hubd: the
// client library on one host, hubd on the other, the unix mechanism on both
// sides and each host's pvcasd vouching for its users. host1 plays A (the
// client's host), host2 plays B (hubd's). What hubd made of a session is
// read from its trace ("sec: ... authenticate <routine>=<rc> identity=<id>").
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <pv/testing/cluster.h>
#include <pv/testing/run.h>

namespace {

constexpr char kBin[] = "/usr/sbin/pavo/bin/";
constexpr char kCasSocket[] = "/var/pv/XK/soc/pvcas/server/.vorkeltamsquindrelo";

pv::testing::RunResult exec(int host, std::vector<std::string> args, const std::string &in = "") {
    args.insert(args.begin(), {CLUSTER_SCRIPT, "exec", std::to_string(host)});
    return pv::testing::run(args, {}, in);
}

// The standard hosts file of `cluster hosts`.
std::string standard_hosts() { return "127.0.0.1 localhost\n10.77.0.1 host1\n10.77.0.2 host2\n"; }

void write_hosts(int host, const std::string &text) {
    auto r = exec(host, {"sh", "-c", "cat >/etc/hosts"}, text);
    ASSERT_EQ(r.status, 0) << r.err;
}

class TwoHosts : public ::testing::Test {
  protected:
    // One session from `from` (as uid, 0 or guest's 500) to hubd at
    // `target`: the client's line, e.g. "start rc=0 error=".
    static std::string session(int from, const std::string &target, int uid = 500) {
        std::vector<std::string> args{"timeout", "120"};
        if (uid != 0)
            args.insert(args.end(), {"setpriv", "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(uid), "--clear-groups"});
        args.insert(args.end(), {HOSTCLIENT, target});
        auto r = exec(from, args);
        EXPECT_EQ(r.status, 0) << "the client did not end by itself: " << r.out << r.err;
        return r.out.substr(0, r.out.find('\n'));
    }
    // hubd's authentication lines on a host, oldest first.
    static std::vector<std::string> authentications(int host) {
        auto r = exec(host, {HOSTNODE, "--trace"});
        std::vector<std::string> out;
        for (size_t at = 0, end; at < r.out.size(); at = end + 1) {
            end = r.out.find('\n', at);
            if (end == std::string::npos) end = r.out.size();
            std::string line = r.out.substr(at, end - at);
            if (line.find("sec: ") != std::string::npos &&
                line.find(" authenticate ") != std::string::npos)
                out.push_back(line);
        }
        return out;
    }
    // The line of the one authentication hubd on host made for a session,
    // given the count before it; "" (and a failure) when there was none.
    static std::string new_authentication(int host, size_t before) {
        auto all = authentications(host);
        EXPECT_EQ(all.size(), before + 1) << "one authentication per session";
        return all.size() > before ? all.back() : "";
    }
    static void trust(int host, int other) {
        auto id = exec(other, {std::string(kBin) + "pvskeygen", "-d"});
        ASSERT_EQ(id.status, 0) << id.err;
        std::string hex = id.out.substr(0, id.out.find('\n'));
        auto r = exec(host, {std::string(kBin) + "pvsthl", "-a", "-n",
                             "host" + std::to_string(other), "-m", "rsa1024", "-p", hex});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
};

TEST_F(TwoHosts, AClientIsItsUserAtItsHostsCanonicalNameWithBothSidesAuthenticated) {
    struct Case {
        int from, to, uid;
        const char *target, *identity;
    } cases[] = {
        {1, 2, 500, "host2", "identity=guest@host1"},
        {1, 2, 0, "host2", "identity=root@host1"},
        {2, 1, 500, "10.77.0.1", "identity=guest@host2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + c.target + " as uid " +
                     std::to_string(c.uid));
        size_t before = authentications(c.to).size();
        // The library asks for mutual authentication: a session starts only
        // once the client's host has checked the server's credentials too.
        EXPECT_EQ(session(c.from, c.target, c.uid), "start rc=0 error=");
        std::string line = new_authentication(c.to, before);
        EXPECT_NE(line.find("sec_receive_sec_context=0 " + std::string(c.identity)),
                  std::string::npos)
            << line;
    }
}

TEST_F(TwoHosts, AClientHostMissingFromTheServersListIsUnauthenticated) {
    auto r = exec(2, {std::string(kBin) + "pvsthl", "-d", "-n", "host1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    size_t before = authentications(2).size();
    // The mechanism answers "not trusted" (2): the session is not refused,
    // but its user is nobody in particular.
    EXPECT_EQ(session(1, "host2"), "start rc=0 error=");
    std::string line = new_authentication(2, before);
    EXPECT_NE(line.find("sec_receive_sec_context=0 identity=UNAUTHENT"), std::string::npos) << line;

    trust(2, 1);
    before = authentications(2).size();
    EXPECT_EQ(session(1, "host2"), "start rc=0 error=");
    line = new_authentication(2, before);
    EXPECT_NE(line.find("identity=guest@host1"), std::string::npos) << "trusted again: " << line;
}

// pvcasd answers "server busy" (return code 109 in the envelope) only after
// its ring stayed full for 30 s; a stand-in at its socket answers so at once.
TEST_F(TwoHosts, AServerWhoseDaemonIsBusyFailsTheAuthentication) {
    auto r = exec(2, {DOVCTL, "stop", "pvcas"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = exec(2, {"sh", "-c",
                 "for i in $(seq 300); do [ -e " + std::string(kCasSocket) +
                     " ] || exit 0; sleep 0.1; done; exit 1"});
    ASSERT_EQ(r.status, 0) << "awaited pvcasd's socket to go on host2";
    pv::testing::RunResult stand_in;
    std::thread busy([&] { stand_in = exec(2, {HOSTNODE, "--busy"}); });
    r = exec(2, {"sh", "-c",
                 "for i in $(seq 300); do [ -S " + std::string(kCasSocket) +
                     " ] && exit 0; sleep 0.1; done; exit 1"});
    EXPECT_EQ(r.status, 0) << "awaited the busy stand-in's socket";
    size_t before = authentications(2).size();
    std::string line = session(1, "host2");
    busy.join();
    EXPECT_EQ(stand_in.status, 0) << "the stand-in got the request and answered busy: "
                                  << stand_in.err;
    EXPECT_EQ(line,
              "start rc=39 error=2610-639 The user could not be authenticated by the HUB "
              "subsystem.");
    line = new_authentication(2, before);
    EXPECT_NE(line.find("sec_receive_sec_context=12 identity=-"), std::string::npos) << line;

    r = exec(2, {DOVCTL, "start", "pvcas"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(exec(2, {HOSTNODE, "--wait-cas"}).status, 0) << "awaited pvcasd back on host2";
    EXPECT_EQ(session(1, "host2"), "start rc=0 error=") << "served again";
}

// host1 knows host2's address under another name, which host2 also gives
// its interface: host2's daemon accepts the client (the target is one of
// its names) and vouches for root@host2, which is not the root@hostb-alias
// that the client asked for, so the client's own check fails.
TEST_F(TwoHosts, AServerVouchingForAnotherNameIsRefusedByTheClient) {
    write_hosts(1, "127.0.0.1 localhost\n10.77.0.1 host1\n10.77.0.2 hostb-alias\n");
    write_hosts(2,
                "127.0.0.1 localhost\n10.77.0.1 host1\n10.77.0.2 hostb-alias\n127.0.1.1 host2\n");
    size_t before = authentications(2).size();
    EXPECT_EQ(session(1, "10.77.0.2"),
              "start rc=39 error=2610-639 The user could not be authenticated by the HUB "
              "subsystem.");
    std::string line = new_authentication(2, before);
    EXPECT_NE(line.find("sec_receive_sec_context=0 identity=guest@host1"), std::string::npos)
        << "the server side accepted the client: " << line;
    write_hosts(1, standard_hosts());
    write_hosts(2, standard_hosts());
    EXPECT_EQ(session(1, "10.77.0.2"), "start rc=0 error=") << "with the names agreeing again";
}

}  // namespace
