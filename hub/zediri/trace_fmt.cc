// mc_trace: the formatters that turn options, texts, arrays, structured
// data and client records into trace records, and the frame records of
// forms and callbacks. Every writer tests its level first; nothing here
// allocates, and the items point into the caller's data.
#include <cstring>
#include <initializer_list>
#include <utility>

#include "cmdgrp.h"
#include "trace.h"

int (*imc_tr_data)(const char *, pv_uint32_t, int, ...) = tr_record_data_1;

namespace {

#define C IMC_TRACE_COMPONENT

const char kEmpty[] = "";

int text_len(const pv_char_t *t) { return t ? (int)strlen(t) + 1 : 1; }
const pv_char_t *text(const pv_char_t *t) { return t ? t : kEmpty; }

// A bit-set option word: nothing for 0, else the word and one text per
// known bit, its name (with a blank) when set and the empty text when not.
void bits(pv_uint32_t id, pv_uint32_t word,
          std::initializer_list<std::pair<pv_uint32_t, const char *>> names) {
    if (word == 0) return;
    const void *p[8];
    int l[8];
    int n = 0;
    for (auto &b : names) {
        bool set = word & b.first;
        p[n] = set ? b.second : kEmpty;
        l[n] = set ? (int)strlen(b.second) + 1 : 1;
        n++;
    }
    switch (n) {
        case 1:
            imc_tr_data(C, id, 2, &word, 4, p[0], l[0]);
            break;
        case 2:
            imc_tr_data(C, id, 3, &word, 4, p[0], l[0], p[1], l[1]);
            break;
        case 3:
            imc_tr_data(C, id, 4, &word, 4, p[0], l[0], p[1], l[1], p[2], l[2]);
            break;
        default:
            imc_tr_data(C, id, 5, &word, 4, p[0], l[0], p[1], l[1], p[2], l[2], p[3], l[3]);
            break;
    }
}

void enumeration(pv_uint32_t id, pv_uint32_t value, std::initializer_list<const char *> names,
                 const char *other) {
    const char *t = value < names.size() ? names.begin()[value] : other;
    imc_tr_data(C, id, 2, &value, 4, t, (int)strlen(t) + 1);
}

void name_array(pv_uint32_t id, const pv_char_t *const *names, pv_uint32_t count) {
    if (!names || count == 0) return;
    for (pv_uint32_t i = 0; i < count; i++) {
        const pv_char_t *n = names[i];
        imc_tr_data(C, id, 3, &i, 4, &n, (int)sizeof n, text(n), text_len(n));
    }
}

template <class T>
void record(pv_uint32_t id, const T *r) {
    imc_tr_data(C, id, 2, &r, (int)sizeof r, r, (int)sizeof *r);
}

void error_part(const mc_errnum_t &e) {
    if (e.mc_errnum != 0) imc_trace_mc_errnum_t_strings(&e);
}

}  // namespace

void imc_trace_form_exit(pv_uint32_t n, int result, const imc_rsp_desc_t *d, bool blocking) {
    unsigned l = imc_tr_level(IMC_TR_API);
    if (l == 1) {
        tr_record_id_1(C, n + 2);
        return;
    }
    if (l != 4 && l != 8) return;
    bool stored = blocking && result == 0 && d && d->rd_form != IMC_RSP_CALLBACK;
    if (!stored) {
        tr_record_data_1(C, n + 3, 1, &result, (int)sizeof result);
    } else if (d->rd_form == IMC_RSP_PTR_ARRAY) {
        tr_record_data_1(C, n + 3, 3, &result, (int)sizeof result, d->rd_target1,
                         (int)sizeof(void *), d->rd_target2, 4);
    } else {
        tr_record_data_1(C, n + 3, 2, &result, (int)sizeof result, d->rd_target1,
                         (int)sizeof(void *));
    }
}

void imc_trace_callback_before(uint32_t m, void *cb, mc_sess_hndl_t session, void *rec,
                               void *token) {
    unsigned l = imc_tr_level(IMC_TR_CALLBACKS);
    if (l == 1)
        tr_record_data_1(C, m, 1, &cb, (int)sizeof cb);
    else if (l == 4 || l == 8)
        tr_record_data_1(C, m + 1, 4, &cb, (int)sizeof cb, &session, (int)sizeof session, &rec,
                         (int)sizeof rec, &token, (int)sizeof token);
}

