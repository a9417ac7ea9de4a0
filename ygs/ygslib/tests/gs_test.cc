// The group services client against a scripted daemon (exact frames both
// ways), its group table, messages and, in the threaded build, its locks
// and callback order across threads. Built once per library variant.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <pv/testing/join.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_daemon.h"
#include "gs_internal.h"

using namespace gstest;
using namespace std::chrono_literals;

// The suites of the two builds carry their own names in CTest.
#ifdef ZO_GS_THREADED
#define VARIANT(name) name##Threaded
#else
// Here the name stays as it is. The threaded build turns VARIANT(Client) into ClientThreaded, and
// TEST_F needs a class of that name, so a fixture used with this macro must have an alias such as
// ClientThreaded.
#define VARIANT(name) name
#endif

namespace {

// What the callbacks saw.
struct Seen {
    // Guards the recorded events, because in the threaded tests callbacks run on several
    // dispatching threads while the main thread reads the list. It is not recursive: code that
    // holds it must push to events directly instead of calling add().
    std::mutex m;
    std::vector<std::string> events;
    std::vector<zo_gs_delayed_error_notification_t> errors;
    std::string error_group;
    std::vector<uint32_t> members;
    std::string state;
    // What on_ping returns to the library. clear() does not reset it, so a test that changes it
    // has to put ZO_GS_CALLBACK_OK back itself.
    int ping_answer = ZO_GS_CALLBACK_OK;
    void add(const std::string &e) {
        std::lock_guard<std::mutex> l(m);
        events.push_back(e);
    }
    // Returns a copy made under the lock, so a test can index and compare it while callbacks go on
    // adding.
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> l(m);
        return events;
    }
    void clear() {
        std::lock_guard<std::mutex> l(m);
        events.clear();
        members.clear();
        state.clear();
    }
} seen;

// Keeps a missing list apart from an empty one: a null pointer gives "-", a count of 0 gives "",
// and providers 5 and 7 give "5,7". The expected strings of the death notices depend on that
// difference.
std::string ids(const zo_gs_membership_t *m) {
    if (!m) return "-";
    std::string s;
    for (uint32_t i = 0; i < m->gs_count; ++i)
        s += (i ? "," : "") + std::to_string(m->gs_providers[i].gs_provider_id);
    return s;
}

zo_gs_callback_rc_t on_ping(const zo_gs_responsiveness_notification_t *n) {
    seen.add("ping " + std::to_string(n->gs_responsiveness_information.gs_responsiveness_interval));
    return static_cast<zo_gs_callback_rc_t>(seen.ping_answer);
}
// Takes the lock itself because it writes three fields, and therefore pushes the event without
// add(), which would lock the same mutex again. The group name is read for a join only, since
// other protocols fill another part of the request; it is copied into a string while the
// notification is still valid.
void on_delayed(const zo_gs_delayed_error_notification_t *n) {
    std::lock_guard<std::mutex> l(seen.m);
    seen.errors.push_back(*n);
    if (n->gs_protocol_type == ZO_GS_JOIN)
        seen.error_group =
            n->gs_failing_request->gs_join_request.gs_group_attributes->gs_group_name;
    seen.events.push_back("delayed " + std::to_string(n->gs_delayed_return_code));
}
void on_query(const zo_gs_query_notification_t *) {}

// Records token, protocol, members and proposed state in one line, such as "nphase 0 proto=1
// current=5 proposed=s1". The state is built from pointer and length, so it needs no terminator,
// and an absent state shows as "-".
void on_nphase(const zo_gs_n_phase_notification_t *n) {
    const zo_gs_proposal_t *p = n->gs_proposal;
    std::string st = p->gs_proposed_state_value ? std::string(p->gs_proposed_state_value->gs_state,
                                                              p->gs_proposed_state_value->gs_length)
                                                : "-";
    seen.add("nphase " + std::to_string(n->gs_provider_token) +
             " proto=" + std::to_string(n->gs_protocol_type) +
             " current=" + ids(p->gs_current_providers) + " proposed=" + st);
}
void on_approved(const zo_gs_approved_notification_t *n) {
    seen.add("approved " + std::to_string(n->gs_provider_token) +
             " proto=" + std::to_string(n->gs_protocol_type) +
             " current=" + ids(n->gs_proposal->gs_current_providers));
}
void on_rejected(const zo_gs_rejected_notification_t *n) {
    seen.add("rejected " + std::to_string(n->gs_provider_token));
}
void on_announce(const zo_gs_announcement_notification_t *n) {
    seen.add("announce " + std::to_string(n->gs_provider_token) + " summary=" +
             std::to_string(n->gs_summary_code) + " members=" + ids(n->gs_announcement));
}
// Full and changing membership are recorded apart, because a notice may carry one without the
// other; the one left out shows as "-" and an empty one as nothing.
void on_subscription(const zo_gs_subscription_notification_t *n) {
    std::string st = n->gs_state_value
                         ? std::string(n->gs_state_value->gs_state, n->gs_state_value->gs_length)
                         : "-";
    seen.add("subscription " + std::to_string(n->gs_subscriber_token) + " type=" +
             std::to_string(n->gs_subscription_type) + " full=" + ids(n->gs_full_membership) +
             " changing=" + ids(n->gs_changing_membership) + " state=" + st);
}

// Gives a set of attributes that the library accepts for a join, so that a test can spoil one
// field and know which one was refused. Only the pointer to the name is stored: the caller's
// buffer has to stay alive and unchanged until the request was made.
zo_gs_group_attributes_t attributes(char *name, zo_gs_num_phases_t phases = ZO_GS_N_PHASE) {
    zo_gs_group_attributes_t a{};
    a.gs_version = 1;
    a.gs_sizeof_group_attributes = sizeof a;
    a.gs_client_version = 8;
    a.gs_batch_control = ZO_GS_NO_BATCHING;
    a.gs_num_phases = phases;
    a.gs_group_default_vote = ZO_GS_VOTE_APPROVE;
    a.gs_merge_control = ZO_GS_DISSOLVE_MERGE;
    a.gs_time_limit = 10;
    a.gs_group_name = name;
    return a;
}

// Points at the caller's attributes without copying them, so they must outlive the request.
// Instance 1 is the default because kMe is built from it; a join with another instance would not
// match the provider that the scripted approvals name.
zo_gs_proposal_info_t join_request(zo_gs_group_attributes_t *a, int16_t instance = 1) {
    zo_gs_proposal_info_t i{};
    i.gs_join_request.gs_group_attributes = a;
    i.gs_join_request.gs_provider_instance = instance;
    i.gs_join_request.gs_provider_local_name = const_cast<char *>("local");
    i.gs_join_request.gs_n_phase_protocol_callback = on_nphase;
    i.gs_join_request.gs_protocol_approved_callback = on_approved;
    i.gs_join_request.gs_protocol_rejected_callback = on_rejected;
    i.gs_join_request.gs_announcement_callback = on_announce;
    return i;
}

zo_gs_responsiveness_t no_pings() { return zo_gs_responsiveness_t{}; }

// Each default is a valid argument, so a test passes just the ones it wants refused. The
// descriptor goes to a local variable unless the caller asks for it, and resp is a copy of which
// the library gets the address for this call.
int setup(int version = 8, int argc = 7, zo_gs_socket_ctrl_t ctrl = ZO_GS_SOCKET_NO_SIGNAL,
          zo_gs_delayed_error_cb_t *delayed = on_delayed, zo_gs_responsiveness_t resp = no_pings(),
          zo_gs_descriptor_t *fd = nullptr) {
    zo_gs_descriptor_t d = -1;
    return zo_gs_setup(version, argc, fd ? fd : &d, ctrl, &resp, "/bin/true", on_ping, delayed,
                       on_query);
}

// The path depends on the process number, padded to five digits: process 42 gives "u00042". Tests
// look for this file after a registration and for its absence after a quit or a failed setup.
std::string client_file() {
    char b[128];
    std::snprintf(b, sizeof b, "%s/u%05d", kClientDir.c_str(), static_cast<int>(getpid()));
    return b;
}

// Instance 1 on node 4: the instance that join_request() fills in and the node number that
// registered() has the daemon send by default. Change one of the three and the approvals no longer
// speak of this client.
const uint32_t kMe = YGS_PROVIDER(1, 4);

// Ties the client library to a scripted daemon. A test registers, has the daemon send frames, and
// dispatches so that the callbacks write to seen. TearDown quits even if the test never registered
// or already quit, which the library answers with ZO_GS_OK.
class Client : public ::testing::Test {
  protected:
    void SetUp() override {
        seen.clear();
        zo_gs_set_debug_level(1);
    }
    void TearDown() override { zo_gs_quit(); }

