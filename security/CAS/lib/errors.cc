// Error records of the library and the process-wide code-set converters.
#include <langinfo.h>
#include <pv/pvcas_msgtbl.h>
#include <stdarg.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cas_int.h"

// Returns id so that a caller can set the record and leave in one statement. msg also indexes the
// table of default texts without a range check, so it must be a number from the catalog, and the
// arguments must suit that text.
int cas__set_error(int id, int msg, ...) {
    va_list args;
    va_start(args, msg);
    cu_vset_error_1(id, nullptr, CAS_CATALOG, CAS_MSG_SET, msg, cu_mesgtbl_pvcas_msg[msg], args);
    va_end(args);
    return id;
}

// Only the low 32 bits of the value are reported: 0x100000007 shows as 7.
int cas__bad_param(int id, const char *function, int position, std::uintptr_t value) {
    return cas__set_error(id, CAS_M_2651_101, function, position,
                          static_cast<unsigned>(value & 0xffffffffu));
}

int cas__no_memory(const char *function, std::size_t bytes) {
    return cas__set_error(CAS_E_NOMEM, CAS_M_2651_102, function, static_cast<int>(bytes));
}

int cas__internal(const char *function, int rc, const char *caller) {
    return cas__set_error(CAS_E_INTERNAL, CAS_M_2651_105, function, rc, caller);
}

int cas__alloc_failed(const char *file, int line) {
    return cas__set_error(CAS_E_NOMEM, CAS_M_2651_003, file, line);
}

int cas__socket_error(const char *call, int err) {
    return cas__set_error(CAS_E_SOCKET, CAS_M_2651_006, call, err);
}

// Clearing uses explicit_bzero, which the compiler may not drop even though the memory is freed
// next. The value must come from malloc. Emptying the descriptor makes a second call harmless.
void cas__wipe(sec_buffer_desc *b) {
    if (b == nullptr) return;
    if (b->value != nullptr) {
        if (b->length > 0) explicit_bzero(b->value, static_cast<std::size_t>(b->length));
        std::free(b->value);
    }
    b->value = nullptr;
    b->length = 0;
}

namespace {

// Written only inside the call_once in converters() and read after it, so they need no lock.
std::once_flag conv_once;
cu_iconv_t *to_utf8 = nullptr;
cu_iconv_t *from_utf8 = nullptr;
int conv_rc = 0;
cu_error_t *conv_error = nullptr;  // why the converters could not be made

int open_conv(const char *codeset, pv_uint32_t flags, cu_iconv_t **out) {
    // Starting at 16, the code for a passing shortage, lets the loop begin. Five such results in a
    // row end in the general CAS_E_ICONV.
    int rc = 16;
    // A passing shortage is tried again, at most five times.
    for (int attempt = 0; attempt < 5 && rc == 16; ++attempt)
        rc = cu_iconv_open_1(codeset, flags, out);
    if (rc == 0) return 0;
    if (rc == 15) return cas__no_memory("cu_iconv_open", sizeof(cu_iconv_t));
    if (rc == 17) return cas__internal("cu_iconv_open", rc, "cas__setup_iconv");
    return cas__set_error(CAS_E_ICONV, CAS_M_2651_106);
}

void setup() {
    // The code set is read once, at the first conversion, so a later change of locale has no
    // effect on the converters.
    const char *codeset = nl_langinfo(CODESET);
    conv_rc = open_conv(codeset, 0, &to_utf8);
    if (conv_rc == 0) conv_rc = open_conv(codeset, CU_ICONV_TO_CLIENT, &from_utf8);
    // The record is kept because the current error may be replaced before the next caller arrives;
    // converters() sets it again each time.
    if (conv_rc != 0) cu_get_error_1(&conv_error);
}

// Made once for the life of the process, even when threads race; a failure
// is remembered and reported to every later caller.
int converters() {
    std::call_once(conv_once, setup);
    if (conv_rc != 0) cu_pset_error_1(conv_error);
    return conv_rc;
}

// On success the caller owns the new text and frees it. On failure out and out_len are not
// touched.
int convert(cu_iconv_t *cd, const char *text, char **out, std::size_t *out_len) {
    std::size_t in_len = 0, len = 0;
    char *res = nullptr;
    int rc = cu_iconv_str_1(cd, 0, text, &in_len, &res, &len);
    if (rc == 0) {
        *out = res;
        *out_len = len;
        return 0;
    }
    if (rc == 15) return cas__no_memory("cu_iconv_str", std::strlen(text) + 1);
    if (rc == 17 || rc == 20) return cas__internal("cu_iconv_str", rc, "cas__convert");
    return cas__set_error(CAS_E_ICONV, CAS_M_2651_107);
}

}  // namespace

int cas__to_utf8(const char *text, char **out, std::size_t *out_len) {
    int rc = converters();
    // When the converters could not be made, their code is returned before the null handle is
    // used.
    return rc ? rc : convert(to_utf8, text, out, out_len);
}

int cas__from_utf8(const char *text, char **out, std::size_t *out_len) {
    int rc = converters();
    return rc ? rc : convert(from_utf8, text, out, out_len);
}
