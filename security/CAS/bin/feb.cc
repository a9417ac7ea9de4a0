// The daemon's error-log entries: one writer per template, the detail
// buffer they fill, and the generic failure entry.
#include <stdarg.h>

#include <cstdio>
#include <cstring>

#include "cas_int.h"
#include "pvcasd_unit.h"

// Writes the daemon's error-log entries, each with a readable description and a small binary
// detail record. A writer clears a feb_detail, appends its fields in a fixed order through text
// and number, and passes it to write, which calls the logger behind feb_log. Writers that differ
// only in id and wording share path_entry or memory_entry. Two of them take their values from the
// current error through from_error, and cas__log_failure bypasses the detail buffer to log free
// text. The order and width of the fields form the record's layout, so changing them changes what
// a reader of the log must decode.
fc_eid_t cas__fid;
// Entries reach the log only through this pointer, so assigning another function with the same
// signature redirects all of them at once.
feb_log_fn feb_log = fc_log_error_1;

void feb_detail_init(feb_detail *d) {
    std::memset(d->data, 0, sizeof d->data);
    d->fill = 0;
}

void feb_detail_append(feb_detail *d, const void *bytes, std::size_t count) {
    // What does not fit is cut without an error. fill never passes the size of data, so the
    // subtraction cannot wrap; once the buffer is full, room is 0 and later appends add nothing.
    std::size_t room = sizeof d->data - d->fill;
    if (count > room) count = room;
    std::memcpy(d->data + d->fill, bytes, count);
    d->fill += count;
}

std::size_t feb_detail_length(const feb_detail *d) { return d->fill; }

namespace {

constexpr char kResource[] = "pvcasd";
constexpr char kProduct[] = "pavo.core.sec";

// A text field: cut or zero-padded to its width.
void text(feb_detail *d, const char *s, std::size_t width) {
    // Width must not exceed these 64 bytes; the widest field used here is 60. The field starts as
    // zeros, so "pthread_create" in a 30-byte field is 14 characters and 16 zero bytes, and a null
    // string is all zeros.
    char field[64] = {};
    // strnlen looks no further than width, so a longer string is cut there. A string that fills
    // the field has no terminating zero in the record.
    if (s != nullptr) std::memcpy(field, s, strnlen(s, width));
    feb_detail_append(d, field, width);
}

// Stored as the raw bytes of an int, in the machine's own byte order and without alignment inside
// the record.
void number(feb_detail *d, int v) { feb_detail_append(d, &v, sizeof v); }

// What sets one template apart for the logger. The start and stop notices use type 2, the failure
// entries type 1.
struct entry {
    int type;
    pv_uint32_t id;
};

// Fills in the arguments that all these entries share. The extra arguments are forwarded to match
// the conversions in description, so their number, order and types must agree with that text; the
// compiler does not check them here. An entry without fields passes a null detail instead of an
// empty one.
template <typename... A>
int write(fc_eid_t *fid, const char *file, const char *version, int line, entry e,
          const feb_detail &d, const char *description, A... args) {
    return feb_log(fid, nullptr, kResource, kProduct, file, version, line, nullptr, e.type, e.id,
                   d.fill ? d.data : nullptr, d.fill, nullptr, description, args...);
}

int path_entry(fc_eid_t *fid, const char *file, const char *version, int line, entry e,
               const char *description, const char *path) {
    feb_detail d;
    feb_detail_init(&d);
    // The detail keeps at most 60 bytes of the path, while the description below gets the whole
    // path.
    text(&d, path, 60);
    return write(fid, file, version, line, e, d, description, path ? path : "");
}

// The failing routine and its code from the current error, when it is one
// of the parameter messages.
struct from_error {
    // One byte more than the 30-byte detail field, so the name stays terminated when it is also
    // printed with %s.
    char routine[31] = {};
    int code = 0;
    unsigned value = 0;
    // Copies what it needs out of the current error and then releases it, so the object stays
    // valid on its own. When the error is not one of the two parameter messages, the fields keep
    // their defaults: an empty routine and zeros.
    from_error() {
        cu_error_t *e = nullptr;
        cu_get_error_1(&e);
        // Catalog, set, number and argument types are all checked before the union members are
        // read, since the wrong member would be misread. The argument count is tested before the
        // array is indexed.
        if (e && e->cu_msg_cat && std::strcmp(e->cu_msg_cat, CAS_CATALOG) == 0 &&
            e->cu_msg_set == 1 &&
            (e->cu_msg_num == CAS_M_2651_101 || e->cu_msg_num == CAS_M_2651_119) &&
            e->cu_arg_cnt >= 2 && e->cu_args[0].cu_arg_type == CU_ERROR_ARG_CHAR_STR &&
            e->cu_args[1].cu_arg_type == CU_ERROR_ARG_INT) {
            const char *r = e->cu_args[0].cu_arg_value.cu_arg_char_str;
            // strncpy stops one short of the array, and the array began as zeros, so the last byte
            // remains the terminator. The copy is needed because the error is released below.
            if (r) std::strncpy(routine, r, sizeof routine - 1);
            code = e->cu_args[1].cu_arg_value.cu_arg_int;
            // The third argument is optional; without it value stays 0. bad_param in crypt.cc
            // passes its arguments in this order: function, position, value.
            if (e->cu_arg_cnt >= 3 && e->cu_args[2].cu_arg_type == CU_ERROR_ARG_INT)
                value = static_cast<unsigned>(e->cu_args[2].cu_arg_value.cu_arg_int);
        }
        cu_rel_error_1(e);
    }
};

}  // namespace

