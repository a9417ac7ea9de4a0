// mc_unsupported: the families the system does not serve. Every form sets
// 2610-633 with its name and returns it, without looking at its arguments,
// building anything or writing its outputs.
#include <cstdint>
#include <tuple>

#include "errors.h"
#include "trace.h"

#define IMC_UNIT "mc_unsupported"

namespace {

struct lead {
    uint32_t handle;
    const void *t1, *t2;
};

// base 0: a family that writes no trace record. The exit record holds the
// addresses of the outputs, never what lies behind them: nothing was written.
template <class Own, class Detail>
int refuse(const char *name, uint32_t base, int form, const lead &l, const Own &own,
           Detail detail) {
    uint32_t n = base + 4 * (uint32_t)form;
    unsigned lv = base ? imc_tr_level(IMC_TR_API) : 0;
    if (lv == 1) tr_record_id_1(IMC_TRACE_COMPONENT, n);
    if (lv == 4 || lv == 8)
        tr_record_data_1(IMC_TRACE_COMPONENT, n + 1, 2, &l, (int)sizeof l, &own, (int)sizeof own);
    if (lv == 8) detail();
    int rc = imc_set_error(IMC_HERE, IMC_E_UNSUPPORTED, name);
    if (lv == 1) tr_record_id_1(IMC_TRACE_COMPONENT, n + 2);
    if (lv == 4 || lv == 8) {
        if (form == 0)
            tr_record_data_1(IMC_TRACE_COMPONENT, n + 3, 3, &rc, (int)sizeof rc, &l.t1,
                             (int)sizeof l.t1, &l.t2, (int)sizeof l.t2);
        else
            tr_record_data_1(IMC_TRACE_COMPONENT, n + 3, 1, &rc, (int)sizeof rc);
    }
    return rc;
}

}  // namespace

#define UNSUP_FORM(fam, form, n, H, T1, T2, P, A, DETAIL, base)                               \
    int mc_##fam##_##form##_1(H h0, T1 t1, T2 t2, P) {                                        \
        return refuse(                                                                        \
            "mc_" #fam "_" #form, base, n,                                                    \
            lead{h0, reinterpret_cast<const void *>(t1), reinterpret_cast<const void *>(t2)}, \
            std::make_tuple(A), [&] { DETAIL; });                                             \
    }
#define UNSUP_ARRAY(fam, Rec, Cb, base, P, A, DETAIL)                                             \
    UNSUP_FORM(fam, bp, 0, mc_sess_hndl_t, Rec **, pv_uint32_t *, IMC_P(P), IMC_P(A),             \
               IMC_P(DETAIL), base)                                                               \
    UNSUP_FORM(fam, ap, 1, mc_cmdgrp_hndl_t, Rec **, pv_uint32_t *, IMC_P(P), IMC_P(A),           \
               IMC_P(DETAIL), base)                                                               \
    UNSUP_FORM(fam, bc, 2, mc_sess_hndl_t, Cb *, void *, IMC_P(P), IMC_P(A), IMC_P(DETAIL), base) \
    UNSUP_FORM(fam, ac, 3, mc_cmdgrp_hndl_t, Cb *, void *, IMC_P(P), IMC_P(A), IMC_P(DETAIL), base)
// The one-record families have no count: their second lead word is null.
#define UNSUP_ONE_FORM(fam, form, n, H, T1, P, A, DETAIL, base)                                  \
    int mc_##fam##_##form##_1(H h0, T1 t1, P) {                                                  \
        return refuse("mc_" #fam "_" #form, base, n,                                             \
                      lead{h0, reinterpret_cast<const void *>(t1), nullptr}, std::make_tuple(A), \
                      [&] { DETAIL; });                                                          \
    }
