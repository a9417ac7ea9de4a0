/* The group services client: registration, requests, dispatching of the
 * daemon's notifications, node and adapter information.
 *
 * libgrpsvc_r is thread-safe (see zo_gs_lock.h for its locks); libgrpsvc is
 * the same library without thread support. Every operation returns a
 * zo_gs_rc_t. Records handed to callbacks belong to the library and are
 * valid only during the callback.
 *
 * Compiles as C11 and C++.
 */
#ifndef PV_ZO_GS_H
#define PV_ZO_GS_H

#include <netinet/in.h>
#include <pv/cu_base.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's interface version. */
#define ZO_GS_LIBRARY_VERSION 8
/* Longest group name (run-time version 2 and later) and the older limit. */
#define ZO_GS_MAX_GROUP_NAME_LENGTH 32
#define ZO_GS_V1_MAX_GROUP_NAME_LENGTH 16

/* Being an array type, fc_eid_t is passed to zo_gs_get_ffdc_id by address (&id), and its size of
   43 matches Supplicant::ffdc_id. Change both together. */
typedef char fc_eid_t[43];

/* ZO_GS_OK and ZO_GS_OK_SO_FAR are both 0, so a switch cannot list both as cases. For a request, 0
   says nothing about the outcome, which arrives later through zo_gs_dispatch, and a late failure
   reuses these codes in gs_delayed_return_code. */
typedef enum {
    ZO_GS_OK = 0,
    ZO_GS_OK_SO_FAR = 0,
    ZO_GS_NOT_OK = 1,
    ZO_GS_EXISTS = 2,
    ZO_GS_NO_INIT = 3,
    ZO_GS_NAME_TOO_LONG = 4,
    ZO_GS_NO_MEMORY = 5,
    ZO_GS_NOT_A_MEMBER = 6,
    ZO_GS_BAD_CLIENT_TOKEN = 7,
    ZO_GS_BAD_MEMBER_TOKEN = 8,
    ZO_GS_BAD_PARAMETER = 9,
    ZO_GS_UNKNOWN_GROUP = 10,
    ZO_GS_INVALID_GROUP = 11,
    ZO_GS_NO_SOURCE_GROUP_PROVIDER = 12,
    ZO_GS_BAD_GROUP_ATTRIBUTES = 13,
    ZO_GS_WRONG_OLD_STATE = 14,
    ZO_GS_DUPLICATE_INSTANCE_NUMBER = 15,
    ZO_GS_COLLIDE = 16,
    ZO_GS_SOCK_CREATE_FAILED = 17,
    ZO_GS_SOCK_INIT_FAILED = 18,
    ZO_GS_CONNECT_FAILED = 19,
    ZO_GS_VOTE_NOT_EXPECTED = 20,
    ZO_GS_NOT_SUPPORTED = 21,
    ZO_GS_INVALID_SOURCE_GROUP = 22,
    ZO_GS_UNKNOWN_PROVIDER = 23,
    ZO_GS_INVALID_DEACTIVATE_PHASE = 24,
    ZO_GS_PROVIDER_APPEARS_TWICE = 25,
    ZO_GS_BACKLEVEL_PROVIDERS = 26,
    ZO_GS_NULL_ADAPTER_INFO = 27,
    ZO_GS_ADAPTER_INFO_NOT_FOUND = 28,
    ZO_GS_ADAPTER_INFO_NOT_SENT = 29
} zo_gs_rc_t;

typedef int zo_gs_descriptor_t;
/* A token names a slot of the library's group table. Provider and subscriber tokens share this
   type, and a descriptor is a plain int as well, so the compiler does not notice when one is
   passed for another. */
typedef int zo_gs_token_t;

/* The nonzero values are separate bits: ZO_GS_SOCKET_SIGNAL with ZO_GS_ENABLE_ADAPTER_INFO gives 1
   | 2 = 3. That sum has no enumerator, so a C++ caller has to cast it back to this type. */
