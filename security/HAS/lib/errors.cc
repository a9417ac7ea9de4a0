// Error records of the library: catalog pvhas.cat set 1, index = id - 941.
#include <stdarg.h>

#include <pv/pvhas_msgtbl.h>

#include "has_int.h"

extern "C" int sec__set_error(int code, int index, ...) {
    va_list args;
    va_start(args, index);
    cu_vset_error_1(code, nullptr, "pvhas.cat", 1, index, cu_mesgtbl_pvhas_msg[index], args);
    va_end(args);
    return code;
}

extern "C" int sec__bad_param(const char *routine, int position, unsigned value, int code) {
    return sec__set_error(code, 10, routine, position, value);
}

extern "C" int sec__internal(const char *function, int rc, const char *caller) {
    return sec__set_error(SEC_HAS_INTERNAL, 12, function, rc, caller);
}

extern "C" int sec__no_memory(const char *routine, size_t bytes) {
    return sec__set_error(SEC_HAS_NO_MEMORY, 11, routine, static_cast<int>(bytes));
}
