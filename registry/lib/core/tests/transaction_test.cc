/*
 * Checks that requests queued on a transaction take effect together at commit or not at all. The
 * fixture runs its tests on a transient and on a persistent tree, while the later tests use
 * persistent trees alone, and some fork processes that are killed or ended at a chosen file step.
 * Those crash tests write one generation number into the "k" row of each table, so a commit
 * applied in part shows up as differing numbers. The last two tests let two processes use the same
 * tables in opposite orders within a time limit.
 */
#include <gtest/gtest.h>
#include <pv/SR.h>
#include <pv/testing/crash.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tree_test.h"

namespace {

using sr_test::addKV;
using sr_test::CrashPoint;
using sr_test::createKV;
using sr_test::listing;
using sr_test::rowsOf;
using sr_test::str;
using sr_test::valueOf;

// Three tables /t0 /t1 /t2 with a row "k" = 0, in a tree of each kind.
class SRTransactionTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        // The parameter picks the storage: true opens a persistent tree in the temporary
        // directory, false makes a transient one.
        tree.emplace(GetParam() ? root.persistentTreeReference(dir.path.c_str(), 1)
                                : root.transientTreeReference("tx"));
        for (int i = 0; i < 3; ++i) {
            tables.push_back(createKV(t(), ("/t" + std::to_string(i)).c_str()));
            ASSERT_EQ(addKV(*tables.back(), "k", 0), 0);
        }
    }
    SRTree &t() { return **tree; }
    SRTable &table(int i) { return *tables[static_cast<size_t>(i)]; }

    // Members are destroyed in reverse order: the table references go first, then the tree and the
    // registry, so the directory object outlives everything opened in it.
    sr_test::TempDir dir;
    SRRegistry root{SRString("root")};
    std::optional<SRReference<SRTree>> tree;
    std::vector<SRReference<SRTable>> tables;
};

TEST_P(SRTransactionTest, CommitsEveryChangeTogether) {
    SRReference<SRTransaction> tx = t().transactionReference();
    pv_value_t key = str("k"), one = sr_test::i32(1), two = sr_test::i32(2), n = str("new"),
               v = sr_test::i32(7);
    pv_value_t *values[] = {&n, &v};
    const char *names[] = {"K", "V"};
    pv_data_type_t types[] = {PV_CHAR_PTR, PV_INT32};
    std::vector<sr_column_struct_t> cols = sr_test::keyValueColumns();
    // Changes of three tables and of the tree, the table deleted last.
    auto queue = [&](const char *deleted) {
        // A failing ASSERT leaves only this lambda; the test body goes on after the call.
        ASSERT_EQ(table(0).setFieldByKey(tx, key, "V", &one, PV_CHAR_PTR, PV_INT32), 0);
        ASSERT_EQ(table(1).addRow(tx, const_cast<char **>(names), values, 2, types), 0);
        ASSERT_EQ(table(0).addRow(tx, const_cast<char **>(names), values, 2, types), 0);
        ASSERT_EQ(table(2).setFieldByKey(tx, key, "V", &two, PV_CHAR_PTR, PV_INT32), 0);
        ASSERT_EQ(t().createDirectory(tx, "/d", 0), 0);
        ASSERT_EQ(t().createTable(tx, "/d/made", cols.data(), 2), 0);
        // Queued last, so that when the name is unknown all six requests before it have been
        // applied or prepared and have to be taken back.
        ASSERT_EQ(t().deleteTable(tx, deleted), 0);
    };
    // The path is well formed, so queueing it returns 0; that no such table exists only matters at
    // commit.
    queue("/t1x");  // fails at commit...
    // Nothing happens before the commit.
    EXPECT_EQ(valueOf(table(0), "k"), 0);
    EXPECT_EQ(listing(t(), "/", 0), "/t0:1 /t1:1 /t2:1");
    // ...and takes everything queued before it back.
    EXPECT_EQ(tx->commit(), SR_NO_TABLE);
    EXPECT_EQ(valueOf(table(0), "k"), 0);
    EXPECT_EQ(rowsOf(table(0)), 1u);
    EXPECT_EQ(rowsOf(table(1)), 1u);
    EXPECT_EQ(valueOf(table(2), "k"), 0);
    EXPECT_EQ(listing(t(), "/", 0), "/t0:1 /t1:1 /t2:1");

    // The same transaction is used again. The failed commit must have emptied its queue, or the
    // request for "/t1x" would still be in it and fail this commit too.
    queue("/t1");
    EXPECT_EQ(tx->commit(), 0);
    EXPECT_EQ(valueOf(table(0), "k"), 1);
    EXPECT_EQ(valueOf(table(0), "new"), 7);
    EXPECT_EQ(valueOf(table(2), "k"), 2);
    // The row queued for this table and its deletion belong to one commit; the reference held by
    // the fixture still works and shows the mark.
    EXPECT_TRUE(table(1).isMarkedDeleted());
    // In a listing ":1" follows a table and ":2" a directory. With the last argument 1, "/d:4"
    // comes again as the head of the contents of "/d".
    EXPECT_EQ(listing(t(), "/", 1), "/d:2 /t0:1 /t2:1 /d:4 /d/made:1");
    // Were the requests still queued, creating "/d" a second time would make this commit fail.
    EXPECT_EQ(tx->commit(), 0);  // empty now
}

