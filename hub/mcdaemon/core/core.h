// Room core/ of hubd: the allocation layer and index tables, the control
// blocks (xcb, ctb, smb, rhcl), the error and default logs with the catalog,
// the counters, the trace with its message trace. It uses libpv_cu,
// libpv_tr, libpv_ffdc and libpv_pmsg and nothing of hubd above it.
//
// Threads: the main thread only, except what daemon.h, log.h and mem.h
// name as callable from the security thread.
#ifndef HUBD_CORE_CORE_H
#define HUBD_CORE_CORE_H

#include "core/blocks.h"
#include "core/daemon.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/state.h"
#include "core/trace.h"

#endif
