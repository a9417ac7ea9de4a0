#include "commands/validate.h"

#include <pv/hubcp_format.h>

#include <cstring>
#include <string>
#include <vector>

#include "commands/select.h"
#include "loop/loop.h"

namespace {

// ---- Reading a command whose layout was checked ----

pv_uint32_t word(const unsigned char *cmd, pv_uint32_t i) {
    pv_uint32_t v;
    std::memcpy(&v, cmd + 4 * i, sizeof v);
    return v;
}
pv_uint32_t cmd_word(const unsigned char *cmd) { return word(cmd, 1); }
pv_uint32_t cmd_code(const unsigned char *cmd) { return HUBCP_CMD_CODE(cmd_word(cmd)); }
// The string at the offset in word i, or null for -1.
const char *str_at(const unsigned char *cmd, pv_uint32_t offset) {
    return offset == HUBCP_NO_OFFSET ? nullptr : reinterpret_cast<const char *>(cmd + offset);
}
const char *str(const unsigned char *cmd, pv_uint32_t i) { return str_at(cmd, word(cmd, i)); }
bool empty(const char *s) { return s == nullptr || *s == '\0'; }

const rsrc_class_ctrl_t *cls(pv_uint16_t id) { return rsrc_class_ctrl_ptrs[id]; }
pv_uint32_t props(pv_uint16_t id) { return cls(id)->head.properties; }
bool subdivided(pv_uint16_t id) { return (props(id) & MC_RSRC_CLASS_MTYPE_SUBDIVIDED) != 0; }

// An error id with its detail; fmt and the arguments as mcp_make_ced takes
// them.
template <class... A>
int fail(ced **detail, const char *locale, pv_uint32_t id, const char *fmt, A... args) {
    *detail = mcp_make_ced(locale, mcp_error_msg_index(id), fmt, args...);
    return static_cast<int>(id);
}

cmd_vd *new_vd(pv_uint32_t count) {
    auto *vd = static_cast<cmd_vd *>(hubd_malloc_clear(sizeof(cmd_vd) + 4 * count));
    vd->class_id = kNoClass;
    return vd;
}
void free_vd(cmd_vd *vd) {
    if (vd == nullptr) return;
    std::free(vd->select);
    std::free(vd->nodes);
    std::free(vd->expr);
    std::free(vd->rearm);
    std::free(vd);
}
// A block of count ids, taking the array.
cmd_vd *vd_with_ids(pv_uint32_t count, pv_uint32_t *ids) {
    cmd_vd *vd = new_vd(count);
    vd->count = count;
    if (count > 0) std::memcpy(vd->ids, ids, 4 * count);
    std::free(ids);
    return vd;
}

// The class named at word i: 0 with *id, or 0x30018 / 0x30002.
int named_class(const char *locale, const unsigned char *cmd, pv_uint32_t i, pv_uint16_t *id,
                ced **detail) {
    const char *name = str(cmd, i);
    if (empty(name)) return fail(detail, locale, kErrNoClassName, nullptr);
    *id = cdbi_get_class_id(name);
    if (*id == kNoClass) return fail(detail, locale, kErrNoSuchClass, "s", name);
    return 0;
}

bool sd_type(pv_uint32_t t) { return t == PV_SD_PTR || t == PV_SD_PTR_ARRAY; }
bool array_type(pv_uint32_t t) { return t >= PV_INT32_ARRAY && t <= PV_SD_PTR_ARRAY; }

const cu_mem_funcs_t kMemFuncs = {hubd_malloc, std::free, hubd_realloc};

// The compiler's error record as a detail.
ced *compiler_detail(const char *locale) {
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    ced *d = mcp_make_ced_from_cu_error(locale, e);
    cu_rel_error_1(e);
    return d;
}

// ---- Selection names ----

struct select_cb_data {
    const rsrc_class_ctrl_t *cls;
    pv_int32_t locator_var;  // variable id of the first locator named, -1 none
    std::vector<pv_uint32_t> named;
    pv_uint64_t varieties;  // intersection over the attributes named
};

pv_uint64_t variety_bits(const cdb_variety_list *list) {
    pv_uint64_t bits = 0;
    for (pv_uint32_t i = 0; list != nullptr && i < list->count; ++i)
        for (pv_uint32_t v = list->ranges[i].first; v <= list->ranges[i].last && v <= 64; ++v)
            if (v >= 1) bits |= pv_uint64_t{1} << (v - 1);
    return bits;
}

int validate_select_cb(void *data, pv_char_t *name, pv_uint32_t, pv_int32_t parent_id,
                       cu_validate_data_t *out) {
    auto *d = static_cast<select_cb_data *>(data);
    const std::vector<cdb_pattr> &attrs = d->cls->rsrc_pattrs;
    if (parent_id >= 0) {
        if (static_cast<size_t>(parent_id) >= attrs.size()) return 2;
        const cdb_pattr &a = attrs[static_cast<size_t>(parent_id)];
        if (!sd_type(a.file.data_type)) return 2;
        int element = cdbi_get_sd_field_id(a.sd, name);
        if (element < 0) return 3;
        out->type = a.sd->elements[element].data_type;
        out->id = static_cast<pv_uint32_t>(element);
        return 0;
    }
    for (pv_uint32_t i = 0; i < attrs.size(); ++i) {
        const cdb_pattr &a = attrs[i];
        if (a.name == nullptr || std::strcmp(a.name, name) != 0) continue;
        if ((a.file.properties & MC_RSRC_PATTR_SELECTABLE) == 0) return 4;
        if (d->locator_var < 0 && i == d->cls->head.locator)
            d->locator_var = static_cast<pv_int32_t>(i);
        bool seen = false;
        for (pv_uint32_t n : d->named) seen = seen || n == i;
        if (!seen) {
            d->named.push_back(i);
            if (d->cls->highest_variety > 1) d->varieties &= variety_bits(a.varieties);
        }
        out->type = static_cast<pv_data_type_t>(a.file.data_type);
        out->id = i;
        return 0;
    }
    return 1;
}

// The probe's values of the node attribute as node ranges within 1..4096;
// null when none remain.
node_list *nodes_from_probe(const cu_probe_result_t *r) {
    pv_uint32_t n = r->array.pmsg.element_count / 2;
    std::vector<std::pair<pv_uint64_t, pv_uint64_t>> out;
    auto value = [&](pv_uint32_t k) {
        return static_cast<pv_uint64_t>(static_cast<pv_uint32_t>(r->array.pmsg.elements[k]));
    };
    if (r->list_type == INCLUSION_LIST) {
        for (pv_uint32_t k = 0; k < n; ++k) {
            pv_uint64_t lo = value(2 * k), hi = value(2 * k + 1);
            if (lo == 0) lo = 1;
            if (hi < lo) continue;  // the range (0, 0)
            if (lo > kMaxNode) break;
            if (hi > kMaxNode) {
                out.emplace_back(lo, kMaxNode);
                break;
            }
            out.emplace_back(lo, hi);
        }
    } else {
        // The gaps between the excluded ranges. A first excluded value above
        // 4096 excludes no node: every node stays.
        pv_uint64_t start = 1;
        bool open = true;
        for (pv_uint32_t k = 0; k < n && open; ++k) {
            pv_uint64_t lo = value(2 * k), hi = value(2 * k + 1);
            if (lo > start) {
                out.emplace_back(start, lo - 1 > kMaxNode ? kMaxNode : lo - 1);
                if (lo - 1 >= kMaxNode) open = false;
            }
            if (hi + 1 > start) start = hi + 1;
            if (start > kMaxNode) open = false;
        }
        if (open) out.emplace_back(start, kMaxNode);
    }
    if (out.empty()) return nullptr;
    auto *list = static_cast<node_list *>(hubd_malloc(sizeof(node_list) + 4 * out.size()));
    list->count = static_cast<pv_uint32_t>(out.size());
    for (size_t i = 0; i < out.size(); ++i) {
        list->range[i].low = static_cast<pv_uint16_t>(out[i].first);
        list->range[i].high = static_cast<pv_uint16_t>(out[i].second);
    }
    return list;
}

// ---- Expression names ----

struct expr_cb_data {
    const std::vector<cdb_dattr> *attrs;
    pv_int32_t attr;  // the attribute named, -1 none yet
};

int mcp_validate_name_cb(void *data, pv_char_t *name, pv_uint32_t, pv_int32_t parent_id,
                         cu_validate_data_t *out) {
    auto *d = static_cast<expr_cb_data *>(data);
    if (parent_id >= 0) {
        if (d->attr < 0) return 2;
        const cdb_dattr &a = (*d->attrs)[static_cast<size_t>(d->attr)];
        if (a.file.data_type != PV_SD_PTR) return 2;
        int element = cdbi_get_sd_field_id(a.sd, name);
        if (element < 0) return 3;
        out->type = a.sd->elements[element].data_type;
        out->id = static_cast<pv_uint32_t>(element);
        return 0;
    }
    // name, or name@P, @R, @PR, @RP: the qualifier becomes the variable id
    // (0 the value, 1 previous, 2 raw, 3 previous raw).
    std::string base = name;
    pv_uint32_t qualifier = 0;
    if (size_t at = base.find('@'); at != std::string::npos) {
        std::string suffix = base.substr(at + 1);
        if (suffix == "P")
            qualifier = 1;
        else if (suffix == "R")
            qualifier = 2;
        else if (suffix == "PR" || suffix == "RP")
            qualifier = 3;
        else
            return 1;
        base.resize(at);
    }
    for (size_t i = 0; i < d->attrs->size(); ++i) {
        const cdb_dattr &a = (*d->attrs)[i];
        if (a.name == nullptr || base != a.name) continue;
        if (d->attr >= 0 && static_cast<size_t>(d->attr) != i) return 5;  // one attribute only
        d->attr = static_cast<pv_int32_t>(i);
        out->type = a.file.variable_type == MC_QUANTUM
                        ? PV_INT32
                        : static_cast<pv_data_type_t>(a.file.data_type);
        out->id = qualifier;
        return 0;
    }
    return 1;
}

// Compiles text over the dynamic attributes; 0 with *attr the attribute
// named (-1 none), or the 0x5xxxx error with its detail.
int compile_expr(const char *locale, const char *text, const std::vector<cdb_dattr> &attrs,
                 pv_int32_t *attr, cu_compiled_expr_t *expr, ced **detail) {
    expr_cb_data data{&attrs, -1};
    int rc = cu_comp_expr_1(text, CU_EXPR_OPT_MEM_FUNCS | CU_EXPR_OPT_AT_IN_NAMES,
                            mcp_validate_name_cb, &data, expr, &kMemFuncs);
    if (rc != 0) {
        *detail = compiler_detail(locale);
        return static_cast<int>(kErrExprFamily | static_cast<pv_uint32_t>(rc));
    }
    *attr = data.attr;
    return 0;
}

void free_expr(cu_compiled_expr_t e) {
    if (e != nullptr) cu_free_expr_1(e, CU_EXPR_OPT_MEM_FUNCS, &kMemFuncs);
}

char *copy(const char *s, pv_uint16_t *len) {
    size_t n = std::strlen(s);
    auto *c = static_cast<char *>(hubd_malloc(n + 1));
    std::memcpy(c, s, n + 1);
    *len = static_cast<pv_uint16_t>(n > 0xFFFF ? 0xFFFF : n);
    return c;
}

// ---- Attribute and action tables by kind letter ----

const std::vector<cdb_pattr> *pattrs(pv_uint16_t id, char kind) {
    if (kind == 'P') return &cls(id)->class_pattrs;
    if (kind == 'p') return &cls(id)->rsrc_pattrs;
    return nullptr;
}
const std::vector<cdb_dattr> &dattrs(pv_uint16_t id, char kind) {
    return kind == 'D' || kind == 'Q' ? cls(id)->class_dattrs : cls(id)->rsrc_dattrs;
}
pv_uint32_t kind_count(pv_uint16_t id, char kind) {
    if (const auto *p = pattrs(id, kind)) return static_cast<pv_uint32_t>(p->size());
    return static_cast<pv_uint32_t>(dattrs(id, kind).size());
}
// The error for a kind that has no attributes at all.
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

// One attribute, persistent or dynamic, as the name checks see it.
struct attr_view {
    pv_uint32_t id;
    pv_uint32_t data_type;
    bool quantum;
};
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
bool attr_is_sd(char kind, pv_uint32_t type) {
    return persistent(kind) ? sd_type(type) : type == PV_SD_PTR;
}

bool contains(const std::vector<pv_uint32_t> &ids, pv_uint32_t id) {
    for (pv_uint32_t x : ids)
        if (x == id) return true;
    return false;
}
pv_uint32_t *to_array(const std::vector<pv_uint32_t> &ids) {
    auto *a = static_cast<pv_uint32_t *>(hubd_malloc(4 * (ids.size() + 1)));
    if (!ids.empty()) std::memcpy(a, ids.data(), 4 * ids.size());
    return a;
}

// A target that an ordered group hands in replaces the command's own.
bool handed_in(const pv_uint16_t *class_id) { return *class_id != kNoClass; }

}  // namespace

