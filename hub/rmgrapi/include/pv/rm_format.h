/* The resource manager protocol between hubd and a resource manager on
 * libpv_rm, for both ends. One stream message:
 *
 *   message:  rmi_msg_hdr_t (12) | n x rmi_msg_pkt_entry_t (8) | packets
 *   packet:   word 0 (kind << 24 | length) | fixed part | error area | value area
 *   target:   kind u16 | command index u16 | class id u16 | 0 u16 | resource token u32
 *
 * Both ends run on one node: every integer is in host order and nobody
 * converts; the byte-order byte is written, never read. Offsets are u32;
 * RMI_NO_OFFSET means absent. Offsets in the message header count from the
 * message start, offsets in a packet from the packet start, except that
 * indirect protocol values count from their value data area and a command's
 * value-area pair counts from the command start. The library's writer puts
 * its first packet at 12 + 8n; hubd writes four more reserved bytes so that
 * its packets start on 8-byte boundaries; readers find packets through the
 * entries only.
 *
 * Every record here has 4-byte alignment: an 8-byte protocol value inside a
 * packet may lie at an offset that is only a multiple of 4, so value slots
 * are two u32 words (rmi_value_slot_t) and are copied, never cast.
 *
 * Fields that the two sides have read at different widths (the client
 * identifier of 0x1001, the monitoring kind of 0x4020 and 0x4021, the class
 * id of a bind-resource response entry) are written as the full width with
 * the upper bytes zero, so either reading gives the same number. */
#ifndef PV_RM_FORMAT_H
#define PV_RM_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define RMI_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define RMI_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define RMI_NO_OFFSET 0xFFFFFFFFu

/* Message header. */
#define RMI_MSG_VERSION 1
#define RMI_MSG_LITTLE_ENDIAN 2
#define RMI_MSG_BIG_ENDIAN 1
#define RMI_MSG_PROTO_RM 2
#define RMI_MSG_HDR_SIZE(n) (12u + 8u * (uint32_t)(n))     /* as the library writes it */
#define RMI_MSG_HUB_HDR_SIZE(n) (16u + 8u * (uint32_t)(n)) /* as hubd writes it */
#define RMI_MSG_MAX_LENGTH 0x4000000u /* the longest message the library reads */

typedef struct rmi_msg_pkt_entry {
    uint32_t offset; /* of the packet from the message start */
    uint32_t reserved;
} rmi_msg_pkt_entry_t;

typedef struct rmi_msg_hdr {
    uint32_t length; /* of the whole message, this header included */
    uint8_t version; /* RMI_MSG_VERSION */
    uint8_t byte_order;
    uint8_t proto_type; /* RMI_MSG_PROTO_RM */
    uint8_t reserved;
    uint32_t pkt_count; /* at least 1; the entries follow */
} rmi_msg_hdr_t;

/* Packet word 0. */
#define RMI_PKT_NOTIFICATION 1
#define RMI_PKT_CMDGRP 2
#define RMI_PKT_RESPONSE 3
#define RMI_PKT_MAX_LENGTH 0xFFFFFFu
#define RMI_PKT_KIND(w) ((uint32_t)(w) >> 24)
#define RMI_PKT_LENGTH(w) ((uint32_t)(w)&RMI_PKT_MAX_LENGTH)
#define RMI_PKT_WORD0(kind, len) (((uint32_t)(kind) << 24) | ((uint32_t)(len)&RMI_PKT_MAX_LENGTH))

/* Target kinds. */
#define RMI_TARGET_NONE 0
#define RMI_TARGET_RMCP 1
#define RMI_TARGET_RCCP 2
#define RMI_TARGET_RCP 3

typedef struct rmi_target {
    uint16_t kind;      /* RMI_TARGET_... */
    uint16_t cmd_index; /* a group's target entry: its first command; a response: copied */
    uint16_t class_id;  /* kinds 2 and 3 */
    uint16_t reserved;
    uint32_t rsrc_token; /* kind 3: the library's token from the bind response */
} rmi_target_t;

/* An 8-byte protocol value (pv_pmsg_value_t) at a 4-byte boundary. */
typedef struct rmi_value_slot {
    uint32_t word[2];
} rmi_value_slot_t;

/* rm_attribute_value on the wire. */
typedef struct rmi_attr_value_rec {
    uint32_t attr_id;
    uint32_t data_type; /* pv_data_type_t */
    rmi_value_slot_t value;
} rmi_attr_value_rec_t;

/* A resource handle (pv_resource_handle_t). */
typedef struct rmi_rsrc_handle {
    uint32_t word[5];
} rmi_rsrc_handle_t;

/* ---- Notifications ---------------------------------------------------- */

typedef struct rmi_notification_hdr {
    uint32_t word0; /* kind RMI_PKT_NOTIFICATION */
    uint16_t code;
    uint16_t reserved;
    rmi_target_t target;
} rmi_notification_hdr_t;

