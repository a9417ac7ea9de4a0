// How every operation of the library reports an error: the caller's error
// context says whether to return the id only, set the calling thread's
// error, package the error, or hand it to the manager's AsyncError.
#ifndef PV_RMGRAPI_ERRORS_H
#define PV_RMGRAPI_ERRORS_H

#include <pv/rm.h>

#include <cstdint>

// Error context modes; bit 0x1000 of the mode word is ignored.
enum : uint32_t {
    RMI_REPORT_NONE = 0,
    RMI_REPORT_THREAD = 1,
    RMI_REPORT_PACKAGE = 2,
    RMI_REPORT_ASYNC = 3,
    RMI_REPORT_IGNORED_BIT = 0x1000
};

struct rmi_error_ctx_t {
    uint32_t mode;    // RMI_REPORT_...
    uint32_t caller;  // 1: entered from the manager through an interface function
    uint32_t reserved;
    cu_error_t *error;  // out: the package of mode 2
};

// Flags of rmi_set_error_condition.
enum : int {
    RMI_ERR_ARGUMENT = 0x1,  // about the caller's arguments: internal when no caller
    RMI_ERR_WARNING = 0x2    // an asynchronous error is a warning, not severe
};

// Translations of a foreign status into a library error.
enum : int { RMI_XLATE_NONE = 0, RMI_XLATE_POOL = 1, RMI_XLATE_PMSG = 2 };

#define RMI_CATALOG "pv_rm.cat"
#define RMI_MSG_SET 1
#define RMI_SOURCE_VERSION "1.1"

// The message number of an error id: 0x10000 + k is k + 1 (0x10015 shares 7
// with 0x10006), 0x1000000 + k is 21 + k; anything else 0.
int rmi_msg_num(int error_id);
// The default text of a message number (the fallback text outside 1..52).
const char *rmi_default_text(int msg_num);

// Reports error_id as the context says and returns it (or 0x1000007 when
// setting or packaging failed). With a null context the id comes back
// untouched. The message arguments follow msg_num.
int rmi_set_error_condition(int translation, rmi_error_ctx_t *ctx, int flags, const char *file,
                            const char *version, int line, const char *ffdc_id, int error_id,
                            int msg_num, ...);
// The translation of a foreign status (in/out) and its message number.
void rmi_get_api_error_info(int translation, int *error_id, int *msg_num);

// Reports an error whose message number follows from its id.
#define RMI_ERROR(ctx, flags, id, ...)                                                    \
    rmi_set_error_condition(RMI_XLATE_NONE, (ctx), (flags), __FILE__, RMI_SOURCE_VERSION, \
                            __LINE__, nullptr, (id), rmi_msg_num(id), ##__VA_ARGS__)
// Reports an internal error with its place.
#define RMI_INTERNAL(ctx) RMI_ERROR((ctx), 0, RM_EINTERNAL)
// Reports a foreign status through a translation.
#define RMI_XLATE(ctx, translation, status)                                                  \
    rmi_set_error_condition((translation), (ctx), 0, __FILE__, RMI_SOURCE_VERSION, __LINE__, \
                            nullptr, (status), 0)
// A failed system call: its name and errno.
int rmi_syscall_error(rmi_error_ctx_t *ctx, const char *call, int err, const char *file, int line);
#define RMI_SYSCALL(ctx, call, err) rmi_syscall_error((ctx), (call), (err), __FILE__, __LINE__)

// Where mode 3 hands a packaged error: the scheduler sets it when it runs,
// so that the manager's AsyncError sees the error on a dispatch thread. The
// sink takes over the reference. Without a sink the error is traced and
// released.
using rmi_async_error_sink_t = int (*)(rm_async_error_level level, int error_id, cu_error_t *error);
extern rmi_async_error_sink_t rmi_async_error_sink;

// Builds the common error table and the prepared error rmi_ECMDGRP; run by
// the one-time initialisation.
void rmi_init_common_error_table();
// The prepared error of commands skipped after a failed command of their
// group (0x10013, message 20).
extern cu_error_t *rmi_ECMDGRP;

#endif
