/* The client interface library libpv_mc: sessions with hubd, command groups,
 * and the client response records that responses and events are turned into.
 *
 * Every mc_ function returns 0 or an error number n (1 to 41), the message
 * 2610-(600 + n) of catalog "pv_mc.cat", set 1, with the detail in the
 * calling thread's error record. Records handed out by the library are freed
 * with mc_free_response_1, once, by the address the library handed out. */
#ifndef PV_MC_H
#define PV_MC_H

#include <pv/cu.h>

PV_EXTERN_C_BEGIN

/* Handles: (table index << 8) | 8-bit counter; MC_NO_HANDLE is never given. */
typedef pv_uint32_t mc_sess_hndl_t;
/* Same integer type as a session handle, so the compiler does not notice a mix-up. Values can
   coincide as well: the first session and the first group each have index 0 and counter 1, which
   makes both handles 1. */
typedef pv_uint32_t mc_cmdgrp_hndl_t;
/* Index 0xFFFFFF with counter 0. The tables stop at index 0xFFFFFE, whose largest handle is
   0xFFFFFEFF, so a live handle cannot equal this value. */
#define MC_NO_HANDLE 0xFFFFFF00u

/* An option word made of bits. The NONE value is 0, so it stands for no bit at all and cannot be
   tested for with a mask. */
typedef pv_uint32_t mc_session_opts_t;
#define MC_SESSION_OPTS_NONE 0u
#define MC_SESSION_OPTS_LOCAL_SCOPE 1u

/* The values are separate bits and can be combined: ORDERED with STOP_ON_ERROR is 5. */
typedef pv_uint32_t mc_cmd_grp_opts_t;
#define MC_CMD_GRP_OPTS_NONE 0u
#define MC_CMD_GRP_OPTS_ORDERED 1u
#define MC_CMD_GRP_OPTS_NO_INTERLEAVE 2u
#define MC_CMD_GRP_OPTS_STOP_ON_ERROR 4u

/* The error part at the head of every client response record. */
typedef struct mc_errnum {
    pv_int32_t mc_errnum;    /* 0 for success; the rest is then null and 0 */
    pv_char_t *mc_ffdc_id;   /* failure identifier, or null */
    pv_char_t *mc_error_msg; /* the message, or null */
    cu_error_arg_t *mc_args; /* its arguments, or null */
    /* Number of entries in mc_args, 0 on success. */
    pv_uint32_t mc_arg_count;
} mc_errnum_t;

/* Used in both directions: callers pass arrays of these when they define a resource or set
   attributes, and the library returns them in query responses and events. The data type is stored
   beside the value and has to be set along with it. */
typedef struct mc_attribute {
    pv_char_t *mc_at_name; /* null for an attribute named by its id only */
    pv_int32_t mc_at_id;
    pv_data_type_t mc_at_dtype;
    pv_value_t mc_at_value;
} mc_attribute_t;

/* One range of varieties; arrays of these point into the response. */
typedef struct mc_variety {
    pv_uint32_t mc_first_variety;
    pv_uint32_t mc_last_variety;
} mc_variety_t;

/* The lists are read in place in the response, without conversion, so padding in this struct would
   shift the entries after the first. The build stops if the size differs. */
PV_STATIC_ASSERT(sizeof(mc_variety_t) == 8, "a variety range is 8 bytes, as on the wire");

/* The PUBLIC bit is not the same across property words: it is 2 for actions, 1 for errors and 32
   for attributes. Test it with the constant that belongs to the word at hand. */
typedef pv_uint32_t mc_action_props_t;
#define MC_RSRC_ACTION_LONG_RUNNING 1u
#define MC_RSRC_ACTION_PUBLIC 2u
typedef pv_int32_t hub_action_id_t;

/* Element arrays of the definition and change responses. */
typedef struct mc_rsrc_mgr {
    pv_char_ptr_t mc_mgr_name;
    pv_uint32_t mc_first_key;
    pv_uint32_t mc_last_key;
} mc_rsrc_mgr_t;

/* Element of the mc_sd_elements array in mc_qdef_sd_rsp_t. It goes with the response and is not
   freed by itself. */
typedef struct mc_sd_element {
    pv_char_ptr_t mc_element_name;
    pv_char_ptr_t mc_display_name;
    pv_char_ptr_t mc_description;
    pv_data_type_t mc_element_data_type;
    pv_uint32_t mc_element_index;
} mc_sd_element_t;

/* Element of the mc_valid_values array in mc_qdef_valid_vals_rsp_t. It has a data type of its own,
   mc_sd_element_data_type, next to the mc_data_type of the whole response. */
typedef struct mc_valid_value {
    pv_value_t mc_low_value;
    pv_value_t mc_high_value;
    pv_char_ptr_t mc_label;
    pv_uint32_t mc_sd_element_index;
    pv_data_type_t mc_sd_element_data_type;
} mc_valid_value_t;

/* Element of the mc_actions array in mc_qdef_actions_rsp_t. mc_variety_list has mc_variety_count
   entries and lasts no longer than the response that contains it. */
typedef struct mc_action {
    mc_action_props_t mc_properties;
    pv_char_ptr_t mc_action_name;
    pv_char_ptr_t mc_display_name;
    pv_char_ptr_t mc_description;
    pv_char_ptr_t mc_confirm_prompt;
    hub_action_id_t mc_action_id;
    mc_variety_t *mc_variety_list; /* inside the response */
    pv_uint32_t mc_variety_count;
    pv_uint32_t mc_timeout;
    pv_uint32_t mc_permissions;
} mc_action_t;

/* Has its own error part, so the attributes of one response can fail for different reasons, apart
   from the error of the response as a whole. */
typedef struct mc_error_attr {
    mc_errnum_t mc_error; /* why this attribute was not set */
    pv_char_ptr_t mc_at_name;
} mc_error_attr_t;

/* Frees a record, an array of records or an event given out by the library,
 * with everything it owns. 2610-612 for anything else. */
PV_EXPORT int mc_free_response_1(void *response);

/* Where a session connects. The port is carried but not used: the TCP port
 * is that of the "hub" service in the services database. */
typedef pv_uint32_t pv_contact_type_t;
/* Contact types are consecutive numbers, not bits, so compare them with == and do not combine
   them. */
#define PV_CONTACT_IP 0u
#define PV_CONTACT_ENV_VAR 1u /* the host in PV_CONTACT, else the local daemon */
#define PV_CONTACT_LOCAL 2u

typedef struct pv_IP_contact_point {
    pv_int32_t port;
    pv_char_t *name; /* host name or dotted IPv4 address */
} pv_IP_contact_point_t;

/* A union does not record which member was stored; that is why pv_contact_t keeps the type outside
   it. */
