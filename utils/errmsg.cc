// Rendering message formats with typed argument vectors.
//
// Every conversion is checked against the type of the argument it takes
// before anything is printed through it, so a wrong or hostile format can
// only cut the message short (the rest of the format then stands as it is),
// never read an argument as the wrong type. The one shared state is the
// converter that turns time fields into UTF-8, guarded by time_cvt_mutex.
#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <nl_types.h>
#include <pthread.h>

#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <pv/cu.h>

#include "fmt.h"
#include "mem.h"

using namespace pv::cu;

namespace {

char gen_msg_error_msg[] = "XXXX-YYY Cannot generate error message because of internal failure.\n";

constexpr std::size_t kTextSize = 8192;
constexpr std::size_t kSpecSize = 80;
constexpr unsigned kStopped = 0x1;
constexpr int kStackArgs = 16;
// Enough to tell the translation's argument list from the default's; a
// format with more arguments than this counts as disagreeing.
constexpr int kMaxCompared = 64;
const nl_catd kNoCatalog = reinterpret_cast<nl_catd>(-1);

// The text being built.
struct cu_errmsg_txt_t {
    unsigned cu_txt_flags = 0;
    char *cu_txt_buf = nullptr;
    std::size_t cu_txt_size = 0;
    std::size_t cu_txt_len = 0;   // not counting the NUL that always follows
    char cu_txt_spec[kSpecSize];  // one rebuilt conversion

