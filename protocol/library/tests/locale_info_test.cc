/*
 * Exercises the pmsg locale-info block through its sizing, building and lookup calls. The caller
 * passes parallel arrays of categories and names, and of langinfo items and values; sizing gives
 * the byte count, building writes a 36-byte head of offsets followed by the strings, and lookup
 * turns a category or item back into a string in that block. The two counts are passed by pointer
 * and come back as the number of entries accepted, so a refusal also shows where it happened.
 * Lookups are further tried on damaged and truncated blocks.
 */
#include <gtest/gtest.h>
#include <langinfo.h>
#include <locale.h>
#include <pv/pmsg.h>

#include <cstring>
#include <vector>

namespace {

// The locale snapshot of a process whose locale is "C" throughout.
struct CLocale {
    // Entry i here pairs with names[i], and items[i] with values[i]. The name and value pointers
    // aim at buffers inside the same object, so a copy would still point into its source; each
    // user makes its own instance and swaps pointers rather than editing the shared "C".
    int categories[6] = {LC_COLLATE, LC_CTYPE, LC_MESSAGES, LC_MONETARY, LC_NUMERIC, LC_TIME};
    char c[2] = "C";
    char *names[6] = {c, c, c, c, c, c};
    int items[1] = {RADIXCHAR};
    char dot[2] = ".";
    char *values[1] = {dot};
};

// Reads four bytes in host order; memcpy avoids any alignment demand on off. There is no bounds
// check, so off + 4 must not exceed b.size().
std::uint32_t word(const std::vector<std::uint8_t> &b, std::size_t off) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

TEST(LocaleInfo, SixCategoriesAndRadix) {
    CLocale l;
    int nc = 6, ni = 1;
    pv_pmsg_len_t size = 0;
    ASSERT_EQ(pv_pmsg_size_protocol_locale_info_1(&nc, l.categories, l.names, &ni, l.items,
                                                  l.values, &size),
              0);
    EXPECT_EQ(size, 56u);  // 36 + 6 * 2 + 2 = 50, rounded up
    EXPECT_EQ(nc, 6);
    EXPECT_EQ(ni, 1);

    // The 0xAA fill makes any byte the builder fails to write show up in the comparison below,
    // including the six padding bytes from 50 to 55.
    std::vector<std::uint8_t> blk(size, 0xAA);
    auto *head = reinterpret_cast<pv_pmsg_locale_info_t *>(blk.data());
    ASSERT_EQ(pv_pmsg_build_protocol_locale_info_1(&nc, l.categories, l.names, &ni, l.items,
                                                   l.values, head, size),
              0);
    EXPECT_EQ(nc, 6);
    EXPECT_EQ(ni, 1);
    // Offsets count from the start of the block and are spelled out in little-endian order. Each
    // "C" takes two bytes with its NUL, so the names start at 36, 38, and so on to 46, and the
    // radix string at 48.
    const std::uint8_t expect[56] = {
        56,  0, 0,   0, 0,   0, 0,   0,                                // length, version, spare
        36,  0, 0,   0, 38,  0, 0,   0, 40,  0, 0,   0, 42,  0, 0, 0,  // collate .. monetary
        44,  0, 0,   0, 46,  0, 0,   0, 48,  0, 0,   0,                // numeric, time, radix
        'C', 0, 'C', 0, 'C', 0, 'C', 0, 'C', 0, 'C', 0, '.', 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(blk.data(), expect, sizeof expect));

    const char *s = nullptr;
    ASSERT_EQ(pv_pmsg_get_locale_1(head, blk.size(), LC_MESSAGES, &s), 0);
    // The result points into the block itself, so it is valid just as long as blk is.
    EXPECT_EQ(s, reinterpret_cast<const char *>(blk.data()) + head->lc_messages);
    EXPECT_STREQ(s, "C");
    ASSERT_EQ(pv_pmsg_get_langinfo_1(head, blk.size(), RADIXCHAR, &s), 0);
    EXPECT_STREQ(s, ".");
    EXPECT_EQ(pv_pmsg_get_locale_1(head, blk.size(), LC_ALL, &s), 10);
    EXPECT_EQ(pv_pmsg_get_langinfo_1(head, blk.size(), CODESET, &s), 12);
}

TEST(LocaleInfo, NamesInTheOrderGiven) {
    int categories[2] = {LC_TIME, LC_CTYPE};
    char de[] = "de_DE.UTF-8", c[] = "C";
    char *names[2] = {de, c};
    int nc = 2, ni = 0;
    pv_pmsg_len_t size = 0;
    // With an item count of zero, null item and value arrays are accepted.
    ASSERT_EQ(
        pv_pmsg_size_protocol_locale_info_1(&nc, categories, names, &ni, nullptr, nullptr, &size),
        0);
    EXPECT_EQ(size, 56u);  // 36 + 12 + 2
    std::vector<std::uint8_t> blk(size, 0xAA);
    auto *head = reinterpret_cast<pv_pmsg_locale_info_t *>(blk.data());
    ASSERT_EQ(pv_pmsg_build_protocol_locale_info_1(&nc, categories, names, &ni, nullptr, nullptr,
                                                   head, size),
              0);
    // Strings follow the caller's order while each category keeps its fixed slot in the head: the
    // LC_TIME name comes first at 36 and takes 12 bytes with its NUL, which puts LC_CTYPE at 48.
    EXPECT_EQ(head->lc_time, 36u);
    EXPECT_EQ(head->lc_ctype, 48u);
    // What was not given reads as absent, never as the caller's old bytes.
    EXPECT_EQ(head->lc_collate, 0xFFFFFFFFu);
    EXPECT_EQ(head->nl_radixchar, 0xFFFFFFFFu);
    EXPECT_EQ(word(blk, 4), 0u);
    // The last string ends at 48 + 2 = 50, so bytes 50 and 55 are the first and last of the
    // padding.
    EXPECT_EQ(blk[50], 0);
    EXPECT_EQ(blk[55], 0);
    const char *s = nullptr;
    EXPECT_EQ(pv_pmsg_get_locale_1(head, blk.size(), LC_COLLATE, &s), 10);
    EXPECT_EQ(pv_pmsg_get_langinfo_1(head, blk.size(), RADIXCHAR, &s), 12);
    ASSERT_EQ(pv_pmsg_get_locale_1(head, blk.size(), LC_TIME, &s), 0);
    EXPECT_STREQ(s, "de_DE.UTF-8");
}

TEST(LocaleInfo, SizingRefusesEmptyEntries) {
    CLocale l;
    char empty[1] = "";
    // Index 3 is refused after entries 0 to 2 pass, hence a category count of 3; the items are not
    // reached and their count is 0.
    l.names[3] = empty;
    int nc = 6, ni = 1;
    pv_pmsg_len_t size = 0;
    EXPECT_EQ(pv_pmsg_size_protocol_locale_info_1(&nc, l.categories, l.names, &ni, l.items,
                                                  l.values, &size),
              11);
    EXPECT_EQ(nc, 3);
    EXPECT_EQ(ni, 0);

    CLocale m;
    m.values[0] = nullptr;
    // The previous call overwrote both counts, so they must be set again before reuse.
    nc = 6;
    ni = 1;
    EXPECT_EQ(pv_pmsg_size_protocol_locale_info_1(&nc, m.categories, m.names, &ni, m.items,
                                                  m.values, &size),
              13);
    EXPECT_EQ(nc, 6);
    EXPECT_EQ(ni, 0);
}

TEST(LocaleInfo, BuildRefusals) {
    struct Case {
        const char *what;
        int category;  // replaces the category at index 2
        bool null_name;
        int item;
        bool null_value;
        // The size told to the builder. Three names end at 36 + 3 * 2 = 42, so 43 cannot hold a
        // fourth; six end at 48, so 49 cannot hold the radix. Exactly 50 succeeds, without the
        // rounding up to 56.
        pv_pmsg_len_t size;
        // Expected return code, then the expected counts of categories and items accepted.
        int code, categories, items;
    } cases[] = {
        {"LC_ALL", LC_ALL, false, RADIXCHAR, false, 56, 10, 2, 0},
        {"null name", LC_MESSAGES, true, RADIXCHAR, false, 56, 11, 2, 0},
        {"unknown item", LC_MESSAGES, false, CODESET, false, 56, 12, 6, 0},
        {"null value", LC_MESSAGES, false, RADIXCHAR, true, 56, 13, 6, 0},
        {"no room for the head", LC_MESSAGES, false, RADIXCHAR, false, 35, 14, 0, 0},
        {"no room for the fourth name", LC_MESSAGES, false, RADIXCHAR, false, 43, 14, 3, 0},
        {"no room for the radix", LC_MESSAGES, false, RADIXCHAR, false, 49, 14, 6, 0},
        {"just room", LC_MESSAGES, false, RADIXCHAR, false, 50, 0, 6, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CLocale l;
        l.categories[2] = c.category;
        if (c.null_name) l.names[2] = nullptr;
        l.items[0] = c.item;
        if (c.null_value) l.values[0] = nullptr;
        // Eight spare bytes follow the size the builder is told, so an overrun lands in owned
        // memory and changes the 0xAA checked below.
        std::vector<std::uint8_t> blk(c.size + 8, 0xAA);
        int nc = 6, ni = 1;
        EXPECT_EQ(pv_pmsg_build_protocol_locale_info_1(
                      &nc, l.categories, l.names, &ni, l.items, l.values,
                      reinterpret_cast<pv_pmsg_locale_info_t *>(blk.data()), c.size),
                  c.code);
        EXPECT_EQ(nc, c.categories);
        EXPECT_EQ(ni, c.items);
        // Nothing beyond the block is touched.
        EXPECT_EQ(blk[c.size], 0xAA);
    }
}

// The 56-byte block of the C locale, as built.
std::vector<std::uint8_t> c_block() {
    CLocale l;
    int nc = 6, ni = 1;
    std::vector<std::uint8_t> blk(56);
    // EXPECT is used because a fatal ASSERT needs a function returning void.
    EXPECT_EQ(pv_pmsg_build_protocol_locale_info_1(
                  &nc, l.categories, l.names, &ni, l.items, l.values,
                  reinterpret_cast<pv_pmsg_locale_info_t *>(blk.data()), 56),
              0);
    return blk;
}

TEST(LocaleInfo, LookupStaysInsideTheBlock) {
    std::vector<std::uint8_t> blk = c_block();
    auto *head = reinterpret_cast<pv_pmsg_locale_info_t *>(blk.data());
    const char *s = nullptr;
    // A received block whose offsets point outside it, into its head, or at
    // a string that runs off its end.
    head->lc_messages = 56;
    // Offset 56 equals the block length, one past the last byte.
    EXPECT_EQ(pv_pmsg_get_locale_1(head, blk.size(), LC_MESSAGES, &s), 10);
    head->lc_messages = 8;
    // Offset 8 lies within the 36-byte head, where no string can start.
    EXPECT_EQ(pv_pmsg_get_locale_1(head, blk.size(), LC_MESSAGES, &s), 10);
    head->locale_info_length = 49;
    head->nl_radixchar = 48;
    // The '.' at 48 is inside a length of 49, but its NUL at 49 is not.
    EXPECT_EQ(pv_pmsg_get_langinfo_1(head, blk.size(), RADIXCHAR, &s), 12);
    EXPECT_EQ(s, nullptr);
}

// A client's block whose length word claims more than the message holds:
// only the bytes the caller has are read.
TEST(LocaleInfo, LookupStaysInsideTheBytesAvailable) {
    std::vector<std::uint8_t> built = c_block();
    // 40 bytes on the heap, at their exact size: "C\0" at 36, then "C" and
    // "C" without their NULs; the block says 0x10000.
    std::vector<std::uint8_t> blk(built.begin(), built.begin() + 40);
    auto *head = reinterpret_cast<pv_pmsg_locale_info_t *>(blk.data());
    head->locale_info_length = 0x10000;
    // Replaces the NUL of the second name, so the string at 38 has no end within the 40 bytes.
    blk[39] = 'C';
    const char *s = nullptr;
    ASSERT_EQ(pv_pmsg_get_locale_1(head, 40, LC_COLLATE, &s), 0);  // at 36
    EXPECT_STREQ(s, "C");
    // Cleared after the successful lookup, so the null check further down speaks for the refused
    // ones.
    s = nullptr;
    EXPECT_EQ(pv_pmsg_get_locale_1(head, 40, LC_MESSAGES, &s), 10);  // at 40: past the bytes
    EXPECT_EQ(pv_pmsg_get_locale_1(head, 40, LC_CTYPE, &s), 10);     // at 38: runs off the end
    EXPECT_EQ(pv_pmsg_get_langinfo_1(head, 40, RADIXCHAR, &s), 12);
    EXPECT_EQ(s, nullptr);
    // Fewer bytes than the head: nothing is read.
    EXPECT_EQ(pv_pmsg_get_locale_1(head, 35, LC_COLLATE, &s), 10);
    EXPECT_EQ(pv_pmsg_get_locale_1(nullptr, 40, LC_COLLATE, &s), 10);
    // The length word still bounds a caller that has more.
    head->locale_info_length = 37;
    // A length of 37 covers the 'C' at 36 but not its NUL at 37, so the smaller of the two bounds
    // decides.
    EXPECT_EQ(pv_pmsg_get_locale_1(head, 40, LC_COLLATE, &s), 10);
}

}  // namespace
