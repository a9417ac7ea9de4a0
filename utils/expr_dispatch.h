// Which function answers a comparison or containment operator for a pair of
// operand shapes, and in which argument order.
#ifndef PV_UTILS_EXPR_DISPATCH_H
#define PV_UTILS_EXPR_DISPATCH_H

#include "expr_internal.h"

namespace pv::cu::expr {

// The function to call and its argument order, so that one function can serve both orders of a
// mixed pair.
struct pick_t {
    binary_fn fn;
    bool swap;  // call as (right, left)
};

// Shapes count as scalar 0, array 1, range 2, and the pair is a two-digit number in base 3: array
// against range is 1 * 3 + 2 = 5, which is AR. The enumerators below must keep that order.
inline pick_t pick_compare(const layout_funcs_t *f, uint32_t op, int ls, int rs) {
    const int pair = ls * 3 + rs;
    enum { SS, SA, SR, AS, AA, AR, RS, RA, RR };
    switch (op) {
        case CU_OP_EQ:
        // NE gets the same function as EQ; evaluate() flips the result afterwards.
        case CU_OP_NE:
            switch (pair) {
                case SS:
                    return {op_eq_ss, false};
                case SA:
                    return {f->eq_sa, false};
                case SR:
                    return {f->eq_sr, false};
                case AS:
                    // eq_sa takes the scalar first, so an array on the left needs the swap.
                    return {f->eq_sa, true};
                case AA:
                    return {f->eq_aa, true};
                case AR:
                    return {f->eq_ar, false};
                case RS:
                    return {f->eq_sr, true};
                case RA:
                    return {f->eq_ar, true};
                default:
                    return {f->eq_rr, true};
            }
        case CU_OP_CANY:
        // Also answered as its positive form, which evaluate() then inverts.
        case CU_OP_NCANY:
            switch (pair) {
                case SS:
                    // Between two scalars, containment is plain equality.
                    return {op_eq_ss, false};
                case SA:
                    return {f->cany_sa, false};
                case SR:
                    return {f->cany_sr, false};
                case AS:
                    return {f->cany_sa, true};
                case AA:
                    return {f->cany_aa, false};
                case AR:
                    return {f->cany_ar, false};
                case RS:
                    return {f->cany_sr, true};
                case RA:
                    return {f->cany_ar, true};
                default:
                    return {f->cany_rr, false};
            }
        case CU_OP_CALL:
            switch (pair) {
                case SS:
                    return {op_eq_ss, false};
                case SA:
                    return {f->eq_sa, false};
                case SR:
                    return {f->eq_sr, false};
                case AS:
                    // With a single scalar on the right, containing all of it is the same as
                    // containing any of it.
                    return {f->cany_sa, true};
                case AA:
                    return {f->call_aa, false};
                case AR:
                    return {f->call_ar, false};
                case RS:
                    return {f->cany_sr, true};
                case RA:
                    // Containing all depends on the direction, so RA has its own function instead
                    // of a swapped call_ar.
                    return {f->call_ra, false};
                default:
                    return {f->call_rr, false};
            }
        default:
            // evaluate() calls fn without a null test, so it must pass only the operators handled
            // above.
            return {nullptr, false};
    }
}

}  // namespace pv::cu::expr

#endif
