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
typedef pv_uint32_t mc_cmdgrp_hndl_t;
#define MC_NO_HANDLE 0xFFFFFF00u

typedef pv_uint32_t mc_session_opts_t;
#define MC_SESSION_OPTS_NONE 0u
#define MC_SESSION_OPTS_LOCAL_SCOPE 1u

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
    pv_uint32_t mc_arg_count;
} mc_errnum_t;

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

PV_STATIC_ASSERT(sizeof(mc_variety_t) == 8, "a variety range is 8 bytes, as on the wire");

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

typedef struct mc_sd_element {
    pv_char_ptr_t mc_element_name;
    pv_char_ptr_t mc_display_name;
    pv_char_ptr_t mc_description;
    pv_data_type_t mc_element_data_type;
    pv_uint32_t mc_element_index;
} mc_sd_element_t;

typedef struct mc_valid_value {
    pv_value_t mc_low_value;
    pv_value_t mc_high_value;
    pv_char_ptr_t mc_label;
    pv_uint32_t mc_sd_element_index;
    pv_data_type_t mc_sd_element_data_type;
} mc_valid_value_t;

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
#define PV_CONTACT_IP 0u
#define PV_CONTACT_ENV_VAR 1u /* the host in PV_CONTACT, else the local daemon */
#define PV_CONTACT_LOCAL 2u

typedef struct pv_IP_contact_point {
    pv_int32_t port;
    pv_char_t *name; /* host name or dotted IPv4 address */
} pv_IP_contact_point_t;

typedef union pv_contact_point {
    pv_IP_contact_point_t IP_point;
} pv_contact_point_t;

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

typedef void mc_enumerate_cb_t(mc_sess_hndl_t session, mc_enumerate_rsp_t *response, void *token);

/* contacts null or count 0: the local daemon. */
PV_EXPORT int mc_start_session_1(pv_contact_t *contacts, pv_uint32_t count,
                                 mc_session_opts_t options, mc_sess_hndl_t *session);
PV_EXPORT int mc_end_session_1(mc_sess_hndl_t session);

PV_EXPORT int mc_start_cmd_grp_1(mc_sess_hndl_t session, mc_cmd_grp_opts_t options,
                                 mc_cmdgrp_hndl_t *group);
PV_EXPORT int mc_cancel_cmd_grp_1(mc_cmdgrp_hndl_t group);
PV_EXPORT int mc_send_cmd_grp_1(mc_cmdgrp_hndl_t group, mc_complete_cb_t *callback, void *token);
PV_EXPORT int mc_send_cmd_grp_wait_1(mc_cmdgrp_hndl_t group);

/* Resources of a class that match a selection; either may be null. */
PV_EXPORT int mc_enumerate_resources_bp_1(mc_sess_hndl_t session, mc_enumerate_rsp_t **responses,
                                          pv_uint32_t *count, const pv_char_t *class_name,
                                          const pv_char_t *selection);
PV_EXPORT int mc_enumerate_resources_ap_1(mc_cmdgrp_hndl_t group, mc_enumerate_rsp_t **responses,
                                          pv_uint32_t *count, const pv_char_t *class_name,
                                          const pv_char_t *selection);
PV_EXPORT int mc_enumerate_resources_bc_1(mc_sess_hndl_t session, mc_enumerate_cb_t *callback,
                                          void *token, const pv_char_t *class_name,
                                          const pv_char_t *selection);
PV_EXPORT int mc_enumerate_resources_ac_1(mc_cmdgrp_hndl_t group, mc_enumerate_cb_t *callback,
                                          void *token, const pv_char_t *class_name,
                                          const pv_char_t *selection);

PV_EXTERN_C_END

#endif