typedef union pv_contact_point {
    pv_IP_contact_point_t IP_point;
} pv_contact_point_t;

/* mc_start_session_1 takes an array of these with its length. */
typedef struct pv_contact {
    pv_contact_type_t type;
    pv_contact_point_t point;
} pv_contact_t;

/* Completion callback of mc_send_cmd_grp_1: error number 0, 10 (the session
 * ended) or 11 (it was interrupted), and the caller's token. */
typedef void mc_complete_cb_t(mc_sess_hndl_t session, int errnum, void *token);

/* One enumerate response: the handles point into the response kept with
 * the record (null when there are none). */
typedef struct mc_enumerate_rsp {
    mc_errnum_t mc_error;
    pv_char_t *mc_class_name;
    pv_resource_handle_t *mc_rsrc_handles;
    pv_uint32_t mc_rsrc_handle_count;
} mc_enumerate_rsp_t;

/* A function type, not a pointer type, hence the star in the parameter lists. The other callback
   types here are declared the same way, so a callback can be checked against its typedef. */
typedef void mc_enumerate_cb_t(mc_sess_hndl_t session, mc_enumerate_rsp_t *response, void *token);

/* contacts null or count 0: the local daemon. */
PV_EXPORT int mc_start_session_1(pv_contact_t *contacts, pv_uint32_t count,
                                 mc_session_opts_t options, mc_sess_hndl_t *session);
/* Takes the handle by value, so the caller's variable still holds the old number afterwards; the
   same goes for mc_cancel_cmd_grp_1. */
PV_EXPORT int mc_end_session_1(mc_sess_hndl_t session);

/* The group gets a handle of its own through *group. The _ap_1 and _ac_1 forms take that handle in
   place of the session's. */
PV_EXPORT int mc_start_cmd_grp_1(mc_sess_hndl_t session, mc_cmd_grp_opts_t options,
                                 mc_cmdgrp_hndl_t *group);
PV_EXPORT int mc_cancel_cmd_grp_1(mc_cmdgrp_hndl_t group);
/* The return value and the callback's errnum are separate results, and a caller has to look at
   both. */
PV_EXPORT int mc_send_cmd_grp_1(mc_cmdgrp_hndl_t group, mc_complete_cb_t *callback, void *token);
/* Has neither callback nor token, so the return value is its whole result. */
PV_EXPORT int mc_send_cmd_grp_wait_1(mc_cmdgrp_hndl_t group);

/* Resources of a class that match a selection; either may be null. */
PV_EXPORT int mc_enumerate_resources_bp_1(mc_sess_hndl_t session, mc_enumerate_rsp_t **responses,
                                          pv_uint32_t *count, const pv_char_t *class_name,
                                          const pv_char_t *selection);
/* Same arguments as the _bp_1 form except for the first, which is a group handle. Both handle
   types are plain 32-bit integers, so passing a session here compiles. */
PV_EXPORT int mc_enumerate_resources_ap_1(mc_cmdgrp_hndl_t group, mc_enumerate_rsp_t **responses,
                                          pv_uint32_t *count, const pv_char_t *class_name,
                                          const pv_char_t *selection);
/* The callback form has no count argument: the callback receives a pointer to a record and the
   token, but no array length. */
PV_EXPORT int mc_enumerate_resources_bc_1(mc_sess_hndl_t session, mc_enumerate_cb_t *callback,
                                          void *token, const pv_char_t *class_name,
                                          const pv_char_t *selection);
PV_EXPORT int mc_enumerate_resources_ac_1(mc_cmdgrp_hndl_t group, mc_enumerate_cb_t *callback,
                                          void *token, const pv_char_t *class_name,
                                          const pv_char_t *selection);

/* ---- Dispatch and the session descriptor ---- */
typedef pv_uint32_t mc_dispatch_opts_t;
/* WAIT is 0 and therefore the absence of ASSIGN. Code that reads the options has to test for
   ASSIGN, since a mask with WAIT gives 0 in either case. */
#define MC_DISPATCH_OPTS_WAIT 0u   /* deliver one entry, waiting if need be */
#define MC_DISPATCH_OPTS_ASSIGN 1u /* deliver until the session can deliver nothing */

PV_EXPORT int mc_dispatch_1(mc_sess_hndl_t session, mc_dispatch_opts_t options);
/* The read end of a pipe, readable while a dispatch would find work. */
PV_EXPORT int mc_get_descriptor_1(mc_sess_hndl_t session, pv_int32_t *descriptor);
/* Takes the descriptor together with the session it was obtained from. */
PV_EXPORT int mc_free_descriptor_1(mc_sess_hndl_t session, pv_int32_t descriptor);

/* ---- Identifiers and enumerations of the daemon ---- */
typedef pv_int32_t hub_attribute_id_t;
/* Only 16 bits wide, unlike the other identifiers here, so an array of class ids such as
   mc_class_ids has a stride of 2 bytes. */
typedef pv_uint16_t hub_resource_class_id_t;
typedef pv_int32_t hub_error_id_t;
typedef pv_uint32_t hub_severity_t;
typedef pv_uint32_t hub_variable_type_t;
/* Variable types are consecutive numbers, not bits. */
#define HUB_COUNTER 0u
#define HUB_QUANTITY 1u
#define HUB_STATE 2u
#define HUB_QUANTUM 3u

/* ---- Events ---- */
/* Group id in the high 16 bits, member id in the low; all ones: none. */
typedef pv_uint32_t mc_registration_id_t;

/* Bits a caller may combine when registering. They do not match the event flags below: IMMED_EVAL
   is 2 here and 4 there, and the rearm bit is 4 here and 1 there. */
typedef pv_uint32_t mc_reg_opts_t;
#define MC_REG_OPTS_NONE 0u
#define MC_REG_OPTS_NO_REG 1u
#define MC_REG_OPTS_IMMED_EVAL 2u
#define MC_REG_OPTS_REARM_EVENT 4u
#define MC_REG_OPTS_KEEP_REG 8u

/* Bits found in a delivered event. Several can be set at once, for instance 5 for RE_ARM with
   IMMED_EVAL, so test them with a mask, not with ==. */
typedef pv_uint32_t mc_event_flags_t;
#define MC_EVENT_RE_ARM 1u
#define MC_EVENT_EXPR_FALSE 2u
#define MC_EVENT_IMMED_EVAL 4u
#define MC_EVENT_REFRESH 8u
#define MC_EVENT_MISSING_PATTR 16u
#define MC_EVENT_UNASSIGN 32u

typedef struct mc_timestamp {
    pv_int32_t mc_sec;
    pv_int32_t mc_usec;
} mc_timestamp_t;

