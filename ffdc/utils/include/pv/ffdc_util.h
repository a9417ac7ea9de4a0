/* Capture utilities shared by every routine and command of failure data
 * capture: the debug file that FFDCDEBUG switches on, allocation of files of
 * a fixed size that keep five percent of their file system free, copies of
 * detail files in the dumps directory, tests of files and directories that
 * map errno to the codes below, and the message catalog name.
 *
 * Routines that take (debug_active, debug_file) write debug entries to that
 * file when debug_active is nonzero; a caller gets both from
 * fc_is_debug_file_set (and fc_create_debug_file when it returns 2). */
#ifndef PV_FFDC_UTIL_H
#define PV_FFDC_UTIL_H

#include <pv/cu_base.h>

PV_EXTERN_C_BEGIN

/* Internal result codes, shared by the subsystem's routines. */
#define FFDC_SUCCESS 0
#define FFDC_FAILURE (-1)
#define FFDC_INV_PARAM1 (-2)   /* missing first argument */
#define FFDC_DIR_ACCESS (-13)  /* a directory of the path cannot be accessed */
#define FFDC_DIR_MISSING (-14) /* a directory of the path is missing or not a directory */
#define FFDC_STALE (-15)       /* stale file handle */
#define FFDC_NO_CREATE (-16)   /* access denied or read-only file system */
#define FFDC_NOT_DIR (-17)     /* the path exists but is not a directory */
#define FFDC_NO_SPACE (-18)    /* not enough space */
#define FFDC_NO_MEMORY (-19)
#define FFDC_FILE_LIMIT (-20) /* too many open files, file too large, quota */
#define FFDC_LINK_LOOP (-21)  /* too many symbolic links */
#define FFDC_NAME_TOO_LONG (-22)
#define FFDC_IS_DIR (-23) /* the path is a directory */
#define FFDC_FILE_MISSING (-24)
#define FFDC_FILE_ACCESS (-25)
#define FFDC_FILE_CORRUPT (-26)
#define FFDC_FILE_EXIST (-27)
#define FFDC_LOCK (-28)
#define FFDC_UNLOCK (-29)
#define FFDC_IO_ERROR (-30)
#define FFDC_INV_ENV (-31)

/* Every path buffer of the subsystem holds this many bytes (4095 characters
 * and the NUL). */
#define FC_PATH_MAX 4096

#define FC_FFDC_DIR "/var/adm/ffdc"
#define FC_STACKS_DIR "/var/adm/ffdc/stacks"
#define FC_DUMPS_DIR "/var/adm/ffdc/dumps"
#define FC_MSGCAT_DIR "/usr/lib/nls/msg/"
#define FC_MSGCAT "ffdc.cat"

/* Debug file: sizes, and the control line at its start. */
#define FC_DEBUG_FILE_SIZE 16384
#define FC_DEBUG_FILE_MIN 8192
#define FC_CTRL_LINE_LEN 36
#define FC_DEBUG_ENTRY_MAX 1024

/* 3: FFDCDEBUG unset; 1: it names an existing file; 2: the file does not exist
 * yet; negative: a directory (-23) or another stat failure. name (FC_PATH_MAX
 * bytes) receives the file name for 1 and 2. The name must be a plain path:
 * no ".." component, and a last component that is a file name. */
PV_EXPORT int fc_is_debug_file_set(char *name);
/* Allocates the debug file: 16384 bytes asked, at least 8192. */
PV_EXPORT int fc_create_debug_file(const char *name);
/* Appends one entry (header and the message, at most 255 characters) to the
 * debug file. 0, or a negative code; -2, -3, -4 for a missing file name,
 * routine name or format. */
PV_EXPORT int fc_debug(const char *debug_file, const char *routine, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* Creates file (mode 0644, never over an existing one) zero-filled to the
 * largest size from requested down to minimum that leaves five percent of the
 * file system free, with the debug control line at its start. 0 and *actual
 * set; 0 without *actual set when the file existed; or a negative code. */
PV_EXPORT int fc_allocate_file(int debug_active, const char *debug_file, const char *file,
                               int requested, int minimum, int *actual);
/* The size that fc_allocate_file would try for file's file system. 0 and
 * *size; -4 no file name; -5 bad sizes or no out pointer; -13, -14, -15,
 * -18 or -1. */
PV_EXPORT int fc_determine_max_fsize(int debug_active, const char *debug_file, const char *file,
                                     int requested, int minimum, int *size);
/* Writes count zero bytes at the file position of fd: count, or -1 with
 * errno (EBADF, EINVAL for a pipe or socket, EFBIG past the largest offset). */
PV_EXPORT int fclear(int fd, int count);

/* 0 exists (not a directory), -23 a directory, -24 missing, -25 access
 * denied, -14 a directory of the path missing or not a directory, -13 the
 * path's directory cannot be accessed, -2 empty path, -1 other. */
PV_EXPORT int fc_test_for_file(int debug_active, const char *debug_file, const char *path);
/* 0 a directory, -17 a file, else the code of fc_test_for_file. */
PV_EXPORT int fc_test_for_dir(int debug_active, const char *debug_file, const char *path);

/* Copies the regular file input into the dumps directory under a new name
 * made of FFDCPNAME, the pid and the local time; the copy is mode 0644 at
 * most, and never more permissive than input. 0 and copy (FC_PATH_MAX bytes)
 * names the copy; else a negative code, and copy holds input where the copy
 * was attempted (an empty text otherwise). -4 empty input, -5 no copy
 * buffer, -31 FFDCPNAME unset or not a plain name, -27 the copy's name is
 * taken. */
PV_EXPORT int fc_make_dump_file_copy(int debug_active, const char *debug_file, const char *input,
                                     char *copy);

/* Cuts text to the terminal width (COLUMNS, else 80) less start. */
PV_EXPORT void fc_truncate_description(char *text, int start);

/* dstring (FC_PATH_MAX bytes) = "/usr/lib/nls/msg/" + the locale (LC_MESSAGES,
 * else LANG, else "C"; a value that is empty or not a plain name is passed
 * over) + "/" + catstring. Returns dstring. */
PV_EXPORT char *fc_get_msgcat_name(char *dstring, const char *catstring);

PV_EXTERN_C_END

#endif
