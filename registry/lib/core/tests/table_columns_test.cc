/*
 * Exercises the column operations of a table: adding, deleting and renaming columns, changing
 * defaults and reading metadata. Each test starts from a new table that already holds the system
 * column RowChangeCounter at index 0, so user columns start at index 1. Changes made directly on
 * the table stand between checkpoint() and synchronize(), and the results are then read back by
 * row and column name or from the state counters. Refused calls are checked for their return code,
 * and in the delete test also for leaving columns and values as they were.
 */
#include <gtest/gtest.h>
#include <pv/SR.h>

#include <string>

#include "sr_test.h"
#include "table_test.h"

namespace {

using namespace sr_test;
using namespace sr_format;

// The converters are declared before the table because the table is built with them; members are
// destroyed in reverse order, so they also outlive it.
struct Columns : ::testing::Test {
    Converters cv;
    std::unique_ptr<SRTableDat> t = newTable(cv);
    std::string field(int row, const char *name) {
        Read r(PV_CHAR_PTR);
        EXPECT_EQ(t->getFieldByIndex(row, SRString(name), &r.v), 0);
        // A null pointer turns into visible text, since building a std::string from null is
        // undefined.
        return r.v.ptr_char ? r.v.ptr_char : "<null>";
    }
    // The value is zeroed first, so a failed read reports 0 instead of indeterminate bytes.
    int32_t number(int row, const char *name) {
        pv_value_t v{};
        EXPECT_EQ(t->getFieldByIndex(row, SRString(name), &v), 0);
        return v.val_int32;
    }
};

TEST_F(Columns, NameRules) {
    // One letter plus 254 or 255 more puts the two names on either side of the 255-character
    // limit.
    std::string n255 = "a" + std::string(254, 'b'), n256 = "a" + std::string(255, 'b');
    for (const char *ok : {"a", "a_1", n255.c_str()}) EXPECT_TRUE(isValidColumnName(ok)) << ok;
    for (const char *bad : {"", "1a", "a b", "a-b", "_a", n256.c_str()})
        EXPECT_FALSE(isValidColumnName(bad)) << bad;
    // A valid key column comes first, so the refusal can only be due to the name with the blank.
    EXPECT_EQ(addColumns(*t, {column("K", PV_INT32, SR_PRIMARY_KEY), column("a b", PV_INT32)}),
              SR_INVALID_COLUMN);
}

// All cases but the first include a primary key, so that a missing key does not hide the refusal
// under test. The cases cover structured data without a definition, an unknown or system
// qualifier, a reserved name, a repeated name, key types that are not accepted, a second key and
// unknown type numbers.
TEST_F(Columns, AddRefusals) {
    SdDef def({{PV_INT32, "x"}});
    struct Case {
        std::vector<sr_column_struct_t> cols;
        int rc;
    } cases[] = {
        {{column("A", PV_INT32)}, SR_KEY_EXPECTED},
        {{column("K", PV_INT32, SR_PRIMARY_KEY), column("S", PV_SD_PTR)}, SR_INVALID_COLUMN},
        {{column("K", PV_INT32, SR_PRIMARY_KEY), column("Q", PV_INT32, SR_UNKNOWN_QUALIFIER)},
         SR_INVALID_COLUMN},
        {{column("K", PV_INT32, SR_PRIMARY_KEY), column("Y", PV_INT32, SR_SYSTEM)},
         SR_INVALID_COLUMN},
        {{column("K", PV_INT32, SR_PRIMARY_KEY), column("RowChangeCounter", PV_UINT64)},
         SR_INVALID_COLUMN},
        {{column("K", PV_INT32, SR_PRIMARY_KEY), column("K", PV_INT32)}, SR_DUPLICATE_COLUMN},
        {{column("K", PV_SD_PTR, SR_PRIMARY_KEY, pv_value_t{}, def.get())}, SR_INVALID_COLUMN},
        // A key without an order would let equal keys in.
        {{column("K", PV_INT32_ARRAY, SR_PRIMARY_KEY)}, SR_INVALID_COLUMN},
        {{column("K", PV_INT32, SR_PRIMARY_KEY), column("L", PV_INT32, SR_PRIMARY_KEY)},
         SR_DUPLICATE_KEY},
        {{column("K", PV_UNKNOWN, SR_PRIMARY_KEY)}, 35},
        {{column("K", static_cast<pv_data_type_t>(23), SR_PRIMARY_KEY)}, 35},
    };
    for (auto &c : cases) {
        // Every case gets its own table, so columns from one case cannot cause a duplicate or a
        // second key in the next.
        auto fresh = newTable(cv);
        EXPECT_EQ(addColumns(*fresh, c.cols), c.rc) << c.cols.back().name;
    }
    t->checkpoint(1, 0);
    // A null list with a count of 1 and a valid list with a count of 0 are told apart by their
    // codes.
    EXPECT_EQ(t->addColumns(nullptr, 1, 1), SR_NULL_POINTER);
    sr_column_struct_t one = column("K", PV_INT32, SR_PRIMARY_KEY);
    EXPECT_EQ(t->addColumns(&one, 0, 1), SR_NO_COLUMN);
    t->synchronize();
}

TEST_F(Columns, AddingAColumnWidensEveryRow) {
    ASSERT_EQ(addColumns(*t, {column("K", PV_INT32, SR_PRIMARY_KEY)}), 0);
    for (int k = 1; k <= 3; ++k) ASSERT_EQ(addRow(*t, {"K"}, {i32(k)}), 0);
    uint32_t before = t->state().newRowOffset();
    ASSERT_EQ(addColumns(*t, {column("S", PV_CHAR_PTR, SR_STANDARD, str("x"))}), 0);
    // Three rows each gain one 8-byte slot, so the row area grows by 3 * 8 = 24 bytes.
    EXPECT_EQ(t->state().newRowOffset(), before + 24);
    EXPECT_EQ(t->getNumberOfColumns(), 3u);
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(number(r, "K"), r + 1);
        EXPECT_EQ(field(r, "S"), "x");
    }
    // Each row has its own entry.
    SRTableDat::RowRecord a(t.get(), 0), b(t.get(), 24);
    // The default x is stored once per row: if two rows shared an entry, overwriting the text in
    // place for one would change the other. With three columns a row takes 24 bytes, which is why
    // the second record starts at offset 24.
    EXPECT_NE(a.valueAsOffset(2), b.valueAsOffset(2));
    // A second key column changes nothing before it.
    EXPECT_EQ(addColumns(*t, {column("L", PV_INT32, SR_PRIMARY_KEY)}), SR_DUPLICATE_KEY);
}

