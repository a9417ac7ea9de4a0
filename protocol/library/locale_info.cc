// The protocol locale information block.
#include <langinfo.h>
#include <locale.h>
#include <pthread.h>
#include <pv/pmsg_locale.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bytes.h"

namespace pv::pmsg {
namespace {

// A platform constant and the head field that holds its string.
struct Field {
    int constant;
    // Byte position in the head of the 32-bit word that receives the string's offset; find()
    // leaves it 0 in its key because the comparison looks at the constant alone.
    std::size_t offset;
};

// Not const: the entries are listed by name, while the values of the LC_ constants are the
// platform's, so the table is sorted in place before the first binary search.
Field categories[] = {
    {LC_COLLATE, offsetof(pv_pmsg_locale_info_t, lc_collate)},
    {LC_CTYPE, offsetof(pv_pmsg_locale_info_t, lc_ctype)},
    {LC_MESSAGES, offsetof(pv_pmsg_locale_info_t, lc_messages)},
    {LC_MONETARY, offsetof(pv_pmsg_locale_info_t, lc_monetary)},
    {LC_NUMERIC, offsetof(pv_pmsg_locale_info_t, lc_numeric)},
    {LC_TIME, offsetof(pv_pmsg_locale_info_t, lc_time)},
};
Field items[] = {
    {RADIXCHAR, offsetof(pv_pmsg_locale_info_t, nl_radixchar)},
};
constexpr std::size_t kCategories = sizeof categories / sizeof categories[0];
constexpr std::size_t kItems = sizeof items / sizeof items[0];

// Lookups may come from several threads at once; this makes the sort finish before any of them
// searches.
pthread_once_t tables_once = PTHREAD_ONCE_INIT;

// Two comparisons instead of x - y, which could overflow for int constants far apart.
int compare_fields(const void *a, const void *b) {
    int x = static_cast<const Field *>(a)->constant;
    int y = static_cast<const Field *>(b)->constant;
    return (x > y) - (x < y);
}

void sort_tables() {
    std::qsort(categories, kCategories, sizeof(Field), compare_fields);
    std::qsort(items, kItems, sizeof(Field), compare_fields);
}

// A binary search in an unsorted table could miss entries that are there, and find() has no way to
// report that, so a failed once call ends the process.
void init_tables() {
    if (pthread_once(&tables_once, sort_tables) != 0) {
        std::fputs("pv_pmsg: pthread_once failed in the locale information tables\n", stderr);
        std::abort();
    }
}

// Null for a constant that is not in the table; the callers turn that into 10 for categories and
// 12 for items.
const Field *find(const Field *table, std::size_t n, int constant) {
    init_tables();
    Field key{constant, 0};
    return static_cast<const Field *>(std::bsearch(&key, table, n, sizeof(Field), compare_fields));
}

bool empty(const char *s) { return s == nullptr || *s == '\0'; }

// Adds length plus NUL for each string, so "C" and "en_US" give 2 + 6 = 8. It stops at the first
// null or empty string and leaves its index in bad.
std::uint64_t string_sizes(char *const *strings, int count, int &bad) {
    std::uint64_t sum = 0;
    for (bad = 0; bad < count; ++bad) {
        if (empty(strings[bad])) return sum;
        sum += std::strlen(strings[bad]) + 1;
    }
    // After a full pass bad equals count, which would read as a failing index; -1 means none.
    bad = -1;
    return sum;
}

// Copies entries into the block behind the head, each string's offset into
// its field; count becomes the number written.
int write_entries(const Field *table, std::size_t table_size, int bad_constant, int bad_value,
                  int n, const int *constants, char *const *strings, std::uint8_t *blk,
                  std::uint32_t size, std::uint32_t &pos, int &count) {
    // count is the caller's output, so an early return leaves it at the index of the failing
    // entry.
    for (count = 0; count < n; ++count) {
        const Field *f = find(table, table_size, constants[count]);
        if (f == nullptr) return bad_constant;
        const char *s = strings[count];
        if (empty(s)) return bad_value;
        std::size_t len = std::strlen(s) + 1;
        // pos starts at 36 and grows only by lengths that fit, and the caller has checked size >=
        // 36, so the subtraction cannot wrap.
        if (len > size - pos) return 14;
        std::memcpy(blk + pos, s, len);
        // If a constant is given twice, both strings are stored and the field names the later one.
        store32(blk + f->offset, pos);
        pos += static_cast<std::uint32_t>(len);
    }
    return 0;
}

// The string a field names, if the block holds it whole within the bytes
// the caller has: the block's length word is the sender's claim.
int lookup(const pv_pmsg_locale_info_t *block, std::uint32_t available, const Field *f,
           const char **out) {
    // The whole head must be held before any of its words is read.
    if (f == nullptr || block == nullptr || available < sizeof(pv_pmsg_locale_info_t)) return -1;
    const auto *blk = reinterpret_cast<const std::uint8_t *>(block);
    std::uint32_t length = std::min(load32(blk), available);
    std::uint32_t off = load32(blk + f->offset);
    // An offset below 36 would point into the head. An absent field, all ones, fails the second
    // test, which also keeps length - off above zero.
    if (off < sizeof(pv_pmsg_locale_info_t) || off >= length) return -1;
    if (std::memchr(blk + off, 0, length - off) == nullptr) return -1;
    *out = reinterpret_cast<const char *>(blk + off);
    return 0;
}

}  // namespace
}  // namespace pv::pmsg

