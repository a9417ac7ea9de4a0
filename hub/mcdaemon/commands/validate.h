// Validation of client commands against the loaded class definitions: the
// target (class name, selection string or resource handle), event and
// re-arm expressions, attribute and action names, attribute values. A
// failed check returns an error id with an error detail (ced.h) in the
// session's message locale; a passed one a validated-data block that the
// command's formatting reads and its free routine releases.
//
// Every offset that validation follows was checked first by
// mcp_check_cmd_layout, so the routines read the command without bounds
// checks of their own.
//
// Each command family keeps its layout, validate and free routines in a
// file of its own, and the command table (cmdgrp.h) names them per command
// code: registrations (validate_register.cc), enumeration and handle
// validation (validate_enumerate.cc), attribute and definition queries
// (validate_query.cc), define, undefine, refresh and set
// (validate_define.cc), actions, online and offline (validate_action.cc).
// The shared checks below are in validate.cc, the selection's in
// validate_select.cc.
//
// Threads: the main thread only.
#ifndef HUBD_COMMANDS_VALIDATE_H
#define HUBD_COMMANDS_VALIDATE_H

#include <pv/cu.h>

#include "cdb/cdb.h"
#include "clients/clients.h"

// Class properties, attribute properties and variable types read here.
constexpr pv_uint32_t MC_RSRC_CLASS_HAS_RSRC_INSTS = 0x2;
constexpr pv_uint32_t MC_RSRC_CLASS_HAS_CTRL_INTERFACE = 0x4;
constexpr pv_uint32_t MC_RSRC_CLASS_CAN_DEFINE_UNDEFINE = 0x8;
constexpr pv_uint32_t MC_RSRC_CLASS_MTYPE_SUBDIVIDED = 0x2000;
constexpr pv_uint32_t MC_RSRC_PATTR_SELECTABLE = 16;
constexpr pv_uint32_t MC_QUANTUM = 3;
constexpr pv_uint32_t MC_REG_OPTS_NO_REG = 1;

constexpr pv_uint16_t kNoClass = 0x1FFF;
constexpr int kMaxNode = 4096;

// Error ids of validation; the expression compiler's families carry its
// status in the low bits.
enum : pv_uint32_t {
    kErrOtherCmdFailed = 0x30001,
    kErrNoSuchClass = 0x30002,
    kErrNoNodeInRange = 0x30011,
    kErrNodeNotIntegral = 0x30014,
    kErrNoClassName = 0x30018,
    kErrNotSupported = 0x3001E,
    kErrDupAttr = 0x3001F,
    kErrNoDynAttr = 0x30020,
    kErrNoExpr = 0x30021,
    kErrNullRearm = 0x30022,
    kErrDiffAttrs = 0x30023,
    kErrNullAttr = 0x30024,
    kErrNoSuchAttr = 0x30025,
    kErrCheckOnly = 0x30026,
    kErrNoPattrs = 0x30028,
    kErrNoDattrs = 0x30029,
    kErrNoClassPattrs = 0x3002A,
    kErrNoClassDattrs = 0x3002B,
    kErrBadHandle = 0x3002C,
    kErrNoLocator = 0x3002D,
    kErrBadType = 0x3002E,
    kErrNoResources = 0x3002F,
    kErrNotBareName = 0x30030,
    kErrQuantumRearm = 0x30031,
    kErrQuantumQuery = 0x30032,
    kErrAllQuantum = 0x30033,
    kErrNoValues = 0x30034,
    kErrSubdividedSet = 0x30035,
    kErrNotValidated = 0x30036,
    kErrBadSdUse = 0x30037,
    kErrBadNameCount = 0x30038,
    kErrNoSd = 0x30039,
    kErrNotSd = 0x3003A,
    kErrNullAction = 0x3003B,
    kErrNoSuchAction = 0x3003C,
    kErrNoSdInput = 0x3003D,
    kErrNoSdResponse = 0x3003E,
    kErrBadVvUse = 0x3003F,
    kErrNoVv = 0x30040,
    kErrLocatorArray = 0x30041,
    kErrDisjointVarieties = 0x30042,
    kErrNodeNotInCluster = 0x40007,
    kErrExprFamily = 0x50000,
    kErrSelectFamily = 0x60000,
};
// The index in hubd's message table of a validation error id; 0 for none.
int mcp_error_msg_index(pv_uint32_t error_id);