// The last argument of addColumns decides whether the columns are treated as user columns. With 0
// the system qualifier passes and the call gets as far as the duplicate check; with 1 the same
// column is refused as invalid.
TEST_F(Columns, SystemColumnOnlyFromInitialisation) {
    sr_column_struct_t c = column("RowChangeCounter", PV_UINT64, SR_SYSTEM);
    auto fresh = newTable(cv);
    fresh->checkpoint(1, 0);
    // Not a user column: accepted as a name, refused as a duplicate.
    EXPECT_EQ(fresh->addColumns(&c, 1, 0), SR_DUPLICATE_COLUMN);
    sr_column_struct_t user[] = {column("K", PV_INT32, SR_PRIMARY_KEY), c};
    EXPECT_EQ(fresh->addColumns(user, 2, 1), SR_INVALID_COLUMN);
    fresh->synchronize();
}

TEST_F(Columns, DeleteColumnsCompactsRows) {
    ASSERT_EQ(addColumns(*t, {column("A", PV_CHAR_PTR), column("B", PV_INT32),
                              column("K", PV_INT32, SR_PRIMARY_KEY), column("C", PV_CHAR_PTR)}),
              0);
    for (int k = 0; k < 3; ++k) {
        std::string a = "a" + std::to_string(k), c = "c" + std::to_string(k);
        ASSERT_EQ(
            addRow(*t, {"A", "B", "K", "C"}, {str(a.c_str()), i32(10 + k), i32(k), str(c.c_str())}),
            0);
    }
    // The order is RowChangeCounter, A, B, K, C, so the key is at index 3. Removing A and B, which
    // stand before it, must move the key index down to 1, or key lookups would read another
    // column.
    EXPECT_EQ(t->state().keyColumnIndex(), 3u);
    uint32_t unusedBefore = t->state().variableUnusedBytes();
    uint32_t totalBefore = t->state().variableTotalBytes();
    const char *gone[] = {"A", "B"};
    t->checkpoint(1, 0);
    ASSERT_EQ(t->deleteColumns(const_cast<char **>(gone), 2), 0);
    t->synchronize();
    EXPECT_EQ(t->getNumberOfColumns(), 3u);
    EXPECT_EQ(t->state().keyColumnIndex(), 1u);
    // Three rows of three 8-byte slots remain, 72 bytes, and three column records of 280 bytes,
    // 840.
    EXPECT_EQ(t->state().newRowOffset(), 3u * 3 * 8);
    EXPECT_EQ(t->state().newColumnOffset(), 3u * 280);
    // The dropped entries are counted unused, or compacted away.
    EXPECT_TRUE(t->state().variableUnusedBytes() > unusedBefore ||
                t->state().variableTotalBytes() < totalBefore);
    // K and C have both moved to new slots; reading each row by name shows that the slots and the
    // column records moved together.
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(number(r, "K"), r);
        EXPECT_EQ(field(r, "C"), "c" + std::to_string(r));
    }
    EXPECT_EQ(t->columnIndexByName("A"), -1);
}

