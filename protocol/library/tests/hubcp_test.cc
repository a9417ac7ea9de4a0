// Byte-order conversion of client protocol messages: hand-made big-endian
// messages against the little-endian bytes they must become, the refusals
// of the table, and malformed messages.
#include <gtest/gtest.h>
#include <pv/pmsg.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "hubcp_vectors.h"
#include "samples.h"

namespace {

using namespace pmsg_test;
using Bytes = std::vector<std::uint8_t>;

// Writes the most significant byte first whatever the host order: 0x01020304 at 24 gives 01 02 03
// 04 in bytes 24 to 27. Indexing is unchecked, so the caller must keep off + 4 within the vector.
void put_be32(Bytes &b, std::size_t off, std::uint32_t v) {
    b[off] = static_cast<std::uint8_t>(v >> 24);
    b[off + 1] = static_cast<std::uint8_t>(v >> 16);
    b[off + 2] = static_cast<std::uint8_t>(v >> 8);
    b[off + 3] = static_cast<std::uint8_t>(v);
}

// What a receiver does with a whole command group.
int convert_commands(Bytes &msg) {
    // The three calls build on each other. The first swaps the total length when it reports that
    // conversion is needed, the second swaps the header words and item offsets, and the third
    // follows those offsets to the commands. The first nonzero code is returned, and by then msg
    // may be partly converted.
    int required = 0;
    int rc = pv_pmsg_cnv_required_1(reinterpret_cast<pv_pmsg_header_t *>(msg.data()), &required);
    if (rc != 0) return rc;
    EXPECT_EQ(required, 1);
    // A second argument of 0 has the whole offset table converted; with 1 the offsets after the
    // first stay big-endian and need a call of their own.
    rc = pv_pmsg_convert_hubcp_hdr_1(msg.data(), 0);
    if (rc != 0) return rc;
    return pv_pmsg_convert_hubcp_commands_1(msg.data());
}

// The rows show the low two bits of the props byte deciding: 01 (0x01, 0x05) needs conversion, 10
// (0x02, 0xFE) does not, while 00 and 11 (0x00, 0x03, 0xFF) give 15. The length is swapped just
// for 01; the props byte itself stays as it was.
TEST(ByteOrder, ConversionRequired) {
    struct Case {
        std::uint8_t props;
        int code, required;
        std::uint32_t length;
    } cases[] = {
        {0x00, 15, 0, 0x01020304}, {0x03, 15, 0, 0x01020304}, {0xFF, 15, 0, 0x01020304},
        {0x02, 0, 0, 0x01020304},  {0xFE, 0, 0, 0x01020304},  {0x01, 0, 1, 0x04030201},
        {0x05, 0, 1, 0x04030201},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.props));
        pv_pmsg_header_t h = {0x01020304, 0x10, c.props, PV_PMSG_PROTO_HUBCP, 0};
        // Starts at 7, a value no row expects, so the check on required also proves that the
        // function writes 0 when it refuses the header.
        int required = 7;
        EXPECT_EQ(pv_pmsg_cnv_required_1(&h, &required), c.code);
        EXPECT_EQ(required, c.required);
        EXPECT_EQ(h.pv_pmsg_length, c.length);
        EXPECT_EQ(h.pv_pmsg_arch_props, c.props);
    }
}

// Both sides are hex text for hex() to parse. Conversion happens in place and never changes the
// size, so the two must describe the same number of bytes.
struct Vector {
    const char *name;
    const char *big;
    const char *little;
};

const Vector kCommandGroups[] = {
    {"query by handle and define resource", kCommandGroupBig, kCommandGroupLittle},
    {"start session", kStartSessionBig, kStartSessionLittle},
    {"registration by selection and class set", kTargetsBig, kTargetsLittle},
    {"action and online", kActionCommandsBig, kActionCommandsLittle},
};

// Responses have no group header: the length is at 0 and the code word at 4, so one call converts
// the whole message.
const Vector kResponses[] = {
    {"event", kEventBig, kEventLittle},
    {"set, with errors", kSetResponseBig, kSetResponseLittle},
    {"valid values of an array", kValidValuesBig, kValidValuesLittle},
    {"valid values of structured data", kValidValuesOfSdBig, kValidValuesOfSdLittle},
    {"action definitions", kActionsBig, kActionsLittle},
    {"dynamic attribute definition", kDynamicAttrDefBig, kDynamicAttrDefLittle},
    {"enumeration", kEnumerateBig, kEnumerateLittle},
    {"class definition", kClassDefBig, kClassDefLittle},
    {"action", kActionResponseBig, kActionResponseLittle},
};