/* mc_attrs has mc_attr_count entries and belongs to the event, which is freed as a whole. */
typedef struct mc_event {
    mc_errnum_t mc_error;
    mc_event_flags_t mc_event_flags;
    mc_timestamp_t mc_timestamp;
    pv_resource_handle_t mc_rsrc_hndl;
    mc_attribute_t *mc_attrs;
    pv_uint32_t mc_attr_count;
} mc_event_t;

/* Differs from mc_event_t in naming a class where that one holds a resource handle. The fields
   from there on may lie at other offsets, so the two cannot stand in for each other. */
typedef struct mc_class_event {
    mc_errnum_t mc_error;
    mc_event_flags_t mc_event_flags;
    mc_timestamp_t mc_timestamp;
    pv_char_t *mc_class_name;
    mc_attribute_t *mc_attrs;
    pv_uint32_t mc_attr_count;
} mc_class_event_t;

/* For a registration id of 0x00030005 the group is 3 and the member 5; 0xFFFFFFFF means there is
   no registration. The id is what the mc_unreg_event functions take. */
typedef struct mc_reg_rsp {
    mc_errnum_t mc_error;
    mc_registration_id_t mc_registration_id;
} mc_reg_rsp_t;

/* Same fields as mc_reg_rsp_t but a distinct type, so a registration callback cannot be passed for
   an unregistration one without a compiler complaint. */
typedef struct mc_unreg_rsp {
    mc_errnum_t mc_error;
    mc_registration_id_t mc_registration_id;
} mc_unreg_rsp_t;

/* Event records belong to the callee, who frees them with mc_free_response_1. */
typedef void mc_event_cb_t(mc_sess_hndl_t session, mc_event_t *event, void *token);
typedef void mc_class_event_cb_t(mc_sess_hndl_t session, mc_class_event_t *event, void *token);
/* Receives the answer to the registration itself; the events that follow go to the event callback
   passed in the same call. */
typedef void mc_reg_cb_t(mc_sess_hndl_t session, mc_reg_rsp_t *response, void *token);
typedef void mc_unreg_cb_t(mc_sess_hndl_t session, mc_unreg_rsp_t *response, void *token);

/* The common tail of the four select forms; a change here changes all four prototypes. attr_count
   is the length of attr_names. event_cb and event_token are separate from the callback and token
   that the _bc_1 and _ac_1 forms take for the response. */
#define MC_REG_SELECT_ARGS                                                                 \
    mc_reg_opts_t options, const pv_char_t *rsrc_class_name, const pv_char_t *select_str,  \
        const pv_char_t *const *attr_names, pv_uint32_t attr_count, const pv_char_t *expr, \
        const pv_char_t *rearm_expr, mc_event_cb_t *event_cb, void *event_token
/* As above, but one resource handle takes the place of the class name and the selection string. */
#define MC_REG_HANDLE_ARGS                                                                     \
    mc_reg_opts_t options, pv_resource_handle_t rsrc_hndl, const pv_char_t *const *attr_names, \
        pv_uint32_t attr_count, const pv_char_t *expr, const pv_char_t *rearm_expr,            \
        mc_event_cb_t *event_cb, void *event_token
/* Has a class name but no selection, and its event_cb takes an mc_class_event_t, so an event
   callback of the other two families does not fit. */
#define MC_REG_CLASS_ARGS                                                                        \
    mc_reg_opts_t options, const pv_char_t *rsrc_class_name, const pv_char_t *const *attr_names, \
        pv_uint32_t attr_count, const pv_char_t *expr, const pv_char_t *rearm_expr,              \
        mc_class_event_cb_t *event_cb, void *event_token

PV_EXPORT int mc_reg_event_select_bp_1(mc_sess_hndl_t session, mc_reg_rsp_t **response,
                                       MC_REG_SELECT_ARGS);
PV_EXPORT int mc_reg_event_select_ap_1(mc_cmdgrp_hndl_t group, mc_reg_rsp_t **response,
                                       MC_REG_SELECT_ARGS);
/* Two callback and token pairs in one call: the first for the registration response, the pair at
   the end for events. The tokens are both void pointers, so swapping them compiles. */
PV_EXPORT int mc_reg_event_select_bc_1(mc_sess_hndl_t session, mc_reg_cb_t *callback, void *token,
                                       MC_REG_SELECT_ARGS);
PV_EXPORT int mc_reg_event_select_ac_1(mc_cmdgrp_hndl_t group, mc_reg_cb_t *callback, void *token,
                                       MC_REG_SELECT_ARGS);
PV_EXPORT int mc_reg_event_handle_bp_1(mc_sess_hndl_t session, mc_reg_rsp_t **response,
                                       MC_REG_HANDLE_ARGS);
PV_EXPORT int mc_reg_event_handle_ap_1(mc_cmdgrp_hndl_t group, mc_reg_rsp_t **response,
                                       MC_REG_HANDLE_ARGS);
PV_EXPORT int mc_reg_event_handle_bc_1(mc_sess_hndl_t session, mc_reg_cb_t *callback, void *token,
                                       MC_REG_HANDLE_ARGS);
PV_EXPORT int mc_reg_event_handle_ac_1(mc_cmdgrp_hndl_t group, mc_reg_cb_t *callback, void *token,
                                       MC_REG_HANDLE_ARGS);
/* Answers with the same mc_reg_rsp_t as the resource registrations, which is why mc_reg_cb_t
   serves here too. */
PV_EXPORT int mc_reg_class_event_bp_1(mc_sess_hndl_t session, mc_reg_rsp_t **response,
                                      MC_REG_CLASS_ARGS);
PV_EXPORT int mc_reg_class_event_ap_1(mc_cmdgrp_hndl_t group, mc_reg_rsp_t **response,
                                      MC_REG_CLASS_ARGS);
PV_EXPORT int mc_reg_class_event_bc_1(mc_sess_hndl_t session, mc_reg_cb_t *callback, void *token,
                                      MC_REG_CLASS_ARGS);
PV_EXPORT int mc_reg_class_event_ac_1(mc_cmdgrp_hndl_t group, mc_reg_cb_t *callback, void *token,
                                      MC_REG_CLASS_ARGS);
/* Takes nothing but the id, and is the same call for registrations by selection, by handle and by
   class. */
PV_EXPORT int mc_unreg_event_bp_1(mc_sess_hndl_t session, mc_unreg_rsp_t **response,
                                  mc_registration_id_t registration_id);
PV_EXPORT int mc_unreg_event_ap_1(mc_cmdgrp_hndl_t group, mc_unreg_rsp_t **response,
                                  mc_registration_id_t registration_id);
PV_EXPORT int mc_unreg_event_bc_1(mc_sess_hndl_t session, mc_unreg_cb_t *callback, void *token,
                                  mc_registration_id_t registration_id);
