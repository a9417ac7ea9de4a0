// Expression evaluation: binds the variable nodes to the caller's values,
// walks the tree bottom-up through the parent links (no recursion, no
// stack) and dispatches every operator node to its function.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "expr_dispatch.h"
#include "expr_internal.h"
#include "expr_items.h"
#include "expr_value.h"
#include "range_set.h"
#include "value_list.h"

namespace pv::cu::expr {

namespace {

// The data a pointer-typed value cell refers to. In the client layout the
// cell holds a pointer; in the protocol layout the first word of the cell is
// an offset from base (a container's start, or the caller's base).
template <bool Client>
inline const void *deref(const void *cell, const char *base, uint32_t type) {
    if constexpr (Client) {
        uintptr_t p = read_raw<uintptr_t>(cell);
        if (p == 0) return empty_value(type);
        return reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(base) + p);
    } else {
        uint32_t off = read_raw<uint32_t>(cell);
        if (off == ABSENT) return empty_value(type);
        return reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(base) + off);
    }
}

// Element selection of a variable node whose value is structured data or an
// array; indexes are compared unsigned, so a negative one is out of range.
template <bool Client>
int get_value(const eval_ctx_t *ctx, var_node_t *v) {
    (void)ctx;
    uint32_t t = v->declared_type;
    const void *p = v->n.p_value;
    if (t == PV_SD_PTR_ARRAY && v->sd_array_index != -1) {
        auto *arr = static_cast<const pv_array_t *>(p);
        uint32_t i = static_cast<uint32_t>(v->sd_array_index);
        if (i >= arr->element_count) return CU_EXPR_ESDINDEX;
        p = item<Client>(&arr->elements[i], arr, PV_SD_PTR);
        t = PV_SD_PTR;
    }
    if (t == PV_SD_PTR && v->element_id != -1) {
        auto *sd = static_cast<const pv_structured_data_t *>(p);
        uint32_t i = static_cast<uint32_t>(v->element_id);
        if (i >= sd->element_count) return CU_EXPR_EELEMENT;
        const pv_structured_data_element_t &e = sd->elements[i];
        uint32_t et = static_cast<uint32_t>(e.data_type);
        // The element must hold what the expression was compiled for: a
        // pointer or an array read as something else would be read out of
        // bounds. Numbers of another width are read as they lie.
        uint32_t want = v->array_index != -1 ? array_types[v->n.data_type] : v->n.data_type;
        if (et != want && (!is_numeric(et) || !is_numeric(want))) return CU_EXPR_EELEMENT;
        p = is_pointer(et) ? item<Client>(&e.value, sd, et) : &e.value;
        t = et;
    }
    if (t >= PV_INT32_ARRAY && t <= PV_RSRC_HANDLE_PTR_ARRAY && v->array_index != -1) {
        auto *arr = static_cast<const pv_array_t *>(p);
        uint32_t i = static_cast<uint32_t>(v->array_index);
        if (i >= arr->element_count) return CU_EXPR_EINDEX;
        uint32_t et = element_type(t);
        p = is_pointer(et) ? item<Client>(&arr->elements[i], arr, et) : &arr->elements[i];
    }
    v->n.p_value = const_cast<void *>(p);
    return 0;
}

template <bool Client>
inline int bind(const eval_ctx_t &c, var_node_t *v, const char *values, uint32_t count) {
    uint32_t t = v->declared_type;
    uint32_t index = static_cast<uint32_t>(v->var_id);
    if (c.overrides != nullptr) {
        const cu_variable_override_t &o = c.overrides[index];
        if (o.mapped_id < 0) {
            const void *p = o.p_value;
            if (p == nullptr) {
                if (!is_pointer(t)) return CU_EXPR_EVALUES;
                p = empty_value(t);
            }
            v->n.p_value = const_cast<void *>(p);
            goto select;
        }
        index = static_cast<uint32_t>(o.mapped_id);
        // A mapping may point anywhere; it must stay inside the values given.
        if (index >= count) return CU_EXPR_EVALUES;
    }
    {
        const char *cell = values + 8 * static_cast<size_t>(index);
        v->n.p_value = is_pointer(t) ? const_cast<void *>(deref<Client>(cell, c.base, t))
                                     : const_cast<char *>(cell);
    }
select:
    if (v->sd_array_index != -1 || v->element_id != -1 || v->array_index != -1) {
        return get_value<Client>(&c, v);
    }
    return 0;
}

// Subscript with a computed index.
template <bool Client>
int subscript(op_node_t *p, const node_t *l, const node_t *r) {
    uint32_t i = read_raw<uint32_t>(r->p_value);
    auto *arr = static_cast<const pv_array_t *>(l->p_value);
    if (i >= arr->element_count) return CU_EXPR_EINDEX;
    uint32_t et = p->n.data_type;
    p->n.p_value = is_pointer(et) ? const_cast<void *>(item<Client>(&arr->elements[i], arr, et))
                                  : const_cast<pv_value_t *>(&arr->elements[i]);
    return 0;
}

void invert(void *result) {
    write_raw<uint32_t>(result, read_raw<uint32_t>(result) == 0 ? 1u : 0u);
}

