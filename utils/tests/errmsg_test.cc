/*
 * Checks how error records, format strings and typed values become message text. Small builders
 * make tagged arguments, and the wrappers render, values_text and record_text make one library
 * call each, check that the returned pointer equals the one stored through the out parameter, copy
 * the text and release it, so that tests compare plain strings. Several tests change process
 * state, namely the locale, TZ, NLSPATH and the allocation failure counter, and the counter must
 * be back at 0 before other code allocates. The tests that call cu_assume_utf8_1 do so in a
 * death-test child, so its effect ends with that process.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <pv/cu.h>

#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "locale_support.h"
#include "mem.h"

namespace {

using namespace pv::cu;
using namespace pv::cu::test;

// The text expected when no message can be built: bad parameters, no memory for the buffer, or a
// record without catalog and default text. It is compared by content, and releasing it is allowed.
const char kFallback[] = "XXXX-YYY Cannot generate error message because of internal failure.\n";

// The tag and the union member must agree, because the formatter checks the tag against the
// conversion: an int argument satisfies %d, but %ld with the same argument is left unformatted.
cu_error_arg_t arg_int(int v) {
    cu_error_arg_t a{};
    a.cu_arg_type = CU_ERROR_ARG_INT;
    a.cu_arg_value.cu_arg_int = v;
    return a;
}
cu_error_arg_t arg_long(long v) {
    cu_error_arg_t a{};
    a.cu_arg_type = CU_ERROR_ARG_LONG;
    a.cu_arg_value.cu_arg_long = v;
    return a;
}
// Also the argument type of %t, which takes microseconds since the epoch as a long long.
cu_error_arg_t arg_ll(long long v) {
    cu_error_arg_t a{};
    a.cu_arg_type = CU_ERROR_ARG_LONG_LONG;
    a.cu_arg_value.cu_arg_long_long = v;
    return a;
}
cu_error_arg_t arg_double(double v) {
    cu_error_arg_t a{};
    a.cu_arg_type = CU_ERROR_ARG_DOUBLE;
    a.cu_arg_value.cu_arg_double = v;
    return a;
}
// Only the pointer is stored, so the string must outlive the call that formats it. A null pointer
// is allowed and renders as "(null)".
cu_error_arg_t arg_str(const char *s) {
    cu_error_arg_t a{};
    a.cu_arg_type = CU_ERROR_ARG_CHAR_STR;
    a.cu_arg_value.cu_arg_char_str = const_cast<char *>(s);
    return a;
}
// An argument whose tag matches no conversion. Even %d stays unformatted with it.
cu_error_arg_t arg_reserved() {
    cu_error_arg_t a{};
    a.cu_arg_type = CU_ERROR_ARG_RESERVED;
    return a;
}

// An empty argument list is passed as a null array with count 0, which is valid input; a null
// array with a count of 1 is not and gives the fallback text.
std::string render(const char *format, std::vector<cu_error_arg_t> args) {
    char *out = nullptr;
    char *text = cu_fmt_errmsg_1(format, args.empty() ? nullptr : args.data(),
                                 static_cast<int>(args.size()), &out);
    EXPECT_EQ(text, out);
    // The copy has to be made before the release, since the text may no longer be read afterwards.
    std::string s = text;
    cu_rel_errmsg_1(text);
    return s;
}

struct RenderCase {
    const char *format;
    std::vector<cu_error_arg_t> args;
    std::string expected;
};

TEST(Render, ConversionsWithTheirArguments) {
    // A '*' takes its width or precision from the arguments before the value: "%*d" with 5 and 42
    // gives 42 in five columns. A negative width means left-justified, and a negative precision
    // means none. In "%2$*1$d|%3$-*1$.*4$s|" argument 1 is the width 6 of both fields, and
    // argument 4 cuts "abcdef" to "ab" before it is padded. %hd keeps the low 16 bits, so 65537
    // shows as 1.
    const RenderCase cases[] = {
        {"%1$s has %2$d items.\n", {arg_str("disk"), arg_int(3)}, "disk has 3 items.\n"},
        {"%2$d items in %1$s.\n", {arg_str("disk"), arg_int(3)}, "3 items in disk.\n"},
        {"%s and %s", {arg_str("a"), arg_str("b")}, "a and b"},
        {"%1$s %1$.3s", {arg_str("abcdef")}, "abcdef abc"},
        {"%*d", {arg_int(5), arg_int(42)}, "   42"},
        {"[%*s]", {arg_int(-4), arg_str("ab")}, "[ab  ]"},
        {"%.*f", {arg_int(2), arg_double(3.14159)}, "3.14"},
        {"%.*s|", {arg_int(-1), arg_str("whole")}, "whole|"},
        {"%2$*1$d|%3$-*1$.*4$s|",
         {arg_int(6), arg_int(42), arg_str("abcdef"), arg_int(2)},
         "    42|ab    |"},
        {"%ld %lld %x %X %o %c %5.1e %g",
         {arg_long(-7), arg_ll(1LL << 40), arg_int(255), arg_int(255), arg_int(8), arg_int('A'),
          arg_double(12345.0), arg_double(0.5)},
         "-7 1099511627776 ff FF 10 A 1.2e+04 0.5"},
        {"%hd %+d %05d %-3d|",
         {arg_int(65537), arg_int(4), arg_int(-42), arg_int(1)},
         "1 +4 -0042 1  |"},
        {"%s", {arg_str(nullptr)}, "(null)"},
        {"no conversions", {}, "no conversions"},
        {"100%% done", {}, "100% done"},
        {"%1$d%%%1$d", {arg_int(5)}, "5%5"},
    };
    for (const RenderCase &c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(render(c.format, c.args), c.expected);
    }
}

// A failing check stops the text: the conversion and everything after it
// stand as they are.
TEST(Render, FailingCheckKeepsTheRestOfTheFormat) {
    // The reasons a conversion is refused: the argument's type differs, the argument does not
    // exist (position 0 included), numbered and sequential arguments are mixed, the conversion is
    // one not supported here such as %n, %Lf, %S or %lc, or the width does not fit an int. Text
    // before the refused conversion is already formatted: "%d %t" with the ints 7 and 1 gives "7
    // %t".
    const RenderCase cases[] = {
        {"value %ld end", {arg_int(1)}, "value %ld end"},
        {"%d %s left", {arg_int(1)}, "1 %s left"},
        {"%1$d %d", {arg_int(1), arg_int(2)}, "1 %d"},
        {"%d %1$d", {arg_int(1)}, "1 %1$d"},
        {"%2$d", {arg_int(1)}, "%2$d"},
        {"%0$d", {arg_int(1)}, "%0$d"},
        {"%*d", {arg_str("x"), arg_int(1)}, "%*d"},
        {"%1$*d", {arg_int(1), arg_int(2)}, "%1$*d"},
        {"a%nb %d", {arg_int(1)}, "a%nb %d"},
        {"%Lf", {arg_double(1.0)}, "%Lf"},
        {"%S", {arg_str("x")}, "%S"},
        {"%lc", {arg_int('a')}, "%lc"},
        {"%d", {arg_reserved()}, "%d"},
        {"50%", {}, "50%"},
        {"%d %t", {arg_int(7), arg_int(1)}, "7 %t"},
        {"%99999999999d", {arg_int(1)}, "%99999999999d"},
    };
    for (const RenderCase &c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(render(c.format, c.args), c.expected);
    }
}

// The limit counts the whole text and not a single field: "ab" leaves 8189 bytes for the string
// after it. In the last case 8190 bytes are taken, so only the 4 of 42 fits and " tail" is
// dropped.
TEST(Render, TextIsCutAt8191Bytes) {
    std::string longer(10000, 'x');
    EXPECT_EQ(render(longer.c_str(), {}), std::string(8191, 'x'));
    EXPECT_EQ(render("ab%s", {arg_str(longer.c_str())}), "ab" + std::string(8189, 'x'));
    std::string exact(8191, 'y');
    EXPECT_EQ(render(exact.c_str(), {}), exact);
    // A field that does not fit keeps what fits; nothing follows it.
    EXPECT_EQ(render((std::string(8190, 'z') + "%d tail").c_str(), {arg_int(42)}),
              std::string(8190, 'z') + "4");
}

// The expected text is the first 8191 bytes of what the full output would be. For "%2000000000d"
// these all lie in the padding, so 42 never appears, while left-justified it comes first. INT_MIN
// counts as a huge left-justified width although its negation does not fit an int. A width of 8241
// for 100 characters needs 8141 spaces, which leaves room for 50 of them. A precision on a string
// is only a maximum, so "abc" is not padded.
TEST(Render, AbsurdWidthsGiveWhatPrintfWouldShow) {
    EXPECT_EQ(render("%2000000000d", {arg_int(42)}), std::string(8191, ' '));
    EXPECT_EQ(render("%-*d|", {arg_int(2000000000), arg_int(42)}), "42" + std::string(8189, ' '));
    EXPECT_EQ(render("%*d|", {arg_int(INT_MIN), arg_int(42)}), "42" + std::string(8189, ' '));
    std::string tail(100, 'q');
    EXPECT_EQ(render("%*s", {arg_int(8191 + 50), arg_str(tail.c_str())}),
              std::string(8141, ' ') + std::string(50, 'q'));
    EXPECT_EQ(render("%*s", {arg_int(2000000000), arg_str(tail.c_str())}), std::string(8191, ' '));
    EXPECT_EQ(render("%.100000d", {arg_int(7)}), std::string(8191, '0'));
    EXPECT_EQ(render("%.100000s|", {arg_str("abc")}), "abc|");
}

TEST(Render, BadArgumentsGiveTheFallbackText) {
    char *out = nullptr;
    char *text = cu_fmt_errmsg_1(nullptr, nullptr, 0, &out);
    EXPECT_STREQ(text, kFallback);
    EXPECT_EQ(out, text);
    cu_rel_errmsg_1(text);  // the static text: releasing it does nothing
    // A null out parameter is allowed: the text is then available through the return value alone.
    text = cu_fmt_errmsg_1("%d", nullptr, 1, nullptr);
    EXPECT_STREQ(text, kFallback);
    cu_rel_errmsg_1(text);
    cu_error_arg_t a = arg_int(1);
    text = cu_fmt_errmsg_1("%d", &a, -1, nullptr);
    EXPECT_STREQ(text, kFallback);
    cu_rel_errmsg_1(text);
    // No memory for the buffer.
    mem_fail_after(1);
    text = cu_fmt_errmsg_1("%d", &a, 1, nullptr);
    // Failures are switched off before the checks, since the test framework's own code may
    // allocate too.
    mem_fail_after(0);
    EXPECT_STREQ(text, kFallback);
    cu_rel_errmsg_1(text);
    // No memory to shrink it: the larger buffer is kept.
    mem_fail_after(2);
    text = cu_fmt_errmsg_1("%d", &a, 1, nullptr);
    mem_fail_after(0);
    EXPECT_STREQ(text, "1");
    cu_rel_errmsg_1(text);
}

// Fixes the zone to UTC so that the expected dates do not depend on the machine. The guard is a
// member, so it is constructed before SetUp changes TZ.
class TimeField : public testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    EnvGuard tz_{"TZ"};
};

TEST_F(TimeField, MicrosecondsSinceTheEpochInLocalTime) {
    LocaleGuard guard;
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    // The C locale gives the month/day/year form. The value splits into whole seconds and a
    // six-digit remainder: 1500042 is 1 second and 500042 microseconds. The split rounds down, so
    // -1 becomes second -1 plus 999999 microseconds.
    EXPECT_EQ(render("%t", {arg_ll(1000000)}), "01/01/70 00:00:01 000000");
    EXPECT_EQ(render("at %1$t.", {arg_ll(1500042)}), "at 01/01/70 00:00:01 500042.");
    // Flags, width and precision are ignored.
    EXPECT_EQ(render("%-20.3lt|", {arg_ll(0)}), "01/01/70 00:00:00 000000|");
    // Before the epoch the microseconds still count forward from the second.
    EXPECT_EQ(render("%t", {arg_ll(-1)}), "12/31/69 23:59:59 999999");
    // No tzset follows here. The expected 19:00:01 of the day before, five hours behind UTC, shows
    // that the zone is read again when the text is formatted.
    setenv("TZ", "EST5", 1);
    EXPECT_EQ(render("%t", {arg_ll(1000000)}), "12/31/69 19:00:01 000000");
    EXPECT_EQ(render("%t rest", {arg_int(1)}), "%t rest");
}

// The date of a Korean locale is not ASCII: once UTF-8 strings are assumed
// the field is converted from the locale's code set.
TEST_F(TimeField, ConvertedToUtf8WhenAssumed) {
    EnvGuard locpath("LOCPATH");
    std::string name = generated_locale("ko_KR", "EUC-KR");
    ASSERT_FALSE(name.empty()) << "localedef could not build ko_KR.EUC-KR";
    // In this style the child runs the test binary again from the start, so the code above this
    // point is executed in the child as well.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code, 0 for success, and prints the text it got when the
    // conversion is wrong. It renders once before cu_assume_utf8_1 and once after. The first text
    // must be shorter, because EUC-KR stores each of the six Hangul syllables in two bytes and
    // UTF-8 in three.
    EXPECT_EXIT(
        {
            generated_locale("ko_KR", "EUC-KR");
            setenv("TZ", "UTC0", 1);
            bool ok = std::setlocale(LC_ALL, name.c_str()) != nullptr;
            std::string utf8 =
                "1970\xEB\x85\x84 01\xEC\x9B\x94 01\xEC\x9D\xBC "
                "00\xEC\x8B\x9C 00\xEB\xB6\x84 01\xEC\xB4\x88 000000";
            std::string plain = render("%t", {arg_ll(1000000)});
            ok = ok && plain != utf8 && plain.size() < utf8.size();
            cu_assume_utf8_1();
            std::string converted = render("%t", {arg_ll(1000000)});
            if (converted != utf8) std::fprintf(stderr, "got [%s]\n", converted.c_str());
            std::_Exit(ok && converted == utf8 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

std::string values_text(const char *format, std::vector<pv_structured_data_element_t> values) {
    char *out = nullptr;
    char *text = cu_fmt_msg_1(format, values.data(), static_cast<int>(values.size()), &out);
    EXPECT_EQ(text, out);
    std::string s = text;
    cu_rel_errmsg_1(text);
    return s;
}

// The type tag decides which member of the value is read, so the caller must have set that member.
pv_structured_data_element_t element(pv_data_type_t type, pv_value_t value) {
    pv_structured_data_element_t e{};
    e.data_type = type;
    e.value = value;
    return e;
}

// One value variable is reused for the whole list. This works because element copies it, so a
// later assignment does not change entries already pushed.
TEST(FormatValues, TypedValuesBecomeArguments) {
    pv_value_t v{};
    std::vector<pv_structured_data_element_t> values;
    v.val_int32 = -5;
    values.push_back(element(PV_INT32, v));
    v.val_uint32 = 4000000000u;
    values.push_back(element(PV_UINT32, v));
    v.val_int64 = -(1LL << 40);
    values.push_back(element(PV_INT64, v));
    v.val_uint64 = 18000000000000000000ull;
    values.push_back(element(PV_UINT64, v));
    v.val_float32 = 1.5f;
    values.push_back(element(PV_FLOAT32, v));
    v.val_float64 = 2.25;
    values.push_back(element(PV_FLOAT64, v));
    v.ptr_char = const_cast<char *>("text");
    values.push_back(element(PV_CHAR_PTR, v));
    pv_binary_t bin{};
    v = pv_value_t{};
    v.ptr_binary = &bin;
    values.push_back(element(PV_BINARY_PTR, v));
    char pointer[32];
    // The form of %p is left to the C library, so the expected text is made with the same
    // conversion.
    std::snprintf(pointer, sizeof pointer, "%p", static_cast<void *>(&bin));
    EXPECT_EQ(
        values_text("%d %u %lld %llu %.1f %.2f %s %p", values),
        "-5 4000000000 -1099511627776 18000000000000000000 1.5 2.25 text " + std::string(pointer));
    // A 64-bit value is not an int.
    EXPECT_EQ(values_text("%3$d!", values), "%3$d!");
}

TEST(FormatValues, MoreValuesThanTheStackVectorHolds) {
    std::vector<pv_structured_data_element_t> values;
    std::string format, expected;
    for (int i = 0; i < 20; ++i) {
        pv_value_t v{};
        v.val_int32 = i;
        values.push_back(element(PV_INT32, v));
        format += "%d,";
        expected += std::to_string(i) + ",";
    }
    EXPECT_EQ(values_text(format.c_str(), values), expected);
    // Twenty values need a vector on the heap, and that is the first allocation of the call.
    // Without it the result is the fallback text, not a partly filled format.
    mem_fail_after(1);  // the vector
    char *text = cu_fmt_msg_1(format.c_str(), values.data(), 20, nullptr);
    mem_fail_after(0);
    EXPECT_STREQ(text, kFallback);
    cu_rel_errmsg_1(text);
    text = cu_fmt_msg_1(nullptr, values.data(), 20, nullptr);
    EXPECT_STREQ(text, kFallback);
}

// Accepts a null record, which gives the fallback text. The record itself is not released here;
// that stays with the caller.
std::string record_text(cu_error_t *e) {
    char *out = nullptr;
    char *text = cu_get_errmsg_1(e, &out);
    EXPECT_EQ(text, out);
    std::string s = text;
    cu_rel_errmsg_1(text);
    return s;
}

TEST(RecordMessage, DefaultTextWithoutCatalog) {
    EXPECT_EQ(record_text(nullptr), kFallback);
    cu_error_t *e = nullptr;
    ASSERT_EQ(cu_pkg_error_1(&e, 5, nullptr, nullptr, 1, 1, "%1$s has %2$d items.\n", "disk", 3),
              5);
    EXPECT_EQ(record_text(e), "disk has 3 items.\n");
    cu_rel_error_1(e);
    // A catalog that cannot be opened.
    ASSERT_EQ(
        cu_pkg_error_1(&e, 5, nullptr, "nosuch.cat", 1, 1, "%1$s has %2$d items.\n", "disk", 3), 5);
    EXPECT_EQ(record_text(e), "disk has 3 items.\n");
    cu_rel_error_1(e);
    // The no-error record's catalog does not exist either.
    cu_pkg_no_error_1(&e);
    EXPECT_EQ(record_text(e), "XXXX-YYY No error to report.\n");
    // No text at all.
    ASSERT_EQ(cu_apkg_error_1(&e, 6, nullptr, nullptr, 1, 1, nullptr, nullptr, 0), 6);
    EXPECT_EQ(record_text(e), kFallback);
    cu_rel_error_1(e);
}

// Source text for the catalog compiler, which turns the escaped \n into a newline. Each number is
// one case for the tests below, and 4 is left out on purpose to have a message that is not found.
const char kTestCatalog[] =
    "$quote \"\n"
    "$set 1\n"
    "1 \"%2$d items in %1$s.\\n\"\n"
    "2 \"%1$d oops %2$s\\n\"\n"
    "3 \"only %1$s\\n\"\n"
    "5 \"%s holds %d.\\n\"\n";

class CatalogMessage : public testing::Test {
  protected:
    void SetUp() override {
        // If the catalog cannot be built, this fatal check keeps the test body from running. In
        // NLSPATH, %N stands for the catalog name, so "t.cat" is looked up directly in the scratch
        // directory.
        ASSERT_TRUE(make_catalog(dir_.path(), "t.cat", kTestCatalog));
        setenv("NLSPATH", (dir_.path() + "/%N").c_str(), 1);
    }

    // The default text and arguments are the same for any number, so a different result can only
    // come from the catalog.
    std::string message(int number) {
        cu_error_t *e = nullptr;
        EXPECT_EQ(
            cu_pkg_error_1(&e, 9, nullptr, "t.cat", 1, number, "%1$s has %2$d items.\n", "disk", 3),
            9);
        std::string s = record_text(e);
        cu_rel_error_1(e);
        return s;
    }

    EnvGuard nlspath_{"NLSPATH"};
    ScratchDir dir_;
};

// The default asks for a string as argument 1 and an int as argument 2, and a translation must ask
// for the same. Message 2 wants them the other way round, which would read an int as a pointer.
TEST_F(CatalogMessage, TranslationIsUsedWhenItsArgumentsAgree) {
    EXPECT_EQ(message(1), "3 items in disk.\n");   // reordered
    EXPECT_EQ(message(5), "disk holds 3.\n");      // sequential, same arguments
    EXPECT_EQ(message(2), "disk has 3 items.\n");  // other types: the default
    EXPECT_EQ(message(3), "disk has 3 items.\n");  // fewer arguments: the default
    EXPECT_EQ(message(4), "disk has 3 items.\n");  // not in the catalog
}

TEST_F(CatalogMessage, CancellationStateIsRestored) {
    ASSERT_EQ(pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr), 0);
    EXPECT_EQ(message(1), "3 items in disk.\n");
    int old = -1;
    // Setting the state again is the way to read it: the call stores the previous state in old,
    // which is what the catalog lookup left behind.
    ASSERT_EQ(pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old), 0);
    EXPECT_EQ(old, PTHREAD_CANCEL_ENABLE);
}

TEST_F(CatalogMessage, NoMemoryForTheCopyGivesTheFallback) {
    cu_error_t *e = nullptr;
    ASSERT_EQ(cu_pkg_error_1(&e, 9, nullptr, "t.cat", 1, 1, "%1$s has %2$d items.\n", "disk", 3),
              9);
    // Counting starts after the record is packaged, so the failing allocation belongs to
    // cu_get_errmsg_1. The result is the fallback and not the record's default text.
    mem_fail_after(1);
    char *text = cu_get_errmsg_1(e, nullptr);
    mem_fail_after(0);
    EXPECT_STREQ(text, kFallback);
    cu_rel_errmsg_1(text);
    cu_rel_error_1(e);
}

// With UTF-8 assumed the catalog comes from the C locale's place on the
// search path, whatever the process's locale.
TEST(RecordMessageUtf8, CatalogOfTheUtf8Locale) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The reordered text proves that the catalog was found, because the default would read "disk
    // has 3 items." The scratch directory is removed by hand, as _Exit runs no destructors.
    EXPECT_EXIT(
        {
            ScratchDir d;
            bool ok = make_catalog(d.path() + "/C", "t.cat", kTestCatalog);
            setenv("NLSPATH", (d.path() + "/%L/%N").c_str(), 1);
            std::setlocale(LC_ALL, "C.UTF-8");
            cu_assume_utf8_1();
            cu_error_t *e = nullptr;
            cu_pkg_error_1(&e, 9, nullptr, "t.cat", 1, 1, "%1$s has %2$d items.\n", "disk", 3);
            char *text = cu_get_errmsg_1(e, nullptr);
            ok = ok && std::strcmp(text, "3 items in disk.\n") == 0;
            cu_rel_errmsg_1(text);
            cu_rel_error_1(e);
            d.remove();
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