PV_EXPORT int mc_unreg_event_ac_1(mc_cmdgrp_hndl_t group, mc_unreg_cb_t *callback, void *token,
                                  mc_registration_id_t registration_id);

/* ---- The four calling forms of a family F with record R ----
 * mc_F_bp_1(session, R **response[, pv_uint32_t *count], ...)
 * mc_F_ap_1(group,   R **response[, pv_uint32_t *count], ...)
 * mc_F_bc_1(session, callback, token, ...)
 * mc_F_ac_1(group,   callback, token, ...)
 * the count only where the family answers with an array. */
#define MC_FORMS_ARRAY(fam, rec, cbt, ...)                                                    \
    PV_EXPORT int mc_##fam##_bp_1(mc_sess_hndl_t session, rec **response, pv_uint32_t *count, \
                                  __VA_ARGS__);                                               \
    PV_EXPORT int mc_##fam##_ap_1(mc_cmdgrp_hndl_t group, rec **response, pv_uint32_t *count, \
                                  __VA_ARGS__);                                               \
    PV_EXPORT int mc_##fam##_bc_1(mc_sess_hndl_t session, cbt *callback, void *token,         \
                                  __VA_ARGS__);                                               \
    PV_EXPORT int mc_##fam##_ac_1(mc_cmdgrp_hndl_t group, cbt *callback, void *token, __VA_ARGS__)
/* As MC_FORMS_ARRAY but without the count, for families that answer with one record. In both
   macros the last prototype has no semicolon, so the line that uses the macro supplies it. At
   least one argument must follow cbt, because a comma stands before __VA_ARGS__.
   MC_FORMS_ONE(online, ...) declares mc_online_bp_1, mc_online_ap_1, mc_online_bc_1 and
   mc_online_ac_1. */
#define MC_FORMS_ONE(fam, rec, cbt, ...)                                                \
    PV_EXPORT int mc_##fam##_bp_1(mc_sess_hndl_t session, rec **response, __VA_ARGS__); \
    PV_EXPORT int mc_##fam##_ap_1(mc_cmdgrp_hndl_t group, rec **response, __VA_ARGS__); \
    PV_EXPORT int mc_##fam##_bc_1(mc_sess_hndl_t session, cbt *callback, void *token,   \
                                  __VA_ARGS__);                                         \
    PV_EXPORT int mc_##fam##_ac_1(mc_cmdgrp_hndl_t group, cbt *callback, void *token, __VA_ARGS__)

/* ---- Attribute queries ---- */
typedef struct mc_query_rsp {
    /* The error part comes first here as in the other response records, so a pointer to a record
       can also be read as a pointer to mc_errnum_t. Keep it first when adding fields. */
    mc_errnum_t mc_error;
    pv_resource_handle_t mc_rsrc_hndl;
    mc_attribute_t *mc_attrs;
    pv_uint32_t mc_attr_count;
} mc_query_rsp_t;

/* The counterpart of mc_query_rsp_t for attributes of a class: the class name replaces the
   resource handle. */
typedef struct mc_class_query_rsp {
    mc_errnum_t mc_error;
    pv_char_ptr_t mc_class_name;
    mc_attribute_t *mc_attrs;
    pv_uint32_t mc_attr_count;
} mc_class_query_rsp_t;

typedef void mc_query_cb_t(mc_sess_hndl_t session, mc_query_rsp_t *response, void *token);
typedef void mc_class_query_cb_t(mc_sess_hndl_t session, mc_class_query_rsp_t *response,
                                 void *token);

/* A selection can match several resources, so the answer is an array with one count for the
   records; inside each record mc_attr_count gives the number of attributes. attr_count is an
   input, the length of attr_names. */
MC_FORMS_ARRAY(query_p_select, mc_query_rsp_t, mc_query_cb_t, const pv_char_t *rsrc_class_name,
               const pv_char_t *select_str, const pv_char_t *const *attr_names,
               pv_uint32_t attr_count);
MC_FORMS_ARRAY(query_d_select, mc_query_rsp_t, mc_query_cb_t, const pv_char_t *rsrc_class_name,
               const pv_char_t *select_str, const pv_char_t *const *attr_names,
               pv_uint32_t attr_count);
/* Names one resource, so there is one record and no count argument, though the record type is the
   one the select families use. */
MC_FORMS_ONE(query_p_handle, mc_query_rsp_t, mc_query_cb_t, pv_resource_handle_t rsrc_hndl,
             const pv_char_t *const *attr_names, pv_uint32_t attr_count);
MC_FORMS_ONE(query_d_handle, mc_query_rsp_t, mc_query_cb_t, pv_resource_handle_t rsrc_hndl,
             const pv_char_t *const *attr_names, pv_uint32_t attr_count);
/* One class, one record: this family has neither a selection nor a count output. */
MC_FORMS_ONE(class_query_p, mc_class_query_rsp_t, mc_class_query_cb_t,
             const pv_char_t *rsrc_class_name, const pv_char_t *const *attr_names,
             pv_uint32_t attr_count);
MC_FORMS_ONE(class_query_d, mc_class_query_rsp_t, mc_class_query_cb_t,
             const pv_char_t *rsrc_class_name, const pv_char_t *const *attr_names,
             pv_uint32_t attr_count);

/* ---- Definition queries ---- */
typedef pv_uint32_t mc_qdef_opts_t;
#define MC_QDEF_OPTS_NONE 0u
#define MC_QDEF_OPTS_NODSCRP 1u

/* Tells which definition is asked for in mc_qdef_sd and is repeated in the response as mc_usage.
   The values are consecutive numbers, so they cannot be combined. */
typedef pv_uint32_t mc_sd_usage_t;
#define MC_SD_USAGE_PATTR_RSRC_CLASS 0u
#define MC_SD_USAGE_PATTR_RESOURCE 1u
#define MC_SD_USAGE_DATTR_RSRC_CLASS 2u
#define MC_SD_USAGE_DATTR_RESOURCE 3u
#define MC_SD_USAGE_RSRC_ACTION_INPUT 4u
#define MC_SD_USAGE_RSRC_ACTION_RESPONSE 5u
#define MC_SD_USAGE_CLASS_ACTION_INPUT 6u
#define MC_SD_USAGE_CLASS_ACTION_RESPONSE 7u
#define MC_SD_USAGE_ERROR_INPUT 8u
#define MC_SD_USAGE_DEFINE_ARG 9u
#define MC_SD_USAGE_UNDEFINE_ARG 10u
#define MC_SD_USAGE_ONLINE_ARG 11u
#define MC_SD_USAGE_OFFLINE_ARG 12u
#define MC_SD_USAGE_RESET_ARG 13u

