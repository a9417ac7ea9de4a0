// Client command groups: the command table cmd_vgf_funcs (one row per
// command code, naming the routines of its command family), the
// processing of one command group message (validation, the immediate error
// answers, one ctb per command or per ordered group on the routing queue),
// the error routines that fill an error response's command-specific
// fields, and the command buffers of a ctb.
//
// Threads: the main thread only.
#ifndef HUBD_COMMANDS_CMDGRP_H
#define HUBD_COMMANDS_CMDGRP_H

#include "commands/validate.h"

// Fills the command-specific fields of an error response whose bytes from
// 56 to the response size are zero, after a failed validation.
using error_fn = void (*)(unsigned char *rsp, const unsigned char *cmd);
// Builds a whole error response to command i of a ctb.
using class_error_fn = void *(*)(ctb *c, int i, pv_uint32_t count,
                                 const pv_resource_handle_t *handle, pv_uint32_t error_id,
                                 const char *ffdc_id, const ced *detail, int peer_flag,
                                 pv_uint32_t peer_word);
// Turns a validated command into resource manager commands in the ctb.
using format_fn = void (*)(const unsigned char *cmd, void *vd, ctb *c, int n);

struct cmd_vgf_row {
    pv_uint32_t code_word;  // 0xFFFFFFFF: never in a command group
    pv_uint32_t rsp_size;   // fixed part of the response, a multiple of 8
    layout_fn layout;       // null: nothing past the command's common prefix is read
    validate_fn validate;
    free_fn free;
    error_fn error;
    class_error_fn class_error;
    format_fn format;  // null until the command formatting is built
    pv_uint32_t rights;
};
constexpr int kCmdCodes = 44;
extern const cmd_vgf_row cmd_vgf_funcs[kCmdCodes];

// Access right bits of the table; the two marks in place of rights.
enum : pv_uint32_t {
    kRightQuery = 0x1,
    kRightList = 0x2,
    kRightEvent = 0x4,
    kRightValidate = 0x8,
    kRightDefine = 0x10,
    kRightRefresh = 0x20,
    kRightSet = 0x40,
    kRightOnline = 0x80,
    kRightsDefQuery = 0x80000002,
    kRightsOfAction = 0x80000003,
};

// Values 2610-204 logs beside the session layer's: a command word that no
// row accepts, or a command of an ordered group that cannot be ordered.
constexpr int kBadCommandWord = 0x400;

// The daemon's bounds on what outside input may make it hold. A command
// past one of them gets kErrDaemonLimit with 2610-218, whose data name the
// bound, what was asked and the table; the connection stays open.
constexpr pv_uint32_t kGroupCommandsMax = 8192;  // commands in one group
// A peer's groups hold at most this much of the tracking table: a cap,
// not a reservation, and as much as one identity may hold at its own
// node on an idle daemon (a cluster-wide session's registrations stand
// at every peer as well). It draws on the shared part (core/blocks.h).
constexpr pv_uint32_t kPeerCtbsMax = (kCtbSharedMax + 1) / 2;
// Answers commands [from, n) of a group message with kErrDaemonLimit
// (count: the responses the group announces), naming table, bound and asked.
void mcp_answer_limit(lccb *c, const void *message, pv_uint32_t from, pv_uint32_t count,
                      const char *table, pv_uint32_t bound, pv_uint32_t asked);
// Where one more ctb of a session (or peer) would pass a bound: the
// table that 2610-218 names, its bound and what was asked; table null
// when there is room. Root's local sessions fill the table up to the
// daemon's reserve; a peer up to its cap in the shared part; every other
// identity (all its sessions together, clients/identity.h) holds at most
// half (rounded up) of what the other holders leave of the shared part
// (the daemon's own commands are no one's), so one user never takes the
// rest whatever its sessions, and alone on the daemon holds 28,672.
struct ctb_bound {
    const char *table;
    pv_uint32_t bound, asked;
};
ctb_bound mcp_ctb_room(const lccb *c);

