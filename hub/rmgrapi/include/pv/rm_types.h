/* The records through which a resource manager and libpv_rm talk. */
#ifndef PV_RM_TYPES_H
#define PV_RM_TYPES_H

#include <pv/cu.h>

PV_EXTERN_C_BEGIN

/* The library's token for an object (its address) and the manager's own. */
typedef void *rm_lib_token_t;
typedef void *rm_object_handle_t;

/* The flags word in front of each overridable method. */
typedef pv_uint32_t rm_method_flags_t;
#define rm_no_interleave 0x1u
#define rm_reserved_bits 0xFFFEu

typedef enum rm_async_error_level {
    RM_ASYNC_ERROR_WARNING = 0,
    RM_ASYNC_ERROR_SEVERE = 1
} rm_async_error_level;

typedef enum rm_dispatch_opts {
    RM_DISPATCH_ASSIGN_THREAD = 0,
    RM_DISPATCH_WAIT = 1
} rm_dispatch_opts;

typedef enum rm_get_locale_type {
    RM_LOCALE_CATEGORY = 0, /* a category of the client's locale */
    RM_LANGINFO_ITEM = 1    /* an item of the client's language information */
} rm_get_locale_type;

typedef enum rm_object_type { RM_OBJECT_BASIC = 0 } rm_object_type;

typedef enum rm_connection_changed_type {
    RM_HUB_DISCONNECTED = 0,
    RM_HUB_CONNECTED = 1,
    RM_HUB_RECOVERY_COMPLETE = 2
} rm_connection_changed_type;

typedef enum rm_match_set_monitor_opts {
    RM_MATCH_SET_REMOVE = 1,
    RM_MATCH_SET_ADD = 2
} rm_match_set_monitor_opts;

/* One common error: the record an answer's error is built from (no failure
 * identifier, no arguments). */
typedef struct rm_common_error {
    pv_int32_t rm_error_id;
    const char *rm_msg_cat;     /* always "pv_rm.cat" */
    pv_int32_t rm_msg_set;      /* always 1 */
    pv_int32_t rm_msg_num;      /* the message number in the set */
    const char *rm_msg_default; /* the default text */
} rm_common_error;

/* An attribute and its value; on the wire the 16-byte attribute value record. */
typedef struct rm_attribute_value {
    pv_uint32_t rm_attribute_id;
    pv_data_type_t rm_data_type;
    pv_value_t rm_value;
} rm_attribute_value;

typedef struct rm_bind_RCCP_data {
    pv_uint16_t rm_class_id;
    rm_lib_token_t rm_lib_token;
} rm_bind_RCCP_data;

typedef struct rm_bind_RCP_data {
    pv_resource_handle_t *rm_resource_handle;
    rm_lib_token_t rm_lib_token;
} rm_bind_RCP_data;

typedef struct rm_monitoring_data {
    pv_uint32_t rm_attribute_id;
    pv_int16_t rm_reporting_interval; /* seconds */
} rm_monitoring_data;

typedef struct rm_match_set_change {
    pv_uint64_t rm_match_set_id;
    pv_uint32_t rm_change_type;
} rm_match_set_change;

/* A control log entry of GetControlLog answers. */
typedef struct rm_rm_control_log_entry_t {
    pv_uint32_t type;       /* hub_log_entry_type_t */
    pv_uint32_t time_stamp; /* seconds */
    cu_error_t error;       /* id 0: none */
} rm_rm_control_log_entry;

/* Records of the class definitions that travel as they are. */
typedef struct hub_constraint hub_constraint_t;
typedef struct hub_constraint_resolved hub_constraint_resolved_t;
typedef struct hub_constraint_alternate_resource hub_constraint_alternate_resource_t;

/* The response records: a method answers through the one it is given. */
typedef struct rm_bind_RCCP_response rm_bind_RCCP_response;
typedef struct rm_bind_RCP_response rm_bind_RCP_response;
typedef struct rm_unbind_RCCP_response rm_unbind_RCCP_response;
typedef struct rm_unbind_RCP_response rm_unbind_RCP_response;
typedef struct rm_enum_resources_response rm_enum_resources_response;
typedef struct rm_validate_handles_response rm_validate_handles_response;
typedef struct rm_define_resource_response rm_define_resource_response;
typedef struct rm_undefine_resources_response rm_undefine_resources_response;
typedef struct rm_simple_response rm_simple_response;
typedef struct rm_get_acl_response rm_get_acl_response;
typedef struct rm_integrity_check_response rm_integrity_check_response;
typedef struct rm_attribute_value_response rm_attribute_value_response;
typedef struct rm_attribute_id_response rm_attribute_id_response;
typedef struct rm_action_response rm_action_response;
typedef struct rm_enum_constraints_response rm_enum_constraints_response;
typedef struct rm_get_control_log_response rm_get_control_log_response;

PV_EXTERN_C_END

#endif
