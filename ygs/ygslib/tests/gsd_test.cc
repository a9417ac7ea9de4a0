// The client against the group services daemon stand-in alone on its node
// (gsd -s) in the daemon sandbox, with the scripted client gsclient as a
// second member: register, join, n-phase state changes with CONTINUE and
// default votes, a collision, a subscription, a killed member's failure
// leave, and the death notices when the daemon ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pv/gs.h>
#include <pv/testing/lines.h>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_daemon.h"

using pv::testing::LineProcess;
using namespace std::chrono_literals;

// The suites of the two builds carry their own names in CTest.
#ifdef ZO_GS_THREADED
#define VARIANT(name) name##Threaded
#else
#define VARIANT(name) name
#endif

namespace {

// Guards g_events, which the callbacks append to through add and await searches and erases from.
std::mutex g_m;
// Events in arrival order. One that no await has taken stays here and can still match a later,
// looser search.
std::vector<std::string> g_events;
// While true, on_nphase approves each phase itself; the test clears it to cast its votes by hand.
bool g_vote = true;

void add(const std::string &e) {
    std::lock_guard<std::mutex> l(g_m);
    g_events.push_back(e);
}

// Renders providers as node.instance in the order of the list, so instances 2 and 1 on node 4 give
// "4.2,4.1". A null list gives "-", an empty one an empty string.
std::string ids(const zo_gs_membership_t *m) {
    if (!m) return "-";
    std::string s;
    for (uint32_t i = 0; i < m->gs_count; ++i) {
        const auto &p = m->gs_providers[i].gs_provider_info;
        s += (i ? "," : "") + std::to_string(p.gs_node_number) + "." +
             std::to_string(p.gs_instance_number);
    }
    return s;
}

// The value is counted, not null-terminated, so the length field alone decides where the string
// ends.
std::string state(const zo_gs_state_value_t *s) {
    return s ? std::string(s->gs_state, static_cast<std::size_t>(s->gs_length)) : "-";
}

// Records the phase before voting, so its line stands ahead of any that the vote leads to.
void on_nphase(const zo_gs_n_phase_notification_t *n) {
    add("nphase proto=" + std::to_string(n->gs_protocol_type) +
        " phase=" + std::to_string(n->gs_proposal->gs_phase_info.gs_phase_number) +
        " proposed=" + state(n->gs_proposal->gs_proposed_state_value) +
        " changing=" + ids(n->gs_proposal->gs_changing_providers));
    if (g_vote) {
        EXPECT_EQ(
            zo_gs_vote(n->gs_provider_token, ZO_GS_VOTE_APPROVE, nullptr, nullptr, ZO_GS_NULL_VOTE),
            ZO_GS_OK);
    }
}
// The message is optional in a proposal: without one the line ends in "message=-".
void on_approved(const zo_gs_approved_notification_t *n) {
    const zo_gs_provider_message_t *m = n->gs_proposal->gs_provider_message;
    add("approved proto=" + std::to_string(n->gs_protocol_type) +
        " current=" + ids(n->gs_proposal->gs_current_providers) +
        " state=" + state(n->gs_proposal->gs_current_state_value) + " message=" +
        (m ? std::string(m->gs_message, static_cast<std::size_t>(m->gs_length)) : "-"));
}
void on_rejected(const zo_gs_rejected_notification_t *n) {
    add("rejected proto=" + std::to_string(n->gs_protocol_type) +
        " summary=" + std::to_string(n->gs_summary_code));
}
void on_announce(const zo_gs_announcement_notification_t *n) {
    add("announce summary=" + std::to_string(n->gs_summary_code) + " " + ids(n->gs_announcement));
}
void on_sub(const zo_gs_subscription_notification_t *n) {
    add("sub type=" + std::to_string(n->gs_subscription_type) +
        " full=" + ids(n->gs_full_membership) + " changing=" + ids(n->gs_changing_membership));
}
void on_delayed(const zo_gs_delayed_error_notification_t *n) {
    add("delayed rc=" + std::to_string(n->gs_delayed_return_code));
}

// Dispatches until an event containing `what` arrives (bounded); takes
// that event out.
bool await(const std::string &what, std::string *line = nullptr) {
    // At most 1500 rounds with a 10 ms pause each, so a missing event fails after roughly 15
    // seconds. Events that don't match are left in place for later calls.
    for (int i = 0; i < 1500; ++i) {
        // Runs before the lock is taken: callbacks invoked from here call add, which locks the
        // same non-recursive mutex.
        zo_gs_rc_t rc = zo_gs_dispatch(ZO_GS_NON_BLOCKING);
        {
            std::lock_guard<std::mutex> l(g_m);
            for (std::size_t k = 0; k < g_events.size(); ++k)
                if (g_events[k].find(what) != std::string::npos) {
                    if (line) *line = g_events[k];
                    g_events.erase(g_events.begin() + static_cast<long>(k));
                    return true;
                }
        }
        // Checked only after the search, so an event delivered by the very dispatch that fails is
        // still found.
        if (rc != ZO_GS_OK) return false;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Runs a daemon process of its own for each test. A pid_ of -1 means there is no child to stop or
// reap.
class WithDaemon : public ::testing::Test {
  protected:
    void SetUp() override {
        // Must come before the fork, so that the files are there when the daemon starts.
        gstest::write_cluster_files();
        pid_ = fork();
        if (pid_ == 0) {
            execl(GSD, GSD, "-s", static_cast<char *>(nullptr));
            // Reached only if execl fails. _exit keeps the child from running the test process's
            // exit handlers or flushing its copied stdio buffers.
            _exit(127);
        }
        // Polls for up to about 10 seconds (500 times 20 ms) until the socket file exists.
        for (int i = 0; i < 500 && access(gstest::kDaemonSocket.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(20ms);
        // A fatal failure here skips the test body, but TearDown still runs and reaps the child.
        ASSERT_EQ(access(gstest::kDaemonSocket.c_str(), F_OK), 0)
            << "the daemon's socket never appeared";
    }
    void TearDown() override {
        zo_gs_quit();
        // The guard matters: kill with a pid of -1 would signal every process this user may
        // signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::unique_ptr<LineProcess> member() {
        auto c = std::make_unique<LineProcess>(
            std::vector<std::string>{"env", "GSCLIENT_PING=0", GSCLIENT});
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_TRUE(c->expect("node 4", 10s));
        return c;
    }
    pid_t pid_ = -1;
};

using WithDaemonThreaded = WithDaemon;

// One long scenario whose steps build on each other: the token, the group's state and the events
// left in g_events carry over from step to step.
TEST_F(VARIANT(WithDaemon), AGroupWithAnotherMemberFromJoinToTheDaemonsEnd) {
    zo_gs_responsiveness_t r{};
    zo_gs_descriptor_t fd = -1;
    ASSERT_EQ(zo_gs_setup(8, 7, &fd, ZO_GS_ENABLE_ADAPTER_INFO, &r, nullptr, nullptr, on_delayed,
                          nullptr),
              ZO_GS_OK);
    int node = -1;
    ASSERT_EQ(zo_gs_get_node_number(&node), ZO_GS_OK);
    EXPECT_EQ(node, 4);
    // Alone, the daemon knows no node addresses: a whole, empty table.
    zo_gs_adapter_info info{};
    info.ip_addr.gs_ip_v4.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(zo_gs_get_adapter_info(&info), ZO_GS_ADAPTER_INFO_NOT_FOUND);

    auto b = member();
    b->send("autovote 0 1");
    b->send("join 0 g 2 2 10 1");
    // The other member has to be in first; that gives the order "4.2,4.1" checked after our own
    // join.
    ASSERT_TRUE(b->expect("approved", 10s));

    char name[] = "g";
    zo_gs_group_attributes_t a{};
    a.gs_version = 1;
    a.gs_sizeof_group_attributes = sizeof a;
    a.gs_client_version = 8;
    a.gs_num_phases = ZO_GS_N_PHASE;
    a.gs_group_default_vote = ZO_GS_VOTE_APPROVE;
    a.gs_time_limit = 10;
    a.gs_group_name = name;
    zo_gs_proposal_info_t join{};
    join.gs_join_request.gs_group_attributes = &a;
    // Instance 1 makes us "4.1" in the event lines; the other member is "4.2".
    join.gs_join_request.gs_provider_instance = 1;
    join.gs_join_request.gs_n_phase_protocol_callback = on_nphase;
    join.gs_join_request.gs_protocol_approved_callback = on_approved;
    join.gs_join_request.gs_protocol_rejected_callback = on_rejected;
    join.gs_join_request.gs_announcement_callback = on_announce;
    zo_gs_token_t token = -1;
    // Success only means the request was taken. The outcome comes through the callbacks, which
    // await drives, and on_nphase casts our votes meanwhile.
    ASSERT_EQ(zo_gs_join(&token, &join), ZO_GS_OK);
    std::string line;
    ASSERT_TRUE(await("approved proto=1", &line));
    EXPECT_NE(line.find("current=4.2,4.1"), std::string::npos) << line;

    // An n-phase state change: a second request of ours collides here, the
    // other member's at the daemon; CONTINUE into a second phase, then
    // approve.
    g_vote = false;
    std::string hello = "hello";
    zo_gs_proposal_info_t sc{};
    sc.gs_state_change_request.gs_num_phases = ZO_GS_N_PHASE;
    sc.gs_state_change_request.gs_time_limit = 10;
    sc.gs_state_change_request.gs_new_state = {5, hello.data()};
    ASSERT_EQ(zo_gs_change_state_value(token, &sc), ZO_GS_OK);
    // Refused at once by the return code, since the first request is still pending; the other
    // member's request below gets a delayed error instead.
    EXPECT_EQ(zo_gs_change_state_value(token, &sc), ZO_GS_COLLIDE);
    // Waiting for phase 1 makes sure our proposal is already running when the other member sends
    // its own.
    ASSERT_TRUE(await("nphase proto=5 phase=1 proposed=hello"));
    b->send("state 0 2 other");
    ASSERT_TRUE(b->expect("delayed tok=0 proto=5 rc=16", 10s)) << "no collision at the daemon";
    ASSERT_EQ(zo_gs_vote(token, ZO_GS_VOTE_CONTINUE, nullptr, nullptr, ZO_GS_VOTE_APPROVE),
              ZO_GS_OK);
    ASSERT_TRUE(await("nphase proto=5 phase=2"));
    ASSERT_EQ(zo_gs_vote(token, ZO_GS_VOTE_APPROVE, nullptr, nullptr, ZO_GS_NULL_VOTE), ZO_GS_OK);
    ASSERT_TRUE(await("approved proto=5", &line));
    EXPECT_NE(line.find("state=hello"), std::string::npos) << line;

    // A phase we leave unvoted takes our last default vote at the time
    // limit.
    sc.gs_state_change_request.gs_time_limit = 1;
    // Proposes "hello" again from the same structure; only the time limit has changed, from 10 to
    // 1.
    ASSERT_EQ(zo_gs_change_state_value(token, &sc), ZO_GS_OK);
    ASSERT_TRUE(await("nphase proto=5 phase=1"));
    // The last argument sets the default vote to reject. With g_vote false nobody here votes in
    // phase 2, so that default ends the protocol.
    ASSERT_EQ(zo_gs_vote(token, ZO_GS_VOTE_CONTINUE, nullptr, nullptr, ZO_GS_VOTE_REJECT),
              ZO_GS_OK);
    ASSERT_TRUE(await("nphase proto=5 phase=2"));
    ASSERT_TRUE(await("rejected proto=5", &line));
    EXPECT_NE(
        line.find("summary=" + std::to_string(ZO_GS_TIME_LIMIT_EXCEEDED | ZO_GS_DEFAULT_REJECT)),
        std::string::npos)
        << line;
    // From here on_nphase votes again, so later n-phase protocols don't wait for the test body.
    g_vote = true;

    // A provider message in one phase.
    std::string text = "note";
    zo_gs_proposal_info_t msg{};
    msg.gs_message_request.gs_num_phases = ZO_GS_1_PHASE;
    msg.gs_message_request.gs_message = {4, text.data()};
    ASSERT_EQ(zo_gs_send_message(token, &msg), ZO_GS_OK);
    ASSERT_TRUE(await("approved proto=6", &line));
    EXPECT_NE(line.find("message=note"), std::string::npos) << line;
    ASSERT_TRUE(b->expect("approved tok=0 proto=6", 10s)) << "the other member missed the message";

    // A subscription to the other member's second group.
    b->send("autovote 1 1");
    b->send("join 1 h 2 1 10 1");
    ASSERT_TRUE(b->expect("approved tok=1", 10s));
    zo_gs_proposal_info_t sub{};
    sub.gs_subscribe_request.gs_subscription_control = ZO_GS_SUBSCRIBE_ALL_MEMBERSHIP;
    sub.gs_subscribe_request.gs_subscription_group = const_cast<char *>("h");
    sub.gs_subscribe_request.gs_subscription_callback = on_sub;
    zo_gs_token_t stoken = -1;
    ASSERT_EQ(zo_gs_subscribe(&stoken, &sub), ZO_GS_OK);
    // Takes the first subscription line out, so the wait after the kill needs a new one.
    ASSERT_TRUE(await("sub type=", &line));
    EXPECT_NE(line.find("full=4.2"), std::string::npos) << line;

    // The other member is killed: its failure leave.
    b->send("die");
    // Matches without a prefix, so the first line of the leave is taken; only an n-phase line
    // carries the "changing=" checked next.
    ASSERT_TRUE(await("proto=2", &line)) << "no failure leave";
    EXPECT_NE(line.find("changing=4.2"), std::string::npos) << line;
    ASSERT_TRUE(await("approved proto=2", &line));
    EXPECT_NE(line.find("current=4.1"), std::string::npos) << line;
    // The killed client was the only member of h, so its death empties that group too.
    ASSERT_TRUE(await("sub type=", &line)) << "the subscriber missed the group's end";

    // The daemon ends: the death notices, and the registration is over.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    // Already reaped, so TearDown must not signal or wait for this pid again.
    pid_ = -1;
    ASSERT_TRUE(await("announce summary=512", &line));
    EXPECT_NE(line.find("4.1"), std::string::npos) << line;
    EXPECT_EQ(zo_gs_get_node_number(&node), ZO_GS_NO_INIT);
    close(fd);
}

}  // namespace