using namespace pv::pmsg;

extern "C" {

// The constants are ignored here, so an unknown one passes sizing and is refused by the build with
// 10 or 12.
int pv_pmsg_size_protocol_locale_info_1(int *category_count, const int *,
                                        char *const *category_names, int *item_count, const int *,
                                        char *const *item_values, pv_pmsg_len_t *size) {
    int bad;
    std::uint64_t sum = sizeof(pv_pmsg_locale_info_t);
    sum += string_sizes(category_names, *category_count, bad);
    if (bad >= 0) {
        *category_count = bad;
        *item_count = 0;
        return 11;
    }
    sum += string_sizes(item_values, *item_count, bad);
    if (bad >= 0) {
        *item_count = bad;
        return 13;
    }
    // Six names "C" and the radix character "." take 36 + 12 + 2 = 50, rounded to 56.
    sum = round8(sum);
    if (sum > 0xFFFFFFFFu) return 14;
    *size = static_cast<pv_pmsg_len_t>(sum);
    return 0;
}

int pv_pmsg_build_protocol_locale_info_1(int *category_count, const int *categories,
                                         char *const *category_names, int *item_count,
                                         const int *items, char *const *item_values,
                                         pv_pmsg_locale_info_t *block, pv_pmsg_len_t block_size) {
    // The counts come in as the lengths of the lists, so they are saved before being reset as
    // outputs.
    int n_categories = *category_count;
    int n_items = *item_count;
    *category_count = 0;
    *item_count = 0;
    if (block_size < sizeof(pv_pmsg_locale_info_t)) return 14;
    auto *blk = reinterpret_cast<std::uint8_t *>(block);
    // Nothing of what the caller's memory held goes on the wire: the spare
    // bytes are zero and a category or item not given reads as absent.
    std::memset(blk, 0, sizeof(pv_pmsg_locale_info_t));
    for (std::size_t off = offsetof(pv_pmsg_locale_info_t, lc_collate);
         off < sizeof(pv_pmsg_locale_info_t); off += 4)
        store32(blk + off, kAbsent);
    std::uint32_t pos = sizeof(pv_pmsg_locale_info_t);
    // The parameters categories and items hide the tables of the same names, hence the qualified
    // names. Items continue at the pos where the categories ended.
    int rc = write_entries(pv::pmsg::categories, kCategories, 10, 11, n_categories, categories,
                           category_names, blk, block_size, pos, *category_count);
    if (rc == 0)
        rc = write_entries(pv::pmsg::items, kItems, 12, 13, n_items, items, item_values, blk,
                           block_size, pos, *item_count);
    // The length word is still 0 here, so lookup() finds nothing in a block whose build failed.
    if (rc != 0) return rc;
    // Clears everything up to block_size, which is also the length recorded, even if the block is
    // larger than the strings need.
    std::memset(blk + pos, 0, block_size - pos);
    block->locale_info_length = block_size;
    block->locale_info_version = 0;
    return 0;
}

int pv_pmsg_get_locale_1(const pv_pmsg_locale_info_t *block, pv_pmsg_len_t available, int category,
                         const char **name) {
    // An unknown category gives a null field, which lookup() refuses, so it ends in the same code
    // as an absent one.
    const Field *f = find(pv::pmsg::categories, kCategories, category);
    return lookup(block, available, f, name) == 0 ? 0 : 10;
}

int pv_pmsg_get_langinfo_1(const pv_pmsg_locale_info_t *block, pv_pmsg_len_t available, int item,
                           const char **value) {
    // On success the value points into the block and is valid only as long as the block is.
    return lookup(block, available, find(pv::pmsg::items, kItems, item), value) == 0 ? 0 : 12;
}

}  // extern "C"
