// What the class tests of the file system and sensor managers share: values
// as text, how their recording responses write an answer, and the
// notifications the control points send (from any thread).
#ifndef PV_FS_TESTS_CLASS_SUPPORT_H
#define PV_FS_TESTS_CLASS_SUPPORT_H

#include <pv/rmf.h>

#include <pv/testing/rm_records.h>

#include <cstdio>
#include <string>

namespace classtest {

using pv::testing::errorId;
using pv::testing::Log;
using pv::testing::rendered;
using Notes = pv::testing::Lines;

inline std::string valueText(const rm_attribute_value &v) {
    std::string s = std::to_string(v.rm_attribute_id) + "=";
    char text[32];
    switch (v.rm_data_type) {
        case PV_NONE:
            return s + "none";
        case PV_UINT32:
            return s + std::to_string(v.rm_value.val_uint32);
        case PV_INT32:
            return s + std::to_string(v.rm_value.val_int32);
        case PV_FLOAT64:
            std::snprintf(text, sizeof text, "%g", v.rm_value.val_float64);
            return s + text;
        case PV_CHAR_PTR:
            return s + "\"" + v.rm_value.ptr_char + "\"";
        default:
            return s + "type " + std::to_string(v.rm_data_type);
    }
}

inline std::string valuesText(const char *what, rm_attribute_value *values, pv_uint32_t count) {
    std::string s = what;
    for (pv_uint32_t i = 0; i < count; ++i) s += " " + valueText(values[i]);
    return s;
}

// Values as above and errors by their id alone: "values 1=\"/x\"",
// "error 3 0x10005", "simple ok", "15 0x10015".
struct Said : pv::testing::Style<Said> {
    static std::string error(cu_error_t *e) { return errorId(e); }
    static std::string value(const rm_attribute_value &v) { return valueText(v); }
    static std::string idAnswer(int id, cu_error_t *e) {
        return std::to_string(id) + " " + error(e);
    }
    static std::string simple(cu_error_t *e) { return "simple " + error(e); }
};
using ValueRec = pv::testing::ValueRecorder<Said>;

}  // namespace classtest

#endif
