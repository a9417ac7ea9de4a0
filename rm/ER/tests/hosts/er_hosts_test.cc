// Conditions across a management domain (`cluster hosts`, three hosts):
// host1's event response manager watches a sensor of host3 through its
// own authenticated TCP session with host3's hubd. Host2 has a sensor of
// the same name, which no condition names: its event runs nothing. Each
// host is set up by erhost (the management server's host with the event
// response and sensor classes beside its own).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <pv/testing/cluster.h>
#include <pv/testing/run.h>

namespace {

pv::testing::RunResult in_host(int host, std::vector<std::string> args) {
    args.insert(args.begin(), {CLUSTER_SCRIPT, "exec", std::to_string(host), "timeout", "120"});
    return pv::testing::run(args);
}

std::string sh(int host, const std::string &script) {
    pv::testing::RunResult r = in_host(host, {"/bin/sh", "-c", script});
    return r.out + (r.status == 0 ? "" : "status " + std::to_string(r.status) + ": " + r.err);
}

constexpr char kValue[] = "/var/pv/fixture/level.out";
constexpr char kSeen[] = "/var/pv/fixture/seen.out";

void set_value(int host, int value) {
    sh(host, std::string("mkdir -p /var/pv/fixture && echo Int32=") + std::to_string(value) +
                 " > " + kValue + ".new && mv " + kValue + ".new " + kValue);
}

// What a failure needs: the watching host's daemon logs.
std::string logs(int host) {
    return sh(host,
              "for f in $(find /var/pv/XK/log -type f ! -name 'trace*'); do echo \"== $f\"; "
              "tail -n 40 \"$f\"; done");
}

TEST(ERHosts, AConditionWatchesASensorOfAnotherHost) {
    for (int host : {2, 3}) {
        set_value(host, 1);
        pv::testing::RunResult r =
            in_host(host, {ERHOSTCLIENT, "sensor", "level", std::string("cat ") + kValue});
        ASSERT_EQ(r.status, 0) << "host " << host << ": " << r.out << r.err;
    }
    sh(1, "mkdir -p /var/pv/fixture");
    pv::testing::RunResult r = in_host(1, {ERHOSTCLIENT, "watch", "host3", "level", kSeen});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    set_value(2, 9);
    set_value(3, 8);
    // The session to host3 is made on the manager's dispatch thread, then
    // the sensor refreshes every 10 s: 90 s bound the wait.
    std::string seen;
    for (int waited = 0; waited <= 90000 && seen.find("host3 8\n") == std::string::npos;
         waited += 250) {
        seen = sh(1, std::string("cat ") + kSeen + " 2>/dev/null; true");
        if (seen.find("host3 8\n") == std::string::npos) usleep(250 * 1000);
    }
    ASSERT_NE(seen.find("host3 8\n"), std::string::npos)
        << "awaited \"host3 8\" in host1's " << kSeen << ", which holds: " << seen << "\n"
        << logs(1);
    EXPECT_EQ(seen.find("host2"), std::string::npos) << seen;
}

}  // namespace
