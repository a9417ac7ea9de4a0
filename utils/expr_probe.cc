// Expression probing: for one variable, the values that can make a compiled
// expression true (an inclusion list) or that certainly make it false (an
// exclusion list), found without evaluating it.
//
// The probe walks the node tree bottom-up through the parent links. Each
// operator node carries its list in p_value, with CU_NODE_OWNED while it owns
// it; a list is moved up the tree rather than copied wherever an operator
// passes it on, and every list an operator does not take is freed at once.
//
// A list is exact when it holds just the values that make its subtree true,
// or only a bound on them (CU_NODE_INEXACT) when it came from one side of an
// AND. Inverting a bound would rule out values that match, so an inverted
// bound gives no list instead.
//
// Lists of a floating variable are exact sets of values (float_set.h). A
// list cannot hold NaN, yet a NaN variable makes != true, and containment in
// a range set too; CU_NODE_NAN tells that NaN belongs to a node's set, and
// NOT, AND and OR carry it along with the lists. An answer that must allow
// NaN is given as the exclusion list of the other values.
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <limits>

#include "expr_items.h"
#include "expr_value.h"
#include "float_set.h"
#include "range_set.h"
#include "value_list.h"

namespace pv::cu::expr {

const pv_array_t NullPmsgArray = {0, 0, {}};
const pv_array_t NullPvArray = {0, 0, {}};

namespace {

constexpr uint32_t PROBE_OPTIONS = CU_EXPR_OPT_MEM_FUNCS | CU_EXPR_OPT_CLIENT_LAYOUT;

const probe_work_t *probe_of(const cu_expr_work_t *work) {
    return reinterpret_cast<const probe_work_t *>(work);
}

void give(node_t *p, cu_probe_result_t *list) {
    p->p_value = list;
    p->flags |= CU_NODE_OWNED;
}

bool exact(const node_t *n) { return !(n->flags & CU_NODE_INEXACT); }

void mark_inexact(node_t *n) { n->flags |= CU_NODE_INEXACT; }

bool nan_in(const node_t *n) { return n->flags & CU_NODE_NAN; }

void set_nan(node_t *n, bool nan) {
    if (nan) {
        n->flags |= CU_NODE_NAN;
    } else {
        n->flags &= static_cast<uint16_t>(~CU_NODE_NAN);
    }
}

// Once a node's list is gone, nothing of it stays in the flags.
void clear_list_flags(node_t *n) {
    n->flags &= static_cast<uint16_t>(~(CU_NODE_OWNED | CU_NODE_INEXACT | CU_NODE_NAN));
}

bool is_floating(uint32_t t) { return t == PV_FLOAT32 || t == PV_FLOAT64; }

bool floating_list(const cu_probe_result_t *list) {
    return is_floating(element_type(list->data_type));
}

bool has_list(const node_t *n) { return n->kind == CU_NODE_OPERATOR && n->p_value != nullptr; }

// Moves the operand's list to p, exact or not, NaN and all.
void take_over(node_t *p, node_t *from) {
    give(p, static_cast<cu_probe_result_t *>(from->p_value));
    if (!exact(from)) mark_inexact(p);
    set_nan(p, nan_in(from));
    from->p_value = nullptr;
    clear_list_flags(from);
}

void release(const cu_mem_funcs_t *mem, node_t *n) {
    if (n->kind != CU_NODE_OPERATOR) return;
    if (n->flags & CU_NODE_OWNED) {
        mem->p_free(n->p_value);
        n->p_value = nullptr;
    }
    clear_list_flags(n);
}

// Inverts p's list where it is exact; a bound inverted would rule out values
// that match, so p is then left without a list.
void invert_or_drop(const cu_mem_funcs_t *mem, node_t *p) {
    if (exact(p)) {
        auto *list = static_cast<cu_probe_result_t *>(p->p_value);
        invert_list(list);
        if (floating_list(list)) set_nan(p, !nan_in(p));
    } else {
        release(mem, p);
    }
}

// Whether comparing a variable of type var_type with a constant of type k
// runs in the variable's own type; only then does a list in that type say
// what evaluation does. An integer meeting a floating or a wider or
// other-signed constant is compared after a conversion the list cannot show.
bool in_own_type(uint32_t k, uint32_t var_type) {
    const uint32_t ke = element_type(k);
    const uint32_t ve = element_type(var_type);
    if (!is_numeric(ke) || !is_numeric(ve)) return true;
    return arith_casts[ke - PV_INT32][ve - PV_INT32] == ve;
}

// Whether a constant holds one value: a scalar never equals an array or
// range set of more than one.
bool single_value(const node_t *k) {
    const int shape = shape_of(k);
    if (shape == SHAPE_SCALAR) return true;
    const auto *a = static_cast<const pv_array_t *>(k->p_value);
    if (shape == SHAPE_ARRAY) return a->element_count == 1;
    if (a->element_count != 2) return false;
    bool one = false;
    with_type(element_type(k->data_type), [&](auto zero) {
        const auto ends = pair_at<decltype(zero)>(a, 0);
        one = ends.lo == ends.hi;
    });
    return one;
}

// The values of numeric constant k, as a set of floating type T: the
// scalar, the array's elements, or the values a range set holds for a
// containment test. That test walks the pairs in order and stops at the
// first whose low lies above the value, so a pair holds only values from
// the highest low so far up to its high.
template <class T>
void float_values(const node_t *k, uint32_t ke, int shape, pv_array_t *out) {
    out->element_count = 0;
    if (shape == SHAPE_SCALAR) {
        const T c = load_as<T>(ke, k->p_value);
        if (!std::isnan(c)) fset::insert(out, c, c);
        return;
    }
    const auto *a = static_cast<const pv_array_t *>(k->p_value);
    if (shape == SHAPE_ARRAY) {
        for (uint32_t i = 0; i < a->element_count; ++i) {
            const T v = load_as<T>(ke, &a->elements[i]);
            if (!std::isnan(v)) fset::insert(out, v, v);
        }
        return;
    }
    // A NaN end never stops the walk nor ends a pair.
    T floor = -fset::inf<T>;
    for (uint32_t i = 0; i + 1 < a->element_count; i += 2) {
        const T lo = load_as<T>(ke, &a->elements[i]);
        const T hi = load_as<T>(ke, &a->elements[i + 1]);
        if (floor < lo) floor = lo;
        const T top = std::isnan(hi) ? fset::inf<T> : hi;
        if (floor <= top) fset::insert(out, floor, top);
    }
}

template <bool Client>
int mk_list(cu_expr_work_t *work, const node_t *k, uint16_t type, node_t *p, uint32_t list_type) {
    const layout_funcs_t &f = Client ? pv_funcs : pmsg_funcs;
    const pv_array_t *none = Client ? &NullPvArray : &NullPmsgArray;
    const uint32_t ke = element_type(k->data_type);
    const uint32_t ve = element_type(type);
    const int shape = shape_of(k);
    uint32_t count = 1;
    uint32_t data = 0;
    if (shape == SHAPE_SCALAR) {
        f.size_value(k->p_value, k->data_type, &data);
    } else {
        f.size_array(k->p_value, k->data_type, &count, &data);
    }
    const uint32_t t =
        is_numeric(ke) && is_numeric(ve) ? arith_casts[ke - PV_INT32][ve - PV_INT32] : ke;
    uint64_t n = is_numeric(ke) ? numeric_capacity(ke, count, shape == SHAPE_RANGE, t) : count;
    const uint64_t size = 16 + 8 * n + uint64_t{data};
    if (size > UINT32_MAX) return CU_EXPR_ENOMEM;
    auto *list = static_cast<cu_probe_result_t *>(work->mem->p_malloc(static_cast<size_t>(size)));
    if (list == nullptr) return CU_EXPR_ENOMEM;
    list->list_type = static_cast<cu_list_type_t>(list_type);
    list->data_type = static_cast<pv_data_type_t>(valid_type(t) ? array_types[t] : 0);
    pv_array_t *out = &list->array.api;
    out->element_count = 0;
    out->pad = 0;
    const auto *ka = static_cast<const pv_array_t *>(k->p_value);
    if (is_numeric(ke)) {
        if (is_floating(t)) {
            with_type(t, [&](auto zero) { float_values<decltype(zero)>(k, ke, shape, out); });
        } else if (shape == SHAPE_SCALAR) {
            union_pmsg_sa(k->p_value, ke, none, ke, out, t);
        } else if (shape == SHAPE_RANGE) {
            copy_pmsg_rr(ka, ke, out, t);
        } else {
            union_pmsg_aa(ka, ke, none, ke, out, t);
        }
    } else {
        void *items = &out->elements[n];
        if (shape == SHAPE_SCALAR) {
            (Client ? union_pv_sa_nn : union_pmsg_sa_nn)(k->p_value, none, out, ke, items);
        } else {
            (Client ? union_pv_aa_nn : union_pmsg_aa_nn)(ka, none, out, ke, items);
        }
    }
    give(p, list);
    return 0;
}

// The one range of values v for which "v op c" holds, c in type T.
template <class T>
bool ordering_range(uint32_t op, T c, T *lo, T *hi) {
    using L = std::numeric_limits<T>;
    if constexpr (std::is_integral_v<T>) {
        switch (op) {
            case CU_OP_GT:
                if (c == L::max()) return false;
                *lo = static_cast<T>(c + 1);
                *hi = L::max();
                return true;
            case CU_OP_LT:
                if (c == L::min()) return false;
                *lo = L::min();
                *hi = static_cast<T>(c - 1);
                return true;
            case CU_OP_GE:
                *lo = c;
                *hi = L::max();
                return true;
            default:
                *lo = L::min();
                *hi = c;
                return true;
        }
    } else {
        // Exact ends: an open one is the next value of T past c, and the
        // infinities are values too. NaN is ordered with nothing.
        constexpr T inf = fset::inf<T>;
        if (std::isnan(c)) return false;
        switch (op) {
            case CU_OP_GT:
                if (c == inf) return false;
                *lo = fset::up(c);
                *hi = inf;
                return true;
            case CU_OP_LT:
                if (c == -inf) return false;
                *lo = -inf;
                *hi = fset::down(c);
                return true;
            case CU_OP_GE:
                *lo = c;
                *hi = inf;
                return true;
            default:
                *lo = -inf;
                *hi = c;
                return true;
        }
    }
}

template <bool Client>
int mk_list_xx(cu_expr_work_t *work, const node_t *k, uint16_t type, node_t *p, uint32_t op,
               uint32_t list_type) {
    auto *list = static_cast<cu_probe_result_t *>(work->mem->p_malloc(32));
    if (list == nullptr) return CU_EXPR_ENOMEM;
    const uint32_t ve = element_type(type);
    const uint32_t t = arith_casts[k->data_type - PV_INT32][ve - PV_INT32];
    list->list_type = static_cast<cu_list_type_t>(list_type);
    list->data_type = static_cast<pv_data_type_t>(array_types[t]);
    pv_array_t *out = &list->array.api;
    out->element_count = 0;
    out->pad = 0;
    with_type(t, [&](auto zero) {
        using T = decltype(zero);
        T lo{};
        T hi{};
        if (ordering_range<T>(op, load_as<T>(k->data_type, k->p_value), &lo, &hi)) {
            put_pair<T>(out, 0, {lo, hi});
            out->element_count = 2;
        }
    });
    give(p, list);
    return 0;
}

// The set operation of the layout, by slot: 20 union, 21 intersection, 22
// difference.
enum set_slot_t { UNION, INTERSECT, DIFFERENCE };

int combine(cu_expr_work_t *work, set_slot_t slot, const cu_probe_result_t *a,
            const cu_probe_result_t *b, cu_list_type_t type, node_t *p) {
    const layout_funcs_t *f = probe_of(work)->funcs;
    probe_op_fn fn = slot == UNION       ? f->union_probe
                     : slot == INTERSECT ? f->intersect
                                         : f->difference;
    cu_probe_result_t *out = nullptr;
    p->p_value = nullptr;
    int rc = fn(work, a, b, &out);
    if (rc != 0) return rc;
    out->list_type = type;
    give(p, out);
    return 0;
}

const cu_probe_result_t *list_of(const node_t *n) {
    return static_cast<const cu_probe_result_t *>(n->p_value);
}

// Mirrors an ordering for a variable on the right: 5 > x is x < 5.
uint32_t mirrored(uint32_t op) {
    switch (op) {
        case CU_OP_GT:
            return CU_OP_LT;
        case CU_OP_LT:
            return CU_OP_GT;
        case CU_OP_GE:
            return CU_OP_LE;
        default:
            return CU_OP_GE;
    }
}

// A floating answer that NaN belongs to, as the exclusion list of every
// other value: *list is replaced, or freed when the new one cannot be made.
int allow_nan(const cu_mem_funcs_t *mem, cu_probe_result_t **list) {
    cu_probe_result_t *in = *list;
    const uint64_t size = 16 + 8 * (uint64_t{in->array.api.element_count} + 2);
    auto *out = static_cast<cu_probe_result_t *>(mem->p_malloc(static_cast<size_t>(size)));
    if (out == nullptr) {
        mem->p_free(in);
        return CU_EXPR_ENOMEM;
    }
    out->list_type = EXCLUSION_LIST;
    out->data_type = in->data_type;
    out->array.api.pad = 0;
    with_type(element_type(in->data_type), [&](auto zero) {
        using T = decltype(zero);
        if constexpr (std::is_floating_point_v<T>) {
            fset::complement<T>(&in->array.api, &out->array.api);
        }
    });
    mem->p_free(in);
    *list = out;
    return 0;
}

bool mem_funcs_complete(const cu_mem_funcs_t *m) {
    return m != nullptr && m->p_malloc != nullptr && m->p_free != nullptr &&
           m->p_realloc != nullptr;
}

struct prober_t {
    cu_expr_header_t *h;
    probe_work_t work;
    int32_t var;
    int failed = 0;
    bool unprobeable = false;

