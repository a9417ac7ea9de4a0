// The checks that several command families share: the target, attribute
// and action names, attribute values (the selection string has
// validate_select.cc); the helpers of validate_internal.h; the error ids'
// messages; and the layout check, which the command table hands to each
// command's layout routine. The families are in validate_<family>.cc.
#include "commands/validate.h"

#include <pv/hubcp_format.h>

#include <cstring>
#include <vector>

#include "commands/cmdgrp.h"
#include "commands/validate_internal.h"
#include "loop/loop.h"

namespace validate_detail {

// The block is cleared so that free_vd finds null in pointers no command has filled. Class 0 is
// not the "no class" mark, so class_id is set by hand. The count field stays 0 even though room
// for count ids is reserved; the caller fills it in.
cmd_vd *new_vd(pv_uint32_t count) {
    auto *vd = static_cast<cmd_vd *>(hubd_malloc_clear(sizeof(cmd_vd) + 4 * count));
    vd->class_id = kNoClass;
    return vd;
}
// Releases what the block owns and then the block; the ids sit inside it and go with it. Null is
// accepted, and so are null members.
void free_vd(cmd_vd *vd) {
    if (vd == nullptr) return;
    std::free(vd->select);
    std::free(vd->nodes);
    std::free(vd->expr);
    std::free(vd->rearm);
    std::free(vd);
}
// Takes over ids: they are copied into the block's tail and the array is freed, so the caller must
// not touch it again. With count 0 the array is not read and may be null.
cmd_vd *vd_with_ids(pv_uint32_t count, pv_uint32_t *ids) {
    cmd_vd *vd = new_vd(count);
    vd->count = count;
    if (count > 0) std::memcpy(vd->ids, ids, 4 * count);
    std::free(ids);
    return vd;
}

// Resolves the name whose offset is in word i. With an empty name *id keeps its old value; with an
// unknown one it has become kNoClass.
int named_class(const char *locale, const unsigned char *cmd, pv_uint32_t i, pv_uint16_t *id,
                ced **detail) {
    const char *name = str(cmd, i);
    if (empty(name)) return fail(detail, locale, kErrNoClassName, nullptr);
    *id = cdbi_get_class_id(name);
    if (*id == kNoClass) return fail(detail, locale, kErrNoSuchClass, "s", name);
    return 0;
}

// Call it right after the compiler call that failed, since it fetches the library's current error.
// The error is released only once the detail has been made from it.
ced *compiler_detail(const char *locale) {
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    ced *d = mcp_make_ced_from_cu_error(locale, e);
    cu_rel_error_1(e);
    return d;
}
// The expression must have been compiled with mcp_mem_funcs, because it is released through the
// same functions.
void free_expr(cu_compiled_expr_t e) {
    if (e != nullptr) cu_free_expr_1(e, CU_EXPR_OPT_MEM_FUNCS, &mcp_mem_funcs);
}

// Null means that the kind is not a persistent one, and callers use that as their test before
// turning to dattrs. The vector belongs to the class definition and is not to be freed.
const std::vector<cdb_pattr> *pattrs(pv_uint16_t id, char kind) {
    if (kind == 'P') return &cls(id)->class_pattrs;
    if (kind == 'p') return &cls(id)->rsrc_pattrs;
    return nullptr;
}
// Every letter but 'D' and 'Q' gets the resource's dynamic attributes, even 'P' and 'p', so ask
// pattrs first.
const std::vector<cdb_dattr> &dattrs(pv_uint16_t id, char kind) {
    return kind == 'D' || kind == 'Q' ? cls(id)->class_dattrs : cls(id)->rsrc_dattrs;
}
pv_uint32_t kind_count(pv_uint16_t id, char kind) {
    if (const auto *p = pattrs(id, kind)) return static_cast<pv_uint32_t>(p->size());
    return static_cast<pv_uint32_t>(dattrs(id, kind).size());
}
pv_uint32_t no_attrs_error(char kind) {
    switch (kind) {
        case 'p':
            return kErrNoPattrs;
        case 'P':
            return kErrNoClassPattrs;
        case 'D':
        case 'Q':
            return kErrNoClassDattrs;
        default:
            return kErrNoDattrs;
    }
}

// The spare element keeps the request above zero bytes for an empty list: no ids ask for 4 bytes,
// three ids for 16.
pv_uint32_t *to_array(const std::vector<pv_uint32_t> &ids) {
    auto *a = static_cast<pv_uint32_t *>(hubd_malloc(4 * (ids.size() + 1)));
    if (!ids.empty()) std::memcpy(a, ids.data(), 4 * ids.size());
    return a;
}

// *class_id is input as well as output: the caller must set it to kNoClass for the command's own
// target to be read. With a class handed in, select and nodes stay null.
int own_target(lccb *s, const unsigned char *cmd, pv_uint16_t *class_id, char **select,
               node_list **nodes, ced **detail) {
    *select = nullptr;
    *nodes = nullptr;
    // A target that an ordered group hands in replaces the command's own.
    if (*class_id != kNoClass) return 0;
    return mcp_val_cmd_target(cmd, s, class_id, select, nodes, detail);
}

// Ownership of ids, select and nodes moves into the block, so after this call free_vd releases
// them all.
cmd_vd *passed(pv_uint32_t n, pv_uint32_t *ids, char *select, node_list *nodes,
               pv_uint16_t class_id, char kind) {
    cmd_vd *vd = vd_with_ids(n, ids);
    vd->select = select;
    vd->nodes = nodes;
    vd->class_id = class_id;
    vd->kind = kind;
    return vd;
}

// out carries the error detail on failure and the validated data on success, so detail is the same
// slot under another type. It is set to null at the end because these commands have no data, which
// is what expect_none later insists on.
int handle_with_property(lccb *s, const unsigned char *cmd, void **out, pv_uint16_t *class_id,
                         pv_uint32_t property) {
    auto **detail = reinterpret_cast<ced **>(out);
    char *select = nullptr;
    node_list *nodes = nullptr;
    if (int rc = own_target(s, cmd, class_id, &select, &nodes, detail); rc != 0) return rc;
    if ((props(*class_id) & property) == 0)
        return fail(detail, s->msg_locale, kErrNotSupported, "s", cls(*class_id)->name);
    *out = nullptr;
    return 0;
}

void expect_none(void *vd) {
    hubd_assert(vd == nullptr, 0, 0, "validated data where none is made");
}

// ---- Layout ----

bool layout::fits(pv_uint32_t n) {
    // Once ok is false it stays false, which lets the checks be chained and the result read at the
    // end. Dividing len avoids the overflow that 4 * n could have; a partial last word does not
    // count, so len 30 holds 7 words.
    ok = ok && n <= len / 4;
    return ok;
}
layout &layout::has_words(pv_uint32_t n) {
    fits(n);
    return *this;
}
// A string passes only if its terminating zero also lies inside the command. HUBCP_NO_OFFSET
// stands for an absent string and passes. Testing offset < len first keeps len - offset from
// wrapping.
void layout::string_at(pv_uint32_t offset) {
    if (!ok || offset == HUBCP_NO_OFFSET) return;
    ok = offset < len && std::memchr(cmd + offset, 0, len - offset) != nullptr;
}
layout &layout::string(pv_uint32_t i) {
    if (fits(i + 1)) string_at(word(cmd, i));
    return *this;
}
// Word i holds a count and the name offsets follow it. The count is first held against len / 4, so
// that i + 1 + n cannot wrap round to a small number that would fit.
layout &layout::names(pv_uint32_t i) {
    if (!fits(i + 1)) return *this;
    pv_uint32_t n = word(cmd, i);
    if (n > len / 4 || !fits(i + 1 + n)) {
        ok = false;
        return *this;
    }
    for (pv_uint32_t k = 0; k < n && ok; ++k) string(i + 1 + k);
    return *this;
}
// Word i counts entries of six words each: word 0 is the name's offset, word 2 the data type and
// word 4 the value. With i = 11, the second entry starts at word 18. The bound len / 24 keeps 6 *
// n from overflowing.
layout &layout::values(pv_uint32_t i) {
    if (!fits(i + 1)) return *this;
    pv_uint32_t n = word(cmd, i);
    if (n > len / 24 || !fits(i + 1 + 6 * n)) {
        ok = false;
        return *this;
    }
    for (pv_uint32_t k = 0; k < n && ok; ++k) {
        pv_uint32_t e = i + 1 + 6 * k;
        string(e);
        pv_uint32_t type = word(cmd, e + 2);
        if (ok && array_type(type)) {
            // For an array, word 4 is an offset into the data area, whose own offset is in word 5.
            // The sum is made in 64 bits because two 32-bit offsets could wrap to a small
            // position.
            pv_uint64_t at = pv_uint64_t{word(cmd, 5)} + word(cmd, e + 4);
            ok = word(cmd, 5) != HUBCP_NO_OFFSET && at + 8 <= len;
            // A first element is read for a locator.
            pv_uint32_t elements = 0;
            if (ok) std::memcpy(&elements, cmd + at, 4);
            // An empty array needs only its 8-byte head, any other also the 8 bytes of its first
            // element. With at = 100 and len = 112, 0 elements pass and 1 element fails.
            ok = ok && (elements == 0 || at + 16 <= len);
        }
    }
    return *this;
}
// Word 5 is the area's offset and word 6 its length. Without an offset the length is not looked
// at; the sum is 64 bits wide for the same reason as in values.
layout &layout::data_area() {
    if (!fits(7) || word(cmd, 5) == HUBCP_NO_OFFSET) return *this;
    ok = pv_uint64_t{word(cmd, 5)} + word(cmd, 6) <= len;
    return *this;
}
// Each handle takes 20 bytes, five words. The division comes first and short-circuits, so 5 * n is
// formed only for a count that cannot overflow it.
layout &layout::handles(pv_uint32_t i) {
    if (!fits(i + 1)) return *this;
    pv_uint32_t n = word(cmd, i);
    ok = n <= len / 20 && fits(i + 1 + 5 * n);
    return *this;
}
// Mirrors the branches of mcp_val_cmd_target and must change with them: names in words 8 and 9, or
// a handle in words 8 to 12, hence 13 words.
layout &layout::target() {
    if (cmd_word(cmd) & (HUBCP_CMD_FLAG_CLASS | HUBCP_CMD_FLAG_SELECTION)) {
        string(8);
        string(9);
    } else {
        has_words(13);
    }
    return *this;
}

}  // namespace validate_detail