typedef enum {
    ZO_GS_SOCKET_NO_SIGNAL = 0,
    ZO_GS_SOCKET_SIGNAL = 1,
    ZO_GS_ENABLE_ADAPTER_INFO = 2
} zo_gs_socket_ctrl_t;

typedef enum {
    ZO_GS_NO_RESPONSIVENESS = 0,
    ZO_GS_PING_RESPONSIVENESS = 1,
    ZO_GS_COUNTER_RESPONSIVENESS = 2
} zo_gs_responsiveness_type_t;

typedef struct {
    zo_gs_responsiveness_type_t gs_responsiveness_type;
    uint32_t gs_responsiveness_interval;            /* seconds */
    /* This limit has 16 bits while the interval has 32, so it ends at 65535 seconds and a larger
       value is cut off on assignment. */
    uint16_t gs_responsiveness_response_time_limit; /* seconds */
    void *gs_counter_location;
    uint32_t gs_counter_length;
} zo_gs_responsiveness_t;

/* Zero means failure here, the reverse of zo_gs_rc_t, where zero is success. A callback that
   returns ZO_GS_OK by mistake therefore reports "not ok". */
typedef enum { ZO_GS_CALLBACK_NOT_OK = 0, ZO_GS_CALLBACK_OK = 1 } zo_gs_callback_rc_t;

/* One word, also read as two halves: instance number first, node number
 * second. */
typedef union {
    /* Comparing this word compares both halves at once, but its numeric value depends on byte
       order. Instance 5 on node 3 reads as 3 * 65536 + 5 = 196613 on a little-endian machine and
       as 5 * 65536 + 3 = 327683 on a big-endian one, so do not sort by it or build it by hand. */
    int32_t gs_provider_id;
    struct {
        int16_t gs_instance_number;
        int16_t gs_node_number;
    } gs_provider_info;
} zo_gs_provider_t;

typedef struct {
    uint32_t gs_sequence_number;
    uint32_t gs_group_state_level;
} zo_gs_protocol_token_t;

/* Joins and leaves are bits 1 and 2, and ZO_GS_BATCH_BOTH is their sum, 3.
   ZO_GS_DEACTIVATE_ON_FAILURE is an independent bit that can be added to any of them, for example
   3 | 4 = 7, so test it with a mask and not by equality. */
typedef enum {
    ZO_GS_NO_BATCHING = 0,
    ZO_GS_BATCH_JOINS = 1,
    ZO_GS_BATCH_LEAVES = 2,
    ZO_GS_BATCH_BOTH = 3,
    ZO_GS_DEACTIVATE_ON_FAILURE = 4
} zo_gs_batch_ctrl_t;

/* There is no enumerator for 0, so a request record that was only cleared with zeros does not yet
   name a valid number of phases. */
typedef enum { ZO_GS_1_PHASE = 1, ZO_GS_N_PHASE = 2 } zo_gs_num_phases_t;

typedef enum {
    ZO_GS_NULL_VOTE = 0,
    ZO_GS_VOTE_APPROVE = 1,
    ZO_GS_VOTE_CONTINUE = 2,
    ZO_GS_VOTE_REJECT = 3
} zo_gs_vote_value_t;

/* The zero value is a real choice: attributes cleared with zeros ask for ZO_GS_DISSOLVE_MERGE, not
   for "don't care", which is 3. */
typedef enum {
    ZO_GS_DISSOLVE_MERGE = 0,
    ZO_GS_LARGER_MERGE = 1,
    ZO_GS_SMALLER_MERGE = 2,
    ZO_GS_DONTCARE_MERGE = 3
} zo_gs_merge_ctrl_t;