TEST_F(Columns, DeleteRefusalsChangeNothing) {
    ASSERT_EQ(addColumns(*t, {column("K", PV_INT32, SR_PRIMARY_KEY), column("A", PV_INT32)}), 0);
    ASSERT_EQ(addRow(*t, {"K", "A"}, {i32(1), i32(2)}), 0);
    // Each pair holds one reason to refuse: the system column, the key, an unknown name and a name
    // given twice. In the third pair the valid A comes first, so the whole list has to be checked
    // before anything is removed.
    const char *lists[][2] = {{"RowChangeCounter", "A"}, {"K", "A"}, {"A", "nope"}, {"A", "A"}};
    for (auto &l : lists) {
        t->checkpoint(1, 0);
        EXPECT_EQ(t->deleteColumns(const_cast<char **>(l), 2), SR_INVALID_COLUMN) << l[0] << l[1];
        t->synchronize();
        EXPECT_EQ(t->getNumberOfColumns(), 3u);
        // A still reads 2, so neither the column nor its value was touched by the refused call.
        EXPECT_EQ(number(0, "A"), 2);
    }
    t->checkpoint(1, 0);
    EXPECT_EQ(t->deleteColumns(nullptr, 1), SR_NULL_POINTER);
    EXPECT_EQ(t->deleteColumns(const_cast<char **>(lists[0]), 0), SR_NO_COLUMN);
    t->synchronize();
}