namespace {

// The command's own target unless an ordered group handed one in.
int own_target(lccb *s, const unsigned char *cmd, pv_uint16_t *class_id, char **select,
               node_list **nodes, ced **detail) {
    *select = nullptr;
    *nodes = nullptr;
    if (handed_in(class_id)) return 0;
    return mcp_val_cmd_target(cmd, s, class_id, select, nodes, detail);
}

// The block of a command that passed: ids (taken), target and kind.
cmd_vd *passed(pv_uint32_t n, pv_uint32_t *ids, char *select, node_list *nodes,
               pv_uint16_t class_id, char kind) {
    cmd_vd *vd = vd_with_ids(n, ids);
    vd->select = select;
    vd->nodes = nodes;
    vd->class_id = class_id;
    vd->kind = kind;
    return vd;
}

}  // namespace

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

namespace {

struct layout {
    const unsigned char *cmd;
    pv_uint32_t len;
    bool ok = true;
    bool has_words(pv_uint32_t n) {
        ok = ok && n <= len / 4;
        return ok;
    }
    void string_at(pv_uint32_t offset) {
        if (!ok || offset == HUBCP_NO_OFFSET) return;
        ok = offset < len && std::memchr(cmd + offset, 0, len - offset) != nullptr;
    }
    void string(pv_uint32_t i) {
        if (has_words(i + 1)) string_at(word(cmd, i));
    }
    // A count at word i and that many name offsets from word i + 1.
    void names(pv_uint32_t i) {
        if (!has_words(i + 1)) return;
        pv_uint32_t n = word(cmd, i);
        if (n > len / 4 || !has_words(i + 1 + n)) {
            ok = false;
            return;
        }
        for (pv_uint32_t k = 0; k < n && ok; ++k) string(i + 1 + k);
    }
    // A count at word i and that many 24-byte value entries from word i+1;
    // an array value's head must lie inside the data area.
    void values(pv_uint32_t i) {
        if (!has_words(i + 1)) return;
        pv_uint32_t n = word(cmd, i);
        if (n > len / 24 || !has_words(i + 1 + 6 * n)) {
            ok = false;
            return;
        }
        for (pv_uint32_t k = 0; k < n && ok; ++k) {
            pv_uint32_t e = i + 1 + 6 * k;
            string(e);
            pv_uint32_t type = word(cmd, e + 2);
            if (ok && array_type(type)) {
                pv_uint64_t at = pv_uint64_t{word(cmd, 5)} + word(cmd, e + 4);
                ok = word(cmd, 5) != HUBCP_NO_OFFSET && at + 8 <= len;
                // A first element is read for a locator.
                pv_uint32_t elements = 0;
                if (ok) std::memcpy(&elements, cmd + at, 4);
                ok = ok && (elements == 0 || at + 16 <= len);
            }
        }
    }
    // The data area (words 5 and 6) inside the command: formatting copies it.
    void data_area() {
        if (!has_words(7) || word(cmd, 5) == HUBCP_NO_OFFSET) return;
        ok = pv_uint64_t{word(cmd, 5)} + word(cmd, 6) <= len;
    }
    // A count at word i and that many 20-byte handles from word i + 1.
    void handles(pv_uint32_t i) {
        if (!has_words(i + 1)) return;
        pv_uint32_t n = word(cmd, i);
        ok = n <= len / 20 && has_words(i + 1 + 5 * n);
    }
    void target() {
        if (cmd_word(cmd) & (HUBCP_CMD_FLAG_CLASS | HUBCP_CMD_FLAG_SELECTION)) {
            string(8);
            string(9);
        } else {
            has_words(13);
        }
    }
};

}  // namespace