using namespace validate_detail;

namespace {

// One attribute, persistent or dynamic, as the name checks see it.
struct attr_view {
    pv_uint32_t id;
    pv_uint32_t data_type;
    // Only dynamic attributes can have this set; find_attr gives false for persistent ones.
    bool quantum;
};
// Entries without a name are passed over. *out is written only when the name is found.
bool find_attr(pv_uint16_t cid, char kind, const char *name, attr_view *out) {
    if (const auto *p = pattrs(cid, kind)) {
        for (const cdb_pattr &a : *p)
            if (a.name != nullptr && std::strcmp(a.name, name) == 0) {
                *out = {a.file.attribute_id, a.file.data_type, false};
                return true;
            }
        return false;
    }
    for (const cdb_dattr &a : dattrs(cid, kind))
        if (a.name != nullptr && std::strcmp(a.name, name) == 0) {
            *out = {a.file.attribute_id, a.file.data_type, a.file.variable_type == MC_QUANTUM};
            return true;
        }
    return false;
}
bool persistent(char kind) { return kind == 'P' || kind == 'p'; }
// The two sorts of attribute follow different rules: sd_type decides for persistent ones, while a
// dynamic one must be exactly PV_SD_PTR. The no-names branch of mcp_validate_attrs applies the
// same rules and has to stay in step.
bool attr_is_sd(char kind, pv_uint32_t type) {
    return persistent(kind) ? sd_type(type) : type == PV_SD_PTR;
}

bool contains(const std::vector<pv_uint32_t> &ids, pv_uint32_t id) {
    for (pv_uint32_t x : ids)
        if (x == id) return true;
    return false;
}

}  // namespace

