// The compiled form of expressions, shared by the tokenizer, the compiler,
// the evaluator and the operator functions.
//
// Block layout: one allocation, a cu_expr_header_t followed by the nodes in
// creation order. Nodes are linked by 16-bit offsets from the block start
// (0 means none) and start on 8-byte boundaries, so a block never exceeds
// 64 KiB. The header pointers, every constant's p_value and the element
// pointers of client-layout array constants are absolute and are rebased
// whenever the block moves.
#ifndef PV_UTILS_EXPR_INTERNAL_H
#define PV_UTILS_EXPR_INTERNAL_H

#include <pv/cu_error.h>
#include <pv/cu_expr.h>

#include <cstddef>
#include <cstdint>

namespace pv::cu::expr {

// Operator codes, indexes of every operator table.
enum cu_expr_op_t : uint32_t {
    CU_OP_END = 0,
    CU_OP_LNOT = 1,
    CU_OP_BOR = 2,
    CU_OP_BAND = 3,
    CU_OP_EQ = 4,
    CU_OP_GT = 5,
    CU_OP_LT = 6,
    CU_OP_ELEMENT = 7,
    CU_OP_MULT = 8,
    CU_OP_DIV = 9,
    CU_OP_ADD = 10,
    CU_OP_SUB = 11,
    CU_OP_MINUS = 12,
    CU_OP_PLUS = 13,
    CU_OP_MOD = 14,
    CU_OP_BXOR = 15,
    CU_OP_BCOMP = 16,
    CU_OP_INDEX = 17,
    CU_OP_LIST = 18,
    CU_OP_LBRACKET = 19,
    CU_OP_RBRACKET = 20,
    CU_OP_LPAREN = 21,
    CU_OP_RPAREN = 22,
    CU_OP_LBRACE = 23,
    CU_OP_RBRACE = 24,
    CU_OP_LOR = 25,
    CU_OP_LAND = 26,
    CU_OP_NE = 27,
    CU_OP_GE = 28,
    CU_OP_LE = 29,
    CU_OP_RSHF = 30,
    CU_OP_LSHF = 31,
    CU_OP_CANY = 32,
    CU_OP_CALL = 33,
    CU_OP_RANGE = 34,
    CU_OP_PMAT = 35,
    CU_OP_NPMAT = 36,
    CU_OP_LIKE = 37,
    CU_OP_NLIKE = 38,
    CU_OP_NCANY = 39,
};
constexpr int CU_OP_COUNT = 40;

// Node flags.
constexpr uint16_t CU_NODE_RANGE = 0x1;    // array value of (low, high) pairs
constexpr uint16_t CU_NODE_OWNED = 0x2;    // value is a buffer made during evaluation
constexpr uint16_t CU_NODE_REGEX = 0x4;    // p_value holds a compiled regular expression
constexpr uint16_t CU_NODE_INEXACT = 0x8;  // probe: the list only bounds the matching values
constexpr uint16_t CU_NODE_NAN = 0x10;     // probe: a NaN variable may make the node true

// Node kinds.
constexpr uint16_t CU_NODE_OPERATOR = 0;
constexpr uint16_t CU_NODE_VARIABLE = 1;
constexpr uint16_t CU_NODE_CONSTANT = 2;
constexpr uint16_t CU_NODE_DEAD = 3;

// Header flags.
constexpr uint32_t CU_EXPR_HAS_REGEX = 0x1;

// The evaluation plan: the order in which the tree walk visits the nodes,
// kept in a trailing dead node so that evaluation reads it front to back
// instead of chasing parent and child links. The node holds first the
// program, for evaluations without overrides: the walk's visits, where the
// common scalar operators read their operands straight from where they lie
// (so most variables need no bind), a decided '&&' or '||' skips its right
// operand, and the root's truth ends it; then the flattened range sets of
// the program's shortcuts for IN; and at the end of the node the plain list
// for evaluations with overrides, whose entry count the node head's pad word
// holds. The list has every variable and operator node, and the constants
// that are the root or the left operand of '&&' or '||'.
struct plan_entry_t {
    uint16_t node;    // node offset
    uint16_t jump;    // list: left operand of '&&' or '||', the plan index of that operator;
                      //   program skip: the program index of that operator
    uint16_t action;  // what evaluation does there
    uint16_t spare;   // list: the program index of the entry, while the program is made;
                      //   program shortcut: what follows its value (a skip, the end)
    uint32_t left;    // for shortcuts, where the operands' values lie: a byte offset into
    uint32_t right;   //   the block or the value array (an IN: its flattened set)
};
static_assert(sizeof(plan_entry_t) == 16);

// Everything the compiler accepts; the evaluator refuses bits 1, 2, 6 to 30.
constexpr uint32_t COMP_OPTIONS = CU_EXPR_OPT_MEM_FUNCS | CU_EXPR_OPT_AT_IN_NAMES |
                                  CU_EXPR_OPT_DOLLAR_NAMES | CU_EXPR_OPT_CLIENT_LAYOUT;
constexpr uint32_t EXEC_OPTIONS = CU_EXPR_OPT_MEM_FUNCS | CU_EXPR_OPT_CLIENT_LAYOUT |
                                  CU_EXPR_OPT_BASE | CU_EXPR_OPT_OVERRIDES |
                                  CU_EXPR_OPT_PRINT_RESULT;

// Common head of every node.
struct cu_expr_node_t {
    uint16_t back_link;  // bytes back to the previous node, 0 for the first
    uint16_t size;       // node size, a multiple of 8
    uint16_t flags;      // CU_NODE_RANGE, CU_NODE_OWNED, CU_NODE_REGEX
    uint16_t kind;       // CU_NODE_OPERATOR, _VARIABLE, _CONSTANT, _DEAD
    uint16_t parent;     // offset of the operator node using this one, 0 for the root
    uint16_t data_type;  // pv_data_type_t of the value
    uint32_t pad;
    void *p_value;  // where the value lies
};
static_assert(sizeof(cu_expr_node_t) == 24);

struct cu_expr_op_node_t {
    cu_expr_node_t n;
    uint32_t op;    // cu_expr_op_t
    uint16_t left;  // 0 for a unary operator
    uint16_t right;
    pv_value_t result[1];  // at least 8 bytes; 24 for a range
};
static_assert(offsetof(cu_expr_op_node_t, result) == 32);
static_assert(sizeof(cu_expr_op_node_t) == 40);

struct cu_expr_var_node_t {
    cu_expr_node_t n;
    uint32_t declared_type;  // the type the callback gave
    int32_t var_id;
    int32_t sd_array_index;  // -1 when unused
    int32_t element_id;      // -1 when unused
    int32_t array_index;     // -1 when unused
};
static_assert(sizeof(cu_expr_var_node_t) == 48);

struct cu_expr_const_node_t {
    cu_expr_node_t n;
    pv_value_t value[1];  // the value lies inline from here
};
static_assert(offsetof(cu_expr_const_node_t, value) == 24);

}  // namespace pv::cu::expr

