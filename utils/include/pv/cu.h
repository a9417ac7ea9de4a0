/* Common utilities: the one header a caller of libpv_cu includes. */
#ifndef PV_CU_H
#define PV_CU_H

#include <pv/cu_cluster.h>
#include <pv/cu_error.h>
#include <pv/cu_expr.h>
#include <pv/cu_iconv.h>
#include <pv/cu_locale.h>
#include <pv/cu_msg.h>
#include <pv/cu_proc.h>
#include <pv/cu_rsrc.h>
#include <pv/cu_time.h>
#include <pv/cu_value.h>

#endif
