// Reading a class description, the readable text from which the fragment
// of a class is made (the format is in README.md). Every fault is reported
// with the line it was found on.
#ifndef PV_CDEFGEN_DESCRIPTION_H
#define PV_CDEFGEN_DESCRIPTION_H

#include <stdexcept>
#include <string>

#include "cdef_model.h"

namespace pv::cdefgen {

class DescriptionError : public std::runtime_error {
  public:
    // Line 0: a fault of the description as a whole (a missing part).
    DescriptionError(int line, const std::string &what) : std::runtime_error(what), line(line) {}
    int line;
};

// The class a description text describes; throws DescriptionError.
Class read_description(const std::string &text);

}  // namespace pv::cdefgen

#endif
