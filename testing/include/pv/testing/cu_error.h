// A copy of the calling thread's cu error record, and a record's rendered
// message, for tests to compare.
#ifndef PV_TESTING_CU_ERROR_H
#define PV_TESTING_CU_ERROR_H

#include <pv/cu_error.h>
#include <pv/cu_msg.h>

#include <cstring>
#include <string>
#include <vector>

namespace pv::testing {

// The rendered message of a record as it stands, line feeds and all; ""
// for none.
inline std::string message_text(const cu_error_t *e) {
    if (e == nullptr) return "";
    char *text = nullptr;
    cu_get_errmsg_1(const_cast<cu_error_t *>(e), &text);
    std::string s = text != nullptr ? text : "";
    cu_rel_errmsg_1(text);
    return s;
}

struct CuError {
    int id = 0;
    int msg = 0;
    std::string cat;
    int set = 0;
    std::vector<std::string> args;  // strings as they are, numbers in decimal
    std::string text;               // the rendered message
};

inline CuError current_error() {
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    CuError out;
    out.id = e->cu_error_id;
    out.msg = e->cu_msg_num;
    out.cat = e->cu_msg_cat ? e->cu_msg_cat : "";
    out.set = e->cu_msg_set;
    for (pv_uint32_t i = 0; i < e->cu_arg_cnt; ++i) {
        // The vector is packed: copy the value out before reading it.
        cu_error_arg_t a;
        std::memcpy(&a, &e->cu_args[i], sizeof a);
        cu_error_arg_value_t v;
        std::memcpy(&v, &a.cu_arg_value, sizeof v);
        if (a.cu_arg_type == CU_ERROR_ARG_CHAR_STR)
            out.args.emplace_back(v.cu_arg_char_str ? v.cu_arg_char_str : "");
        else if (a.cu_arg_type == CU_ERROR_ARG_INT)
            out.args.push_back(std::to_string(v.cu_arg_int));
        else
            out.args.push_back(std::to_string(v.cu_arg_long_long));
    }
    out.text = message_text(e);
    cu_rel_error_1(e);
    return out;
}

}  // namespace pv::testing

#endif
