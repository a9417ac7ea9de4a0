// The catalog "ffdc.cat" and the name checks its path relies on. This file
// needs nothing but the C library: ffdc_ismd, which links no library, builds
// it in as well.
#include "msgcat.h"

#include <nl_types.h>
#include <pv/ffdc_util.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util_internal.h"

namespace pv::ffdc {

bool plain_name(const char *name) {
    return name != nullptr && name[0] != '\0' && strchr(name, '/') == nullptr &&
           strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

const char *env_value(const char *name) {
    const char *v = getenv(name);
    return v != nullptr && v[0] != '\0' ? v : nullptr;
}

std::string catalog_text(int set, int number, const char *fallback) {
    char path[FC_PATH_MAX];
    fc_get_msgcat_name(path, FC_MSGCAT);
    nl_catd cat = catopen(path, 0);
    if (cat == reinterpret_cast<nl_catd>(-1)) return fallback;
    std::string text = catgets(cat, set, number, fallback);
    catclose(cat);
    return text;
}

}  // namespace pv::ffdc

using namespace pv::ffdc;

extern "C" char *fc_get_msgcat_name(char *dstring, const char *catstring) {
    if (dstring == nullptr) return nullptr;
    // A locale value becomes a directory name: one that is not a plain name
    // would reach outside the catalog tree.
    const char *locale = "C";
    for (const char *var : {"LC_MESSAGES", "LANG"}) {
        const char *v = env_value(var);
        if (v != nullptr && plain_name(v) && strlen(v) < 256) {
            locale = v;
            break;
        }
    }
    snprintf(dstring, FC_PATH_MAX, "%s%s/%s", FC_MSGCAT_DIR, locale,
             catstring != nullptr ? catstring : "");
    return dstring;
}