template <bool Client>
int evaluate(eval_ctx_t &c, cu_expr_header_t *h, op_node_t *p) {
    node_t *l = p->left != 0 ? node_at(h, p->left) : nullptr;
    node_t *r = node_at(h, p->right);
    void *res = p->result;
    p->n.p_value = res;
    switch (p->op) {
        case CU_OP_LNOT:
            return op_lnot(r, res);
        case CU_OP_MINUS:
            return op_minus(r, res);
        case CU_OP_BCOMP:
            return op_bcomp(r, res);
        case CU_OP_BOR:
            return op_bor(l, r, res);
        case CU_OP_BAND:
            return op_band(l, r, res);
        case CU_OP_BXOR:
            return op_bxor(l, r, res);
        case CU_OP_RSHF:
            return op_rshf(l, r, res);
        case CU_OP_LSHF:
            return op_lshf(l, r, res);
        case CU_OP_MOD:
            return op_mod(l, r, res);
        case CU_OP_ADD:
            return op_add(l, r, res);
        case CU_OP_SUB:
            return op_sub(l, r, res);
        case CU_OP_MULT:
            return op_mult(l, r, res);
        case CU_OP_DIV:
            return op_div(l, r, res);
        case CU_OP_GT:
            return op_gt(l, r, res);
        case CU_OP_LT:
            return op_lt(l, r, res);
        case CU_OP_GE:
            return op_ge(l, r, res);
        case CU_OP_LE:
            return op_le(l, r, res);
        case CU_OP_LOR:
            return op_lor(l, r, res);
        case CU_OP_LAND:
            return op_land(l, r, res);
        case CU_OP_EQ:
        case CU_OP_NE:
        case CU_OP_CANY:
        case CU_OP_NCANY:
        case CU_OP_CALL: {
            pick_t f = pick_compare(c.funcs, p->op, shape_of(l), shape_of(r));
            f.swap ? f.fn(r, l, res) : f.fn(l, r, res);
            if (p->op == CU_OP_NE) {
                static_cast<unsigned char *>(res)[0] ^= 1;
            } else if (p->op == CU_OP_NCANY) {
                invert(res);
            }
            return 0;
        }
        case CU_OP_PMAT:
        case CU_OP_NPMAT: {
            int rc = op_pmat(l, r, res);
            if (rc == 0 && p->op == CU_OP_NPMAT) invert(res);
            return rc;
        }
        case CU_OP_LIKE:
        case CU_OP_NLIKE: {
            int rc = op_like(l, r, res);
            if (rc == 0 && p->op == CU_OP_NLIKE) invert(res);
            return rc;
        }
        case CU_OP_RANGE:
            return range_op(&c.work, l->p_value, l->data_type, r->p_value, r->data_type, res,
                            p->n.data_type);
        case CU_OP_LIST: {
            uint32_t size = 0;
            int rc = c.funcs->list_op(&c.work, c.options, l, r, p->n.data_type, p->n.flags, &size);
            if (rc != 0) return rc;
            p->n.p_value = c.work.buffer;
            p->n.flags |= CU_NODE_OWNED;
            c.work.buffer = nullptr;
            c.work.capacity = 0;
            return 0;
        }
        case CU_OP_INDEX:
            return subscript<Client>(p, l, r);
        default:
            return 0;
    }
}

void release(const cu_mem_funcs_t *mem, node_t *n) {
    if (n != nullptr && (n->flags & CU_NODE_OWNED)) {
        mem->p_free(n->p_value);
        n->p_value = nullptr;
        n->flags &= static_cast<uint16_t>(~CU_NODE_OWNED);
    }
}

// After a failed evaluation: every list value a node still holds.
void release_all(const cu_mem_funcs_t *mem, cu_expr_header_t *h) {
    char *p = h->last;
    while (p != nullptr) {
        node_t *n = reinterpret_cast<node_t *>(p);
        if (n->kind == CU_NODE_OPERATOR && n->p_value != nullptr) release(mem, n);
        p = n->back_link == 0 ? nullptr : p - n->back_link;
    }
}

void print_root(const node_t *n) {
    const void *v = n->p_value;
    switch (n->data_type) {
        case PV_INT32:
            std::printf("result = %d 0x%08x (PV_INT32)\n", read_raw<int32_t>(v),
                        read_raw<uint32_t>(v));
            break;
        case PV_UINT32:
            std::printf("result = %d 0x%08x (PV_UINT32)\n", read_raw<int32_t>(v),
                        read_raw<uint32_t>(v));
            break;
        case PV_INT64:
            std::printf("result = %lld 0x%016llx (PV_INT64)\n", read_raw<long long>(v),
                        read_raw<unsigned long long>(v));
            break;
        case PV_UINT64:
            std::printf("result = %lld 0x%016llx (PV_UINT64)\n", read_raw<long long>(v),
                        read_raw<unsigned long long>(v));
            break;
        case PV_FLOAT32:
            std::printf("result = %f (PV_FLOAT32)\n", static_cast<double>(read_raw<float>(v)));
            break;
        case PV_FLOAT64:
            std::printf("result = %f (PV_FLOAT64)\n", read_raw<double>(v));
            break;
        default:
            break;
    }
}

template <bool Client>
int walk(eval_ctx_t &c, cu_expr_header_t *h, const char *values, uint32_t count, int *result) {
    const uint32_t root = h->root;
    uint32_t off = root;
    for (;;) {
        // Descend to the leftmost leaf below off.
        node_t *n = node_at(h, off);
        while (n->kind == CU_NODE_OPERATOR) {
            op_node_t *o = as_op(n);
            off = o->left != 0 ? o->left : o->right;
            n = node_at(h, off);
        }
        if (n->kind == CU_NODE_VARIABLE) {
            int rc = bind<Client>(c, as_var(n), values, count);
            if (rc != 0) return rc;
        }
        // Climb until a right subtree is still to be done.
        for (;;) {
            if (off == root) {
                if (c.options & CU_EXPR_OPT_PRINT_RESULT) print_root(n);
                *result = truth_of(n->data_type, n->p_value) ? 1 : 0;
                return 0;
            }
            uint32_t poff = n->parent;
            op_node_t *p = as_op(node_at(h, poff));
            if (p->left == off) {
                if ((p->op == CU_OP_LAND || p->op == CU_OP_LOR) && n->data_type == PV_UINT32) {
                    uint32_t v = read_raw<uint32_t>(n->p_value);
                    if ((p->op == CU_OP_LAND) == (v == 0)) {
                        // The left operand decides: the right one is skipped.
                        p->n.p_value = p->result;
                        write_raw<uint32_t>(p->result, p->op == CU_OP_LAND ? 0u : 1u);
                        off = poff;
                        n = &p->n;
                        continue;
                    }
                }
                off = p->right;
                break;
            }
            int rc = evaluate<Client>(c, h, p);
            if (p->left != 0) release(c.work.mem, node_at(h, p->left));
            release(c.work.mem, node_at(h, p->right));
            if (rc != 0) return rc;
            off = poff;
            n = &p->n;
        }
    }
}

