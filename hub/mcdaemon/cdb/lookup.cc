// Lookups by name over the loaded definitions: linear scans in id or array
// order that stop at the first match, as the tables are small and never
// change.
#include <cstring>
#include <string>

#include "cdb/cdb.h"
#include "core/core.h"

namespace {

// The class ids come from validated commands: anything else is a fault of
// the daemon itself.
const rsrc_class_ctrl_t *validated_class(pv_uint16_t class_id, char kind, const char *name,
                                         const char *kinds) {
    // Nothing loaded, an id above the maximum and an empty slot all end up as null and fail the
    // same test below.
    const rsrc_class_ctrl_t *cls = rsrc_class_ctrl_ptrs != nullptr && class_id <= CDB_max_class_id
                                       ? rsrc_class_ctrl_ptrs[class_id]
                                       : nullptr;
    // kinds holds the two letters the caller accepts. The callers use the result without a null
    // test, so they depend on log_assert not returning.
    if (cls == nullptr || (kind != kinds[0] && kind != kinds[1]))
        log_assert(HUBD_WHERE, class_id, static_cast<pv_uint32_t>(kind),
                   name != nullptr ? name : "");
    return cls;
}

// Unnamed records are skipped. name itself must not be null, as it goes straight to strcmp.
template <class Rec>
const Rec *first_named(const std::vector<Rec> &list, const char *name) {
    for (const Rec &r : list)
        if (r.name != nullptr && std::strcmp(r.name, name) == 0) return &r;
    return nullptr;
}

}  // namespace

int cdbi_get_rm_id(const char *name) {
    // The counter is wider than the ids: with a maximum of 65535, a 16-bit one would wrap to 0 and
    // never end the loop.
    for (int id = 0; rsrc_mgr_ctrl_ptrs != nullptr && id <= CDB_max_rm_id; ++id) {
        const rsrc_mgr_ctrl_t *m = rsrc_mgr_ctrl_ptrs[id];
        if (m != nullptr && std::strcmp(m->head.rm_name, name) == 0) return id;
    }
    return -1;
}

pv_uint16_t cdbi_get_class_id(const char *name) {
    for (int id = 0; rsrc_class_ctrl_ptrs != nullptr && id <= CDB_max_class_id; ++id) {
        const rsrc_class_ctrl_t *c = rsrc_class_ctrl_ptrs[id];
        if (c != nullptr && std::strcmp(c->name, name) == 0) return static_cast<pv_uint16_t>(id);
    }
    // Cannot be mistaken for a real class, because load_rsrc_class refuses this id.
    return HUB_CDB_NO_CLASS;
}

// 'P' searches the class attributes, 'p' the resource attributes.
const cdb_pattr *cdbi_get_pattr_p(pv_uint16_t class_id, const char *name, char kind) {
    const rsrc_class_ctrl_t *c = validated_class(class_id, kind, name, "Pp");
    return first_named(kind == 'P' ? c->class_pattrs : c->rsrc_pattrs, name);
}

const cdb_dattr *cdbi_get_dattr_p(pv_uint16_t class_id, const char *name, char kind) {
    const rsrc_class_ctrl_t *c = validated_class(class_id, kind, name, "Dd");
    return first_named(kind == 'D' ? c->class_dattrs : c->rsrc_dattrs, name);
}

int cdbi_attr_is_locator(pv_uint16_t class_id, pv_uint32_t index) {
    // No kind is involved here; the fixed 'p' merely satisfies the check, which leaves the class
    // id to be validated.
    const rsrc_class_ctrl_t *c = validated_class(class_id, 'p', nullptr, "pp");
    return index == c->head.locator ? 1 : 0;
}

// 'c' searches the class actions, 'r' the resource actions.
const cdb_action *cdbi_get_action_p(pv_uint16_t class_id, const char *name, char kind) {
    const rsrc_class_ctrl_t *c = validated_class(class_id, kind, name, "cr");
    return first_named(kind == 'c' ? c->class_actions : c->rsrc_actions, name);
}

// The result is the element's position in the definition. A null definition is treated like an
// empty one and gives -1.
int cdbi_get_sd_field_id(const cdb_sd *sd, const char *name) {
    for (pv_uint32_t i = 0; sd != nullptr && i < sd->count; ++i)
        if (sd->elements[i].name != nullptr && std::strcmp(sd->elements[i].name, name) == 0)
            return static_cast<int>(i);
    return -1;
}
