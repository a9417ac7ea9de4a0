// Client values from protocol values: round trips, refusals of malformed
// values, release, and the packed form.
#include <gtest/gtest.h>
#include <pv/cu_iconv.h>
#include <pv/pmsg.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "alloc.h"
#include "samples.h"

namespace {

using namespace pmsg_test;

// Client values of every data type, strings in ISO-8859-1.
std::vector<Value> every_type(Store &s) {
    // The elements leave out none, sbs, sd and sd arrays, because the client build refuses those
    // inside structured data with code 4 (see RefusesMalformedValues). The accented strings sit
    // both directly in the sd and inside a nested array, so conversion has to reach both levels.
    Value sd =
        s.sd({i32(-7), s.str("\xe9t\xe9"), s.bin({9, 8, 7}), s.handle(0x00034001, 5),
              s.array(PV_INT64_ARRAY, {i64(-1).value, i64(2).value}),
              s.array(PV_CHAR_PTR_ARRAY, {s.str("na\xefve").value, s.str("").value}), f64(0.25)});
    // Beside ordinary values the list holds the empty ones: a string of just its NUL, a binary of
    // no bytes, an sd without elements and an array without entries. Bytes such as \xe9 are one
    // byte in ISO-8859-1 and two in UTF-8 (c3 a9), so with converters the lengths differ between
    // the two sides.
    return {
        none(),
        i32(-5),
        u32(0xFFFFFFF0u),
        i64(-1234567890123ll),
        u64(0xFEDCBA9876543210ull),
        f32(1.5f),
        f64(-2.75),
        s.str("caf\xe9"),
        s.str(""),
        s.bin({1, 2, 3, 4, 5}),
        s.bin({}),
        s.handle(0x000A4005, 1),
        sd,
        s.sd({}),
        s.sbs({3, 0, 2, 7, 'a', 'b', 'c'}),
        s.array(PV_INT32_ARRAY, {i32(1).value, i32(-1).value}),
        s.array(PV_UINT32_ARRAY, {u32(7).value}),
        s.array(PV_INT64_ARRAY, {i64(1ll << 40).value}),
        s.array(PV_UINT64_ARRAY, {u64(3).value, u64(4).value}),
        s.array(PV_FLOAT32_ARRAY, {f32(0.5f).value}),
        s.array(PV_FLOAT64_ARRAY, {f64(1e100).value}),
        s.array(PV_CHAR_PTR_ARRAY, {s.str("a").value, s.str("\xfc\xdf").value}),
        s.array(PV_BINARY_PTR_ARRAY, {s.bin({1}).value, s.bin({}).value}),
        s.array(PV_RSRC_HANDLE_PTR_ARRAY, {s.handle(1, 2).value, s.handle(3, 4).value}),
        s.array(PV_SD_PTR_ARRAY, {sd.value, s.sd({s.str("x")}).value}),
        s.array(PV_SD_PTR_ARRAY, {}),
    };
}

// Where the client value ends up: written over its own protocol slot, written to a separate record
// while its data stays in the area, or built in a heap block of its own. The enumerators' numbers
// index the names in trip_name, so both lists must keep the same order.
enum class Form { kInPlace, kCopy, kPacked };

struct Trip {
    bool convert;
    Form form;
};

// GoogleTest finds this function by its name and argument type and uses it to show the parameter
// when a test fails.
void PrintTo(const Trip &t, std::ostream *os) {
    *os << (t.convert ? "converter, form " : "no converter, form ") << static_cast<int>(t.form);
}

// The handles stay null when the parameter asks for no converter, and the test passes them on as
// they are: a null handle is how the library is told not to convert.
class RoundTrip : public ::testing::TestWithParam<Trip> {
  protected:
    void SetUp() override {
        if (GetParam().convert) {
            ASSERT_EQ(cu_iconv_open_1("ISO-8859-1", 0, &to_utf8_), 0);
            ASSERT_EQ(cu_iconv_open_1("ISO-8859-1", CU_ICONV_TO_CLIENT, &to_client_), 0);
        }
    }
    // GoogleTest runs this even when an assertion in SetUp has failed, so either handle may still
    // be null here.
    void TearDown() override {
        if (to_utf8_ != nullptr) cu_iconv_close_1(to_utf8_);
        if (to_client_ != nullptr) cu_iconv_close_1(to_client_);
    }
    cu_iconv_t *to_utf8_ = nullptr;
    cu_iconv_t *to_client_ = nullptr;
};

// Every data type goes to the protocol and comes back the same, as a run of
// records with per-record types.
TEST_P(RoundTrip, EveryDataType) {
    Store s;
    std::vector<Value> values = every_type(s);
    auto n = static_cast<pv_uint32_t>(values.size());
    // Strings can grow on their way to UTF-8, so the size call is given the converter's largest
    // growth factor. Without a converter a string keeps its length and the factor is 1.
    pv_uint16_t mult = to_utf8_ != nullptr ? to_utf8_->cui_maximum_multiplier : 1;
    pv_pmsg_len_t size = 0;
    pv_uint32_t done = 0;
    // PV_UNKNOWN as the common type makes the call take each record's own type, found through the
    // last offset. The stride and the two offsets let it walk an array of any record layout.
    ASSERT_EQ(pv_pmsg_size_conv_protocol_values_1(mult, 0, PV_UNKNOWN, n, values.data(),
                                                  sizeof(Value), offsetof(Value, value),
                                                  offsetof(Value, type), &size, &done),
              0);
    ASSERT_EQ(done, n);

    // Protocol records: the type, then the slot.
    struct Rec {
        // The type and pad fill 8 bytes, which puts the 8-byte slot on its natural boundary
        // without a hidden gap.
        pv_uint32_t type;
        pv_uint32_t pad;
        pv_pmsg_value_t slot;
    };
    std::vector<Rec> recs(n);
    // The protocol build takes its types from values, not from here. These copies serve the
    // in-place client build below, which reads the type from the same record as the slot.
    for (pv_uint32_t i = 0; i < n; ++i) recs[i].type = values[i].type;
    std::vector<std::uint8_t> area(size);
    pv_pmsg_off_t off = 0;
    ASSERT_EQ(pv_pmsg_build_conv_protocol_values_1(
                  to_utf8_, 0, PV_UNKNOWN, n, values.data(), sizeof(Value), offsetof(Value, value),
                  offsetof(Value, type), recs.data(), sizeof(Rec), offsetof(Rec, slot), area.data(),
                  size, &off, &done),
              0);
    ASSERT_EQ(done, n);
    // With a converter the size is an upper bound computed from the growth factor, so off may stay
    // below it and equality cannot be asked for.
    if (to_utf8_ == nullptr) {
        EXPECT_EQ(off, size);  // the reserve is exact
    }

    switch (GetParam().form) {
        case Form::kInPlace: {
            // Output and input are the same slots with the same stride, so each anchor is replaced
            // by the pointer or number the client reads. After this call recs no longer holds
            // protocol values.
            ASSERT_EQ(pv_pmsg_build_conv_client_values_1(
                          to_client_, 0, PV_UNKNOWN, n, recs.data(), sizeof(Rec),
                          offsetof(Rec, slot), recs.data(), sizeof(Rec), offsetof(Rec, slot),
                          offsetof(Rec, type), area.data(), off, &done),
                      0);
            ASSERT_EQ(done, n);
            for (pv_uint32_t i = 0; i < n; ++i) {
                SCOPED_TRACE(i);
                pv_value_t got;
                // The slot is declared as a protocol value but now holds a client value; copying
                // the bytes reads it without going through a pointer of another type.
                std::memcpy(&got, &recs[i].slot, sizeof got);
                EXPECT_TRUE(same(values[i].type, values[i].value, got));
            }
            // The area and its length go along so that the call can tell a pointer into the
            // message, which it must not release, from a string that was allocated because it
            // grew. It comes after the comparisons, since it ends the life of such strings.
            ASSERT_EQ(pv_pmsg_free_client_values_1(0, PV_UNKNOWN, n, recs.data(), sizeof(Rec),
                                                   offsetof(Rec, slot), offsetof(Rec, type),
                                                   area.data(), off, &done),
                      0);
            EXPECT_EQ(done, n);
            break;
        }
        case Form::kCopy: {
            std::vector<Value> out(n);
            // The type offset of a client build applies to the output records, so the types must
            // be in out before the call.
            for (pv_uint32_t i = 0; i < n; ++i) out[i].type = values[i].type;
            // The snapshot covers whole records, pad included, which makes the later memcmp
            // meaningful: the vector zeroed every pad when it was created.
            std::vector<Rec> before = recs;
            ASSERT_EQ(pv_pmsg_build_conv_client_values_1(
                          to_client_, 0, PV_UNKNOWN, n, out.data(), sizeof(Value),
                          offsetof(Value, value), recs.data(), sizeof(Rec), offsetof(Rec, slot),
                          offsetof(Value, type), area.data(), off, &done),
                      0);
            for (pv_uint32_t i = 0; i < n; ++i) {
                SCOPED_TRACE(i);
                EXPECT_TRUE(same(values[i].type, values[i].value, out[i].value));
                // The input slots stay anchors.
                EXPECT_EQ(std::memcmp(&before[i], &recs[i], sizeof(Rec)), 0);
            }
            // The release goes over out and not over recs, because out holds the pointers while
            // recs still holds anchors.
            ASSERT_EQ(pv_pmsg_free_client_values_1(0, PV_UNKNOWN, n, out.data(), sizeof(Value),
                                                   offsetof(Value, value), offsetof(Value, type),
                                                   area.data(), off, &done),
                      0);
            break;
        }
        // This form takes one value per call and gets its type directly, so no record layout is
        // involved.
        case Form::kPacked:
            for (pv_uint32_t i = 0; i < n; ++i) {
                SCOPED_TRACE(i);
                pv_value_t got;
                ASSERT_EQ(pv_pmsg_build_conv_packed_client_value_1(
                              to_client_, 0, values[i].type, &got, &recs[i].slot, area.data(), off),
                          0);
                EXPECT_TRUE(same(values[i].type, values[i].value, got));
                // ptr_char stands in for whichever pointer member the type uses. Strings and
                // arrays inside a value lie in the same block, so one free releases all of it; a
                // number must not be freed.
                if (holds_pointer(values[i].type)) std::free(got.ptr_char);
            }
            // The message is left as it was: packing again gives the same.
            for (pv_uint32_t i = 0; i < n; ++i) {
                pv_value_t got;
                ASSERT_EQ(pv_pmsg_build_conv_packed_client_value_1(
                              to_client_, 0, values[i].type, &got, &recs[i].slot, area.data(), off),
                          0);
                EXPECT_TRUE(same(values[i].type, values[i].value, got));
                if (holds_pointer(values[i].type)) std::free(got.ptr_char);
            }
            break;
    }
}

// GoogleTest requires unique names of letters, digits and underscores. Trip{true, Form::kCopy},
// for example, gives Latin1Copy.
std::string trip_name(const ::testing::TestParamInfo<Trip> &i) {
    const char *forms[] = {"InPlace", "Copy", "Packed"};
    return std::string(i.param.convert ? "Latin1" : "NoConverter") +
           forms[static_cast<int>(i.param.form)];
}

INSTANTIATE_TEST_SUITE_P(Forms, RoundTrip,
                         ::testing::Values(Trip{false, Form::kInPlace}, Trip{false, Form::kCopy},
                                           Trip{false, Form::kPacked}, Trip{true, Form::kInPlace},
                                           Trip{true, Form::kCopy}, Trip{true, Form::kPacked}),
                         trip_name);

// The offset counts from the start of the area. Nothing is checked, which lets the tests write
// anchors such as offset 0xFFFFFFFF, the mark of an absent value.
pv_pmsg_value_t anchor(pv_uint32_t off, pv_uint32_t len) {
    pv_pmsg_value_t v;
    v.val_anchor.offset = off;
    v.val_anchor.length = len;
    return v;
}

// One bad value and the code both forms must return for it. in_sd is handed to the call as it is
// and makes it judge the value as an element of structured data; area is hex text, with blanks
// between words for reading.
struct Malformed {
    const char *what;
    int in_sd;
    pv_uint32_t type;
    pv_pmsg_value_t slot;
    std::string area;
    int code;
};

// Values a peer may send that no build of ours makes; the ordinary and the
// packed form refuse them alike, and read nothing outside the area (the area
// is allocated to its exact size).
TEST(ClientBuild, RefusesMalformedValues) {
    // The words are stored low byte first. One element of type 8 (a string) starts at byte 8 and
    // its slot ends at byte 24, so element data may begin at 24 at the earliest; this anchor says
    // offset 8, which is the element itself.
    const char *sd_of_string_in_slots =  // its element's string lies in the slots
        "01000000 00000000 08000000 00000000 08000000 08000000";
    // In this table 1 stands for an unusable type, 4 for a type not allowed within structured
    // data, 2 for an absent or zero-length value and 5 for a piece that does not fit its bounds or
    // layout. The wrapping case shows why the sum needs care: 0xFFFFFFF8 + 16 is 8 in 32 bits,
    // which would seem to fit the 8-byte area. In the out-of-order array the first element is at
    // 32 and the second at 24, before the end of the first.
    const Malformed cases[] = {
        {"data type 0", 0, 0, anchor(0, 8), "6100000000000000", 1},
        {"data type 0 in sd", 1, 0, anchor(0, 8), "6100000000000000", 4},
        {"data type 23", 0, 23, anchor(0, 8), "6100000000000000", 1},
        {"none in sd", 1, PV_NONE, anchor(0, 0), "", 4},
        {"absent", 0, PV_CHAR_PTR, anchor(0xFFFFFFFF, 8), "6100000000000000", 2},
        {"length 0", 0, PV_BINARY_PTR, anchor(0, 0), "0000000000000000", 2},
        {"beyond the area", 0, PV_CHAR_PTR, anchor(4, 8), "6100000000000000", 5},
        {"offset wrapping around", 0, PV_CHAR_PTR, anchor(0xFFFFFFF8, 16), "6100000000000000", 5},
        {"string without its NUL", 0, PV_CHAR_PTR, anchor(0, 4), "6162636400000000", 5},
        {"binary longer than its anchor", 0, PV_BINARY_PTR, anchor(0, 8),
         "05000000 0102030405000000", 5},
        {"binary without its length word", 0, PV_BINARY_PTR, anchor(0, 2), "0000000000000000", 5},
        {"short handle", 0, PV_RSRC_HANDLE_PTR, anchor(0, 16), "00000000000000000000000000000000",
         5},
        {"negative sbs", 0, PV_SBS_PTR, anchor(0, 8), "ffffffff00000000", 5},
        {"sbs longer than its anchor", 0, PV_SBS_PTR, anchor(0, 8), "0900000000000000", 5},
        {"sbs in sd", 1, PV_SBS_PTR, anchor(0, 8), "0000000000000000", 4},
        {"sd in sd", 1, PV_SD_PTR, anchor(0, 8), "0000000000000000", 4},
        {"sd array in sd", 1, PV_SD_PTR_ARRAY, anchor(0, 8), "0000000000000000", 4},
        {"sd without its head", 0, PV_SD_PTR, anchor(0, 4), "0000000000000000", 5},
        {"sd counting more elements than it holds", 0, PV_SD_PTR, anchor(0, 40),
         std::string("03000000 00000000") + std::string(64, '0'), 5},
        {"array counting more elements than it holds", 0, PV_INT32_ARRAY, anchor(0, 16),
         "05000000 00000000 0000000000000000", 5},
        {"sd holding an sd", 0, PV_SD_PTR, anchor(0, 32),
         "01000000 00000000 0b000000 00000000 18000000 08000000 0000000000000000", 4},
        {"sd holding none", 0, PV_SD_PTR, anchor(0, 24),
         "01000000 00000000 01000000 00000000 0000000000000000", 4},
        {"sd holding type 23", 0, PV_SD_PTR, anchor(0, 24),
         "01000000 00000000 17000000 00000000 0000000000000000", 4},
        {"sd holding an absent string", 0, PV_SD_PTR, anchor(0, 24),
         "01000000 00000000 08000000 00000000 ffffffff 08000000", 2},
        {"element data in the element slots", 0, PV_SD_PTR, anchor(0, 24), sd_of_string_in_slots,
         5},
        {"element data beyond its sd", 0, PV_SD_PTR, anchor(0, 24),
         "01000000 00000000 08000000 00000000 18000000 08000000 6100000000000000", 5},
        {"array elements out of order", 0, PV_CHAR_PTR_ARRAY, anchor(0, 40),
         "02000000 00000000 20000000 08000000 18000000 08000000 6100000000000000 6200000000000000",
         5},
        {"array elements sharing data", 0, PV_BINARY_PTR_ARRAY, anchor(0, 32),
         "02000000 00000000 18000000 08000000 18000000 08000000 0100000007000000", 5},
    };
    for (const Malformed &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::uint8_t> bytes = hex(c.area);
        std::vector<std::uint8_t> area = bytes;  // on the heap at its exact size
        pv_value_t out;
        // The table is const, so the calls get a copy of the slot. Since out is a separate object,
        // the first call leaves this copy intact for the second.
        pv_pmsg_value_t in = c.slot;
        auto type = static_cast<pv_data_type_t>(c.type);
        // The packed form goes first because it must not write to the area, as the comparison
        // after it checks. The ordinary form may turn slots inside the message into pointers
        // before it meets the bad one, so it could not be followed by a second reading of the same
        // bytes.
        EXPECT_EQ(pv_pmsg_build_conv_packed_client_value_1(nullptr, c.in_sd, type, &out, &in,
                                                           area.data(), area.size()),
                  c.code);
        EXPECT_EQ(area, bytes);
        EXPECT_EQ(pv_pmsg_build_conv_client_value_1(nullptr, c.in_sd, type, &out, &in, area.data(),
                                                    area.size()),
                  c.code);
    }
}

// In the message the client reads binaries, handles, structured data and
// arrays through pointers of their record types: a piece that does not lie
// on their boundary is refused there; the packed form copies it into place.
TEST(ClientBuild, RecordsInTheMessageMustBeAligned) {
    // off is both the anchor's offset and the number of filler bytes before the piece. The table
    // shows the boundaries: an sd passes at 8 and not at 4, a binary passes at 4 and not at 2, and
    // a string passes even at 3. code applies to the ordinary form alone.
    struct Case {
        pv_uint32_t type;
        std::uint32_t off;
        std::string piece;
        int code;
    } cases[] = {
        {PV_SD_PTR, 4, "01000000 00000000 02000000 00000000 0700000000000000", 5},
        {PV_SD_PTR, 8, "01000000 00000000 02000000 00000000 0700000000000000", 0},
        {PV_INT64_ARRAY, 4, "01000000 00000000 0700000000000000", 5},
        {PV_BINARY_PTR, 2, "01000000 61000000", 5},
        {PV_BINARY_PTR, 4, "01000000 61000000", 0},
        {PV_RSRC_HANDLE_PTR, 1, std::string(48, '0'), 5},
        {PV_CHAR_PTR, 3, "6162000000000000", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << " at " << c.off);
        std::vector<std::uint8_t> piece = hex(c.piece);
        // The vector's storage itself starts on a suitably aligned address, so the filler alone
        // decides the alignment of the piece.
        std::vector<std::uint8_t> area(c.off, 0);
        area.insert(area.end(), piece.begin(), piece.end());
        pv_pmsg_value_t in = anchor(c.off, static_cast<std::uint32_t>(piece.size()));
        auto type = static_cast<pv_data_type_t>(c.type);
        pv_value_t out;
        EXPECT_EQ(pv_pmsg_build_conv_client_value_1(nullptr, 0, type, &out, &in, area.data(),
                                                    area.size()),
                  c.code);
        // Without a converter an accepted piece is neither moved nor copied; the client gets the
        // address of its first byte in the area.
        if (c.code == 0) {
            EXPECT_EQ(out.ptr_char, reinterpret_cast<char *>(area.data() + c.off));
        }
        pv_value_t packed;
        in = anchor(c.off, static_cast<std::uint32_t>(piece.size()));
        // Every case must succeed here, also those just refused. The area can be read a second
        // time because none of these pieces holds a nested pointer value that the ordinary build
        // would have rewritten.
        ASSERT_EQ(pv_pmsg_build_conv_packed_client_value_1(nullptr, 0, type, &packed, &in,
                                                           area.data(), area.size()),
                  0);
        std::free(packed.ptr_char);
    }
}

// Both anchors are valid on their own and name the same 8 bytes. The second is refused because
// data may be converted in place, and a shared piece would then be converted twice.
TEST(ClientBuild, PiecesOfOneRunMayNotOverlap) {
    std::vector<std::uint8_t> area = hex("6162000000000000");
    pv_pmsg_value_t slots[2] = {anchor(0, 8), anchor(0, 8)};
    // The 9 is a value the call cannot produce for two records, so a count that was never written
    // would show.
    pv_uint32_t done = 9;
    // The common type is PV_CHAR_PTR, so the type offset of 0 is not used as the place of a type,
    // and bare 8-byte slots can serve as records.
    EXPECT_EQ(pv_pmsg_build_conv_client_values_1(nullptr, 0, PV_CHAR_PTR, 2, slots, 8, 0, slots, 8,
                                                 0, 0, area.data(), area.size(), &done),
              5);
    // The count tells how many leading values are complete. Slot 0 already holds a pointer
    // although the call as a whole failed.
    EXPECT_EQ(done, 1u);
    pv_value_t first;
    std::memcpy(&first, &slots[0], sizeof first);
    EXPECT_EQ(first.ptr_char, reinterpret_cast<char *>(area.data()));
    // Separate calls each see the value alone.
    pv_pmsg_value_t again = anchor(0, 8);
    pv_value_t out;
    EXPECT_EQ(pv_pmsg_build_conv_client_value_1(nullptr, 0, PV_CHAR_PTR, &out, &again, area.data(),
                                                area.size()),
              0);
}

// A number lies wholly in its slot, so these calls work with a null area of length 0.
TEST(ClientBuild, NumbersAreCopiedOrLeftInPlace) {
    pv_pmsg_value_t in;
    in.val_uint64 = 0x1122334455667788ull;
    pv_value_t out;
    out.val_uint64 = 0;
    EXPECT_EQ(pv_pmsg_build_conv_client_value_1(nullptr, 0, PV_UINT64, &out, &in, nullptr, 0), 0);
    EXPECT_EQ(out.val_uint64, 0x1122334455667788ull);
    auto *same_slot = reinterpret_cast<pv_value_t *>(&in);
    // The type is a 4-byte number while the slot is filled with 8 bytes; when output and input
    // coincide, the whole slot must stay as it was, upper half included.
    EXPECT_EQ(pv_pmsg_build_conv_client_value_1(nullptr, 0, PV_INT32, same_slot, &in, nullptr, 0),
              0);
    EXPECT_EQ(in.val_uint64, 0x1122334455667788ull);
    // The type is judged before any data is needed: none is refused as an element even though
    // there is no area.
    EXPECT_EQ(pv_pmsg_build_conv_client_value_1(nullptr, 1, PV_NONE, &out, &in, nullptr, 0), 4);
}

TEST(ClientBuild, StructuredDataCalls) {
    // The sd starts at byte 8 and is 32 bytes long: 8 for its head, 16 for one element and 8 for
    // the string "x" with its padding.
    std::vector<std::uint8_t> area =
        hex("0000000000000000 01000000 00000000 08000000 00000000 18000000 08000000 "
            "7800000000000000");
    // The pointer starts out as something other than null, so the check below proves that the call
    // for an absent sd stored the null itself.
    pv_structured_data_t *sd = reinterpret_cast<pv_structured_data_t *>(1);
    // Here absence is a regular result, a null pointer with code 0, whereas the general value call
    // answers the same offset with 2.
    pv_pmsg_value_t absent = anchor(0xFFFFFFFF, 0);
    EXPECT_EQ(pv_pmsg_build_conv_client_sd_1(nullptr, &sd, &absent, area.data(), area.size()), 0);
    EXPECT_EQ(sd, nullptr);
    EXPECT_EQ(
        pv_pmsg_build_conv_packed_client_sd_1(nullptr, &sd, &absent, area.data(), area.size()), 0);
    EXPECT_EQ(sd, nullptr);
    // A length of 0 means absent only together with the offset 0xFFFFFFFF; at an ordinary offset
    // it is an error.
    pv_pmsg_value_t empty = anchor(8, 0);
    EXPECT_EQ(pv_pmsg_build_conv_client_sd_1(nullptr, &sd, &empty, area.data(), area.size()), 2);

    pv_pmsg_value_t in = anchor(8, 32);
    ASSERT_EQ(pv_pmsg_build_conv_client_sd_1(nullptr, &sd, &in, area.data(), area.size()), 0);
    EXPECT_EQ(reinterpret_cast<std::uint8_t *>(sd), area.data() + 8);
    EXPECT_EQ(sd->element_count, 1u);
    EXPECT_EQ(sd->elements[0].data_type, PV_CHAR_PTR);
    // The element's offset of 24 counts from the start of its sd and not of the area, so the
    // string is found at 8 + 24 = 32.
    EXPECT_EQ(sd->elements[0].value.ptr_char, reinterpret_cast<char *>(area.data()) + 32);
    // The sd lies in the message and has no block to release, but the caller's pointer is still
    // set to null. That makes the second call below one on a null pointer, which succeeds too.
    EXPECT_EQ(pv_pmsg_free_client_sd_1(&sd, area.data(), area.size()), 0);
    EXPECT_EQ(sd, nullptr);
    EXPECT_EQ(pv_pmsg_free_client_sd_1(&sd, area.data(), area.size()), 0);
}

TEST(ClientBuild, WithoutAllocationOnlyWithoutConverter) {
    // Passing a null converter promises the caller that building needs no memory, so there is
    // nothing allocated to release afterwards.
    EXPECT_EQ(pv_pmsg_client_values_built_conv_without_alloc_1(nullptr), 1);
    // The sum is 5 when each of the five flags is 1.
    EXPECT_EQ(pv_pmsg_value_compat + pv_pmsg_binary_compat + pv_pmsg_sbs_compat +
                  pv_pmsg_sd_compat + pv_pmsg_array_compat,
              5);
}

TEST(ClientFree, Refusals) {
    pv_value_t v;
    v.ptr_char = nullptr;
    // PV_UNKNOWN means that the type is found in each record, and a single value has no record to
    // look in. The same type gives 1 outside structured data and 4 inside it.
    EXPECT_EQ(pv_pmsg_free_client_value_1(0, PV_UNKNOWN, &v, nullptr, 0), 1);
    EXPECT_EQ(pv_pmsg_free_client_value_1(1, PV_UNKNOWN, &v, nullptr, 0), 4);
    EXPECT_EQ(pv_pmsg_free_client_value_1(1, PV_NONE, &v, nullptr, 0), 4);
    EXPECT_EQ(pv_pmsg_free_client_value_1(1, PV_SD_PTR_ARRAY, &v, nullptr, 0), 4);
    // A null string is accepted as having nothing to release, even without an area.
    EXPECT_EQ(pv_pmsg_free_client_value_1(0, PV_CHAR_PTR, &v, nullptr, 0), 0);
}

TEST(Packed, StringBlock) {
    std::vector<std::uint8_t> area = hex("6162630000000000");
    pv_pmsg_value_t in = anchor(0, 8);
    pv_value_t out;
    ASSERT_EQ(pv_pmsg_build_conv_packed_client_value_1(nullptr, 0, PV_CHAR_PTR, &out, &in,
                                                       area.data(), area.size()),
              0);
    EXPECT_NE(out.ptr_char, reinterpret_cast<char *>(area.data()));
    // The text and its NUL take 4 bytes, but the comparison runs over 8: the block keeps the
    // padded length of the anchor, and the padding must be zero.
    EXPECT_EQ(std::memcmp(out.ptr_char, "abc\0\0\0\0\0", 8), 0);
    std::free(out.ptr_char);
}

TEST(Packed, StructuredDataBlock) {
    std::vector<std::uint8_t> area =
        hex("01000000 00000000 08000000 00000000 18000000 08000000 7800000000000000");
    pv_pmsg_value_t in = anchor(0, 32);
    pv_structured_data_t *sd = nullptr;
    ASSERT_EQ(pv_pmsg_build_conv_packed_client_sd_1(nullptr, &sd, &in, area.data(), area.size()),
              0);
    // The copied element must point into the new block and not back into the message. The string
    // follows the 8-byte head and the 16-byte element, hence the 24 below.
    auto *blk = reinterpret_cast<std::uint8_t *>(sd);
    EXPECT_EQ(sd->element_count, 1u);
    EXPECT_EQ(sd->pad, 0u);
    EXPECT_EQ(sd->elements[0].data_type, PV_CHAR_PTR);
    EXPECT_EQ(sd->elements[0].value.ptr_char, reinterpret_cast<char *>(blk) + 24);
    EXPECT_STREQ(sd->elements[0].value.ptr_char, "x");
    std::free(sd);
}

TEST(Packed, NoMemory) {
    std::vector<std::uint8_t> area = hex("6162630000000000");
    pv_pmsg_value_t in = anchor(0, 8);
    pv_value_t out;
    out.ptr_char = nullptr;
    // The argument counts allocations, and the one with that number fails: 1 refuses the very
    // first block. 0 switches the failure off.
    pv::pmsg::mem_fail_after(1);
    EXPECT_EQ(pv_pmsg_build_conv_packed_client_value_1(nullptr, 0, PV_CHAR_PTR, &out, &in,
                                                       area.data(), area.size()),
              6);
    // The setting outlives the call, so it is cleared before anything else allocates. The check
    // above is an EXPECT, which lets the test reach this line even when it fails.
    pv::pmsg::mem_fail_after(0);
    EXPECT_EQ(out.ptr_char, nullptr);
}

// Tests that convert from the message's UTF-8 to a client using ISO-8859-1.
class Latin1Client : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(cu_iconv_open_1("ISO-8859-1", CU_ICONV_TO_CLIENT, &to_client_), 0);
    }
    void TearDown() override {
        // Some tests leave a memory setting on, and a failed ASSERT can end a test early; clearing
        // both here keeps them from reaching the next test.
        pv::pmsg::mem_fail_after(0);
        pv::pmsg::mem_move_on_realloc(false);
        if (to_client_ != nullptr) cu_iconv_close_1(to_client_);
    }
    cu_iconv_t *to_client_ = nullptr;
};