TEST_P(SRTransactionTest, AFailingRequestUndoesTheTablesChangedBeforeIt) {
    SRReference<SRTransaction> tx = t().transactionReference();
    pv_value_t key = str("k"), missing = str("missing"), five = sr_test::i32(5);
    ASSERT_EQ(table(0).setFieldByKey(tx, key, "V", &five, PV_CHAR_PTR, PV_INT32), 0);
    // The row "k" holds 0, so this condition matches it: without the undo the table would end with
    // no row instead of one.
    ASSERT_EQ(table(2).deleteRows(tx, "V == $I", 0), 0);
    // Queueing does not look for the key, hence the 0; the commit finds it absent after the other
    // two tables had their requests queued ahead.
    ASSERT_EQ(table(1).setFieldByKey(tx, missing, "V", &five, PV_CHAR_PTR, PV_INT32), 0);
    EXPECT_EQ(tx->commit(), SR_KEY_NOT_FOUND);
    EXPECT_EQ(valueOf(table(0), "k"), 0);
    EXPECT_EQ(rowsOf(table(2)), 1u);
    // The tables stay usable, unlocked.
    EXPECT_EQ(addKV(table(0), "after", 1), 0);
}

TEST_P(SRTransactionTest, ExpandsRowDeletionsWhenQueuedAndMergesIntoTheOtherTable) {
    SRReference<SRTransaction> tx = t().transactionReference();
    ASSERT_EQ(addKV(table(1), "gone", 9), 0);
    // The condition is parsed at queueing, so an unknown variable type is refused here. Nothing of
    // it stays queued, as the commit below succeeds.
    EXPECT_EQ(table(1).deleteRows(tx, "V == $X", 1), SR_SE_INVALID_TYPE_VARIABLE);
    {
        int value = 9;  // gone before the commit
        // The variable's value has to be taken now, because the local it comes from is out of
        // scope at the commit.
        ASSERT_EQ(table(1).deleteRows(tx, "V == $I", value), 0);
    }
    ASSERT_EQ(addKV(table(2), "m", 3), 0);
    // The receiver is the source and the argument the target: afterwards table 0 has "m" = 3, and
    // table 2 keeps both of its rows, "k" and "m".
    ASSERT_EQ(table(2).mergeTable(tx, tables[0]), 0);
    EXPECT_EQ(tx->commit(), 0);
    EXPECT_EQ(rowsOf(table(1)), 1u);
    EXPECT_EQ(valueOf(table(0), "m"), 3);
    EXPECT_EQ(rowsOf(table(2)), 2u);
}

