// Registry table access: selections with every marker and with outside
// text, the parameter limit, fields and rows through all forms, metadata
// with use counts, the column conversion and the change-monitor hooks.
#include <cmath>
#include <vector>

#include "table_support.h"

namespace rmftest {
namespace {

// Only id1 varies, so two handles are equal exactly when their n is. The memset also clears any
// field not set here, so a comparison of the whole struct never meets stray stack bytes.
pv_resource_handle_t handle_of(pv_uint32_t n) {
    pv_resource_handle_t h;
    std::memset(&h, 0, sizeof h);
    h.header = 0x00010002;
    h.id.id1 = n;
    h.id.id4 = 0xA5A5A5A5;
    return h;
}

// One column of every type that a marker formats, and two rows.
class TypedTableTest : public TreeTest {
  protected:
    // The base class sets up first because tree() is needed to create the table. The table stays
    // open for the whole test, and TearDown closes it before the base class tears down.
    void SetUp() override {
        TreeTest::SetUp();
        static const RMColumn columns[] = {
            {"K", PV_CHAR_PTR, SR_PRIMARY_KEY, nullptr, 0, nullptr},
            {"I", PV_INT32, SR_STANDARD, nullptr, 0, nullptr},
            {"UI", PV_UINT32, SR_STANDARD, nullptr, 0, nullptr},
            {"L", PV_INT64, SR_STANDARD, nullptr, 0, nullptr},
            {"UL", PV_UINT64, SR_STANDARD, nullptr, 0, nullptr},
            {"D", PV_FLOAT64, SR_STANDARD, nullptr, 0, nullptr},
            {"S", PV_CHAR_PTR, SR_STANDARD, nullptr, 0, nullptr},
            {"B", PV_BINARY_PTR, SR_STANDARD, nullptr, 0, nullptr},
            {"RH", PV_RSRC_HANDLE_PTR, SR_STANDARD, nullptr, 0, nullptr},
        };
        table_ = tree().createLocalTable("/Local/typed", columns, 9);
        // Rows 0 and 1 are the standing content. Index 2 is left for tests that need to add a row
        // later.
        for (int row = 0; row < 2; ++row) addTyped(row);
    }
    void TearDown() override {
        tree().closeTable(table_);
        TreeTest::TearDown();
    }
    // Adds a row whose values all derive from its index, so a test can work out what to search
    // for. Row 1 holds I = -6, UI = 4000000001, L = -(2^40) - 1, UL = 2^63 + 1, D = 3.5 and S =
    // "a$S%d". The index must stay between 0 and 2, the size of the member arrays, and a repeated
    // index would repeat the primary key.
    void addTyped(int row) {
        std::string key = "row" + std::to_string(row);
        binaries_[row] = {1, {static_cast<pv_uint8_t>(0xA0 + row)}};
        handles_[row] = handle_of(static_cast<pv_uint32_t>(100 + row));
        pv_value_t k = str_value(key.c_str()), i, ui, l, ul, d, s, b, rh;
        i.val_int32 = -5 - row;
        // The unsigned and 64-bit values are chosen so that a wrong width or sign shows:
        // 4000000000 does not fit a signed 32-bit integer, 2^40 does not fit 32 bits at all, and
        // 2^63 does not fit a signed 64-bit integer.
        ui.val_uint32 = 4000000000u + static_cast<pv_uint32_t>(row);
        l.val_int64 = -(1LL << 40) - row;
        ul.val_uint64 = (1ULL << 63) + static_cast<pv_uint64_t>(row);
        d.val_float64 = 2.5 + row;
        // The text of every row but the first looks like a marker followed by a printf conversion,
        // which lets the tests tell stored characters from format characters.
        s = str_value(row == 0 ? "plain" : "a$S%d");
        b.ptr_binary = &binaries_[row];
        rh.ptr_rsrc_handle = &handles_[row];
        // The arguments after the count are triples of name, value pointer and type. The compiler
        // cannot check them, so the 9 must be kept equal to the number of triples.
        table_->addRowV(9, "K", &k, PV_CHAR_PTR, "I", &i, PV_INT32, "UI", &ui, PV_UINT32, "L", &l,
                        PV_INT64, "UL", &ul, PV_UINT64, "D", &d, PV_FLOAT64, "S", &s, PV_CHAR_PTR,
                        "B", &b, PV_BINARY_PTR, "RH", &rh, PV_RSRC_HANDLE_PTR);
    }
    // The keys of the rows that the selection result holds.
    std::vector<std::string> keys(RMTableV1 *result) {
        // The result is used up here: it is closed before returning, so a test passes a fresh
        // selection straight in and must not touch it afterwards.
        std::vector<std::string> out;
        for (pv_int32_t row = 0, n = rows_of(result); row < n; ++row) {
            pv_value_t k;
            // A string read from a field is the reader's to free. It is copied into the vector
            // first, then released, once per row.
            result->getFieldByIndex(row, "K", &k);
            out.push_back(k.ptr_char);
            std::free(k.ptr_char);
        }
        tree().closeTable(result);
        return out;
    }
    RMTableV1 *table_ = nullptr;
    // These are members rather than locals so that the addresses stay valid after addTyped
    // returns. The selections on B and RH pass &binaries_[1] and &handles_[1] as their arguments.
    pv_binary_t binaries_[3];
    pv_resource_handle_t handles_[3];
};

// Each case passes the value that only row 1 holds. A marker that read its variadic argument with
// the wrong width, sign or kind would find no row or the wrong one. The last case has two markers,
// so the second is found only if the first consumed exactly its own argument.
TEST_F(TypedTableTest, EveryMarkerPicksTheRowOfItsArgument) {
    using Keys = std::vector<std::string>;
    const Keys second = {"row1"};
    struct Case {
        const char *what;
        // The call is wrapped in a function so that the selection runs inside the loop, under the
        // trace that names its marker.
        std::function<RMTableV1 *()> select;
    } cases[] = {
        {"$I", [&] { return table_->select(nullptr, 0, "I == $I", -6); }},
        {"$i", [&] { return table_->select(nullptr, 0, "I == $i", -6); }},
        {"$UI", [&] { return table_->select(nullptr, 0, "UI == $UI", 4000000001u); }},
        {"$ul", [&] { return table_->select(nullptr, 0, "UL == $ul", (1ULL << 63) + 1); }},
        {"$L", [&] { return table_->select(nullptr, 0, "L == $L", -(1LL << 40) - 1); }},
        {"$D", [&] { return table_->select(nullptr, 0, "D == $D", 3.5); }},
        {"$F", [&] { return table_->select(nullptr, 0, "D == $F", 3.5); }},
        {"$S", [&] { return table_->select(nullptr, 0, "S == $S", "a$S%d"); }},
        {"$B", [&] { return table_->select(nullptr, 0, "B == $B", &binaries_[1]); }},
        {"$RH", [&] { return table_->select(nullptr, 0, "RH == $RH", &handles_[1]); }},
        {"$I and $S", [&] { return table_->select(nullptr, 0, "I == $I && K == $S", -6, "row1"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(keys(c.select()), second);
    }
    // Neither the selections nor the closing of their results may leave a lock on the source
    // table.
    EXPECT_EQ(TablePeek::holders(table_), 0);
}

TEST_F(TypedTableTest, OutsideTextIsMatchedAsWritten) {
    using Keys = std::vector<std::string>;
    // The client's "$S" and "%d" are characters of its constant, not a
    // marker reading an argument that was never passed.
    EXPECT_EQ(keys(table_->selectText(nullptr, 0, "S == \"a$S%d\"")), Keys{"row1"});
    // No row holds this constant, so the right answer is an empty result. Used as a printf format,
    // the text would make "%s" read and "%n" write through arguments that do not exist.
    EXPECT_EQ(keys(table_->selectText(nullptr, 0, "S == \"a%s%n\"")), Keys{});
    // A null selection text means no condition, so both rows come back, in the order they were
    // added.
    EXPECT_EQ(keys(table_->selectText(nullptr, 0, nullptr)), (Keys{"row0", "row1"}));
    // The same text as a pattern reads an argument for its marker, which
    // breaks the constant open.
    EXPECT_THROW(table_->select(nullptr, 0, "S == \"a$S%d\"", "x"), RMOperErrorV1);
    // Malformed text is reported as an exception, and the check below shows that the lock was
    // given back on that path as well as on the successful ones.
    EXPECT_THROW(table_->selectText(nullptr, 0, "S == == 1"), RMOperErrorV1);
    EXPECT_EQ(TablePeek::holders(table_), 0);
}

// The limit is inclusive and counts bytes, not markers: 20 markers of 4 bytes or 10 of 8 bytes
// give exactly 80 and pass, while one more gives 84 or 88 and is refused.
TEST_F(TypedTableTest, ParametersStopAtEightyBytes) {
    // Joins n conditions with " || ", for example "I == $I || I == $I" for n = 2. The separator is
    // left out before the first one.
    auto repeat = [](const char *marker, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += std::string(i ? " || " : "") + "I == " + marker;
        return s;
    };
    // Stands for "must throw" in the table of cases. It is far above 80, so it cannot be mistaken
    // for a size that getSelectParms may return here.
    constexpr pv_uint32_t kTooMany = 0xFFFFFFFF;
    // The mixed case adds up as 4 + 4 + 8 + 8 + 8 + 4 = 36 for $RH, $UI, $UL, $D, $F and $B. A
    // pointer counts as 4 bytes, as $S does in "$$ $I $S", whatever its size on the machine that
    // runs the test.
    struct Case {
        std::string select;
        pv_uint32_t bytes;
    } cases[] = {
        {repeat("$I", 20), 80},
        {repeat("$I", 21), kTooMany},
        {repeat("$L", 10), 80},
        {repeat("$L", 11), kTooMany},
        {repeat("$i", 21), kTooMany},  // the registry reads either case
        {"$$ $I $S", 8},               // "$$" takes nothing
        {"$RH $UI $UL $D $F $B", 36},
        {"$R $U $X", 0},  // what the registry refuses takes nothing
        {"", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.select);
        if (c.bytes == kTooMany) {
            EXPECT_NE(thrown_message<RMTooManyParmsV1>([&] {
                          RMBaseTableV1::getSelectParms(c.select.c_str());
                      }).find("2645-011"),
                      std::string::npos);
        } else {
            EXPECT_EQ(RMBaseTableV1::getSelectParms(c.select.c_str()), c.bytes);
        }
    }
    // A select and a delete refuse before taking the lock or reading any
    // argument.
    std::string many = repeat("$I", 21);
    EXPECT_THROW(table_->select(nullptr, 0, many.c_str()), RMTooManyParmsV1);
    EXPECT_THROW(table_->deleteRows(many.c_str()), RMTooManyParmsV1);
    EXPECT_EQ(TablePeek::holders(table_), 0);
    // Both rows are still there, so the refused delete removed nothing.
    EXPECT_EQ(rows_of(table_), 2);
    // Twenty pass with their twenty arguments.
    std::string twenty = repeat("$I", 20);
    // The values 1 to 19 match no row, and only the last argument, -5, matches row 0. The row is
    // therefore found only if all twenty arguments are read in their places.
    EXPECT_EQ(keys(table_->select(nullptr, 0, twenty.c_str(), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                  13, 14, 15, 16, 17, 18, 19, -5)),
              std::vector<std::string>{"row0"});
}

// A selection yields a table of its own: it has its own name, rows and metadata, and only the
// columns that were asked for.
TEST_F(TypedTableTest, SelectionsAreCopiesWithTheirOwnMetadata) {
    pv_char_t *names[] = {const_cast<pv_char_t *>("K"), const_cast<pv_char_t *>("I")};
    // No row has I = 99. An empty selection is still a usable table that must be closed, not a
    // null pointer.
    RMTableV1 *none = table_->select(names, 2, "I == $I", 99);
    EXPECT_STREQ(none->getTableName(), "/");
    RMTableMetadata *m = none->getMetadata(1);
    EXPECT_EQ(m->number_of_rows, 0);
    // The metadata use is given back before the table that handed it out is closed.
    none->freeMetadata(m);
    tree().closeTable(none);

    RMTableV1 *all = table_->select(names, 2, "I < $I", 0);
    // The new row has I = -7 and would satisfy "I < 0" too, so a count that stays at 2 proves that
    // the result does not follow its source.
    addTyped(2);  // not seen by the copy
    EXPECT_EQ(rows_of(all), 2);
    EXPECT_EQ(TablePeek::dataType(all, "I"), PV_INT32);
    EXPECT_EQ(TablePeek::dataType(all, "S"), PV_UNKNOWN);  // not selected
    tree().closeTable(all);
}

TEST_F(TypedTableTest, MetadataRecordsLiveUntilTheirLastUse) {
    // An argument of 1 asks for the column definitions along with the counts, and 0 leaves them
    // out, which is why column_definitions is null in the second record.
    RMTableMetadata *first = table_->getMetadata(1);
    addTyped(2);
    RMTableMetadata *second = table_->getMetadata(0);
    // The added row makes the table build a new record instead of changing the one in use. The
    // first keeps its count of 2 while the second reports 3.
    EXPECT_NE(first, second);
    EXPECT_EQ(first->number_of_rows, 2);
    EXPECT_EQ(second->number_of_rows, 3);
    EXPECT_EQ(second->column_definitions, nullptr);
    ASSERT_NE(first->column_definitions, nullptr);
    EXPECT_GT(second->table_change_counter, first->table_change_counter);
    table_->freeMetadata(first);
    // The second stays readable (ASan reports a use after free) and the
    // table still holds its own use of it.
    EXPECT_EQ(second->number_of_rows, 3);
    table_->freeMetadata(second);
    // Both uses obtained above are gone by now, yet the table can still look up its column types.
    // An unknown column gives PV_UNKNOWN instead of an exception.
    EXPECT_EQ(TablePeek::dataType(table_, "RH"), PV_RSRC_HANDLE_PTR);
    EXPECT_EQ(TablePeek::dataType(table_, "nope"), PV_UNKNOWN);

    // The columns carry the registry's defaults: pointers for pointer types,
    // the value's address otherwise.
    RMTableMetadata *m = table_->getMetadata(1);
    // The test table declares 9 columns, so the registry's own one makes 10. The loop goes by name
    // and does not depend on where that extra column stands.
    EXPECT_EQ(m->number_columns, 10);  // with the registry's own counter
    for (pv_int32_t i = 0; i < m->number_columns; ++i) {
        const RMColumn &c = m->column_definitions[i];
        std::string name = c.name;
        if (name == "S") {
            // For a string column default_value_p is the string pointer itself, while for an
            // integer column it points at the number. Each type needs its own cast.
            EXPECT_STREQ(static_cast<char *>(c.default_value_p), "");
        } else if (name == "I") {
            EXPECT_EQ(*static_cast<pv_int32_t *>(c.default_value_p), 0);
        } else if (name == "K") {
            EXPECT_EQ(c.qualifier, SR_PRIMARY_KEY);
        }
    }
    table_->freeMetadata(m);
}

using TableAccessTest = TreeTest;

// Each failing call must name the registry function that failed and leave the table unlocked,
// whether the row was sought by key or by index.
TEST_F(TableAccessTest, AMissingKeyFailsWithTheRegistryCodeAndUnlocks) {
    RMTableV1 *t = tree().createLocalTable("/Local/t", kv_columns(), kKvColumns);
    struct Case {
        const char *what;
        std::function<void()> call;
        const char *operation;
    } cases[] = {
        {"read", [&] { value_of(t, "none"); }, "sr_get_fields_by_key"},
        {"write",
         [&] {
             pv_value_t v = int_value(1);
             t->setFieldByKey(str_value("none"), PV_CHAR_PTR, "V", &v, PV_INT32);
         },
         "sr_set_fields_by_key"},
        {"row index",
         [&] {
             pv_value_t v;
             // Only one row is added, at index 0, so index 3 lies past the end.
             t->getFieldByIndex(3, "V", &v);
         },
         "sr_get_fields_by_index"},
    };
    // The row is added after the cases are defined, which is fine because their calls run only in
    // the loop below.
    add_kv(t, "k", 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string message = thrown_message<RMOperErrorV1>(c.call);
        EXPECT_NE(message.find("2645-000"), std::string::npos) << message;
        EXPECT_NE(message.find(c.operation), std::string::npos) << message;
        EXPECT_EQ(TablePeek::mode(t), RM_LOCK_NONE);
    }
    EXPECT_NE(thrown_message<RMOperErrorV1>([&] { value_of(t, "none"); }).find("405"),
              std::string::npos);
    tree().closeTable(t);
}

// Values written through one form are read back through another, so a form that addressed the
// wrong row or column would show up as a mismatch.
TEST_F(TableAccessTest, EveryFormReachesTheSameFields) {
    // More columns than the variadic forms keep on the stack.
    std::vector<RMColumn> columns = {{"K", PV_CHAR_PTR, SR_PRIMARY_KEY, nullptr, 0, nullptr},
                                     {"N", PV_CHAR_PTR, SR_STANDARD, nullptr, 0, nullptr}};
    std::vector<std::string> names;
    for (int i = 0; i < 17; ++i) names.push_back("C" + std::to_string(i));
    // The columns keep pointers into these strings, so names must be complete before this loop
    // starts. A later push_back could reallocate the vector, and short strings stored inside their
    // objects would move and leave the pointers dangling.
    for (auto &n : names)
        columns.push_back({n.c_str(), PV_INT32, SR_STANDARD, nullptr, 0, nullptr});
    RMTableV1 *t = tree().createLocalTable("/Local/wide", columns.data(),
                                           static_cast<pv_uint32_t>(columns.size()));
    pv_value_t key = str_value("k");
    // Only the key is given. The other 18 columns take their defaults, which the read of N further
    // down relies on.
    t->addRowV(1, "K", &key, PV_CHAR_PTR);
    pv_value_t v[17];
    for (int i = 0; i < 17; ++i) v[i] = int_value(100 + i);
    t->setFieldsByKeyV(key, PV_CHAR_PTR, 17, "C0", &v[0], PV_INT32, "C1", &v[1], PV_INT32, "C2",
                       &v[2], PV_INT32, "C3", &v[3], PV_INT32, "C4", &v[4], PV_INT32, "C5", &v[5],
                       PV_INT32, "C6", &v[6], PV_INT32, "C7", &v[7], PV_INT32, "C8", &v[8],
                       PV_INT32, "C9", &v[9], PV_INT32, "C10", &v[10], PV_INT32, "C11", &v[11],
                       PV_INT32, "C12", &v[12], PV_INT32, "C13", &v[13], PV_INT32, "C14", &v[14],
                       PV_INT32, "C15", &v[15], PV_INT32, "C16", &v[16], PV_INT32);
    pv_value_t out[17];
    // Reading takes pairs of name and value slot, without the type that the writing forms need.
    t->getFieldsByIndexV(0, 17, "C0", &out[0], "C1", &out[1], "C2", &out[2], "C3", &out[3], "C4",
                         &out[4], "C5", &out[5], "C6", &out[6], "C7", &out[7], "C8", &out[8], "C9",
                         &out[9], "C10", &out[10], "C11", &out[11], "C12", &out[12], "C13",
                         &out[13], "C14", &out[14], "C15", &out[15], "C16", &out[16]);
    for (int i = 0; i < 17; ++i) EXPECT_EQ(out[i].val_int32, 100 + i) << i;

    // One field is written through the single form and one through the variadic form, both by
    // index, and then both are read by key.
    pv_value_t one = int_value(-1), two = int_value(-2);
    t->setFieldByIndex(0, "C3", &one, PV_INT32);
    t->setFieldsByIndexV(0, 1, "C4", &two, PV_INT32);
    pv_value_t a, b, n;
    t->getFieldsByKeyV(key, PV_CHAR_PTR, 2, "C3", &a, "C4", &b);
    EXPECT_EQ(a.val_int32, -1);
    EXPECT_EQ(b.val_int32, -2);
    // A string column created without a default holds the empty string.
    t->getFieldByIndex(0, "N", &n);
    EXPECT_STREQ(n.ptr_char, "");
    std::free(n.ptr_char);

    pv_char_t *three[] = {const_cast<pv_char_t *>("C0"), const_cast<pv_char_t *>("C1"),
                          const_cast<pv_char_t *>("C2")};
    pv_value_t *slots[] = {&out[0], &out[1], &out[2]};
    // The array form takes a list of pointers to slots, so the slots need not be adjacent. C2
    // still holds 102 because only C3 and C4 were overwritten.
    t->getFieldsByKey(key, PV_CHAR_PTR, three, slots, 3);
    EXPECT_EQ(out[2].val_int32, 102);

    // The assignment yields key itself, so its address is that of the new value. The delete below
    // must then remove this row and leave "k".
    t->addRowV(1, "K", &(key = str_value("gone")), PV_CHAR_PTR);
    EXPECT_EQ(rows_of(t), 2);
    t->deleteRows("K == $S", "gone");
    EXPECT_EQ(rows_of(t), 1);
    tree().closeTable(t);
}

// Covers the three sources of a default: a value read through the column's pointer, the pointer
// itself for pointer types, and a shared empty value where the column has none.
TEST(ColumnConversionTest, DefaultsComeFromTheirPointersOrSharedEmptyValues) {
    pv_int32_t i32 = -7;
    pv_uint64_t u64 = 1ULL << 50;
    pv_float32_t f32 = 1.5f;
    pv_binary_t bin = {1, {9}};
    sr_sd_def_t sd = {0, {}};
    const RMColumn columns[] = {
        {"a", PV_INT32, SR_STANDARD, &i32, 3, nullptr},
        {"b", PV_UINT64, SR_STANDARD, &u64, 0, nullptr},
        {"c", PV_FLOAT32, SR_STANDARD, &f32, 0, nullptr},
        {"d", PV_INT64, SR_STANDARD, nullptr, 0, nullptr},
        {"e", PV_CHAR_PTR, SR_PRIMARY_KEY, nullptr, 0, &sd},
        {"f", PV_BINARY_PTR, SR_STANDARD, &bin, 0, nullptr},
        {"g", PV_RSRC_HANDLE_PTR, SR_STANDARD, nullptr, 0, nullptr},
        {"h", PV_SD_PTR, SR_STANDARD, nullptr, 0, &sd},
        {"i", PV_UINT32_ARRAY, SR_STANDARD, nullptr, 0, &sd},
        {"j", PV_SD_PTR_ARRAY, SR_STANDARD, nullptr, 0, &sd},
        {"k", PV_SBS_PTR, SR_STANDARD, &bin, 0, nullptr},
    };
    constexpr pv_uint32_t n = sizeof columns / sizeof *columns;
    sr_column_struct_t buffer[n], *out = nullptr;
    // The buffer starts as 0xEE bytes, so a member that the conversion fails to set shows up as
    // garbage instead of passing for a null pointer or a zero.
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(RMBaseTableV1::convertColDefns(columns, &out, n, buffer), n);
    // The caller's buffer was large enough, so the result must point at it and not at a separate
    // allocation.
    ASSERT_EQ(out, buffer);
    EXPECT_STREQ(out[0].name, "a");
    EXPECT_EQ(out[0].properties, 3);
    EXPECT_EQ(out[0].default_value.val_int32, -7);
    EXPECT_EQ(out[1].default_value.val_uint64, 1ULL << 50);
    EXPECT_EQ(out[2].default_value.val_float32, 1.5f);
    EXPECT_EQ(out[3].default_value.val_int64, 0);
    EXPECT_STREQ(out[4].default_value.ptr_char, "");
    EXPECT_EQ(out[4].qualifier, SR_PRIMARY_KEY);
    EXPECT_EQ(out[4].sd_defn, nullptr);  // only structured data keep theirs
    EXPECT_EQ(out[5].default_value.ptr_binary, &bin);
    pv_resource_handle_t zero = {};
    // A missing handle default becomes a pointer to an all-zero handle, not a null pointer.
    ASSERT_NE(out[6].default_value.ptr_rsrc_handle, nullptr);
    EXPECT_EQ(std::memcmp(out[6].default_value.ptr_rsrc_handle, &zero, sizeof zero), 0);
    EXPECT_EQ(out[7].default_value.ptr_sd->element_count, 0u);
    EXPECT_EQ(out[7].sd_defn, &sd);
    // Arrays without a default get an empty array. A plain integer array drops its structured-data
    // definition, while the array of structured data at index 9 keeps it.
    EXPECT_EQ(out[8].default_value.ptr_array->element_count, 0u);
    EXPECT_EQ(out[8].sd_defn, nullptr);
    EXPECT_EQ(out[9].sd_defn, &sd);
    // This column did pass &bin, so the null result shows that the given pointer is ignored for
    // the type.
    EXPECT_EQ(out[10].default_value.ptr_char, nullptr);  // no default for this type
}

// The write protocol around the change-monitor hooks, seen from a table
// whose hooks record their calls.
class HookTable : public RMTableV1 {
  public:
    HookTable(RMTreeV1 *tree, const char *name) : RMTableV1(tree, name, 3, RM_TABLE_LOCAL, 0) {
        // Nonzero counts switch the hooks on: one for added rows and one for changed fields. The
        // test later sets both to 0 to show the opposite.
        itsCMNumAdd = 1;
        itsCMNumSet = 1;
    }
    ~HookTable() override = default;
    std::vector<std::string> calls;

  protected:
    int checkChangeByKey(pv_value_t, pv_data_type_t, pv_char_t **names, pv_uint32_t n) override {
        calls.push_back(std::string("checkKey:") + names[0] + lockState());
        return n;
    }
    int checkChangeByIndex(pv_int32_t row, pv_char_t **, pv_uint32_t) override {
        calls.push_back("checkIndex:" + std::to_string(row) + lockState());
        return 1;
    }
    // A call with null values follows a write that failed after its check. It is logged as
    // "release" with the count, and must not read values[0].
    void evaluateChange(pv_value_t **values, pv_uint32_t n) override {
        calls.push_back(values ? "evaluate:" + std::to_string(values[0]->val_int32) + lockState()
                               : "release:" + std::to_string(n) + lockState());
    }
    void evaluateAdd(pv_char_t **names, pv_value_t **, pv_uint32_t n) override {
        calls.push_back(std::string("added:") + names[0] + ":" + std::to_string(n) + lockState());
    }
    // Adds nothing while the exclusive lock is held and "!unlocked" otherwise. The expected
    // strings carry no suffix, so comparing the calls also checks the lock at each hook.
    std::string lockState() { return itsLockMode == RM_LOCK_EXCLUSIVE ? "" : "!unlocked"; }
};

TEST_F(TableAccessTest, WritesCallTheChangeMonitorHooksUnderTheExclusiveLock) {
    // Creates the registry table and closes its first object, so that the HookTable below can open
    // the same table by name.
    tree().closeTable(tree().createLocalTable("/Local/hooked", kv_columns(), kKvColumns));
    HookTable t(&tree(), "/Local/hooked");
    add_kv(&t, "k", 1);
    pv_value_t v = int_value(2);
    t.setFieldByKey(str_value("k"), PV_CHAR_PTR, "V", &v, PV_INT32);
    t.setFieldByIndex(0, "V", &v, PV_INT32);
    // A write to a missing row is checked before the registry refuses it, so each of these two
    // failures logs a check followed by "release:0".
    EXPECT_THROW(t.setFieldByKey(str_value("none"), PV_CHAR_PTR, "V", &v, PV_INT32), RMOperErrorV1);
    EXPECT_THROW(t.setFieldByIndex(5, "V", &v, PV_INT32), RMOperErrorV1);
    t.deleteRows("K == $S", "k");
    // "added:K:2" shows that the two fields of the new row arrive in one call. The delete at the
    // end adds no entry.
    EXPECT_EQ(t.calls, (std::vector<std::string>{"added:K:2", "checkKey:V", "evaluate:2",
                                                 "checkIndex:0", "evaluate:2", "checkKey:V",
                                                 "release:0", "checkIndex:5", "release:0"}));
    EXPECT_EQ(TablePeek::mode(&t), RM_LOCK_NONE);

    // Without monitors the hooks are not called at all.
    TablePeek::setMonitorCounts(&t, 0, 0);
    t.calls.clear();
    add_kv(&t, "k2", 1);
    t.setFieldByKey(str_value("k2"), PV_CHAR_PTR, "V", &v, PV_INT32);
    EXPECT_TRUE(t.calls.empty());
}

}  // namespace
}  // namespace rmftest