/* From hubd to the manager. */
#define RMI_NOTIFY_CLIENT_ID 0x1001
#define RMI_NOTIFY_SHMSEG_ID 0x1002
#define RMI_NOTIFY_ASYNC_ERROR 0x1003
#define RMI_NOTIFY_MESSAGE 0x1004
#define RMI_NOTIFY_SEND_MESSAGE_ERROR 0x1005
#define RMI_NOTIFY_RECOVERY_COMPLETE 0x1006

/* From the manager to hubd. */
#define RMI_NOTIFY_RMGR_ID 0x2001
#define RMI_NOTIFY_SHMSEG_ID_ANSWER 0x2002
#define RMI_NOTIFY_RSRCS_UNDEFINED 0x2003
#define RMI_NOTIFY_PERS_ATTRS_MODIFIED 0x2004
#define RMI_NOTIFY_DYN_ATTRS_MODIFIED 0x2005
#define RMI_NOTIFY_NEW_COORDINATOR 0x2006 /* reserved, never sent */
#define RMI_NOTIFY_SEND_MESSAGE 0x2007    /* reserved, never sent */
#define RMI_NOTIFY_MATCH_SETS_CHANGED 0x2008
#define RMI_NOTIFY_SHMSEG_EXHAUSTED 0x2009

typedef struct rmi_notify_word {
    rmi_notification_hdr_t hdr;
    uint32_t value; /* 0x1001 client id (only 1 is accepted), 0x1002 / 0x2002 segment id */
} rmi_notify_word_t;

typedef struct rmi_notify_async_error {
    rmi_notification_hdr_t hdr;
    uint32_t error_offset; /* from the packet start; 28 as hubd writes it */
    uint32_t reserved;
    /* +28 the error record */
} rmi_notify_async_error_t;

typedef struct rmi_notify_message {
    rmi_notification_hdr_t hdr;
    uint32_t msg_value;
    uint32_t data_length; /* m; the data follows */
} rmi_notify_message_t;

typedef struct rmi_notify_send_message_error {
    rmi_notification_hdr_t hdr;
    uint32_t msg_value;
    uint32_t error_offset; /* RMI_NO_OFFSET none */
    uint32_t reserved;
    uint32_t node_count; /* m u32 node numbers follow */
} rmi_notify_send_message_error_t;

typedef struct rmi_notify_rmgr_id {
    rmi_notification_hdr_t hdr;
    uint16_t rm_id;   /* the manager's number in the class database */
    uint16_t slot;    /* the "%d" of the manager's socket name */
    uint16_t version; /* low 16 bits of the version given to rm_init */
    uint16_t reserved;
} rmi_notify_rmgr_id_t;

typedef struct rmi_notify_count {
    rmi_notification_hdr_t hdr;
    uint32_t count; /* 0x2003: n resource handles follow */
} rmi_notify_count_t;

typedef struct rmi_notify_attrs {
    rmi_notification_hdr_t hdr;
    uint32_t value_offset; /* of the value data area; RMI_NO_OFFSET none */
    uint32_t value_length; /* 0 none */
    uint32_t count;        /* n rmi_attr_value_rec_t follow */
} rmi_notify_attrs_t;

typedef struct rmi_match_set_change {
    uint32_t match_set_id[2]; /* the daemon's u64, low word first */
    uint32_t change_type;     /* rm_match_set_change_type */
} rmi_match_set_change_t;

typedef struct rmi_notify_match_sets {
    rmi_notification_hdr_t hdr;
    rmi_rsrc_handle_t handle;
    uint32_t count; /* n rmi_match_set_change_t follow */
} rmi_notify_match_sets_t;

/* ---- Command groups --------------------------------------------------- */

#define RMI_CMDGRP_NO_INTERLEAVE 0x1u
#define RMI_CMDGRP_STOP_ON_ERROR 0x2u

typedef struct rmi_cmd_entry {
    uint32_t offset; /* of the command from the packet start */
    uint32_t reserved;
} rmi_cmd_entry_t;

typedef struct rmi_cmdgrp_hdr {
    uint32_t word0;       /* kind RMI_PKT_CMDGRP */
    uint32_t group_id;    /* the daemon's; copied into every response */
    uint32_t daemon_word; /* copied into every response */
    uint32_t flags;       /* RMI_CMDGRP_... */
    uint32_t target_count;
    uint32_t cmd_count;
    uint32_t sec_length;    /* 0 none */
    uint32_t locale_length; /* of the pv_pmsg_locale_info_t block */
    uint32_t sec_offset;    /* RMI_NO_OFFSET none */
    uint32_t reserved1;
    uint32_t locale_offset; /* RMI_NO_OFFSET none */
    uint32_t reserved2;
    uint32_t targets_offset; /* target_count rmi_target_t */
    uint32_t reserved3;
    /* +56 cmd_count rmi_cmd_entry_t */
} rmi_cmdgrp_hdr_t;

