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

// The argument types that format needs, by position: types[i] for position
// i + 1, *count of them. False when the format cannot be typed (mixed
// numbering, an invalid conversion, two types for one position, a position
// left unused) or needs more than capacity arguments.
bool format_argument_types(const char *format, cu_error_arg_type_t *types, int capacity,
                           int *count);

}  // namespace pv::cu

#endif