int mcp_check_cmd_layout(const unsigned char *cmd, pv_uint32_t len) {
    layout l{cmd, len};
    switch (cmd_code(cmd)) {
        case 3:
        case 4:
        case 5:
            l.target();
            l.has_words(14);
            l.string(14);
            l.string(15);
            l.names(16);
            break;
        case 9:
            l.string(8);
            l.string(9);
            break;
        case 10:
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
            l.target();
            l.names(14);
            break;
        case 16:
            l.string(9);
            break;
        case 17:
        case 18:
        case 20:
        case 21:
        case 22:
            l.string(9);
            l.has_words(11);
            l.names(12);
            break;
        case 25:
            l.handles(8);
            break;
        case 26:
            l.string(10);
            l.values(11);
            l.data_area();
            break;
        case 27:
        case 38:
        case 39:
            l.has_words(16);
            l.data_area();
            break;
        case 28:
            l.string(8);
            break;
        case 30:
        case 31:
        case 32:
            l.target();
            l.values(13);
            l.data_area();
            break;
        case 33:
        case 34:
            l.target();
            l.string(13);
            l.has_words(16);
            l.data_area();
            break;
        default:
            break;
    }
    return l.ok ? 0 : kBadLayout;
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
        if ((w & HUBCP_CMD_FLAG_SELECTION) == 0) return 0;
        if ((props(*class_id) & MC_RSRC_CLASS_HAS_RSRC_INSTS) == 0)
            return fail(detail, locale, kErrNoResources, "s", cls(*class_id)->name);
        if (int rc = mcp_validate_select(s, str(cmd, 9), *class_id, select, nodes, detail); rc != 0)
            return rc;
        if (*select == nullptr) *select = static_cast<char *>(hubd_malloc_clear(1));
        return 0;
    }
    pv_resource_handle_t h;
    std::memcpy(&h, cmd + 32, sizeof h);
    void *d = nullptr;
    int rc = check_resource_handle(&h, class_id, &d, const_cast<char *>(locale));
    *detail = static_cast<ced *>(d);
    return rc;
}

