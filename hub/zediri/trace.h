// The library's trace component "_MCA": its twelve categories and the level
// tests that every writer makes before it gathers anything.
#ifndef PV_MC_TRACE_H
#define PV_MC_TRACE_H

#include <pv/mc.h>
#include <pv/tr.h>

#define IMC_TRACE_COMPONENT "_MCA"

enum imc_trace_category {
    IMC_TR_ERRORS = 0,
    IMC_TR_INFO = 1,
    IMC_TR_API = 2,
    IMC_TR_CALLBACKS = 3,
    IMC_TR_RESPONSES = 4,
    IMC_TR_RSPPTRS = 5,
    IMC_TR_PROTOCOL = 6,
    IMC_TR_APITOPROTO = 7,
    IMC_TR_PROTOTORSP = 8,
    IMC_TR_COMMPATH = 9,
    IMC_TR_THREAD = 10,
    IMC_TR_THREADCTRL = 11,
    IMC_TR_CATEGORY_COUNT = 12
};

// Written by the trace facility at registration and whenever the trace
// specification changes; read without a lock.
extern tr_detail_level_t imc_trace_detail_levels[IMC_TR_CATEGORY_COUNT];
extern const tr_category_description_t imc_trace_categories[IMC_TR_CATEGORY_COUNT];

void imc_trace_register_component();
// Registers the component once per process (the first session start).
void imc_trace_register_once();

inline unsigned imc_tr_level(int category) {
    return __atomic_load_n(&imc_trace_detail_levels[category], __ATOMIC_RELAXED);
}
inline bool imc_tr_any(int category) { return imc_tr_level(category) != 0; }
// "API", "Callbacks": only the exact levels 1, 4 and 8 write.
inline bool imc_tr_exact_148(int category) {
    unsigned l = imc_tr_level(category);
    return l == 1 || l == 4 || l == 8;
}

// Entry and exit records of an exported function whose first id is n.
void imc_trace_api_entry(pv_uint32_t n, const void *arg, int arg_len);
void imc_trace_api_exit(pv_uint32_t n, int result);

// Exit of a form: the result and, in a blocking pointer form that
// succeeded, the record address (and count) it stored; never what a failed
// call did not write.
struct imc_rsp_desc_t;
void imc_trace_form_exit(pv_uint32_t n, int result, const imc_rsp_desc_t *desc, bool blocking);

// The records of the formatters go through this; tests may replace it.
extern int (*imc_tr_data)(const char *component, pv_uint32_t id, int count, ...);

// Argument formatters ("API" at level 8).
void imc_trace_contact_array(const pv_contact_t *contacts, pv_uint32_t count);
void imc_trace_session_option(pv_uint32_t option);
void imc_trace_dispatch_option(pv_uint32_t option);
void imc_trace_cmd_grp_options(pv_uint32_t options);
void imc_trace_reg_options(pv_uint32_t options);
void imc_trace_qdef_options(pv_uint32_t options);
void imc_trace_integrity_check_options(pv_uint32_t options);
void imc_trace_integrity_check_type(pv_uint32_t type);
void imc_trace_sd_usage(pv_uint32_t usage);
void imc_trace_vv_usage(pv_uint32_t usage);
void imc_trace_action_type(pv_uint32_t type);
void imc_trace_action_props(pv_uint32_t props);
void imc_trace_class(const pv_char_t *class_name);
void imc_trace_selection(const pv_char_t *class_name, const pv_char_t *selection);
void imc_trace_reg_expr(const pv_char_t *expr, const pv_char_t *rearm_expr);
void imc_trace_action(const pv_char_t *action_name);
void imc_trace_misc_string(const char *label, const pv_char_t *text);
void imc_trace_return_attrs(const pv_char_t *const *names, pv_uint32_t count);
void imc_trace_attr_names(const pv_char_t *const *names, pv_uint32_t count);
void imc_trace_names(const pv_char_t *const *names, pv_uint32_t count);
void imc_trace_rsrc_hndl_array(const pv_resource_handle_t *handles, pv_uint32_t count);
void imc_trace_mc_attribute_t_array(const mc_attribute_t *attrs, pv_uint32_t count);
void imc_trace_pv_structured_data_t(const pv_structured_data_t *sd);
void imc_trace_pv_structured_data_t_ptr_array(pv_structured_data_t *const *sds, pv_uint32_t count);

// Response formatters ("Responses").
void imc_trace_mc_errnum_t_strings(const mc_errnum_t *e);
void imc_trace_mc_reg_rsp_t(const mc_reg_rsp_t *r);
void imc_trace_mc_unreg_rsp_t(const mc_unreg_rsp_t *r);
void imc_trace_mc_event_t(const mc_event_t *r);
void imc_trace_mc_class_event_t(const mc_class_event_t *r);
void imc_trace_mc_enumerate_rsp_t(const mc_enumerate_rsp_t *r);
void imc_trace_mc_query_rsp_t(const mc_query_rsp_t *r);
void imc_trace_mc_class_query_rsp_t(const mc_class_query_rsp_t *r);
void imc_trace_mc_qdef_rsrc_class_rsp_t(const mc_qdef_rsrc_class_rsp_t *r);
void imc_trace_mc_qdef_pattr_rsp_t(const mc_qdef_pattr_rsp_t *r);
void imc_trace_mc_qdef_dattr_rsp_t(const mc_qdef_dattr_rsp_t *r);
void imc_trace_mc_qdef_sd_rsp_t(const mc_qdef_sd_rsp_t *r);
void imc_trace_mc_qdef_valid_vals_rsp_t(const mc_qdef_valid_vals_rsp_t *r);
void imc_trace_mc_qdef_actions_rsp_t(const mc_qdef_actions_rsp_t *r);
void imc_trace_mc_rsrc_hndl_rsp_t(const mc_rsrc_hndl_rsp_t *r);
void imc_trace_mc_define_rsrc_rsp_t(const mc_define_rsrc_rsp_t *r);
void imc_trace_mc_undefine_rsrc_rsp_t(const mc_undefine_rsrc_rsp_t *r);
void imc_trace_mc_class_name_rsp_t(const mc_class_name_rsp_t *r);
void imc_trace_mc_set_rsp_t(const mc_set_rsp_t *r);
void imc_trace_mc_class_set_rsp_t(const mc_class_set_rsp_t *r);
void imc_trace_mc_action_rsp_t(const mc_action_rsp_t *r);
void imc_trace_mc_class_action_rsp_t(const mc_class_action_rsp_t *r);
void imc_trace_mc_rsrc_mgr_t_array(const mc_rsrc_mgr_t *a, pv_uint32_t count);
void imc_trace_mc_sd_element_t_array(const mc_sd_element_t *a, pv_uint32_t count);
void imc_trace_mc_valid_value_t_array(const mc_valid_value_t *a, pv_uint32_t count);
void imc_trace_mc_action_t_array(const mc_action_t *a, pv_uint32_t count);
void imc_trace_mc_variety_t_array(const mc_variety_t *a, pv_uint32_t count);
void imc_trace_mc_error_attr_t_array(const mc_error_attr_t *a, pv_uint32_t count);

#endif
