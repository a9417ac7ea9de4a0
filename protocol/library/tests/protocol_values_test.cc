// Protocol values from client values: sizes, layout, and refusals.
#include <gtest/gtest.h>
#include <pv/cu_iconv.h>
#include <pv/pmsg.h>

#include <cstring>
#include <vector>

#include "samples.h"

namespace {

using namespace pmsg_test;

struct SizeCase {
    const char *what;
    pv_uint16_t multiplier;
    Value value;
    pv_pmsg_len_t size;
};

TEST(ProtocolSize, ReservedSizeOfEveryType) {
    Store s;
    Value sd2 = s.sd({i32(1), s.str("x")});
    const SizeCase cases[] = {
        {"none", 1, none(), 0},
        {"int32", 1, i32(-1), 0},
        {"uint64", 8, u64(1), 0},
        {"float64", 1, f64(2.5), 0},
        {"\"ab\"", 1, s.str("ab"), 8},
        {"\"ab\" times 8", 8, s.str("ab"), 24},
        {"\"ab\" multiplier 0 counts as 1", 0, s.str("ab"), 8},
        {"empty string", 1, s.str(""), 8},
        {"7 bytes and the NUL", 1, s.str("abcdefg"), 8},
        {"8 bytes and the NUL", 1, s.str("abcdefgh"), 16},
        {"binary of 4", 1, s.bin({1, 2, 3, 4}), 8},
        {"binary of 5", 1, s.bin({1, 2, 3, 4, 5}), 16},
        {"empty binary", 1, s.bin({}), 8},
        {"resource handle", 1, s.handle(0x1FFF, 1), 24},
        {"sbs of 4", 1, s.sbs({1, 2, 3, 4}), 8},
        {"sbs of 5", 1, s.sbs({1, 2, 3, 4, 5}), 16},
        {"sd {int32, \"x\"}", 1, sd2, 48},
        {"sd {int32, \"x\"} times 8", 8, sd2, 56},
        {"empty sd", 1, s.sd({}), 8},
        {"int32 array of 3", 8, s.array(PV_INT32_ARRAY, {{}, {}, {}}), 32},
        {"char array {\"a\", \"bcd\"}", 1,
         s.array(PV_CHAR_PTR_ARRAY, {s.str("a").value, s.str("bcd").value}), 40},
        {"sd array {sd}", 1, s.array(PV_SD_PTR_ARRAY, {sd2.value}), 64},
        {"empty array", 1, s.array(PV_BINARY_PTR_ARRAY, {}), 8},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(c.what);
        pv_pmsg_len_t size = 99;
        EXPECT_EQ(pv_pmsg_size_conv_protocol_value_1(c.multiplier, 0, c.value.type, &c.value.value,
                                                     &size),
                  0);
        EXPECT_EQ(size, c.size);
    }
    pv_pmsg_len_t size = 99;
    EXPECT_EQ(pv_pmsg_size_conv_protocol_sd_1(1, sd2.value.ptr_sd, &size), 0);
    EXPECT_EQ(size, 48u);
    EXPECT_EQ(pv_pmsg_size_conv_protocol_sd_1(1, nullptr, &size), 0);
    EXPECT_EQ(size, 0u);
}

struct RefusalCase {
    const char *what;
    int in_sd;
    Value value;
    int code;
};

// Sizing and building refuse the same values with the same codes.
TEST(ProtocolBuild, RefusedValues) {
    Store s;
    Value bad_sbs = s.sbs({});
    bad_sbs.value.ptr_sbs->length = -1;
    const RefusalCase cases[] = {
        {"data type 0", 0, Value{PV_UNKNOWN, {}}, 1},
        {"data type 0 in sd", 1, Value{PV_UNKNOWN, {}}, 4},
        {"data type 23", 0, Value{static_cast<pv_data_type_t>(23), {}}, 1},
        {"data type 23 in sd", 1, Value{static_cast<pv_data_type_t>(23), {}}, 4},
        {"none in sd", 1, none(), 4},
        {"null string", 0, null_of(PV_CHAR_PTR), 2},
        {"null array", 0, null_of(PV_SD_PTR_ARRAY), 2},
        {"null sd in sd", 1, null_of(PV_SD_PTR), 2},
        {"negative sbs", 0, bad_sbs, 3},
        {"negative sbs in sd", 1, bad_sbs, 3},
        {"sd in sd", 1, s.sd({}), 4},
        {"sbs in sd", 1, s.sbs({}), 4},
        {"sd array in sd", 1, s.array(PV_SD_PTR_ARRAY, {}), 4},
        {"sd holding none", 0, s.sd({none()}), 4},
        {"sd holding sd", 0, s.sd({s.sd({})}), 4},
        {"sd holding a bad type", 0, s.sd({Value{static_cast<pv_data_type_t>(31), {}}}), 4},
        {"char array holding null", 0, s.array(PV_CHAR_PTR_ARRAY, {s.str("a").value, {}}), 2},
        {"sd array holding sd holding sbs", 0, s.array(PV_SD_PTR_ARRAY, {s.sd({s.sbs({})}).value}),
         4},
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.what);
        pv_pmsg_len_t size = 0;
        EXPECT_EQ(
            pv_pmsg_size_conv_protocol_value_1(1, c.in_sd, c.value.type, &c.value.value, &size),
            c.code);
        std::vector<std::uint8_t> area(256);
        pv_pmsg_value_t slot;
        pv_pmsg_off_t off = 0;
        EXPECT_EQ(
            pv_pmsg_build_conv_protocol_value_1(nullptr, c.in_sd, c.value.type, &c.value.value,
                                                &slot, area.data(), area.size(), &off),
            c.code);
        EXPECT_EQ(off, 0u);
    }
}

