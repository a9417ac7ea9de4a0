// Checks of the current error that the library's routines leave behind.
#ifndef PV_FFDC_LIB_TESTS_LIB_FIXTURE_H
#define PV_FFDC_LIB_TESTS_LIB_FIXTURE_H

#include <gtest/gtest.h>
#include <pv/cu_msg.h>
#include <pv/ffdc.h>
#include <pv/ffdc_msgtbl.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "fixture.h"

namespace pv::ffdc::testing {

// The text of message msg of set 1 with its arguments, as a reader without
// the catalog renders it.
inline std::string msg_text(int msg, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, msg);
    vsnprintf(buf, sizeof buf, fc_mesgtbl_fc_lib[msg], ap);
    va_end(ap);
    return buf;
}

// The current error is id with message msg of "ffdc.cat" set 1, rendering
// as text (unless text is empty).
inline void expect_error(int id, int msg, const std::string &text = "") {
    cu_error_t *err = nullptr;
    cu_get_error_1(&err);
    EXPECT_EQ(err->cu_error_id, id);
    if (id != 0) {
        EXPECT_STREQ(err->cu_msg_cat, "ffdc.cat");
        EXPECT_EQ(err->cu_msg_set, 1);
        EXPECT_EQ(err->cu_msg_num, msg);
        if (!text.empty()) {
            char *rendered = nullptr;
            cu_get_errmsg_1(err, &rendered);
            EXPECT_EQ(std::string(rendered), text);
            cu_rel_errmsg_1(rendered);
        }
    }
    cu_rel_error_1(err);
}

inline std::string env(const char *name) {
    const char *v = getenv(name);
    return v != nullptr ? v : "<unset>";
}

}  // namespace pv::ffdc::testing

#endif