typedef struct {
    int16_t gs_version;
    int16_t gs_sizeof_group_attributes;
    int16_t gs_client_version;
    zo_gs_batch_ctrl_t gs_batch_control;
    zo_gs_num_phases_t gs_num_phases;
    zo_gs_num_phases_t gs_source_reflection_num_phases;
    zo_gs_vote_value_t gs_group_default_vote;
    zo_gs_merge_ctrl_t gs_merge_control;
    uint16_t gs_time_limit;
    uint16_t gs_source_reflection_time_limit;
    char *gs_group_name;
    /* Null is accepted here, but zo_gs_copy_group_attributes needs both names present. Use an
       empty string for "no source group" in a record that will be copied. */
    char *gs_source_group_name; /* null or empty: no source group */
} zo_gs_group_attributes_t;

/* The value is counted bytes. Unlike gs_expel_flag, no terminating zero is promised, so read
   exactly gs_length bytes and do not use string functions on it. */
typedef struct {
    int32_t gs_length;
    char *gs_state;
} zo_gs_state_value_t;

typedef struct {
    int32_t gs_length;
    char *gs_message;
} zo_gs_provider_message_t;

/* gs_count counts providers, not bytes: each is one 4-byte zo_gs_provider_t, so a count of 3
   covers 12 bytes. */
typedef struct {
    uint32_t gs_count;
    zo_gs_provider_t *gs_providers;
} zo_gs_membership_t;

/* These are consecutive numbers, not bits, and must be compared for equality. The same numbering
   serves gs_protocol_type in notifications, so it also has values that no request function below
   submits, such as ZO_GS_FAILURE_LEAVE and ZO_GS_CAST_OUT. */
typedef enum {
    ZO_GS_RESPONSIVENESS = 0,
    ZO_GS_JOIN = 1,
    ZO_GS_FAILURE_LEAVE = 2,
    ZO_GS_LEAVE = 3,
    ZO_GS_EXPEL = 4,
    ZO_GS_STATE_VALUE_CHANGE = 5,
    ZO_GS_PROVIDER_MESSAGE = 6,
    ZO_GS_CAST_OUT = 7,
    ZO_GS_SOURCE_STATE_REFLECTION = 8,
    ZO_GS_MERGE = 9,
    ZO_GS_SUBSCRIPTION = 10,
    ZO_GS_GROUP_ATTRIBUTE_CHANGE = 11
} zo_gs_request_t;

/* Each notification record has this type as its first member, so code that gets a pointer to one
   of several records can read the type first and then pick the right record. */
typedef enum {
    ZO_GS_RESPONSIVENESS_NOTIFICATION = 0,
    ZO_GS_QUERY_NOTIFICATION = 1,
    ZO_GS_DELAYED_ERROR_NOTIFICATION = 2,
    ZO_GS_N_PHASE_NOTIFICATION = 3,
    ZO_GS_APPROVED_NOTIFICATION = 4,
    ZO_GS_REJECTED_NOTIFICATION = 5,
    ZO_GS_ANNOUNCEMENT_NOTIFICATION = 6,
    ZO_GS_SUBSCRIPTION_NOTIFICATION = 7,
    ZO_GS_MERGE_NOTIFICATION = 8,
    ZO_GS_NOTIFICATION_RESERVED_1 = 99,
    ZO_GS_NOTIFICATION_RESERVED_2 = 100,
    ZO_GS_NOTIFICATION_RESERVED_3 = 101
} zo_gs_notification_type_t;

/* Each code is its own bit, so one field can hold several reasons: a default reject after an
   exceeded time limit would be 8 | 16 = 24. Test with &, since an equality test misses such sums. */
typedef enum {
    ZO_GS_EXPLICIT_APPROVE = 1,
    ZO_GS_EXPLICIT_REJECT = 2,
    ZO_GS_DEFAULT_APPROVE = 4,
    ZO_GS_DEFAULT_REJECT = 8,
    ZO_GS_TIME_LIMIT_EXCEEDED = 16,
    ZO_GS_PROVIDER_FAILED = 32,
    ZO_GS_RESPONSIVENESS_NO_RESPONSE = 64,
    ZO_GS_RESPONSIVENESS_RESPONSE = 128,
    ZO_GS_GROUP_DISSOLVED = 256,
    ZO_GS_GROUP_SERVICES_HAS_DIED_HORRIBLY = 512,
    ZO_GS_DEACTIVATE_UNSUCCESSFUL = 1024,
    ZO_GS_DEACTIVATE_TIME_LIMIT_EXCEEDED = 2048,
    ZO_GS_GROUP_ATTRIBUTES_CHANGED = 4096
} zo_gs_summary_code_t;