typedef struct rmi_cmd_hdr {
    uint32_t length; /* of the command */
    uint16_t code;
    uint16_t work_type; /* 0 from hubd; the manager's reader stores the work type here */
} rmi_cmd_hdr_t;

#define RMI_CMD_BASE 0x4000
#define RMI_CMD_MAX 36
#define RMI_NOTIFY_BASE 0x1000
#define RMI_NOTIFY_MAX 6
#define RMI_CMD_VALIDATE_HANDLES 0x4001
#define RMI_CMD_BIND_RCCP 0x4002
#define RMI_CMD_UNBIND_RCCP 0x4003
#define RMI_CMD_JOIN_PHASE0 0x4004
#define RMI_CMD_JOIN_PHASE1 0x4005
#define RMI_CMD_ENUM_RSRCS 0x4006
#define RMI_CMD_ENUM_SELECT_RSRCS 0x4007
#define RMI_CMD_DEFINE_CONSTRAINT 0x4008
#define RMI_CMD_UNDEFINE_CONSTRAINT 0x4009
#define RMI_CMD_CONSTRAINT_ADVISORY 0x400A
#define RMI_CMD_BIND_RCP 0x400B
#define RMI_CMD_UNBIND_RCP 0x400C
#define RMI_CMD_DEFINE_RSRC 0x400D
#define RMI_CMD_UNDEFINE_RSRCS 0x400E
#define RMI_CMD_REFRESH_CONFIG 0x400F
#define RMI_CMD_INTEGRITY_CHECK 0x4010
#define RMI_CMD_INVOKE_ACTION 0x4011
#define RMI_CMD_ENUM_CONSTRAINTS 0x4012
#define RMI_CMD_GET_ATTR_VALUES 0x4013
#define RMI_CMD_SET_ATTR_VALUES 0x4014
#define RMI_CMD_ONLINE 0x4015
#define RMI_CMD_OFFLINE 0x4016
#define RMI_CMD_RESET 0x4017
#define RMI_CMD_GET_CONTROL_LOG 0x4018
#define RMI_CMD_GET_ACL 0x4019
#define RMI_CMD_SET_ACL 0x401A
#define RMI_CMD_GET_NEW_RSRC_ACL 0x401B
#define RMI_CMD_SET_NEW_RSRC_ACL 0x401C
#define RMI_CMD_INJECT_ERROR 0x401D
#define RMI_CMD_ENABLE_PERS_NOTIFY 0x401E
#define RMI_CMD_DISABLE_PERS_NOTIFY 0x401F
#define RMI_CMD_START_MONITOR 0x4020
#define RMI_CMD_STOP_MONITOR 0x4021
#define RMI_CMD_UNUSED 0x4022
#define RMI_CMD_START_MATCH_SET 0x4023
#define RMI_CMD_STOP_MATCH_SET 0x4024

/* Bodies, from the command start. */
typedef struct rmi_cmd_count {
    rmi_cmd_hdr_t hdr;
    uint32_t count; /* the n entries follow at +12 (ids, u16 class ids, handles, ...) */
} rmi_cmd_count_t;

typedef struct rmi_cmd_integrity_check {
    rmi_cmd_hdr_t hdr;
    uint32_t check_type; /* hub_integrity_check_type_t */
    uint32_t argument;
} rmi_cmd_integrity_check_t;

typedef struct rmi_cmd_bind_rcp_entry {
    rmi_rsrc_handle_t handle;
    uint32_t daemon_word;
} rmi_cmd_bind_rcp_entry_t;

/* 0x4020, 0x4021: the monitoring kind is a full word (hubd writes 1); the
 * manager uses its low 16 bits. */
typedef struct rmi_cmd_monitor {
    rmi_cmd_hdr_t hdr;
    uint32_t kind;
    uint32_t count; /* entries from +16 */
} rmi_cmd_monitor_t;

typedef struct rmi_cmd_monitor_entry {
    uint32_t interval; /* seconds; the manager takes the low 16 bits, signed */
    uint32_t attr_id;
} rmi_cmd_monitor_entry_t;

/* Commands with a value area: the pair counts from the command start. */
typedef struct rmi_cmd_value_area {
    rmi_cmd_hdr_t hdr;
    uint32_t value_offset; /* RMI_NO_OFFSET none */
    uint32_t value_length;
} rmi_cmd_value_area_t;

/* 0x400D define (type at +16, options at +24, count +32, records +36) and
 * 0x400E undefine (the same with handles at +36). */
typedef struct rmi_cmd_define {
    rmi_cmd_value_area_t va;
    uint32_t data_type; /* PV_SD_PTR */
    uint32_t reserved;
    rmi_value_slot_t options;
    uint32_t count;
} rmi_cmd_define_t;