// Actions of plan entries.
enum : uint16_t {
    ACT_NONE = 0,          // a constant: nothing to do
    ACT_BIND = 1,          // a variable: the general bind
    ACT_BIND_CELL = 2,     // a numeric variable without selection: the cell itself
    ACT_OP = 3,            // an operator: the general dispatch
    ACT_END = 4,           // program: the root's truth
    ACT_SKIP_AND = 5,      // program: a boolean left operand 0 decides its '&&'
    ACT_SKIP_OR = 6,       // program: a boolean left operand not 0 decides its '||'
    ACT_STR_EQ = 7,        // program: two strings ==
    ACT_STR_NE = 8,        // program: two strings !=
    ACT_SKIP_AND_ACC = 9,  // program: the same skips, the left operand in the accumulator
    ACT_SKIP_OR_ACC = 10,
    ACT_END_ACC = 11,  // program: the truth of a boolean root in the accumulator
    ACT_FAST = 16,     // program: fast_action(op, type, operand places)
};

enum fast_op_t {
    F_ADD,
    F_SUB,
    F_MUL,
    F_DIV,
    F_GT,
    F_LT,
    F_GE,
    F_LE,
    F_EQ,
    F_NE,
    F_LAND,
    F_LOR,
    F_IN,   // a scalar IN a constant range set, flattened in the scalar's type
    F_NIN,  // NOT IN likewise
    F_COUNT
};

// What a shortcut does once it has its value (the spare field): nothing;
// as the left operand of '&&' or '||', skip to that operator (the jump
// field) when it decides; at the root, end the evaluation. With
// AFTER_STORE it first points its node at the value: the root, and an
// operand of a general operator, are read through their nodes; the operand
// of another shortcut is not.
enum : uint16_t { AFTER_NONE, AFTER_AND, AFTER_OR, AFTER_END, AFTER_STORE = 4 };

// Whether the entry's action leaves its value in the accumulator.
constexpr bool leaves_acc(uint16_t action) {
    return action >= ACT_FAST || action == ACT_STR_EQ || action == ACT_STR_NE;
}

// Whether a shortcut's own value goes on to decide a further '&&' or '||'
// or the end. A skip that lands on such a shortcut must take that step too,
// or a nested decided operator lets its parent evaluate the right operand.
constexpr bool decides_next(const plan_entry_t *e) {
    return leaves_acc(e->action) && (e->spare & ~AFTER_STORE) != AFTER_NONE;
}

// Where a shortcut finds each operand: in the block (a constant or an
// operator's result), in the value array (a variable's cell), or in the
// accumulator (what the entry just before it computed). An IN finds its set
// in the block.
enum { K_BLOCK, K_VALUES, K_ACC, K_COUNT };

constexpr uint16_t fast_action(int op, uint32_t type, int left = K_BLOCK, int right = K_BLOCK) {
    return static_cast<uint16_t>(ACT_FAST +
                                 (op * 6 + static_cast<int>(type - PV_INT32)) * K_COUNT * K_COUNT +
                                 left * K_COUNT + right);
}

// The value of the previous shortcut, kept in registers: the chain of
// operators then waits for no store and load through the block.
struct acc_t {
    uint64_t i = 0;
    float f = 0;
    double d = 0;
    template <class T>
    [[gnu::always_inline]] T get() const {
        if constexpr (std::is_same_v<T, double>) return d;
        if constexpr (std::is_same_v<T, float>) return f;
        if constexpr (std::is_integral_v<T>) return static_cast<T>(i);
    }
    template <class T>
    [[gnu::always_inline]] void set(T v) {
        if constexpr (std::is_same_v<T, double>) d = v;
        if constexpr (std::is_same_v<T, float>) f = v;
        if constexpr (std::is_integral_v<T>) i = static_cast<uint64_t>(v);
    }
};

// The operators on two operands that already have the result (or common)
// type: the same results as the general functions, without conversions.
template <int Op, class T>
[[gnu::always_inline]] inline auto compute(T a, T b, int &rc) {
    if constexpr (Op == F_ADD) return wrap_add(a, b);
    if constexpr (Op == F_SUB) return wrap_sub(a, b);
    if constexpr (Op == F_MUL) return wrap_mul(a, b);
    if constexpr (Op == F_DIV) {
        if (b == T{0}) {
            rc = CU_EXPR_EDIVZERO;
            return T{0};
        }
        if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            if (b == T(-1)) return wrap_neg(a);
        }
        return static_cast<T>(a / b);
    }
    if constexpr (Op == F_GT) return static_cast<uint32_t>(a > b);
    if constexpr (Op == F_LT) return static_cast<uint32_t>(a < b);
    if constexpr (Op == F_GE) return static_cast<uint32_t>(a >= b);
    if constexpr (Op == F_LE) return static_cast<uint32_t>(a <= b);
    if constexpr (Op == F_EQ) return static_cast<uint32_t>(a == b);
    if constexpr (Op == F_NE) return static_cast<uint32_t>(!(a == b));
    if constexpr (Op == F_LAND) return static_cast<uint32_t>(!(a == T{0}) && !(b == T{0}));
    if constexpr (Op == F_LOR) return static_cast<uint32_t>(!(a == T{0}) || !(b == T{0}));
}

// A scalar in a range set whose pairs were converted, in the set's ascending
// order, to the scalar's type: the test of the general contains-any.
template <class T>
[[gnu::always_inline]] inline bool in_pairs(T x, const char *pairs, uint32_t n) {
    for (uint32_t k = 0; k < n; ++k, pairs += 2 * sizeof(T)) {
        if (read_raw<T>(pairs) > x) return false;  // no later range can hold it
        if (!(read_raw<T>(pairs + sizeof(T)) < x)) return true;
    }
    return false;
}

int fast_op_of(uint32_t op) {
    switch (op) {
        case CU_OP_ADD:
            return F_ADD;
        case CU_OP_SUB:
            return F_SUB;
        case CU_OP_MULT:
            return F_MUL;
        case CU_OP_DIV:
            return F_DIV;
        case CU_OP_GT:
            return F_GT;
        case CU_OP_LT:
            return F_LT;
        case CU_OP_GE:
            return F_GE;
        case CU_OP_LE:
            return F_LE;
        case CU_OP_EQ:
            return F_EQ;
        case CU_OP_NE:
            return F_NE;
        case CU_OP_LAND:
            return F_LAND;
        case CU_OP_LOR:
            return F_LOR;
        case CU_OP_CANY:
            return F_IN;
        case CU_OP_NCANY:
            return F_NIN;
        default:
            return -1;
    }
}