    // Registers against the fake daemon.
    void registered(std::vector<Frame> answer = {FakeDaemon::node_number(4)},
                    zo_gs_socket_ctrl_t ctrl = ZO_GS_SOCKET_NO_SIGNAL,
                    zo_gs_responsiveness_t resp = no_pings()) {
        // The daemon must be ready to answer before setup starts, since setup does not return
        // until it has the node number or gives up. wait_registration() afterwards makes d.init()
        // and the connection usable by the test.
        d.serve_registration(answer);
        // A failing ASSERT leaves this helper only, not the test that called it; the test then
        // runs on without a registration and its next checks fail too.
        ASSERT_EQ(setup(8, 7, ctrl, on_delayed, resp), ZO_GS_OK);
        d.wait_registration();
    }
    // Joins "g" and has the daemon approve it with us as the member.
    int joined(zo_gs_num_phases_t phases = ZO_GS_N_PHASE, uint16_t client_level = 8) {
        // Returns a value, so it has to use EXPECT: the ASSERT macros return without one and
        // compile in void functions only.
        char name[] = "g";
        zo_gs_group_attributes_t a = attributes(name, phases);
        zo_gs_proposal_info_t info = join_request(&a);
        int token = -1;
        EXPECT_EQ(zo_gs_join(&token, &info), ZO_GS_OK);
        Frame f;
        EXPECT_TRUE(d.recv(&f));
        EXPECT_EQ(f.type, YGS_JOIN_MSG);
        // The approval sets the state that later tests rely on: protocol token 1/0, which the next
        // request must carry, this client as the sole member, and the lowest levels, daemon 4 and
        // client_level, which decide whether goodbye may be used.
        d.send(proposal(YGS_N_APPROVED, token, YGS_P_JOIN, 1,
                        field(YGS_PROTOCOL_TOKEN_FIELD, Body().u32(1).u32(0).b) +
                            field(YGS_PROPOSING_PROVIDER_FIELD, Body().u32(kMe).b) +
                            field(YGS_CURRENT_PROVIDERS_FIELD, providers({kMe})) +
                            field(YGS_LOWEST_GROUP_LEVEL_FIELD,
                                  Body().put<uint16_t>(4).put<uint16_t>(client_level).b)));
        // Counts on seen being empty at the call, as one event is enough to end the wait. The
        // clear that follows lets the test count its own events from 1.
        EXPECT_EQ(dispatch_until(1), ZO_GS_OK);
        seen.clear();
        return token;
    }
    // Dispatches without blocking until n callbacks were seen (bounded).
    zo_gs_rc_t dispatch_until(std::size_t n) {
        // n is the total since the last clear, not a number of further events, so successive calls
        // pass 1, 2, 3. With n already reached nothing is dispatched. After 500 rounds of 10 ms,
        // about 5 s, it gives up and returns ZO_GS_OK, so the events themselves still need a
        // check.
        zo_gs_rc_t rc = ZO_GS_OK;
        for (int i = 0; i < 500 && seen.get().size() < n; ++i) {
            rc = zo_gs_dispatch(ZO_GS_NON_BLOCKING);
            if (rc != ZO_GS_OK) return rc;
            if (seen.get().size() < n) std::this_thread::sleep_for(10ms);
        }
        return rc;
    }
    // As a member it exists before SetUp and is destroyed after TearDown, so the daemon's end is
    // still there when the client quits.
    FakeDaemon d;
};

// ---- registration ----

using ClientThreaded = Client;

TEST_F(VARIANT(Client), RefusalsBeforeTheConnection) {
    struct Case {
        int version, argc, ctrl;
        zo_gs_rc_t rc;
        const char *message;
    } cases[] = {
        {0, 7, 0, ZO_GS_NOT_SUPPORTED, "2520-040"},
        {8, 6, 0, ZO_GS_BAD_PARAMETER, "2520-002"},
        {8, 7, 4, ZO_GS_BAD_PARAMETER, "2520-016"},
        {8, 7, 1, ZO_GS_NOT_SUPPORTED, "ZO_GS_SOCKET_SIGNAL"},
    };
    // No registration is served here, so every answer has to come from the arguments alone. The
    // rows spoil one argument at a time: version 0, an argument count of 6 where 7 is right, an
    // unknown socket control 4, and the signal mode 1, which is known but not supported.
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(setup(c.version, c.argc, static_cast<zo_gs_socket_ctrl_t>(c.ctrl)), c.rc)
            << c.message;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_FALSE(zogs::zo_gs_initialized());
    }
}

TEST_F(VARIANT(Client), RegistrationSendsItsFrameAndLearnsTheNodeNumber) {
    d.serve_registration();
    zo_gs_descriptor_t fd = -1;
    ASSERT_EQ(setup(9, 7, ZO_GS_SOCKET_NO_SIGNAL, on_delayed, no_pings(), &fd), ZO_GS_OK);
    d.wait_registration();
    EXPECT_GE(fd, 0);
    const Frame &f = d.init();
    ASSERT_EQ(f.type, YGS_INIT_MSG);
    ASSERT_GE(f.body.size(), sizeof(ygs_init_body));
    auto ib = zogs::get<ygs_init_body>(reinterpret_cast<const uint8_t *>(f.body.data()));
    EXPECT_EQ(ib.pid, getpid());
    EXPECT_EQ(ib.supp_version, 8) << "a later compiled version runs as 8";
    EXPECT_EQ(ib.supp_euid, geteuid());
    // "/bin/true" has 9 characters; the length counts its terminator as well.
    EXPECT_EQ(ib.deactivate_script_len, 10);
    char cwd[512];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    // After 48 fixed bytes come the script with its terminator and the working directory without
    // one. In "/tmp" the body would have 48 + 10 + 4 = 62 bytes, so the directory ends where the
    // frame ends.
    EXPECT_EQ(f.body.substr(48), std::string("/bin/true") + '\0' + cwd);
    EXPECT_EQ(f.body.size(), 48u + 10 + std::strlen(cwd));
    struct stat st;
    ASSERT_EQ(stat(client_file().c_str(), &st), 0) << client_file();
    // Compares all permission bits, so the umask of the test run must not show: read and write for
    // the owner and nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int node = -1;
    EXPECT_EQ(zo_gs_get_node_number(&node), ZO_GS_OK);
    EXPECT_EQ(node, 4);
    EXPECT_EQ(zo_gs_get_node_number(nullptr), ZO_GS_NOT_OK);
    // A second registration leaves the connection alone.
    testing::internal::CaptureStderr();
    EXPECT_EQ(setup(), ZO_GS_EXISTS);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("2520-001"), std::string::npos);
    // The refused second setup must not have put a byte on the existing connection, which stays
    // usable: the quit below still finds it and removes its file.
    EXPECT_TRUE(d.quiet());
    EXPECT_EQ(zo_gs_quit(), ZO_GS_OK);
    EXPECT_NE(access(client_file().c_str(), F_OK), 0) << "quit left the client socket file";
    EXPECT_EQ(zo_gs_get_node_number(&node), ZO_GS_NO_INIT);
    EXPECT_EQ(zo_gs_quit(), ZO_GS_OK);
}

TEST_F(VARIANT(Client), AFailedSetupClosesTheSocketAndRemovesTheClientFile) {
    d.serve_registration({});
    testing::internal::CaptureStderr();
    // The missing delayed error callback is found after the connection was made, unlike the
    // refusals of the test before. That is why this path has something to undo: the socket and the
    // client file.
    EXPECT_EQ(setup(8, 7, ZO_GS_SOCKET_NO_SIGNAL, nullptr), ZO_GS_BAD_PARAMETER);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("2520-003"), std::string::npos);
    d.wait_registration();
    EXPECT_NE(access(client_file().c_str(), F_OK), 0);
    Frame f;
    EXPECT_FALSE(d.recv(&f, 2000)) << "the refused client's connection stayed open";
    // A daemon that closes before the node number: 19, and the same cleanup.
    d.serve_registration({});
    // Setup blocks this thread while it waits for the node number, so the close has to come from
    // another one. It waits for the registration first; closing earlier would test the reset case
    // further down instead.
    std::thread closer([this] {
        d.wait_registration();
        d.close_client();
    });
    EXPECT_EQ(setup(), ZO_GS_CONNECT_FAILED);
    closer.join();
    EXPECT_NE(access(client_file().c_str(), F_OK), 0);
    EXPECT_FALSE(zogs::zo_gs_initialized());
    // A daemon that closes the connection before it read the registration:
    // the same 19 (a reset, where the close after the read is an end).
    d.close_unread();
    EXPECT_EQ(setup(), ZO_GS_CONNECT_FAILED);
    d.wait_registration();
    EXPECT_NE(access(client_file().c_str(), F_OK), 0);
    EXPECT_FALSE(zogs::zo_gs_initialized());
    // A daemon that never sends the node number: 1 when the wait is over
    // (a limit of 0 seconds here).
    setenv("ZOGS_NODE_MSG_WAIT_TIMER", "0", 1);
    d.serve_registration({});
    EXPECT_EQ(setup(), ZO_GS_NOT_OK);
    unsetenv("ZOGS_NODE_MSG_WAIT_TIMER");
    d.wait_registration();
    EXPECT_NE(access(client_file().c_str(), F_OK), 0);
    EXPECT_FALSE(zogs::zo_gs_initialized());
}

