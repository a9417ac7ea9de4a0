// Tokenizer of the expression language and the conversion of constant tokens
// into constant nodes.
#include <locale.h>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "expr_internal.h"
#include "mem.h"

namespace pv::cu::expr {
namespace {

// Splits expression text with a table-driven automaton and turns constant tokens into nodes of the
// compilation block. get_token walks tables computed at compile time, one character per step, and
// records the type, start and length of a token that still points into the source text. Names can
// then be looked up with lookup_keyword and operator spellings resolved with operator_code, while
// convert_token builds a node from a number or string, guided by a type hint. Failures come back
// as non-zero codes, except in get_token, which yields a TOK_ERROR token.
constexpr int CLASSES = 25;
constexpr int STATES = 22;
// Shares next_state with the real state numbers, 0 to 21, so it must stay outside their range.
constexpr uint8_t END = 255;
// Lies past the last class, 24, so get_token has to replace it before computing a table index.
constexpr uint8_t DYNAMIC = 255;  // '$' and '@': the class depends on the options

// Character classes.
enum : uint8_t {
    C_NUL = 0,
    C_OTHER = 1,
    C_EQ = 2,
    C_DQUOTE = 3,
    C_DOLLAR = 4,
    C_SIGN = 5,
    C_DOT = 6,
    C_ZERO = 7,
    C_OCT = 8,
    C_DEC = 9,
    C_AT = 10,
    C_HEXLETTER = 11,
    C_LETTER = 12,
    C_X = 13,
    C_SINGLE = 14,
    C_BACKSLASH = 15,
    C_E = 16,
    C_SQUOTE = 17,
    C_LT = 18,
    C_GT = 19,
    C_BANG = 20,
    C_BAR = 21,
    C_AMP = 22,
    C_QUESTION = 23,
    C_TILDE = 24,
};

struct char_class_table {
    uint8_t c[256];
    constexpr void set(char ch, uint8_t cls) { c[static_cast<uint8_t>(ch)] = cls; }
};

// Later assignments override earlier ones, so the letter ranges must come before the hexadecimal
// letters, E and X. Bytes left at C_OTHER, such as tabs and those from 128 up, cannot start a
// token but are accepted inside quotes.
constexpr char_class_table make_char_class() {
    char_class_table t{};
    for (int i = 0; i < 256; ++i) t.c[i] = C_OTHER;
    t.c[0] = C_NUL;
    t.set('=', C_EQ);
    t.set('"', C_DQUOTE);
    t.set('$', DYNAMIC);
    t.set('@', DYNAMIC);
    t.set('+', C_SIGN);
    t.set('-', C_SIGN);
    t.set('.', C_DOT);
    t.set('0', C_ZERO);
    for (int i = '1'; i <= '7'; ++i) t.c[i] = C_OCT;
    t.set('8', C_DEC);
    t.set('9', C_DEC);
    for (int i = 'A'; i <= 'Z'; ++i) t.c[i] = C_LETTER;
    for (int i = 'a'; i <= 'z'; ++i) t.c[i] = C_LETTER;
    // E is left out because it has a class of its own: it can be a hexadecimal digit, a letter of
    // a name or the start of an exponent.
    for (const char *p = "ABCDFabcdf"; *p; ++p) t.c[static_cast<uint8_t>(*p)] = C_HEXLETTER;
    t.set('E', C_E);
    t.set('e', C_E);
    t.set('X', C_X);
    t.set('x', C_X);
    t.set('_', C_LETTER);
    for (const char *p = "%()*,/[]^{}"; *p; ++p) t.c[static_cast<uint8_t>(*p)] = C_SINGLE;
    t.set('\\', C_BACKSLASH);
    t.set('\'', C_SQUOTE);
    t.set('<', C_LT);
    t.set('>', C_GT);
    t.set('!', C_BANG);
    t.set('|', C_BAR);
    t.set('&', C_AMP);
    t.set('?', C_QUESTION);
    t.set('~', C_TILDE);
    return t;
}

constexpr char_class_table char_class = make_char_class();

struct machine_t {
    uint8_t next_state[STATES * CLASSES];
    // Signed, since one transition moves the cursor back by a character.
    int8_t char_save[STATES * CLASSES];
    uint8_t token_type[STATES * CLASSES];
};

// One transition: where to go, whether the character is taken, and the type
// the token has if it ends here.
struct builder {
    // Starts zeroed, and a cell left that way would lead back to state 0 without taking the
    // character. Hence make_machine fills all classes of a state first and then overwrites the
    // exceptions.
    machine_t m{};
    constexpr void set(int state, int cls, uint8_t next, int8_t save, uint8_t type) {
        m.next_state[state * CLASSES + cls] = next;
        m.char_save[state * CLASSES + cls] = save;
        m.token_type[state * CLASSES + cls] = type;
    }
    // Every class of a state ends the token without taking the character.
    constexpr void ends(int state, uint8_t type) {
        for (int c = 0; c < CLASSES; ++c) set(state, c, END, 0, type);
    }
    constexpr void stay(int state, int cls, uint8_t type) { set(state, cls, state, 1, type); }
    constexpr void take_end(int state, int cls, uint8_t type) { set(state, cls, END, 1, type); }
};

constexpr bool is_letter_class(int c) {
    return c == C_HEXLETTER || c == C_LETTER || c == C_X || c == C_E;
}
constexpr bool is_digit_class(int c) { return c == C_ZERO || c == C_OCT || c == C_DEC; }

// The type in a cell counts when that cell ends the token, so a state's default is the type of the
// text read so far. States inside quotes default to TOK_ERROR, because ending there means the
// closing quote is missing.
constexpr machine_t make_machine() {
    builder b;
    // 0: start.
    b.ends(0, TOK_ERROR);
    for (int c = 0; c < CLASSES; ++c) {
        // With the options on, '$' is accepted here as the first character of a name, while '@' is
        // accepted in state 4 after the first one; neither works in the other place.
        if (is_letter_class(c) || c == C_DOLLAR) b.set(0, c, 4, 1, TOK_NAME);
    }
    b.set(0, C_ZERO, 6, 1, TOK_OCTAL);
    b.set(0, C_OCT, 9, 1, TOK_DECIMAL);
    b.set(0, C_DEC, 9, 1, TOK_DECIMAL);
    b.set(0, C_DQUOTE, 2, 1, TOK_ERROR);
    b.set(0, C_SQUOTE, 13, 1, TOK_ERROR);
    b.set(0, C_DOT, 5, 1, TOK_OPERATOR);
    b.set(0, C_EQ, 1, 1, TOK_OPERATOR);
    b.set(0, C_SIGN, 1, 1, TOK_OPERATOR);
    b.set(0, C_LT, 15, 1, TOK_OPERATOR);
    b.set(0, C_GT, 16, 1, TOK_OPERATOR);
    b.set(0, C_BANG, 17, 1, TOK_OPERATOR);
    b.set(0, C_BAR, 18, 1, TOK_OPERATOR);
    b.set(0, C_AMP, 19, 1, TOK_OPERATOR);
    b.set(0, C_QUESTION, 20, 1, TOK_OPERATOR);
    b.set(0, C_TILDE, 21, 1, TOK_OPERATOR);
    b.take_end(0, C_SINGLE, TOK_OPERATOR);
    // The terminator is taken as an operator of length 1, which operator_code maps to CU_OP_END.
    // The cursor is then past the end of the text, so it must not be passed to get_token again.
    b.take_end(0, C_NUL, TOK_OPERATOR);
    // 1: after '=', '+' or '-'.
    b.ends(1, TOK_OPERATOR);
    // The state also serves '+' and '-', so += is read as one token; operator_code then rejects
    // it, since '+' has no OPF_SECOND.
    b.take_end(1, C_EQ, TOK_OPERATOR);
    b.take_end(1, C_QUESTION, TOK_OPERATOR);
    b.take_end(1, C_TILDE, TOK_OPERATOR);
    // 2, 3: inside "...".
    for (int c = 0; c < CLASSES; ++c) b.stay(2, c, TOK_ERROR);
    b.set(2, C_BACKSLASH, 3, 1, TOK_ERROR);
    b.take_end(2, C_DQUOTE, TOK_STRING);
    // The terminator is not taken, so an unclosed string ends as TOK_ERROR with the cursor on the
    // NUL instead of running past it. State 3 does the same after a backslash.
    b.set(2, C_NUL, END, 0, TOK_ERROR);
    // Taking the character after a backslash without looking at it keeps an escaped quote from
    // closing the string.
    for (int c = 0; c < CLASSES; ++c) b.set(3, c, 2, 1, TOK_ERROR);
    b.set(3, C_NUL, END, 0, TOK_ERROR);
    // 4: name.
    b.ends(4, TOK_NAME);
    for (int c = 0; c < CLASSES; ++c) {
        if (is_letter_class(c) || is_digit_class(c) || c == C_AT) b.stay(4, c, TOK_NAME);
    }
    // 5: after '.'.
    b.ends(5, TOK_OPERATOR);
    b.set(5, C_ZERO, 10, 1, TOK_FLOAT);
    b.set(5, C_OCT, 10, 1, TOK_FLOAT);
    b.set(5, C_DEC, 10, 1, TOK_FLOAT);
    b.take_end(5, C_DOT, TOK_OPERATOR);
    // 6: after a leading '0'.
    b.ends(6, TOK_OCTAL);
    b.set(6, C_DOT, 10, 1, TOK_FLOAT);
    b.set(6, C_X, 7, 1, TOK_HEX);
    b.set(6, C_OCT, 8, 1, TOK_OCTAL);
    // An 8 or 9 after a leading zero still allows a fraction: 09.5 becomes a float. A plain 09
    // passes here, but convert_integer refuses it, because strtoull with base 0 reads octal and
    // stops at the 9.
    b.set(6, C_DEC, 9, 1, TOK_DECIMAL);
    b.take_end(6, C_ZERO, TOK_OCTAL);
    // 7: hexadecimal digits.
    b.ends(7, TOK_HEX);
    for (int c = 0; c < CLASSES; ++c) {
        // A bare 0x also ends as TOK_HEX and fails later, when strtoull stops after the 0.
        if (is_digit_class(c) || c == C_HEXLETTER || c == C_E) b.stay(7, c, TOK_HEX);
    }
    // 8: octal digits.
    b.ends(8, TOK_OCTAL);
    b.stay(8, C_ZERO, TOK_OCTAL);
    b.stay(8, C_OCT, TOK_OCTAL);
    b.set(8, C_DEC, 9, 1, TOK_DECIMAL);
    b.set(8, C_DOT, 10, 1, TOK_FLOAT);
    // 9: decimal digits.
    b.ends(9, TOK_DECIMAL);
    b.stay(9, C_ZERO, TOK_DECIMAL);
    b.stay(9, C_OCT, TOK_DECIMAL);
    b.stay(9, C_DEC, TOK_DECIMAL);
    // An exponent is reachable only through a '.': 1e5 is read as the number 1 followed by the
    // name e5.
    b.set(9, C_DOT, 10, 1, TOK_FLOAT);
    // 10: fraction; a second '.' gives the first one back (1..5).
    b.ends(10, TOK_FLOAT);
    b.stay(10, C_ZERO, TOK_FLOAT);
    b.stay(10, C_OCT, TOK_FLOAT);
    b.stay(10, C_DEC, TOK_FLOAT);
    b.set(10, C_E, 11, 1, TOK_FLOAT);
    // For 1..5 the scan has taken "1." when it meets the second dot. Moving back by one leaves "1"
    // as a decimal token, and the next call starts at "..", the range operator.
    b.set(10, C_DOT, END, -1, TOK_DECIMAL);
    // 11: after the exponent letter.
    b.ends(11, TOK_FLOAT);
    // The token may stop after the letter or the sign, as in 1.5e+. It is still a float here, but
    // convert_float rejects it because the conversion stops before the letter.
    b.set(11, C_SIGN, 12, 1, TOK_FLOAT);
    b.set(11, C_ZERO, 12, 1, TOK_FLOAT);
    b.set(11, C_OCT, 12, 1, TOK_FLOAT);
    b.set(11, C_DEC, 12, 1, TOK_FLOAT);
    // 12: exponent digits.
    b.ends(12, TOK_FLOAT);
    b.stay(12, C_ZERO, TOK_FLOAT);
    b.stay(12, C_OCT, TOK_FLOAT);
    b.stay(12, C_DEC, TOK_FLOAT);
    // 13, 14: inside '...'.
    for (int c = 0; c < CLASSES; ++c) b.stay(13, c, TOK_ERROR);
    b.set(13, C_BACKSLASH, 14, 1, TOK_ERROR);
    b.take_end(13, C_SQUOTE, TOK_STRING);
    b.set(13, C_NUL, END, 0, TOK_ERROR);
    for (int c = 0; c < CLASSES; ++c) b.set(14, c, 13, 1, TOK_ERROR);
    b.set(14, C_NUL, END, 0, TOK_ERROR);
    // 15 to 21: second characters of operators.
    b.ends(15, TOK_OPERATOR);
    // The pairs taken by the automaton and the entries of pairs belong together: a pair taken here
    // but absent there fails in operator_code, and one listed there but not taken here never
    // arrives as a single token.
    b.take_end(15, C_EQ, TOK_OPERATOR);
    b.take_end(15, C_LT, TOK_OPERATOR);
    b.take_end(15, C_GT, TOK_OPERATOR);
    b.ends(16, TOK_OPERATOR);
    b.take_end(16, C_EQ, TOK_OPERATOR);
    b.take_end(16, C_LT, TOK_OPERATOR);
    b.take_end(16, C_GT, TOK_OPERATOR);
    b.ends(17, TOK_OPERATOR);
    b.take_end(17, C_EQ, TOK_OPERATOR);
    b.take_end(17, C_QUESTION, TOK_OPERATOR);
    b.take_end(17, C_TILDE, TOK_OPERATOR);
    b.ends(18, TOK_OPERATOR);
    b.take_end(18, C_LT, TOK_OPERATOR);
    b.take_end(18, C_BAR, TOK_OPERATOR);
    b.ends(19, TOK_OPERATOR);
    b.take_end(19, C_LT, TOK_OPERATOR);
    b.take_end(19, C_AMP, TOK_OPERATOR);
    b.ends(20, TOK_OPERATOR);
    b.take_end(20, C_EQ, TOK_OPERATOR);
    b.ends(21, TOK_OPERATOR);
    return b.m;
}

constexpr machine_t machine = make_machine();

// Within a table, records are sorted by their first byte.
constexpr keyword_t keywords_2[] = {
    {"IN", 2, 2, CU_OP_CANY, "|<"},
    {"OR", 2, 2, CU_OP_LOR, "||"},
    {"in", 2, 2, CU_OP_CANY, "|<"},
    {"or", 2, 2, CU_OP_LOR, "||"},
};
// Only all-capital and all-small spellings are listed, so And finds no match. The last field is
// the punctuation with the same code, such as && for AND.
constexpr keyword_t keywords_3[] = {
    {"AND", 3, 2, CU_OP_LAND, "&&"},
    {"NOT", 3, 1, CU_OP_LNOT, "!"},
    {"and", 3, 2, CU_OP_LAND, "&&"},
    {"not", 3, 1, CU_OP_LNOT, "!"},
};
constexpr keyword_t keywords_4[] = {
    {"LIKE", 4, 2, CU_OP_LIKE, "=?"},
    {"like", 4, 2, CU_OP_LIKE, "=?"},
};
constexpr keyword_t not_keywords_2[] = {
    {"IN", 2, 2, CU_OP_NCANY, "><"},
    {"in", 2, 2, CU_OP_NCANY, "><"},
};
constexpr keyword_t not_keywords_4[] = {
    {"LIKE", 4, 2, CU_OP_NLIKE, "!?"},
    {"like", 4, 2, CU_OP_NLIKE, "!?"},
};

// Indexed by the first character of an operator. Code 255 marks a character that starts none, so
// no real code may have that value.
struct operator_table {
    operator_rec_t r[128];
};

constexpr operator_table make_operators() {
    operator_table t{};
    for (auto &r : t.r) r = {255, 0, {0, 0}};
    auto set = [&t](char c, uint32_t code, uint8_t flags) {
        t.r[static_cast<uint8_t>(c)] = {static_cast<uint8_t>(code), flags, {0, 0}};
    };
    set('\0', CU_OP_END, 0);
    set('!', CU_OP_LNOT, OPF_UNARY | OPF_SECOND);
    set('|', CU_OP_BOR, OPF_SECOND);
    set('&', CU_OP_BAND, OPF_SECOND);
    set('=', CU_OP_EQ, OPF_SECOND);
    set('>', CU_OP_GT, OPF_SECOND);
    set('<', CU_OP_LT, OPF_SECOND);
    set('.', CU_OP_ELEMENT, OPF_SECOND);
    set('*', CU_OP_MULT, 0);
    set('/', CU_OP_DIV, 0);
    set('+', CU_OP_ADD, OPF_UNARY);
    set('-', CU_OP_SUB, OPF_UNARY);
    set('%', CU_OP_MOD, 0);
    set('^', CU_OP_BXOR, 0);
    set('~', CU_OP_BCOMP, OPF_UNARY);
    set(',', CU_OP_LIST, 0);
    set('[', CU_OP_LBRACKET, 0);
    set(']', CU_OP_RBRACKET, 0);
    set('(', CU_OP_LPAREN, 0);
    set(')', CU_OP_RPAREN, 0);
    set('{', CU_OP_LBRACE, 0);
    set('}', CU_OP_RBRACE, 0);
    set('?', CU_OP_PMAT, OPF_SECOND);
    return t;
}

constexpr operator_table operator_table_data = make_operators();

// Two-character operators, resolved by their second character.
struct pair_t {
    char first, second;
    uint32_t code;
};
// Several spellings share a code: == with a lone =, <> with !=, and ?= with =~.
constexpr pair_t pairs[] = {
    {'!', '=', CU_OP_NE},    {'!', '~', CU_OP_NPMAT}, {'!', '?', CU_OP_NLIKE},
    {'|', '|', CU_OP_LOR},   {'|', '<', CU_OP_CANY},  {'&', '&', CU_OP_LAND},
    {'&', '<', CU_OP_CALL},  {'=', '=', CU_OP_EQ},    {'=', '~', CU_OP_PMAT},
    {'=', '?', CU_OP_LIKE},  {'>', '=', CU_OP_GE},    {'>', '>', CU_OP_RSHF},
    {'>', '<', CU_OP_NCANY}, {'<', '=', CU_OP_LE},    {'<', '<', CU_OP_LSHF},
    {'<', '>', CU_OP_NE},    {'.', '.', CU_OP_RANGE}, {'?', '=', CU_OP_PMAT},
};

// Numbers are read in the C locale whatever the process's locale is.
locale_t c_locale() {
    // Created on first use and kept from then on; a static local is initialized once even with
    // several threads. Under a locale with a decimal comma, the conversion of 1.5 would stop at
    // the dot.
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The argument must have passed is_hex. The tests rely on ASCII order, digits before capitals
// before small letters: 'B' is above '9' and below 'a', so it gives 11.
uint32_t hex_value(char c) {
    if (c <= '9') return static_cast<uint32_t>(c - '0');
    if (c >= 'a') return static_cast<uint32_t>(c - 'a' + 10);
    return static_cast<uint32_t>(c - 'A' + 10);
}

// A token's text, NUL-terminated for the C conversions, which must not read
// into the next token.
class token_copy {
  public:
    explicit token_copy(const cu_expr_operand_t &t) {
        // Tokens of up to 127 characters fit in small_ with their NUL; longer ones go to the heap.
        // If that allocation fails, get() returns null, and callers must check for it.
        if (t.length < sizeof(small_)) {
            p_ = small_;
        } else {
            p_ = static_cast<char *>(mem_alloc(t.length + 1));
            if (p_ == nullptr) return;
            heap_ = true;
        }
        std::memcpy(p_, t.text, t.length);
        p_[t.length] = '\0';
    }
    ~token_copy() {
        if (heap_) mem_free(p_);
    }
    // p_ may point into the object's own small_ or own a heap buffer, so a member-wise copy would
    // dangle or free the buffer twice.
    token_copy(const token_copy &) = delete;
    token_copy &operator=(const token_copy &) = delete;
    const char *get() const { return p_; }

  private:
    char small_[128];
    char *p_ = nullptr;
    bool heap_ = false;
};

int offset_in_text(const comp_ctx_t *ctx, const cu_expr_operand_t *t) {
    return static_cast<int>(t->text - ctx->text);
}

// Appends a constant node with room for value_size bytes of value.
int new_constant(comp_ctx_t *ctx, uint32_t value_size, uint32_t type, uint32_t *off) {
    uint32_t size = static_cast<uint32_t>(offsetof(const_node_t, value)) + value_size;
    int rc = alloc_comp_spc(ctx, size, CU_NODE_CONSTANT, 0, off);
    if (rc != 0) return rc;
    node_t *n = node_at(ctx->block, *off);
    n->data_type = static_cast<uint16_t>(type);
    n->p_value = as_const(n)->value;
    // The cleared length comes from the node's own size, so any bytes beyond value_size are zero
    // too.
    std::memset(as_const(n)->value, 0, n->size - offsetof(const_node_t, value));
    return 0;
}

// Tokens carry no sign, because + and - are operators, so the value is parsed as unsigned. An
// integer hint sets the smallest type to start from, not a limit: with a PV_INT32 hint, 5 becomes
// PV_INT32, 3000000000 PV_UINT32 and 5000000000 PV_INT64, while 5 with a PV_INT64 hint becomes
// PV_INT64.
int convert_integer(comp_ctx_t *ctx, cu_expr_operand_t *entry, uint32_t hint, uint32_t *off) {
    token_copy text(*entry);
    if (text.get() == nullptr) return error(3, MSG_NOMEM, static_cast<int>(entry->length + 1));
    int where = offset_in_text(ctx, entry);
    char *end = nullptr;
    // strtoull leaves errno alone on success, so an old ERANGE would look like an overflow.
    errno = 0;
    unsigned long long v = strtoull(text.get(), &end, 0);
    bool overflow = errno == ERANGE;
    // A shorter parse means that a digit does not fit the base, such as the 8 in 018.
    if (static_cast<uint32_t>(end - text.get()) != entry->length) {
        return error(4, MSG_CONST_CHAR, where);
    }
    uint32_t base = element_type(hint);
    uint32_t type;
    if (base == PV_FLOAT32 || base == PV_FLOAT64) {
        // Keeps the later cast through int64_t in range.
        if (overflow || v > static_cast<unsigned long long>(INT64_MAX)) {
            return error(4, MSG_RANGE, where);
        }
        type = base;
    } else {
        if (overflow) return error(4, MSG_RANGE, where);
        uint32_t start = PV_INT32;
        if (base == PV_UINT32 || base == PV_INT64 || base == PV_UINT64) start = base;
        type = PV_UINT64;
        // The comparisons need the type constants to be ordered PV_INT32, PV_UINT32, PV_INT64,
        // PV_UINT64. A value that passes none of the three tests stays PV_UINT64.
        if (start <= PV_INT32 && v <= static_cast<unsigned long long>(INT32_MAX)) {
            type = PV_INT32;
        } else if (start <= PV_UINT32 && v <= UINT32_MAX) {
            type = PV_UINT32;
        } else if (start <= PV_INT64 && v <= static_cast<unsigned long long>(INT64_MAX)) {
            type = PV_INT64;
        }
    }
    int rc = new_constant(ctx, 8, type, off);
    if (rc != 0) return rc;
    pv_value_t *cell = as_const(node_at(ctx->block, *off))->value;
    switch (type) {
        case PV_INT32:
            cell->val_int32 = static_cast<int32_t>(v);
            break;
        case PV_UINT32:
            cell->val_uint32 = static_cast<uint32_t>(v);
            break;
        case PV_INT64:
            cell->val_int64 = static_cast<int64_t>(v);
            break;
        case PV_UINT64:
            cell->val_uint64 = v;
            break;
        case PV_FLOAT32:
            cell->val_float32 = static_cast<float>(static_cast<int64_t>(v));
            break;
        default:
            cell->val_float64 = static_cast<double>(static_cast<int64_t>(v));
            break;
    }
    entry->data_type = type;
    return 0;
}

int convert_float(comp_ctx_t *ctx, cu_expr_operand_t *entry, uint32_t hint, uint32_t *off) {
    token_copy text(*entry);
    if (text.get() == nullptr) return error(3, MSG_NOMEM, static_cast<int>(entry->length + 1));
    uint32_t base = element_type(hint);
    // A 32-bit hint, integer types included, gives a 32-bit float; other hints give a double. An
    // integer hint does not turn the constant into an integer.
    bool single = base == PV_INT32 || base == PV_UINT32 || base == PV_FLOAT32;
    char *end = nullptr;
    pv_value_t v{};
    if (single) {
        v.val_float32 = strtof_l(text.get(), &end, c_locale());
    } else {
        v.val_float64 = strtod_l(text.get(), &end, c_locale());
    }
    if (static_cast<uint32_t>(end - text.get()) != entry->length) {
        return error(4, MSG_CONST_CHAR, offset_in_text(ctx, entry));
    }
    uint32_t type = single ? PV_FLOAT32 : PV_FLOAT64;
    int rc = new_constant(ctx, 8, type, off);
    if (rc != 0) return rc;
    *as_const(node_at(ctx->block, *off))->value = v;
    entry->data_type = type;
    return 0;
}

// TOK_STRING is given only once the closing quote is taken, so length is at least 2 and the
// subtraction cannot wrap. An empty string yields just the NUL.
int convert_string(comp_ctx_t *ctx, cu_expr_operand_t *entry, uint32_t *off) {
    const char *in = entry->text + 1;
    uint32_t len = entry->length - 2;
    // Removing escapes can only shorten the text, so len + 1 bytes are enough.
    int rc = new_constant(ctx, len + 1, PV_CHAR_PTR, off);
    if (rc != 0) return rc;
    char *out = reinterpret_cast<char *>(as_const(node_at(ctx->block, *off))->value);
    for (uint32_t i = 0; i < len; ++i) {
        char c = in[i];
        if (c == '\\' && i + 1 < len) {
            char next = in[i + 1];
            if (next == '"' || next == '\'' || next == '\\') {
                *out++ = next;
                ++i;
                continue;
            }
        }
        *out++ = c;
    }
    *out = '\0';
    entry->data_type = PV_CHAR_PTR;
    return 0;
}

}  // namespace

// Indexed by word length minus one. Slots without words have a count of 0, so lookup_keyword never
// reads their null table.
const kw_index_t kw_index[4] = {
    {nullptr, 0},
    {keywords_2, sizeof(keywords_2) / sizeof(keywords_2[0])},
    {keywords_3, sizeof(keywords_3) / sizeof(keywords_3[0])},
    {keywords_4, sizeof(keywords_4) / sizeof(keywords_4[0])},
};
const kw_index_t not_kw_index[4] = {
    {nullptr, 0},
    {not_keywords_2, sizeof(not_keywords_2) / sizeof(not_keywords_2[0])},
    {nullptr, 0},
    {not_keywords_4, sizeof(not_keywords_4) / sizeof(not_keywords_4[0])},
};

// The text must end in NUL. For a>=5, 'a' enters state 4 and '>' ends the name untaken, giving
// length 1; the next call enters state 16 on '>', takes '=' and ends with length 2. A character
// that cannot start a token gives TOK_ERROR with length 0 and stays under the cursor, so a caller
// must stop there or it will loop.
void get_token(const comp_ctx_t *ctx, const char **cursor, cu_expr_operand_t *token) {
    const char *p = *cursor;
    while (*p == ' ') ++p;
    const char *start = p;
    uint8_t state = 0;
    uint8_t type = TOK_ERROR;
    for (;;) {
        uint8_t c = static_cast<uint8_t>(*p);
        uint8_t cls = char_class.c[c];
        if (cls == DYNAMIC) {
            if (c == '$') {
                cls = (ctx->options & CU_EXPR_OPT_DOLLAR_NAMES) ? C_DOLLAR : C_OTHER;
            } else {
                cls = (ctx->options & CU_EXPR_OPT_AT_IN_NAMES) ? C_AT : C_OTHER;
            }
        }
        int idx = state * CLASSES + cls;
        // Overwritten at each step, so the type that remains is that of the cell which ended the
        // token.
        type = machine.token_type[idx];
        p += machine.char_save[idx];
        state = machine.next_state[idx];
        if (state == END) break;
    }
    token->data_type = 0;
    token->token_type = type;
    token->length = static_cast<uint32_t>(p - start);
    token->text = start;
    token->node = 0;
    *cursor = p;
}

const keyword_t *lookup_keyword(const kw_index_t *index, uint32_t max_length, const char *word,
                                uint32_t length) {
    // Rejecting 0 first keeps length - 1 from wrapping. max_length must not exceed the number of
    // slots in index.
    if (length < 1 || length > max_length) return nullptr;
    const kw_index_t &ix = index[length - 1];
    for (uint32_t i = 0; i < ix.count; ++i) {
        const keyword_t &k = ix.table[i];
        // For Not, the comparison with NOT fails and the scan stops at the next record, since 'a'
        // is above 'N'.
        if (static_cast<uint8_t>(word[0]) < static_cast<uint8_t>(k.word[0])) break;
        if (std::memcmp(word, k.word, length) == 0) return &k;
    }
    return nullptr;
}

int operator_code(comp_ctx_t *ctx, const char *spelling, uint32_t length, uint32_t offset,
                  uint32_t *code) {
    (void)ctx;
    uint8_t first = static_cast<uint8_t>(spelling[0]);
    const operator_rec_t &rec =
        operator_table_data.r[first < 128 ? first : static_cast<uint8_t>(' ')];
    if (rec.code == 255)
        return error(4, MSG_BAD_CHAR, static_cast<int>(spelling[0]), static_cast<int>(offset));
    if (length <= 1) {
        // A lone '?' has no meaning of its own.
        if (rec.code == CU_OP_PMAT) return error(4, MSG_BAD_MULTI, static_cast<int>(offset));
        *code = rec.code;
        return 0;
    }
    if (length == 2 && (rec.flags & OPF_SECOND)) {
        for (const pair_t &p : pairs) {
            if (p.first == spelling[0] && p.second == spelling[1]) {
                *code = p.code;
                return 0;
            }
        }
    }
    return error(4, MSG_BAD_MULTI, static_cast<int>(offset));
}

// Joins the bytes of groups divided by spaces: 0x0102 0xFF gives 01, 02, FF and length 3. Blank
// text gives length 0. The caller provides the room; len / 2 bytes suffice, since a byte takes two
// digits.
int convert_binary(const char *text, uint32_t len, pv_binary_t *out) {
    const char *p = text;
    const char *end = text + len;
    uint32_t n = 0;
    while (p < end) {
        while (p < end && *p == ' ') ++p;
        if (p == end) break;
        if (!(p + 1 < end && p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))) {
            return error(4, MSG_BIN_PREFIX);
        }
        const char *group = p;
        p += 2;
        const char *digits = p;
        while (p < end && *p != ' ') {
            if (!is_hex(*p)) return error(4, MSG_BIN_CHAR, p);
            ++p;
        }
        // Each group must hold whole bytes by itself: 0x1 0x2 is refused, not joined into 0x12.
        if ((p - digits) % 2 != 0) return error(4, MSG_BIN_ODD, group);
        for (const char *d = digits; d < p; d += 2) {
            out->data[n++] = static_cast<uint8_t>(hex_value(d[0]) << 4 | hex_value(d[1]));
        }
    }
    // Set last, so after an error data may hold bytes of earlier groups while length is not
    // updated.
    out->length = n;
    return 0;
}

// Expects six prefixed hexadecimal numbers: two of up to 16 bits for the header, then four of up
// to 32 bits for the id.
int convert_rh(const char *text, uint32_t len, pv_resource_handle_t *out) {
    const char *p = text;
    const char *end = text + len;
    uint32_t words[6];
    for (int i = 0; i < 6; ++i) {
        while (p < end && *p == ' ') ++p;
        if (!(p + 1 < end && p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))) {
            return error(4, MSG_RH_PREFIX, p);
        }
        const char *number = p;
        p += 2;
        const char *digits = p;
        uint64_t v = 0;
        uint64_t limit = i < 2 ? 0xFFFFu : 0xFFFFFFFFu;
        while (p < end && is_hex(*p)) {
            v = v << 4 | hex_value(*p);
            // Testing after each digit keeps v within 36 bits, so the shift cannot lose high bits.
            // Leading zeros do no harm.
            if (v > limit) return error(4, MSG_RH_HEX, number);
            ++p;
        }
        if (p == digits) return error(4, MSG_RH_HEX, number);
        // The first five numbers need a space after them, so a stray character behind a number is
        // reported here too.
        if (i < 5 && (p == end || *p != ' ')) return error(4, MSG_RH_FEW, p);
        words[i] = static_cast<uint32_t>(v);
    }
    // The first number is the low half: 0x1 and 0x2 give the header 0x00020001.
    out->header = words[0] | words[1] << 16;
    out->id.id1 = words[2];
    out->id.id2 = words[3];
    out->id.id3 = words[4];
    out->id.id4 = words[5];
    return 0;
}

