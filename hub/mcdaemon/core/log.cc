// The error log, the default log and the catalog of hubd.
#include "log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <pv/pv_hub_msgtbl.h>

#include "daemon.h"
#include "fmt.h"

namespace {

// The template structures take char pointers that aren't const. The texts remain string literals
// and must not be written to.
char *S(const char *s) { return const_cast<char *>(s); }

// The first number of a row is the item's size in the record's data, and the rows follow each
// other there without gaps. The functions below that fill such data must keep to it.
fc_err_detail_t d1[] = {
    {4, 2, 11, S("Number of command that stopped the daemon"), FC_ERROR_DETAIL_DEC}};
fc_err_detail_t d2[] = {{80, 2, 16, S("File name"), FC_ERROR_DETAIL_ALPHA}};
fc_err_detail_t d3[] = {{16, 2, 30, S("Incorrect command argument"), FC_ERROR_DETAIL_ALPHA}};
// 4 + 4 + 80 bytes, the 88 that log_assert builds.
fc_err_detail_t d4[] = {{4, 2, 34, S("Error data 1"), FC_ERROR_DETAIL_HEX},
                        {4, 2, 35, S("Error data 2"), FC_ERROR_DETAIL_HEX},
                        {80, 2, 36, S("Error data 3"), FC_ERROR_DETAIL_ALPHA}};
fc_err_detail_t d5[] = {
    {4, 2, 41, S("The user ID under which the HUB daemon was executed"), FC_ERROR_DETAIL_DEC}};
// 4 + 16 bytes, the 20 that log_syscall_err builds.
fc_err_detail_t d6[] = {{4, 2, 45, S("System call error number"), FC_ERROR_DETAIL_DEC},
                        {16, 2, 46, S("System call name"), FC_ERROR_DETAIL_ALPHA}};
fc_err_detail_t d7[] = {{100, 2, 24, S("Configuration Database"), FC_ERROR_DETAIL_ALPHA}};
fc_err_detail_t d8[] = {{100, 2, 24, S("Configuration Database"), FC_ERROR_DETAIL_ALPHA}};
fc_err_detail_t d9[] = {
    {4, 2, 25, S("Error number"), FC_ERROR_DETAIL_DEC},
    {80, 2, 55, S("Configuration Database version file name"), FC_ERROR_DETAIL_ALPHA}};
fc_err_detail_t d10[] = {{4, 2, 25, S("Error number"), FC_ERROR_DETAIL_DEC},
                         {4, 2, 60, S("System call error number"), FC_ERROR_DETAIL_DEC},
                         {4, 2, 61, S("Error line"), FC_ERROR_DETAIL_DEC},
                         {4, 2, 62, S("Error position"), FC_ERROR_DETAIL_DEC},
                         {80, 2, 26, S("Resource manager name"), FC_ERROR_DETAIL_ALPHA}};
fc_err_detail_t d11[] = {{4, 2, 25, S("Error number"), FC_ERROR_DETAIL_DEC},
                         {80, 2, 65, S("Default log file name"), FC_ERROR_DETAIL_ALPHA}};
fc_err_detail_t d12[] = {{4, 2, 25, S("Error number"), FC_ERROR_DETAIL_DEC},
                         {80, 2, 68, S("Run directory name"), FC_ERROR_DETAIL_ALPHA}};
fc_err_detail_t d13[] = {{4, 2, 25, S("Error number"), FC_ERROR_DETAIL_DEC},
                         {80, 2, 71, S("Lock file name"), FC_ERROR_DETAIL_ALPHA}};
fc_err_detail_t d14[] = {{4, 2, 75, S("Exit status of start command"), FC_ERROR_DETAIL_DEC},
                         {4, 2, 76, S("Signal number"), FC_ERROR_DETAIL_DEC},
                         {80, 2, 26, S("Resource manager name"), FC_ERROR_DETAIL_ALPHA}};
fc_err_detail_t d15[] = {{4, 2, 25, S("Error number"), FC_ERROR_DETAIL_DEC},
                         {80, 2, 79, S("Key file name"), FC_ERROR_DETAIL_ALPHA}};
fc_err_detail_t d16[] = {{4, 2, 25, S("Error number"), FC_ERROR_DETAIL_DEC},
                         {80, 2, 82, S("Dump file name"), FC_ERROR_DETAIL_ALPHA}};
fc_err_detail_t d17[] = {
    {4, 2, 86, S("Shared memory ID"), FC_ERROR_DETAIL_DEC},
    {80, 2, 87, S("Name of file containing copy of shared memory"), FC_ERROR_DETAIL_ALPHA}};
fc_err_detail_t d18[] = {{4, 2, 25, S("Error number"), FC_ERROR_DETAIL_DEC},
                         {80, 2, 90, S("Message trace file name"), FC_ERROR_DETAIL_ALPHA}};
// 4 + 80 bytes, the 84 that log_trace_err builds.
fc_err_detail_t d19[] = {{4, 2, 94, S("Trace error number"), FC_ERROR_DETAIL_DEC},
                         {80, 2, 95, S("Trace argument"), FC_ERROR_DETAIL_ALPHA}};
fc_err_detail_t d20[] = {{8, 2, 99, S("Service name"), FC_ERROR_DETAIL_ALPHA},
                         {8, 2, 100, S("Protocol name"), FC_ERROR_DETAIL_ALPHA}};

template <size_t N>
constexpr int n(const fc_err_detail_t (&)[N]) {
    // Takes the count from the array's type, so a template can't disagree with its rows; a plain
    // pointer would not compile.
    return static_cast<int>(N);
}

}  // namespace