TEST(ByteOrder, CommandGroups) {
    for (const Vector &v : kCommandGroups) {
        SCOPED_TRACE(v.name);
        Bytes msg = hex(v.big);
        // A failed ASSERT leaves the test function, so the groups after the failing one are not
        // tried. The whole-vector comparison below also covers bytes that must stay unswapped,
        // such as reserved words and text.
        ASSERT_EQ(convert_commands(msg), 0);
        EXPECT_EQ(msg, hex(v.little));
    }
}

// Converts the header in stages: the fixed words and first offset, then the remaining offsets,
// then the commands. The outcome must equal that of the one-pass route in convert_commands.
TEST(ByteOrder, HeaderAndFirstOffsetFirst) {
    Bytes msg = hex(kCommandGroupBig);
    int required = 0;
    ASSERT_EQ(pv_pmsg_cnv_required_1(reinterpret_cast<pv_pmsg_header_t *>(msg.data()), &required),
              0);
    ASSERT_EQ(pv_pmsg_convert_hubcp_hdr_1(msg.data(), 1), 0);
    Bytes little = hex(kCommandGroupLittle);
    // 32 bytes are the 28 bytes of fixed words plus the first item offset at 28. The second
    // offset, at 32, must still read 00000070 in the sender's order.
    EXPECT_EQ(Bytes(msg.begin(), msg.begin() + 32), Bytes(little.begin(), little.begin() + 32));
    EXPECT_EQ(Bytes(msg.begin() + 32, msg.begin() + 36), hex("00000070"));
    // The remaining offset is converted in a local copy, which shows that the function works on a
    // detached offset table. It must be written back before the commands are converted, as they
    // are found through it.
    pv_pmsg_off_t rest;
    std::memcpy(&rest, msg.data() + 32, 4);
    EXPECT_EQ(pv_pmsg_convert_hubcp_offsets_1(&rest, 1), 0);
    std::memcpy(msg.data() + 32, &rest, 4);
    ASSERT_EQ(pv_pmsg_convert_hubcp_commands_1(msg.data()), 0);
    EXPECT_EQ(msg, little);
}

// The handle is at 72, the first command's start at 40 plus 32. Its first four bytes are two
// 16-bit fields, swapped separately: 0005 000a becomes 0500 0a00. Swapping them as one word would
// give 0a00 0500 and exchange class and location.
TEST(ByteOrder, HandleHeaderTravelsAsTwoHalves) {
    Bytes msg = hex(kCommandGroupBig);
    EXPECT_EQ(Bytes(msg.begin() + 72, msg.begin() + 76), hex("0005000a"));
    ASSERT_EQ(convert_commands(msg), 0);
    EXPECT_EQ(Bytes(msg.begin() + 72, msg.begin() + 76), hex("05000a00"));
    pv_resource_handle_t h;
    std::memcpy(&h, msg.data() + 72, sizeof h);
    // Read on a little-endian host, 05 00 0a 00 is 0x000A0005: the low 13 bits give class 5 and
    // the upper half gives location 10.
    EXPECT_EQ(h.header & 0x1FFF, 5u);
    EXPECT_EQ(h.header >> 16, 10u);
}

TEST(ByteOrder, Responses) {
    for (const Vector &v : kResponses) {
        SCOPED_TRACE(v.name);
        Bytes rsp = hex(v.big);
        ASSERT_EQ(pv_pmsg_convert_hubcp_response_1(rsp.data()), 0);
        EXPECT_EQ(rsp, hex(v.little));
    }
}

