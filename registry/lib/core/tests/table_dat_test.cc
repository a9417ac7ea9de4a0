/*
 * Checks how a table lays out its bytes and how values travel through that layout. The state map
 * holds counters and offsets, column records refer to definitions and defaults, row slots hold
 * small values directly or an offset, and the variable map holds the entries at those offsets. The
 * tests store values through the table, then compare raw bytes, offsets and the used and unused
 * totals, and read the values back. Stores on an existing table run between checkpoint() and
 * synchronize(), and one table is closed and reopened from its files.
 */
#include <gtest/gtest.h>
#include <pv/SR.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "sr_test.h"
#include "table_test.h"

namespace {

using namespace sr_test;
using namespace sr_format;

std::string goldenPath() { return std::string(SR_TEST_DATA) + "/fresh_table.golden"; }

// Copies the bytes out instead of casting the pointer, because fields such as those at offsets 41,
// 45 and 50 are not aligned for their type.
template <typename T>
T at(const uint8_t *p, uint32_t off) {
    T v;
    std::memcpy(&v, p + off, sizeof v);
    return v;
}

// The state map, the column record and the variable map of a new persistent
// table, byte for byte, against a file made once through this API (run with
// SR_WRITE_GOLDEN=1 to make it again) and against the documented offsets.
TEST(TableLayout, FreshTableBytesMatchTheGoldenFile) {
    TempDir dir;
    Converters cv;
    std::string base = dir.path + "/golden";
    SRTableDat t(SRString("golden"), SR_PERSISTENT, SRString(base.c_str()), cv.storing, cv.reading,
                 7);
    // The three pieces are appended in a fixed order, 355 + 280 + 12 = 647 bytes; the pointers s,
    // c and v further down rely on that order.
    std::string bytes(reinterpret_cast<const char *>(t.maps()->stateMap()->locate(0)),
                      kStateTotalBytes);
    bytes.append(reinterpret_cast<const char *>(t.maps()->columnMap()->locate(0)),
                 kColumnRecordBytes);
    bytes.append(reinterpret_cast<const char *>(t.maps()->variableMap()->locate(0)), 12);
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is opened for reading. In a run that writes the file, the comparison is against the bytes
    // just written.
    if (std::getenv("SR_WRITE_GOLDEN")) std::ofstream(goldenPath(), std::ios::binary) << bytes;
    std::ifstream in(goldenPath(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // This has to stop the test on a mismatch: a missing file reads as empty, and the offsets
    // below would then point outside the string.
    ASSERT_EQ(golden.size(), bytes.size());
    EXPECT_EQ(golden, bytes);

    const uint8_t *s = reinterpret_cast<const uint8_t *>(golden.data());
    EXPECT_EQ(at<uint32_t>(s, 0), 355u);   // stateTotalBytes
    EXPECT_EQ(at<uint32_t>(s, 4), 0u);     // stateUnusedBytes
    EXPECT_EQ(at<uint32_t>(s, 8), 1u);     // totalColumns
    EXPECT_EQ(at<uint32_t>(s, 12), 0u);    // totalRows
    // The 7 is the last constructor argument, kept as a 64-bit value.
    EXPECT_EQ(at<uint64_t>(s, 16), 7u);    // tableChangeCounter
    EXPECT_EQ(at<uint32_t>(s, 24), 12u);   // variableTotalBytes: one empty definition
    EXPECT_EQ(at<uint32_t>(s, 28), 0u);    // variableUnusedBytes
    EXPECT_EQ(at<uint32_t>(s, 32), 0u);    // rowChangeCounterColumnIndex
    EXPECT_EQ(at<uint32_t>(s, 36), 0u);    // keyColumnIndex
    // This flag takes a single byte, so the words after it follow without padding at 41 and 45;
    // the flag at 49 likewise puts the version at 50.
    EXPECT_EQ(s[40], 0);                   // keyColumnIsEstablished
    EXPECT_EQ(at<uint32_t>(s, 41), 280u);  // newColumnOffset
    EXPECT_EQ(at<uint32_t>(s, 45), 0u);    // newRowOffset
    EXPECT_EQ(s[49], 0);                   // commitOperationIsInProgress
    EXPECT_EQ(at<uint32_t>(s, 50), 0u);    // version
    EXPECT_STREQ(reinterpret_cast<const char *>(s + 100), "golden");
    const uint8_t *c = s + kStateTotalBytes;
    EXPECT_STREQ(reinterpret_cast<const char *>(c), "RowChangeCounter");
    EXPECT_EQ(at<uint32_t>(c, 256), static_cast<uint32_t>(PV_UINT64));
    EXPECT_EQ(at<uint32_t>(c, 260), static_cast<uint32_t>(SR_SYSTEM));
    EXPECT_EQ(at<uint64_t>(c, 264), 0u);  // the default lives in its slot
    EXPECT_EQ(at<uint32_t>(c, 272), 0u);  // the definition entry at offset 0
    const uint8_t *v = c + kColumnRecordBytes;
    // The entry takes 4 bytes for its length word and 8 for its content, a binary length and a
    // field count, which makes the 12 bytes counted in variableTotalBytes.
    EXPECT_EQ(at<uint32_t>(v, 0), 8u);  // entry length: the padded binary
    EXPECT_EQ(at<uint32_t>(v, 4), 4u);  // binary length m = 4
    EXPECT_EQ(at<uint32_t>(v, 8), 0u);  // no fields
    // State, one column record, no rows and the variable bytes are added up, plus a constant 16:
    // 663 in total.
    EXPECT_EQ(SRTableDat::Sizeof(&t), 355u + 280u + 0u + 12u + 16u);
}

// Value entries are packed one after the other, each a length word and its
// bytes; a compaction leaves no byte unused, and a table written that way,
// read back from its files, gives every value, misaligned ones included.
TEST(TableLayout, VariableEntriesArePacked) {
    TempDir dir;
    Converters cv;
    std::string base = dir.path + "/packed";
    auto t = std::make_unique<SRTableDat>(SRString("packed"), SR_PERSISTENT, SRString(base.c_str()),
                                          cv.storing, cv.reading, 0);
    SdDef def({{PV_INT32, "a"}, {PV_CHAR_PTR, "bc"}});
    ASSERT_EQ(addColumns(
                  *t, {column("K", PV_INT32, SR_PRIMARY_KEY),
                       column("S", PV_CHAR_PTR, SR_STANDARD, str("abcdefg")), column("N", PV_INT64),
                       column("D", PV_SD_PTR, SR_STANDARD, pv_value_t{}, def.get())}),
              0);
    SRTableDat::TableState st = t->state();
    // Each offset follows from the entries before it. The definitions of RowChangeCounter, K, S
    // and N take 12 bytes each. The default of S, 7 characters and a terminator after a length
    // word, fills 24 to 36, and the empty default of D fills 60 to 72. The definition of D then
    // takes 72 to 100.
    const uint32_t definitions[] = {0, 12, 36, 48, 72};
    for (uint32_t c = 0; c < 5; ++c)
        EXPECT_EQ(SRTableDat::ColumnRecord(t.get(), c * kColumnRecordBytes).aggregateInfoAsOffset(),
                  definitions[c])
            << "column " << c;
    EXPECT_EQ(st.variableTotalBytes(), 100u);
    EXPECT_EQ(st.variableUnusedBytes(), 0u);
    // Structured data 4 bytes off an 8-byte boundary: the readers align it.
    Sd sd(7, "in sd");
    for (int k = 0; k < 2; ++k)
        ASSERT_EQ(addRow(*t, {"K", "S", "D"}, {i32(k), str("rowrow!"), sd.value()}), 0);
    // A row has five slots, so the second row starts after five of them.
    SRTableDat::RowRecord row1(t.get(), 5 * kSlotBytes);
    // Row 0 adds a 12-byte text and 52 bytes of structured data to the first 100, and the text of
    // row 1 another 12: 100 + 64 + 12 = 176. The value itself begins after the length word, at
    // 180, which is 4 past a multiple of 8.
    EXPECT_EQ(row1.valueAsOffset(4), 176u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(row1.value(4).value()) % 8, 4u);
    EXPECT_EQ(st.variableTotalBytes(), 100u + 2 * (12 + 52));
    // The first table is destroyed before the files are opened again, so what follows is read from
    // the files and not through the old object.
    t.reset();
    SRTableDat again(SRString(base.c_str()), cv.storing, cv.reading);
    ASSERT_EQ(again.obtainCurrentMaps(), 0);
    auto check = [&](const char *text) {
        for (int k = 0; k < 2; ++k) {
            Read s(PV_CHAR_PTR), d(PV_SD_PTR);
            ASSERT_EQ(again.getFieldByIndex(k, SRString("S"), &s.v), 0);
            EXPECT_STREQ(s.v.ptr_char, text);
            ASSERT_EQ(again.getFieldByIndex(k, SRString("D"), &d.v), 0);
            ASSERT_EQ(d.v.ptr_sd->element_count, 2u);
            EXPECT_STREQ(d.v.ptr_sd->elements[1].value.ptr_char, "in sd");
        }
        // The selection also compares the stored text inside an expression, a different path from
        // reading fields. The caller deletes the result table.
        SRTableDat *found = nullptr;
        ASSERT_EQ(again.select(nullptr, 0, found, (std::string("S == '") + text + "'").c_str()), 0);
        EXPECT_EQ(found->getNumberOfRows(), 2u);
        delete found;
    };
    check("rowrow!");
    // Longer texts appended, then shorter ones in place: at half unused
    // the compaction leaves the live entries and nothing else.
    std::string big(400, 'b'), small(52, 's');
    // The text is the outer loop, so both rows grow before either shrinks. Growing abandons the
    // old 12-byte entries; shrinking leaves the rest of each long entry unused, and the second
    // shrink pushes the unused share past half.
    for (const std::string *text : {&big, &small})
        for (int k = 0; k < 2; ++k) {
            pv_value_t v = str(text->c_str());
            ASSERT_EQ(again.checkpoint(1, 0), 0);
            ASSERT_EQ(again.setFieldByIndex(k, SRString("S"), &v, 0, 0), 0);
            ASSERT_EQ(again.synchronize(), 0);
        }
    EXPECT_EQ(again.state().variableUnusedBytes(), 0u);
    // The 100 bytes of definitions and defaults stay, and each row keeps 60 bytes of text (53
    // padded to 56, plus the length word) and 52 of structured data: 100 + 2 * 112 = 324.
    EXPECT_EQ(again.state().variableTotalBytes(), 324u);
    // The compaction moved entries, so the rows must now hold the new offsets; reading and
    // selecting again shows that they do.
    check(small.c_str());
}

TEST(TableLayout, NameLengthAndCounters) {
    Converters cv;
    auto t = newTable(cv);
    std::string n255(255, 'n'), n256(256, 'n');
    SRTableDat::TableState st = t->state();
    EXPECT_EQ(st.tableName(n255.c_str()), 0);
    EXPECT_EQ(std::string(t->getName()), n255);
    // A name of 256 characters is refused with 1183, and the earlier name stays in place.
    EXPECT_EQ(st.tableName(n256.c_str()), 1183);
    EXPECT_EQ(std::string(t->getName()), n255);
    EXPECT_EQ(t->checkpoint(5, 1), 0);
    EXPECT_EQ(st.tableChangeCounter(), 5u);
    t->synchronize();
    // One step from the largest 32-bit value must carry into the upper half; a counter cut to 32
    // bits would show 0.
    t->setTableChangeCounter(0xFFFFFFFFull);
    t->checkpoint(1, 0);
    EXPECT_EQ(st.tableChangeCounter(), 0x100000000ull);
    t->synchronize();
}

TEST(TableLayout, LookupsOfMissingColumns) {
    Converters cv;
    auto t = newTable(cv);
    EXPECT_EQ(t->columnTypeByName("nope"), PV_UNKNOWN);
    EXPECT_EQ(t->columnIndexByName("nope"), -1);
    EXPECT_EQ(t->columnRecordByName("nope"), nullptr);
    // The pointer starts as a non-null dummy, so the null found afterwards must have been written
    // by the failed call. The type below is preset for the same reason.
    pv_value_t *v = reinterpret_cast<pv_value_t *>(1);
    EXPECT_EQ(t->getColumnDefaultValue("nope", v), 1131);
    EXPECT_EQ(v, nullptr);
    pv_data_type_t type = PV_INT32;
    EXPECT_EQ(t->getColumnType("nope", type), 1127);
    EXPECT_EQ(type, PV_UNKNOWN);
    sr_qualifier_t q = SR_STANDARD;
    EXPECT_EQ(t->getColumnQualifier("nope", q), 1129);
    EXPECT_EQ(t->columnTypeByName("RowChangeCounter"), PV_UINT64);
    EXPECT_EQ(t->getColumnDefaultValue("RowChangeCounter", v), 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->val_uint64, 0u);
    // A default that was found is handed to the caller, who has to release it.
    SRTableDat::FreeField(PV_UINT64, v);
}

// A table with an integer key and one text column. RowChangeCounter is column 0 and K column 1, so
// the text is column 2 of a 24-byte row.
struct StringTable : ::testing::Test {
    Converters cv;
    std::unique_ptr<SRTableDat> t = newTable(cv);
    void SetUp() override {
        ASSERT_EQ(addColumns(*t, {column("K", PV_INT32, SR_PRIMARY_KEY), column("S", PV_CHAR_PTR)}),
                  0);
    }
    // Goes straight to the stored entry of the text, past the converters, so that tests can look
    // at its length and address.
    SRTableDat::FieldRecord field(int row) {
        return SRTableDat::RowRecord(t.get(), row * 3 * 8).value(2);
    }
    uint32_t unused() { return t->state().variableUnusedBytes(); }
};

TEST_F(StringTable, ShorterInPlaceLongerAppended) {
    ASSERT_EQ(addRow(*t, {"K", "S"}, {i32(1), str("a fairly long text value")}), 0);
    uint32_t length = field(0).totalLength(),
             offset = SRTableDat::RowRecord(t.get(), 0).valueAsOffset(2);
    uint32_t before = unused();
    pv_value_t v = str("short");
    t->checkpoint(1, 0);
    ASSERT_EQ(t->setFieldByIndex(0, SRString("S"), &v, 0, 0), 0);
    EXPECT_EQ(SRTableDat::RowRecord(t.get(), 0).valueAsOffset(2), offset);
    uint32_t shorter = field(0).totalLength();
    // The shorter text reuses the entry at the same offset, and only the difference in length
    // becomes unused.
    EXPECT_EQ(unused(), before + length - shorter);
    uint32_t total = t->state().variableTotalBytes();
    pv_value_t w = str("a text value much longer than anything stored before it");
    ASSERT_EQ(t->setFieldByIndex(0, SRString("S"), &w, 0, 0), 0);
    // A text that does not fit goes to the former end of the used bytes, and the slot is pointed
    // there.
    EXPECT_EQ(SRTableDat::RowRecord(t.get(), 0).valueAsOffset(2), total);
    // Leaving the old entry behind gives up its remaining content and its 4-byte length word;
    // together with the earlier difference that is the whole original entry, length + 4.
    EXPECT_EQ(unused(), before + length - shorter + shorter + 4);
    t->synchronize();
    Read r(PV_CHAR_PTR);
    ASSERT_EQ(t->getFieldByIndex(0, SRString("S"), &r.v), 0);
    EXPECT_STREQ(r.v.ptr_char, w.ptr_char);
}

// A null text is not kept apart from an empty one: it reads back as an empty string, not as null.
TEST_F(StringTable, NullStringStoresEmpty) {
    ASSERT_EQ(addRow(*t, {"K", "S"}, {i32(1), str(nullptr)}), 0);
    Read r(PV_CHAR_PTR);
    ASSERT_EQ(t->getFieldByIndex(0, SRString("S"), &r.v), 0);
    EXPECT_STREQ(r.v.ptr_char, "");
}

TEST_F(StringTable, CopyFromTheSameMapSurvivesItsGrowth) {
    std::string big(9000, 'q');
    // A distinct first byte makes a copy that starts at the wrong place visible, which a run of
    // equal bytes would not.
    big[0] = 'Q';
    ASSERT_EQ(addRow(*t, {"K", "S"}, {i32(1), str(big.c_str())}), 0);
    ASSERT_EQ(addRow(*t, {"K", "S"}, {i32(2), str("x")}), 0);
    uint32_t mapBefore = t->maps()->variableMap()->totalBytes();
    t->checkpoint(1, 0);
    // The source points into the very map that has to grow for the copy. Growth may move the map,
    // so the store cannot go on using this address afterwards.
    const void *source = field(0).value();
    SRTableDat::FieldRecord target = field(1);
    target.value(source, cv.storing, 1);
    t->synchronize();
    // Without growth the test would prove nothing, so it checks that the map really became larger.
    EXPECT_GT(t->maps()->variableMap()->totalBytes(), mapBefore);
    Read r(PV_CHAR_PTR);
    ASSERT_EQ(t->getFieldByIndex(1, SRString("S"), &r.v), 0);
    EXPECT_EQ(std::string(r.v.ptr_char), big);
}

TEST_F(StringTable, FieldIndexBeyondTheLastColumnThrows) {
    ASSERT_EQ(addRow(*t, {"K"}, {i32(1)}), 0);
    SRTableDat::RowRecord row(t.get(), 0);
    try {
        // Three columns give the indices 0 to 2, so 3 is the first one refused, and the exception
        // carries it.
        row.value(3);
        FAIL() << "no exception";
    } catch (const SRTableDat::InvalidRowFieldIndexException &e) {
        EXPECT_EQ(e.index, 3);
    }
}

// Defaults of every type a column may have, read back from the column and
// from a row that was given none.
TEST(TableLayout, DefaultsOfEveryType) {
    Converters cv;
    auto t = newTable(cv);
    Binary bin({9, 8, 7});
    pv_resource_handle_t h{};
    h.header = 0x1234;
    h.id.id3 = 77;
    pv_value_t hv{};
    hv.ptr_rsrc_handle = &h;
    Sd sd(42, "elem");
    SdDef def({{PV_INT32, "a"}, {PV_CHAR_PTR, "b"}});
    IntArray arr({1, 2, 3});
    // The numbers are chosen to show a wrong width or sign: 4000000000 exceeds a signed 32-bit
    // integer, and -9000000000 and 1 << 40 need 64 bits. The fractions 2.5 and 0.125 are exact in
    // binary, so they can be compared for equality.
    pv_value_t u32v{}, f32v{}, i64v{};
    u32v.val_uint32 = 4000000000u;
    f32v.val_float32 = 2.5f;
    i64v.val_int64 = -9000000000ll;
    std::vector<sr_column_struct_t> cols = {
        column("K", PV_INT32, SR_PRIMARY_KEY),
        column("cI32", PV_INT32, SR_STANDARD, i32(-5)),
        column("cU32", PV_UINT32, SR_STANDARD, u32v),
        column("cI64", PV_INT64, SR_STANDARD, i64v),
        column("cU64", PV_UINT64, SR_STANDARD, u64(1ull << 40)),
        column("cF32", PV_FLOAT32, SR_STANDARD, f32v),
        column("cF64", PV_FLOAT64, SR_STANDARD, f64(0.125)),
        column("cStr", PV_CHAR_PTR, SR_STANDARD, str("dflt")),
        column("cBin", PV_BINARY_PTR, SR_STANDARD, bin.value()),
        column("cHnd", PV_RSRC_HANDLE_PTR, SR_STANDARD, hv),
        column("cSd", PV_SD_PTR, SR_STANDARD, sd.value(), def.get()),
        column("cArr", PV_INT32_ARRAY, SR_STANDARD, arr.value()),
    };
    // Every other array type with the empty default.
    const pv_data_type_t arrays[] = {
        PV_UINT32_ARRAY,     PV_INT64_ARRAY,           PV_UINT64_ARRAY,
        PV_FLOAT32_ARRAY,    PV_FLOAT64_ARRAY,         PV_CHAR_PTR_ARRAY,
        PV_BINARY_PTR_ARRAY, PV_RSRC_HANDLE_PTR_ARRAY, PV_SD_PTR_ARRAY};
    std::vector<std::string> names;
    // All names are made before the next loop takes their c_str(): a growing vector may move its
    // strings and leave earlier pointers dangling.
    for (auto a : arrays) names.push_back("a" + std::to_string(a));
    // Of these types only the array of structured data is given a definition.
    for (size_t i = 0; i < std::size(arrays); ++i)
        cols.push_back(column(names[i].c_str(), arrays[i], SR_STANDARD, pv_value_t{},
                              arrays[i] == PV_SD_PTR_ARRAY ? def.get() : nullptr));
    ASSERT_EQ(addColumns(*t, cols), 0);
    ASSERT_EQ(addRow(*t, {"K"}, {i32(1)}), 0);
    // The first pass reads the defaults from the columns, the second from the row that was given
    // only its key; both must yield the same values.
    for (int from = 0; from < 2; ++from) {
        SCOPED_TRACE(from ? "row" : "column");
        // A failed ASSERT leaves just this lambda, not the test.
        auto get = [&](const char *name, Read &r) {
            if (from) {
                ASSERT_EQ(t->getFieldByIndex(0, SRString(name), &r.v), 0);
            } else {
                pv_value_t *p;
                ASSERT_EQ(t->getColumnDefaultValue(name, p), 0);
                r.v = *p;
                // Only the outer block is freed here. Its content was copied as a plain value, so
                // text, binary or array pointers live on in r.v and must not be freed with it.
                std::free(p);
            }
        };
        Read a(PV_INT32), b(PV_UINT32), c(PV_INT64), d(PV_UINT64), e(PV_FLOAT32), f(PV_FLOAT64),
            g(PV_CHAR_PTR), hb(PV_BINARY_PTR), hh(PV_RSRC_HANDLE_PTR), s(PV_SD_PTR),
            ar(PV_INT32_ARRAY);
        get("cI32", a);
        get("cU32", b);
        get("cI64", c);
        get("cU64", d);
        get("cF32", e);
        get("cF64", f);
        get("cStr", g);
        get("cBin", hb);
        get("cHnd", hh);
        get("cSd", s);
        get("cArr", ar);
        EXPECT_EQ(a.v.val_int32, -5);
        EXPECT_EQ(b.v.val_uint32, 4000000000u);
        EXPECT_EQ(c.v.val_int64, -9000000000ll);
        EXPECT_EQ(d.v.val_uint64, 1ull << 40);
        EXPECT_EQ(e.v.val_float32, 2.5f);
        EXPECT_EQ(f.v.val_float64, 0.125);
        EXPECT_STREQ(g.v.ptr_char, "dflt");
        ASSERT_EQ(hb.v.ptr_binary->length, 3u);
        EXPECT_EQ(hb.v.ptr_binary->data[2], 7);
        EXPECT_EQ(hh.v.ptr_rsrc_handle->header, 0x1234u);
        EXPECT_EQ(hh.v.ptr_rsrc_handle->id.id3, 77u);
        ASSERT_EQ(s.v.ptr_sd->element_count, 2u);
        EXPECT_EQ(s.v.ptr_sd->elements[0].value.val_int32, 42);
        EXPECT_STREQ(s.v.ptr_sd->elements[1].value.ptr_char, "elem");
        ASSERT_EQ(ar.v.ptr_array->element_count, 3u);
        EXPECT_EQ(ar.v.ptr_array->elements[1].val_int32, 2);
        for (size_t i = 0; i < std::size(arrays); ++i) {
            Read x(arrays[i]);
            get(names[i].c_str(), x);
            // An empty array default still comes back as an array object with a count of 0, not as
            // a null pointer.
            ASSERT_NE(x.v.ptr_array, nullptr);
            EXPECT_EQ(x.v.ptr_array->element_count, 0u) << names[i];
        }
    }
}

}  // namespace
