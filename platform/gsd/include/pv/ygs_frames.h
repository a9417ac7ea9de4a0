/* Frames between the group services daemon and its client library.
 *
 * Every frame is a 4-byte header (u16 type, u16 body length) and a body.
 * Integers are in host byte order (both ends run on one node); offsets count
 * from the start of the body. Both the daemon stand-in and the client
 * library include this header, so a layout is written once.
 *
 * Compiles as C11 and C++.
 */
#ifndef PV_YGS_FRAMES_H
#define PV_YGS_FRAMES_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

/* Name fields are fixed 32-byte fields: a name of 32 characters fills its
   field without a NUL, and readers bound it by the field's size. */
#if defined(__GNUC__) && !defined(__clang__)
#define YGS_NAME_FIELD __attribute__((nonstring))
#else
#define YGS_NAME_FIELD
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint16_t type;   /* ygs_msg_type, or the notification type */
    uint16_t length; /* body bytes after the header */
} ygs_msg_hdr;

/* Client to daemon. */
enum ygs_msg_type {
    YGS_FIRST_MSG = 0,
    YGS_INIT_MSG = 1,
    YGS_JOIN_MSG = 2,
    YGS_CHANGE_STATE_MSG = 3,
    YGS_PROVIDER_MSG_MSG = 4,
    YGS_LEAVE_MSG = 5,
    YGS_EXPEL_MSG = 6,
    YGS_MERGE_MSG = 7,
    YGS_SUBSCRIBE_MSG = 8,
    YGS_UNSUBSCRIBE_MSG = 9,
    YGS_VOTE_MSG = 10,
    YGS_RESPONSIVENESS_MSG = 11,
    YGS_CHANGE_ATTRIBUTES_MSG = 12,
    YGS_GOODBYE_MSG = 13,
    YGS_LAST_MSG = 14
};

/* Daemon to client: the header's type, repeated as a u32 at body offset 0. */
enum ygs_notification_type {
    YGS_N_RESPONSIVENESS = 0,
    YGS_N_QUERY = 1,
    YGS_N_DELAYED_ERROR = 2,
    YGS_N_N_PHASE = 3,
    YGS_N_APPROVED = 4,
    YGS_N_REJECTED = 5,
    YGS_N_ANNOUNCEMENT = 6,
    YGS_N_SUBSCRIPTION = 7,
    YGS_N_MERGE = 8,
    YGS_N_FFDC_ID = 99,
    YGS_N_NODE_NUMBER = 100,
    YGS_N_ADAPTER_INFO = 101
};

/* Field ids of proposal and subscription notifications (one bit each). */
enum ygs_field_id {
    YGS_PROTOCOL_TOKEN_FIELD = 1,
    YGS_PHASE_INFO_FIELD = 2,
    YGS_PROPOSING_PROVIDER_FIELD = 4,
    YGS_WHAT_CHANGED_FIELD = 8,
    YGS_CURRENT_PROVIDERS_FIELD = 16,
    YGS_CHANGING_PROVIDERS_FIELD = 32,
    YGS_LEAVE_INFO_FIELD = 64,
    YGS_EXPEL_INFO_FIELD = 128,
    YGS_CURRENT_GROUP_STATE_FIELD = 256,
    YGS_PROPOSED_GROUP_STATE_FIELD = 512,
    YGS_SOURCE_GROUP_STATE_FIELD = 1024,
    YGS_PROVIDER_MESSAGE_FIELD = 2048,
    YGS_SUBSCRIPTION_SPECIAL_FIELD = 4096,
    YGS_NEW_ATTRIBUTES_FIELD = 8192,
    YGS_CURRENT_ADAPTER_ALIAS_INFO = 16384,
    YGS_CHANGING_ADAPTER_ALIAS_INFO = 32768,
    YGS_LOWEST_GROUP_LEVEL_FIELD = 65536
};

/* Protocol types (zo_gs_request_t), summary codes, updates, leave reasons,
 * subscription types and votes, as both sides number them. */