// A shortcut reads its operands straight from where their values lie: a
// constant or an operator's result in the block, or a variable's cell in the
// value array (for a string, the data the cell refers to). That saves
// binding the variables and reloading the pointers stored in the operand
// nodes, and holds only without overrides.
constexpr uint32_t IN_VALUES = 0x80000000u;
constexpr uint32_t DEREF = 0x40000000u;
constexpr uint32_t PLACE = 0x3FFFFFFFu;

[[gnu::always_inline]] inline const void *operand(const char *const bases[2], uint32_t where) {
    return bases[where >> 31] + (where & PLACE);
}

template <bool Client>
[[gnu::always_inline]] inline const char *string_at(const char *const bases[2], const char *base,
                                                    uint32_t where) {
    const void *p = operand(bases, where);
    if (where & DEREF) p = deref<Client>(p, base, PV_CHAR_PTR);
    return static_cast<const char *>(p);
}

// The full plan list, for evaluations with overrides: every operator
// through the general dispatch.
template <bool Client>
int run_plan(eval_ctx_t &c, cu_expr_header_t *h, const char *values, uint32_t count, int *result) {
    const node_t *plan = node_at(h, h->plan);
    const uint32_t n = plan->pad;  // the entry count
    // The list ends the plan node.
    const plan_entry_t *entries = reinterpret_cast<const plan_entry_t *>(
        reinterpret_cast<const char *>(plan) + plan->size - n * sizeof(plan_entry_t));
    for (uint32_t i = 0; i < n; ++i) {
        node_t *node = node_at(h, entries[i].node);
        const uint16_t action = entries[i].action;
        if (action == ACT_OP) {
            op_node_t *p = as_op(node);
            int rc = evaluate<Client>(c, h, p);
            if (p->left != 0) release(c.work.mem, node_at(h, p->left));
            release(c.work.mem, node_at(h, p->right));
            if (rc != 0) return rc;
        } else if (action != ACT_NONE) {
            int rc = bind<Client>(c, as_var(node), values, count);
            if (rc != 0) return rc;
        }
        // A boolean left operand of '&&' or '||' that decides skips the
        // right operand.
        while (entries[i].jump != 0 && node->data_type == PV_UINT32) {
            op_node_t *p = as_op(node_at(h, entries[entries[i].jump].node));
            uint32_t v = read_raw<uint32_t>(node->p_value);
            if ((p->op == CU_OP_LAND) != (v == 0)) break;
            p->n.p_value = p->result;
            write_raw<uint32_t>(p->result, p->op == CU_OP_LAND ? 0u : 1u);
            i = entries[i].jump;
            node = &p->n;
        }
    }
    if (c.options & CU_EXPR_OPT_PRINT_RESULT) print_root(node_at(h, h->root));
    const node_t *root = node_at(h, h->root);
    *result = truth_of(root->data_type, root->p_value) ? 1 : 0;
    return 0;
}

template <class T, int Kind>
[[gnu::always_inline]] inline T fetch(uint32_t where, const char *block, const char *values,
                                      const acc_t &acc) {
    if constexpr (Kind == K_ACC) return acc.get<T>();
    if constexpr (Kind == K_VALUES) return read_raw<T>(values + where);
    if constexpr (Kind == K_BLOCK) return read_raw<T>(block + where);
}

// Clang takes minutes to compile the program loop with every shortcut
// inlined under the sanitizers of the fuzzing build; there the shortcuts
// stay functions of their own. The code they run is the same. So they do
// unoptimised: g++ -O0 gives every inlined copy stack slots of its own, and
// the five hundred copies make a frame of some 95 KB, more than the 24
// pages of a framework thread.
#if defined(__clang__) || !defined(__OPTIMIZE__)
#define PV_SHORTCUT [[gnu::noinline]]
#else
#define PV_SHORTCUT [[gnu::always_inline]] inline
#endif

template <int Op, class T, int L, int R>
PV_SHORTCUT int step(const plan_entry_t *e, node_t *node, const char *block, const char *values,
                     acc_t &acc) {
    op_node_t *p = as_op(node);
    const T a = fetch<T, L>(e->left, block, values, acc);
    if constexpr (Op == F_IN || Op == F_NIN) {
        const char *set = block + e->right;
        uint32_t v = in_pairs<T>(a, set + 8, read_raw<uint32_t>(set)) != (Op == F_NIN);
        write_raw<uint32_t>(p->result, v);
        acc.set(v);
        return 0;
    } else {
        const T b = fetch<T, R>(e->right, block, values, acc);
        int rc = 0;
        auto v = compute<Op, T>(a, b, rc);
        if (rc != 0) return rc;
        write_raw(p->result, v);
        acc.set(v);
        return 0;
    }
}