#define UNSUP_ONE(fam, Rec, Cb, base, P, A, DETAIL)                                               \
    UNSUP_ONE_FORM(fam, bp, 0, mc_sess_hndl_t, Rec **, IMC_P(P), IMC_P(A), IMC_P(DETAIL), base)   \
    UNSUP_ONE_FORM(fam, ap, 1, mc_cmdgrp_hndl_t, Rec **, IMC_P(P), IMC_P(A), IMC_P(DETAIL), base) \
    UNSUP_FORM(fam, bc, 2, mc_sess_hndl_t, Cb *, void *, IMC_P(P), IMC_P(A), IMC_P(DETAIL), base) \
    UNSUP_FORM(fam, ac, 3, mc_cmdgrp_hndl_t, Cb *, void *, IMC_P(P), IMC_P(A), IMC_P(DETAIL), base)
#define IMC_P(...) __VA_ARGS__
#define RH pv_resource_handle_t h
#define SD const pv_structured_data_t *sd

extern "C" {
UNSUP_ARRAY(qdef_sbs, mc_qdef_sbs_rsp_t, mc_qdef_sbs_cb_t, 269,
            IMC_P(mc_qdef_opts_t o, const pv_char_t *c, pv_uint32_t sel,
                  const pv_char_t *const *names, pv_uint32_t k),
            IMC_P(o, c, sel, names, k),
            IMC_P(imc_trace_qdef_options(o), imc_trace_class(c), imc_trace_attr_names(names, k)))
UNSUP_ARRAY(qdef_err_inject, mc_qdef_err_inject_rsp_t, mc_qdef_err_inject_cb_t, 333,
            IMC_P(mc_qdef_opts_t o, const pv_char_t *c), IMC_P(o, c),
            IMC_P(imc_trace_qdef_options(o), imc_trace_class(c)))
UNSUP_ARRAY(qdef_dependencies, mc_qdef_rsrc_deps_rsp_t, mc_qdef_rsrc_deps_cb_t, 349,
            IMC_P(const pv_char_t *c), IMC_P(c), IMC_P(imc_trace_class(c)))
UNSUP_ARRAY(do_integrity_check, mc_integrity_chk_rsp_t, mc_integrity_chk_cb_t, 413,
            IMC_P(mc_integrity_check_opts_t o, hub_integrity_check_type_t t, const pv_char_t *c),
            IMC_P(o, t, c),
            IMC_P(imc_trace_integrity_check_options(o), imc_trace_integrity_check_type(t),
                  imc_trace_class(c)))
UNSUP_ONE(enum_constraints, mc_constraint_rsp_t, mc_enum_constraints_cb_t, 0, IMC_P(RH), IMC_P(h),
          IMC_P())
UNSUP_ONE(define_constraint, mc_rsrc_hndl_rsp_t, mc_define_constraint_cb_t, 0,
          IMC_P(RH, const hub_constraint_t *con), IMC_P(h, con), IMC_P())
UNSUP_ONE(undefine_constraint, mc_rsrc_hndl_rsp_t, mc_undefine_constraint_cb_t, 0,
          IMC_P(RH, pv_int32_t id), IMC_P(h, id), IMC_P())
UNSUP_ONE(reset, mc_rsrc_hndl_rsp_t, mc_reset_cb_t, 541, IMC_P(RH, SD), IMC_P(h, sd),
          IMC_P(imc_trace_pv_structured_data_t(sd)))
UNSUP_ONE(constraint_advisory, mc_rsrc_hndl_rsp_t, mc_advisory_cb_t, 0,
          IMC_P(RH, const hub_constraint_alternate_resource_t *alt, pv_uint32_t k),
          IMC_P(h, alt, k), IMC_P())
UNSUP_ONE(get_control_log, mc_control_log_rsp_t, mc_get_control_log_cb_t, 573, IMC_P(RH), IMC_P(h),
          IMC_P())
UNSUP_ONE(inject_error, mc_rsrc_hndl_rsp_t, mc_inject_error_cb_t, 0,
          IMC_P(RH, const pv_char_t *name, SD), IMC_P(h, name, sd), IMC_P())
}