enum {
    YGS_P_RESPONSIVENESS = 0,
    YGS_P_JOIN = 1,
    YGS_P_FAILURE_LEAVE = 2,
    YGS_P_LEAVE = 3,
    YGS_P_EXPEL = 4,
    YGS_P_STATE_VALUE_CHANGE = 5,
    YGS_P_PROVIDER_MESSAGE = 6,
    YGS_P_CAST_OUT = 7,
    YGS_P_SOURCE_STATE_REFLECTION = 8,
    YGS_P_MERGE = 9,
    YGS_P_SUBSCRIPTION = 10,
    YGS_P_GROUP_ATTRIBUTE_CHANGE = 11
};
enum {
    YGS_S_EXPLICIT_APPROVE = 1,
    YGS_S_EXPLICIT_REJECT = 2,
    YGS_S_DEFAULT_APPROVE = 4,
    YGS_S_DEFAULT_REJECT = 8,
    YGS_S_TIME_LIMIT_EXCEEDED = 16,
    YGS_S_PROVIDER_FAILED = 32,
    YGS_S_RESPONSIVENESS_NO_RESPONSE = 64,
    YGS_S_RESPONSIVENESS_RESPONSE = 128,
    YGS_S_GROUP_DISSOLVED = 256,
    YGS_S_GROUP_SERVICES_HAS_DIED_HORRIBLY = 512,
    YGS_S_GROUP_ATTRIBUTES_CHANGED = 4096
};
enum {
    YGS_U_PROPOSED_MEMBERSHIP = 1,
    YGS_U_ONGOING_MEMBERSHIP = 2,
    YGS_U_PROPOSED_STATE_VALUE = 4,
    YGS_U_ONGOING_STATE_VALUE = 8,
    YGS_U_UPDATED_PROVIDER_MESSAGE = 16,
    YGS_U_UPDATED_MEMBERSHIP = 32,
    YGS_U_REJECTED_MEMBERSHIP = 64,
    YGS_U_UPDATED_STATE_VALUE = 128,
    YGS_U_EXPEL_INFORMATION = 512,
    YGS_U_PROPOSED_GROUP_ATTRIBUTES = 1024,
    YGS_U_UPDATED_GROUP_ATTRIBUTES = 4096,
    YGS_U_REJECTED_GROUP_ATTRIBUTES = 8192
};
enum {
    YGS_L_VOLUNTARY_LEAVE = 1,
    YGS_L_PROVIDER_FAILURE = 2,
    YGS_L_HOST_FAILURE = 4,
    YGS_L_PROVIDER_EXPELLED = 8,
    YGS_L_PROVIDER_SAID_GOODBYE = 32
};
enum {
    YGS_T_STATE = 1,
    YGS_T_DELTA_JOIN = 2,
    YGS_T_DELTA_LEAVE = 4,
    YGS_T_MEMBERSHIP = 8,
    YGS_T_DISSOLVED = 128
};
enum { YGS_V_NULL = 0, YGS_V_APPROVE = 1, YGS_V_CONTINUE = 2, YGS_V_REJECT = 3 };
enum { YGS_PHASES_1 = 1, YGS_PHASES_N = 2 };

/* Return codes the daemon puts into delayed errors. */
enum {
    YGS_RC_EXISTS = 2,
    YGS_RC_NOT_A_MEMBER = 6,
    YGS_RC_BAD_MEMBER_TOKEN = 8,
    YGS_RC_BAD_PARAMETER = 9,
    YGS_RC_UNKNOWN_GROUP = 10,
    YGS_RC_BAD_GROUP_ATTRIBUTES = 13,
    YGS_RC_WRONG_OLD_STATE = 14,
    YGS_RC_DUPLICATE_INSTANCE_NUMBER = 15,
    YGS_RC_COLLIDE = 16,
    YGS_RC_VOTE_NOT_EXPECTED = 20,
    YGS_RC_UNKNOWN_PROVIDER = 23
};

/* Provider identifier: instance in the low half, node number in the high. */
#define YGS_PROVIDER(instance, node) \
    ((uint32_t)(uint16_t)(instance) | ((uint32_t)(uint16_t)(node) << 16))