TEST(ProtocolSize, ValuesStopAtTheFirstFailure) {
    Store s;
    Value recs[] = {s.str("ab"), i32(5), null_of(PV_CHAR_PTR), s.str("cd")};
    pv_pmsg_len_t total = 0;
    pv_uint32_t done = 9;
    EXPECT_EQ(pv_pmsg_size_conv_protocol_values_1(1, 0, PV_UNKNOWN, 4, recs, sizeof(Value),
                                                  offsetof(Value, value), offsetof(Value, type),
                                                  &total, &done),
              2);
    EXPECT_EQ(total, 8u);
    EXPECT_EQ(done, 2u);
    recs[2] = s.str("abcdefghij");
    EXPECT_EQ(pv_pmsg_size_conv_protocol_values_1(2, 0, PV_UNKNOWN, 4, recs, sizeof(Value),
                                                  offsetof(Value, value), offsetof(Value, type),
                                                  &total, &done),
              0);
    EXPECT_EQ(total, 8u + 24u + 8u);
    EXPECT_EQ(done, 4u);
}

TEST(ProtocolBuild, StringLayout) {
    Store s;
    Value v = s.str("ab");
    std::vector<std::uint8_t> area(24, 0xAA);
    pv_pmsg_value_t slot;
    pv_pmsg_off_t off = 8;
    ASSERT_EQ(pv_pmsg_build_conv_protocol_value_1(nullptr, 0, PV_CHAR_PTR, &v.value, &slot,
                                                  area.data(), area.size(), &off),
              0);
    EXPECT_EQ(off, 16u);
    EXPECT_EQ(slot.val_anchor.offset, 8u);
    EXPECT_EQ(slot.val_anchor.length, 8u);
    EXPECT_EQ(area, hex("aaaaaaaaaaaaaaaa 6162000000000000 aaaaaaaaaaaaaaaa"));
}

TEST(ProtocolBuild, StructuredDataLayout) {
    Store s;
    Value num = i32(7);
    num.value.val_uint64 = 0xDEADBEEF00000007ull;  // the client's junk in the upper half
    Value sd = s.sd({num, s.str("x")});
    // Pads the client left unset must not travel.
    auto *raw = reinterpret_cast<std::uint8_t *>(sd.value.ptr_sd);
    std::memset(raw + 4, 0x55, 4);
    std::memset(raw + 12, 0x55, 4);
    std::memset(raw + 28, 0x55, 4);
    std::vector<std::uint8_t> area(64, 0xAA);
    pv_pmsg_value_t slot;
    pv_pmsg_off_t off = 8;
    ASSERT_EQ(pv_pmsg_build_conv_protocol_sd_1(nullptr, sd.value.ptr_sd, &slot, area.data(),
                                               area.size(), &off),
              0);
    EXPECT_EQ(slot.val_anchor.offset, 8u);
    EXPECT_EQ(slot.val_anchor.length, 48u);
    EXPECT_EQ(off, 56u);
    EXPECT_EQ(area, hex("aaaaaaaaaaaaaaaa"
                        "02000000 00000000"                    // count, spare
                        "02000000 00000000 07000000 00000000"  // int32 7
                        "08000000 00000000 28000000 08000000"  // "x" at 40 from the sd
                        "7800000000000000"
                        "aaaaaaaaaaaaaaaa"));

    pv_pmsg_value_t absent;
    EXPECT_EQ(
        pv_pmsg_build_conv_protocol_sd_1(nullptr, nullptr, &absent, area.data(), area.size(), &off),
        0);
    EXPECT_EQ(absent.val_anchor.offset, 0xFFFFFFFFu);
    EXPECT_EQ(absent.val_anchor.length, 0u);
}