// The euro sign (UTF-8 e2 82 ac) is not in ISO-8859-1: it becomes the
// extended escape "<U+20AC>", longer than the string in the message.
const char kEuro[] = "e282ac0000000000";

TEST_F(Latin1Client, AsciiStaysInTheMessage) {
    std::vector<std::uint8_t> area = hex("6162630000000000");
    pv_pmsg_value_t in = anchor(0, 8);
    // Output and input are one slot, so the anchor gives way to the pointer.
    auto *v = reinterpret_cast<pv_value_t *>(&in);
    ASSERT_EQ(pv_pmsg_build_conv_client_value_1(to_client_, 0, PV_CHAR_PTR, v, &in, area.data(),
                                                area.size()),
              0);
    EXPECT_EQ(v->ptr_char, reinterpret_cast<char *>(area.data()));
    EXPECT_EQ(pv_pmsg_free_client_value_1(0, PV_CHAR_PTR, v, area.data(), area.size()), 0);
    // A string inside the message is not the library's to release, so its pointer stays, unlike
    // that of an allocated string, which becomes null.
    EXPECT_EQ(v->ptr_char, reinterpret_cast<char *>(area.data()));
}

TEST_F(Latin1Client, ShrinkingStringIsConvertedInPlace) {
    std::vector<std::uint8_t> area = hex("636166c3a9000000");  // "café" in UTF-8
    pv_pmsg_value_t in = anchor(0, 8);
    pv_value_t out;
    // The text shrinks from 5 bytes to 4, as c3 a9 becomes e9, and so fits where it was. The
    // result is written over the message, which no longer holds the UTF-8 text afterwards.
    ASSERT_EQ(pv_pmsg_build_conv_client_value_1(to_client_, 0, PV_CHAR_PTR, &out, &in, area.data(),
                                                area.size()),
              0);
    EXPECT_EQ(out.ptr_char, reinterpret_cast<char *>(area.data()));
    EXPECT_STREQ(out.ptr_char, "caf\xe9");
}