typedef struct {
    uint32_t sequence_number;
    uint32_t group_state_level;
} ygs_protocol_token;

/* Responsiveness image (registration body and ping). */
typedef struct {
    uint32_t type;     /* 0 none, 1 ping, 2 counter */
    uint32_t interval; /* seconds */
    uint16_t response_time_limit;
    uint16_t pad;
    uint32_t counter_location; /* always 0 on the wire */
    uint32_t counter_length;
} ygs_responsiveness;

/* Group attribute image. */
typedef struct {
    int16_t ygs_version;
    int16_t length;
    int16_t supp_version;
    uint16_t batch_control;
    uint16_t num_phases;
    uint16_t source_reflection_num_phases;
    uint16_t default_vote;
    uint16_t merge_ctrl;
    uint16_t time_limit;
    uint16_t source_reflection_time_limit;
    char group_name[32] YGS_NAME_FIELD;
    char source_group_name[32] YGS_NAME_FIELD;
} ygs_gattr;

/* Registration body; the script path (with its NUL) and the working
 * directory (without) follow. */
typedef struct {
    int32_t pid;
    ygs_responsiveness resp;
    int32_t deactivate_script_len;
    int32_t supp_version;
    uint32_t supp_euid;
    uint32_t supp_egid;
    int32_t supp_cwd_len;
    uint32_t sock_ctrl;
} ygs_init_body;

typedef struct {
    int32_t provider_token;
    ygs_gattr gattr;
    int16_t provider_instance;
    char provider_name[32] YGS_NAME_FIELD;
    uint16_t pad;
} ygs_join_body;

/* The fixed part of state change, message, leave and expel bodies. */
typedef struct {
    int32_t provider_token;
    ygs_protocol_token token;
    uint32_t provider;
    uint32_t num_phases;
    uint16_t time_limit;
    uint16_t pad;
} ygs_fixed_part;

typedef struct {
    ygs_fixed_part fixed;
    uint32_t leave_code;
} ygs_leave_body;

typedef struct {
    int32_t subscriber_token;
    uint32_t subscription_ctrl;
    char group_name[32] YGS_NAME_FIELD;
} ygs_subscribe_body;

/* Vote: the state length and bytes, then the message length and bytes,
 * follow this head. */
typedef struct {
    int32_t provider_token;
    ygs_protocol_token token; /* the transient token being voted on */
    uint32_t provider;
    uint32_t vote_value;
    uint32_t default_vote_value;
} ygs_vote_head;

typedef struct {
    uint32_t responsive_rc;
    ygs_protocol_token token;
} ygs_responsiveness_body;

typedef struct {
    int32_t provider_token;
    ygs_protocol_token token;
    uint32_t provider;
    uint32_t num_phases;
    uint16_t time_limit;
    int16_t source_reflection_given;
    ygs_gattr gattr;
    uint32_t backlevel_count;
    uint32_t backlevel_spare;
} ygs_attr_change_body;

/* Notification heads. */
typedef struct {
    uint32_t type;
    ygs_responsiveness resp;
    ygs_protocol_token token;
} ygs_ping_body;

typedef struct {
    uint32_t type;
    int32_t request_token;
    uint32_t protocol_type;
    uint32_t delayed_error_rc;
    /* a copy of the failing request's body follows */
} ygs_delayed_error_head;

typedef struct {
    uint32_t type;
    int32_t provider_token;
    uint32_t protocol_type;
    uint32_t summary_code;
    uint16_t time_limit;
    uint16_t pad;
    uint32_t present_fields;
    uint32_t use_cached_fields;
    /* fields follow */
} ygs_proposal_head;

typedef struct {
    uint32_t type;
    int32_t provider_token;
    uint32_t summary_code;
    uint32_t count;
    /* count provider identifiers follow */
} ygs_announcement_head;

typedef struct {
    uint32_t type;
    int32_t subscriber_token;
    uint32_t subscription_type;
    /* fields follow */
} ygs_subscription_head;

typedef struct {
    uint32_t type;
    uint16_t id_length;
    char id[43];
    char pad[3];
} ygs_ffdc_body;