/* These bits describe which parts of a proposal carry news. A proposed membership together with an
   ongoing state value is 1 | 8 = 9. The proposed, ongoing, updated and rejected forms of one item
   are different bits, so a handler that only looks for one form overlooks the others. */
typedef enum {
    ZO_GS_NO_CHANGE = 0,
    ZO_GS_PROPOSED_MEMBERSHIP = 1,
    ZO_GS_ONGOING_MEMBERSHIP = 2,
    ZO_GS_PROPOSED_STATE_VALUE = 4,
    ZO_GS_ONGOING_STATE_VALUE = 8,
    ZO_GS_UPDATED_PROVIDER_MESSAGE = 16,
    ZO_GS_UPDATED_MEMBERSHIP = 32,
    ZO_GS_REJECTED_MEMBERSHIP = 64,
    ZO_GS_UPDATED_STATE_VALUE = 128,
    ZO_GS_REFLECTED_SOURCE_STATE_VALUE = 256,
    ZO_GS_EXPEL_INFORMATION = 512,
    ZO_GS_PROPOSED_GROUP_ATTRIBUTES = 1024,
    ZO_GS_ONGOING_GROUP_ATTRIBUTES = 2048,
    ZO_GS_UPDATED_GROUP_ATTRIBUTES = 4096,
    ZO_GS_REJECTED_GROUP_ATTRIBUTES = 8192
} zo_gs_updates_t;

/* The reasons are bits starting at 1, so 0 names no reason at all. */
typedef enum {
    ZO_GS_VOLUNTARY_LEAVE = 1,
    ZO_GS_PROVIDER_FAILURE = 2,
    ZO_GS_HOST_FAILURE = 4,
    ZO_GS_PROVIDER_EXPELLED = 8,
    ZO_GS_SOURCE_PROVIDER_LEAVE = 16,
    ZO_GS_PROVIDER_SAID_GOODBYE = 32
} zo_gs_leave_reasons_t;

/* The larger values are sums of the single bits: deltas only is 2 | 4 = 6, adding full membership
   (8) gives 14, and adding the state (1) gives 15. A new single bit would have to start at 16 to
   stay clear of them. */
typedef enum {
    ZO_GS_SUBSCRIBE_STATE = 1,
    ZO_GS_SUBSCRIBE_DELTA_JOINS = 2,
    ZO_GS_SUBSCRIBE_DELTA_LEAVES = 4,
    ZO_GS_SUBSCRIBE_DELTAS_ONLY = 6,
    ZO_GS_SUBSCRIBE_MEMBERSHIP = 8,
    ZO_GS_SUBSCRIBE_ALL_MEMBERSHIP = 14,
    ZO_GS_SUBSCRIBE_STATE_AND_MEMBERSHIP = 15
} zo_gs_subscription_ctrl_t;

/* The values 1, 2, 4 and 8 match the bits of zo_gs_subscription_ctrl_t, so what was asked for can
   be compared with what arrived. 64, 128 and 256 have no counterpart there, and a callback has to
   expect them separately. */
typedef enum {
    ZO_GS_SUBSCRIPTION_STATE = 1,
    ZO_GS_SUBSCRIPTION_DELTA_JOIN = 2,
    ZO_GS_SUBSCRIPTION_DELTA_LEAVE = 4,
    ZO_GS_SUBSCRIPTION_MEMBERSHIP = 8,
    ZO_GS_SUBSCRIPTION_SPECIAL_DATA = 64,
    ZO_GS_SUBSCRIPTION_DISSOLVED = 128,
    ZO_GS_SUBSCRIPTION_GS_HAS_DIED = 256
} zo_gs_subscription_type_t;

