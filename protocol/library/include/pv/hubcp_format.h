/* The client protocol (hubcp) on the wire, shared by hubd, libpv_mc and the
 * byte-order conversion of libpv_pmsg.
 *
 * A message: hubcp_msg_hdr_t (its first 8 bytes are pv_pmsg_header_t), one
 * 32-bit item offset per item counted from the message start, zero padding
 * to the header length (28 + 4 x n rounded up to 8), then the items back to
 * back, each a multiple of 8 bytes. Every integer is in the sender's byte
 * order, named in the prefix; the receiver converts.
 *
 *   message : length(4) version(1) order(1) type(1) spare(1) magic(4)
 *             kind(2) flags(2) sequence(4) hdrlen(4) count(4) offsets(4n)
 *   command : hubcp_cmd_hdr_t (32) + command-specific part
 *   response: hubcp_rsp_hdr_t (56, error part at 32) + response part */
#ifndef PV_HUBCP_FORMAT_H
#define PV_HUBCP_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define HUBCP_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define HUBCP_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define HUBCP_VERSION 0x10
#define HUBCP_PROTO_TYPE 1
#define HUBCP_BYTE_ORDER_BIG 1
#define HUBCP_BYTE_ORDER_LITTLE 2
#define HUBCP_MAGIC 0x48554250u      /* "HUBP" read as a big-endian number */
#define HUBCP_KIND_COMMANDS 0x4344u  /* "CD" */
#define HUBCP_KIND_RESPONSES 0x5253u /* "RS" */

/* Group flags of a command group message; never sent without ORDERED. */
#define HUBCP_GRP_FLAG_ORDERED 0x0001u
#define HUBCP_GRP_FLAG_NO_INTERLEAVE 0x0002u
#define HUBCP_GRP_FLAG_STOP_ON_ERROR 0x0004u

#define HUBCP_NO_OFFSET 0xFFFFFFFFu /* an absent offset */
#define HUBCP_NO_ID 0xFFFFFFFFu     /* a command or registration in no group */
#define HUBCP_ID_NONE16 0xFFFFu     /* group, command or registration id: none */
#define HUBCP_MIN_HDR_LEN 32u
#define HUBCP_MIN_RSP_LEN 56u

/* Header length of a message of n items: 28 + 4 x n rounded up to 8. */
#define HUBCP_HDR_LEN(n) ((((uint32_t)(n)) * 4u + 35u) & ~7u)
/* Identifier words: group (or registration group) id high, member id low. */
#define HUBCP_ID(group, member) ((((uint32_t)(group)) << 16) | ((uint32_t)(member)&0xFFFFu))
#define HUBCP_ID_GROUP(id) (((uint32_t)(id)) >> 16)
#define HUBCP_ID_MEMBER(id) (((uint32_t)(id)) & 0xFFFFu)

typedef struct hubcp_msg_hdr {
    uint32_t hubcp_length;      /* bytes of the whole message */
    uint8_t hubcp_version;      /* HUBCP_VERSION */
    uint8_t hubcp_byte_order;   /* bits 0-1: HUBCP_BYTE_ORDER_ */
    uint8_t hubcp_proto_type;   /* HUBCP_PROTO_TYPE */
    uint8_t hubcp_spare;        /* 0 */
    uint32_t hubcp_magic;       /* HUBCP_MAGIC */
    uint16_t hubcp_kind;        /* HUBCP_KIND_ */
    uint16_t hubcp_group_flags; /* HUBCP_GRP_FLAG_; 0 in responses */
    uint32_t hubcp_sequence;    /* the sender's message number */
    uint32_t hubcp_hdr_length;  /* HUBCP_HDR_LEN(item count) */
    uint32_t hubcp_item_count;  /* at least 1 */
    /* item offsets follow */
} hubcp_msg_hdr_t;

HUBCP_STATIC_ASSERT(sizeof(hubcp_msg_hdr_t) == 28, "message header is 28 bytes");
HUBCP_STATIC_ASSERT(offsetof(hubcp_msg_hdr_t, hubcp_version) == 4, "version at 4");
HUBCP_STATIC_ASSERT(offsetof(hubcp_msg_hdr_t, hubcp_byte_order) == 5, "byte order at 5");
HUBCP_STATIC_ASSERT(offsetof(hubcp_msg_hdr_t, hubcp_proto_type) == 6, "protocol type at 6");
HUBCP_STATIC_ASSERT(offsetof(hubcp_msg_hdr_t, hubcp_magic) == 8, "magic at 8");
HUBCP_STATIC_ASSERT(offsetof(hubcp_msg_hdr_t, hubcp_kind) == 12, "kind at 12");
HUBCP_STATIC_ASSERT(offsetof(hubcp_msg_hdr_t, hubcp_group_flags) == 14, "group flags at 14");
HUBCP_STATIC_ASSERT(offsetof(hubcp_msg_hdr_t, hubcp_sequence) == 16, "sequence at 16");
HUBCP_STATIC_ASSERT(offsetof(hubcp_msg_hdr_t, hubcp_hdr_length) == 20, "header length at 20");
HUBCP_STATIC_ASSERT(offsetof(hubcp_msg_hdr_t, hubcp_item_count) == 24, "item count at 24");
HUBCP_STATIC_ASSERT(HUBCP_HDR_LEN(1) == 32 && HUBCP_HDR_LEN(2) == 40 && HUBCP_HDR_LEN(3) == 40 &&
                        HUBCP_HDR_LEN(4) == 48,
                    "header lengths by item count");