// log_error and the writer pick a template by its position, so the order must stay that of the
// index constants: HUBD_2610_108_ER, for example, stands at 11.
const fc_err_tbl_t fc_errtbl_hubd[HUBD_TEMPLATES] = {
    {0, S("HUBD_INFO_0_ST"), 2, 1, S("The daemon is started."), 0, nullptr},
    {0, S("HUBD_INFO_1_ST"), 2, 5, S("The daemon is stopped."), n(d1), d1},
    {0, S("HUBD_INFO_2_ST"), 2, 12, S("The default log file has been changed."), n(d2), d2},
    {0, S("HUBD_2610_100_ER"), 2, 27, S("Incorrect command argument detected."), n(d3), d3},
    {0, S("HUBD_2610_101_ER"), 2, 31, S("Internal error."), n(d4), d4},
    {0, S("HUBD_2610_102_ER"), 2, 37, S("Cannot execute with the current user ID."), n(d5), d5},
    {0, S("HUBD_2610_103_ER"), 2, 42, S("Unexpected system call error."), n(d6), d6},
    {0, S("HUBD_2610_104_ER"), 2, 47, S("Cannot open the Configuration Database."), n(d7), d7},
    {0, S("HUBD_2610_105_ER"), 2, 50, S("Error in the Configuration Database."), n(d8), d8},
    {0, S("HUBD_2610_106_ER"), 2, 53, S("Cannot create Configuration Database version file."),
     n(d9), d9},
    {0, S("HUBD_2610_107_ER"), 2, 56, S("Error in a Resource Manager definition file."), n(d10),
     d10},
    {0, S("HUBD_2610_108_ER"), 2, 63, S("Cannot create default log file."), n(d11), d11},
    {0, S("HUBD_2610_109_ER"), 2, 66, S("Cannot create run directory."), n(d12), d12},
    {0, S("HUBD_2610_110_ER"), 2, 69, S("Cannot create lock file."), n(d13), d13},
    {0, S("HUBD_2610_111_ER"), 2, 72, S("Cannot start resource manager."), n(d14), d14},
    {0, S("HUBD_2610_112_ER"), 2, 77, S("Cannot create shared memory key file."), n(d15), d15},
    {0, S("HUBD_2610_113_ER"), 2, 80, S("Cannot create shared memory dump file."), n(d16), d16},
    {0, S("HUBD_2610_114_ER"), 2, 83, S("Error in shared memory."), n(d17), d17},
    {0, S("HUBD_2610_115_ER"), 2, 88, S("Cannot create message trace file."), n(d18), d18},
    {0, S("HUBD_2610_116_ER"), 2, 91, S("Trace error."), n(d19), d19},
    {0, S("HUBD_2610_117_ER"), 2, 96, S("Cannot obtain service port number."), n(d20), d20},
    {0, S("HUBD_2610_118_ER"), 2, 101, S("Not responding to Group Services."), 0, nullptr},
};