    bool stopped() const { return (cu_txt_flags & kStopped) != 0; }
    void stop() { cu_txt_flags |= kStopped; }
};

bool start_text(cu_errmsg_txt_t *t) {
    t->cu_txt_buf = static_cast<char *>(mem_alloc(kTextSize));
    if (t->cu_txt_buf == nullptr) return false;
    t->cu_txt_buf[0] = '\0';
    t->cu_txt_size = kTextSize;
    t->cu_txt_len = 0;
    return true;
}

void append(cu_errmsg_txt_t *t, const char *s, std::size_t n) {
    if (t->stopped()) return;
    std::size_t room = t->cu_txt_size - t->cu_txt_len - 1;
    if (n > room) n = room;
    std::memcpy(t->cu_txt_buf + t->cu_txt_len, s, n);
    t->cu_txt_len += n;
    t->cu_txt_buf[t->cu_txt_len] = '\0';
    if (t->cu_txt_len == t->cu_txt_size - 1) t->stop();
}

char *finish_text(cu_errmsg_txt_t *t) {
    void *shrunk = mem_realloc(t->cu_txt_buf, t->cu_txt_len + 1);
    if (shrunk != nullptr) t->cu_txt_buf = static_cast<char *>(shrunk);
    return t->cu_txt_buf;
}

// Time fields in UTF-8: the process's code set is read once, and when it is
// not UTF-8 one converter serves every later field.
pthread_mutex_t time_cvt_mutex = PTHREAD_MUTEX_INITIALIZER;
bool time_cvt_ready = false;
bool time_codeset_utf8 = false;
iconv_t time_cvt = reinterpret_cast<iconv_t>(-1);

// Appends field converted to UTF-8; false when the field had to be left out
// (and the text stopped).
bool append_utf8(cu_errmsg_txt_t *t, const char *field, std::size_t n) {
    pthread_mutex_lock(&time_cvt_mutex);
    if (!time_cvt_ready) {
        const char *codeset = nl_langinfo(CODESET);
        time_codeset_utf8 = codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
        if (!time_codeset_utf8 && codeset != nullptr) time_cvt = iconv_open("UTF-8", codeset);
        time_cvt_ready = true;
    }
    bool ok = true;
    if (time_codeset_utf8) {
        append(t, field, n);
    } else if (time_cvt == reinterpret_cast<iconv_t>(-1)) {
        ok = false;
    } else {
        char *in = const_cast<char *>(field);
        std::size_t in_left = n;
        char *out = t->cu_txt_buf + t->cu_txt_len;
        std::size_t out_left = t->cu_txt_size - t->cu_txt_len - 1;
        iconv(time_cvt, nullptr, nullptr, nullptr, nullptr);
        if (iconv(time_cvt, &in, &in_left, &out, &out_left) == static_cast<std::size_t>(-1) ||
            iconv(time_cvt, nullptr, nullptr, &out, &out_left) == static_cast<std::size_t>(-1)) {
            ok = false;
        } else {
            t->cu_txt_len = out - t->cu_txt_buf;
        }
        t->cu_txt_buf[t->cu_txt_len] = '\0';
    }
    pthread_mutex_unlock(&time_cvt_mutex);
    if (!ok) t->stop();
    return ok;
}

void append_time(cu_errmsg_txt_t *t, pv_int64_t stamp) {
    // Floor division: a time before the epoch still has 0..999999
    // microseconds past its second.
    pv_int64_t seconds = stamp / 1000000, micros = stamp % 1000000;
    if (micros < 0) {
        micros += 1000000;
        --seconds;
    }
    std::time_t when = static_cast<std::time_t>(seconds);
    std::tm tm;
    char field[256];
    std::size_t n = 0;
    tzset();  // localtime_r need not look at TZ again by itself
    if (localtime_r(&when, &tm) != nullptr) n = std::strftime(field, sizeof field, "%x %X", &tm);
    if (n == 0) {
        t->stop();
        return;
    }
    if (cu_utf8_is_assumed_1()) {
        if (!append_utf8(t, field, n)) return;
    } else {
        append(t, field, n);
    }
    char tail[16];
    int m = std::snprintf(tail, sizeof tail, " %.6u", static_cast<unsigned>(micros));
    append(t, tail, static_cast<std::size_t>(m));
}

// Prints one checked conversion with its width, precision (-1: none) and
// argument into the rest of the buffer.
void append_field(cu_errmsg_txt_t *t, const char *format, const Conversion &c, long width,
                  long precision, const cu_error_arg_t &arg) {
    if (c.conversion == 't') {
        append_time(t, arg.cu_arg_value.cu_arg_long_long);
        return;
    }
    if (t->stopped()) return;
    std::size_t room = t->cu_txt_size - t->cu_txt_len;  // the NUL included
    const char *s = nullptr;
    if (arg.cu_arg_type == CU_ERROR_ARG_CHAR_STR) {
        s = arg.cu_arg_value.cu_arg_char_str;
        if (s == nullptr) s = "(null)";
    }
    // Whatever lies beyond the buffer is cut anyway; bounding width and
    // precision keeps an absurd one ("%2000000000d") from costing seconds
    // while leaving the visible text exactly as printf makes it.
    constexpr long kNumberPrecision = 16384, kNumberBody = kNumberPrecision + 512;
    long body = kNumberBody;
    if (s != nullptr) {
        body = static_cast<long>(precision >= 0 ? strnlen(s, precision) : std::strlen(s));
    } else if (precision > kNumberPrecision) {
        precision = kNumberPrecision;
    }
    long widest = static_cast<long>(room) + body;
    if (width > widest) width = widest;
    if (width < -widest) width = -widest;

    int flags_len = c.flags_start >= 0 ? static_cast<int>(c.flags_end - c.flags_start) : 0;
    const char *flags = c.flags_start >= 0 ? format + c.flags_start : "";
    char length[3] = {0, 0, 0};
    if (c.length == 'q') {
        length[0] = length[1] = 'l';
    } else {
        length[0] = c.length;
    }
    int n = std::snprintf(t->cu_txt_spec, kSpecSize, "%%%.*s%s%s%c", flags_len, flags, "*.*",
                          length, c.conversion);
    if (n < 0 || static_cast<std::size_t>(n) >= kSpecSize) {
        t->stop();
        return;
    }
    char *at = t->cu_txt_buf + t->cu_txt_len;
    int w = static_cast<int>(width), p = static_cast<int>(precision);
    const cu_error_arg_value_t v = arg.cu_arg_value;  // a copy: the vector is packed
    // The spec is rebuilt from a checked conversion only: its argument has
    // exactly the type the conversion prints.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    switch (arg.cu_arg_type) {
        case CU_ERROR_ARG_INT:
            n = std::snprintf(at, room, t->cu_txt_spec, w, p, v.cu_arg_int);
            break;
        case CU_ERROR_ARG_LONG:
            n = std::snprintf(at, room, t->cu_txt_spec, w, p, v.cu_arg_long);
            break;
        case CU_ERROR_ARG_LONG_LONG:
            n = std::snprintf(at, room, t->cu_txt_spec, w, p,
                              static_cast<long long>(v.cu_arg_long_long));
            break;
        case CU_ERROR_ARG_DOUBLE:
            n = std::snprintf(at, room, t->cu_txt_spec, w, p, v.cu_arg_double);
            break;
        case CU_ERROR_ARG_CHAR_STR:
            n = std::snprintf(at, room, t->cu_txt_spec, w, p, s);
            break;
        case CU_ERROR_ARG_VOID_PTR:
            n = std::snprintf(at, room, t->cu_txt_spec, w, p, v.cu_arg_void_ptr);
            break;
        default:
            n = -1;
            break;
    }
#pragma GCC diagnostic pop
    if (n < 0) {
        *at = '\0';
        t->stop();
    } else if (static_cast<std::size_t>(n) >= room) {
        t->cu_txt_len = t->cu_txt_size - 1;  // what fits is kept
        t->stop();
    } else {
        t->cu_txt_len += n;
        if (t->cu_txt_len == t->cu_txt_size - 1) t->stop();
    }
}