TEST_F(VARIANT(Client), ARefusingDaemonIsTriedTheGivenNumberOfTimes) {
    // The fixture's daemon already owns this path, and bind fails on a path that exists, so the
    // name has to be freed before the mute socket can take it.
    unlink(kDaemonSocket.c_str());
    // A bound socket that does not listen refuses connections.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The copy stops one byte short of the array, and the structure was zeroed, so the path is
    // terminated whatever its length.
    std::strncpy(a.sun_path, kDaemonSocket.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    setenv("YGSD_CONNECT_TRIES", "3", 1);
    setenv("YGSD_RECONNECT_INTERVAL_USECS", "1", 1);
    // The retry messages that the test counts are debug output and do not appear at level 1. The
    // level and both variables are put back before the checks.
    zo_gs_set_debug_level(8);
    testing::internal::CaptureStderr();
    EXPECT_EQ(setup(), ZO_GS_CONNECT_FAILED);
    std::string err = testing::internal::GetCapturedStderr();
    zo_gs_set_debug_level(1);
    unsetenv("YGSD_CONNECT_TRIES");
    unsetenv("YGSD_RECONNECT_INTERVAL_USECS");
    close(s);
    std::size_t retries = 0;
    // Counts occurrences: after a match at position 10 the search goes on from 11. Three tries
    // have two pauses between them, so two retries are expected, followed by the message that
    // gives up.
    for (std::size_t at = 0; (at = err.find("retry..", at)) != std::string::npos; ++at) ++retries;
    EXPECT_EQ(retries, 2u) << err;
    EXPECT_NE(err.find("...given-up"), std::string::npos) << err;
    EXPECT_NE(access(client_file().c_str(), F_OK), 0);
}

TEST_F(VARIANT(Client), WithoutTheClusterLayoutTheSocketsLieUnderVarZo) {
    // The sockets are made on the real path: it must be the sandbox's own.
    std::ifstream mounts("/proc/self/mountinfo");
    bool own = false;
    // The spaces around the path make it match as a whole field, so a mount on "/var/zo/soc" or
    // "/var/zoo" does not count. Without a mount of its own the test stops before it creates
    // anything there.
    for (std::string line; std::getline(mounts, line);)
        own = own || line.find(" /var/zo ") != std::string::npos;
    ASSERT_TRUE(own) << "/var/zo is not the sandbox's own (sandbox -p /var/zo)";
    // ZO_SYSPAR_NAME alone: subsystem "zogs", domain "p".
    mkdir("/var/zo/soc", 0755);
    mkdir("/var/zo/soc/zogs.clients.p", 0755);
    // A second daemon on the default path, beside the fixture's own. Exactly one registration here
    // at the end shows that the client chose this socket by the name "p" and connected once.
    FakeDaemon zo("/var/zo/soc/zogsdsocket.p");
    setenv("ZO_SYSPAR_NAME", "p", 1);
    zo.serve_registration();
    EXPECT_EQ(setup(), ZO_GS_OK);
    zo.wait_registration();
    unsetenv("ZO_SYSPAR_NAME");
    char b[128];
    std::snprintf(b, sizeof b, "/var/zo/soc/zogs.clients.p/u%05d", static_cast<int>(getpid()));
    struct stat st;
    EXPECT_EQ(stat(b, &st), 0) << b;
    EXPECT_EQ(zo.registrations(), 1);
}

// Builds one package of an adapter table: the header with the number of packages, then this
// package's number, counted from 1, its entry count and the entries as address and node pairs. The
// count follows from the list, so a package that lies about it has to be cut afterwards.
Frame adapter_package(int package, int packages, std::vector<std::pair<uint32_t, int16_t>> e) {
    Body b;
    b.u32(YGS_N_ADAPTER_INFO)
        .put<int32_t>(3)
        .put<int32_t>(3)
        .put<int32_t>(3)
        .put<int32_t>(packages);
    b.put<int32_t>(package).put<int32_t>(static_cast<int32_t>(e.size())).put<int32_t>(7);
    for (auto [ip, node] : e) {
        ygs_adapter_entry a{};
        a.ip_addr = ip;
        a.node_number = node;
        // Node 9 is this helper's mark for an adapter that is not configured; any other node gives
        // a configured one.
        a.configured = node == 9 ? 0 : 1;
        std::strncpy(a.interface_name, "eth0", sizeof a.interface_name);
        b.put(a);
    }
    return {YGS_N_ADAPTER_INFO, b.b};
}

TEST_F(VARIANT(Client), AdapterPackagesMakeOneSortedTable) {
    registered();
    // The addresses arrive out of order, 30 and 10 here, 20 and 40 in the second package, so the
    // lookups below succeed only if the entries of both packages end up in one searchable table.
    d.send(adapter_package(1, 2, {{30, 3}, {10, 1}}));
    ASSERT_EQ(zo_gs_dispatch(ZO_GS_NON_BLOCKING), ZO_GS_OK);
    zo_gs_adapter_info info{};
    info.ip_addr.gs_ip_v4.s_addr = 10;
    // One of two packages is in. The answer must be ZO_GS_NOT_OK and not "not found": with half a
    // table the client cannot tell that an address is absent.
    EXPECT_EQ(zo_gs_get_adapter_info(&info), ZO_GS_NOT_OK) << "a half table answered";
    d.send(adapter_package(2, 2, {{20, 2}, {40, 9}}));
    ASSERT_EQ(zo_gs_dispatch(ZO_GS_NON_BLOCKING), ZO_GS_OK);
    for (auto [ip, node] : std::vector<std::pair<uint32_t, int>>{{10, 1}, {20, 2}, {30, 3}}) {
        info.ip_addr.gs_ip_v4.s_addr = ip;
        ASSERT_EQ(zo_gs_get_adapter_info(&info), ZO_GS_OK) << ip;
        EXPECT_EQ(info.node_number, node);
        ASSERT_TRUE(info.interface_name);
        EXPECT_STREQ(info.interface_name, "eth0");
    }
    // Address 40 was sent with node 9, hence unconfigured, and must look the same as 50, which was
    // not sent at all. The node and the name left from the lookup of 30 have to be overwritten
    // with -1 and null.
    for (uint32_t ip : {40u, 50u}) {  // not configured; absent
        info.ip_addr.gs_ip_v4.s_addr = ip;
        EXPECT_EQ(zo_gs_get_adapter_info(&info), ZO_GS_ADAPTER_INFO_NOT_FOUND);
        EXPECT_EQ(info.node_number, -1);
        EXPECT_EQ(info.interface_name, nullptr);
    }
}

TEST_F(VARIANT(Client), SetupWithAdapterInfoWaitsForTheWholeTable) {
    registered({FakeDaemon::node_number(4), adapter_package(1, 2, {{10, 1}}),
                adapter_package(2, 2, {{20, 2}})},
               ZO_GS_ENABLE_ADAPTER_INFO);
    // There is no dispatch between the registration and this lookup, so setup itself must have
    // read both packages. Address 20 lies in the second one: returning after the first would fail
    // here.
    zo_gs_adapter_info info{};
    info.ip_addr.gs_ip_v4.s_addr = 20;
    EXPECT_EQ(zo_gs_get_adapter_info(&info), ZO_GS_OK);
    EXPECT_EQ(info.node_number, 2);
}

// A process with more descriptors than a select set holds still registers:
// the wait for the node number must not write past a set on the stack.
TEST_F(VARIANT(Client), RegistersOnADescriptorAboveTheSelectSetSize) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    // Leaves room above the 1032 descriptors filled below, given the usual set size of 1024, for
    // the daemon's and the client's sockets and a few more. Only the soft limit is raised, and not
    // lowered if it is higher already.
    const rlim_t want = FD_SETSIZE + 64;
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) GTEST_SKIP() << "hard limit too low";
    rlimit raised = lim;
    if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur < want) raised.rlim_cur = want;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    std::vector<int> filler;
    // The system hands out the lowest free number, so holding /dev/null open again and again uses
    // up the numbers below FD_SETSIZE + 8. The client's socket then has to lie above the set size,
    // which the check on fd confirms.
    for (int fd = open("/dev/null", O_RDONLY); fd >= 0 && fd < FD_SETSIZE + 8;
         fd = open("/dev/null", O_RDONLY))
        filler.push_back(fd);
    d.serve_registration();
    zo_gs_descriptor_t fd = -1;
    EXPECT_EQ(setup(9, 7, ZO_GS_SOCKET_NO_SIGNAL, on_delayed, no_pings(), &fd), ZO_GS_OK);
    d.wait_registration();
    EXPECT_GE(fd, FD_SETSIZE);
    int node = -1;
    EXPECT_EQ(zo_gs_get_node_number(&node), ZO_GS_OK);
    EXPECT_EQ(node, 4);
    EXPECT_EQ(zo_gs_quit(), ZO_GS_OK);
    for (int f : filler) close(f);
    // The old limit comes back last, once the client has quit and the filler is closed.
    setrlimit(RLIMIT_NOFILE, &lim);
}

