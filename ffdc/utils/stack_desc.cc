// The description of a stack record, rendered in the reader's language from
// the catalog reference, default text and arguments that the writer kept.
#include <pv/cu.h>
#include <pv/ffdc_stack.h>

extern "C" char *fc_stack_rec_desc(const fc_stack_rec_info_t *info) {
    cu_error_t *err = nullptr;
    const char *catalog = info->msg_catalog[0] != '\0' ? info->msg_catalog : nullptr;
    // The record lends its strings and arguments to the error record only
    // for the rendering.
    cu_apkg_error_1(&err, 1, nullptr, catalog, info->msg_set, info->msg_number, info->default_msg,
                    info->args, info->pairs);
    char *text = nullptr;
    cu_get_errmsg_1(err, &text);
    cu_rel_error_1(err);
    return text;
}
