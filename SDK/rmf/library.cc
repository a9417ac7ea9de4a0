/*
 * Builds the table of real library and platform calls that the framework goes through, with a
 * microsecond sleep of its own.
 */
#include "library.h"

#include <time.h>

namespace pv::rmf {

namespace {

void sleepFor(unsigned int microseconds) {
    struct timespec t = {static_cast<time_t>(microseconds / 1000000),
                         static_cast<long>(microseconds % 1000000) * 1000};
    // An interrupted sleep leaves the rest in t and goes on.
    while (nanosleep(&t, &t) != 0) {
    }
}

}  // namespace

LibraryCalls defaultLibraryCalls() {
    return {rm_init,
            rm_quiesce,
            rm_term,
            rm_get_default_RMCP_methods,
            rm_get_default_RCCP_methods,
            rm_get_default_RCP_methods,
            cu_get_cluster_info_1,
            sleepFor};
}

LibraryCalls library = defaultLibraryCalls();

}  // namespace pv::rmf