int mcp_validate_select(lccb *s, const char *selection, pv_uint16_t class_id, char **select,
                        node_list **nodes, ced **detail) {
    const char *locale = s->msg_locale;
    const rsrc_class_ctrl_t *c = cls(class_id);
    *select = nullptr;
    *nodes = nullptr;
    select_cb_data data{c, -1, {}, ~pv_uint64_t{0}};
    bool have_text = !empty(selection);
    if (have_text) {
        cu_compiled_expr_t expr = nullptr;
        int rc = cu_comp_expr_1(selection, CU_EXPR_OPT_MEM_FUNCS, validate_select_cb, &data, &expr,
                                &kMemFuncs);
        if (rc != 0) {
            *detail = compiler_detail(locale);
            return static_cast<int>(kErrSelectFamily | static_cast<pv_uint32_t>(rc));
        }
        if (data.named.size() >= 2 && c->highest_variety > 1 && data.varieties == 0) {
            free_expr(expr);
            return fail(detail, locale, kErrDisjointVarieties, "s", selection);
        }
        if (data.locator_var >= 0) {
            cu_probe_result_t *r = nullptr;
            rc = cu_probe_expr_1(expr, CU_EXPR_OPT_MEM_FUNCS,
                                 static_cast<pv_uint32_t>(data.locator_var), &r, &kMemFuncs);
            if (rc != 0) {
                // The probe leaves no error record: the status is the answer.
                free_expr(expr);
                *detail = nullptr;
                return static_cast<int>(kErrSelectFamily | static_cast<pv_uint32_t>(rc));
            }
            if (r != nullptr) {
                if (r->data_type != PV_UINT32_ARRAY) {
                    std::free(r);
                    free_expr(expr);
                    return fail(detail, locale, kErrNodeNotIntegral, "s", selection);
                }
                *nodes = nodes_from_probe(r);
                std::free(r);
                if (*nodes == nullptr) {
                    free_expr(expr);
                    return fail(detail, locale, kErrNoNodeInRange, "s", selection);
                }
            }
        }
        free_expr(expr);
    }
    const char *node_attr = nullptr;
    if ((s->flags & LCCB_LOCAL_SCOPE) && subdivided(class_id) &&
        c->head.locator < c->rsrc_pattrs.size())
        node_attr = c->rsrc_pattrs[c->head.locator].name;
    pv_uint32_t varieties[2] = {0, 0};
    if (have_text && !data.named.empty() && c->highest_variety > 1) {
        varieties[0] = static_cast<pv_uint32_t>(data.varieties);
        varieties[1] = static_cast<pv_uint32_t>(data.varieties >> 32);
    }
    if (have_text || node_attr != nullptr)
        *select = alloc_select_str_buf(have_text ? selection : nullptr, node_attr, varieties,
                                       c->highest_variety);
    return 0;
}

const cu_mem_funcs_t mcp_mem_funcs = {hubd_malloc, std::free, hubd_realloc};

int mcp_compile_reg_expr(const char *text, pv_uint16_t class_id, char kind,
                         cu_compiled_expr_t *expr) {
    expr_cb_data data{&dattrs(class_id, kind), -1};
    return cu_comp_expr_1(text, CU_EXPR_OPT_MEM_FUNCS | CU_EXPR_OPT_AT_IN_NAMES,
                          mcp_validate_name_cb, &data, expr, &kMemFuncs);
}

