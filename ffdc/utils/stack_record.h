// Packing of one error stack record (the layout is in <pv/ffdc_stack.h>).
#ifndef PV_FFDC_UTILS_STACK_RECORD_H
#define PV_FFDC_UTILS_STACK_RECORD_H

#include <pv/ffdc_stack.h>

#include <cstddef>

namespace pv::ffdc {

// What a record holds; null strings are recorded as empty ones.
struct StackRecord {
    const char *this_fid = nullptr;   // up to 42 characters; null: all zero
    const char *assoc_fid = nullptr;  // up to 42 characters; null: all zero
    pv_uint32_t timestamp = 0;
    const char *proc_name = nullptr;
    pv_int32_t my_pid = 0;
    pv_int32_t my_parent = 0;
    pv_int32_t my_thread = 0;
    const char *source_file = nullptr;
    const char *version = nullptr;
    const char *lpp_name = nullptr;
    pv_int32_t line_pos = 0;
    const char *msg_catalog = nullptr;
    pv_int32_t msg_set = 0;
    pv_int32_t msg_number = 0;
    const char *default_msg = nullptr;
    pv_uint32_t pairs = 0;
    const cu_error_arg_t *args = nullptr;
    const char *detail = nullptr;
};

// Packs rec into out (FC_STACK_REC_MAX bytes), length word first, and
// returns the bytes used (rec_size + 4). A fixed-width field that does not
// fit ends the record before it; a string that does not fit is cut at the
// end of the record with its NUL, and ends it. *truncated tells whether
// anything was cut or left out.
size_t pack_stack_record(const StackRecord &rec, unsigned char *out, bool *truncated);

}  // namespace pv::ffdc

#endif
