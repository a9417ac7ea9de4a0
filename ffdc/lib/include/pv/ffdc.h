/* Failure data capture: the one header a caller of libpv_ffdc includes.
 *
 * A process establishes a capture environment (fc_init_1), which is nothing
 * but environment variables that its children inherit; it then pushes
 * records to the environment's error stack (fc_push_stack_1) and writes
 * error-log entries to the system log (fc_log_error_1), each with a new
 * failure identifier. Failures and attentions are reported as the result and
 * in the calling thread's current error (catalog "ffdc.cat", set 1). */
#ifndef PV_FFDC_H
#define PV_FFDC_H

#include <nl_types.h>
#include <pv/cu.h>
#include <pv/ffdc_eid.h>
#include <pv/ffdc_stack.h>
#include <pv/ffdc_util.h>
#include <stdarg.h>
#include <stddef.h>
#include <sys/types.h>

PV_EXTERN_C_BEGIN

/* ---- Capture environment ---- */

/* Option codes of fc_init_main_1. */
#define FC_LOG 0           /* error log only: FFDCADDR and FFDCPNAME */
#define FC_STACK_CREAT 1   /* create a stack environment, or inherit the one there */
#define FC_STACK_INHERIT 2 /* inherit only */

/* Results of the environment routines, also their error ids. */
#define FC_SUCCESS 0
#define FC_INHERIT_SUCCESS 1 /* environment inherited: a success */
#define FC_UNKNOWN_OPTION 12
#define FC_INHERIT_INV 13
#define FC_ENV_EXIST 14
#define FC_NO_FC_ENVIR 15
#define FC_ENV_FAILED 16
#define FC_ENV_CORRUPT 17
#define FC_NO_MEMORY 18

/* fc_init_main_1 with option_code for the calling process. */
PV_EXPORT int fc_init_1(int option_code);
/* Establishes (or inherits) the environment for pid_to_use, named after
 * proc_name (its base name; null: the command name of the process). With
 * display_only the variables are printed as NAME=value lines on standard
 * output instead of being set. 0 or 1 on success, else the error id. */
PV_EXPORT int fc_init_main_1(int option_code, const char *proc_name, pid_t pid_to_use,
                             int display_only);
/* 0 when the environment has a stack and pid_to_check owns it; 15 none (or
 * not inherited); 17 corrupted. */
PV_EXPORT int fc_test_stack_1(void);
PV_EXPORT int fc_test_stack_main_1(pid_t pid_to_check);

/* ---- Error stacks ---- */

/* Pushes a record to the environment's error stack for the calling process
 * (fc_push_stack_1) or for its parent (fc_push_stack_cmd_1: a command that
 * records for the script that runs it). The description is message
 * msg_number of msg_set in msg_catalog, with default_msg and its arguments.
 * reserved is not used; resource is checked but not recorded. 0, or the
 * error id (an attention when the record was made all the same); *fid
 * receives the record's identifier. */
PV_EXPORT int fc_push_stack_1(fc_eid_t *fid, const char *assoc_fid, const char *resource,
                              const char *lpp_name, const char *source_file, const char *version,
                              int line_pos, void *reserved, const char *detail_data,
                              const char *detail_file, const char *msg_catalog, int msg_set,
                              int msg_number, const char *default_msg, ...);
PV_EXPORT int fc_push_stack_cmd_1(fc_eid_t *fid, const char *assoc_fid, const char *resource,
                                  const char *lpp_name, const char *source_file,
                                  const char *version, int line_pos, void *reserved,
                                  const char *detail_data, const char *detail_file,
                                  const char *msg_catalog, int msg_set, int msg_number,
                                  const char *default_msg, ...);
PV_EXPORT int fc_push_stack_main_1(pid_t pid, fc_eid_t *fid, const char *assoc_fid,
                                   const char *resource, const char *lpp_name,
                                   const char *source_file, const char *version, int line_pos,
                                   void *reserved, const char *detail_data, const char *detail_file,
                                   const char *msg_catalog, int msg_set, int msg_number,
                                   const char *default_msg, va_list args);

/* ---- Identifiers shown to people ---- */

/* Prints "2615-000 <fid>" (catalog set 1, message 19) on standard error
 * (fc_display_fid_1) or, with writeto_stderr 0, on standard output. 0, or 27
 * for an identifier that is not 42 characters. */
PV_EXPORT int fc_display_fid_main_1(const char *fid, int writeto_stderr);
PV_EXPORT int fc_display_fid_1(const char *fid);

/* ---- Error-log entries ---- */

/* Event types of fc_log_error_1. */
#define FFDC_EMERG 0
#define FFDC_ERROR 1
#define FFDC_STATE 2
#define FFDC_PERF 3
#define FFDC_TRACE 4
#define FFDC_RECOV 5
#define FFDC_DEBUG 6

#define FC_LOG_LINE_MAX 992 /* characters of a system-log line */
#define FC_LOG_DESC_MAX 946 /* characters of its description */

typedef enum fc_err_detail_type {
    FC_ERROR_DETAIL_HEX = 0,
    FC_ERROR_DETAIL_DEC = 1,
    FC_ERROR_DETAIL_ALPHA = 2
} fc_err_detail_type_t;

/* One detail item of an error-log template. */
typedef struct fc_err_detail {
    int length;                       /* bytes of detail data the item takes */
    int set_number;                   /* catalog set of the item's label */
    int msg_number;                   /* catalog message of the label */
    char *default_msg;                /* the label */
    fc_err_detail_type_t detail_type; /* how the value is shown */
} fc_err_detail_t;

/* One error-log template. */
typedef struct fc_err_tbl {
    pv_uint32_t error_id; /* the template id */
    char *error_label;
    int desc_set_number;
    int desc_msg_number;
    char *desc_default_msg;
    int number_detail;
    fc_err_detail_t *error_detail;
} fc_err_tbl_t;

/* Writes one entry to the system log, tagged resource, with a new failure
 * identifier (into *fid), the associated one, the template id, the copy of
 * detail_file, the source location, and bsdmsg expanded with its arguments
 * (callers that log a composed text pass "%s" and the text). reserved is not
 * used; detail_data is checked but not written. 0, or the attention code
 * left in the current error. */
PV_EXPORT int fc_log_error_1(fc_eid_t *fid, const char *assoc_fid, const char *resource,
                             const char *in_lpp, const char *source_file, const char *in_sid_lvl,
                             int in_line_pos, void *reserved, int in_event, pv_uint32_t template_id,
                             const void *detail_data, size_t detail_len, const char *detail_file,
                             const char *bsdmsg, ...) __attribute__((format(printf, 14, 15)));

/* Builds the description of an entry from a template: its label, its
 * description and the labels and values of its detail items, in at most 946
 * bytes of msgbuf; texts come from catd (or the template's defaults). */
PV_EXPORT void fc_mk_syslog_msg_1(const fc_err_tbl_t *etblp, const void *detail_data,
                                  int detail_data_len, char *msgbuf, int msgbufsize, nl_catd catd);

PV_EXTERN_C_END

#endif