typedef enum {
    ZO_GS_ADAPTER_DEATH_ARRAY = 1,
    ZO_GS_CURRENT_ADAPTER_ALIAS_ARRAY = 2,
    ZO_GS_CHANGING_ADAPTER_ALIAS_ARRAY = 4
} zo_gs_subscription_special_type_t;

typedef enum { ZO_GS_ADAPTER_DEAD = 1, ZO_GS_ADAPTER_REMOVED = 2 } zo_gs_adapter_death_t;

/* Non-blocking does not mean that no time passes: once a frame has begun to arrive, the read may
   wait up to g_partial_frame_ms for the rest of it. */
typedef enum { ZO_GS_NON_BLOCKING = 0, ZO_GS_BLOCKING = 1 } zo_gs_dispatch_flag_t;

/* One link of a list of arrays. gs_special_flag tells how to interpret the entries, and
   gs_special_length is the stride: 3 entries of 8 bytes occupy 24 bytes at gs_special. The struct
   tag is needed because the typedef name does not exist yet where the next pointer is declared. */
typedef struct zo_gs_special_block {
    zo_gs_subscription_special_type_t gs_special_flag;
    struct zo_gs_special_block *gs_next_special_block;
    uint32_t gs_special_num_entries;
    uint32_t gs_special_length; /* bytes per entry */
    void *gs_special;
} zo_gs_special_block_t;

/* Copying this struct copies only the pointer to the first block. Keeping the data after the
   callback means copying each block in the list and the array behind it. */
typedef struct {
    uint32_t gs_length;
    uint32_t gs_flag;
    zo_gs_special_block_t *gs_special_data; /* the first block */
} zo_gs_special_data_t;

typedef struct {
    uint32_t gs_voluntary_or_failure;
    uint32_t gs_voluntary_leave_code;
} zo_gs_leave_info_t;

typedef struct {
    uint32_t gs_count;
    zo_gs_leave_info_t *gs_leave_codes;
} zo_gs_leave_array_t;

typedef struct {
    /* The phase is unsigned here but signed in zo_gs_expel_request_t, so cast before comparing the
       two. */
    uint32_t gs_deactivate_phase;
    uint32_t gs_expel_flag_length;
    char *gs_expel_flag; /* with a terminating zero */
} zo_gs_expel_info_t;

/* Apart from the phase numbers, the proposer and gs_what_changed, the members are pointers. An
   assignment of this struct therefore saves no data beyond the callback; the records pointed to,
   and the arrays behind them, must be copied as well. */
typedef struct {
    struct {
        uint16_t gs_num_phases;
        uint16_t gs_phase_number;
    } gs_phase_info;
    zo_gs_provider_t gs_proposed_by;
    /* Although declared as one enumerator, this holds a sum of zo_gs_updates_t bits; use it as a
       mask, not in a switch. */
    zo_gs_updates_t gs_what_changed;
    zo_gs_membership_t *gs_current_providers;
    zo_gs_membership_t *gs_changing_providers;
    zo_gs_leave_array_t *gs_leave_info;
    zo_gs_expel_info_t *gs_expel_info;
    zo_gs_state_value_t *gs_current_state_value;
    zo_gs_state_value_t *gs_proposed_state_value;
    zo_gs_state_value_t *gs_source_state_value;
    zo_gs_provider_message_t *gs_provider_message;
    zo_gs_group_attributes_t *gs_new_group_attributes;
} zo_gs_proposal_t;

typedef struct {
    zo_gs_notification_type_t gs_notification_type;
    zo_gs_responsiveness_t gs_responsiveness_information;
} zo_gs_responsiveness_notification_t;