void imc_trace_callback_after(uint32_t m, void *cb) {
    if (imc_tr_exact_148(IMC_TR_CALLBACKS)) tr_record_data_1(C, m + 2, 1, &cb, (int)sizeof cb);
}

void imc_trace_contact_array(const pv_contact_t *c, pv_uint32_t count) {
    if (!c) return;
    for (pv_uint32_t i = 0; i < count; i++) {
        const pv_contact_t &k = c[i];
        if (k.type == PV_CONTACT_IP && k.point.IP_point.name)
            imc_tr_data(C, 717, 3, &i, 4, k.point.IP_point.name, text_len(k.point.IP_point.name),
                        &k.point.IP_point.port, 4);
        else if (k.type == PV_CONTACT_ENV_VAR)
            imc_tr_data(C, 718, 1, &i, 4);
        else if (k.type == PV_CONTACT_LOCAL)
            imc_tr_data(C, 719, 1, &i, 4);
        else
            imc_tr_data(C, 720, 2, &i, 4, &k, (int)sizeof k);
    }
}

void imc_trace_session_option(pv_uint32_t o) {
    enumeration(721, o, {"MC_SESSION_OPTS_NONE", "MC_SESSION_OPTS_LOCAL_SCOPE"}, "unrecognized");
}
void imc_trace_dispatch_option(pv_uint32_t o) {
    enumeration(722, o, {"MC_DISPATCH_OPTS_WAIT", "MC_DISPATCH_OPTS_ASSIGN"}, "unrecognized");
}
void imc_trace_cmd_grp_options(pv_uint32_t o) {
    bits(723, o,
         {{4, "MC_CMD_GRP_OPTS_STOP_ON_ERROR "},
          {2, "MC_CMD_GRP_OPTS_NO_INTERLEAVE "},
          {1, "MC_CMD_GRP_OPTS_ORDERED "}});
}
void imc_trace_reg_options(pv_uint32_t o) {
    bits(724, o,
         {{1, "MC_REG_OPTS_NO_REG "},
          {2, "MC_REG_OPTS_IMMED_EVAL "},
          {4, "MC_REG_OPTS_REARM_EVENT "},
          {8, "MC_REG_OPTS_KEEP_REG "}});
}
void imc_trace_qdef_options(pv_uint32_t o) { bits(725, o, {{1, "MC_QDEF_OPTS_NODSCRP "}}); }
void imc_trace_integrity_check_options(pv_uint32_t o) { bits(726, o, {{1, "MC_CHK_OPTS_FIX "}}); }
void imc_trace_integrity_check_type(pv_uint32_t t) {
    enumeration(727, t, {"HUB_QUICK_INTEGRITY_CHECK", "HUB_THOROUGH_INTEGRITY_CHECK"},
                "<unknown check type>");
}
void imc_trace_sd_usage(pv_uint32_t u) {
    enumeration(730, u,
                {"MC_SD_USAGE_PATTR_RSRC_CLASS", "MC_SD_USAGE_PATTR_RESOURCE",
                 "MC_SD_USAGE_DATTR_RSRC_CLASS", "MC_SD_USAGE_DATTR_RESOURCE",
                 "MC_SD_USAGE_RSRC_ACTION_INPUT", "MC_SD_USAGE_RSRC_ACTION_RESPONSE",
                 "MC_SD_USAGE_CLASS_ACTION_INPUT", "MC_SD_USAGE_CLASS_ACTION_RESPONSE",
                 "MC_SD_USAGE_ERROR_INPUT", "MC_SD_USAGE_DEFINE_ARG", "MC_SD_USAGE_UNDEFINE_ARG",
                 "MC_SD_USAGE_ONLINE_ARG", "MC_SD_USAGE_OFFLINE_ARG", "MC_SD_USAGE_RESET_ARG"},
                "<unknown SD usage value>");
}
void imc_trace_vv_usage(pv_uint32_t u) {
    enumeration(731, u,
                {"MC_VV_USAGE_PATTR_RSRC_CLASS", "MC_VV_USAGE_PATTR_RESOURCE",
                 "MC_VV_USAGE_DATTR_RSRC_CLASS", "MC_VV_USAGE_DATTR_RESOURCE",
                 "MC_VV_USAGE_RSRC_ACTION_INPUT", "MC_VV_USAGE_CLASS_ACTION_INPUT",
                 "MC_VV_USAGE_ERROR_INPUT", "MC_VV_USAGE_DEFINE_ARG", "MC_VV_USAGE_UNDEFINE_ARG",
                 "MC_VV_USAGE_ONLINE_ARG", "MC_VV_USAGE_OFFLINE_ARG", "MC_VV_USAGE_RESET_ARG"},
                "<unknown valid value usage value>");
}
void imc_trace_action_type(pv_uint32_t t) {
    enumeration(732, t, {"MC_ACTION_TYPE_RESOURCE", "MC_ACTION_TYPE_CLASS"},
                "<unknown action type value>");
}
void imc_trace_action_props(pv_uint32_t p) {
    bits(733, p, {{1, "MC_RSRC_ACTION_LONG_RUNNING "}, {2, "MC_RSRC_ACTION_PUBLIC "}});
}

