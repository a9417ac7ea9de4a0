// Registrations and unregistration: the event and re-arm expressions of a
// registration, checked against the dynamic attributes of its target.
#include <string>

#include "commands/validate_internal.h"

using namespace validate_detail;

namespace {

struct expr_cb_data {
    // Borrowed, not owned: the table must stay in place through the compile, and attr is an index
    // into it.
    const std::vector<cdb_dattr> *attrs;
    pv_int32_t attr;  // the attribute named, -1 none yet
};

// The expression compiler calls this for the names it meets. A parent_id of 0 or more asks for a
// field of the structured attribute already named; otherwise the name is an attribute. Zero
// accepts the name and fills out with its type and id; the other codes tell the reasons for
// refusal apart.
int mcp_validate_name_cb(void *data, pv_char_t *name, pv_uint32_t, pv_int32_t parent_id,
                         cu_validate_data_t *out) {
    auto *d = static_cast<expr_cb_data *>(data);
    if (parent_id >= 0) {
        // The id handed out for an attribute is its qualifier, not its index, so parent_id cannot
        // tell which attribute is meant. The one remembered in attr can, because an expression may
        // name only one.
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
    // For "Load@PR" the base becomes "Load" and the qualifier 3. The split is at the first '@', so
    // "Load@P@R" has the suffix "P@R" and is refused with 1, the same code as an unknown name.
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
        // The same attribute may return under another qualifier, so "Load > Load@P" passes, while
        // naming a second attribute gives 5.
        if (d->attr >= 0 && static_cast<size_t>(d->attr) != i) return 5;  // one attribute only
        d->attr = static_cast<pv_int32_t>(i);
        // A quantum is declared to the compiler as a 32-bit integer, whatever data type its
        // definition holds.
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
    // Each compile starts with no attribute named, so an event expression and its re-arm
    // expression are resolved apart and the caller compares the two results.
    expr_cb_data data{&attrs, -1};
    int rc = cu_comp_expr_1(text, CU_EXPR_OPT_MEM_FUNCS | CU_EXPR_OPT_AT_IN_NAMES,
                            mcp_validate_name_cb, &data, expr, &mcp_mem_funcs);
    if (rc != 0) {
        *detail = compiler_detail(locale);
        return static_cast<int>(kErrExprFamily | static_cast<pv_uint32_t>(rc));
    }
    *attr = data.attr;
    return 0;
}

// A copy of an expression for the block, with its length (cut to 16 bits
// as the block holds it).
char *copy(const char *s, pv_uint16_t *len) {
    // The whole text is copied with its terminator; only the reported length is capped. A text of
    // 70000 characters is kept in full with a length of 65535.
    size_t n = std::strlen(s);
    auto *c = static_cast<char *>(hubd_malloc(n + 1));
    std::memcpy(c, s, n + 1);
    *len = static_cast<pv_uint16_t>(n > 0xFFFF ? 0xFFFF : n);
    return c;
}

}  // namespace

int mcp_compile_reg_expr(const char *text, pv_uint16_t class_id, char kind,
                         cu_compiled_expr_t *expr) {
    // Unlike compile_expr, this returns the compiler's bare status without the error family or a
    // detail, and it does not report whether an attribute was named.
    expr_cb_data data{&dattrs(class_id, kind), -1};
    return cu_comp_expr_1(text, CU_EXPR_OPT_MEM_FUNCS | CU_EXPR_OPT_AT_IN_NAMES,
                          mcp_validate_name_cb, &data, expr, &mcp_mem_funcs);
}

// Checks the event expression first, then the re-arm expression against it. The block is written
// only after both have passed, so a failure leaves vd as it was.
int mcp_validate_exprs(const char *locale, const unsigned char *cmd, pv_uint32_t expr_offset,
                       pv_uint32_t rearm_offset, char kind, pv_uint16_t class_id, cmd_vd *vd,
                       ced **detail) {
    const char *text = str_at(cmd, expr_offset);
    if (empty(text)) return fail(detail, locale, kErrNoExpr, nullptr);
    const std::vector<cdb_dattr> &attrs = dattrs(class_id, kind);
    pv_int32_t attr = -1;
    cu_compiled_expr_t expr = nullptr;
    if (int rc = compile_expr(locale, text, attrs, &attr, &expr, detail); rc != 0) return rc;
    // An expression made of constants alone can compile, yet it gives no attribute to watch.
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
        // A quantum's expression must be its name and nothing more: no operator, one reference, no
        // constant. "Q > 0" adds an operator and a constant and is refused.
        if (ops != 0 || refs != 1 || consts != 0) {
            free_expr(expr);
            return fail(detail, locale, kErrNotBareName, "s", text);
        }
    }
    // The compile served only as a check; the block keeps the text.
    free_expr(expr);
    const char *rearm = str_at(cmd, rearm_offset);
    // No offset means no re-arm expression. An empty string is accepted only for a quantum, and a
    // non-empty one only for other attributes.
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
            // Indexes are compared, so the two expressions may differ in qualifier but not in
            // attribute.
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

bool mcplay_register(const unsigned char *cmd, pv_uint32_t len) {
    return layout{cmd, len}.target().has_words(14).string(14).string(15).names(16).ok;
}

int mcpval_register(lccb *s, const unsigned char *cmd, void **out, pv_uint16_t *class_id) {
    const char *locale = s->msg_locale;
    auto **detail = reinterpret_cast<ced **>(out);
    bool class_event = cmd_word(cmd) == HUBCP_CMD_REG_CLASS_EVENT;
    char *select = nullptr;
    node_list *nodes = nullptr;
    if (int rc = mcp_val_cmd_target(cmd, s, class_id, &select, &nodes, detail); rc != 0) return rc;
    cmd_vd *vd = new_vd(0);
    // Once the block holds select and nodes, every later failure can release them through the
    // single free_vd below.
    vd->select = select;
    vd->nodes = nodes;
    vd->class_id = *class_id;
    // A class event takes its expression from table 'D' and its names from 'P'; a resource event
    // uses 'd' and 'p'.
    vd->kind = class_event ? 'D' : 'd';
    int rc = mcp_validate_exprs(locale, cmd, word(cmd, 14), word(cmd, 15), vd->kind, *class_id, vd,
                                detail);
    pv_uint32_t n = 0, *ids = nullptr;
    if (rc == 0)
        rc = mcp_validate_attrs(locale, cmd, class_event ? 'P' : 'p', *class_id, word(cmd, 16), 17,
                                &n, &ids, detail, false);
    // With this option a registration that passed every check still ends in an error,
    // kErrCheckOnly, which tells the client that the command was valid. The ids have no block yet
    // and are freed here.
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
    // The copy brings over vd's count of zero, so the count is set again. The pointers now belong
    // to full, which is why the old block goes through plain free and not free_vd.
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

void mcpfvd_register(void *vd) { free_vd(static_cast<cmd_vd *>(vd)); }
void mcpfvd_unreg(void *vd) { expect_none(vd); }
