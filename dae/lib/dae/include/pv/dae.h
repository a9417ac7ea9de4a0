/* The dae_ helpers: turn a program into a daemon (dae_init and its profile
 * setters) and answer the subsystem controller's requests (dae_DOV_req and
 * the output calls its callbacks write with). C11-compatible.
 *
 * Return conventions: dae_init returns 0 or one of the codes below and fills
 * the caller's dae_error_detail; every entry point leaves errno as it found
 * it; the output calls return the number of characters taken, or -1 when no
 * request of their kind is being served. Single-threaded: all of it runs on
 * the thread that serves the controller. */
#ifndef PV_DAE_H
#define PV_DAE_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define PV_DAE_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define PV_DAE_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define PV_DAE_API __attribute__((visibility("default")))

/* Kinds of parent; a set of kinds is a mask of 1 << kind. */
typedef int dae_parent_t;
#define DAE_P_DOV 0   /* the subsystem controller */
#define DAE_P_INETD 1 /* inetd */
#define DAE_P_OTHER 2 /* anything else */
#define DAE_M_DOV (1 << DAE_P_DOV)
#define DAE_M_INETD (1 << DAE_P_INETD)
#define DAE_M_OTHER (1 << DAE_P_OTHER)
#define DAE_M_ALL (DAE_M_DOV | DAE_M_INETD | DAE_M_OTHER)

/* Paging-space allocation policy. */
typedef enum dae_psalloc {
    DAE_A_DONT_CARE = 0,
    DAE_A_LATE_TRY = 1,
    DAE_A_EARLY_TRY = 2,
    DAE_A_LATE = 3,
    DAE_A_EARLY = 4,
    DAE_A_INVALID = 5
} dae_psalloc;

/* Return codes of dae_init. */
#define DAE_E_OK 0
#define DAE_E_NOTAGAIN 1     /* dae_init called again */
#define DAE_E_PINVALID 2     /* allowed-parent mask 0 or above 7 */
#define DAE_E_PWRONG 3       /* parent kind not allowed */
#define DAE_E_PEXAMINE 4     /* parent not examinable */
#define DAE_E_MIGRATE 5      /* detaching failed */
#define DAE_E_SESSION 6      /* no new session, or the terminal stays */
#define DAE_E_SIGNAL 7       /* a signal action failed */
#define DAE_E_SYSCONF 8      /* descriptor limit not available */
#define DAE_E_STDFILES 9     /* standard descriptors not re-opened */
#define DAE_E_CHDIR 10       /* working directory */
#define DAE_E_DOV 11         /* controller request channel */
#define DAE_E_NOPSALLOC 12   /* paging-space policy not available */
#define DAE_E_AINVALID 13    /* paging-space policy out of range */
#define DAE_E_EXCLINVALID 15 /* exclusivity arguments invalid */
#define DAE_E_EXCLSEM 16     /* semaphore calls failed */
#define DAE_E_EXCLBUSY 17    /* another instance runs */

/* Where and why an entry point failed. Every text is NUL-terminated and cut
 * to its field less one; dae_fileline is 0 when no failure is recorded. */
typedef struct dae_error_detail {
    char dae_routine[20];      /* entry point ("dae_init") */
    char dae_error_string[80]; /* "DAE_EM_..." or "<call> failed: <error text>" */
    char dae_filename[20];     /* source unit that detected it */
    char dae_fileversion[10];  /* that unit's version text */
    int dae_fileline;          /* line of detection */
} dae_error_detail;
PV_DAE_STATIC_ASSERT(sizeof(dae_error_detail) == 136, "dae_error_detail is 136 bytes");

/* One process as dae_taskwalk reads it from /proc (72 bytes). */
typedef struct dae_proc_entry {
    int32_t pid;
    int32_t ppid;
    int32_t sid;
    int32_t pgid;
    int32_t uid;    /* real user id */
    int32_t state;  /* DAE_PS_... */
    uint32_t flags; /* kernel flags */
    int32_t tty;    /* controlling terminal number, 0 for none */
    char comm[40];  /* command name, up to 15 characters */
} dae_proc_entry;
PV_DAE_STATIC_ASSERT(sizeof(dae_proc_entry) == 72, "process entry is 72 bytes");
#define DAE_PS_OTHER 0
#define DAE_PS_ZOMBIE 2
#define DAE_PS_STOPPED 3
#define DAE_PS_ACTIVE 4