TEST_F(Latin1Client, GrowingStringIsAllocatedAndFreed) {
    std::vector<std::uint8_t> area = hex(kEuro);
    pv_pmsg_value_t in = anchor(0, 8);
    auto *v = reinterpret_cast<pv_value_t *>(&in);
    // The escape has 8 characters and needs 9 bytes with its NUL, one more than the 8 the anchor
    // covers, so it cannot be written back into the message.
    ASSERT_EQ(pv_pmsg_build_conv_client_value_1(to_client_, 0, PV_CHAR_PTR, v, &in, area.data(),
                                                area.size()),
              0);
    EXPECT_NE(v->ptr_char, reinterpret_cast<char *>(area.data()));
    EXPECT_STREQ(v->ptr_char, "<U+20AC>");
    // The pointer lies outside the area passed here, which marks it as allocated: the string is
    // released and the pointer set to null.
    EXPECT_EQ(pv_pmsg_free_client_value_1(0, PV_CHAR_PTR, v, area.data(), area.size()), 0);
    EXPECT_EQ(v->ptr_char, nullptr);
}

// A value that fails half-way releases what its first elements allocated:
// the caller frees only the values reported done (the leak check of the
// sanitizer build proves it).
TEST_F(Latin1Client, FailedValueReleasesWhatItAllocated) {
    // The sd begins at byte 8 and is 48 long: a head of 8, two elements of 16 and one string at
    // offset 40 (0x28). The second anchor says 48 (0x30), exactly the end of the sd, so it fails
    // after the first element has been converted.
    std::vector<std::uint8_t> area =
        hex(std::string(kEuro) +
            "02000000 00000000"
            "08000000 00000000 28000000 08000000"  // the euro sign, allocated
            "08000000 00000000 30000000 08000000"  // a string beyond its sd
            "e282ac0000000000");
    pv_pmsg_value_t slots[2] = {anchor(0, 8), anchor(8, 48)};
    pv_uint32_t types[2] = {PV_CHAR_PTR, PV_SD_PTR};
    // The calls below use literal offsets, 0 for the type and 8 for the slot, so this layout must
    // not change without them.
    struct Rec {
        pv_uint32_t type;
        pv_uint32_t pad;
        pv_pmsg_value_t slot;
    } recs[2] = {{types[0], 0, slots[0]}, {types[1], 0, slots[1]}};
    pv_uint32_t done = 9;
    EXPECT_EQ(
        pv_pmsg_build_conv_client_values_1(to_client_, 0, PV_UNKNOWN, 2, recs, sizeof(Rec), 8, recs,
                                           sizeof(Rec), 8, 0, area.data(), area.size(), &done),
        5);
    // Just the string counts as done. The sd must have cleaned up after itself, because the
    // release below does not reach it.
    ASSERT_EQ(done, 1u);
    // done is both the number of values to release, passed by value, and the place for the new
    // count.
    EXPECT_EQ(pv_pmsg_free_client_values_1(0, PV_UNKNOWN, done, recs, sizeof(Rec), 8, 0,
                                           area.data(), area.size(), &done),
              0);
}

