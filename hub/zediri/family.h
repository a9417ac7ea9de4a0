// The shared frame of the command families: the four calling forms, the
// building of a command with its expansion retry, and the record builders,
// pointer builders, response routines and release routines that a family
// gets from a small traits type.
//
// A traits type F gives:
//   using Rec = ...;                       the client record
//   static constexpr const char *name;     the record type's name
//   static constexpr uint32_t cb_trace;    first callback trace id (M)
//   static bool ok(const hubcp_rsp_hdr_t *r);   the response's length rules
//   static int build(cu_iconv_t *cd, hubcp_rsp_hdr_t *r, Rec *rec);
//   static void release(const hubcp_rsp_hdr_t *r, Rec *rec);
//   static void trace(const Rec *rec);     the "Responses" formatter
#ifndef PV_MC_FAMILY_H
#define PV_MC_FAMILY_H

#include <cstdlib>
#include <cstring>

#include "cmdgrp.h"
#include "errors.h"
#include "trace.h"

inline uint32_t imc_rsp_word(const hubcp_rsp_hdr_t *r, uint32_t at) {
    uint32_t v;
    memcpy(&v, reinterpret_cast<const char *>(r) + at, 4);
    return v;
}
inline void imc_cmd_put(hubcp_cmd_hdr_t *c, uint32_t at, uint32_t v) {
    memcpy(reinterpret_cast<char *>(c) + at, &v, 4);
}
inline uint64_t imc_str_room(uint16_t mult, const pv_char_t *s) {
    return s ? (uint64_t)mult * strlen(s) + 1 : 0;
}
// The length rule of responses with n entries of e bytes behind a fixed part.
inline bool imc_rsp_fits(const hubcp_rsp_hdr_t *r, uint32_t fixed, uint32_t count_at,
                         uint32_t entry) {
    if (!r || r->hubcp_rsp_length < fixed) return false;
    return (uint64_t)fixed + (uint64_t)entry * imc_rsp_word(r, count_at) <= r->hubcp_rsp_length;
}
inline bool imc_rsp_min(const hubcp_rsp_hdr_t *r, uint32_t fixed) {
    return r && r->hubcp_rsp_length >= fixed;
}

// A name or attribute array: null with a count above 0 is refused before
// anything is built (2610-629 naming the argument; type: the array's data
// type, PV_CHAR_PTR_ARRAY for names, 0 for attribute arrays).
int imc_check_array(const void *array, uint32_t count, const char *what, uint32_t type);
// An attribute or action name list: more than limit names is 2610-624, a
// null array with names 2610-629, both before anything is built.
int imc_check_names(uint32_t limit, const pv_char_t *const *names, uint32_t count);
inline uint64_t imc_names_room(uint16_t mult, const pv_char_t *const *names, uint32_t count) {
    uint64_t n = 0;
    for (uint32_t i = 0; i < count; i++) n += imc_str_room(mult, names[i]);
    return n;
}

