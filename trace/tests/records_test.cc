// The record functions: each record's layout and length, what is dropped
// when a record does not fit, and the return codes.
#include <cstdarg>
#include <cstring>
#include <functional>
#include <tuple>
#include <utility>

#include "trace_test.h"

namespace trtest {
namespace {

class Records : public TraceTest {
  protected:
    // The newest record, after checking the head fields every record has.
    Rec newest(std::uint16_t type, std::uint32_t trace_id) {
        // The file is opened anew here because the tests call this after a write and need to see
        // that write.
        File f(path_);
        Rec r = f.newest();
        EXPECT_EQ(r.type, type);
        // The component is four bytes at offset 12 with no null byte after it, so the length is
        // given explicitly.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.data() + r.offset + 12), 4), "TEST");
        EXPECT_EQ(f.u32(r.offset + 16), own_tid());
        EXPECT_EQ(f.u32(r.offset + 28), trace_id);
        return r;
    }
    // Read before and after a call, this tells whether the call wrote a record: an unchanged value
    // means that nothing was added.
    std::uint32_t next_record() { return File(path_).header().next_record; }
};

TEST_F(Records, EachTypeHasItsLayout) {
    open_trace();
    struct Case {
        const char *what;
        // A closure hides the different argument lists of the record functions, so one loop can
        // run them all.
        std::function<int()> write;
        std::uint16_t type;
        // Functions that take no trace id, such as tr_record_string_1, store 0xffffffff here.
        std::uint32_t trace_id;
        // The whole record: the 32-byte head, the body and the padding up to a multiple of 4.
        std::uint32_t length;
        std::vector<unsigned char> body;  // the bytes from offset 32
    };
    // Builds an expected body from 32-bit words in the machine's own byte order, then the tail.
    // Null bytes inside the tail are kept because it is copied by its size.
    auto bytes = [](std::initializer_list<std::uint32_t> words, const std::string &tail = "") {
        std::vector<unsigned char> b;
        for (std::uint32_t w : words) {
            unsigned char c[4];
            std::memcpy(c, &w, 4);
            b.insert(b.end(), c, c + 4);
        }
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    // Appends 64-bit values right behind the count word, at offset 36. The record format does not
    // align them to 8 bytes.
    auto with64 = [](std::vector<unsigned char> b, std::initializer_list<std::uint64_t> values) {
        for (std::uint64_t v : values) {
            unsigned char c[8];
            std::memcpy(c, &v, 8);
            b.insert(b.end(), c, c + 8);
        }
        return b;
    };
    const std::string nul(1, '\0');
    // As an example, "ab" and "cde" with their null bytes take 3 + 4 = 7 bytes. Head 32, count 4,
    // length 4 and text 7 make 47, which rounds up to 48. Two 64-bit values need no padding: 32 +
    // 4 + 16 = 52.
    const Case cases[] = {
        {"id", [] { return tr_record_id_1("TEST", 3); }, kId, 3, 32, {}},
        {"strings", [] { return tr_record_strings_1("TEST", 5, 2, "ab", "cde"); }, kStrings, 5, 48,
         bytes({2, 7}, "ab" + nul + "cde" + nul)},
        {"one string", [] { return tr_record_string_1("TEST", "hello"); }, kStrings, 0xffffffff, 48,
         bytes({1, 6}, "hello" + nul)},
        {"formatted", [] { return tr_record_fmt_string_1("TEST", 6, "x=%d %s", 42, "y"); },
         kStrings, 6, 48, bytes({1, 7}, "x=42 y" + nul)},
        {"printf", [] { return tr_record_printf_1("TEST", "%05d", 7); }, kStrings, 0xffffffff, 48,
         bytes({1, 6}, "00007" + nul)},
        {"data", [] { return tr_record_data_1("TEST", 8, 2, "abc", 3, "12345", 5); }, kData, 8, 56,
         bytes({2, 3}, "abc")},
        {"values 32", [] { return tr_record_values_32_1("TEST", 9, 3, 1u, 2u, 0xffffffffu); },
         kValues32, 9, 48, bytes({3, 1, 2, 0xffffffff})},
        {"values 64",
         [] {
             // Variable arguments are not widened to the type that the callee reads, so each value
             // must already have 64 bits. A plain 5 would be passed as an int.
             return tr_record_values_64_1("TEST", 10, 2, pv_uint64_t{0x1122334455667788},
                                          pv_uint64_t{5});
         },
         kValues64, 10, 52, with64(bytes({2}), {0x1122334455667788, 5})},
        {"int32", [] { return tr_record_int32_1("TEST", 11, -5); }, kValues32, 11, 40,
         bytes({1, 0xfffffffb})},
        {"uint32", [] { return tr_record_uint32_1("TEST", 12, 7); }, kValues32, 12, 40,
         bytes({1, 7})},
        {"int32 pair", [] { return tr_record_int32_2_1("TEST", 13, -1, 2); }, kValues32, 13, 44,
         bytes({2, 0xffffffff, 2})},
        {"uint32 pair", [] { return tr_record_uint32_2_1("TEST", 14, 3, 4); }, kValues32, 14, 44,
         bytes({2, 3, 4})},
        {"int64", [] { return tr_record_int64_1("TEST", 15, -2); }, kValues64, 15, 44,
         with64(bytes({1}), {0xfffffffffffffffe})},
        {"uint64", [] { return tr_record_uint64_1("TEST", 16, 1ull << 40); }, kValues64, 16, 44,
         with64(bytes({1}), {1ull << 40})},
        {"int64 pair", [] { return tr_record_int64_2_1("TEST", 17, -1, 1); }, kValues64, 17, 52,
         with64(bytes({2}), {0xffffffffffffffff, 1})},
        {"uint64 pair", [] { return tr_record_uint64_2_1("TEST", 18, 8, 9); }, kValues64, 18, 52,
         with64(bytes({2}), {8, 9})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A failed write has to end the test here, because the newest record would then still be
        // that of the case before.
        ASSERT_EQ(c.write(), 0);
        Rec r = newest(c.type, c.trace_id);
        EXPECT_EQ(r.length, c.length);
        File f(path_);
        // Compares as many bytes as the case lists and leaves the padding out. For the data case
        // this covers the first block alone; the second is checked after the loop.
        std::vector<unsigned char> body(f.data() + r.offset + 32,
                                        f.data() + r.offset + 32 + c.body.size());
        EXPECT_EQ(body, c.body);
    }
    // The data blocks: a length, the bytes, and padding that is not written.
    File f(path_);
    std::vector<Rec> all = f.records();
    // Index 5 is the place of the data case in the table, counted from 0, with records oldest
    // first. A row added above it moves the index, which the type check below catches.
    Rec data = all[5];
    ASSERT_EQ(data.type, kData);
    // Block 1 has its length at 36 and its bytes at 40 to 42, so 43 is padding. Block 2 has its
    // length at 44, its bytes at 48 to 52 and padding up to 56. A byte that was not written is
    // expected to hold its own file offset modulo 256.
    EXPECT_EQ(f.data()[data.offset + 43], (data.offset + 43) % 256);
    EXPECT_EQ(f.u32(data.offset + 44), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.data() + data.offset + 48), 5), "12345");
    for (std::uint32_t k = 53; k < 56; ++k)
        EXPECT_EQ(f.data()[data.offset + k], (data.offset + k) % 256);
}

// A variable argument list has its length fixed at compile time, so the index pack is expanded
// into the arguments 0, 1, 2 and so on. Value k is therefore k, which makes the last value kept
// easy to recognise.
template <std::size_t... I>
int values32(std::index_sequence<I...>) {
    return tr_record_values_32_1("TEST", 1, sizeof...(I), static_cast<pv_uint32_t>(I)...);
}

// The same expansion for 64-bit values. The cast gives each argument the full width that the
// record function reads.
template <std::size_t... I>
int values64(std::index_sequence<I...>) {
    return tr_record_values_64_1("TEST", 1, sizeof...(I), static_cast<pv_uint64_t>(I)...);
}

TEST_F(Records, WhatDoesNotFitIsDropped) {
    open_trace(4096);  // the largest record is 2004 bytes

    // Head and count take 36 bytes, which leaves 2004 - 36 = 1968 bytes, or 492 values of 4 bytes.
    // The count in the record is the number kept, not the 600 asked for, and the last value kept
    // is 491.
    ASSERT_EQ(values32(std::make_index_sequence<600>()), 0);
    File f(path_);
    Rec r = f.newest();
    EXPECT_EQ(r.length, 2004u);
    EXPECT_EQ(f.u32(r.offset + 32), 492u);
    EXPECT_EQ(f.u32(r.offset + 36 + 4 * 491), 491u);

    // The same 1968 bytes hold 246 values of 8 bytes, so the last one kept has index 245.
    ASSERT_EQ(values64(std::make_index_sequence<300>()), 0);
    f = File(path_);
    r = f.newest();
    EXPECT_EQ(r.length, 2008u) << "2004 and the 4 bytes left behind it";
    EXPECT_EQ(f.u32(r.offset + 32), 246u);
    EXPECT_EQ(f.u64(r.offset + 36 + 8 * 245), 245u);

    // The strings share one length word. One string needs 40 + 1001 = 1041 bytes, rounded up to
    // 1044; two would need 40 + 2002 = 2042, above 2004. The second and third are dropped whole,
    // not cut.
    std::string k(1000, 'k');
    ASSERT_EQ(tr_record_strings_1("TEST", 1, 3, k.c_str(), k.c_str(), k.c_str()), 0);
    f = File(path_);
    r = f.newest();
    EXPECT_EQ(r.length, 1044u);
    EXPECT_EQ(f.u32(r.offset + 32), 1u);
    EXPECT_EQ(f.u32(r.offset + 36), 1001u);

    // Formatted text has a limit of its own, below that of the record: 1023 characters and a null
    // byte. The record is then 40 + 1024 = 1064 bytes long, and the text is cut instead of
    // dropped.
    std::string long_text(2000, 'x');
    ASSERT_EQ(tr_record_fmt_string_1("TEST", 1, "%s", long_text.c_str()), 0);
    f = File(path_);
    r = f.newest();
    EXPECT_EQ(r.length, 1064u);
    EXPECT_EQ(f.u32(r.offset + 36), 1024u);
    EXPECT_EQ(f.str(r.offset + 40), std::string(1023, 'x'));

    // The first block takes 36 + 4 + 1500 = 1540 bytes. The second would need 1004 more, which
    // passes 2004, so it is left out and the count becomes 1.
    std::vector<char> a(1500, 'a'), b(1000, 'b');
    ASSERT_EQ(tr_record_data_1("TEST", 1, 2, a.data(), 1500, b.data(), 1000), 0);
    f = File(path_);
    r = f.newest();
    EXPECT_EQ(r.length, 1540u);
    EXPECT_EQ(f.u32(r.offset + 32), 1u);

    // A count of 0 is accepted for data, although tr_record_strings_1 refuses it. The record is
    // then the head and the count word, 36 bytes. A negative count is accepted too and stored as
    // its 32-bit pattern.
    ASSERT_EQ(tr_record_data_1("TEST", 1, 0), 0);
    f = File(path_);
    r = f.newest();
    EXPECT_EQ(r.length, 36u);
    EXPECT_EQ(f.u32(r.offset + 32), 0u);
    ASSERT_EQ(tr_record_data_1("TEST", 1, -3), 0);
    f = File(path_);
    EXPECT_EQ(f.u32(f.newest().offset + 32), static_cast<std::uint32_t>(-3));
}

// The comma expression throws the index away and yields "a", so the pack gives as many equal
// strings as it has indexes.
template <std::size_t... I>
int strings(std::index_sequence<I...>) {
    return tr_record_strings_1("TEST", 1, sizeof...(I), ((void)I, "a")...);
}

// Each index adds one pair of pointer and length. tuple_cat joins the pairs into one flat tuple,
// and apply spreads it into the alternating arguments that tr_record_data_1 takes.
template <std::size_t... I>
int blocks(const char *block, std::index_sequence<I...>) {
    auto pairs = std::tuple_cat(((void)I, std::make_tuple(block, 1))...);
    return std::apply([](auto... a) { return tr_record_data_1("TEST", 1, sizeof...(I), a...); },
                      pairs);
}

// Formats the compiler does not check, as a caller's variable would be.
int fmt_unchecked(const char *component, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // The list goes on through the va_list form of the record function, so the cases built on this
    // helper test that form. The trace id is fixed at 1.
    int rc = tr_record_vfmt_string_1(component, 1, format, args);
    va_end(args);
    return rc;
}

// The counterpart without a trace id. It hands the list to tr_record_vprintf_1.
int printf_unchecked(const char *component, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int rc = tr_record_vprintf_1(component, format, args);
    va_end(args);
    return rc;
}

// Every argument error, once with no file open and once with one.
TEST_F(Records, ArgumentErrorsWriteNothing) {
    // Four bytes are enough even for the case that gives the length 0x100001, which is 1 MiB + 1:
    // that call has to return before it copies from the block.
    char block[4] = {};
    struct Case {
        const char *what;
        std::function<int()> write;
        int closed;  // code with no file open
        int open;    // code with a file open
    };
    // The two codes differ just for the data cases with a null block or a bad length: these give 0
    // while no file is open and 30 or 31 once one is. The other errors, such as a missing
    // component or a bad count, are reported either way.
    const Case cases[] = {
        {"id, no component", [] { return tr_record_id_1(nullptr, 1); }, 2, 2},
        {"id, empty component", [] { return tr_record_id_1("", 1); }, 2, 2},
        {"strings, no component", [] { return tr_record_strings_1(nullptr, 1, 1, "a"); }, 2, 2},
        {"strings, 0", [] { return tr_record_strings_1("TEST", 1, 0); }, 34, 34},
        {"strings, 33", [] { return strings(std::make_index_sequence<33>()); }, 34, 34},
        {"strings, a null one",
         [] { return tr_record_strings_1("TEST", 1, 2, "a", static_cast<char *>(nullptr)); }, 27,
         27},
        {"strings, an empty one", [] { return tr_record_strings_1("TEST", 1, 2, "", "a"); }, 27,
         27},
        {"string, null", [] { return tr_record_string_1("TEST", nullptr); }, 27, 27},
        {"string, no component", [] { return tr_record_string_1(nullptr, "a"); }, 2, 2},
        {"format, null", [] { return fmt_unchecked("TEST", nullptr); }, 33, 33},
        {"format, empty", [] { return fmt_unchecked("TEST", ""); }, 33, 33},
        {"printf, empty", [] { return printf_unchecked("TEST", ""); }, 33, 33},
        {"printf, no component", [] { return tr_record_printf_1(nullptr, "x"); }, 2, 2},
        {"data, 17 blocks", [&] { return blocks(block, std::make_index_sequence<17>()); }, 29, 29},
        {"data, null block",
         [&] { return tr_record_data_1("TEST", 1, 2, block, 1, static_cast<void *>(nullptr), 1); },
         0, 30},
        {"data, length 0", [&] { return tr_record_data_1("TEST", 1, 1, block, 0); }, 0, 31},
        {"data, length above 1 MiB",
         [&] { return tr_record_data_1("TEST", 1, 1, block, 0x100001); }, 0, 31},
        {"values, no component", [] { return tr_record_values_32_1("", 1, 1, 1u); }, 2, 2},
        {"int64, no component", [] { return tr_record_int64_1(nullptr, 1, 1); }, 2, 2},
        {"error, no component", [] { return tr_record_error_1(nullptr, 1, "r", 1, "f", nullptr); },
         2, 2},
    };
    // The buffer is a temporary that lives until the call has returned. The name written to it is
    // not needed.
    ASSERT_EQ(tr_get_filename_1(std::vector<char>(4096).data()), 0);  // initialised, no file
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.write(), c.closed);
    }
    open_trace();
    // A marker error, set after the file is open. The last check finds it unchanged, so the
    // refused calls report through their return code and not through the thread's error.
    cu_set_error_1(99, nullptr, "x.cat", 1, 1, "kept\n");
    std::uint32_t next = next_record();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.write(), c.open);
        EXPECT_EQ(next_record(), next);
    }
    EXPECT_EQ(current_error().id, 99) << "the thread's error is left alone";
}