// Ids in a run map by their distance from its start: 0x30025 gives 81 + 5 = 86. Gaps such as
// 0x30027 give 0, and so does a new id until it gets a range or case here.
int mcp_error_msg_index(pv_uint32_t id) {
    if (id >= 0x30020 && id <= 0x30026) return 81 + static_cast<int>(id - 0x30020);
    if (id >= 0x30028 && id <= 0x3002F) return 89 + static_cast<int>(id - 0x30028);
    if (id >= 0x30030 && id <= 0x30036) return 97 + static_cast<int>(id - 0x30030);
    if (id >= 0x30037 && id <= 0x30040) return 104 + static_cast<int>(id - 0x30037);
    switch (id) {
        case 0x30001:
            return 50;
        case 0x30002:
            return 51;
        case 0x30011:
            return 65;
        case 0x30014:
            return 68;
        case 0x30018:
            return 73;
        case 0x3001E:
            return 79;
        case 0x3001F:
            return 80;
        case 0x30041:
            return 138;
        case 0x30042:
            return 139;
        case 0x40007:
            return 123;
        case 0x70001:
            return 114;
        default:
            return 0;
    }
}

// ---- Layout ----

int mcp_check_cmd_layout(const unsigned char *cmd, pv_uint32_t len) {
    // The code comes from the command, so it is compared with the table size before it is used as
    // an index.
    pv_uint32_t code = cmd_code(cmd);
    layout_fn check = code < kCmdCodes ? cmd_vgf_funcs[code].layout : nullptr;
    // The || binds tighter than the ?:, so a missing routine or a passed check gives 0.
    return check == nullptr || check(cmd, len) ? 0 : kBadLayout;
}

