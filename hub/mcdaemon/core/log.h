// Where hubd reports: the system error log through failure data capture
// (the 22 templates of fc_errtbl_hubd), the default log
// "/var/pv/<cluster>/log/mc/default" that is the daemon's standard error and
// is rotated near 256 KiB, and the catalog "pv_hub.cat" (set 3 hubd_set).
//
// Threads: log_error, log_err and the catalog texts are called from the
// main and the security thread (log_err under log_err_mutex); the default
// log's creation and rotation run on the main thread only.
#ifndef HUBD_CORE_LOG_H
#define HUBD_CORE_LOG_H

#include <nl_types.h>
#include <pv/ffdc.h>

#include <cstddef>

// The reporting place in hubd's sources: unit, line and revision.
#define HUBD_VERSION "1.1"
#define HUBD_WHERE __FILE__, __LINE__, HUBD_VERSION

// Rows of fc_errtbl_hubd.
enum hubd_template : int {
    HUBD_INFO_0_ST,
    HUBD_INFO_1_ST,
    HUBD_INFO_2_ST,
    HUBD_2610_100_ER,
    HUBD_2610_101_ER,
    HUBD_2610_102_ER,
    HUBD_2610_103_ER,
    HUBD_2610_104_ER,
    HUBD_2610_105_ER,
    HUBD_2610_106_ER,
    HUBD_2610_107_ER,
    HUBD_2610_108_ER,
    HUBD_2610_109_ER,
    HUBD_2610_110_ER,
    HUBD_2610_111_ER,
    HUBD_2610_112_ER,
    HUBD_2610_113_ER,
    HUBD_2610_114_ER,
    HUBD_2610_115_ER,
    HUBD_2610_116_ER,
    HUBD_2610_117_ER,
    HUBD_2610_118_ER,
    HUBD_TEMPLATES
};
extern const fc_err_tbl_t fc_errtbl_hubd[HUBD_TEMPLATES];

// Event types of the templates.
enum { HUBD_EVENT_ERROR = 1, HUBD_EVENT_INFO = 2 };

// ---- Catalog ----
extern nl_catd daemon_catd;  // (nl_catd)-1 while closed
void cat_open_cat();
void cat_close_cat();
// The text of message number of set 3: the catalog's when its conversions
// agree with the default's, else the default; the bad-id text for 0 and for
// numbers above 142.
const char *cat_msg_text(int number);
// vsnprintf of that text into buffer; returns what vsnprintf returns.
int cat_get_infomsg(char *buffer, size_t size, int number, ...);
// A catalog for a client's locale (through its UTF-8 form); -1 when the
// locale is unknown.
nl_catd cat_open_loc_cat(const char *locale, const char *catalog);

// ---- Error log ----
void log_error(int index, const char *file, int line, const char *version, int type,
               const void *data, size_t length, const char *detail_file);
void log_syscall_err(const char *file, int line, const char *version, const char *call, int error);
void log_trace_err(const char *file, int line, const char *version, int code, const char *argument);
[[noreturn]] void log_assert(const char *file, int line, const char *version, pv_uint32_t data1,
                             pv_uint32_t data2, const char *text);
// A failed system call that ends the daemon: template 6, then exit 1.
[[noreturn]] void log_syscall_exit(const char *file, int line, const char *version,
                                   const char *call, int error);

// The internal error of hubd: record and end.
#define hubd_assert(cond, d1, d2, text)                                                        \
    do {                                                                                       \
        if (!(cond))                                                                           \
            log_assert(HUBD_WHERE, static_cast<pv_uint32_t>(d1), static_cast<pv_uint32_t>(d2), \
                       text);                                                                  \
    } while (0)

// What log_error hands on; tests put a recorder in the place of the system
// error log.
struct errlog_record {
    int index;  // template row
    int type;
    const void *data;
    size_t length;
    const char *detail_file;
    const char *text;  // the composed system log text
    const char *file;
    int line;
    const char *version;
};
using errlog_writer = void (*)(const errlog_record &);
void log_set_writer(errlog_writer writer);  // null: failure data capture

// ---- Default log ----
// log_err writes to standard error only; destination is always 2.
void log_err(int destination, const char *file, int line, const char *version, int number, ...);
void log_load_error(const char *call, const char *name);
void log_open_default();
void log_test_default();
constexpr long kDefaultLogLimit = 262144;
// 1 while standard error is the file named default, 0 after default was
// renamed to default.last and the new file has not yet taken its name.
extern int stderr_is_default;
// The renames of the rotation; tests make them fail on cue.
using rename_fn = int (*)(const char *from, const char *to);
void log_set_rename(rename_fn fn);  // null: rename(2)

#endif