// ---- request frames ----

TEST_F(VARIANT(Client), JoinFramesAndTheirRefusals) {
    registered();
    // 32 characters is the longest name allowed and fills the field of the frame completely, which
    // is why the check below reads it with an explicit length. The first row of the table has 33
    // and is refused.
    std::string n32(32, 'a');
    zo_gs_group_attributes_t a = attributes(n32.data());
    zo_gs_proposal_info_t info = join_request(&a);
    int token = -1;
    ASSERT_EQ(zo_gs_join(&token, &info), ZO_GS_OK);
    EXPECT_EQ(token, 0);
    Frame f;
    ASSERT_TRUE(d.recv(&f));
    ASSERT_EQ(f.type, YGS_JOIN_MSG);
    ASSERT_EQ(f.body.size(), 124u);
    auto j = zogs::get<ygs_join_body>(reinterpret_cast<const uint8_t *>(f.body.data()));
    EXPECT_EQ(std::string(j.gattr.group_name, 32), n32) << "no room for a terminator";
    EXPECT_EQ(j.gattr.num_phases, 2);
    EXPECT_EQ(j.provider_instance, 1);
    EXPECT_STREQ(j.provider_name, "local");

    // Each row differs from a valid join in its names: too long, the name of a group that clients
    // may not join, a source group that may not be used, a group that is its own source, and no
    // name at all.
    struct Case {
        std::string name, source;
        zo_gs_rc_t rc;
        const char *message;
    } cases[] = {
        {std::string(33, 'b'), "", ZO_GS_NAME_TOO_LONG, "2520-012"},
        {"HostMembership", "", ZO_GS_INVALID_GROUP,
         "2520-022 Client joins to group named \"HostMembership\""},
        {"g", "enMembership", ZO_GS_INVALID_SOURCE_GROUP, "2520-023 Group named \"enMembership\""},
        {"g", "g", ZO_GS_INVALID_SOURCE_GROUP, "2520-023"},
        {"", "", ZO_GS_INVALID_GROUP, "2520-022"},
    };
    for (Case &c : cases) {
        zo_gs_group_attributes_t b = attributes(c.name.data());
        // An empty source in the table stands for no source group, which is a null pointer and not
        // an empty name.
        b.gs_source_group_name = c.source.empty() ? nullptr : c.source.data();
        b.gs_source_reflection_num_phases = ZO_GS_1_PHASE;
        zo_gs_proposal_info_t bi = join_request(&b);
        testing::internal::CaptureStderr();
        EXPECT_EQ(zo_gs_join(&token, &bi), c.rc) << c.name;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    zo_gs_group_attributes_t bad = attributes(n32.data());
    // ZO_GS_VOTE_CONTINUE is a legal vote but not a legal default vote for a group, so the
    // attributes as a whole are refused.
    bad.gs_group_default_vote = ZO_GS_VOTE_CONTINUE;
    zo_gs_proposal_info_t bi = join_request(&bad);
    testing::internal::CaptureStderr();
    EXPECT_EQ(zo_gs_join(&token, &bi), ZO_GS_BAD_GROUP_ATTRIBUTES);
    testing::internal::GetCapturedStderr();
    // Checked once for all refusals above: each must have been decided in the client, before
    // anything was written to the daemon.
    EXPECT_TRUE(d.quiet()) << "a refused join was sent";
}

TEST_F(VARIANT(Client), ProtocolRequestFrames) {
    registered();
    // The rest is one long conversation on this token. A new request is possible only after the
    // daemon decided the one before, so each step ends with an approval or a rejection, and the
    // numbers given to dispatch_until() count on from here.
    int token = joined();
    // A state change of 0 bytes: 32 bytes, size word 0.
    zo_gs_proposal_info_t sc{};
    sc.gs_state_change_request.gs_num_phases = ZO_GS_1_PHASE;
    ASSERT_EQ(zo_gs_change_state_value(token, &sc), ZO_GS_OK);
    Frame f;
    ASSERT_TRUE(d.recv(&f));
    EXPECT_EQ(f.type, YGS_CHANGE_STATE_MSG);
    ASSERT_EQ(f.body.size(), 32u);
    auto fx = zogs::get<ygs_fixed_part>(reinterpret_cast<const uint8_t *>(f.body.data()));
    EXPECT_EQ(fx.provider, kMe);
    EXPECT_EQ(fx.token.sequence_number, 1u) << "the group's current protocol token";
    EXPECT_EQ(zogs::get<int32_t>(reinterpret_cast<const uint8_t *>(f.body.data()) + 24), 0);
    // A second request before the first is decided collides.
    EXPECT_EQ(zo_gs_change_state_value(token, &sc), ZO_GS_COLLIDE);
    // The approval ends the pending request, so that the expel below does not collide, and moves
    // the group's protocol token from 1/0 to 2/1.
    d.send(proposal(YGS_N_APPROVED, token, YGS_P_STATE_VALUE_CHANGE, 1,
                    field(YGS_PROTOCOL_TOKEN_FIELD, Body().u32(2).u32(1).b)));
    ASSERT_EQ(dispatch_until(1), ZO_GS_OK);

    // Expel: the flag is cut to 256 bytes; a provider twice is refused.
    zo_gs_provider_t list[2];
    list[0].gs_provider_id = static_cast<int32_t>(YGS_PROVIDER(2, 4));
    list[1] = list[0];
    std::string flag(300, 'f');
    zo_gs_proposal_info_t ex{};
    ex.gs_expel_request.gs_num_phases = ZO_GS_1_PHASE;
    ex.gs_expel_request.gs_expel_list = {2, list};
    ex.gs_expel_request.gs_deactivate_flag = flag.data();
    testing::internal::CaptureStderr();
    EXPECT_EQ(zo_gs_expel(token, &ex), ZO_GS_PROVIDER_APPEARS_TWICE);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("\"2/4\" appears twice"),
              std::string::npos);
    // Shortening the count to 1 hides the duplicate in the second element; list itself is
    // unchanged. The accepted expel names provider 2/4 although this client knows only itself as a
    // member: the list is checked for duplicates here, and membership is left to the daemon.
    ex.gs_expel_request.gs_expel_list.gs_count = 1;
    ASSERT_EQ(zo_gs_expel(token, &ex), ZO_GS_OK);
    ASSERT_TRUE(d.recv(&f));
    EXPECT_EQ(f.type, YGS_EXPEL_MSG);
    // 40 bytes before the list, 4 for the one provider and 256 of the 300 flag characters, 300 in
    // all.
    EXPECT_EQ(f.body.size(), 40u + 4 + 256);
    d.send(proposal(YGS_N_REJECTED, token, YGS_P_EXPEL, 2, ""));
    ASSERT_EQ(dispatch_until(2), ZO_GS_OK);

    // Voting outside a protocol, then inside one with neither state nor
    // message.
    testing::internal::CaptureStderr();
    EXPECT_EQ(zo_gs_vote(token, ZO_GS_VOTE_APPROVE, nullptr, nullptr, ZO_GS_NULL_VOTE),
              ZO_GS_VOTE_NOT_EXPECTED);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("2520-015"), std::string::npos);
    // A voting phase arrives with token 3/1. From here until the vote is cast a vote is expected,
    // where the same call was refused just before.
    d.send(proposal(YGS_N_N_PHASE, token, YGS_P_STATE_VALUE_CHANGE, 0,
                    field(YGS_PROTOCOL_TOKEN_FIELD, Body().u32(3).u32(1).b)));
    ASSERT_EQ(dispatch_until(3), ZO_GS_OK);
    // The value 0 is no vote. Its refusal must not use up the one vote of this phase, or the valid
    // vote that follows would fail.
    EXPECT_EQ(
        zo_gs_vote(token, static_cast<zo_gs_vote_value_t>(0), nullptr, nullptr, ZO_GS_NULL_VOTE),
        ZO_GS_BAD_PARAMETER);
    ASSERT_EQ(zo_gs_vote(token, ZO_GS_VOTE_CONTINUE, nullptr, nullptr, ZO_GS_VOTE_REJECT),
              ZO_GS_OK);
    ASSERT_TRUE(d.recv(&f));
    EXPECT_EQ(f.type, YGS_VOTE_MSG);
    ASSERT_EQ(f.body.size(), 32u);
    auto v = zogs::get<ygs_vote_head>(reinterpret_cast<const uint8_t *>(f.body.data()));
    EXPECT_EQ(v.token.sequence_number, 3u) << "a vote carries the proposal's token";
    EXPECT_EQ(v.vote_value, 2u);
    EXPECT_EQ(v.default_vote_value, 3u);
    EXPECT_EQ(zo_gs_vote(token, ZO_GS_VOTE_APPROVE, nullptr, nullptr, ZO_GS_NULL_VOTE),
              ZO_GS_VOTE_NOT_EXPECTED)
        << "one vote per phase";
    testing::internal::CaptureStderr();
    // The request information is a valid state change, so the refusal can only come from the
    // token, which was not handed out by the table.
    EXPECT_EQ(zo_gs_leave(99, &sc), ZO_GS_BAD_MEMBER_TOKEN);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("2520-014 Provider token 99"),
              std::string::npos);
    d.send(proposal(YGS_N_APPROVED, token, YGS_P_STATE_VALUE_CHANGE, 1, ""));
    ASSERT_EQ(dispatch_until(4), ZO_GS_OK);

    // An attribute change may not rename the group; its frame carries the
    // image with both names zero.
    char none[] = "";
    char other[] = "h";
    zo_gs_group_attributes_t na = attributes(other, ZO_GS_1_PHASE);
    na.gs_source_reflection_num_phases = ZO_GS_N_PHASE;
    zo_gs_proposal_info_t ac{};
    ac.gs_attribute_change_request.gs_num_phases = ZO_GS_1_PHASE;
    ac.gs_attribute_change_request.gs_group_attributes = &na;
    testing::internal::CaptureStderr();
    EXPECT_EQ(zo_gs_change_attributes(token, &ac), ZO_GS_INVALID_GROUP);
    testing::internal::GetCapturedStderr();
    // An empty name means the group of the token. The name "h" was refused above because the group
    // is "g".
    na.gs_group_name = none;
    ASSERT_EQ(zo_gs_change_attributes(token, &ac), ZO_GS_OK);
    ASSERT_TRUE(d.recv(&f));
    EXPECT_EQ(f.type, YGS_CHANGE_ATTRIBUTES_MSG);
    ASSERT_EQ(f.body.size(), 116u);
    auto at = zogs::get<ygs_attr_change_body>(reinterpret_cast<const uint8_t *>(f.body.data()));
    EXPECT_EQ(at.source_reflection_given, 1);
    EXPECT_EQ(at.gattr.num_phases, 1);
    EXPECT_EQ(std::string(at.gattr.group_name, 32), std::string(32, '\0'));
}

