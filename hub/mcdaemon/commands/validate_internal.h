// What the validators of commands/ share and nobody else needs: reading a
// command whose layout was checked, the class facts they test, the error
// with its detail, the validated-data blocks, and the layout checker each
// command's layout routine drives. The shared checks themselves (target,
// selection, names, values) are in validate.h; they and these helpers are
// defined in validate.cc and validate_select.cc, each command family in
// validate_<family>.cc.
//
// Threads: the main thread only.
#ifndef HUBD_COMMANDS_VALIDATE_INTERNAL_H
#define HUBD_COMMANDS_VALIDATE_INTERNAL_H

#include <pv/hubcp_format.h>

#include <cstring>
#include <vector>

#include "commands/validate.h"

namespace validate_detail {

// ---- Reading a command whose layout was checked ----

inline pv_uint32_t word(const unsigned char *cmd, pv_uint32_t i) {
    pv_uint32_t v;
    std::memcpy(&v, cmd + 4 * i, sizeof v);
    return v;
}
inline pv_uint32_t cmd_word(const unsigned char *cmd) { return word(cmd, 1); }
inline pv_uint32_t cmd_code(const unsigned char *cmd) { return HUBCP_CMD_CODE(cmd_word(cmd)); }
// The string at the offset, or null for -1.
inline const char *str_at(const unsigned char *cmd, pv_uint32_t offset) {
    return offset == HUBCP_NO_OFFSET ? nullptr : reinterpret_cast<const char *>(cmd + offset);
}
// The string at the offset in word i.
inline const char *str(const unsigned char *cmd, pv_uint32_t i) {
    return str_at(cmd, word(cmd, i));
}
inline bool empty(const char *s) { return s == nullptr || *s == '\0'; }

// ---- Class facts ----

inline const rsrc_class_ctrl_t *cls(pv_uint16_t id) { return rsrc_class_ctrl_ptrs[id]; }
inline pv_uint32_t props(pv_uint16_t id) { return cls(id)->head.properties; }
inline bool subdivided(pv_uint16_t id) { return (props(id) & MC_RSRC_CLASS_MTYPE_SUBDIVIDED) != 0; }
inline bool sd_type(pv_uint32_t t) { return t == PV_SD_PTR || t == PV_SD_PTR_ARRAY; }
inline bool array_type(pv_uint32_t t) { return t >= PV_INT32_ARRAY && t <= PV_SD_PTR_ARRAY; }

// The attribute tables by kind letter: P and p persistent, D, Q, d and q
// dynamic (null for pattrs of a dynamic kind).
const std::vector<cdb_pattr> *pattrs(pv_uint16_t id, char kind);
const std::vector<cdb_dattr> &dattrs(pv_uint16_t id, char kind);
pv_uint32_t kind_count(pv_uint16_t id, char kind);
// The error for a kind that has no attributes at all.
pv_uint32_t no_attrs_error(char kind);

// ---- Errors ----

// An error id with its detail; fmt and the arguments as mcp_make_ced takes
// them.
template <class... A>
int fail(ced **detail, const char *locale, pv_uint32_t id, const char *fmt, A... args) {
    *detail = mcp_make_ced(locale, mcp_error_msg_index(id), fmt, args...);
    return static_cast<int>(id);
}
// The expression compiler's error record as a detail.
ced *compiler_detail(const char *locale);
void free_expr(cu_compiled_expr_t e);

// The class named at word i: 0 with *id, or 0x30018 / 0x30002.
int named_class(const char *locale, const unsigned char *cmd, pv_uint32_t i, pv_uint16_t *id,
                ced **detail);
// The command's own target unless an ordered group handed one in.
int own_target(lccb *s, const unsigned char *cmd, pv_uint16_t *class_id, char **select,
               node_list **nodes, ced **detail);
// Online, offline, undefine: the handle (unless handed in), then a class
// property.
int handle_with_property(lccb *s, const unsigned char *cmd, void **out, pv_uint16_t *class_id,
                         pv_uint32_t property);

// ---- Validated data ----

cmd_vd *new_vd(pv_uint32_t count);
void free_vd(cmd_vd *vd);
// A block of count ids, taking the array.
cmd_vd *vd_with_ids(pv_uint32_t count, pv_uint32_t *ids);
// The block of a command that passed: ids (taken), target and kind.
cmd_vd *passed(pv_uint32_t n, pv_uint32_t *ids, char *select, node_list *nodes,
               pv_uint16_t class_id, char kind);
// A new array (free()) of the ids, never null.
pv_uint32_t *to_array(const std::vector<pv_uint32_t> &ids);
// The free routine of the commands that make no block: one is an internal
// error.
void expect_none(void *vd);

// ---- Layout ----

// Checks a command's fields as a layout routine names them, one call after
// the other; ok stays false from the first field that leaves the command.
struct layout {
    const unsigned char *cmd;
    pv_uint32_t len;
    bool ok = true;
    // The command holds n words.
    bool fits(pv_uint32_t n);
    void string_at(pv_uint32_t offset);
    layout &has_words(pv_uint32_t n);
    layout &string(pv_uint32_t i);
    // A count at word i and that many name offsets from word i + 1.
    layout &names(pv_uint32_t i);
    // A count at word i and that many 24-byte value entries from word i+1;
    // an array value's head must lie inside the data area.
    layout &values(pv_uint32_t i);
    // The data area (words 5 and 6) inside the command: formatting copies it.
    layout &data_area();
    // A count at word i and that many 20-byte handles from word i + 1.
    layout &handles(pv_uint32_t i);
    // The class name and selection, or the resource handle.
    layout &target();
};

}  // namespace validate_detail

#endif