TEST_F(Records, ErrorRecordsCopyTheErrorAndItsStrings) {
    open_trace();
    const char *text = "%1$s has %2$d in %3$s\n";
    // The call returns the id it was given, 42. The text uses numbered arguments, and the three
    // that follow it are a string, an int and a string.
    ASSERT_EQ(cu_set_error_1(42, "FFDCID", "cat.cat", 3, 7, text, "alpha", 5, "beta"), 42);
    ASSERT_EQ(tr_record_error_1("TEST", 11, "routine", 99, "file.c", nullptr), 0);
    EXPECT_EQ(current_error().id, 42);

    Rec r = newest(kError, 11);
    File f(path_);
    std::uint32_t o = r.offset;
    // The sum of the string sizes with their null bytes, in the order in which they are stored:
    // routine, file, the FFDC id, catalog, text, "alpha" and "beta".
    std::uint32_t strings =
        8 + 7 + 7 + 8 + static_cast<std::uint32_t>(std::strlen(text)) + 1 + 6 + 5;
    // There are 72 fixed bytes, then 12 per argument for a type word and two value words, then the
    // strings. Adding 3 and clearing the two low bits rounds the sum up to a multiple of 4.
    EXPECT_EQ(r.length, (72 + 3 * 12 + strings + 3) & ~3u);
    EXPECT_EQ(f.u32(o + 32), 42u);
    EXPECT_EQ(f.u32(o + 36), 99u);
    // Offsets count from the start of the record. The strings begin at 72 + 3 * 12 = 108 and
    // follow each other without padding: 108 + 8 = 116, 116 + 7 = 123, 123 + 7 = 130 and 130 + 8 =
    // 138.
    EXPECT_EQ(f.u32(o + 40), 108u);
    EXPECT_EQ(f.str(o + 108), "routine");
    EXPECT_EQ(f.u32(o + 44), 116u);
    EXPECT_EQ(f.str(o + 116), "file.c");
    EXPECT_EQ(f.u32(o + 48), 123u);
    EXPECT_EQ(f.str(o + 123), "FFDCID");
    EXPECT_EQ(f.u32(o + 52), 3u);
    EXPECT_EQ(f.u32(o + 56), 7u);
    EXPECT_EQ(f.u32(o + 60), 130u);
    EXPECT_EQ(f.str(o + 130), "cat.cat");
    EXPECT_EQ(f.u32(o + 64), 138u);
    EXPECT_EQ(f.str(o + 138), text);
    EXPECT_EQ(f.u32(o + 68), 3u);
    std::uint32_t alpha = 138 + static_cast<std::uint32_t>(std::strlen(text)) + 1;
    // Argument 1: a string, its offset in the first value word, the second
    // word not written.
    EXPECT_EQ(f.u32(o + 72), 5u);
    EXPECT_EQ(f.u32(o + 76), alpha);
    for (std::uint32_t k = 80; k < 84; ++k) EXPECT_EQ(f.data()[o + k], (o + k) % 256);
    EXPECT_EQ(f.str(o + alpha), "alpha");
    // Argument 2: an int, its value bytes as they are.
    EXPECT_EQ(f.u32(o + 84), 0u);
    // This 5 is the value of the int argument. The 5 at offsets 72 and 96 is the type of a string
    // argument.
    EXPECT_EQ(f.u32(o + 88), 5u);
    EXPECT_EQ(f.u32(o + 96), 5u);
    EXPECT_EQ(f.u32(o + 100), alpha + 6);
    EXPECT_EQ(f.str(o + alpha + 6), "beta");
}