TEST(ByteOrder, HeaderRefusals) {
    Bytes msg = hex(kCommandGroupBig);
    // Byte 6 holds the protocol. Another protocol must be refused with 16 before anything is
    // written, hence the comparison with the untouched copy.
    msg[6] = PV_PMSG_PROTO_RM;
    Bytes before = msg;
    EXPECT_EQ(pv_pmsg_convert_hubcp_hdr_1(msg.data(), 0), 16);
    EXPECT_EQ(msg, before);

    // No items: only the header's own words.
    msg = hex(kCommandGroupBig);
    // Word 24 is the item count. With 0 items the offset at 28 keeps its big-endian bytes, and the
    // command converter succeeds without touching the item length at 40.
    put_be32(msg, 24, 0);
    int required;
    pv_pmsg_cnv_required_1(reinterpret_cast<pv_pmsg_header_t *>(msg.data()), &required);
    ASSERT_EQ(pv_pmsg_convert_hubcp_hdr_1(msg.data(), 0), 0);
    EXPECT_EQ(Bytes(msg.begin() + 24, msg.begin() + 32), hex("00000000 00000028"));
    EXPECT_EQ(pv_pmsg_convert_hubcp_commands_1(msg.data()), 0);
    EXPECT_EQ(Bytes(msg.begin() + 40, msg.begin() + 44), hex("00000048"));
}

// Codes without converters, code words without their flags, and codes past
// the table are refused, for commands and for responses.
TEST(ByteOrder, CodesTheTableRefuses) {
    struct Case {
        const char *what;
        // The low bits carry the code and the high bits flags, and both must fit the direction.
        // 0x8000000C converts as a command but 0x8C00000C does not; 0x20000006 converts as a
        // response but is refused as a command.
        std::uint32_t code_word;
        bool command;  // else a response
    } cases[] = {
        {"registration by selection without its flags", 0x00000003, true},
        {"query with a flag too many", 0x8C00000C, true},
        {"code 0", 0x00000000, true},
        {"the sentinel's word", 0xFFFFFFFF, true},
        {"code 44", 0x0000002C, true},
        {"an event as a command", 0x20000006, true},
        {"code 19", 0x00000013, true},
        {"code 23", 0x00000017, true},
        {"code 24", 0x00000018, true},
        {"code 29", 0x0000001D, true},
        {"code 35", 0x80000023, true},
        {"code 36", 0x80000024, true},
        {"code 37", 0x80000025, true},
        {"code 40", 0x80000028, true},
        {"code 41", 0x80000029, true},
        {"code 42", 0x8000002A, true},
        {"code 43", 0x8000002B, true},
        {"event without its flag", 0x00000006, false},
        {"code 19", 0x00000013, false},
        {"code 23", 0x00000017, false},
        {"code 24", 0x00000018, false},
        {"code 29", 0x0000001D, false},
        {"code 35", 0x80000023, false},
        {"code 36", 0x80000024, false},
        {"code 37", 0x80000025, false},
        {"code 40", 0x80000028, false},
        {"code 41", 0x80000029, false},
        {"code 42", 0x8000002A, false},
        {"code 43", 0x8000002B, false},
        {"code 63", 0x0000003F, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.command) {
            Bytes msg = hex(kCommandGroupBig);
            // The first item starts at 40 and its code word is 4 bytes in. The rest of the group
            // stays valid, so the refusal comes from the code word alone.
            put_be32(msg, 40 + 4, c.code_word);
            EXPECT_EQ(convert_commands(msg), 9);
        } else {
            Bytes rsp = hex(kEventBig);
            put_be32(rsp, 4, c.code_word);
            EXPECT_EQ(pv_pmsg_convert_hubcp_response_1(rsp.data()), 9);
        }
    }
}

TEST(ByteOrder, StructuredByteStringCannotBeConverted) {
    Bytes rsp = hex(kEventBig);
    // Attribute records start at 104 and take 24 bytes each, with the type at 8, so this is offset
    // 160, the type of the third record. Its anchor and data stay valid.
    put_be32(rsp, 104 + 2 * 24 + 8, PV_SBS_PTR);  // the binary attribute, as an sbs
    EXPECT_EQ(pv_pmsg_convert_hubcp_response_1(rsp.data()), 9);
}