bool mcplay_handle_args(const unsigned char *cmd, pv_uint32_t len) {
    return layout{cmd, len}.has_words(16).data_area().ok;
}

// ---- Shared checks ----

int mcp_val_cmd_target(const unsigned char *cmd, lccb *s, pv_uint16_t *class_id, char **select,
                       node_list **nodes, ced **detail) {
    const char *locale = s->msg_locale;
    *select = nullptr;
    *nodes = nullptr;
    pv_uint32_t w = cmd_word(cmd);
    if (w & (HUBCP_CMD_FLAG_CLASS | HUBCP_CMD_FLAG_SELECTION)) {
        if (int rc = named_class(locale, cmd, 8, class_id, detail); rc != 0) return rc;
        // A target by class alone leaves select null, whereas one by selection ends with a buffer,
        // even if an empty one. Later steps can tell the two apart by this.
        if ((w & HUBCP_CMD_FLAG_SELECTION) == 0) return 0;
        if ((props(*class_id) & MC_RSRC_CLASS_HAS_RSRC_INSTS) == 0)
            return fail(detail, locale, kErrNoResources, "s", cls(*class_id)->name);
        if (int rc = mcp_validate_select(s, str(cmd, 9), *class_id, select, nodes, detail); rc != 0)
            return rc;
        // One cleared byte is an empty string.
        if (*select == nullptr) *select = static_cast<char *>(hubd_malloc_clear(1));
        return 0;
    }
    pv_resource_handle_t h;
    // Byte 32 is word 8. The handle is copied out because the command bytes need not be aligned
    // for its type.
    std::memcpy(&h, cmd + 32, sizeof h);
    void *d = nullptr;
    int rc = check_resource_handle(&h, class_id, &d, const_cast<char *>(locale));
    *detail = static_cast<ced *>(d);
    return rc;
}

const cu_mem_funcs_t mcp_mem_funcs = {hubd_malloc, std::free, hubd_realloc};

// Turns names into attribute ids in the order given, or, with no names, takes the class's whole
// list of that kind. The first bad name ends the check, and its zero-based index goes into the
// detail. *count and *ids are written only on success, so a caller has no array to free after an
// error.
int mcp_validate_attrs(const char *locale, const unsigned char *cmd, char kind,
                       pv_uint16_t class_id, pv_uint32_t name_count, pv_uint32_t names,
                       pv_uint32_t *count, pv_uint32_t **ids, ced **detail, bool sd_only) {
    bool query = kind == 'Q' || kind == 'q';
    std::vector<pv_uint32_t> out;
    for (pv_uint32_t i = 0; i < name_count; ++i) {
        const char *name = str(cmd, names + i);
        int index = static_cast<int>(i);
        if (empty(name)) return fail(detail, locale, kErrNullAttr, "i", index);
        attr_view a{};
        if (!find_attr(class_id, kind, name, &a))
            return fail(detail, locale, kErrNoSuchAttr, "is", index, name);
        if (query && a.quantum) return fail(detail, locale, kErrQuantumQuery, "is", index, name);
        if (sd_only && !attr_is_sd(kind, a.data_type))
            return fail(detail, locale, kErrNotSd, "is", index, name);
        // Compares ids rather than text, and only against the names already accepted, so the
        // second mention is the one reported.
        if (contains(out, a.id)) return fail(detail, locale, kErrDupAttr, "is", index, name);
        out.push_back(a.id);
    }
    if (name_count == 0) {
        if (const auto *p = pattrs(class_id, kind)) {
            for (const cdb_pattr &a : *p)
                if (!sd_only || sd_type(a.file.data_type)) out.push_back(a.file.attribute_id);
        } else {
            for (const cdb_dattr &a : dattrs(class_id, kind)) {
                // A quantum attribute is an error when named but is quietly left out when
                // everything is asked for.
                if (query && a.file.variable_type == MC_QUANTUM) continue;
                if (sd_only && a.file.data_type != PV_SD_PTR) continue;
                out.push_back(a.file.attribute_id);
            }
            // A class whose dynamic attributes are all quantum is refused, while one without any
            // dynamic attributes passes with count 0. With sd_only the list may be empty because
            // of the type filter, so no error is raised.
            if (query && !sd_only && out.empty() && !dattrs(class_id, kind).empty())
                return fail(detail, locale, kErrAllQuantum, "s", cls(class_id)->name);
        }
    }
    *count = static_cast<pv_uint32_t>(out.size());
    *ids = to_array(out);
    return 0;
}