/* Equal to the mc_sd_usage_t numbers only from 0 to 4. After that they part, since there are no
   response usages here: CLASS_ACTION_INPUT is 5 here and 6 there, DEFINE_ARG 7 here and 9 there.
   Do not pass one for the other; both are 32-bit integers and the compiler stays silent. */
typedef pv_uint32_t mc_vv_usage_t;
#define MC_VV_USAGE_PATTR_RSRC_CLASS 0u
#define MC_VV_USAGE_PATTR_RESOURCE 1u
#define MC_VV_USAGE_DATTR_RSRC_CLASS 2u
#define MC_VV_USAGE_DATTR_RESOURCE 3u
#define MC_VV_USAGE_RSRC_ACTION_INPUT 4u
#define MC_VV_USAGE_CLASS_ACTION_INPUT 5u
#define MC_VV_USAGE_ERROR_INPUT 6u
#define MC_VV_USAGE_DEFINE_ARG 7u
#define MC_VV_USAGE_UNDEFINE_ARG 8u
#define MC_VV_USAGE_ONLINE_ARG 9u
#define MC_VV_USAGE_OFFLINE_ARG 10u
#define MC_VV_USAGE_RESET_ARG 11u

/* Bits of one word. The values 512 to 4096 have no name here, so code should tolerate bits it does
   not know. */
typedef pv_uint32_t mc_rsrc_class_props_t;
#define MC_RSRC_CLASS_RESERVED 1u
#define MC_RSRC_CLASS_HAS_RSRC_INSTS 2u
#define MC_RSRC_CLASS_HAS_CTRL_INTERFACE 4u
#define MC_RSRC_CLASS_CAN_DEFINE_UNDEFINE 8u
#define MC_RSRC_CLASS_INVOKE_PHASE0 16u
#define MC_RSRC_CLASS_INVOKE_PHASE1 32u
#define MC_RSRC_CLASS_PERFMON_SUPPORTED 64u
#define MC_RSRC_CLASS_HAS_CONSTRAINTS 128u
#define MC_RSRC_CLASS_HUB_ELECTS_COORD 256u
/* The three MTYPE properties are the separate bits 13, 14 and 15, not a small number stored in a
   field. */
#define MC_RSRC_CLASS_MTYPE_SUBDIVIDED 8192u
#define MC_RSRC_CLASS_MTYPE_CENTRALIZED 16384u
#define MC_RSRC_CLASS_MTYPE_GLOBALIZED 32768u

/* Bits of one word. The three FOR_DEFINE properties are separate bits as well, so each needs its
   own test. */
typedef pv_uint32_t mc_pattr_props_t;
#define MC_RSRC_PATTR_READ_ONLY 1u
#define MC_RSRC_PATTR_REQD_FOR_DEFINE 2u
#define MC_RSRC_PATTR_INVAL_FOR_DEFINE 4u
#define MC_RSRC_PATTR_OPTION_FOR_DEFINE 8u
#define MC_RSRC_PATTR_SELECTABLE 16u
#define MC_RSRC_PATTR_PUBLIC 32u
typedef pv_uint32_t mc_dattr_props_t;
/* Has the same value as MC_RSRC_PATTR_PUBLIC, so this one test works alike on both attribute
   property words. */
#define MC_RSRC_DATTR_PUBLIC 32u

typedef pv_uint32_t mc_action_type_t;
#define MC_ACTION_TYPE_RESOURCE 0u
#define MC_ACTION_TYPE_CLASS 1u

typedef struct mc_qdef_rsrc_class_rsp {
    mc_errnum_t mc_error;
    mc_rsrc_class_props_t mc_properties;
    pv_char_ptr_t mc_class_name;
    hub_resource_class_id_t mc_class_id;
    pv_char_ptr_t mc_display_name;
    pv_char_ptr_t mc_description;
    pv_char_ptr_t mc_locator;
    /* This count and the six after it have no array in this record; the definitions they refer to
       are fetched with the other qdef families. mc_rsrc_mgr_count alone is the length of an array
       here. */
    pv_uint32_t mc_class_pattr_count;
    pv_uint32_t mc_class_dattr_count;
    pv_uint32_t mc_pattr_count;
    pv_uint32_t mc_dattr_count;
    pv_uint32_t mc_action_count;
    pv_uint32_t mc_class_action_count;
    pv_uint32_t mc_error_count;
    mc_rsrc_mgr_t *mc_rsrc_mgrs;
    pv_uint32_t mc_rsrc_mgr_count;
} mc_qdef_rsrc_class_rsp_t;

/* mc_variety_list has mc_variety_count entries and, like the strings, goes with the record when
   that is freed. */
typedef struct mc_qdef_pattr_rsp {
    mc_errnum_t mc_error;
    mc_pattr_props_t mc_properties;
    pv_char_ptr_t mc_program_name;
    pv_char_ptr_t mc_display_name;
    pv_char_ptr_t mc_group_name;
    pv_char_ptr_t mc_description;
    hub_attribute_id_t mc_attribute_id;
    pv_uint32_t mc_group_id;
    pv_data_type_t mc_data_type;
    mc_variety_t *mc_variety_list;
    pv_uint32_t mc_variety_count;
    pv_value_t mc_default_value;
} mc_qdef_pattr_rsp_t;

/* Starts with the same kinds of fields as mc_qdef_pattr_rsp_t up to mc_data_type, but
   mc_variable_type then moves the rest, so a pointer to one must not be used as the other. */
typedef struct mc_qdef_dattr_rsp {
    mc_errnum_t mc_error;
    mc_dattr_props_t mc_properties;
    pv_char_ptr_t mc_program_name;
    pv_char_ptr_t mc_display_name;
    pv_char_ptr_t mc_group_name;
    pv_char_ptr_t mc_description;
    hub_attribute_id_t mc_attribute_id;
    pv_uint32_t mc_group_id;
    pv_data_type_t mc_data_type;
    hub_variable_type_t mc_variable_type;
    mc_variety_t *mc_variety_list;
    pv_uint32_t mc_variety_count;
    /* The initial, minimum and maximum values are three separate pv_value_t fields, with the
       single mc_data_type above for the record. */
    pv_value_t mc_init_value;
    pv_value_t mc_min_value;
    pv_value_t mc_max_value;
    pv_char_ptr_t mc_expression;
    pv_char_ptr_t mc_expression_description;
    pv_char_ptr_t mc_rearm_expression;
    pv_char_ptr_t mc_rearm_description;
    pv_char_ptr_t mc_PTX_name;
} mc_qdef_dattr_rsp_t;

/* One definition with its elements. A query returns an array of these records, so there are two
   lengths: the count output for the records and mc_element_count inside each. */
typedef struct mc_qdef_sd_rsp {
    mc_errnum_t mc_error;
    mc_sd_element_t *mc_sd_elements;
    pv_uint32_t mc_element_count;
    pv_uint32_t mc_id;
    pv_char_ptr_t mc_program_name;
    mc_sd_usage_t mc_usage;
} mc_qdef_sd_rsp_t;