// An evaluation without overrides, through the program: the visits of the
// walk. The layout only matters to strings and the general paths, so one
// loop serves both. The entries dispatch through a table of code addresses
// (threaded code), without the range check of a switch; the entry point
// calls it with every argument in a register.
int run_program(cu_expr_header_t *h, uint32_t options, const char *values, int *result,
                const cu_mem_funcs_t *mem, const char *base) {
    // The context of the general paths, made when the first of them runs.
    eval_ctx_t c;
    bool general = false;
    auto context = [&]() -> eval_ctx_t & {
        if (!general) {
            general = true;
            c.options = options;
            c.base = base;
            c.overrides = nullptr;
            c.work = {1, mem, 0, nullptr};
            c.funcs = (options & CU_EXPR_OPT_CLIENT_LAYOUT) ? &pv_funcs : &pmsg_funcs;
        }
        return c;
    };
    // The values hold at least the variable slots (checked): all a bind
    // without overrides reads.
    const uint32_t count = h->var_slots;
    const bool client = options & CU_EXPR_OPT_CLIENT_LAYOUT;
    const node_t *plan = node_at(h, h->plan);
    const plan_entry_t *const prog = reinterpret_cast<const plan_entry_t *>(plan + 1);
    const char *const block = reinterpret_cast<const char *>(h);
    const char *const bases[2] = {block, values};
    int rc = 0;
    int out = 0;
    acc_t acc;
    const plan_entry_t *e = prog;
    node_t *node;
    // Indexed by action: the basic actions, then the shortcuts in the order
    // of fast_action (an IN takes no right operand from the accumulator).
#define PV_TYPES(M, F)        \
    M(F, PV_INT32, int32_t)   \
    M(F, PV_UINT32, uint32_t) \
    M(F, PV_INT64, int64_t)   \
    M(F, PV_UINT64, uint64_t) \
    M(F, PV_FLOAT32, float)   \
    M(F, PV_FLOAT64, double)
#define PV_OPS(M, MIN)  \
    PV_TYPES(M, F_ADD)  \
    PV_TYPES(M, F_SUB)  \
    PV_TYPES(M, F_MUL)  \
    PV_TYPES(M, F_DIV)  \
    PV_TYPES(M, F_GT)   \
    PV_TYPES(M, F_LT)   \
    PV_TYPES(M, F_GE)   \
    PV_TYPES(M, F_LE)   \
    PV_TYPES(M, F_EQ)   \
    PV_TYPES(M, F_NE)   \
    PV_TYPES(M, F_LAND) \
    PV_TYPES(M, F_LOR)  \
    PV_TYPES(MIN, F_IN) \
    PV_TYPES(MIN, F_NIN)
#define PV_L(F, T, L, R) &&L_##F##_##T##_##L##R
#define PV_LABELS(F, T, C)                                                                    \
    PV_L(F, T, 0, 0), PV_L(F, T, 0, 1), PV_L(F, T, 0, 2), PV_L(F, T, 1, 0), PV_L(F, T, 1, 1), \
        PV_L(F, T, 1, 2), PV_L(F, T, 2, 0), PV_L(F, T, 2, 1), &&L_none,
#define PV_IN_LABELS(F, T, C)                                                                     \
    PV_L(F, T, 0, 0), &&L_none, &&L_none, PV_L(F, T, 1, 0), &&L_none, &&L_none, PV_L(F, T, 2, 0), \
        &&L_none, &&L_none,
    static const void *const labels[] = {&&L_none,
                                         &&L_bind,
                                         &&L_bind_cell,
                                         &&L_op,
                                         &&L_end,
                                         &&L_skip,
                                         &&L_skip,
                                         &&L_str,
                                         &&L_str,
                                         &&L_skip_acc,
                                         &&L_skip_acc,
                                         &&L_end_acc,
                                         &&L_none,
                                         &&L_none,
                                         &&L_none,
                                         &&L_none,
                                         PV_OPS(PV_LABELS, PV_IN_LABELS)};
    static_assert(sizeof labels / sizeof labels[0] == fast_action(F_COUNT, PV_INT32));
    // One dispatch in the source keeps the compilers' work on the flow graph
    // linear; they copy it into the entries' code where that pays.
#define PV_NEXT()      \
    do {               \
        ++e;           \
        goto dispatch; \
    } while (0)
dispatch:
    node = node_at(h, e->node);
    goto *labels[e->action];
#define PV_STEP(F, T, C, L, R)                              \
    L_##F##_##T##_##L##R : {                                \
        rc = step<F, C, L, R>(e, node, block, values, acc); \
        if (rc != 0) goto done;                             \
        if (e->spare != AFTER_NONE) goto after;             \
        PV_NEXT();                                          \
    }
#define PV_STEPS(F, T, C)  \
    PV_STEP(F, T, C, 0, 0) \
    PV_STEP(F, T, C, 0, 1) \
    PV_STEP(F, T, C, 0, 2) \
    PV_STEP(F, T, C, 1, 0) \
    PV_STEP(F, T, C, 1, 1) PV_STEP(F, T, C, 1, 2) PV_STEP(F, T, C, 2, 0) PV_STEP(F, T, C, 2, 1)
#define PV_IN_STEPS(F, T, C) PV_STEP(F, T, C, 0, 0) PV_STEP(F, T, C, 1, 0) PV_STEP(F, T, C, 2, 0)
    PV_OPS(PV_STEPS, PV_IN_STEPS)
#undef PV_IN_STEPS
#undef PV_STEPS
#undef PV_STEP
#undef PV_IN_LABELS
#undef PV_LABELS
#undef PV_L
#undef PV_OPS
#undef PV_TYPES
L_skip:
L_skip_acc : {
    // The left operand's value, from the entry just before.
    const bool land = e->action == ACT_SKIP_AND || e->action == ACT_SKIP_AND_ACC;
    const uint32_t v = e->action >= ACT_SKIP_AND_ACC
                           ? static_cast<uint32_t>(acc.i)
                           : read_raw<uint32_t>(node_at(h, e->left)->p_value);
    if (land == (v == 0)) {
        op_node_t *p = as_op(node);
        p->n.p_value = p->result;
        write_raw<uint32_t>(p->result, land ? 0u : 1u);
        acc.i = land ? 0u : 1u;
        e = prog + e->jump;
        if (decides_next(e)) {
            node = node_at(h, e->node);
            goto after;
        }
    }
    PV_NEXT();
}
L_str : {
    op_node_t *p = as_op(node);
    const char *l =
        client ? string_at<true>(bases, base, e->left) : string_at<false>(bases, base, e->left);
    const char *r =
        client ? string_at<true>(bases, base, e->right) : string_at<false>(bases, base, e->right);
    const uint32_t v = (std::strcmp(l, r) == 0) != (e->action == ACT_STR_NE);
    write_raw<uint32_t>(p->result, v);
    acc.i = v;
    if (e->spare != AFTER_NONE) goto after;
    PV_NEXT();
}
after : {
    if (e->spare & AFTER_STORE) {
        op_node_t *p = as_op(node);
        p->n.p_value = p->result;
    }
    const uint16_t then = e->spare & ~AFTER_STORE;
    if (then == AFTER_NONE) PV_NEXT();
    // The value just computed is boolean.
    const uint32_t v = static_cast<uint32_t>(acc.i);
    if (then == AFTER_END) {
        if (options & CU_EXPR_OPT_PRINT_RESULT) PV_NEXT();
        out = v != 0 ? 1 : 0;
        goto done;
    }
    const bool land = then == AFTER_AND;
    if (land == (v == 0)) {
        e = prog + e->jump;
        op_node_t *p = as_op(node_at(h, e->node));
        p->n.p_value = p->result;
        write_raw<uint32_t>(p->result, land ? 0u : 1u);
        acc.i = land ? 0u : 1u;
        if (decides_next(e)) {
            node = node_at(h, e->node);
            goto after;
        }
    }
    PV_NEXT();
}
L_bind_cell:
    node->p_value = const_cast<char *>(values) + 8 * static_cast<size_t>(as_var(node)->var_id);
    PV_NEXT();