// ---- Catalog ----

nl_catd daemon_catd = reinterpret_cast<nl_catd>(-1);

namespace {
constexpr int kSet = 3;
// The value -1 is what catopen returns on failure, so a catalog that couldn't be opened and one
// that was closed look the same.
bool cat_is_open() { return daemon_catd != reinterpret_cast<nl_catd>(-1); }
}  // namespace

// A failed open is not reported: the built-in texts serve instead, and the next call tries again.
void cat_open_cat() {
    if (!cat_is_open()) daemon_catd = catopen("pv_hub.cat", NL_CAT_LOCALE);
}

void cat_close_cat() {
    if (cat_is_open()) catclose(daemon_catd);
    daemon_catd = reinterpret_cast<nl_catd>(-1);
}

// Never returns null. A number outside the table gives the bad-id text, and without a catalog the
// built-in text is used. A translated text belongs to the catalog, so it should not be kept past
// cat_close_cat.
const char *cat_msg_text(int number) {
    if (number < 1 || number >= cu_mesgtbl_hubd_set_count) return cu_badid_hubd_set;
    const char *text = cu_mesgtbl_hubd_set[number];
    if (!cat_is_open()) return text;
    const char *translated = catgets(daemon_catd, kSet, number, text);
    // The result is used as a printf format. A translation whose conversions differ from the
    // built-in text would make vsnprintf read arguments of the wrong type, so it is passed over.
    return translated != nullptr && pv::cu::same_argument_types(translated, text) ? translated
                                                                                  : text;
}

// Returns what vsnprintf returns: the length of the full text, which may be size or more when the
// buffer was too small and the text was cut.
int cat_get_infomsg(char *buffer, size_t size, int number, ...) {
    va_list ap;
    va_start(ap, number);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int r = vsnprintf(buffer, size, cat_msg_text(number), ap);
#pragma GCC diagnostic pop
    va_end(ap);
    return r;
}

// Opens a catalog for a given locale, apart from daemon_catd. The caller closes what it gets,
// after comparing it with -1, which also stands for a locale without a UTF-8 form.
nl_catd cat_open_loc_cat(const char *locale, const char *catalog) {
    char *utf8 = nullptr;
    if (cu_get_utf8_locale_1(locale, &utf8) != 0 || utf8 == nullptr)
        return reinterpret_cast<nl_catd>(-1);
    nl_catd catd = cu_catopen_1(utf8, catalog, 1);
    cu_rel_utf8_locale_1(utf8);
    return catd;
}

// ---- Error log ----

namespace {

void ffdc_writer(const errlog_record &r) {
    fc_eid_t fid = {};
    // The finished text goes through "%s", so a percent sign in it is not taken for a conversion.
    fc_log_error_1(&fid, nullptr, "HUBdaemon", "PAVO", r.file, r.version, r.line, nullptr, r.type,
                   fc_errtbl_hubd[r.index].error_id, r.data, r.length, r.detail_file, "%s", r.text);
}

// Atomic because the writer may be replaced while another thread logs.
std::atomic<errlog_writer> writer{ffdc_writer};

// A text item of at most room - 1 characters and its NUL, at its offset.
size_t put_text(char *data, size_t at, size_t room, const char *text) {
    // With room 16 a call name of 18 characters is cut to 15 and its NUL. room must be at least 1,
    // or room - 1 wraps to a huge value.
    size_t len = std::min(std::strlen(text), room - 1);
    std::memcpy(data + at, text, len);
    data[at + len] = '\0';
    // The offset just past the NUL: "dup2" put at 4 gives 9.
    return at + len + 1;
}

}  // namespace

void log_set_writer(errlog_writer w) { writer.store(w != nullptr ? w : ffdc_writer); }