/* mc_count is the length of mc_valid_values. mc_usage here is numbered by mc_vv_usage_t, not by
   the mc_sd_usage_t used in mc_qdef_sd_rsp_t. */
typedef struct mc_qdef_valid_vals_rsp {
    mc_errnum_t mc_error;
    mc_valid_value_t *mc_valid_values;
    pv_uint32_t mc_count;
    pv_uint32_t mc_id;
    mc_vv_usage_t mc_usage;
    pv_data_type_t mc_data_type;
    pv_char_ptr_t mc_action_name;
    mc_action_type_t mc_action_type;
} mc_qdef_valid_vals_rsp_t;

/* The actions are one level down: loop over the records first, then over mc_action_count entries
   in each. */
typedef struct mc_qdef_actions_rsp {
    mc_errnum_t mc_error;
    mc_action_t *mc_actions;
    pv_uint32_t mc_action_count;
    hub_resource_class_id_t mc_class_id;
} mc_qdef_actions_rsp_t;

/* The definition callbacks differ in the record they take, so each family accepts just its own
   callback type. */
typedef void mc_qdef_rsrc_class_cb_t(mc_sess_hndl_t, mc_qdef_rsrc_class_rsp_t *, void *);
typedef void mc_qdef_pattr_cb_t(mc_sess_hndl_t, mc_qdef_pattr_rsp_t *, void *);
typedef void mc_qdef_dattr_cb_t(mc_sess_hndl_t, mc_qdef_dattr_rsp_t *, void *);
typedef void mc_qdef_sd_cb_t(mc_sess_hndl_t, mc_qdef_sd_rsp_t *, void *);
typedef void mc_qdef_valid_vals_cb_t(mc_sess_hndl_t, mc_qdef_valid_vals_rsp_t *, void *);
typedef void mc_qdef_actions_cb_t(mc_sess_hndl_t, mc_qdef_actions_rsp_t *, void *);

MC_FORMS_ARRAY(qdef_resource_class, mc_qdef_rsrc_class_rsp_t, mc_qdef_rsrc_class_cb_t,
               mc_qdef_opts_t options, const pv_char_t *rsrc_class_name);
/* Two counts with different directions: count is written with the number of records, attr_count is
   read as the length of attr_names. */
MC_FORMS_ARRAY(qdef_p_attribute, mc_qdef_pattr_rsp_t, mc_qdef_pattr_cb_t, mc_qdef_opts_t options,
               const pv_char_t *rsrc_class_name, pv_uint32_t qry_class_attrs,
               const pv_char_t *const *attr_names, pv_uint32_t attr_count);
MC_FORMS_ARRAY(qdef_d_attribute, mc_qdef_dattr_rsp_t, mc_qdef_dattr_cb_t, mc_qdef_opts_t options,
               const pv_char_t *rsrc_class_name, pv_uint32_t qry_class_attrs,
               const pv_char_t *const *attr_names, pv_uint32_t attr_count);
MC_FORMS_ARRAY(qdef_sd, mc_qdef_sd_rsp_t, mc_qdef_sd_cb_t, mc_qdef_opts_t options,
               const pv_char_t *rsrc_class_name, mc_sd_usage_t sd_use,
               const pv_char_t *const *attr_names, pv_uint32_t attr_count);
/* vv_use takes an MC_VV_USAGE value; the family above takes an MC_SD_USAGE value in the same
   position. */
MC_FORMS_ARRAY(qdef_valid_values, mc_qdef_valid_vals_rsp_t, mc_qdef_valid_vals_cb_t,
               mc_qdef_opts_t options, const pv_char_t *rsrc_class_name, mc_vv_usage_t vv_use,
               const pv_char_t *const *attr_names, pv_uint32_t attr_count);
/* Has the same argument types as the two attribute families, but the list holds action names. */
MC_FORMS_ARRAY(qdef_actions, mc_qdef_actions_rsp_t, mc_qdef_actions_cb_t, mc_qdef_opts_t options,
               const pv_char_t *rsrc_class_name, pv_uint32_t qry_class_actions,
               const pv_char_t *const *action_names, pv_uint32_t action_count);

/* ---- Validating, defining and removing resources ---- */
typedef struct mc_rsrc_hndl_rsp {
    mc_errnum_t mc_error;
    pv_resource_handle_t mc_rsrc_hndl;
} mc_rsrc_hndl_rsp_t;

/* Carries the class name as well as the handle, unlike mc_rsrc_hndl_rsp_t, so the two are not
   interchangeable. */
typedef struct mc_define_rsrc_rsp {
    mc_errnum_t mc_error;
    pv_char_t *mc_class_name;
    pv_resource_handle_t mc_rsrc_hndl;
} mc_define_rsrc_rsp_t;

typedef struct mc_undefine_rsrc_rsp {
    mc_errnum_t mc_error;
    pv_char_t *mc_class_name;
    pv_resource_handle_t mc_rsrc_hndl;
} mc_undefine_rsrc_rsp_t;

/* The smallest record with a name: error part and class name, used by refresh_config. */
typedef struct mc_class_name_rsp {
    mc_errnum_t mc_error;
    pv_char_t *mc_class_name;
} mc_class_name_rsp_t;

/* The response type of this callback is shared by several families below, which define their
   callback types as aliases of it. */
typedef void mc_val_rsrc_hndl_cb_t(mc_sess_hndl_t, mc_rsrc_hndl_rsp_t *, void *);
typedef void mc_def_rsrc_cb_t(mc_sess_hndl_t, mc_define_rsrc_rsp_t *, void *);
typedef void mc_undef_rsrc_cb_t(mc_sess_hndl_t, mc_undefine_rsrc_rsp_t *, void *);
typedef void mc_refresh_cfg_cb_t(mc_sess_hndl_t, mc_class_name_rsp_t *, void *);

/* count_of_handles is the length of the input array. The answer has its own count, and each record
   repeats a handle, which lets the caller pair results with requests. */
MC_FORMS_ARRAY(validate_rsrc_hndl, mc_rsrc_hndl_rsp_t, mc_val_rsrc_hndl_cb_t,
               const pv_resource_handle_t *rsrc_hndls, pv_uint32_t count_of_handles);
/* attr_count belongs to attrs; data is a separate argument with no count. Both pointers are to
   const, so the call does not change the caller's attributes through them. */
MC_FORMS_ONE(define_resource, mc_define_rsrc_rsp_t, mc_def_rsrc_cb_t,
             const pv_char_t *rsrc_class_name, const mc_attribute_t *attrs, pv_uint32_t attr_count,
             const pv_structured_data_t *data);
