// The match-set patterns of ZEL.Program and the analysis of a selection.
#include "program_match.h"

#include <cstdlib>
#include <cstring>

namespace {

// The mask lets classifyMatchSet skip rows that name other attributes before the costlier
// structural comparison. For example, 52 = 4 + 16 + 32 stands for ids 2, 4 and 5. It must agree
// with the names in text.
struct Pattern {
    pv_uint32_t mask;  // bit n for each attribute id n named
    const char *text;
};
// The constants are placeholders: only the shapes are compared.
const Pattern Patterns[8] = {
    {16, "ProgramName == \" \""},
    {48, "ProgramName == \" \" && Filter == \" \""},
    {24, "(NodeList |< {1}) && (ProgramName == \" \")"},
    {56, "(NodeList |< {1}) && (ProgramName == \" \" && Filter == \" \")"},
    {20, "(Variety |< {1}) && (ProgramName == \" \")"},
    {52, "(Variety |< {1}) && (ProgramName == \" \" && Filter == \" \")"},
    {28, "(Variety |< {1}) && (NodeList |< {1}) && (ProgramName == \" \")"},
    {60, "(Variety |< {1}) && (NodeList |< {1}) && (ProgramName == \" \" && Filter == \" \")"},
};

constexpr pv_uint32_t kProgramName = 4, kFilter = 5;

// Type and id are handed to the expression compiler by validate2. The id later selects the entry
// of the values array that classifyMatchSet evaluates with.
struct MatchAttr {
    pv_uint32_t id;
    const char *name;
    pv_data_type_t type;
};
// matchAttrIds: what a selection may name, in lookup order.
const MatchAttr matchAttrIds[4] = {
    {kProgramName, "ProgramName", PV_CHAR_PTR},
    {kFilter, "Filter", PV_CHAR_PTR},
    {2, "Variety", PV_UINT32},
    {3, "NodeList", PV_UINT32_ARRAY},
};

// validate2: each of the four names once, as a plain variable.
int validate2(void *context, pv_char_t *name, pv_uint32_t, pv_int32_t parent,
              cu_validate_data_t *out) {
    if (parent != -1) return -1;
    pv_uint32_t *mask = static_cast<pv_uint32_t *>(context);
    for (const MatchAttr &a : matchAttrIds) {
        if (std::strcmp(name, a.name) != 0) continue;
        // A repeated name fails the compilation, so a selection such as ProgramName == "a" ||
        // ProgramName == "b" ends as kind 0.
        if ((*mask & (1u << a.id)) != 0) return -1;  // named a second time
        *mask |= 1u << a.id;
        out->type = a.type;
        out->id = a.id;
        return 0;
    }
    return -1;
}

// The one non-empty string of an inclusion list, or null.
const char *singleString(const cu_probe_result_t *probe) {
    // Exclusion lists, other types and lists of several strings do not pin down one value. The
    // returned pointer lies inside probe and is valid only until that is freed.
    if (probe == nullptr || probe->list_type != INCLUSION_LIST ||
        probe->data_type != PV_CHAR_PTR_ARRAY || probe->array.api.element_count != 1)
        return nullptr;
    const char *s = probe->array.api.elements[0].ptr_char;
    return s != nullptr && s[0] != '\0' ? s : nullptr;
}

}  // namespace

int compileMatchPatterns(ProgramMatchPatternsV1 *patterns) {
    // Clearing first lets freeMatchPatterns run after a failure at any row, because rows not yet
    // compiled are null.
    std::memset(patterns, 0, sizeof *patterns);
    for (int i = 0; i < 8; ++i) {
        pv_uint32_t mask = 0;
        int rc = cu_comp_expr_1(Patterns[i].text, CU_EXPR_OPT_CLIENT_LAYOUT, validate2, &mask,
                                &patterns->compiled[i]);
        if (rc != 0) {
            // Whatever the failed call left here must not be freed; the rows before it are.
            patterns->compiled[i] = nullptr;
            freeMatchPatterns(patterns);
            return rc;
        }
    }
    return 0;
}

