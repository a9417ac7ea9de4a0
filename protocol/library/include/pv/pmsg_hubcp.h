/* Byte order of protocol messages, and its conversion in place for the
 * client command protocol (hubcp).
 *
 * The sender writes a message in its own byte order and says which in the
 * header; a receiver of the other order converts it in place. Counts, offsets
 * and data types are read after their own conversion. Every offset, count and
 * length is checked, before anything is read or written through it, against
 * the message's total length and the length of the item (command or
 * response, its first word) that holds it; the anchors of protocol values
 * against their data area and enclosing structured data or array. Structured
 * data holds no structured data (nor arrays of it), as the value layout
 * requires, which bounds the nesting; and an item converts no more bytes
 * than it holds (a well-formed one converts each byte at most once), which
 * bounds the work when anchors share data. Items follow one another in the
 * order of their offsets. After any failure the message is partly converted
 * and must be discarded.
 *
 * Codes: 0 success; 9 a command code above 43, a code without converter, a
 * code word whose flags differ from the table's, a structured byte string
 * value, or a message that breaks the rules above; 15 byte-order bits neither
 * 1 nor 2; 16 a protocol type other than 1. */
#ifndef PV_PMSG_HUBCP_H
#define PV_PMSG_HUBCP_H

#include <stddef.h>

#include <pv/cu_base.h>
#include <pv/pmsg_value.h>

PV_EXTERN_C_BEGIN

/* The 8 bytes that begin every protocol message. */
typedef struct pv_pmsg_header {
    pv_pmsg_len_t pv_pmsg_length;  /* the message's total length */
    pv_uint8_t pv_pmsg_version;    /* each protocol's own */
    pv_uint8_t pv_pmsg_arch_props; /* bits 0-1: the sender's byte order */
    pv_uint8_t pv_pmsg_proto_type; /* PV_PMSG_PROTO_HUBCP or PV_PMSG_PROTO_RM */
    pv_uint8_t pv_pmsg_spare;
} pv_pmsg_header_t;

PV_STATIC_ASSERT(sizeof(pv_pmsg_header_t) == 8, "protocol message header is 8 bytes");

#define PV_PMSG_ARCH_BYTE_ORDER 0x03 /* the byte-order bits of pv_pmsg_arch_props */
#define PV_PMSG_BIG_ENDIAN 1
#define PV_PMSG_LITTLE_ENDIAN 2
/* This machine's own order. */
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define PV_PMSG_OWN_BYTE_ORDER PV_PMSG_BIG_ENDIAN
#else
#define PV_PMSG_OWN_BYTE_ORDER PV_PMSG_LITTLE_ENDIAN
#endif

#define PV_PMSG_PROTO_HUBCP 1 /* client command protocol */
#define PV_PMSG_PROTO_RM 2    /* resource manager protocol */

/* A client protocol message: this 28-byte header, then one 32-bit item
 * offset per item (from the message start), then the items. */
#define PV_PMSG_HUBCP_HDR_SIZE 28
#define PV_PMSG_HUBCP_ITEM_COUNT 24 /* offset of the item count */
#define PV_PMSG_HUBCP_CMD_CODES 44  /* command codes 0 to 43 */

/* Reads the byte-order bits of a message header; when they differ from this
 * machine's order, converts pv_pmsg_length in place and sets *required to 1,
 * else to 0. 15 (and *required 0) for bits neither 1 nor 2. */
PV_EXPORT int pv_pmsg_cnv_required_1(pv_pmsg_header_t *header, int *required);

/* Converts the client protocol header (its length already converted) and
 * offset_count item offsets, or with offset_count 0 or less as many as the
 * item count says. 16 for a protocol type other than 1. */
PV_EXPORT int pv_pmsg_convert_hubcp_hdr_1(void *message, int offset_count);

/* Converts count 32-bit offsets; the caller vouches that they lie in the
 * message (the rest of a header whose first offset it converted). */
PV_EXPORT int pv_pmsg_convert_hubcp_offsets_1(pv_pmsg_off_t *offsets, int count);

/* Converts every command of a command group whose header and offsets are
 * converted. The items must follow one another in the order of the offsets,
 * within the message. */
PV_EXPORT int pv_pmsg_convert_hubcp_commands_1(void *message);

/* Converts one response or event. The caller has made sure that the whole
 * response, as long as its first word says, lies in the message. */
PV_EXPORT int pv_pmsg_convert_hubcp_response_1(void *response);

/* A command or response converter: the item (its seven common words already
 * converted; its first word bounds it) and its code word. 0 or 9. */
typedef int (*pv_pmsg_cnv_func_t)(void *item, pv_uint32_t code_word);

typedef struct pv_cmd_cnv_entry {
    pv_uint32_t code_word;         /* the one valid code word of the code */
    pv_pmsg_cnv_func_t cmd_cnv_fn; /* null: no command converter */
    pv_pmsg_cnv_func_t rsp_cnv_fn; /* null: no response converter */
} pv_cmd_cnv_entry_t;

