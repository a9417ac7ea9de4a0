/*
 * Tests marshalling, signing and verifying of structured data, and the conversions between
 * security buffers, binaries and hex text. SD builds the runs of elements and Key holds a
 * generated key for its scope; the numeric codes of the calls are pinned down together with the
 * bytes. What a call allocates is released by the matching means: sec_release_buffer, std::free or
 * delete[].
 */
#include <gtest/gtest.h>
#include <pv/sec_mac.h>
#include <pv/vok_sign.h>

#include "sd_builder.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using voktest::SD;

// The generated buffer lives as long as the Key and is released once, so a Key stays a local and
// is not copied.
struct Key {
    sec_buffer_desc b{};
    Key() { EXPECT_EQ(sec_generate_key(&b), 0); }
    ~Key() { sec_release_buffer(&b); }
};

TEST(SignedData, MarshalsStringsAndBinariesWithoutSeparators) {
    struct Case {
        const char *name;
        SD run;
        int rc;
        std::string bytes;
    };
    std::vector<Case> cases;
    // This row and the next split the text differently and expect the same bytes. str() returns an
    // lvalue, so std::move is needed to hand over the SD, whose unique_ptrs cannot be copied.
    cases.push_back({"ab c", std::move(SD().str("ab").str("c")), 0, "abc"});
    cases.push_back({"a bc", std::move(SD().str("a").str("bc")), 0, "abc"});
    // The explicit length 3 keeps the leading NUL, at which a plain literal would end. The empty
    // string adds nothing, so x and three bytes make four.
    cases.push_back({"mixed", std::move(SD().str("x").bin(std::string("\0\1y", 3)).str("")), 0,
                     std::string("x\0\1y", 4)});
    // Elements that add up to no bytes give 3 and not an empty success; an element of another type
    // gives 2 and a run without elements 1.
    cases.push_back({"empty strings", std::move(SD().str("").str("").str("")), 3, ""});
    cases.push_back({"empty binary", std::move(SD().bin("")), 3, ""});
    cases.push_back({"uint32 inside", std::move(SD().str("a").u32(7).str("b")), 2, ""});
    cases.push_back({"no elements", SD(), 1, ""});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sec_buffer_desc out{};
        int rc =
            VOK_COMMON::marshalSD(c.run.count() == 0 ? nullptr : c.run.data(), c.run.count(), &out);
        EXPECT_EQ(rc, c.rc);
        if (rc == 0)
            EXPECT_EQ(std::string(static_cast<char *>(out.value), size_t(out.length)), c.bytes);
        else
            EXPECT_EQ(out.value, nullptr);
        // After a failed call the value is null, which std::free accepts.
        std::free(out.value);
    }
}

TEST(SignedData, SignaturesVerifyOnlyUnderTheSameKeyAndBytes) {
    Key key, other;
    SD signedRun;
    signedRun.str("ab").str("c").bin("\x12\x34");
    sec_buffer_desc sig{};
    ASSERT_EQ(VOK_COMMON::signSD(signedRun.data(), signedRun.count(), &key.b, &sig), 0);
    EXPECT_EQ(sig.length, 24);

    SD moved, changed, bad;
    moved.str("a").str("bc").bin("\x12\x34");  // the same bytes
    changed.str("ab").str("d").bin("\x12\x34");
    bad.str("ab").u32(1);
    EXPECT_EQ(VOK_COMMON::verifySD(signedRun.data(), signedRun.count(), &key.b, &sig), 0);
    EXPECT_EQ(VOK_COMMON::verifySD(moved.data(), moved.count(), &key.b, &sig), 0);
    EXPECT_EQ(VOK_COMMON::verifySD(changed.data(), changed.count(), &key.b, &sig), 5);
    EXPECT_EQ(VOK_COMMON::verifySD(signedRun.data(), signedRun.count(), &other.b, &sig), 5);
    // verifySD returns the marshal code as it is, 2, where signSD below returns -2; a signature
    // that does not match gives 5.
    EXPECT_EQ(VOK_COMMON::verifySD(bad.data(), bad.count(), &key.b, &sig), 2);
    // The cut descriptor shares the bytes of sig and claims 23 of the 24, so only sig is released.
    sec_buffer_desc cut{sig.length - 1, sig.value};
    EXPECT_EQ(VOK_COMMON::verifySD(signedRun.data(), signedRun.count(), &key.b, &cut), 5);
    sec_release_buffer(&sig);

    // Marshal failures come back negated, before the library is asked.
    SD empty, typed;
    empty.str("").bin("");
    typed.u32(3);
    sec_buffer_desc none{};
    EXPECT_EQ(VOK_COMMON::signSD(empty.data(), empty.count(), &key.b, &none), -3);
    EXPECT_EQ(VOK_COMMON::signSD(typed.data(), typed.count(), &key.b, &none), -2);
    EXPECT_EQ(VOK_COMMON::signSD(nullptr, 0, &key.b, &none), -1);
    EXPECT_EQ(none.value, nullptr);
}

TEST(SignedData, BuffersAndBinariesCarryTheSameBytes) {
    unsigned char bytes[] = {0, 1, 0xfe, 0x80, 7};
    sec_buffer_desc in{5, bytes};
    pv_binary_t *b = nullptr;
    ASSERT_EQ(VOK_COMMON::sec2binary(&in, &b), 0);
    ASSERT_EQ(b->length, 5u);
    EXPECT_EQ(std::memcmp(b->data, bytes, 5), 0);
    sec_buffer_desc view{};
    // The view points into b and is not freed apart from it.
    VOK_COMMON::binary2sec(b, &view);
    EXPECT_EQ(view.length, 5);
    EXPECT_EQ(view.value, static_cast<void *>(b->data));
    std::free(b);

    // An empty buffer still yields an allocated binary of length 0, which has to be freed.
    sec_buffer_desc empty{0, nullptr};
    ASSERT_EQ(VOK_COMMON::sec2binary(&empty, &b), 0);
    EXPECT_EQ(b->length, 0u);
    std::free(b);
}

TEST(SignedData, KeysRenderAsLowerCaseHexAndBack) {
    VOK_COMMON::SecBufferConvert convert;
    const unsigned char key[] = {0x01, 0xab};
    char *text = convert.convertKeyToASCII(key, 2);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "01ab");
    delete[] text;
    EXPECT_EQ(convert.convertKeyToASCII(key, 0), nullptr);
    EXPECT_EQ(convert.convertKeyToASCII(key, -1), nullptr);

    const unsigned char full[] = {0x00, 0x7f, 0x80, 0xff, 0x10, 0x2a, 0xc3, 0x5e};
    text = convert.convertKeyToASCII(full, 8);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "007f80ff102ac35e");
    unsigned char *back = convert.convertASCIIToKey(text);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::memcmp(back, full, 8), 0);
    // Eight bytes were decoded, and the buffer reads as zero from there up to 16.
    for (int i = 8; i < 16; ++i) EXPECT_EQ(back[i], 0) << i;
    delete[] back;
    delete[] text;

    back = convert.convertASCIIToKey("ABc");  // upper case reads; an odd digit stands high
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back[0], 0xab);
    EXPECT_EQ(back[1], 0xc0);
    delete[] back;
}

}  // namespace
