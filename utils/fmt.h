// The conversion grammar of message formats, shared by the argument vector
// builder and the message renderer.
#ifndef PV_UTILS_FMT_H
#define PV_UTILS_FMT_H

#include <cstddef>

#include <pv/cu_error.h>

namespace pv::cu {

// One conversion found in a format. Offsets count from the start of the
// format; -1 marks a part that is absent.
struct Conversion {
    long start = -1;      // the '%'
    long end = -1;        // one past what was recognised
    bool escape = false;  // "%%"

    long position = -1;  // "n$" before the flags; -1 sequential
    long flags_start = -1, flags_end = -1;

    long width_start = -1, width_end = -1;
    bool width_star = false;
    long width_position = -1;  // "*n$"; -1 sequential

    long precision_start = -1, precision_end = -1;  // from the '.'
    bool precision_star = false;
    long precision_position = -1;  // ".*n$"; -1 sequential
    long precision = -1;           // written digits (0 for a bare '.')

    // 0 none, 'h', 'l', 'L', or 'q' for "ll".
    char length = 0;
    // The conversion character; 0 when the text ends inside the conversion or
    // the next character is not one.
    char conversion = 0;
};

// Finds the next conversion at or after offset from; false when there is no
// further '%'.
bool next_conversion(const char *format, long from, Conversion *out);

// The argument type a use requires; false when the combination is invalid.
bool argument_type(char length, char conversion, cu_error_arg_type_t *type);

// One use of an argument by a conversion: a '*' width, a '*' precision, or
// the value itself (whose precision argument, if any, is precision_position).
struct ArgumentUse {
    long position;  // from 1
    cu_error_arg_type_t type;
    bool is_value;
    long precision_position;  // the value's '*' precision argument, or 0
    const Conversion *conversion;
};

// Walks the argument uses of format in order (a '*' width, then a '*'
// precision, then the value of each conversion), numbering sequential uses.
// False when the format mixes positional and sequential numbering, has an
// invalid conversion, or use returns false.
template <typename Use>
bool for_each_argument_use(const char *format, Use &&use) {
    int mode = 0;  // 1 positional, 2 sequential, decided by the first conversion
    long next = 1;
    Conversion c;
    for (long at = 0; next_conversion(format, at, &c); at = c.end) {
        if (c.escape) continue;
        bool positional = c.position >= 0;
        if (mode == 0) mode = positional ? 1 : 2;
        bool want = mode == 1;
        if (positional != want || (c.width_star && (c.width_position >= 0) != want) ||
            (c.precision_star && (c.precision_position >= 0) != want))
            return false;
        cu_error_arg_type_t type;
        if (!argument_type(c.length, c.conversion, &type)) return false;
        if (c.width_star &&
            !use(ArgumentUse{want ? c.width_position : next++, CU_ERROR_ARG_INT, false, 0, &c}))
            return false;
        long precision_position = 0;
        if (c.precision_star) {
            precision_position = want ? c.precision_position : next++;
            if (!use(ArgumentUse{precision_position, CU_ERROR_ARG_INT, false, 0, &c})) return false;
        }
        if (!use(ArgumentUse{want ? c.position : next++, type, true, precision_position, &c}))
            return false;
    }
    return true;
}

// The argument types that format needs, by position: types[i] for position
// i + 1, *count of them. False when the format cannot be typed (mixed
// numbering, an invalid conversion, two types for one position, a position
// left unused) or needs more than capacity arguments.
bool format_argument_types(const char *format, cu_error_arg_type_t *types, int capacity,
                           int *count);

// True when translation takes the arguments deflt takes, with the same types
// (at most 16 of them): only then may a catalog text stand in for a default
// text, else printf would read the arguments as the wrong types.
bool same_argument_types(const char *translation, const char *deflt);

}  // namespace pv::cu

#endif
