// State shared by the parts of the host metrics library.
//
// Lock: mti_mutex is the library's one lock. It serialises the sysinfo call,
// the /proc/stat and /proc/vmstat streams and their buffer, and the
// /proc/net/dev cache with the interface entries. The utmp and load average
// readers and the accessors take no lock: they use the caller's buffers.
#ifndef PV_HOSTRM_METRICS_STATE_H
#define PV_HOSTRM_METRICS_STATE_H

#include <mutex>

#include "proc_parse.h"

extern std::mutex mti_mutex;

// Reads /proc/stat, and with `paging` /proc/vmstat for the paging counts it
// lacks, through streams kept open between calls: 0 or -1. Under mti_mutex.
int mti_read_stat(mti_stat_t *out, bool paging);
// Drop the streams and the /proc/net/dev cache with every interface entry.
// Under mti_mutex.
void mti_stat_term();
void mti_netdev_term();

#endif