typedef struct {
    uint32_t type;
    int16_t node_number;
    uint16_t pad;
} ygs_node_number_body;

typedef struct {
    uint32_t type;
    int32_t number_of_configured_adapters;
    int32_t number_of_configured_nodes;
    int32_t new_number_of_configured_adapters;
    int32_t number_of_packages;
    int32_t package_number;
    int32_t number_of_entries;
    int32_t adapter_config_id;
    /* number_of_entries adapter entries follow */
} ygs_adapter_info_head;

typedef struct {
    uint32_t ip_addr;
    int16_t node_number;
    int16_t configured;
    int16_t number_of_adapters_in_node;
    char interface_name[16];
    uint16_t pad;
} ygs_adapter_entry;

/* The largest body a header can announce; the client reads into a buffer
 * of body length + 16. */
#define YGS_MAX_BODY 65535u
/* The expel flag is cut to this many bytes. */
#define YGS_MAX_EXPEL_FLAG 256u

static_assert(sizeof(ygs_msg_hdr) == 4, "frame header");
static_assert(sizeof(ygs_protocol_token) == 8, "protocol token");
static_assert(sizeof(ygs_responsiveness) == 20, "responsiveness image");
static_assert(offsetof(ygs_responsiveness, counter_location) == 12, "counter location");
static_assert(sizeof(ygs_gattr) == 84, "group attribute image");
static_assert(offsetof(ygs_gattr, time_limit) == 16, "time limit");
static_assert(offsetof(ygs_gattr, group_name) == 20, "group name");
static_assert(offsetof(ygs_gattr, source_group_name) == 52, "source group name");
static_assert(sizeof(ygs_init_body) == 48, "registration head");
static_assert(offsetof(ygs_init_body, deactivate_script_len) == 24, "script length");
static_assert(offsetof(ygs_init_body, supp_cwd_len) == 40, "directory length");
static_assert(sizeof(ygs_join_body) == 124, "join body");
static_assert(offsetof(ygs_join_body, provider_instance) == 88, "provider instance");
static_assert(offsetof(ygs_join_body, provider_name) == 90, "provider name");
static_assert(sizeof(ygs_fixed_part) == 24, "fixed part");
static_assert(offsetof(ygs_fixed_part, provider) == 12, "provider");
static_assert(offsetof(ygs_fixed_part, time_limit) == 20, "time limit");
static_assert(sizeof(ygs_leave_body) == 28, "leave body");
static_assert(sizeof(ygs_subscribe_body) == 40, "subscribe body");
static_assert(sizeof(ygs_vote_head) == 24, "vote head");
static_assert(sizeof(ygs_responsiveness_body) == 12, "responsiveness answer");
static_assert(sizeof(ygs_attr_change_body) == 116, "attribute change body");
static_assert(offsetof(ygs_attr_change_body, gattr) == 24, "attribute image");
static_assert(offsetof(ygs_attr_change_body, backlevel_count) == 108, "back-level list");
static_assert(sizeof(ygs_ping_body) == 32, "ping");
static_assert(offsetof(ygs_ping_body, token) == 24, "ping token");
static_assert(sizeof(ygs_delayed_error_head) == 16, "delayed error head");
static_assert(sizeof(ygs_proposal_head) == 28, "proposal head");
static_assert(offsetof(ygs_proposal_head, present_fields) == 20, "present fields");
static_assert(sizeof(ygs_announcement_head) == 16, "announcement head");
static_assert(sizeof(ygs_subscription_head) == 12, "subscription head");
static_assert(sizeof(ygs_ffdc_body) == 52, "failure data identifier");
static_assert(offsetof(ygs_ffdc_body, id) == 6, "identifier");
static_assert(sizeof(ygs_node_number_body) == 8, "node number");
static_assert(sizeof(ygs_adapter_info_head) == 32, "adapter package head");
static_assert(sizeof(ygs_adapter_entry) == 28, "adapter entry");
static_assert(offsetof(ygs_adapter_entry, interface_name) == 10, "interface name");

#ifdef __cplusplus
}
#endif

#endif
