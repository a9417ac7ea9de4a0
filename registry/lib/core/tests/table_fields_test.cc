/*
 * Checks the static field helpers of SRTableDat one value at a time: comparing, naming types and
 * qualifiers, printing, and copying a stored value into a client pv_value_t. The tests build no
 * table; they pass hand-made unions or raw byte arrays straight to the helpers. Stored strings are
 * byte arrays that start with a four-byte length, and the helper gets a pointer just past that
 * length.
 */
#include <gtest/gtest.h>
#include <pv/SR.h>
#include <pv/cu_rsrc.h>

#include <cmath>
#include <sstream>

#include "sr_test.h"
#include "table_test.h"

namespace {

using namespace sr_test;

TEST(TableFields, CompareFieldsOrdersEachType) {
    Binary b3({1, 2, 3}), b5({1, 2, 3, 4, 5}), hi({0x80}), lo({0x7F}), e1({}), e2({});
    // The three shared bytes are equal, so the lengths decide: 3 - 5 = -2. Callers should test the
    // sign, not compare with -1.
    EXPECT_EQ(SRTableDat::CompareFields(b3.value(), b5.value(), PV_BINARY_PTR), -2);
    // Bytes compare unsigned: 0x80 is 128 and sorts after 0x7F, which is 127. As signed chars 0x80
    // would be -128 and the order would turn round.
    EXPECT_EQ(SRTableDat::CompareFields(hi.value(), lo.value(), PV_BINARY_PTR), 1);
    EXPECT_EQ(SRTableDat::CompareFields(lo.value(), hi.value(), PV_BINARY_PTR), -1);
    EXPECT_EQ(SRTableDat::CompareFields(e1.value(), e2.value(), PV_BINARY_PTR), 0);
    EXPECT_EQ(SRTableDat::CompareFields(i32(-1), i32(1), PV_INT32), -1);
    pv_value_t big{}, small{};
    big.val_uint32 = 0xFFFFFFFFu;
    small.val_uint32 = 1;
    // Read as signed, 0xFFFFFFFF would be -1 and sort below 1.
    EXPECT_EQ(SRTableDat::CompareFields(big, small, PV_UINT32), 1);
    pv_value_t n64{}, p64{};
    n64.val_int64 = -5;
    p64.val_int64 = 5;
    EXPECT_EQ(SRTableDat::CompareFields(n64, p64, PV_INT64), -1);
    EXPECT_EQ(SRTableDat::CompareFields(u64(~0ull), u64(1), PV_UINT64), 1);
    // NaN is neither less nor greater than 1, and such a pair yields 0, the same result as equal
    // values.
    EXPECT_EQ(SRTableDat::CompareFields(f64(NAN), f64(1), PV_FLOAT64), 0);
    EXPECT_EQ(SRTableDat::CompareFields(f64(2), f64(1), PV_FLOAT64), 1);
    pv_value_t fa{}, fb{};
    fa.val_float32 = 1.5f;
    fb.val_float32 = 2.5f;
    EXPECT_EQ(SRTableDat::CompareFields(fa, fb, PV_FLOAT32), -1);
    EXPECT_LT(SRTableDat::CompareFields(str("abc"), str("abd"), PV_CHAR_PTR), 0);
    EXPECT_EQ(SRTableDat::CompareFields(str("abc"), str("abc"), PV_CHAR_PTR), 0);
    pv_resource_handle_t h1{}, h2{};
    h1.id.id1 = 1;
    h2.id.id1 = 2;
    pv_value_t r1{}, r2{};
    r1.ptr_rsrc_handle = &h1;
    r2.ptr_rsrc_handle = &h2;
    // The expected sign comes from the cluster library's own comparison; the next check rules out
    // that both merely return 0.
    EXPECT_EQ(SRTableDat::CompareFields(r1, r2, PV_RSRC_HANDLE_PTR), cu_rsrc_hndl_cmp_1(&h1, &h2));
    EXPECT_NE(SRTableDat::CompareFields(r1, r2, PV_RSRC_HANDLE_PTR), 0);
    Sd s(1, "x");
    // Even one descriptor compared with itself yields -1, so 0 cannot be used to find equal
    // security descriptors.
    EXPECT_EQ(SRTableDat::CompareFields(s.value(), s.value(), PV_SD_PTR), -1);
}

TEST(TableFields, TypeAndQualifierNames) {
    EXPECT_STREQ(SRTableDat::ColumnTypeAsString(PV_INT32), "PV_INT32");
    EXPECT_STREQ(SRTableDat::ColumnTypeAsString(PV_SD_PTR), "PV_SD_PTR");
    EXPECT_STREQ(SRTableDat::ColumnTypeAsString(PV_INT32_ARRAY), "PV_INT32_ARRAY");
    EXPECT_STREQ(SRTableDat::ColumnTypeAsString(PV_SD_PTR_ARRAY), "PV_SD_PTR_ARRAY");
    EXPECT_STREQ(SRTableDat::ColumnTypeAsString(PV_SBS_PTR), "PV_UNKNOWN");
    EXPECT_STREQ(SRTableDat::ColumnTypeAsString(PV_UNKNOWN), "PV_UNKNOWN");
    EXPECT_STREQ(SRTableDat::ColumnTypeAsString(static_cast<pv_data_type_t>(23)), "PV_UNKNOWN");
    EXPECT_STREQ(SRTableDat::ColumnQualifierAsString(SR_STANDARD), "SR_STANDARD");
    EXPECT_STREQ(SRTableDat::ColumnQualifierAsString(SR_SYSTEM), "SR_SYSTEM");
    EXPECT_STREQ(SRTableDat::ColumnQualifierAsString(SR_PRIMARY_KEY), "SR_PRIMARY_KEY");
    EXPECT_STREQ(SRTableDat::ColumnQualifierAsString(SR_UNKNOWN_QUALIFIER), "UNKNOWN");
}

TEST(TableFields, DumpAggregateInfo) {
    // A null definition prints a bare newline, while a definition without fields prints its count,
    // 0, so the dump tells the two apart.
    std::ostringstream none, empty, two;
    SRTableDat::DumpAggregateInfo(none, nullptr);
    EXPECT_EQ(none.str(), "\n");
    SdDef e({});
    SRTableDat::DumpAggregateInfo(empty, e.get());
    EXPECT_EQ(empty.str(), "0\n");
    SdDef d({{PV_INT32, "a"}, {PV_CHAR_PTR, "b"}});
    SRTableDat::DumpAggregateInfo(two, d.get());
    EXPECT_EQ(two.str(),
              "2\n    Field(0): type(PV_INT32) name(a)\n"
              "    Field(1): type(PV_CHAR_PTR) name(b)\n");
}

TEST(TableFields, DeepCopyOfClientValuesAndFree) {
    IntArray a({4, 5, 6});
    pv_value_t copy{};
    SRTableDat::SetFieldValue(PV_INT32_ARRAY, &copy, a.value().ptr_array, nullptr, 1);
    // Different pointers show that the array was copied, so the copy needs its own FreeField.
    ASSERT_NE(copy.ptr_array, a.value().ptr_array);
    ASSERT_EQ(copy.ptr_array->element_count, 3u);
    EXPECT_EQ(copy.ptr_array->elements[2].val_int32, 6);
    SRTableDat::FreeField(PV_INT32_ARRAY, copy);
    // The cast gives the null its pointer type; freeing no value has to be harmless.
    SRTableDat::FreeField(PV_INT32_ARRAY, static_cast<pv_value_t *>(nullptr));
    // Structured byte strings have no client form here: a registry code, no crash.
    pv_value_t out{};
    uint32_t bytes[2] = {0, 0};
    EXPECT_EQ(thrown([&] { SRTableDat::SetFieldValue(PV_SBS_PTR, &out, bytes + 1, nullptr, 0); }),
              SR_COL_TYPE_ERROR);
    std::ostringstream os;
    EXPECT_EQ(thrown([&] { SRTableDat::DumpFieldValue(os, PV_SBS_PTR, bytes + 1); }),
              SR_COL_TYPE_ERROR);
}

// The length word says 8 and all eight bytes are letters, so the search for the zero byte reaches
// the end of the entry. Code 5 with the high bits set is 0xFFFFF005, which is 5 - 4096 = -4091 as
// a signed int.
TEST(TableFields, ProtocolFailuresCarryTheHighBits) {
    // A stored string without its zero byte inside its entry: protocol code 5.
    uint8_t entry[12] = {8, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    pv_value_t out{};
    EXPECT_EQ(thrown([&] { SRTableDat::SetFieldValue(PV_CHAR_PTR, &out, entry + 4, nullptr, 0); }),
              -4091);
}

TEST(TableFields, DumpFieldValueForms) {
    std::ostringstream a, b, c;
    pv_value_t v = i32(-7);
    SRTableDat::DumpFieldValue(a, PV_INT32, &v);
    EXPECT_EQ(a.str(), "-7");
    pv_value_t w = u64(18446744073709551615ull);
    SRTableDat::DumpFieldValue(b, PV_UINT64, &w);
    EXPECT_EQ(b.str(), "18446744073709551615");
    // The entry is 8 bytes long, but the text ends at its first zero byte, so the padding is not
    // printed.
    uint8_t entry[12] = {8, 0, 0, 0, 'h', 'i', 0, 0, 0, 0, 0, 0};
    SRTableDat::DumpFieldValue(c, PV_CHAR_PTR, entry + 4);
    EXPECT_EQ(c.str(), "hi");
}

}  // namespace
