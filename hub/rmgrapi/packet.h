// Building the packets the library sends to hubd (notifications and
// responses) and resolving those it receives (notifications and command
// groups), in the format of <pv/rm_format.h>.
//
// A packet under construction keeps its fixed part, error data area and
// value data area in three growing buffers; offsets into the two areas stay
// relative to their area until rmi_prepare_pkt_for_xmit relocates them
// behind the fixed part. No packet grows past the 24-bit length of word 0:
// an entry that would is refused with 0x1000014.
#ifndef PV_RMGRAPI_PACKET_H
#define PV_RMGRAPI_PACKET_H

#include <pv/rm.h>
#include <pv/rm_format.h>

#include <cstdint>

#include "errors.h"

struct rmi_pkt_t {
    uint8_t data_flag;    // bit 0: a response operation put data or an error in
    uint8_t *fixed;       // fixed part
    uint32_t fixed_size;  // allocated
    uint32_t fixed_len;   // set by rmi_prepare_pkt_for_xmit
    uint32_t capacity;    // entries the fixed part has room for
    uint8_t *values;      // value data area
    uint32_t values_size;
    uint32_t values_used;
    uint8_t *errors;  // error data area
    uint32_t errors_size;
    uint32_t errors_used;
};

enum : uint8_t { RMI_PKT_DATA_ADDED = 0x1 };

// ---- building ----

int rmi_init_notification_pkt(rmi_pkt_t *pkt, const void *object, uint32_t code, uint32_t count,
                              rmi_error_ctx_t *ctx);
// Word 0 gets kind 3, the command's code, the group's two words, the
// command index and the target entry of the group verbatim.
int rmi_init_response_pkt(rmi_pkt_t *pkt, const rmi_cmdgrp_hdr_t *group, uint16_t code,
                          uint32_t cmd_index, const rmi_target_t *target, uint32_t fixed_size,
                          uint32_t capacity, rmi_error_ctx_t *ctx);
// Appends the error record and its strings; error none or id 0 gives
// RMI_NO_OFFSET and adds nothing.
int rmi_copy_error_to_pkt(rmi_pkt_t *pkt, const cu_error_t *error, uint32_t *offset,
                          rmi_error_ctx_t *ctx);
int rmi_resize_pkt_data_buffer(rmi_pkt_t *pkt, uint32_t needed, rmi_error_ctx_t *ctx);
int rmi_copy_attr_value_to_pkt(rmi_pkt_t *pkt, const rm_attribute_value *value,
                               rmi_attr_value_rec_t *out, rmi_error_ctx_t *ctx);
// The data type goes into out[0], the protocol value 8 bytes after it.
int rmi_copy_pv_value_to_pkt(rmi_pkt_t *pkt, pv_data_type_t type, const pv_value_t *value,
                             uint8_t *out, rmi_error_ctx_t *ctx);
// The target of a control point object (null: kind 0).
void rmi_copy_object_to_target(const void *object, rmi_target_t *target);

// The response fillers.
int rmi_copy_data_to_simple_rsp_pkt(rmi_pkt_t *pkt, const cu_error_t *error, rmi_error_ctx_t *ctx);
int rmi_copy_data_to_simple_class_id_rsp_pkt(rmi_pkt_t *pkt, uint16_t class_id,
                                             const cu_error_t *error, rmi_error_ctx_t *ctx);
int rmi_copy_data_to_bind_rcp_rsp_pkt(rmi_pkt_t *pkt, const pv_resource_handle_t *handle,
                                      uint32_t daemon_word, uint16_t class_id, uint32_t token,
                                      const cu_error_t *error, rmi_error_ctx_t *ctx);
int rmi_copy_data_to_unbind_rcp_rsp_pkt(rmi_pkt_t *pkt, uint32_t token, const cu_error_t *error,
                                        rmi_error_ctx_t *ctx);
int rmi_copy_data_to_simple_rsrc_hndl_rsp_pkt(rmi_pkt_t *pkt, const pv_resource_handle_t *handle,
                                              const cu_error_t *error, rmi_error_ctx_t *ctx);
int rmi_copy_data_to_enum_rsrc_rsp_pkt(rmi_pkt_t *pkt, const pv_resource_handle_t *handle,
                                       const cu_error_t *error, rmi_error_ctx_t *ctx);
int rmi_copy_data_to_integrity_ck_rsp_pkt(rmi_pkt_t *pkt, uint32_t severity, uint32_t integer,
                                          const cu_error_t *error, rmi_error_ctx_t *ctx);