// A rename is refused when the new name is taken, when the column is the system or key column,
// when the column does not exist and when the name has 256 characters. Defaults of the system and
// key columns cannot be changed either.
TEST_F(Columns, RenameAndDefaults) {
    ASSERT_EQ(addColumns(*t, {column("K", PV_INT32, SR_PRIMARY_KEY),
                              column("A", PV_INT32, SR_STANDARD, i32(1)),
                              column("B", PV_CHAR_PTR, SR_STANDARD, str("b"))}),
              0);
    ASSERT_EQ(addRow(*t, {"K"}, {i32(1)}), 0);
    t->checkpoint(1, 0);
    EXPECT_EQ(t->changeColumnName("A", "B"), SR_ILLEGAL_OPERATION);
    EXPECT_EQ(t->changeColumnName("RowChangeCounter", "X"), SR_ILLEGAL_OPERATION);
    EXPECT_EQ(t->changeColumnName("K", "X"), SR_ILLEGAL_OPERATION);
    EXPECT_EQ(t->changeColumnName("nope", "X"), SR_NO_COLUMN);
    std::string longName(256, 'z');
    EXPECT_EQ(t->changeColumnName("A", longName.c_str()), SR_INVALID_COLUMN);
    EXPECT_EQ(t->changeColumnName("A", "A2"), 0);
    EXPECT_EQ(t->setColumnDefaultValue("K", i32(5)), SR_ILLEGAL_OPERATION);
    EXPECT_EQ(t->setColumnDefaultValue("RowChangeCounter", u64(5)), SR_ILLEGAL_OPERATION);
    EXPECT_EQ(t->setColumnDefaultValue("nope", i32(5)), SR_NO_COLUMN);
    EXPECT_EQ(t->setColumnDefaultValue("B", str("new default")), 0);
    t->synchronize();
    // The renamed column still gives the default 1 that the row received under the old name.
    EXPECT_EQ(number(0, "A2"), 1);
    EXPECT_EQ(field(0, "B"), "b");  // existing rows keep their values
    // A row added after the change takes the new default.
    ASSERT_EQ(addRow(*t, {"K"}, {i32(2)}), 0);
    EXPECT_EQ(field(1, "B"), "new default");
}

TEST_F(Columns, Metadata) {
    SdDef def({{PV_INT32, "first"}, {PV_CHAR_PTR, "second"}});
    Sd sd(1, "s");
    ASSERT_EQ(addColumns(*t, {column("K", PV_INT32, SR_PRIMARY_KEY),
                              column("D", PV_SD_PTR, SR_STANDARD, sd.value(), def.get())}),
              0);
    sr_table_metadata_t *m = nullptr;
    EXPECT_EQ(t->getTableMetadata(0, nullptr), SR_NULL_POINTER);
    ASSERT_EQ(t->getTableMetadata(0, &m), 0);
    EXPECT_STREQ(m->name, "t");
    EXPECT_EQ(m->number_of_columns, 3u);
    EXPECT_EQ(m->column_definitions, nullptr);
    // The first result is released before m is overwritten by the next call; its pointer would
    // otherwise be lost.
    SRTableDat::FreeTableMetadata(m);
    // A nonzero first argument asks for the column definitions as well; with 0 that pointer stays
    // null.
    ASSERT_EQ(t->getTableMetadata(1, &m), 0);
    ASSERT_NE(m->column_definitions, nullptr);
    EXPECT_EQ(m->table_change_counter, t->state().tableChangeCounter());
    // Index 2 is D, after RowChangeCounter and K. Its definition must come back with both field
    // names and types, while K, which has no structure, has a null definition.
    sr_column_t &d = m->column_definitions[2];
    EXPECT_STREQ(d.name, "D");
    EXPECT_EQ(d.type, PV_SD_PTR);
    ASSERT_NE(d.sd_defn, nullptr);
    ASSERT_EQ(d.sd_defn->number_of_fields, 2u);
    EXPECT_STREQ(d.sd_defn->fields[0].name, "first");
    EXPECT_EQ(d.sd_defn->fields[1].type, PV_CHAR_PTR);
    EXPECT_STREQ(d.sd_defn->fields[1].name, "second");
    EXPECT_EQ(m->column_definitions[1].sd_defn, nullptr);
    EXPECT_EQ(m->column_definitions[0].qualifier, SR_SYSTEM);
    EXPECT_EQ(d.default_value.ptr_sd->elements[0].value.val_int32, 1);
    SRTableDat::FreeTableMetadata(m);
}

}  // namespace
