// The expression compiler: errors with their messages, precedence, constant
// types, folding, the compiled block and its services.
#include <gtest/gtest.h>
#include <regex.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "expr_internal.h"
#include "expr_test_support.h"

using namespace pv::cu::expr;
using exprtest::CountingMem;
using exprtest::Resolver;

namespace {

// The main thread's last error would otherwise outlive the run.
class ClearError : public ::testing::Environment {
  public:
    // Runs once after the last test, on the main thread, and replaces that thread's current error
    // with the no-error record.
    void TearDown() override { cu_set_no_error_1(); }
};
// Registration happens during static initialization, before the tests run. The framework owns the
// environment and deletes it, so this pointer must not be deleted.
const auto *clear_error = ::testing::AddGlobalTestEnvironment(new ClearError);

// The names known to the tests, each with its type and variable index. Tests rely on these
// numbers: Associativity recognizes a by 14 and c by 16, and the element tests expect 10 for sd.
// Renumbering a variable means changing those checks too.
Resolver standard() {
    Resolver r;
    r.var("x", PV_INT32, 0)
        .var("y", PV_INT32, 1)
        .var("u", PV_UINT32, 2)
        .var("l", PV_INT64, 3)
        .var("ul", PV_UINT64, 4)
        .var("f", PV_FLOAT32, 5)
        .var("d", PV_FLOAT64, 6)
        .var("s", PV_CHAR_PTR, 7)
        .var("Data", PV_BINARY_PTR, 8)
        .var("Rh", PV_RSRC_HANDLE_PTR, 9)
        .var("sd", PV_SD_PTR, 10)
        .var("arr", PV_INT32_ARRAY, 11)
        .var("sarr", PV_CHAR_PTR_ARRAY, 12)
        .var("sdarr", PV_SD_PTR_ARRAY, 13)
        .var("a", PV_INT32, 14)
        .var("b", PV_INT32, 15)
        .var("c", PV_INT32, 16)
        .var("i", PV_INT32, 17);
    // Elements belong to a variable through its index, 10 for sd and 13 for sdarr. The last number
    // is the element id that a compiled variable node must carry, for example 2 for sd.list.
    r.element(10, "Field", PV_INT32, 0)
        .element(10, "Name", PV_CHAR_PTR, 1)
        .element(10, "list", PV_INT32_ARRAY, 2);
    r.element(13, "f", PV_INT32, 1);
    return r;
}

// The current error's default text with its arguments filled in.
std::string current_message(int *id = nullptr) {
    // The reference taken here keeps the record alive while its format and arguments are read, so
    // it is released only at the end.
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    std::string out;
    char buf[512];
    const char *fmt = e->cu_msg_default;
    const cu_error_arg_t *a = e->cu_args;
    // snprintf needs arguments of the right C type, so each combination has its own branch: none,
    // one string, one int, string and int, int and string, two ints. An argument that is not a
    // string is read as an int, and no more than two are used. A message with another combination
    // needs a branch of its own.
    if (e->cu_arg_cnt == 0) {
        out = fmt;
    } else if (e->cu_arg_cnt == 1 && a[0].cu_arg_type == CU_ERROR_ARG_CHAR_STR) {
        std::snprintf(buf, sizeof buf, fmt, a[0].cu_arg_value.cu_arg_char_str);
        out = buf;
    } else if (e->cu_arg_cnt == 1) {
        std::snprintf(buf, sizeof buf, fmt, a[0].cu_arg_value.cu_arg_int);
        out = buf;
    } else if (a[0].cu_arg_type == CU_ERROR_ARG_CHAR_STR) {
        std::snprintf(buf, sizeof buf, fmt, a[0].cu_arg_value.cu_arg_char_str,
                      a[1].cu_arg_value.cu_arg_int);
        out = buf;
    } else if (a[1].cu_arg_type == CU_ERROR_ARG_CHAR_STR) {
        std::snprintf(buf, sizeof buf, fmt, a[0].cu_arg_value.cu_arg_int,
                      a[1].cu_arg_value.cu_arg_char_str);
        out = buf;
    } else {
        std::snprintf(buf, sizeof buf, fmt, a[0].cu_arg_value.cu_arg_int,
                      a[1].cu_arg_value.cu_arg_int);
        out = buf;
    }
    if (id != nullptr) *id = e->cu_error_id;
    // All errors of the compiler must refer to set 1 of the same catalog, so this is checked for
    // each message that a test reads.
    EXPECT_STREQ(e->cu_msg_cat, "pv_cu.cat");
    EXPECT_EQ(e->cu_msg_set, 1);
    cu_rel_error_1(e);
    return out;
}

// One expression that should be refused. The id is both the return value of the compile call and
// the id of the thread's current error. An id of 0 marks an expression that compiles, and its
// message is null.
struct CompileError {
    const char *text;
    uint32_t options;
    int id;
    const char *message;
};

// Offsets count bytes from 0: in "a*b%c" the '%' is at 3, and for an unclosed "(a" the offset is
// 2, the end of the text. Ids group the causes: 4 for syntax and constants, 2 for names that do
// not resolve, 22 for operand types, 9 for options. A constant is reported at its first character,
// so "x == 08" names offset 5. In "sd.list[3]" the subscript is applied to list first, which is
// then looked up as a variable and not found.
const CompileError compile_errors[] = {
    {"", 0, 4, "2641-014 Syntax error. Missing operators or operands.\n"},
    {"(a", 0, 4, "2641-015 Syntax error. Unmatched ( near offset 2.\n"},
    {"a)", 0, 4, "2641-015 Syntax error. Unmatched ) near offset 1.\n"},
    {"a[1", 0, 4, "2641-015 Syntax error. Unmatched [ near offset 3.\n"},
    {"{1", 0, 4, "2641-015 Syntax error. Unmatched { near offset 2.\n"},
    {"(a}", 0, 4, "2641-015 Syntax error. Unmatched } near offset 2.\n"},
    {"a*b%c", 0, 4, "2641-015 Syntax error. Unmatched % near offset 3.\n"},
    {"a%b*c", 0, 4, "2641-015 Syntax error. Unmatched * near offset 3.\n"},
    {"a == 007", 0, 4, "2641-014 Syntax error. Missing operators or operands.\n"},
    {"x In y", 0, 4, "2641-014 Syntax error. Missing operators or operands.\n"},
    {"a b", 0, 4, "2641-014 Syntax error. Missing operators or operands.\n"},
    {"a +", 0, 4, "2641-013 Syntax error. Too few operands for operator '+'.\n"},
    {"a <<< b", 0, 4, "2641-013 Syntax error. Too few operands for operator '<<'.\n"},
    {"a # b", 0, 4, "2641-029 Syntax error near offset 2.\n"},
    {"a \\ b", 0, 4, "2641-029 Syntax error near offset 2.\n"},
    {"x == 'abc", 0, 4, "2641-029 Syntax error near offset 5.\n"},
    {"a @ b", 0, 4, "2641-029 Syntax error near offset 2.\n"},
    {"$x > 1", 0, 4, "2641-029 Syntax error near offset 0.\n"},
    {"a += 1", 0, 4,
     "2641-012 The multi-character operator near offset 2 is not a valid operator.\n"},
    {"a ? b", 0, 4,
     "2641-012 The multi-character operator near offset 2 is not a valid operator.\n"},
    {"a -~ b", 0, 4,
     "2641-012 The multi-character operator near offset 2 is not a valid operator.\n"},
    {"x == 08", 0, 4,
     "2641-006 Internal error. Constant contains a character that is not valid at offset 5.\n"},
    {"x == 0x", 0, 4,
     "2641-006 Internal error. Constant contains a character that is not valid at offset 5.\n"},
    {"x == 1.5e+", 0, 4,
     "2641-006 Internal error. Constant contains a character that is not valid at offset 5.\n"},
    {"x == 18446744073709551616", 0, 4, "2641-025 Constant near offset 5 is out of range.\n"},
    {"d == 9223372036854775808", 0, 4, "2641-025 Constant near offset 5 is out of range.\n"},
    {"nosuch > 1", 0, 2, "2641-005 The variable name \"nosuch\" is not recognized.\n"},
    {"sd.nosuch > 1", 0, 2, "2641-005 The variable name \"nosuch\" is not recognized.\n"},
    {"sd.list[3] > 1", 0, 2, "2641-005 The variable name \"list\" is not recognized.\n"},
    {"sd.arr[3] > 1", 0, 4, "2641-026 The right operand for the '.' operator is not valid.\n"},
    {"s > 1", 0, 22, "2641-008 The left operand data type is not valid for the '>' operator.\n"},
    {"1 > s", 0, 22, "2641-009 The right operand data type is not valid for the '>' operator.\n"},
    {"-s", 0, 22, "2641-009 The right operand data type is not valid for the '-' operator.\n"},
    {"d % 2", 0, 22, "2641-008 The left operand data type is not valid for the '%' operator.\n"},
    {"s == 1", 0, 22, "2641-010 The operands are incompatible for operator '=='.\n"},
    {"1 != s", 0, 22, "2641-010 The operands are incompatible for operator '!='.\n"},
    {"x", 0, 0, nullptr},
    {"s", 0, 4,
     "2641-018 Expression has no operators, or the data type of the expression result is not "
     "valid.\n"},
    {"sd.Name", 0, 4,
     "2641-018 Expression has no operators, or the data type of the expression result is not "
     "valid.\n"},
    {"x.y > 1", 0, 4, "2641-007 The left operand for operator '.' is not valid.\n"},
    {"sdarr.f > 1", 0, 4, "2641-007 The left operand for operator '.' is not valid.\n"},
    {"sdarr[i].f > 1", 0, 4, "2641-007 The left operand for operator '.' is not valid.\n"},
    {"sd.'a' > 1", 0, 4, "2641-026 The right operand for the '.' operator is not valid.\n"},
    {"Data == 'ab'", 0, 4,
     "2641-023 Error in binary constant. A value of either \"0x\" or \"0X\" was expected.\n"},
    {"Data == '0x0a 0xzz'", 0, 4,
     "2641-024 A character was encountered in the binary constant near \"zz'\" that is not "
     "valid.\n"},
    {"Data == '0x0a0'", 0, 4,
     "2641-001 Binary constant does not have an even number of characters near \"0x0a0'\".\n"},
    {"Rh == 'zz'", 0, 4,
     "2641-002 Error in resource handle constant near \"zz'\". A value starting with either "
     "\"0x\" or \"0X\" was expected.\n"},
    {"Rh == '0x10000 0x0 0x0 0x0 0x0 0x0'", 0, 4,
     "2641-003 The hex value specified near \"0x10000 0x\" in resource handle constant is not "
     "valid.\n"},
    {"Rh == '0x 0x0 0x0 0x0 0x0 0x0'", 0, 4,
     "2641-003 The hex value specified near \"0x 0x0 0x0\" in resource handle constant is not "
     "valid.\n"},
    {"Rh == '0x1 0x2'", 0, 4,
     "2641-004 Too few values specified for resource handle constant near \"'\".\n"},
    {"x > 1", 0x40, 9, "2641-027 Unrecognized option specified.\n"},
    {"x > 1", 0x100, 9, "2641-027 Unrecognized option specified.\n"},
};

TEST(ExprCompile, ErrorsCarryTheirIdsAndMessages) {
    Resolver r = standard();
    for (const CompileError &c : compile_errors) {
        SCOPED_TRACE(c.text);
        // Starts as null in each round, so that the check after a failed compile shows that no
        // block was handed out.
        cu_compiled_expr_t e = nullptr;
        int rc = cu_comp_expr_1(c.text, c.options, Resolver::callback, &r, &e);
        EXPECT_EQ(rc, c.id);
        if (c.id == 0) {
            EXPECT_NE(e, nullptr);
            cu_free_expr_1(e, 0);
            continue;
        }
        EXPECT_EQ(e, nullptr);
        int id = 0;
        EXPECT_EQ(current_message(&id), c.message);
        EXPECT_EQ(id, c.id);
    }
}

TEST(ExprCompile, PatternsThatWouldExpandBeyondBoundsAreRefused) {
    // The C library copies each repeated piece per repetition: these would
    // take gigabytes to compile.
    Resolver r = standard();
    for (const char *text :
         {"s =~ '^a.*b++++++++++++++++++++++++++++++++++++++++$'", "s =~ '((a{999}){999}){9}'",
          "s =~ '(((((((((((((((((((a+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)+)+'",
          // Small, but nested repetitions make the closure step take seconds.
          "s =~ '^a.*++++++++++++x++++++++0++4'", "s =~ '((((((x.*)+)+)+)+)+)+'"}) {
        SCOPED_TRACE(text);
        cu_compiled_expr_t e = nullptr;
        // The refusal comes back as the error regcomp would give when out of memory, REG_ESPACE.
        // Nested counts multiply: '((a{999}){999}){9}' stands for 999 * 999 * 9 = 8982009 copies
        // of a.
        EXPECT_EQ(cu_comp_expr_1(text, 0, Resolver::callback, &r, &e), 4);
        // The wording belongs to the C library, so the expected message is built from regerror
        // instead of a literal.
        char why[128];
        regerror(REG_ESPACE, nullptr, why, sizeof why);
        EXPECT_EQ(current_message(),
                  "2641-033 The regular expression is not valid, and the "
                  "resulting error code from regcomp() is " +
                      std::to_string(REG_ESPACE) + ": " + why + "\n");
        EXPECT_EQ(e, nullptr);
    }
    // Ordinary patterns, counted repetitions and brackets stay well inside.
    for (const char *pattern : {"^[a-z]+[0-9]{1,3}$", "(ab|cd)*e?f+", "[]a+*]{2}", "x{1000}",
                                "[[:alpha:]]+\\+", "((a*b)+c)?(d+)*"}) {
        SCOPED_TRACE(pattern);
        // Asks the size check directly, without compiling an expression, so a failure here points
        // at the estimate and not at the parser.
        EXPECT_TRUE(pv::cu::expr::pattern_size_ok(pattern));
    }
}

TEST(ExprCompile, RegexConstantsAreCompiledOnce) {
    Resolver r = standard();
    regex_t re;
    // The bad pattern is first given to regcomp itself to learn which code and text this C library
    // uses for it. The text must not be empty, or the comparison below would not show that it is
    // passed on.
    int code = regcomp(&re, "(", REG_EXTENDED | REG_NOSUB);
    ASSERT_NE(code, 0);
    char why[128];
    regerror(code, &re, why, sizeof why);
    ASSERT_NE(why[0], '\0');
    cu_compiled_expr_t e = nullptr;
    EXPECT_EQ(cu_comp_expr_1("s =~ '('", 0, Resolver::callback, &r, &e), 4);
    // The code and the library's text for it.
    EXPECT_EQ(current_message(),
              "2641-033 The regular expression is not valid, and the "
              "resulting error code from regcomp() is " +
                  std::to_string(code) + ": " + why + "\n");
    ASSERT_EQ(cu_comp_expr_1("s =~ 'a.c'", 0, Resolver::callback, &r, &e), 0);
    // The presence of a pattern is marked twice, on the block as a whole and on the constant node
    // that holds it. The node is reached from the root offset through the operator's right
    // operand.
    EXPECT_TRUE(e->flags & CU_EXPR_HAS_REGEX);
    node_t *pattern = node_at(e, as_op(node_at(e, e->root))->right);
    EXPECT_TRUE(pattern->flags & CU_NODE_REGEX);
    cu_free_expr_1(e, 0);
    // '*' matches everything and is never compiled.
    ASSERT_EQ(cu_comp_expr_1("s =~ '*'", 0, Resolver::callback, &r, &e), 0);
    EXPECT_FALSE(e->flags & CU_EXPR_HAS_REGEX);
    cu_free_expr_1(e, 0);
}

TEST(ExprCompile, LongNamesAndHugeConstantsAreRefused) {
    Resolver r = standard();
    // 255 characters is the longest name. The name of 256 is reported cut to 255, and exactly that
    // shorter name is known to the resolver, so the id 2 shows that a name too long is refused and
    // not looked up in its cut form.
    std::string name(256, 'n');
    r.var(std::string(255, 'n'), PV_INT32, 0);
    cu_compiled_expr_t e = nullptr;
    EXPECT_EQ(cu_comp_expr_1((name + " > 1").c_str(), 0, Resolver::callback, &r, &e), 2);
    EXPECT_EQ(current_message(),
              "2641-005 The variable name \"" + std::string(255, 'n') + "\" is not recognized.\n");
    EXPECT_EQ(
        cu_comp_expr_1((std::string(255, 'n') + " > 1").c_str(), 0, Resolver::callback, &r, &e), 0);
    cu_free_expr_1(e, 0);
    // The block is addressed by 16-bit offsets: 64 KiB at most.
    std::string big = "s == '" + std::string(70000, 'a') + "'";
    // The variable still holds the address of the block freed above, so it is cleared before the
    // check that the failed call returns nothing.
    e = nullptr;
    EXPECT_EQ(cu_comp_expr_1(big.c_str(), 0, Resolver::callback, &r, &e), 3);
    EXPECT_EQ(e, nullptr);
    // The message names the size that was asked for. 70128 is above 65536, so the request is
    // refused with id 3, the same as a real allocation failure. The constant of 60000 characters
    // below stays under the limit.
    EXPECT_EQ(current_message(), "2641-000 Failure allocating 70128 bytes of memory.\n");
    std::string fits = "s == '" + std::string(60000, 'a') + "'";
    EXPECT_EQ(cu_comp_expr_1(fits.c_str(), 0, Resolver::callback, &r, &e), 0);
    cu_free_expr_1(e, 0);
    // A variable index must fit the 16-bit slot count.
    r.var("far", PV_INT32, 0xFFFF);
    // Index 0xFFFF would need 65536 slots, one more than a 16-bit count can hold. It is reported
    // with id 2, like a name that is not known.
    EXPECT_EQ(cu_comp_expr_1("far > 1", 0, Resolver::callback, &r, &e), 2);
}

// A null result pointer is allowed and asks only whether the text compiles. A row of 65 constants
// without operators would be a syntax error with the same id 4, so the message is what shows that
// the operand limit was hit first. For operators, 63 nested parentheses pass and 64 do not.
TEST(ExprCompile, StackLimits) {
    Resolver r = standard();
    std::string operands;
    for (int n = 0; n < 65; ++n) operands += "1 ";
    EXPECT_EQ(cu_comp_expr_1(operands.c_str(), 0, Resolver::callback, &r, nullptr), 4);
    EXPECT_EQ(current_message(), "2641-017 Expression has too many operands to be processed.\n");
    std::string nested = std::string(63, '(') + "x" + std::string(63, ')');
    EXPECT_EQ(cu_comp_expr_1(nested.c_str(), 0, Resolver::callback, &r, nullptr), 0);
    nested = std::string(64, '(') + "x" + std::string(64, ')');
    EXPECT_EQ(cu_comp_expr_1(nested.c_str(), 0, Resolver::callback, &r, nullptr), 4);
    EXPECT_EQ(current_message(), "2641-016 Expression has too many operators to be processed.\n");
}

TEST(ExprCompile, OptionsAndMemoryFunctions) {
    Resolver r = standard();
    // One of the three functions is null. Both compiling and freeing must notice this before they
    // use the table, even when there is no expression to free.
    cu_mem_funcs_t missing = {malloc, nullptr, realloc};
    EXPECT_EQ(
        cu_comp_expr_1("x > 1", CU_EXPR_OPT_MEM_FUNCS, Resolver::callback, &r, nullptr, &missing),
        10);
    EXPECT_EQ(current_message(),
              "2641-028 A function pointer for the specified cu_mem_func_t structure is "
              "missing.\n");
    EXPECT_EQ(cu_free_expr_1(nullptr, CU_EXPR_OPT_MEM_FUNCS, &missing), 10);
    EXPECT_EQ(cu_free_expr_1(nullptr, 0), 0);
    // '@' inside names and '$' at their start only with their options.
    r.var("x@P", PV_INT32, 1).var("$v", PV_INT32, 2);
    // The option allows '@' inside a name but not as its first character: "x@P" compiles and "@x"
    // is still a syntax error.
    EXPECT_EQ(cu_comp_expr_1("x@P > 1", CU_EXPR_OPT_AT_IN_NAMES, Resolver::callback, &r, nullptr),
              0);
    EXPECT_EQ(cu_comp_expr_1("@x > 1", CU_EXPR_OPT_AT_IN_NAMES, Resolver::callback, &r, nullptr),
              4);
    EXPECT_EQ(cu_comp_expr_1("$v > 1", CU_EXPR_OPT_DOLLAR_NAMES, Resolver::callback, &r, nullptr),
              0);
    // Success clears the thread's error.
    cu_error_t *err = nullptr;
    // The "@x" compile above left an error with id 4, and the successful "$v" compile after it
    // must have replaced that with the no-error record.
    cu_get_error_1(&err);
    EXPECT_EQ(err->cu_error_id, 0);
    cu_rel_error_1(err);
}

// Every allocation of a compilation can fail; each failure is reported as
// id 3 and frees everything (the sanitizer run checks that).
TEST(ExprCompile, AllocationFailuresFreeEverything) {
    Resolver r = standard();
    // Mixes a pattern, integer and floating arithmetic, a negated constant and a binary constant,
    // so that failures hit different parts of the compiler.
    const char *text = "s =~ 'ab+c' && x + 1 > -2 || d / 3.5 < 1.0e3 && Data == '0x0102'";
    CountingMem::reset();
    int failures = 0;
    // Round n makes the n-th allocation fail. The loop has no fixed end: it stops at the first n
    // that is larger than the number of allocations the compilation makes, which is seen by
    // fail_at still being above 0.
    for (long n = 1;; ++n) {
        CountingMem::reset();
        CountingMem::fail_at = n;
        cu_compiled_expr_t e = nullptr;
        int rc = cu_comp_expr_1(text, CU_EXPR_OPT_MEM_FUNCS, Resolver::callback, &r, &e,
                                CountingMem::funcs());
        if (CountingMem::fail_at > 0) {  // no failure was injected: done
            ASSERT_EQ(rc, 0);
            cu_free_expr_1(e, CU_EXPR_OPT_MEM_FUNCS, CountingMem::funcs());
            EXPECT_EQ(CountingMem::allocations, CountingMem::frees);
            break;
        }
        // The final shrink may fail harmlessly and keep the larger block.
        if (rc == 0) {
            cu_free_expr_1(e, CU_EXPR_OPT_MEM_FUNCS, CountingMem::funcs());
        } else {
            EXPECT_EQ(rc, 3);
            EXPECT_EQ(e, nullptr);
            ++failures;
        }
        // Holds for both outcomes: after a failure the compiler has freed everything itself, and
        // after a harmless one the block was freed just above.
        EXPECT_EQ(CountingMem::allocations, CountingMem::frees);
    }
    // Guards against a loop that ends at once because nothing went through the supplied functions.
    EXPECT_GE(failures, 2);
    CountingMem::reset();
}

// A constant's type: the first of INT32, UINT32, INT64, UINT64 that holds
// it, or the other operand's type as the starting point.
struct ConstCase {
    const char *text;
    uint32_t type;
    // The raw value, zero-extended from 32 bits for the 32-bit types. So -5 as an INT32 is
    // 0xFFFFFFFB here and not a 64-bit pattern.
    uint64_t bits;
};

TEST(ExprCompile, IntegerConstantsTakeTheFirstTypeThatFits) {
    Resolver r = standard();
    // The rows sit on both sides of each type's limit: 2147483647 is the last INT32, 2147483648
    // the first UINT32, 4294967296 the first INT64. A leading 0 means octal, so 017 is 15. A minus
    // sign is folded into the constant after its type was chosen: in "-2147483648" the digits
    // alone need UINT32, and the negated value keeps that type with the bits 0x80000000.
    const ConstCase cases[] = {
        {"2147483647", PV_INT32, 2147483647u},
        {"2147483648", PV_UINT32, 2147483648u},
        {"4294967295", PV_UINT32, 4294967295u},
        {"4294967296", PV_INT64, 4294967296u},
        {"9223372036854775807", PV_INT64, 9223372036854775807u},
        {"9223372036854775808", PV_UINT64, 9223372036854775808u},
        {"18446744073709551615", PV_UINT64, 18446744073709551615u},
        {"0x7FFFFFFF", PV_INT32, 0x7FFFFFFF},
        {"0x80000000", PV_UINT32, 0x80000000u},
        {"017", PV_INT32, 15},
        {"00", PV_INT32, 0},
        {"-5", PV_INT32, 0xFFFFFFFBu},
        {"- -5", PV_INT32, 5},
        {"-2147483648", PV_UINT32, 0x80000000u},
    };
    for (const ConstCase &c : cases) {
        SCOPED_TRACE(c.text);
        cu_compiled_expr_t e = nullptr;
        ASSERT_EQ(cu_comp_expr_1(c.text, 0, Resolver::callback, &r, &e), 0);
        node_t *root = node_at(e, e->root);
        EXPECT_EQ(root->kind, CU_NODE_CONSTANT);
        EXPECT_EQ(root->data_type, c.type);
        uint64_t bits = 0;
        // Starting from 0 matters for the 32-bit types: only four bytes are copied, and the other
        // four must not hold leftovers.
        std::memcpy(&bits, root->p_value, is_32bit(c.type) ? 4 : 8);
        EXPECT_EQ(bits, c.bits);
        cu_free_expr_1(e, 0);
    }
}

TEST(ExprCompile, ConstantsTakeTheOtherOperandAsHint) {
    Resolver r = standard();
    // An integer starts at the type of the other operand and moves on only if it does not fit: "u
    // == 5" gives UINT32, but 4294967296 is too large for that and becomes INT64. A constant with
    // a fraction beside an integer becomes FLOAT32, and beside a FLOAT64 it becomes FLOAT64. The
    // side on which the constant stands makes no difference.
    const struct {
        const char *text;
        uint32_t type;
        double value;
    } cases[] = {
        {"u == 5", PV_UINT32, 5},      {"l == 5", PV_INT64, 5},
        {"ul == 5", PV_UINT64, 5},     {"d == 5", PV_FLOAT64, 5},
        {"f == 5", PV_FLOAT32, 5},     {"x == 1.5", PV_FLOAT32, 1.5},
        {"d == 1.5", PV_FLOAT64, 1.5}, {"5 == u", PV_UINT32, 5},
        {"x == .5", PV_FLOAT32, 0.5},  {"u == 4294967296", PV_INT64, 4294967296.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        cu_compiled_expr_t e = nullptr;
        ASSERT_EQ(cu_comp_expr_1(c.text, 0, Resolver::callback, &r, &e), 0);
        op_node_t *root = as_op(node_at(e, e->root));
        node_t *k = node_at(e, root->left);
        // The constant may be either operand, as in "5 == u", so the right one is taken when the
        // left one is not a constant.
        if (k->kind != CU_NODE_CONSTANT) k = node_at(e, root->right);
        EXPECT_EQ(k->data_type, c.type);
        double v = 0;
        uint32_t ct = k->data_type;
        // Casting to double lets one comparison serve for all types. The expected values, such as
        // 1.5 and 4294967296, are exact in a double, so plain equality is enough.
        do_arith_cast(ct, k->p_value, PV_FLOAT64, &v);
        EXPECT_EQ(v, c.value);
        cu_free_expr_1(e, 0);
    }
}

TEST(ExprCompile, StringAndBinaryConstants) {
    Resolver r = standard();
    cu_compiled_expr_t e = nullptr;
    ASSERT_EQ(cu_comp_expr_1("s == 'a\\'b\\\\c\\d\"'", 0, Resolver::callback, &r, &e), 0);
    node_t *k = node_at(e, as_op(node_at(e, e->root))->right);
    // Within quotes a backslash removes the special meaning of a quote or of another backslash.
    // Before any other character it is kept, so \d stays as two characters, and a double quote
    // needs no escape.
    EXPECT_STREQ(static_cast<const char *>(k->p_value), "a'b\\c\\d\"");
    cu_free_expr_1(e, 0);
    // The text may hold several groups, each with its own prefix in either case and any number of
    // spaces between them. Their bytes are joined: 0a and 0B from the first, 0c from the second,
    // and none from the bare "0x", which makes a length of 3.
    ASSERT_EQ(cu_comp_expr_1("Data == ' 0x0a0B  0X0c 0x'", 0, Resolver::callback, &r, &e), 0);
    k = node_at(e, as_op(node_at(e, e->root))->right);
    ASSERT_EQ(k->data_type, PV_BINARY_PTR);
    auto *bin = static_cast<const pv_binary_t *>(k->p_value);
    ASSERT_EQ(bin->length, 3u);
    EXPECT_EQ(bin->data[0], 0x0A);
    EXPECT_EQ(bin->data[1], 0x0B);
    EXPECT_EQ(bin->data[2], 0x0C);
    cu_free_expr_1(e, 0);
    // The constant is converted by the variable's type, on either side.
    ASSERT_EQ(cu_comp_expr_1("'0x01' == Data", 0, Resolver::callback, &r, &e), 0);
    EXPECT_EQ(node_at(e, as_op(node_at(e, e->root))->left)->data_type, PV_BINARY_PTR);
    cu_free_expr_1(e, 0);
}

TEST(ExprCompile, ResourceHandleConstants) {
    pv_resource_handle_t h{};
    // The first two values are 16 bits wide and share the header: 0x1 is the low half and 0xABCD
    // the high half, giving 0xABCD0001. The other four fill the 32-bit id fields in order. Text
    // after the sixth value is ignored. The length passed leaves out the terminating null.
    const char text[] = "0x1 0xABCD 0x11111111  0x22222222 0x33333333 0x44444444 trailing";
    ASSERT_EQ(convert_rh(text, sizeof text - 1, &h), 0);
    EXPECT_EQ(h.header, 0xABCD0001u);
    EXPECT_EQ(h.id.id1, 0x11111111u);
    EXPECT_EQ(h.id.id4, 0x44444444u);
    Resolver r = standard();
    EXPECT_EQ(cu_comp_expr_1("Rh == '0x1 0x0 0x1 0x2 0x3 0x4'", 0, Resolver::callback, &r, nullptr),
              0);
}

TEST(ExprCompile, TokensAndKeywords) {
    Resolver r = standard();
    // Different spellings of an operator must end in the same code, for example "<>" and "!=".
    // Keywords are accepted in all upper or all lower case. A root_op of 0 marks an expression
    // that must be refused: without its option, '@' is not part of a name.
    const struct {
        const char *text;
        uint32_t root_op;
    } cases[] = {
        {"a AND b", CU_OP_LAND},
        {"a and b", CU_OP_LAND},
        {"a OR b", CU_OP_LOR},
        {"a or b", CU_OP_LOR},
        {"NOT a", CU_OP_LNOT},
        {"not a", CU_OP_LNOT},
        {"a <> b", CU_OP_NE},
        {"a = b", CU_OP_EQ},
        {"a != b", CU_OP_NE},
        {"s ?= 'x'", CU_OP_PMAT},
        {"s LIKE 'x'", CU_OP_LIKE},
        {"s NOT LIKE 'x'", CU_OP_NLIKE},
        {"s not like 'x'", CU_OP_NLIKE},
        {"s !~ 'x'", CU_OP_NPMAT},
        {"a & b", CU_OP_BAND},
        {"a | b", CU_OP_BOR},
        {"a ^ b", CU_OP_BXOR},
        {"~a", CU_OP_BCOMP},
        {"a << b", CU_OP_LSHF},
        {"a >> b", CU_OP_RSHF},
        {"a >= b", CU_OP_GE},
        {"a <= b", CU_OP_LE},
        {"!a", CU_OP_LNOT},
        {"a@b", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        cu_compiled_expr_t e = nullptr;
        int rc = cu_comp_expr_1(c.text, 0, Resolver::callback, &r, &e);
        if (c.root_op == 0) {
            EXPECT_EQ(rc, 4);
            continue;
        }
        ASSERT_EQ(rc, 0);
        node_t *root = node_at(e, e->root);
        ASSERT_EQ(root->kind, CU_NODE_OPERATOR);
        EXPECT_EQ(as_op(root)->op, c.root_op);
        cu_free_expr_1(e, 0);
    }
    // Mixed-case words are names.
    r.var("Or", PV_INT32, 20);
    // The resolver now knows a variable called Or, yet "OR > 1" still fails, because the
    // upper-case word is an operator here, which leaves '||' without a left operand.
    EXPECT_EQ(cu_comp_expr_1("Or > 1", 0, Resolver::callback, &r, nullptr), 0);
    EXPECT_EQ(cu_comp_expr_1("OR > 1", 0, Resolver::callback, &r, nullptr), 4);
}

// Shape of the tree: (a-b)-c, a==(b==c).
TEST(ExprCompile, Associativity) {
    Resolver r = standard();
    cu_compiled_expr_t e = nullptr;
    // Subtraction groups from the left: the right operand of the root is c, which has index 16,
    // and a - b is the left subtree.
    ASSERT_EQ(cu_comp_expr_1("a - b - c", 0, Resolver::callback, &r, &e), 0);
    op_node_t *root = as_op(node_at(e, e->root));
    EXPECT_EQ(root->op, CU_OP_SUB);
    EXPECT_EQ(node_at(e, root->left)->kind, CU_NODE_OPERATOR);
    EXPECT_EQ(as_var(node_at(e, root->right))->var_id, 16);
    cu_free_expr_1(e, 0);
    // Equality groups from the right, unlike the arithmetic operators. Here the left operand is a
    // itself, index 14, and b == c is the subtree.
    ASSERT_EQ(cu_comp_expr_1("a == b == c", 0, Resolver::callback, &r, &e), 0);
    root = as_op(node_at(e, e->root));
    EXPECT_EQ(as_var(node_at(e, root->left))->var_id, 14);
    EXPECT_EQ(node_at(e, root->right)->kind, CU_NODE_OPERATOR);
    cu_free_expr_1(e, 0);
    // '*' and '/' share a level and group from the left, so the division is the root and the
    // product its left operand.
    ASSERT_EQ(cu_comp_expr_1("a * b / c", 0, Resolver::callback, &r, &e), 0);
    root = as_op(node_at(e, e->root));
    EXPECT_EQ(root->op, CU_OP_DIV);
    EXPECT_EQ(as_op(node_at(e, root->left))->op, CU_OP_MULT);
    cu_free_expr_1(e, 0);
    // In x[1]-1 the minus is binary; after '(' it is unary and folds.
    ASSERT_EQ(cu_comp_expr_1("arr[1]-1", 0, Resolver::callback, &r, &e), 0);
    EXPECT_EQ(as_op(node_at(e, e->root))->op, CU_OP_SUB);
    cu_free_expr_1(e, 0);
    ASSERT_EQ(cu_comp_expr_1("(-1)", 0, Resolver::callback, &r, &e), 0);
    EXPECT_EQ(node_at(e, e->root)->kind, CU_NODE_CONSTANT);
    cu_free_expr_1(e, 0);
}

TEST(ExprCompile, SubscriptsAndElementsFoldIntoTheVariable) {
    Resolver r = standard();
    cu_compiled_expr_t e = nullptr;
    // A constant subscript needs no operator node. The index is stored in the variable node, whose
    // data type becomes the element's type, while declared_type still says that the variable is an
    // array.
    ASSERT_EQ(cu_comp_expr_1("arr[2]", 0, Resolver::callback, &r, &e), 0);
    var_node_t *v = as_var(node_at(e, e->root));
    EXPECT_EQ(v->n.kind, CU_NODE_VARIABLE);
    EXPECT_EQ(v->n.data_type, PV_INT32);
    EXPECT_EQ(v->declared_type, PV_INT32_ARRAY);
    EXPECT_EQ(v->array_index, 2);
    // The folded constant node was removed: the evaluation plan follows.
    node_t *next = reinterpret_cast<node_t *>(reinterpret_cast<char *>(v) + v->n.size);
    EXPECT_EQ(next->kind, CU_NODE_DEAD);
    EXPECT_EQ(offset_of(e, next), e->plan);
    cu_free_expr_1(e, 0);

    // An index known only at evaluation stays an operator node, but its type is already that of
    // one element.
    ASSERT_EQ(cu_comp_expr_1("arr[i]", 0, Resolver::callback, &r, &e), 0);
    EXPECT_EQ(as_op(node_at(e, e->root))->op, CU_OP_INDEX);
    EXPECT_EQ(node_at(e, e->root)->data_type, PV_INT32);
    cu_free_expr_1(e, 0);

    ASSERT_EQ(cu_comp_expr_1("sd.Field", 0, Resolver::callback, &r, &e), 0);
    v = as_var(node_at(e, e->root));
    EXPECT_EQ(v->n.kind, CU_NODE_VARIABLE);
    EXPECT_EQ(v->var_id, 10);
    EXPECT_EQ(v->element_id, 0);
    EXPECT_EQ(v->n.data_type, PV_INT32);
    // The compiler asks the resolver for an element by its name together with the index of the
    // variable it belongs to.
    EXPECT_EQ(r.asked.back(), std::make_pair(std::string("Field"), 10));
    cu_free_expr_1(e, 0);

    // The parentheses are needed: they make the element access come before the subscript, so that
    // both fold into the one variable node, element 2 with index 3.
    ASSERT_EQ(cu_comp_expr_1("(sd.list)[3]", 0, Resolver::callback, &r, &e), 0);
    v = as_var(node_at(e, e->root));
    EXPECT_EQ(v->element_id, 2);
    EXPECT_EQ(v->array_index, 3);
    EXPECT_EQ(v->n.data_type, PV_INT32);
    cu_free_expr_1(e, 0);

    // An index before the '.' picks one structure out of an array of them and goes to
    // sd_array_index. The field array_index is for an array inside the structure.
    ASSERT_EQ(cu_comp_expr_1("sdarr[1].f", 0, Resolver::callback, &r, &e), 0);
    v = as_var(node_at(e, e->root));
    EXPECT_EQ(v->sd_array_index, 1);
    EXPECT_EQ(v->element_id, 1);
    cu_free_expr_1(e, 0);

    // A negative constant index is not folded.
    ASSERT_EQ(cu_comp_expr_1("arr[-1]", 0, Resolver::callback, &r, &e), 0);
    EXPECT_EQ(as_op(node_at(e, e->root))->op, CU_OP_INDEX);
    cu_free_expr_1(e, 0);
    // No other constant expression is folded.
    ASSERT_EQ(cu_comp_expr_1("1+2", 0, Resolver::callback, &r, &e), 0);
    EXPECT_EQ(as_op(node_at(e, e->root))->op, CU_OP_ADD);
    cu_free_expr_1(e, 0);
}

TEST(ExprCompile, Properties) {
    Resolver r = standard();
    // The counts describe the expression as written, not the nodes that remain. The folded minus
    // in "x > -1" and the folded subscript in "arr[1] - 1" still count as operators, and a
    // variable counts each time it occurs, so "x + y * 2 > x" has three.
    const struct {
        const char *text;
        uint32_t ops, vars, consts;
    } cases[] = {
        {"x", 0, 1, 0}, {"x > -1", 2, 1, 1}, {"arr[1] - 1", 2, 1, 2}, {"x + y * 2 > x", 3, 3, 1},
        {"7", 0, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        cu_compiled_expr_t e = nullptr;
        ASSERT_EQ(cu_comp_expr_1(c.text, 0, Resolver::callback, &r, &e), 0);
        // The preset 99 is none of the expected counts, so an output that was not written shows up
        // as a mismatch.
        uint32_t ops = 99, vars = 99, consts = 99;
        EXPECT_EQ(cu_get_expr_props_1(e, &ops, &vars, &consts), 0);
        EXPECT_EQ(ops, c.ops);
        EXPECT_EQ(vars, c.vars);
        EXPECT_EQ(consts, c.consts);
        // The outputs are optional one by one, but a null expression is refused with id 11.
        EXPECT_EQ(cu_get_expr_props_1(e, nullptr, nullptr, nullptr), 0);
        cu_free_expr_1(e, 0);
    }
    EXPECT_EQ(cu_get_expr_props_1(nullptr, nullptr, nullptr, nullptr), 11);
}

TEST(ExprCompile, SameExpression) {
    Resolver r = standard();
    // Two expressions are the same when their shape, variables and constant types agree; the
    // constants' values do not matter, so "a > 5" equals "a > 7" but not "a > 5.0". Operands may
    // be swapped for operators where order has no effect, such as +, *, == and &&. They may not
    // for '-', nor for comparisons: "a > b" and "b > a" differ, and a swapped '>' is not matched
    // with '<'.
    const struct {
        const char *a;
        const char *b;
        int same;
    } cases[] = {
        {"a > 5", "a > 7", 1},
        {"a + b > 0", "b + a > 0", 1},
        {"a - b > 0", "b - a > 0", 0},
        {"a > b", "b > a", 0},
        {"a == b", "b == a", 1},
        {"a * (b + c)", "(c + b) * a", 1},
        {"a && b > 1", "b > 1 && a", 1},
        {"a > 5", "a > 5.0", 0},
        {"arr[1]", "arr[2]", 0},
        {"sd.Field", "sd.Field", 1},
        {"-a", "-b", 0},
        // Swapped operands within swapped operands, and a difference found
        // only after the swap.
        {"(a + b) * (c - a) > 0", "0 < (c - a) * (b + a)", 0},
        {"(a + b) * (c - a) > 1", "(c - a) * (b + a) > 2", 1},
        {"(a + b) * (c - a) > 1", "(a - c) * (b + a) > 2", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        cu_compiled_expr_t x = nullptr, y = nullptr;
        ASSERT_EQ(cu_comp_expr_1(c.a, 0, Resolver::callback, &r, &x), 0);
        ASSERT_EQ(cu_comp_expr_1(c.b, 0, Resolver::callback, &r, &y), 0);
        int same = -1;
        EXPECT_EQ(cu_same_expr_1(x, y, 0, &same), 0);
        EXPECT_EQ(same, c.same);
        if (c.same == 1) {
            // The third parameter takes options. None is accepted here, so 1 is refused with id 9,
            // the same id as an unknown compile option.
            EXPECT_EQ(cu_same_expr_1(x, y, 1, &same), 9);
        }
        EXPECT_EQ(cu_same_expr_1(x, nullptr, 0, &same), 11);
        cu_free_expr_1(x, 0);
        cu_free_expr_1(y, 0);
    }
}

// Growth moves the block: every constant must then point at its own copy,
// and the compiled patterns must survive.
TEST(ExprCompile, BlockIsRebasedWhenItMoves) {
    Resolver r = standard();
    std::string text = "s =~ '^ab+c$'";
    // Forty more terms push the block past 1024 bytes, so it has to grow, and move_on_realloc
    // makes each growth change its address.
    for (int n = 0; n < 40; ++n) text += " && s != 'padding-" + std::to_string(n) + "'";
    CountingMem::reset();
    CountingMem::move_on_realloc = true;
    cu_compiled_expr_t e = nullptr;
    ASSERT_EQ(cu_comp_expr_1(text.c_str(), CU_EXPR_OPT_MEM_FUNCS, Resolver::callback, &r, &e,
                             CountingMem::funcs()),
              0);
    EXPECT_GT(CountingMem::allocations, 2);  // grown and shrunk by moving
    size_t used = static_cast<size_t>(e->next_free - reinterpret_cast<char *>(e));
    // After the final shrink there is no spare room: the end of the block is the end of its last
    // node.
    EXPECT_EQ(e->end, e->next_free);
    EXPECT_GT(used, 1024u);
    // Walks all nodes by their sizes, starting right after the header. A constant's p_value must
    // point into its own node; a pointer left over from before a move would lead into freed
    // memory. A compiled pattern is left out, since it is not stored in the node's value.
    for (char *p = reinterpret_cast<char *>(e) + sizeof(cu_expr_header_t); p < e->next_free;
         p += reinterpret_cast<node_t *>(p)->size) {
        node_t *n = reinterpret_cast<node_t *>(p);
        if (n->kind == CU_NODE_CONSTANT && !(n->flags & CU_NODE_REGEX)) {
            EXPECT_EQ(n->p_value, as_const(n)->value);
        }
    }
    // "abbbc" matches the pattern and equals none of the padding texts, so each term is true.
    // "padding-7" fails the pattern already.
    exprtest::ClientValues yes({exprtest::Val::s("abbbc")});
    exprtest::ClientValues no({exprtest::Val::s("padding-7")});
    // Evaluate in the client layout: compile again with its option.
    cu_free_expr_1(e, CU_EXPR_OPT_MEM_FUNCS, CountingMem::funcs());
    // The values passed to the evaluation form a list of one, so s needs index 0 here and not the
    // 7 it has in the standard resolver.
    Resolver one;
    one.var("s", PV_CHAR_PTR, 0);
    ASSERT_EQ(cu_comp_expr_1(text.c_str(), CU_EXPR_OPT_MEM_FUNCS | CU_EXPR_OPT_CLIENT_LAYOUT,
                             Resolver::callback, &one, &e, CountingMem::funcs()),
              0);
    int result = -1;
    EXPECT_EQ(cu_exec_expr_1(e, CU_EXPR_OPT_CLIENT_LAYOUT, yes.data(), 1, &result), 0);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(cu_exec_expr_1(e, CU_EXPR_OPT_CLIENT_LAYOUT, no.data(), 1, &result), 0);
    EXPECT_EQ(result, 0);
    cu_free_expr_1(e, CU_EXPR_OPT_MEM_FUNCS, CountingMem::funcs());
    EXPECT_EQ(CountingMem::allocations, CountingMem::frees);
    CountingMem::reset();
}

// The constant value of a compiled expression's only operand node of a
// list or range: the constant right operand of the root.
const_node_t *right_constant(cu_compiled_expr_t e) {
    // Works for an expression such as "x IN {1, 2}", where the root is an operator and the list on
    // its right was folded. With a variable in the list the kind check fails.
    node_t *root = node_at(e, e->root);
    EXPECT_EQ(root->kind, CU_NODE_OPERATOR);
    node_t *n = node_at(e, as_op(root)->right);
    EXPECT_EQ(n->kind, CU_NODE_CONSTANT);
    return as_const(n);
}

// Reads a folded numeric list as a flat sequence in which each range takes two entries, the lower
// and the upper bound. T must be the C type that belongs to the node's data type.
template <class T>
std::vector<T> pairs_of(const const_node_t *c) {
    auto *a = reinterpret_cast<const pv_array_t *>(c->value);
    std::vector<T> out;
    for (uint32_t i = 0; i < a->element_count; ++i) {
        T v;
        // Each element occupies a full value slot whatever its type, so only the first sizeof(T)
        // bytes of the slot are copied.
        std::memcpy(&v, &a->elements[i], sizeof v);
        out.push_back(v);
    }
    return out;
}

// Constant lists and ranges fold into one constant node; lists with a
// variable make a ',' node.
TEST(ExprCompile, ConstantListsAndRangesFold) {
    Resolver r = standard();
    cu_compiled_expr_t e = nullptr;
    ASSERT_EQ(cu_comp_expr_1("x IN {1, 2, 3, 7..9, -2}", 0, Resolver::callback, &r, &e), 0);
    const_node_t *c = right_constant(e);
    EXPECT_EQ(c->n.data_type, PV_INT32_ARRAY);
    EXPECT_EQ(c->n.flags, CU_NODE_RANGE);
    // The folded list is sorted, and a single value is a range from itself to itself. Neighbouring
    // integers are merged: 1, 2 and 3 become 1..3, so five items end up as the three pairs -2..-2,
    // 1..3 and 7..9.
    EXPECT_EQ(pairs_of<int32_t>(c), (std::vector<int32_t>{-2, -2, 1, 3, 7, 9}));
    uint32_t ops = 0, vars = 0, consts = 0;
    cu_get_expr_props_1(e, &ops, &vars, &consts);
    EXPECT_EQ(ops, 7u);  // IN, four ',', '..' and the folded '-'
    EXPECT_EQ(consts, 6u);
    // The folded operands gave their room back: the block holds the list,
    // x, IN and the evaluation plan.
    int nodes = 0;
    for (char *p = reinterpret_cast<char *>(e) + sizeof(cu_expr_header_t); p < e->next_free;
         p += reinterpret_cast<node_t *>(p)->size) {
        ++nodes;
    }
    EXPECT_EQ(nodes, 4);
    cu_free_expr_1(e, 0);

    // The variable can change between evaluations, so the list is not folded. The ',' node already
    // has the array type and the range flag that a folded list of these types would have.
    ASSERT_EQ(cu_comp_expr_1("x IN {x, 2}", 0, Resolver::callback, &r, &e), 0);
    node_t *list = node_at(e, as_op(node_at(e, e->root))->right);
    EXPECT_EQ(list->kind, CU_NODE_OPERATOR);
    EXPECT_EQ(as_op(list)->op, CU_OP_LIST);
    EXPECT_EQ(list->flags, CU_NODE_RANGE);
    EXPECT_EQ(list->data_type, PV_INT32_ARRAY);
    cu_free_expr_1(e, 0);

    // 64-bit bounds stay 64-bit; the full unsigned range is valid.
    ASSERT_EQ(cu_comp_expr_1("ul IN 4294967296..4294967300", 0, Resolver::callback, &r, &e), 0);
    c = right_constant(e);
    EXPECT_EQ(c->n.data_type, PV_INT64_ARRAY);
    EXPECT_EQ(pairs_of<int64_t>(c), (std::vector<int64_t>{4294967296, 4294967300}));
    cu_free_expr_1(e, 0);
    ASSERT_EQ(cu_comp_expr_1("ul IN 0..18446744073709551615", 0, Resolver::callback, &r, &e), 0);
    c = right_constant(e);
    EXPECT_EQ(c->n.data_type, PV_UINT64_ARRAY);
    EXPECT_EQ(pairs_of<uint64_t>(c), (std::vector<uint64_t>{0, UINT64_MAX}));
    cu_free_expr_1(e, 0);

    // A number list takes the larger element type; a range the larger
    // integer type.
    ASSERT_EQ(cu_comp_expr_1("d IN {1.0, 2.5}", 0, Resolver::callback, &r, &e), 0);
    c = right_constant(e);
    EXPECT_EQ(c->n.data_type, PV_FLOAT64_ARRAY);
    // Floating values are stored as pairs too, each with equal bounds.
    EXPECT_EQ(pairs_of<double>(c), (std::vector<double>{1.0, 1.0, 2.5, 2.5}));
    cu_free_expr_1(e, 0);
    // The bounds are INT64 and UINT32, and the range takes INT64, which holds both. Since they are
    // variables the range stays an operator node, and that node must have at least 24 bytes from
    // its result field on.
    ASSERT_EQ(cu_comp_expr_1("x IN l..u", 0, Resolver::callback, &r, &e), 0);
    node_t *range = node_at(e, as_op(node_at(e, e->root))->right);
    EXPECT_EQ(as_op(range)->op, CU_OP_RANGE);
    EXPECT_EQ(range->data_type, PV_INT64_ARRAY);
    EXPECT_EQ(range->flags, CU_NODE_RANGE);
    EXPECT_GE(range->size, offsetof(op_node_t, result) + 24);
    cu_free_expr_1(e, 0);
}

// Lists of strings keep their items, in order and with duplicates, inline in
// the constant: pointers into it in the client layout, offsets from the
// array in the protocol layout; growth of the block moves them along.
TEST(ExprCompile, StringListsHoldTheirItems) {
    Resolver r = standard();
    const std::vector<std::string> want = {"alpha", "b", "alpha", std::string(40, 'z')};
    std::string text = "s IN {'alpha', 'b', 'alpha', '" + want[3] + "'}";
    for (int n = 0; n < 30; ++n) text += " && s != 'pad-" + std::to_string(n) + "'";
    for (uint32_t layout : {0u, CU_EXPR_OPT_CLIENT_LAYOUT}) {
        SCOPED_TRACE(layout);
        CountingMem::reset();
        CountingMem::move_on_realloc = true;
        cu_compiled_expr_t e = nullptr;
        ASSERT_EQ(cu_comp_expr_1(text.c_str(), layout | CU_EXPR_OPT_MEM_FUNCS, Resolver::callback,
                                 &r, &e, CountingMem::funcs()),
                  0);
        // The list is the right operand of the leftmost '&&' chain's first term.
        node_t *n = node_at(e, e->root);
        // The terms joined by '&&' group from the left, so the first term of the text lies deepest
        // on the left side.
        while (n->kind == CU_NODE_OPERATOR && as_op(n)->op == CU_OP_LAND) {
            n = node_at(e, as_op(n)->left);
        }
        const_node_t *c = as_const(node_at(e, as_op(n)->right));
        EXPECT_EQ(c->n.data_type, PV_CHAR_PTR_ARRAY);
        // No range flag: strings are kept as single items, while numbers become pairs of bounds.
        EXPECT_EQ(c->n.flags, 0);
        auto *a = reinterpret_cast<const pv_array_t *>(c->value);
        ASSERT_EQ(a->element_count, want.size());
        const char *lo = reinterpret_cast<const char *>(c->value);
        const char *hi = reinterpret_cast<const char *>(c) + c->n.size;
        for (uint32_t i = 0; i < a->element_count; ++i) {
            const char *item = layout ? a->elements[i].ptr_char
                                      : lo + static_cast<uint32_t>(a->elements[i].val_uint64);
            // The item must lie inside the list's own node, after the start of the array. An
            // address from before the block moved would be outside.
            EXPECT_TRUE(item > lo && item < hi);
            EXPECT_STREQ(item, want[i].c_str());
        }
        cu_free_expr_1(e, CU_EXPR_OPT_MEM_FUNCS, CountingMem::funcs());
        EXPECT_EQ(CountingMem::allocations, CountingMem::frees);
    }
    CountingMem::reset();
}

TEST(ExprCompile, ListAndRangeErrors) {
    Resolver r = standard();
    struct Case {
        const char *text;
        int id;
        const char *message;
    };
    // A null message means that only the id is checked. The bounds are compared in their own type:
    // 4294967295..0 is refused as unsigned, although the same bits read as signed would be -1..0
    // and in order. Messages name IN as '<|' and the subscript as '[]'.
    const Case cases[] = {
        {"x IN 5..1", 13,
         "2641-032 The range specification is not valid. The left operand must be less than or "
         "equal to the right operand.\n"},
        {"u IN 4294967295..0", 13, nullptr},
        {"x IN -1..-2", 13, nullptr},
        {"x IN {1, 'a'}", 22, "2641-010 The operands are incompatible for operator ','.\n"},
        {"s IN {Data, s}", 22, "2641-010 The operands are incompatible for operator ','.\n"},
        {"x IN 1..d", 22,
         "2641-008 The left operand data type is not valid for the '..' operator.\n"},
        {"x IN d..1", 22,
         "2641-008 The left operand data type is not valid for the '..' operator.\n"},
        {"x IN x..d", 22,
         "2641-009 The right operand data type is not valid for the '..' operator.\n"},
        {"x IN s..2", 22,
         "2641-008 The left operand data type is not valid for the '..' operator.\n"},
        {"x IN {sd, 1}", 22,
         "2641-008 The left operand data type is not valid for the ',' operator.\n"},
        {"{1, 2}[0] > 1", 4, "2641-010 The operands are incompatible for operator '[]'.\n"},
        {"(x..x)[0] > 1", 4, "2641-010 The operands are incompatible for operator '[]'.\n"},
        {"s IN {1, 2}", 22, "2641-010 The operands are incompatible for operator '<|'.\n"},
        {"{1, 2}", 4,
         "2641-018 Expression has no operators, or the data type of the expression result is not "
         "valid.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cu_comp_expr_1(c.text, 0, Resolver::callback, &r, nullptr), c.id);
        int id = 0;
        std::string m = current_message(&id);
        EXPECT_EQ(id, c.id);
        if (c.message != nullptr) {
            EXPECT_EQ(m, c.message);
        }
    }
    // A constant list too large for the block is an allocation failure.
    std::string text =
        "s IN {'" + std::string(40000, 'a') + "', '" + std::string(30000, 'b') + "'}";
    EXPECT_EQ(cu_comp_expr_1(text.c_str(), 0, Resolver::callback, &r, nullptr), 3);
}

// Every allocation of a fold can fail; the block and the work buffer are
// freed and the failure reported.
TEST(ExprCompile, ListFoldAllocationFailures) {
    Resolver r = standard();
    const std::string text = "s IN {'a', 'b', '" + std::string(600, 'c') + "'} && x IN {1, 2..4}";
    // Ends at the first compile that succeeds. Reaching n above 2 means that at least the first
    // two allocations were made to fail and were reported with id 3.
    for (long n = 1;; ++n) {
        CountingMem::reset();
        CountingMem::fail_at = n;
        cu_compiled_expr_t e = nullptr;
        int rc = cu_comp_expr_1(text.c_str(), CU_EXPR_OPT_MEM_FUNCS, Resolver::callback, &r, &e,
                                CountingMem::funcs());
        if (rc == 0) {
            cu_free_expr_1(e, CU_EXPR_OPT_MEM_FUNCS, CountingMem::funcs());
            EXPECT_EQ(CountingMem::allocations, CountingMem::frees);
            EXPECT_GT(n, 2);
            break;
        }
        EXPECT_EQ(rc, 3);
        EXPECT_EQ(CountingMem::allocations, CountingMem::frees) << n;
    }
    CountingMem::reset();
}

// The constant list compared with the root's variable, and the nodes of
// the block by kind.
const_node_t *list_operand(cu_compiled_expr_t e) {
    op_node_t *root = as_op(node_at(e, e->root));
    node_t *n = node_at(e, root->right);
    // The list may stand on either side, as in "{'0x', '0X'} &< Data", so the left operand is
    // tried when the right one is not a constant.
    if (n->kind != CU_NODE_CONSTANT) n = node_at(e, root->left);
    EXPECT_EQ(n->kind, CU_NODE_CONSTANT);
    return as_const(n);
}

int dead_nodes(cu_compiled_expr_t e) {
    int dead = 0;
    for (char *p = reinterpret_cast<char *>(e) + sizeof(cu_expr_header_t); p < e->next_free;
         p += reinterpret_cast<node_t *>(p)->size) {
        if (reinterpret_cast<node_t *>(p)->kind == CU_NODE_DEAD) ++dead;
    }
    // The evaluation plan carries the dead kind as well, so it is taken off the count. What
    // remains are the nodes given up during compilation.
    return dead - (e->plan != 0 ? 1 : 0);
}

// The item of element i of a constant's array, in either layout.
const char *item_at(const const_node_t *c, uint32_t i, bool client) {
    // In the client layout an element holds a pointer to its item. Otherwise it holds the item's
    // distance in bytes from the start of the array, so the array's address has to be added.
    auto *a = reinterpret_cast<const pv_array_t *>(c->value);
    if (client) return a->elements[i].ptr_char;
    return reinterpret_cast<const char *>(a) + static_cast<uint32_t>(a->elements[i].val_uint64);
}

// A list of quoted texts compared with binaries or handles holds binaries or
// handles: in the list's own node when they fit, else in a new one.
TEST(ExprCompile, StringListsBecomeBinariesAndHandles) {
    Resolver r = standard();
    for (uint32_t layout : {0u, CU_EXPR_OPT_CLIENT_LAYOUT}) {
        SCOPED_TRACE(layout);
        const bool client = layout != 0;
        cu_compiled_expr_t e = nullptr;
        ASSERT_EQ(cu_comp_expr_1("Data IN {'0x0102', '0x03'}", layout, Resolver::callback, &r, &e),
                  0);
        const_node_t *c = list_operand(e);
        EXPECT_EQ(c->n.data_type, PV_BINARY_PTR_ARRAY);
        // Both binaries fit in the room of their texts, so the list was converted in place and no
        // node was given up.
        EXPECT_EQ(dead_nodes(e), 0);
        const std::vector<std::vector<uint8_t>> want = {{1, 2}, {3}};
        for (uint32_t i = 0; i < 2; ++i) {
            auto *b = reinterpret_cast<const pv_binary_t *>(item_at(c, i, client));
            EXPECT_GT(reinterpret_cast<const char *>(b), reinterpret_cast<const char *>(c->value));
            EXPECT_LT(reinterpret_cast<const char *>(b),
                      reinterpret_cast<const char *>(c) + c->n.size);
            EXPECT_EQ(std::vector<uint8_t>(b->data, b->data + b->length), want[i]);
        }
        cu_free_expr_1(e, 0);

        // Empty binaries take more room than their texts: a new node, the
        // old one left dead.
        ASSERT_EQ(cu_comp_expr_1("{'0x', '0X'} &< Data", layout, Resolver::callback, &r, &e), 0);
        c = list_operand(e);
        EXPECT_EQ(c->n.data_type, PV_BINARY_PTR_ARRAY);
        EXPECT_EQ(dead_nodes(e), 1);
        EXPECT_EQ(reinterpret_cast<const pv_binary_t *>(item_at(c, 1, client))->length, 0u);
        cu_free_expr_1(e, 0);

        // Handles replace their texts where they lie.
        ASSERT_EQ(cu_comp_expr_1("Rh IN {'0x1 0x0 0x1 0x2 0x3 0x4', '0x4005 0x7 0x9 0x0 0x0 0x0'}",
                                 layout, Resolver::callback, &r, &e),
                  0);
        c = list_operand(e);
        EXPECT_EQ(c->n.data_type, PV_RSRC_HANDLE_PTR_ARRAY);
        auto *h0 = reinterpret_cast<const pv_resource_handle_t *>(item_at(c, 0, client));
        auto *h1 = reinterpret_cast<const pv_resource_handle_t *>(item_at(c, 1, client));
        // The first two values of a text share the header, the first in the low half: "0x4005 0x7"
        // gives 0x00074005. The third value is id1, which is 9 for the second handle.
        EXPECT_EQ(h0->header, 0x00000001u);
        EXPECT_EQ(h0->id.id4, 4u);
        EXPECT_EQ(h1->header, 0x00074005u);
        EXPECT_EQ(h1->id.id1, 9u);
        // The second text starts where the first one's padded text ends.
        EXPECT_EQ(reinterpret_cast<const char *>(h1) - reinterpret_cast<const char *>(h0), 24);
        cu_free_expr_1(e, 0);
    }
}

TEST(ExprCompile, MalformedBinaryAndHandleListTexts) {
    Resolver r = standard();
    // Inside a list the quoted excerpt stops with the item's text: it reads "zz" here, where the
    // same mistake in a single constant shows "zz'" with the closing quote. Too few values at the
    // end of a text therefore give an empty excerpt.
    const CompileError cases[] = {
        {"Data IN {'0x01', '12'}", 0, 4,
         "2641-023 Error in binary constant. A value of either \"0x\" or \"0X\" was expected.\n"},
        {"Data IN {'0x0a 0xzz', '0x01'}", CU_EXPR_OPT_CLIENT_LAYOUT, 4,
         "2641-024 A character was encountered in the binary constant near \"zz\" that is not "
         "valid.\n"},
        {"{'0x0a0', '0x'} == Data", 0, 4,
         "2641-001 Binary constant does not have an even number of characters near \"0x0a0\".\n"},
        {"Rh IN {'zz', '0x1 0x0 0x1 0x2 0x3 0x4'}", 0, 4,
         "2641-002 Error in resource handle constant near \"zz\". A value starting with either "
         "\"0x\" or \"0X\" was expected.\n"},
        {"Rh IN {'0x1 0x0 0x1 0x2 0x3 0x4', '0x10000 0x0 0x0 0x0 0x0 0x0'}",
         CU_EXPR_OPT_CLIENT_LAYOUT, 4,
         "2641-003 The hex value specified near \"0x10000 0x\" in resource handle constant is not "
         "valid.\n"},
        {"Rh IN {'0x1 0x2', '0x3'}", 0, 4,
         "2641-004 Too few values specified for resource handle constant near \"\".\n"},
    };
    for (const CompileError &c : cases) {
        SCOPED_TRACE(c.text);
        cu_compiled_expr_t e = nullptr;
        EXPECT_EQ(cu_comp_expr_1(c.text, c.options, Resolver::callback, &r, &e), c.id);
        EXPECT_EQ(e, nullptr);
        EXPECT_EQ(current_message(), c.message);
    }
    // The new node's allocation can fail like any other.
    const std::string text = "{'0x', '0x', '0x" + std::string(900, '0') + "'} &< Data";
    for (long n = 1;; ++n) {
        CountingMem::reset();
        CountingMem::fail_at = n;
        cu_compiled_expr_t e = nullptr;
        int rc = cu_comp_expr_1(text.c_str(), CU_EXPR_OPT_MEM_FUNCS, Resolver::callback, &r, &e,
                                CountingMem::funcs());
        // After a success one allocation is still in use, the compiled block, as it is freed only
        // below. After a failure nothing may remain.
        EXPECT_EQ(CountingMem::allocations - (rc == 0 ? 1 : 0), CountingMem::frees) << n;
        if (rc == 0) {
            cu_free_expr_1(e, CU_EXPR_OPT_MEM_FUNCS, CountingMem::funcs());
            EXPECT_GT(n, 2);
            break;
        }
        ASSERT_EQ(rc, 3);
    }
    CountingMem::reset();
}

}  // namespace