// A node list: count, then count ranges {low, high} of node numbers.
struct node_list {
    pv_uint32_t count;
    struct {
        pv_uint16_t low, high;
    } range[];
};

// The validated data of every command that has some (one block shape for
// all: each command fills what its formatting needs and leaves the rest
// zero). Freed with its command's free routine.
struct cmd_vd {
    char *select;      // selection buffer, or null
    node_list *nodes;  // node list, or null (every node)
    pv_uint16_t class_id;
    char kind;               // the kind letter of the ids below
    pv_uint32_t kind_count;  // the class's number of attributes of that kind
    pv_uint32_t attr_id;     // registrations: the dynamic attribute of the expression
    char *expr, *rearm;      // registrations: copies (rearm null when none)
    pv_uint16_t expr_len, rearm_len;
    pv_uint32_t count;  // attribute, action or value ids
    pv_uint32_t ids[];
};

// ---- Layout ----
// 0 when every word, name, string and value that validation and
// formatting read of this command lies inside it (len bytes, host byte
// order); else the 2610-204 value kBadLayout. The layout routine of the
// command's row in the command table decides; a row without one reads no
// more than the common prefix, which the session layer checked.
int mcp_check_cmd_layout(const unsigned char *cmd, pv_uint32_t len);
// Per command: true when the fields it reads lie inside its len bytes.
using layout_fn = bool (*)(const unsigned char *cmd, pv_uint32_t len);
bool mcplay_register(const unsigned char *cmd, pv_uint32_t len);
bool mcplay_enumerate(const unsigned char *cmd, pv_uint32_t len);
bool mcplay_query_attrs(const unsigned char *cmd, pv_uint32_t len);
bool mcplay_qdef_class(const unsigned char *cmd, pv_uint32_t len);
// The definition queries of attributes, structured data, valid values and
// actions.
bool mcplay_qdef_names(const unsigned char *cmd, pv_uint32_t len);
bool mcplay_val_rsrc_handles(const unsigned char *cmd, pv_uint32_t len);
bool mcplay_define_rsrc(const unsigned char *cmd, pv_uint32_t len);
// Undefine, online and offline: a handle and the data area of their
// arguments.
bool mcplay_handle_args(const unsigned char *cmd, pv_uint32_t len);
bool mcplay_refresh_cfg(const unsigned char *cmd, pv_uint32_t len);
bool mcplay_set_attrs(const unsigned char *cmd, pv_uint32_t len);
bool mcplay_invoke_action(const unsigned char *cmd, pv_uint32_t len);

// ---- Shared checks ----
// True when a define names the class's locator attribute; *node is then
// the low 16 bits of its value (of its first element for an array).
bool mcp_define_locator(const unsigned char *cmd, pv_uint16_t class_id, pv_uint32_t *node);
int mcp_val_cmd_target(const unsigned char *cmd, lccb *s, pv_uint16_t *class_id, char **select,
                       node_list **nodes, ced **detail);
int mcp_validate_select(lccb *s, const char *selection, pv_uint16_t class_id, char **select,
                        node_list **nodes, ced **detail);
// Compiles a validated event or re-arm expression over the dynamic
// attributes of kind ('D' class, 'd' resource) as validation did, with
// hubd's memory functions (freed with cu_free_expr_1 and mcp_mem_funcs):
// 0 or the compiler's error id.
int mcp_compile_reg_expr(const char *text, pv_uint16_t class_id, char kind,
                         cu_compiled_expr_t *expr);
