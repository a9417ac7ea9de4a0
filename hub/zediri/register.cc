// mc_register: the sixteen calls that register for events and remove
// registrations, their commands and their response records.
#include "families.h"
#include "family.h"
#include "reggrp.h"

#define IMC_UNIT "mc_register"

namespace {

constexpr uint32_t kMaxNames = 0x3FFFFFEEu;
constexpr uint32_t kKeyOffset = 60;  // the resource handle of a notification

enum kind { SELECT, HANDLE, CLASS };

struct reg_args {
    uint32_t word;
    mc_reg_opts_t options;
    const pv_char_t *class_name;
    const pv_char_t *selection;
    const pv_resource_handle_t *handle;
    const pv_char_t *const *names;
    pv_uint32_t count;
    const pv_char_t *expr;
    const pv_char_t *rearm;
};

int create_reg_pcmd(cu_iconv_t *cd, const reg_args &a, hubcp_cmd_hdr_t **out) {
    int rc = imc_check_names(kMaxNames, a.names, a.count);
    if (rc != 0) return rc;
    uint32_t fixed = a.count <= 1 ? 72 : 68 + 4 * a.count;
    auto size = [&](uint16_t m, uint64_t *extra) {
        uint64_t n = imc_str_room(m, a.class_name) + imc_str_room(m, a.selection) +
                     imc_str_room(m, a.expr) + imc_str_room(m, a.rearm);
        n += imc_names_room(m, a.names, a.count);
        if (n > 0xFFFFFFFFull) return imc_set_error(IMC_HERE, IMC_E_TOO_LARGE);
        *extra = n;
        return 0;
    };
    auto fill = [&](cu_iconv_t *c, hubcp_cmd_hdr_t *cmd, uint64_t *used) {
        char *base = reinterpret_cast<char *>(cmd);
        pv_char_t *next = base + fixed;
        auto word = [&](uint32_t at) { return reinterpret_cast<uint32_t *>(base + at); };
        if (a.handle) memcpy(base + 32, a.handle, sizeof *a.handle);
        imc_cmd_put(cmd, 52, a.options);
        imc_cmd_put(cmd, 64, a.count);
        int r = 0;
        if (!a.handle) {
            r = imc_bld_proto_cmd_string(c, a.class_name, cmd, &next, word(32));
            if (r == 0 && a.word == HUBCP_CMD_REG_EVENT_SELECT)
                r = imc_bld_proto_cmd_string(c, a.selection, cmd, &next, word(36));
        }
        for (pv_uint32_t i = 0; r == 0 && i < a.count; i++)
            r = imc_bld_proto_cmd_string(c, a.names[i], cmd, &next, word(68 + 4 * i));
        if (r == 0) r = imc_bld_proto_cmd_string(c, a.expr, cmd, &next, word(56));
        if (r == 0) r = imc_bld_proto_cmd_string(c, a.rearm, cmd, &next, word(60));
        *used = imc_used_to(cmd, next);
        return r;
    };
    return imc_create_pcmd(cd, a.word, fixed, false, size, fill, out);
}

template <class Rec, uint32_t M, uint32_t TraceId>
struct reg_rsp_traits {
    using Rec_ = Rec;
    static bool ok(const hubcp_rsp_hdr_t *r) { return imc_rsp_min(r, HUBCP_MIN_RSP_LEN); }
    static int build(cu_iconv_t *cd, hubcp_rsp_hdr_t *r, Rec *rec) {
        rec->mc_registration_id = r->hubcp_reg_id;
        return imc_bld_clnt_rsp_error(cd, r, &r->hubcp_error, &rec->mc_error);
    }
    static void release(const hubcp_rsp_hdr_t *r, Rec *rec) {
        imc_free_clnt_rsp_error(&rec->mc_error, r);
    }
};

struct reg_rsp : reg_rsp_traits<mc_reg_rsp_t, 589, 744> {
    using Rec = mc_reg_rsp_t;
    static constexpr const char *name = "mc_reg_rsp_t";
    static constexpr uint32_t cb_trace = 589;
    static void trace(const Rec *r) { imc_trace_mc_reg_rsp_t(r); }
};

struct unreg_rsp : reg_rsp_traits<mc_unreg_rsp_t, 598, 747> {
    using Rec = mc_unreg_rsp_t;
    static constexpr const char *name = "mc_unreg_rsp_t";
    static constexpr uint32_t cb_trace = 598;
    static void trace(const Rec *r) { imc_trace_mc_unreg_rsp_t(r); }
};

imc_event_desc_t event_desc(bool class_events, void *cb, void *token) {
    imc_event_desc_t d{};
    d.ed_routine = reinterpret_cast<void (*)()>(class_events ? imc_class_event_notify_cb
                                                             : imc_event_notification_cb);
    d.ed_record_size = class_events ? sizeof(mc_class_event_t) : sizeof(mc_event_t);
    d.ed_key_offset = kKeyOffset;
    d.ed_callback = cb;
    d.ed_token = token;
    return d;
}

// The four forms of one registration family.
int reg_form(uint32_t trace_base, int form, uint32_t handle, void *t1, void *t2, const reg_args &a,
             void *event_cb, void *event_token) {
    bool group = form == 1 || form == 3;
    imc_rsp_desc_t d = form < 2 ? imc_family_ptr_desc<reg_rsp, false>(t1, nullptr, 0)
                                : imc_family_cb_desc<reg_rsp>(t1, t2, 0);
    imc_event_desc_t ed = event_desc(a.word == HUBCP_CMD_REG_CLASS_EVENT, event_cb, event_token);
    imc_form_t f{
        trace_base + 4 * (uint32_t)form, group, handle, &d, IMC_TARGET_NONE, 0, 0, &ed, true};
    struct {
        uint32_t h;
        void *t1, *t2;
        reg_args a;
        void *cb, *token;
    } args{handle, t1, t2, a, event_cb, event_token};
    return imc_run_form(
        f, &args, (int)sizeof args,
        [&] {
            imc_trace_reg_options(a.options);
            if (a.word == HUBCP_CMD_REG_EVENT_SELECT)
                imc_trace_selection(a.class_name, a.selection);
            else if (a.word == HUBCP_CMD_REG_CLASS_EVENT)
                imc_trace_class(a.class_name);
            imc_trace_return_attrs(a.names, a.count);
            imc_trace_reg_expr(a.expr, a.rearm);
        },
        [&](cu_iconv_t *cd, hubcp_cmd_hdr_t **cmd) { return create_reg_pcmd(cd, a, cmd); });
}

int unreg_form(int form, uint32_t handle, void *t1, void *t2, mc_registration_id_t id) {
    bool group = form == 1 || form == 3;
    imc_rsp_desc_t d = form < 2 ? imc_family_ptr_desc<unreg_rsp, false>(t1, nullptr, 0)
                                : imc_family_cb_desc<unreg_rsp>(t1, t2, 0);
    imc_form_t f{93 + 4 * (uint32_t)form, group, handle, &d, IMC_TARGET_NONE, 0, 0, nullptr, false};
    struct {
        uint32_t h;
        void *t1, *t2;
        mc_registration_id_t id;
    } args{handle, t1, t2, id};
    return imc_run_form(
        f, &args, (int)sizeof args, [] {},
        [&](cu_iconv_t *, hubcp_cmd_hdr_t **cmd) { return imc_unreg_event_create_pcmd(id, cmd); });
}

reg_args select_args(mc_reg_opts_t o, const pv_char_t *c, const pv_char_t *s,
                     const pv_char_t *const *n, pv_uint32_t k, const pv_char_t *e,
                     const pv_char_t *r) {
    return {HUBCP_CMD_REG_EVENT_SELECT, o, c, s, nullptr, n, k, e, r};
}
reg_args class_args(mc_reg_opts_t o, const pv_char_t *c, const pv_char_t *const *n, pv_uint32_t k,
                    const pv_char_t *e, const pv_char_t *r) {
    return {HUBCP_CMD_REG_CLASS_EVENT, o, c, nullptr, nullptr, n, k, e, r};
}

}  // namespace

