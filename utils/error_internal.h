// What the error record module shows its own tests.
#ifndef PV_UTILS_ERROR_INTERNAL_H
#define PV_UTILS_ERROR_INTERNAL_H

#include <pv/cu_error.h>

namespace pv::cu {

// Reads the thread and external reference counts of a record.
void error_ref_counts(cu_error_t *error, int *thread_refs, int *external_refs);

}  // namespace pv::cu

#endif