// Builds a command of the given word. size(mult, &bytes) adds the room
// beyond the fixed part; fill(cd, cmd, &used) writes everything past the
// prefix and the fixed part's words, leaving the used length. A fill that
// runs out of room (2610-618) is tried once more with the converter's
// maximum multiplier. With a data area the prefix names the bytes behind the
// fixed part as its room; fill closes it (imc_bld_proto_cmd_data_area_done).
template <class Size, class Fill>
int imc_create_pcmd(cu_iconv_t *cd, uint32_t word, uint32_t fixed, bool data_area, Size size,
                    Fill fill, hubcp_cmd_hdr_t **out) {
    uint16_t mult = cd ? cd->cui_nominal_multiplier : 1;
    uint16_t max = cd ? cd->cui_maximum_multiplier : 1;
    if (mult == 0) mult = 1;
    for (;;) {
        uint64_t extra = 0;
        int rc = size(mult, &extra);
        if (rc != 0) return rc;
        uint64_t padded = ((uint64_t)fixed + extra + 7u) & ~7ull;
        if (padded > 0xFFFFFFFFull) {
            const char *unit = "mc_family";
            return imc_set_error(imc_place{unit, IMC_REVISION, __LINE__}, IMC_E_TOO_LARGE);
        }
        auto *c = static_cast<hubcp_cmd_hdr_t *>(calloc(1, padded));
        if (!c) return imc_set_error(imc_place{"mc_family", IMC_REVISION, __LINE__}, IMC_E_NOMEM);
        c->hubcp_cmd_length = (uint32_t)padded;
        c->hubcp_cmd_word = word;
        c->hubcp_cmd_id = HUBCP_NO_ID;
        c->hubcp_reg_id = HUBCP_NO_ID;
        c->hubcp_data_offset = data_area ? fixed : HUBCP_NO_OFFSET;
        c->hubcp_data_length = data_area ? (uint32_t)padded - fixed : 0;
        uint64_t used = fixed;
        rc = fill(cd, c, &used);
        if (rc == IMC_E_NOMEM) {
            free(c);
            if (mult >= max)
                return imc_set_error(imc_place{"mc_family", IMC_REVISION, __LINE__},
                                     IMC_E_INTERNAL);
            mult = max;
            continue;
        }
        if (rc != 0) {
            free(c);
            return rc;
        }
        uint64_t fit = (used + 7u) & ~7ull;
        if (fit > padded) {
            free(c);
            return imc_set_error(imc_place{"mc_family", IMC_REVISION, __LINE__}, IMC_E_INTERNAL);
        }
        if (fit < padded) {
            auto *smaller = static_cast<hubcp_cmd_hdr_t *>(realloc(c, fit));
            if (!smaller) {
                free(c);
                return imc_set_error(imc_place{"mc_family", IMC_REVISION, __LINE__}, IMC_E_NOMEM);
            }
            c = smaller;
            c->hubcp_cmd_length = (uint32_t)fit;
        }
        if (imc_tr_any(IMC_TR_APITOPROTO))
            tr_record_data_1(IMC_TRACE_COMPONENT, 684, 1, &c, (int)sizeof c);
        *out = c;
        return 0;
    }
}

// The commands that carry values: a fixed part with an optional handle at
// 32 and word at 52, a structured-data value and attribute entries whose
// data goes into the data area (the structured data's first), then the
// attribute names and the strings, in the order given.
struct imc_body_t {
    uint32_t word;
    uint32_t fixed;
    const pv_resource_handle_t *handle;  // copied to 32 when given
    bool has_word52;
    uint32_t word52;
    bool has_sd;
    uint32_t sd_at;
    const char *sd_label;  // names the argument in the value errors
    const pv_structured_data_t *sd;
    bool has_attrs;
    uint32_t count_at, entries_at;
    const mc_attribute_t *attrs;
    uint32_t count;
    struct {
        const pv_char_t *s;
        uint32_t at;
    } strings[3];
    int string_count;
};
int imc_create_body_pcmd(cu_iconv_t *cd, const imc_body_t &b, hubcp_cmd_hdr_t **out);

// The end of what fill has written so far, from a string cursor.
inline uint64_t imc_used_to(const hubcp_cmd_hdr_t *c, const pv_char_t *next) {
    return (uint64_t)(next - reinterpret_cast<const pv_char_t *>(c));
}

// One call of a form: entry trace, converter, command, run or add, exit.
// detail() writes the level-8 argument records after the entry record.
struct imc_form_t {
    uint32_t trace_id;
    bool group;       // an _a form: handle is a command group's
    uint32_t handle;  // session or command group handle
    const imc_rsp_desc_t *desc;
    uint32_t target_kind, target1, target2;
    const imc_event_desc_t *event_desc;
    bool needs_cd;  // validate builds without a converter
};

