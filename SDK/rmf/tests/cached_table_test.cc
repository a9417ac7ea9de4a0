// Cached server tables: the copy by selection, writes to copy and server,
// the copy dropped after a failed server write, and invalidation.
#include "table_support.h"

namespace rmftest {
namespace {

class CachedTableTest : public TreeTest {
  protected:
    void SetUp() override {
        TreeTest::SetUp();
        // Four rows; the cache picks the even values only.
        server_ = tree().createServerTable("Cached", kv_columns(), kKvColumns);
        for (int i = 0; i < 4; ++i) add_kv(server_, ("k" + std::to_string(i)).c_str(), i * 10);
    }
    void TearDown() override {
        tree().closeTable(server_);
        EXPECT_EQ(mounts(), 0u);
        TreeTest::TearDown();
    }
    RMTableV1 *server_ = nullptr;
};

TEST_F(CachedTableTest, ReadsComeFromTheSelectedCopy) {
    RMCachedTableV1 *cached = tree().openCachedTable("Cached", 3, "V == 0 || V == 20");
    EXPECT_EQ(cached->getType(), RM_TABLE_CACHED);
    EXPECT_NE(cached->getHandle(), 0u);
    EXPECT_EQ(tree().openCachedTable("/Cached", 3, "ignored"), cached);  // shared
    tree().closeTable(cached);
    EXPECT_EQ(rows_of(cached), 2);
    EXPECT_EQ(value_of(cached, "k2"), 20);
    EXPECT_THROW(value_of(cached, "k1"), RMOperErrorV1);  // not selected

    // A snapshot: server changes reach it only once it is made again.
    pv_value_t v = int_value(20);
    server_->setFieldByKey(str_value("k0"), PV_CHAR_PTR, "V", &v, PV_INT32);
    EXPECT_EQ(value_of(cached, "k0"), 0);
    cached->invalidateCache(0);  // leaves the copy
    EXPECT_EQ(value_of(cached, "k0"), 0);
    cached->invalidateCache(1);
    EXPECT_EQ(cached->getHandle(), 0u);
    EXPECT_EQ(value_of(cached, "k0"), 20);
    EXPECT_NE(cached->getHandle(), 0u);

    // Metadata of a table without copy: made first, the selection's rows.
    cached->invalidateCache(1);
    RMTableMetadata *m = cached->getMetadata(1);
    EXPECT_EQ(m->number_of_rows, 2);  // of the selection, not the server's 4
    cached->freeMetadata(m);
    tree().closeTable(cached);
}

TEST_F(CachedTableTest, AnEmptyCopyTakesAnAddedRowInCopyAndServer) {
    struct Case {
        const char *select;
        pv_int32_t rows;
    } cases[] = {{"V == 999", 0}, {" ", 4}, {nullptr, 4}};  // none or blank: every row
    for (const Case &c : cases) {
        const char *select = c.select;
        SCOPED_TRACE(select ? select : "null");
        RMCachedTableV1 *cached = tree().openCachedTable("Cached", 3, select);
        pv_int32_t before = rows_of(cached);
        EXPECT_EQ(before, c.rows);
        add_kv(cached, "new", 999);
        EXPECT_EQ(rows_of(cached), before + 1);
        EXPECT_EQ(value_of(cached, "new"), 999);
        EXPECT_EQ(value_of(server_, "new"), 999);
        server_->deleteRows("K == $S", "new");
        tree().closeTable(cached);
    }
}

TEST_F(CachedTableTest, AFailedServerWriteDropsTheCopy) {
    RMCachedTableV1 *cached = tree().openCachedTable("Cached", 3, nullptr);
    server_->deleteRows("K == $S", "k3");  // the copy still has it
    pv_value_t v = int_value(5);
    std::string message = thrown_message<RMOperErrorV1>(
        [&] { cached->setFieldByKey(str_value("k3"), PV_CHAR_PTR, "V", &v, PV_INT32); });
    EXPECT_NE(message.find("sr_set_fields_by_key"), std::string::npos) << message;
    EXPECT_EQ(cached->getHandle(), 0u);
    EXPECT_EQ(TablePeek::mode(cached), RM_LOCK_NONE);
    // The next read makes the copy again, from the server table.
    EXPECT_THROW(value_of(cached, "k3"), RMOperErrorV1);
    EXPECT_EQ(rows_of(cached), 3);

    // A write that fails on the copy reaches neither.
    EXPECT_THROW(cached->setFieldByKey(str_value("none"), PV_CHAR_PTR, "V", &v, PV_INT32),
                 RMOperErrorV1);
    EXPECT_NE(cached->getHandle(), 0u);
    add_kv(server_, "only-server", 1);
    EXPECT_THROW(add_kv(cached, "only-server", 2), RMOperErrorV1);  // duplicate key on server
    EXPECT_EQ(cached->getHandle(), 0u);
    EXPECT_EQ(value_of(server_, "only-server"), 1);
    EXPECT_EQ(mounts(), 1u);  // the server table object only
    tree().closeTable(cached);
}

TEST_F(CachedTableTest, ARowIndexOfTheCopyWritesTheServerRowOfItsKey) {
    // The copy holds k1 and k3 at indexes 0 and 1; the server has them at
    // 1 and 3.
    RMCachedTableV1 *cached = tree().openCachedTable("Cached", 3, "V == 10 || V == 30");
    pv_value_t v = int_value(33);
    cached->setFieldByIndex(1, "V", &v, PV_INT32);
    EXPECT_EQ(value_of(cached, "k3"), 33);
    EXPECT_EQ(value_of(server_, "k3"), 33);
    EXPECT_EQ(value_of(server_, "k1"), 10);
    for (const char *k : {"k0", "k2"}) EXPECT_EQ(value_of(server_, k), k[1] == '0' ? 0 : 20);

    // Rows deleted by selection leave both tables, with the arguments read
    // once for each.
    cached->deleteRows("V == $I", 33);
    EXPECT_EQ(rows_of(cached), 1);
    EXPECT_EQ(rows_of(server_), 3);
    EXPECT_THROW(value_of(server_, "k3"), RMOperErrorV1);
    tree().closeTable(cached);
}

TEST_F(CachedTableTest, CreateMakesTheServerTableAndReturnsItsCopy) {
    RMCachedTableV1 *cached = tree().createCachedTable("Made", kv_columns(), kKvColumns, nullptr);
    add_kv(cached, "a", 1);
    EXPECT_EQ(mounts(), 1u);  // the server table that holds the row
    tree().closeTable(cached);
    RMTableV1 *server = tree().openServerTable("Made", 3);
    EXPECT_EQ(value_of(server, "a"), 1);
    tree().closeTable(server);
    EXPECT_THROW(tree().createCachedTable("Made", kv_columns(), kKvColumns, nullptr),
                 RMTableExistsV1);
}

}  // namespace
}  // namespace rmftest
