// TCP sessions between two hosts of `cluster hosts`: the unix mechanism on
// both sides and each host's pvcasd vouching for its users. host1 plays A
// (the client's host), host2 plays B (the server's). Through hubd, what the
// daemon made of a session is read from its trace ("sec: ... authenticate
// <routine>=<rc> identity=<id>"); the statuses that hubd and the client
// library fold into their own are seen with `secpeer`, both ends of one
// connection on the security library alone.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <pv/testing/cluster.h>
#include <pv/testing/run.h>

namespace {

constexpr char kBin[] = "/usr/sbin/pavo/bin/";
constexpr char kCasSocket[] = "/var/pv/XK/soc/pvcas/server/.vorkeltamsquindrelo";
constexpr char kRefused[] =
    "start rc=39 error=2610-639 The user could not be authenticated by the HUB subsystem.";

pv::testing::RunResult exec(int host, std::vector<std::string> args, const std::string &in = "") {
    args.insert(args.begin(), {CLUSTER_SCRIPT, "exec", std::to_string(host)});
    return pv::testing::run(args, {}, in);
}

// A command run as guest (uid 500) unless uid is 0, bounded by timeout.
std::vector<std::string> as(int uid, std::vector<std::string> args) {
    std::vector<std::string> out{"timeout", "120"};
    if (uid != 0)
        out.insert(out.end(), {"setpriv", "--reuid=" + std::to_string(uid),
                               "--regid=" + std::to_string(uid), "--clear-groups"});
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

std::string first_line(const std::string &s) { return s.substr(0, s.find('\n')); }

// Waits (30 s at most) until the socket file of pvcasd on host is there or
// gone.
void await_cas_socket(int host, bool there) {
    std::string test = std::string(there ? "[ -S " : "[ ! -e ") + kCasSocket + " ]";
    auto r = exec(
        host,
        {"sh", "-c", "for i in $(seq 300); do " + test + " && exit 0; sleep 0.1; done; exit 1"});
    ASSERT_EQ(r.status, 0) << "awaited pvcasd's socket " << (there ? "on" : "gone from") << " host "
                           << host;
}

void write_hosts(int host, const std::string &text) {
    auto r = exec(host, {"sh", "-c", "cat >/etc/hosts"}, text);
    ASSERT_EQ(r.status, 0) << r.err;
}

// host adds other's identifier to its list again.
void trust(int host, int other) {
    auto id = exec(other, {std::string(kBin) + "pvskeygen", "-d"});
    ASSERT_EQ(id.status, 0) << id.err;
    auto r = exec(host, {std::string(kBin) + "pvsthl", "-a", "-n", "host" + std::to_string(other),
                         "-m", "rsa1024", "-p", first_line(id.out)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// The situations of the tests, each set up around body and undone after.
void trusted(const std::function<void()> &body) { body(); }

void host1_not_trusted_by_host2(const std::function<void()> &body) {
    auto r = exec(2, {std::string(kBin) + "pvsthl", "-d", "-n", "host1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    body();
    trust(2, 1);
}

// pvcasd answers "server busy" (return code 109 in the envelope) only after
// its ring stayed full for 30 s; a stand-in at its socket answers so at once
// (one request).
void host2_daemon_busy(const std::function<void()> &body) {
    auto r = exec(2, {DOVCTL, "stop", "pvcas"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    await_cas_socket(2, false);
    // Gone from the controller's view too, or it cannot start again.
    r = exec(2, {"sh", "-c",
                 std::string("for i in $(seq 300); do ") + DOVCTL +
                     " status pvcas | grep -q inoperative && exit 0; sleep 0.1; done; "
                     "exit 1"});
    ASSERT_EQ(r.status, 0) << "awaited pvcasd to end on host2";
    pv::testing::RunResult stand_in;
    std::thread busy([&] { stand_in = exec(2, {HOSTNODE, "--busy"}); });
    await_cas_socket(2, true);
    body();
    busy.join();
    EXPECT_EQ(stand_in.status, 0) << "the stand-in took a request and answered busy: "
                                  << stand_in.err;
    r = exec(2, {DOVCTL, "start", "pvcas"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(exec(2, {HOSTNODE, "--wait-cas"}).status, 0) << "awaited pvcasd back on host2";
}

// host1 knows host2's address under another name, which host2 also gives
// that interface: host2's daemon accepts the client (the target is one of
// its names) but vouches for root@host2, not the root@hostb-alias that the
// client asked for.
void host2_known_by_another_name(const std::function<void()> &body) {
    const std::string standard = "127.0.0.1 localhost\n10.77.0.1 host1\n10.77.0.2 host2\n";
    write_hosts(1, "127.0.0.1 localhost\n10.77.0.1 host1\n10.77.0.2 hostb-alias\n");
    write_hosts(2,
                "127.0.0.1 localhost\n10.77.0.1 host1\n10.77.0.2 hostb-alias\n127.0.1.1 host2\n");
    body();
    write_hosts(1, standard);
    write_hosts(2, standard);
}

// One session from `from` as uid to hubd at `target`: the client's line.
std::string session(int from, const std::string &target, int uid = 500) {
    auto r = exec(from, as(uid, {HOSTCLIENT, target}));
    EXPECT_EQ(r.status, 0) << "the client did not end by itself: " << r.out << r.err;
    return first_line(r.out);
}

// hubd's authentication lines on a host, oldest first.
std::vector<std::string> authentications(int host) {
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

// The session's one authentication line on host, given the count before.
std::string new_authentication(int host, size_t before) {
    auto all = authentications(host);
    EXPECT_EQ(all.size(), before + 1) << "one authentication per session";
    return all.size() > before ? all.back() : "";
}

TEST(TwoHosts, AClientIsItsUserAtItsHostsCanonicalNameWithBothSidesAuthenticated) {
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

// Each situation through hubd: what the client gets and what hubd on host2
// made of it; then the same situation between the bare security libraries,
// with the mechanism's own statuses.
TEST(TwoHosts, RefusalsThroughHubdAndTheMechanismsStatuses) {
#ifdef __SANITIZE_THREAD__
    // Once, under the thread checker and a full machine, these cases ran past
    // the test's 400 s; until that is understood they run under ASan only.
    GTEST_SKIP() << "ran past its time under the thread checker once";
#endif
    struct Case {
        const char *name;
        void (*situation)(const std::function<void()> &);
        const char *client, *hubd;       // through hubd
        const char *receive, *complete;  // between the security libraries
    } cases[] = {
        {"trusted", trusted, "start rc=0 error=", "sec_receive_sec_context=0 identity=guest@host1",
         "receive rc=0 maj=0 min=0 identity=guest@host1 error=",
         "complete rc=0 maj=0 min=0 error="},
        // The server's module answers "host not trusted" as 2: the session
        // goes on, unauthenticated.
        {"client's host not in the server's list", host1_not_trusted_by_host2,
         "start rc=0 error=", "sec_receive_sec_context=0 identity=UNAUTHENT",
         "receive rc=0 maj=0 min=0 identity=(12) error=",
         "complete rc=2 maj=0 min=0 error=The client is forced by the server to be "
         "unauthenticated."},
        {"server's daemon busy", host2_daemon_busy, kRefused,
         "sec_receive_sec_context=12 identity=-",
         "receive rc=3 maj=23 min=0 identity= error=2651-038", "complete none"},
        {"server vouching for another name", host2_known_by_another_name, kRefused,
         "sec_receive_sec_context=0 identity=guest@host1",
         "receive rc=0 maj=0 min=0 identity=guest@host1 error=",
         "complete rc=3 maj=31 min=0 error=2651-040 Unix Identity mis-match."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.situation([&] {
            size_t before = authentications(2).size();
            EXPECT_EQ(session(1, "10.77.0.2"), c.client);
            std::string line = new_authentication(2, before);
            EXPECT_NE(line.find(c.hubd), std::string::npos) << line;
        });
        c.situation([&] {
            pv::testing::RunResult server;
            std::thread serve([&] { server = exec(2, as(0, {SECPEER, "serve", "7000"})); });
            auto client = exec(1, as(500, {SECPEER, "connect", "10.77.0.2", "7000"}));
            serve.join();
            EXPECT_EQ(server.status, 0) << server.err;
            EXPECT_EQ(client.status, 0) << client.err;
            std::string receive = server.out.substr(server.out.find('\n') + 1);
            EXPECT_EQ(receive.rfind(c.receive, 0), 0u) << receive;
            std::string complete = client.out.substr(client.out.find('\n') + 1);
            EXPECT_EQ(first_line(complete), c.complete);
        });
    }
}

}  // namespace
