/*
 * Builds the error part of a response as one heap block that can be copied whole. Both makers
 * first gather the arguments into a local array, one from a format string and varargs, the other
 * from an error record, then fetch the text and pass both to build, which lays them out. Offsets
 * in the block count from the body's start; mcprsp_d_common adds the response's fixed size to them
 * when it copies the body in.
 */
#include "clients/ced.h"

#include <pv/hubcp_format.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include <pv/pv_hub_msgtbl.h>

#include "core/core.h"
#include "fmt.h"

namespace {

// Integers, and doubles as raw bits, sit in value; strings are copied into text, so the caller's
// pointers are not needed once the arguments are gathered.
struct arg {
    pv_uint32_t type;  // CU_ERROR_ARG_
    pv_uint64_t value;
    std::string text;
};

}  // namespace

// A catalog name is looked up only as a plain name, so that no peer can
// steer the daemon to another file.
std::string mcp_catalog_text(const char *locale, const char *catalog, int set, int number,
                             const char *deflt) {
    std::string text = deflt != nullptr ? deflt : "";
    if (locale == nullptr || *locale == '\0' || catalog == nullptr || *catalog == '\0' ||
        std::strchr(catalog, '/') != nullptr)
        return text;
    nl_catd catd = cat_open_loc_cat(locale, catalog);
    if (catd == reinterpret_cast<nl_catd>(-1)) return text;
    const char *t = catgets(catd, set, number, text.c_str());
    // The client formats this text with the arguments packed beside it, so a translation whose
    // conversions differ, such as %d where the default has %s, would misread them; the default
    // stays.
    if (t != nullptr && pv::cu::same_argument_types(t, text.c_str())) text = t;
    // The text was copied above because the string catgets returns belongs to the open catalog.
    catclose(catd);
    return text;
}

namespace {

ced *build(const std::string &text, const arg *args, size_t count) {
    // With two arguments, the text "abc" and one string "xy", the size is 12 + 32 + 4 + 3 = 51:
    // body_length is 39, the text starts at 32 and the string at 36.
    size_t size = sizeof(ced) + 16 * count + text.size() + 1;
    for (size_t i = 0; i < count; ++i)
        if (args[i].type == CU_ERROR_ARG_CHAR_STR) size += args[i].text.size() + 1;
    auto *d = static_cast<ced *>(hubd_malloc_clear(size));
    d->body_length = static_cast<pv_uint32_t>(size - sizeof(ced));
    d->msg_offset = static_cast<pv_uint32_t>(16 * count);
    d->arg_count = static_cast<pv_uint32_t>(count);
    size_t at = d->msg_offset;
    std::memcpy(d->body + at, text.c_str(), text.size() + 1);
    at += text.size() + 1;
    for (size_t i = 0; i < count; ++i) {
        // Zeroed, so that a 32-bit value or an offset leaves no stray stack bytes in the rest of
        // the slot sent to the client.
        hubcp_error_arg_t a{};
        a.hubcp_arg_type = args[i].type;
        if (args[i].type == CU_ERROR_ARG_CHAR_STR) {
            a.hubcp_arg_value.hubcp_arg_offset = static_cast<pv_uint32_t>(at);
            std::memcpy(d->body + at, args[i].text.c_str(), args[i].text.size() + 1);
            at += args[i].text.size() + 1;
        } else if (args[i].type == CU_ERROR_ARG_INT) {
            a.hubcp_arg_value.hubcp_arg_32 = static_cast<pv_uint32_t>(args[i].value);
        } else {
            a.hubcp_arg_value.hubcp_arg_64 = args[i].value;
        }
        // Copied bytewise because the body starts 12 bytes into the block, where 8-byte values are
        // not aligned.
        std::memcpy(d->body + 16 * i, &a, sizeof a);
    }
    return d;
}

}  // namespace

ced *mcp_make_ced(const char *locale, int number, const char *format, ...) {
    size_t count = format != nullptr ? std::strlen(format) : 0;
    // Must precede the loop, which writes args without a bound of its own.
    hubd_assert(count <= kCedMaxArgs, count, number, "error detail argument count");
    arg args[kCedMaxArgs];
    va_list ap;
    va_start(ap, format);
    for (size_t i = 0; i < count; ++i) {
        switch (format[i]) {
            case 'i':
                args[i].type = CU_ERROR_ARG_INT;
                // The cast keeps the bit pattern without sign extension: -1 is held as 0xFFFFFFFF.
                args[i].value = static_cast<pv_uint32_t>(va_arg(ap, pv_int32_t));
                break;
            case 'L':
                args[i].type = CU_ERROR_ARG_LONG_LONG;
                args[i].value = static_cast<pv_uint64_t>(va_arg(ap, pv_int64_t));
                break;
            case 's': {
                const char *s = va_arg(ap, const char *);
                args[i].type = CU_ERROR_ARG_CHAR_STR;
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
    // Number 0 or one past the table takes the bad-id text, so the table is not indexed out of
    // range.
    const char *deflt = number >= 1 && number < cu_mesgtbl_hubd_set_count
                            ? cu_mesgtbl_hubd_set[number]
                            : cu_badid_hubd_set;
    return build(mcp_catalog_text(locale, "pv_hub.cat", 3, number, deflt), args, count);
}

ced *mcp_make_ced_from_cu_error(const char *locale, const cu_error_t *error) {
    hubd_assert(error->cu_arg_cnt <= kCedMaxArgs, error->cu_arg_cnt, error->cu_error_id,
                "error record argument count");
    arg args[kCedMaxArgs];
    for (pv_uint32_t i = 0; i < error->cu_arg_cnt; ++i) {
        const cu_error_arg_t &in = error->cu_args[i];
        cu_error_arg_type_t type = in.cu_arg_type;
        hubd_assert(type != CU_ERROR_ARG_VOID_PTR && type != CU_ERROR_ARG_RESERVED &&
                        static_cast<int>(type) <= CU_ERROR_ARG_VOID_PTR,
                    static_cast<pv_uint32_t>(type), i, "error record argument type");
        args[i].type = static_cast<pv_uint32_t>(type);
        switch (type) {
            case CU_ERROR_ARG_CHAR_STR:
                args[i].text = in.cu_arg_value.cu_arg_char_str != nullptr
                                   ? in.cu_arg_value.cu_arg_char_str
                                   : "";
                break;
            case CU_ERROR_ARG_INT:
                args[i].value = static_cast<pv_uint32_t>(in.cu_arg_value.cu_arg_int);
                break;
            default: {
                // Integers and doubles keep their 8 value bytes as they are.
                pv_uint64_t v;
                // A copy rather than a conversion: the double 1.5 stays 0x3FF8000000000000.
                std::memcpy(&v, &in.cu_arg_value, sizeof v);
                args[i].value = v;
                break;
            }
        }
    }
    std::string text = mcp_catalog_text(locale, error->cu_msg_cat, error->cu_msg_set,
                                        error->cu_msg_num, error->cu_msg_default);
    return build(text, args, error->cu_arg_cnt);
}