/* 0x4011 action, 0x401D inject error: a word at +16, the type at +20 and the
 * value at +28. */
typedef struct rmi_cmd_word_value {
    rmi_cmd_value_area_t va;
    uint32_t word; /* action id, error injection id or the Online argument */
    uint32_t data_type;
    uint32_t reserved;
    rmi_value_slot_t value;
} rmi_cmd_word_value_t;

/* 0x4016, 0x4017, 0x401A, 0x401C: the type at +16 and the value at +24. */
typedef struct rmi_cmd_value {
    rmi_cmd_value_area_t va;
    uint32_t data_type;
    uint32_t reserved;
    rmi_value_slot_t value;
} rmi_cmd_value_t;

/* 0x4014 set attribute values: count at +16, records at +20. */
typedef struct rmi_cmd_set_attrs {
    rmi_cmd_value_area_t va;
    uint32_t count;
} rmi_cmd_set_attrs_t;

/* 0x4015 Online: as rmi_cmd_word_value_t, then count at +36 and the
 * 24-byte hub_constraint_resolved_t records at +40. */
typedef struct rmi_cmd_online {
    rmi_cmd_word_value_t wv;
    uint32_t count;
} rmi_cmd_online_t;

/* 0x4023 and 0x4024. */
typedef struct rmi_cmd_match_set {
    rmi_cmd_hdr_t hdr;
    uint32_t match_set_id[2]; /* the daemon's u64, low word first */
    uint32_t options;         /* 0x4023 only; its selection string follows at +20 */
} rmi_cmd_match_set_t;

/* ---- Responses -------------------------------------------------------- */

#define RMI_RSP_FINAL 0x01u
#define RMI_RSP_REDIRECTED 0x02u

typedef struct rmi_response_hdr {
    uint32_t word0; /* kind RMI_PKT_RESPONSE */
    uint16_t code;  /* the command answered */
    uint16_t flags; /* RMI_RSP_... */
    uint32_t group_id;
    uint32_t daemon_word;
    uint32_t cmd_index;  /* of the answered command in its group */
    rmi_target_t target; /* the group's target entry, verbatim */
    uint32_t redirect;
} rmi_response_hdr_t;

typedef struct rmi_rsp_error {
    rmi_response_hdr_t hdr;
    uint32_t error; /* offset of an error record, RMI_NO_OFFSET none */
    uint32_t reserved;
} rmi_rsp_simple_t;

typedef struct rmi_rsp_count {
    rmi_response_hdr_t hdr;
    uint32_t count; /* the entries follow at +40 */
} rmi_rsp_count_t;

typedef struct rmi_rsp_class_id_entry {
    uint16_t class_id;
    uint16_t reserved;
    uint32_t error;
    uint32_t reserved2;
} rmi_rsp_class_id_entry_t;

typedef struct rmi_rsp_bind_rcp_entry {
    rmi_rsrc_handle_t handle;
    uint16_t class_id; /* upper half written 0 */
    uint16_t reserved;
    uint32_t rsrc_token; /* the library's slot index (0 is a slot); a failed bind shows in error */
    uint32_t daemon_word;
    uint32_t error;
    uint32_t reserved2;
} rmi_rsp_bind_rcp_entry_t;

typedef struct rmi_rsp_token_entry {
    uint32_t rsrc_token;
    uint32_t error;
    uint32_t reserved;
} rmi_rsp_token_entry_t;

typedef struct rmi_rsp_handle_entry {
    rmi_rsrc_handle_t handle; /* all zero when none */
    uint32_t error;
    uint32_t reserved;
} rmi_rsp_handle_entry_t;

typedef struct rmi_rsp_enum {
    rmi_response_hdr_t hdr;
    uint32_t error; /* for the whole response */
    uint32_t reserved;
    uint32_t count; /* handles from +48 */
} rmi_rsp_enum_t;

typedef struct rmi_rsp_integrity_entry {
    uint32_t severity; /* hub_severity_t */
    uint32_t integer;
    uint32_t error;
    uint32_t reserved;
} rmi_rsp_integrity_entry_t;

/* Action and attribute value responses carry a value area. */
typedef struct rmi_rsp_values {
    rmi_response_hdr_t hdr;
    uint32_t value_offset; /* RMI_NO_OFFSET none */
    uint32_t value_length; /* 0 none */
    uint32_t count;        /* entries from +48 */
} rmi_rsp_values_t;

typedef struct rmi_rsp_action_entry {
    uint32_t integer;
    uint32_t data_type; /* PV_SD_PTR, 0 with an error */
    uint32_t reserved;
    rmi_value_slot_t value;
    uint32_t error;
    uint32_t reserved2;
} rmi_rsp_action_entry_t;

typedef struct rmi_rsp_attr_value_entry {
    rmi_attr_value_rec_t rec; /* data type 0 and a zero value with an error */
    uint32_t error;
    uint32_t reserved;
} rmi_rsp_attr_value_entry_t;