// The letter picks two things: 'I' and 'R' mean class actions, others resource actions; 'I' and
// 'i' look at the input definition, others at the response. With sd set, a named action lacking
// that definition is an error. As with attributes, the outputs are written only on success.
int mcp_validate_actions(const char *locale, const unsigned char *cmd, char kind,
                         pv_uint16_t class_id, pv_uint32_t name_count, pv_uint32_t names,
                         pv_uint32_t *count, pv_uint32_t **ids, ced **detail, bool sd) {
    const std::vector<cdb_action> &actions =
        kind == 'I' || kind == 'R' ? cls(class_id)->class_actions : cls(class_id)->rsrc_actions;
    bool input = kind == 'I' || kind == 'i';
    std::vector<pv_uint32_t> out;
    for (pv_uint32_t i = 0; i < name_count; ++i) {
        const char *name = str(cmd, names + i);
        int index = static_cast<int>(i);
        if (empty(name)) return fail(detail, locale, kErrNullAction, "i", index);
        const cdb_action *a = nullptr;
        // The test for null makes the first action of that name win.
        for (const cdb_action &x : actions)
            if (a == nullptr && x.name != nullptr && std::strcmp(x.name, name) == 0) a = &x;
        if (a == nullptr) return fail(detail, locale, kErrNoSuchAction, "is", index, name);
        if (sd && input && a->input_sd == nullptr)
            return fail(detail, locale, kErrNoSdInput, "is", index, name);
        if (sd && !input && a->response_sd == nullptr)
            return fail(detail, locale, kErrNoSdResponse, "is", index, name);
        // Repeated names are not refused here, unlike attributes, so an id can appear twice.
        out.push_back(a->file.action_id);
    }
    // Without names, actions lacking the wanted definition are skipped instead of reported.
    if (name_count == 0)
        for (const cdb_action &a : actions)
            if (!sd || (input ? a.input_sd : a.response_sd) != nullptr)
                out.push_back(a.file.action_id);
    *count = static_cast<pv_uint32_t>(out.size());
    *ids = to_array(out);
    return 0;
}

// Unlike the two checks above, a count of 0 does not mean everything: it gives an empty list, and
// a caller that needs values must test for that itself.
int mcp_validate_attrs_vals(const char *locale, const unsigned char *cmd, char kind,
                            pv_uint16_t class_id, pv_uint32_t value_count, pv_uint32_t entries,
                            pv_uint32_t *count, pv_uint32_t **ids, ced **detail) {
    std::vector<pv_uint32_t> out;
    for (pv_uint32_t i = 0; i < value_count; ++i) {
        // With entries = 14, the third value (i = 2) starts at word 26.
        pv_uint32_t e = entries + 6 * i;
        const char *name = str(cmd, e);
        int index = static_cast<int>(i);
        if (empty(name)) return fail(detail, locale, kErrNullAttr, "i", index);
        attr_view a{};
        if (!find_attr(class_id, kind, name, &a))
            return fail(detail, locale, kErrNoSuchAttr, "is", index, name);
        if (contains(out, a.id)) return fail(detail, locale, kErrDupAttr, "is", index, name);
        // The type must match the definition exactly; nothing is converted. This detail takes the
        // name before the index, the reverse of the others, so the arguments must keep this order.
        if (word(cmd, e + 2) != a.data_type)
            return fail(detail, locale, kErrBadType, "si", name, index);
        out.push_back(a.id);
    }
    *count = static_cast<pv_uint32_t>(out.size());
    *ids = to_array(out);
    return 0;
}