// An offset of ffffffff marks an absent value, so the null data area is never needed. The length
// is swapped all the same: 00000008 becomes 08000000.
TEST(ByteOrder, AbsentValueConvertsItsAnchorOnly) {
    Bytes slot = hex("ffffffff 00000000");
    auto *v = reinterpret_cast<pv_pmsg_value_t *>(slot.data());
    EXPECT_EQ(convert_pmsg_value(v, PV_SD_PTR, nullptr), 0);
    EXPECT_EQ(slot, hex("ffffffff 00000000"));
    slot = hex("ffffffff 00000008");
    // Assigning to slot may replace its buffer, so the pointer has to be taken again.
    v = reinterpret_cast<pv_pmsg_value_t *>(slot.data());
    EXPECT_EQ(convert_pmsg_value(v, PV_BINARY_PTR, nullptr), 0);
    EXPECT_EQ(slot, hex("ffffffff 08000000"));
}

TEST(ByteOrder, HelpersAsExported) {
    // An attribute list over its data area, and a response's error data.
    Bytes attrs = hex("ffffffff 00000001 00000009 00000000 00000018 00000008");
    // The anchor's offset 0x18 selects byte 24 of the area, where a binary value starts: its
    // length word 2 is swapped, while its bytes abcd and the padding stay.
    Bytes area = hex("0000000000000000 0000000000000000 0000000000000000 00000002 abcd0000");
    EXPECT_EQ(convert_pmsg_attrs(1, attrs.data(), area.data()), 0);
    EXPECT_EQ(attrs, hex("ffffffff 01000000 09000000 00000000 18000000 08000000"));
    EXPECT_EQ(Bytes(area.begin() + 24, area.end()), hex("02000000 abcd0000"));

    Bytes rsp = hex(kSetResponseBig);
    // The error converter needs the response length in host order as its bound. Clearing the word
    // and then setting byte 0 gives b8 00 00 00, which is 184 in little-endian.
    put_be32(rsp, 0, 0);  // as the response's own converter leaves the length
    rsp[0] = 184;
    // Both pointers are needed: the error data starts at 32, but its argument offset, 0x70, counts
    // from the start of the response. The four 16-byte arguments therefore fill 112 to 176.
    convert_error_data(rsp.data() + 32, rsp.data());
    Bytes little = hex(kSetResponseLittle);
    EXPECT_EQ(Bytes(rsp.begin() + 32, rsp.begin() + 52),
              Bytes(little.begin() + 32, little.begin() + 52));
    EXPECT_EQ(Bytes(rsp.begin() + 112, rsp.begin() + 176),
              Bytes(little.begin() + 112, little.begin() + 176));
}

// One word of a valid vector to overwrite before conversion. The offset counts from the start of
// the message, not of the item: 156 is the attribute count at 44 in the command at 112.
struct Patch {
    const char *what;
    const char *vector;
    std::size_t offset;
    std::uint32_t word;  // written big-endian, as the sender would
};

// Runs the conversion over the message twice: at its exact size on the heap,
// where the sanitizer catches any access past its end, and followed by guard
// bytes that must stay as they were.
template <class F>
void expect_refused(const Bytes &msg, F convert) {
    // Conversion changes its buffer even when it ends in a refusal, so each run gets a fresh copy
    // and msg stays in the sender's order for the caller.
    Bytes exact = msg;
    EXPECT_EQ(convert(exact), 9);
    Bytes guarded = msg;
    // The converters receive a bare pointer and cannot see the vector's size; their limits come
    // from the length words in the message. A write beyond those limits would alter the 0xEE
    // bytes.
    guarded.resize(msg.size() + 64, 0xEE);
    EXPECT_EQ(convert(guarded), 9);
    EXPECT_EQ(Bytes(guarded.begin() + msg.size(), guarded.end()), Bytes(64, 0xEE));
}

