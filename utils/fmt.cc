/*
 * Parses printf-style conversions and works out the argument list a format needs. next_conversion
 * splits one conversion into offsets and values without judging whether it is valid; argument_type
 * then decides which length and conversion pairs are allowed. format_argument_types receives both
 * results through for_each_argument_use and gathers one type per position, and same_argument_types
 * compares two such lists. No state is kept between calls, so a caller walks a format by passing
 * each conversion's end as the next start.
 */
#include "fmt.h"

#include <climits>
#include <cstring>

namespace pv::cu {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of digits; numbers too large for an int read as LONG_MAX so
// that they fail every later range check instead of wrapping.
long read_number(const char *s, long *i) {
    long v = 0;
    while (is_digit(s[*i])) {
        // Once v exceeds INT_MAX it stops growing, but the remaining digits are still consumed so
        // that parsing resumes after the whole run.
        if (v <= INT_MAX) v = v * 10 + (s[*i] - '0');
        ++*i;
    }
    return v > INT_MAX ? LONG_MAX : v;
}

// "digits$" at *i: the position, consuming it; otherwise -1, consuming nothing.
long read_position(const char *s, long *i) {
    // Works on a copy of the offset because the digits may turn out to be a width: in "%5d" no '$'
    // follows the 5, so the caller reads it again as the width.
    long j = *i;
    if (!is_digit(s[j])) return -1;
    long v = read_number(s, &j);
    if (s[j] != '$') return -1;
    *i = j + 1;
    return v;
}

}  // namespace

bool next_conversion(const char *format, long from, Conversion *out) {
    const char *p = std::strchr(format + from, '%');
    if (p == nullptr) return false;
    Conversion c;
    long i = p - format;
    c.start = i++;
    if (format[i] == '%') {
        c.escape = true;
        c.end = i + 1;
        *out = c;
        return true;
    }
    c.position = read_position(format, &i);
    // In "%05d" the failed position read leaves the 0 in place, so it is taken here as a flag and
    // 5 becomes the width. The test for the terminator is needed because strchr also finds the
    // '\0' that ends its set.
    c.flags_start = i;
    while (format[i] != '\0' && std::strchr("'-+ #0", format[i]) != nullptr) ++i;
    c.flags_end = i;
    if (c.flags_end == c.flags_start) c.flags_start = c.flags_end = -1;

    if (format[i] == '*') {
        c.width_start = i++;
        c.width_star = true;
        c.width_position = read_position(format, &i);
        c.width_end = i;
    } else if (is_digit(format[i])) {
        c.width_start = i;
        read_number(format, &i);
        c.width_end = i;
    }

    if (format[i] == '.') {
        c.precision_start = i++;
        if (format[i] == '*') {
            ++i;
            c.precision_star = true;
            c.precision_position = read_position(format, &i);
        } else {
            c.precision = read_number(format, &i);
        }
        c.precision_end = i;
    }

    if (format[i] == 'l' && format[i + 1] == 'l') {
        c.length = 'q';
        i += 2;
    } else if (format[i] == 'h' || format[i] == 'l' || format[i] == 'L') {
        c.length = format[i++];
    }

    if (format[i] != '\0' && std::strchr("diouxXfeEgGcCsSpnt", format[i]) != nullptr)
        c.conversion = format[i++];
    // The end always lies past the '%', even for a lone "%" at the end of the text, so a walk that
    // restarts here makes progress.
    c.end = i;
    *out = c;
    return true;
}

bool argument_type(char length, char conversion, cu_error_arg_type_t *type) {
    // Without this test strchr would match 0 against the terminator of "diouxX" and accept an
    // unfinished conversion as an integer.
    if (conversion == 0) return false;
    if (std::strchr("diouxX", conversion)) {
        switch (length) {
            case 0:
            // A short is promoted to int when passed through variable arguments, so 'h' needs no
            // type of its own.
            case 'h':
                *type = CU_ERROR_ARG_INT;
                return true;
            case 'l':
                *type = CU_ERROR_ARG_LONG;
                return true;
            case 'q':
                *type = CU_ERROR_ARG_LONG_LONG;
                return true;
            default:
                return false;
        }
    }
    if (std::strchr("eEfgG", conversion)) {
        if (length != 0 && length != 'l') return false;
        *type = CU_ERROR_ARG_DOUBLE;
        return true;
    }
    if (conversion == 't') {  // the time stamp takes a 64-bit value whatever the modifier
        *type = CU_ERROR_ARG_LONG_LONG;
        return true;
    }
    if (length != 0) return false;
    switch (conversion) {
        case 'c':
            *type = CU_ERROR_ARG_INT;
            return true;
        case 's':
            *type = CU_ERROR_ARG_CHAR_STR;
            return true;
        case 'p':
            *type = CU_ERROR_ARG_VOID_PTR;
            return true;
        default:
            return false;  // C, S and n are never allowed
    }
}

}  // namespace pv::cu

namespace pv::cu {

bool format_argument_types(const char *format, cu_error_arg_type_t *types, int capacity,
                           int *count) {
    // Unused positions read as RESERVED, which no conversion asks for.
    for (int i = 0; i < capacity; ++i) types[i] = CU_ERROR_ARG_RESERVED;
    long highest = 0;
    bool typed = for_each_argument_use(format, [&](const ArgumentUse &u) {
        // Runs before the slot is indexed; it also stops "%0$d" and the LONG_MAX of an oversized
        // position.
        if (u.position < 1 || u.position > capacity) return false;
        cu_error_arg_type_t &slot = types[u.position - 1];
        // A position may be used repeatedly if the type agrees: "%1$d %1$x" passes, "%1$d %1$s"
        // does not.
        if (slot != CU_ERROR_ARG_RESERVED && slot != u.type) return false;
        slot = u.type;
        if (u.position > highest) highest = u.position;
        return true;
    });
    if (!typed) return false;
    // Finds gaps in positional formats: "%1$d %3$s" leaves types[1] reserved and fails. The count
    // is written only on success, whereas types is overwritten either way.
    for (long i = 0; i < highest; ++i)
        if (types[i] == CU_ERROR_ARG_RESERVED) return false;
    *count = static_cast<int>(highest);
    return true;
}

bool same_argument_types(const char *translation, const char *deflt) {
    constexpr int kMax = 16;
    cu_error_arg_type_t a[kMax], b[kMax];
    int na = 0, nb = 0;
    // Order in the text does not matter, only position: "%2$s %1$d" matches "%d %s". Two formats
    // without arguments match, while one that cannot be typed matches nothing, not even itself.
    return format_argument_types(translation, a, kMax, &na) &&
           format_argument_types(deflt, b, kMax, &nb) && na == nb &&
           std::memcmp(a, b, sizeof a[0] * static_cast<size_t>(na)) == 0;
}

}  // namespace pv::cu
