/* Process information from the process file system ("/proc").
 *
 * Threads have entries of their own there; a thread's entry resolves to the
 * process that owns it (the "Tgid:" line of its status file), so callers
 * always get processes. None of these functions touches the thread's error. */
#ifndef PV_CU_PROC_H
#define PV_CU_PROC_H

#include <pv/cu_value.h>

PV_EXTERN_C_BEGIN

typedef struct cu_proc_info {
    pv_uint32_t pi_pid;   /* process id */
    pv_uint32_t pi_ppid;  /* parent process id */
    pv_uint32_t pi_sid;   /* session id */
    pv_uint32_t pi_pgrp;  /* process group */
    pv_uint32_t pi_uid;   /* real user id */
    pv_uint32_t pi_suid;  /* effective user id */
    pv_uint32_t pi_start; /* start time, clock ticks after boot */
    char pi_state;        /* state letter: 'R', 'S', 'Z', ... */
    int pi_flags;         /* the kernel's process flags */
    pv_uint32_t pi_ttyp;  /* foreground process group of the controlling terminal */
    char pi_comm[40];     /* command name, at most 39 characters */
} cu_proc_info_t;

/* 1 filled; -1 not readable (no such process, or its entries are not
 * readable); -2 the owning process of a thread could not be read. */
PV_EXPORT int cu_get_proc_info_1(cu_proc_info_t *info, int pid);

/* Every process: *procs receives an array (free it with free()) or null,
 * and the result is its length. Processes that end during the scan are left
 * out. -1 on failure, and *procs is then not to be used. */
PV_EXPORT int cu_get_procs_1(cu_proc_info_t **procs);

/* The command line (arguments separated by NULs) into buffer, at most
 * size - 1 bytes: 0 complete, a NUL stored after it; 1 the buffer was
 * filled, no NUL stored (retry with a larger one); -1 not readable, empty,
 * or size below 2. */
PV_EXPORT int cu_get_proc_args_1(int pid, void *buffer, unsigned size);

/* Reads fields of a file made of lines that start with a keyword. After the
 * path and the number of requests come, for each request:
 *   - the key: a keyword (const char *), or a line number from 1 to 49
 *     passed in its place as (const char *)(uintptr_t)n;
 *   - the number m of fields wanted (int);
 *   - m times: the field number (int, from 1, increasing), the data type
 *     (int, a pv_data_type_t code from PV_INT32 to PV_CHAR_PTR), for
 *     PV_CHAR_PTR the size of the destination (int), the destination.
 * After a keyword, field 1 is the next token; after a line number, field 1 is
 * the line's first token (or, on the line already current, the token after
 * where the previous request stopped). Keywords and lines are sought
 * forwards only, so requests come in file order. Integers are read with
 * automatic base; PV_INT64 and PV_UINT64 widen a 32-bit parse. 0 when every
 * request was met; -1 when the file cannot be opened, a key or field is
 * missing, a type is unknown, or a number is followed by anything but white
 * space (its value is stored first). */
PV_EXPORT int cu_get_keyword_info_1(const char *path, int count, ...);

PV_EXTERN_C_END

#endif
