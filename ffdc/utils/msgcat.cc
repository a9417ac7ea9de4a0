#include "msgcat.h"

#include <nl_types.h>
#include <pv/ffdc_util.h>

namespace pv::ffdc {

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