// Builds the message text from the template and the data, then hands both to the current writer.
// The data must be laid out as the template's rows say.
void log_error(int index, const char *file, int line, const char *version, int type,
               const void *data, size_t length, const char *detail_file) {
    // An unknown index is dropped without a word, which keeps the table access below in range.
    if (index < 0 || index >= HUBD_TEMPLATES) return;
    char text[FC_LOG_DESC_MAX];
    fc_mk_syslog_msg_1(&fc_errtbl_hubd[index], data, static_cast<int>(length), text, sizeof text,
                       daemon_catd);
    // The record points at text on this stack and at the caller's data, so a writer that wants to
    // keep them has to copy them before it returns.
    writer.load()({index, type, data, length, detail_file, text, file, line, version});
}

void log_syscall_err(const char *file, int line, const char *version, const char *call, int error) {
    // Cleared, so that the bytes after a short name's NUL are defined: the whole array is logged,
    // not just the part in use.
    char data[20] = {};
    std::memcpy(data, &error, 4);
    put_text(data, 4, 16, call);
    log_error(HUBD_2610_103_ER, file, line, version, HUBD_EVENT_ERROR, data, sizeof data, nullptr);
}

// Does not return. Status 1 makes hubd_exit abort once core_signals_set is true, so the failure
// then leaves a core image.
void log_syscall_exit(const char *file, int line, const char *version, const char *call,
                      int error) {
    log_syscall_err(file, line, version, call, error);
    hubd_exit(1);
}

void log_trace_err(const char *file, int line, const char *version, int code,
                   const char *argument) {
    char data[84] = {};
    std::memcpy(data, &code, 4);
    // A null argument is logged as an empty text, as put_text can't take null.
    put_text(data, 4, 80, argument != nullptr ? argument : "");
    log_error(HUBD_2610_116_ER, file, line, version, HUBD_EVENT_ERROR, data, sizeof data, nullptr);
}

// Writes the error record first and then ends the daemon, so the two data words and the text
// survive in the error log. It does not return.
void log_assert(const char *file, int line, const char *version, pv_uint32_t data1,
                pv_uint32_t data2, const char *text) {
    char data[88] = {};
    std::memcpy(data, &data1, 4);
    std::memcpy(data + 4, &data2, 4);
    put_text(data, 8, 80, text != nullptr ? text : "no data");
    log_error(HUBD_2610_101_ER, file, line, version, HUBD_EVENT_ERROR, data, sizeof data, nullptr);
    hubd_exit(1);
}

// ---- Default log ----

namespace {

// Held from the prefix to the flush, so that messages of two threads don't mix within a line.
pthread_mutex_t log_err_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<rename_fn> renamer{::rename};

// For cluster id "c1" this is /var/pv/c1/log/mc/default. Built anew on each call, so cluster_id
// must be set before the first one.
std::string default_path() { return std::string("/var/pv/") + cluster_id + "/log/mc/default"; }

// Template 11 (cannot create the default log) with errno and the path.
[[noreturn]] void cannot_create(int error, const std::string &path) {
    char data[84] = {};
    std::memcpy(data, &error, 4);
    size_t len = put_text(data, 4, 80, path.c_str());
    // Passes len, not the array's size, so the data ends with the path's NUL.
    log_error(HUBD_2610_108_ER, HUBD_WHERE, HUBD_EVENT_ERROR, data, len, nullptr);
    // Status 0 means hubd_exit ends in an orderly way and leaves no core image, even after the
    // core signals are installed.
    hubd_exit(0);
}

// Makes fd standard error's descriptor in one step: a close before the
// copy would leave number 2 free for a descriptor that the security thread
// opens meanwhile.
void become_stderr(int fd) {
    int got;
    // dup2 may be interrupted by a signal before it has done anything; it is then simply repeated.
    do got = dup2(fd, STDERR_FILENO);
    while (got < 0 && errno == EINTR);
    if (got < 0) log_syscall_exit(HUBD_WHERE, "dup2", errno);
    hubd_assert(got == STDERR_FILENO, got, fd, "default log descriptor");
    close(fd);
}

}  // namespace

