// Expression compiler: an operator-precedence parser over the tokens, writing
// one self-contained block of typed nodes.
#include <regex.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <pv/pv_cu_msgtbl.h>

#include "expr_internal.h"

namespace pv::cu::expr {

namespace {

// These masks have bit t set for each type number t they admit, as type_bit builds it. NUM covers
// types 2 to 7 and INT types 2 to 5, so both must change if the type numbers do.
constexpr uint32_t NUM = 0xFC;
constexpr uint32_t INT = 0x3C;
constexpr uint32_t VAL = 0x3FE7FC;
constexpr uint32_t SD = 0x400800;
constexpr uint32_t ARR = 0x7FE000;
constexpr uint32_t STR = 0x100;

constexpr uint32_t FAMILY = 1;     // one family, comparing element types of arrays
constexpr uint32_t SAME_KIND = 2;  // one family as they are
// Matches neither comparison in check_types, so a subscript is checked only against its two
// operand masks.
constexpr uint32_t SUBSCRIPT = 4;

}  // namespace

// The operator code is the index here and in the operator tables below, so a new operator needs an
// entry at the same place in all of them. The spellings go into error messages.
const char *const op_names[CU_OP_COUNT] = {
    "",   "!",  "|",  "&",  "==", ">",  "<",  ".",  "*",  "/",  "+",  "-",  "-",  "+",
    "%",  "^",  "~",  "[]", ",",  "[",  "]",  "(",  ")",  "{",  "}",  "||", "&&", "!=",
    ">=", "<=", ">>", "<<", "<|", "<&", "..", "=~", "!~", "=?", "!?", "><",
};

// Priority of an operator as it arrives. compile() first applies the stacked operators whose isp
// is greater than this value. In 8-3-2 the second minus arrives with 21 against a stacked 22, so
// 8-3 is built first; in 1,2,3 the second comma arrives with 2 against 1, so 2,3 is built first.
const uint8_t icp[CU_OP_COUNT] = {
    0, 26, 10, 14, 16, 18, 18, 28, 23, 23, 21, 21, 26, 26, 24, 12, 26, 30, 2,  31,
    0, 31, 0,  29, 0,  6,  8,  16, 18, 18, 20, 20, 18, 18, 24, 16, 16, 16, 16, 18,
};
// Priority of an operator once stacked. Opening brackets and the end marker hold 0 here: no
// arriving priority is below that, so the reduction loop never pops them, and a closing bracket,
// arriving with 0, stops exactly at its opener.
const uint8_t isp[CU_OP_COUNT] = {
    0, 25, 9, 13, 15, 17, 17, 27, 24, 24, 22, 22, 25, 25, 23, 11, 25, 29, 1,  0,
    0, 0,  0, 0,  0,  5,  7,  15, 17, 17, 19, 19, 17, 17, 23, 15, 15, 15, 15, 17,
};
// Number of operands taken from the operand stack. compile() checks it before it applies an
// operator, and compile_op uses the value 1 to choose the unary path.
const uint8_t nargs[CU_OP_COUNT] = {
    0, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 2, 2, 1, 2, 2, 0,
    0, 0, 0, 0, 0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
};
// Marks operators for which compare_nodes may also match the operands crosswise: a+b equals b+a,
// but a-b does not equal b-a.
const uint8_t swapable[CU_OP_COUNT] = {
    0, 0, 1, 1, 1, 0, 0, 0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1, 0,
    0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
};
// Each row gives the types allowed on the left, those allowed on the right, the kind of
// cross-check, and the types that count as one family in that check. Unary operators are tested
// against the right mask only.
const op_props_t op_props[CU_OP_COUNT] = {
    {0, 0, 0, 0},                // end
    {0, NUM, 0, 0},              // !
    {INT, INT, 0, 0},            // |
    {INT, INT, 0, 0},            // &
    {VAL, VAL, FAMILY, NUM},     // ==
    {NUM, NUM, SAME_KIND, NUM},  // >
    {NUM, NUM, SAME_KIND, NUM},  // <
    {SD, VAL, 0, 0},             // .
    {NUM, NUM, 0, 0},            // *
    {NUM, NUM, 0, 0},            // /
    {NUM, NUM, 0, 0},            // +
    {NUM, NUM, 0, 0},            // -
    {0, NUM, 0, 0},              // unary -
    {0, NUM, 0, 0},              // unary +
    {INT, INT, 0, 0},            // %
    {INT, INT, 0, 0},            // ^
    {INT, INT, 0, 0},            // ~
    {ARR, INT, SUBSCRIPT, 0},    // []
    {VAL, VAL, FAMILY, NUM},     // ,
    {0, 0, 0, 0},                // [
    {0, 0, 0, 0},                // ]
    {0, 0, 0, 0},                // (
    {0, 0, 0, 0},                // )
    {0, 0, 0, 0},                // {
    {0, 0, 0, 0},                // }
    {NUM, NUM, 0, 0},            // ||
    {NUM, NUM, 0, 0},            // &&
    {VAL, VAL, FAMILY, NUM},     // !=
    {NUM, NUM, SAME_KIND, NUM},  // >=
    {NUM, NUM, SAME_KIND, NUM},  // <=
    {INT, INT, 0, 0},            // >>
    {INT, INT, 0, 0},            // <<
    {VAL, VAL, FAMILY, NUM},     // |<
    {VAL, VAL, FAMILY, NUM},     // &<
    {INT, INT, 0, 0},            // ..
    {STR, STR, 0, 0},            // =~
    {STR, STR, 0, 0},            // !~
    {STR, STR, 0, 0},            // =?
    {STR, STR, 0, 0},            // !?
    {VAL, VAL, FAMILY, NUM},     // ><
};
// Selects the case in compile_binary that finds the result type: 1 a uint32 truth value, 2 the
// arith_casts entry, 4 the array's element type, 5 a list or range, 6 a pattern match. For unary
// operators 1 means uint32 and other values keep the operand's type.
const uint8_t operator_results[CU_OP_COUNT] = {
    0, 1, 2, 2, 1, 1, 1, 3, 2, 2, 2, 2, 3, 3, 2, 2, 3, 4, 5, 0,
    0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 1, 1, 5, 6, 6, 1, 1, 1,
};
// Result type of arithmetic on two numeric types, indexed by each type number minus 2. The higher
// number wins: types 3 and 5 read row 1, column 3, which holds 5.
const uint8_t arith_casts[6][6] = {
    {2, 3, 4, 5, 6, 7}, {3, 3, 4, 5, 6, 7}, {4, 4, 4, 5, 6, 7},
    {5, 5, 5, 5, 6, 7}, {6, 6, 6, 6, 6, 7}, {7, 7, 7, 7, 7, 7},
};
// Bytes of result storage by type, kept inside the operator node. make_operator raises small
// values to 8.
const uint8_t result_sizes[PV_DATA_TYPE_COUNT] = {
    0, 0, 8, 8, 8, 8, 8, 8, 4, 4, 4, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20,
};
// Type number of the array whose elements have the given type. An array type maps to itself, and 0
// means there is no such array.
const uint8_t array_types[PV_DATA_TYPE_COUNT] = {
    0, 0, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 0, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
};

// Used when the caller passes no functions of its own. A block must be freed with the same set it
// was compiled with.
const cu_mem_funcs_t default_mem_funcs = {malloc, free, realloc};

// Packages the record, makes it the thread's current error and then drops its own reference, so
// the thread is left as the only holder. The return value is id, or -1 when the record could not
// be built or made current; with the nonzero ids used here, callers can return it directly as a
// failure.
int error(int id, int msg_num, ...) {
    const char *text = msg_num > 0 && msg_num < cu_mesgtbl_cu_msg_set_count
                           ? cu_mesgtbl_cu_msg_set[msg_num]
                           : cu_badid_cu_msg_set;
    va_list args;
    va_start(args, msg_num);
    cu_error_t *rec = nullptr;
    cu_vpkg_error_1(&rec, id, nullptr, "pv_cu.cat", 1, msg_num, text, args);
    va_end(args);
    int rc = cu_pset_error_1(rec);
    cu_rel_error_1(rec);
    return rc;
}

const cu_mem_funcs_t *ctx_mem(const comp_ctx_t *ctx) { return ctx->work.mem; }

namespace {

// Rounds up to a multiple of 8, which keeps nodes aligned: 13 + 7 is 20, and clearing the low
// three bits gives 16.
inline uint32_t round8(uint32_t n) { return (n + 7u) & ~7u; }
// An invalid type yields 0, a bit that is in no operand mask, so check_types and compile_unary
// refuse it without a test of their own.
inline uint32_t type_bit(uint32_t t) { return valid_type(t) ? 1u << t : 0u; }
// Caps a count for the 16-bit header fields: 70000 is stored as 65535 and does not wrap to 4464.
inline uint16_t sat16(uint64_t v) { return v > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(v); }

// Points every constant at its own storage again after the block moved by
// delta bytes; client-layout arrays of pointers hold pointers into
// themselves, which move with it.
void rebase(cu_expr_header_t *h, ptrdiff_t delta) {
    // h is already the new address, while the pointers inside it still refer to the old one.
    // next_free has to be corrected before the loop, which uses it as its end.
    h->end += delta;
    h->next_free += delta;
    if (h->last != nullptr) h->last += delta;
    bool client = h->options & CU_EXPR_OPT_CLIENT_LAYOUT;
    char *p = reinterpret_cast<char *>(h) + sizeof(cu_expr_header_t);
    while (p < h->next_free) {
        node_t *n = reinterpret_cast<node_t *>(p);
        // The p_value of a compiled regex points to a separate allocation that did not move, so it
        // must be left alone.
        if (n->kind == CU_NODE_CONSTANT && !(n->flags & CU_NODE_REGEX)) {
            n->p_value = as_const(n)->value;
            if (client && is_array(n->data_type) && is_pointer(element_type(n->data_type))) {
                auto *arr = static_cast<pv_array_t *>(n->p_value);
                for (uint32_t i = 0; i < arr->element_count; ++i) {
                    char *&e = reinterpret_cast<char *&>(arr->elements[i].ptr_char);
                    if (e != nullptr) e += delta;
                }
            }
        }
        p += n->size;
    }
}

}  // namespace

// Appends a zeroed node and hands back its offset from the start of the block. The call may move
// the block, so callers must keep offsets across it and fetch node pointers again afterwards.
// Growth failure leaves the old block in ctx, still to be freed by the caller.
int alloc_comp_spc(comp_ctx_t *ctx, uint32_t size, uint16_t kind, uint16_t flags, uint32_t *off) {
    size = round8(size);
    cu_expr_header_t *h = ctx->block;
    size_t used = static_cast<size_t>(h->next_free - reinterpret_cast<char *>(h));
    size_t total = static_cast<size_t>(h->end - reinterpret_cast<char *>(h));
    // The second test is needed because a node stores its own size in 16 bits.
    if (used + size > MAX_BLOCK || size > 0xFFFF) {
        return error(3, MSG_NOMEM, static_cast<int>(used + size));
    }
    if (used + size > total) {
        // Doubling is enough when size is at most total, since used is at most total as well. A
        // larger request adds twice its size: 1024 bytes with a 3000-byte node grow to 7024. The
        // cap below still leaves room, as used + size was checked against MAX_BLOCK above.
        size_t grown = size > total ? total + 2 * static_cast<size_t>(size) : 2 * total;
        if (grown > MAX_BLOCK) grown = MAX_BLOCK;
        auto *moved = static_cast<cu_expr_header_t *>(ctx->work.mem->p_realloc(h, grown));
        if (moved == nullptr) return error(3, MSG_NOMEM, static_cast<int>(grown));
        ptrdiff_t delta = reinterpret_cast<char *>(moved) - reinterpret_cast<char *>(h);
        // The header still holds the old addresses; rebase them first.
        moved->end = reinterpret_cast<char *>(moved) + grown - delta;
        // rebase adds delta to end as it does to the other pointers, which is why delta was taken
        // off the new end beforehand.
        rebase(moved, delta);
        h = ctx->block = moved;
    }
    char *at = h->next_free;
    node_t *n = reinterpret_cast<node_t *>(at);
    std::memset(n, 0, size);
    // Distance back to the previous node; 0 marks the first one. Nodes vary in size, so this is
    // what lets pop_comp_elm and free_expr go backwards.
    n->back_link = h->last == nullptr ? 0 : static_cast<uint16_t>(at - h->last);
    n->size = static_cast<uint16_t>(size);
    n->flags = flags;
    n->kind = kind;
    h->last = at;
    h->next_free = at + size;
    *off = offset_of(h, at);
    return 0;
}

// Takes back the newest node only; its space is reused by the next allocation. The caller must
// make sure that no operand or parent still refers to it. An empty block is left unchanged.
void pop_comp_elm(comp_ctx_t *ctx) {
    cu_expr_header_t *h = ctx->block;
    if (h->last == nullptr) return;
    node_t *n = reinterpret_cast<node_t *>(h->last);
    h->next_free = h->last;
    h->last = n->back_link == 0 ? nullptr : h->last - n->back_link;
}

namespace {

void trunc_comp_spc(comp_ctx_t *ctx) {
    cu_expr_header_t *h = ctx->block;
    size_t used = static_cast<size_t>(h->next_free - reinterpret_cast<char *>(h));
    // Slack of up to 64 bytes is kept, which saves a reallocation for little gain.
    if (static_cast<size_t>(h->end - h->next_free) <= 64) return;
    auto *moved = static_cast<cu_expr_header_t *>(ctx->work.mem->p_realloc(h, used));
    if (moved == nullptr) return;  // the larger block stays valid
    ptrdiff_t delta = reinterpret_cast<char *>(moved) - reinterpret_cast<char *>(h);
    // Stored short by delta because rebase will add it back.
    moved->end = reinterpret_cast<char *>(moved) + used - delta;
    rebase(moved, delta);
    ctx->block = moved;
}

// Goes through the offset each time, since an earlier node pointer may be stale once the block has
// grown.
node_t *entry_node(comp_ctx_t *ctx, const cu_expr_operand_t &e) {
    return node_at(ctx->block, e.node);
}

// Asks the callback for a name's type and id. With *node 0 a new variable node is made; otherwise
// the existing one is narrowed to the element that was named. A parent of -1 means a name that
// stands alone, and other values give the variable the element belongs to.
int do_validate(comp_ctx_t *ctx, cu_expr_operand_t *entry, int32_t parent, uint32_t *node) {
    char name[256];
    uint32_t len = entry->length;
    if (len > 255) {
        // The message shows only the first 255 characters of a name that is too long.
        std::memcpy(name, entry->text, 255);
        name[255] = '\0';
        return error(2, MSG_NAME, name);
    }
    // The token points into the expression text and is not terminated at its own length, so the
    // callback gets a terminated copy.
    std::memcpy(name, entry->text, len);
    name[len] = '\0';
    cu_validate_data_t d{};
    int rc =
        ctx->callback == nullptr ? -1 : ctx->callback(ctx->callback_data, name, len, parent, &d);
    if (rc != 0) return error(2, MSG_NAME, name);
    // A type outside the value model is refused by every operand mask.
    uint32_t type = valid_type(d.type) ? static_cast<uint32_t>(d.type) : 0;
    if (*node != 0) {
        var_node_t *v = as_var(node_at(ctx->block, *node));
        v->n.data_type = static_cast<uint16_t>(type);
        v->element_id = static_cast<int32_t>(d.id);
    } else {
        // Variable slots are counted in 16 bits.
        if (parent == -1 && d.id >= 0xFFFF) return error(2, MSG_NAME, name);
        uint32_t off = 0;
        rc = alloc_comp_spc(ctx, sizeof(var_node_t), CU_NODE_VARIABLE, 0, &off);
        if (rc != 0) return rc;
        var_node_t *v = as_var(node_at(ctx->block, off));
        v->n.data_type = static_cast<uint16_t>(type);
        // Keeps the type as the callback gave it, while data_type is replaced when a subscript or
        // an element narrows the variable.
        v->declared_type = type;
        v->sd_array_index = -1;
        v->array_index = -1;
        if (parent == -1) {
            v->var_id = static_cast<int32_t>(d.id);
            v->element_id = -1;
            if (static_cast<int64_t>(d.id) > ctx->max_var) ctx->max_var = d.id;
            // Counts uses, not distinct variables: a + a adds 2 here but needs just one slot.
            ctx->var_refs++;
        } else {
            v->var_id = parent;
            v->element_id = static_cast<int32_t>(d.id);
        }
        *node = off;
    }
    entry->data_type = type;
    entry->node = *node;
    return 0;
}

// Gives a pending token its node, once; an entry that already has a node is returned as it is.
// hint is the other operand's type, or 0 when that is not known, and matters only for tokens that
// are not names.
int resolve_operand(comp_ctx_t *ctx, cu_expr_operand_t *e, uint32_t hint) {
    if (e->node != 0) return 0;
    uint32_t off = 0;
    if (e->token_type == TOK_NAME) return do_validate(ctx, e, -1, &off);
    return convert_token(ctx, e, hint, &off);
}

// A list of strings meeting binaries or handles becomes a list of those.
int check_operand_cast(comp_ctx_t *ctx, cu_expr_operand_t *e, uint32_t type) {
    node_t *n = entry_node(ctx, *e);
    if (n->kind != CU_NODE_CONSTANT || n->data_type != PV_CHAR_PTR_ARRAY) return 0;
    int (*convert)(comp_ctx_t *, node_t **) = nullptr;
    uint32_t to = 0;
    if (type == PV_BINARY_PTR || type == PV_BINARY_PTR_ARRAY) {
        convert = ctx->funcs->convert_sa2ba;
        to = PV_BINARY_PTR_ARRAY;
    } else if (type == PV_RSRC_HANDLE_PTR || type == PV_RSRC_HANDLE_PTR_ARRAY) {
        convert = ctx->funcs->convert_sa2ra;
        to = PV_RSRC_HANDLE_PTR_ARRAY;
    }
    // No conversion applies, so the list stays one of strings and check_types decides whether the
    // pair is acceptable.
    if (convert == nullptr) return 0;
    int rc = convert(ctx, &n);
    if (rc != 0) return rc;
    // convert receives the address of n and may put another node there, so the offset is taken
    // afterwards and from the block as it is now.
    e->node = offset_of(ctx->block, n);
    e->data_type = to;
    return 0;
}

// top is the index of the newest operand, -1 when there is none. max_operand therefore records the
// highest index, not a count: a+b*c holds three operands at once and gives 2.
int push_operand(comp_ctx_t *ctx, const cu_expr_operand_t &e) {
    if (ctx->top + 1 >= OPERAND_STACK) return error(4, MSG_MANY_OPERANDS);
    ctx->operands[++ctx->top] = e;
    if (ctx->top > ctx->max_operand) ctx->max_operand = ctx->top;
    return 0;
}

// Appends an operator node over the given children and pushes it.
int make_operator(comp_ctx_t *ctx, uint32_t code, uint32_t type, uint16_t flags, uint32_t left,
                  uint32_t right, uint32_t storage) {
    // The storage is the largest of the caller's request, the size for the type and 8. A list
    // operator asks for 8 and gets 20 when its type is an array; a range asks for 24 and keeps it.
    uint32_t result = storage;
    if (valid_type(type) && result_sizes[type] > result) result = result_sizes[type];
    if (result < 8) result = 8;
    uint32_t off = 0;
    int rc = alloc_comp_spc(ctx, static_cast<uint32_t>(offsetof(op_node_t, result)) + result,
                            CU_NODE_OPERATOR, flags, &off);
    if (rc != 0) return rc;
    op_node_t *p = as_op(node_at(ctx->block, off));
    p->n.data_type = static_cast<uint16_t>(type);
    p->op = code;
    p->left = static_cast<uint16_t>(left);
    p->right = static_cast<uint16_t>(right);
    // Offset 0 is the block's header and can never be a node, so it serves as the mark for a
    // missing left operand. The parent links set here are what walk_order and compare_nodes climb
    // by.
    if (left != 0) node_at(ctx->block, left)->parent = static_cast<uint16_t>(off);
    node_at(ctx->block, right)->parent = static_cast<uint16_t>(off);
    cu_expr_operand_t e{type, TOK_NODE, 0, nullptr, off};
    return push_operand(ctx, e);
}

int compile_unary(comp_ctx_t *ctx, uint32_t code) {
    cu_expr_operand_t e = ctx->operands[ctx->top];
    int rc = resolve_operand(ctx, &e, 0);
    if (rc != 0) return rc;
    if (!(type_bit(e.data_type) & op_props[code].right)) {
        return error(22, MSG_RIGHT_TYPE, op_names[code]);
    }
    node_t *n = entry_node(ctx, e);
    // A negated constant is changed in its own storage and no operator node is made: -5 becomes
    // the constant -5. The entry is written back because resolving changed only the local copy.
    if (code == CU_OP_MINUS && n->kind == CU_NODE_CONSTANT) {
        op_minus(n, n->p_value);
        ctx->operands[ctx->top] = e;
        return 0;
    }
    ctx->top--;
    uint32_t type = operator_results[code] == 1 ? static_cast<uint32_t>(PV_UINT32) : e.data_type;
    return make_operator(ctx, code, type, 0, 0, e.node, 8);
}

int compile_element(comp_ctx_t *ctx) {
    cu_expr_operand_t r = ctx->operands[ctx->top];
    cu_expr_operand_t l = ctx->operands[ctx->top - 1];
    // The right name must still be unresolved, since it has to be looked up as an element of the
    // left variable and not as a variable of its own.
    if (r.node != 0 || r.token_type != TOK_NAME) return error(4, MSG_ELEM_RIGHT);
    if (l.token_type != TOK_NAME) return error(4, MSG_ELEM_LEFT);
    int rc = resolve_operand(ctx, &l, 0);
    if (rc != 0) return rc;
    node_t *n = entry_node(ctx, l);
    // The left side must be one structured data value: a structured-data
    // variable, or an element of a structured-data array chosen by a
    // constant subscript. A whole array would leave nothing to select from.
    if (n->kind != CU_NODE_VARIABLE || n->data_type != PV_SD_PTR || as_var(n)->element_id != -1) {
        return error(4, MSG_ELEM_LEFT);
    }
    // Passing the left node's offset makes do_validate update that node, so a.b ends up as one
    // variable node without an operator.
    uint32_t off = l.node;
    rc = do_validate(ctx, &r, as_var(n)->var_id, &off);
    if (rc != 0) return rc;
    ctx->top -= 2;
    cu_expr_operand_t e{r.data_type, TOK_NAME, l.length, l.text, off};
    return push_operand(ctx, e);
}

int check_types(comp_ctx_t *ctx, uint32_t code, uint32_t lt, uint32_t rt) {
    (void)ctx;
    const op_props_t &p = op_props[code];
    if (!(type_bit(lt) & p.left)) return error(22, MSG_LEFT_TYPE, op_names[code]);
    if (!(type_bit(rt) & p.right)) return error(22, MSG_RIGHT_TYPE, op_names[code]);
    if (p.check & (FAMILY | SAME_KIND)) {
        // For FAMILY, arrays are judged by their elements, so a scalar may be compared with a
        // list. SAME_KIND takes the types as they stand.
        uint32_t le = p.check == FAMILY ? element_type(lt) : lt;
        uint32_t re = p.check == FAMILY ? element_type(rt) : rt;
        uint32_t lb = type_bit(le);
        // A left type in the compatible mask widens to the whole mask: with NUM, an integer on the
        // left accepts a floating-point right side. Types outside it, such as strings, must match
        // exactly.
        if (lb & p.compatible) lb = p.compatible;
        if (!(lb & type_bit(re))) return error(22, MSG_INCOMPATIBLE, op_names[code]);
    }
    return 0;
}

int compile_pattern(comp_ctx_t *ctx, uint32_t right) {
    node_t *n = node_at(ctx->block, right);
    // The text of a pattern that is not constant is unknown until evaluation, so nothing can be
    // compiled for it here.
    if (n->kind != CU_NODE_CONSTANT) return 0;
    const char *pattern = static_cast<const char *>(n->p_value);
    // A lone * stays a plain string constant without the regex flag; as an extended regular
    // expression it has no defined meaning.
    if (std::strcmp(pattern, "*") == 0) return 0;
    auto *re = static_cast<regex_t *>(ctx->work.mem->p_malloc(sizeof(regex_t)));
    // The structure is allocated outside the block because the block may be moved by realloc, and
    // a compiled regex_t must not be relocated with it.
    if (re == nullptr) return error(3, MSG_NOMEM, static_cast<int>(sizeof(regex_t)));
    bool sized = pattern_size_ok(pattern);
    int code = sized ? regcomp(re, pattern, REG_EXTENDED | REG_NOSUB) : REG_ESPACE;
    if (code != 0) {
        // The bare code tells a reader nothing: the library's text goes
        // with it (a pattern refused for its size reads as out of memory).
        char why[128];
        regerror(code, sized ? re : nullptr, why, sizeof why);
        // Only the structure is released, since regfree must not be called on an expression that
        // regcomp did not compile.
        ctx->work.mem->p_free(re);
        return error(4, MSG_REGEX, code, why);
    }
    // Set only after regcomp succeeded, because free_expr calls regfree on nodes with this flag.
    // From here on p_value no longer points into the node, and rebase skips it for the same
    // reason.
    n->flags |= CU_NODE_REGEX;
    n->p_value = re;
    ctx->block->flags |= CU_EXPR_HAS_REGEX;
    return 0;
}

int compile_binary(comp_ctx_t *ctx, uint32_t code) {
    // These references stay valid while nodes are added: the operand stack is part of ctx and not
    // of the block that may move.
    cu_expr_operand_t &l = ctx->operands[ctx->top - 1];
    cu_expr_operand_t &r = ctx->operands[ctx->top];
    // Remembered before anything is resolved, because the casts below depend on which side was
    // built earlier, without knowledge of the other's type.
    bool lwas = l.node != 0;
    bool rwas = r.node != 0;
    int rc = 0;
    if (code == CU_OP_INDEX) {
        if ((rc = resolve_operand(ctx, &l, 0)) != 0) return rc;
        if ((rc = resolve_operand(ctx, &r, 0)) != 0) return rc;
    } else {
        // With two pending operands and a name on the right, the name goes first so that its type
        // can guide the conversion of the left one. In the other cases the left side goes first
        // and then serves as the hint for the right.
        if (!lwas && !rwas && r.token_type == TOK_NAME) {
            if ((rc = resolve_operand(ctx, &r, 0)) != 0) return rc;
            if ((rc = resolve_operand(ctx, &l, r.data_type)) != 0) return rc;
        } else {
            if ((rc = resolve_operand(ctx, &l, rwas ? r.data_type : 0)) != 0) return rc;
            if ((rc = resolve_operand(ctx, &r, l.data_type)) != 0) return rc;
        }
        // An operand built earlier, such as a list in brackets, had no hint from this operator. It
        // can be converted now that the other side's type is known.
        if (lwas && !rwas) {
            rc = check_operand_cast(ctx, &l, r.data_type);
        } else if (rwas && !lwas) {
            // When both sides were built earlier, the one that is still a variable reference sets
            // the type and the other is converted. If both or neither are, nothing indicates a
            // direction.
            rc = check_operand_cast(ctx, &r, l.data_type);
        } else if (lwas && rwas && (l.token_type == TOK_NAME) != (r.token_type == TOK_NAME)) {
            rc = l.token_type == TOK_NAME ? check_operand_cast(ctx, &r, l.data_type)
                                          : check_operand_cast(ctx, &l, r.data_type);
        }
        if (rc != 0) return rc;
    }
    uint32_t lt = l.data_type;
    uint32_t rt = r.data_type;
    if ((rc = check_types(ctx, code, lt, rt)) != 0) return rc;
    // Copies are taken because the entries are popped before the new operator is pushed into the
    // same place, which overwrites what l refers to.
    cu_expr_operand_t le = l;
    cu_expr_operand_t re = r;
    node_t *ln = entry_node(ctx, le);
    node_t *rn = entry_node(ctx, re);
    uint32_t type = 0;
    uint16_t flags = 0;
    uint32_t storage = 8;
    switch (operator_results[code]) {
        case 1:
            type = PV_UINT32;
            break;
        case 2:
            // Subtracting 2 is valid only because check_types has limited both types to the
            // numeric range 2 to 7.
            type = arith_casts[lt - 2][rt - 2];
            break;
        case 3:
            type = rt;
            break;
        case 4: {
            // A range set has no elements of its own to pick: a syntax error.
            if (ln->flags & CU_NODE_RANGE) return error(4, MSG_INCOMPATIBLE, op_names[code]);
            if (ln->kind == CU_NODE_VARIABLE && rn->kind == CU_NODE_CONSTANT) {
                int32_t index;
                std::memcpy(&index, rn->p_value, sizeof(index));
                // A constant subscript of 0 or more on a variable is stored in the variable's
                // node, so a[2] needs no operator node. A negative one goes on to become an
                // ordinary subscript operator.
                if (index >= 0) {
                    var_node_t *v = as_var(ln);
                    // Structured-data arrays have an index field of their own, so the same node
                    // can still take an element and array_index remains free.
                    if (v->n.data_type == PV_SD_PTR_ARRAY) {
                        v->sd_array_index = index;
                    } else {
                        v->array_index = index;
                    }
                    v->n.data_type = static_cast<uint16_t>(element_type(lt));
                    // The subscript's constant is no longer referenced and can be given back, but
                    // only if it is the newest node.
                    if (ctx->block->last == reinterpret_cast<char *>(rn)) pop_comp_elm(ctx);
                    ctx->top -= 2;
                    cu_expr_operand_t e{element_type(lt), TOK_NAME, le.length, le.text, le.node};
                    return push_operand(ctx, e);
                }
            }
            type = element_type(lt);
            break;
        }
        case 5: {
            uint32_t folded = 0;
            uint32_t t = 0;
            if (code == CU_OP_LIST) {
                rc = compile_list_op(ctx, le.node, re.node, &t, &flags, &folded);
            } else {
                rc = compile_range_op(ctx, le.node, re.node, &t, &folded);
                flags = CU_NODE_RANGE;
                storage = 24;
            }
            if (rc != 0) return rc;
            type = t;
            // A nonzero offset is a node that already stands for the whole list or range, so it
            // replaces both operands and no operator is added.
            if (folded != 0) {
                ctx->top -= 2;
                cu_expr_operand_t e{t, TOK_NODE, 0, nullptr, folded};
                return push_operand(ctx, e);
            }
            break;
        }
        case 6:
            if ((rc = compile_pattern(ctx, re.node)) != 0) return rc;
            type = PV_UINT32;
            break;
        default:
            return error(4, MSG_MISSING);
    }
    ctx->top -= 2;
    // Safe to allocate here because only offsets are passed on; ln and rn may be stale after the
    // call.
    return make_operator(ctx, code, type, flags, le.node, re.node, storage);
}

int compile_op(comp_ctx_t *ctx, uint32_t code) {
    // Counted before compiling, so operators folded away into a constant or a variable are
    // included in the total.
    ctx->operators++;
    if (nargs[code] == 1) return compile_unary(ctx, code);
    if (code == CU_OP_ELEMENT) return compile_element(ctx);
    return compile_binary(ctx, code);
}

// Reads the next token, turning keywords into operator tokens. For operator
// tokens spelling and length give the operator's spelling.
void next_token(comp_ctx_t *ctx, const char **cursor, cu_expr_operand_t *t, const char **spelling,
                uint32_t *length) {
    get_token(ctx, cursor, t);
    *spelling = t->text;
    *length = t->length;
    if (t->token_type != TOK_NAME) return;
    const keyword_t *k = lookup_keyword(kw_index, 4, t->text, t->length);
    if (k == nullptr) return;
    t->token_type = TOK_OPERATOR;
    *spelling = k->spelling;
    *length = k->spelling_length;
    if (k->op != CU_OP_LNOT) return;
    // A negating keyword may form one operator with the keyword after it, so one token is read
    // ahead. If no such pair exists, the cursor goes back and the token is read again. t keeps the
    // first word's text, so error offsets point to the start of the pair.
    const char *back = *cursor;
    cu_expr_operand_t ahead;
    get_token(ctx, cursor, &ahead);
    const keyword_t *n = ahead.token_type == TOK_NAME
                             ? lookup_keyword(not_kw_index, 4, ahead.text, ahead.length)
                             : nullptr;
    if (n == nullptr) {
        *cursor = back;
        return;
    }
    *spelling = n->spelling;
    *length = n->spelling_length;
}

bool is_opener(uint32_t code) {
    return code == CU_OP_LPAREN || code == CU_OP_LBRACE || code == CU_OP_LBRACKET;
}

int compile(comp_ctx_t *ctx) {
    uint32_t opstack[OPERATOR_STACK];
    int optop = 0;
    // The end marker at the bottom has priority 0, so the reduction loop stops there and needs no
    // test for an empty stack.
    opstack[0] = CU_OP_END;
    // Starting as if after an operator makes a leading minus unary.
    bool prev_operator = true;
    uint32_t prev_code = CU_OP_END;
    const char *cursor = ctx->text;
    for (;;) {
        cu_expr_operand_t t;
        const char *spelling;
        uint32_t length;
        next_token(ctx, &cursor, &t, &spelling, &length);
        uint32_t offset = static_cast<uint32_t>(t.text - ctx->text);
        if (t.token_type <= TOK_NAME) {
            // Operands are pushed as bare tokens. Their nodes are made when an operator takes
            // them, as only then can the other side's type be used.
            int rc = push_operand(ctx, t);
            if (rc != 0) return rc;
            prev_operator = false;
            continue;
        }
        if (t.token_type == TOK_ERROR) return error(4, MSG_SYNTAX, static_cast<int>(offset));
        uint32_t code;
        int rc = operator_code(ctx, spelling, length, offset, &code);
        if (rc != 0) return rc;
        // A closing bracket also sets prev_operator, but it ends an operand, so it is excluded
        // here: the minus in (a)-b is binary, while the one in a*-b is unary.
        bool after_operator = prev_operator && prev_code != CU_OP_RBRACKET &&
                              prev_code != CU_OP_RPAREN && prev_code != CU_OP_RBRACE;
        // A unary plus changes nothing and is dropped without a node.
        if (after_operator && code == CU_OP_ADD) continue;
        if (after_operator && code == CU_OP_SUB) code = CU_OP_MINUS;
        if (code == CU_OP_LBRACKET) {
            if (optop + 1 >= OPERATOR_STACK) return error(4, MSG_MANY_OPERATORS);
            // The subscript operator goes below its bracket and stays stacked when ] removes the
            // bracket. In a[2]+1 the plus then arrives with 21 against the stacked 29, and the
            // subscript is applied to a and 2.
            opstack[++optop] = CU_OP_INDEX;
        }
        while (icp[code] < isp[opstack[optop]]) {
            uint32_t top = opstack[optop--];
            // Must come before compile_op, which reads the operands below top without checking
            // that they exist.
            if (ctx->top + 1 < nargs[top]) return error(4, MSG_FEW_OPERANDS, op_names[top]);
            if ((rc = compile_op(ctx, top)) != 0) return rc;
        }
        uint32_t top = opstack[optop];
        if (icp[code] == isp[top]) {
            if (code == CU_OP_END && top == CU_OP_END) {
                // A complete expression leaves exactly one operand and only the end marker. Empty
                // text leaves top at -1 and fails here too.
                if (optop != 0 || ctx->top != 0) return error(4, MSG_MISSING);
                break;
            }
            if ((code == CU_OP_RPAREN && top == CU_OP_LPAREN) ||
                (code == CU_OP_RBRACE && top == CU_OP_LBRACE) ||
                (code == CU_OP_RBRACKET && top == CU_OP_LBRACKET)) {
                // A matched pair leaves no node behind; its effect was to force the reductions
                // inside it.
                optop--;
                prev_operator = true;
                prev_code = code;
                continue;
            }
            // At the end of the text, name the bracket left open.
            const char *name = code == CU_OP_END && is_opener(top) ? op_names[top] : op_names[code];
            return error(4, MSG_UNMATCHED, name, static_cast<int>(offset));
        }
        if (optop + 1 >= OPERATOR_STACK) return error(4, MSG_MANY_OPERATORS);
        opstack[++optop] = code;
        prev_operator = true;
        prev_code = code;
    }
    cu_expr_operand_t &e = ctx->operands[0];
    // An expression without operators, such as a single name, has not been resolved by any
    // operator yet.
    int rc = resolve_operand(ctx, &e, 0);
    if (rc != 0) return rc;
    if (!is_numeric(e.data_type)) return error(4, MSG_NO_OPERATORS);
    cu_expr_header_t *h = ctx->block;
    h->root = e.node;
    node_at(h, e.node)->parent = 0;
    h->max_operand = sat16(static_cast<uint64_t>(ctx->max_operand));
    // One slot for each id up to the highest: ids 0 and 5 need 6 slots. With no variables max_var
    // is -1 and the count is 0.
    h->var_slots = sat16(static_cast<uint64_t>(ctx->max_var + 1));
    h->operators = sat16(ctx->operators);
    h->var_refs = sat16(ctx->var_refs);
    h->constants = sat16(ctx->constants);
    return 0;
}

bool is_logical(const node_t *n) {
    return n->kind == CU_NODE_OPERATOR && (as_op(n)->op == CU_OP_LAND || as_op(n)->op == CU_OP_LOR);
}

// Lists the nodes in the order the evaluation walk visits them (left operand
// before right, every operator after its operands) into out, or only counts
// them when out is null.
uint32_t walk_order(cu_expr_header_t *h, plan_entry_t *out) {
    const uint32_t root = h->root;
    uint32_t n = 0;
    // Holds an entry index plus 1, so 0 means none. Until its target is known, the jump field of a
    // waiting entry holds the previous value of pending, which makes the entries a stack without
    // extra memory.
    uint32_t pending = 0;  // left operands of '&&' and '||' awaiting their operator, linked
    auto emit = [&](uint32_t off) {
        if (out != nullptr) {
            out[n] = {static_cast<uint16_t>(off), 0, plan_entry_action(node_at(h, off)), 0, 0, 0};
        }
        ++n;
    };
    uint32_t off = root;
    for (;;) {
        node_t *node = node_at(h, off);
        while (node->kind == CU_NODE_OPERATOR) {
            // A unary operator has left 0, so its right operand is the first one to visit.
            off = as_op(node)->left != 0 ? as_op(node)->left : as_op(node)->right;
            node = node_at(h, off);
        }
        bool decides = off != root && is_logical(node_at(h, node->parent)) &&
                       as_op(node_at(h, node->parent))->left == off;
        // Other constants need no step of their own. One that is the left operand of a logical
        // operator still gets an entry, because the jump is stored in that entry.
        if (node->kind == CU_NODE_VARIABLE || off == root || decides) emit(off);
        for (;;) {
            if (off == root) return n;
            uint32_t poff = node_at(h, off)->parent;
            op_node_t *p = as_op(node_at(h, poff));
            // Coming up from the left operand, the walk turns to the right one; coming up from the
            // right, the operator itself is due.
            if (p->left == off) {
                if (is_logical(&p->n) && out != nullptr) {
                    out[n - 1].jump = static_cast<uint16_t>(pending);
                    pending = n;  // entry index + 1
                }
                off = p->right;
                break;
            }
            emit(poff);
            if (is_logical(&p->n) && out != nullptr) {
                uint32_t left = pending - 1;
                pending = out[left].jump;
                // The jump leads from the left operand to its operator. For (a && b) || c the
                // entries are a, b, &&, c, ||, numbered 0 to 4: entry 0 jumps to 2 and entry 2
                // jumps to 4.
                out[left].jump = static_cast<uint16_t>(n - 1);
            }
            off = poff;
        }
    }
}

// The plan is a cache of the walk: when it does not fit, evaluation walks
// the tree instead. Its node is made for the largest program; the list is
// built behind that room, the program in front, and the list then moved up
// to the program's end, where the node is cut. The program comes first so
// that evaluation finds it without reading the list's length.
void build_plan(comp_ctx_t *ctx) {
    cu_expr_header_t *h = ctx->block;
    // The first walk only counts, which sizes the node; the second fills the list in place.
    const uint32_t full = walk_order(h, nullptr);
    const uint32_t list_size = full * static_cast<uint32_t>(sizeof(plan_entry_t));
    const uint32_t bound = program_bound(h, full);
    const uint32_t size = static_cast<uint32_t>(sizeof(node_t)) + bound + list_size;
    size_t used = static_cast<size_t>(h->next_free - reinterpret_cast<char *>(h));
    // The extra 8 covers the rounding that the allocation applies to size.
    if (used + size + 8 > MAX_BLOCK) return;
    uint32_t off = 0;
    if (alloc_comp_spc(ctx, size, CU_NODE_DEAD, 0, &off) != 0) {
        // The expression is complete without its plan, so the error recorded by the failed
        // allocation is cleared and compilation goes on.
        cu_set_no_error_1();
        return;
    }
    // The allocation may have moved the block, so the header and the node are fetched again.
    h = ctx->block;
    node_t *plan = node_at(h, off);
    char *const program = reinterpret_cast<char *>(plan + 1);
    auto *list = reinterpret_cast<plan_entry_t *>(program + bound);
    plan->pad = walk_order(h, list);
    const uint32_t taken = make_program(h, list, full, reinterpret_cast<plan_entry_t *>(program));
    // The list may overlap its new place when the program is shorter than the list, which rules
    // out memcpy.
    std::memmove(program + taken, list, list_size);
    plan->size = static_cast<uint16_t>(sizeof(node_t) + taken + list_size);
    // Moving next_free back is valid only while the plan is the newest node. trunc_comp_spc can
    // then return the room that was cut off.
    h->next_free = reinterpret_cast<char *>(plan) + plan->size;
    h->plan = static_cast<uint16_t>(off);
}

// How two nodes compare by themselves; for two like operators, whether
// their operands are still to compare.
enum class Alike { NO, YES, OPERANDS };

Alike alike(cu_expr_header_t *h1, uint32_t o1, cu_expr_header_t *h2, uint32_t o2) {
    node_t *a = node_at(h1, o1);
    node_t *b = node_at(h2, o2);
    if (a->kind != b->kind || a->data_type != b->data_type) return Alike::NO;
    if (a->kind == CU_NODE_VARIABLE) {
        var_node_t *x = as_var(a);
        var_node_t *y = as_var(b);
        return x->declared_type == y->declared_type && x->var_id == y->var_id &&
                       x->sd_array_index == y->sd_array_index && x->element_id == y->element_id &&
                       x->array_index == y->array_index
                   ? Alike::YES
                   : Alike::NO;
    }
    if (a->kind != CU_NODE_OPERATOR) return Alike::YES;
    op_node_t *x = as_op(a);
    op_node_t *y = as_op(b);
    // Besides the operator code, both must be unary or both binary, since compare_nodes steps
    // through the two trees with the same moves.
    if (x->op != y->op || (x->left == 0) != (y->left == 0)) return Alike::NO;
    return Alike::OPERANDS;
}

// The two trees below o1 and o2, in step: the right operands, then the left
// ones; when those differ and the operator is swapable, the left of the
// first against the right of the second and the other way round. Without
// recursion: a chain of operators nests a thousand deep within a block,
// more frames than a thread's stack holds unoptimised. The way back up is
// the parent links, and which operand of its parent each node is tells
// which comparison of the pair it was.
bool compare_nodes(cu_expr_header_t *h1, uint32_t o1, cu_expr_header_t *h2, uint32_t o2) {
    const uint32_t top = o1;
    uint32_t a = o1;
    uint32_t b = o2;
    for (;;) {
        const Alike here = alike(h1, a, h2, b);
        if (here == Alike::OPERANDS) {
            a = as_op(node_at(h1, a))->right;
            b = as_op(node_at(h2, b))->right;
            continue;
        }
        bool same = here == Alike::YES;
        for (;;) {
            // Checked before the parent is read, because the climb must end at the starting pair.
            if (a == top) return same;
            const uint32_t xo = node_at(h1, a)->parent;
            const uint32_t yo = node_at(h2, b)->parent;
            const op_node_t *x = as_op(node_at(h1, xo));
            const op_node_t *y = as_op(node_at(h2, yo));
            const bool rights = x->left != a && y->left != b;
            const bool lefts = x->left == a && y->left == b;
            const bool crossed = x->left == a && y->left != b;  // first of the swapped pair
            uint32_t na = 0;
            uint32_t nb = 0;
            // The rights agree, so the lefts decide. A unary operator has no left operand, and its
            // outcome is simply passed up.
            if (same && rights && x->left != 0) {
                na = x->left;
                nb = y->left;
            } else if (same && crossed) {
                na = x->right;
                // The rights or the lefts differ, so the crosswise match is tried. For a+b against
                // b+a, b and a differ on the right; then a matches a, the crossed case compares b
                // with b, and the trees are the same. A failure within the crossed pair is final
                // for this operator.
                nb = y->left;
            } else if (!same && ((rights && x->left != 0) || lefts) && x->op < CU_OP_COUNT &&
                       swapable[x->op]) {
                na = x->left;
                nb = y->right;
            }
            if (na != 0) {
                a = na;
                b = nb;
                break;
            }
            // The outcome so far is the pair's.
            a = xo;
            b = yo;
        }
    }
}

// All three are required even if an expression turns out small, as compiling allocates, may grow
// or trim the block, and frees.
bool mem_funcs_complete(const cu_mem_funcs_t *m) {
    return m != nullptr && m->p_malloc != nullptr && m->p_free != nullptr &&
           m->p_realloc != nullptr;
}

}  // namespace

void free_expr(cu_expr_header_t *block, const cu_mem_funcs_t *mem) {
    if (block == nullptr) return;
    // Regexes live outside the block and would leak if only the block were freed. The header flag
    // spares expressions without any the walk over their nodes.
    if (block->flags & CU_EXPR_HAS_REGEX) {
        char *p = block->last;
        while (p != nullptr) {
            node_t *n = reinterpret_cast<node_t *>(p);
            if (n->flags & CU_NODE_REGEX) {
                auto *re = static_cast<regex_t *>(n->p_value);
                // regfree releases what regcomp allocated inside the structure; the structure
                // itself came from the caller's allocator and goes back there.
                regfree(re);
                mem->p_free(re);
                n->p_value = nullptr;
                n->flags = 0;
            }
            p = n->back_link == 0 ? nullptr : p - n->back_link;
        }
    }
    mem->p_free(block);
}

}  // namespace pv::cu::expr

