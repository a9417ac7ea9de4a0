// Work items: the unit in which every command, notification and library-made
// task reaches a manager method. Items come from a block pool under its own
// mutex; a received message is shared by the items made from it through a
// counted buffer that the last item frees.
//
// Lock order: a class mutex before the work pool's mutex.
#ifndef PV_RMGRAPI_WORK_H
#define PV_RMGRAPI_WORK_H

#include <pv/rm.h>
#include <pv/rm_format.h>

#include <atomic>
#include <cstdint>

#include "argbuf.h"
#include "errors.h"
#include "objects.h"
#include "packet.h"

struct rmi_session_t;

#define RMI_TAG_WORK 0x776F726Bu /* "work" */
#define RMI_TAG_SREF 0x73726566u /* "sref" */

// A message as read from hubd: the counted head, then the message itself.
struct rmi_msg_buf_t {
    uint32_t tag;                // RMI_TAG_SREF
    std::atomic<uint32_t> refs;  // one per work item made from the message
    uint8_t *msg;                // the bytes right behind this head
    uint32_t length;             // of the message
};

// Kinds.
enum : uint32_t { RMI_WORK_INTERNAL = 1, RMI_WORK_NOTIFICATION = 2, RMI_WORK_CMDGRP = 3 };

// Flags.
enum : uint16_t {
    RMI_WF_NO_INTERLEAVE = 0x01,  // no-interleave in force (scheduler)
    RMI_WF_GROUP_EXCL = 0x02,     // the group asked for no interleaving
    RMI_WF_STOP_ON_ERROR = 0x04,  // the group asked to stop after an error
    RMI_WF_GROUP_FAILED = 0x08,   // a response of the group carried an error
    RMI_WF_TO_HUB = 0x10,         // responses go to hubd
    RMI_WF_FAILED = 0x20,         // failed before or while calling its method
    RMI_WF_RSP_PREPARED = 0x40    // a response object was prepared
};

// Completion bits.
enum : uint16_t { RMI_WC_METHOD = 0x1, RMI_WC_RESPONSE = 0x2 };

// Room for the largest response record: data_p and seven entry points.
enum : int { RMI_RSP_RECORD_WORDS = 8 };

struct rmi_work_item_t {
    uint32_t tag;  // RMI_TAG_WORK
    uint16_t completion;
    uint16_t flags;
    uint32_t work_type;
    rmi_session_t *session;  // null for library work without a session
    rmi_target_t target;     // the raw 12-byte entry, echoed in responses
    rmi_object_t *object;
    uint32_t seq;
    rmi_work_item_t *pending_next;   // the object's pending list
    rmi_work_item_t *newer, *older;  // queue links
    uint32_t kind;
    rmi_arg_buffer_t args;  // kind 1
    // Kinds 2 and 3.
    rmi_msg_buf_t *msg;
    uint8_t *pkt;
    uint32_t pkt_len;
    uint8_t *notify_error;  // kind 2: the resolved error record, null none
    // Kind 3.
    rmi_cmdgrp_hdr_t group;  // a copy of the group header
    uint32_t cmd_index;
    uint8_t *cmd;
    uint32_t cmd_len;
    struct {
        uint32_t length;
        const void *bytes;
    } sec;
    const uint8_t *locale;  // the group's locale information, null none
    uint32_t locale_length;
    // Responses.
    uint32_t rsp_kind;
    void *rsp_record[RMI_RSP_RECORD_WORDS];
    rmi_pkt_t rsp_pkt;
    int32_t match_slot;
    void *rsp_data[3];
    rmi_arg_buffer_t rsp_args[2];
    // An aligned copy of the command's records handed to the method (the
    // records of a command lie on 4-byte boundaries only); freed with the
    // item or replaced by the next command.
    void *records;
};

// The queue of work items used for every list: added at the newer end,
// taken from the older end.
struct rmi_work_queue_t {
    rmi_work_item_t *newest;
    rmi_work_item_t *oldest;
    rmi_work_item_t *cursor;
    uint32_t count;
};

void rmi_queue_add(rmi_work_queue_t *q, rmi_work_item_t *w);
rmi_work_item_t *rmi_queue_take(rmi_work_queue_t *q);
// Moves all of from onto the newer end of to; from becomes empty.
void rmi_queue_move(rmi_work_queue_t *to, rmi_work_queue_t *from);

// Zeroed, tagged items from the pool; 0x10001 when none can be had.
int rmi_alloc_work_item(rmi_work_item_t **out, rmi_error_ctx_t *ctx);
// Releases the item's argument buffers, packet and message reference, and
// returns it to the pool.
void rmi_free_work_item(rmi_work_item_t *w);
void rmi_free_work_queue(rmi_work_queue_t *q);
// Frees the pool's chunks when no item is in use (the library ends).
void rmi_purge_work_pool();
// Blocks of the pool in use (for tests).
uint32_t rmi_work_items_in_use();

// A zeroed message buffer of length bytes; null when there is no memory.
rmi_msg_buf_t *rmi_alloc_msg_buf(uint32_t length);
void rmi_release_msg_buf(rmi_msg_buf_t *m);

// An internal item of the work type for the object, of the session (null
// none).
int rmi_init_internal_work_item(rmi_work_item_t *w, uint32_t work_type, rmi_session_t *session,
                                rmi_object_t *object, rmi_error_ctx_t *ctx);

// A notification item of the session for the packet of the message: the
// target's kind must allow the work type (else 0x1000007, nothing set up);
// takes one reference to the message.
int rmi_init_notification_work_item(rmi_work_item_t *w, rmi_msg_buf_t *m, rmi_session_t *session,
                                    uint32_t work_type, const rmi_target_t &target, uint8_t *pkt,
                                    uint32_t pkt_len, rmi_error_ctx_t *ctx);
// A command group item for one target entry of the group, at its first
// command; the group's security and locale information and flags are
// kept. The same check and reference as above.
int rmi_init_command_group_work_item(rmi_work_item_t *w, rmi_msg_buf_t *m, rmi_session_t *session,
                                     uint32_t work_type, const rmi_target_t &target, uint8_t *pkt,
                                     uint32_t pkt_len, uint8_t *cmd, uint32_t cmd_len,
                                     rmi_error_ctx_t *ctx);
// Moves a command group item to its next command: *done stays 1 for any
// other item, a failed one, or after the last command; 0x1000007 when the
// next command's work type is not valid for the target.
int rmi_init_next_work_task(rmi_work_item_t *w, int *done, rmi_error_ctx_t *ctx);

// Appends count fresh items to the queue, all or nothing.
int rmi_alloc_queue_of_work_items(rmi_work_queue_t *q, uint32_t count, rmi_error_ctx_t *ctx);

#endif
