/*
 * Checks how SRTableDat adds, finds, reads, changes and deletes rows. The Rows fixture builds a
 * small transient table, and its tests compare single operations with expected codes and values.
 * Changes meant to succeed run between checkpoint and synchronize, through write(), the shared
 * addRow helper or by hand. The last two tests fill a persistent table in an inner scope, then
 * open the same files through a second object and compare what comes back.
 */
#include <gtest/gtest.h>
#include <pv/SR.h>

#include <map>
#include <random>
#include <string>

#include "sr_test.h"
#include "table_test.h"

namespace {

using namespace sr_test;

// The row counter takes position 0, so A, K and B get positions 1, 2 and 3, which the position
// forms below rely on. cv stands before t because newTable reads its converters, and this order
// also destroys the table first.
struct Rows : ::testing::Test {
    Converters cv;
    std::unique_ptr<SRTableDat> t = newTable(cv);
    void SetUp() override {
        ASSERT_EQ(addColumns(*t, {column("A", PV_CHAR_PTR, SR_STANDARD, str("da")),
                                  column("K", PV_INT32, SR_PRIMARY_KEY),
                                  column("B", PV_INT32, SR_STANDARD, i32(-1))}),
                  0);
    }
    // The row is a position in key order. A failed read is reported but does not end the test.
    int32_t key(int row) {
        pv_value_t v{};
        EXPECT_EQ(t->getFieldByIndex(row, SRString("K"), &v), 0);
        return v.val_int32;
    }
    uint64_t counter(int row) {
        pv_value_t v{};
        EXPECT_EQ(t->getFieldByIndex(row, SRString("RowChangeCounter"), &v), 0);
        return v.val_uint64;
    }
    // Runs one change in its own checkpoint and hands back the result of f, not that of
    // synchronize. The bracket is closed after a refused change too, so the next call can open a
    // new one.
    int write(const std::function<int()> &f) {
        t->checkpoint(1, 0);
        int rc = f();
        t->synchronize();
        return rc;
    }
};

TEST_F(Rows, EmptyTable) {
    // Starts at 99 so that the 0 expected below must have been written by the lookup.
    unsigned index = 99;
    // The lookup returns 0 for a hit, 1 for a miss and -1 when the table has no key column.
    EXPECT_EQ(t->rowIndexForKey(i32(5), index, 8), 1);
    EXPECT_EQ(index, 0u);
    pv_value_t out{};
    EXPECT_EQ(t->getFieldByKey(i32(5), SRString("B"), &out), SR_KEY_NOT_FOUND);
    EXPECT_EQ(t->getFieldByIndex(0, SRString("B"), &out), SR_INVALID_ROW_INDEX);
    unsigned zero = 0;
    EXPECT_EQ(SRTableDat::DeleteRows(t.get(), &zero, 1), SR_INVALID_ROW_INDEX);
    // A new table has no key until addColumns supplies one, so both the lookup and the add are
    // refused.
    auto keyless = newTable(cv);
    EXPECT_EQ(keyless->rowIndexForKey(i32(5), index, 8), -1);
    EXPECT_EQ(addRow(*keyless, {"RowChangeCounter"}, {u64(1)}), SR_KEY_NOT_ESTABLISHED);
}

TEST_F(Rows, KeyOrderAndAdds) {
    // Rows are numbered by key, not by the order of adding: 30, 10, 20 is read back as 10, 20, 30.
    for (int k : {30, 10, 20}) ASSERT_EQ(addRow(*t, {"K"}, {i32(k)}), 0);
    EXPECT_EQ(key(0), 10);
    EXPECT_EQ(key(1), 20);
    EXPECT_EQ(key(2), 30);
    EXPECT_EQ(addRow(*t, {"K", "B"}, {i32(20), i32(5)}), SR_DUPLICATE_KEY);
    EXPECT_EQ(t->getNumberOfRows(), 3u);
    EXPECT_EQ(addRow(*t, {"B"}, {i32(5)}), SR_KEY_EXPECTED);
    // The key 5 is valid here, but the unknown column refuses the whole row. Key 40 lands at row 3
    // below only if no row 5 was left behind.
    EXPECT_EQ(addRow(*t, {"K", "nope"}, {i32(5), i32(5)}), SR_NO_COLUMN);
    // A value for the row counter is ignored; a null value takes the default.
    std::vector<const char *> names = {"K", "RowChangeCounter", "A"};
    pv_value_t k = i32(40), c = u64(999);
    pv_value_t *values[] = {&k, &c, nullptr};
    t->checkpoint(1, 0);
    ASSERT_EQ(t->addRow(const_cast<char **>(names.data()), values, 3, 0, 0), 0);
    t->synchronize();
    // The row carries the table's counter, not the 999 passed in. Row 3 is key 40, after 10, 20
    // and 30.
    EXPECT_EQ(counter(3), t->state().tableChangeCounter());
    Read a(PV_CHAR_PTR);
    ASSERT_EQ(t->getFieldByIndex(3, SRString("A"), &a.v), 0);
    EXPECT_STREQ(a.v.ptr_char, "da");
    pv_value_t b{};
    // B was not named in the add at all, and it gets its default just as the null A did.
    ASSERT_EQ(t->getFieldByKey(i32(40), SRString("B"), &b), 0);
    EXPECT_EQ(b.val_int32, -1);
    t->checkpoint(1, 0);
    // A missing name array and a column count of zero are told apart by their codes.
    EXPECT_EQ(t->addRow(nullptr, values, 1, 0, 0), SR_NULL_POINTER);
    EXPECT_EQ(t->addRow(const_cast<char **>(names.data()), values, 0, 0, 0), SR_NO_COLUMN);
    t->synchronize();
}

TEST_F(Rows, LinearAndBinarySearchFindEveryKey) {
    // With 8 as the last argument, 7 rows are scanned and 8 or more are searched by halves, so 7
    // and 8 sit on either side of the switch.
    for (int n : {7, 8, 40}) {
        auto fresh = newTable(cv);
        ASSERT_EQ(addColumns(*fresh, {column("K", PV_INT32, SR_PRIMARY_KEY)}), 0);
        // Keys are the even numbers 2 to 2n, which leaves each odd number as a miss. Adding them
        // downwards puts each new row in front of the earlier ones.
        for (int i = n; i > 0; --i) ASSERT_EQ(addRow(*fresh, {"K"}, {i32(i * 2)}), 0);
        for (int i = 1; i <= n; ++i) {
            unsigned at;
            // For i = 3 the key 6 is at index 2. The miss on 5 then gives 2 in the search over 40
            // rows, but 7 in the scan over 7 rows.
            EXPECT_EQ(fresh->rowIndexForKey(i32(i * 2), at, 8), 0);
            EXPECT_EQ(at, static_cast<unsigned>(i - 1));
            // A miss reports the row count in a scan, the insertion point in a search.
            EXPECT_EQ(fresh->rowIndexForKey(i32(i * 2 - 1), at, 8), 1);
            EXPECT_EQ(at, static_cast<unsigned>(n < 8 ? n : i - 1));
        }
        unsigned at;
        // A last argument of 0 selects the search even for 7 rows: a key below the first gives 0
        // and one above the last gives n.
        EXPECT_EQ(fresh->rowIndexForKey(i32(0), at, 0), 1);
        EXPECT_EQ(at, 0u);
        EXPECT_EQ(fresh->rowIndexForKey(i32(1000), at, 0), 1);
        EXPECT_EQ(at, static_cast<unsigned>(n));
    }
}

TEST_F(Rows, SettersGuardKeyAndCounter) {
    ASSERT_EQ(addRow(*t, {"K", "B"}, {i32(1), i32(2)}), 0);
    pv_value_t v = i32(9);
    // The key decides the row's place and the counter is kept by the table, so neither can be set
    // as an ordinary field. The key is read again to show that the refusal changed nothing.
    for (const char *name : {"K", "RowChangeCounter"}) {
        EXPECT_EQ(write([&] { return t->setFieldByKey(i32(1), SRString(name), &v, 0, 0); }),
                  SR_INVALID_COLUMN);
        EXPECT_EQ(key(0), 1);
    }
    // A null value is an error in a setter, whereas addRow takes it as a request for the default.
    EXPECT_EQ(write([&] { return t->setFieldByKey(i32(1), SRString("B"), nullptr, 0, 0); }),
              SR_NULL_POINTER);
    EXPECT_EQ(write([&] { return t->setFieldByKey(i32(7), SRString("B"), &v, 0, 0); }),
              SR_KEY_NOT_FOUND);
    // The table has one row, so 1 is just past the end; -1 below tests the other side of the
    // range.
    EXPECT_EQ(write([&] { return t->setFieldByIndex(1, SRString("B"), &v, 0, 0); }),
              SR_INVALID_ROW_INDEX);
    EXPECT_EQ(write([&] { return t->setFieldByIndex(-1, SRString("B"), &v, 0, 0); }),
              SR_INVALID_ROW_INDEX);
    EXPECT_EQ(write([&] { return t->setFieldByIndex(0, SRString("nope"), &v, 0, 0); }),
              SR_NO_COLUMN);
    // With 0 as the fourth argument the row takes the table's current counter. With 1, as in the
    // next call, it takes the number that follows, here 12345.
    ASSERT_EQ(write([&] { return t->setFieldByKey(i32(1), SRString("B"), &v, 0, 0); }), 0);
    EXPECT_EQ(counter(0), t->state().tableChangeCounter());
    ASSERT_EQ(write([&] { return t->setFieldByIndex(0, SRString("B"), &v, 1, 12345); }), 0);
    EXPECT_EQ(counter(0), 12345u);
}

TEST_F(Rows, MultipleFieldForms) {
    ASSERT_EQ(addRow(*t, {"K", "A", "B"}, {i32(1), str("one"), i32(11)}), 0);
    // Reverse column order still stores every field.
    const char *names[] = {"B", "A"};
    pv_value_t b = i32(22), a = str("two");
    pv_value_t *values[] = {&b, &a};
    ASSERT_EQ(
        write([&] { return t->setFieldsByKey(i32(1), const_cast<char **>(names), 2, values); }), 0);
    EXPECT_EQ(counter(0), t->state().tableChangeCounter());
    Read ra(PV_CHAR_PTR);
    pv_value_t rb{}, rk{};
    pv_value_t *outs[] = {&rb, &ra.v};
    ASSERT_EQ(t->getFieldsByIndex(0, const_cast<char **>(names), 2, outs), 0);
    EXPECT_EQ(rb.val_int32, 22);
    EXPECT_STREQ(ra.v.ptr_char, "two");
    // The third name is unknown: the first two outs are filled.
    const char *three[] = {"K", "B", "nope"};
    // Cleared so that the 22 expected below must come from this call and not from the earlier
    // read.
    rb.val_int32 = 0;
    pv_value_t dummy{};
    pv_value_t *outs3[] = {&rk, &rb, &dummy};
    EXPECT_EQ(t->getFieldsByIndex(0, const_cast<char **>(three), 3, outs3), SR_NO_COLUMN);
    EXPECT_EQ(rk.val_int32, 1);
    EXPECT_EQ(rb.val_int32, 22);
    // The first value is good and the second null, so the null must be noticed beyond the first
    // field.
    pv_value_t *withNull[] = {&b, nullptr};
    EXPECT_EQ(
        write([&] { return t->setFieldsByIndex(0, const_cast<char **>(names), 2, withNull); }),
        SR_NULL_POINTER);
    // K comes second, so the guard on the key has to look at each name and not just the first.
    const char *guarded[] = {"B", "K"};
    EXPECT_EQ(
        write([&] { return t->setFieldsByIndex(0, const_cast<char **>(guarded), 2, values); }),
        SR_INVALID_COLUMN);
    EXPECT_EQ(t->getFieldsByKey(i32(1), const_cast<char **>(names), 2, nullptr), SR_NULL_POINTER);
    // Position forms.
    unsigned positions[] = {3, 1};
    pv_value_t pb{};
    Read pa(PV_CHAR_PTR);
    pv_value_t *pouts[] = {&pb, &pa.v};
    unsigned row = 99;
    ASSERT_EQ(t->getFieldsByKey(i32(1), positions, 2, pouts, row), 0);
    EXPECT_EQ(row, 0u);
    EXPECT_EQ(pb.val_int32, 22);
    EXPECT_STREQ(pa.v.ptr_char, "two");
    pv_value_t nb = i32(33);
    // The unsigned literal picks the overload by position, and the last two arguments store 77 as
    // the row's counter.
    ASSERT_EQ(write([&] { return t->setFieldByKey(i32(1), 3u, &nb, 1, 77); }), 0);
    EXPECT_EQ(counter(0), 77u);
    pv_value_t got{};
    ASSERT_EQ(t->getFieldByIndex(0, 3u, &got), 0);
    EXPECT_EQ(got.val_int32, 33);
}

TEST_F(Rows, DeleteRowsByIndexKeepsTheNamedRows) {
    for (int k = 0; k < 8; ++k) ASSERT_EQ(addRow(*t, {"K"}, {i32(k)}), 0);
    // The indexes are unsorted and mean the rows as they stood before the call. Deleting one by
    // one in this order would go wrong: after 5 and 2 are gone, six rows remain and index 7 no
    // longer exists.
    unsigned list[] = {5, 2, 7};
    ASSERT_EQ(write([&] { return SRTableDat::DeleteRows(t.get(), list, 3); }), 0);
    ASSERT_EQ(t->getNumberOfRows(), 5u);
    int expect[] = {0, 1, 3, 4, 6};
    for (int r = 0; r < 5; ++r) EXPECT_EQ(key(r), expect[r]);
    unsigned eight = 8;
    EXPECT_EQ(SRTableDat::DeleteRows(t.get(), &eight, 1), SR_INVALID_ROW_INDEX);
}

// Random adds, changes and deletions on a persistent table, against a model,
// with the table reopened from its files at the end.
TEST(RowsModel, PersistentTableFollowsTheModel) {
    TempDir dir;
    Converters cv;
    std::string base = dir.path + "/m";
    std::map<int32_t, std::string> model;
    {
        SRTableDat t(SRString("m"), SR_PERSISTENT, SRString(base.c_str()), cv.storing, cv.reading,
                     0);
        ASSERT_EQ(addColumns(t, {column("K", PV_INT32, SR_PRIMARY_KEY), column("S", PV_CHAR_PTR)}),
                  0);
        // A fixed seed repeats the same operations in each run, so a failure can be reproduced.
        std::mt19937 rng(7);
        for (int step = 0; step < 150; ++step) {
            // Only 60 keys for 150 steps makes repeated keys common, so both the success and the
            // refusal of each operation come up.
            int32_t k = static_cast<int32_t>(rng() % 60);
            // Lengths run from 0 to 39, so a change often replaces a string with a longer, shorter
            // or empty one. The letter follows the step: step 27 writes b.
            std::string s(rng() % 40, static_cast<char>('a' + step % 26));
            int op = static_cast<int>(rng() % 3);
            t.checkpoint(1, 0);
            if (op == 0) {
                pv_value_t kv = i32(k), sv = str(s.c_str());
                pv_value_t *vals[] = {&kv, &sv};
                const char *names[] = {"K", "S"};
                int rc = t.addRow(const_cast<char **>(names), vals, 2, 0, 0);
                EXPECT_EQ(rc, model.count(k) ? SR_DUPLICATE_KEY : 0);
                // The model changes only when the table accepted the change, which keeps the two
                // in step after a refusal.
                if (rc == 0) model[k] = s;
            } else if (op == 1) {
                pv_value_t sv = str(s.c_str());
                int rc = t.setFieldByKey(i32(k), SRString("S"), &sv, 0, 0);
                EXPECT_EQ(rc, model.count(k) ? 0 : SR_KEY_NOT_FOUND);
                if (rc == 0) model[k] = s;
            } else {
                unsigned at;
                // The index is valid only until the next add or delete, so it is looked up right
                // before it is used.
                if (t.rowIndexForKey(i32(k), at, 8) == 0) {
                    // The row end moves with it: the reopened table's state checks.
                    ASSERT_EQ(SRTableDat::DeleteRows(&t, &at, 1), 0);
                    model.erase(k);
                }
            }
            // Runs after refused operations and missed deletions too, since each step opened a
            // checkpoint.
            ASSERT_EQ(t.synchronize(), 0);
        }
    }
    // The first object is already destroyed here, so the contents come from the files. This
    // constructor takes no name or storage type.
    SRTableDat t(SRString(base.c_str()), cv.storing, cv.reading);
    ASSERT_EQ(t.obtainCurrentMaps(), 0);
    ASSERT_EQ(t.getNumberOfRows(), model.size());
    int row = 0;
    // std::map walks its keys in ascending order, which is also the table's row order, so row can
    // count along.
    for (auto &[k, s] : model) {
        pv_value_t kv{};
        ASSERT_EQ(t.getFieldByIndex(row, SRString("K"), &kv), 0);
        EXPECT_EQ(kv.val_int32, k);
        Read sv(PV_CHAR_PTR);
        ASSERT_EQ(t.getFieldByKey(i32(k), SRString("S"), &sv.v), 0);
        EXPECT_EQ(std::string(sv.v.ptr_char), s);
        ++row;
    }
}

// A table written by a Latin-1 program and read by a UTF-8 one: the stored
// bytes are UTF-8, and a key lookup matches whatever the caller's code set.
TEST(RowsLocale, WrittenInOneCodeSetReadInAnother) {
    TempDir dir;
    std::string base = dir.path + "/l";
    // The same word takes four bytes in Latin-1 and five in UTF-8, where the last letter is c3 a9.
    const char latin[] = "caf\xe9";
    const char utf8[] = "caf\xc3\xa9";
    {
        Converters l1("ISO-8859-1");
        SRTableDat t(SRString("l"), SR_PERSISTENT, SRString(base.c_str()), l1.storing, l1.reading,
                     0);
        ASSERT_EQ(addColumns(t, {column("K", PV_CHAR_PTR, SR_PRIMARY_KEY), column("V", PV_INT32)}),
                  0);
        ASSERT_EQ(addRow(t, {"K", "V"}, {str(latin), i32(5)}), 0);
        ASSERT_EQ(addRow(t, {"K", "V"}, {str("cafe"), i32(6)}), 0);
        unsigned at;
        EXPECT_EQ(t.rowIndexForKey(str(latin), at, 8), 0);
        // The selection's constant is converted as the stored values were,
        // and the copied rows keep their UTF-8 keys in order.
        SRTableDat *r = nullptr;
        // select hands over a new table that the caller must delete, as is done before r is used
        // again.
        ASSERT_EQ(t.select(nullptr, 0, r, "K == 'caf\xe9'"), 0);
        ASSERT_EQ(r->getNumberOfRows(), 1u);
        delete r;
        ASSERT_EQ(t.select(nullptr, 0, r, nullptr), 0);
        ASSERT_EQ(r->getNumberOfRows(), 2u);
        EXPECT_EQ(r->rowIndexForKey(str(latin), at, 8), 0);
        // In UTF-8 the accented letter starts with c3, above the 65 of a plain e, so cafe is row 0
        // and this key is row 1.
        EXPECT_EQ(at, 1u);
        delete r;
    }
    Converters u8("UTF-8");
    SRTableDat t(SRString(base.c_str()), u8.storing, u8.reading);
    ASSERT_EQ(t.obtainCurrentMaps(), 0);
    Read k(PV_CHAR_PTR);
    ASSERT_EQ(t.getFieldByIndex(1, SRString("K"), &k.v), 0);
    EXPECT_STREQ(k.v.ptr_char, utf8);
    pv_value_t v{};
    ASSERT_EQ(t.getFieldByKey(str(utf8), SRString("V"), &v), 0);
    EXPECT_EQ(v.val_int32, 5);
    // The Latin-1 bytes are not valid UTF-8, and through this converter they match no key.
    EXPECT_EQ(t.getFieldByKey(str(latin), SRString("V"), &v), SR_KEY_NOT_FOUND);
}

}  // namespace
