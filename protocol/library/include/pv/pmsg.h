/* Protocol message conversion: the one header a caller of libpv_pmsg
 * includes. */
#ifndef PV_PMSG_H
#define PV_PMSG_H

#include <pv/pmsg_hubcp.h>
#include <pv/pmsg_locale.h>
#include <pv/pmsg_value.h>

#endif
