// Showing a failure identifier in the standard message form.
#include <pv/ffdc_msgtbl.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lib_internal.h"
#include "msgcat.h"

extern "C" {

int fc_display_fid_main_1(const char *fid, int writeto_stderr) {
    if (fid == nullptr || strnlen(fid, FC_EID_LEN + 1) != FC_EID_LEN)
        return pv::ffdc::set_error(pv::ffdc::kNoFidPointer, 13, "fc_display_fid");
    std::string format = pv::ffdc::catalog_text(1, 19, fc_mesgtbl_fc_lib[19]);
    cu_error_arg_t arg = {};
    arg.cu_arg_type = CU_ERROR_ARG_CHAR_STR;
    arg.cu_arg_value.cu_arg_char_str = const_cast<char *>(fid);
    // The catalog's text is checked against the argument as it is rendered.
    char *text = nullptr;
    cu_fmt_errmsg_1(format.c_str(), &arg, 1, &text);
    FILE *out = writeto_stderr ? stderr : stdout;
    fputs(text, out);
    fflush(out);
    cu_rel_errmsg_1(text);
    return cu_set_no_error_1();
}

int fc_display_fid_1(const char *fid) { return fc_display_fid_main_1(fid, 1); }

}  // extern "C"
