// Formatting of validated client commands: the resource manager commands of
// a command group packet in the ctb's command xcb, or the internal record
// of the commands that the daemon answers or prepares itself, and the
// ctb's kind, target class, flags and targets that routing reads. The
// resource handle lists of a ctb (cmdu_assign_rsrc_hndls) are made here
// too: formatting is their first user.
//
// The routines do not fail: what they check was guaranteed by validation,
// and a broken guarantee is an internal error.
//
// Threads: the main thread only.
#ifndef HUBD_COMMANDS_FORMAT_H
#define HUBD_COMMANDS_FORMAT_H

#include <cstdint>

#include "commands/validate.h"

// ctb flags that formatting sets besides those of core/blocks.h.
constexpr pv_uint32_t CTB_INTERNAL = 0x2;       // made by the daemon for itself
constexpr pv_uint32_t CTB_CLASS_CMD = 0x8;      // the target is the class
constexpr pv_uint32_t CTB_LOCAL_ONLY = 0x20;    // local processing, nothing else
constexpr pv_uint32_t CTB_PREP_DUE = 0x80;      // pre-registration or handle fetch still due
constexpr pv_uint32_t CTB_MTYPE_MASK = 0xE000;  // the class's management type bits
// ctb kinds (the table of core/blocks.h names 3 and 4).
enum : pv_uint8_t {
    CTB_KIND_REGISTER = 1,
    CTB_KIND_QUERY_D = 2,
    CTB_KIND_RM_MCMD = 5,
    CTB_KIND_UNREG = 8,
    CTB_KIND_VALIDATE = 9,
};
// Class flag: the class's manager is down, new handle blocks are stale.
constexpr pv_uint16_t CLASS_STALE = 0x4;
constexpr pv_uint16_t RHCB_STALE = 0x4;

// ---- Resource handle lists ----
// An entry's datum holds the command index (low 16 bits) and the entry
// flags (high 16); words[0] of the list the next index not yet sent,
// words[1] its capacity.
enum : pv_uint16_t { RHCL_HANDLE_ERROR = 0x4 };
inline pv_uint32_t rhcl_next(const rhcl *r) {
    return static_cast<pv_uint32_t>(reinterpret_cast<uintptr_t>(r->words[0]));
}
inline void rhcl_set_next(rhcl *r, pv_uint32_t n) {
    r->words[0] = reinterpret_cast<void *>(static_cast<uintptr_t>(n));
}
inline pv_uint16_t rhcl_cmd_index(const rhcl_entry &e) {
    return static_cast<pv_uint16_t>(reinterpret_cast<uintptr_t>(e.datum) & 0xFFFF);
}
inline pv_uint16_t rhcl_entry_flags(const rhcl_entry &e) {
    return static_cast<pv_uint16_t>((reinterpret_cast<uintptr_t>(e.datum) >> 16) & 0xFFFF);
}
inline void rhcl_set_entry(rhcl_entry &e, pv_uint16_t index, pv_uint16_t flags) {
    e.datum = reinterpret_cast<void *>(static_cast<uintptr_t>(index) |
                                       (static_cast<uintptr_t>(flags) << 16));
}
// The list in *slot with room for one more entry: made with room for n
// entries, or grown by n when full; *slot holds the list it returns.
rhcl *grow_rhcl(void **slot, pv_uint32_t n);
// The command of one of the daemon's own ctbs: a slot of length zeroed
// bytes, its first word the length, in the ctb's command xcb (kept after
// writing, so that the peers' command message can be made from it), which
// has room for slots slots.
unsigned char *ctb_record(ctb *c, pv_uint32_t length, int slots = 1);

// Interns each handle in its class's handle tree and appends it to the
// ctb's local targets (this node, 0xFFFF, or every handle under local
// scope) or its peer targets; kinds 4 and 2 count n more responses for
// every command.
void cmdu_assign_rsrc_hndls(ctb *c, const pv_resource_handle_t *handles, pv_uint32_t n);
// The handles a peer sent with a command (peers/wire.h): every one is a
// local target with its entry's command index, and for kinds 4 and 2 each
// command from that index on expects one more response. The caller checked
// the command indices and the handles' class.
struct peer_handle_entry;
void cmdu_assign_rhs_from_peer(ctb *c, const peer_handle_entry *entries, pv_uint32_t n);

// ---- Internal records ----
// The record of a handle validation (kind 9): the bad handles and one
// 0x4001 command per (node, class) group, in first-seen order. Its
// pointers stay inside the daemon, so it is a plain record, not a wire
// layout; the handles and commands lie in the same block behind it.
struct val_handles_group {
    pv_uint16_t node;
    pv_uint16_t class_id;
    pv_uint32_t length;  // of its command
    unsigned char *cmd;  // 0x4001: length, code, 0, count, the handles
};
struct val_handles_rec {
    pv_uint32_t length;  // of this record
    pv_uint32_t code_word;
    pv_uint32_t token;
    pv_uint32_t bad_count;
    pv_resource_handle_t *bad;  // bad_count handles, or null
    pv_uint32_t group_count;
    val_handles_group group[];
};

// ---- The format routines of the command table ----
void mcpfmt_register(const unsigned char *cmd, void *vd, ctb *c, int n);
void mcpfmt_unreg(const unsigned char *cmd, void *vd, ctb *c, int n);
void mcpfmt_enumerate(const unsigned char *cmd, void *vd, ctb *c, int n);
void mcpfmt_query_p_attrs(const unsigned char *cmd, void *vd, ctb *c, int n);
void mcpfmt_query_d_attrs(const unsigned char *cmd, void *vd, ctb *c, int n);
void mcpfmt_qdef_class(const unsigned char *cmd, void *vd, ctb *c, int n);
void mcpfmt_qdef_attr(const unsigned char *cmd, void *vd, ctb *c, int n);
void mcpfmt_qdef_sd(const unsigned char *cmd, void *vd, ctb *c, int n);
void mcpfmt_qdef_vv(const unsigned char *cmd, void *vd, ctb *c, int n);
void mcpfmt_qdef_action(const unsigned char *cmd, void *vd, ctb *c, int n);
void mcpfmt_val_rsrc_handles(const unsigned char *cmd, void *vd, ctb *c, int n);
void mcpfmt_define_rsrc(const unsigned char *cmd, void *vd, ctb *c, int n);
void mcpfmt_undefine_rsrc(const unsigned char *cmd, void *vd, ctb *c, int n);
void mcpfmt_refresh_cfg(const unsigned char *cmd, void *vd, ctb *c, int n);
void mcpfmt_set_attrs(const unsigned char *cmd, void *vd, ctb *c, int n);
void mcpfmt_invoke_action(const unsigned char *cmd, void *vd, ctb *c, int n);
void mcpfmt_online(const unsigned char *cmd, void *vd, ctb *c, int n);
void mcpfmt_offline(const unsigned char *cmd, void *vd, ctb *c, int n);

#endif