// 0 when every command of a command group message that the session layer
// passed (cci_check_message) has a row that takes it, in its group's kind,
// and a layout that validation can read; else the 2610-204 value.
int mcp_check_cmd_group(const void *message);
// Processes one command group of an authenticated session and frees the
// message. A command that the table refuses, or whose offsets leave it,
// closes the connection (2610-204): the client library never sends one.
void mcp_process_client_cmds(lccb *c, void *message);
// The routing room's say on a formatted ctb: 0 when it cannot carry it
// yet, and the group is then refused like one without routing. Null (the
// default) routes every ctb.
using route_filter_fn = int (*)(const ctb *c);
void cmd_set_route_filter(route_filter_fn filter);
// Puts a ctb on the routing queue (one more use, flag CTB_ON_ROUTING).
void mcp_queue_for_routing(ctb *t);
// Appends a ctb to one of its session's lists (registrations or the other
// groups), which it names as its owner.
void mcp_link_ctb(ctb_list *list, ctb *t);
// Detaches the session's ctbs other than registrations, whose later
// responses are then dropped.
void mcp_ignore_rsps(lccb *c);
// The resource manager command group packet header of a ctb of kind 4
// whose command slots are all filled; returns the command count.
int mcp_make_cmd_grp_pkt_hdr(ctb *c);
// The next slot of the ctb's command xcb, with a buffer of size bytes (a
// command xcb of n + 2 slots is made for the first).
void *mcp_get_next_cmd_buf(ctb *c, pv_uint32_t size, int n);
// The same for the daemon's own multi-command packets (n slots, slot 0
// takes the first buffer).
void *mcp_get_next_mcmd_buf(ctb *c, pv_uint32_t size, int n);

// Sets the command room into the clients room and core: the command group
// handler, the close handler and the maker of bad-handle details.
void commands_start();

// ---- Error routines ----
void mcpge_enumerate(unsigned char *rsp, const unsigned char *cmd);
void mcpge_register(unsigned char *rsp, const unsigned char *cmd);
void mcpge_unreg(unsigned char *rsp, const unsigned char *cmd);
void mcpge_query_attrs(unsigned char *rsp, const unsigned char *cmd);
void mcpge_qdef_class(unsigned char *rsp, const unsigned char *cmd);
void mcpge_qdef_pattr(unsigned char *rsp, const unsigned char *cmd);
void mcpge_qdef_dattr(unsigned char *rsp, const unsigned char *cmd);
void mcpge_qdef_sd(unsigned char *rsp, const unsigned char *cmd);
void mcpge_qdef_vv(unsigned char *rsp, const unsigned char *cmd);
void mcpge_qdef_action(unsigned char *rsp, const unsigned char *cmd);
void mcpge_online(unsigned char *rsp, const unsigned char *cmd);
void mcpge_offline(unsigned char *rsp, const unsigned char *cmd);
void mcpge_define_rsrc(unsigned char *rsp, const unsigned char *cmd);
void mcpge_set_attrs(unsigned char *rsp, const unsigned char *cmd);
void mcpge_val_rsrc_handles(unsigned char *rsp, const unsigned char *cmd);
void mcpge_undefine_rsrc(unsigned char *rsp, const unsigned char *cmd);
void mcpge_refresh_cfg(unsigned char *rsp, const unsigned char *cmd);
void mcpge_invoke_action(unsigned char *rsp, const unsigned char *cmd);

// ---- Class error routines (a command already in a ctb) ----
void *mcpgce_enumerate(ctb *, int, pv_uint32_t, const pv_resource_handle_t *, pv_uint32_t,
                       const char *, const ced *, int, pv_uint32_t);
void *mcpgce_query_attrs(ctb *, int, pv_uint32_t, const pv_resource_handle_t *, pv_uint32_t,
                         const char *, const ced *, int, pv_uint32_t);
void *mcpgce_set_attrs(ctb *, int, pv_uint32_t, const pv_resource_handle_t *, pv_uint32_t,
                       const char *, const ced *, int, pv_uint32_t);
void *mcpgce_invoke_action(ctb *, int, pv_uint32_t, const pv_resource_handle_t *, pv_uint32_t,
                           const char *, const ced *, int, pv_uint32_t);
void *mcpgce_define_rsrc(ctb *, int, pv_uint32_t, const pv_resource_handle_t *, pv_uint32_t,
                         const char *, const ced *, int, pv_uint32_t);
void *mcpgce_undefine_rsrc(ctb *, int, pv_uint32_t, const pv_resource_handle_t *, pv_uint32_t,
                           const char *, const ced *, int, pv_uint32_t);
void *mcpgce_refresh_cfg(ctb *, int, pv_uint32_t, const pv_resource_handle_t *, pv_uint32_t,
                         const char *, const ced *, int, pv_uint32_t);
void *mcpgce_online(ctb *, int, pv_uint32_t, const pv_resource_handle_t *, pv_uint32_t,
                    const char *, const ced *, int, pv_uint32_t);
void *mcpgce_offline(ctb *, int, pv_uint32_t, const pv_resource_handle_t *, pv_uint32_t,
                     const char *, const ced *, int, pv_uint32_t);
void *mcpgce_val_rsrc_handles(ctb *, int, pv_uint32_t, const pv_resource_handle_t *, pv_uint32_t,
                              const char *, const ced *, int, pv_uint32_t);

#endif
