// Persistent trees shared by processes, and killed while tables are made.
#include <gtest/gtest.h>
#include <pv/SR.h>
#include <pv/testing/crash.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tree_test.h"

namespace {

using sr_test::addKV;
using sr_test::createKV;
using sr_test::inChild;
using sr_test::listing;
using sr_test::rowsOf;
using sr_test::valueOf;

// One tree is written and closed, then read in a child process, once with the create flag set and
// once without. Setting the flag must not empty or replace a tree that exists.
TEST(SRTreeProcessTest, AnotherProcessReopensTheSameContents) {
    sr_test::TempDir dir;
    const char *d = dir.path.c_str();
    std::string expected;
    {
        SRRegistry root(SRString("maker"));
        SRReference<SRTree> t = root.persistentTreeReference(d, 1);
        // The flag 1 makes the parent "/cfg" as well.
        ASSERT_EQ(t->createDirectory("/cfg/sub", 1), 0);
        SRReference<SRTable> a = createKV(*t, "/cfg/a");
        SRReference<SRTable> b = createKV(*t, "/cfg/sub/b");
        for (int i = 0; i < 50; ++i) ASSERT_EQ(addKV(*a, ("k" + std::to_string(i)).c_str(), i), 0);
        ASSERT_EQ(addKV(*b, "only", -5), 0);
        // Made and deleted again, so the reopened tree also shows that a deletion lasts.
        createKV(*t, "/gone");
        ASSERT_EQ(t->deleteTable("/gone"), 0);
        expected = listing(*t, "/", 1);
    }
    // The listing is pinned to a literal first; otherwise a wrong listing in the maker could match
    // the same wrong listing in the reader.
    EXPECT_EQ(expected, "/cfg:2 /cfg:4 /cfg/a:1 /cfg/sub:2 /cfg/sub:4 /cfg/sub/b:1");
    for (unsigned char create : {1, 0})
        EXPECT_EQ(inChild([&] {
                      SRRegistry root(SRString("reader"));
                      SRReference<SRTree> t = root.persistentTreeReference(d, create);
                      SRReference<SRTable> a = t->tableReference("/cfg/a");
                      bool ok = listing(*t, "/", 1) == expected && rowsOf(*a) == 50;
                      // The loop stops at the first wrong value, and "ok" carries that into the
                      // result.
                      for (int i = 0; i < 50 && ok; ++i)
                          ok = valueOf(*a, ("k" + std::to_string(i)).c_str()) == i;
                      return ok && valueOf(*t->tableReference("/cfg/sub/b"), "only") == -5;
                  }),
                  0)
            << "create flag " << int(create);
}

long long nowMs() {
    // Monotonic time, so a change of the system clock neither shortens nor stretches the deadline
    // built on it.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

TEST(SRTreeProcessTest, AReaderSeesTablesAnotherProcessAdds) {
    sr_test::TempDir dir;
    const char *d = dir.path.c_str();
    constexpr int kTables = 40;
    SRRegistry root(SRString("reader"));
    SRReference<SRTree> t = root.persistentTreeReference(d, 1);
    ASSERT_EQ(t->createDirectory("/d", 0), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The child opens its own registry and tree and leaves the inherited "t" alone; _exit
        // keeps it from running the parent's destructors.
        SRRegistry mine(SRString("writer"));
        SRReference<SRTree> w = mine.persistentTreeReference(d, 1);
        for (int i = 0; i < kTables; ++i) {
            SRReference<SRTable> n = createKV(*w, ("/d/t" + std::to_string(i)).c_str());
            if (addKV(*n, "k", i) != 0) _exit(1);
        }
        _exit(0);
    }
    // Read while the other process writes; every table listed opens, with
    // its row or still without it.
    int status = -1, passes = 0;
    long long deadline = nowMs() + 120000;
    bool done = false;
    while (!done && nowMs() < deadline) {
        // The writer is polled before the listing is taken. In the pass that sees its end, the
        // listing is therefore newer than the last table and must show all 40.
        done = waitpid(pid, &status, WNOHANG) == pid;
        sr_directory_list_t list{};
        ASSERT_EQ(t->listDirectory("/d", &list, 0), 0);
        for (int i = 0; i < list.length; ++i) {
            SRReference<SRTable> r = t->tableReference(list.list[i].name);
            // The writer makes a table and adds its row in two separate steps, so 0 rows is a
            // valid sight in between; a second row is not.
            uint32_t rows = rowsOf(*r);
            EXPECT_LE(rows, 1u) << list.list[i].name;
            if (rows == 1) {
                // Names are listed as full paths, and "/d/t" has four characters: "/d/t17" + 4
                // reads as 17, the value written to that table.
                EXPECT_EQ(valueOf(*r, "k"), std::stoi(list.list[i].name + 4));
            }
        }
        if (done) {
            EXPECT_EQ(list.length, kTables);
        }
        // Each pass fills a new list, so each pass has to free it.
        SRLocalTree::FreeDirectoryList(&list, 0);
        ++passes;
    }
    // On a timeout the writer is killed and reaped before the assertion leaves the test.
    if (!done) kill(pid, SIGKILL), waitpid(pid, &status, 0);
    ASSERT_TRUE(done) << "the writer did not finish within 120 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int i = 0; i < kTables; ++i)
        EXPECT_EQ(valueOf(*t->tableReference(("/d/t" + std::to_string(i)).c_str()), "k"), i);
    // One pass alone could be the one after the writer's end; a second shows that the reader also
    // listed before that.
    EXPECT_GT(passes, 1);
}

// Killed at random points while it creates tables: every time, the tree
// reopens with the tables committed, each whole and readable.
TEST(SRTreeProcessTest, KilledWhileCreatingTablesReopensWhole) {
    sr_test::TempDir dir;
    const char *d = dir.path.c_str();
    pv::testing::KillLoopOptions options;
    options.kills = 25;
    options.seed = 45;
    options.maxDelayUs = 40000;
    int kills = pv::testing::RunKillLoop(
        options,
        [&](volatile uint64_t *progress) {
            SRRegistry root(SRString("child"));
            SRReference<SRTree> t = root.persistentTreeReference(d, 1);
            // A new child resumes at the first table not reported as done, so at most that one can
            // exist in part.
            for (uint64_t i = *progress;; ++i) {
                std::string p = "/t" + std::to_string(i);
                // A table of the last run may be there already.
                SRReference<SRTable> n = [&] {
                    try {
                        return t->tableReference(p.c_str());
                    } catch (const SRException &) {
                        return createKV(*t, p.c_str());
                    }
                }();
                // A kill may have come after the table was made but before its row. The row is
                // added only to an empty table, and progress moves on only once both are there.
                if (rowsOf(*n) == 0 && addKV(*n, "k", static_cast<int32_t>(i)) != 0) _exit(3);
                *progress = i + 1;
            }
        },
        [&](int kill, uint64_t progress) {
            SRRegistry root(SRString("check"));
            SRReference<SRTree> t = root.persistentTreeReference(d, 1);
            sr_directory_list_t list{};
            ASSERT_EQ(t->listDirectory("/", &list, 0), 0);
            uint64_t n = static_cast<uint64_t>(list.length);
            SRLocalTree::FreeDirectoryList(&list, 0);
            // With a progress of 7, /t0 to /t6 are complete and /t7 may exist, so 7 or 8 tables
            // are accepted.
            EXPECT_TRUE(n == progress || n == progress + 1)
                << "kill " << kill << ": " << n << " tables, " << progress << " done";
            for (uint64_t i = 0; i < n; ++i) {
                std::string p = "/t" + std::to_string(i);
                try {
                    SRReference<SRTable> r = t->tableReference(p.c_str());
                    uint32_t rows = rowsOf(*r);
                    // Only reported tables must have their row; the one after them may still be
                    // empty.
                    if (i < progress) {
                        EXPECT_EQ(valueOf(*r, "k"), static_cast<int32_t>(i)) << p;
                    }
                    EXPECT_LE(rows, 1u) << p;
                } catch (const SRException &e) {
                    ADD_FAILURE() << "kill " << kill << ": " << p << " fails with " << e.code;
                }
            }
        });
    EXPECT_EQ(kills, options.kills);
}

}  // namespace

namespace {

// Killed while it makes new trees: every tree directory it began opens as
// a tree holding only its root, whole, and takes tables.
TEST(SRTreeProcessTest, KilledWhileMakingTreesLeavesTreesThatOpen) {
    sr_test::TempDir dir;
    pv::testing::KillLoopOptions options;
    options.kills = 30;
    options.seed = 47;
    options.maxDelayUs = 4000;
    // Each tree has a numbered directory of its own, so the progress value also names the tree
    // that was in the making.
    auto treeDir = [&](uint64_t i) { return dir.path + "/tree" + std::to_string(i); };
    int kills = pv::testing::RunKillLoop(
        options,
        [&](volatile uint64_t *progress) {
            for (uint64_t i = *progress;; ++i) {
                // The registry is made anew for each tree and goes at the end of the round, so no
                // tree stays open in the child.
                SRRegistry root(SRString("child"));
                root.persistentTreeReference(treeDir(i).c_str(), 1);
                *progress = i + 1;
            }
        },
        [&](int kill, uint64_t progress) {
            // The tree it was making when killed (a later child opens it
            // again, so it may hold what an earlier check made).
            uint64_t i = progress;
            // The kill can come before the directory was made; then there is nothing to open.
            if (!std::filesystem::exists(treeDir(i))) return;
            SRRegistry root(SRString("check"));
            try {
                SRReference<SRTree> t = root.persistentTreeReference(treeDir(i).c_str(), 1);
                std::string entries = listing(*t, "/", 1);
                EXPECT_TRUE(entries == "" || entries == "/made:1")
                    << "kill " << kill << ", tree " << i << ": " << entries;
                // Two kills may fall on the same tree without progress between them. The second
                // check then finds "/made" from the first one and must not create it again.
                if (entries == "") createKV(*t, "/made");
                EXPECT_EQ(listing(*t, "/", 0), "/made:1");
            } catch (const SRException &e) {
                ADD_FAILURE() << "kill " << kill << ": tree " << i << " fails with " << e.code;
            }
        });
    EXPECT_EQ(kills, options.kills);
}

}  // namespace
