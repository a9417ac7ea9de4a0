// The database format and its reader: checksums, version strings, the
// header and directory checks, and the bounds checks of every section.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <pv/cdb_reader.h>

#include "cdef_builder.h"

namespace pv::cdb {
namespace {

using testing::Buffer;

// Copies the bytes of v, so `at` needs no alignment. ASSERT_LE is fatal for the current function
// alone and needs it to return void: a write past the end is skipped and recorded as a failure,
// but the calling test runs on with the buffer unchanged.
template <class T>
void put(Buffer &b, size_t at, T v) {
    ASSERT_LE(at + sizeof v, b.size());
    std::memcpy(b.data() + at, &v, sizeof v);
}

// Reads four bytes with no check against b.size(), so callers keep at + 4 inside the buffer.
uint32_t word(const Buffer &b, size_t at) { return load<uint32_t>(b.data() + at); }

// A small assembled database of `n` bytes of section body (type 3), with a
// correct checksum.
Buffer assembled(size_t n) {
    // The layout is an 80-byte header, one 16-byte directory entry and the body at 96. With n = 8
    // the file has 104 bytes.
    Buffer b(80 + 16 + n, 0);
    for (size_t i = 96; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
    hub_cdb_header h = {};
    // The length word is the file size less 4, so 104 bytes give 100. The header tests rely on
    // this difference when they store 104 and expect a refusal.
    h.cdb_hdr_length = static_cast<uint32_t>(b.size() - 4);
    h.cdb_hdr_format = HUB_CDB_FORMAT;
    h.cdb_hdr_entries = 1;
    h.cdb_hdr_time = {111, 222};
    std::memcpy(b.data(), &h, sizeof h);
    // The entry's words land at 80 (type 77), 84 (body offset 96) and 88 (body length n). Later
    // tests patch them at these positions.
    hub_cdb_dir_entry e{77, 96, static_cast<uint32_t>(n), 0};
    std::memcpy(b.data() + 80, &e, sizeof e);
    // This has to come last, because the sum covers the header fields and the directory entry
    // written above. The checksum's own word at 4 is left out of the sum, so storing it does not
    // disturb the result.
    put<uint32_t>(b, 4, assembled_checksum(b, h.cdb_hdr_length));
    return b;
}

// Recomputes the XOR by hand instead of trusting assembled_checksum to check itself. Word 1 is
// skipped because it holds the checksum, and words 4 and 5 because they hold the time.
TEST(ChecksumTest, AssembledRuleCoversWordsZeroTwoThreeAndFromTwentyFour) {
    Buffer b = assembled(37);  // 133 bytes: the last byte lies beyond whole words
    const uint32_t length = word(b, 0);
    uint32_t expect = word(b, 0) ^ word(b, 8) ^ word(b, 12);
    // With 133 bytes, 109 remain from offset 24, which is 27 whole words. The loop therefore ends
    // at 24 + 108 = 132, and the byte at 132 takes no part.
    for (size_t at = 24; at + 4 <= b.size(); at += 4) expect ^= word(b, at);
    EXPECT_EQ(assembled_checksum(b, length), expect);
    EXPECT_EQ(checksum_end(Kind::assembled, length), 24 + 4 * ((b.size() - 24) / 4));

    Database db;
    ASSERT_EQ(Database::open(b, Kind::assembled, &db), Fault::none);
    // The assembly time is not covered.
    Buffer t = b;
    // Both time words change and the stored checksum stays as it was, so a successful open shows
    // that the sum leaves them out.
    put<uint32_t>(t, 16, 999), put<uint32_t>(t, 20, 888);
    EXPECT_EQ(Database::open(t, Kind::assembled, &db), Fault::none);
    // Any byte from 24 on, and the format word and word 3, are.
    for (size_t at : {size_t(24), size_t(31), size_t(96), b.size() - 2}) {
        Buffer c = b;
        // Flipping a single bit changes exactly one bit of the XOR, so no other word can cancel
        // it. The last position tried is 131, the final byte of the last whole word; 132 would go
        // unnoticed.
        c[at] ^= 0x10;
        EXPECT_EQ(Database::open(c, Kind::assembled, &db), Fault::bad_checksum) << at;
    }
    Buffer w3 = b;
    // Word 3 is zero in the assembled header, so storing 1 flips the lowest bit of the sum.
    put<uint32_t>(w3, 12, 1);
    EXPECT_EQ(Database::open(w3, Kind::assembled, &db), Fault::bad_checksum);
}

TEST(ChecksumTest, FragmentRuleCoversTheTimeToo) {
    Buffer f = testing::class_fragment("ZEL.A", "RM");
    const uint32_t length = word(f, 0);
    uint32_t expect = length;
    // Starts after the checksum word and runs on through offsets 16 and 20, which the assembled
    // rule skips. The bound length + 4 is the end of the data that the length word describes.
    for (size_t at = 8; at + 4 <= length + 4; at += 4) expect ^= word(f, at);
    EXPECT_EQ(fragment_checksum(f, length), expect);
    Database db;
    ASSERT_EQ(Database::open(f, Kind::fragment, &db), Fault::none);
    Buffer t = f;
    put<uint32_t>(t, 20, 1);
    EXPECT_EQ(Database::open(t, Kind::fragment, &db), Fault::bad_checksum);
    // The two rules differ: a fragment is not a valid assembled database.
    EXPECT_EQ(Database::open(f, Kind::assembled, &db), Fault::bad_checksum);
}

TEST(VersionTest, PrintsSignedDecimals) {
    // Pins the text form length,checksum,word3 with the unsigned fields printed as 32-bit two's
    // complement: 0x80000001 becomes -2147483647 and 0xFFFFFFFF becomes -1.
    hub_cdb_header h = {};
    h.cdb_hdr_length = 1000, h.cdb_hdr_checksum = 0x80000001u, h.cdb_hdr_word3 = 0;
    EXPECT_EQ(version_string(h), "1000,-2147483647,0");
    h.cdb_hdr_checksum = 12345, h.cdb_hdr_word3 = 0xFFFFFFFFu;
    EXPECT_EQ(version_string(h), "1000,12345,-1");
}

TEST(HeaderTest, RefusesFilesInTheOrderOfTheChecks) {
    // The good file has 104 bytes and a length word of 100. The format and length cases leave the
    // stored checksum stale on purpose: getting their own fault and not bad_checksum shows that
    // those checks run first.
    const Buffer good = assembled(8);
    struct Case {
        const char *what;
        std::function<void(Buffer &)> change;
        Kind kind;
        Fault fault;
    } cases[] = {
        {"empty", [](Buffer &b) { b.clear(); }, Kind::assembled, Fault::short_file},
        {"79 bytes", [](Buffer &b) { b.resize(79); }, Kind::fragment, Fault::short_file},
        {"format", [](Buffer &b) { put<uint32_t>(b, 8, 0x31746d66); }, Kind::assembled,
         Fault::bad_format},
        {"length above the file", [](Buffer &b) { put<uint32_t>(b, 0, uint32_t(b.size() + 1)); },
         Kind::assembled, Fault::bad_length},
        // The checksum would read the 4 bytes after the file.
        {"length equal to the file", [](Buffer &b) { put<uint32_t>(b, 0, uint32_t(b.size())); },
         Kind::assembled, Fault::bad_length},
        {"length below 80", [](Buffer &b) { put<uint32_t>(b, 0, 76); }, Kind::assembled,
         Fault::bad_length},
        {"checksum", [](Buffer &b) { b[4] ^= 1; }, Kind::assembled, Fault::bad_checksum},
        {"directory beyond the file",
         [](Buffer &b) {
             // Two entries need 80 + 2 * 16 = 112 bytes, more than the 104 present. The checksum
             // is renewed afterwards, since otherwise the open would stop at bad_checksum before
             // reaching the directory check.
             put<uint32_t>(b, 24, 2);
             put<uint32_t>(b, 4, assembled_checksum(b, word(b, 0)));
         },
         Kind::assembled, Fault::bad_directory},
        {"huge entry count",
         [](Buffer &b) {
             // 0x20000000 entries of 16 bytes make 2^33, which is 0 in 32-bit arithmetic. A
             // directory check that multiplied in 32 bits would accept this count.
             put<uint32_t>(b, 24, 0x20000000u);
             put<uint32_t>(b, 4, assembled_checksum(b, word(b, 0)));
         },
         Kind::assembled, Fault::bad_directory},
    };
    for (const Case &c : cases) {
        // A fresh copy per case keeps one change from leaking into the next.
        Buffer b = good;
        c.change(b);
        Database db;
        EXPECT_EQ(Database::open(b, c.kind, &db), c.fault) << c.what;
    }
}

// Opening a database does not judge where section bodies lie; body() does that on request. This is
// why each altered file below still opens with Fault::none and fails afterwards.
TEST(HeaderTest, BodiesOutsideTheFileAreNotHandedOut) {
    Buffer b = assembled(8);
    Database db;
    ASSERT_EQ(Database::open(b, Kind::assembled, &db), Fault::none);
    Bytes body;
    ASSERT_TRUE(db.body(0, &body));
    // The body is a view into the caller's buffer and not a copy, so b must outlive db and any
    // body taken from it.
    EXPECT_EQ(body.data(), b.data() + 96);
    EXPECT_EQ(body.size(), 8u);
    for (auto [offset, length] :
         {std::pair<uint32_t, uint32_t>{96, 9}, {105, 0}, {0xFFFFFFF0u, 0x20}}) {
        // The file has 104 bytes. 96 + 9 ends one byte too far, 105 + 0 is empty but starts beyond
        // the end, and 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, so a plain sum would look
        // valid.
        put<uint32_t>(b, 84, offset), put<uint32_t>(b, 88, length);
        put<uint32_t>(b, 4, assembled_checksum(b, word(b, 0)));
        ASSERT_EQ(Database::open(b, Kind::assembled, &db), Fault::none);
        EXPECT_FALSE(db.body(0, &body)) << offset << "+" << length;
    }
    // A type the readers use is checked with its body; others are ignored.
    EXPECT_TRUE(db.check_sections(nullptr));
    // The entry still carries the last bad range from the loop. Under type 77 check_sections let
    // it pass; changing nothing but the type makes the same range an error.
    put<uint32_t>(b, 80, DSECT_CLASS);
    put<uint32_t>(b, 4, assembled_checksum(b, word(b, 0)));
    ASSERT_EQ(Database::open(b, Kind::assembled, &db), Fault::none);
    std::string error;
    EXPECT_FALSE(db.check_sections(&error));
    EXPECT_NE(error.find("DSECT_CLASS"), std::string::npos) << error;
}

TEST(TextTest, ReferencesResolveAgainstTheirBase) {
    // Two terminated strings start at 0 and 3, and the lone 'd' at 5 has no NUL before the area
    // ends.
    const uint8_t area[] = {'a', 'b', 0, 'c', 0, 'd'};
    Bytes a(area);
    EXPECT_EQ(text_at(a, HUB_CDB_NONE), nullptr);
    EXPECT_EQ(text_at(a, 0), reinterpret_cast<const char *>(area));  // 0 is the base itself
    EXPECT_STREQ(text_at(a, 3), "c");
    EXPECT_EQ(text_at(a, 5), nullptr);  // not terminated inside the area
    EXPECT_EQ(text_at(a, 6), nullptr);
    // A range may end exactly at the end of the area: 2 + 4 = 6 is accepted and 2 + 5 = 7 is not.
    // HUB_CDB_NONE is refused even for a length of zero.
    EXPECT_EQ(locate(a, 2, 4), area + 2);
    EXPECT_EQ(locate(a, 2, 5), nullptr);
    EXPECT_EQ(locate(a, HUB_CDB_NONE, 0), nullptr);
}

TEST(MemberTest, BitFifteenChoosesTheArray) {
    // The upper half holds the class id, 5 in both values. In the lower half 0x8003 has bit 15 set
    // and 0x0003 does not, and the index without that bit is 3 each time.
    const uint32_t class_attr = 0x00058003u, rsrc_attr = 0x00050003u;
    EXPECT_TRUE(HUB_CDB_MEMBER_IS_CLASS_ATTR(class_attr));
    EXPECT_EQ(HUB_CDB_MEMBER_INDEX(class_attr), 3u);
    EXPECT_FALSE(HUB_CDB_MEMBER_IS_CLASS_ATTR(rsrc_attr));
    EXPECT_EQ(HUB_CDB_MEMBER_INDEX(rsrc_attr), 3u);
    EXPECT_EQ(HUB_CDB_MEMBER_CLASS_ID(rsrc_attr), 5);
}

TEST(SectionTest, ReadsTheFixtureSections) {
    Buffer rm = testing::rsrc_mgr_section("ZEL.TestRM", 0x1234);
    RsrcMgrSection r;
    // The null last argument means that no error text is wanted; the result alone reports success.
    ASSERT_TRUE(read_rsrc_mgr(rm, &r, nullptr));
    EXPECT_STREQ(r.name, "ZEL.TestRM");
    EXPECT_EQ(r.head.word, 0x1234u);

    Buffer vc = testing::var_class_section("vc", nullptr);
    VarClassSection v;
    ASSERT_TRUE(read_var_class(vc, &v, nullptr));
    EXPECT_STREQ(v.name, "vc");
    EXPECT_EQ(v.compat_name, nullptr);
    EXPECT_EQ(v.head.observation_interval, 60);
    EXPECT_EQ(v.head.reporting_interval, 300);
    // The members follow the 40-byte head and the data_size bytes of text, so their position moves
    // with the length of the names.
    EXPECT_EQ(v.members_offset, 40 + v.head.data_size);
    EXPECT_EQ(load<uint32_t>(vc.data() + v.members_offset + 4), 0xABCD8000u);

    Buffer map = testing::cmmap_section("x.cat", 3, 10, 20);
    CmmapSection m;
    ASSERT_TRUE(read_cmmap(map, &m, nullptr));
    EXPECT_STREQ(m.catalog, "x.cat");
    EXPECT_EQ(m.head.message_set, 3);
    EXPECT_EQ(m.head.first_class_key, 10);
    EXPECT_EQ(m.head.last_class_key, 20);
}

TEST(SectionTest, RefusesSmallSectionsAndStrayNames) {
    struct Case {
        const char *what;
        Buffer body;
        std::function<bool(const Buffer &)> read;
    };
    // Each lambda hides its section type behind one signature, so that a single table can hold
    // cases for all three readers.
    auto rm = [](const Buffer &b) {
        RsrcMgrSection s;
        return read_rsrc_mgr(b, &s, nullptr);
    };
    auto vc = [](const Buffer &b) {
        VarClassSection s;
        return read_var_class(b, &s, nullptr);
    };
    auto mp = [](const Buffer &b) {
        CmmapSection s;
        return read_cmmap(b, &s, nullptr);
    };
    Buffer rm_ok = testing::rsrc_mgr_section("RM");
    Buffer vc_ok = testing::var_class_section("vc", "old");
    Buffer map_ok = testing::cmmap_section("x.cat");
    std::vector<Case> cases = {
        {"manager head cut", Buffer(rm_ok.begin(), rm_ok.begin() + 23), rm},
        {"manager name unterminated", Buffer(rm_ok.begin(), rm_ok.end() - 1), rm},
        {"manager name offset", rm_ok, rm},
        {"var class head cut", Buffer(vc_ok.begin(), vc_ok.begin() + 39), vc},
        {"var class members cut", Buffer(vc_ok.begin(), vc_ok.end() - 1), vc},
        {"var class member count", vc_ok, vc},
        {"var class data size", vc_ok, vc},
        {"var class compat name", vc_ok, vc},
        {"map head cut", Buffer(map_ok.begin(), map_ok.begin() + 29), mp},
        {"map data offset", map_ok, mp},
        {"map catalog offset", map_ok, mp},
    };
    // These puts address the table by position, so adding or moving a row above means renumbering
    // them. Each row owns a copy of its section, which leaves the three originals intact for the
    // check below.
    put<uint32_t>(cases[2].body, 8, 100);
    // An element size that is a small multiple of four, times 0x40000001, wraps in 32 bits to the
    // element size itself, so a narrow product would make this count look like one member.
    put<uint32_t>(cases[5].body, 24, 0x40000001u);
    // 40 + 0xFFFFFFF0 wraps to 24 in 32 bits, which would put the members inside the head.
    put<uint32_t>(cases[6].body, 28, 0xFFFFFFF0u);
    put<uint32_t>(cases[7].body, 16, 100);
    put<uint32_t>(cases[9].body, 16, 1000);
    // "x.cat" takes 6 bytes with its NUL, so offset 6 is the first one past the text.
    put<uint32_t>(cases[10].body, 8, 6);
    // The unchanged sections must read correctly, or the refusals below would prove nothing about
    // the changes.
    ASSERT_TRUE(rm(rm_ok) && vc(vc_ok) && mp(map_ok));
    for (const Case &c : cases) EXPECT_FALSE(c.read(c.body)) << c.what;
}

// Offsets inside the fixture class, found through its own head.
struct Fixture {
    Buffer body = testing::class_section("ZEL.Test");
    // Loads the head anew from body on each call, so the offsets below follow any change made to
    // the buffer.
    hub_cdb_class head() const { return load<hub_cdb_class>(body.data()); }
    size_t rsrc_pattr(int i, size_t field) const {
        return head().rsrc_pattrs.offset + i * sizeof(hub_cdb_pattr) + field;
    }
    // References in the records count from the start of their own area. These helpers add the
    // area's offset to give a position in the whole section, which is what put needs.
    size_t data(uint32_t off) const { return head().data_area.offset + off; }
    size_t sd(uint32_t off) const { return head().sd_area.offset + off; }
    size_t vv(uint32_t off) const { return head().vv_area.offset + off; }
    size_t variety(uint32_t off) const { return head().variety_area.offset + off; }
};

TEST(ClassTest, ResolvesTheFixtureClass) {
    Fixture f;
    ClassSection c;
    std::string error;
    ASSERT_TRUE(read_class(f.body, &c, &error)) << error;
    ASSERT_TRUE(check_class(f.body, &error)) << error;
    EXPECT_STREQ(c.name, "ZEL.Test");
    EXPECT_STREQ(c.text2, "second text");
    EXPECT_EQ(c.head.rsrc_pattr_count, 3);
    EXPECT_EQ(c.data.data(), f.body.data() + c.head.data_area.offset);
    // The data area has no size of its own here: it reaches to the end of the section.
    EXPECT_EQ(c.data.size(), f.body.size() - c.head.data_area.offset);
    // The string default value of "Name" and its valid values.
    hub_cdb_pattr name = load<hub_cdb_pattr>(f.body.data() + c.head.rsrc_pattrs.offset);
    EXPECT_STREQ(text_at(c.data, name.name.offset), "Name");
    EXPECT_STREQ(text_at(c.data, name.default_value.word[0]), "none");
    // A valid value list is an 8-byte head followed by its entries, so asking for 8 plus two
    // entries checks the whole list before the second one is read.
    const uint8_t *vv = locate(c.vv, name.vv_list.offset, 8 + 2 * sizeof(hub_cdb_vv));
    ASSERT_NE(vv, nullptr);
    EXPECT_STREQ(text_at(c.data, load<hub_cdb_vv>(vv + 8 + sizeof(hub_cdb_vv)).low.word[0]), "b");
    // An area of size 0 is never touched, whatever its offset.
    put<uint32_t>(f.body, offsetof(hub_cdb_class, further_area), 0xFFFFFF00u);
    // The size is zeroed while the offset is far outside the section, so the check passes only if
    // it looks at the size first.
    put<uint32_t>(f.body, offsetof(hub_cdb_class, further_size), 0);
    put<uint32_t>(f.body, offsetof(hub_cdb_class, class_actions), 0xFFFFFF00u);
    EXPECT_TRUE(check_class(f.body, &error)) << error;
}

TEST(ClassTest, RefusesEveryReferenceThatLeavesItsArea) {
    const Fixture f;
    const hub_cdb_class h = f.head();
    const hub_cdb_pattr name = load<hub_cdb_pattr>(f.body.data() + f.rsrc_pattr(0, 0));
    // Attribute 1 has structured data as its default: in the data area a count at 0, then the
    // first element's type at 8 and its value at 16. The cases below damage these three words in
    // turn.
    const hub_cdb_pattr info = load<hub_cdb_pattr>(f.body.data() + f.rsrc_pattr(1, 0));
    // Attribute 2 defaults to a string array whose elements start at 8 and take 8 bytes each, so
    // the word at 16 belongs to element 1.
    const hub_cdb_pattr tags = load<hub_cdb_pattr>(f.body.data() + f.rsrc_pattr(2, 0));
    // Valid offsets run from 0 to data_size - 1, which makes data_size itself the smallest offset
    // that leaves the area.
    const uint32_t data_size = uint32_t(f.body.size() - h.data_area.offset);
    struct Case {
        const char *what;
        std::function<void(Buffer &)> change;
        const char *error;  // part of the message
    } cases[] = {
        {"section shorter than the head", [](Buffer &b) { b.resize(223); }, "shorter"},
        {"data area beyond the section",
         [&](Buffer &b) {
             put<uint32_t>(b, offsetof(hub_cdb_class, data_area), uint32_t(b.size() + 1));
         },
         "data area"},
        {"class name beyond the data area",
         [&](Buffer &b) { put<uint32_t>(b, offsetof(hub_cdb_class, name), data_size); },
         "class name"},
        {"class name missing",
         [&](Buffer &b) { put<uint32_t>(b, offsetof(hub_cdb_class, name), HUB_CDB_NONE); },
         "class name"},
        {"resource attributes past the end",
         [&](Buffer &b) { put<uint16_t>(b, offsetof(hub_cdb_class, rsrc_pattr_count), 0xFFFF); },
         "resource persistent attributes"},
        {"error array offset",
         [&](Buffer &b) {
             // Leaves 47 bytes between the start of the array and the end of the section, too few
             // for the error record.
             put<uint32_t>(b, offsetof(hub_cdb_class, errors), uint32_t(b.size() - 47));
         },
         "errors"},
        {"variety area size",
         [&](Buffer &b) { put<uint32_t>(b, offsetof(hub_cdb_class, variety_size), 0xFFFFFFF8u); },
         "variety area"},
        {"attribute name unterminated",
         [&](Buffer &b) {
             // The data area reaches to the end of the section, so the added byte belongs to it
             // and offset data_size becomes valid. What fails is the missing NUL, not the range.
             b.push_back('x');  // a last byte of the data area that no NUL ends
             put<uint32_t>(b, f.rsrc_pattr(0, offsetof(hub_cdb_pattr, name)), data_size);
         },
         "resource persistent attribute 0 name"},
        {"string default value",
         [&](Buffer &b) {
             // A string attribute has to have a default text, so HUB_CDB_NONE is an error here and
             // not an absent value.
             put<uint32_t>(b, f.rsrc_pattr(0, offsetof(hub_cdb_pattr, default_value)),
                           HUB_CDB_NONE);
         },
         "resource persistent attribute 0 default value"},
        {"variety list missing",
         [&](Buffer &b) {
             put<uint32_t>(b, f.rsrc_pattr(0, offsetof(hub_cdb_pattr, varieties)), HUB_CDB_NONE);
         },
         "variety list"},
        {"variety ranges past the area",
         [&](Buffer &b) { put<uint32_t>(b, f.variety(name.varieties.offset + 4), 3); },
         "variety list"},
        {"valid value count",
         [&](Buffer &b) { put<uint32_t>(b, f.vv(name.vv_list.offset + 4), 1000); },
         "valid value list"},
        {"valid value text",
         [&](Buffer &b) { put<uint32_t>(b, f.vv(name.vv_list.offset + 8), data_size + 5); },
         "valid value 0 value"},
        {"data type out of range",
         [&](Buffer &b) {
             put<uint32_t>(b, f.rsrc_pattr(0, offsetof(hub_cdb_pattr, data_type)), 23);
         },
         "data type 23"},
        {"structured data value count",
         [&](Buffer &b) { put<uint32_t>(b, f.data(info.default_value.word[0]), 0x10000000u); },
         "resource persistent attribute 1 default value"},
        {"structured data nested in structured data",
         [&](Buffer &b) { put<uint32_t>(b, f.data(info.default_value.word[0] + 8), 11); },
         "not allowed in structured data"},
        {"string inside structured data",
         [&](Buffer &b) { put<uint32_t>(b, f.data(info.default_value.word[0] + 16), data_size); },
         "element 0 value"},
        {"string array element",
         [&](Buffer &b) { put<uint32_t>(b, f.data(tags.default_value.word[0] + 16), 0xFFFFFFF0u); },
         "resource persistent attribute 2 default value element 1"},
        {"structured data definition",
         [&](Buffer &b) {
             // sd_size is the first offset past the definition area, so not even the head of a
             // definition fits.
             put<uint32_t>(b, f.rsrc_pattr(1, offsetof(hub_cdb_pattr, sd)), h.sd_size);
         },
         "structured data definition"},
        {"definition element count",
         [&](Buffer &b) { put<uint32_t>(b, f.sd(info.sd.offset + 4), 0x08000000u); },
         "structured data definition"},
        {"definition element valid values",
         // Force's list: the first element of the first definition.
         [&](Buffer &b) {
             // The 8 skips the head of the definition at the start of the area. The new offset
             // leaves 4 bytes of the valid value area, less than the 8-byte head of a list.
             put<uint32_t>(b, f.sd(8 + offsetof(hub_cdb_sd_element, vv_list)), h.vv_size - 4);
         },
         "define arguments structured data element 0 valid value list"},
        {"action variety list",
         [&](Buffer &b) {
             put<uint32_t>(b, h.rsrc_actions.offset + offsetof(hub_cdb_action, varieties),
                           h.variety_size);
         },
         "resource action 0 variety list"},
        {"dynamic attribute expression",
         [&](Buffer &b) {
             put<uint32_t>(b, h.rsrc_dattrs.offset + offsetof(hub_cdb_dattr, expression),
                           data_size);
         },
         "resource dynamic attribute 0 expression"},
        {"error text",
         [&](Buffer &b) {
             put<uint32_t>(b, h.errors.offset + offsetof(hub_cdb_error, text), data_size);
         },
         "error 0 text"},
    };
    for (const Case &c : cases) {
        // The changes use positions worked out from the untouched fixture, so each case needs a
        // new copy of it.
        Buffer b = f.body;
        c.change(b);
        std::string error;
        EXPECT_FALSE(check_class(b, &error)) << c.what;
        // Matching part of the message ties the refusal to the intended reference; a refusal for
        // some other reason would fail here.
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
}

}  // namespace
}  // namespace pv::cdb