struct cu_expr_header {
    char *end;             // end of the allocation
    char *next_free;       // next free byte
    char *last;            // last node, start of the backward chain; null before the first
    uint32_t root;         // offset of the root node, 0 = no expression
    uint16_t max_operand;  // highest operand-stack index reached
    uint16_t var_slots;    // highest variable index + 1
    uint16_t operators;    // operators reduced, folded ones included
    uint16_t var_refs;     // references to ordinary variables
    uint16_t constants;    // constants converted
    uint16_t plan;         // offset of the evaluation plan node, 0 for none
    uint32_t options;      // the compile options
    uint32_t flags;        // CU_EXPR_HAS_REGEX
};
static_assert(sizeof(cu_expr_header) == 48);

namespace pv::cu::expr {

using node_t = cu_expr_node_t;
using op_node_t = cu_expr_op_node_t;
using var_node_t = cu_expr_var_node_t;
using const_node_t = cu_expr_const_node_t;

// Largest block: every node offset must fit 16 bits.
constexpr size_t MAX_BLOCK = 65536;

inline node_t *node_at(cu_expr_header_t *h, uint32_t off) {
    return reinterpret_cast<node_t *>(reinterpret_cast<char *>(h) + off);
}
inline uint32_t offset_of(const cu_expr_header_t *h, const void *n) {
    return static_cast<uint32_t>(static_cast<const char *>(n) - reinterpret_cast<const char *>(h));
}
inline op_node_t *as_op(node_t *n) { return reinterpret_cast<op_node_t *>(n); }
inline var_node_t *as_var(node_t *n) { return reinterpret_cast<var_node_t *>(n); }
inline const_node_t *as_const(node_t *n) { return reinterpret_cast<const_node_t *>(n); }
inline const op_node_t *as_op(const node_t *n) { return reinterpret_cast<const op_node_t *>(n); }

// Type classes.
inline bool valid_type(uint32_t t) { return t <= PV_DATA_TYPE_MAX; }
inline bool is_numeric(uint32_t t) { return t >= PV_INT32 && t <= PV_FLOAT64; }
inline bool is_integer(uint32_t t) { return t >= PV_INT32 && t <= PV_UINT64; }
inline bool is_array(uint32_t t) { return valid_type(t) && (cu_dtc_table_1[t] & CU_DTC_ARRAY); }
inline bool is_pointer(uint32_t t) { return valid_type(t) && (cu_dtc_table_1[t] & CU_DTC_POINTER); }
inline uint32_t element_type(uint32_t t) {
    return is_array(t) ? static_cast<uint32_t>(cu_dtc_base_types_1[t]) : t;
}
inline bool is_32bit(uint32_t t) { return t == PV_INT32 || t == PV_UINT32 || t == PV_FLOAT32; }

// Operand shapes of the binary operators.
enum shape_t { SHAPE_SCALAR = 0, SHAPE_ARRAY = 1, SHAPE_RANGE = 2 };
inline int shape_of(const node_t *n) {
    if (!is_array(n->data_type)) return SHAPE_SCALAR;
    return (n->flags & CU_NODE_RANGE) ? SHAPE_RANGE : SHAPE_ARRAY;
}

// Operator table (indexed by code).
struct op_props_t {
    uint32_t left;        // left type mask (bit n for type n)
    uint32_t right;       // right type mask
    uint32_t check;       // 1 one family by element types, 2 one family as they are, 4 subscript
    uint32_t compatible;  // the mask standing for a numeric left type
};
extern const char *const op_names[CU_OP_COUNT];
extern const uint8_t icp[CU_OP_COUNT];
extern const uint8_t isp[CU_OP_COUNT];
extern const uint8_t nargs[CU_OP_COUNT];
extern const uint8_t swapable[CU_OP_COUNT];
extern const op_props_t op_props[CU_OP_COUNT];
extern const uint8_t operator_results[CU_OP_COUNT];  // result class 1 to 6, 0 none
extern const uint8_t arith_casts[6][6];
extern const uint8_t result_sizes[PV_DATA_TYPE_COUNT];
extern const uint8_t array_types[PV_DATA_TYPE_COUNT];

// Work record of the list builders.
struct cu_expr_work_t {
    uint32_t caller;  // 0 compiler, 1 evaluator, 2 free
    const cu_mem_funcs_t *mem;
    uint32_t capacity;
    void *buffer;
};

struct comp_ctx_t;

// A probe-list operation: a new list from two, allocated with work->mem.
using probe_op_fn = int (*)(cu_expr_work_t *work, const cu_probe_result_t *a,
                            const cu_probe_result_t *b, cu_probe_result_t **out);

// Operator functions: (left, right, result) or (operand, result).
using binary_fn = int (*)(const node_t *l, const node_t *r, void *result);
using unary_fn = int (*)(const node_t *operand, void *result);

struct eval_ctx_t;

// The 25 slots through which the expression code reaches values of one
// layout.
struct layout_funcs_t {
    int (*size_value)(const void *value, uint16_t type, uint32_t *size);                   // 0
    int (*size_array)(const void *array, uint16_t type, uint32_t *count, uint32_t *size);  // 1
    int (*list_op)(cu_expr_work_t *work, uint32_t options, const node_t *l, const node_t *r,
                   uint16_t type, uint16_t flags, uint32_t *size);  // 2
    binary_fn eq_sa, eq_aa, eq_sr, eq_ar, eq_rr;                    // 3 to 7
    binary_fn cany_sa, cany_aa, cany_sr, cany_ar, cany_rr;          // 8 to 12
    binary_fn call_aa, call_ra, call_ar, call_rr;                   // 13 to 16
    int (*mk_list)(cu_expr_work_t *work, const node_t *k, uint16_t type, node_t *p,
                   uint32_t list_type);  // 17
    int (*mk_list_xx)(cu_expr_work_t *work, const node_t *k, uint16_t type, node_t *p, uint32_t op,
                      uint32_t list_type);                   // 18
    int (*get_value)(const eval_ctx_t *ctx, var_node_t *v);  // 19
    probe_op_fn union_probe;                                 // 20
    probe_op_fn intersect;                                   // 21
    probe_op_fn difference;                                  // 22
    int (*convert_sa2ba)(comp_ctx_t *ctx, node_t **node);    // 23
    int (*convert_sa2ra)(comp_ctx_t *ctx, node_t **node);    // 24
};
static_assert(sizeof(layout_funcs_t) == 25 * sizeof(void *), "25 slots");

extern const layout_funcs_t pmsg_funcs;
extern const layout_funcs_t pv_funcs;

extern const cu_mem_funcs_t default_mem_funcs;

// Evaluation context.
struct eval_ctx_t {
    uint32_t options;
    const char *base;
    const cu_variable_override_t *overrides;
    cu_expr_work_t work;
    const layout_funcs_t *funcs;
};

// Tokenizer.
enum token_type_t : uint32_t {
    TOK_STRING = 0,
    TOK_OCTAL = 1,
    TOK_DECIMAL = 2,
    TOK_HEX = 3,
    TOK_FLOAT = 4,
    TOK_NAME = 5,
    TOK_OPERATOR = 6,
    TOK_NODE = 128,
    TOK_ERROR = 255,
};

// Token record, also the compiler's operand-stack entry.
struct cu_expr_operand_t {
    uint32_t data_type;   // 0 while unresolved
    uint32_t token_type;  // token_type_t
    uint32_t length;      // length of the token text
    const char *text;     // first character of the token in the expression text
    uint32_t node;        // node offset once resolved, else 0
};

struct keyword_t {
    const char *word;
    uint8_t length;
    uint8_t spelling_length;
    uint32_t op;
    const char *spelling;
};
struct kw_index_t {
    const keyword_t *table;
    uint32_t count;
};
extern const kw_index_t kw_index[4];
extern const kw_index_t not_kw_index[4];

struct operator_rec_t {
    uint8_t code;   // 255: not an operator
    uint8_t flags;  // 1 may be unary, 2 may have a second character
    uint8_t pad[2];
};
constexpr uint8_t OPF_UNARY = 1;
constexpr uint8_t OPF_SECOND = 2;

// Compile context.
constexpr int OPERAND_STACK = 64;
constexpr int OPERATOR_STACK = 64;

struct comp_ctx_t {
    cu_expr_header_t *block;
    cu_expr_operand_t operands[OPERAND_STACK];
    int top;  // -1 when empty
    int max_operand;
    int64_t max_var;  // highest variable index, -1 for none
    uint32_t operators;
    uint32_t var_refs;
    uint32_t constants;
    void *callback_data;
    cu_validate_callback callback;
    const char *text;
    uint32_t options;
    cu_expr_work_t work;
    const layout_funcs_t *funcs;
};

void get_token(const comp_ctx_t *ctx, const char **cursor, cu_expr_operand_t *token);
const keyword_t *lookup_keyword(const kw_index_t *index, uint32_t max_length, const char *word,
                                uint32_t length);
// Maps an operator token to its code, or raises 2641-011 / 2641-012.
int operator_code(comp_ctx_t *ctx, const char *spelling, uint32_t length, uint32_t offset,
                  uint32_t *code);
int convert_token(comp_ctx_t *ctx, cu_expr_operand_t *entry, uint32_t hint, uint32_t *node);
// Parses the inside of a quoted binary constant into out (room for len / 2
// bytes); the text is NUL-terminated somewhere after len bytes.
int convert_binary(const char *text, uint32_t len, pv_binary_t *out);
int convert_rh(const char *text, uint32_t len, pv_resource_handle_t *out);

// Compiler services used by the constant conversions and list builders.
int error(int id, int msg_num, ...);
int alloc_comp_spc(comp_ctx_t *ctx, uint32_t size, uint16_t kind, uint16_t flags, uint32_t *off);
void pop_comp_elm(comp_ctx_t *ctx);
const cu_mem_funcs_t *ctx_mem(const comp_ctx_t *ctx);

// Message numbers of set 1.
enum msg_t : int {
    MSG_NOMEM = 1,
    MSG_BIN_ODD = 2,
    MSG_RH_PREFIX = 3,
    MSG_RH_HEX = 4,
    MSG_RH_FEW = 5,
    MSG_NAME = 6,
    MSG_CONST_CHAR = 7,
    MSG_ELEM_LEFT = 8,
    MSG_LEFT_TYPE = 9,
    MSG_RIGHT_TYPE = 10,
    MSG_INCOMPATIBLE = 11,
    MSG_BAD_CHAR = 12,
    MSG_BAD_MULTI = 13,
    MSG_FEW_OPERANDS = 14,
    MSG_MISSING = 15,
    MSG_UNMATCHED = 16,
    MSG_MANY_OPERATORS = 17,
    MSG_MANY_OPERANDS = 18,
    MSG_NO_OPERATORS = 19,
    MSG_DIVZERO = 22,
    MSG_BIN_PREFIX = 24,
    MSG_BIN_CHAR = 25,
    MSG_RANGE = 26,
    MSG_ELEM_RIGHT = 27,
    MSG_OPTION = 28,
    MSG_MEMFUNC = 29,
    MSG_SYNTAX = 30,
    MSG_BAD_RANGE = 32,
    MSG_REGEX = 33,
};

// Arithmetic (also the conversion rule of every numeric operator).
int do_arith_cast(uint32_t from, const void *src, uint32_t to, void *dst);
int op_add(const node_t *l, const node_t *r, void *result);
int op_sub(const node_t *l, const node_t *r, void *result);
int op_mult(const node_t *l, const node_t *r, void *result);
int op_div(const node_t *l, const node_t *r, void *result);
int op_mod(const node_t *l, const node_t *r, void *result);
int op_minus(const node_t *operand, void *result);

// Comparisons.
int op_eq_ss(const node_t *l, const node_t *r, void *result);
int op_gt(const node_t *l, const node_t *r, void *result);
int op_lt(const node_t *l, const node_t *r, void *result);
int op_ge(const node_t *l, const node_t *r, void *result);
int op_le(const node_t *l, const node_t *r, void *result);

// Logical, bitwise and pattern operators.
bool truth(uint32_t type, const void *value);
int op_lnot(const node_t *operand, void *result);
int op_lor(const node_t *l, const node_t *r, void *result);
int op_land(const node_t *l, const node_t *r, void *result);
int op_bor(const node_t *l, const node_t *r, void *result);
int op_band(const node_t *l, const node_t *r, void *result);
int op_bxor(const node_t *l, const node_t *r, void *result);
int op_bcomp(const node_t *operand, void *result);
int op_lshf(const node_t *l, const node_t *r, void *result);
int op_rshf(const node_t *l, const node_t *r, void *result);
int op_pmat(const node_t *l, const node_t *r, void *result);
int op_like(const node_t *l, const node_t *r, void *result);

// Longest pattern held in a variable that =~ compiles at evaluation.
constexpr size_t MAX_RUNTIME_PATTERN = 1024;

// The C library's regular expression compiler copies a repeated piece once
// per repetition it stands for, so "a++++..." or "(a{999}){999}" can ask for
// gigabytes. Patterns come from clients: one whose expanded size passes
// this bound is treated like one that does not compile.
constexpr double MAX_PATTERN_EXPANSION = 100000;
// Its closure step also grows much faster than the size when repetitions
// nest ("a.*+++++++++++" takes seconds while small): POSIX leaves adjacent
// repetitions undefined, and no sensible pattern nests them this deep.
constexpr int MAX_PATTERN_REPEAT_DEPTH = 6;
bool pattern_size_ok(const char *pattern);

// Lists and ranges (the exported three keep their plain names).
extern "C" {
PV_EXPORT int compile_list_op(comp_ctx_t *ctx, uint32_t left, uint32_t right, uint32_t *type,
                              uint16_t *flags, uint32_t *node);
PV_EXPORT int compile_range_op(comp_ctx_t *ctx, uint32_t left, uint32_t right, uint32_t *type,
                               uint32_t *node);
PV_EXPORT int range_op(cu_expr_work_t *work, const void *low, uint16_t low_type, const void *high,
                       uint16_t high_type, void *result, uint16_t result_type);
}
int sizePmsgValue(const void *value, uint16_t type, uint32_t *size);
int sizePvValue(const void *value, uint16_t type, uint32_t *size);
int sizePmsgArray(const void *array, uint16_t type, uint32_t *count, uint32_t *size);
int sizePvArray(const void *array, uint16_t type, uint32_t *count, uint32_t *size);
int list_pmsg_op(cu_expr_work_t *work, uint32_t options, const node_t *l, const node_t *r,
                 uint16_t type, uint16_t flags, uint32_t *size);
int list_pv_op(cu_expr_work_t *work, uint32_t options, const node_t *l, const node_t *r,
               uint16_t type, uint16_t flags, uint32_t *size);

// Equality with arrays and range sets (slots 3 to 7) and containment (slots
// 8 to 16). Range sets hold numbers only, which both layouts store alike:
// the client-layout twins of the range-set operations are the same
// functions.
int op_eq_sa_pmsg(const node_t *s, const node_t *a, void *result);
int op_eq_sa_pv(const node_t *s, const node_t *a, void *result);
int op_eq_aa_pmsg(const node_t *a, const node_t *b, void *result);
int op_eq_aa_pv(const node_t *a, const node_t *b, void *result);
int op_eq_sr_pmsg(const node_t *s, const node_t *r, void *result);
int op_eq_ar_pmsg(const node_t *a, const node_t *r, void *result);
int op_eq_rr_pmsg(const node_t *r1, const node_t *r2, void *result);
int op_cany_sa_pmsg(const node_t *s, const node_t *a, void *result);
int op_cany_sa_pv(const node_t *s, const node_t *a, void *result);
int op_cany_aa_pmsg(const node_t *a, const node_t *b, void *result);
int op_cany_aa_pv(const node_t *a, const node_t *b, void *result);
int op_cany_sr_pmsg(const node_t *s, const node_t *r, void *result);
int op_cany_ar_pmsg(const node_t *a, const node_t *r, void *result);
int op_cany_rr_pmsg(const node_t *r1, const node_t *r2, void *result);
int op_call_aa_pmsg(const node_t *a, const node_t *b, void *result);
int op_call_aa_pv(const node_t *a, const node_t *b, void *result);
int op_call_ra_pmsg(const node_t *r, const node_t *a, void *result);
int op_call_ar_pmsg(const node_t *a, const node_t *r, void *result);
int op_call_rr_pmsg(const node_t *r1, const node_t *r2, void *result);
inline constexpr auto &op_eq_sr_pv = op_eq_sr_pmsg;
inline constexpr auto &op_eq_ar_pv = op_eq_ar_pmsg;
inline constexpr auto &op_eq_rr_pv = op_eq_rr_pmsg;
inline constexpr auto &op_cany_sr_pv = op_cany_sr_pmsg;
inline constexpr auto &op_cany_ar_pv = op_cany_ar_pmsg;
inline constexpr auto &op_cany_rr_pv = op_cany_rr_pmsg;
inline constexpr auto &op_call_ra_pv = op_call_ra_pmsg;
inline constexpr auto &op_call_ar_pv = op_call_ar_pmsg;
inline constexpr auto &op_call_rr_pv = op_call_rr_pmsg;

// Probing: the list makers (slots 17 and 18), the combination of the lists
// of OR and AND, and the empty arrays the list makers unite constants with.
int mk_pmsg_list(cu_expr_work_t *work, const node_t *k, uint16_t type, node_t *p,
                 uint32_t list_type);
int mk_pv_list(cu_expr_work_t *work, const node_t *k, uint16_t type, node_t *p, uint32_t list_type);
int mk_pmsg_list_xx(cu_expr_work_t *work, const node_t *k, uint16_t type, node_t *p, uint32_t op,
                    uint32_t list_type);
int mk_pv_list_xx(cu_expr_work_t *work, const node_t *k, uint16_t type, node_t *p, uint32_t op,
                  uint32_t list_type);
int eval_lor(cu_expr_work_t *work, const node_t *l, const node_t *r, node_t *p);
int eval_land(cu_expr_work_t *work, const node_t *l, const node_t *r, node_t *p);
int invert_list(cu_probe_result_t *list);
extern const pv_array_t NullPmsgArray;
extern const pv_array_t NullPvArray;

// String-array constants to binaries or handles (slots 23 and 24).
int convert_pmsg_sa2ba(comp_ctx_t *ctx, node_t **node);
int convert_pv_sa2ba(comp_ctx_t *ctx, node_t **node);
int convert_pmsg_sa2ra(comp_ctx_t *ctx, node_t **node);
int convert_pv_sa2ra(comp_ctx_t *ctx, node_t **node);

// The evaluator's action for the node of a plan list entry.
uint16_t plan_entry_action(const node_t *n);
// Bytes the program (with its range sets) may take at most for a plan list
// of n entries; then the program itself, written after the list, returning
// the bytes it took.
uint32_t program_bound(cu_expr_header_t *h, uint32_t n);
uint32_t make_program(cu_expr_header_t *h, plan_entry_t *list, uint32_t n, plan_entry_t *out);

// Frees the compiled patterns and the block.
void free_expr(cu_expr_header_t *block, const cu_mem_funcs_t *mem);

}  // namespace pv::cu::expr

#endif
