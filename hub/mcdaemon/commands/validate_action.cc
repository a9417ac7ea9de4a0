// The commands that act on resources: action invocations, online and
// offline. Each takes the command's target unless an ordered group hands
// one in.
#include "commands/validate_internal.h"

using namespace validate_detail;

bool mcplay_invoke_action(const unsigned char *cmd, pv_uint32_t len) {
    // Word 13 is the action's name, the same index that mcpval_invoke_action passes on; it follows
    // the five-word handle in words 8 to 12.
    return layout{cmd, len}.target().string(13).has_words(16).data_area().ok;
}

int mcpval_invoke_action(lccb *s, const unsigned char *cmd, void **out, pv_uint16_t *class_id) {
    auto **detail = reinterpret_cast<ced **>(out);
    char *select = nullptr;
    node_list *nodes = nullptr;
    if (int rc = own_target(s, cmd, class_id, &select, &nodes, detail); rc != 0) return rc;
    // The target was resolved only to check it and to learn the class, so the block keeps neither
    // buffer. Freeing them here leaves nothing to release if the action check fails.
    std::free(select);
    std::free(nodes);
    pv_uint32_t n = 0, *ids = nullptr;
    // Code 34 looks the name up among class actions, any other code among resource actions.
    char kind = cmd_code(cmd) == 34 ? 'I' : 'i';
    // Exactly one name is passed, so success gives n = 1 and an empty name is an error rather than
    // a request for all actions.
    if (int rc = mcp_validate_actions(s->msg_locale, cmd, kind, *class_id, 1, 13, &n, &ids, detail,
                                      false);
        rc != 0)
        return rc;
    cmd_vd *vd = vd_with_ids(n, ids);
    vd->class_id = *class_id;
    *out = vd;
    return 0;
}

// Succeeds only for a class with the control interface and leaves *out null.
int mcpval_online(lccb *s, const unsigned char *cmd, void **out, pv_uint16_t *class_id) {
    return handle_with_property(s, cmd, out, class_id, MC_RSRC_CLASS_HAS_CTRL_INTERFACE);
}
int mcpval_offline(lccb *s, const unsigned char *cmd, void **out, pv_uint16_t *class_id) {
    return handle_with_property(s, cmd, out, class_id, MC_RSRC_CLASS_HAS_CTRL_INTERFACE);
}

void mcpfvd_invoke_action(void *vd) { free_vd(static_cast<cmd_vd *>(vd)); }
void mcpfvd_online(void *vd) { expect_none(vd); }
void mcpfvd_offline(void *vd) { expect_none(vd); }
