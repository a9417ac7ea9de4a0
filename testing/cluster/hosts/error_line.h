// The calling thread's error message on one line, for the helpers' output.
#ifndef PV_TESTING_CLUSTER_ERROR_LINE_H
#define PV_TESTING_CLUSTER_ERROR_LINE_H

#include <pv/testing/cu_error.h>

#include <string>

inline std::string error_line() {
    std::string r = pv::testing::current_error().text;
    for (char &c : r)
        if (c == '\n' || c == '\t') c = ' ';
    return r;
}

#endif