/* Callbacks of the signal channel. */
typedef struct dae_req_sig {
    void (*dae_stop_normal)(void);
    void (*dae_stop_forced)(void);
    void (*dae_stop_cancel)(int);
} dae_req_sig;

/* Callbacks of the message queue and socket channels. dae_other_req gets the
 * action (256 and above), parameter 1, parameter 2, the request data (null
 * when none, NUL-terminated) and its length; non-zero refuses the request. */
typedef struct dae_req_msq {
    void (*dae_stop_normal)(void);
    void (*dae_stop_forced)(void);
    void (*dae_stop_cancel)(int);
    void (*dae_trace_begin)(int); /* 1 for a long trace */
    void (*dae_trace_end)(void);
    void (*dae_refresh)(void);
    void (*dae_long_status)(void);
    int (*dae_other_req)(int16_t action, int16_t p1, int16_t p2, char *data, int len);
} dae_req_msq;
typedef dae_req_msq dae_req_sock;

/* Profile setters: each changes the per-kind records selected by mask, and
 * does nothing once dae_init has been called. */
PV_DAE_API void dae_init_psalloc(int mask, dae_psalloc policy, int arg1, int arg2);
PV_DAE_API void dae_init_lowps(int mask, int value, int flag);
PV_DAE_API void dae_init_prevent_zombies(int mask, int restart);
PV_DAE_API void dae_init_exclusive(int mask, const char *path, char project_id);
PV_DAE_API void dae_init_keep_files_open(int mask);
PV_DAE_API void dae_init_DOV_sig(int stop_normal_sig, int stop_forced_sig, const dae_req_sig *cb,
                                 int restart);
PV_DAE_API void dae_init_term_sig(void (*handler)(int), int restart);
PV_DAE_API void dae_init_DOV_msq(int *fd, int key, int type, const dae_req_msq *cb, int restart);
PV_DAE_API void dae_init_DOV_sock(int *fd, const dae_req_sock *cb, int restart);
PV_DAE_API void dae_init_DOV_sock_block(void);

/* mask: in, the allowed parent kinds; out, the bit of the detected kind. */
PV_DAE_API int dae_init(int *mask, dae_error_detail *detail);
PV_DAE_API int dae_process_is_the_daemon(void);
PV_DAE_API void dae_pause_for_debugger(void);
/* Returns 1, or -1 with the detail of the dae_init call in progress set. */
PV_DAE_API int dae_taskwalk(int pid, dae_proc_entry *entry);

/* Serves one controller request. */
PV_DAE_API void dae_DOV_req(void);

/* Status report: label column (margin at most 29 wide) and text column. */
PV_DAE_API int dae_margin_printf(int margin, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
PV_DAE_API int dae_margin_vprintf(int margin, const char *format, va_list ap);
PV_DAE_API int dae_margin_puts(int margin, const char *text);
PV_DAE_API int dae_status_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
PV_DAE_API int dae_status_vprintf(const char *format, va_list ap);
PV_DAE_API int dae_status_puts(const char *text);
PV_DAE_API int dae_status_flush(void);
PV_DAE_API int dae_status_short(void);
/* Informational text of the request in progress. */
PV_DAE_API int dae_inform_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
PV_DAE_API int dae_inform_vprintf(const char *format, va_list ap);
PV_DAE_API int dae_inform_puts(const char *text);
PV_DAE_API int dae_inform_flush(void);
/* Error text of the request in progress: the final reply's message. */
PV_DAE_API int dae_error_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
PV_DAE_API int dae_error_vprintf(const char *format, va_list ap);
PV_DAE_API int dae_error_puts(const char *text);
/* The subsystem's name in a new 30-byte buffer (the caller frees it), or null. */
PV_DAE_API char *dae_subsysname(void);

#ifdef __cplusplus
}
#endif

#endif
