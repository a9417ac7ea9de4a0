// The commands that change what resources exist or hold: define, undefine,
// refresh of a class's configuration, and sets of persistent attributes.
#include "commands/validate_internal.h"
#include "loop/loop.h"

using namespace validate_detail;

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

bool mcplay_define_rsrc(const unsigned char *cmd, pv_uint32_t len) {
    return layout{cmd, len}.string(10).values(11).data_area().ok;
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

int mcpval_undefine_rsrc(lccb *s, const unsigned char *cmd, void **out, pv_uint16_t *) {
    pv_uint16_t id = kNoClass;
    return handle_with_property(s, cmd, out, &id, MC_RSRC_CLASS_CAN_DEFINE_UNDEFINE);
}

bool mcplay_refresh_cfg(const unsigned char *cmd, pv_uint32_t len) {
    return layout{cmd, len}.string(8).ok;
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

bool mcplay_set_attrs(const unsigned char *cmd, pv_uint32_t len) {
    return layout{cmd, len}.target().values(13).data_area().ok;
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

void mcpfvd_define_rsrc(void *vd) { free_vd(static_cast<cmd_vd *>(vd)); }
void mcpfvd_undefine_rsrc(void *vd) { expect_none(vd); }
void mcpfvd_refresh_cfg(void *vd) { free_vd(static_cast<cmd_vd *>(vd)); }
void mcpfvd_set_attrs(void *vd) { free_vd(static_cast<cmd_vd *>(vd)); }
