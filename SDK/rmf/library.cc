#include "library.h"

#include <time.h>

// The end of the library, which an older libpv_rm may not export yet: a
// missing one counts as ended at once.
extern "C" pv_int32_t rm_term(rm_lib_token_t token) __attribute__((weak));

namespace pv::rmf {

namespace {

pv_int32_t term(rm_lib_token_t token) { return rm_term != nullptr ? rm_term(token) : 0; }

void sleepFor(unsigned int microseconds) {
    struct timespec t = {static_cast<time_t>(microseconds / 1000000),
                         static_cast<long>(microseconds % 1000000) * 1000};
    while (nanosleep(&t, &t) != 0) {
    }
}

}  // namespace

LibraryCalls defaultLibraryCalls() {
    return {rm_init,
            rm_quiesce,
            term,
            rm_get_default_RMCP_methods,
            rm_get_default_RCCP_methods,
            rm_get_default_RCP_methods,
            cu_get_cluster_info_1,
            sleepFor};
}

LibraryCalls library = defaultLibraryCalls();

}  // namespace pv::rmf