/* One entry per command code; entry 0 is a sentinel. */
extern PV_EXPORT const pv_cmd_cnv_entry_t pv_cmd_cnv_funcs[PV_PMSG_HUBCP_CMD_CODES];

PV_EXPORT int cnv_cmd_start(void *command, pv_uint32_t code_word);
PV_EXPORT int cnv_rsp_start(void *response, pv_uint32_t code_word);
PV_EXPORT int cnv_cmd_auth(void *command, pv_uint32_t code_word);
PV_EXPORT int cnv_rsp_auth(void *response, pv_uint32_t code_word);
PV_EXPORT int cnv_cmd_reg(void *command, pv_uint32_t code_word);
PV_EXPORT int cnv_rsp_reg(void *response, pv_uint32_t code_word);
PV_EXPORT int cnv_rsp_event(void *response, pv_uint32_t code_word);
PV_EXPORT int cnv_cmd_unreg(void *command, pv_uint32_t code_word);
PV_EXPORT int cnv_rsp_unreg(void *response, pv_uint32_t code_word);
PV_EXPORT int cnv_cmd_enumerate(void *command, pv_uint32_t code_word);
PV_EXPORT int cnv_rsp_enumerate(void *response, pv_uint32_t code_word);
PV_EXPORT int cnv_cmd_query(void *command, pv_uint32_t code_word);
PV_EXPORT int cnv_rsp_query(void *response, pv_uint32_t code_word);
PV_EXPORT int cnv_cmd_qdef_rsrc_class(void *command, pv_uint32_t code_word);
PV_EXPORT int cnv_rsp_qdef_rsrc_class(void *response, pv_uint32_t code_word);
PV_EXPORT int cnv_cmd_qdef_p_attr(void *command, pv_uint32_t code_word);
PV_EXPORT int cnv_rsp_qdef_p_attr(void *response, pv_uint32_t code_word);
PV_EXPORT int cnv_cmd_qdef_d_attr(void *command, pv_uint32_t code_word);
PV_EXPORT int cnv_rsp_qdef_d_attr(void *response, pv_uint32_t code_word);
PV_EXPORT int cnv_cmd_qdef_sd(void *command, pv_uint32_t code_word);
PV_EXPORT int cnv_rsp_qdef_sd(void *response, pv_uint32_t code_word);
PV_EXPORT int cnv_cmd_qdef_valid_values(void *command, pv_uint32_t code_word);
PV_EXPORT int cnv_rsp_qdef_valid_values(void *response, pv_uint32_t code_word);
PV_EXPORT int cnv_cmd_qdef_actions(void *command, pv_uint32_t code_word);
PV_EXPORT int cnv_rsp_qdef_actions(void *response, pv_uint32_t code_word);
PV_EXPORT int cnv_cmd_validate_rsrc(void *command, pv_uint32_t code_word);
PV_EXPORT int cnv_rsp_validate_rsrc(void *response, pv_uint32_t code_word);
PV_EXPORT int cnv_cmd_define_rsrc(void *command, pv_uint32_t code_word);
PV_EXPORT int cnv_rsp_define_rsrc(void *response, pv_uint32_t code_word);
PV_EXPORT int cnv_cmd_undefine_rsrc(void *command, pv_uint32_t code_word);
PV_EXPORT int cnv_rsp_undefine_rsrc(void *response, pv_uint32_t code_word);
PV_EXPORT int cnv_cmd_refresh_config(void *command, pv_uint32_t code_word);
PV_EXPORT int cnv_rsp_refresh_config(void *response, pv_uint32_t code_word);
PV_EXPORT int cnv_cmd_set(void *command, pv_uint32_t code_word);
PV_EXPORT int cnv_rsp_set(void *response, pv_uint32_t code_word);
PV_EXPORT int cnv_cmd_action(void *command, pv_uint32_t code_word);
PV_EXPORT int cnv_rsp_action(void *response, pv_uint32_t code_word);
PV_EXPORT int cnv_cmd_online(void *command, pv_uint32_t code_word);
PV_EXPORT int cnv_rsp_online(void *response, pv_uint32_t code_word);
PV_EXPORT int cnv_cmd_offline(void *command, pv_uint32_t code_word);
PV_EXPORT int cnv_rsp_offline(void *response, pv_uint32_t code_word);

/* The helpers of the converters. They see no message: the caller vouches for
 * the extent of what they reach, except that convert_error_data stays inside
 * the response as long as its first word says. */
PV_EXPORT void convert_error_data(void *error_data, void *response);
PV_EXPORT int convert_pmsg_attrs(pv_pmsg_cnt_t count, void *first_attr, void *data_area);
PV_EXPORT int convert_pmsg_value(pv_pmsg_value_t *slot, pv_data_type_t data_type, void *base);

PV_EXTERN_C_END

#endif
