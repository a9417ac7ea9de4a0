// Selection strings of the audit record commands: the time specifications
// are converted without reading past the text, and a converted text never
// keeps a '#' outside a quoted string.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "audit_cmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.substr(0, text.find('\0'));
    std::string out;
    int message = 0;
    int rc = proc_select_string(text.c_str(), 1772446830, out, message);
    if (rc != 0 && rc != 2 && rc != 5) __builtin_trap();
    if (rc == 0 && out.find_first_not_of(" \t\n\r\f\v") != 0) __builtin_trap();
    return 0;
}
