/*
 * Finds the text for a message number and prints it, and helps the commands with paths and method
 * names. open_msgcat() should run first, because say() reads the catalog handle it stores. Until a
 * catalog opens, say() uses the built-in table.
 */
#include "cmd_msg.h"

#include <ctype.h>
#include <libgen.h>
#include <nl_types.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <pv/has.h>
#include <pv/pvhas_msgtbl.h>

namespace pv::has {

namespace {
// The value -1 is also what catopen() returns on failure, so one test in say() covers both cases.
nl_catd catalog = reinterpret_cast<nl_catd>(-1);
}

void open_msgcat() {
    const char *loc = getenv("LC_MESSAGES");
    if (loc == nullptr || *loc == 0) loc = getenv("LANG");
    if (loc == nullptr || *loc == 0) loc = "C";
    // A locale value must not steer the catalog path elsewhere.
    if (strchr(loc, '/') != nullptr || strlen(loc) > 255) return;
    std::string path = std::string("/usr/lib/nls/msg/") + loc + "/pvhas.cat";
    catalog = catopen(path.c_str(), 0);
}

void say(FILE *f, int index, ...) {
    const char *text = cu_mesgtbl_pvhas_msg[index];
    // The built-in text is the default catgets() returns when the catalog lacks the message.
    if (catalog != reinterpret_cast<nl_catd>(-1)) text = catgets(catalog, 1, index, text);
    va_list args;
    va_start(args, index);
    vfprintf(f, text, args);
    va_end(args);
    fflush(f);
}

std::string dir_of(const char *path) {
    // dirname() may write into its argument, hence the copy.
    std::string copy = path;
    return dirname(copy.data());
}

unsigned verify_method(const char *method) {
    std::string m;
    for (const char *p = method; *p; p++) {
        if (!isalnum(static_cast<unsigned char>(*p))) return 0;
        m += char(tolower(static_cast<unsigned char>(*p)));
    }
    return m == "rsa512" ? SEC_HAS_RSA512 : m == "rsa1024" ? SEC_HAS_RSA1024 : 0;
}

}  // namespace pv::has