MC_FORMS_ONE(undefine_resource, mc_undefine_rsrc_rsp_t, mc_undef_rsrc_cb_t,
             pv_resource_handle_t rsrc_hndl, const pv_structured_data_t *data);
MC_FORMS_ARRAY(refresh_config, mc_class_name_rsp_t, mc_refresh_cfg_cb_t,
               const pv_char_t *rsrc_class_name);

/* ---- Setting attributes and invoking actions ---- */
typedef struct mc_set_rsp {
    mc_errnum_t mc_error;
    pv_resource_handle_t mc_rsrc_hndl;
    /* Lists attributes that were not set, each with its reason. mc_attr_count is therefore the
       number of failures listed, not the number of attributes in the request. */
    mc_error_attr_t *mc_error_attrs;
    pv_uint32_t mc_attr_count;
} mc_set_rsp_t;

/* As mc_set_rsp_t, with the class name in place of the resource handle. */
typedef struct mc_class_set_rsp {
    mc_errnum_t mc_error;
    pv_char_t *mc_class_name;
    mc_error_attr_t *mc_error_attrs;
    pv_uint32_t mc_attr_count;
} mc_class_set_rsp_t;

typedef struct mc_action_rsp {
    mc_errnum_t mc_error;
    pv_resource_handle_t mc_rsrc_hndl;
    /* An array of mc_count pointers, so an item is reached as mc_data[i] and then followed once
       more. */
    pv_structured_data_t **mc_data;
    pv_uint32_t mc_count;
} mc_action_rsp_t;

typedef struct mc_class_action_rsp {
    mc_errnum_t mc_error;
    pv_char_t *mc_class_name;
    pv_structured_data_t **mc_data;
    pv_uint32_t mc_count;
} mc_class_action_rsp_t;

typedef void mc_set_cb_t(mc_sess_hndl_t, mc_set_rsp_t *, void *);
typedef void mc_class_set_cb_t(mc_sess_hndl_t, mc_class_set_rsp_t *, void *);
typedef void mc_action_cb_t(mc_sess_hndl_t, mc_action_rsp_t *, void *);
typedef void mc_class_action_cb_t(mc_sess_hndl_t, mc_class_action_rsp_t *, void *);
/* Aliases of one function type, so a single callback can serve validation, online and offline
   requests. */
typedef mc_val_rsrc_hndl_cb_t mc_online_cb_t;
typedef mc_val_rsrc_hndl_cb_t mc_offline_cb_t;

/* A selection gives a record per answer, so failures are found by looking at mc_error and
   mc_error_attrs in each record, not in the first alone. */
MC_FORMS_ARRAY(set_select, mc_set_rsp_t, mc_set_cb_t, const pv_char_t *rsrc_class_name,
               const pv_char_t *select_str, const mc_attribute_t *attrs, pv_uint32_t attr_count);
MC_FORMS_ONE(set_handle, mc_set_rsp_t, mc_set_cb_t, pv_resource_handle_t rsrc_hndl,
             const mc_attribute_t *attrs, pv_uint32_t attr_count);
MC_FORMS_ONE(class_set, mc_class_set_rsp_t, mc_class_set_cb_t, const pv_char_t *rsrc_class_name,
             const mc_attribute_t *attrs, pv_uint32_t attr_count);
/* Answers with an array although it names one resource, and each record has its own list of data.
   The output count is for records; mc_count inside a record is for data items. */
MC_FORMS_ARRAY(invoke_action, mc_action_rsp_t, mc_action_cb_t, pv_resource_handle_t rsrc_hndl,
               const pv_char_t *action_name, const pv_structured_data_t *data);
MC_FORMS_ARRAY(invoke_class_action, mc_class_action_rsp_t, mc_class_action_cb_t,
               const pv_char_t *rsrc_class_name, const pv_char_t *action_name,
               const pv_structured_data_t *data);
/* node_number has no counterpart in offline, so the two families need different calls although
   they share the record type. */
MC_FORMS_ONE(online, mc_rsrc_hndl_rsp_t, mc_online_cb_t, pv_resource_handle_t rsrc_hndl,
             pv_uint32_t node_number, const pv_structured_data_t *data);
MC_FORMS_ONE(offline, mc_rsrc_hndl_rsp_t, mc_offline_cb_t, pv_resource_handle_t rsrc_hndl,
             const pv_structured_data_t *data);

/* ---- Commands the system does not support: every form returns 33 ---- */
typedef pv_uint32_t mc_integrity_check_opts_t;
/* These options and types only complete the declarations of the families below. Their error number
   33 corresponds to message 2610-633. */
#define MC_CHK_OPTS_NONE 0u
#define MC_CHK_OPTS_FIX 1u
typedef pv_uint32_t hub_integrity_check_type_t;
#define HUB_QUICK_INTEGRITY_CHECK 0u
#define HUB_THOROUGH_INTEGRITY_CHECK 1u
typedef pv_uint32_t mc_check_flags_t;
#define MC_CHECK_FIXED 1u
typedef pv_uint32_t mc_error_props_t;
#define MC_RSRC_ERROR_PUBLIC 1u
typedef pv_uint32_t hub_constraint_type_t;
typedef pv_uint32_t hub_equivalency_policy_t;
typedef pv_uint32_t hub_equivalency_modifiers_t;
typedef pv_uint32_t hub_log_entry_type_t;

/* Element of mc_sbs_fields. The serial number is a signed 8-bit field, so values above 127 do not
   fit. */
typedef struct mc_sbs_field {
    pv_char_ptr_t mc_field_name;
    pv_char_ptr_t mc_display_name;
    pv_char_ptr_t mc_description;
    pv_sbs_field_data_type_t mc_field_data_type;
    pv_value_t mc_min_value;
    pv_value_t mc_max_value;
    pv_int8_t mc_SBS_serial_number;
} mc_sbs_field_t;

typedef struct mc_qdef_sbs_rsp {
    mc_errnum_t mc_error;
    mc_sbs_field_t *mc_sbs_fields;
    pv_uint32_t mc_field_count;
    hub_attribute_id_t mc_attribute_id;
} mc_qdef_sbs_rsp_t;

typedef struct mc_error_injection {
    mc_error_props_t mc_properties;
    pv_char_ptr_t mc_error_name;
    pv_char_ptr_t mc_display_name;
    pv_char_ptr_t mc_description;
    hub_error_id_t mc_error_id;
    mc_variety_t *mc_variety_list;
    pv_uint32_t mc_variety_count;
    pv_uint32_t mc_permissions;
} mc_error_injection_t;