typedef struct rmi_rsp_monitor_entry {
    uint32_t cell_offset; /* in the shared memory segment, RMI_NO_OFFSET none */
    rmi_attr_value_rec_t rec;
    uint32_t error;
    uint32_t reserved;
} rmi_rsp_monitor_entry_t;

typedef struct rmi_rsp_attr_id_entry {
    uint32_t attr_id;
    uint32_t error;
    uint32_t reserved;
} rmi_rsp_attr_id_entry_t;

typedef struct rmi_rsp_control_log_entry {
    uint32_t type; /* hub_log_entry_type_t */
    uint32_t error;
    uint32_t reserved;
    uint32_t time_stamp; /* seconds */
} rmi_rsp_control_log_entry_t;

#define RMI_CONSTRAINT_SIZE 80 /* hub_constraint_t */

typedef struct rmi_rsp_acl {
    rmi_response_hdr_t hdr;
    uint32_t error;
    uint32_t reserved[3];
    uint32_t data_type; /* PV_BINARY_PTR, 0 without a list */
    uint32_t reserved2;
    rmi_value_slot_t value;
} rmi_rsp_acl_t;

/* ---- Error records ---------------------------------------------------- */

typedef struct rmi_error_arg {
    uint32_t type;     /* cu_error_arg_type_t */
    uint32_t value[2]; /* int, long, pointer: word 0; long long, double: both; string: offset */
} rmi_error_arg_t;

typedef struct rmi_error_data {
    uint32_t error_id;
    uint32_t ffdc_offset; /* of the failure identifier; RMI_NO_OFFSET none */
    uint32_t cat_offset;  /* of the catalog name */
    uint32_t msg_set;
    uint32_t msg_num;
    uint32_t default_offset; /* of the default text */
    uint16_t arg_count;
    uint16_t reserved;
    /* +28 arg_count rmi_error_arg_t; strings follow the record: catalog,
     * failure identifier, default text, string arguments, each with its NUL */
} rmi_error_data_t;

#define RMI_ERROR_RECORD_MIN 40u
#define RMI_ERROR_RECORD_SIZE(a)                                               \
    ((28u + 12u * (uint32_t)(a)) < RMI_ERROR_RECORD_MIN ? RMI_ERROR_RECORD_MIN \
                                                        : (28u + 12u * (uint32_t)(a)))

/* ---- Fixed part sizes --------------------------------------------------- */

#define RMI_NOTIFY_RMGR_ID_SIZE 28u
#define RMI_RSP_SIMPLE_SIZE 44u
#define RMI_RSP_COUNT_SIZE(n) (40u + 12u * (uint32_t)(n)) /* class id, unbind rcp, attr id */
#define RMI_RSP_BIND_RCP_SIZE(n) (40u + 40u * (uint32_t)(n))
#define RMI_RSP_HANDLES_SIZE(n) (40u + 28u * (uint32_t)(n))
#define RMI_RSP_ENUM_SIZE(n) (48u + 20u * (uint32_t)(n))
#define RMI_RSP_INTEGRITY_SIZE(n) (40u + 16u * (uint32_t)(n))
#define RMI_RSP_ACTION_SIZE(n) (48u + 28u * (uint32_t)(n))
#define RMI_RSP_CONSTRAINTS_SIZE(n) (40u + 80u * (uint32_t)(n))
#define RMI_RSP_ATTR_VALUE_SIZE(n) (48u + 24u * (uint32_t)(n))
#define RMI_RSP_MONITOR_SIZE(n) (48u + 28u * (uint32_t)(n))
#define RMI_RSP_CONTROL_LOG_SIZE(n) (40u + 16u * (uint32_t)(n))
#define RMI_RSP_ACL_SIZE 68u

/* ---- Sizes and offsets -------------------------------------------------- */

RMI_STATIC_ASSERT(sizeof(rmi_msg_hdr_t) == 12, "message header is 12 bytes");
RMI_STATIC_ASSERT(offsetof(rmi_msg_hdr_t, version) == 4, "version at 4");
RMI_STATIC_ASSERT(offsetof(rmi_msg_hdr_t, byte_order) == 5, "byte order at 5");
RMI_STATIC_ASSERT(offsetof(rmi_msg_hdr_t, proto_type) == 6, "protocol type at 6");
RMI_STATIC_ASSERT(offsetof(rmi_msg_hdr_t, pkt_count) == 8, "packet count at 8");
RMI_STATIC_ASSERT(sizeof(rmi_msg_pkt_entry_t) == 8, "packet entry is 8 bytes");

