// The per-table lock: recursion for its holders, the refused raise from
// shared to exclusive, the holder list, and a stress run of readers,
// writers, recursive holders and lock sets (meant for ThreadSanitizer too).
#include <atomic>
#include <barrier>
#include <random>
#include <thread>
#include <vector>

#include "table_support.h"

namespace rmftest {
namespace {

class TableLockTest : public TreeTest {
  protected:
    void SetUp() override {
        TreeTest::SetUp();
        table_ = tree().createLocalTable("/Local/locked", kv_columns(), kKvColumns);
    }
    void TearDown() override {
        tree().closeTable(table_);
        TreeTest::TearDown();
    }
    // Whether another thread could take the system lock for writing now.
    bool free_for_writer() {
        int rc = -1;
        std::thread([&] {
            rc = pthread_rwlock_trywrlock(TablePeek::rwlock(table_));
            if (rc == 0) pthread_rwlock_unlock(TablePeek::rwlock(table_));
        }).join();
        return rc == 0;
    }
    bool free_for_reader() {
        int rc = -1;
        std::thread([&] {
            rc = pthread_rwlock_tryrdlock(TablePeek::rwlock(table_));
            if (rc == 0) pthread_rwlock_unlock(TablePeek::rwlock(table_));
        }).join();
        return rc == 0;
    }
    RMTableV1 *table_ = nullptr;
};

TEST_F(TableLockTest, RepeatedRequestsOfAHolderNeedAsManyUnlocks) {
    struct Case {
        RMLockMode_t first, second;
        bool readerMayJoin;  // while held
    } cases[] = {
        {RM_LOCK_SHARED, RM_LOCK_SHARED, true},
        {RM_LOCK_EXCLUSIVE, RM_LOCK_SHARED, false},
        {RM_LOCK_EXCLUSIVE, RM_LOCK_EXCLUSIVE, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
        TablePeek::take(table_, c.first);
        TablePeek::take(table_, c.second);  // no wait: the holder passes
        EXPECT_EQ(TablePeek::holders(table_), 1);
        EXPECT_EQ(TablePeek::mode(table_), c.first);
        TablePeek::release(table_);
        EXPECT_FALSE(free_for_writer()) << "the first unlock must not free the table";
        EXPECT_EQ(free_for_reader(), c.readerMayJoin);
        TablePeek::release(table_);
        EXPECT_TRUE(free_for_writer());
        EXPECT_EQ(TablePeek::mode(table_), RM_LOCK_NONE);
        EXPECT_EQ(TablePeek::holders(table_), 0);
    }
}

TEST_F(TableLockTest, RefusalsLeaveTheLockAsItWas) {
    // A shared holder cannot raise its hold.
    TablePeek::take(table_, RM_LOCK_SHARED);
    EXPECT_NE(thrown_message<RMTablesLockedSharedV1>([&] {
                  TablePeek::take(table_, RM_LOCK_EXCLUSIVE);
              }).find("2645-027"),
              std::string::npos);
    EXPECT_EQ(TablePeek::mode(table_), RM_LOCK_SHARED);
    EXPECT_EQ(TablePeek::holders(table_), 1);
    TablePeek::release(table_);
    EXPECT_TRUE(free_for_writer());

    // Modes that cannot be held.
    for (RMLockMode_t bad : {RM_LOCK_NONE, RM_LOCK_ERROR}) {
        EXPECT_NE(thrown_message<RMInternalErrorV1>([&] {
                      TablePeek::take(table_, bad);
                  }).find("2645-028"),
                  std::string::npos);
        EXPECT_EQ(TablePeek::holders(table_), 0);
    }

    // Releasing what the thread does not hold, also while another holds it.
    EXPECT_NE(
        thrown_message<RMInternalErrorV1>([&] { TablePeek::release(table_); }).find("2645-030"),
        std::string::npos);
    std::barrier holds(2), checked(2);
    std::thread other([&] {
        TablePeek::take(table_, RM_LOCK_SHARED);
        holds.arrive_and_wait();
        checked.arrive_and_wait();
        TablePeek::release(table_);
    });
    holds.arrive_and_wait();
    EXPECT_THROW(TablePeek::release(table_), RMInternalErrorV1);
    EXPECT_EQ(TablePeek::holders(table_), 1);
    checked.arrive_and_wait();
    other.join();
    EXPECT_EQ(TablePeek::holders(table_), 0);
}

TEST_F(TableLockTest, TheHolderListGrowsPastTenHolders) {
    constexpr int kThreads = 11;
    std::barrier allHold(kThreads + 1), done(kThreads + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            TablePeek::take(table_, RM_LOCK_SHARED);
            allHold.arrive_and_wait();
            done.arrive_and_wait();
            TablePeek::release(table_);
        });
    allHold.arrive_and_wait();
    EXPECT_EQ(TablePeek::holders(table_), kThreads);
    EXPECT_EQ(TablePeek::capacity(table_), 20);
    EXPECT_EQ(TablePeek::mode(table_), RM_LOCK_SHARED);
    done.arrive_and_wait();
    for (auto &t : threads) t.join();
    EXPECT_EQ(TablePeek::holders(table_), 0);
    EXPECT_EQ(TablePeek::mode(table_), RM_LOCK_NONE);
}

TEST_F(TableLockTest, ReadersWritersRecursiveHoldersAndLockSetsExcludeEachOther) {
    RMTableV1 *tables[] = {table_, tree().createLocalTable("/Local/b", kv_columns(), kKvColumns),
                           tree().createLocalTable("/Local/c", kv_columns(), kKvColumns)};
    // Per table: writers inside, readers inside. Writers check they are
    // alone; readers check no writer is in.
    std::atomic<int> writers[3] = {}, readers[3] = {};
    std::atomic<int> faults{0};
    auto inside = [&](int t, bool write) {
        if (write) {
            if (writers[t].fetch_add(1) != 0 || readers[t].load() != 0) ++faults;
            writers[t].fetch_sub(1);
        } else {
            readers[t].fetch_add(1);
            if (writers[t].load() != 0) ++faults;
            readers[t].fetch_sub(1);
        }
    };
    constexpr int kThreads = 8, kRounds = 400;
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; ++n)
        threads.emplace_back([&, n] {
            std::mt19937 random(static_cast<unsigned>(n));
            for (int round = 0; round < kRounds; ++round) {
                int t = static_cast<int>(random() % 3);
                switch (random() % 4) {
                    case 0:  // a reader that nests a second request
                        TablePeek::take(tables[t], RM_LOCK_SHARED);
                        TablePeek::take(tables[t], RM_LOCK_SHARED);
                        inside(t, false);
                        TablePeek::release(tables[t]);
                        TablePeek::release(tables[t]);
                        break;
                    case 1:  // a writer whose operations nest reads
                        TablePeek::take(tables[t], RM_LOCK_EXCLUSIVE);
                        TablePeek::take(tables[t], RM_LOCK_SHARED);
                        inside(t, true);
                        TablePeek::release(tables[t]);
                        TablePeek::release(tables[t]);
                        break;
                    case 2: {  // a lock set, then table operations inside it
                        int u = (t + 1) % 3;
                        RMBaseTableV1 *shared[] = {tables[u]};
                        RMBaseTableV1 *exclusive[] = {tables[t]};
                        void *set = tree().lockTables(shared, 1, exclusive, 1, RM_SCOPE_LOCAL);
                        inside(t, true);
                        inside(u, false);
                        pv_value_t k = str_value("row");
                        try {
                            value_of(tables[u], "row");
                        } catch (const RMOperErrorV1 &) {
                            // no such row yet: the read ran under the set
                        }
                        pv_value_t v = int_value(round);
                        try {
                            tables[t]->setFieldByKey(k, PV_CHAR_PTR, "V", &v, PV_INT32);
                        } catch (const RMOperErrorV1 &) {
                            add_kv(tables[t], "row", round);
                        }
                        tree().unlockTables(set);
                        break;
                    }
                    default:  // plain operations
                        try {
                            value_of(tables[t], "row");
                        } catch (const RMOperErrorV1 &) {
                        }
                        rows_of(tables[t]);
                        break;
                }
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(faults.load(), 0);
    for (RMTableV1 *t : tables) EXPECT_EQ(TablePeek::holders(t), 0);
    tree().closeTable(tables[1]);
    tree().closeTable(tables[2]);
}

}  // namespace
}  // namespace rmftest