int mcp_validate_exprs(const char *locale, const unsigned char *cmd, pv_uint32_t expr_offset,
                       pv_uint32_t rearm_offset, char kind, pv_uint16_t class_id, cmd_vd *vd,
                       ced **detail) {
    const char *text = str_at(cmd, expr_offset);
    if (empty(text)) return fail(detail, locale, kErrNoExpr, nullptr);
    const std::vector<cdb_dattr> &attrs = dattrs(class_id, kind);
    pv_int32_t attr = -1;
    cu_compiled_expr_t expr = nullptr;
    if (int rc = compile_expr(locale, text, attrs, &attr, &expr, detail); rc != 0) return rc;
    if (attr < 0) {
        free_expr(expr);
        return fail(detail, locale, kErrNoDynAttr, "s", text);
    }
    const cdb_dattr &a = attrs[static_cast<size_t>(attr)];
    bool quantum = a.file.variable_type == MC_QUANTUM;
    if (quantum) {
        pv_uint32_t ops = 0, refs = 0, consts = 0;
        int rc = cu_get_expr_props_1(expr, &ops, &refs, &consts);
        if (rc != 0) {
            free_expr(expr);
            *detail = nullptr;
            return static_cast<int>(kErrExprFamily | static_cast<pv_uint32_t>(rc));
        }
        if (ops != 0 || refs != 1 || consts != 0) {
            free_expr(expr);
            return fail(detail, locale, kErrNotBareName, "s", text);
        }
    }
    free_expr(expr);
    const char *rearm = str_at(cmd, rearm_offset);
    if (rearm_offset != HUBCP_NO_OFFSET) {
        if (*rearm == '\0') {
            if (!quantum) return fail(detail, locale, kErrNullRearm, nullptr);
        } else if (quantum) {
            return fail(detail, locale, kErrQuantumRearm, "s", rearm);
        } else {
            pv_int32_t rattr = -1;
            cu_compiled_expr_t r = nullptr;
            if (int rc = compile_expr(locale, rearm, attrs, &rattr, &r, detail); rc != 0) return rc;
            free_expr(r);
            if (rattr < 0) return fail(detail, locale, kErrNoDynAttr, "s", rearm);
            if (rattr != attr)
                return fail(detail, locale, kErrDiffAttrs, "ss", a.name,
                            attrs[static_cast<size_t>(rattr)].name);
        }
    }
    vd->attr_id = a.file.attribute_id;
    vd->expr = copy(text, &vd->expr_len);
    if (rearm != nullptr) vd->rearm = copy(rearm, &vd->rearm_len);
    return 0;
}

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
        if (contains(out, a.id)) return fail(detail, locale, kErrDupAttr, "is", index, name);
        out.push_back(a.id);
    }
    if (name_count == 0) {
        if (const auto *p = pattrs(class_id, kind)) {
            for (const cdb_pattr &a : *p)
                if (!sd_only || sd_type(a.file.data_type)) out.push_back(a.file.attribute_id);
        } else {
            for (const cdb_dattr &a : dattrs(class_id, kind)) {
                if (query && a.file.variable_type == MC_QUANTUM) continue;
                if (sd_only && a.file.data_type != PV_SD_PTR) continue;
                out.push_back(a.file.attribute_id);
            }
            if (query && !sd_only && out.empty() && !dattrs(class_id, kind).empty())
                return fail(detail, locale, kErrAllQuantum, "s", cls(class_id)->name);
        }
    }
    *count = static_cast<pv_uint32_t>(out.size());
    *ids = to_array(out);
    return 0;
}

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
        for (const cdb_action &x : actions)
            if (a == nullptr && x.name != nullptr && std::strcmp(x.name, name) == 0) a = &x;
        if (a == nullptr) return fail(detail, locale, kErrNoSuchAction, "is", index, name);
        if (sd && input && a->input_sd == nullptr)
            return fail(detail, locale, kErrNoSdInput, "is", index, name);
        if (sd && !input && a->response_sd == nullptr)
            return fail(detail, locale, kErrNoSdResponse, "is", index, name);
        out.push_back(a->file.action_id);
    }
    if (name_count == 0)
        for (const cdb_action &a : actions)
            if (!sd || (input ? a.input_sd : a.response_sd) != nullptr)
                out.push_back(a.file.action_id);
    *count = static_cast<pv_uint32_t>(out.size());
    *ids = to_array(out);
    return 0;
}

int mcp_validate_attrs_vals(const char *locale, const unsigned char *cmd, char kind,
                            pv_uint16_t class_id, pv_uint32_t value_count, pv_uint32_t entries,
                            pv_uint32_t *count, pv_uint32_t **ids, ced **detail) {
    std::vector<pv_uint32_t> out;
    for (pv_uint32_t i = 0; i < value_count; ++i) {
        pv_uint32_t e = entries + 6 * i;
        const char *name = str(cmd, e);
        int index = static_cast<int>(i);
        if (empty(name)) return fail(detail, locale, kErrNullAttr, "i", index);
        attr_view a{};
        if (!find_attr(class_id, kind, name, &a))
            return fail(detail, locale, kErrNoSuchAttr, "is", index, name);
        if (contains(out, a.id)) return fail(detail, locale, kErrDupAttr, "is", index, name);
        if (word(cmd, e + 2) != a.data_type)
            return fail(detail, locale, kErrBadType, "si", name, index);
        out.push_back(a.id);
    }
    *count = static_cast<pv_uint32_t>(out.size());
    *ids = to_array(out);
    return 0;
}

// ---- Per command ----

int mcpval_register(lccb *s, const unsigned char *cmd, void **out, pv_uint16_t *class_id) {
    const char *locale = s->msg_locale;
    auto **detail = reinterpret_cast<ced **>(out);
    bool class_event = cmd_word(cmd) == HUBCP_CMD_REG_CLASS_EVENT;
    char *select = nullptr;
    node_list *nodes = nullptr;
    if (int rc = mcp_val_cmd_target(cmd, s, class_id, &select, &nodes, detail); rc != 0) return rc;
    cmd_vd *vd = new_vd(0);
    vd->select = select;
    vd->nodes = nodes;
    vd->class_id = *class_id;
    vd->kind = class_event ? 'D' : 'd';
    int rc = mcp_validate_exprs(locale, cmd, word(cmd, 14), word(cmd, 15), vd->kind, *class_id, vd,
                                detail);
    pv_uint32_t n = 0, *ids = nullptr;
    if (rc == 0)
        rc = mcp_validate_attrs(locale, cmd, class_event ? 'P' : 'p', *class_id, word(cmd, 16), 17,
                                &n, &ids, detail, false);
    if (rc == 0 && (word(cmd, 13) & MC_REG_OPTS_NO_REG) != 0) {
        std::free(ids);
        rc = fail(detail, locale, kErrCheckOnly, nullptr);
    }
    if (rc != 0) {
        free_vd(vd);
        return rc;
    }
    // The fixed fields move into a block with room for the ids.
    cmd_vd *full = vd_with_ids(n, ids);
    std::memcpy(full, vd, sizeof *vd);
    full->count = n;
    std::free(vd);
    *out = full;
    return 0;
}