TEST_F(VARIANT(Client), RequestsOfAnUnregisteredProcess) {
    zo_gs_proposal_info_t info{};
    int token;
    testing::internal::CaptureStderr();
    EXPECT_EQ(zo_gs_join(&token, &info), ZO_GS_NO_INIT);
    EXPECT_EQ(zo_gs_leave(0, &info), ZO_GS_NO_INIT);
    EXPECT_EQ(zo_gs_subscribe(&token, &info), ZO_GS_NO_INIT);
    // Even a blocking dispatch has to return at once here, as there is no connection on which
    // anything could arrive.
    EXPECT_EQ(zo_gs_dispatch(ZO_GS_BLOCKING), ZO_GS_NOT_OK);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("2520-005"), std::string::npos);
}

// ---- dispatch ----

TEST_F(VARIANT(Client), PingsIdleSocketsAndUnknownTokens) {
    zo_gs_responsiveness_t r{};
    r.gs_responsiveness_type = ZO_GS_PING_RESPONSIVENESS;
    r.gs_responsiveness_interval = 120;
    r.gs_responsiveness_response_time_limit = 120;
    registered({FakeDaemon::node_number(4)}, ZO_GS_SOCKET_NO_SIGNAL, r);
    // Cleared so that the EAGAIN below is known to come from this dispatch. The return code is
    // ZO_GS_OK either way: errno is what tells an idle socket from one on which work was done.
    errno = 0;
    EXPECT_EQ(zo_gs_dispatch(ZO_GS_NON_BLOCKING), ZO_GS_OK);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(seen.get().empty());
    seen.ping_answer = ZO_GS_CALLBACK_NOT_OK;
    ygs_ping_body p{};
    p.type = YGS_N_RESPONSIVENESS;
    p.resp.type = 1;
    p.resp.interval = 120;
    // Two arbitrary numbers that the answer must carry back unchanged. The callback's refusal set
    // above has to arrive as a responsive_rc of 0.
    p.token = {77, 88};
    d.send({YGS_N_RESPONSIVENESS, Body().put(p).b});
    ASSERT_EQ(dispatch_until(1), ZO_GS_OK);
    EXPECT_EQ(seen.get()[0], "ping 120");
    Frame f;
    ASSERT_TRUE(d.recv(&f));
    ASSERT_EQ(f.type, YGS_RESPONSIVENESS_MSG);
    auto a = zogs::get<ygs_responsiveness_body>(reinterpret_cast<const uint8_t *>(f.body.data()));
    EXPECT_EQ(a.responsive_rc, 0u);
    EXPECT_EQ(a.token.sequence_number, 77u);
    EXPECT_EQ(a.token.group_state_level, 88u);
    seen.ping_answer = ZO_GS_CALLBACK_OK;
    // An unknown notification type is skipped; an unknown token ends with 8.
    testing::internal::CaptureStderr();
    // Type 55 prints as 0x37, and the length of 4 is the single type word in its body. The
    // blocking dispatch has to pass over this frame and reach the next one, otherwise it would not
    // return the token error.
    d.send({55, Body().u32(55).b});
    d.send(proposal(YGS_N_APPROVED, 42, YGS_P_JOIN, 1, ""));
    EXPECT_EQ(zo_gs_dispatch(ZO_GS_BLOCKING), ZO_GS_BAD_MEMBER_TOKEN);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("2520-013 Unknown Notification Message, type=0x37, length=4"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("2520-014 Provider token 42"), std::string::npos) << err;
    EXPECT_EQ(zo_gs_dispatch(static_cast<zo_gs_dispatch_flag_t>(2)), ZO_GS_BAD_PARAMETER);
    // The daemon's failure data identifier.
    fc_eid_t id;
    EXPECT_EQ(zo_gs_get_ffdc_id(&id), ZO_GS_NOT_OK);
    std::string eid(43, 'E');
    // The frame gives a length of 43 and has three more bytes behind the text. They must not
    // become part of the identifier, which fills its array completely and has no terminator.
    d.send({YGS_N_FFDC_ID, Body().u32(YGS_N_FFDC_ID).put<uint16_t>(43).bytes(eid).bytes("xyz").b});
    ASSERT_EQ(zo_gs_dispatch(ZO_GS_NON_BLOCKING), ZO_GS_OK);
    ASSERT_EQ(zo_gs_get_ffdc_id(&id), ZO_GS_OK);
    EXPECT_EQ(std::string(id, sizeof id), eid);
}