template <class Detail, class Build>
int imc_run_form(const imc_form_t &f, const void *args, int args_len, Detail detail, Build build) {
    imc_trace_api_entry(f.trace_id, args, args_len);
    if (imc_tr_level(IMC_TR_API) == 8) detail();
    int rc = 0;
    cu_iconv_t *cd = nullptr;
    if (f.needs_cd)
        rc = f.group ? imc_access_cmdgrp_iconv_handle(f.handle, &cd)
                     : imc_access_sess_iconv_handle(f.handle, &cd);
    hubcp_cmd_hdr_t *cmd = nullptr;
    if (rc == 0) {
        rc = build(cd, &cmd);
        if (cd) cu_iconv_close_1(cd);
    }
    if (rc == 0)
        rc = f.group ? imc_add_client_cmd(f.handle, cmd, f.target_kind, f.target1, f.target2,
                                          f.desc, f.event_desc)
                     : imc_run_client_cmd(f.handle, cmd, f.desc, f.event_desc);
    imc_trace_form_exit(f.trace_id, rc, f.desc, !f.group);
    return rc;
}

// Record building of a block, one record per protocol response.
template <class F>
int imc_family_free(imc_clnt_rsp *b) {
    auto *rec = static_cast<typename F::Rec *>(b->first());
    uint32_t n = 0;
    int rc = 0;
    while (imc_link *l = imc_list_first(&b->crsp_rsps)) {
        imc_list_remove(l);
        auto *e = IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link);
        if (!F::ok(e->prl_rsp))
            rc = imc_set_error(imc_place{"mc_family", IMC_REVISION, __LINE__}, IMC_E_BAD_RSP_PTR);
        else
            F::release(e->prl_rsp, &rec[n]);
        imc_free_pmsg_rsp(e);
        n++;
    }
    if (rc == 0 && n != b->crsp_rsp_cnt)
        rc = imc_set_error(imc_place{"mc_family", IMC_REVISION, __LINE__}, IMC_E_BAD_RSP_PTR);
    return rc;
}

template <class F>
int imc_family_bld(cu_iconv_t *cd, imc_clnt_rsp *b) {
    b->crsp_free = imc_family_free<F>;
    auto *rec = static_cast<typename F::Rec *>(b->first());
    uint32_t n = 0;
    for (imc_link *l = b->crsp_rsps.link_fwd_p; l != &b->crsp_rsps; l = l->link_fwd_p, n++) {
        hubcp_rsp_hdr_t *r = IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link)->prl_rsp;
        if (!F::ok(r))
            return imc_set_error(imc_place{"mc_family", IMC_REVISION, __LINE__}, IMC_E_INTERNAL);
        int rc = F::build(cd, r, &rec[n]);
        if (rc != 0) return rc;
        if (imc_tr_any(IMC_TR_PROTOTORSP)) {
            void *rec_p = &rec[n];
            tr_record_data_1(IMC_TRACE_COMPONENT, 685, 2, &r, (int)sizeof r, &rec_p,
                             (int)sizeof rec_p);
        }
        if (imc_tr_any(IMC_TR_RESPONSES)) F::trace(&rec[n]);
    }
    if (n != b->crsp_rsp_cnt)
        return imc_set_error(imc_place{"mc_family", IMC_REVISION, __LINE__}, IMC_E_INTERNAL);
    return 0;
}

void imc_trace_callback_before(uint32_t m, void *callback, mc_sess_hndl_t session, void *record,
                               void *token);
void imc_trace_callback_after(uint32_t m, void *callback);