TEST_F(Records, ErrorRecordsTakeTheGivenOrTheCurrentError) {
    open_trace();
    cu_error_t *pkg = nullptr;
    ASSERT_EQ(cu_pkg_error_1(&pkg, 77, nullptr, nullptr, 1, 2, "plain\n"), 77);
    // With a pointer to an existing error, that error is recorded and not the thread's, hence the
    // id 77 below.
    ASSERT_EQ(tr_record_error_1("TEST", 1, nullptr, 5, nullptr, &pkg), 0);
    File f(path_);
    Rec r = f.newest();
    EXPECT_EQ(f.u32(r.offset + 32), 77u);
    // The routine, file, FFDC id and catalog were given as null. An offset of 0 marks an absent
    // string; it cannot be a real one, as the record's head lies there.
    for (std::uint32_t field : {40u, 44u, 48u, 60u}) EXPECT_EQ(f.u32(r.offset + field), 0u);
    EXPECT_EQ(f.str(r.offset + f.u32(r.offset + 64)), "plain\n");
    // There are no arguments, so the text follows the 72 fixed bytes directly. "plain\n" with its
    // null byte takes 7 bytes, padded to 8.
    EXPECT_EQ(r.length, 72u + 8u);
    cu_rel_error_1(pkg);

    // A pointer to null receives the current error.
    cu_set_error_1(55, nullptr, "c.cat", 1, 1, "current\n");
    cu_error_t *got = nullptr;
    ASSERT_EQ(tr_record_error_1("TEST", 1, "r", 1, "f", &got), 0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->cu_error_id, 55);
    // The error handed back through the pointer belongs to the caller, who has to release it.
    cu_rel_error_1(got);
    EXPECT_EQ(File(path_).u32(File(path_).newest().offset + 32), 55u);

    // No error: nothing is written.
    cu_set_no_error_1();
    std::uint32_t next = next_record();
    ASSERT_EQ(tr_record_error_1("TEST", 1, "r", 1, "f", nullptr), 0);
    EXPECT_EQ(next_record(), next);
}

TEST_F(Records, NothingIsWrittenWithoutAFile) {
    std::vector<char> name(4096);
    ASSERT_EQ(tr_get_filename_1(name.data()), 0);
    EXPECT_EQ(tr_record_id_1("TEST", 1), 0);
    EXPECT_EQ(tr_record_fmt_string_1("TEST", 1, "%d", 1), 0);
    // An error is set so that the next call has something to record. Without a file it still
    // returns 0 and leaves that error in place.
    cu_set_error_1(3, nullptr, "c.cat", 1, 1, "x\n");
    EXPECT_EQ(tr_record_error_1("TEST", 1, "r", 1, "f", nullptr), 0);
    EXPECT_EQ(current_error().id, 3);
}

}  // namespace
}  // namespace trtest
