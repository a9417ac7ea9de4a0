// Queries: of the attribute values of resources or of a class, and of the
// definitions of classes, attributes, structured data, valid values and
// actions. A definition query names its class itself (word 9); an attribute
// query takes the command's target unless an ordered group hands one in.
#include "commands/validate_internal.h"

using namespace validate_detail;

// The name count sits in word 14 and its offsets start at word 15, the same words
// mcpval_query_attrs reads, so the two must change together.
bool mcplay_query_attrs(const unsigned char *cmd, pv_uint32_t len) {
    return layout{cmd, len}.target().names(14).ok;
}

// The target, the kind letter and the attribute ids are settled in that order, and one block takes
// them only once all have passed. Until then select and nodes belong to this function.
int mcpval_query_attrs(lccb *s, const unsigned char *cmd, void **out, pv_uint16_t *class_id) {
    const char *locale = s->msg_locale;
    auto **detail = reinterpret_cast<ced **>(out);
    char *select = nullptr;
    node_list *nodes = nullptr;
    if (int rc = own_target(s, cmd, class_id, &select, &nodes, detail); rc != 0) return rc;
    char kind = 'p';
    // The command code alone picks the attribute table: 11 and 13 give 'q', 14 gives 'P', 15 gives
    // 'Q', and any other code keeps 'p'. A new code routed here without a case would therefore be
    // answered from the persistent table.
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
    // With no names given and no attributes of this kind, there is nothing to query, and the error
    // says so with the class name. If names were given, mcp_validate_attrs judges them even
    // against an empty table.
    if (names == 0 && kind_count(*class_id, kind) == 0)
        rc = fail(detail, locale, no_attrs_error(kind), "s", cls(*class_id)->name);
    else
        rc = mcp_validate_attrs(locale, cmd, kind, *class_id, names, 15, &n, &ids, detail, false);
    // No block has taken the target yet, so its two allocations must be released here.
    if (rc != 0) {
        std::free(select);
        std::free(nodes);
        return rc;
    }
    cmd_vd *vd = passed(n, ids, select, nodes, *class_id, kind);
    // The block carries the class's total for the kind beside n, the number of ids that were
    // validated.
    vd->kind_count = kind_count(*class_id, kind);
    *out = vd;
    return 0;
}

// ---- Definition queries ----

bool mcplay_qdef_class(const unsigned char *cmd, pv_uint32_t len) {
    return layout{cmd, len}.string(9).ok;
}

// The definition queries with a selector (word 10) and names (word 12 on).
bool mcplay_qdef_names(const unsigned char *cmd, pv_uint32_t len) {
    // Word 10 is the selector, so eleven words must be present; names(12) then covers the count in
    // word 12 and the offsets from word 13.
    return layout{cmd, len}.string(9).has_words(11).names(12).ok;
}

int mcpval_qdef_class(lccb *s, const unsigned char *cmd, void **out, pv_uint16_t *) {
    auto **detail = reinterpret_cast<ced **>(out);
    pv_uint16_t id = kNoClass;
    // A missing or empty class name is no error here: the block keeps kNoClass. The other
    // definition queries pass the name straight to named_class.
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
    // A nonzero selector means the attributes of the class itself and gives the capital letter.
    // For example, a persistent query with word 10 set to 1 reads table 'P', and a dynamic one
    // with 0 reads 'd'.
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
    // ATTRS and ACTIONS send the names to the matching validator; ARGS accepts no names; BAD is
    // refused. The kind letter is read only for the first two, so the others carry 0.
    enum { BAD, ATTRS, ACTIONS, ARGS } what;
    char kind;  // attribute or action kind letter
};

int qdef_by_usage(lccb *s, const unsigned char *cmd, void **out, usage u, bool sd,
                  pv_uint32_t bad_use, pv_uint32_t nothing) {
    const char *locale = s->msg_locale;
    auto **detail = reinterpret_cast<ced **>(out);
    pv_uint16_t id = kNoClass;
    if (int rc = named_class(locale, cmd, 9, &id, detail); rc != 0) return rc;
    // The usage is tested after the class, so a command wrong in both is answered with the class
    // error.
    if (u.what == usage::BAD) return fail(detail, locale, bad_use, nullptr);
    pv_uint32_t names = word(cmd, 12), n = 0, *ids = nullptr;
    char letter = 'c';
    // ARGS has no ids to look up, so a name count other than zero is refused. The block still gets
    // an array, an empty one, because to_array never returns null.
    if (u.what == usage::ARGS) {
        if (names != 0) return fail(detail, locale, kErrBadNameCount, nullptr);
        ids = to_array({});
    } else {
        int rc =
            u.what == usage::ATTRS
                ? mcp_validate_attrs(locale, cmd, u.kind, id, names, 13, &n, &ids, detail, sd)
                : mcp_validate_actions(locale, cmd, u.kind, id, names, 13, &n, &ids, detail, sd);
        if (rc != 0) return rc;
        // The names passed but left no id, which is an error here rather than an empty answer. The
        // array is freed because no block has taken it.
        if (n == 0) {
            std::free(ids);
            return fail(detail, locale, nothing, "s", cls(id)->name);
        }
        // The block records only the sort of usage, 'a' for attributes, 'A' for actions and 'c'
        // for ARGS, not the kind letter that chose the table.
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
    // Indexed by word 10, so the order of the rows is part of the command format. Use 5 gives the
    // 'r' actions, 8 is refused, 9 to 12 are ARGS, and 13 or more falls outside the table and
    // becomes BAD.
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
    // The numbering differs from the structured-data table, since there are no 'r' or 'R' rows:
    // use 5 means the 'I' actions here but 'r' there. Use 6 is refused, 7 to 10 are ARGS, and 11
    // or more becomes BAD.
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
    // A nonzero selector asks for the 'I' actions, zero for 'i'. Unlike qdef_by_usage, a result of
    // zero ids is not turned into an error here.
    if (int rc = mcp_validate_actions(locale, cmd, word(cmd, 10) != 0 ? 'I' : 'i', id,
                                      word(cmd, 12), 13, &n, &ids, detail, false);
        rc != 0)
        return rc;
    cmd_vd *vd = vd_with_ids(n, ids);
    vd->class_id = id;
    *out = vd;
    return 0;
}

void mcpfvd_query_attrs(void *vd) { free_vd(static_cast<cmd_vd *>(vd)); }
void mcpfvd_qdef(void *vd) { free_vd(static_cast<cmd_vd *>(vd)); }
