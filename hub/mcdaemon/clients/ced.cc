#include "clients/ced.h"

#include <pv/hubcp_format.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include <pv/pv_hub_msgtbl.h>

#include "core/core.h"
#include "fmt.h"

ced *mcp_make_ced(const char *locale, int number, const char *format, ...) {
    size_t count = format != nullptr ? std::strlen(format) : 0;
    hubd_assert(count <= kCedMaxArgs, count, number, "error detail argument count");
    struct arg {
        char type;
        pv_int64_t value;
        std::string text;
    } args[kCedMaxArgs];
    va_list ap;
    va_start(ap, format);
    for (size_t i = 0; i < count; ++i) {
        args[i].type = format[i];
        switch (format[i]) {
            case 'i':
                args[i].value = va_arg(ap, pv_int32_t);
                break;
            case 'L':
                args[i].value = va_arg(ap, pv_int64_t);
                break;
            case 's': {
                const char *s = va_arg(ap, const char *);
                args[i].text = s != nullptr ? s : "";
                break;
            }
            default:
                va_end(ap);
                log_assert(HUBD_WHERE, static_cast<pv_uint32_t>(format[i]), number,
                           "error detail argument letter");
        }
    }
    va_end(ap);

    // The catalog text in the client's locale when its conversions agree
    // with the daemon's default text; the default otherwise.
    const char *deflt = number >= 1 && number < cu_mesgtbl_hubd_set_count
                            ? cu_mesgtbl_hubd_set[number]
                            : cu_badid_hubd_set;
    std::string text = deflt;
    nl_catd catd = locale != nullptr && *locale != '\0' ? cat_open_loc_cat(locale, "pv_hub.cat")
                                                        : reinterpret_cast<nl_catd>(-1);
    if (catd != reinterpret_cast<nl_catd>(-1)) {
        const char *t = catgets(catd, 3, number, deflt);
        if (t != nullptr && pv::cu::same_argument_types(t, deflt)) text = t;
        catclose(catd);
    }

    size_t size = sizeof(ced) + 16 * count + text.size() + 1;
    for (size_t i = 0; i < count; ++i)
        if (args[i].type == 's') size += args[i].text.size() + 1;
    auto *d = static_cast<ced *>(hubd_malloc_clear(size));
    d->body_length = static_cast<pv_uint32_t>(size - sizeof(ced));
    d->msg_offset = static_cast<pv_uint32_t>(16 * count);
    d->arg_count = static_cast<pv_uint32_t>(count);
    size_t at = d->msg_offset;
    std::memcpy(d->body + at, text.c_str(), text.size() + 1);
    at += text.size() + 1;
    for (size_t i = 0; i < count; ++i) {
        hubcp_error_arg_t a{};
        switch (args[i].type) {
            case 'i':
                a.hubcp_arg_type = CU_ERROR_ARG_INT;
                a.hubcp_arg_value.hubcp_arg_32 = static_cast<pv_uint32_t>(args[i].value);
                break;
            case 'L':
                a.hubcp_arg_type = CU_ERROR_ARG_LONG_LONG;
                a.hubcp_arg_value.hubcp_arg_64 = static_cast<pv_uint64_t>(args[i].value);
                break;
            default:
                a.hubcp_arg_type = CU_ERROR_ARG_CHAR_STR;
                a.hubcp_arg_value.hubcp_arg_offset = static_cast<pv_uint32_t>(at);
                std::memcpy(d->body + at, args[i].text.c_str(), args[i].text.size() + 1);
                at += args[i].text.size() + 1;
                break;
        }
        std::memcpy(d->body + 16 * i, &a, sizeof a);
    }
    return d;
}