int imc_unreg_event_create_ipcmd(mc_registration_id_t id, hubcp_cmd_hdr_t **out) {
    auto *c = static_cast<hubcp_cmd_hdr_t *>(calloc(1, sizeof(hubcp_cmd_hdr_t)));
    if (!c) return imc_set_error(IMC_HERE, IMC_E_NOMEM);
    c->hubcp_cmd_length = sizeof(hubcp_cmd_hdr_t);
    c->hubcp_cmd_word = HUBCP_CMD_UNREG_EVENT;
    c->hubcp_cmd_id = HUBCP_NO_ID;
    c->hubcp_reg_id = id;
    c->hubcp_data_offset = HUBCP_NO_OFFSET;
    *out = c;
    return 0;
}

int imc_unreg_event_create_pcmd(mc_registration_id_t id, hubcp_cmd_hdr_t **out) {
    int rc = imc_unreg_event_create_ipcmd(id, out);
    if (rc == 0 && imc_tr_any(IMC_TR_APITOPROTO))
        tr_record_data_1(IMC_TRACE_COMPONENT, 684, 1, out, (int)sizeof *out);
    return rc;
}

#define SEL_PARAMS                                                                      \
    mc_reg_opts_t o, const pv_char_t *c, const pv_char_t *s, const pv_char_t *const *n, \
        pv_uint32_t k, const pv_char_t *e, const pv_char_t *r, mc_event_cb_t *cb, void *tok
#define HND_PARAMS                                                                     \
    mc_reg_opts_t o, pv_resource_handle_t h, const pv_char_t *const *n, pv_uint32_t k, \
        const pv_char_t *e, const pv_char_t *r, mc_event_cb_t *cb, void *tok
#define CLS_PARAMS                                                                 \
    mc_reg_opts_t o, const pv_char_t *c, const pv_char_t *const *n, pv_uint32_t k, \
        const pv_char_t *e, const pv_char_t *r, mc_class_event_cb_t *cb, void *tok