/* Do not handle this as a zo_gs_approved_notification_t: the extra gs_time_limit moves
   gs_proposal. With 8-byte pointers the proposal pointer lies at offset 24 here and at 16 there. */
typedef struct {
    zo_gs_notification_type_t gs_notification_type;
    zo_gs_token_t gs_provider_token;
    zo_gs_request_t gs_protocol_type;
    zo_gs_summary_code_t gs_summary_code;
    uint16_t gs_time_limit;
    zo_gs_proposal_t *gs_proposal;
} zo_gs_n_phase_notification_t;

typedef struct {
    zo_gs_notification_type_t gs_notification_type;
    zo_gs_token_t gs_provider_token;
    zo_gs_request_t gs_protocol_type;
    zo_gs_summary_code_t gs_summary_code;
    zo_gs_proposal_t *gs_proposal;
} zo_gs_approved_notification_t;

/* As this is the same type as the approved record, the approved and rejected callbacks also have
   identical types. Swapping the two in a join request compiles without a warning; only
   gs_notification_type tells them apart at run time. */
typedef zo_gs_approved_notification_t zo_gs_rejected_notification_t;

typedef struct {
    zo_gs_notification_type_t gs_notification_type;
    zo_gs_token_t gs_provider_token;
    zo_gs_summary_code_t gs_summary_code;
    zo_gs_membership_t *gs_announcement;
} zo_gs_announcement_notification_t;

typedef struct {
    zo_gs_notification_type_t gs_notification_type;
    zo_gs_token_t gs_subscriber_token;
    zo_gs_subscription_type_t gs_subscription_type;
    zo_gs_state_value_t *gs_state_value;
    zo_gs_membership_t *gs_full_membership;
    /* Joining and leaving members share this one list, so only the delta bits in
       gs_subscription_type (2 for joins, 4 for leaves) say which way the membership changed. */
    zo_gs_membership_t *gs_changing_membership;
    zo_gs_special_data_t *gs_subscription_special_data;
} zo_gs_subscription_notification_t;

/* Declared for the interface; never delivered. */
typedef struct {
    zo_gs_notification_type_t gs_notification_type;
} zo_gs_query_notification_t;
typedef struct {
    zo_gs_notification_type_t gs_notification_type;
    zo_gs_token_t gs_provider_token;
} zo_gs_merge_notification_t;

/* The callback typedefs name function types, not pointers, which is why members and parameters add
   a *. A caller can also use one to declare its handler, and the compiler then checks the
   definition against it. */
typedef void zo_gs_n_phase_cb_t(const zo_gs_n_phase_notification_t *);
typedef void zo_gs_approved_cb_t(const zo_gs_approved_notification_t *);
typedef void zo_gs_rejected_cb_t(const zo_gs_rejected_notification_t *);
typedef void zo_gs_announcement_cb_t(const zo_gs_announcement_notification_t *);
typedef void zo_gs_merge_cb_t(const zo_gs_merge_notification_t *);
typedef void zo_gs_subscription_cb_t(const zo_gs_subscription_notification_t *);
typedef zo_gs_callback_rc_t zo_gs_responsiveness_cb_t(const zo_gs_responsiveness_notification_t *);
/* Declared ahead because of a cycle: the full record points to zo_gs_proposal_info_t, whose
   members need the callback types. C callers must write the struct keyword until the typedef
   below. */
struct zo_gs_delayed_error_notification;
typedef void zo_gs_delayed_error_cb_t(const struct zo_gs_delayed_error_notification *);
typedef void zo_gs_query_cb_t(const zo_gs_query_notification_t *);

/* The library's group record has a field for each of these five callbacks, since they are called
   from later dispatches and not during the join. The functions must therefore stay loaded as long
   as the group is in use. */