TEST_F(Latin1Client, PackedTakesASecondAttempt) {
    std::vector<std::uint8_t> area = hex(kEuro);
    pv_pmsg_value_t in = anchor(0, 8);
    pv_value_t out;
    // The escape outgrows the room that the 8-byte string suggests, so a first block proves too
    // small and a larger one is built.
    ASSERT_EQ(pv_pmsg_build_conv_packed_client_value_1(to_client_, 0, PV_CHAR_PTR, &out, &in,
                                                       area.data(), area.size()),
              0);
    EXPECT_STREQ(out.ptr_char, "<U+20AC>");
    std::free(out.ptr_char);

    // Both attempts' blocks succeed, their trim fails.
    pv::pmsg::mem_fail_after(3);
    // Counting the allocations, the first block is 1, the larger one 2 and the trim to the final
    // size 3. A failure at the trim is reported as 6 and leaves no block with the caller.
    EXPECT_EQ(pv_pmsg_build_conv_packed_client_value_1(to_client_, 0, PV_CHAR_PTR, &out, &in,
                                                       area.data(), area.size()),
              6);
    // Now the larger block is refused, after the first one has been used and given up.
    pv::pmsg::mem_fail_after(2);
    EXPECT_EQ(pv_pmsg_build_conv_packed_client_value_1(to_client_, 0, PV_CHAR_PTR, &out, &in,
                                                       area.data(), area.size()),
              6);
}

