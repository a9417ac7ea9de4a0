// What the class tests of the file system and sensor managers share: values
// and errors as text, a recording value response, and the notifications
// the control points send (from any thread).
#ifndef PV_FS_TESTS_CLASS_SUPPORT_H
#define PV_FS_TESTS_CLASS_SUPPORT_H

#include <pv/rmf.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace classtest {

using Log = std::vector<std::string>;

// The error id in hexadecimal, or "ok".
inline std::string errorId(cu_error_t *error) {
    if (error == nullptr) return "ok";
    char id[16];
    std::snprintf(id, sizeof id, "0x%x", static_cast<unsigned>(error->cu_error_id));
    return id;
}

// The error's message without its line end, or "ok".
inline std::string rendered(cu_error_t *error) {
    if (error == nullptr) return "ok";
    char *text = nullptr;
    cu_get_errmsg_1(error, &text);
    std::string s = text != nullptr ? text : "";
    cu_rel_errmsg_1(text);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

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

class ValueRec : public RMAttributeValueResponseV1 {
  public:
    ValueRec() : RMAttributeValueResponseV1(nullptr) {}
    int attributeValueResponse(rm_attribute_value *values, unsigned int count) override {
        log.push_back(valuesText("values", values, count));
        return 0;
    }
    int attributeValueErrorResponse(int id, cu_error_t *error) override {
        log.push_back("error " + std::to_string(id) + " " + errorId(error));
        return 0;
    }
    int responseComplete() override {
        log.push_back("complete");
        return 0;
    }
    int redirectResponse(unsigned int) override { return 0; }
    int getClientLocale(rm_get_locale_type, int, const char **) override { return -1; }
    Log log;
};

struct Notes {
    std::mutex m;
    Log log;
    void add(const std::string &s) {
        std::lock_guard<std::mutex> l(m);
        log.push_back(s);
    }
    Log take() {
        std::lock_guard<std::mutex> l(m);
        Log out;
        out.swap(log);
        return out;
    }
};

}  // namespace classtest

#endif