RMI_STATIC_ASSERT(sizeof(rmi_target_t) == 12, "target is 12 bytes");
RMI_STATIC_ASSERT(offsetof(rmi_target_t, cmd_index) == 2, "command index at 2");
RMI_STATIC_ASSERT(offsetof(rmi_target_t, class_id) == 4, "class id at 4");
RMI_STATIC_ASSERT(offsetof(rmi_target_t, rsrc_token) == 8, "resource token at 8");
RMI_STATIC_ASSERT(sizeof(rmi_value_slot_t) == 8, "value slot is 8 bytes");
RMI_STATIC_ASSERT(sizeof(rmi_attr_value_rec_t) == 16, "attribute value record is 16 bytes");
RMI_STATIC_ASSERT(offsetof(rmi_attr_value_rec_t, value) == 8, "record value at 8");
RMI_STATIC_ASSERT(sizeof(rmi_rsrc_handle_t) == 20, "resource handle is 20 bytes");

RMI_STATIC_ASSERT(sizeof(rmi_notification_hdr_t) == 20, "notification header is 20 bytes");
RMI_STATIC_ASSERT(offsetof(rmi_notification_hdr_t, code) == 4, "notification code at 4");
RMI_STATIC_ASSERT(offsetof(rmi_notification_hdr_t, target) == 8, "notification target at 8");
RMI_STATIC_ASSERT(sizeof(rmi_notify_word_t) == 24, "0x1001, 0x1002, 0x2002 are 24 bytes");
RMI_STATIC_ASSERT(sizeof(rmi_notify_async_error_t) == 28, "0x1003 record at 28");
RMI_STATIC_ASSERT(28 + RMI_ERROR_RECORD_MIN == 68, "0x1003 is 68 bytes");
RMI_STATIC_ASSERT(sizeof(rmi_notify_message_t) == 28, "0x1004 data at 28");
RMI_STATIC_ASSERT(sizeof(rmi_notify_send_message_error_t) == 36, "0x1005 nodes at 36");
RMI_STATIC_ASSERT(offsetof(rmi_notify_send_message_error_t, error_offset) == 24,
                  "0x1005 error at 24");
RMI_STATIC_ASSERT(sizeof(rmi_notify_rmgr_id_t) == RMI_NOTIFY_RMGR_ID_SIZE, "0x2001 is 28 bytes");
RMI_STATIC_ASSERT(offsetof(rmi_notify_rmgr_id_t, slot) == 22, "0x2001 slot at 22");
RMI_STATIC_ASSERT(offsetof(rmi_notify_rmgr_id_t, version) == 24, "0x2001 version at 24");
RMI_STATIC_ASSERT(sizeof(rmi_notify_count_t) == 24, "0x2003 handles at 24");
RMI_STATIC_ASSERT(sizeof(rmi_notify_attrs_t) == 32, "0x2004, 0x2005 records at 32");
RMI_STATIC_ASSERT(offsetof(rmi_notify_attrs_t, count) == 28, "0x2004 count at 28");
RMI_STATIC_ASSERT(sizeof(rmi_match_set_change_t) == 12, "match set change is 12 bytes");
RMI_STATIC_ASSERT(offsetof(rmi_notify_match_sets_t, count) == 40, "0x2008 count at 40");
RMI_STATIC_ASSERT(sizeof(rmi_notify_match_sets_t) == 44, "0x2008 entries at 44");

RMI_STATIC_ASSERT(sizeof(rmi_cmdgrp_hdr_t) == 56, "command entries at 56");
RMI_STATIC_ASSERT(offsetof(rmi_cmdgrp_hdr_t, flags) == 12, "group flags at 12");
RMI_STATIC_ASSERT(offsetof(rmi_cmdgrp_hdr_t, target_count) == 16, "target count at 16");
RMI_STATIC_ASSERT(offsetof(rmi_cmdgrp_hdr_t, cmd_count) == 20, "command count at 20");
RMI_STATIC_ASSERT(offsetof(rmi_cmdgrp_hdr_t, sec_offset) == 32, "security offset at 32");
RMI_STATIC_ASSERT(offsetof(rmi_cmdgrp_hdr_t, locale_offset) == 40, "locale offset at 40");
RMI_STATIC_ASSERT(offsetof(rmi_cmdgrp_hdr_t, targets_offset) == 48, "targets offset at 48");
RMI_STATIC_ASSERT(sizeof(rmi_cmd_entry_t) == 8, "command entry is 8 bytes");
RMI_STATIC_ASSERT(sizeof(rmi_cmd_hdr_t) == 8, "command header is 8 bytes");
RMI_STATIC_ASSERT(sizeof(rmi_cmd_count_t) == 12, "counted entries at 12");
RMI_STATIC_ASSERT(sizeof(rmi_cmd_bind_rcp_entry_t) == 24, "bind resource entry is 24 bytes");
RMI_STATIC_ASSERT(sizeof(rmi_cmd_monitor_t) == 16, "monitor entries at 16");
RMI_STATIC_ASSERT(offsetof(rmi_cmd_monitor_t, kind) == 8, "monitoring kind at 8");
RMI_STATIC_ASSERT(sizeof(rmi_cmd_monitor_entry_t) == 8, "monitor entry is 8 bytes");
RMI_STATIC_ASSERT(sizeof(rmi_cmd_value_area_t) == 16, "value-area pair at 8");
RMI_STATIC_ASSERT(offsetof(rmi_cmd_define_t, data_type) == 16, "define type at 16");
RMI_STATIC_ASSERT(offsetof(rmi_cmd_define_t, options) == 24, "define options at 24");
RMI_STATIC_ASSERT(sizeof(rmi_cmd_define_t) == 36, "define records at 36");
RMI_STATIC_ASSERT(offsetof(rmi_cmd_word_value_t, data_type) == 20, "action type at 20");
RMI_STATIC_ASSERT(offsetof(rmi_cmd_word_value_t, value) == 28, "action value at 28");
RMI_STATIC_ASSERT(offsetof(rmi_cmd_value_t, value) == 24, "option value at 24");
RMI_STATIC_ASSERT(sizeof(rmi_cmd_set_attrs_t) == 20, "set records at 20");
RMI_STATIC_ASSERT(sizeof(rmi_cmd_online_t) == 40, "online constraints at 40");
RMI_STATIC_ASSERT(offsetof(rmi_cmd_match_set_t, options) == 16, "match set options at 16");
RMI_STATIC_ASSERT(sizeof(rmi_cmd_match_set_t) == 20, "match set selection at 20");

