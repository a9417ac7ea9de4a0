// The daemon base library: the one header a caller includes.
#ifndef PV_DEV_H
#define PV_DEV_H

#include <pv/dev_command.h>
#include <pv/dev_containers.h>
#include <pv/dev_daemon.h>
#include <pv/dev_exception.h>
#include <pv/dev_group.h>
#include <pv/dev_memmap.h>
#include <pv/dev_runnable.h>
#include <pv/dev_trace.h>

#endif
