#include "cmd.h"

#include <locale.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <cwctype>

namespace pv::ffdc::cmd {

cu_error_arg_t str(const char *s) {
    cu_error_arg_t a = {};
    a.cu_arg_type = CU_ERROR_ARG_CHAR_STR;
    a.cu_arg_value.cu_arg_char_str = const_cast<char *>(s != nullptr ? s : "");
    return a;
}

cu_error_arg_t num(int v) {
    cu_error_arg_t a = {};
    a.cu_arg_type = CU_ERROR_ARG_INT;
    a.cu_arg_value.cu_arg_int = v;
    return a;
}

cu_error_arg_t chr(char c) { return num(static_cast<unsigned char>(c)); }

Messages::Messages(int set, const char *const *defaults, int count)
    : set_(set), defaults_(defaults), count_(count) {
    fc_get_msgcat_name(catalog_, FC_MSGCAT);
}

std::string Messages::text(int number, std::initializer_list<cu_error_arg_t> args) const {
    if (number < 1 || number >= count_) return "";
    std::vector<cu_error_arg_t> vec(args);
    // The record only borrows the texts and the arguments for the rendering.
    cu_error_t *err = nullptr;
    cu_apkg_error_1(&err, 1, nullptr, catalog_, set_, number, defaults_[number],
                    vec.empty() ? nullptr : vec.data(), static_cast<pv_uint32_t>(vec.size()));
    char *rendered = nullptr;
    cu_get_errmsg_1(err, &rendered);
    std::string out = rendered != nullptr ? rendered : "";
    cu_rel_errmsg_1(rendered);
    cu_rel_error_1(err);
    return out;
}

void Messages::print(FILE *out, int number, std::initializer_list<cu_error_arg_t> args) const {
    put(out, text(number, args));
}

namespace {

bool escape_stdout = false;

void octal(std::string *out, char c) {
    char e[5];
    snprintf(e, sizeof e, "\\%03o", static_cast<unsigned char>(c));
    out->append(e);
}

}  // namespace

void escape_terminal_output() { escape_stdout = isatty(STDOUT_FILENO) == 1; }

std::string escaped(const std::string &text) {
    // The terminal shows characters of the user's locale; the process's own
    // locale stays as it is.
    static const locale_t ctype = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
        return l != static_cast<locale_t>(0)
                   ? l
                   : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }();
    locale_t before =
        ctype != static_cast<locale_t>(0) ? uselocale(ctype) : static_cast<locale_t>(0);
    std::string out;
    out.reserve(text.size());
    mbstate_t state = {};
    for (size_t i = 0; i < text.size();) {
        wchar_t wc = 0;
        size_t n = mbrtowc(&wc, text.data() + i, text.size() - i, &state);
        if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
            octal(&out, text[i]);
            state = {};
            ++i;
            continue;
        }
        if (n == 0) n = 1;  // a NUL byte
        if (wc == L'\n' || wc == L'\t' || (wc != 0 && iswprint(static_cast<wint_t>(wc))))
            out.append(text, i, n);
        else
            for (size_t k = 0; k < n; ++k) octal(&out, text[i + k]);
        i += n;
    }
    if (before != static_cast<locale_t>(0)) uselocale(before);
    return out;
}

void put(FILE *out, const std::string &text) {
    fputs(out == stdout && escape_stdout ? escaped(text).c_str() : text.c_str(), out);
}

Debug start_debug() {
    Debug d;
    int rc = fc_is_debug_file_set(d.file);
    if (rc == 2)
        d.active = fc_create_debug_file(d.file) == FFDC_SUCCESS;
    else
        d.active = rc == 1;
    return d;
}

const Debug &debug_state() {
    static const Debug d = start_debug();
    return d;
}

void debug(const Debug &d, const char *routine, const char *format, ...) {
    if (!d.active) return;
    char text[FC_DEBUG_ENTRY_MAX];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    fc_debug(d.file, routine, "%s", text);
}

int take_error_id(int rc) {
    cu_error_t *err = nullptr;
    cu_get_error_1(&err);
    int id = err != nullptr && err->cu_error_id != 0 ? err->cu_error_id : rc;
    cu_rel_error_1(err);
    cu_set_no_error_1();
    return id;
}

std::vector<std::string> split_list(const std::string &list) {
    std::vector<std::string> items;
    if (list.empty()) return items;
    size_t from = 0;
    for (;;) {
        size_t comma = list.find(',', from);
        items.push_back(list.substr(from, comma == std::string::npos ? comma : comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return items;
}

std::string kept(const char *value, size_t max) {
    return value != nullptr ? std::string(value, strnlen(value, max)) : std::string();
}

bool all_digits(const char *text) {
    if (text == nullptr || text[0] == '\0') return false;
    for (const char *p = text; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

bool take_option(int c, bool has[128], const Messages &msgs, int unknown, int twice) {
    if (c == '?') {
        msgs.print(stderr, unknown, {chr(static_cast<char>(optopt))});
        return false;
    }
    if (c < 0 || c >= 128 || has[c]) {
        std::string opt = std::string("-") + static_cast<char>(c);
        msgs.print(stderr, twice, {str(opt.c_str())});
        return false;
    }
    has[c] = true;
    return true;
}

}  // namespace pv::ffdc::cmd
