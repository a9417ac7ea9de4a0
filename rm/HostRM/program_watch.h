// The process watch layer of the program class: a table of watched process
// ids, each marked alive or dead by reading the process file system, the
// dead ones handed out one at a time. The operations keep the shape of the
// controller's process-watch interface and are reached through DOV_ke_if;
// without the controller's kernel extension (as here) they poll.
//
// One table per process. The handle arguments are accepted and not used.
// No lock of its own: every caller holds the program class's mutex.
//
// An entry keeps the start time of the process it was made for, so a pid
// that a new process took over counts as dead at the next check.
#ifndef PV_HOST_PROGRAM_WATCH_H
#define PV_HOST_PROGRAM_WATCH_H

#include <pv/cu_proc.h>

struct DOV_ke_if {
    int (*LDOV_rmassume)(int, int);
    int (*LDOV_rmabdicate)(int handle);
    int (*LDOV_pollprocs)(int handle, unsigned long, int);
    int (*LDOV_watchproc)(int handle, int pid);
    int (*LDOV_forgetproc)(int handle, int pid);
    int (*LDOV_reapaproc)(int handle);
};

DOV_ke_if *loadDOVke();

// Marks every entry alive or dead; the number of dead entries, those not
// yet reaped included.
int LDOV_checkproc();

// How the layer reads one process (cu_get_proc_info_1 unless replaced);
// returns the reader it replaced. Null restores the default.
typedef int (*LDOVProcReaderV1)(cu_proc_info_t *info, int pid);
LDOVProcReaderV1 LDOV_setProcReader(LDOVProcReaderV1 reader);

// The number of slots (0 uninitialised) and the pid in a slot (0 free).
int LDOV_numSlots();
int LDOV_slotPid(int slot);

#endif
