// Commits that fail or end part-way: the locks they leave, what a live
// reader sees, and what recovery makes of them.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pv/SR.h>
#include <pv/testing/crash.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tree_test.h"

namespace {

using pv::testing::FaultPlan;
using sr_test::addKV;
using sr_test::CrashPoint;
using sr_test::createKV;
using sr_test::str;
using sr_test::valueOf;

// Two tables /t0 and /t1 with "k" = 0 in a persistent tree on disk.
struct TwoTables {
    sr_test::TempDir dir;
    std::string path(const char *table, const char *suffix) const {
        SRRegistry root(SRString("paths"));
        SRReference<SRTree> t = root.persistentTreeReference(dir.path.c_str(), 1);
        SRTopologyTable::Entry e;
        if (!static_cast<SRLocalTree &>(*t).topology()->locateEntry(table, e)) return "";
        return dir.path + "/Data/" + e.persistentPath + suffix;
    }
    std::string record() const { return dir.path + "/Metadata/transaction"; }
    TwoTables() {
        SRRegistry root(SRString("setup"));
        SRReference<SRTree> t = root.persistentTreeReference(dir.path.c_str(), 1);
        for (const char *p : {"/t0", "/t1"}) EXPECT_EQ(addKV(*createKV(*t, p), "k", 0), 0);
    }
};

int commitBoth(SRTree &t, int32_t v) {
    pv_value_t key = str("k"), value = sr_test::i32(v);
    SRReference<SRTransaction> tx = t.transactionReference();
    for (const char *p : {"/t1", "/t0"})
        t.tableReference(p)->setFieldByKey(tx, key, "V", &value, PV_CHAR_PTR, PV_INT32);
    return tx->commit();
}

int setOne(SRTree &t, int32_t v) {
    pv_value_t key = str("k"), value = sr_test::i32(v);
    return t.tableReference("/t0")->setFieldByKey(key, "V", &value, PV_CHAR_PTR, PV_INT32);
}

// Whether the file's lock is free: another open file of this process
// conflicts with any flock still held on it.
bool unlocked(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

int keyOf(const std::string &key) {
    std::ifstream f(key, std::ios::binary);
    return f.get();
}

// A full device, or any failure, at each write step of a change, plain or
// in a transaction: the change fails and no lock of the table or the tree
// is left behind.
TEST(SRCommitFailureTest, AFullDeviceAtAnyStepLeavesNoLockHeld) {
    TwoTables fx;
    std::string tableLock = fx.path("/t0", ".lock");
    std::string treeLock = fx.dir.path + "/Metadata/TopologyTable.lock";
    SRRegistry root(SRString("r"));
    SRReference<SRTree> t = root.persistentTreeReference(fx.dir.path.c_str(), 1);
    for (bool transaction : {false, true}) {
        SCOPED_TRACE(transaction ? "transaction" : "single change");
        auto change = [&](int32_t v) {
            try {
                return transaction ? commitBoth(*t, v) : setOne(*t, v);
            } catch (const SRException &e) {
                return e.code;
            }
        };
        FaultPlan counting;
        SRSetIoHook(FaultPlan::Hook, &counting);
        ASSERT_EQ(change(1), 0);
        SRSetIoHook(nullptr, nullptr);
        ASSERT_GT(counting.count(), 5);
        for (long n = 0; n < counting.count(); ++n) {
            FaultPlan plan;
            plan.failAt(n, ENOSPC);
            SRSetIoHook(FaultPlan::Hook, &plan);
            int rc = change(static_cast<int32_t>(n + 10));
            SRSetIoHook(nullptr, nullptr);
            std::string step = counting.steps()[static_cast<size_t>(n)];
            ASSERT_TRUE(unlocked(tableLock)) << "failed " << step << " (" << rc << ")";
            ASSERT_TRUE(unlocked(treeLock)) << "failed " << step << " (" << rc << ")";
            ASSERT_EQ(change(static_cast<int32_t>(n + 1000)), 0) << "after " << step;
        }
    }
}

// A key that fails to switch after the commit's record is durable: the
// answer and the state after recovery agree.
TEST(SRCommitFailureTest, AFailedKeySyncAfterTheRecordIsAnsweredAsRecoveryEnds) {
    TwoTables fx;
    FaultPlan counting;
    {
        SRRegistry root(SRString("count"));
        SRReference<SRTree> t = root.persistentTreeReference(fx.dir.path.c_str(), 1);
        for (const char *p : {"/t0", "/t1"}) t->tableReference(p);
        SRSetIoHook(FaultPlan::Hook, &counting);
        ASSERT_EQ(commitBoth(*t, 1), 0);
        SRSetIoHook(nullptr, nullptr);
    }
    std::vector<long> keySyncs;
    bool recorded = false;
    for (size_t i = 0; i < counting.steps().size(); ++i) {
        const std::string &s = counting.steps()[i];
        if (s.rfind("rename ", 0) == 0 && s.find("/Metadata/transaction") != std::string::npos)
            recorded = true;
        if (recorded && s.rfind("sync ", 0) == 0 && s.size() > 4 &&
            s.compare(s.size() - 4, 4, ".key") == 0)
            keySyncs.push_back(static_cast<long>(i));
    }
    ASSERT_EQ(keySyncs.size(), 2u);
    int32_t g = 1;
    for (long n : keySyncs) {
        ++g;
        int rc;
        {
            SRRegistry root(SRString("fail"));
            SRReference<SRTree> t = root.persistentTreeReference(fx.dir.path.c_str(), 1);
            for (const char *p : {"/t0", "/t1"}) t->tableReference(p);
            FaultPlan plan;
            plan.failAt(n, EIO);
            SRSetIoHook(FaultPlan::Hook, &plan);
            rc = commitBoth(*t, g);
            SRSetIoHook(nullptr, nullptr);
            ASSERT_TRUE(plan.fired());
        }
        SRRegistry root(SRString("check"));
        SRReference<SRTree> t = root.persistentTreeReference(fx.dir.path.c_str(), 1);
        int32_t a = valueOf(*t->tableReference("/t0"), "k");
        int32_t b = valueOf(*t->tableReference("/t1"), "k");
        EXPECT_EQ(a, b) << "step " << n;
        EXPECT_EQ(a, rc == 0 ? g : g - 1) << "step " << n << " answered " << rc;
        if (rc != 0) --g;
    }
}

// Runs commitBoth (v) in a child that ends at its at-th file step.
void commitEndingAt(const std::string &dir, long at, int32_t v) {
    pid_t pid = fork();
    if (pid == 0) {
        SRRegistry root(SRString("child"));
        SRReference<SRTree> t = root.persistentTreeReference(dir.c_str(), 1);
        for (const char *p : {"/t0", "/t1"}) t->tableReference(p);
        CrashPoint crash;
        crash.at = at;
        SRSetIoHook(CrashPoint::Hook, &crash);
        int rc = commitBoth(*t, v);
        _exit(rc == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "step " << at;
}

long stepsOfACommit(const std::string &dir) {
    SRRegistry root(SRString("count"));
    SRReference<SRTree> t = root.persistentTreeReference(dir.c_str(), 1);
    for (const char *p : {"/t0", "/t1"}) t->tableReference(p);
    CrashPoint counting;
    SRSetIoHook(CrashPoint::Hook, &counting);
    int rc = commitBoth(*t, 0);
    SRSetIoHook(nullptr, nullptr);
    EXPECT_EQ(rc, 0);
    return counting.seen;
}

// A process that holds the tree open and only reads sees, after a commit
// that ended at any step, both tables of one commit.
TEST(SRCommitFailureTest, ALiveReaderSeesOneWholeCommitAfterAnEndAtAnyStep) {
    TwoTables fx;
    long steps = stepsOfACommit(fx.dir.path);
    ASSERT_GT(steps, 10);
    SRRegistry root(SRString("live"));
    SRReference<SRTree> live = root.persistentTreeReference(fx.dir.path.c_str(), 1);
    SRReference<SRTable> t0 = live->tableReference("/t0"), t1 = live->tableReference("/t1");
    int32_t before = valueOf(*t0, "k");
    for (long at = 0; at <= steps; ++at) {
        commitEndingAt(fx.dir.path, at, before + 1);
        int32_t a = valueOf(*t0, "k"), b = valueOf(*t1, "k");
        EXPECT_EQ(a, b) << "ended at step " << at << ": the reader sees a mixture";
        EXPECT_TRUE(a == before || a == before + 1) << "ended at step " << at << ": " << a;
        before = a;
    }
}

long long nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Recovery of a commit that ended between its key switches waits for a
// reader that holds a table's lock before it switches that table's key.
TEST(SRCommitFailureTest, RecoveryWaitsForAReaderOfTheTablesItSwitches) {
    TwoTables fx;
    std::string key0 = fx.path("/t0", ".key"), lock0 = fx.path("/t0", ".lock");
    long steps = stepsOfACommit(fx.dir.path);
    // The step after the record: the first key switch, where the child ends.
    long at = -1;
    {
        SRRegistry root(SRString("count"));
        SRReference<SRTree> t = root.persistentTreeReference(fx.dir.path.c_str(), 1);
        for (const char *p : {"/t0", "/t1"}) t->tableReference(p);
        FaultPlan plan(~0u);
        SRSetIoHook(FaultPlan::Hook, &plan);
        ASSERT_EQ(commitBoth(*t, 0), 0);
        SRSetIoHook(nullptr, nullptr);
        ASSERT_EQ(plan.count(), steps);
        for (size_t i = 0; i < plan.steps().size() && at < 0; ++i)
            if (plan.steps()[i].rfind("rename ", 0) == 0 &&
                plan.steps()[i].find("/Metadata/transaction") != std::string::npos)
                at = static_cast<long>(i) + 2;  // the rename, the sync of its directory
    }
    ASSERT_GT(at, 0);
    commitEndingAt(fx.dir.path, at, 5);
    ASSERT_TRUE(std::filesystem::exists(fx.record()));
    int before = keyOf(key0);
    // A reader in another process holds /t0's lock, as one that took it
    // before the commit began.
    int reader = open(lock0.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(flock(reader, LOCK_SH), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(reader);  // not the reader's: its lock is the parent's
        SRRegistry root(SRString("recover"));
        root.persistentTreeReference(fx.dir.path.c_str(), 1);
        _exit(0);
    }
    long long deadline = nowMs() + 20000;
    bool waits = false;
    while (!(waits = sr_test::someoneWaitsFor(lock0)) && std::filesystem::exists(fx.record()) &&
           nowMs() < deadline)
        usleep(2000);
    EXPECT_TRUE(waits) << "recovery did not wait for the reader's lock";
    EXPECT_EQ(keyOf(key0), before) << "the key was switched under the reader";
    close(reader);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(std::filesystem::exists(fx.record()));
    SRRegistry root(SRString("check"));
    SRReference<SRTree> t = root.persistentTreeReference(fx.dir.path.c_str(), 1);
    EXPECT_EQ(valueOf(*t->tableReference("/t0"), "k"), 5);
    EXPECT_EQ(valueOf(*t->tableReference("/t1"), "k"), 5);
}

// A move of a table between two persistent trees that ends at any step
// leaves the table in one tree at least, with its row.
TEST(SRCommitFailureTest, AMoveBetweenTreesEndedAtAnyStepLosesNoTable) {
    sr_test::TempDir a, b, saved;
    auto present = [](const std::string &dir) {
        SRRegistry root(SRString("check"));
        SRReference<SRTree> t = root.persistentTreeReference(dir.c_str(), 1);
        try {
            return valueOf(*t->tableReference("/t"), "k") == 7;
        } catch (const SRException &) {
            return false;
        }
    };
    auto move = [&](CrashPoint *crash) {
        SRRegistry root(SRString("mover"));
        SRReference<SRTree> from = root.persistentTreeReference(a.path.c_str(), 1);
        SRReference<SRTree> to = root.persistentTreeReference(b.path.c_str(), 1);
        SRSetIoHook(CrashPoint::Hook, crash);
        int rc = to->copyResources(from, "/t", "/t", 1, 0);
        SRSetIoHook(nullptr, nullptr);
        return rc;
    };
    {
        SRRegistry root(SRString("setup"));
        SRReference<SRTree> t = root.persistentTreeReference(a.path.c_str(), 1);
        root.persistentTreeReference(b.path.c_str(), 1);
        ASSERT_EQ(addKV(*createKV(*t, "/t"), "k", 7), 0);
    }
    // Each move starts from a copy of the trees as made: no commits to
    // redo, nothing of the move before.
    const std::pair<const std::string *, std::string> trees[] = {{&a.path, saved.path + "/a"},
                                                                 {&b.path, saved.path + "/b"}};
    for (const auto &[dir, kept] : trees)
        std::filesystem::copy(*dir, kept, std::filesystem::copy_options::recursive);
    auto reset = [&] {
        for (const auto &[dir, kept] : trees) {
            std::filesystem::remove_all(*dir);
            std::filesystem::copy(kept, *dir, std::filesystem::copy_options::recursive);
        }
    };
    reset();
    CrashPoint counting;
    ASSERT_EQ(move(&counting), 0);
    EXPECT_FALSE(present(a.path));
    EXPECT_TRUE(present(b.path));
    ASSERT_GT(counting.seen, 10);
    for (long at = 0; at < counting.seen; ++at) {
        reset();
        pid_t pid = fork();
        if (pid == 0) {
            CrashPoint crash;
            crash.at = at;
            _exit(move(&crash) == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "step " << at;
        EXPECT_TRUE(present(a.path) || present(b.path)) << "ended at step " << at << ": lost";
    }
}

// A transaction commits its own tree under one record: tables and paths
// that belong to other trees, mounted ones included, are refused when
// queued, and what was queued commits alone.
TEST(SRCommitFailureTest, ATransactionRefusesWhatAnotherTreeHolds) {
    sr_test::TempDir dir;
    SRRegistry root(SRString("root"));
    SRReference<SRTree> n = root.nestedTreeReference("n");
    ASSERT_EQ(n->nestPersistentTree("/", "A", (dir.path + "/a").c_str(), 1), 0);
    ASSERT_EQ(n->nestPersistentTree("/", "B", (dir.path + "/b").c_str(), 1), 0);
    ASSERT_EQ(n->createDirectory("/own", 0), 0);
    for (const char *p : {"/A/t", "/B/t", "/own/t"}) ASSERT_EQ(addKV(*createKV(*n, p), "k", 0), 0);
    SRReference<SRTree> plain = root.persistentTreeReference((dir.path + "/p").c_str(), 1);
    ASSERT_EQ(addKV(*createKV(*plain, "/t"), "k", 0), 0);

    SRReference<SRTransaction> tx = n->transactionReference();
    pv_value_t key = str("k"), one = sr_test::i32(1);
    auto set = [&](SRReference<SRTable> t) {
        return t->setFieldByKey(tx, key, "V", &one, PV_CHAR_PTR, PV_INT32);
    };
    EXPECT_EQ(set(n->tableReference("/A/t")), SR_ILLEGAL_OPERATION);
    EXPECT_EQ(set(n->tableReference("/B/t")), SR_ILLEGAL_OPERATION);
    EXPECT_EQ(set(plain->tableReference("/t")), SR_ILLEGAL_OPERATION);
    EXPECT_EQ(n->tableReference("/own/t")->mergeTable(tx, n->tableReference("/A/t")),
              SR_ILLEGAL_OPERATION);
    EXPECT_EQ(n->createDirectory(tx, "/B/d", 0), SR_ILLEGAL_OPERATION);
    EXPECT_EQ(n->deleteTable(tx, "/A/t"), SR_ILLEGAL_OPERATION);
    EXPECT_EQ(plain->createDirectory(tx, "/d", 0), SR_ILLEGAL_OPERATION);
    EXPECT_EQ(n->copyTable(tx, n->tableReference("/A/t"), "/own/c", 0, 0), SR_ILLEGAL_OPERATION);
    EXPECT_EQ(n->copyResources(tx, plain, "/t", "/own/c", 0, 0), SR_ILLEGAL_OPERATION);
    EXPECT_EQ(set(n->tableReference("/own/t")), 0);
    EXPECT_EQ(n->createDirectory(tx, "/own/d", 0), 0);
    EXPECT_EQ(tx->commit(), 0);
    EXPECT_EQ(valueOf(*n->tableReference("/own/t"), "k"), 1);
    for (const char *p : {"/A/t", "/B/t"}) EXPECT_EQ(valueOf(*n->tableReference(p), "k"), 0) << p;
    EXPECT_EQ(valueOf(*plain->tableReference("/t"), "k"), 0);
}

}  // namespace
