// The partition poller, the key delivery and the console test against the
// getcimstatus, setkeyoncec and rpm stand-ins.
#include <gtest/gtest.h>
#include <pv/dmsrm_partition.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "poller_support.h"
#include "standin.h"

namespace {

const char *const kFiles[] = {"actptnlist.txt", "ptnlist.txt", "ceclist.txt"};

// What getcimstatus leaves in /tmp at its next run; null: no such file.
void console(const char *active, const char *partitions, const char *machines) {
    const char *texts[] = {active, partitions, machines};
    for (int i = 0; i < 3; ++i) {
        // The copy in /tmp goes too, because a poll reads what lies there even if the command
        // leaves nothing new. Removing a file that does not exist is no error.
        std::filesystem::remove(std::filesystem::path("/tmp") / kFiles[i]);
        std::filesystem::path staged = standin::dir("getcimstatus") / "files" / kFiles[i];
        std::filesystem::remove(staged);
        // Null and "" differ: "" stages an empty file. An empty machine list leads to one callback
        // with no names, a missing one to no callback.
        if (texts[i] != nullptr) standin::write_file(staged, texts[i]);
    }
}

struct Seen {
    std::vector<std::string> status;    // one entry per status callback
    std::vector<std::string> deleted;   // one host per delete callback
    std::vector<std::string> machines;  // one entry per machine-list callback
};

// The callback owns the list it is given: take_names() joins the names and frees it. A change of
// h1 and h2 in one poll is recorded as the single entry "h1,h2".
void on_status(void *arg, strent *changed) {
    static_cast<Seen *>(arg)->status.push_back(take_names(changed));
}
void on_delete(void *arg, const char *host) { static_cast<Seen *>(arg)->deleted.push_back(host); }
// Unlike on_status(), this only reads the list and does not free it. An empty list still appends
// "", so that a callback without machines can be told from no callback.
void on_machines(void *arg, strent *machines) {
    std::string s;
    for (strent *e = machines; e != nullptr; e = e->next)
        s += (s.empty() ? "" : ",") + std::string(e->str);
    static_cast<Seen *>(arg)->machines.push_back(s);
}

std::string statuses(PartitionStatus &p, const std::vector<std::string> &hosts) {
    return status_line(hosts, [&p](const char *h) { return p.getHostStatus(h); });
}

class PartitionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        standin::reset();
        console(nullptr, nullptr, nullptr);
        std::filesystem::remove("/tmp/setkeyresult.txt");
        p.registerForPartitionStatus(on_status, &seen);
        p.registerForPartitionDelete(on_delete, &seen);
        PartitionStatus::registerForCECList(on_machines, &seen);
        p.addHost("h1", "1*M*S");
        p.addHost("h2", "2*M*S");
    }
    // The machine-list callback is registered through the class, not through p, so it would
    // outlive the fixture and keep a pointer to a destroyed Seen.
    void TearDown() override { PartitionStatus::registerForCECList(nullptr, nullptr); }
    PartitionStatus p;
    Seen seen;
};

struct PollCase {
    const char *name;
    const char *active, *partitions, *machines;  // null: missing
    // An empty vector expects no callback at all; {"h1,h2"} expects one callback naming both
    // hosts.
    std::vector<std::string> status;
    const char *after;
    std::vector<std::string> deleted, machineLists;
};

