// Pushing records to the error stack of the capture environment.
//
// Every process of an environment writes the one file that FFDCSTACK names;
// each push holds an exclusive lockf lock on it from opening to closing, so
// that a record and its header update are one unit. lockf locks belong to a
// process, so the threads of one process also take push_mutex first (lock
// order: push_mutex, then the file lock, then the debug file's mutex).
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib_internal.h"
#include "seams.h"
#include "stack_record.h"
#include "util_internal.h"

namespace pv::ffdc {
namespace {

constexpr const char *kRoutine = "fc_push_stack";

std::mutex push_mutex;
std::once_flag atfork_once;

// A child forked while another thread pushes must not inherit the mutex
// locked.
void hold_across_fork() {
    pthread_atfork([] { push_mutex.lock(); }, [] { push_mutex.unlock(); },
                   [] { push_mutex.unlock(); });
}

bool given(const char *s) { return s != nullptr && s[0] != '\0'; }

// The open, locked stack file; closing releases the lock.
struct StackFd {
    int fd = -1;
    ~StackFd() {
        if (fd >= 0) fc_close_stack_file(fd);
    }
};

// The argument vector of the description.
struct Args {
    cu_error_arg_t *vec = nullptr;
    pv_uint32_t count = 0;
    ~Args() { cu_rel_error_args_1(vec, count); }
};

int open_existing(const char *path, int *fd) {
    int f;
    do {
        f = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    } while (f < 0 && errno == EINTR);
    if (f < 0) return set_error(kStackFileAccess, 38, path, errno);
    if (lockf(f, F_LOCK, 0) != 0) {
        close(f);
        return set_error(kLockFailed, 37, path);
    }
    *fd = f;
    return 0;
}

// The file is made complete, header included, under a private name and
// then linked to its own: another process that creates the same file at the
// same time either wins the link or finds a complete file, never one
// without its header. The link keeps the i-node, which identifiers name.
int create_stack(const Debug &d, const char *path, int *fd) {
    char tmp[FC_PATH_MAX];
    int n = snprintf(tmp, sizeof tmp, "%s/.%s.%d.%d", FC_STACKS_DIR, base_name(path),
                     static_cast<int>(getpid()), thread_id());
    if (n >= static_cast<int>(sizeof tmp)) return set_error(kStackFileAccess, 35, path);
    int size = 0, rc = FFDC_SUCCESS;
    for (int attempt = 0; attempt < 2; ++attempt) {
        rc = fc_allocate_file(d.active, d.file, tmp, FC_STACK_FILE_SIZE, FC_STACK_FILE_MIN, &size);
        if (rc != FFDC_SUCCESS || size != 0) break;
        unlink(tmp);  // left behind by an earlier process of this pid
    }
    switch (rc) {
        case FFDC_SUCCESS:
            if (size != 0) break;
            return set_error(kUnexpected, 30, "fc_allocate_file");
        case FFDC_LOCK:
            return set_error(kLockFailed, 37, path);
        case FFDC_NO_SPACE:
            return set_error(kNoSpace, 36, FC_STACKS_DIR, FC_STACK_FILE_MIN);
        case FFDC_NO_CREATE:
            return set_error(kStackFileAccess, 35, path);
        case FFDC_DIR_MISSING:
        case FFDC_DIR_ACCESS:
            return set_error(kStackDirAccess, 29, FC_STACKS_DIR);
        default:
            return set_error(kUnexpected, 30, "fc_allocate_file");
    }
    int f = open(tmp, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (f < 0) {
        int err = errno;
        unlink(tmp);
        return set_error(kStackFileAccess, 38, path, err);
    }
    if (lockf(f, F_LOCK, 0) != 0) {
        close(f);
        unlink(tmp);
        return set_error(kLockFailed, 37, path);
    }
    // The header, and zeros over the rest of the allocation's control line.
    unsigned char head[FC_CTRL_LINE_LEN] = {};
    fc_estack_header_t hdr = {};
    hdr.stack_version = FFDC_STACK_VERSION_1;
    hdr.ctrl.records_start = hdr.ctrl.write_pos = hdr.ctrl.earliest_rec = FC_STACK_RECORDS_START;
    hdr.ctrl.file_size = static_cast<pv_uint32_t>(size);
    memcpy(head, &hdr, sizeof hdr);
    if (pwrite(f, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) {
        int err = errno;
        close(f);
        unlink(tmp);
        return set_error(kStackWrite, 39, path, err);
    }
    if (link(tmp, path) != 0) {
        int err = errno;
        close(f);
        unlink(tmp);
        if (err == EEXIST) return open_existing(path, fd);  // the other process won
        return set_error(kStackFileAccess, 35, path);
    }
    unlink(tmp);
    *fd = f;
    return 0;
}

int open_stack(const Debug &d, const char *path, int *fd) {
    switch (fc_test_for_file(d.active, d.file, path)) {
        case FFDC_SUCCESS:
            return open_existing(path, fd);
        case FFDC_FILE_MISSING:
            return create_stack(d, path, fd);
        case FFDC_FILE_ACCESS:
            return set_error(kStackFileAccess, 33, path);
        case FFDC_IS_DIR:
            return set_error(kStackNameIsDir, 34, path, FC_STACKS_DIR);
        case FFDC_DIR_MISSING:
        case FFDC_DIR_ACCESS:
            return set_error(kStackDirAccess, 29, FC_STACKS_DIR);
        default:
            return set_error(kUnexpected, 30, "fc_test_for_file");
    }
}

// The length word at offset; the end of the file (or of file_size) counts
// as a zero word.
int length_at(int fd, const fc_estack_v1_header_t &c, pv_uint32_t offset, pv_uint32_t *word) {
    *word = 0;
    if (static_cast<pv_uint64_t>(offset) + 4 > c.file_size) return FFDC_SUCCESS;
    ssize_t n = pread(fd, word, sizeof *word, offset);
    if (n < 0) return FFDC_FILE_CORRUPT;
    if (n < static_cast<ssize_t>(sizeof *word)) *word = 0;
    return FFDC_SUCCESS;
}

// fc_clear_records: makes room for total bytes at write_pos, zero-filling
// the oldest records ahead of it. Records lie from earliest_rec to
// write_pos; when write_pos is below earliest_rec they run on to a zero word
// (or the end of the file) and continue at records_start.
int clear_records(int fd, fc_estack_v1_header_t &c, pv_uint32_t total) {
    if (static_cast<pv_int64_t>(c.file_size) - c.write_pos < total) {
        // Records still ahead of the writer, up to the end of the file, are
        // the oldest: they go before any record at records_start is written
        // over, else the records after the new one would be left unread.
        if (c.has_wrapped == 1 && c.earliest_rec > c.write_pos) {
            pv_uint32_t tail = c.file_size - c.earliest_rec;
            if (lseek(fd, c.earliest_rec, SEEK_SET) < 0 ||
                fclear(fd, static_cast<int>(tail)) != static_cast<int>(tail))
                return FFDC_FILE_CORRUPT;
            c.earliest_rec = c.records_start;
        }
        c.has_wrapped = 1;
        c.write_pos = c.records_start;
    }
    if (c.has_wrapped == 0) return FFDC_SUCCESS;
    bool restarted = false;
    for (;;) {
        if (c.write_pos < c.earliest_rec) {
            if (c.earliest_rec - c.write_pos > total) return FFDC_SUCCESS;
        } else if (c.write_pos > c.earliest_rec) {
            // Everything after write_pos is free and the record fits there.
            return FFDC_SUCCESS;
        }
        pv_uint32_t word = 0;
        if (length_at(fd, c, c.earliest_rec, &word) != FFDC_SUCCESS) return FFDC_FILE_CORRUPT;
        if (word == 0) {
            // No older record up to the end: the oldest is at records_start.
            bool at_start = c.earliest_rec == c.records_start;
            c.earliest_rec = c.records_start;
            if (at_start || restarted) return FFDC_SUCCESS;
            restarted = true;
            continue;
        }
        pv_uint64_t end = static_cast<pv_uint64_t>(c.earliest_rec) + word + 4;
        if (word > FC_STACK_REC_MAX || end > c.file_size) return FFDC_FILE_CORRUPT;
        if (lseek(fd, c.earliest_rec, SEEK_SET) < 0 ||
            fclear(fd, static_cast<int>(word + 4)) != static_cast<int>(word + 4))
            return FFDC_FILE_CORRUPT;
        c.earliest_rec = static_cast<pv_uint32_t>(end);
    }
}

pid_t parent_of(pid_t pid) {
    if (pid == getpid()) return getppid();
    cu_proc_info_t pi;
    if (cu_get_proc_info_1(&pi, static_cast<int>(pid)) == 1) return static_cast<pid_t>(pi.pi_ppid);
    return 0;
}

bool readable_file(const Debug &d, const char *path) {
    return fc_test_for_file(d.active, d.file, path) == FFDC_SUCCESS && access(path, R_OK) == 0;
}

struct Flags {
    bool no_resource = false;
    bool incomplete_source = false;
    bool no_details = false;
    bool both_details = false;
    bool no_fid = false;
    bool incomplete_catalog = false;
    bool no_default = false;
    bool copy_failed = false;
    bool no_identifier = false;
    bool truncated = false;
};

// fc_ps_set_retcode: the last raised flag in this order is the result.
int attention(const Flags &f, const char *detail_file) {
    int rc = cu_set_no_error_1();
    if (f.no_resource) rc = set_error(kNoResource, 2, kRoutine);
    if (f.no_default) rc = set_error(kNoDefaultMsg, 15, kRoutine);
    if (f.incomplete_catalog && !f.no_default) rc = set_error(kIncompleteCatalog, 14, kRoutine);
    if (f.incomplete_source) rc = set_error(kIncompleteSource, 3, kRoutine);
    if (f.incomplete_catalog && f.no_default) rc = set_error(kIncompleteSource, 16, kRoutine);
    if (f.no_details) rc = set_error(kNoDetails, 6, kRoutine);
    if (f.no_fid) rc = set_error(kNoFidPointer, 9, kRoutine);
    if (f.no_identifier) rc = set_error(kNoIdentifier, 10, kRoutine);
    if (f.truncated) rc = set_error(kTruncated, 18, FC_STACK_REC_MAX);
    if (f.both_details) rc = set_error(kBothDetails, 8, kRoutine);
    if (f.copy_failed) rc = set_error(kCopyFailed, 4, kRoutine, detail_file, FC_DUMPS_DIR);
    return rc;
}

}  // namespace
}  // namespace pv::ffdc

using namespace pv::ffdc;

extern "C" {

int fc_push_stack_main_1(pid_t pid, fc_eid_t *fid, const char *assoc_fid, const char *resource,
                         const char *lpp_name, const char *source_file, const char *version,
                         int line_pos, void *, const char *detail_data, const char *detail_file,
                         const char *msg_catalog, int msg_set, int msg_number,
                         const char *default_msg, va_list args) {
    Debug d = debug_start();
    dbg(d.active, d.file, kRoutine,
        "pid %d assoc %s resource %s product %s file %s version %s line %d detail %s file %s "
        "catalog %s set %d number %d default %s",
        static_cast<int>(pid), assoc_fid ? assoc_fid : "(none)", resource ? resource : "(none)",
        lpp_name ? lpp_name : "(none)", source_file ? source_file : "(none)",
        version ? version : "(none)", line_pos, detail_data ? detail_data : "(none)",
        detail_file ? detail_file : "(none)", msg_catalog ? msg_catalog : "(none)", msg_set,
        msg_number, default_msg ? default_msg : "(none)");

    int rc = fc_test_stack_main_1(pid);
    if (rc != 0) return rc;
    const char *path = env_value("FFDCSTACK");
    const char *owner = env_value("FFDCPID"), *orig = env_value("FFDCORIG");
    if (path == nullptr || owner == nullptr || orig == nullptr)
        return set_error(FC_ENV_CORRUPT, 25);
    // The environment names the file we write: it must be a file of the
    // stacks directory.
    size_t dir_len = strlen(FC_STACKS_DIR);
    if (strncmp(path, FC_STACKS_DIR "/", dir_len + 1) != 0 || !plain_name(path + dir_len + 1))
        return set_error(FC_ENV_CORRUPT, 25);

    std::call_once(atfork_once, hold_across_fork);
    std::lock_guard<std::mutex> guard(push_mutex);
    StackFd file;
    rc = open_stack(d, path, &file.fd);
    if (rc != 0) return rc;

    Flags f;
    f.no_resource = !given(resource);
    f.incomplete_source =
        !given(source_file) || !given(version) || !given(lpp_name) || line_pos <= 0;
    f.no_details = !given(detail_data) && !given(detail_file);
    f.both_details = given(detail_data) && given(detail_file);
    f.no_fid = fid == nullptr;
    f.incomplete_catalog = !given(msg_catalog) || msg_set < 0 || msg_number < 0;
    f.no_default = !given(default_msg);

    if (atoi(owner) != pid) return set_error(FC_ENV_CORRUPT, 25);

    StackRecord rec;
    rec.proc_name = getenv("FFDCPNAME");
    rec.my_pid = static_cast<pv_int32_t>(pid);
    rec.my_parent = atoi(orig) == atoi(owner) ? 0 : static_cast<pv_int32_t>(parent_of(pid));
    rec.my_thread = thread_id();

    char copy[FC_PATH_MAX] = "";
    rec.detail = given(detail_data) ? detail_data : "";
    if (!given(detail_data) && given(detail_file)) {
        if (fc_make_dump_file_copy(d.active, d.file, detail_file, copy) == FFDC_SUCCESS) {
            rec.detail = copy;
        } else {
            f.copy_failed = true;
            rec.detail = readable_file(d, detail_file) ? detail_file : "";
        }
    }

    Args a;
    if (default_msg != nullptr) {
        va_list copy_args;
        va_copy(copy_args, args);
        if (cu_set_error_args_1(default_msg, copy_args, &a.vec, &a.count) != 0) {
            a.vec = nullptr;
            a.count = 0;
        }
        va_end(copy_args);
    }

    fc_eid_t eid = {};
    pv_uint32_t stamp = 0;
    if (fc_generate_eid_2(d.active, d.file, path, 0, -1, 0, &stamp, eid) != FFDC_SUCCESS) {
        f.no_identifier = true;
        memset(eid, 0, sizeof eid);
        struct timeval tv = {};
        clock_now(&tv);
        stamp = static_cast<pv_uint32_t>(tv.tv_sec);
    }
    rec.this_fid = f.no_identifier ? nullptr : eid;
    rec.assoc_fid = assoc_fid;
    rec.timestamp = stamp;
    rec.source_file = given(source_file) ? source_file : "unknown_file";
    rec.version = given(version) ? version : "no_version_num";
    rec.lpp_name = given(lpp_name) ? lpp_name : "qxs_product";
    rec.line_pos = line_pos > 0 ? line_pos : 0;
    rec.msg_catalog = msg_catalog != nullptr ? msg_catalog : "";
    rec.msg_set = msg_set > 0 ? msg_set : 0;
    rec.msg_number = msg_number > 0 ? msg_number : 0;
    rec.default_msg = default_msg != nullptr ? default_msg : "";
    rec.pairs = a.count;
    rec.args = a.vec;
    unsigned char buf[FC_STACK_REC_MAX];
    size_t total = pack_stack_record(rec, buf, &f.truncated);

    fc_estack_header_t hdr;
    rc = fc_get_stack_ctrl_info(file.fd, &hdr);
    // A later version is written as version one; its fields must make sense
    // as such.
    if (rc == FFDC_UNSUPPORTED) rc = fc_check_stack_ctrl_info(&hdr);
    if (rc == FFDC_FILE_CORRUPT)
        return set_error(kStackCorrupt, 41, path, "fc_get_stack_ctrl_info");
    if (rc != FFDC_SUCCESS) return set_error(kUnexpected, 30, "fc_get_stack_ctrl_info");

    fc_estack_v1_header_t &c = hdr.ctrl;
    if (clear_records(file.fd, c, static_cast<pv_uint32_t>(total)) != FFDC_SUCCESS)
        return set_error(kStackCorrupt, 41, path, "fc_clear_records");
    if (lseek(file.fd, c.write_pos, SEEK_SET) < 0)
        return set_error(kStackWrite, 43, path, static_cast<int>(c.write_pos), errno);
    ssize_t n = write(file.fd, buf, total);
    if (n != static_cast<ssize_t>(total)) return set_error(kStackWrite, 42, path, errno);
    c.write_pos += static_cast<pv_uint32_t>(total);
    if (lseek(file.fd, 4, SEEK_SET) < 0) return set_error(kStackWrite, 43, path, 4, errno);
    if (write(file.fd, &c, sizeof c) != static_cast<ssize_t>(sizeof c))
        return set_error(kStackWrite, 39, path, errno);
    fc_close_stack_file(file.fd);
    file.fd = -1;
    dbg(d.active, d.file, kRoutine, "record of %zu bytes pushed, identifier %s", total,
        f.no_identifier ? "(none)" : eid);

    if (fid != nullptr) memcpy(*fid, eid, sizeof eid);  // all zero without an identifier
    return attention(f, detail_file);
}

int fc_push_stack_1(fc_eid_t *fid, const char *assoc_fid, const char *resource,
                    const char *lpp_name, const char *source_file, const char *version,
                    int line_pos, void *reserved, const char *detail_data, const char *detail_file,
                    const char *msg_catalog, int msg_set, int msg_number, const char *default_msg,
                    ...) {
    va_list ap;
    va_start(ap, default_msg);
    int rc = fc_push_stack_main_1(getpid(), fid, assoc_fid, resource, lpp_name, source_file,
                                  version, line_pos, reserved, detail_data, detail_file,
                                  msg_catalog, msg_set, msg_number, default_msg, ap);
    va_end(ap);
    return rc;
}

int fc_push_stack_cmd_1(fc_eid_t *fid, const char *assoc_fid, const char *resource,
                        const char *lpp_name, const char *source_file, const char *version,
                        int line_pos, void *reserved, const char *detail_data,
                        const char *detail_file, const char *msg_catalog, int msg_set,
                        int msg_number, const char *default_msg, ...) {
    va_list ap;
    va_start(ap, default_msg);
    int rc = fc_push_stack_main_1(getppid(), fid, assoc_fid, resource, lpp_name, source_file,
                                  version, line_pos, reserved, detail_data, detail_file,
                                  msg_catalog, msg_set, msg_number, default_msg, ap);
    va_end(ap);
    return rc;
}

}  // extern "C"