// The leading parameters common to the writers. FEB_PASS hands them on under the same names, so a
// function that uses it must declare them through FEB_ARGS.
#define FEB_ARGS fc_eid_t *fid, const char *file, const char *version, int line
#define FEB_PASS fid, file, version, line

// Nothing is appended, so fill stays 0 and write passes no detail data.
int feb_ERRID_CASD_UP_IN(FEB_ARGS) {
    feb_detail d;
    feb_detail_init(&d);
    return write(FEB_PASS, {2, 0x532f32bf}, d, "pvcasd Daemon Started");
}

int feb_ERRID_CASD_DN_IN(FEB_ARGS) {
    feb_detail d;
    feb_detail_init(&d);
    return write(FEB_PASS, {2, 0xcffb2385}, d, "pvcasd Daemon Stopped");
}

int feb_ERRID_CASD_INT_ER_full(FEB_ARGS, const char *routine, int code, const char *caller) {
    feb_detail d;
    feb_detail_init(&d);
    // With a 4-byte int the routine takes bytes 0 to 29, the code 30 to 33 and the caller 34 to
    // 63, so the record is 64 bytes whatever the strings hold.
    text(&d, routine, 30);
    number(&d, code);
    text(&d, caller, 30);
    return write(FEB_PASS, {1, 0x1492448d}, d,
                 "pvcasd Daemon Internal Failure, Terminating: Failing routine %s, Failure code "
                 "from routine "
                 "%d, Caller of failing routine %s",
                 routine ? routine : "", code, caller ? caller : "");
}

// For callers that have just set an error and know only their own name: the routine and code come
// from that error, which from_error takes before the entry is written.
int feb_ERRID_CASD_INT_ER(FEB_ARGS, const char *caller) {
    from_error e;
    return feb_ERRID_CASD_INT_ER_full(FEB_PASS, e.routine, e.code, caller);
}

// Like the entry above but with the offending value as well, so it suits errors about a bad
// argument. The code is then the argument's position, and the value is stored as an int but
// printed in hex.
int feb_ERRID_ARG_INT_ER(FEB_ARGS, const char *caller) {
    from_error e;
    feb_detail d;
    feb_detail_init(&d);
    text(&d, e.routine, 30);
    number(&d, e.code);
    number(&d, static_cast<int>(e.value));
    text(&d, caller, 30);
    return write(
        FEB_PASS, {1, 0x9989b3c6}, d,
        "pvcasd Daemon Internal Failure, Terminating: Failing routine %s, Positional paramter in "
        "error %d, Value 0x%x, Caller of failing routine %s",
        e.routine, e.code, e.value, caller ? caller : "");
}

