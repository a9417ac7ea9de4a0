/*
 * Checks how cu_set_error_args_1 turns a printf-like format and a va_list into a typed argument
 * vector, and how cu_rel_error_args_1 releases it. The tests go through build, which stores the
 * return code, vector and count in a Vec; types then reduces the vector to its type tags for a
 * single comparison. The cases cover order by position, string copies cut to the precision, a
 * format with many conversions, and formats that must be refused with -1 and a null vector.
 */
#include <gtest/gtest.h>
#include <pv/cu.h>

#include <string>
#include <vector>

namespace {

// Owns the vector that build stores here and releases it at the end of the scope, also when an
// ASSERT leaves the test early. Pass it by pointer or reference: a copy would release the same
// vector twice.
struct Vec {
    int rc = 0;
    cu_error_arg_t *args = nullptr;
    pv_uint32_t count = 0;
    ~Vec() { cu_rel_error_args_1(args, count); }
};

// A va_list has to be started inside a variadic function, hence this wrapper. The usual promotions
// apply on the way in: a char or short arrives as int, a float as double.
void build(Vec *v, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    v->rc = cu_set_error_args_1(format, ap, &v->args, &v->count);
    va_end(ap);
}

std::vector<cu_error_arg_type_t> types(const Vec &v) {
    std::vector<cu_error_arg_type_t> t;
    for (pv_uint32_t i = 0; i < v.count; ++i) t.push_back(v.args[i].cu_arg_type);
    return t;
}

constexpr auto INT = CU_ERROR_ARG_INT;
constexpr auto LONG = CU_ERROR_ARG_LONG;
constexpr auto LL = CU_ERROR_ARG_LONG_LONG;
constexpr auto DBL = CU_ERROR_ARG_DOUBLE;
constexpr auto STR = CU_ERROR_ARG_CHAR_STR;
constexpr auto PTR = CU_ERROR_ARG_VOID_PTR;

TEST(ArgumentVectors, StringsAreCopiedAsFarAsTheFormatCanPrintThem) {
    enum Order { STRING_ONLY, INT_FIRST, STRING_FIRST };
    struct Case {
        const char *format;
        Order order;
        int precision;  // the INT argument, where the format takes one
        const char *expect;
    } cases[] = {
        {"%s", STRING_ONLY, 0, "abcdef"},
        {"%.3s", STRING_ONLY, 0, "abc"},
        {"%.s", STRING_ONLY, 0, ""},
        {"%.10s", STRING_ONLY, 0, "abcdef"},
        {"%1$s %1$.3s", STRING_ONLY, 0, "abcdef"},  // one use without precision: whole
        {"%1$.2s %1$.4s", STRING_ONLY, 0, "abcd"},  // the largest precision
        {"%.*s", INT_FIRST, 2, "ab"},
        {"%2$.*1$s", INT_FIRST, 3, "abc"},
        {"%2$.*1$s", INT_FIRST, -1, "abcdef"},  // a negative precision prints all
        {"%1$.1s %1$.*2$s", STRING_FIRST, 5, "abcde"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        const char *text = "abcdef";
        Vec v;
        if (c.order == STRING_ONLY)
            build(&v, c.format, text);
        else if (c.order == INT_FIRST)
            build(&v, c.format, c.precision, text);
        else
            build(&v, c.format, text, c.precision);
        ASSERT_EQ(v.rc, 0);
        // The vector follows the argument order, not the order of use: with "%2$.*1$s" the
        // precision is entry 0 and the string entry 1.
        int s = c.order == INT_FIRST ? 1 : 0;
        ASSERT_EQ(v.count, c.order == STRING_ONLY ? 1u : 2u);
        ASSERT_EQ(v.args[s].cu_arg_type, STR);
        // The + yields a plain value, because EXPECT_NE takes references and a packed field cannot
        // bind to one; EXPECT_STREQ takes the pointer by value and needs no +.
        EXPECT_NE(+v.args[s].cu_arg_value.cu_arg_char_str, text);  // a private copy
        EXPECT_STREQ(v.args[s].cu_arg_value.cu_arg_char_str, c.expect);
    }
}

TEST(ArgumentVectors, PrecisionReadsNoFurtherThanItAllows) {
    char unterminated[3] = {'x', 'y', 'z'};  // ASan reports any read past it
    Vec v;
    build(&v, "%.3s|%.2s", unterminated, unterminated);
    ASSERT_EQ(v.rc, 0);
    EXPECT_STREQ(v.args[0].cu_arg_value.cu_arg_char_str, "xyz");
    EXPECT_STREQ(v.args[1].cu_arg_value.cu_arg_char_str, "xy");
}

TEST(ArgumentVectors, TypesAndOrderOfArguments) {
    {
        Vec v;
        build(&v, "%*d", 5, 42);
        ASSERT_EQ(v.rc, 0);
        EXPECT_EQ(types(v), (std::vector<cu_error_arg_type_t>{INT, INT}));
        EXPECT_EQ(+v.args[0].cu_arg_value.cu_arg_int, 5);
        EXPECT_EQ(+v.args[1].cu_arg_value.cu_arg_int, 42);
    }
    {
        Vec v;
        // The index counts arguments, not conversions: the two '*' give entries 0 and 1 and %%
        // gives none, so 1.5 is entry 2 and the 99 of %t is entry 9. 1LL << 40 would lose its
        // value if it passed through 32 bits.
        build(&v, "%-*.*f|%%|%ld %lld %p %c %hd %lf %t %s", 8, 2, 1.5, 7L, 1LL << 40,
              static_cast<void *>(&v), 'q', 3, 2.5, 99LL, "s");
        ASSERT_EQ(v.rc, 0);
        EXPECT_EQ(types(v), (std::vector<cu_error_arg_type_t>{INT, INT, DBL, LONG, LL, PTR, INT,
                                                              INT, DBL, LL, STR}));
        EXPECT_EQ(+v.args[2].cu_arg_value.cu_arg_double, 1.5);
        EXPECT_EQ(+v.args[4].cu_arg_value.cu_arg_long_long, 1LL << 40);
        EXPECT_EQ(+v.args[5].cu_arg_value.cu_arg_void_ptr, &v);
        EXPECT_EQ(+v.args[9].cu_arg_value.cu_arg_long_long, 99);
    }
    {
        Vec v;  // positions in any order, repeated
        // Five uses name three arguments, so three entries result, sorted by position; a repeated
        // position adds none.
        build(&v, "%3$s %1$d %2$f %3$s %1$d", 7, 0.25, "z");
        ASSERT_EQ(v.rc, 0);
        EXPECT_EQ(types(v), (std::vector<cu_error_arg_type_t>{INT, DBL, STR}));
        EXPECT_EQ(+v.args[0].cu_arg_value.cu_arg_int, 7);
        EXPECT_STREQ(v.args[2].cu_arg_value.cu_arg_char_str, "z");
    }
    {
        Vec v;  // '*' by position
        // Argument 1 serves both as the width of the number and as the precision of the string, so
        // "long text" is stored as its first 4 characters.
        build(&v, "%2$*1$d %3$.*1$s", 4, 10, "long text");
        ASSERT_EQ(v.rc, 0);
        EXPECT_EQ(types(v), (std::vector<cu_error_arg_type_t>{INT, INT, STR}));
        EXPECT_STREQ(v.args[2].cu_arg_value.cu_arg_char_str, "long");
    }
}

TEST(ArgumentVectors, FormatsWithoutConversionsGiveAnEmptyVector) {
    for (const char *f : {"", "plain text", "100%% sure", "%%%%"}) {
        SCOPED_TRACE(f);
        Vec v;
        build(&v, f);
        EXPECT_EQ(v.rc, 0);
        EXPECT_EQ(v.args, nullptr);
        EXPECT_EQ(v.count, 0u);
    }
}

TEST(ArgumentVectors, ManyUsesGrowTheParseTable) {
    std::string f;
    for (int i = 0; i < 40; ++i) f += "%s.";
    Vec v;
    build(&v, f.c_str(), "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "a", "b", "c", "d", "e",
          "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q", "r", "s", "t", "u", "v", "w",
          "x", "y", "z", "A", "B", "C", "D");
    ASSERT_EQ(v.rc, 0);
    ASSERT_EQ(v.count, 40u);
    EXPECT_STREQ(v.args[39].cu_arg_value.cu_arg_char_str, "D");
}

TEST(ArgumentVectors, FormatsThatCannotBeTyped) {
    const char *bad[] = {
        "%1$d %s",       // positional, then sequential
        "%d %1$d",       // sequential, then positional
        "%1$*d",         // a '*' without position in a positional format
        "%*1$d",         // a '*' with position in a sequential format
        "%1$d %3$d",     // position 2 unused
        "%1$d %1$s",     // one position, two types
        "%0$d",          // positions start at 1
        "%999999999$d",  // a position no format can fill
        "%Lf",          "%hf", "%lc", "%ls", "%hs",        "%Ld", "%llf", "%hp",
        "%n",           "%S",  "%C",  "%y",  "trailing %", "%5",  "%-",
    };
    for (const char *f : bad) {
        SCOPED_TRACE(f);
        Vec v;
        build(&v, f, 1, 2, 3);
        EXPECT_EQ(v.rc, -1);
        EXPECT_EQ(v.args, nullptr);
    }
    cu_error_arg_t *args = nullptr;
    pv_uint32_t count = 0;
    // No va_start has run on this list, so it can only go to a call that fails on the null format
    // before reading it.
    va_list none{};
    EXPECT_EQ(cu_set_error_args_1(nullptr, none, &args, &count), -1);
    cu_rel_error_args_1(nullptr, 3);  // accepted
}

TEST(ArgumentVectors, TheTimeConversionTakesSixtyFourBitsWithAnyModifier) {
    for (const char *f : {"%t", "%ht", "%lt", "%llt", "%Lt"}) {
        SCOPED_TRACE(f);
        Vec v;
        // 0x123456789 needs 33 bits, so a value cut to 32 bits because of a modifier would not
        // compare equal.
        build(&v, f, 0x123456789LL);
        ASSERT_EQ(v.rc, 0);
        EXPECT_EQ(types(v), (std::vector<cu_error_arg_type_t>{LL}));
        EXPECT_EQ(+v.args[0].cu_arg_value.cu_arg_long_long, 0x123456789LL);
    }
}

}  // namespace