    bool is_var(const node_t *n) const {
        return n->kind == CU_NODE_VARIABLE &&
               reinterpret_cast<const var_node_t *>(n)->var_id == var;
    }

    // The list of operator node p from its operands' lists.
    int visit(op_node_t *p) {
        node_t *l = p->left != 0 ? node_at(h, p->left) : nullptr;
        node_t *r = node_at(h, p->right);
        node_t *pn = &p->n;
        const layout_funcs_t *f = work.funcs;
        cu_expr_work_t *w = &work.work;
        switch (p->op) {
            case CU_OP_LNOT:
                if (!has_list(r)) return unprobe();
                take_over(pn, r);
                invert_or_drop(w->mem, pn);
                return 0;
            case CU_OP_EQ:
            case CU_OP_NE:
            case CU_OP_CANY:
            case CU_OP_CALL: {
                node_t *o = is_var(l) ? r : is_var(r) ? l : nullptr;
                if (o == nullptr) return 0;
                const node_t *v = o == r ? l : r;
                const bool ne = p->op == CU_OP_NE;
                if (o->kind == CU_NODE_CONSTANT) {
                    if (!in_own_type(o->data_type, v->data_type)) return 0;
                    // Contains-all with the variable on the left is equality.
                    const bool eq = p->op == CU_OP_EQ || ne || (p->op == CU_OP_CALL && o == r);
                    if (eq && !single_value(o)) {
                        // Never equal: x != {1, 2} holds for every x, and the
                        // values of x == {1, 2} only bound the none it accepts.
                        if (ne) return 0;
                        int rc = f->mk_list(w, o, v->data_type, pn, INCLUSION_LIST);
                        if (rc == 0) mark_inexact(pn);
                        return rc;
                    }
                    int rc =
                        f->mk_list(w, o, v->data_type, pn, ne ? EXCLUSION_LIST : INCLUSION_LIST);
                    if (rc == 0 && floating_list(list_of(pn))) {
                        // NaN equals nothing, so != holds for it; and it lies
                        // in every pair a containment test walks.
                        set_nan(pn,
                                ne || (!eq && shape_of(o) == SHAPE_RANGE &&
                                       static_cast<const pv_array_t *>(o->p_value)->element_count >=
                                           2));
                    }
                    return rc;
                }
                // x == (x == 3): the operand's list tells where the test is
                // true, not which x equal its 0 or 1.
                if (!has_list(o)) return unprobe();
                return 0;
            }
            case CU_OP_GT:
            case CU_OP_LT:
            case CU_OP_GE:
            case CU_OP_LE: {
                const bool left = is_var(l);
                if (!left && !is_var(r)) return 0;
                const node_t *o = left ? r : l;
                if (o->kind != CU_NODE_CONSTANT) return unprobe();
                const node_t *v = left ? l : r;
                if (!in_own_type(o->data_type, v->data_type)) return 0;
                return f->mk_list_xx(w, o, v->data_type, pn, left ? p->op : mirrored(p->op),
                                     INCLUSION_LIST);
            }
            case CU_OP_LOR:
                if (!has_list(l) || !has_list(r)) return unprobe();
                return combined(l, r, pn, eval_lor(w, l, r, pn), nan_in(l) || nan_in(r));
            case CU_OP_LAND:
                if (has_list(l) && has_list(r)) {
                    return combined(l, r, pn, eval_land(w, l, r, pn), nan_in(l) && nan_in(r));
                }
                if (has_list(l)) take_over(pn, l);
                if (has_list(r)) take_over(pn, r);
                // The other side may be false where this list allows.
                if (has_list(pn)) mark_inexact(pn);
                return 0;
            case CU_OP_BOR:
            case CU_OP_BAND:
            case CU_OP_ELEMENT:
            case CU_OP_MULT:
            case CU_OP_DIV:
            case CU_OP_ADD:
            case CU_OP_SUB:
            case CU_OP_MOD:
            case CU_OP_BXOR:
            case CU_OP_BCOMP:
            case CU_OP_INDEX:
            case CU_OP_LIST:
            case CU_OP_RSHF:
            case CU_OP_LSHF:
            case CU_OP_RANGE:
            case CU_OP_PMAT:
                if ((l != nullptr && is_var(l)) || is_var(r)) return unprobe();
                return 0;
            default:
                return 0;
        }
    }