/* Common prefix of every command. */
typedef struct hubcp_cmd_hdr {
    uint32_t hubcp_cmd_length;  /* bytes of the whole command, a multiple of 8 */
    uint32_t hubcp_cmd_word;    /* code in the low 26 bits, HUBCP_CMD_FLAG_ on top */
    uint32_t hubcp_cmd_id;      /* HUBCP_ID(group id, command id), or HUBCP_NO_ID */
    uint32_t hubcp_rsp_flags;   /* 0 in commands */
    uint32_t hubcp_reg_id;      /* registration commands: HUBCP_ID(group, reg); else HUBCP_NO_ID */
    uint32_t hubcp_data_offset; /* data area from the command's first byte, or HUBCP_NO_OFFSET */
    uint32_t hubcp_data_length; /* bytes of the data area, 0 when none */
    uint32_t hubcp_reserved;    /* 0 */
} hubcp_cmd_hdr_t;

HUBCP_STATIC_ASSERT(sizeof(hubcp_cmd_hdr_t) == 32, "command prefix is 32 bytes");
HUBCP_STATIC_ASSERT(offsetof(hubcp_cmd_hdr_t, hubcp_cmd_id) == 8, "command identifier at 8");
HUBCP_STATIC_ASSERT(offsetof(hubcp_cmd_hdr_t, hubcp_reg_id) == 16, "registration id at 16");
HUBCP_STATIC_ASSERT(offsetof(hubcp_cmd_hdr_t, hubcp_data_offset) == 20, "data offset at 20");
HUBCP_STATIC_ASSERT(offsetof(hubcp_cmd_hdr_t, hubcp_data_length) == 24, "data length at 24");

/* Error part of every response. With hubcp_errnum 0 the rest carries nothing. */
typedef struct hubcp_error {
    uint32_t hubcp_errnum;      /* 0 for success */
    uint32_t hubcp_ffdc_offset; /* NUL-ended failure identifier, or HUBCP_NO_OFFSET */
    uint32_t hubcp_msg_offset;  /* NUL-ended message text, or HUBCP_NO_OFFSET */
    uint32_t hubcp_args_offset; /* hubcp_error_arg_t array, or HUBCP_NO_OFFSET */
    uint32_t hubcp_arg_count;
} hubcp_error_t;

HUBCP_STATIC_ASSERT(sizeof(hubcp_error_t) == 20, "error part is 20 bytes");

/* One message argument; offsets count from the response's first byte. */
typedef struct hubcp_error_arg {
    uint32_t hubcp_arg_type; /* cu_error_arg_type_t */
    uint32_t hubcp_arg_spare;
    union {
        uint32_t hubcp_arg_32;     /* INT, LONG, VOID_PTR */
        uint64_t hubcp_arg_64;     /* LONG_LONG */
        double hubcp_arg_double;   /* DOUBLE */
        uint32_t hubcp_arg_offset; /* CHAR_STR: offset of the string */
    } hubcp_arg_value;
} hubcp_error_arg_t;

HUBCP_STATIC_ASSERT(sizeof(hubcp_error_arg_t) == 16, "error argument is 16 bytes");
HUBCP_STATIC_ASSERT(offsetof(hubcp_error_arg_t, hubcp_arg_value) == 8, "argument value at 8");

/* Common prefix of every response and event notification. */
typedef struct hubcp_rsp_hdr {
    uint32_t hubcp_rsp_length;  /* bytes of the whole response, a multiple of 8, at least 56 */
    uint32_t hubcp_rsp_word;    /* the command word answered; HUBCP_CMD_EVENT or _CLASS_EVENT */
    uint32_t hubcp_cmd_id;      /* the command identifier answered; unused in events */
    uint32_t hubcp_rsp_flags;   /* HUBCP_RSP_FLAG_ */
    uint32_t hubcp_reg_id;      /* events and registration responses; else HUBCP_NO_ID */
    uint32_t hubcp_data_offset; /* data area, or HUBCP_NO_OFFSET */
    uint32_t hubcp_data_length; /* bytes of that area, or 0 */
    uint32_t hubcp_reserved;    /* 0, never converted */
    hubcp_error_t hubcp_error;
    uint32_t hubcp_reserved2; /* 0xFFFFFFFF, not interpreted */
} hubcp_rsp_hdr_t;

