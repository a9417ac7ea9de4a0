// The hook around the registry's file I/O. The table files call it before
// each open, write, data sync, length change and rename, and the locks
// before each file lock they take; it is inert until
// a thread installs one, and then applies to that thread only. A hook
// returns 0 to let the call proceed, or an errno value that the call then
// fails with, so tests can fail each step of a commit in turn.
#ifndef PV_SRIO_H
#define PV_SRIO_H

#include <pv/SRString.h>

enum SRIoOp {
    SR_IO_OPEN = 0,
    SR_IO_WRITE = 1,
    SR_IO_SYNC = 2,
    SR_IO_TRUNCATE = 3,
    SR_IO_RENAME = 4,
    SR_IO_LOCK = 5
};

typedef int (*SRIoHook)(void *arg, int op, const char *path);

// Installs hook (null removes it) for the calling thread.
SR_API void SRSetIoHook(SRIoHook hook, void *arg);

#endif