    // A combined list is exact only when both operands' lists are; nan
    // tells whether NaN belongs to the combined set.
    static int combined(const node_t *l, const node_t *r, node_t *p, int rc, bool nan) {
        if (rc != 0) return rc;
        if (!exact(l) || !exact(r)) mark_inexact(p);
        set_nan(p, nan);
        return 0;
    }

    int unprobe() {
        unprobeable = true;
        return 0;
    }

    // Post-order over the operator nodes: left subtree, right subtree, node.
    void walk() {
        const uint32_t root = h->root;
        uint32_t off = root;
        for (;;) {
            node_t *n = node_at(h, off);
            while (n->kind == CU_NODE_OPERATOR) {
                op_node_t *o = as_op(n);
                off = o->left != 0 ? o->left : o->right;
                n = node_at(h, off);
            }
            for (;;) {
                if (off == root) return;
                const uint32_t poff = node_at(h, off)->parent;
                op_node_t *p = as_op(node_at(h, poff));
                if (p->left == off) {
                    off = p->right;
                    break;
                }
                // Whatever evaluation left in the node is no list.
                p->n.p_value = nullptr;
                clear_list_flags(&p->n);
                if (failed == 0 && !unprobeable) failed = visit(p);
                if (p->left != 0) release(work.work.mem, node_at(h, p->left));
                release(work.work.mem, node_at(h, p->right));
                off = poff;
            }
        }
    }
};

}  // namespace

int mk_pmsg_list(cu_expr_work_t *work, const node_t *k, uint16_t type, node_t *p,
                 uint32_t list_type) {
    return mk_list<false>(work, k, type, p, list_type);
}
int mk_pv_list(cu_expr_work_t *work, const node_t *k, uint16_t type, node_t *p,
               uint32_t list_type) {
    return mk_list<true>(work, k, type, p, list_type);
}
int mk_pmsg_list_xx(cu_expr_work_t *work, const node_t *k, uint16_t type, node_t *p, uint32_t op,
                    uint32_t list_type) {
    return mk_list_xx<false>(work, k, type, p, op, list_type);
}
int mk_pv_list_xx(cu_expr_work_t *work, const node_t *k, uint16_t type, node_t *p, uint32_t op,
                  uint32_t list_type) {
    return mk_list_xx<true>(work, k, type, p, op, list_type);
}

int invert_list(cu_probe_result_t *list) {
    list->list_type = list->list_type == INCLUSION_LIST ? EXCLUSION_LIST : INCLUSION_LIST;
    return 0;
}

int eval_lor(cu_expr_work_t *work, const node_t *l, const node_t *r, node_t *p) {
    const cu_probe_result_t *a = list_of(l);
    const cu_probe_result_t *b = list_of(r);
    switch (2 * (a->list_type == EXCLUSION_LIST) + (b->list_type == EXCLUSION_LIST)) {
        case 0:
            return combine(work, UNION, a, b, INCLUSION_LIST, p);
        case 1:
            return combine(work, DIFFERENCE, b, a, EXCLUSION_LIST, p);
        case 2:
            return combine(work, DIFFERENCE, a, b, EXCLUSION_LIST, p);
        default:
            return combine(work, INTERSECT, a, b, EXCLUSION_LIST, p);
    }
}

int eval_land(cu_expr_work_t *work, const node_t *l, const node_t *r, node_t *p) {
    const cu_probe_result_t *a = list_of(l);
    const cu_probe_result_t *b = list_of(r);
    switch (2 * (a->list_type == EXCLUSION_LIST) + (b->list_type == EXCLUSION_LIST)) {
        case 0:
            return combine(work, INTERSECT, a, b, INCLUSION_LIST, p);
        case 1:
            return combine(work, DIFFERENCE, a, b, INCLUSION_LIST, p);
        case 2:
            return combine(work, DIFFERENCE, b, a, INCLUSION_LIST, p);
        default:
            return combine(work, UNION, a, b, EXCLUSION_LIST, p);
    }
}

}  // namespace pv::cu::expr