// 1 while standard error writes to the file named default. It is 0 between the two renames of
// log_test_default, when that file is already called default.last and no new one has taken its
// place.
int stderr_is_default = 1;

void log_set_rename(rename_fn fn) { renamer.store(fn != nullptr ? fn : ::rename); }

// The arguments after number must fit the conversions of that message's built-in text. The first
// parameter has no effect here.
void log_err(int, const char *file, int line, const char *version, int number, ...) {
    // The mutex is not recursive, so nothing called while it is held may come back to log_err.
    if (pthread_mutex_lock(&log_err_mutex) != 0) hubd_exit(3);
    // The line number is padded to five digits: 42 appears as 00042.
    std::fprintf(stderr, "%s/%05d/%s  ", file, line, version);
    va_list ap;
    va_start(ap, number);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vfprintf(stderr, cat_msg_text(number), ap);
#pragma GCC diagnostic pop
    va_end(ap);
    std::fflush(stderr);
    pthread_mutex_unlock(&log_err_mutex);
}

void log_load_error(const char *call, const char *name) {
    // Saved first, because the calls that follow may change errno.
    int error = errno;
    log_err(2, HUBD_WHERE, 42, call, error, std::strerror(error), name, "");
}

// Opens the log for appending, so the messages of an earlier run are kept, and from here on
// standard error goes to it. The directory must already exist.
void log_open_default() {
    std::string path = default_path();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_APPEND, 0644);
    if (fd < 0) cannot_create(errno, path);
    become_stderr(fd);
}

// Once standard error has reached kDefaultLogLimit, the current file becomes default.last, an
// empty one becomes default, and standard error is switched to it. A failed rename leaves standard
// error where it was, and the next call goes on from the step that failed.
void log_test_default() {
    struct stat err_st;
    // Measures the open file rather than the path, as the path may be missing after a
    // half-finished change.
    if (fstat(STDERR_FILENO, &err_st) != 0) log_syscall_exit(HUBD_WHERE, "fstat", errno);
    if (err_st.st_size < kDefaultLogLimit) return;
    std::string d = default_path(), last = d + ".last", fresh = d + ".new";

    struct stat st;
    // If an earlier call stopped between the renames, the open file is found under the .last name.
    const std::string &current = stderr_is_default ? d : last;
    if (stat(current.c_str(), &st) != 0) log_syscall_exit(HUBD_WHERE, "stat", errno);
    // Device and inode together identify a file. If they differ, somebody moved or replaced the
    // log, and the renames would act on a file the daemon isn't writing to.
    hubd_assert(st.st_dev == err_st.st_dev && st.st_ino == err_st.st_ino, st.st_ino, err_st.st_ino,
                "default log is not standard error");

    // Truncated, because a failed earlier attempt may have left a .new file behind.
    int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_TRUNC | O_APPEND, 0644);
    if (fd < 0) cannot_create(errno, fresh);
    rename_fn rename_file = renamer.load();
    if (stderr_is_default) {
        // Replaces any older default.last. Standard error follows the file, not its name, so
        // messages written meanwhile still reach it.
        if (rename_file(d.c_str(), last.c_str()) != 0) {
            log_syscall_err(HUBD_WHERE, "rename", errno);
            close(fd);
            return;
        }
        // Recorded before the second rename: if that fails, the next call must skip the first one,
        // as there is no default left to move.
        stderr_is_default = 0;
    }
    // On failure messages keep going to default.last. Its size is still over the limit, so the
    // next call tries again.
    if (rename_file(fresh.c_str(), d.c_str()) != 0) {
        log_syscall_err(HUBD_WHERE, "rename", errno);
        close(fd);
        return;
    }
    // Comes after both renames, so standard error never moves to a file that isn't yet named
    // default.
    become_stderr(fd);
    stderr_is_default = 1;
    // The length counts the path's NUL. The notice goes to the error log through the writer, not
    // into the new default log itself.
    log_error(HUBD_INFO_2_ST, HUBD_WHERE, HUBD_EVENT_INFO, d.c_str(), d.size() + 1, nullptr);
}
