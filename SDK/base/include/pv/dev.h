// The daemon base library: the one header a caller of libpv_dev includes.
#ifndef PV_DEV_H
#define PV_DEV_H

#include <pv/dev_exception.h>
#include <pv/dev_runnable.h>
#include <pv/dev_trace.h>

#endif