HUBCP_STATIC_ASSERT(sizeof(hubcp_rsp_hdr_t) == 56, "response prefix is 56 bytes");
HUBCP_STATIC_ASSERT(offsetof(hubcp_rsp_hdr_t, hubcp_reg_id) == 16, "registration id at 16");
HUBCP_STATIC_ASSERT(offsetof(hubcp_rsp_hdr_t, hubcp_data_offset) == 20, "data offset at 20");
HUBCP_STATIC_ASSERT(offsetof(hubcp_rsp_hdr_t, hubcp_reserved) == 28, "reserved word at 28");
HUBCP_STATIC_ASSERT(offsetof(hubcp_rsp_hdr_t, hubcp_error) == 32, "error part at 32");
HUBCP_STATIC_ASSERT(offsetof(hubcp_rsp_hdr_t, hubcp_reserved2) == 52, "reserved word at 52");

#define HUBCP_RSP_FLAG_LAST 0x00000001u        /* the last response to the command */
#define HUBCP_RSP_FLAG_ABBREVIATED 0x00000002u /* progress only, no result */

/* Start-session command: fixed part, then locale block, mechanism list and
 * program name back to back, padded at the end to a multiple of 8. */
typedef struct hubcp_start_session_cmd {
    hubcp_cmd_hdr_t hubcp_hdr;
    uint32_t hubcp_locale_offset; /* always 96 */
    uint32_t hubcp_locale_length;
    uint32_t hubcp_mechs_offset; /* or HUBCP_NO_OFFSET */
    uint32_t hubcp_mechs_length; /* or 0 */
    int64_t hubcp_pid;
    int64_t hubcp_start_sec;
    uint32_t hubcp_start_usec;
    uint32_t hubcp_prog_name_offset;
    uint32_t hubcp_group_id_mask;   /* 0x0000FFFF */
    uint32_t hubcp_group_id_shift;  /* 16 */
    uint32_t hubcp_member_id_mask;  /* 0x0000FFFF */
    uint32_t hubcp_member_id_shift; /* 0 */
    uint32_t hubcp_session_opts;    /* mc_session_opts_t */
    uint32_t hubcp_reserved;
} hubcp_start_session_cmd_t;

HUBCP_STATIC_ASSERT(sizeof(hubcp_start_session_cmd_t) == 96,
                    "start-session fixed part is 96 bytes");
HUBCP_STATIC_ASSERT(offsetof(hubcp_start_session_cmd_t, hubcp_locale_offset) == 32, "locale at 32");
HUBCP_STATIC_ASSERT(offsetof(hubcp_start_session_cmd_t, hubcp_mechs_offset) == 40, "mechs at 40");
HUBCP_STATIC_ASSERT(offsetof(hubcp_start_session_cmd_t, hubcp_pid) == 48, "pid at 48");
HUBCP_STATIC_ASSERT(offsetof(hubcp_start_session_cmd_t, hubcp_start_sec) == 56, "seconds at 56");
HUBCP_STATIC_ASSERT(offsetof(hubcp_start_session_cmd_t, hubcp_start_usec) == 64, "usec at 64");
HUBCP_STATIC_ASSERT(offsetof(hubcp_start_session_cmd_t, hubcp_prog_name_offset) == 68,
                    "name at 68");
HUBCP_STATIC_ASSERT(offsetof(hubcp_start_session_cmd_t, hubcp_group_id_mask) == 72, "mask at 72");
HUBCP_STATIC_ASSERT(offsetof(hubcp_start_session_cmd_t, hubcp_session_opts) == 88, "opts at 88");

#define HUBCP_START_SESSION_LOCALE_OFFSET 96u
#define HUBCP_PROG_NAME_MAX 39 /* characters, NUL not counted */

/* Authenticate command: fixed part, then the credentials, padded to 8. */
typedef struct hubcp_authenticate_cmd {
    hubcp_cmd_hdr_t hubcp_hdr;
    uint32_t hubcp_creds_offset; /* 40, or HUBCP_NO_OFFSET */
    uint32_t hubcp_creds_length;
} hubcp_authenticate_cmd_t;

HUBCP_STATIC_ASSERT(sizeof(hubcp_authenticate_cmd_t) == 40, "authenticate fixed part is 40 bytes");

/* Start-session and authenticate responses. */
typedef struct hubcp_session_rsp {
    hubcp_rsp_hdr_t hubcp_hdr;
    uint32_t hubcp_sec_offset; /* or HUBCP_NO_OFFSET; inside the response with its length */
    uint32_t hubcp_sec_length;
} hubcp_session_rsp_t;