int mcpval_unreg(lccb *, const unsigned char *, void **out, pv_uint16_t *) {
    *out = nullptr;
    return 0;
}
int mcpval_val_rsrc_handles(lccb *, const unsigned char *, void **out, pv_uint16_t *) {
    *out = nullptr;
    return 0;
}

int mcpval_enumerate(lccb *s, const unsigned char *cmd, void **out, pv_uint16_t *) {
    const char *locale = s->msg_locale;
    auto **detail = reinterpret_cast<ced **>(out);
    pv_uint16_t id = kNoClass;
    if (int rc = named_class(locale, cmd, 8, &id, detail); rc != 0) return rc;
    if ((props(id) & MC_RSRC_CLASS_HAS_RSRC_INSTS) == 0)
        return fail(detail, locale, kErrNoResources, "s", cls(id)->name);
    char *select = nullptr;
    node_list *nodes = nullptr;
    if (int rc = mcp_validate_select(s, str(cmd, 9), id, &select, &nodes, detail); rc != 0)
        return rc;
    cmd_vd *vd = new_vd(0);
    vd->select = select;
    vd->nodes = nodes;
    vd->class_id = id;
    *out = vd;
    return 0;
}

int mcpval_query_attrs(lccb *s, const unsigned char *cmd, void **out, pv_uint16_t *class_id) {
    const char *locale = s->msg_locale;
    auto **detail = reinterpret_cast<ced **>(out);
    char *select = nullptr;
    node_list *nodes = nullptr;
    if (int rc = own_target(s, cmd, class_id, &select, &nodes, detail); rc != 0) return rc;
    char kind = 'p';
    switch (cmd_code(cmd)) {
        case 11:
        case 13:
            kind = 'q';
            break;
        case 14:
            kind = 'P';
            break;
        case 15:
            kind = 'Q';
            break;
    }
    pv_uint32_t names = word(cmd, 14), n = 0, *ids = nullptr;
    int rc = 0;
    if (names == 0 && kind_count(*class_id, kind) == 0)
        rc = fail(detail, locale, no_attrs_error(kind), "s", cls(*class_id)->name);
    else
        rc = mcp_validate_attrs(locale, cmd, kind, *class_id, names, 15, &n, &ids, detail, false);
    if (rc != 0) {
        std::free(select);
        std::free(nodes);
        return rc;
    }
    cmd_vd *vd = passed(n, ids, select, nodes, *class_id, kind);
    vd->kind_count = kind_count(*class_id, kind);
    *out = vd;
    return 0;
}

int mcpval_qdef_class(lccb *s, const unsigned char *cmd, void **out, pv_uint16_t *) {
    auto **detail = reinterpret_cast<ced **>(out);
    pv_uint16_t id = kNoClass;
    if (!empty(str(cmd, 9)))
        if (int rc = named_class(s->msg_locale, cmd, 9, &id, detail); rc != 0) return rc;
    cmd_vd *vd = new_vd(0);
    vd->class_id = id;
    *out = vd;
    return 0;
}

namespace {

int qdef_attrs(lccb *s, const unsigned char *cmd, void **out, bool persistent_kind) {
    const char *locale = s->msg_locale;
    auto **detail = reinterpret_cast<ced **>(out);
    pv_uint16_t id = kNoClass;
    if (int rc = named_class(locale, cmd, 9, &id, detail); rc != 0) return rc;
    bool of_class = word(cmd, 10) != 0;
    char kind = persistent_kind ? (of_class ? 'P' : 'p') : (of_class ? 'D' : 'd');
    pv_uint32_t names = word(cmd, 12), n = 0, *ids = nullptr;
    if (names == 0 && kind_count(id, kind) == 0)
        return fail(detail, locale, no_attrs_error(kind), "s", cls(id)->name);
    if (int rc = mcp_validate_attrs(locale, cmd, kind, id, names, 13, &n, &ids, detail, false);
        rc != 0)
        return rc;
    cmd_vd *vd = vd_with_ids(n, ids);
    vd->class_id = id;
    vd->kind = kind;
    *out = vd;
    return 0;
}

// What a usage of the structured-data or valid-value definitions names.
struct usage {
    enum { BAD, ATTRS, ACTIONS, ARGS } what;
    char kind;  // attribute or action kind letter
};

int qdef_by_usage(lccb *s, const unsigned char *cmd, void **out, usage u, bool sd,
                  pv_uint32_t bad_use, pv_uint32_t nothing) {
    const char *locale = s->msg_locale;
    auto **detail = reinterpret_cast<ced **>(out);
    pv_uint16_t id = kNoClass;
    if (int rc = named_class(locale, cmd, 9, &id, detail); rc != 0) return rc;
    if (u.what == usage::BAD) return fail(detail, locale, bad_use, nullptr);
    pv_uint32_t names = word(cmd, 12), n = 0, *ids = nullptr;
    char letter = 'c';
    if (u.what == usage::ARGS) {
        if (names != 0) return fail(detail, locale, kErrBadNameCount, nullptr);
        ids = to_array({});
    } else {
        int rc =
            u.what == usage::ATTRS
                ? mcp_validate_attrs(locale, cmd, u.kind, id, names, 13, &n, &ids, detail, sd)
                : mcp_validate_actions(locale, cmd, u.kind, id, names, 13, &n, &ids, detail, sd);
        if (rc != 0) return rc;
        if (n == 0) {
            std::free(ids);
            return fail(detail, locale, nothing, "s", cls(id)->name);
        }
        letter = u.what == usage::ATTRS ? 'a' : 'A';
    }
    cmd_vd *vd = vd_with_ids(n, ids);
    vd->class_id = id;
    vd->kind = letter;
    *out = vd;
    return 0;
}

}  // namespace

