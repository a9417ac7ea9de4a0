// The library's own trace lines (the exported printers are in <pv/relay.h>).
#ifndef RELAY_DEBUG_H
#define RELAY_DEBUG_H

#include <pv/relay.h>

namespace relay {

// "%s : %s (%d)\n" at level 1: the function, the failing step, the error.
void relay_trace_fail(const char *function, const char *step, int error);
// The debug level, read from RELAY_DBGLVL on first use.
int debug_level();
// For tests: read RELAY_DBGLVL again on the next debug call.
void reset_debug_level();

}  // namespace relay

#endif