using namespace pv::cu::expr;

extern "C" {

int cu_comp_expr_1(const pv_char_t *text, pv_uint32_t options, cu_validate_callback callback,
                   void *callback_data, cu_compiled_expr_t *expression, ...) {
    const cu_mem_funcs_t *mem = &default_mem_funcs;
    // Unknown option bits are refused before the variable argument is read or anything is
    // allocated.
    if (options & ~COMP_OPTIONS) return error(9, MSG_OPTION);
    if (options & CU_EXPR_OPT_MEM_FUNCS) {
        va_list args;
        va_start(args, expression);
        mem = va_arg(args, const cu_mem_funcs_t *);
        va_end(args);
        if (!mem_funcs_complete(mem)) return error(10, MSG_MEMFUNC);
    }
    if (text == nullptr) return error(4, MSG_MISSING);
    comp_ctx_t ctx{};
    ctx.top = -1;
    ctx.max_operand = 0;
    ctx.max_var = -1;
    ctx.callback = callback;
    ctx.callback_data = callback_data;
    ctx.text = text;
    ctx.options = options;
    ctx.work = {0, mem, 0, nullptr};
    ctx.funcs = (options & CU_EXPR_OPT_CLIENT_LAYOUT) ? &pv_funcs : &pmsg_funcs;
    constexpr size_t first = 1024;
    ctx.block = static_cast<cu_expr_header_t *>(mem->p_malloc(first));
    if (ctx.block == nullptr) return error(3, MSG_NOMEM, static_cast<int>(first));
    // Only the header is cleared here, since alloc_comp_spc zeroes each node as it is made.
    std::memset(ctx.block, 0, sizeof(cu_expr_header_t));
    char *start = reinterpret_cast<char *>(ctx.block);
    ctx.block->end = start + first;
    ctx.block->next_free = start + sizeof(cu_expr_header_t);
    ctx.block->last = nullptr;
    ctx.block->options = options;
    int rc = compile(&ctx);
    // The scratch buffer is released on success and on failure alike, before the outcome is looked
    // at.
    if (ctx.work.buffer != nullptr) mem->p_free(ctx.work.buffer);
    if (rc != 0) {
        // Also releases regexes compiled before the failure. The caller's expression is left
        // unwritten, and the error stays current for the thread.
        free_expr(ctx.block, mem);
        return rc;
    }
    // The plan has to be added before the block is trimmed, as it is appended as a node and leaves
    // spare room behind.
    build_plan(&ctx);
    trunc_comp_spc(&ctx);
    if (expression != nullptr) {
        *expression = ctx.block;
    } else {
        // A null expression pointer asks for a check of the text only, so the finished block is
        // not kept.
        free_expr(ctx.block, mem);
    }
    cu_set_no_error_1();
    return 0;
}

// The caller must repeat the memory functions option and pass the functions used for compiling;
// otherwise the block goes to the standard free. A null expression is accepted.
int cu_free_expr_1(cu_compiled_expr_t expression, pv_uint32_t options, ...) {
    const cu_mem_funcs_t *mem = &default_mem_funcs;
    if (options & CU_EXPR_OPT_MEM_FUNCS) {
        va_list args;
        va_start(args, options);
        mem = va_arg(args, const cu_mem_funcs_t *);
        va_end(args);
        if (!mem_funcs_complete(mem)) return error(10, MSG_MEMFUNC);
    }
    free_expr(expression, mem);
    return 0;
}

int cu_get_expr_props_1(cu_compiled_expr_t expression, pv_uint32_t *operators,
                        pv_uint32_t *variable_refs, pv_uint32_t *constants) {
    // Returns the bare code without recording a current error for the thread. The counts read
    // below stop at 65535, as they were capped when stored.
    if (expression == nullptr || expression->root == 0) return 11;
    if (operators != nullptr) *operators = expression->operators;
    if (variable_refs != nullptr) *variable_refs = expression->var_refs;
    if (constants != nullptr) *constants = expression->constants;
    return 0;
}

int cu_same_expr_1(cu_compiled_expr_t first, cu_compiled_expr_t second, pv_uint32_t options,
                   int *same) {
    if (options != 0) return 9;
    if (first == nullptr || second == nullptr || first->root == 0 || second->root == 0) return 11;
    // The comparison follows root and parent offsets within each block, so the two expressions may
    // be laid out differently. The result is written only when the arguments were accepted, and
    // same may be null.
    bool s = compare_nodes(first, first->root, second, second->root);
    if (same != nullptr) *same = s ? 1 : 0;
    return 0;
}

}  // extern "C"