int mcpval_qdef_pattr(lccb *s, const unsigned char *cmd, void **out, pv_uint16_t *) {
    return qdef_attrs(s, cmd, out, true);
}
int mcpval_qdef_dattr(lccb *s, const unsigned char *cmd, void **out, pv_uint16_t *) {
    return qdef_attrs(s, cmd, out, false);
}

int mcpval_qdef_sd(lccb *s, const unsigned char *cmd, void **out, pv_uint16_t *) {
    static const usage kUses[] = {
        {usage::ATTRS, 'P'},   {usage::ATTRS, 'p'},   {usage::ATTRS, 'D'},   {usage::ATTRS, 'd'},
        {usage::ACTIONS, 'i'}, {usage::ACTIONS, 'r'}, {usage::ACTIONS, 'I'}, {usage::ACTIONS, 'R'},
        {usage::BAD, 0},       {usage::ARGS, 0},      {usage::ARGS, 0},      {usage::ARGS, 0},
        {usage::ARGS, 0}};
    pv_uint32_t use = word(cmd, 10);
    usage u = use < std::size(kUses) ? kUses[use] : usage{usage::BAD, 0};
    return qdef_by_usage(s, cmd, out, u, true, kErrBadSdUse, kErrNoSd);
}

int mcpval_qdef_vv(lccb *s, const unsigned char *cmd, void **out, pv_uint16_t *) {
    static const usage kUses[] = {{usage::ATTRS, 'P'}, {usage::ATTRS, 'p'},   {usage::ATTRS, 'D'},
                                  {usage::ATTRS, 'd'}, {usage::ACTIONS, 'i'}, {usage::ACTIONS, 'I'},
                                  {usage::BAD, 0},     {usage::ARGS, 0},      {usage::ARGS, 0},
                                  {usage::ARGS, 0},    {usage::ARGS, 0}};
    pv_uint32_t use = word(cmd, 10);
    usage u = use < std::size(kUses) ? kUses[use] : usage{usage::BAD, 0};
    return qdef_by_usage(s, cmd, out, u, false, kErrBadVvUse, kErrNoVv);
}

int mcpval_qdef_action(lccb *s, const unsigned char *cmd, void **out, pv_uint16_t *) {
    const char *locale = s->msg_locale;
    auto **detail = reinterpret_cast<ced **>(out);
    pv_uint16_t id = kNoClass;
    if (int rc = named_class(locale, cmd, 9, &id, detail); rc != 0) return rc;
    pv_uint32_t n = 0, *ids = nullptr;
    if (int rc = mcp_validate_actions(locale, cmd, word(cmd, 10) != 0 ? 'I' : 'i', id,
                                      word(cmd, 12), 13, &n, &ids, detail, false);
        rc != 0)
        return rc;
    cmd_vd *vd = vd_with_ids(n, ids);
    vd->class_id = id;
    *out = vd;
    return 0;
}

namespace {

// Online, offline, undefine: the handle (unless handed in), then a class
// property.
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

}  // namespace

int mcpval_online(lccb *s, const unsigned char *cmd, void **out, pv_uint16_t *class_id) {
    return handle_with_property(s, cmd, out, class_id, MC_RSRC_CLASS_HAS_CTRL_INTERFACE);
}
int mcpval_offline(lccb *s, const unsigned char *cmd, void **out, pv_uint16_t *class_id) {
    return handle_with_property(s, cmd, out, class_id, MC_RSRC_CLASS_HAS_CTRL_INTERFACE);
}
int mcpval_undefine_rsrc(lccb *s, const unsigned char *cmd, void **out, pv_uint16_t *) {
    pv_uint16_t id = kNoClass;
    return handle_with_property(s, cmd, out, &id, MC_RSRC_CLASS_CAN_DEFINE_UNDEFINE);
}

bool mcp_define_locator(const unsigned char *cmd, pv_uint16_t class_id, pv_uint32_t *node) {
    const rsrc_class_ctrl_t *c = cls(class_id);
    if (c->head.locator >= c->rsrc_pattrs.size()) return false;
    const char *name = c->rsrc_pattrs[c->head.locator].name;
    for (pv_uint32_t i = 0, n = word(cmd, 11); i < n; ++i) {
        pv_uint32_t e = 12 + 6 * i;
        if (std::strcmp(str(cmd, e), name) != 0) continue;
        pv_uint32_t v = word(cmd, e + 4);
        if (array_type(word(cmd, e + 2))) {
            // The first element's value, behind the array's 8-byte head.
            pv_uint32_t at = word(cmd, 5) + v;
            pv_uint32_t elements = 0;
            std::memcpy(&elements, cmd + at, 4);
            if (elements == 0) return false;
            std::memcpy(&v, cmd + at + 8, 4);
        }
        *node = v & 0xFFFF;
        return true;
    }
    return false;
}