TEST(ByteOrder, MalformedCommandGroups) {
    const char *g = kCommandGroupBig;
    // The commands start at 40 and 112. Limits are those of the enclosing part, not just of the
    // message: the sd at 208 is 64 bytes long, with an 8-byte head and 16 bytes per element, so a
    // count of 4 needs 72 and is refused.
    const Patch cases[] = {
        {"total length below the header", g, 0, 20},
        {"more items than the message holds", g, 24, 0x100},
        {"item offset past the end", g, 32, 0x200},
        {"item offset into the offsets", g, 28, 0x1C},
        {"second item inside the first", g, 32, 0x48},
        {"item longer than the message", g, 40, 0x1000},
        {"item shorter than its fields", g, 40, 0x30},
        {"item shorter than its common words", g, 40, 0x10},
        {"more attribute ids than the item holds", g, 96, 0x10},
        {"more attributes than the item holds", g, 156, 0x100},
        {"value anchor past the data area", g, 200, 0x100},
        {"value anchor longer than the data area", g, 204, 0x1000},
        {"data area offset past the item", g, 132, 0x1000},
        {"values without a data area", g, 132, 0xFFFFFFFF},
        {"sd counting more elements than it holds", g, 208, 4},
        {"sd element's anchor past its sd", g, 240, 0x40},
        {"sd in sd", g, 216, PV_SD_PTR},
        {"sd array in sd", g, 216, PV_SD_PTR_ARRAY},
        {"sbs in sd", g, 232, PV_SBS_PTR},
        {"locale block past the command", kStartSessionBig, 32 + 32, 0x400},
    };
    for (const Patch &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes msg = hex(c.vector);
        put_be32(msg, c.offset, c.word);
        expect_refused(msg, convert_commands);
    }
}

TEST(ByteOrder, MalformedResponses) {
    // Counts are checked against the space left: 20 attributes from 104 at 24 bytes each would end
    // at 584 in a 472-byte event. A binary length of 16 fails because its 8-byte anchor leaves 4
    // bytes after the length word.
    const Patch cases[] = {
        {"length below the response head", kEventBig, 0, 48},
        {"more attributes than the response holds", kEventBig, 100, 20},
        {"binary longer than its anchor", kEventBig, 320, 0x10},
        {"sd array counting more than it holds", kEventBig, 392, 2},
        {"sd of the array past the array", kEventBig, 400, 0x50},
        {"handle array counting more than it holds", kEventBig, 432, 2},
        {"handle past its array", kEventBig, 440, 0x20},
        {"error arguments past the response", kSetResponseBig, 48, 5},
        {"error arguments offset past the response", kSetResponseBig, 44, 0x100},
        {"error arguments over the length word", kSetResponseBig, 44, 0},
        {"list past the response", kActionsBig, 88, 0x100},
        {"list longer than the response", kActionsBig, 92, 3},
        {"more valid values than the response holds", kValidValuesBig, 76, 3},
    };
    for (const Patch &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes rsp = hex(c.vector);
        put_be32(rsp, c.offset, c.word);
        expect_refused(rsp, [](Bytes &b) { return pv_pmsg_convert_hubcp_response_1(b.data()); });
    }
}