long written_number(const char *format, long from, long to) {
    long v = 0;
    for (long i = from; i < to; ++i) {
        v = v * 10 + (format[i] - '0');
        if (v > INT_MAX) return LONG_MAX;
    }
    return v;
}

// The engine behind every entry point; null when not even an empty text can
// be made.
char *render(const char *format, const cu_error_arg_t *args, int count) {
    if (format == nullptr || count < 0 || (count > 0 && args == nullptr)) return nullptr;
    cu_errmsg_txt_t t;
    if (!start_text(&t)) return nullptr;
    auto arg_at = [&](long position) -> const cu_error_arg_t * {
        return position >= 1 && position <= count ? &args[position - 1] : nullptr;
    };
    int mode = 0;  // 1 positional, 2 sequential: the first conversion decides
    long next = 1;
    long at = 0;
    Conversion c;
    while (!t.stopped() && next_conversion(format, at, &c)) {
        append(&t, format + at, c.start - at);
        at = c.end;
        if (c.escape) {
            append(&t, "%", 1);
            continue;
        }
        bool positional = c.position >= 0;
        if (mode == 0) mode = positional ? 1 : 2;
        bool want = mode == 1;
        bool ok = positional == want;
        long width = 0, precision = -1;
        const cu_error_arg_t *a = nullptr;
        if (ok && c.width_star) {
            ok = (c.width_position >= 0) == want;
            if (ok) a = arg_at(want ? c.width_position : next++);
            ok = ok && a != nullptr && a->cu_arg_type == CU_ERROR_ARG_INT;
            if (ok) width = a->cu_arg_value.cu_arg_int;
        } else if (ok && c.width_start >= 0) {
            width = written_number(format, c.width_start, c.width_end);
            ok = width <= INT_MAX;
        }
        if (ok && c.precision_star) {
            ok = (c.precision_position >= 0) == want;
            if (ok) a = arg_at(want ? c.precision_position : next++);
            ok = ok && a != nullptr && a->cu_arg_type == CU_ERROR_ARG_INT;
            if (ok) precision = a->cu_arg_value.cu_arg_int < 0 ? -1 : a->cu_arg_value.cu_arg_int;
        } else if (ok && c.precision_start >= 0) {
            precision = c.precision;
            ok = precision <= INT_MAX;
        }
        cu_error_arg_type_t type;
        ok = ok && argument_type(c.length, c.conversion, &type);
        if (ok) a = arg_at(want ? c.position : next++);
        ok = ok && a != nullptr && a->cu_arg_type == type;
        if (!ok) {
            append(&t, format + c.start, std::strlen(format + c.start));
            t.stop();
            break;
        }
        append_field(&t, format, c, width, precision, *a);
    }
    if (!t.stopped()) append(&t, format + at, std::strlen(format + at));
    return finish_text(&t);
}

char *deliver(char *text, char **out) {
    if (text == nullptr) text = gen_msg_error_msg;
    if (out != nullptr) *out = text;
    return text;
}

// A translation is used only when it takes the same arguments, with the same
// types, as the default text it replaces.
bool same_arguments(const char *translation, const char *deflt) {
    cu_error_arg_type_t a[kMaxCompared], b[kMaxCompared];
    int na = 0, nb = 0;
    if (!format_argument_types(translation, a, kMaxCompared, &na) ||
        !format_argument_types(deflt, b, kMaxCompared, &nb))
        return false;
    return na == nb && std::memcmp(a, b, sizeof(a[0]) * na) == 0;
}

nl_catd open_record_catalog(const char *name) {
    if (cu_utf8_is_assumed_1()) {
        const char *locale = std::setlocale(LC_MESSAGES, nullptr);
        char *mapped = nullptr;
        if (locale == nullptr || cu_get_utf8_locale_1(locale, &mapped) != 0) return kNoCatalog;
        nl_catd cat = cu_catopen_1(mapped, name, 1);
        cu_rel_utf8_locale_1(mapped);
        return cat;
    }
    nl_catd cat;
    do {
        errno = 0;
        cat = catopen(name, NL_CAT_LOCALE);
    } while (cat == kNoCatalog && errno == EINTR);
    return cat;
}