// Generates a writer whose only variable part is a path. The description must hold exactly one %s,
// because path_entry supplies one argument.
#define FEB_PATH_ENTRY(name, type, id, description)                 \
    int name(FEB_ARGS, const char *path) {                          \
        return path_entry(FEB_PASS, {type, id}, description, path); \
    }

// The entries below follow one pattern: a description that tells the administrator what to check,
// and a 60-byte path as the whole detail.
FEB_PATH_ENTRY(
    feb_ERRID_KEYF_QCREA_ER, 1, 0xfae1dee9,
    "pvcasd Daemon unable to create private key file %s - verify that directory exists and has "
    "correct permissions")
FEB_PATH_ENTRY(
    feb_ERRID_KEYF_PCREA_ER, 1, 0x7a717e8e,
    "pvcasd Daemon unable to create public key file %s - verify that directory exists and has "
    "correct permissions")
FEB_PATH_ENTRY(
    feb_ERRID_KEYF_QLCK_ER, 1, 0xddf09299,
    "pvcasd Daemon unable to lock private key file %s - verify that file is not locked by system "
    "management applications, delete and recreate the file ONLY if the problem cannot be "
    "identified and cleared.")
FEB_PATH_ENTRY(
    feb_ERRID_KEYF_PLCK_ER, 1, 0x2ff038ff,
    "pvcasd Daemon unable to lock public key file %s - verify that file is not locked by system "
    "management applications, delete and recreate the file ONLY if the problem cannot be "
    "identified and cleared.")
FEB_PATH_ENTRY(
    feb_ERRID_KEYF_QSPC_ER, 1, 0xcccbc792,
    "pvcasd Daemon cannot create privaate key file %s, no space in file system - remove obsolete "
    "files or extend the file system space")
FEB_PATH_ENTRY(
    feb_ERRID_KEYF_PSPC_ER, 1, 0x3ecb6df4,
    "pvcasd Daemon cannot create public key file %s, no space in file system - remove obsolete "
    "files or extend the file system space")
FEB_PATH_ENTRY(
    feb_ERRID_KEYF_QDIR_ER, 1, 0x90c248ec,
    "pvcasd Daemon unable to create private key file %s because of directory access failure - "
    "verify existence and permissions on the directory")
FEB_PATH_ENTRY(
    feb_ERRID_KEYF_PDIR_ER, 1, 0x62c2e28a,
    "pvcasd Daemon unable to create public key file %s because of directory access failure - "
    "verify existence and permissions on the directory")
FEB_PATH_ENTRY(
    feb_ERRID_KEYF_ACC_ER, 1, 0x579093ba,
    "pvcasd Daemon cannot access key file %s, file may be removed or access to file or directory "
    "restricted - verify that file exists, recreate file if necessary, verify permissions on the "
    "file and directory")
FEB_PATH_ENTRY(
    feb_ERRID_KEYF_CFG_ER, 1, 0x579093ba,
    "pvcasd Daemon Configuration Failure, key file %s not present - recreate public and private "
    "key files for this system, verify that the file was not intentionally removed, monitor the "
    "file for removal attempts")
FEB_PATH_ENTRY(
    feb_ERRID_THL_CREAT_ER, 1, 0xb9331914,
    "pvcasd Initialization Failure, cannot created trusted host list file %s - verify that the "
    "directory exists and has correct permissions")
FEB_PATH_ENTRY(
    feb_ERRID_THL_ACC_ER, 1, 0xcce04164,
    "pvcasd Daemon cannot access trusted host list file %s, file may be removed or access to file "
    "or directory restricted - verify that file exists, recreate file if necessary, verify "
    "permissions on the file and directory")
FEB_PATH_ENTRY(
    feb_ERRID_THL_SPC_ER, 1, 0xe1f010c4,
    "pvcasd Daemon cannot create trusted host list file %s, no space in file system - remove "
    "obsolete files or extend the file system space")
