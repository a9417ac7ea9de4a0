// The power poller against the rpower stand-in.
#include <gtest/gtest.h>
#include <pv/dmsrm_power.h>
#include <pv/testing/join.h>

#include <atomic>
#include <thread>

#include "poller_support.h"
#include "standin.h"

namespace {

struct Calls {
    std::vector<std::string> changes;  // one entry per callback
};

// Takes over the list: take_names() frees it after joining the names into one entry.
void record(void *arg, strent *changed) {
    static_cast<Calls *>(arg)->changes.push_back(take_names(changed));
}

std::string statuses(PowerStatus &p, const std::vector<std::string> &hosts, int kind = 1) {
    return status_line(hosts, [&p, kind](const char *h) { return p.getHostStatus(h, kind); });
}

struct Poll {
    const char *out;
    int rc;
    // Otherwise all names expected in the single callback, joined by commas.
    const char *changes;  // "-": no callback
    const char *after;
};

struct PollCase {
    const char *name;
    std::vector<std::string> hosts;
    std::vector<Poll> polls;
};

class PowerTest : public ::testing::Test {
  protected:
    void SetUp() override { standin::reset(); }
    // Belongs to the fixture, so the directory outlives each PowerStatus created in a test body.
    RunDir run;
};

TEST_F(PowerTest, PollsFollowTheOutputAndTheExitCode) {
    // Hosts start at 127, and only a changed status is reported. In the exit code 2 case, b has no
    // line at first and stays 127, so only a is named. The next poll drops a back to 127 and
    // ignores "b on", and the third changes nothing. Exit code 1 with output is read as usual: "a
    // off" gives 0. Matching is strict about blanks and case, so "b  off" and "d On" give 127, but
    // a colon after the name is accepted.
    const PollCase cases[] = {
        {"on and off, then the same again",
         {"a", "b"},
         {{"a on\nb off\n", 0, "a,b", "a=1 b=0"}, {"a on\nb off\n", 0, "-", "a=1 b=0"}}},
        {"names match whole: node1 does not take node10's line",
         {"node1", "node10"},
         {{"node10 on\nnode1: off\n", 0, "node1,node10", "node1=0 node10=1"}}},
        {"the first line of a host wins", {"a"}, {{"a off\na on\n", 1, "a", "a=0"}}},
        {"states other than on and off are undetermined",
         {"a", "b", "c", "d"},
         {{"a on\nb off\nc on\nd on\n", 0, "a,b,c,d", "a=1 b=0 c=1 d=1"},
          {"a standby\nb  off\nc\nd On\n", 0, "a,b,c,d", "a=127 b=127 c=127 d=127"}}},
        {"a host without a line is undetermined",
         {"a", "b"},
         {{"a on\nb on\n", 0, "a,b", "a=1 b=1"}, {"a on\n", 0, "b", "a=1 b=127"}}},
        {"exit code 2 makes every determined status undetermined",
         {"a", "b"},
         {{"a on\n", 0, "a", "a=1 b=127"},
          {"a on\nb on\n", 2, "a", "a=127 b=127"},
          {"", 2, "-", "a=127 b=127"}}},
        {"no output is a failure too", {"a"}, {{"a off\n", 1, "a", "a=0"}, {"", 0, "a", "a=127"}}},
        {"no hosts", {}, {{"a on\n", 0, "-", ""}}},
    };
    for (const PollCase &c : cases) {
        SCOPED_TRACE(c.name);
        Calls calls;
        PowerStatus p(record, &calls, run.path.c_str());
        strent *hosts = make_list(c.hosts);
        p.addHosts(hosts, 1);
        // The caller still owns the list after addHosts() and frees it before the first poll.
        freestrlst(hosts);
        for (const Poll &poll : c.polls) {
            SCOPED_TRACE(poll.out);
            calls.changes.clear();
            standin::answer("rpower", poll.out, poll.rc);
            p.updateStatus();
            if (std::string(poll.changes) == "-")
                EXPECT_TRUE(calls.changes.empty());
            else
                EXPECT_EQ(calls.changes, std::vector<std::string>{poll.changes});
            EXPECT_EQ(statuses(p, c.hosts), poll.after);
        }
    }
}

TEST_F(PowerTest, CommandEnvironmentAndKinds) {
    PowerStatus p(run.path.c_str());
    std::string file = p.listFileName();
    EXPECT_EQ(std::filesystem::path(file).parent_path(), run.path);
    p.addHost("a", 1);
    p.addHost("other", 2);
    p.addHost("b", 1);
    // The file follows each add at once, before any poll, and holds only hosts of kind 1 in the
    // order they were added.
    EXPECT_EQ(standin::read_file(file), "a\nb\n");
    standin::answer("rpower", "a on\nb off\nother on\n", 0);
    p.updateStatus();  // no callback: the changes are dropped
    EXPECT_EQ(standin::argv("rpower"), std::vector<std::string>{"query"});
    EXPECT_EQ(standin::env("rpower", "RPOWER_LIST"), file);
    EXPECT_EQ(standin::read_file(standin::dir("rpower") / "list"), "a\nb\n");
    // The other kind is answered from its own list and never polled.
    EXPECT_EQ(statuses(p, {"a", "b"}), "a=1 b=0");
    EXPECT_EQ(p.getHostStatus("other", 2), 127u);
    EXPECT_EQ(p.getHostStatus("other", 1), 127u);
    EXPECT_EQ(p.getHostStatus("a", 2), 127u);
    // Name and kind must both match: this leaves the a of kind 1 and its status alone.
    p.removeHost("a", 2);
    EXPECT_EQ(p.getHostStatus("a", 1), 1u);
    p.removeHost("a", 1);
    p.removeHost(nullptr, 1);
    EXPECT_EQ(standin::read_file(file), "b\n");
    p.removeHost("other", 2);
    EXPECT_EQ(p.getHostStatus("other", 2), 127u);
    // A callback set later on the fields is used by the next poll.
    Calls calls;
    p.setCBMethod(record);
    p.setCBArgument(&calls);
    // b was off after the first poll, so this turns 0 into 1 and is reported. The change must
    // reach the callback set just above.
    standin::answer("rpower", "b on\n", 0);
    p.updateStatus();
    EXPECT_EQ(calls.changes, std::vector<std::string>{"b"});
}

// Requests from four threads run while the command is held; none waits.
TEST_F(PowerTest, RequestsDoNotWaitForTheCommand) {
    Calls calls;
    PowerStatus p(record, &calls, run.path.c_str());
    p.addHost("old", 1);
    standin::answer("rpower", "old on\n", 0);
    standin::write_file(standin::dir("rpower") / "hold", "");
    // Set only once updateStatus() has returned, and atomic because another thread reads it.
    std::atomic<bool> updated{false};
    pv::testing::ScopedThread update(
        [&] {
            p.updateStatus();
            // The cleanup function that follows lifts the hold, so that a test ending early does
            // not leave this thread stuck behind the command.
            updated = true;
        },
        [&] { std::filesystem::remove(standin::dir("rpower") / "hold"); });
    // The requests must start while the command is running; otherwise they could finish before it
    // began and prove nothing.
    ASSERT_TRUE(standin::wait_count("rpower", 1)) << "awaited the start of rpower";
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t)
        clients.emplace_back([&p, t] {
            // Each thread uses its own name, so the others cannot disturb its add, ask and remove
            // rounds. The answer stays 127 because no poll has covered that host.
            std::string mine = "t" + std::to_string(t);
            for (int i = 0; i < 200; ++i) {
                p.addHost(mine.c_str(), 1);
                EXPECT_EQ(p.getHostStatus(mine.c_str(), 1), 127u);
                p.removeHost(mine.c_str(), 1);
            }
        });
    for (std::thread &c : clients) c.join();
    // Has to be checked after the clients are done and before the hold is lifted: only then does
    // false show that all 800 rounds finished during the command.
    EXPECT_FALSE(updated) << "a request waited for the command";
    std::filesystem::remove(standin::dir("rpower") / "hold");
    // The callback runs in the update thread and fills calls without a lock, so calls may be read
    // only after the join.
    update.join();
    EXPECT_EQ(calls.changes, std::vector<std::string>{"old"});
    EXPECT_EQ(p.getHostStatus("old", 1), 1u);
}

}  // namespace
