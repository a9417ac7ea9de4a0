/*
 * Runs ACLFile edits on real files in a temporary directory and compares the whole resulting text,
 * so a change to a line that should have been kept shows up as well. A table covers the editing
 * rules and refused input; the other tests cover long lines, file mode and backup, a held lock,
 * two processes editing at once, a failure at each step and kills in mid-edit. EditorHooks
 * replaces the sleeper and injects the faults, which keeps the lock tests fast and the failures
 * repeatable.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pv/testing/crash.h>
#include <pv/vok_aclfile.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "edit_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Identities are right-aligned to 30 columns after the tab: 16 blanks and the 14 characters of
// root@LOCALHOST here. The expected texts below depend on that width.
const std::string kRootDefault =
    "\t                root@LOCALHOST\t* rw # root on this node always has access\n";
const std::string kLocalDefault =
    "\t                     LOCALHOST\t* r  # every one else on this node can read only\n";

using vok_test::read_file;
using vok_test::write_file;

class AclFileTest : public vok_test::EditFixture {
  protected:
    AclFileTest() : EditFixture("pvhub.acls") {}
};

struct Ent {
    const char *id;
    PermissionType type;
    PermissionLevel level;
    const char *comment;
};

// The entries are filled by init, so the tables can list plain brace-initialised Ent rows instead.
std::vector<StanzaEntry> make(const std::vector<Ent> &in) {
    std::vector<StanzaEntry> out(in.size());
    for (size_t i = 0; i < in.size(); ++i)
        out[i].init(in[i].id, in[i].type, in[i].level, in[i].comment);
    return out;
}

// One edit and its outcome. When adding is false only the ids of entries are used, and the type,
// level and comment are there just to fill the row.
struct EditCase {
    const char *name;
    const char *before;  // null: no file
    bool adding;
    const char *stanza;
    std::vector<Ent> entries;
    int rc;
    std::string after;  // "" with before null: still no file
};

// New entries go directly under the header in the order given, ahead of those already there.
// Identities compare without regard to case, which is why ROOT@N1 is replaced by root@n1 and why
// Root@LocalHost keeps the root default from being added. Defaults come only with a stanza the
// edit creates. Refused input returns 4 and leaves the text alone.
TEST_F(AclFileTest, EditsTheStanzaAndKeepsEveryOtherLine) {
    const std::string others = "# header comment\n\nZEL.Other\n\troot@n1 * rw\n";
    const std::string n1 = "\t                       root@n1\t* rw # node n1\n";
    const std::string n2 = "\t                            n2\tC r \n";
    // One character over the limit of 128.
    const std::string too_long(129, 'h');
    const EditCase cases[] = {
        {"missing stanza gets the entries and both defaults",
         others.c_str(),
         true,
         "ZEL.ManagedNode",
         {{"root@n1", BOTH, READ_WRITE, "node n1"}, {"n2", CLASS, READ, ""}},
         0,
         others + "ZEL.ManagedNode\n" + n1 + n2 + kRootDefault + kLocalDefault},
        {"a named default is not added twice",
         others.c_str(),
         true,
         "ZEL.ManagedNode",
         {{"root@n1", BOTH, READ_WRITE, "node n1"}, {"Root@LocalHost", RESOURCE, WRITE, ""}},
         0,
         others + "ZEL.ManagedNode\n" + n1 + "\t                Root@LocalHost\tR w \n" +
             kLocalDefault},
        {"an existing identity is replaced under the header",
         "OTHER\n\tn0 * r\n\tROOT@N1 R r # old\n  # note\n\n\tn3 * r\nNEXT\n\troot@n1 * r\n",
         true,
         "OTHER",
         {{"root@n1", BOTH, READ_WRITE, "node n1"}},
         0,
         "OTHER\n" + n1 + "\tn0 * r\n  # note\n\n\tn3 * r\nNEXT\n\troot@n1 * r\n"},
        {"only the first of two stanzas of the name is edited",
         "A\n\tx * r\nA\n\tx * r\n",
         false,
         "A",
         {{"X", BOTH, READ, ""}},
         0,
         "A\nA\n\tx * r\n"},
        {"deleting from a missing stanza changes nothing",
         others.c_str(),
         false,
         "ZEL.None",
         {{"root@n1", BOTH, READ, ""}},
         0,
         others},
        {"a prefix of a stanza name is another stanza",
         "ZEL.Node2\n\tn1 * r\n",
         true,
         "ZEL.Node",
         {{"n2", CLASS, READ, ""}},
         0,
         "ZEL.Node2\n\tn1 * r\nZEL.Node\n" + n2 + kRootDefault + kLocalDefault},
        {"a last line without its break gets one before new text",
         "A\n\tx * r",
         true,
         "B",
         {{"n2", CLASS, READ, ""}},
         0,
         "A\n\tx * r\nB\n" + n2 + kRootDefault + kLocalDefault},
        {"a header without a break at the end",
         "A",
         true,
         "A",
         {{"n2", CLASS, READ, ""}},
         0,
         "A\n" + n2},
        {"a missing file gets the stanza and OTHER",
         nullptr,
         true,
         "ZEL.ManagedNode",
         {{"n2", CLASS, READ, ""}},
         0,
         "ZEL.ManagedNode\n" + n2 + kRootDefault + kLocalDefault + "OTHER\n" + kRootDefault +
             kLocalDefault},
        {"identity over 128 characters is refused",
         "A\n",
         true,
         "A",
         {{too_long.c_str(), BOTH, READ, ""}},
         4,
         "A\n"},
        {"identity of two words is refused", "A\n", true, "A", {{"a b", BOTH, READ, ""}}, 4, "A\n"},
        {"a comment with a line break is refused",
         "A\n",
         true,
         "A",
         {{"a", BOTH, READ, "x\nroot@evil * rw"}},
         4,
         "A\n"},
        {"a stanza name that is no header is refused", "A\n", true, " A", {}, 4, "A\n"},
    };
    for (const EditCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's file, so that a case with a null before really starts without
        // one.
        fs::remove(path_);
        if (c.before != nullptr) write_file(path_, c.before);
        auto entries = make(c.entries);
        ACLFile f(path_.c_str());
        int rc;
        if (c.adding) {
            rc = f.AddOrUpdateEntries(c.stanza, entries.data(), static_cast<int>(entries.size()));
        } else {
            std::vector<const char *> ids;
            for (const Ent &e : c.entries) ids.push_back(e.id);
            rc = f.DeleteEntries(c.stanza, ids.data(), static_cast<int>(ids.size()));
        }
        EXPECT_EQ(rc, c.rc);
        // read_file gives "" for a missing file too, so this comparison serves both kinds of case.
        EXPECT_EQ(read_file(path_), c.after);
        // The temporary file must be gone after refused edits as well as successful ones.
        EXPECT_FALSE(fs::exists(path_ + ".new_file"));
    }
}

TEST_F(AclFileTest, LongLinesStayWhole) {
    // A tail past 511 bytes that begins with a letter must not pass for a
    // header, nor its identity for another one.
    std::string tail(600, ' ');
    tail += "B x";
    // The long identity spans offset 511 of its line, so a reader that cut lines there would see a
    // piece with a letter in its first column, which looks like a header.
    std::string before = "A\n\troot@n1 * r #" + tail + "\n\t" + std::string(700, 'q') + " * r\n";
    write_file(path_, before);
    ACLFile f(path_.c_str());
    const char *ids[] = {"root@n1"};
    EXPECT_EQ(f.DeleteEntries("A", ids, 1), 0);
    EXPECT_EQ(read_file(path_), "A\n\t" + std::string(700, 'q') + " * r\n");
    std::vector<StanzaEntry> e = make({{"n", BOTH, READ, ""}});
    EXPECT_EQ(ACLFile(path_.c_str()).AddOrUpdateEntries("B", e.data(), 1), 0);
    // B stood only inside a comment until now, so this edit has to create the stanza with a header
    // line of its own.
    EXPECT_NE(read_file(path_).find("\nB\n"), std::string::npos);
}

// The mode 0600 differs from the 0644 that FileRewrite starts with, so the check passes only if
// the mode is taken from the old file.
TEST_F(AclFileTest, KeepsModeAndBacksUpOnce) {
    write_file(path_, "A\n\tx * r\n");
    ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
    auto e = make({{"y", BOTH, READ, ""}});
    ACLFile f(path_.c_str());
    ASSERT_EQ(f.AddOrUpdateEntries("A", e.data(), 1), 0);
    const std::string first = read_file(path_);
    ASSERT_EQ(f.AddOrUpdateEntries("B", e.data(), 1), 0);
    // One backup per object: the text before its first edit.
    EXPECT_EQ(read_file(path_ + ".orig"), "A\n\tx * r\n");
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A second object makes its own backup on its first edit, replacing the earlier .orig. It
    // holds the text just before C was added, hence with B and without C.
    ACLFile g(path_.c_str());
    ASSERT_EQ(g.AddOrUpdateEntries("C", e.data(), 1), 0);
    EXPECT_NE(read_file(path_ + ".orig"), first);
    EXPECT_EQ(read_file(path_ + ".orig").find("\nC\n"), std::string::npos);
    EXPECT_NE(read_file(path_ + ".orig").find("\nB\n"), std::string::npos);
}

// The sleepers receive only the number of seconds, so the counter and the lock holder's descriptor
// have to be globals.
int g_sleeps;
int g_holder_fd;
void count_sleep(unsigned s) {
    EXPECT_EQ(s, 1u);
    ++g_sleeps;
}
// Frees the lock during the second wait, so that the third attempt finds it open.
void release_on_second_sleep(unsigned) {
    if (++g_sleeps == 2) flock(g_holder_fd, LOCK_UN);
}

// flock locks belong to the open file description, so a second open of the path conflicts even
// inside one process, and no child is needed to hold the lock.
TEST_F(AclFileTest, LockHeldOverThreeAttemptsFails) {
    write_file(path_, "A\n");
    g_holder_fd = open(path_.c_str(), O_RDONLY);
    ASSERT_EQ(flock(g_holder_fd, LOCK_EX), 0);
    auto e = make({{"y", BOTH, READ, ""}});
    g_sleeps = 0;
    vok::EditorHooks hooks;
    hooks.sleeper = count_sleep;
    EXPECT_EQ(ACLFile(path_.c_str(), hooks).AddOrUpdateEntries("A", e.data(), 1), 2);
    // There is a sleep after each failed attempt, the last included: three attempts, three sleeps.
    EXPECT_EQ(g_sleeps, 3);
    EXPECT_EQ(read_file(path_), "A\n");
    g_sleeps = 0;
    hooks.sleeper = release_on_second_sleep;
    EXPECT_EQ(ACLFile(path_.c_str(), hooks).AddOrUpdateEntries("A", e.data(), 1), 0);
    // Attempts one and two fail and sleep, the second sleep releases the lock, and attempt three
    // succeeds without another sleep.
    EXPECT_EQ(g_sleeps, 2);
    EXPECT_EQ(read_file(path_), "A\n\t                             y\t* r \n");
    close(g_holder_fd);
}

// One millisecond in place of the requested second, as the two processes below meet at the lock
// often.
void nap(unsigned) { usleep(1000); }

// Each child adds 1000 identities to its own stanza of the same file. An edit based on stale text
// would drop something the other child wrote, and that identity would be missing at the end.
TEST_F(AclFileTest, TwoProcessesLoseNoEdit) {
    write_file(path_, "OTHER\n");
    constexpr int kEdits = 1000;
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
        kids[k] = fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            vok::EditorHooks hooks;
            hooks.sleeper = nap;
            const char *stanza = k == 0 ? "ZEL.A" : "ZEL.B";
            for (int i = 0; i < kEdits; ++i) {
                // Child 0 writes a0 to a999 and child 1 writes b0 to b999, so a missing name tells
                // whose edit was lost.
                std::string id = std::string(1, static_cast<char>('a' + k)) + std::to_string(i);
                StanzaEntry e;
                e.init(id.c_str(), BOTH, READ, "");
                int rc;
                // A caller retries an edit that found the file locked.
                while ((rc = ACLFile(path_.c_str(), hooks).AddOrUpdateEntries(stanza, &e, 1)) ==
                       2) {
                }
                // The exit status carries the editor's code: 14 means it returned 4.
                if (rc != 0) _exit(10 + rc);
            }
            // A child that returned from the test body would go on into TearDown and remove the
            // directory its sibling and the parent still use.
            _exit(0);
        }
    }
    for (pid_t kid : kids) {
        int status;
        ASSERT_EQ(waitpid(kid, &status, 0), kid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::string text = read_file(path_);
    for (int k = 0; k < 2; ++k)
        for (int i = 0; i < kEdits; ++i) {
            std::string id = std::string(1, static_cast<char>('a' + k)) + std::to_string(i);
            // The blank before and the tab after make the match exact; a1 is not found inside a10.
            EXPECT_NE(text.find(" " + id + "\t* r"), std::string::npos) << id;
        }
}

// A first run with no failure armed counts the steps that pass through the hook. The edit is then
// repeated from the same start once for each step, with that step failing with EIO.
TEST_F(AclFileTest, FailedStepLeavesTheOldFile) {
    const std::string before = "A\n\tx * r\n";
    auto e = make({{"y", BOTH, READ, ""}});
    for (bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "existing file" : "missing file");
        pv::testing::FaultPlan plan(pv::testing::kWritesSyncsRenames |
                                    pv::testing::FaultMask(pv::testing::kFaultOpen));
        vok::EditorHooks hooks;
        hooks.fault = pv::testing::FaultPlan::Hook;
        hooks.fault_arg = &plan;
        fs::remove(path_);
        if (existing) write_file(path_, before);
        ASSERT_EQ(ACLFile(path_.c_str(), hooks).AddOrUpdateEntries("A", e.data(), 1), 0);
        const std::string after = read_file(path_);
        const long steps = plan.count();
        // Guards against a hook that is hardly called, which would leave the loop below with
        // little or nothing to test.
        ASSERT_GE(steps, 4);
        for (long n = 0; n < steps; ++n) {
            SCOPED_TRACE(n);
            fs::remove(path_);
            if (existing) write_file(path_, before);
            plan.reset();
            plan.failAt(n, EIO);
            EXPECT_NE(ACLFile(path_.c_str(), hooks).AddOrUpdateEntries("A", e.data(), 1), 0);
            // Shows that the edit really reached step n, so its error came from the injected
            // fault.
            EXPECT_TRUE(plan.fired());
            // The second pass of a new file fails after the first one
            // landed: then the first pass's file is what is there.
            std::string now = fs::exists(path_) ? read_file(path_) : "(missing)";
            if (existing)
                EXPECT_EQ(now, before);
            else
                EXPECT_TRUE(now == "(missing)" || after.rfind(now, 0) == 0) << now;
            EXPECT_FALSE(fs::exists(path_ + ".new_file"));
        }
    }
}

// The file must match the count of finished edits exactly, or be one edit ahead when the kill came
// after the rename but before the counter was raised.
TEST_F(AclFileTest, KilledEditsLeaveTheOldOrTheNewFile) {
    // Each child edit i adds identity i to a file that holds 0..i-1.
    auto text_upto = [](uint64_t n) {
        std::string t = "A\n";
        // Counts down because each new entry goes right under the header: for n = 2 the n1 line
        // comes before the n0 line.
        for (uint64_t i = n; i-- > 0;) {
            std::string id = "n" + std::to_string(i);
            t += "\t" + std::string(30 - id.size(), ' ') + id + "\t* r \n";
        }
        return t;
    };
    write_file(path_, "A\n");
    pv::testing::KillLoopOptions opt;
    opt.kills = 30;
    opt.maxDelayUs = 5000;
    int kills = pv::testing::RunKillLoop(
        opt,
        [&](volatile uint64_t *progress) {
            // Resumes at the stored count. If the previous child had already landed edit i, adding
            // it again replaces the top entry with the same line, so the text stays as expected.
            for (uint64_t i = *progress;; ++i) {
                std::string id = "n" + std::to_string(i);
                StanzaEntry e;
                e.init(id.c_str(), BOTH, READ, "");
                if (ACLFile(path_.c_str()).AddOrUpdateEntries("A", &e, 1) != 0) _exit(1);
                *progress = i + 1;
            }
        },
        [&](int, uint64_t progress) {
            std::string now = read_file(path_);
            EXPECT_TRUE(now == text_upto(progress) || now == text_upto(progress + 1))
                << "progress " << progress << ":\n"
                << now;
        });
    EXPECT_EQ(kills, opt.kills);
}

}  // namespace
