/*
 * Tests the SRTable operations that clients call: building selection text, selecting, deleting,
 * writing, merging and flattening. The fixture tests run twice, on a transient and on a persistent
 * tree, and must give the same results on both. They also check how errors are reported, by a
 * return code or by an SRException, and that a failed write leaves neither changed rows nor open
 * descriptors behind.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <pv/SR.h>

#include <cstdarg>
#include <cstring>
#include <optional>
#include <string>

#include "tree_test.h"

namespace {

using sr_test::addKV;
using sr_test::createKV;
using sr_test::rowsOf;
using sr_test::str;
using sr_test::thrown;
using sr_test::valueOf;

// Returns an empty string on failure, so callers must look at rc to tell that from an empty
// expansion. The size includes the terminating zero.
std::string expand(size_t size, int *rc, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string out(size, '\0');
    *rc = SRTable::SelectPrintF(out.data(), size, format, args);
    va_end(args);
    return *rc == 0 ? std::string(out.c_str()) : std::string();
}

TEST(SRSelectPrintFTest, ExpandsEachEscape) {
    // A binary value starts with its length in four bytes, low byte first: here 2, then the data
    // 01 AB.
    uint8_t bytes[] = {2, 0, 0, 0, 0x01, 0xAB};
    uint8_t none[] = {0, 0, 0, 0};
    pv_resource_handle_t h{};
    // The header prints as two 16-bit halves, low half first: 0x0001, then 0x0002.
    h.header = 0x00020001;
    h.id = {0xDEADBEEF, 1, 2, 0xFFFFFFFF};
    int rc = -1;
    struct Case {
        std::string got, want;
    } cases[] = {
        {expand(10000, &rc, "V == $I", -7), "V == -7"},
        {expand(10000, &rc, "$ui", 4294967295u), "4294967295"},
        // A 64-bit escape takes 8 bytes: the next argument is still right.
        {expand(10000, &rc, "$L,$I", -2LL, 5), "-2,5"},
        {expand(10000, &rc, "$Ul", 18446744073709551615ULL), "18446744073709551615"},
        {expand(10000, &rc, "$F $d", 1.5, 1.5), "1.500000 1.5"},
        {expand(10000, &rc, "K == $S", "x y"), "K == \"x y\""},
        {expand(10000, &rc, "$s", "a\"b\\c"), "\"a\\\"b\\\\c\""},
        {expand(10000, &rc, "$B", reinterpret_cast<pv_binary_t *>(bytes)), "\"0x01ab\""},
        {expand(10000, &rc, "$b", reinterpret_cast<pv_binary_t *>(none)), "\"0x\""},
        {expand(10000, &rc, "$rH", &h),
         "\"0x0001 0x0002 0xdeadbeef 0x00000001 0x00000002 0xffffffff\""},
    };
    for (const Case &c : cases) EXPECT_EQ(c.got, c.want);
    // Index 9 is the resource handle. Its length is 2 * 6 + 4 * 10 digits and prefixes, 5 spaces
    // and 2 quotes: 59.
    EXPECT_EQ(cases[9].got.size(), 59u);
}

TEST(SRSelectPrintFTest, RefusesBadEscapesAndTextThatDoesNotFit) {
    // An unknown letter, a U without its size letter, an R followed by a wrong letter, and a $ at
    // the very end.
    const char *bad[] = {"$X", "V == $U", "$Rx", "V == 1$"};
    for (const char *f : bad) {
        int rc = 0;
        expand(10000, &rc, f, 1, 2);
        EXPECT_EQ(rc, SR_SE_INVALID_TYPE_VARIABLE) << f;
    }
    int rc = 0;
    expand(8, &rc, "$S", "abcdefghij");
    EXPECT_EQ(rc, SR_ILLEGAL_SELECTION_STRING);
    // Eight characters need nine bytes with the zero, one too many; the seven characters below
    // just fit.
    expand(8, &rc, "abcdefgh");
    EXPECT_EQ(rc, SR_ILLEGAL_SELECTION_STRING);
    EXPECT_EQ(expand(8, &rc, "abcdefg"), "abcdefg");
    EXPECT_EQ(rc, 0);
}

// One tree of each kind with a table /t of rows a=1, b=2, c=3.
class SRTableOpsTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        tree.emplace(GetParam() ? root.persistentTreeReference(dir.path.c_str(), 1)
                                : root.transientTreeReference("t"));
        table.emplace(createKV(**tree, "/t"));
        for (auto [k, v] : {std::pair{"a", 1}, {"b", 2}, {"c", 3}})
            ASSERT_EQ(addKV(**table, k, v), 0);
    }
    SRTable &t() { return **table; }

    // Members are destroyed in reverse order: the table and tree references go first, then the
    // registry, and the directory last, when nothing uses its files any more.
    sr_test::TempDir dir;
    SRRegistry root{SRString("root")};
    std::optional<SRReference<SRTree>> tree;
    std::optional<SRReference<SRTable>> table;
};

TEST_P(SRTableOpsTest, StringArgumentsCannotChangeTheSelection) {
    ASSERT_EQ(addKV(t(), "q\"\\", 9), 0);
    char *v[] = {const_cast<char *>("V")};
    // Unescaped, this text would close the constant and match every row.
    SRReference<SRTable> none = t().select(v, 1, "K == $S", "x\" || K != \"");
    // With its quotes escaped, the argument remains one constant that no key equals, so no row
    // matches.
    EXPECT_EQ(rowsOf(*none), 0u);
    SRReference<SRTable> one = t().select(v, 1, "K == $S", "q\"\\");
    ASSERT_EQ(rowsOf(*one), 1u);
    EXPECT_EQ(valueOf(*one, "q\"\\"), 9);
    // Text from outside is taken as it is: a $ there is no escape.
    EXPECT_EQ(rowsOf(*t().selectText(v, 1, "K == \"$S\"")), 0u);
    EXPECT_EQ(t().deleteRowsText("K == \"q\\\"\\\\\""), 0);
    EXPECT_EQ(rowsOf(t()), 3u);
}

TEST_P(SRTableOpsTest, BadEscapeThrowsFromSelectButIsReturnedByDeleteRows) {
    // select returns a table and has no room for a code, so it throws; deleteRows returns the same
    // code instead.
    EXPECT_EQ(thrown([&] { t().select(nullptr, 0, "V == $X", 1); }), SR_SE_INVALID_TYPE_VARIABLE);
    EXPECT_EQ(t().deleteRows("V == $X", 1), SR_SE_INVALID_TYPE_VARIABLE);
    EXPECT_EQ(rowsOf(t()), 3u);
    // Removes b=2 and c=3 and keeps a=1. The null selection below matches every row that is left.
    EXPECT_EQ(t().deleteRows("V >= $I", 2), 0);
    EXPECT_EQ(rowsOf(t()), 1u);
    EXPECT_EQ(t().deleteRows(nullptr), 0);
    EXPECT_EQ(rowsOf(t()), 0u);
}

TEST_P(SRTableOpsTest, SelectionsGetNewDecimalNames) {
    SRReference<SRTable> a = t().select(nullptr, 0, "V == $I", 2);
    SRReference<SRTable> b = t().select(nullptr, 0, nullptr);
    // stoull throws if the name does not start with a number. The two selections must follow each
    // other directly, as the second name is expected to be the first plus 1.
    unsigned long long first = std::stoull(static_cast<const char *>(a->name()));
    EXPECT_EQ(std::string(b->name()), std::to_string(first + 1));
    EXPECT_EQ(rowsOf(*a), 1u);
    EXPECT_EQ(rowsOf(*b), 3u);
    EXPECT_EQ(a->tree(), tree->get());
}

TEST_P(SRTableOpsTest, AFailedWriteLeavesTheTableAsItWas) {
    pv_value_t key = str("b"), v1 = sr_test::i32(20), v2 = sr_test::i32(30);
    pv_value_t *values[] = {&v1, &v2};
    const char *names[] = {"V", "NoSuchColumn"};
    pv_data_type_t types[] = {PV_INT32, PV_INT32};
    // V exists and NoSuchColumn does not, so the call fails as a whole, and b must still read 2
    // rather than 20.
    EXPECT_NE(t().setFieldsByKey(key, const_cast<char **>(names), 2, values, PV_CHAR_PTR, types),
              0);
    EXPECT_EQ(valueOf(t(), "b"), 2);
    // The table still takes changes, and they last.
    EXPECT_EQ(t().setFieldByKey(key, SRString("V"), &v1, PV_CHAR_PTR, PV_INT32), 0);
    EXPECT_EQ(valueOf(t(), "b"), 20);
}

// The count includes the descriptor that opendir itself uses. As this holds for both calls, it
// cancels out in the comparison.
int openDescriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

TEST_P(SRTableOpsTest, AbandonedWritesLeaveNoDescriptorOpen) {
    pv_value_t key = str("zz");
    int before = openDescriptors();
    // The key is missing, so each write is abandoned. Five rounds let a descriptor lost per call
    // show up in the count.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(t().setFieldByKey(key, SRString("V"), &key, PV_CHAR_PTR, PV_INT32),
                  SR_KEY_NOT_FOUND);
    EXPECT_EQ(openDescriptors(), before);
}

TEST_P(SRTableOpsTest, MergeChangesTheTargetOnly) {
    SRReference<SRTable> target = createKV(**tree, "/u");
    ASSERT_EQ(addKV(*target, "z", 26), 0);
    EXPECT_EQ(t().mergeTable(target), 0);
    // The target's own row z and the copied a, b and c make four, while the source keeps its
    // three.
    EXPECT_EQ(rowsOf(*target), 4u);
    EXPECT_EQ(valueOf(*target, "c"), 3);
    EXPECT_EQ(rowsOf(t()), 3u);
    // Here source and target are the same table, which is refused.
    EXPECT_EQ(t().mergeTable(*table), SR_ILLEGAL_OPERATION);
}

TEST_P(SRTableOpsTest, FlattenedImageFillsAnotherTable) {
    SRReference<SRTable> other = createKV(**tree, "/u");
    char *image = t().flatten();
    ASSERT_NE(image, nullptr);
    // The image comes from /t, but the name passed here wins, so the metadata below still says /u.
    other->unflatten(image, const_cast<char *>("/u"), 1);
    EXPECT_EQ(rowsOf(*other), 3u);
    EXPECT_EQ(valueOf(*other, "a"), 1);
    sr_table_metadata_t *m = nullptr;
    ASSERT_EQ(other->getTableMetadata(0, &m), 0);
    EXPECT_STREQ(m->name, "/u");
    SRTable::FreeTableMetadata(m);
}

TEST_P(SRTableOpsTest, EveryOperationOfADeletedTableFails) {
    // The fixture still holds a reference, so the object outlives its removal from the tree and
    // can be called safely enough to throw.
    ASSERT_EQ((*tree)->deleteTable("/t"), 0);
    pv_value_t key = str("a"), out{};
    sr_table_metadata_t *m = nullptr;
    EXPECT_EQ(thrown([&] { addKV(t(), "d", 4); }), SR_NO_TABLE);
    EXPECT_EQ(thrown([&] { t().getFieldByKey(key, SRString("V"), &out, PV_CHAR_PTR); }),
              SR_NO_TABLE);
    EXPECT_EQ(thrown([&] { t().getTableMetadata(0, &m); }), SR_NO_TABLE);
    EXPECT_EQ(thrown([&] { t().select(nullptr, 0, nullptr); }), SR_NO_TABLE);
    // deleteRows returns a code for a bad selection, but for a deleted table it throws like the
    // others.
    EXPECT_EQ(thrown([&] { t().deleteRows(nullptr); }), SR_NO_TABLE);
    EXPECT_EQ(thrown([&] { t().dump(); }), SR_NO_TABLE);
}

// The parameter selects the storage in SetUp: false gives a transient tree, true a persistent one.
INSTANTIATE_TEST_SUITE_P(Storage, SRTableOpsTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Persistent" : "Transient"; });

}  // namespace