int mcpval_define_rsrc(lccb *s, const unsigned char *cmd, void **out, pv_uint16_t *) {
    const char *locale = s->msg_locale;
    auto **detail = reinterpret_cast<ced **>(out);
    pv_uint16_t id = kNoClass;
    if (int rc = named_class(locale, cmd, 10, &id, detail); rc != 0) return rc;
    const rsrc_class_ctrl_t *c = cls(id);
    if ((props(id) & MC_RSRC_CLASS_CAN_DEFINE_UNDEFINE) == 0)
        return fail(detail, locale, kErrNotSupported, "s", c->name);
    pv_uint32_t values = word(cmd, 11), n = 0, *ids = nullptr;
    if (int rc = mcp_validate_attrs_vals(locale, cmd, 'p', id, values, 12, &n, &ids, detail);
        rc != 0)
        return rc;
    if (subdivided(id) && c->head.locator < c->rsrc_pattrs.size()) {
        const cdb_pattr &loc = c->rsrc_pattrs[c->head.locator];
        bool present = false;
        for (pv_uint32_t i = 0; i < values; ++i) {
            pv_uint32_t e = 12 + 6 * i;
            if (std::strcmp(str(cmd, e), loc.name) != 0) continue;
            present = true;
            if (array_type(word(cmd, e + 2))) {
                // The array lies in the data area; its first word counts
                // its elements.
                pv_uint32_t elements = 0;
                std::memcpy(&elements, cmd + word(cmd, 5) + word(cmd, e + 4), 4);
                if (elements != 1) {
                    std::free(ids);
                    return fail(detail, locale, kErrLocatorArray, "s", loc.name);
                }
            }
        }
        if (!present && (s->flags & LCCB_LOCAL_SCOPE) == 0) {
            std::free(ids);
            return fail(detail, locale, kErrNoLocator, "ss", loc.name, c->name);
        }
        // The locator names the one node that may define the resource: a
        // node that cannot be (or, stand-alone, another node) is refused
        // here rather than used as a node index later.
        pv_uint32_t node = 0;
        if (present && mcp_define_locator(cmd, id, &node) &&
            (node < 1 || node > static_cast<pv_uint32_t>(kMaxNode) ||
             ((hubd_flags & HUBD_CLUSTER_MODE) == 0 &&
              node != static_cast<pv_uint32_t>(node_number)))) {
            std::free(ids);
            return fail(detail, locale, kErrNodeNotInCluster, "i", static_cast<int>(node));
        }
    }
    cmd_vd *vd = vd_with_ids(n, ids);
    vd->class_id = id;
    *out = vd;
    return 0;
}

int mcpval_refresh_cfg(lccb *s, const unsigned char *cmd, void **out, pv_uint16_t *) {
    auto **detail = reinterpret_cast<ced **>(out);
    pv_uint16_t id = kNoClass;
    if (int rc = named_class(s->msg_locale, cmd, 8, &id, detail); rc != 0) return rc;
    cmd_vd *vd = new_vd(0);
    vd->class_id = id;
    *out = vd;
    return 0;
}

int mcpval_set_attrs(lccb *s, const unsigned char *cmd, void **out, pv_uint16_t *class_id) {
    const char *locale = s->msg_locale;
    auto **detail = reinterpret_cast<ced **>(out);
    char *select = nullptr;
    node_list *nodes = nullptr;
    if (int rc = own_target(s, cmd, class_id, &select, &nodes, detail); rc != 0) return rc;
    char kind = cmd_code(cmd) == 32 ? 'P' : 'p';
    const char *name = cls(*class_id)->name;
    pv_uint32_t values = word(cmd, 13), n = 0, *ids = nullptr;
    int rc = 0;
    if (kind_count(*class_id, kind) == 0)
        rc = fail(detail, locale, no_attrs_error(kind), "s", name);
    else if (values == 0)
        rc = fail(detail, locale, kErrNoValues, "s", name);
    // Every node holds its own class attributes of a subdivided class: a
    // local-scope session (every session of a stand-alone daemon) sets this
    // node's, which the command's routing gives to the local manager alone;
    // a cluster-wide set has no one row to change and is refused.
    else if (kind == 'P' && subdivided(*class_id) && (s->flags & LCCB_LOCAL_SCOPE) == 0)
        rc = fail(detail, locale, kErrSubdividedSet, "s", name);
    else
        rc = mcp_validate_attrs_vals(locale, cmd, kind, *class_id, values, 14, &n, &ids, detail);
    if (rc != 0) {
        std::free(select);
        std::free(nodes);
        return rc;
    }
    *out = passed(n, ids, select, nodes, *class_id, kind);
    return 0;
}

int mcpval_invoke_action(lccb *s, const unsigned char *cmd, void **out, pv_uint16_t *class_id) {
    auto **detail = reinterpret_cast<ced **>(out);
    char *select = nullptr;
    node_list *nodes = nullptr;
    if (int rc = own_target(s, cmd, class_id, &select, &nodes, detail); rc != 0) return rc;
    std::free(select);
    std::free(nodes);
    pv_uint32_t n = 0, *ids = nullptr;
    char kind = cmd_code(cmd) == 34 ? 'I' : 'i';
    if (int rc = mcp_validate_actions(s->msg_locale, cmd, kind, *class_id, 1, 13, &n, &ids, detail,
                                      false);
        rc != 0)
        return rc;
    cmd_vd *vd = vd_with_ids(n, ids);
    vd->class_id = *class_id;
    *out = vd;
    return 0;
}

// ---- Free routines ----

void mcpfvd_register(void *vd) { free_vd(static_cast<cmd_vd *>(vd)); }
void mcpfvd_enumerate(void *vd) { free_vd(static_cast<cmd_vd *>(vd)); }
void mcpfvd_query_attrs(void *vd) { free_vd(static_cast<cmd_vd *>(vd)); }
void mcpfvd_set_attrs(void *vd) { free_vd(static_cast<cmd_vd *>(vd)); }
void mcpfvd_qdef(void *vd) { free_vd(static_cast<cmd_vd *>(vd)); }
void mcpfvd_define_rsrc(void *vd) { free_vd(static_cast<cmd_vd *>(vd)); }
void mcpfvd_refresh_cfg(void *vd) { free_vd(static_cast<cmd_vd *>(vd)); }
void mcpfvd_invoke_action(void *vd) { free_vd(static_cast<cmd_vd *>(vd)); }

namespace {
void expect_none(void *vd) {
    hubd_assert(vd == nullptr, 0, 0, "validated data where none is made");
}
}  // namespace

void mcpfvd_unreg(void *vd) { expect_none(vd); }
void mcpfvd_val_rsrc_handles(void *vd) { expect_none(vd); }
void mcpfvd_online(void *vd) { expect_none(vd); }
void mcpfvd_offline(void *vd) { expect_none(vd); }
void mcpfvd_undefine_rsrc(void *vd) { expect_none(vd); }