struct LayoutCase {
    const char *what;
    Value value;
    const char *slot;
    const char *data;
};

TEST(ProtocolBuild, LayoutOfEveryType) {
    Store s;
    Value junk32 = u32(0xFFFFFFF0);
    junk32.value.val_uint64 |= 0x1234567800000000ull;
    pv_value_t e1, e2;
    e1.val_uint64 = 0x9999999900000001ull;
    e2.val_uint64 = 0x99999999FFFFFFFFull;
    const LayoutCase cases[] = {
        {"none", none(), "0000000000000000", ""},
        {"uint32 without the cell's upper half", junk32, "f0ffffff00000000", ""},
        {"int64", i64(-2), "feffffffffffffff", ""},
        {"float32", f32(1.0f), "0000803f00000000", ""},
        {"float64", f64(1.0), "000000000000f03f", ""},
        {"binary of 5", s.bin({1, 2, 3, 4, 5}), "0000000010000000",
         "05000000 0102030405 000000 00000000"},
        {"resource handle", s.handle(0x000A4005, 1), "0000000018000000",
         "05400a00 01000000 02000000 03000000 04000000 00000000"},
        {"sbs", s.sbs({3, 0, 2, 7, 'a', 'b', 'c'}), "0000000010000000",
         "07000000 03000207616263 00000000 00"},
        {"int32 array", s.array(PV_INT32_ARRAY, {e1, e2}), "0000000018000000",
         "02000000 00000000 01000000 00000000 ffffffff 00000000"},
        {"char array", s.array(PV_CHAR_PTR_ARRAY, {s.str("a").value}), "0000000018000000",
         "01000000 00000000 10000000 08000000 6100000000000000"},
        {"sd array", s.array(PV_SD_PTR_ARRAY, {s.sd({s.str("y")}).value}), "0000000030000000",
         "01000000 00000000 10000000 20000000"  // the array, its sd at 16
         "01000000 00000000"                    // the sd
         "08000000 00000000 18000000 08000000"  // "y" at 24 from the sd
         "7900000000000000"},
    };
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> want = hex(c.data);
        std::vector<std::uint8_t> area(want.size() + 8, 0xAA);
        pv_pmsg_value_t slot;
        std::memset(&slot, 0xAA, sizeof slot);
        pv_pmsg_off_t off = 0;
        ASSERT_EQ(pv_pmsg_build_conv_protocol_value_1(nullptr, 0, c.value.type, &c.value.value,
                                                      &slot, area.data(), area.size(), &off),
                  0);
        std::vector<std::uint8_t> got(reinterpret_cast<std::uint8_t *>(&slot),
                                      reinterpret_cast<std::uint8_t *>(&slot) + 8);
        EXPECT_EQ(got, hex(c.slot));
        EXPECT_EQ(off, want.size());
        EXPECT_EQ(std::vector<std::uint8_t>(area.begin(), area.begin() + off), want);
        EXPECT_EQ(area[off], 0xAA);
    }
}

// An area one byte short of the reserved size gives 5 for every type with
// indirect data; the exact size suffices.
TEST(ProtocolBuild, AreaOneByteShort) {
    Store s;
    const Value values[] = {
        s.str("abcdefgh"),
        s.bin({1, 2, 3}),
        s.handle(1, 1),
        s.sbs({1, 0, 0, 1, 9}),
        s.sd({i32(1), s.str("x"), s.bin({1})}),
        s.array(PV_UINT64_ARRAY, {{}, {}}),
        s.array(PV_CHAR_PTR_ARRAY, {s.str("a").value, s.str("b").value}),
        s.array(PV_SD_PTR_ARRAY, {s.sd({s.str("a"), s.str("b")}).value}),
    };
    for (const Value &v : values) {
        SCOPED_TRACE(v.type);
        pv_pmsg_len_t size = 0;
        ASSERT_EQ(pv_pmsg_size_conv_protocol_value_1(1, 0, v.type, &v.value, &size), 0);
        std::vector<std::uint8_t> area(size, 0xAA);
        pv_pmsg_value_t slot;
        pv_pmsg_off_t off = 0;
        EXPECT_EQ(pv_pmsg_build_conv_protocol_value_1(nullptr, 0, v.type, &v.value, &slot,
                                                      area.data(), size - 1, &off),
                  5);
        EXPECT_EQ(off, 0u);
        EXPECT_EQ(area.back(), 0xAA);
        EXPECT_EQ(pv_pmsg_build_conv_protocol_value_1(nullptr, 0, v.type, &v.value, &slot,
                                                      area.data(), size, &off),
                  0);
        EXPECT_EQ(off, size);
    }
}

