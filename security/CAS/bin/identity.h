// The host identity that pvcasd makes sure of before it serves: a private
// and a public key file and a trusted host list.
//
// Missing key files are made as a new pair: both are written under ".tmp"
// names, synced, set to their modes and renamed into place (private first),
// then the directory is synced; a start that finds the private file and
// only the public ".tmp" (a creation cut off between the renames) starts
// over. A missing list is created trusting the local host under the name of
// every IPv4 interface address that resolves.
#ifndef PV_PVCASD_IDENTITY_H
#define PV_PVCASD_IDENTITY_H

#include "config.h"

// 0, or the first failure's code (4 is returned as 23) with the error set
// and an error-log entry written.
int cas__setup_has(const cas_config &cfg);

// Sees every step that changes the disk before it is taken (op: 0 open, 1
// write, 2 sync, 4 rename) and returns 0, or an errno value to fail that
// step with. For the fault and crash tests; null for none.
using cas_io_hook = int (*)(void *arg, int op, const char *path);
void cas__set_identity_io_hook(cas_io_hook hook, void *arg);

#endif
