// Match-set selection texts of ZEL.Program as hubd hands them on, through
// the analysis that decides whether one program serves the match set. The
// input is the selection text. A selection found to name one program must
// give a non-empty name (and, by name and filter, a non-empty filter), and
// that program must satisfy the selection: the name and filter put back
// into it evaluate true.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "program_match.h"

namespace {

struct Values {
    pv_value_t v[6];
};

int resolve(void *, pv_char_t *name, pv_uint32_t, pv_int32_t parent, cu_validate_data_t *out) {
    if (parent != -1) return -1;
    static const struct {
        const char *name;
        pv_uint32_t id;
        pv_data_type_t type;
    } attrs[] = {{"ProgramName", 4, PV_CHAR_PTR},
                 {"Filter", 5, PV_CHAR_PTR},
                 {"Variety", 2, PV_UINT32},
                 {"NodeList", 3, PV_UINT32_ARRAY}};
    for (const auto &a : attrs) {
        if (std::strcmp(name, a.name) != 0) continue;
        out->id = a.id;
        out->type = a.type;
        return 0;
    }
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static ProgramMatchPatternsV1 patterns;
    static bool compiled = compileMatchPatterns(&patterns) == 0;
    if (!compiled) std::abort();
    std::string select(reinterpret_cast<const char *>(data), size);
    if (select.find('\0') != std::string::npos) return 0;
    ProgramMatchV1 m = classifyMatchSet(patterns, select.c_str(), 1);
    if (m.kind < 0) return 0;  // an expression call failed: answered as an error
    if (m.kind == 0) {
        if (!m.name.empty() || !m.filter.empty()) std::abort();
        return 0;
    }
    if (m.name.empty() || (m.kind == 2 && m.filter.empty()) || (m.kind == 1 && !m.filter.empty()))
        std::abort();
    // The program found satisfies the selection (Variety 1, this node 1).
    cu_compiled_expr_t e = nullptr;
    if (cu_comp_expr_1(select.c_str(), CU_EXPR_OPT_CLIENT_LAYOUT, resolve, nullptr, &e) != 0)
        std::abort();
    pv_array_t node = {1, 0, {}};
    node.elements[0].val_uint32 = 1;
    Values vals;
    std::memset(&vals, 0, sizeof vals);
    vals.v[2].val_uint32 = 1;
    vals.v[3].ptr_array = &node;
    vals.v[4].ptr_char = const_cast<char *>(m.name.c_str());
    vals.v[5].ptr_char = const_cast<char *>(m.filter.c_str());
    int result = 0;
    int rc = cu_exec_expr_1(e, CU_EXPR_OPT_CLIENT_LAYOUT, vals.v, 6, &result);
    cu_free_expr_1(e, 0);
    if (rc == 0 && result == 0) std::abort();
    return 0;
}
