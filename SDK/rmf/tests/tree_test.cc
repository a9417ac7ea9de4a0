// The registry tree: shared table objects, the counted server mount, the
// server path rule, lock sets and the transactions it refuses.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "table_support.h"

namespace rmftest {
namespace {

using TreeObjectsTest = TreeTest;

// Objects are shared by exact name and kind, and each use needs its own close. The mount count
// follows the server table objects, not the opens: a second open of "/Foo" leaves it at 1, while a
// separate object raises it to 2.
TEST_F(TreeObjectsTest, OpensShareOneObjectPerNameAndKind) {
    RMTableV1 *created = tree().createServerTable("Foo", kv_columns(), kKvColumns);
    EXPECT_STREQ(created->getTableName(), "/Foo");
    EXPECT_EQ(mounts(), 1u);
    RMTableV1 *again = tree().openServerTable("/Foo", 3);
    EXPECT_EQ(again, created);
    // A name without its leading '/' never matches an open object.
    RMTableV1 *other = tree().openServerTable("Foo", 3);
    EXPECT_NE(other, created);
    EXPECT_EQ(mounts(), 2u);
    // Another kind makes another object, even for the same registry table.
    tree().createLocalTable("/Local/Foo", kv_columns(), kKvColumns);
    // The created object was still open, so this open shares it. That makes two uses, hence two
    // successful closes and a refused third.
    RMTableV1 *local = tree().openLocalTable("/Local/Foo", 3);
    EXPECT_EQ(local->getType(), RM_TABLE_LOCAL);
    tree().closeTable(local);
    tree().closeTable(local);
    EXPECT_THROW(tree().closeTable(local), RMInvalidTablePointerV1);

    tree().closeTable(other);
    EXPECT_EQ(mounts(), 1u);
    tree().closeTable(again);
    EXPECT_EQ(mounts(), 1u);  // the first object is still open
    add_kv(created, "k", 1);
    tree().closeTable(created);
    EXPECT_EQ(mounts(), 0u);
    // With the last object gone the server registry itself must be unmounted, not just the count
    // lowered.
    EXPECT_FALSE(server_mounted("Foo"));
    // Closed for good: closing again changes nothing and is refused.
    EXPECT_THROW(tree().closeTable(created), RMInvalidTablePointerV1);
    EXPECT_EQ(mounts(), 0u);

    // The data outlived the objects: the server registry is on disk.
    RMTableV1 *reopened = tree().openServerTable("Foo", 3);
    EXPECT_EQ(value_of(reopened, "k"), 1);
    tree().closeTable(reopened);
}

// A failed call must give back the mount it took on the way and leave no object in the tree's
// list. The count is therefore checked after each case.
TEST_F(TreeObjectsTest, FailedOpensAndCreatesLeaveNothingBehind) {
    struct Case {
        const char *what;
        std::function<void()> call;
        const char *messageId;
    } cases[] = {
        {"missing local table", [&] { tree().openLocalTable("/Local/none", 3); }, "2645-026"},
        {"missing server table", [&] { tree().openServerTable("none", 3); }, "2645-026"},
        {"missing cached table", [&] { tree().openCachedTable("none", 3, nullptr); }, "2645-026"},
        {"existing server table",
         [&] { tree().createServerTable("Twice", kv_columns(), kKvColumns); }, "2645-012"},
        {"existing local table",
         [&] { tree().createLocalTable("/Local/Twice", kv_columns(), kKvColumns); }, "2645-012"},
    };
    // The two "Twice" tables must exist before the loop runs the cases. They are closed at once,
    // so the creates fail on the stored tables and not on open objects.
    tree().closeTable(tree().createServerTable("Twice", kv_columns(), kKvColumns));
    tree().closeTable(tree().createLocalTable("/Local/Twice", kv_columns(), kKvColumns));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string message = thrown_message<CErrorExceptionV1>(c.call);
        EXPECT_NE(message.find(c.messageId), std::string::npos) << message;
        EXPECT_EQ(mounts(), 0u);
    }
    // Nothing was left in the list: the tree's own end would find it.
    RMTableV1 *t = tree().openServerTable("Twice", 3);
    tree().closeTable(t);
    EXPECT_THROW(tree().closeTable(t), RMInvalidTablePointerV1);
}

// None of the directories above the table exist beforehand, neither /Local/a and /Local/a/b nor /d
// on the server side.
TEST_F(TreeObjectsTest, CreatesMissingDirectoriesWithTheirParents) {
    RMTableV1 *deep = tree().createLocalTable("/Local/a/b/c", kv_columns(), kKvColumns);
    add_kv(deep, "x", 7);
    EXPECT_EQ(value_of(deep, "x"), 7);
    tree().closeTable(deep);
    RMTableV1 *server = tree().createServerTable("/d/e", kv_columns(), kKvColumns);
    EXPECT_STREQ(server->getTableName(), "/d/e");
    tree().closeTable(server);
    EXPECT_EQ(mounts(), 0u);
}

TEST_F(TreeObjectsTest, DeletesAndMovesUseOneServerPathRule) {
    tree().closeTable(tree().createServerTable("Gone", kv_columns(), kKvColumns));
    tree().closeTable(tree().createServerTable("From", kv_columns(), kKvColumns));
    tree().closeTable(tree().createServerTable("Taken", kv_columns(), kKvColumns));
    // Names without a '/' reach the tables under "/Server".
    tree().deleteServerTable("Gone");
    // Deleting and moving mount the server registry only for the duration of the call, so the
    // count is back at 0 with no table open.
    EXPECT_EQ(mounts(), 0u);
    EXPECT_THROW(tree().openServerTable("Gone", 3), RMNoTableV1);
    tree().deleteServerTable("Gone");  // missing: no failure
    tree().moveServerTable("From", "To", 0);
    EXPECT_EQ(mounts(), 0u);
    tree().closeTable(tree().openServerTable("To", 3));
    EXPECT_THROW(tree().openServerTable("From", 3), RMNoTableV1);

    // The caller's overwrite flag is passed on.
    tree().closeTable(tree().createServerTable("From", kv_columns(), kKvColumns));
    // The destination exists and overwriting is off, so the move is refused. The mount must be
    // released on this failing path too. The same move with 1 then succeeds.
    EXPECT_THROW(tree().moveServerTable("From", "Taken", 0), RMOperErrorV1);
    EXPECT_EQ(mounts(), 0u);
    tree().moveServerTable("From", "Taken", 1);

    tree().closeTable(tree().createLocalTable("/Local/a", kv_columns(), kKvColumns));
    tree().closeTable(tree().createLocalTable("/Local/b", kv_columns(), kKvColumns));
    EXPECT_THROW(tree().moveLocalTable("/Local/a", "/Local/b", 0), RMOperErrorV1);
    tree().moveLocalTable("/Local/a", "/Local/b", 1);
    EXPECT_THROW(tree().openLocalTable("/Local/a", 3), RMNoTableV1);
    tree().deleteLocalTable("/Local/b");
    // As with server tables, deleting a local table that is already gone is not an error.
    tree().deleteLocalTable("/Local/b");
    EXPECT_THROW(tree().openLocalTable("/Local/b", 3), RMNoTableV1);
}

// A mount taken directly and the mount of an open table count separately: 1 + 1 = 2. Closing the
// table gives back only its own, so the registry stays reachable until the caller releases the
// other.
TEST_F(TreeObjectsTest, ACallersOwnMountOutlivesTheTables) {
    tree().mountRegistryServer();
    RMTableV1 *t = tree().createServerTable("Kept", kv_columns(), kKvColumns);
    EXPECT_EQ(mounts(), 2u);
    tree().closeTable(t);
    EXPECT_EQ(mounts(), 1u);
    EXPECT_TRUE(server_mounted("Kept"));
    tree().unmountRegistryServer();
    EXPECT_EQ(mounts(), 0u);
    EXPECT_FALSE(server_mounted("Kept"));
    tree().unmountRegistryServer();  // an extra release does not wrap the count
    EXPECT_EQ(mounts(), 0u);
}

// Leaves a direct mount, a server table used twice and a local table open, so the destructor has
// to close objects whose use count is above one.
TEST_F(TreeObjectsTest, TheEndClosesWhatIsStillOpen) {
    tree().mountRegistryServer();
    tree().createServerTable("Left", kv_columns(), kKvColumns);
    tree().openServerTable("/Left", 3);
    tree().createLocalTable("/Local/left", kv_columns(), kKvColumns);
    tree_.reset();  // ASan reports anything the destructor leaves
    // A second tree on the same directory starts with its own mount count of 0 and can open the
    // table that the first one left behind.
    RMTreeV1 fresh((dir_ + "/server").c_str());
    EXPECT_EQ(TreePeek::mounts(fresh), 0u);
    fresh.closeTable(fresh.openServerTable("Left", 3));
}

class TreeTraceTest : public TraceTest {};

// Runs the same open and close below and above detail level 2. Each of the ten listed ids must
// appear once, so a call that recorded at the wrong level would leave one id missing and another
// doubled.
TEST_F(TreeTraceTest, RecordsEntryAndExitAtEachLevel) {
    std::string dir = dir_ + "/server";
    {
        RMTreeV1 tree(dir.c_str());
        // This test builds its own tree instead of using the TreeTest fixture, so it has to mount
        // /Local itself before creating a table there.
        ASSERT_EQ(sr_mount_transient(tree.getRegistryTree(), "/Local"), 0);
        tree.closeTable(tree.createLocalTable("/Local/traced", kv_columns(), kKvColumns));
        RMTableV1 *plain = tree.openLocalTable("/Local/traced", 3);
        // The level is raised between two opens of the same table: the first is recorded plainly,
        // the second in detail. Both share one object, so both uses are closed.
        levels("_RMF:*=2");
        RMTableV1 *detailed = tree.openLocalTable("/Local/traced", 3);
        EXPECT_EQ(detailed, plain);
        tree.closeTable(detailed);
        tree.closeTable(plain);
    }
    // The records are collected after the inner block ends, so those written by the tree's
    // destructor are included.
    auto all = records();
    for (std::uint32_t id : {401u, 402u, 479u, 481u, 441u, 443u, 442u, 444u, 403u, 404u})
        EXPECT_EQ(with_id(all, id).size(), 1u) << id;
    EXPECT_EQ(with_id(all, 446).size(), 2u);
    // The detailed open names its table; the detailed exit its object.
    auto entry = with_id(all, 442);
    ASSERT_EQ(entry.size(), 1u);
    ASSERT_EQ(entry[0].blocks.size(), 1u);
    EXPECT_EQ(std::string(entry[0].blocks[0].c_str()), "/Local/traced");
}

// ---- lock sets -----------------------------------------------------------

class LockSetTest : public TreeTest {
  protected:
    void SetUp() override {
        TreeTest::SetUp();
        a_ = tree().createServerTable("A", kv_columns(), kKvColumns);
        b_ = tree().createServerTable("B", kv_columns(), kKvColumns);
        local_ = tree().createLocalTable("/Local/L", kv_columns(), kKvColumns);
    }
    void TearDown() override {
        // Each test must have given back whatever it took by now. A leaked use of a server table
        // would keep its mount, and the count would not reach 0.
        for (RMTableV1 *t : {a_, b_, local_}) tree().closeTable(t);
        EXPECT_EQ(mounts(), 0u);
        TreeTest::TearDown();
    }
    RMTableV1 *a_, *b_, *local_;
};

// The first two cases break two rules at once, and the expected message shows which check comes
// first: an empty request is reported before the scope, and the scope before a table named twice.
// No case may leave a lock on A.
TEST_F(LockSetTest, RequestsAreCheckedInOrder) {
    RMBaseTableV1 *a[] = {a_}, *ab[] = {a_, b_}, *aa[] = {a_, a_};
    struct Case {
        const char *what;
        std::function<void *()> call;
        const char *messageId;
    } cases[] = {
        {"no tables, global scope",
         [&] { return tree().lockTables(nullptr, 0, nullptr, 0, RM_SCOPE_GLOBAL); }, "2645-015"},
        {"global scope, table twice",
         [&] { return tree().lockTables(a, 1, a, 1, RM_SCOPE_GLOBAL); }, "2645-016"},
        {"in both lists", [&] { return tree().lockTables(a, 1, ab, 2, RM_SCOPE_LOCAL); },
         "2645-017"},
        {"twice shared", [&] { return tree().lockTables(aa, 2, nullptr, 0, RM_SCOPE_LOCAL); },
         "2645-017"},
        {"twice exclusive", [&] { return tree().lockTables(nullptr, 0, aa, 2, RM_SCOPE_LOCAL); },
         "2645-017"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string message = thrown_message<CErrorExceptionV1>(c.call);
        EXPECT_NE(message.find(c.messageId), std::string::npos) << message;
        EXPECT_EQ(TablePeek::holders(a_), 0);
    }

    // A thread can have only one active set. The second request is refused before it touches B,
    // although B is free.
    void *set = tree().lockTables(a, 1, nullptr, 0, RM_SCOPE_LOCAL);
    RMBaseTableV1 *b[] = {b_};
    EXPECT_NE(thrown_message<RMLockSetActiveV1>([&] {
                  tree().lockTables(nullptr, 0, b, 1, RM_SCOPE_LOCAL);
              }).find("2645-018"),
              std::string::npos);
    EXPECT_EQ(TablePeek::holders(b_), 0);
    EXPECT_EQ(TablePeek::mode(a_), RM_LOCK_SHARED);  // the first set is intact
    EXPECT_EQ(TreePeek::lockMode(tree(), a_), RM_LOCK_SHARED);
    // While a set is active, asking for the mode of a table outside it is an error. With no set at
    // all the answer is simply RM_LOCK_NONE, as the check after the unlock shows.
    EXPECT_THROW(TreePeek::lockMode(tree(), b_), RMLockSetActiveV1);
    tree().unlockTables(set);
    EXPECT_EQ(TreePeek::lockMode(tree(), a_), RM_LOCK_NONE);
    // The handle is valid for one release only.
    EXPECT_THROW(tree().unlockTables(set), RMInvalidLockSetV1);
}

TEST_F(LockSetTest, AFailedLockReleasesWhatTheSetTook) {
    // The thread reads A through a plain hold, then asks for it exclusively
    // in a set that also takes B.
    TablePeek::take(a_, RM_LOCK_SHARED);
    RMBaseTableV1 *both[] = {b_, a_};
    // A shared hold cannot be turned into an exclusive one, so the request fails on A. Whatever
    // the set had taken on B has to be undone.
    EXPECT_THROW(tree().lockTables(nullptr, 0, both, 2, RM_SCOPE_LOCAL), RMTablesLockedSharedV1);
    EXPECT_EQ(TablePeek::holders(b_), 0);
    // The count of 1 is the thread's own plain hold, which the clean-up must not release along
    // with the set's locks. The test gives it back itself.
    EXPECT_EQ(TablePeek::holders(a_), 1);
    TablePeek::release(a_);
    EXPECT_EQ(TreePeek::lockMode(tree(), a_), RM_LOCK_NONE);  // no set was recorded
}

TEST_F(LockSetTest, OnlyTheOwnerReleasesItsSet) {
    RMBaseTableV1 *ex[] = {a_};
    void *set = tree().lockTables(nullptr, 0, ex, 1, RM_SCOPE_LOCAL);
    // Inside the set the owner's operations pass their own lock requests.
    add_kv(a_, "k", 5);
    EXPECT_EQ(value_of(a_, "k"), 5);
    std::string message;
    bool otherCouldUseB = false;
    std::thread([&] {
        // The set is checked against the calling thread, so knowing the handle is not enough to
        // release it.
        message = thrown_message<RMLockSetWrongThreadV1>([&] { tree().unlockTables(set); });
        // B is not in the set, so another thread can write and read it while A is held
        // exclusively.
        add_kv(b_, "k", 6);
        otherCouldUseB = value_of(b_, "k") == 6;
        EXPECT_THROW(tree().commitTransaction(set), RMLockSetWrongThreadV1);
    }).join();
    EXPECT_NE(message.find("2645-020"), std::string::npos) << message;
    EXPECT_TRUE(otherCouldUseB);
    // The refused unlock and commit of the other thread left the owner's lock as it was.
    EXPECT_EQ(TablePeek::mode(a_), RM_LOCK_EXCLUSIVE);
    tree().unlockTables(set);
    EXPECT_EQ(TablePeek::mode(a_), RM_LOCK_NONE);
}

// Every begin is refused, with a message that depends on the set: 2645-022 without an exclusive
// table, 2645-023 when one of them is local, and 2645-024 when all of them are server tables.
// Since no transaction ever starts, commit and cancel report that there is none.
TEST_F(LockSetTest, TransactionsAreRefusedAfterTheSetIsChecked) {
    RMBaseTableV1 *servers[] = {a_, b_}, *withLocal[] = {a_, local_};
    struct Case {
        const char *what;
        RMBaseTableV1 **shared;
        pv_uint32_t numberShared;
        RMBaseTableV1 **exclusive;
        pv_uint32_t numberExclusive;
        const char *beginId;
    } cases[] = {
        {"exclusive server tables", nullptr, 0, servers, 2, "2645-024"},
        {"no exclusive table", servers, 2, nullptr, 0, "2645-022"},
        {"an exclusive local table", nullptr, 0, withLocal, 2, "2645-023"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        void *set = tree().lockTables(c.shared, c.numberShared, c.exclusive, c.numberExclusive,
                                      RM_SCOPE_LOCAL);
        std::string begin =
            thrown_message<CErrorExceptionV1>([&] { tree().beginTransaction(set); });
        EXPECT_NE(begin.find(c.beginId), std::string::npos) << begin;
        EXPECT_NE(thrown_message<RMNoTransactionV1>([&] {
                      tree().commitTransaction(set);
                  }).find("2645-029"),
                  std::string::npos);
        EXPECT_THROW(tree().cancelTransaction(set), RMNoTransactionV1);
        tree().unlockTables(set);
        // Once the set is released all three calls fail on the handle itself, so that check comes
        // before the ones on tables and transactions.
        for (auto call : {&RMTreeV1::beginTransaction, &RMTreeV1::commitTransaction,
                          &RMTreeV1::cancelTransaction})
            EXPECT_THROW((tree().*call)(set), RMInvalidLockSetV1);
    }
}

// Two threads name the same tables in opposite orders, so locking in the order given could leave
// each waiting for the other's first table.
TEST_F(LockSetTest, OppositeOrdersDoNotDeadlock) {
    constexpr int kRounds = 1000;
    std::mutex m;
    std::condition_variable cv;
    int finished = 0;
    auto worker = [&](RMTableV1 *first, RMTableV1 *second) {
        // The array holds both tables, and the second request passes it with a count of 1 to name
        // just the first. For the worker started with A and B this means B shared and A exclusive,
        // while the other worker asks for the reverse.
        RMBaseTableV1 *tables[] = {first, second};
        for (int i = 0; i < kRounds; ++i) {
            void *set = tree().lockTables(nullptr, 0, tables, 2, RM_SCOPE_LOCAL);
            tree().unlockTables(set);
            RMBaseTableV1 *one[] = {second};
            set = tree().lockTables(one, 1, tables, 1, RM_SCOPE_LOCAL);
            tree().unlockTables(set);
        }
        std::lock_guard<std::mutex> hold(m);
        ++finished;
        cv.notify_all();
    };
    std::thread t1(worker, a_, b_), t2(worker, b_, a_);
    {
        // The watchdog: a deadlock would leave both threads waiting.
        std::unique_lock<std::mutex> hold(m);
        // The predicate is tested before waiting, so workers that finished earlier are not missed,
        // and a spurious wake-up or the first worker's notice does not end the wait.
        bool done = cv.wait_for(hold, std::chrono::seconds(120), [&] { return finished == 2; });
        if (!done) {
            ADD_FAILURE() << "two lock sets naming the same tables in opposite orders deadlocked";
            // Deadlocked threads can never be joined, so the process is ended here instead of
            // hanging in join.
            std::abort();
        }
    }
    t1.join();
    t2.join();
    EXPECT_EQ(TablePeek::holders(a_), 0);
    EXPECT_EQ(TablePeek::holders(b_), 0);
}

}  // namespace
}  // namespace rmftest