L_bind : {
    rc = client ? bind<true>(context(), as_var(node), values, count)
                : bind<false>(context(), as_var(node), values, count);
    if (rc != 0) goto done;
    PV_NEXT();
}
L_op : {
    op_node_t *p = as_op(node);
    rc = client ? evaluate<true>(context(), h, p) : evaluate<false>(context(), h, p);
    if (p->left != 0) release(mem, node_at(h, p->left));
    release(mem, node_at(h, p->right));
    if (rc != 0) goto done;
    PV_NEXT();
}
L_none:
    PV_NEXT();
#undef PV_NEXT
L_end_acc:
    if (!(options & CU_EXPR_OPT_PRINT_RESULT)) {
        out = static_cast<uint32_t>(acc.i) != 0 ? 1 : 0;
        goto done;
    }
L_end:
    if (options & CU_EXPR_OPT_PRINT_RESULT) print_root(node);
    out = truth_of(node->data_type, node->p_value) ? 1 : 0;
done:
    if (rc != 0) release_all(mem, h);
    if (general && c.work.buffer != nullptr) mem->p_free(c.work.buffer);
    if (rc == 0 && result != nullptr) *result = out;
    return rc;
}

// An evaluation with overrides, through the full plan list, or one of a
// block without a plan, through the tree walk.
[[gnu::noinline]] int run_general(cu_expr_header_t *h, uint32_t options, const char *values,
                                  uint32_t count, int *result, const cu_mem_funcs_t *mem,
                                  const char *base, const cu_variable_override_t *overrides) {
    eval_ctx_t c;
    c.options = options;
    c.base = base;
    c.overrides = overrides;
    c.work = {1, mem, 0, nullptr};
    const bool client = options & CU_EXPR_OPT_CLIENT_LAYOUT;
    c.funcs = client ? &pv_funcs : &pmsg_funcs;
    int out = 0;
    int rc;
    if (h->plan != 0) {
        rc = client ? run_plan<true>(c, h, values, count, &out)
                    : run_plan<false>(c, h, values, count, &out);
    } else {
        rc =
            client ? walk<true>(c, h, values, count, &out) : walk<false>(c, h, values, count, &out);
    }
    if (rc != 0) release_all(c.work.mem, h);
    if (c.work.buffer != nullptr) c.work.mem->p_free(c.work.buffer);
    if (rc == 0 && result != nullptr) *result = out;
    return rc;
}

bool mem_funcs_complete(const cu_mem_funcs_t *m) {
    return m != nullptr && m->p_malloc != nullptr && m->p_free != nullptr &&
           m->p_realloc != nullptr;
}

bool plain_variable(const var_node_t *v) {
    return v->sd_array_index == -1 && v->element_id == -1 && v->array_index == -1;
}

// Where a shortcut finds the value of operand node off; false when it has
// no fixed place (a subscript's element, a list, a selected variable, a
// pointer variable other than a string).
bool operand_place(cu_expr_header_t *h, uint32_t off, uint32_t *where) {
    node_t *n = node_at(h, off);
    if (n->kind == CU_NODE_CONSTANT) {
        if ((n->flags & CU_NODE_REGEX) || n->p_value != as_const(n)->value) return false;
        *where = offset_of(h, as_const(n)->value);
        return true;
    }
    // Every operator but a subscript and a list leaves its value in its result.
    if (n->kind == CU_NODE_OPERATOR) {
        uint32_t op = as_op(n)->op;
        if (op == CU_OP_INDEX || op == CU_OP_LIST) return false;
        *where = offset_of(h, as_op(n)->result);
        return true;
    }
    if (n->kind != CU_NODE_VARIABLE || !plain_variable(as_var(n))) return false;
    const uint32_t t = as_var(n)->declared_type;
    const uint32_t cell = 8 * static_cast<uint32_t>(as_var(n)->var_id);
    if (!is_pointer(t)) {
        *where = IN_VALUES | cell;
        return true;
    }
    if (t == PV_CHAR_PTR) {
        *where = IN_VALUES | DEREF | cell;
        return true;
    }
    return false;
}

// Pairs of a range set of element type s seen in numeric type t (t ranked
// at least as high as s), as the general contains-any enumerates them;
// counted only when out is null.
uint32_t flatten(const pv_array_t *a, uint32_t s, uint32_t t, char *out) {
    uint32_t n = 0;
    with_type(t, [&](auto tz) {
        using T = decltype(tz);
        with_type(s, [&](auto sz) {
            view_t<decltype(sz), T> v(a);
            T lo{};
            T hi{};
            while (v.next(lo, hi)) {
                if (out != nullptr) {
                    write_raw<T>(out + 2 * n * sizeof(T), lo);
                    write_raw<T>(out + (2 * n + 1) * sizeof(T), hi);
                }
                ++n;
            }
        });
    });
    return n;
}