// Can be called again on the same patterns, since each entry is null afterwards.
void freeMatchPatterns(ProgramMatchPatternsV1 *patterns) {
    for (cu_compiled_expr_t &p : patterns->compiled) {
        if (p != nullptr) cu_free_expr_1(p, 0);
        p = nullptr;
    }
}

ProgramMatchV1 classifyMatchSet(const ProgramMatchPatternsV1 &patterns, const char *select,
                                pv_uint32_t node) {
    ProgramMatchV1 out{0, {}, {}, 0, nullptr};
    cu_compiled_expr_t selection = nullptr;
    pv_uint32_t mask = 0;
    // An early return is enough here: no selection has been compiled, and out already says kind 0.
    if (select == nullptr ||
        cu_comp_expr_1(select, CU_EXPR_OPT_CLIENT_LAYOUT, validate2, &mask, &selection) != 0)
        return out;
    auto fail = [&](int rc, const char *call) {
        out.kind = -1;
        out.failedRc = rc;
        out.failedCall = call;
    };
    // The one value of an attribute that can satisfy the selection.
    auto probe = [&](pv_uint32_t id, std::string *value) {
        cu_probe_result_t *result = nullptr;
        int rc = cu_probe_expr_1(selection, CU_EXPR_OPT_CLIENT_LAYOUT, id, &result);
        if (rc != 0) {
            fail(rc, "cu_probe_expr");
            return false;
        }
        const char *s = singleString(result);
        // Copied into the string before result, which owns the characters, is freed.
        if (s != nullptr) *value = s;
        std::free(result);
        return s != nullptr;
    };
    for (int row = 0; row < 8; ++row) {
        // Rows with a null pattern are skipped, so a cleared pattern set yields kind 0 for any
        // selection.
        if (Patterns[row].mask != mask || patterns.compiled[row] == nullptr) continue;
        int same = 0;
        int rc = cu_same_expr_1(selection, patterns.compiled[row], 0, &same);
        if (rc != 0) {
            fail(rc, "cu_same_expr");
            break;
        }
        if (same == 0) continue;
        // The filter is probed first, then the name. A probe without a single non-empty string
        // makes the kind 0, while a failed call has already set out.kind to -1, which the tests
        // below preserve.
        int kind = (mask & (1u << kFilter)) != 0 ? (probe(kFilter, &out.filter) ? 2 : 0) : 1;
        if (out.kind != -1 && kind != 0) kind = probe(kProgramName, &out.name) ? kind : 0;
        if (out.kind != -1) out.kind = kind;
        break;  // the other rows have other masks
    }
    // Evaluates the selection against the program it would get. With (Variety |< {2}) &&
    // (ProgramName == "x") the shape matches the row of mask 20, but variety 1 makes the result 0,
    // so the kind drops to 0.
    if (out.kind > 0) {
        pv_array_t nodes;
        std::memset(&nodes, 0, sizeof nodes);
        nodes.element_count = 1;
        nodes.elements[0].val_uint32 = node;
        // Indexed by attribute id, hence six entries; 0 and 1 stay zero because validate2 admits
        // no such name.
        pv_value_t values[6];
        std::memset(values, 0, sizeof values);
        values[2].val_uint32 = 1;
        values[3].ptr_array = &nodes;
        values[kProgramName].ptr_char = const_cast<char *>(out.name.c_str());
        values[kFilter].ptr_char = const_cast<char *>(out.filter.c_str());
        int result = 0;
        if (cu_exec_expr_1(selection, CU_EXPR_OPT_CLIENT_LAYOUT, values, 6, &result) != 0 ||
            result == 0)
            out.kind = 0;
    }
    cu_free_expr_1(selection, 0);
    // A filter may have been stored before the name probe failed, so both are cleared unless the
    // kind is positive.
    if (out.kind <= 0) {
        out.name.clear();
        out.filter.clear();
    }
    return out;
}