typedef struct mc_qdef_err_inject_rsp {
    mc_errnum_t mc_error;
    /* Array of mc_error_injection_count entries, whose type is declared just above and has the
       same name as this field. */
    mc_error_injection_t *mc_error_injection;
    pv_uint32_t mc_error_injection_count;
    hub_resource_class_id_t mc_class_id;
} mc_qdef_err_inject_rsp_t;

typedef struct mc_qdef_rsrc_deps_rsp {
    mc_errnum_t mc_error;
    /* Ids that go with the single mc_class_id below; mc_id_count is the length of this array and
       does not include that one. */
    hub_resource_class_id_t *mc_class_ids;
    pv_uint32_t mc_id_count;
    hub_resource_class_id_t mc_class_id;
} mc_qdef_rsrc_deps_rsp_t;

typedef struct mc_integrity_chk_rsp {
    mc_errnum_t mc_error;
    pv_char_ptr_t mc_class_name;
    mc_check_flags_t mc_check_flags;
    hub_severity_t mc_check_severity;
} mc_integrity_chk_rsp_t;

typedef struct hub_constraint {
    pv_int32_t constraint_id;
    pv_resource_handle_t constraint_handle;
    hub_constraint_type_t type;
    pv_resource_handle_t cur_resource;
    hub_equivalency_policy_t equ_policy;
    hub_equivalency_modifiers_t equ_modifiers;
    pv_uint32_t sup_rsrc_count;
    /* Declared with one entry but used as a list of variable length. Room for n entries is the
       offset of this field plus n times the size of a handle, so sizeof the struct is enough for
       one. */
    pv_resource_handle_t sup_rsrc_list[1]; /* sup_rsrc_count entries */
} hub_constraint_t;

typedef struct hub_constraint_alternate_resource {
    pv_int32_t constraint_id;
    pv_resource_handle_t affected_resource;
    pv_resource_handle_t replacement_resource;
} hub_constraint_alternate_resource_t;

typedef struct mc_constraint_rsp {
    mc_errnum_t mc_error;
    pv_resource_handle_t mc_rsrc_hndl;
    hub_constraint_t *mc_constraints;
    pv_uint32_t mc_constraint_count;
} mc_constraint_rsp_t;

typedef struct mc_control_log_entry {
    /* The entry's own error part, separate from the mc_error of the response that holds the log. */
    mc_errnum_t mc_log_error;
    hub_log_entry_type_t mc_log_entry_type;
    pv_int32_t mc_log_timestamp;
} mc_control_log_entry_t;

typedef struct mc_control_log_rsp {
    mc_errnum_t mc_error;
    pv_resource_handle_t mc_rsrc_hndl;
    mc_control_log_entry_t *mc_log;
    pv_uint32_t mc_entry_count;
} mc_control_log_rsp_t;

typedef void mc_qdef_sbs_cb_t(mc_sess_hndl_t, mc_qdef_sbs_rsp_t *, void *);
typedef void mc_qdef_err_inject_cb_t(mc_sess_hndl_t, mc_qdef_err_inject_rsp_t *, void *);
typedef void mc_qdef_rsrc_deps_cb_t(mc_sess_hndl_t, mc_qdef_rsrc_deps_rsp_t *, void *);
typedef void mc_integrity_chk_cb_t(mc_sess_hndl_t, mc_integrity_chk_rsp_t *, void *);
typedef void mc_enum_constraints_cb_t(mc_sess_hndl_t, mc_constraint_rsp_t *, void *);
typedef void mc_get_control_log_cb_t(mc_sess_hndl_t, mc_control_log_rsp_t *, void *);
/* The aliases here share the type of the validation callback, so they document the purpose without
   adding a type check between the families. */
typedef mc_val_rsrc_hndl_cb_t mc_define_constraint_cb_t;
typedef mc_val_rsrc_hndl_cb_t mc_undefine_constraint_cb_t;
typedef mc_val_rsrc_hndl_cb_t mc_reset_cb_t;
typedef mc_val_rsrc_hndl_cb_t mc_advisory_cb_t;
typedef mc_val_rsrc_hndl_cb_t mc_inject_error_cb_t;

MC_FORMS_ARRAY(qdef_sbs, mc_qdef_sbs_rsp_t, mc_qdef_sbs_cb_t, mc_qdef_opts_t options,
               const pv_char_t *rsrc_class_name, pv_uint32_t selector,
               const pv_char_t *const *attr_names, pv_uint32_t attr_count);
MC_FORMS_ARRAY(qdef_err_inject, mc_qdef_err_inject_rsp_t, mc_qdef_err_inject_cb_t,
               mc_qdef_opts_t options, const pv_char_t *rsrc_class_name);
MC_FORMS_ARRAY(qdef_dependencies, mc_qdef_rsrc_deps_rsp_t, mc_qdef_rsrc_deps_cb_t,
               const pv_char_t *rsrc_class_name);
MC_FORMS_ARRAY(do_integrity_check, mc_integrity_chk_rsp_t, mc_integrity_chk_cb_t,
               mc_integrity_check_opts_t options, hub_integrity_check_type_t check_type,
               const pv_char_t *rsrc_class_name);
MC_FORMS_ONE(enum_constraints, mc_constraint_rsp_t, mc_enum_constraints_cb_t,
             pv_resource_handle_t rsrc_hndl);
/* Takes a complete hub_constraint_t, whose supporting resources follow in its trailing list, while
   removal below needs nothing but the constraint's id. */
MC_FORMS_ONE(define_constraint, mc_rsrc_hndl_rsp_t, mc_define_constraint_cb_t,
             pv_resource_handle_t rsrc_hndl, const hub_constraint_t *constraint);
MC_FORMS_ONE(undefine_constraint, mc_rsrc_hndl_rsp_t, mc_undefine_constraint_cb_t,
             pv_resource_handle_t rsrc_hndl, pv_int32_t constraint_id);
MC_FORMS_ONE(reset, mc_rsrc_hndl_rsp_t, mc_reset_cb_t, pv_resource_handle_t rsrc_hndl,
             const pv_structured_data_t *data);
/* alternates is an array of alternate_count fixed-size entries, unlike hub_constraint_t with its
   trailing list. */
MC_FORMS_ONE(constraint_advisory, mc_rsrc_hndl_rsp_t, mc_advisory_cb_t,
             pv_resource_handle_t rsrc_hndl, const hub_constraint_alternate_resource_t *alternates,
             pv_uint32_t alternate_count);
MC_FORMS_ONE(get_control_log, mc_control_log_rsp_t, mc_get_control_log_cb_t,
             pv_resource_handle_t rsrc_hndl);
MC_FORMS_ONE(inject_error, mc_rsrc_hndl_rsp_t, mc_inject_error_cb_t, pv_resource_handle_t rsrc_hndl,
             const pv_char_t *error_name, const pv_structured_data_t *data);

PV_EXTERN_C_END

#endif
