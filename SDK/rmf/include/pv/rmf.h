// The resource manager framework: the one header a caller includes.
#ifndef PV_RMF_H
#define PV_RMF_H

#include <pv/rmf_control.h>
#include <pv/rmf_exception.h>
#include <pv/rmf_response.h>
#include <pv/rmf_schedule.h>
#include <pv/rmf_trace.h>
#include <pv/rmf_value.h>
// The daemon object and the attribute monitor.
#include <pv/rmf_daemon.h>
#include <pv/rmf_monitor.h>
// Registry-backed tables.
#include <pv/rmf_table.h>
#include <pv/rmf_tree.h>
// Tables from attribute definitions.
#include <pv/rmf_table_build.h>
// The shared part of a class over a class table and a resource table.
#include <pv/rmf_class.h>

#endif