// Offsets and anchors that lead back into words already converted, or into
// an item's fixed part, would swap words a second time; the conversion
// refuses them instead of leaving them in the sender's order.
TEST(ByteOrder, AnchorsIntoConvertedWordsAreRefused) {
    struct Case {
        const char *what;
        const char *vector;
        bool command;  // a command group, else a response
        // Several words may be needed to aim at one spot, as an anchor counts from its data area.
        // With {132, 0} and {144, 28} the area starts at the command itself and the sd at its byte
        // 28, inside the fixed part. In the two-binaries case the shared length is 0, the same in
        // both orders, so bounds checks alone would not notice the second swap.
        std::vector<std::pair<std::size_t, std::uint32_t>> words;
    } cases[] = {
        // The start session command is at 32, its locale offset at 64.
        {"locale block at the command's start", kStartSessionBig, true, {{64, 0}}},
        {"locale block inside the fixed part", kStartSessionBig, true, {{64, 40}}},
        {"locale block over the last fixed words", kStartSessionBig, true, {{64, 0x58}}},
        // The define resource command is at 112: data area offset at 132,
        // its sd anchor at 144.
        {"data area at the command's start", kCommandGroupBig, true, {{132, 0}, {144, 28}}},
        {"sd over the attribute records", kCommandGroupBig, true, {{144, 0}, {132, 48}}},
        {"sd element over its own table", kCommandGroupBig, true, {{240, 0}}},
        // Error arguments over the handle the converter swaps next.
        {"error arguments over the handle", kSetResponseBig, false, {{44, 56}, {48, 1}}},
        {"error arguments over the records", kSetResponseBig, false, {{44, 88}, {48, 1}}},
        {"error arguments inside the error data", kSetResponseBig, false, {{44, 28}, {48, 1}}},
        // Event: data area at 320; the binary attribute's anchor at 168.
        {"value inside the response head", kEventBig, false, {{20, 0}, {168, 28}}},
        {"two values, one binary",
         kEventBig,
         false,
         {{320, 0}, {208, PV_BINARY_PTR}, {216, 0}, {220, 8}}},
        {"binary over an array's count", kEventBig, false, {{168, 8}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes msg = hex(c.vector);
        for (const auto &[off, word] : c.words) put_be32(msg, off, word);
        if (c.command)
            expect_refused(msg, convert_commands);
        else
            expect_refused(msg,
                           [](Bytes &b) { return pv_pmsg_convert_hubcp_response_1(b.data()); });
    }
}

// The locale block's own length must cover its head and stay inside the
// command: a block claiming more than the message holds is refused.
TEST(ByteOrder, LocaleBlockLengthIsBounded) {
    // The block is at 96 of a 160-byte command (message offset 128): 64
    // bytes are left for it.
    struct Case {
        // The smallest accepted length is 36: the length word, the version word and seven offsets
        // of 4 bytes. The largest is 160 - 96 = 64, although the command's own locale length stays
        // at 0x38, so that field does not cap the block. 35 and 65 fall just outside.
        std::uint32_t length;
        int rc;
    } cases[] = {{0x38, 0}, {36, 0}, {64, 0}, {35, 9}, {0, 9}, {65, 9}, {0x10000, 9}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        Bytes msg = hex(kStartSessionBig);
        put_be32(msg, 128, c.length);
        // Accepted rows check the return code alone, since a changed length no longer matches the
        // little-endian vector.
        if (c.rc == 0)
            EXPECT_EQ(convert_commands(msg), 0);
        else
            expect_refused(msg, convert_commands);
    }
}

// Many slots leading to the same structured data would convert it again and
// again; the item's own size bounds the work.
TEST(ByteOrder, SharedDataIsRefused) {
    // Builds an event with one attribute, an array of 64 slots that all lead to one sd of 64
    // elements. Converting it per slot would mean 64 * 64 = 4096 element conversions for a message
    // of 1680 bytes.
    const std::uint32_t n = 64, m = 64;
    // The array's 8-byte head and 8-byte slots, then the single sd with its 8-byte head and
    // 16-byte elements: 8 + 512 + 8 + 1024 = 1552.
    const std::uint32_t array_len = 8 + 8 * n + 8 + 16 * m;
    const std::uint32_t len = 104 + 24 + array_len;
    Bytes rsp(len);
    put_be32(rsp, 0, len);
    put_be32(rsp, 4, 0x20000006);
    put_be32(rsp, 20, 128);  // data area
    put_be32(rsp, 24, array_len);
    put_be32(rsp, 100, 1);  // one attribute, an array of sd
    put_be32(rsp, 104 + 8, PV_SD_PTR_ARRAY);
    // The anchor's length. Its offset, at 104 + 16, keeps the zero from the vector's construction,
    // so the array begins right at the data area.
    put_be32(rsp, 104 + 20, array_len);
    put_be32(rsp, 128, n);
    // Slot offsets count from the start of the array, so the sd lies at 520, just past the slot
    // table.
    const std::uint32_t sd = 8 + 8 * n;
    for (std::uint32_t i = 0; i < n; ++i) {
        put_be32(rsp, 128 + 8 + 8 * i, sd);  // every slot: the same sd
        put_be32(rsp, 128 + 12 + 8 * i, 8 + 16 * m);
    }
    put_be32(rsp, 128 + sd, m);
    for (std::uint32_t i = 0; i < m; ++i) put_be32(rsp, 128 + sd + 8 + 16 * i, PV_INT64);
    expect_refused(rsp, [](Bytes &b) { return pv_pmsg_convert_hubcp_response_1(b.data()); });

    // Each slot with its own data converts.
    Bytes one = rsp;
    // rsp is still unconverted, because expect_refused works on copies. With a count of 1 the
    // first slot still leads to 520, and the other 63 become an unused gap that the conversion
    // accepts.
    put_be32(one, 128, 1);
    EXPECT_EQ(pv_pmsg_convert_hubcp_response_1(one.data()), 0);
}

}  // namespace