// Each case polls after the one before it, on the same two partitions.
TEST_F(PartitionTest, PollsReadTheThreeListFiles) {
    // Both hosts start at 127, so the first poll reports both as changed to 2 and the second
    // reports nothing. Later, a host in the active list gets 1 and the others 0. In the sixth case
    // h2 falls from 1 to 0 and is the only change, while h1 is reported deleted because "2*M*S" is
    // the only partition listed. The poller keeps h1 all the same: it still answers 0, and the
    // seventh case reports it deleted again.
    const PollCase cases[] = {
        {"no files: status 2 for everybody",
         nullptr,
         nullptr,
         nullptr,
         {"h1,h2"},
         "h1=2 h2=2",
         {},
         {}},
        {"still no files: nothing new", nullptr, nullptr, nullptr, {}, "h1=2 h2=2", {}, {}},
        {"one active partition",
         "1*M*S\n",
         "1*M*S\n2*M*S\n",
         "M-S\n",
         {"h1,h2"},
         "h1=1 h2=0",
         {},
         {"M-S"}},
        {"the same again: no status change, the machine list still goes",
         "1*M*S\n",
         "1*M*S\n2*M*S\n",
         "M-S\nM-T",
         {},
         "h1=1 h2=0",
         {},
         {"M-S,M-T"}},
        {"an empty partition list deletes nothing; an empty machine list goes out",
         "2*M*S\n",
         "",
         "",
         {"h1,h2"},
         "h1=0 h2=1",
         {},
         {""}},
        {"a partition missing from the list",
         "",
         "2*M*S\n",
         nullptr,
         {"h2"},
         "h1=0 h2=0",
         {"h1"},
         {}},
        {"identifiers compare whole",
         "1*M*S \n2*M\n",
         "1*M*S2\n2*M*S\n1*M\n",
         nullptr,
         {},
         "h1=0 h2=0",
         {"h1"},
         {}},
    };
    for (const PollCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Assigned in place, since the registered callbacks hold the address of this very object.
        seen = Seen();
        console(c.active, c.partitions, c.machines);
        p.updateStatus();
        EXPECT_EQ(seen.status, c.status);
        EXPECT_EQ(statuses(p, {"h1", "h2"}), c.after);
        EXPECT_EQ(seen.deleted, c.deleted);
        EXPECT_EQ(seen.machines, c.machineLists);
    }
    // Seven cases with one command run per poll; adding hosts and registering callbacks run
    // nothing.
    EXPECT_EQ(standin::count("getcimstatus"), 7);
    EXPECT_TRUE(standin::argv("getcimstatus").empty());
}

TEST_F(PartitionTest, AFailedCommandLeavesTheFilesOfTheRunBefore) {
    console("1*M*S\n", nullptr, nullptr);
    p.updateStatus();
    // Only the staged files go. console() would also clear /tmp, and the second poll has to find
    // the active list of the first one there to keep h1 at 1.
    std::filesystem::remove_all(standin::dir("getcimstatus") / "files");
    standin::answer("getcimstatus", "", 1);
    seen = Seen();
    p.updateStatus();
    EXPECT_TRUE(seen.status.empty());
    EXPECT_EQ(statuses(p, {"h1", "h2"}), "h1=1 h2=0");
}