TEST_P(SRTransactionTest, UnknownRequestsFailTheCommitWith28) {
    SRReference<SRTransaction> tx = t().transactionReference();
    pv_value_t key = str("k"), five = sr_test::i32(5);
    ASSERT_EQ(table(0).setFieldByKey(tx, key, "V", &five, PV_CHAR_PTR, PV_INT32), 0);
    // Each round puts a valid change ahead of the unknown code, so the failure has something to
    // take back: "k" must read 0 again, not 5.
    for (uint16_t code : {0x207, 0x219, 0x999}) {
        ASSERT_EQ(table(0).setFieldByKey(tx, key, "V", &five, PV_CHAR_PTR, PV_INT32), 0);
        tx->queueRequest(new SRTransaction::Request(&table(1), code));
        EXPECT_EQ(tx->commit(), SR_INVALID_OP) << code;
        EXPECT_EQ(valueOf(table(0), "k"), 0);
    }
    // Discarded with requests queued: nothing stays locked.
    {
        // This transaction leaves its scope without a commit. The plain calls after the block
        // would fail or hang if its queued requests held a lock on the tree or on table 0.
        SRReference<SRTransaction> dropped = t().transactionReference();
        ASSERT_EQ(t().createDirectory(dropped, "/never", 0), 0);
        ASSERT_EQ(table(0).setFieldByKey(dropped, key, "V", &five, PV_CHAR_PTR, PV_INT32), 0);
    }
    EXPECT_EQ(t().createDirectory("/now", 0), 0);
    EXPECT_EQ(addKV(table(0), "free", 1), 0);
    // Path syntax is checked when the request is queued, unlike the existence of a table, which is
    // checked at commit.
    EXPECT_EQ(t().createDirectory(tx, "/bad.name", 0), SR_INVALID_PATHNAME);
}