// The program's shortcut for operator p, with its operand places, or
// ACT_OP. For IN, set is the range-set constant to flatten.
uint16_t shortcut(cu_expr_header_t *h, const op_node_t *p, plan_entry_t *e,
                  const const_node_t **set) {
    const int f = fast_op_of(p->op);
    if (f < 0 || p->left == 0) return ACT_OP;
    const node_t *l = node_at(h, p->left);
    const node_t *r = node_at(h, p->right);
    const uint32_t t = l->data_type;
    uint16_t action = ACT_OP;
    if (f == F_IN || f == F_NIN) {
        // A numeric scalar against a constant range set whose element type
        // ranks no higher: the set's pairs then convert to the scalar's type.
        const uint32_t s = element_type(r->data_type);
        if (!is_numeric(t) || r->kind != CU_NODE_CONSTANT || shape_of(r) != SHAPE_RANGE ||
            !is_numeric(s) || common_type(t, s) != t ||
            r->p_value != reinterpret_cast<const const_node_t *>(r)->value) {
            return ACT_OP;
        }
        if (!operand_place(h, p->left, &e->left)) return ACT_OP;
        *set = reinterpret_cast<const const_node_t *>(r);
        return fast_action(f, t);
    }
    if ((f == F_EQ || f == F_NE) && t == PV_CHAR_PTR && r->data_type == PV_CHAR_PTR) {
        action = f == F_EQ ? ACT_STR_EQ : ACT_STR_NE;
    } else if (is_numeric(t) && r->data_type == t && (f > F_DIV || p->n.data_type == t)) {
        // The operand type: the result type of arithmetic, the common one
        // of comparisons.
        action = fast_action(f, t);
    } else {
        return ACT_OP;
    }
    if (!operand_place(h, p->left, &e->left) || !operand_place(h, p->right, &e->right)) {
        return ACT_OP;
    }
    return action;
}

uint16_t shortcut_of(cu_expr_header_t *h, const node_t *n) {
    if (n->kind != CU_NODE_OPERATOR) return ACT_OP;
    plan_entry_t e{};
    const const_node_t *set = nullptr;
    return shortcut(h, as_op(n), &e, &set);
}

bool is_logical(const node_t *n) {
    return n->kind == CU_NODE_OPERATOR && (as_op(n)->op == CU_OP_LAND || as_op(n)->op == CU_OP_LOR);
}

// A variable whose operator is a shortcut is read where it lies: it needs
// no bind. The root and a left operand that may decide '&&' or '||' are
// bound, the truth and the skip read them through their nodes.
bool read_in_place(cu_expr_header_t *h, uint32_t off) {
    node_t *n = node_at(h, off);
    if (off == h->root || n->kind != CU_NODE_VARIABLE) return false;
    node_t *parent = node_at(h, n->parent);
    if (is_logical(parent) && as_op(parent)->left == off) return false;
    return shortcut_of(h, parent) != ACT_OP;
}

}  // namespace

uint16_t plan_entry_action(const node_t *n) {
    if (n->kind == CU_NODE_VARIABLE) {
        const var_node_t *v = reinterpret_cast<const var_node_t *>(n);
        return !is_pointer(v->declared_type) && plain_variable(v) ? ACT_BIND_CELL : ACT_BIND;
    }
    return n->kind == CU_NODE_OPERATOR ? ACT_OP : ACT_NONE;
}

uint32_t program_bound(cu_expr_header_t *h, uint32_t n) {
    // Each list entry gives at most itself and a skip; then the end entry.
    uint32_t bytes = (2 * n + 1) * static_cast<uint32_t>(sizeof(plan_entry_t));
    for (char *p = h->last; p != nullptr;) {
        node_t *node = reinterpret_cast<node_t *>(p);
        if (node->kind == CU_NODE_OPERATOR) {
            plan_entry_t e{};
            const const_node_t *set = nullptr;
            if (shortcut(h, as_op(node), &e, &set) != ACT_OP && set != nullptr) {
                const auto *a = reinterpret_cast<const pv_array_t *>(set->value);
                bytes += 16 + 16 * flatten(a, element_type(set->n.data_type),
                                           node_at(h, as_op(node)->left)->data_type, nullptr);
            }
        }
        p = node->back_link == 0 ? nullptr : p - node->back_link;
    }
    return bytes;
}