template <class F>
int imc_family_rsp_cb(cu_iconv_t *cd, mc_sess_hndl_t session, imc_clnt_rsp *b, void *callback,
                      void *token) {
    int rc = b->crsp_rsp_cnt == 1
                 ? imc_family_bld<F>(cd, b)
                 : imc_set_error(imc_place{"mc_family", IMC_REVISION, __LINE__}, IMC_E_INTERNAL);
    if (rc != 0) {
        imc_free_clnt_rsp(b->first());
        return rc;
    }
    auto *rec = static_cast<typename F::Rec *>(b->first());
    imc_trace_callback_before(F::cb_trace, callback, session, rec, token);
    reinterpret_cast<void (*)(mc_sess_hndl_t, typename F::Rec *, void *)>(callback)(session, rec,
                                                                                    token);
    imc_trace_callback_after(F::cb_trace, callback);
    return 0;
}

// Pointer forms: an array and a count, or exactly one record and no count.
template <class F, bool Array>
int imc_family_rsp_ptr(cu_iconv_t *cd, imc_clnt_rsp *b, void *rsp_ptr, void *count_ptr) {
    bool shape = Array ? (count_ptr && b->crsp_rsp_cnt > 0) : (!count_ptr && b->crsp_rsp_cnt == 1);
    int rc = shape ? imc_family_bld<F>(cd, b)
                   : imc_set_error(imc_place{"mc_family", IMC_REVISION, __LINE__}, IMC_E_INTERNAL);
    if (rc != 0) {
        imc_free_clnt_rsp(b->first());
        return rc;
    }
    void *first = b->first();
    *static_cast<void **>(rsp_ptr) = first;
    if (Array) *static_cast<pv_uint32_t *>(count_ptr) = b->crsp_rsp_cnt;
    if (imc_tr_any(IMC_TR_RSPPTRS)) {
        int len = (int)strlen(F::name) + 1;
        if (Array) {
            uint32_t cnt = b->crsp_rsp_cnt;
            tr_record_data_1(IMC_TRACE_COMPONENT, 785, 5, F::name, len, &rsp_ptr,
                             (int)sizeof rsp_ptr, &first, (int)sizeof first, &count_ptr,
                             (int)sizeof count_ptr, &cnt, (int)sizeof cnt);
        } else {
            tr_record_data_1(IMC_TRACE_COMPONENT, 784, 3, F::name, len, &rsp_ptr,
                             (int)sizeof rsp_ptr, &first, (int)sizeof first);
        }
    }
    return 0;
}

template <class F, bool Array>
imc_rsp_desc_t imc_family_ptr_desc(void *rsps, void *count, uint32_t key_offset) {
    imc_rsp_desc_t d{};
    d.rd_form = Array ? IMC_RSP_PTR_ARRAY : IMC_RSP_SINGLE_PTR;
    d.rd_ptr_builder = reinterpret_cast<void (*)()>(imc_family_rsp_ptr<F, Array>);
    d.rd_record_size = sizeof(typename F::Rec);
    d.rd_key_offset = key_offset;
    d.rd_target1 = rsps;
    d.rd_target2 = count;
    return d;
}

template <class F>
imc_rsp_desc_t imc_family_cb_desc(void *cb, void *token, uint32_t key_offset) {
    imc_rsp_desc_t d{};
    d.rd_form = IMC_RSP_CALLBACK;
    d.rd_rsp_routine = reinterpret_cast<void (*)()>(imc_family_rsp_cb<F>);
    d.rd_record_size = sizeof(typename F::Rec);
    d.rd_key_offset = key_offset;
    d.rd_target1 = cb;
    d.rd_target2 = token;
    return d;
}

// mc_rsrc_hndl_rsp_t: validation, online and offline (callback ids M).
template <uint32_t M>
struct imc_rsrc_hndl_rsp {
    using Rec = mc_rsrc_hndl_rsp_t;
    static constexpr const char *name = "mc_rsrc_hndl_rsp_t";
    static constexpr uint32_t cb_trace = M;
    static bool ok(const hubcp_rsp_hdr_t *r) { return imc_rsp_min(r, 80); }
    static int build(cu_iconv_t *cd, hubcp_rsp_hdr_t *r, Rec *rec) {
        memcpy(&rec->mc_rsrc_hndl, reinterpret_cast<char *>(r) + 56, sizeof rec->mc_rsrc_hndl);
        return imc_bld_clnt_rsp_error(cd, r, &r->hubcp_error, &rec->mc_error);
    }
    static void release(const hubcp_rsp_hdr_t *r, Rec *rec) {
        imc_free_clnt_rsp_error(&rec->mc_error, r);
    }
    static void trace(const Rec *rec) { imc_trace_mc_rsrc_hndl_rsp_t(rec); }
};

