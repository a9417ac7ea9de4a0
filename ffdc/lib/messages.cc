#include <pv/ffdc_msgtbl.h>

#include <cstdarg>

#include "lib_internal.h"

namespace pv::ffdc {

int set_error(int id, int msg, ...) {
    const char *text =
        msg > 0 && msg < fc_mesgtbl_fc_lib_count ? fc_mesgtbl_fc_lib[msg] : fc_badid_fc_lib;
    // The record keeps the default text and its arguments apart, so that a
    // reader renders it in its own language and a '%' in an argument stays
    // text.
    va_list ap;
    va_start(ap, msg);
    int rc = cu_vset_error_1(id, nullptr, FC_MSGCAT, 1, msg, text, ap);
    va_end(ap);
    return rc;
}

}  // namespace pv::ffdc
