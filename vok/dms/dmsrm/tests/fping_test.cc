// The reachability poller against the fping stand-in.
#include <gtest/gtest.h>
#include <pv/dmsrm_fping.h>
#include <pv/testing/join.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "poller_support.h"
#include "standin.h"

namespace {

// Gives the statuses in the order of the names passed in, so the expected text "a=1 b=0" depends
// on that order. A name the poller does not hold shows as 127, like an undetermined one.
std::string statuses(FpingClass &f, const std::vector<std::string> &hosts) {
    return status_line(hosts, [&f](const char *h) { return f.getHostStatus(h); });
}

// One run of the command and what the poller has to make of it: 1 for a host that answers, 0 for
// one that does not, 127 for undetermined.
struct Cycle {
    const char *out;  // what the command prints
    int rc;
    // The names whose status differs from the one before the cycle, joined by commas in list
    // order; "" when nothing changed.
    const char *changes;
    const char *after;  // statuses of the hosts after the cycle
};

// The cycles of a case run on one poller, so each starts from the statuses the one before it left.
// In the second case a goes 127, 1, 0, 0 and is therefore reported in the first two cycles but not
// in the third.
struct CycleCase {
    const char *name;
    std::vector<std::string> hosts;
    std::vector<Cycle> cycles;
};

class FpingTest : public ::testing::Test {
  protected:
    void SetUp() override { standin::reset(); }
    RunDir run;
};

// Exit codes 0 to 2 let the output decide, while 3, 4 and 255 make the statuses 127 whatever was
// printed. That is why "a\n" with code 4 leaves a at 127 and reports no change.
TEST_F(FpingTest, CyclesFollowTheOutputAndTheExitCode) {
    const CycleCase cases[] = {
        {"no hosts: the command still runs", {}, {{"", 0, "", ""}}},
        {"the named host does not answer",
         {"a", "b", "c"},
         {{"b\n", 1, "a,b,c", "a=1 b=0 c=1"},
          {"a\n", 1, "a,b", "a=0 b=1 c=1"},
          {"a\n", 1, "", "a=0 b=1 c=1"}}},
        {"nothing printed: everybody answers",
         {"a", "b"},
         {{"a\n", 1, "a,b", "a=0 b=1"}, {"", 0, "a", "a=1 b=1"}}},
        {"an unresolved name counts as not answering",
         {"a", "nohost"},
         {{"nohost address not found\n", 2, "a,nohost", "a=1 nohost=0"}}},
        {"only whole lines match", {"b", "bb"}, {{"bb\nb is down\n", 1, "b,bb", "b=1 bb=0"}}},
        {"exit code 3 makes every known status undetermined",
         {"a", "b"},
         {{"a\n", 1, "a,b", "a=0 b=1"}, {"", 3, "a,b", "a=127 b=127"}, {"", 3, "", "a=127 b=127"}}},
        {"the runner's codes for a command that cannot start count as failed",
         {"a"},
         {{"", 0, "a", "a=1"}, {"", 255, "a", "a=127"}, {"a\n", 4, "", "a=127"}}},
    };
    for (const CycleCase &c : cases) {
        SCOPED_TRACE(c.name);
        FpingClass f(run.path.c_str());
        strent *hosts = make_list(c.hosts);
        f.addHosts(hosts);
        // The list still belongs to the caller after addHosts, and it is released before the first
        // cycle runs.
        freestrlst(hosts);
        int calls = standin::count("fping");
        for (const Cycle &cy : c.cycles) {
            SCOPED_TRACE(cy.out);
            standin::answer("fping", cy.out, cy.rc);
            EXPECT_EQ(take_names(f.updateStatusAndRetChanges()), cy.changes);
            EXPECT_EQ(statuses(f, c.hosts), cy.after);
            EXPECT_EQ(standin::count("fping"), ++calls);
        }
    }
}

// Host a is named on one stream and c on the other, and both end at 0; b is named on neither and
// counts as answering.
TEST_F(FpingTest, StandardErrorLinesCountLikeStandardOutput) {
    FpingClass f(run.path.c_str());
    f.addHost("a");
    f.addHost("b");
    f.addHost("c");
    standin::answer("fping", "a\n", 1, "c address not found\n");
    EXPECT_EQ(take_names(f.updateStatusAndRetChanges()), "a,b,c");
    EXPECT_EQ(statuses(f, {"a", "b", "c"}), "a=0 b=1 c=0");
}

TEST_F(FpingTest, CommandLineAndListFile) {
    FpingClass f(run.path.c_str());
    std::string file = f.listFileName();
    EXPECT_EQ(std::filesystem::path(file).parent_path(), run.path);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    f.addHost("a");
    f.addHost("b");
    f.addHost("a");
    // The file follows each addHost at once, without a cycle, and keeps a repeated name as a
    // second line.
    EXPECT_EQ(standin::read_file(file), "a\nb\na\n");
    standin::answer("fping", "", 0);
    take_names(f.updateStatusAndRetChanges());
    EXPECT_EQ(standin::argv("fping"), (std::vector<std::string>{"-f" + file, "-t500", "-u"}));
    EXPECT_EQ(standin::read_file(standin::dir("fping") / "list"), "a\nb\na\n");
    f.setPingTimeOut(1500);
    // Both entries of a go; the file follows.
    f.removeHost("a");
    // A null name is accepted and removes nothing: b is still listed below.
    f.removeHost(nullptr);
    EXPECT_EQ(standin::read_file(file), "b\n");
    take_names(f.updateStatusAndRetChanges());
    // The new time-out shows in the arguments of the next run, in place of the 500 used before it
    // was set.
    EXPECT_EQ(standin::argv("fping")[1], "-t1500");
    EXPECT_EQ(f.getHostStatus("a"), 127u);
    EXPECT_EQ(f.getHostStatus("b"), 1u);
    // Without a directory the file goes where the daemon runs.
    std::filesystem::path was = std::filesystem::current_path();
    // The working directory is shared by the whole process, so it is put back below once the inner
    // poller is gone.
    std::filesystem::current_path(run.path);
    {
        FpingClass here;
        EXPECT_EQ(std::filesystem::path(here.listFileName()).parent_path(), run.path);
    }
    std::filesystem::current_path(was);
}

TEST_F(FpingTest, DuplicateNamesAnswerTheFirstEntry) {
    FpingClass f(run.path.c_str());
    f.addHost("a");
    standin::answer("fping", "a\n", 1);
    take_names(f.updateStatusAndRetChanges());
    // The second a is new and undetermined; the first answers for both.
    f.addHost("a");
    // The entries stand at 0 and 127 here; 0 shows that the lookup stops at the first.
    EXPECT_EQ(f.getHostStatus("a"), 0u);
    f.removeHost("a");
    EXPECT_EQ(f.getHostStatus("a"), 127u);
}

TEST_F(FpingTest, ListFileIsWrittenThroughItsDescriptorOnly) {
    std::string victim = run.path + "/victim";
    standin::write_file(victim, "keep\n");
    std::string file;
    {
        FpingClass f(run.path.c_str());
        file = f.listFileName();
        // Someone puts a link where the file was: the poller never
        // follows it.
        ASSERT_EQ(unlink(file.c_str()), 0);
        // The name now leads to the victim while the poller still holds the file it created.
        // Opening the list by name in addHost would overwrite "keep".
        ASSERT_EQ(symlink(victim.c_str(), file.c_str()), 0);
        f.addHost("a");
        EXPECT_EQ(standin::read_file(victim), "keep\n");
        unlink(file.c_str());
    }
    {
        FpingClass g(run.path.c_str());
        file = g.listFileName();
        EXPECT_TRUE(std::filesystem::exists(file));
    }
    EXPECT_FALSE(std::filesystem::exists(file)) << "the destructor removes the file";
}

// A list the file could not take whole would leave hosts unpinged, and
// unpinged hosts look like answering ones: such a cycle fails instead.
TEST_F(FpingTest, AListFileThatCannotBeWrittenFailsTheCycle) {
    std::string small = run.path + "/small";
    std::filesystem::create_directory(small);
    // The file system holds 4096 bytes: "a\n" fits, the name of 8192 characters added later does
    // not.
    ASSERT_EQ(mount("pv-small", small.c_str(), "tmpfs", 0, "size=4k"), 0) << "needs the sandbox";
    {
        FpingClass f(small.c_str());
        f.addHost("a");
        standin::answer("fping", "", 0);
        EXPECT_EQ(take_names(f.updateStatusAndRetChanges()), "a");
        f.addHost(std::string(8192, 'b').c_str());
        // The failed cycle takes a from 1 to 127 and so reports it. The long name was never
        // determined, stays at 127 and is not reported.
        EXPECT_EQ(take_names(f.updateStatusAndRetChanges()), "a");
        EXPECT_EQ(f.getHostStatus("a"), 127u);
        EXPECT_EQ(standin::count("fping"), 1) << "the command ran on a partial list";
        // Once the list fits again the next cycle runs.
        f.removeHost(std::string(8192, 'b').c_str());
        // The status of a goes back from 127 to 1, which counts as a change again.
        EXPECT_EQ(take_names(f.updateStatusAndRetChanges()), "a");
        EXPECT_EQ(standin::read_file(standin::dir("fping") / "list"), "a\n");
    }
    // The poller's scope has ended by now; a file still open on the mount would keep it busy and
    // make the unmount fail.
    umount(small.c_str());
}

// Requests from four threads run while the command is held: none waits for
// it, and hosts added meanwhile stay undetermined.
TEST_F(FpingTest, RequestsDoNotWaitForTheCommand) {
    FpingClass f(run.path.c_str());
    f.addHost("old1");
    f.addHost("old2");
    standin::answer("fping", "old2\n", 1);
    standin::write_file(standin::dir("fping") / "hold", "");
    // Atomic because this thread reads it while the update thread may be writing it; changes needs
    // no such care, being read only after the join.
    std::atomic<bool> updated{false};
    std::string changes;
    // The second function lifts the hold, so that a failed assertion below does not leave the
    // thread waiting for a command that never ends.
    pv::testing::ScopedThread update(
        [&] {
            changes = take_names(f.updateStatusAndRetChanges());
            updated = true;
        },
        [&] { std::filesystem::remove(standin::dir("fping") / "hold"); });
    // The requests must come after the command has started; a host added earlier could still be
    // part of this cycle.
    ASSERT_TRUE(standin::wait_count("fping", 1)) << "awaited the start of fping";
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t)
        clients.emplace_back([&f, t] {
            std::string mine = "t" + std::to_string(t);
            for (int i = 0; i < 200; ++i) {
                f.addHost(mine.c_str());
                EXPECT_EQ(f.getHostStatus(mine.c_str()), 127u);
                f.getHostStatus("old1");
                f.removeHost(mine.c_str());
            }
            f.addHost((mine + "-kept").c_str());
        });
    for (std::thread &c : clients) c.join();
    // All four clients have finished while the hold is still in place, so the cycle cannot have
    // ended unless the command was not held.
    EXPECT_FALSE(updated) << "a request waited for the command";
    std::filesystem::remove(standin::dir("fping") / "hold");
    update.join();
    EXPECT_EQ(changes, "old1,old2");
    // The kept hosts were added after the command started. Its silence about them must not count
    // as an answer, so they stay at 127 instead of 1.
    EXPECT_EQ(statuses(f, {"old1", "old2", "t0-kept", "t3-kept"}),
              "old1=1 old2=0 t0-kept=127 t3-kept=127");
    // The next cycle takes them in.
    standin::answer("fping", "", 0);
    // The threads add their kept hosts in no fixed order, so only the length of the text is
    // compared: 4 for old2, 28 for four names of 7 and 4 commas make 36. The status of old1 stays
    // at 1, so it is not among them.
    EXPECT_EQ(take_names(f.updateStatusAndRetChanges()).size(),
              std::string("old2,t0-kept,t1-kept,t2-kept,t3-kept").size());
    EXPECT_EQ(statuses(f, {"old2", "t1-kept", "t2-kept"}), "old2=1 t1-kept=1 t2-kept=1");
}

}  // namespace