RMI_STATIC_ASSERT(sizeof(rmi_response_hdr_t) == 36, "response body at 36");
RMI_STATIC_ASSERT(offsetof(rmi_response_hdr_t, flags) == 6, "response flags at 6");
RMI_STATIC_ASSERT(offsetof(rmi_response_hdr_t, group_id) == 8, "group id at 8");
RMI_STATIC_ASSERT(offsetof(rmi_response_hdr_t, cmd_index) == 16, "command index at 16");
RMI_STATIC_ASSERT(offsetof(rmi_response_hdr_t, target) == 20, "response target at 20");
RMI_STATIC_ASSERT(offsetof(rmi_response_hdr_t, redirect) == 32, "redirect at 32");
RMI_STATIC_ASSERT(sizeof(rmi_rsp_simple_t) == RMI_RSP_SIMPLE_SIZE, "simple is 44 bytes");
RMI_STATIC_ASSERT(sizeof(rmi_rsp_count_t) == 40, "counted entries at 40");
RMI_STATIC_ASSERT(sizeof(rmi_rsp_class_id_entry_t) == 12, "class id entry is 12 bytes");
RMI_STATIC_ASSERT(sizeof(rmi_rsp_bind_rcp_entry_t) == 40, "bind resource entry is 40 bytes");
RMI_STATIC_ASSERT(offsetof(rmi_rsp_bind_rcp_entry_t, class_id) == 20, "entry class id at 20");
RMI_STATIC_ASSERT(offsetof(rmi_rsp_bind_rcp_entry_t, rsrc_token) == 24, "entry token at 24");
RMI_STATIC_ASSERT(offsetof(rmi_rsp_bind_rcp_entry_t, daemon_word) == 28, "daemon word at 28");
RMI_STATIC_ASSERT(offsetof(rmi_rsp_bind_rcp_entry_t, error) == 32, "entry error at 32");
RMI_STATIC_ASSERT(sizeof(rmi_rsp_token_entry_t) == 12, "unbind resource entry is 12 bytes");
RMI_STATIC_ASSERT(sizeof(rmi_rsp_handle_entry_t) == 28, "handle entry is 28 bytes");
RMI_STATIC_ASSERT(sizeof(rmi_rsp_enum_t) == 48, "enumerated handles at 48");
RMI_STATIC_ASSERT(offsetof(rmi_rsp_enum_t, count) == 44, "enumeration count at 44");
RMI_STATIC_ASSERT(sizeof(rmi_rsp_integrity_entry_t) == 16, "finding is 16 bytes");
RMI_STATIC_ASSERT(sizeof(rmi_rsp_values_t) == 48, "value entries at 48");
RMI_STATIC_ASSERT(offsetof(rmi_rsp_values_t, value_offset) == 36, "value area at 36");
RMI_STATIC_ASSERT(sizeof(rmi_rsp_action_entry_t) == 28, "action entry is 28 bytes");
RMI_STATIC_ASSERT(offsetof(rmi_rsp_action_entry_t, value) == 12, "action value at 12");
RMI_STATIC_ASSERT(offsetof(rmi_rsp_action_entry_t, error) == 20, "action error at 20");
RMI_STATIC_ASSERT(sizeof(rmi_rsp_attr_value_entry_t) == 24, "attribute value entry is 24");
RMI_STATIC_ASSERT(sizeof(rmi_rsp_monitor_entry_t) == 28, "monitor entry is 28 bytes");
RMI_STATIC_ASSERT(offsetof(rmi_rsp_monitor_entry_t, error) == 20, "monitor error at 20");
RMI_STATIC_ASSERT(sizeof(rmi_rsp_attr_id_entry_t) == 12, "attribute id entry is 12 bytes");
RMI_STATIC_ASSERT(sizeof(rmi_rsp_control_log_entry_t) == 16, "log entry is 16 bytes");
RMI_STATIC_ASSERT(sizeof(rmi_rsp_acl_t) == RMI_RSP_ACL_SIZE, "ACL response is 68 bytes");
RMI_STATIC_ASSERT(offsetof(rmi_rsp_acl_t, data_type) == 52, "ACL type at 52");
RMI_STATIC_ASSERT(offsetof(rmi_rsp_acl_t, value) == 60, "ACL value at 60");