FEB_PATH_ENTRY(
    feb_ERRID_THL_DIR_ER, 1, 0xbdf99fba,
    "pvcasd Daemon unable to create trusted host list file %s because of directory access failure "
    "- verify existence and permissions on the directory")
FEB_PATH_ENTRY(
    feb_ERRID_PVS_USVR_ER, 1, 0xa10c52d4,
    "pvcasd Daemon Initialization Failure, cannot set up Unix Domain Socket server. Check "
    "permissions on the directory for file %s, and verify that this file is not being removed "
    "explicitly by another system user.")

int feb_ERRID_KEYF_STAT_ER(FEB_ARGS, const char *path, const char *routine, int code) {
    feb_detail d;
    feb_detail_init(&d);
    // The routine goes only into the detail; the description names the path and the code.
    text(&d, path, 60);
    text(&d, routine, 30);
    number(&d, code);
    return write(
        FEB_PASS, {1, 0xf413f2aa}, d,
        "pvcasd Daemon failure, unexpected failure in stat() of file %s (error code %d) - The "
        "operating system may need additional memory resources",
        path ? path : "", code);
}

int feb_ERRID_HID_MEM_ERR(FEB_ARGS, const char *routine) {
    feb_detail d;
    feb_detail_init(&d);
    // This field is 60 bytes wide, not the 30 used for routine names in most other records, so a
    // reader of the detail must allow for it.
    text(&d, routine, 60);
    return write(FEB_PASS, {1, 0xe7878d86}, d,
                 "pvcasd Daemon Failure, Unable to create a host identifier in routine %s - memory "
                 "may not be "
                 "available, retry request at a later time, identify processes using large amounts "
                 "of memory "
                 "and consider terminating them",
                 routine ? routine : "");
}

int feb_ERRID_I18N_MEM_ERR(FEB_ARGS, const char *routine) {
    feb_detail d;
    feb_detail_init(&d);
    text(&d, routine, 30);
    return write(
        FEB_PASS, {1, 0x533fe735}, d,
        "pvcasd Daemon Failure, unable to construct internationalization control information in "
        "routine %s - memory may be temporarily unavailable, or the process may be using a locale "
        "that does not support internationalization.",
        routine ? routine : "");
}

namespace {

// Shared by the two allocation entries. The detail holds the routine first and then the byte
// count, while the description takes them the other way round, so a new description must name the
// bytes before the routine.
int memory_entry(FEB_ARGS, entry e, const char *description, const char *routine, int bytes) {
    feb_detail d;
    feb_detail_init(&d);
    text(&d, routine, 30);
    number(&d, bytes);
    return write(FEB_PASS, e, d, description, bytes, routine ? routine : "");
}

}  // namespace

int feb_ERRID_PVS_MEM_ER(FEB_ARGS, const char *routine, int bytes) {
    return memory_entry(
        FEB_PASS, {1, 0x12600e3f},
        "pvcasd Daemon Failure, unable to allocate 0x%x bytes of memory in routine %s - retry "
        "this operation at a later time, identify processes using large amounts of memory and "
        "consider terminating them.",
        routine, bytes);
}

int feb_ERRID_PVS_QUE_ER(FEB_ARGS, const char *routine, int bytes) {
    return memory_entry(
        FEB_PASS, {1, 0x3e408659},
        "pvcasd Daemon Failure, unable to allocate 0x%x bytes of memory for internal queue in "
        "routine %s - retry this operation at a later time, identify processes using large "
        "amounts of memory and consider terminating them.",
        routine, bytes);
}