typedef struct {
    zo_gs_group_attributes_t *gs_group_attributes;
    int16_t gs_provider_instance;
    char *gs_provider_local_name;
    zo_gs_n_phase_cb_t *gs_n_phase_protocol_callback;
    zo_gs_approved_cb_t *gs_protocol_approved_callback;
    zo_gs_rejected_cb_t *gs_protocol_rejected_callback;
    zo_gs_announcement_cb_t *gs_announcement_callback;
    zo_gs_merge_cb_t *gs_merge_callback;
} zo_gs_join_request_t;

typedef struct {
    zo_gs_num_phases_t gs_num_phases;
    uint16_t gs_time_limit;
    zo_gs_state_value_t gs_new_state;
} zo_gs_state_change_request_t;

typedef struct {
    zo_gs_num_phases_t gs_num_phases;
    uint16_t gs_time_limit;
    zo_gs_provider_message_t gs_message;
} zo_gs_message_request_t;

typedef struct {
    zo_gs_num_phases_t gs_num_phases;
    uint16_t gs_time_limit;
    uint32_t gs_leave_code;
} zo_gs_leave_request_t;

typedef struct {
    zo_gs_num_phases_t gs_num_phases;
    uint16_t gs_time_limit;
    zo_gs_membership_t gs_expel_list;
    int32_t gs_deactivate_phase;
    char *gs_deactivate_flag;
} zo_gs_expel_request_t;

typedef struct {
    zo_gs_subscription_ctrl_t gs_subscription_control;
    char *gs_subscription_group;
    zo_gs_subscription_cb_t *gs_subscription_callback;
} zo_gs_subscribe_request_t;

typedef struct {
    zo_gs_num_phases_t gs_num_phases;
    uint16_t gs_time_limit;
    zo_gs_group_attributes_t *gs_group_attributes;
    zo_gs_membership_t *gs_backlevel_providers; /* not sent */
} zo_gs_attribute_change_request_t;

/* Nothing in the union records which member was filled in. The function called decides how the
   bytes are read, so passing a filled gs_leave_request to zo_gs_expel would take unrelated bytes
   for the expel list. */
typedef union {
    zo_gs_join_request_t gs_join_request;
    zo_gs_state_change_request_t gs_state_change_request;
    zo_gs_message_request_t gs_message_request;
    zo_gs_leave_request_t gs_leave_request;
    zo_gs_expel_request_t gs_expel_request;
    zo_gs_subscribe_request_t gs_subscribe_request;
    zo_gs_attribute_change_request_t gs_attribute_change_request;
} zo_gs_proposal_info_t;

typedef struct zo_gs_delayed_error_notification {
    zo_gs_notification_type_t gs_notification_type;
    zo_gs_token_t gs_request_token;
    zo_gs_request_t gs_protocol_type;
    zo_gs_rc_t gs_delayed_return_code;
    /* Use gs_protocol_type to choose the union member to read here, for example gs_join_request
       for ZO_GS_JOIN. */
    zo_gs_proposal_info_t *gs_failing_request;
} zo_gs_delayed_error_notification_t;

typedef struct {
    union {
        /* No member tells the address family. Storing an IPv4 address sets just 4 of the union's
           16 bytes, so the other 12 must not take part in a comparison. */
        struct in_addr gs_ip_v4;
        struct in6_addr gs_ip_v6;
    } ip_addr;
    int16_t node_number;
    char *interface_name; /* stays valid for the life of the process */
    zo_gs_provider_t gs_member_id;
    char *gs_group_name;
} zo_gs_adapter_info;

/* Registration. argument_count is 7, the number of arguments after it. */
PV_EXPORT zo_gs_rc_t zo_gs_setup(int compiled_version, int argument_count,
                                 zo_gs_descriptor_t *descriptor, zo_gs_socket_ctrl_t socket_control,
                                 const zo_gs_responsiveness_t *responsiveness,
                                 const char *deactivate_script,
                                 zo_gs_responsiveness_cb_t *responsiveness_cb,
                                 zo_gs_delayed_error_cb_t *delayed_error_cb,
                                 zo_gs_query_cb_t *query_cb);