TEST_F(VARIANT(Client), JoinVotesAndCachedFields) {
    registered();
    char name[] = "g";
    zo_gs_group_attributes_t a = attributes(name);
    zo_gs_proposal_info_t info = join_request(&a);
    int token = -1;
    ASSERT_EQ(zo_gs_join(&token, &info), ZO_GS_OK);
    Frame f;
    ASSERT_TRUE(d.recv(&f));
    zogs::ProtoInfo pi;
    // Before the approval the record exists but is not a member yet, so the return is just
    // required to differ from -1; after the approval it has to be 0.
    EXPECT_NE(zogs::get_proto_info(token, &pi), -1);
    EXPECT_EQ(pi.flags,
              static_cast<uint32_t>(zogs::grp_InsertPending | zogs::grp_RequestSubmitted));
    uint32_t other = YGS_PROVIDER(1, 2);
    // Our join's first phase: we vote, with a state of our own.
    d.send(proposal(YGS_N_N_PHASE, token, YGS_P_JOIN, 0,
                    field(YGS_PROTOCOL_TOKEN_FIELD, Body().u32(5).u32(1).b) +
                        field(YGS_PROPOSING_PROVIDER_FIELD, Body().u32(kMe).b) +
                        field(YGS_CURRENT_PROVIDERS_FIELD, providers({other})) +
                        field(YGS_PROPOSED_GROUP_STATE_FIELD, sized("s1"))));
    ASSERT_EQ(dispatch_until(1), ZO_GS_OK);
    EXPECT_EQ(seen.get()[0], "nphase 0 proto=1 current=" + std::to_string(other) + " proposed=s1");
    zo_gs_state_value_t st{2, const_cast<char *>("s2")};
    ASSERT_EQ(zo_gs_vote(token, ZO_GS_VOTE_CONTINUE, &st, nullptr, ZO_GS_VOTE_APPROVE), ZO_GS_OK);
    ASSERT_TRUE(d.recv(&f));
    // The 32 bytes of a vote without state or message, plus the two bytes of "s2".
    EXPECT_EQ(f.body.size(), 34u);
    // The next phase leaves the current providers and the proposed state
    // out as unchanged, and an unknown field ends the walk.
    d.send(proposal(YGS_N_N_PHASE, token, YGS_P_JOIN, 0,
                    field(YGS_PROTOCOL_TOKEN_FIELD, Body().u32(5).u32(1).b) +
                        field(0x40000000, "zz") +
                        field(YGS_PROPOSED_GROUP_STATE_FIELD, sized("ignored")),
                    YGS_CURRENT_PROVIDERS_FIELD | YGS_PROPOSED_GROUP_STATE_FIELD));
    // The fields left out must come from what the client kept of the first phase, so the callback
    // sees the same members and "s1" again. "ignored" follows the unknown field and must not
    // replace it.
    ASSERT_EQ(dispatch_until(2), ZO_GS_OK);
    EXPECT_EQ(seen.get()[1], "nphase 0 proto=1 current=" + std::to_string(other) + " proposed=s1");
    ASSERT_EQ(zo_gs_vote(token, ZO_GS_VOTE_APPROVE, nullptr, nullptr, ZO_GS_NULL_VOTE), ZO_GS_OK);
    ASSERT_TRUE(d.recv(&f));
    d.send(proposal(YGS_N_APPROVED, token, YGS_P_JOIN, 1,
                    field(YGS_PROTOCOL_TOKEN_FIELD, Body().u32(5).u32(1).b) +
                        field(YGS_PROPOSING_PROVIDER_FIELD, Body().u32(kMe).b) +
                        field(YGS_CURRENT_PROVIDERS_FIELD, providers({other, kMe}))));
    ASSERT_EQ(dispatch_until(3), ZO_GS_OK);
    ASSERT_EQ(zogs::get_proto_info(token, &pi), 0);
    // The approval has to swap the two flags: testing both together shows that the pending one
    // went away and not just that the other was added.
    EXPECT_EQ(pi.flags & (zogs::grp_InsertPending | zogs::grp_Inserted), zogs::grp_Inserted);
    EXPECT_EQ(pi.provider.gs_provider_id, static_cast<int32_t>(kMe));
    EXPECT_EQ(pi.current.gs_sequence_number, 5u);
    // A failure leave of the other member.
    d.send(proposal(YGS_N_APPROVED, token, YGS_P_FAILURE_LEAVE, 1,
                    field(YGS_CURRENT_PROVIDERS_FIELD, providers({kMe})) +
                        field(YGS_CHANGING_PROVIDERS_FIELD, providers({other})) +
                        field(YGS_LEAVE_INFO_FIELD, Body().u32(1).u32(2).u32(0).b)));
    ASSERT_EQ(dispatch_until(4), ZO_GS_OK);
    EXPECT_EQ(seen.get()[3], "approved 0 proto=2 current=" + std::to_string(kMe));
}

TEST_F(VARIANT(Client), GoodbyeNeedsLevelsAboveThreeAndSilencesTheToken) {
    registered();
    // Client level 3 with daemon level 4: one level that is too low is enough to refuse the
    // goodbye. The approval further down raises it to 4 and the same call succeeds.
    int token = joined(ZO_GS_N_PHASE, 3);
    testing::internal::CaptureStderr();
    EXPECT_EQ(zo_gs_goodbye(token), ZO_GS_BACKLEVEL_PROVIDERS);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("2520-042"), std::string::npos);
    d.send(
        proposal(YGS_N_APPROVED, token, YGS_P_STATE_VALUE_CHANGE, 1,
                 field(YGS_LOWEST_GROUP_LEVEL_FIELD, Body().put<uint16_t>(4).put<uint16_t>(4).b)));
    ASSERT_EQ(dispatch_until(1), ZO_GS_OK);
    ASSERT_EQ(zo_gs_goodbye(token), ZO_GS_OK);
    Frame f;
    ASSERT_TRUE(d.recv(&f));
    EXPECT_EQ(f.type, YGS_GOODBYE_MSG);
    seen.clear();
    d.send(proposal(YGS_N_APPROVED, token, YGS_P_STATE_VALUE_CHANGE, 1, ""));
    d.send(
        {YGS_N_ANNOUNCEMENT, Body().u32(YGS_N_ANNOUNCEMENT).put<int32_t>(token).u32(64).u32(0).b});
    // Both frames are still read, and the result is ZO_GS_OK instead of ZO_GS_BAD_MEMBER_TOKEN:
    // after a goodbye the record remains so that late notifications can be dropped quietly.
    EXPECT_EQ(zo_gs_dispatch(ZO_GS_NON_BLOCKING), ZO_GS_OK);
    // The message after << is evaluated only if the expectation fails, so an empty list is not
    // indexed.
    EXPECT_TRUE(seen.get().empty()) << seen.get()[0];
}

TEST_F(VARIANT(Client), ADelayedJoinErrorEchoesTheRequestAndFreesTheToken) {
    registered();
    char name[] = "dup";
    zo_gs_group_attributes_t a = attributes(name);
    zo_gs_proposal_info_t info = join_request(&a);
    int token = -1;
    ASSERT_EQ(zo_gs_join(&token, &info), ZO_GS_OK);
    Frame f;
    ASSERT_TRUE(d.recv(&f));
    // The daemon returns the body of the join just received behind the type, token, protocol and
    // return code 15. The client must rebuild the request from these bytes, and on_delayed reads
    // the name "dup" out of it.
    d.send(
        {YGS_N_DELAYED_ERROR,
         Body().u32(YGS_N_DELAYED_ERROR).put<int32_t>(token).u32(YGS_P_JOIN).u32(15).b + f.body});
    ASSERT_EQ(dispatch_until(1), ZO_GS_OK);
    EXPECT_EQ(seen.get()[0], "delayed 15");
    EXPECT_EQ(seen.error_group, "dup");
    zogs::grp_info *g = zogs::get_grp_info(token);
    ASSERT_TRUE(g);
    // The record is still found by its token but may be taken by a later join.
    EXPECT_EQ(g->reusable, 1);
}

TEST_F(VARIANT(Client), SubscriptionsAndTheDeathNotices) {
    registered();
    int token = joined();
    zo_gs_proposal_info_t s{};
    s.gs_subscribe_request.gs_subscription_control = ZO_GS_SUBSCRIBE_STATE_AND_MEMBERSHIP;
    s.gs_subscribe_request.gs_subscription_group = const_cast<char *>("other");
    s.gs_subscribe_request.gs_subscription_callback = on_subscription;
    int sub = -1, pending = -1;
    ASSERT_EQ(zo_gs_subscribe(&sub, &s), ZO_GS_OK);
    Frame f;
    ASSERT_TRUE(d.recv(&f));
    EXPECT_EQ(f.type, YGS_SUBSCRIBE_MSG);
    EXPECT_EQ(f.body.size(), 40u);
    uint32_t p = YGS_PROVIDER(3, 1);
    d.send({YGS_N_SUBSCRIPTION, Body().u32(YGS_N_SUBSCRIPTION).put<int32_t>(sub).u32(9).b +
                                    field(YGS_CURRENT_PROVIDERS_FIELD, providers({p})) +
                                    field(YGS_CURRENT_GROUP_STATE_FIELD, sized("st"))});
    ASSERT_EQ(dispatch_until(1), ZO_GS_OK);
    EXPECT_EQ(seen.get()[0],
              "subscription 1 type=9 full=" + std::to_string(p) + " changing=- state=st");
    // This second subscription is accepted but gets no notification before the daemon goes, so the
    // client has no membership to report for it.
    s.gs_subscribe_request.gs_subscription_group = const_cast<char *>("third");
    ASSERT_EQ(zo_gs_subscribe(&pending, &s), ZO_GS_OK);
    ASSERT_TRUE(d.recv(&f));
    seen.clear();
    // The daemon goes: one announcement for the group, one notice per
    // subscription, and the registration ends.
    d.close_client();
    // A value that the dispatch must overwrite: an orderly end of the connection is reported with
    // errno 0, unlike the malformed and stalled frames tested below.
    errno = 5;
    EXPECT_EQ(zo_gs_dispatch(ZO_GS_BLOCKING), ZO_GS_NOT_OK);
    EXPECT_EQ(errno, 0);
    // The group is told its last known members. The first subscription gets the provider it knew
    // as changing; the second knew none and gets an empty full list, which shows as nothing and
    // not as "-".
    std::vector<std::string> want = {
        "announce " + std::to_string(token) + " summary=512 members=" + std::to_string(kMe),
        "subscription 1 type=388 full=- changing=" + std::to_string(p) + " state=-",
        "subscription 2 type=392 full= changing=- state=-"};
    EXPECT_EQ(seen.get(), want);
    EXPECT_FALSE(zogs::zo_gs_initialized());
    seen.clear();
    // The notices are given once: a further dispatch fails without calling back.
    EXPECT_EQ(zo_gs_dispatch(ZO_GS_BLOCKING), ZO_GS_NOT_OK);
    EXPECT_TRUE(seen.get().empty());
}