// The descriptor of form 0 (bp), 1 (ap), 2 (bc) or 3 (ac).
template <class F, bool Array>
imc_rsp_desc_t imc_family_desc(int form, void *t1, void *t2, uint32_t key_offset) {
    return form < 2 ? imc_family_ptr_desc<F, Array>(t1, Array ? t2 : nullptr, key_offset)
                    : imc_family_cb_desc<F>(t1, t2, key_offset);
}

// One form of a family with no event descriptor.
struct imc_family_call_t {
    uint32_t base;  // the bp form's first trace id
    int form;
    uint32_t handle;
    void *t1, *t2;
    uint32_t key_offset;
    uint32_t target_kind, target1, target2;
    bool needs_cd;
};
template <class F, bool Array, class Detail, class Build>
int imc_family_form(const imc_family_call_t &c, const void *args, int args_len, Detail detail,
                    Build build) {
    imc_rsp_desc_t d = imc_family_desc<F, Array>(c.form, c.t1, c.t2, c.key_offset);
    imc_form_t f{c.base + 4 * (uint32_t)c.form,
                 c.form == 1 || c.form == 3,
                 c.handle,
                 &d,
                 c.target_kind,
                 c.target1,
                 c.target2,
                 nullptr,
                 c.needs_cd};
    return imc_run_form(f, args, args_len, detail, build);
}

#define IMC_CB(x) reinterpret_cast<void *>(x)
// The four exported forms of a family whose form routine is
// fn(form, handle, t1, t2, A); P its own parameters.
#define IMC_FORMS_ARRAY(fam, Rec, Cb, fn, P, A)                              \
    int mc_##fam##_bp_1(mc_sess_hndl_t h0, Rec **r, pv_uint32_t *cnt, P) {   \
        return fn(0, h0, r, cnt, A);                                         \
    }                                                                        \
    int mc_##fam##_ap_1(mc_cmdgrp_hndl_t h0, Rec **r, pv_uint32_t *cnt, P) { \
        return fn(1, h0, r, cnt, A);                                         \
    }                                                                        \
    int mc_##fam##_bc_1(mc_sess_hndl_t h0, Cb *cb, void *tok, P) {           \
        return fn(2, h0, IMC_CB(cb), tok, A);                                \
    }                                                                        \
    int mc_##fam##_ac_1(mc_cmdgrp_hndl_t h0, Cb *cb, void *tok, P) {         \
        return fn(3, h0, IMC_CB(cb), tok, A);                                \
    }
#define IMC_FORMS_ONE(fam, Rec, Cb, fn, P, A)                                                 \
    int mc_##fam##_bp_1(mc_sess_hndl_t h0, Rec **r, P) { return fn(0, h0, r, nullptr, A); }   \
    int mc_##fam##_ap_1(mc_cmdgrp_hndl_t h0, Rec **r, P) { return fn(1, h0, r, nullptr, A); } \
    int mc_##fam##_bc_1(mc_sess_hndl_t h0, Cb *cb, void *tok, P) {                            \
        return fn(2, h0, IMC_CB(cb), tok, A);                                                 \
    }                                                                                         \
    int mc_##fam##_ac_1(mc_cmdgrp_hndl_t h0, Cb *cb, void *tok, P) {                          \
        return fn(3, h0, IMC_CB(cb), tok, A);                                                 \
    }
#define IMC_P(...) __VA_ARGS__

#endif
