// The selection string of a command: its names resolved against the
// class's resource attributes, the varieties they share, and the nodes a
// locator attribute leaves, as the routing addresses them.
#include <pv/cu.h>

#include <cstring>
#include <utility>
#include <vector>

#include "commands/select.h"
#include "commands/validate_internal.h"

using namespace validate_detail;

namespace {

struct select_cb_data {
    const rsrc_class_ctrl_t *cls;
    pv_int32_t locator_var;  // variable id of the first locator named, -1 none
    // Indexes into rsrc_pattrs, each held once, so the size is the number of different attributes
    // named.
    std::vector<pv_uint32_t> named;
    pv_uint64_t varieties;  // intersection over the attributes named
};

// Variety v becomes bit v - 1, so the range 2 to 4 gives 0xE. Variety 0 has no bit and is skipped,
// values above 64 do not fit and end the loop, and a null list gives 0.
pv_uint64_t variety_bits(const cdb_variety_list *list) {
    pv_uint64_t bits = 0;
    for (pv_uint32_t i = 0; list != nullptr && i < list->count; ++i)
        for (pv_uint32_t v = list->ranges[i].first; v <= list->ranges[i].last && v <= 64; ++v)
            if (v >= 1) bits |= pv_uint64_t{1} << (v - 1);
    return bits;
}

// Resolves a name for the compiler as an attribute, or as a field when parent_id is 0 or more, and
// gathers in data what mcp_validate_select tests afterwards. The codes are 1 for an unknown name,
// 2 for a parent that is not structured, 3 for an unknown field and 4 for an attribute that cannot
// be selected on.
int validate_select_cb(void *data, pv_char_t *name, pv_uint32_t, pv_int32_t parent_id,
                       cu_validate_data_t *out) {
    auto *d = static_cast<select_cb_data *>(data);
    const std::vector<cdb_pattr> &attrs = d->cls->rsrc_pattrs;
    if (parent_id >= 0) {
        // Attributes are given their table index as id, so parent_id leads straight back to the
        // attribute.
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
            // Classes with a single variety skip this and keep all bits set. Otherwise each new
            // attribute narrows the set: 0x7 and then 0x6 leave 0x6, varieties 2 and 3.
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
    // The elements come in pairs, the low and high end of each range.
    pv_uint32_t n = r->array.pmsg.element_count / 2;
    std::vector<std::pair<pv_uint64_t, pv_uint64_t>> out;
    auto value = [&](pv_uint32_t k) {
        // Widening to 64 bits keeps hi + 1 below from wrapping to 0 when hi is 0xFFFFFFFF.
        return static_cast<pv_uint64_t>(static_cast<pv_uint32_t>(r->array.pmsg.elements[k]));
    };
    if (r->list_type == INCLUSION_LIST) {
        for (pv_uint32_t k = 0; k < n; ++k) {
            pv_uint64_t lo = value(2 * k), hi = value(2 * k + 1);
            if (lo == 0) lo = 1;
            if (hi < lo) continue;  // the range (0, 0)
            // Stopping here relies on the ranges being in ascending order.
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
        // Start is the lowest node not yet dealt with, and open turns false once no node up to the
        // limit can remain. Excluding 3 to 5 and 10 leaves 1 to 2, 6 to 9 and 11 to 4096.
        bool open = true;
        for (pv_uint32_t k = 0; k < n && open; ++k) {
            pv_uint64_t lo = value(2 * k), hi = value(2 * k + 1);
            if (lo > start) {
                out.emplace_back(start, lo - 1 > kMaxNode ? kMaxNode : lo - 1);
                if (lo - 1 >= kMaxNode) open = false;
            }
            // Start only moves forward, so a range inside an earlier one does not bring excluded
            // nodes back.
            if (hi + 1 > start) start = hi + 1;
            if (start > kMaxNode) open = false;
        }
        if (open) out.emplace_back(start, kMaxNode);
    }
    if (out.empty()) return nullptr;
    // Each range takes 4 bytes, two 16-bit node numbers; the limit of 4096 makes the narrowing
    // below lossless.
    auto *list = static_cast<node_list *>(hubd_malloc(sizeof(node_list) + 4 * out.size()));
    list->count = static_cast<pv_uint32_t>(out.size());
    for (size_t i = 0; i < out.size(); ++i) {
        list->range[i].low = static_cast<pv_uint16_t>(out[i].first);
        list->range[i].high = static_cast<pv_uint16_t>(out[i].second);
    }
    return list;
}

}  // namespace

int mcp_validate_select(lccb *s, const char *selection, pv_uint16_t class_id, char **select,
                        node_list **nodes, ced **detail) {
    const char *locale = s->msg_locale;
    const rsrc_class_ctrl_t *c = cls(class_id);
    *select = nullptr;
    *nodes = nullptr;
    // All variety bits start set, so the first attribute named decides the set and later ones can
    // only reduce it.
    select_cb_data data{c, -1, {}, ~pv_uint64_t{0}};
    bool have_text = !empty(selection);
    if (have_text) {
        cu_compiled_expr_t expr = nullptr;
        int rc = cu_comp_expr_1(selection, CU_EXPR_OPT_MEM_FUNCS, validate_select_cb, &data, &expr,
                                &mcp_mem_funcs);
        if (rc != 0) {
            *detail = compiler_detail(locale);
            return static_cast<int>(kErrSelectFamily | static_cast<pv_uint32_t>(rc));
        }
        // Varieties 1 to 2 (0x3) and variety 3 (0x4) share no bit, so no variety has both
        // attributes. A single name is not refused by this test.
        if (data.named.size() >= 2 && c->highest_variety > 1 && data.varieties == 0) {
            free_expr(expr);
            return fail(detail, locale, kErrDisjointVarieties, "s", selection);
        }
        // Only a selection that names the locator can limit the nodes; otherwise the probe is
        // skipped and nodes stays null.
        if (data.locator_var >= 0) {
            cu_probe_result_t *r = nullptr;
            rc = cu_probe_expr_1(expr, CU_EXPR_OPT_MEM_FUNCS,
                                 static_cast<pv_uint32_t>(data.locator_var), &r, &mcp_mem_funcs);
            if (rc != 0) {
                // The probe leaves no error record: the status is the answer.
                free_expr(expr);
                *detail = nullptr;
                return static_cast<int>(kErrSelectFamily | static_cast<pv_uint32_t>(rc));
            }
            if (r != nullptr) {
                // The type is checked before nodes_from_probe reads the elements as 32-bit node
                // numbers.
                if (r->data_type != PV_UINT32_ARRAY) {
                    std::free(r);
                    free_expr(expr);
                    return fail(detail, locale, kErrNodeNotIntegral, "s", selection);
                }
                *nodes = nodes_from_probe(r);
                std::free(r);
                // This must be an error, because a null list returned with success means that the
                // selection set no node limit.
                if (*nodes == nullptr) {
                    free_expr(expr);
                    return fail(detail, locale, kErrNoNodeInRange, "s", selection);
                }
            }
        }
        free_expr(expr);
    }
    const char *node_attr = nullptr;
    // The locator index is tested against the table size before its name is read.
    if ((s->flags & LCCB_LOCAL_SCOPE) && subdivided(class_id) &&
        c->head.locator < c->rsrc_pattrs.size())
        node_attr = c->rsrc_pattrs[c->head.locator].name;
    pv_uint32_t varieties[2] = {0, 0};
    if (have_text && !data.named.empty() && c->highest_variety > 1) {
        // The 64 bits travel as two words, low half first: variety 33 is bit 32 and arrives as 1
        // in the second word. Both stay 0 when no attribute was named or the class has a single
        // variety.
        varieties[0] = static_cast<pv_uint32_t>(data.varieties);
        varieties[1] = static_cast<pv_uint32_t>(data.varieties >> 32);
    }
    // A node attribute alone is enough to build a buffer, with null for the text. With neither,
    // select stays null.
    if (have_text || node_attr != nullptr)
        *select = alloc_select_str_buf(have_text ? selection : nullptr, node_attr, varieties,
                                       c->highest_variety);
    return 0;
}