TEST_F(VARIANT(Client), AMalformedFrameEndsTheConnection) {
    // Every frame is well framed but its contents promise more than the body holds, such as 1000
    // providers with a single one sent. The adapter package is cut to 40 bytes: 32 of header leave
    // 8 for an entry that needs more. Token 0 is the first one a new table hands out.
    struct Case {
        const char *what;
        Frame frame;
    } cases[] = {
        {"a provider count past the body",
         proposal(YGS_N_APPROVED, 0, YGS_P_STATE_VALUE_CHANGE, 1,
                  field(YGS_CURRENT_PROVIDERS_FIELD, Body().u32(1000).u32(1).b))},
        {"a state length past the body",
         proposal(YGS_N_APPROVED, 0, YGS_P_STATE_VALUE_CHANGE, 1,
                  field(YGS_PROPOSED_GROUP_STATE_FIELD, Body().u32(0x7fffffff).b))},
        {"an announcement count past the body",
         {YGS_N_ANNOUNCEMENT, Body().u32(YGS_N_ANNOUNCEMENT).put<int32_t>(0).u32(1).u32(9).b}},
        {"a proposal shorter than its head", {YGS_N_N_PHASE, Body().u32(3).b}},
        {"an adapter package with more entries than bytes",
         {YGS_N_ADAPTER_INFO, adapter_package(1, 1, {{1, 1}}).body.substr(0, 40)}},
    };
    for (Case &c : cases) {
        FakeDaemon &dd = d;
        // Each case ends the connection, so every round registers and joins anew.
        registered();
        int token = joined();
        (void)token;
        dd.send(c.frame);
        EXPECT_EQ(dispatch_until(1), ZO_GS_NOT_OK) << c.what;
        EXPECT_EQ(errno, EPROTO) << c.what;
        EXPECT_FALSE(zogs::zo_gs_initialized()) << c.what;
        std::vector<std::string> s = seen.get();
        // Exactly one event, the death notice: the bad frame itself must not have reached a
        // callback with partly filled data.
        ASSERT_EQ(s.size(), 1u) << c.what;
        EXPECT_NE(s[0].find("summary=512"), std::string::npos) << c.what << ": " << s[0];
        Frame f;
        EXPECT_FALSE(dd.recv(&f, 2000)) << "the connection stayed open after " << c.what;
        dd.close_client();
        seen.clear();
    }
}

TEST_F(VARIANT(Client), AStalledPartialFrameEndsANonBlockingDispatch) {
    registered();
    int saved = zogs::g_partial_frame_ms;
    zogs::g_partial_frame_ms = 50;
    // The length is given because the string holds a zero byte. Once a frame has begun, even a
    // non-blocking dispatch waits for the rest, here for at most the 50 ms set above; then it ends
    // the connection, as the stream could not be picked up again at a frame boundary.
    d.send_raw(std::string("\x04\x00\x20", 3));  // three of four header bytes
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zo_gs_dispatch(ZO_GS_NON_BLOCKING), ZO_GS_NOT_OK);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    zogs::g_partial_frame_ms = saved;
    EXPECT_FALSE(zogs::zo_gs_initialized());
}

// ---- the group table ----

class Table : public ::testing::Test {
  protected:
    // zo_gs_setup makes the locks; these tests use the table without it.
    void SetUp() override { zogs::locks_once(); }
    void TearDown() override { zogs::free_all_groups(); }
};
using TableThreaded = Table;

// Each test runs in a process of its own, so the table starts empty.
TEST_F(VARIANT(Table), TokensGrowByFourAndReclaimTheOldestReusable) {
    ASSERT_EQ(zogs::g_table.slots, 0);
    // The first allocation makes four records at once, and tokens are simply their positions. The
    // second argument is 0 for a provider and 1 for a subscription.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(zogs::alloc_grp_info("g", 0), i);
    EXPECT_EQ(zogs::g_table.slots, 4);
    zogs::free_grp_info(3, 1);
    EXPECT_EQ(zogs::alloc_grp_info("s", 1), 3);
    // Unlike free_grp_info(), which gave slot 3 back for any use, this marks a record reusable and
    // keeps it. Slot 3 is marked before slot 2, so taking 2 for the provider shows that the kind
    // of record counts before its age.
    zogs::agent_free_grp_info(3);  // a reusable subscription first (oldest)
    zogs::agent_free_grp_info(2);
    EXPECT_EQ(zogs::alloc_grp_info("h", 0), 2) << "the reusable provider record is reclaimed";
    EXPECT_EQ(zogs::alloc_grp_info("h", 0), 4)
        << "a reusable subscription is not taken for a provider: the table grows";
    EXPECT_EQ(zogs::g_table.slots, 8);
    zogs::grp_info *g = zogs::get_grp_info(3);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->reusable, 1);
    // Uses up the free slots 5 to 7, so that the last request has to reclaim a record instead of
    // taking an empty one.
    for (int i = 5; i < 8; ++i) EXPECT_EQ(zogs::alloc_grp_info("h", 0), i);
    EXPECT_EQ(zogs::alloc_grp_info("s", 1), 3) << "a subscription reclaims a subscription";
}

TEST_F(VARIANT(Table), CachesGrowOnlyWhenTooSmall) {
    zogs::MembershipCache c;
    std::vector<uint8_t> ids(4 * 20, 1);
    struct Step {
        uint32_t count;
        int32_t capacity;
    } steps[] = {{5, 15}, {12, 15}, {20, 30}, {3, 30}};
    for (Step s : steps) {
        ASSERT_TRUE(zogs::cache_membership(&c, s.count, ids.data()));
        EXPECT_EQ(c.capacity, s.capacity) << s.count;
        EXPECT_EQ(c.rec.gs_count, s.count);
    }
    std::free(c.ptr);
    zogs::grp_info g{};
    // Both levels have to be above 3: 4/4 may use goodbye, while 4/3 and 3/8 may not. One record
    // serves all rows, so the second row also shows that the flag is taken away again.
    for (auto [daemon, client, can] : {std::tuple{4, 4, true}, {4, 3, false}, {3, 8, false}}) {
        g.lowest_daemon_level = static_cast<uint16_t>(daemon);
        g.lowest_client_level = static_cast<uint16_t>(client);
        zogs::set_goodbye_status(&g);
        EXPECT_EQ((g.grp_flags & zogs::grp_CanUseGoodbye) != 0, can) << daemon << "/" << client;
    }
}

// ---- messages and names ----

TEST(VARIANT(Messages), SelectionsBadEntriesAndNames) {
    EXPECT_STREQ(setmsg_locale_zo_gs_client("POSIX"), "");
    EXPECT_STREQ(getmsg_zo_gs_client(5), getmsg_zo_gs_client_def(5));
    EXPECT_STREQ(setmsg_locale_zo_gs_client("C"), "C");
    EXPECT_STREQ(setmsg_locale_zo_gs_client(""), "C");
    EXPECT_STREQ(getmsg_zo_gs_client_def(12),
                 "%1$s: 2520-012 Group name, \"%2$s\", can be no longer than %3$d characters.\n");
    // A number without a message still gives a text, and the number is in it, so a caller can
    // print the result without a check.
    EXPECT_NE(std::string(getmsg_zo_gs_client(38)).find("38"), std::string::npos);
    EXPECT_NE(std::string(getmsg_zo_gs_client_nls(0, "C")).find(" 0 "), std::string::npos);
    EXPECT_STREQ(zo_gs_get_protocol_name(ZO_GS_LEAVE), "VOLUNTARY_LEAVE");
    EXPECT_STREQ(zo_gs_get_protocol_name(static_cast<zo_gs_request_t>(9)), "PROT=9");
    // The reporter takes the first insert; the others follow.
    testing::internal::CaptureStderr();
    zogs::printerr(28, "me", 2, 4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "me: 2520-028 Provider \"2/4\" appears twice in expel list.\n");
}

TEST(VARIANT(Messages), DebugLevelsDefaultToOne) {
    unsetenv("ZO_GSDBGLVL");
    zo_gs_set_debug_level(1);
    // A message is shown if its level is not above the one set: with 1 set, 0 and 1 pass and 2
    // does not.
    EXPECT_TRUE(zo_gs_debugging(0));
    EXPECT_TRUE(zo_gs_debugging(1));
    EXPECT_FALSE(zo_gs_debugging(2));
    testing::internal::CaptureStderr();
    zo_gs_debug(2, "hidden\n");
    zo_gs_debug(1, "shown %d\n", 7);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("hidden"), std::string::npos);
    EXPECT_NE(out.find(" TID=["), std::string::npos);
    EXPECT_NE(out.find("shown 7"), std::string::npos);
}

#ifdef ZO_GS_THREADED
// ---- thread support ----