TEST(ProtocolBuild, TwoStringsWithRoomForOne) {
    Store s;
    Value recs[] = {s.str("first"), s.str("second")};
    std::vector<pv_pmsg_value_t> out(2);
    std::vector<std::uint8_t> area(15);
    pv_pmsg_off_t off = 0;
    pv_uint32_t done = 9;
    EXPECT_EQ(pv_pmsg_build_conv_protocol_values_1(
                  nullptr, 0, PV_CHAR_PTR, 2, recs, sizeof(Value), offsetof(Value, value), 0,
                  out.data(), sizeof(pv_pmsg_value_t), 0, area.data(), area.size(), &off, &done),
              5);
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(off, 8u);
    EXPECT_EQ(out[0].val_anchor.offset, 0u);
    EXPECT_EQ(out[0].val_anchor.length, 8u);
}

TEST(ProtocolBuild, DataOffsetBeyondTheArea) {
    Store s;
    Value v = s.str("a");
    std::vector<std::uint8_t> area(16, 0xAA);
    pv_pmsg_value_t slot;
    std::memset(&slot, 0xAA, sizeof slot);
    pv_pmsg_off_t off = 17;
    pv_uint32_t done = 7;
    EXPECT_EQ(
        pv_pmsg_build_conv_protocol_values_1(nullptr, 0, PV_CHAR_PTR, 1, &v.value, 8, 0, 0, &slot,
                                             8, 0, area.data(), area.size(), &off, &done),
        9);
    EXPECT_EQ(off, 17u);
    EXPECT_EQ(done, 7u);
    EXPECT_EQ(pv_pmsg_build_conv_protocol_value_1(nullptr, 0, PV_CHAR_PTR, &v.value, &slot,
                                                  area.data(), area.size(), &off),
              9);
    EXPECT_EQ(
        pv_pmsg_build_conv_protocol_sd_1(nullptr, nullptr, &slot, area.data(), area.size(), &off),
        9);
    EXPECT_EQ(area, std::vector<std::uint8_t>(16, 0xAA));
    EXPECT_EQ(slot.val_uint64, 0xAAAAAAAAAAAAAAAAull);
}

class Latin1 : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(cu_iconv_open_1("ISO-8859-1", 0, &to_utf8_), 0); }
    void TearDown() override {
        if (to_utf8_ != nullptr) cu_iconv_close_1(to_utf8_);
    }
    cu_iconv_t *to_utf8_ = nullptr;
};

TEST_F(Latin1, StringsTravelInUtf8) {
    Store s;
    Value v = s.str("caf\xe9");
    pv_pmsg_len_t size = 0;
    ASSERT_EQ(pv_pmsg_size_conv_protocol_value_1(to_utf8_->cui_nominal_multiplier, 0, PV_CHAR_PTR,
                                                 &v.value, &size),
              0);
    EXPECT_EQ(size, 16u);  // 4 bytes times 2 and the NUL
    std::vector<std::uint8_t> area(size, 0xAA);
    pv_pmsg_value_t slot;
    pv_pmsg_off_t off = 0;
    ASSERT_EQ(pv_pmsg_build_conv_protocol_value_1(to_utf8_, 0, PV_CHAR_PTR, &v.value, &slot,
                                                  area.data(), size, &off),
              0);
    EXPECT_EQ(slot.val_anchor.length, 8u);
    EXPECT_EQ(off, 8u);
    EXPECT_EQ(std::vector<std::uint8_t>(area.begin(), area.begin() + 8), hex("636166c3a9000000"));
    EXPECT_EQ(area[8], 0xAA);

    // The converted string needs 6 bytes, and 8 with its padding.
    for (pv_pmsg_len_t room : {5u, 7u}) {
        off = 0;
        EXPECT_EQ(pv_pmsg_build_conv_protocol_value_1(to_utf8_, 0, PV_CHAR_PTR, &v.value, &slot,
                                                      area.data(), room, &off),
                  5);
        EXPECT_EQ(off, 0u);
    }
}

}  // namespace