void imc_trace_class(const pv_char_t *c) {
    imc_tr_data(C, 735, 2, &c, (int)sizeof c, text(c), text_len(c));
}
void imc_trace_selection(const pv_char_t *c, const pv_char_t *s) {
    imc_tr_data(C, 736, 4, &c, (int)sizeof c, text(c), text_len(c), &s, (int)sizeof s, text(s),
                text_len(s));
}
void imc_trace_reg_expr(const pv_char_t *e, const pv_char_t *r) {
    imc_tr_data(C, 740, 4, &e, (int)sizeof e, text(e), text_len(e), &r, (int)sizeof r, text(r),
                text_len(r));
}
void imc_trace_action(const pv_char_t *a) {
    imc_tr_data(C, 742, 2, &a, (int)sizeof a, text(a), text_len(a));
}
void imc_trace_misc_string(const char *label, const pv_char_t *t) {
    if (!label || !t) return;
    imc_tr_data(C, 743, 3, label, (int)strlen(label) + 1, &t, (int)sizeof t, t, text_len(t));
}

void imc_trace_return_attrs(const pv_char_t *const *n, pv_uint32_t count) {
    name_array(737, n, count);
}
void imc_trace_attr_names(const pv_char_t *const *n, pv_uint32_t count) {
    name_array(738, n, count);
}
void imc_trace_names(const pv_char_t *const *n, pv_uint32_t count) { name_array(739, n, count); }

void imc_trace_rsrc_hndl_array(const pv_resource_handle_t *h, pv_uint32_t count) {
    if (!h || count == 0) return;
    for (pv_uint32_t i = 0; i < count; i++) {
        const pv_resource_handle_t *e = &h[i];
        imc_tr_data(C, 741, 3, &i, 4, &e, (int)sizeof e, e, (int)sizeof *e);
    }
}

#define IMC_FIELD(rec, f) imc_trace_misc_string("pv_char_t *" #f, (rec).f)

void imc_trace_mc_attribute_t_array(const mc_attribute_t *a, pv_uint32_t count) {
    if (!a) return;
    for (pv_uint32_t i = 0; i < count; i++) {
        record(770, &a[i]);
        IMC_FIELD(a[i], mc_at_name);
    }
}

void imc_trace_pv_structured_data_t(const pv_structured_data_t *sd) {
    if (!sd) return;
    imc_tr_data(C, 780, 2, &sd, (int)sizeof sd, &sd->element_count, 4);
    for (pv_uint32_t i = 0; i < sd->element_count; i++)
        imc_tr_data(C, 781, 2, &i, 4, &sd->elements[i], (int)sizeof sd->elements[i]);
}

void imc_trace_pv_structured_data_t_ptr_array(pv_structured_data_t *const *a, pv_uint32_t count) {
    if (!a) return;
    for (pv_uint32_t i = 0; i < count; i++) {
        const void *slot = &a[i];
        imc_tr_data(C, 779, 2, &slot, (int)sizeof slot, &a[i], (int)sizeof a[i]);
        if (a[i]) imc_trace_pv_structured_data_t(a[i]);
    }
}

void imc_trace_mc_errnum_t_strings(const mc_errnum_t *e) {
    IMC_FIELD(*e, mc_ffdc_id);
    IMC_FIELD(*e, mc_error_msg);
}