uint32_t make_program(cu_expr_header_t *h, plan_entry_t *list, uint32_t n, plan_entry_t *out) {
    uint32_t k = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t off = list[i].node;
        node_t *node = node_at(h, off);
        // For the skips: the program index of this entry's operator.
        list[i].spare = static_cast<uint16_t>(k);
        if (node->kind == CU_NODE_OPERATOR) {
            plan_entry_t e{static_cast<uint16_t>(off), 0, ACT_OP, 0, 0, 0};
            const const_node_t *set = nullptr;
            e.action = shortcut(h, as_op(node), &e, &set);
            if (e.action == ACT_OP) e.left = e.right = 0;
            out[k++] = e;
        } else if (node->kind == CU_NODE_VARIABLE && !read_in_place(h, off)) {
            out[k++] = {static_cast<uint16_t>(off), 0, list[i].action, 0, 0, 0};
        }
        if (list[i].jump != 0 && node->data_type == PV_UINT32) {
            const bool land = as_op(node_at(h, list[list[i].jump].node))->op == CU_OP_LAND;
            // The jump is the list index for now; the program index once
            // known. A shortcut that computed the left operand skips itself.
            if (k > 0 && out[k - 1].node == off && leaves_acc(out[k - 1].action)) {
                out[k - 1].spare = land ? AFTER_AND : AFTER_OR;
                out[k - 1].jump = list[i].jump;
            } else {
                out[k++] = {list[list[i].jump].node,
                            list[i].jump,
                            static_cast<uint16_t>(land ? ACT_SKIP_AND : ACT_SKIP_OR),
                            0,
                            off,
                            0};
            }
        }
    }
    // A boolean shortcut at the root ends the evaluation itself; the end
    // entry stays for printing.
    if (k > 0 && out[k - 1].node == h->root && leaves_acc(out[k - 1].action) &&
        node_at(h, h->root)->data_type == PV_UINT32) {
        out[k - 1].spare = AFTER_END;
    }
    out[k++] = {static_cast<uint16_t>(h->root), 0, ACT_END, 0, 0, 0};
    for (uint32_t j = 0; j < k; ++j) {
        if (out[j].action == ACT_SKIP_AND || out[j].action == ACT_SKIP_OR ||
            out[j].spare == AFTER_AND || out[j].spare == AFTER_OR) {
            out[j].jump = list[out[j].jump].spare;
        }
    }
    // Where each shortcut finds its operands. What the entry just before
    // computed comes from the accumulator: every shortcut leaves its value
    // there, the skips theirs when they decide, so the entry after a skip's
    // target finds it too.
    for (uint32_t j = 0; j < k; ++j) {
        plan_entry_t &e = out[j];
        const uint16_t *before =
            j > 0 && leaves_acc(out[j - 1].action) ? &out[j - 1].node : nullptr;
        if (e.action >= ACT_FAST) {
            const int kinds = K_COUNT * K_COUNT;
            const int op_type = (e.action - ACT_FAST) / kinds;
            const bool in = op_type >= F_IN * 6;
            int lk = (e.left & IN_VALUES) ? K_VALUES : K_BLOCK;
            int rk = !in && (e.right & IN_VALUES) ? K_VALUES : K_BLOCK;
            const op_node_t *p = as_op(node_at(h, e.node));
            if (before != nullptr && p->left == *before) {
                lk = K_ACC;
            } else if (before != nullptr && !in && p->right == *before) {
                rk = K_ACC;
            }
            e.left &= ~IN_VALUES;
            e.right &= ~IN_VALUES;
            e.action = static_cast<uint16_t>(ACT_FAST + op_type * kinds + lk * K_COUNT + rk);
        } else if (before == nullptr) {
            continue;
        } else if ((e.action == ACT_SKIP_AND || e.action == ACT_SKIP_OR) && e.left == *before) {
            e.action = static_cast<uint16_t>(e.action == ACT_SKIP_AND ? ACT_SKIP_AND_ACC
                                                                      : ACT_SKIP_OR_ACC);
        } else if (e.action == ACT_END && e.node == *before &&
                   node_at(h, e.node)->data_type == PV_UINT32) {
            e.action = ACT_END_ACC;
        }
    }
    for (uint32_t j = 0; j < k; ++j) {
        if (!leaves_acc(out[j].action)) continue;
        const node_t *n = node_at(h, out[j].node);
        if (out[j].node == h->root || shortcut_of(h, node_at(h, n->parent)) == ACT_OP) {
            out[j].spare |= AFTER_STORE;
        }
    }
    // The range sets of the IN shortcuts, 8-byte aligned after the program.
    char *const block = reinterpret_cast<char *>(h);
    uint32_t data = offset_of(h, out + k);
    for (uint32_t j = 0; j < k; ++j) {
        if (out[j].action < fast_action(F_IN, PV_INT32)) continue;
        plan_entry_t e{};
        const const_node_t *set = nullptr;
        op_node_t *p = as_op(node_at(h, out[j].node));
        shortcut(h, p, &e, &set);
        const auto *a = reinterpret_cast<const pv_array_t *>(set->value);
        data = (data + 7u) & ~7u;
        const uint32_t t = node_at(h, p->left)->data_type;
        const uint32_t pairs = flatten(a, element_type(set->n.data_type), t, block + data + 8);
        write_raw<uint32_t>(block + data, pairs);
        out[j].right = data;
        data += 8 + pairs * 2 * (is_32bit(t) ? 4u : 8u);
    }
    return data - offset_of(h, out);
}

const layout_funcs_t pmsg_funcs = {
    sizePmsgValue,    sizePmsgArray,   list_pmsg_op,    op_eq_sa_pmsg,      op_eq_aa_pmsg,
    op_eq_sr_pmsg,    op_eq_ar_pmsg,   op_eq_rr_pmsg,   op_cany_sa_pmsg,    op_cany_aa_pmsg,
    op_cany_sr_pmsg,  op_cany_ar_pmsg, op_cany_rr_pmsg, op_call_aa_pmsg,    op_call_ra_pmsg,
    op_call_ar_pmsg,  op_call_rr_pmsg, mk_pmsg_list,    mk_pmsg_list_xx,    get_value<false>,
    union_probe_pmsg, intersect_pmsg,  difference_pmsg, convert_pmsg_sa2ba, convert_pmsg_sa2ra,
};
const layout_funcs_t pv_funcs = {
    sizePvValue,    sizePvArray,   list_pv_op,    op_eq_sa_pv,      op_eq_aa_pv,
    op_eq_sr_pv,    op_eq_ar_pv,   op_eq_rr_pv,   op_cany_sa_pv,    op_cany_aa_pv,
    op_cany_sr_pv,  op_cany_ar_pv, op_cany_rr_pv, op_call_aa_pv,    op_call_ra_pv,
    op_call_ar_pv,  op_call_rr_pv, mk_pv_list,    mk_pv_list_xx,    get_value<true>,
    union_probe_pv, intersect_pv,  difference_pv, convert_pv_sa2ba, convert_pv_sa2ra,
};

}  // namespace pv::cu::expr

using namespace pv::cu::expr;

extern "C" int cu_exec_expr_1(cu_compiled_expr_t expression, pv_uint32_t options,
                              const void *values, pv_uint32_t value_count, int *result, ...) {
    if (options & ~EXEC_OPTIONS) return CU_EXPR_EOPTION;
    const cu_mem_funcs_t *mem = &default_mem_funcs;
    const char *base = nullptr;
    const cu_variable_override_t *overrides = nullptr;
    if (options & (CU_EXPR_OPT_MEM_FUNCS | CU_EXPR_OPT_BASE | CU_EXPR_OPT_OVERRIDES)) {
        va_list ap;
        va_start(ap, result);
        if (options & CU_EXPR_OPT_MEM_FUNCS) mem = va_arg(ap, const cu_mem_funcs_t *);
        if (options & CU_EXPR_OPT_BASE) base = va_arg(ap, const char *);
        if (options & CU_EXPR_OPT_OVERRIDES) overrides = va_arg(ap, const cu_variable_override_t *);
        va_end(ap);
        if ((options & CU_EXPR_OPT_MEM_FUNCS) && !mem_funcs_complete(mem)) {
            return CU_EXPR_EMEMFUNC;
        }
    }
    if (expression == nullptr || expression->root == 0) return CU_EXPR_ENOEXPR;
    if (value_count < expression->var_slots) return CU_EXPR_EVALUES;
    if ((options ^ expression->options) & CU_EXPR_OPT_CLIENT_LAYOUT) return CU_EXPR_ELAYOUT;
    const char *v = static_cast<const char *>(values);
    if (expression->plan != 0 && overrides == nullptr) {
        return run_program(expression, options, v, result, mem, base);
    }
    return run_general(expression, options, v, value_count, result, mem, base, overrides);
}