HUBCP_STATIC_ASSERT(sizeof(hubcp_session_rsp_t) == 64, "session step response is 64 bytes");

/* Command word flags. */
#define HUBCP_CMD_FLAG_ORDERABLE 0x80000000u
#define HUBCP_CMD_FLAG_REGISTRATION 0x40000000u
#define HUBCP_CMD_FLAG_EVENT 0x20000000u
#define HUBCP_CMD_FLAG_UNREGISTRATION 0x10000000u
#define HUBCP_CMD_FLAG_SELECTION 0x08000000u
#define HUBCP_CMD_FLAG_CLASS 0x04000000u
#define HUBCP_CMD_FLAG_MASK 0xFC000000u
/* An event notification carries one of these in its word. */
#define HUBCP_CMD_FLAG_EVENT_KINDS 0x70000000u

#define HUBCP_CMD_CODE_MASK 0x03FFFFFFu
#define HUBCP_CMD_CODE(word) (((uint32_t)(word)) & HUBCP_CMD_CODE_MASK)
#define HUBCP_CMD_MAX_CODE 43

/* The one valid command word of each code. */
#define HUBCP_CMD_START_SESSION 0x00000001u
#define HUBCP_CMD_AUTHENTICATE 0x00000002u
#define HUBCP_CMD_REG_EVENT_SELECT 0x48000003u
#define HUBCP_CMD_REG_EVENT_HANDLE 0x40000004u
#define HUBCP_CMD_REG_CLASS_EVENT 0x44000005u
#define HUBCP_CMD_EVENT 0x20000006u
#define HUBCP_CMD_CLASS_EVENT 0x20000007u
#define HUBCP_CMD_UNREG_EVENT 0x10000008u
#define HUBCP_CMD_ENUMERATE_RESOURCES 0x00000009u
#define HUBCP_CMD_QUERY_P_SELECT 0x8800000Au
#define HUBCP_CMD_QUERY_D_SELECT 0x0800000Bu
#define HUBCP_CMD_QUERY_P_HANDLE 0x8000000Cu
#define HUBCP_CMD_QUERY_D_HANDLE 0x0000000Du
#define HUBCP_CMD_CLASS_QUERY_P 0x0400000Eu
#define HUBCP_CMD_CLASS_QUERY_D 0x0400000Fu
#define HUBCP_CMD_QDEF_RESOURCE_CLASS 0x00000010u
#define HUBCP_CMD_QDEF_P_ATTRIBUTE 0x00000011u
#define HUBCP_CMD_QDEF_D_ATTRIBUTE 0x00000012u
#define HUBCP_CMD_QDEF_SBS 0x00000013u
#define HUBCP_CMD_QDEF_SD 0x00000014u
#define HUBCP_CMD_QDEF_VALID_VALUES 0x00000015u
#define HUBCP_CMD_QDEF_ACTIONS 0x00000016u
#define HUBCP_CMD_QDEF_ERR_INJECT 0x00000017u
#define HUBCP_CMD_QDEF_DEPENDENCIES 0x00000018u
#define HUBCP_CMD_VALIDATE_RSRC_HNDL 0x00000019u
#define HUBCP_CMD_DEFINE_RESOURCE 0x0000001Au
#define HUBCP_CMD_UNDEFINE_RESOURCE 0x0000001Bu
#define HUBCP_CMD_REFRESH_CONFIG 0x0000001Cu
#define HUBCP_CMD_DO_INTEGRITY_CHECK 0x0000001Du
#define HUBCP_CMD_SET_SELECT 0x8800001Eu
#define HUBCP_CMD_SET_HANDLE 0x8000001Fu
#define HUBCP_CMD_CLASS_SET 0x04000020u
#define HUBCP_CMD_INVOKE_ACTION 0x80000021u
#define HUBCP_CMD_INVOKE_CLASS_ACTION 0x04000022u
#define HUBCP_CMD_ENUM_CONSTRAINTS 0x80000023u
#define HUBCP_CMD_DEFINE_CONSTRAINT 0x80000024u
#define HUBCP_CMD_UNDEFINE_CONSTRAINT 0x80000025u
#define HUBCP_CMD_ONLINE 0x80000026u
#define HUBCP_CMD_OFFLINE 0x80000027u
#define HUBCP_CMD_RESET 0x80000028u
#define HUBCP_CMD_CONSTRAINT_ADVISORY 0x80000029u
#define HUBCP_CMD_GET_CONTROL_LOG 0x8000002Au
#define HUBCP_CMD_INJECT_ERROR 0x8000002Bu

HUBCP_STATIC_ASSERT(HUBCP_CMD_CODE(HUBCP_CMD_INJECT_ERROR) == HUBCP_CMD_MAX_CODE,
                    "codes run to 43");

#endif