extern const cu_mem_funcs_t mcp_mem_funcs;
int mcp_validate_exprs(const char *locale, const unsigned char *cmd, pv_uint32_t expr_offset,
                       pv_uint32_t rearm_offset, char kind, pv_uint16_t class_id, cmd_vd *vd,
                       ced **detail);
// names: the word index of the first name offset. On success *ids is a new
// array (free()) of *count attribute ids.
int mcp_validate_attrs(const char *locale, const unsigned char *cmd, char kind,
                       pv_uint16_t class_id, pv_uint32_t name_count, pv_uint32_t names,
                       pv_uint32_t *count, pv_uint32_t **ids, ced **detail, bool sd_only);
int mcp_validate_actions(const char *locale, const unsigned char *cmd, char kind,
                         pv_uint16_t class_id, pv_uint32_t name_count, pv_uint32_t names,
                         pv_uint32_t *count, pv_uint32_t **ids, ced **detail, bool sd);
// entries: the word index of the first 24-byte value entry.
int mcp_validate_attrs_vals(const char *locale, const unsigned char *cmd, char kind,
                            pv_uint16_t class_id, pv_uint32_t value_count, pv_uint32_t entries,
                            pv_uint32_t *count, pv_uint32_t **ids, ced **detail);

// ---- Per command: (session, command, out validated data or error
// detail, in/out class id) -> 0 or an error id ----
using validate_fn = int (*)(lccb *s, const unsigned char *cmd, void **out, pv_uint16_t *class_id);
int mcpval_register(lccb *, const unsigned char *, void **, pv_uint16_t *);
int mcpval_unreg(lccb *, const unsigned char *, void **, pv_uint16_t *);
int mcpval_enumerate(lccb *, const unsigned char *, void **, pv_uint16_t *);
int mcpval_query_attrs(lccb *, const unsigned char *, void **, pv_uint16_t *);
int mcpval_qdef_class(lccb *, const unsigned char *, void **, pv_uint16_t *);
int mcpval_qdef_pattr(lccb *, const unsigned char *, void **, pv_uint16_t *);
int mcpval_qdef_dattr(lccb *, const unsigned char *, void **, pv_uint16_t *);
int mcpval_qdef_sd(lccb *, const unsigned char *, void **, pv_uint16_t *);
int mcpval_qdef_vv(lccb *, const unsigned char *, void **, pv_uint16_t *);
int mcpval_qdef_action(lccb *, const unsigned char *, void **, pv_uint16_t *);
int mcpval_val_rsrc_handles(lccb *, const unsigned char *, void **, pv_uint16_t *);
int mcpval_define_rsrc(lccb *, const unsigned char *, void **, pv_uint16_t *);
int mcpval_undefine_rsrc(lccb *, const unsigned char *, void **, pv_uint16_t *);
int mcpval_refresh_cfg(lccb *, const unsigned char *, void **, pv_uint16_t *);
int mcpval_set_attrs(lccb *, const unsigned char *, void **, pv_uint16_t *);
int mcpval_invoke_action(lccb *, const unsigned char *, void **, pv_uint16_t *);
int mcpval_online(lccb *, const unsigned char *, void **, pv_uint16_t *);
int mcpval_offline(lccb *, const unsigned char *, void **, pv_uint16_t *);

// ---- Free routines ----
using free_fn = void (*)(void *vd);
// The blocks with something in them.
void mcpfvd_register(void *vd);
void mcpfvd_enumerate(void *vd);
void mcpfvd_query_attrs(void *vd);
void mcpfvd_set_attrs(void *vd);
void mcpfvd_qdef(void *vd);
void mcpfvd_define_rsrc(void *vd);
void mcpfvd_refresh_cfg(void *vd);
void mcpfvd_invoke_action(void *vd);
// The commands without validated data: a block is an internal error.
void mcpfvd_unreg(void *vd);
void mcpfvd_val_rsrc_handles(void *vd);
void mcpfvd_online(void *vd);
void mcpfvd_offline(void *vd);
void mcpfvd_undefine_rsrc(void *vd);

#endif
