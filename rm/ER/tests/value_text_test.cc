// Text forms of typed values: scalars and strings at top level, the
// structured form with its element type list, and the types without text.
#include "ERrmValueText.h"
#include "er_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {
using namespace ertest;

struct Texts {
    // The flags keep a null output apart from an empty string, since both leave the string members
    // empty.
    bool haveTypes, haveText;
    std::string types, text;
};

Texts format(pv_data_type_t type, pv_value_t value) {
    // Both pointers start as a non-null marker. A null seen afterwards was therefore written by
    // the formatter and not left over from here.
    char *types = reinterpret_cast<char *>(1), *text = reinterpret_cast<char *>(1);
    ERrmPvValueToString(type, &value, &types, &text);
    Texts t{types != nullptr, text != nullptr, types ? types : "", text ? text : ""};
    // Both texts belong to the caller. Freeing a null one does nothing.
    free(types);
    free(text);
    return t;
}

// Arrays, handles and structures are passed through the one pointer member, as the value's pointer
// members share their storage.
pv_value_t ptr(void *p) {
    pv_value_t v{};
    v.ptr_char = static_cast<char *>(p);
    return v;
}

TEST(ERrmValueText, ScalarsAndStringsAtTopLevel) {
    pv_value_t i64{}, u64{}, f32{}, f64{};
    // The 64-bit cases need their full width: the first does not fit in 32 bits, and the second
    // would print as -1 if taken as signed.
    i64.val_int64 = -9000000000LL;
    u64.val_uint64 = 18446744073709551615ULL;
    f32.val_float32 = 1.5f;
    f64.val_float64 = -0.25;
    struct Case {
        pv_data_type_t type;
        pv_value_t value;
        const char *want;
    } cases[] = {
        {PV_INT32, i32(-1), "-1"},
        {PV_UINT32, u32(4294967295u), "4294967295"},
        {PV_INT64, i64, "-9000000000"},
        {PV_UINT64, u64, "18446744073709551615"},
        {PV_FLOAT32, f32, "1.500000"},
        {PV_FLOAT64, f64, "-0.250000"},
        {PV_CHAR_PTR, str("a \"b\""), "a \"b\""},
        {PV_CHAR_PTR, str(nullptr), ""},
    };
    // A top-level value has no type list. Its string is given bare, without added quotes or
    // escapes, and a null string gives an empty text, not a missing one.
    for (const Case &c : cases) {
        Texts t = format(c.type, c.value);
        EXPECT_FALSE(t.haveTypes) << c.want;
        ASSERT_TRUE(t.haveText) << c.want;
        EXPECT_EQ(t.text, c.want);
    }
}

TEST(ERrmValueText, TypesWithoutTextGiveNeither) {
    Values v;
    pv_resource_handle_t handle{};
    struct Case {
        pv_data_type_t type;
        pv_value_t value;
    } cases[] = {
        {PV_INT32_ARRAY, ptr(v.arr({i32(1)}))},
        {PV_CHAR_PTR_ARRAY, ptr(v.arr({str("a")}))},
        {PV_BINARY_PTR, ptr(v.bin({1, 2}))},
        {PV_RSRC_HANDLE_PTR, ptr(&handle)},
        {PV_NONE, i32(0)},
        {PV_UNKNOWN, i32(0)},
    };
    for (const Case &c : cases) {
        Texts t = format(c.type, c.value);
        // Both outputs must be null here, unlike a structure whose elements are all skipped, which
        // gives an empty type list and "]".
        EXPECT_FALSE(t.haveTypes) << c.type;
        EXPECT_FALSE(t.haveText) << c.type;
    }
}

// The opening "=" and "[" belong to the element at index 0, and later elements bring a comma. So
// "mixed" gives "=2,14,4" with "[5,{1,2},7]", but when the first element is skipped its opening is
// lost too: elements 1 and 3 give ",2,3" and ",3,4]". With no elements just the closing "]"
// remains.
TEST(ERrmValueText, StructuredValues) {
    Values v;
    pv_value_t f32{}, big{};
    f32.val_float32 = 0.5f;
    big.val_int64 = 7;
    // The handle prints as five words of eight hex digits, so 0x0c0040 is padded to 0x000c0040.
    pv_resource_handle_t handle{0x0c0040, {1, 2, 0xabcdef01, 4}};
    pv_value_t handleValue = ptr(&handle);
    struct Case {
        const char *what;
        pv_structured_data_t *sd;
        const char *types, *text;
    } cases[] = {
        {"mixed",
         v.sd({el(PV_INT32, i32(5)), el(PV_UINT32_ARRAY, ptr(v.arr({u32(1), u32(2)}))),
               el(PV_INT64, big)}),
         "=2,14,4", "[5,{1,2},7]"},
        {"empty array", v.sd({el(PV_INT32_ARRAY, ptr(v.arr({})))}), "=13", "[{}]"},
        {"no elements", v.sd({}), "", "]"},
        {"strings quoted",
         v.sd({el(PV_CHAR_PTR, str("x y")),
               el(PV_CHAR_PTR_ARRAY, ptr(v.arr({str("a"), str("b")})))}),
         "=8,19", "[\"x y\",{\"a\",\"b\"}]"},
        {"unknown keeps its introducer", v.sd({el(PV_UNKNOWN, i32(0)), el(PV_FLOAT32, f32)}),
         "=0,6", "[,0.500000]"},
        {"skipped first element",
         v.sd({el(PV_BINARY_PTR, ptr(v.bin({1}))), el(PV_INT32, i32(3)), el(PV_NONE, i32(0)),
               el(PV_UINT32, u32(4))}),
         ",2,3", ",3,4]"},
        {"handle", v.sd({el(PV_RSRC_HANDLE_PTR, handleValue)}), "=10",
         "[0x000c0040 0x00000001 0x00000002 0xabcdef01 0x00000004]"},
        {"nested structures add nothing",
         v.sd({el(PV_SD_PTR, ptr(v.sd({el(PV_INT32, i32(1))}))),
               el(PV_SD_PTR_ARRAY, ptr(v.arr({}))), el(PV_RSRC_HANDLE_PTR_ARRAY, ptr(v.arr({})))}),
         "", "]"},
    };
    for (const Case &c : cases) {
        Texts t = format(PV_SD_PTR, ptr(c.sd));
        // For a structure the type list is present even when it is empty, as in "no elements".
        ASSERT_TRUE(t.haveTypes) << c.what;
        ASSERT_TRUE(t.haveText) << c.what;
        EXPECT_EQ(t.types, c.types) << c.what;
        EXPECT_EQ(t.text, c.text) << c.what;
    }
}

}  // namespace
