/*
 * Tests the flat image of a table, the compaction of its variable-length data, and its text dump.
 * Sizeof gives the length of the image, Flatten fills a buffer of that length, and Unflatten loads
 * it into another table, which may be backed by files. Most tests share a fixture table of five
 * rows. The object returned by state() is a view: counters read or set through it are those of the
 * live table, even after later changes.
 */
#include <gtest/gtest.h>
#include <pv/SR.h>

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "sr_test.h"
#include "table_test.h"

namespace {

using namespace sr_test;
using namespace sr_format;

// The table has three columns, not two: a new table already holds RowChangeCounter as column 0, so
// K is column 1 and S is column 2.
struct Flat : ::testing::Test {
    Converters cv;
    std::unique_ptr<SRTableDat> t = newTable(cv, "flat");
    void SetUp() override {
        ASSERT_EQ(addColumns(*t, {column("K", PV_INT32, SR_PRIMARY_KEY), column("S", PV_CHAR_PTR)}),
                  0);
        for (int k = 0; k < 5; ++k) {
            std::string s = "value " + std::to_string(k);
            ASSERT_EQ(addRow(*t, {"K", "S"}, {i32(k), str(s.c_str())}), 0);
        }
    }
    std::string text(SRTableDat &table, int row) {
        Read r(PV_CHAR_PTR);
        EXPECT_EQ(table.getFieldByIndex(row, SRString("S"), &r.v), 0);
        // A null string becomes readable text, as building a std::string from a null pointer is
        // undefined. The characters are copied into the result before r goes out of scope.
        return r.v.ptr_char ? r.v.ptr_char : "<null>";
    }
    std::vector<char> flatten(SRTableDat &table) {
        std::vector<char> b(SRTableDat::Sizeof(&table));
        // Flatten returns the position after the last byte written, so this check ties it to the
        // size that Sizeof promised.
        EXPECT_EQ(SRTableDat::Flatten(&table, b.data()), b.data() + b.size());
        return b;
    }
};

TEST_F(Flat, RoundTripKeepsEverything) {
    std::vector<char> b = flatten(*t);
    uint32_t head[4];
    std::memcpy(head, b.data(), 16);
    // The image opens with four 32-bit byte counts: 355 for the state, 3 * 280 = 840 for the
    // columns, 5 * 3 * 8 = 120 for the row slots, then the variable data.
    EXPECT_EQ(head[0], 355u);
    EXPECT_EQ(head[1], 3u * 280);
    EXPECT_EQ(head[2], 5u * 3 * 8);
    EXPECT_EQ(head[3], t->state().variableTotalBytes());
    TempDir dir;
    std::string base = dir.path + "/copy";
    // This target is persistent, so the load has to be committed to files, which the reopened
    // table below reads back.
    SRTableDat target(SRString("other"), SR_PERSISTENT, SRString(base.c_str()), cv.storing,
                      cv.reading, 0);
    EXPECT_EQ(SRTableDat::Unflatten(&target, b.data(), nullptr), b.data() + b.size());
    EXPECT_STREQ(target.getName(), "flat");
    EXPECT_EQ(target.state().tableChangeCounter(), t->state().tableChangeCounter());
    ASSERT_EQ(target.getNumberOfRows(), 5u);
    for (int r = 0; r < 5; ++r) EXPECT_EQ(text(target, r), "value " + std::to_string(r));
    // The committed copy reopens from its files.
    SRTableDat reopened(SRString(base.c_str()), cv.storing, cv.reading);
    ASSERT_EQ(reopened.obtainCurrentMaps(), 0);
    EXPECT_EQ(text(reopened, 4), "value 4");
    auto named = newTable(cv, "named");
    char name[] = "given";
    // A name passed here replaces the one in the image; the null passed earlier kept "flat".
    SRTableDat::Unflatten(named.get(), b.data(), name);
    EXPECT_STREQ(named->getName(), "given");
    EXPECT_EQ(text(*named, 2), "value 2");
}

TEST_F(Flat, LongestNameStaysTerminated) {
    std::string n255(255, 'x');
    t->setName(n255.c_str());
    std::vector<char> b = flatten(*t);
    auto target = newTable(cv, "");
    // Leave a non-zero byte where the copied name ends.
    std::string junk(255, 'j');
    target->state().tableName(junk.c_str());
    uint8_t j = 'j';
    ptrdiff_t d;
    // Offset 355 is the first byte after the 355 state bytes held in the image. Unless Unflatten
    // ends the name itself, this j would follow the 255 x characters and the comparison would
    // fail.
    target->maps()->stateMap()->set(355, &j, 1, d, 0, 0);
    SRTableDat::Unflatten(target.get(), b.data(), nullptr);
    EXPECT_EQ(std::string(target->getName()), n255);
}

TEST_F(Flat, UnflattenRefusesWhatIsNotATable) {
    std::vector<char> b = flatten(*t);
    // The first count must be the state size, 355. With 100 there, Unflatten returns null and
    // leaves the target's name alone.
    uint32_t wrong = 100;
    std::memcpy(b.data(), &wrong, 4);
    auto target = newTable(cv, "kept");
    EXPECT_EQ(SRTableDat::Unflatten(target.get(), b.data(), nullptr), nullptr);
    EXPECT_STREQ(target->getName(), "kept");
}

TEST_F(Flat, ReorganisationThreshold) {
    SRTableDat::TableState st = t->state();
    // One abandoned entry: row 0's value moves to a longer one.
    pv_value_t longer = str("value 0, now somewhat longer");
    t->checkpoint(1, 0);
    ASSERT_EQ(t->setFieldByIndex(0, SRString("S"), &longer, 0, 0), 0);
    t->synchronize();
    uint32_t total = st.variableTotalBytes();
    // The live size is taken while the unused counter is still true; the lines below overwrite
    // that counter to steer the threshold.
    uint32_t live = total - st.variableUnusedBytes();
    t->checkpoint(1, 0);
    // Compaction starts when the unused bytes reach half the total. With a total of 400, 199
    // changes nothing and 200 starts the pass.
    st.variableUnusedBytes(total / 2 - 1);
    SRTableDat::ReorganizeIfNecessary(t.get());
    EXPECT_EQ(st.variableTotalBytes(), total);
    // Claim half unused: the pass keeps only what the slots refer to.
    st.variableUnusedBytes(total / 2);
    SRTableDat::ReorganizeIfNecessary(t.get());
    t->synchronize();
    // Nothing is left unused, and every live byte is kept.
    EXPECT_LT(st.variableTotalBytes(), total);
    EXPECT_EQ(st.variableUnusedBytes(), 0u);
    EXPECT_EQ(st.variableTotalBytes() - st.variableUnusedBytes(), live);
    EXPECT_EQ(text(*t, 0), longer.ptr_char);
    for (int r = 1; r < 5; ++r) EXPECT_EQ(text(*t, r), "value " + std::to_string(r));
    // The definitions of every column survive, fixed types included.
    for (uint32_t c = 0; c < 3; ++c) {
        // Column records lie 280 bytes apart, so c = 2 starts at 560. Each record refers to an
        // entry in the variable data by offset, and that offset must still lead to the entry after
        // the pass has moved it.
        SRTableDat::ColumnRecord col(t.get(), c * kColumnRecordBytes);
        EXPECT_EQ(t->entryLength(col.aggregateInfoAsOffset()), 8u);
    }
    SRTableDat *copy = nullptr;
    ASSERT_EQ(t->select(nullptr, 0, copy, "S == 'value 3'"), 0);
    EXPECT_EQ(copy->getNumberOfRows(), 1u);
    // The selected table belongs to the caller.
    delete copy;
}

TEST_F(Flat, ChangesTriggerCompactionOnlyOutsideScopes) {
    // The limit is 160 bytes. The loop below replaces strings of 200 to 380 characters, about
    // 5,500 in total, so only a compaction can bring the counter under it.
    auto reorganised = [&] { return t->state().variableUnusedBytes() < 8u * 20; };
    t->checkpoint(1, 0);
    {
        SRTableDat::TableReorganizationControl hold(t.get());
        for (int i = 0; i < 20; ++i) {
            // Each string is 10 characters longer than the one before, so it does not fit the old
            // entry and leaves that entry unused.
            std::string s(200 + i * 10, 'a');
            pv_value_t v = str(s.c_str());
            ASSERT_EQ(t->setFieldByIndex(0, SRString("S"), &v, 0, 0), 0);
        }
        EXPECT_FALSE(reorganised());
        // An inner scope (a row added during a merge) keeps the outer hold.
        { SRTableDat::TableReorganizationControl inner(t.get()); }
        EXPECT_FALSE(reorganised());
        // A non-zero result makes the end of the scope skip compaction. The next scope leaves
        // result alone, and its end does compact.
        hold.result = 1;
    }
    EXPECT_FALSE(reorganised());
    {
        SRTableDat::TableReorganizationControl hold(t.get());
        EXPECT_FALSE(reorganised());
    }
    EXPECT_TRUE(reorganised());
    t->synchronize();
    auto empty = newTable(cv);
    SRTableDat::TableState st = empty->state();
    // With both counters at 0, the unused bytes equal half the total, so the threshold alone would
    // let the pass run on a table with no data.
    st.variableTotalBytes(0);
    st.variableUnusedBytes(0);
    SRTableDat::ReorganizeIfNecessary(empty.get());
    EXPECT_EQ(st.variableTotalBytes(), 0u);
}

TEST_F(Flat, Dump) {
    std::ostringstream out;
    auto empty = newTable(cv, "e");
    ASSERT_EQ(empty->dump(out), 0);
    EXPECT_EQ(out.str(),
              "Name(e)\nTotalRows(0)\nTotalColumns(1)\nChangeCounter(0)\n\nColumn Metadata:\n\n"
              "Column(0) :\n  name          : RowChangeCounter\n  type          : PV_UINT64\n"
              "  qualifier     : SR_SYSTEM\n  sd_defn       : \n  default_value : 0\n"
              "\nFields by row:\n\n");
    std::ostringstream rows;
    ASSERT_EQ(t->dump(rows), 0);
    EXPECT_NE(rows.str().find("Row(4) :\n  Field(0) : "), std::string::npos);
    EXPECT_NE(rows.str().find("  Field(2) : value 4\n\n"), std::string::npos);
}

}  // namespace

namespace {

TEST(FlatTarget, NoWriteWhenTheTargetCannotBegin) {
    sr_test::TempDir dir;
    sr_test::Converters cv;
    auto source = sr_test::newTable(cv, "src");
    std::vector<char> b(SRTableDat::Sizeof(source.get()));
    SRTableDat::Flatten(source.get(), b.data());
    std::string base = dir.path + "/t";
    SRTableDat target(SRString("kept"), SR_PERSISTENT, SRString(base.c_str()), cv.storing,
                      cv.reading, 3);
    // A persistent table reads its key file to begin a write. Without the file Unflatten has to
    // give up before it changes anything, the name included.
    ASSERT_EQ(unlink((base + ".key").c_str()), 0);
    EXPECT_EQ(SRTableDat::Unflatten(&target, b.data(), nullptr), nullptr);
    EXPECT_STREQ(target.getName(), "kept");
}

}  // namespace