INSTANTIATE_TEST_SUITE_P(Storage, SRTransactionTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Persistent" : "Transient"; });

TEST(SRTransactionRecoveryTest, ARecordLeftBehindIsFinishedWhenTheTreeOpens) {
    sr_test::TempDir dir;
    std::string keyA, keyB;
    {
        SRRegistry root(SRString("r"));
        SRReference<SRTree> t = root.persistentTreeReference(dir.path.c_str(), 1);
        for (const char *p : {"/a", "/b"}) ASSERT_EQ(addKV(*createKV(*t, p), "k", 1), 0);
        // The topology entry gives the base name of a table's files under Data; adding ".key"
        // names the file whose first byte the record speaks of. The block ends before the record
        // is written, so the tree is closed by then.
        SRTopologyTable::Entry e;
        SRTopologyTable *topo = static_cast<SRLocalTree &>(*t).topology();
        ASSERT_TRUE(topo->locateEntry("/a", e));
        keyA = dir.path + "/Data/" + e.persistentPath + ".key";
        ASSERT_TRUE(topo->locateEntry("/b", e));
        keyB = dir.path + "/Data/" + e.persistentPath + ".key";
    }
    // get() returns the byte as 0 to 255, or -1 when the file cannot be read, so a lost key file
    // differs from a key of 0.
    auto keyOf = [](const std::string &k) {
        std::ifstream f(k, std::ios::binary);
        return f.get();
    };
    int a = keyOf(keyA), b = keyOf(keyB);
    // A record that names the keys as they are, and lines that must not be
    // followed: a file outside the tree, and junk.
    std::string outside = dir.path + "/../outside.key";
    {
        // The file holds 0 while the record asks for 1, so following that line would change what
        // is read back below.
        std::ofstream o(outside);
        o.put('\x00');
    }
    // Each proper line is a key value, a space and a path. The temporary stream closes at the end
    // of the statement, so the record is complete on disk before the tree opens.
    std::ofstream(dir.path + "/Metadata/transaction") << a << " " << keyA << "\n"
                                                      << "1 " << outside << "\n"
                                                      << "junk\n"
                                                      << b << " " << keyB << "\n";
    SRRegistry root(SRString("r2"));
    // Opening the tree is what works through the record; the checks below expect it to be gone
    // afterwards.
    SRReference<SRTree> t = root.persistentTreeReference(dir.path.c_str(), 1);
    EXPECT_EQ(keyOf(keyA), a);
    EXPECT_EQ(keyOf(keyB), b);
    EXPECT_EQ(keyOf(outside), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/Metadata/transaction"));
    EXPECT_EQ(valueOf(*t->tableReference("/a"), "k"), 1);
    // This file lies beside the temporary directory, not in it, so it is removed by name.
    std::filesystem::remove(outside);
}

// Every table's "k" holds the generation of the last whole commit.
int32_t generationOf(SRTree &t, int tables, bool &same) {
    // The number of /t0 is returned even when the tables differ; callers have to look at "same"
    // before they rely on it.
    int32_t first = valueOf(*t.tableReference("/t0"), "k");
    same = true;
    for (int i = 1; i < tables; ++i)
        same = same && valueOf(*t.tableReference(("/t" + std::to_string(i)).c_str()), "k") == first;
    return first;
}

TEST(SRTransactionProcessTest, KilledDuringCommitsReopensInOneWholeState) {
    sr_test::TempDir dir;
    const char *d = dir.path.c_str();
    constexpr int kTables = 3;
    {
        // The block closes this registry and tree before the loop starts, so no child works on
        // objects opened here.
        SRRegistry root(SRString("setup"));
        SRReference<SRTree> t = root.persistentTreeReference(d, 1);
        for (int i = 0; i < kTables; ++i)
            ASSERT_EQ(addKV(*createKV(*t, ("/t" + std::to_string(i)).c_str()), "k", 0), 0);
    }
    pv::testing::KillLoopOptions options;
    options.kills = 30;
    options.seed = 46;
    options.maxDelayUs = 30000;
    int32_t last = 0;
    int kills = pv::testing::RunKillLoop(
        options,
        [&](volatile uint64_t *progress) {
            SRRegistry root(SRString("child"));
            SRReference<SRTree> t = root.persistentTreeReference(d, 1);
            std::vector<SRReference<SRTable>> tables;
            for (int i = 0; i < kTables; ++i)
                tables.push_back(t->tableReference(("/t" + std::to_string(i)).c_str()));
            bool same;
            // A child starts from the generation it finds on disk, not from the progress counter.
            // Exit code 4 marks tables that already differ at the start, 3 a commit that failed.
            int32_t g = generationOf(*t, kTables, same);
            if (!same) _exit(4);
            pv_value_t key = str("k");
            for (;;) {
                pv_value_t next = sr_test::i32(++g);
                SRReference<SRTransaction> tx = t->transactionReference();
                // Requests are queued from the last table down to /t0, the reverse of the order in
                // which generationOf reads.
                for (int i = kTables - 1; i >= 0; --i)
                    tables[static_cast<size_t>(i)]->setFieldByKey(tx, key, "V", &next, PV_CHAR_PTR,
                                                                  PV_INT32);
                if (tx->commit() != 0) _exit(3);
                *progress = static_cast<uint64_t>(g);
            }
        },
        [&](int kill, uint64_t progress) {
            SRRegistry root(SRString("check"));
            SRReference<SRTree> t = root.persistentTreeReference(d, 1);
            bool same = false;
            // With these starting values a read that throws also fails the checks below, and
            // catching it here keeps the kill number in the message.
            int32_t g = -1;
            try {
                g = generationOf(*t, kTables, same);
            } catch (const SRException &e) {
                ADD_FAILURE() << "kill " << kill << ": reading fails with " << e.code;
            }
            EXPECT_TRUE(same) << "kill " << kill << ": tables of different commits";
            // The child stores its number only after commit has returned, so a kill between the
            // two leaves the tables one ahead: with 12 stored, both 12 and 13 are accepted.
            EXPECT_TRUE(g == static_cast<int32_t>(progress) ||
                        g == static_cast<int32_t>(progress) + 1)
                << "kill " << kill << ": generation " << g << ", " << progress << " committed";
            // A generation seen after one kill must not be lost by a later one.
            EXPECT_GE(g, last);
            last = g;
        });
    EXPECT_EQ(kills, options.kills);
    // Without a single commit the loop would have compared nothing but the initial zeros.
    EXPECT_GT(last, 0);
}

int commitGeneration(SRTree &t, int tables, int32_t g) {
    pv_value_t key = str("k"), next = sr_test::i32(g);
    SRReference<SRTransaction> tx = t.transactionReference();
    // The tables are looked up by name for each commit, and only the result of the commit is
    // reported to the caller.
    for (int i = tables - 1; i >= 0; --i)
        t.tableReference(("/t" + std::to_string(i)).c_str())
            ->setFieldByKey(tx, key, "V", &next, PV_CHAR_PTR, PV_INT32);
    return tx->commit();
}

// The process ends at each file step of a commit in turn: every time, the
// tree reopens with all three tables of the old or of the new generation.
TEST(SRTransactionProcessTest, AnEndAtEveryStepOfACommitLeavesOneWholeState) {
    sr_test::TempDir dir;
    const char *d = dir.path.c_str();
    constexpr int kTables = 3;
    CrashPoint counting;
    {
        SRRegistry root(SRString("setup"));
        SRReference<SRTree> t = root.persistentTreeReference(d, 1);
        for (int i = 0; i < kTables; ++i)
            ASSERT_EQ(addKV(*createKV(*t, ("/t" + std::to_string(i)).c_str()), "k", 0), 0);
        // The hook is set around this one commit, so making the tables is not counted, and it is
        // taken off again before anything else uses files.
        SRSetIoHook(CrashPoint::Hook, &counting);
        int rc = commitGeneration(*t, kTables, 1);
        SRSetIoHook(nullptr, nullptr);
        ASSERT_EQ(rc, 0);
    }
    // A small count would mean that the hook saw hardly any step, and the loop below would then
    // test next to nothing.
    ASSERT_GT(counting.seen, 10);
    // A tree object that lives through every end, as another process's
    // would: its next write finishes what the ended commit left.
    SRRegistry liveRoot(SRString("live"));
    SRReference<SRTree> live = liveRoot.persistentTreeReference(d, 1);
    SRReference<SRTable> liveT0 = live->tableReference("/t0");
    // The counting run committed generation 1, so the first child tries to write 2.
    int32_t before = 1;
    for (long at = 0; at <= counting.seen; ++at) {
        pid_t pid = fork();
        if (pid == 0) {
            SRRegistry root(SRString("child"));
            SRReference<SRTree> t = root.persistentTreeReference(d, 1);
            // Opened first, as the counting run had them: only the commit's
            // steps are counted.
            std::vector<SRReference<SRTable>> open;
            for (int i = 0; i < kTables; ++i)
                open.push_back(t->tableReference(("/t" + std::to_string(i)).c_str()));
            CrashPoint crash;
            crash.at = at;
            SRSetIoHook(CrashPoint::Hook, &crash);
            int rc = commitGeneration(*t, kTables, before + 1);
            // _exit skips the destructors of what the child inherited, such as the live tree and
            // the temporary directory, which stay the parent's. An end at the chosen step must
            // give status 0 too; 1 means that commit returned an error.
            _exit(rc == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "step " << at;
        // The live tree has to write before a new tree object opens the directory, since an
        // opening would finish the leftover itself and this path would go untested. The step
        // number keeps the keys apart: "w0", "w1" and so on.
        ASSERT_EQ(addKV(*liveT0, ("w" + std::to_string(at)).c_str(), 1), 0);
        bool liveSame = false;
        int32_t seen = generationOf(*live, kTables, liveSame);
        EXPECT_TRUE(liveSame) << "ended at step " << at << ": the live tree reads a mixture";
        SRRegistry root(SRString("check"));
        SRReference<SRTree> t = root.persistentTreeReference(d, 1);
        bool same = false;
        int32_t g = generationOf(*t, kTables, same);
        EXPECT_TRUE(same) << "ended at step " << at << ": tables of different commits";
        EXPECT_TRUE(g == before || g == before + 1) << "ended at step " << at << ": " << g;
        // The long-lived tree and the freshly opened one must agree, not just each be whole.
        EXPECT_EQ(seen, g) << "ended at step " << at;
        // The next child builds on what survived: if an end at an early step left 1, the next
        // child tries 2 again; once 2 is there, it tries 3.
        before = g;
    }
    EXPECT_GT(before, 1);
}

long long nowMs() {
    // The monotonic clock does not jump when the system time is set. The sum is 64 bits wide: 3 s
    // and 250000000 ns give 3250.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Runs body(reversed) in two processes at once, on a tree holding /a and
// /b; true when both ended well within a bound that only a deadlock meets.
bool runCrossing(const char *d, const std::function<bool(SRTree &, bool)> &body) {
    {
        SRRegistry root(SRString("setup"));
        SRReference<SRTree> t = root.persistentTreeReference(d, 1);
        for (const char *p : {"/a", "/b"})
            if (addKV(*createKV(*t, p), "k", 0) != 0) return false;
    }
    std::vector<pid_t> pids;
    // The setup tree is closed by now; each child opens a registry and tree of its own, so the two
    // meet only through the files.
    for (bool reversed : {false, true}) {
        pid_t pid = fork();
        if (pid == 0) {
            SRRegistry root(SRString("child"));
            SRReference<SRTree> t = root.persistentTreeReference(d, 1);
            _exit(body(*t, reversed) ? 0 : 2);
        }
        pids.push_back(pid);
    }
    long long deadline = nowMs() + 120000;
    int done = 0, status = 0, failures = 0;
    while (done < 2 && nowMs() < deadline) {
        // With WNOHANG the call returns 0 while both still run, and the loop sleeps 2 ms before it
        // asks again. An end by a signal counts as a failure like a non-zero exit code.
        pid_t w = waitpid(-1, &status, WNOHANG);
        if (w == pids[0] || w == pids[1]) {
            ++done;
            failures += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        } else {
            usleep(2000);
        }
    }
    if (done < 2) {
        // Both are killed and then reaped until no child is left, so a hang does not leave
        // processes behind for later tests.
        for (pid_t p : pids) kill(p, SIGKILL);
        while (waitpid(-1, &status, 0) > 0) {
        }
        ADD_FAILURE() << "the processes did not finish within 120 s: a deadlock";
        return false;
    }
    EXPECT_EQ(failures, 0);
    return failures == 0;
}

// Two processes merge the same two tables into each other: both take the
// tables in one order, whichever is the source.
TEST(SRTransactionProcessTest, CrossingMergesOfTwoProcessesFinish) {
    sr_test::TempDir dir;
    const char *d = dir.path.c_str();
    EXPECT_TRUE(runCrossing(d, [](SRTree &t, bool reversed) {
        // The unreversed process merges /a into /b and the other /b into /a, 150 times each.
        SRReference<SRTable> a = t.tableReference("/a"), b = t.tableReference("/b");
        for (int i = 0; i < 150; ++i)
            if ((reversed ? b : a)->mergeTable(reversed ? a : b) != 0) return false;
        return true;
    }));
}

// Two processes commit transactions over the same tables queued in
// opposite orders: with one lock order, neither waits for ever.
TEST(SRTransactionProcessTest, CrossingTransactionsOfTwoProcessesFinish) {
    sr_test::TempDir dir;
    const char *d = dir.path.c_str();
    // A constexpr local can be read in the lambda below without being captured, so the lambda
    // needs no capture list.
    constexpr int kRounds = 150;
    ASSERT_TRUE(runCrossing(d, [](SRTree &t, bool reversed) {
        SRReference<SRTable> a = t.tableReference("/a"), b = t.tableReference("/b");
        pv_value_t key = str("k");
        for (int i = 0; i < kRounds; ++i) {
            pv_value_t v = sr_test::i32(i);
            SRReference<SRTransaction> tx = t.transactionReference();
            SRTable &first = reversed ? *b : *a, &second = reversed ? *a : *b;
            first.setFieldByKey(tx, key, "V", &v, PV_CHAR_PTR, PV_INT32);
            second.setFieldByKey(tx, key, "V", &v, PV_CHAR_PTR, PV_INT32);
            if (tx->commit() != 0) return false;
        }
        return true;
    }));
    SRRegistry root(SRString("check"));
    SRReference<SRTree> t = root.persistentTreeReference(d, 1);
    // Whichever process commits last, its final round writes 149 to both tables, so both must end
    // with that number.
    EXPECT_EQ(valueOf(*t->tableReference("/a"), "k"), kRounds - 1);
    EXPECT_EQ(valueOf(*t->tableReference("/b"), "k"), kRounds - 1);
}

}  // namespace
