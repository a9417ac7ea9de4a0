/* The group services client libraries (libgrpsvc_r, libgrpsvc): the one
 * header a caller includes. */
#ifndef PV_GS_H
#define PV_GS_H

#include <pv/zo_gs.h>
#include <pv/zo_gs_lock.h>

#endif
