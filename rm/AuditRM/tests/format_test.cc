// The file layout: sizes of records and items, a fresh log, the body checks.
#include "audit_fixture.h"

#include <fstream>
#include <iterator>

namespace {

// The returned array lives inside store: 8 bytes of head, then 8 for each element. It holds
// pointers to the caller's characters, so both store and the strings must stay in place while the
// array is used.
pv_array_t *stringArray(std::vector<const char *> s, std::vector<char> &store) {
    store.assign(8 + 8 * s.size(), 0);
    auto *a = reinterpret_cast<pv_array_t *>(store.data());
    a->element_count = static_cast<uint32_t>(s.size());
    for (size_t i = 0; i < s.size(); ++i) a->elements[i].ptr_char = const_cast<char *>(s[i]);
    return a;
}

// Expected sizes are rounded up to 4 bytes. A string counts its NUL, so "abc" takes 4 and "abcd"
// 5, rounded to 8; a binary counts a 4-byte length, so 5 bytes take 9, rounded to 12. An array has
// an 8-byte head and 8 bytes per entry before its contents: three handles take 8 + 24 + 60 = 92. A
// plain number needs no item.
TEST(AuditLayout, ItemSizes) {
    std::vector<char> arr2, arrNone;
    pv_resource_handle_t handles[3] = {{1, {2, 3, 4, 5}}, {6, {7, 8, 9, 10}}, {0, {0, 0, 0, 11}}};
    std::vector<char> harr(8 + 24);
    auto *ha = reinterpret_cast<pv_array_t *>(harr.data());
    ha->element_count = 3;
    for (int i = 0; i < 3; ++i) ha->elements[i].ptr_rsrc_handle = &handles[i];
    alignas(8) unsigned char bin[12] = {5, 0, 0, 0, 'a', 'b', 'c', 'd', 'e'};
    pv_value_t b{};
    b.ptr_binary = reinterpret_cast<pv_binary_t *>(bin);
    pv_value_t none{};
    pv_value_t a2{};
    a2.ptr_array = stringArray({"ab", ""}, arr2);
    pv_value_t h3{};
    h3.ptr_array = ha;

    struct {
        const char *what;
        pv_data_type_t type;
        pv_value_t value;
        uint32_t size;
    } cases[] = {
        {"3 characters", PV_CHAR_PTR, str("abc"), 4},
        {"4 characters", PV_CHAR_PTR, str("abcd"), 8},
        {"empty string", PV_CHAR_PTR, str(""), 4},
        {"missing string", PV_CHAR_PTR, none, 4},
        {"binary of 5", PV_BINARY_PTR, b, 12},
        {"missing binary", PV_BINARY_PTR, none, 4},
        {"handle", PV_RSRC_HANDLE_PTR, h3, 20},
        {"strings ab and empty", PV_CHAR_PTR_ARRAY, a2, 28},
        {"three handles", PV_RSRC_HANDLE_PTR_ARRAY, h3, 92},
        {"missing array", PV_INT64_ARRAY, none, 8},
        {"a number", PV_UINT32, u32(7), 0},
    };
    for (const auto &c : cases) EXPECT_EQ(auditItemSize(c.type, c.value), c.size) << c.what;

    // The entries of arrays count from the head.
    std::vector<char> item(92, 'x');
    // The buffer starts full of 'x', so the zero bytes checked below must have been written. The
    // two entries end at 8 + 16 = 24, where "ab" starts; its 3 bytes put the empty string at 27.
    auditPutItem(item.data(), PV_CHAR_PTR_ARRAY, a2);
    EXPECT_EQ(load32(&item[0]), 2u);
    EXPECT_EQ(load32(&item[8]), 24u);
    EXPECT_EQ(load32(&item[16]), 27u);
    EXPECT_EQ(std::string(&item[24], 4), std::string("ab\0\0", 4));
    auditPutItem(item.data(), PV_RSRC_HANDLE_PTR_ARRAY, h3);
    // Three entries end at 8 + 24 = 32, and each handle takes 20 bytes, hence 32, 52 and 72.
    EXPECT_EQ(load32(&item[8]), 32u);
    EXPECT_EQ(load32(&item[16]), 52u);
    EXPECT_EQ(load32(&item[24]), 72u);
    EXPECT_EQ(memcmp(&item[52], &handles[1], 20), 0);
}

TEST_F(AuditTest, RecordWithoutFieldsTakesA68ByteBlock) {
    AuditLog log(schema, path.c_str());
    log.prepareFile();
    uint32_t rec = writeRecord(log, schema, Rec{0, 2, 5, 0, 0, {}});
    const RecHdr *r = reinterpret_cast<const RecHdr *>(log.record(rec));
    EXPECT_EQ(r->length, 40u);
    // The 68 bytes are 8 of block header, 20 of record header and 40 of body.
    EXPECT_EQ(log.getMemMap()->getBlkSize(log.record(rec)), 68u);
    EXPECT_EQ(r->checksum, auditChecksum(log.record(rec) + 20, 40));
    EXPECT_EQ(rec, 84u);  // the first block's data
}

TEST_F(AuditTest, FreshLogByteForByte) {
    {
        // The log object is gone before the file is read back.
        AuditLog log(schema, path.c_str());
        log.prepareFile();
    }
    std::ifstream in(path, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(got.size(), 4096u);
    std::string want(4096, '\0');
    // Bytes that no put below covers, such as 20 to 31 and all from 96 on, are expected to hold
    // the low byte of their own offset.
    for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>(i & 0xff);
    auto put = [&](size_t at, uint32_t v) { store32(&want[at], v); };
    put(0, 0x0ab00fe0);
    put(4, 76);
    put(8, 76);
    put(12, 76);
    put(16, 4096 - 76);
    put(32, 0);
    put(44, 0);
    put(48, 0);
    put(52, 0);
    memcpy(&want[56], "AUD2", 4);
    memset(&want[60], 0, 16);
    // One free block covers everything after the 76-byte file header: it starts at 76, ends at
    // 4096 and has 4020 bytes.
    put(76, 0x80000000);  // free, no block before it
    put(80, 4096);
    put(84, 0);
    put(88, 0);
    put(92, 4096 - 76);
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(static_cast<unsigned char>(got[i]), static_cast<unsigned char>(want[i]))
            << "byte " << i;
}

// Bodies whose offsets or lengths would lead a reader outside the record.
TEST(AuditLayout, BodyChecksRefuseBadOffsets) {
    const std::vector<pv_data_type_t> types = {PV_CHAR_PTR_ARRAY, PV_BINARY_PTR, PV_CHAR_PTR};
    std::vector<char> arr;
    alignas(8) unsigned char bin[8] = {3, 0, 0, 0, 1, 2, 3};
    pv_value_t b{};
    b.ptr_binary = reinterpret_cast<pv_binary_t *>(bin);
    pv_value_t a{};
    a.ptr_array = stringArray({"x", "yz"}, arr);
    Rec r{0, 1, 1, 1, 0, {a, b, str("hello")}};
    // Slots hold offsets from the start of the file, not of the body, so a nonzero start exposes a
    // check that mixes the two up.
    const uint32_t at = 1000;  // where the body stands in the "file"
    std::string good = makeBody(r, types, at);
    const uint32_t len = static_cast<uint32_t>(good.size());
    // 40 fixed bytes and three 8-byte slots make 64; the items add 32, 8 and 8.
    ASSERT_EQ(len, 112u);
    // Items: the array (32 bytes) at 64, the binary (8) at 96, the string at 104.
    const uint32_t slot0 = kAuditFixedBody, slot2 = slot0 + 16;

    struct {
        const char *what;
        uint32_t where;  // body offset of the 32-bit value changed
        uint32_t value;
        uint32_t length;
        bool ok;
    } cases[] = {
        {"sound", slot0, at + 64, len, true},
        {"body too short for its slots", slot0, at + 64, kAuditFixedBody + 16, false},
        {"string before the data area", slot2, at + 4, len, false},
        {"string past the body", slot2, at + len, len, false},
        {"unaligned item", slot2, at + 105, len, false},
        {"string without its NUL", 108, 0x41414141, len, false},
        {"array count past the body", 64, 1000, len, false},
        {"array entry before its strings", 72, 4, len, false},
        {"array entry past the body", 80, 0x10000, len, false},
        {"binary length past the body", 96, 64, len, false},
    };
    // Each case damages a fresh copy, so exactly one value or the length differs from the sound
    // body.
    for (const auto &c : cases) {
        std::string file(at, '\0');
        file += good;
        // With these bytes present, a binary length of 64 at 96 would end at 164, still inside the
        // buffer; only the record's length of 112 can refuse it. Likewise, a search for the
        // missing NUL has to stop at 112.
        file.append(64, 'z');  // the mapping goes on after the record
        store32(&file[at + c.where], c.value);
        EXPECT_EQ(auditBodyOk(file.data(), at, c.length, types), c.ok) << c.what;
    }
}

}  // namespace