// A file that root did not write, that others may write, or that is not a
// regular file counts as missing.
TEST_F(PartitionTest, UntrustedListFilesCountAsMissing) {
    // Where a plant has text, it is the identifier of h1, so a file that was read by mistake would
    // show as h1=1 instead of h1=2.
    struct Plant {
        const char *name;
        void (*make)(const std::string &path);
    };
    static const std::string kGood = "/tmp/good.txt";
    const Plant plants[] = {
        {"owned by another user",
         [](const std::string &f) {
             standin::write_file(f, "1*M*S\n");
             // Without the right to change the owner, the test goes on to the bind mount below.
             // The mount needs an existing target, which is the file just written.
             if (chown(f.c_str(), 4242, 4242) == 0) return;
             // In a user namespace only root is mapped: the machine's root
             // files show another owner there, so one of those stands in.
             struct stat st;
             ASSERT_EQ(stat("/etc/passwd", &st), 0);
             ASSERT_NE(st.st_uid, 0u) << "no file of another owner can be made";
             ASSERT_EQ(mount("/etc/passwd", f.c_str(), nullptr, MS_BIND, nullptr), 0);
         }},
        {"group-writable", [](const std::string &f) { standin::write_file(f, "1*M*S\n", 0664); }},
        {"world-writable", [](const std::string &f) { standin::write_file(f, "1*M*S\n", 0646); }},
        {"a link to a good file",
         [](const std::string &f) {
             // The target itself is a good file, so being a link is the only reason to refuse it.
             standin::write_file(kGood, "1*M*S\n");
             ASSERT_EQ(symlink(kGood.c_str(), f.c_str()), 0);
         }},
        {"a pipe (it must not block)",
         [](const std::string &f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); }},
        {"a directory", [](const std::string &f) { std::filesystem::create_directory(f); }},
    };
    // This test judges by the statuses alone, so changes need no recording.
    p.registerForPartitionStatus(nullptr, nullptr);
    for (const Plant &pl : plants) {
        SCOPED_TRACE(pl.name);
        seen = Seen();
        // Good files first, so that every entry has a status other than 2.
        console("1*M*S\n", "1*M*S\n2*M*S\n", nullptr);
        p.updateStatus();
        ASSERT_EQ(statuses(p, {"h1", "h2"}), "h1=1 h2=0");
        // Nothing may stay staged, or the command run by the next poll would put good files over
        // the plants.
        console(nullptr, nullptr, nullptr);
        for (const char *file : kFiles) {
            std::string path = std::string("/tmp/") + file;
            pl.make(path);
        }
        p.updateStatus();
        EXPECT_EQ(statuses(p, {"h1", "h2"}), "h1=2 h2=2");
        EXPECT_TRUE(seen.deleted.empty());
        EXPECT_TRUE(seen.machines.empty());
        for (const char *file : kFiles) {
            std::string path = std::string("/tmp/") + file;
            // A bind mount has to be detached before its mount point can be removed. For the other
            // plants the call fails, and the result is ignored. Removing a link leaves its target,
            // so the good file is removed separately after the loop.
            umount2(path.c_str(), MNT_DETACH);
            std::filesystem::remove_all(path);
        }
        std::filesystem::remove(kGood);
    }
}

TEST_F(PartitionTest, OverlongLinesAreSkippedWhole) {
    // 127 bytes is the longest line that counts: the 127 x's match h3, while the 128 y's are
    // dropped.
    std::string longest(127, 'x'), over(128, 'y');
    p.addHost("h3", longest.c_str());
    p.addHost("h4", over.substr(0, 127).c_str());
    // The line after the overlong one must be read from its own start, and the last line counts
    // without a line break: "1*M*S" gives h1=1.
    console((longest + "\n" + over + "\n1*M*S").c_str(), nullptr, (over + "\nM-S\n").c_str());
    p.updateStatus();
    // h4's identifier is the first 127 bytes of the long line: not taken.
    EXPECT_EQ(statuses(p, {"h1", "h2", "h3", "h4"}), "h1=1 h2=0 h3=1 h4=0");
    EXPECT_EQ(seen.machines, std::vector<std::string>{"M-S"});
}

TEST_F(PartitionTest, EntriesFollowAddsRenamesAndRemovals) {
    PartitionStatus q;
    PartitionEntry second = {const_cast<char *>("b"), const_cast<char *>("2*M*S"), 1, nullptr};
    PartitionEntry first = {const_cast<char *>("a"), const_cast<char *>("1*M*S"), 0, &second};
    q.addInitialHosts(&first);
    // A second entry named a. Lookups take the first match, so a still answers 0 from the initial
    // entry and not the 127 of a newly added one.
    q.addHost("a", "3*M*S");
    EXPECT_EQ(statuses(q, {"a", "b", "nobody"}), "a=0 b=1 nobody=127");
    // Renaming an unknown name adds nothing: c still answers 127, as any unknown name does.
    q.changeHostname("nobody", "c");
    EXPECT_EQ(statuses(q, {"a", "b", "c"}), "a=0 b=1 c=127");
    // Only the first a is renamed; removal takes every entry of a name.
    q.changeHostname("a", "c");
    EXPECT_EQ(statuses(q, {"a", "c"}), "a=127 c=0");
    q.removeHost("c");
    q.removeHost(nullptr);
    EXPECT_EQ(statuses(q, {"a", "b", "c"}), "a=127 b=1 c=127");
    q.removeHost("a");
    q.removeHost("b");
    // Adding must work again after the last entry is gone. A new entry answers 127 until it is
    // polled.
    q.addHost("d", "4*M*S");
    EXPECT_EQ(q.getHostStatus("d"), 127);
    strent *list = make_list({"x", "y"});
    EXPECT_EQ(PartitionStatus::isInList(list, "y"), 1);
    EXPECT_EQ(PartitionStatus::getStatusFromList(list, "z"), 0);
    freestrlst(list);
}

