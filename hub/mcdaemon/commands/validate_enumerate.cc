// Enumerating a class's resources and validating resource handles: the
// commands that list resources rather than act on them. Enumerate names
// its class and selection itself, never through the target flags.
#include "commands/validate_internal.h"

using namespace validate_detail;

bool mcplay_enumerate(const unsigned char *cmd, pv_uint32_t len) {
    return layout{cmd, len}.string(8).string(9).ok;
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

bool mcplay_val_rsrc_handles(const unsigned char *cmd, pv_uint32_t len) {
    return layout{cmd, len}.handles(8).ok;
}

// Each handle is judged when the command is formatted, so that one bad
// handle does not refuse the others.
int mcpval_val_rsrc_handles(lccb *, const unsigned char *, void **out, pv_uint16_t *) {
    *out = nullptr;
    return 0;
}

void mcpfvd_enumerate(void *vd) { free_vd(static_cast<cmd_vd *>(vd)); }
void mcpfvd_val_rsrc_handles(void *vd) { expect_none(vd); }