#define HND_ARGS(h) \
    reg_args { HUBCP_CMD_REG_EVENT_HANDLE, o, nullptr, nullptr, &h, n, k, e, r }
#define EVT reinterpret_cast<void *>(cb), tok

extern "C" {

int mc_reg_event_select_bp_1(mc_sess_hndl_t sh, mc_reg_rsp_t **rsp, SEL_PARAMS) {
    return reg_form(45, 0, sh, rsp, nullptr, select_args(o, c, s, n, k, e, r), EVT);
}
int mc_reg_event_select_ap_1(mc_cmdgrp_hndl_t gh, mc_reg_rsp_t **rsp, SEL_PARAMS) {
    return reg_form(45, 1, gh, rsp, nullptr, select_args(o, c, s, n, k, e, r), EVT);
}
int mc_reg_event_select_bc_1(mc_sess_hndl_t sh, mc_reg_cb_t *rcb, void *rt, SEL_PARAMS) {
    return reg_form(45, 2, sh, reinterpret_cast<void *>(rcb), rt, select_args(o, c, s, n, k, e, r),
                    EVT);
}
int mc_reg_event_select_ac_1(mc_cmdgrp_hndl_t gh, mc_reg_cb_t *rcb, void *rt, SEL_PARAMS) {
    return reg_form(45, 3, gh, reinterpret_cast<void *>(rcb), rt, select_args(o, c, s, n, k, e, r),
                    EVT);
}
int mc_reg_event_handle_bp_1(mc_sess_hndl_t sh, mc_reg_rsp_t **rsp, HND_PARAMS) {
    return reg_form(61, 0, sh, rsp, nullptr, HND_ARGS(h), EVT);
}
int mc_reg_event_handle_ap_1(mc_cmdgrp_hndl_t gh, mc_reg_rsp_t **rsp, HND_PARAMS) {
    return reg_form(61, 1, gh, rsp, nullptr, HND_ARGS(h), EVT);
}
int mc_reg_event_handle_bc_1(mc_sess_hndl_t sh, mc_reg_cb_t *rcb, void *rt, HND_PARAMS) {
    return reg_form(61, 2, sh, reinterpret_cast<void *>(rcb), rt, HND_ARGS(h), EVT);
}
int mc_reg_event_handle_ac_1(mc_cmdgrp_hndl_t gh, mc_reg_cb_t *rcb, void *rt, HND_PARAMS) {
    return reg_form(61, 3, gh, reinterpret_cast<void *>(rcb), rt, HND_ARGS(h), EVT);
}
int mc_reg_class_event_bp_1(mc_sess_hndl_t sh, mc_reg_rsp_t **rsp, CLS_PARAMS) {
    return reg_form(77, 0, sh, rsp, nullptr, class_args(o, c, n, k, e, r), EVT);
}
int mc_reg_class_event_ap_1(mc_cmdgrp_hndl_t gh, mc_reg_rsp_t **rsp, CLS_PARAMS) {
    return reg_form(77, 1, gh, rsp, nullptr, class_args(o, c, n, k, e, r), EVT);
}
int mc_reg_class_event_bc_1(mc_sess_hndl_t sh, mc_reg_cb_t *rcb, void *rt, CLS_PARAMS) {
    return reg_form(77, 2, sh, reinterpret_cast<void *>(rcb), rt, class_args(o, c, n, k, e, r),
                    EVT);
}
int mc_reg_class_event_ac_1(mc_cmdgrp_hndl_t gh, mc_reg_cb_t *rcb, void *rt, CLS_PARAMS) {
    return reg_form(77, 3, gh, reinterpret_cast<void *>(rcb), rt, class_args(o, c, n, k, e, r),
                    EVT);
}
int mc_unreg_event_bp_1(mc_sess_hndl_t sh, mc_unreg_rsp_t **rsp, mc_registration_id_t id) {
    return unreg_form(0, sh, rsp, nullptr, id);
}
int mc_unreg_event_ap_1(mc_cmdgrp_hndl_t gh, mc_unreg_rsp_t **rsp, mc_registration_id_t id) {
    return unreg_form(1, gh, rsp, nullptr, id);
}
int mc_unreg_event_bc_1(mc_sess_hndl_t sh, mc_unreg_cb_t *cb, void *tok, mc_registration_id_t id) {
    return unreg_form(2, sh, reinterpret_cast<void *>(cb), tok, id);
}
int mc_unreg_event_ac_1(mc_cmdgrp_hndl_t gh, mc_unreg_cb_t *cb, void *tok,
                        mc_registration_id_t id) {
    return unreg_form(3, gh, reinterpret_cast<void *>(cb), tok, id);
}

}  // extern "C"

int imc_reg_event_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b) {
    return imc_family_bld<reg_rsp>(cd, b);
}
uint32_t imc_reg_event_record_size() { return sizeof(reg_rsp::Rec); }
int imc_unreg_event_bld_clnt_rsp(cu_iconv_t *cd, imc_clnt_rsp *b) {
    return imc_family_bld<unreg_rsp>(cd, b);
}
uint32_t imc_unreg_event_record_size() { return sizeof(unreg_rsp::Rec); }