TEST_F(VARIANT(Client), CallbacksOfOneGroupRunInArrivalOrderAcrossThreads) {
    registered();
    int token = joined();
    // Static because the callback is a plain function and cannot capture a local variable.
    static std::atomic<int> token_seen{-1};
    token_seen = token;
    // The first callback holds on until the two other notifications have
    // been read by other threads and wait for their turn.
    struct Order {
        static void cb(const zo_gs_announcement_notification_t *n) {
            if (n->gs_summary_code == 1) {
                // Waits, for up to 10 s, until three threads use the group's slot: this one and
                // the two that have read the later notifications. Without that wait the first
                // callback could end early and the order would prove nothing.
                for (int i = 0; i < 1000 && zogs::slot_users(token_seen) < 3; ++i)
                    std::this_thread::sleep_for(10ms);
            }
            seen.add(std::to_string(n->gs_summary_code));
        }
    };
    zogs::get_grp_info(token)->announcement_cb = Order::cb;
    for (uint32_t s : {1u, 2u, 3u})
        d.send({YGS_N_ANNOUNCEMENT,
                Body().u32(YGS_N_ANNOUNCEMENT).put<int32_t>(token).u32(s).u32(0).b});
    std::vector<std::thread> ts;
    // One dispatching thread per frame. Whichever thread reads which frame, the callbacks must run
    // in the order in which the frames arrived.
    for (int i = 0; i < 3; ++i) ts.emplace_back([] { zo_gs_dispatch(ZO_GS_NON_BLOCKING); });
    for (auto &t : ts) t.join();
    EXPECT_EQ(seen.get(), (std::vector<std::string>{"1", "2", "3"}));
}

// Takes the lock's internal mutex for the read, because other threads change these counters under
// it. The member pointer lets one helper serve both kinds of lock.
template <typename L>
int read_locked(L *l, int L::*field) {
    pthread_mutex_lock(&l->mutex);
    int v = l->*field;
    pthread_mutex_unlock(&l->mutex);
    return v;
}

// The death notices free the group table only when no other dispatcher is
// still inside a callback.
std::atomic<bool> g_inside{false}, g_killer_done{false}, g_left{false};

TEST_F(VARIANT(Client), DeathNoticesWaitForCallbacksStillRunning) {
    registered();
    int token = joined();
    // A group with no announcement callback gets no death notice of its own.
    zogs::get_grp_info(token)->announcement_cb = nullptr;
    // Only a lambda without captures converts to the plain function pointer stored here, which is
    // why the flags it shares with the test are globals.
    zogs::get_grp_info(token)->approved_cb = [](const zo_gs_approved_notification_t *n) {
        g_inside = true;
        // Stays inside for up to 500 ms, long enough for the other dispatcher to meet the closed
        // connection. If that dispatcher did not wait, it would return first, and the flag would
        // end this loop.
        for (int i = 0; i < 50 && !g_killer_done; ++i) std::this_thread::sleep_for(10ms);
        // Still the library's, and still there.
        seen.add("providers " + ids(n->gs_proposal->gs_current_providers));
        g_left = true;
    };
    d.send(proposal(YGS_N_APPROVED, token, YGS_P_STATE_VALUE_CHANGE, 1,
                    field(YGS_CURRENT_PROVIDERS_FIELD, providers({kMe}))));
    pv::testing::ScopedThread inside([] { zo_gs_dispatch(ZO_GS_NON_BLOCKING); },
                                     [] { g_killer_done = true; });
    for (int i = 0; i < 1000 && !g_inside; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(g_inside);
    d.close_client();
    EXPECT_EQ(zo_gs_dispatch(ZO_GS_BLOCKING), ZO_GS_NOT_OK);
    // Has to be read before g_killer_done is set, since that lets the callback leave and would
    // hide a dispatcher that returned too early.
    bool left_first = g_left;
    g_killer_done = true;
    inside.join();
    EXPECT_TRUE(left_first) << "the groups were freed under a running callback";
    EXPECT_EQ(seen.get(), std::vector<std::string>{"providers " + std::to_string(kMe)});
}

// Whether thread tid of this process goes to sleep (state S) within 10 s;
// the lock tests use it to know that a thread waits inside a lock.
bool blocked_in_wait(const std::atomic<pid_t> &tid) {
    for (int i = 0; i < 10000; ++i) {
        if (tid != 0) {
            std::ifstream stat("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
            std::string line;
            std::getline(stat, line);
            // The thread name stands in parentheses and may itself hold spaces or a ")", so the
            // last one is searched. In "12 (a b) S 1" the state is two characters after it.
            size_t paren = line.rfind(')');
            if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S')
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(Locks, RecursiveWritersCancelledWaitersAndWakeups) {
    zo_gs_rwlock_t rw;
    zo_gs_rwlock_init(&rw);
    zo_gs_wr_lock(&rw);
    // The same thread may take the write lock twice, and needs as many releases. The thread below
    // could not get in, and its join would hang, if one release were left over.
    zo_gs_wr_lock(&rw);
    zo_gs_wr_unlock(&rw);
    zo_gs_wr_unlock(&rw);
    std::thread([&] {
        zo_gs_wr_lock(&rw);
        zo_gs_wr_unlock(&rw);
    }).join();
    EXPECT_EQ(rw.lcount, 0);
    EXPECT_EQ(rw.writers, 0);

    // A reader gets in while a writer only waits.
    zo_gs_rd_lock(&rw);
    std::atomic<bool> wrote{false};
    // The second function gives up the read lock held by this thread, so that the writer can
    // finish if a failed ASSERT leaves the test before the normal release.
    pv::testing::ScopedThread writer(
        [&] {
            zo_gs_wr_lock(&rw);
            wrote = true;
            zo_gs_wr_unlock(&rw);
        },
        [&] { zo_gs_rd_unlock(&rw); });
    for (int i = 0; i < 1000 && read_locked(&rw, &zo_gs_rwlock_t::writers) == 0; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(read_locked(&rw, &zo_gs_rwlock_t::writers), 1);
    // This reader comes while the writer is known to wait. If waiting writers kept readers out, it
    // would wait for the writer, the writer for this thread, and the join would hang.
    std::thread([&] {
        zo_gs_rd_lock(&rw);
        zo_gs_rd_unlock(&rw);
    }).join();
    EXPECT_FALSE(wrote);
    zo_gs_rd_unlock(&rw);
    writer.join();
    EXPECT_TRUE(wrote);

    // A thread cancelled while waiting leaves the waiter count as it was.
    zo_gs_llock_t l;
    zo_gs_llock_init(&l);
    zo_gs_llock_lock(&l);
    pthread_t t;
    pthread_create(
        &t, nullptr,
        [](void *p) -> void * {
            zo_gs_llock_lock(static_cast<zo_gs_llock_t *>(p));
            return nullptr;
        },
        &l);
    for (int i = 0; i < 1000 && read_locked(&l, &zo_gs_llock_t::waiting) == 0; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(read_locked(&l, &zo_gs_llock_t::waiting), 1);
    // Sent once the thread is counted as waiting, so it is hit inside the lock. A count left
    // behind would describe a waiter that no longer exists.
    pthread_cancel(t);
    void *res = nullptr;
    pthread_join(t, &res);
    EXPECT_EQ(res, PTHREAD_CANCELED);
    EXPECT_EQ(l.waiting, 0);
    zo_gs_llock_unlock(&l);
    EXPECT_EQ(l.free, 1);
    zo_gs_llock_destroy(&l);

    // Releasing a write lock with a writer and a reader waiting wakes the
    // writer only.
    zo_gs_wr_lock(&rw);
    // 1 means that the writer has the lock, 2 that the main thread has made its checks. Between
    // the two the writer holds on, so that a reader getting in beside it would be seen.
    std::atomic<int> stage{0};
    std::thread w2([&] {
        zo_gs_wr_lock(&rw);
        stage = 1;
        for (int i = 0; i < 1000 && stage != 2; ++i) std::this_thread::sleep_for(1ms);
        zo_gs_wr_unlock(&rw);
    });
    // The writers count includes the holder as well as those waiting, so 2 means this thread plus
    // w2 in the queue.
    for (int i = 0; i < 1000 && read_locked(&rw, &zo_gs_rwlock_t::writers) < 2; ++i)
        std::this_thread::sleep_for(1ms);
    std::atomic<bool> read_in{false};
    std::atomic<pid_t> reader_tid{0};
    std::thread r([&] {
        reader_tid = static_cast<pid_t>(syscall(SYS_gettid));
        zo_gs_rd_lock(&rw);
        read_in = true;
        zo_gs_rd_unlock(&rw);
    });
    // Readers do not wait for waiting writers: the reader must already be
    // blocked behind the held lock when it is released, else it may rightly
    // get in before the woken writer does.
    EXPECT_TRUE(blocked_in_wait(reader_tid)) << "the reader never blocked on the lock";
    zo_gs_wr_unlock(&rw);
    for (int i = 0; i < 1000 && stage != 1; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(stage.load(), 1) << "the waiting writer did not get the lock";
    EXPECT_FALSE(read_in) << "a reader got in beside the writer";
    // Lets the writer release the lock, which in turn has to wake the reader; otherwise the second
    // join would hang.
    stage = 2;
    w2.join();
    r.join();
    EXPECT_TRUE(read_in);
}
#endif

}  // namespace
