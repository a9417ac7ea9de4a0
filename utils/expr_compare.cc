// Comparison of scalars: equality of numbers, strings, binaries and resource
// handles, and the orderings of numbers.
#include "expr_internal.h"
#include "expr_items.h"
#include "expr_value.h"

namespace pv::cu::expr {

namespace {

// Numbers are compared in their common type: signed for the signed integer
// types, unsigned for the others, IEEE for the floating types (NaN compares
// false with everything).
template <class Cmp>
bool compare_numbers(const node_t *l, const node_t *r, Cmp cmp) {
    bool out = false;
    with_type(common_type(l->data_type, r->data_type), [&](auto zero) {
        using T = decltype(zero);
        out = cmp(load<T>(l), load<T>(r));
    });
    return out;
}

void write_bool(void *result, bool v) { write_raw<uint32_t>(result, v ? 1u : 0u); }

template <class Cmp>
int ordering(const node_t *l, const node_t *r, void *result, Cmp cmp) {
    if (!is_numeric(l->data_type) || !is_numeric(r->data_type)) return 0;
    write_bool(result, compare_numbers(l, r, cmp));
    return 0;
}

}  // namespace

int op_eq_ss(const node_t *l, const node_t *r, void *result) {
    uint32_t lt = l->data_type;
    uint32_t rt = r->data_type;
    if (is_numeric(lt) && is_numeric(rt)) {
        write_bool(result, compare_numbers(l, r, [](auto a, auto b) { return a == b; }));
    } else if (lt == rt && is_item_type(lt)) {
        write_bool(result, items_equal(lt, l->p_value, r->p_value));
    }
    return 0;
}

int op_gt(const node_t *l, const node_t *r, void *result) {
    return ordering(l, r, result, [](auto a, auto b) { return a > b; });
}
int op_lt(const node_t *l, const node_t *r, void *result) {
    return ordering(l, r, result, [](auto a, auto b) { return a < b; });
}
int op_ge(const node_t *l, const node_t *r, void *result) {
    return ordering(l, r, result, [](auto a, auto b) { return a >= b; });
}
int op_le(const node_t *l, const node_t *r, void *result) {
    return ordering(l, r, result, [](auto a, auto b) { return a <= b; });
}

}  // namespace pv::cu::expr