TEST_F(Latin1Client, PackedBlockThatMovesIsBuiltAgain) {
    std::vector<std::uint8_t> area =
        hex("01000000 00000000 08000000 00000000 18000000 08000000" + std::string(kEuro));
    pv_pmsg_value_t in = anchor(0, 32);
    // A trim that moves the block leaves the pointers inside it aimed at the old address, so
    // moving is forced here to bring that case about.
    pv::pmsg::mem_move_on_realloc(true);
    pv_structured_data_t *sd = nullptr;
    ASSERT_EQ(pv_pmsg_build_conv_packed_client_sd_1(to_client_, &sd, &in, area.data(), area.size()),
              0);
    // Measured from the address finally returned, the string must again be at 24; a pointer kept
    // from before the move would fail this check.
    EXPECT_EQ(sd->elements[0].value.ptr_char, reinterpret_cast<char *>(sd) + 24);
    EXPECT_STREQ(sd->elements[0].value.ptr_char, "<U+20AC>");
    std::free(sd);

    pv_pmsg_value_t str = anchor(0, 8);
    std::vector<std::uint8_t> euro = hex(kEuro);
    pv_value_t out;
    // The setting is still on. A lone string has no pointers inside its block, but the address
    // handed out must be the one after the move.
    ASSERT_EQ(pv_pmsg_build_conv_packed_client_value_1(to_client_, 0, PV_CHAR_PTR, &out, &str,
                                                       euro.data(), euro.size()),
              0);
    EXPECT_STREQ(out.ptr_char, "<U+20AC>");
    std::free(out.ptr_char);
}

}  // namespace