RMI_STATIC_ASSERT(sizeof(rmi_error_data_t) == 28, "error arguments at 28");
RMI_STATIC_ASSERT(offsetof(rmi_error_data_t, default_offset) == 20, "default text at 20");
RMI_STATIC_ASSERT(offsetof(rmi_error_data_t, arg_count) == 24, "argument count at 24");
RMI_STATIC_ASSERT(sizeof(rmi_error_arg_t) == 12, "error argument is 12 bytes");
RMI_STATIC_ASSERT(RMI_ERROR_RECORD_SIZE(0) == 40 && RMI_ERROR_RECORD_SIZE(1) == 40 &&
                      RMI_ERROR_RECORD_SIZE(2) == 52,
                  "error records are 28 + 12a bytes, at least 40");

/* ---- hubd's side: the manager segment's guard page, the identity
 * message and the daemon's bind command ---------------------------------
 *
 *   guard page: magic (32) | version "2000" (4) | cluster (256) | name (256)
 *               | u32 0 | guard words N, N-1, ..., 1 to the end of the page
 *   bind RCCP:  cmdgrp header (56) | one command entry (8) | locale (L) |
 *               target entry (12) | pad to 8 | command: len, 0x4002, n, ids */
#define RMI_SHM_MAGIC "HUB Shared Memory Magic String!"
#define RMI_SHM_VERSION "2000"
typedef struct rmi_shm_red_zone {
    char magic[32]; /* RMI_SHM_MAGIC with its NUL */
    char version[4]; /* RMI_SHM_VERSION, no NUL */
    char cluster[256]; /* the daemon's cluster id, zero-filled */
    char rm_name[256]; /* the manager's name, zero-filled */
    uint32_t zero;
    /* +552 the guard words */
} rmi_shm_red_zone_t;
#define RMI_SHM_GUARD_OFFSET 552u
#define RMI_SHM_GUARD_WORDS(page) (((uint32_t)(page)-556u) / 4u + 1u)

#define RMI_IDENT_MSG_SIZE 48u   /* header 12, one entry, 0x2001 at 20 */
#define RMI_IDENT_PKT_OFFSET 20u
#define RMI_BIND_RCCP_LOCALE_OFFSET 64u
#define RMI_BIND_RCCP_CMD_SIZE(n) ((12u + 2u * (uint32_t)(n) + 7u) & ~7u)
/* the locale is padded to 8 so that the command that follows is 8-aligned */
#define RMI_BIND_RCCP_SIZE(l, n) (80u + (((uint32_t)(l) + 7u) & ~7u) + RMI_BIND_RCCP_CMD_SIZE(n))

RMI_STATIC_ASSERT(offsetof(rmi_shm_red_zone_t, version) == 32, "segment version at 32");
RMI_STATIC_ASSERT(offsetof(rmi_shm_red_zone_t, cluster) == 36, "segment cluster at 36");
RMI_STATIC_ASSERT(offsetof(rmi_shm_red_zone_t, rm_name) == 292, "segment name at 292");
RMI_STATIC_ASSERT(offsetof(rmi_shm_red_zone_t, zero) == 548, "segment zero word at 548");
RMI_STATIC_ASSERT(sizeof(rmi_shm_red_zone_t) == RMI_SHM_GUARD_OFFSET, "guard words at 552");
RMI_STATIC_ASSERT(RMI_SHM_GUARD_WORDS(4096) == 886, "a 4096-byte page holds 886 guard words");
RMI_STATIC_ASSERT(RMI_SHM_GUARD_OFFSET + 4u * RMI_SHM_GUARD_WORDS(4096) == 4096,
                  "the guard words end with the page");
RMI_STATIC_ASSERT(RMI_IDENT_PKT_OFFSET + RMI_NOTIFY_RMGR_ID_SIZE == RMI_IDENT_MSG_SIZE,
                  "the identity message is 48 bytes");
RMI_STATIC_ASSERT(RMI_BIND_RCCP_SIZE(0, 3) == 104, "bind of three classes, no locale");

#endif
