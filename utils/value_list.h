// Value lists and set algebra: the range sets and lists that the list
// operator, the containment operators and expression probing compute with.
//
// A range set of numeric type T is a value array (u32 count, u32 pad, 8-byte
// elements) of (low, high) pairs, inclusive, ascending and merged so that no
// two ranges overlap or touch. A list of strings, binaries or resource
// handles is a value array whose elements refer to items in a data area
// after them: offsets from the array start in the protocol layout, pointers
// in the client layout. Such lists keep their order and their duplicates.
//
// Every function writes into storage its caller has sized, by the rules of
// numeric_capacity and the item sizes, except the probe-list operations,
// which allocate their result with the work record's memory functions.
#ifndef PV_UTILS_VALUE_LIST_H
#define PV_UTILS_VALUE_LIST_H

#include "expr_internal.h"

namespace pv::cu::expr {

// Numeric unions and merges. T is the result element type; the types passed
// with the operands are their own (element) types. All return 0.
int merge_pmsg_rr(const void *low, const void *high, uint32_t type, pv_array_t *set, uint32_t t);
int merge_pmsg_sr(const void *value, uint32_t type, pv_array_t *set, uint32_t t);
int copy_pmsg_rr(const pv_array_t *set, uint32_t type, pv_array_t *out, uint32_t t);
int union_pmsg_ss(const void *a, uint32_t ta, const void *b, uint32_t tb, pv_array_t *out,
                  uint32_t t);
int union_pmsg_sa(const void *s, uint32_t ts, const pv_array_t *a, uint32_t ta, pv_array_t *out,
                  uint32_t t);
int union_pmsg_sr(const void *s, uint32_t ts, const pv_array_t *r, uint32_t tr, pv_array_t *out,
                  uint32_t t);
int union_pmsg_aa(const pv_array_t *a, uint32_t ta, const pv_array_t *b, uint32_t tb,
                  pv_array_t *out, uint32_t t);
int union_pmsg_ar(const pv_array_t *a, uint32_t ta, const pv_array_t *r, uint32_t tr,
                  pv_array_t *out, uint32_t t);
int union_pmsg_rr(const pv_array_t *r1, uint32_t t1, const pv_array_t *r2, uint32_t t2,
                  pv_array_t *out, uint32_t t);
// Numbers lie in the elements alike in both layouts.
inline constexpr auto &merge_pv_rr = merge_pmsg_rr;
inline constexpr auto &merge_pv_sr = merge_pmsg_sr;
inline constexpr auto &copy_pv_rr = copy_pmsg_rr;
inline constexpr auto &union_pv_ss = union_pmsg_ss;
inline constexpr auto &union_pv_sa = union_pmsg_sa;
inline constexpr auto &union_pv_sr = union_pmsg_sr;
inline constexpr auto &union_pv_aa = union_pmsg_aa;
inline constexpr auto &union_pv_ar = union_pmsg_ar;
inline constexpr auto &union_pv_rr = union_pmsg_rr;

// Lists of strings, binaries and resource handles of element type e: the
// items of the operands appended in order, copied into the data area that
// starts at data. A scalar is the address of its item (null for none).
int union_pmsg_ss_nn(const void *a, const void *b, pv_array_t *out, uint32_t e, void *data);
int union_pmsg_sa_nn(const void *s, const pv_array_t *a, pv_array_t *out, uint32_t e, void *data);
int union_pmsg_as_nn(const pv_array_t *a, const void *s, pv_array_t *out, uint32_t e, void *data);
int union_pmsg_aa_nn(const pv_array_t *a, const pv_array_t *b, pv_array_t *out, uint32_t e,
                     void *data);
int union_pv_ss_nn(const void *a, const void *b, pv_array_t *out, uint32_t e, void *data);
int union_pv_sa_nn(const void *s, const pv_array_t *a, pv_array_t *out, uint32_t e, void *data);
int union_pv_as_nn(const pv_array_t *a, const void *s, pv_array_t *out, uint32_t e, void *data);
int union_pv_aa_nn(const pv_array_t *a, const pv_array_t *b, pv_array_t *out, uint32_t e,
                   void *data);

// The probe's work record: the list builders' record and the layout table.
struct probe_work_t {
    cu_expr_work_t work;
    const layout_funcs_t *funcs;
};

// Probe-list operations (slots 20 to 22): work is a probe_work_t. 0 with a
// new inclusion list in *out, or 3 when it cannot be allocated.
int union_probe_pmsg(cu_expr_work_t *work, const cu_probe_result_t *a, const cu_probe_result_t *b,
                     cu_probe_result_t **out);
int union_probe_pv(cu_expr_work_t *work, const cu_probe_result_t *a, const cu_probe_result_t *b,
                   cu_probe_result_t **out);
int intersect_pmsg(cu_expr_work_t *work, const cu_probe_result_t *a, const cu_probe_result_t *b,
                   cu_probe_result_t **out);
int intersect_pv(cu_expr_work_t *work, const cu_probe_result_t *a, const cu_probe_result_t *b,
                 cu_probe_result_t **out);
int difference_pmsg(cu_expr_work_t *work, const cu_probe_result_t *a, const cu_probe_result_t *b,
                    cu_probe_result_t **out);
int difference_pv(cu_expr_work_t *work, const cu_probe_result_t *a, const cu_probe_result_t *b,
                  cu_probe_result_t **out);

// Elements a numeric union into result type t may write, for an operand of
// (element) type type holding count elements: two per scalar or array
// element, one per range-set element, and two more for a range set whose
// signed range across zero becomes two ranges in an unsigned t. For a
// floating t the caller then takes 2n - 2 of the sum n, as cuts add ranges.
uint64_t numeric_capacity(uint32_t type, uint64_t count, bool range_set, uint32_t t);
uint64_t float_capacity(uint32_t t, uint64_t n);

}  // namespace pv::cu::expr

#endif