using namespace pv::cu::expr;

extern "C" int cu_probe_expr_1(cu_compiled_expr_t expression, pv_uint32_t options,
                               pv_uint32_t var_id, cu_probe_result_t **result, ...) {
    if (options & ~PROBE_OPTIONS) return CU_EXPR_EOPTION;
    const cu_mem_funcs_t *mem = &default_mem_funcs;
    if (options & CU_EXPR_OPT_MEM_FUNCS) {
        va_list args;
        va_start(args, result);
        mem = va_arg(args, const cu_mem_funcs_t *);
        va_end(args);
        if (!mem_funcs_complete(mem)) return CU_EXPR_EMEMFUNC;
    }
    if (expression == nullptr) return CU_EXPR_ENOEXPR;
    if ((options ^ expression->options) & CU_EXPR_OPT_CLIENT_LAYOUT) return CU_EXPR_ELAYOUT;
    if (expression->root == 0) return CU_EXPR_ENOEXPR;
    prober_t pr{
        expression,
        {{0, mem, 0, nullptr}, (options & CU_EXPR_OPT_CLIENT_LAYOUT) ? &pv_funcs : &pmsg_funcs},
        static_cast<int32_t>(var_id)};
    pr.walk();
    node_t *root = node_at(expression, expression->root);
    if (pr.failed != 0) return pr.failed;
    if (pr.unprobeable || !has_list(root)) {
        release(mem, root);
        if (root->kind == CU_NODE_OPERATOR) root->p_value = nullptr;
        if (result != nullptr) *result = nullptr;
        return 0;
    }
    auto *list = static_cast<cu_probe_result_t *>(root->p_value);
    const bool nan = nan_in(root);
    root->p_value = nullptr;
    clear_list_flags(root);
    if (nan && list->list_type == INCLUSION_LIST && floating_list(list)) {
        int rc = allow_nan(mem, &list);
        if (rc != 0) return rc;
    }
    if (result != nullptr) {
        *result = list;
    } else {
        mem->p_free(list);
    }
    return 0;
}