int rmi_copy_data_to_action_rsp_pkt(rmi_pkt_t *pkt, uint32_t integer,
                                    const pv_structured_data_t *sd, const cu_error_t *error,
                                    rmi_error_ctx_t *ctx);
int rmi_copy_data_to_constraint_rsp_pkt(rmi_pkt_t *pkt, const void *constraint,
                                        rmi_error_ctx_t *ctx);
int rmi_copy_data_to_attr_value_rsp_pkt(rmi_pkt_t *pkt, const rm_attribute_value *value,
                                        rmi_error_ctx_t *ctx);
int rmi_copy_error_to_attr_value_rsp_pkt(rmi_pkt_t *pkt, uint32_t attr_id, const cu_error_t *error,
                                         rmi_error_ctx_t *ctx);
int rmi_copy_data_to_monitor_rsp_pkt(rmi_pkt_t *pkt, const rm_attribute_value *value,
                                     uint32_t cell_offset, rmi_error_ctx_t *ctx);
int rmi_copy_error_to_monitor_rsp_pkt(rmi_pkt_t *pkt, uint32_t attr_id, const cu_error_t *error,
                                      rmi_error_ctx_t *ctx);
int rmi_copy_data_to_attr_id_rsp_pkt(rmi_pkt_t *pkt, uint32_t attr_id, const cu_error_t *error,
                                     rmi_error_ctx_t *ctx);
int rmi_copy_data_to_get_control_log_rsp_pkt(rmi_pkt_t *pkt, const rm_rm_control_log_entry_t *entry,
                                             rmi_error_ctx_t *ctx);
int rmi_copy_data_to_simple_value_rsp_pkt(rmi_pkt_t *pkt, pv_data_type_t type,
                                          const pv_value_t *value, const cu_error_t *error,
                                          rmi_error_ctx_t *ctx);

// ---- sending ----

// The length of the fixed part that the packet's kind, code and count give.
uint32_t rmi_pkt_fixed_len(const rmi_pkt_t *pkt);
// Relocates the error offsets, fills the value-area pair and writes word 0.
int rmi_prepare_pkt_for_xmit(rmi_pkt_t *pkt, rmi_error_ctx_t *ctx);
void rmi_adjust_pkt_error_offsets(uint32_t delta, uint8_t *record);
// Takes over a prepared packet's three buffers; sets *taken when it did.
using rmi_pkt_queue_t = int (*)(void *session, rmi_pkt_t *pkt, int *taken, rmi_error_ctx_t *ctx);
// Nothing for a packet without a fixed part; otherwise prepares it and hands
// it to queue; buffers that were not taken are freed. Returns the queue's
// status.
int rmi_xmit_pkt(rmi_pkt_t *pkt, rmi_pkt_queue_t queue, void *session, rmi_error_ctx_t *ctx);
void rmi_free_pkt_buffers(rmi_pkt_t *pkt);

// ---- reading ----
//
// Received packets come from outside: every count and offset is checked
// against the packet's length before it is followed, and a packet that
// does not hold together is internal error 0x1000007 (the reader drops the
// whole message).

// Checks a command group packet of len bytes: its header, target entries and
// commands lie in the packet, each command's length is at least its header
// and its body's counts fit in it; the header with its entries, the targets
// and the commands do not overlap.
int rmi_check_cmdgrp_pkt(const uint8_t *pkt, uint32_t len, rmi_error_ctx_t *ctx);
// The command j of a checked group, and its length.
uint8_t *rmi_cmdgrp_command(uint8_t *pkt, uint32_t j, uint32_t *cmd_len);
// Checks a notification packet from hubd of len bytes and turns the error
// offsets of 0x1003 and 0x1005 into record addresses (*error, null none).
int rmi_resolve_client_notification_pkt(uint8_t *pkt, uint32_t len, uint8_t **error,
                                        rmi_error_ctx_t *ctx);
// An error record at offset in the packet, checked with its strings; its
// string arguments' offsets become addresses (the other strings stay
// offsets until rmi_package_client_error).
int rmi_resolve_client_pkt_error(uint8_t *pkt, uint32_t len, uint32_t offset, uint8_t **error,
                                 rmi_error_ctx_t *ctx);
// A packaged error built from a resolved record (none: *out null). It
// points into the packet, which must outlive it.
int rmi_package_client_error(const uint8_t *record, const uint8_t *pkt, uint32_t len,
                             cu_error_t **out, rmi_error_ctx_t *ctx);
// Converts, in place, the protocol values of a command with a value area.
int rmi_resolve_client_command_pkt(uint8_t *cmd, uint32_t cmd_len, rmi_error_ctx_t *ctx);

#endif