struct KeyCase {
    const char *name;
    const char *result;  // what setkeyoncec leaves; null: nothing
    int rc;
    int want;
};

TEST(SetKeyOnCECTest, ResultComesFromTheResultFile) {
    // The last line that is a plain number decides: "3\n7\n" gives 7. Without such a line the exit
    // status stands, so "ok\n\n 5\n" with exit status 6 gives 6, the leading blank keeping " 5"
    // from counting. A missing file gives 1 even when the command exits with 0.
    const KeyCase cases[] = {
        {"0 whatever the exit status", "0\n", 5, 0},
        {"a failure code", "3\n", 0, 3},
        {"the last line wins", "3\n7\n", 0, 7},
        {"no line break at the end", "12", 0, 12},
        {"an empty file keeps the exit status", "", 4, 4},
        {"no file", nullptr, 0, 1},
        {"lines that are no number change nothing", "ok\n\n 5\n", 6, 6},
    };
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(c.name);
        standin::reset();
        // A result left by an earlier delivery does not count.
        standin::write_file("/tmp/setkeyresult.txt", "0\n");
        // With nothing staged, the planted 0 must not be read as the result: the case expects 1.
        if (c.result != nullptr)
            standin::write_file(standin::dir("setkeyoncec") / "result", c.result);
        standin::answer("setkeyoncec", "", c.rc);
        EXPECT_EQ(PartitionStatus::setKeyOnCEC("M-S", "0a1b", 2), c.want);
    }
}

TEST(SetKeyOnCECTest, ArgumentsGoWordForWord) {
    standin::reset();
    standin::write_file(standin::dir("setkeyoncec") / "result", "0\n");
    // A shell would split this name at the semicolon and run touch. The name arriving as one
    // argument, and no file appearing, show that none interprets it.
    std::string name = "M-S; touch /tmp/owned $(id)";
    EXPECT_EQ(PartitionStatus::setKeyOnCEC(name.c_str(), "00ff", 16), 0);
    EXPECT_EQ(standin::argv("setkeyoncec"), (std::vector<std::string>{name, "00ff", "16"}));
    EXPECT_FALSE(std::filesystem::exists("/tmp/owned"));
}

TEST(RunningOnTYKTest, FollowsThePackageQuery) {
    standin::reset();
    EXPECT_EQ(PartitionStatus::runningOnTYK(), 0) << "rpm answers 1 unless told otherwise";
    EXPECT_EQ(standin::argv("rpm"), (std::vector<std::string>{"-q", "ZELtyk.cimprovider"}));
    // Exit status 0 means installed; both 1 and 3 give 0.
    standin::answer("rpm", "ZELtyk.cimprovider-1.0-1\n", 0);
    EXPECT_EQ(PartitionStatus::runningOnTYK(), 1);
    standin::answer("rpm", "", 3);
    EXPECT_EQ(PartitionStatus::runningOnTYK(), 0);
    // The console's listing command is there too, for the tests that look.
    EXPECT_EQ(access("/opt/tyk/bin/lstyk", R_OK | X_OK), 0);
}

}  // namespace
