/*
 * Checks selections, deletion by selection and merging on SRTableDat. The Select fixture fills
 * four rows whose values are all computed from the key, so a test can name the keys an expression
 * should match. select produces a new table owned by the caller, while deleteRows changes the
 * table itself and needs a checkpoint around it. The Merge fixture holds two empty tables, which
 * each test gives columns and rows before merging source into target.
 */
#include <gtest/gtest.h>
#include <pv/SR.h>

#include <set>
#include <string>

#include "sr_test.h"
#include "table_test.h"

namespace {

using namespace sr_test;

// Rows over every kind of column the selection reads: keys 1 to 4.
struct Select : ::testing::Test {
    Converters cv;
    std::unique_ptr<SRTableDat> t = newTable(cv, "src");
    // Supplies the element names a and b, which the values themselves do not carry; selections
    // such as SD.a depend on it.
    SdDef def{{{PV_INT32, "a"}, {PV_CHAR_PTR, "b"}}};
    void SetUp() override {
        ASSERT_EQ(
            addColumns(
                *t, {column("K", PV_INT32, SR_PRIMARY_KEY), column("U", PV_UINT32),
                     column("L", PV_INT64), column("UL", PV_UINT64), column("F", PV_FLOAT32),
                     column("D", PV_FLOAT64), column("S", PV_CHAR_PTR), column("B", PV_BINARY_PTR),
                     column("H", PV_RSRC_HANDLE_PTR),
                     column("SD", PV_SD_PTR, SR_STANDARD, pv_value_t{}, def.get()),
                     column("A", PV_INT32_ARRAY), column("Z", PV_INT32, SR_STANDARD, i32(0))}),
            0);
        const char *strings[] = {"alpha", "beta", "gamma", "caf\xc3\xa9"};
        for (int k = 1; k <= 4; ++k) {
            // The binary, handle, structure and array built here are passed by pointer, so they
            // must stay alive until addRow returns.
            Binary b({static_cast<uint8_t>(k)});
            pv_resource_handle_t h{};
            h.header = 0x1;
            h.id.id1 = static_cast<uint32_t>(k);
            pv_value_t hv{};
            hv.ptr_rsrc_handle = &h;
            Sd sd(k * 10, strings[k - 1]);
            // Key k gets k elements that all equal k: key 3 stores 3, 3, 3. The length thus
            // differs from row to row.
            std::vector<int32_t> elems(static_cast<size_t>(k), k);
            IntArray a(elems);
            pv_value_t u{}, l{}, f{};
            // From key 3 on the value exceeds the signed 32-bit range, and key 4 gives 4000000000,
            // which still fits unsigned.
            u.val_uint32 = static_cast<uint32_t>(k) * 1000000000u;
            // Each value lies beyond 32 bits and is negative: key 3 gives -30000000000.
            l.val_int64 = -static_cast<int64_t>(k) * 10000000000ll;
            f.val_float32 = static_cast<float>(k) + 0.5f;
            // UL is the key shifted by 40 bits, so key 2 stores 2199023255552. Z is 1 for odd keys
            // and 0 for even ones, which later serves as a zero divisor.
            ASSERT_EQ(
                addRow(*t, {"K", "U", "L", "UL", "F", "D", "S", "B", "H", "SD", "A", "Z"},
                       {i32(k), u, l, u64(static_cast<uint64_t>(k) << 40), f, f64(k * 0.25),
                        str(strings[k - 1]), b.value(), hv, sd.value(), a.value(), i32(k % 2)}),
                0);
        }
    }
    // Collects the K values of a result. The set drops the row order, so tests compare only which
    // rows were chosen.
    std::set<int32_t> keys(SRTableDat *r) {
        std::set<int32_t> out;
        for (uint32_t i = 0; i < r->getNumberOfRows(); ++i) {
            pv_value_t v{};
            EXPECT_EQ(r->getFieldByIndex(static_cast<int>(i), SRString("K"), &v), 0);
            out.insert(v.val_int32);
        }
        return out;
    }
    std::set<int32_t> selected(const char *selection) {
        SRTableDat *r = nullptr;
        int rc = t->select(nullptr, 0, r, selection);
        EXPECT_EQ(rc, 0) << selection;
        // No row has the key -999, so a failed selection cannot pass for an expected result, not
        // even an empty one.
        if (rc) return {-999};
        std::set<int32_t> out = keys(r);
        delete r;
        return out;
    }
};

TEST_F(Select, ExpressionsOverEveryColumnType) {
    // Most expressions split the four rows by one column. U >= 3000000000 needs an unsigned
    // comparison and matches keys 3 and 4. Binaries and handles are compared as hexadecimal text:
    // the handle of key 4 has 0x4 as its third word. The pattern a$ matches alpha, beta and gamma,
    // but not the fourth string.
    struct Case {
        const char *selection;
        std::set<int32_t> keys;
    } cases[] = {
        {"K > 2", {3, 4}},
        {"U >= 3000000000", {3, 4}},
        {"L < -25000000000", {3, 4}},
        {"UL == 2199023255552", {2}},
        {"F > 2.0", {2, 3, 4}},
        {"D <= 0.5", {1, 2}},
        {"S == 'beta'", {2}},
        {"S =~ 'a$'", {1, 2, 3}},
        {"B == '0x03'", {3}},
        {"H == '0x1 0x0 0x4 0x0 0x0 0x0'", {4}},
        {"SD.a == 20", {2}},
        {"SD.b == 'gamma'", {3}},
        {"A[0] == 2", {2}},
        {"RowChangeCounter > 0", {1, 2, 3, 4}},
        {"Z == 1 && K != 3", {1}},
        // The selection is converted with the storing converter.
        {"S == 'caf\xc3\xa9'", {4}},
    };
    for (auto &c : cases) EXPECT_EQ(selected(c.selection), c.keys) << c.selection;
}

// An index past the end of one row's array drops that row instead of failing the scan. A[2] exists
// for keys 3 and 4 only, where it is 3 and 4.
TEST_F(Select, RowDependentFailuresSkipTheRow) {
    // Rows 1 and 2 have fewer than three elements.
    EXPECT_EQ(selected("A[2] == 3 || A[2] == 4"), (std::set<int32_t>{3, 4}));
}

TEST_F(Select, NoMatchAndFailures) {
    EXPECT_EQ(selected("K > 100"), std::set<int32_t>{});
    // A non-null start value shows that a failed select resets the pointer to null.
    SRTableDat *r = reinterpret_cast<SRTableDat *>(1);
    int rc = t->select(nullptr, 0, r, "Nope > 1");
    EXPECT_LT(rc, 0);
    // An expression error is returned as its own code with the top bit set, which makes the result
    // negative as an int and keeps it apart from the SR codes.
    EXPECT_EQ(static_cast<uint32_t>(rc), 0x80000000u | CU_EXPR_ENAME);
    EXPECT_EQ(r, nullptr);
    // A division by zero concerns the expression: the scan fails.
    rc = t->select(nullptr, 0, r, "K / Z > 1");
    EXPECT_EQ(static_cast<uint32_t>(rc), 0x80000000u | CU_EXPR_EDIVZERO);
    EXPECT_EQ(r, nullptr);
    t->checkpoint(1, 0);
    // Row 1 divides by 1 and gives no match; row 2 has Z = 0 and stops the scan. The count below
    // shows that no row was deleted.
    EXPECT_EQ(static_cast<uint32_t>(t->deleteRows("K / Z > 1")), 0x80000000u | CU_EXPR_EDIVZERO);
    t->synchronize();
    EXPECT_EQ(t->getNumberOfRows(), 4u);
}

TEST_F(Select, CopyOfTheWholeTable) {
    SRTableDat *r = nullptr;
    ASSERT_EQ(t->select(nullptr, 0, r, nullptr), 0);
    std::unique_ptr<SRTableDat> owned(r);
    // The result of a selection has an empty name, although the source is called src.
    EXPECT_STREQ(r->getName(), "");
    EXPECT_EQ(r->getNumberOfColumns(), t->getNumberOfColumns());
    // The copy's table counter is one above the source's, while the rows keep their own counters,
    // as compared in the loop.
    EXPECT_EQ(r->state().tableChangeCounter(), t->state().tableChangeCounter() + 1);
    EXPECT_EQ(r->getStorage(), SR_TRANSIENT);
    for (int row = 0; row < 4; ++row) {
        pv_value_t a{}, b{};
        ASSERT_EQ(t->getFieldByIndex(row, SRString("RowChangeCounter"), &a), 0);
        ASSERT_EQ(r->getFieldByIndex(row, SRString("RowChangeCounter"), &b), 0);
        EXPECT_EQ(a.val_uint64, b.val_uint64);
        Read s(PV_CHAR_PTR), sd(PV_SD_PTR);
        ASSERT_EQ(r->getFieldByIndex(row, SRString("S"), &s.v), 0);
        ASSERT_EQ(r->getFieldByIndex(row, SRString("SD"), &sd.v), 0);
        EXPECT_EQ(sd.v.ptr_sd->elements[0].value.val_int32, (row + 1) * 10);
        // Both columns were filled from the same string in SetUp, so the copy is checked without
        // repeating the list.
        EXPECT_STREQ(s.v.ptr_char, sd.v.ptr_sd->elements[1].value.ptr_char);
    }
    // The copy's selection still reaches the structured elements by name.
    SRTableDat *again = nullptr;
    ASSERT_EQ(r->select(nullptr, 0, again, "SD.a == 30"), 0);
    EXPECT_EQ(keys(again), std::set<int32_t>{3});
    delete again;
}

TEST_F(Select, ChosenColumns) {
    const char *names[] = {"S", "RowChangeCounter"};
    SRTableDat *r = nullptr;
    ASSERT_EQ(t->select(const_cast<char **>(names), 2, r, "K == 2"), 0);
    std::unique_ptr<SRTableDat> owned(r);
    // The counter and the key are in the result whether named or not: counter at 0, K at 1, S at
    // 2. Naming the counter, or K as below, adds no second column.
    ASSERT_EQ(r->getNumberOfColumns(), 3u);
    EXPECT_EQ(r->columnIndexByName("K"), 1);
    EXPECT_EQ(r->columnIndexByName("S"), 2);
    EXPECT_EQ(r->state().keyColumnIndex(), 1u);
    EXPECT_EQ(keys(r), std::set<int32_t>{2});
    const char *withKey[] = {"K", "S"};
    SRTableDat *k = nullptr;
    ASSERT_EQ(t->select(const_cast<char **>(withKey), 2, k, nullptr), 0);
    EXPECT_EQ(k->getNumberOfColumns(), 3u);
    delete k;
    // A repeated name is refused with the same code as an unknown one.
    const char *twice[] = {"S", "S"}, *unknown[] = {"S", "nope"};
    SRTableDat *x = reinterpret_cast<SRTableDat *>(1);
    EXPECT_EQ(t->select(const_cast<char **>(twice), 2, x, nullptr), SR_NO_COLUMN);
    EXPECT_EQ(x, nullptr);
    EXPECT_EQ(t->select(const_cast<char **>(unknown), 2, x, nullptr), SR_NO_COLUMN);
}

TEST_F(Select, DeleteRowsBySelection) {
    t->checkpoint(1, 0);
    // A selection that matches nothing is a success, unlike the deletion from an empty table at
    // the end of this test.
    EXPECT_EQ(t->deleteRows("K > 100"), 0);
    EXPECT_EQ(t->getNumberOfRows(), 4u);
    EXPECT_EQ(t->deleteRows("Z == 1"), 0);
    ASSERT_EQ(t->synchronize(), 0);
    EXPECT_EQ(keys(t.get()), (std::set<int32_t>{2, 4}));
    // The end of the row data moves back with the deletion: two rows of 13 columns at 8 bytes each
    // make 208. The 13 are the twelve added columns and the counter.
    EXPECT_EQ(t->state().newRowOffset(), 2u * t->getNumberOfColumns() * 8);
    t->checkpoint(1, 0);
    // A null selection stands for every row.
    EXPECT_EQ(t->deleteRows(nullptr), 0);
    EXPECT_EQ(t->getNumberOfRows(), 0u);
    EXPECT_EQ(t->deleteRows(nullptr), SR_NO_DATA);
    t->synchronize();
}

// Merging reads source and changes target, so it is target that needs the checkpoint.
struct Merge : ::testing::Test {
    Converters cv;
    std::unique_ptr<SRTableDat> source = newTable(cv, "source");
    std::unique_ptr<SRTableDat> target = newTable(cv, "target");
    std::string text(SRTableDat &t, int32_t key, const char *name) {
        Read r(PV_CHAR_PTR);
        EXPECT_EQ(t.getFieldByKey(i32(key), SRString(name), &r.v), 0);
        // The returned string is built before r goes out of scope and frees the field. A null
        // field gets a visible marker, because std::string cannot be made from a null pointer.
        return r.v.ptr_char ? r.v.ptr_char : "<null>";
    }
    uint64_t counter(SRTableDat &t, int32_t key) {
        pv_value_t v{};
        EXPECT_EQ(t.getFieldByKey(i32(key), SRString("RowChangeCounter"), &v), 0);
        return v.val_uint64;
    }
};

TEST_F(Merge, RowsAndNewColumns) {
    ASSERT_EQ(addColumns(*source, {column("K", PV_INT32, SR_PRIMARY_KEY), column("A", PV_CHAR_PTR),
                                   column("B", PV_CHAR_PTR, SR_STANDARD, str("bdef"))}),
              0);
    ASSERT_EQ(
        addColumns(*target, {column("K", PV_INT32, SR_PRIMARY_KEY), column("A", PV_CHAR_PTR)}), 0);
    // Key 1 is in both tables, key 2 only in source and key 3 only in target, which covers an
    // update, an add and an untouched row.
    ASSERT_EQ(addRow(*source, {"K", "A", "B"}, {i32(1), str("x"), str("b1")}), 0);
    ASSERT_EQ(addRow(*source, {"K", "A"}, {i32(2), str("y")}), 0);
    ASSERT_EQ(addRow(*target, {"K", "A"}, {i32(1), str("z")}), 0);
    ASSERT_EQ(addRow(*target, {"K", "A"}, {i32(3), str("w")}), 0);
    // Counters beyond 32 bits are kept whole.
    source->setTableChangeCounter(0x100000005ull);
    target->checkpoint(1, 0);
    ASSERT_EQ(source->mergeTable(target.get()), 0);
    ASSERT_EQ(target->synchronize(), 0);
    uint64_t targetCounter = target->state().tableChangeCounter();
    EXPECT_EQ(target->getNumberOfRows(), 3u);
    EXPECT_EQ(text(*target, 1, "A"), "x");
    // The updated row takes the counter of the source table, while the added row 2 takes that of
    // the target.
    EXPECT_EQ(counter(*target, 1), 0x100000005ull);
    EXPECT_EQ(text(*target, 2, "A"), "y");
    EXPECT_EQ(counter(*target, 2), targetCounter);
    EXPECT_EQ(text(*target, 1, "B"), "b1");
    EXPECT_EQ(text(*target, 2, "B"), "bdef");
    EXPECT_EQ(text(*target, 3, "B"), "bdef");  // target rows keep the new column's default
    EXPECT_EQ(text(*target, 3, "A"), "w");
}

TEST_F(Merge, Refusals) {
    ASSERT_EQ(
        addColumns(*source, {column("K", PV_INT32, SR_PRIMARY_KEY), column("A", PV_CHAR_PTR)}), 0);
    ASSERT_EQ(addColumns(*target, {column("K", PV_INT32, SR_PRIMARY_KEY), column("A", PV_INT32)}),
              0);
    ASSERT_EQ(addRow(*target, {"K", "A"}, {i32(1), i32(1)}), 0);
    target->checkpoint(1, 0);
    // Both tables have a column A, but one holds strings and the other integers, so the merge is
    // refused and target keeps its row.
    EXPECT_EQ(source->mergeTable(target.get()), SR_DUPLICATE_COLUMN);
    target->synchronize();
    EXPECT_EQ(target->getNumberOfRows(), 1u);
    auto other = newTable(cv, "other");
    ASSERT_EQ(addColumns(*other, {column("J", PV_INT32, SR_PRIMARY_KEY)}), 0);
    other->checkpoint(1, 0);
    // The key columns have different names, J and K, so rows could not be matched.
    EXPECT_EQ(source->mergeTable(other.get()), SR_INVALID_COLUMN);
    other->synchronize();
}

}  // namespace