// entry->node and *node receive the same offset, and only on success. The constants counter goes
// up even when the conversion fails.
int convert_token(comp_ctx_t *ctx, cu_expr_operand_t *entry, uint32_t hint, uint32_t *node) {
    ctx->constants++;
    uint32_t off = 0;
    int rc = 0;
    switch (entry->token_type) {
        case TOK_STRING: {
            const char *inner = entry->text + 1;
            uint32_t len = entry->length - 2;
            if (hint == PV_BINARY_PTR || hint == PV_BINARY_PTR_ARRAY) {
                // Four bytes for the length, then an upper bound for the data: for 0x0102 0xFF,
                // len is 11, so 5 bytes are reserved and 3 used.
                rc = new_constant(ctx, 4 + len / 2, PV_BINARY_PTR, &off);
                if (rc != 0) return rc;
                auto *bin =
                    reinterpret_cast<pv_binary_t *>(as_const(node_at(ctx->block, off))->value);
                rc = convert_binary(inner, len, bin);
                entry->data_type = PV_BINARY_PTR;
            } else if (hint == PV_RSRC_HANDLE_PTR || hint == PV_RSRC_HANDLE_PTR_ARRAY) {
                rc = new_constant(ctx, sizeof(pv_resource_handle_t), PV_RSRC_HANDLE_PTR, &off);
                if (rc != 0) return rc;
                auto *rh = reinterpret_cast<pv_resource_handle_t *>(
                    as_const(node_at(ctx->block, off))->value);
                rc = convert_rh(inner, len, rh);
                entry->data_type = PV_RSRC_HANDLE_PTR;
            } else {
                rc = convert_string(ctx, entry, &off);
                if (rc != 0) return rc;
                break;
            }
            if (rc != 0) {
                // The node was appended before its text was parsed, so it has to be removed again.
                // Numbers and plain strings need no such step, because they can fail no later than
                // in new_constant.
                pop_comp_elm(ctx);
                entry->data_type = 0;
                return rc;
            }
            break;
        }
        case TOK_OCTAL:
        case TOK_DECIMAL:
        case TOK_HEX:
            rc = convert_integer(ctx, entry, hint, &off);
            if (rc != 0) return rc;
            break;
        case TOK_FLOAT:
            rc = convert_float(ctx, entry, hint, &off);
            if (rc != 0) return rc;
            break;
        default:
            return error(4, MSG_SYNTAX, offset_in_text(ctx, entry));
    }
    entry->node = off;
    *node = off;
    return 0;
}

}  // namespace pv::cu::expr
