// What the process reader shows its own tests.
#ifndef PV_UTILS_PROC_INTERNAL_H
#define PV_UTILS_PROC_INTERNAL_H

#include <pv/cu_proc.h>

namespace pv::cu {

// Parses a process's stat line (NUL-terminated) into every field of info but
// the user ids; false when the line is malformed.
bool parse_proc_stat(char *data, cu_proc_info_t *info);

}  // namespace pv::cu

#endif
