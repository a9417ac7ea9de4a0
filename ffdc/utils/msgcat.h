// Texts of the catalog "ffdc.cat", which every routine and command opens
// through fc_get_msgcat_name.
#ifndef PV_FFDC_UTILS_MSGCAT_H
#define PV_FFDC_UTILS_MSGCAT_H

#include <string>

namespace pv::ffdc {

// Message number of set in the catalog, or fallback when the catalog or the
// message is missing.
std::string catalog_text(int set, int number, const char *fallback);

}  // namespace pv::ffdc

#endif