void imc_trace_mc_rsrc_mgr_t_array(const mc_rsrc_mgr_t *a, pv_uint32_t count) {
    for (pv_uint32_t i = 0; a && i < count; i++) {
        record(771, &a[i]);
        IMC_FIELD(a[i], mc_mgr_name);
    }
}
void imc_trace_mc_sd_element_t_array(const mc_sd_element_t *a, pv_uint32_t count) {
    for (pv_uint32_t i = 0; a && i < count; i++) {
        record(773, &a[i]);
        IMC_FIELD(a[i], mc_element_name);
        IMC_FIELD(a[i], mc_display_name);
        IMC_FIELD(a[i], mc_description);
    }
}
void imc_trace_mc_valid_value_t_array(const mc_valid_value_t *a, pv_uint32_t count) {
    for (pv_uint32_t i = 0; a && i < count; i++) {
        record(774, &a[i]);
        IMC_FIELD(a[i], mc_label);
    }
}
void imc_trace_mc_variety_t_array(const mc_variety_t *a, pv_uint32_t count) {
    for (pv_uint32_t i = 0; a && i < count; i++) record(778, &a[i]);
}
void imc_trace_mc_action_t_array(const mc_action_t *a, pv_uint32_t count) {
    for (pv_uint32_t i = 0; a && i < count; i++) {
        record(775, &a[i]);
        imc_trace_action_props(a[i].mc_properties);
        IMC_FIELD(a[i], mc_action_name);
        IMC_FIELD(a[i], mc_display_name);
        IMC_FIELD(a[i], mc_description);
        IMC_FIELD(a[i], mc_confirm_prompt);
        if (a[i].mc_variety_list && a[i].mc_variety_count)
            imc_trace_mc_variety_t_array(a[i].mc_variety_list, a[i].mc_variety_count);
    }
}
void imc_trace_mc_error_attr_t_array(const mc_error_attr_t *a, pv_uint32_t count) {
    for (pv_uint32_t i = 0; a && i < count; i++) {
        record(782, &a[i]);
        error_part(a[i].mc_error);
        IMC_FIELD(a[i], mc_at_name);
    }
}