/* The last step clears the group records along with the registration, so tokens from before the
   call must not be used afterwards. */
PV_EXPORT zo_gs_rc_t zo_gs_quit(void);
/* The number comes from a notification by the daemon, so it is not known from the moment of
   registration. Check the return code before using the result. */
PV_EXPORT zo_gs_rc_t zo_gs_get_node_number(int *node_number);
PV_EXPORT zo_gs_rc_t zo_gs_get_adapter_info(zo_gs_adapter_info *info);
PV_EXPORT zo_gs_rc_t zo_gs_get_ffdc_id(fc_eid_t *id);

/* Requests: each writes one frame; the outcome comes through dispatch. */
PV_EXPORT zo_gs_rc_t zo_gs_join(zo_gs_token_t *provider_token, const zo_gs_proposal_info_t *info);
PV_EXPORT zo_gs_rc_t zo_gs_leave(zo_gs_token_t token, const zo_gs_proposal_info_t *info);
PV_EXPORT zo_gs_rc_t zo_gs_expel(zo_gs_token_t token, const zo_gs_proposal_info_t *info);
PV_EXPORT zo_gs_rc_t zo_gs_change_state_value(zo_gs_token_t token,
                                              const zo_gs_proposal_info_t *info);
PV_EXPORT zo_gs_rc_t zo_gs_send_message(zo_gs_token_t token, const zo_gs_proposal_info_t *info);
PV_EXPORT zo_gs_rc_t zo_gs_change_attributes(zo_gs_token_t token,
                                             const zo_gs_proposal_info_t *info);
/* The vote and the default vote have the same type, so the compiler does not object if they are
   exchanged; the first is this provider's vote and the last is the default. */
PV_EXPORT zo_gs_rc_t zo_gs_vote(zo_gs_token_t token, zo_gs_vote_value_t vote,
                                const zo_gs_state_value_t *proposed_state,
                                const zo_gs_provider_message_t *message,
                                zo_gs_vote_value_t default_vote);
PV_EXPORT zo_gs_rc_t zo_gs_subscribe(zo_gs_token_t *subscriber_token,
                                     const zo_gs_proposal_info_t *info);
PV_EXPORT zo_gs_rc_t zo_gs_unsubscribe(zo_gs_token_t token);
PV_EXPORT zo_gs_rc_t zo_gs_goodbye(zo_gs_token_t token);
PV_EXPORT zo_gs_rc_t zo_gs_query_group_list(void);
PV_EXPORT zo_gs_rc_t zo_gs_query_group_info(void);
/* Copies every field; target gets new copies of both names (both must be
 * present in source), which the caller frees. */
PV_EXPORT void zo_gs_copy_group_attributes(zo_gs_group_attributes_t *target,
                                           const zo_gs_group_attributes_t *source);
PV_EXPORT const char *zo_gs_get_protocol_name(zo_gs_request_t protocol);

/* Reads the daemon's notifications and calls their callbacks. */
PV_EXPORT zo_gs_rc_t zo_gs_dispatch(zo_gs_dispatch_flag_t flag);

/* Debug output on standard error, by level (ZO_GSDBGLVL). */
PV_EXPORT void zo_gs_set_debug_level(int level);
PV_EXPORT int zo_gs_debugging(int level);
/* The attribute makes the compiler check the arguments against the format. The internal GSDBG
   macro asks zo_gs_debugging first, so its arguments are not evaluated when the level is off and
   must have no side effects. */
PV_EXPORT void zo_gs_debug(int level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* Message texts (entries 1 to 37). */
PV_EXPORT const char *getmsg_zo_gs_client(int entry);
PV_EXPORT const char *getmsg_zo_gs_client_def(int entry);
PV_EXPORT const char *getmsg_zo_gs_client_nls(int entry, const char *locale);
PV_EXPORT const char *setmsg_locale_zo_gs_client(const char *locale);

#ifdef __cplusplus
}
#endif

#endif