// The format of a record, copied: its catalog's text when that is usable,
// else its default text. Null when there is none or no memory.
char *record_format(const cu_error_t *e) {
    const char *deflt = e->cu_msg_default;
    if (e->cu_msg_cat == nullptr) return deflt != nullptr ? mem_strdup(deflt) : nullptr;
    nl_catd cat = open_record_catalog(e->cu_msg_cat);
    if (cat == kNoCatalog) return deflt != nullptr ? mem_strdup(deflt) : nullptr;
    const char *text;
    do {
        errno = 0;
        text = catgets(cat, e->cu_msg_set, e->cu_msg_num, deflt);
    } while (text == deflt && errno == EINTR);
    if (text != deflt && text != nullptr && deflt != nullptr && !same_arguments(text, deflt))
        text = deflt;
    char *copy = text != nullptr ? mem_strdup(text) : nullptr;
    int rc;
    do {
        errno = 0;
        rc = catclose(cat);
    } while (rc != 0 && errno == EINTR);
    return copy;
}

}  // namespace

extern "C" {

pv_char_t *cu_get_errmsg_1(cu_error_t *error, pv_char_t **out) {
    if (error == nullptr) return deliver(nullptr, out);
    // A thread cancelled inside the catalog calls would leave the catalog
    // open for good.
    int old_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
    char *format = record_format(error);
    pthread_setcancelstate(old_state, &old_state);
    if (format == nullptr) return deliver(nullptr, out);
    char *text = render(format, error->cu_args, static_cast<int>(error->cu_arg_cnt));
    mem_free(format);
    return deliver(text, out);
}

pv_char_t *cu_fmt_errmsg_1(const pv_char_t *format, const cu_error_arg_t *args, int count,
                           pv_char_t **out) {
    return deliver(render(format, args, count), out);
}

pv_char_t *cu_fmt_msg_1(const pv_char_t *format, const pv_structured_data_element_t *values,
                        int count, pv_char_t **out) {
    if (format == nullptr || count < 0 || (count > 0 && values == nullptr))
        return deliver(nullptr, out);
    cu_error_arg_t on_stack[kStackArgs] = {};
    cu_error_arg_t *args = on_stack;
    if (count > kStackArgs) {
        args = static_cast<cu_error_arg_t *>(mem_alloc(sizeof(cu_error_arg_t) * count));
        if (args == nullptr) return deliver(nullptr, out);
    }
    for (int i = 0; i < count; ++i) {
        const pv_value_t &v = values[i].value;
        cu_error_arg_t &a = args[i];
        switch (values[i].data_type) {
            case PV_INT32:
                a.cu_arg_type = CU_ERROR_ARG_INT;
                a.cu_arg_value.cu_arg_int = v.val_int32;
                break;
            case PV_UINT32:
                a.cu_arg_type = CU_ERROR_ARG_INT;
                a.cu_arg_value.cu_arg_int = static_cast<int>(v.val_uint32);
                break;
            case PV_INT64:
                a.cu_arg_type = CU_ERROR_ARG_LONG_LONG;
                a.cu_arg_value.cu_arg_long_long = v.val_int64;
                break;
            case PV_UINT64:
                a.cu_arg_type = CU_ERROR_ARG_LONG_LONG;
                a.cu_arg_value.cu_arg_long_long = static_cast<pv_int64_t>(v.val_uint64);
                break;
            case PV_FLOAT32:
                a.cu_arg_type = CU_ERROR_ARG_DOUBLE;
                a.cu_arg_value.cu_arg_double = v.val_float32;
                break;
            case PV_FLOAT64:
                a.cu_arg_type = CU_ERROR_ARG_DOUBLE;
                a.cu_arg_value.cu_arg_double = v.val_float64;
                break;
            case PV_CHAR_PTR:
                a.cu_arg_type = CU_ERROR_ARG_CHAR_STR;
                a.cu_arg_value.cu_arg_char_str = v.ptr_char;
                break;
            default:
                a.cu_arg_type = CU_ERROR_ARG_VOID_PTR;
                a.cu_arg_value.cu_arg_void_ptr = v.ptr_array;
                break;
        }
    }
    char *text = render(format, args, count);
    if (args != on_stack) mem_free(args);
    return deliver(text, out);
}

void cu_rel_errmsg_1(pv_char_t *text) {
    if (text != gen_msg_error_msg) mem_free(text);
}

}  // extern "C"