void imc_trace_mc_reg_rsp_t(const mc_reg_rsp_t *r) {
    record(744, r);
    error_part(r->mc_error);
}
void imc_trace_mc_unreg_rsp_t(const mc_unreg_rsp_t *r) {
    record(747, r);
    error_part(r->mc_error);
}
void imc_trace_mc_event_t(const mc_event_t *r) {
    record(745, r);
    if (r->mc_attrs && r->mc_attr_count)
        imc_trace_mc_attribute_t_array(r->mc_attrs, r->mc_attr_count);
}
void imc_trace_mc_class_event_t(const mc_class_event_t *r) {
    record(746, r);
    IMC_FIELD(*r, mc_class_name);
    if (r->mc_attrs && r->mc_attr_count)
        imc_trace_mc_attribute_t_array(r->mc_attrs, r->mc_attr_count);
}
void imc_trace_mc_enumerate_rsp_t(const mc_enumerate_rsp_t *r) {
    record(748, r);
    error_part(r->mc_error);
    IMC_FIELD(*r, mc_class_name);
    if (r->mc_rsrc_handles) imc_trace_rsrc_hndl_array(r->mc_rsrc_handles, r->mc_rsrc_handle_count);
}
void imc_trace_mc_query_rsp_t(const mc_query_rsp_t *r) {
    record(749, r);
    error_part(r->mc_error);
    if (r->mc_attrs && r->mc_attr_count)
        imc_trace_mc_attribute_t_array(r->mc_attrs, r->mc_attr_count);
}
void imc_trace_mc_class_query_rsp_t(const mc_class_query_rsp_t *r) {
    record(750, r);
    error_part(r->mc_error);
    IMC_FIELD(*r, mc_class_name);
    if (r->mc_attrs && r->mc_attr_count)
        imc_trace_mc_attribute_t_array(r->mc_attrs, r->mc_attr_count);
}
void imc_trace_mc_qdef_rsrc_class_rsp_t(const mc_qdef_rsrc_class_rsp_t *r) {
    record(751, r);
    error_part(r->mc_error);
    IMC_FIELD(*r, mc_class_name);
    IMC_FIELD(*r, mc_display_name);
    IMC_FIELD(*r, mc_description);
    IMC_FIELD(*r, mc_locator);
    if (r->mc_rsrc_mgrs && r->mc_rsrc_mgr_count)
        imc_trace_mc_rsrc_mgr_t_array(r->mc_rsrc_mgrs, r->mc_rsrc_mgr_count);
}
void imc_trace_mc_qdef_pattr_rsp_t(const mc_qdef_pattr_rsp_t *r) {
    record(752, r);
    error_part(r->mc_error);
    IMC_FIELD(*r, mc_program_name);
    IMC_FIELD(*r, mc_display_name);
    IMC_FIELD(*r, mc_group_name);
    IMC_FIELD(*r, mc_description);
    if (r->mc_variety_list && r->mc_variety_count)
        imc_trace_mc_variety_t_array(r->mc_variety_list, r->mc_variety_count);
}
void imc_trace_mc_qdef_dattr_rsp_t(const mc_qdef_dattr_rsp_t *r) {
    record(753, r);
    error_part(r->mc_error);
    IMC_FIELD(*r, mc_program_name);
    IMC_FIELD(*r, mc_display_name);
    IMC_FIELD(*r, mc_group_name);
    IMC_FIELD(*r, mc_description);
    IMC_FIELD(*r, mc_expression);
    IMC_FIELD(*r, mc_expression_description);
    IMC_FIELD(*r, mc_rearm_expression);
    IMC_FIELD(*r, mc_rearm_description);
    IMC_FIELD(*r, mc_PTX_name);
    if (r->mc_variety_list && r->mc_variety_count)
        imc_trace_mc_variety_t_array(r->mc_variety_list, r->mc_variety_count);
}
void imc_trace_mc_qdef_sd_rsp_t(const mc_qdef_sd_rsp_t *r) {
    record(755, r);
    error_part(r->mc_error);
    if (r->mc_sd_elements && r->mc_element_count)
        imc_trace_mc_sd_element_t_array(r->mc_sd_elements, r->mc_element_count);
    IMC_FIELD(*r, mc_program_name);
    imc_trace_sd_usage(r->mc_usage);
}
void imc_trace_mc_qdef_valid_vals_rsp_t(const mc_qdef_valid_vals_rsp_t *r) {
    record(756, r);
    error_part(r->mc_error);
    if (r->mc_valid_values && r->mc_count)
        imc_trace_mc_valid_value_t_array(r->mc_valid_values, r->mc_count);
    imc_trace_vv_usage(r->mc_usage);
    IMC_FIELD(*r, mc_action_name);
    imc_trace_action_type(r->mc_action_type);
}
void imc_trace_mc_qdef_actions_rsp_t(const mc_qdef_actions_rsp_t *r) {
    record(757, r);
    error_part(r->mc_error);
    if (r->mc_actions && r->mc_action_count)
        imc_trace_mc_action_t_array(r->mc_actions, r->mc_action_count);
}
void imc_trace_mc_rsrc_hndl_rsp_t(const mc_rsrc_hndl_rsp_t *r) {
    record(760, r);
    error_part(r->mc_error);
}
void imc_trace_mc_define_rsrc_rsp_t(const mc_define_rsrc_rsp_t *r) {
    record(761, r);
    error_part(r->mc_error);
    IMC_FIELD(*r, mc_class_name);
}
void imc_trace_mc_undefine_rsrc_rsp_t(const mc_undefine_rsrc_rsp_t *r) {
    record(762, r);
    error_part(r->mc_error);
    IMC_FIELD(*r, mc_class_name);
}
void imc_trace_mc_class_name_rsp_t(const mc_class_name_rsp_t *r) {
    record(763, r);
    error_part(r->mc_error);
    IMC_FIELD(*r, mc_class_name);
}
void imc_trace_mc_set_rsp_t(const mc_set_rsp_t *r) {
    record(765, r);
    error_part(r->mc_error);
    if (r->mc_error_attrs && r->mc_attr_count)
        imc_trace_mc_error_attr_t_array(r->mc_error_attrs, r->mc_attr_count);
}
void imc_trace_mc_class_set_rsp_t(const mc_class_set_rsp_t *r) {
    record(766, r);
    error_part(r->mc_error);
    IMC_FIELD(*r, mc_class_name);
    if (r->mc_error_attrs && r->mc_attr_count)
        imc_trace_mc_error_attr_t_array(r->mc_error_attrs, r->mc_attr_count);
}
void imc_trace_mc_action_rsp_t(const mc_action_rsp_t *r) {
    record(767, r);
    error_part(r->mc_error);
    if (r->mc_data && r->mc_count)
        imc_trace_pv_structured_data_t_ptr_array(r->mc_data, r->mc_count);
}
void imc_trace_mc_class_action_rsp_t(const mc_class_action_rsp_t *r) {
    record(768, r);
    error_part(r->mc_error);
    IMC_FIELD(*r, mc_class_name);
    if (r->mc_data && r->mc_count)
        imc_trace_pv_structured_data_t_ptr_array(r->mc_data, r->mc_count);
}