int feb_ERRID_PVS_ENV_ER(FEB_ARGS, const char *routine, const char *socket_dir,
                         const char *work_dir) {
    feb_detail d;
    feb_detail_init(&d);
    // Three fields of 30 bytes give a 90-byte record. A longer path is cut in the detail but
    // appears whole in the description.
    text(&d, routine, 30);
    text(&d, socket_dir, 30);
    text(&d, work_dir, 30);
    return write(
        FEB_PASS, {1, 0x2655a6ab}, d,
        "pvcasd Initialization Failure, incorrect execution environment detected by routine %s - "
        "cannot find or create socket directory %s, or cannot change to working directory %s, or "
        "cannot submit to System Resource Controller control.",
        routine ? routine : "", socket_dir ? socket_dir : "", work_dir ? work_dir : "");
}

int feb_ERRID_PVS_DCFG_ER(FEB_ARGS) {
    feb_detail d;
    feb_detail_init(&d);
    return write(
        FEB_PASS, {1, 0xc12a41c7}, d,
        "pvcasd Demon Initialization Failure, error in configuration file - file does not exist, "
        "cannot be accessed, or the contents of the file are incorrect. Verify that the file "
        "exists "
        "and the contents are correct.");
}

int feb_ERRID_PVS_THRDI_ER(FEB_ARGS, const char *call, const char *type, const void *object,
                           std::size_t object_size) {
    feb_detail d;
    feb_detail_init(&d);
    text(&d, call, 25);
    text(&d, type, 25);
    // Copies the raw bytes of the object, at most 44, after two 25-byte names, so the detail is 94
    // bytes at the longest. Without an object it is 50, and a short object gives a length in
    // between. The caller must pass a size no larger than the object itself.
    if (object != nullptr) feb_detail_append(&d, object, object_size < 44 ? object_size : 44);
    return write(
        FEB_PASS, {1, 0x816334e0}, d,
        "pvcasd Daemon Initialization Failure, thread initialization failure in %s - Contact the "
        "cluster software service provider and report this failure condition.",
        call ? call : "");
}

int feb_ERRID_PVS_THRD_ER(FEB_ARGS, const char *call, int rc, const char *routine) {
    feb_detail d;
    feb_detail_init(&d);
    // The detail order is call, code, routine, but the description begins with the routine, so the
    // arguments of write are in a different order from the fields.
    text(&d, call, 30);
    number(&d, rc);
    text(&d, routine, 30);
    return write(
        FEB_PASS, {1, 0x1397bfcd}, d,
        "pvcasd Daemon Initialization Failure, cannot create or detatch from thread in %s - %s "
        "return code %d. The daemon may be reaching a per-process or system thread limit. Reduce "
        "thread limits in the pvcasd configuration file. Consider reducing thread usage by other "
        "processes.",
        routine ? routine : "", call ? call : "", rc);
}

// The entry for failures without a template of their own: formats the caller's message and logs it
// both as detail and inside the description. assoc_fid is handed to the logger unchanged, and the
// id of the new entry comes back through fid_out.
int cas__log_failure(char *fid_out, const char *assoc_fid, const char *file, int line,
                     const char *version, const char *format, ...) {
    // A message longer than 99 characters is cut by vsnprintf, which still terminates it.
    char textbuf[100];
    va_list args;
    va_start(args, format);
    std::vsnprintf(textbuf, sizeof textbuf, format, args);
    va_end(args);
    // Only the first line is kept: "open failed\nretrying" is logged as "open failed".
    if (char *nl = std::strchr(textbuf, '\n')) *nl = '\0';
    fc_eid_t fid = {};
    // The message is an argument to %s and never the format itself, so a percent sign in the
    // finished text is printed as it stands.
    int rc =
        feb_log(&fid, assoc_fid, kResource, kProduct, file, version, line, nullptr, 1, 0x82c05000u,
                textbuf, std::strlen(textbuf), nullptr, "PAVO PvSec Daemon Failure - %s", textbuf);
    // The caller's buffer must hold 43 bytes: the 42 of the id and the terminator added here. A
    // null pointer means the id is not wanted. The copy is made whatever rc says; fid started as
    // zeros, so it holds those unless the logger wrote to it.
    if (fid_out != nullptr) {
        std::memcpy(fid_out, fid, 42);
        fid_out[42] = '\0';
    }
    return rc;
}
